// Crash safety with a real process: the fold tool is killed (by its own test
// hook) right after saving a block at several heights; every restart repairs
// the crash gap, and the final state equals an uninterrupted fold.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "indexer/db_check.h"
#include "support/process.h"
#include "tests/indexer/connect_workload.h"

namespace {

// Removes the file and its SQLite -wal and -shm side files, so each run starts from nothing even
// when an earlier run left a database behind.
std::string temp_path(const char* tag) {
    std::string p = testing::TempDir() + "crash_" + tag;
    for (const char* sfx : {"", "-wal", "-shm"}) std::remove((p + sfx).c_str());
    return p;
}

// Tools are built beside the tree's other programs or in its tools folder.
std::string tool_path() {
    // Tries the tools folder first, then the build folder. When neither holds an executable it
    // still returns the tools path, so the access check in the test names the missing tool.
    for (const char* p : {VANTOR_BIN_DIR "/tools/vantor-fold", VANTOR_BIN_DIR "/vantor-fold"})
        if (access(p, X_OK) == 0) return p;
    return VANTOR_BIN_DIR "/tools/vantor-fold";
}

// Runs the fold tool with projections every 16 blocks, activation 5 and checkpoints every 24. An
// empty crash_at passes the variable name with no value; otherwise it passes the height at which
// the tool's hook kills it.
ProgramResult fold(const std::string& db, const std::string& file, const std::string& crash_at) {
    std::vector<std::string> env = {crash_at.empty() ? "IDX_TEST_CRASH_AT"
                                                     : "IDX_TEST_CRASH_AT=" + crash_at};
    return run_program(tool_path(),
                       {"vantor-fold", db, file, "--every", "16", "--activation", "5",
                        "--ckpt-every", "24"},
                       env, 120000);
}

// Watching a key before the first fold makes the wallet tables take part.
void prepare(const std::string& db) {
    IndexDbPtr d = idx_db_open(db);
    ASSERT_TRUE(d);
    idx_db_watch_add(d.get(), workload_watch_key().hash);
}

// Lists every checkpoint as height and hex digest in height order, so two databases can be
// compared as plain strings.
std::string checkpoints(IndexDb* db) {
    std::string out;
    SqlStmt st(idx_db_sqlite(db), "SELECT height, hex(digest) FROM rb_ckpt ORDER BY height");
    while (st.step() == SQLITE_ROW)
        out += std::to_string(st.col_int64(0)) + " " + std::string(st.col_text(1)) + "\n";
    return out;
}

// Captures idx_db_check's text report in a memory stream while the counts go into res. The buffer
// belongs to the caller once the stream is closed, which is why it is freed after the copy.
std::string check_report(const std::string& db, IdxCheckResult* res) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    idx_db_check(db.c_str(), nullptr, mem, res);
    std::fclose(mem);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

}  // namespace

TEST(ConnectCrash, RestartsAfterCrashesReachTheUninterruptedState) {
    WorkloadOpts o;
    o.seed = 4242;
    o.activation = 5;
    Workload w(o);
    for (int i = 0; i < 200; i++) w.next();
    const std::string file = temp_path("chain.bin");
    ASSERT_TRUE(workload_write_file(file, 1, w.blocks()));

    const std::string ref = temp_path("ref.db");
    prepare(ref);
    ASSERT_EQ(access(tool_path().c_str(), X_OK), 0) << "build the vantor-fold tool first";
    // The reference run is never interrupted. Its output must carry the same state digest as the
    // generator's own registry, which anchors the final comparison below.
    const ProgramResult whole = fold(ref, file, "");
    ASSERT_TRUE(whole.finished);
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_NE(whole.out.find("state_digest " + registry_digest_hex(w.registry())), std::string::npos)
        << whole.out;

    const std::string db = temp_path("crash.db");
    prepare(db);
    int64_t last = 0;
    // The hook fires right after block `at` is saved, so the cursor ends at `at` with the
    // projection behind it. 37 and 38 are two crashes in a row, and 96 falls on a multiple of 16.
    for (int64_t at : {37, 38, 96, 163}) {
        SCOPED_TRACE("crash at " + std::to_string(at));
        const ProgramResult r = fold(db, file, std::to_string(at));
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.status, 137) << r.err;
        if (last > 0) {
            // The previous crash left the projection at the last multiple of 16 strictly below it,
            // because block `last` itself was never projected. For example, last=37 gives
            // 36/16*16=32, and last=96 gives 95/16*16=80 rather than 96.
            const int64_t proj = (last - 1) / 16 * 16;
            EXPECT_NE(r.err.find("recovery: sync height " + std::to_string(last) +
                                 " is ahead of the projection " + std::to_string(proj)),
                      std::string::npos)
                << r.err;
        }
        IdxCheckResult res;
        const std::string report = check_report(db, &res);
        EXPECT_EQ(res.errors, 0) << report;
        EXPECT_EQ(res.cursor, at);
        EXPECT_LT(res.proj, at);
        EXPECT_NE(report.find("warn  crash gap: projection " + std::to_string(res.proj) +
                              " behind cursor " + std::to_string(at)),
                  std::string::npos)
            << report;
        last = at;
    }

    // A final run without the hook must repair the last gap and print exactly what the
    // uninterrupted run printed.
    const ProgramResult done = fold(db, file, "");
    ASSERT_TRUE(done.finished);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, whole.out);

    IndexDbPtr a = idx_db_open_ro(ref), b = idx_db_open_ro(db);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(dump_tables(b.get()), dump_tables(a.get()));
    EXPECT_EQ(checkpoints(b.get()), checkpoints(a.get()));
    // Makes sure checkpoints were taken at all, so the equal checkpoint lists above prove
    // something.
    EXPECT_FALSE(checkpoints(a.get()).empty());
    IdxCheckResult res;
    const std::string report = check_report(db, &res);
    EXPECT_EQ(res.errors, 0) << report;
    // No warnings means the crash-gap warning from the loop is gone.
    EXPECT_EQ(res.warnings, 0) << report;
}
