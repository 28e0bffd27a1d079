/*
 * Tests the SQLite-backed index store through its idx_db_* functions. Each test works on a
 * database file inside its own temporary directory. Small helpers build repeatable hashes, run raw
 * SQL on the underlying sqlite3 handle to plant legacy or malformed rows, and read single values
 * back, so each test compares what the API writes with what the tables hold. The tests cover
 * opening and migration, meta keys, blocks and pruning, the watch list and outputs, registry
 * loading with repair, name lookups and listing, ownership epochs, the peer book, checkpoints, and
 * the start-block chain check.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "indexer/index_db.h"

namespace {

namespace fs = std::filesystem;

// Owns a unique scratch directory for one test and deletes it, with everything in it, when the
// test ends.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "idxdb-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the template sits in a
        // mutable std::string and is passed by data().
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const char* name) const { return (path / name).string(); }
};

// Byte i is seed+i, wrapping mod 256, so distinct seeds give distinct hashes; seed 0xa0 starts a0
// a1 a2, the prefix MetaValues checks in the stored hex.
Hash256 h256(uint8_t seed) {
    Hash256 h;
    for (size_t i = 0; i < h.size(); i++) h[i] = static_cast<uint8_t>(seed + i);
    return h;
}

// All 20 bytes equal the seed, so h160(2) prints as "02" twenty times, the owner hex NameReaders
// passes in.
Hash160 h160(uint8_t seed) {
    Hash160 h;
    h.fill(seed);
    return h;
}

void exec(IndexDb* db, const char* sql) {
    char* err = nullptr;
    // ASSERT in a void helper returns only from exec, not from the calling test; the message
    // carries SQLite's error text and the failing SQL.
    ASSERT_EQ(sqlite3_exec(idx_db_sqlite(db), sql, nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << " in " << sql;
}

// Reads column 0 of the first row as an integer, or returns -999 when the statement fails to
// prepare or yields no row, so a broken query can't pass as a real count.
int64_t scalar(IndexDb* db, const char* sql) {
    SqlStmt st(idx_db_sqlite(db), sql);
    EXPECT_TRUE(st) << sql;
    if (!st || st.step() != SQLITE_ROW) return -999;
    return st.col_int64(0);
}

std::vector<std::string> columns(sqlite3* db, const char* table) {
    std::vector<std::string> out;
    std::string sql = std::string("PRAGMA table_info(") + table + ")";
    SqlStmt st(db, sql.c_str());
    while (st.step() == SQLITE_ROW) out.emplace_back(st.col_text(1));
    return out;
}

class IndexDbTest : public ::testing::Test {
protected:
    // dir is declared before db, so db is destroyed first and the database is closed before
    // TempDir removes its files.
    TempDir dir;
    IndexDbPtr db;
    void SetUp() override {
        // Runs before every TEST_F, so each of those tests starts from a freshly created schema.
        db = idx_db_open(dir.file("t.db"));
        ASSERT_TRUE(db);
    }
};

// ---------------------------------------------------------------------------
// Opening, schema and migrations

TEST_F(IndexDbTest, FreshFileGetsEverySchemaObjectInWalMode) {
    {
        // journal_mode with no value reports the current mode as text.
        SqlStmt jm(idx_db_sqlite(db.get()), "PRAGMA journal_mode");
        ASSERT_EQ(jm.step(), SQLITE_ROW);
        EXPECT_EQ(jm.col_text(0), "wal");
    }
    // Each expected table must appear exactly once in sqlite_master.
    for (const char* t : {"meta", "blocks", "names", "commits", "muts", "raw_blocks", "epochs",
                          "watch", "utxos", "peers", "rb_ckpt"}) {
        SqlStmt st(idx_db_sqlite(db.get()),
                   "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?");
        st.bind_text(1, t);
        ASSERT_EQ(st.step(), SQLITE_ROW);
        EXPECT_EQ(st.col_int64(0), 1) << t;
    }
    EXPECT_EQ(scalar(db.get(), "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                               "('names_owner','blocks_hash')"),
              2);
    // Reopening an existing current file changes nothing and succeeds.
    idx_db_block_put(db.get(), 7, h256(1), 100, 5, 6, 0x1d00ffff);
    // The handle reads false afterward, so idx_db_close also resets the owning pointer it is
    // given.
    idx_db_close(db);
    EXPECT_FALSE(db);
    // Opening a file that already has the current schema must succeed and keep its rows; the bits
    // value written before closing is read back.
    db = idx_db_open(dir.file("t.db"));
    ASSERT_TRUE(db);
    EXPECT_EQ(scalar(db.get(), "SELECT bits FROM blocks WHERE height=7"), 0x1d00ffff);
}

// Writes a file with an older column layout through a raw SqlDb. idx_db_open must keep its rows,
// add the missing columns after the existing ones, and create the missing tables.
TEST(IndexDbOpen, OldLayoutKeepsRowsAndGainsColumns) {
    TempDir dir;
    const std::string path = dir.file("old.db");
    {
        // The raw connection lives in this block, so it is closed before idx_db_open touches the
        // file.
        SqlDb raw;
        ASSERT_EQ(raw.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), SQLITE_OK);
        ASSERT_EQ(raw.exec("CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT);"
                           "CREATE TABLE blocks(height INTEGER PRIMARY KEY, hash BLOB, time INTEGER,"
                           " coinbase INTEGER, bytes INTEGER);"
                           "CREATE TABLE peers(addr TEXT PRIMARY KEY, services INTEGER,"
                           " last_seen INTEGER, last_good INTEGER DEFAULT 0);"
                           "INSERT INTO meta VALUES('height','42');"
                           "INSERT INTO blocks VALUES(42, x'00', 1000, 5, 6);"
                           "INSERT INTO peers VALUES('1.2.3.4:22556', 1, 500, 400);"),
                  SQLITE_OK);
    }
    IndexDbPtr db = idx_db_open(path);
    ASSERT_TRUE(db);
    auto bcols = columns(idx_db_sqlite(db.get()), "blocks");
    // The added bits column comes last because new columns are appended to the existing table.
    EXPECT_EQ(bcols.back(), "bits");
    auto pcols = columns(idx_db_sqlite(db.get()), "peers");
    EXPECT_EQ(pcols, (std::vector<std::string>{"addr", "services", "last_seen", "last_good",
                                               "last_try", "agent", "hvnet"}));
    // The meta height is stored as the text '42' and loads as a number; no tip output is passed
    // because the old file has none.
    int64_t h = 0;
    EXPECT_EQ(idx_db_load_sync(db.get(), &h, nullptr), 1);
    EXPECT_EQ(h, 42);
    // Rows that predate the new columns read the defaults: bits 0, last_try 0, agent empty, hvnet
    // 0.
    EXPECT_EQ(scalar(db.get(), "SELECT bits FROM blocks WHERE height=42"), 0);
    SqlStmt st(idx_db_sqlite(db.get()),
               "SELECT services,last_seen,last_good,last_try,agent,hvnet FROM peers");
    ASSERT_EQ(st.step(), SQLITE_ROW);
    EXPECT_EQ(st.col_int64(0), 1);
    EXPECT_EQ(st.col_int64(1), 500);
    EXPECT_EQ(st.col_int64(2), 400);
    EXPECT_EQ(st.col_int64(3), 0);
    EXPECT_EQ(st.col_text(4), "");
    EXPECT_EQ(st.col_int64(5), 0);
    // Tables the old file lacked were created.
    EXPECT_EQ(scalar(db.get(), "SELECT COUNT(*) FROM rb_ckpt"), 0);
}

TEST(IndexDbOpen, FailuresAndReadOnly) {
    TempDir dir;
    // Not a database: the schema script fails, the reason goes to stderr.
    {
        // 4096 bytes of 'x' are not a SQLite file, so running the schema script fails.
        std::ofstream(dir.file("junk.db")) << std::string(4096, 'x');
        testing::internal::CaptureStderr();
        EXPECT_FALSE(idx_db_open(dir.file("junk.db")));
        // rfind with start position 0 checks that the captured stderr begins with the prefix.
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("db schema: ", 0), 0u);
    }
    // Read-only never creates a file and needs the names table.
    EXPECT_FALSE(idx_db_open_ro(dir.file("missing.db")));
    EXPECT_FALSE(fs::exists(dir.file("missing.db")));
    {
        SqlDb raw;
        ASSERT_EQ(raw.open(dir.file("other.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
                  SQLITE_OK);
        raw.exec("CREATE TABLE x(a)");
    }
    // A valid SQLite file without the names table is refused in read-only mode.
    EXPECT_FALSE(idx_db_open_ro(dir.file("other.db")));

    {
        // The writer is closed at the end of this block, before the read-only open.
        IndexDbPtr rw = idx_db_open(dir.file("good.db"));
        ASSERT_TRUE(rw);
        idx_db_set_activation(rw.get(), 77);
    }
    IndexDbPtr ro = idx_db_open_ro(dir.file("good.db"));
    ASSERT_TRUE(ro);
    EXPECT_EQ(idx_db_get_activation(ro.get(), -1), 77);
    idx_db_set_activation(ro.get(), 78);  // silently refused
    EXPECT_EQ(idx_db_get_activation(ro.get(), -1), 77);

    // A null handle reads as empty everywhere.
    EXPECT_EQ(idx_db_load_sync(nullptr, nullptr, nullptr), 0);
    // Null handles return the same empty results as a blank database: 0 for load_sync, -1 for the
    // projected height and the name listing, and the block write does nothing.
    EXPECT_EQ(idx_db_projected_height(nullptr), -1);
    EXPECT_EQ(idx_db_names(nullptr, "", 0, 1, nullptr), -1);
    idx_db_block_put(nullptr, 1, h256(1), 1, 1, 1, 1);
}

// ---------------------------------------------------------------------------
// Meta

TEST_F(IndexDbTest, MetaValues) {
    IndexDb* d = db.get();
    int64_t h = -1;
    Hash256 tip{};
    // With no height stored, load_sync returns 0.
    EXPECT_EQ(idx_db_load_sync(d, &h, &tip), 0);

    // save_sync stores the height and the tip as hex under meta keys; the tip is read back below
    // under "tip".
    idx_db_save_sync(d, 1234, h256(0xa0));
    std::string v;
    ASSERT_TRUE(idx_db_meta_get(d, "tip", &v));
    EXPECT_EQ(v.substr(0, 6), "a0a1a2");  // stored order, lowercase
    EXPECT_EQ(idx_db_load_sync(d, &h, &tip), 1);
    EXPECT_EQ(h, 1234);
    EXPECT_EQ(tip, h256(0xa0));

    // A tip of any other length is ignored; the height still loads.
    idx_db_meta_set(d, "tip", v.substr(0, 62));
    // Here the tip has been cut to 62 hex digits (31 bytes), so load_sync skips it and leaves the
    // caller's hash as it was, while the height still loads.
    idx_db_meta_set(d, "height", "99");
    Hash256 untouched = h256(7);
    EXPECT_EQ(idx_db_load_sync(d, &h, &untouched), 1);
    EXPECT_EQ(h, 99);
    EXPECT_EQ(untouched, h256(7));

    // An absent peer height reads as 0.
    EXPECT_EQ(idx_db_get_peer_height(d), 0);
    // Raising to 0 writes nothing, so the key stays absent.
    idx_db_raise_peer_height(d, 0);
    EXPECT_FALSE(idx_db_meta_get(d, "peer_height", nullptr));
    // Raise keeps the maximum: 500, then 400 leaves 500, then 501 takes over.
    idx_db_raise_peer_height(d, 500);
    idx_db_raise_peer_height(d, 400);
    EXPECT_EQ(idx_db_get_peer_height(d), 500);
    idx_db_raise_peer_height(d, 501);
    EXPECT_EQ(idx_db_get_peer_height(d), 501);
    // Heal can lower the stored value below 501, and the negative argument is stored as "0".
    idx_db_heal_peer_height(d, -5);
    ASSERT_TRUE(idx_db_meta_get(d, "peer_height", &v));
    EXPECT_EQ(v, "0");

    // The default comes back only while the key is unset; an explicit 0 is stored and returned in
    // its place.
    EXPECT_EQ(idx_db_get_activation(d, 11), 11);
    idx_db_set_activation(d, 0);
    EXPECT_EQ(idx_db_get_activation(d, 11), 0);
    EXPECT_EQ(idx_db_get_subsidy(d, 5), 5);
    // 10^12 does not fit in 32 bits, so this shows the subsidy keeps a 64-bit value.
    idx_db_set_subsidy(d, 1000000000000LL);
    EXPECT_EQ(idx_db_get_subsidy(d, 5), 1000000000000LL);

    uint8_t m[2] = {0, 0};
    // Unset magic returns 0.
    EXPECT_EQ(idx_db_get_onchain_magic(d, m), 0);
    const uint8_t ob[2] = {'O', 'B'};
    idx_db_set_onchain_magic(d, ob);
    ASSERT_TRUE(idx_db_meta_get(d, "onchain_magic", &v));
    // The two bytes are stored as four lowercase hex digits.
    EXPECT_EQ(v, "4f42");
    EXPECT_EQ(idx_db_get_onchain_magic(d, m), 1);
    EXPECT_EQ(m[0], 'O');
    EXPECT_EQ(m[1], 'B');
    // Three or five digits, non-hex characters and an empty value all make the getter return 0.
    for (const char* bad : {"4f4", "4f421", "zz42", ""}) {
        idx_db_meta_set(d, "onchain_magic", bad);
        EXPECT_EQ(idx_db_get_onchain_magic(d, m), 0) << bad;
    }

    EXPECT_EQ(idx_db_flag_get(d, "wallet_rewalk_v1"), 0);
    idx_db_flag_set(d, "wallet_rewalk_v1");
    EXPECT_EQ(idx_db_flag_get(d, "wallet_rewalk_v1"), 1);

    // The projected height is -1 while proj_height is unset.
    EXPECT_EQ(idx_db_projected_height(d), -1);
    idx_db_meta_set_ll(d, "proj_height", 88);
    EXPECT_EQ(idx_db_projected_height(d), 88);
    // The checkpoint interval defaults to 1000 when unset, and an explicit "0" is returned as 0
    // rather than replaced by the default.
    EXPECT_EQ(idx_db_ckpt_every(d), 1000);
    idx_db_meta_set(d, "rb_ckpt_every", "0");
    EXPECT_EQ(idx_db_ckpt_every(d), 0);
}

// ---------------------------------------------------------------------------
// Blocks, raw blocks, outputs

TEST_F(IndexDbTest, BlocksAndPruning) {
    IndexDb* d = db.get();
    // Block h gets time 1000+h, coinbase 50+h and bytes 200+h, so the later checks can derive each
    // expected value from the height.
    for (int h = 0; h <= 10; h++)
        idx_db_block_put(d, h, h256(static_cast<uint8_t>(h)), 1000 + h, 50 + h, 200 + h,
                         0x1e0fffff);
    int64_t t = 0;
    uint32_t bits = 0;
    EXPECT_EQ(idx_db_block_hdr(d, 3, &t, &bits), 1);
    EXPECT_EQ(t, 1003);
    EXPECT_EQ(bits, 0x1e0fffffu);
    // Both outputs may be null; the return still reports whether the height exists.
    EXPECT_EQ(idx_db_block_hdr(d, 3, nullptr, nullptr), 1);
    EXPECT_EQ(idx_db_block_hdr(d, 11, &t, &bits), 0);

    int64_t times[11];
    // Returns the times of stored blocks below the given height, newest first: below 5 that is
    // heights 4 down to 0.
    ASSERT_EQ(idx_db_block_times(d, 5, times), 5);
    EXPECT_EQ(std::vector<int64_t>(times, times + 5),
              (std::vector<int64_t>{1004, 1003, 1002, 1001, 1000}));
    // Below 100 every stored block qualifies, so there are 11 and times[0] is height 10's 1010;
    // the buffer holds exactly those 11.
    EXPECT_EQ(idx_db_block_times(d, 100, times), 11);
    EXPECT_EQ(times[0], 1010);

    Hash256 got{};
    EXPECT_EQ(idx_db_block_get(d, 4, &got), 1);
    EXPECT_EQ(got, h256(4));
    EXPECT_EQ(idx_db_block_height_by_hash(d, h256(6)), 6);
    EXPECT_EQ(idx_db_block_height_by_hash(d, h256(60)), -1);
    // A stored hash that is not 32 bytes makes block_get return 0.
    exec(d, "UPDATE blocks SET hash=x'0102' WHERE height=4");
    EXPECT_EQ(idx_db_block_get(d, 4, &got), 0);

    // Warming loads one record per stored block; record 10 holds coinbase 60 and bytes 210, per
    // the formulas above.
    Oracle* o = oracle_new();
    EXPECT_EQ(idx_db_oracle_warm(d, o), 11);
    ASSERT_EQ(o->n, 11u);
    EXPECT_EQ(o->recs[10].height, 10);
    EXPECT_EQ(o->recs[10].coinbase, 60);
    EXPECT_EQ(o->recs[10].bytes, 210);
    oracle_free(o);

    const uint8_t raw[3] = {1, 2, 3};
    idx_db_rawblock_put(d, 9, raw, 3);
    idx_db_rawblock_put(d, 5, raw, 3);
    // One epoch row starts at 5 and one at 9, on either side of the prune height used below.
    exec(d, "INSERT INTO epochs VALUES('a', 5, NULL, 0), ('a', 9, x'00', 0)");
    idx_db_utxo_put(d, h256(1), 0, h160(1), 10, 5);
    idx_db_utxo_put(d, h256(2), 0, h160(1), 10, 9);
    // The spend at height 8 is above the prune height, so pruning must undo it; an unknown
    // outpoint returns 0.
    EXPECT_EQ(idx_db_utxo_spend(d, h256(1), 0, 8), 1);
    EXPECT_EQ(idx_db_utxo_spend(d, h256(9), 0, 8), 0);

    // Everything tied to heights above 7 goes: blocks 8 to 10, raw block 9, the epoch at 9, the
    // output created at 9 and the spend at 8.
    idx_db_block_prune_above(d, 7);
    EXPECT_EQ(scalar(d, "SELECT MAX(height) FROM blocks"), 7);
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM raw_blocks"), 1);
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM epochs"), 1);
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM utxos"), 1);
    EXPECT_EQ(scalar(d, "SELECT spent_height IS NULL FROM utxos"), 1);  // spend above 7 undone
}

TEST_F(IndexDbTest, WatchListAndOutputs) {
    IndexDb* d = db.get();
    // Adding the same hash twice leaves a single entry.
    idx_db_watch_add(d, h160(1));
    idx_db_watch_add(d, h160(1));
    idx_db_watch_add(d, h160(2));
    // idx_db_watch_list leaves out this 2-byte row, so only the two distinct 20-byte hashes count.
    exec(d, "INSERT INTO watch VALUES(x'0102')");  // wrong size: skipped
    Hash160 out[16];
    EXPECT_EQ(idx_db_watch_list(d, out, 16), 2);
    // The third argument caps how many entries are written, down to zero.
    EXPECT_EQ(idx_db_watch_list(d, out, 1), 1);
    EXPECT_EQ(idx_db_watch_list(d, out, 0), 0);

    // With no outputs, the lowest height is -1.
    EXPECT_EQ(idx_db_utxo_min_unspent(d), -1);
    idx_db_utxo_put(d, h256(1), 3, h160(1), 500, 20);
    idx_db_utxo_put(d, h256(1), 3, h160(1), 999, 25);  // ignored: same outpoint
    idx_db_utxo_put(d, h256(2), 0, h160(2), 700, 30);
    EXPECT_EQ(scalar(d, "SELECT value FROM utxos WHERE vout=3"), 500);
    // Returns the lowest creation height among unspent outputs: 20 at first, then 30 once the
    // output created at 20 is spent.
    EXPECT_EQ(idx_db_utxo_min_unspent(d), 20);
    EXPECT_EQ(idx_db_utxo_spend(d, h256(1), 3, 40), 1);
    EXPECT_EQ(idx_db_utxo_min_unspent(d), 30);
}

// ---------------------------------------------------------------------------
// Registry projection: load with repair, readers, listing

void put_name(IndexDb* d, const std::string& name, uint8_t owner, int64_t lease, int st = 0,
              int64_t price = 0) {
    // The positional VALUES list follows the names table's column order, so any change to that
    // order breaks this helper. Seller and buyer are zero hashes and the remaining fields are
    // zero.
    SqlStmt ins(idx_db_sqlite(d),
                "INSERT INTO names VALUES(?,?,0,?,?,?,0,?,0,?,0,0,0)");
    Hash160 o = h160(owner), z{};
    ins.bind_text(1, name);
    ins.bind_blob(2, o.data(), 20);
    ins.bind_int64(3, lease);
    ins.bind_int64(4, st);
    ins.bind_blob(5, z.data(), 20);
    ins.bind_int64(6, price);
    ins.bind_blob(7, z.data(), 20);
    ASSERT_EQ(ins.step(), SQLITE_DONE);
}

TEST_F(IndexDbTest, LoadStateRepairsOrSkipsMalformedRows) {
    IndexDb* d = db.get();
    // "good" fills every field, so each can be checked after loading.
    put_name(d, "good", 1, 5000, 1, 77);
    exec(d, "UPDATE names SET owner_type=1, seller=x'0303030303030303030303030303030303030303',"
            " seller_type=1, offer_expiry=4000, burn_leg=5, pay_leg=6, reserve_expiry=3000"
            " WHERE name='good'");
    // Kept with zero-filled hashes (three bad fields).
    exec(d, "INSERT INTO names(name,owner,seller,buyer,lease_expiry,st)"
            " VALUES('nulls', NULL, x'0102', 'text-not-blob-20', 6000, 0)");
    // Skipped: NULL name, empty name, 33-byte name.
    exec(d, "INSERT INTO names(name,owner) VALUES(NULL, x'00'), ('', x'00'),"
            " ('abcdefghijabcdefghijabcdefghijabc', x'00')");
    // One valid 32-byte commitment; the 1-byte blob, the text value (32 characters but not a blob)
    // and the NULL are rejected.
    exec(d, "INSERT INTO commits VALUES(x'1111111111111111111111111111111111111111111111111111111111111111',"
            " 10, 2, 900), (x'11', 11, 0, 0), ('this text is thirty-two chars!!!', 12, 0, 0), (NULL, 1, 1, 1)");
    // Only the 20-byte owner forms a mutation mark; the 2-byte blob and the NULL are rejected.
    exec(d, "INSERT INTO muts VALUES(x'0505050505050505050505050505050505050505', 30),"
            " (x'0505', 31), (NULL, 32)");

    Registry* reg = sm_new(0);
    testing::internal::CaptureStderr();
    // The 11 fields add up as 3 zero-filled in "nulls", 3 skipped names, 3 rejected commitments
    // and 2 rejected marks, all reported in one stderr line.
    EXPECT_EQ(idx_db_load_state(d, reg), 4);  // 2 names, 1 commitment, 1 mark
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "db: 11 malformed row field(s) (NULL/short blob) zero-filled or skipped on load\n");

    ASSERT_EQ(reg->n_names, 2u);
    NameRow* good = sm_lookup(reg, "good", 4);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->owner, h160(1));
    EXPECT_EQ(good->owner_type, 1);
    EXPECT_EQ(good->lease_expiry, 5000);
    EXPECT_EQ(good->st, 1u);
    EXPECT_EQ(good->seller, h160(3));
    EXPECT_EQ(good->seller_type, 1);
    EXPECT_EQ(good->price, 77);
    EXPECT_EQ(good->offer_expiry, 4000);
    EXPECT_EQ(good->burn_leg, 5);
    EXPECT_EQ(good->pay_leg, 6);
    EXPECT_EQ(good->reserve_expiry, 3000);
    NameRow* nulls = sm_lookup(reg, "nulls", 5);
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->owner, Hash160{});
    EXPECT_EQ(nulls->seller, Hash160{});
    EXPECT_EQ(nulls->buyer, Hash160{});
    EXPECT_EQ(nulls->lease_expiry, 6000);

    ASSERT_EQ(reg->n_commits, 1u);
    EXPECT_EQ(reg->commits[0].commit_height, 10);
    EXPECT_EQ(reg->commits[0].tx_index, 2u);
    EXPECT_EQ(reg->commits[0].commit_time, 900);
    EXPECT_EQ(sm_last_mutation(reg, h160(5)), 30);
    EXPECT_EQ(reg->n_marks, 1u);
    // Checks that the registry's own consistency checks pass after a load that skipped rows.
    EXPECT_EQ(sm_debug_verify(reg), 1);
    sm_free(reg);

    // A clean load is silent.
    exec(d, "DELETE FROM names WHERE name IS NOT 'good'; DELETE FROM commits WHERE length(commitment)!=32"
            " OR typeof(commitment)!='blob'; DELETE FROM muts WHERE length(owner)!=20 OR owner IS NULL");
    // The DELETEs above leave only valid rows: 1 name, 1 commitment and 1 mark make 3, with
    // nothing written to stderr.
    reg = sm_new(0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(idx_db_load_state(d, reg), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    sm_free(reg);
}

TEST_F(IndexDbTest, NameReaders) {
    IndexDb* d = db.get();
    put_name(d, "bob", 2, 7000, 3, 50);
    put_name(d, "amy", 2, 8000);
    put_name(d, "cat", 9, 9000);
    // A 2-byte owner blob is read back as an all-zero owner, by both resolve and name_row.
    exec(d, "INSERT INTO names(name,owner,st) VALUES('odd', x'0102', 1)");

    std::string hex;
    uint32_t st = 99;
    // Resolve gives the owner as 40 lowercase hex digits plus the status.
    EXPECT_EQ(idx_db_resolve(d, "bob", &hex, &st), 1);
    EXPECT_EQ(hex, "0202020202020202020202020202020202020202");
    EXPECT_EQ(st, 3u);
    EXPECT_EQ(idx_db_resolve(d, "odd", &hex, &st), 1);
    EXPECT_EQ(hex, std::string(40, '0'));
    EXPECT_EQ(idx_db_resolve(d, "nobody", &hex, &st), 0);

    NameRow row;
    EXPECT_EQ(idx_db_name_row(d, "bob", &row), 1);
    EXPECT_EQ(std::string(row.name, row.name_len), "bob");
    EXPECT_EQ(row.owner, h160(2));
    EXPECT_EQ(row.lease_expiry, 7000);
    EXPECT_EQ(row.price, 50);
    EXPECT_EQ(idx_db_name_row(d, "odd", &row), 1);
    EXPECT_EQ(row.owner, Hash160{});
    EXPECT_EQ(idx_db_name_row(d, "nobody", &row), 0);

    std::vector<std::string> got;
    auto collect = [&](std::string_view n, int64_t, uint32_t) { got.emplace_back(n); };
    // Matching names come back in name order (amy before bob, though bob was added first); owner
    // 9's "cat" and the short-owner "odd" are not matched.
    EXPECT_EQ(idx_db_owned(d, "0202020202020202020202020202020202020202", collect), 2);
    EXPECT_EQ(got, (std::vector<std::string>{"amy", "bob"}));
    got.clear();
    EXPECT_EQ(idx_db_owned(d, "0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A", collect), 0);
    // A short hex string or one with a non-hex character matches nothing and calls the callback
    // for nothing.
    EXPECT_EQ(idx_db_owned(d, "020202", collect), 0);
    EXPECT_EQ(idx_db_owned(d, "g202020202020202020202020202020202020202", collect), 0);
    EXPECT_TRUE(got.empty());
}

TEST_F(IndexDbTest, NameListing) {
    IndexDb* d = db.get();
    // With the 20 "abx1NN" names this makes 27 in all, 24 of them starting with "ab".
    for (const char* n : {"aa", "ab", "ab1", "ab2", "abz", "ac", "b"}) put_name(d, n, 1, 100, 0, 5);
    for (int i = 0; i < 20; i++) put_name(d, "abx" + std::to_string(100 + i), 1, 100);
    // The 1-byte owner makes the listing pass a null owner pointer for ab1.
    exec(d, "UPDATE names SET owner=x'01' WHERE name='ab1'");

    std::vector<std::string> names;
    std::vector<bool> has_owner;
    auto cb = [&](std::string_view n, const Hash160* owner, int64_t lease, uint32_t, int64_t) {
        names.emplace_back(n);
        has_owner.push_back(owner != nullptr);
        EXPECT_EQ(lease, 100);
    };
    // The return value is the total match count (24), not the number delivered (4). Byte order
    // puts "abx100" before "abz".
    EXPECT_EQ(idx_db_names(d, "ab", 0, 4, cb), 24);
    EXPECT_EQ(names, (std::vector<std::string>{"ab", "ab1", "ab2", "abx100"}));
    EXPECT_EQ(has_owner, (std::vector<bool>{true, false, true, true}));
    names.clear();
    // Sorted "ab" matches are ab, ab1, ab2, then abx100 to abx119, so offset 10 begins at abx107.
    EXPECT_EQ(idx_db_names(d, "ab", 10, 5, cb), 24);
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(names.front(), "abx107");
    names.clear();
    // In the full sorted list abz is at index 24, so offset 25 of 27 leaves ac and b.
    EXPECT_EQ(idx_db_names(d, "", 25, 100, cb), 27);
    EXPECT_EQ(names, (std::vector<std::string>{"ac", "b"}));
    names.clear();
    EXPECT_EQ(idx_db_names(d, "zz", 0, 5, cb), 0);
    // Prefixes ending in byte 0xff match nothing here and must not fail.
    EXPECT_EQ(idx_db_names(d, "a\xff", 0, 5, cb), 0);
    EXPECT_EQ(idx_db_names(d, "\xff", 0, 5, cb), 0);
    EXPECT_TRUE(names.empty());

    // A negative offset or limit is rejected with -1.
    EXPECT_EQ(idx_db_names(d, "ab", -1, 5, cb), -1);
    EXPECT_EQ(idx_db_names(d, "ab", 0, -1, cb), -1);
    // A 64-byte prefix is rejected, while 63 bytes is accepted and simply matches no name.
    EXPECT_EQ(idx_db_names(d, std::string(64, 'a'), 0, 5, cb), -1);
    EXPECT_EQ(idx_db_names(d, std::string(63, 'a'), 0, 5, cb), 0);
}

// ---------------------------------------------------------------------------
// Epochs

struct Epoch {
    int64_t start;
    std::string owner;  // hex, "" for NULL
    bool operator==(const Epoch& o) const { return start == o.start && owner == o.owner; }
};

std::vector<Epoch> epochs_of(IndexDb* d, const char* name) {
    std::vector<Epoch> out;
    SqlStmt st(idx_db_sqlite(d),
               "SELECT start_height, owner FROM epochs WHERE name=? ORDER BY start_height");
    st.bind_text(1, name);
    while (st.step() == SQLITE_ROW) {
        // The blob view is taken before the NULL check and used only when the column is not NULL.
        std::string_view b = st.col_blob(1);
        out.push_back({st.col_int64(0),
                       st.col_null(1) ? "" : idx_db_hex(reinterpret_cast<const uint8_t*>(b.data()),
                                                        b.size())});
    }
    return out;
}

// Adds a live name to the in-memory registry and re-indexes it, as the later lookups by name need.
void add_row(Registry* reg, const char* name, uint8_t owner, uint8_t type = 0) {
    NameRow* r = sm_add_name(reg, name, std::strlen(name));
    r->owner = h160(owner);
    r->owner_type = type;
    // The lease expiry is set far above every height the epoch test uses.
    r->lease_expiry = 1 << 30;
    sm_reindex(reg);
}

TEST_F(IndexDbTest, EpochsFollowOwnerChanges) {
    IndexDb* d = db.get();
    const std::string o1 = idx_db_hex(h160(1).data(), 20), o2 = idx_db_hex(h160(2).data(), 20);
    Registry* reg = sm_new(0);
    add_row(reg, "alpha", 1);
    add_row(reg, "beta", 1, 1);
    // The first update opens one epoch per name at height 100 and stores 100 as epochs_from.
    EXPECT_EQ(idx_db_epochs_update(d, reg, 100), 1);
    std::string from;
    ASSERT_TRUE(idx_db_meta_get(d, "epochs_from", &from));
    EXPECT_EQ(from, "100");
    EXPECT_EQ(scalar(d, "SELECT owner_type FROM epochs WHERE name='beta'"), 1);

    // Same owners again (owner type changes do not count): nothing new.
    reg->names[sm_find_name(reg, "beta", 4)].owner_type = 0;
    // Only owner_type changed for beta, so no new epoch row is written and the count stays 2.
    EXPECT_EQ(idx_db_epochs_update(d, reg, 101), 1);
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM epochs"), 2);

    // alpha changes hands, beta leaves the registry.
    sm_lookup(reg, "alpha", 5)->owner = h160(2);
    // Removing beta from the registry makes the next update close its epoch with a NULL-owner row.
    sm_remove_name(reg, sm_lookup(reg, "beta", 4));
    sm_reindex(reg);
    EXPECT_EQ(idx_db_epochs_update(d, reg, 105), 1);
    EXPECT_EQ(epochs_of(d, "alpha"), (std::vector<Epoch>{{100, o1}, {105, o2}}));
    EXPECT_EQ(epochs_of(d, "beta"), (std::vector<Epoch>{{100, o1}, {105, ""}}));
    // A name already closed is not closed again.
    EXPECT_EQ(idx_db_epochs_update(d, reg, 106), 1);
    EXPECT_EQ(epochs_of(d, "beta").size(), 2u);
    // epochs_from keeps its first value.
    ASSERT_TRUE(idx_db_meta_get(d, "epochs_from", &from));
    EXPECT_EQ(from, "100");

    // An update at a lower height sees only epochs at or below it.
    EXPECT_EQ(idx_db_epochs_update(d, reg, 102), 1);
    // At 102 the latest epoch at or below it for alpha is (100, o1), which differs from the
    // current owner o2, so a row at 102 is added and the row at 105 stays.
    EXPECT_EQ(epochs_of(d, "alpha"), (std::vector<Epoch>{{100, o1}, {102, o2}, {105, o2}}));

    // Wiping removes the rows and also the epochs_from key.
    idx_db_epochs_wipe(d);
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM epochs"), 0);
    EXPECT_FALSE(idx_db_meta_get(d, "epochs_from", nullptr));
    sm_free(reg);
}

// ---------------------------------------------------------------------------
// Peers

TEST_F(IndexDbTest, PeerBook) {
    IndexDb* d = db.get();
    // Sets the global agent prefix that idx_db_peers_agent is called with below and that the hvnet
    // queries may use.
    idx_hvnet_mark = "/orbalt-";
    // A second note on the same address replaces services and last_seen: 5*1000+110 = 5110.
    idx_db_peer_note(d, "10.0.0.1:22556", 1, 100);
    idx_db_peer_note(d, "10.0.0.1:22556", 5, 110);
    EXPECT_EQ(scalar(d, "SELECT services*1000+last_seen FROM peers WHERE addr='10.0.0.1:22556'"),
              5110);

    // peer_seen sets both last_seen and last_good to the time; peer_tried sets last_try only, so
    // .2 ends at 200, 200, 230.
    idx_db_peer_seen(d, "10.0.0.2:22556", 1, "/orbalt-desktop:0.2.3/", 200);
    idx_db_peer_seen(d, "10.0.0.3:22556", 0, "", 210);
    idx_db_peer_tried(d, "10.0.0.4:22556", 220);
    idx_db_peer_tried(d, "10.0.0.2:22556", 230);
    EXPECT_EQ(scalar(d, "SELECT last_seen*1000000+last_good*1000+last_try-200200230 FROM peers"
                        " WHERE addr='10.0.0.2:22556'"),
              0);
    // Sets hvnet to 1; the second call updates last_seen to 250 but keeps services at 1:
    // 1*10000+1*1000+0 = 11000.
    idx_db_peer_hvnet_note(d, "10.0.0.5:22556", 1, 240);
    idx_db_peer_hvnet_note(d, "10.0.0.5:22556", 0, 250);  // services kept when zero
    EXPECT_EQ(scalar(d, "SELECT services*10000+hvnet*1000+last_seen-250 FROM peers"
                        " WHERE addr='10.0.0.5:22556'"),
              11000);

    std::vector<IdxPeerPick> picks;
    // With the flag at 1, only peers that have a last_good come back (.3 and .2), in that order,
    // .2 last tried at 230.
    EXPECT_EQ(idx_db_peers_select(d, &picks, 10, 1), 2);
    EXPECT_EQ(picks[0].addr, "10.0.0.3:22556");
    EXPECT_EQ(picks[1].last_try, 230);
    EXPECT_EQ(idx_db_peers_select(d, &picks, 10, 0), 2);  // never good, service bit 0
    EXPECT_EQ(idx_db_peers_select(d, &picks, 0, 0), 0);
    // After peer_bad, .2 no longer counts as good, leaving .3 alone.
    idx_db_peer_bad(d, "10.0.0.2:22556");
    EXPECT_EQ(idx_db_peers_select(d, &picks, 10, 1), 1);

    std::vector<std::string> addrs;
    // Only .2's stored agent starts with the given prefix.
    EXPECT_EQ(idx_db_peers_agent(d, "/orbalt-", &addrs, 10), 1);
    EXPECT_EQ(addrs[0], "10.0.0.2:22556");

    // Mesh queries: a confirmed peer whose last try failed after `after`
    // is left out; a new hvaddr peer tried after `after` is left out.
    EXPECT_EQ(idx_db_peers_hvnet_confirmed(d, &addrs, 10, 0), 1);
    // .2's last try at 230 came after its last success at 200, and 230 is later than 225, so the
    // confirmed list drops it.
    EXPECT_EQ(idx_db_peers_hvnet_confirmed(d, &addrs, 10, 225), 0);
    EXPECT_EQ(idx_db_peers_hvnet_new(d, &addrs, 10, 0), 1);
    EXPECT_EQ(addrs[0], "10.0.0.5:22556");
    idx_db_peer_tried(d, "10.0.0.5:22556", 300);
    // .5 was tried at 300: after=299 drops it, after=300 keeps it, so only tries strictly later
    // than after exclude a peer.
    EXPECT_EQ(idx_db_peers_hvnet_new(d, &addrs, 10, 299), 0);
    EXPECT_EQ(idx_db_peers_hvnet_new(d, &addrs, 10, 300), 1);

    // Four rows come back, and .3, the only peer still counted good, comes first.
    EXPECT_EQ(idx_db_peers_best(d, &addrs, 10), 4);
    EXPECT_EQ(addrs[0], "10.0.0.3:22556");  // the good one first

    // Agent touch: updates every port of the host; inserts only when unknown.
    idx_db_peer_touch_agent(d, "10.0.0.1", 22556, "/orbalt-x/", 400);
    EXPECT_EQ(scalar(d, "SELECT last_seen FROM peers WHERE addr='10.0.0.1:22556'"), 400);
    // An unknown host with port 0 is not inserted.
    idx_db_peer_touch_agent(d, "10.0.0.9", 0, "/orbalt-x/", 400);
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM peers WHERE addr LIKE '10.0.0.9%'"), 0);
    idx_db_peer_touch_agent(d, "10.0.0.9", 33874, "/orbalt-x/", 410);
    EXPECT_EQ(scalar(d, "SELECT last_seen FROM peers WHERE addr='10.0.0.9:33874'"), 410);
    // An empty agent leaves the row untouched, so last_seen stays 410.
    idx_db_peer_touch_agent(d, "10.0.0.9", 33874, "", 420);
    EXPECT_EQ(scalar(d, "SELECT last_seen FROM peers WHERE addr='10.0.0.9:33874'"), 410);

    // Dropping a host removes all its ports and nothing else; wildcards are
    // not hosts.
    idx_db_peer_note(d, "10.0.0.10:1", 0, 1);
    idx_db_peers_drop_host(d, "10.0.0.1");
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM peers WHERE addr LIKE '10.0.0.1:%'"), 0);
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM peers WHERE addr='10.0.0.10:1'"), 1);
    const int64_t before = scalar(d, "SELECT COUNT(*) FROM peers");
    // "%" and "" remove nothing, so LIKE wildcards are not applied to the host.
    idx_db_peers_drop_host(d, "%");
    idx_db_peers_drop_host(d, "");
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM peers"), before);

    // Long addresses are cut to 79 characters in results.
    idx_db_peer_note(d, std::string(100, 'x'), 0, 9999);
    std::vector<IdxPeerRow> rows;
    ASSERT_GE(idx_db_peers_rows(d, &rows, 2), 1);
    // The 100-character address comes back cut to 79 characters.
    EXPECT_EQ(rows[0].addr, std::string(79, 'x'));
    EXPECT_EQ(rows[0].last_seen, 9999);
}

TEST_F(IndexDbTest, PeerPruneAndScrub) {
    IndexDb* d = db.get();
    // true marks rows the scrub must keep: dotted IPv4 with or without a port, and bare IPv6 text
    // with a trailing port. Host names, a bracketed IPv6 address and a bare name are purged.
    const std::map<std::string, bool> rows = {
        {"1.2.3.4:22556", true},           {"::1:22556", true},
        {"2001:db8::7:33874", true},       {"seed.example.invalid:22556", false},
        {"[2001:db8::1]:22556", false},    {"localhost", false},
        {"1.2.3.4", true},
    };
    int64_t t = 1000;
    // A std::map iterates in key order, so last_seen values 1000 onward follow sorted keys, not
    // the order written above.
    for (const auto& [addr, keep] : rows) idx_db_peer_note(d, addr, 0, t++);
    testing::internal::CaptureStderr();
    // Three rows are purged and each is named in a line on stderr.
    EXPECT_EQ(idx_db_peers_scrub(d), 3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("db: purged non-numeric peer row seed.example.invalid:22556 (pre-fix relic)\n"),
              std::string::npos);
    for (const auto& [addr, keep] : rows) {
        SqlStmt st(idx_db_sqlite(d), "SELECT COUNT(*) FROM peers WHERE addr=?");
        st.bind_text(1, addr);
        ASSERT_EQ(st.step(), SQLITE_ROW);
        EXPECT_EQ(st.col_int64(0), keep ? 1 : 0) << addr;
    }

    // At most 64 per run.
    for (int i = 0; i < 70; i++) idx_db_peer_note(d, "host" + std::to_string(i) + ":1", 0, 1);
    testing::internal::CaptureStderr();
    // Each scrub call removes at most 64 rows, so 70 non-numeric hosts need two calls: 64, then 6.
    EXPECT_EQ(idx_db_peers_scrub(d), 64);
    EXPECT_EQ(idx_db_peers_scrub(d), 6);
    testing::internal::GetCapturedStderr();

    // Prune by age (last_seen or last_good, whichever is newer), then by count.
    exec(d, "DELETE FROM peers");
    // Freshness is the newer of last_seen and last_good: .1 is 100, .2 is 500, .3 is max(50, 900)
    // = 900, .4 is 800.
    idx_db_peer_note(d, "1.1.1.1:1", 0, 100);
    idx_db_peer_note(d, "1.1.1.2:1", 0, 500);
    idx_db_peer_seen(d, "1.1.1.3:1", 0, "", 900);
    idx_db_peer_note(d, "1.1.1.3:1", 0, 50);  // last_good 900 keeps it fresh
    idx_db_peer_note(d, "1.1.1.4:1", 0, 800);
    // With now 1000 and max age 300 the cutoff is 700, so .1 and .2 go; a count of 0 applies no
    // count limit.
    idx_db_peers_prune(d, 1000, 300, 0);
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM peers WHERE addr IN ('1.1.1.3:1','1.1.1.4:1')"), 2);
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM peers"), 2);
    // An age of 0 turns age pruning off, and a count of 1 keeps the freshest row, .3 at 900, over
    // .4 at 800.
    idx_db_peers_prune(d, 1000, 0, 1);
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM peers WHERE addr='1.1.1.3:1'"), 1);
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM peers"), 1);
}

TEST_F(IndexDbTest, CheckpointTable) {
    IndexDb* d = db.get();
    exec(d, "INSERT INTO rb_ckpt VALUES(1000,0,x'00',x'00'),(2000,0,x'00',x'00'),(3000,0,x'00',x'00')");
    EXPECT_EQ(idx_db_ckpt_prune_above(d, 2000), 1);
    EXPECT_EQ(scalar(d, "SELECT MAX(height) FROM rb_ckpt"), 2000);
    // The wipe deletes two rows and returns 1, so the return value is a success flag, not a row
    // count.
    EXPECT_EQ(idx_db_ckpt_wipe(d), 1);
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM rb_ckpt"), 0);
    // A null handle returns 0.
    EXPECT_EQ(idx_db_ckpt_wipe(nullptr), 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Which chain the stored blocks belong to

TEST(IndexDbChain, StoredBlocksMustContinueTheStartBlock) {
    // The start block used by every case is height 100 with hash h256(0x40).
    constexpr int64_t kStart = 100;
    const Hash256 start = h256(0x40);
    // An 80-byte header whose parent field names `prev`.
    auto header = [](const Hash256& prev) {
        std::vector<uint8_t> h(80, 0);
        // The parent hash sits at byte offset 4 of the 80-byte header, after the 4-byte version;
        // every other byte stays zero.
        std::memcpy(h.data() + 4, prev.data(), 32);
        return h;
    };
    struct Block {
        int64_t height;
        Hash256 hash;
    };
    struct Case {
        const char* what;
        std::vector<Block> blocks;
        int64_t sync_height;              // -1: no sync position stored
        int64_t raw_at;                   // -1: no raw block
        Hash256 raw_prev;
        int ok;
        // A raw block is only the minimal 80-byte header, enough for the check to read the first
        // stored block's parent from it.
        const char* reason;               // part of the reason when refused
    } cases[] = {
        {"empty index", {}, -1, -1, {}, 1, ""},
        {"this chain's blocks", {{101, h256(1)}, {102, h256(2)}}, 102, -1, {}, 1, ""},
        {"starting with the start block itself", {{100, start}, {101, h256(1)}}, 101, -1, {}, 1, ""},
        {"first block kept whole, linked to the start", {{101, h256(1)}}, 101, 101, start, 1, ""},
        {"a development chain's low blocks", {{1, h256(1)}, {2, h256(2)}}, 2, -1, {}, 0, "below this chain's start"},
        {"a sync height below the start, no blocks", {}, 5, -1, {}, 0, "sync height 5"},
        {"another block at the start height", {{100, h256(9)}, {101, h256(1)}}, 101, -1, {}, 0,
         "is not this chain's start block"},
        {"blocks of a chain that starts later", {{250, h256(1)}, {251, h256(2)}}, 251, -1, {}, 0,
         "first block is 250"},
        {"first block kept whole, linked elsewhere", {{101, h256(1)}}, 101, 101, h256(7), 0,
         "does not follow this chain's start block"},
    };
    // Each case gets a fresh database in its own directory, so no case sees another's rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        IndexDbPtr db = idx_db_open(dir.file("t.db"));
        ASSERT_TRUE(db);
        for (const Block& b : c.blocks) idx_db_block_put(db.get(), b.height, b.hash, 1000 + b.height, 0, 250, 0);
        // The stored tip h256(3) is arbitrary; these cases use only the sync height.
        if (c.sync_height >= 0) idx_db_save_sync(db.get(), c.sync_height, h256(3));
        if (c.raw_at >= 0) {
            const std::vector<uint8_t> raw = header(c.raw_prev);
            idx_db_rawblock_put(db.get(), c.raw_at, raw.data(), raw.size());
        }
        std::string why;
        // Success must leave why empty; a refusal must put the case's reason text into it.
        EXPECT_EQ(idx_db_chain_check(db.get(), kStart, start, &why), c.ok);
        if (c.ok) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        }
    }
}
