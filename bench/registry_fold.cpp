// Folding cost of the registry at scale: N claims, each with its commitment in
// an earlier block, then one renewal of every name, 1,000 operations per block.
// Reports operations per second, the time ratio between 1,000,000 and 100,000
// names (linear scaling would give 10) and peak memory per name.
//
// Memory is measured two ways: the C library's in-use bytes (mallinfo2, heap
// plus mapped blocks) sampled after every block, minus the level before the
// registry existed; and the process's peak resident size (VmHWM, reset before
// each run through /proc/self/clear_refs) minus the resident size at the start.
#include <benchmark/benchmark.h>

#include "bench/bench_verdict.h"
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "chain/hash.h"
#include "registry/registry.h"

namespace {

constexpr size_t kPerBlock = 1000;
constexpr int64_t kRate = 28;  // one koinu buys one day
const uint8_t kMagic[2] = {'H', 'V'};

struct Run {
    size_t names = 0;
    double seconds = 0;      // wall time spent folding
    double cpu_seconds = 0;  // this thread's CPU time spent folding (robust on a busy machine)
    size_t ops = 0;
    double heap_bytes_per_name = 0;
    double rss_bytes_per_name = 0;
};
Run g_runs[2];

size_t heap_in_use() {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

long status_kb(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    size_t kl = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, kl) == 0) v = std::atol(line + kl);
    std::fclose(f);
    return v;
}

double thread_cpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void reset_peak_rss() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return;
    std::fputs("5", f);
    std::fclose(f);
}

// Distinct valid names: "n" followed by the index in base 36.
size_t name_of(size_t i, char* out) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char tmp[16];
    size_t n = 0;
    do {
        tmp[n++] = digits[i % 36];
        i /= 36;
    } while (i);
    out[0] = 'n';
    for (size_t k = 0; k < n; k++) out[1 + k] = tmp[n - 1 - k];
    return n + 1;
}

Hash160 owner_of(size_t i) {
    // One owner per 16 names.
    Hash160 h{};
    uint64_t o = i / 16 + 1;
    std::memcpy(h.data(), &o, 8);
    h[19] = 0x5a;
    return h;
}

void fill_commit(RegistryTx* tx, size_t i) {
    char name[16];
    size_t nl = name_of(i, name);
    Hash160 owner = owner_of(i);
    uint8_t pre[32 + 16 + 20];
    std::memset(pre, 0x42, 32);
    std::memcpy(pre + 32, name, nl);
    std::memcpy(pre + 32 + nl, owner.data(), 20);
    uint8_t p[36] = {0xFF, kMagic[0], kMagic[1], SM_OP_COMMIT};
    sha256(pre, 32 + nl + 20, p + 4);
    RegistryTxInput* in = sm_tx_input(tx);
    in->attributed = 1;
    in->owner = owner;
    sm_decode_payload(p, sizeof p, kMagic, sm_tx_carrier(tx));
}

void fill_named(RegistryTx* tx, size_t i, uint8_t op, int64_t amount) {
    uint8_t p[4 + 32 + 16] = {0xFF, kMagic[0], kMagic[1], op};
    size_t len = 4;
    if (op == SM_OP_CLAIM) {
        std::memset(p + 4, 0x42, 32);
        len += 32;
    }
    len += name_of(i, reinterpret_cast<char*>(p + len));
    RegistryTxInput* in = sm_tx_input(tx);
    in->attributed = 1;
    in->owner = owner_of(i);
    Carrier* c = sm_tx_carrier(tx);
    sm_decode_payload(p, len, kMagic, c);
    c->amount = amount;
}

