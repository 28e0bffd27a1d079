// The fast-sync controller in-process: its state file, status fragment,
// verification steps (with stand-in verifier programs), refetch back-off and
// the database swap.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "chain/coins.h"
#include "fast_fixture.h"
#include "fastsync/controller.h"
#include "indexer/index_db.h"
#include "platform/platform.h"
#include "support/process.h"

namespace {

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, because the
// stream iterator starts at its end.
std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A controller over a scratch coin directory whose diagnostics are kept.
struct Ctl {
    // dir.path is the coin directory given to vt_fs_init, and the live database path is built
    // inside it, so every file the controller writes stays under one directory per test.
    ScratchDir dir{"vantor_fsctl"};
    // The controller writes its diagnostics to s.log. The file is opened for update, so logged()
    // can read back what was written.
    FILE* log = std::tmpfile();
    FastSyncState s;
    // /bin/true exits 0 at once, so a started verifier finishes without touching any database.
    // Tests that want a failing verifier pass /bin/false. verify=0 keeps the controller from
    // starting one at all.
    explicit Ctl(int verify = 1, const char* exe = "/bin/true") {
        s.log = log;
        vt_fs_init(&s, "regtest", dir.path.c_str(), (dir.path + "/live.db").c_str(), "", exe, verify);
    }
    // The state is stopped while its log handle is still open, and only then is the file closed.
    ~Ctl() {
        vt_fs_stop(&s);
        std::fclose(log);
    }
    // Flushes and rewinds, then reads to the end. Each call returns the whole log written so far,
    // not only what is new, so tests search it with find.
    std::string logged() {
        std::fflush(log);
        std::rewind(log);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, log)) > 0) out.append(buf, n);
        return out;
    }
    // Lets the stand-in verifier end, then takes one step.
    void tick_after_child(const VtSwapFn& swap, double now) {
        // With no child running, this is a plain tick.
        if (s.child_running) {
            int code = 0;
            platform_wait(s.child_pid, 5000, &code);
            // Reaped here: the step sees a finished child through its own
            // bookkeeping, so hand the code over the same way.
            s.child_running = false;
            s.child_pid = -1;
            s.child_finished = true;
            s.child_exit = code;
        }
        vt_fs_tick(&s, swap, now);
    }
};

// The length of a sha256 in hex, the form the state file expects for tip and digest fields.
const std::string kHex(64, 'a');

