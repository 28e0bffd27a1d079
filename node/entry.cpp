// Start-up, the status cycle and teardown of vantor-node.
#include "node/node.h"

#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include "chain/hash.h"   // secp_init
#include "chain/dev_chain.h"
#include "node/options.h"
#include "node/sampler.h"
#include "node/status.h"
#include "indexer/index_db.h"   // idx_hvnet_mark
#include "platform/platform.h"
#include "platform/version.h"

namespace {

constexpr int kWatchdogMs = 700;

// The run flag: 1 while the node runs; the signal handler only clears it.
volatile sig_atomic_t g_node_run = 1;

extern "C" void on_sig(int) { g_node_run = 0; }

// Teardown must not hang the browser shell: if stopping the services takes
// longer than this, the process leaves anyway (with a clean status, since
// nothing failed that the parent could act upon).
class TeardownWatchdog {
public:
    explicit TeardownWatchdog(FILE* err) : err_(err), th_([this] { run(); }) {}
    ~TeardownWatchdog() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        th_.join();
    }
    TeardownWatchdog(const TeardownWatchdog&) = delete;
    TeardownWatchdog& operator=(const TeardownWatchdog&) = delete;

private:
    void run() {
        std::unique_lock<std::mutex> lk(mu_);
        if (cv_.wait_for(lk, std::chrono::milliseconds(kWatchdogMs), [this] { return done_; })) return;
        std::fprintf(err_, "vantor-node: teardown exceeded %d ms, exiting\n", kWatchdogMs);
        std::fflush(err_);
        std::fflush(stdout);
        ::_exit(0);
    }

    FILE* err_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread th_;   // last: starts once the members above exist
};

class SignalScope {
public:
    SignalScope() {
        struct sigaction sa{};
        sa.sa_handler = on_sig;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;   // no restart: a blocking wait returns at once
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
    }
    ~SignalScope() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;

private:
    struct sigaction old_int_{};
    struct sigaction old_term_{};
};

struct Run {
    const NodeServices& svc;
    FILE* out;
    FILE* err;
    int in_fd;
    std::function<const char*(const char*)> getenv_fn;

    // A variable counts only when set and non-empty.
    const char* env(const char* name) const {
        const char* v = getenv_fn ? getenv_fn(name) : std::getenv(name);
        return (v && *v) ? v : nullptr;
    }

    void line_out(const std::string& s) const {
        std::fputs(s.c_str(), out);
        std::fputc('\n', out);
        std::fflush(out);
    }
};

int run_verify_child(const Run& r, int argc, char** argv) {
    if (argc < 7) {
        std::fputs("vantor-node: --verify-child needs <coin> <db> <seeds> <stop-height> <ibd-batch>\n", r.err);
        return 2;
    }
    if (r.svc.idx_sync_set_ibd_batch) {
        const long long b = node_leading_int(argv[6]);
        r.svc.idx_sync_set_ibd_batch(static_cast<int>(b > INT_MAX ? INT_MAX : b < INT_MIN ? INT_MIN : b));
    }
    const int64_t stop_height = std::strtoll(argv[5], nullptr, 10);
    if (!r.svc.vt_fs_child_main) {
        std::fputs("vantor-node: --verify-child is not available in this build (no fast-sync verifier)\n", r.err);
        return 1;
    }
    return r.svc.vt_fs_child_main(argv[2], argv[3], argv[4], stop_height);
}

int run_header_proof(const Run& r, int argc, char** argv) {
    if (argc < 8) {
        std::fputs("vantor-node: --header-proof needs <coin> <db> <peers> <height> <tip> <min-headers>\n", r.err);
        return 2;
    }
    char label[] = "vantor-node-proof";
    char command[] = "header-proof";
    char* args[9] = {label, command, argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], nullptr};
    if (!r.svc.indexer_main) {
        std::fputs("vantor-node: --header-proof is not available in this build (no header-proof checker)\n", r.err);
        return 1;
    }
    return r.svc.indexer_main(8, args);
}

