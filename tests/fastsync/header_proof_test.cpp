// Header proofs against the fake peer (each way a peer can fail the proof)
// and against a serving vantor-node, through the indexer command and the
// node's --header-proof child mode.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chain/coins.h"
#include "fastsync/header_proof.h"
#include "indexer/net.h"
#include "indexer/sync.h"
#include "serve/serve_store.h"
#include "platform/platform.h"
#include "snap_fixture.h"
#include "support/fake_peer.h"
#include "support/process.h"

namespace {

const CoinProfile* regtest() { return idx_coin_by_name("regtest"); }

std::string display_hex(const Hash256& h) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 31; i >= 0; i--) {
        s += d[h[size_t(i)] >> 4];
        s += d[h[size_t(i)] & 15];
    }
    return s;
}

// Our index holds the first 10 blocks of a 30-block chain.
class HeaderProofTest : public ::testing::Test {
protected:
    void SetUp() override {
        idx_sync_stop = 0;
        chain = ForgeChain::regtest();
        chain.add_empty(30);
        ForgeChain ours = ForgeChain::regtest();
        ours.blocks.assign(chain.blocks.begin(), chain.blocks.begin() + 10);
        db = dir.path + "/ours.db";
        ASSERT_TRUE(index_from_chain(db, ours));
    }
    std::string tip(int height) const { return display_hex(forge_block_hash(chain.blocks[size_t(height - 1)])); }

    ScratchDir dir{"vantor_proof"};
    ForgeChain chain;
    std::string db;
};

