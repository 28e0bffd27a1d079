// The front door's own pages: routing and the Host check, the policy that
// lets exactly the page's one style block run, escaping of what owners
// publish, and the separate budget that keeps pages from taking the slots
// browser tunnels need.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_codec.h"
#include "platform/platform.h"
#include "support/process.h"
#include "tls/status_page.h"
#include "tls/webproxy.h"

namespace {

// Runs once during static initialization, before any test. It ignores SIGPIPE for the whole
// process, so a write to a socket the server has already closed fails with an error instead of
// ending the test binary.
const bool kNoSigpipe = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }


// Makes one connection per request and sends the whole request in a single call. The reply is read
// with read_to_end. If the connect fails it returns an empty string, so the caller's starts-with
// checks fail instead of touching an invalid descriptor.
std::string exchange(int port, const std::string& request) {
    UniqueFd fd(loopback_connect(port));
    if (!fd.valid()) return "";
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    return read_to_end(fd.get());
}

// A status source whose reads can be held back, to keep page requests in
// flight.
struct HeldSource {
    // The source handed to the server. Its user pointer is set to this object so the read callback
    // can reach mu, cv and sample without captures.
    StatusSource src;
    std::mutex mu;
    std::condition_variable cv;
    // While true, every read blocks inside the callback. A test sets it before sending requests,
    // and release() clears it.
    bool hold = false;
    // The number of reads that have entered the callback and not yet left it. It is changed only
    // under mu.
    int waiting = 0;
    NodeSample sample;

    // The coin, tld and sample values set here are what the page test later looks for. For
    // example, height 1234 and best height 2000 are expected to appear as "1,234 of 2,000".
    HeldSource() {
        std::snprintf(src.coin, sizeof src.coin, "tbk");
        std::snprintf(src.tld, sizeof src.tld, "tobr");
        sample.height = 1234;
        sample.best_height = 2000;
        sample.sync_pct = 61.7;
        src.user = this;
        // The callback is captureless so it can convert to a plain function pointer, which is why
        // it reaches the object through user. It notifies before waiting so wait_waiting, sharing
        // the same cv, sees the arrival.
        src.read = [](void* user, NodeSample* latest, StatusPoint* pts, size_t max) -> size_t {
            auto* h = static_cast<HeldSource*>(user);
            std::unique_lock<std::mutex> lk(h->mu);
            h->waiting++;
            h->cv.notify_all();
            h->cv.wait(lk, [h] { return !h->hold; });
            h->waiting--;
            *latest = h->sample;
            // Fills at most min(max, 3) points and returns that count. For example, i = 2 gives
            // {1002, 20, 2, 200, 14}, and max = 1 returns 1.
            for (size_t i = 0; i < max && i < 3; i++)
                pts[i] = StatusPoint{int64_t(1000 + i), int64_t(10 * i), int32_t(i), 100 * i, 7 * i};
            return max < 3 ? max : 3;
        };
    }
    // Clears hold under the lock and wakes every blocked read. TearDown calls it so held requests
    // can finish.
    void release() {
        std::lock_guard<std::mutex> lk(mu);
        hold = false;
        cv.notify_all();
    }
    // Returns true once at least n reads are blocked in the callback, or false after 10 seconds.
    bool wait_waiting(int n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return waiting >= n; });
    }
};

// Runs pacd_main on its own thread against an ephemeral loopback listener, with the held source as
// its status.
class Pages : public ::testing::Test {
protected:
    HeldSource held;
    // Held through a pointer so the address the server thread uses stays fixed for the fixture's
    // lifetime.
    std::unique_ptr<PacServer> s = std::make_unique<PacServer>();
    UniqueFd lfd, upstream;
    // pacd_main is given this flag's address, and TearDown sets it to 1 to end the loop.
    std::atomic<int> stop{0};
    std::thread loop;

    void SetUp() override {
        // A gateway port that accepts (the kernel completes the handshake).
        upstream = hvnet_bind_loopback(SOCK_STREAM, 0);
        ASSERT_TRUE(upstream.valid());
        ASSERT_EQ(::listen(upstream.get(), 16), 0);
        lfd.reset(proxy_listen("127.0.0.1", 0));
        ASSERT_TRUE(lfd.valid());
        s->listen_fd = lfd.get();
        s->port = hvnet_local_port(lfd.get());
        s->gateway_port = hvnet_local_port(upstream.get());
        s->status = &held.src;
        s->stop = &stop;
        // Started last, after every field pacd_main reads has been set.
        loop = std::thread([this] { pacd_main(s.get()); });
    }
    void TearDown() override {
        // Releases held reads before stopping, since a request still blocked in the callback could
        // otherwise keep the join from returning.
        held.release();
        stop = 1;
        if (loop.joinable()) loop.join();
    }
    int port() const { return s->port; }
};

