// Zone records, zone digests with their cache, the sweep of lapsed names,
// and the record builders publishers use.
#include <algorithm>
#include <random>

#include "zone_fixture.h"

using namespace zt;

namespace {

const Bytes kIp = {192, 0, 2, 1};

// This goes through dns_state_digest, which a store with the cache attached may answer from the
// cache.
std::vector<uint8_t> digest(ZoneStore* s, const char* name) {
    std::vector<uint8_t> d(32);
    dns_state_digest(s, name, d.data());
    return d;
}

// This recomputes from the held rows, and the tests compare it with digest().
std::vector<uint8_t> direct(ZoneStore* s, const char* name) {
    std::vector<uint8_t> d(32);
    dns_state_digest_compute(s, name, d.data());
    return d;
}

}  // namespace

TEST(ZoneView, RecordsFollowTheHeldOperations) {
    Env e;
    auto view = std::make_unique<ZoneView>();
    e.must(put(e.A, "alpha", "www", 1, {10, 0, 0, 2}, 10));
    e.must(put(e.A, "alpha", "", 16, {3, 'o', 'l', 'd'}, 10));
    e.must(put(e.A, "alpha", "", 1, {10, 0, 0, 1}, 10));
    e.must(del(e.A, "alpha", "", 16, 11));                  // TXT becomes a tombstone
    e.must(put(e.A, "alpha", "www", 1, {10, 0, 0, 3}, 12));  // replaces the first www
    e.must(put(e.A, "alpha", "mail", 1, {10, 0, 0, 4}, 12));
    e.must(clear(e.A, "alpha", 12));                         // keeps everything anchored at 12
    // A TTL that does not fit 32 bits is held but never served.
    Bytes big_ttl = {0xFF, 0, 0, 0, 0, 1, 0, 0, 0, 10, 0, 0, 5};
    e.must(op(e.A, ZONE_OP_PUT, "alpha", rkey("big", 1), big_ttl, 12));

    // The clear at 12 removed the anchor-10 apex A and the anchor-11 TXT tombstone. Of the three
    // rows left at 12, big is held but not served, so 2 remain, sorted by label.
    ASSERT_EQ(dns_state_zone(e.st, "alpha", view.get()), 2);
    EXPECT_STREQ(view->name, "alpha");
    ASSERT_EQ(view->count, 2u);
    const struct {
        const char* label;
        uint16_t type;
        uint8_t last;
    } want[] = {{"mail", 1, 4}, {"www", 1, 3}};
    for (int i = 0; i < 2; i++) {
        const ZoneRecord& r = view->recs[i];
        EXPECT_STREQ(r.label, want[i].label);
        EXPECT_EQ(r.type, want[i].type);
        // put builds its records with TTL 300.
        EXPECT_EQ(r.ttl, 300u);
        ASSERT_EQ(r.rdlen, 4);
        EXPECT_EQ(r.rdata[3], want[i].last);
    }

    // Apex first: the empty label sorts before any other.
    Env f;
    // Nothing is cleared in f, so the apex A survives and the TXT tombstone is the only row not
    // served.
    f.must(put(f.A, "alpha", "www", 1, kIp, 10));
    f.must(put(f.A, "alpha", "", 1, kIp, 10));
    f.must(del(f.A, "alpha", "", 16, 10));
    ASSERT_EQ(dns_state_zone(f.st, "alpha", view.get()), 2);
    EXPECT_STREQ(view->recs[0].label, "");
    EXPECT_STREQ(view->recs[1].label, "www");

    // Served only for the owner the data was stored for.
    EXPECT_EQ(dns_state_zone_owned(f.st, "alpha", f.A.h160, view.get()), 2);
    // For the wrong owner the count is 0, while the name is still filled in.
    EXPECT_EQ(dns_state_zone_owned(f.st, "alpha", f.B.h160, view.get()), 0);
    EXPECT_STREQ(view->name, "alpha");
    EXPECT_EQ(view->count, 0u);
    // An invalid name leaves view->name empty, and a valid but unknown name is copied in with
    // count 0.
    EXPECT_EQ(dns_state_zone(f.st, "Alpha", view.get()), 0);
    EXPECT_STREQ(view->name, "");
    EXPECT_EQ(dns_state_zone(f.st, "beta", view.get()), 0);
    EXPECT_STREQ(view->name, "beta");
}

