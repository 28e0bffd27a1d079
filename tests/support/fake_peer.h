// A coin peer for tests: listens on 127.0.0.1 (ephemeral port) in its own
// thread and answers the client side of the peer protocol from a chain of
// forged blocks: version/verack, ping/pong, getaddr (loopback addresses
// only), getblocks -> inv, getdata -> block, getheaders -> headers (up to
// and including a non-zero hash_stop).
//
// It can be told to misbehave in one of several ways (FakeFault), and the
// served chain can be swapped between connections (to play a heavier or a
// lighter branch). Connections are served one at a time, unless told to
// serve each on its own thread (several nodes following one chain, each
// holding a connection open).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chain/hash.h"

enum class FakeFault {
    NONE,
    STALL,           // getdata: sends `stall_after` blocks, then only pings
    DISCONNECT,      // getdata: sends half of the blocks (rounded down), then hangs up
    WRONG_MAGIC,     // inv replies framed with another network's magic
    BAD_CHECKSUM,    // blocks go out with a corrupted checksum
    OVERSIZE,        // getdata answered by a header announcing a 64 MiB payload
    ABSURD_INV,      // inv counts in the 0xFF form, or 0xFD 0xFFFF with few entries
    ABSURD_HEADERS,  // headers payload whose count is in the 0xFF form
    GARBAGE,         // getblocks answered by 8 KiB of noise (no framing)
    EMPTY_INV,       // inv replies with an empty payload
    UNSERVABLE,      // announces a far higher height and hashes it does not have
    SELF,            // echoes the dialer's nonce: looks like the dialer itself
    IGNORE_STOP,     // getheaders: sends past a non-zero hash_stop (by default it stops there)
    BROKEN_LINK,     // getheaders: the 3rd header of a reply names a wrong previous hash
    DAWDLE,          // getheaders: one header per reply, each after `stall_after` ms
};

class FakePeer {
public:
    // Listens at once; `magic` is the network's message start. A bind
    // address other than 127.0.0.1 is for a peer inside a network namespace
    // of a test's own (the nodes reach it over that namespace's link).
    explicit FakePeer(const uint8_t magic[4], const std::string& bind_ip = "127.0.0.1");
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    // The chain served: the blocks above the start block, in order.
    void set_chain(const Hash256& start_hash, int64_t start_height,
                   const std::vector<std::vector<uint8_t>>& blocks);
    void set_fault(FakeFault f, int stall_after = 0);
    // Services announced in the version message (default 1: full archive).
    void set_services(uint64_t services);
    // Block entries per inv (default 500).
    void set_inv_limit(int n);
    // Announces this many blocks more than it serves (a pruned peer's claim).
    void set_announce_extra(int64_t n);
    // Serve every connection on its own thread. Call before the first dial.
    void set_concurrent(bool on) { concurrent_.store(on); }

    uint16_t port() const { return port_; }
    std::string addr() const;  // "<bind address>:<port>"
    bool listening() const { return listen_fd_ >= 0; }

    // Counters, for tests that check what the dialer asked for.
    std::atomic<int> connections{0};
    std::atomic<int> getblocks{0};
    std::atomic<int> getdata{0};
    std::atomic<int> getheaders{0};
    std::atomic<int> blocks_sent{0};

    void stop();

private:
    void run();
    void serve_conn(int fd);
    bool send_msg(int fd, const char* cmd, const std::vector<uint8_t>& payload,
                  const uint8_t* magic = nullptr, bool bad_checksum = false);
    bool send_raw(int fd, const void* p, size_t n);
    // Index in blocks_ of the first block after the first locator hash we
    // know (0 when none is known).
    size_t locate(const uint8_t* hashes, uint64_t count);

    uint8_t magic_[4];
    std::string bind_ip_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> concurrent_{false};
    std::thread thread_;
    std::vector<std::thread> conn_threads_;  // concurrent mode; joined at stop

    std::mutex mu_;  // guards everything below
    Hash256 start_hash_{};
    int64_t start_height_ = 0;
    std::vector<std::vector<uint8_t>> blocks_;
    std::vector<Hash256> hashes_;
    std::map<Hash256, size_t> index_;
    FakeFault fault_ = FakeFault::NONE;
    int stall_after_ = 0;
    uint64_t services_ = 1;
    int inv_limit_ = 500;
    int64_t announce_extra_ = 0;
};
