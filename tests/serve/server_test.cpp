// The chain-port server against fake clients and a fake peer over loopback:
// what it answers, what it refuses, and how it treats abuse. The server runs
// on its own thread with a test clock, so time-outs are driven by moving the
// clock, never by waiting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chain/coins.h"
#include "indexer/index_db.h"
#include "indexer/net.h"
#include "indexer/sync.h"
#include "platform/platform.h"
#include "serve/mempool.h"
#include "serve/serve_store.h"
#include "serve/server.h"
#include "support/fake_client.h"
#include "support/fake_peer.h"
#include "support/forge.h"

namespace fs = std::filesystem;

namespace {

// Its magic frames every fake client's messages, and its start hash is the chain's starting block.
const CoinProfile* regtest() { return idx_coin_by_name("regtest"); }

// Atomic because the server thread reads it through test_clock while the tests move it.
std::atomic<int64_t> g_now{1700000000};
int64_t test_clock() { return g_now.load(); }

// Clients may be presented to the server as coming from another host: all
// test traffic is loopback, where the same-host rules compare ports too.
std::mutex g_pretend_mu;
// When non-empty, it replaces the host the server sees for every connection; the real port is
// still reported.
std::string g_pretend;
// Returns 0 if getpeername fails, else 1, with the port taken from the socket and the host either
// the pretended one or the real IPv4 text.
int pretend_peer(int fd, char* host, size_t cap, uint16_t* port) {
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) return 0;
    *port = ntohs(sa.sin_port);
    std::lock_guard<std::mutex> lk(g_pretend_mu);
    if (!g_pretend.empty()) {
        std::snprintf(host, cap, "%s", g_pretend.c_str());
        return 1;
    }
    return inet_ntop(AF_INET, &sa.sin_addr, host, socklen_t(cap)) != nullptr;
}
// An empty string restores the real address.
void pretend(const std::string& host) {
    std::lock_guard<std::mutex> lk(g_pretend_mu);
    g_pretend = host;
}

// Polls every 5 ms on the monotonic clock, not the test clock; one last check after the deadline
// still passes a condition met during the final sleep.
bool wait_for(const std::function<bool()>& f, int ms = 10000) {
    const int64_t end = platform_mono_ms() + ms;
    while (platform_mono_ms() < end) {
        if (f()) return true;
        platform_sleep_ms(5);
    }
    return f();
}

// Copies at most SERVE_SLOTS connection snapshots as the server last published them.
std::vector<ConnSnapshot> snapshot() {
    ConnSnapshot s[SERVE_SLOTS];
    const int n = idx_serve_conns(s, SERVE_SLOTS);
    return std::vector<ConnSnapshot>(s, s + n);
}

Hash256 hash_of(const ForgeBytes& block) { return forge_block_hash(block); }

// Every byte is set to b; used for hashes that no stored or forged block has.
Hash256 junk_hash(uint8_t b) {
    Hash256 h;
    h.fill(b);
    return h;
}

// Index i of the result is height i+1, the convention store() and heights_of rely on.
std::vector<ForgeBytes> forged(int n) {
    ForgeChain c = ForgeChain::regtest();
    c.add_empty(n);
    return c.blocks;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Heights of the headers in a reply, by their position in the chain.
std::vector<int64_t> heights_of(const std::vector<Hash256>& hashes, const std::vector<ForgeBytes>& chain) {
    // Each hash maps to its chain index plus one, or -1 when it is not in the chain, so an
    // unexpected header shows as -1 in a comparison.
    std::vector<int64_t> out;
    for (const Hash256& h : hashes) {
        int64_t at = -1;
        for (size_t i = 0; i < chain.size(); i++)
            if (hash_of(chain[i]) == h) at = int64_t(i) + 1;
        out.push_back(at);
    }
    return out;
}

// Inclusive at both ends; empty when from exceeds to.
std::vector<int64_t> range(int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t h = from; h <= to; h++) v.push_back(h);
    return v;
}

// Mesh hooks that record what the server hands over.
struct MeshLog {
    std::mutex mu;
    int ups = 0, downs = 0;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> msgs;
};
// The hooks below run on the server thread, so every access takes the mutex.
MeshLog g_mesh;
// Only its address is used, as the handle mesh_up returns.
int g_handle;
void* mesh_up(void*, ConnSlot*, ServeMeshSendFn) {
    std::lock_guard<std::mutex> lk(g_mesh.mu);
    g_mesh.ups++;
    return &g_handle;
}
// Copies the payload so that it stays readable after the hook returns.
void mesh_msg(void*, void*, const char* cmd, const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> lk(g_mesh.mu);
    g_mesh.msgs.push_back({cmd, std::vector<uint8_t>(p, p + n)});
}
void mesh_down(void*, void*) {
    std::lock_guard<std::mutex> lk(g_mesh.mu);
    g_mesh.downs++;
}

class ServerTest : public ::testing::Test {
protected:
    // The server's state lives in globals (bans, the header floor, the self-seed flag, peer
    // heights, the mempool, the instance mark), so each test resets them and saves the mark for
    // TearDown to restore.
    void SetUp() override {
        char t[] = "/tmp/vantor_srv_XXXXXX";
        // mkdtemp fills the template in place; the result holds both the index database and the
        // serve store.
        dir_ = mkdtemp(t);
        db_ = dir_ + "/regtest.db";
        g_now = 1700000000;
        pretend("");
        net_policy_ban_reset();
        idx_serve_hdr_floor = 0;
        idx_self_seed = 0;
        idx_peer_height_reset();
        mempool_reset();
        saved_mark_ = idx_hvnet_mark;
        {
            std::lock_guard<std::mutex> lk(g_mesh.mu);
            g_mesh.ups = g_mesh.downs = 0;
            g_mesh.msgs.clear();
        }
    }
    void TearDown() override {
        // The server thread is stopped before the directory goes, because it works on files inside
        // it.
        stop();
        idx_hvnet_mark = saved_mark_;
        fs::remove_all(dir_);
    }

    void store(const std::vector<ForgeBytes>& blocks) {
        // Blocks go into the serve store file derived from db_, the database path handed to
        // idx_serve; the handle closes when store returns.
        ServeStorePtr st = serve_store_open(serve_store_path(db_, "regtest"));
        ASSERT_TRUE(st);
        serve_store_begin(st.get());
        for (size_t i = 0; i < blocks.size(); i++) {
            const int64_t h = int64_t(i) + 1;
            const Hash256 hash = hash_of(blocks[i]);
            // Heights start at 1, and the last argument repeats the height.
            serve_store_put(st.get(), h, hash.data(), blocks[i].data(), blocks[i].data(), blocks[i].size(), h);
        }
        ASSERT_EQ(serve_store_commit(st.get()), 1);
    }

    // Binds and dials only on loopback, listens on any free port, polls every 20 ms, and uses the
    // test clock and the peer-name hook so that tests control time and the host the server sees.
    ServeOptions options() const {
        ServeOptions o;
        o.mark = "/orbalt-";
        o.bind_host = "127.0.0.1";
        o.listen_any_port = true;
        o.dial_loopback_only = true;
        o.poll_ms = 20;
        o.clock = test_clock;
        o.peer_name = pretend_peer;
        return o;
    }

