// A coin-protocol client for tests of the chain-port server: connects over
// loopback, handshakes with a chosen user agent and start height, sends any
// message (or raw bytes) and reads the server's messages with time limits.
// Everything is blocking and single-threaded; one object is one connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/hash.h"

struct FakeMsg {
    std::string command;
    std::vector<uint8_t> payload;
};

class FakeClient {
public:
    explicit FakeClient(const uint8_t magic[4]);
    ~FakeClient();
    FakeClient(const FakeClient&) = delete;
    FakeClient& operator=(const FakeClient&) = delete;

    // Connects to 127.0.0.1:port; false when refused.
    bool connect(uint16_t port);
    // Connects to ip:port (an address inside a test's own network
    // namespaces); false when refused or unreachable within timeout_ms.
    bool connect_to(const std::string& ip, uint16_t port, int timeout_ms = 10000);
    // Takes over a connected socket (e.g. one accepted from a dialer).
    void adopt(int fd);
    bool connected() const { return fd_ >= 0; }
    void close();

    // Sends version (agent, start height, services) and waits until the
    // server's version and verack arrived; answers with verack. Messages
    // that arrive meanwhile are kept for recv().
    bool handshake(const std::string& agent = "/fake-client:1.0/", int32_t start_height = 0,
                   uint64_t services = 0, int timeout_ms = 10000);

    bool send(const char* command, const std::vector<uint8_t>& payload = {});
    bool send_raw(const void* bytes, size_t n);
    // Sends the header of this message (length and checksum of the whole
    // payload) and only the first `cut` bytes of its payload.
    bool send_cut(const char* command, const std::vector<uint8_t>& payload, size_t cut);

    // Next message; false on time-out or when the connection closed.
    bool recv(FakeMsg* msg, int timeout_ms = 10000);
    // Next message with this command; others are skipped (and pings are
    // answered unless answer_pings is false). False on time-out or close.
    bool expect(const char* command, FakeMsg* msg = nullptr, int timeout_ms = 10000);
    // Sends a ping with a fresh nonce and returns every message that arrived
    // before its pong: what the server answered to the messages sent so far.
    // False when the pong does not come (time-out or close).
    bool barrier(std::vector<FakeMsg>* before = nullptr, int timeout_ms = 10000);
    // True when the server closes the connection within the time limit
    // (other messages are read and dropped meanwhile).
    bool wait_closed(int timeout_ms = 10000);

    bool answer_pings = true;
    // What the server's version said.
    uint64_t server_services = 0;
    int32_t server_height = 0;
    std::string server_agent;

private:
    bool fill(int timeout_ms);  // reads more bytes; false on time-out or close
    bool take(FakeMsg* msg);    // one complete frame from the buffer

    uint8_t magic_[4];
    int fd_ = -1;
    std::vector<uint8_t> buf_;   // received bytes from off_ on are unparsed
    size_t off_ = 0;
    std::vector<FakeMsg> queued_;
    uint64_t ping_seq_ = 0;
};

// Payload builders.
std::vector<uint8_t> fc_version(const std::string& agent, int32_t start_height, uint64_t services,
                                uint64_t nonce);
std::vector<uint8_t> fc_locator(const std::vector<Hash256>& hashes, const Hash256* stop = nullptr);
std::vector<uint8_t> fc_inv(uint32_t type, const std::vector<Hash256>& hashes);
// addr / hvaddr payload from "a.b.c.d:port" texts.
std::vector<uint8_t> fc_addr(const std::vector<std::string>& addrs, uint64_t services = 0);
// The 80-byte header hashes of a headers payload (records walked with their
// merged-mining sections), and the records themselves.
std::vector<Hash256> fc_headers_hashes(const std::vector<uint8_t>& payload,
                                       std::vector<std::vector<uint8_t>>* records = nullptr);
// Hashes of an inv payload of the given type.
std::vector<Hash256> fc_inv_hashes(const std::vector<uint8_t>& payload, uint32_t type);
