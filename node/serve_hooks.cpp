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

constexpr size_t DIAL_LIST_MAX = 1024;
constexpr int SEEDS_USED = 4;
constexpr int MESH_REMEMBERED = 8;

void append(std::string* list, const std::string& entry, size_t limit) {
    if (entry.empty()) return;
    // Exact duplicates add nothing.
    size_t at = 0;
    while (at <= list->size()) {
        const size_t end = list->find(',', at);
        const std::string e = list->substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (e == entry) return;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    const size_t grown = list->size() + (list->empty() ? 0 : 1) + entry.size();
    if (grown > limit) return;
    if (!list->empty()) *list += ',';
    *list += entry;
}

// The dial list: the first four seeds, the configured peers, then up to
// eight peers of our kind that the index remembers.
std::string dial_list(const DnsnetSettings* s) {
    std::string list;
    const char* p = s->seeds;
    for (int n = 0; *p && n < SEEDS_USED;) {
        const char* end = std::strchr(p, ',');
        const std::string e(p, end ? size_t(end - p) : std::strlen(p));
        if (!e.empty()) {
            append(&list, e, DIAL_LIST_MAX);
            n++;
        }
        if (!end) break;
        p = end + 1;
    }
    for (int i = 0; i < s->npeers && i < DNSNET_PEERS_MAX; i++)
        append(&list, std::string(s->peers[i].host) + ":" + std::to_string(s->peers[i].port), 927);
    if (IndexDbPtr db = idx_db_open(s->chain_path)) {
        idx_db_peers_prune(db.get(), platform_wall_s(), 1209600, 4096);
        std::vector<std::string> mesh;
        idx_db_peers_agent(db.get(), s->mesh_prefix, &mesh, MESH_REMEMBERED);
        for (const std::string& a : mesh) append(&list, a, 940);
    }
    return list;
}

// Waits one second in 100 ms steps; false when stopped.
bool pause_1s(const std::atomic<bool>* stop) {
    for (int i = 0; i < 10; i++) {
        if (stop->load()) return false;
        platform_sleep_ms(100);
    }
    return !stop->load();
}

void serve_mesh_main(const DnsnetSettings* s, const std::atomic<bool>* stop) {
    // The chain followed may be a development chain: the engine's serve
    // store and magic are that chain's, so the server's must be too.
    const CoinProfile* chain = node_chain_profile(app_instance_by_coin(s->coin));
    if (!chain) {
        std::fprintf(stderr, "serve: no chain profile for %s \xE2\x80\x94 chain port not served\n", s->coin);
        return;
    }
    ServeOptions opt;
    opt.mark = s->mesh_prefix[0] ? s->mesh_prefix : nullptr;
    ServeHooks hooks;  // the gossip engine attaches here
    const std::string dial = dial_list(s);
    if (s->listen_port != 0)
        std::fprintf(stderr, "dnsnet: listening on chain port %u (inbound + crawl-discoverable)\n",
                     unsigned(s->listen_port));
    for (int tries = 1; !stop->load(); tries++) {
        if (idx_serve(chain->name, s->chain_path, s->listen_port, dial.c_str(), stop, &hooks, &opt) == 0)
            return;
        if (tries % 30 == 0)
            std::fprintf(stderr, "dnsnet: still waiting for chain db %s (%d tries)\n", s->chain_path, tries);
        if (!pause_1s(stop)) return;
    }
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
