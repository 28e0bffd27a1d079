// The TLS gateway: its diagnostic page, its event ring, the relay (with a
// reader that stops reading for a while), and the gateway itself over real
// loopback TLS with test origins standing in for sites.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/process.h"
#include "tls/ca.h"
#include "tls/gateway.h"

namespace {

const bool kNoSigpipe = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Pattern byte i of a large transfer: detects loss, duplication and reordering.
uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 7 + i / 251) & 0xff); }

std::string pattern_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(pattern(i));
    return s;
}

// ---------------------------------------------------------------------------
// Diagnostic page

TEST(GatewayPage, EscapesEveryInsertedTextAndCapsTheBody) {
    const std::string markup = "<script>alert(\"x\")</script>&'\x01\x7f";
    const std::string escaped = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#39;  ";
    struct Case {
        const char* what;
        GwPage page;
    };
    std::vector<Case> cases;
    GwPage p;
    p.title = "No such name on the chain";
    p.explanation = GW_EXPLAIN_404;
    p.verdict = "";
    Case c{"name", p};
    c.page.name = markup.c_str();
    cases.push_back(c);
    c = Case{"verdict", p};
    c.page.verdict = markup.c_str();
    cases.push_back(c);
    c = Case{"origin", p};
    c.page.origin_addr = markup.c_str();
    cases.push_back(c);
    c = Case{"explanation", p};
    c.page.explanation = markup.c_str();
    cases.push_back(c);
    c = Case{"title", p};
    c.page.title = markup.c_str();
    cases.push_back(c);
    for (const Case& k : cases) {
        const std::string html = gw_page_html(k.page);
        EXPECT_TRUE(contains(html, escaped)) << k.what;
        EXPECT_FALSE(contains(html, "<script>")) << k.what;
        EXPECT_FALSE(contains(html, "\x01")) << k.what;
    }

    // Every field at its worst: each one expands five-fold when escaped.
    const std::string huge(200000, '&');
    GwPage big;
    big.status = 502;
    big.title = huge.c_str();
    big.explanation = huge.c_str();
    big.name = huge.c_str();
    big.origin_addr = huge.c_str();
    big.origin_port = 443;
    big.verdict = huge.c_str();
    big.has_tlsa = true;
    const std::vector<uint8_t> digest(4096, 0xab);
    big.digest = digest.data();
    big.digest_len = digest.size();
    big.height = 5;
    big.network = 9;
    const std::string html = gw_page_html(big);
    EXPECT_LE(html.size(), GW_PAGE_MAX);
    // The name field holds at most 511 bytes, never a cut entity.
    const std::string name_field = gw_html_escape(huge.c_str(), 512);
    EXPECT_EQ(name_field.size(), 510u);
    EXPECT_TRUE(contains(html, "<div class=host>" + name_field + "</div>"));
    // The digest shows at most 79 bytes.
    std::string hex79;
    for (int i = 0; i < 79; i++) hex79 += "ab";
    EXPECT_TRUE(contains(html, "<dd>0 0 0 " + hex79 + "</dd>"));

    const std::string resp = gw_page_response(big);
    const size_t split = resp.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_TRUE(contains(resp.substr(0, split), "Content-Length: " + std::to_string(resp.size() - split - 4)));
    EXPECT_EQ(resp.rfind("HTTP/1.0 502 ", 0), 0u);
}