    // opt_ is a member because the server thread gets a pointer to it, which must stay valid until
    // stop joins.
    void start(const ServeOptions& o, const std::string& seeds = "", int port = 0,
               const ServeHooks* hooks = nullptr) {
        stop();
        opt_ = o;
        stop_ = false;
        const std::string db = db_;
        th_ = std::thread([this, db, seeds, port, hooks] {
            // rc_ is written by the thread and read only after the join in stop.
            rc_ = idx_serve("regtest", db.c_str(), port, seeds.c_str(), &stop_, hooks, &opt_);
        });
        // Waits for listen status 1 with a non-zero port and keeps that port for client().
        ASSERT_TRUE(wait_for([&] {
            int st = 0, p = 0, e = 0;
            idx_serve_listen_status(&st, &p, &e);
            port_ = uint16_t(p);
            return st == 1 && p != 0;
        }));
    }
    void start() { start(options()); }

    // With no running thread it does nothing, so TearDown and start may call it freely; a server
    // stopped by request must return 0.
    void stop() {
        if (!th_.joinable()) return;
        stop_ = true;
        th_.join();
        EXPECT_EQ(rc_, 0);
    }

    // A handshaked client.
    std::unique_ptr<FakeClient> client(const std::string& agent = "/fake-client:1.0/", int32_t height = 0) {
        auto c = std::make_unique<FakeClient>(regtest()->magic);
        EXPECT_TRUE(c->connect(port_));
        EXPECT_TRUE(c->handshake(agent, height));
        return c;
    }

    // Moves the test clock. The server reads the clock once per loop turn, so
    // a message sent right after the move may still be handled at the old
    // time: one round trip makes sure the next message meets a turn at the
    // new time.
    void advance(FakeClient* c, int64_t seconds) {
        g_now += seconds;
        EXPECT_TRUE(c->barrier());
    }

    // What the server answers to one message (everything before the pong).
    std::vector<FakeMsg> ask(FakeClient* c, const char* cmd, const std::vector<uint8_t>& payload) {
        std::vector<FakeMsg> got;
        EXPECT_TRUE(c->send(cmd, payload));
        EXPECT_TRUE(c->barrier(&got));
        return got;
    }

    std::string dir_, db_;
    const char* saved_mark_ = nullptr;
    ServeOptions opt_;
    std::atomic<bool> stop_{false};
    std::thread th_;
    int rc_ = -1;
    uint16_t port_ = 0;
};

// ---- requests -------------------------------------------------------------------------

TEST_F(ServerTest, HeadersFollowTheLocator) {
    // 2050 blocks, so a reply can reach the 2000-header cap.
    const std::vector<ForgeBytes> chain = forged(2050);
    store(chain);
    start();
    auto c = client();
    // The handshake reply carries the limited service bit.
    EXPECT_EQ(c->server_services & SERVE_SVC_LIMITED, SERVE_SVC_LIMITED);
    // h(n) is the hash of the block at height n.
    const auto h = [&](int64_t height) { return hash_of(chain[size_t(height - 1)]); };
    const Hash256 unknown = junk_hash(0x77);
    // Replies start at the located height plus one and end at 2000 entries or at the stop hash; an
    // unknown stop hash sets no end.
    struct Case {
        const char* name;
        std::vector<Hash256> locator;
        bool with_stop;
        Hash256 stop;
        int64_t floor;
        std::vector<int64_t> want;   // empty: no reply
    } cases[] = {
        {"after the located height, at most 2000", {h(10), h(5)}, false, {}, 0, range(11, 2010)},
        {"first known entry wins", {unknown, h(2040), h(3)}, false, {}, 0, range(2041, 2050)},
        {"stop hash ends the reply", {h(10)}, true, h(14), 0, range(11, 14)},
        {"unknown stop hash is no limit", {h(2045)}, true, unknown, 0, range(2046, 2050)},
        {"nothing known: from the lowest stored", {unknown}, false, {}, 0, range(1, 2000)},
        {"nothing known below a floor: no reply", {unknown}, false, {}, 1, {}},
        {"at the tip: no reply", {h(2050)}, false, {}, 0, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A floor of 1 leaves an unlocatable request unanswered instead of serving from height 1.
        idx_serve_hdr_floor = k.floor;
        const auto got = ask(c.get(), "getheaders", fc_locator(k.locator, k.with_stop ? &k.stop : nullptr));
        if (k.want.empty()) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].command, "headers");
        EXPECT_EQ(heights_of(fc_headers_hashes(got[0].payload), chain), k.want);
        // 80-byte header and a zero transaction count per entry.
        const size_t n = k.want.size();
        // Worked size: 10 headers give 1 + 810 bytes and 2000 give 3 + 162000, because a count of
        // 253 or more takes a 0xFD marker and two bytes.
        EXPECT_EQ(got[0].payload.size(), (n < 253 ? 1 : 3) + 81 * n);
    }
    // Restores the global floor.
    idx_serve_hdr_floor = 0;
}

TEST_F(ServerTest, MergedMinedHeadersKeepTheirProof) {
    // Three consecutive merged-mined Dogecoin header records.
    const std::vector<uint8_t> bytes = read_file(std::string(VANTOR_FIXTURES) + "/auxpow/auxpow-headers-400000-400002.bin");
    std::vector<std::vector<uint8_t>> recs;
    // Splits the fixture by each record's own length from p2p_header_len; a record of 80 bytes or
    // less fails the test, which also keeps the loop advancing.
    for (size_t off = 0; off < bytes.size();) {
        const size_t n = p2p_header_len(bytes.data() + off, bytes.size() - off);
        ASSERT_GT(n, 80u);
        recs.emplace_back(bytes.begin() + long(off), bytes.begin() + long(off + n));
        off += n;
    }
    ASSERT_EQ(recs.size(), 3u);
    {
        // Written outside any batch; the handle closes at the end of this block, before the server
        // starts.
        ServeStorePtr st = serve_store_open(serve_store_path(db_, "regtest"));
        for (size_t i = 0; i < recs.size(); i++) {
            Hash256 h;
            idx_sha256d(recs[i].data(), 80, h.data());
            serve_store_put(st.get(), int64_t(i) + 1, h.data(), recs[i].data(), recs[i].data(), recs[i].size(),
                            int64_t(i) + 1);
        }
    }
    start();
    auto c = client();
    Hash256 first;
    idx_sha256d(recs[0].data(), 80, first.data());
    // Locating the first record serves the two after it, each with its full proof bytes.
    const auto got = ask(c.get(), "getheaders", fc_locator({first}));
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::vector<uint8_t>> served;
    EXPECT_EQ(fc_headers_hashes(got[0].payload, &served).size(), 2u);
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[0], recs[1]);
    EXPECT_EQ(served[1], recs[2]);
    // One count byte, then each record followed by its one-byte zero transaction count.
    EXPECT_EQ(got[0].payload.size(), 1 + recs[1].size() + 1 + recs[2].size() + 1);
}

