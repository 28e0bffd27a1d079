// Zone admission throughput: 100,000 valid operations over 10,000 names
// admitted into a fresh store in batches (as the gossip engine admits one
// data message per batch), against the cost of verifying their signatures
// alone, measured in the same run. Also the load of one name's zone with 50
// records. Prints summary lines with the figures and the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dns/chain_view.h"
#include "dns/zone_build.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"
#include "dns/zone_view.h"

namespace {

constexpr int kNames = 10000;
constexpr int kOpsPerName = 10;
constexpr int kOwners = 64;
constexpr int kBatch = 500;
constexpr uint32_t kTip = 100;

struct Workload {
    std::filesystem::path dir;
    std::string owners_file;
    std::vector<std::vector<uint8_t>> ops;  // interleaved across names
    std::vector<ZoneOp> parsed;              // for verification alone
};

Workload& work() {
    static Workload* w = [] {
        auto* w = new Workload;
        char tmpl[] = "/tmp/zone-bench-XXXXXX";
        w->dir = mkdtemp(tmpl);
        w->owners_file = (w->dir / "owners.txt").string();
        std::vector<ZoneSigner> owners(kOwners);
        for (int i = 0; i < kOwners; i++) {
            uint8_t sec[32] = {};
            sec[30] = 1;
            sec[31] = static_cast<uint8_t>(i + 1);
            zone_signer_init(&owners[i], sec);
        }
        FILE* f = std::fopen(w->owners_file.c_str(), "w");
        std::vector<std::string> names;
        for (int n = 0; n < kNames; n++) {
            char name[16];
            std::snprintf(name, sizeof name, "name%05d", n);
            names.emplace_back(name);
            uint8_t h[20];
            sp_hash160(owners[n % kOwners].pubkey, 33, h);
            std::fprintf(f, "%s ", name);
            for (uint8_t b : h) std::fprintf(f, "%02x", b);
            std::fprintf(f, "\n");
        }
        std::fclose(f);
        uint8_t hash[32];
        for (int k = 0; k < kOpsPerName; k++) {
            const uint32_t anchor = 50 + static_cast<uint32_t>(k);
            sp_view_test_hash(anchor, hash);
            for (int n = 0; n < kNames; n++) {
                ZoneRecord r;
                char label[8], ip[24];
                std::snprintf(label, sizeof label, "h%d", k);
                std::snprintf(ip, sizeof ip, "10.%d.%d.%d", n >> 8, n & 255, k);
                zone_record_make(label, "A", ip, 300, &r, nullptr);
                std::vector<uint8_t> o;
                zone_op_put(owners[n % kOwners], names[n].c_str(), anchor, hash, r, &o);
                w->ops.push_back(std::move(o));
            }
        }
        w->parsed.resize(w->ops.size());
        for (size_t i = 0; i < w->ops.size(); i++)
            sp_state_op_parse(w->ops[i].data(), w->ops[i].size(), &w->parsed[i]);
        return w;
    }();
    return *w;
}

// The machine may be shared: wall time and this thread's CPU time are both
// reported, and the ratio is given for each.
double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double g_admit_s = 0, g_verify_s = 0, g_zone_us = 0;
double g_admit_cpu = 0, g_verify_cpu = 0, g_zone_cpu_us = 0;
int g_admitted = 0;

void BM_AdmitValidOps(benchmark::State& st) {
    Workload& w = work();
    int run = 0;
    for (auto _ : st) {
        st.PauseTiming();
        const std::string path = (w.dir / ("admit-" + std::to_string(run++) + ".db")).string();
        ZoneStore* s = sp_state_open(path.c_str());
        SpTestView* tv = sp_view_open_test(w.owners_file.c_str(), kTip);
        ChainView view;
        sp_view_oracle(&view, tv);
        int ok = 0;
        st.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_now();
        for (size_t i = 0; i < w.ops.size(); i += kBatch) {
            sp_state_batch_begin(s);
            for (size_t j = i; j < i + kBatch && j < w.ops.size(); j++)
                ok += sp_state_admit(s, &view, ZONE_BUDGET, ZONE_SCOPE_BIT, w.ops[j].data(),
                                     w.ops[j].size(), nullptr, 0) == SP_ADMITTED;
            sp_state_batch_end(s);
        }
        const auto t1 = std::chrono::steady_clock::now();
        g_admit_cpu = cpu_now() - c0;
        st.PauseTiming();
        g_admit_s = std::chrono::duration<double>(t1 - t0).count();
        g_admitted = ok;
        sp_state_close(s);
        sp_view_close(tv);
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
        std::filesystem::remove(path + "-shm");
        st.ResumeTiming();
    }
    st.counters["ops_per_s"] = g_admitted / g_admit_s;
    if (g_admitted != static_cast<int>(w.ops.size())) st.SkipWithError("not every operation was admitted");
}

void BM_VerifySignaturesOnly(benchmark::State& st) {
    Workload& w = work();
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_now();
        int ok = 0;
        for (const ZoneOp& op : w.parsed) ok += sp_ecdsa_verify(op.op_id, op.sig, op.pubkey, 33);
        g_verify_cpu = cpu_now() - c0;
        const auto t1 = std::chrono::steady_clock::now();
        g_verify_s = std::chrono::duration<double>(t1 - t0).count();
        benchmark::DoNotOptimize(ok);
    }
    st.counters["verifies_per_s"] = w.parsed.size() / g_verify_s;
}

