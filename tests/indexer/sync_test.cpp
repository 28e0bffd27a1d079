// Sync driver: passes against a fake coin peer over loopback sockets, staged
// mesh blocks, reorganisations, hostile peers, and the driver's building
// blocks (validation, branch weighing, locator, peer parsing, peer height).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "chain/codec.h"
#include "chain/coins.h"
#include "chain/pow.h"
#include "connect_workload.h"
#include "indexer/db_check.h"
#include "indexer/index_db.h"
#include "indexer/net.h"
#include "indexer/sync.h"
#include "platform/platform.h"
#include "registry/digest.h"
#include "serve/serve_store.h"
#include "support/fake_peer.h"
#include "support/forge.h"
#include "support/process.h"

namespace {

const CoinProfile* regtest() { return idx_coin_by_name("regtest"); }

// A scratch directory with the pass's database in it.
struct TempDir : ScratchDir {
    TempDir() : ScratchDir("vantor_sync") {}
    std::string db() const { return path + "/regtest.db"; }
};

// Text written to a FILE* (the pass's output stream).
struct Capture {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = nullptr;
    Capture() { f = open_memstream(&buf, &len); }
    ~Capture() {
        if (f) std::fclose(f);
        std::free(buf);
    }
    std::string text() {
        std::fflush(f);
        return std::string(buf, len);
    }
};

std::string digest_of(const Registry* r) {
    Capture c;
    print_digest(r, c.f);
    return c.text();
}

// The two digest lines at the end of a pass's output.
std::string printed_digest(const std::string& out) {
    const size_t at = out.rfind("state_digest ");
    return at == std::string::npos ? std::string() : out.substr(at);
}

// Folding the blocks offline into a fresh index, the reference state.
std::string fold_digest(const std::vector<ForgeBytes>& blocks) {
    TempDir d;
    auto f = fold_open(d.db(), 0, 1000);
    EXPECT_TRUE(fold_blocks(f.get(), 1, blocks, 0));
    return digest_of(f->reg);
}

// The registry as the index holds it (projected).
std::string db_digest(const std::string& path) {
    IndexDbPtr db = idx_db_open_ro(path);
    if (!db) return "no db";
    Registry* reg = sm_new(idx_db_get_activation(db.get(), 0));
    std::memcpy(reg->magic, "OB", 2);
    idx_db_load_state(db.get(), reg);
    reg->height = idx_db_projected_height(db.get());
    std::string d = digest_of(reg);
    sm_free(reg);
    return d;
}

int64_t db_height(const std::string& path, Hash256* tip = nullptr) {
    IndexDbPtr db = idx_db_open_ro(path);
    int64_t h = -1;
    Hash256 t{};
    if (db) idx_db_load_sync(db.get(), &h, &t);
    if (tip) *tip = t;
    return h;
}

int check_errors(const std::string& path) {
    IdxCheckResult res;
    return idx_db_check(path.c_str(), nullptr, nullptr, &res);
}

std::vector<ForgeBytes> slice(const std::vector<ForgeBytes>& v, size_t from, size_t to) {
    return std::vector<ForgeBytes>(v.begin() + long(from), v.begin() + long(to));
}

// Chains: a main line with name operations, and branches off its block 5.
WorkloadOpts chain_opts() {
    WorkloadOpts o;
    o.seed = 11;
    o.ops_per_block = 3;
    return o;
}

const std::vector<ForgeBytes>& main_chain() {
    static const std::vector<ForgeBytes> chain = [] {
        Workload w(chain_opts());
        for (int i = 0; i < 330; i++) w.next();
        return w.blocks();
    }();
    return chain;
}

std::vector<ForgeBytes> chain_a() { return slice(main_chain(), 0, 12); }

// prefix (blocks 1..5 of the main line) followed by `n` blocks of a branch.
std::vector<ForgeBytes> branch_b(int n) {
    const std::vector<ForgeBytes> prefix = slice(main_chain(), 0, 5);
    WorkloadOpts o = chain_opts();
    o.seed = 99;
    auto w = Workload::fork(o, prefix);
    std::vector<ForgeBytes> out = prefix;
    for (int i = 0; i < n; i++) out.push_back(w->next());
    return out;
}

ForgeBytes corrupt_merkle(ForgeBytes b) {
    b[40] ^= 0x01;
    return b;
}

struct PassResult {
    int status = -1;
    IdxSyncReport rep;
    std::string out;
};

IdxSyncTiming test_timing() {
    IdxSyncTiming t;
    t.inv_wait_ms = 2000;
    t.batch_deadline_ms = 120000;
    t.batch_read_ms = 1000;
    t.weigh_deadline_ms = 120000;
    t.weigh_read_ms = 1000;
    return t;
}

IdxSyncOptions options(const std::string& db, const std::string& peers) {
    IdxSyncOptions o;
    o.coin = "regtest";
    o.db = db;
    o.peers = peers;
    o.ibd_batch = 0;
    o.timing = test_timing();
    return o;
}

PassResult run_pass(IdxSyncOptions o) {
    Capture c;
    PassResult r;
    o.out = c.f;
    o.report = &r.rep;
    idx_serve_link_set(serve_store_link());
    r.status = idx_sync_run(o);
    r.out = c.text();
    return r;
}

// A fake peer serving `blocks` above the regtest start block.
std::unique_ptr<FakePeer> peer_with(const std::vector<ForgeBytes>& blocks) {
    auto p = std::make_unique<FakePeer>(regtest()->magic);
    p->set_chain(regtest()->start_hash, 0, blocks);
    return p;
}

// A loopback port nobody listens on.
std::string dead_peer() {
    FakePeer p(regtest()->magic);
    const std::string a = p.addr();
    p.stop();
    return a;
}

std::vector<IdxConnView> g_view;
int view_source(IdxConnView* out, int max) {
    int n = 0;
    for (const IdxConnView& v : g_view)
        if (n < max) out[n++] = v;
    return n;
}

IdxConnView conn_entry(const std::string& addr, int64_t height) {
    IdxConnView v{};
    std::snprintf(v.addr, sizeof v.addr, "%s", addr.c_str());
    v.open = 1;
    v.handshaked = 1;
    v.peer_height = height;
    return v;
}

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        idx_sync_stop.store(0);
        idx_self_seed.store(0);
        idx_sync_stop_at.store(0);
        idx_sync_no_serve.store(0);
        idx_sync_batch_blocks.store(0);
        idx_sync_set_conns_source(nullptr);
        idx_sync_parity_set(0);
        idx_sync_asked_set(0);
        idx_peer_height_reset();
        g_view.clear();
    }
    void TearDown() override { idx_sync_set_conns_source(nullptr); }
    TempDir dir;
};