// Each field is set to a distinct value so that a field written under the wrong key, or dropped,
// changes the rendered text the test compares.
TEST(FastSyncState, FileRoundTripAndMalformedValues) {
    Ctl c;
    c.s.state = "mismatch";
    c.s.serving = "snapshot";
    c.s.source = "downloaded";
    c.s.phase = "tip";
    c.s.snapshot_height = 20000;
    c.s.snapshot_tip = kHex;
    c.s.snapshot_sha256 = std::string(64, 'b');
    c.s.snapshot_digest = std::string(64, 'c');
    c.s.snapshot_ecmh = std::string(64, 'd');
    c.s.mismatch_height = 20000;
    c.s.verified_height = 10000;
    c.s.verify_from = 10000;
    // A save must return 1 and leave no ".tmp" file beside the state file.
    ASSERT_EQ(vt_fs_save(&c.s), 1);
    EXPECT_FALSE(std::filesystem::exists(c.s.state_file + ".tmp"));
    const std::string text = slurp(c.s.state_file);
    // The file is a "fastsync 1" header, then one "key value" line per field, in this fixed order.
    EXPECT_EQ(text, "fastsync 1\nstate mismatch\nserving snapshot\nsource downloaded\nphase tip\n"
                    "snapshot_height 20000\nsnapshot_tip " + kHex + "\nsnapshot_sha256 " + std::string(64, 'b') +
                        "\nsnapshot_digest " + std::string(64, 'c') + "\nsnapshot_ecmh " + std::string(64, 'd') +
                        "\nmismatch_height 20000\nverified_height 10000\nverify_from 10000\n");

    FastSyncState back;
    // A fresh state over the same coin directory finds the same state_file even with a different
    // live path and no verifier program. Loading must give back exactly the saved text and turn
    // the controller on.
    vt_fs_init(&back, "regtest", c.dir.path.c_str(), "x", "", "", 1);
    ASSERT_EQ(vt_fs_load(&back), 1);
    EXPECT_EQ(vt_fs_render(&back), text);
    EXPECT_EQ(back.enabled, 1);

    // Values of the wrong form keep what the controller had; a missing
    // header or file is a fresh start.
    struct Case {
        std::string text;
        int ok;
        std::string state, phase;
        int64_t height;
        std::string tip;
    } cases[] = {
        {"fastsync 1\nstate verified\nsnapshot_height 7\n", 1, "verified", "idle", 7, ""},
        {"fastsync 1\r\nstate trusted\r\nphase verify\r\n", 1, "trusted", "verify", 0, ""},
        {"fastsync 1\nstate \"},\"x\":1\nphase verifyverifyverify\nsnapshot_height 12x\n", 1, "none", "idle", 0, ""},
        {"fastsync 1\nsnapshot_tip " + kHex + "\"\nsnapshot_height 99999999999999999999\n", 1, "none", "idle", 0, ""},
        {"fastsync 1\nsnapshot_tip " + kHex.substr(0, 10) + "\n", 1, "none", "idle", 0, kHex.substr(0, 10)},
        {"fastsync 2\nstate verified\n", 0, "none", "idle", 0, ""},
        {"", 0, "none", "idle", 0, ""},
    };
    // Going by the table: CRLF endings parse. A state holding a quote, a phase
    // "verifyverifyverify", "12x", a tip with a trailing quote and the 20-digit height are each
    // rejected field by field while the parse still returns 1. A 10-character tip is kept as
    // given. A "fastsync 2" header or empty text returns 0 with the defaults "none"/"idle"/0.
    for (const Case& k : cases) {
        FastSyncState t;
        // "/nowhere" is never read here, because vt_fs_parse takes the text from memory.
        vt_fs_init(&t, "regtest", "/nowhere", "x", "", "", 0);
        EXPECT_EQ(vt_fs_parse(&t, k.text.data(), k.text.size()), k.ok) << k.text;
        EXPECT_EQ(t.state, k.state) << k.text;
        EXPECT_EQ(t.phase, k.phase) << k.text;
        EXPECT_EQ(t.snapshot_height, k.height) << k.text;
        EXPECT_EQ(t.snapshot_tip, k.tip) << k.text;
    }
    // With no state file, the load returns 0 and the controller stays off.
    FastSyncState none;
    vt_fs_init(&none, "regtest", "/nowhere", "x", "", "", 0);
    EXPECT_EQ(vt_fs_load(&none), 0);
    EXPECT_EQ(none.enabled, 0);
}

TEST(FastSyncState, StatusFragmentAndSyncedFlag) {
    Ctl c;
    char buf[1400];
    // A controller that is not enabled writes an empty string and returns 0 written bytes.
    EXPECT_EQ(vt_fs_status_json(&c.s, buf, sizeof buf), 0);   // not enabled: nothing
    EXPECT_STREQ(buf, "");
    // --snapshot-status alone: nothing imported, the fragment is there.
    EXPECT_EQ(vt_fs_boot(&c.s, nullptr, nullptr, nullptr, nullptr, 1), 0);
    vt_fs_status_json(&c.s, buf, sizeof buf);
    // The fragment opens with a comma, not a brace, and by default reports state "none", height 0
    // and serving "full".
    EXPECT_EQ(std::string(buf).rfind(",\"snapshot_state\":\"none\",\"snapshot_height\":0,", 0), 0u) << buf;
    EXPECT_NE(std::string(buf).find("\"serving\":\"full\""), std::string::npos) << buf;
    c.s.state = "mismatch";
    c.s.serving = "snapshot";
    c.s.source = "bundled";
    c.s.phase = "verify";
    c.s.snapshot_height = 14;
    c.s.snapshot_tip = kHex;
    c.s.snapshot_sha256 = std::string(64, 'b');
    c.s.full_height = 9;
    c.s.full_target = 3;
    c.s.full_tip = std::string(64, 'e');
    c.s.mismatch_height = 14;
    c.s.verified_height = 2;
    // Worked case: in phase "verify" the full_sync_target printed is the snapshot height 14, not
    // the full_target field of 3. checkpoint_height is 0, and the return value is the fragment's
    // full length.
    const std::string want = ",\"snapshot_state\":\"mismatch\",\"snapshot_height\":14,\"snapshot_tip\":\"" + kHex +
                             "\",\"snapshot_sha256\":\"" + std::string(64, 'b') +
                             "\",\"full_sync_height\":9,\"full_sync_target\":14,\"full_sync_tip\":\"" +
                             std::string(64, 'e') +
                             "\",\"checkpoint_height\":0,\"serving\":\"snapshot\",\"snapshot_mismatch_height\":14,"
                             "\"verified_height\":2,\"snapshot_source\":\"bundled\",\"full_sync_phase\":\"verify\"";
    EXPECT_EQ(vt_fs_status_json(&c.s, buf, sizeof buf), static_cast<int>(want.size()));
    EXPECT_EQ(buf, want);
    // In phase "tip" the target is the live height the verifier chases.
    c.s.phase = "tip";
    vt_fs_status_json(&c.s, buf, sizeof buf);
    EXPECT_NE(std::string(buf).find("\"full_sync_target\":3,"), std::string::npos);
    // Cut to the buffer.
    char small[16];
    // A 16-byte buffer holds 15 characters and the terminator. The return is the 15 written, not
    // the length the whole fragment would need.
    EXPECT_EQ(vt_fs_status_json(&c.s, small, sizeof small), 15);
    EXPECT_EQ(std::string(small), want.substr(0, 15));

    // Blocks count as synced unless the state is a mismatch and the snapshot is still served.
    // Serving "full", or a "trusted" state, gives 1.
    EXPECT_EQ(vt_fs_blocks_synced(&c.s), 0);   // mismatch, snapshot still served
    c.s.serving = "full";
    EXPECT_EQ(vt_fs_blocks_synced(&c.s), 1);
    c.s.serving = "snapshot";
    c.s.state = "trusted";
    EXPECT_EQ(vt_fs_blocks_synced(&c.s), 1);
}