// The owner check must not fail open: a stored owner that cannot be read
// (malformed row) refuses the name's rows just as another owner does.
TEST(ZoneView, OwnerCheckRefusesWhenTheStoredOwnerIsUnreadable) {
    Env f;
    auto view = std::make_unique<ZoneView>();
    f.must(put(f.A, "alpha", "", 1, kIp, 10));
    ASSERT_EQ(dns_state_zone_owned(f.st, "alpha", f.A.h160, view.get()), 1);
    // The three unreadable owners are a two-byte blob, NULL and a text value.
    for (const char* bad : {"x'0102'", "NULL", "'not twenty bytes long'"}) {
        {
            // The inner scope closes this second connection before the store reads again.
            SqlDb db;
            ASSERT_EQ(db.open(f.dir.file("zone.db"), SQLITE_OPEN_READWRITE), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db.get(), (std::string("UPDATE st_names SET owner=") + bad + " WHERE name='alpha'").c_str(),
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
        }
        // Each bad value must refuse even A, the owner that wrote the rows.
        EXPECT_EQ(dns_state_zone_owned(f.st, "alpha", f.A.h160, view.get()), 0) << bad;
        EXPECT_EQ(view->count, 0u) << bad;
        EXPECT_STREQ(view->name, "alpha");
    }
}

TEST(ZoneView, RecordCapAndDigestCapOnForeignStores) {
    // 600 puts in one name can only come from a store written by other
    // means; the view stops at 512 records and the digest at 512 ids.
    Env e;
    {
        SqlDb db;
        ASSERT_EQ(db.open(e.dir.file("zone.db"), SQLITE_OPEN_READWRITE), SQLITE_OK);
        ASSERT_EQ(db.exec("BEGIN"), SQLITE_OK);
        // Rows go straight into st_rows, past admission and its budget, with key and op_id taken
        // from the parsed op.
        SqlStmt ins(db.get(), "INSERT INTO st_rows(name,key,op,anchor,op_id,blob) VALUES('alpha',?,1,1,?,?)");
        for (int i = 0; i < 600; i++) {
            char label[16];
            // The zero-padded labels sort in insert order, so the 512th record is r511.
            std::snprintf(label, sizeof label, "r%03d", i);
            const Bytes o = put(e.A, "alpha", label, 1, kIp, 1);
            ZoneOp z;
            ASSERT_TRUE(sp_state_op_parse(o.data(), o.size(), &z));
            ins.rewind();
            ins.bind_blob(1, z.key, z.key_len);
            ins.bind_blob(2, z.op_id, 32);
            ins.bind_blob(3, o.data(), o.size());
            ASSERT_TRUE(ins.run());
        }
        ASSERT_EQ(db.exec("COMMIT"), SQLITE_OK);
    }
    auto view = std::make_unique<ZoneView>();
    EXPECT_EQ(dns_state_zone(e.st, "alpha", view.get()), 512);
    EXPECT_STREQ(view->recs[511].label, "r511");

    // Digest input: floor, zero clear id, the first 512 row ids.
    Bytes in(36, 0);
    // The 36 zero bytes are a floor of 0 and an all-zero 32-byte clear id, since no clear is held.
    // Row ids follow in iteration order.
    int n = 0;
    std::pair<Bytes*, int*> acc(&in, &n);
    sp_state_iter(e.st, "alpha", [](void* u, const uint8_t*, size_t, int, uint32_t, const uint8_t* b, size_t l) {
        ZoneOp z;
        EXPECT_TRUE(sp_state_op_parse(b, l, &z));
        auto* acc = static_cast<std::pair<Bytes*, int*>*>(u);
        // Ids past the 512th are counted but left out of the hash input.
        if (*acc->second < 512) acc->first->insert(acc->first->end(), z.op_id, z.op_id + 32);
        ++*acc->second;
        return true;
    }, &acc);
    Bytes want(32);
    sp_sha256(in.data(), in.size(), want.data());
    EXPECT_EQ(direct(e.st, "alpha"), want);
}

TEST(ZoneView, DigestIndependentOfAdmissionOrder) {
    const Key A = key(1);
    std::vector<Bytes> ops = {
        put(A, "alpha", "www", 1, kIp, 10),  put(A, "alpha", "", 1, kIp, 11),
        del(A, "alpha", "old", 16, 11),      put(A, "alpha", "mail", 15, {0, 10, 0}, 12),
        put(A, "alpha", "www", 1, kIp, 13),  clear(A, "alpha", 11),
    };
    Env first;
    // Return codes are ignored because some orders meet refusals, such as a put below the clear's
    // floor or an older www put. The held set must still come out the same.
    for (const Bytes& o : ops) first.admit(o);
    const auto ref = direct(first.st, "alpha");

    // A fixed seed gives the same four shuffles on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < 4; round++) {
        std::shuffle(ops.begin(), ops.end(), rng);
        Env other;
        for (const Bytes& o : ops) other.admit(o);
        EXPECT_EQ(other.dump(), first.dump()) << "round " << round;
        EXPECT_EQ(direct(other.st, "alpha"), ref) << "round " << round;
    }
    // Missing one tombstone changes the digest.
    Env missing;
    for (const Bytes& o : ops) {
        ZoneOp z;
        ASSERT_TRUE(sp_state_op_parse(o.data(), o.size(), &z));
        // Leaving out the DEL op must change the digest, so tombstones feed into it.
        if (z.type != ZONE_OP_DEL) missing.admit(o);
    }
    EXPECT_NE(direct(missing.st, "alpha"), ref);

    // A name with nothing held hashes 36 zero bytes: the same header as above with no ids after
    // it.
    Bytes zeros(36, 0), empty(32);
    sp_sha256(zeros.data(), zeros.size(), empty.data());
    EXPECT_EQ(direct(first.st, "nothing"), empty);
}