TEST(GatewayPage, ShowsSyncPositionAndPublishedRecords) {
    struct Case {
        int status;
        int64_t height, network;
        const char* banner;
        bool note;
    };
    const Case cases[] = {
        {404, 0, 0, "<span class=pill>NOT SYNCED</span><span class=nums>this node has not downloaded the chain yet", true},
        {404, 1234567, 0, "<span class=pill>CHAIN</span><span class=nums>this node <b>1,234,567</b>", false},
        {404, 1000, 1000, "<span class=pill>AT TIP</span><span class=nums>block <b>1,000</b>", false},
        {404, 1001, 1000, "<span class=pill>AT TIP</span><span class=nums>block <b>1,001</b>", false},
        {404, 5, 1000, "CATCHING UP</span><span class=nums>this node <b>5</b> \xc2\xb7 network <b>1,000</b>", true},
        {502, 5, 1000, "CATCHING UP", false},
    };
    for (const Case& c : cases) {
        GwPage p;
        p.status = c.status;
        p.title = "t";
        p.height = c.height;
        p.network = c.network;
        const std::string html = gw_page_html(p);
        EXPECT_TRUE(contains(html, c.banner)) << c.height << "/" << c.network;
        EXPECT_EQ(contains(html, "will not resolve here until catch-up finishes"), c.note) << c.height;
        EXPECT_TRUE(contains(html, "<dt>this node</dt><dd>" +
                                       (c.height > 0 ? "block " + gw_commas(c.height) : std::string("\xe2\x80\x94"))));
        EXPECT_TRUE(contains(html, "<dt>network tip</dt><dd>" +
                                       (c.network > 0 ? gw_commas(c.network) : std::string("unknown"))));
        EXPECT_TRUE(contains(html, "ERROR " + std::to_string(c.status)));
        EXPECT_TRUE(contains(html, "orbalt-tls 0.2.3"));
    }

    const struct {
        int64_t v;
        const char* text;
    } commas[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-5, "0"},
                  {9223372036854775807LL, "9,223,372,036,854,775,807"}};
    for (const auto& c : commas) EXPECT_EQ(gw_commas(c.v), c.text);

    uint8_t digest[32];
    for (int i = 0; i < 32; i++) digest[i] = static_cast<uint8_t>(i);
    GwPage p;
    p.title = "t";
    EXPECT_TRUE(contains(gw_page_html(p), "<dt>published origin (A record)</dt><dd>none published"));
    EXPECT_TRUE(contains(gw_page_html(p), "<dt>published TLSA (pinned key)</dt><dd>none published"));
    EXPECT_TRUE(contains(gw_page_html(p), "<div class=host>(none sent)</div>"));
    p.origin_addr = "198.51.100.7";
    p.origin_port = 443;
    p.has_tlsa = true;
    p.usage = 3, p.selector = 1, p.mtype = 1;
    EXPECT_TRUE(contains(gw_page_html(p), "<dd>198.51.100.7:443</dd>"));
    EXPECT_TRUE(contains(gw_page_html(p), "<dd>3 1 1 (empty)</dd>"));
    p.digest = digest;
    p.digest_len = 32;
    EXPECT_TRUE(contains(gw_page_html(p), "<dd>3 1 1 " + ossl_hex(digest, 32) + "</dd>"));
}

// ---------------------------------------------------------------------------
// Event ring

TEST(GatewayEvents, RingKeepsTheNewestAndSettlesTheNewestPendingEntry) {
    gw_events_reset();
    for (int i = 0; i < 40; i++) ev_minted_at(("n" + std::to_string(i) + ".tobr").c_str(), 1000 + i);
    ev_minted_at("twice.tobr", 2000);
    ev_minted_at("twice.tobr", 2001);
    ev_verdict("twice.tobr", 1, "198.51.100.7");
    ev_verdict("twice.tobr", 0, "");
    ev_verdict("never-minted.tobr", 0, "");
    // A name longer than the field settles the entry it was stored as.
    const std::string long_name = std::string(80, 'a') + ".tobr";
    ev_minted_at(long_name.c_str(), 3000);
    ev_verdict(long_name.c_str(), 1, "198.51.100.8");

    GatewayEvents ev;
    gw_events_read(&ev);
    EXPECT_EQ(ev.count, GW_EVENTS_MAX);
    EXPECT_EQ(ev.minted, 43);
    EXPECT_EQ(ev.relayed, 2);
    EXPECT_EQ(ev.refused, 2);
    EXPECT_EQ(std::string(ev.ring[0].name), std::string(63, 'a'));
    EXPECT_EQ(ev.ring[0].verdict, 1);
    EXPECT_STREQ(ev.ring[0].detail, "198.51.100.8");
    EXPECT_STREQ(ev.ring[1].name, "twice.tobr");
    EXPECT_EQ(ev.ring[1].time, 2001);
    EXPECT_EQ(ev.ring[1].verdict, 1);
    EXPECT_STREQ(ev.ring[1].detail, "198.51.100.7");
    EXPECT_STREQ(ev.ring[2].name, "twice.tobr");
    EXPECT_EQ(ev.ring[2].verdict, 0);
    EXPECT_STREQ(ev.ring[3].name, "n39.tobr");
    EXPECT_EQ(ev.ring[3].verdict, -1);
    EXPECT_STREQ(ev.ring[31].name, "n11.tobr");  // n0..n10 fell off the end
    gw_events_reset();
    gw_events_read(&ev);
    EXPECT_EQ(ev.count, 0);
    EXPECT_EQ(ev.minted, 0);
}

