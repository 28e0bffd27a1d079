// The status page, the name page and the metrics of a real node process
// that runs as a service runs it (no --stdio) and follows a forged chain
// from a fake coin peer: the metrics parsed by the Prometheus client's own
// text parser, with counters that move as the node works, and the pages in
// headless Chromium confined to a namespace whose only way out is the
// node's front door.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chain/coins.h"
#include "platform/platform.h"
#include "support/confined_browser.h"
#include "support/fake_peer.h"
#include "support/forge.h"
#include "support/forge_index.h"
#include "support/process.h"
#include "support/require.h"

namespace {

// Path to the zone tool, which the fixture runs for keygen, put and admit.
const std::string kZoneTool = std::string(VANTOR_BIN_DIR) + "/tools/vantor-zone";
// TXT record value full of markup; the name page must later show it as escaped text, never as
// elements.
const char kTxt[] = "<b>bold</b> & <script>alert(1)</script>";

// Debian's interpreter, where Debian's parser is installed (a python3
// earlier on the PATH may not have it).
std::string debian_python() {
    // Prefers /usr/bin/python3 over whatever python3 is first on the PATH; an empty result is what
    // the metrics test treats as python3 being absent.
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : find_program("python3");
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }


// Sends one HTTP/1.1 GET with Connection: close, so reading to end-of-stream stops when the server
// closes, and returns the raw reply with status line and headers, or "" if the connect fails. The
// host argument lets a test send a foreign Host header.
std::string http_get(int port, const std::string& path, const std::string& host = "127.0.0.1") {
    UniqueFd fd(loopback_connect(port));
    if (!fd.valid()) return "";
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    ::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
    return read_to_end(fd.get());
}

// The integer after `key` in a diagnostic line; 0 when absent.
int after(const std::string& text, const std::string& key) {
    const size_t p = text.find(key);
    return p == std::string::npos ? 0 : std::atoi(text.c_str() + p + key.size());
}

// Samples of a metrics exposition as the Prometheus client reads it:
// "name{label=\"v\",...}" -> value, plus "TYPE family" -> type.
std::map<std::string, double> parse_metrics(const std::string& text, std::string* err) {
    // The script prints one "TYPE family code" line per family (counter 1, gauge 2, anything else
    // 0), then one line per sample with labels sorted by name. Sorting makes keys match the
    // literal strings the tests look up. The client names a counter family without its _total
    // suffix, so the samples are vantor_sync_passes_total but the type key is "TYPE
    // vantor_sync_passes".
    const char* script =
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "for fam in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
        "    print('TYPE ' + fam.name, {'counter': 1, 'gauge': 2}.get(fam.type, 0))\n"
        "    for s in fam.samples:\n"
        "        labels = ','.join('%s=\"%s\"' % kv for kv in sorted(s.labels.items()))\n"
        "        print(s.name + ('{' + labels + '}' if labels else ''), repr(float(s.value)))\n";
    std::map<std::string, double> out;
    ScratchDir dir("metrics");
    const std::string file = dir.path + "/m.txt";
    // The exposition goes through a file because the script reads sys.argv[1].
    std::ofstream(file) << text;
    const ProgramResult r = run_program(debian_python(), {"python3", "-c", script, file});
    // On a parser failure err gets the script's stderr and the map stays empty; callers check err
    // before using the map.
    if (r.status != 0) {
        *err = r.err;
        return out;
    }
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // The value follows the last space, since a label value may itself contain spaces; "TYPE
        // vantor_chain_height 2" becomes key "TYPE vantor_chain_height" with value 2.
        const size_t sp = line.rfind(' ');
        if (sp != std::string::npos) out[line.substr(0, sp)] = std::atof(line.c_str() + sp + 1);
    }
    return out;
}


// One node process, its scratch data, forged chain and fake peer, shared by every test in the
// suite; build() fills the fields and reads the front-door and DNS ports from the node's log.
struct Node {
    ScratchDir dir{"status_page"};
    std::string idx, store, sec, owner_hex;
    ForgeChain chain;
    Hash256 start{};
    size_t folded = 0;    // blocks the index holds before the node starts
    // The peer speaks with the regtest coin's network magic, matching VANTOR_NODE_CHAIN=regtest
    // given to the node.
    FakePeer peer{idx_coin_by_name("regtest")->magic};
    ChildProcess node;
    int pac = 0, dns = 0;

    // SIGTERM first with up to 15 s to exit, then SIGKILL; the peer is stopped only after the node
    // is down.
    ~Node() {
        node.signal(SIGTERM);
        int status = -1;
        if (!node.wait(15000, &status)) node.signal(SIGKILL);
        peer.stop();
    }

