// Rolling back to a fork and connecting the other branch must leave exactly
// what folding that branch from scratch leaves: the same tables and the same
// registry digest, whether the replay starts from a checkpoint, from nothing,
// or from an older checkpoint because the newest one is damaged.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "indexer/connect.h"
#include "indexer/db_check.h"
#include "tests/indexer/connect_workload.h"

namespace {

// Builds a path in the test temp directory, keyed by test name and tag, and deletes any database,
// -wal or -shm file left there by an earlier run, so every run starts from an empty file.
std::string temp_db(const char* tag) {
    const testing::TestInfo* ti = testing::UnitTest::GetInstance()->current_test_info();
    std::string p = testing::TempDir() + "rb_" + ti->name() + "_" + tag + ".db";
    for (const char* sfx : {"", "-wal", "-shm"}) std::remove((p + sfx).c_str());
    return p;
}

// The same activation height goes to every fold, rollback and replay in these tests.
constexpr int64_t kActivation = 3;
constexpr int kEvery = 8;  // projection cadence

struct Chains {
    std::vector<ForgeBytes> main;    // heights 1..N
    std::vector<ForgeBytes> branch;  // heights fork+1..
    int64_t fork = 0;
};

// Main has n blocks and fork = n - depth, so the last depth main blocks are the ones replaced. The
// branch is grown from main's first fork blocks with a different seed (seed*7919+1), so it
// diverges. For example, make_chains(99,120,23,30) gives fork 97 and branch heights 98..127.
Chains make_chains(uint64_t seed, int n, int depth, int branch_len) {
    WorkloadOpts o;
    o.seed = seed;
    o.activation = kActivation;
    Workload a(o);
    for (int i = 0; i < n; i++) a.next();
    Chains c;
    c.main = a.blocks();
    c.fork = n - depth;
    o.seed = seed * 7919 + 1;
    auto b = Workload::fork(o, std::vector<ForgeBytes>(c.main.begin(), c.main.begin() + c.fork));
    for (int i = 0; i < branch_len; i++) b->next();
    c.branch = b->blocks();
    return c;
}

// The branch folded from scratch.
std::pair<std::string, std::string> reference(const Chains& c, int64_t ckpt_every) {
    // Uses the same activation, checkpoint cadence and projection cadence as the rolled-back side,
    // so any difference in tables or digest comes from the rollback path.
    auto f = fold_open(temp_db("ref"), kActivation, ckpt_every);
    EXPECT_TRUE(f);
    std::vector<ForgeBytes> all(c.main.begin(), c.main.begin() + c.fork);
    all.insert(all.end(), c.branch.begin(), c.branch.end());
    EXPECT_TRUE(fold_blocks(f.get(), 1, all, kEvery));
    return {dump_tables(f->db.get()), registry_digest_hex(f->reg)};
}

enum class Damage { none, newest_ckpt };

void roll_and_compare(const Chains& c, int64_t ckpt_every, Damage damage) {
    // The reference is computed before the rolled-back side, under its own temp database tag.
    const auto [want_tables, want_digest] = reference(c, ckpt_every);

    auto f = fold_open(temp_db("roll"), kActivation, ckpt_every);
    ASSERT_TRUE(f);
    ASSERT_TRUE(fold_blocks(f.get(), 1, c.main, kEvery));
    IndexDb* db = f->db.get();

    // -1 means no checkpoint was damaged, which skips the rejection-message check.
    int64_t damaged = -1;
    if (damage == Damage::newest_ckpt) {
        // Finds the newest checkpoint at or below the fork, the one the rollback would start from.
        // Cutting the last byte from its state blob must make the rollback reject it and still
        // reach the same result.
        SqlStmt q(idx_db_sqlite(db), "SELECT MAX(height) FROM rb_ckpt WHERE height<=?");
        q.bind_int64(1, c.fork);
        ASSERT_EQ(q.step(), SQLITE_ROW);
        ASSERT_FALSE(q.col_null(0)) << "no checkpoint at or below the fork";
        damaged = q.col_int64(0);
        // Releases the SELECT before the UPDATE statement is prepared on the same connection.
        q = SqlStmt();
        SqlStmt u(idx_db_sqlite(db),
                  "UPDATE rb_ckpt SET state=substr(state,1,length(state)-1) WHERE height=?");
        u.bind_int64(1, damaged);
        ASSERT_EQ(u.step(), SQLITE_DONE);
    }

    testing::internal::CaptureStderr();
    const int ok = idx_sync_rollback(&f->reg, db, f->oracle, kActivation, c.fork);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ok, 1) << err;
    if (damaged >= 0) {
        EXPECT_NE(err.find("rb_ckpt: rejected checkpoint at height " + std::to_string(damaged) +
                           ": state blob malformed"),
                  std::string::npos)
            << err;
    }
    EXPECT_EQ(f->reg->height, c.fork);
    {
        // The rollback must delete every checkpoint above the fork, or a later rollback could
        // start from state of the abandoned chain.
        SqlStmt q(idx_db_sqlite(db), "SELECT COUNT(*) FROM rb_ckpt WHERE height>?");
        q.bind_int64(1, c.fork);
        ASSERT_EQ(q.step(), SQLITE_ROW);
        EXPECT_EQ(q.col_int64(0), 0) << "checkpoints above the fork survive the rollback";
    }

