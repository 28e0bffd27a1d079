// Snapshot download from nginx on loopback over HTTP and HTTPS: a published,
// signed snapshot is fetched, checked and imported; every kind of bad
// server, bad index and interruption is refused with its message and leaves
// nothing in the download directory.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "fastsync/commands.h"
#include "fastsync/controller.h"
#include "fastsync/download.h"
#include "fastsync/http.h"
#include "fastsync/snapshot.h"
#include "platform/platform.h"
#include "snap_fixture.h"
#include "support/process.h"
#include "support/web_server.h"
#include "support/require.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes, giving an empty string if it cannot be opened.
std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
// Creates missing parent directories and replaces any earlier content.
void spit(const std::string& p, const std::string& data) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
}
// A directory that does not exist counts as empty. Refusals may leave either state.
bool empty_dir(const std::string& d) { return !fs::exists(d) || fs::is_empty(d); }

// The published tree, built once: a 20-block regtest index exported and
// published with interval 10, signed by `key`; `other` is a second key.
struct Published {
    ScratchDir work{"vantor_dl"};
    LoopbackWeb web;
    std::string pub, other_pub;  // hex public keys
    std::string key, other_key;  // private key files
    std::string snap;            // the exported snapshot directory
    std::string why;
    bool serving = false;  // the loopback web server runs (else this machine cannot run these)
    bool ok = false;       // and the tree is published

    // Takes the 64 characters after "pubkey-hex " (11 characters). With no marker it returns
    // empty, and the constructor's size check then marks the tree as not made.
    static std::string pubkey_of(const std::string& keygen_out) {
        const size_t at = keygen_out.find("pubkey-hex ");
        return at == std::string::npos ? "" : keygen_out.substr(at + 11, 64);
    }

    // The interval setting is set in this process before the export runs, and is also passed to
    // the publish child.
    Published() {
        setenv("VANTOR_NODE_SNAPSHOT_INTERVAL", "10", 1);
        // If the web server cannot start, serving and ok stay false, and SetUp decides from
        // serving alone.
        if (!web.start(&why)) return;
        serving = true;
        ForgeChain chain = ForgeChain::regtest();
        chain.add_empty(20);
        const std::string db = work.path + "/src.db";
        if (!index_from_chain(db, chain)) {
            why = "index";
            return;
        }
        snap = work.path + "/snap";
        FILE* sink = std::tmpfile();
        // The export's normal output goes to a temporary file that is thrown away, and its errors
        // go to stderr. Its return value takes part in ok.
        const int ex = vt_snap_export("regtest", db.c_str(), snap.c_str(), sink, stderr);
        std::fclose(sink);
        key = work.path + "/k1.pem";
        other_key = work.path + "/k2.pem";
        const std::string ix = VANTOR_BIN_DIR "/vantor-indexer";
        ProgramResult g1 = run_program(ix, {"vantor-indexer", "keygen", key});
        ProgramResult g2 = run_program(ix, {"vantor-indexer", "keygen", other_key});
        pub = pubkey_of(g1.out);
        other_pub = pubkey_of(g2.out);
        ProgramResult p = run_program(ix, {"vantor-indexer", "snapshot-publish", snap, web.root + "/dl", "--key", key},
                                      {"VANTOR_NODE_SNAPSHOT_INTERVAL=10"});
        ok = ex == 0 && pub.size() == 64 && other_pub.size() == 64 && p.status == 0;
        if (!ok)
            why = "export status " + std::to_string(ex) + ", keygen " + g1.err + g2.err + ", publish status " +
                  std::to_string(p.status) + ": " + p.out + p.err;
    }
};

// Built by SetUpTestSuite and deleted by TearDownTestSuite, so the published tree is made once for
// all tests in the suite.
Published* g_pub = nullptr;

class DownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_pub = new Published(); }
    static void TearDownTestSuite() {
        delete g_pub;
        g_pub = nullptr;
    }
    // vt_snap_stop and vt_http_timeout_ms are globals that tests change. They are reset here and
    // in TearDown so one test cannot leak them into the next. seq_ gives each test its own
    // download directory.
    void SetUp() override {
        if (!g_pub->serving) SKIP_OR_FAIL("no loopback web server: " << g_pub->why);
        // The server runs: a tree that could not be made is this code's fault.
        ASSERT_TRUE(g_pub->ok) << "the published tree could not be made: " << g_pub->why;
        vt_snap_stop = 0;
        vt_http_timeout_ms = 20000;
        dl = g_pub->work.path + "/dl-" + std::to_string(seq_++);
    }
    void TearDown() override {
        vt_snap_stop = 0;
        vt_http_timeout_ms = 20000;
    }
    // A copy of the published tree under www/<name>, for a variant to spoil.
    std::string variant(const std::string& name) {
        const std::string to = g_pub->web.root + "/" + name;
        fs::remove_all(to);
        fs::copy(g_pub->web.root + "/dl", to, fs::copy_options::recursive);
        return to;
    }

    std::string dl;
    static int seq_;
};
int DownloadTest::seq_ = 0;

