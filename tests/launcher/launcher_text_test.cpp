// The launcher's options and the texts it reads and writes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/launcher.h"

namespace {

// Result of one launcher_parse run: its return code, the options it filled, and everything it
// wrote to its error stream.
struct Parsed {
    int rc;
    LauncherOptions o;
    std::string err;
};

// Runs launcher_parse on args as if they were typed after the program name. The error stream is
// captured in memory and normal output is discarded. The return codes the tests rely on are 0 for
// a usable command line, 1 for --help and --version, and 2 for any refused line.
Parsed parse(std::vector<std::string> args) {
    // argv[0] is the program name, so the parser sees the test's own arguments from index 1 on.
    args.insert(args.begin(), "vantor");
    std::vector<char*> argv;
    // The pointers aim into args' own strings, so args must stay alive and unchanged until
    // launcher_parse returns.
    for (std::string& a : args) argv.push_back(a.data());
    Parsed p;
    char* buf = nullptr;
    size_t len = 0;
    // open_memstream grows buf as the parser writes, and buf and len may only be read once the
    // stream has been flushed or closed.
    FILE* err = open_memstream(&buf, &len);
    FILE* out = std::fopen("/dev/null", "w");
    p.rc = launcher_parse(static_cast<int>(argv.size()), argv.data(), &p.o, out, err);
    // Closing err before the assign publishes the final buf and len; reading them earlier could
    // miss text still buffered.
    std::fclose(err);
    std::fclose(out);
    p.err.assign(buf, len);
    // The memstream buffer comes from malloc and belongs to the caller once the stream is closed.
    std::free(buf);
    return p;
}

TEST(LauncherOptions, AcceptsTheDocumentedFormsAndRefusesTheRest) {
    Parsed p = parse({"--data", "/tmp/d"});
    ASSERT_EQ(p.rc, 0) << p.err;
    // Without --coin, the coin list holds tbk alone.
    EXPECT_EQ(p.o.coins, std::vector<std::string>{"tbk"});

    // Seeds prefixed with "doge=" go to seeds_doge, while a bare list goes to seeds. --screenshot
    // takes the next two words as URL and file, and "both" expands to tbk then doge, in that
    // order.
    p = parse({"--data", "d", "--coin", "both", "--seeds", "doge=10.0.0.1:22556", "--seeds", "127.0.0.1:1",
               "--headless", "--screenshot", "https://shop.tobr/", "s.png", "--sync-wait", "5"});
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.o.coins, (std::vector<std::string>{"tbk", "doge"}));
    EXPECT_EQ(p.o.seeds_doge, "10.0.0.1:22556");
    EXPECT_EQ(p.o.seeds, "127.0.0.1:1");
    EXPECT_EQ(p.o.shot_url, "https://shop.tobr/");
    EXPECT_EQ(p.o.shot_file, "s.png");
    EXPECT_EQ(p.o.sync_wait_s, 5);

    // Help and version stop with code 1, which is distinct from success (0) and from the error
    // code 2.
    EXPECT_EQ(parse({"--help"}).rc, 1);
    EXPECT_EQ(parse({"--version"}).rc, 1);
    // Each refused line pairs its arguments with text the error must contain. The last entry has a
    // third word after --screenshot's URL and file.
    struct Bad {
        std::vector<std::string> args;
        const char* says;
    } bad[] = {
        {{}, "--data is required"},
        {{"--data"}, "--data needs a directory"},
        {{"--data", "d", "--coin", "btc"}, "--coin must be tbk, doge or both"},
        {{"--data", "d", "--screenshot", "https://x.tobr/"}, "--screenshot needs a URL and a file"},
        {{"--data", "d", "--sync-wait", "-1"}, "--sync-wait must be"},
        {{"--data", "d", "--frobnicate"}, "unknown option \"--frobnicate\""},
        {{"--data", "d", "--screenshot", "https://a.tobr/", "f.png", "https://b.tobr/"}, "either --screenshot or"},
    };
    for (const Bad& b : bad) {
        const Parsed r = parse(b.args);
        EXPECT_EQ(r.rc, 2) << b.says;
        // For every refusal, both the specific reason and the usage text must reach the error
        // stream.
        EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: vantor"), std::string::npos);
    }
}

