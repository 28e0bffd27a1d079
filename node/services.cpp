#include "node/services.h"

#include <memory>

#include "fastsync/commands.h"
#include "indexer/net.h"
#include "indexer/sync.h"
#include "node/engine.h"
#include "node/fast_sync.h"
#include "node/serve_hooks.h"
#include "dns/dnsnet.h"
#include "dns/lazy_cache.h"
#include "tls/webproxy.h"

namespace {

// The lazy zone cache: the tracker of the zone-data layer, consulted by the
// resolver and the gateway once the entry has turned lazy mode on.
void use_lazy_cache(NodeServices* s) {
    s->dns_lazy_init = [](const DnsLazyConf* c) {
        if (!dns_lazy_init(c)) return;
        const DnsLazyConf conf = dns_lazy_conf();
        dnsnet_set_lazy(dns_lazy_hooks(), conf.wait_ms);
        webproxy_set_lazy(dns_lazy_hooks());
    };
    s->dns_lazy_enabled = [] { return dns_lazy_enabled(); };
    s->dns_lazy_conf = [] { return dns_lazy_conf(); };
    s->dns_lazy_stats = [](DnsLazyStats* out) { dns_lazy_stats(out); };
}

void use_engine(NodeServices* s) {
    s->engine_start_inst = [](const AppInstance* row, const char* db, const char* seeds) {
        return engine_start_inst(row, db, seeds);
    };
    s->engine_stop = [] { engine_stop(); };
    s->engine_status = [](EngineStatus* out) { engine_status(out); };
    s->engine_peers = [](int* known, int* ours) { engine_peers(nullptr, 0, known, ours); };
    s->idx_sync_request_stop = [] { idx_sync_stop.store(1); };
    // The node's "0 = off" is the driver's negative batch size; its 0 would
    // hand the choice to the environment instead.
    s->idx_sync_set_ibd_batch = [](int blocks) { idx_sync_batch_blocks.store(blocks > 0 ? blocks : -1); };
    // Indexer commands run inside the node report on standard error: the
    // node's standard output carries only its JSON lines.
    s->indexer_main = [](int argc, char** argv) { return vt_indexer_main(argc, argv, stderr); };
}

void use_dnsnet(NodeServices* s) {
    s->dnsnet_use_chain_db = [](const char* path) { dnsnet_use_chain_db(path); };
    s->dnsnet_set_lazy_cache_dir = [](const char* dir) { dnsnet_set_lazy_cache_dir(dir); };
    s->dnsnet_start_inst = [](const AppInstance* inst) { return dnsnet_start_inst(inst); };
    s->dnsnet_stop = [] { dnsnet_stop(); };
    s->dnsnet_resolver_port = [] { return dnsnet_resolver_port(); };
    s->dnsnet_set_steering = [](bool on) { dnsnet_set_steering(on); };
}

void use_webproxy(NodeServices* s) {
    s->webproxy_set_combined = [](int on) { webproxy_set_combined(on); };
    s->webproxy_set_passthrough = [](int on) { webproxy_set_passthrough(on); };
    // The lazy cache's own wait bounds how long the front door holds a
    // request for a zone being fetched; the hooks are read when the gateway
    // starts, after the entry has configured the cache.
    auto lazy_enabled = s->dns_lazy_enabled;
    auto lazy_conf = s->dns_lazy_conf;
    s->webproxy_start_inst = [lazy_enabled, lazy_conf](const AppInstance* inst, const char* mesh) {
        if (lazy_enabled && lazy_conf && lazy_enabled()) webproxy_set_lookup_wait(lazy_conf().wait_ms);
        return webproxy_start_inst(inst, mesh) == 1;
    };
    s->webproxy_stop = [] { webproxy_stop(); };
    s->webproxy_ports = [](int* proxy, int* pac, int* pf) { webproxy_ports(proxy, pac, pf); };
    s->webproxy_status = [](WebproxyStatus* out) {
        auto st = std::make_unique<WebproxyState>();
        webproxy_status(st.get());
        out->running = st->running;
        out->port = st->port;
        out->tls_ready = st->tls_ready;
        out->minted = st->events.minted;
        out->relayed = st->events.relayed;
        out->refused = st->events.refused;
    };
}

}  // namespace

NodeServices node_services_default() {
    NodeServices s;
    use_lazy_cache(&s);
    use_engine(&s);
    use_dnsnet(&s);
    idx_serve_install_hooks(&s);
    use_webproxy(&s);
    node_install_fast_sync(&s);
    return s;
}
