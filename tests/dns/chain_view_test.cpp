// The ownership views: the file-based list and the view over the index
// database.
#include "indexer/index_db.h"
#include "zone_fixture.h"

using namespace zt;

// Checks the owner-list format: names paired with 40 hex digits, whitespace between them, and
// malformed entries not listed.
TEST(ChainView, TestListView) {
    TempDir d;
    const Key A = key(1), B = key(2);
    const std::string a = hex(A.h160, 20), b = hex(B.h160, 20);
    const std::string path = d.file("owners.txt");
    FILE* f = std::fopen(path.c_str(), "w");
    // The second line holds two pairs, split by spaces and a tab. Gamma's hex is one digit short,
    // at 39 digits.
    std::fprintf(f, "alpha %s\n  beta\t%s gamma %s\n", a.c_str(), b.c_str(), a.substr(1).c_str());
    // Delta has 41 digits and epsilon ends in non-hex "ZZ". A second alpha line names B, and the
    // cases below expect the first alpha line to win.
    std::fprintf(f, "delta %s0\nBad %s\nepsilon %sZZ\nalpha %s\n", a.c_str(), a.c_str(),
                 a.substr(2).c_str(), b.c_str());
    std::fclose(f);

    // The ":100" after the path sets the view's tip, as cv.tip checks below.
    SpTestView* v = sp_view_open_test_arg((path + ":100").c_str());
    ASSERT_NE(v, nullptr);
    uint8_t owner[20];
    const struct {
        const char* name;
        const uint8_t* owner;  // null: not listed
    } cases[] = {{"alpha", A.h160}, {"beta", B.h160}, {"gamma", nullptr}, {"delta", nullptr},
                 {"Bad", nullptr},  {"epsilon", nullptr}, {"alph", nullptr}};
    for (const auto& c : cases) {
        EXPECT_EQ(sp_view_owner_now(v, c.name, owner), c.owner != nullptr) << c.name;
        if (c.owner) {
            EXPECT_EQ(0, std::memcmp(owner, c.owner, 20)) << c.name;
        }
    }
    EXPECT_TRUE(sp_view_owner_of(v, "alphabet", 5, 7, owner));

    ChainView cv;
    sp_view_oracle(&cv, v);
    EXPECT_EQ(cv.tip(cv.ctx), 100u);
    EXPECT_EQ(cv.epoch, nullptr);
    EXPECT_EQ(cv.a81_from, 0u);
    uint8_t h[32], want[32];
    // The expected header is SHA-256 over "tst", a zero byte and the height as little-endian 32
    // bits: 0x64 is 100.
    const uint8_t in[8] = {'t', 's', 't', 0, 0x64, 0, 0, 0};
    sp_sha256(in, 8, want);
    // A height at or below the tip gives 1 and fills h. A height beyond the tip gives 0.
    EXPECT_EQ(cv.header(cv.ctx, 100, h), 1);
    EXPECT_EQ(0, std::memcmp(h, want, 32));
    EXPECT_EQ(cv.header(cv.ctx, 101, h), 0);
    sp_view_close(v);

    // Opening a file that does not exist gives null.
    EXPECT_EQ(sp_view_open_test(d.file("nope.txt").c_str(), 1), nullptr);
}

namespace {

// A fixed clock lets lease expiry be tested to the exact second.
struct Clock {
    int64_t now = 1700000000;
};
int64_t clock_now(void* u) { return static_cast<Clock*>(u)->now; }

// The statement is bound as ?1 the name, ?2 the owner (or NULL when owner is null) and ?3 the
// integer. A failed ASSERT here returns only from this helper.
void exec(IndexDb* db, const char* sql, const std::string& name, const uint8_t* owner, int64_t n) {
    SqlStmt s(idx_db_sqlite(db), sql);
    ASSERT_TRUE(s);
    s.bind_text(1, name);
    if (owner)
        s.bind_blob(2, owner, 20);
    else
        s.bind_null(2);
    s.bind_int64(3, n);
    ASSERT_TRUE(s.run());
}

}  // namespace

