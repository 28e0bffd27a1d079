// How the node runs the chain-port server: the mesh thread's body, the
// status hooks of the node entry and the chain engine's wake counter.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dns/dnsnet.h"
#include "indexer/index_db.h"
#include "indexer/sync.h"
#include "chain/dev_chain.h"
#include "node/engine.h"
#include "node/serve_hooks.h"
#include "node/services.h"
#include "platform/platform.h"
#include "serve/server.h"

namespace {

void serve_mesh_main(const DnsnetSettings* s, const std::atomic<bool>* stop) {
    // The chain followed may be a development chain: the engine's serve
    // store and magic are that chain's, so the server's must be too.
    const CoinProfile* chain = node_chain_profile(app_instance_by_coin(s->coin));
    if (!chain) {
        std::fprintf(stderr, "serve: no chain profile for %s \xE2\x80\x94 chain port not served\n", s->coin);
        return;
    }
    dnsnet_net_main(s, stop, chain->name);
}

}  // namespace

void idx_serve_install_hooks(NodeServices* svc) {
    if (!svc) return;
    svc->idx_serve_listen_status = [](int* state, int* port, int* err) { idx_serve_listen_status(state, port, err); };
    svc->idx_serve_conns = [](ConnSnapshot* dst, int max) { return idx_serve_conns(dst, max); };
    svc->idx_serve_best_height = [] { return idx_serve_best_height(); };
    svc->idx_serve_set_hdr_floor = [](int64_t floor) { idx_serve_hdr_floor.store(floor); };
    dnsnet_set_mesh_main(serve_mesh_main);

    // A block a peer pushed wakes the engine for its next pass.
    EngineHooks h;
    h.wake_seq = [] { return idx_serve_stage_seq.load(); };
    engine_set_hooks(&h);
}
