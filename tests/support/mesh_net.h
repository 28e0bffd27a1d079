// A zone mesh of real vantor-node processes on loopback, for the
// multi-process mesh tests and the mesh benchmark.
//
// Every node follows one forged regtest chain (VANTOR_NODE_CHAIN=regtest),
// served by one FakePeer that serves each connection on its own thread. A
// node's mesh neighbours are written as `peer=` lines into its mesh
// configuration file before it starts, so the links are exactly the ones a
// test asks for: node i dials the nodes listed for it, nothing else (the
// nodes never learn loopback addresses from one another).
//
// Each node has its own scratch data directory; its index database, zone
// store and standard error are reachable for checks. Everything started is
// stopped and removed by the destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_client.h"
#include "support/fake_peer.h"
#include "support/forge.h"
#include "support/process.h"

// One name and the key that claims it on the forged chain.
struct MeshOwner {
    std::string name;
    ForgeKey key;
};

// A regtest chain whose block times end a few hours before now (leases run
// well past any test) in which every owner commits to and claims its name:
// 12 empty blocks, the commits, the claims, 2 empty blocks.
ForgeChain mesh_chain(const std::vector<MeshOwner>& owners);
// A transaction in which `from` gives `name` to `to`.
ForgeTx mesh_transfer_tx(const std::string& name, const ForgeKey& from, const ForgeKey& to);

struct MeshNode {
    std::unique_ptr<ScratchDir> dir;
    std::string coin_dir, index_path, store_path, conf_path;
    uint16_t chain_port = 0;
    int dns_port = 0;
    int pac_port = 0;                  // the front door, from the ready line
    int proxy_port = 0;                // the TLS gateway, from the ready line
    std::vector<std::string> args;     // further options (e.g. --lazy), set before start
    std::string last_status;           // the newest status line read by drain()
    std::vector<std::string> statuses; // status lines read by drain() (the newest 1000)
    std::unique_ptr<ChildProcess> proc;
    bool running() const { return proc != nullptr; }
};

class MeshNet {
public:
    // n nodes (none started yet) of the program `node_bin`, following `chain`.
    MeshNet(int n, const ForgeChain& chain, const std::string& node_bin);
    ~MeshNet();
    MeshNet(const MeshNet&) = delete;
    MeshNet& operator=(const MeshNet&) = delete;

    // Writes node i's configuration (it dials the nodes in `dial`) and starts
    // it; waits for its ready line. False with the reason.
    bool start(int i, const std::vector<int>& dial, std::string* why);
    // The same with the addresses to dial given as "host:port" (e.g. a
    // relay in front of another node).
    bool start_dialing(int i, const std::vector<std::string>& peers, std::string* why);
    // Ends node i: end of input, then a kill after a while. Returns its exit
    // status (0 for a clean stop, 128 + the signal when it had to be
    // killed; -1 when it was not running). Inside a test any other status
    // than 0 fails the test.
    int stop(int i);

    // The served chain grows to `chain` (the same chain with blocks added).
    void extend(const ForgeChain& chain);

    // The tip height in node i's index database (-1 when unreadable).
    int64_t height(int i) const;
    // Waits until every running node's index is at `height`; false on time-out.
    bool wait_height(int64_t height, int timeout_ms);

    // Reads pending output of every running node (keeps their pipes empty).
    void drain();
    const std::string& stderr_of(int i) { return nodes_[i].proc->stderr_text(); }
    std::string stderr_all();

    int size() const { return int(nodes_.size()); }
    MeshNode& node(int i) { return nodes_[i]; }
    FakePeer& chain_peer() { return peer_; }
    std::string addr(int i) const { return "127.0.0.1:" + std::to_string(nodes_[i].chain_port); }

private:
    std::string bin_;
    FakePeer peer_;
    std::vector<MeshNode> nodes_;
};

// The hash of the block at `height` as node `index_path` stores it (the
// byte order zone operations anchor with); false when it has none.
bool mesh_anchor(const std::string& index_path, uint32_t height, uint8_t hash[32]);
// The same as "HEIGHT:HEX" for the zone tool's --anchor ("" when none).
std::string mesh_anchor_arg(const std::string& index_path, uint32_t height);

// dig's answer section for one query at 127.0.0.1:port, one squeezed line
// per record ("shop.tobr. 3600 IN A 192.0.2.7"); status in *status.
std::vector<std::string> mesh_dig(int port, const std::string& query, std::string* status = nullptr);

// Polls `done` every 200 ms (draining the nodes' output) until it holds or
// `timeout_ms` passed.
template <class F>
bool mesh_wait(MeshNet& net, int timeout_ms, F done);

// ---- implementation of the template ----------------------------------------
int64_t mesh_now_ms();
void mesh_sleep_ms(int ms);

template <class F>
bool mesh_wait(MeshNet& net, int timeout_ms, F done) {
    const int64_t end = mesh_now_ms() + timeout_ms;
    for (;;) {
        net.drain();
        if (done()) return true;
        if (mesh_now_ms() >= end) return false;
        mesh_sleep_ms(200);
    }
}
