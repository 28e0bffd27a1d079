// SHA-256 throughput against OpenSSL on the same inputs in the same run:
// 1 MiB buffers (file digests, big blocks) and SHA-256d of 80-byte headers
// (block ids during sync). Prints one summary line per pair with the ratio.
#include "chain/hash.h"

#include <benchmark/benchmark.h>

#include "bench/bench_verdict.h"
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Size of the large input, 1,048,576 bytes; it also scales the byte counts reported by the 1 MiB
// benchmarks.
constexpr size_t kBig = 1 << 20;

// The buffer is built once, on the first call, and kept in a function-local static. The first call
// comes before the timed loop, so building it is never measured. Its contents are the same on
// every call, so all three 1 MiB benchmarks hash identical bytes.
const std::vector<uint8_t>& big_buffer() {
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> v(kBig);
        uint32_t x = 0x12345678;
        for (auto& b : v) {
            // Linear congruential step on 32-bit unsigned state, so overflow wraps by definition.
            x = x * 1103515245 + 12345;
            // Each output byte is the top 8 bits of the state.
            b = uint8_t(x >> 24);
        }
        return v;
    }();
    return buf;
}

const uint8_t* header80() {
    static const auto hdr = [] {
        std::array<uint8_t, 80> h{};
        // Deterministic header bytes, taken modulo 256 by the cast: h[0] is 1, and h[40] is 281
        // mod 256 = 25.
        for (int i = 0; i < 80; i++) h[i] = uint8_t(i * 7 + 1);
        return h;
    }();
    return hdr.data();
}

// OpenSSL with the digest fetched once and one context reused, so the
// comparison is against its hashing, not its provider look-ups.
struct OsslSha {
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md{EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    void digest(const void* p, size_t n, uint8_t out[32]) {
        unsigned len = 32;
        // Init_ex2 resets the reused context before each digest, so one OsslSha can hash many
        // inputs in turn.
        EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr);
        EVP_DigestUpdate(ctx.get(), p, n);
        EVP_DigestFinal_ex(ctx.get(), out, &len);
    }
};

void BM_Sha256_1MiB_Ours(benchmark::State& st) {
    // The portable switch is shared state that another benchmark flips, so each run of ours sets
    // it explicitly.
    sha256_force_portable(false);
    const auto& buf = big_buffer();
    uint8_t out[32];
    for (auto _ : st) {
        sha256(buf.data(), buf.size(), out);
        benchmark::DoNotOptimize(out);
    }
    // For example, 1000 iterations count 1000 × 1,048,576 bytes, and the library turns that into
    // bytes per second.
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBig));
    st.SetLabel(sha256_impl_name());
}

void BM_Sha256_1MiB_Portable(benchmark::State& st) {
    sha256_force_portable(true);
    const auto& buf = big_buffer();
    uint8_t out[32];
    for (auto _ : st) {
        sha256(buf.data(), buf.size(), out);
        benchmark::DoNotOptimize(out);
    }
    // Sets the switch back to false once the loop has ended.
    sha256_force_portable(false);
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBig));
}

void BM_Sha256_1MiB_OpenSSL(benchmark::State& st) {
    OsslSha o;
    const auto& buf = big_buffer();
    uint8_t out[32];
    for (auto _ : st) {
        o.digest(buf.data(), buf.size(), out);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBig));
}

void BM_Sha256d_Header_Ours(benchmark::State& st) {
    sha256_force_portable(false);
    const uint8_t* hdr = header80();
    uint8_t out[32];
    for (auto _ : st) {
        idx_sha256d(hdr, 80, out);
        benchmark::DoNotOptimize(out);
    }
    // One item is one 80-byte header, so the reported rate is hashes per second.
    st.SetItemsProcessed(st.iterations());
    st.SetLabel(sha256_impl_name());
}

void BM_Sha256d_Header_OpenSSL(benchmark::State& st) {
    OsslSha o;
    const uint8_t* hdr = header80();
    uint8_t mid[32], out[32];
    for (auto _ : st) {
        // SHA-256d is the digest of the 80 bytes, then the digest of that 32-byte result.
        o.digest(hdr, 80, mid);
        o.digest(mid, 32, out);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_Sha256_1MiB_Ours);
BENCHMARK(BM_Sha256_1MiB_Portable);
BENCHMARK(BM_Sha256_1MiB_OpenSSL);
BENCHMARK(BM_Sha256d_Header_Ours);
BENCHMARK(BM_Sha256d_Header_OpenSSL);

// Keeps the console output and remembers the rate of each benchmark.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;  // bytes/s or items/s, per CPU second
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the median wins over single runs.
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            // Aggregate rows other than the median, such as the mean or stddev, are skipped.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            for (const char* key : {"bytes_per_second", "items_per_second"}) {
                auto it = r.counters.find(key);
                // A later run under the same function name overwrites the earlier rate.
                if (it != r.counters.end()) rate[r.run_name.function_name] = it->second.value;
            }
        }
    }
};

void summary(const RateReporter& rep, const char* what, const char* ours, const char* ref, double scale,
             const char* unit) {
    auto a = rep.rate.find(ours), b = rep.rate.find(ref);
    // The line is dropped if either rate is missing, and a zero reference rate is refused before
    // the division.
    if (a == rep.rate.end() || b == rep.rate.end() || b->second <= 0) return;
    // For example, with scale 1e6, rates of 2.0e9 and 2.5e9 print 2000.0 and 2500.0 with a ratio
    // of 0.80.
    std::printf("%s: ours %.1f %s, openssl %.1f %s, ratio %.2f (target >= 0.9)\n", what, a->second / scale,
                unit, b->second / scale, unit, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Leftover command-line flags end the program with status 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter rep;
    bench_run(&rep);
    benchmark::Shutdown();
    // A failed run skips the summaries, so no ratio is printed.
    if (bench_failed()) return bench_exit();
    std::printf("sha256 core: %s\n", sha256_impl_name());
    summary(rep, "sha256 1MiB", "BM_Sha256_1MiB_Ours", "BM_Sha256_1MiB_OpenSSL", 1e6, "MB/s");
    summary(rep, "sha256d 80-byte header", "BM_Sha256d_Header_Ours", "BM_Sha256d_Header_OpenSSL", 1e6,
            "M hashes/s");
    return bench_exit();
}
