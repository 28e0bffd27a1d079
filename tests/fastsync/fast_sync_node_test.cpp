// Fast sync as a user meets it: real vantor-node processes on a regtest chain
// served by the fake peer, starting from a snapshot on disk or from a web
// server, with the verifier child, the full sync that wins over a doctored
// snapshot, and the refetch of a newer snapshot proven by peers' headers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "chain/coins.h"
#include "dns/zone_op.h"
#include "fast_fixture.h"
#include "fastsync/download.h"
#include "indexer/index_db.h"
#include "platform/platform.h"
#include "support/fake_peer.h"
#include "support/process.h"
#include "support/require.h"
#include "support/web_server.h"

namespace {

const std::string kZoneTool = std::string(VANTOR_BIN_DIR) + "/tools/vantor-zone";
const std::string kPin = std::string(64, 'c');

std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string json_str(const std::string& line, const std::string& key) {
    const std::string k = "\"" + key + "\":\"";
    const size_t p = line.find(k);
    if (p == std::string::npos) return "";
    const size_t e = line.find('"', p + k.size());
    return line.substr(p + k.size(), e - p - k.size());
}

long long json_ll(const std::string& line, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    const size_t p = line.find(k);
    if (p == std::string::npos) return -1;
    return std::atoll(line.c_str() + p + k.size());
}

// The body of GET path from the node's front door.
std::string http_get(int port, const std::string& path) {
    const int fd = loopback_connect(port);
    if (fd < 0) return "(no connection)";
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return "(write failed)";
    }
    std::string resp;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
    ::close(fd);
    const size_t body = resp.find("\r\n\r\n");
    return body == std::string::npos ? resp : resp.substr(body + 4);
}

std::string owner_of(int pac) {
    return json_str(http_get(pac, "/vt/name?n=shop"), "owner");
}

// A-record answers for shop.tobr from the node's resolver.
std::string dig_a(int port) {
    const std::string cmd = "dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=3 +short shop.tobr A 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

ForgeKey key_from_file(const std::string& path) {
    std::string text = slurp(path);
    ForgeKey k;
    if (text.size() != 65u) return k;
    text.pop_back();
    const ForgeBytes secret = forge_hex(text);
    std::memcpy(k.secret, secret.data(), 32);
    k.pub.resize(33);
    sp_pubkey(k.secret, k.pub.data());
    sp_hash160(k.pub.data(), 33, k.hash.data());
    return k;
}

std::string hex20(const Hash160& h) { return idx_db_hex(h.data(), 20); }

int64_t height_of(const std::string& db) {
    IndexDbPtr h = idx_db_open_ro(db);
    int64_t height = -1;
    if (h) idx_db_load_sync(h.get(), &height, nullptr);
    return height;
}

// A verifier child is alive: a process whose command line names the mode and
// the verify database (zombies count as gone).
bool verifier_alive(const std::string& verify_db) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = slurp("/proc/" + pid + "/cmdline");
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find("--verify-child") == std::string::npos || cmd.find(verify_db) == std::string::npos) continue;
        const std::string stat = slurp("/proc/" + pid + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
        return true;
    }
    return false;
}

// One vantor-node process with the JSON lines it printed.
struct Node {
    ChildProcess p;
    int pac = -1, dns = -1;
    bool stdout_clean = true;   // every line is one of the node's JSON events

    bool start(const std::string& data, const std::string& seeds, const std::vector<std::string>& extra,
               const std::vector<std::string>& env_extra = {}) {
        std::vector<std::string> args = {"vantor-node", "--data", data, "--only", "tbk", "--stdio",
                                         "--ephemeral-ports", "--no-listen", "--zell-api", "--seeds", seeds};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> env = {"VANTOR_NODE_CHAIN=regtest", "VANTOR_TEST_SYNC_DEADLINE_MS=2000",
                                        "VANTOR_NODE_LAZY", "ORBALT_DNS_PEER", "ORBALT_DNS_LISTEN"};
        env.insert(env.end(), env_extra.begin(), env_extra.end());
        if (!p.start(VANTOR_NODE_BIN, args, env)) return false;
        std::string line;
        while (p.read_line(&line, 30000)) {
            check(line);
            if (line.find("\"event\":\"ready\"") != std::string::npos) {
                pac = static_cast<int>(json_ll(line, "pac"));
                dns = static_cast<int>(json_ll(line, "dns"));
                return pac > 0;
            }
        }
        return false;
    }
    void check(const std::string& line) {
        if (line.rfind("{\"event\":", 0) != 0 || line.back() != '}') stdout_clean = false;
    }
    // The first status line (from now on) for which pred holds.
    std::string until(const std::function<bool(const std::string&)>& pred, int timeout_ms) {
        const int64_t end = platform_mono_ms() + timeout_ms;
        std::string line;
        while (platform_mono_ms() < end) {
            if (!p.read_line(&line, static_cast<int>(end - platform_mono_ms()))) break;
            check(line);
            if (line.find("\"event\":\"status\"") != std::string::npos && pred(line)) return line;
        }
        return "";
    }
    std::string until_state(const std::string& key, const std::string& value, int timeout_ms) {
        return until([&](const std::string& l) { return json_str(l, key) == value; }, timeout_ms);
    }
    void stop() {
        p.close_stdin();
        int st = -1;
        if (!p.wait(15000, &st)) {
            p.signal(SIGKILL);
            p.wait(5000, &st);
        }
    }
};

