// Lazy mode as users meet it: real vantor-node processes on loopback
// following one forged regtest chain, full nodes holding the zones and a
// lazy node (--lazy) that holds only what it is asked for. Zone operations
// are signed here and admitted straight into the full nodes' stores, as an
// owner's tool beside the node would. Nothing here asserts timing beyond
// the node's own waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain/coins.h"
#include "dns/chain_view.h"
#include "dns/lazy_cache.h"
#include "dns/zone_build.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"
#include "support/fake_client.h"
#include "support/hostile_mesh_peer.h"
#include "support/mesh_net.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/require.h"

namespace {

constexpr int kSync = 180000;

const uint8_t* magic() { return idx_coin_by_name("regtest")->magic; }

// One signed record operation.
HmBytes sign(const ForgeKey& key, const std::string& name, const std::string& label, const char* type,
             const std::string& value, uint32_t anchor, const uint8_t hash[32]) {
    ZoneSigner signer;
    EXPECT_TRUE(zone_signer_init(&signer, key.secret));
    ZoneRecord rec;
    std::string err;
    EXPECT_TRUE(zone_record_make(label.c_str(), type, value.c_str(), 3600, &rec, &err)) << err;
    HmBytes out;
    EXPECT_GT(zone_op_put(signer, name.c_str(), anchor, hash, rec, &out), 0);
    return out;
}

// Admits operations into a running node's zone store through a handle of
// our own, checked against its index; how many were admitted.
int admit(const MeshNode& n, const std::vector<HmBytes>& ops) {
    DnsChain* c = dns_chain_open(n.index_path.c_str());
    ZoneStore* s = sp_state_open(n.store_path.c_str());
    int ok = 0;
    if (c && s) {
        ChainView v;
        dns_chain_oracle(&v, c);
        for (const HmBytes& op : ops) {
            char msg[160] = "";
            const int r = sp_state_admit(s, &v, ZONE_BUDGET, ZONE_SCOPE_BIT, op.data(), op.size(), msg, sizeof msg);
            EXPECT_EQ(r, SP_ADMITTED) << msg;
            ok += r == SP_ADMITTED;
        }
    }
    if (s) sp_state_close(s);
    if (c) dns_chain_close(c);
    return ok;
}

// Names the store at `path` holds, and their bytes.
std::set<std::string> store_names(const std::string& path, int64_t* bytes = nullptr) {
    std::set<std::string> names;
    ZoneStore* s = sp_state_open(path.c_str());
    if (!s) return names;
    sp_state_names(
        s, [](void* u, const char* n) { return static_cast<std::set<std::string>*>(u)->insert(n).second; }, &names);
    if (bytes) {
        *bytes = 0;
        for (const std::string& n : names) *bytes += sp_state_sum(s, n.c_str());
    }
    sp_state_close(s);
    return names;
}

bool store_holds(const std::string& path, const HmBytes& bytes) {
    ZoneOp z;
    if (!sp_state_op_parse(bytes.data(), bytes.size(), &z)) return false;
    ZoneStore* s = sp_state_open(path.c_str());
    if (!s) return false;
    std::vector<uint8_t> held;
    const bool found = sp_state_get(s, std::string(z.name, z.name_len).c_str(), z.key, z.key_len, &held);
    sp_state_close(s);
    return found && held == bytes;
}

// dig's whole output for one query (EDNS on, as browsers' stub resolvers do).
std::string dig(int port, const std::string& query) {
    const std::string cmd = "dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=6 +edns=0 " + query + " 2>&1";
    std::string text;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        pclose(p);
    }
    return text;
}

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// "key":N from the node's newest status line; -1 when absent.
int status_of(MeshNet& net, int i, const char* key) {
    net.drain();
    const std::string& line = net.node(i).last_status;
    const std::string k = std::string("\"") + key + "\":";
    const auto p = line.find(k);
    return p == std::string::npos ? -1 : std::atoi(line.c_str() + p + k.size());
}

// Waits until node i's chain-port server has `n` handshaken outbound peers.
bool wait_peers(MeshNet& net, int i, int n) {
    return mesh_wait(net, 60000, [&] { return status_of(net, i, "peers_out") >= n; });
}

// curl through a node's front door (the browser's road); the response with
// its headers.
ProgramResult curl_via(const MeshNode& n, const std::string& url) {
    return run_program(find_program("curl"),
                       {"curl", "-sS", "-i", "--max-time", "30", "--proxy", "http://127.0.0.1:" + std::to_string(n.pac_port),
                        "--cacert", n.coin_dir + "/orbalt-root-tobr.crt", url},
                       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy",
                        "NO_PROXY"},
                       40000);
}

