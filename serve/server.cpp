// The chain-port server: start-up and shutdown, the loop, accepting and
// receiving, dropping connections, the published snapshot, the status
// functions and the ban and budget policies.
#include "serve/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "indexer/sync.h"
#include "platform/platform.h"
#include "serve/mempool.h"
#include "serve/server_internal.h"

// ORed into the advertised service bits whenever serve_ctx_new or load_heights computes them.
std::atomic<uint64_t> idx_serve_extra_services{0};
// The loop compares this with reset_seen on every pass and reloads the sync height, tip and
// services when another thread bumps it.
std::atomic<int> idx_serve_reset_seq{0};
std::atomic<int64_t> idx_serve_hdr_floor{0};
std::atomic<uint64_t> idx_serve_stage_seq{0};

namespace {

// ---- listen status ---------------------------------------------------------------------

std::atomic<int> g_listen_state{0};
// Set by open_listener: state 1 listening, 2 failed with the errno in err, 3 no port requested; 0
// while no server runs.
std::atomic<int> g_listen_port{0};
std::atomic<int> g_listen_err{0};

// ---- the published snapshot --------------------------------------------------------------
//
// A sequence lock: the writer makes the counter odd, stores count and entries,
// and makes it even again; readers copy and retry while the counter is odd or
// moved. The entries are kept as atomic words so that a reader racing the
// writer copies torn data it then throws away, never undefined behaviour.

static_assert(sizeof(ConnSnapshot) % 8 == 0, "snapshot entries are copied as 64-bit words");
// Words per snapshot entry; the static_assert above makes the division exact.
constexpr size_t kSnapWords = sizeof(ConnSnapshot) / 8;

// One writer, the server loop, and any number of readers on other threads.
struct ConnsPub {
    std::atomic<uint32_t> seq{0};
    std::atomic<int32_t> count{0};
    std::atomic<uint64_t> words[SERVE_SLOTS * kSnapWords];
};
ConnsPub g_conns;

// The odd counter, followed by the release fence, becomes visible before any entry store, so a
// reader that sees new words also sees an odd or changed counter and retries. Example: counter 4
// reads 5 during the write and 6 after it.
void conns_write(const ConnSnapshot* e, int n) {
    const uint32_t s = g_conns.seq.load(std::memory_order_relaxed);
    g_conns.seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    g_conns.count.store(n, std::memory_order_relaxed);
    for (int i = 0; i < n; i++) {
        uint64_t w[kSnapWords];
        std::memcpy(w, &e[i], sizeof w);
        for (size_t k = 0; k < kSnapWords; k++)
            g_conns.words[size_t(i) * kSnapWords + k].store(w[k], std::memory_order_relaxed);
    }
    // The release store publishes the count and the words to a reader that acquires the even
    // value.
    g_conns.seq.store(s + 2, std::memory_order_release);
}

// Copies into dst before it knows the copy is consistent, so dst may briefly hold torn entries;
// only the copy behind the returned count is whole. The count is clamped to max, so entries beyond
// max are never copied.
int conns_read(ConnSnapshot* dst, int max) {
    max = std::clamp(max, 0, SERVE_SLOTS);
    for (;;) {
        const uint32_t s1 = g_conns.seq.load(std::memory_order_acquire);
        if (s1 & 1) {
            std::this_thread::yield();
            continue;
        }
        // The clamp also keeps a count read during a write inside 0..max.
        const int n = std::clamp<int>(g_conns.count.load(std::memory_order_relaxed), 0, max);
        for (int i = 0; i < n; i++) {
            uint64_t w[kSnapWords];
            for (size_t k = 0; k < kSnapWords; k++)
                w[k] = g_conns.words[size_t(i) * kSnapWords + k].load(std::memory_order_relaxed);
            std::memcpy(&dst[i], w, sizeof w);
        }
        // The acquire fence keeps the word loads ahead of the counter check; an unchanged even
        // counter means no write overlapped the copy.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (g_conns.seq.load(std::memory_order_relaxed) == s1) return n;
    }
}

// ---- ban list ------------------------------------------------------------------------------

struct BanEntry {
    // The key text, cut by copy_text to SERVE_BAN_HOST_MAX characters.
    char host[SERVE_BAN_HOST_MAX + 1];
    int64_t expiry;
};
// g_ban and g_nban are read and written only under g_ban_mu.
std::mutex g_ban_mu;
BanEntry g_ban[SERVE_BAN_MAX];
int g_nban = 0;

// Moves unexpired entries to the front in their order; an entry whose expiry equals now counts as
// expired.
void ban_expire(int64_t now) {
    int w = 0;
    for (int i = 0; i < g_nban; i++)
        if (g_ban[i].expiry > now) g_ban[w++] = g_ban[i];
    g_nban = w;
}

// Copies at most cap - 1 characters and always terminates; a null src gives an empty string. cap
// must be at least 1.
void copy_text(char* dst, size_t cap, const char* src) {
    size_t n = src ? std::strlen(src) : 0;
    if (n >= cap) n = cap - 1;
    if (n) std::memcpy(dst, src, n);
    dst[n] = 0;
}

bool is_unit_char(char c) { return c >= '0' && c <= '9'; }

// ---- receiving ------------------------------------------------------------------------------

bool rx_reserve(ConnSlot* c, size_t need) {
    // Grows by doubling from SERVE_RX_INITIAL, capped at SERVE_RX_MAX, and copies the unread bytes
    // across. Returns false without touching the buffer when the need exceeds the cap or
    // allocation fails. Example: from rx_cap 0 with a need of three times the initial size, the
    // capacity doubles twice to four times it.
    if (need <= c->rx_cap) return true;
    if (need > SERVE_RX_MAX) return false;
    size_t cap = c->rx_cap ? c->rx_cap : SERVE_RX_INITIAL;
    while (cap < need) cap *= 2;
    cap = std::min(cap, SERVE_RX_MAX);
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[cap]);
    if (!grown) return false;
    if (c->rx_len) std::memcpy(grown.get(), c->rx.get(), c->rx_len);
    c->rx = std::move(grown);
    c->rx_cap = cap;
    return true;
}

void rx_free(ConnSlot* c) {
    c->rx.reset();
    c->rx_len = c->rx_cap = 0;
}