void BM_ZoneLoad50(benchmark::State& st) {
    Workload& w = work();
    // The framework may call this more than once; start from an empty store.
    const std::string path = (w.dir / "zone50.db").string();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    ZoneStore* s = sp_state_open(path.c_str());
    uint8_t sec[32] = {};
    sec[31] = 77;
    ZoneSigner owner;
    zone_signer_init(&owner, sec);
    uint8_t h[20];
    sp_hash160(owner.pubkey, 33, h);
    const std::string list = (w.dir / "one.txt").string();
    FILE* f = std::fopen(list.c_str(), "w");
    std::fprintf(f, "site ");
    for (uint8_t b : h) std::fprintf(f, "%02x", b);
    std::fprintf(f, "\n");
    std::fclose(f);
    SpTestView* tv = sp_view_open_test(list.c_str(), kTip);
    ChainView view;
    sp_view_oracle(&view, tv);
    uint8_t hash[32];
    sp_view_test_hash(60, hash);
    int held = 0;
    for (int i = 0; i < 50; i++) {
        ZoneRecord r;
        char label[8], ip[24];
        std::snprintf(label, sizeof label, "r%02d", i);
        std::snprintf(ip, sizeof ip, "10.0.0.%d", i);
        zone_record_make(label, "A", ip, 300, &r, nullptr);
        std::vector<uint8_t> o;
        zone_op_put(owner, "site", 60, hash, r, &o);
        held += sp_state_admit(s, &view, ZONE_BUDGET, ZONE_SCOPE_BIT, o.data(), o.size(), nullptr, 0) == SP_ADMITTED;
    }
    auto zv = std::make_unique<ZoneView>();
    int count = 0;
    for (auto _ : st) {
        count = dns_state_zone(s, "site", zv.get());
        benchmark::DoNotOptimize(zv->count);
    }
    st.counters["records"] = count;
    if (held != 50 || count != 50) st.SkipWithError("zone does not hold 50 records");
    // Per-call time in microseconds, measured over a fixed loop.
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_now();
    for (int i = 0; i < 2000; i++) dns_state_zone(s, "site", zv.get());
    g_zone_cpu_us = (cpu_now() - c0) * 1e6 / 2000;
    g_zone_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / 2000;
    sp_state_close(s);
    sp_view_close(tv);
}

BENCHMARK(BM_AdmitValidOps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifySignaturesOnly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZoneLoad50)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Workload& w = work();
    const size_t n = w.ops.size();
    if (g_admit_s > 0 && g_verify_s > 0) {
        std::printf("zone_admit: %zu ops over %d names, batches of %d: %.0f ops/s wall (%.1f us/op), "
                    "%.0f ops/s cpu\n",
                    n, kNames, kBatch, g_admitted / g_admit_s, 1e6 * g_admit_s / n, g_admitted / g_admit_cpu);
        std::printf("zone_admit: signature verification alone: %.0f verifies/s wall (%.1f us/op), "
                    "%.0f verifies/s cpu\n",
                    n / g_verify_s, 1e6 * g_verify_s / n, n / g_verify_cpu);
        std::printf("zone_admit: ratio verify-only time / admission time = %.2f wall, %.2f cpu (target >= 0.5)\n",
                    g_verify_s / g_admit_s, g_verify_cpu / g_admit_cpu);
    }
    if (g_zone_us > 0)
        std::printf("zone_load: one name with 50 records: %.2f us per load wall, %.2f us cpu\n", g_zone_us,
                    g_zone_cpu_us);
    std::error_code ec;
    std::filesystem::remove_all(w.dir, ec);
    return 0;
}
