// The front door (request parsing, proxy auto-configuration, CONNECT
// tunnels, redirects, its connection limit and the JSON name interface over
// a forged index) and the gateway service started as a whole.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dns/zone_fixture.h"
#include "indexer/index_db.h"
#include "platform/platform.h"
#include "support/forge_index.h"
#include "support/netns.h"
#include "support/process.h"
#include "tls/ca.h"
#include "tls/webproxy.h"

namespace {

// Ignores SIGPIPE process-wide during static initialization, so writes to closed sockets fail
// instead of ending the test binary.
const bool kNoSigpipe = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Asserts the whole string went out in one call. Because it returns void, a failed ASSERT returns
// only from this helper, and the calling test keeps running.
void send_text(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

// Reads until the head of a reply has arrived.
std::string read_head(int fd) {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) out += c;
    return out;
}

std::string exchange(int port, const std::string& request) {
    UniqueFd fd(loopback_connect(port));
    if (!fd.valid()) return "";
    send_text(fd.get(), request);
    return read_to_end(fd.get());
}

// Returns what follows the first blank line. It is empty when there is no blank line, as with a
// dropped request.
std::string body_of(const std::string& reply) {
    const size_t p = reply.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : reply.substr(p + 4);
}

// The value depends on position, and the i / 509 term shifts it every 509 bytes. Without that
// term, i * 13 & 0xff repeats every 256 bytes, so bytes lost or repeated in multiples of 256 would
// go unnoticed. Examples: i = 1 gives 13, and i = 509 gives (6617 + 1) & 0xff = 218.
uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 13 + i / 509) & 0xff); }

// ---------------------------------------------------------------------------
// Pure parts

void configure(PacServer& s, bool passthrough, bool combined = false) {
    // Sets fixed ports and the tld for the parsing tests, which never open a socket.
    s.port = 7002;
    s.gateway_port = 7001;
    s.passthrough = passthrough;
    s.combined = combined;
    std::snprintf(s.tld, sizeof s.tld, "tobr");
}

// pac_head_length returns the head's length including the blank line once the head is complete. It
// returns 0 while the head is incomplete and -1 on a NUL or excess size. For example, the 14-byte
// request line plus the blank line gives 18. A complete head of 8190 bytes is accepted, and 8191
// unterminated bytes already give -1.
TEST(FrontDoorParse, HeadEndsAtTheBlankLineWithinLimits) {
    const std::string big(8200, 'a');
    const struct {
        std::string in;
        long want;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 18},
        {"GET / HTTP/1.1\r\n\r\nextra", 18},
        {"GET / HTTP/1.1\r\nHost: x\r\n", 0},
        {"", 0},
        {std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), -1},
        {std::string(8190, 'a'), 0},
        {std::string(8191, 'a'), -1},
        {std::string(8186, 'a') + "\r\n\r\n", 8190},
        {big, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(pac_head_length(c.in.data(), c.in.size()), c.want) << c.in.substr(0, 40);
}

