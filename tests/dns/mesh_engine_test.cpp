// Gossip engine on a fake clock with fake seated peers: what it sends, what
// it pulls and admits, and what it refuses to cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dns/mesh_engine.h"
#include "dns/mesh_internal.h"
#include "dns/mesh_msg.h"
#include "zone_fixture.h"

namespace {

using zt::Bytes;

struct Sent {
    ConnSlot* conn;
    std::string cmd;
    Bytes payload;
};

struct World {
    int64_t ms = 0;
    uint32_t tip = 100;
    int (*header)(void*, uint32_t, uint8_t*) = nullptr;
    bool (*owner)(void*, const char*, uint8_t*) = nullptr;
    bool flood_owned = false;  // names starting "fl" are owned (by key 9)
    int64_t epoch = -1;        // start of every name's current ownership epoch
    std::vector<Sent> sent;
    std::vector<std::pair<ConnSlot*, std::string>> reports;
    std::vector<ConnSlot*> refuse_send;  // sends on these fail (and drop the peer)
};
World* w = nullptr;

int fake_send(ConnSlot* c, const char* cmd, const uint8_t* p, size_t len) {
    w->sent.push_back({c, cmd, Bytes(p, p + len)});
    return 1;
}

void fake_misbehave(ConnSlot* c, int score, const char* reason) {
    w->reports.emplace_back(c, std::string(reason) + "/" + std::to_string(score));
}

class MeshEngine : public ::testing::Test {
protected:
    zt::Env env{1000};
    World world;
    ChainView view{};
    ConnSlot conns[70];

