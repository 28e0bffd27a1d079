/*
 * Keeps at most one TLS client session per origin on a client context and decides when it may be
 * resumed. zell_client_ctx_resuming hangs a Cache on the context and installs on_new_session.
 * zell_session_offer attaches a ConnState to each connection and offers the remembered session
 * only when it was stored under the current pin and is still within its lifetime. After a resumed
 * handshake, zell_session_accept_resumed records whether the resumption stands. on_new_session
 * stores sessions only for connections that proved the pin, and zell_session_drop forgets the
 * origin's session after a failure.
 */
#include "tls/origin_session.h"

#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "tls/origin.h"

namespace {

struct Remembered {
    SSL_SESSION* sess = nullptr;
    uint8_t digest[32] = {};  // the key the origin proved when the session began
    // Taken from the cache's counter on every store, so a higher value is newer and eviction
    // removes the smallest.
    uint64_t seq = 0;         // age, for eviction
};

struct Cache {
    std::mutex mu;
    size_t max = ZELL_SESSIONS_MAX;
    std::map<std::string, Remembered> by_origin;
    uint64_t seq = 0;
    ZellSessionStats stats;

    ~Cache() {
        for (auto& [k, r] : by_origin) SSL_SESSION_free(r.sess);
    }
    // Forgets the session of `key`; mu held.
    void forget(const std::string& key) {
        auto it = by_origin.find(key);
        if (it == by_origin.end()) return;
        SSL_SESSION_free(it->second.sess);
        by_origin.erase(it);
        stats.dropped++;
    }
    // Takes over the reference to `sess`; mu held.
    void keep(const std::string& key, SSL_SESSION* sess, const uint8_t digest[32]) {
        // operator[] creates an empty entry for a new key; the old session of an existing key is
        // freed before being replaced.
        Remembered& r = by_origin[key];
        if (r.sess) SSL_SESSION_free(r.sess);
        r.sess = sess;
        std::memcpy(r.digest, digest, 32);
        r.seq = ++seq;
        stats.stored++;
        // A linear scan for the oldest entry. With max 2 and entries a (seq 1) and b (seq 2),
        // storing c (seq 3) evicts a. The entry just stored always has the highest seq, so it
        // survives. Evictions do not count as dropped.
        while (by_origin.size() > max) {
            auto oldest = by_origin.begin();
            for (auto it = by_origin.begin(); it != by_origin.end(); ++it)
                if (it->second.seq < oldest->second.seq) oldest = it;
            SSL_SESSION_free(oldest->second.sess);
            by_origin.erase(oldest);
        }
    }
};

// What one connection knows about its origin's sessions.
struct ConnState {
    Cache* cache = nullptr;
    std::string key;
    uint8_t pin[32] = {};        // the digest the origin's pin names now
    bool offered = false;        // a remembered session went out in the hello
    uint8_t offered_digest[32] = {};
    bool resumed_ok = false;     // the resumption was accepted
};

// Run by OpenSSL when the context or connection is freed, so the Cache and ConnState live as long
// as their owner.
void free_cache(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Cache*>(ptr); }
void free_conn(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ConnState*>(ptr); }

int ctx_index() {
    // Allocated once, on first use; a negative index means allocation failed, and every caller
    // checks for that.
    static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_cache);
    return idx;
}
int ssl_index() {
    static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_conn);
    return idx;
}

Cache* cache_of(SSL_CTX* ctx) {
    return ctx && ctx_index() >= 0 ? static_cast<Cache*>(SSL_CTX_get_ex_data(ctx, ctx_index())) : nullptr;
}
ConnState* state_of(SSL* ssl) {
    return ssl && ssl_index() >= 0 ? static_cast<ConnState*>(SSL_get_ex_data(ssl, ssl_index())) : nullptr;
}

bool peer_key_is(SSL* ssl, const uint8_t digest[32]) {
    uint8_t spki[32];
    X509* peer = SSL_get0_peer_certificate(ssl);
    return peer && ossl_cert_spki_sha256(peer, spki) && std::memcmp(spki, digest, 32) == 0;
}

bool still_valid(SSL_SESSION* s) {
    if (!SSL_SESSION_is_resumable(s)) return false;
    long life = SSL_SESSION_get_timeout(s);
    // Caps the lifetime the origin grants. With 7200 s granted at time T, the session is valid
    // only while now < T + 3600.
    if (life > ZELL_SESSION_LIFETIME_S) life = ZELL_SESSION_LIFETIME_S;
    return static_cast<long long>(std::time(nullptr)) < static_cast<long long>(SSL_SESSION_get_time(s)) + life;
}

