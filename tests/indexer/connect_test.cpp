// Block connection: what one block writes, when raw bytes are kept, lapses
// and epochs, malformed blocks, write failures, batches, the projection with
// its checkpoint cadence, and crash recovery at start.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "indexer/connect.h"
#include "serve/serve_store.h"
#include "tests/indexer/connect_workload.h"

namespace {

// The test name is part of the path, so tests sharing a tag never share a database. Stale SQLite
// side files are removed as well.
std::string temp_path(const char* tag) {
    const testing::TestInfo* ti = testing::UnitTest::GetInstance()->current_test_info();
    std::string p = testing::TempDir() + "conn_" + ti->name() + "_" + tag + ".db";
    for (const char* sfx : {"", "-wal", "-shm"}) std::remove((p + sfx).c_str());
    return p;
}

// Returns the first column of the first row, or -1 when the statement fails to prepare or yields
// no row, so a broken query never looks like a count of 0.
int64_t count(IndexDb* db, const std::string& sql) {
    SqlStmt st(idx_db_sqlite(db), sql.c_str());
    return st && st.step() == SQLITE_ROW ? st.col_int64(0) : -1;
}

// ASSERT inside a void helper only leaves the helper. The test goes on, but gtest records the
// failure.
void exec(IndexDb* db, const char* sql) {
    ASSERT_EQ(db->conn.exec(sql), SQLITE_OK) << db->conn.errmsg();
}

const ForgeKey kAlice = forge_key(1);
const ForgeKey kBob = forge_key(2);

// The commitment binds secret, name and the committer's key hash, so only a claim by the same key
// with the same secret and name can match it.
ForgeTx commit_tx(const Hash256& secret, const std::string& name, const ForgeKey& k) {
    ForgeTx t;
    t.spend_key(k).carrier(forge_commit(forge_commitment(secret, name, k.hash)));
    return t;
}

ForgeTx claim_tx(const Hash256& secret, const std::string& name, const ForgeKey& k,
                 int64_t amount) {
    ForgeTx t;
    t.spend_key(k).carrier(forge_claim(secret, name), amount);
    return t;
}

// Connects the newest block of the chain at the chain's height. Only a return of 1 counts as
// success.
bool connect(FoldState* f, const ForgeChain& c) {
    return connect_block(&f->ctx, c.height, c.blocks.back().data(), c.blocks.back().size()) == 1;
}

}  // namespace

// A block without any transaction for the registry in which a lease lapses
// still records the end of the ownership epoch.
TEST(Connect, LapseInAnOtherwiseEmptyBlockWritesTheEpoch) {
    // Activation 0 and the checkpoint interval of 1000 that fold_open leaves unset in the
    // database.
    auto f = fold_open(temp_path("db"), 0, 1000);
    ForgeChain c = ForgeChain::regtest();
    c.spacing = 3600;
    for (int i = 0; i < 12; i++) {  // a chain time to start from
        c.add_block();
        ASSERT_TRUE(connect(f.get(), c));
    }
    const Hash256 secret{7};
    c.add_block({commit_tx(secret, "alpha", kAlice)});
    ASSERT_TRUE(connect(f.get(), c));
    c.add_block({claim_tx(secret, "alpha", kAlice, 1)});  // 28 days at rate 1
    ASSERT_TRUE(connect(f.get(), c));
    // After the claim the name is owned, and the epoch starting at the claim block carries an
    // owner.
    ASSERT_NE(sm_lookup(f->reg, "alpha", 5), nullptr);
    EXPECT_EQ(count(f->db.get(), "SELECT COUNT(*) FROM epochs WHERE name='alpha' AND start_height=" +
                                     std::to_string(c.height) + " AND owner IS NOT NULL"),
              1);

    // With 5-day gaps the lease lapses within a few blocks. The loop stops at the first block
    // whose registry no longer finds the name and gives up after 20 blocks.
    c.spacing = 5 * 86400;
    int64_t lapsed_at = -1;
    for (int i = 0; i < 20 && lapsed_at < 0; i++) {
        c.add_block();
        ASSERT_TRUE(connect(f.get(), c));
        if (!sm_lookup(f->reg, "alpha", 5)) lapsed_at = c.height;
    }
    ASSERT_GT(lapsed_at, 0) << "the lease never lapsed";
    // The lapse block holds no registry transaction, yet it gets an ownerless epoch row. It keeps
    // no raw bytes, so epoch writing does not depend on whether a block is kept.
    EXPECT_EQ(count(f->db.get(), "SELECT COUNT(*) FROM epochs WHERE name='alpha' AND start_height=" +
                                     std::to_string(lapsed_at) + " AND owner IS NULL"),
              1);
    EXPECT_EQ(count(f->db.get(), "SELECT COUNT(*) FROM raw_blocks WHERE height=" +
                                     std::to_string(lapsed_at)),
              0);
}

