// Zone records and zone digests: what the held operations of a name mean as
// DNS data, the 32-byte fingerprint nodes compare to find zones that differ,
// and the sweep that forgets names whose leases lapsed.
//
// Record key: label (0..63 bytes, lower-case, dot-separated, no trailing
// dot; empty for the name itself) followed by the DNS type, big-endian.
// Record value: varint TTL, then 1..512 bytes of rdata in DNS wire form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dns/chain_view.h"
#include "dns/zone_store.h"

constexpr size_t ZONE_LABEL_MAX = 63;
constexpr size_t ZONE_RDATA_MAX = 512;
constexpr size_t ZONE_RECORDS_MAX = 512;

struct ZoneRecord {
    char label[64];  // NUL-terminated; empty for the apex
    uint16_t type;
    uint32_t ttl;
    uint16_t rdlen;  // 1..512
    uint8_t rdata[ZONE_RDATA_MAX];
};

// A name's records in key order. Large (about 300 KB): allocate once, reuse.
struct ZoneView {
    char name[64];
    uint32_t count;
    ZoneRecord recs[ZONE_RECORDS_MAX];
};

// Fills `out` with the name's put records; returns the count. An invalid
// name gives 0 and an empty name field.
int dns_state_zone(ZoneStore* s, const char* name, ZoneView* out);
// As dns_state_zone, but when the store records a different owner for the
// name, or its recorded owner cannot be read, the view stays empty (name
// filled in) and 0 is returned, so data held for a previous owner is never
// served.
int dns_state_zone_owned(ZoneStore* s, const char* name, const uint8_t owner[20], ZoneView* out);

// Zone digest: SHA-256 of floor (le32), the held clear's op_id (or zeros)
// and the op_id of each row (puts and tombstones) in key order.
void dns_state_digest(ZoneStore* s, const char* name, uint8_t out[32]);
// Uncached computation (what the cache must always agree with).
void dns_state_digest_compute(ZoneStore* s, const char* name, uint8_t out[32]);
// Attaches the process-wide digest cache to `s` (detaching it from any
// other store) and installs the store's change hook. Mesh thread only.
void dns_state_cache_attach(ZoneStore* s);
void dns_state_cache_stats(uint64_t* hits, uint64_t* misses, uint64_t* invalidations,
                           uint64_t* flushes);

// Drops every name the view says is no longer owned; returns the count.
// `dropped`, when given, hears each name dropped.
int dns_state_sweep(ZoneStore* s, const ChainView* view, void (*dropped)(const char* name) = nullptr);

// "A", "AAAA", ... or "TYPE%u" for codes without a name; returns `buf`.
const char* zone_type_name(uint16_t type, char* buf, size_t size);
