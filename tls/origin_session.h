// Resumed TLS sessions with origins, for the pinned-key connection.
//
// A resumed handshake proves only that the origin still holds the secret of
// an earlier session; no certificate is presented, so no TLSA check can run.
// A session is therefore remembered only after a full handshake in which the
// origin's key matched the pin, together with the SHA-256 of that key, and it
// is offered again only while that digest equals the name's current pin. A
// pin that changed, a connection that failed, or a session that expired drops
// the remembered session, and the next connection makes a full, pin-checked
// handshake. Sessions that a resumed connection receives inherit the digest
// of the session it resumed.
//
// The cache hangs on a client context made by zell_client_ctx_resuming and is
// freed with it; zell_connect consults it through the calls below. One mutex
// covers the cache; connection threads share it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tls/ossl.h"

struct OriginRecord;

constexpr size_t ZELL_SESSIONS_MAX = 64;           // origins remembered at once
constexpr long ZELL_SESSION_LIFETIME_S = 3600;     // upper bound, whatever the origin grants

// A TLS client context as zell_client_ctx makes it, with a session cache of
// at most `max` origins. Empty on failure.
SslCtxPtr zell_client_ctx_resuming(size_t max = ZELL_SESSIONS_MAX);

// Before the handshake of `ssl` (made from ctx) to `origin` under the server
// name `sni`: offers the remembered session when one exists, is still valid
// and was established with the key the origin's pin names now; otherwise
// drops it. Also prepares `ssl` so that sessions it receives can be
// remembered. True when a session was offered. No effect without a cache.
bool zell_session_offer(SSL_CTX* ctx, SSL* ssl, const OriginRecord* origin, const char* sni);

// After a handshake that resumed: whether the resumed session may be accepted
// for `origin` (it was offered here, was first established with the key the
// pin names, and the certificate it carries has that key). On success, new
// sessions arriving on `ssl` are remembered with the same digest.
bool zell_session_accept_resumed(SSL* ssl, const OriginRecord* origin);

// After any failure of a connection on `ssl`: forgets the session of its
// origin, so the next connection makes a full handshake.
void zell_session_drop(SSL* ssl);

struct ZellSessionStats {
    uint64_t stored = 0;    // sessions remembered after a checked handshake
    uint64_t offered = 0;   // sessions offered to an origin
    uint64_t dropped = 0;   // sessions forgotten: pin changed, failure or expiry
    size_t held = 0;        // origins with a session now
};
ZellSessionStats zell_session_stats(SSL_CTX* ctx);
