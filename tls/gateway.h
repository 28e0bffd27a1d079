// The TLS gateway: the browser's HTTPS path to names under the node's
// top-level domain. Each accepted connection gets a leaf minted for the
// server name it asks for, the name is resolved to its origin and pinned key,
// the origin is reached with the pin checked, and bytes are relayed both
// ways. Every refusal is answered over the browser's TLS connection with an
// HTML page that explains it. A small ring of recent connections feeds the
// status output.
//
// The relay and the page builder are usable on their own: the front door
// tunnels plain sockets with the same relay, and the page is pure text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tls/origin.h"
#include "tls/ossl.h"

constexpr int PROXY_MAX_ACTIVE = 8;          // TLS connections served at once, both listeners
constexpr int PROXY_BACKLOG = 64;
constexpr int PROXY_ACCEPT_WAIT_MS = 500;
constexpr int GW_EVENTS_MAX = 32;
constexpr size_t GW_PAGE_MAX = 16383;        // body bytes
constexpr size_t GW_RELAY_CHUNK = 16384;
constexpr int64_t GW_RELAY_IDLE_MS = 120000;
constexpr int GW_RELAY_POLL_MS = 500;
constexpr int64_t GW_RELAY_RECHECK_MS = 60000;
// How long a browser may take over its handshake or over reading a page
// before its connection slot is given back.
constexpr int GW_CLIENT_TIMEOUT_MS = 10000;

// ---- events -----------------------------------------------------------------

struct GatewayEvent {
    char name[64];     // server name
    char detail[64];   // origin address text, or empty
    int64_t time;      // wall clock of the mint, Unix seconds
    int32_t verdict;   // -1 pending, 1 relayed, 0 refused or failed
};

// A copy of the ring (newest first) and its counters.
struct GatewayEvents {
    GatewayEvent ring[GW_EVENTS_MAX];
    int count;
    int64_t minted;
    int64_t relayed;
    int64_t refused;
};

// A leaf was minted for `name`: a new pending entry at the front of the ring.
void ev_minted(const char* name);
void ev_minted_at(const char* name, int64_t now_s);
// Counts the outcome and settles the newest pending entry for `name`.
void ev_verdict(const char* name, int relayed, const char* detail);
// The node's height and the network height from the resolver (0 without).
void ev_sync(Resolver* r, int64_t* height, int64_t* network);
void gw_events_read(GatewayEvents* out);
// Empties the ring and zeroes the counters.
void gw_events_reset();

// What the gateway reports while it works. Any member may be null.
struct GatewayHooks {
    void* user = nullptr;
    void (*sync)(void* user, int64_t* height, int64_t* network) = nullptr;
    void (*minted)(void* user, const char* name) = nullptr;
    void (*verdict)(void* user, const char* name, int relayed, const char* detail) = nullptr;
};
// ev_sync on `r`, ev_minted and ev_verdict.
GatewayHooks gw_default_hooks(Resolver* r);

// ---- relay ------------------------------------------------------------------

// One side of a relay: a socket, with a TLS connection on it or plain.
struct RelayEnd {
    int fd = -1;
    SSL* ssl = nullptr;
};

struct RelayOpts {
    int64_t idle_ms = GW_RELAY_IDLE_MS;   // ends after this long without traffic
    int poll_ms = GW_RELAY_POLL_MS;       // longest single wait
    const std::atomic<int>* stop = nullptr;
    // Monotonic milliseconds; null uses the platform clock.
    int64_t (*clock)(void* user) = nullptr;
    void* clock_user = nullptr;
    // Asked every recheck_ms whether the relay may go on (what it reaches
    // may have changed hands); false ends it. Null: never asked.
    int64_t recheck_ms = GW_RELAY_RECHECK_MS;
    bool (*recheck)(void* user) = nullptr;
    void* recheck_user = nullptr;
};

enum RelayEndReason : int {
    RELAY_CLOSED = 0,   // one side closed; what was read has been delivered
    RELAY_IDLE = 1,
    RELAY_STOPPED = 2,
    RELAY_FAILED = 3,
    RELAY_REVOKED = 4,  // the recheck said no
};

struct RelayStats {
    uint64_t a_to_b = 0;
    uint64_t b_to_a = 0;
    int closed_by = -1;        // the side whose close ended the relay: 0 a, 1 b
    bool clean_close = false;  // that side closed cleanly (close_notify, or FIN on plain TCP)
};

