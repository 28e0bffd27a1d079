// The entry's start-up order, failure handling and status plumbing, with
// recording stand-ins for the services.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "chain/coins.h"
#include "harness.h"
#include "indexer/index_db.h"
#include "platform/platform.h"

namespace {

// Records each service call as one text line in call order; the flags make the matching start hook
// fail, and the ports feed webproxy_ports and dnsnet_resolver_port.
struct Recorder {
    std::vector<std::string> calls;
    bool mesh_ok = true;
    bool gateway_ok = true;
    bool engine_ok = true;
    bool fs_thread_ok = true;
    int ports[3] = {41001, 41002, 41003};
    int dns_port = 25353;
    void add(const std::string& s) { calls.push_back(s); }
    // Exact match against whole recorded lines, so a call with extra text after the expected words
    // does not count.
    bool has(const std::string& s) const {
        for (const auto& c : calls)
            if (c == s) return true;
        return false;
    }
    // Calls from the first one starting with `from`.
    std::vector<std::string> tail(const std::string& from) const {
        for (size_t i = 0; i < calls.size(); i++)
            if (calls[i].rfind(from, 0) == 0) return {calls.begin() + static_cast<long>(i), calls.end()};
        return {};
    }
};

NodeServices recording_services(const std::shared_ptr<Recorder>& rec) {
    NodeServices s = node_services_default();
    // Each lambda captures this copy of the shared pointer by value, so the Recorder stays alive
    // as long as any copy of the returned services does, even after the caller's pointer goes
    // away.
    auto r = rec;
    s.dns_chain_set_a81_from = [r](uint32_t h) { r->add("a81 " + std::to_string(h)); };
    s.dnsnet_use_chain_db = [r](const char* p) { r->add(std::string("chain_db ") + p); };
    s.webproxy_set_combined = [r](int on) { r->add("combined " + std::to_string(on)); };
    s.webproxy_set_passthrough = [r](int on) { r->add("passthrough " + std::to_string(on)); };
    // On success the coin name is handed back as the mesh name, and the entry passes it on to
    // webproxy_start_inst; that is why the expected line reads "webproxy_start doge doge". On
    // failure it returns nullptr.
    s.dnsnet_start_inst = [r](const AppInstance* row) -> const char* {
        r->add(std::string("dnsnet_start ") + row->coin);
        return r->mesh_ok ? row->coin : nullptr;
    };
    s.dnsnet_stop = [r] { r->add("dnsnet_stop"); };
    s.webproxy_start_inst = [r](const AppInstance* row, const char* mesh) {
        r->add(std::string("webproxy_start ") + row->coin + " " + (mesh ? mesh : "(null)"));
        return r->gateway_ok;
    };
    s.webproxy_stop = [r] { r->add("webproxy_stop"); };
    s.webproxy_ports = [r](int* a, int* b, int* c) {
        *a = r->ports[0];
        *b = r->ports[1];
        *c = r->ports[2];
    };
    s.dnsnet_resolver_port = [r] { return r->dns_port; };
    // Fixed counters that show up in the status line as conns 4, zell_ok 3 and zell_fail 1.
    s.webproxy_status = [](WebproxyStatus* w) {
        w->minted = 4;
        w->relayed = 3;
        w->refused = 1;
    };
    s.engine_start_inst = [r](const AppInstance* row, const char* db, const char* seeds) -> const char* {
        r->add(std::string("engine_start ") + row->coin + " " + db + " " + seeds);
        return r->engine_ok ? row->coin : nullptr;
    };
    s.engine_stop = [r] { r->add("engine_stop"); };
    // The struct is reset first so that every field not set here reads as zero in the status line,
    // for example activation and pass_active.
    s.engine_status = [](EngineStatus* e) {
        *e = EngineStatus{};
        e->height = 700;
        e->peer_height = 800;
        e->running = 1;
        e->passes = 2;
        e->projected_height = 700;
    };
    s.engine_peers = [](int* known, int* ours) {
        *known = 12;
        *ours = 5;
    };
    s.idx_serve_listen_status = [](int* st, int* port, int* err) {
        *st = 1;
        *port = 33445;
        *err = 0;
    };
    // Reports at most one connection, an outbound one. It gives peers_out 1 and peers_in 0 in the
    // status line, and returns 0 when the caller leaves no room.
    s.idx_serve_conns = [](ConnSnapshot* dst, int max) {
        if (max < 1) return 0;
        dst[0] = ConnSnapshot{};
        dst[0].socket_open = 1;
        dst[0].handshaked = 1;
        dst[0].outbound = 1;
        dst[0].peer_height = 790;
        return 1;
    };
    s.idx_serve_best_height = [] { return static_cast<int64_t>(790); };
    s.idx_sync_request_stop = [r] { r->add("sync_stop"); };
    s.idx_sync_set_ibd_batch = [r](int b) { r->add("ibd " + std::to_string(b)); };
    // verify is part of the recorded text, so a change in how the entry sets verification shows up
    // as a mismatch in the expected call list.
    s.vt_fs_init = [r](const FastSyncArgs& a) {
        r->add(std::string("fs_init ") + a.coin + " " + a.seeds + " verify=" + std::to_string(a.verify));
    };
    s.vt_fs_load = [r] {
        r->add("fs_load");
        return 0;
    };
    // A null key is written as "(null)", so a run without --snapshot-pubkey can be told apart from
    // a run with an empty key.
    s.vt_fs_set_fetch = [r](const char* url, const char* key, double) {
        r->add(std::string("fs_fetch ") + url + " " + (key ? key : "(null)"));
    };
    s.vt_fs_boot = [r](const char* dir, const char* sha, const char* url, const char*, int on) {
        r->add(std::string("fs_boot ") + (dir ? dir : "(null)") + " " + (sha ? sha : "(null)") + " " +
               (url ? url : "(null)") + " on=" + std::to_string(on));
        return 0;
    };
    s.vt_fs_serving_source = [] { return "bundled"; };
    s.idx_serve_set_hdr_floor = [r](int64_t f) { r->add("hdr_floor " + std::to_string(f)); };
    s.vt_fs_thread_start = [r] {
        r->add("fs_thread_start");
        return r->fs_thread_ok;
    };
    s.vt_fs_thread_quit = [r] { r->add("fs_thread_quit"); };
    s.vt_fs_stop = [r] { r->add("fs_stop"); };
    // The fragment starts with a comma because it is spliced into the status JSON. It appears as
    // the closing "snapshot_state" field of the expected status line.
    s.vt_fs_status = [](char* buf, size_t size, int* blocks_synced) {
        *blocks_synced = 0;
        return std::snprintf(buf, size, ",\"snapshot_state\":\"mismatch\"");
    };
    return s;
}

class NodeEntryTest : public ::testing::Test {
protected:
    // Each test gets its own temporary data directory. An empty path aborts the test before the
    // node can write into an unexpected place.
    void SetUp() override {
        dir_ = make_temp_dir("entry");
        ASSERT_FALSE(dir_.empty());
    }
    // Clears ORBALT_DNS_LISTEN as well, so the variable cannot carry over from one test into the
    // next.
    void TearDown() override {
        remove_tree(dir_);
        ::unsetenv("ORBALT_DNS_LISTEN");
    }
    std::string dir_;
};

}  // namespace

