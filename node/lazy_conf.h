// Settings and counters of the lazy zone cache as the node entry sees them.
// The cache itself belongs to the zone-data layer; until it is linked in, the
// node uses a small stand-in (node_lazy_stub_*) that keeps the configuration and
// reports empty counters.
#pragma once

#include <cstdint>

struct DnsLazyConf {
    int max_names;
    int64_t max_bytes;
    int ttl_s;
    int empty_ttl_s;
    int max_stale_s;
    int wait_ms;
    int retry_s;            // delay before a failed name is fetched again
    char cache_dir[512];    // empty: beside the index database
};

struct DnsLazyStats {
    int64_t names_with_data;
    int64_t bytes_held;
    int64_t queued;
    int64_t loading;
    int64_t failed;
    int64_t ready;
    int64_t hits;
    int64_t misses;
    int64_t successes;
    int64_t failures;
    int64_t evictions;
    int64_t stale_serves;
};

void dns_lazy_conf_default(DnsLazyConf* out);
// Applies the cache's own bounds to a configuration.
void dns_lazy_conf_clamp(DnsLazyConf* c);
