// Snapshot export, import, verification and the header walk, on an index
// built from a forged regtest chain.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chain/coins.h"
#include "fastsync/commands.h"
#include "fastsync/snapshot.h"
#include "indexer/connect.h"
#include "indexer/index_db.h"
#include "registry/registry.h"
#include "indexer/net.h"
#include "support/forge.h"
#include "support/forge_index.h"
#include "support/process.h"
#include "snap_fixture.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; a missing file gives an empty string rather than an error.
std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
// Truncates and rewrites the file, so each call leaves exactly `data` behind.
void spit(const std::string& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
}
// Sorted so that comparisons against an expected listing do not depend on directory iteration
// order.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}
// Returns -1 when the database cannot be opened or the query fails. `table` is pasted into the SQL
// as is, so callers may append a WHERE clause to it, as with the meta query below.
int64_t rows(const std::string& db, const char* table) {
    sqlite3* h = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        std::string q = std::string("SELECT COUNT(*) FROM ") + table;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return n;
}
// Empty string when hashing fails. Otherwise the 64-character hex digest that import and verify
// accept as a pin.
std::string sha_hex(const std::string& path) {
    uint8_t d[32];
    if (!idx_snap_file_sha256(path, d, nullptr)) return "";
    return snap_hex32(d);
}

// An index with a claimed name, peers, a watch entry and an output: the
// last three are node-local and must not travel.
class SnapshotTest : public ::testing::Test {
protected:
    // An empty scratch path means the directory could not be made, and nothing below would be
    // meaningful.
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        db = dir.path + "/src.db";
        // The claim gives the source a names row for "alice" that the import must reproduce.
        ForgeIndexResult r = forge_index_with_claim(db, "alice", forge_key(1));
        ASSERT_TRUE(r.ok) << r.error;
        tip_height = r.tip;
        IndexDbPtr h = idx_db_open(db);
        // The peer, the watch entry and the output are the three node-local rows that the export
        // must strip.
        idx_db_peer_note(h.get(), "127.0.0.1:18444", 1, 1000);
        idx_db_watch_add(h.get(), forge_key(2).hash);
        idx_db_utxo_put(h.get(), Hash256{7}, 0, forge_key(2).hash, 500, 3);
    }

    // The export's normal output goes to a throwaway temporary file, and only errors reach stderr.
    // Returns the command's status: 0 on success, 1 when the destination already exists (see the
    // first test).
    int export_to(const std::string& out) {
        FILE* sink = std::tmpfile();
        const int rc = vt_snap_export("regtest", db.c_str(), out.c_str(), sink, stderr);
        std::fclose(sink);
        return rc;
    }

    ScratchDir dir{"vantor_snap"};
    std::string db;
    int64_t tip_height = 0;
};