    ProgramResult zone(std::vector<std::string> args) {
        // Prepends argv[0], so callers pass only the subcommand and its arguments.
        args.insert(args.begin(), "vantor-zone");
        return run_program(kZoneTool, args);
    }

    // A chain in which the owner claims "shop", folded into the index, the
    // name's records published, and 30 blocks more that only the peer has.
    std::string build() {
        // An empty path means the scratch directory could not be made; every later path would be
        // relative.
        if (dir.path.empty()) return "no scratch directory";
        const std::string coin_dir = dir.path + "/tbk";
        std::filesystem::create_directories(coin_dir);
        // Index and name store sit in a "tbk" directory under --data, the coin the node is limited
        // to with --only tbk.
        idx = coin_dir + "/tbk.db";
        store = coin_dir + "/dns-tbk.db";
        sec = dir.path + "/owner.sec";
        if (zone({"keygen", sec}).status != 0) return "keygen failed";
        ForgeKey key;
        if (!forge_key_from_secret_file(sec, &key)) return "cannot read the owner key";
        // Hex of the owner key hash, which the name page must later show.
        owner_hex = forge_to_hex(ForgeBytes(key.hash.begin(), key.hash.end()));

        chain = ForgeChain::regtest();
        // Blocks handed to the peer are counted from this starting tip.
        start = chain.tip;
        chain.time = static_cast<uint32_t>(std::time(nullptr) - 6 * 3600);
        chain.add_empty(12);
        const Hash256 secret{42};
        ForgeTx commit, claim;
        commit.salt = 1;
        // The commit block carries a commitment over the secret, "shop" and the owner hash; the
        // claim in the next block reveals the secret and the name.
        commit.spend_key(key).carrier(forge_commit(forge_commitment(secret, "shop", key.hash)));
        chain.add_block({commit});
        claim.salt = 2;
        claim.spend_key(key).carrier(forge_claim(secret, "shop"), 10);
        chain.add_block({claim});
        // 12 empty blocks, commit, claim and 2 more: 16 blocks are added before the fold.
        chain.add_empty(2);
        const std::string e = forge_fold_into_index(idx, chain);
        if (!e.empty()) return "fold: " + e;
        // Recorded before the 30 extra blocks, so the tests can tell the folded height from the
        // grown one.
        folded = chain.blocks.size();

        // For each record, put writes an operation file from the owner key, and admit takes it
        // into the store, checked against the index.
        int n = 0;
        for (const std::vector<std::string>& rec : std::vector<std::vector<std::string>>{
                 {"shop", "A", "192.0.2.7"}, {"shop", "TXT", kTxt}}) {
            const std::string file = dir.path + "/op" + std::to_string(n++);
            std::vector<std::string> args = {"put", sec};
            args.insert(args.end(), rec.begin(), rec.end());
            args.insert(args.end(), {"--db", idx, "-o", file});
            const ProgramResult put = zone(args);
            if (put.status != 0) return "put: " + put.err;
            const ProgramResult admit = zone({"admit", store, file, "--db", idx});
            if (admit.status != 0) return "admit: " + admit.out + admit.err;
        }
        // These 30 blocks exist only in the forged chain; the peer serves them after grow().
        chain.add_empty(30);

        // At first the peer has only what the index holds.
        peer.set_concurrent(true);
        // The peer first offers only the folded blocks, so the node has nothing new to sync until
        // grow().
        peer.set_chain(start, 0, std::vector<std::vector<uint8_t>>(chain.blocks.begin(), chain.blocks.begin() + folded));
        // As a service runs it: no --stdio, so the ports come from the log.
        if (!node.start(VANTOR_NODE_BIN,
                        {"vantor-node", "--data", dir.path, "--only", "tbk", "--ephemeral-ports", "--no-listen",
                         "--seeds", peer.addr()},
                        {"VANTOR_NODE_CHAIN=regtest"}))
            return "cannot start the node";
        // Both log lines must appear before the ports are parsed, since the DNS port is read from
        // the start line.
        if (!node.wait_stderr("PAC front door on 127.0.0.1:", 30000)) return "no front door:\n" + node.stderr_text();
        if (!node.wait_stderr(" a81_from=", 30000)) return "no start line:\n" + node.stderr_text();
        pac = after(node.stderr_text(), "PAC front door on 127.0.0.1:");
        dns = after(node.stderr_text(), "tld=tobr dns=");
        if (pac <= 0 || dns <= 0) return "no ports in:\n" + node.stderr_text();
        return "";
    }

    // Lets the peer serve the rest of the chain.
    void grow() { peer.set_chain(start, 0, chain.blocks); }

