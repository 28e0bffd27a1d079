// Hostile message sequences into the chain-port server's per-message
// dispatch, without a loop or a listener: one connection over a socket pair,
// a small in-memory index and serve store (20 headers with their blocks in
// the window), the mesh hooks attached. Every input starts from the same
// state: both databases are restored from copies made once for the run, and
// the process-wide tables (pool, bans, learned own address) are emptied, so a
// finding reproduces alone.
//
// Input: one flag byte (bit 0: start past the handshake with a mesh agent,
// bit 1: the connection is outbound, bit 2: we listen and know our own
// address), then messages of [command index][length, 2 bytes LE][payload].
// After every message the connection must keep its bounds: score at most
// 400, pending output within one largest message, the getdata queue within
// its cap.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sqlite3.h>

#include "chain/hash.h"
#include "indexer/index_db.h"
#include "indexer/net.h"
#include "serve/mempool.h"
#include "serve/serve_store.h"
#include "serve/server.h"
#include "serve/server_internal.h"

namespace {

const char* const kCommands[] = {
    "version", "verack",  "ping",    "getaddr",   "addr",   "getheaders", "getblocks", "getdata",
    "inv",     "block",   "headers", "tx",        "mempool", "hvgetaddr", "hvaddr",    "hvzinv",
    "hvzget",  "hvzdat",  "pong",    "sendheaders", "hv",   "pingx",
};
constexpr size_t kNumCommands = sizeof kCommands / sizeof kCommands[0];
constexpr int kHeaders = 20;

int g_handle;
void* up(void*, ConnSlot*, ServeMeshSendFn) { return &g_handle; }
void msg(void*, void*, const char*, const uint8_t*, size_t) {}
void down(void*, void*) {}

void le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// Header i (1-based): version 1, the previous header's hash (zeros for the
// first), a merkle field of 32 bytes i, time, regtest bits, nonce i. The
// block is the header and a zero transaction count.
void fill_store(ServeStore* st) {
    uint8_t prev[32] = {};
    for (int i = 1; i <= kHeaders; i++) {
        uint8_t blk[81];
        le32(blk, 1);
        std::memcpy(blk + 4, prev, 32);
        std::memset(blk + 36, i, 32);
        le32(blk + 68, 1296688602u + 60u * uint32_t(i));
        le32(blk + 72, 0x207fffff);
        le32(blk + 76, uint32_t(i));
        blk[80] = 0;
        uint8_t h[32];
        idx_sha256d(blk, 80, h);
        serve_store_put(st, i, h, blk, blk, sizeof blk, i);
        std::memcpy(prev, h, 32);
    }
}

// Overwrites the database behind `to` with the one behind `from`.
void restore(sqlite3* to, sqlite3* from) {
    sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
    if (b == nullptr) __builtin_trap();
    const int rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) __builtin_trap();
}

void drain(int fd) {
    uint8_t buf[65536];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    mempool_reset();
    net_policy_ban_reset();
    net_self_ip_set("");

    // Made once: building the schema costs far more than an input. The
    // pristine pair is copied over the working pair before every input.
    static IndexDbPtr pristine_db = idx_db_open(":memory:");
    static ServeStorePtr pristine_store = [] {
        ServeStorePtr st = serve_store_open(":memory:");
        fill_store(st.get());
        return st;
    }();
    static IndexDbPtr db = idx_db_open(":memory:");
    static ServeStorePtr store = serve_store_open(":memory:");
    restore(db->conn.get(), pristine_db->conn.get());
    restore(store->conn.get(), pristine_store->conn.get());

    const uint8_t flags = data[0];
    ServeHooks hooks;
    hooks.up = up;
    hooks.msg = msg;
    hooks.down = down;
    ServeCtxArgs a;
    a.coin = "regtest";
    a.db = db.get();
    a.store = store.get();
    a.hooks = &hooks;
    a.opt.mark = "/orbalt-";
    a.opt.clock = [] { return int64_t(1700000000); };
    a.listening = (flags & 4) ? 1 : 0;
    a.listen_port = 22556;
    ServeCtx* ctx = serve_ctx_new(a);
    if (!ctx) return 0;
    if (flags & 4) std::strcpy(ctx->own_addr, "198.51.100.1:22556");

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        serve_ctx_free(ctx);
        return 0;
    }
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    serve_ctx_attach(ctx, 0, sv[0], "203.0.113.5:22556", "203.0.113.5");
    ConnSlot* c = serve_ctx_slot(ctx, 0);
    if (flags & 2) {
        c->outbound = 1;
        std::strcpy(c->dial_host, "203.0.113.5");
        c->dial_port = 22556;
        c->mesh_seat = (flags & 8) ? 1 : 0;
    }
    if (flags & 1) {
        c->handshaked = c->version_received = c->verack_received = c->version_sent = 1;
        std::strcpy(c->agent, "/orbalt-fuzz:1/");
    }

    int64_t now = 1700000000;
    size_t pos = 1;
    while (pos + 3 <= size && c->fd >= 0) {
        const char* cmd = kCommands[data[pos] % kNumCommands];
        size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
        pos += 3;
        if (len > size - pos) len = size - pos;
        // A copy of exactly the payload: reads past it are caught.
        std::vector<uint8_t> payload(data + pos, data + pos + len);
        pos += len;
        serve_dispatch(ctx, c, cmd, payload.empty() ? nullptr : payload.data(), payload.size(), now++);
        if (c->fd >= 0) {
            if (c->score > SERVE_SCORE_CAP || c->score < 0) __builtin_trap();
            if (c->out.pending() > SERVE_OUT_MAX) __builtin_trap();
            if (c->gd_queue.size() > size_t(SERVE_GETDATA_QUEUE_MAX)) __builtin_trap();
        }
        drain(sv[1]);
        // The budget-bound queue drains as the peer reads.
        if (c->fd >= 0 && !c->gd_queue.empty()) serve_getdata_pump(ctx, c);
        drain(sv[1]);
    }
    serve_ctx_free(ctx);
    close(sv[1]);
    return 0;
}