TEST(LauncherLines, ReadyAndStatusLinesAsTheNodePrintsThem) {
    NodeReady r;
    // A ready line carries the node's coin, domain and listening ports, and zell_api 0 is
    // accepted.
    ASSERT_TRUE(launcher_parse_ready(
        "{\"event\":\"ready\",\"coin\":\"tbk\",\"tld\":\"tobr\",\"dns\":15353,\"proxy\":8443,\"pac\":8444,\"pf\":8445,"
        "\"zell_api\":0}",
        &r));
    EXPECT_EQ(r.coin, "tbk");
    EXPECT_EQ(r.tld, "tobr");
    EXPECT_EQ(r.pac, 8444);
    EXPECT_EQ(r.proxy, 8443);
    // A line whose event is status is not a ready line, so the ready parser returns false.
    EXPECT_FALSE(launcher_parse_ready("{\"event\":\"status\",\"coin\":\"tbk\"}", &r));

    // The node reports peer_height 500 and best_known_height 480. The parsed best comes out as
    // 500, so progress is measured against peer_height.
    const std::string syncing =
        "{\"event\":\"status\",\"coin\":\"tbk\",\"height\":120,\"peer_height\":500,\"activation\":0,\"engine\":1,"
        "\"pass_active\":1,\"passes\":0,\"peers_known\":1,\"peers_orbalt\":0,\"conns\":0,\"zell_ok\":0,"
        "\"zell_fail\":0,\"listen\":\"off\",\"listen_port\":0,\"listen_errno\":0,\"listen_error\":\"\","
        "\"state\":\"syncing\",\"sync_pct\":24.0,\"peers_in\":0,\"peers_out\":1,\"data_dir\":\"/d/tbk\",\"lazy\":0,"
        "\"namespace_synced\":false,\"zones_cached\":0,\"zones_loading\":0,\"zones_failed\":0,"
        "\"namespace_sync_basis\":\"none\",\"best_known_height\":480}";
    NodeProgress a;
    ASSERT_TRUE(launcher_parse_status(syncing, &a));
    EXPECT_EQ(a.height, 120);
    EXPECT_EQ(a.best, 500);
    EXPECT_FALSE(a.ns_synced);
    EXPECT_EQ(a.peers_out, 1);

    // b copies a's peer counts and best, changing only what the ready branch of the text reads.
    NodeProgress b = a;
    b.coin = "doge";
    b.state = "ready";
    b.height = 900;
    b.ns_synced = true;
    b.basis = "offline";
    // Each node renders as its coin, a colon and a state phrase, and nodes are joined by two
    // spaces, a bar and two spaces. A syncing node shows height/best with the percentage to one
    // decimal. A ready node shows its height. Basis offline adds its reason after "namespace
    // synced".
    EXPECT_EQ(launcher_progress_text({a, b}),
              "tbk: syncing 120/500 (24.0%) \xC2\xB7 namespace not synced yet \xC2\xB7 peers 0 in, 1 out  |  "
              "doge: chain at height 900 \xC2\xB7 namespace synced (offline: no peer to compare with) \xC2\xB7 "
              "peers 0 in, 1 out");
}

// Decodes standard base64 with OpenSSL; invalid input yields an empty string.
std::string unbase64(const std::string& in) {
    // Decoded output is never longer than the input, so in.size() bytes is enough room.
    std::string out(in.size(), '\0');
    // EVP_DecodeBlock returns 3 bytes per 4 input characters, counting padding, and -1 on bad
    // input.
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    // The length includes the zero bytes that padding produces; for example, input ending in "=="
    // yields two trailing zeros, which the loop after this strips.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
}

// The script the browser gets, decoded; "" when none was made.
std::string pac_script(const std::vector<NodeReady>& nodes, bool combined, std::string* why) {
    // launcher_pac_url fills why when it returns no URL.
    const std::string url = launcher_pac_url(nodes, combined, why);
    const std::string prefix = "data:application/x-ns-proxy-autoconfig;base64,";
    // A non-empty URL without the data: prefix is returned as a message that matches none of the
    // expected fragments, so the test fails and shows it.
    if (url.rfind(prefix, 0) != 0) return url.empty() ? "" : "not a data: URL: " + url;
    return unbase64(url.substr(prefix.size()));
}