TEST_F(ServerTest, GetblocksOnlyFromTheWindow) {
    const std::vector<ForgeBytes> chain = forged(400);   // the window keeps 112..400
    store(chain);
    start();
    auto c = client();
    const auto h = [&](int64_t height) { return hash_of(chain[size_t(height - 1)]); };
    // A locator at floor minus one (111) gets the whole 289-block window, below the 500 cap, while
    // 110 or an unknown hash gets nothing. With 400 blocks the starting block locates at height 0,
    // below the window.
    struct Case {
        const char* name;
        std::vector<Hash256> locator;
        bool with_stop;
        Hash256 stop;
        std::vector<int64_t> want;
    } cases[] = {
        {"right below the window", {h(111)}, false, {}, range(112, 400)},
        {"inside the window, at most 500", {h(300)}, false, {}, range(301, 400)},
        {"stop hash", {h(300)}, true, h(305), range(301, 305)},
        {"below the window floor - 1: no reply", {h(110)}, false, {}, {}},
        {"unknown locator: no reply", {junk_hash(1)}, false, {}, {}},
        {"the chain's starting block, below the window: no reply", {regtest()->start_hash}, false, {}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto got = ask(c.get(), "getblocks", fc_locator(k.locator, k.with_stop ? &k.stop : nullptr));
        if (k.want.empty()) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].command, "inv");
        // Only block-type inv entries are mapped to heights.
        EXPECT_EQ(heights_of(fc_inv_hashes(got[0].payload, P2P_INV_BLOCK), chain), k.want);
    }
}

// A fresh node's locator holds only the chain's starting block, which is
// never stored: it still locates, at the starting height.
TEST_F(ServerTest, FreshNodeLocatorStartsAtTheFirstBlock) {
    const std::vector<ForgeBytes> chain = forged(20);
    store(chain);
    start();
    auto c = client();
    // With 20 blocks the window covers heights 1..20, so locating at height 0 returns all of them.
    auto got = ask(c.get(), "getblocks", fc_locator({regtest()->start_hash}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(heights_of(fc_inv_hashes(got[0].payload, P2P_INV_BLOCK), chain), range(1, 20));
    // The unknown first entry is skipped, and getheaders also locates the start hash at height 0.
    got = ask(c.get(), "getheaders", fc_locator({junk_hash(2), regtest()->start_hash}));
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::vector<uint8_t>> served;
    EXPECT_EQ(fc_headers_hashes(got[0].payload, &served).size(), 20u);
}

TEST_F(ServerTest, GetdataServesTheWindowWithinTheBudget) {
    const std::vector<ForgeBytes> chain = forged(300);   // window 12..300
    store(chain);
    start();
    auto c = client();
    std::vector<Hash256> want = {hash_of(chain[4])};     // height 5: out of the window
    for (int64_t h = 100; h < 120; h++) want.push_back(hash_of(chain[size_t(h - 1)]));
    // 21 items: height 5, then heights 100..119.
    std::vector<uint8_t> req = fc_inv(P2P_INV_BLOCK, want);
    auto got = ask(c.get(), "getdata", req);
    // The out-of-window item is skipped without spending budget, and the first 16 in-window items,
    // heights 100..115, come back in request order.
    ASSERT_EQ(got.size(), 16u);   // 16 blocks per window
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].command, "block");
        EXPECT_EQ(got[i].payload, chain[99 + i]);
    }
    const std::vector<uint8_t> one = fc_inv(P2P_INV_BLOCK, {hash_of(chain[119])});
    // 9 s after the first request the block budget is still spent, so height 120 gets nothing; one
    // second later a new window serves it.
    advance(c.get(), 9);   // the same window
    EXPECT_TRUE(ask(c.get(), "getdata", one).empty());
    advance(c.get(), 1);   // a new one
    got = ask(c.get(), "getdata", one);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, chain[119]);

    // At most 128 items of one message are served, whatever the budget.
    ServeOptions o = options();
    // A budget far above the request leaves the per-message cap as the limit: 200 items are asked
    // for and 128 served.
    o.budget_blocks = 1000;
    // start stops the first server, and the new client connects to the new one.
    start(o);
    c = client();
    want.clear();
    for (int64_t h = 12; h < 212; h++) want.push_back(hash_of(chain[size_t(h - 1)]));
    got = ask(c.get(), "getdata", fc_inv(P2P_INV_BLOCK, want));
    EXPECT_EQ(got.size(), 128u);
}

TEST_F(ServerTest, InvAsksForWhatIsMissing) {
    const std::vector<ForgeBytes> chain = forged(20);
    store(chain);
    // A refused transaction is remembered as seen and not fetched again.
    ForgeTx dust;
    // 999999 is the amount the relay test rejects as a dust output.
    dust.spend_key(forge_key(1)).pay_key(forge_key(2).hash, 999999);
    const ForgeBytes dust_raw = dust.build();
    // The mempool refuses it before the server starts.
    ASSERT_EQ(mempool_accept(dust_raw.data(), dust_raw.size(), nullptr, nullptr, 0), 0);
    start();
    auto c = client();
    std::vector<uint8_t> inv;
    // Count 5 as a one-byte varint, then each entry as a little-endian 4-byte type and a 32-byte
    // hash.
    put_varint(&inv, 5);
    const auto entry = [&](uint32_t type, const Hash256& h) {
        for (int i = 0; i < 4; i++) inv.push_back(uint8_t(type >> (8 * i)));
        inv.insert(inv.end(), h.begin(), h.end());
    };
    entry(P2P_INV_TX, junk_hash(0x11));
    entry(P2P_INV_BLOCK, hash_of(chain[14]));   // known: height 15
    entry(P2P_INV_BLOCK, junk_hash(0x22));
    entry(P2P_INV_TX, dust.txid());
    entry(P2P_INV_TX, junk_hash(0x33));
    const auto got = ask(c.get(), "inv", inv);
    // A single getdata lists only the unknown items, the transactions first in announced order and
    // then the block; the known block and the refused transaction are left out.
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].command, "getdata");
    std::vector<P2pInv> items;
    ASSERT_EQ(p2p_inv_read(got[0].payload.data(), got[0].payload.size(), &items, 10), 3);
    EXPECT_EQ(items[0].type, P2P_INV_TX);
    EXPECT_EQ(items[0].hash, junk_hash(0x11));
    EXPECT_EQ(items[1].type, P2P_INV_TX);
    EXPECT_EQ(items[1].hash, junk_hash(0x33));
    EXPECT_EQ(items[2].type, P2P_INV_BLOCK);
    EXPECT_EQ(items[2].hash, junk_hash(0x22));
    // The known block raised the peer's height.
    g_now += 1;
    // Block 15 is known to the store, so announcing it makes 15 the best peer height.
    EXPECT_TRUE(wait_for([] { return idx_serve_best_height() == 15; }));
}

