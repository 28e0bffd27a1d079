#include "node/services.h"

#include <memory>
#include <mutex>

#include "fastsync/commands.h"
#include "indexer/net.h"
#include "indexer/sync.h"
#include "node/engine.h"
#include "node/serve_hooks.h"
#include "dns/dnsnet.h"
#include "tls/webproxy.h"

namespace {

struct LazyStub {
    std::mutex mu;
    bool enabled = false;
    DnsLazyConf conf{};
};

void use_lazy_stub(NodeServices* s) {
    auto st = std::make_shared<LazyStub>();
    dns_lazy_conf_default(&st->conf);
    s->dns_lazy_init = [st](const DnsLazyConf* c) {
        std::lock_guard<std::mutex> lk(st->mu);
        if (c) st->conf = *c;
        dns_lazy_conf_clamp(&st->conf);
        st->enabled = true;
    };
    s->dns_lazy_enabled = [st]() {
        std::lock_guard<std::mutex> lk(st->mu);
        return st->enabled ? 1 : 0;
    };
    s->dns_lazy_conf = [st]() {
        std::lock_guard<std::mutex> lk(st->mu);
        return st->conf;
    };
    s->dns_lazy_stats = [](DnsLazyStats* out) { *out = DnsLazyStats{}; };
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

}  // namespace

NodeServices node_services_default() {
    NodeServices s;
    use_lazy_stub(&s);
    use_engine(&s);
    dnsnet_install_hooks(&s);
    idx_serve_install_hooks(&s);
    webproxy_install_hooks(&s);
    return s;
}
