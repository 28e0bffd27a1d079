/*
 * Tests for the index database consistency check and for the indexer's command entry point. Each
 * test builds a throwaway fold database in a temp directory through the real accessors, damages it
 * with raw SQL where needed, and runs the check into an in-memory stream. It then compares the
 * report lines and the counts left in IdxCheckResult. The serve tests add a second SQLite header
 * store, filled from real header fixtures, so the check also compares headers against each other
 * and against the fold blocks. The last tests drive indexer_main with captured stdout and stderr
 * to check exit statuses and the digest command's output.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "indexer/commands.h"
#include "indexer/db_check.h"
#include "indexer/index_db.h"
#include "registry/digest.h"

namespace {

namespace fs = std::filesystem;

// Reads a whole fixture below VANTOR_FIXTURES as bytes. If the file cannot be opened, the
// iterators meet at once and the vector is empty, so callers check the size.
std::vector<uint8_t> read_file(const std::string& rel) {
    std::ifstream f(std::string(VANTOR_FIXTURES) + "/" + rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs idx_sha256d over n bytes and returns the 32-byte result by value.
Hash256 sha256d(const uint8_t* p, size_t n) {
    Hash256 h;
    idx_sha256d(p, n, h.data());
    return h;
}

// Builds a distinct, never all-zero hash per height: the height little-endian in bytes 0..7, byte
// 31 set, the rest zero. For example, 100 gives h[0]=0x64 and h[31]=0xee.
Hash256 fake_hash(int64_t height) {
    Hash256 h{};
    for (int i = 0; i < 8; i++) h[i] = static_cast<uint8_t>(height >> (8 * i));
    h[31] = 0xee;
    return h;
}

constexpr int64_t kTimeBase = 10000;
// Block times are 60 apart from kTimeBase, so height 105 gets 10000 + 6300 = 16300.
int64_t block_time(int64_t h) { return kTimeBase + 60 * h; }

// An index database written through the real accessors, plus hand-made
// damage per test.
struct Fold {
    // Temp directory that owns the database file; it is deleted with everything in it on
    // destruction.
    fs::path dir;
    std::string path;
    // Open handle through which every helper writes; the check itself reopens the file by path.
    IndexDbPtr db;

    Fold() {
        // mkdtemp replaces the XXXXXX in place, which is why the writable tmpl.data() buffer is
        // passed and its return value is used as the directory.
        std::string tmpl = (fs::temp_directory_path() / "dbcheck-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        path = (dir / "fold.db").string();
        db = idx_db_open(path);
    }
    ~Fold() {
        // The handle is closed before the directory is removed, so the database file is not
        // deleted while it is still open. The error_code overload keeps the destructor from
        // throwing.
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Runs raw SQL on the fold's sqlite handle. ASSERT_EQ in a void member stops the test on
    // failure and prints the sqlite message and the statement.
    void sql(const std::string& s) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(idx_db_sqlite(db.get()), s.c_str(), nullptr, nullptr, &err),
                  SQLITE_OK)
            << (err ? err : "") << " in " << s;
    }

    // Blocks from..from+n-1, cursor and projection at the last one.
    void chain(int64_t from, const std::vector<Hash256>& hashes) {
        // Each block gets block_time(h) and the same bits value, so any block rows the tests add
        // later stand out only by what they change.
        for (size_t i = 0; i < hashes.size(); i++) {
            const int64_t h = from + static_cast<int64_t>(i);
            idx_db_block_put(db.get(), h, hashes[i], block_time(h), 0, 100, 0x1e0fffff);
        }
        // hashes must not be empty: top and hashes.back() assume at least one block.
        const int64_t top = from + static_cast<int64_t>(hashes.size()) - 1;
        // The sync cursor and proj_height both land on the top block, so a fresh chain has no
        // crash gap.
        idx_db_save_sync(db.get(), top, hashes.back());
        idx_db_meta_set_ll(db.get(), "proj_height", top);
    }

    // Heights 100..111, a live name with its epoch, a commitment, a mark and
    // a watched output: a database with nothing to report.
    void healthy() {
        // Twelve heights 100..111; fake_hash keeps every hash distinct, so the duplicate-hash
        // check stays quiet.
        std::vector<Hash256> hs;
        for (int64_t h = 100; h <= 111; h++) hs.push_back(fake_hash(h));
        chain(100, hs);
        // Owner digit 1 gives twenty 0x11 bytes, which matches the epoch row below, so the
        // epoch-owner comparison agrees. A lease of 1000000000 is far past any MTP here.
        name("alice", 1, 1000000000);
        sql("INSERT INTO epochs VALUES('alice', 100, x'" + std::string(40, '1') + "', 0)");
        idx_db_epochs_mark(db.get(), 100);
        // Commit height 110 and mutation height 105 both sit at or below the projection at 111.
        sql("INSERT INTO commits VALUES(zeroblob(32), 110, 1, 15000)");
        sql("INSERT INTO muts VALUES(x'" + std::string(40, '1') + "', 105)");
        // The watched address is the same twenty 0x11 bytes. The output is funded at 104 and spent
        // at 108, both inside the chain and in order, so no utxo rule fires.
        Hash160 w;
        w.fill(0x11);
        idx_db_watch_add(db.get(), w);
        idx_db_utxo_put(db.get(), fake_hash(1), 0, w, 5000, 104);
        idx_db_utxo_spend(db.get(), fake_hash(1), 0, 108);
    }

    // Inserts a 13-column names row from spliced SQL text, so n must not contain a single quote.
    // owner must be 0..9 to stay a valid hex digit repeated 40 times.
    void name(const std::string& n, uint8_t owner, int64_t lease, int st = 0,
              int64_t offer_expiry = 0) {
        const std::string o = "x'" + std::string(40, static_cast<char>('0' + owner)) + "'";
        const std::string z = "zeroblob(20)";
        sql("INSERT INTO names VALUES('" + n + "'," + o + ",0," + std::to_string(lease) + "," +
            std::to_string(st) + "," + z + ",0,0," + std::to_string(offer_expiry) + "," + z +
            ",0,0,0)");
    }
};

// open_memstream writes to a malloc'd buffer whose pointer and length are valid only after fclose.
// The text is then copied out and the buffer freed.
std::string run_check(const std::string& path, const char* serve, IdxCheckResult* res) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    idx_db_check(path.c_str(), serve, f, res);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Requires the trailing newline, so a report line that only starts with the given text does not
// match.
bool has_line(const std::string& report, const std::string& line) {
    return report.find(line + "\n") != std::string::npos;
}

// Counts non-overlapping occurrences anywhere in the report, not only at line starts.
int count_prefix(const std::string& report, const std::string& prefix) {
    int n = 0;
    for (size_t p = 0; (p = report.find(prefix, p)) != std::string::npos; p += prefix.size()) n++;
    return n;
}

// MTP at 111 over heights 100..110 is the time of height 105.
const std::string kMtp = std::to_string(block_time(105));

// An empty database stops after the empty-db line. With no cursor and no projection, both are
// reported as -1.
TEST(DbCheck, FreshAndHealthyDatabasesReportNothing) {
    {
        Fold f;
        IdxCheckResult r;
        EXPECT_EQ(run_check(f.path, nullptr, &r),
                  "ok    fold db: sqlite integrity_check\n"
                  "ok    empty db (no sync cursor, no blocks)\n"
                  "check: 0 error(s), 0 warning(s)\n");
        EXPECT_EQ(r.errors, 0);
        EXPECT_EQ(r.warnings, 0);
        EXPECT_EQ(r.cursor, -1);
        EXPECT_EQ(r.proj, -1);
    }
    Fold f;
    f.healthy();
    IdxCheckResult r;
    EXPECT_EQ(run_check(f.path, nullptr, &r),
              "ok    fold db: sqlite integrity_check\n"
              "ok    tip 111 hash agrees with stored block\n"
              "ok    blocks 100..111 contiguous\n"
              "ok    no orphaned rows\n"
              "ok    projection at cursor 111\n"
              "ok    name rows well-formed; leases/offers live at MTP " + kMtp + "\n"
              "check: 0 error(s), 0 warning(s)\n");
    EXPECT_EQ(r.cursor, 111);
    EXPECT_EQ(r.proj, 111);
    // Without an output stream the counts are still filled.
    IdxCheckResult quiet;
    // A null stream skips the report text, but the return value and the result fields are still
    // produced.
    EXPECT_EQ(idx_db_check(f.path.c_str(), nullptr, nullptr, &quiet), 0);
    EXPECT_EQ(quiet.cursor, 111);
}

// One kind of damage per row: the lines it must produce and the counts.
struct Damage {
    const char* what;
    std::string sql;
    std::vector<std::string> lines;
    int errors;
    int warnings;
    // Expected orphan_rows total; one bad row can count once per rule it breaks.
    int64_t orphans;
};

TEST(DbCheck, FindsEachKindOfDamage) {
    const std::string o1 = "x'" + std::string(40, '1') + "'";
    // Each case is applied to its own healthy() database. In the crash-gap case the commit at 110
    // is deleted because it would otherwise sit above the projection at 105 and add an error. With
    // the projection at 105, the MTP window is short of blocks, so the lapse check is skipped.
    const std::vector<Damage> cases = {
        {"crash gap", "UPDATE meta SET v='105' WHERE k='proj_height'; DELETE FROM commits;",
         {"warn  crash gap: projection 105 behind cursor 111 (next sync/index start re-folds it)",
          "ok    name rows well-formed; leases/offers live at MTP " +
              std::to_string(block_time(102)) + " (MTP window incomplete: lapse check skipped)"},
         0, 1, 0},
        {"raw blocks above the tip",
         "INSERT INTO raw_blocks VALUES(112, x'00'), (113, x'00'), (114, x'00');",
         {"ERROR orphan raw_blocks above tip: 3 row(s)",
          "ERROR raw_blocks without a blocks row: 3 row(s)"},
         2, 0, 6},
        {"every other orphan",
         "INSERT INTO blocks(height,hash,time,bits) VALUES(112, randomblob(32), 0, 1);"
         "INSERT INTO epochs VALUES('bob', 112, NULL, 0);"
         "INSERT INTO utxos VALUES(x'01', 0, " + o1 + ", 1, 113, NULL);"
         "INSERT INTO utxos VALUES(x'02', 0, " + o1 + ", 1, 105, 114);"
         "INSERT INTO utxos VALUES(x'03', 0, " + o1 + ", 1, 105, 104);"
         "INSERT INTO utxos VALUES(x'04', 0, x'0101', 1, 105, NULL);"
         "INSERT INTO commits VALUES(zeroblob(32), 112, 0, 0);"
         "INSERT INTO muts VALUES(x'02', 112);",
         {"ERROR orphan blocks above tip: 1 row(s)", "ERROR orphan epochs above tip: 1 row(s)",
          "ERROR orphan utxos funded above tip: 1 row(s)",
          "ERROR utxo spends recorded above tip: 1 row(s)",
          "ERROR utxos spent before they were funded: 1 row(s)",
          "ERROR utxos for an unwatched address: 1 row(s)",
          "ERROR commits above the projection height: 1 row(s)",
          "ERROR mutation stamps above the projection height: 1 row(s)"},
         8, 0, 8},
        {"projection ahead", "UPDATE meta SET v='115' WHERE k='proj_height';",
         {"ERROR projection 115 is AHEAD of the sync cursor 111"}, 1, 0, 0},
        {"projection rows without sentinel", "DELETE FROM meta WHERE k='proj_height';",
         {"ERROR projection rows present but no proj_height sentinel"}, 1, 0, 0},
        {"gap", "DELETE FROM blocks WHERE height=105;",
         {"ERROR blocks 100..111 are not contiguous (11 rows)"}, 1, 0, 0},
        {"tip disagrees",
         "UPDATE meta SET v='" + std::string(64, 'a') + "' WHERE k='tip';",
         {"ERROR tip hash disagrees with blocks[111].hash"}, 1, 0, 0},
        {"tip malformed", "UPDATE meta SET v='abc' WHERE k='tip';",
         {"ERROR meta tip missing or malformed"}, 1, 0, 0},
        {"block rows", "UPDATE blocks SET hash=x'01' WHERE height=111;"
                       "UPDATE blocks SET bits=0 WHERE height IN (100,101);"
                       "UPDATE blocks SET hash=(SELECT hash FROM blocks WHERE height=102)"
                       " WHERE height=103;",
         {"ERROR blocks[111].hash is not 32 bytes",
          "ERROR 1 blocks row(s) with a malformed hash",
          "warn  2 legacy block row(s) without PoW bits (most-work reorgs refused below them)",
          "ERROR 1 block hash(es) stored at more than one height"},
         3, 1, 0},
        {"cursor beyond the blocks",
         "UPDATE meta SET v='120' WHERE k='height';",
         {"ERROR no blocks row at tip 120 (rows exist from 100)",
          "warn  crash gap: projection 111 behind cursor 120 (next sync/index start re-folds it)"},
         1, 1, 0},
        {"bad name rows",
         "INSERT INTO names VALUES('blobs', x'01', 0, 2000000000, 0, zeroblob(20), 0, 0, 0,"
         " NULL, 0, 0, 0);"
         "INSERT INTO names VALUES('state', zeroblob(20), 0, 2000000000, 7, zeroblob(20), 0, 0,"
         " 0, zeroblob(20), 0, 0, 0);"
         "INSERT INTO names VALUES('legs', zeroblob(20), 0, 2000000000, 3, zeroblob(20), 0, 10,"
         " 2000000000, zeroblob(20), 6, 5, 0);"
         "INSERT INTO names VALUES('offer', zeroblob(20), 0, 2000000000, 1, zeroblob(20), 0,"
         " 10, " + std::to_string(block_time(105)) + ", zeroblob(20), 0, 0, 0);"
         "INSERT INTO epochs VALUES('alice', 106, x'" + std::string(40, '2') + "', 0);",
         {"ERROR name blobs: malformed owner/seller/buyer blob",
          "ERROR name state: state out of range", "ERROR name legs: reserved legs exceed price",
          "ERROR name offer: offer_expiry " + std::to_string(block_time(105)) + " <= MTP " +
              kMtp + " but still listed",
          "warn  name alice: latest epoch owner differs from projected owner"},
         4, 1, 0},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        Fold f;
        f.healthy();
        // Each case starts from its own fresh database, so damages never combine.
        f.sql(c.sql);
        IdxCheckResult r;
        const std::string report = run_check(f.path, nullptr, &r);
        for (const std::string& l : c.lines) EXPECT_TRUE(has_line(report, l)) << l << "\n" << report;
        EXPECT_EQ(r.errors, c.errors) << report;
        EXPECT_EQ(r.warnings, c.warnings) << report;
        EXPECT_EQ(r.orphan_rows, c.orphans);
        // Matching the ERROR count to the expected total means no unlisted error line slipped in.
        EXPECT_EQ(count_prefix(report, "ERROR "), c.errors);
        EXPECT_TRUE(has_line(report, "check: " + std::to_string(c.errors) + " error(s), " +
                                         std::to_string(c.warnings) + " warning(s)"));
    }
}

// A cursor with no block rows is read as the checkpoint. There is no projection yet, and with no
// blocks the MTP is 0.
TEST(DbCheck, CursorStatesWithoutFoldedBlocks) {
    {
        Fold f;
        idx_db_save_sync(f.db.get(), 99, fake_hash(99));
        IdxCheckResult r;
        EXPECT_EQ(run_check(f.path, nullptr, &r),
                  "ok    fold db: sqlite integrity_check\n"
                  "ok    tip 99 is the checkpoint (no folded block yet)\n"
                  "ok    no orphaned rows\n"
                  "warn  no projection yet (cursor 99; next start re-folds from the checkpoint)\n"
                  "ok    name rows well-formed; leases/offers live at MTP 0 (MTP window "
                  "incomplete: lapse check skipped)\n"
                  "check: 0 error(s), 1 warning(s)\n");
    }
    Fold f;
    f.healthy();
    // Dropping the cursor while 12 block rows remain is a hard error after which the check reports
    // nothing more; the cursor stays -1.
    f.sql("DELETE FROM meta WHERE k='height'");
    IdxCheckResult r;
    EXPECT_EQ(run_check(f.path, nullptr, &r),
              "ok    fold db: sqlite integrity_check\n"
              "ERROR no sync cursor but 12 block row(s)\n"
              "check: 1 error(s), 0 warning(s)\n");
    EXPECT_EQ(r.cursor, -1);
}

TEST(DbCheck, RepeatedFindingsAreCappedAtTen) {
    Fold f;
    f.healthy();
    // Leases equal to the MTP (block_time(105)) count as lapsed, because the rule is <=.
    for (int i = 0; i < 12; i++) f.name("lapsed" + std::to_string(10 + i), 1, block_time(105));
    // NULL owner and seller/buyer blobs make each row malformed.
    for (int i = 0; i < 12; i++)
        f.sql("INSERT INTO names VALUES('bad" + std::to_string(10 + i) +
              "', NULL, 0, 2000000000, 0, NULL, 0, 0, 0, NULL, 0, 0, 0)");
    IdxCheckResult r;
    const std::string report = run_check(f.path, nullptr, &r);
    EXPECT_EQ(count_prefix(report, "ERROR name lapsed"), 10);
    EXPECT_TRUE(has_line(report, "ERROR name lapsed10: lease_expiry " + kMtp + " <= MTP " + kMtp +
                                     " but still projected"));
    EXPECT_EQ(count_prefix(report, "ERROR name bad"), 10);
    // Only the ten printed lines per group add to errors, while bad_names counts all 24 rows.
    EXPECT_EQ(r.errors, 20);
    EXPECT_EQ(r.bad_names, 24);
    EXPECT_TRUE(has_line(report, "check: 20 error(s), 0 warning(s)"));
}

TEST(DbCheck, UnusableFilesEndTheCheckEarly) {
    Fold f;
    // The missing file is opened read-only and must not be created by the check.
    const std::string missing = (f.dir / "missing.db").string();
    IdxCheckResult r;
    EXPECT_EQ(run_check(missing, nullptr, &r), "ERROR cannot open " + missing + " read-only\n");
    EXPECT_EQ(r.errors, 1);
    EXPECT_FALSE(fs::exists(missing));

    const std::string junk = (f.dir / "junk.db").string();
    std::ofstream(junk) << std::string(4096, 'j');
    // 4096 bytes of text fail SQLite's integrity check; the report stops at that line.
    EXPECT_EQ(run_check(junk, nullptr, &r),
              "ERROR fold db: integrity_check: file is not a database\n");

    const std::string other = (f.dir / "other.db").string();
    {
        SqlDb raw;
        ASSERT_EQ(raw.open(other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), SQLITE_OK);
        // The file is a valid database but lacks the indexer tables, so the check stops after the
        // schema line.
        raw.exec("CREATE TABLE meta(k, v); CREATE TABLE blocks(height)");
    }
    EXPECT_EQ(run_check(other, nullptr, &r),
              "ok    fold db: sqlite integrity_check\n"
              "ERROR fold db: schema incomplete (not an indexer db?)\n");
}

// ---------------------------------------------------------------------------
// Serve store headers

struct Serve {
    std::string path;
    SqlDb db;
    // Creates the header store next to the fold file, with WAL journaling and the tables the check
    // reads.
    explicit Serve(const fs::path& dir) : path((dir / "serve-doge.db").string()) {
        EXPECT_EQ(db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), SQLITE_OK);
        EXPECT_EQ(db.exec("PRAGMA journal_mode=WAL;"
                          "CREATE TABLE IF NOT EXISTS headers(height INTEGER PRIMARY KEY,"
                          " hash BLOB, hdr BLOB);"
                          "CREATE INDEX IF NOT EXISTS headers_hash ON headers(hash);"
                          "CREATE TABLE IF NOT EXISTS blockwin(height INTEGER PRIMARY KEY,"
                          " raw BLOB);"
                          "CREATE TABLE IF NOT EXISTS blockstage(hash BLOB PRIMARY KEY,"
                          " prev BLOB, raw BLOB, at INTEGER);"
                          "CREATE INDEX IF NOT EXISTS blockstage_prev ON blockstage(prev);"),
                  SQLITE_OK);
    }
    void put(int64_t height, const Hash256& hash, const uint8_t* hdr, size_t len) {
        // INSERT OR REPLACE lets a test overwrite one height with a damaged header or hash.
        SqlStmt st(db.get(), "INSERT OR REPLACE INTO headers(height,hash,hdr) VALUES(?,?,?)");
        st.bind_int64(1, height);
        st.bind_blob(2, hash.data(), 32);
        st.bind_blob(3, hdr, len);
        EXPECT_EQ(st.step(), SQLITE_DONE);
    }
};

// Height of the first header in the fixture file.
constexpr int64_t kFirst = 974401;

// Eleven real consecutive headers in both stores.
struct RealChain {
    // 880 bytes are eleven 80-byte headers. Hashes are computed from the bytes, not read from the
    // file.
    std::vector<uint8_t> bytes = read_file("headers/headers-974401-974411.bin");
    std::vector<Hash256> hashes;
    RealChain() {
        EXPECT_EQ(bytes.size(), 880u);
        for (size_t i = 0; i + 80 <= bytes.size(); i += 80) hashes.push_back(sha256d(&bytes[i], 80));
    }
    // Valid only for h in kFirst..kFirst+10.
    const uint8_t* hdr(int64_t h) const { return &bytes[static_cast<size_t>(h - kFirst) * 80]; }
    void fill(Serve& s) const {
        for (int64_t h = kFirst; h < kFirst + 11; h++) s.put(h, hashes[h - kFirst], hdr(h), 80);
    }
};

TEST(DbCheck, ServeHeaders) {
    RealChain rc;
    // The fixture's last header is the one its source names.
    Hash256 last = rc.hashes.back();
    // Hashes are shown with their bytes reversed, so the fixture is compared in that order.
    std::reverse(last.begin(), last.end());
    EXPECT_EQ(idx_db_hex(last.data(), 32),
              "5e880abe77954d63aa0c7456d3790a32925f09ff4cea0ed6eb1aa753021ee8d8");
    {
        Fold f;
        f.chain(kFirst, rc.hashes);
        Serve s(f.dir);
        rc.fill(s);
        IdxCheckResult r;
        const std::string report = run_check(f.path, s.path.c_str(), &r);
        EXPECT_TRUE(has_line(report, "ok    serve db: sqlite integrity_check")) << report;
        EXPECT_TRUE(has_line(report, "ok    serve headers (11) hash, link, and agree with fold blocks"))
            << report;
        EXPECT_EQ(r.errors, 0) << report;
    }
    {
        // Damage: a flipped nonce byte, a short header, a foreign header in
        // the middle, and a fold that stops two blocks early.
        Fold f;
        // The fold keeps nine hashes, so its tip is 974409 and the serve rows 974410 and 974411
        // are above it.
        std::vector<Hash256> fold_hashes(rc.hashes.begin(), rc.hashes.end() - 2);
        f.chain(kFirst, fold_hashes);
        Serve s(f.dir);
        rc.fill(s);
        std::vector<uint8_t> flipped(rc.hdr(kFirst + 2), rc.hdr(kFirst + 2) + 80);
        // Flipping the last header byte leaves the stored hash stale for 974403.
        flipped[79] ^= 1;
        s.put(kFirst + 2, rc.hashes[2], flipped.data(), 80);
        // Storing 79 bytes makes 974405 malformed.
        s.put(kFirst + 4, rc.hashes[4], rc.hdr(kFirst + 4), 79);
        // 974408 gets 974410's header with its own matching hash. It passes the hash test but
        // fails linkage and the fold comparison, and 974409 no longer links to it.
        s.put(kFirst + 7, rc.hashes[9], rc.hdr(kFirst + 9), 80);
        IdxCheckResult r;
        const std::string report = run_check(f.path, s.path.c_str(), &r);
        const std::vector<std::string> want = {
            "ERROR serve header 974403: hash != sha256d(hdr)",
            "ERROR serve header 974405 malformed",
            "ERROR serve header 974408 does not link to 974407",
            "ERROR serve header 974408 disagrees with fold blocks row",
            "ERROR serve header 974409 does not link to 974408",
            "ERROR serve header 974410 above the fold tip 974409",
            "ERROR serve header 974411 above the fold tip 974409",
        };
        for (const std::string& l : want) EXPECT_TRUE(has_line(report, l)) << l << "\n" << report;
        EXPECT_EQ(r.errors, 7) << report;  // 974406 follows a malformed row: not link-tested
        EXPECT_TRUE(has_line(report, "check: 7 error(s), 0 warning(s)"));
    }
}

// The 731-byte record is longer than 80 bytes, but its stored hash covers only the first 80. The
// check must accept that, and with no fold blocks there is nothing to compare it against.
TEST(DbCheck, MergedMinedHeaderHashesOnlyItsBaseHeader) {
    const std::vector<uint8_t> rec = read_file("auxpow/auxpow-header-79e9e6f4.bin");
    ASSERT_EQ(rec.size(), 731u);
    Hash256 h = sha256d(rec.data(), 80);
    Hash256 shown = h;
    std::reverse(shown.begin(), shown.end());
    ASSERT_EQ(idx_db_hex(shown.data(), 32),
              "79e9e6f4400cf591f43662d718683113ccb03aaefc813cd8c4a239836fa92ef3");
    Fold f;
    Serve s(f.dir);
    s.put(2222222, h, rec.data(), rec.size());
    IdxCheckResult r;
    EXPECT_EQ(run_check(f.path, s.path.c_str(), &r),
              "ok    fold db: sqlite integrity_check\n"
              "ok    empty db (no sync cursor, no blocks)\n"
              "ok    serve db: sqlite integrity_check\n"
              "ok    serve headers (1) hash, link, and agree with fold blocks\n"
              "check: 0 error(s), 0 warning(s)\n");
}

TEST(DbCheck, MissingServeDbStillCountsIndexFindings) {
    Fold f;
    f.healthy();
    // A projection at 110 behind cursor 111 gives the single warning; the commit at 110 still
    // fits. The unopenable serve db adds the one error.
    f.sql("UPDATE meta SET v='110' WHERE k='proj_height'");
    const std::string serve = (f.dir / "serve-none.db").string();
    IdxCheckResult r;
    const std::string report = run_check(f.path, serve.c_str(), &r);
    EXPECT_TRUE(has_line(report, "ERROR cannot open serve db " + serve)) << report;
    EXPECT_TRUE(has_line(report, "check: 1 error(s), 1 warning(s)")) << report;
    EXPECT_FALSE(fs::exists(serve));
}

// ---------------------------------------------------------------------------
// The "check" command

int run_cmd(std::vector<std::string> args, std::string* out) {
    // argv ends with nullptr like a real main. args is a by-value copy, so its buffers are
    // writable.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = indexer_main(static_cast<int>(args.size()), argv.data());
    *out = testing::internal::GetCapturedStdout() + "|" + testing::internal::GetCapturedStderr();
    return rc;
}

TEST(DbCheck, CheckCommandStatus) {
    Fold f;
    f.healthy();
    std::string out;
    // Exit status is 0 for a clean report and 1 once a block row is removed or the serve db cannot
    // be opened.
    EXPECT_EQ(run_cmd({"vantor-indexer", "check", f.path}, &out), 0);
    EXPECT_NE(out.find("check: 0 error(s), 0 warning(s)\n|"), std::string::npos) << out;
    f.sql("DELETE FROM blocks WHERE height=104");
    EXPECT_EQ(run_cmd({"vantor-indexer", "check", f.path}, &out), 1);
    EXPECT_EQ(run_cmd({"vantor-indexer", "check", f.path, (f.dir / "nope.db").string()}, &out), 1);
    EXPECT_NE(out.find("ERROR cannot open serve db"), std::string::npos);

    // Missing or unknown arguments give status 2 with usage text on stderr only.
    EXPECT_EQ(run_cmd({"vantor-indexer", "check"}, &out), 2);
    EXPECT_EQ(out, "|usage: check <db> [serve-db]\n");
    EXPECT_EQ(run_cmd({"vantor-indexer", "frobnicate"}, &out), 2);
    EXPECT_NE(out.find("check <db> [serve-db]"), std::string::npos);
    EXPECT_EQ(run_cmd({"vantor-indexer"}, &out), 2);
}

}  // namespace

namespace {

// Captures print_digest output with the same memstream pattern as run_check.
std::string digest_text(const Registry* reg) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    print_digest(reg, f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

TEST(IndexerCommands, DigestOfTheProjectedRegistry) {
    // A registry written row by row into the tables reads back to the same
    // fingerprints.
    Registry* reg = sm_new(0);
    // Names are added out of order and then reindexed. Leases come from the second letter, so zed
    // gets 5000+'e' = 5101.
    for (const char* n : {"zed", "amy", "bob"}) {
        NameRow* r = sm_add_name(reg, n, std::strlen(n));
        r->owner.fill(static_cast<uint8_t>(n[0]));
        r->lease_expiry = 5000 + n[1];
    }
    sm_reindex(reg);
    // Only the first byte is 7, matching the x'07' followed by 31 zero bytes inserted below.
    uint8_t c[32] = {7};
    sm_commit_add(reg, c, 40, 3, 900);
    Hash160 o;
    o.fill('a');
    sm_bump_mutation(reg, o, 41);
    const std::string want = digest_text(reg);

    Fold f;
    // Copies each registry row into the names table with zeroed seller/buyer blobs, so the digest
    // read back from the db should equal want.
    for (size_t i = 0; i < reg->n_names; i++) {
        const NameRow& r = reg->names[i];
        const Hash160 z{};
        SqlStmt ins(idx_db_sqlite(f.db.get()),
                    "INSERT INTO names VALUES(?1,?2,0,?3,0,?4,0,0,0,?4,0,0,0)");
        ins.bind_text(1, std::string_view(r.name, r.name_len));
        ins.bind_blob(2, r.owner.data(), 20);
        ins.bind_int64(3, r.lease_expiry);
        ins.bind_blob(4, z.data(), 20);
        ASSERT_EQ(ins.step(), SQLITE_DONE);
    }
    f.sql("INSERT INTO commits VALUES(x'07" + std::string(62, '0') + "', 40, 3, 900)");
    f.sql("INSERT INTO muts VALUES(x'" + idx_db_hex(o.data(), 20) + "', 41)");
    const uint8_t ob[2] = {'O', 'B'};
    // The stored onchain magic decides which coin arguments the digest command accepts.
    idx_db_set_onchain_magic(f.db.get(), ob);
    sm_free(reg);

    std::string out;
    // regtest and auto both accept this db; doge is refused with status 1, as is a missing file,
    // and a missing path gives usage status 2.
    EXPECT_EQ(run_cmd({"vantor-indexer", "digest", "regtest", f.path}, &out), 0);
    EXPECT_EQ(out, want + "|");
    EXPECT_EQ(run_cmd({"vantor-indexer", "digest", "auto", f.path}, &out), 0);
    EXPECT_EQ(out, want + "|");
    EXPECT_EQ(run_cmd({"vantor-indexer", "digest", "doge", f.path}, &out), 1);
    EXPECT_EQ(out, "|digest: REFUSED: db onchain_magic OB does not match coin doge (HV)\n");
    EXPECT_EQ(run_cmd({"vantor-indexer", "digest", "doge", (f.dir / "none.db").string()}, &out), 1);
    EXPECT_EQ(run_cmd({"vantor-indexer", "digest", "doge"}, &out), 2);
}

}  // namespace