TEST_F(NodeEntryTest, StartsInOrderReportsServicesAndTearsDownInReverse) {
    auto rec = std::make_shared<Recorder>();
    // One status command is fed on stdin. --ibd-batch 25 shows up as "ibd 25", and --zell-api as
    // "zell_api":1 in the ready line.
    NodeRun r = run_node_inproc({"--data", dir_, "--only", "doge", "--stdio", "--seeds", "127.0.0.1:1",
                                 "--snapshot-url", "http://127.0.0.1:9/dl/snapshots/doge", "--ibd-batch", "25",
                                 "--zell-api"},
                                recording_services(rec), {}, "{\"cmd\":\"status\"}\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string db = dir_ + "/doge/doge.db";
    // Fixes the whole call order. Fast sync is set up before the mesh, gateway and engine start,
    // and teardown runs fast sync, sync, gateway, mesh, then engine. The engine stops last even
    // though it started last.
    const std::vector<std::string> want = {
        "a81 6495000",
        "ibd 25",
        "fs_init doge 127.0.0.1:1 verify=0",
        "fs_load",
        "fs_fetch http://127.0.0.1:9/dl/snapshots/doge (null)",
        "fs_boot (null) (null) http://127.0.0.1:9/dl/snapshots/doge on=1",
        "combined 1",
        "passthrough 1",
        "chain_db " + db,
        "dnsnet_start doge",
        "webproxy_start doge doge",
        "engine_start doge " + db + " 127.0.0.1:1",
        "hdr_floor 1",
        "fs_thread_start",
        "fs_thread_quit",
        "fs_stop",
        "sync_stop",
        "webproxy_stop",
        "dnsnet_stop",
        "engine_stop",
    };
    EXPECT_EQ(rec->calls, want);
    // The info line on stderr gives proxy 18443, pac 18444 and pf 18445, while the ready line
    // below gives the read-back ports 41001 and 41002 for proxy and pac. pf stays 18445 there, not
    // the recorder's 41003.
    EXPECT_EQ(r.err, "vantor-node: coin=doge tld=doge dns=25353 proxy=18443 pac=18444 pf=18445 db=" + db +
                         " a81_from=6495000\n");

    // Ready line, then the first status line and the one the command asked
    // for; the values are the services' own.
    const std::string status =
        "{\"event\":\"status\",\"coin\":\"doge\",\"height\":700,\"peer_height\":800,\"activation\":0,\"engine\":1,"
        "\"pass_active\":0,\"passes\":2,\"peers_known\":12,\"peers_orbalt\":5,\"conns\":4,\"zell_ok\":3,"
        "\"zell_fail\":1,\"listen\":\"ok\",\"listen_port\":33445,\"listen_errno\":0,\"listen_error\":\"\","
        "\"state\":\"syncing\",\"sync_pct\":87.5,\"peers_in\":0,\"peers_out\":1,\"data_dir\":\"" +
        dir_ +
        "/doge\",\"lazy\":0,\"namespace_synced\":false,\"zones_cached\":0,\"zones_loading\":0,"
        "\"zones_failed\":0,\"namespace_sync_basis\":\"none\",\"best_known_height\":0,"
        "\"snapshot_state\":\"mismatch\"}\n";
    // Two identical status lines follow the ready line, because the services return the same
    // values on both reads.
    EXPECT_EQ(r.out,
              "{\"event\":\"ready\",\"coin\":\"doge\",\"tld\":\"doge\",\"dns\":25353,\"proxy\":41001,\"pac\":41002,"
              "\"pf\":18445,\"zell_api\":1}\n" +
                  status + status);
}

// The ready line names the ports the listeners hold: on the fixed ports a
// listener that could not bind (another program has its port) reads 0, and
// the node runs on without it.
TEST_F(NodeEntryTest, ReadyLineReportsTheBoundPorts) {
    struct Case {
        const char* what;
        int ports[3];
        int dns;
        std::string ready_tail;
    } cases[] = {
        {"all bound", {8443, 8444, 8445}, 15353, "\"dns\":15353,\"proxy\":8443,\"pac\":8444,\"pf\":8445,"},
        {"front door taken", {8443, 0, 8445}, 15353, "\"dns\":15353,\"proxy\":8443,\"pac\":0,\"pf\":8445,"},
        {"resolver port taken", {8443, 8444, 8445}, 0, "\"dns\":0,\"proxy\":8443,\"pac\":8444,\"pf\":8445,"},
    };
    // Without --ephemeral-ports, a zero port (pac in one case, dns in another) is printed as 0,
    // and the run still ends with status 0. Compare the "listeners" case in
    // StartFailuresStopWhatRuns.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rec = std::make_shared<Recorder>();
        std::copy(std::begin(c.ports), std::end(c.ports), rec->ports);
        rec->dns_port = c.dns;
        NodeRun r = run_node_inproc({"--data", dir_, "--only", "tbk", "--stdio"}, recording_services(rec));
        ASSERT_EQ(r.status, 0) << r.err;
        // Compared as a prefix, because status lines follow the ready line in r.out.
        EXPECT_EQ(r.out.rfind("{\"event\":\"ready\",\"coin\":\"tbk\",\"tld\":\"tobr\"," + c.ready_tail + "\"zell_api\":0}\n", 0),
                  0u)
            << r.out;
    }
}