TEST(ZoneView, DigestCacheFollowsEveryChange) {
    Env e;
    // Attaching takes over the change hook, so e.hooks stops recording.
    dns_state_cache_attach(e.st);
    e.hooks.clear();  // the cache replaced the test hook
    uint64_t h0, m0, i0, f0, h, m, i, f;
    // The counters take no store argument and may already be nonzero, so only differences from
    // these readings are checked.
    dns_state_cache_stats(&h0, &m0, &i0, &f0);

    e.must(put(e.A, "alpha", "www", 1, kIp, 10));
    const auto d1 = digest(e.st, "alpha");
    // In the expectations, the second read of an unchanged name moves the first counter by one,
    // and the first read moves the second counter by one.
    EXPECT_EQ(digest(e.st, "alpha"), d1);
    dns_state_cache_stats(&h, &m, &i, &f);
    EXPECT_EQ(h - h0, 1u);
    EXPECT_EQ(m - m0, 1u);

    // A change through this handle invalidates the name's slot. (Counted
    // from here: the first put may already have met a slot for "alpha" left
    // by an earlier store in this process.)
    uint64_t i1;
    // The third counter is read again here rather than taken from the baseline, since the first
    // put may already have moved it.
    dns_state_cache_stats(nullptr, nullptr, &i1, nullptr);
    // Anchor 11 replaces the row, so the third counter must move exactly once.
    e.must(put(e.A, "alpha", "www", 1, kIp, 11));
    const auto d2 = digest(e.st, "alpha");
    EXPECT_NE(d2, d1);
    EXPECT_EQ(d2, direct(e.st, "alpha"));
    dns_state_cache_stats(&h, &m, &i, &f);
    EXPECT_EQ(i - i1, 1u);

    // A write through another connection shows up via data_version.
    {
        SqlDb db;
        ASSERT_EQ(db.open(e.dir.file("zone.db"), SQLITE_OPEN_READWRITE), SQLITE_OK);
        // The floor changes outside this store's handle, so no hook runs. The digest must still
        // change and match a recompute.
        ASSERT_EQ(db.exec("UPDATE st_names SET floor=7 WHERE name='alpha'"), SQLITE_OK);
    }
    const auto d3 = digest(e.st, "alpha");
    EXPECT_NE(d3, d2);
    EXPECT_EQ(d3, direct(e.st, "alpha"));
    dns_state_cache_stats(&h, &m, &i, &f);
    // The fourth counter must have moved.
    EXPECT_GT(f, f0);

    // Other stores are never served from the cache.
    Env other;
    other.must(put(other.A, "alpha", "x", 1, kIp, 10));
    // other was never attached, and its digest matches a recompute.
    EXPECT_EQ(digest(other.st, "alpha"), direct(other.st, "alpha"));

    // Closing the attached store detaches the cache.
    sp_state_close(e.st);
    e.st = nullptr;
    dns_state_cache_stats(&h, &m, &i, &f);
    EXPECT_EQ(digest(other.st, "alpha"), direct(other.st, "alpha"));
    uint64_t h2;
    dns_state_cache_stats(&h2, nullptr, nullptr, nullptr);
    // With the cache detached, a digest on other leaves the first counter unchanged.
    EXPECT_EQ(h2, h);
}