    // Polls the metrics until `pred` holds for them (or 3 minutes pass: a
    // pass waits up to 20 s for the next, longer on a busy machine).
    std::map<std::string, double> metrics_when(const std::function<bool(std::map<std::string, double>&)>& pred,
                                               std::string* err) {
        std::map<std::string, double> m;
        // Polls every 500 ms for up to 180000 ms.
        const int64_t deadline = platform_mono_ms() + 180000;
        while (platform_mono_ms() < deadline) {
            const std::string reply = http_get(pac, "/metrics");
            const size_t body = reply.find("\r\n\r\n");
            if (body != std::string::npos) {
                m = parse_metrics(reply.substr(body + 4), err);
                // A parser error ends the wait at once with err set; a reply with no header/body
                // split is just retried.
                if (!err->empty()) return m;
                if (pred(m)) return m;
            }
            platform_sleep_ms(500);
        }
        *err = "gave up waiting; last metrics:";
        for (const char* k : {"vantor_chain_height", "vantor_chain_best_known_height", "vantor_sync_passes_total",
                              "vantor_sync_pass_active", "vantor_sync_blocks_connected_total",
                              "vantor_dns_responses_total{rcode=\"NOERROR\"}",
                              "vantor_dns_responses_total{rcode=\"NXDOMAIN\"}"})
            *err += std::string(" ") + k + "=" + std::to_string(m[k]);
        *err += "\nstderr:\n" + node.stderr_text();
        return m;
    }
};

// The node is built once per suite; a build failure is kept in error_ so each test fails in SetUp
// with that message.
class StatusPageE2e : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Writes to a socket the node has closed must not kill the test process.
        std::signal(SIGPIPE, SIG_IGN);
        node_ = std::make_unique<Node>();
        error_ = node_->build();
    }
    static void TearDownTestSuite() { node_.reset(); }
    void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

    static std::unique_ptr<Node> node_;
    static std::string error_;
};

std::unique_ptr<Node> StatusPageE2e::node_;
std::string StatusPageE2e::error_;

