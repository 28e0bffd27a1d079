// The web gateway as a person meets it: a real node process on an index in
// which a key owns "shop", its zone published with the owner's zone tool,
// two TLS origins in network namespaces of their own, and then curl,
// openssl s_client and headless Chromium going through the node's proxy
// auto-configuration front door and its TLS gateway.
//
// shop.tobr      A -> the first origin, TLSA pins the first origin's key
// bad.shop.tobr  A -> the second origin, TLSA pins the first origin's key
//                (so the origin that answers presents a key nobody published)
// nobody.tobr    no owner
//
// Chromium runs inside a network namespace that has nothing but loopback;
// the only thing it can reach there is a forwarder to the node's front door,
// so whatever it might try besides the *.tobr pages has nowhere to go.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/forge.h"
#include "support/forge_index.h"
#include "support/confined_browser.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/require.h"

namespace {

const std::string kZoneTool = std::string(VANTOR_BIN_DIR) + "/tools/vantor-zone";
const char* const kOriginPage = NETNS_ORIGIN_PAGE;
const char kMismatchTitle[] = "Origin key does not match its published pin";

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Proxy settings of the environment must not steer the tools.
const std::vector<std::string> kNoProxyEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                              "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

// The numeric value of "key":N in a JSON line; -1 when absent.
long long json_int(const std::string& line, const std::string& key) {
    const auto p = line.find("\"" + key + "\":");
    if (p == std::string::npos) return -1;
    return std::atoll(line.c_str() + p + key.size() + 3);
}

// ---- the site and the node -------------------------------------------------

struct Site {
    NetnsOrigin good, other;
    std::string data, coin_dir, idx, store, sec, root_crt;
    ChildProcess node;
    int gateway = 0, pac = 0;
    int nops = 0;

    ~Site() {
        node.close_stdin();
        int status = -1;
        if (!node.wait(15000, &status)) node.signal(SIGKILL);
        if (!data.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(data, ec);
        }
    }

    ProgramResult zone(std::vector<std::string> args) {
        args.insert(args.begin(), "vantor-zone");
        return run_program(kZoneTool, args);
    }

    // Signs a record with the owner's key and admits it into the node's zone
    // store; "" or what went wrong.
    std::string publish(const std::vector<std::string>& put_args) {
        std::vector<std::string> args = {"put", sec};
        args.insert(args.end(), put_args.begin(), put_args.end());
        const std::string file = data + "/op" + std::to_string(nops++);
        args.insert(args.end(), {"--db", idx, "-o", file});
        const ProgramResult put = zone(args);
        if (put.status != 0) return "put " + put_args[0] + ": " + put.err;
        const ProgramResult admit = zone({"admit", store, file, "--db", idx});
        if (admit.status != 0) return "admit " + put_args[0] + ": " + admit.out + admit.err;
        return "";
    }

    // Everything up to a node whose first sync pass is done; "" on success.
    // *skip is set instead when this machine cannot run the test.
    std::string build(std::string* skip) {
        if (!std::filesystem::exists(kZoneTool)) return kZoneTool + " is not built";
        if (!std::filesystem::exists(VANTOR_NODE_BIN)) return std::string(VANTOR_NODE_BIN) + " is not built";
        std::string why;
        if (!good.start(&why) || !other.start(&why)) {
            *skip = "no network namespace origin: " + why;
            return "";
        }

        std::string tmpl = testing::TempDir() + "browser_e2e_XXXXXX";
        if (!::mkdtemp(tmpl.data())) return "mkdtemp failed";
        data = tmpl;
        coin_dir = data + "/tbk";
        std::filesystem::create_directories(coin_dir);
        idx = coin_dir + "/tbk.db";
        store = coin_dir + "/dns-tbk.db";
        sec = data + "/owner.sec";
        root_crt = coin_dir + "/orbalt-root-tobr.crt";

        const ProgramResult kg = zone({"keygen", sec});
        if (kg.status != 0) return "keygen: " + kg.err;
        ForgeKey key;
        if (!forge_key_from_secret_file(sec, &key)) return "cannot read the owner key";
        const ForgeIndexResult f = forge_index_with_claim(idx, "shop", key);
        if (!f.ok) return "forge index: " + f.error;

        for (const std::vector<std::string>& rec : std::vector<std::vector<std::string>>{
                 {"shop", "A", good.origin_addr},
                 {"_443._tcp.shop", "tlsa", "3", "1", "1", good.spki_hex},
                 {"bad.shop", "A", other.origin_addr},
                 {"_443._tcp.bad.shop", "tlsa", "3", "1", "1", good.spki_hex},
             }) {
            const std::string e = publish(rec);
            if (!e.empty()) return e;
        }

        const int seed_port = unused_loopback_port();
        if (seed_port == 0) return "no closed loopback port";
        if (!node.start(VANTOR_NODE_BIN,
                        {"vantor-node", "--data", data, "--only", "tbk", "--stdio", "--ephemeral-ports", "--no-listen",
                         "--seeds", "127.0.0.1:" + std::to_string(seed_port)},
                        {"VANTOR_NODE_CHAIN=regtest"}))
            return "cannot start the node";
        std::string line;
        bool ready = false;
        while (!ready && node.read_line(&line, 30000))
            if (contains(line, "\"event\":\"ready\"")) {
                ready = true;
                gateway = static_cast<int>(json_int(line, "proxy"));
                pac = static_cast<int>(json_int(line, "pac"));
            }
        if (gateway <= 0 || pac <= 0)
            return "no ready line with gateway ports (" + line + "); stderr:\n" + node.stderr_text();
        // The engine's first pass (no peer answers) must leave the folded
        // index alone; let it finish before anything is asked.
        long long passes = 0;
        const int64_t deadline = platform_mono_ms() + 60000;
        while (passes < 1 && platform_mono_ms() < deadline && node.read_line(&line, 10000))
            passes = json_int(line, "passes");
        if (passes < 1) return "no sync pass finished; stderr:\n" + node.stderr_text();
        if (!std::filesystem::exists(root_crt)) return "the node wrote no root at " + root_crt;
        return "";
    }