TEST_F(ServerTest, PushedBlocksAreStagedOnce) {
    ForgeChain fc = ForgeChain::regtest();
    fc.add_empty(10);
    store(fc.blocks);
    // Heights 11..13 are forged after only 10 blocks are stored, so the server has nothing above
    // height 10.
    const ForgeBytes b11 = fc.add_block();
    const ForgeBytes b12 = fc.add_block();
    ForgeBytes bad13 = fc.add_block();
    // Header bytes 36..67 hold the merkle root, so flipping byte 40 breaks only that root.
    bad13[40] ^= 1;   // merkle root no longer matches
    // A separate chain built on a junk parent hash, so its block's parent is neither stored nor
    // staged.
    ForgeChain other(junk_hash(0x5A), 500, 1296700000);
    const ForgeBytes orphan = other.add_block();
    start();
    auto c = client();
    struct Step {
        const char* name;
        const ForgeBytes* block;
        uint64_t staged;   // increase of the stage sequence
    } steps[] = {
        {"extends the serve tip", &b11, 1},
        {"the same block again", &b11, 0},
        {"extends a staged block", &b12, 1},
        {"unknown parent", &orphan, 0},
        {"broken merkle root", &bad13, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // The stage sequence must rise by the step's count; no pushed block gets a reply in any
        // case.
        const uint64_t before = idx_serve_stage_seq.load();
        EXPECT_TRUE(ask(c.get(), "block", *s.block).empty());
        EXPECT_EQ(idx_serve_stage_seq.load() - before, s.staged);
    }
    ServeStorePtr st = serve_store_open(serve_store_path(db_, "regtest"));
    // b11 and b12 are the two blocks still pending.
    EXPECT_EQ(serve_store_stage_pending(st.get()), 2);
}

TEST_F(ServerTest, AddressesAreLearnedAndShared) {
    start();
    auto a = client();
    EXPECT_TRUE(ask(a.get(), "addr", fc_addr({"198.51.100.7:22556", "192.168.1.5:22556", "203.0.113.40:7"})).empty());
    auto b = client();
    auto got = ask(b.get(), "getaddr", {});
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].command, "addr");
    std::vector<std::string> seen;
    const auto& p = got[0].payload;
    ASSERT_GE(p.size(), 1u);
    // Each record takes 30 bytes: 4 of time, 8 of services, 16 of address with the IPv4 in the
    // last 4 (offsets 24..27), then a big-endian port. The count is read as one byte, and the
    // bound keeps reads inside the payload.
    for (size_t i = 0; i < p[0] && 1 + (i + 1) * 30 <= p.size(); i++) {
        const uint8_t* r = p.data() + 1 + i * 30;
        char t[32];
        std::snprintf(t, sizeof t, "%u.%u.%u.%u:%u", r[24], r[25], r[26], r[27], unsigned(r[28]) << 8 | r[29]);
        seen.push_back(t);
    }
    // Sorting makes the check independent of the order of the reply.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"198.51.100.7:22556", "203.0.113.40:7"}));
    // One answer per little while: the table is not queried for every ask.
    EXPECT_TRUE(ask(b.get(), "getaddr", {}).empty());
}

TEST_F(ServerTest, NewBlocksAreAnnouncedUnlessTheJumpIsLarge) {
    ForgeChain fc = ForgeChain::regtest();
    fc.add_empty(60);
    const std::vector<ForgeBytes>& chain = fc.blocks;
    store(std::vector<ForgeBytes>(chain.begin(), chain.begin() + 10));
    start();
    auto c = client();
    ServeStorePtr st = serve_store_open(serve_store_path(db_, "regtest"));
    // Writes heights from the current tip plus one up to top while the server runs, outside any
    // batch.
    const auto connect_to = [&](int64_t top) {   // as block connection writes them
        for (int64_t h = serve_store_tip(st.get()) + 1; h <= top; h++) {
            const ForgeBytes& b = chain[size_t(h - 1)];
            const Hash256 hash = hash_of(b);
            serve_store_put(st.get(), h, hash.data(), b.data(), b.data(), b.size(), h);
        }
    };
    // Steps of one or two blocks are announced in height order; the jump from 12 to 52 announces
    // nothing.
    struct Step {
        const char* name;
        int64_t tip;
        std::vector<int64_t> announced;
    } steps[] = {
        {"two new blocks", 12, {11, 12}},
        {"a jump of 40 is a catch-up, not news", 52, {}},
        {"after the jump, the next block", 53, {53}},
        {"nothing new", 53, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        connect_to(s.tip);
        // Moves the clock so that a loop turn at a new time follows the writes.
        g_now += 2;
        // The turn that takes the new time announces before it reads the
        // next ping, but the first pong may come from the turn before it:
        // what that turn sent arrives before the second pong.
        std::vector<FakeMsg> got;
        ASSERT_TRUE(c->barrier(&got));
        ASSERT_TRUE(c->barrier(&got));
        std::vector<int64_t> heights;
        for (const FakeMsg& m : got)
            if (m.command == "inv")
                for (int64_t h : heights_of(fc_inv_hashes(m.payload, P2P_INV_BLOCK), chain)) heights.push_back(h);
        EXPECT_EQ(heights, s.announced);
    }
}

TEST_F(ServerTest, FramesUpToTheLimitAreRead) {
    start();
    // The largest payload there is comes through whole (and is echoed).
    auto c = client();
    // P2P_MAX_PAYLOAD bytes in a repeating pattern, so a cut or reordered echo would not match.
    std::vector<uint8_t> big(P2P_MAX_PAYLOAD);
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 7);
    ASSERT_TRUE(c->send("ping", big));
    FakeMsg pong;
    ASSERT_TRUE(c->expect("pong", &pong));
    EXPECT_EQ(pong.payload, big);

    struct Case {
        const char* name;
        uint32_t len;
        bool bad_magic;
    } cases[] = {
        {"a length one past the limit", P2P_MAX_PAYLOAD + 1, false},
        {"another network's magic", 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto d = client();
        uint8_t hdr[P2P_HEADER_LEN];
        const uint8_t other[4] = {0xc0, 0xc0, 0xc0, 0xc0};
        // Builds the header of an empty ping, then overwrites the little-endian length at offset
        // 16; the checksum still matches an empty payload and no body follows.
        p2p_frame_header(hdr, k.bad_magic ? other : regtest()->magic, "ping", nullptr, 0);
        for (int i = 0; i < 4; i++) hdr[16 + i] = uint8_t(k.len >> (8 * i));
        ASSERT_TRUE(d->send_raw(hdr, sizeof hdr));
        // A length past the limit or a foreign magic makes the server close the connection.
        EXPECT_TRUE(d->wait_closed());
    }
}

// ---- abuse ----------------------------------------------------------------------------

std::vector<uint8_t> locator_of(size_t n) { return fc_locator(std::vector<Hash256>(n, junk_hash(9))); }
// Drops the last byte, so the final 32-byte entry, the stop hash, is incomplete.
std::vector<uint8_t> cut_last(std::vector<uint8_t> v) {
    v.pop_back();
    return v;
}

TEST_F(ServerTest, FloodsCostScoreThenTheConnection) {
    store(forged(5));
    start();
    // 0xFD 0x51 0xC3 decodes as 50001 and 0xFD 0xE9 0x03 as 1001, each one past its limit.
    struct Case {
        const char* name;
        const char* cmd;
        std::vector<uint8_t> payload;
        int points;
    } cases[] = {
        {"getheaders locator above 2000", "getheaders", locator_of(2001), 10},
        {"getblocks locator above 2000", "getblocks", locator_of(2001), 10},
        {"getheaders locator without its stop hash", "getheaders",
         cut_last(locator_of(3)), 10},
        {"inv count above 50000", "inv", {0xFD, 0x51, 0xC3}, 20},
        {"getdata count above 50000", "getdata", {0xFD, 0x51, 0xC3}, 20},
        {"addr count above 1000", "addr", {0xFD, 0xE9, 0x03}, 20},
        {"inv holding fewer entries than its count", "inv", std::vector<uint8_t>(1 + 36 * 2, 0), 20},
        {"getdata holding fewer entries than its count", "getdata", {0x07, 1, 0, 0, 0}, 20},
        {"addr holding fewer records than its count", "addr", {0x03}, 20},
        {"headers holding fewer entries than its count", "headers", std::vector<uint8_t>(1 + 81, 0), 20},
    };
    // Counts are set after initialisation: the inv claims 3 entries but holds 72 bytes, two
    // 36-byte entries, and the headers message claims 2 but holds a single 81-byte entry.
    cases[6].payload[0] = 3;
    cases[9].payload[0] = 2;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = client();
        // below is the largest count with below*points <= SERVE_SCORE_BAN-1, so these messages
        // stay under the ban score and the next one reaches it.
        const int below = (SERVE_SCORE_BAN - 1) / k.points;
        for (int i = 0; i < below; i++) ASSERT_TRUE(c->send(k.cmd, k.payload));
        ASSERT_TRUE(c->barrier());   // still served
        ASSERT_TRUE(c->send(k.cmd, k.payload));
        EXPECT_TRUE(c->wait_closed());
        // A loopback peer is cut off, not banned: another local peer (or the
        // same one again) is still welcome.
        auto again = client();
        EXPECT_TRUE(again->barrier());
    }
    // After all the cases the loopback address has no ban entry.
    EXPECT_EQ(net_policy_banned("127.0.0.1", g_now), 0);
}

