// Chain-port server: the node's long-running presence on the coin's
// peer-to-peer port. One thread listens (or runs dial-only), keeps up to 64
// connections, dials configured seeds and picks extra chain peers and mesh
// peers from the peers table, answers the standard requests from the serve
// store and the transaction pool, announces new blocks, stages blocks that
// peers push, keeps per-peer misbehaviour scores with a ban list, and carries
// the zone mesh: connections whose user agent starts with the instance's peer
// mark are "seated" with the mesh layer through ServeHooks, and every mesh
// command (the two-letter prefix of "hvgetaddr") is handed to it.
//
// Threads: idx_serve and everything it calls run on one thread (the mesh
// thread); the slots belong to it. Other threads see only the published
// connection snapshot (sequence counter, lock-free readers), the listen
// status, the stage sequence and the peer-height cell. One server per
// process.
//
// Same-host rules (duplicate connections, the per-host inbound cap, held
// peers, bans, the /16 spread of seats) compare hosts only, except for
// loopback addresses, where host AND port must both match: several nodes
// (a local full node, test nodes) share 127.0.0.1 and must not shut each
// other out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "chain/hash.h"
#include "indexer/net.h"
#include "indexer/sync.h"  // IdxConnView
#include "serve/conn_snapshot.h"

struct IndexDb;
struct ServeStore;
struct ServeCtx;
struct ConnSlot;

// ---- limits -------------------------------------------------------------------

constexpr int SERVE_SLOTS = 64;
constexpr size_t SERVE_RX_INITIAL = 16384;
constexpr size_t SERVE_RX_MAX = 2098176;         // buffered input per connection
constexpr size_t SERVE_RECV_CHUNK = 8192;        // per readiness event
constexpr int SERVE_INBOUND_PER_HOST = 3;        // inbound connections per host
constexpr int64_t SERVE_INBOUND_HANDSHAKE_S = 20; // from accept to a finished handshake
constexpr int SERVE_MESH_INBOUND_MAX = 16;       // seated inbound mesh peers
// Seatings per remote address (keyed as bans are): a burst, then one per
// SERVE_SEAT_EVERY_S seconds.
constexpr int SERVE_SEAT_BURST = 6;
constexpr int64_t SERVE_SEAT_EVERY_S = 20;
constexpr int SERVE_SEAT_RATES = 256;            // addresses remembered
// Inbound mesh seats per /16 of routable IPv4 addresses.
constexpr int SERVE_MESH_PER_GROUP = 2;
// A full set of inbound mesh seats gives up one that is at least this old
// and has brought nothing useful for this long.
constexpr int64_t SERVE_SEAT_EVICT_AGE_S = 300;
constexpr int64_t SERVE_SEAT_USEFUL_S = 600;
// An inbound mesh peer is written to the peers table once it has stayed
// this long.
constexpr int64_t SERVE_PEER_WRITE_AFTER_S = 120;
constexpr int SERVE_SCORE_BAN = 100;
constexpr int SERVE_SCORE_CAP = 400;
constexpr int64_t SERVE_BAN_SECONDS = 86400;
constexpr int SERVE_BAN_MAX = 4096;
constexpr size_t SERVE_BAN_HOST_MAX = 45;        // stored host text (without NUL)
constexpr int SERVE_HEADERS_MAX = 2000;
constexpr int SERVE_GETBLOCKS_MAX = 500;
constexpr int SERVE_ADDR_MAX = 1000;
constexpr int SERVE_HVADDR_MAX = 256;
constexpr int SERVE_ADDR_BURST = 1000;           // addresses a peer may send at once
constexpr int SERVE_ADDR_PER_S = 5;              // then this many a second
constexpr uint64_t SERVE_LOCATOR_MAX = 2000;
constexpr uint64_t SERVE_INV_COUNT_MAX = 50000;
constexpr uint64_t SERVE_ADDR_COUNT_MAX = 1000;
constexpr int SERVE_INV_TX_WANT = 128;
constexpr int SERVE_INV_BLOCK_WANT = 16;
constexpr int SERVE_INV_BLOCK_LOOKUPS = 500;     // block entries looked up per inv
constexpr int SERVE_GETDATA_QUEUE_MAX = 512;     // requested items waiting for room
constexpr int SERVE_MEMPOOL_INV_MAX = 1000;
constexpr int SERVE_ANNOUNCE_MAX = 32;
constexpr uint64_t SERVE_SVC_LIMITED = 0x400;    // serves recent blocks

// ---- mesh hooks -------------------------------------------------------------------

// Frames and queues one message on a connection, like the server's own sends;
// 1 on success, 0 when the connection could not take it (it is then dropped).
using ServeMeshSendFn = int (*)(ConnSlot* conn, const char* command, const uint8_t* payload,
                                size_t len);

