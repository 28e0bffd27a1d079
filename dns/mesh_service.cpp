// The mesh thread: waits for the ownership view, opens the zone store,
// starts the gossip engine and runs the chain-port server with the engine
// attached, sweeping the store at start and then once a day.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dns/chain_view.h"
#include "dns/dnsnet.h"
#include "dns/lazy_cache.h"
#include "dns/mesh_engine.h"
#include "dns/zone_store.h"
#include "dns/zone_view.h"
#include "indexer/index_db.h"
#include "platform/platform.h"
#include "serve/server.h"

namespace {

constexpr size_t DIAL_LIST_MAX = 1024;
constexpr size_t DIAL_PEERS_UNTIL = 927;
constexpr size_t DIAL_REMEMBERED_UNTIL = 940;
constexpr int SEEDS_USED = 4;
constexpr int MESH_REMEMBERED = 8;
constexpr int64_t SWEEP_EVERY = 86400;

void append(std::string* list, const std::string& entry, size_t limit) {
    if (entry.empty()) return;
    size_t at = 0;
    while (at <= list->size()) {
        const size_t end = list->find(',', at);
        if (list->compare(at, end == std::string::npos ? std::string::npos : end - at, entry) == 0 &&
            (end == std::string::npos ? list->size() - at : end - at) == entry.size())
            return;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    const size_t grown = list->size() + (list->empty() ? 0 : 1) + entry.size();
    if (grown > limit) return;
    if (!list->empty()) *list += ',';
    *list += entry;
}

// The first four seeds, the configured peers, then up to eight peers of our
// kind that the index remembers.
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
        if (list.size() <= DIAL_PEERS_UNTIL)
            append(&list, std::string(s->peers[i].host) + ":" + std::to_string(s->peers[i].port), DIAL_LIST_MAX);
    if (IndexDbPtr db = idx_db_open(s->chain_path)) {
        idx_db_peers_prune(db.get(), platform_wall_s(), 1209600, 4096);
        std::vector<std::string> mesh;
        idx_db_peers_agent(db.get(), s->mesh_prefix, &mesh, MESH_REMEMBERED);
        for (const std::string& a : mesh)
            if (list.size() < DIAL_REMEMBERED_UNTIL) append(&list, a, DIAL_LIST_MAX);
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

struct MeshRun {
    ZoneStore* store = nullptr;
    ChainView view{};
    int64_t next_sweep = 0;
    bool lazy = false;
};

// Names held for a previous owner are reset, names no longer owned dropped.
void sweep(MeshRun* run) {
    int reset = 0;
    const int dropped = dnsnet_sweep(run->store, &run->view, &reset);
    if (reset > 0) std::fprintf(stderr, "dnsnet: sweep reset %d name(s) held for a previous owner\n", reset);
    if (dropped > 0) std::fprintf(stderr, "dnsnet: sweep dropped %d lapsed name(s)\n", dropped);
}

void* hook_up(void*, ConnSlot* conn, ServeMeshSendFn send) { return dnsnet_up(conn, send); }
void hook_msg(void*, void* handle, const char* cmd, const uint8_t* p, size_t len) {
    dnsnet_msg(static_cast<MeshPeer*>(handle), cmd, p, len);
}
void hook_down(void*, void* handle) { dnsnet_down(static_cast<MeshPeer*>(handle)); }
int64_t hook_useful_at(void*, void* handle) { return dnsnet_peer_last_useful(static_cast<MeshPeer*>(handle)); }
void hook_tick(void* user) {
    MeshRun* run = static_cast<MeshRun*>(user);
    if (run->lazy) dns_lazy_wake_drain();
    dnsnet_tick();
    const int64_t now = platform_wall_s();
    if (run->next_sweep == 0) run->next_sweep = now + SWEEP_EVERY;
    if (now >= run->next_sweep) {
        sweep(run);
        run->next_sweep = now + SWEEP_EVERY;
    }
}

}  // namespace

void dnsnet_net_main(const DnsnetSettings* s, const std::atomic<bool>* stop, const char* chain) {
    // 1. The ownership view.
    MeshRun run;
    SpTestView* tv = nullptr;
    DnsChain* dc = nullptr;
    for (int tries = 1;; tries++) {
        if (stop->load()) return;
        if (s->test_view[0]) {
            tv = sp_view_open_test_arg(s->test_view);
            if (tv) {
                sp_view_oracle(&run.view, tv);
                break;
            }
        } else {
            dc = dns_chain_open(s->chain_path);
            if (dc) {
                dns_chain_oracle(&run.view, dc);
                break;
            }
        }
        if (tries % 30 == 0)
            std::fprintf(stderr, "dnsnet: still waiting for chain db %s (%d tries)\n", s->chain_path, tries);
        if (!pause_1s(stop)) return;
    }
    auto close_view = [&] {
        if (tv) sp_view_close(tv);
        if (dc) dns_chain_close(dc);
    };

    // 2. The zone store, 3. the engine.
    run.store = sp_state_open(s->store_path);
    if (!run.store) {
        std::fprintf(stderr, "dnsnet: FATAL zone store open failed: %s\n", s->store_path);
        close_view();
        return;
    }
    // In lazy mode the store's names are adopted by the engine: lapsed and
    // reset names must be settled before, so the cache counts what is there.
    const int lazy = dns_lazy_enabled();
    if (lazy) sweep(&run);
    if (!dnsnet_init(run.store, &run.view, lazy)) {
        std::fprintf(stderr, "dnsnet: FATAL gossip engine tables could not be allocated\n");
        sp_state_close(run.store);
        close_view();
        return;
    }
    // Data held for owners the chain no longer names is neither served nor
    // announced; reset it now rather than waiting for the first admission.
    if (!lazy) sweep(&run);

    // 4. Dial list, 5. the server's calls.
    const std::string dial = dial_list(s);
    dnsnet_set_misbehave(serve_mesh_misbehave);
    dnsnet_set_peer_services(idx_serve_peer_services);
    // A lazy node tells its peers, so that they spare it anti-entropy pages.
    if (lazy && !s->lazy_no_svc_bit) idx_serve_extra_services.fetch_or(DNSNET_LAZY_SVC);
    if (s->listen_port != 0)
        std::fprintf(stderr, "dnsnet: listening on chain port %u (inbound + crawl-discoverable)\n",
                     unsigned(s->listen_port));

    // 7. The chain-port server with the engine attached.
    ServeHooks hooks;
    hooks.up = hook_up;
    hooks.msg = hook_msg;
    hooks.down = hook_down;
    hooks.useful_at = hook_useful_at;
    hooks.tick = hook_tick;
    run.lazy = lazy != 0;
    hooks.user = &run;
    ServeOptions opt;
    opt.mark = s->mesh_prefix[0] ? s->mesh_prefix : nullptr;
    // The engine paces pulls in steps of 100 ms; the loop must turn that often.
    opt.poll_ms = 100;
    // A lookup waiting for a zone wakes the loop, so the fetch starts now.
    opt.wake_fd = lazy ? dns_lazy_wake_fd() : -1;
    for (int tries = 1; !stop->load(); tries++) {
        if (idx_serve(chain, s->chain_path, s->listen_port, dial.c_str(), stop, &hooks, &opt) == 0) break;
        if (tries % 30 == 0)
            std::fprintf(stderr, "dnsnet: still waiting for chain db %s (%d tries)\n", s->chain_path, tries);
        if (!pause_1s(stop)) break;
    }

    // 8. Close.
    dnsnet_shutdown();
    sp_state_close(run.store);
    close_view();
}
