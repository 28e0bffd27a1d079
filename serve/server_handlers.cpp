// Message handling of the chain-port server: the handshake from both sides
// and every request and announcement a peer may send. Every walk over a
// payload is bounded by the payload itself: a count that claims more entries
// than the payload holds makes the message malformed, which costs the peer
// misbehaviour points.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "chain/codec.h"
#include "chain/pow.h"
#include "platform/platform.h"
#include "serve/mempool.h"
#include "serve/server_internal.h"

namespace {

constexpr int POINTS_LOCATOR = 10;
constexpr int POINTS_LIST = 20;
// Heavy replies (headers, block lists, address lists) are only built while
// the peer drains its output: a peer that does not read gets no more work.
constexpr size_t HEAVY_REPLY_PENDING_MAX = SERVE_OUT_MAX / 2;
// getaddr and hvgetaddr run a table query: one answer per connection per
// this many seconds.
constexpr int64_t ADDR_ANSWER_EVERY = 10;

inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool zero32(const uint8_t* p) {
    for (int i = 0; i < 32; i++)
        if (p[i]) return false;
    return true;
}

bool public_ipv4(const uint8_t* o) {
    if (o[0] == 0 || o[0] == 10 || o[0] == 127 || o[0] >= 224) return false;
    if (o[0] == 169 && o[1] == 254) return false;
    if (o[0] == 172 && (o[1] & 0xF0) == 16) return false;
    if (o[0] == 192 && o[1] == 168) return false;
    return true;
}

// At most one answer per ADDR_ANSWER_EVERY seconds; records the answer.
bool answer_due(int64_t* last, int64_t now) {
    if (*last != 0 && now - *last < ADDR_ANSWER_EVERY) return false;
    *last = now;
    return true;
}

// Reads the count of a list payload whose entries are `entry` bytes wide.
// 1 with the count; 0 when the count is unreadable (the message is ignored);
// -1 when the count claims more entries than the payload holds.
int list_count(const uint8_t* p, size_t len, size_t entry, size_t* pos, uint64_t* count) {
    *pos = 0;
    if (!net_policy_read_count(p, len, pos, count)) return 0;
    if (*count > (len - *pos) / entry) return -1;
    return 1;
}

// Height of a stored header hash, or -1.
int64_t stored_height(ServeCtx* ctx, const uint8_t* hash) {
    return serve_store_locate(ctx->store, hash, 1);
}

// ---- handshake ------------------------------------------------------------------------------

void handshake_complete(ServeCtx* ctx, ConnSlot* c) {
    const int64_t now = ctx->now;
    const bool mesh_agent = agent_is_mesh(ctx, c->agent);
    if (c->outbound && c->mesh_seat && !mesh_agent) {
        serve_log("serve: feeler unmarked \xE2\x80\x94 release %s (agent %s)\n", c->addr, c->agent);
        char a[128];
        std::snprintf(a, sizeof a, "%s:%u", c->dial_host, unsigned(c->dial_port));
        idx_db_peer_tried(ctx->db, a, now);
        serve_release(ctx, c);
        return;
    }
    // A configured seed that is a plain coin peer: the sync driver never dials
    // a peer this server holds, so holding it would leave the engine without
    // the very peer it was given. Let it go and leave it to the sync driver.
    if (c->outbound && !c->mesh_seat && !c->chain_seed && !mesh_agent) {
        serve_log("serve: %s is a plain coin peer (agent %s) \xE2\x80\x94 left to the sync driver\n", c->addr,
                  c->agent);
        idx_db_peer_seen(ctx->db, c->addr, c->services, c->agent, now);
        ServeCtx::PlainSeed p{};
        std::snprintf(p.host, sizeof p.host, "%s", c->dial_host);
        p.port = c->dial_port;
        ctx->plain_seeds.push_back(p);
        if (c->numeric_host[0] && std::strcmp(c->numeric_host, c->dial_host) != 0) {
            std::snprintf(p.host, sizeof p.host, "%s", c->numeric_host);
            ctx->plain_seeds.push_back(p);
        }
        serve_release(ctx, c);
        return;
    }
    c->handshaked = 1;
    c->deadline = 0;
    ctx->dirty = true;
    if (c->outbound) {
        idx_db_peer_seen(ctx->db, c->addr, c->services, c->agent, now);
        c->feeler = 0;
        serve_log("serve: dialed %s (agent %s)%s%s\n", c->addr, c->agent, c->mesh_seat ? "  [mesh]" : "",
                  c->chain_seed ? "  [chain]" : "");
        serve_try_mesh_up(ctx, c, "dial");
        if (c->fd < 0) return;
    } else {
        serve_log("serve: inbound %s (agent %s)%s\n", c->addr, c->agent, mesh_agent ? "  [mesh]" : "");
        // A loopback peer's listening port is unknown (its address carries
        // the source port): recording it under the host would tag every
        // local node with this agent.
        // Written once it has stayed a while: reconnecting costs no write.
        if (mesh_agent && !serve_host_is_loopback(c->numeric_host)) c->touch_due = now + SERVE_PEER_WRITE_AFTER_S;
    }
    if (mesh_agent && !c->hvgetaddr_sent) {
        if (!conn_send(ctx, c, "hvgetaddr")) return;
        c->hvgetaddr_sent = 1;
        c->last_hvgetaddr = now;
    }
    if (ctx->listening && ctx->own_addr[0] && !c->self_announced) {
        uint8_t p[1 + P2P_ADDR_LEN];
        size_t pos = 0;
        put_varint(p, &pos, 1);
        if (addr_entry(p, &pos, sizeof p, ctx->own_addr, ctx->services, uint32_t(now))) {
            if (!conn_send(ctx, c, "addr", p, pos)) return;
            serve_log("serve: announced self %s to %s\n", ctx->own_addr, c->addr);
        }
        c->self_announced = 1;
    }
}

// The inbound end of a connection to ourselves: the outbound end is the slot
// whose local port is this peer's port. It never hears our version (this
// end closes first), so it is let go here.
void release_own_dial(ServeCtx* ctx, ConnSlot* in) {
    char host[64];
    uint16_t port = 0;
    serve_split_addr(in->addr, host, sizeof host, &port);
    if (!port || !serve_host_is_loopback(host)) return;
    for (ConnSlot& s : ctx->slots) {
        if (&s == in || !s.outbound || s.fd < 0 || hvnet_local_port(s.fd) != port) continue;
        serve_log("serve: %s is ourselves (self-connect) \xE2\x80\x94 dropping self-seed\n", s.addr);
        if (!s.chain_seed) idx_self_seed.store(1);
        serve_release(ctx, &s);
    }
}

void on_version(ServeCtx* ctx, ConnSlot* c, const uint8_t* p, size_t len) {
    if (c->version_received) return;
    P2pVersionInfo v;
    p2p_version_read(p, len, &v);
    if (v.is_self) {
        serve_log("serve: %s is ourselves (self-connect) \xE2\x80\x94 dropping self-seed\n",
                  c->addr[0] ? c->addr : (c->dial_host[0] ? c->dial_host : "(unknown)"));
        if (c->outbound && !c->chain_seed) idx_self_seed.store(1);
        if (!c->outbound) release_own_dial(ctx, c);
        serve_release(ctx, c);
        return;
    }
    if (v.has_services) c->services = v.services;
    // Our own address only once a second peer agrees with this one: a single
    // peer must not make us announce, skip or drop an address as ourselves.
    if (!ctx->own_addr[0] && c->outbound && len >= 46 && v.receiver_mapped && public_ipv4(p + 40) &&
        learn_self_ip(p, len, c->addr)) {
        const unsigned port = ctx->listening ? ctx->listen_port : ctx->coin->port;
        std::snprintf(ctx->own_addr, sizeof ctx->own_addr, "%u.%u.%u.%u:%u", p[40], p[41], p[42], p[43],
                      port);
        char host[NET_SELF_IP_MAX];
        std::snprintf(host, sizeof host, "%u.%u.%u.%u", p[40], p[41], p[42], p[43]);
        idx_db_peers_drop_host(ctx->db, host);
    }
    if (v.has_agent) {
        // Kept for log lines and the peers table: cleaned like every agent.
        if (v.agent_len <= P2P_AGENT_SEND_MAX)
            net_agent_clean(c->agent, sizeof c->agent, reinterpret_cast<const char*>(v.agent), v.agent_len);
        if (v.start_height > 0) c->peer_height = v.start_height;
    }
    if (!c->version_sent) {
        uint8_t ver[P2P_VERSION_MAX];
        const int32_t h = int32_t(std::clamp<int64_t>(ctx->sync_height, 0, INT32_MAX));
        const size_t vl = serve_build_version(ver, h, ctx->services);
        if (!conn_send(ctx, c, "version", ver, vl)) return;
        c->version_sent = 1;
    }
    if (!conn_send(ctx, c, "verack")) return;
    c->version_received = 1;
    ctx->dirty = true;
}

// ---- requests -------------------------------------------------------------------------------

// Shared locator reading of getheaders and getblocks. 1 with the located
// height (-1: nothing matched) and the stop hash (null when zero); 0 when the
// message gets no reply (it may have cost points).
int read_locator(ServeCtx* ctx, ConnSlot* c, const uint8_t* p, size_t len, const char* what,
                 int64_t* located, const uint8_t** stop) {
    if (!ctx->store || len < 5) return 0;
    P2pLocator loc;
    const int r = p2p_locator_read(p, len, &loc);
    if (r < 0) return 0;
    char reason[32];
    if (loc.count > SERVE_LOCATOR_MAX) {
        std::snprintf(reason, sizeof reason, "%s nloc", what);
        serve_conn_misbehave(c, POINTS_LOCATOR, reason);
        return 0;
    }
    if (r == 0) {
        std::snprintf(reason, sizeof reason, "%s malformed", what);
        serve_conn_misbehave(c, POINTS_LOCATOR, reason);
        return 0;
    }
    *located = serve_store_locate(ctx->store, loc.hashes, size_t(loc.count));
    // The chain's starting block is never stored, yet it is every fresh
    // node's whole locator: it stands at the starting height.
    if (*located < 0 && ctx->coin)
        for (uint64_t i = 0; i < loc.count; i++)
            if (std::memcmp(loc.hashes + 32 * i, ctx->coin->start_hash.data(), 32) == 0) {
                *located = ctx->coin->start_height;
                break;
            }
    *stop = zero32(loc.stop) ? nullptr : loc.stop;
    return 1;
}

void on_getheaders(ServeCtx* ctx, ConnSlot* c, const uint8_t* p, size_t len) {
    if (c->out.pending() > HEAVY_REPLY_PENDING_MAX) return;
    int64_t m = -1;
    const uint8_t* stop = nullptr;
    if (!read_locator(ctx, c, p, len, "getheaders", &m, &stop)) return;
    // Nothing matched: after a snapshot install our history has a floor the
    // peer cannot connect to; otherwise start at the lowest stored header.
    if (m < 0 && idx_serve_hdr_floor.load() > 0) return;
    const int64_t from = m >= 0 ? m : -1;
    std::vector<uint8_t>& out = ctx->scratch;
    if (out.size() < P2P_MAX_PAYLOAD) out.resize(P2P_MAX_PAYLOAD);
    int n = 0;
    size_t used = serve_store_headers_wire_from(ctx->store, from, out.data() + 3, P2P_MAX_PAYLOAD - 3,
                                                SERVE_HEADERS_MAX, &n);
    if (n == 0) return;
    if (stop) {
        // Cut after the header whose hash is the stop hash.
        size_t off = 0;
        for (int i = 0; i < n; i++) {
            const size_t hl = p2p_header_len(out.data() + 3 + off, used - off);
            if (hl == 0 || used - off < hl + 1) break;
            uint8_t h[32];
            idx_sha256d(out.data() + 3 + off, 80, h);
            off += hl + 1;
            if (std::memcmp(h, stop, 32) == 0) {
                n = i + 1;
                used = off;
                break;
            }
        }
    }
    // The count goes right before the entries.
    uint8_t cnt[9];
    size_t cl = 0;
    put_varint(cnt, &cl, uint64_t(n));
    uint8_t* start = out.data() + 3 - cl;
    std::memcpy(start, cnt, cl);
    if (!conn_room(c, cl + used)) return;
    conn_send(ctx, c, "headers", start, cl + used);
}

void on_getblocks(ServeCtx* ctx, ConnSlot* c, const uint8_t* p, size_t len) {
    if (c->out.pending() > HEAVY_REPLY_PENDING_MAX) return;
    int64_t m = -1;
    const uint8_t* stop = nullptr;
    if (!read_locator(ctx, c, p, len, "getblocks", &m, &stop)) return;
    const int64_t w = serve_store_win_floor(ctx->store);
    if (m < 0 || w < 0 || m + 1 < w) return;
    std::vector<uint8_t> hashes(size_t(SERVE_GETBLOCKS_MAX) * 32);
    int n = serve_store_hashes_from(ctx->store, m, hashes.data(), SERVE_GETBLOCKS_MAX);
    if (stop)
        for (int i = 0; i < n; i++)
            if (std::memcmp(hashes.data() + size_t(i) * 32, stop, 32) == 0) {
                n = i + 1;
                break;
            }
    if (n <= 0) return;
    std::vector<P2pInv> items(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        items[size_t(i)].type = P2P_INV_BLOCK;
        std::memcpy(items[size_t(i)].hash.data(), hashes.data() + size_t(i) * 32, 32);
    }
    std::vector<uint8_t> pl;
    p2p_inv_build(&pl, items.data(), items.size());
    if (!conn_room(c, pl.size())) return;
    conn_send(ctx, c, "inv", pl.data(), pl.size());
}

void on_getdata(ServeCtx* ctx, ConnSlot* c, const uint8_t* p, size_t len) {
    size_t pos = 0;
    uint64_t count = 0;
    const int r = list_count(p, len, P2P_INV_LEN, &pos, &count);
    if (r == 0) return;
    if (count > SERVE_INV_COUNT_MAX) {
        serve_conn_misbehave(c, POINTS_LIST, "getdata count");
        return;
    }
    if (r < 0) {
        serve_conn_misbehave(c, POINTS_LIST, "getdata malformed");
        return;
    }
    const uint64_t take = std::min<uint64_t>(count, uint64_t(std::max(ctx->opt.getdata_items, 0)));
    for (uint64_t i = 0; i < take; i++, pos += P2P_INV_LEN) {
        if (c->gd_queue.size() >= size_t(SERVE_GETDATA_QUEUE_MAX)) break;
        P2pInv e;
        e.type = le32(p + pos);
        std::memcpy(e.hash.data(), p + pos + 4, 32);
        if (e.type == P2P_INV_BLOCK || e.type == P2P_INV_TX) c->gd_queue.push_back(e);
    }
    serve_getdata_pump(ctx, c);
}

void send_addr_list(ServeCtx* ctx, ConnSlot* c, const char* command,
                    const std::vector<std::pair<std::string, std::pair<uint64_t, int64_t>>>& rows) {
    std::vector<uint8_t> pl(3 + rows.size() * P2P_ADDR_LEN);
    size_t pos = 3;
    uint64_t n = 0;
    for (const auto& r : rows)
        if (addr_entry(pl.data(), &pos, pl.size(), r.first.c_str(), r.second.first, uint32_t(r.second.second)))
            n++;
    if (n == 0) return;
    uint8_t cnt[9];
    size_t cl = 0;
    put_varint(cnt, &cl, n);
    uint8_t* start = pl.data() + 3 - cl;
    std::memcpy(start, cnt, cl);
    const size_t total = pos - 3 + cl;
    if (!conn_room(c, total)) return;
    conn_send(ctx, c, command, start, total);
}

void on_getaddr(ServeCtx* ctx, ConnSlot* c) {
    if (c->out.pending() > HEAVY_REPLY_PENDING_MAX) return;
    if (!answer_due(&c->last_getaddr_reply, ctx->now)) return;
    std::vector<std::pair<std::string, std::pair<uint64_t, int64_t>>> rows;
    if (ctx->listening && ctx->own_addr[0]) rows.push_back({ctx->own_addr, {0, ctx->now}});
    std::vector<IdxPeerRow> peers;
    idx_db_peers_rows(ctx->db, &peers, SERVE_ADDR_MAX);
    for (const IdxPeerRow& r : peers) {
        if (rows.size() >= size_t(SERVE_ADDR_MAX)) break;
        rows.push_back({r.addr, {uint64_t(r.services), r.last_seen}});
    }
    send_addr_list(ctx, c, "addr", rows);
}

void on_hvgetaddr(ServeCtx* ctx, ConnSlot* c) {
    if (c->out.pending() > HEAVY_REPLY_PENDING_MAX) return;
    if (!answer_due(&c->last_hvgetaddr_reply, ctx->now)) return;
    std::vector<std::pair<std::string, std::pair<uint64_t, int64_t>>> rows;
    if (ctx->listening && ctx->own_addr[0]) rows.push_back({ctx->own_addr, {SERVE_SVC_LIMITED, ctx->now}});
    std::vector<std::string> peers;
    idx_db_peers_hvnet_confirmed(ctx->db, &peers, SERVE_HVADDR_MAX, 0);
    for (const std::string& a : peers) {
        if (rows.size() >= size_t(SERVE_HVADDR_MAX)) break;
        if (ctx->own_addr[0] && a == ctx->own_addr) continue;
        rows.push_back({a, {0, ctx->now}});
    }
    send_addr_list(ctx, c, "hvaddr", rows);
}

void on_addr_list(ServeCtx* ctx, ConnSlot* c, const uint8_t* p, size_t len, int mesh) {
    size_t pos = 0;
    uint64_t count = 0;
    const int r = list_count(p, len, P2P_ADDR_LEN, &pos, &count);
    if (r == 0) return;
    if (count > SERVE_ADDR_COUNT_MAX) {
        serve_conn_misbehave(c, POINTS_LIST, mesh ? "hvaddr count" : "addr count");
        return;
    }
    if (r < 0) {
        serve_conn_misbehave(c, POINTS_LIST, mesh ? "hvaddr malformed" : "addr malformed");
        return;
    }
    // A burst, then a few a second: what a peer sends beyond that is ignored.
    if (c->addr_tokens_at == 0) {
        c->addr_tokens = SERVE_ADDR_BURST;
        c->addr_tokens_at = ctx->now;
    } else if (ctx->now > c->addr_tokens_at) {
        const int64_t earned = (ctx->now - c->addr_tokens_at) * SERVE_ADDR_PER_S;
        c->addr_tokens = std::min<int64_t>(SERVE_ADDR_BURST, c->addr_tokens + earned);
        c->addr_tokens_at = ctx->now;
    }
    const uint64_t take = std::min<uint64_t>(count, uint64_t(std::max<int64_t>(c->addr_tokens, 0)));
    c->addr_tokens -= int64_t(take);
    const int n = take ? addr_harvest(ctx->db, p, len, mesh, take) : 0;
    if (mesh && (!c->hvaddr_logged || n != c->hvaddr_last)) {
        serve_log("serve: hvaddr %d overlay peer(s) from %s\n", n, c->addr);
        c->hvaddr_logged = 1;
        c->hvaddr_last = n;
    }
}

void on_inv(ServeCtx* ctx, ConnSlot* c, const uint8_t* p, size_t len) {
    size_t pos = 0;
    uint64_t count = 0;
    const int r = list_count(p, len, P2P_INV_LEN, &pos, &count);
    if (r == 0) return;
    if (count > SERVE_INV_COUNT_MAX) {
        serve_conn_misbehave(c, POINTS_LIST, "inv count");
        return;
    }
    if (r < 0) {
        serve_conn_misbehave(c, POINTS_LIST, "inv malformed");
        return;
    }
    std::vector<P2pInv> want_tx, want_blocks;
    int lookups = 0;
    for (uint64_t i = 0; i < count; i++, pos += P2P_INV_LEN) {
        const uint32_t type = le32(p + pos);
        const uint8_t* h = p + pos + 4;
        if (type == P2P_INV_TX) {
            if (want_tx.size() >= size_t(SERVE_INV_TX_WANT)) continue;
            if (mempool_has(h) || mempool_seen(h)) continue;
            P2pInv e{P2P_INV_TX, {}};
            std::memcpy(e.hash.data(), h, 32);
            want_tx.push_back(e);
        } else if (type == P2P_INV_BLOCK) {
            if (!ctx->store || !c->handshaked || want_blocks.size() >= size_t(SERVE_INV_BLOCK_WANT)) continue;
            if (lookups >= SERVE_INV_BLOCK_LOOKUPS) continue;
            lookups++;
            if (serve_store_have(ctx->store, h)) {
                const int64_t height = stored_height(ctx, h);
                if (height > 0) serve_peer_announced(&c->peer_height, ctx->db, height, ctx->now);
            } else {
                P2pInv e{P2P_INV_BLOCK, {}};
                std::memcpy(e.hash.data(), h, 32);
                want_blocks.push_back(e);
            }
        }
    }
    if (want_tx.empty() && want_blocks.empty()) return;
    std::vector<P2pInv> all = want_tx;
    all.insert(all.end(), want_blocks.begin(), want_blocks.end());
    std::vector<uint8_t> pl;
    p2p_inv_build(&pl, all.data(), all.size());
    conn_send(ctx, c, "getdata", pl.data(), pl.size());
}

// A block a peer pushed (or sent on our request): staged for the sync
// thread. Only blocks that extend something we know and that parse with a
// matching merkle root (and, where the chain has one, a valid proof of work)
// are staged: the staging area is small, and junk must not push out the
// blocks that can be folded.
void on_block(ServeCtx* ctx, ConnSlot* c, const uint8_t* p, size_t len) {
    if (!ctx->store || len < 80) return;
    uint8_t hash[32];
    idx_sha256d(p, 80, hash);
    const uint8_t* prev = p + 4;
    const int64_t ph = stored_height(ctx, prev);
    const bool on_tip = std::memcmp(prev, ctx->sync_tip.data(), 32) == 0 ||
                        std::memcmp(prev, ctx->coin->start_hash.data(), 32) == 0;
    if (ph < 0 && !on_tip && !serve_store_have(ctx->store, prev)) return;
    if (serve_store_have(ctx->store, hash)) {
        if (ph >= 0) serve_peer_announced(&c->peer_height, ctx->db, ph + 1, ctx->now);
        return;
    }
    ParsedBlock pb{};
    if (!idx_parse_block(p, len, &pb, nullptr, nullptr) || !pb.merkle_valid) {
        serve_conn_misbehave(c, POINTS_LIST, "block malformed");
        return;
    }
    if (ctx->coin->pow_limit != 0 && !idx_pow_check(p, len, &ctx->coin->pow_limit, nullptr, 0)) {
        serve_conn_misbehave(c, POINTS_LIST, "block proof of work");
        return;
    }
    if (ph >= 0) serve_peer_announced(&c->peer_height, ctx->db, ph + 1, ctx->now);
    if (serve_store_stage_put(ctx->store, hash, prev, p, len, ctx->now) == 1)
        idx_serve_stage_seq.fetch_add(1);
}

void on_headers(ServeCtx* ctx, ConnSlot* c, const uint8_t* p, size_t len) {
    if (!ctx->store) return;
    size_t pos = 0;
    uint64_t count = 0;
    if (!net_policy_read_count(p, len, &pos, &count)) return;
    if (count == 0 || count > uint64_t(SERVE_HEADERS_MAX)) return;
    if (count > (len - pos) / (P2P_HEADER80 + 1)) {
        serve_conn_misbehave(c, POINTS_LIST, "headers malformed");
        return;
    }
    int64_t best = -1;
    for (uint64_t i = 0; i < count; i++) {
        const size_t hl = p2p_header_len(p + pos, len - pos);
        if (hl == 0 || len - pos - hl < 1) break;
        const uint8_t tb = p[pos + hl];
        const size_t tw = tb < 0xFD ? 1 : tb == 0xFD ? 3 : tb == 0xFE ? 5 : 9;
        if (len - pos - hl < tw) break;
        uint8_t h[32];
        idx_sha256d(p + pos, 80, h);
        int64_t height = stored_height(ctx, h);
        if (height < 0) {
            const int64_t parent = stored_height(ctx, p + pos + 4);
            if (parent >= 0) height = parent + 1;
        }
        best = std::max(best, height);
        pos += hl + tw;
    }
    if (best > 0) serve_peer_announced(&c->peer_height, ctx->db, best, ctx->now);
}

void on_tx(ServeCtx* ctx, ConnSlot* c, const uint8_t* p, size_t len) {
    uint8_t txid[32];
    char reason[MEMPOOL_REASON_MAX];
    const int ok = ctx->opt.clock ? mempool_accept_at(p, len, ctx->now, txid, reason, sizeof reason)
                                  : mempool_accept(p, len, txid, reason, sizeof reason);
    if (!ok) return;
    P2pInv e{P2P_INV_TX, {}};
    std::memcpy(e.hash.data(), txid, 32);
    std::vector<uint8_t> pl;
    p2p_inv_build(&pl, &e, 1);
    for (ConnSlot& s : ctx->slots)
        if (&s != c && s.fd >= 0 && s.handshaked) conn_send(ctx, &s, "inv", pl.data(), pl.size());
}

void on_mempool(ServeCtx* ctx, ConnSlot* c) {
    if (c->out.pending() > HEAVY_REPLY_PENDING_MAX) return;
    std::vector<uint8_t> ids(size_t(SERVE_MEMPOOL_INV_MAX) * 32);
    const size_t n = mempool_txids(ids.data(), SERVE_MEMPOOL_INV_MAX);
    if (n == 0) return;
    std::vector<P2pInv> items(n);
    for (size_t i = 0; i < n; i++) {
        items[i].type = P2P_INV_TX;
        std::memcpy(items[i].hash.data(), ids.data() + i * 32, 32);
    }
    std::vector<uint8_t> pl;
    p2p_inv_build(&pl, items.data(), items.size());
    if (!conn_room(c, pl.size())) return;
    conn_send(ctx, c, "inv", pl.data(), pl.size());
}

bool is_mesh_command(const char* cmd) { return cmd[0] == 'h' && cmd[1] == 'v' && cmd[2] != 0; }

}  // namespace

