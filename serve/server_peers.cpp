// Periodic work of the chain-port server: polling mesh peers for blocks,
// announcing new blocks, seating mesh peers and feelers, picking extra chain
// peers, dialing, connect completion and outbound failure.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "indexer/sync.h"
#include "platform/platform.h"
#include "serve/server_internal.h"

namespace {

// Copies at most cap-1 bytes and always writes a terminator, so longer text is cut short; a null
// src yields an empty string. cap must be at least 1.
void copy_text(char* dst, size_t cap, const char* src) {
    size_t n = src ? std::strlen(src) : 0;
    if (n >= cap) n = cap - 1;
    if (n) std::memcpy(dst, src, n);
    dst[n] = 0;
}

// Loopback hosts are keyed as "host:port", so several local peers on one machine are banned
// separately; any other host is keyed by its text alone, so one ban covers all its ports.
void ban_key_of(const char* host, uint16_t port, char out[80]) {
    if (serve_host_is_loopback(host))
        std::snprintf(out, 80, "%s:%u", host, unsigned(port));
    else
        copy_text(out, 80, host);
}

// Two hosts in the same dotted /16: the candidate's text up to its second
// "." agrees. Loopback hosts never count (they differ by port instead).
bool same_slash16(const char* a, const char* b) {
    if (serve_host_is_loopback(a) || serve_host_is_loopback(b)) return false;
    const char* d1 = std::strchr(b, '.');
    const char* d2 = d1 ? std::strchr(d1 + 1, '.') : nullptr;
    if (!d2) return false;
    const size_t n = size_t(d2 - b) + 1;
    return std::strncmp(a, b, n) == 0;
}

// own_addr is passed only once it has been learned; before that host_is_self receives nullptr.
bool self_host(ServeCtx* ctx, const char* host) {
    return host_is_self(host, ctx->own_addr[0] ? ctx->own_addr : nullptr) != 0;
}

// With the loopback-only option set, only loopback numeric addresses may be dialed; otherwise
// every address passes.
bool dial_allowed(ServeCtx* ctx, const char* numeric) {
    return !ctx->opt.dial_loopback_only || serve_host_is_loopback(numeric);
}

// A slot is free only with no socket and no dial target: outbound slots waiting for their next_try
// keep their target and are not handed out. Returns the first such slot, or nullptr when every
// slot is taken.
ConnSlot* free_slot(ServeCtx* ctx) {
    for (ConnSlot& s : ctx->slots)
        if (s.fd < 0 && !s.outbound) return &s;
    return nullptr;
}

// Makes the slot an outbound target: next_try 0 makes it due on the next dial pass, numeric_host
// is cleared unless host is already a literal address (the dial pass fills it after resolving),
// and dirty asks for a new publish.
void fill_target(ServeCtx* ctx, ConnSlot* c, const char* host, uint16_t port) {
    c->outbound = 1;
    copy_text(c->dial_host, sizeof c->dial_host, host);
    c->dial_port = port;
    c->next_try = 0;
    c->numeric_host[0] = 0;
    if (serve_is_literal(host)) copy_text(c->numeric_host, sizeof c->numeric_host, host);
    ctx->dirty = true;
}

// Usable candidate for a new outbound slot: not held, not ourselves, not
// banned, dialable.
bool candidate_ok(ServeCtx* ctx, const char* host, uint16_t port) {
    // Port 0 is refused outright; targets=true makes slots that are only dialing this host count
    // as holding it, so two slots never chase one peer.
    if (port == 0 || conn_host_live(ctx, host, port, nullptr, true)) return false;
    if (serve_is_plain_seed(ctx, host, port)) return false;
    if (serve_is_literal(host) && !dial_allowed(ctx, host)) return false;
    if (self_host(ctx, host)) return false;
    char key[80];
    ban_key_of(host, port, key);
    return !net_policy_banned(key, ctx->now);
}

// Seats the first candidate that splits into host and port (the coin's default port when none is
// given), passes candidate_ok and shares no dotted /16 with an existing outbound mesh seat. At
// most one slot is filled per call; false when none qualifies.
bool mesh_try_seat(ServeCtx* ctx, ConnSlot* free, const std::vector<std::string>& cands, bool feeler) {
    for (const std::string& cand : cands) {
        char host[80];
        uint16_t port = 0;
        if (!idx_sync_split_peer(cand.c_str(), ctx->coin->port, host, sizeof host, &port)) continue;
        if (!candidate_ok(ctx, host, port)) continue;
        bool crowded = false;
        for (const ConnSlot& s : ctx->slots)
            if (s.outbound && s.mesh_seat && same_slash16(s.dial_host, host)) crowded = true;
        if (crowded) continue;
        fill_target(ctx, free, host, port);
        free->mesh_seat = 1;
        free->feeler = feeler ? 1 : 0;
        serve_log("serve: seating %s %s:%u\n", feeler ? "feeler" : "mesh", host, unsigned(port));
        return true;
    }
    return false;
}

// Nothing happens with 8 or more mesh seats or no free slot. A steady seat is drawn from peers
// confirmed in the last 600 seconds while at most 6 are steady; a feeler from peers seen new in
// the last hour is tried only when that found nothing and no feeler is seated.
void mesh_seating(ServeCtx* ctx) {
    int seats = 0, feelers = 0, steady = 0;
    for (const ConnSlot& s : ctx->slots) {
        if (!s.mesh_seat) continue;
        seats++;
        if (s.feeler) feelers++;
        else steady++;
    }
    ConnSlot* free = free_slot(ctx);
    if (seats > 7 || !free) return;
    bool seated = false;
    std::vector<std::string> cands;
    if (steady <= 6) {
        idx_db_peers_hvnet_confirmed(ctx->db, &cands, 64, ctx->now - 600);
        seated = mesh_try_seat(ctx, free, cands, false);
    }
    if (!seated && feelers == 0) {
        idx_db_peers_hvnet_new(ctx->db, &cands, 64, ctx->now - 3600);
        mesh_try_seat(ctx, free, cands, true);
    }
}

// Asks each handshaked mesh peer for addresses, then again only once 60 seconds have passed since
// the last request; a failed send leaves the flags unchanged, so it is retried on a later pass.
void hvgetaddr_refresh(ServeCtx* ctx) {
    for (ConnSlot& s : ctx->slots) {
        if (s.fd < 0 || !s.handshaked || !agent_is_mesh(ctx, s.agent)) continue;
        if (s.hvgetaddr_sent && ctx->now - s.last_hvgetaddr <= 59) continue;
        if (!conn_send(ctx, &s, "hvgetaddr")) continue;
        s.hvgetaddr_sent = 1;
        s.last_hvgetaddr = ctx->now;
    }
}

// Counts outbound slots that are not mesh seats, configured seeds included; at 8 or more, or with
// no free slot, nothing is picked. flip swaps which selection mode is read first on each call, and
// the first acceptable row fills the slot, so at most one chain seed is added per call.
void chain_seed_selection(ServeCtx* ctx) {
    int outbound = 0;
    for (const ConnSlot& s : ctx->slots)
        if (s.outbound && !s.mesh_seat) outbound++;
    ConnSlot* free = free_slot(ctx);
    if (outbound > 7 || !free) return;
    ctx->flip ^= 1;
    const int modes[2] = {ctx->flip ? 1 : 0, ctx->flip ? 0 : 1};
    std::vector<IdxPeerPick> rows;
    for (int mode : modes) {
        idx_db_peers_select(ctx->db, &rows, 32, mode);
        for (const IdxPeerPick& r : rows) {
            // A row is tried only if its last attempt succeeded (last_good not older than
            // last_try) or that attempt was more than 600 seconds ago.
            if (!(r.last_good >= r.last_try || r.last_try <= ctx->now - 600)) continue;
            char host[80];
            uint16_t port = 0;
            if (!idx_sync_split_peer(r.addr.c_str(), ctx->coin->port, host, sizeof host, &port)) continue;
            if (!candidate_ok(ctx, host, port)) continue;
            bool crowded = false;
            for (const ConnSlot& s : ctx->slots)
                if (s.outbound && s.chain_seed && same_slash16(s.dial_host, host)) crowded = true;
            if (crowded) continue;
            fill_target(ctx, free, host, port);
            free->chain_seed = 1;
            return;
        }
    }
}

// Non-blocking connect to a numeric address: 2 connected, 1 in progress,
// 0 failure.
int connect_nb(const char* numeric, uint16_t port, int* fd_out) {
    // The port as decimal text; AI_NUMERICHOST keeps getaddrinfo from doing any name lookup.
    char service[8];
    std::snprintf(service, sizeof service, "%u", unsigned(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (hvnet_getaddrinfo(numeric, service, &hints, &res) != 0 || !res) return 0;
    int rc = 0;
    // Tries each returned address until one connects at once (2) or is in progress (1); sockets
    // that fail are closed, and fd_out is written only for the one kept.
    for (addrinfo* a = res; a && rc == 0; a = a->ai_next) {
        const int fd = hvnet_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        if (hvnet_set_nonblocking(fd, true) != 0) {
            hvnet_close(fd);
            continue;
        }
        if (hvnet_connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            rc = 2;
        } else if (errno == EINPROGRESS || errno == EINTR) {
            rc = 1;
        } else {
            hvnet_close(fd);
            continue;
        }
        *fd_out = fd;
    }
    hvnet_freeaddrinfo(res);
    return rc;
}

// Configured seeds are outbound targets marked as neither mesh seat nor chain seed.
bool is_configured_seed(const ConnSlot* c) { return c->outbound && !c->mesh_seat && !c->chain_seed; }

// A mesh seat or chain seed gives up its target; a configured seed waits.
void give_up_or_wait(ServeCtx* ctx, ConnSlot* c, int64_t wait) {
    if (is_configured_seed(c))
        c->next_try = ctx->now + wait;
    else
        serve_release(ctx, c);
}

}  // namespace

// Reloads the index sync point used in version messages, sets the advertised services (the
// limited-service bit only once the store has a tip), then polls mesh peers and announces new
// blocks. With an empty store (tip below 0) it returns before announced is touched.
void serve_step_2s(ServeCtx* ctx) {
    const int64_t tip = serve_store_tip(ctx->store);
    int64_t h = 0;
    Hash256 t{};
    if (idx_db_load_sync(ctx->db, &h, &t)) {
        ctx->sync_height = h;
        ctx->sync_tip = t;
    }
    ctx->services = (tip >= 0 ? SERVE_SVC_LIMITED : 0) | idx_serve_extra_services.load();
    if (tip < 0) return;

    // Ask peers of our kind for blocks they have beyond our tip.
    std::vector<Hash256> loc;
    int64_t step = 1;
    // Locator: the four newest hashes, then gaps that double. For tip 100 it holds 100, 99, 98,
    // 97, 95, 91, 83, 67, 35 and stops when the next height, -29, falls below 0; never more than
    // 16 entries.
    for (int64_t at = tip; at >= 0 && loc.size() < 16; at -= step) {
        Hash256 x;
        if (!serve_store_hash_at(ctx->store, at, &x)) break;
        loc.push_back(x);
        if (loc.size() >= 4) step *= 2;
    }
    if (!loc.empty()) {
        std::vector<uint8_t> pl;
        p2p_locator_build(&pl, loc.data(), loc.size());
        for (ConnSlot& s : ctx->slots) {
            if (s.fd < 0 || !s.handshaked || !agent_is_mesh(ctx, s.agent)) continue;
            // A peer more than 2 blocks ahead is polled every 5 seconds, otherwise every 60: with
            // tip 100, a peer at 103 gets 5 and one at 102 gets 60.
            const int64_t every = tip + 2 < s.peer_height ? 5 : 60;
            if (s.last_mesh_getblocks != 0 && ctx->now - s.last_mesh_getblocks < every) continue;
            if (!conn_send(ctx, &s, "getblocks", pl.data(), pl.size())) continue;
            s.last_mesh_getblocks = ctx->now;
        }
    }

    // Announce a small advance of the tip; a large jump (a catch-up) is not
    // worth announcing block by block.
    if (ctx->announced >= 0 && tip > ctx->announced && tip - ctx->announced <= SERVE_ANNOUNCE_MAX) {
        uint8_t hashes[SERVE_ANNOUNCE_MAX * 32];
        const int n = serve_store_hashes_from(ctx->store, ctx->announced, hashes, SERVE_ANNOUNCE_MAX);
        if (n > 0) {
            std::vector<P2pInv> items(static_cast<size_t>(n));
            for (int i = 0; i < n; i++) {
                items[size_t(i)].type = P2P_INV_BLOCK;
                std::memcpy(items[size_t(i)].hash.data(), hashes + i * 32, 32);
            }
            std::vector<uint8_t> pl;
            p2p_inv_build(&pl, items.data(), items.size());
            for (ConnSlot& s : ctx->slots)
                if (s.fd >= 0 && s.handshaked) conn_send(ctx, &s, "inv", pl.data(), pl.size());
        }
    }
    // announced follows tip even when nothing was sent, so the first call after startup and any
    // jump beyond SERVE_ANNOUNCE_MAX only move the mark.
    ctx->announced = tip;
}

// Records each due peer's agent in the index, then runs seating and selection before the dial
// pass, so targets they fill (next_try 0) are dialed in the same turn.
void serve_step_5s(ServeCtx* ctx) {
    for (ConnSlot& s : ctx->slots)
        if (s.fd >= 0 && s.touch_due != 0 && ctx->now >= s.touch_due) {
            idx_db_peer_touch_agent(ctx->db, s.numeric_host, ctx->coin->port, s.agent, ctx->now);
            s.touch_due = 0;
        }
    mesh_seating(ctx);
    hvgetaddr_refresh(ctx);
    chain_seed_selection(ctx);
    serve_dial_pass(ctx);
}

// For each due outbound target without a socket: skips hosts another slot already holds, resolves
// names, refuses our own address, banned addresses and non-loopback ones as the options require,
// then starts a non-blocking connect.
void serve_dial_pass(ServeCtx* ctx) {
    const int64_t now = ctx->now;
    for (ConnSlot& s : ctx->slots) {
        ConnSlot* c = &s;
        if (!c->outbound || c->fd >= 0 || c->next_try > now) continue;
        // Checked under both the dial name and the cached numeric address, since another slot may
        // hold the same peer under either form.
        if (conn_host_live(ctx, c->dial_host, c->dial_port, c, false) ||
            (c->numeric_host[0] && conn_host_live(ctx, c->numeric_host, c->dial_port, c, false))) {
            give_up_or_wait(ctx, c, 15);
            continue;
        }
        char numeric[64];
        if (serve_is_literal(c->dial_host)) {
            copy_text(numeric, sizeof numeric, c->dial_host);
        } else if (!net_resolve_str(c->dial_host, numeric, sizeof numeric)) {
            // A failed lookup clears the cached address and retries in 15 seconds without
            // releasing the slot, configured seed or not.
            c->numeric_host[0] = 0;
            c->next_try = now + 15;
            continue;
        }
        copy_text(c->numeric_host, sizeof c->numeric_host, numeric);
        // The resolved address may belong to a live slot reached under another name; this waits 15
        // seconds rather than giving the target up.
        if (conn_host_live(ctx, numeric, c->dial_port, c, false)) {
            c->next_try = now + 15;
            continue;
        }
        // What peers say our address is never costs the operator a seed: a
        // real self-connection is recognised by the version nonce instead.
        if (!is_configured_seed(c) && self_host(ctx, numeric)) {
            char me[NET_SELF_IP_MAX];
            net_self_ip(me);
            serve_log("serve: %s resolves to our own address %s \xE2\x80\x94 dropping self-seed\n", c->dial_host,
                      ctx->own_addr[0] ? ctx->own_addr : me);
            // Only mesh seats set idx_self_seed here: configured seeds never reach this branch and
            // chain seeds are excluded.
            if (!c->chain_seed) idx_self_seed.store(1);
            serve_release(ctx, c);
            continue;
        }
        char key[80];
        ban_key_of(numeric, c->dial_port, key);
        // Banned targets other than configured seeds are recorded as tried in the peer table
        // before being given up.
        if (net_policy_banned(key, now)) {
            if (!is_configured_seed(c)) {
                char a[128];
                std::snprintf(a, sizeof a, "%s:%u", c->dial_host, unsigned(c->dial_port));
                idx_db_peer_tried(ctx->db, a, now);
            }
            give_up_or_wait(ctx, c, 60);
            continue;
        }
        if (!dial_allowed(ctx, numeric)) {
            serve_log("serve: %s:%u is not a loopback address \xE2\x80\x94 not dialed (loopback-only)\n", numeric,
                      unsigned(c->dial_port));
            give_up_or_wait(ctx, c, 60);
            continue;
        }
        int fd = -1;
        // A dial port of 0 is handled like a failed connect.
        const int rc = c->dial_port ? connect_nb(numeric, c->dial_port, &fd) : 0;
        if (rc == 0) {
            serve_outbound_fail(ctx, c);
            continue;
        }
        c->fd = fd;
        c->connecting = 1;
        c->last_recv = now;
        c->last_ping = 0;
        // This 5-second deadline covers only the connect; serve_connect_ready moves it to 15
        // seconds for the handshake.
        c->deadline = now + 5;
        c->magic = ctx->coin->magic;
        ctx->dirty = true;
        if (rc == 2) serve_connect_ready(ctx, c);
    }
}

// Reads SO_ERROR to learn how the non-blocking connect ended; on success records the peer address,
// drops the slot if an established connection already reaches the same peer, and otherwise sends
// our version.
void serve_connect_ready(ServeCtx* ctx, ConnSlot* c) {
    int err = 0;
    socklen_t el = sizeof err;
    if (hvnet_getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
        serve_outbound_fail(ctx, c);
        return;
    }
    c->connecting = 0;
    c->magic = ctx->coin->magic;
    net_peer_str(c->fd, c->addr);
    char host[64];
    uint16_t port = 0;
    serve_split_addr(c->addr, host, sizeof host, &port);
    if (host[0] && std::strcmp(host, "?") != 0) copy_text(c->numeric_host, sizeof c->numeric_host, host);
    for (const ConnSlot& s : ctx->slots) {
        // Only established slots are compared; slots still connecting are skipped.
        if (&s == c || s.fd < 0 || s.connecting) continue;
        char h[64];
        uint16_t p = 0;
        serve_split_addr(s.addr, h, sizeof h, &p);
        if (serve_same_peer(h, p, host, port)) {
            serve_log("serve: %s is %s \xE2\x80\x94 already connected, dropping duplicate\n", c->dial_host, c->addr);
            serve_drop(ctx, c);
            // serve_drop closes the socket first; give_up_or_wait then either keeps a configured
            // seed for a retry in 60 seconds or frees the slot.
            give_up_or_wait(ctx, c, 60);
            return;
        }
    }
    uint8_t ver[P2P_VERSION_MAX];
    // The version height field is 32-bit, so the sync height is clamped to 0..INT32_MAX.
    const int32_t h = int32_t(std::clamp<int64_t>(ctx->sync_height, 0, INT32_MAX));
    const size_t vl = serve_build_version(ver, h, ctx->services);
    // On failure conn_send has already dropped the connection, so nothing more is updated.
    if (!conn_send(ctx, c, "version", ver, vl)) return;
    c->version_sent = 1;
    c->last_recv = ctx->now;
    c->deadline = ctx->now + 15;
    ctx->dirty = true;
}

// Configured seeds keep their target and retry in 15 seconds; other targets are recorded as tried
// in the peer table and their slot is freed.
void serve_outbound_fail(ServeCtx* ctx, ConnSlot* c) {
    serve_drop(ctx, c);
    if (is_configured_seed(c)) {
        c->next_try = ctx->now + 15;
        return;
    }
    char a[128];
    std::snprintf(a, sizeof a, "%s:%u", c->dial_host, unsigned(c->dial_port));
    idx_db_peer_tried(ctx->db, a, ctx->now);
    if (c->mesh_seat) serve_log("serve: dial %s failed  [mesh]\n", a);
    serve_release(ctx, c);
}