// ---------------------------------------------------------------------------
// Relay

struct Pair {
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        a = sv[0];
        b = sv[1];
    }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

TEST(Relay, ReaderThatPausesLosesNothing) {
    // writer -> [left] relay [right] -> reader; the reader stops reading for
    // well over the relay's single wait, so the relay must hold its bytes.
    Pair left, right;
    const int small = 4096;
    ::setsockopt(right.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const size_t total = 6u << 20;
    const std::string data = pattern_bytes(total);
    RelayStats stats;
    int reason = -1;
    std::thread relay([&] { reason = gw_relay(RelayEnd{left.b, nullptr}, RelayEnd{right.a, nullptr}, RelayOpts{}, &stats); });
    std::thread writer([&] {
        size_t off = 0;
        while (off < data.size()) {
            const ssize_t n = ::write(left.a, data.data() + off, data.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::shutdown(left.a, SHUT_WR);
    });
    platform_sleep_ms(1200);
    // The relay ends once the writer's close has been passed on; the caller
    // then closes the other side, which ends this read.
    std::thread closer([&] {
        relay.join();
        ::shutdown(right.a, SHUT_WR);
    });
    const std::string got = read_to_end(right.b);
    writer.join();
    closer.join();
    EXPECT_EQ(reason, RELAY_CLOSED);
    EXPECT_EQ(stats.a_to_b, total);
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(got == data);
}

int64_t leaping_clock(void* user) {
    auto* t = static_cast<int64_t*>(user);
    return *t += 30000;
}

TEST(Relay, EndsOnIdlenessStopAndFailure) {
    {
        Pair l, r;
        int64_t t = 0;
        RelayOpts o;
        o.poll_ms = 1;
        o.clock = leaping_clock;
        o.clock_user = &t;
        EXPECT_EQ(gw_relay(RelayEnd{l.b, nullptr}, RelayEnd{r.a, nullptr}, o), RELAY_IDLE);
    }
    {
        Pair l, r;
        std::atomic<int> stop{1};
        RelayOpts o;
        o.stop = &stop;
        EXPECT_EQ(gw_relay(RelayEnd{l.b, nullptr}, RelayEnd{r.a, nullptr}, o), RELAY_STOPPED);
    }
    {
        // Data is waiting for a destination whose reader is gone.
        Pair l, r;
        ::close(r.b);
        r.b = -1;
        ASSERT_EQ(::write(l.a, "hello", 5), 5);
        EXPECT_EQ(gw_relay(RelayEnd{l.b, nullptr}, RelayEnd{r.a, nullptr}, RelayOpts{}), RELAY_FAILED);
    }
    {
        // Bytes sent just before a close still arrive, in both directions.
        Pair l, r;
        ASSERT_EQ(::write(l.a, "ping", 4), 4);
        ASSERT_EQ(::write(r.b, "pong", 4), 4);
        ::shutdown(l.a, SHUT_WR);
        RelayStats st;
        std::thread t([&] { EXPECT_EQ(gw_relay(RelayEnd{l.b, nullptr}, RelayEnd{r.a, nullptr}, RelayOpts{}, &st), RELAY_CLOSED); });
        t.join();
        char buf[8] = {0};
        EXPECT_EQ(::read(r.b, buf, sizeof buf), 4);
        EXPECT_STREQ(buf, "ping");
        EXPECT_EQ(st.a_to_b, 4u);
    }
}

// ---------------------------------------------------------------------------
// The gateway over loopback

// Test origins: what the gateway's resolve function answers, by name.
std::mutex g_origin_mu;
std::map<std::string, OriginRecord> g_origin_by_name;
std::atomic<int> g_resolves{0};

int fake_resolve(Resolver*, const char* host, OriginRecord* out) {
    g_resolves++;
    std::lock_guard<std::mutex> lk(g_origin_mu);
    auto it = g_origin_by_name.find(host);
    if (it == g_origin_by_name.end()) return 0;
    *out = it->second;
    return 1;
}

OriginRecord origin_at(int port, const uint8_t digest[32]) {
    OriginRecord o{};
    std::snprintf(o.address, sizeof o.address, "127.0.0.1");
    o.port = port;
    o.usage = 3, o.selector = 1, o.mtype = 1;
    std::memcpy(o.digest, digest, 32);
    o.digest_len = 32;
    return o;
}

// A TLS site with a self-signed P-256 key that answers one request with a
// body of `body_size` pattern bytes.
struct TestOrigin {
    EvpPkeyPtr key;
    X509Ptr cert;
    SslCtxPtr ctx;
    UniqueFd lfd;
    int port = 0;
    uint8_t spki[32] = {};
    size_t body_size = 0;
    bool tls = true;  // false: a plain TCP server that writes garbage
    // Drops the TCP connection halfway through the body, without close_notify.
    bool cut_short = false;
    bool echo = false;  // echoes what it reads until the connection ends
    int connections = 1;               // served one after another
    std::atomic<int> resumed{0};       // handshakes that resumed a session
    std::atomic<int> accepted{0};      // TCP connections taken
    std::atomic<bool> done{false};     // every connection has ended
    std::atomic<bool> fail_next{false};  // the next connection is closed before its handshake
    std::mutex ctx_mu;                 // the context's key changes between connections
    std::thread th;

    // A new self-signed key and certificate; `spki` follows.
    void make_key() {
        key = ossl_p256_key();
        cert.reset(X509_new());
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("origin"), -1, -1, 0);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
        X509_set_pubkey(cert.get(), key.get());
        ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
        ASSERT_TRUE(ossl_pkey_spki_sha256(key.get(), spki));
    }
    void start() {
        make_key();
        ctx.reset(SSL_CTX_new(TLS_server_method()));
        ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), cert.get()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key.get()), 1);
        lfd = hvnet_bind_loopback(SOCK_STREAM, 0);
        ASSERT_TRUE(lfd.valid());
        ASSERT_EQ(::listen(lfd.get(), 8), 0);
        port = hvnet_local_port(lfd.get());
        th = std::thread([this] {
            for (int i = 0; i < connections; i++) serve_one();
            done = true;
        });
    }
    // The site moves to a new key; its session tickets stay valid (the same
    // context issues and accepts them), as when an operator only swaps the
    // certificate.
    void rotate_key() {
        std::lock_guard<std::mutex> lk(ctx_mu);
        make_key();
        ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), cert.get()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key.get()), 1);
    }
    void serve_one() {
        pollfd pf{lfd.get(), POLLIN, 0};
        if (::poll(&pf, 1, 20000) <= 0) return;
        UniqueFd fd(::accept(lfd.get(), nullptr, nullptr));
        accepted++;
        // A connection the gateway forgets would otherwise hold the site forever.
        const timeval limit{20, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (!tls) {
            ::write(fd.get(), "not tls\r\n\r\n", 11);
            return;
        }
        if (fail_next.exchange(false)) return;
        SslPtr ssl;
        {
            std::lock_guard<std::mutex> lk(ctx_mu);
            ssl.reset(SSL_new(ctx.get()));
        }
        SSL_set_fd(ssl.get(), fd.get());
        if (SSL_accept(ssl.get()) != 1) return;
        if (SSL_session_reused(ssl.get())) resumed++;
        if (echo) {
            char b[4096];
            int n;
            while ((n = SSL_read(ssl.get(), b, sizeof b)) > 0)
                if (SSL_write(ssl.get(), b, n) != n) break;
            return;
        }
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl.get(), &c, 1) == 1) head += c;
        const std::string body = pattern_bytes(body_size);
        const std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n" + body;
        const size_t send = cut_short ? resp.size() - body_size / 2 : resp.size();
        size_t off = 0;
        while (off < send) {
            const int n = SSL_write(ssl.get(), resp.data() + off, static_cast<int>(send - off));
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        if (!cut_short) SSL_shutdown(ssl.get());
    }
    ~TestOrigin() {
        if (th.joinable()) th.join();
    }
};