TEST_F(DownloadTest, SignedSnapshotArrivesOverHttpAndHttps) {
    const LoopbackWeb& w = g_pub->web;
    struct Case {
        const char* what;
        std::string base;
        std::string key;
        std::string ca;
        bool ok;
        std::string want;   // start of the message on refusal
        bool warns;         // the unauthenticated warning
    };
    const Case cases[] = {
        {"http, pinned key", w.http_url("/dl"), g_pub->pub, "", true, "", false},
        {"trailing slash", w.http_url("/dl/"), g_pub->pub, "", true, "", false},
        {"https, pinned key, certificate not checked", w.https_url("/dl"), g_pub->pub, "", true, "", false},
        {"https, no key, test authority trusted", w.https_url("/dl"), "", w.ca_path, true, "", false},
        {"https, no key, certificate not trusted", w.https_url("/dl"), "", "", false,
         "TLS handshake with 127.0.0.1 failed: certificate not trusted", false},
        {"http, no key", w.http_url("/dl"), "", "", true, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's index in the array gives each case its own download directory.
        const std::string d = dl + "-" + std::to_string(&c - cases);
        FILE* warn = std::tmpfile();
        IndexRecord rec;
        char msg[512] = {0};
        const int r = vt_fs_download(c.base.c_str(), c.key.c_str(), "regtest", d.c_str(), 10, &rec, msg, sizeof msg,
                                     c.ca.empty() ? nullptr : c.ca.c_str(), warn);
        std::rewind(warn);
        char wbuf[512] = {0};
        const size_t wn = std::fread(wbuf, 1, sizeof wbuf - 1, warn);
        std::fclose(warn);
        // Only plain http with no key warns that the download is unauthenticated. https without a
        // key is guarded by the certificate instead.
        EXPECT_EQ(std::string(wbuf, wn).find("unauthenticated until a full sync confirms it") != std::string::npos,
                  c.warns);
        ASSERT_EQ(r, c.ok ? 1 : 0) << msg;
        if (!c.ok) {
            // A refusal must start with the expected text and leave the download directory empty.
            EXPECT_EQ(std::string(msg).rfind(c.want, 0), 0u) << msg;
            EXPECT_TRUE(empty_dir(d));
            continue;
        }
        // Success places the snapshot under a directory named for its height, with state.db
        // byte-identical to the export and no partial index left.
        EXPECT_EQ(rec.height, 20);
        EXPECT_EQ(std::string(rec.path), d + "/20");
        EXPECT_EQ(slurp(d + "/20/state.db"), slurp(g_pub->snap + "/state.db"));
        EXPECT_FALSE(fs::exists(d + "/latest.json.part"));
        // The directory imports with the index's digest as the pin.
        char imsg[512];
        // The index's sha256 is what the import checks the directory against.
        EXPECT_EQ(idx_snapshot_import("regtest", rec.path, d + "/regtest.db", rec.sha256, imsg, sizeof imsg), 1)
            << imsg;
        vt_snap_cleanup(rec.path);
    }
}

// A server that accepts and then either says nothing, or sends `reply` and
// closes, or (with `drip_ms`) sends `reply` and then one byte every
// `drip_ms` until the test ends.
class RawServer {
public:
    // Binds a loopback socket on port 0, reads back the port it was given, and serves from a
    // thread until destroyed.
    explicit RawServer(std::string reply, int drip_ms = 0) : reply_(std::move(reply)), drip_ms_(drip_ms) {
        fd_ = hvnet_bind_loopback(SOCK_STREAM, 0);
        port_ = hvnet_local_port(fd_.get());
        ::listen(fd_.get(), 4);
        th_ = std::thread([this] { run(); });
    }
    // Sets stop_, then shuts the listening socket down so a blocked accept returns and the thread
    // can be joined.
    ~RawServer() {
        stop_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
        th_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    // Each connection has its first chunk read and ignored, then gets the fixed reply. The loop
    // ends when accept fails or stop_ is set.
    void run() {
        while (!stop_) {
            const int c = ::accept(fd_.get(), nullptr, nullptr);
            if (c < 0) return;
            char buf[2048];
            (void)::recv(c, buf, sizeof buf, 0);
            if (!reply_.empty()) {
                (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                // Sends one byte per drip_ms, sleeping in 20 ms steps so a stop is seen quickly.
                // The drip ends once a send fails.
                while (drip_ms_ > 0 && !stop_ && ::send(c, "x", 1, MSG_NOSIGNAL) == 1)
                    for (int waited = 0; waited < drip_ms_ && !stop_; waited += 20) platform_sleep_ms(20);
            } else {
                while (!stop_) platform_sleep_ms(20);  // silent until the test ends
            }
            ::close(c);
        }
    }
    UniqueFd fd_;
    uint16_t port_ = 0;
    std::string reply_;
    int drip_ms_;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

TEST_F(DownloadTest, RefusalsLeaveNothingBehind) {
    const LoopbackWeb& w = g_pub->web;
    // Spoiled trees.
    {
        const std::string d = variant("badsig");
        std::string idx = slurp(d + "/latest.json");
        // The index holds the signed payload as an escaped string, hence the backslash in the
        // pattern. at+7 lands just after the colon, so a "1" goes in front of the size digits.
        const size_t at = idx.find("size\\\":");  // the payload's size member, escaped
        ASSERT_NE(at, std::string::npos);
        idx.insert(at + 7, "1");  // payload changed after signing
        spit(d + "/latest.json", idx);
        const std::string u = variant("unsigned");
        std::string s = slurp(u + "/latest.json");
        // Erases from ",\"sig\":" through the quote that closes its value, keeping the final
        // brace.
        s.erase(s.find(",\"sig\":"), s.find("\"}", s.find(",\"sig\":")) + 1 - s.find(",\"sig\":"));
        spit(u + "/latest.json", s);
        const std::string t = variant("trunc");
        const std::string st = slurp(t + "/20/state.db");
        spit(t + "/20/state.db", st.substr(0, st.size() / 2));
        const std::string m = variant("manifest");
        std::string man = slurp(m + "/20/MANIFEST");
        // "height 20" and "height 10" are both 9 characters, so only the height in the MANIFEST
        // changes.
        man.replace(man.find("height 20"), 9, "height 10");
        spit(m + "/20/MANIFEST", man);
        const std::string big = variant("big");
        // 70000 bytes of spaces, over the 65536 cap the expected message names.
        spit(big + "/latest.json", std::string(70000, ' '));
    }
    RawServer silent("");
    // Declares 1000 bytes but sends 10 and closes, giving "truncated (10 of 1000 bytes)".
    RawServer early("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    struct Case {
        const char* what;
        std::string base;
        std::string key;
        int timeout_ms;
        std::string want;  // the message contains this
    };
    const Case cases[] = {
        {"payload changed after signing", w.http_url("/badsig"), g_pub->pub, 20000,
         "index signature does not verify under the pinned key"},
        {"another key pinned", w.http_url("/dl"), g_pub->other_pub, 20000,
         "index signature does not verify under the pinned key"},
        {"signature removed", w.http_url("/unsigned"), g_pub->pub, 20000, "index is unsigned but a pubkey is pinned"},
        {"truncated state.db", w.http_url("/trunc"), g_pub->pub, 20000, "state.db size "},
        {"MANIFEST names another height", w.http_url("/manifest"), g_pub->pub, 20000,
         "MANIFEST disagrees with the index"},
        {"oversized index", w.http_url("/big"), g_pub->pub, 20000, ": Content-Length 70000 over cap 65536"},
        {"missing", w.http_url("/nothing"), g_pub->pub, 20000, ": HTTP status 404"},
        {"anti-rollback", w.http_url("/dl"), g_pub->pub, 20000, "index height 20 below the minimum 30 (anti-rollback)"},
        {"silent server", silent.url("/x"), g_pub->pub, 1000, ": no HTTP response header"},
        {"early close", early.url("/x"), "", 20000, ": truncated (10 of 1000 bytes)"},
        {"bad URL", "ftp://127.0.0.1/x", "", 20000, "bad snapshot URL (need http[s]://host[:port]/path)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string d = dl + "-" + std::to_string(&c - cases);
        vt_http_timeout_ms = c.timeout_ms;
        FILE* warn = std::tmpfile();
        IndexRecord rec;
        char msg[512] = {0};
        // Only the anti-rollback case asks for a minimum height, 30, above the published 20.
        const int64_t min = std::string(c.what) == "anti-rollback" ? 30 : 0;
        EXPECT_EQ(vt_fs_download(c.base.c_str(), c.key.c_str(), "regtest", d.c_str(), min, &rec, msg, sizeof msg,
                                 nullptr, warn),
                  0);
        std::fclose(warn);
        EXPECT_NE(std::string(msg).find(c.want), std::string::npos) << msg;
        EXPECT_TRUE(empty_dir(d)) << d;
    }
}

TEST_F(DownloadTest, ADrippingServerIsDroppedByTheRateFloorAndDeadline) {
    // The drip sends a byte every second, inside the 2000 ms idle limit, so only the rate floor or
    // deadline can end the transfer.
    vt_http_timeout_ms = 2000;
    // A head, then a byte a second: never idle for a whole time-out.
    RawServer drip("HTTP/1.0 200 OK\r\nContent-Length: 60000\r\n\r\n", 1000);
    // Should the download not end by itself, a stop ends it (and the test
    // fails on the message).
    std::atomic<bool> done{false};
    // After 60 s (600 × 100 ms) the guard sets the stop. The download then ends with "stopped",
    // and the "too slow" check fails instead of the test hanging.
    std::thread guard([&done] {
        for (int i = 0; i < 600 && !done; i++) platform_sleep_ms(100);
        if (!done) vt_snap_stop = 1;
    });
    char msg[512] = {0};
    const std::string out = dl + "/state.db";
    fs::create_directories(dl);
    // A refused file must not be left at the output path.
    const int r = vt_http_get_file(drip.url("/10/state.db").c_str(), out.c_str(), 60000, msg, sizeof msg);
    done = true;
    guard.join();
    EXPECT_EQ(r, 0);
    EXPECT_NE(std::string(msg).find(": too slow: "), std::string::npos) << msg;
    EXPECT_FALSE(fs::exists(out));
}

// Without a pinned key only the server vouches for a download: it is
// reported as unsigned, verified by a full sync even when verification was
// not asked for, and the namespace does not count as synced before that.
TEST_F(DownloadTest, UnsignedDownloadIsReportedAndVerified) {
    struct Case {
        const char* what;
        std::string key;
        const char* source;
        const char* phase;
        int synced;
    } cases[] = {
        {"pinned key", g_pub->pub, "downloaded", "idle", 1},
        {"no key", "", "downloaded-unsigned", "verify", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir coin_dir("vantor_unsigned");
        FILE* log = std::tmpfile();
        FastSyncState st;
        st.log = log;
        // The last argument turns verification off for both cases.
        vt_fs_init(&st, "regtest", coin_dir.path.c_str(), (coin_dir.path + "/regtest.db").c_str(), "", "/bin/true", 0);
        vt_fs_set_fetch(&st, g_pub->web.http_url("/dl").c_str(), c.key.c_str(), 0);
        // A boot given a URL and no snapshot path downloads, and returns 2.
        ASSERT_EQ(vt_fs_boot(&st, nullptr, nullptr, g_pub->web.http_url("/dl").c_str(), c.key.c_str(), 1), 2);
        EXPECT_EQ(st.source, c.source);
        EXPECT_EQ(st.state, "trusted");
        EXPECT_EQ(st.phase, c.phase);
        EXPECT_EQ(vt_fs_blocks_synced(&st), c.synced);
        char frag[1400];
        vt_fs_status_json(&st, frag, sizeof frag);
        EXPECT_NE(std::string(frag).find(std::string("\"snapshot_source\":\"") + c.source + "\""), std::string::npos);
        // Verification was not asked for, yet the unsigned source is in phase "verify", so the
        // first tick starts the verifier.
        vt_fs_tick(&st, nullptr, 100);
        EXPECT_EQ(st.child_running, c.synced == 0) << "the verifier runs only for the unsigned download";
        // A restart reads the source back and goes on verifying.
        FastSyncState again;
        again.log = log;
        vt_fs_init(&again, "regtest", coin_dir.path.c_str(), (coin_dir.path + "/regtest.db").c_str(), "", "/bin/true", 0);
        ASSERT_EQ(vt_fs_load(&again), 1);
        EXPECT_EQ(again.source, c.source);
        EXPECT_EQ(vt_fs_blocks_synced(&again), c.synced);
        vt_fs_stop(&st);
        std::fclose(log);
    }
}

TEST_F(DownloadTest, StopDuringTheDownload) {
    // 4 MiB sent at 64 KiB/s: about a minute unless stopped.
    const std::string body(4u << 20, 'x');
    // The files are written under 5 and then renamed to 10, the directory the payload's paths
    // name.
    spit(g_pub->web.root + "/slow/5/state.db", body);
    spit(g_pub->web.root + "/slow/5/MANIFEST", "orbalt-snapshot 1\n");
    // The payload is built by hand with one-character hex fields and no signature. It is fetched
    // with no key, so only the stop can end the download.
    const std::string payload = "{\"format_version\":1,\"chain\":\"regtest\",\"height\":10,\"tip\":\"" +
                                std::string(64, 'a') + "\",\"state_digest\":\"" + std::string(64, 'b') +
                                "\",\"state_ecmh\":\"" + std::string(64, 'c') +
                                "\",\"files\":{\"state.db\":{\"path\":\"10/state.db\",\"sha256\":\"" +
                                std::string(64, 'd') + "\",\"size\":" + std::to_string(body.size()) +
                                "},\"MANIFEST\":{\"path\":\"10/MANIFEST\"}}}";
    std::string esc;
    // Quotes are escaped because the index stores the payload as a JSON string.
    for (char ch : payload) {
        if (ch == '"') esc += '\\';
        esc += ch;
    }
    spit(g_pub->web.root + "/slow/latest.json",
         "{\"format\":\"halvik-snapshot-index/1\",\"payload\":\"" + esc + "\"}");
    fs::rename(g_pub->web.root + "/slow/5", g_pub->web.root + "/slow/10");
    // Raises the stop 700 ms in, long before the 4 MiB body could arrive.
    std::thread stopper([] {
        platform_sleep_ms(700);
        vt_snap_stop = 1;
    });
    FILE* warn = std::tmpfile();
    IndexRecord rec;
    char msg[512] = {0};
    const int64_t t0 = platform_mono_ms();
    const int r = vt_fs_download(g_pub->web.http_url("/slow").c_str(), "", "regtest", dl.c_str(), 0, &rec, msg,
                                 sizeof msg, nullptr, warn);
    stopper.join();
    std::fclose(warn);
    EXPECT_EQ(r, 0);
    EXPECT_STREQ(msg, "stopped");
    // The stop must end the download well under the roughly one minute the transfer would take.
    EXPECT_LT(platform_mono_ms() - t0, 30000);
    EXPECT_TRUE(empty_dir(dl));
    // And a stop raised before a download refuses at once.
    char m2[64];
    // vt_snap_stop is still 1 here, so this fetch is refused before it starts. TearDown clears it
    // afterwards.
    EXPECT_EQ(vt_http_get_file(g_pub->web.http_url("/dl/latest.json").c_str(), (dl + "/x").c_str(), 100000, m2,
                               sizeof m2),
              0);
    EXPECT_STREQ(m2, "stopped");
}

}  // namespace
