// scrypt proof-of-work hash on one thread: the single-header call, the batch
// call, and OpenSSL's EVP_PBE_scrypt with the same parameters on the same
// headers as the reference.
//
// After the Google Benchmark table, a summary measures them in interleaved
// rounds of thread CPU time (so that other load on the machine neither
// inflates nor skews the figures) and prints median rates and ratios, for the
// automatically chosen batch core and for every other core the CPU supports.
//
// Then the checks the sync runs: the 15,001 real headers of the fixtures
// (genesis onwards) as pages of a headers message, walked with the
// proof-of-work checker the header walks use (look-ahead batches on the
// worker pool), on one thread and on every core, against OpenSSL's
// one-at-a-time rate on one core: rates per CPU-second (which load on the
// machine does not distort) and, for the scaling with cores, wall-clock
// rates of one thread and of all, which only show it when cores are free
// (the load average is printed beside them). Medians of interleaved rounds.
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
#include "chain/hash.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

    // A fast core that hashes wrongly must not show a fine ratio: every
    // timed run's hashes are compared with OpenSSL's.
    std::vector<uint8_t> want(32 * kHeaders);
    for (size_t i = 0; i < kHeaders; i++) openssl_hash(ptrs[i], &want[32 * i]);
    const auto same = [&](const char* what) {
        if (out == want) return true;
        bench_fail(std::string(what) + ": hashes differ from OpenSSL's EVP_PBE_scrypt");
        return false;
    };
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
        if (!same("scrypt_r1p1")) return;
        ref.push_back(o);
        one.push_back(a);
        r_one.push_back(a / o);
        for (size_t k = 0; k < impls.size(); k++) {
            scrypt_force_impl(impls[k]);
            const double b = rate(kHeaders * kPasses, [&] {
                for (int p = 0; p < kPasses; p++)
                    scrypt_r1p1_batch(ptrs.data(), kHeaders, out.data());
            });
            if (!same((std::string("scrypt_r1p1_batch [") + impls[k] + "]").c_str())) {
                scrypt_force_impl(nullptr);
                return;
            }
            batch[k].push_back(b);
            r_batch[k].push_back(b / o);
        }
        scrypt_force_impl(nullptr);
    }
    bench_say("scrypt_r1p1: %.0f H/s, openssl %.0f H/s, ratio %.2f (target >= 3.0)\n",
                median(one), median(ref), median(r_one));
    for (size_t k = 0; k < impls.size(); k++)
        bench_say(
            "scrypt_r1p1_batch [%s%s]: %.0f H/s, openssl %.0f H/s, ratio %.2f (target >= 3.0)\n",
            impls[k], k == 0 ? ", in use" : "", median(batch[k]), median(ref), median(r_batch[k]));
}

namespace fs = std::filesystem;

fs::path find_fixture(const char* rel) {
    std::error_code ec;
    if (const char* src = std::getenv("VANTOR_SOURCE_DIR")) {
        if (fs::exists(fs::path(src) / rel, ec)) return fs::path(src) / rel;
    }
    std::vector<fs::path> starts = {fs::current_path(ec), fs::read_symlink("/proc/self/exe", ec).parent_path()};
    for (fs::path dir : starts) {
        for (; !dir.empty(); dir = dir.parent_path()) {
            if (fs::exists(dir / rel, ec)) return dir / rel;
            if (dir == dir.parent_path()) break;
        }
    }
    return {};
}

double process_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The real headers as headers-message pages of up to 2,000 records.
std::vector<std::vector<uint8_t>> header_pages(const std::vector<uint8_t>& raw) {
    std::vector<std::vector<uint8_t>> pages;
    const size_t n = raw.size() / 80;
    for (size_t a = 0; a < n; a += 2000) {
        const size_t m = std::min<size_t>(2000, n - a);
        std::vector<uint8_t> pg = {0xfd, uint8_t(m), uint8_t(m >> 8)};
        for (size_t i = a; i < a + m; i++) {
            pg.insert(pg.end(), raw.begin() + long(80 * i), raw.begin() + long(80 * i + 80));
            pg.push_back(0);  // transaction count
        }
        pages.push_back(std::move(pg));
    }
    return pages;
}

