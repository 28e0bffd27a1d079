#include "tls/gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tls/ca.h"
#include "tls/leaf_pool.h"
#include "tls/origin_session.h"

// ---- events -----------------------------------------------------------------

namespace {

std::mutex g_ev_mu;
GatewayEvent g_ev_ring[GW_EVENTS_MAX];
int g_ev_count = 0;
int64_t g_ev_minted = 0;
int64_t g_ev_relayed = 0;
int64_t g_ev_refused = 0;

void copy_text(char* dst, size_t cap, const char* src) {
    std::snprintf(dst, cap, "%s", src ? src : "");
}

}  // namespace

void ev_minted_at(const char* name, int64_t now_s) {
    std::lock_guard<std::mutex> lk(g_ev_mu);
    const int keep = g_ev_count < GW_EVENTS_MAX ? g_ev_count : GW_EVENTS_MAX - 1;
    for (int i = keep; i > 0; i--) g_ev_ring[i] = g_ev_ring[i - 1];
    GatewayEvent& e = g_ev_ring[0];
    copy_text(e.name, sizeof e.name, name);
    e.detail[0] = 0;
    e.time = now_s;
    e.verdict = -1;
    g_ev_count = keep + 1;
    g_ev_minted++;
}

void ev_minted(const char* name) { ev_minted_at(name, platform_wall_s()); }

void ev_verdict(const char* name, int relayed, const char* detail) {
    std::lock_guard<std::mutex> lk(g_ev_mu);
    if (relayed)
        g_ev_relayed++;
    else
        g_ev_refused++;
    // Names in the ring are stored cut to their field; compare the same way.
    char key[sizeof(GatewayEvent::name)];
    copy_text(key, sizeof key, name);
    for (int i = 0; i < g_ev_count; i++) {
        GatewayEvent& e = g_ev_ring[i];
        if (e.verdict == -1 && std::strcmp(e.name, key) == 0) {
            e.verdict = relayed ? 1 : 0;
            copy_text(e.detail, sizeof e.detail, detail);
            break;
        }
    }
}

void ev_sync(Resolver* r, int64_t* height, int64_t* network) {
    int64_t h = 0, n = 0;
    if (r) resolver_sync(r, &h, &n);
    if (height) *height = h;
    if (network) *network = n;
}

void gw_events_read(GatewayEvents* out) {
    std::lock_guard<std::mutex> lk(g_ev_mu);
    std::memset(out, 0, sizeof *out);
    std::memcpy(out->ring, g_ev_ring, sizeof(GatewayEvent) * static_cast<size_t>(g_ev_count));
    out->count = g_ev_count;
    out->minted = g_ev_minted;
    out->relayed = g_ev_relayed;
    out->refused = g_ev_refused;
}

void gw_events_reset() {
    std::lock_guard<std::mutex> lk(g_ev_mu);
    std::memset(g_ev_ring, 0, sizeof g_ev_ring);
    g_ev_count = 0;
    g_ev_minted = g_ev_relayed = g_ev_refused = 0;
}

GatewayHooks gw_default_hooks(Resolver* r) {
    GatewayHooks h;
    h.user = r;
    h.sync = [](void* user, int64_t* height, int64_t* network) {
        ev_sync(static_cast<Resolver*>(user), height, network);
    };
    h.minted = [](void*, const char* name) { ev_minted(name); };
    h.verdict = [](void*, const char* name, int relayed, const char* detail) { ev_verdict(name, relayed, detail); };
    return h;
}

// ---- relay ------------------------------------------------------------------

namespace {

// IO_EOF is a clean end (close_notify, or FIN on a plain socket); IO_CUT a
// TLS stream that simply stopped, which anyone on the path can cause.
enum IoResult { IO_DATA, IO_WAIT, IO_EOF, IO_CUT, IO_FAIL };

// One read or write on a side. On IO_WAIT, *want holds the poll event the
// side needs before the call can be repeated.
IoResult end_read(const RelayEnd& e, uint8_t* buf, size_t cap, size_t* got, short* want) {
    if (e.ssl) {
        const int n = SSL_read(e.ssl, buf, static_cast<int>(cap));
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return IO_DATA;
        }
        const int err = SSL_get_error(e.ssl, n);
        const int reason = ERR_GET_REASON(ERR_peek_error());
        ossl_clear_errors();
        if (err == SSL_ERROR_WANT_READ) {
            *want = POLLIN;
            return IO_WAIT;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            *want = POLLOUT;
            return IO_WAIT;
        }
        if (err == SSL_ERROR_ZERO_RETURN) return IO_EOF;
        // A TCP connection dropped without close_notify: an everyday end of
        // a browser's connection, but never proof that a response is whole.
        if ((err == SSL_ERROR_SYSCALL && errno == 0) ||
            (err == SSL_ERROR_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING))
            return IO_CUT;
        return IO_FAIL;
    }
    const ssize_t n = hvnet_read(e.fd, buf, cap);
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return IO_DATA;
    }
    if (n == 0) return IO_EOF;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        *want = POLLIN;
        return IO_WAIT;
    }
    return IO_FAIL;
}

