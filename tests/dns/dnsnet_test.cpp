// The zone plane's service: settings from instance, configuration file and
// environment, start and stop with the resolver thread, and the node hooks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "dns/dnsnet.h"
#include "node/node.h"
#include "platform/platform.h"
#include "support/require.h"
#include "zone_fixture.h"

namespace {

// Sets (or, with null, removes) environment variables for one scope.
class EnvScope {
public:
    // Records each variable's value, or its absence, before setting or unsetting it, so the
    // destructor can undo the change.
    EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (auto [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value)
                ::setenv(name, value, 1);
            else
                ::unsetenv(name);
        }
    }
    // Variables that were absent before are unset again, not set to an empty string.
    ~EnvScope() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // nullopt marks a variable that did not exist when the scope began.
    std::map<std::string, std::optional<std::string>> saved_;
};

// These five variables are cleared by the configuration test, so values from the host environment
// cannot change the settings it expects.
const char* kDnsEnv[] = {"ORBALT_DNS_PEER", "ORBALT_DNS_LISTEN", "ORBALT_DNS_PORT", "ORBALT_DNS_TEST",
                         "VANTOR_NODE_LAZY_NO_SVC_BIT"};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncates the file and writes exactly the given text, with no newline added, so slurp can
// compare the file byte for byte.
void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The exact contents of the file written on first boot. Only the final dns_port line depends on
// the port.
std::string expected_conf(int port) {
    return "# Orbalt \xE2\x80\x94 the dns plane (zone records over the chain wire)\n"
           "# Firehose mirror by construction: bounded at 8 KB of held records per\n"
           "# name (edits replace, deletes tombstone, records live until the name's\n"
           "# lease lapses \xE2\x80\x94 no store TTL). Peers come from the chain crawl's\n"
           "# \"/orbalt-\" set; add `peer=host:port` to pin a direct one.\n"
           "#\n"
           "# The node listens on the coin's chain port by default, so a crawling\n"
           "# peer discovers it \xE2\x80\x94 reaching it is up to you (port-forward / DMZ the\n"
           "# port). Set `listen=0` for dial-only (NAT'd, outbound gossip only),\n"
           "# or `listen=<port>` to override.\n"
           "#\n"
           "# local resolver port (scoped to .tobr; point /etc/resolver/tobr here)\n"
           "dns_port=" +
           std::to_string(port) + "\n";
}

// Settings as dnsnet_start_inst prepares them, for dnsnet_boot alone.
DnsnetSettings boot_settings(const zt::TempDir& dir, int dns_port) {
    // Zero-initialising gives npeers 0 and empty path buffers. The conf and store paths are later
    // expected next to chain_path in the same directory.
    DnsnetSettings s{};
    std::snprintf(s.coin, sizeof s.coin, "tbk");
    std::snprintf(s.chain_path, sizeof s.chain_path, "%s", dir.file("tbk.db").c_str());
    std::snprintf(s.tld, sizeof s.tld, "tobr");
    std::snprintf(s.tld_dot, sizeof s.tld_dot, ".tobr");
    std::snprintf(s.net_name, sizeof s.net_name, "Orbalt");
    std::snprintf(s.mesh_prefix, sizeof s.mesh_prefix, "/orbalt-");
    // 22556 is the listen port the cases expect when neither the file nor the environment sets
    // one.
    s.listen_port = 22556;
    // A dns_port of 0 means unknown. A freshly written file then supplies 15353, while an existing
    // file without a dns_port line leaves 0, as the cases expect.
    s.dns_port = dns_port;
    return s;
}

// Joins the peers in stored order, for example "a:1,b:1". It returns an empty string when npeers
// is 0.
std::string peers_of(const DnsnetSettings& s) {
    std::string out;
    for (int i = 0; i < s.npeers; i++)
        out += (i ? "," : "") + std::string(s.peers[i].host) + ":" + std::to_string(s.peers[i].port);
    return out;
}