class LazyE2e : public testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/dig", X_OK) != 0) SKIP_OR_FAIL("dig not installed");
    }
    const ForgeKey alice = forge_key(61), mallory = forge_key(62);
};

// Two full nodes hold the zones; a lazy node peered with both answers its
// first lookups once the zones arrive, answers a registered name without
// records as such, keeps serving what it holds while it can no longer
// refresh it, and advertises itself as lazy so full nodes spare it their
// anti-entropy pages.
TEST_F(LazyE2e, FirstLookupsAreFetchedAndStaleDataIsServed) {
    const ForgeChain chain = mesh_chain({{"blog", alice}, {"bare", alice}});
    MeshNet net(3, chain, VANTOR_NODE_BIN);
    std::string why;
    ASSERT_TRUE(net.start(0, {}, &why)) << why;
    ASSERT_TRUE(net.start(1, {0}, &why)) << why;
    ASSERT_TRUE(net.wait_height(chain.height, kSync)) << net.stderr_all();
    const uint32_t tip = uint32_t(chain.height);
    uint8_t h[32];
    ASSERT_TRUE(mesh_anchor(net.node(0).index_path, tip, h));
    const std::vector<HmBytes> blog = {sign(alice, "blog", "", "A", "192.0.2.7", tip, h),
                                       sign(alice, "blog", "www", "A", "192.0.2.8", tip, h)};
    ASSERT_EQ(admit(net.node(0), blog), 2);
    ASSERT_EQ(admit(net.node(1), blog), 2);

    net.node(2).args = {"--lazy", "--lazy-wait-ms", "2500", "--lazy-ttl", "1"};
    ASSERT_TRUE(net.start(2, {0, 1}, &why)) << why;
    ASSERT_TRUE(net.wait_height(chain.height, kSync)) << net.stderr_all();
    ASSERT_TRUE(wait_peers(net, 2, 2)) << net.node(2).last_status;
    EXPECT_NE(net.stderr_of(2).find("vantor-node: LAZY mode"), std::string::npos);
    EXPECT_TRUE(store_names(net.node(2).store_path).empty());

    const int port = net.node(2).dns_port;
    EXPECT_EQ(mesh_dig(port, "www.blog.tobr A"), std::vector<std::string>{"www.blog.tobr. 3600 IN A 192.0.2.8"})
        << net.stderr_all();
    EXPECT_EQ(store_names(net.node(2).store_path), std::set<std::string>{"blog"});
    // Both peers hold nothing for this registered name: no such host, not
    // a failure.
    std::string status;
    mesh_dig(port, "bare.tobr A", &status);
    EXPECT_EQ(status, "NXDOMAIN");
    EXPECT_TRUE(mesh_wait(net, 10000, [&] { return status_of(net, 2, "zones_cached") == 2; }))
        << net.node(2).last_status;
    EXPECT_EQ(status_of(net, 2, "lazy"), 1);
    EXPECT_EQ(status_of(net, 2, "zones_failed"), 0);

    // The lazy node says what it is; a full node seats a peer that says so
    // without paging it its names, while an ordinary peer gets a page.
    FakeClient probe(magic());
    ASSERT_TRUE(probe.connect(net.node(2).chain_port));
    ASSERT_TRUE(probe.handshake("/orbalt-probe:0.1/"));
    EXPECT_EQ(probe.server_services & DNS_LAZY_SVC_BIT, DNS_LAZY_SVC_BIT);
    for (const uint64_t services : {DNS_LAZY_SVC_BIT, uint64_t(0)}) {
        FakeClient c(magic());
        ASSERT_TRUE(c.connect(net.node(0).chain_port));
        ASSERT_TRUE(c.handshake("/orbalt-probe:0.1/", 0, services));
        ASSERT_TRUE(c.send("hvgetaddr"));
        int pages = 0;
        FakeMsg m;
        for (int64_t end = mesh_now_ms() + 3000; mesh_now_ms() < end && c.recv(&m, 200);) pages += m.command == "hvzinv";
        if (services)
            EXPECT_EQ(pages, 0) << "a lazy peer got anti-entropy pages";
        else
            EXPECT_GT(pages, 0) << "an ordinary peer got no anti-entropy page";
    }

    // Its peers gone, the lazy node still serves what it holds (stale
    // beyond its one-second lifetime) while every refresh fails.
    net.stop(0);
    net.stop(1);
    mesh_sleep_ms(2000);
    EXPECT_EQ(mesh_dig(port, "blog.tobr A"), std::vector<std::string>{"blog.tobr. 3600 IN A 192.0.2.7"})
        << net.stderr_of(2);
    EXPECT_TRUE(mesh_wait(net, 15000, [&] {
        mesh_dig(port, "blog.tobr A");
        return status_of(net, 2, "zones_failed") >= 1;
    })) << net.node(2).last_status;
    EXPECT_EQ(mesh_dig(port, "blog.tobr A"), std::vector<std::string>{"blog.tobr. 3600 IN A 192.0.2.7"});
}

