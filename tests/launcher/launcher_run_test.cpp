// The launcher as a person runs it: a real vantor-node on an index in which
// a key owns "shop", its zone published with the owner's zone tool, nginx
// origins in network namespaces, and headless Chromium confined to a
// loopback-only namespace. Then the ways a run can go wrong.
//
// shop.tobr      A -> the first origin, TLSA pins the first origin's key
// bad.shop.tobr  A -> the second origin, TLSA pins the first origin's key
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dns/zone_op.h"
#include "platform/platform.h"
#include "support/confined_browser.h"
#include "support/forge.h"
#include "support/forge_index.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/require.h"

namespace {

// Full path of the launcher binary in the build tree, started by run_vantor and Running::start.
const std::string kVantor = std::string(VANTOR_BIN_DIR) + "/vantor";
// The owner's zone tool, run by Site::zone for keygen, put and admit.
const std::string kZoneTool = std::string(VANTOR_BIN_DIR) + "/tools/vantor-zone";
// Heading of the launcher's refusal page: the bad.shop case must show it, and the shop case must
// not.
const char kMismatchTitle[] = "Origin key does not match its published pin";

// Reads a whole file in binary mode. A file that cannot be opened yields an empty string, which
// the tests read as "not written yet", for example browser.pid.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Processes (other than this one) whose command line mentions `text`.
std::vector<long> processes_mentioning(const std::string& text) {
    // Walks /proc and keeps only entries whose whole name parses as a positive number other than
    // this process's pid. cmdline is NUL-separated, so the NULs become spaces before the search:
    // "vantor-node\0--data\0/tmp/x/data\0" turns into "vantor-node --data /tmp/x/data ", which
    // matches a search for the data path.
    std::vector<long> found;
    DIR* d = ::opendir("/proc");
    if (!d) return found;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Names such as "self" or "." leave end on a non-digit and are skipped.
        if (!end || *end || pid <= 0 || pid == ::getpid()) continue;
        std::string cmd = slurp("/proc/" + std::string(e->d_name) + "/cmdline");
        for (char& c : cmd)
            if (c == 0) c = ' ';
        if (contains(cmd, text)) found.push_back(pid);
    }
    ::closedir(d);
    return found;
}

// The environment of every launcher run: the regtest chain, a namespace that
// counts as synced as soon as the index is (no peer exists to compare with).
std::vector<std::string> launcher_env() {
    std::vector<std::string> env = no_proxy_env();
    // Appended after no_proxy_env; the failure tests add their own entries after these.
    env.insert(env.end(), {"VANTOR_NODE_CHAIN=regtest", "VANTOR_NODE_SYNC_GRACE_S=0"});
    return env;
}

// status stays -1 when the launcher could not be started at all; err is its captured stderr.
struct VantorRun {
    int status = -1;
    std::string err;
};

// Puts "vantor" in argv[0] and waits up to timeout_ms. On timeout the launcher is killed with
// SIGKILL and reaped for up to 5 s, so its status and stderr can still be reported.
VantorRun run_vantor(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeout_ms = 120000) {
    ChildProcess p;
    std::vector<std::string> a = {"vantor"};
    a.insert(a.end(), args.begin(), args.end());
    VantorRun r;
    // A start failure returns status -1 with empty stderr.
    if (!p.start(kVantor, a, env)) return r;
    if (!p.wait(timeout_ms, &r.status)) {
        p.signal(SIGKILL);
        p.wait(5000, &r.status);
    }
    r.err = p.stderr_text();
    // Each "--data" followed by a value has that directory's node logs checked; a trailing
    // "--data" with no value is ignored.
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "--data") check_node_logs(args[i + 1]);
    return r;
}