struct ClientResult {
    bool handshake = false;
    int reason = 0;          // OpenSSL reason code of a failed handshake
    std::string cn;          // the leaf the gateway presented
    bool chains_to_root = false;
    std::string response;
    int end = -1;            // SSL_get_error of the read that ended the response
};

// One HTTPS request through the gateway; `sni` null sends no server name.
ClientResult client_get(int port, const char* sni, X509* root, int pause_ms = 0) {
    ClientResult r;
    UniqueFd fd(loopback_connect(port));
    if (!fd.valid()) return r;
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root);
    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd.get());
    if (sni) SSL_set_tlsext_host_name(ssl.get(), sni);
    ERR_clear_error();
    if (SSL_connect(ssl.get()) != 1) {
        r.reason = ERR_GET_REASON(ERR_peek_last_error());
        ERR_clear_error();
        return r;
    }
    r.handshake = true;
    if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
        char cn[256] = {0};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        r.cn = cn;
        X509_free(peer);
    }
    r.chains_to_root = SSL_get_verify_result(ssl.get()) == X509_V_OK;
    const char req[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    SSL_write(ssl.get(), req, sizeof req - 1);
    if (pause_ms) platform_sleep_ms(pause_ms);
    char buf[65536];
    for (;;) {
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) {
            r.end = SSL_get_error(ssl.get(), n);
            break;
        }
        r.response.append(buf, static_cast<size_t>(n));
    }
    ERR_clear_error();
    return r;
}