// The epoch rows written while connecting (and while replaying after a
// rollback) are exactly those of the full-scan update run after each block
// that reached the registry or lapsed a lease.
TEST(Connect, EpochsMatchTheFullScanUpdate) {
    WorkloadOpts o;
    o.seed = 31337;
    Workload w(o);
    for (int i = 0; i < 150; i++) w.next();
    const std::vector<ForgeBytes>& blocks = w.blocks();

    // Database a folds 1..100 projecting every 8 blocks, rolls back to 80 and replays 81..150. The
    // rollback receives &a->reg, so the context is pointed at a->reg again before replaying.
    auto a = fold_open(temp_path("a"), 0, 10);
    ASSERT_TRUE(fold_blocks(a.get(), 1, std::vector<ForgeBytes>(blocks.begin(), blocks.begin() + 100), 8));
    ASSERT_EQ(idx_sync_rollback(&a->reg, a->db.get(), a->oracle, 0, 80), 1);
    a->ctx.reg = a->reg;
    ASSERT_TRUE(fold_blocks(a.get(), 81, std::vector<ForgeBytes>(blocks.begin() + 80, blocks.end()), 8));

    // Database b is never passed to the connection context (the index argument is nullptr), so
    // connecting writes nothing there. Epochs reach b only through the full-scan update, run after
    // each block that raised ctx.relevant or changed the lapse count.
    IndexDbPtr b = idx_db_open(temp_path("b"));
    b->conn.exec("PRAGMA synchronous=OFF");
    Registry* reg = sm_new(0);
    std::memcpy(reg->magic, "OB", 2);
    Oracle* oracle = oracle_new();
    ConnectCtx ctx;
    idx_connect_init(&ctx, reg, nullptr, oracle, nullptr);
    int64_t updates = 0;
    for (size_t i = 0; i < blocks.size(); i++) {
        const int64_t rel = ctx.relevant;
        const uint64_t lapses = reg->lapse_count;
        ASSERT_EQ(connect_block(&ctx, int64_t(i + 1), blocks[i].data(), blocks[i].size()), 1);
        if (ctx.relevant > rel || reg->lapse_count != lapses) {
            ASSERT_EQ(idx_db_epochs_update(b.get(), reg, int64_t(i + 1)), 1);
            updates++;
        }
    }
    // More than 50 updates keeps the comparison from passing on a nearly empty epoch table.
    EXPECT_GT(updates, 50);
    // Serializes every epoch row, plus the epochs_from meta value, so that row sets and starting
    // height are compared together.
    auto epochs = [](IndexDb* db) {
        std::string out;
        SqlStmt st(idx_db_sqlite(db),
                   "SELECT name,start_height,hex(owner),owner_type FROM epochs ORDER BY 1,2");
        while (st.step() == SQLITE_ROW)
            for (int c = 0; c < 4; c++) out += std::string(st.col_text(c)) + (c == 3 ? "\n" : "|");
        SqlStmt f(idx_db_sqlite(db), "SELECT v FROM meta WHERE k='epochs_from'");
        if (f.step() == SQLITE_ROW) out += "from " + std::string(f.col_text(0));
        return out;
    };
    EXPECT_EQ(epochs(a->db.get()), epochs(b.get()));
    // Requires at least one ownerless epoch row with owner type 0, so lapse or release handling
    // was exercised.
    EXPECT_NE(epochs(b.get()).find("||0"), std::string::npos) << "no lapse or release in the run";
    sm_free(reg);
    oracle_free(oracle);
}

