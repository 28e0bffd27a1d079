// Origin resolution: splitting hosts, reading origins out of zones, the
// lookup classification over a real zone store and index database (with
// ownership transfers, lapsed leases and the lazy cache), and the
// pinned-key connection against an origin in a network namespace.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns/zone_fixture.h"
#include "indexer/index_db.h"
#include "support/forge_index.h"
#include "support/netns.h"
#include "tls/origin.h"

namespace {

using zt::Bytes;

// DNS record type codes as they appear in ZoneRecord::type: A is 1, CNAME is 5 and TLSA is 52.
constexpr uint16_t A = 1, CNAME = 5, TLSA = 52;

// Builds the four rdata bytes of an A record. Each octet is narrowed to uint8_t, so callers pass
// values in 0..255; a malformed A of another length is written as a raw Bytes literal instead.
Bytes ip4(int a, int b, int c, int d) {
    return {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
}

// A 32-byte digest filled with one value. Tests name pins by their fill byte: digest(0xAB) is 32
// bytes of 0xAB, the length the resolver requires of a pin.
Bytes digest(uint8_t fill) { return Bytes(32, fill); }

// Lays out TLSA rdata as three one-byte fields (usage, selector, matching type) followed by the
// association data; tlsa(3, 1, 1, digest(0xAB)) is 35 bytes.
Bytes tlsa(int usage, int selector, int mtype, const Bytes& data) {
    Bytes b = {static_cast<uint8_t>(usage), static_cast<uint8_t>(selector), static_cast<uint8_t>(mtype)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}
// The one TLSA shape the cases accept: usage 3, selector 1, matching type 1 with a 32-byte digest.
// Every other combination below is expected to be refused.
Bytes pin(uint8_t fill) { return tlsa(3, 1, 1, digest(fill)); }

// Wire form of a dotted name ("" is the root).
Bytes wire(const std::string& name) {
    Bytes b;
    size_t i = 0;
    while (i < name.size()) {
        size_t j = name.find('.', i);
        // With no further dot, the last label runs to the end of the string.
        if (j == std::string::npos) j = name.size();
        b.push_back(static_cast<uint8_t>(j - i));
        b.insert(b.end(), name.begin() + i, name.begin() + j);
        // Steps past the dot. After the last label, i passes the size and the loop ends, so a
        // trailing dot adds no empty label.
        i = j + 1;
    }
    b.push_back(0);
    return b;
}

// One record to place in a test zone. The label is relative to the zone apex, with "" being the
// apex itself.
struct Rec {
    std::string label;
    uint16_t type;
    Bytes rdata;
};

// A zone view built in memory, records in the order given.
std::unique_ptr<ZoneView> view(const char* name, const std::vector<Rec>& recs) {
    // Records are copied in the order given, which lets the "only the first A counts" and "only
    // the first TLSA counts" cases depend on position. The caller must keep the record count
    // within z->recs and each rdata within o.rdata; the name and label are truncated by snprintf.
    auto z = std::make_unique<ZoneView>();
    std::snprintf(z->name, sizeof z->name, "%s", name);
    z->count = 0;
    for (const Rec& r : recs) {
        ZoneRecord& o = z->recs[z->count++];
        std::snprintf(o.label, sizeof o.label, "%s", r.label.c_str());
        o.type = r.type;
        // The TTL is fixed because no case depends on it.
        o.ttl = 300;
        o.rdlen = static_cast<uint16_t>(r.rdata.size());
        std::memcpy(o.rdata, r.rdata.data(), r.rdata.size());
    }
    return z;
}

// ---- splitting -------------------------------------------------------------------

TEST(OriginSplit, Table) {
    // Each row gives a host, whether origin_split accepts it and, on success, the expected
    // lower-cased apex and sub-name. The rows mark the bounds: a 63-byte apex passes and 64 fails,
    // a 127-byte sub-name passes and 128 fails. A multi-label sub-name such as "a.b" is kept
    // whole.
    struct Case {
        std::string host;
        bool ok;
        std::string apex, sub;
    } cases[] = {
        {"shop.example.tobr", true, "example", "shop"},
        {"example.tobr", true, "example", ""},
        {"Shop.EXAMPLE.TOBR", true, "example", "shop"},
        {"a.b.example.tobr", true, "example", "a.b"},
        {std::string(63, 'x') + ".tobr", true, std::string(63, 'x'), ""},
        {std::string(127, 's') + ".e.tobr", true, "e", std::string(127, 's')},
        {std::string(64, 'x') + ".tobr", false, "", ""},
        {std::string(128, 's') + ".e.tobr", false, "", ""},
        {"shop..tobr", false, "", ""},  // empty apex
        {"tobr", false, "", ""},
        {".tobr", false, "", ""},
        {"example.tobrx", false, "", ""},
        {"exampletobr", false, "", ""},
        {"example.doge", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // Buffers are sized from the maxima plus a terminator, so a name of maximum length fills
        // them exactly. The "?" fill makes an untouched buffer visible in a failure message.
        char apex[ORIGIN_APEX_MAX + 1] = "?", sub[ORIGIN_SUB_MAX + 1] = "?";
        ASSERT_EQ(origin_split(c.host.c_str(), "tobr", apex, sub), c.ok ? 1 : 0);
        // Rejected hosts are checked by return value only, since the buffers' contents are then
        // unspecified.
        if (!c.ok) continue;
        EXPECT_EQ(apex, c.apex);
        EXPECT_EQ(sub, c.sub);
    }
}

// ---- reading a zone ----------------------------------------------------------------

struct ZoneCase {
    // what names the case in the trace; sub is the sub-name looked up ("" for the apex).
    const char* what;
    std::vector<Rec> recs;
    const char* sub;
    const char* address;  // null: no origin
};

// Builds zone "example" for each case and runs origin_from_zone under domain "tobr". It expects 1
// only when an address is given, then requires port 443, pin fields 3 1 1 and 32 bytes of 0xAB.
// Every accepting case must therefore pin digest(0xAB).
void run_zone_cases(const std::vector<ZoneCase>& cases) {
    for (const ZoneCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto z = view("example", c.recs);
        // Zero-initialised so that nothing stale can pass the checks.
        OriginRecord o{};
        const int r = origin_from_zone(z.get(), "tobr", c.sub, &o);
        ASSERT_EQ(r, c.address ? 1 : 0);
        if (!c.address) continue;
        EXPECT_STREQ(o.address, c.address);
        EXPECT_EQ(o.port, 443);
        EXPECT_EQ(o.usage, 3);
        EXPECT_EQ(o.selector, 1);
        EXPECT_EQ(o.mtype, 1);
        EXPECT_EQ(o.digest_len, 32);
        EXPECT_EQ(Bytes(o.digest, o.digest + 32), digest(0xAB));
    }
}

TEST(OriginFromZone, AddressAndPin) {
    std::vector<ZoneCase> cases = {
        {"apex", {{"", A, ip4(192, 0, 2, 7)}, {"_443._tcp", TLSA, pin(0xAB)}}, "", "192.0.2.7"},
        {"sub-name", {{"shop", A, ip4(203, 0, 113, 5)}, {"_443._tcp.shop", TLSA, pin(0xAB)}}, "shop", "203.0.113.5"},
        {"labels compared without case",
         {{"SHOP", A, ip4(203, 0, 113, 5)}, {"_443._TCP.Shop", TLSA, pin(0xAB)}}, "shop", "203.0.113.5"},
        {"the apex pin does not cover a sub-name", {{"shop", A, ip4(192, 0, 2, 7)}, {"_443._tcp", TLSA, pin(0xAB)}}, "shop", nullptr},
        {"no TLSA", {{"", A, ip4(192, 0, 2, 7)}}, "", nullptr},
        {"no A", {{"_443._tcp", TLSA, pin(0xAB)}}, "", nullptr},
        {"A of five bytes", {{"", A, {192, 0, 2, 7, 1}}, {"_443._tcp", TLSA, pin(0xAB)}}, "", nullptr},
        {"only the first A counts",
         {{"", A, ip4(192, 168, 1, 10)}, {"", A, ip4(192, 0, 2, 7)}, {"_443._tcp", TLSA, pin(0xAB)}}, "", nullptr},
        {"only the first TLSA counts",
         {{"", A, ip4(192, 0, 2, 7)}, {"_443._tcp", TLSA, tlsa(3, 0, 1, digest(0xAB))}, {"_443._tcp", TLSA, pin(0xAB)}},
         "",
         nullptr},
        {"TLSA 3 0 1", {{"", A, ip4(192, 0, 2, 7)}, {"_443._tcp", TLSA, tlsa(3, 0, 1, digest(0xAB))}}, "", nullptr},
        {"TLSA 2 1 1", {{"", A, ip4(192, 0, 2, 7)}, {"_443._tcp", TLSA, tlsa(2, 1, 1, digest(0xAB))}}, "", nullptr},
        {"TLSA 3 1 2", {{"", A, ip4(192, 0, 2, 7)}, {"_443._tcp", TLSA, tlsa(3, 1, 2, Bytes(64, 0xAB))}}, "", nullptr},
        {"TLSA digest of 31 bytes", {{"", A, ip4(192, 0, 2, 7)}, {"_443._tcp", TLSA, tlsa(3, 1, 1, Bytes(31, 0xAB))}}, "", nullptr},
        {"TLSA digest of 33 bytes", {{"", A, ip4(192, 0, 2, 7)}, {"_443._tcp", TLSA, tlsa(3, 1, 1, Bytes(33, 0xAB))}}, "", nullptr},
        {"TLSA of 3 bytes", {{"", A, ip4(192, 0, 2, 7)}, {"_443._tcp", TLSA, {3, 1, 1}}}, "", nullptr},
        {"A wins over CNAME at the same name",
         {{"", A, ip4(192, 0, 2, 7)}, {"", CNAME, wire("www")}, {"_443._tcp", TLSA, pin(0xAB)}}, "", "192.0.2.7"},
    };
    // Addresses an owner may not point the gateway at, and their neighbours.
    const struct {
        Bytes ip;
        const char* ok;
    } addrs[] = {
        {ip4(0, 1, 2, 3), nullptr},       {ip4(10, 0, 0, 1), nullptr},         {ip4(127, 0, 0, 1), nullptr},
        {ip4(224, 0, 0, 1), nullptr},     {ip4(255, 255, 255, 255), nullptr},  {ip4(169, 254, 1, 1), nullptr},
        {ip4(172, 16, 0, 1), nullptr},    {ip4(172, 31, 255, 255), nullptr},   {ip4(192, 168, 1, 10), nullptr},
        {ip4(1, 2, 3, 4), "1.2.3.4"},     {ip4(11, 0, 0, 1), "11.0.0.1"},      {ip4(169, 253, 1, 1), "169.253.1.1"},
        {ip4(172, 15, 0, 1), "172.15.0.1"}, {ip4(172, 32, 0, 1), "172.32.0.1"}, {ip4(192, 167, 1, 1), "192.167.1.1"},
        {ip4(223, 255, 255, 254), "223.255.255.254"}, {ip4(198, 18, 0, 2), "198.18.0.2"},
    };
    // Each address becomes an apex case with a valid pin, so the address alone decides the
    // outcome. All refused addresses share the trace name "refused address".
    for (const auto& a : addrs)
        cases.push_back({a.ok ? a.ok : "refused address", {{"", A, a.ip}, {"_443._tcp", TLSA, pin(0xAB)}}, "", a.ok});
    run_zone_cases(cases);
}

TEST(OriginFromZone, CnameStaysInsideTheZone) {
    // Both origins pin digest(0xAB), as run_zone_cases requires. Their addresses differ (.7 at the
    // apex, .8 at www), so the result shows which name the CNAME reached.
    const Rec apex_a{"", A, ip4(192, 0, 2, 7)}, apex_pin{"_443._tcp", TLSA, pin(0xAB)};
    const Rec www_a{"www", A, ip4(192, 0, 2, 8)}, www_pin{"_443._tcp.www", TLSA, pin(0xAB)};
    // h0 -> h1 -> ... -> h<n>, with the origin at h<n>.
    auto chain = [](int hops) {
        // chain(2) yields h0 CNAME h1, h1 CNAME h2, then an A and a TLSA at h2. Four hops resolve
        // and five do not, so at most four CNAMEs are followed from the queried name.
        std::vector<Rec> r;
        for (int i = 0; i < hops; i++) r.push_back({"h" + std::to_string(i), CNAME, wire("h" + std::to_string(i + 1))});
        r.push_back({"h" + std::to_string(hops), A, ip4(192, 0, 2, 9)});
        r.push_back({"_443._tcp.h" + std::to_string(hops), TLSA, pin(0xAB)});
        return r;
    };
    // Relative CNAME targets are taken inside the zone. Absolute targets must end in
    // "example.tobr" on a label boundary, in any case, and "example.tobr" itself means the apex.
    // Targets in another name or another domain, the root, or malformed wire data all yield no
    // origin. The malformed forms are a label over 63 bytes, no closing zero, or a NUL or dot
    // inside a label.
    run_zone_cases({
        {"relative, then to the apex",
         {{"shop", CNAME, wire("www")}, {"www", CNAME, wire("example.tobr")}, apex_a, apex_pin}, "shop", "192.0.2.7"},
        {"absolute name inside the zone", {{"shop", CNAME, wire("www.example.tobr")}, www_a, www_pin}, "shop", "192.0.2.8"},
        {"absolute name, other case", {{"shop", CNAME, wire("WWW.Example.TOBR")}, www_a, www_pin}, "shop", "192.0.2.8"},
        {"apex to a sub-name", {{"", CNAME, wire("www")}, www_a, www_pin}, "", "192.0.2.8"},
        {"four hops", chain(4), "h0", "192.0.2.9"},
        {"a fifth hop is never followed", chain(5), "h0", nullptr},
        {"loop", {{"a", CNAME, wire("b")}, {"b", CNAME, wire("a")}}, "a", nullptr},
        {"another name's zone", {{"shop", CNAME, wire("www.other.tobr")}, www_a, www_pin}, "shop", nullptr},
        {"outside the domain", {{"shop", CNAME, wire("www.example.com")}, www_a, www_pin}, "shop", nullptr},
        {"suffix without a label boundary", {{"shop", CNAME, wire("wwwexample.tobr")}, www_a, www_pin}, "shop", nullptr},
        {"the domain itself", {{"shop", CNAME, wire("tobr.example.tobr.x")}, www_a, www_pin}, "shop", nullptr},
        {"root target", {{"shop", CNAME, wire("")}, apex_a, apex_pin}, "shop", nullptr},
        {"label over 63 bytes", {{"shop", CNAME, Bytes{64, 'a'}}, apex_a, apex_pin}, "shop", nullptr},
        {"no root label", {{"shop", CNAME, Bytes{3, 'w', 'w', 'w'}}, www_a, www_pin}, "shop", nullptr},
        {"NUL inside a label", {{"shop", CNAME, Bytes{5, 'w', 'w', 'w', 0, 'x', 0}}, www_a, www_pin}, "shop", nullptr},
        {"dot inside a label", {{"shop", CNAME, Bytes{5, 'w', 'w', 'w', '.', 'x', 0}}, www_a, www_pin}, "shop", nullptr},
        {"no record at all", {apex_a, apex_pin}, "shop", nullptr},
    });
}

TEST(OriginFromZone, HasTlsa) {
    // The apex TLSA here is 2 0 0, a shape origin_from_zone refuses, yet origin_has_tlsa still
    // reports it: presence does not depend on the record's fields. The "_25._tcp.mail" record does
    // not count for "mail", so only the _443._tcp name is looked at.
    auto z = view("example", {{"_443._tcp", TLSA, tlsa(2, 0, 0, digest(1))}, {"_443._tcp.shop", TLSA, pin(1)},
                              {"_25._tcp.mail", TLSA, pin(1)}});
    EXPECT_TRUE(origin_has_tlsa(z.get(), ""));
    EXPECT_TRUE(origin_has_tlsa(z.get(), "shop"));
    EXPECT_FALSE(origin_has_tlsa(z.get(), "mail"));
    EXPECT_FALSE(origin_has_tlsa(z.get(), "www"));
}

// ---- the resolver over a zone store and an index database ---------------------------------

// A fake lazy cache whose answers follow a script.
struct FakeLazy {
    // first is what want answers. want_recheck answers 1 for the first loading_rechecks calls and
    // then later. The counters are atomic and dropped is guarded by mu, so the hooks may be called
    // while the test reads them.
    int enabled = 1;
    int first = DNSD_LAZY_READY;  // what want answers
    int later = DNSD_LAZY_READY;  // what want_recheck answers after `loading_rechecks`
    int loading_rechecks = 0;
    std::atomic<int> wants{0}, rechecks{0}, pokes{0};
    std::mutex mu;
    std::vector<std::string> dropped;
    DnsLazyHooks hooks;

    // ctx points at this object, so a FakeLazy must stay alive while installed. Each test detaches
    // it with resolver_set_lazy(r_, nullptr) before it leaves scope.
    FakeLazy() {
        hooks.ctx = this;
        hooks.enabled = [](void* c) { return static_cast<FakeLazy*>(c)->enabled; };
        hooks.want = [](void* c, const char*, int64_t*) {
            auto* f = static_cast<FakeLazy*>(c);
            f->wants++;
            return f->first;
        };
        hooks.want_recheck = [](void* c, const char*, int64_t*) {
            auto* f = static_cast<FakeLazy*>(c);
            // With loading_rechecks = 2, rechecks 1 and 2 answer 1 and the third answers later.
            // This is why "arrives while waiting" expects 3 rechecks.
            return ++f->rechecks > f->loading_rechecks ? f->later : 1;
        };
        hooks.invalidate = [](void* c, const char* name) {
            auto* f = static_cast<FakeLazy*>(c);
            std::lock_guard<std::mutex> lock(f->mu);
            f->dropped.push_back(name);
        };
        hooks.poke = [](void* c) { static_cast<FakeLazy*>(c)->pokes++; };
    }
};

class OriginResolver : public testing::Test {
protected:
    // kTip is the height given both to the test chain view and to every signed put in publish; the
    // two must agree for a put to be admitted.
    static constexpr uint32_t kTip = 100;

    void SetUp() override {
        // Order matters here. The index gets the forged claim for "example", then the heights and
        // the other owners. The zone store is then filled through publish, and the resolver is
        // opened last, over both files.
        idx_ = dir_.file("tbk.db");
        store_path_ = dir_.file("dns-tbk.db");
        // "example" is claimed on a forged chain by the forge key; the other
        // names are written straight into the projected table.
        const ForgeKey fk = forge_key(1);
        const ForgeIndexResult f = forge_index_with_claim(idx_, "example", fk);
        ASSERT_TRUE(f.ok) << f.error;
        // owner_ takes the forge key's secret, public key and hash, so puts signed with owner_
        // match the owner the index holds for "example".
        std::memcpy(owner_.sec, fk.secret, 32);
        std::memcpy(owner_.pub, fk.pub.data(), 33);
        std::memcpy(owner_.h160, fk.hash.data(), 20);
        db_ = idx_db_open(idx_);
        ASSERT_TRUE(db_);
        // SyncHeightsAndOpening reads these values back through resolver_sync.
        idx_db_meta_set_ll(db_.get(), "height", 120);
        idx_db_meta_set_ll(db_.get(), "peer_height", 130);
        const int64_t now = std::time(nullptr);
        // "bare" is leased for a day but gets no records, so it yields NO_TLSA. "lapsed" ended ten
        // seconds ago yet has full records published below, so only its lease makes it UNOWNED.
        set_owner("bare", other_.h160, now + 86400);
        set_owner("lapsed", other_.h160, now - 10);
        // publish builds its owner list from chain_owner_, so the map must be filled before the
        // first publish.
        for (const char* n : {"example", "bare", "lapsed"}) chain_owner_[n] = n == std::string("example") ? owner_ : other_;

        store_ = sp_state_open(store_path_.c_str());
        ASSERT_NE(store_, nullptr);
        // The apex and www carry different pins (0xAB, 0xCD) so a lookup shows which record
        // answered. shop is a CNAME to www, priv has a private address, t301/t211/t312 carry
        // refused TLSA shapes, and nopin has an A but no TLSA.
        publish(owner_, "example", "", A, ip4(192, 0, 2, 7));
        publish(owner_, "example", "_443._tcp", TLSA, pin(0xAB));
        publish(owner_, "example", "shop", CNAME, wire("www"));
        publish(owner_, "example", "www", A, ip4(203, 0, 113, 5));
        publish(owner_, "example", "_443._tcp.www", TLSA, pin(0xCD));
        publish(owner_, "example", "priv", A, ip4(192, 168, 1, 10));
        publish(owner_, "example", "_443._tcp.priv", TLSA, pin(0xAB));
        publish(owner_, "example", "t301", A, ip4(192, 0, 2, 1));
        publish(owner_, "example", "_443._tcp.t301", TLSA, tlsa(3, 0, 1, digest(0xAB)));
        publish(owner_, "example", "t211", A, ip4(192, 0, 2, 1));
        publish(owner_, "example", "_443._tcp.t211", TLSA, tlsa(2, 1, 1, digest(0xAB)));
        publish(owner_, "example", "t312", A, ip4(192, 0, 2, 1));
        publish(owner_, "example", "_443._tcp.t312", TLSA, tlsa(3, 1, 2, Bytes(64, 0xAB)));
        publish(owner_, "example", "nopin", A, ip4(192, 0, 2, 1));
        // Signed by other_, whom chain_owner_ names as the owner of "lapsed", so these puts are
        // admitted.
        publish(other_, "lapsed", "", A, ip4(192, 0, 2, 1));
        publish(other_, "lapsed", "_443._tcp", TLSA, pin(0xAB));

        r_ = resolver_open("tobr", store_path_.c_str(), idx_.c_str());
        ASSERT_NE(r_, nullptr);
    }
    void TearDown() override {
        // The resolver is closed before the store, view and database it may use. The environment
        // variables are cleared so that LocalOriginPortOverride does not reach later tests.
        resolver_close(r_);
        sp_state_close(store_);
        sp_view_close(tv_);
        idx_db_close(db_);
        unsetenv("ORBALT_TLS_ALLOW_LOCAL_ORIGIN");
        unsetenv("ORBALT_ORIGIN_PORT");
    }

    // An upsert: a new name gets owner_type 0 and st 0, while an existing row only has its owner
    // and lease replaced.
    void set_owner(const char* name, const uint8_t* h160, int64_t lease_expiry) {
        SqlStmt s(idx_db_sqlite(db_.get()),
                  "INSERT INTO names(name, owner, owner_type, lease_expiry, st) VALUES(?1, ?2, 0, ?3, 0)"
                  " ON CONFLICT(name) DO UPDATE SET owner=?2, lease_expiry=?3");
        s.bind_text(1, name);
        s.bind_blob(2, h160, 20);
        s.bind_int64(3, lease_expiry);
        ASSERT_EQ(s.step(), SQLITE_DONE);
    }
    int64_t lease_of(const char* name) {
        // If the name is missing, the EXPECT fails and the zero-initialised lease is returned.
        NameRow row{};
        EXPECT_EQ(idx_db_name_row(db_.get(), name, &row), 1);
        return row.lease_expiry;
    }

    // Admits a put signed by `k` through a file-based view that names the
    // owners in chain_owner_.
    void publish(const zt::Key& k, const char* name, const char* label, uint16_t type, const Bytes& rdata) {
        // The owners file and test view are rebuilt on every call from chain_owner_. A change to
        // that map, as in the transfer test, therefore takes effect at the next publish. The
        // previous view is closed first.
        std::vector<std::pair<std::string, const uint8_t*>> rows;
        for (const auto& [n, key] : chain_owner_) rows.push_back({n, key.h160});
        if (tv_) sp_view_close(tv_);
        tv_ = sp_view_open_test(zt::write_owners(dir_, "owners.txt", rows).c_str(), kTip);
        ASSERT_NE(tv_, nullptr);
        ChainView v{};
        sp_view_oracle(&v, tv_);
        // The put is signed at kTip and admitted under ZONE_BUDGET and ZONE_SCOPE_BIT. msg carries
        // the store's reason into the failure output.
        const Bytes o = zt::put(k, name, label, type, rdata, kTip);
        char msg[128] = "";
        ASSERT_EQ(sp_state_admit(store_, &v, ZONE_BUDGET, ZONE_SCOPE_BIT, o.data(), o.size(), msg, sizeof msg),
                  SP_ADMITTED)
            << name << " " << label << ": " << msg;
    }

    zt::TempDir dir_;
    std::string idx_, store_path_;
    IndexDbPtr db_;
    ZoneStore* store_ = nullptr;
    SpTestView* tv_ = nullptr;
    zt::Key owner_{}, other_ = zt::key(2), buyer_ = zt::key(3);
    std::map<std::string, zt::Key> chain_owner_;
    Resolver* r_ = nullptr;
};

// address and pin_fill are checked only when code is LOOKUP_OK.
struct LookupCase {
    const char* host;
    int code;
    const char* address = nullptr;  // on LOOKUP_OK
    uint8_t pin_fill = 0;
};

// Each host goes through both entry points: resolver_lookup must return the expected code, and
// resolver_resolve must return 1 exactly on LOOKUP_OK, so the two must agree. On a mismatch, the
// lookup is repeated with a null record to print the word, so a null output is accepted.
void expect_lookups(Resolver* r, const std::vector<LookupCase>& cases) {
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.host);
        OriginRecord o{};
        EXPECT_EQ(resolver_lookup(r, c.host, &o), c.code) << origin_lookup_word(resolver_lookup(r, c.host, nullptr));
        OriginRecord o2{};
        EXPECT_EQ(resolver_resolve(r, c.host, &o2), c.code == LOOKUP_OK ? 1 : 0);
        if (c.code != LOOKUP_OK) continue;
        EXPECT_STREQ(o.address, c.address);
        EXPECT_STREQ(o2.address, c.address);
        EXPECT_EQ(o.port, 443);
        EXPECT_EQ(Bytes(o.digest, o.digest + 32), digest(c.pin_fill));
    }
}

// shop reaches www's address and its 0xCD pin through the CNAME. A missing sub-name under an owned
// name gives NO_TLSA rather than UNOWNED. A private address or a refused TLSA shape gives
// BAD_RECORD, matching the zone-level rules.
TEST_F(OriginResolver, ClassifiesLookups) {
    expect_lookups(r_, {
                           {"example.tobr", LOOKUP_OK, "192.0.2.7", 0xAB},
                           {"EXAMPLE.tobr", LOOKUP_OK, "192.0.2.7", 0xAB},
                           {"www.example.tobr", LOOKUP_OK, "203.0.113.5", 0xCD},
                           {"shop.example.tobr", LOOKUP_OK, "203.0.113.5", 0xCD},  // through the CNAME
                           {"example.com", LOOKUP_BAD_NAME},
                           {"tobr", LOOKUP_BAD_NAME},
                           {"nobody.tobr", LOOKUP_UNOWNED},
                           {"lapsed.tobr", LOOKUP_UNOWNED},  // listed, but the lease ran out
                           {"bare.tobr", LOOKUP_NO_TLSA},
                           {"nopin.example.tobr", LOOKUP_NO_TLSA},
                           {"missing.example.tobr", LOOKUP_NO_TLSA},
                           {"priv.example.tobr", LOOKUP_BAD_RECORD},
                           {"t301.example.tobr", LOOKUP_BAD_RECORD},
                           {"t211.example.tobr", LOOKUP_BAD_RECORD},
                           {"t312.example.tobr", LOOKUP_BAD_RECORD},
                       });
    // Codes 0 to 6 each have their own word, and index 7 maps to "bad_name" as well.
    const char* words[] = {"ok", "bad_name", "unowned", "no_tlsa", "bad_record", "fetching", "fetch_failed", "bad_name"};
    for (int i = 0; i < 8; i++) EXPECT_STREQ(origin_lookup_word(i), words[i]);
}

// After a transfer the previous owner's records stay in the store until the
// new owner publishes, but they must never be used.
TEST_F(OriginResolver, PreviousOwnersRecordsAreNeverUsed) {
    // A baseline taken before the transfer, so that later failures come from the change of owner.
    ASSERT_EQ(resolver_lookup(r_, "example.tobr", nullptr), LOOKUP_OK);
    // The owner changes to buyer_ while the lease is kept, so only ownership differs.
    set_owner("example", buyer_.h160, lease_of("example"));
    auto held = std::make_unique<ZoneView>();
    // dns_state_zone returning more than zero shows that the previous owner's records are still
    // stored.
    ASSERT_GT(dns_state_zone(store_, "example", held.get()), 0);  // the old records are still there

    // Every sub-name now gives NO_TLSA, including priv, which otherwise gives BAD_RECORD. The
    // stored records are treated as absent rather than judged.
    expect_lookups(r_, {
                           {"example.tobr", LOOKUP_NO_TLSA},
                           {"www.example.tobr", LOOKUP_NO_TLSA},
                           {"priv.example.tobr", LOOKUP_NO_TLSA},
                       });

    // Once the buyer publishes, the buyer's records are what counts.
    chain_owner_["example"] = buyer_;
    // chain_owner_ must name buyer_ before these puts are admitted. The buyer publishes only the
    // apex, so www stays NO_TLSA: the old owner's www is never mixed in.
    publish(buyer_, "example", "", A, ip4(198, 51, 100, 1));
    publish(buyer_, "example", "_443._tcp", TLSA, pin(0x11));
    expect_lookups(r_, {
                           {"example.tobr", LOOKUP_OK, "198.51.100.1", 0x11},
                           {"www.example.tobr", LOOKUP_NO_TLSA},
                       });
}

// A clock hook that reads an int64 through the user pointer; the test changes now between lookups.
int64_t fake_now(void* user) { return *static_cast<int64_t*>(user); }

// At expiry - 1 the name is owned and at expiry it is not, so the lease must be strictly later
// than the clock.
TEST_F(OriginResolver, LeaseJudgedByTheWallClock) {
    const int64_t expiry = lease_of("example");
    int64_t now = expiry - 1;
    resolver_set_clock(r_, fake_now, &now);
    EXPECT_EQ(resolver_lookup(r_, "example.tobr", nullptr), LOOKUP_OK);
    now = expiry;  // the lease must be later than now
    EXPECT_EQ(resolver_lookup(r_, "example.tobr", nullptr), LOOKUP_UNOWNED);
    OriginRecord o{};
    EXPECT_EQ(resolver_resolve(r_, "example.tobr", &o), 0);
    // "lapsed" comes back when the clock is turned back before its lease end.
    now = lease_of("lapsed") - 100;
    EXPECT_EQ(resolver_lookup(r_, "lapsed.tobr", nullptr), LOOKUP_OK);
    // Passing null restores the wall clock: lapsed is UNOWNED again and example is OK.
    resolver_set_clock(r_, nullptr, nullptr);
    EXPECT_EQ(resolver_lookup(r_, "lapsed.tobr", nullptr), LOOKUP_UNOWNED);
    EXPECT_EQ(resolver_lookup(r_, "example.tobr", nullptr), LOOKUP_OK);
}

TEST_F(OriginResolver, LocalOriginPortOverride) {
    // The port override applies only when the allow variable is set and non-empty ("1" and "yes"
    // both enable it). The port must then be plain decimal in 1..65535. Unset, empty, 0, 65536,
    // trailing letters, a sign or a leading space all fall back to 443.
    struct Case {
        const char* allow;  // null: unset
        const char* port;
        int want;
    } cases[] = {
        {"1", "8443", 8443}, {"yes", "1", 1},   {"1", "65535", 65535}, {nullptr, "8443", 443},
        {"", "8443", 443},   {"1", nullptr, 443}, {"1", "", 443},      {"1", "0", 443},
        {"1", "65536", 443}, {"1", "84x3", 443}, {"1", "-5", 443},     {"1", " 8443", 443},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.allow ? c.allow : "(unset)") + " / " + (c.port ? c.port : "(unset)"));
        // Each case sets or clears both variables, so no value carries over from the previous
        // case.
        if (c.allow) setenv("ORBALT_TLS_ALLOW_LOCAL_ORIGIN", c.allow, 1); else unsetenv("ORBALT_TLS_ALLOW_LOCAL_ORIGIN");
        if (c.port) setenv("ORBALT_ORIGIN_PORT", c.port, 1); else unsetenv("ORBALT_ORIGIN_PORT");
        OriginRecord o{};
        ASSERT_EQ(resolver_resolve(r_, "www.example.tobr", &o), 1);
        EXPECT_EQ(o.port, c.want);
        EXPECT_STREQ(o.address, "203.0.113.5");
        ASSERT_EQ(resolver_lookup(r_, "www.example.tobr", &o), LOOKUP_OK);
        EXPECT_EQ(o.port, c.want);
        // The override changes the port only: private addresses stay refused.
        EXPECT_EQ(resolver_lookup(r_, "priv.example.tobr", nullptr), LOOKUP_BAD_RECORD);
    }
}