// A snapshot of the shop chain imported as the live index, with a verify
// database that the test fills.
struct VerifyCase : Ctl {
    // Key 7 registers "shop" in a 14-block chain. Mismatch tests build the rival chain with key 8.
    ForgeKey owner = forge_key(7);
    ForgeChain chain = shop_chain(owner, 14);
    std::string snap, pin;
    explicit VerifyCase(int verify = 1, const char* exe = "/bin/true") : Ctl(verify, exe) {}
    void import() {
        // make_snapshot fills pin, and the boot checks the snapshot against that pin. A boot
        // return of 1 marks an import from a given path, which the first test sees as source
        // "bundled".
        snap = make_snapshot(dir.path, chain, 14, &pin);
        ASSERT_FALSE(snap.empty());
        ASSERT_EQ(vt_fs_boot(&s, snap.c_str(), pin.c_str(), nullptr, nullptr, 1), 1) << logged();
    }
};

TEST(FastSyncVerify, AgreementMakesTheSnapshotVerified) {
    VerifyCase c;
    c.import();
    EXPECT_EQ(c.s.state, "trusted");
    EXPECT_EQ(c.s.serving, "snapshot");
    EXPECT_EQ(c.s.source, "bundled");
    EXPECT_EQ(c.s.phase, "verify");
    EXPECT_EQ(c.s.snapshot_height, 14);
    EXPECT_EQ(c.s.snapshot_sha256, c.pin);

    // No verify database yet: the verifier starts, and not again before 10 s.
    int swaps = 0;
    VtSwapFn swap = [&](const char*, const char*, char*, size_t) { return ++swaps, 1; };
    vt_fs_tick(&c.s, swap, 100);
    EXPECT_TRUE(c.s.child_running);
    EXPECT_NE(c.logged().find("vantor-node: fast-sync verifier started (pid "), std::string::npos);
    EXPECT_NE(c.logged().find("regtest-verify.db, stop at 14)"), std::string::npos) << c.logged();
    // The child has finished by t=105, but a new start must wait 10 s from the start at t=100.
    c.tick_after_child(swap, 105);
    EXPECT_FALSE(c.s.child_running);   // too soon for another start

    // The full sync reaches the same state.
    ASSERT_TRUE(forge_fold_into_index(c.s.verify_db, c.chain).empty());
    vt_fs_tick(&c.s, swap, 106);
    EXPECT_EQ(c.s.state, "verified");
    EXPECT_EQ(c.s.phase, "idle");
    EXPECT_EQ(c.s.verified_height, 14);
    EXPECT_EQ(swaps, 0);
    EXPECT_NE(c.logged().find("independent full sync AGREES with the snapshot at 14"), std::string::npos);
    EXPECT_NE(slurp(c.s.state_file).find("state verified\n"), std::string::npos);
}