// ---- whole passes ------------------------------------------------------------------

TEST_F(SyncTest, InitialSyncReachesTheOfflineFoldWithAndWithoutBatching) {
    const std::vector<ForgeBytes>& chain = main_chain();
    const std::string want = fold_digest(chain);
    auto peer = peer_with(chain);
    peer->set_inv_limit(120);  // several rounds

    for (int batch : {0, 40}) {
        SCOPED_TRACE(batch);
        TempDir d;
        IdxSyncOptions o = options(d.db(), peer->addr());
        o.ibd_batch = batch;
        PassResult r = run_pass(o);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.rep.height, int64_t(chain.size()));
        EXPECT_EQ(r.rep.blocks_connected, int64_t(chain.size()));
        EXPECT_EQ(printed_digest(r.out), want);
        EXPECT_EQ(db_digest(d.db()), want);
        Hash256 tip;
        EXPECT_EQ(db_height(d.db(), &tip), int64_t(chain.size()));
        EXPECT_EQ(tip, forge_block_hash(chain.back()));
        EXPECT_EQ(check_errors(d.db()), 0);
        EXPECT_NE(r.out.find("connected " + peer->addr()), std::string::npos);

        // A second pass finds nothing new and keeps the state.
        PassResult again = run_pass(o);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.rep.blocks_connected, 0);
        EXPECT_EQ(printed_digest(again.out), want);
    }
}

TEST_F(SyncTest, ReorganisationsFollowTheMostWork) {
    const std::vector<ForgeBytes> a = chain_a();
    struct Case {
        const char* name;
        std::vector<ForgeBytes> peer_chain;
        FakeFault fault;
        int status;
        int reorgs;
        std::vector<ForgeBytes> winner;
    };
    std::vector<ForgeBytes> heavier = branch_b(8);  // 13 blocks against our 12
    std::vector<ForgeBytes> equal = branch_b(7);    // 12 against 12
    std::vector<ForgeBytes> invalid = heavier;
    invalid[5] = corrupt_merkle(invalid[5]);
    const Case cases[] = {
        {"heavier", heavier, FakeFault::NONE, 0, 1, heavier},
        {"equal", equal, FakeFault::NONE, 0, 0, a},
        {"invalid fork block", invalid, FakeFault::NONE, 1, 0, a},
        {"absurd headers count", heavier, FakeFault::ABSURD_HEADERS, 1, 0, a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        TempDir d;
        auto first = peer_with(a);
        ASSERT_EQ(run_pass(options(d.db(), first->addr())).status, 0);
        ASSERT_EQ(db_height(d.db()), 12);

        auto other = peer_with(c.peer_chain);
        other->set_fault(c.fault);
        PassResult r = run_pass(options(d.db(), other->addr()));
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.rep.reorgs, c.reorgs);
        Hash256 tip;
        EXPECT_EQ(db_height(d.db(), &tip), int64_t(c.winner.size()));
        EXPECT_EQ(tip, forge_block_hash(c.winner.back()));
        EXPECT_EQ(db_digest(d.db()), fold_digest(c.winner));
        EXPECT_EQ(check_errors(d.db()), 0);
        if (c.status == 1) {
            // The peer is marked bad.
            IndexDbPtr db = idx_db_open_ro(d.db());
            SqlStmt st(idx_db_sqlite(db.get()), "SELECT last_good FROM peers WHERE addr=?");
            st.bind_text(1, other->addr());
            ASSERT_EQ(st.step(), SQLITE_ROW);
            EXPECT_EQ(st.col_int64(0), 0);
        }
    }
}

TEST_F(SyncTest, StalledPeerIsDroppedAfterTheBatchDeadline) {
    const std::vector<ForgeBytes> a = chain_a();
    auto peer = peer_with(a);
    peer->set_fault(FakeFault::STALL, 3);  // three blocks, then only pings
    IdxSyncOptions o = options(dir.db(), peer->addr());
    o.timing.batch_deadline_ms = 600;
    PassResult r = run_pass(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.rep.blocks_connected, 3);
    EXPECT_EQ(db_height(dir.db()), 3);
    EXPECT_EQ(db_digest(dir.db()), fold_digest(slice(a, 0, 3)));
    IndexDbPtr db = idx_db_open_ro(dir.db());
    SqlStmt st(idx_db_sqlite(db.get()), "SELECT last_good FROM peers WHERE addr=?");
    st.bind_text(1, peer->addr());
    ASSERT_EQ(st.step(), SQLITE_ROW);
    EXPECT_EQ(st.col_int64(0), 0);
}