// The key file must be exactly 65 bytes, 64 hex digits plus one final character that pop_back
// drops. Any other size returns a default ForgeKey. The decoded 32 bytes become the secret,
// sp_pubkey derives the 33-byte public key from it, and the hash160 is filled only when that
// derivation succeeds.
ForgeKey key_from_file(const std::string& path) {
    std::string text = slurp(path);
    ForgeKey k;
    if (text.size() != 65u) return k;
    text.pop_back();
    const ForgeBytes secret = forge_hex(text);
    std::memcpy(k.secret, secret.data(), 32);
    k.pub.resize(33);
    if (sp_pubkey(k.secret, k.pub.data())) sp_hash160(k.pub.data(), 33, k.hash.data());
    return k;
}

// A data directory whose index says the owner's key holds "shop", with its
// records admitted; the origins serve the pages.
struct Site {
    // Two origins: good's SPKI is pinned for both names, while other serves bad.shop, so that name
    // must fail the pin.
    NetnsOrigin good, other;
    // Created by build only after both origins are up.
    std::unique_ptr<ScratchDir> dir;
    // data is the launcher's data directory, idx the forged index, store the admitted zone store,
    // and sec the owner's secret key file; build sets all of them.
    std::string data, idx, store, sec;
    // Counts published ops, so each put writes a new file: op0, op1 and so on.
    int nops = 0;

    // Prepends the tool's argv[0] and runs it synchronously.
    ProgramResult zone(std::vector<std::string> args) {
        args.insert(args.begin(), "vantor-zone");
        return run_program(kZoneTool, args);
    }

    // "put" signs one record with the owner's key into a fresh op file, then "admit" applies that
    // file to the store, checked against the index. The returned error names the failing stage.
    // This must only be called after build has set dir, idx, store and sec.
    std::string publish(const std::vector<std::string>& put_args) {
        std::vector<std::string> args = {"put", sec};
        args.insert(args.end(), put_args.begin(), put_args.end());
        const std::string file = dir->path + "/op" + std::to_string(nops++);
        args.insert(args.end(), {"--db", idx, "-o", file});
        const ProgramResult put = zone(args);
        if (put.status != 0) return "put: " + put.err;
        const ProgramResult admit = zone({"admit", store, file, "--db", idx});
        if (admit.status != 0) return "admit: " + admit.out + admit.err;
        return "";
    }

    // "" on success; *skip when this machine cannot run it.
    std::string build(std::string* skip) {
        std::string why;
        // When the first origin fails, the second is not started. Skip is set while "" is
        // returned, so the caller skips instead of failing.
        if (!good.start(&why) || !other.start(&why)) {
            *skip = "no network namespace origin: " + why;
            return "";
        }
        dir = std::make_unique<ScratchDir>("launcher_site");
        if (dir->path.empty()) return "no scratch directory";
        data = dir->path + "/data";
        // The tbk directory has to exist before the index and store files are created in it.
        std::filesystem::create_directories(data + "/tbk");
        idx = data + "/tbk/tbk.db";
        store = data + "/tbk/dns-tbk.db";
        sec = dir->path + "/owner.sec";
        const ProgramResult kg = zone({"keygen", sec});
        if (kg.status != 0) return "keygen: " + kg.err;
        // Forged after keygen, so the index records the key read back from sec as holder of
        // "shop"; admit needs that claim.
        const ForgeIndexResult f = forge_index_with_claim(idx, "shop", key_from_file(sec));
        if (!f.ok) return "forge index: " + f.error;
        // TLSA 3 1 1 pins the SHA-256 of the origin's SubjectPublicKeyInfo. bad.shop points at the
        // other origin but carries the good origin's pin, which is what produces the refusal.
        for (const std::vector<std::string>& rec : std::vector<std::vector<std::string>>{
                 {"shop", "A", good.origin_addr},
                 {"_443._tcp.shop", "tlsa", "3", "1", "1", good.spki_hex},
                 {"bad.shop", "A", other.origin_addr},
                 {"_443._tcp.bad.shop", "tlsa", "3", "1", "1", good.spki_hex},
             }) {
            // Stops at the first record that fails.
            const std::string e = publish(rec);
            if (!e.empty()) return e;
        }
        return "";
    }
};