TEST_F(SnapshotTest, ExportIsCanonicalAndImportReproducesTheIndex) {
    const std::string a = dir.path + "/a", b = dir.path + "/b";
    ASSERT_EQ(export_to(a), 0);
    ASSERT_EQ(export_to(b), 0);
    // The export directory holds exactly these two files.
    EXPECT_EQ(listing(a), (std::vector<std::string>{"MANIFEST", "state.db"}));
    // Two independent exports must match byte for byte, or a published sha256 pin could not be
    // reproduced.
    EXPECT_EQ(slurp(a + "/state.db"), slurp(b + "/state.db"));
    EXPECT_EQ(slurp(a + "/MANIFEST"), slurp(b + "/MANIFEST"));
    // A second export into the same place is refused and changes nothing.
    const std::string before = slurp(a + "/state.db");
    EXPECT_EQ(export_to(a), 1);
    EXPECT_EQ(slurp(a + "/state.db"), before);

    // Each node-local table exists in the image but is empty.
    EXPECT_EQ(rows(a + "/state.db", "peers"), 0);
    EXPECT_EQ(rows(a + "/state.db", "watch"), 0);
    EXPECT_EQ(rows(a + "/state.db", "utxos"), 0);
    EXPECT_EQ(rows(a + "/state.db", "names"), rows(db, "names"));
    EXPECT_EQ(rows(a + "/state.db", "blocks"), rows(db, "blocks"));
    // The onchain_magic meta row is left out of the image. The import below still reads back "OB",
    // so the imported database does not depend on that row travelling.
    EXPECT_EQ(rows(a + "/state.db", "meta WHERE k = 'onchain_magic'"), 0);

    const std::string m = slurp(a + "/MANIFEST");
    // rfind(..., 0) returning 0 means the MANIFEST starts with the format line, the coin and the
    // tip height, in that order.
    EXPECT_EQ(m.rfind("orbalt-snapshot 1\ncoin regtest\nheight " + std::to_string(tip_height) + "\n", 0), 0u) << m;

    const std::string target = dir.path + "/imported.db";
    char msg[512];
    // The pin is the hex sha256 of the exported state.db. A result of 1 means the snapshot was
    // applied.
    ASSERT_EQ(idx_snapshot_import("regtest", a, target, sha_hex(a + "/state.db").c_str(), msg, sizeof msg), 1) << msg;
    EXPECT_EQ(std::string(msg), "applied regtest snapshot at height " + std::to_string(tip_height) + " (sha256 pinned)");
    // The import stages into a ".snap-tmp" sibling of the target, and none may remain after
    // success.
    EXPECT_FALSE(fs::exists(target + ".snap-tmp"));

    int64_t h1 = 0, h2 = 0;
    Hash256 t1{}, t2{};
    std::string d1, d2, e1, e2;
    // Height, tip and both digest strings recomputed from the source and from the import must
    // agree field by field.
    ASSERT_EQ(snap_digests("regtest", db, &h1, &t1, nullptr, &d1, &e1), 1);
    ASSERT_EQ(snap_digests("regtest", target, &h2, &t2, nullptr, &d2, &e2), 1);
    EXPECT_EQ(h1, h2);
    EXPECT_EQ(t1, t2);
    EXPECT_EQ(d1, d2);
    EXPECT_EQ(e1, e2);
    IndexDbPtr src = idx_db_open_ro(db), imp = idx_db_open_ro(target);
    std::string o1, o2;
    uint32_t s1 = 0, s2 = 0;
    ASSERT_EQ(idx_db_resolve(src.get(), "alice", &o1, &s1), 1);
    ASSERT_EQ(idx_db_resolve(imp.get(), "alice", &o2, &s2), 1);
    EXPECT_EQ(o1, o2);
    EXPECT_EQ(s1, s2);
    uint8_t magic[2] = {0, 0};
    ASSERT_EQ(idx_db_get_onchain_magic(imp.get(), magic), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(magic), 2), "OB");
}