// A block that breaks off in its last transaction changes nothing, although
// its first transaction would have been applied.
TEST(Connect, MalformedBlockLeavesRegistryOracleAndIndexUnchanged) {
    auto f = fold_open(temp_path("db"), 0, 1000);
    ForgeChain c = ForgeChain::regtest();
    c.add_block();
    ASSERT_TRUE(connect(f.get(), c));
    const std::string tables = dump_tables(f->db.get());
    const std::string digest = registry_digest_hex(f->reg);
    const size_t oracle_n = f->oracle->n;

    ForgeTx pay;
    pay.spend_key(kBob).pay_key(kAlice.hash, 5);
    // The block commits a name and then pays. Dropping its last byte makes decoding fail inside
    // the second transaction after the first one would have applied.
    ForgeBytes b = c.add_block({commit_tx(Hash256{1}, "beta", kAlice), pay});
    b.pop_back();
    testing::internal::CaptureStderr();
    // A malformed block returns 0 and is reported on stderr. Registry height, commits, digest,
    // oracle and tables all stay as they were after block 1. needs_rebuild stays 0 because bad
    // input is not a write failure.
    EXPECT_EQ(connect_block(&f->ctx, 2, b.data(), b.size()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "block 2 malformed\n");
    EXPECT_EQ(f->reg->n_commits, 0u);
    EXPECT_EQ(f->reg->height, 1);
    EXPECT_EQ(registry_digest_hex(f->reg), digest);
    EXPECT_EQ(f->oracle->n, oracle_n);
    EXPECT_EQ(dump_tables(f->db.get()), tables);
    EXPECT_EQ(f->ctx.needs_rebuild, 0);
}

// Which blocks keep their raw bytes: those with a decodable payload (even
// without effect) and those touching a watched output.
TEST(Connect, RawBytesKeptOnlyForRelevantBlocks) {
    const Hash160 watched = workload_watch_key().hash;
    ForgeTx plain;
    plain.spend_key(kBob).pay_key(kAlice.hash, 10);
    ForgeTx bad_carrier;
    bad_carrier.spend_key(kBob).carrier(forge_payload(16, {'a'}));
    ForgeTx no_effect;
    no_effect.spend_key(kBob).carrier(forge_renewname("nobody"), 3);
    ForgeTx pays_watched;
    pays_watched.spend_key(kBob).pay_key(watched, 42);
    ForgeTx other_magic;
    other_magic.spend_key(kBob).carrier(forge_renewname("abc", "HV"));

    // Each case is a block with one transaction, along with how many raw_blocks and utxos rows it
    // must produce.
    struct Case {
        const char* what;
        ForgeTx tx;
        int64_t raw_rows;
        int64_t utxo_rows;
    } cases[] = {
        {"no carrier", plain, 0, 0},
        {"malformed carrier", bad_carrier, 0, 0},
        {"other coin's magic", other_magic, 0, 0},
        {"decodable payload without effect", no_effect, 1, 0},
        {"payment to a watched key", pays_watched, 1, 1},
    };
    // Every case gets its own database. Each block gets a blocks row whether or not its raw bytes
    // are kept.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto f = fold_open(temp_path(k.what), 0, 1000);
        ForgeChain c = ForgeChain::regtest();
        c.add_block({k.tx});
        ASSERT_TRUE(connect(f.get(), c));
        EXPECT_EQ(count(f->db.get(), "SELECT COUNT(*) FROM raw_blocks WHERE height=1"), k.raw_rows);
        EXPECT_EQ(count(f->db.get(), "SELECT COUNT(*) FROM utxos"), k.utxo_rows);
        EXPECT_EQ(count(f->db.get(), "SELECT COUNT(*) FROM blocks WHERE height=1"), 1);
    }

    // Spending the watched output later keeps that block too.
    auto f = fold_open(temp_path("spend"), 0, 1000);
    ForgeChain c = ForgeChain::regtest();
    c.add_block({pays_watched});
    ASSERT_TRUE(connect(f.get(), c));
    c.add_block();
    ASSERT_TRUE(connect(f.get(), c));
    ForgeTx spend;
    spend.spend_key(workload_watch_key()).prevout(pays_watched.txid(), 0).pay_key(kAlice.hash, 40);
    c.add_block({spend});
    ASSERT_TRUE(connect(f.get(), c));
    // Block 1 (paying the watched key) and block 3 (spending it) are kept; the empty block 2 is
    // not. The output records 3 as its spent height.
    EXPECT_EQ(count(f->db.get(), "SELECT COUNT(*) FROM raw_blocks"), 2);
    EXPECT_EQ(count(f->db.get(), "SELECT spent_height FROM utxos WHERE vout=0"), 3);
}