void hook_sync(void*, int64_t* h, int64_t* n) {
    *h = 1234567;
    *n = 2000000;
}

class Gateway : public ::testing::Test {
protected:
    const ScratchDir dir{"gwtest"};
    X509Ptr root;
    EvpPkeyPtr root_key;
    UniqueFd lfd;
    int port = 0;
    std::atomic<int> stop{0};
    std::thread loop;
    ProxyServeOpts opts;

    void SetUp() override {
        ca_set_dir(dir.path.c_str());
        ca_set_name("orbalt");
        ASSERT_EQ(ca_set_tld("tobr"), 1);
        ASSERT_EQ(ca_root_ensure(&root, &root_key), 1);
        lfd.reset(proxy_listen("127.0.0.1", 0));
        ASSERT_TRUE(lfd.valid());
        port = hvnet_local_port(lfd.get());
        gw_events_reset();
        GatewayHooks hooks;
        hooks.sync = hook_sync;
        hooks.minted = [](void*, const char* name) { ev_minted(name); };
        hooks.verdict = [](void*, const char* name, int relayed, const char* detail) { ev_verdict(name, relayed, detail); };
        loop = std::thread([this, hooks] {
            EXPECT_EQ(proxy_serve_ctl(lfd.get(), root.get(), root_key.get(), fake_resolve, nullptr, &hooks, &stop, &opts), 0);
        });
    }
    void TearDown() override {
        stop = 1;
        if (loop.joinable()) loop.join();
        std::lock_guard<std::mutex> lk(g_origin_mu);
        g_origin_by_name.clear();
    }
    void publish(const char* name, const OriginRecord& o) {
        std::lock_guard<std::mutex> lk(g_origin_mu);
        g_origin_by_name[name] = o;
    }
};

TEST_F(Gateway, RefusalsAreExplainedWithPages) {
    TestOrigin impostor;  // presents a key other than the pinned one
    impostor.start();
    TestOrigin plain;     // answers without TLS
    plain.tls = false;
    plain.start();
    uint8_t pin[32];
    std::memset(pin, 0x5a, sizeof pin);
    const int down = unused_loopback_port();
    publish("impostor.tobr", origin_at(impostor.port, pin));
    publish("plain.tobr", origin_at(plain.port, pin));
    publish("down.tobr", origin_at(down, pin));

    struct Case {
        const char* sni;
        const char* status_line;
        std::string verdict;
        int event;   // verdict in the ring; -2: no entry
    };
    const Case cases[] = {
        {"nothere.tobr", "HTTP/1.0 404 No such name on the chain", "no zone published for this name", 0},
        {nullptr, "HTTP/1.0 404 No such name on the chain", "the client sent no SNI, so no name could be resolved", -2},
        {"down.tobr", "HTTP/1.0 504 Origin unreachable", "connect 127.0.0.1:" + std::to_string(down) + " failed", 0},
        {"impostor.tobr", "HTTP/1.0 502 Origin key does not match its published pin",
         "origin presented spki-sha256 " + ossl_hex(impostor.spki, 32), 0},
        {"plain.tobr", "HTTP/1.0 502 TLS error talking to the origin", "handshake failed", 0},
    };
    for (const Case& c : cases) {
        const ClientResult r = client_get(port, c.sni, root.get());
        const char* label = c.sni ? c.sni : "(no sni)";
        ASSERT_TRUE(r.handshake) << label;
        EXPECT_EQ(r.response.rfind(c.status_line, 0), 0u) << label << ": " << r.response.substr(0, 80);
        EXPECT_TRUE(contains(r.response, c.verdict)) << label;
        // The page shows the node's position the sync hook reported.
        EXPECT_TRUE(contains(r.response, "this node <b>1,234,567</b> \xc2\xb7 network <b>2,000,000</b>")) << label;
        if (c.sni) {
            EXPECT_EQ(r.cn, c.sni);
            EXPECT_TRUE(r.chains_to_root) << label;
        }
        if (c.sni && std::strcmp(c.sni, "nothere.tobr") != 0) {
            EXPECT_TRUE(contains(r.response, "<dd>127.0.0.1:")) << label;
            EXPECT_TRUE(contains(r.response, "<dd>3 1 1 " + ossl_hex(pin, 32) + "</dd>")) << label;
        }
    }
    GatewayEvents ev;
    gw_events_read(&ev);
    EXPECT_EQ(ev.minted, 4);
    EXPECT_EQ(ev.refused, 4);
    EXPECT_EQ(ev.relayed, 0);
    ASSERT_EQ(ev.count, 4);
    EXPECT_STREQ(ev.ring[0].name, "plain.tobr");
    EXPECT_STREQ(ev.ring[0].detail, "127.0.0.1");
    EXPECT_STREQ(ev.ring[3].name, "nothere.tobr");
    for (int i = 0; i < ev.count; i++) EXPECT_EQ(ev.ring[i].verdict, 0);
}

