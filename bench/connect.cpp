// Block connection and projection.
//
//  - Connect: a forged chain of 10,000 blocks carrying about 100,000 name
//    operations, connected into a fresh index in batches of 500 blocks (one
//    transaction each, projected at the end of every batch, as the sync
//    driver does during initial download): blocks per second.
//  - Projection of 100,000 names against inserting the same rows with one
//    prepared statement in one transaction (the least any projection must
//    do): ratio of the times, target <= 1.5.
//  - Rollback of depth 10 over 100,000 names with the newest checkpoint 500
//    blocks back: load the checkpoint, replay 490 blocks, project.
//  - The projection at the tip: one block's worth of changes (a few rows
//    edited, two names added, one removed) projected over 100,000 and over
//    1,000,000 names through a handle that projected before, against a full
//    rewrite of the same registry; and a checkpoint of 1,000,000 names.
//
// Each part prints a summary line.
#include <benchmark/benchmark.h>

#include "bench/bench_verdict.h"

#include <algorithm>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "indexer/connect.h"
#include "indexer/index_db.h"
#include "registry/registry.h"
#include "tests/indexer/connect_workload.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// Elapsed wall time in seconds, taken on the monotonic steady clock so that a change to the system
// clock during a run cannot stretch or shrink a measurement.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A fresh path in the temporary directory (any old file there is removed).
std::string temp_db(const std::string& tag) {
    std::string p = (fs::temp_directory_path() / ("bench_connect_" + tag + ".db")).string();
    // Removes SQLite's -wal and -shm companions along with the database, so each open starts with
    // no log left over from an earlier run. main also calls this at exit purely for this removal.
    for (const char* sfx : {"", "-wal", "-shm"}) std::remove((p + sfx).c_str());
    return p;
}

// ---- connect -----------------------------------------------------------------

std::vector<ForgeBytes> g_chain;
// Filled by BM_ConnectChain and read by main: g_chain_ops is the workload's count of name
// operations, and g_connect_names is the registry size at the tip once every batch has been
// connected.
int64_t g_chain_ops = 0;
double g_connect_bps = 0;
size_t g_connect_names = 0;

// The fixed seed makes the same 10,000 blocks each time, so repeated runs time identical work.
void make_chain() {
    WorkloadOpts o;
    o.seed = 2024;
    o.keys = 12;
    o.ops_per_block = 9;
    o.group_by_actor = true;
    o.vary_spacing = false;
    Workload w(o);
    for (int i = 0; i < 10000; i++) w.next();
    g_chain = w.blocks();
    g_chain_ops = w.ops();
}