// The canonical image made the plain way, one statement after another:
// every schema statement in source order, rows in key order, the source's
// journal mode, then VACUUM INTO. Exporters of every build must give these
// bytes, or pins published by one build would not match another's export.
std::string plain_canonical_image(const std::string& src, const std::string& dir) {
    const std::string canon = dir + "/plain.canon", out = dir + "/plain.db";
    sqlite3 *s = nullptr, *d = nullptr;
    // Collects column 0 of every result row as text. A query that fails to prepare yields an empty
    // vector.
    auto col0 = [](sqlite3* db, const std::string& q) {
        std::vector<std::string> v;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) v.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        return v;
    };
    // `ok` latches the first failure: `run` skips every later statement once a step has failed,
    // and the function then returns an empty image.
    bool ok = sqlite3_open_v2(src.c_str(), &s, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
              sqlite3_open(canon.c_str(), &d) == SQLITE_OK;
    auto run = [&](const std::string& q) { ok = ok && sqlite3_exec(d, q.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; };
    // A fixed page size, no auto-vacuum and UTF-8 pin the file layout. Journaling and syncing are
    // off because this file is only a staging copy.
    run("PRAGMA page_size=4096; PRAGMA auto_vacuum=0; PRAGMA encoding='UTF-8'; PRAGMA synchronous=OFF; "
        "PRAGMA journal_mode=OFF");
    for (const char* p : {"user_version", "application_id"}) run(std::string("PRAGMA ") + p + "=" + col0(s, std::string("PRAGMA ") + p).at(0));
    run("ATTACH '" + src + "' AS src");
    run("BEGIN");
    // Recreates tables and indexes in their creation (rowid) order, skipping SQLite's internal
    // objects and entries without SQL, such as automatic indexes.
    for (const std::string& q : col0(s, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' ORDER BY rowid"))
        run(q);
    for (const std::string& t : col0(s, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid")) {
        if (t == "peers" || t == "watch" || t == "utxos") continue;
        // Rows are inserted in primary-key order. A table with no declared key, such as extra_b,
        // falls back to all columns in declaration order (x, then y).
        std::vector<std::string> cols = col0(s, "SELECT '\"' || name || '\"' FROM pragma_table_info('" + t + "') WHERE pk > 0 ORDER BY pk");
        if (cols.empty()) cols = col0(s, "SELECT '\"' || name || '\"' FROM pragma_table_info('" + t + "') ORDER BY cid");
        std::string order;
        for (const std::string& c : cols) order += (order.empty() ? "" : ", ") + c;
        // The meta filter drops onchain_magic, matching what the export omits.
        run("INSERT INTO main.\"" + t + "\" SELECT * FROM src.\"" + t + "\"" + (t == "meta" ? " WHERE k <> 'onchain_magic'" : "") +
            " ORDER BY " + order);
    }
    run("COMMIT");
    run("DETACH src");
    // The source's journal mode is set only after the copy is filled, just before VACUUM INTO, so
    // the image carries the source's mode rather than OFF.
    run("PRAGMA journal_mode=" + col0(s, "PRAGMA journal_mode").at(0));
    run("VACUUM INTO '" + out + "'");
    sqlite3_close(d);
    sqlite3_close(s);
    return ok ? slurp(out) : "";
}

TEST_F(SnapshotTest, ExportGivesThePlainCanonicalImage) {
    // Tables and indexes interleaved, with enough rows in scrambled key order
    // that every index spans many pages.
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        std::string sql =
            "BEGIN; CREATE TABLE extra_a(k TEXT PRIMARY KEY, v BLOB, n INT); CREATE INDEX extra_a_v ON extra_a(v);"
            "CREATE TABLE extra_b(x INT, y TEXT); CREATE UNIQUE INDEX extra_b_yx ON extra_b(y, x);";
        for (int i = 0; i < 3000; i++) {
            // 7919 and 3000 are coprime, so j visits each of 0..2999 exactly once and keys stay
            // unique. For example, i = 1 gives j = 1919.
            const int j = (i * 7919) % 3000;
            sql += "INSERT INTO extra_a VALUES('k" + std::to_string(j) + "', x'" +
                   std::string(2, "0123456789abcdef"[j % 16]) + "', " + std::to_string(j % 97) + ");";
            sql += "INSERT INTO extra_b VALUES(" + std::to_string(j % 13) + ", 'y" + std::to_string(j) + "');";
        }
        sql += "COMMIT;";
        ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
        sqlite3_close(h);
    }
    // Built before the export, from the same source file with the extra tables included.
    const std::string want = plain_canonical_image(db, dir.path);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(export_to(dir.path + "/snap"), 0);
    EXPECT_TRUE(slurp(dir.path + "/snap/state.db") == want) << "export differs from the plain canonical image";
}

TEST_F(SnapshotTest, ImportRefusesAndLeavesNothingBehind) {
    const std::string snap = dir.path + "/snap";
    ASSERT_EQ(export_to(snap), 0);
    const std::string pin = sha_hex(snap + "/state.db");
    const std::string manifest = slurp(snap + "/MANIFEST");
    const std::string state = slurp(snap + "/state.db");

    struct Case {
        const char* what;
        std::string pin;
        std::string manifest;  // replaces the MANIFEST when non-empty
        bool flip_state;       // one byte of state.db changed
        bool target_exists;
        std::string want;      // start of the refusal
    };
    std::string bad_digest = manifest;
    // 13 is the length of "state_digest ", so `at` is the first hex digit of that value. It is
    // toggled between '0' and '1' so it always changes.
    const size_t at = bad_digest.find("state_digest ") + 13;
    bad_digest[at] = bad_digest[at] == '0' ? '1' : '0';
    std::string v2 = manifest;
    // 17 characters covers exactly "orbalt-snapshot 1", so only the version number changes.
    v2.replace(0, 17, "orbalt-snapshot 2");
    std::string other_coin = manifest;
    // 12 is the length of "coin regtest".
    other_coin.replace(other_coin.find("coin regtest"), 12, "coin testnet");
    std::string reordered = manifest;  // lookups are by key: accepted
    const Case cases[] = {
        {"no pin", "", "", false, false, "no snapshot pin"},
        {"short pin", pin.substr(1), "", false, false, "malformed snapshot pin"},
        {"wrong pin", std::string(64, 'a'), "", false, false, "sha256 mismatch: file "},
        {"changed file", pin, "", true, false, "sha256 mismatch: file "},
        {"digest off by one digit", pin, bad_digest, false, false,
         "state.db does not reproduce MANIFEST height/tip/digests"},
        {"format version 2", pin, v2, false, false, "MANIFEST malformed"},
        {"other coin", pin, other_coin, false, false, "MANIFEST coin testnet != regtest"},
        {"existing target", pin, "", false, true, ""},
    };
    // Every case starts from the pristine MANIFEST and state.db and an emptied target directory,
    // so no case sees another's leftovers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spit(snap + "/MANIFEST", c.manifest.empty() ? manifest : c.manifest);
        std::string s = state;
        // Flips the low bit of the middle byte. The file hash changes, and the pinned import must
        // reject it.
        if (c.flip_state) s[s.size() / 2] ^= 1;
        spit(snap + "/state.db", s);
        const std::string tdir = dir.path + "/t";
        fs::remove_all(tdir);
        fs::create_directories(tdir);
        const std::string target = tdir + "/regtest.db";
        if (c.target_exists) spit(target, "live");
        char msg[512] = {0};
        EXPECT_EQ(idx_snapshot_import("regtest", snap, target, c.pin.c_str(), msg, sizeof msg), 0);
        // The existing-target message contains the target path, so it is built here instead of in
        // the table.
        const std::string want =
            c.target_exists ? target + " already exists — snapshot not applied over a live db" : c.want;
        EXPECT_EQ(std::string(msg).rfind(want, 0), 0u) << msg;
        // On refusal nothing new may appear in the target directory, and a pre-existing file must
        // be left untouched.
        EXPECT_EQ(listing(tdir), c.target_exists ? std::vector<std::string>{"regtest.db"} : std::vector<std::string>{});
        if (c.target_exists) {
            EXPECT_EQ(slurp(target), "live");
        }
    }
    // Fields in another order still import.
    spit(snap + "/state.db", state);
    // 18 skips "orbalt-snapshot 1\n". The rest is rotated so that state_digest and everything
    // after it precede the earlier fields.
    std::string lines = manifest.substr(18);
    spit(snap + "/MANIFEST", "orbalt-snapshot 1\n" + lines.substr(lines.find("state_digest")) +
                                 lines.substr(0, lines.find("state_digest")));
    char msg[512];
    EXPECT_EQ(idx_snapshot_import("regtest", snap, dir.path + "/ok.db", pin.c_str(), msg, sizeof msg), 1) << msg;
}

// Headers of `blocks` as pages of at most `per_page`, each header followed
// by a zero transaction count.
std::string header_pages(const std::vector<ForgeBytes>& blocks, size_t per_page) {
    // Each page is a varint count, then per header its first 80 bytes and a zero byte for the
    // transaction count. With 5 blocks and per_page 2 the pages hold 2, 2 and 1 headers, and the
    // first page is 1 + 2×81 = 163 bytes.
    std::vector<uint8_t> out;
    for (size_t i = 0; i < blocks.size(); i += per_page) {
        const size_t n = std::min(per_page, blocks.size() - i);
        put_varint(&out, n);
        for (size_t k = i; k < i + n; k++) {
            out.insert(out.end(), blocks[k].begin(), blocks[k].begin() + 80);
            out.push_back(0);
        }
    }
    return std::string(out.begin(), out.end());
}

TEST_F(SnapshotTest, VerifyReportsEveryCheck) {
    ForgeChain chain = ForgeChain::regtest();
    // The chain's blocks fill pages of 5, 5 and 2 in `headers`. The short file drops the last
    // block, so its walk stops one height short and both end checks fail.
    chain.add_empty(12);
    const std::string cdb = dir.path + "/chain.db";
    ASSERT_TRUE(index_from_chain(cdb, chain));
    const std::string snap = dir.path + "/snap";
    FILE* sink = std::tmpfile();
    ASSERT_EQ(vt_snap_export("regtest", cdb.c_str(), snap.c_str(), sink, stderr), 0);
    std::fclose(sink);
    const std::string pin = sha_hex(snap + "/state.db");
    const std::string headers = dir.path + "/headers.bin", short_headers = dir.path + "/short.bin";
    spit(headers, header_pages(chain.blocks, 5));
    spit(short_headers, header_pages(std::vector<ForgeBytes>(chain.blocks.begin(), chain.blocks.end() - 1), 5));

    struct Run {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;  // each must appear in the output
    };
    const std::vector<Run> runs = {
        {{"--sha256", pin}, 0,
         {"  ok   state.db whole-file sha256 = pin\n", "  ok   manifest coin matches\n",
          "  ok   recomputed state_digest = manifest\n", "  skip header walk (no headers-file; regtest has PoW off)\n",
          "snapshot-verify: OK\n"}},
        {{headers, "--sha256", pin}, 0,
         {"  ok   12 headers linked (PoW off for this profile) from checkpoint 0\n",
          "  ok   header walk ends at snapshot height\n", "  ok   last header hash = snapshot tip\n",
          "snapshot-verify: OK\n"}},
        {{short_headers, "--allow-unpinned"}, 1,
         {"  FAIL header walk ends at snapshot height\n", "  FAIL last header hash = snapshot tip\n",
          "snapshot-verify: 2 FAILED\n"}},
        {{}, 1, {"snapshot-verify: REFUSED (no pin; --allow-unpinned for dev-only integrity checks)\n"}},
        {{"--allow-unpinned"}, 0, {"  warn --allow-unpinned", "snapshot-verify: OK\n"}},
        {{"--sha256", std::string(64, '0')}, 1, {"  FAIL sha256 mismatch: file ", "snapshot-verify: REFUSED (pin)\n"}},
    };
    for (const Run& r : runs) {
        // argv[0] is passed explicitly, followed by the subcommand, coin and snapshot directory,
        // then each run's extra flags.
        std::vector<std::string> args = {"vantor-indexer", "snapshot-verify", "regtest", snap};
        args.insert(args.end(), r.args.begin(), r.args.end());
        ProgramResult p = run_program(VANTOR_BIN_DIR "/vantor-indexer", args);
        EXPECT_EQ(p.status, r.status) << p.out << p.err;
        // Each expected line only has to appear somewhere in stdout; order and other lines are not
        // checked.
        for (const std::string& l : r.lines) EXPECT_NE(p.out.find(l), std::string::npos) << l << "\n" << p.out;
    }
    // A MANIFEST that the state does not reproduce counts its failures.
    std::string m = slurp(snap + "/MANIFEST");
    // 11 is the length of "state_ecmh ". The first hex digit toggles between 'f' and 'e', so only
    // that check should fail.
    const size_t at = m.find("state_ecmh ") + 11;
    m[at] = m[at] == 'f' ? 'e' : 'f';
    spit(snap + "/MANIFEST", m);
    ProgramResult p = run_program(VANTOR_BIN_DIR "/vantor-indexer",
                                  {"vantor-indexer", "snapshot-verify", "regtest", snap, "--sha256", pin});
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.out.find("  FAIL recomputed state_ecmh = manifest\n"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("snapshot-verify: 1 FAILED\n"), std::string::npos) << p.out;
}

// ---- header walk -----------------------------------------------------------------

HeaderWalk regtest_walk() {
    HeaderWalk w;
    // The walk is set up from the regtest coin profile, which starts at height 0 with PoW checks
    // off.
    idx_snap_walk_start(&w, idx_coin_by_name("regtest"));
    return w;
}

TEST(HeaderWalkTest, LinkedRunAndItsFaults) {
    ForgeChain c = ForgeChain::regtest();
    c.add_empty(5);
    // Records are 81 bytes, so the first page is 1 + 162 bytes and the second header starts at
    // offset 82.
    const std::string good = header_pages(c.blocks, 2);  // pages of 2, 2, 1
    HeaderWalk w = regtest_walk();
    char msg[200] = {0};
    ASSERT_EQ(idx_snap_walk(&w, reinterpret_cast<const uint8_t*>(good.data()), good.size(), msg, sizeof msg), 1)
        << msg;
    EXPECT_EQ(w.height, 5);
    EXPECT_EQ(w.count, 5);
    EXPECT_EQ(w.tip, c.tip);
    // pow 0 means no proof of work was checked under the regtest profile.
    EXPECT_EQ(w.pow, 0);

    std::string unlinked = good;
    // Skips the count byte, the first 81-byte record and the 4-byte version field, which lands on
    // the first byte of the second header's previous-block hash.
    unlinked[1 + 81 + 4] ^= 1;  // second header's previous hash
    std::string txcount = good;
    // The first header's transaction-count byte.
    txcount[1 + 80] = 1;
    // A trailing zero byte reads as a further page with a count of 0.
    std::string zero_page = good + std::string(1, '\0');
    struct Case {
        const char* what;
        std::string bytes;
        std::string want;
    };
    // The "truncated header" case declares 2 headers but supplies 79 bytes. The "truncated tx
    // count" case stops right after the first 80-byte header. In "\xfd\x01", 0xfd announces a
    // wider count but only one byte follows. The last case declares 3 headers but supplies only
    // the first page's two records.
    const Case cases[] = {
        {"header does not link", unlinked, "header 2 does not link to 1"},
        {"transaction count", txcount, "non-zero tx count in headers"},
        {"empty page", zero_page, "empty headers page"},
        {"truncated header", good.substr(0, 1 + 79), "header 1 truncated"},
        {"truncated tx count", good.substr(0, 1 + 80), "truncated tx count"},
        {"truncated count", std::string("\xfd\x01", 2), "truncated headers count"},
        {"count beyond the data", std::string("\x03", 1) + good.substr(1, 162), "header 3 truncated"},
    };
    for (const Case& k : cases) {
        // Each case gets a fresh walk so that state from an earlier case cannot change the
        // outcome.
        HeaderWalk v = regtest_walk();
        char m[200] = {0};
        EXPECT_EQ(idx_snap_walk(&v, reinterpret_cast<const uint8_t*>(k.bytes.data()), k.bytes.size(), m, sizeof m), 0)
            << k.what;
        EXPECT_EQ(std::string(m), k.want) << k.what;
    }
}

// Merged-mined headers carry their proof section on the wire; a walk that
// does not verify proof of work must still step over it.
TEST(HeaderWalkTest, MergedMinedRecordsWithAndWithoutProofOfWork) {
    const std::string raw = slurp(VANTOR_FIXTURES "/auxpow/auxpow-headers-974401-974411.bin");
    ASSERT_FALSE(raw.empty());
    const uint8_t* p = reinterpret_cast<const uint8_t*>(raw.data());
    std::vector<uint8_t> page;
    put_varint(&page, 11);
    size_t at = 0;
    for (int i = 0; i < 11; i++) {
        // Gives the length of one merged-mined record including its proof section. Requiring more
        // than 80 bytes confirms each record actually carries that section.
        const size_t n = p2p_header_len(p + at, raw.size() - at);
        ASSERT_GT(n, 80u);
        page.insert(page.end(), p + at, p + at + n);
        // A zero transaction count follows each record, as in header_pages.
        page.push_back(0);
        at += n;
    }
    // The first pass uses the testnet profile and expects no PoW check (pow 0). The second uses
    // doge and expects the check to be made (pow 1). Both must step over the proof sections and
    // reach the same height.
    for (int pow = 0; pow < 2; pow++) {
        HeaderWalk w;
        idx_snap_walk_start(&w, idx_coin_by_name(pow ? "doge" : "testnet"));
        w.height = 974400;
        // Bytes 4..35 of the first record are its previous-block hash. Making that the tip at
        // height 974400 lets the first record link.
        std::memcpy(w.tip.data(), p + 4, 32);
        w.bits = 0;  // no difficulty history before the first record
        w.time = w.prev_time = 0;
        char msg[200] = {0};
        EXPECT_EQ(idx_snap_walk(&w, page.data(), page.size(), msg, sizeof msg), 1) << pow << " " << msg;
        EXPECT_EQ(w.height, 974411) << pow;
        EXPECT_EQ(w.pow, pow);
    }
}

}  // namespace

namespace {

// The scratch copy that verification works on lives in a directory of its
// own, so that nobody else can plant its "-wal" or "-shm" file beforehand.
TEST(SnapshotScratch, CopyLivesInAPrivateDirectory) {
    ScratchDir dir("vantor_scratch");
    const std::string src = dir.path + "/state.db";
    spit(src, "bytes of a state");
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    // TMPDIR points at the scratch directory so the copy's location can be checked. It is restored
    // before any assertion can return early.
    setenv("TMPDIR", dir.path.c_str(), 1);
    const std::string copy = snap_scratch_copy(src);
    if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
    ASSERT_FALSE(copy.empty());
    const fs::path parent = fs::path(copy).parent_path();
    // The copy sits in a subdirectory exactly one level below TMPDIR, not in TMPDIR itself.
    EXPECT_NE(parent, fs::path(dir.path));
    EXPECT_EQ(parent.parent_path(), fs::path(dir.path));
    // The subdirectory grants read, write and execute to the owner only, with no group or other
    // bits.
    EXPECT_EQ(fs::status(parent).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(slurp(copy), "bytes of a state");
    snap_scratch_remove(copy);
    // Removing the copy also removes its private directory.
    EXPECT_FALSE(fs::exists(parent));
}

}  // namespace