TEST(Connect, EveryTransactionReachesTheMempoolHook) {
    auto f = fold_open(temp_path("db"), 0, 1000);
    std::vector<Hash256> seen;
    f->ctx.tx_confirmed = [](void* user, const ParsedTx* tx) {
        static_cast<std::vector<Hash256>*>(user)->push_back(tx->txid);
    };
    f->ctx.tx_confirmed_user = &seen;
    ForgeTx a, b;
    a.spend_key(kAlice).pay_key(kBob.hash, 1);
    b.spend_key(kBob).carrier(forge_renewname("x"), 1);
    ForgeChain c = ForgeChain::regtest();
    c.add_block({a, b});
    ASSERT_TRUE(connect(f.get(), c));
    // The hook sees the coinbase first and then each transaction in block order, carriers
    // included, so three entries for two added transactions.
    ASSERT_EQ(seen.size(), 3u);  // coinbase first
    EXPECT_EQ(seen[1], a.txid());
    EXPECT_EQ(seen[2], b.txid());
}

// A failing write undoes the block's rows, reports failure and blocks
// further connections until the registry is rebuilt.
TEST(Connect, WriteFailureIsReportedAndUndone) {
    auto f = fold_open(temp_path("db"), 0, 1000);
    IndexDb* db = f->db.get();
    ForgeChain c = ForgeChain::regtest();
    c.add_block();
    ASSERT_TRUE(connect(f.get(), c));
    // The trigger aborts only the raw_blocks insert. The next block both pays the watched key and
    // carries a payload, so it must keep raw bytes and hits the trigger.
    exec(db, "CREATE TRIGGER no_raw BEFORE INSERT ON raw_blocks BEGIN SELECT RAISE(ABORT,'disk says no'); END");
    ForgeTx pays_watched;
    pays_watched.spend_key(kBob).pay_key(workload_watch_key().hash, 42).carrier(forge_renewname("x"), 1);
    c.add_block({pays_watched});
    const size_t oracle_n = f->oracle->n;

    testing::internal::CaptureStderr();
    // The failed block's blocks and utxos rows and its height meta are undone, the oracle did not
    // grow, and no transaction is left open.
    EXPECT_EQ(connect(f.get(), c), false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("block 2: index write failed (disk says no)"), std::string::npos) << err;
    EXPECT_EQ(f->ctx.needs_rebuild, 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM blocks"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM utxos"), 0);
    EXPECT_EQ(count(db, "SELECT v FROM meta WHERE k='height'"), 1);
    EXPECT_EQ(f->oracle->n, oracle_n);
    EXPECT_TRUE(db->conn.autocommit());

    exec(db, "DROP TRIGGER no_raw");
    testing::internal::CaptureStderr();
    // With the trigger gone the connection still refuses, because needs_rebuild stays set until
    // the owner clears it.
    EXPECT_EQ(connect(f.get(), c), false);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("must be rebuilt"), std::string::npos);

    // The owner rebuilds from the index and clears the flag.
    ASSERT_EQ(idx_sync_rollback(&f->reg, db, f->oracle, 0, 1), 1);
    f->ctx.reg = f->reg;
    f->ctx.needs_rebuild = 0;
    EXPECT_TRUE(connect(f.get(), c));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM utxos"), 1);
}