IoResult end_write(const RelayEnd& e, const uint8_t* buf, size_t len, size_t* put, short* want) {
    if (e.ssl) {
        const int n = SSL_write(e.ssl, buf, static_cast<int>(len));
        if (n > 0) {
            *put = static_cast<size_t>(n);
            return IO_DATA;
        }
        const int err = SSL_get_error(e.ssl, n);
        ossl_clear_errors();
        if (err == SSL_ERROR_WANT_WRITE) {
            *want = POLLOUT;
            return IO_WAIT;
        }
        if (err == SSL_ERROR_WANT_READ) {
            *want = POLLIN;
            return IO_WAIT;
        }
        return IO_FAIL;
    }
    const ssize_t n = hvnet_write(e.fd, buf, len);
    if (n > 0) {
        *put = static_cast<size_t>(n);
        return IO_DATA;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        *want = POLLOUT;
        return IO_WAIT;
    }
    return IO_FAIL;
}

// One direction of the relay with the bytes read but not yet written.
struct Lane {
    const RelayEnd* src;
    const RelayEnd* dst;
    uint64_t* moved;
    std::unique_ptr<uint8_t[]> buf{new uint8_t[GW_RELAY_CHUNK]};
    size_t off = 0;
    size_t len = 0;
    short want_src = POLLIN;   // what the source needs before the next read
    short want_dst = POLLOUT;  // what the destination needs before the next write
    bool src_wait = false;
    bool dst_wait = false;
};

int64_t relay_now(const RelayOpts& o) { return o.clock ? o.clock(o.clock_user) : platform_mono_ms(); }

