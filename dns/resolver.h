// The loopback DNS resolver: answers for names under the coin's top-level
// domain from the zone store, steers every host with a port-443 TLSA record
// to the local TLS gateway, refuses everything else. UDP and TCP on
// 127.0.0.1; one thread runs everything (res_main).
//
// A DnsService is one bound address. It is large (a zone view, TCP buffers,
// parked queries): allocate it on the heap, e.g. std::make_unique.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "dns/chain_view.h"
#include "dns/dns_codec.h"
#include "dns/zone_store.h"
#include "dns/zone_view.h"

// What the resolver asks of the lazy zone cache. Results of want and
// want_recheck: 2 ready, 3 failed, anything else loading. A null table (or
// enabled answering 0) means lazy mode is off.
struct DnsLazyHooks {
    void* ctx = nullptr;
    int (*enabled)(void* ctx) = nullptr;
    int (*want)(void* ctx, const char* name, int64_t* age) = nullptr;
    int (*want_recheck)(void* ctx, const char* name, int64_t* age) = nullptr;
    void (*invalidate)(void* ctx, const char* name) = nullptr;
    void (*poke)(void* ctx) = nullptr;
    // Advances whenever a load ends; a waiting reader can sleep on `wait`
    // until it moves (or max_ms passed) instead of polling blindly.
    uint64_t (*seq)(void* ctx) = nullptr;
    void (*wait)(void* ctx, uint64_t seen, int max_ms) = nullptr;
};

constexpr int DNSD_TCP_SLOTS = 16;
constexpr int DNSD_TCP_PER_ADDR = 2;
constexpr int DNSD_ACCEPT_BURST = 8;
constexpr size_t DNSD_TCP_RBUF = 4098;      // one length prefix and the largest query
constexpr size_t DNSD_MSG_MAX = 4096;
constexpr size_t DNSD_UDP_CAP = 4096;
constexpr size_t DNSD_TCP_CAP = 65535;      // what a 16-bit length prefix can frame
constexpr int DNSD_PARK_SLOTS = 64;
constexpr size_t DNSD_PARK_QUERY_MAX = 600;
constexpr int64_t DNSD_TCP_LIFE_MS = 10000;
constexpr int64_t DNSD_TCP_IDLE_MS = 3000;
constexpr uint16_t DNSD_EDNS_SIZE = 1232;

constexpr int DNSD_LAZY_READY = 2;
constexpr int DNSD_LAZY_FAILED = 3;

struct DnsTcpConn {
    bool used = false;
    int fd = -1;
    uint32_t peer = 0;             // IPv4, network order
    int64_t created_ms = 0;
    int64_t last_ms = 0;
    uint8_t rbuf[DNSD_TCP_RBUF];
    size_t rlen = 0;
    std::vector<uint8_t> out;      // pending output; empty when none
    size_t out_off = 0;
    int64_t park_deadline = 0;     // 0 = the query at the head is not waiting
};

struct DnsParked {
    bool used = false;
    int64_t deadline = 0;
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    uint16_t len = 0;
    uint8_t query[DNSD_PARK_QUERY_MAX];
};

// What answering learned about a registered name, reused while the stamps of
// the ownership view and the zone store stay the same. Each lookup costs
// SQLite a lock round trip, which dominates the price of one answer.
struct DnsNameMemo {
    bool owned = false;
    uint8_t owner[20] = {};
    bool zone_known = false;
    std::vector<ZoneRecord> recs;
};

struct DnsAnswerCache {
    bool usable = false;           // both stamps read at the last check
    int64_t view_stamp[3] = {};
    int64_t store_stamp[2] = {};
    std::unordered_map<std::string, DnsNameMemo> names;
    size_t records = 0;            // zone records held, bounded
};

// Datagrams taken and answered per system call.
constexpr int DNSD_UDP_BATCH = 32;

struct DnsUdpBatch {
    uint8_t rx[DNSD_UDP_BATCH][DNSD_UDP_CAP];
    uint8_t tx[DNSD_UDP_BATCH][DNSD_UDP_CAP];
    sockaddr_storage from[DNSD_UDP_BATCH];
    iovec rx_iov[DNSD_UDP_BATCH];
    iovec tx_iov[DNSD_UDP_BATCH];
    mmsghdr rx_msg[DNSD_UDP_BATCH];
    mmsghdr tx_msg[DNSD_UDP_BATCH];
};

