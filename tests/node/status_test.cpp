/*
 * Checks the node's status helpers on fixed inputs: capped JSON escaping, the state word and sync
 * percentage, and listen words. It also covers the namespace-synced decision and its offline
 * clock, the exact status and ready lines, the emitter's print timing and the reader for stdin
 * commands. The timing tests reuse one NsSyncClock across calls made in time order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "node/status.h"

namespace {

// projected_height -1 is the no-projection value the activation cases rely on; every field not set
// here stays zero.
EngineStatus engine(int64_t h, int64_t peer, int running, int64_t passes, int pass_active = 0) {
    EngineStatus e{};
    e.height = h;
    e.peer_height = peer;
    e.running = running;
    e.passes = passes;
    e.pass_active = pass_active;
    e.projected_height = -1;
    return e;
}

ConnSnapshot conn(bool open, bool handshaked, bool outbound, int64_t height) {
    ConnSnapshot c{};
    c.socket_open = open;
    c.handshaked = handshaked;
    c.outbound = outbound;
    c.peer_height = height;
    return c;
}

}  // namespace

TEST(NodeStatus, JsonEscape) {
    struct Case {
        std::string in;
        size_t limit;
        std::string want;
    };
    // Output stops at limit minus two bytes: 100 a's with limit 95 give 93, and 700 d's with limit
    // 599 give 597. An escape begun below that cap is still written whole, so 92 a's plus \" make
    // 94 bytes and the b is dropped. Control bytes become spaces.
    const Case cases[] = {
        {"/data/tbk", 599, "/data/tbk"},
        {"a\"b\\c", 599, "a\\\"b\\\\c"},
        {"tab\there\nnl\x1f", 599, "tab here nl "},
        {"caf\xc3\xa9", 599, "caf\xc3\xa9"},   // bytes above 0x7f pass unchanged
        {std::string(100, 'a'), 95, std::string(93, 'a')},
        // An escape that still fits, then nothing more.
        {std::string(92, 'a') + "\"b", 95, std::string(92, 'a') + "\\\""},
        {std::string(700, 'd'), 599, std::string(597, 'd')},
        {"", 95, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(node_json_escape(c.in.c_str(), c.limit), c.want) << c.in;
    EXPECT_EQ(node_json_escape(nullptr, 95), "");
}

TEST(NodeStatus, StateAndSyncPercent) {
    struct Case {
        EngineStatus e;
        int64_t k;
        const char* state;
        double pct;
    };
    // pct is height over k times 100, and 0 when k is 0; it is set even for a stopped engine (50
    // of 200 gives 25.0). Ready starts at 99 percent: 197 of 200 is 98.5 and syncing, 198 is 99.0
    // and ready, and 250 caps at 100.0. A running engine is starting only with no pass, no active
    // pass and height 0.
    const Case cases[] = {
        {engine(0, 0, 0, 0), 0, "stopped", 0.0},
        {engine(0, 0, 1, 0), 0, "starting", 0.0},
        {engine(0, 0, 1, 1), 0, "connecting", 0.0},
        {engine(0, 0, 1, 0, 1), 0, "connecting", 0.0},
        {engine(5, 0, 1, 0), 0, "connecting", 0.0},
        {engine(50, 0, 0, 3), 200, "stopped", 25.0},
        {engine(0, 0, 1, 0), 200, "starting", 0.0},
        {engine(50, 0, 1, 3), 200, "syncing", 25.0},
        {engine(197, 0, 1, 3), 200, "syncing", 98.5},
        {engine(198, 0, 1, 3), 200, "ready", 99.0},
        {engine(250, 0, 1, 3), 200, "ready", 100.0},
    };
    for (const Case& c : cases) {
        double pct = -1;
        EXPECT_STREQ(node_sync_state(c.e, c.k, &pct), c.state) << c.e.height << "/" << c.k;
        EXPECT_DOUBLE_EQ(pct, c.pct);
    }
}

// Only 1, 2 and 3 have their own words; any other value, such as 0 or 7, reads as pending.
TEST(NodeStatus, ListenWords) {
    EXPECT_STREQ(node_listen_word(1), "ok");
    EXPECT_STREQ(node_listen_word(2), "bind_failed");
    EXPECT_STREQ(node_listen_word(3), "off");
    EXPECT_STREQ(node_listen_word(0), "pending");
    EXPECT_STREQ(node_listen_word(7), "pending");
}

TEST(NodeStatus, NamespaceSyncedByPeers) {
    struct Case {
        const char* what;
        int64_t h, p, a, engine_peer;
        std::vector<ConnSnapshot> conns;
        bool synced;
        const char* basis;
    };
    // With index height 100, a peer height counts only up to 288 above it: 388 counts and, being
    // far ahead, keeps the result unsynced, while 389 is ignored. Peers 1 or 2 blocks ahead still
    // allow synced; 5 ahead does not. A projection below the height blocks it, and with no
    // projection (-1), only an activation above the height allows it. Connections without a
    // finished handshake are skipped.
    const Case cases[] = {
        {"empty index", 0, 0, 0, 5, {}, false, "none"},
        {"engine peer close", 100, 100, 0, 101, {}, true, "peers"},
        {"engine peer past the ceiling ignored", 100, 100, 0, 389, {conn(true, true, true, 101)}, true, "peers"},
        {"engine peer at the ceiling counts", 100, 100, 0, 388, {conn(true, true, true, 101)}, false, "none"},
        {"connection past the ceiling ignored", 100, 100, 0, 101, {conn(true, true, false, 389)}, true, "peers"},
        {"connection at the ceiling counts", 100, 100, 0, 101, {conn(true, true, false, 388)}, false, "none"},
        {"projection behind height", 100, 99, 0, 100, {}, false, "none"},
        {"no projection below activation", 100, -1, 500, 100, {}, true, "peers"},
        {"no projection past activation", 100, -1, 50, 100, {}, false, "none"},
        {"live connection raises best", 100, 100, 0, 0, {conn(true, true, false, 105)}, false, "none"},
        {"live connection near", 100, 100, 0, 0, {conn(true, true, true, 102)}, true, "peers"},
        {"connection not handshaken ignored", 100, 100, 0, 101, {conn(true, false, true, 150)}, true, "peers"},
    };
    for (const Case& c : cases) {
        StatusInputs in;
        in.eng = engine(c.h, c.engine_peer, 1, 4);
        in.eng.projected_height = c.p;
        in.eng.activation = c.a;
        in.conns = c.conns;
        NsSyncClock clock;
        NsSyncResult r = node_namespace_synced(&clock, in, 100000, 0, 15);
        EXPECT_EQ(r.synced, c.synced) << c.what;
        EXPECT_STREQ(r.basis, c.basis) << c.what;
    }
}

// Between passes, with peers that connected while everyone was at height 0:
// the height the last pass caught up to is all the node knows of the tip.
TEST(NodeStatus, CaughtUpHeightBetweenPasses) {
    struct Case {
        const char* what;
        int64_t caught_up;
        int64_t conn_height;
        const char* state_pct;
        bool synced;
    };
    // With peers stating 0, the caught-up height 120 serves as the tip and gives ready at 100.0.
    // Without one, the node is connecting. A live peer at 160 outranks it, so 120 of 160 gives
    // syncing at 75.0.
    const Case cases[] = {
        {"caught up, peers stated 0", 120, 0, "\"state\":\"ready\",\"sync_pct\":100.0,", true},
        {"no pass caught up", 0, 0, "\"state\":\"connecting\",\"sync_pct\":0.0,", false},
        {"a live peer states more", 120, 160, "\"state\":\"syncing\",\"sync_pct\":75.0,", false},
    };
    for (const Case& c : cases) {
        StatusInputs in;
        in.coin = "tbk";
        in.eng = engine(120, 0, 1, 2);
        in.eng.projected_height = 120;
        in.eng.caught_up_height = c.caught_up;
        in.conns = {conn(true, true, false, c.conn_height), conn(true, true, true, c.conn_height)};
        // serve_best_height is set to the highest height the connections report, so both inputs
        // agree.
        for (const ConnSnapshot& s : in.conns) in.serve_best_height = std::max(in.serve_best_height, s.peer_height);
        NsSyncClock clock;
        const NsSyncResult ns = node_namespace_synced(&clock, in, 100000, 0, 15);
        const std::string line = node_status_line(in, ns);
        EXPECT_NE(line.find(c.state_pct), std::string::npos) << c.what << ": " << line;
        EXPECT_EQ(ns.synced, c.synced) << c.what;
        EXPECT_STREQ(ns.basis, c.synced ? "peers" : "none") << c.what;
    }
}

TEST(NodeStatus, NamespaceSyncedOfflineGrace) {
    StatusInputs in;
    in.eng = engine(100, 0, 1, 3);
    in.eng.projected_height = 100;
    NsSyncClock clock;
    const int64_t start = 1000;

    // Offline from t = 10 s: the grace counts from process start and from
    // the first offline cycle.
    EXPECT_FALSE(node_namespace_synced(&clock, in, start + 10000, start, 15).synced);
    EXPECT_FALSE(node_namespace_synced(&clock, in, start + 20000, start, 15).synced);
    // The first offline call at 10 s starts the offline clock. At 20 s the node has been offline
    // only 10 s. At 25 s it has been up 25 s and offline 15 s, which meets the grace.
    NsSyncResult r = node_namespace_synced(&clock, in, start + 25000, start, 15);
    EXPECT_TRUE(r.synced);
    EXPECT_STREQ(r.basis, "offline");

    // A best-known peer height far ahead keeps it unsynced.
    in.eng.best_peer_height = 150;
    // best_peer_height 150 is far above height 100 and blocks the offline basis, while 102 is
    // close enough to allow it again.
    r = node_namespace_synced(&clock, in, start + 26000, start, 15);
    EXPECT_FALSE(r.synced);
    EXPECT_STREQ(r.basis, "none");
    in.eng.best_peer_height = 102;
    EXPECT_TRUE(node_namespace_synced(&clock, in, start + 27000, start, 15).synced);

    // A peer showing up resets the offline clock; going offline again waits
    // the full grace once more.
    in.serve_best_height = 500;
    // The live peer at 500 resets the clock. Offline again from 29 s, the grace ends at 44 s, so
    // 43.999 s is still unsynced.
    EXPECT_FALSE(node_namespace_synced(&clock, in, start + 28000, start, 15).synced);
    in.serve_best_height = 0;
    EXPECT_FALSE(node_namespace_synced(&clock, in, start + 29000, start, 15).synced);
    EXPECT_FALSE(node_namespace_synced(&clock, in, start + 43999, start, 15).synced);
    EXPECT_TRUE(node_namespace_synced(&clock, in, start + 44000, start, 15).synced);

    // Before any completed pass there is no offline basis at all.
    NsSyncClock fresh;
    in.eng.passes = 0;
    EXPECT_FALSE(node_namespace_synced(&fresh, in, start + 100000, start, 0).synced);
    // A grace of zero trusts the index at once.
    in.eng.passes = 1;
    EXPECT_TRUE(node_namespace_synced(&fresh, in, start, start, 0).synced);
}

TEST(NodeStatus, NamespaceSyncedNeedsFastSyncBlocks) {
    StatusInputs in;
    in.eng = engine(100, 101, 1, 3);
    in.eng.projected_height = 100;
    in.fs_on = true;
    in.fs_blocks_synced = false;
    NsSyncClock clock;
    // The peers alone would allow synced (peer 101 against height 100), so the basis stays peers,
    // but fast sync on without its blocks keeps synced false.
    NsSyncResult r = node_namespace_synced(&clock, in, 0, 0, 15);
    EXPECT_FALSE(r.synced);
    EXPECT_STREQ(r.basis, "peers");
}

TEST(NodeStatus, GraceFromEnvironmentValue) {
    // Missing or empty input gives the default of 15 s. Values are clamped to 0..600, and text
    // without leading digits reads as 0.
    EXPECT_EQ(node_sync_grace_from(nullptr), 15);
    EXPECT_EQ(node_sync_grace_from(""), 15);
    EXPECT_EQ(node_sync_grace_from("30"), 30);
    EXPECT_EQ(node_sync_grace_from("-4"), 0);
    EXPECT_EQ(node_sync_grace_from("9000"), 600);
    EXPECT_EQ(node_sync_grace_from("abc"), 0);
}

TEST(NodeStatus, ExactStatusLine) {
    StatusInputs in;
    in.coin = "doge";
    in.coin_dir = "/d\"x/doge";
    in.eng = engine(1200, 1250, 1, 7, 1);
    in.eng.activation = 900;
    in.eng.projected_height = 1200;
    in.eng.best_peer_height = 1260;
    in.web.minted = 11;
    in.web.relayed = 9;
    in.web.refused = 2;
    in.peers_known = 40;
    in.peers_ours = 3;
    in.listen_state = 2;
    in.listen_port = 22556;
    // A bind failure adds the error number and its strerror text.
    in.listen_errno = EADDRINUSE;
    in.conns = {conn(true, true, true, 1250), conn(true, true, false, 1249), conn(true, false, false, 1),
                conn(false, false, true, 0)};
    in.serve_best_height = 1251;
    in.lazy = 1;
    in.lazy_stats.names_with_data = 5;
    in.lazy_stats.loading = 2;
    in.lazy_stats.failed = 1;
    in.fs_on = true;
    in.fs_fragment = ",\"snapshot_state\":\"trusted\"";
    NsSyncResult ns{false, "none"};
    // conns, zell_ok and zell_fail come from web minted, relayed and refused. peers_in and
    // peers_out count only open, handshaken connections, one of each among the four. sync_pct uses
    // serve_best_height 1251 rather than the engine's 1250, so 1200/1251 gives 95.9. The namespace
    // fields are copied from ns, not recomputed.
    const std::string want =
        "{\"event\":\"status\",\"coin\":\"doge\",\"height\":1200,\"peer_height\":1250,\"activation\":900,"
        "\"engine\":1,\"pass_active\":1,\"passes\":7,\"peers_known\":40,\"peers_orbalt\":3,\"conns\":11,"
        "\"zell_ok\":9,\"zell_fail\":2,\"listen\":\"bind_failed\",\"listen_port\":22556,\"listen_errno\":" +
        std::to_string(EADDRINUSE) + ",\"listen_error\":\"" + std::string(std::strerror(EADDRINUSE)) +
        "\",\"state\":\"syncing\",\"sync_pct\":95.9,\"peers_in\":1,\"peers_out\":1,"
        "\"data_dir\":\"/d\\\"x/doge\",\"lazy\":1,\"namespace_synced\":false,\"zones_cached\":5,"
        "\"zones_loading\":2,\"zones_failed\":1,\"namespace_sync_basis\":\"none\",\"best_known_height\":1260,"
        "\"snapshot_state\":\"trusted\"}";
    EXPECT_EQ(node_status_line(in, ns), want);

    // Lazy off hides the counters; an error number without a bind failure
    // leaves listen_error empty; fast sync off drops the fragment.
    in.lazy = 0;
    in.listen_state = 1;
    in.fs_on = false;
    ns = {true, "peers"};
    const std::string line = node_status_line(in, ns);
    EXPECT_NE(line.find("\"listen\":\"ok\",\"listen_port\":22556,\"listen_errno\":" + std::to_string(EADDRINUSE) +
                        ",\"listen_error\":\"\""),
              std::string::npos);
    EXPECT_NE(line.find("\"lazy\":0,\"namespace_synced\":true,\"zones_cached\":0,\"zones_loading\":0,"
                        "\"zones_failed\":0,\"namespace_sync_basis\":\"peers\",\"best_known_height\":1260}"),
              std::string::npos);
}

TEST(NodeStatus, ExactReadyLine) {
    // The tbk row carries the default ports; the second argument is written as zell_api.
    AppInstance row = *app_instance_by_coin("tbk");
    EXPECT_EQ(node_ready_line(row, 0),
              "{\"event\":\"ready\",\"coin\":\"tbk\",\"tld\":\"tobr\",\"dns\":15353,\"proxy\":8443,\"pac\":8444,"
              "\"pf\":8445,\"zell_api\":0}");
    // Ports are printed as stored, zeros included.
    row.dns_port = 40000;
    row.proxy_port = row.pac_port = row.pf_port = 0;
    EXPECT_EQ(node_ready_line(row, 1),
              "{\"event\":\"ready\",\"coin\":\"tbk\",\"tld\":\"tobr\",\"dns\":40000,\"proxy\":0,\"pac\":0,"
              "\"pf\":0,\"zell_api\":1}");
}

TEST(NodeStatus, EmitterRules) {
    StatusEmitter em;
    struct Step {
        int64_t t;
        const char* line;
        bool force;
        bool printed;
    };
    // A line prints on the first offer, again when unchanged 3 s after the last print, and when
    // changed at least 1 s after the last printed change. force prints the next offer at once and
    // counts as a change, so d at 4300 waits until 5200. It is then repeated at 8200, 3 s after
    // 5200.
    const Step steps[] = {
        {0, "a", false, true},       // first cycle
        {250, "a", false, false},
        {2999, "a", false, false},
        {3000, "a", false, true},    // unchanged: again after 3 s
        {3100, "b", false, true},    // changed, last change printed at 0
        {3350, "c", false, false},   // changed again within 1 s of that
        {4099, "c", false, false},
        {4100, "c", false, true},    // 1 s after the last printed change
        {4200, "c", true, true},     // a status command prints at once
        {4300, "d", false, false},   // the forced line counts as a change
        {5200, "d", false, true},
        {8199, "d", false, false},
        {8200, "d", false, true},
    };
    for (const Step& s : steps) {
        if (s.force) em.force();
        auto out = em.offer(s.line, s.t);
        EXPECT_EQ(out.has_value(), s.printed) << "t=" << s.t;
        if (out) {
            EXPECT_EQ(*out, s.line);
        }
    }
}

TEST(NodeStatus, StdinCommands) {
    // feed returns how many completed lines contain "cmd":"status" with no space. Other commands,
    // spaced JSON and empty lines count for nothing. A partial line waits across calls, and
    // pending gives its length in bytes.
    const std::string cmd = "{\"cmd\":\"status\"}";
    {
        StdinLines l;
        EXPECT_EQ(l.feed((cmd + "\n").data(), cmd.size() + 1), 1);
        EXPECT_EQ(l.feed("{\"cmd\":", 7), 0);
        EXPECT_EQ(l.feed("\"status\"}\n{\"cmd\":\"status\"}\n", 27), 2);
        EXPECT_EQ(l.pending(), 0u);
        const std::string others = "{\"cmd\": \"status\"}\n{\"cmd\":\"quit\"}\n\n";
        EXPECT_EQ(l.feed(others.data(), others.size()), 0);
        EXPECT_EQ(l.feed(cmd.data(), cmd.size()), 0);   // not complete yet
        EXPECT_EQ(l.feed("\n", 1), 1);
    }
    {
        // A 510-byte partial line is kept...
        StdinLines l;
        // 496 x's plus the 14-byte command text make exactly 510 bytes, and the line counts once
        // its newline arrives.
        const std::string kept = std::string(510 - 14, 'x') + "\"cmd\":\"status\"";
        EXPECT_EQ(l.feed(kept.data(), kept.size()), 0);
        EXPECT_EQ(l.pending(), 510u);
        EXPECT_EQ(l.feed("\n", 1), 1);
    }
    {
        // ...a longer one is dropped.
        StdinLines l;
        // One more byte (511) discards the partial line, and the newline that follows ends a line
        // that no longer counts.
        const std::string dropped = std::string(511 - 14, 'x') + "\"cmd\":\"status\"";
        EXPECT_EQ(l.feed(dropped.data(), dropped.size()), 0);
        EXPECT_EQ(l.pending(), 0u);
        EXPECT_EQ(l.feed("\n", 1), 0);
        // The buffer keeps working after a drop.
        EXPECT_EQ(l.feed((cmd + "\n").data(), cmd.size() + 1), 1);
    }
}