TEST_F(NodeEntryTest, StartFailuresStopWhatRuns) {
    struct Case {
        const char* what;
        void (*arrange)(Recorder*);
        std::vector<std::string> extra_args;
        std::string err_tail;
        // Each entry is a prefix. The tail is taken from the first call that matches after[0], and
        // its length must equal after.size(), so any extra stop call fails the case.
        std::vector<std::string> after;   // calls (by prefix) from the failing start on
    };
    // A failed start undoes only what already started. A mesh failure stops nothing. A gateway
    // failure stops the mesh. An engine failure stops the gateway, then the mesh. Listeners that
    // did not bind under --ephemeral-ports also stop the engine, which had already started.
    const Case cases[] = {
        {"mesh", [](Recorder* r) { r->mesh_ok = false; }, {}, "vantor-node: dnsnet_start_inst failed\n",
         {"dnsnet_start tbk"}},
        {"gateway", [](Recorder* r) { r->gateway_ok = false; }, {}, "vantor-node: webproxy_start_inst failed\n",
         {"webproxy_start tbk tbk", "dnsnet_stop"}},
        {"engine", [](Recorder* r) { r->engine_ok = false; }, {}, "vantor-node: engine_start_inst failed\n",
         {"engine_start", "webproxy_stop", "dnsnet_stop"}},
        {"listeners", [](Recorder* r) { r->ports[1] = 0; }, {"--ephemeral-ports"},
         "vantor-node: proxy listeners did not bind\n",
         {"engine_start", "webproxy_stop", "dnsnet_stop", "engine_stop"}},
    };
    for (const Case& c : cases) {
        auto rec = std::make_shared<Recorder>();
        c.arrange(rec.get());
        std::vector<std::string> args = {"--data", dir_, "--only", "tbk", "--stdio"};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        NodeRun r = run_node_inproc(args, recording_services(rec));
        EXPECT_EQ(r.status, 1) << c.what;
        // No ready line is printed when start-up fails, so stdout stays empty.
        EXPECT_EQ(r.out, "") << c.what;
        ASSERT_GE(r.err.size(), c.err_tail.size()) << c.what;
        // Only the end of stderr is checked, since the info line comes before the failure message.
        EXPECT_EQ(r.err.substr(r.err.size() - c.err_tail.size()), c.err_tail) << c.what;
        const std::vector<std::string> tail = rec->tail(c.after[0]);
        ASSERT_EQ(tail.size(), c.after.size()) << c.what;
        for (size_t i = 0; i < tail.size(); i++) EXPECT_EQ(tail[i].rfind(c.after[i], 0), 0u) << c.what << " " << tail[i];
    }
}

