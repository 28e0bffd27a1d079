// Registry fingerprints over a registry of 1,000,000 names (plus commitments
// and mutation marks in proportion), in shuffled array order so the digest's
// sorting does real work.
#include <benchmark/benchmark.h>

#include "bench/bench_verdict.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "registry/digest.h"
#include "registry/registry.h"

namespace {

constexpr size_t kNames = 1000000;
constexpr size_t kCommits = 10000;
constexpr size_t kMarks = 200000;

// Holds the one registry every benchmark reads. `reg` points into this object's own vectors, so a
// BigState must stay where it was built. A copy or move would leave `reg` aimed at the source's
// buffers.
struct BigState {
    std::vector<NameRow> names;
    std::vector<CommitRecord> commits;
    std::vector<MutationMark> marks;
    Registry reg{};

    BigState() {
        // The fixed seed gives the same names, owners, shuffle, commitments and marks on every
        // run.
        std::mt19937_64 rng(42);
        names.resize(kNames);
        for (size_t i = 0; i < kNames; i++) {
            NameRow& r = names[i];
            // Zeroing the whole row means every field not set below reads as zero.
            std::memset(&r, 0, sizeof r);
            // Base-36 digits after a letter: unique, valid names.
            std::string n = "n";
            // Writes base-36 digits least significant first. For example, i=37 gives "n11" and
            // i=36 gives "n01". The largest i, 999,999, needs four digits, so every name has at
            // most five bytes.
            for (size_t v = i;; v /= 36) {
                n.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
                if (v < 36) break;
            }
            r.name_len = static_cast<uint8_t>(n.size());
            std::memcpy(r.name, n.data(), n.size());
            for (auto& b : r.owner) b = static_cast<uint8_t>(rng());
            // Spreads lease expiries over 31,536,000 seconds (365 days) after the base time.
            r.lease_expiry = 1700000000 + static_cast<int64_t>(rng() % 31536000);
            // Every tenth row is listed, which makes 100,000 listings.
            if (i % 10 == 0) {
                r.st = LISTED;
                r.seller = r.owner;
                r.price = 1000000;
                r.offer_expiry = r.lease_expiry - 10000;
            }
        }
        // The shuffle draws from the same generator after the rows, so the order is also fixed by
        // the seed.
        std::shuffle(names.begin(), names.end(), rng);
        commits.resize(kCommits);
        for (CommitRecord& c : commits) {
            for (auto& b : c.commitment) b = static_cast<uint8_t>(rng());
            c.commit_height = static_cast<int64_t>(rng() % 100000);
            c.tx_index = static_cast<uint32_t>(rng() % 100);
            // Commit time advances 60 seconds per height.
            c.commit_time = 1700000000 + c.commit_height * 60;
        }
        marks.resize(kMarks);
        for (MutationMark& m : marks) {
            for (auto& b : m.owner) b = static_cast<uint8_t>(rng());
            m.height = static_cast<int64_t>(rng() % 100000);
        }
        reg.names = names.data();
        // Count and capacity both equal the vector size, so the registry is full.
        reg.n_names = reg.cap_names = names.size();
        reg.commits = commits.data();
        reg.n_commits = reg.cap_commits = commits.size();
        reg.marks = marks.data();
        reg.n_marks = reg.cap_marks = marks.size();
    }
};

// The function-local static is built once, on the first call, and lives until exit.
const BigState& state_1m() {
    static const BigState s;
    return s;
}

void BM_StateDigest(benchmark::State& state) {
    const BigState& s = state_1m();
    uint8_t out[32];
    for (auto _ : state) {
        sm_state_digest(&s.reg, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_StateDigest)->Iterations(3)->Unit(benchmark::kSecond);

void BM_StateEcmh(benchmark::State& state) {
    const BigState& s = state_1m();
    uint8_t out[32];
    for (auto _ : state) {
        sm_state_ecmh(&s.reg, out);
        benchmark::DoNotOptimize(out);
    }
}
// The commitment runs on worker threads for a registry this size: count the
// CPU time of all of them, not only the calling thread's.
BENCHMARK(BM_StateEcmh)->MeasureProcessCPUTime()->Iterations(1)->Unit(benchmark::kSecond);

class TimeReporter : public benchmark::ConsoleReporter {
public:
    // Per iteration, in the runs' unit (seconds): wall clock and CPU time.
    std::map<std::string, double> wall, cpu;
    // Keeps one time per benchmark function; a later run of the same name overwrites it. Runs that
    // errored are skipped, so their names never enter the maps.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            wall[r.run_name.function_name] = r.GetAdjustedRealTime();
            cpu[r.run_name.function_name] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    state_1m();  // build outside the timed runs
    TimeReporter reporter;
    bench_run(&reporter);
    // operator[] yields 0 for a name with no recorded run, and the check below turns that into a
    // failure.
    const double d = reporter.wall["BM_StateDigest"], dc = reporter.cpu["BM_StateDigest"];
    const double e = reporter.wall["BM_StateEcmh"], ec = reporter.cpu["BM_StateEcmh"];
    if (!bench_failed() && !(d > 0 && e > 0)) bench_fail("digest: no time measured");
    if (!bench_failed()) {
        const size_t elems = kNames + kCommits + kMarks;
        // Here elems is 1,210,000, so an ECMH CPU time of 12.1 s prints as 10.00 us per element.
        std::printf("digest: %zu names, %zu commitments, %zu marks; sm_state_digest %.3f s (cpu %.3f s), sm_state_ecmh %.3f s (cpu %.3f s, %.2f us per element); ecmh / digest %.1f\n",
                    kNames, kCommits, kMarks, d, dc, e, ec, ec * 1e6 / double(elems), ec / dc);
    }
    benchmark::Shutdown();
    // The exit status comes from whether any bench_fail was recorded.
    return bench_exit();
}