    // Without this, fold_blocks would keep folding into the registry the rollback replaced.
    f->ctx.reg = f->reg;  // the rollback replaced the registry
    ASSERT_TRUE(fold_blocks(f.get(), c.fork + 1, c.branch, kEvery));
    EXPECT_EQ(registry_digest_hex(f->reg), want_digest);
    EXPECT_EQ(dump_tables(db), want_tables);
    // The digest and tables match, and the registry's own internal consistency check also passes.
    EXPECT_EQ(sm_debug_verify(f->reg), 1);
}

}  // namespace

TEST(Rollback, RandomForksEqualRefoldWithAndWithoutCheckpoints) {
    // The fixed seed makes the four rounds reproducible, and SCOPED_TRACE reports each round's
    // seed and depth on failure.
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 4; round++) {
        const uint64_t seed = rng();
        const int depth = 1 + static_cast<int>(rng() % 50);
        // The branch is always longer than the part it replaces. With depth 50, len is 51..60, so
        // the branch ends 1 to 10 blocks above main's tip of 110.
        const int len = depth + 1 + static_cast<int>(rng() % 10);
        SCOPED_TRACE("seed " + std::to_string(seed) + " depth " + std::to_string(depth));
        const Chains c = make_chains(seed, 110, depth, len);
        {
            SCOPED_TRACE("checkpoints every 10 blocks");
            roll_and_compare(c, 10, Damage::none);
        }
        {
            SCOPED_TRACE("checkpoints disabled");
            // A cadence of 0 turns checkpoints off, so the replay starts from nothing.
            roll_and_compare(c, 0, Damage::none);
        }
    }
}

TEST(Rollback, DamagedNewestCheckpointFallsBackToOlderOne) {
    const Chains c = make_chains(99, 120, 23, 30);
    roll_and_compare(c, 10, Damage::newest_ckpt);
}

TEST(Rollback, ReplayFromCheckpointEqualsReplayFromNothing) {
    const Chains c = make_chains(5, 100, 1, 1);
    auto f = fold_open(temp_db("a"), kActivation, 10);
    ASSERT_TRUE(fold_blocks(f.get(), 1, c.main, kEvery));
    const int64_t target = 77;
    testing::internal::CaptureStderr();
    // The final argument is 1 for the first replay and 0 for the second. Both replays go to height
    // 77 on the same database, and their tables plus digest must be identical.
    ASSERT_EQ(refold_replay_exact(&f->reg, f->db.get(), f->oracle, kActivation, target, 1), 1);
    const std::string with = dump_tables(f->db.get()) + registry_digest_hex(f->reg);
    ASSERT_EQ(refold_replay_exact(&f->reg, f->db.get(), f->oracle, kActivation, target, 0), 1);
    const std::string without = dump_tables(f->db.get()) + registry_digest_hex(f->reg);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(with, without);
}