TEST_F(NodeEntryTest, EphemeralPortsReadBackAndFastSyncNotices) {
    auto rec = std::make_shared<Recorder>();
    // Because the fast-sync thread does not start, no fs_thread_quit or fs_stop is recorded, and
    // the status carries no snapshot_state.
    rec->fs_thread_ok = false;   // fast sync then counts as off: no fragment, no stop calls
    NodeRun r = run_node_inproc({"--data", dir_, "--only", "tbk", "--stdio", "--ephemeral-ports",
                                 "--snapshot-pubkey", "abcd", "--snapshot-sha256", "00ff", "--snapshot-status"},
                                recording_services(rec));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(rec->has("combined 1"));
    EXPECT_FALSE(rec->has("fs_thread_quit"));
    // The sha still reaches fs_boot as "00ff" even though a notice says it is ignored. The dir and
    // url stay null.
    EXPECT_TRUE(rec->has("fs_boot (null) 00ff (null) on=1"));
    EXPECT_NE(r.err.find("vantor-node: --snapshot-pubkey ignored (no --snapshot-url)\n"), std::string::npos);
    EXPECT_NE(r.err.find("vantor-node: --snapshot-sha256 ignored (no --snapshot <dir>)\n"), std::string::npos);
    // The info line shows the ports before the gateway's are read back.
    EXPECT_NE(r.err.find(" proxy=0 pac=0 pf=0 db="), std::string::npos);

    const std::string prefix = "{\"event\":\"ready\",\"coin\":\"tbk\",\"tld\":\"tobr\",\"dns\":";
    ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
    // The resolver port is chosen at run time, so only its range is checked. atoi stops at the
    // comma that follows the number.
    const int dns = std::atoi(r.out.c_str() + prefix.size());
    EXPECT_GT(dns, 0);
    EXPECT_LT(dns, 65536);
    EXPECT_NE(r.out.find(",\"proxy\":41001,\"pac\":41002,\"pf\":41003,\"zell_api\":0}\n"), std::string::npos);
    // No line printed by this run contains snapshot_state.
    EXPECT_EQ(r.out.find("snapshot_state"), std::string::npos);
}

