// The resolver under hostile input: a seeded stream of random, truncated and
// mutated datagrams mixed with valid queries, and malformed TCP frames. Valid
// queries keep being answered, what the query parser refuses gets no answer,
// and a bad TCP frame costs only its own connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dns/resolver.h"
#include "zone_fixture.h"

namespace {

using zt::Bytes;

// A zone store with "alpha.tobr" published (A 192.0.2.1) and a view in which
// key 1 owns it.
struct Zones {
    zt::TempDir dir;
    zt::Key A = zt::key(1);
    // The raw handles are released in the destructor, which closes the store before the view.
    SpTestView* tv = nullptr;
    ChainView view{};
    ZoneStore* st = nullptr;

    Zones() {
        // The owners file gives "alpha" a single owner. The view oracle built from it is what
        // sp_state_admit checks signatures against.
        tv = sp_view_open_test(zt::write_owners(dir, "owners.txt", {{"alpha", A.h160}}).c_str(), 100);
        sp_view_oracle(&view, tv);
        st = sp_state_open(dir.file("dns-tbk.db").c_str());
        const char* recs[][3] = {{"", "A", "192.0.2.1"}, {"www", "AAAA", "2001:db8::2"}};
        std::vector<ZoneRecord> zr(2);
        for (size_t i = 0; i < zr.size(); i++) {
            std::string err;
            EXPECT_TRUE(zone_record_make(recs[i][0], recs[i][1], recs[i][2], 300, &zr[i], &err)) << err;
        }
        ZoneSigner sg;
        EXPECT_TRUE(zone_signer_init(&sg, A.sec));
        const Bytes h = zt::anchor_hash(90);
        std::vector<Bytes> ops;
        // The operations are signed with the owner's secret and anchored at height 90. Each one
        // must be admitted, or the resolver has nothing to answer from.
        EXPECT_TRUE(zone_ops_for_records(sg, "alpha", 90, h.data(), zr.data(), zr.size(), false, &ops));
        for (const Bytes& o : ops) {
            char msg[128] = "";
            EXPECT_EQ(sp_state_admit(st, &view, ZONE_BUDGET, ZONE_SCOPE_BIT, o.data(), o.size(), msg, sizeof msg),
                      SP_ADMITTED)
                << msg;
        }
    }
    ~Zones() {
        sp_state_close(st);
        sp_view_close(tv);
    }
};

struct Server {
    // The service lives on the heap so its address stays fixed for the poll thread and for the
    // core calls.
    std::unique_ptr<DnsService> svc = std::make_unique<DnsService>();
    std::atomic<bool> stop{false};
    std::thread th;

