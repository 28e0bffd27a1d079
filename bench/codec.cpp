// Block parsing (txids and merkle root included) over the real fixture
// blocks, against plain double SHA-256 over the same bytes. The parser hashes
// every transaction on its own (padding and a second pass each), the header
// and the merkle tree, so it compresses more blocks than one pass over the
// bytes; a third run does exactly those hashes without parsing, to show what
// the parsing itself costs.
#include <benchmark/benchmark.h>

#include "bench/bench_verdict.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "chain/codec.h"
#include "chain/hash.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::vector<uint8_t>> g_blocks;
size_t g_bytes = 0;

// The hashing a parse must do, recorded once: each transaction's bytes and
// the number of merkle nodes per block.
struct HashWork {
    const uint8_t* header;
    std::vector<std::pair<const uint8_t*, size_t>> txs;
    size_t merkle_nodes;
};
std::vector<HashWork> g_work;

void note_tx(void* user, const ParsedTx* tx, int32_t) {
    static_cast<HashWork*>(user)->txs.push_back({tx->raw, size_t(tx->size)});
}

// The fixtures live in the source tree; look upward from the working
// directory and from the executable, unless VANTOR_SOURCE_DIR says where.
fs::path find_fixture_dir() {
    const fs::path rel = "tests/fixtures/blocks";
    std::error_code ec;
    if (const char* src = std::getenv("VANTOR_SOURCE_DIR")) {
        if (fs::is_directory(fs::path(src) / rel, ec)) return fs::path(src) / rel;
    }
    std::vector<fs::path> starts = {fs::current_path(ec), fs::read_symlink("/proc/self/exe", ec).parent_path()};
    for (fs::path dir : starts) {
        for (; !dir.empty(); dir = dir.parent_path()) {
            if (fs::is_directory(dir / rel, ec)) return dir / rel;
            if (dir == dir.parent_path()) break;
        }
    }
    return {};
}

bool load_blocks() {
    fs::path dir = find_fixture_dir();
    if (dir.empty()) return false;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() < 10 || name.substr(name.size() - 10) != ".block.bin") continue;
        std::ifstream in(e.path(), std::ios::binary);
        g_blocks.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        g_bytes += g_blocks.back().size();
    }
    for (const auto& b : g_blocks) {
        HashWork w{b.data(), {}, 0};
        ParsedBlock pb;
        if (!idx_parse_block(b.data(), b.size(), &pb, note_tx, &w)) return false;
        for (size_t n = w.txs.size(); n > 1; n = (n + 1) / 2) w.merkle_nodes += (n + 1) / 2;
        g_work.push_back(std::move(w));
    }
    return !g_blocks.empty();
}

void BM_ParseBlocks(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& b : g_blocks) {
            ParsedBlock pb;
            if (!idx_parse_block(b.data(), b.size(), &pb, nullptr, nullptr) || !pb.merkle_valid) {
                state.SkipWithError("fixture block failed to parse");
                return;
            }
            benchmark::DoNotOptimize(pb);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_bytes));
}
BENCHMARK(BM_ParseBlocks);

void BM_Sha256dSameBytes(benchmark::State& state) {
    uint8_t out[32];
    for (auto _ : state) {
        for (const auto& b : g_blocks) {
            idx_sha256d(b.data(), b.size(), out);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_bytes));
}
BENCHMARK(BM_Sha256dSameBytes);

void BM_RequiredHashesOnly(benchmark::State& state) {
    uint8_t out[32];
    uint8_t node[64] = {};
    for (auto _ : state) {
        for (const HashWork& w : g_work) {
            idx_sha256d(w.header, 80, out);
            for (const auto& [p, n] : w.txs) idx_sha256d(p, n, out);
            for (size_t i = 0; i < w.merkle_nodes; i++) {
                idx_sha256d(node, 64, node);
            }
            benchmark::DoNotOptimize(node);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_bytes));
}
BENCHMARK(BM_RequiredHashesOnly);

// Keeps the byte rates of the runs so the summary can relate them.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && !r.error_occurred) rate[r.run_name.function_name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (!load_blocks()) {
        std::fprintf(stderr, "bench_codec: tests/fixtures/blocks not found (set VANTOR_SOURCE_DIR)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    bench_run(&reporter);
    const double parse = reporter.rate["BM_ParseBlocks"] / 1e6;
    const double hash = reporter.rate["BM_Sha256dSameBytes"] / 1e6;
    const double required = reporter.rate["BM_RequiredHashesOnly"] / 1e6;
    if (!bench_failed() && !(parse > 0 && hash > 0)) bench_fail("codec: no rate measured");
    if (!bench_failed()) {
        std::printf("codec: %zu blocks, %zu bytes; block parse %.1f MB/s, idx_sha256d over the same bytes %.1f MB/s (%s), ratio %.2f (target >= 0.80)\n",
                    g_blocks.size(), g_bytes, parse, hash, sha256_impl_name(), parse / hash);
    }
    if (!bench_failed() && required > 0) {
        std::printf("codec: the parse's own hashes alone %.1f MB/s; parse / those hashes %.2f\n", required,
                    parse / required);
    }
    benchmark::Shutdown();
    return bench_exit();
}