// Each iteration connects the whole chain into an index that temp_db has just emptied. Opening
// that index falls outside the paused span, and the rate comes from the manual clock around the
// connect loop alone.
void BM_ConnectChain(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto f = fold_open(temp_db("chain"), 0, 1000);
        IndexDb* db = f->db.get();
        state.ResumeTiming();
        const auto t0 = Clock::now();
        // Batches of 500 over 10,000 blocks give 20 transactions: i = 0, 500, …, 9500, and the
        // last one covers j = 9500 to 9999. Blocks are connected at height j + 1, so heights start
        // at 1.
        for (size_t i = 0; i < g_chain.size(); i += 500) {
            db->conn.exec("BEGIN IMMEDIATE");
            for (size_t j = i; j < std::min(g_chain.size(), i + 500); j++) {
                if (!connect_block(&f->ctx, static_cast<int64_t>(j + 1), g_chain[j].data(),
                                   g_chain[j].size())) {
                    state.SkipWithError("block not connected");
                    return;
                }
            }
            // The projection and commit run once per batch rather than once per block. Both are
            // inside the timed loop, because the blocks-per-second figure is meant to include
            // them.
            if (!idx_db_project(db, f->reg) || !ibd_commit(db, nullptr)) {
                state.SkipWithError("projection or commit failed");
                return;
            }
        }
        g_connect_bps = static_cast<double>(g_chain.size()) / seconds_since(t0);
        g_connect_names = f->reg->n_names;
    }
    // With Iterations(1), this is the single pass's rate, reported as a counter beside the
    // benchmark's own timing.
    state.counters["blocks_per_second"] = g_connect_bps;
}
BENCHMARK(BM_ConnectChain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- projection ----------------------------------------------------------------

Registry* g_names = nullptr;  // 100,000 names, 1,000 owners
Registry* g_million = nullptr;  // 1,000,000 names, 1,000 owners

// The seed is fixed at 7, so both registries are the same on every run. Names look like
// "name-0000027b" for i = 27 (27 % 26 = 1 gives 'b'), and at most 13 characters are written into
// the 33-byte buffer.
Registry* make_names(int count) {
    Registry* g_names = sm_new(0);
    std::mt19937_64 rng(7);
    char name[33];
    for (int i = 0; i < count; i++) {
        const int n = std::snprintf(name, sizeof name, "name-%07d%c", i, 'a' + i % 26);
        NameRow* r = sm_add_name(g_names, name, static_cast<size_t>(n));
        const uint32_t owner = static_cast<uint32_t>(rng() % 1000);
        // Only the first four bytes of the owner come from rng % 1000. The 1,000 hashes bumped
        // below are built the same way from o = 0..999, so they name the same owners.
        std::memcpy(r->owner.data(), &owner, 4);
        r->lease_expiry = 1700000000 + static_cast<int64_t>(rng() % 30000000);
        // Every 50th name is listed by its owner: 2,000 of the 100,000 names, or 20,000 of the
        // 1,000,000. Each offer expires 10,000 seconds before its lease does.
        if (i % 50 == 0) {
            r->st = LISTED;
            r->seller = r->owner;
            r->price = 1000000;
            r->offer_expiry = r->lease_expiry - 10000;
        }
    }
    // Run once after all the adds, instead of after each one.
    sm_reindex(g_names);
    for (uint32_t o = 0; o < 1000; o++) {
        Hash160 h{};
        std::memcpy(h.data(), &o, 4);
        sm_bump_mutation(g_names, h, 100 + o);
    }
    g_names->height = 5000;
    return g_names;
}

// Mean seconds per pass. main divides the first by the second to get the ratio it checks against a
// target of 1.5.
double g_project_s = 0, g_insert_s = 0;

// Only the projection is inside the manual clock. The mean is taken over every pass that
// MinTime(2.0) produces, so n is at least 1.
void BM_Project100kNames(benchmark::State& state) {
    IndexDbPtr db = idx_db_open(temp_db("proj"));
    idx_db_meta_set_ll(db.get(), "rb_ckpt_every", 0);  // the projection alone
    idx_db_project(db.get(), g_names);                 // rows to replace, as in steady state
    double total = 0;
    int64_t n = 0;
    for (auto _ : state) {
        idx_db_project_forget(db.get());  // a full rewrite each time
        const auto t0 = Clock::now();
        if (!idx_db_project(db.get(), g_names)) state.SkipWithError("projection failed");
        total += seconds_since(t0);
        n++;
    }
    g_project_s = total / static_cast<double>(n);
}
BENCHMARK(BM_Project100kNames)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The baseline is the least a projection could cost: the rows are cleared outside the timed span,
// then one transaction and one prepared statement insert the same 13 columns for every name.
void BM_InsertSameRowsReference(benchmark::State& state) {
    IndexDbPtr db = idx_db_open(temp_db("ref"));
    sqlite3* c = idx_db_sqlite(db.get());
    double total = 0;
    int64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        db->conn.exec("DELETE FROM names");
        state.ResumeTiming();
        const auto t0 = Clock::now();
        db->conn.exec("BEGIN");
        SqlStmt st(c,
                   "INSERT INTO names(name,owner,owner_type,lease_expiry,st,seller,seller_type,"
                   "price,offer_expiry,buyer,burn_leg,pay_leg,reserve_expiry) "
                   "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
        sqlite3_stmt* s = st.get();
        for (size_t i = 0; i < g_names->n_names; i++) {
            const NameRow& r = g_names->names[i];
            // SQLITE_STATIC is used because the rows in g_names outlive each step. sqlite3_reset
            // after each step lets the single statement be reused for the next row.
            sqlite3_bind_text(s, 1, r.name, r.name_len, SQLITE_STATIC);
            sqlite3_bind_blob(s, 2, r.owner.data(), 20, SQLITE_STATIC);
            sqlite3_bind_int64(s, 3, r.owner_type);
            sqlite3_bind_int64(s, 4, r.lease_expiry);
            sqlite3_bind_int64(s, 5, r.st);
            sqlite3_bind_blob(s, 6, r.seller.data(), 20, SQLITE_STATIC);
            sqlite3_bind_int64(s, 7, r.seller_type);
            sqlite3_bind_int64(s, 8, r.price);
            sqlite3_bind_int64(s, 9, r.offer_expiry);
            sqlite3_bind_blob(s, 10, r.buyer.data(), 20, SQLITE_STATIC);
            sqlite3_bind_int64(s, 11, r.burn_leg);
            sqlite3_bind_int64(s, 12, r.pay_leg);
            sqlite3_bind_int64(s, 13, r.reserve_expiry);
            sqlite3_step(s);
            sqlite3_reset(s);
        }
        // The statement is released before COMMIT. Since it is built inside the timed span, each
        // pass pays to prepare it again.
        st = SqlStmt();
        db->conn.exec("COMMIT");
        total += seconds_since(t0);
        n++;
    }
    g_insert_s = total / static_cast<double>(n);
}
BENCHMARK(BM_InsertSameRowsReference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// ---- projection at the tip ----------------------------------------------------------

struct TipFigures {
    size_t names = 0;
    double full_s = 0;     // full rewrite
    double tip_s = 0;      // one block's changes, median
    double tip_cpu_s = 0;  // the same in CPU time of the projecting thread
    double tip_rows = 0;   // rows written per block
    double wal_bytes = 0;  // bytes written per block
};
// Index 0 holds the figures for 100,000 names and index 1 those for 1,000,000, filled in that
// order by BM_TipProjection.
TipFigures g_tip[2];
// Resident memory per name at 1,000,000 names: the registry as built, and
// what a handle that projected it keeps to project the next block.
double g_reg_bytes = 0, g_image_bytes = 0;

// The number on the first line of a /proc/self file that `format` reads
// (0 when there is none).
int64_t proc_self(const char* file, const char* format) {
    // Lines are scanned until one matches the format. For example, "VmRSS:   123456 kB" yields
    // 123456. If the file cannot be opened or no line matches, the result stays 0.
    FILE* f = std::fopen(file, "r");
    if (!f) return 0;
    char line[128];
    long long v = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, format, &v) == 1) break;
    std::fclose(f);
    return v;
}
// Converts kB to bytes: 2048 kB becomes 2,097,152.
int64_t rss_bytes() { return proc_self("/proc/self/status", "VmRSS: %lld kB") * 1024; }
// Bytes this process has handed to write() so far.
int64_t bytes_written() { return proc_self("/proc/self/io", "wchar: %lld"); }
double g_ckpt_s = 0, g_ckpt_load_s = 0;
size_t g_ckpt_bytes = 0;