// Each case checks the status line as a prefix and, when one is given, the Content-Type header.
// Loopback names and a missing Host pass. A foreign Host, or a second Host after a loopback one,
// gets 403. Paths near the page paths still get 400.
TEST_F(Pages, RoutesAnswerOnlyRequestsAddressedToThisMachine) {
    const struct {
        const char* req;
        const char* status;
        const char* content_type;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8444\r\n\r\n", "HTTP/1.1 200 OK", "text/html; charset=utf-8"},
        {"GET /status?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK", "text/html; charset=utf-8"},
        {"GET /metrics HTTP/1.1\r\nHost: [::1]:8444\r\n\r\n", "HTTP/1.1 200 OK", "text/plain; version=0.0.4"},
        {"GET /name/shop HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "text/html; charset=utf-8"},
        {"GET /name/Not_A_Name HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "text/html"},
        // A page that rebinds its own name to 127.0.0.1 reads nothing.
        {"GET /status HTTP/1.1\r\nHost: evil.example:8444\r\n\r\n", "HTTP/1.1 403 Forbidden", nullptr},
        {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 403 Forbidden", nullptr},
        // Anything else stays a bad request, as before the pages.
        {"GET /statusx HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
    };
    for (const auto& c : cases) {
        const std::string got = exchange(port(), c.req);
        // rfind(x, 0) == 0 is a starts-with test. On failure it prints the request and the first
        // 80 bytes of the reply.
        EXPECT_EQ(got.rfind(std::string(c.status) + "\r\n", 0), 0u) << c.req << " -> " << got.substr(0, 80);
        if (c.content_type) EXPECT_TRUE(contains(got, std::string("Content-Type: ") + c.content_type)) << c.req;
    }
    // Without a status source the front door has no pages.
    s->status = nullptr;
    EXPECT_EQ(exchange(port(), "GET /status HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
}

// Hashes the exact bytes between <style> and </style> with SHA-256, base64-encodes the digest, and
// expects the policy header to name that hash. Any change to the style text changes the expected
// header.
TEST_F(Pages, PolicyAllowsTheOneStyleBlockAndNoScript) {
    const std::string got = exchange(port(), "GET /status HTTP/1.1\r\n\r\n");
    const size_t a = got.find("<style>"), b = got.find("</style>");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    // The offset a + 7 skips the seven characters of "<style>".
    const std::string style = got.substr(a + 7, b - a - 7);
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(style.data()), style.size(), d);
    // A 32-byte digest encodes to 44 base64 characters plus a terminating NUL, so 64 bytes is
    // enough and n is 44.
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, d, sizeof d);
    const std::string want = "style-src 'sha256-" + std::string(reinterpret_cast<char*>(b64), size_t(n)) + "'";
    EXPECT_TRUE(contains(got, "Content-Security-Policy: default-src 'none'; " + want)) << got.substr(0, 600);
    // Searching from the first </style> finds any second style block.
    EXPECT_EQ(got.find("<style>", b), std::string::npos);   // one style block only
    EXPECT_FALSE(contains(got, "<script"));
    // A hash in style-src does not cover inline style attributes, so the page must not rely on
    // any.
    EXPECT_FALSE(contains(got, " style="));
    EXPECT_TRUE(contains(got, "<meta http-equiv=refresh content='5'>"));
    // The sample's numbers, and a chart drawn from the points.
    EXPECT_TRUE(contains(got, "1,234 of 2,000")) << got;
    EXPECT_TRUE(contains(got, "61.7%"));
    EXPECT_TRUE(contains(got, "<polyline"));
}

// First fills the page budget with PAC_PAGES_MAX requests held in the read callback. It then opens
// PAC_MAX_ACTIVE - 1 idle connections, checks that one more page is turned away with 503 and
// Retry-After, and checks that a CONNECT still gets through.
TEST_F(Pages, PagesNeverTakeTheSlotsTunnelsNeed) {
    held.hold = true;
    // Two page requests held inside the page budget, and idle connections
    // in every other slot but one.
    std::vector<UniqueFd> pages, idle;
    for (int i = 0; i < PAC_PAGES_MAX; i++) {
        pages.emplace_back(loopback_connect(port()));
        ::send(pages.back().get(), "GET /status HTTP/1.1\r\n\r\n", 24, MSG_NOSIGNAL);
    }
    // Waiting until every page request is inside the callback ensures they are in flight before
    // the idle connections arrive.
    ASSERT_TRUE(held.wait_waiting(PAC_PAGES_MAX));
    for (int i = 0; i < PAC_MAX_ACTIVE - 1; i++) idle.emplace_back(loopback_connect(port()));
    // Polls the active counter for up to 100 × 10 ms = 1 s.
    for (int i = 0; i < 100 && s->active.load() < PAC_MAX_ACTIVE - 1; i++) platform_sleep_ms(10);

    // A third page waits for nobody: it is told to come back.
    EXPECT_EQ(exchange(port(), "GET /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1", 0),
              0u);
    // Waits for the refused connection to leave the active count, so the tunnel finds a free slot.
    for (int i = 0; i < 100 && s->active.load() > PAC_MAX_ACTIVE - 1; i++) platform_sleep_ms(10);
    // The browser's tunnel still gets the last slot.
    UniqueFd tunnel(loopback_connect(port()));
    const std::string req = "CONNECT shop.tobr:443 HTTP/1.1\r\n\r\n";
    ::send(tunnel.get(), req.data(), req.size(), MSG_NOSIGNAL);
    char buf[64] = {};
    // One read into at most 63 bytes is enough to hold the status line being checked.
    const ssize_t got = ::read(tunnel.get(), buf, sizeof buf - 1);
    EXPECT_GT(got, 0);
    EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200 Connection established", 0), 0u) << buf;

    held.release();
    // Once released, each held page finishes with 200.
    for (UniqueFd& p : pages) EXPECT_TRUE(contains(read_to_end(p.get()), "HTTP/1.1 200 OK"));
}

// Builds TXT rdata as one length-prefixed string holding markup and quotes, then checks that <, >,
// &, ' and " come out as entities. The record name and the gateway text are escaped the same way,
// and the 40-character owner hex passes through unchanged.
TEST(StatusPage, OwnerChosenTextIsShownAsText) {
    StatusSource src;
    std::snprintf(src.coin, sizeof src.coin, "tbk");
    std::snprintf(src.tld, sizeof src.tld, "tobr");
    const std::string txt = "<b onmouseover='x()'>hi</b> & \"q\"";
    std::vector<uint8_t> rd;
    // Uses a single length byte, so txt must stay under 256 bytes.
    rd.push_back(static_cast<uint8_t>(txt.size()));
    rd.insert(rd.end(), txt.begin(), txt.end());
    NamePageInfo in;
    in.name = "shop";
    in.db = in.registered = true;
    in.owner_hex = std::string(40, 'a');
    in.records.push_back({"<i>", "TXT", status_record_text(DNS_TYPE_TXT, rd.data(), rd.size())});
    in.gateway = "refuses: <script>";
    const std::string h = status_name_page_html(src, in);
    EXPECT_TRUE(contains(h, "&lt;b onmouseover=&#39;x()&#39;&gt;hi&lt;/b&gt; &amp; &quot;q&quot;")) << h;
    EXPECT_TRUE(contains(h, "&lt;i&gt;"));
    EXPECT_TRUE(contains(h, "refuses: &lt;script&gt;"));
    EXPECT_FALSE(contains(h, "<b "));
    EXPECT_FALSE(contains(h, "<i>"));
    EXPECT_FALSE(contains(h, "<script"));
    EXPECT_TRUE(contains(h, std::string(40, 'a')));
}

// Checks the presentation forms: A as a dotted quad, and CNAME as labels joined with a trailing
// dot. TLSA shows usage, selector and matching type, then lowercase hex. TXT shows each string
// quoted and separated by a space. An unknown type 99 is named "TYPE99".
TEST(StatusPage, RecordsInPresentationForm) {
    const uint8_t a[] = {192, 0, 2, 7};
    const uint8_t cname[] = {3, 'w', 'w', 'w', 4, 's', 'h', 'o', 'p', 4, 't', 'o', 'b', 'r', 0};
    const uint8_t tlsa[] = {3, 1, 1, 0xab, 0xcd};
    const uint8_t txt[] = {2, 'h', 'i', 3, 'a', '\0', 'b'};
    EXPECT_EQ(status_record_text(DNS_TYPE_A, a, sizeof a), "192.0.2.7");
    EXPECT_EQ(status_record_text(DNS_TYPE_CNAME, cname, sizeof cname), "www.shop.tobr.");
    EXPECT_EQ(status_record_text(DNS_TYPE_TLSA, tlsa, sizeof tlsa), "3 1 1 abcd");
    // The explicit length 10 keeps the embedded NUL: "hi" in quotes is 4 characters, the space is
    // 1, and "a\0b" in quotes is 5.
    EXPECT_EQ(status_record_text(DNS_TYPE_TXT, txt, sizeof txt), std::string("\"hi\" \"a\0b\"", 10));
    EXPECT_EQ(status_type_name(99), "TYPE99");
}

}  // namespace
