// Two nodes on loopback. Node B is a real node process: its chain-port
// server serves headers and blocks to node A's sync pass (including the
// header walk of a reorganisation), and a block a peer pushes to B is staged,
// folded by B's chain engine and confirms the pooled transaction it carries.
// Node A runs in this process: its own chain-port server and its sync pass.
//
// A second test checks, in-process, that staging a pushed block advances the
// stage sequence and that this alone wakes a chain engine to fold it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "chain/coins.h"
#include "indexer/index_db.h"
#include "indexer/net.h"
#include "indexer/sync.h"
#include "node/engine.h"
#include "platform/platform.h"
#include "serve/mempool.h"
#include "serve/serve_store.h"
#include "serve/server.h"
#include "support/fake_client.h"
#include "support/fake_peer.h"
#include "support/forge.h"
#include "support/process.h"

namespace {

const CoinProfile* regtest() { return idx_coin_by_name("regtest"); }

// A scratch directory with the pass's database in it.
struct TempDir : ScratchDir {
    TempDir() : ScratchDir("vantor_2node") {}
    std::string db() const { return path + "/regtest.db"; }
};

bool wait_for(const std::function<bool()>& f, int ms) {
    const int64_t end = platform_mono_ms() + ms;
    while (platform_mono_ms() < end) {
        if (f()) return true;
        platform_sleep_ms(20);
    }
    return f();
}

IdxSyncOptions pass_options(const std::string& db, const std::string& peers, IdxSyncReport* rep) {
    IdxSyncOptions o;
    o.coin = "regtest";
    o.db = db;
    o.peers = peers;
    o.ibd_batch = 0;
    o.timing.inv_wait_ms = 2000;
    o.timing.batch_deadline_ms = 60000;
    o.timing.batch_read_ms = 2000;
    o.timing.weigh_deadline_ms = 60000;
    o.timing.weigh_read_ms = 2000;
    o.out = stderr;
    o.report = rep;
    idx_serve_link_set(serve_store_link());
    return o;
}

// One pass against a fake peer serving `blocks`.
void sync_from_fake(const std::string& db, const std::vector<ForgeBytes>& blocks) {
    FakePeer peer(regtest()->magic);
    ASSERT_TRUE(peer.listening());
    peer.set_chain(regtest()->start_hash, 0, blocks);
    IdxSyncReport rep;
    ASSERT_EQ(idx_sync_run(pass_options(db, peer.addr(), &rep)), 0);
    ASSERT_EQ(rep.height, int64_t(blocks.size()));
}

int64_t height_of(const std::string& db, Hash256* tip) {
    IndexDbPtr h = idx_db_open_ro(db);
    int64_t height = -1;
    if (h) idx_db_load_sync(h.get(), &height, tip);
    return height;
}

class TwoNodes : public ::testing::Test {
protected:
    void SetUp() override {
        idx_sync_stop = 0;
        idx_self_seed = 0;
        idx_sync_parity_set(0);
        idx_peer_height_reset();
        net_policy_ban_reset();
        mempool_reset();
    }
    void TearDown() override {
        engine_stop();
        engine_set_hooks(nullptr);
        stop_server();
        idx_sync_parity_set(0);
        idx_peer_height_reset();
    }

    void start_server(const std::string& db) {
        ServeOptions o;
        o.bind_host = "127.0.0.1";
        o.listen_any_port = true;
        o.dial_loopback_only = true;
        stop_ = false;
        opt_ = o;
        th_ = std::thread([this, db] { rc_ = idx_serve("regtest", db.c_str(), 0, "", &stop_, nullptr, &opt_); });
        ASSERT_TRUE(wait_for(
            [&] {
                int st = 0, p = 0, e = 0;
                idx_serve_listen_status(&st, &p, &e);
                port_ = uint16_t(p);
                return st == 1 && p != 0;
            },
            10000));
    }
    void stop_server() {
        if (!th_.joinable()) return;
        stop_ = true;
        th_.join();
        EXPECT_EQ(rc_, 0);
    }