// Parses and dispatches every complete frame in the receive buffer.
void rx_frames(ServeCtx* ctx, ConnSlot* c) {
    // off walks from frame to frame, and the consumed prefix is removed once after the loop, so
    // handlers can read payload pointers straight out of the buffer. The loop also stops when a
    // handler has dropped the connection (fd < 0).
    size_t off = 0;
    // While set, serve_drop leaves the buffer in place for the handler that may still be reading
    // it.
    c->dispatching = 1;
    while (c->fd >= 0 && c->rx_len - off >= P2P_HEADER_LEN) {
        P2pFrame f;
        // A negative result is a malformed frame and drops the peer; 0 is an incomplete frame that
        // waits for more bytes.
        const int r = p2p_frame_parse(c->rx.get() + off, c->rx_len - off, c->magic, &f);
        if (r < 0) {
            serve_drop(ctx, c);
            break;
        }
        if (r == 0) break;
        serve_dispatch(ctx, c, f.command, f.payload, f.len, ctx->now);
        off += f.total;
    }
    c->dispatching = 0;
    // A handler dropped the connection, so the deferred free happens here.
    if (c->fd < 0) {
        rx_free(c);
        return;
    }
    if (off) {
        c->rx_len -= off;
        if (c->rx_len) std::memmove(c->rx.get(), c->rx.get() + off, c->rx_len);
    }
    // An idle connection keeps no large buffer.
    if (c->rx_len == 0 && c->rx_cap > SERVE_RX_INITIAL) rx_free(c);
}

void slot_receive(ServeCtx* ctx, ConnSlot* c) {
    // Room left under the input limit: a peer that fills it without ever
    // completing a frame is dropped.
    const size_t room = SERVE_RX_MAX - std::min(c->rx_len, SERVE_RX_MAX);
    // At most one chunk is read per readiness event; once SERVE_RX_MAX unread bytes are held, want
    // is 0 and the peer is dropped.
    const size_t want = std::min(SERVE_RECV_CHUNK, room);
    if (want == 0 || !rx_reserve(c, c->rx_len + want)) {
        serve_drop(ctx, c);
        return;
    }
    ssize_t n = hvnet_read(c->fd, c->rx.get() + c->rx_len, want);
    // No data available right now is not an error; a 0 return (the peer closed) or any other error
    // drops the slot.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        serve_drop(ctx, c);
        return;
    }
    c->rx_len += size_t(n);
    // Only bytes actually received refresh last_recv, the time liveness measures silence from.
    c->last_recv = ctx->now;
    rx_frames(ctx, c);
}

// ---- accepting --------------------------------------------------------------------------------

int sock_peer(int fd, char* host, size_t cap, uint16_t* port) {
    // An IPv4-mapped IPv6 peer is printed as plain IPv4, so one host gives the same text on either
    // socket family. Returns 0 for other families or when the text does not fit cap.
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return 0;
    if (ss.ss_family == AF_INET) {
        auto* s = reinterpret_cast<sockaddr_in*>(&ss);
        if (!inet_ntop(AF_INET, &s->sin_addr, host, socklen_t(cap))) return 0;
        *port = ntohs(s->sin_port);
        return 1;
    }
    if (ss.ss_family == AF_INET6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
            if (!inet_ntop(AF_INET, &s->sin6_addr.s6_addr[12], host, socklen_t(cap))) return 0;
        } else if (!inet_ntop(AF_INET6, &s->sin6_addr, host, socklen_t(cap))) {
            return 0;
        }
        *port = ntohs(s->sin6_port);
        return 1;
    }
    return 0;
}

// Accepts until the listener would block, since one readiness event can cover several pending
// connections. An accepted socket is closed at once when its peer name cannot be read, it is
// banned, its host already holds SERVE_INBOUND_PER_HOST inbound slots, or no inbound slot is free.
void accept_all(ServeCtx* ctx) {
    for (;;) {
        const int fd = hvnet_accept(ctx->listen_fd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;  // would block, or a transient accept error
        }
        hvnet_set_nonblocking(fd, true);
        char host[64] = {};
        uint16_t port = 0;
        const int known = ctx->opt.peer_name ? ctx->opt.peer_name(fd, host, sizeof host, &port)
                                             : sock_peer(fd, host, sizeof host, &port);
        if (!known) {
            hvnet_close(fd);
            continue;
        }
        // Builds the same key as serve_ban_key: a loopback peer is keyed by host and port, so
        // local peers on different ports are banned separately, and any other peer by host alone.
        char key[80];
        if (serve_host_is_loopback(host))
            std::snprintf(key, sizeof key, "%s:%u", host, unsigned(port));
        else
            copy_text(key, sizeof key, host);
        if (net_policy_banned(key, ctx->now)) {
            hvnet_close(fd);
            continue;
        }
        // Counts open inbound slots held by the same peer; for loopback hosts serve_same_peer also
        // requires the port to match, so several local peers on distinct ports all pass.
        int same = 0;
        for (ConnSlot& s : ctx->slots) {
            if (s.fd < 0 || s.outbound) continue;
            char h[64];
            uint16_t p = 0;
            serve_split_addr(s.addr, h, sizeof h, &p);
            if (serve_same_peer(h, p, host, port)) same++;
        }
        if (same >= SERVE_INBOUND_PER_HOST) {
            hvnet_close(fd);
            // The refusal log is printed at most once a minute.
            if (ctx->last_refuse_print == 0 || ctx->now - ctx->last_refuse_print >= 60) {
                ctx->last_refuse_print = ctx->now;
                serve_log("serve: %s:%u refused \xE2\x80\x94 host already connected (%d/host cap)\n", host,
                          unsigned(port), SERVE_INBOUND_PER_HOST);
            }
            continue;
        }
        ConnSlot* free_slot = nullptr;
        // Outbound slots are never used for inbound connections, even while they are closed.
        for (ConnSlot& s : ctx->slots)
            if (s.fd < 0 && !s.outbound) {
                free_slot = &s;
                break;
            }
        if (!free_slot) {
            hvnet_close(fd);
            continue;
        }
        char addr[80];
        std::snprintf(addr, sizeof addr, "%s:%u", host, unsigned(port));
        serve_ctx_attach(ctx, free_slot->index, fd, addr, host);
    }
}

// ---- liveness ---------------------------------------------------------------------------------

void liveness(ServeCtx* ctx) {
    // Per slot: an outbound past its dial deadline fails. A handshaked peer silent over 600 s is
    // dropped, and one silent 121 s or more is pinged at most every 121 s. An inbound peer still
    // in handshake is dropped at its deadline or after 61 s of silence. Sockets still connecting
    // skip the silence checks.
    const int64_t now = ctx->now;
    for (ConnSlot& s : ctx->slots) {
        ConnSlot* c = &s;
        if (c->fd < 0) continue;
        if (c->outbound && c->deadline && now > c->deadline) {
            serve_outbound_fail(ctx, c);
            continue;
        }
        if (c->connecting) continue;
        const int64_t silent = now - c->last_recv;
        if (c->handshaked) {
            if (silent > 600) {
                serve_log("serve: %s silent %llds \xE2\x80\x94 dropping dead conn\n", c->addr,
                          static_cast<long long>(silent));
                serve_drop(ctx, c);
                continue;
            }
            if (silent >= 121 && now - c->last_ping >= 121) {
                // The nonce mixes the time with the slot index in its top bits and is written
                // little-endian; a failed send has already dropped the slot, so last_ping is left
                // alone.
                const uint64_t nonce = uint64_t(now) ^ (uint64_t(c->index) << 48);
                uint8_t p[8];
                for (int i = 0; i < 8; i++) p[i] = uint8_t(nonce >> (8 * i));
                if (!conn_send(ctx, c, "ping", p, 8)) continue;
                c->last_ping = now;
            }
        } else if (!c->outbound && c->deadline && now > c->deadline) {
            // However slowly its bytes come, a peer gets one deadline.
            serve_log("serve: %s no handshake %llds after accept \xE2\x80\x94 dropping\n",
                      c->addr[0] ? c->addr : "(inbound)", static_cast<long long>(SERVE_INBOUND_HANDSHAKE_S));
            serve_drop(ctx, c);
        } else if (!c->outbound && silent >= 61) {
            serve_log("serve: %s stalled in handshake %llds \xE2\x80\x94 dropping\n",
                      c->addr[0] ? c->addr : "(inbound)", static_cast<long long>(silent));
            serve_drop(ctx, c);
        }
    }
}

