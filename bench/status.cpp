// The node's status cycle while the index grows, as during the initial
// download: every cycle one more block is stored and engine_status is asked
// for the heights, the oracle rate and the fee quote. A status line must cost
// the same however long the chain is: the time per cycle over an index of
// 100,000 blocks is compared with the time over one of 1,000 (target: at most
// 2x). For reference the run also times what a cycle cost when the rate was
// rebuilt from the whole blocks table, at both sizes.
//
// Every cycle's rate is checked against a reference oracle fed the same
// blocks, and the last of each run against a full rebuild at the end of each
// run; a wrong rate fails the benchmark (no ratio printed, exit 1).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "indexer/index_db.h"
#include "indexer/sync.h"
#include "node/engine.h"
#include "registry/registry.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCycles = 400;  // blocks added, one status call each
constexpr int kRuns = 3;      // best of, per size

Hash256 block_hash(int64_t height) {
    Hash256 h{};
    for (int i = 0; i < 8; i++) h[static_cast<size_t>(i)] = static_cast<uint8_t>(height >> (8 * i));
    h[31] = 0x5a;
    return h;
}

// Fees that vary from block to block, so that the median moves.
int64_t block_bytes(int64_t height) { return 2000 + (height * 7919) % 30000; }
int64_t block_coinbase(int64_t height) { return ORACLE_DEFAULT_SUBSIDY + 1000000 + (height * 104729) % 50000000; }
int64_t block_time(int64_t height) { return 1700000000 + height * 60; }

void put_block(IndexDb* db, int64_t height) {
    idx_db_block_put(db, height, block_hash(height), block_time(height), block_coinbase(height), block_bytes(height),
                     0x1e0fffff);
}

int64_t rebuilt_rate(IndexDb* db, int64_t height) {
    Oracle* o = oracle_new();
    oracle_set_subsidy(o, idx_db_get_subsidy(db, ORACLE_DEFAULT_SUBSIDY));
    idx_db_oracle_warm(db, o);
    int64_t now = 0, rate = 0;
    oracle_for_height(o, height + 1, &now, &rate);
    oracle_free(o);
    return rate;
}

struct Figures {
    double cycle_us = 0;    // engine_status after one new block
    double rebuild_us = 0;  // one full rebuild of the rate
    bool ok = false;
};

Figures measure(const std::string& dir, int64_t blocks) {
    Figures f;
    const std::string path = dir + "/status-" + std::to_string(blocks) + ".db";
    IndexDbPtr db = idx_db_open(path);
    if (!db) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return f;
    }
    SqlDb& conn = db->conn;
    conn.exec("BEGIN");
    for (int64_t h = 1; h <= blocks; h++) put_block(db.get(), h);
    idx_db_save_sync(db.get(), blocks, block_hash(blocks));
    conn.exec("COMMIT");

    // The engine with passes that do nothing: only its status side runs.
    EngineHooks hooks;
    hooks.pass = [](const IdxSyncOptions&) { return 0; };
    hooks.pacing.start_steps = 0;
    hooks.notice = [](const std::string&) {};  // no peers are meant to be reached here
    engine_set_hooks(&hooks);
    if (!engine_spawn("tbk", path.c_str(), "", "")) {
        std::fprintf(stderr, "the engine did not start\n");
        return f;
    }
    EngineStatus st;
    engine_status(&st);  // opens the read handle and reads the window once
    if (st.height != blocks) {
        std::fprintf(stderr, "status height %lld, expected %lld\n", static_cast<long long>(st.height),
                     static_cast<long long>(blocks));
        engine_stop();
        return f;
    }
    // A reference oracle fed the same blocks: every cycle's rate is checked
    // against it (outside the timing), and the last against a rebuild.
    Oracle* ref = oracle_new();
    oracle_set_subsidy(ref, idx_db_get_subsidy(db.get(), ORACLE_DEFAULT_SUBSIDY));
    idx_db_oracle_warm(db.get(), ref);
    double best = 1e300;
    int64_t top = blocks;
    f.ok = true;
    for (int run = 0; run < kRuns && f.ok; run++) {
        double spent = 0;
        for (int i = 0; i < kCycles; i++) {
            top++;
            put_block(db.get(), top);
            idx_db_save_sync(db.get(), top, block_hash(top));
            const auto t0 = Clock::now();
            engine_status(&st);
            spent += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            if (st.height != top) f.ok = false;
            oracle_record(ref, top, block_time(top), block_coinbase(top), block_bytes(top));
            int64_t now = 0, want = 0;
            oracle_for_height(ref, top + 1, &now, &want);
            if (f.ok && static_cast<int64_t>(st.rate) != want) {
                std::fprintf(stderr, "cycle at %lld blocks: the status rate is %llu, the reference oracle's %lld\n",
                             static_cast<long long>(top), static_cast<unsigned long long>(st.rate),
                             static_cast<long long>(want));
                f.ok = false;
            }
        }
        best = std::min(best, spent / kCycles);
        const int64_t want = rebuilt_rate(db.get(), top);
        if (static_cast<int64_t>(st.rate) != want) {
            std::fprintf(stderr, "at %lld blocks the status rate is %llu, a rebuild gives %lld\n",
                         static_cast<long long>(top), static_cast<unsigned long long>(st.rate),
                         static_cast<long long>(want));
            f.ok = false;
        }
    }
    oracle_free(ref);
    engine_stop();
    engine_set_hooks(nullptr);
    f.cycle_us = best;
    const auto t0 = Clock::now();
    constexpr int kRebuilds = 5;
    for (int i = 0; i < kRebuilds; i++) rebuilt_rate(db.get(), top);
    f.rebuild_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kRebuilds;
    return f;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/vantor-status-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const Figures small = measure(dir, 1000);
    const Figures large = measure(dir, 100000);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!small.ok || !large.ok) {
        std::fprintf(stderr, "status bench failed\n");
        return 1;
    }
    std::printf("status cycle (one new block, then engine_status), best of %d x %d cycles:\n", kRuns, kCycles);
    std::printf("  at   1,000 blocks: %8.1f us per cycle  (a full rate rebuild: %9.1f us)\n", small.cycle_us,
                small.rebuild_us);
    std::printf("  at 100,000 blocks: %8.1f us per cycle  (a full rate rebuild: %9.1f us)\n", large.cycle_us,
                large.rebuild_us);
    std::printf("  ratio 100,000 / 1,000: %.2f (target <= 2)\n", large.cycle_us / small.cycle_us);
    return 0;
}
