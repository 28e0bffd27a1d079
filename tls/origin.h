// Origin resolution and the pinned-key connection.
//
// A host under the top-level domain (shop.example.tobr) splits into the
// registered name (example) and the sub-name (shop). The name's current
// owner on the chain signs its zone: an A record gives the origin's IPv4
// address and a TLSA record at "_443._tcp" pins the SHA-256 of the origin's
// public key (usage 3, selector 1, matching type 1). zell_connect opens TLS
// to that address and keeps the connection only when the key matches.
//
// A Resolver is shared by the gateway's connection threads; one mutex
// serialises its zone-store and chain handles. Lazy-cache calls are made
// outside that mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dns/resolver.h"  // DnsLazyHooks
#include "dns/zone_view.h"
#include "platform/platform.h"
#include "tls/ossl.h"

struct OriginRecord {
    char address[64];   // dotted IPv4
    int32_t port;       // 443, or the local-origin override
    uint8_t usage;      // 3
    uint8_t selector;   // 1
    uint8_t mtype;      // 1
    uint8_t digest[32]; // SHA-256 of the origin's SubjectPublicKeyInfo
    int digest_len;     // 32
    uint8_t owner[20];  // the name's owner whose zone gave the above
};

// Same address, port, pin and owner.
bool origin_same(const OriginRecord& a, const OriginRecord& b);

// Classification of a lookup, as the front door reports it.
enum LookupResult : int {
    LOOKUP_OK = 0,
    LOOKUP_BAD_NAME = 1,
    LOOKUP_UNOWNED = 2,
    LOOKUP_NO_TLSA = 3,
    LOOKUP_BAD_RECORD = 4,
    LOOKUP_FETCHING = 5,
    LOOKUP_FETCH_FAILED = 6,
};
// "ok", "bad_name", "unowned", "no_tlsa", "bad_record", "fetching",
// "fetch_failed"; "bad_name" for any other code.
const char* origin_lookup_word(int code);

// Results of zell_connect.
constexpr int ZELL_OK = 0;           // authenticated
constexpr int ZELL_MISMATCH = 1;     // the origin's key is not the pinned one
constexpr int ZELL_UNREACHABLE = 2;  // no TCP connection
constexpr int ZELL_ERROR = 3;        // any other TLS or setup failure
constexpr size_t ZELL_VERDICT_SIZE = 288;  // what the gateway passes

constexpr size_t ORIGIN_APEX_MAX = 63;  // characters
constexpr size_t ORIGIN_SUB_MAX = 127;  // characters
constexpr int ORIGIN_MAX_NAMES = 5;     // the host itself and up to four CNAME hops

struct Resolver;

// Null when an argument is null or empty or either store does not open.
Resolver* resolver_open(const char* tld, const char* zone_store_path, const char* chain_db_path);
void resolver_close(Resolver* r);
// The lazy zone cache to consult (null, or hooks whose `enabled` answers 0:
// lazy mode off). The table must outlive the resolver. Set before sharing.
void resolver_set_lazy(Resolver* r, const DnsLazyHooks* hooks);
// Whether lookups consult the lazy cache (hooks set and lazy mode on).
bool resolver_lazy(const Resolver* r);
// How long the TLS gateway waits for a zone that is being fetched.
void resolver_set_lazy_wait(Resolver* r, int wait_ms);
int resolver_lazy_wait(const Resolver* r);
// Wall clock (Unix seconds) that leases are judged by; null restores the
// system clock. For tests.
void resolver_set_clock(Resolver* r, int64_t (*now)(void* user), void* user);

// The index database's `height` and `peer_height` (0 when absent). Either
// output may be null.
void resolver_sync(Resolver* r, int64_t* height, int64_t* peer_height);

// 1 with `out` filled when the host has a current owner whose zone yields an
// origin, else 0. Never waits.
int resolver_resolve(Resolver* r, const char* host, OriginRecord* out);
using OriginResolveFn = int (*)(Resolver* r, const char* host, OriginRecord* out);

// A LookupResult; `out` (may be null) is filled on LOOKUP_OK. Never waits.
int resolver_lookup(Resolver* r, const char* host, OriginRecord* out);
// As resolver_lookup, but a zone that lazy mode is still fetching is waited
// for up to wait_ms milliseconds.
int resolver_lookup_wait(Resolver* r, const char* host, int wait_ms, OriginRecord* out);

// Splits a host under `tld` into the registered name (apex, lower-cased,
// 1..63 characters) and the sub-name (lower-cased, 0..127 characters,
// empty for the name itself). 1 on success, 0 when the host is malformed.
int origin_split(const char* host, const char* tld, char apex[ORIGIN_APEX_MAX + 1],
                 char sub[ORIGIN_SUB_MAX + 1]);

// Finds the origin of `sub` (empty: the apex) in the zone of zone->name
// under `tld`, following at most four CNAME hops inside that zone. 1 with
// `out` filled, 0 when the zone yields no usable origin.
int origin_from_zone(const ZoneView* zone, const char* tld, const char* sub, OriginRecord* out);
// Whether the zone has a TLSA record at "_443._tcp[.sub]".
bool origin_has_tlsa(const ZoneView* zone, const char* sub);

// A TLS client context: TLS 1.2 minimum, TLSA verification enabled. Empty
// on failure.
SslCtxPtr zell_client_ctx();

// Connects to the origin and checks its key against the pin. Always writes
// a one-line verdict (cut to verdict_size). On ZELL_OK the TLS connection
// and its socket (blocking, with 5-second receive and send time-outs) go to
// the caller (who shuts the connection down, frees it and closes the
// socket); on any other result both are released here and the outputs stay
// empty.
int zell_connect(SSL_CTX* ctx, const OriginRecord* origin, const char* server_name, char* verdict,
                 size_t verdict_size, SslPtr* ssl_out, UniqueFd* fd_out);

// The same connection made in steps on a non-blocking socket, so that one
// thread can drive it beside other work: the gateway runs it while the
// browser's own handshake is still under way. The checks and verdicts are
// those of zell_connect, which is this run to its end.
constexpr int ZELL_PENDING = -1;

struct ZellDial {
    SslPtr ssl;
    UniqueFd fd;                // non-blocking
    OriginRecord origin{};
    bool tls = false;           // connected; the TLS handshake is under way
    short want = 0;             // what the next step waits for on fd (POLLIN, POLLOUT)
    int64_t deadline_ms = 0;    // monotonic; the wait fails after it
    int result = ZELL_PENDING;  // a zell_connect result once finished
    char verdict[ZELL_VERDICT_SIZE] = "";
};

// Sets up the connection and starts the TCP connect. ZELL_PENDING, or the
// result when it already ended (then as zell_connect: verdict written,
// connection released unless ZELL_OK).
int zell_start(SSL_CTX* ctx, const OriginRecord* origin, const char* server_name, ZellDial* d);
// Goes on after poll reported d->fd ready for d->want (or failed); a step
// taken before that only finds it still waiting. ZELL_PENDING or the result.
int zell_step(ZellDial* d);
// Ends a pending connection whose deadline has passed, with the result and
// verdict that a time-out gives zell_connect.
int zell_expire(ZellDial* d);
