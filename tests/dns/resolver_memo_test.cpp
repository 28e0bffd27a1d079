// The resolver reuses owner answers and zones between queries. Whatever
// changes underneath (a zone operation through the resolver's own store
// connection, a transfer written by the indexer through another connection,
// a lease running out on the wall clock) must show in the very next answer
// that follows the change, both for direct calls and over a socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>

#include "dns/resolver.h"
#include "indexer/index_db.h"
#include "platform/platform.h"
#include "zone_fixture.h"

using namespace zt;

namespace {

// Fake wall clock in seconds. World hands it to the chain through dns_chain_set_clock, so a test
// can reach a lease's end by raising `now` instead of sleeping.
struct Clock {
    int64_t now = 1700000000;
};
// Callback half of Clock: the opaque pointer must be the Clock registered with it, because the
// cast trusts that.
int64_t clock_now(void* u) { return static_cast<Clock*>(u)->now; }

// "NXDOMAIN", or the IPv4 addresses answered, dotted and space-separated.
std::string summary(const uint8_t* p, size_t n) {
    // Twelve bytes is the DNS header, so a zero-length or shorter reply reads as "none" before any
    // field is touched.
    if (n < 12) return "none";
    // The rcode is the low four bits of header byte 3. NXDOMAIN is reported before the answer
    // section is walked.
    if ((p[3] & 0x0F) == DNS_RCODE_NXDOMAIN) return "NXDOMAIN";
    std::string out;
    // ANCOUNT, big-endian in header bytes 6 and 7.
    const int an = p[6] << 8 | p[7];
    size_t pos = 12;
    while (pos < n && p[pos] != 0) pos += p[pos] + 1;  // question name
    // Steps over the question's closing zero byte plus two bytes of type and two of class: 1 + 2 +
    // 2 = 5.
    pos += 5;
    for (int i = 0; i < an && pos < n; i++) {
        while (pos < n && p[pos] != 0) pos += p[pos] + 1;
        // The loop above stops on the owner name's zero byte; this steps past it to the fixed
        // record fields.
        pos++;
        // Type (2), class (2), TTL (4) and RDLENGTH (2) make 10 fixed bytes; a record whose fixed
        // part runs past the reply ends the walk.
        if (pos + 10 > n) break;
        const int type = p[pos] << 8 | p[pos + 1];
        // RDLENGTH sits at offsets 8 and 9 of the fixed part.
        const size_t rdlen = static_cast<size_t>(p[pos + 8] << 8 | p[pos + 9]);
        pos += 10;
        // Only 4-byte A records are printed; any other record is still skipped by its RDLENGTH
        // below.
        if (type == DNS_TYPE_A && rdlen == 4 && pos + 4 <= n) {
            char b[20];
            std::snprintf(b, sizeof b, "%s%d.%d.%d.%d", out.empty() ? "" : " ", p[pos], p[pos + 1], p[pos + 2],
                          p[pos + 3]);
            out += b;
        }
        pos += rdlen;
    }
    // "empty" tells a reply without A records apart from a too-short one ("none").
    return out.empty() ? "empty" : out;
}

// Writes through the indexer's own sqlite handle, not the chain's. The upsert means a later call
// for the same name changes only owner and lease_expiry; owner is bound as the 20 bytes of an
// h160.
void set_owner(IndexDb* db, const char* name, const uint8_t* owner, int64_t expiry) {
    SqlStmt s(idx_db_sqlite(db),
              "INSERT INTO names(name,owner,owner_type,lease_expiry,st) VALUES(?1,?2,0,?3,0) "
              "ON CONFLICT(name) DO UPDATE SET owner=excluded.owner, lease_expiry=excluded.lease_expiry");
    // Inside a void helper a failed ASSERT only returns from the helper; the calling test carries
    // on.
    ASSERT_TRUE(s);
    s.bind_text(1, name);
    s.bind_blob(2, owner, 20);
    s.bind_int64(3, expiry);
    ASSERT_TRUE(s.run());
}

// Test world: an index database whose blocks and sync point reach height 100, with "alpha" owned
// by A. A chain handle is opened on the same file through a second connection, plus a zone store,
// and a DnsService answers from the chain's view.
struct World {
    TempDir d;
    Key A = key(1), B = key(2);
    Clock clock;
    IndexDbPtr db;
    DnsChain* chain = nullptr;
    ChainView view{};
    ZoneStore* st = nullptr;
    std::unique_ptr<DnsService> svc = std::make_unique<DnsService>();

