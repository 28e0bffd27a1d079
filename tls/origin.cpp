/*
 * Resolves a host under the node's top-level domain to an origin address and pinned key, and dials
 * that origin with the pin enforced. A Resolver joins a zone store and a chain view under one
 * mutex: a lookup splits the host into apex and sub-name, asks the chain for the apex's current
 * owner, loads only that owner's zone data, then follows CNAMEs inside the zone to an A record and
 * its TLSA record. With lazy hooks set, lookups first ask whether the zone is loaded and may wait
 * for a fetch. Dialing is a non-blocking state machine: zell_start begins the TCP connect,
 * zell_step advances it and the TLS handshake, zell_expire settles a time-out, and zell_connect
 * drives them with poll.
 */
#include "tls/origin.h"
#include "tls/origin_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "dns/chain_view.h"
#include "dns/zone_store.h"

// Shared by all gateway threads; resolver_open creates it and resolver_close frees it.
struct Resolver {
    char tld[16] = "";
    ZoneStore* store = nullptr;
    DnsChain* chain = nullptr;
    ChainView view{};
    const DnsLazyHooks* lazy = nullptr;
    // resolver_set_lazy_wait clamps negative values to 0.
    int lazy_wait_ms = 3000;         // the gateway's wait for a zone being fetched
    std::mutex mu;                   // every use of store, chain and zone
    // One ZoneView refilled by each lookup, so it may only be read while mu is held.
    std::unique_ptr<ZoneView> zone;  // reused under mu
};