class FastSyncNode : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(VANTOR_NODE_BIN));
        ASSERT_FALSE(work.path.empty());
        data = work.path + "/data";
        ASSERT_EQ(platform_mkdir_p((data + "/tbk").c_str(), 0755), 0);
        live = data + "/tbk/tbk.db";
        verify_db = data + "/tbk/regtest-verify.db";
        peer.set_concurrent(true);   // the engine, the verifier and the proof dial at once
        ASSERT_TRUE(peer.listening());
    }

    const CoinProfile* rt = idx_coin_by_name("regtest");
    ScratchDir work{"vantor_fastnode"};
    FakePeer peer{rt->magic};
    std::string data, live, verify_db;
};

// A node started from a correct snapshot knows its names before any block
// is downloaded; a SIGKILL during verification leaves no verifier behind; the
// restarted node resumes from its state file and the verifier confirms the
// snapshot.
TEST_F(FastSyncNode, CorrectSnapshotServesAtOnceSurvivesAKillAndIsVerified) {
    const ForgeKey owner = forge_key(21);
    const ForgeChain chain = shop_chain(owner, 20);
    std::string pin;
    const std::string snap = make_snapshot(work.path, chain, 14, &pin);
    ASSERT_FALSE(snap.empty());
    peer.set_chain(rt->start_hash, 0, chain.blocks);
    // First run: the peer hands out no blocks, so everything the node knows
    // comes from the snapshot, and the verifier cannot finish.
    peer.set_fault(FakeFault::STALL, 0);

    long verifier = -1;
    {
        Node n;
        ASSERT_TRUE(n.start(data, peer.addr(), {"--snapshot", snap, "--snapshot-sha256", pin, "--snapshot-verify"}))
            << n.p.stderr_text();
        EXPECT_EQ(owner_of(n.pac), hex20(owner.hash));
        EXPECT_EQ(peer.blocks_sent.load(), 0);
        const std::string first = n.until([](const std::string&) { return true; }, 10000);
        EXPECT_EQ(json_str(first, "snapshot_state"), "trusted") << first;
        EXPECT_EQ(json_str(first, "serving"), "snapshot");
        EXPECT_EQ(json_str(first, "snapshot_source"), "bundled");
        EXPECT_EQ(json_ll(first, "snapshot_height"), 14);
        EXPECT_EQ(json_str(first, "snapshot_sha256"), pin);
        EXPECT_EQ(json_str(first, "full_sync_phase"), "verify");
        EXPECT_EQ(json_ll(first, "full_sync_target"), 14);

        ASSERT_TRUE(n.p.wait_stderr("fast-sync verifier started (pid ", 20000)) << n.p.stderr_text();
        const std::string err = n.p.stderr_text();
        verifier = std::atol(err.c_str() + err.find("(pid ") + 5);
        ASSERT_GT(verifier, 0);
        EXPECT_NE(err.find(verify_db + ", stop at 14)"), std::string::npos) << err;
        ASSERT_TRUE(verifier_alive(verify_db));

        n.p.signal(SIGKILL);
        int st = -1;
        ASSERT_TRUE(n.p.wait(10000, &st));
        const int64_t end = platform_mono_ms() + 10000;
        while (verifier_alive(verify_db) && platform_mono_ms() < end) platform_sleep_ms(100);
        EXPECT_FALSE(verifier_alive(verify_db)) << "verifier " << verifier << " outlived the node";
        EXPECT_TRUE(n.stdout_clean);
    }
    EXPECT_NE(slurp(data + "/tbk/fastsync-state").find("phase verify\n"), std::string::npos);

    // Second run: no snapshot options but verification; the state file says
    // where the controller stood.
    peer.set_fault(FakeFault::NONE);
    Node n;
    ASSERT_TRUE(n.start(data, peer.addr(), {"--snapshot-verify"})) << n.p.stderr_text();
    const std::string first = n.until([](const std::string&) { return true; }, 10000);
    EXPECT_EQ(json_str(first, "snapshot_state"), "trusted") << first;
    EXPECT_EQ(json_str(first, "snapshot_source"), "bundled");
    const std::string verified = n.until_state("snapshot_state", "verified", 120000);
    ASSERT_FALSE(verified.empty()) << n.p.stderr_text();
    EXPECT_EQ(json_ll(verified, "verified_height"), 14);
    EXPECT_EQ(json_str(verified, "full_sync_phase"), "idle");
    EXPECT_EQ(json_str(verified, "serving"), "snapshot");
    EXPECT_EQ(json_ll(verified, "full_sync_height"), 14);
    const std::string err = n.p.stderr_text();
    EXPECT_NE(err.find("fast-sync verifier started (pid "), std::string::npos);
    EXPECT_NE(err.find("independent full sync AGREES with the snapshot at 14"), std::string::npos) << err;
    EXPECT_EQ(owner_of(n.pac), hex20(owner.hash));
    n.stop();
    EXPECT_TRUE(n.stdout_clean);
}