// Three servers differ only in passthrough and combined. The cases show that paths must match
// /proxy.pac exactly, and that CONNECT keeps the host's case and needs the configured tld unless
// combined. Bad characters, a non-numeric or out-of-range port, or an over-long host give 400. An
// absolute http URL in the tld becomes a redirect without scheme or :80. /vt paths are API only
// under passthrough, and an incomplete or NUL-bearing head is dropped.
TEST(FrontDoorParse, RequestsMapToActions) {
    PacServer plain, pass, both;
    configure(plain, false);
    configure(pass, true);
    configure(both, false, true);
    const struct {
        const PacServer* s;
        std::string req;
        PacAction action;
        std::string detail;  // host, location or target
        int port;
    } cases[] = {
        {&plain, "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1:7002\r\n\r\n", PAC_SCRIPT, "", 0},
        {&plain, "GET /proxy.pac?x HTTP/1.1\r\n\r\n", PAC_SCRIPT, "", 0},
        {&plain, "GET /proxy.pac\r\n\r\n", PAC_SCRIPT, "", 0},
        {&plain, "GET /proxy.pacx HTTP/1.1\r\n\r\n", PAC_BAD_REQUEST, "", 0},
        {&plain, "GET /proxy.pa\r\n\r\n", PAC_BAD_REQUEST, "", 0},
        {&plain, "CONNECT shop.example.tobr:443 HTTP/1.1\r\n\r\n", PAC_CONNECT, "shop.example.tobr", 7001},
        {&plain, "CONNECT Shop.EXAMPLE.TOBR:443 HTTP/1.1\r\n\r\n", PAC_CONNECT, "Shop.EXAMPLE.TOBR", 7001},
        {&plain, "CONNECT example.tobr HTTP/1.1\r\n\r\n", PAC_CONNECT, "example.tobr", 7001},
        {&plain, "CONNECT example.other:443 HTTP/1.1\r\n\r\n", PAC_FORBIDDEN, "", 0},
        {&plain, "CONNECT tobr:443 HTTP/1.1\r\n\r\n", PAC_FORBIDDEN, "", 0},
        {&plain, "CONNECT .tobr:443 HTTP/1.1\r\n\r\n", PAC_FORBIDDEN, "", 0},
        {&plain, "CONNECT example.doge:443 HTTP/1.1\r\n\r\n", PAC_FORBIDDEN, "", 0},
        {&both, "CONNECT example.doge:443 HTTP/1.1\r\n\r\n", PAC_CONNECT, "example.doge", 18443},
        {&both, "CONNECT example.tobr:443 HTTP/1.1\r\n\r\n", PAC_CONNECT, "example.tobr", 7001},
        {&plain, "CONNECT  HTTP/1.1\r\n\r\n", PAC_BAD_REQUEST, "", 0},
        {&plain, "CONNECT ex<am>ple.tobr:443 HTTP/1.1\r\n\r\n", PAC_BAD_REQUEST, "", 0},
        {&plain, "CONNECT example.tobr:44x3 HTTP/1.1\r\n\r\n", PAC_BAD_REQUEST, "", 0},
        {&plain, "CONNECT example.tobr:70000 HTTP/1.1\r\n\r\n", PAC_BAD_REQUEST, "", 0},
        {&plain, "CONNECT " + std::string(300, 'a') + ".tobr:443 HTTP/1.1\r\n\r\n", PAC_BAD_REQUEST, "", 0},
        {&plain, "GET http://x.tobr/ HTTP/1.1\r\n\r\n", PAC_REDIRECT, "x.tobr/", 0},
        {&plain, "GET http://x.tobr HTTP/1.1\r\n\r\n", PAC_REDIRECT, "x.tobr", 0},
        {&plain, "GET http://shop.x.tobr:80/a/b?c=d HTTP/1.1\r\n\r\n", PAC_REDIRECT, "shop.x.tobr/a/b?c=d", 0},
        {&plain, "GET http://x.other/ HTTP/1.1\r\n\r\n", PAC_BAD_REQUEST, "", 0},
        {&plain, "GET http://x.tobr/\x7f HTTP/1.1\r\n\r\n", PAC_BAD_REQUEST, "", 0},
        {&plain, "GET httpx://x.tobr/ HTTP/1.1\r\n\r\n", PAC_BAD_REQUEST, "", 0},
        {&plain, "GET http://x.tobr/" + std::string(300, 'p') + " HTTP/1.1\r\n\r\n", PAC_BAD_REQUEST, "", 0},
        {&plain, "GET /vt/name?n=example HTTP/1.1\r\n\r\n", PAC_BAD_REQUEST, "", 0},
        {&pass, "GET /vt/name?n=example HTTP/1.1\r\n\r\n", PAC_API, "/vt/name?n=example", 0},
        {&pass, "GET /vt/names HTTP/1.1\r\n\r\n", PAC_API, "/vt/names", 0},
        {&pass, "GET /proxy.pac HTTP/1.1\r\n\r\n", PAC_SCRIPT, "", 0},
        {&plain, "POST / HTTP/1.1\r\n\r\n", PAC_BAD_REQUEST, "", 0},
        {&plain, "GET / HTTP/1.1\r\nHost: x\r\n", PAC_DROP, "", 0},
        {&plain, std::string("GET /proxy.pac HTTP/1.1\r\nX: \0\r\n\r\n", 34), PAC_DROP, "", 0},
    };
    for (const auto& c : cases) {
        // Each case parses a complete buffer in one call, the same way the server sees a request.
        const PacRequest r = pac_parse_request(*c.s, c.req.data(), c.req.size());
        const std::string label = c.req.substr(0, 50);
        EXPECT_EQ(r.action, c.action) << label;
        if (c.action == PAC_CONNECT) {
            EXPECT_EQ(r.host, c.detail) << label;
            EXPECT_EQ(r.port, c.port) << label;
        }
        if (c.action == PAC_REDIRECT) EXPECT_EQ(r.location, c.detail) << label;
        if (c.action == PAC_API) EXPECT_EQ(r.target, c.detail) << label;
        // Every action except PAC_DROP must report a head length equal to the blank line's offset
        // plus 4.
        if (c.action != PAC_DROP) EXPECT_EQ(r.head_len, c.req.find("\r\n\r\n") + 4) << label;
    }
}

// A page that rebinds its own name to 127.0.0.1 reaches the front door with
// its own name in Host: the script and the JSON interface answer only
// requests addressed to this machine. Proxy requests carry the target's
// host and are not affected.
TEST(FrontDoorParse, RequestsAddressedToAnotherHostAreRefused) {
    // Every Host variant is tried against the script, a key lookup and a listing. A loopback Host
    // is allowed: any 127.x.x.x, localhost in any case, or [::1], with an optional numeric port.
    // The header name is matched without regard to case, surrounding spaces are ignored, and
    // X-Host does not count. An empty Host, a second Host, or a name that only starts with a
    // loopback form is refused.
    PacServer pass;
    configure(pass, true);
    const struct {
        const char* host_lines;  // header lines between the request line and the blank line
        bool allowed;
    } hosts[] = {
        {"", true},  // no Host at all: not something a browser sends for a page
        {"Host: 127.0.0.1\r\n", true},
        {"Host: 127.0.0.1:7002\r\n", true},
        {"host:127.8.9.10:80\r\n", true},
        {"HOST:   localhost:7002  \r\n", true},
        {"Host: LocalHost\r\n", true},
        {"Host: [::1]:7002\r\n", true},
        {"Host: [::1]\r\n", true},
        {"Accept: */*\r\nHost: 127.0.0.1:7002\r\nX-Host: evil.example\r\n", true},
        {"Host: evil.example\r\n", false},
        {"Host: evil.example:7002\r\n", false},
        {"Host: 127.0.0.1.evil.example:7002\r\n", false},
        {"Host: localhost.evil.example\r\n", false},
        {"Host: 128.0.0.1:7002\r\n", false},
        {"Host: 127.0.0.1:70x2\r\n", false},
        {"Host: 127.0.0.1:\r\n", false},
        {"Host: 0x7f.0.0.1\r\n", false},
        {"Host: [::2]:7002\r\n", false},
        {"Host: \r\n", false},
        {"Host: 127.0.0.1\r\nHost: evil.example\r\n", false},
    };
    for (const char* target : {"/proxy.pac", "/vt/tlsa?host=example.tobr", "/vt/names"}) {
        for (const auto& h : hosts) {
            const std::string req = std::string("GET ") + target + " HTTP/1.1\r\n" + h.host_lines + "\r\n";
            const PacRequest r = pac_parse_request(pass, req.data(), req.size());
            // Under passthrough an allowed Host yields PAC_SCRIPT for /proxy.pac and PAC_API for
            // the two /vt targets; a refused one yields PAC_FORBIDDEN.
            const PacAction want = !h.allowed ? PAC_FORBIDDEN : std::string(target) == "/proxy.pac" ? PAC_SCRIPT : PAC_API;
            EXPECT_EQ(r.action, want) << target << " " << h.host_lines;
        }
    }
    // Proxy requests name their target; Host follows it.
    for (const std::string req : {std::string("CONNECT shop.example.tobr:443 HTTP/1.1\r\nHost: shop.example.tobr:443\r\n\r\n"),
                                  std::string("GET http://x.tobr/ HTTP/1.1\r\nHost: x.tobr\r\n\r\n")}) {
        const PacRequest r = pac_parse_request(pass, req.data(), req.size());
        EXPECT_TRUE(r.action == PAC_CONNECT || r.action == PAC_REDIRECT) << req;
    }
}