// Walks every page as the sync's header walks do (link, then proof of work
// through PowAhead); the number of headers accepted.
size_t walk_pages(const std::vector<std::vector<uint8_t>>& pages, const uint32_t* chain) {
    size_t ok = 0;
    uint8_t tip[32] = {};
    for (const auto& pg : pages) {
        PowAhead checks(chain);
        size_t pos = 3;
        while (pos + 80 <= pg.size()) {
            const uint8_t* h = pg.data() + pos;
            if (ok > 0 && std::memcmp(h + 4, tip, 32) != 0) return ok;
            size_t used = 0;
            char why[64];
            if (!checks.check(h, pg.size() - pos, &used, why, sizeof why)) return ok;
            idx_sha256d(h, 80, tip);
            ok++;
            pos += used + 1;
        }
    }
    return ok;
}

int sync_path_summary() {
    const fs::path f = find_fixture("tests/fixtures/headers/headers-0-15000.bin");
    if (f.empty()) {
        bench_fail("tests/fixtures/headers/headers-0-15000.bin not found (set VANTOR_SOURCE_DIR)");
        return 1;
    }
    std::ifstream in(f, std::ios::binary);
    const std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t n = raw.size() / 80;
    const auto pages = header_pages(raw);
    // The early chain: proof-of-work limit 0x1e0fffff, chain id 0.
    const uint32_t chain[2] = {0x1e0fffff, 0};
    const int cores = idx_pow_threads();
    // OpenSSL on a spread sample of the same headers, one at a time.
    constexpr size_t kSample = 400;
    std::vector<double> ref, one_cpu, one_wall, all_cpu, all_wall;
    for (int round = 0; round < 3; round++) {
        uint8_t out[32];
        double t0 = thread_seconds();
        for (size_t i = 0; i < kSample; i++) openssl_hash(raw.data() + 80 * ((i * 37) % n), out);
        ref.push_back(double(kSample) / (thread_seconds() - t0));
        for (int threads : {1, 0}) {
            idx_pow_set_threads(threads);
            const double c0 = process_seconds(), w0 = wall_seconds();
            const size_t got = walk_pages(pages, chain);
            const double cpu = double(n) / (process_seconds() - c0), wall = double(n) / (wall_seconds() - w0);
            if (got != n) {
                bench_fail("sync path: " + std::to_string(got) + " of " + std::to_string(n) +
                           " real headers passed their proof-of-work check");
                idx_pow_set_threads(0);
                return 1;
            }
            (threads == 1 ? one_cpu : all_cpu).push_back(cpu);
            (threads == 1 ? one_wall : all_wall).push_back(wall);
        }
        idx_pow_set_threads(0);
    }
    double load[1] = {0};
    getloadavg(load, 1);
    const double o = median(ref), a = median(one_cpu);
    bench_say("sync proof-of-work checks [%zu real headers, %s]: 1 thread %.0f checks per CPU-second, "
                "ratio %.2f to openssl one-at-a-time on one core (%.0f H/s) (target >= 6.0)\n",
                n, scrypt_impl_name(), a, a / o, o);
    bench_say("sync proof-of-work checks [%zu real headers, %s]: %d threads %.0f checks/s wall-clock, "
                "ratio %.2f to openssl on one core, %.2f x one thread's %.0f checks/s wall-clock "
                "(%.0f per CPU-second; load average %.1f on %d cores)\n",
                n, scrypt_impl_name(), cores, median(all_wall), median(all_wall) / o,
                median(all_wall) / median(one_wall), median(one_wall), median(all_cpu), load[0], cores);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench_run();
    benchmark::Shutdown();
    if (!bench_failed()) summary();
    if (!bench_failed()) sync_path_summary();
    return bench_exit();
}