TEST(ZoneView, SweepDropsLapsedNamesOnly) {
    Env e;
    e.set_owners({{"alpha", e.A.h160}, {"beta", e.B.h160}});
    e.must(put(e.A, "alpha", "", 1, kIp, 10));
    e.must(put(e.B, "beta", "", 1, kIp, 10));
    const std::string before = e.dump();
    // Both names still have owners, so nothing is swept and the dump is unchanged.
    EXPECT_EQ(dns_state_sweep(e.st, &e.view), 0);
    EXPECT_EQ(e.dump(), before);

    e.set_owners({{"alpha", e.A.h160}});
    // beta lost its owner and is dropped whole, while alpha's rows stay.
    EXPECT_EQ(dns_state_sweep(e.st, &e.view), 1);
    EXPECT_EQ(sp_state_sum(e.st, "beta"), 0);
    EXPECT_GT(sp_state_sum(e.st, "alpha"), 0);
}

TEST(ZoneView, SweepWalksPastOnePage) {
    Env e;
    std::vector<std::pair<std::string, const uint8_t*>> owners;
    std::vector<std::string> names;
    for (int i = 0; i < 600; i++) names.push_back("n" + std::to_string(i));
    for (const auto& n : names) owners.emplace_back(n, e.A.h160);
    e.set_owners(owners);
    // One batch holds all 600 clears, which create the names.
    ASSERT_TRUE(sp_state_batch_begin(e.st));
    for (const auto& n : names) e.must(clear(e.A, n.c_str(), 1));
    ASSERT_TRUE(sp_state_batch_end(e.st));
    e.set_owners({{"n0", e.A.h160}});
    // Every name except n0 has lapsed, and the sweep must drop all 599 of them.
    EXPECT_EQ(dns_state_sweep(e.st, &e.view), 599);
    int left = sp_state_names(e.st, [](void*, const char*) { return true; }, nullptr);
    EXPECT_EQ(left, 1);
}

TEST(ZoneView, TypeNames) {
    char b[16];
    const struct {
        uint16_t t;
        const char* s;
    } cases[] = {{1, "A"}, {5, "CNAME"}, {16, "TXT"}, {28, "AAAA"}, {52, "TLSA"}, {61, "OPENPGPKEY"},
                 {257, "TYPE257"}, {0, "TYPE0"}};
    // Types without a name print as TYPE plus the decimal number, including 0.
    for (const auto& c : cases) EXPECT_STREQ(zone_type_name(c.t, b, sizeof b), c.s);
}