// Counts only the CPU time of the calling thread, so time spent waiting (for example on disk
// writes) does not appear in it.
double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One block's worth of changes: leases renewed, a price set, two names
// claimed and one released (swap with the last row, as the registry does).
void block_changes(Registry* r, std::mt19937_64* rng, int serial) {
    // Six random rows get leases one day (86,400 s) longer, and one row's price goes up by one.
    // The added names are unique per block, for example "tip-3-0" and "tip-3-1" for serial 3.
    for (int k = 0; k < 6; k++) r->names[(*rng)() % r->n_names].lease_expiry += 86400;
    r->names[(*rng)() % r->n_names].price += 1;
    char name[33];
    for (int k = 0; k < 2; k++) {
        const int n = std::snprintf(name, sizeof name, "tip-%d-%d", serial, k);
        NameRow* row = sm_add_name(r, name, static_cast<size_t>(n));
        row->lease_expiry = 1800000000;
    }
    // The row to remove is drawn after the two adds, so a name added in this same block can be the
    // one released. Each block therefore leaves the registry one name larger.
    sm_remove_name(r, &r->names[(*rng)() % r->n_names]);
    sm_reindex(r);
    r->height++;
}

// A first full projection is timed as the rewrite baseline. At 1,000,000 names, the growth in
// resident memory across it, divided by the name count, gives the bytes per name that a projecting
// handle keeps. After that, 30 block-sized changes are projected one by one.
void tip_projection(Registry* reg, TipFigures* f, const std::string& tag) {
    const std::string path = temp_db(tag);
    IndexDbPtr db = idx_db_open(path);
    idx_db_meta_set_ll(db.get(), "rb_ckpt_every", 0);  // the projection alone
    const int64_t rss0 = rss_bytes();
    auto t0 = Clock::now();
    idx_db_project(db.get(), reg);
    f->full_s = seconds_since(t0);
    if (reg == g_million)
        g_image_bytes = static_cast<double>(rss_bytes() - rss0) / static_cast<double>(reg->n_names);
    f->names = reg->n_names;
    // Empties the log before the per-block runs, so each block's writes are not mixed with the
    // full rewrite's.
    db->conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::mt19937_64 rng(11);
    std::vector<double> runs, cpu;
    int64_t rows = 0, wal = 0;
    sqlite3* c = idx_db_sqlite(db.get());
    const int blocks = 30;
    for (int b = 0; b < blocks; b++) {
        block_changes(reg, &rng, b);
        const int64_t w0 = bytes_written();
        const int64_t ch0 = sqlite3_total_changes64(c);
        t0 = Clock::now();
        const double c0 = thread_cpu_s();
        if (!idx_db_project(db.get(), reg)) {
            bench_fail("tip projection failed");
            return;
        }
        runs.push_back(seconds_since(t0));
        cpu.push_back(thread_cpu_s() - c0);
        // Rows are counted as the growth of SQLite's total change count across one projection, and
        // bytes as the growth of the process's write() total. Both are averaged over the 30
        // blocks.
        rows += sqlite3_total_changes64(c) - ch0;
        wal += bytes_written() - w0;
    }
    std::sort(runs.begin(), runs.end());
    std::sort(cpu.begin(), cpu.end());
    // With 30 sorted runs, index 15 is the upper of the two middle values. The registry ends 30
    // names larger than it started.
    f->tip_s = runs[runs.size() / 2];
    f->tip_cpu_s = cpu[cpu.size() / 2];
    f->tip_rows = static_cast<double>(rows) / blocks;
    f->wal_bytes = static_cast<double>(wal) / blocks;
}