TEST_F(Gateway, RelaysAnAuthenticatedOriginToAReaderThatPauses) {
    TestOrigin site;
    site.body_size = 3u << 20;
    site.start();
    publish("shop.example.tobr", origin_at(site.port, site.spki));
    const ClientResult r = client_get(port, "shop.example.tobr", root.get(), 1200);
    ASSERT_TRUE(r.handshake);
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(site.body_size) + "\r\n\r\n";
    ASSERT_EQ(r.response.size(), head.size() + site.body_size);
    EXPECT_EQ(r.response.substr(0, head.size()), head);
    EXPECT_TRUE(r.response.substr(head.size()) == pattern_bytes(site.body_size));
    GatewayEvents ev;
    gw_events_read(&ev);
    EXPECT_EQ(ev.relayed, 1);
    ASSERT_EQ(ev.count, 1);
    EXPECT_EQ(ev.ring[0].verdict, 1);
    EXPECT_STREQ(ev.ring[0].detail, "127.0.0.1");
}

// Anyone on the path to the origin can cut its TCP connection: the browser
// must then not see a clean end (close_notify), or a cut response would pass
// for a complete one.
TEST_F(Gateway, OnlyAnOriginsCleanCloseReachesTheBrowserAsOne) {
    for (const bool cut : {false, true}) {
        TestOrigin site;
        site.body_size = 200000;
        site.cut_short = cut;
        site.start();
        publish("shop.example.tobr", origin_at(site.port, site.spki));
        const ClientResult r = client_get(port, "shop.example.tobr", root.get());
        ASSERT_TRUE(r.handshake);
        if (cut) {
            EXPECT_LT(r.response.size(), site.body_size) << "cut";
            EXPECT_NE(r.end, SSL_ERROR_ZERO_RETURN) << "a cut origin looked like a clean close";
        } else {
            EXPECT_GT(r.response.size(), site.body_size);
            EXPECT_EQ(r.end, SSL_ERROR_ZERO_RETURN);
        }
    }
}

// An open TLS connection through the gateway, for conversations.
struct Tunnel {
    UniqueFd fd;
    SslCtxPtr ctx;
    SslPtr ssl;

    bool open(int port, const char* sni, X509* root) {
        fd.reset(loopback_connect(port));
        ctx.reset(SSL_CTX_new(TLS_client_method()));
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root);
        ssl.reset(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd.get());
        SSL_set_tlsext_host_name(ssl.get(), sni);
        const bool ok = fd.valid() && SSL_connect(ssl.get()) == 1;
        ERR_clear_error();
        return ok;
    }
    bool readable(int ms) {
        if (SSL_pending(ssl.get()) > 0) return true;
        pollfd pf{fd.get(), POLLIN, 0};
        return ::poll(&pf, 1, ms) == 1;
    }
    // Sends `text` and reads the same bytes back.
    bool echo(const std::string& text) {
        if (SSL_write(ssl.get(), text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) return false;
        std::string got;
        char b[256];
        while (got.size() < text.size() && readable(10000)) {
            const int n = SSL_read(ssl.get(), b, sizeof b);
            if (n <= 0) break;
            got.append(b, static_cast<size_t>(n));
        }
        ERR_clear_error();
        return got == text;
    }
    // True when the gateway ends the connection within `ms`.
    bool ended_within(int ms) {
        if (!readable(ms)) return false;
        char b[256];
        const int n = SSL_read(ssl.get(), b, sizeof b);
        ERR_clear_error();
        return n <= 0;
    }
};