// Given by the mesh service; every member may be empty.
struct ServeHooks {
    // A peer of our kind is seated: returns the mesh handle, or null to refuse.
    void* (*up)(void* user, ConnSlot* conn, ServeMeshSendFn send) = nullptr;
    // A mesh command (without its two-letter prefix) from a seated peer.
    void (*msg)(void* user, void* handle, const char* command, const uint8_t* payload,
                size_t len) = nullptr;
    // The seated peer left.
    void (*down)(void* user, void* handle) = nullptr;
    // Every turn of the server loop.
    void (*tick)(void* user) = nullptr;
    // Unix second of the seated peer's last useful message (0: none); with
    // it, a full set of inbound seats may give up one for a newcomer.
    int64_t (*useful_at)(void* user, void* handle) = nullptr;
    void* user = nullptr;
};

// ---- the connection record ------------------------------------------------------

struct ConnSlot {
    int fd = -1;                    // -1 when not connected
    // Unparsed input.
    std::unique_ptr<uint8_t[]> rx;
    size_t rx_len = 0;
    size_t rx_cap = 0;
    int handshaked = 0;
    int version_received = 0;
    int verack_received = 0;
    int connecting = 0;             // outbound connect in progress
    int64_t deadline = 0;           // connect or handshake deadline (0 = none; inbound: from accept)
    ServeOut out;
    uint64_t services = 0;
    char addr[80] = {};             // the peer as "host:port"
    const uint8_t* magic = nullptr; // set while connected
    int outbound = 0;               // has a dial target
    char dial_host[80] = {};
    uint16_t dial_port = 0;
    int64_t next_try = 0;
    char numeric_host[46] = {};     // resolved dial host, or the inbound peer's host
    int64_t last_recv = 0;
    int64_t last_ping = 0;
    int64_t last_mesh_getblocks = 0;
    int64_t last_hvgetaddr = 0;
    char agent[128] = {};
    int64_t peer_height = 0;
    void* mesh = nullptr;           // handle from the up hook while seated
    int version_sent = 0;
    int hvgetaddr_sent = 0;
    int hvaddr_logged = 0;
    int hvaddr_last = 0;
    int self_announced = 0;
    int mesh_seat = 0;              // chosen as a mesh seat (or feeler)
    int chain_seed = 0;             // chosen as an extra chain peer
    int feeler = 0;                 // mesh seat on probation
    int score = 0;                  // misbehaviour, 0..400
    int64_t mesh_seated_at = 0;     // when the mesh handle was taken
    int64_t touch_due = 0;          // inbound peer of our kind: peers-table write due
    int mesh_light = 0;             // one-point mesh reports still inside score
    int64_t mesh_light_at = 0;      // when the last of them decayed or came
    int64_t gd_start = 0;           // serving budget window
    int gd_blocks = 0;
    uint32_t gd_bytes = 0;

    // Addresses this peer may still send (a token bucket refilled per second).
    int64_t addr_tokens = 0;
    int64_t addr_tokens_at = 0;     // last refill; 0 before the first list
    // Last answers to getaddr and hvgetaddr (table queries are rate-limited).
    int64_t last_getaddr_reply = 0;
    int64_t last_hvgetaddr_reply = 0;
    // Requested items that wait for room in the output buffer.
    std::deque<P2pInv> gd_queue;
    int index = 0;                  // position in the slot array
    ServeCtx* ctx = nullptr;        // owning server
    int dispatching = 0;            // a handler runs on rx right now
};

// ---- options (beyond the node's arguments) ---------------------------------------------

struct ServeOptions {
    // User-agent prefix of peers of our kind; null: idx_hvnet_mark.
    const char* mark = nullptr;
    // Listening address; null: "0.0.0.0".
    const char* bind_host = nullptr;
    // With port 0: listen on a port the system picks (read it back through
    // idx_serve_listen_status) instead of running dial-only.
    bool listen_any_port = false;
    // Never dial an address outside 127.0.0.0/8 (tests and benchmarks).
    bool dial_loopback_only = false;
    // Poll time-out of one loop turn.
    int poll_ms = 1000;
    // Wall clock in seconds; null: the system clock. Tests drive time here.
    int64_t (*clock)() = nullptr;
    // Reads a connected socket's peer as host text and port; null: the
    // socket's own peer address. Tests present loopback clients as other
    // hosts through it.
    int (*peer_name)(int fd, char* host, size_t host_cap, uint16_t* port) = nullptr;
    // Serving budget per connection and window.
    int budget_blocks = 16;
    uint32_t budget_bytes = 16777216;
    int budget_window_s = 10;
    // Items served per getdata message.
    int getdata_items = 128;
    // Polled with the connections: when it becomes readable the loop turns
    // at once (its owner drains it in the tick). -1: none.
    int wake_fd = -1;
};

