/*
 * Fills and bounds the lazy zone cache's settings. The defaults start from an all-zero struct, and
 * the clamp brings each field back into range after it has been overwritten.
 */
#include "node/lazy_conf.h"

#include <cstring>

void dns_lazy_conf_default(DnsLazyConf* out) {
    std::memset(out, 0, sizeof *out);
    out->max_names = 2048;
    out->max_bytes = 8LL * 1048576;
    out->ttl_s = 300;
    out->empty_ttl_s = 60;
    out->max_stale_s = 86400;
    out->wait_ms = 3000;
    out->retry_s = 5;
}

void dns_lazy_conf_clamp(DnsLazyConf* c) {
    if (c->max_names < 16) c->max_names = 16;
    if (c->max_names > 1048576) c->max_names = 1048576;
    if (c->max_bytes < 65536) c->max_bytes = 65536;
    if (c->ttl_s < 1) c->ttl_s = 1;
    if (c->empty_ttl_s < 1) c->empty_ttl_s = 1;
    // A stale limit below the entry lifetime is raised to match it: a ttl of 600 with a stale
    // limit of 300 becomes 600.
    if (c->max_stale_s < c->ttl_s) c->max_stale_s = c->ttl_s;
    if (c->wait_ms < 0) c->wait_ms = 0;
    if (c->wait_ms > 9000) c->wait_ms = 9000;
    if (c->retry_s < 1) c->retry_s = 1;
    c->cache_dir[sizeof c->cache_dir - 1] = 0;
}