TEST(FastSyncVerify, WithoutTheVerifyFlagNoVerifierStarts) {
    VerifyCase c(0);
    c.import();
    EXPECT_EQ(c.s.phase, "idle");
    // A null swap callback is enough here: with verification off and phase "idle", the tick
    // neither starts a child nor swaps.
    vt_fs_tick(&c.s, nullptr, 1000);
    EXPECT_FALSE(c.s.child_running);
    EXPECT_EQ(c.s.state, "trusted");
}

TEST(FastSyncVerify, MismatchLetsTheFullSyncWinAndFailedSwapsRetry) {
    VerifyCase c;
    c.import();
    // The verifier's chain differs: another owner registered "shop".
    ASSERT_TRUE(forge_fold_into_index(c.s.verify_db, shop_chain(forge_key(8), 14)).empty());
    int swaps = 0, fail_first = 1;
    std::string swapped_from;
    VtSwapFn swap = [&](const char*, const char* src, char* msg, size_t size) {
        swaps++;
        swapped_from = src;
        // Post-decrement: the first call sees 1 and fails with a message, and every later call
        // sees 0 or less and succeeds.
        if (fail_first-- > 0) {
            std::snprintf(msg, size, "swap: disk full");
            return 0;
        }
        return 1;
    };
    // On a mismatch, the tick switches to phase "tip" and starts a verifier at once, with no 10 s
    // wait, told to run to the live tip rather than to a height. Nothing is swapped until that run
    // ends.
    vt_fs_tick(&c.s, swap, 50);
    EXPECT_EQ(c.s.state, "mismatch");
    EXPECT_EQ(c.s.phase, "tip");
    EXPECT_EQ(c.s.mismatch_height, 14);
    EXPECT_EQ(vt_fs_blocks_synced(&c.s), 0);
    EXPECT_NE(c.logged().find("fast-sync: MISMATCH at 14 (tip "), std::string::npos);
    EXPECT_NE(c.logged().find("stop at tip)"), std::string::npos) << c.logged();   // started at once
    EXPECT_EQ(swaps, 0);

    // The verifier reached the tip: the swap fails and is retried with the
    // next verifier run (not before 10 s).
    c.tick_after_child(swap, 55);
    EXPECT_EQ(swaps, 1);
    EXPECT_NE(c.logged().find("fast-sync: swap failed: swap: disk full \xE2\x80\x94 retrying"), std::string::npos);
    EXPECT_EQ(c.s.serving, "snapshot");
    EXPECT_FALSE(c.s.child_running);
    // At t=61 the wait from t=50 is over, so a new verifier starts. Its end at t=62 brings the
    // second swap, which succeeds.
    vt_fs_tick(&c.s, swap, 61);
    EXPECT_TRUE(c.s.child_running);
    c.tick_after_child(swap, 62);
    EXPECT_EQ(swaps, 2);
    // The swap copies from the verify database into live. After it, the full sync is served,
    // though the state stays "mismatch".
    EXPECT_EQ(swapped_from, c.s.verify_db);
    EXPECT_EQ(c.s.serving, "full");
    EXPECT_EQ(c.s.state, "mismatch");   // stays: the snapshot was wrong
    EXPECT_EQ(c.s.phase, "idle");
    EXPECT_EQ(c.s.verified_height, 14);
    EXPECT_EQ(vt_fs_blocks_synced(&c.s), 1);
    EXPECT_NE(c.logged().find("full-sync db swapped into live at 14; serving full"), std::string::npos);
}