TEST_F(SyncTest, TestDeadlineComesFromTheEnvironment) {
    auto peer = peer_with(chain_a());
    peer->set_fault(FakeFault::STALL, 1);
    IdxSyncOptions o = options(dir.db(), peer->addr());
    o.timing = IdxSyncTiming{};  // defaults: 600 s, unless the test knob says otherwise
    setenv("VANTOR_TEST_SYNC_DEADLINE_MS", "500", 1);
    PassResult r = run_pass(o);
    unsetenv("VANTOR_TEST_SYNC_DEADLINE_MS");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.rep.blocks_connected, 1);
}

TEST_F(SyncTest, PeerChoice) {
    const std::vector<ForgeBytes> a = chain_a();
    struct Case {
        const char* name;
        int64_t limited_extra;  // announced beyond the 12 blocks it serves
        bool archive_listed;
        bool want_limited;
    };
    const Case cases[] = {
        {"limited far ahead, archive reachable", 400, true, false},
        {"limited far ahead, no archive", 400, false, true},
        {"limited 288 ahead is good enough", 276, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        TempDir d;
        auto limited = peer_with(a);
        limited->set_services(0x400);
        limited->set_announce_extra(c.limited_extra);
        auto archive = peer_with(a);
        const std::string second = c.archive_listed ? archive->addr() : dead_peer();
        PassResult r = run_pass(options(d.db(), limited->addr() + "," + second));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(std::string(r.rep.peer), c.want_limited ? limited->addr() : archive->addr());
        EXPECT_EQ(db_height(d.db()), 12);
    }

    // A candidate that turns out to be this very process is skipped.
    SetUp();
    TempDir d;
    auto self = peer_with(a);
    self->set_fault(FakeFault::SELF);
    auto good = peer_with(a);
    PassResult r = run_pass(options(d.db(), self->addr() + "," + good->addr()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::string(r.rep.peer), good->addr());
    EXPECT_EQ(idx_self_seed.load(), 1);

    // Nobody reachable.
    SetUp();
    TempDir e;
    EXPECT_EQ(run_pass(options(e.db(), dead_peer())).status, 1);
}

TEST_F(SyncTest, ServerHeldPeersAndParity) {
    const std::vector<ForgeBytes> a = chain_a();
    auto held = peer_with(a);
    auto free_peer = peer_with(a);
    // The chain-port server holds `held`; another node on the same loopback
    // host but another port is still a separate peer.
    g_view.push_back(conn_entry(held->addr(), 0));
    idx_sync_set_conns_source(view_source);
    PassResult r = run_pass(options(dir.db(), held->addr() + "," + free_peer->addr()));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(std::string(r.rep.peer), free_peer->addr());
    EXPECT_EQ(held->connections.load(), 0);

    // When the held peer is the only one, it is dialed all the same: a node
    // whose server holds its only peer must still catch up.
    TempDir only;
    PassResult alone = run_pass(options(only.db(), held->addr()));
    ASSERT_EQ(alone.status, 0) << alone.out;
    EXPECT_EQ(std::string(alone.rep.peer), held->addr());

    // Level with the server's peers, and knew so just now: no dial at all.
    g_view = {conn_entry("127.0.0.1:1", 12)};
    const int before = free_peer->connections.load();
    PassResult idle = run_pass(options(dir.db(), free_peer->addr()));
    EXPECT_EQ(idle.status, 0);
    EXPECT_EQ(idle.rep.dialed, 0);
    EXPECT_EQ(free_peer->connections.load(), before);

    // Level, but no peer was asked for its height within a block interval:
    // one peer is asked, and blocks are fetched only when it states more.
    idx_sync_asked_set(idx_sync_asked() - 61);
    PassResult ask = run_pass(options(dir.db(), free_peer->addr()));
    EXPECT_EQ(ask.status, 0) << ask.out;
    EXPECT_EQ(ask.rep.dialed, 1);
    EXPECT_EQ(ask.rep.rounds, 0);
    EXPECT_EQ(free_peer->connections.load(), before + 1);
    EXPECT_EQ(run_pass(options(dir.db(), free_peer->addr())).rep.dialed, 0);   // asked just now
    auto longer = peer_with(slice(main_chain(), 0, 14));
    idx_sync_asked_set(idx_sync_asked() - 61);
    PassResult grown = run_pass(options(dir.db(), longer->addr()));
    EXPECT_EQ(grown.status, 0) << grown.out;
    EXPECT_EQ(grown.rep.height, 14);

    // A server peer ahead of us makes the pass dial again.
    g_view = {conn_entry("127.0.0.1:1", 15)};
    EXPECT_EQ(run_pass(options(dir.db(), free_peer->addr())).rep.dialed, 1);
}

// ---- merged mining where proof of work counts --------------------------------------

// The regtest row with its proof-of-work checks on: the easiest target as
// the limit and Dogecoin's chain id, so every block needs the chain id and
// work that meets its bits, here through a merged-mining proof.
CoinProfile regtest_checking_work() {
    CoinProfile p = *regtest();
    p.pow_limit = 0x207fffff;
    p.auxpow_chain_id = 98;
    return p;
}

// `blocks` remade as merged-mined blocks of chain 98, block i with the proof
// plan(i); each header links to the new hash of the one before.
std::vector<ForgeBytes> merge_mine(const std::vector<ForgeBytes>& blocks,
                                   const std::function<ForgeAuxPlan(size_t)>& plan) {
    std::vector<ForgeBytes> out;
    Hash256 prev = regtest()->start_hash;
    for (size_t i = 0; i < blocks.size(); i++) {
        ForgeBytes b = blocks[i];
        const uint32_t version = 98u << 16 | 0x100 | 4;
        for (int k = 0; k < 4; k++) b[k] = uint8_t(version >> (8 * k));
        std::memcpy(b.data() + 4, prev.data(), 32);
        out.push_back(forge_merge_mined(b, plan(i)));
        prev = forge_block_hash(out.back());
    }
    return out;
}

TEST_F(SyncTest, MergedMinedBlocksOnANetworkThatChecksWork) {
    // Parent coinbases of every size the coin accepts, among plain ones.
    const std::function<ForgeAuxPlan(size_t)> shapes = [](size_t i) {
        ForgeAuxPlan s;
        switch (i % 8) {
            case 1: s.extra_inputs = 1000; break;
            case 3: s.outputs = 10001; break;
            case 4: s.last_script = 100001; break;
            case 5: s.witness = true; s.witness_item = 100001; break;
            case 6: s.marker = false; s.before.assign(20, 0x01); break;
            case 7: s.chain_depth = 5; s.cb_depth = 0; break;
            default: break;
        }
        return s;
    };
    const std::vector<ForgeBytes> chain = merge_mine(slice(main_chain(), 0, 24), shapes);
    const CoinProfile coin = regtest_checking_work();

    auto peer = peer_with(chain);
    IdxSyncOptions o = options(dir.db(), peer->addr());
    o.profile = &coin;
    PassResult r = run_pass(o);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.rep.blocks_connected, int64_t(chain.size()));
    Hash256 tip;
    EXPECT_EQ(db_height(dir.db(), &tip), int64_t(chain.size()));
    EXPECT_EQ(tip, forge_block_hash(chain.back()));
    EXPECT_EQ(printed_digest(r.out), fold_digest(chain));
    EXPECT_EQ(check_errors(dir.db()), 0);

    // The proofs are really checked: a block whose proof commits to the
    // wrong slot ends the pass below it, and so does one without the chain id.
    const std::function<ForgeAuxPlan(size_t)> bad_slot = [&](size_t i) {
        ForgeAuxPlan s = shapes(i);
        if (i == 9) s.slot_shift = 1;
        return s;
    };
    struct Bad {
        const char* name;
        std::vector<ForgeBytes> blocks;
        int64_t reached;
    };
    const Bad bad_chains[] = {
        {"wrong chain slot at height 10", merge_mine(slice(main_chain(), 0, 24), bad_slot), 9},
        {"plain headers without the chain id", slice(main_chain(), 0, 24), 0},
    };
    for (const Bad& c : bad_chains) {
        SCOPED_TRACE(c.name);
        SetUp();
        TempDir d;
        auto other = peer_with(c.blocks);
        IdxSyncOptions bad = options(d.db(), other->addr());
        bad.profile = &coin;
        PassResult f = run_pass(bad);
        EXPECT_EQ(f.status, 1) << f.out;
        EXPECT_EQ(f.rep.blocks_connected, c.reached);
        EXPECT_EQ(f.rep.height, c.reached);
    }
}

TEST(SyncHeld, HostComparison) {
    g_view = {conn_entry("10.1.2.3:22556", 5), conn_entry("127.0.0.1:18444", 5)};
    IdxConnView dial{};
    std::snprintf(dial.dial_host, sizeof dial.dial_host, "[::1]");
    dial.dial_port = 7000;
    g_view.push_back(dial);
    idx_sync_set_conns_source(view_source);
    EXPECT_EQ(idx_sync_peer_held("10.1.2.3", 9999), 1);  // remote: the host decides
    EXPECT_EQ(idx_sync_peer_held("127.0.0.1", 18444), 1);
    EXPECT_EQ(idx_sync_peer_held("127.0.0.1", 18445), 0);  // loopback: port too
    EXPECT_EQ(idx_sync_peer_held("::1", 7000), 1);
    EXPECT_EQ(idx_sync_peer_held("[::1]", 7001), 0);
    EXPECT_EQ(idx_sync_peer_held("10.1.2.4", 22556), 0);
    idx_sync_set_conns_source(nullptr);
    EXPECT_EQ(idx_sync_peer_held("10.1.2.3", 22556), 0);
    g_view.clear();
}

// ---- staged (mesh) blocks ------------------------------------------------------------

void stage(const std::string& db_path, const std::vector<ForgeBytes>& blocks) {
    ServeStorePtr st = serve_store_open(serve_store_path(db_path, "regtest"));
    ASSERT_TRUE(st);
    for (const ForgeBytes& b : blocks) {
        Hash256 h = forge_block_hash(b), prev;
        std::memcpy(prev.data(), b.data() + 4, 32);
        serve_store_stage_put(st.get(), h.data(), prev.data(), b.data(), b.size(), platform_wall_s());
    }
}

int64_t staged_left(const std::string& db_path) {
    ServeStorePtr st = serve_store_open(serve_store_path(db_path, "regtest"));
    return serve_store_stage_pending(st.get());
}

TEST_F(SyncTest, StagedBlocksAreFoldedAndBadOnesDropped) {
    const std::vector<ForgeBytes> a = chain_a();
    std::vector<ForgeBytes> staged = slice(a, 0, 5);
    staged.push_back(corrupt_merkle(a[5]));  // extends block 5 but is broken
    stage(dir.db(), staged);
    auto peer = peer_with(a);
    PassResult r = run_pass(options(dir.db(), peer->addr()));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.rep.staged_folded, 5);
    EXPECT_EQ(r.rep.blocks_connected, 7);
    EXPECT_EQ(db_digest(dir.db()), fold_digest(a));
    EXPECT_EQ(staged_left(dir.db()), 0);
    EXPECT_NE(r.out.find("folded 5 staged block(s) off the mesh line — height 5"), std::string::npos);
}