// A single iteration runs both sizes. Its figures live in g_tip; the benchmark's own timing is not
// used.
void BM_TipProjection(benchmark::State& state) {
    for (auto _ : state) {
        tip_projection(g_names, &g_tip[0], "tip100k");
        tip_projection(g_million, &g_tip[1], "tip1m");
    }
}
BENCHMARK(BM_TipProjection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The blob is encoded once, outside the timed save, only to report its size. The row count check
// expects exactly one checkpoint after the save. g_million is at whatever height the tip runs left
// it.
void BM_Checkpoint1mNames(benchmark::State& state) {
    for (auto _ : state) {
        IndexDbPtr db = idx_db_open(temp_db("ckpt1m"));
        std::vector<uint8_t> blob;
        idx_ckpt_encode(g_million, &blob);
        g_ckpt_bytes = blob.size();
        const auto t0 = Clock::now();
        if (!idx_db_ckpt_save(db.get(), g_million)) bench_fail("checkpoint save failed");
        g_ckpt_s = seconds_since(t0);
        SqlStmt st(idx_db_sqlite(db.get()), "SELECT COUNT(*) FROM rb_ckpt");
        if (st.step() != SQLITE_ROW || st.col_int64(0) != 1)
            bench_fail("no checkpoint taken at 1,000,000 names");
        st = SqlStmt();
        // What a deep reorganisation pays before its replay: loading the
        // checkpoint (decode, digest check, accelerators).
        Registry* r = sm_new(g_million->activation);
        std::memcpy(r->magic, g_million->magic, 2);
        const auto t1 = Clock::now();
        // The load returns the height it restored. Anything other than the saved registry's height
        // counts as a failure.
        if (idx_db_ckpt_load(db.get(), g_million->height, r) != g_million->height)
            bench_fail("the 1,000,000-name checkpoint did not load");
        g_ckpt_load_s = seconds_since(t1);
        sm_free(r);
    }
}
BENCHMARK(BM_Checkpoint1mNames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- rollback ------------------------------------------------------------------

std::string g_rb_master;
// Filled by make_rollback_db and BM_Rollback10Over100kNames, and read by main.
int64_t g_rb_tip = 0;
size_t g_rb_names = 0;
double g_rb_s = 0;

// 100,000 names claimed in bulk (1,000 commitments per block, claimed in the
// next one), then 600 blocks of ordinary activity; checkpoint at tip - 500.
bool make_rollback_db() {
    // There are 100 rounds of 10 keys, each with 100 names, making 100,000 names. Serials run from
    // 0 to 99,999. Each secret is the serial's four bytes at the front of an otherwise zero
    // 32-byte array, and each round adds a commit block followed by a claim block.
    ForgeChain c = ForgeChain::regtest();
    c.spacing = 600;
    c.add_empty(12);
    std::vector<ForgeKey> keys;
    for (int k = 1; k <= 10; k++) keys.push_back(forge_key(k));
    int serial = 0;
    for (int round = 0; round < 100; round++) {
        std::vector<ForgeTx> commits, claims;
        for (int k = 0; k < 10; k++) {
            ForgeTx tc, tl;
            tc.spend_key(keys[k]);
            tl.spend_key(keys[k]);
            for (int i = 0; i < 100; i++, serial++) {
                Hash256 secret{};
                std::memcpy(secret.data(), &serial, sizeof serial);
                const std::string name = "bulk" + std::to_string(serial);
                tc.carrier(forge_commit(forge_commitment(secret, name, keys[k].hash)));
                tl.carrier(forge_claim(secret, name), 13);
            }
            commits.push_back(std::move(tc));
            claims.push_back(std::move(tl));
        }
        c.add_block(commits);
        c.add_block(claims);
    }
    WorkloadOpts o;
    o.seed = 99;
    o.keys = 10;
    o.group_by_actor = true;
    o.vary_spacing = false;
    auto w = Workload::fork(o, c.blocks);
    for (int i = 0; i < 600; i++) w->next();
    std::vector<ForgeBytes> all = c.blocks;
    all.insert(all.end(), w->blocks().begin(), w->blocks().end());
    // The tip height equals the block count, since blocks are connected from height 1.
    g_rb_tip = static_cast<int64_t>(all.size());

    g_rb_master = temp_db("rb_master");
    auto f = fold_open(g_rb_master, 0, 1000000);
    IndexDb* db = f->db.get();
    const int64_t ckpt_at = g_rb_tip - 500;
    for (size_t i = 0; i < all.size(); i += 100) {
        db->conn.exec("BEGIN IMMEDIATE");
        for (size_t j = i; j < std::min(all.size(), i + 100); j++) {
            const int64_t h = static_cast<int64_t>(j + 1);
            if (!connect_block(&f->ctx, h, all[j].data(), all[j].size())) return false;
            // The checkpoint is taken mid-batch at exactly tip - 500, after a projection of that
            // height's state.
            if (h == ckpt_at && (!idx_db_project(db, f->reg) || !idx_db_ckpt_save(db, f->reg)))
                return false;
        }
        if (!idx_db_project(db, f->reg) || !ibd_commit(db, nullptr)) return false;
    }
    g_rb_names = f->reg->n_names;
    // Folds the log into the main file. The rollback runs copy only that file, so it alone must
    // hold the whole index.
    db->conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return true;
}

// Each run rolls back from a fresh copy of the master, and the copy and open are untimed. Rolling
// back to tip - 10 with the checkpoint at tip - 500 replays 490 blocks. With Iterations(3), the
// median is runs[1].
void BM_Rollback10Over100kNames(benchmark::State& state) {
    std::vector<double> runs;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string work = temp_db("rb_work");
        fs::copy_file(g_rb_master, work, fs::copy_options::overwrite_existing);
        auto f = fold_open(work, 0, 1000000);
        state.ResumeTiming();
        const auto t0 = Clock::now();
        if (!idx_sync_rollback(&f->reg, f->db.get(), f->oracle, 0, g_rb_tip - 10))
            state.SkipWithError("rollback failed");
        runs.push_back(seconds_since(t0));
    }
    std::sort(runs.begin(), runs.end());
    g_rb_s = runs[runs.size() / 2];
}
BENCHMARK(BM_Rollback10Over100kNames)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// All inputs are forged before benchmark::Initialize. If the rollback database cannot be built,
// the program exits 1 without running any benchmark.
int main(int argc, char** argv) {
    std::fprintf(stderr, "bench_connect: forging the chains...\n");
    make_chain();
    g_names = make_names(100000);
    const int64_t rss0 = rss_bytes();
    g_million = make_names(1000000);
    // The resident memory growth across building the million-name registry is divided by its
    // 1,000,000 names, giving bytes per name.
    g_reg_bytes = static_cast<double>(rss_bytes() - rss0) / 1e6;
    if (!make_rollback_db()) {
        std::fprintf(stderr, "bench_connect: rollback chain did not fold\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    bench_run();
    // Only these four figures are checked here. The tip and checkpoint parts record their own
    // failures through bench_fail.
    if (!bench_failed() && !(g_connect_bps > 0 && g_project_s > 0 && g_insert_s > 0 && g_rb_s > 0))
        bench_fail("connect: a figure was not measured");
    if (!bench_failed()) {
    if (g_connect_bps > 0)
        std::printf("connect: %zu blocks, %lld name operations, batches of 500: %.0f blocks/s "
                    "(%zu names at the tip)\n",
                    g_chain.size(), static_cast<long long>(g_chain_ops), g_connect_bps,
                    g_connect_names);
    if (g_project_s > 0 && g_insert_s > 0)
        std::printf("projection: %zu names in %.1f ms; one prepared insert of the same rows in one "
                    "transaction %.1f ms; ratio %.2f (target <= 1.5)\n",
                    g_names->n_names, g_project_s * 1e3, g_insert_s * 1e3, g_project_s / g_insert_s);
    if (g_rb_s > 0)
        std::printf("rollback: depth 10 at %zu names, checkpoint 500 blocks back: %.2f s\n",
                    g_rb_names, g_rb_s);
    for (const TipFigures& t : g_tip)
        std::printf("tip projection: %zu names, one block's changes: %.2f ms (%.2f ms CPU), %.1f "
                    "rows and %.0f bytes written per block; full rewrite %.1f ms (ratio %.4f)\n",
                    t.names, t.tip_s * 1e3, t.tip_cpu_s * 1e3, t.tip_rows, t.wal_bytes,
                    t.full_s * 1e3, t.tip_s / t.full_s);
    if (g_tip[0].tip_s > 0 && g_tip[1].tip_s > 0)
        std::printf("tip projection: 1,000,000 against 100,000 names: ratio %.2f, CPU %.2f "
                    "(target <= 2)\n",
                    g_tip[1].tip_s / g_tip[0].tip_s, g_tip[1].tip_cpu_s / g_tip[0].tip_cpu_s);
    std::printf("memory at 1,000,000 names: registry %.0f bytes per name; a projecting handle keeps "
                "%.0f bytes per name more (its image of the tables, SQLite's cache)\n",
                g_reg_bytes, g_image_bytes);
    std::printf("checkpoint: %zu names, blob %zu bytes (cap %zu), saved in %.2f s, loaded (as a "
                "deep reorganisation does before its replay) in %.2f s\n",
                g_million->n_names, g_ckpt_bytes, idx_ckpt_max_bytes.load(), g_ckpt_s, g_ckpt_load_s);
    }
    benchmark::Shutdown();
    // Freed after Shutdown, since the registries are read until the last summary line.
    sm_free(g_names);
    sm_free(g_million);
    // temp_db is called only for its side effect of removing each database and its -wal and -shm
    // files. The returned paths are discarded.
    for (const char* tag : {"chain", "proj", "ref", "rb_master", "rb_work", "tip100k", "tip1m", "ckpt1m"})
        temp_db(tag);
    return bench_exit();
}