    void SetUp() override {
        w = &world;
        world.ms = 5'000'000;
        world.header = env.view.header;
        view = env.view;
        view.tip = [](void*) { return w->tip; };
        view.header = [](void* ctx, uint32_t h, uint8_t* out) { return h > w->tip ? 0 : w->header(ctx, h, out); };
        world.owner = env.view.owner;
        view.epoch = [](void*, const char*) { return w->epoch; };
        view.owner = [](void* ctx, const char* n, uint8_t* out) {
            if (w->flood_owned && std::strncmp(n, "fl", 2) == 0) {
                std::memset(out, 9, 20);
                return true;
            }
            return w->owner(ctx, n, out);
        };
        DnsnetClock clk;
        clk.mono_ms = [](void*) { return w->ms; };
        clk.wall_s = [](void*) { return 1'700'000'000 + w->ms / 1000; };
        dnsnet_set_clock(&clk);
        dnsnet_set_seed(7);
        dnsnet_set_misbehave(fake_misbehave);
        dnsnet_set_peer_services(nullptr);
        ASSERT_TRUE(dnsnet_init(env.st, &view, 0));
    }
    void TearDown() override {
        dnsnet_shutdown();
        // Closed here so the store tells the digest cache it is gone.
        sp_state_close(env.st);
        env.st = nullptr;
        dnsnet_set_clock(nullptr);
        dnsnet_set_seed(0);
        dnsnet_set_misbehave(nullptr);
        w = nullptr;
    }

    MeshPeer* seat(int i) { return dnsnet_up(&conns[i], fake_send); }
    void advance_ms(int64_t d) {
        world.ms += d;
        dnsnet_tick();
    }
    void advance_s(int s) {
        for (int i = 0; i < s; i++) advance_ms(1000);
    }

    // Messages of one command sent to one connection (all when conn is null).
    std::vector<Bytes> sent(const char* cmd, ConnSlot* conn = nullptr) const {
        std::vector<Bytes> out;
        for (const Sent& s : world.sent)
            if (s.cmd == cmd && (!conn || s.conn == conn)) out.push_back(s.payload);
        return out;
    }
    // Every name inventoried to a connection, in order.
    std::vector<std::string> inv_names(ConnSlot* conn) const {
        std::vector<std::string> names;
        for (const Bytes& b : sent("hvzinv", conn)) {
            std::vector<MeshInvEntry> e;
            EXPECT_TRUE(dnsnet_zinv_decode(b.data(), b.size(), &e).use);
            for (const MeshInvEntry& x : e) names.emplace_back(x.name.text);
        }
        return names;
    }
    std::vector<std::string> gets(ConnSlot* conn) const {
        std::vector<std::string> names;
        for (const Bytes& b : sent("hvzget", conn)) {
            MeshName n;
            EXPECT_TRUE(dnsnet_zget_decode(b.data(), b.size(), &n).use);
            names.emplace_back(n.text);
        }
        return names;
    }

    static Bytes inv(const std::vector<std::pair<std::string, uint8_t>>& entries) {
        std::vector<MeshInvEntry> e(entries.size());
        for (size_t i = 0; i < entries.size(); i++) {
            EXPECT_TRUE(dnsnet_name_set(&e[i].name, entries[i].first.c_str(), entries[i].first.size()));
            std::memset(e[i].digest, entries[i].second, 32);
        }
        Bytes out;
        EXPECT_TRUE(dnsnet_zinv_encode(e.data(), e.size(), &out));
        return out;
    }
    static Bytes zdat(const char* name, const std::vector<Bytes>& ops) {
        std::vector<MeshOpView> v;
        for (const Bytes& o : ops) v.push_back({o.data(), o.size()});
        Bytes out;
        EXPECT_EQ(dnsnet_zdat_encode(name, v.data(), v.size(), &out), static_cast<int>(ops.size()));
        return out;
    }
    static void msg(MeshPeer* p, const char* cmd, const Bytes& b) { dnsnet_msg(p, cmd, b.data(), b.size()); }
    static Bytes a_rec(uint8_t last) { return Bytes{10, 0, 0, last}; }
    const DnsnetCounters& c() const { return dnsnet_counters(); }
};

TEST_F(MeshEngine, CreditsLanesAndCoalescing) {
    MeshPeer* p = seat(0);
    ASSERT_NE(p, nullptr);
    world.sent.clear();
    // Four credits: four relays at once, the first in lane 0, the rest in
    // lane 4 (relayed within the last 10 blocks).
    for (int i = 0; i < 4; i++) dnsnet_announce("alpha");
    EXPECT_EQ(c().relay, 4u);
    EXPECT_EQ(c().relay_l[0], 1u);
    EXPECT_EQ(c().relay_l[4], 3u);
    EXPECT_EQ(inv_names(&conns[0]), std::vector<std::string>(4, "alpha"));
    // Without credit, ten more changes coalesce into one waiting announcement.
    for (int i = 0; i < 10; i++) dnsnet_announce("alpha");
    EXPECT_EQ(c().credit_wait, 10u);
    EXPECT_GE(c().ann_coalesced, 10u);
    advance_s(3);
    EXPECT_EQ(c().relay, 4u) << "no credit before the name's period boundary";
    // Ten blocks always cross exactly one boundary of the name's period.
    world.tip += 10;
    advance_s(1);
    EXPECT_EQ(c().relay, 5u);
    EXPECT_EQ(inv_names(&conns[0]).size(), 5u);
    advance_s(2);
    EXPECT_EQ(c().relay, 5u) << "the waiting announcement went out once";
    // A name not relayed for 1440 blocks is back in lane 0.
    world.tip += 1440;
    dnsnet_announce("alpha");
    EXPECT_EQ(c().relay_l[0], 2u);
}

TEST_F(MeshEngine, LateSeatGetsAntiEntropyNotOldRelaysAndRingSkip) {
    env.must(zt::put(env.A, "alpha", "", 1, a_rec(1), 50));
    dnsnet_announce("alpha");  // relayed before anybody is seated
    env.must(zt::put(env.B, "beta", "", 1, a_rec(2), 50));
    world.sent.clear();
    MeshPeer* p = seat(1);
    ASSERT_NE(p, nullptr);
    // The first anti-entropy page covers the store (both names, once each,
    // whatever the random start), with the current digests.
    std::vector<std::string> got = inv_names(&conns[1]);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(c().ae_names, 2u);

    // Relays beyond the peer's inventory budget leave its cursor behind; a
    // lag over the ring size skips the oldest entries and the peer receives
    // the newest 8192 (the last name included).
    world.sent.clear();
    constexpr int N = 12000;
    for (int i = 0; i < N; i++) dnsnet_announce(("n" + std::to_string(i)).c_str());
    EXPECT_GT(c().out_wait, 0u);
    for (int i = 0; i < 40; i++) advance_s(1);
    std::vector<std::string> names;
    for (const std::string& n : inv_names(&conns[1]))
        if (n[0] == 'n') names.push_back(n);  // anti-entropy pages carry the store's names
    EXPECT_GT(c().ring_skip, 0u);
    EXPECT_EQ(names.size() + c().ring_skip, static_cast<size_t>(N));
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "n" + std::to_string(N - 1));
}

TEST_F(MeshEngine, ServingHoldsSecondRequestAndHidesStaleOwners) {
    env.must(zt::put(env.A, "alpha", "", 1, a_rec(1), 50));
    env.must(zt::put(env.A, "alpha", "www", 1, a_rec(2), 50));
    MeshPeer* p = seat(0);
    world.sent.clear();
    Bytes req;
    ASSERT_TRUE(dnsnet_zget_encode("alpha", &req));
    msg(p, "zget", req);
    ASSERT_EQ(sent("hvzdat").size(), 1u);
    MeshZdat z;
    const Bytes first = sent("hvzdat")[0];
    ASSERT_TRUE(dnsnet_zdat_decode(first.data(), first.size(), &z).use);
    EXPECT_EQ(z.ops.size(), 2u);
    // Same second: held (lane 0), then answered by a tick two seconds on.
    msg(p, "zget", req);
    EXPECT_EQ(sent("hvzdat").size(), 1u);
    EXPECT_EQ(c().get_hi, 1u);
    advance_s(2);
    EXPECT_EQ(sent("hvzdat").size(), 2u);
    EXPECT_EQ(c().get_hi_sent, 1u);
    // A hot name (lane 4) asked too soon is dropped.
    dnsnet_announce("alpha");
    dnsnet_announce("alpha");
    msg(p, "zget", req);
    EXPECT_EQ(c().get_hi, 1u);
    advance_s(3);
    EXPECT_EQ(sent("hvzdat").size(), 2u);

    // The name changes hands on chain: the old owner's data is neither
    // served (count 0) nor announced nor paged, and the sweep resets it.
    env.set_owners({{"alpha", env.B.h160}, {"beta", env.B.h160}}, 1000);
    world.header = env.view.header;
    view.ctx = env.view.ctx;
    view.owner = env.view.owner;
    world.sent.clear();
    advance_s(2);
    msg(p, "zget", req);
    ASSERT_EQ(sent("hvzdat").size(), 1u);
    EXPECT_EQ(sent("hvzdat")[0], (Bytes{5, 'a', 'l', 'p', 'h', 'a', 0}));
    world.tip += 2000;  // fresh credits
    dnsnet_announce("alpha");
    EXPECT_TRUE(inv_names(&conns[0]).empty());
    MeshPeer* q = seat(2);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(inv_names(&conns[2]).empty());
    EXPECT_EQ(dnsnet_reset_stale(env.st, &view), 1);
    uint8_t owner[20];
    ASSERT_TRUE(sp_state_owner(env.st, "alpha", owner));
    EXPECT_EQ(0, std::memcmp(owner, env.B.h160, 20));
    EXPECT_EQ(env.row_op("alpha", "", 1), 0);
    EXPECT_EQ(dnsnet_reset_stale(env.st, &view), 0);
}

TEST_F(MeshEngine, PullTimesOutAndRetriesNextSource) {
    MeshPeer* a = seat(0);
    MeshPeer* b = seat(1);
    world.sent.clear();
    // An entry with our own digest makes no pull.
    uint8_t mine[32];
    dns_state_digest(env.st, "alpha", mine);
    std::vector<MeshInvEntry> own(1);
    ASSERT_TRUE(dnsnet_name_set(&own[0].name, "alpha", 5));
    std::memcpy(own[0].digest, mine, 32);
    Bytes own_inv;
    ASSERT_TRUE(dnsnet_zinv_encode(own.data(), 1, &own_inv));
    msg(a, "zinv", own_inv);
    EXPECT_EQ(dnsnet_pull_count(), 0);

    msg(a, "zinv", inv({{"alpha", 0x77}}));
    EXPECT_EQ(gets(&conns[0]), std::vector<std::string>{"alpha"});
    msg(b, "zinv", inv({{"alpha", 0x77}}));
    EXPECT_EQ(c().pull_dedup, 1u);
    EXPECT_TRUE(gets(&conns[1]).empty());
    advance_s(9);
    EXPECT_EQ(c().pull_timeout, 0u);
    EXPECT_TRUE(gets(&conns[1]).empty());
    advance_s(2);
    EXPECT_EQ(c().pull_timeout, 1u);
    EXPECT_EQ(gets(&conns[1]), std::vector<std::string>{"alpha"});
    // The second source also stays silent: the pull ends without sources.
    advance_s(11);
    EXPECT_EQ(c().pull_timeout, 2u);
    EXPECT_EQ(dnsnet_pull_count(), 0);
}

TEST_F(MeshEngine, SourcesKeepTheFourNewestAndDepartedPeersLeave) {
    MeshPeer* p[6];
    for (int i = 0; i < 6; i++) p[i] = seat(i);
    world.sent.clear();
    for (int i = 0; i < 6; i++) msg(p[i], "zinv", inv({{"alpha", 0x70}}));
    // Asked of the first; its sources are the four most recent others.
    EXPECT_EQ(gets(&conns[0]).size(), 1u);
    dnsnet_down(p[0]);
    advance_s(1);
    EXPECT_EQ(gets(&conns[1]).size(), 0u) << "dropped as the oldest source";
    int asked = -1;
    for (int i = 2; i < 6; i++)
        if (!gets(&conns[i]).empty()) asked = i;
    EXPECT_EQ(asked, 2);
}

TEST_F(MeshEngine, VerificationCreditThrottlesAndNonOwnersAreReported) {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, const uint8_t*>> owners;
    for (int i = 0; i < 4; i++) {
        names.push_back("v" + std::to_string(i));
        owners.emplace_back(names.back(), env.A.h160);
    }
    env.set_owners(owners, 1000);
    view.ctx = env.view.ctx;
    view.owner = env.view.owner;
    MeshPeer* p = seat(0);
    // 100 verifiable operations within one second (two messages): 64 are
    // verified, the rest left over with a single throttle line.
    std::vector<Bytes> ops;
    for (int n = 0; n < 4; n++)
        for (int i = 0; i < 25; i++)
            ops.push_back(zt::put(env.A, names[n].c_str(), ("h" + std::to_string(i)).c_str(), 1, a_rec(i), 50));
    testing::internal::CaptureStderr();
    for (int n = 0; n < 4; n++)
        msg(p, "zdat", zdat(names[n].c_str(), std::vector<Bytes>(ops.begin() + 25 * n, ops.begin() + 25 * (n + 1))));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c().admit_calls, 64u);
    EXPECT_EQ(c().admit_new, 64u);
    size_t lines = 0;
    for (size_t at = 0; (at = err.find("dnsnet: ecdsa throttle leftover", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, 1u) << err;
    EXPECT_NE(err.find("leftover 11 ops"), std::string::npos) << err;
    // A second later the credit is back.
    world.ms += 1000;
    msg(p, "zdat", zdat(names[3].c_str(), std::vector<Bytes>(ops.begin() + 75, ops.end())));
    EXPECT_EQ(c().admit_new, 89u);

    // 25 operations signed by someone else: 20 reports of score 1.
    std::vector<Bytes> bad;
    for (int i = 0; i < 25; i++) bad.push_back(zt::put(env.B, "v0", ("x" + std::to_string(i)).c_str(), 1, a_rec(i), 50));
    world.ms += 1000;
    msg(p, "zdat", zdat("v0", bad));
    EXPECT_EQ(world.reports.size(), 20u);
    EXPECT_EQ(world.reports[0].second, "non-owner op/1");
    EXPECT_EQ(c().admit_new, 89u);
}

TEST_F(MeshEngine, RecordChangesAreDeferredAndRetried) {
    MeshPeer* p = seat(0);
    // Nine changes of one record: eight pass the record's bucket, the ninth
    // is deferred and retried 16 seconds later from the same peer.
    for (int i = 0; i < 9; i++) {
        msg(p, "zdat", zdat("alpha", {zt::put(env.A, "alpha", "", 1, a_rec(i), 50 + i)}));
    }
    EXPECT_EQ(c().admit_new, 8u);
    EXPECT_EQ(c().defer_rec, 1u);
    ASSERT_TRUE(dnsnet_pull_pending("alpha"));
    world.sent.clear();
    for (int i = 0; i < 14; i++) advance_s(1);
    EXPECT_TRUE(gets(&conns[0]).empty()) << "not before the retry time";
    for (int i = 0; i < 4; i++) advance_s(1);
    EXPECT_EQ(gets(&conns[0]), std::vector<std::string>{"alpha"});
}

TEST_F(MeshEngine, OperationsAboveTheTipAreHeldUntilTheChainGetsThere) {
    MeshPeer* p = seat(0);
    const Bytes ahead = zt::put(env.A, "alpha", "", 1, a_rec(9), 101);
    msg(p, "zdat", zdat("alpha", {ahead}));
    EXPECT_EQ(c().held_ops, 1u);
    EXPECT_EQ(env.row_op("alpha", "", 1), 0);
    advance_s(5);
    EXPECT_EQ(env.row_op("alpha", "", 1), 0);
    world.sent.clear();
    world.tip = 101;
    advance_s(1);
    EXPECT_EQ(env.row_op("alpha", "", 1), 1);
    EXPECT_EQ(inv_names(&conns[0]), std::vector<std::string>{"alpha"}) << "admitted data is announced";

    // Held for 120 seconds at most.
    const Bytes later = zt::put(env.A, "beta", "", 1, a_rec(9), 102);
    env.set_owners({{"alpha", env.A.h160}, {"beta", env.A.h160}}, 1000);
    view.ctx = env.view.ctx;
    view.owner = env.view.owner;
    world.header = env.view.header;
    msg(p, "zdat", zdat("beta", {later}));
    EXPECT_EQ(c().held_ops, 2u);
    advance_s(121);
    world.tip = 102;
    advance_s(1);
    EXPECT_EQ(env.row_op("beta", "", 1), 0);
}

TEST_F(MeshEngine, NoRepullFromAPeerWhoseAnswerBroughtNothing) {
    const Bytes op = zt::put(env.A, "alpha", "", 1, a_rec(1), 50);
    env.must(op);
    MeshPeer* p = seat(0);
    world.sent.clear();
    // The peer holds what we hold, yet advertises another digest (its floor
    // differs): one pull, an answer with nothing new, then no more pulls for
    // the same advertised digest.
    msg(p, "zinv", inv({{"alpha", 0x55}}));
    ASSERT_EQ(gets(&conns[0]).size(), 1u);
    msg(p, "zdat", zdat("alpha", {op}));
    EXPECT_EQ(c().l5_skip, 1u);
    advance_s(20);
    msg(p, "zinv", inv({{"alpha", 0x55}}));
    advance_s(1);
    EXPECT_EQ(gets(&conns[0]).size(), 1u);
    EXPECT_EQ(c().repull_skip, 1u);
    // Once our data of the name changes, the same digest is worth a pull again.
    env.must(zt::put(env.A, "alpha", "www", 1, a_rec(2), 50));
    advance_s(20);
    msg(p, "zinv", inv({{"alpha", 0x55}}));
    EXPECT_EQ(gets(&conns[0]).size(), 2u);
    msg(p, "zdat", zdat("alpha", {op}));
    // And another advertised digest is always pulled.
    advance_s(20);
    msg(p, "zinv", inv({{"alpha", 0x56}}));
    EXPECT_EQ(gets(&conns[0]).size(), 3u);
}

TEST_F(MeshEngine, ARequestAskedAgainStillStopsLaterPullsOfTheSameDigest) {
    // Both names are held here; the peer advertises other digests for both
    // (its floors differ), so both are pulled at once.
    const Bytes a = zt::put(env.A, "alpha", "", 1, a_rec(1), 50);
    const Bytes b = zt::put(env.B, "beta", "", 1, a_rec(2), 50);
    env.must(a);
    env.must(b);
    MeshPeer* p = seat(0);
    world.sent.clear();
    msg(p, "zinv", inv({{"alpha", 0x55}, {"beta", 0x66}}));
    ASSERT_EQ(gets(&conns[0]), (std::vector<std::string>{"alpha", "beta"}));
    // The answer for beta releases the request for alpha, which is asked
    // again; its answer also brings nothing new.
    msg(p, "zdat", zdat("beta", {b}));
    advance_s(5);
    ASSERT_EQ(gets(&conns[0]).size(), 3u);
    msg(p, "zdat", zdat("alpha", {a}));
    // The next anti-entropy round advertises the same digests: no pulls.
    advance_s(20);
    msg(p, "zinv", inv({{"alpha", 0x55}, {"beta", 0x66}}));
    advance_s(5);
    EXPECT_EQ(gets(&conns[0]).size(), 3u);
    EXPECT_EQ(c().repull_skip, 2u);
}

TEST_F(MeshEngine, UnsolicitedKnownDataMakesAPeerLowPriority) {
    const Bytes op = zt::put(env.A, "alpha", "", 1, a_rec(1), 50);
    env.must(op);
    MeshPeer* p = seat(0);
    for (int i = 0; i < 63; i++) msg(p, "zdat", zdat("alpha", {op}));
    EXPECT_FALSE(dnsnet_peer_lowprio(p));
    msg(p, "zdat", zdat("alpha", {op}));
    EXPECT_TRUE(dnsnet_peer_lowprio(p));
    EXPECT_EQ(c().useless, 64u);
    EXPECT_EQ(c().lowprio, 1u);
    // A low-priority peer is asked only when no other source can be.
    MeshPeer* q = seat(1);
    world.sent.clear();
    msg(p, "zinv", inv({{"beta", 0x31}}));
    msg(q, "zinv", inv({{"beta", 0x31}}));
    EXPECT_EQ(gets(&conns[0]).size(), 1u) << "the only source when the pull started";
}

TEST_F(MeshEngine, LimitsOnPeersCountsAndInboundBytes) {
    std::vector<MeshPeer*> peers;
    for (int i = 0; i < 64; i++) {
        peers.push_back(seat(i));
        ASSERT_NE(peers.back(), nullptr);
    }
    EXPECT_EQ(seat(64), nullptr);
    EXPECT_EQ(c().peer_capped, 1u);
    dnsnet_down(peers[3]);
    EXPECT_NE(seat(64), nullptr);

    Bytes over;
    over.push_back(0xFD);
    over.push_back(0x01);
    over.push_back(0x10);  // 4097
    msg(peers[0], "zinv", over);
    ASSERT_EQ(world.reports.size(), 1u);
    EXPECT_EQ(world.reports[0].second, "zinv count/20");
    msg(peers[0], "zdat", Bytes{1, 'a', 65});
    EXPECT_EQ(world.reports.back().second, "zdat count/20");
    msg(peers[0], "zfoo", Bytes{1, 2, 3});
    EXPECT_EQ(world.reports.size(), 2u);

    // 4 MiB of inbound allowance, then messages are dropped unread.
    const Bytes big(1 << 20, 0);
    for (int i = 0; i < 4; i++) msg(peers[1], "zfoo", big);
    EXPECT_EQ(c().in_drop, 1u);
    world.ms += 1000;  // 256 KiB more
    msg(peers[1], "zfoo", Bytes(200000, 0));
    EXPECT_EQ(c().in_drop, 1u);
}

}  // namespace

namespace {

TEST_F(MeshEngine, ChangesByAnotherProcessReachPeersSoon) {
    MeshPeer* p = seat(0);
    ASSERT_NE(p, nullptr);
    advance_s(2);
    world.sent.clear();
    // An owner's tool admits into the same store file through its own handle.
    ZoneStore* other = sp_state_open(env.dir.file("zone.db").c_str());
    ASSERT_NE(other, nullptr);
    char m[128];
    const Bytes op = zt::put(env.A, "alpha", "", 1, a_rec(1), 50);
    ASSERT_EQ(sp_state_admit(other, &view, ZONE_BUDGET, ZONE_SCOPE_BIT, op.data(), op.size(), m, sizeof m),
              SP_ADMITTED) << m;
    sp_state_close(other);
    advance_s(8);
    EXPECT_EQ(c().store_external, 1u);
    const std::vector<std::string> names = inv_names(&conns[0]);
    ASSERT_EQ(names, std::vector<std::string>{"alpha"});
}

}  // namespace

namespace {

TEST_F(MeshEngine, ARefusedAnswerDoesNotBlockALaterPull) {
    // The peer knows of a claim our chain has not folded yet: nothing is
    // pulled for a name we see no owner of, data it sends is refused, and
    // the name must be fetched once the chain catches up.
    MeshPeer* p = seat(0);
    world.sent.clear();
    const Bytes op = zt::put(env.A, "gamma", "", 1, a_rec(1), 50);
    msg(p, "zinv", inv({{"gamma", 0x44}}));
    EXPECT_TRUE(gets(&conns[0]).empty());
    EXPECT_EQ(c().inv_unowned, 1u);
    msg(p, "zdat", zdat("gamma", {op}));
    EXPECT_EQ(env.row_op("gamma", "", 1), 0);
    env.set_owners({{"gamma", env.A.h160}}, 1000);
    view.ctx = env.view.ctx;
    view.owner = env.view.owner;
    world.header = env.view.header;
    advance_s(20);
    msg(p, "zinv", inv({{"gamma", 0x44}}));
    ASSERT_EQ(gets(&conns[0]).size(), 1u);
    msg(p, "zdat", zdat("gamma", {op}));
    EXPECT_EQ(env.row_op("gamma", "", 1), 1);
    EXPECT_EQ(c().repull_skip, 0u);
}

}  // namespace

namespace {

TEST_F(MeshEngine, ByteCountersFollowEveryMessageByCommand) {
    env.must(zt::put(env.A, "alpha", "", 1, a_rec(1), 50));
    MeshPeer* p = seat(0);
    ASSERT_NE(p, nullptr);
    msg(p, "zinv", inv({{"beta", 0x31}}));     // pulled: one hvzget out
    Bytes get;
    ASSERT_TRUE(dnsnet_zget_encode("alpha", &get));
    msg(p, "zget", get);                        // answered: one hvzdat out
    msg(p, "zdat", zdat("beta", {}));
    msg(p, "zfoo", Bytes(10, 0));
    advance_s(2);
    uint64_t want[DNSNET_CMDS] = {};
    for (const Sent& s : world.sent) {
        const int i = s.cmd == "hvzinv" ? DNSNET_CMD_ZINV : s.cmd == "hvzget" ? DNSNET_CMD_ZGET
                    : s.cmd == "hvzdat" ? DNSNET_CMD_ZDAT : DNSNET_CMD_OTHER;
        want[i] += s.payload.size() + 24;
    }
    EXPECT_GT(want[DNSNET_CMD_ZINV], 0u);
    EXPECT_GT(want[DNSNET_CMD_ZGET], 0u);
    EXPECT_GT(want[DNSNET_CMD_ZDAT], 0u);
    for (int i = 0; i < DNSNET_CMDS; i++) EXPECT_EQ(c().bytes_sent[i], want[i]) << i;
    EXPECT_EQ(c().bytes_recv[DNSNET_CMD_ZINV], inv({{"beta", 0x31}}).size() + 24);
    EXPECT_EQ(c().bytes_recv[DNSNET_CMD_ZGET], get.size() + 24);
    EXPECT_EQ(c().bytes_recv[DNSNET_CMD_ZDAT], zdat("beta", {}).size() + 24);
    EXPECT_EQ(c().bytes_recv[DNSNET_CMD_OTHER], 10u + 24);
}

}  // namespace

namespace {

// One peer floods small inventories naming names we cannot get from it
// (made up, or owned with random digests) and answers every request with
// nothing; another peer then advertises a real change.
TEST_F(MeshEngine, AFlooderNeitherHoldsThePullTableNorDelaysAnHonestPull) {
    struct Case {
        const char* label;
        bool owned;
    };
    for (const Case& k : {Case{"unregistered names", false}, Case{"owned names, random digests", true}}) {
        SCOPED_TRACE(k.label);
        dnsnet_shutdown();
        ASSERT_TRUE(dnsnet_init(env.st, &view, 0));
        world.flood_owned = k.owned;
        world.reports.clear();
        MeshPeer* flooder = seat(0);
        MeshPeer* honest = seat(1);
        ASSERT_NE(flooder, nullptr);
        ASSERT_NE(honest, nullptr);
        // Answers every request sent to the flooder with an empty hvzdat.
        size_t answered = 0;
        auto answer_empty = [&] {
            const std::vector<std::string> asked = gets(&conns[0]);
            for (; answered < asked.size(); answered++) msg(flooder, "zdat", zdat(asked[answered].c_str(), {}));
        };
        constexpr int FLOOD = 2100;  // 8,400 names, more than the pull table holds
        for (int i = 0; i < FLOOD; i++) {
            std::vector<std::pair<std::string, uint8_t>> e;
            for (int j = 0; j < 4; j++)
                e.emplace_back("fl" + std::to_string(i) + "x" + std::to_string(j), static_cast<uint8_t>(0x10 + j));
            msg(flooder, "zinv", inv(e));
            if (i % 100 == 99) {
                advance_ms(100);
                answer_empty();
            }
        }
        if (!k.owned) {
            EXPECT_EQ(dnsnet_pull_count(), 0) << "nothing can be admitted for a name without owner";
            EXPECT_EQ(c().inv_unowned, 4u * FLOOD);
        }
        // The honest peer's one-entry inventory is asked within one token
        // interval (2.1 s) of that peer.
        msg(honest, "zinv", inv({{"alpha", 0x55}}));
        for (int t = 0; t < 21 && gets(&conns[1]).empty(); t++) {
            advance_ms(100);
            answer_empty();
        }
        EXPECT_EQ(gets(&conns[1]), std::vector<std::string>{"alpha"});
        // The flooder's answers keep coming true for nobody: it ends
        // low-priority, and an empty answer after another is reported.
        for (int s = 0; s < 200; s++) {
            advance_s(1);
            answer_empty();
        }
        EXPECT_TRUE(dnsnet_peer_lowprio(flooder));
        EXPECT_FALSE(dnsnet_peer_lowprio(honest));
        for (const auto& [conn, why] : world.reports) EXPECT_EQ(conn, &conns[0]) << why;
        if (k.owned) {
            ASSERT_FALSE(world.reports.empty());
            EXPECT_EQ(world.reports[0].second, "empty answers/20");
            EXPECT_LE(dnsnet_pull_count(), 8192);
        }
        world.sent.clear();
    }
}

}  // namespace

namespace {

// Around a transfer, honest nodes' chain views differ by a block or two:
// what one of them relays must be held or refused without a report, while
// an operation no chain view can explain is still reported. Our view names
// A as alpha's owner; the data we hold is still the previous owner B's.
TEST_F(MeshEngine, OwnershipChangesAreHeldOrExcusedNotReported) {
    const zt::Key& A = env.A;
    const zt::Key& B = env.B;
    const zt::Key& D = env.D;
    env.set_owners({{"alpha", B.h160}, {"beta", B.h160}}, 1000);
    env.must(zt::put(B, "alpha", "prev", 1, a_rec(1), 50));
    env.set_owners({{"alpha", A.h160}, {"beta", B.h160}}, 1000);
    view.ctx = env.view.ctx;
    world.owner = env.view.owner;
    world.header = env.view.header;
    struct Case {
        const char* label;
        const zt::Key* signer;
        uint32_t anchor;   // our tip is 100
        int64_t epoch;     // start of A's epoch in our view
        bool held, reported;
        bool other_branch = false;  // anchored on a block our chain does not hold
    };
    const Case cases[] = {
        {"a signer our view does not name, anchored above our tip", &B, 101, 40, true, false},
        {"the owner itself, above the tip", &A, 101, 40, true, false},
        {"previous owner's data, anchored before the epoch", &B, 60, 90, false, false},
        {"previous owner, the name changed hands two blocks ago", &B, 99, 98, false, false},
        {"a stranger, the name changed hands two blocks ago", &D, 99, 98, false, true},
        {"no chain view explains it", &B, 95, 40, false, true},
        {"previous owner on a branch our chain left", &B, 95, 40, false, false, true},
        {"a stranger on a branch our chain left", &D, 95, 40, false, false, true},
        {"no epoch known", &B, 95, -1, false, true},
    };
    MeshPeer* p = seat(0);
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        world.epoch = k.epoch;
        world.reports.clear();
        const uint64_t held_before = c().held_ops;
        const std::string label = "r" + std::to_string(n++);
        Bytes o = zt::put(*k.signer, "alpha", label.c_str(), 1, a_rec(1), k.anchor);
        if (k.other_branch) {
            const Bytes hash(32, 0xEE);
            const Bytes key = zt::rkey(label.c_str(), 1), value = zt::rvalue(300, a_rec(1));
            o.assign(ZONE_OP_MAX, 0);
            const int len = sp_state_op_build(ZONE_OP_PUT, "alpha", key.data(), key.size(), value.data(),
                                              value.size(), k.anchor, hash.data(), k.signer->sec,
                                              k.signer->pub, 0, nullptr, 0, o.data(), o.size());
            ASSERT_GT(len, 0);
            o.resize(len);
        }
        msg(p, "zdat", zdat("alpha", {o}));
        EXPECT_EQ(c().held_ops - held_before, k.held ? 1u : 0u);
        EXPECT_EQ(world.reports.size(), k.reported ? 1u : 0u);
        if (k.reported) {
            EXPECT_EQ(world.reports[0].second, "non-owner op/1");
        }
    }
    // B's held operation goes in once our chain names B owner again.
    world.reports.clear();
    env.set_owners({{"alpha", B.h160}, {"beta", B.h160}}, 1000);
    view.ctx = env.view.ctx;
    world.owner = env.view.owner;
    world.header = env.view.header;
    world.epoch = 101;
    world.tip = 101;
    advance_s(1);
    EXPECT_EQ(env.row_op("alpha", "r0", 1), 1);
    EXPECT_TRUE(world.reports.empty());
}

// A name that changed hands at height 98 is reset for its new owner with
// the floor a reset at that height gives (92), however late the reset comes:
// the new owner's update anchored at 99 reaches a node whose chain moved on
// since (behind, restarted, slow to hear of the name), alone, after a newer
// update, out of the holding area after a jump of the tip, or after the
// sweep, and is admitted as on the nodes that reset at once.
TEST_F(MeshEngine, ANewOwnersFirstUpdateIsAdmittedHoweverLateTheResetComes) {
    const zt::Key& A = env.A;
    const zt::Key& B = env.B;
    struct Case {
        const char* label;
        uint32_t tip_first;      // our tip when the first operation comes
        uint32_t first_anchor;   // 0: none before the update
        bool sweep;              // the sweep runs before anything comes
        uint32_t tip_then;       // our tip when the update at 99 comes (or is retried)
    };
    const Case cases[] = {
        {"the update pulled twelve blocks late", 110, 0, false, 110},
        {"a newer update admitted first", 110, 109, false, 110},
        {"held above the tip, then the chain jumps", 98, 0, false, 110},
        {"the sweep reset the name first", 110, 0, true, 110},
    };
    std::vector<std::string> names;
    for (size_t i = 0; i < std::size(cases); i++) names.push_back("t" + std::to_string(i));
    auto owners = [&](const zt::Key& k) {
        std::vector<std::pair<std::string, const uint8_t*>> rows;
        for (const std::string& n : names) rows.emplace_back(n, k.h160);
        env.set_owners(rows, 1000);
        view.ctx = env.view.ctx;
        world.owner = env.view.owner;
        world.header = env.view.header;
    };
    owners(B);
    for (const std::string& n : names) env.must(zt::put(B, n.c_str(), "prev", 1, a_rec(1), 50));
    owners(A);
    world.epoch = 98;
    MeshPeer* p = seat(0);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.label);
        const char* name = names[i].c_str();
        world.reports.clear();
        world.tip = k.tip_first;
        advance_s(1);
        // A forgery in the new owner's name resets nothing.
        Bytes forged = zt::put(A, name, "x", 1, a_rec(3), 95);
        forged.back() ^= 1;
        msg(p, "zdat", zdat(name, {forged}));
        EXPECT_EQ(env.row_op(name, "prev", 1), 1);
        if (k.sweep) {
            EXPECT_EQ(dnsnet_reset_stale(env.st, &view), 1);
        }
        if (k.first_anchor) msg(p, "zdat", zdat(name, {zt::put(A, name, "new", 1, a_rec(2), k.first_anchor)}));
        msg(p, "zdat", zdat(name, {zt::put(A, name, "x", 1, a_rec(3), 99)}));
        world.tip = k.tip_then;
        advance_s(1);
        EXPECT_EQ(env.row_op(name, "x", 1), 1);
        EXPECT_EQ(env.row_op(name, "new", 1), k.first_anchor ? 1 : 0);
        EXPECT_EQ(env.row_op(name, "prev", 1), 0);
        EXPECT_EQ(sp_state_floor(env.st, name), 92u);
        EXPECT_TRUE(world.reports.empty());
        // The floor still keeps out what the new owner signed well before
        // the name was its own.
        msg(p, "zdat", zdat(name, {zt::put(A, name, "old", 1, a_rec(4), 91)}));
        EXPECT_EQ(env.row_op(name, "old", 1), 0);
    }
}