StatusInputs gather_status(const NodeServices& svc, const AppInstance* row, const char* coin_dir, bool fs_on) {
    StatusInputs in;
    in.coin = row->coin;
    in.coin_dir = coin_dir;
    in.eng.projected_height = -1;   // as an engine without a readable index reports
    if (svc.engine_status) {
        EngineStatus e{};
        svc.engine_status(&e);
        in.eng = e;
    }
    if (svc.webproxy_status) svc.webproxy_status(&in.web);
    if (svc.engine_peers) svc.engine_peers(&in.peers_known, &in.peers_ours);
    if (svc.idx_serve_listen_status) svc.idx_serve_listen_status(&in.listen_state, &in.listen_port, &in.listen_errno);
    if (svc.idx_serve_conns) {
        ConnSnapshot snap[64];
        int n = svc.idx_serve_conns(snap, 64);
        if (n < 0) n = 0;
        if (n > 64) n = 64;
        in.conns.assign(snap, snap + n);
    }
    if (svc.idx_serve_best_height) in.serve_best_height = svc.idx_serve_best_height();
    in.lazy = svc.dns_lazy_enabled ? svc.dns_lazy_enabled() : 0;
    if (in.lazy && svc.dns_lazy_stats) svc.dns_lazy_stats(&in.lazy_stats);
    if (fs_on && svc.vt_fs_status) {
        char frag[1400];
        frag[0] = 0;
        int synced = 1;
        svc.vt_fs_status(frag, sizeof frag, &synced);
        frag[sizeof frag - 1] = 0;
        in.fs_on = true;
        in.fs_fragment = frag;
        in.fs_blocks_synced = synced != 0;
    }
    return in;
}

// One status sample from a cycle's readings.
void take_sample(const NodeServices& svc, StatusSampler* sampler, const StatusInputs& in, const NsSyncResult& ns,
                 int64_t start_wall_s) {
    NodeSample s;
    s.wall_s = platform_wall_s();
    s.start_wall_s = start_wall_s;
    node_sample_from(in, ns, node_known_height(in), &s);
    if (svc.sample_extra) svc.sample_extra(&s);
    node_sample_process(&s);
    sampler->record(s);
}

// One node per coin directory: a second would run a second fast-sync
// controller and verifier on the same files. The lock is the kernel's, so it
// goes with the process however that ends. The node's own child processes
// never take it.
struct CoinDirLock {
    int fd = -1;
    ~CoinDirLock() {
        if (fd >= 0) ::close(fd);
    }
    // 1 held, 0 held by another process, -1 cannot open the lock file.
    int take(const std::string& path) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
        return errno == EWOULDBLOCK ? 0 : -1;
    }
};

}  // namespace

void node_request_stop() { g_node_run = 0; }

int node_find_loopback_port() {
    for (int attempt = 0; attempt < 50; attempt++) {
        UniqueFd tcp = hvnet_bind_loopback(SOCK_STREAM, 0);
        if (!tcp.valid()) return 0;
        const uint16_t port = hvnet_local_port(tcp.get());
        if (port == 0) return 0;
        UniqueFd udp = hvnet_bind_loopback(SOCK_DGRAM, port);
        if (udp.valid()) return port;
    }
    return 0;
}

int node_make_coin_dir(const char* data, const char* coin, char* coin_dir, size_t size) {
    int n = std::snprintf(coin_dir, size, "%s/%s", data ? data : "", coin ? coin : "");
    if (n <= 0) {
        errno = EINVAL;
        return -1;
    }
    if (static_cast<size_t>(n) >= size - 1) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return platform_mkdir_p(coin_dir, 0755);
}

