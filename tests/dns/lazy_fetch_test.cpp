// The lazy cache's fetcher inside the gossip engine, on a fake clock with
// fake seated peers: whom it asks, how it judges their answers, what it
// keeps in the store, and what a lying or silent peer earns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns/lazy_cache.h"
#include "dns/mesh_engine.h"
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
    std::vector<Sent> sent;
    ConnSlot* lazy_conn = nullptr;  // the connection that advertises the lazy bit
};
World* w = nullptr;

int fake_send(ConnSlot* c, const char* cmd, const uint8_t* p, size_t len) {
    w->sent.push_back({c, cmd, Bytes(p, p + len)});
    return 1;
}

class LazyFetch : public ::testing::Test {
protected:
    zt::Env env{1000};
    World world;
    ChainView view{};
    ConnSlot conns[8];

    void SetUp() override {
        w = &world;
        world.ms = 5'000'000;
        DnsnetClock clk;
        clk.mono_ms = [](void*) { return w->ms; };
        clk.wall_s = [](void*) { return 1'700'000'000 + w->ms / 1000; };
        dnsnet_set_clock(&clk);
        dns_lazy_set_clock([](void*) { return w->ms; }, nullptr);
        dnsnet_set_seed(7);
        dnsnet_set_misbehave(nullptr);
        dnsnet_set_peer_services([](ConnSlot* c) -> uint64_t { return c == w->lazy_conn ? DNSNET_LAZY_SVC : 0; });
        own({});
    }
    void TearDown() override {
        dnsnet_shutdown();
        sp_state_close(env.st);
        env.st = nullptr;
        dns_lazy_shutdown();
        dns_lazy_set_clock(nullptr, nullptr);
        dnsnet_set_clock(nullptr);
        dnsnet_set_seed(0);
        dnsnet_set_peer_services(nullptr);
        w = nullptr;
    }

    // The chain's owners: alpha and beta as in the fixture, plus `more` for A.
    void own(const std::vector<std::string>& more) {
        std::vector<std::pair<std::string, const uint8_t*>> rows = {{"alpha", env.A.h160}, {"beta", env.B.h160},
                                                                    {"gamma", env.A.h160}};
        for (const std::string& n : more) rows.emplace_back(n, env.A.h160);
        env.set_owners(rows, 1000);
        view = env.view;
        view.tip = [](void*) { return w->tip; };
    }
    // Lazy mode on with `max_names`, then the engine.
    void start(int max_names = 2048, bool lazy = true) {
        if (lazy) {
            DnsLazyConf c;
            dns_lazy_conf_default(&c);
            c.max_names = max_names;
            ASSERT_TRUE(dns_lazy_init(&c));
        }
        ASSERT_TRUE(dnsnet_init(env.st, &view, lazy ? 1 : 0));
    }

    MeshPeer* seat(int i) { return dnsnet_up(&conns[i], fake_send); }
    void advance_ms(int64_t d) {
        world.ms += d;
        dnsnet_tick();
    }
    // A lookup, then the mesh thread's next turn.
    int lookup(const char* name) {
        const int r = dns_lazy_want(name, nullptr);
        advance_ms(1);
        return r;
    }

    std::vector<std::string> gets(ConnSlot* conn) const {
        std::vector<std::string> names;
        for (const Sent& s : world.sent)
            if (s.cmd == "hvzget" && s.conn == conn) {
                MeshName n;
                EXPECT_TRUE(dnsnet_zget_decode(s.payload.data(), s.payload.size(), &n).use);
                names.emplace_back(n.text);
            }
        return names;
    }
    size_t count(const char* cmd, ConnSlot* conn) const {
        size_t n = 0;
        for (const Sent& s : world.sent) n += s.cmd == cmd && s.conn == conn;
        return n;
    }
    static Bytes zdat(const char* name, const std::vector<Bytes>& ops) {
        std::vector<MeshOpView> v;
        for (const Bytes& o : ops) v.push_back({o.data(), o.size()});
        Bytes out;
        EXPECT_EQ(dnsnet_zdat_encode(name, v.data(), v.size(), &out), static_cast<int>(ops.size()));
        return out;
    }
    static void msg(MeshPeer* p, const char* cmd, const Bytes& b) { dnsnet_msg(p, cmd, b.data(), b.size()); }
    Bytes put(const zt::Key& k, const char* name, const char* label, uint8_t last) {
        return zt::put(k, name, label, 1, Bytes{10, 0, 0, last}, 50);
    }
    static DnsnetLazyPeer peer(const MeshPeer* p) {
        DnsnetLazyPeer out;
        dnsnet_peer_lazy(p, &out);
        return out;
    }
    static DnsLazyStats stats() {
        DnsLazyStats s;
        dns_lazy_stats(&s);
        return s;
    }
    bool held(const char* name) {
        uint8_t o[20];
        return sp_state_owner_read(env.st, name, o) == 1;
    }
    const DnsnetCounters& c() const { return dnsnet_counters(); }
};

TEST_F(LazyFetch, AnswersWithDataEmptyAnswersAndTheirCounts) {
    start();
    MeshPeer* a = seat(0);
    MeshPeer* b = seat(1);
    const Bytes www = put(env.A, "alpha", "www", 1), mail = put(env.A, "alpha", "mail", 2);

    // A first lookup asks two peers; matching answers settle it at once.
    EXPECT_EQ(lookup("alpha"), DNS_LAZY_LOADING);
    EXPECT_EQ(gets(&conns[0]), std::vector<std::string>{"alpha"});
    EXPECT_EQ(gets(&conns[1]), std::vector<std::string>{"alpha"});
    msg(a, "zdat", zdat("alpha", {www, mail}));
    EXPECT_EQ(dnsnet_lazy_active(), 1) << "one answer while another is due";
    msg(b, "zdat", zdat("alpha", {www, mail}));
    EXPECT_EQ(dnsnet_lazy_active(), 0);
    EXPECT_EQ(c().lz_ok, 1u);
    EXPECT_EQ(dns_lazy_want("alpha", nullptr), DNS_LAZY_SERVE);
    EXPECT_EQ(stats().bytes_held, sp_state_sum(env.st, "alpha"));
    EXPECT_EQ(peer(a).good, 1u);
    EXPECT_EQ(peer(b).good, 1u);
    EXPECT_EQ(peer(a).asks_out, 0);
    EXPECT_EQ(count("hvzinv", &conns[0]), 0u) << "a lazy node announces nothing";

    // Two empty answers: a registered name without records.
    world.ms += 3000;  // request tokens back
    EXPECT_EQ(lookup("gamma"), DNS_LAZY_LOADING);
    msg(a, "zdat", zdat("gamma", {}));
    msg(b, "zdat", zdat("gamma", {}));
    EXPECT_EQ(c().lz_empty, 2u);
    EXPECT_EQ(dns_lazy_want("gamma", nullptr), DNS_LAZY_SERVE);
    EXPECT_FALSE(held("gamma"));

    // One peer only: its data answer suffices, its lone empty answer does not.
    dnsnet_down(b);
    world.ms += 3000;
    EXPECT_EQ(lookup("beta"), DNS_LAZY_LOADING);
    msg(a, "zdat", zdat("beta", {put(env.B, "beta", "", 3)}));
    EXPECT_EQ(dns_lazy_want("beta", nullptr), DNS_LAZY_SERVE);
    world.ms += 3000;
    dns_lazy_invalidate("gamma");
    EXPECT_EQ(lookup("gamma"), DNS_LAZY_LOADING);
    msg(a, "zdat", zdat("gamma", {}));
    EXPECT_EQ(dns_lazy_want("gamma", nullptr), DNS_LAZY_FAILED);
    EXPECT_EQ(c().lz_fail, 1u);
}

// A peer that answers with operations the chain's owner did not sign (a
// stranger's, or a previous owner's) is discarded and penalised; only the
// honest answer reaches the store, and the liar is passed over next time.
TEST_F(LazyFetch, ForgedAnswersArePenalisedAndNeverStored) {
    start();
    MeshPeer* liar = seat(0);
    MeshPeer* honest = seat(1);
    const Bytes forged = put(env.B, "alpha", "www", 66);
    const Bytes real = put(env.A, "alpha", "www", 7);
    EXPECT_EQ(lookup("alpha"), DNS_LAZY_LOADING);
    msg(liar, "zdat", zdat("alpha", {forged}));
    EXPECT_EQ(c().lz_forged, 1u);
    EXPECT_GE(peer(liar).penalty_until, world.ms + 30000);
    EXPECT_EQ(dnsnet_lazy_active(), 1);
    msg(honest, "zdat", zdat("alpha", {real}));
    EXPECT_EQ(c().lz_ok, 1u);
    std::vector<uint8_t> blob;
    const Bytes k = zt::rkey("www", 1);
    ASSERT_TRUE(sp_state_get(env.st, "alpha", k.data(), k.size(), &blob));
    EXPECT_EQ(blob, real);

    // A new peer comes: the next fetch asks the honest ones only.
    seat(2);
    world.ms += 3000;
    world.sent.clear();
    lookup("beta");
    EXPECT_TRUE(gets(&conns[0]).empty());
    EXPECT_EQ(gets(&conns[1]).size(), 1u);
    EXPECT_EQ(gets(&conns[2]).size(), 1u);
}

TEST_F(LazyFetch, SilentPeersTimeOutWithGrowingPenalties) {
    start();
    MeshPeer* mute = seat(0);
    EXPECT_EQ(lookup("alpha"), DNS_LAZY_LOADING);
    advance_ms(2999);
    EXPECT_EQ(c().lz_timeout, 0u);
    advance_ms(2);
    EXPECT_EQ(c().lz_timeout, 1u);
    EXPECT_EQ(peer(mute).asks_out, 0);
    EXPECT_GE(peer(mute).penalty_until, world.ms + 2000 - 1);
    // Nobody else to ask: the fetch failed, and lookups are told so.
    EXPECT_EQ(dns_lazy_want("alpha", nullptr), DNS_LAZY_FAILED);
    // After the retry delay it is fetched again; the second time-out costs
    // the peer twice as long.
    world.ms += 5000;
    EXPECT_EQ(lookup("alpha"), DNS_LAZY_LOADING);
    advance_ms(3001);
    EXPECT_EQ(c().lz_timeout, 2u);
    EXPECT_GE(peer(mute).penalty_until, world.ms + 4000 - 1);
    EXPECT_EQ(c().lz_fail, 2u);
}

// Two answers with data that differ: the fetch keeps what admission makes
// of both, and the peer whose answer is behind that is counted stale.
TEST_F(LazyFetch, AnAnswerBehindTheOtherIsStale) {
    start();
    MeshPeer* behind = seat(0);
    MeshPeer* ahead = seat(1);
    const Bytes www = put(env.A, "alpha", "www", 1), mail = put(env.A, "alpha", "mail", 2);
    lookup("alpha");
    msg(behind, "zdat", zdat("alpha", {www}));
    msg(ahead, "zdat", zdat("alpha", {www, mail}));
    EXPECT_EQ(c().lz_ok, 1u);
    EXPECT_EQ(c().lz_stale, 1u);
    EXPECT_EQ(peer(behind).stale, 1u);
    EXPECT_GE(peer(behind).penalty_until, world.ms + 10000);
    EXPECT_EQ(peer(ahead).good, 1u);
    EXPECT_EQ(env.row_op("alpha", "mail", 1), 1);
}

TEST_F(LazyFetch, UntrackedNamesAreIgnoredAndRequestsPrefetch) {
    start();
    MeshPeer* p = seat(0);
    std::vector<MeshInvEntry> e(1);
    ASSERT_TRUE(dnsnet_name_set(&e[0].name, "alpha", 5));
    std::memset(e[0].digest, 0x77, 32);
    Bytes inv;
    ASSERT_TRUE(dnsnet_zinv_encode(e.data(), 1, &inv));
    msg(p, "zinv", inv);
    EXPECT_TRUE(gets(&conns[0]).empty());
    EXPECT_EQ(c().lz_inv_skip, 1u);
    msg(p, "zdat", zdat("alpha", {put(env.A, "alpha", "", 1)}));
    EXPECT_EQ(c().lz_dat_skip, 1u);
    EXPECT_FALSE(held("alpha"));

    // A peer asks for a registered name we do not hold: answered with what
    // is held (nothing), and fetched for next time. Unregistered names are not.
    msg(p, "zget", Bytes{4, 'b', 'e', 't', 'a'});
    EXPECT_EQ(count("hvzdat", &conns[0]), 1u);
    EXPECT_EQ(c().lz_pull, 1u);
    EXPECT_TRUE(dns_lazy_tracked("beta"));
    msg(p, "zget", Bytes{4, 'n', 'o', 'n', 'e'});
    EXPECT_FALSE(dns_lazy_tracked("none"));
}

TEST_F(LazyFetch, EvictionAndAdoptionKeepStoreAndCacheTogether) {
    std::vector<std::string> names;
    for (int i = 0; i < 20; i++) names.push_back("e" + std::to_string(i));
    own(names);
    // Twenty names already in the store (an earlier run): adopted, and the
    // cache's limit of 16 applies at once.
    for (int i = 0; i < 20; i++) env.must(put(env.A, names[size_t(i)].c_str(), "", uint8_t(i)));
    start(16);
    EXPECT_EQ(stats().names_with_data, 16);
    int in_store = 0;
    for (const std::string& n : names) in_store += held(n.c_str());
    EXPECT_EQ(in_store, 16);

    // 17 fetches in turn: the least recently used names leave the store.
    MeshPeer* p = seat(0);
    std::vector<std::string> fresh;
    for (int i = 0; i < 17; i++) fresh.push_back("f" + std::to_string(i));
    std::vector<std::string> all = names;
    all.insert(all.end(), fresh.begin(), fresh.end());
    own(all);
    for (size_t i = 0; i < fresh.size(); i++) {
        world.ms += 2100;
        ASSERT_EQ(lookup(fresh[i].c_str()), DNS_LAZY_LOADING) << i;
        msg(p, "zdat", zdat(fresh[i].c_str(), {put(env.A, fresh[i].c_str(), "", uint8_t(i))}));
        ASSERT_EQ(dns_lazy_want(fresh[i].c_str(), nullptr), DNS_LAZY_SERVE) << i;
    }
    EXPECT_EQ(stats().names_with_data, 16);
    int64_t store_bytes = 0;
    for (const std::string& n : all) store_bytes += sp_state_sum(env.st, n.c_str());
    EXPECT_EQ(store_bytes, stats().bytes_held);
    EXPECT_FALSE(held("f0")) << "the least recently used name";
    for (size_t i = 1; i < fresh.size(); i++) EXPECT_TRUE(held(fresh[i].c_str())) << fresh[i];
    for (const std::string& n : names) EXPECT_FALSE(held(n.c_str())) << "adopted and never used: " << n;
    EXPECT_EQ(c().lz_evict, 4u + 16u + 1u);
}

// The sweep drops names that lapsed and resets names held for a previous
// owner: the cache must forget what they held, or its byte total stays high
// and eviction by bytes throws out names there is still room for.
TEST_F(LazyFetch, TheSweepTakesWhatItRemovesOutOfTheCache) {
    own({"delta"});
    start();
    MeshPeer* p = seat(0);
    const std::vector<std::pair<const char*, const zt::Key*>> fetched = {
        {"alpha", &env.A}, {"beta", &env.B}, {"delta", &env.A}};
    for (size_t i = 0; i < fetched.size(); i++) {
        const char* name = fetched[i].first;
        world.ms += 2100;
        ASSERT_EQ(lookup(name), DNS_LAZY_LOADING) << name;
        msg(p, "zdat", zdat(name, {put(*fetched[i].second, name, "", uint8_t(i))}));
        ASSERT_EQ(dns_lazy_want(name, nullptr), DNS_LAZY_SERVE) << name;
    }
    ASSERT_EQ(stats().names_with_data, 3);

    // delta lapses; alpha passes to beta's owner.
    env.set_owners({{"alpha", env.B.h160}, {"beta", env.B.h160}, {"gamma", env.A.h160}}, 1000);
    view = env.view;
    view.tip = [](void*) { return w->tip; };
    int reset = 0;
    EXPECT_EQ(dnsnet_sweep(env.st, &view, &reset), 1);
    EXPECT_EQ(reset, 1);
    EXPECT_FALSE(held("delta"));
    EXPECT_EQ(stats().names_with_data, 1);
    EXPECT_EQ(stats().bytes_held, sp_state_sum(env.st, "beta"));
    EXPECT_EQ(dns_lazy_want("alpha", nullptr), DNS_LAZY_LOADING) << "fetched again for its new owner";
}

// A full node spares peers that advertise the lazy bit its anti-entropy
// pages; others get their first page on seating.
TEST_F(LazyFetch, LazyPeersGetNoAntiEntropyPages) {
    env.must(put(env.A, "alpha", "", 1));
    start(0, false);
    world.lazy_conn = &conns[1];
    seat(0);
    seat(1);
    for (int i = 0; i < 200; i++) advance_ms(1000);
    EXPECT_GE(count("hvzinv", &conns[0]), 1u);
    EXPECT_EQ(count("hvzinv", &conns[1]), 0u);
    EXPECT_EQ(c().lz_peer_up, 1u);
    EXPECT_GE(c().lz_ae_skip, 1u);
}

TEST_F(LazyFetch, ALazyPeersRequestAskedTooSoonIsHeldWhateverTheLane) {
    env.must(put(env.A, "alpha", "", 1));
    env.must(put(env.B, "beta", "", 2));
    start(0, false);
    world.lazy_conn = &conns[1];
    MeshPeer* full = seat(0);
    MeshPeer* lazy = seat(1);
    // alpha is announced again and again: a hot name, in the last lane.
    dnsnet_announce("alpha");
    dnsnet_announce("alpha");
    world.sent.clear();
    Bytes a, b;
    ASSERT_TRUE(dnsnet_zget_encode("alpha", &a));
    ASSERT_TRUE(dnsnet_zget_encode("beta", &b));
    for (MeshPeer* p : {full, lazy}) {
        msg(p, "zget", b);
        msg(p, "zget", a);
    }
    EXPECT_EQ(count("hvzdat", &conns[0]), 1u);
    EXPECT_EQ(count("hvzdat", &conns[1]), 1u);
    for (int i = 0; i < 3; i++) advance_ms(1000);
    // A full peer asking for a hot name too soon is dropped (it learns the
    // name by gossip anyway); a lazy peer's request is its user's lookup.
    EXPECT_EQ(count("hvzdat", &conns[0]), 1u);
    EXPECT_EQ(count("hvzdat", &conns[1]), 2u);
}

}  // namespace