// The holding area keeps a few operations per name, and none anchored far
// above the tip.
TEST_F(MeshEngine, HoldingAreaKeepsAFewPerNameAndNothingFarAhead) {
    MeshPeer* p = seat(0);
    msg(p, "zdat", zdat("alpha", {zt::put(env.A, "alpha", "far", 1, a_rec(1), 107)}));
    EXPECT_EQ(c().held_ops, 0u);
    EXPECT_EQ(c().hold_far, 1u);
    std::vector<Bytes> ops;
    for (int i = 0; i < 10; i++) ops.push_back(zt::put(env.A, "alpha", ("h" + std::to_string(i)).c_str(), 1, a_rec(i), 106));
    msg(p, "zdat", zdat("alpha", ops));
    EXPECT_EQ(c().held_ops, 8u);
    EXPECT_EQ(c().hold_name_full, 2u);
    // Another name still finds room.
    msg(p, "zdat", zdat("beta", {zt::put(env.B, "beta", "", 1, a_rec(1), 101)}));
    EXPECT_EQ(c().held_ops, 9u);
}

// A multisig certificate costs every key it tries (15 keys, the most a
// script of 520 bytes holds, with m = 1); all peers together
// verify at most VERIFY_ALL signatures a second, and one peer at most an
// eighth of that.
TEST_F(MeshEngine, VerificationIsChargedPerSignatureAndCappedAcrossPeers) {
    constexpr int K = 15;
    zt::Key keys[K];
    uint8_t pubs[K][33];
    for (int i = 0; i < K; i++) {
        keys[i] = zt::key(static_cast<uint8_t>(40 + i));
        std::memcpy(pubs[i], keys[i].pub, 33);
    }
    Bytes script(3 + 34 * K);
    ASSERT_GT(sp_multisig_script(1, pubs, K, script.data(), script.size()), 0);
    uint8_t ms_owner[20];
    sp_hash160(script.data(), script.size(), ms_owner);
    std::vector<std::pair<std::string, const uint8_t*>> owners{{"multikey", ms_owner}};
    std::vector<std::string> names;
    for (int i = 0; i < 16; i++) {
        names.push_back("cap" + std::to_string(i));
        owners.emplace_back(names.back(), env.A.h160);
    }
    env.set_owners(owners, 1000);
    view.ctx = env.view.ctx;
    world.owner = env.view.owner;
    world.header = env.view.header;

    // The certificate is signed by the last key: verifying it tries all.
    uint8_t secs[1][32];
    std::memcpy(secs[0], keys[K - 1].sec, 32);
    Bytes cert(4096);
    const int clen = sp_cert_build_multisig("multikey", 8, script.data(), script.size(), secs, 1, env.D.pub,
                                            ZONE_SCOPE_BIT, 5000, cert.data(), cert.size());
    ASSERT_GT(clen, 0);
    cert.resize(clen);
    std::vector<Bytes> ms_ops;
    for (int i = 0; i < 8; i++)
        ms_ops.push_back(zt::op(env.D, ZONE_OP_PUT, "multikey", zt::rkey(("m" + std::to_string(i)).c_str(), 1),
                                zt::rvalue(300, a_rec(i)), 50, ZONE_CERT_MULTISIG, cert));
    MeshPeer* one = seat(0);
    const uint64_t before = sp_verify_count();
    msg(one, "zdat", zdat("multikey", ms_ops));
    const uint64_t spent = sp_verify_count() - before;
    EXPECT_EQ(c().verifies, spent);
    EXPECT_EQ(spent % (K + 1), 0u) << "each operation: its signature and every certificate key";
    EXPECT_EQ(c().admit_new, spent / (K + 1));
    EXPECT_LE(spent, 64u + K) << "the peer's credit, overdrawn by at most one operation";
    EXPECT_LT(c().admit_new, 8u);

    // Sixteen peers each send 64 plain operations within one second.
    world.ms += 1000;
    std::vector<MeshPeer*> peers;
    for (int i = 0; i < 16; i++) peers.push_back(seat(1 + i));
    const uint64_t all_before = sp_verify_count();
    uint64_t most = 0;
    for (int i = 0; i < 16; i++) {
        std::vector<Bytes> ops;
        for (int r = 0; r < 64; r++)
            ops.push_back(zt::put(env.A, names[i].c_str(), ("r" + std::to_string(r)).c_str(), 1, a_rec(r), 50));
        const uint64_t b = sp_verify_count();
        msg(peers[i], "zdat", zdat(names[i].c_str(), ops));
        most = std::max<uint64_t>(most, sp_verify_count() - b);
    }
    const uint64_t total = sp_verify_count() - all_before;
    EXPECT_LE(total, 512u);
    EXPECT_GE(total, 448u) << "the cap, not something smaller, is what bounds them";
    EXPECT_LE(most, 64u);
}

}  // namespace