    ServeOptions opt_;
    std::atomic<bool> stop_{false};
    std::thread th_;
    int rc_ = -1;
    uint16_t port_ = 0;
};

// The txids a peer lists when asked for the pool (empty: no answer).
std::vector<Hash256> pool_of(FakeClient* c) {
    std::vector<FakeMsg> got;
    if (!c->send("mempool") || !c->barrier(&got)) return {Hash256{}};
    std::vector<Hash256> ids;
    for (const FakeMsg& m : got)
        if (m.command == "inv")
            for (const Hash256& h : fc_inv_hashes(m.payload, P2P_INV_TX)) ids.push_back(h);
    return ids;
}

TEST_F(TwoNodes, NodeServesAnotherNodeAndFoldsPushedBlocks) {
    TempDir a_dir, b_dir;
    ForgeChain main_line = ForgeChain::regtest();
    main_line.add_empty(10);
    const std::vector<ForgeBytes> chain = main_line.blocks;
    // A lighter branch of A's own off block 3.
    ForgeChain branch(forge_block_hash(chain[2]), 3, main_line.time - 7 * main_line.spacing);
    branch.miner = forge_key(9).hash;
    branch.add_empty(2);
    std::vector<ForgeBytes> a_blocks(chain.begin(), chain.begin() + 3);
    a_blocks.insert(a_blocks.end(), branch.blocks.begin(), branch.blocks.end());

    // B's node directory: the instance is tbk, the chain followed regtest.
    const std::string b_db = b_dir.path + "/tbk/tbk.db";
    ASSERT_EQ(platform_mkdir_p((b_dir.path + "/tbk").c_str(), 0755), 0);
    sync_from_fake(b_db, chain);
    sync_from_fake(a_dir.db(), a_blocks);

    const uint16_t b_port = unused_loopback_port();
    ASSERT_NE(b_port, 0);
    ChildProcess b;
    ASSERT_TRUE(b.start(VANTOR_NODE_BIN,
                        {"vantor-node", "--data", b_dir.path, "--only", "tbk", "--stdio", "--ephemeral-ports",
                         "--listen-port", std::to_string(b_port), "--seeds", "127.0.0.1:1"},
                        {"VANTOR_NODE_CHAIN=regtest", "VANTOR_NODE_LAZY", "ORBALT_DNS_PEER", "ORBALT_DNS_LISTEN"}));
    ASSERT_TRUE(b.wait_stderr("serve: listening on 0.0.0.0:" + std::to_string(b_port), 30000)) << b.stderr_text();

    // A: its own server listens too; its sync pass finds B's branch heavier,
    // walks B's headers, rolls back and takes B's blocks.
    start_server(a_dir.db());
    IdxSyncReport rep;
    const std::string b_addr = "127.0.0.1:" + std::to_string(b_port);
    ASSERT_EQ(idx_sync_run(pass_options(a_dir.db(), b_addr, &rep)), 0) << b.stderr_text();
    EXPECT_STREQ(rep.peer, b_addr.c_str());
    EXPECT_EQ(rep.reorgs, 1);
    EXPECT_EQ(rep.height, 10);
    Hash256 tip{};
    EXPECT_EQ(height_of(a_dir.db(), &tip), 10);
    EXPECT_EQ(tip, forge_block_hash(chain.back()));

    // A peer hands B a transaction, then the block that confirms it.
    FakeClient pusher(regtest()->magic), watcher(regtest()->magic);
    ASSERT_TRUE(pusher.connect(b_port));
    ASSERT_TRUE(pusher.handshake());
    ASSERT_TRUE(watcher.connect(b_port));
    ASSERT_TRUE(watcher.handshake());
    ASSERT_TRUE(watcher.barrier());
    ForgeTx pay;
    pay.spend_key(forge_key(5)).pay_key(forge_key(6).hash, 5000000);
    const Hash256 txid = pay.txid();
    ASSERT_TRUE(pusher.send("tx", pay.build()));
    FakeMsg inv;
    ASSERT_TRUE(watcher.expect("inv", &inv));
    EXPECT_EQ(fc_inv_hashes(inv.payload, P2P_INV_TX), std::vector<Hash256>{txid});
    EXPECT_EQ(pool_of(&watcher), std::vector<Hash256>{txid});

    const ForgeBytes next = main_line.add_block({pay});
    ASSERT_TRUE(pusher.send("block", next));
    ASSERT_TRUE(wait_for([&] { return height_of(b_db, &tip) == 11; }, 60000)) << b.stderr_text();
    EXPECT_EQ(tip, forge_block_hash(next));
    // B announces its new tip, and the transaction left its pool.
    bool announced = false;
    const int64_t end = platform_mono_ms() + 20000;
    while (!announced && platform_mono_ms() < end && watcher.expect("inv", &inv, 20000))
        announced = fc_inv_hashes(inv.payload, P2P_INV_BLOCK) == std::vector<Hash256>{forge_block_hash(next)};
    EXPECT_TRUE(announced);
    EXPECT_TRUE(pool_of(&watcher).empty());

    b.close_stdin();
    int status = -1;
    ASSERT_TRUE(b.wait(20000, &status));
    EXPECT_EQ(status, 0) << b.stderr_text();
    EXPECT_EQ(b.stderr_text().find("teardown exceeded"), std::string::npos) << b.stderr_text();
    EXPECT_NE(b.stderr_text().find("folded 1 staged block(s) off the mesh line"), std::string::npos)
        << b.stderr_text();
}

TEST_F(TwoNodes, StagedBlockWakesTheEngine) {
    TempDir dir;
    ForgeChain line = ForgeChain::regtest();
    line.add_empty(6);
    sync_from_fake(dir.db(), line.blocks);
    start_server(dir.db());

    // The engine waits for a wake-up only: its next pass would otherwise be
    // hours away.
    EngineHooks h;
    h.wake_seq = [] { return idx_serve_stage_seq.load(); };
    h.pacing.start_steps = 0;
    h.pacing.wait_rounds = 100000;
    engine_set_hooks(&h);
    ASSERT_EQ(engine_spawn("regtest", dir.db().c_str(), "127.0.0.1:1", "/orbalt-desktop:0.2.3/"), 1);
    EngineStatus s{};
    ASSERT_TRUE(wait_for([&] {
        engine_status(&s);
        return s.passes >= 1 && s.pass_active == 0;
    }, 30000));

    FakeClient pusher(regtest()->magic);
    ASSERT_TRUE(pusher.connect(port_));
    ASSERT_TRUE(pusher.handshake());
    const uint64_t seq = idx_serve_stage_seq.load();
    const ForgeBytes next = line.add_block();
    ASSERT_TRUE(pusher.send("block", next));
    ASSERT_TRUE(pusher.barrier());
    EXPECT_EQ(idx_serve_stage_seq.load(), seq + 1);
    Hash256 tip{};
    ASSERT_TRUE(wait_for([&] { return height_of(dir.db(), &tip) == 7; }, 60000));
    EXPECT_EQ(tip, forge_block_hash(next));
}

// The latest status line of a node process, read without blocking for long.
struct StatusWatch {
    ChildProcess* p;
    std::string last;
    void poll() {
        std::string line;
        while (p->read_line(&line, 100))
            if (line.find("\"event\":\"status\"") != std::string::npos) last = line;
    }
    long long field(const char* name) const {
        const std::string key = std::string("\"") + name + "\":";
        const size_t at = last.find(key);
        return at == std::string::npos ? -1 : std::atoll(last.c_str() + at + key.size());
    }
};

// Two node processes on a development chain: B follows a coin peer, A knows
// only B's chain port and follows B through it. Both status lines show the
// connection between them.
TEST(TwoNodeProcesses, SecondNodeFollowsTheFirstThroughItsChainPort) {
    TempDir a_dir, b_dir;
    ForgeChain line = ForgeChain::regtest();
    line.add_empty(40);
    FakePeer coin_peer(regtest()->magic);
    ASSERT_TRUE(coin_peer.listening());
    coin_peer.set_chain(regtest()->start_hash, 0, line.blocks);

    const uint16_t b_port = unused_loopback_port(), a_port = unused_loopback_port();
    ASSERT_NE(b_port, 0);
    ASSERT_NE(a_port, 0);
    const std::vector<std::string> env = {"VANTOR_NODE_CHAIN=regtest", "VANTOR_NODE_LAZY", "VANTOR_NODE_IBD_BATCH",
                                          "ORBALT_DNS_PEER", "ORBALT_DNS_LISTEN"};
    auto node_args = [](const std::string& dir, uint16_t port, const std::string& seeds) {
        return std::vector<std::string>{"vantor-node", "--data", dir,   "--only", "tbk", "--stdio", "--ephemeral-ports",
                                        "--listen-port", std::to_string(port), "--seeds", seeds};
    };
    ChildProcess b, a;
    ASSERT_TRUE(b.start(VANTOR_NODE_BIN, node_args(b_dir.path, b_port, coin_peer.addr()), env));
    StatusWatch bw{&b};
    const int64_t b_end = platform_mono_ms() + 90000;
    while (bw.field("height") < 40 && platform_mono_ms() < b_end) bw.poll();
    ASSERT_EQ(bw.field("height"), 40) << bw.last << "\n" << b.stderr_text();

    ASSERT_TRUE(a.start(VANTOR_NODE_BIN, node_args(a_dir.path, a_port, "127.0.0.1:" + std::to_string(b_port)), env));
    StatusWatch aw{&a};
    const int64_t end = platform_mono_ms() + 90000;
    while (platform_mono_ms() < end &&
           !(aw.field("height") == 40 && aw.field("peers_out") >= 1 && bw.field("peers_in") >= 1)) {
        aw.poll();
        bw.poll();
    }
    EXPECT_EQ(aw.field("height"), 40) << aw.last << "\n" << a.stderr_text();
    EXPECT_GE(aw.field("peers_out"), 1) << aw.last;
    EXPECT_GE(bw.field("peers_in"), 1) << bw.last;
    EXPECT_NE(aw.last.find("\"listen\":\"ok\""), std::string::npos) << aw.last;
    EXPECT_NE(bw.last.find("\"listen\":\"ok\""), std::string::npos) << bw.last;

    for (ChildProcess* p : {&a, &b}) {
        p->close_stdin();
        int status = -1;
        ASSERT_TRUE(p->wait(20000, &status));
        EXPECT_EQ(status, 0) << p->stderr_text();
    }
}

}  // namespace
