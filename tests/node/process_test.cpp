// The real vantor-node program: exit statuses, the JSON lines on its standard
// output, the status command, end of input, signals and the teardown watchdog.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/platform.h"
#include "support/process.h"

namespace {

// Generous: the program may run under sanitizers on a busy machine.
constexpr int kLineMs = 20000;

// Keep the caller's environment from changing what the node does. The chain
// engine runs in these nodes: it follows the development chain (which has no
// seed hosts of its own) and dials only the refusing loopback port below.
const std::vector<std::string> kCleanEnv = {
    "VANTOR_NODE_LAZY", "VANTOR_NODE_IBD_BATCH", "VANTOR_NODE_SYNC_GRACE_S", "VANTOR_TEST_HANG_TEARDOWN",
    "ORBALT_DNS_LISTEN", "VANTOR_NODE_CHAIN=regtest"};

std::vector<std::string> env_with(std::vector<std::string> extra) {
    std::vector<std::string> env = kCleanEnv;
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// True once the process has a handler for sig (it then stops cleanly
// instead of dying from the signal).
bool catches_signal(long pid, int sig) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (sig - 1)) & 1ULL;
    }
    return false;
}

bool wait_catches_signal(long pid, int sig, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (catches_signal(pid, sig)) return true;
        platform_sleep_ms(10);
    }
    return false;
}

class NodeProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("proc");
        ASSERT_FALSE(dir_.empty());
        // Bound but never listening: every dial to it is refused.
        refuser_ = hvnet_bind_loopback(SOCK_STREAM, 0);
        ASSERT_TRUE(refuser_.valid());
        seeds_ = "127.0.0.1:" + std::to_string(hvnet_local_port(refuser_.get()));
    }
    void TearDown() override { remove_tree(dir_); }

    void start(ChildProcess* p, std::vector<std::string> extra_env = {}) {
        ASSERT_TRUE(p->start(VANTOR_NODE_BIN,
                             {"vantor-node", "--data", dir_, "--only", "tbk", "--stdio", "--ephemeral-ports",
                              "--no-listen", "--seeds", seeds_},
                             env_with(std::move(extra_env))));
        std::string ready;
        ASSERT_TRUE(p->read_line(&ready, kLineMs)) << p->stderr_text();
        const std::string prefix = "{\"event\":\"ready\",\"coin\":\"tbk\",\"tld\":\"tobr\",\"dns\":";
        ASSERT_EQ(ready.rfind(prefix, 0), 0u) << ready;
        // With ephemeral ports every listener reports the port it was given.
        int dns = 0, proxy = 0, pac = 0, pf = -1, api = -1;
        ASSERT_EQ(std::sscanf(ready.c_str() + prefix.size(), "%d,\"proxy\":%d,\"pac\":%d,\"pf\":%d,\"zell_api\":%d}",
                              &dns, &proxy, &pac, &pf, &api),
                  5)
            << ready;
        EXPECT_GT(dns, 0);
        EXPECT_GT(proxy, 0);
        EXPECT_GT(pac, 0);
        EXPECT_NE(proxy, pac);
        EXPECT_EQ(ready.back(), '}');
    }

    void expect_status_line(ChildProcess* p) {
        std::string line;
        ASSERT_TRUE(p->read_line(&line, kLineMs)) << p->stderr_text();
        EXPECT_EQ(line.rfind("{\"event\":\"status\",\"coin\":\"tbk\",\"height\":0,", 0), 0u) << line;
        EXPECT_NE(line.find("\"engine\":1,"), std::string::npos) << line;
        // Dial-only: the chain port is not opened.
        EXPECT_TRUE(line.find("\"listen\":\"pending\"") != std::string::npos ||
                    line.find("\"listen\":\"off\"") != std::string::npos)
            << line;
        // Before the first pass "starting", after a failed one "connecting".
        EXPECT_TRUE(line.find("\"state\":\"starting\",\"sync_pct\":0.0,") != std::string::npos ||
                    line.find("\"state\":\"connecting\",\"sync_pct\":0.0,") != std::string::npos)
            << line;
        EXPECT_NE(line.find("\"data_dir\":\"" + dir_ + "/tbk\""), std::string::npos) << line;
        EXPECT_EQ(line.back(), '}');
    }

    std::string dir_;
    UniqueFd refuser_;
    std::string seeds_;
};

}  // namespace