Run fold(size_t n, std::vector<std::unique_ptr<RegistryTx>>& pool) {
    Run run;
    run.names = n;
    malloc_trim(0);
    size_t heap0 = heap_in_use();
    long rss0 = status_kb("VmRSS:");
    reset_peak_rss();
    size_t heap_peak = heap0;

    Registry* r = sm_new(0);
    r->magic[0] = kMagic[0];
    r->magic[1] = kMagic[1];
    int64_t height = 1, now = 1600000000;
    double secs = 0, cpu = 0;
    size_t ops = 0;

    auto fold_block = [&](size_t count) {
        double c0 = thread_cpu();
        auto t0 = std::chrono::steady_clock::now();
        sm_begin_block(r, height, now, kRate);
        for (size_t k = 0; k < count; k++) sm_apply_tx(r, pool[k].get());
        secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += thread_cpu() - c0;
        ops += count;
        height++;
        now += 60;
        for (size_t k = 0; k < count; k++) {
            sm_tx_free(pool[k].get());
            pool[k]->tx_index = static_cast<uint32_t>(k);
        }
        size_t h = heap_in_use();
        if (h > heap_peak) heap_peak = h;
    };

    // Claims: block b commits batch b and claims batch b - 1.
    size_t batches = (n + kPerBlock - 1) / kPerBlock;
    for (size_t b = 0; b <= batches; b++) {
        size_t k = 0;
        if (b < batches)
            for (size_t i = b * kPerBlock; i < std::min(n, (b + 1) * kPerBlock); i++) fill_commit(pool[k++].get(), i);
        if (b > 0)
            for (size_t i = (b - 1) * kPerBlock; i < std::min(n, b * kPerBlock); i++)
                fill_named(pool[k++].get(), i, SM_OP_CLAIM, 100);
        fold_block(k);
    }
    // One renewal of every name.
    for (size_t b = 0; b < batches; b++) {
        size_t k = 0;
        for (size_t i = b * kPerBlock; i < std::min(n, (b + 1) * kPerBlock); i++)
            fill_named(pool[k++].get(), i, SM_OP_RENEWNAME, 10);
        fold_block(k);
    }
    if (r->n_names != n) std::fprintf(stderr, "bench: expected %zu names, have %zu\n", n, r->n_names);

    long hwm = status_kb("VmHWM:");
    run.seconds = secs;
    run.cpu_seconds = cpu;
    run.ops = ops;
    run.heap_bytes_per_name = static_cast<double>(heap_peak - heap0) / static_cast<double>(n);
    run.rss_bytes_per_name = static_cast<double>(hwm - rss0) * 1024.0 / static_cast<double>(n);
    sm_free(r);
    return run;
}

void BM_RegistryFold(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    // Transaction records are reused from block to block, so their memory is
    // in place before the measurement starts.
    std::vector<std::unique_ptr<RegistryTx>> pool;
    for (size_t k = 0; k < 2 * kPerBlock; k++) pool.emplace_back(new RegistryTx());
    Run run;
    for (auto _ : state) {
        run = fold(n, pool);
        state.SetIterationTime(run.seconds);
    }
    g_runs[n >= 1000000 ? 1 : 0] = run;
    state.counters["ops_per_s"] = static_cast<double>(run.ops) / run.seconds;
    state.counters["ops_per_cpu_s"] = static_cast<double>(run.ops) / run.cpu_seconds;
    state.counters["heap_B_per_name"] = run.heap_bytes_per_name;
    state.counters["rss_B_per_name"] = run.rss_bytes_per_name;
}
BENCHMARK(BM_RegistryFold)->Arg(100000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_run();
    benchmark::Shutdown();
    const Run& a = g_runs[0];
    const Run& b = g_runs[1];
    if (!bench_failed() && (!a.ops || !b.ops)) bench_fail("registry_fold: a run folded nothing");
    if (bench_failed()) return bench_exit();
    std::printf(
        "registry_fold: 100k: %.0f ops/s (%.3f s wall, %.3f s cpu); 1M: %.0f ops/s (%.3f s wall, %.3f s cpu); "
        "time ratio 1M/100k = %.2f wall, %.2f cpu (target <= 12); peak memory per name at 1M: "
        "%.0f B heap (mallinfo2), %.0f B resident (VmHWM) (target <= 300)\n",
        static_cast<double>(a.ops) / a.seconds, a.seconds, a.cpu_seconds, static_cast<double>(b.ops) / b.seconds,
        b.seconds, b.cpu_seconds, b.seconds / a.seconds, b.cpu_seconds / a.cpu_seconds, b.heap_bytes_per_name,
        b.rss_bytes_per_name);
    return bench_exit();
}
