// A projection writes only what changed since the last one through the same
// handle, yet must leave the registry tables exactly as a full rewrite does:
// the same rows at the same rowids, because a reload takes the registry's
// array order from the rowid order and checkpoints are written in that
// order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "indexer/connect.h"
#include "tests/indexer/connect_workload.h"

namespace {

std::string temp_db(const char* tag) {
    const testing::TestInfo* ti = testing::UnitTest::GetInstance()->current_test_info();
    std::string p = testing::TempDir() + "proj_" + ti->name() + "_" + tag + ".db";
    for (const char* sfx : {"", "-wal", "-shm"}) std::remove((p + sfx).c_str());
    return p;
}

constexpr int64_t kActivation = 3;

// The registry tables with their rowids, in rowid order.
std::string dump_rowids(IndexDb* db) {
    static const char* const kQueries[] = {
        "SELECT rowid,name,hex(owner),owner_type,lease_expiry,st,hex(seller),seller_type,price,"
        "offer_expiry,hex(buyer),burn_leg,pay_leg,reserve_expiry FROM names ORDER BY rowid",
        "SELECT rowid,hex(commitment),commit_height,tx_index,commit_time FROM commits "
        "ORDER BY rowid",
        "SELECT rowid,hex(owner),height FROM muts ORDER BY rowid",
    };
    std::string out;
    for (const char* q : kQueries) {
        SqlStmt st(idx_db_sqlite(db), q);
        if (!st) return "query failed";
        while (st.step() == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st.get()); c++) {
                out += c ? "|" : "";
                out += st.col_null(c) ? std::string("NULL") : std::string(st.col_text(c));
            }
            out += '\n';
        }
        out += "--\n";
    }
    return out;
}

std::vector<uint8_t> blob_of(const Registry* r) {
    std::vector<uint8_t> b;
    idx_ckpt_encode(r, &b);
    return b;
}

// The checkpoint blob of a registry loaded back from the tables.
std::vector<uint8_t> reloaded_blob(IndexDb* db, const Registry* like) {
    Registry* r = sm_new(like->activation);
    std::memcpy(r->magic, like->magic, 2);
    idx_db_load_state(db, r);
    r->height = like->height;
    r->time = like->time;
    r->rate = like->rate;
    std::vector<uint8_t> b = blob_of(r);
    sm_free(r);
    return b;
}

// A generated chain of `blocks` blocks with plenty of name operations.
std::unique_ptr<Workload> generated(uint64_t seed, int blocks) {
    WorkloadOpts o;
    o.seed = seed;
    o.activation = kActivation;
    o.ops_per_block = 6;
    auto w = std::make_unique<Workload>(o);
    for (int i = 0; i < blocks; i++) w->next();
    return w;
}

// A branch off the first `fork` blocks of `main`, `blocks` long.
std::unique_ptr<Workload> branch(uint64_t seed, const Workload& main, int64_t fork, int blocks) {
    WorkloadOpts o;
    o.seed = seed;
    o.activation = kActivation;
    o.ops_per_block = 6;
    auto w = Workload::fork(o, std::vector<ForgeBytes>(main.blocks().begin(),
                                                       main.blocks().begin() + fork));
    for (int i = 0; i < blocks; i++) w->next();
    return w;
}

struct Checker {
    IndexDbPtr full = idx_db_open(temp_db("full"));
    int compared = 0;

    // The incremental tables of `f` against a full rewrite of the same
    // registry, and the blob of a reload against the registry's own.
    void compare(FoldState* f) {
        ASSERT_TRUE(full);
        idx_db_project_forget(full.get());
        ASSERT_EQ(idx_db_project(full.get(), f->reg), 1);
        ASSERT_EQ(dump_rowids(f->db.get()), dump_rowids(full.get()))
            << "after the projection at height " << f->reg->height;
        ASSERT_EQ(reloaded_blob(f->db.get(), f->reg), blob_of(f->reg))
            << "at height " << f->reg->height;
        compared++;
    }
};

