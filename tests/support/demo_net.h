// An offline demo network, for `make demo` and for the test that runs the
// same steps: a regtest chain made by the forge in which names are claimed
// and traded, served by the fake coin peer; three vantor-node processes
// following it (the second lazy, the third with the gateway in
// passthrough mode); two nginx origins in network namespaces, one whose key
// the owner pins and one that presents another key; the owners' records signed with vantor-zone; and
// the launcher taking screenshots through the PAC front door with a
// confined headless Chromium.
//
// Every step returns what it ran and what came back. With a printer, each
// command is printed before it runs and its output after; without one the
// network runs quietly (the test). Whatever happens, the destructor stops
// every process and removes every namespace it started.
//
// Names on the chain (keys are forge keys 1..3):
//   shop  claimed by alice
//   cafe  claimed by bob,   then traded to carol
//   deli  claimed by carol, then traded to bob
//
// node2 and node3 dial node1 on the mesh; the owners publish at node1 and
// the mesh carries the records to node3. node2 is lazy: it fetches a name
// from node1 when it is first asked about it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/confined_browser.h"
#include "support/fake_peer.h"
#include "support/netns.h"
#include "support/process.h"

struct DemoCommand {
    std::string line;    // as printed: program and arguments
    int status = -1;
    std::string out;     // standard output and error, as they came
};

struct DemoNode {
    std::string name;    // "node1" ...
    std::string data;    // its --data directory
    bool passthrough = false;
    bool lazy = false;
    std::unique_ptr<ChildProcess> proc;
    int dns = 0, proxy = 0, pac = 0;
    uint16_t chain_port = 0;  // its mesh listens here (loopback)
    std::string last_status;
};

class DemoNet {
public:
    // bin_dir holds vantor-node, vantor and tools/vantor-zone; work_dir is
    // a fresh directory for the run; shots_dir receives the screenshots.
    // print: null for a quiet run.
    DemoNet(std::string bin_dir, std::string work_dir, std::string shots_dir,
            std::function<void(const std::string&)> print);
    ~DemoNet();
    DemoNet(const DemoNet&) = delete;
    DemoNet& operator=(const DemoNet&) = delete;

    // Each step returns "" or what went wrong. *skip (first step) says why
    // this machine cannot run the demo at all (no namespaces, no root).
    std::string make_chain();
    std::string start_origins(std::string* skip);
    std::string start_nodes();
    std::string publish();
    std::vector<DemoCommand> dig_everywhere();
    std::vector<DemoCommand> json_interface();
    DemoCommand refusal_through_front_door();
    // What steps 5 to 7 must show: "" or what is wrong with their output.
    std::string check_digs(const std::vector<DemoCommand>& digs) const;
    std::string check_json(const std::vector<DemoCommand>& api) const;
    std::string check_refusal(const DemoCommand& refusal) const;
    // Stops node1 and lets the launcher run on its data directory.
    DemoCommand screenshot(const std::string& url, const std::string& file, std::string* dom);

    const std::vector<DemoNode>& nodes() const { return nodes_; }
    const NetnsOrigin& good() const { return good_; }
    const NetnsOrigin& other() const { return other_; }
    int64_t tip() const { return tip_; }
    const std::string& shots_dir() const { return shots_; }

private:
    DemoCommand run(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}, int timeout_ms = 30000);
    void say(const std::string& text) const;
    std::string wait_synced(DemoNode& n);
    void stop_node(DemoNode& n);

    std::string bin_, work_, shots_;
    std::function<void(const std::string&)> print_;
    std::unique_ptr<FakePeer> peer_;
    NetnsOrigin good_, other_;
    std::vector<DemoNode> nodes_;
    int64_t tip_ = 0;
    std::string alice_, bob_, carol_;   // secret files
    std::vector<std::string> ops_;      // signed operation files, published at node1
};