TEST(LauncherEndToEnd, ScreenshotsThePinnedSiteAndTheRefusalPage) {
    ASSERT_TRUE(std::filesystem::exists(kVantor)) << kVantor << " is not built";
    if (find_program("chromium").empty()) SKIP_OR_FAIL("chromium not installed");
    if (find_program("certutil").empty()) SKIP_OR_FAIL("certutil (libnss3-tools) not installed");
    Site site;
    std::string skip;
    const std::string error = site.build(&skip);
    // Skip is tested before error because build returns "" when it asks to skip.
    if (!skip.empty()) SKIP_OR_FAIL(skip);
    ASSERT_TRUE(error.empty()) << error;

    const std::filesystem::path artifacts = std::filesystem::path(VANTOR_BIN_DIR) / "artifacts";
    std::filesystem::create_directories(artifacts);
    // A seed on a loopback port reported as unused, so the node never finds a peer.
    const std::string seed = "127.0.0.1:" + std::to_string(unused_loopback_port());
    // Every string in dom_has must appear in the browser's DOM, and dom_lacks must not.
    struct Case {
        std::string url, shot;
        std::vector<std::string> dom_has;
        std::string dom_lacks;
    } cases[] = {
        {"https://shop.tobr/", "launcher-shop.png", {NETNS_ORIGIN_PAGE}, kMismatchTitle},
        {"https://bad.shop.tobr/",
         "launcher-refusal.png",
         {kMismatchTitle, "origin presented spki-sha256 " + site.other.spki_hex},
         NETNS_ORIGIN_PAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // A fresh browser directory and confined browser per case, so nothing carries over from
        // the first run.
        ScratchDir bdir("launcher_browser");
        ConfinedBrowser browser;
        std::string why;
        // The confined namespace may not be possible on this machine, which is a skip and not a
        // failure.
        if (!browser.prepare(bdir.path, &why)) SKIP_OR_FAIL(why);
        const std::string shot = (artifacts / c.shot).string();
        const VantorRun r = run_vantor({"--data", site.data, "--coin", "tbk", "--ephemeral-ports", "--seeds", seed,
                                  "--browser", browser.wrapper(), "--headless", "--allow-root-browser", "--screenshot", c.url, shot},
                                 launcher_env());
        // On failure this prints the namespace failure and up to 3000 bytes of the browser's
        // stderr.
        EXPECT_EQ(r.status, 0) << r.err << "\nnamespace: " << browser.failure() << "\nbrowser:\n"
                               << slurp(bdir.path + "/browser.err").substr(0, 3000);
        const std::string png = slurp(shot);
        // The file must be longer than 8 bytes and begin with the 8-byte PNG signature.
        ASSERT_GT(png.size(), 8u) << r.err;
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        const std::string dom = browser.dom();
        for (const std::string& t : c.dom_has) EXPECT_TRUE(contains(dom, t)) << t << "\n" << dom.substr(0, 3000);
        EXPECT_FALSE(contains(dom, c.dom_lacks)) << dom.substr(0, 3000);
        EXPECT_TRUE(contains(r.err, "screenshot of " + c.url + " saved in " + shot)) << r.err;
        // The browser trusted the node's root through its own store only.
        EXPECT_TRUE(std::filesystem::exists(site.data + "/browser/home/.pki/nssdb/cert9.db"));
        // After the run, nothing whose command line names this data directory may survive, neither
        // the node nor the browser.
        EXPECT_TRUE(processes_mentioning(site.data).empty()) << "left behind after " << c.url;
        std::printf("launcher screenshot: %s\n", shot.c_str());
    }
}

// ---- failures ------------------------------------------------------------------

// A stand-in browser that runs until it is stopped and records its pid and
// its arguments (one a line).
std::string fake_browser(const std::string& dir) {
    // The script writes each argument on its own line to browser.args, writes its pid to
    // browser.pid, then loops forever. dir is embedded in single quotes, so it must not contain a
    // single quote.
    const std::string path = dir + "/fake-browser";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir << "/browser.args'\necho $$ > '" << dir
                        << "/browser.pid'\nwhile :; do sleep 1; done\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

// A node on an empty data directory, following nothing.
std::vector<std::string> quiet_node_args(const std::string& data) {
    // --allow-root-browser is included here so that a case can remove it by exact value. No peer
    // answers on the seed port.
    return {"--data", data, "--ephemeral-ports", "--allow-root-browser", "--seeds",
            "127.0.0.1:" + std::to_string(unused_loopback_port())};
}

TEST(LauncherFailures, NoBrowserStopsBeforeAnythingStarts) {
    ScratchDir d("launcher_nobrowser");
    const std::string data = d.path + "/data";
    // Both cases must fail before a node runs: an explicit browser path that does not exist, and a
    // PATH holding only the scratch directory. The second case passes --node explicitly, so the
    // node binary does not depend on PATH.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* says;
    } cases[] = {
        {{"--browser", d.path + "/no-such-chromium"}, {}, "not found or not executable"},
        {{"--node", std::string(VANTOR_NODE_BIN)}, {"PATH=" + d.path}, "no Chromium found in the PATH"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = quiet_node_args(data);
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<std::string> env = launcher_env();
        env.insert(env.end(), c.env.begin(), c.env.end());
        const VantorRun r = run_vantor(args, env, 30000);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        // The node would create the tbk subdirectory, so its absence shows that no node started.
        EXPECT_FALSE(std::filesystem::exists(data + "/tbk")) << "a node was started";
    }
}

// Set-ups that would hand the browser, or what it trusts, to someone else:
// each refused before a node or the browser starts.
TEST(LauncherFailures, UntrustworthySetUpsAreRefused) {
    struct Case {
        const char* what;
        std::function<void(const std::string& data)> prep;
        // prep may be null, which prepares nothing. Each entry in drop removes every argument from
        // quiet_node_args equal to it.
        std::vector<std::string> drop;   // arguments left out
        const char* says;
    } cases[] = {
        {"as root without the word for it", nullptr, {"--allow-root-browser"}, "refusing to run Chromium as root"},
        {"a data directory others can write",
         [](const std::string& data) {
             std::filesystem::create_directories(data);
             ::chmod(data.c_str(), 0777);
         },
         {}, "is writable by other users (mode 777)"},
        {"a data directory of another user",
         [](const std::string& data) {
             std::filesystem::create_directories(data);
             // A uid other than ours can only be given by root.
             ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
         },
         {}, "belongs to uid 65534, not to you"},
        {"a log that is a symbolic link",
         [](const std::string& data) {
             std::filesystem::create_directories(data);
             ::chmod(data.c_str(), 0700);
             // The link points at d.path/elsewhere; a launcher that followed it would create that
             // file, which is checked below.
             ASSERT_EQ(::symlink((data + "/../elsewhere").c_str(), (data + "/vantor-node-tbk.log").c_str()), 0);
         },
         {}, "cannot open the log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaving out --allow-root-browser only causes a refusal when running as root, and chown
        // needs root, so both cases are skipped for other users.
        if (::geteuid() != 0 && (c.drop.size() || std::string(c.what).find("another user") != std::string::npos))
            continue;   // only root can stage these
        ScratchDir d("launcher_untrusted");
        const std::string data = d.path + "/data";
        if (c.prep) c.prep(data);
        std::vector<std::string> args;
        for (const std::string& a : quiet_node_args(data))
            if (std::find(c.drop.begin(), c.drop.end(), a) == c.drop.end()) args.push_back(a);
        args.insert(args.end(), {"--browser", fake_browser(d.path)});
        const VantorRun r = run_vantor(args, launcher_env(), 60000);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_FALSE(std::filesystem::exists(data + "/tbk")) << "a node was started";
        EXPECT_FALSE(std::filesystem::exists(d.path + "/browser.pid")) << "the browser was started";
        EXPECT_FALSE(std::filesystem::exists(d.path + "/elsewhere")) << "the log followed the link";
    }
}

// A node whose front door did not come up reports port 0 (here a wrapper
// says so, as the node does when another program holds the port): the
// browser is not started on whatever else listens there.
TEST(LauncherFailures, FrontDoorNotUpKeepsTheBrowserOff) {
    ScratchDir d("launcher_nodoor");
    const std::string data = d.path + "/data";
    const std::string wrapper = d.path + "/node-without-door";
    // The wrapper runs the real node and pipes its stdout through sed. For example, "pac":41234
    // becomes "pac":0. The -u flag keeps sed unbuffered, so the launcher sees each line as the
    // node writes it.
    std::ofstream(wrapper) << "#!/bin/sh\n'" << VANTOR_NODE_BIN
                           << "' \"$@\" | sed -u 's/\"pac\":[0-9]*/\"pac\":0/'\n";
    ::chmod(wrapper.c_str(), 0755);
    std::vector<std::string> args = quiet_node_args(data);
    args.insert(args.end(), {"--browser", fake_browser(d.path), "--node", wrapper});
    const VantorRun r = run_vantor(args, launcher_env(), 90000);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "not starting the browser: the tbk node's PAC front door is not up (port 0)")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(d.path + "/browser.pid")) << "the browser was started";
    // The launcher must also stop the node it started behind the wrapper.
    EXPECT_TRUE(processes_mentioning(data).empty()) << "something was left behind";
}

TEST(LauncherFailures, NodeThatCannotStartIsReportedWithItsLog) {
    ScratchDir d("launcher_nostart");
    const std::string data = d.path + "/data";
    std::vector<std::string> args = quiet_node_args(data);
    args.insert(args.end(), {"--browser", fake_browser(d.path)});
    // A configuration the node refuses.
    std::vector<std::string> env = no_proxy_env();
    env.push_back("VANTOR_NODE_CHAIN=nosuchchain");
    const VantorRun r = run_vantor(args, env, 60000);
    // The node's own exit status 2 passes through the launcher, and the node's reason is quoted
    // from its log.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "vantor-node (tbk) did not start (status 2)")) << r.err;
    EXPECT_TRUE(contains(r.err, "VANTOR_NODE_CHAIN=nosuchchain is not a known chain")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(d.path + "/browser.pid")) << "the browser was started";
}

// Starts the launcher with the stand-in browser and waits until it runs.
struct Running {
    // Member order matters: d must be initialised before data reads d.path. The destructor body
    // runs before the members are destroyed, so the logs are checked while the scratch directory
    // still exists.
    ScratchDir d{"launcher_running"};
    std::string data = d.path + "/data";
    ChildProcess vantor;
    ~Running() { check_node_logs(data); }

    std::string start() {
        std::vector<std::string> args = {"vantor"};
        const std::vector<std::string> rest = quiet_node_args(data);
        args.insert(args.end(), rest.begin(), rest.end());
        args.insert(args.end(), {"--browser", fake_browser(d.path)});
        if (!vantor.start(kVantor, args, launcher_env())) return "cannot start vantor";
        // "browser started" can appear before the script has written its pid, so the file is then
        // polled every 50 ms for up to 10 s. A timeout still returns "", and browser_pid then
        // gives 0, which the callers assert against.
        if (!vantor.wait_stderr("browser started", 90000)) return "no browser started:\n" + vantor.stderr_text();
        const int64_t end = platform_mono_ms() + 10000;
        while (slurp(d.path + "/browser.pid").empty() && platform_mono_ms() < end) platform_sleep_ms(50);
        return "";
    }
    // atol of an empty file gives 0.
    long browser_pid() { return std::atol(slurp(d.path + "/browser.pid").c_str()); }
};

TEST(LauncherFailures, NodeThatDiesWhileTheBrowserRunsEndsTheRun) {
    Running run;
    ASSERT_EQ(run.start(), "");
    const long browser = run.browser_pid();
    ASSERT_GT(browser, 0);
    std::vector<long> nodes;
    // Among processes naming this data directory, only those whose command line mentions
    // vantor-node are counted; exactly one is expected.
    for (long pid : processes_mentioning(run.data))
        if (contains(slurp("/proc/" + std::to_string(pid) + "/cmdline"), "vantor-node")) nodes.push_back(pid);
    ASSERT_EQ(nodes.size(), 1u);
    ASSERT_EQ(::kill(static_cast<pid_t>(nodes[0]), SIGKILL), 0);

    int status = -1;
    ASSERT_TRUE(run.vantor.wait(30000, &status)) << run.vantor.stderr_text();
    EXPECT_NE(status, 0);
    EXPECT_TRUE(contains(run.vantor.stderr_text(),
                         "vantor-node (tbk) ended while the browser was running (killed by signal 9)"))
        << run.vantor.stderr_text();
    // kill with signal 0 fails once the pid no longer exists.
    EXPECT_NE(::kill(static_cast<pid_t>(browser), 0), 0) << "the browser still runs";
    EXPECT_TRUE(processes_mentioning(run.data).empty());
}

// The browser's proxy script is the launcher's own, naming the ports the
// node reported.
TEST(LauncherFailures, BrowserProxyScriptNamesTheNodesOwnPorts) {
    Running run;
    ASSERT_EQ(run.start(), "");
    const std::string err = run.vantor.stderr_text();
    const size_t at = err.find("PAC http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << err;
    const int pac = std::atoi(err.c_str() + at + 21);
    ASSERT_GT(pac, 0);
    std::string pac_arg;
    std::istringstream args(slurp(run.d.path + "/browser.args"));
    for (std::string a; std::getline(args, a);)
        if (a.rfind("--proxy-pac-url=", 0) == 0) pac_arg = a.substr(16);
    const std::string prefix = "data:application/x-ns-proxy-autoconfig;base64,";
    ASSERT_EQ(pac_arg.rfind(prefix, 0), 0u) << pac_arg;
    // Base64 decodes to at most three quarters of the input length, so a buffer the size of the
    // argument is enough. The padding NULs left at the end do not affect contains.
    std::string script(pac_arg.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(script.data()),
                                  reinterpret_cast<const unsigned char*>(pac_arg.data() + prefix.size()),
                                  static_cast<int>(pac_arg.size() - prefix.size()));
    ASSERT_GT(n, 0);
    // Hosts under .tobr must go to the PAC port the node reported on stderr.
    EXPECT_TRUE(contains(script, "dnsDomainIs(host, \".tobr\"))\n    return \"PROXY 127.0.0.1:" + std::to_string(pac) + "\""))
        << script;
    ASSERT_TRUE(run.vantor.signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(run.vantor.wait(30000, &status)) << run.vantor.stderr_text();
}

TEST(LauncherFailures, SigintStopsBrowserAndNode) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Running run;
        ASSERT_EQ(run.start(), "");
        const long browser = run.browser_pid();
        ASSERT_GT(browser, 0);
        ASSERT_TRUE(run.vantor.signal(sig));
        int status = -1;
        ASSERT_TRUE(run.vantor.wait(30000, &status)) << run.vantor.stderr_text();
        EXPECT_EQ(status, 0) << run.vantor.stderr_text();   // the node's own clean stop
        EXPECT_TRUE(contains(run.vantor.stderr_text(), "stopping the browser and the node")) << run.vantor.stderr_text();
        EXPECT_NE(::kill(static_cast<pid_t>(browser), 0), 0) << "the browser still runs";
        EXPECT_TRUE(processes_mentioning(run.data).empty()) << "something was left behind";
        // The node's log holds its own clean teardown.
        EXPECT_FALSE(slurp(run.data + "/vantor-node-tbk.log").empty());
    }
}

}  // namespace