TEST_F(SyncTest, StagedBranchReplacesTheTipOnlyWithMoreWork) {
    const std::vector<ForgeBytes> a = chain_a();
    struct Case {
        const char* name;
        std::vector<ForgeBytes> branch;
        bool wins;
    };
    const Case cases[] = {
        {"heavier", branch_b(8), true},
        {"equal", branch_b(7), false},
        {"lighter", branch_b(4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        TempDir d;
        auto first = peer_with(a);
        ASSERT_EQ(run_pass(options(d.db(), first->addr())).status, 0);
        first->stop();
        stage(d.db(), slice(c.branch, 5, c.branch.size()));
        // The only listed peer is gone: everything comes from the staging area.
        PassResult r = run_pass(options(d.db(), dead_peer()));
        EXPECT_EQ(r.rep.reorgs, c.wins ? 1 : 0);
        const std::vector<ForgeBytes>& winner = c.wins ? c.branch : a;
        EXPECT_EQ(db_height(d.db()), int64_t(winner.size()));
        EXPECT_EQ(db_digest(d.db()), fold_digest(winner));
        EXPECT_EQ(staged_left(d.db()), 0);
        EXPECT_EQ(check_errors(d.db()), 0);
    }
}

// Passes that keep the registry, oracle, epoch mirror and index handle in
// memory must reach exactly what passes that rebuild them from the index
// reach: over growth, reorganisations both ways, idle passes, checkpoints,
// and a database file replaced between two passes.
TEST_F(SyncTest, WarmPassesReachWhatRestartedPassesReach) {
    const std::vector<ForgeBytes>& m = main_chain();
    const std::vector<ForgeBytes> steps[] = {
        slice(m, 0, 40), slice(m, 0, 41), branch_b(60), branch_b(60), slice(m, 0, 90),
        slice(m, 0, 91), branch_b(100), slice(m, 0, 130), slice(m, 0, 131),
    };
    TempDir warm_dir, cold_dir;
    std::unique_ptr<IdxSyncWarm, void (*)(IdxSyncWarm*)> warm(idx_sync_warm_new(),
                                                              &idx_sync_warm_free);
    for (const std::string& path : {warm_dir.db(), cold_dir.db()}) {
        IndexDbPtr db = idx_db_open(path);
        ASSERT_TRUE(db);
        idx_db_meta_set_ll(db.get(), "rb_ckpt_every", 16);
    }
    const std::string saved = cold_dir.path + "/saved.db";
    size_t n = 0;
    for (const std::vector<ForgeBytes>& chain : steps) {
        SCOPED_TRACE("step " + std::to_string(n) + ", peer chain of " + std::to_string(chain.size()));
        if (n == 5) {
            // Both files are replaced by the copy of step 2 (renamed into
            // place, as a swap does); the warm side gets no word of it.
            for (const std::string& path : {warm_dir.db(), cold_dir.db()}) {
                const std::string tmp = path + ".new";
                std::filesystem::copy_file(saved, tmp);
                std::filesystem::rename(tmp, path);
                for (const char* sfx : {"-wal", "-shm"}) std::remove((path + sfx).c_str());
            }
        }
        auto peer = peer_with(chain);
        IdxSyncOptions wo = options(warm_dir.db(), peer->addr());
        wo.warm = warm.get();
        PassResult w = run_pass(wo);
        SetUp();  // process-wide values as a restarted node has them
        PassResult c = run_pass(options(cold_dir.db(), peer->addr()));
        SetUp();
        ASSERT_EQ(w.status, c.status) << w.out << c.out;
        EXPECT_EQ(w.rep.height, c.rep.height);
        EXPECT_EQ(w.rep.reorgs, c.rep.reorgs);
        EXPECT_EQ(printed_digest(w.out), printed_digest(c.out));
        EXPECT_EQ(db_digest(warm_dir.db()), db_digest(cold_dir.db()));
        {
            IndexDbPtr a = idx_db_open_ro(warm_dir.db()), b = idx_db_open_ro(cold_dir.db());
            EXPECT_EQ(dump_tables(a.get()), dump_tables(b.get()));
            SqlStmt qa(idx_db_sqlite(a.get()), "SELECT height, hex(digest), hex(state) FROM rb_ckpt ORDER BY height");
            SqlStmt qb(idx_db_sqlite(b.get()), "SELECT height, hex(digest), hex(state) FROM rb_ckpt ORDER BY height");
            std::string ca, cb;
            auto rows = [](SqlStmt& q) {
                std::string out;
                while (q.step() == SQLITE_ROW)
                    for (int c = 0; c < 3; c++) out += std::string(q.col_text(c)) + (c == 2 ? "\n" : "|");
                return out;
            };
            ca = rows(qa);
            cb = rows(qb);
            EXPECT_EQ(ca, cb) << "checkpoints differ";
        }
        EXPECT_EQ(printed_digest(w.out), fold_digest(chain));
        if (n == 2) {
            IndexDbPtr db = idx_db_open(cold_dir.db());
            ASSERT_EQ(db->conn.exec(("VACUUM INTO '" + saved + "'").c_str()), SQLITE_OK);
        }
        n++;
    }
    // Every pass but the first and the one after the swap started warm.
    EXPECT_EQ(idx_sync_warm_taken(warm.get()), int64_t(std::size(steps)) - 2);
}

// ---- hostile peers -----------------------------------------------------------------

TEST_F(SyncTest, HostilePeersNeverCorruptTheIndex) {
    const std::vector<ForgeBytes> a = chain_a();
    const std::string want = fold_digest(a);
    const FakeFault faults[] = {FakeFault::WRONG_MAGIC, FakeFault::BAD_CHECKSUM, FakeFault::OVERSIZE,
                                FakeFault::ABSURD_INV,  FakeFault::GARBAGE,      FakeFault::EMPTY_INV,
                                FakeFault::DISCONNECT,  FakeFault::UNSERVABLE};
    for (FakeFault f : faults) {
        SCOPED_TRACE(int(f));
        SetUp();
        TempDir d;
        auto peer = peer_with(a);
        peer->set_fault(f);
        IdxSyncOptions o = options(d.db(), peer->addr());
        o.timing.inv_wait_ms = 300;
        o.timing.batch_read_ms = 300;
        PassResult bad = run_pass(o);
        EXPECT_TRUE(bad.status == 0 || bad.status == 1) << bad.status;
        EXPECT_LE(db_height(d.db()), 12);
        EXPECT_EQ(check_errors(d.db()), 0);
        if (f == FakeFault::UNSERVABLE) {
            // Served what it had; its bogus height is never stored.
            EXPECT_EQ(db_height(d.db()), 12);
            IndexDbPtr db = idx_db_open_ro(d.db());
            EXPECT_LE(idx_db_get_peer_height(db.get()), 12);
        }

        peer->set_fault(FakeFault::NONE);
        PassResult good = run_pass(options(d.db(), peer->addr()));
        EXPECT_EQ(good.status, 0) << good.out;
        EXPECT_EQ(db_height(d.db()), 12);
        EXPECT_EQ(db_digest(d.db()), want);
    }
}

// ---- set-up details ------------------------------------------------------------------

TEST_F(SyncTest, PinnedActivationWins) {
    struct Case {
        int64_t pinned;  // -1: none
        int64_t requested;
        int64_t want;
    };
    const Case cases[] = {{-1, -1, 0}, {-1, 9, 9}, {5, -1, 5}, {5, 7, 5}};
    for (const Case& c : cases) {
        TempDir d;
        if (c.pinned >= 0) {
            IndexDbPtr db = idx_db_open(d.db());
            idx_db_set_activation(db.get(), c.pinned);
        }
        IdxSyncOptions o = options(d.db(), dead_peer());
        o.activation = c.requested;
        EXPECT_EQ(run_pass(o).status, 1);
        IndexDbPtr db = idx_db_open_ro(d.db());
        EXPECT_EQ(idx_db_get_activation(db.get(), -1), c.want) << c.pinned << " " << c.requested;
    }
}

TEST_F(SyncTest, StopHeightStopWordAndUnknownCoin) {
    auto peer = peer_with(chain_a());
    idx_sync_stop_at.store(4);
    PassResult r = run_pass(options(dir.db(), peer->addr()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(db_height(dir.db()), 4);
    // At the stop height already: no dial.
    const int before = peer->connections.load();
    EXPECT_EQ(run_pass(options(dir.db(), peer->addr())).status, 0);
    EXPECT_EQ(peer->connections.load(), before);
    idx_sync_stop_at.store(0);

    // The pass's own stop word ends it before any dial, as a normal end.
    IdxSyncOptions o = options(dir.db(), peer->addr());
    std::atomic<int> halt{1};
    o.stop = &halt;
    EXPECT_EQ(run_pass(o).status, 0);
    EXPECT_EQ(peer->connections.load(), before);
    EXPECT_EQ(db_height(dir.db()), 4);

    o.stop = nullptr;
    o.coin = "nocoin";
    EXPECT_EQ(run_pass(o).status, 2);
}

TEST_F(SyncTest, CommandLine) {
    const std::string bin = std::string(VANTOR_BIN_DIR) + "/vantor-indexer";
    ProgramResult usage = run_program(bin, {"vantor-indexer", "sync", "regtest"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("usage: sync <doge|tbk|testnet|regtest> <db>"), std::string::npos);
    ProgramResult unknown = run_program(bin, {"vantor-indexer", "sync", "nocoin", dir.db()});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("unknown coin nocoin"), std::string::npos);

    // The standalone program prints the digests on standard output.
    const std::vector<ForgeBytes> a = chain_a();
    auto peer = peer_with(a);
    ProgramResult r = run_program(bin, {"vantor-indexer", "sync", "regtest", dir.db(), peer->addr()},
                                  {"IDX_SYNC_STOP_AT=6", "VANTOR_TEST_SYNC_DEADLINE_MS=20000"}, 60000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(db_height(dir.db()), 6);
    EXPECT_EQ(printed_digest(r.out), fold_digest(slice(a, 0, 6)));
}

// ---- building blocks ---------------------------------------------------------------

std::vector<uint8_t> read_fixture(const std::string& rel) {
    std::ifstream f(std::string(VANTOR_FIXTURES) + "/" + rel, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

TEST(SyncValidate, Blocks) {
    TempDir d;
    IndexDbPtr db = idx_db_open(d.db());
    char err[128];
    const std::vector<ForgeBytes> a = chain_a();

    // Test networks: well-formed is enough, whatever the bits and times.
    ForgeChain odd = ForgeChain::regtest();
    odd.bits = 0x1d00ffff;  // a difficulty the forged header does not meet
    odd.spacing = 0;
    const ForgeBytes easy = odd.add_block();
    EXPECT_EQ(block_validate(db.get(), regtest(), 1, easy.data(), easy.size(), err), 1) << err;
    ForgeBytes bad = corrupt_merkle(a[0]);
    EXPECT_EQ(block_validate(db.get(), regtest(), 1, bad.data(), bad.size(), err), 0);
    EXPECT_STREQ(err, "tx merkle mismatch");
    EXPECT_EQ(block_validate(db.get(), regtest(), 1, a[0].data(), 60, err), 0);
    EXPECT_STREQ(err, "unparseable");

    // A real merged-mined Dogecoin block.
    const CoinProfile* doge = idx_coin_by_name("doge");
    const std::vector<uint8_t> blk = read_fixture("blocks/1000013.block.bin");
    ASSERT_GT(blk.size(), 80u);
    const int64_t h = 1000013;
    const uint32_t bits = le32(blk.data() + 72), time = le32(blk.data() + 68);
    EXPECT_EQ(block_validate(db.get(), doge, h, blk.data(), blk.size(), err), 1) << err;
    // A proof-of-work verdict run ahead (as a download round does for the
    // blocks the peer has sent) decides the same way, and a failing one
    // comes back with its own reason.
    {
        const uint8_t* data[1] = {blk.data()};
        const size_t lens[1] = {blk.size()};
        PowVerdict v{};
        idx_pow_check_many(data, lens, 1, &doge->pow_limit, &v);
        EXPECT_EQ(block_validate(db.get(), doge, h, blk.data(), blk.size(), err, &v), 1) << err;
        v.ok = 0;
        std::snprintf(v.msg, sizeof v.msg, "auxpow: insufficient work");
        EXPECT_EQ(block_validate(db.get(), doge, h, blk.data(), blk.size(), err, &v), 0);
        EXPECT_STREQ(err, "auxpow: insufficient work");
    }

    // Ten earlier times at or after the block's own: no full window, no rule.
    for (int i = 1; i <= 10; i++) idx_db_block_put(db.get(), h - 11 + i - 1, Hash256{}, time + 100, 0, 0, 0);
    EXPECT_EQ(block_validate(db.get(), doge, h, blk.data(), blk.size(), err), 1) << err;
    // The eleventh makes it a full window.
    idx_db_block_put(db.get(), h - 1, Hash256{}, time + 100, 0, 0, 0);
    EXPECT_EQ(block_validate(db.get(), doge, h, blk.data(), blk.size(), err), 0);
    EXPECT_NE(std::string(err).find("median-time-past"), std::string::npos) << err;

    // Difficulty from the two blocks before it.
    idx_db_block_put(db.get(), h - 1, Hash256{}, time - 60, 0, 0, bits ^ 0x10);
    idx_db_block_put(db.get(), h - 2, Hash256{}, time - 120, 0, 0, bits);
    EXPECT_EQ(block_validate(db.get(), doge, h, blk.data(), blk.size(), err), 0);
    EXPECT_NE(std::string(err).find("Digishield-expected"), std::string::npos) << err;
}

TEST(SyncWeigh, Headers) {
    TempDir d;
    IndexDbPtr db = idx_db_open(d.db());
    const CoinProfile* doge = idx_coin_by_name("doge");
    // 50 merged-mined headers, 978001..978050, each with its AuxPoW section.
    const std::vector<uint8_t> recs = read_fixture("auxpow/auxpow-headers-978001-978050.bin");
    std::vector<std::pair<size_t, size_t>> at;  // offset, length
    for (size_t pos = 0; pos < recs.size();) {
        const size_t n = p2p_header_len(recs.data() + pos, recs.size() - pos);
        ASSERT_GT(n, 0u);
        at.push_back({pos, n});
        pos += n;
    }
    ASSERT_EQ(at.size(), 50u);
    auto payload = [&](size_t from, size_t to) {
        std::vector<uint8_t> p;
        put_varint(&p, to - from);
        for (size_t i = from; i < to; i++) {
            p.insert(p.end(), recs.begin() + long(at[i].first), recs.begin() + long(at[i].first + at[i].second));
            p.push_back(0);
        }
        return p;
    };
    // The fork point is 978002; its bits and times come from the index.
    for (int i = 0; i < 2; i++) {
        const uint8_t* hd = recs.data() + at[i].first;
        Hash256 hash;
        idx_sha256d(hd, 80, hash.data());
        idx_db_block_put(db.get(), 978001 + i, hash, le32(hd + 68), 0, 0, le32(hd + 72));
    }
    Hash256 fork;
    idx_sha256d(recs.data() + at[1].first, 80, fork.data());

    char err[160];
    BranchWeigh w;
    branch_seed(&w, doge, db.get(), 978002, fork);
    std::vector<uint8_t> p = payload(2, 50);
    EXPECT_EQ(branch_weigh(&w, doge, p.data(), p.size(), err), 48) << err;
    EXPECT_EQ(w.height, 978050);
    // The same page on one thread and on three: the batched checks give the
    // same weigher state.
    for (int threads : {1, 3}) {
        idx_pow_set_threads(threads);
        BranchWeigh again;
        branch_seed(&again, doge, db.get(), 978002, fork);
        EXPECT_EQ(branch_weigh(&again, doge, p.data(), p.size(), err), 48) << err;
        EXPECT_EQ(again.tip, w.tip);
        EXPECT_EQ(0, std::memcmp(again.work, w.work, 32));
    }
    idx_pow_set_threads(0);
    uint8_t zero[32] = {};
    EXPECT_GT(idx_pow_work_cmp(w.work, zero), 0);

    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        int want;
        const char* reason;
    };
    std::vector<uint8_t> gap = payload(3, 10);  // skips 978003
    std::vector<uint8_t> cut = payload(2, 5);  // ends 40 bytes into the third header
    cut.resize(1 + at[2].second + 1 + at[3].second + 1 + 40);
    std::vector<uint8_t> wrong_bits = payload(2, 4);
    // Second record's bits changed: the proof or the retarget must fail.
    wrong_bits[1 + at[2].second + 1 + 72] ^= 0x01;
    const Case cases[] = {
        {"off-chain", gap, -1, "branch header 0 off-chain"},
        {"truncated", cut, -1, "headers truncated"},
        {"count too large", {0xFE, 1, 0, 0, 0}, -1, "headers count too large"},
        {"empty", {0x00}, 0, ""},
        {"wrong bits", wrong_bits, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        branch_seed(&w, doge, db.get(), 978002, fork);
        EXPECT_EQ(branch_weigh(&w, doge, c.payload.data(), c.payload.size(), err), c.want);
        if (c.reason) {
            EXPECT_STREQ(err, c.reason);
        }
    }

    // Test networks: no proof or retarget check, linkage still counts.
    const std::vector<ForgeBytes> a = chain_a();
    std::vector<uint8_t> hp;
    put_varint(&hp, 3);
    for (int i = 0; i < 3; i++) {
        hp.insert(hp.end(), a[i].begin(), a[i].begin() + 80);
        hp.push_back(0);
    }
    branch_seed(&w, regtest(), db.get(), 0, regtest()->start_hash);
    EXPECT_EQ(branch_weigh(&w, regtest(), hp.data(), hp.size(), err), 3) << err;
    EXPECT_EQ(w.tip, forge_block_hash(a[2]));
}

TEST(SyncLocator, Shape) {
    TempDir d;
    IndexDbPtr db = idx_db_open(d.db());
    const CoinProfile* rt = regtest();
    std::vector<Hash256> loc;
    idx_sync_locator(db.get(), rt, 0, rt->start_hash, &loc);
    ASSERT_EQ(loc.size(), 1u);  // at the start: just the start hash
    EXPECT_EQ(loc[0], rt->start_hash);

    auto hash_of = [](int64_t h) {
        Hash256 x{};
        x[0] = uint8_t(h);
        x[1] = 0xEE;
        return x;
    };
    for (int64_t h = 1; h <= 40; h++) idx_db_block_put(db.get(), h, hash_of(h), 0, 0, 0, 0);
    idx_sync_locator(db.get(), rt, 40, hash_of(40), &loc);
    std::vector<Hash256> want;
    for (int64_t h : {40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 29, 25, 17, 1}) want.push_back(hash_of(h));
    want.push_back(rt->start_hash);
    EXPECT_EQ(loc, want);

    // Heights missing from the index are skipped; the spacing goes on.
    SqlStmt del(idx_db_sqlite(db.get()), "DELETE FROM blocks WHERE height IN (25, 29)");
    ASSERT_EQ(del.step(), SQLITE_DONE);
    idx_sync_locator(db.get(), rt, 40, hash_of(40), &loc);
    want.clear();
    for (int64_t h : {40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 17, 1}) want.push_back(hash_of(h));
    want.push_back(rt->start_hash);
    EXPECT_EQ(loc, want);
}

TEST(SyncPeers, SplitAndSeedCut) {
    struct Case {
        const char* entry;
        int ok;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1", 1, "127.0.0.1", 18444},
        {" 127.0.0.1:9000 ", 1, "127.0.0.1", 9000},
        {"seed.example.invalid:x1", 1, "seed.example.invalid:x1", 18444},
        {"[::1]:7000", 1, "::1", 7000},
        {"[::1]", 1, "::1", 18444},
        {"::1", 1, "::1", 18444},
        {"[::1", 0, "", 0},
        {"", 0, "", 0},
        {"host:99999", 0, "", 0},
    };
    for (const Case& c : cases) {
        char host[64] = {};
        uint16_t port = 0;
        EXPECT_EQ(idx_sync_split_peer(c.entry, 18444, host, sizeof host, &port), c.ok) << c.entry;
        if (c.ok) {
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    EXPECT_EQ(idx_sync_seeds_fit("a:1,b:2", 63), "a:1,b:2");
    EXPECT_EQ(idx_sync_seeds_fit("127.0.0.1:1000,127.0.0.2:2000", 20), "127.0.0.1:1000");
    EXPECT_EQ(idx_sync_seeds_fit("127.0.0.1:1000,", 15), "127.0.0.1:1000,");
    EXPECT_EQ(idx_sync_seeds_fit("a-very-long-first-entry,b", 5), "");
}

TEST(SyncPeerHeight, Cell) {
    TempDir d;
    IndexDbPtr db = idx_db_open(d.db());
    idx_peer_height_reset();
    idx_db_save_sync(db.get(), 10, Hash256{});
    idx_db_raise_peer_height(db.get(), 50);
    idx_peer_height_load(db.get());  // 50 is an unchecked claim above tip 10
    EXPECT_EQ(idx_db_get_peer_height(db.get()), 10);
    EXPECT_EQ(idx_peer_height_note(nullptr, 0, 0, 0), 10);

    EXPECT_EQ(idx_peer_height_note(db.get(), 20, 1000, 1), 20);
    EXPECT_EQ(idx_db_get_peer_height(db.get()), 20);
    // Without force, writes are at most once a minute.
    EXPECT_EQ(idx_peer_height_note(db.get(), 25, 1030, 0), 25);
    EXPECT_EQ(idx_db_get_peer_height(db.get()), 20);
    EXPECT_EQ(idx_peer_height_note(db.get(), 26, 1060, 0), 26);
    EXPECT_EQ(idx_db_get_peer_height(db.get()), 26);
    idx_peer_height_reset();
    EXPECT_EQ(idx_peer_height_note(nullptr, 0, 0, 0), 0);
}

}  // namespace