void serve_getdata_pump(ServeCtx* ctx, ConnSlot* c) {
    std::vector<uint8_t> raw;
    while (c->fd >= 0 && !c->gd_queue.empty()) {
        const P2pInv e = c->gd_queue.front();
        raw.clear();
        const bool block = e.type == P2P_INV_BLOCK;
        const int found = block ? serve_store_block(ctx->store, e.hash.data(), &raw)
                                : mempool_get_copy(e.hash.data(), &raw);
        if (!found || raw.empty() || raw.size() > P2P_MAX_PAYLOAD) {
            c->gd_queue.pop_front();
            continue;
        }
        // Wait for the socket to drain when the item does not fit yet.
        if (!conn_room(c, raw.size())) {
            if (c->out.pending() == 0) c->gd_queue.pop_front();
            return;
        }
        if (!net_policy_getdata_ok(c, block ? 1 : 0, uint32_t(raw.size()), ctx->now)) {
            if (block)
                serve_log("serve: getdata budget %s blocks=%d bytes=%u\n", c->addr, c->gd_blocks, c->gd_bytes);
            c->gd_queue.clear();
            return;
        }
        c->gd_queue.pop_front();
        if (!conn_send(ctx, c, block ? "block" : "tx", raw.data(), raw.size())) return;
    }
}

