// Block parsing (txids and merkle root included) against one plain double
// SHA-256 pass over the same bytes, on two sets: the real fixture blocks and
// a forged block of 2,000 transactions of mixed sizes. The parser hashes
// every transaction on its own (padding and a second pass each), the header
// and the merkle tree, so it compresses more blocks than one pass over the
// bytes; it makes up for that by hashing independent messages together. A
// third run does the same hashes one at a time without parsing, to show what
// the multi-message hashing gains.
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
#include "support/forge.h"

namespace fs = std::filesystem;

namespace {

// The hashing a parse must do, recorded once: each transaction's bytes and
// the number of merkle nodes per block.
struct HashWork {
    const uint8_t* header;
    std::vector<std::pair<const uint8_t*, size_t>> txs;
    size_t merkle_nodes;
};

struct BlockSet {
    const char* name;
    std::vector<std::vector<uint8_t>> blocks;
    size_t bytes = 0;
    size_t txs = 0;
    std::vector<HashWork> work;
};
BlockSet g_sets[2] = {{"fixture blocks", {}, 0, 0, {}}, {"forged block of 2000 txs", {}, 0, 0, {}}};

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

// A block as busy blocks look: a coinbase and 1,999 transactions of one to
// three inputs (signature-sized scripts) and one to three key-hash outputs,
// so the transaction lengths vary and cross block boundaries.
std::vector<uint8_t> forge_busy_block() {
    uint32_t x = 0x2545f491;
    auto rnd = [&x]() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    Hash160 miner{};
    std::vector<ForgeBytes> txs = {forge_coinbase(500000, 1000000000000, miner)};
    for (int i = 1; i < 2000; i++) {
        ForgeTx t;
        t.salt = uint64_t(i);
        const int ins = 1 + int(rnd() % 3), outs = 1 + int(rnd() % 3);
        for (int k = 0; k < ins; k++) {
            ForgeBytes sig(100 + rnd() % 40);
            for (auto& b : sig) b = uint8_t(rnd());
            t.spend_raw(sig);
        }
        for (int k = 0; k < outs; k++) {
            Hash160 h;
            for (auto& b : h) b = uint8_t(rnd());
            t.pay_key(h, int64_t(rnd() % 100000000));
        }
        txs.push_back(t.build());
    }
    Hash256 prev{};
    prev[0] = 1;
    return forge_block(prev, 1700000000, txs);
}

bool add_block(BlockSet& set, std::vector<uint8_t> b) {
    HashWork w{nullptr, {}, 0};
    ParsedBlock pb;
    set.blocks.push_back(std::move(b));
    const std::vector<uint8_t>& blk = set.blocks.back();
    set.bytes += blk.size();
    if (!idx_parse_block(blk.data(), blk.size(), &pb, note_tx, &w) || !pb.merkle_valid) return false;
    w.header = blk.data();
    for (size_t n = w.txs.size(); n > 1; n = (n + 1) / 2) w.merkle_nodes += (n + 1) / 2;
    set.txs += w.txs.size();
    set.work.push_back(std::move(w));
    return true;
}

bool load_blocks() {
    fs::path dir = find_fixture_dir();
    if (dir.empty()) return false;
    std::vector<std::vector<uint8_t>> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() < 10 || name.substr(name.size() - 10) != ".block.bin") continue;
        std::ifstream in(e.path(), std::ios::binary);
        found.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Work records point into the blocks: no reallocation after the first.
    g_sets[0].blocks.reserve(found.size());
    for (auto& b : found)
        if (!add_block(g_sets[0], std::move(b))) return false;
    g_sets[1].blocks.reserve(1);
    if (!add_block(g_sets[1], forge_busy_block())) return false;
    return !g_sets[0].blocks.empty();
}

void BM_ParseBlocks(benchmark::State& state) {
    const BlockSet& set = g_sets[state.range(0)];
    for (auto _ : state) {
        for (const auto& b : set.blocks) {
            ParsedBlock pb;
            if (!idx_parse_block(b.data(), b.size(), &pb, nullptr, nullptr) || !pb.merkle_valid) {
                state.SkipWithError("block failed to parse");
                return;
            }
            benchmark::DoNotOptimize(pb);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(set.bytes));
}
BENCHMARK(BM_ParseBlocks)->Arg(0)->Arg(1);

void BM_Sha256dSameBytes(benchmark::State& state) {
    const BlockSet& set = g_sets[state.range(0)];
    uint8_t out[32];
    for (auto _ : state) {
        for (const auto& b : set.blocks) {
            idx_sha256d(b.data(), b.size(), out);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(set.bytes));
}
BENCHMARK(BM_Sha256dSameBytes)->Arg(0)->Arg(1);

void BM_RequiredHashesOneByOne(benchmark::State& state) {
    const BlockSet& set = g_sets[state.range(0)];
    uint8_t out[32];
    uint8_t node[64] = {};
    for (auto _ : state) {
        for (const HashWork& w : set.work) {
            idx_sha256d(w.header, 80, out);
            for (const auto& [p, n] : w.txs) idx_sha256d(p, n, out);
            for (size_t i = 0; i < w.merkle_nodes; i++) {
                idx_sha256d(node, 64, node);
            }
            benchmark::DoNotOptimize(node);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(set.bytes));
}
BENCHMARK(BM_RequiredHashesOneByOne)->Arg(0)->Arg(1);

// Keeps the byte rates of the runs so the summary can relate them.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && !r.error_occurred)
                rate[r.run_name.function_name + "/" + r.run_name.args] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (!load_blocks()) {
        std::fprintf(stderr, "bench_codec: tests/fixtures/blocks not found or unparseable (set VANTOR_SOURCE_DIR)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    bench_run(&reporter);
    for (int k = 0; k < 2 && !bench_failed(); k++) {
        const BlockSet& set = g_sets[k];
        const std::string arg = std::to_string(k);
        const double parse = reporter.rate["BM_ParseBlocks/" + arg] / 1e6;
        const double hash = reporter.rate["BM_Sha256dSameBytes/" + arg] / 1e6;
        const double one = reporter.rate["BM_RequiredHashesOneByOne/" + arg] / 1e6;
        if (!(parse > 0 && hash > 0 && one > 0)) {
            bench_fail(std::string("codec: no rate measured for the ") + set.name);
            break;
        }
        bench_say("codec [%s]: %zu blocks, %zu txs, %zu bytes; block parse %.1f MB/s, idx_sha256d over "
                    "the same bytes %.1f MB/s (%s), ratio %.2f (target >= 0.60, moonshot 0.80)\n",
                    set.name, set.blocks.size(), set.txs, set.bytes, parse, hash, sha256_impl_name(),
                    parse / hash);
        bench_say("codec [%s]: the parse's hashes one at a time %.1f MB/s; the parse (%s) / those %.2f\n",
                    set.name, one, sha256_many_impl_name(), parse / one);
    }
    benchmark::Shutdown();
    return bench_exit();
}