// Connects blocks from `first` on, projecting at random points (sometimes
// after every block, sometimes after long runs) and comparing each time.
void fold_and_check(FoldState* f, Checker* ck, std::mt19937_64* rng, int64_t first,
                    const std::vector<ForgeBytes>& blocks) {
    for (size_t i = 0; i < blocks.size(); i++) {
        const int64_t h = first + static_cast<int64_t>(i);
        ASSERT_TRUE(connect_block(&f->ctx, h, blocks[i].data(), blocks[i].size())) << h;
        if ((*rng)() % 4 != 0 && i + 1 < blocks.size()) continue;
        ASSERT_EQ(idx_db_project(f->db.get(), f->reg), 1);
        ASSERT_NO_FATAL_FAILURE(ck->compare(f));
    }
}

}  // namespace

TEST(Projection, IncrementalTablesEqualFullRewriteOverReorganisations) {
    std::mt19937_64 rng(77031);
    for (int round = 0; round < 3; round++) {
        const uint64_t seed = rng();
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto a = generated(seed, 160);
        const int64_t fork = 160 - 20 - static_cast<int64_t>(rng() % 60);
        const auto b = branch(seed * 31 + 5, *a, fork, 90);

        auto f = fold_open(temp_db("inc"), kActivation, 16);
        ASSERT_TRUE(f);
        Checker ck;
        ASSERT_NO_FATAL_FAILURE(fold_and_check(f.get(), &ck, &rng, 1, a->blocks()));
        ASSERT_GT(f->reg->n_names, 20u);

        // Reorganise: the refold projects a rebuilt registry through the
        // same handle, then the branch goes on incrementally.
        ASSERT_EQ(idx_sync_rollback(&f->reg, f->db.get(), f->oracle, kActivation, fork), 1);
        f->ctx.reg = f->reg;
        ASSERT_NO_FATAL_FAILURE(ck.compare(f.get()));
        ASSERT_NO_FATAL_FAILURE(fold_and_check(f.get(), &ck, &rng, fork + 1, b->blocks()));
        EXPECT_GT(ck.compared, 40);
    }
}