// Binding UDP port 0 on loopback lets the system pick a free port. The socket closes when u goes
// out of scope, and 0 is returned if the bind fails.
int free_port() {
    UniqueFd u = hvnet_bind_loopback(SOCK_DGRAM, 0);
    return u.valid() ? hvnet_local_port(u.get()) : 0;
}

// Polls up to 500 times at 10 ms intervals, about 5 s, for the resolver thread to report its port.
// It returns 0 if it never does.
int wait_resolver_port() {
    for (int i = 0; i < 500 && dnsnet_resolver_port() == 0; i++) platform_sleep_ms(10);
    return dnsnet_resolver_port();
}

// Queries loopback with a single try and a 3 s timeout. +short prints only the answers, and stderr
// is merged in, so any error text makes the comparison fail. If popen fails, the result is an
// empty string.
std::string dig_short(int port, const char* q) {
    std::string out;
    const std::string cmd =
        "dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=3 +short " + q + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
}

}  // namespace

TEST(Dnsnet, ConfigurationFileAndEnvironment) {
    // Every listed variable is unset for the whole test and restored afterwards.
    EnvScope clean({{kDnsEnv[0], nullptr}, {kDnsEnv[1], nullptr}, {kDnsEnv[2], nullptr}, {kDnsEnv[3], nullptr}, {kDnsEnv[4], nullptr}});
    zt::TempDir dir;

    // First boot writes the file (15353 when the port is unknown) and reads it back.
    DnsnetSettings s = boot_settings(dir, 0);
    dnsnet_boot(&s);
    EXPECT_STREQ(s.conf_path, dir.file("dns-tbk.conf").c_str());
    EXPECT_STREQ(s.store_path, dir.file("dns-tbk.db").c_str());
    EXPECT_EQ(slurp(s.conf_path), expected_conf(15353));
    EXPECT_EQ(s.dns_port, 15353);
    EXPECT_EQ(s.npeers, 0);

    // Each case writes its own file into a fresh directory. The expected results include a
    // 79-character host being kept while an 80-character one is refused, at most 8 peers with
    // exact duplicates dropped while "a:2" is kept, and only the later "listen=7" line taking
    // effect when longer lines are cut.
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::pair<const char*, const char*>> env;
        std::string peers;
        int listen;
        int dns_port;
    } cases[] = {
        {"spaces around key, value and line", "  peer = 1.2.3.4:22556 \t\r\n", {}, "1.2.3.4:22556", 22556, 0},
        {"entries the peer rule refuses",
         "peer=1.2.3.4\npeer=:22556\npeer=h:0\npeer=h:70000\npeer=h:12x\npeer=" + std::string(80, 'h') +
             ":1\npeer=" + std::string(79, 'h') + ":1\n",
         {}, std::string(79, 'h') + ":1", 22556, 0},
        {"a ninth peer and duplicates are ignored",
         "peer=a:1\npeer=a:1\npeer=b:1\npeer=a:2\npeer=c:1\npeer=d:1\npeer=e:1\npeer=f:1\npeer=g:1\npeer=h:1\n",
         {}, "a:1,b:1,a:2,c:1,d:1,e:1,f:1,g:1", 22556, 0},
        {"IPv6 host keeps its colons", "peer=[::1]:22556\n", {}, "[::1]:22556", 22556, 0},
        {"comments, blank lines, lines without '='", "# peer=x:1\n\n   \nlisten\nfoo=bar\n", {}, "", 22556, 0},
        {"listen and dns_port", "listen=0\ndns_port=5300\n", {}, "", 0, 5300},
        {"the environment wins over the file", "listen=0\npeer=a:1\npeer=b:2\ndns_port=5300\n",
         {{"ORBALT_DNS_LISTEN", "23000"}, {"ORBALT_DNS_PEER", "10.0.0.7:4000"}, {"ORBALT_DNS_PORT", "5301"}},
         "10.0.0.7:4000", 23000, 5301},
        {"a line longer than 600 characters is cut",
         "peer=" + std::string(600, 'x') + ":1\nlisten=" + std::string(700, '1') + "\nlisten=7\n", {}, "", 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<EnvScope>> envs;
        // Each EnvScope is held by unique_ptr because growing a vector of values would destroy the
        // old copies, and their destructors would restore the environment early.
        for (auto [k, v] : c.env) envs.push_back(std::make_unique<EnvScope>(std::initializer_list<std::pair<const char*, const char*>>{{k, v}}));
        zt::TempDir d;
        DnsnetSettings t = boot_settings(d, 0);
        spit(d.file("dns-tbk.conf"), c.file);
        dnsnet_boot(&t);
        EXPECT_EQ(slurp(d.file("dns-tbk.conf")), c.file) << "an existing file is never rewritten";
        EXPECT_EQ(peers_of(t), c.peers);
        EXPECT_EQ(t.listen_port, c.listen);
        EXPECT_EQ(t.dns_port, c.dns_port);
    }

    // The last two variables are expected verbatim in test_view and as a true lazy_no_svc_bit.
    EnvScope test_env({{"ORBALT_DNS_TEST", "/x/owners.txt:120"}, {"VANTOR_NODE_LAZY_NO_SVC_BIT", "1"}});
    DnsnetSettings u = boot_settings(dir, 0);
    dnsnet_boot(&u);
    EXPECT_STREQ(u.test_view, "/x/owners.txt:120");
    EXPECT_TRUE(u.lazy_no_svc_bit);
}