TEST_F(ServerTest, MisbehavingHostIsBannedForADay) {
    start();
    pretend("203.0.113.9");
    auto c = client();
    // Ten oversized locators get the connection closed and the pretended host banned.
    for (int i = 0; i < 10; i++) ASSERT_TRUE(c->send("getheaders", locator_of(2001)));
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(net_policy_banned("203.0.113.9", g_now), 1);

    // A plain FakeClient is used because client() expects a handshake; the banned host's
    // connection is closed without one.
    FakeClient refused(regtest()->magic);
    ASSERT_TRUE(refused.connect(port_));
    EXPECT_TRUE(refused.wait_closed());
    pretend("203.0.113.10");   // another host is not affected
    auto other = client();
    EXPECT_TRUE(other->barrier());

    pretend("203.0.113.9");
    // 86400 s after the ban it no longer holds, as BanListAndBudget also checks.
    g_now += 86400;            // the ban has run out
    auto back = client();
    EXPECT_TRUE(back->barrier());
}

TEST_F(ServerTest, InboundConnectionsPerHostAreCapped) {
    start();
    // Three connections from one remote host are served, the fourth is not.
    pretend("203.0.113.7");
    std::vector<std::unique_ptr<FakeClient>> kept;
    // SERVE_INBOUND_PER_HOST connections from one pretended host all complete their handshake; the
    // next connection is closed.
    for (int i = 0; i < SERVE_INBOUND_PER_HOST; i++) kept.push_back(client());
    FakeClient fourth(regtest()->magic);
    ASSERT_TRUE(fourth.connect(port_));
    EXPECT_TRUE(fourth.wait_closed());
    for (auto& k : kept) EXPECT_TRUE(k->barrier());

    // On loopback "one address" is host and port, and every local client
    // comes from its own port: local nodes and tools are not capped.
    pretend("");
    std::vector<std::unique_ptr<FakeClient>> local;
    for (int i = 0; i < SERVE_INBOUND_PER_HOST + 2; i++) local.push_back(client());
    for (auto& k : local) EXPECT_TRUE(k->barrier());
}

TEST_F(ServerTest, SilentConnectionsAreDropped) {
    start();
    // Inbound without a handshake: 61 s after the accept.
    FakeClient mute(regtest()->magic);
    ASSERT_TRUE(mute.connect(port_));
    // Waits until the server lists the unhandshaked inbound slot, so the 61 s are counted from an
    // accept that has happened.
    ASSERT_TRUE(wait_for([] {
        for (const ConnSnapshot& s : snapshot())
            if (s.socket_open && !s.outbound && !s.handshaked) return true;
        return false;
    }));
    g_now += 61;
    EXPECT_TRUE(mute.wait_closed());

    // Handshaked but silent: a ping after 121 s, dropped after 600 s.
    auto quiet = client();
    ASSERT_TRUE(quiet->barrier());   // the handshake is complete on both sides
    quiet->answer_pings = false;
    g_now += 121;
    FakeMsg ping;
    // The server's keep-alive ping carries an 8-byte payload.
    ASSERT_TRUE(quiet->expect("ping", &ping));
    EXPECT_EQ(ping.payload.size(), 8u);
    // 121 + 480 gives 601 s of silence, past 600 s.
    g_now += 480;
    EXPECT_TRUE(quiet->wait_closed());
}

TEST_F(ServerTest, InboundHandshakeHasAnAbsoluteDeadline) {
    start();
    // A byte now and then keeps the connection from ever being silent; the
    // handshake must still be done 20 s after the accept.
    FakeClient drip(regtest()->magic);
    ASSERT_TRUE(drip.connect(port_));
    ASSERT_TRUE(wait_for([] {
        for (const ConnSnapshot& s : snapshot())
            if (s.socket_open && !s.outbound && !s.handshaked) return true;
        return false;
    }));
    for (int i = 0; i < 3; i++) {
        g_now += 6;
        // Sends byte i of the magic every 6 s; by the end 24 s have passed since the accept,
        // although no gap exceeded 6 s.
        ASSERT_TRUE(drip.send_raw(regtest()->magic + i, 1));
    }
    g_now += 6;
    EXPECT_TRUE(drip.wait_closed());
}