TEST(ZoneBuild, RecordTextForms) {
    const struct {
        const char* label;
        const char* type;
        const char* text;
        const char* shown;  // null: refused
    } cases[] = {
        {"@", "A", "192.0.2.1", "@ A 300 192.0.2.1"},
        {"WWW", "aaaa", "2001:db8::1", "www AAAA 300 2001:db8::1"},
        {"www", "CNAME", "host.example.tobr.", "www CNAME 300 host.example.tobr."},
        {"", "TXT", "v=spf1 -all", "@ TXT 300 \"v=spf1 -all\""},
        {"_443._tcp", "TLSA", "3 1 1 A0B1C2", "_443._tcp TLSA 300 3 1 1 a0b1c2"},
        {"x", "TYPE99", "\\# 2 abcd", "x TYPE99 300 \\# 2 abcd"},
        {"x", "A", "300.1.1.1", nullptr},
        {"x", "TLSA", "3 1 1", nullptr},
        {"x", "TYPE99", "\\# 3 abcd", nullptr},
        {"x", "BOGUS", "1", nullptr},
        {"a..b", "A", "1.2.3.4", nullptr},
        {"a b", "A", "1.2.3.4", nullptr},
        {"x", "CNAME", "a..b", nullptr},
    };
    // Labels come back lower-case with the apex shown as "@", type names upper-case, hex
    // lower-case, TXT quoted and CNAME targets ending in a dot. The refused rows cover a bad
    // address, a short TLSA, a length that disagrees with the hex, an unknown type, an empty or
    // spaced label and a bad target.
    for (const auto& c : cases) {
        ZoneRecord r;
        std::string err;
        const bool ok = zone_record_make(c.label, c.type, c.text, 300, &r, &err);
        ASSERT_EQ(ok, c.shown != nullptr) << c.label << " " << c.type << " " << c.text << ": " << err;
        if (ok) {
            EXPECT_EQ(zone_record_to_text(r), c.shown);
        } else {
            EXPECT_FALSE(err.empty());
        }
    }
    // Long TXT is split into 255-byte strings.
    uint8_t rd[ZONE_RDATA_MAX];
    const std::string text(300, 't');
    // 300 bytes split into 255 + 45, each with its own length byte, for 302 in all. The second
    // length byte sits at 1 + 255 = 256.
    ASSERT_EQ(zone_rdata_from_text(16, text.c_str(), rd, sizeof rd, nullptr), 302);
    EXPECT_EQ(rd[0], 255);
    EXPECT_EQ(rd[256], 45);
}

TEST(ZoneBuild, PublishedZoneReadsBack) {
    Env e;
    ZoneSigner owner;
    ASSERT_TRUE(zone_signer_init(&owner, e.A.sec));
    const char* lines[][3] = {{"@", "A", "192.0.2.7"},
                              {"www", "CNAME", "alpha.tobr"},
                              {"_443._tcp", "TLSA", "3 1 1 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}};
    std::vector<ZoneRecord> recs(3);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(zone_record_make(lines[i][0], lines[i][1], lines[i][2], 60, &recs[i], nullptr));
    std::vector<Bytes> ops;
    const Bytes h = anchor_hash(40);
    // With the flag set, three records yield four ops.
    ASSERT_TRUE(zone_ops_for_records(owner, "alpha", 40, h.data(), recs.data(), recs.size(), true, &ops));
    ASSERT_EQ(ops.size(), 4u);
    // Applying the ops in reverse must still produce the same zone.
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) e.must(*it);  // order does not matter

    auto view = std::make_unique<ZoneView>();
    ASSERT_EQ(dns_state_zone(e.st, "alpha", view.get()), 3);
    std::vector<std::string> shown;
    for (uint32_t i = 0; i < view->count; i++) shown.push_back(zone_record_to_text(view->recs[i]));
    EXPECT_EQ(shown, (std::vector<std::string>{"@ A 60 192.0.2.7", "_443._tcp TLSA 60 3 1 1 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                                               "www CNAME 60 alpha.tobr."}));

    // A delegate removes one record.
    ZoneSigner delegate;
    Bytes cert(256);
    // A signs a cert letting D act for alpha with the scope bit and expiry 1000.
    const int cl = sp_cert_build_p2pkh("alpha", 5, e.A.sec, e.D.pub, ZONE_SCOPE_BIT, 1000, cert.data(), cert.size());
    ASSERT_GT(cl, 0);
    ASSERT_TRUE(zone_signer_init(&delegate, e.D.sec, ZONE_CERT_KEY, cert.data(), cl));
    Bytes d;
    const Bytes h41 = anchor_hash(41);
    // Type 5 is CNAME, as TypeNames shows, so this deletes the www record at the later anchor 41.
    ASSERT_GT(zone_op_del(delegate, "alpha", 41, h41.data(), "www", 5, &d), 0);
    e.must(d);
    // Two records remain after the delete.
    EXPECT_EQ(dns_state_zone(e.st, "alpha", view.get()), 2);
}