int node_main(int argc, char** argv) {
    // A child mode runs as a child of a node whose standard output may be
    // the same stream as ours: it must carry none of the child's lines, so
    // the child's standard output becomes its standard error.
    if (argc >= 2 && (std::strcmp(argv[1], "--verify-child") == 0 || std::strcmp(argv[1], "--header-proof") == 0)) {
        std::fflush(stdout);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    // Writes to a parent that went away must fail, not kill the node
    // before it can tear down.
    std::signal(SIGPIPE, SIG_IGN);
    // Signing context before any service thread exists.
    secp_init();
    return node_run(argc, argv, node_services_default(), NodeIo{});
}

int node_run(int argc, char** argv, const NodeServices& svc, const NodeIo& io) {
    Run r{svc, io.out ? io.out : stdout, io.err ? io.err : stderr, io.in_fd, io.getenv};
    FILE* err = r.err;
    g_node_run = 1;
    const int64_t start_ms = platform_mono_ms();
    const int64_t start_wall_s = platform_wall_s();

    // Child modes come first: the node starts copies of itself for them.
    if (argc >= 2 && std::strcmp(argv[1], "--verify-child") == 0) return run_verify_child(r, argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--header-proof") == 0) return run_header_proof(r, argc, argv);

    // Lazy cache defaults, then the environment, then the options.
    NodeOptions o;
    node_options_init(&o, [&r](const char* n) { return r.env(n); });
    if (int rc = node_scan_options(argc, argv, &o, err)) return rc;
    // Asked for, help and the version go to standard output.
    if (o.help || o.version) {
        if (o.help)
            node_print_help(r.out);
        else
            std::fputs("vantor-node " VANTOR_VERSION "\n", r.out);
        std::fflush(r.out);
        return 0;
    }

    if (o.lazy) {
        if (svc.dns_lazy_init) svc.dns_lazy_init(&o.lazy_conf);
        if (o.lazy_conf.cache_dir[0] && svc.dnsnet_set_lazy_cache_dir)
            svc.dnsnet_set_lazy_cache_dir(o.lazy_conf.cache_dir);
        const DnsLazyConf c = svc.dns_lazy_conf ? svc.dns_lazy_conf() : o.lazy_conf;
        const unsigned long long bit = r.env("VANTOR_NODE_LAZY_NO_SVC_BIT") ? 0ULL : 0x1000000ULL;
        std::fprintf(err,
                     "vantor-node: LAZY mode max_names=%d max_mb=%lld ttl=%ds empty_ttl=%ds max_stale=%ds "
                     "wait=%dms cache_dir=%s svc_bit=0x%llx\n",
                     c.max_names, static_cast<long long>(c.max_bytes >> 20), c.ttl_s, c.empty_ttl_s,
                     c.max_stale_s, c.wait_ms, c.cache_dir[0] ? c.cache_dir : "(data dir)", bit);
    }

    if (int rc = node_validate_options(o, err)) return rc;

    // A development chain replaces the chain followed, not the instance.
    const char* dev_chain = r.env("VANTOR_NODE_CHAIN");
    if (node_dev_chain_set(dev_chain) < 0) {
        std::fprintf(err,
                     "vantor-node: VANTOR_NODE_CHAIN=%.32s is not a known chain (use doge, tbk, testnet or "
                     "regtest)\n",
                     dev_chain);
        return 2;
    }
    if (dev_chain) std::fprintf(err, "vantor-node: development chain %s in use (VANTOR_NODE_CHAIN)\n", dev_chain);

    const AppInstance* row = app_instance_by_coin(o.only.c_str());
    if (row->peer_mark && *row->peer_mark) idx_hvnet_mark = row->peer_mark;

    // The services may keep a pointer to the row: the copy lives as long as
    // the process.
    static AppInstance s_ephemeral_row;
    if (o.ephemeral_ports) {
        s_ephemeral_row = *row;
        const int port = node_find_loopback_port();
        if (port == 0) {
            std::fputs("vantor-node: no free loopback ports\n", err);
            return 1;
        }
        s_ephemeral_row.dns_port = port;
        s_ephemeral_row.proxy_port = 0;   // the gateway binds its own, read back below
        s_ephemeral_row.pac_port = 0;
        s_ephemeral_row.pf_port = 0;
        row = &s_ephemeral_row;
    }

    const uint32_t a81_from = std::strcmp(row->coin, "doge") == 0 ? 6495000u : 1330000u;
    if (svc.dns_chain_set_a81_from) svc.dns_chain_set_a81_from(a81_from);

    char coin_dir[512];
    if (node_make_coin_dir(o.data.c_str(), row->coin, coin_dir, sizeof coin_dir) != 0) {
        std::fprintf(err, "vantor-node mkdir: %s\n", std::strerror(errno));
        return 1;
    }

    CoinDirLock dir_lock;
    const std::string lock_path = std::string(coin_dir) + "/node.lock";
    if (const int held = dir_lock.take(lock_path); held != 1) {
        if (held == 0)
            std::fprintf(err, "vantor-node: %s is in use by another node (it holds %s); one node per data directory\n",
                         coin_dir, lock_path.c_str());
        else
            std::fprintf(err, "vantor-node: cannot lock %s: %s\n", lock_path.c_str(), std::strerror(errno));
        return 1;
    }

    char db_path[600];
    std::snprintf(db_path, sizeof db_path, "%s/%s.db", coin_dir, row->coin);
    char exe[1024];
    if (platform_self_exe(exe, sizeof exe) == 0) std::snprintf(exe, sizeof exe, "%s", argc > 0 && argv[0] ? argv[0] : "");
    const std::string seeds = o.has_seeds ? o.seeds : std::string(row->seeds ? row->seeds : "");
    if (o.has_ibd_batch && svc.idx_sync_set_ibd_batch) svc.idx_sync_set_ibd_batch(o.ibd_batch);

    // Fast sync.
    auto opt = [](const std::string& s) -> const char* { return s.empty() ? nullptr : s.c_str(); };
    // Snapshots are of the chain followed: a development chain's own.
    const CoinProfile* chain = node_chain_profile(row);
    const char* fs_coin = chain ? chain->name : row->coin;
    if (svc.vt_fs_init)
        svc.vt_fs_init(FastSyncArgs{fs_coin, coin_dir, db_path, seeds.c_str(), exe, o.snapshot_verify ? 1 : 0,
                                    opt(o.snapshot_ca)});
    const int fs_loaded = svc.vt_fs_load ? svc.vt_fs_load() : 0;
    bool fs_on = fs_loaded != 0 || o.snapshot_status || !o.snapshot_url.empty() || o.snapshot_verify;
    if (fs_on && !o.snapshot_url.empty() && svc.vt_fs_set_fetch)
        svc.vt_fs_set_fetch(o.snapshot_url.c_str(), opt(o.snapshot_pubkey), platform_mono_s());
    if (!o.snapshot_pubkey.empty() && o.snapshot_url.empty())
        std::fputs("vantor-node: --snapshot-pubkey ignored (no --snapshot-url)\n", err);
    if (svc.vt_fs_boot)
        svc.vt_fs_boot(opt(o.snapshot), opt(o.snapshot_sha256), opt(o.snapshot_url), opt(o.snapshot_pubkey),
                       fs_on ? 1 : 0);
    if (!o.snapshot_sha256.empty() && o.snapshot.empty())
        std::fputs("vantor-node: --snapshot-sha256 ignored (no --snapshot <dir>)\n", err);

    // An index that a development chain wrote (or another chain's) must not
    // be folded on: the two registries would mix beyond repair.
    if (const CoinProfile* chain = node_chain_profile(row); chain && ::access(db_path, F_OK) == 0) {
        IndexDbPtr idx = idx_db_open_ro(db_path);
        std::string why;
        if (idx && !idx_db_chain_check(idx.get(), chain->start_height, chain->start_hash, &why)) {
            std::fprintf(err,
                         "vantor-node: the index %s does not descend from the start block of chain %s (%s); "
                         "refusing to open it. Move it aside, or use another data directory, to sync afresh.\n",
                         db_path, chain->name, why.c_str());
            return 1;
        }
    }

    app_set_data_base(o.data.c_str());
    if (!o.ephemeral_ports && svc.webproxy_set_combined) svc.webproxy_set_combined(1);
    if (o.zell_api && svc.webproxy_set_passthrough) svc.webproxy_set_passthrough(1);
    // A passthrough gateway accepts and closes on its TLS ports: steering a
    // browser's lookups there would lead it nowhere.
    if (o.zell_api && svc.dnsnet_set_steering) svc.dnsnet_set_steering(false);
    if (svc.dnsnet_use_chain_db) svc.dnsnet_use_chain_db(db_path);
    if (o.listen_port >= 0) ::setenv("ORBALT_DNS_LISTEN", std::to_string(o.listen_port).c_str(), 1);

    // Services, in order; a failure stops those already running.
    bool mesh_up = false, gateway_up = false, engine_up = false, fs_thread_up = false;
    auto stop_started = [&] {
        if (fs_thread_up) {
            if (svc.vt_fs_thread_quit) svc.vt_fs_thread_quit();
            if (svc.vt_fs_stop) svc.vt_fs_stop();
        }
        if (gateway_up && svc.webproxy_stop) svc.webproxy_stop();
        if (mesh_up && svc.dnsnet_stop) svc.dnsnet_stop();
        if (engine_up && svc.engine_stop) svc.engine_stop();
    };

    // The front door's pages read this; it outlives the gateway.
    static StatusSampler s_sampler;
    s_sampler.set_names(row->coin, row->tld);
    if (svc.webproxy_set_status_source) svc.webproxy_set_status_source(s_sampler.source());

    const char* mesh = row->coin;
    if (svc.dnsnet_start_inst) {
        // The mesh dials the effective --seeds list, not the table's defaults.
        AppInstance mesh_row = *row;
        mesh_row.seeds = seeds.c_str();
        mesh = svc.dnsnet_start_inst(&mesh_row);
        if (!mesh) {
            std::fputs("vantor-node: dnsnet_start_inst failed\n", err);
            return 1;
        }
        mesh_up = true;
    }
    if (svc.webproxy_start_inst) {
        if (!svc.webproxy_start_inst(row, mesh)) {
            std::fputs("vantor-node: webproxy_start_inst failed\n", err);
            stop_started();
            return 1;
        }
        gateway_up = true;
    }
    if (svc.engine_start_inst) {
        if (!svc.engine_start_inst(row, db_path, seeds.c_str())) {
            std::fputs("vantor-node: engine_start_inst failed\n", err);
            stop_started();
            return 1;
        }
        engine_up = true;
    }
    if (fs_on) {
        if (svc.vt_fs_serving_source && svc.idx_serve_set_hdr_floor) {
            const char* src = svc.vt_fs_serving_source();
            if (src && std::strcmp(src, "none") != 0) svc.idx_serve_set_hdr_floor(1);
        }
        fs_thread_up = svc.vt_fs_thread_start && svc.vt_fs_thread_start();
        fs_on = fs_thread_up;
    }

    std::fprintf(err, "vantor-node: coin=%s tld=%s dns=%d proxy=%d pac=%d pf=%d db=%s a81_from=%u\n", row->coin,
                 row->tld, row->dns_port, row->proxy_port, row->pac_port, row->pf_port, db_path, a81_from);
    if (o.ephemeral_ports && gateway_up) {
        int proxy = 0, pac = 0, pf = 0;
        if (svc.webproxy_ports) svc.webproxy_ports(&proxy, &pac, &pf);
        s_ephemeral_row.proxy_port = proxy;
        s_ephemeral_row.pac_port = pac;
        s_ephemeral_row.pf_port = pf;
        if (proxy == 0 || pac == 0) {
            std::fputs("vantor-node: proxy listeners did not bind\n", err);
            stop_started();
            return 1;
        }
    }

    // The ready line names the ports this node holds, 0 for a listener that
    // did not come up: a browser pointed at a fixed port that another local
    // user holds would hand that user its traffic.
    AppInstance ready_row = *row;
    if (svc.webproxy_ports && gateway_up) {
        int proxy = 0, pac = 0, pf = 0;
        svc.webproxy_ports(&proxy, &pac, &pf);
        ready_row.proxy_port = proxy;
        ready_row.pac_port = pac;
    }
    if (svc.dnsnet_resolver_port && mesh_up) {
        // The resolver binds on its own thread.
        int dns = 0;
        for (int i = 0; i < 30 && (dns = svc.dnsnet_resolver_port()) == 0; i++) platform_sleep_ms(100);
        ready_row.dns_port = dns;
    }
    if (o.stdio) r.line_out(node_ready_line(ready_row, o.zell_api ? 1 : 0));

    {
        SignalScope signals;
        NsSyncClock ns_clock;
        const int grace_s = node_sync_grace_from(r.env("VANTOR_NODE_SYNC_GRACE_S"));
        int64_t last_sample_ms = 0;
        // Services are read once a second for the status pages, with or
        // without the status lines; with them, the same readings serve both.
        auto cycle = [&](int64_t now) {
            StatusInputs in = gather_status(svc, row, coin_dir, fs_on);
            const NsSyncResult ns = node_namespace_synced(&ns_clock, in, now, start_ms, grace_s);
            if (last_sample_ms == 0 || now - last_sample_ms >= 1000) {
                last_sample_ms = now;
                take_sample(svc, &s_sampler, in, ns, start_wall_s);
            }
            return std::make_pair(std::move(in), ns);
        };
        if (!o.stdio) {
            while (g_node_run) {
                cycle(platform_mono_ms());
                platform_sleep_ms(1000);
            }
        } else {
            StatusEmitter emitter;
            StdinLines lines;
            bool input_open = true;
            while (g_node_run && input_open) {
                const int64_t now = platform_mono_ms();
                const auto [in, ns] = cycle(now);
                if (auto line = emitter.offer(node_status_line(in, ns), now)) r.line_out(*line);

                pollfd pfd{r.in_fd, POLLIN, 0};
                const int pr = ::poll(&pfd, 1, 250);
                if (pr > 0) {
                    char buf[StdinLines::kBuf];
                    const ssize_t n = ::read(r.in_fd, buf, sizeof buf);
                    if (n == 0) {
                        input_open = false;
                    } else if (n < 0) {
                        if (errno != EINTR && errno != EAGAIN) input_open = false;
                    } else if (lines.feed(buf, static_cast<size_t>(n)) > 0) {
                        emitter.force();
                    }
                } else if (pr < 0 && errno != EINTR) {
                    input_open = false;
                }
            }
        }

        TeardownWatchdog watchdog(err);
        // Lets tests see the watchdog at work.
        if (const char* hang = r.env("VANTOR_TEST_HANG_TEARDOWN"); hang && hang[0] == '1')
            for (;;) platform_sleep_ms(1000);
        if (fs_on) {
            if (svc.vt_fs_thread_quit) svc.vt_fs_thread_quit();
            if (svc.vt_fs_stop) svc.vt_fs_stop();
        }
        if (svc.idx_sync_request_stop) svc.idx_sync_request_stop();
        if (svc.webproxy_stop) svc.webproxy_stop();
        if (svc.dnsnet_stop) svc.dnsnet_stop();
        if (svc.engine_stop) svc.engine_stop();
    }
    return 0;
}