// Moves bytes both ways until one side closes or fails, the stop flag is
// raised, the idle limit passes or the recheck says no. Both sockets are switched to
// non-blocking. A side that cannot take data keeps its unsent bytes and the
// other side is not read meanwhile (back-pressure); a slow reader never
// loses data. Returns a RelayEndReason.
int gw_relay(RelayEnd a, RelayEnd b, const RelayOpts& opts, RelayStats* stats = nullptr);

// ---- diagnostic page --------------------------------------------------------

struct GwPage {
    int status = 404;
    const char* title = "";
    const char* explanation = "";
    const char* name = nullptr;          // server name; null: none sent
    const char* origin_addr = nullptr;   // null or empty: none published
    int origin_port = 0;
    bool has_tlsa = false;
    uint8_t usage = 0, selector = 0, mtype = 0;
    const uint8_t* digest = nullptr;
    size_t digest_len = 0;
    const char* verdict = "";
    int64_t height = 0;                  // this node
    int64_t network = 0;                 // network tip; 0 or less: unknown
    int retry_after_s = 0;               // > 0: a Retry-After header
};

// The explanation paragraphs of the pages.
extern const char GW_EXPLAIN_404[];
extern const char GW_EXPLAIN_MISMATCH[];
extern const char GW_EXPLAIN_UNREACHABLE[];
extern const char GW_EXPLAIN_TLS[];
extern const char GW_EXPLAIN_LOADING[];
extern const char GW_EXPLAIN_FETCH_FAILED[];
// How soon a browser shown the "zone loading" page should ask again.
constexpr int GW_LOADING_RETRY_S = 2;

// HTML-escapes `in` into at most cap-1 bytes (never cutting an entity):
// bytes below 32 and 127 become spaces; " & ' < > become entities.
std::string gw_html_escape(const char* in, size_t cap);
// 1234567 -> "1,234,567"; negative values show as "0".
std::string gw_commas(int64_t v);
// The page body, at most GW_PAGE_MAX bytes.
std::string gw_page_html(const GwPage& page);
// Status line, headers and body as sent.
std::string gw_page_response(const GwPage& page);
// Sends the page over the browser's connection, then reads and discards what
// the browser still sends (up to 64 KB, 250 ms) so that closing does not
// reset the connection before the page is read.
void serve_error(SSL* ssl, int fd, const GwPage& page);

// ---- listener ---------------------------------------------------------------

// TCP on the IPv4 address with address reuse, bound, backlog 64; the socket
// or -1. Port 0 picks a free port (read it back with hvnet_local_port).
int proxy_listen(const char* ipv4, int port);

// Connections being served by all gateway listeners together.
int proxy_active();

// Test knobs of a serve loop; the defaults are what the node runs with.
struct ProxyServeOpts {
    RelayOpts relay{};
};

// Serves the listening socket until *stop is set or the socket fails: TLS
// with leaves minted from the root, origins found by `resolve`, events
// reported through `hooks` (may be null). 0 at the end, 1 when the TLS
// contexts cannot be made. Waits for its own connections before returning.
// Connections are served one at a time by each of PROXY_MAX_ACTIVE threads
// started with the loop, which accept them themselves; while all are busy the
// loop's own thread accepts, closing a connection over the limit at once and
// giving one that still fits a thread of its own (as it does for every
// connection when the workers cannot be started). A connection's thread
// connects to the origin while the browser's handshake is still under way.
// Leaf blanks come from a pool (tls/leaf_pool.h), and origin sessions are
// resumed under the pin rule of tls/origin_session.h.
int proxy_serve_ctl(int listen_fd, X509* root_cert, EVP_PKEY* root_key, OriginResolveFn resolve,
                    Resolver* resolver, const GatewayHooks* hooks, const std::atomic<int>* stop,
                    const ProxyServeOpts* opts = nullptr);
// The same without events and without end.
int proxy_serve(int listen_fd, X509* root_cert, EVP_PKEY* root_key, OriginResolveFn resolve,
                Resolver* resolver);
// Listens itself, then serves; 1 when the address cannot be bound.
int proxy_run(const char* ipv4, int port, X509* root_cert, EVP_PKEY* root_key, OriginResolveFn resolve,
              Resolver* resolver);

// Accepts and closes at once until *stop is set (the gateway's listeners in
// passthrough mode, where the browser reaches origins itself).
void proxy_refuse_loop(int listen_fd, const std::atomic<int>* stop);