TEST_F(OriginResolver, SyncHeightsAndOpening) {
    // Both start at -1 so the test sees they are overwritten. After the meta rows are deleted,
    // both read 0.
    int64_t h = -1, ph = -1;
    resolver_sync(r_, &h, &ph);
    EXPECT_EQ(h, 120);
    EXPECT_EQ(ph, 130);
    SqlStmt del(idx_db_sqlite(db_.get()), "DELETE FROM meta WHERE k IN ('height', 'peer_height')");
    ASSERT_EQ(del.step(), SQLITE_DONE);
    resolver_sync(r_, &h, &ph);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(ph, 0);

    // Local copies keep the c_str pointers in the table below valid.
    const std::string s = store_path_, i = idx_;
    const std::string nowhere = dir_.file("no-such-dir/x.db");
    struct Case {
        const char *tld, *store, *chain;
    } refused[] = {
        {nullptr, s.c_str(), i.c_str()}, {"", s.c_str(), i.c_str()},        {"tobr", nullptr, i.c_str()},
        {"tobr", "", i.c_str()},         {"tobr", s.c_str(), nullptr},      {"tobr", s.c_str(), ""},
        {"tobr", nowhere.c_str(), i.c_str()}, {"tobr", s.c_str(), nowhere.c_str()},
    };
    // A null or empty tld, store path or chain path is refused. So is a path inside a directory
    // that does not exist, which shows resolver_open does not create one.
    for (const Case& c : refused) EXPECT_EQ(resolver_open(c.tld, c.store, c.chain), nullptr);
    // resolver_close accepts null.
    resolver_close(nullptr);
}