// The browser's usual road: no DNS lookup first, curl through the lazy
// node's PAC front door to a site whose key its owner pinned.
TEST_F(LazyE2e, FirstHttpsVisitThroughTheFrontDoorReachesThePinnedOrigin) {
    if (find_program("curl").empty()) SKIP_OR_FAIL("curl not installed");
    NetnsOrigin origin;
    NETNS_ORIGIN_OR_SKIP(origin);
    const ForgeChain chain = mesh_chain({{"shop", alice}});
    MeshNet net(3, chain, VANTOR_NODE_BIN);
    std::string why;
    ASSERT_TRUE(net.start(0, {}, &why)) << why;
    ASSERT_TRUE(net.start(1, {0}, &why)) << why;
    ASSERT_TRUE(net.wait_height(chain.height, kSync)) << net.stderr_all();
    const uint32_t tip = uint32_t(chain.height);
    uint8_t h[32];
    ASSERT_TRUE(mesh_anchor(net.node(0).index_path, tip, h));
    const std::vector<HmBytes> shop = {sign(alice, "shop", "", "A", origin.origin_addr, tip, h),
                                       sign(alice, "shop", "_443._tcp", "TLSA", "3 1 1 " + origin.spki_hex, tip, h)};
    ASSERT_EQ(admit(net.node(0), shop), 2);
    ASSERT_EQ(admit(net.node(1), shop), 2);

    net.node(2).args = {"--lazy", "--lazy-wait-ms", "5000"};
    ASSERT_TRUE(net.start(2, {0, 1}, &why)) << why;
    ASSERT_TRUE(net.wait_height(chain.height, kSync)) << net.stderr_all();
    ASSERT_TRUE(wait_peers(net, 2, 2)) << net.node(2).last_status;
    ASSERT_TRUE(store_names(net.node(2).store_path).empty());

    const ProgramResult r = curl_via(net.node(2), "https://shop.tobr/");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "HTTP/1.1 200") || has(r.out, "HTTP/2 200")) << r.out << r.err << net.stderr_of(2);
    EXPECT_TRUE(has(r.out, NETNS_ORIGIN_PAGE)) << r.out;
    EXPECT_EQ(store_names(net.node(2).store_path), std::set<std::string>{"shop"});
}

// A lazy node whose only mesh peers are hostile: silent peers leave a name
// loading past the wait (EDE 14 from the resolver, the "zone loading" page
// with Retry-After from the gateway), then failed (EDE 22); peers that
// answer with operations the owner did not sign fail the fetch too, and
// nothing of theirs is stored or served.
TEST_F(LazyE2e, SilentAndLyingPeersNeverPoisonTheCache) {
    const ForgeChain chain = mesh_chain({{"shop", alice}, {"blog", alice}});
    MeshNet net(1, chain, VANTOR_NODE_BIN);
    net.node(0).args = {"--lazy", "--lazy-wait-ms", "2000"};
    std::string why;
    ASSERT_TRUE(net.start(0, {}, &why)) << why;
    ASSERT_TRUE(net.wait_height(chain.height, kSync)) << net.stderr_all();
    const uint32_t tip = uint32_t(chain.height);
    uint8_t h[32];
    ASSERT_TRUE(mesh_anchor(net.node(0).index_path, tip, h));
    const MeshNode& lazy = net.node(0);

    // Runs two hostile peers playing `act` for `ms` while `body` runs.
    auto with_peers = [&](HostileAct act, const HostileScript& s, int ms, auto body) {
        HostileMeshPeer p1(magic()), p2(magic());
        if (!p1.connect(lazy.chain_port) || !p2.connect(lazy.chain_port)) {
            ADD_FAILURE() << "hostile peers could not connect";
            return -1;
        }
        std::thread t1([&] { p1.play(act, s, ms); });
        std::thread t2([&] { p2.play(act, s, ms); });
        mesh_sleep_ms(500);  // seated
        body();
        t1.join();
        t2.join();
        return p1.pulls + p2.pulls;
    };

    HostileScript mute;
    mute.name = "shop";
    const int pulls = with_peers(HostileAct::MUTE, mute, 9000, [&] {
        const std::string first = dig(lazy.dns_port, "shop.tobr A");
        EXPECT_TRUE(has(first, "status: SERVFAIL")) << first;
        EXPECT_TRUE(has(first, "EDE: 14")) << first;
        const ProgramResult page = curl_via(lazy, "https://shop.tobr/");
        EXPECT_TRUE(has(page.out, "HTTP/1.0 503 zone loading")) << page.out << page.err;
        EXPECT_TRUE(has(page.out, "Retry-After: 2\r\n")) << page.out;
        EXPECT_TRUE(mesh_wait(net, 10000, [&] { return status_of(net, 0, "zones_failed") >= 1; }));
        const std::string failed = dig(lazy.dns_port, "shop.tobr A");
        EXPECT_TRUE(has(failed, "status: SERVFAIL")) << failed;
        EXPECT_TRUE(has(failed, "EDE: 22")) << failed;
    });
    EXPECT_GE(pulls, 2) << "both silent peers were asked";

    HostileScript liar;
    liar.name = "blog";
    liar.messages = 1;
    for (int i = 0; i < 3; i++) liar.ops.push_back(sign(mallory, "blog", "w" + std::to_string(i), "A", "192.0.2.66", tip, h));
    with_peers(HostileAct::NON_OWNER, liar, 6000, [&] {
        const std::string answer = dig(lazy.dns_port, "w0.blog.tobr A");
        EXPECT_TRUE(has(answer, "status: SERVFAIL")) << answer;
        EXPECT_TRUE(has(answer, "EDE: 22")) << answer;
    });
    for (const HmBytes& op : liar.ops) EXPECT_FALSE(store_holds(lazy.store_path, op));
    EXPECT_TRUE(store_names(lazy.store_path).empty());
}