TEST(LauncherBrowser, ProxyScriptAndCommandLine) {
    // The last port of each node is the one the script's PROXY lines point to: 41001 and 42001.
    const NodeReady tbk{"tbk", "tobr", 0, 41000, 41001}, doge{"doge", "doge", 0, 42000, 42001};
    const std::string to_tbk = "dnsDomainIs(host, \".tobr\"))\n    return \"PROXY 127.0.0.1:41001\"";
    const std::string to_doge = "dnsDomainIs(host, \".doge\"))\n    return \"PROXY 127.0.0.1:42001\"";
    const std::string doge_to_tbk = "dnsDomainIs(host, \".doge\"))\n    return \"PROXY 127.0.0.1:41001\"";
    // Each variant breaks one thing. no_door has pac 0, no_gateway has proxy 0, and odd_tld's
    // domain holds quotes and a second PROXY return that must not reach the script.
    NodeReady no_door = tbk, no_gateway = tbk, odd_tld = tbk;
    no_door.pac = 0;
    no_gateway.proxy = 0;
    odd_tld.tld = "tobr\")) return \"PROXY 10.0.0.1:1";
    struct Case {
        const char* what;
        std::vector<NodeReady> nodes;
        bool combined;
        std::vector<std::string> has;  // empty: no script, `why` holds the start of the reason
        std::string why;
    } cases[] = {
        {"one node", {tbk}, false, {to_tbk}, ""},
        {"one node, fixed ports", {tbk}, true, {to_tbk}, ""},
        {"two nodes", {tbk, doge}, false, {to_tbk, to_doge}, ""},
        // A front door on the fixed ports serves both domains.
        {"two nodes, fixed ports", {tbk, doge}, true, {to_tbk, doge_to_tbk}, ""},
        {"front door not up", {no_door}, true, {}, "the tbk node's PAC front door is not up (port 0)"},
        {"one of two front doors not up", {no_door, doge}, false, {}, "the tbk node's PAC front door"},
        {"gateway not up", {no_gateway}, false, {}, "the tbk node's gateway is not up (port 0)"},
        {"a domain that is no label", {odd_tld}, false, {}, "the tbk node named an unusable domain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        const std::string script = pac_script(c.nodes, c.combined, &why);
        if (c.has.empty()) {
            EXPECT_EQ(script, "");
            // why need only start with the expected text, so trailing detail may vary.
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
            continue;
        }
        for (const std::string& h : c.has) EXPECT_NE(script.find(h), std::string::npos) << script;
        // Every script ends unmatched hosts with a DIRECT return.
        EXPECT_NE(script.find("return \"DIRECT\""), std::string::npos) << script;
        // Nothing but the nodes' own ports.
        EXPECT_EQ(script.find("8444"), std::string::npos) << script;
    }

    LauncherOptions o;
    o.shot_url = "https://shop.tobr/";
    o.shot_file = "/tmp/s.png";
    // The true argument together with a screenshot request yields --no-sandbox and --headless, and
    // the target URL comes last.
    const std::vector<std::string> a = launcher_browser_args(o, "/d/browser/profile", "http://127.0.0.1:1/proxy.pac", true);
    auto has = [&a](const std::string& s) { return std::find(a.begin(), a.end(), s) != a.end(); };
    for (const char* s : {"--user-data-dir=/d/browser/profile", "--proxy-pac-url=http://127.0.0.1:1/proxy.pac",
                          "--no-sandbox", "--headless", "--screenshot=/tmp/s.png"})
        EXPECT_TRUE(has(s)) << s;
    EXPECT_EQ(a.back(), "https://shop.tobr/");
    o = LauncherOptions{};
    // Default options with false give neither of those two flags.
    const std::vector<std::string> w = launcher_browser_args(o, "/p", "http://127.0.0.1:1/proxy.pac", false);
    EXPECT_EQ(std::find(w.begin(), w.end(), std::string("--headless")), w.end());
    EXPECT_EQ(std::find(w.begin(), w.end(), std::string("--no-sandbox")), w.end());

    // The certificate file name differs per coin and ends in that coin's domain.
    EXPECT_EQ(launcher_root_cert_name("tbk"), "orbalt-root-tobr.crt");
    EXPECT_EQ(launcher_root_cert_name("doge"), "halvik-root-doge.crt");
}

}  // namespace
