// Shared between the files of the chain-port server; not for other modules.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "chain/coins.h"
#include "indexer/index_db.h"
#include "serve/serve_store.h"
#include "serve/server.h"

struct ServeCtx {
    const CoinProfile* coin = nullptr;
    IndexDb* db = nullptr;        // in use (owned or borrowed)
    ServeStore* store = nullptr;  // in use (owned or borrowed)
    IndexDbPtr own_db;
    ServeStorePtr own_store;
    ServeHooks hooks;
    ServeOptions opt;
    char mark[32] = {};

    int listen_fd = -1;
    int listening = 0;
    uint16_t listen_port = 0;

    uint64_t services = 0;       // advertised
    int64_t sync_height = 0;     // start height in our version messages
    Hash256 sync_tip{};          // the index's tip hash (blocks on it may be staged)
    int64_t announced = -1;      // serve tip last announced
    char own_addr[64] = {};      // our public "a.b.c.d:port" once learned

    ConnSlot slots[SERVE_SLOTS];

    // Configured seeds that turned out to be plain coin peers: left to the
    // sync driver (see handshake_complete), never redialed or picked as
    // extra chain peers.
    struct PlainSeed {
        char host[80];
        uint16_t port;
    };
    std::vector<PlainSeed> plain_seeds;

    std::vector<uint8_t> scratch;  // reply buffer reused across requests
    int64_t now = 0;             // wall seconds of the current turn
    int64_t last_pub = -1;
    int64_t last_2s = 0;
    int64_t last_5s = 0;
    int64_t last_hour = 0;
    int64_t last_refuse_print = 0;
    // Inbound seatings per remote address (a token bucket per key).
    struct SeatRate {
        char key[80];
        double tokens;
        int64_t at;
    };
    SeatRate seat_rate[SERVE_SEAT_RATES] = {};
    int flip = 0;
    int reset_seen = 0;
    bool dirty = true;           // slots changed since the last publish
};

// ---- helpers shared by the files ----------------------------------------------------

int64_t serve_clock(const ServeCtx* ctx);
// Diagnostic line on standard error ("serve: " is part of the format).
void serve_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Host part of "host:port" (brackets removed) and the port; 0 when the text
// has no port.
int serve_split_addr(const char* addr, char* host, size_t cap, uint16_t* port);
// Same peer under the same-host rules (loopback: host and port).
bool serve_same_peer(const char* host_a, uint16_t port_a, const char* host_b, uint16_t port_b);
// Literal IPv4 / IPv6 text.
bool serve_is_literal(const char* host);
// A slot other than `except` is connected to, or (with targets) dials, this
// host.
bool conn_host_live(ServeCtx* ctx, const char* host, uint16_t port, const ConnSlot* except,
                    bool targets);
bool agent_is_mesh(const ServeCtx* ctx, const char* agent);
// The /16 of a routable IPv4 host (first two octets); false otherwise.
bool serve_routable_group(const char* host, unsigned* group);
// A configured seed the server left to the sync driver.
bool serve_is_plain_seed(const ServeCtx* ctx, const char* host, uint16_t port);

// Frames and queues a message; on failure the connection is dropped and 0 is
// returned.
int conn_send(ServeCtx* ctx, ConnSlot* c, const char* command, const void* payload = nullptr,
              size_t len = 0);
// 1 when a message of `len` payload bytes fits the pending output now.
bool conn_room(const ConnSlot* c, size_t len);

void serve_drop(ServeCtx* ctx, ConnSlot* c);
// Drops the connection and forgets its dial target: the slot becomes free.
void serve_release(ServeCtx* ctx, ConnSlot* c);
void serve_outbound_fail(ServeCtx* ctx, ConnSlot* c);
void serve_try_mesh_up(ServeCtx* ctx, ConnSlot* c, const char* via);
// Serves queued getdata items while the output has room.
void serve_getdata_pump(ServeCtx* ctx, ConnSlot* c);

// Periodic work (server_peers.cpp).
void serve_step_2s(ServeCtx* ctx);
void serve_step_5s(ServeCtx* ctx);
void serve_dial_pass(ServeCtx* ctx);
void serve_connect_ready(ServeCtx* ctx, ConnSlot* c);

// Publishes the slots into the process-wide snapshot (count 0 when empty).
void serve_publish(ServeCtx* ctx, bool empty);