    Server(ZoneStore* st, const ChainView* view) {
        // Binding to port 0 lets the system choose a free port, which is read back through
        // svc->port.
        dnsd_core_init(svc.get(), st, view, "tobr");
        EXPECT_EQ(dnsd_core_bind(svc.get(), "127.0.0.1", 0), 0);
        th = std::thread([this] {
            while (!stop.load()) dnsd_core_poll(svc.get(), 20);
        });
    }
    ~Server() {
        // Stop, join, then close: closing the service while the thread is still inside
        // dnsd_core_poll would race with it.
        stop = true;
        th.join();
        dnsd_core_close(svc.get());
    }
    int port() const { return svc->port; }
};

// Closes the descriptor at scope exit; a negative value means there is nothing to close.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A plain query as a stub resolver sends it: header, one question.
void set_timeout(int fd, int seconds) {
    // With SO_RCVTIMEO set, a silent server makes recv fail after `seconds` instead of hanging the
    // test.
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The DNS message id is the big-endian first two bytes.
uint16_t id_of(const Bytes& b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// Whether a response to `alpha.tobr A` carries the published address.
bool answers_alpha(const Bytes& r) {
    // The checks are: a full header, the response (QR) bit set, RCODE zero in the low nibble of
    // byte 3, and ANCOUNT exactly 1. The A record's RDATA ends the message, so the address is the
    // last four bytes.
    if (r.size() < 16 || (r[2] & 0x80) == 0 || (r[3] & 0x0F) != 0) return false;
    if ((r[6] << 8 | r[7]) != 1) return false;
    const uint8_t addr[4] = {192, 0, 2, 1};
    return std::memcmp(r.data() + r.size() - 4, addr, 4) == 0;
}

TEST(ResolverHostile, RandomDatagramsNeverStopValidAnswers) {
    Zones z;
    Server s(z.st, &z.view);
    Fd c(::socket(AF_INET, SOCK_DGRAM, 0));
    set_timeout(c.fd, 3);
    const sockaddr_in to = zt::loopback(s.port());
    auto send = [&](const Bytes& b) {
        return ::sendto(c.fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(b.size());
    };

    // These cover a published A record, an AAAA below it, an unknown name in the zone, and a name
    // outside it (types 1 = A, 28 = AAAA), all with id 0.
    const Bytes valid[] = {zt::wire_query("alpha.tobr", 1, 0), zt::wire_query("www.alpha.tobr", 28, 0),
                           zt::wire_query("nobody.tobr", 1, 0), zt::wire_query("example.com", 1, 0)};
    // A fixed seed makes any failure reproduce with the same datagrams.
    std::mt19937 rng(20261213);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

    constexpr int kTotal = 10000, kBatch = 100;
    std::set<uint16_t> may_answer;  // ids of hostile datagrams the parser accepts
    int refused_sent = 0, answered_hostile = 0;
    uint16_t probe_id = 1;
    for (int i = 0; i < kTotal; i++) {
        Bytes b;
        switch (pick(3)) {
        case 0:  // random bytes
            b.resize(pick(700));
            for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
            break;
        case 1:  // a valid query cut short
            b = valid[pick(4)];
            // pick(size) keeps 0 to size-1 bytes, so the query is always shorter than valid.
            b.resize(pick(b.size()));
            break;
        default:  // a valid query with a few bytes changed
            b = valid[pick(4)];
            // From one to four positions are overwritten; they may coincide, or keep their old
            // value.
            for (size_t k = 1 + pick(4); k > 0; k--) b[pick(b.size())] = static_cast<uint8_t>(rng());
            break;
        }
        // A tag of its own in the id field, apart from the probes' ids.
        const uint16_t tag = static_cast<uint16_t>(0x8000 + i);
        // Datagrams of zero or one byte carry no id and go out unchanged.
        if (b.size() >= 2) {
            b[0] = static_cast<uint8_t>(tag >> 8);
            b[1] = static_cast<uint8_t>(tag);
        }
        DnsQuery q;
        // The parser's own verdict is the oracle: only datagrams it accepts may receive any reply.
        if (dns_parse_query(b.data(), b.size(), &q) == 0)
            may_answer.insert(tag);
        else
            refused_sent++;
        ASSERT_TRUE(send(b)) << "datagram " << i;

        if ((i + 1) % kBatch != 0) continue;
        // A valid query after every batch; responses arrive in order, so
        // whatever comes before the probe's answer is for the batch.
        const Bytes probe = zt::wire_query("alpha.tobr", 1, probe_id);
        ASSERT_TRUE(send(probe));
        Bytes r(4096);
        bool got = false;
        while (!got) {
            const ssize_t n = ::recv(c.fd, r.data(), r.size(), 0);
            ASSERT_GT(n, 0) << "no answer to the valid query after datagram " << i;
            const Bytes resp(r.begin(), r.begin() + n);
            ASSERT_GE(resp.size(), 2u);
            if (id_of(resp) == probe_id) {
                EXPECT_TRUE(answers_alpha(resp)) << "after datagram " << i;
                got = true;
            } else {
                // Every reply that is not the probe's must carry an id accepted within this batch,
                // since the set is cleared after each probe.
                EXPECT_EQ(may_answer.count(id_of(resp)), 1u)
                    << "an answer to a datagram the parser refuses, id " << id_of(resp);
                answered_hostile++;
            }
        }
        probe_id++;
        may_answer.clear();
    }
    // The mix really held both kinds.
    EXPECT_GT(refused_sent, kTotal / 2);
    EXPECT_GT(answered_hostile, 0);
}

TEST(ResolverHostile, BadTcpFrameClosesOnlyItsConnection) {
    Zones z;
    Server s(z.st, &z.view);
    const sockaddr_in to = zt::loopback(s.port());
    auto connect_tcp = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        set_timeout(fd, 3);
        return fd;
    };
    // DNS over TCP prefixes each message with its length as two big-endian bytes.
    auto framed = [](const Bytes& q) {
        Bytes b = {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
        b.insert(b.end(), q.begin(), q.end());
        return b;
    };
    // Reads the length prefix and then exactly that many bytes. It returns false on a short send
    // or read, or when the reply is for another id or lacks the address. MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE.
    auto ask = [&](int fd, uint16_t id) {
        const Bytes f = framed(zt::wire_query("alpha.tobr", 1, id));
        if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) return false;
        uint8_t h[2];
        if (::recv(fd, h, 2, MSG_WAITALL) != 2) return false;
        Bytes r(static_cast<size_t>(h[0] << 8 | h[1]));
        if (::recv(fd, r.data(), r.size(), MSG_WAITALL) != static_cast<ssize_t>(r.size())) return false;
        return id_of(r) == id && answers_alpha(r);
    };

    // This connection stays open through every bad case, proving a bad frame does not disturb
    // other clients.
    Fd good(connect_tcp());
    ASSERT_TRUE(ask(good.fd, 1));

    Bytes no_question = zt::wire_query("alpha.tobr", 1, 7);
    // Only the 12-byte header remains.
    no_question.resize(12);
    Bytes cut = zt::wire_query("alpha.tobr", 1, 7);
    cut.resize(cut.size() - 3);
    Bytes bad_label = zt::wire_query("alpha.tobr", 1, 7);
    bad_label[12] = 0xC0;  // a compression pointer where the question starts
    Bytes no_count = zt::wire_query("alpha.tobr", 1, 7);
    // Byte 5 is the low byte of QDCOUNT, which leaves a question count of zero.
    no_count[5] = 0;
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"zero length prefix", {0, 0}},
        {"length beyond any query", {0x10, 0x01, 0, 0, 0, 0}},
        {"header without question", framed(no_question)},
        {"question cut short", framed(cut)},
        {"pointer in the question", framed(bad_label)},
        {"question count zero", framed(no_count)},
        {"random body", framed(Bytes{0x13, 0x37, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 9, 9})},
    };
    uint16_t id = 2;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        {
            DnsQuery q;
            // Each case is first confirmed to be refused by the parser, so the test really
            // observes how refused frames are handled. Prefix-only cases have no body to parse.
            if (k.bytes.size() > 2) {
                ASSERT_NE(dns_parse_query(k.bytes.data() + 2, k.bytes.size() - 2, &q), 0);
            }
        }
        Fd bad(connect_tcp());
        ASSERT_EQ(::send(bad.fd, k.bytes.data(), k.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(k.bytes.size()));
        char ch;
        const ssize_t n = ::recv(bad.fd, &ch, 1, 0);
        // An end of stream or a reset both mean the server dropped the connection. A timeout error
        // within the 3 seconds means it was left open.
        EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "connection left open, recv " << n;
        // The other connection and UDP carry on.
        EXPECT_TRUE(ask(good.fd, id++));
    }
    // A fresh UDP socket confirms the datagram path still answers after all the bad frames.
    Fd u(::socket(AF_INET, SOCK_DGRAM, 0));
    set_timeout(u.fd, 3);
    const Bytes q = zt::wire_query("alpha.tobr", 1, 99);
    ASSERT_EQ(::sendto(u.fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(q.size()));
    Bytes r(4096);
    const ssize_t n = ::recv(u.fd, r.data(), r.size(), 0);
    ASSERT_GT(n, 0);
    r.resize(static_cast<size_t>(n));
    EXPECT_TRUE(answers_alpha(r));
}

}  // namespace