// A relay checks now and then that the name still has the owner and pin it
// was opened for; a transfer, a new pin or a lapsed lease ends it even while
// traffic flows.
class GatewayRecheck : public Gateway {
protected:
    void SetUp() override {
        opts.relay.recheck_ms = 50;
        Gateway::SetUp();
    }
};

TEST_F(GatewayRecheck, OpenTunnelsEndWhenOwnerOrPinChange) {
    const struct {
        const char* what;
        void (*change)(OriginRecord*);  // null: the name no longer resolves
    } cases[] = {
        {"pin", [](OriginRecord* o) { o->digest[0] ^= 1; }},
        {"owner", [](OriginRecord* o) { o->owner[0] ^= 1; }},
        {"lease", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestOrigin site;
        site.echo = true;
        site.start();
        OriginRecord rec = origin_at(site.port, site.spki);
        publish("live.tobr", rec);
        Tunnel t;
        ASSERT_TRUE(t.open(port, "live.tobr", root.get()));
        ASSERT_TRUE(t.echo("one"));
        // Unchanged records: the tunnel outlives several checks.
        const int before = g_resolves.load();
        for (int i = 0; i < 1000 && g_resolves.load() < before + 3; i++) platform_sleep_ms(10);
        ASSERT_GE(g_resolves.load(), before + 3);
        ASSERT_TRUE(t.echo("two"));
        if (c.change) {
            c.change(&rec);
            publish("live.tobr", rec);
        } else {
            std::lock_guard<std::mutex> lk(g_origin_mu);
            g_origin_by_name.erase("live.tobr");
        }
        EXPECT_TRUE(t.ended_within(10000));
    }
}

// Origin sessions are resumed, but a resumed handshake checks no key: the
// gateway offers a session only while the key it was first established with
// is the pinned one, and forgets it after a pin change or a failure.
TEST_F(Gateway, OriginSessionsResumeOnlyUnderThePinTheyBeganWith) {
    TestOrigin site;
    site.connections = 8;
    site.start();
    publish("resume.tobr", origin_at(site.port, site.spki));
    const std::string ok = "HTTP/1.0 200 OK";
    auto get = [&] { return client_get(port, "resume.tobr", root.get()).response; };

    // A full handshake, then a resumption of the session it left.
    EXPECT_EQ(get().rfind(ok, 0), 0u);
    EXPECT_EQ(site.resumed.load(), 0);
    EXPECT_EQ(get().rfind(ok, 0), 0u);
    EXPECT_EQ(site.resumed.load(), 1);

    // The site swaps its key and the owner publishes the new pin. The site
    // would still resume the old session, but it began with the old key: the
    // gateway makes a full handshake instead, then resumes the new session.
    site.rotate_key();
    publish("resume.tobr", origin_at(site.port, site.spki));
    EXPECT_EQ(get().rfind(ok, 0), 0u);
    EXPECT_EQ(site.resumed.load(), 1);
    EXPECT_EQ(get().rfind(ok, 0), 0u);
    EXPECT_EQ(site.resumed.load(), 2);

    // The pin moves to a key the site does not hold: refused, and the session
    // of the site's key is never offered under it.
    uint8_t other[32];
    std::memcpy(other, site.spki, 32);
    other[5] ^= 0x40;
    publish("resume.tobr", origin_at(site.port, other));
    EXPECT_EQ(get().rfind("HTTP/1.0 502 Origin key does not match its published pin", 0), 0u);
    EXPECT_EQ(site.resumed.load(), 2);

    // Back to the site's pin: that refusal dropped the session, so this is a
    // full handshake again; a failed connection drops the next one too.
    publish("resume.tobr", origin_at(site.port, site.spki));
    EXPECT_EQ(get().rfind(ok, 0), 0u);
    EXPECT_EQ(site.resumed.load(), 2);
    site.fail_next = true;
    EXPECT_EQ(get().rfind("HTTP/1.0 502 TLS error talking to the origin", 0), 0u);
    EXPECT_EQ(get().rfind(ok, 0), 0u);
    EXPECT_EQ(site.resumed.load(), 2);
}

// The origin is reached while the browser's handshake is still under way. A
// browser that leaves before finishing it gets nothing, no verdict is
// counted for it, and the origin connection made for it is let go at once.
TEST_F(Gateway, BrowserLeavingMidHandshakeReleasesTheOriginReachedForIt) {
    TestOrigin site;
    site.echo = true;
    site.start();
    publish("early.tobr", origin_at(site.port, site.spki));
    {
        UniqueFd fd(loopback_connect(port));
        ASSERT_TRUE(fd.valid());
        SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
        SslPtr ssl(SSL_new(ctx.get()));
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl.get(), in, out);
        SSL_set_tlsext_host_name(ssl.get(), "early.tobr");
        SSL_set_connect_state(ssl.get());
        // The hello goes out; the gateway's whole flight is read; the
        // browser's Finished, ready in `out`, is never sent.
        ASSERT_EQ(SSL_do_handshake(ssl.get()), -1);
        char buf[16384];
        const int hello = BIO_read(out, buf, sizeof buf);
        ASSERT_GT(hello, 0);
        ASSERT_EQ(::write(fd.get(), buf, static_cast<size_t>(hello)), hello);
        int r = -1;
        while (r != 1) {
            pollfd pf{fd.get(), POLLIN, 0};
            ASSERT_EQ(::poll(&pf, 1, 10000), 1);
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            ASSERT_GT(n, 0);
            BIO_write(in, buf, static_cast<int>(n));
            r = SSL_do_handshake(ssl.get());
            ASSERT_TRUE(r == 1 || SSL_get_error(ssl.get(), r) == SSL_ERROR_WANT_READ);
        }
        ERR_clear_error();
        // The origin is reached while the browser still holds back its
        // Finished. (Leaving at once could close the gateway's connection
        // before the kernel has even completed it for the origin.)
        for (int i = 0; i < 500 && site.accepted.load() == 0; i++) platform_sleep_ms(20);
        ASSERT_EQ(site.accepted.load(), 1);
    }
    for (int i = 0; i < 500 && !(site.done.load() && proxy_active() == 0); i++) platform_sleep_ms(20);
    EXPECT_EQ(site.accepted.load(), 1);
    EXPECT_TRUE(site.done.load()) << "the origin connection was kept open";
    EXPECT_EQ(proxy_active(), 0);
    GatewayEvents ev;
    gw_events_read(&ev);
    EXPECT_EQ(ev.minted, 1);
    EXPECT_EQ(ev.relayed + ev.refused, 0);
    ASSERT_EQ(ev.count, 1);
    EXPECT_EQ(ev.ring[0].verdict, -1);

    // The name still works for a browser that stays.
    TestOrigin again;
    again.start();
    publish("early.tobr", origin_at(again.port, again.spki));
    const ClientResult r = client_get(port, "early.tobr", root.get());
    EXPECT_EQ(r.response.rfind("HTTP/1.0 200 OK", 0), 0u) << r.response.substr(0, 80);
}

