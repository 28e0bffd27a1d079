// The chain engine: its thread's life (start, pause, resume, stop) around a
// stand-in pass, what it hands the pass, its status read from an index
// database, the fee quote rules and the development chain.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "indexer/index_db.h"
#include "indexer/net.h"
#include "indexer/sync.h"
#include "chain/dev_chain.h"
#include "node/engine.h"
#include "platform/platform.h"
#include "serve/mempool.h"
#include "support/fake_peer.h"
#include "support/forge.h"
#include "support/forge_index.h"
#include "support/process.h"

namespace {

// Generous: conditions are awaited, never timed.
constexpr int kWaitMs = 20000;

bool wait_until(const std::function<bool()>& pred, int timeout_ms = kWaitMs) {
    const int64_t end = platform_mono_ms() + timeout_ms;
    while (!pred()) {
        if (platform_mono_ms() > end) return false;
        platform_sleep_ms(2);
    }
    return true;
}

EngineStatus status() {
    EngineStatus s;
    engine_status(&s);
    return s;
}

// Stand-in for the sync pass: counts calls, keeps the options of the last
// one and, when asked, behaves like a pass that runs until the stop word.
struct FakePass {
    std::mutex mu;
    int calls = 0;
    int stopped_by_word = 0;
    IdxSyncOptions last;
    std::atomic<bool> run_until_stop{false};
    std::atomic<int> result{0};

