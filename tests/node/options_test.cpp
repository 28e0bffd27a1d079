/*
 * Runs node_run in-process through run_node_inproc and checks its command-line handling. It covers
 * which inputs are refused, with what exact error text and status, and that help and version print
 * to standard output without starting anything. It also checks that accepted inputs run under
 * --stdio and set ORBALT_DNS_LISTEN from the listen flags, and how lazy-mode settings merge the
 * environment with flags. The parsing helpers are called directly at the end. Each test gets a
 * fresh temporary data directory from the fixture.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "node/options.h"
#include "platform/version.h"

namespace {

// Printed when --data is missing or empty. It is checked before the value of --only, so --only btc
// alone still gets this message.
const std::string kDataRequired = "vantor-node: --data is required (this process never uses ~/.orbalt)\n";
const std::string kOnly = "vantor-node: --only must be tbk or doge\n";
const std::string kListen = "vantor-node: --listen-port must be 1..65535 (use --no-listen to disable)\n";
const std::string kSeeds = "vantor-node: --seeds must be a comma list of host[:port] (max 255 chars)\n";
// Printed for an unknown option, a stray argument or a final --data with no value; it must match
// the node's usage text byte for byte.
const std::string kUsage =
    "usage: vantor-node --data <dir> --only tbk|doge [--ephemeral-ports] [--zell-api] [--stdio] "
    "[--seeds host[:port],...]\n"
    "       [--listen-port N | --no-listen] [--snapshot <dir> [--snapshot-sha256 <hex>]]\n"
    "       [--snapshot-url http://host[:port]/dl/snapshots/<coin> [--snapshot-pubkey <ed25519 b64|hex>]\n"
    "        [--snapshot-ca <CA file for https:// without a pinned key>]]\n"
    "       [--snapshot-verify] [--snapshot-status]  (fast-sync; all opt-in)\n"
    "       [--ibd-batch N (or env VANTOR_NODE_IBD_BATCH; 1..500 blocks per initial-download commit, 0 = off)]\n"
    "       [--lazy (or env VANTOR_NODE_LAZY=1) [--lazy-max-names N] [--lazy-max-mb N]\n"
    "        [--lazy-ttl S] [--lazy-empty-ttl S] [--lazy-max-stale S] [--lazy-wait-ms MS]\n"
    "        [--lazy-cache-dir DIR]]  (env VANTOR_NODE_LAZY_{MAX_NAMES,MAX_MB,TTL,EMPTY_TTL,\n"
    "        MAX_STALE,WAIT_MS,CACHE_DIR}; flags win)\n";
// Printed when --data is given without --only.
const std::string kTwoEngines =
    "vantor-node: two engines in one process are blocked by indexer globals:\n"
    "  idx_sync_stop\n  g_self_nonce\n  g_self_ip\n  s_parity\n  g_serve_mesh\n  g_conns\n  g_crawl\n"
    "  idx_self_seed\n  idx_sync_agent\n  idx_sync_peer_height\n  idx_sync_peer_agent\n"
    "  idx_sync_peer_services\n  idx_serve_stage_seq\n"
    "  mempool g_mu g_tbucket g_pbucket g_count g_bytes g_seen g_seen_head g_seen_n\n"
    "  net_policy g_ban g_nban\n  digest g_s\nPass --only tbk or --only doge.\n";
// The banner lazy mode prints when every setting is at its default. It goes to standard error
// before the --data check, so a run that then fails still shows it.
const std::string kDefaultBanner =
    "vantor-node: LAZY mode max_names=2048 max_mb=8 ttl=300s empty_ttl=60s max_stale=86400s wait=3000ms "
    "cache_dir=(data dir) svc_bit=0x1000000\n";

class NodeOptionsTest : public ::testing::Test {
protected:
    // Accepted runs set ORBALT_DNS_LISTEN in the real process environment, so it is cleared before
    // and after each test to keep tests independent.
    void SetUp() override {
        dir_ = make_temp_dir("opts");
        ASSERT_FALSE(dir_.empty());
        ::unsetenv("ORBALT_DNS_LISTEN");
    }
    void TearDown() override {
        remove_tree(dir_);
        ::unsetenv("ORBALT_DNS_LISTEN");
    }
    // "$D" in an argument stands for the test's data directory.
    std::vector<std::string> expand(std::vector<std::string> args) const {
        for (auto& a : args) {
            size_t at = a.find("$D");
            if (at != std::string::npos) a.replace(at, 2, dir_);
        }
        return args;
    }
    std::string dir_;
};

}  // namespace

TEST_F(NodeOptionsTest, RefusedInputs) {
    // An ordinary file: using it, or a path below it, as --data makes directory creation fail with
    // ENOTDIR and status 1, not the option-error status 2.
    const std::string file = dir_ + "/plain";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string err;
    };
    // Status 2 marks option errors and 1 a failure after the options were accepted. When --only is
    // given twice, the last value decides: tbk then btc is refused here, while btc then tbk is
    // accepted in the next test.
    const Case cases[] = {
        {{}, {}, 2, kDataRequired},
        {{}, {{"VANTOR_NODE_LAZY", "1"}}, 2, kDefaultBanner + kDataRequired},
        {{}, {{"VANTOR_NODE_LAZY", "0"}}, 2, kDataRequired},
        {{"--data"}, {}, 2, kUsage},
        {{"--only", "tbk", "--stdio", "--data"}, {}, 2, kUsage},
        {{"--data", "$D", "--only", "tbk", "--bogus"}, {}, 2, kUsage},
        {{"--data", "$D", "--only", "tbk", "extra"}, {}, 2, kUsage},
        {{"--data", "$D"}, {}, 2, kTwoEngines},
        {{"--data", "", "--only", "tbk"}, {}, 2, kDataRequired},
        {{"--only", "btc"}, {}, 2, kDataRequired},
        {{"--data", "$D", "--only", "btc"}, {}, 2, kOnly},
        {{"--data", "$D", "--only", ""}, {}, 2, kOnly},
        {{"--data", "$D", "--only", "tbk", "--only", "btc"}, {}, 2, kOnly},
        {{"--data", "$D", "--only", "tbk", "--listen-port", "0"}, {}, 2, kListen},
        {{"--data", "$D", "--only", "tbk", "--listen-port", "70000"}, {}, 2, kListen},
        {{"--data", "$D", "--only", "tbk", "--listen-port", "12x"}, {}, 2, kListen},
        {{"--data", "$D", "--only", "tbk", "--listen-port", ""}, {}, 2, kListen},
        {{"--data", "$D", "--only", "tbk", "--listen-port", "-5"}, {}, 2, kListen},
        {{"--data", "$D", "--only", "tbk", "--listen-port", "99999999999999999999"}, {}, 2, kListen},
        // Reported while scanning: before the missing --data and later junk.
        {{"--listen-port", "0", "--bogus"}, {}, 2, kListen},
        {{"--data", "$D", "--only", "tbk", "--seeds", ""}, {}, 2, kSeeds},
        // An empty key is no way to say "no key": it would accept unsigned indexes.
        {{"--data", "$D", "--only", "tbk", "--snapshot-url", "http://127.0.0.1:9/s", "--snapshot-pubkey", ""},
         {}, 2, "vantor-node: --snapshot-pubkey needs a key (omit the option for no key)\n"},
        {{"--data", "$D", "--only", "tbk", "--seeds", std::string(256, 'a')}, {}, 2, kSeeds},
        {{"--data", "$D", "--only", "tbk", "--seeds", "a.example b.example"}, {}, 2, kSeeds},
        {{"--data", "$D", "--only", "tbk", "--seeds", "a.example;touch"}, {}, 2, kSeeds},
        {{"--data", "$D", "--only", "tbk", "--seeds", "h\xc3\xa9.example"}, {}, 2, kSeeds},
        {{"--data", file + "/x", "--only", "tbk"}, {}, 1, "vantor-node mkdir: Not a directory\n"},
        {{"--data", file, "--only", "tbk"}, {}, 1, "vantor-node mkdir: Not a directory\n"},
        {{"--data", "$D/" + std::string(520, 'n'), "--only", "tbk"}, {}, 1,
         "vantor-node mkdir: File name too long\n"},
    };
    for (const Case& c : cases) {
        const auto args = expand(c.args);
        std::string label;
        // Each argument is cut to 40 characters so the 256- and 520-character cases keep failure
        // messages short.
        for (const auto& a : args) label += a.substr(0, 40) + " ";
        NodeRun r = run_node_inproc(args, node_services_default(), c.env);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.out, "") << label;
    }
    // None of the refused runs gets far enough to set ORBALT_DNS_LISTEN.
    EXPECT_EQ(::getenv("ORBALT_DNS_LISTEN"), nullptr);
}

// Asked for, help and the version go to standard output with status 0 and
// start nothing; a usage error still prints the usage on standard error.
TEST_F(NodeOptionsTest, HelpAndVersionOnStandardOutput) {
    const struct {
        std::vector<std::string> args;
        std::string out_prefix;
    } cases[] = {
        {{"--help"}, "Usage: vantor-node --data DIR --only tbk|doge [OPTION]...\n"},
        {{"--data", "$D", "--only", "tbk", "--help"}, "Usage: vantor-node"},
        {{"--version"}, "vantor-node " VANTOR_VERSION "\n"},
        {{"--only", "btc", "--version"}, "vantor-node " VANTOR_VERSION "\n"},
    };
    for (const auto& c : cases) {
        NodeServices svc = node_services_default();
        bool started = false;
        // Replaces the DNS start hook so any attempt to start an instance sets started; help and
        // version must leave it false.
        svc.dnsnet_start_inst = [&](const AppInstance*) {
            started = true;
            return "tbk";
        };
        NodeRun r = run_node_inproc(expand(c.args), svc);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(started);
    }
    // In the list below, the trailing spaces in "--snapshot " and "--lazy " stop them from
    // matching inside longer names such as --snapshot-url.
    const std::string help = run_node_inproc({"--help"}, node_services_default()).out;
    // Every option the scanner knows is documented.
    for (const char* opt : {"--data", "--only", "--seeds", "--listen-port", "--no-listen", "--ephemeral-ports",
                            "--zell-api", "--stdio", "--ibd-batch", "--snapshot ", "--snapshot-sha256", "--snapshot-url",
                            "--snapshot-pubkey", "--snapshot-ca", "--snapshot-verify", "--snapshot-status", "--lazy ",
                            "--lazy-max-names", "--lazy-max-mb", "--lazy-ttl", "--lazy-empty-ttl", "--lazy-max-stale",
                            "--lazy-wait-ms", "--lazy-cache-dir", "/metrics", "/status"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
    // An unknown option next to --help is still a usage error.
    NodeRun bad = run_node_inproc({"--help", "--bogus"}, node_services_default());
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, kUsage);
    EXPECT_EQ(bad.out, "");
}

TEST_F(NodeOptionsTest, AcceptedInputsRunAndStop) {
    struct Case {
        std::vector<std::string> args;
        const char* listen_env;   // ORBALT_DNS_LISTEN afterwards, null when unset
    };
    // Leading zeros are dropped (00080 becomes 80) and --no-listen writes 0. Whichever of
    // --listen-port and --no-listen comes last sets the value, and without either the variable
    // stays unset. 255 characters is the longest seed list accepted.
    const Case cases[] = {
        {{"--seeds", "[2001:db8::1]:22556,seed_1.example.org:8333"}, nullptr},
        {{"--seeds", std::string(255, 'a')}, nullptr},
        {{"--only", "btc", "--only", "tbk"}, nullptr},
        {{"--listen-port", "18555"}, "18555"},
        {{"--listen-port", "00080"}, "80"},
        {{"--no-listen"}, "0"},
        {{"--listen-port", "18555", "--no-listen"}, "0"},
        {{"--no-listen", "--listen-port", "65535"}, "65535"},
    };
    for (const Case& c : cases) {
        ::unsetenv("ORBALT_DNS_LISTEN");
        // With --stdio and empty input, the run prints its ready line and one status line, then
        // stops with status 0.
        std::vector<std::string> args = expand({"--data", "$D", "--only", "tbk", "--stdio"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Some of these seeds lie outside loopback: no chain engine here.
        NodeServices svc = node_services_default();
        svc.engine_start_inst = nullptr;
        svc.engine_stop = nullptr;
        NodeRun r = run_node_inproc(args, svc);
        std::string label;
        for (const auto& a : c.args) label += a.substr(0, 40) + " ";
        EXPECT_EQ(r.status, 0) << label << "\n" << r.err;
        // The banner shows the default tbk ports and a database path inside the tbk subdirectory
        // of the data directory, whatever seed or listen flags were given.
        EXPECT_EQ(r.err, "vantor-node: coin=tbk tld=tobr dns=15353 proxy=8443 pac=8444 pf=8445 db=" + dir_ +
                             "/tbk/tbk.db a81_from=1330000\n")
            << label;
        EXPECT_EQ(r.out.rfind("{\"event\":\"ready\",\"coin\":\"tbk\"", 0), 0u) << label;
        // The node sets this in the real environment, not through the injected getenv, so it is
        // read with ::getenv.
        const char* v = ::getenv("ORBALT_DNS_LISTEN");
        if (c.listen_env) {
            ASSERT_NE(v, nullptr) << label;
            EXPECT_STREQ(v, c.listen_env) << label;
        } else {
            EXPECT_EQ(v, nullptr) << label;
        }
    }
}

TEST_F(NodeOptionsTest, LazyConfigurationFromEnvironmentAndFlags) {
    std::string cache_dir_seen;
    NodeServices svc = node_services_default();
    // Records the directory the node hands to the DNS layer, or "(null)" if it passes none.
    svc.dnsnet_set_lazy_cache_dir = [&](const char* d) { cache_dir_seen = d ? d : "(null)"; };
    const std::map<std::string, std::string> env = {
        {"VANTOR_NODE_LAZY_MAX_MB", "16"},      {"VANTOR_NODE_LAZY_TTL", "100"},
        {"VANTOR_NODE_LAZY_EMPTY_TTL", "30"},   {"VANTOR_NODE_LAZY_CACHE_DIR", "/env/cache"},
        {"VANTOR_NODE_LAZY_NO_SVC_BIT", "yes"}, {"VANTOR_NODE_LAZY_MAX_NAMES", "4096"},
    };
    // Flags win over the environment; values pass the cache's bounds.
    NodeRun r = run_node_inproc({"--lazy", "--lazy-max-mb", "32", "--lazy-max-names", "3", "--lazy-wait-ms",
                                 "20000", "--lazy-max-stale", "5", "--lazy-empty-ttl", "abc"},
                                svc, env);
    EXPECT_EQ(r.status, 2);
    // Trace of the banner: the flag's 32 beats the environment's 16 for max_mb. The flag's 3 beats
    // 4096 for max_names and is raised to 16. wait 20000 is lowered to 9000 and max_stale 5 is
    // raised to 100. empty_ttl "abc" reads as 0 and is raised to 1. ttl 100 and the cache
    // directory come from the environment, and setting VANTOR_NODE_LAZY_NO_SVC_BIT gives svc_bit
    // 0x0.
    EXPECT_EQ(r.err,
              "vantor-node: LAZY mode max_names=16 max_mb=32 ttl=100s empty_ttl=1s max_stale=100s wait=9000ms "
              "cache_dir=/env/cache svc_bit=0x0\n" +
                  kDataRequired);
    EXPECT_EQ(cache_dir_seen, "/env/cache");

    // Without the flag and with the variable empty, lazy mode stays off even
    // though its settings are given.
    cache_dir_seen.clear();
    // An empty VANTOR_NODE_LAZY leaves lazy mode off, so --lazy-cache-dir alone neither prints the
    // banner nor calls the hook.
    r = run_node_inproc({"--lazy-cache-dir", "/flag/cache"}, svc, {{"VANTOR_NODE_LAZY", ""}});
    EXPECT_EQ(r.err, kDataRequired);
    EXPECT_EQ(cache_dir_seen, "");
    // A value starting with 1 turns lazy mode on; the other settings stay at their defaults and
    // the flag's cache directory is used.
    r = run_node_inproc({"--lazy-cache-dir", "/flag/cache"}, svc, {{"VANTOR_NODE_LAZY", "1yes"}});
    EXPECT_EQ(r.err.rfind("vantor-node: LAZY mode max_names=2048 max_mb=8 ", 0), 0u);
    EXPECT_NE(r.err.find("cache_dir=/flag/cache svc_bit=0x1000000\n"), std::string::npos);
    EXPECT_EQ(cache_dir_seen, "/flag/cache");
}

// node_leading_int reads an optional minus and the leading digits, giving 0 when there are none.
// node_parse_port accepts only a whole string of digits from 1 to 65535, with no sign or space.
TEST(NodeOptionParsing, NumbersAndSeeds) {
    EXPECT_EQ(node_leading_int("42"), 42);
    EXPECT_EQ(node_leading_int("42abc"), 42);
    EXPECT_EQ(node_leading_int("abc"), 0);
    EXPECT_EQ(node_leading_int(""), 0);
    EXPECT_EQ(node_leading_int("-7"), -7);
    int port = 0;
    EXPECT_TRUE(node_parse_port("1", &port));
    EXPECT_EQ(port, 1);
    EXPECT_TRUE(node_parse_port("65535", &port));
    EXPECT_EQ(port, 65535);
    for (const char* bad : {"0", "65536", "12x", "", " 80", "+80", "8 0"})
        EXPECT_FALSE(node_parse_port(bad, &port)) << bad;

    // Huge MiB values saturate instead of overflowing.
    NodeOptions o;
    // A getenv that finds nothing, so only argv shapes the options.
    node_options_init(&o, [](const char*) -> const char* { return nullptr; });
    char a0[] = "vantor-node", a1[] = "--lazy-max-mb", a2[] = "99999999999999999999";
    char* argv[] = {a0, a1, a2, nullptr};
    ASSERT_EQ(node_scan_options(3, argv, &o, stderr), 0);
    // A wrapped result would show as zero or negative, so a positive max_bytes shows the value was
    // clamped.
    EXPECT_GT(o.lazy_conf.max_bytes, 0);
}