TEST(ChainView, IndexDatabaseView) {
    TempDir d;
    const std::string path = d.file("tbk.db");
    const Key A = key(1), B = key(2);
    Clock clock;

    // Before the indexer made its tables every question has its empty answer.
    DnsChain* c = dns_chain_open(path.c_str());
    ASSERT_NE(c, nullptr);
    dns_chain_set_clock(c, clock_now, &clock);
    uint8_t owner[20], h[32];
    EXPECT_EQ(oc_tip(c), 0u);
    EXPECT_FALSE(oc_owner(c, "alpha", owner));
    // Height 0 lies at the tip 0 but has no stored block, so it gives -1. Height 1 is beyond the
    // tip, so it gives 0.
    EXPECT_EQ(oc_header(c, 0, h), -1);
    EXPECT_EQ(oc_header(c, 1, h), 0);
    EXPECT_EQ(oc_epoch(c, "alpha"), -1);

    IndexDbPtr db = idx_db_open(path);
    ASSERT_TRUE(db);
    Hash256 bh{};
    // Every height from 0 to 100 except 42 is stored. bh ends as height 100's hash, which
    // save_sync then records as the tip.
    for (uint32_t height = 0; height <= 100; height++) {
        if (height == 42) continue;  // a height without a stored block
        sp_view_test_hash(height, bh.data());
        idx_db_block_put(db.get(), height, bh, 0, 0, 0, 0);
    }
    idx_db_save_sync(db.get(), 100, bh);
    idx_db_raise_peer_height(db.get(), 120);
    const char* name_sql = "INSERT INTO names(name,owner,owner_type,lease_expiry,st) VALUES(?1,?2,0,?3,0)";
    exec(db.get(), name_sql, "alpha", A.h160, clock.now + 1);
    // A lease expiring exactly at now already counts as ended, because ownership needs an expiry
    // after now.
    exec(db.get(), name_sql, "lapsed", A.h160, clock.now);
    exec(db.get(), name_sql, "sold", B.h160, clock.now + 1000);
    const char* epoch_sql = "INSERT INTO epochs(name,owner,start_height,owner_type) VALUES(?1,?2,?3,0)";
    // Alpha's newest epoch (90) belongs to its current owner A, so oc_epoch returns 90. Sold's
    // newest epoch belongs to A while names lists B, so it gives -1.
    exec(db.get(), epoch_sql, "alpha", B.h160, 10);
    exec(db.get(), epoch_sql, "alpha", A.h160, 90);
    exec(db.get(), epoch_sql, "sold", B.h160, 20);
    exec(db.get(), epoch_sql, "sold", A.h160, 95);  // newest epoch is not the current owner's

    EXPECT_EQ(oc_tip(c), 100u);
    int64_t tip = -1, peer = -1;
    dns_chain_sync(c, &tip, &peer);
    EXPECT_EQ(tip, 100);
    EXPECT_EQ(peer, 120);
    ASSERT_TRUE(oc_owner(c, "alpha", owner));
    EXPECT_EQ(0, std::memcmp(owner, A.h160, 20));
    EXPECT_FALSE(oc_owner(c, "lapsed", owner));  // lease ends this very second
    EXPECT_FALSE(oc_owner(c, "nobody", owner));
    EXPECT_EQ(oc_header(c, 100, h), 1);
    EXPECT_EQ(0, std::memcmp(h, bh.data(), 32));
    EXPECT_EQ(oc_header(c, 101, h), 0);
    // A missing block inside the tip gives -1, which is kept apart from 0 for heights beyond the
    // tip.
    EXPECT_EQ(oc_header(c, 42, h), -1);
    EXPECT_EQ(oc_epoch(c, "alpha"), 90);
    EXPECT_EQ(oc_epoch(c, "sold"), -1);
    EXPECT_EQ(oc_epoch(c, "lapsed"), -1);

    // Admission through this view: the epoch rule sets the reset floor.
    dns_chain_set_a81_from(50);
    ChainView cv;
    dns_chain_oracle(&cv, c);
    EXPECT_EQ(cv.a81_from, 50u);
    EXPECT_EQ(sp_state_epoch_floor(&cv, "alpha"), 83u);
    dns_chain_set_a81_from(1330000);
    ZoneStore* st = sp_state_open(d.file("dns-tbk.db").c_str());
    ASSERT_NE(st, nullptr);
    char msg[64];
    // An anchor at 99 lies within tip 100 and its hash matches, so the record is admitted. Anchor
    // 101 lies beyond the tip and yields SP_AHEAD.
    const Bytes ok = put(A, "alpha", "", 1, {1, 2, 3, 4}, 99);
    EXPECT_EQ(sp_state_admit(st, &cv, ZONE_BUDGET, ZONE_SCOPE_BIT, ok.data(), ok.size(), msg, sizeof msg),
              SP_ADMITTED) << msg;
    const Bytes gap = put(A, "alpha", "gap", 1, {1, 2, 3, 4}, 42);  // no stored hash: not compared
    EXPECT_EQ(sp_state_admit(st, &cv, ZONE_BUDGET, ZONE_SCOPE_BIT, gap.data(), gap.size(), msg, sizeof msg),
              SP_ADMITTED) << msg;
    const Bytes ahead = put(A, "alpha", "x", 1, {1, 2, 3, 4}, 101);
    EXPECT_EQ(sp_state_admit(st, &cv, ZONE_BUDGET, ZONE_SCOPE_BIT, ahead.data(), ahead.size(), msg, sizeof msg),
              SP_AHEAD);
    // Now equals alpha's lease_expiry, the same case as "lapsed", so alpha becomes unowned and the
    // record is refused. The sweep is then expected to report 1.
    clock.now += 1;  // alpha's lease lapses
    const Bytes late = put(A, "alpha", "y", 1, {1, 2, 3, 4}, 99);
    EXPECT_EQ(sp_state_admit(st, &cv, ZONE_BUDGET, ZONE_SCOPE_BIT, late.data(), late.size(), msg, sizeof msg),
              SP_REFUSED);
    EXPECT_STREQ(msg, "name unowned");
    EXPECT_EQ(dns_state_sweep(st, &cv), 1);
    sp_state_close(st);
    dns_chain_close(c);
}