// query_param returns 1 when the name is found, 0 when it is absent, and -1 for a repeat or a
// value that does not fit. With cap 4, "123" fits and "1234" gives -1, because one byte is kept
// for the terminator. Names match whole ("aa" is not "a"), and a value ends at a space, CR or &.
// Only the first = splits, and any text after a space is not searched.
TEST(FrontDoorParse, QueryParameters) {
    const struct {
        const char* query;
        const char* name;
        size_t cap;
        int want;
        const char* value;
    } cases[] = {
        {"a=1&b=22", "b", 8, 1, "22"},
        {"a=1&b=22", "a", 8, 1, "1"},
        {"a=1&b=22", "c", 8, 0, ""},
        {"a=1&a=2", "a", 8, -1, ""},
        {"aa=1&a=2", "a", 8, 1, "2"},
        {"b=1234", "b", 4, -1, ""},
        {"b=123", "b", 4, 1, "123"},
        {"b=", "b", 4, 1, ""},
        {"b", "b", 4, 1, ""},
        {"b=1 HTTP/1.1", "b", 8, 1, "1"},
        {"x=1 b=2", "b", 8, 0, ""},
        {"b=1\r\nb=2", "b", 8, 1, "1"},
        {"b=1=2", "b", 8, 1, "1=2"},
        {"", "b", 8, 0, ""},
        {"&&b=7&&", "b", 8, 1, "7"},
    };
    for (const auto& c : cases) {
        // The 16-byte buffer is larger than every cap used, so the results come from cap, not from
        // the array size.
        char out[16] = "";
        EXPECT_EQ(query_param(c.query, c.name, out, c.cap), c.want) << c.query << " " << c.name;
        if (c.want == 1) EXPECT_STREQ(out, c.value) << c.query;
    }
}

// Builds a socket address from text, choosing IPv6 when the text has a colon. Only 127/8, ::1 and
// IPv4-mapped 127/8 count as loopback, and a null address gives false.
TEST(FrontDoorParse, OnlyLoopbackPeersAreLoopback) {
    const struct {
        const char* addr;
        bool want;
    } cases[] = {
        {"127.0.0.1", true}, {"127.255.3.4", true}, {"128.0.0.1", false}, {"10.0.0.1", false}, {"0.0.0.0", false},
        {"::1", true},       {"::ffff:127.0.0.1", true}, {"::ffff:192.0.2.1", false}, {"::2", false}, {"fe80::1", false},
    };
    for (const auto& c : cases) {
        sockaddr_storage ss{};
        socklen_t len;
        if (std::strchr(c.addr, ':')) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
            s6->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.addr, &s6->sin6_addr), 1);
            len = sizeof(sockaddr_in6);
        } else {
            auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
            s4->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.addr, &s4->sin_addr), 1);
            len = sizeof(sockaddr_in);
        }
        EXPECT_EQ(pac_peer_is_loopback(reinterpret_cast<sockaddr*>(&ss), len), c.want) << c.addr;
    }
    EXPECT_FALSE(pac_peer_is_loopback(nullptr, 0));
}

// The generated script uses the front door's own port and the configured tld. Combined mode adds a
// .doge test after .tobr, and port 0 falls back to PAC_FIXED_SCRIPT, which is checked to be 128
// bytes long.
TEST(FrontDoorParse, ScriptNamesThisFrontDoorAndItsDomains) {
    EXPECT_EQ(std::strlen(PAC_FIXED_SCRIPT), 128u);
    PacServer s;
    configure(s, false);
    s.port = 41234;
    EXPECT_EQ(pac_script(s),
              "function FindProxyForURL(url, host) {\n  if (dnsDomainIs(host, \".tobr\"))\n    return \"PROXY "
              "127.0.0.1:41234\";\n  return \"DIRECT\";\n}\n");
    std::snprintf(s.tld, sizeof s.tld, "doge");
    EXPECT_TRUE(contains(pac_script(s), "dnsDomainIs(host, \".doge\"))\n    return \"PROXY 127.0.0.1:41234\""));
    EXPECT_FALSE(contains(pac_script(s), ".tobr"));
    s.combined = true;
    EXPECT_EQ(pac_script(s),
              "function FindProxyForURL(url, host) {\n  if (dnsDomainIs(host, \".tobr\"))\n    return \"PROXY "
              "127.0.0.1:41234\";\n  if (dnsDomainIs(host, \".doge\"))\n    return \"PROXY 127.0.0.1:41234\";\n  "
              "return \"DIRECT\";\n}\n");
    s.port = 0;
    EXPECT_EQ(pac_script(s), PAC_FIXED_SCRIPT);
}

// ---------------------------------------------------------------------------
// The front door on a socket

// A stand-in for the gateway port: echoes, or sends `blast` pattern bytes
// and closes.
struct Upstream {
    UniqueFd lfd;
    int port = 0;
    // When nonzero, each connection is sent this many pattern bytes and then closed. When zero,
    // the upstream echoes.
    size_t blast = 0;
    std::atomic<bool> stop{false};
    std::thread th;
    std::vector<std::thread> conns;