TEST_F(OriginResolver, LazyClassification) {
    // 1 is the value FakeLazy's want_recheck returns while still loading.
    constexpr int LOADING = 1;
    struct Case {
        const char* what;
        const char* host;
        int enabled, first, later, loading_rechecks;
        int wait_ms;
        int code;
        // wait_ms is the time budget for resolver_lookup_wait. With 0, a loading answer returns
        // FETCHING at once. A failed first answer ends without rechecks even with a budget. When
        // lazy mode is off, the loading script is ignored, and a host that does not split never
        // reaches the hooks.
        int rechecks;  // -1: any
    } cases[] = {
        {"ready", "example.tobr", 1, DNSD_LAZY_READY, 0, 0, 0, LOOKUP_OK, 0},
        {"ready but unowned", "nobody.tobr", 1, DNSD_LAZY_READY, 0, 0, 0, LOOKUP_UNOWNED, 0},
        {"loading, no wait", "example.tobr", 1, LOADING, LOADING, 0, 0, LOOKUP_FETCHING, 0},
        {"failed", "example.tobr", 1, DNSD_LAZY_FAILED, 0, 0, 5000, LOOKUP_FETCH_FAILED, 0},
        {"arrives while waiting", "example.tobr", 1, LOADING, DNSD_LAZY_READY, 2, 20000, LOOKUP_OK, 3},
        {"arrives without a pin", "bare.tobr", 1, LOADING, DNSD_LAZY_READY, 0, 20000, LOOKUP_NO_TLSA, 1},
        {"fails while waiting", "example.tobr", 1, LOADING, DNSD_LAZY_FAILED, 1, 20000, LOOKUP_FETCH_FAILED, 2},
        {"time runs out", "example.tobr", 1, LOADING, LOADING, 0, 60, LOOKUP_FETCHING, -1},
        {"lazy mode off", "example.tobr", 0, LOADING, LOADING, 0, 5000, LOOKUP_OK, 0},
        {"host that does not split", "example.com", 1, LOADING, LOADING, 0, 5000, LOOKUP_BAD_NAME, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeLazy f;
        f.enabled = c.enabled;
        f.first = c.first;
        f.later = c.later;
        f.loading_rechecks = c.loading_rechecks;
        resolver_set_lazy(r_, &f.hooks);
        OriginRecord o{};
        EXPECT_EQ(resolver_lookup_wait(r_, c.host, c.wait_ms, &o), c.code);
        if (c.rechecks >= 0) EXPECT_EQ(f.rechecks.load(), c.rechecks);
        // A poke as the wait starts (the fetch begins at once), then one per
        // round of the wait.
        const int waited = f.wants.load() > 0 && c.first == LOADING && c.wait_ms > 0 ? 1 : 0;
        EXPECT_EQ(f.pokes.load(), f.rechecks.load() + waited);
        // want is asked exactly once when lazy mode is on and the host splits, and never
        // otherwise.
        EXPECT_EQ(f.wants.load(), c.enabled && c.code != LOOKUP_BAD_NAME ? 1 : 0);
        if (c.code == LOOKUP_OK) EXPECT_STREQ(o.address, "192.0.2.7");
        // No entry is invalidated, because every host here belongs to its current owner.
        EXPECT_TRUE(f.dropped.empty());
        // Detached before f is destroyed at the end of the iteration.
        resolver_set_lazy(r_, nullptr);
    }
}

// What the store holds was published by a previous owner: the lazy entry is
// dropped so the zone is fetched again for the new one.
TEST_F(OriginResolver, LazyEntryOfAPreviousOwnerIsDropped) {
    set_owner("example", buyer_.h160, lease_of("example"));
    FakeLazy f;
    resolver_set_lazy(r_, &f.hooks);
    // The lookup for www drops the entry of the zone "example", not of the host, because the
    // stored data was signed by the previous owner.
    EXPECT_EQ(resolver_lookup(r_, "www.example.tobr", nullptr), LOOKUP_NO_TLSA);
    ASSERT_EQ(f.dropped.size(), 1u);
    EXPECT_EQ(f.dropped[0], "example");
    // The current owner's data is left alone.
    f.dropped.clear();
    EXPECT_EQ(resolver_lookup(r_, "bare.tobr", nullptr), LOOKUP_NO_TLSA);
    // An unowned name drops nothing either: invalidation is tied to a change of owner, not to the
    // lookup result.
    EXPECT_EQ(resolver_lookup(r_, "lapsed.tobr", nullptr), LOOKUP_UNOWNED);
    EXPECT_TRUE(f.dropped.empty());
    resolver_set_lazy(r_, nullptr);
}

// ---- pinned-key connection ---------------------------------------------------------------

OriginRecord origin_at(const std::string& addr, int port, const uint8_t* dig, int dlen = 32, uint8_t usage = 3,
                       uint8_t selector = 1, uint8_t mtype = 1) {
    // Builds a record directly, bypassing the resolver. At most 32 digest bytes are copied, but
    // digest_len keeps dlen as given, so a record can declare 31 or 33 bytes; dig must hold
    // min(dlen, 32) bytes.
    OriginRecord o{};
    std::snprintf(o.address, sizeof o.address, "%s", addr.c_str());
    o.port = port;
    o.usage = usage;
    o.selector = selector;
    o.mtype = mtype;
    std::memcpy(o.digest, dig, dlen > 32 ? 32 : dlen);
    o.digest_len = dlen;
    return o;
}

TEST(Zell, SetupFailuresNeverTouchTheNetwork) {
    // The client context sets TLS 1.2 as its minimum version.
    SslCtxPtr ctx = zell_client_ctx();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
    const Bytes d = digest(0xAB);
    // A digest of 31 bytes, usage 4 or selector 2 is refused with "tlsa record unusable" before
    // any connection. An unparsable address or port 0 gives UNREACHABLE with a "connect addr:port
    // failed" line. In every case ssl and fd stay empty.
    struct Case {
        OriginRecord o;
        int code;
        const char* verdict;
    } cases[] = {
        {origin_at("192.0.2.1", 443, d.data(), 31), ZELL_ERROR, "tlsa record unusable"},
        {origin_at("192.0.2.1", 443, d.data(), 32, 4), ZELL_ERROR, "tlsa record unusable"},
        {origin_at("192.0.2.1", 443, d.data(), 32, 3, 2), ZELL_ERROR, "tlsa record unusable"},
        {origin_at("not-an-address", 443, d.data()), ZELL_UNREACHABLE, "connect not-an-address:443 failed"},
        {origin_at("192.0.2.1", 0, d.data()), ZELL_UNREACHABLE, "connect 192.0.2.1:0 failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        char verdict[ZELL_VERDICT_SIZE] = "";
        SslPtr ssl;
        UniqueFd fd;
        EXPECT_EQ(zell_connect(ctx.get(), &c.o, "example.tobr", verdict, sizeof verdict, &ssl, &fd), c.code);
        EXPECT_STREQ(verdict, c.verdict);
        EXPECT_FALSE(ssl);
        EXPECT_FALSE(fd.valid());
    }
    // A short buffer gets a cut, terminated line.
    char small[8];
    const OriginRecord o = origin_at("192.0.2.1", 443, d.data(), 31);
    EXPECT_EQ(zell_connect(ctx.get(), &o, "example.tobr", small, sizeof small, nullptr, nullptr), ZELL_ERROR);
    EXPECT_STREQ(small, "tlsa re");
}

// A loopback peer that answers the ClientHello with plain text: the
// handshake fails before any key is seen.
TEST(Zell, HandshakeFailureIsATlsError) {
    // SIGPIPE is ignored so a write to a closed socket fails with an error instead of ending the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    // Port 0 binds an ephemeral loopback port, which hvnet_local_port reads back for the record.
    UniqueFd lis = hvnet_bind_loopback(SOCK_STREAM, 0);
    ASSERT_TRUE(lis.valid());
    ASSERT_EQ(hvnet_listen(lis.get(), 4), 0);
    // The peer accepts one connection and writes the reply without its trailing NUL (sizeof - 1).
    // The socket closes when the UniqueFd leaves scope.
    std::thread peer([&] {
        UniqueFd c(hvnet_accept(lis.get(), nullptr, nullptr));
        const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        if (c.valid()) hvnet_write(c.get(), reply, sizeof reply - 1);
    });
    SslCtxPtr ctx = zell_client_ctx();
    ASSERT_TRUE(ctx);
    const Bytes d = digest(0xAB);
    const OriginRecord o = origin_at("127.0.0.1", hvnet_local_port(lis.get()), d.data());
    char verdict[ZELL_VERDICT_SIZE] = "";
    SslPtr ssl;
    UniqueFd fd;
    EXPECT_EQ(zell_connect(ctx.get(), &o, "example.tobr", verdict, sizeof verdict, &ssl, &fd), ZELL_ERROR);
    peer.join();
    // A verify result of 0 in the verdict shows that no certificate was checked before the
    // handshake broke.
    EXPECT_STREQ(verdict, "handshake failed (verify=0: ok)");
    EXPECT_FALSE(ssl);
    EXPECT_FALSE(fd.valid());
}

class ZellOrigin : public testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        // origin_ supplies origin_addr, the origin key's SPKI digest and its hex form, which the
        // cases below pin or alter.
        NETNS_ORIGIN_OR_SKIP(origin_);
        ctx_ = zell_client_ctx();
        ASSERT_TRUE(ctx_);
    }
    NetnsOrigin origin_;
    SslCtxPtr ctx_;
};

