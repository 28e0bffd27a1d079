// scrypt proof-of-work hash on one thread: the single-header call, the batch
// call, and OpenSSL's EVP_PBE_scrypt with the same parameters on the same
// headers as the reference.
//
// After the Google Benchmark table, a summary measures them in interleaved
// rounds of thread CPU time (so that other load on the machine neither
// inflates nor skews the figures) and prints median rates and ratios, for the
// automatically chosen batch core and for every other core the CPU supports.
#include <benchmark/benchmark.h>

#include "bench/bench_verdict.h"
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "chain/pow.h"

namespace {

constexpr size_t kHeaders = 64;

// Distinct, deterministic 80-byte headers.
std::vector<uint8_t> make_headers() {
    std::vector<uint8_t> h(80 * kHeaders);
    uint32_t x = 0x9e3779b9;
    for (auto& b : h) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return h;
}

const std::vector<uint8_t>& headers() {
    static const std::vector<uint8_t> h = make_headers();
    return h;
}

void openssl_hash(const uint8_t* h, uint8_t out[32]) {
    if (EVP_PBE_scrypt(reinterpret_cast<const char*>(h), 80, h, 80, 1024, 1, 1, 0, out, 32) != 1)
        std::abort();
}

void BM_scrypt_r1p1(benchmark::State& st) {
    uint8_t out[32];
    size_t i = 0;
    for (auto _ : st) {
        scrypt_r1p1(&headers()[80 * (i++ % kHeaders)], out);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
}

void BM_scrypt_r1p1_batch(benchmark::State& st) {
    std::vector<const uint8_t*> ptrs;
    for (size_t i = 0; i < kHeaders; i++) ptrs.push_back(&headers()[80 * i]);
    std::vector<uint8_t> out(32 * kHeaders);
    for (auto _ : st) {
        scrypt_r1p1_batch(ptrs.data(), ptrs.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(int64_t(st.iterations() * kHeaders));
    st.SetLabel(scrypt_impl_name());
}

void BM_openssl_scrypt(benchmark::State& st) {
    uint8_t out[32];
    size_t i = 0;
    for (auto _ : st) {
        openssl_hash(&headers()[80 * (i++ % kHeaders)], out);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
}

BENCHMARK(BM_scrypt_r1p1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scrypt_r1p1_batch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openssl_scrypt)->Unit(benchmark::kMicrosecond);

double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

template <class F>
double rate(size_t hashes, F&& f) {
    const double t0 = thread_seconds();
    f();
    return double(hashes) / (thread_seconds() - t0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void summary() {
    constexpr int kRounds = 9;
    constexpr int kPasses = 4;  // passes over the header set per measurement
    std::vector<const uint8_t*> ptrs;
    for (size_t i = 0; i < kHeaders; i++) ptrs.push_back(&headers()[80 * i]);
    std::vector<uint8_t> out(32 * kHeaders);
    const char* best = scrypt_impl_name();
    std::vector<const char*> impls = {best};
    for (const char* name : {"avx512", "avx2", "sse2", "portable"})
        if (std::strcmp(name, best) != 0 && scrypt_force_impl(name)) impls.push_back(name);
    scrypt_force_impl(nullptr);

    std::vector<double> one, ref, r_one;
    std::vector<std::vector<double>> batch(impls.size()), r_batch(impls.size());
    for (int round = 0; round < kRounds; round++) {
        const double o = rate(kHeaders * kPasses, [&] {
            for (int p = 0; p < kPasses; p++)
                for (size_t i = 0; i < kHeaders; i++) openssl_hash(ptrs[i], &out[32 * i]);
        });
        const double a = rate(kHeaders * kPasses, [&] {
            for (int p = 0; p < kPasses; p++)
                for (size_t i = 0; i < kHeaders; i++) scrypt_r1p1(ptrs[i], &out[32 * i]);
        });
        ref.push_back(o);
        one.push_back(a);
        r_one.push_back(a / o);
        for (size_t k = 0; k < impls.size(); k++) {
            scrypt_force_impl(impls[k]);
            const double b = rate(kHeaders * kPasses, [&] {
                for (int p = 0; p < kPasses; p++)
                    scrypt_r1p1_batch(ptrs.data(), kHeaders, out.data());
            });
            batch[k].push_back(b);
            r_batch[k].push_back(b / o);
        }
        scrypt_force_impl(nullptr);
    }
    std::printf("scrypt_r1p1: %.0f H/s, openssl %.0f H/s, ratio %.2f (target >= 3.0)\n",
                median(one), median(ref), median(r_one));
    for (size_t k = 0; k < impls.size(); k++)
        std::printf(
            "scrypt_r1p1_batch [%s%s]: %.0f H/s, openssl %.0f H/s, ratio %.2f (target >= 3.0)\n",
            impls[k], k == 0 ? ", in use" : "", median(batch[k]), median(ref), median(r_batch[k]));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench_run();
    benchmark::Shutdown();
    if (!bench_failed()) summary();
    return bench_exit();
}
