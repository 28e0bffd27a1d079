/*
 * Checks the platform layer against the system facilities it wraps: recursive directory creation,
 * the monotonic and wall clocks, the entropy source, loopback sockets with the owning descriptor
 * type UniqueFd, process spawning, waiting and killing, the per-coin instance table, the data-base
 * path setters, and the refusal of names under the reserved invalid domain. Each test builds what
 * it needs and puts back any process-wide state it changes, such as the data base or an
 * environment variable, before it returns.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/app_instance.h"
#include "platform/platform.h"

namespace {

// mkdtemp rewrites the XXXXXX part of tmpl in place and returns it, so the name is copied into a
// string before tmpl goes out of scope; on failure the result is an empty string, which callers
// assert against.
std::string make_temp_dir() {
    char tmpl[] = "/tmp/vantor-platform-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? d : "";
}

// True only when stat succeeds and the path is a directory; a missing path or a regular file gives
// false.
bool is_dir(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(PlatformMkdir, CreatesParentsAndToleratesExisting) {
    const std::string base = make_temp_dir();
    ASSERT_FALSE(base.empty());
    // The doubled slash puts an empty component in the path, and the call is still expected to
    // succeed and create every level.
    const std::string deep = base + "/a/b//c/d";
    // strerror(errno) is printed only on failure, to show why the creation stopped.
    ASSERT_EQ(platform_mkdir_p(deep.c_str(), 0755), 0) << std::strerror(errno);
    EXPECT_TRUE(is_dir(base + "/a/b/c/d"));
    // Again: everything exists already.
    EXPECT_EQ(platform_mkdir_p(deep.c_str(), 0755), 0);

    // A file where a directory should be.
    const std::string file = base + "/plain";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // errno is cleared first so the check below proves that platform_mkdir_p itself set ENOTDIR.
    errno = 0;
    EXPECT_EQ(platform_mkdir_p(file.c_str(), 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);
    errno = 0;
    // A regular file used as an intermediate component also gives -1 with ENOTDIR; nothing is
    // created beneath it.
    EXPECT_EQ(platform_mkdir_p((file + "/sub").c_str(), 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // The empty path is refused; its errno is not checked.
    EXPECT_EQ(platform_mkdir_p("", 0755), -1);
    // Removes the whole temporary tree, so each run starts from a fresh mkdtemp name.
    std::string cmd = "rm -rf '" + base + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(PlatformClock, MonotonicAndWall) {
    const int64_t a = platform_mono_ms();
    const int64_t b = platform_mono_ms();
    EXPECT_LE(a, b);
    // Seconds and milliseconds from the monotonic clock must agree within one second, which covers
    // the gap between the two reads.
    EXPECT_NEAR(platform_mono_s() * 1000.0, static_cast<double>(platform_mono_ms()), 1000.0);
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    // Wall-clock seconds may differ from time() by at most 2, allowing for a second boundary
    // crossed between the calls.
    EXPECT_LE(std::llabs(platform_wall_s() - now), 2);
}

TEST(PlatformEntropy, FillsDistinctBuffers) {
    unsigned char x[32] = {}, y[32] = {};
    ASSERT_EQ(platform_entropy(x, sizeof x), 1);
    ASSERT_EQ(platform_entropy(y, sizeof y), 1);
    // Two independent 32-byte draws being equal would mean the source repeated itself.
    EXPECT_NE(std::memcmp(x, y, sizeof x), 0);
    // A zero-length request still returns 1.
    EXPECT_EQ(platform_entropy(x, 0), 1);
}

TEST(PlatformSockets, LoopbackRoundTripAndUniqueFd) {
    // Port 0 lets the system pick a free port; the real one is read back with hvnet_local_port.
    UniqueFd listener = hvnet_bind_loopback(SOCK_STREAM, 0);
    ASSERT_TRUE(listener.valid());
    ASSERT_EQ(hvnet_listen(listener.get(), 4), 0);
    const uint16_t port = hvnet_local_port(listener.get());
    ASSERT_NE(port, 0);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // The numeric flags stop getaddrinfo from doing any name or service lookup.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    ASSERT_EQ(hvnet_getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &res), 0);
    UniqueFd client(hvnet_socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(client.valid());
    ASSERT_EQ(hvnet_connect(client.get(), res->ai_addr, res->ai_addrlen), 0);
    hvnet_freeaddrinfo(res);

    UniqueFd server(hvnet_accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(server.valid());
    ASSERT_EQ(hvnet_write(client.get(), "ping", 4), 4);
    pollfd pfd{server.get(), POLLIN, 0};
    // Waiting for readability first means the read below finds the four bytes already there.
    ASSERT_EQ(hvnet_poll(&pfd, 1, 5000), 1);
    char buf[8] = {};
    ASSERT_EQ(hvnet_read(server.get(), buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "ping");

    int one = 1, got = 0;
    socklen_t len = sizeof got;
    ASSERT_EQ(hvnet_setsockopt(server.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), 0);
    ASSERT_EQ(hvnet_getsockopt(server.get(), SOL_SOCKET, SO_KEEPALIVE, &got, &len), 0);
    EXPECT_NE(got, 0);
    ASSERT_EQ(hvnet_set_nonblocking(server.get(), true), 0);
    EXPECT_NE(hvnet_fcntl(server.get(), F_GETFL, 0) & O_NONBLOCK, 0);
    // With the socket non-blocking and nothing pending, the read returns -1 at once with EAGAIN
    // instead of waiting.
    EXPECT_EQ(hvnet_read(server.get(), buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);

    // Writing to a peer that closed fails instead of raising SIGPIPE.
    server.reset();
    ssize_t w = 0;
    // The first writes after the peer closes can still be accepted locally, so up to 100 one-byte
    // writes are tried until one returns -1; a raised SIGPIPE would end the test process here.
    for (int i = 0; i < 100 && w >= 0; i++) w = hvnet_write(client.get(), "x", 1);
    EXPECT_EQ(w, -1);

    // Ownership moves and closes exactly once.
    int raw = client.get();
    // After the move the source no longer holds the descriptor, so only `moved` closes it, and
    // fcntl on the raw number returning -1 shows the close happened.
    UniqueFd moved(std::move(client));
    EXPECT_FALSE(client.valid());
    moved.reset();
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(PlatformProcess, SelfExeSpawnWaitKill) {
    char exe[1024];
    // A positive return is the length of the path, which must name this test binary.
    ASSERT_GT(platform_self_exe(exe, sizeof exe), 0u);
    EXPECT_NE(std::strstr(exe, "test_platform"), nullptr);
    char tiny[4];
    // A 4-byte buffer cannot hold the path, and the call returns 0 rather than a truncated name.
    EXPECT_EQ(platform_self_exe(tiny, sizeof tiny), 0u);

    int st = -1;
    // platform_spawn returns the child's pid; platform_wait returns 1 once the child has ended and
    // stores its exit code.
    long pid = platform_spawn("/bin/sh", {"sh", "-c", "exit 3"});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(platform_wait(pid, 10000, &st), 1);
    EXPECT_EQ(st, 3);

    // Environment entries are set and removed for the child only.
    ::setenv("VANTOR_PLATFORM_DROP", "x", 1);
    // The last PlatformSpawn field lists NAME=VALUE entries to set and bare names to remove; the
    // shell exits 0 only if FOO is bar and VANTOR_PLATFORM_DROP is absent, although the parent set
    // it just above.
    pid = platform_spawn("/bin/sh", {"sh", "-c", "test \"$FOO\" = bar && test -z \"${VANTOR_PLATFORM_DROP+x}\""},
                         PlatformSpawn{-1, -1, -1, false, {"FOO=bar", "VANTOR_PLATFORM_DROP"}});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(platform_wait(pid, 10000, &st), 1);
    EXPECT_EQ(st, 0);
    ::unsetenv("VANTOR_PLATFORM_DROP");

    pid = platform_spawn("/bin/sleep", {"sleep", "30"});
    ASSERT_GT(pid, 0);
    // A zero timeout only checks: 0 means the child is still running.
    EXPECT_EQ(platform_wait(pid, 0, &st), 0);
    ASSERT_EQ(platform_kill(pid, SIGTERM), 0);
    ASSERT_EQ(platform_wait(pid, 10000, &st), 1);
    // A child ended by a signal reports 128 plus the signal number, 143 where SIGTERM is 15.
    EXPECT_EQ(st, 128 + SIGTERM);

    // A program that cannot be run still gives a child pid; the failure shows up as status 127
    // from the wait.
    pid = platform_spawn("/nonexistent/program", {"x"});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(platform_wait(pid, 10000, &st), 1);
    EXPECT_EQ(st, 127);
}

TEST(AppInstances, RowsAndLookup) {
    // Lookup is by exact coin code: null and empty fall back to the default row, and an unknown or
    // upper-case code gives null.
    const AppInstance* tbk = app_instance_by_coin("tbk");
    const AppInstance* doge = app_instance_by_coin("doge");
    ASSERT_NE(tbk, nullptr);
    ASSERT_NE(doge, nullptr);
    EXPECT_EQ(app_instance_by_coin(nullptr), tbk);
    EXPECT_EQ(app_instance_by_coin(""), tbk);
    EXPECT_EQ(app_instance_default(), tbk);
    EXPECT_EQ(app_instance_by_coin("btc"), nullptr);
    EXPECT_EQ(app_instance_by_coin("TBK"), nullptr);

    EXPECT_STREQ(tbk->tld, "tobr");
    EXPECT_STREQ(tbk->net, "orbalt");
    EXPECT_STREQ(tbk->agent, "/orbalt-desktop:0.2.3/");
    EXPECT_STREQ(tbk->peer_mark, "/orbalt-");
    EXPECT_STREQ(tbk->display_name, "Orbalt");
    EXPECT_EQ(tbk->dns_port, 15353);
    EXPECT_EQ(tbk->proxy_port, 8443);
    EXPECT_EQ(tbk->pac_port, 8444);
    EXPECT_EQ(tbk->pf_port, 8445);
    EXPECT_STREQ(doge->tld, "doge");
    EXPECT_STREQ(doge->net, "halvik");
    EXPECT_STREQ(doge->agent, "/halvik-desktop:0.2.3/");
    EXPECT_STREQ(doge->peer_mark, "/halvik-");
    EXPECT_STREQ(doge->display_name, "Halvik");
    EXPECT_EQ(doge->dns_port, 25353);
    EXPECT_EQ(doge->proxy_port, 18443);
    EXPECT_EQ(doge->pac_port, 18444);
    EXPECT_EQ(doge->pf_port, 18445);
    // Default seeds must never name a host that could resolve.
    EXPECT_NE(std::strstr(tbk->seeds, ".invalid"), nullptr);
    EXPECT_NE(std::strstr(doge->seeds, ".invalid:22556"), nullptr);
}

TEST(AppInstances, DataBaseAndDataPaths) {
    // The data base is process-wide: each call replaces it, null clears it to empty, and it is
    // cleared again at the end so later tests start without it.
    app_set_data_base("/srv/node");
    EXPECT_STREQ(app_data_base(), "/srv/node");
    app_set_data_base(nullptr);
    EXPECT_STREQ(app_data_base(), "");
    // A 700-character base is cut to 511 characters rather than refused.
    const std::string long_dir(700, 'd');
    app_set_data_base(long_dir.c_str());
    EXPECT_EQ(std::strlen(app_data_base()), 511u);

    char buf[8] = "junk";
    // With the base cleared, platform_data_dir writes an empty string into the buffer and returns
    // the buffer; with a null buffer it still returns an empty string.
    EXPECT_STREQ(platform_data_dir(nullptr, 0), "");
    EXPECT_EQ(platform_data_dir(buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "");
    std::strcpy(buf, "junk");
    platform_data_dir(buf, 0);
    EXPECT_STREQ(buf, "junk");  // a zero size leaves the buffer alone

    // Results are cut to fit the 8-byte buffer: "/abcdefghij" keeps 7 characters plus the
    // terminator, giving "/abcdef"; a null path, null buffer or zero size returns an empty string.
    EXPECT_STREQ(platform_data_path("/a/b", buf, sizeof buf), "/a/b");
    EXPECT_STREQ(platform_data_path("/abcdefghij", buf, sizeof buf), "/abcdef");
    EXPECT_STREQ(platform_data_path(nullptr, buf, sizeof buf), "");
    EXPECT_STREQ(platform_data_path("/a", nullptr, 8), "");
    EXPECT_STREQ(platform_data_path("/a", buf, 0), "");
    app_set_data_base(nullptr);
}

// Placeholder seed hosts live under the reserved "invalid" domain: they must be
// refused without a query leaving the machine, and nothing else may be.
TEST(PlatformNet, InvalidDomainNeverResolves) {
    struct Case { const char* host; bool invalid; };
    const Case cases[] = {
        {"seed1.tbk.invalid", true}, {"seed.doge.invalid.", true}, {"INVALID", true},
        {"x.Invalid", true}, {"notinvalid", false}, {"invalid.example", false},
        {"127.0.0.1", false}, {"", false}, {nullptr, false},
    };
    // Matching ignores case and accepts a trailing dot, but "invalid" must be the whole last
    // label: "notinvalid" and "invalid.example" are not refused.
    for (const Case& c : cases) EXPECT_EQ(hvnet_name_is_invalid(c.host), c.invalid) << (c.host ? c.host : "(null)");
    // res starts as a non-null value so the check below proves the refusal writes null into it.
    addrinfo* res = reinterpret_cast<addrinfo*>(1);
    // An .invalid name is refused with EAI_NONAME before any lookup.
    EXPECT_EQ(hvnet_getaddrinfo("seed1.tbk.invalid", "33874", nullptr, &res), EAI_NONAME);
    EXPECT_EQ(res, nullptr);
}