// A batch transaction that is rolled back takes the projection inside it
// along; the next projection must not trust what it remembers writing, even
// when the registry comes back to exactly what that projection wrote.
TEST(Projection, RolledBackBatchIsRewrittenInFull) {
    const auto a = generated(4242, 80);
    const std::vector<ForgeBytes>& blocks = a->blocks();

    auto f = fold_open(temp_db("inc"), kActivation, 0);
    ASSERT_TRUE(f);
    IndexDb* db = f->db.get();
    ASSERT_TRUE(fold_blocks(f.get(), 1, std::vector<ForgeBytes>(blocks.begin(), blocks.begin() + 40), 0));

    // Blocks 41..60 inside a batch, projected, then the batch is rolled back.
    ASSERT_EQ(db->conn.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    for (int64_t h = 41; h <= 60; h++)
        ASSERT_TRUE(connect_block(&f->ctx, h, blocks[h - 1].data(), blocks[h - 1].size()));
    ASSERT_EQ(idx_db_project(db, f->reg), 1);
    ASSERT_EQ(db->conn.exec("ROLLBACK"), SQLITE_OK);

    // The registry is loaded again from the index (as a failed rollback
    // does, without projecting) and the same blocks are folded again: the
    // registry then matches what the undone projection wrote, row for row.
    Registry* fresh = sm_new(kActivation);
    std::memcpy(fresh->magic, f->reg->magic, 2);
    idx_db_load_state(db, fresh);
    fresh->height = 40;
    sm_free(f->reg);
    f->reg = fresh;
    f->ctx.reg = fresh;
    oracle_rollback(f->oracle, 41);
    Checker ck;
    std::mt19937_64 rng(5);
    ASSERT_NO_FATAL_FAILURE(fold_and_check(
        f.get(), &ck, &rng, 41, std::vector<ForgeBytes>(blocks.begin() + 40, blocks.end())));
}

// Projecting an unchanged registry again writes nothing but the projected
// height; one changed name costs one row.
TEST(Projection, WritesOnlyChangedRows) {
    const auto a = generated(99, 60);
    auto f = fold_open(temp_db("inc"), kActivation, 0);
    ASSERT_TRUE(f);
    ASSERT_TRUE(fold_blocks(f.get(), 1, a->blocks(), 0));
    IndexDb* db = f->db.get();
    ASSERT_GT(f->reg->n_names, 10u);

    sqlite3* c = idx_db_sqlite(db);
    int64_t before = sqlite3_total_changes64(c);
    ASSERT_EQ(idx_db_project(db, f->reg), 1);
    EXPECT_EQ(sqlite3_total_changes64(c) - before, 1) << "only proj_height";

    f->reg->names[3].price += 1;  // a field no accelerator keys on
    before = sqlite3_total_changes64(c);
    ASSERT_EQ(idx_db_project(db, f->reg), 1);
    EXPECT_EQ(sqlite3_total_changes64(c) - before, 2) << "one name row and proj_height";
    Checker ck;
    ASSERT_NO_FATAL_FAILURE(ck.compare(f.get()));
}

// The multiset commitment kept beside the index must equal a full
// recomputation after every block, across a reorganisation and a new
// handle, and a kept file fits only its own block.
TEST(Projection, KeptCommitmentEqualsRecomputationAfterEveryBlock) {
    const auto a = generated(515, 70);
    const int64_t fork = 45;
    const auto b = branch(516, *a, fork, 40);

    const std::string path = temp_db("inc");
    auto f = fold_open(path, kActivation, 16);
    ASSERT_TRUE(f);
    f->db->keep_ecmh = true;
    auto check = [&](int64_t h) {
        Hash256 tip{};
        ASSERT_TRUE(idx_db_block_get(f->db.get(), h, &tip));
        uint8_t sums[3][33], kept[32], full[32];
        ASSERT_EQ(idx_ecmh_kept(path, h, tip, kActivation, sums), 1) << "height " << h;
        sm_ecmh_from_sums(sums, kept);
        sm_state_ecmh(f->reg, full);
        ASSERT_EQ(0, std::memcmp(kept, full, 32)) << "height " << h;
        // Another block, another activation: not this file's key.
        Hash256 other = tip;
        other[0] ^= 1;
        EXPECT_EQ(idx_ecmh_kept(path, h, other, kActivation, sums), 0);
        EXPECT_EQ(idx_ecmh_kept(path, h, tip, kActivation + 1, sums), 0);
        EXPECT_EQ(idx_ecmh_kept(path, h - 1, tip, kActivation, sums), 0);
    };
    auto fold = [&](int64_t first, const std::vector<ForgeBytes>& blocks) {
        for (size_t i = 0; i < blocks.size(); i++) {
            const int64_t h = first + static_cast<int64_t>(i);
            ASSERT_TRUE(connect_block(&f->ctx, h, blocks[i].data(), blocks[i].size()));
            ASSERT_EQ(idx_db_project(f->db.get(), f->reg), 1);
            ASSERT_NO_FATAL_FAILURE(check(h));
        }
    };
    ASSERT_NO_FATAL_FAILURE(fold(1, a->blocks()));
    ASSERT_EQ(idx_sync_rollback(&f->reg, f->db.get(), f->oracle, kActivation, fork), 1);
    f->ctx.reg = f->reg;
    ASSERT_NO_FATAL_FAILURE(check(fork));
    ASSERT_NO_FATAL_FAILURE(fold(fork + 1, b->blocks()));

    // A damaged file is not used.
    const std::string kept = path + ".ecmh";
    std::string text;
    {
        FILE* in = std::fopen(kept.c_str(), "rb");
        ASSERT_TRUE(in);
        char buf[2048];
        text.assign(buf, std::fread(buf, 1, sizeof buf, in));
        std::fclose(in);
    }
    const int64_t tip_h = fork + 40;
    Hash256 tip{};
    ASSERT_TRUE(idx_db_block_get(f->db.get(), tip_h, &tip));
    uint8_t sums[3][33];
    ASSERT_EQ(idx_ecmh_kept(path, tip_h, tip, kActivation, sums), 1);
    const size_t at = text.find("names ") + 10;
    text[at] = text[at] == '0' ? '1' : '0';
    FILE* out = std::fopen(kept.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    EXPECT_EQ(idx_ecmh_kept(path, tip_h, tip, kActivation, sums), 0);
}