TEST_F(ZellOrigin, Verdicts) {
    // The origin's real digest with the low bit of its first byte flipped, so it can never match.
    uint8_t other[32];
    std::memcpy(other, origin_.spki, 32);
    other[0] ^= 1;
    struct Case {
        const char* what;
        OriginRecord o;
        int code;
        // verdict must be a prefix of the returned line (rfind at 0), and contains a substring of
        // it. An empty contains matches any line.
        std::string verdict;  // expected prefix
        std::string contains;
    } cases[] = {
        {"matching key", origin_at(origin_.origin_addr, 443, origin_.spki), ZELL_OK,
         "authenticated (ZELL-EE match, depth=0)", ""},
        {"other key", origin_at(origin_.origin_addr, 443, other), ZELL_MISMATCH, "verify=65: ",
         " \xE2\x80\x94 origin presented spki-sha256 " + origin_.spki_hex},
        {"closed port", origin_at(origin_.origin_addr, 444, origin_.spki), ZELL_UNREACHABLE,
         "connect " + origin_.origin_addr + ":444 failed", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char verdict[ZELL_VERDICT_SIZE] = "";
        SslPtr ssl;
        UniqueFd fd;
        ASSERT_EQ(zell_connect(ctx_.get(), &c.o, "shop.example.tobr", verdict, sizeof verdict, &ssl, &fd), c.code)
            << verdict;
        EXPECT_EQ(std::string(verdict).rfind(c.verdict, 0), 0u) << verdict;
        EXPECT_NE(std::string(verdict).find(c.contains), std::string::npos) << verdict;
        // The connection and descriptor are handed over only on ZELL_OK; on every other code both
        // stay empty.
        EXPECT_EQ(static_cast<bool>(ssl), c.code == ZELL_OK);
        EXPECT_EQ(fd.valid(), c.code == ZELL_OK);
        if (c.code != ZELL_OK) continue;
        // The handed-over connection is live: the origin answers a request.
        const char req[] = "GET / HTTP/1.0\r\n\r\n";
        ASSERT_EQ(SSL_write(ssl.get(), req, sizeof req - 1), static_cast<int>(sizeof req - 1));
        char buf[64] = "";
        int got = 0;
        // Reads until at least 12 bytes, the length of "HTTP/1.1 200". One byte of buf is kept for
        // the terminator, and the loop stops early on close or error.
        while (got < 12) {
            const int n = SSL_read(ssl.get(), buf + got, static_cast<int>(sizeof buf - 1 - got));
            if (n <= 0) break;
            got += n;
        }
        EXPECT_EQ(std::string(buf, got).rfind("HTTP/1.1 200", 0), 0u) << std::string(buf, got);
        // Closes the TLS session before the descriptor is released.
        SSL_shutdown(ssl.get());
    }
}

// From a host name to an authenticated connection, the way the gateway
// does it: the zone points at the namespace's origin and pins its key.
TEST_F(ZellOrigin, ResolvedHostConnects) {
    // A temp dir, index and store of its own, separate from OriginResolver's fixture. The name
    // "site" is owned by key 5 with a lease one day ahead.
    zt::TempDir dir;
    const std::string idx = dir.file("tbk.db"), store_path = dir.file("dns-tbk.db");
    const zt::Key k = zt::key(5);
    {
        // The inner scope closes the database before the resolver opens the same file.
        IndexDbPtr db = idx_db_open(idx);
        ASSERT_TRUE(db);
        SqlStmt s(idx_db_sqlite(db.get()),
                  "INSERT INTO names(name, owner, owner_type, lease_expiry, st) VALUES('site', ?1, 0, ?2, 0)");
        s.bind_blob(1, k.h160, 20);
        s.bind_int64(2, std::time(nullptr) + 86400);
        ASSERT_EQ(s.step(), SQLITE_DONE);
    }
    {
        SpTestView* tv = sp_view_open_test(zt::write_owners(dir, "owners.txt", {{"site", k.h160}}).c_str(), 100);
        ChainView v{};
        sp_view_oracle(&v, tv);
        ZoneStore* st = sp_state_open(store_path.c_str());
        ASSERT_NE(st, nullptr);
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, origin_.origin_addr.c_str(), &a), 1);
        // inet_pton stores s_addr in network byte order, so its four bytes are already in A rdata
        // order.
        const uint8_t* ab = reinterpret_cast<const uint8_t*>(&a.s_addr);
        // Both puts use height 100, the tip the test view was opened with, and pin the origin's
        // real SPKI digest under usage 3, selector 1, matching type 1.
        const Bytes ops[] = {zt::put(k, "site", "www", A, Bytes(ab, ab + 4), 100),
                             zt::put(k, "site", "_443._tcp.www", TLSA, tlsa(3, 1, 1, Bytes(origin_.spki, origin_.spki + 32)), 100)};
        for (const Bytes& o : ops) {
            char msg[128] = "";
            EXPECT_EQ(sp_state_admit(st, &v, ZONE_BUDGET, ZONE_SCOPE_BIT, o.data(), o.size(), msg, sizeof msg),
                      SP_ADMITTED)
                << msg;
        }
        sp_state_close(st);
        sp_view_close(tv);
    }
    Resolver* r = resolver_open("tobr", store_path.c_str(), idx.c_str());
    ASSERT_NE(r, nullptr);
    OriginRecord o{};
    // The resolved record goes to zell_connect unchanged, so the address and pin read from the
    // zone must be what authenticates against the namespace origin.
    ASSERT_EQ(resolver_resolve(r, "www.site.tobr", &o), 1);
    resolver_close(r);
    EXPECT_EQ(o.address, origin_.origin_addr);
    char verdict[ZELL_VERDICT_SIZE] = "";
    SslPtr ssl;
    UniqueFd fd;
    EXPECT_EQ(zell_connect(ctx_.get(), &o, "www.site.tobr", verdict, sizeof verdict, &ssl, &fd), ZELL_OK) << verdict;
    if (ssl) SSL_shutdown(ssl.get());
}

}  // namespace