void prepare_end(const RelayEnd& e) {
    hvnet_set_nonblocking(e.fd, true);
    // SSL_write may then return after part of the buffer, and may be retried
    // with the same bytes after the lane's buffer was moved.
    // An unexpected end of the stream stays visible (it is told apart from a
    // clean close in end_read).
    if (e.ssl) SSL_set_mode(e.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

}  // namespace

int gw_relay(RelayEnd a, RelayEnd b, const RelayOpts& opts, RelayStats* stats) {
    RelayStats local;
    RelayStats* st = stats ? stats : &local;
    prepare_end(a);
    prepare_end(b);
    Lane lanes[2];
    lanes[0].src = &a;
    lanes[0].dst = &b;
    lanes[0].moved = &st->a_to_b;
    lanes[1].src = &b;
    lanes[1].dst = &a;
    lanes[1].moved = &st->b_to_a;
    bool closing = false;  // a side closed: deliver what is held, read nothing more
    int64_t last_traffic = relay_now(opts);
    int64_t next_check = opts.recheck ? last_traffic + opts.recheck_ms : 0;

    for (;;) {
        if (opts.stop && opts.stop->load()) return RELAY_STOPPED;
        if (opts.recheck) {
            const int64_t now = relay_now(opts);
            if (now >= next_check) {
                if (!opts.recheck(opts.recheck_user)) return RELAY_REVOKED;
                next_check = now + opts.recheck_ms;
            }
        }
        bool progress = false;
        for (Lane& l : lanes) {
            l.src_wait = l.dst_wait = false;
            // Deliver what is held first; only an empty lane reads again, so
            // a destination that is slow to take data holds its source back.
            for (int round = 0; round < 2; round++) {
                if (l.len > l.off) {
                    size_t put = 0;
                    const IoResult r = end_write(*l.dst, l.buf.get() + l.off, l.len - l.off, &put, &l.want_dst);
                    if (r == IO_FAIL || r == IO_EOF) return RELAY_FAILED;
                    if (r == IO_WAIT) {
                        l.dst_wait = true;
                        break;
                    }
                    l.off += put;
                    *l.moved += put;
                    progress = true;
                    if (l.off < l.len) continue;
                    l.off = l.len = 0;
                }
                if (closing) break;
                size_t got = 0;
                const IoResult r = end_read(*l.src, l.buf.get(), GW_RELAY_CHUNK, &got, &l.want_src);
                if (r == IO_FAIL) return RELAY_FAILED;
                if (r == IO_EOF || r == IO_CUT) {
                    if (!closing) {
                        st->closed_by = l.src == &a ? 0 : 1;
                        st->clean_close = r == IO_EOF;
                    }
                    closing = true;
                    break;
                }
                if (r == IO_WAIT) {
                    l.src_wait = true;
                    break;
                }
                l.len = got;
                progress = true;
            }
        }
        if (closing && lanes[0].len == lanes[0].off && lanes[1].len == lanes[1].off) return RELAY_CLOSED;
        const int64_t now = relay_now(opts);
        if (progress) {
            last_traffic = now;
            continue;
        }
        if (now - last_traffic >= opts.idle_ms) return RELAY_IDLE;

        // Wait for what the lanes are blocked on.
        pollfd pf[2];
        const RelayEnd* ends[2] = {&a, &b};
        for (int i = 0; i < 2; i++) {
            pf[i].fd = ends[i]->fd;
            pf[i].events = 0;
            pf[i].revents = 0;
        }
        for (const Lane& l : lanes) {
            if (l.dst_wait) pf[l.dst == &a ? 0 : 1].events |= l.want_dst;
            if (l.src_wait && !closing) pf[l.src == &a ? 0 : 1].events |= l.want_src;
        }
        // A socket nobody waits on must not wake the loop with its hang-up.
        for (pollfd& p : pf)
            if (p.events == 0) p.fd = -1;
        const int pr = hvnet_poll(pf, 2, opts.poll_ms);
        if (pr < 0 && errno != EINTR) return RELAY_FAILED;
    }
}

// ---- listener ---------------------------------------------------------------

int proxy_listen(const char* ipv4, int port) {
    if (ipv4 == nullptr || port < 0 || port > 65535) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ipv4, &sa.sin_addr) != 1) return -1;
    UniqueFd fd(hvnet_socket(AF_INET, SOCK_STREAM, 0));
    if (!fd.valid()) return -1;
    const int one = 1;
    hvnet_setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (hvnet_bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return -1;
    if (hvnet_listen(fd.get(), PROXY_BACKLOG) != 0) return -1;
    return fd.release();
}

namespace {

std::atomic<int> g_proxy_active{0};

struct GatewayCtx {
    X509* root_cert = nullptr;
    EVP_PKEY* root_key = nullptr;
    SslCtxPtr client;
    SslCtxPtr server;
    OriginResolveFn resolve = nullptr;
    Resolver* resolver = nullptr;
    GatewayHooks hooks;
    const std::atomic<int>* stop = nullptr;
    ProxyServeOpts opts;
    std::atomic<int> mine{0};  // this loop's connections
    LeafKeyPool* keys = nullptr;  // leaf keys and blanks made ahead of the handshakes
};

// Server-name callback: every handshake that names a host gets a leaf minted
// for exactly that host.
int sni_cb(SSL* ssl, int* alert, void* arg) {
    auto* ctx = static_cast<GatewayCtx*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr) return SSL_TLSEXT_ERR_NOACK;
    X509Ptr cert;
    EvpPkeyPtr key;
    // A key of this connection's own, made ahead of time: it signs this leaf
    // and nothing else.
    if (!ca_leaf_name_ok(name) ||
        ca_leaf_finish(ctx->root_cert, ctx->root_key, name, leaf_pool_take(ctx->keys, ctx->root_cert), &cert,
                       &key) != 1 ||
        SSL_use_certificate(ssl, cert.get()) != 1 || SSL_use_PrivateKey(ssl, key.get()) != 1) {
        ossl_clear_errors();
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    if (ctx->hooks.minted) ctx->hooks.minted(ctx->hooks.user, name);
    return SSL_TLSEXT_ERR_OK;
}

// A certificate naming no host, for handshakes that send no server name: the
// client cannot validate it, but it lets the handshake finish so that the
// client learns why nothing was served instead of seeing a bare failure.
bool build_fallback(X509* root_cert, EVP_PKEY* root_key, X509Ptr* cert_out, EvpPkeyPtr* key_out) {
    EvpPkeyPtr key = ossl_p256_key();
    X509Ptr cert(X509_new());
    if (!key || !cert) return false;
    uint64_t serial = 0;
    platform_entropy(&serial, sizeof serial);
    serial = (serial >> 1) | 1;
    BnPtr bn(BN_new());
    if (!bn || BN_set_word(bn.get(), serial) != 1) return false;
    if (X509_set_version(cert.get(), 2) != 1 || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr)
        return false;
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), CA_LEAF_LIFETIME_S) == nullptr)
        return false;
    X509_NAME* subj = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("no server name"), -1, -1, 0) != 1)
        return false;
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(root_cert)) != 1 ||
        X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), root_key, EVP_sha256()) <= 0)
        return false;
    *cert_out = std::move(cert);
    *key_out = std::move(key);
    return true;
}