    void start() {
        lfd = hvnet_bind_loopback(SOCK_STREAM, 0);
        ASSERT_TRUE(lfd.valid());
        ASSERT_EQ(::listen(lfd.get(), 16), 0);
        port = hvnet_local_port(lfd.get());
        // Each poll waits 50 ms, so the stop flag is noticed promptly. conns is touched only by
        // this thread until the destructor has joined it.
        th = std::thread([this] {
            while (!stop) {
                pollfd pf{lfd.get(), POLLIN, 0};
                if (::poll(&pf, 1, 50) <= 0) continue;
                const int fd = ::accept(lfd.get(), nullptr, nullptr);
                if (fd < 0) continue;
                conns.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    void serve(int raw) {
        UniqueFd fd(raw);
        // Loops over partial sends until all bytes are out. Leaving the function closes the socket
        // through UniqueFd, which the reader sees as end of stream.
        if (blast) {
            std::string data(blast, '\0');
            for (size_t i = 0; i < blast; i++) data[i] = static_cast<char>(pattern(i));
            size_t off = 0;
            while (off < data.size()) {
                const ssize_t n = ::send(fd.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
                if (n <= 0) return;
                off += static_cast<size_t>(n);
            }
            return;
        }
        // Echoes each chunk of up to 4096 bytes, and stops on EOF, a read error or a short send.
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n <= 0) return;
            if (::send(fd.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
        }
    }
    // Joins the accept thread before the connection threads, so no new thread is added while the
    // others are being joined. An echo thread returns only once its peer closes.
    ~Upstream() {
        stop = true;
        if (th.joinable()) th.join();
        for (auto& t : conns) t.join();
    }
};

class FrontDoor : public ::testing::Test {
protected:
    std::unique_ptr<PacServer> s = std::make_unique<PacServer>();
    UniqueFd lfd;
    std::atomic<int> stop{0};
    std::thread loop;

    // Every test calls this itself. Port 0 gives an ephemeral port, which is read back.
    // lookup_wait_ms is set to 0, and the server thread starts only after all fields are set.
    void start(bool passthrough, int gateway_port, const std::string& chain_db = "", Resolver* r = nullptr) {
        lfd.reset(proxy_listen("127.0.0.1", 0));
        ASSERT_TRUE(lfd.valid());
        s->listen_fd = lfd.get();
        s->port = hvnet_local_port(lfd.get());
        s->passthrough = passthrough;
        s->gateway_port = gateway_port;
        s->chain_db = chain_db;
        s->resolver = r;
        s->lookup_wait_ms = 0;
        s->stop = &stop;
        loop = std::thread([this] { pacd_main(s.get()); });
    }
    void TearDown() override {
        stop = 1;
        if (loop.joinable()) loop.join();
    }
    int port() const { return s->port; }
};

// Compares whole replies where exact headers matter, such as the script's type, length and cache
// headers, or the https Location on a redirect. A NUL in a header, or a 9000-byte header beyond
// the head limit, gets no reply at all, only a close.
TEST_F(FrontDoor, AnswersScriptsRedirectsAndRefusals) {
    start(false, 7001);
    const std::string script = pac_script(*s);
    const struct {
        std::string req;
        std::string reply;  // the whole reply, or its first line
        bool whole;
    } cases[] = {
        {"GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
             std::to_string(script.size()) + "\r\nCache-Control: no-store, no-cache\r\nConnection: close\r\n\r\n" + script,
         true},
        {"GET /proxy.pac?x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", false},
        {"GET /proxy.pacx HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
        {"GET http://x.tobr/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: https://x.tobr/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
        {"CONNECT example.other:443 HTTP/1.1\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
        {"GET /vt/name?n=example HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", false},
        {std::string("GET /proxy.pac HTTP/1.1\r\nX: \0\r\n\r\n", 34), "", true},
        {"GET /proxy.pac HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "", true},
    };
    for (const auto& c : cases) {
        const std::string got = exchange(port(), c.req);
        if (c.whole)
            EXPECT_EQ(got, c.reply) << c.req.substr(0, 40);
        else
            EXPECT_EQ(got.rfind(c.reply, 0), 0u) << c.req.substr(0, 40) << " -> " << got.substr(0, 40);
    }
    // The script names this front door's own port.
    EXPECT_TRUE(contains(script, "PROXY 127.0.0.1:" + std::to_string(port())));
}

// Holds PAC_MAX_ACTIVE idle connections so the next one gets 503 and is closed. After they are
// dropped, it waits up to 200 × 20 ms = 4 s for the active count to reach 0, then expects normal
// service.
TEST_F(FrontDoor, NinthSimultaneousConnectionGets503) {
    start(false, 7001);
    std::vector<UniqueFd> held;
    for (int i = 0; i < PAC_MAX_ACTIVE; i++) held.emplace_back(loopback_connect(port()));
    UniqueFd ninth(loopback_connect(port()));
    EXPECT_EQ(read_to_end(ninth.get()), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    held.clear();
    for (int i = 0; i < 200 && s->active.load() > 0; i++) platform_sleep_ms(20);
    EXPECT_EQ(exchange(port(), "GET /proxy.pac HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
}

// The bytes "early;" share a packet with the request head. The upstream echoes them, and then
// "late", so the 10 bytes must arrive in order.
TEST_F(FrontDoor, ConnectTunnelsToTheGatewayPort) {
    Upstream echo;
    echo.start();
    start(false, echo.port);
    UniqueFd fd(loopback_connect(port()));
    // Bytes that follow the request head in the same packet go through too.
    send_text(fd.get(), "CONNECT shop.example.tobr:443 HTTP/1.1\r\nHost: shop.example.tobr:443\r\n\r\nearly;");
    EXPECT_EQ(read_head(fd.get()), "HTTP/1.1 200 Connection established\r\n\r\n");
    send_text(fd.get(), "late");
    std::string got;
    char buf[64];
    while (got.size() < 10) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "early;late");
}

// The gateway sends 6u << 20 = 6,291,456 bytes into a client whose receive buffer is only 4096
// bytes and which does not read for 1.2 s. The front door must hold what it cannot pass on and
// then deliver every byte in order, checked against pattern.
TEST_F(FrontDoor, TunnelHoldsBytesForAReaderThatPauses) {
    Upstream gateway;
    gateway.blast = 6u << 20;
    gateway.start();
    start(false, gateway.port);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    const int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    send_text(fd.get(), "CONNECT a.tobr:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_head(fd.get()), "HTTP/1.1 200 Connection established\r\n\r\n");
    platform_sleep_ms(1200);
    const std::string got = read_to_end(fd.get());
    ASSERT_EQ(got.size(), gateway.blast);
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); i++)
        if (static_cast<uint8_t>(got[i]) != pattern(i)) bad++;
    EXPECT_EQ(bad, 0u);
}

TEST_F(FrontDoor, FailedTunnelsAnswer502) {
    // Binds an ephemeral port and closes it, leaving a port where nothing listens, so the CONNECT
    // gets 502.
    UniqueFd probe = hvnet_bind_loopback(SOCK_STREAM, 0);
    const int dead = hvnet_local_port(probe.get());
    probe.reset();
    start(false, dead);
    EXPECT_EQ(exchange(port(), "CONNECT a.tobr:443 HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// ---------------------------------------------------------------------------
// The JSON name interface

class NameApi : public FrontDoor {
protected:
    zt::TempDir dir;
    std::string db_path;
    std::string owner_hex;
    int64_t height = 0;
    Resolver* resolver = nullptr;

    // Forges an index in which "example" is claimed by key 1. owner_hex is the hex of the key's
    // 20-byte hash. The peer height is raised to tip + 7, and the tlsa replies are expected to
    // carry peer_height equal to height + 7.
    void SetUp() override {
        db_path = dir.file("tbk.db");
        const ForgeKey key = forge_key(1);
        const ForgeIndexResult f = forge_index_with_claim(db_path, "example", key);
        ASSERT_TRUE(f.ok) << f.error;
        owner_hex = idx_db_hex(key.hash.data(), 20);
        IndexDbPtr db = idx_db_open(db_path);
        ASSERT_TRUE(db);
        idx_db_raise_peer_height(db.get(), f.tip + 7);
        height = idx_db_meta_get_ll(db.get(), "height", -1);
        resolver = resolver_open("tobr", dir.file("dns-tbk.db").c_str(), db_path.c_str());
        ASSERT_NE(resolver, nullptr);
    }
    // Stops the server thread before closing the resolver it was handed.
    void TearDown() override {
        FrontDoor::TearDown();
        resolver_close(resolver);
    }
    std::string get(const std::string& target) {
        return exchange(port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
};

// Name lookups ignore case and the tld suffix, and owners must be exactly 40 hex characters.
// Listings lowercase the prefix, take limit 1 to 100 with 20 as the default, and refuse a negative
// or too-large offset. tlsa lowercases the host and keeps an off-tld host in the reply, while a
// host with bad characters comes back empty. A repeated parameter or an unknown /vt path gives
// 400.
TEST_F(NameApi, AnswersNameQueries) {
    start(true, 7001, db_path, resolver);
    const std::string hp = ",\"height\":" + std::to_string(height) + ",\"peer_height\":" + std::to_string(height + 7);
    const std::string ok_name = "{\"name\":\"example\",\"tld\":\"tobr\",\"status\":\"ok\",\"owner\":\"" + owner_hex + "\",\"state\":";
    const struct {
        std::string target;
        const char* status;
        std::string body;  // exact, or a prefix when `prefix`
        bool prefix;
    } cases[] = {
        {"/vt/name?n=example", "200 OK", ok_name, true},
        {"/vt/name?n=EXAMPLE.TOBR", "200 OK", ok_name, true},
        {"/vt/name?n=nobody", "200 OK", "{\"name\":\"nobody\",\"tld\":\"tobr\",\"status\":\"unowned\"}", false},
        {"/vt/name?n=bad_name", "400 Bad Request", "{\"status\":\"bad_name\"}", false},
        {"/vt/name?n=", "400 Bad Request", "{\"status\":\"bad_name\"}", false},
        {"/vt/name?n=" + std::string(33, 'a'), "400 Bad Request", "{\"status\":\"bad_name\"}", false},
        {"/vt/name?n=" + std::string(64, 'a'), "400 Bad Request", "{\"status\":\"bad_name\"}", false},
        {"/vt/name?n=a&n=b", "400 Bad Request", "{\"status\":\"bad_name\"}", false},
        {"/vt/owned?h160=" + owner_hex, "200 OK",
         "{\"h160\":\"" + owner_hex + "\",\"tld\":\"tobr\",\"status\":\"ok\",\"names\":[{\"name\":\"example\",\"lease_expiry\":",
         true},
        {"/vt/owned?h160=" + std::string(40, '0'), "200 OK",
         "{\"h160\":\"" + std::string(40, '0') + "\",\"tld\":\"tobr\",\"status\":\"ok\",\"names\":[],\"count\":0,\"truncated\":false}",
         false},
        {"/vt/owned?h160=" + std::string(39, '0'), "400 Bad Request", "{\"status\":\"bad_h160\"}", false},
        {"/vt/owned?h160=" + std::string(41, '0'), "400 Bad Request", "{\"status\":\"bad_h160\"}", false},
        {"/vt/owned?h160=" + std::string(39, '0') + "g", "400 Bad Request", "{\"status\":\"bad_h160\"}", false},
        {"/vt/names", "200 OK", "{\"tld\":\"tobr\",\"status\":\"ok\",\"prefix\":\"\",\"names\":[{\"name\":\"example\",\"owner_h160\":\"" + owner_hex, true},
        {"/vt/names?prefix=EX&limit=5", "200 OK", "{\"tld\":\"tobr\",\"status\":\"ok\",\"prefix\":\"ex\",\"names\":[{\"name\":\"example\"", true},
        {"/vt/names?prefix=zz", "200 OK",
         "{\"tld\":\"tobr\",\"status\":\"ok\",\"prefix\":\"zz\",\"names\":[],\"total\":0,\"offset\":0,\"limit\":20,\"count\":0,\"truncated\":false}",
         false},
        {"/vt/names?offset=1", "200 OK",
         "{\"tld\":\"tobr\",\"status\":\"ok\",\"prefix\":\"\",\"names\":[],\"total\":1,\"offset\":1,\"limit\":20,\"count\":0,\"truncated\":false}",
         false},
        {"/vt/names?limit=0", "400 Bad Request", "{\"status\":\"bad_limit\"}", false},
        {"/vt/names?limit=101", "400 Bad Request", "{\"status\":\"bad_limit\"}", false},
        {"/vt/names?limit=1000", "400 Bad Request", "{\"status\":\"bad_limit\"}", false},
        {"/vt/names?offset=99999999", "400 Bad Request", "{\"status\":\"bad_offset\"}", false},
        {"/vt/names?offset=1234567890", "400 Bad Request", "{\"status\":\"bad_offset\"}", false},
        {"/vt/names?offset=-1", "400 Bad Request", "{\"status\":\"bad_offset\"}", false},
        {"/vt/names?prefix=a&prefix=b", "400 Bad Request", "{\"status\":\"bad_prefix\"}", false},
        {"/vt/names?prefix=a_b", "400 Bad Request", "{\"status\":\"bad_prefix\"}", false},
        {"/vt/tlsa?host=example.tobr", "200 OK", "{\"host\":\"example.tobr\",\"status\":\"no_tlsa\"" + hp + "}", false},
        {"/vt/tlsa?host=Shop.Example.TOBR&x=1", "200 OK", "{\"host\":\"shop.example.tobr\",\"status\":\"no_tlsa\"" + hp + "}", false},
        {"/vt/tlsa?host=nobody.tobr", "200 OK", "{\"host\":\"nobody.tobr\",\"status\":\"unowned\"" + hp + "}", false},
        {"/vt/tlsa?host=example.other", "200 OK", "{\"host\":\"example.other\",\"status\":\"bad_name\"}", false},
        {"/vt/tlsa?host=ex_ample.tobr", "200 OK", "{\"host\":\"\",\"status\":\"bad_name\"}", false},
        {"/vt/tlsa?host=", "200 OK", "{\"host\":\"\",\"status\":\"bad_name\"}", false},
        {"/vt/other", "400 Bad Request", "", false},
    };
    for (const auto& c : cases) {
        const std::string reply = get(c.target);
        const std::string body = body_of(reply);
        EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << c.target << " -> " << reply.substr(0, 40);
        if (c.prefix)
            EXPECT_EQ(body.rfind(c.body, 0), 0u) << c.target << " -> " << body;
        else
            EXPECT_EQ(body, c.body) << c.target;
        // Every reply with a body must carry the JSON headers and a Content-Length equal to the
        // body's size.
        if (!body.empty()) {
            EXPECT_TRUE(contains(reply, "Content-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n"))
                << c.target;
        }
    }
    // The closing fields are checked here because the prefix cases above compare only the start of
    // each listing.
    EXPECT_TRUE(contains(body_of(get("/vt/owned?h160=" + owner_hex)), "],\"count\":1,\"truncated\":false}"));
    EXPECT_TRUE(contains(body_of(get("/vt/names?limit=5")), "],\"total\":1,\"offset\":0,\"limit\":5,\"count\":1,\"truncated\":false}"));
}

// Calls pac_api_reply directly with false as the last argument. The name, owned and names queries
// then return 403, while the tlsa query still answers. Through the socket, the same queries report
// no_db with 503 because the database file is missing, and an uppercase h160 is echoed back in
// lowercase.
TEST_F(NameApi, RefusesOtherPeersAndReportsAMissingDatabase) {
    start(true, 7001, dir.file("missing.db"), resolver);
    for (const char* t : {"/vt/name?n=example", "/vt/owned?h160=0000000000000000000000000000000000000000", "/vt/names"})
        EXPECT_EQ(pac_api_reply(*s, t, false), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n") << t;
    // The key lookup is open to every peer.
    EXPECT_EQ(body_of(pac_api_reply(*s, "/vt/tlsa?host=nobody.tobr", false)).rfind("{\"host\":\"nobody.tobr\",\"status\":\"unowned\"", 0), 0u);

    const struct {
        std::string target;
        std::string body;
    } cases[] = {
        {"/vt/name?n=example", "{\"name\":\"example\",\"status\":\"no_db\"}"},
        {"/vt/owned?h160=" + std::string(40, 'A'), "{\"h160\":\"" + std::string(40, 'a') + "\",\"status\":\"no_db\"}"},
        {"/vt/names?prefix=ex", "{\"status\":\"no_db\"}"},
    };
    for (const auto& c : cases) {
        const std::string reply = get(c.target);
        EXPECT_EQ(reply.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << c.target;
        EXPECT_EQ(body_of(reply), c.body) << c.target;
    }
}

// Under passthrough, a CONNECT to a name in the tld gets 404 whether or not the name is
// registered, since neither has an origin published. A host outside the tld still gets 403.
TEST_F(NameApi, PassthroughConnectRefusesNamesWithoutOrigin) {
    start(true, 7001, db_path, resolver);
    for (const char* host : {"example.tobr", "nobody.tobr"})
        EXPECT_EQ(exchange(port(), std::string("CONNECT ") + host + ":443 HTTP/1.1\r\n\r\n"),
                  "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            << host;
    EXPECT_EQ(exchange(port(), "CONNECT example.other:443 HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// ---------------------------------------------------------------------------
// The service as the node starts it

TEST(WebproxyService, StartsGatewayAndFrontDoorOnEphemeralPorts) {
    // Starts the whole service with its global setters reset and every port set to 0, which gives
    // ephemeral ports.
    zt::TempDir dir;
    const std::string db_path = dir.file("tbk.db");
    const ForgeIndexResult f = forge_index_with_claim(db_path, "example", forge_key(2));
    ASSERT_TRUE(f.ok) << f.error;

    AppInstance inst = *app_instance_by_coin("tbk");
    inst.proxy_port = inst.pac_port = inst.pf_port = 0;
    app_set_data_base(dir.path.c_str());
    webproxy_set_combined(0);
    webproxy_set_passthrough(0);
    webproxy_set_direct_port(-1);
    webproxy_set_lookup_wait(0);
    gw_events_reset();
    webproxy_set_instance(&inst);
    ASSERT_EQ(webproxy_start(dir.file("dns-tbk.db").c_str(), db_path.c_str()), 1);
    // pf starts at -1, so the check that it is 0 shows webproxy_ports wrote it.
    int proxy = 0, pac = 0, pf = -1;
    webproxy_ports(&proxy, &pac, &pf);
    EXPECT_GT(proxy, 0);
    EXPECT_GT(pac, 0);
    EXPECT_EQ(pf, 0);
    int routed = 0;
    // Hosts in the tld are routed to the gateway port; another tld is not routed.
    EXPECT_TRUE(proxy_for_host("shop.example.tobr", &routed));
    EXPECT_EQ(routed, proxy);
    EXPECT_FALSE(proxy_for_host("example.doge", &routed));
    // The root was written where the node keeps its data.
    EXPECT_TRUE(std::filesystem::exists(dir.path / "tbk" / "orbalt-root-tobr.crt"));

    // The script sends this node's domain to this node's front door.
    EXPECT_TRUE(contains(exchange(pac, "GET /proxy.pac HTTP/1.1\r\n\r\n"),
                         "dnsDomainIs(host, \".tobr\"))\n    return \"PROXY 127.0.0.1:" + std::to_string(pac) + "\";"));

    // Browser path: CONNECT through the front door, TLS to the gateway,
    // which finds the name registered but with no zone published.
    {
        UniqueFd fd(loopback_connect(pac));
        send_text(fd.get(), "CONNECT example.tobr:443 HTTP/1.1\r\n\r\n");
        ASSERT_EQ(read_head(fd.get()), "HTTP/1.1 200 Connection established\r\n\r\n");
        // No root is added and the default client verify mode is left alone, so the handshake
        // completes without checking the chain. Only the page content is examined.
        SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        SslPtr ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd.get());
        SSL_set_tlsext_host_name(ssl.get(), "example.tobr");
        ASSERT_EQ(SSL_connect(ssl.get()), 1);
        std::string page;
        char buf[4096];
        for (;;) {
            const int n = SSL_read(ssl.get(), buf, sizeof buf);
            if (n <= 0) break;
            page.append(buf, static_cast<size_t>(n));
        }
        // Clears what the final SSL_read left on this thread's OpenSSL error queue, so later calls
        // do not see stale errors.
        ERR_clear_error();
        EXPECT_EQ(page.rfind("HTTP/1.0 404 No such name on the chain\r\n", 0), 0u);
        EXPECT_TRUE(contains(page, "<div class=host>example.tobr</div>"));
        // The page shows the index's height (no network height is known yet).
        IndexDbPtr db = idx_db_open_ro(db_path);
        ASSERT_TRUE(db);
        const int64_t h = idx_db_meta_get_ll(db.get(), "height", 0);
        EXPECT_GT(h, 0);
        // gw_commas formats the height with separators, matching what the page prints.
        EXPECT_TRUE(contains(page, "<span class=pill>CHAIN</span><span class=nums>this node <b>" + gw_commas(h) + "</b>"));
    }
    WebproxyState st;
    webproxy_status(&st);
    EXPECT_EQ(st.running, 1);
    EXPECT_EQ(st.port, proxy);
    EXPECT_EQ(st.tls_ready, 1);
    // The single handshake produced one minted and one refused event. The ring holds the name with
    // verdict 0.
    EXPECT_EQ(st.events.minted, 1);
    EXPECT_EQ(st.events.refused, 1);
    ASSERT_EQ(st.events.count, 1);
    EXPECT_STREQ(st.events.ring[0].name, "example.tobr");
    EXPECT_EQ(st.events.ring[0].verdict, 0);

    // A second start while running is refused by the node's entry point.
    EXPECT_EQ(webproxy_start_inst(&inst, "tbk"), 0);
    webproxy_stop();
    webproxy_ports(&proxy, &pac, &pf);
    EXPECT_EQ(proxy, 0);
    EXPECT_EQ(pac, 0);
    webproxy_status(&st);
    EXPECT_EQ(st.running, 0);

    // Passthrough: no root, the gateway port closes connections at once.
    webproxy_set_passthrough(1);
    webproxy_set_instance(&inst);
    ASSERT_EQ(webproxy_start(dir.file("dns-tbk.db").c_str(), db_path.c_str()), 1);
    webproxy_ports(&proxy, &pac, &pf);
    webproxy_status(&st);
    EXPECT_EQ(st.tls_ready, 0);
    {
        UniqueFd fd(loopback_connect(proxy));
        EXPECT_EQ(read_to_end(fd.get()), "");
    }
    EXPECT_EQ(body_of(exchange(pac, "GET /vt/name?n=nobody HTTP/1.1\r\n\r\n")),
              "{\"name\":\"nobody\",\"tld\":\"tobr\",\"status\":\"unowned\"}");
    webproxy_stop();
    webproxy_set_passthrough(0);

    // A resolver that cannot open fails the start.
    webproxy_set_instance(&inst);
    // An index path under a missing directory makes the start return 0 and leaves the service
    // stopped.
    EXPECT_EQ(webproxy_start(dir.file("dns-tbk.db").c_str(), dir.file("nowhere/missing.db").c_str()), 0);
    webproxy_status(&st);
    EXPECT_EQ(st.running, 0);
}

// The whole browser path with a real zone: the front door tunnels to the
// gateway, which resolves the name through the index and zone store, checks
// the origin's key against the published pin and relays the origin's answer.
TEST(WebproxyService, RelaysANameToItsPinnedOriginInANetworkNamespace) {
    NetnsOrigin origin;
    NETNS_ORIGIN_OR_SKIP(origin);
    zt::TempDir dir;
    const std::string idx = dir.file("tbk.db"), store_path = dir.file("dns-tbk.db");
    const zt::Key k = zt::key(7);
    // 1 and 52 are the standard DNS type numbers for A and TLSA.
    constexpr uint16_t kA = 1, kTlsa = 52;
    {
        IndexDbPtr db = idx_db_open(idx);
        ASSERT_TRUE(db);
        // Inserts the name "site" for key 7 with a lease ending one day after now.
        SqlStmt st(idx_db_sqlite(db.get()),
                   "INSERT INTO names(name, owner, owner_type, lease_expiry, st) VALUES('site', ?1, 0, ?2, 0)");
        st.bind_blob(1, k.h160, 20);
        st.bind_int64(2, platform_wall_s() + 86400);
        ASSERT_EQ(st.step(), SQLITE_DONE);
    }
    {
        SpTestView* tv = sp_view_open_test(zt::write_owners(dir, "owners.txt", {{"site", k.h160}}).c_str(), 100);
        ChainView v{};
        sp_view_oracle(&v, tv);
        ZoneStore* zs = sp_state_open(store_path.c_str());
        ASSERT_NE(zs, nullptr);
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, origin.origin_addr.c_str(), &a), 1);
        // Takes the four address bytes straight from s_addr, which is already in network order, as
        // the A record expects.
        const uint8_t* ab = reinterpret_cast<const uint8_t*>(&a.s_addr);
        // The TLSA data is usage 3, selector 1 and matching type 1, followed by the origin's
        // 32-byte key digest.
        zt::Bytes pin = {3, 1, 1};
        pin.insert(pin.end(), origin.spki, origin.spki + 32);
        const zt::Bytes ops[] = {zt::put(k, "site", "www", kA, zt::Bytes(ab, ab + 4), 100),
                                 zt::put(k, "site", "_443._tcp.www", kTlsa, pin, 100)};
        for (const zt::Bytes& o : ops) {
            char msg[128] = "";
            EXPECT_EQ(sp_state_admit(zs, &v, ZONE_BUDGET, ZONE_SCOPE_BIT, o.data(), o.size(), msg, sizeof msg),
                      SP_ADMITTED)
                << msg;
        }
        sp_state_close(zs);
        sp_view_close(tv);
    }

    AppInstance inst = *app_instance_by_coin("tbk");
    inst.proxy_port = inst.pac_port = inst.pf_port = 0;
    app_set_data_base(dir.path.c_str());
    webproxy_set_combined(0);
    webproxy_set_passthrough(0);
    webproxy_set_direct_port(-1);
    gw_events_reset();
    webproxy_set_instance(&inst);
    ASSERT_EQ(webproxy_start(store_path.c_str(), idx.c_str()), 1);
    int proxy = 0, pac = 0, pf = 0;
    webproxy_ports(&proxy, &pac, &pf);

    std::string reply;
    bool chained = false;
    {
        UniqueFd fd(loopback_connect(pac));
        send_text(fd.get(), "CONNECT www.site.tobr:443 HTTP/1.1\r\n\r\n");
        ASSERT_EQ(read_head(fd.get()), "HTTP/1.1 200 Connection established\r\n\r\n");
        // Loads the root the gateway wrote into the client store. Verification does not abort the
        // handshake, so the result is read afterward into chained.
        X509Ptr root;
        EvpPkeyPtr root_key;
        ASSERT_EQ(ca_root_ensure(&root, &root_key), 1);  // the pair the gateway wrote
        SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root.get());
        SslPtr ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd.get());
        SSL_set_tlsext_host_name(ssl.get(), "www.site.tobr");
        ASSERT_EQ(SSL_connect(ssl.get()), 1);
        chained = SSL_get_verify_result(ssl.get()) == X509_V_OK;
        // The length sizeof req - 1 leaves out the terminating NUL.
        const char req[] = "GET / HTTP/1.0\r\n\r\n";
        ASSERT_EQ(SSL_write(ssl.get(), req, sizeof req - 1), static_cast<int>(sizeof req - 1));
        char buf[4096];
        for (;;) {
            const int n = SSL_read(ssl.get(), buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
        ERR_clear_error();
    }
    // The events are read after the service stops. Expected: one relay, with verdict 1 and the
    // origin's address as the detail.
    webproxy_stop();
    EXPECT_TRUE(chained);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find(NETNS_ORIGIN_PAGE), std::string::npos) << reply.substr(0, 400);
    GatewayEvents ev;
    gw_events_read(&ev);
    EXPECT_EQ(ev.relayed, 1);
    ASSERT_GE(ev.count, 1);
    EXPECT_STREQ(ev.ring[0].name, "www.site.tobr");
    EXPECT_EQ(ev.ring[0].verdict, 1);
    EXPECT_EQ(std::string(ev.ring[0].detail), origin.origin_addr);
}

}  // namespace