TEST(Dnsnet, StartServesTheStoreAndStops) {
    if (access("/usr/bin/dig", X_OK) != 0) SKIP_OR_FAIL("dig not installed");
    zt::TempDir dir;
    zt::Env zone;  // signs with its key 1, which owns "alpha" in its view
    const std::string owners = zt::write_owners(dir, "owners.txt", {{"alpha", zone.A.h160}});
    const std::string db = dir.file("tbk.db");
    {
        // Seeds the store file at the path the service derives, dns-tbk.db in the same directory,
        // with an "alpha" record carrying 192.0.2.7. The store is closed before the service opens
        // it.
        ZoneStore* st = sp_state_open(dir.file("dns-tbk.db").c_str());
        ASSERT_NE(st, nullptr);
        const zt::Bytes op = zt::put(zone.A, "alpha", "", 1, {192, 0, 2, 7}, 50);
        char msg[128];
        ASSERT_EQ(sp_state_admit(st, &zone.view, ZONE_BUDGET, ZONE_SCOPE_BIT, op.data(), op.size(), msg, sizeof msg),
                  SP_ADMITTED)
            << msg;
        sp_state_close(st);
    }
    const int port = free_port();
    ASSERT_GT(port, 0);
    // A copy, so the changed port and seeds do not alter the shared instance table.
    AppInstance inst = APP_INSTANCES[0];
    inst.dns_port = port;
    inst.seeds = "10.1.2.3:4444,seed.example.invalid";
    const std::string view_arg = owners + ":100";
    EnvScope env({{"ORBALT_DNS_PEER", nullptr}, {"ORBALT_DNS_LISTEN", nullptr}, {"ORBALT_DNS_PORT", nullptr},
                  {"ORBALT_DNS_TEST", view_arg.c_str()}});
    // Set to -1 for this test and put back to 53 at its end, so later tests see 53 again.
    dnsnet_set_extra_port(-1);

    // Refusals: no instance, no index database.
    dnsnet_use_chain_db(nullptr);
    EXPECT_EQ(dnsnet_start_inst(&inst), nullptr);
    dnsnet_use_chain_db(db.c_str());
    EXPECT_EQ(dnsnet_start_inst(nullptr), nullptr);

    // On success the call returns the coin name. While the service runs, a second instance start
    // returns null, but dnsnet_start reports true.
    const char* mesh = dnsnet_start_inst(&inst);
    ASSERT_STREQ(mesh, "tbk");
    EXPECT_EQ(dnsnet_start_inst(&inst), nullptr) << "already running";
    EXPECT_TRUE(dnsnet_start()) << "already running is fine here";
    EXPECT_STREQ(dnsnet_store_path(), dir.file("dns-tbk.db").c_str());
    EXPECT_STREQ(dnsnet_chain_path(), db.c_str());
    // The mesh gets the seed list of the instance it was handed.
    EXPECT_STREQ(dnsnet_settings()->seeds, "10.1.2.3:4444,seed.example.invalid");
    // The file is written with the instance's port, because the instance carried one.
    EXPECT_EQ(slurp(dir.file("dns-tbk.conf")), expected_conf(port));
    ASSERT_EQ(wait_resolver_port(), port);
    EXPECT_EQ(dig_short(port, "alpha.tobr A"), "192.0.2.7\n");
    // Stopping must also clear the resolver port, which the restart below depends on.
    dnsnet_stop();
    EXPECT_FALSE(dnsnet_running());
    EXPECT_EQ(dnsnet_resolver_port(), 0);

    // A restart keeps the edited file; its dns_port line does not move the
    // resolver, ORBALT_DNS_PORT does.
    const std::string edited = expected_conf(port) + "dns_port=5300\npeer = 10.9.9.9:22556\n";
    spit(dir.file("dns-tbk.conf"), edited);
    // With empty instance seeds, the settings are expected to hold the two seed names checked
    // below.
    inst.seeds = "";
    ASSERT_STREQ(dnsnet_start_inst(&inst), "tbk");
    EXPECT_EQ(slurp(dir.file("dns-tbk.conf")), edited);
    EXPECT_EQ(dnsnet_settings()->dns_port, port);
    EXPECT_EQ(peers_of(*dnsnet_settings()), "10.9.9.9:22556");
    EXPECT_STREQ(dnsnet_settings()->seeds, "seed1.tobr.invalid,seed2.tobr.invalid");
    dnsnet_stop();

    const int other = free_port();
    const std::string other_s = std::to_string(other);
    // Lives until the end of the test. The port from the environment overrides the instance's port
    // for the resolver.
    EnvScope port_env({{"ORBALT_DNS_PORT", other_s.c_str()}});
    ASSERT_STREQ(dnsnet_start_inst(&inst), "tbk");
    EXPECT_EQ(wait_resolver_port(), other);
    EXPECT_EQ(dig_short(other, "alpha.tobr A"), "192.0.2.7\n");
    dnsnet_stop();
    dnsnet_set_extra_port(53);
}