TEST_F(StatusPageE2e, MetricsParseAndCountersMoveAsTheNodeWorks) {
    // Each missing tool skips the test, or fails it, via SKIP_OR_FAIL.
    if (debian_python().empty()) SKIP_OR_FAIL("python3 not installed");
    const ProgramResult has = run_program(debian_python(), {"python3", "-c", "import prometheus_client"});
    if (has.status != 0) SKIP_OR_FAIL("python3-prometheus-client not installed");
    const std::string dig = find_program("dig");
    if (dig.empty()) SKIP_OR_FAIL("dig not installed");
    Node& n = *node_;
    const double folded_tip = double(n.folded);
    std::string err;

    // The sampler runs without --stdio: the index's height and a finished
    // pass show up.
    auto before = n.metrics_when(
        [&](auto& m) { return m["vantor_chain_height"] == folded_tip && m["vantor_sync_passes_total"] >= 1; }, &err);
    ASSERT_TRUE(err.empty()) << err;
    // Type keys use the family name, so the counter is looked up without _total.
    EXPECT_EQ(before["TYPE vantor_sync_passes"], 1);           // a counter
    EXPECT_EQ(before["TYPE vantor_chain_height"], 2);          // a gauge
    EXPECT_EQ(before["vantor_info{coin=\"tbk\",tld=\"tobr\"}"], 1);
    EXPECT_GT(before["process_resident_memory_bytes"], 1e6);
    EXPECT_GT(before["process_open_fds"], 3);

    // The chain grows and names are looked up.
    n.grow();
    // shop.tobr exists and should count as NOERROR, nobody.tobr as NXDOMAIN; dig exits 0 for both
    // because it got an answer.
    for (const char* q : {"shop.tobr", "nobody.tobr"}) {
        const ProgramResult r = run_program(
            dig, {"dig", "@127.0.0.1", "-p", std::to_string(n.dns), q, "TXT", "+time=3", "+tries=1"}, {}, 20000);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    const double tip = double(n.chain.blocks.size());
    auto after_m = n.metrics_when(
        [&](auto& m) {
            // Height reaches the full chain, a new pass has finished since the first snapshot, and
            // both DNS outcomes have been counted.
            return m["vantor_chain_height"] == tip &&
                   m["vantor_sync_passes_total"] > before["vantor_sync_passes_total"] &&
                   m["vantor_dns_responses_total{rcode=\"NXDOMAIN\"}"] >= 1 &&
                   m["vantor_dns_responses_total{rcode=\"NOERROR\"}"] >= 1;
        },
        &err);
    ASSERT_TRUE(err.empty()) << err;
    EXPECT_GT(after_m["vantor_sync_blocks_connected_total"], before["vantor_sync_blocks_connected_total"]);
    EXPECT_EQ(after_m["vantor_chain_best_known_height"], tip);
    // Progress is 1.0 once the height equals the best known height, both being the full tip.
    EXPECT_EQ(after_m["vantor_sync_progress_ratio"], 1.0);
    EXPECT_GT(after_m["vantor_dns_responses_total{rcode=\"NOERROR\"}"],
              before["vantor_dns_responses_total{rcode=\"NOERROR\"}"]);
    EXPECT_GE(after_m["vantor_zone_names"], 1);
}

TEST_F(StatusPageE2e, ChromiumShowsTheStatusAndANamePage) {
    const std::string chromium = find_program("chromium");
    if (chromium.empty()) SKIP_OR_FAIL("chromium not installed");
    Node& n = *node_;
    // Grows the chain itself, so this test does not depend on the metrics test having run first.
    n.grow();
    std::string err;
    const double tip = double(n.chain.blocks.size());
    n.metrics_when([&](auto& m) { return m["vantor_chain_height"] == tip; }, &err);
    ASSERT_TRUE(err.empty()) << err;
    platform_sleep_ms(2500);   // a few samples for the charts

    // A page of another origin that rebinds its name to this machine
    // reads nothing.
    EXPECT_EQ(http_get(n.pac, "/status", "evil.example").rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    EXPECT_EQ(http_get(n.pac, "/name/shop", "evil.example").rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);

    LoopbackOnlyNamespace ns;
    std::string why;
    // Without a loopback-only namespace the browser is not run at all.
    if (!ns.start(n.pac, &why)) SKIP_OR_FAIL("no namespace for the browser: " << why);
    const std::string ip = find_program("ip");
    const std::string base = "http://127.0.0.1:" + std::to_string(n.pac);
    auto browse = [&](const std::vector<std::string>& extra, const std::string& url) {
        std::vector<std::string> args = {
            "ip", "netns", "exec", ns.name(), chromium,
            "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
            "--user-data-dir=" + n.dir.path + "/profile",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-default-apps", "--disable-extensions",
            "--disable-breakpad", "--no-pings", "--window-size=1280,1400"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        // Proxy variables are cleared so the browser goes straight to the node.
        std::vector<std::string> env = no_proxy_env();
        env.push_back("HOME=" + n.dir.path);
        return run_program(ip, args, env, 60000);
    };

    ProgramResult r = browse({"--dump-dom"}, base + "/status");
    ASSERT_TRUE(r.finished) << r.err;
    const std::string tip_text = std::to_string(n.chain.blocks.size());
    // The status page must show the tip as "N of N", N being the full chain length once the peer's
    // blocks are synced.
    EXPECT_TRUE(contains(r.out, tip_text + " of " + tip_text)) << r.out.substr(0, 3000) << r.err.substr(0, 2000);
    EXPECT_TRUE(contains(r.out, "100.0%"));
    EXPECT_TRUE(contains(r.out, "<polyline")) << "no chart drawn";
    // The dumped DOM must contain no script element.
    EXPECT_FALSE(contains(r.out, "<script"));

    r = browse({"--dump-dom"}, base + "/name/shop");
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_TRUE(contains(r.out, n.owner_hex)) << r.out.substr(0, 3000);
    EXPECT_TRUE(contains(r.out, "192.0.2.7"));
    // The owner's markup is text on the page, not markup.
    EXPECT_TRUE(contains(r.out, "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;script&gt;alert(1)&lt;/script&gt;"))
        << r.out.substr(0, 4000);
    EXPECT_FALSE(contains(r.out, "<b>bold</b>"));
    EXPECT_FALSE(contains(r.out, "<script"));
    // The page must note that "shop" has no origin address with a TLSA pin, since only A and TXT
    // records were published.
    EXPECT_TRUE(contains(r.out, "no origin address with a TLSA pin")) << r.out.substr(0, 4000);

    const std::filesystem::path artifacts = std::filesystem::path(VANTOR_BIN_DIR) / "artifacts";
    std::filesystem::create_directories(artifacts);
    // Screenshots of both pages go to the artifacts directory; the old file is removed first so a
    // stale screenshot cannot pass.
    for (const auto& [path, file] : {std::pair<std::string, std::string>{"/status", "status-page.png"},
                                     {"/name/shop", "name-page.png"}}) {
        const std::string shot = (artifacts / file).string();
        std::filesystem::remove(shot);
        r = browse({"--screenshot=" + shot, "--hide-scrollbars"}, base + path);
        ASSERT_TRUE(r.finished) << r.err;
        const std::string png = read_file(shot);
        ASSERT_GT(png.size(), 8u) << "no screenshot written; " << r.err.substr(0, 4000);
        // The first eight bytes must be the PNG file signature.
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        std::printf("%s screenshot: %s\n", path.c_str(), shot.c_str());
    }
}

}  // namespace