struct DnsService {
    ZoneStore* store = nullptr;
    ChainView view{};               // its owner lookup decides what is registered
    char tld[16] = "tobr";

    bool steer = true;
    uint32_t gateway = 0x7F000001;  // host order: 127.0.0.1

    const DnsLazyHooks* lazy_hooks = nullptr;
    bool lazy = false;
    int park_wait_ms = 0;
    bool recheck = false;
    uint64_t lazy_seen = 0;         // the cache's sequence when parked queries were last examined

    uint64_t n_parked = 0;
    uint64_t n_loading = 0;
    uint64_t n_failed = 0;

    int udp_fd = -1;
    int tcp_fd = -1;
    int wake_fd = -1;               // polled when set: readable means "return now"

    uint16_t port = 0;              // bound port, read back

    DnsTcpConn conns[DNSD_TCP_SLOTS];
    DnsParked parked[DNSD_PARK_SLOTS];
    int64_t last_park_ms = 0;

    // Monotonic milliseconds; replaceable so tests can move time.
    int64_t (*clock)(void* user) = nullptr;
    void* clock_user = nullptr;

    std::unique_ptr<ZoneView> zone;  // reused for every answer
    DnsAnswerCache memo;
    bool in_burst = false;           // stamps checked once for a whole wake-up
    std::unique_ptr<DnsUdpBatch> udp;  // allocated with the UDP socket
    uint8_t ans_buf[DNSD_TCP_CAP];
};

// Sets the service up for a store, a view (copied) and a top-level domain
// (without dot). Steering on toward 127.0.0.1, lazy mode off, no sockets.
void dnsd_core_init(DnsService* s, ZoneStore* store, const ChainView* view, const char* tld);
// Lazy mode: on when the hooks say the cache is enabled; park wait in ms.
void dnsd_core_set_lazy(DnsService* s, const DnsLazyHooks* hooks, int park_wait_ms);

// Binds UDP and TCP on the IPv4 address; port 0 picks a free port that both
// can use (read back from s->port). 0 when at least UDP is bound, else -1.
int dnsd_core_bind(DnsService* s, const char* ipv4, uint16_t port);
// Handles what is ready within max_wait_ms; the number of events handled.
int dnsd_core_poll(DnsService* s, int max_wait_ms);
// Closes the TCP connections and both sockets; parked queries are dropped.
void dnsd_core_close(DnsService* s);

// Responses sent by every resolver of the process, by answer code (the low
// four bits of the header's flags). Written by the resolver threads.
extern std::atomic<uint64_t> dnsd_answers_by_rcode[16];

// Builds the response to one query into out; its length, 0 for none. With
// lazy_status non-null a zone that is not ready yields 0 and its status.
size_t answer(DnsService* s, const DnsQuery* q, uint8_t* out, size_t cap, bool tcp, int* lazy_status);
// One datagram: 0, or -1 when nothing could be received.
int serve_udp(DnsService* s);
// Answers what the connection's buffer holds; -1 when it must be closed.
int tcp_answer(DnsService* s, DnsTcpConn* c);
// Sends pending output; -1 when the connection must be closed.
int tcp_flush(DnsTcpConn* c, int64_t now);
// Re-examines parked UDP queries.
void park_service(DnsService* s, int64_t now);

// ---- resolver thread ---------------------------------------------------------

struct ResSettings {
    std::string tld = "tobr";
    int port = 0;                     // resolver port; 0 = any free port
    int extra_port = 53;              // second service (0 = any free port); -1 none
    std::string store_path;           // zone store
    std::string chain_path;           // index database, when no test view
    std::string test_view;            // "path:tip": file-based ownership view
    const DnsLazyHooks* lazy = nullptr;
    int park_wait_ms = 0;
    // Hosts with a port-443 TLSA record answer 127.0.0.1 (the local TLS
    // gateway). Off when the gateway does not terminate TLS (passthrough):
    // the zone's own records are served instead.
    bool steer = true;
};

struct ResThread;

// Starts res_main on its own thread; null when the thread cannot start.
ResThread* res_start(const ResSettings& settings);
// Port of the first service once bound; 0 while not (yet) bound.
int res_port(const ResThread* t);
int res_extra_port(const ResThread* t);
// True once res_main gave up or finished (e.g. nothing could be bound).
bool res_ended(const ResThread* t);
// Stops and joins the thread, then frees it.
void res_stop(ResThread* t);
// The thread body.
void res_main(ResThread* t);