TEST_F(HeaderProofTest, AgainstTheFakePeer) {
    const std::string nowhere = "127.0.0.1:" + std::to_string(unused_loopback_port());
    struct Case {
        const char* what;
        FakeFault fault;       // of the first peer, on 127.0.0.1
        int64_t height;
        std::string tip;
        int64_t min;
        const char* second;    // a second, honest peer's address, or null
        bool ok;
        std::string want;      // the message, or its start
        int connections;       // to the first peer
    };
    const std::string other(64, '7');
    const std::string linked = " linked (PoW off for this profile) headers from our tip 10 to snapshot ";
    const Case cases[] = {
        {"exact tip, two address groups", FakeFault::NONE, 30, tip(30), 5, "127.1.0.1", true,
         "20" + linked + "30 via 127.0.0.1 and 127.1.0.1", 1},
        {"the peers stop at the snapshot hash", FakeFault::NONE, 25, tip(25), 15, "127.1.0.1", true,
         "15" + linked + "25 via 127.0.0.1 and 127.1.0.1", 1},
        // One operator, or one network in the middle, proves nothing alone.
        {"one address group alone", FakeFault::NONE, 30, tip(30), 5, "127.0.0.2", false,
         "only 127.0.0.1 (address group 127.0.0.0/16) proved the snapshot tip; a peer in another group must agree",
         1},
        {"a single peer", FakeFault::NONE, 30, tip(30), 5, nullptr, false,
         "only 127.0.0.1 (address group 127.0.0.0/16) proved the snapshot tip; a peer in another group must agree",
         1},
        // Answering just within every read time-out runs into the proof's
        // own bound (shortened here), and nobody is asked after it.
        {"a dawdling peer", FakeFault::DAWDLE, 30, tip(30), 5, "127.1.0.1", false,
         "127.0.0.1: header proof ran out of its 1 s at ", 1},
        {"wrong tip", FakeFault::NONE, 30, other, 5, nullptr, false,
         "127.0.0.1: walk ended at 30, not the snapshot tip at 30", 1},
        {"hash_stop ignored", FakeFault::IGNORE_STOP, 25, tip(25), 5, nullptr, false,
         "127.0.0.1: header run passed the snapshot height (hash_stop ignored / tip not on its chain)", 1},
        {"broken link", FakeFault::BROKEN_LINK, 30, tip(30), 5, nullptr, false,
         "127.0.0.1: header 13 rejected: header 13 does not link to 12", 1},
        {"chain too short", FakeFault::NONE, 40, other, 5, nullptr, false,
         "127.0.0.1: header chain ends at 30 below 40", 1},
        {"too few headers", FakeFault::NONE, 30, tip(30), 21, nullptr, false,
         "snapshot 30 is only 20 above our tip 10 (< 21)", 0},
        {"bad tip", FakeFault::NONE, 30, tip(30).substr(1), 5, nullptr, false, "bad tip", 0},
        {"non-hex tip", FakeFault::NONE, 30, "zz" + tip(30).substr(2), 5, nullptr, false, "bad tip", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        idx_proof_slack_ms = c.fault == FakeFault::DAWDLE ? 1000 : 120000;
        FakePeer peer(regtest()->magic);
        ASSERT_TRUE(peer.listening());
        peer.set_chain(regtest()->start_hash, 0, chain.blocks);
        peer.set_fault(c.fault, c.fault == FakeFault::DAWDLE ? 400 : 0);
        std::unique_ptr<FakePeer> second;
        // The same peer named twice is tried once; an unreachable one first.
        std::string peers = nowhere + "," + peer.addr() + "," + peer.addr();
        if (c.second) {
            second = std::make_unique<FakePeer>(regtest()->magic, c.second);
            ASSERT_TRUE(second->listening());
            second->set_chain(regtest()->start_hash, 0, chain.blocks);
            peers += "," + second->addr();
        }
        char msg[400] = {0};
        EXPECT_EQ(idx_header_proof("regtest", db.c_str(), peers.c_str(), c.height, c.tip.c_str(), c.min, msg,
                                   sizeof msg),
                  c.ok ? 1 : 0);
        EXPECT_EQ(std::string(msg).rfind(c.want, 0), 0u) << msg;
        EXPECT_EQ(peer.connections.load(), c.connections);
    }
    idx_proof_slack_ms = 120000;
    char msg[400];
    EXPECT_EQ(idx_header_proof("Regtest", db.c_str(), "auto", 30, tip(30).c_str(), 5, msg, sizeof msg), 0);
    EXPECT_STREQ(msg, "unknown coin");
    EXPECT_EQ(idx_header_proof("regtest", db.c_str(), nowhere.c_str(), 30, tip(30).c_str(), 5, msg, sizeof msg), 0);
    EXPECT_STREQ(msg, "no peer answered");
    EXPECT_EQ(idx_header_proof("regtest", (dir.path + "/none.db").c_str(), "auto", 30, tip(30).c_str(), 5, msg,
                               sizeof msg),
              0);
    EXPECT_EQ(std::string(msg), "cannot open " + dir.path + "/none.db");
}

TEST_F(HeaderProofTest, AgainstAServingNodeThroughBothEntries) {
    // A node that holds the whole chain, fetched from the fake peer.
    ScratchDir node_dir("vantor_proof_node");
    const std::string node_db = node_dir.path + "/tbk/tbk.db";
    ASSERT_EQ(platform_mkdir_p((node_dir.path + "/tbk").c_str(), 0755), 0);
    {
        FakePeer peer(regtest()->magic);
        peer.set_chain(regtest()->start_hash, 0, chain.blocks);
        IdxSyncOptions o;
        o.coin = "regtest";
        o.db = node_db;
        o.peers = peer.addr();
        o.out = stderr;
        // The served headers come from the store the sync writes.
        idx_serve_link_set(serve_store_link());
        ASSERT_EQ(idx_sync_run(o), 0);
    }
    const uint16_t port = unused_loopback_port();
    ChildProcess node;
    ASSERT_TRUE(node.start(VANTOR_NODE_BIN,
                           {"vantor-node", "--data", node_dir.path, "--only", "tbk", "--stdio", "--ephemeral-ports",
                            "--listen-port", std::to_string(port), "--seeds", "127.0.0.1:1"},
                           {"VANTOR_NODE_CHAIN=regtest", "VANTOR_NODE_LAZY", "ORBALT_DNS_PEER", "ORBALT_DNS_LISTEN"}));
    ASSERT_TRUE(node.wait_stderr("serve: listening on 0.0.0.0:" + std::to_string(port), 30000)) << node.stderr_text();
    // The node answers on every loopback address: two address groups.
    const std::string peer = "127.0.0.1:" + std::to_string(port) + ",127.1.0.1:" + std::to_string(port);

    // The indexer command reports on standard output.
    ProgramResult ok = run_program(VANTOR_BIN_DIR "/vantor-indexer",
                                   {"vantor-indexer", "header-proof", "regtest", db, peer, "30", tip(30), "20"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out,
              "header-proof: OK: 20 linked (PoW off for this profile) headers from our tip 10 to snapshot 30 via "
              "127.0.0.1 and 127.1.0.1\n");

    // The node's child mode: same proof, exit status, and nothing on its
    // standard output (which a parent node shares for its JSON lines).
    struct Case {
        std::string height, tip, min;
        int status;
        std::string want;
    };
    const Case cases[] = {
        {"30", tip(30), "20", 0, "header-proof: OK: 20 linked"},
        {"20", tip(20), "5", 0, "header-proof: OK: 10 linked"},
        {"30", tip(29), "5", 1, "header-proof: FAILED: 127.1.0.1: walk ended at 30, not the snapshot tip at 30"},
        {"30", tip(30), "10000", 1, "header-proof: FAILED: snapshot 30 is only 20 above our tip 10 (< 10000)"},
    };
    for (const Case& c : cases) {
        ProgramResult r = run_program(VANTOR_NODE_BIN, {"vantor-node", "--header-proof", "regtest", db, peer, c.height,
                                                        c.tip, c.min});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    }
    node.signal(SIGTERM);
    int st = -1;
    EXPECT_TRUE(node.wait(10000, &st));
}

}  // namespace