    World() {
        const std::string path = d.file("tbk.db");
        db = idx_db_open(path);
        EXPECT_TRUE(db);
        Hash256 bh{};
        // Heights 0 through 100 inclusive; after the loop bh holds the hash of height 100, which
        // save_sync records as the tip.
        for (uint32_t h = 0; h <= 100; h++) {
            sp_view_test_hash(h, bh.data());
            idx_db_block_put(db.get(), h, bh, 0, 0, 0, 0);
        }
        idx_db_save_sync(db.get(), 100, bh);
        // The lease ends 100 s after the start, so the tests' `clock.now += 100` lands exactly on
        // the expiry.
        set_owner(db.get(), "alpha", A.h160, clock.now + 100);
        // Separate connection to the file the indexer writes, so changes made through db are
        // visible here only through the database.
        chain = dns_chain_open(path.c_str());
        EXPECT_NE(chain, nullptr);
        // The clock is set before the view is built on the chain, so lease checks through the view
        // read the fake time.
        dns_chain_set_clock(chain, clock_now, &clock);
        dns_chain_oracle(&view, chain);
        st = sp_state_open(d.file("dns-tbk.db").c_str());
        EXPECT_NE(st, nullptr);
        // Must follow dns_chain_oracle: admission checks the op against the view.
        admit(A, {192, 0, 2, 1});
        dnsd_core_init(svc.get(), st, &view, "tobr");
    }
    // The service is closed first because it holds the store and the view built over the chain.
    ~World() {
        dnsd_core_close(svc.get());
        sp_state_close(st);
        dns_chain_close(chain);
    }
    void admit(const Key& k, const Bytes& addr) {
        // Static, so the counter is shared by every World and every call in the process; each
        // admitted op carries a higher anchor than the one before it (90, 91, ...).
        static uint32_t anchor = 90;
        const Bytes op = put(k, "alpha", "", DNS_TYPE_A, addr, anchor++);
        char msg[128] = "";
        ASSERT_EQ(sp_state_admit(st, &view, ZONE_BUDGET, ZONE_SCOPE_BIT, op.data(), op.size(), msg, sizeof msg),
                  SP_ADMITTED)
            << msg;
    }
    // Direct path: builds a query with id 7, parses it and calls answer() with no socket involved;
    // the reply is reduced by summary().
    std::string ask() {
        const Bytes q = wire_query("alpha.tobr", DNS_TYPE_A, 7);
        DnsQuery dq;
        if (dns_parse_query(q.data(), q.size(), &dq) != 0) return "bad query";
        uint8_t out[DNSD_UDP_CAP];
        const size_t n = answer(svc.get(), &dq, out, sizeof out, false, nullptr);
        return summary(out, n);
    }
};

}  // namespace

// Each expectation after a change passes only if that change dropped whatever the resolver had
// kept from the previous answer.
TEST(ResolverMemo, DirectAnswersFollowEveryChange) {
    World w;
    EXPECT_EQ(w.ask(), "192.0.2.1");
    EXPECT_EQ(w.ask(), "192.0.2.1");  // from the memo
    w.admit(w.A, {192, 0, 2, 2});     // replaces it, through the resolver's own store connection
    EXPECT_EQ(w.ask(), "192.0.2.2");
    set_owner(w.db.get(), "alpha", w.B.h160, w.clock.now + 100);  // the indexer's connection
    // Owner B has no zone in the store, so once the memo sees the new owner the name has nothing
    // to serve.
    EXPECT_EQ(w.ask(), "NXDOMAIN");                               // the old owner's zone is not served
    set_owner(w.db.get(), "alpha", w.A.h160, w.clock.now + 100);
    EXPECT_EQ(w.ask(), "192.0.2.2");
    w.clock.now += 100;  // the lease ends
    // Expiry was set to now + 100 on the line that restored A, so after the advance the current
    // time equals the expiry.
    EXPECT_EQ(w.ask(), "NXDOMAIN");
}

// Same checks through the UDP socket, where the service runs only when polled, so changes land
// between wake-ups.
TEST(ResolverMemo, SocketAnswersFollowChangesBetweenWakeUps) {
    World w;
    // Port 0 asks for any free port; the chosen one is read back from svc->port.
    ASSERT_EQ(dnsd_core_bind(w.svc.get(), "127.0.0.1", 0), 0);
    UniqueFd c(hvnet_socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(c.valid());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(w.svc->port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Sends one datagram, then drives the service by hand for up to 50 polls of 100 ms, stopping
    // as soon as the client socket is readable. The final recv does not block, so a lost reply
    // becomes "no answer" instead of a hang.
    auto ask = [&] {
        const Bytes q = wire_query("alpha.tobr", DNS_TYPE_A, 9);
        EXPECT_EQ(::sendto(c.get(), q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa),
                  static_cast<ssize_t>(q.size()));
        for (int i = 0; i < 50; i++) {
            dnsd_core_poll(w.svc.get(), 100);
            pollfd p{c.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) break;
        }
        uint8_t buf[DNSD_UDP_CAP];
        const ssize_t n = ::recv(c.get(), buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? summary(buf, static_cast<size_t>(n)) : std::string("no answer");
    };
    EXPECT_EQ(ask(), "192.0.2.1");
    // The next static anchor replaces the published address with .3.
    w.admit(w.A, {192, 0, 2, 3});
    EXPECT_EQ(ask(), "192.0.2.3");
    // World set the lease to end 100 s after its start, and no owner change renewed it here, so
    // this reaches the expiry.
    w.clock.now += 100;
    EXPECT_EQ(ask(), "NXDOMAIN");
}
