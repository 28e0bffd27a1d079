/*
 * Connects the node to the fast-sync controller. node_swap replaces the live index with a
 * downloaded one while the engine is paused. node_install_fast_sync points the node entry's hooks
 * at the process-wide controller state returned by vt_fs_global. All the hooks share that one
 * state, so the vt_fs_init hook must fill it before the others read coin, source or ca_file.
 */
#include "node/fast_sync.h"

#include <cstdio>
#include <cstdlib>

#include "chain/coins.h"
#include "fastsync/controller.h"
#include "fastsync/http.h"
#include "node/engine.h"
#include "node/services.h"
#include "serve/mempool.h"
#include "serve/server.h"

int node_swap(const char* live, const char* src, char* msg, size_t size) {
    // If the pause fails, the function returns without calling engine_resume and without touching
    // the tables.
    if (!engine_pause(30000)) {
        if (msg && size) std::snprintf(msg, size, "sync thread did not park within 30 s");
        return 0;
    }
    const char* coin = vt_fs_global()->coin.c_str();
    uint8_t magic[2];
    // When idx_coin_onchain_magic does not return 1, the swap is given a null magic.
    const bool has_magic = idx_coin_onchain_magic(coin, magic) == 1;
    const int ok = vt_snap_swap(live, src, has_magic ? magic : nullptr, &vt_snap_stop, msg, size);
    // These resets run before engine_resume, so they are all done before the engine runs again.
    if (ok) {
        // Nothing the node served or held from the old contents may outlive
        // them: stored headers and blocks, what peers were told, the pool.
        vt_snap_serve_reset(live, coin);
        idx_serve_hdr_floor.store(1);
        idx_serve_reset_seq.fetch_add(1);
        mempool_reset();
        engine_cache_reset();
    }
    engine_resume();
    return ok;
}

void node_install_fast_sync(NodeServices* svc) {
    if (!svc) return;
    svc->vt_fs_init = [](const FastSyncArgs& a) {
        FastSyncState* s = vt_fs_global();
        vt_fs_init(s, a.coin, a.coin_dir, a.db_path, a.seeds, a.exe, a.verify);
        s->ca_file = a.ca_file ? a.ca_file : "";
        // Test aid: swaps that fail part-way, to show they change nothing.
        if (const char* f = std::getenv("VANTOR_TEST_SWAP_FAIL"); f && *f)
            vt_snap_swap_fail_tests.store(std::atoi(f));
    };
    svc->vt_fs_load = [] { return vt_fs_load(vt_fs_global()); };
    svc->vt_fs_set_fetch = [](const char* url, const char* key, double now) {
        FastSyncState* s = vt_fs_global();
        // The CA path is copied into a local string first, and an empty one is passed on as null.
        const std::string ca = s->ca_file;
        vt_fs_set_fetch(s, url, key, now, ca.empty() ? nullptr : ca.c_str());
    };
    svc->vt_fs_boot = [](const char* dir, const char* sha, const char* url, const char* key, int on) {
        return vt_fs_boot(vt_fs_global(), dir, sha, url, key, on);
    };
    svc->vt_fs_serving_source = [] { return vt_fs_global()->source.c_str(); };
    // The controller's thread is given node_swap as the routine it calls to perform a swap.
    svc->vt_fs_thread_start = [] { return vt_fs_thread_start(node_swap); };
    svc->vt_fs_thread_quit = [] { vt_fs_thread_quit(); };
    svc->vt_fs_stop = [] { vt_fs_stop(vt_fs_global()); };
    svc->vt_fs_status = [](char* buf, size_t size, int* synced) { return vt_fs_published_status(buf, size, synced); };
    svc->vt_fs_child_main = [](const char* coin, const char* db, const char* seeds, int64_t stop) {
        return vt_fs_child_main(coin, db, seeds, stop);
    };
}