TEST_F(ServerTest, OutboundWithoutHandshakeFailsAndRetries) {
    // A peer that accepts and never speaks.
    UniqueFd lst = hvnet_bind_loopback(SOCK_STREAM, 0);
    ASSERT_TRUE(lst.valid());
    ASSERT_EQ(hvnet_listen(lst.get(), 4), 0);
    const uint16_t port = hvnet_local_port(lst.get());
    start(options(), "127.0.0.1:" + std::to_string(port));
    pollfd p{lst.get(), POLLIN, 0};
    ASSERT_EQ(hvnet_poll(&p, 1, 10000), 1);
    UniqueFd conn(hvnet_accept(lst.get(), nullptr, nullptr));
    ASSERT_TRUE(conn.valid());
    uint8_t hdr[24];
    // read_n returning 1 means the 24-byte header of the server's version arrived in time.
    ASSERT_EQ(read_n(conn.get(), hdr, 24, 10000, 0), 1);   // its version
    // 16 s without an answer to its version makes the server give up.
    g_now += 16;
    // The server gives up: the socket closes.
    uint8_t rest[512];
    int64_t end = platform_mono_ms() + 10000;
    ssize_t r = 1;
    // Reads until end of file or an error, or for 10 s of wall time; r of 0 means the server
    // closed its side.
    while (r > 0 && platform_mono_ms() < end) {
        pollfd q{conn.get(), POLLIN, 0};
        if (hvnet_poll(&q, 1, 100) == 1) r = hvnet_read(conn.get(), rest, sizeof rest);
    }
    EXPECT_EQ(r, 0);
    // A configured seed is kept and tried again 15 s later.
    g_now += 1;
    // The seed keeps a slot with its socket closed and a retry in 1..15 s.
    ASSERT_TRUE(wait_for([&] {
        for (const ConnSnapshot& s : snapshot())
            if (s.outbound && s.dial_port == port && !s.socket_open && s.retry_in > 0 && s.retry_in <= 15)
                return true;
        return false;
    }));
    g_now += 20;
    // 20 s later the listener sees a new connection attempt.
    ASSERT_EQ(hvnet_poll(&p, 1, 10000), 1);
}

// ---- dialing ---------------------------------------------------------------------------

TEST_F(ServerTest, ConfiguredSeedOfOurKindIsHeld) {
    // A node of our kind at a configured seed address.
    UniqueFd lst = hvnet_bind_loopback(SOCK_STREAM, 0);
    ASSERT_TRUE(lst.valid());
    ASSERT_EQ(hvnet_listen(lst.get(), 4), 0);
    const uint16_t port = hvnet_local_port(lst.get());
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    start(options(), addr);
    pollfd p{lst.get(), POLLIN, 0};
    ASSERT_EQ(hvnet_poll(&p, 1, 10000), 1);
    FakeClient seed(regtest()->magic);
    seed.adopt(hvnet_accept(lst.get(), nullptr, nullptr));
    // The agent begins with the server's mark /orbalt-, which makes this seed a node of our kind;
    // it reports height 7.
    ASSERT_TRUE(seed.handshake("/orbalt-desktop:0.2.3/", 7));
    ASSERT_TRUE(wait_for([&] {
        for (const ConnSnapshot& s : snapshot())
            if (s.outbound && s.handshaked && s.peer_height == 7) return true;
        return false;
    }));
    // A seed is held when asked for by host:port or by host alone, but not for another port or
    // another host.
    struct Case {
        std::string host;
        int held;
    } cases[] = {
        {addr, 1},
        {"127.0.0.1", 1},   // no port given: the host alone
        {"127.0.0.1:" + std::to_string(port + 1), 0},   // another local node
        {"127.0.0.2:" + std::to_string(port), 0},
    };
    for (const Case& k : cases) EXPECT_EQ(idx_serve_peer_held(k.host.c_str()), k.held) << k.host;
    EXPECT_EQ(idx_serve_best_height(), 7);
    // The sync driver sees the same through its hook.
    EXPECT_EQ(idx_sync_peer_held("127.0.0.1", port), 1);
    EXPECT_EQ(idx_sync_peer_held("127.0.0.1", uint16_t(port + 1)), 0);
    stop();
    // Stopping the server empties every slot and releases the hold.
    EXPECT_TRUE(snapshot().empty());
    EXPECT_EQ(idx_sync_peer_held("127.0.0.1", port), 0);
}

TEST_F(ServerTest, PlainConfiguredSeedIsLeftToTheSyncDriver) {
    FakePeer peer(regtest()->magic);
    ASSERT_TRUE(peer.listening());
    // The fake peer serves 7 forged blocks after the start hash.
    peer.set_chain(regtest()->start_hash, 0, forged(7));
    start(options(), peer.addr());
    ASSERT_TRUE(wait_for([&] { return peer.connections.load() == 1; }));
    // After one connection the server frees the slot.
    ASSERT_TRUE(wait_for([] { return snapshot().empty(); }));
    EXPECT_EQ(idx_sync_peer_held("127.0.0.1", peer.port()), 0);
    // Neither redialed nor taken as an extra chain peer later on.
    auto c = client();
    // Handshake done before the clock jumps past the 20 s handshake deadline.
    ASSERT_TRUE(c->barrier());
    g_now += 60;
    ASSERT_TRUE(c->barrier());   // a loop turn at the new time has run
    ASSERT_TRUE(c->barrier());   // and published its snapshot
    // No outbound slot appears after the clock move.
    for (const ConnSnapshot& s : snapshot()) EXPECT_FALSE(s.outbound) << s.dial_host;
}

TEST_F(ServerTest, DialingOurselvesIsRecognised) {
    UniqueFd probe = hvnet_bind_loopback(SOCK_STREAM, 0);
    ASSERT_TRUE(probe.valid());
    const uint16_t port = hvnet_local_port(probe.get());
    // Frees the probe's port so that the server can listen there and be given its own address as
    // the seed.
    probe.reset();
    ServeOptions o = options();
    o.listen_any_port = false;
    start(o, "127.0.0.1:" + std::to_string(port), port);
    // idx_self_seed becomes 1 once the seed turns out to be this server.
    ASSERT_TRUE(wait_for([] { return idx_self_seed.load() == 1; }));
    // Both ends of the self-connection are let go, the seed included.
    ASSERT_TRUE(wait_for([] { return snapshot().empty(); }));
}

TEST_F(ServerTest, ConfiguredSeedAtOurOwnAddressIsStillDialed) {
    // What peers say our address is must not cost the operator a seed: a
    // real self-connection is recognised by the nonce instead.
    UniqueFd lst = hvnet_bind_loopback(SOCK_STREAM, 0);
    ASSERT_TRUE(lst.valid());
    ASSERT_EQ(hvnet_listen(lst.get(), 4), 0);
    const uint16_t port = hvnet_local_port(lst.get());
    net_self_ip_set("127.0.0.1");
    start(options(), "127.0.0.1:" + std::to_string(port));
    pollfd p{lst.get(), POLLIN, 0};
    EXPECT_EQ(hvnet_poll(&p, 1, 10000), 1);
    // Cleared so later tests do not see it.
    net_self_ip_set("");
}

// ---- the mesh ---------------------------------------------------------------------------