// ---- one poll -----------------------------------------------------------------------------------

void poll_once(ServeCtx* ctx) {
    // Two spare entries hold the listener and the wake descriptor; owner maps each pollfd back to
    // its slot, null for the listener.
    pollfd fds[SERVE_SLOTS + 2];
    ConnSlot* owner[SERVE_SLOTS + 2];
    nfds_t n = 0;
    if (ctx->listen_fd >= 0) {
        fds[n] = pollfd{ctx->listen_fd, POLLIN, 0};
        owner[n++] = nullptr;
    }
    // Last in the set, so that its readiness only ends the wait.
    const int wake_fd = ctx->opt.wake_fd;
    for (ConnSlot& s : ctx->slots) {
        if (s.fd < 0) continue;
        short ev = POLLIN;
        if (s.connecting || s.out.pending()) ev |= POLLOUT;
        // A connecting socket waits only for writability; an established one adds POLLOUT only
        // while output is pending.
        if (s.connecting) ev = POLLOUT;
        fds[n] = pollfd{s.fd, ev, 0};
        owner[n++] = &s;
    }
    // Only entries before conns_end are handled after the wait; the wake descriptor's input is not
    // read here.
    const nfds_t conns_end = n;
    if (wake_fd >= 0) fds[n++] = pollfd{wake_fd, POLLIN, 0};
    // Slices of at most 100 ms: the stop flag is honoured promptly (the
    // node's teardown waits for this thread under a 700 ms watchdog).
    int r = hvnet_poll(fds, n, std::clamp(ctx->opt.poll_ms, 0, 100));
    // A time-out or error returns without updating ctx->now; the loop refreshes it on its next
    // pass.
    if (r <= 0) return;
    ctx->now = serve_clock(ctx);
    for (nfds_t i = 0; i < conns_end; i++) {
        const short re = fds[i].revents;
        if (!re) continue;
        if (owner[i] == nullptr) {
            accept_all(ctx);
            continue;
        }
        ConnSlot* c = owner[i];
        // The slot may have been dropped (or even reused) by an earlier event.
        if (c->fd != fds[i].fd) continue;
        if (c->connecting) {
            if (re & (POLLOUT | POLLERR | POLLHUP)) serve_connect_ready(ctx, c);
            continue;
        }
        // Pending output is flushed first; once it drains, queued getdata work resumes, which may
        // itself drop the slot.
        if ((re & POLLOUT) && c->out.pending()) {
            if (!serve_out_flush(&c->out, c->fd)) {
                serve_drop(ctx, c);
                continue;
            }
            if (!c->out.pending() && !c->gd_queue.empty()) serve_getdata_pump(ctx, c);
            if (c->fd < 0) continue;
        }
        // Errors and hang-ups go down the receive path, where the failing read drops the slot.
        if (re & (POLLIN | POLLERR | POLLHUP)) slot_receive(ctx, c);
    }
}

}  // namespace

// ---- shared helpers --------------------------------------------------------------------------

int64_t serve_clock(const ServeCtx* ctx) {
    // An injected clock in the options replaces wall time; a null ctx uses wall time.
    return ctx && ctx->opt.clock ? ctx->opt.clock() : platform_wall_s();
}

void serve_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// A text match only: "localhost", "::1", any "127." prefix and its IPv4-mapped form; no name is
// resolved.
int serve_host_is_loopback(const char* host) {
    if (!host || !*host) return 0;
    if (std::strcmp(host, "localhost") == 0 || std::strcmp(host, "::1") == 0) return 1;
    if (std::strncmp(host, "127.", 4) == 0) return 1;
    if (std::strncmp(host, "::ffff:127.", 11) == 0) return 1;
    return 0;
}

int serve_split_addr(const char* addr, char* host, size_t cap, uint16_t* port) {
    *port = 0;
    host[0] = 0;
    if (!addr || !*addr) return 0;
    const char* colon = std::strrchr(addr, ':');
    size_t hl = colon ? size_t(colon - addr) : std::strlen(addr);
    const char* h = addr;
    if (hl >= 2 && h[0] == '[' && h[hl - 1] == ']') {
        h++;
        hl -= 2;
    }
    if (hl >= cap) hl = cap - 1;
    std::memcpy(host, h, hl);
    host[hl] = 0;
    if (!colon || !colon[1]) return 0;
    unsigned long v = 0;
    for (const char* p = colon + 1; *p; p++) {
        if (!is_unit_char(*p)) return 0;
        v = v * 10 + unsigned(*p - '0');
        if (v > 65535) return 0;
    }
    *port = uint16_t(v);
    return 1;
}

// Hosts must match exactly as text, and ports matter only for loopback hosts, where several local
// peers share one address. A null or empty host never matches.
bool serve_same_peer(const char* host_a, uint16_t port_a, const char* host_b, uint16_t port_b) {
    if (!host_a || !host_b || !*host_a || std::strcmp(host_a, host_b) != 0) return false;
    return !serve_host_is_loopback(host_a) || port_a == port_b;
}

