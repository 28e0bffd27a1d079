// Sync over loopback against connecting the same blocks offline.
//
// Chain: 20,000 forged regtest blocks of about 50 transactions each; a tenth
// of the transactions carry name operations (each claims the name its key
// committed to in the previous block and commits to a new one), the rest
// are plain payments.
//
//  - Offline reference: the blocks are connected from memory into a fresh
//    index, 500 blocks per transaction with a projection after each, the
//    way the sync driver batches its initial download.
//  - Sync: the indexer program ("vantor-indexer sync", a child process, so
//    its memory is measured alone) follows a fake peer on 127.0.0.1 that
//    serves the chain, with 500-block batches.
//
// Both run without the serve store. Prints blocks per second of each, the
// ratio sync / offline (target >= 0.7) and the child's peak resident set
// (target <= 150 MB). The run counts only when the child exits with status 0
// and its final digest equals the offline fold's; otherwise the failure is
// printed, no ratio is given and the program exits non-zero.
//
// The indexer program is looked up as $VANTOR_INDEXER_BIN, else next to or
// one directory above this program.
#include <benchmark/benchmark.h>

#include "bench/bench_verdict.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chain/coins.h"
#include "indexer/connect.h"
#include "indexer/index_db.h"
#include "registry/digest.h"
#include "registry/registry.h"
#include "tests/support/fake_peer.h"
#include "tests/support/forge.h"

namespace fs = std::filesystem;