// Equal registry fingerprints are not enough: the rows that chain time,
// rollbacks and the ownership view rest on must match the verifier's own
// sync too, or the full sync wins.
TEST(FastSyncVerify, TheRowsBesideTheRegistryMustMatchToo) {
    struct Case {
        const char* what;
        std::string live_sql, verify_sql;
        std::string logged;
    } cases[] = {
        {"a block time", "UPDATE blocks SET time=time-3600 WHERE height=5", "", "(blocks differ at 5)"},
        {"a raw block missing", "DELETE FROM raw_blocks WHERE height=14", "", "(raw_blocks differ at 14)"},
        {"an epoch missing", "DELETE FROM epochs", "", "(epochs differ at "},
        {"a checkpoint", "INSERT INTO rb_ckpt VALUES(10, 0, x'01', x'02')", "INSERT INTO rb_ckpt VALUES(10, 0, x'03', x'02')",
         "(rb_ckpt differ at 10)"},
    };
    // Each case starts from a verify database holding the same chain, then changes only the named
    // rows. A mismatch can come only from those rows, and the log names the table and the first
    // differing height. In the epoch case only the prefix is checked, since that height is not
    // fixed.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        VerifyCase c;
        c.import();
        ASSERT_TRUE(forge_fold_into_index(c.s.verify_db, c.chain).empty());
        // The checkpoint case writes a row at height 10 on both sides, differing in one blob, so a
        // row present on both sides but unequal must also count.
        ASSERT_TRUE(sql_exec(c.s.live_db, k.live_sql));
        if (!k.verify_sql.empty()) {
            ASSERT_TRUE(sql_exec(c.s.verify_db, k.verify_sql));
        }
        // No swap is reached in this one tick, since a mismatch only starts a verifier, so a null
        // callback is enough.
        vt_fs_tick(&c.s, nullptr, 50);
        EXPECT_EQ(c.s.state, "mismatch");
        EXPECT_EQ(c.s.phase, "tip");
        EXPECT_NE(c.logged().find("fast-sync: MISMATCH at 14 " + k.logged), std::string::npos) << c.logged();
    }
}

TEST(FastSyncVerify, AFailingVerifierIsRestartedWithoutASwap) {
    VerifyCase c(1, "/bin/false");
    c.import();
    // Forcing a mismatch in phase "tip" makes the first tick start a tip-chasing verifier, whose
    // end would normally lead to a swap.
    c.s.phase = "tip";
    c.s.state = "mismatch";
    int swaps = 0;
    VtSwapFn swap = [&](const char*, const char*, char*, size_t) { return ++swaps, 1; };
    vt_fs_tick(&c.s, swap, 10);
    ASSERT_TRUE(c.s.child_running);
    // /bin/false exits non-zero, so no swap is tried and the child is simply cleared.
    c.tick_after_child(swap, 11);
    EXPECT_EQ(swaps, 0);
    EXPECT_FALSE(c.s.child_running);
    // The restart wait counts from the start at t=10: at 19.9 nothing starts, and at exactly 20 a
    // child starts again.
    vt_fs_tick(&c.s, swap, 19.9);
    EXPECT_FALSE(c.s.child_running);
    vt_fs_tick(&c.s, swap, 20);
    EXPECT_TRUE(c.s.child_running);
    EXPECT_EQ(swaps, 0);
}

TEST(FastSyncRefetch, FailuresBackOffUpToADay) {
    Ctl c;
    ::setenv("VANTOR_NODE_SNAPSHOT_REFETCH", "1", 1);
    ::setenv("VANTOR_NODE_SNAPSHOT_CHECK_S", "3600", 1);
    // Nothing listens on this loopback port, so each fetch fails.
    const std::string url = "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/snap";
    vt_fs_set_fetch(&c.s, url.c_str(), nullptr, 0);
    ::unsetenv("VANTOR_NODE_SNAPSHOT_REFETCH");
    ::unsetenv("VANTOR_NODE_SNAPSHOT_CHECK_S");
    EXPECT_TRUE(c.s.refetch);
    // With no "behind" setting given, it is 10000. next_check is the start time 0 plus the 3600 s
    // check interval.
    EXPECT_EQ(c.s.behind, 10000);
    EXPECT_EQ(c.s.next_check, 3600);
    vt_fs_refetch_tick(&c.s, nullptr, 3599);   // not yet
    EXPECT_EQ(c.logged(), "");
    double now = 3600;
    // Each failed check doubles the back-off from the 3600 s interval: 3600, 7200, … 57600, then
    // 115200 is cut to the 86400 s day cap, and stays there. The next check is the current time
    // plus the back-off.
    for (double want : {3600.0, 7200.0, 14400.0, 28800.0, 57600.0, 86400.0, 86400.0}) {
        vt_fs_refetch_tick(&c.s, nullptr, now);
        EXPECT_EQ(c.s.backoff, want);
        EXPECT_EQ(c.s.next_check, now + want);
        now += want;
    }
    EXPECT_NE(c.logged().find("vantor-node: fast-sync refetch: "), std::string::npos);
    // The second failure logs its wait of 7200 s.
    EXPECT_NE(c.logged().find("(next check in 7200 s)"), std::string::npos) << c.logged();

    // No check while the full sync is winning.
    c.s.state = "mismatch";
    const double before = c.s.backoff;
    vt_fs_refetch_tick(&c.s, nullptr, now);
    EXPECT_EQ(c.s.backoff, before);
    EXPECT_EQ(c.s.next_check, now + 3600);
}