// A doctored snapshot (owner changed, MANIFEST and pin made to match) is
// served first; the verifier catches it; the first swap fails part-way and
// changes nothing; the retry swaps the full sync in, keeping the node's own
// rows; the name interface, DNS and the gateway's pin check follow the real
// chain.
TEST_F(FastSyncNode, DoctoredSnapshotLosesToTheFullSync) {
    if (access("/usr/bin/dig", X_OK) != 0) SKIP_OR_FAIL("dig not installed");
    ASSERT_TRUE(std::filesystem::exists(kZoneTool)) << kZoneTool;
    const std::string sec = work.path + "/owner.sec";
    ASSERT_EQ(run_program(kZoneTool, {"vantor-zone", "keygen", sec}).status, 0);
    const ForgeKey owner = key_from_file(sec);
    const ForgeKey forger = forge_key(99);
    const ForgeChain chain = shop_chain(owner, 20);
    peer.set_chain(rt->start_hash, 0, chain.blocks);

    // The owner's records, admitted against the real chain.
    const std::string real = work.path + "/real.db";
    ASSERT_TRUE(forge_fold_into_index(real, chain).empty());
    std::vector<std::string> ops;
    for (const std::vector<std::string>& rec :
         {std::vector<std::string>{"shop", "A", "192.0.2.7"}, {"_443._tcp.shop", "tlsa", "3", "1", "1", kPin}}) {
        ops.push_back(work.path + "/op" + std::to_string(ops.size()));
        std::vector<std::string> args = {"vantor-zone", "put", sec};
        args.insert(args.end(), rec.begin(), rec.end());
        args.insert(args.end(), {"--db", real, "-o", ops.back()});
        const ProgramResult put = run_program(kZoneTool, args);
        ASSERT_EQ(put.status, 0) << put.err;
    }
    // The owner's records reach the node's zone store the way gossip brings
    // them: admitted only while the node's index names the signer as owner.
    auto admit = [&](const std::string& db) {
        int ok = 0;
        for (const std::string& op : ops)
            ok += run_program(kZoneTool, {"vantor-zone", "admit", data + "/tbk/dns-tbk.db", op, "--db", db}).status == 0;
        return ok;
    };
    ASSERT_EQ(admit(real), 2);

    std::string pin;
    const std::string snap = make_snapshot(work.path, chain, 14, &pin);
    ASSERT_FALSE(snap.empty());
    pin = doctor_snapshot(snap, forger.hash);
    ASSERT_FALSE(pin.empty());

    Node n;
    ASSERT_TRUE(n.start(data, peer.addr(), {"--snapshot", snap, "--snapshot-sha256", pin, "--snapshot-verify"},
                        {"VANTOR_TEST_SWAP_FAIL=1"}))
        << n.p.stderr_text();
    EXPECT_EQ(owner_of(n.pac), hex20(forger.hash));
    EXPECT_EQ(dig_a(n.dns).find("192.0.2.7"), std::string::npos);
    EXPECT_EQ(json_str(http_get(n.pac, "/vt/tlsa?host=shop.tobr"), "status") == "ok", false);
    EXPECT_EQ(admit(live), 0);   // the doctored index names the forger
    // Rows of this node alone, which a swap must keep.
    ASSERT_TRUE(sql_exec(live, "INSERT INTO watch(h160) VALUES(x'" + std::string(40, '5') + "')"));
    ASSERT_TRUE(sql_exec(live, "INSERT OR REPLACE INTO peers(addr, services) VALUES('198.51.100.9:44556', 1)"));

    const std::string mismatch = n.until_state("snapshot_state", "mismatch", 120000);
    ASSERT_FALSE(mismatch.empty()) << n.p.stderr_text();
    EXPECT_EQ(json_ll(mismatch, "snapshot_mismatch_height"), 14);
    if (json_str(mismatch, "serving") == "snapshot")
        EXPECT_EQ(mismatch.find("\"namespace_synced\":true"), std::string::npos) << mismatch;

    ASSERT_TRUE(n.p.wait_stderr("fast-sync: swap failed: swap: no such table", 120000)) << n.p.stderr_text();
    EXPECT_NE(n.p.stderr_text().find(" \xE2\x80\x94 retrying"), std::string::npos);
    // Nothing changed, and the engine runs on.
    EXPECT_EQ(owner_of(n.pac), hex20(forger.hash));
    const long long passes = json_ll(n.until([](const std::string&) { return true; }, 10000), "passes");
    const std::string later =
        n.until([&](const std::string& l) { return json_ll(l, "passes") > passes; }, 60000);
    EXPECT_FALSE(later.empty()) << "the engine stopped after the failed swap";
    EXPECT_EQ(json_ll(later, "engine"), 1);

    ASSERT_TRUE(n.p.wait_stderr("fast-sync: full-sync db swapped into live at 20; serving full", 120000))
        << n.p.stderr_text();
    const std::string full = n.until_state("serving", "full", 20000);
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(json_str(full, "snapshot_state"), "mismatch");
    EXPECT_EQ(json_str(full, "full_sync_phase"), "idle");
    EXPECT_EQ(json_ll(full, "verified_height"), 20);

    EXPECT_EQ(owner_of(n.pac), hex20(owner.hash));
    // The doctored owner's reign swept the real owner's records from the
    // store; they are accepted again now.
    EXPECT_EQ(admit(live), 2);
    EXPECT_NE(dig_a(n.dns).find("192.0.2.7"), std::string::npos) << n.p.stderr_text();
    const std::string tlsa = http_get(n.pac, "/vt/tlsa?host=shop.tobr");
    EXPECT_EQ(json_str(tlsa, "status"), "ok") << tlsa;
    EXPECT_NE(tlsa.find(kPin), std::string::npos) << tlsa;
    {
        IndexDbPtr db = idx_db_open_ro(live);
        ASSERT_TRUE(db);
        uint8_t magic[2] = {0, 0};
        EXPECT_EQ(idx_db_get_onchain_magic(db.get(), magic), 1);
        EXPECT_EQ(magic[0], 'O');
        EXPECT_EQ(magic[1], 'B');
    }
    const std::string dump = db_dump(live);
    EXPECT_NE(dump.find(std::string(40, '5') + "|"), std::string::npos) << "watch row lost";
    EXPECT_NE(dump.find(forge_to_hex(ForgeBytes(std::begin("198.51.100.9:44556"), std::end("198.51.100.9:44556") - 1))),
              std::string::npos)
        << "peers row lost";
    n.stop();
    EXPECT_TRUE(n.stdout_clean);
}