namespace {

constexpr int kDefaultBlocks = 20000;
// VANTOR_BENCH_SYNC_BLOCKS shortens the chain for a quick look.
int block_count() {
    const char* e = std::getenv("VANTOR_BENCH_SYNC_BLOCKS");
    const int n = e ? std::atoi(e) : 0;
    return n > 0 ? n : kDefaultBlocks;
}
constexpr int kTxsPerBlock = 50;
constexpr int kNameTxs = 5;  // a tenth
constexpr int kBatch = 500;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string fresh_dir(const std::string& tag) {
    fs::path p = fs::temp_directory_path() / ("bench_sync_" + tag);
    fs::remove_all(p);
    fs::create_directories(p);
    return p.string();
}

std::vector<ForgeBytes> make_chain() {
    std::vector<ForgeKey> keys;
    for (int i = 1; i <= kNameTxs; i++) keys.push_back(forge_key(i));
    const ForgeKey payer = forge_key(50);
    ForgeChain chain = ForgeChain::regtest();
    const int blocks = block_count();
    chain.blocks.reserve(size_t(blocks));
    uint64_t salt = 0;
    auto secret_of = [](int block, int key) {
        Hash256 s{};
        std::snprintf(reinterpret_cast<char*>(s.data()), s.size(), "s-%d-%d", block, key);
        return s;
    };
    auto name_of = [](int block, int key) {
        char n[24];
        std::snprintf(n, sizeof n, "n%dk%d", block, key);
        return std::string(n);
    };
    for (int b = 1; b <= blocks; b++) {
        std::vector<ForgeTx> txs;
        txs.reserve(kTxsPerBlock);
        for (int k = 0; k < kNameTxs; k++) {
            ForgeTx t;
            t.salt = ++salt;
            t.spend_key(keys[k]);
            if (b > 1) {
                t.carrier(forge_claim(secret_of(b - 1, k), name_of(b - 1, k)), 2);
            }
            t.carrier(forge_commit(forge_commitment(secret_of(b, k), name_of(b, k), keys[k].hash)));
            txs.push_back(std::move(t));
        }
        for (int i = kNameTxs; i < kTxsPerBlock - 1; i++) {
            ForgeTx t;
            t.salt = ++salt;
            t.spend_raw({0x51});
            t.pay_key(payer.hash, 100000 + i).pay_key(keys[i % kNameTxs].hash, 5000);
            txs.push_back(std::move(t));
        }
        chain.add_block(txs);
    }
    return std::move(chain.blocks);
}

std::string digest_text(const Registry* r) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    print_digest(r, f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Connects the chain offline, batched like the initial download. Returns
// blocks per second; the digest goes to *digest.
double process_cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double offline(const std::vector<ForgeBytes>& blocks, double* cpu_s, std::string* digest) {
    const std::string dir = fresh_dir("offline");
    IndexDbPtr db = idx_db_open(dir + "/regtest.db");
    if (!db) return 0;
    const CoinProfile* coin = idx_coin_by_name("regtest");
    Registry* reg = sm_new(coin->activation_height);
    std::memcpy(reg->magic, coin->onchain_magic, 2);
    Oracle* oracle = oracle_new();
    oracle_set_subsidy(oracle, coin->subsidy);
    ConnectCtx ctx;
    idx_connect_init(&ctx, reg, db.get(), oracle, nullptr);

    const auto t0 = Clock::now();
    const double c0 = process_cpu_s();
    for (size_t i = 0; i < blocks.size();) {
        db->conn.exec("BEGIN IMMEDIATE");
        const size_t end = std::min(blocks.size(), i + kBatch);
        for (; i < end; i++)
            if (!connect_block(&ctx, int64_t(i + 1), blocks[i].data(), blocks[i].size())) {
                std::fprintf(stderr, "offline connect failed at %zu\n", i + 1);
                return 0;
            }
        ibd_commit(db.get(), nullptr);
        idx_db_project(db.get(), reg);
    }
    const double secs = seconds_since(t0);
    *cpu_s = process_cpu_s() - c0;
    *digest = digest_text(reg);
    sm_free(reg);
    oracle_free(oracle);
    db.reset();
    fs::remove_all(dir);
    return double(blocks.size()) / secs;
}

std::string indexer_bin() {
    if (const char* e = std::getenv("VANTOR_INDEXER_BIN")) return e;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "vantor-indexer";
    self[n] = '\0';
    const fs::path here = fs::path(self).parent_path();
    for (const fs::path& p : {here / "vantor-indexer", here.parent_path() / "vantor-indexer"})
        if (fs::exists(p)) return p.string();
    return "vantor-indexer";
}

// The indexer runs as a grandchild of a small launcher process forked at
// start-up, before the chain is built: a child's peak-RSS figure includes
// whatever it inherited at fork time, so forking from this (by then large)
// process would overstate it. The launcher reads "db\npeers\n" requests
// from a pipe and answers "status maxrss_kib cpu_ms\n".
struct Launcher {
    int req = -1;  // write end
    int rep = -1;  // read end
};
Launcher g_launcher;

void launcher_loop(int in, int out, const std::string& bin) {
    FILE* f = fdopen(in, "r");
    char db[4096], peers[256];
    while (f && std::fgets(db, sizeof db, f) && std::fgets(peers, sizeof peers, f)) {
        db[std::strcspn(db, "\n")] = '\0';
        peers[std::strcspn(peers, "\n")] = '\0';
        const std::string out_path = std::string(db) + ".out";
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) dup2(fd, 1);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            setenv("IDX_SYNC_BATCH_BLOCKS", std::to_string(kBatch).c_str(), 1);
            setenv("IDX_SYNC_NO_SERVE", "1", 1);
            execl(bin.c_str(), "vantor-indexer", "sync", "regtest", db, peers, static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = -1;
        rusage ru{};
        if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) status = -1;
        char line[64];
        const long cpu_ms = long(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
                            long(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
        const int n = std::snprintf(line, sizeof line, "%d %ld %ld\n", status, long(ru.ru_maxrss), cpu_ms);
        if (write(out, line, size_t(n)) != n) break;
    }
    _exit(0);
}

void launcher_start() {
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0) return;
    const std::string bin = indexer_bin();
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(a[1]);
        ::close(b[0]);
        launcher_loop(a[0], b[1], bin);
    }
    ::close(a[0]);
    ::close(b[1]);
    g_launcher.req = a[1];
    g_launcher.rep = b[0];
}

// Runs the indexer's sync pass against the fake peer. Returns blocks per
// second; the child's peak RSS (KiB), its digest lines and why it failed
// (empty when it exited with status 0) come back too.
double over_loopback(const std::vector<ForgeBytes>& blocks, long* rss_kib, double* cpu_s,
                     std::string* digest, std::string* failure) {
    const CoinProfile* coin = idx_coin_by_name("regtest");
    FakePeer peer(coin->magic);
    peer.set_chain(coin->start_hash, 0, blocks);
    const std::string dir = fresh_dir("loopback");
    const std::string db = dir + "/regtest.db";
    const std::string request = db + "\n" + peer.addr() + "\n";

    const auto t0 = Clock::now();
    if (g_launcher.req < 0 ||
        write(g_launcher.req, request.data(), request.size()) != ssize_t(request.size())) {
        *failure = "cannot reach the launcher process";
        return 0;
    }
    char line[64] = {};
    size_t got = 0;
    while (got < sizeof line - 1) {
        const ssize_t r = read(g_launcher.rep, line + got, 1);
        if (r <= 0 || line[got] == '\n') break;
        got++;
    }
    const double secs = seconds_since(t0);
    int status = -1;
    long rss = 0, cpu_ms = 0;
    std::sscanf(line, "%d %ld %ld", &status, &rss, &cpu_ms);
    *rss_kib = rss;
    *cpu_s = double(cpu_ms) / 1000.0;
    std::ifstream f(db + ".out");
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    const size_t at = text.rfind("state_digest ");
    *digest = at == std::string::npos ? std::string() : text.substr(at);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        *failure = "sync child (" + indexer_bin() + ") ended with wait status " + std::to_string(status);
    peer.stop();
    fs::remove_all(dir);
    return double(blocks.size()) / secs;
}

void BM_SyncLoopback(benchmark::State& state) {
    static const std::vector<ForgeBytes> blocks = make_chain();
    size_t bytes = 0;
    for (const ForgeBytes& b : blocks) bytes += b.size();
    for (auto _ : state) {
        std::string want, got, failure;
        long rss = 0;
        double ref_cpu = 0, sync_cpu = 0;
        const double ref = offline(blocks, &ref_cpu, &want);
        const double bps = over_loopback(blocks, &rss, &sync_cpu, &got, &failure);
        if (ref <= 0 || want.empty()) failure = "the offline reference did not connect the chain";
        if (failure.empty() && got != want)
            failure = "sync digest differs from the offline fold:\n  offline: " + want + "\n  sync:    " +
                      (got.empty() ? std::string("(none)") : got);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        const double ratio = ref > 0 ? bps / ref : 0;
        // The machine may be shared: CPU seconds of the two sides (the
        // fake peer's are not counted) show what the wall clock may hide.
        const double cpu_ratio = sync_cpu > 0 ? ref_cpu / sync_cpu : 0;
        state.counters["cpu_ratio"] = cpu_ratio;
        state.counters["sync_blocks_per_s"] = bps;
        state.counters["offline_blocks_per_s"] = ref;
        state.counters["ratio"] = ratio;
        state.counters["peak_rss_mb"] = double(rss) / 1024.0;
        std::printf(
            "sync: %d blocks (%.1f MB, %d txs each) over loopback at %.0f blocks/s; offline %.0f "
            "blocks/s; ratio %.2f (target >= 0.7); CPU %.1f s against %.1f s offline (ratio %.2f); "
            "sync peak RSS %.1f MB (target <= 150); digest matches\n",
            int(blocks.size()), double(bytes) / 1e6, kTxsPerBlock, bps, ref, ratio, sync_cpu, ref_cpu,
            cpu_ratio, double(rss) / 1024.0);
        std::fflush(stdout);
    }
}
BENCHMARK(BM_SyncLoopback)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    launcher_start();  // while this process is still small
    benchmark::Initialize(&argc, argv);
    bench_run();
    benchmark::Shutdown();
    return bench_exit();
}