TEST(Dnsnet, NodeWritesTheConfigurationOnFirstStart) {
    zt::TempDir dir;
    EnvScope env({{"ORBALT_DNS_PEER", nullptr}, {"ORBALT_DNS_LISTEN", nullptr}, {"ORBALT_DNS_PORT", nullptr},
                  {"ORBALT_DNS_TEST", nullptr}});
    dnsnet_set_extra_port(-1);
    NodeServices svc = node_services_default();
    int in[2];
    // A pipe whose write end is closed right away gives the node immediate end of input.
    ASSERT_EQ(pipe(in), 0);
    ::close(in[1]);  // end of input: the node tears down after its ready line
    // Temporary files capture the node's output and error streams. They are never read and are
    // closed after the run.
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    NodeIo io;
    io.out = out;
    io.err = err;
    io.in_fd = in[0];
    const std::string data = dir.path.string();
    // Seven arguments, matching the count 7 passed to node_run.
    const char* argv[] = {"vantor-node", "--data", data.c_str(), "--only", "tbk", "--ephemeral-ports", "--stdio"};
    node_run(7, const_cast<char**>(argv), svc, io);
    ::close(in[0]);
    std::fclose(out);
    std::fclose(err);
    dnsnet_set_extra_port(53);

    // The node writes the configuration under a "tbk" subdirectory of the data path.
    const std::string conf = slurp(dir.file("tbk/dns-tbk.conf"));
    // rfind with start position 0 is a starts-with test for the file's first comment line.
    EXPECT_EQ(conf.rfind("# Orbalt \xE2\x80\x94 the dns plane", 0), 0u) << conf;
    // Only the presence of a dns_port line is checked, since ephemeral ports make its value vary.
    EXPECT_NE(conf.find("\ndns_port="), std::string::npos);
    // After its input ends, the node must leave the service stopped.
    EXPECT_FALSE(dnsnet_running());
}