TEST_F(ServerTest, MeshPeersAreRecognisedByTheInstanceMark) {
    // Mesh mark for this test; TearDown restores the saved one.
    idx_hvnet_mark = "/halvik-";
    {
        IndexDbPtr db = idx_db_open(db_);
        // A peer row with a mesh agent, written before the server starts.
        idx_db_peer_seen(db.get(), "198.51.100.20:22556", 0, "/halvik-desktop:0.2.3/", g_now);
    }
    ServeHooks hooks;
    hooks.up = mesh_up;
    hooks.msg = mesh_msg;
    hooks.down = mesh_down;
    ServeOptions o = options();
    o.mark = "/halvik-";
    start(o, "", 0, &hooks);

    // A peer of our kind is asked for its mesh peers right away.
    auto ours = client("/halvik-desktop:0.2.3/");
    // A client whose agent begins with the mark is sent hvgetaddr first.
    ASSERT_TRUE(ours->expect("hvgetaddr"));
    auto got = ask(ours.get(), "hvgetaddr", {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, "hvaddr");
    // One count byte and one 30-byte record.
    EXPECT_EQ(got[0].payload.size(), 1u + 30u);
    EXPECT_TRUE(ask(ours.get(), "hvaddr", fc_addr({"198.51.100.21:22556"})).empty());
    // hvzinv reaches the msg hook as zinv, the prefix removed and the payload unchanged.
    EXPECT_TRUE(ask(ours.get(), "hvzinv", {1, 2, 3}).empty());
    {
        std::lock_guard<std::mutex> lk(g_mesh.mu);
        EXPECT_EQ(g_mesh.ups, 1);
        ASSERT_EQ(g_mesh.msgs.size(), 1u);
        EXPECT_EQ(g_mesh.msgs[0].first, "zinv");
        EXPECT_EQ(g_mesh.msgs[0].second, (std::vector<uint8_t>{1, 2, 3}));
    }
    {
        IndexDbPtr db = idx_db_open(db_);
        std::vector<std::string> fresh;
        // Only the address learned from hvaddr is reported as new, not the row written before
        // start.
        idx_db_peers_hvnet_new(db.get(), &fresh, 10, 0);
        EXPECT_EQ(fresh, std::vector<std::string>{"198.51.100.21:22556"});
    }

    // Another network's mark is a plain coin peer here.
    auto foreign = client("/orbalt-desktop:0.2.3/");
    std::vector<FakeMsg> before;
    ASSERT_TRUE(foreign->barrier(&before));
    EXPECT_TRUE(before.empty());   // no hvgetaddr
    EXPECT_TRUE(ask(foreign.get(), "hvgetaddr", {}).empty());
    EXPECT_TRUE(ask(foreign.get(), "hvzinv", {4}).empty());
    {
        std::lock_guard<std::mutex> lk(g_mesh.mu);
        EXPECT_EQ(g_mesh.ups, 1);
        EXPECT_EQ(g_mesh.msgs.size(), 1u);
    }
    // Closing the mesh client calls the down hook once.
    ours->close();
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> lk(g_mesh.mu);
        return g_mesh.downs == 1;
    }));
}

// ---- transaction relay -------------------------------------------------------------------

TEST_F(ServerTest, StandardTransactionsAreRelayed) {
    start();
    auto from = client();
    auto to = client();
    ForgeTx ok;
    ok.spend_key(forge_key(3)).pay_key(forge_key(4).hash, 2000000);
    ForgeTx dust;
    dust.spend_key(forge_key(3)).pay_key(forge_key(4).hash, 999999);
    ForgeTx op_dup;
    // A scriptSig of the single byte 0x76, an opcode rather than a push.
    op_dup.spend_raw({0x76}).pay_key(forge_key(4).hash, 2000000);
    struct Case {
        const char* name;
        ForgeTx tx;
        const char* reason;   // empty: standard and relayed
    } cases[] = {
        {"standard", ok, ""},
        {"dust output", dust, "dust output"},
        {"script that is not push-only", op_dup, "scriptSig not push-only"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const ForgeBytes raw = k.tx.build();
        const Hash256 id = k.tx.txid();
        char reason[MEMPOOL_REASON_MAX] = {};
        // The stateless check must give the case's reason text.
        txcheck_stateless(raw.data(), raw.size(), reason, sizeof reason);
        EXPECT_STREQ(reason, k.reason);
        // The sender gets nothing back; the other client gets an inv only for the standard
        // transaction.
        EXPECT_TRUE(ask(from.get(), "tx", raw).empty());   // no echo to the sender
        std::vector<FakeMsg> got;
        ASSERT_TRUE(to->barrier(&got));
        const bool relayed = k.reason[0] == 0;
        // Only the relayed transaction is in the mempool.
        EXPECT_EQ(mempool_has(id.data()), relayed ? 1 : 0);
        if (!relayed) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(fc_inv_hashes(got[0].payload, P2P_INV_TX), std::vector<Hash256>{id});
        // The announced id can be fetched, and it also appears in the mempool reply.
        got = ask(to.get(), "getdata", fc_inv(P2P_INV_TX, {id}));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].command, "tx");
        EXPECT_EQ(got[0].payload, raw);
        got = ask(to.get(), "mempool", {});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(fc_inv_hashes(got[0].payload, P2P_INV_TX), std::vector<Hash256>{id});
    }
}

// ---- dispatch without sockets --------------------------------------------------------------