// ---- process-wide values -----------------------------------------------------------

// Service bits OR-ed into what we advertise (set by the mesh service).
extern std::atomic<uint64_t> idx_serve_extra_services;
// Advanced by the snapshot swap: the server reloads height and services.
extern std::atomic<int> idx_serve_reset_seq;
// > 0: a getheaders whose locator matches nothing gets no reply.
extern std::atomic<int64_t> idx_serve_hdr_floor;
// Advanced whenever a new block is staged; wakes the chain engine.
extern std::atomic<uint64_t> idx_serve_stage_seq;

// ---- the server --------------------------------------------------------------------

// Runs until *stop is set. coin: the chain profile's code (the serve store is
// "serve-<coin>.db" beside the index). port 0: dial-only. seeds: comma list
// of "host[:port]". 0 after a stop; -1 for an unknown coin, an index that
// cannot be opened or a listening socket that cannot be created.
int idx_serve(const char* coin, const char* db_path, int port, const char* seeds,
              const std::atomic<bool>* stop, const ServeHooks* hooks,
              const ServeOptions* opt = nullptr);

// ---- status (any thread) ---------------------------------------------------------------

// Up to max (at most 64) snapshot entries, read consistently.
int idx_serve_conns(ConnSnapshot* dst, int max);
// Highest peer height among open, handshaked snapshot entries; 0 if none.
int64_t idx_serve_best_height();
// 1 listening, 2 listening failed, 3 no port configured (0 before a start).
void idx_serve_listen_status(int* state, int* port, int* err);
// 1 when a snapshot entry is open with an address of that host, or dials
// that host. A trailing ":digits" is the port: for loopback hosts the port
// must match as well; elsewhere it is ignored.
int idx_serve_peer_held(const char* host);
// The snapshot as the sync driver reads it (installed while the server runs).
int idx_serve_conns_view(IdxConnView* out, int max);

// ---- calls for the mesh layer (server thread only) --------------------------------------

uint64_t idx_serve_peer_services(ConnSlot* conn);
int serve_mesh_send(ConnSlot* conn, const char* command, const uint8_t* payload, size_t len);
void serve_conn_misbehave(ConnSlot* conn, int points, const char* reason);
// The mesh's reports: one-point reports (what two honest nodes whose chain
// views differ for a while can also earn) leave the score again, one point
// every SERVE_MESH_LIGHT_DECAY_S; larger reports count as they do above.
constexpr int64_t SERVE_MESH_LIGHT_DECAY_S = 60;
void serve_mesh_misbehave(ConnSlot* conn, int points, const char* reason);
// Raises the connection's peer height and the process-wide best height.
void serve_peer_announced(int64_t* conn_height, IndexDb* db, int64_t height, int64_t now);

// ---- policies ------------------------------------------------------------------------------

// Ban list (process-wide). Every call first drops expired entries.
void net_policy_ban(const char* host, int64_t now);
int net_policy_banned(const char* host, int64_t now);
int net_policy_ban_count();
void net_policy_ban_reset();
// New score after adding points (capped at 400).
int net_policy_score_add(int score, int points);
// Serving budget: 1 when `blocks` more blocks and `bytes` more bytes may be
// served now (and counts them), 0 when the window is spent.
int net_policy_getdata_ok(ConnSlot* c, int blocks, uint32_t bytes, int64_t now);
int net_policy_getdata_items_ok(ConnSlot* c, int items);

// The key a misbehaving peer is banned under: the host, or "host:port" for a
// loopback host.
void serve_ban_key(const ConnSlot* c, char out[80]);
// 1 for 127.0.0.0/8, ::1, ::ffff:127.x and "localhost".
int serve_host_is_loopback(const char* host);

// ---- dispatch without sockets (fuzzing, tests) -------------------------------------------

struct ServeCtxArgs {
    const char* coin = "regtest";
    IndexDb* db = nullptr;          // borrowed; may be null
    ServeStore* store = nullptr;    // borrowed; may be null
    int listening = 0;
    uint16_t listen_port = 0;
    const ServeHooks* hooks = nullptr;
    ServeOptions opt;
};
// A server context without sockets or a loop. Null for an unknown coin.
ServeCtx* serve_ctx_new(const ServeCtxArgs& args);
void serve_ctx_free(ServeCtx* ctx);
ConnSlot* serve_ctx_slot(ServeCtx* ctx, int i);
// Takes a connected socket into slot i (inbound when outbound is 0).
void serve_ctx_attach(ServeCtx* ctx, int i, int fd, const char* addr, const char* host);
// Handles one received message on a connection. 1 while the connection is
// still open afterwards, 0 when the message closed it.
int serve_dispatch(ServeCtx* ctx, ConnSlot* c, const char* command, const uint8_t* payload,
                   size_t len, int64_t now);