TEST(FastSyncRefetch, SettingsSayWhatProtectsTheDownload) {
    struct Case {
        const char* url;
        const char* key;
        const char* ca;
        std::string logged;
    } cases[] = {
        {"http://127.0.0.1:9/s", "abcd", nullptr, ""},
        {"https://example.invalid/s", "abcd", nullptr, ""},
        {"https://example.invalid/s", nullptr, nullptr,
         "vantor-node: --snapshot-url is https:// without --snapshot-pubkey: the server's certificate (system trust "
         "store) and the index sha256 are the gate\n"},
        {"https://example.invalid/s", nullptr, "/etc/my-ca.pem",
         "vantor-node: --snapshot-url is https:// without --snapshot-pubkey: the server's certificate "
         "(/etc/my-ca.pem) and the index sha256 are the gate\n"},
        {"ftp://example.invalid/s", nullptr, nullptr,
         "vantor-node: --snapshot-url must be http:// or https:// (the index signature / sha256 is the gate)\n"},
    };
    // Between them, the cases show that a pinned key, or an http URL, logs nothing. An https URL
    // without a key logs which certificate store guards it. A URL that is neither http nor https
    // is refused with its own message.
    for (const Case& k : cases) {
        Ctl c;
        ::setenv("VANTOR_NODE_SNAPSHOT_CHECK_S", "-5", 1);
        ::setenv("VANTOR_NODE_SNAPSHOT_BEHIND", "0", 1);
        vt_fs_set_fetch(&c.s, k.url, k.key, 100, k.ca);
        ::unsetenv("VANTOR_NODE_SNAPSHOT_CHECK_S");
        ::unsetenv("VANTOR_NODE_SNAPSHOT_BEHIND");
        EXPECT_EQ(c.logged(), k.logged) << k.url;
        EXPECT_FALSE(c.s.refetch);
        EXPECT_EQ(c.s.check_s, 1);   // values <= 0 become 1
        EXPECT_EQ(c.s.behind, 1);
        EXPECT_EQ(c.s.next_check, 101);
    }
}

// ---- the swap ------------------------------------------------------------------

struct SwapCase : testing::Test {
    ScratchDir dir{"vantor_swap"};
    std::string live, src;
    void SetUp() override {
        live = dir.path + "/live.db";
        src = dir.path + "/src.db";
        // live is a 16-block chain with key 7 owning "shop", and src is a 20-block chain with key
        // 8, so a swap visibly changes height and owner.
        ASSERT_TRUE(forge_fold_into_index(live, shop_chain(forge_key(7), 16)).empty());
        ASSERT_TRUE(forge_fold_into_index(src, shop_chain(forge_key(8), 20, 61)).empty());
        // Node-local rows on both sides: only the live ones may survive.
        for (const std::string& db : {live, src}) {
            const std::string tag = db == live ? "live" : "src";
            ASSERT_TRUE(sql_exec(db, "INSERT INTO peers(addr) VALUES('" + tag + ".example:22556')"));
            ASSERT_TRUE(sql_exec(db, "INSERT INTO watch(h160) VALUES(x'" + std::string(40, tag == "live" ? '1' : '2') + "')"));
            ASSERT_TRUE(sql_exec(db, "INSERT OR REPLACE INTO meta(k,v) VALUES('peer_height','" +
                                         std::string(tag == "live" ? "777" : "555") + "')"));
        }
        // The magic row in live is given another value, to show that the swap writes the coin's
        // own magic over it.
        ASSERT_TRUE(sql_exec(live, "UPDATE meta SET v='4142' WHERE k='onchain_magic'"));
    }
    // Opens the database read-only and joins the first column of every row, each followed by ";",
    // with a NULL written as "NULL". If the query cannot be prepared, the result is empty.
    static std::string rows_of(const std::string& db, const std::string& sql) {
        sqlite3* h = nullptr;
        std::string out;
        sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                const unsigned char* t = sqlite3_column_text(st, 0);
                out += std::string(t ? reinterpret_cast<const char*>(t) : "NULL") + ";";
            }
        sqlite3_finalize(st);
        sqlite3_close(h);
        return out;
    }
};