// The names table has alpha with a lease out to 2^40, but no block or sync is stored, so the tip
// is 0 and anchor 1 is ahead.
TEST(ChainView, TipAbsentRefusesPositiveAnchors) {
    TempDir d;
    const std::string path = d.file("tbk.db");
    const Key A = key(1);
    IndexDbPtr db = idx_db_open(path);
    ASSERT_TRUE(db);
    exec(db.get(), "INSERT INTO names(name,owner,owner_type,lease_expiry,st) VALUES(?1,?2,0,?3,0)", "alpha",
         A.h160, int64_t{1} << 40);
    DnsChain* c = dns_chain_open(path.c_str());
    ASSERT_NE(c, nullptr);
    ChainView cv;
    dns_chain_oracle(&cv, c);
    ZoneStore* st = sp_state_open(d.file("z.db").c_str());
    char msg[64];
    const Bytes o = put(A, "alpha", "", 1, {1, 2, 3, 4}, 1);
    EXPECT_EQ(sp_state_admit(st, &cv, ZONE_BUDGET, ZONE_SCOPE_BIT, o.data(), o.size(), msg, sizeof msg), SP_AHEAD);
    EXPECT_STREQ(msg, "anchor ahead of tip");
    sp_state_close(st);
    dns_chain_close(c);
    // The open fails when the database's directory does not exist.
    EXPECT_EQ(dns_chain_open(d.file("no/such/dir/x.db").c_str()), nullptr);
}