// True for numeric IPv4 or IPv6 text, false for names.
bool serve_is_literal(const char* host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// True when a slot other than except is connected to the peer, or an outbound slot targets it by
// name or by its numeric form. With targets set, outbound slots count even while disconnected, so
// a host already used as a dial target reads as held.
bool conn_host_live(ServeCtx* ctx, const char* host, uint16_t port, const ConnSlot* except,
                    bool targets) {
    for (const ConnSlot& s : ctx->slots) {
        if (&s == except) continue;
        if (s.fd >= 0) {
            char h[64];
            uint16_t p = 0;
            serve_split_addr(s.addr, h, sizeof h, &p);
            if (serve_same_peer(h, p, host, port)) return true;
        }
        if (s.outbound && (s.fd >= 0 || targets)) {
            if (serve_same_peer(s.dial_host, s.dial_port, host, port)) return true;
            if (s.numeric_host[0] && serve_same_peer(s.numeric_host, s.dial_port, host, port))
                return true;
        }
    }
    return false;
}

// A prefix match on the agent text; an empty mark makes no agent a mesh agent.
bool agent_is_mesh(const ServeCtx* ctx, const char* agent) {
    const size_t n = std::strlen(ctx->mark);
    return n > 0 && std::strncmp(agent, ctx->mark, n) == 0;
}

bool serve_is_plain_seed(const ServeCtx* ctx, const char* host, uint16_t port) {
    for (const ServeCtx::PlainSeed& p : ctx->plain_seeds)
        if (std::strcmp(p.host, host) == 0 && p.port == port) return true;
    return false;
}

// Whether a frame with len payload bytes plus its header still fits under SERVE_OUT_MAX with what
// is already queued.
bool conn_room(const ConnSlot* c, size_t len) {
    return c->out.pending() + P2P_HEADER_LEN + len <= SERVE_OUT_MAX;
}

// Uses the slot's magic, or the coin's when the slot has none. A failed send drops the connection
// and returns 0, so callers must check fd before using the slot again.
int conn_send(ServeCtx* ctx, ConnSlot* c, const char* command, const void* payload, size_t len) {
    if (c->fd < 0) return 0;
    if (!serve_send(&c->out, c->fd, c->magic ? c->magic : ctx->coin->magic, command, payload, len)) {
        serve_drop(ctx, c);
        return 0;
    }
    return 1;
}

// Clears the connection state but keeps an outbound slot's target (dial host, port, seat flags) so
// it can be dialled again. The mesh handle is cleared before the down hook runs, so the hook is
// not handed the same handle twice. Inbound slots also lose their numeric host and seat flags.
void serve_drop(ServeCtx* ctx, ConnSlot* c) {
    if (c->mesh) {
        void* h = c->mesh;
        c->mesh = nullptr;
        if (ctx->hooks.down) ctx->hooks.down(ctx->hooks.user, h);
    }
    const bool was_open = c->fd >= 0;
    if (c->fd >= 0) hvnet_close(c->fd);
    c->fd = -1;
    // A handler may still be reading the payload in the receive buffer: the
    // frame loop frees it once the handler returned.
    if (!c->dispatching) rx_free(c);
    c->out.clear();
    c->handshaked = c->version_received = c->verack_received = c->connecting = 0;
    c->deadline = 0;
    c->services = 0;
    c->addr[0] = 0;
    c->magic = nullptr;
    c->last_recv = c->last_ping = c->last_mesh_getblocks = c->last_hvgetaddr = 0;
    c->agent[0] = 0;
    c->peer_height = 0;
    c->version_sent = c->hvgetaddr_sent = c->hvaddr_logged = c->hvaddr_last = 0;
    c->self_announced = 0;
    c->score = 0;
    c->mesh_light = 0;
    c->mesh_light_at = 0;
    c->mesh_seated_at = 0;
    c->touch_due = 0;
    c->last_getaddr_reply = c->last_hvgetaddr_reply = 0;
    c->addr_tokens = c->addr_tokens_at = 0;
    c->gd_start = 0;
    c->gd_blocks = 0;
    c->gd_bytes = 0;
    c->gd_queue.clear();
    if (c->outbound) {
        // Only a slot that was open gets the 15 s back-off; dropping one that never connected
        // keeps its earlier retry time.
        if (was_open) c->next_try = ctx->now + 15;
    } else {
        c->numeric_host[0] = 0;
        c->mesh_seat = c->chain_seed = c->feeler = 0;
    }
    // Marks the published snapshot stale so the loop republishes it on its next pass.
    ctx->dirty = true;
}

// Drops the slot and then forgets its outbound target, leaving a free slot that inbound
// connections can take.
void serve_release(ServeCtx* ctx, ConnSlot* c) {
    serve_drop(ctx, c);
    c->outbound = 0;
    c->dial_host[0] = 0;
    c->dial_port = 0;
    c->numeric_host[0] = 0;
    c->next_try = 0;
    c->mesh_seat = c->chain_seed = c->feeler = 0;
    ctx->dirty = true;
}

// The /16 of a routable IPv4 address as its first two octets; false for
// loopback, private, link-local and anything that is not IPv4 text.
bool serve_routable_group(const char* host, unsigned* group) {
    unsigned a = 0, b = 0, x = 0, y = 0;
    char tail = 0;
    if (std::sscanf(host, "%u.%u.%u.%u%c", &a, &b, &x, &y, &tail) != 4 || a > 255 || b > 255 || x > 255 || y > 255)
        return false;
    if (a == 0 || a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
        (a == 169 && b == 254) || a >= 224)
        return false;
    *group = a << 8 | b;
    return true;
}

namespace {

// Takes one seating from the address's bucket; false when it has none.
bool seat_rate_take(ServeCtx* ctx, const ConnSlot* c) {
    // A token bucket per ban key in the fixed seat_rate table. A new key takes over the entry with
    // the oldest timestamp and starts with a full SERVE_SEAT_BURST. Tokens refill at one per
    // SERVE_SEAT_EVERY_S seconds up to the burst. An empty key is never limited.
    char key[80];
    serve_ban_key(c, key);
    if (!key[0]) return true;
    ServeCtx::SeatRate* same = nullptr;
    ServeCtx::SeatRate* oldest = &ctx->seat_rate[0];
    for (ServeCtx::SeatRate& r : ctx->seat_rate) {
        if (r.key[0] && std::strcmp(r.key, key) == 0) {
            same = &r;
            break;
        }
        if (r.at < oldest->at) oldest = &r;
    }
    if (!same) {
        same = oldest;
        std::snprintf(same->key, sizeof same->key, "%s", key);
        same->tokens = SERVE_SEAT_BURST;
        same->at = ctx->now;
    }
    if (ctx->now > same->at) {
        // Example: with SERVE_SEAT_EVERY_S at 60, 0.5 tokens left and 90 s elapsed, the bucket
        // holds 0.5 + 1.5 = 2.0, or the burst if that is lower.
        same->tokens = std::min<double>(SERVE_SEAT_BURST, same->tokens + double(ctx->now - same->at) / SERVE_SEAT_EVERY_S);
        same->at = ctx->now;
    }
    if (same->tokens < 1) return false;
    same->tokens -= 1;
    return true;
}

// Frees an inbound mesh seat for a newcomer: one that is not on loopback,
// has been seated a while and has brought nothing useful recently, taken
// from the most crowded address group. False when none may go.
bool seat_evict(ServeCtx* ctx, const ConnSlot* newcomer) {
    // Candidates are open, inbound, mesh-seated slots off loopback, seated at least
    // SERVE_SEAT_EVICT_AGE_S, whose last useful time is 0 or older than SERVE_SEAT_USEFUL_S. The
    // victim is the candidate whose routable /16 holds the most seated peers; ties go to the least
    // recently useful. A non-routable host has a crowd of 0. Without the useful_at hook, no seat
    // is given up.
    if (!ctx->hooks.useful_at) return false;
    ConnSlot* victim = nullptr;
    int victim_crowd = -1;
    int64_t victim_useful = 0;
    for (ConnSlot& s : ctx->slots) {
        if (s.fd < 0 || s.outbound || !s.mesh || serve_host_is_loopback(s.numeric_host)) continue;
        if (ctx->now - s.mesh_seated_at < SERVE_SEAT_EVICT_AGE_S) continue;
        const int64_t useful = ctx->hooks.useful_at(ctx->hooks.user, s.mesh);
        if (useful != 0 && ctx->now - useful < SERVE_SEAT_USEFUL_S) continue;
        unsigned grp = 0;
        int crowd = 0;
        if (serve_routable_group(s.numeric_host, &grp))
            for (const ConnSlot& o : ctx->slots) {
                unsigned og = 0;
                if (o.fd >= 0 && !o.outbound && o.mesh && serve_routable_group(o.numeric_host, &og) && og == grp) crowd++;
            }
        if (!victim || crowd > victim_crowd || (crowd == victim_crowd && useful < victim_useful)) {
            victim = &s;
            victim_crowd = crowd;
            victim_useful = useful;
        }
    }
    if (!victim) return false;
    serve_log("serve: mesh seat of %s given up for %s\n", victim->addr, newcomer->addr);
    serve_drop(ctx, victim);
    return true;
}

}  // namespace

void serve_try_mesh_up(ServeCtx* ctx, ConnSlot* c, const char* via) {
    // Outbound connections are seated without limits. An inbound one is refused when its /16
    // already holds SERVE_MESH_PER_GROUP seats, when all SERVE_MESH_INBOUND_MAX seats are taken
    // and none can be freed, or when its seating bucket is empty.
    if (!ctx->hooks.up || c->mesh || c->fd < 0 || !agent_is_mesh(ctx, c->agent)) return;
    if (!c->outbound) {
        int seated = 0, same_group = 0;
        unsigned grp = 0;
        const bool routable = serve_routable_group(c->numeric_host, &grp);
        for (const ConnSlot& s : ctx->slots) {
            if (s.fd < 0 || s.outbound || !s.mesh) continue;
            seated++;
            unsigned sg = 0;
            if (routable && serve_routable_group(s.numeric_host, &sg) && sg == grp) same_group++;
        }
        if (same_group >= SERVE_MESH_PER_GROUP) return;
        if (seated >= SERVE_MESH_INBOUND_MAX && !seat_evict(ctx, c)) return;
        if (!seat_rate_take(ctx, c)) return;
    }
    void* h = ctx->hooks.up(ctx->hooks.user, c, serve_mesh_send);
    if (!h) return;
    // If the slot has closed or is not handshaked when up returns, the new handle goes straight
    // back through down instead of being kept.
    if (c->fd >= 0 && c->handshaked) {
        c->mesh = h;
        c->mesh_seated_at = ctx->now;
        ctx->dirty = true;
        serve_log("serve: mesh seated %s (agent %s)%s via %s\n", c->addr, c->agent,
                  c->outbound ? "  [out]" : "  [in]", via ? via : "?");
    } else if (ctx->hooks.down) {
        ctx->hooks.down(ctx->hooks.user, h);
    }
}

// Closed inbound slots are left out; closed outbound slots stay, showing the seconds until their
// next dial. empty, or a null ctx, publishes a table with no entries.
void serve_publish(ServeCtx* ctx, bool empty) {
    ConnSnapshot e[SERVE_SLOTS];
    int n = 0;
    if (!empty && ctx) {
        for (const ConnSlot& s : ctx->slots) {
            if (s.fd < 0 && !s.outbound) continue;
            ConnSnapshot& o = e[n++];
            std::memset(&o, 0, sizeof o);
            copy_text(o.address, sizeof o.address, s.addr);
            copy_text(o.dial_host, sizeof o.dial_host, s.dial_host);
            o.dial_port = s.dial_port;
            copy_text(o.agent, sizeof o.agent, s.agent);
            o.socket_open = s.fd >= 0;
            o.handshaked = s.handshaked;
            o.outbound = s.outbound;
            o.mesh_seat = s.mesh_seat;
            o.seated = s.mesh != nullptr;
            // Never negative: a retry that is already due reads 0.
            o.retry_in = (s.fd < 0 && s.outbound) ? std::max<int64_t>(0, s.next_try - ctx->now) : 0;
            o.peer_height = s.peer_height;
        }
    }
    conns_write(e, n);
    if (ctx) {
        ctx->last_pub = ctx->now;
        ctx->dirty = false;
    }
}

// ---- status ---------------------------------------------------------------------------------------

int idx_serve_conns(ConnSnapshot* dst, int max) {
    if (!dst || max <= 0) return 0;
    return conns_read(dst, max);
}

// The highest height announced by any open, handshaked peer; 0 when there is none.
int64_t idx_serve_best_height() {
    ConnSnapshot e[SERVE_SLOTS];
    const int n = conns_read(e, SERVE_SLOTS);
    int64_t best = 0;
    for (int i = 0; i < n; i++)
        if (e[i].socket_open && e[i].handshaked) best = std::max(best, e[i].peer_height);
    return best;
}

void idx_serve_listen_status(int* state, int* port, int* err) {
    if (state) *state = g_listen_state.load();
    if (port) *port = g_listen_port.load();
    if (err) *err = g_listen_err.load();
}

// Answers from the published snapshot, not from the live slots. Example: "[2001:db8::1]:8333"
// splits into host "2001:db8::1" and port 8333, while "2001:db8::1" alone keeps all its text as
// the host. The port is compared only for loopback hosts.
int idx_serve_peer_held(const char* host_in) {
    if (!host_in || !*host_in) return 0;
    // A trailing ":digits" is the port.
    char host[80];
    copy_text(host, sizeof host, host_in);
    uint16_t port = 0;
    bool has_port = false;
    if (char* colon = std::strrchr(host, ':')) {
        bool digits = colon[1] != 0;
        for (const char* p = colon + 1; *p; p++) digits = digits && is_unit_char(*p);
        // An unbracketed IPv6 literal has more than one colon and no port.
        const bool v6 = std::strchr(host, ':') != colon && host[0] != '[';
        if (digits && !v6) {
            port = uint16_t(std::strtoul(colon + 1, nullptr, 10));
            has_port = true;
            *colon = 0;
        }
    }
    size_t hl = std::strlen(host);
    if (hl >= 2 && host[0] == '[' && host[hl - 1] == ']') {
        std::memmove(host, host + 1, hl - 2);
        host[hl - 2] = 0;
    }
    if (!host[0]) return 0;
    const bool loop = serve_host_is_loopback(host);
    ConnSnapshot e[SERVE_SLOTS];
    const int n = conns_read(e, SERVE_SLOTS);
    for (int i = 0; i < n; i++) {
        // Terminating the copied strings keeps the comparisons below within a torn entry's bounds.
        e[i].address[sizeof e[i].address - 1] = 0;
        e[i].dial_host[sizeof e[i].dial_host - 1] = 0;
        if (e[i].socket_open && e[i].address[0]) {
            char h[64];
            uint16_t p = 0;
            serve_split_addr(e[i].address, h, sizeof h, &p);
            if (std::strcmp(h, host) == 0 && (!loop || !has_port || p == port)) return 1;
        }
        if (e[i].dial_host[0] && std::strcmp(e[i].dial_host, host) == 0 &&
            (!loop || !has_port || e[i].dial_port == port))
            return 1;
    }
    return 0;
}

// Turns snapshot entries into the indexer's view type, with the count clamped to both max and
// SERVE_SLOTS.
int idx_serve_conns_view(IdxConnView* out, int max) {
    if (!out || max <= 0) return 0;
    ConnSnapshot e[SERVE_SLOTS];
    const int n = conns_read(e, std::min(max, SERVE_SLOTS));
    for (int i = 0; i < n; i++) {
        IdxConnView& v = out[i];
        std::memset(&v, 0, sizeof v);
        std::memcpy(v.addr, e[i].address, sizeof v.addr);
        v.addr[sizeof v.addr - 1] = 0;
        std::memcpy(v.dial_host, e[i].dial_host, sizeof v.dial_host);
        v.dial_host[sizeof v.dial_host - 1] = 0;
        v.dial_port = e[i].dial_port;
        v.open = e[i].socket_open;
        v.handshaked = e[i].handshaked;
        v.peer_height = e[i].peer_height;
    }
    return n;
}

// ---- calls for the mesh layer ---------------------------------------------------------------------

uint64_t idx_serve_peer_services(ConnSlot* conn) { return conn ? conn->services : 0; }

// The send hook handed to the mesh layer; it refuses closed slots and slots without a context.
int serve_mesh_send(ConnSlot* conn, const char* command, const uint8_t* payload, size_t len) {
    if (!conn || !conn->ctx || conn->fd < 0 || !command) return 0;
    return conn_send(conn->ctx, conn, command, payload, len);
}

// A loopback peer is keyed as host:port; any other peer by its numeric host when known, else by
// the host part of addr. accept_all builds the same key for its ban check.
void serve_ban_key(const ConnSlot* c, char out[80]) {
    char host[64];
    uint16_t port = 0;
    serve_split_addr(c->addr, host, sizeof host, &port);
    if (!host[0]) copy_text(host, sizeof host, c->numeric_host);
    if (serve_host_is_loopback(host))
        std::snprintf(out, 80, "%s:%u", host, unsigned(port));
    else if (c->numeric_host[0])
        copy_text(out, 80, c->numeric_host);
    else
        copy_text(out, 80, host);
}

// Scores only grow, since negative points add nothing, and stop at SERVE_SCORE_CAP. Crossing
// SERVE_SCORE_BAN bans the key and drops the connection; the dropped slot then makes later calls
// return early.
void serve_conn_misbehave(ConnSlot* conn, int points, const char* reason) {
    if (!conn || !conn->ctx || conn->fd < 0) return;
    ServeCtx* ctx = conn->ctx;
    const int before = conn->score;
    conn->score = net_policy_score_add(before, points);
    if (before < SERVE_SCORE_BAN && conn->score >= SERVE_SCORE_BAN) {
        serve_log("serve: ban %s score %d (%s)\n", conn->addr, conn->score, reason ? reason : "");
        char key[80];
        serve_ban_key(conn, key);
        net_policy_ban(key, ctx->now);
        serve_drop(ctx, conn);
    } else {
        serve_log("serve: misbehave %s +%d -> %d (%s)\n", conn->addr, points, conn->score,
                  reason ? reason : "");
    }
}

void serve_mesh_misbehave(ConnSlot* conn, int points, const char* reason) {
    if (!conn || !conn->ctx || conn->fd < 0) return;
    // Points other than one go straight to serve_conn_misbehave. Single light points decay: each
    // SERVE_MESH_LIGHT_DECAY_S since mesh_light_at removes one light point and one score point.
    // Example: with three light points and 2.5 periods elapsed, two are removed, one remains, and
    // mesh_light_at moves forward by two whole periods.
    if (points != 1) return serve_conn_misbehave(conn, points, reason);
    const int64_t now = conn->ctx->now;
    if (conn->mesh_light > 0 && now > conn->mesh_light_at) {
        const int64_t gone = std::min<int64_t>((now - conn->mesh_light_at) / SERVE_MESH_LIGHT_DECAY_S, conn->mesh_light);
        conn->mesh_light -= static_cast<int>(gone);
        conn->score = std::max(0, conn->score - static_cast<int>(gone));
        conn->mesh_light_at += gone * SERVE_MESH_LIGHT_DECAY_S;
    }
    // A new run of light points starts its decay clock now.
    if (conn->mesh_light == 0) conn->mesh_light_at = now;
    const int before = conn->score;
    serve_conn_misbehave(conn, 1, reason);
    // A ban drops the connection and clears its fields.
    if (conn->fd >= 0 && conn->score > before) conn->mesh_light++;
}

void serve_peer_announced(int64_t* conn_height, IndexDb* db, int64_t height, int64_t now) {
    if (height <= 0) return;
    // Only raises the slot's recorded height, never lowers it; non-positive heights are ignored.
    if (conn_height && *conn_height < height) *conn_height = height;
    idx_peer_height_note(db, height, now, 0);
}

// ---- policies ----------------------------------------------------------------------------------------

void net_policy_ban(const char* host, int64_t now) {
    // Expired entries are purged first to free space. Banning a key again extends its expiry, and
    // in a full table the entry closest to expiry is overwritten.
    if (!host || !*host) return;
    std::lock_guard<std::mutex> lk(g_ban_mu);
    ban_expire(now);
    char key[SERVE_BAN_HOST_MAX + 1];
    copy_text(key, sizeof key, host);
    for (int i = 0; i < g_nban; i++)
        if (std::strcmp(g_ban[i].host, key) == 0) {
            g_ban[i].expiry = now + SERVE_BAN_SECONDS;
            return;
        }
    int at = g_nban;
    if (g_nban >= SERVE_BAN_MAX) {
        at = 0;
        for (int i = 1; i < g_nban; i++)
            if (g_ban[i].expiry < g_ban[at].expiry) at = i;
    } else {
        g_nban++;
    }
    copy_text(g_ban[at].host, sizeof g_ban[at].host, key);
    g_ban[at].expiry = now + SERVE_BAN_SECONDS;
}

// Expired entries are purged on every lookup; keys are cut exactly as when banned, so an over-long
// key still matches.
int net_policy_banned(const char* host, int64_t now) {
    if (!host || !*host) return 0;
    std::lock_guard<std::mutex> lk(g_ban_mu);
    ban_expire(now);
    char key[SERVE_BAN_HOST_MAX + 1];
    copy_text(key, sizeof key, host);
    for (int i = 0; i < g_nban; i++)
        if (std::strcmp(g_ban[i].host, key) == 0) return 1;
    return 0;
}

int net_policy_ban_count() {
    std::lock_guard<std::mutex> lk(g_ban_mu);
    return g_nban;
}

void net_policy_ban_reset() {
    std::lock_guard<std::mutex> lk(g_ban_mu);
    g_nban = 0;
}

int net_policy_score_add(int score, int points) {
    // Negative points count as 0; the sum is formed in 64 bits, so it cannot overflow before the
    // cap applies.
    const int64_t s = int64_t(score) + std::max(points, 0);
    return int(std::min<int64_t>(s, SERVE_SCORE_CAP));
}

// A fixed window per connection: the counters restart once budget_window_s seconds have passed
// since gd_start. A request that would exceed either the block or the byte budget is refused whole
// and consumes nothing. A slot without a context uses the default options. Example: with window 60
// and start 100, now 159 continues the window and now 160 restarts it.
int net_policy_getdata_ok(ConnSlot* c, int blocks, uint32_t bytes, int64_t now) {
    const ServeOptions defaults;
    const ServeOptions& o = c->ctx ? c->ctx->opt : defaults;
    if (now - c->gd_start > int64_t(o.budget_window_s) - 1) {
        c->gd_start = now;
        c->gd_blocks = 0;
        c->gd_bytes = 0;
    }
    if (int64_t(c->gd_blocks) + blocks > o.budget_blocks) return 0;
    if (uint64_t(c->gd_bytes) + bytes > o.budget_bytes) return 0;
    c->gd_blocks += blocks;
    c->gd_bytes += bytes;
    return 1;
}

int net_policy_getdata_items_ok(ConnSlot* c, int items) {
    // 128 items when the slot has no context.
    const int limit = c && c->ctx ? c->ctx->opt.getdata_items : 128;
    return items <= limit;
}

// ---- context without sockets -----------------------------------------------------------------------

ServeCtx* serve_ctx_new(const ServeCtxArgs& a) {
    // Builds a context with no sockets; an unknown coin gives null. Heights start at the coin's
    // start point and are replaced by the saved sync point when a database is given. The
    // limited-service bit is advertised only when the store already holds a header. Every slot
    // gets its index and a pointer back to the context.
    const CoinProfile* coin = idx_coin_by_name(a.coin ? a.coin : "");
    if (!coin) return nullptr;
    auto* ctx = new ServeCtx;
    ctx->coin = coin;
    ctx->db = a.db;
    ctx->store = a.store;
    if (a.hooks) ctx->hooks = *a.hooks;
    ctx->opt = a.opt;
    copy_text(ctx->mark, sizeof ctx->mark, a.opt.mark ? a.opt.mark : idx_hvnet_mark);
    ctx->listening = a.listening;
    ctx->listen_port = a.listen_port;
    ctx->now = serve_clock(ctx);
    ctx->services = (serve_store_tip(ctx->store) >= 0 ? SERVE_SVC_LIMITED : 0) |
                    idx_serve_extra_services.load();
    ctx->sync_height = coin->start_height;
    ctx->sync_tip = coin->start_hash;
    if (a.db) {
        int64_t h = 0;
        Hash256 tip{};
        if (idx_db_load_sync(a.db, &h, &tip)) {
            ctx->sync_height = h;
            ctx->sync_tip = tip;
        }
    }
    for (int i = 0; i < SERVE_SLOTS; i++) {
        ctx->slots[i].index = i;
        ctx->slots[i].ctx = ctx;
    }
    return ctx;
}

void serve_ctx_free(ServeCtx* ctx) {
    if (!ctx) return;
    // Open slots are dropped first, so their mesh handles go back through the down hook.
    for (ConnSlot& s : ctx->slots)
        if (s.fd >= 0) serve_drop(ctx, &s);
    if (ctx->listen_fd >= 0) hvnet_close(ctx->listen_fd);
    delete ctx;
}

ConnSlot* serve_ctx_slot(ServeCtx* ctx, int i) {
    return ctx && i >= 0 && i < SERVE_SLOTS ? &ctx->slots[i] : nullptr;
}

// Replaces any open connection in slot i. An inbound slot gets a handshake deadline, while an
// outbound slot keeps whatever deadline it already had.
void serve_ctx_attach(ServeCtx* ctx, int i, int fd, const char* addr, const char* host) {
    ConnSlot* c = serve_ctx_slot(ctx, i);
    if (!c) return;
    if (c->fd >= 0) serve_drop(ctx, c);
    c->fd = fd;
    c->magic = ctx->coin->magic;
    c->last_recv = ctx->now;
    c->last_ping = ctx->now;
    if (!c->outbound) c->deadline = ctx->now + SERVE_INBOUND_HANDSHAKE_S;
    copy_text(c->addr, sizeof c->addr, addr);
    copy_text(c->numeric_host, sizeof c->numeric_host, host);
    ctx->dirty = true;
}

// ---- the server --------------------------------------------------------------------------------------

namespace {

// Falls back to the coin's start point when no sync point is saved; announced starts at the
// store's tip, -1 when the store is empty.
void load_heights(ServeCtx* ctx) {
    int64_t h = 0;
    Hash256 tip{};
    if (!idx_db_load_sync(ctx->db, &h, &tip)) {
        h = ctx->coin->start_height;
        tip = ctx->coin->start_hash;
    }
    ctx->sync_height = h;
    ctx->sync_tip = tip;
    const int64_t st = serve_store_tip(ctx->store);
    ctx->services = (st >= 0 ? SERVE_SVC_LIMITED : 0) | idx_serve_extra_services.load();
    ctx->announced = st;
}

// Comma list of "host[:port]" into configured-seed slots.
void place_seeds(ServeCtx* ctx, const char* seeds) {
    // Seeds take the first slots in list order and become outbound targets due at once. Entries
    // that fail to parse are skipped without using a slot, anything past SERVE_SLOTS is ignored,
    // and entries longer than 127 characters are cut. A literal IP also fills numeric_host, so
    // duplicate checks match it before any connection exists.
    if (!seeds) return;
    int slot = 0;
    const char* p = seeds;
    while (*p && slot < SERVE_SLOTS) {
        const char* end = std::strchr(p, ',');
        const size_t n = end ? size_t(end - p) : std::strlen(p);
        char entry[128];
        const size_t m = std::min(n, sizeof entry - 1);
        std::memcpy(entry, p, m);
        entry[m] = 0;
        char host[80];
        uint16_t port = 0;
        if (m && idx_sync_split_peer(entry, ctx->coin->port, host, sizeof host, &port)) {
            ConnSlot& c = ctx->slots[slot++];
            c.outbound = 1;
            copy_text(c.dial_host, sizeof c.dial_host, host);
            c.dial_port = port;
            c.next_try = 0;
            if (serve_is_literal(host)) copy_text(c.numeric_host, sizeof c.numeric_host, host);
        }
        if (!end) break;
        p = end + 1;
    }
}

// Only a failure to create the socket returns -1 and stops the server; a bind or listen failure
// logs, records state 2 and returns 0, so the server runs dial-only. Port 0 is opened, on a
// kernel-chosen port, only with listen_any_port; otherwise nothing is opened and the state is 3.
// The bound port is read back from the socket.
int open_listener(ServeCtx* ctx, int port) {
    const char* bind_host = ctx->opt.bind_host ? ctx->opt.bind_host : "0.0.0.0";
    if (port == 0 && !ctx->opt.listen_any_port) {
        g_listen_state = 3;
        g_listen_port = 0;
        g_listen_err = 0;
        return 0;
    }
    const int fd = hvnet_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        g_listen_state = 2;
        g_listen_port = port;
        g_listen_err = errno;
        return -1;
    }
    const int one = 1;
    hvnet_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    int err = 0;
    // A bind host that is not IPv4 text fails as EINVAL and also falls back to dial-only.
    if (inet_pton(AF_INET, bind_host, &sa.sin_addr) != 1) err = EINVAL;
    if (!err && hvnet_bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) err = errno;
    if (!err && hvnet_listen(fd, 16) != 0) err = errno;
    if (err) {
        g_listen_state = 2;
        g_listen_port = port;
        g_listen_err = err;
        serve_log("serve: port %u already in use (a full node on this host?) \xE2\x80\x94 running dial-only, "
                  "no inbound\n",
                  unsigned(port));
        hvnet_close(fd);
        return 0;
    }
    hvnet_set_nonblocking(fd, true);
    ctx->listen_fd = fd;
    ctx->listening = 1;
    ctx->listen_port = hvnet_local_port(fd);
    g_listen_state = 1;
    g_listen_port = ctx->listen_port;
    g_listen_err = 0;
    return 0;
}

}  // namespace

