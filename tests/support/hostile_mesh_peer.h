// A scripted hostile zone-mesh peer for tests: it dials a node's chain port
// as a node of the mesh (coin protocol framing, a user agent with the mesh
// prefix), is seated by announcing names, and then misbehaves in one of the
// ways listed in HostileAct, so a test can check that the node admits none
// of it, reports and bans it, and keeps converging with its honest peers.
//
// The mesh payloads (hvzinv, hvzget, hvzdat) are encoded and read here, on
// their own, not with the node's codec: the wire is checked by two
// implementations. Zone operations themselves come from the caller.
//
// Blocking and single-threaded; one object is one connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_client.h"

using HmBytes = std::vector<uint8_t>;

enum class HostileAct {
    NON_OWNER,    // hvzdat of operations signed by a key that does not own the name,
                  // 25 a message, sent unasked and as answers to pulls
    HIGH_S,       // the owner's operations with the high-S twin of their signatures
    BELOW_FLOOR,  // the owner's operations anchored below the name's floor
    ABOVE_TIP,    // the owner's operations anchored far above the node's tip
    UNSOLICITED,  // hvzdat nobody asked for, with operations the node already holds
    ZINV_COUNT,   // hvzinv announcing 4097 entries (the limit is 4096)
    ZDAT_COUNT,   // hvzdat announcing 65 operations (the limit is 64)
    OVERLONG,     // names longer than 32 bytes and operations longer than 8192 in
                  // inventories, requests and data
    FLOOD,        // inventories of 4096 entries, far beyond the inbound byte budget,
                  // as fast as the socket takes them
    MUTE,         // announces names with digests nobody holds and never answers a pull
    CUT,          // announces the name, starts an hvzdat of the operations and hangs
                  // up after `messages` bytes of its payload
};

// What an act works with.
struct HostileScript {
    std::string name;        // the name attacked (announced, carried in hvzdat)
    std::vector<HmBytes> ops;  // operations to carry (the op-carrying acts)
    int messages = 6;        // messages of the act (the flood sends this many MiB)
};

class HostileMeshPeer {
public:
    explicit HostileMeshPeer(const uint8_t magic[4], std::string agent = "/orbalt-hostile:0.1/");

    // Connects to 127.0.0.1:port and completes the version handshake.
    bool connect(uint16_t port);
    // Plays the act, then keeps answering the node (per the act) until `ms`
    // milliseconds have passed or the node hung up.
    void play(HostileAct act, const HostileScript& script, int ms);
    // True once the node closed the connection.
    bool closed() const { return closed_; }

    int pulls = 0;      // hvzget requests received
    int sent = 0;       // mesh messages sent
    int inv_in = 0;     // hvzinv received

private:
    bool send(const char* cmd, const HmBytes& payload);
    // Reads what the node sends for up to `ms`, answering pulls as the act says.
    void listen(HostileAct act, const HostileScript& script, int ms);

    FakeClient client_;
    std::string agent_;
    bool closed_ = false;
};

// ---- independent mesh payload encoders ---------------------------------------

struct HmInvEntry {
    std::string name;      // sent as it is, whatever its length
    uint8_t digest[32] = {};
};
// count: the announced count (normally entries.size()).
HmBytes hm_zinv(const std::vector<HmInvEntry>& entries, uint64_t count);
HmBytes hm_zget(const std::string& name);
HmBytes hm_zdat(const std::string& name, const std::vector<HmBytes>& ops, uint64_t count);
// Reads an hvzget payload; false when malformed.
bool hm_read_zget(const HmBytes& p, std::string* name);
// Reads an hvzinv payload (entries up to the first malformed one).
bool hm_read_zinv(const HmBytes& p, std::vector<HmInvEntry>* out);
// Reads an hvzdat payload: name and operations.
bool hm_read_zdat(const HmBytes& p, std::string* name, std::vector<HmBytes>* ops);

// The operation with its signature's S replaced by n - S (the high-S twin
// of a valid signature).
HmBytes hm_high_s(HmBytes op);
