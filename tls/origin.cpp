#include "tls/origin.h"
#include "tls/origin_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "dns/chain_view.h"
#include "dns/zone_store.h"

struct Resolver {
    char tld[16] = "";
    ZoneStore* store = nullptr;
    DnsChain* chain = nullptr;
    ChainView view{};
    const DnsLazyHooks* lazy = nullptr;
    int lazy_wait_ms = 3000;         // the gateway's wait for a zone being fetched
    std::mutex mu;                   // every use of store, chain and zone
    std::unique_ptr<ZoneView> zone;  // reused under mu
};

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeTlsa = 52;
constexpr int kConnectWaitMs = 5000;
constexpr int kIoTimeoutS = 5;
constexpr int kLazyPollMs = 25;

void lower(char* s) {
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}

void say(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void say(char* buf, size_t size, const char* fmt, ...) {
    if (buf == nullptr || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

const ZoneRecord* first_record(const ZoneView* z, uint16_t type, const char* label) {
    for (uint32_t i = 0; i < z->count && i < ZONE_RECORDS_MAX; i++) {
        const ZoneRecord& r = z->recs[i];
        if (r.type == type && strcasecmp(r.label, label) == 0) return &r;
    }
    return nullptr;
}

// "_443._tcp" for the apex, "_443._tcp.<name>" below it.
void tlsa_label(const char* name, char* out, size_t size) {
    if (name[0])
        std::snprintf(out, size, "_443._tcp.%s", name);
    else
        std::snprintf(out, size, "_443._tcp");
}

// Addresses an owner may not send the gateway to: this host, private and
// link-local networks, multicast and reserved space.
bool address_refused(const uint8_t a[4]) {
    return a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224 || (a[0] == 169 && a[1] == 254) ||
           (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

// Wire-form domain name to dotted text without the final dot.
bool decode_name(const uint8_t* p, size_t n, char* out, size_t size) {
    size_t i = 0, o = 0;
    while (i < n) {
        const size_t len = p[i++];
        if (len == 0) {
            if (o >= size) return false;
            out[o] = 0;
            return true;
        }
        if (len > 63 || i + len > n) return false;
        if (o > 0) {
            if (o + 1 >= 255) return false;
            out[o++] = '.';
        }
        if (o + len >= 255 || o + len >= size) return false;
        // A NUL or a dot inside a label would make the text say another name.
        if (std::memchr(p + i, 0, len) || std::memchr(p + i, '.', len)) return false;
        std::memcpy(out + o, p + i, len);
        o += len;
        i += len;
    }
    return false;  // no root label
}

bool lazy_on(const Resolver* r) {
    const DnsLazyHooks* h = r->lazy;
    return h && h->enabled && h->want && h->enabled(h->ctx) != 0;
}

// Drops the lazy entry when what the store holds for the name belongs to
// someone other than the chain's current owner, then asks the cache.
int lazy_status(Resolver* r, const char* apex, bool recheck) {
    bool stale = false;
    {
        std::lock_guard<std::mutex> lock(r->mu);
        uint8_t chain_owner[20], held[20];
        stale = r->view.owner(r->view.ctx, apex, chain_owner) &&
                sp_state_owner(r->store, apex, held) && std::memcmp(chain_owner, held, 20) != 0;
    }
    const DnsLazyHooks* h = r->lazy;
    if (stale && h->invalidate) h->invalidate(h->ctx, apex);
    int64_t age = 0;
    if (recheck && h->want_recheck) return h->want_recheck(h->ctx, apex, &age);
    return h->want(h->ctx, apex, &age);
}

// The last steps of a classification: resolve, then name why not.
int classify_zone(Resolver* r, const char* host, OriginRecord* out) {
    OriginRecord rec{};
    if (resolver_resolve(r, host, &rec)) {
        if (out) *out = rec;
        return LOOKUP_OK;
    }
    char apex[ORIGIN_APEX_MAX + 1], sub[ORIGIN_SUB_MAX + 1];
    if (!origin_split(host, r->tld, apex, sub)) return LOOKUP_BAD_NAME;
    std::lock_guard<std::mutex> lock(r->mu);
    uint8_t owner[20];
    if (!r->view.owner(r->view.ctx, apex, owner)) return LOOKUP_UNOWNED;
    dns_state_zone_owned(r->store, apex, owner, r->zone.get());
    return origin_has_tlsa(r->zone.get(), sub) ? LOOKUP_BAD_RECORD : LOOKUP_NO_TLSA;
}

// The local-origin port override; 0 when not in force.
int port_override() {
    const char* allow = std::getenv("ORBALT_TLS_ALLOW_LOCAL_ORIGIN");
    const char* port = std::getenv("ORBALT_ORIGIN_PORT");
    if (!allow || !*allow || !port || !*port) return 0;
    long v = 0;
    for (const char* p = port; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + (*p - '0');
        if (v > 65535) return 0;
    }
    return v >= 1 ? static_cast<int>(v) : 0;
}

// Non-blocking connect with a deadline, then blocking with I/O time-outs.
UniqueFd dial(const char* address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (port < 1 || port > 65535 || inet_pton(AF_INET, address, &sa.sin_addr) != 1) return UniqueFd();
    sa.sin_port = htons(static_cast<uint16_t>(port));
    UniqueFd fd(hvnet_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || hvnet_set_nonblocking(fd.get(), true) != 0) return UniqueFd();
    if (hvnet_connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) return UniqueFd();
        pollfd p{fd.get(), POLLOUT, 0};
        int n;
        do {
            n = hvnet_poll(&p, 1, kConnectWaitMs);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return UniqueFd();
        int err = 0;
        socklen_t len = sizeof err;
        if (hvnet_getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return UniqueFd();
    }
    timeval tv{kIoTimeoutS, 0};
    if (hvnet_set_nonblocking(fd.get(), false) != 0 ||
        hvnet_setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        hvnet_setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return UniqueFd();
    return fd;
}

}  // namespace

bool origin_same(const OriginRecord& a, const OriginRecord& b) {
    return std::strncmp(a.address, b.address, sizeof a.address) == 0 && a.port == b.port && a.usage == b.usage &&
           a.selector == b.selector && a.mtype == b.mtype && a.digest_len == b.digest_len &&
           a.digest_len >= 0 && a.digest_len <= 32 &&
           std::memcmp(a.digest, b.digest, static_cast<size_t>(a.digest_len)) == 0 &&
           std::memcmp(a.owner, b.owner, sizeof a.owner) == 0;
}

const char* origin_lookup_word(int code) {
    switch (code) {
        case LOOKUP_OK: return "ok";
        case LOOKUP_UNOWNED: return "unowned";
        case LOOKUP_NO_TLSA: return "no_tlsa";
        case LOOKUP_BAD_RECORD: return "bad_record";
        case LOOKUP_FETCHING: return "fetching";
        case LOOKUP_FETCH_FAILED: return "fetch_failed";
        default: return "bad_name";
    }
}

// ---- resolver -----------------------------------------------------------------

Resolver* resolver_open(const char* tld, const char* zone_store_path, const char* chain_db_path) {
    if (!tld || !*tld || !zone_store_path || !*zone_store_path || !chain_db_path || !*chain_db_path ||
        std::strlen(tld) >= sizeof(Resolver::tld))
        return nullptr;
    auto r = std::make_unique<Resolver>();
    std::snprintf(r->tld, sizeof r->tld, "%s", tld);
    r->zone = std::make_unique<ZoneView>();
    r->store = sp_state_open(zone_store_path);
    if (r->store == nullptr) return nullptr;
    r->chain = dns_chain_open(chain_db_path);
    if (r->chain == nullptr) {
        sp_state_close(r->store);
        return nullptr;
    }
    dns_chain_oracle(&r->view, r->chain);
    return r.release();
}

void resolver_close(Resolver* r) {
    if (r == nullptr) return;
    sp_state_close(r->store);
    dns_chain_close(r->chain);
    delete r;
}

void resolver_set_lazy(Resolver* r, const DnsLazyHooks* hooks) {
    if (r) r->lazy = hooks;
}

bool resolver_lazy(const Resolver* r) { return r && lazy_on(r); }

void resolver_set_lazy_wait(Resolver* r, int wait_ms) {
    if (r) r->lazy_wait_ms = wait_ms < 0 ? 0 : wait_ms;
}

int resolver_lazy_wait(const Resolver* r) { return r ? r->lazy_wait_ms : 0; }

void resolver_set_clock(Resolver* r, int64_t (*now)(void*), void* user) {
    if (r == nullptr) return;
    std::lock_guard<std::mutex> lock(r->mu);
    dns_chain_set_clock(r->chain, now, user);
}

void resolver_sync(Resolver* r, int64_t* height, int64_t* peer_height) {
    int64_t h = 0, ph = 0;
    if (r) {
        std::lock_guard<std::mutex> lock(r->mu);
        dns_chain_sync(r->chain, &h, &ph);
    }
    if (height) *height = h;
    if (peer_height) *peer_height = ph;
}

int resolver_resolve(Resolver* r, const char* host, OriginRecord* out) {
    if (r == nullptr || host == nullptr || out == nullptr) return 0;
    char apex[ORIGIN_APEX_MAX + 1], sub[ORIGIN_SUB_MAX + 1];
    if (!origin_split(host, r->tld, apex, sub)) return 0;
    OriginRecord rec{};
    {
        std::lock_guard<std::mutex> lock(r->mu);
        uint8_t owner[20];
        if (!r->view.owner(r->view.ctx, apex, owner)) return 0;
        // Only data held for the current owner: after a transfer the previous
        // owner's records must not steer anyone anywhere.
        dns_state_zone_owned(r->store, apex, owner, r->zone.get());
        if (!origin_from_zone(r->zone.get(), r->tld, sub, &rec)) return 0;
        std::memcpy(rec.owner, owner, sizeof rec.owner);
    }
    if (const int port = port_override()) rec.port = port;
    *out = rec;
    return 1;
}

int resolver_lookup(Resolver* r, const char* host, OriginRecord* out) {
    if (r == nullptr || host == nullptr) return LOOKUP_BAD_NAME;
    char apex[ORIGIN_APEX_MAX + 1], sub[ORIGIN_SUB_MAX + 1];
    if (lazy_on(r) && origin_split(host, r->tld, apex, sub)) {
        const int st = lazy_status(r, apex, false);
        if (st == DNSD_LAZY_FAILED) return LOOKUP_FETCH_FAILED;
        if (st != DNSD_LAZY_READY) return LOOKUP_FETCHING;
    }
    return classify_zone(r, host, out);
}

int resolver_lookup_wait(Resolver* r, const char* host, int wait_ms, OriginRecord* out) {
    const int first = resolver_lookup(r, host, out);
    if (first != LOOKUP_FETCHING || wait_ms <= 0) return first;
    const int64_t start = platform_mono_ms();
    char apex[ORIGIN_APEX_MAX + 1], sub[ORIGIN_SUB_MAX + 1];
    const DnsLazyHooks* h = r->lazy;
    // The mesh thread fetches the zone now rather than at its next turn.
    if (h && h->poke) h->poke(h->ctx);
    uint64_t seen = h && h->seq ? h->seq(h->ctx) : 0;
    for (;;) {
        const int64_t left = wait_ms - (platform_mono_ms() - start);
        if (left <= 0) return LOOKUP_FETCHING;
        const int slice = left < kLazyPollMs ? static_cast<int>(left) : kLazyPollMs;
        // Woken as soon as a load ends; the slice bounds the wait otherwise.
        if (h && h->wait && h->seq)
            h->wait(h->ctx, seen, slice);
        else
            platform_sleep_ms(slice);
        if (h && h->seq) seen = h->seq(h->ctx);
        if (h && h->poke) h->poke(h->ctx);
        if (!lazy_on(r) || !origin_split(host, r->tld, apex, sub)) break;
        const int st = lazy_status(r, apex, true);
        if (st == DNSD_LAZY_READY) break;
        if (st == DNSD_LAZY_FAILED) return LOOKUP_FETCH_FAILED;
    }
    return classify_zone(r, host, out);
}

// ---- zone reading ---------------------------------------------------------------

int origin_split(const char* host, const char* tld, char apex[ORIGIN_APEX_MAX + 1],
                 char sub[ORIGIN_SUB_MAX + 1]) {
    if (host == nullptr || tld == nullptr) return 0;
    const size_t n = std::strlen(host);
    const size_t tl = std::strlen(tld);
    if (n <= tl + 1 || host[n - tl - 1] != '.' || strcasecmp(host + n - tl, tld) != 0) return 0;
    const size_t pl = n - tl - 1;  // the part before ".<tld>"
    if (pl < 1 || pl > 256) return 0;
    size_t dot = pl;
    while (dot > 0 && host[dot - 1] != '.') dot--;
    const size_t al = pl - dot;
    const size_t sl = dot ? dot - 1 : 0;
    if (al == 0 || al > ORIGIN_APEX_MAX || sl > ORIGIN_SUB_MAX) return 0;
    std::memcpy(apex, host + dot, al);
    apex[al] = 0;
    std::memcpy(sub, host, sl);
    sub[sl] = 0;
    lower(apex);
    lower(sub);
    return 1;
}

int origin_from_zone(const ZoneView* zone, const char* tld, const char* sub, OriginRecord* out) {
    if (zone == nullptr || tld == nullptr || sub == nullptr || out == nullptr) return 0;
    if (std::strlen(sub) > ORIGIN_SUB_MAX) return 0;
    char cur[ORIGIN_SUB_MAX + 1];
    std::snprintf(cur, sizeof cur, "%s", sub);
    // "<apex>.<tld>": CNAME targets must stay inside this name's own zone.
    char zone_fqdn[ORIGIN_APEX_MAX + 1 + 16];
    std::snprintf(zone_fqdn, sizeof zone_fqdn, "%s.%s", zone->name, tld);
    const size_t zl = std::strlen(zone_fqdn);

    for (int tries = 0; tries < ORIGIN_MAX_NAMES; tries++) {
        if (const ZoneRecord* a = first_record(zone, kTypeA, cur)) {
            if (a->rdlen != 4 || address_refused(a->rdata)) return 0;
            char label[ZONE_LABEL_MAX + ORIGIN_SUB_MAX + 16];
            tlsa_label(cur, label, sizeof label);
            const ZoneRecord* t = first_record(zone, kTypeTlsa, label);
            if (t == nullptr || t->rdlen < 4 || t->rdlen > 67) return 0;
            if (t->rdata[0] != 3 || t->rdata[1] != 1 || t->rdata[2] != 1 || t->rdlen != 35) return 0;
            OriginRecord rec{};
            std::snprintf(rec.address, sizeof rec.address, "%u.%u.%u.%u", a->rdata[0], a->rdata[1],
                          a->rdata[2], a->rdata[3]);
            rec.port = 443;
            rec.usage = 3;
            rec.selector = 1;
            rec.mtype = 1;
            std::memcpy(rec.digest, t->rdata + 3, 32);
            rec.digest_len = 32;
            *out = rec;
            return 1;
        }
        const ZoneRecord* c = first_record(zone, kTypeCname, cur);
        if (c == nullptr) return 0;
        char target[256];
        if (!decode_name(c->rdata, c->rdlen, target, sizeof target) || target[0] == 0) return 0;
        const size_t tn = std::strlen(target);
        if (std::strchr(target, '.') == nullptr) {
            if (tn > ORIGIN_SUB_MAX) return 0;
            std::memcpy(cur, target, tn + 1);
        } else if (strcasecmp(target, zone_fqdn) == 0) {
            cur[0] = 0;
        } else if (tn > zl + 1 && target[tn - zl - 1] == '.' &&
                   strcasecmp(target + tn - zl, zone_fqdn) == 0 && tn - zl - 1 <= ORIGIN_SUB_MAX) {
            std::memcpy(cur, target, tn - zl - 1);
            cur[tn - zl - 1] = 0;
        } else {
            return 0;
        }
        lower(cur);
    }
    return 0;
}

bool origin_has_tlsa(const ZoneView* zone, const char* sub) {
    if (zone == nullptr || sub == nullptr) return false;
    char label[ORIGIN_SUB_MAX + 16];
    tlsa_label(sub, label, sizeof label);
    return first_record(zone, kTypeTlsa, label) != nullptr;
}

// ---- pinned-key connection ---------------------------------------------------------

SslCtxPtr zell_client_ctx() {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_dane_enable(ctx.get()) <= 0) {
        ossl_clear_errors();
        return nullptr;
    }
    return ctx;
}

int zell_connect(SSL_CTX* ctx, const OriginRecord* origin, const char* server_name, char* verdict,
                 size_t verdict_size, SslPtr* ssl_out, UniqueFd* fd_out) {
    if (ssl_out) ssl_out->reset();
    if (fd_out) fd_out->reset();
    if (ctx == nullptr || origin == nullptr) {
        say(verdict, verdict_size, "ssl alloc");
        return ZELL_ERROR;
    }
    const bool sni = server_name && *server_name;
    // The pin alone decides: the peer's chain is not checked against any
    // store, and the host name is not matched for an end-entity pin.
    SslPtr ssl(SSL_new(ctx));
    if (!ssl || (sni && SSL_set_tlsext_host_name(ssl.get(), server_name) != 1)) {
        ossl_clear_errors();
        say(verdict, verdict_size, "ssl alloc");
        return ZELL_ERROR;
    }
    SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
    if (SSL_dane_enable(ssl.get(), sni ? server_name : origin->address) <= 0) {
        ossl_clear_errors();
        say(verdict, verdict_size, "zell_enable");
        return ZELL_ERROR;
    }
    SSL_dane_set_flags(ssl.get(), DANE_FLAG_NO_DANE_EE_NAMECHECKS);
    const size_t dlen = origin->digest_len > 0 && origin->digest_len <= 32 ? origin->digest_len : 0;
    const int added = SSL_dane_tlsa_add(ssl.get(), origin->usage, origin->selector, origin->mtype,
                                        dlen ? origin->digest : nullptr, dlen);
    if (added <= 0) {
        ossl_clear_errors();
        say(verdict, verdict_size, added < 0 ? "tlsa_add error" : "tlsa record unusable");
        return ZELL_ERROR;
    }

    UniqueFd fd = dial(origin->address, origin->port);
    if (!fd.valid()) {
        say(verdict, verdict_size, "connect %s:%d failed", origin->address, origin->port);
        return ZELL_UNREACHABLE;
    }
    if (SSL_set_fd(ssl.get(), fd.get()) != 1) {
        ossl_clear_errors();
        say(verdict, verdict_size, "ssl alloc");
        return ZELL_ERROR;
    }
    // With a resuming context, a session first established with the pinned
    // key may spare the full handshake.
    zell_session_offer(ctx, ssl.get(), origin, sni ? server_name : nullptr);
    if (SSL_connect(ssl.get()) != 1) {
        const long v = SSL_get_verify_result(ssl.get());
        ossl_clear_errors();
        zell_session_drop(ssl.get());
        say(verdict, verdict_size, "handshake failed (verify=%ld: %s)", v, X509_verify_cert_error_string(v));
        return v == X509_V_ERR_DANE_NO_MATCH ? ZELL_MISMATCH : ZELL_ERROR;
    }
    const bool resumed = SSL_session_reused(ssl.get()) == 1;
    const int depth = SSL_get0_dane_authority(ssl.get(), nullptr, nullptr);
    const long v = SSL_get_verify_result(ssl.get());
    if (resumed) {
        // No certificate was checked in this handshake: the session is
        // accepted only when it began with a checked handshake on the key
        // the pin names now.
        if (!zell_session_accept_resumed(ssl.get(), origin)) {
            zell_session_drop(ssl.get());
            say(verdict, verdict_size, "resumed session was not established with the pinned key");
            SSL_shutdown(ssl.get());
            ossl_clear_errors();
            return ZELL_MISMATCH;
        }
        say(verdict, verdict_size, "authenticated (ZELL-EE match, resumed session)");
    } else if (depth < 0 || v != X509_V_OK) {
        zell_session_drop(ssl.get());
        uint8_t spki[32];
        X509* peer = SSL_get0_peer_certificate(ssl.get());
        if (peer && ossl_cert_spki_sha256(peer, spki))
            say(verdict, verdict_size, "verify=%ld: %s \xE2\x80\x94 origin presented spki-sha256 %s", v,
                X509_verify_cert_error_string(v), ossl_hex(spki, 32).c_str());
        else
            say(verdict, verdict_size, "verify=%ld: %s", v, X509_verify_cert_error_string(v));
        SSL_shutdown(ssl.get());
        ossl_clear_errors();
        return ZELL_MISMATCH;
    } else {
        say(verdict, verdict_size, "authenticated (ZELL-EE match, depth=%d)", depth);
    }
    if (ssl_out == nullptr || fd_out == nullptr) {
        // Nobody to hand the connection to.
        SSL_shutdown(ssl.get());
        ossl_clear_errors();
        return ZELL_OK;
    }
    *ssl_out = std::move(ssl);
    *fd_out = std::move(fd);
    return ZELL_OK;
}