    // Status lines printed so far are dropped; then a fresh one is asked for.
    std::string fresh_status() {
        std::string line;
        while (node.read_line(&line, 1)) {
        }
        node.write_stdin("{\"cmd\":\"status\"}\n");
        while (node.read_line(&line, 10000))
            if (contains(line, "\"event\":\"status\"")) return line;
        return "";
    }
};

class BrowserE2e : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN);
        site_ = std::make_unique<Site>();
        error_ = site_->build(&skip_);
    }
    static void TearDownTestSuite() { site_.reset(); }

    void SetUp() override {
        if (!skip_.empty()) SKIP_OR_FAIL(skip_);
        ASSERT_TRUE(error_.empty()) << error_;
    }

    static std::unique_ptr<Site> site_;
    static std::string skip_, error_;
};

std::unique_ptr<Site> BrowserE2e::site_;
std::string BrowserE2e::skip_;
std::string BrowserE2e::error_;

TEST_F(BrowserE2e, FrontDoorAndGatewayServeTheSiteAndExplainRefusals) {
    const std::string curl = find_program("curl");
    if (curl.empty()) SKIP_OR_FAIL("curl not installed");
    Site& s = *site_;
    const std::string before = s.fresh_status();
    ASSERT_FALSE(before.empty()) << s.node.stderr_text();

    struct Case {
        std::string url;
        std::string status_line;
        std::vector<std::string> body;
    } cases[] = {
        {"https://shop.tobr/", "HTTP/1.1 200 OK", {kOriginPage}},
        {"https://bad.shop.tobr/",
         std::string("HTTP/1.0 502 ") + kMismatchTitle,
         // The page shows the pin the owner published and the key the
         // origin actually presented.
         {"verify=65", "origin presented spki-sha256 " + s.other.spki_hex, s.good.spki_hex,
          s.other.origin_addr + ":443"}},
        {"https://nobody.tobr/", "HTTP/1.0 404 No such name on the chain", {"no zone published for this name"}},
        // Plain HTTP for a served name is sent to HTTPS by the front door.
        {"http://shop.tobr/a/b?c", "HTTP/1.1 301 Moved Permanently", {"Location: https://shop.tobr/a/b?c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const ProgramResult r =
            run_program(curl,
                        {"curl", "-sS", "-i", "--max-time", "30", "--proxy", "http://127.0.0.1:" + std::to_string(s.pac),
                         "--cacert", s.root_crt, c.url},
                        kNoProxyEnv, 40000);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.status, 0) << r.err;
        // After the proxy's own "200 Connection established" for HTTPS.
        EXPECT_TRUE(contains(r.out, c.status_line + "\r\n")) << r.out.substr(0, 2000) << "\nnode stderr:\n"
                                                             << s.node.stderr_text();
        for (const std::string& text : c.body) EXPECT_TRUE(contains(r.out, text)) << text << "\n" << r.out.substr(0, 4000);
    }

    // Straight to the gateway port: the leaf names the host and chains to
    // the node's root.
    {
        const std::string openssl = find_program("openssl");
        ASSERT_FALSE(openssl.empty());
        ChildProcess sc;
        ASSERT_TRUE(sc.start(openssl, {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(s.gateway),
                                       "-servername", "shop.tobr", "-CAfile", s.root_crt, "-verify_return_error",
                                       "-verify_hostname", "shop.tobr", "-ign_eof", "-crlf"}));
        sc.write_stdin("GET / HTTP/1.0\n\n");
        sc.close_stdin();
        int status = -1;
        if (!sc.wait(30000, &status)) sc.signal(SIGKILL);
        const std::string out = sc.stdout_rest();
        EXPECT_EQ(status, 0) << sc.stderr_text();
        EXPECT_TRUE(contains(out, "Verify return code: 0 (ok)")) << out;
        EXPECT_TRUE(contains(out, "subject=CN = shop.tobr")) << out;
        EXPECT_TRUE(contains(out, "issuer=CN = orbalt .tobr root CA")) << out;
        EXPECT_TRUE(contains(out, kOriginPage)) << out;
    }

    // The status line counts what the gateway did: four leaves minted, two
    // connections relayed, two refused (the redirect never reached it).
    const std::string after = s.fresh_status();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(json_int(after, "conns") - json_int(before, "conns"), 4) << before << "\n" << after;
    EXPECT_EQ(json_int(after, "zell_ok") - json_int(before, "zell_ok"), 2) << after;
    EXPECT_EQ(json_int(after, "zell_fail") - json_int(before, "zell_fail"), 2) << after;
}

TEST_F(BrowserE2e, HeadlessChromiumShowsTheSiteAndTheRefusalPage) {
    const std::string chromium = find_program("chromium");
    const std::string certutil = find_program("certutil");
    if (chromium.empty()) SKIP_OR_FAIL("chromium not installed");
    if (certutil.empty()) SKIP_OR_FAIL("certutil (libnss3-tools) not installed");
    Site& s = *site_;

    // The browser trusts the node's root through its NSS database, as a
    // user who imported it would.
    const std::string home = s.data + "/home";
    const std::string nssdb = "sql:" + home + "/.pki/nssdb";
    std::filesystem::create_directories(home + "/.pki/nssdb");
    ProgramResult r = run_program(certutil, {"certutil", "-N", "-d", nssdb, "--empty-password"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = run_program(certutil, {"certutil", "-A", "-d", nssdb, "-n", "orbalt .tobr root CA", "-t", "C,,", "-i", s.root_crt});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    LoopbackOnlyNamespace ns;
    std::string why;
    if (!ns.start(s.pac, &why)) SKIP_OR_FAIL("no namespace for the browser: " << why);

    const std::string ip = find_program("ip");
    auto browse = [&](const std::vector<std::string>& extra, const std::string& url) {
        std::vector<std::string> args = {
            "ip", "netns", "exec", ns.name(), chromium,
            "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
            "--user-data-dir=" + s.data + "/profile",
            "--proxy-pac-url=http://127.0.0.1:" + std::to_string(s.pac) + "/proxy.pac",
            // No name is ever looked up: the pages go through the proxy.
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-default-apps", "--disable-extensions",
            "--disable-breakpad", "--disable-client-side-phishing-detection", "--disable-domain-reliability",
            "--no-pings", "--metrics-recording-only",
            "--disable-features=OptimizationHints,MediaRouter,Translate,AutofillServerCommunication,"
            "CertificateTransparencyComponentUpdater,DialMediaRouteProvider",
            "--window-size=1280,1100"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        std::vector<std::string> env = kNoProxyEnv;
        env.push_back("HOME=" + home);
        return run_program(ip, args, env, 60000);
    };

    r = browse({"--dump-dom"}, "https://shop.tobr/");
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 4000);
    EXPECT_TRUE(contains(r.out, kOriginPage)) << r.out.substr(0, 2000) << "\n" << r.err.substr(0, 4000)
                                              << "\nnode stderr:\n" << s.node.stderr_text();

    r = browse({"--dump-dom"}, "https://bad.shop.tobr/");
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_TRUE(contains(r.out, kMismatchTitle)) << r.out.substr(0, 2000) << "\n" << r.err.substr(0, 4000);
    EXPECT_TRUE(contains(r.out, "origin presented spki-sha256 " + s.other.spki_hex)) << r.out.substr(0, 4000);
    EXPECT_FALSE(contains(r.out, kOriginPage));

    // What the person sees, kept for review.
    const std::filesystem::path artifacts = std::filesystem::path(VANTOR_BIN_DIR) / "artifacts";
    std::filesystem::create_directories(artifacts);
    const std::string shot = (artifacts / "gateway-refusal.png").string();
    std::filesystem::remove(shot);
    r = browse({"--screenshot=" + shot, "--hide-scrollbars"}, "https://bad.shop.tobr/");
    ASSERT_TRUE(r.finished) << r.err;
    const std::string png = read_file(shot);
    ASSERT_GT(png.size(), 8u) << "no screenshot written; " << r.err.substr(0, 4000);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::printf("refusal page screenshot: %s\n", shot.c_str());
}

}  // namespace