// A batch is committed as one transaction, together with the serve store;
// when the commit fails both are rolled back and the failure is reported.
TEST(Connect, BatchCommitAndItsFailure) {
    const std::string path = temp_path("db");
    auto f = fold_open(path, 0, 1000);
    IndexDb* db = f->db.get();
    ServeStorePtr serve = serve_store_open(temp_path("serve"));
    ASSERT_TRUE(serve);
    f->ctx.serve = serve.get();
    idx_serve_link_set(serve_store_link());
    ForgeChain c = ForgeChain::regtest();

    // The batch is opened by hand on both stores, and connect_block writes inside it. ibd_commit
    // then commits the index and the serve store.
    exec(db, "BEGIN IMMEDIATE");
    ASSERT_EQ(serve_store_begin(serve.get()), 1);
    for (int i = 0; i < 3; i++) {
        c.add_block();
        ASSERT_TRUE(connect(f.get(), c));
    }
    EXPECT_EQ(ibd_commit(db, serve.get()), 1);
    EXPECT_TRUE(db->conn.autocommit());
    {
        // A separate read-only connection sees height 3 and the tip, which shows the index batch
        // really committed.
        IndexDbPtr other = idx_db_open_ro(path);
        int64_t h = 0;
        Hash256 tip{};
        ASSERT_EQ(idx_db_load_sync(other.get(), &h, &tip), 1);
        EXPECT_EQ(h, 3);
        EXPECT_EQ(tip, c.tip);
    }
    EXPECT_EQ(serve_store_tip(serve.get()), 3);

    // A deferred constraint makes the commit itself fail.
    exec(db, "PRAGMA foreign_keys=ON");
    // A deferred foreign key lets the bad child row through until COMMIT, so only the commit step
    // fails.
    exec(db, "CREATE TABLE parent(id INTEGER PRIMARY KEY); CREATE TABLE child(p INTEGER "
             "REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    exec(db, "BEGIN IMMEDIATE");
    ASSERT_EQ(serve_store_begin(serve.get()), 1);
    c.add_block();
    ASSERT_TRUE(connect(f.get(), c));
    exec(db, "INSERT INTO child(p) VALUES(99)");
    testing::internal::CaptureStderr();
    // The failed commit leaves no transaction open and rolls block 4 back, so height and block
    // count stay at 3.
    EXPECT_EQ(ibd_commit(db, serve.get()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(db->conn.autocommit());
    EXPECT_EQ(count(db, "SELECT v FROM meta WHERE k='height'"), 3);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM blocks"), 3);
    // The serve store committed before the index failed; nothing to undo there.
    EXPECT_EQ(ibd_commit(db, serve.get()), 1) << "nothing open is a success";
}

TEST(Projection, WritesTheRegistryAndTheProjectionHeight) {
    WorkloadOpts o;
    o.seed = 42;
    Workload w(o);
    for (int i = 0; i < 60; i++) w.next();
    auto f = fold_open(temp_path("db"), 0, 1000);
    // Passing 0 projects only once, after the last of the 60 blocks.
    ASSERT_TRUE(fold_blocks(f.get(), 1, w.blocks(), 0));
    EXPECT_GT(f->reg->n_names, 5u);
    EXPECT_GT(f->reg->n_marks, 2u);
    EXPECT_EQ(idx_db_projected_height(f->db.get()), 60);
    Registry* back = sm_new(0);
    // Loading the projection into a fresh registry must give the same digest as the folding
    // registry and the generator's registry.
    idx_db_load_state(f->db.get(), back);
    EXPECT_EQ(registry_digest_hex(back), registry_digest_hex(f->reg));
    EXPECT_EQ(registry_digest_hex(back), registry_digest_hex(w.registry()));
    sm_free(back);
}

// Checkpoints are taken once the interval has passed since the last one (or
// since activation), and only the newest four stay.
TEST(Projection, CheckpointCadenceAndRetention) {
    // Each case sets registry heights in order and projects at each, then lists the remaining
    // checkpoints. With activation 1000: 1999 is too early, 2000 is taken, 2500 and 2999 fall
    // within an interval of it, so only 2000 remains. With activation 0, 1000 through 5000 are all
    // taken and the oldest, 1000, is dropped.
    struct Case {
        const char* what;
        int64_t activation;
        std::vector<int64_t> projections;
        std::vector<int64_t> kept;
    } cases[] = {
        {"first at activation plus interval", 1000, {1999, 2000, 2500, 2999}, {2000}},
        {"next one interval later", 1000, {2000, 2999, 3000, 3500}, {2000, 3000}},
        {"not before activation", 5000, {1000, 2000, 4000}, {}},
        {"four retained", 0, {1000, 2000, 3000, 4000, 5000}, {2000, 3000, 4000, 5000}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        IndexDbPtr db = idx_db_open(temp_path(k.what));
        Registry* r = sm_new(k.activation);
        for (int64_t h : k.projections) {
            r->height = h;
            ASSERT_EQ(idx_db_project(db.get(), r), 1);
        }
        std::vector<int64_t> kept;
        SqlStmt st(idx_db_sqlite(db.get()), "SELECT height FROM rb_ckpt ORDER BY height");
        while (st.step() == SQLITE_ROW) kept.push_back(st.col_int64(0));
        EXPECT_EQ(kept, k.kept);
        sm_free(r);
    }
}

TEST(Projection, FailingCheckpointKeepsProjectionFailingProjectionRollsBack) {
    IndexDbPtr db = idx_db_open(temp_path("db"));
    Registry* r = sm_new(0);
    NameRow* row = sm_add_name(r, "kept", 4);
    row->lease_expiry = 99;
    sm_reindex(r);
    r->height = 1000;
    // The trigger blocks only checkpoint inserts. Height 1000 with activation 0 calls for a
    // checkpoint, so the checkpoint fails while the projection rows and projected height 1000
    // still commit.
    exec(db.get(), "CREATE TRIGGER no_ckpt BEFORE INSERT ON rb_ckpt BEGIN SELECT RAISE(ABORT,'full'); END");
    testing::internal::CaptureStderr();
    EXPECT_EQ(idx_db_project(db.get(), r), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "rb_ckpt: warning: checkpoint save failed at height 1000: full; checkpoint skipped, "
              "projection kept\n");
    EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM names"), 1);
    EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM rb_ckpt"), 0);
    EXPECT_EQ(idx_db_projected_height(db.get()), 1000);

    // Now a mutation insert fails. The whole projection returns 0 and is rolled back, so "lost"
    // never reaches names, the projected height stays 1000 and no transaction stays open.
    exec(db.get(), "CREATE TRIGGER no_muts BEFORE INSERT ON muts BEGIN SELECT RAISE(ABORT,'no'); END");
    sm_add_name(r, "lost", 4);
    sm_bump_mutation(r, Hash160{1}, 5);
    r->height = 1001;
    testing::internal::CaptureStderr();
    EXPECT_EQ(idx_db_project(db.get(), r), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM names"), 1);
    EXPECT_EQ(idx_db_projected_height(db.get()), 1000);
    EXPECT_TRUE(db->conn.autocommit());
    sm_free(r);
}

// Crash recovery at start. Blocks 1..20 connected with the projection at 10.
TEST(Recovery, MovesTheCursorBackAndPrunesAboveIt) {
    WorkloadOpts o;
    o.seed = 8;
    Workload w(o);
    for (int i = 0; i < 20; i++) w.next();
    const ForgeChain start = ForgeChain::regtest();

    // Connects 1..20 but projects only at 10, leaving the same gap as a crash between projections.
    auto crashed = [&](const char* tag) {
        auto f = fold_open(temp_path(tag), 0, 1000);
        for (int64_t h = 1; h <= 20; h++) {
            const ForgeBytes& b = w.blocks()[h - 1];
            EXPECT_EQ(connect_block(&f->ctx, h, b.data(), b.size()), 1);
            if (h == 10) {
                EXPECT_EQ(idx_db_project(f->db.get(), f->reg), 1);
            }
        }
        return f;
    };

    {
        auto f = crashed("gap");
        IndexDb* db = f->db.get();
        ASSERT_GT(count(db, "SELECT COUNT(*) FROM utxos WHERE height>10 OR spent_height>10"), 0)
            << "the workload should touch the wallet above the projection";
        int64_t height = 20;
        Hash256 tip{};
        testing::internal::CaptureStderr();
        // Recovery returns 1 when it moves the cursor back to the projection, and it sets the tip
        // to block 10's hash. It prunes blocks, raw bytes, epochs and wallet rows above 10, and
        // saves the new sync point.
        EXPECT_EQ(idx_sync_recover(db, start.height, start.tip, &height, &tip), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "recovery: sync height 20 is ahead of the projection 10 (prior crash) — resuming "
                  "from 10\n");
        EXPECT_EQ(height, 10);
        EXPECT_EQ(tip, forge_block_hash(w.blocks()[9]));
        for (const char* q : {"SELECT COUNT(*) FROM blocks WHERE height>10",
                              "SELECT COUNT(*) FROM raw_blocks WHERE height>10",
                              "SELECT COUNT(*) FROM epochs WHERE start_height>10",
                              "SELECT COUNT(*) FROM utxos WHERE height>10 OR spent_height>10"})
            EXPECT_EQ(count(db, q), 0) << q;
        int64_t h2 = 0;
        Hash256 t2{};
        ASSERT_EQ(idx_db_load_sync(db, &h2, &t2), 1);
        EXPECT_EQ(h2, 10);
        EXPECT_EQ(t2, tip);
    }
    {
        // Projection level with the cursor, but rows above it (an older
        // version's interrupted block): they go, nothing else changes.
        auto f = crashed("level");
        IndexDb* db = f->db.get();
        // Projecting at 20 puts the projection level with the cursor. The four rows inserted at 25
        // are exactly the four the message counts, and recovery returns 0 because the cursor stays
        // at 20.
        ASSERT_EQ(idx_db_project(db, f->reg), 1);
        exec(db, "INSERT INTO blocks(height,hash,time,coinbase,bytes,bits) VALUES(25,x'00',1,1,1,1)");
        exec(db, "INSERT INTO raw_blocks(height,raw) VALUES(25,x'00')");
        exec(db, "INSERT INTO epochs(name,start_height,owner,owner_type) VALUES('zz',25,NULL,0)");
        exec(db, "INSERT INTO utxos VALUES(x'01',0,x'02',5,25,NULL)");
        int64_t height = 20;
        Hash256 tip{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(idx_sync_recover(db, start.height, start.tip, &height, &tip), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "recovery: removed 4 row(s) above sync height 20\n");
        EXPECT_EQ(height, 20);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM blocks"), 20);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM epochs WHERE start_height>20"), 0);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM utxos WHERE height>20"), 0);
    }
    {
        // Never projected and no registry rows: back to the profile's start.
        auto f = fold_open(temp_path("fresh"), 0, 1000);
        // Five blocks connected with no projection and no registry rows, so recovery returns to
        // the profile's start height and tip and removes every block row.
        for (int64_t h = 1; h <= 5; h++)
            connect_block(&f->ctx, h, w.blocks()[h - 1].data(), w.blocks()[h - 1].size());
        int64_t height = 5;
        Hash256 tip{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(idx_sync_recover(f->db.get(), start.height, start.tip, &height, &tip), 1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(height, start.height);
        EXPECT_EQ(tip, start.tip);
        EXPECT_EQ(count(f->db.get(), "SELECT COUNT(*) FROM blocks"), 0);
    }
    {
        // Registry rows without a projection height: left alone.
        auto f = fold_open(temp_path("legacy"), 0, 1000);
        // Recovery returns 0 and leaves the height alone when registry rows exist without a
        // projection height.
        exec(f->db.get(), "INSERT INTO muts(owner,height) VALUES(x'0102',3)");
        int64_t height = 5;
        Hash256 tip{};
        EXPECT_EQ(idx_sync_recover(f->db.get(), start.height, start.tip, &height, &tip), 0);
        EXPECT_EQ(height, 5);
    }
}