int serve_dispatch(ServeCtx* ctx, ConnSlot* c, const char* command, const uint8_t* payload, size_t len,
                   int64_t now) {
    if (!ctx || !c || c->fd < 0 || !command) return 0;
    ctx->now = now;
    static const uint8_t empty[1] = {0};
    const uint8_t* p = payload ? payload : empty;
    if (!payload) len = 0;
    char cmd[13] = {};
    std::memcpy(cmd, command, strnlen(command, 12));

    if (!c->handshaked) {
        if (p2p_cmd_is(cmd, "version"))
            on_version(ctx, c, p, len);
        else if (p2p_cmd_is(cmd, "verack"))
            c->verack_received = 1;
        else
            return c->fd >= 0;
        if (c->fd >= 0 && c->version_received && c->verack_received && !c->handshaked)
            handshake_complete(ctx, c);
        return c->fd >= 0;
    }

    if (p2p_cmd_is(cmd, "hvgetaddr")) {
        if (!agent_is_mesh(ctx, c->agent)) return 1;
        serve_try_mesh_up(ctx, c, "hvgetaddr");
        if (c->fd < 0) return 0;
        on_hvgetaddr(ctx, c);
    } else if (p2p_cmd_is(cmd, "hvaddr")) {
        if (!agent_is_mesh(ctx, c->agent)) return 1;
        serve_try_mesh_up(ctx, c, "hvaddr");
        if (c->fd < 0) return 0;
        on_addr_list(ctx, c, p, len, 1);
    } else if (is_mesh_command(cmd)) {
        if (ctx->hooks.msg) {
            if (!c->mesh) serve_try_mesh_up(ctx, c, cmd);
            if (c->fd >= 0 && c->mesh) ctx->hooks.msg(ctx->hooks.user, c->mesh, cmd + 2, p, len);
        }
    } else if (p2p_cmd_is(cmd, "ping")) {
        conn_send(ctx, c, "pong", p, len);
    } else if (p2p_cmd_is(cmd, "getaddr")) {
        on_getaddr(ctx, c);
    } else if (p2p_cmd_is(cmd, "addr")) {
        on_addr_list(ctx, c, p, len, 0);
    } else if (p2p_cmd_is(cmd, "getheaders")) {
        on_getheaders(ctx, c, p, len);
    } else if (p2p_cmd_is(cmd, "getblocks")) {
        on_getblocks(ctx, c, p, len);
    } else if (p2p_cmd_is(cmd, "getdata")) {
        on_getdata(ctx, c, p, len);
    } else if (p2p_cmd_is(cmd, "inv")) {
        on_inv(ctx, c, p, len);
    } else if (p2p_cmd_is(cmd, "block")) {
        on_block(ctx, c, p, len);
    } else if (p2p_cmd_is(cmd, "headers")) {
        on_headers(ctx, c, p, len);
    } else if (p2p_cmd_is(cmd, "tx")) {
        on_tx(ctx, c, p, len);
    } else if (p2p_cmd_is(cmd, "mempool")) {
        on_mempool(ctx, c);
    }
    return c->fd >= 0;
}