namespace {

// Reconnecting does not buy a fresh anti-entropy page of the whole store:
// an address seated again within a few minutes waits the ordinary interval.
// Loopback peers are keyed with their port, as bans are.
TEST_F(MeshEngine, AQuickReseatGetsNoPageAtOnce) {
    env.must(zt::put(env.A, "alpha", "", 1, a_rec(1), 50));
    std::snprintf(conns[0].addr, sizeof conns[0].addr, "203.0.113.5:40000");
    std::snprintf(conns[0].numeric_host, sizeof conns[0].numeric_host, "203.0.113.5");
    MeshPeer* p = seat(0);
    const size_t first = inv_names(&conns[0]).size();
    EXPECT_EQ(first, 1u) << "a first seating gets its page at once";
    for (int i = 0; i < 10; i++) {
        dnsnet_down(p);
        std::snprintf(conns[0].addr, sizeof conns[0].addr, "203.0.113.5:%d", 40001 + i);
        p = seat(0);
        ASSERT_NE(p, nullptr);
    }
    EXPECT_EQ(inv_names(&conns[0]).size(), first);
    EXPECT_EQ(c().reseat_quick, 10u);
    advance_s(61);
    EXPECT_EQ(inv_names(&conns[0]).size(), first + 1) << "the ordinary pass";
    for (int i = 0; i < 3; i++) {
        std::snprintf(conns[1].addr, sizeof conns[1].addr, "127.0.0.1:%d", 41000 + i);
        std::snprintf(conns[1].numeric_host, sizeof conns[1].numeric_host, "127.0.0.1");
        MeshPeer* l = seat(1);
        ASSERT_NE(l, nullptr);
        dnsnet_down(l);
    }
    EXPECT_EQ(inv_names(&conns[1]).size(), 3u);
    EXPECT_EQ(c().reseat_quick, 10u);
}

}  // namespace