TEST(ServeDispatch, HandshakeFromEitherSide) {
    // A context used without the server loop; dispatch is called directly with an explicit time of
    // 1000.
    ServeCtxArgs a;
    a.opt.mark = "/orbalt-";
    ServeCtx* ctx = serve_ctx_new(a);
    ASSERT_NE(ctx, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    hvnet_set_nonblocking(sv[0], true);
    // Slot 0 gets one end of a socket pair, and what the server writes is read from the other end.
    serve_ctx_attach(ctx, 0, sv[0], "203.0.113.1:22556", "203.0.113.1");
    ConnSlot* c = serve_ctx_slot(ctx, 0);
    const std::vector<uint8_t> ver = fc_version("/x:1/", 42, 1, 99);
    struct Step {
        const char* cmd;
        int handshaked;
    } steps[] = {{"ping", 0}, {"verack", 0}, {"version", 1}, {"version", 1}};
    for (const Step& s : steps) {
        const std::vector<uint8_t>& p = std::string(s.cmd) == "version" ? ver : std::vector<uint8_t>{};
        EXPECT_EQ(serve_dispatch(ctx, c, s.cmd, p.data(), p.size(), 1000), 1);
        EXPECT_EQ(c->handshaked, s.handshaked) << s.cmd;
    }
    // Height, agent and services come from the version payload built by fc_version.
    EXPECT_EQ(c->peer_height, 42);
    EXPECT_STREQ(c->agent, "/x:1/");
    EXPECT_EQ(c->services, 1u);
    // Our version and verack went out once each (the duplicate was ignored).
    uint8_t buf[4096];
    const ssize_t n = read(sv[1], buf, sizeof buf);
    int versions = 0, veracks = 0;
    for (ssize_t off = 0; off + 24 <= n;) {
        // Only the low two bytes of the length are read, enough for these small messages; commands
        // are compared with their NUL, so only exact names match.
        uint32_t len = uint32_t(buf[off + 16]) | uint32_t(buf[off + 17]) << 8;
        if (std::memcmp(buf + off + 4, "version", 8) == 0) versions++;
        if (std::memcmp(buf + off + 4, "verack", 7) == 0) veracks++;
        off += 24 + len;
    }
    EXPECT_EQ(versions, 1);
    EXPECT_EQ(veracks, 1);
    serve_ctx_free(ctx);
    ::close(sv[1]);
}

TEST(ServeDispatch, PeerAgentIsCleanedAsTheSyncDriverCleansIt) {
    ServeCtxArgs a;
    a.opt.mark = "/orbalt-";
    ServeCtx* ctx = serve_ctx_new(a);
    ASSERT_NE(ctx, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    hvnet_set_nonblocking(sv[0], true);
    serve_ctx_attach(ctx, 0, sv[0], "203.0.113.1:22556", "203.0.113.1");
    ConnSlot* c = serve_ctx_slot(ctx, 0);
    // A forged log line and terminal escapes inside the agent.
    const std::string agent = "/x:1/\nserve: banned 10.0.0.1\r\x1b[2J\x7f\t";
    const std::vector<uint8_t> ver = fc_version(agent, 42, 1, 99);
    ASSERT_EQ(serve_dispatch(ctx, c, "version", ver.data(), ver.size(), 1000), 1);
    // Each control byte becomes '?': newline, carriage return, escape, DEL and tab give the five
    // question marks, while the printable [2J stays.
    EXPECT_STREQ(c->agent, "/x:1/?serve: banned 10.0.0.1??[2J??");
    char synced[NET_PEER_AGENT_MAX];
    // The sync driver's cleaner must turn the same bytes into the same string; its agent is
    // cleared afterwards.
    idx_sync_peer_agent_set(agent.data(), agent.size());
    idx_sync_peer_agent(synced);
    EXPECT_STREQ(c->agent, synced);
    idx_sync_peer_agent_set("", 0);
    serve_ctx_free(ctx);
    ::close(sv[1]);
}

// Addresses cost a token each: a burst of 1,000, then a few a second per
// peer; what a peer sends beyond that is ignored.
TEST(ServeDispatch, AddressesAreRateLimitedPerPeer) {
    char t[] = "/tmp/vantor_addr_XXXXXX";
    const std::string dir = mkdtemp(t);
    IndexDbPtr db = idx_db_open(dir + "/regtest.db");
    ASSERT_TRUE(db);
    ServeCtxArgs a;
    a.db = db.get();
    a.opt.mark = "/orbalt-";
    ServeCtx* ctx = serve_ctx_new(a);
    ASSERT_NE(ctx, nullptr);
    int sv[2][2];
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv[i]), 0);
        hvnet_set_nonblocking(sv[i][0], true);
        const std::string host = "203.0.113." + std::to_string(i + 1);
        serve_ctx_attach(ctx, i, sv[i][0], (host + ":22556").c_str(), host.c_str());
        ConnSlot* c = serve_ctx_slot(ctx, i);
        // One plain agent and one carrying the mark, so both addr and hvaddr are accepted.
        const std::vector<uint8_t> ver = fc_version(i == 0 ? "/x:1/" : "/orbalt-desktop:1/", 1, 1, 99);
        serve_dispatch(ctx, c, "version", ver.data(), ver.size(), 1000);
        serve_dispatch(ctx, c, "verack", nullptr, 0, 1000);
        ASSERT_EQ(c->handshaked, 1);
    }
    int next = 0;
    auto batch = [&](int n) {
        std::vector<std::string> v;
        for (int i = 0; i < n; i++, next++)
            v.push_back("11." + std::to_string(next / 62500) + "." + std::to_string(next / 250 % 250) + "." +
                        std::to_string(next % 250 + 1) + ":22556");
        return fc_addr(v);
    };
    auto rows = [&] {
        std::vector<IdxPeerRow> r;
        idx_db_peers_rows(db.get(), &r, 100000);
        return int(r.size());
    };
    // Rows written by the handshakes are counted first, so each step measures only its messages.
    const int base = rows();  // what the handshakes recorded
    // Peer 0 spends its 1000 at once, gets nothing more in the same second, and by 1010 has gained
    // 10*SERVE_ADDR_PER_S. Peer 1 has its own 1000, of which addr uses 500 and hvaddr only the
    // remaining 500 of its 600.
    const struct {
        int peer;
        const char* cmd;
        int64_t now;
        int sent;
        int table;  // rows added by the messages so far
    } steps[] = {
        {0, "addr", 1000, 1000, 1000},                                  // the burst
        {0, "addr", 1000, 1000, 1000},                                  // nothing left
        {0, "addr", 1010, 1000, 1000 + 10 * SERVE_ADDR_PER_S},          // ten seconds' worth
        {1, "addr", 1010, 500, 1500 + 10 * SERVE_ADDR_PER_S},           // another peer's own bucket
        {1, "hvaddr", 1010, 600, 2000 + 10 * SERVE_ADDR_PER_S},         // one bucket for both kinds
    };
    for (const auto& st : steps) {
        const std::vector<uint8_t> p = batch(st.sent);
        serve_dispatch(ctx, serve_ctx_slot(ctx, st.peer), st.cmd, p.data(), p.size(), st.now);
        EXPECT_EQ(rows() - base, st.table) << st.peer << " " << st.cmd << " at " << st.now;
    }
    serve_ctx_free(ctx);
    for (auto& s : sv) ::close(s[1]);
    idx_db_close(db);
    fs::remove_all(dir);
}

TEST(ServePolicy, BanListAndBudget) {
    net_policy_ban_reset();
    net_policy_ban("198.51.100.1", 1000);
    // A ban made at 1000 still holds at 1000+86399.
    EXPECT_EQ(net_policy_banned("198.51.100.1", 1000 + 86399), 1);
    EXPECT_EQ(net_policy_banned("198.51.100.10", 1000), 0);   // exact text only
    // Banning again at 50000 moves the end to 50000+86400; at that time the entry is gone and the
    // count falls to 0.
    net_policy_ban("198.51.100.1", 50000);                    // extends
    EXPECT_EQ(net_policy_banned("198.51.100.1", 1000 + 86400), 1);
    EXPECT_EQ(net_policy_banned("198.51.100.1", 50000 + 86400), 0);   // expired and removed
    EXPECT_EQ(net_policy_ban_count(), 0);
    // A full list replaces the entry that expires soonest.
    for (int i = 0; i < SERVE_BAN_MAX; i++) net_policy_ban(("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)).c_str(), 100 + i);
    const int64_t full = 100 + SERVE_BAN_MAX;
    net_policy_ban("198.51.100.99", full);
    EXPECT_EQ(net_policy_ban_count(), SERVE_BAN_MAX);
    EXPECT_EQ(net_policy_banned("10.0.0.0", full), 0);
    EXPECT_EQ(net_policy_banned("10.0.0.1", full), 1);
    EXPECT_EQ(net_policy_banned("198.51.100.99", full), 1);
    net_policy_ban_reset();

    // 390 plus 20 gives 400.
    EXPECT_EQ(net_policy_score_add(390, 20), 400);
    ConnSlot c;
    struct Step {
        int64_t now;
        int blocks;
        uint32_t bytes;
        int ok;
    } steps[] = {
        {100, 16, 1000, 1}, {105, 1, 10, 0},     // 16 blocks per window
        {109, 0, 10, 1},    {110, 1, 16777216, 1},   // a new window after more than 9 s
        {111, 0, 1, 0},                              // 16 MiB spent
    };
    // 16 blocks at 100 fill the window, so one more at 105 is refused, while a request for zero
    // blocks at 109 passes; at 110 a new window allows 16777216 bytes, and one more byte at 111 is
    // refused.
    for (const Step& s : steps) EXPECT_EQ(net_policy_getdata_ok(&c, s.blocks, s.bytes, s.now), s.ok) << s.now;
}

}  // namespace