// With room for 16 names and 64 KiB, names fetched in turn push the least
// recently used ones out of the lazy node's store: first by bytes (large
// zones), then by count (small ones). The store always holds exactly what
// the cache counts, and the most recent names.
TEST_F(LazyE2e, EvictionByBytesAndCountKeepsTheMostRecentNames) {
    std::vector<MeshOwner> owners;
    std::vector<std::string> big, small;
    for (int i = 0; i < 9; i++) big.push_back("big" + std::to_string(i));
    for (int i = 0; i < 9; i++) small.push_back("small" + std::to_string(i));
    for (const auto* set : {&big, &small})
        for (const std::string& n : *set) owners.push_back({n, alice});
    const ForgeChain chain = mesh_chain(owners);
    MeshNet net(2, chain, VANTOR_NODE_BIN);
    std::string why;
    ASSERT_TRUE(net.start(0, {}, &why)) << why;
    ASSERT_TRUE(net.wait_height(chain.height, kSync)) << net.stderr_all();
    const uint32_t tip = uint32_t(chain.height);
    uint8_t h[32];
    ASSERT_TRUE(mesh_anchor(net.node(0).index_path, tip, h));
    std::vector<HmBytes> ops;
    const std::string text(500, 'x');
    for (const std::string& n : big)
        for (int r = 0; r < 12; r++) ops.push_back(sign(alice, n, "t" + std::to_string(r), "TXT", text, tip, h));
    for (const std::string& n : small) ops.push_back(sign(alice, n, "", "A", "192.0.2.9", tip, h));
    ASSERT_EQ(admit(net.node(0), ops), int(ops.size()));

    net.node(1).args = {"--lazy", "--lazy-max-names", "16", "--lazy-max-mb", "0"};
    ASSERT_TRUE(net.start(1, {0}, &why)) << why;
    ASSERT_TRUE(net.wait_height(chain.height, kSync)) << net.stderr_all();
    ASSERT_TRUE(wait_peers(net, 1, 1)) << net.node(1).last_status;
    const MeshNode& lazy = net.node(1);

    // One fetch per request token of the peer (one every 2.1 s).
    std::vector<std::string> order;
    auto visit = [&](const std::string& n) {
        mesh_sleep_ms(2200);
        std::string status;
        mesh_dig(lazy.dns_port, n + ".tobr A", &status);
        EXPECT_EQ(status, "NOERROR") << n << "\n" << net.stderr_of(1);
        order.push_back(n);
    };
    // A held set is the newest names of the visiting order.
    auto newest = [&](size_t k) { return std::set<std::string>(order.end() - long(k), order.end()); };

    for (const std::string& n : big) visit(n);
    int64_t bytes = 0;
    std::set<std::string> held = store_names(lazy.store_path, &bytes);
    EXPECT_LT(held.size(), big.size()) << "nothing was evicted by bytes";
    EXPECT_LE(bytes, 65536);
    EXPECT_EQ(held, newest(held.size()));
    EXPECT_FALSE(held.count("big0"));

    for (const std::string& n : small) visit(n);
    held = store_names(lazy.store_path, &bytes);
    EXPECT_EQ(held.size(), 16u);
    EXPECT_LE(bytes, 65536);
    EXPECT_EQ(held, newest(16));
    EXPECT_TRUE(mesh_wait(net, 10000, [&] { return status_of(net, 1, "zones_cached") == 16; }))
        << net.node(1).last_status;
}

}  // namespace