// A session arrived on a connection. It is kept only when the connection
// proved the pinned key: a full handshake whose TLSA check passed on the key
// this connection pins, or a resumption accepted by that same rule.
int on_new_session(SSL* ssl, SSL_SESSION* sess) {
    ConnState* cs = state_of(ssl);
    if (!cs || !cs->cache) return 0;
    bool proven;
    // A resumption carries no fresh TLSA check, so it counts as proven only when
    // zell_session_accept_resumed accepted it. It is then stored under cs->pin, which equals the
    // digest of the resumed session.
    if (SSL_session_reused(ssl)) {
        proven = cs->resumed_ok;
    } else {
        // A non-negative DANE authority means a TLSA record matched during verification.
        proven = SSL_get0_dane_authority(ssl, nullptr, nullptr) >= 0 && SSL_get_verify_result(ssl) == X509_V_OK &&
                 peer_key_is(ssl, cs->pin);
    }
    ossl_clear_errors();
    if (!proven) return 0;
    std::lock_guard<std::mutex> lk(cs->cache->mu);
    cs->cache->keep(cs->key, sess, cs->pin);
    // Returning 1 keeps the reference OpenSSL passed in; returning 0 leaves it to OpenSSL to free.
    return 1;  // the cache owns the reference now
}

}  // namespace

SslCtxPtr zell_client_ctx_resuming(size_t max) {
    SslCtxPtr ctx = zell_client_ctx();
    if (!ctx || ctx_index() < 0 || ssl_index() < 0) return nullptr;
    auto* cache = new Cache;
    // A max of 0 becomes 1, so one session can always be held.
    cache->max = max > 0 ? max : 1;
    if (SSL_CTX_set_ex_data(ctx.get(), ctx_index(), cache) != 1) {
        delete cache;
        ossl_clear_errors();
        return nullptr;
    }
    // OpenSSL's internal store is off; sessions are kept only through on_new_session.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx.get(), on_new_session);
    return ctx;
}

bool zell_session_offer(SSL_CTX* ctx, SSL* ssl, const OriginRecord* origin, const char* sni) {
    Cache* cache = cache_of(ctx);
    if (!cache || !ssl || !origin || origin->digest_len != 32) return false;
    auto* cs = new ConnState;
    cs->cache = cache;
    cs->key = std::string(origin->address) + ":" + std::to_string(origin->port) + "/" + (sni ? sni : "");
    std::memcpy(cs->pin, origin->digest, 32);
    if (SSL_set_ex_data(ssl, ssl_index(), cs) != 1) {
        delete cs;
        ossl_clear_errors();
        return false;
    }
    std::lock_guard<std::mutex> lk(cache->mu);
    auto it = cache->by_origin.find(cs->key);
    if (it == cache->by_origin.end()) return false;
    // A new pin, or a session past its time: only a full handshake will do.
    if (std::memcmp(it->second.digest, cs->pin, 32) != 0 || !still_valid(it->second.sess)) {
        cache->forget(cs->key);
        return false;
    }
    // SSL_set_session takes its own reference; the cache keeps its reference.
    if (SSL_set_session(ssl, it->second.sess) != 1) {
        ossl_clear_errors();
        cache->forget(cs->key);
        return false;
    }
    cs->offered = true;
    std::memcpy(cs->offered_digest, it->second.digest, 32);
    cache->stats.offered++;
    return true;
}

bool zell_session_accept_resumed(SSL* ssl, const OriginRecord* origin) {
    ConnState* cs = state_of(ssl);
    if (!cs || !cs->offered || !origin || origin->digest_len != 32 || !SSL_session_reused(ssl)) return false;
    // Both the digest the session was stored under and the key in the session's certificate must
    // equal the current pin.
    const bool ok = std::memcmp(cs->offered_digest, origin->digest, 32) == 0 && peer_key_is(ssl, origin->digest);
    ossl_clear_errors();
    cs->resumed_ok = ok;
    return ok;
}

void zell_session_drop(SSL* ssl) {
    ConnState* cs = state_of(ssl);
    if (!cs || !cs->cache) return;
    std::lock_guard<std::mutex> lk(cs->cache->mu);
    cs->cache->forget(cs->key);
}

ZellSessionStats zell_session_stats(SSL_CTX* ctx) {
    Cache* cache = cache_of(ctx);
    if (!cache) return {};
    std::lock_guard<std::mutex> lk(cache->mu);
    ZellSessionStats s = cache->stats;
    // Counted from the map at read time, so it reflects evictions as well as drops.
    s.held = cache->by_origin.size();
    return s;
}