// Runs on the calling thread until *stop is set. Returns -1 for an unknown coin, a missing
// database path, a database that cannot open or a listener socket that cannot be created, and 0
// after a normal stop. The store file sits in the database's directory.
int idx_serve(const char* coin, const char* db_path, int port, const char* seeds,
              const std::atomic<bool>* stop, const ServeHooks* hooks, const ServeOptions* opt) {
    ServeCtxArgs a;
    a.coin = coin;
    a.hooks = hooks;
    if (opt) a.opt = *opt;
    if (!coin || !idx_coin_by_name(coin) || !db_path) return -1;
    self_nonce_gen();
    idx_serve_send_partial = 0;
    idx_serve_send_eagain = 0;

    IndexDbPtr db = idx_db_open(db_path);
    if (!db) return -1;
    idx_peer_height_load(db.get());
    idx_db_peers_scrub(db.get());

    // The coin was checked above, so the context is built; its deleter drops open slots on every
    // return path.
    std::unique_ptr<ServeCtx, void (*)(ServeCtx*)> ctx(serve_ctx_new(a), serve_ctx_free);
    ctx->own_db = std::move(db);
    ctx->db = ctx->own_db.get();

    if (open_listener(ctx.get(), port) < 0) {
        idx_db_close(ctx->own_db);
        return -1;
    }
    // A store that fails to open leaves a null handle, which every store call accepts.
    ctx->own_store = serve_store_open(serve_store_path(db_path, coin));
    ctx->store = ctx->own_store.get();
    load_heights(ctx.get());
    ctx->reset_seen = idx_serve_reset_seq.load();

    const char* agent = idx_sync_agent.load();
    if (ctx->listening)
        serve_log("serve: listening on %s:%u (agent %s, services 0x%llx)\n",
                  ctx->opt.bind_host ? ctx->opt.bind_host : "0.0.0.0", unsigned(ctx->listen_port),
                  agent ? agent : "", static_cast<unsigned long long>(ctx->services));
    else
        serve_log("serve: dial-only (agent %s, services 0x%llx)\n", agent ? agent : "",
                  static_cast<unsigned long long>(ctx->services));

    place_seeds(ctx.get(), seeds);
    ctx->now = serve_clock(ctx.get());
    ctx->last_hour = ctx->now;
    // Publishing before the loop lets status readers see the seeded outbound targets at once.
    serve_publish(ctx.get(), false);
    // The snapshot view serves as the indexer's connection source until shutdown removes it.
    idx_sync_set_conns_source(idx_serve_conns_view);

    // Each pass refreshes the time and reloads heights after a reset bump. It republishes when the
    // second changed or a slot changed, then runs the 2 s, hourly and 5 s steps, liveness and the
    // tick hook. It then resumes getdata queues whose output has drained and polls for at most 100
    // ms.
    while (!(stop && stop->load())) {
        ServeCtx* c = ctx.get();
        c->now = serve_clock(c);
        const int reset = idx_serve_reset_seq.load();
        if (reset != c->reset_seen) {
            c->reset_seen = reset;
            load_heights(c);
        }
        if (c->now != c->last_pub || c->dirty) serve_publish(c, false);
        if (c->now - c->last_2s >= 2) {
            c->last_2s = c->now;
            serve_step_2s(c);
        }
        if (c->now - c->last_hour >= 3600) {
            c->last_hour = c->now;
            // Hourly: prune the peer table with an age of 1,209,600 s (14 days) and at most 4096
            // rows, then expire mempool entries.
            idx_db_peers_prune(c->db, c->now, 1209600, 4096);
            mempool_sweep(c->now);
        }
        liveness(c);
        if (c->now - c->last_5s >= 5) {
            c->last_5s = c->now;
            serve_step_5s(c);
        }
        if (c->hooks.tick) c->hooks.tick(c->hooks.user);
        for (ConnSlot& s : c->slots)
            if (s.fd >= 0 && !s.gd_queue.empty() && !s.out.pending()) serve_getdata_pump(c, &s);
        poll_once(c);
    }

    // Shutdown order: drop every slot, releasing mesh seats, close the listener and reset the
    // listen status. Then detach the connection source before publishing an empty table, note peer
    // height 0, and close the store and the database.
    ServeCtx* c = ctx.get();
    c->now = serve_clock(c);
    for (ConnSlot& s : c->slots)
        if (s.fd >= 0) serve_drop(c, &s);
    if (c->listen_fd >= 0) hvnet_close(c->listen_fd);
    c->listen_fd = -1;
    // No server, no listener: the state reads "pending" until the next start.
    g_listen_state = 0;
    g_listen_port = 0;
    g_listen_err = 0;
    idx_sync_set_conns_source(nullptr);
    // Two sequence steps with a count of 0: readers see an empty table.
    serve_publish(nullptr, true);
    idx_peer_height_note(c->db, 0, c->now, 1);
    serve_store_close(c->own_store);
    c->store = nullptr;
    idx_db_close(c->own_db);
    c->db = nullptr;
    return 0;
}
