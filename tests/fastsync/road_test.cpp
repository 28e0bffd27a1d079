// The operator's snapshot road of the README, with the real programs: sync
// to an interval height, export, sign and publish, serve with nginx, fetch
// and import on a fresh machine, and a node that carries on from there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "chain/coins.h"
#include "indexer/index_db.h"
#include "platform/platform.h"
#include "support/fake_peer.h"
#include "support/forge.h"
#include "support/process.h"
#include "support/web_server.h"
#include "support/require.h"

namespace {

// Returns -1 when the index cannot be opened, so the wait loop below keeps polling until the file
// exists.
int64_t height_of(const std::string& db) {
    IndexDbPtr h = idx_db_open_ro(db);
    int64_t height = -1;
    if (h) idx_db_load_sync(h.get(), &height, nullptr);
    return height;
}

// Returns the rest of the line after the first key, or "" when the key is absent. Without a
// following newline, end is npos, and substr clamps to the end of the text.
std::string after(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    const size_t end = text.find('\n', at);
    return text.substr(at + key.size(), end - at - key.size());
}

TEST(SnapshotRoad, FromAnIntervalHeightToANewNode) {
    LoopbackWeb web;
    std::string why;
    if (!web.start(&why)) SKIP_OR_FAIL("no loopback web server: " << why);
    const CoinProfile* rt = idx_coin_by_name("regtest");
    ForgeChain chain = ForgeChain::regtest();
    chain.add_empty(25);
    FakePeer peer(rt->magic);
    ASSERT_TRUE(peer.listening());
    peer.set_chain(rt->start_hash, 0, chain.blocks);

    ScratchDir op("vantor_road_op"), fresh("vantor_road_new");
    const std::string ix = VANTOR_BIN_DIR "/vantor-indexer";
    // With an interval of 10, the 25-block chain offers 10 and 20 as stop heights but not 15.
    const std::vector<std::string> env = {"VANTOR_NODE_SNAPSHOT_INTERVAL=10", "IDX_SYNC_NO_SERVE=1"};
    const std::string db = op.path + "/regtest.db";

    // 1. Only interval heights are accepted as stop heights.
    ProgramResult bad = run_program(ix, {"vantor-indexer", "sync", "regtest", db, peer.addr(), "--stop-height", "15"}, env);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--stop-height 15 is not a multiple of the snapshot interval 10"), std::string::npos)
        << bad.err;
    ProgramResult sync = run_program(ix, {"vantor-indexer", "sync", "regtest", db, peer.addr(), "--stop-height", "20"},
                                     env, 60000);
    ASSERT_EQ(sync.status, 0) << sync.err;
    // The peer serves 25 blocks, but the sync must stop at 20.
    ASSERT_EQ(height_of(db), 20);

    // 2. Export, 3. key and publication.
    const std::string snap = op.path + "/snap";
    ProgramResult ex = run_program(ix, {"vantor-indexer", "snapshot-export", "regtest", db, snap}, env);
    ASSERT_EQ(ex.status, 0) << ex.err;
    const std::string key = op.path + "/snapshot.key";
    ProgramResult kg = run_program(ix, {"vantor-indexer", "keygen", key}, env);
    ASSERT_EQ(kg.status, 0) << kg.err;
    const std::string pub = after(kg.out, "pubkey-hex ");
    // 64 hex characters are the 32 bytes of the public key.
    ASSERT_EQ(pub.size(), 64u);
    ProgramResult no = run_program(ix, {"vantor-indexer", "snapshot-publish", snap, web.root + "/snapshots/regtest",
                                        "--key", key},
                                   {"VANTOR_NODE_SNAPSHOT_INTERVAL=7"});
    // Under an interval of 7, height 20 is refused, and nothing is published.
    EXPECT_EQ(no.status, 1);
    EXPECT_NE(no.err.find("height 20 is not a multiple of the snapshot interval 7"), std::string::npos) << no.err;
    EXPECT_FALSE(std::filesystem::exists(web.root + "/snapshots/regtest/latest.json"));
    ProgramResult pb = run_program(ix, {"vantor-indexer", "snapshot-publish", snap, web.root + "/snapshots/regtest",
                                        "--key", key},
                                   env);
    ASSERT_EQ(pb.status, 0) << pb.err;

    // 4. The new machine fetches over HTTPS and imports.
    const std::string dl = fresh.path + "/dl";
    ProgramResult fe = run_program(ix, {"vantor-indexer", "snapshot-fetch", "regtest",
                                        web.https_url("/snapshots/regtest"), dl, "--pubkey", pub},
                                   env);
    ASSERT_EQ(fe.status, 0) << fe.out << fe.err;
    // The digest that fetch prints pins the import that follows.
    const std::string sha = after(fe.out, "sha256 ");
    ASSERT_EQ(sha.size(), 64u) << fe.out;
    ASSERT_EQ(platform_mkdir_p((fresh.path + "/data/tbk").c_str(), 0755), 0);
    // data/tbk/tbk.db is where the node started below with --data and --only tbk finds its index.
    const std::string live = fresh.path + "/data/tbk/tbk.db";
    ProgramResult im = run_program(ix, {"vantor-indexer", "snapshot-import", "regtest", dl + "/20", live,
                                        "--sha256", sha},
                                   env);
    ASSERT_EQ(im.status, 0) << im.out << im.err;
    EXPECT_EQ(im.out, "snapshot: applied regtest snapshot at height 20 (sha256 pinned)\n");
    // A second import never replaces the live index.
    ProgramResult again = run_program(ix, {"vantor-indexer", "snapshot-import", "regtest", dl + "/20", live,
                                           "--sha256", sha},
                                      env);
    // A refused second import exits with 1 and leaves the live index as it was.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("snapshot: REFUSED: " + live + " already exists"), std::string::npos) << again.out;

    // 5. The node starts from the imported index and follows the chain on.
    ChildProcess node;
    ASSERT_TRUE(node.start(VANTOR_NODE_BIN,
                           {"vantor-node", "--data", fresh.path + "/data", "--only", "tbk", "--ephemeral-ports",
                            "--no-listen", "--seeds", peer.addr()},
                           {"VANTOR_NODE_CHAIN=regtest", "VANTOR_NODE_LAZY", "ORBALT_DNS_PEER", "ORBALT_DNS_LISTEN"}));
    const int64_t deadline = platform_mono_ms() + 60000;
    while (height_of(live) < 25 && platform_mono_ms() < deadline) platform_sleep_ms(100);
    EXPECT_EQ(height_of(live), 25) << node.stderr_text();
    // Stops the node and expects it to exit within 10 s.
    node.signal(SIGTERM);
    int st = -1;
    EXPECT_TRUE(node.wait(10000, &st));
}

}  // namespace