TEST_F(NodeProcessTest, NoArgumentsNeedsData) {
    ProgramResult r = run_program(VANTOR_NODE_BIN, {"vantor-node"}, kCleanEnv);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vantor-node: --data is required (this process never uses ~/.orbalt)\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(NodeProcessTest, StatusCommandThenEndOfInput) {
    ChildProcess p;
    start(&p);
    expect_status_line(&p);
    ASSERT_TRUE(p.write_stdin("{\"cmd\":\"status\"}\n"));
    expect_status_line(&p);
    p.close_stdin();
    int status = -1;
    ASSERT_TRUE(p.wait(kLineMs, &status));
    EXPECT_EQ(status, 0) << p.stderr_text();
    EXPECT_NE(p.stderr_text().find("vantor-node: coin=tbk tld=tobr dns="), std::string::npos);
    EXPECT_EQ(p.stderr_text().find("teardown exceeded"), std::string::npos);
}

// Two nodes on one data directory would run two fast-sync controllers on
// the same files: the second is refused while the first runs, and the
// directory is free again once it has gone.
TEST_F(NodeProcessTest, SecondNodeOnOneDataDirectoryIsRefused) {
    ChildProcess p;
    start(&p);
    const std::vector<std::string> args = {"vantor-node", "--data", dir_, "--only", "tbk", "--ephemeral-ports",
                                           "--no-listen", "--seeds", seeds_, "--stdio"};
    ProgramResult second = run_program(VANTOR_NODE_BIN, args, kCleanEnv);
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("vantor-node: " + dir_ + "/tbk is in use by another node"), std::string::npos)
        << second.err;
    EXPECT_EQ(second.out, "");
    p.close_stdin();
    int status = -1;
    ASSERT_TRUE(p.wait(kLineMs, &status));
    EXPECT_EQ(status, 0);
    ProgramResult third = run_program(VANTOR_NODE_BIN, args, kCleanEnv);
    ASSERT_TRUE(third.finished);
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(third.out.rfind("{\"event\":\"ready\"", 0), 0u) << third.out;
}

TEST_F(NodeProcessTest, SigtermStopsCleanly) {
    ChildProcess p;
    start(&p);
    expect_status_line(&p);   // printed by the main loop, after the handlers are in place
    ASSERT_TRUE(p.signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(p.wait(kLineMs, &status));
    EXPECT_EQ(status, 0) << p.stderr_text();
}

TEST_F(NodeProcessTest, SigintStopsWithoutStdio) {
    ChildProcess p;
    ASSERT_TRUE(p.start(VANTOR_NODE_BIN,
                        {"vantor-node", "--data", dir_, "--only", "doge", "--no-listen", "--seeds", seeds_},
                        kCleanEnv));
    ASSERT_TRUE(p.wait_stderr("vantor-node: coin=doge tld=doge dns=25353", kLineMs)) << p.stderr_text();
    ASSERT_TRUE(wait_catches_signal(p.pid(), SIGINT, kLineMs));
    ASSERT_TRUE(p.signal(SIGINT));
    int status = -1;
    ASSERT_TRUE(p.wait(kLineMs, &status));
    EXPECT_EQ(status, 0) << p.stderr_text();
    EXPECT_EQ(p.stdout_rest(), "");   // without --stdio nothing goes to standard output
}

TEST_F(NodeProcessTest, HangingTeardownEndsByWatchdog) {
    ChildProcess p;
    start(&p, {"VANTOR_TEST_HANG_TEARDOWN=1"});
    expect_status_line(&p);
    p.close_stdin();
    int status = -1;
    ASSERT_TRUE(p.wait(kLineMs, &status));
    EXPECT_EQ(status, 0);
    EXPECT_NE(p.stderr_text().find("vantor-node: teardown exceeded 700 ms, exiting\n"), std::string::npos)
        << p.stderr_text();
}