TEST_F(Gateway, NamesOutsideTheDomainGetNoCertificate) {
    for (const char* sni : {"example.other", "shop.example.doge", "*.example.tobr"}) {
        const ClientResult r = client_get(port, sni, root.get());
        EXPECT_FALSE(r.handshake) << sni;
        EXPECT_EQ(r.reason, SSL_R_TLSV1_ALERT_INTERNAL_ERROR) << sni;
    }
    GatewayEvents ev;
    gw_events_read(&ev);
    EXPECT_EQ(ev.minted, 0);
}

TEST_F(Gateway, NinthConnectionIsClosedWithoutHandshake) {
    std::vector<UniqueFd> held;
    for (int i = 0; i < PROXY_MAX_ACTIVE; i++) held.emplace_back(loopback_connect(port));
    UniqueFd ninth(loopback_connect(port));
    ASSERT_TRUE(ninth.valid());
    char b;
    const ssize_t n = ::read(ninth.get(), &b, 1);
    EXPECT_LE(n, 0);
    held.clear();  // their handshakes end; the slots come back
    for (int i = 0; i < 200 && proxy_active() > 0; i++) platform_sleep_ms(20);
    EXPECT_EQ(proxy_active(), 0);
    EXPECT_TRUE(client_get(port, "after.tobr", root.get()).handshake);
}

}  // namespace