namespace {

// A node with an empty store fills it from its first two peers' pages at
// the pace their request tokens allow: the shares that hold a flooder back
// hold back no honest peer.
TEST_F(MeshEngine, AnEmptyNodeFillsFromItsFirstPeersAtTheirPace) {
    constexpr int N = 300;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, const uint8_t*>> owners;
    for (int i = 0; i < N; i++) {
        names.push_back("j" + std::to_string(i));
        owners.emplace_back(names.back(), env.A.h160);
    }
    env.set_owners(owners, 1000);
    view.ctx = env.view.ctx;
    world.owner = env.view.owner;
    world.header = env.view.header;
    // What the peers hold, and its digests, from a store of their own.
    zt::TempDir theirs;
    ZoneStore* other = sp_state_open(theirs.file("peer.db").c_str());
    ASSERT_NE(other, nullptr);
    std::map<std::string, Bytes> ops;
    std::vector<std::pair<std::string, std::array<uint8_t, 32>>> digests;
    for (const std::string& n : names) {
        ops[n] = zt::put(env.A, n.c_str(), "", 1, a_rec(7), 50);
        char m[128];
        ASSERT_EQ(sp_state_admit(other, &view, ZONE_BUDGET, ZONE_SCOPE_BIT, ops[n].data(), ops[n].size(), m, sizeof m),
                  SP_ADMITTED) << m;
        std::array<uint8_t, 32> d;
        dns_state_digest_compute(other, n.c_str(), d.data());
        digests.emplace_back(n, d);
    }
    sp_state_close(other);
    MeshPeer* p[2] = {seat(0), seat(1)};
    for (MeshPeer* peer : p)
        for (int at = 0; at < N; at += 64) {
            std::vector<MeshInvEntry> e;
            for (int i = at; i < std::min(N, at + 64); i++) {
                MeshInvEntry x;
                ASSERT_TRUE(dnsnet_name_set(&x.name, digests[size_t(i)].first.c_str(), digests[size_t(i)].first.size()));
                std::memcpy(x.digest, digests[size_t(i)].second.data(), 32);
                e.push_back(x);
            }
            Bytes b;
            ASSERT_TRUE(dnsnet_zinv_encode(e.data(), e.size(), &b));
            msg(peer, "zinv", b);
        }
    // Both peers answer every request at once; a peer grants two requests,
    // then one per 2.1 s: 300 names from two peers take about 315 s.
    size_t answered[2] = {0, 0};
    int held = 0;
    int64_t seconds = 0;
    for (; seconds < 400 && held < N; seconds++) {
        for (int t = 0; t < 10; t++) {
            advance_ms(100);
            for (int k = 0; k < 2; k++) {
                const std::vector<std::string> asked = gets(&conns[k]);
                for (; answered[k] < asked.size(); answered[k]++)
                    msg(p[k], "zdat", zdat(asked[answered[k]].c_str(), {ops[asked[answered[k]]]}));
            }
        }
        held = 0;
        for (const std::string& n : names) held += env.row_op(n.c_str(), "", 1) == 1;
    }
    EXPECT_EQ(held, N);
    EXPECT_LE(seconds, 330);
    EXPECT_FALSE(dnsnet_peer_lowprio(p[0]));
    EXPECT_FALSE(dnsnet_peer_lowprio(p[1]));
    EXPECT_TRUE(world.reports.empty());
    EXPECT_EQ(c().pull_ovf_drop, 0u);
    EXPECT_EQ(c().pull_bogus, 0u);
}

}  // namespace

