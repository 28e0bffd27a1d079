// The services the node entry starts, stops and reads, as a table of hooks.
// An empty hook means the service is not part of this build: the entry skips
// starting and stopping it, and its status reads as "not running" (zeros).
// Each subsystem fills its hooks with its own functions as it is linked in, so
// the status line always shows what the services themselves report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "node/lazy_conf.h"
#include "node/status.h"
#include "tls/status_page.h"
#include "platform/app_instance.h"

// Arguments the fast-sync controller is initialised with.
struct FastSyncArgs {
    const char* coin;
    const char* coin_dir;
    const char* db_path;
    const char* seeds;
    const char* exe;
    int verify;
    // Trust anchors for an https:// snapshot server without a pinned key
    // (null: the system store).
    const char* ca_file = nullptr;
};

struct NodeServices {
    // Lazy zone cache.
    std::function<void(const DnsLazyConf*)> dns_lazy_init;
    std::function<int()> dns_lazy_enabled;
    std::function<DnsLazyConf()> dns_lazy_conf;
    std::function<void(DnsLazyStats*)> dns_lazy_stats;

    // Chain ownership view: the epoch-floor activation height.
    std::function<void(uint32_t)> dns_chain_set_a81_from;

    // Zone mesh and resolver. dnsnet_start_inst returns the mesh handle (the
    // coin code) or null.
    std::function<void(const char*)> dnsnet_set_lazy_cache_dir;
    std::function<void(const char*)> dnsnet_use_chain_db;
    std::function<const char*(const AppInstance*)> dnsnet_start_inst;
    std::function<void()> dnsnet_stop;
    std::function<void(bool)> dnsnet_set_steering;
    // The resolver's bound port; 0 until bound, or when it could not bind.
    std::function<int()> dnsnet_resolver_port;

    // Web gateway. webproxy_start_inst returns true when the gateway runs.
    std::function<void(int)> webproxy_set_combined;
    std::function<void(int)> webproxy_set_passthrough;
    std::function<bool(const AppInstance*, const char* mesh)> webproxy_start_inst;
    std::function<void()> webproxy_stop;
    std::function<void(int* proxy, int* pac, int* pf)> webproxy_ports;
    std::function<void(WebproxyStatus*)> webproxy_status;
    // The status the front door's pages and metrics show (set before start).
    std::function<void(const StatusSource*)> webproxy_set_status_source;
    // What a status sample takes beyond the status line: the mesh thread's
    // published counters, the resolver's answers, the sync driver's block
    // counts and the zone store's size.
    std::function<void(NodeSample*)> sample_extra;

    // Chain engine. engine_start_inst returns a non-null handle on success.
    std::function<const char*(const AppInstance*, const char* db, const char* seeds)> engine_start_inst;
    std::function<void()> engine_stop;
    std::function<void(EngineStatus*)> engine_status;
    // Rows of the peers table, and those carrying the peer mark.
    std::function<void(int* known, int* ours)> engine_peers;

    // Chain-port server and sync driver.
    std::function<void(int* state, int* port, int* err)> idx_serve_listen_status;
    std::function<int(ConnSnapshot* dst, int max)> idx_serve_conns;
    std::function<int64_t()> idx_serve_best_height;
    std::function<void(int64_t)> idx_serve_set_hdr_floor;
    std::function<void()> idx_sync_request_stop;      // raises idx_sync_stop
    std::function<void(int)> idx_sync_set_ibd_batch;
    // Runs an indexer command in-process (argument vector as for a program).
    std::function<int(int argc, char** argv)> indexer_main;

    // Fast-sync controller. The controller state lives behind these hooks.
    std::function<void(const FastSyncArgs&)> vt_fs_init;
    std::function<int()> vt_fs_load;
    std::function<void(const char* url, const char* key, double now_s)> vt_fs_set_fetch;
    std::function<int(const char* dir, const char* sha256, const char* url, const char* key, int on)> vt_fs_boot;
    std::function<const char*()> vt_fs_serving_source;   // "none", "bundled", "downloaded"
    // Publishes the controller state for readers and starts the controller
    // thread; false when the thread cannot start.
    std::function<bool()> vt_fs_thread_start;
    // Raises the quit flag and the snapshot stop flag and joins the thread.
    std::function<void()> vt_fs_thread_quit;
    std::function<void()> vt_fs_stop;
    // Under the fast-sync lock: renders the status fragment into buf and
    // reports whether the served blocks count as synced.
    std::function<int(char* buf, size_t size, int* blocks_synced)> vt_fs_status;
    // Body of the --verify-child mode.
    std::function<int(const char* coin, const char* db, const char* seeds, int64_t stop_height)> vt_fs_child_main;
};

// The services of this build. Each call gives a fresh table.
NodeServices node_services_default();