bool make_contexts(GatewayCtx* c) {
    // Origin sessions are resumed only under the pin rule of the session cache.
    c->client = zell_client_ctx_resuming();
    c->server.reset(SSL_CTX_new(TLS_server_method()));
    if (!c->client || !c->server) return false;
    if (SSL_CTX_set_min_proto_version(c->server.get(), TLS1_2_VERSION) != 1) return false;
    // The leaf goes out alone (the browser holds the root): no chain is
    // looked for on every handshake.
    SSL_CTX_set_mode(c->server.get(), SSL_MODE_NO_AUTO_CHAIN);
    SSL_CTX_set_tlsext_servername_callback(c->server.get(), sni_cb);
    SSL_CTX_set_tlsext_servername_arg(c->server.get(), c);
    X509Ptr fb_cert;
    EvpPkeyPtr fb_key;
    if (!build_fallback(c->root_cert, c->root_key, &fb_cert, &fb_key)) return false;
    return SSL_CTX_use_certificate(c->server.get(), fb_cert.get()) == 1 &&
           SSL_CTX_use_PrivateKey(c->server.get(), fb_key.get()) == 1;
}

// A relay passes on each record as it comes: small writes must not wait
// for the acknowledgement of the one before.
void set_nodelay(int fd) {
    const int one = 1;
    hvnet_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_timeouts(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    hvnet_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    hvnet_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool stopping(const GatewayCtx* c) { return c->stop && c->stop->load(); }

// What an open relay re-checks: the name still resolves to the same origin,
// pin and owner.
struct Recheck {
    GatewayCtx* c;
    const char* name;
    OriginRecord was;
};

bool still_same_origin(void* user) {
    auto* r = static_cast<Recheck*>(user);
    OriginRecord now{};
    return r->c->resolve(r->c->resolver, r->name, &now) == 1 && origin_same(now, r->was);
}

// One browser connection and its way to the origin. The name is looked up
// as soon as the browser's hello names it, and the pinned-key connection to
// the origin is made while the browser's handshake goes on: one thread
// drives both on non-blocking sockets, so their round trips overlap. The
// origin's outcome is acted on only once the browser's handshake is done.
struct Conn {
    GatewayCtx* c = nullptr;
    bool looked_up = false;  // the lookup ran (once, when the name was known)
    bool lazy_wait = false;  // lazy mode: the zone is still coming, wait for it after the handshake
    bool resolved = false;   // an origin was found; `dial` runs or ran
    OriginRecord origin{};
    ZellDial dial;
};

void look_up(Conn* k, const char* name) {
    k->looked_up = true;
    GatewayCtx* c = k->c;
    if (name == nullptr || c->resolve == nullptr) return;
    // In lazy mode the name's zone may not be here yet: it is waited for
    // after the handshake, when the browser can be told about the wait.
    if (resolver_lazy(c->resolver)) {
        const int code = resolver_lookup_wait(c->resolver, name, 0, nullptr);
        if (code == LOOKUP_FETCHING || code == LOOKUP_FETCH_FAILED) {
            k->lazy_wait = true;
            return;
        }
    }
    if (c->resolve(c->resolver, name, &k->origin) != 1) return;
    k->resolved = true;
    // On a local network the TCP connection is often up at once: then the
    // origin's hello goes out right away.
    if (zell_start(c->client.get(), &k->origin, name, &k->dial) == ZELL_PENDING) zell_step(&k->dial);
}

bool origin_pending(const Conn* k) { return k->resolved && k->dial.result == ZELL_PENDING; }

// Drives the origin connection until the browser's socket is ready for
// `client_want` (before `deadline`), or, with no client_want, until the
// origin connection has its result. False when the gateway stops, the
// deadline passes or polling fails.
bool wait_step(Conn* k, int fd, short client_want, int64_t deadline) {
    ZellDial& d = k->dial;
    for (;;) {
        if (stopping(k->c)) return false;
        const int64_t now = platform_mono_ms();
        if (origin_pending(k) && now >= d.deadline_ms) zell_expire(&d);
        const bool pending = origin_pending(k);
        if (client_want == 0 && !pending) return true;
        if (client_want != 0 && now >= deadline) return false;
        int64_t wait = PROXY_ACCEPT_WAIT_MS;
        if (client_want != 0 && deadline - now < wait) wait = deadline - now;
        if (pending && d.deadline_ms - now < wait) wait = d.deadline_ms - now;
        pollfd pf[2] = {{client_want != 0 ? fd : -1, client_want, 0}, {pending ? d.fd.get() : -1, d.want, 0}};
        const int n = hvnet_poll(pf, 2, static_cast<int>(wait));
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        if (pf[1].revents) zell_step(&d);
        if (pf[0].revents) return true;
    }
}

void handle(GatewayCtx* c, int raw_fd) {
    UniqueFd fd(raw_fd);
    set_nodelay(fd.get());
    SslPtr ssl(SSL_new(c->server.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1 || hvnet_set_nonblocking(fd.get(), true) != 0) {
        ossl_clear_errors();
        return;
    }
    Conn k;
    k.c = c;
    // A browser that says nothing, or too little, neither holds a slot for
    // long nor delays a shutdown.
    const int64_t deadline = platform_mono_ms() + GW_CLIENT_TIMEOUT_MS;
    // The hello is rarely there yet when the connection is accepted.
    if (!wait_step(&k, fd.get(), POLLIN, deadline)) return;
    for (;;) {
        const int r = SSL_accept(ssl.get());
        if (r == 1) break;
        const int err = SSL_get_error(ssl.get(), r);
        ossl_clear_errors();
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return;
        if (!k.looked_up) {
            // Known once the hello is read (and a leaf was made for it).
            const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
            if (name) look_up(&k, name);
        }
        if (!wait_step(&k, fd.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return;
    }
    const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    if (!k.looked_up && name) look_up(&k, name);

    // The sync position is shown only on pages: it is asked for when one is
    // served, not on the way to a relay.
    GwPage page;
    page.name = name;
    auto send_page = [&](GwPage& p, bool with_sync) {
        if (with_sync && c->hooks.sync) c->hooks.sync(c->hooks.user, &p.height, &p.network);
        // Pages are sent with blocking calls under time-outs; the handshake
        // and the relay run non-blocking.
        hvnet_set_nonblocking(fd.get(), false);
        set_timeouts(fd.get(), GW_CLIENT_TIMEOUT_MS);
        serve_error(ssl.get(), fd.get(), p);
        SSL_shutdown(ssl.get());
        ossl_clear_errors();
    };
    if (k.lazy_wait) {
        const int code = resolver_lookup_wait(c->resolver, name, resolver_lazy_wait(c->resolver), nullptr);
        if (code == LOOKUP_FETCHING || code == LOOKUP_FETCH_FAILED) {
            if (c->hooks.verdict) c->hooks.verdict(c->hooks.user, name, 0, "");
            const bool failed = code == LOOKUP_FETCH_FAILED;
            page.status = 503;
            page.title = "zone loading";
            page.explanation = failed ? GW_EXPLAIN_FETCH_FAILED : GW_EXPLAIN_LOADING;
            page.verdict = failed ? "zone fetch failed (no verified answer from any peer); retrying"
                                  : "zone loading; retry";
            page.retry_after_s = GW_LOADING_RETRY_S;
            send_page(page, false);
            return;
        }
        if (c->resolve(c->resolver, name, &k.origin) == 1) {
            k.resolved = true;
            zell_start(c->client.get(), &k.origin, name, &k.dial);
        }
    }
    if (!k.resolved) {
        if (name && c->hooks.verdict) c->hooks.verdict(c->hooks.user, name, 0, "");
        page.status = 404;
        page.title = "No such name on the chain";
        page.explanation = GW_EXPLAIN_404;
        page.verdict = name ? "no zone published for this name"
                            : "the client sent no SNI, so no name could be resolved";
        send_page(page, true);
        return;
    }
    if (!wait_step(&k, fd.get(), 0, 0)) return;  // the gateway stops
    const int res = k.dial.result;
    const OriginRecord& origin = k.origin;
    if (c->hooks.verdict) c->hooks.verdict(c->hooks.user, name, res == ZELL_OK ? 1 : 0, origin.address);
    if (res == ZELL_OK) {
        RelayOpts ro = c->opts.relay;
        ro.stop = c->stop;
        // A transfer, a new pin or a lapsed lease ends the relay.
        Recheck rc{c, name, origin};
        ro.recheck = still_same_origin;
        ro.recheck_user = &rc;
        RelayStats rs;
        SSL* up = k.dial.ssl.get();
        const int why = gw_relay(RelayEnd{fd.get(), ssl.get()}, RelayEnd{k.dial.fd.get(), up}, ro, &rs);
        SSL_shutdown(up);
        // The browser takes a clean close as "the response is complete":
        // it gets one only when the origin closed cleanly. Otherwise the
        // connection just ends.
        if (why == RELAY_CLOSED && rs.closed_by == 1 && rs.clean_close) SSL_shutdown(ssl.get());
        ossl_clear_errors();
        return;
    }
    page.origin_addr = origin.address;
    page.origin_port = origin.port;
    page.has_tlsa = true;
    page.usage = origin.usage;
    page.selector = origin.selector;
    page.mtype = origin.mtype;
    page.digest = origin.digest;
    page.digest_len = origin.digest_len > 0 ? static_cast<size_t>(origin.digest_len) : 0;
    page.verdict = k.dial.verdict;
    if (res == ZELL_MISMATCH) {
        page.status = 502;
        page.title = "Origin key does not match its published pin";
        page.explanation = GW_EXPLAIN_MISMATCH;
    } else if (res == ZELL_UNREACHABLE) {
        page.status = 504;
        page.title = "Origin unreachable";
        page.explanation = GW_EXPLAIN_UNREACHABLE;
    } else {
        page.status = 502;
        page.title = "TLS error talking to the origin";
        page.explanation = GW_EXPLAIN_TLS;
    }
    send_page(page, true);
}

bool wait_readable(int fd, int ms) {
    pollfd pf{fd, POLLIN, 0};
    return hvnet_poll(&pf, 1, ms) > 0;
}

// Accepts one connection; -1 when there is none, -2 when the socket is dead.
int accept_one(int listen_fd) {
    const int fd = hvnet_accept(listen_fd, nullptr, nullptr);
    if (fd >= 0) return fd;
    if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return -2;
    if (errno == EMFILE || errno == ENFILE) platform_sleep_ms(100);
    return -1;
}

// Counts a connection among those served; false (and nothing counted) when
// PROXY_MAX_ACTIVE are served already.
bool take_slot(GatewayCtx* c) {
    if (g_proxy_active.fetch_add(1) + 1 > PROXY_MAX_ACTIVE) {
        g_proxy_active.fetch_sub(1);
        return false;
    }
    c->mine.fetch_add(1);
    return true;
}

void give_slot(GatewayCtx* c) {
    c->mine.fetch_sub(1);
    g_proxy_active.fetch_sub(1);
}

// Connection threads started with the listener. Each accepts a connection
// itself and serves it to its end, so a connection waits neither for a
// thread to be made (nor for the per-thread state OpenSSL sets up in a new
// thread) nor for a hand-over between threads. The accepts block on the
// shared listening socket (with a receive time-out, so that a stop is seen):
// each connection wakes exactly one waiting thread. While every thread is
// busy the listener's own thread takes the connections that come, so that
// one over the limit is still closed at once.
struct Workers {
    std::mutex mu;
    std::condition_variable cv;
    int idle = 0;  // threads waiting in accept
    std::atomic<bool> dead{false};  // the listening socket failed
    std::vector<std::thread> threads;
};

void work(GatewayCtx* c, Workers* w, int listen_fd) {
    while (!stopping(c) && !w->dead.load()) {
        {
            std::lock_guard<std::mutex> lk(w->mu);
            w->idle++;
        }
        int fd = -1;
        while (!stopping(c) && (fd = accept_one(listen_fd)) == -1) {
        }
        {
            std::lock_guard<std::mutex> lk(w->mu);
            if (--w->idle == 0) w->cv.notify_all();
        }
        if (fd == -2) {
            w->dead = true;
            w->cv.notify_all();
        }
        if (fd < 0) continue;
        if (!take_slot(c)) {
            hvnet_close(fd);  // over the limit: no handshake
            continue;
        }
        handle(c, fd);
        give_slot(c);
        if (!stopping(c)) leaf_pool_top_up(c->keys);
    }
}

// A connection the listener's thread took (and counted) while the workers
// were busy: a thread of its own. False when none can be had.
bool serve_detached(GatewayCtx* c, int fd) {
    try {
        std::thread([c, fd] {
            handle(c, fd);
            // The listener waits for this slot before it frees the pool.
            if (!stopping(c)) leaf_pool_top_up(c->keys);
            give_slot(c);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

int proxy_active() { return g_proxy_active.load(); }

int proxy_serve_ctl(int listen_fd, X509* root_cert, EVP_PKEY* root_key, OriginResolveFn resolve,
                    Resolver* resolver, const GatewayHooks* hooks, const std::atomic<int>* stop,
                    const ProxyServeOpts* opts) {
    auto ctx = std::make_unique<GatewayCtx>();
    ctx->root_cert = root_cert;
    ctx->root_key = root_key;
    ctx->resolve = resolve;
    ctx->resolver = resolver;
    if (hooks) ctx->hooks = *hooks;
    ctx->stop = stop;
    if (opts) ctx->opts = *opts;
    if (root_cert == nullptr || root_key == nullptr || !make_contexts(ctx.get())) {
        ossl_clear_errors();
        return 1;
    }
    GatewayCtx* c = ctx.get();
    c->keys = leaf_pool_start(root_cert);  // null: every handshake makes its own blank
    Workers workers;
    // Accepts that block, but not for longer than a stop may wait.
    const timeval accept_wait{0, PROXY_ACCEPT_WAIT_MS * 1000};
    if (hvnet_set_nonblocking(listen_fd, false) == 0 &&
        hvnet_setsockopt(listen_fd, SOL_SOCKET, SO_RCVTIMEO, &accept_wait, sizeof accept_wait) == 0) {
        for (int i = 0; i < PROXY_MAX_ACTIVE; i++) {
            try {
                workers.threads.emplace_back(work, c, &workers, listen_fd);
            } catch (const std::system_error&) {
                break;  // fewer workers; without any, a thread per connection
            }
        }
    }
    while (!stopping(c) && !workers.dead.load()) {
        {
            std::unique_lock<std::mutex> lk(workers.mu);
            if (workers.idle > 0) {
                workers.cv.wait_for(lk, std::chrono::milliseconds(PROXY_ACCEPT_WAIT_MS));
                continue;
            }
        }
        if (!wait_readable(listen_fd, PROXY_ACCEPT_WAIT_MS)) continue;
        {
            // A worker came free meanwhile: the connection is its.
            std::lock_guard<std::mutex> lk(workers.mu);
            if (workers.idle > 0) continue;
        }
        const int fd = accept_one(listen_fd);
        if (fd == -2) break;
        if (fd < 0) continue;
        if (!take_slot(c)) {
            hvnet_close(fd);  // over the limit: no handshake
        } else if (!serve_detached(c, fd)) {
            give_slot(c);
            hvnet_close(fd);
        }
    }
    // Connections see the stop flag and end; the workers then leave.
    for (std::thread& t : workers.threads) t.join();
    while (c->mine.load() > 0) platform_sleep_ms(50);
    leaf_pool_stop(c->keys);
    return 0;
}

int proxy_serve(int listen_fd, X509* root_cert, EVP_PKEY* root_key, OriginResolveFn resolve, Resolver* resolver) {
    return proxy_serve_ctl(listen_fd, root_cert, root_key, resolve, resolver, nullptr, nullptr);
}

int proxy_run(const char* ipv4, int port, X509* root_cert, EVP_PKEY* root_key, OriginResolveFn resolve,
              Resolver* resolver) {
    UniqueFd fd(proxy_listen(ipv4, port));
    if (!fd.valid()) return 1;
    return proxy_serve(fd.get(), root_cert, root_key, resolve, resolver);
}

void proxy_refuse_loop(int listen_fd, const std::atomic<int>* stop) {
    while (!(stop && stop->load())) {
        if (!wait_readable(listen_fd, PROXY_ACCEPT_WAIT_MS)) continue;
        const int fd = accept_one(listen_fd);
        if (fd == -2) break;
        if (fd >= 0) hvnet_close(fd);
    }
}