namespace {

// A label of `name` whose record bucket probes the same slots, in the same
// order, as the bucket of `label` (type A both).
std::string colliding_label(const char* name, const char* label) {
    auto slot = [&](const std::string& l) {
        const Bytes k = zt::rkey(l.c_str(), 1);
        ZoneOp op;
        op.type = ZONE_OP_PUT;
        op.key = k.data();
        op.key_len = static_cast<uint32_t>(k.size());
        return dnsnet_impl::record_key(name, op) % dnsnet_impl::BK_SLOTS;
    };
    const uint64_t want = slot(label);
    for (int i = 0;; i++) {
        const std::string l = "c" + std::to_string(i);
        if (slot(l) == want) return l;
    }
}

// A record whose admission bucket is spent keeps it when another record's
// bucket probes the same slot: only a bucket refilled to capacity is taken
// over, so a probe never hands the spent record a fresh allowance.
TEST_F(MeshEngine, ASpentAdmissionBucketIsNotTakenOverByAnotherRecord) {
    struct Case {
        const char* name;
        int wait_s;    // after the eight changes that spend the bucket
        int admitted;  // further changes of the record then admitted
    };
    // The bucket gives one change back every 15 s.
    const Case cases[] = {{"k0", 0, 0}, {"k1", 30, 2}};
    env.set_owners({{"k0", env.A.h160}, {"k1", env.A.h160}}, 1000);
    view.ctx = env.view.ctx;
    world.owner = env.view.owner;
    world.header = env.view.header;
    MeshPeer* p = seat(0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string other = colliding_label(k.name, "");
        uint32_t anchor = 40;
        for (int i = 0; i < 8; i++) msg(p, "zdat", zdat(k.name, {zt::put(env.A, k.name, "", 1, a_rec(i), anchor++)}));
        world.ms += 1000LL * k.wait_s;
        const uint64_t admitted = c().admit_new;
        msg(p, "zdat", zdat(k.name, {zt::put(env.A, k.name, other.c_str(), 1, a_rec(1), 50)}));
        ASSERT_EQ(c().admit_new, admitted + 1) << "the other record has its own bucket";
        const uint64_t deferred = c().defer_rec;
        for (int i = 0; i <= k.admitted; i++)
            msg(p, "zdat", zdat(k.name, {zt::put(env.A, k.name, "", 1, a_rec(100 + i), anchor++)}));
        EXPECT_EQ(c().admit_new, admitted + 1 + k.admitted);
        EXPECT_EQ(c().defer_rec, deferred + 1);
    }
}

// Operations for a name nobody owns are refused before the admission gate:
// they neither wait on a spent limit (and are pulled again) nor take slots
// of the gate's tables.
TEST_F(MeshEngine, OperationsForUnownedNamesNeverReachTheAdmissionGate) {
    auto slots_taken = [] {
        int n = 0;
        for (const auto* t : {&dnsnet_impl::g->name_bk, &dnsnet_impl::g->rec_bk})
            for (const auto& b : t->slots) n += b.key != 0;
        return n;
    };
    MeshPeer* p = seat(0);
    // alpha's record spends its bucket, then alpha's registration lapses.
    for (int i = 0; i < 8; i++) msg(p, "zdat", zdat("alpha", {zt::put(env.A, "alpha", "", 1, a_rec(i), 40 + i)}));
    ASSERT_EQ(c().admit_new, 8u);
    env.set_owners({{"beta", env.B.h160}}, 1000);
    view.ctx = env.view.ctx;
    world.owner = env.view.owner;
    world.header = env.view.header;
    struct Case {
        const char* label;
        const char* name;
        const zt::Key* signer;
    };
    const Case cases[] = {
        {"the former owner, on a name whose limits are spent", "alpha", &env.A},
        {"anyone, on a name never registered", "ghost", &env.D},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        const int taken = slots_taken();
        const uint64_t refused = c().bad_ops;
        msg(p, "zdat", zdat(k.name, {zt::put(*k.signer, k.name, "", 1, a_rec(9), 60)}));
        EXPECT_EQ(c().bad_ops, refused + 1);
        EXPECT_EQ(c().defer_rec + c().defer_name, 0u);
        EXPECT_FALSE(dnsnet_pull_pending(k.name));
        EXPECT_EQ(slots_taken(), taken);
    }
    EXPECT_EQ(c().admit_new, 8u);
}

}  // namespace