    int operator()(const IdxSyncOptions& o) {
        {
            std::lock_guard<std::mutex> lk(mu);
            calls++;
            last = o;
        }
        if (run_until_stop) {
            while (!idx_sync_stop.load()) platform_sleep_ms(1);
            std::lock_guard<std::mutex> lk(mu);
            stopped_by_word++;
        }
        return result.load();
    }
    int count() {
        std::lock_guard<std::mutex> lk(mu);
        return calls;
    }
};

// A pacing in which the wait between passes never ends by itself: a second
// pass can only come from resume (or a wake).
EnginePacing no_idle_pass() {
    EnginePacing p;
    p.start_steps = 0;
    p.wait_rounds = 1;
    p.wait_slices = 1;
    p.slice_ms = 3600 * 1000;
    return p;
}

EnginePacing back_to_back() {
    EnginePacing p;
    p.start_steps = 0;
    p.wait_rounds = 1;
    p.wait_slices = 1;
    p.slice_ms = 1;
    return p;
}

const CoinProfile* regtest() { return idx_coin_by_name("regtest"); }

std::vector<ForgeBytes> forged_chain(int n) {
    ForgeChain chain = ForgeChain::regtest();
    chain.add_empty(n);
    return chain.blocks;
}

// Stands between a dialer and a fake peer and holds back the peer's empty inv
// replies: a full node with nothing to announce stays silent, so a pass that
// reached the tip stays connected through its idle rounds, as it does on the
// real network. One connection at a time.
class QuietTipRelay {
public:
    explicit QuietTipRelay(uint16_t upstream) : upstream_(upstream) {
        UniqueFd fd = hvnet_bind_loopback(SOCK_STREAM, 0);
        if (!fd.valid() || hvnet_listen(fd.get(), 4) != 0) return;
        port_ = hvnet_local_port(fd.get());
        listen_ = std::move(fd);
        th_ = std::thread([this] { run(); });
    }
    ~QuietTipRelay() {
        stop_ = true;
        if (th_.joinable()) th_.join();
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void run() {
        while (!stop_) {
            pollfd p{listen_.get(), POLLIN, 0};
            if (hvnet_poll(&p, 1, 50) <= 0) continue;
            UniqueFd down(hvnet_accept(listen_.get(), nullptr, nullptr));
            UniqueFd up(net_connect("127.0.0.1", upstream_));
            if (down.valid() && up.valid()) relay(down.get(), up.get());
        }
    }
    void relay(int down, int up) {
        std::vector<uint8_t> pending;   // from upstream, not yet framed
        uint8_t buf[65536];
        while (!stop_) {
            pollfd p[2] = {{down, POLLIN, 0}, {up, POLLIN, 0}};
            if (hvnet_poll(p, 2, 50) <= 0) continue;
            if (p[0].revents) {
                const ssize_t n = hvnet_read(down, buf, sizeof buf);
                if (n <= 0 || !write_all(up, buf, static_cast<size_t>(n))) return;
            }
            if (p[1].revents) {
                const ssize_t n = hvnet_read(up, buf, sizeof buf);
                if (n <= 0) return;
                pending.insert(pending.end(), buf, buf + n);
                P2pFrame f;
                int rc;
                while ((rc = p2p_frame_parse(pending.data(), pending.size(), regtest()->magic, &f)) == 1) {
                    const bool empty_inv = p2p_cmd_is(f.command, "inv") && f.len == 1 && f.payload[0] == 0;
                    if (!empty_inv && !write_all(down, pending.data(), f.total)) return;
                    pending.erase(pending.begin(), pending.begin() + static_cast<long>(f.total));
                }
                if (rc < 0) return;
            }
        }
    }
    static bool write_all(int fd, const uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t w = hvnet_write(fd, p, n);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    uint16_t upstream_;
    uint16_t port_ = 0;
    UniqueFd listen_;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("engine");
        ASSERT_FALSE(dir_.empty());
        db_path_ = dir_ + "/tbk.db";
    }
    void TearDown() override {
        engine_stop();
        engine_set_hooks(nullptr);
        node_dev_chain_set(nullptr);
        remove_tree(dir_);
    }
    void use_pass(const std::shared_ptr<FakePass>& fake, const EnginePacing& pacing) {
        EngineHooks h;
        h.pass = [fake](const IdxSyncOptions& o) { return (*fake)(o); };
        h.pacing = pacing;
        engine_set_hooks(&h);
    }

    std::string dir_;
    std::string db_path_;
};

}  // namespace

TEST(EngineFee, EstimateRules) {
    const int64_t sub = ENGINE_FEE_SUBSIDY;
    struct Case {
        const char* what;
        std::vector<int64_t> coinbase;
        std::vector<int64_t> bytes;
        int64_t quote;
    };
    const Case cases[] = {
        {"no blocks", {}, {}, 100000},
        {"three blocks with fees", {sub + 8000000, sub + 8000000, sub + 8000000}, {1000, 1000, 1000}, 100000},
        // Per-byte fees 500, 1000, 2000, 4000: the upper quartile is 2000.
        {"upper quartile of four",
         {sub + 4000000, sub + 500000, sub + 2000000, sub + 1000000},
         {1000, 1000, 1000, 1000},
         2000 * 480},
        {"coinbase below the subsidy is dropped",
         {sub + 4000000, sub - 5, sub + 2000000, sub + 1000000},
         {1000, 1000, 1000, 1000},
         100000},
        {"zero size counts as one byte", {sub + 300, sub + 300, sub + 300, sub + 300}, {0, -5, 1, 1}, 300 * 480},
        {"cheap chain is floored", {sub + 10, sub + 10, sub + 10, sub + 10}, {10, 10, 10, 10}, 100000},
        {"very full chain is capped",
         {sub + 50000000000, sub + 50000000000, sub + 50000000000, sub + 50000000000},
         {1000, 1000, 1000, 1000},
         10000000},
        {"absurd fees clamp instead of wrapping",
         {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX},
         {1, 1, 1, 1},
         10000000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fee_estimate(c.coinbase.data(), c.bytes.data(), static_cast<int>(c.coinbase.size()), sub),
                  c.quote)
            << c.what;

    // Only the first 144 blocks (the newest) count.
    std::vector<int64_t> coinbase(150, sub), bytes(150, 1000);
    for (int i = 144; i < 150; i++) coinbase[i] = sub + 4000000;
    EXPECT_EQ(fee_estimate(coinbase.data(), bytes.data(), 150, sub), 100000);
    for (int i = 140; i < 144; i++) coinbase[i] = sub + 4000000;
    EXPECT_EQ(fee_estimate(coinbase.data(), bytes.data(), 150, sub), 4000 * 480);
}

TEST_F(EngineTest, HandsThePassItsCoinDatabaseAgentAndSeeds) {
    auto fake = std::make_shared<FakePass>();
    use_pass(fake, no_idle_pass());
    const AppInstance* tbk = app_instance_by_coin("tbk");

    EXPECT_EQ(engine_start_inst(nullptr, db_path_.c_str(), "127.0.0.1:1"), nullptr);
    EXPECT_EQ(engine_start_inst(tbk, nullptr, "127.0.0.1:1"), nullptr);

    const std::string long_host(60, 'a');
    struct Case {
        std::string given;
        std::string kept;
    };
    const Case cases[] = {
        {"127.0.0.1:18444", "127.0.0.1:18444"},
        {std::string(57, 'h') + ":18444", std::string(57, 'h') + ":18444"},   // exactly 63
        {"127.0.0.1:1,127.0.0.1:2," + long_host, "127.0.0.1:1,127.0.0.1:2"},  // never half an entry
        {"[::1]:18444,127.0.0.1:3," + long_host, "[::1]:18444,127.0.0.1:3"},
    };
    for (const Case& c : cases) {
        const char* handle = engine_start_inst(tbk, db_path_.c_str(), c.given.c_str());
        ASSERT_NE(handle, nullptr) << c.given;
        EXPECT_STREQ(handle, "tbk");
        // One engine per process.
        EXPECT_EQ(engine_start_inst(tbk, db_path_.c_str(), c.given.c_str()), nullptr);
        ASSERT_TRUE(wait_until([&] { return fake->count() > 0; }));
        engine_stop();
        std::lock_guard<std::mutex> lk(fake->mu);
        EXPECT_EQ(fake->last.peers, c.kept) << c.given;
        EXPECT_EQ(fake->last.coin, "tbk");
        EXPECT_EQ(fake->last.db, db_path_);
        EXPECT_EQ(fake->last.out, stderr);   // stdout carries only the node's JSON lines
        EXPECT_EQ(fake->last.tx_confirmed, &mempool_tx_confirmed);  // confirmed transactions leave the pool
        fake->calls = 0;
    }
    EXPECT_STREQ(idx_sync_agent.load(), tbk->agent);

    // Without seeds the instance's defaults apply; a development chain
    // changes the chain followed, not the instance.
    ASSERT_EQ(node_dev_chain_set("regtest"), 1);
    const AppInstance* doge = app_instance_by_coin("doge");
    ASSERT_STREQ(engine_start_inst(doge, db_path_.c_str(), nullptr), "regtest");
    ASSERT_TRUE(wait_until([&] { return fake->count() > 0; }));
    engine_stop();
    EXPECT_EQ(fake->last.coin, "regtest");
    EXPECT_EQ(fake->last.peers, doge->seeds);
    EXPECT_STREQ(idx_sync_agent.load(), doge->agent);

    ASSERT_EQ(engine_spawn("regtest", db_path_.c_str(), "", nullptr), 1);
    EXPECT_STREQ(idx_sync_agent.load(), ENGINE_DEFAULT_AGENT);
}

TEST_F(EngineTest, PassesRunUntilStopAndRecordTheirResult) {
    auto fake = std::make_shared<FakePass>();
    fake->result = 1;
    use_pass(fake, back_to_back());
    EXPECT_EQ(status().running, 0);
    EXPECT_EQ(engine_pause(1000), 0);   // nothing to pause

    ASSERT_EQ(engine_spawn("regtest", db_path_.c_str(), "127.0.0.1:1", nullptr), 1);
    ASSERT_TRUE(wait_until([] { return status().passes >= 3; }));
    EngineStatus s = status();
    EXPECT_EQ(s.running, 1);
    EXPECT_EQ(s.last_result, 1);   // a failing pass is only recorded

    engine_stop();
    s = status();
    EXPECT_EQ(s.running, 0);
    EXPECT_EQ(s.pass_active, 0);
    EXPECT_EQ(idx_sync_stop.load(), 0);
    engine_stop();   // harmless twice

    // A stopped engine starts again with fresh counters.
    fake->result = 0;
    ASSERT_EQ(engine_spawn("regtest", db_path_.c_str(), "127.0.0.1:1", nullptr), 1);
    s = status();
    EXPECT_EQ(s.running, 1);
    ASSERT_TRUE(wait_until([] { return status().last_result == 0; }));
}

// What the last pass that reached a peer caught up to stays known between
// passes, until a later pass fails or falls short of what its peer stated.
TEST_F(EngineTest, RemembersTheHeightTheLastPassCaughtUpTo) {
    struct Step {
        const char* what;
        int rc, dialed;
        int64_t peer_height, height;
        int64_t want;
    };
    static const Step steps[] = {
        {"caught up to what the peer stated", 0, 1, 120, 120, 120},
        {"level, no dial", 0, 0, 0, 120, 120},
        {"past what the peer stated at the handshake", 0, 1, 120, 125, 125},
        {"short of what the peer stated", 0, 1, 150, 130, 0},
        {"caught up again", 0, 1, 130, 130, 130},
        {"failed pass", 1, 0, 0, 130, 0},
    };
    auto allowed = std::make_shared<std::atomic<int>>(0);
    auto calls = std::make_shared<std::atomic<int>>(0);
    EngineHooks h;
    h.pacing = back_to_back();
    h.pass = [allowed, calls](const IdxSyncOptions& o) {
        const int n = calls->fetch_add(1);
        while (n >= allowed->load() && !idx_sync_stop.load()) platform_sleep_ms(1);
        if (n >= int(std::size(steps))) return 0;
        const Step& s = steps[n];
        o.report->dialed = s.dialed;
        o.report->peer_height = s.peer_height;
        o.report->height = s.height;
        return s.rc;
    };
    engine_set_hooks(&h);
    ASSERT_EQ(engine_spawn("regtest", db_path_.c_str(), "127.0.0.1:1", nullptr), 1);
    EXPECT_EQ(status().caught_up_height, 0);
    for (int i = 0; i < int(std::size(steps)); i++) {
        allowed->store(i + 1);
        ASSERT_TRUE(wait_until([i] { return status().passes == i + 1; })) << steps[i].what;
        EXPECT_EQ(status().caught_up_height, steps[i].want) << steps[i].what;
    }
}

TEST_F(EngineTest, PauseStopsARunningPassAndResumeStartsTheNextAtOnce) {
    auto fake = std::make_shared<FakePass>();
    fake->run_until_stop = true;
    use_pass(fake, no_idle_pass());
    ASSERT_EQ(engine_spawn("regtest", db_path_.c_str(), "127.0.0.1:1", nullptr), 1);
    ASSERT_TRUE(wait_until([&] { return fake->count() == 1; }));
    EXPECT_EQ(status().pass_active, 1);

    // The pass returns on the stop word and the thread parks.
    ASSERT_EQ(engine_pause(kWaitMs), 1);
    EngineStatus s = status();
    EXPECT_EQ(s.pass_active, 0);
    EXPECT_EQ(s.passes, 1);
    EXPECT_EQ(s.running, 1);
    EXPECT_EQ(idx_sync_stop.load(), 1);   // stays raised while paused
    EXPECT_EQ(engine_pause(0), 1);        // already parked: no wait needed

    // Resume: a new pass at once, although the idle wait would never end.
    engine_resume();
    EXPECT_EQ(idx_sync_stop.load(), 0);
    ASSERT_TRUE(wait_until([&] { return fake->count() == 2; }));

    // Too short to wait: not parked, and the request is withdrawn.
    EXPECT_EQ(engine_pause(10), 0);
    EXPECT_EQ(idx_sync_stop.load(), 0);

    // Pause again, then stop while parked.
    ASSERT_EQ(engine_pause(kWaitMs), 1);
    engine_stop();
    EXPECT_EQ(status().running, 0);
    EXPECT_EQ(idx_sync_stop.load(), 0);
    EXPECT_EQ(fake->count(), 2);   // no pass ran while parked
}

TEST_F(EngineTest, ResumeWithoutPauseKeepsATeardownStopWord) {
    auto fake = std::make_shared<FakePass>();
    use_pass(fake, no_idle_pass());
    ASSERT_EQ(engine_spawn("regtest", db_path_.c_str(), "127.0.0.1:1", nullptr), 1);
    idx_sync_stop.store(1);
    engine_resume();
    EXPECT_EQ(idx_sync_stop.load(), 1);
}

TEST_F(EngineTest, StatusFromTheIndex) {
    idx_peer_height_reset();
    auto fake = std::make_shared<FakePass>();
    use_pass(fake, no_idle_pass());

    // An engine that never ran, or whose database cannot be opened, reports
    // zero heights and no quote.
    ASSERT_EQ(engine_spawn("regtest", (dir_ + "/missing.db").c_str(), "127.0.0.1:1", nullptr), 1);
    EngineStatus s = status();
    EXPECT_EQ(s.height, 0);
    EXPECT_EQ(s.projected_height, -1);
    EXPECT_EQ(s.fee, 0);
    int known = -1, ours = -1;
    EXPECT_EQ(engine_peers(nullptr, 0, &known, &ours), 0);
    EXPECT_EQ(known, 0);
    EXPECT_EQ(ours, 0);
    engine_stop();

    const int64_t sub = ENGINE_FEE_SUBSIDY;
    {
        IndexDbPtr db = idx_db_open(db_path_);
        ASSERT_TRUE(db);
        Hash256 tip{};
        tip[0] = 7;
        idx_db_save_sync(db.get(), 120, tip);
        idx_db_meta_set_ll(db.get(), "proj_height", 118);
        idx_db_set_activation(db.get(), 100);
        idx_db_raise_peer_height(db.get(), 150);
        // Per-byte fees 1000 to 4000 at heights 117..120; the block above
        // the synced height does not count.
        for (int i = 0; i < 4; i++)
            idx_db_block_put(db.get(), 117 + i, tip, 1000 + i, sub + 1000000 * (i + 1), 1000, 0);
        idx_db_block_put(db.get(), 121, tip, 2000, sub + 900000000, 1000, 0);
        idx_db_peer_seen(db.get(), "127.0.0.1:1", 1, "/orbalt-desktop:0.2.3/", 10);
        idx_db_peer_seen(db.get(), "127.0.0.1:2", 1, "/Shibetoshi:1.14.6/", 10);
        idx_db_peer_seen(db.get(), "127.0.0.1:3", 1, "/orbalt-desktop:0.2.4/", 10);
    }
    ASSERT_EQ(engine_spawn("regtest", db_path_.c_str(), "127.0.0.1:1", nullptr), 1);
    s = status();
    EXPECT_EQ(s.height, 120);
    EXPECT_EQ(s.activation, 100);
    EXPECT_EQ(s.projected_height, 118);
    EXPECT_EQ(s.best_peer_height, 150);   // nothing noted yet: the stored value
    EXPECT_EQ(s.rate, 1u);                // too few samples for the median
    EXPECT_EQ(s.year_price, 13u);
    EXPECT_EQ(s.fee, 3000 * 480);
    std::vector<std::string> listed;
    EXPECT_EQ(engine_peers(&listed, 10, &known, &ours), 3);
    EXPECT_EQ(known, 3);
    EXPECT_EQ(ours, 2);

    // The quote is cached per height; a reset recomputes it.
    {
        IndexDbPtr db = idx_db_open(db_path_);
        Hash256 tip{};
        for (int i = 0; i < 4; i++)
            idx_db_block_put(db.get(), 117 + i, tip, 1000 + i, sub + 2000000 * (i + 1), 1000, 0);
    }
    EXPECT_EQ(status().fee, 3000 * 480);
    engine_cache_reset();
    EXPECT_EQ(status().fee, 6000 * 480);

    // A noted peer height wins over the stored one.
    idx_peer_height_note(nullptr, 175, 0, 0);
    EXPECT_EQ(status().best_peer_height, 175);
    idx_peer_height_reset();
}

TEST(DevChain, SelectsTheChainNotTheInstance) {
    const AppInstance* tbk = app_instance_by_coin("tbk");
    const AppInstance* doge = app_instance_by_coin("doge");
    struct Case {
        const char* value;
        int result;
        const char* tbk_chain;
        const char* doge_chain;
    };
    const Case cases[] = {
        {nullptr, 0, "tbk", "doge"},       {"", 0, "tbk", "doge"},
        {"regtest", 1, "regtest", "regtest"}, {"doge", 1, "doge", "doge"},
        {"Regtest", -1, "tbk", "doge"},    {"btc", -1, "tbk", "doge"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(node_dev_chain_set(c.value), c.result) << (c.value ? c.value : "(null)");
        EXPECT_STREQ(node_chain_profile(tbk)->name, c.tbk_chain);
        EXPECT_STREQ(node_chain_profile(doge)->name, c.doge_chain);
    }
    node_dev_chain_set(nullptr);
}

TEST(DevChain, EntryAnnouncesOrRefusesTheVariable) {
    const std::string dir = make_temp_dir("devchain");
    ASSERT_FALSE(dir.empty());
    std::string chain_at_start;
    NodeServices svc = node_services_default();
    svc.engine_start_inst = [&](const AppInstance* row, const char*, const char*) -> const char* {
        chain_at_start = node_chain_profile(row)->name;
        return row->coin;
    };
    svc.engine_stop = [] {};

    NodeRun r = run_node_inproc({"--data", dir, "--only", "tbk", "--no-listen"}, svc,
                                {{"VANTOR_NODE_CHAIN", "mainnet"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "vantor-node: VANTOR_NODE_CHAIN=mainnet is not a known chain (use doge, tbk, testnet or regtest)\n");

    r = run_node_inproc({"--data", dir, "--only", "tbk", "--stdio", "--no-listen"}, svc,
                        {{"VANTOR_NODE_CHAIN", "regtest"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("vantor-node: development chain regtest in use (VANTOR_NODE_CHAIN)\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("vantor-node: coin=tbk tld=tobr "), std::string::npos);   // the instance stays
    EXPECT_EQ(chain_at_start, "regtest");

    // Unset again: the instance's own chain, and no announcement.
    r = run_node_inproc({"--data", dir, "--only", "tbk", "--stdio", "--no-listen"}, svc);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("development chain"), std::string::npos);
    EXPECT_EQ(chain_at_start, "tbk");
    ::unsetenv("ORBALT_DNS_LISTEN");
    remove_tree(dir);
}

TEST_F(EngineTest, FollowsAFakePeerAndPausesInTheMiddleOfAPass) {
    idx_peer_height_reset();
    const std::vector<ForgeBytes> chain = forged_chain(40);
    FakePeer peer(regtest()->magic);
    ASSERT_TRUE(peer.listening());
    peer.set_chain(regtest()->start_hash, 0, chain);
    peer.set_fault(FakeFault::STALL, 5);   // five blocks, then only pings

    EngineHooks h;
    h.pacing.start_steps = 0;
    engine_set_hooks(&h);
    ASSERT_EQ(node_dev_chain_set("regtest"), 1);
    ASSERT_STREQ(engine_start_inst(app_instance_by_coin("tbk"), db_path_.c_str(), peer.addr().c_str()), "regtest");

    ASSERT_TRUE(wait_until([] {
        const EngineStatus s = status();
        return s.height == 5 && s.pass_active == 1;
    }));
    EXPECT_EQ(status().peer_height, 40);

    // The stalled pass gives way to the pause.
    ASSERT_EQ(engine_pause(kWaitMs), 1);
    EngineStatus s = status();
    EXPECT_EQ(s.pass_active, 0);
    EXPECT_EQ(s.peer_height, 0);   // no pass, no peer height
    EXPECT_EQ(s.passes, 1);
    EXPECT_EQ(s.height, 5);

    peer.set_fault(FakeFault::NONE);
    engine_resume();
    ASSERT_TRUE(wait_until([] {
        const EngineStatus s = status();
        return s.height == 40 && s.passes >= 2 && s.pass_active == 0;
    }));
    s = status();
    EXPECT_EQ(s.last_result, 0);
    EXPECT_EQ(s.best_peer_height, 40);
    EXPECT_EQ(s.projected_height, 40);
    EXPECT_EQ(s.activation, 0);
    EXPECT_EQ(s.fee, ENGINE_FEE_FLOOR);   // coinbases without fees
    EXPECT_EQ(s.rate, 1u);
    engine_stop();
    idx_peer_height_reset();
}

// Passes start from what the previous one kept (registry, oracle, epoch
// mirror, index handle), except the first pass after a pause: whoever paused
// may have replaced the index in the meantime.
TEST_F(EngineTest, PassesStartWarmExceptAfterAPause) {
    ASSERT_TRUE(forge_index_with_claim(db_path_, "warmth", forge_key(1)).ok);
    auto mu = std::make_shared<std::mutex>();
    auto warm_starts = std::make_shared<std::vector<int>>();
    EngineHooks h;
    h.pacing.start_steps = 0;
    h.pacing.wait_rounds = 1;
    h.pacing.wait_slices = 1;
    h.pacing.slice_ms = 20;
    h.pass = [mu, warm_starts](const IdxSyncOptions& o) {
        const int64_t before = idx_sync_warm_taken(o.warm);
        const int rc = idx_sync_run(o);  // no peer answers: set-up, then "no peer reachable"
        std::lock_guard<std::mutex> lk(*mu);
        warm_starts->push_back(idx_sync_warm_taken(o.warm) > before ? 1 : 0);
        return rc;
    };
    engine_set_hooks(&h);
    ASSERT_EQ(node_dev_chain_set("regtest"), 1);
    ASSERT_STREQ(engine_start_inst(app_instance_by_coin("tbk"), db_path_.c_str(), "127.0.0.1:1"),
                 "regtest");
    auto count = [&] {
        std::lock_guard<std::mutex> lk(*mu);
        return warm_starts->size();
    };
    ASSERT_TRUE(wait_until([&] { return count() >= 3; }));
    ASSERT_EQ(engine_pause(kWaitMs), 1);
    const size_t at_pause = count();
    engine_resume();
    ASSERT_TRUE(wait_until([&] { return count() >= at_pause + 2; }));
    engine_stop();
    std::lock_guard<std::mutex> lk(*mu);
    EXPECT_EQ((*warm_starts)[0], 0);  // nothing kept yet
    EXPECT_EQ((*warm_starts)[1], 1);
    EXPECT_EQ((*warm_starts)[2], 1);
    EXPECT_EQ((*warm_starts)[at_pause], 0) << "the first pass after the pause started warm";
    EXPECT_EQ((*warm_starts)[at_pause + 1], 1);
}

TEST_F(EngineTest, NodeProcessFollowsADevelopmentChainToTheTip) {
    const std::vector<ForgeBytes> chain = forged_chain(60);
    FakePeer peer(regtest()->magic);
    ASSERT_TRUE(peer.listening());
    peer.set_chain(regtest()->start_hash, 0, chain);
    QuietTipRelay relay(peer.port());

    ChildProcess p;
    ASSERT_TRUE(p.start(VANTOR_NODE_BIN,
                        {"vantor-node", "--data", dir_, "--only", "tbk", "--stdio", "--ephemeral-ports",
                         "--no-listen", "--seeds", relay.addr()},
                        {"VANTOR_NODE_CHAIN=regtest", "VANTOR_NODE_LAZY", "VANTOR_NODE_IBD_BATCH",
                         "VANTOR_TEST_HANG_TEARDOWN", "ORBALT_DNS_LISTEN"}));
    std::string line;
    ASSERT_TRUE(p.read_line(&line, kWaitMs)) << p.stderr_text();   // ready
    ASSERT_EQ(line.rfind("{\"event\":\"ready\",\"coin\":\"tbk\",\"tld\":\"tobr\"", 0), 0u) << line;

    // Heights only rise, up to the tip, where the node reports itself ready.
    int64_t last_height = 0;
    bool ready = false;
    const int64_t end = platform_mono_ms() + 60000;
    while (!ready && platform_mono_ms() < end && p.read_line(&line, kWaitMs)) {
        const size_t at = line.find("\"height\":");
        ASSERT_NE(at, std::string::npos) << line;
        const int64_t height = std::atoll(line.c_str() + at + 9);
        EXPECT_GE(height, last_height) << line;
        last_height = height;
        ready = line.find("\"state\":\"ready\",\"sync_pct\":100.0,") != std::string::npos;
        if (ready) {
            EXPECT_EQ(height, 60) << line;
            EXPECT_NE(line.find("\"engine\":1,\"pass_active\":1,"), std::string::npos) << line;
            EXPECT_NE(line.find("\"peer_height\":60,"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(ready) << "last: " << line << "\n" << p.stderr_text();

    p.close_stdin();
    int status = -1;
    ASSERT_TRUE(p.wait(kWaitMs, &status));
    EXPECT_EQ(status, 0) << p.stderr_text();
    const std::string& err = p.stderr_text();
    EXPECT_NE(err.find("vantor-node: development chain regtest in use (VANTOR_NODE_CHAIN)\n"), std::string::npos);
    EXPECT_EQ(err.find("teardown exceeded"), std::string::npos) << err;
    // The pass's report lines went to standard error, never among the JSON lines.
    EXPECT_NE(err.find("state_digest "), std::string::npos) << err;
    EXPECT_EQ(p.stdout_rest().find("state_digest"), std::string::npos);
}

// A node whose passes never reach a peer says once what to do about it; one
// that has reached a peer says nothing when later passes fail.
TEST_F(EngineTest, AdvisesOnceWhenNoPassReachesAPeer) {
    struct Case {
        bool first_pass_dials;
        int advice;
    } cases[] = {{false, 1}, {true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_pass_dials);
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto notices = std::make_shared<std::vector<std::string>>();
        auto mu = std::make_shared<std::mutex>();
        EngineHooks h;
        h.pacing = back_to_back();
        const bool dials = c.first_pass_dials;
        h.pass = [calls, dials](const IdxSyncOptions& o) {
            if (calls->fetch_add(1) == 0 && dials && o.report) o.report->dialed = 1;
            return 1;
        };
        h.notice = [notices, mu](const std::string& text) {
            std::lock_guard<std::mutex> lk(*mu);
            notices->push_back(text);
        };
        engine_set_hooks(&h);
        ASSERT_EQ(engine_spawn("regtest", db_path_.c_str(), "seed1.tobr.invalid,seed2.tobr.invalid", nullptr), 1);
        ASSERT_TRUE(wait_until([] { return status().passes >= 4; }));
        engine_stop();
        std::lock_guard<std::mutex> lk(*mu);
        ASSERT_EQ(static_cast<int>(notices->size()), c.advice);
        if (c.advice) {
            const std::string& t = notices->front();
            for (const char* part : {"no real peers are configured", "seed1.tobr.invalid,seed2.tobr.invalid",
                                     "placeholders", "--seeds", "make run ARGS=", "make demo"})
                EXPECT_NE(t.find(part), std::string::npos) << part << "\n" << t;
        }
    }
    // Unreachable real addresses are named as such.
    EXPECT_NE(engine_no_peers_advice("127.0.0.1:9").find("no seed in \"127.0.0.1:9\" answered"), std::string::npos);
}

namespace {

// What a rebuild of the oracle from the whole blocks table gives for the
// block after `height`.
int64_t rebuilt_rate(IndexDb* db, int64_t height) {
    Oracle* o = oracle_new();
    oracle_set_subsidy(o, idx_db_get_subsidy(db, ORACLE_DEFAULT_SUBSIDY));
    idx_db_oracle_warm(db, o);
    int64_t now = 0, rate = 0;
    oracle_for_height(o, height + 1, &now, &rate);
    oracle_free(o);
    return rate;
}

}  // namespace

// The status line's rate is carried from call to call; whatever the index
// went through in between (new blocks, a reorganisation that replaced blocks
// at the same heights, a rollback below the held blocks, a new subsidy), it
// equals a rebuild from the whole table.
TEST(EngineRate, EqualsAFullRebuildAcrossReorganisations) {
    const ScratchDir dir{"enginerate"};
    IndexDbPtr db = idx_db_open(dir.path + "/i.db");
    ASSERT_TRUE(db);
    // Fees per block that differ by branch, so a stale block changes the median.
    auto put = [&](int64_t from, int64_t to, uint8_t branch) {
        db->conn.exec("BEGIN");
        for (int64_t h = from; h <= to; h++) {
            Hash256 hash{};
            std::memcpy(hash.data(), &h, sizeof h);
            hash[31] = branch;
            const int64_t fees = (h * 7919 + branch * 104729) % 3000000 + (branch ? 5000000 : 0);
            idx_db_block_put(db.get(), h, hash, 1000 + h, ORACLE_DEFAULT_SUBSIDY + fees, 1000 + h % 500, 0);
        }
        db->conn.exec("COMMIT");
    };
    EngineRate* r = engine_rate_new();
    struct Step {
        const char* what;
        std::function<void()> change;
        int64_t height;
    };
    const Step steps[] = {
        {"empty index", [] {}, 0},
        {"a few blocks", [&] { put(1, 500, 0); }, 500},
        {"past the minimum of samples", [&] { put(501, 3000, 0); }, 3000},
        {"the window slides", [&] { put(3001, 12000, 0); }, 12000},
        {"same height, the last 20 blocks replaced", [&] { put(11981, 12000, 1); }, 12000},
        {"a longer branch replacing 40 blocks", [&] {
             idx_db_block_prune_above(db.get(), 11960);
             put(11961, 12050, 2);
         }, 12050},
        {"a branch deeper than the walk back",
         [&] {
             idx_db_block_prune_above(db.get(), 11000);
             put(11001, 12100, 3);
         },
         12100},
        {"a rollback below everything held", [&] { idx_db_block_prune_above(db.get(), 700); }, 700},
        {"growing again", [&] { put(701, 4000, 0); }, 4000},
        {"a new subsidy", [&] { idx_db_set_subsidy(db.get(), ORACLE_DEFAULT_SUBSIDY + 1000000); }, 4000},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        const int64_t want = rebuilt_rate(db.get(), s.height);
        EXPECT_EQ(engine_rate_update(r, db.get(), s.height), want);
        // Asked again with nothing changed: the same answer.
        EXPECT_EQ(engine_rate_update(r, db.get(), s.height), want);
    }
    // The height the status asks for can lag the table (blocks written above
    // the saved height are not counted yet).
    put(4001, 4100, 0);
    EXPECT_EQ(engine_rate_update(r, db.get(), 4050), rebuilt_rate(db.get(), 4050));
    engine_rate_free(r);
}