TEST_F(SwapCase, ReplacesTheChainStateAndKeepsTheNodesOwnRows) {
    char msg[300];
    const uint8_t magic[2] = {'O', 'B'};
    // The magic is passed as two raw bytes, and no stop flag is given.
    ASSERT_EQ(vt_snap_swap(live.c_str(), src.c_str(), magic, nullptr, msg, sizeof msg), 1) << msg;
    int64_t h = 0;
    std::string tip, digest, ecmh, stip, sdigest, secmh;
    // After the swap, live has the source's height 20 and the same tip, digest and ecmh as src.
    ASSERT_EQ(idx_snap_db_digests("regtest", live, &h, &tip, &digest, &ecmh), 1);
    ASSERT_EQ(idx_snap_db_digests("regtest", src, &h, &stip, &sdigest, &secmh), 1);
    EXPECT_EQ(h, 20);
    EXPECT_EQ(tip, stip);
    EXPECT_EQ(digest, sdigest);
    EXPECT_EQ(ecmh, secmh);
    // Each node-local row keeps the live value, and none of src's appear.
    EXPECT_EQ(rows_of(live, "SELECT addr FROM peers ORDER BY addr"), "live.example:22556;");
    EXPECT_EQ(rows_of(live, "SELECT hex(h160) FROM watch"), std::string(40, '1') + ";");
    EXPECT_EQ(rows_of(live, "SELECT v FROM meta WHERE k='peer_height'"), "777;");
    // The coin's magic is stamped over whatever the live row held.
    EXPECT_EQ(rows_of(live, "SELECT v FROM meta WHERE k='onchain_magic'"), "4f42;");
    EXPECT_EQ(rows_of(live, "SELECT hex(owner) FROM names WHERE name='shop'"),
              rows_of(src, "SELECT hex(owner) FROM names WHERE name='shop'"));
}

TEST_F(SwapCase, AFailureChangesNothing) {
    const std::string before = db_dump(live);
    char msg[300];
    struct Case {
        const char* what;
        std::string src;
        const char* want;
        int fail_tests;
        int stop;
    } cases[] = {
        {"copy fails after the first table", src, "swap: no such table: snap.vantor test: copy failed", 1, 0},
        {"stopped at teardown", src, "stopped", 0, 1},
        {"source is not a database", dir.path + "/junk.db", "file is not a database", 0, 0},
        {"source does not exist", dir.path + "/gone.db", "cannot attach snapshot: ", 0, 0},
        {"source is no index", dir.path + "/empty.db", "swap: no such table: snap.meta", 0, 0},
    };
    {
        FILE* f = std::fopen((dir.path + "/junk.db").c_str(), "wb");
        std::fputs("this is not sqlite, it is long enough to be looked at as a header.....................", f);
        std::fclose(f);
        ASSERT_TRUE(sql_exec(dir.path + "/empty.db", "CREATE TABLE other(x)"));
    }
    for (const Case& k : cases) {
        // The fail_tests counter makes the swap fail after copying its first table. Every run must
        // bring it back to 0.
        vt_snap_swap_fail_tests.store(k.fail_tests);
        std::atomic<int> stop{k.stop};
        // Cases with no stop pass a null pointer, so the swap is also run without a stop flag. The
        // "stopped" case starts with the flag already at 1.
        std::atomic<int>* sp = k.stop ? &stop : nullptr;
        const int r = vt_snap_swap(live.c_str(), k.src.c_str(), nullptr, sp, msg, sizeof msg);
        EXPECT_EQ(r, 0) << k.what;
        EXPECT_NE(std::string(msg).find(k.want), std::string::npos) << k.what << ": " << msg;
        // Whatever the cause, the live dump must be unchanged, so a swap either happens whole or
        // not at all.
        EXPECT_EQ(db_dump(live), before) << k.what;
        EXPECT_EQ(vt_snap_swap_fail_tests.load(), 0) << k.what;
    }
    // A directory given as the live database cannot be opened.
    EXPECT_EQ(vt_snap_swap(dir.path.c_str(), src.c_str(), nullptr, nullptr, msg, sizeof msg), 0);
    EXPECT_NE(std::string(msg).find("cannot open"), std::string::npos) << msg;
    // And a swap after the failures goes through.
    ASSERT_EQ(vt_snap_swap(live.c_str(), src.c_str(), nullptr, nullptr, msg, sizeof msg), 1) << msg;
    EXPECT_NE(db_dump(live), before);
}

}  // namespace
