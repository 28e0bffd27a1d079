// Hostile answers to a lazy node: the gossip engine in lazy mode with three
// seated peers, on a fake clock and an in-memory zone store, with lookups
// that make it fetch. Input: records of [op][peer][len lo][len hi][payload];
// op selects "zinv", "zget", "zdat", a lookup of a name (the payload), a
// clock/tip step, a failing send (the server drops the connection from
// inside the send, as it does for a full buffer) or a reseating. Peers
// reaching a misbehaviour score of 100 are dropped from inside the report.
// Whatever the peers say, the store holds exactly the bytes the cache
// counts, and the fetcher's tables stay within their sizes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dns/chain_view.h"
#include "dns/lazy_cache.h"
#include "dns/mesh_engine.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"
#include "mesh_fuzz_env.h"

namespace {

bool setup() {
    char dir[] = "/tmp/fuzz-lazy-XXXXXX";
    if (!mesh_fuzz_setup(dir)) return false;
    dns_lazy_set_clock([](void*) { return g_ms; }, nullptr);
    return true;
}

bool sum_name(void* user, const char* name) {
    auto* a = static_cast<std::pair<ZoneStore*, int64_t>*>(user);
    a->second += sp_state_sum(a->first, name);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setup();
    if (!ready) std::abort();
    // The engine and the store are cleared, not rebuilt, for each input.
    ZoneStore* store = mesh_fuzz_store();
    g_ms = 1'000'000;
    g_tip = 100;
    g_fail_in = -1;
    g_sent_bytes = 0;
    DnsLazyConf conf;
    dns_lazy_conf_default(&conf);
    conf.max_names = 16;
    conf.max_bytes = 65536;
    check(dns_lazy_init(&conf));
    check(dnsnet_init(store, &g_view, 1));
    g_fail_in = -1;
    for (int i = 0; i < PEERS; i++) {
        g_score[i] = 0;
        g_peer[i] = dnsnet_up(&g_conns[i], fuzz_send);
    }
    size_t pos = 0;
    while (size - pos >= 4) {
        const uint8_t op = data[pos] % 8;
        const int who = data[pos + 1] % PEERS;
        size_t len = data[pos + 2] | (size_t{data[pos + 3]} << 8);
        pos += 4;
        if (len > size - pos) len = size - pos;
        const uint8_t* p = data + pos;
        pos += len;
        MeshPeer* peer = g_peer[who];
        switch (op) {
        case 0:
            if (peer) dnsnet_msg(peer, "zinv", p, len);
            break;
        case 1:
            if (peer) dnsnet_msg(peer, "zget", p, len);
            break;
        case 2:
            if (peer) dnsnet_msg(peer, "zdat", p, len);
            break;
        case 3: {  // a lookup, as the resolver or the gateway makes it
            std::string name(reinterpret_cast<const char*>(p), len > 40 ? 40 : len);
            int64_t age;
            const int r = dns_lazy_want(name.c_str(), &age);
            check(r >= DNS_LAZY_LOADING && r <= DNS_LAZY_FAILED);
            dns_lazy_poke();
            break;
        }
        default:  // the clock, failing sends, announcements, reseating
            mesh_fuzz_shared_op(op, who, p, len);
            break;
        }
        check(dnsnet_pull_count() <= 8192);
        check(dnsnet_lazy_active() <= 64);
    }
    // Every fetch ends within 8 s, the queue drains; then the store and the
    // cache agree.
    for (int i = 0; i < 600 && (dnsnet_lazy_active() > 0 || dns_lazy_queued() > 0); i++) {
        g_ms += 1000;
        dnsnet_tick();
    }
    check(dnsnet_lazy_active() == 0);
    DnsLazyStats st;
    dns_lazy_stats(&st);
    std::pair<ZoneStore*, int64_t> total{store, 0};
    sp_state_names(store, sum_name, &total);
    check(total.second == st.bytes_held);
    for (int i = 0; i < PEERS; i++)
        if (g_peer[i]) dnsnet_down(g_peer[i]);
    // The lazy table is freed; the engine is cleared by the next input's
    // dnsnet_init, which reuses its tables.
    dns_lazy_shutdown();
    return 0;
}