namespace {

// Two answers that disagree do not settle a fetch: a third peer is asked,
// and the answers that agree end it.
TEST_F(LazyFetch, DisagreeingAnswersAskAThirdPeer) {
    start();
    MeshPeer* p[3] = {seat(0), seat(1), seat(2)};
    const Bytes www = put(env.A, "alpha", "www", 1), mail = put(env.A, "alpha", "mail", 2);
    EXPECT_EQ(lookup("alpha"), DNS_LAZY_LOADING);
    std::vector<int> asked;
    for (int i = 0; i < 3; i++)
        if (!gets(&conns[i]).empty()) asked.push_back(i);
    ASSERT_EQ(asked.size(), 2u);
    const int third = 3 - asked[0] - asked[1];
    msg(p[asked[0]], "zdat", zdat("alpha", {www}));
    msg(p[asked[1]], "zdat", zdat("alpha", {www, mail}));
    EXPECT_EQ(dnsnet_lazy_active(), 1) << "answers that differ settle nothing";
    EXPECT_EQ(gets(&conns[third]), std::vector<std::string>{"alpha"});
    msg(p[third], "zdat", zdat("alpha", {www, mail}));
    EXPECT_EQ(dnsnet_lazy_active(), 0);
    EXPECT_EQ(c().lz_ok, 1u);
    EXPECT_EQ(peer(p[asked[0]]).stale, 1u);
    EXPECT_EQ(env.row_op("alpha", "mail", 1), 1);
}

// A name the cache let go of keeps its floors: refetched, it never takes an
// operation older than one it had admitted.
TEST_F(LazyFetch, AnEvictedNameNeverTakesBackAnOlderOperation) {
    std::vector<std::string> others;
    for (int i = 0; i < 16; i++) others.push_back("ev" + std::to_string(i));
    own(others);
    start(16);
    MeshPeer* p = seat(0);
    const Bytes old_www = zt::put(env.A, "alpha", "www", 1, Bytes{10, 0, 0, 1}, 50);
    const Bytes new_www = zt::put(env.A, "alpha", "www", 1, Bytes{10, 0, 0, 2}, 60);
    auto anchor_of_www = [&]() -> int64_t {
        Bytes k = zt::rkey("www", 1), blob;
        ZoneOp o;
        if (!sp_state_get(env.st, "alpha", k.data(), k.size(), &blob) || !sp_state_op_parse(blob.data(), blob.size(), &o))
            return -1;
        return o.anchor_height;
    };
    ASSERT_EQ(lookup("alpha"), DNS_LAZY_LOADING);
    msg(p, "zdat", zdat("alpha", {new_www}));
    advance_ms(1000);
    ASSERT_EQ(anchor_of_www(), 60);
    // Sixteen other names fill the cache: alpha, used least recently, leaves
    // the store.
    for (const std::string& n : others) {
        world.ms += 2100;
        ASSERT_EQ(lookup(n.c_str()), DNS_LAZY_LOADING) << n;
        msg(p, "zdat", zdat(n.c_str(), {put(env.A, n.c_str(), "", 1)}));
    }
    advance_ms(1000);
    ASSERT_FALSE(held("alpha"));
    // Refetched from a peer that offers the older operation first.
    world.ms += 3000;
    ASSERT_EQ(lookup("alpha"), DNS_LAZY_LOADING);
    msg(p, "zdat", zdat("alpha", {old_www}));
    advance_ms(1000);
    EXPECT_NE(anchor_of_www(), 50) << "the rotated-out record came back";
    world.ms += 3000;
    dns_lazy_invalidate("alpha");
    if (lookup("alpha") == DNS_LAZY_LOADING) msg(p, "zdat", zdat("alpha", {new_www}));
    advance_ms(1000);
    EXPECT_EQ(anchor_of_www(), 60);
}

// Requests from peers for names we do not hold start prefetches only within
// the serving limit and a small allowance per peer, so a peer asking for
// thousands of names cannot fill the queue users' lookups wait in.
TEST_F(LazyFetch, PeersRequestsPrefetchLittle) {
    std::vector<std::string> names;
    for (int i = 0; i < 300; i++) names.push_back("pf" + std::to_string(i));
    own(names);
    start();
    MeshPeer* p = seat(0);
    for (int i = 0; i < 300; i++) {
        Bytes get;
        ASSERT_TRUE(dnsnet_zget_encode(names[size_t(i)].c_str(), &get));
        msg(p, "zget", get);
        if (i % 2) world.ms += 1000;  // also past the serving limit now and then
    }
    EXPECT_LE(c().lz_pull, 8u + 20u) << "a burst, then one per ten seconds";
    EXPECT_LE(dns_lazy_queued(), DNS_LAZY_QUEUE / 4);
}

}  // namespace