namespace {

// Standard DNS record type codes for A, CNAME and TLSA.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeTlsa = 52;
// Deadline for the TCP connect; each handshake wait then gets kIoTimeoutS.
constexpr int kConnectWaitMs = 5000;
constexpr int kIoTimeoutS = 5;
// Longest single sleep of resolver_lookup_wait between checks of the lazy cache.
constexpr int kLazyPollMs = 25;

// ASCII only; other bytes are left as they are.
void lower(char* s) {
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}

void say(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void say(char* buf, size_t size, const char* fmt, ...) {
    // A null or empty buffer is skipped; longer text is cut by vsnprintf.
    if (buf == nullptr || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

// Linear scan bounded by both count and ZONE_RECORDS_MAX; labels match case-insensitively and only
// the first match counts, so later duplicates are ignored.
const ZoneRecord* first_record(const ZoneView* z, uint16_t type, const char* label) {
    for (uint32_t i = 0; i < z->count && i < ZONE_RECORDS_MAX; i++) {
        const ZoneRecord& r = z->recs[i];
        if (r.type == type && strcasecmp(r.label, label) == 0) return &r;
    }
    return nullptr;
}

// "_443._tcp" for the apex, "_443._tcp.<name>" below it.
void tlsa_label(const char* name, char* out, size_t size) {
    // For example "www" gives "_443._tcp.www", and the apex (empty name) gives "_443._tcp".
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
    // i walks the wire bytes and o the text; for example 03 'w' 'w' 'w' 00 gives "www".
    size_t i = 0, o = 0;
    while (i < n) {
        const size_t len = p[i++];
        // The zero-length root label ends the name; there must still be room for the terminator.
        if (len == 0) {
            if (o >= size) return false;
            out[o] = 0;
            return true;
        }
        // Lengths above 63 are refused, which also rejects compression pointers (0xC0 and up), as
        // does a label running past n.
        if (len > 63 || i + len > n) return false;
        if (o > 0) {
            // The text is kept under 255 bytes whatever the caller's buffer size.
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
    // The bytes ran out before a root label.
    return false;  // no root label
}

bool lazy_on(const Resolver* r) {
    const DnsLazyHooks* h = r->lazy;
    // Both the enabled and want hooks must exist and enabled must return nonzero.
    return h && h->enabled && h->want && h->enabled(h->ctx) != 0;
}

// Drops the lazy entry when what the store holds for the name belongs to
// someone other than the chain's current owner, then asks the cache.
int lazy_status(Resolver* r, const char* apex, bool recheck) {
    bool stale = false;
    {
        // The lock covers only the owner comparison; the cache hooks below are called unlocked.
        std::lock_guard<std::mutex> lock(r->mu);
        uint8_t chain_owner[20], held[20];
        stale = r->view.owner(r->view.ctx, apex, chain_owner) &&
                sp_state_owner(r->store, apex, held) && std::memcmp(chain_owner, held, 20) != 0;
    }
    const DnsLazyHooks* h = r->lazy;
    // A stale entry is dropped so the cache fetches the new owner's zone instead of reporting the
    // old one as ready.
    if (stale && h->invalidate) h->invalidate(h->ctx, apex);
    int64_t age = 0;
    // The polling loop uses want_recheck when present, otherwise the same want as the first look.
    if (recheck && h->want_recheck) return h->want_recheck(h->ctx, apex, &age);
    return h->want(h->ctx, apex, &age);
}

// The last steps of a classification: resolve, then name why not.
int classify_zone(Resolver* r, const char* host, OriginRecord* out) {
    OriginRecord rec{};
    // resolver_resolve takes mu itself, so mu must not be held yet; std::mutex is not recursive.
    if (resolver_resolve(r, host, &rec)) {
        if (out) *out = rec;
        return LOOKUP_OK;
    }
    char apex[ORIGIN_APEX_MAX + 1], sub[ORIGIN_SUB_MAX + 1];
    // The failure is explained step by step: name shape, then ownership, then the TLSA record.
    if (!origin_split(host, r->tld, apex, sub)) return LOOKUP_BAD_NAME;
    std::lock_guard<std::mutex> lock(r->mu);
    uint8_t owner[20];
    if (!r->view.owner(r->view.ctx, apex, owner)) return LOOKUP_UNOWNED;
    // Checks for a TLSA record at the name itself without following CNAMEs: one present but
    // unusable means a bad record, none means no pin published.
    dns_state_zone_owned(r->store, apex, owner, r->zone.get());
    return origin_has_tlsa(r->zone.get(), sub) ? LOOKUP_BAD_RECORD : LOOKUP_NO_TLSA;
}

// The local-origin port override; 0 when not in force.
int port_override() {
    // Both variables must be set and non-empty for the override to apply.
    const char* allow = std::getenv("ORBALT_TLS_ALLOW_LOCAL_ORIGIN");
    const char* port = std::getenv("ORBALT_ORIGIN_PORT");
    if (!allow || !*allow || !port || !*port) return 0;
    long v = 0;
    // Digits only, and stopping above 65535 keeps v from growing: "8443" gives 8443, while "0",
    // "70000" or "84a3" give 0.
    for (const char* p = port; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + (*p - '0');
        if (v > 65535) return 0;
    }
    return v >= 1 ? static_cast<int>(v) : 0;
}

}  // namespace

bool origin_same(const OriginRecord& a, const OriginRecord& b) {
    // The owner is compared too, so the same address and key published by a new owner still counts
    // as a change; digest_len is range-checked before it sizes the memcmp.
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
        // Any unknown code reads as "bad_name", matching what resolver_lookup returns for a null
        // resolver or host.
        default: return "bad_name";
    }
}

// ---- resolver -----------------------------------------------------------------

Resolver* resolver_open(const char* tld, const char* zone_store_path, const char* chain_db_path) {
    // The tld must fit the 16-byte field with its terminator, so 15 characters at most.
    if (!tld || !*tld || !zone_store_path || !*zone_store_path || !chain_db_path || !*chain_db_path ||
        std::strlen(tld) >= sizeof(Resolver::tld))
        return nullptr;
    // Held in a unique_ptr so each early return frees it.
    auto r = std::make_unique<Resolver>();
    std::snprintf(r->tld, sizeof r->tld, "%s", tld);
    r->zone = std::make_unique<ZoneView>();
    r->store = sp_state_open(zone_store_path);
    if (r->store == nullptr) return nullptr;
    r->chain = dns_chain_open(chain_db_path);
    // The store opened above is closed again when the chain cannot be opened.
    if (r->chain == nullptr) {
        sp_state_close(r->store);
        return nullptr;
    }
    // Owner queries through view now read this chain.
    dns_chain_oracle(&r->view, r->chain);
    // The caller owns it from here and frees it with resolver_close.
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
    // Under mu because the chain is shared with lookups on other threads.
    dns_chain_set_clock(r->chain, now, user);
}

void resolver_sync(Resolver* r, int64_t* height, int64_t* peer_height) {
    int64_t h = 0, ph = 0;
    if (r) {
        std::lock_guard<std::mutex> lock(r->mu);
        dns_chain_sync(r->chain, &h, &ph);
    }
    // Both outputs read 0 when r is null.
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
        // No owner on the chain: nothing resolves, even if zone data is stored.
        if (!r->view.owner(r->view.ctx, apex, owner)) return 0;
        // Only data held for the current owner: after a transfer the previous
        // owner's records must not steer anyone anywhere.
        dns_state_zone_owned(r->store, apex, owner, r->zone.get());
        if (!origin_from_zone(r->zone.get(), r->tld, sub, &rec)) return 0;
        // The owner travels with the record so origin_same notices a transfer.
        std::memcpy(rec.owner, owner, sizeof rec.owner);
    }
    // Applied after the zone is read, so it replaces port 443 on every resolved name while in
    // force.
    if (const int port = port_override()) rec.port = port;
    *out = rec;
    return 1;
}

int resolver_lookup(Resolver* r, const char* host, OriginRecord* out) {
    if (r == nullptr || host == nullptr) return LOOKUP_BAD_NAME;
    char apex[ORIGIN_APEX_MAX + 1], sub[ORIGIN_SUB_MAX + 1];
    // Without lazy loading, or for a name that does not split, the zone is classified at once.
    if (lazy_on(r) && origin_split(host, r->tld, apex, sub)) {
        const int st = lazy_status(r, apex, false);
        if (st == DNSD_LAZY_FAILED) return LOOKUP_FETCH_FAILED;
        // Any status other than ready or failed means the zone is still on its way.
        if (st != DNSD_LAZY_READY) return LOOKUP_FETCHING;
    }
    return classify_zone(r, host, out);
}

int resolver_lookup_wait(Resolver* r, const char* host, int wait_ms, OriginRecord* out) {
    const int first = resolver_lookup(r, host, out);
    // Only a zone being fetched is worth waiting for; every other result is final.
    if (first != LOOKUP_FETCHING || wait_ms <= 0) return first;
    const int64_t start = platform_mono_ms();
    char apex[ORIGIN_APEX_MAX + 1], sub[ORIGIN_SUB_MAX + 1];
    const DnsLazyHooks* h = r->lazy;
    // The mesh thread fetches the zone now rather than at its next turn.
    if (h && h->poke) h->poke(h->ctx);
    // The load counter is noted before waiting so that wait returns as soon as any load finishes
    // after this point.
    uint64_t seen = h && h->seq ? h->seq(h->ctx) : 0;
    for (;;) {
        const int64_t left = wait_ms - (platform_mono_ms() - start);
        if (left <= 0) return LOOKUP_FETCHING;
        // Each slice is at most kLazyPollMs: with wait_ms 3000 and 10 ms left, the last slice is
        // 10 ms.
        const int slice = left < kLazyPollMs ? static_cast<int>(left) : kLazyPollMs;
        // Woken as soon as a load ends; the slice bounds the wait otherwise.
        if (h && h->wait && h->seq)
            h->wait(h->ctx, seen, slice);
        else
            platform_sleep_ms(slice);
        if (h && h->seq) seen = h->seq(h->ctx);
        if (h && h->poke) h->poke(h->ctx);
        // Lazy loading switched off while waiting: the stored zone is classified as it stands.
        if (!lazy_on(r) || !origin_split(host, r->tld, apex, sub)) break;
        const int st = lazy_status(r, apex, true);
        if (st == DNSD_LAZY_READY) break;
        if (st == DNSD_LAZY_FAILED) return LOOKUP_FETCH_FAILED;
    }
    // The zone is ready (or lazy loading is off); the result comes from the stored data.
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
    // Both are lowered so zone lookups and lazy-cache keys agree whatever case the browser sent.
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
    // With zone "shop" and tld "tld" this is "shop.tld".
    std::snprintf(zone_fqdn, sizeof zone_fqdn, "%s.%s", zone->name, tld);
    const size_t zl = std::strlen(zone_fqdn);

    // Bounds the CNAME chain, so a loop of aliases ends after ORIGIN_MAX_NAMES names with 0.
    for (int tries = 0; tries < ORIGIN_MAX_NAMES; tries++) {
        if (const ZoneRecord* a = first_record(zone, kTypeA, cur)) {
            // Only a four-byte IPv4 address outside the refused ranges is usable.
            if (a->rdlen != 4 || address_refused(a->rdata)) return 0;
            char label[ZONE_LABEL_MAX + ORIGIN_SUB_MAX + 16];
            tlsa_label(cur, label, sizeof label);
            const ZoneRecord* t = first_record(zone, kTypeTlsa, label);
            if (t == nullptr || t->rdlen < 4 || t->rdlen > 67) return 0;
            // Only usage 3, selector 1, matching type 1 with exactly 32 digest bytes (3 + 32 = 35)
            // is accepted; any other shape fails the name.
            if (t->rdata[0] != 3 || t->rdata[1] != 1 || t->rdata[2] != 1 || t->rdlen != 35) return 0;
            OriginRecord rec{};
            std::snprintf(rec.address, sizeof rec.address, "%u.%u.%u.%u", a->rdata[0], a->rdata[1],
                          a->rdata[2], a->rdata[3]);
            // The port is always 443 here; resolver_resolve may override it afterwards.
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
        // A name with neither an A nor a CNAME record does not resolve.
        if (c == nullptr) return 0;
        char target[256];
        if (!decode_name(c->rdata, c->rdlen, target, sizeof target) || target[0] == 0) return 0;
        const size_t tn = std::strlen(target);
        // A single-label target is a name inside this zone, as "cdn" gives "cdn".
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
    // Only existence is checked, not the record's shape.
    if (zone == nullptr || sub == nullptr) return false;
    char label[ORIGIN_SUB_MAX + 16];
    tlsa_label(sub, label, sizeof label);
    return first_record(zone, kTypeTlsa, label) != nullptr;
}

// ---- pinned-key connection ---------------------------------------------------------

SslCtxPtr zell_client_ctx() {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    // DANE must be enabled on the context before SSL_dane_enable can be used on its connections;
    // TLS below 1.2 is refused.
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_dane_enable(ctx.get()) <= 0) {
        ossl_clear_errors();
        return nullptr;
    }
    return ctx;
}

namespace {

// A finished connection: on any result but ZELL_OK it is released here.
int zell_end(ZellDial* d, int result) {
    // Clearing want tells the driving loop there is nothing more to poll.
    d->result = result;
    d->want = 0;
    if (result != ZELL_OK) {
        // close_notify is sent only once TLS is on the socket; the SSL is released before the
        // socket it uses.
        if (d->ssl && d->tls) SSL_shutdown(d->ssl.get());
        ossl_clear_errors();
        d->ssl.reset();
        d->fd.reset();
    }
    return result;
}

int zell_fail(ZellDial* d, int result, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int zell_fail(ZellDial* d, int result, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(d->verdict, sizeof d->verdict, fmt, ap);
    va_end(ap);
    return zell_end(d, result);
}

int zell_unreachable(ZellDial* d) {
    return zell_fail(d, ZELL_UNREACHABLE, "connect %s:%d failed", d->origin.address, d->origin.port);
}

// A TLS handshake that did not finish (refused, broken or timed out).
int zell_handshake_failed(ZellDial* d) {
    // The verify result is read before the error queue is cleared.
    const long v = SSL_get_verify_result(d->ssl.get());
    ossl_clear_errors();
    // The session is discarded so it is never offered for resumption.
    zell_session_drop(d->ssl.get());
    d->tls = false;  // nothing to shut down
    // A DANE no-match is reported as a key mismatch; every other failure is a plain error.
    return zell_fail(d, v == X509_V_ERR_DANE_NO_MATCH ? ZELL_MISMATCH : ZELL_ERROR,
                     "handshake failed (verify=%ld: %s)", v, X509_verify_cert_error_string(v));
}

// The handshake finished: the origin's key must be the pinned one.
int zell_check(ZellDial* d) {
    SSL* ssl = d->ssl.get();
    const bool resumed = SSL_session_reused(ssl) == 1;
    // Negative when no TLSA record matched the peer.
    const int depth = SSL_get0_dane_authority(ssl, nullptr, nullptr);
    const long v = SSL_get_verify_result(ssl);
    if (resumed) {
        // No certificate was checked in this handshake: the session is
        // accepted only when it began with a checked handshake on the key
        // the pin names now.
        if (!zell_session_accept_resumed(ssl, &d->origin)) {
            zell_session_drop(ssl);
            return zell_fail(d, ZELL_MISMATCH, "resumed session was not established with the pinned key");
        }
        say(d->verdict, sizeof d->verdict, "authenticated (ZELL-EE match, resumed session)");
    } else if (depth < 0 || v != X509_V_OK) {
        zell_session_drop(ssl);
        uint8_t spki[32];
        X509* peer = SSL_get0_peer_certificate(ssl);
        // When a certificate was presented, its SPKI SHA-256 goes into the verdict so it can be
        // compared with the published digest.
        if (peer && ossl_cert_spki_sha256(peer, spki))
            return zell_fail(d, ZELL_MISMATCH, "verify=%ld: %s \xE2\x80\x94 origin presented spki-sha256 %s", v,
                             X509_verify_cert_error_string(v), ossl_hex(spki, 32).c_str());
        return zell_fail(d, ZELL_MISMATCH, "verify=%ld: %s", v, X509_verify_cert_error_string(v));
    } else {
        say(d->verdict, sizeof d->verdict, "authenticated (ZELL-EE match, depth=%d)", depth);
    }
    return zell_end(d, ZELL_OK);
}

// One go at the TLS handshake.
int zell_handshake(ZellDial* d) {
    // On the non-blocking socket this runs the handshake only as far as the data at hand allows.
    const int r = SSL_connect(d->ssl.get());
    if (r == 1) return zell_check(d);
    const int err = SSL_get_error(d->ssl.get(), r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        ossl_clear_errors();
        d->want = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        // Each wait for the origin has its own time-out, as a blocking
        // socket's receive and send time-outs would give.
        d->deadline_ms = platform_mono_ms() + kIoTimeoutS * 1000;
        return ZELL_PENDING;
    }
    return zell_handshake_failed(d);
}

// The TCP connection is up: the TLS handshake begins.
int zell_begin_tls(ZellDial* d, SSL_CTX* ctx, const char* sni) {
    // Set first so that failures from here on shut TLS down; the set_fd failure below clears it
    // again.
    d->tls = true;
    if (SSL_set_fd(d->ssl.get(), d->fd.get()) != 1) {
        d->tls = false;
        ossl_clear_errors();
        return zell_fail(d, ZELL_ERROR, "ssl alloc");
    }
    // With a resuming context, a session first established with the pinned
    // key may spare the full handshake.
    zell_session_offer(ctx, d->ssl.get(), &d->origin, sni);
    return zell_handshake(d);
}

}  // namespace

int zell_start(SSL_CTX* ctx, const OriginRecord* origin, const char* server_name, ZellDial* d) {
    // Every field is reset, so a ZellDial may be reused for a new dial.
    d->ssl.reset();
    d->fd.reset();
    d->tls = false;
    d->want = 0;
    d->verdict[0] = 0;
    d->result = ZELL_PENDING;
    if (ctx == nullptr || origin == nullptr) return zell_fail(d, ZELL_ERROR, "ssl alloc");
    d->origin = *origin;
    const bool sni = server_name && *server_name;
    // The pin alone decides: the peer's chain is not checked against any
    // store, and the host name is not matched for an end-entity pin.
    d->ssl.reset(SSL_new(ctx));
    if (!d->ssl || (sni && SSL_set_tlsext_host_name(d->ssl.get(), server_name) != 1)) {
        ossl_clear_errors();
        return zell_fail(d, ZELL_ERROR, "ssl alloc");
    }
    SSL* ssl = d->ssl.get();
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    // DANE needs a reference name: the server name when one is sent, else the address text; name
    // checks are switched off just below anyway.
    if (SSL_dane_enable(ssl, sni ? server_name : origin->address) <= 0) {
        ossl_clear_errors();
        return zell_fail(d, ZELL_ERROR, "zell_enable");
    }
    SSL_dane_set_flags(ssl, DANE_FLAG_NO_DANE_EE_NAMECHECKS);
    // A digest length outside 1 to 32 is passed as no digest at all, and the add then fails.
    const size_t dlen = origin->digest_len > 0 && origin->digest_len <= 32 ? origin->digest_len : 0;
    const int added = SSL_dane_tlsa_add(ssl, origin->usage, origin->selector, origin->mtype,
                                        dlen ? origin->digest : nullptr, dlen);
    if (added <= 0) {
        ossl_clear_errors();
        return zell_fail(d, ZELL_ERROR, added < 0 ? "tlsa_add error" : "tlsa record unusable");
    }

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // A port outside 1..65535 or an address that is not dotted IPv4 is reported as unreachable.
    if (origin->port < 1 || origin->port > 65535 || inet_pton(AF_INET, origin->address, &sa.sin_addr) != 1)
        return zell_unreachable(d);
    sa.sin_port = htons(static_cast<uint16_t>(origin->port));
    d->fd.reset(hvnet_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!d->fd.valid()) return zell_unreachable(d);
    // The handshake's last flight and the first request follow one another:
    // neither may wait for the acknowledgement of the other.
    const int one = 1;
    hvnet_setsockopt(d->fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // An immediate connect, possible on loopback, goes straight on to TLS.
    if (hvnet_connect(d->fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0)
        return zell_begin_tls(d, ctx, sni ? server_name : nullptr);
    if (errno != EINPROGRESS) return zell_unreachable(d);
    // Otherwise the connect is done once the socket turns writable, within kConnectWaitMs.
    d->want = POLLOUT;
    d->deadline_ms = platform_mono_ms() + kConnectWaitMs;
    return ZELL_PENDING;
}

// A settled dial just returns its result, so extra calls are harmless.
int zell_step(ZellDial* d) {
    if (d->result != ZELL_PENDING) return d->result;
    if (d->tls) return zell_handshake(d);
    // Connecting: done once the socket is writable, and then only without an
    // error.
    pollfd p{d->fd.get(), POLLOUT, 0};
    // Zero wait: the caller has already polled, this only confirms the socket is writable.
    const int n = hvnet_poll(&p, 1, 0);
    if (n == 0 || (n < 0 && errno == EINTR)) return ZELL_PENDING;
    int err = 0;
    socklen_t len = sizeof err;
    if (n < 0 || hvnet_getsockopt(d->fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        return zell_unreachable(d);
    // zell_step has no arguments for these, so the context and the server name set in zell_start
    // are read back from the SSL object.
    SSL_CTX* ctx = SSL_get_SSL_CTX(d->ssl.get());
    const char* sni = SSL_get_servername(d->ssl.get(), TLSEXT_NAMETYPE_host_name);
    return zell_begin_tls(d, ctx, sni);
}

// A time-out while connecting reads as unreachable, during the handshake as a failed handshake.
int zell_expire(ZellDial* d) {
    if (d->result != ZELL_PENDING) return d->result;
    if (!d->tls) return zell_unreachable(d);
    return zell_handshake_failed(d);
}

int zell_connect(SSL_CTX* ctx, const OriginRecord* origin, const char* server_name, char* verdict,
                 size_t verdict_size, SslPtr* ssl_out, UniqueFd* fd_out) {
    if (ssl_out) ssl_out->reset();
    if (fd_out) fd_out->reset();
    ZellDial d;
    int res = zell_start(ctx, origin, server_name, &d);
    while (res == ZELL_PENDING) {
        // The deadline belongs to the current phase, so it is read afresh on each pass.
        const int64_t left = d.deadline_ms - platform_mono_ms();
        if (left <= 0) {
            res = zell_expire(&d);
            break;
        }
        pollfd p{d.fd.get(), d.want, 0};
        const int n = hvnet_poll(&p, 1, static_cast<int>(left));
        // A poll failure other than EINTR settles the dial as a time-out would.
        if (n < 0 && errno != EINTR) {
            res = zell_expire(&d);
            break;
        }
        // When poll returns 0 the loop goes round and the deadline check ends the dial.
        if (n > 0) res = zell_step(&d);
    }
    // The verdict is copied out whatever the result, the empty string included.
    say(verdict, verdict_size, "%s", d.verdict);
    if (res != ZELL_OK) return res;
    if (ssl_out == nullptr || fd_out == nullptr) {
        // Nobody to hand the connection to.
        SSL_shutdown(d.ssl.get());
        ossl_clear_errors();
        return ZELL_OK;
    }
    // The caller reads and writes with plain blocking calls.
    timeval tv{kIoTimeoutS, 0};
    // Back to blocking with 5-second receive and send time-outs, so a stalled origin cannot block
    // the caller indefinitely.
    if (hvnet_set_nonblocking(d.fd.get(), false) != 0 ||
        hvnet_setsockopt(d.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        hvnet_setsockopt(d.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        SSL_shutdown(d.ssl.get());
        ossl_clear_errors();
        say(verdict, verdict_size, "connect %s:%d failed", d.origin.address, d.origin.port);
        return ZELL_UNREACHABLE;
    }
    *ssl_out = std::move(d.ssl);
    *fd_out = std::move(d.fd);
    return ZELL_OK;
}