TEST_F(NodeEntryTest, ChildModeArguments) {
    struct Case {
        std::vector<std::string> args;
        bool with_hooks;
        int status;
        std::string err;
        std::string call;
    };
    const std::string vc_missing = "vantor-node: --verify-child needs <coin> <db> <seeds> <stop-height> <ibd-batch>\n";
    const std::string hp_missing =
        "vantor-node: --header-proof needs <coin> <db> <peers> <height> <tip> <min-headers>\n";
    // Missing arguments give status 2 and a usage line. Extra arguments after the required ones,
    // such as "more", are ignored. Without hooks, the default services run, and bad input ends
    // them with status 1 and nothing on stderr.
    const Case cases[] = {
        {{"--verify-child", "tbk", "db", "seeds", "100"}, true, 2, vc_missing, ""},
        // The build's own verifier: a chain it does not know ends it at once.
        {{"--verify-child", "nocoin", "db", "seeds", "100", "7"}, false, 1, "", ""},
        {{"--verify-child", "doge", "/x/v.db", "auto", "9000000000", "7", "more"}, true, 5, "",
         "ibd 7|child doge /x/v.db auto 9000000000"},
        {{"--header-proof", "tbk", "db", "auto", "10", "ab"}, true, 2, hp_missing, ""},
        // The build's own proof: a malformed tip fails before anything else.
        {{"--header-proof", "tbk", "db", "auto", "10", "ab", "5"}, false, 1, "", ""},
        {{"--header-proof", "tbk", "db", "auto", "10", "ab", "5"}, true, 3, "",
         "indexer 8 vantor-node-proof header-proof tbk db auto 10 ab 5"},
        // Only the first argument selects a child mode.
        {{"--data", "/nonexistent", "--verify-child"}, true, 2, "usage: vantor-node --data <dir> --only tbk|doge ", ""},
    };
    for (const Case& c : cases) {
        std::string calls;
        NodeServices s = node_services_default();
        if (c.with_hooks) {
            // The lambdas capture `calls` by reference. This is sound because `s` is used only
            // within the same loop iteration.
            s.idx_sync_set_ibd_batch = [&](int b) { calls += "ibd " + std::to_string(b) + "|"; };
            s.vt_fs_child_main = [&](const char* coin, const char* db, const char* seeds, int64_t stop) {
                calls += std::string("child ") + coin + " " + db + " " + seeds + " " + std::to_string(stop);
                return 5;
            };
            s.indexer_main = [&](int argc, char** argv) {
                calls += "indexer " + std::to_string(argc);
                for (int i = 0; i < argc; i++) calls += std::string(" ") + argv[i];
                // The argv handed to indexer_main must end with a null pointer at argv[argc], as a
                // C main expects.
                EXPECT_EQ(argv[argc], nullptr);
                return 3;
            };
        }
        NodeRun r = run_node_inproc(c.args, s);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.size();
        // Usage messages go on past the shown text, so they are compared by prefix. Every other
        // message must match stderr in full.
        if (c.err.rfind("usage:", 0) == 0) {
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u);
        } else {
            EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args.size();
        }
        EXPECT_EQ(calls, c.call) << c.args[0] << " " << c.args.size();
    }
}

// An index that another chain wrote (a development chain through
// VANTOR_NODE_CHAIN) is refused before any service starts; an empty index
// and one of the chain followed start as usual.
TEST_F(NodeEntryTest, RefusesAnIndexOfAnotherChain) {
    const CoinProfile* tbk = idx_coin_by_name("tbk");
    ASSERT_NE(tbk, nullptr);
    struct Case {
        const char* what;
        std::vector<int64_t> heights;  // blocks stored before the start
        std::map<std::string, std::string> env;
        bool refused;
    } cases[] = {
        {"no index yet", {}, {}, false},
        {"development chain's blocks, real chain asked", {1, 2, 3}, {}, true},
        {"development chain's blocks, development chain asked", {1, 2, 3}, {{"VANTOR_NODE_CHAIN", "regtest"}}, false},
        {"the real chain's blocks", {tbk->start_height + 1, tbk->start_height + 2}, {}, false},
        {"the real chain's blocks, development chain asked", {tbk->start_height + 1},
         {{"VANTOR_NODE_CHAIN", "regtest"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own data root, named by its index. For example, the second case uses
        // dir_ + "/1", so no index is shared between cases.
        const std::string data = dir_ + "/" + std::to_string(&c - cases);
        ASSERT_EQ(platform_mkdir_p((data + "/tbk").c_str(), 0755), 0);
        if (!c.heights.empty()) {
            IndexDbPtr db = idx_db_open(data + "/tbk/tbk.db");
            ASSERT_TRUE(db);
            Hash256 h{};
            // Heights 1 to 3 lie below tbk's start height, while start_height + 1 and above lie
            // past it. Setting h[0] from the height gives each stored block a different hash.
            for (int64_t height : c.heights) {
                h[0] = static_cast<uint8_t>(height);
                idx_db_block_put(db.get(), height, h, 1000 + height, 0, 250, 0);
            }
            // Records the last stored height and hash as the sync point.
            idx_db_save_sync(db.get(), c.heights.back(), h);
        }
        auto rec = std::make_shared<Recorder>();
        NodeRun r = run_node_inproc({"--data", data, "--only", "tbk", "--stdio"}, recording_services(rec), c.env);
        // A refused index stops the run before the mesh starts and before any ready line is
        // printed.
        if (c.refused) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("does not descend from the start block of chain"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("refusing to open it"), std::string::npos) << r.err;
            EXPECT_FALSE(rec->has("dnsnet_start tbk"));
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(rec->has("dnsnet_start tbk"));
        }
    }
}