// Downloaded snapshots: a node without an index boots from the signed index
// of a web server; a newer snapshot far enough ahead is proven by the peer's
// headers, downloaded, imported and swapped in; one whose tip the peer's
// chain does not lead to is refused.
TEST_F(FastSyncNode, RefetchProvesDownloadsAndSwapsANewerSnapshot) {
    LoopbackWeb web;
    std::string why;
    if (!web.start(&why)) SKIP_OR_FAIL("no loopback web server: " << why);
    const ForgeKey owner = forge_key(31);
    const ForgeChain chain = shop_chain(owner, 40);
    peer.set_chain(rt->start_hash, 0, chain.blocks);
    // The peer proves headers but hands out no blocks: the node stays where
    // its snapshots put it. A second one, in another address group, agrees.
    peer.set_fault(FakeFault::STALL, 0);
    FakePeer peer2(rt->magic, "127.1.0.1");
    ASSERT_TRUE(peer2.listening());
    peer2.set_concurrent(true);  // the engine's passes and the proof may dial it at once
    peer2.set_chain(rt->start_hash, 0, chain.blocks);
    peer2.set_fault(FakeFault::STALL, 0);

    ::setenv("VANTOR_NODE_SNAPSHOT_INTERVAL", "10", 1);
    const std::string key = work.path + "/publish.key";
    FILE* keyout = std::tmpfile();
    ASSERT_EQ(vt_snap_keygen(key.c_str(), keyout, stderr), 0);
    std::rewind(keyout);
    std::string keytext(4096, '\0');
    keytext.resize(std::fread(keytext.data(), 1, keytext.size(), keyout));
    std::fclose(keyout);
    const size_t at = keytext.find("pubkey-hex ");
    ASSERT_NE(at, std::string::npos) << keytext;
    const std::string pub = keytext.substr(at + 11, 64);
    const std::string www = web.root + "/snapshots/regtest";
    int published = 0;
    auto publish = [&](const ForgeChain& c, size_t height) {
        std::string pin;
        const std::string dir = work.path + "/pub" + std::to_string(++published);
        std::filesystem::create_directories(dir);
        const std::string snap = make_snapshot(dir, c, height, &pin);
        ASSERT_FALSE(snap.empty());
        FILE* sink = std::fopen("/dev/null", "w");
        ASSERT_EQ(vt_snap_publish(snap.c_str(), www.c_str(), key.c_str(), sink, stderr), 0);
        std::fclose(sink);
    };
    publish(chain, 10);
    ::unsetenv("VANTOR_NODE_SNAPSHOT_INTERVAL");

    Node n;
    ASSERT_TRUE(n.start(data, peer.addr() + "," + peer2.addr(), {"--snapshot-url", web.http_url("/snapshots/regtest"), "--snapshot-pubkey", pub},
                        {"VANTOR_NODE_SNAPSHOT_INTERVAL=10", "VANTOR_NODE_SNAPSHOT_REFETCH=1",
                         "VANTOR_NODE_SNAPSHOT_CHECK_S=2", "VANTOR_NODE_SNAPSHOT_BEHIND=10"}))
        << n.p.stderr_text();
    EXPECT_NE(n.p.stderr_text().find("vantor-node: snapshot (downloaded, pinned-key signature ok): applied regtest "
                                      "snapshot at height 10"),
              std::string::npos)
        << n.p.stderr_text();
    const std::string first = n.until([](const std::string&) { return true; }, 10000);
    EXPECT_EQ(json_str(first, "snapshot_source"), "downloaded") << first;
    EXPECT_EQ(json_ll(first, "snapshot_height"), 10);
    EXPECT_EQ(json_str(first, "snapshot_state"), "trusted");
    EXPECT_EQ(json_str(http_get(n.pac, "/vt/name?n=shop"), "status"), "unowned");
    // The index still names height 10: quiet, nothing refetched.
    platform_sleep_ms(5000);
    EXPECT_EQ(n.p.stderr_text().find("fast-sync refetch"), std::string::npos) << n.p.stderr_text();

    ::setenv("VANTOR_NODE_SNAPSHOT_INTERVAL", "10", 1);
    publish(chain, 30);
    ::unsetenv("VANTOR_NODE_SNAPSHOT_INTERVAL");
    ASSERT_TRUE(n.p.wait_stderr("fast-sync refetch: imported snapshot 30 (we were at 10); trusted until verified", 90000))
        << n.p.stderr_text();
    const std::string newer = n.until([](const std::string& l) { return json_ll(l, "snapshot_height") == 30; }, 20000);
    ASSERT_FALSE(newer.empty());
    EXPECT_EQ(json_str(newer, "snapshot_source"), "downloaded");
    EXPECT_EQ(json_str(newer, "snapshot_state"), "trusted");
    EXPECT_EQ(height_of(live), 30);
    EXPECT_EQ(owner_of(n.pac), hex20(owner.hash));

    // A snapshot of another chain: the peer's headers do not lead to its tip.
    const ForgeChain other = shop_chain(forge_key(32), 50, 59);
    ::setenv("VANTOR_NODE_SNAPSHOT_INTERVAL", "10", 1);
    publish(other, 50);
    ::unsetenv("VANTOR_NODE_SNAPSHOT_INTERVAL");
    ASSERT_TRUE(n.p.wait_stderr("fast-sync refetch: header proof for 50 failed (rc 1) (next check in 2 s)", 90000))
        << n.p.stderr_text();
    EXPECT_EQ(height_of(live), 30);
    EXPECT_EQ(owner_of(n.pac), hex20(owner.hash));
    EXPECT_EQ(n.p.stderr_text().find("imported snapshot 50"), std::string::npos);
    n.stop();
    EXPECT_TRUE(n.stdout_clean);
}

}  // namespace
