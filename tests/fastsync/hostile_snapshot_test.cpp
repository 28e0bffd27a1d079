// A snapshot publisher who re-pins a doctored state.db: whatever it adds
// beside an honest registry is refused at import or stripped, and a later
// reorganisation leaves the node where a node that never saw the snapshot
// would be.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fastsync/commands.h"
#include "fastsync/guard.h"
#include "fastsync/snapshot.h"
#include "indexer/connect.h"
#include "indexer/index_db.h"
#include "registry/digest.h"
#include "registry/registry.h"
#include "support/forge.h"
#include "support/forge_index.h"
#include "support/process.h"

namespace {

// Opens the database, runs every statement in q through sqlite3_exec and closes the handle, which
// is closed even when the open fails. It returns true only when both the open and the exec
// succeed. When sqlite produced an error text and err is given, that text is copied into err.
bool sql(const std::string& db, const std::string& q, std::string* err = nullptr) {
    sqlite3* h = nullptr;
    bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK;
    char* e = nullptr;
    ok = ok && sqlite3_exec(h, q.c_str(), nullptr, nullptr, &e) == SQLITE_OK;
    if (e && err) *err = e;
    sqlite3_free(e);
    sqlite3_close(h);
    return ok;
}

// Returns an empty string when the hash cannot be computed; otherwise it returns the file's
// SHA-256 as hex text, as snap_hex32 renders it.
std::string sha_hex(const std::string& path) {
    uint8_t d[32];
    return idx_snap_file_sha256(path, d, nullptr) ? snap_hex32(d) : "";
}

// A rollback checkpoint at `height` that says the registry was empty there.
void forge_empty_checkpoint(const std::string& db, int64_t height) {
    // Builds an empty registry at the given height, then encodes it and takes its digest before
    // freeing it. The inserted blob and digest therefore describe the same empty state, and only
    // the claim about the height is false.
    Registry* r = sm_new(0);
    std::memcpy(r->magic, "OB", 2);
    r->height = height;
    std::vector<uint8_t> blob;
    idx_ckpt_encode(r, &blob);
    uint8_t d[32];
    sm_state_digest(r, d);
    sm_free(r);
    sqlite3* h = nullptr;
    // ASSERT_* in a void helper returns from this helper alone; gtest still records the failure,
    // and the calling test goes on.
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // The row holds the height, a literal 0, the digest and then the blob. SQLITE_TRANSIENT makes
    // sqlite copy each buffer when it is bound.
    ASSERT_EQ(sqlite3_prepare_v2(h, "INSERT INTO rb_ckpt VALUES(?1, 0, ?2, ?3)", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_int64(st, 1, height);
    sqlite3_bind_blob(st, 2, d, 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(h);
}

// One byte of the claim block's transactions changed.
void flip_raw_byte(const std::string& db) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string raw;
    // Height 14 is the claim block that make_chains builds: 12 empty blocks, the commit at 13 and
    // the claim at 14.
    ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT raw FROM raw_blocks WHERE height=14", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    raw.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
    // With more than 200 bytes, the flipped offset raw.size()-20 lies past byte 180, well beyond
    // the block header.
    ASSERT_GT(raw.size(), 200u);
    raw[raw.size() - 20] ^= 1;  // inside the claim's output script
    // Only the raw bytes are rewritten; the blocks row keeps its hash. The header still hashes to
    // that row, but the transactions no longer match the merkle root.
    ASSERT_EQ(sqlite3_prepare_v2(h, "UPDATE raw_blocks SET raw=?1 WHERE height=14", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_blob(st, 1, raw.data(), static_cast<int>(raw.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(h);
}

// The chain of the test: a claim of "alice" at 13/14, then blocks to 16;
// and a fork that leaves it after 15 and runs to 17.
struct Chains {
    // The snapshot is exported from main; the control index, which never sees a snapshot, is built
    // from fork.
    ForgeChain main, fork;
};
Chains make_chains() {
    Chains c;
    ForgeChain& a = c.main;
    a = ForgeChain::regtest();
    a.time = static_cast<uint32_t>(std::time(nullptr) - 6 * 3600);
    a.add_empty(12);
    const ForgeKey k = forge_key(1);
    const Hash256 secret{42};
    ForgeTx commit;
    commit.salt = 1;
    commit.spend_key(k).carrier(forge_commit(forge_commitment(secret, "alice", k.hash)));
    a.add_block({commit});
    ForgeTx claim;
    claim.salt = 2;
    claim.spend_key(k).carrier(forge_claim(secret, "alice"), 10);
    a.add_block({claim});
    a.add_empty(1);
    // At this point a holds heights 1 to 15 (12 empty blocks, commit 13, claim 14, empty 15). The
    // fork copies them, so both chains share 1 to 15. main then gains its own 16. The fork mines
    // 16 and 17 under key 7's hash, so its 16 differs from main's.
    c.fork = a;
    a.add_empty(1);
    c.fork.miner = forge_key(7).hash;
    c.fork.add_empty(2);
    return c;
}

// Rolls the index back to 15 and follows the fork to its tip.
std::string reorganise(const std::string& path, const ForgeChain& fork) {
    IndexDbPtr db = idx_db_open(path);
    if (!db) return "cannot open";
    Registry* reg = sm_new(0);
    std::memcpy(reg->magic, "OB", 2);
    // The stored state is loaded into a fresh registry whose height is set to 16, main's tip,
    // before rolling back.
    idx_db_load_state(db.get(), reg);
    reg->height = 16;
    Oracle* oracle = oracle_new();
    idx_db_oracle_warm(db.get(), oracle);
    std::string err;
    // Rolls back to 15, the last block both chains share. reg is passed by address, so the code
    // below uses whatever registry the rollback leaves there.
    if (idx_sync_rollback(&reg, db.get(), oracle, 0, 15) != 1) err = "rollback failed";
    {
        ConnectCtx ctx;
        idx_connect_init(&ctx, reg, db.get(), oracle, nullptr);
        // fork.blocks[i] is height i+1, so i = 15 and 16 connect heights 16 and 17. The loop stops
        // at the first block that fails to connect.
        for (size_t i = 15; err.empty() && i < fork.blocks.size(); i++)
            if (connect_block(&ctx, static_cast<int64_t>(i + 1), fork.blocks[i].data(), fork.blocks[i].size()) != 1)
                err = "a fork block did not connect";
        // The projection runs only when the rollback and every fork block succeeded.
        if (err.empty() && idx_db_project(db.get(), reg) != 1) err = "projection failed";
    }
    sm_free(reg);
    oracle_free(oracle);
    return err;
}

// Joins the height, the tip and both digest strings into one line, so a single string comparison
// checks all four; "none" is returned when snap_digests fails.
std::string digests(const std::string& db) {
    int64_t h = 0;
    Hash256 tip{};
    std::string d, e;
    if (!snap_digests("regtest", db, &h, &tip, nullptr, &d, &e)) return "none";
    return std::to_string(h) + " " + snap_hex32(tip.data()) + " " + d + " " + e;
}

TEST(HostileSnapshotTest, DoctoredStateIsRefusedOrStripped) {
    ScratchDir dir("vantor_hostile");
    const Chains c = make_chains();
    const std::string src = dir.path + "/src.db", control = dir.path + "/control.db";
    // src folds main (tip 16) and control folds only the fork (tip 17). Every imported case must
    // reach control's digests after reorganising.
    ASSERT_EQ(forge_fold_into_index(src, c.main), "");
    ASSERT_EQ(forge_fold_into_index(control, c.fork), "");
    const std::string want = digests(control);
    const std::string snap = dir.path + "/snap";
    {
        // The export's fourth argument goes to a temporary file that is discarded; its fifth goes
        // to stderr.
        FILE* sink = std::tmpfile();
        ASSERT_EQ(vt_snap_export("regtest", src.c_str(), snap.c_str(), sink, stderr), 0);
        std::fclose(sink);
    }
    const std::string state = snap + "/state.db", pristine = dir.path + "/pristine.db";
    // Keeps an untouched copy of the exported state.db so every case can start from the honest
    // file.
    ASSERT_TRUE(sql(state, "VACUUM INTO '" + pristine + "'"));

    struct Case {
        const char* what;
        std::string doctor;    // SQL run on state.db before it is re-pinned
        bool forged_ckpt;      // also a checkpoint saying the registry was empty at 15
        const char* refusal;   // start of the refusal, or null: imported
        // Optional function that runs on state.db after the SQL and the forged checkpoint.
        void (*edit)(const std::string& state) = nullptr;
    };
    const Case cases[] = {
        {"honest", "", false, nullptr},
        {"a trigger",
         "CREATE TRIGGER t AFTER DELETE ON names BEGIN INSERT INTO meta VALUES('x', old.name); END", false,
         "state.db carries trigger t"},
        {"a view", "CREATE VIEW v AS SELECT * FROM names", false, "state.db carries view v"},
        {"a foreign table", "CREATE TABLE extra(a)", false, "state.db carries table extra"},
        {"a CHECK constraint",
         "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql=replace(sql, 'v TEXT)', 'v TEXT CHECK(k<>''zz''))') "
         "WHERE name='meta'",
         false, "state.db: table meta differs"},
        {"an index on another column", "DROP INDEX names_owner; CREATE INDEX names_owner ON names(st)", false,
         "state.db: index names_owner differs"},
        {"a forged checkpoint", "", true, nullptr},
        {"a doctored raw block", "", false, "raw block 14 does not match its merkle root", flip_raw_byte},
        {"a raw block of another chain", "UPDATE blocks SET hash=zeroblob(32) WHERE height=14", false,
         "raw block 14 does not hash to its block row"},
        {"a doctored block time", "UPDATE blocks SET time=time-86400 WHERE height=13", false,
         "block row 13 disagrees with its raw block's header"},
        {"checkpoints turned off", "INSERT INTO meta VALUES('rb_ckpt_every','0')", false, nullptr},
        {"node-local meta", "INSERT INTO meta VALUES('peer_height','99999999'); "
         "INSERT INTO meta VALUES('wallet_rewalk_v1','1')", false, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Rebuilds state.db from pristine for every case, so one case's doctoring never carries
        // into the next.
        ASSERT_TRUE(sql(pristine, "VACUUM INTO '" + state + ".new'"));
        std::rename((state + ".new").c_str(), state.c_str());
        std::string err;
        if (!k.doctor.empty()) {
            // The CHECK case uses writable_schema to rewrite the stored CREATE text itself rather
            // than running an ALTER.
            ASSERT_TRUE(sql(state, k.doctor, &err)) << err;
        }
        if (k.forged_ckpt) forge_empty_checkpoint(state, 15);
        if (k.edit) k.edit(state);
        const std::string live = dir.path + "/live.db";
        // Clears the live index the previous case left, since an import refuses a live index that
        // already exists.
        snap_remove_db_files(live);
        char msg[512] = {0};
        // The pin is the hash of the doctored file itself, so it always matches; each refusal must
        // come from the content checks.
        const int rc = idx_snapshot_import("regtest", snap, live, sha_hex(state).c_str(), msg, sizeof msg);
        if (k.refusal) {
            EXPECT_EQ(rc, 0);
            // rfind(prefix, 0) == 0 is a starts-with test on the refusal text.
            EXPECT_EQ(std::string(msg).rfind(k.refusal, 0), 0u) << msg;
            continue;
        }
        ASSERT_EQ(rc, 1) << msg;
        {
            IndexDbPtr db = idx_db_open_ro(live);
            std::string v;
            // In each imported case, all three meta keys that some cases inject must read back
            // with 0 from the live index.
            for (const char* key : {"rb_ckpt_every", "peer_height", "wallet_rewalk_v1"})
                EXPECT_EQ(idx_db_meta_get(db.get(), key, &v), 0) << key;
        }
        // The forged checkpoint at 15 and the injected meta must leave no trace: after following
        // the fork, the live index must equal control.
        ASSERT_EQ(reorganise(live, c.fork), "");
        EXPECT_EQ(digests(live), want);
    }
}

TEST(HostileSnapshotTest, SqlTokensIgnoreLayoutAndQuotes) {
    std::string a, b, q;
    // The two texts differ in case, spacing, quoting of the table name and a trailing comment, yet
    // must yield the same tokens.
    ASSERT_TRUE(vt_snap_sql_tokens("CREATE TABLE t(a INT,\n  b TEXT DEFAULT '')", &a));
    ASSERT_TRUE(vt_snap_sql_tokens("create  table \"T\" ( a int , b text default '' ) -- note", &b));
    EXPECT_EQ(a, b);
    ASSERT_TRUE(vt_snap_sql_tokens("CREATE TABLE t(a CHECK(a<>'x''y'))", &q));
    // Each token ends with a newline. A string literal with a doubled quote stays one token, and
    // its case is kept.
    EXPECT_NE(q.find("CHECK\n"), std::string::npos);
    EXPECT_NE(q.find("'x''y'\n"), std::string::npos);
    // An unterminated block comment, quoted identifier or string literal makes tokenizing fail.
    for (const char* bad : {"CREATE TABLE t(a) /* open", "CREATE TABLE \"t(a)", "x 'open"}) {
        std::string t;
        EXPECT_FALSE(vt_snap_sql_tokens(bad, &t)) << bad;
    }
}

}  // namespace
