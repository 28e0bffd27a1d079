// Zone admission throughput on the node's path: valid operations admitted
// into a fresh store, ownership and anchors judged by the view over an index
// database (forged chain: 10,000 names claimed by 64 owner keys), against
// the cost of verifying the same signatures alone, measured in the same run.
//
//  - Batched per message: 100,000 operations, each name's ten in one store
//    batch, as the gossip engine admits one data message.
//  - One at a time: the first 10,000 of them, each in its own transaction,
//    as `vantor-zone admit` does.
//
// Also the load of one name's zone with 50 records. Every operation must be
// admitted: a refusal fails the run (the first reason is printed), and no
// ratio is given then.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_verdict.h"
#include "dns/chain_view.h"
#include "dns/zone_build.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"
#include "dns/zone_view.h"
#include "support/forge_index.h"

namespace {

// 10,000 names with ten operations each make the 100,000 operations of the batched run. kSingleOps
// takes the first 10,000 of them, which belong to the first 1,000 names.
constexpr int kNames = 10000;
constexpr int kOpsPerName = 10;
// Names go round-robin over the 64 owner keys, so name n is signed by owner n % 64 (name 130 by
// owner 2).
constexpr int kOwners = 64;
constexpr size_t kSingleOps = 10000;
constexpr int kZoneRecords = 50;

// Built once by work() and shared by every benchmark. A non-empty error means the rest may be
// incomplete, and each benchmark then skips.
struct Workload {
    std::filesystem::path dir;
    std::string error;                       // why the workload could not be made
    DnsChain* chain = nullptr;
    ChainView view;                          // over the index database
    std::vector<std::vector<uint8_t>> ops;   // name by name, kOpsPerName each
    std::vector<ZoneOp> parsed;              // for verification alone
    ZoneSigner site_owner;                   // owns "site", for the zone load
    uint32_t tip = 0;
};

ZoneSigner signer_of(const ForgeKey& k) {
    ZoneSigner s;
    zone_signer_init(&s, k.secret);
    return s;
}

std::string name_of(int n) {
    char b[16];
    std::snprintf(b, sizeof b, "name%05d", n);
    return b;
}

Workload& work() {
    // Built on first use and kept for the life of the process, so forging the index and signing
    // every operation is paid once, before the first benchmark's timed loop.
    static Workload* w = [] {
        auto* w = new Workload;
        char tmpl[] = "/tmp/zone-bench-XXXXXX";
        w->dir = mkdtemp(tmpl);
        std::vector<ForgeKey> owners;
        for (int i = 0; i < kOwners; i++) owners.push_back(forge_key(i + 1));
        std::vector<ForgeClaim> claims;
        for (int n = 0; n < kNames; n++) claims.push_back({name_of(n), owners[n % kOwners]});
        const ForgeKey site_key = forge_key(100);
        // 'site' is claimed by a key outside the 64 owners, so only BM_ZoneLoad50 writes under it.
        claims.push_back({"site", site_key});
        const std::string index = (w->dir / "regtest.db").string();
        std::fprintf(stderr, "zone_admit: forging an index with %d names...\n", kNames + 1);
        const ForgeIndexResult fr = forge_index_with_claims(index, claims);
        if (!fr.ok) {
            w->error = "index: " + fr.error;
            return w;
        }
        w->tip = static_cast<uint32_t>(fr.tip);
        w->chain = dns_chain_open(index.c_str());
        if (w->chain == nullptr) {
            w->error = "cannot open the index view";
            return w;
        }
        dns_chain_oracle(&w->view, w->chain);
        w->site_owner = signer_of(site_key);

        std::vector<ZoneSigner> signers;
        for (const ForgeKey& k : owners) signers.push_back(signer_of(k));
        for (int n = 0; n < kNames; n++) {
            for (int k = 0; k < kOpsPerName; k++) {
                // A name's ten operations anchor at tip - 10 through tip - 1. With tip 200 they
                // anchor at 190 through 199. Each anchor needs a block hash from the view, so one
                // missing header aborts the whole workload.
                const uint32_t anchor = w->tip - kOpsPerName + static_cast<uint32_t>(k);
                uint8_t hash[32];
                if (w->view.header(w->view.ctx, anchor, hash) != 1) {
                    w->error = "the index has no block hash at " + std::to_string(anchor);
                    return w;
                }
                ZoneRecord r;
                char label[8], ip[24];
                std::snprintf(label, sizeof label, "h%d", k);
                std::snprintf(ip, sizeof ip, "10.%d.%d.%d", n >> 8, n & 255, k);
                zone_record_make(label, "A", ip, 300, &r, nullptr);
                std::vector<uint8_t> o;
                zone_op_put(signers[n % kOwners], name_of(n).c_str(), anchor, hash, r, &o);
                // Operations are appended name by name, so ops[10n] to ops[10n + 9] belong to name
                // n. admit_run relies on this order to batch per name.
                w->ops.push_back(std::move(o));
            }
        }
        // Parsed copies let the verify-only benchmark check signatures without touching the store
        // or the chain view.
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

struct Timing {
    double wall = 0, cpu = 0;
    size_t ops = 0;
};
// These are globals because each benchmark records its figures here and main prints the comparison
// after all have run. A benchmark that was skipped leaves its Timing at zero.
Timing g_batched, g_single, g_verify;
double g_zone_us = 0, g_zone_cpu_us = 0;

void remove_store(const std::string& path) {
    // Removing the store together with its -wal and -shm companions means reopening the same path
    // starts empty. A file that does not exist is simply passed over.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// Admits the first `count` operations into a fresh store, batched per name
// or one at a time. Empty on success, else the first refusal.
std::string admit_run(benchmark::State& st, size_t count, bool batched, Timing* t) {
    Workload& w = work();
    const std::string path = (w.dir / (batched ? "batched.db" : "single.db")).string();
    remove_store(path);
    ZoneStore* s = sp_state_open(path.c_str());
    if (s == nullptr) return "cannot open the zone store";
    std::string failure;
    size_t admitted = 0;
    char msg[128];
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_now();
    // Stepping by ten keeps each batch to one name's operations. The inner bound j < count cuts
    // the last group short when count is not a multiple of ten.
    for (size_t i = 0; i < count; i += kOpsPerName) {
        if (batched) sp_state_batch_begin(s);
        for (size_t j = i; j < i + kOpsPerName && j < count; j++) {
            // Cleared so that a refusal which writes no reason yields an empty reason rather than
            // the previous one.
            msg[0] = 0;
            const int r = sp_state_admit(s, &w.view, ZONE_BUDGET, ZONE_SCOPE_BIT, w.ops[j].data(), w.ops[j].size(),
                                         msg, sizeof msg);
            if (r == SP_ADMITTED)
                admitted++;
            else if (failure.empty())
                failure = "operation " + std::to_string(j) + " not admitted (" + std::to_string(r) + "): " + msg;
        }
        // A failed commit is reported only if no operation was refused before it.
        if (batched && !sp_state_batch_end(s) && failure.empty()) failure = "a batch did not commit";
    }
    // Times are taken before the store is closed, so closing and removal are left out. PauseTiming
    // also keeps them out of the framework's own figure.
    t->cpu = cpu_now() - c0;
    t->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t->ops = admitted;
    st.PauseTiming();
    sp_state_close(s);
    remove_store(path);
    st.ResumeTiming();
    if (failure.empty() && admitted != count) failure = "only " + std::to_string(admitted) + " admitted";
    return failure;
}

void BM_AdmitBatchedPerMessage(benchmark::State& st) {
    Workload& w = work();
    if (!w.error.empty()) return st.SkipWithError(w.error.c_str());
    std::string failure;
    // With Iterations(1) the loop body runs once, so g_batched holds exactly that run.
    for (auto _ : st) failure = admit_run(st, w.ops.size(), true, &g_batched);
    if (!failure.empty()) return st.SkipWithError(("batched: " + failure).c_str());
    st.counters["ops_per_s"] = double(g_batched.ops) / g_batched.wall;
}

void BM_AdmitOneAtATime(benchmark::State& st) {
    Workload& w = work();
    if (!w.error.empty()) return st.SkipWithError(w.error.c_str());
    std::string failure;
    // With the full workload this admits 10,000 operations, each committed on its own.
    for (auto _ : st) failure = admit_run(st, std::min(kSingleOps, w.ops.size()), false, &g_single);
    if (!failure.empty()) return st.SkipWithError(("one at a time: " + failure).c_str());
    st.counters["ops_per_s"] = double(g_single.ops) / g_single.wall;
}

void BM_VerifySignaturesOnly(benchmark::State& st) {
    Workload& w = work();
    if (!w.error.empty()) return st.SkipWithError(w.error.c_str());
    size_t ok = 0;
    for (auto _ : st) {
        ok = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_now();
        // The verify results are summed, and the check below treats ok == parsed.size() as every
        // signature having verified.
        for (const ZoneOp& op : w.parsed) ok += sp_ecdsa_verify(op.op_id, op.sig, op.pubkey, 33);
        g_verify.cpu = cpu_now() - c0;
        g_verify.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    g_verify.ops = ok;
    if (ok != w.parsed.size()) return st.SkipWithError("a signature did not verify");
    st.counters["verifies_per_s"] = double(ok) / g_verify.wall;
}

void BM_ZoneLoad50(benchmark::State& st) {
    Workload& w = work();
    if (!w.error.empty()) return st.SkipWithError(w.error.c_str());
    // The framework may call this more than once; start from an empty store.
    const std::string path = (w.dir / "zone50.db").string();
    remove_store(path);
    ZoneStore* s = sp_state_open(path.c_str());
    uint8_t hash[32];
    // All 50 records share one anchor one block below the tip, and the hash fetched for that
    // anchor goes into each put.
    const uint32_t anchor = w.tip - 1;
    w.view.header(w.view.ctx, anchor, hash);
    int held = 0;
    for (int i = 0; i < kZoneRecords; i++) {
        ZoneRecord r;
        char label[8], ip[24];
        std::snprintf(label, sizeof label, "r%02d", i);
        std::snprintf(ip, sizeof ip, "10.0.0.%d", i);
        zone_record_make(label, "A", ip, 300, &r, nullptr);
        std::vector<uint8_t> o;
        zone_op_put(w.site_owner, "site", anchor, hash, r, &o);
        // held counts admissions, so a refused put is caught after the timed loop rather than
        // inside it.
        held += sp_state_admit(s, &w.view, ZONE_BUDGET, ZONE_SCOPE_BIT, o.data(), o.size(), nullptr, 0) == SP_ADMITTED;
    }
    auto zv = std::make_unique<ZoneView>();
    int count = 0;
    for (auto _ : st) {
        // Each iteration loads the whole zone of 'site' into zv. DoNotOptimize keeps the compiler
        // from dropping the load.
        count = dns_state_zone(s, "site", zv.get());
        benchmark::DoNotOptimize(zv->count);
    }
    st.counters["records"] = count;
    // Both must be 50: every put admitted and every record returned by the load.
    if (held != kZoneRecords || count != kZoneRecords) {
        sp_state_close(s);
        return st.SkipWithError("the zone does not hold 50 records");
    }
    // Per-call time in microseconds, measured over a fixed loop.
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_now();
    // A fixed 2,000 calls give the per-call figures that main prints, whatever iteration count the
    // framework chose above.
    for (int i = 0; i < 2000; i++) dns_state_zone(s, "site", zv.get());
    g_zone_cpu_us = (cpu_now() - c0) * 1e6 / 2000;
    g_zone_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / 2000;
    sp_state_close(s);
}

BENCHMARK(BM_AdmitBatchedPerMessage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdmitOneAtATime)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifySignaturesOnly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Without Iterations, this benchmark lets the framework choose how many loads to time.
BENCHMARK(BM_ZoneLoad50)->Unit(benchmark::kMicrosecond);

void print_admission(const char* how, const Timing& t, double verify_wall_per_op, double verify_cpu_per_op,
                     const char* target) {
    const double n = double(t.ops);
    // The ratio is verify-only time for n operations over admission time. At 40 us per verify and
    // 10,000 operations admitted in 0.8 s, it is 40e-6 * 10000 / 0.8 = 0.5, so verification is
    // half the cost of admission.
    std::printf("zone_admit: %s: %zu ops: %.0f ops/s wall (%.1f us/op), %.0f ops/s cpu; ratio verify-only time / "
                "admission time = %.2f wall, %.2f cpu%s\n",
                how, t.ops, n / t.wall, 1e6 * t.wall / n, n / t.cpu, verify_wall_per_op * n / t.wall,
                verify_cpu_per_op * n / t.cpu, target);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Unknown command-line flags end the run with status 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench_run();
    benchmark::Shutdown();
    // Returns the workload the benchmarks built, or builds it here if none of them called work().
    Workload& w = work();
    // A figure left at zero means its benchmark was skipped or filtered out. That fails the run
    // even when no benchmark reported an error.
    if (!bench_failed() && !(g_batched.wall > 0 && g_single.wall > 0 && g_verify.wall > 0 && g_zone_us > 0))
        bench_fail("zone_admit: a figure was not measured");
    if (!bench_failed()) {
        // Per-verify wall and CPU seconds, which print_admission scales by each run's operation
        // count.
        const double vw = g_verify.wall / double(g_verify.ops), vc = g_verify.cpu / double(g_verify.ops);
        std::printf("zone_admit: %d names, %d owners, ownership and anchors from the index database view\n", kNames,
                    kOwners);
        std::printf("zone_admit: signature verification alone: %.0f verifies/s wall (%.1f us/op), %.0f verifies/s cpu\n",
                    1 / vw, 1e6 * vw, 1 / vc);
        print_admission("batched per message (mesh, 10 ops a batch)", g_batched, vw, vc, " (target >= 0.5)");
        print_admission("one at a time (vantor-zone admit)", g_single, vw, vc, "");
        std::printf("zone_load: one name with 50 records: %.2f us per load wall, %.2f us cpu\n", g_zone_us,
                    g_zone_cpu_us);
    }
    dns_chain_close(w.chain);
    std::error_code ec;
    // The error_code form keeps a failed removal of the temporary directory from throwing at exit.
    std::filesystem::remove_all(w.dir, ec);
    return bench_exit();
}