// A stored block that no longer replays makes the rollback fail; the
// database must be exactly as before and the registry reloaded from it.
TEST(Rollback, FailedReplayLeavesDatabaseAndReloadsRegistry) {
    // Checkpoints are off here (cadence 0), so rolling back to 50 replays from nothing and must
    // pass the damaged block, the highest one stored at or below height 40.
    const Chains c = make_chains(11, 60, 10, 12);
    auto f = fold_open(temp_db("fail"), kActivation, 0);
    ASSERT_TRUE(fold_blocks(f.get(), 1, c.main, kEvery));
    IndexDb* db = f->db.get();
    {
        SqlStmt u(idx_db_sqlite(db),
                  "UPDATE raw_blocks SET raw=x'0100' WHERE height=(SELECT MAX(height) FROM "
                  "raw_blocks WHERE height<=40)");
        ASSERT_EQ(u.step(), SQLITE_DONE);
    }
    const std::string before = dump_tables(db);
    const std::string digest_before = registry_digest_hex(f->reg);
    // The oracle's entry count must also come back unchanged after the failed rollback.
    const size_t oracle_before = f->oracle->n;

    testing::internal::CaptureStderr();
    EXPECT_EQ(idx_sync_rollback(&f->reg, db, f->oracle, kActivation, 50), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("does not replay"), std::string::npos) << err;
    EXPECT_EQ(dump_tables(db), before);
    // Autocommit still on means the failed rollback left no transaction open.
    EXPECT_TRUE(db->conn.autocommit());
    EXPECT_EQ(registry_digest_hex(f->reg), digest_before);
    // 60 is main's tip: the registry was reloaded from the unchanged database, not left at the
    // rollback target.
    EXPECT_EQ(f->reg->height, 60);
    EXPECT_EQ(f->reg->activation, kActivation);
    EXPECT_EQ(std::memcmp(f->reg->magic, "OB", 2), 0);
    EXPECT_EQ(f->oracle->n, oracle_before);

    // Inside an open transaction the rollback uses a savepoint and leaves
    // the outer transaction open.
    ASSERT_EQ(db->conn.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(idx_sync_rollback(&f->reg, db, f->oracle, kActivation, 50), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(db->conn.autocommit());
    ASSERT_EQ(db->conn.exec("COMMIT"), SQLITE_OK);
    // Only after the outer commit is the database compared, and it still matches the snapshot, so
    // the savepoint undid everything.
    EXPECT_EQ(dump_tables(db), before);
}

// A clean database after rollbacks: the consistency check finds nothing.
TEST(Rollback, CheckIsCleanAfterRollback) {
    // The path outlives the fold handle, whose scope ends before idx_db_check opens the file
    // itself.
    const std::string path = temp_db("chk");
    const Chains c = make_chains(3, 70, 15, 20);
    {
        auto f = fold_open(path, kActivation, 10);
        ASSERT_TRUE(fold_blocks(f.get(), 1, c.main, kEvery));
        ASSERT_EQ(idx_sync_rollback(&f->reg, f->db.get(), f->oracle, kActivation, c.fork), 1);
        f->ctx.reg = f->reg;
        ASSERT_TRUE(fold_blocks(f.get(), c.fork + 1, c.branch, kEvery));
    }
    IdxCheckResult res;
    EXPECT_EQ(idx_db_check(path.c_str(), nullptr, nullptr, &res), 0);
    EXPECT_EQ(res.errors, 0);
}
