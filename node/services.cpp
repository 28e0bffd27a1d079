#include "node/services.h"

#include <memory>

#include <sqlite3.h>

#include "fastsync/commands.h"
#include "indexer/net.h"
#include "indexer/sync.h"
#include "node/engine.h"
#include "node/fast_sync.h"
#include "node/serve_hooks.h"
#include "dns/dnsnet.h"
#include "dns/lazy_cache.h"
#include "dns/mesh_engine.h"
#include "dns/resolver.h"
#include "platform/platform.h"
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
    s->webproxy_set_status_source = [](const StatusSource* src) { webproxy_set_status_source(src); };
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

// The zone store's name count, read on its own handle now and then (a count
// over the whole store is not worth a query every second).
int64_t zone_names_now() {
    static int64_t last = -1;
    static int64_t read_at = -100000;
    const int64_t now = platform_mono_ms();
    if (now - read_at < 10000) return last;
    read_at = now;
    const char* path = dnsnet_store_path();
    if (path == nullptr || path[0] == 0) return last;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 200);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM st_names", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            last = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return last;
}

void use_sampling(NodeServices* s) {
    s->sample_extra = [](NodeSample* out) {
        DnsnetPublished mesh{};
        dnsnet_published(&mesh);
        out->mesh_peers = mesh.peers;
        out->lazy_peers = mesh.lazy_peers;
        out->mesh_msgs_in = mesh.c.msgs_in;
        out->mesh_msgs_out = mesh.c.msgs_out;
        out->mesh_bytes_in = 0;
        out->mesh_bytes_out = 0;
        for (int i = 0; i < DNSNET_CMDS; i++) {
            out->mesh_bytes_in += mesh.c.bytes_recv[i];
            out->mesh_bytes_out += mesh.c.bytes_sent[i];
        }
        out->mesh_admit_new = mesh.c.admit_new;
        out->mesh_admit_dup = mesh.c.admit_dup;
        out->mesh_bad_ops = mesh.c.bad_ops;
        out->mesh_relay = mesh.c.relay;
        out->mesh_pull_timeout = mesh.c.pull_timeout;
        out->mesh_in_drop = mesh.c.in_drop;
        for (int i = 0; i < 16; i++) out->dns_rcode[i] = dnsd_answers_by_rcode[i].load(std::memory_order_relaxed);
        out->blocks_connected = idx_sync_blocks_total.load();
        out->reorgs = idx_sync_reorgs_total.load();
        out->zone_names = zone_names_now();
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
    use_sampling(&s);
    return s;
}
