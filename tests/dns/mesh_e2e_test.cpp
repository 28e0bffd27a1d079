// The zone mesh as users meet it: real vantor-node processes on loopback,
// linked only to the neighbours each test names, all following one forged
// regtest chain. Records are signed with the owner's zone tool and handed to
// one node with `vantor-zone publish`; every other node must come to answer
// them with dig. The tests wait for convergence with generous limits and
// assert nothing about timing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "chain/hash.h"
#include "chain/coins.h"
#include "dns/zone_build.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"
#include "support/forge.h"
#include "support/hostile_mesh_peer.h"
#include "support/mesh_net.h"
#include "support/process.h"
#include "support/require.h"

namespace {

const std::string kZoneTool = std::string(VANTOR_BIN_DIR) + "/tools/vantor-zone";
constexpr int kConverge = 240000;  // ms: generous, the pacing is seconds per hop

// A secret key file as the zone tool reads it (64 hex digits, mode 0600).
std::string write_secret(const std::string& dir, const ForgeKey& k, const std::string& tag) {
    const std::string path = dir + "/" + tag + ".sec";
    std::ofstream f(path, std::ios::trunc);
    f << forge_to_hex(ForgeBytes(k.secret, k.secret + 32)) << "\n";
    f.close();
    ::chmod(path.c_str(), 0600);
    return path;
}

class MeshE2e : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(access(kZoneTool.c_str(), X_OK) == 0) << kZoneTool << " is not built";
        if (access("/usr/bin/dig", X_OK) != 0) SKIP_OR_FAIL("dig not installed");
        ASSERT_FALSE(work_.path.empty());
    }

    // Builds and signs one operation with the zone tool; `what` is the
    // command and its words without the secret ({"put", "www.shop", "A",
    // "192.0.2.7"}), `anchor` HEIGHT:HASH. Returns the file.
    std::string op(const std::string& secret, const std::vector<std::string>& what, const std::string& anchor) {
        const std::string file = work_.path + "/op" + std::to_string(nops_++);
        std::vector<std::string> args = {"vantor-zone", what[0], secret};
        args.insert(args.end(), what.begin() + 1, what.end());
        args.insert(args.end(), {"--anchor", anchor, "-o", file});
        const ProgramResult r = run_program(kZoneTool, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return file;
    }

    static ProgramResult publish(const std::vector<std::string>& files, MeshNet& net, int at) {
        std::vector<std::string> args = {"vantor-zone", "publish"};
        args.insert(args.end(), files.begin(), files.end());
        args.insert(args.end(), {"--node", net.addr(at), "--chain", "regtest", "--wait", "60"});
        return run_program(kZoneTool, args, {"VANTOR_NODE_CHAIN"}, 120000);
    }

    // True when every running node answers `query` with exactly `want`. An
    // empty answer counts only with NOERROR or NXDOMAIN: a time-out, a
    // SERVFAIL or a dead node answer nothing too.
    static bool all_answer(MeshNet& net, const std::string& query, const std::vector<std::string>& want) {
        for (int i = 0; i < net.size(); i++) {
            if (!net.node(i).running()) continue;
            std::string status;
            if (mesh_dig(net.node(i).dns_port, query, &status) != want) return false;
            if (status != "NOERROR" && status != "NXDOMAIN") return false;
        }
        return true;
    }

    static std::string answers(MeshNet& net, const std::string& query) {
        std::string s = query + "\n";
        for (int i = 0; i < net.size(); i++) {
            if (!net.node(i).running()) continue;
            std::string status;
            const std::vector<std::string> got = mesh_dig(net.node(i).dns_port, query, &status);
            s += "node " + std::to_string(i) + " (" + (status.empty() ? "no answer" : status) + "):";
            for (const std::string& a : got) s += " [" + a + "]";
            s += "\n";
        }
        return s;
    }

    // Waits until every running node answers `query` with `want`.
    static void converge(MeshNet& net, const std::string& query, const std::vector<std::string>& want) {
        EXPECT_TRUE(mesh_wait(net, kConverge, [&] { return all_answer(net, query, want); }))
            << answers(net, query) << net.stderr_all();
    }

    ScratchDir work_{"vantor_mesh_ops"};
    int nops_ = 0;
};

const std::vector<std::string> kNone;

// Five nodes in a line, each linked to its neighbours only. Records
// published at one end reach the other; a delete published at the far end
// and a clear published at the near end then travel the whole line.
TEST_F(MeshE2e, LineOfFiveConverges) {
    const ForgeKey owner = forge_key(31);
    const ForgeChain chain = mesh_chain({{"shop", owner}});
    MeshNet net(5, chain, VANTOR_NODE_BIN);
    std::string why;
    for (int i = 0; i < 5; i++) {
        std::vector<int> dial;
        if (i > 0) dial.push_back(i - 1);
        ASSERT_TRUE(net.start(i, dial, &why)) << why;
    }
    ASSERT_TRUE(net.wait_height(chain.height, 180000)) << net.stderr_all();
    const std::string sec = write_secret(work_.path, owner, "owner");
    const uint32_t tip = uint32_t(chain.height);
    const std::string a0 = mesh_anchor_arg(net.node(0).index_path, tip - 2);
    const std::string a1 = mesh_anchor_arg(net.node(0).index_path, tip - 1);
    const std::string a2 = mesh_anchor_arg(net.node(0).index_path, tip);
    ASSERT_FALSE(a0.empty() || a1.empty() || a2.empty());

    const std::string www = op(sec, {"put", "www.shop", "A", "192.0.2.7"}, a0);
    const std::string txt = op(sec, {"put", "shop", "TXT", "hello mesh"}, a0);
    const ProgramResult pub = publish({www, txt}, net, 0);
    ASSERT_EQ(pub.status, 0) << pub.out << pub.err << net.stderr_of(0);
    EXPECT_EQ(pub.out, www + ": held by the node\n" + txt + ": held by the node\n");

    const std::vector<std::string> want_www = {"www.shop.tobr. 3600 IN A 192.0.2.7"};
    converge(net, "www.shop.tobr A", want_www);
    converge(net, "shop.tobr TXT", {"shop.tobr. 3600 IN TXT \"hello mesh\""});

    const ProgramResult del = publish({op(sec, {"del", "shop", "TXT"}, a1)}, net, 4);
    ASSERT_EQ(del.status, 0) << del.out << del.err << net.stderr_of(4);
    converge(net, "shop.tobr TXT", kNone);
    converge(net, "www.shop.tobr A", want_www);

    const ProgramResult clr = publish({op(sec, {"clear", "shop"}, a2)}, net, 0);
    ASSERT_EQ(clr.status, 0) << clr.out << clr.err << net.stderr_of(0);
    converge(net, "www.shop.tobr A", kNone);
}

// A node that joins after the records went round: nobody announces them
// any more, so its peer's anti-entropy pages must bring them. It is seated
// before its own chain sync has folded the name.
TEST_F(MeshE2e, ALateNodeCatchesUpByAntiEntropy) {
    const ForgeKey owner = forge_key(32);
    const ForgeChain chain = mesh_chain({{"shop", owner}});
    MeshNet net(2, chain, VANTOR_NODE_BIN);
    std::string why;
    ASSERT_TRUE(net.start(0, {}, &why)) << why;
    ASSERT_TRUE(net.wait_height(chain.height, 180000)) << net.stderr_all();
    const std::string sec = write_secret(work_.path, owner, "owner");
    const std::string a0 = mesh_anchor_arg(net.node(0).index_path, uint32_t(chain.height));
    const ProgramResult pub = publish({op(sec, {"put", "www.shop", "A", "192.0.2.7"}, a0)}, net, 0);
    ASSERT_EQ(pub.status, 0) << pub.out << pub.err << net.stderr_of(0);

    ASSERT_TRUE(net.start(1, {0}, &why)) << why;
    ASSERT_TRUE(net.wait_height(chain.height, 180000)) << net.stderr_all();
    converge(net, "www.shop.tobr A", {"www.shop.tobr. 3600 IN A 192.0.2.7"});
}

// Four nodes in a ring. A record reaches every node; then the name changes
// hands on chain: every node stops serving the old owner's record, refuses
// the old owner's new operations, and carries the new owner's.
TEST_F(MeshE2e, RingOfFourFollowsATransfer) {
    const ForgeKey alice = forge_key(41), bob = forge_key(42);
    ForgeChain chain = mesh_chain({{"shop", alice}});
    MeshNet net(4, chain, VANTOR_NODE_BIN);
    std::string why;
    for (int i = 0; i < 4; i++) ASSERT_TRUE(net.start(i, {(i + 3) % 4}, &why)) << why;
    ASSERT_TRUE(net.wait_height(chain.height, 180000)) << net.stderr_all();
    const std::string alice_sec = write_secret(work_.path, alice, "alice");
    const std::string bob_sec = write_secret(work_.path, bob, "bob");

    const std::string a0 = mesh_anchor_arg(net.node(0).index_path, uint32_t(chain.height));
    const ProgramResult pub = publish({op(alice_sec, {"put", "www.shop", "A", "192.0.2.7"}, a0)}, net, 0);
    ASSERT_EQ(pub.status, 0) << pub.out << pub.err;
    converge(net, "www.shop.tobr A", {"www.shop.tobr. 3600 IN A 192.0.2.7"});

    chain.add_block({mesh_transfer_tx("shop", alice, bob)});
    net.extend(chain);
    // The coin peer announces nothing: level nodes find the block by asking.
    ASSERT_TRUE(net.wait_height(chain.height, 180000)) << net.stderr_all();
    converge(net, "www.shop.tobr A", kNone);

    const std::string a1 = mesh_anchor_arg(net.node(0).index_path, uint32_t(chain.height));
    ASSERT_FALSE(a1.empty());
    const std::string stale = op(alice_sec, {"put", "www.shop", "A", "192.0.2.66"}, a1);
    const ProgramResult refused = publish({stale}, net, 1);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.out.find(stale + ": NOT held by the node"), std::string::npos) << refused.out;

    const ProgramResult fresh = publish({op(bob_sec, {"put", "www.shop", "A", "192.0.2.99"}, a1)}, net, 2);
    ASSERT_EQ(fresh.status, 0) << fresh.out << fresh.err << net.stderr_of(2);
    converge(net, "www.shop.tobr A", {"www.shop.tobr. 3600 IN A 192.0.2.99"});
}

// True when the zone store at `path` holds exactly this operation.
bool store_holds(const std::string& path, const HmBytes& bytes) {
    ZoneOp z;
    if (!sp_state_op_parse(bytes.data(), bytes.size(), &z)) return false;
    const std::string name(z.name, z.name_len);
    ZoneStore* s = sp_state_open(path.c_str());
    if (s == nullptr) return false;
    std::vector<uint8_t> held;
    const bool found = z.type == ZONE_OP_CLEAR ? sp_state_clear_get(s, name.c_str(), &held)
                                               : sp_state_get(s, name.c_str(), z.key, z.key_len, &held);
    sp_state_close(s);
    return found && held == bytes;
}

HmBytes signed_put(const ForgeKey& key, const std::string& label, const char* ip, uint32_t anchor,
                   const uint8_t hash[32]) {
    ZoneSigner signer;
    EXPECT_TRUE(zone_signer_init(&signer, key.secret));
    ZoneRecord rec;
    std::string err;
    EXPECT_TRUE(zone_record_make(label.c_str(), "A", ip, 3600, &rec, &err)) << err;
    HmBytes out;
    EXPECT_GT(zone_op_put(signer, "shop", anchor, hash, rec, &out), 0);
    return out;
}

// A hostile mesh peer works on the middle node of three: operations signed
// by others, high-S signatures, anchors below the floor and above the tip,
// counts and lengths beyond the limits, floods, unsolicited data and pulls
// it never answers. Nothing it sends is admitted anywhere, the limit
// breakers are banned, and the honest nodes still converge.
// Two nodes that met at height 0 and then each caught up in one jump nobody
// announced: their connection still states 0, yet between passes each knows
// it is at the tip, says so, and counts its namespace as synced.
TEST_F(MeshE2e, NodesThatMetAtHeightZeroKnowTheyAreAtTheTip) {
    const ForgeChain chain = mesh_chain({{"shop", forge_key(31)}});
    MeshNet net(2, ForgeChain::regtest(), VANTOR_NODE_BIN);
    std::string why;
    ASSERT_TRUE(net.start(0, {}, &why)) << why;
    ASSERT_TRUE(net.start(1, {0}, &why)) << why;
    const auto met = [&] {
        for (int i = 0; i < 2; i++)
            if (net.node(i).last_status.find("\"peers_in\":0,\"peers_out\":0,") != std::string::npos ||
                net.node(i).last_status.empty())
                return false;
        return true;
    };
    ASSERT_TRUE(mesh_wait(net, 60000, met)) << net.node(0).last_status << "\n" << net.node(1).last_status;
    net.extend(chain);
    ASSERT_TRUE(net.wait_height(chain.height, 180000)) << net.stderr_all();
    const std::string tip = "\"height\":" + std::to_string(chain.height) + ",";
    // Lines at the tip between passes, per node; every one must be right.
    int seen[2] = {0, 0};
    const auto between = [&] {
        for (int i = 0; i < 2; i++) {
            for (const std::string& l : net.node(i).statuses) {
                if (l.find(tip) == std::string::npos || l.find("\"pass_active\":0,") == std::string::npos) continue;
                seen[i]++;
                EXPECT_NE(l.find("\"state\":\"ready\",\"sync_pct\":100.0,"), std::string::npos) << "node " << i << ": " << l;
                EXPECT_NE(l.find("\"namespace_synced\":true"), std::string::npos) << "node " << i << ": " << l;
            }
            net.node(i).statuses.clear();
        }
        return seen[0] >= 3 && seen[1] >= 3;
    };
    EXPECT_TRUE(mesh_wait(net, 120000, between)) << seen[0] << " " << seen[1] << "\n" << net.stderr_all();
}

TEST_F(MeshE2e, HostilePeerIsRefusedAndBanned) {
    const ForgeKey owner = forge_key(51), mallory = forge_key(52);
    const ForgeChain chain = mesh_chain({{"shop", owner}});
    MeshNet net(3, chain, VANTOR_NODE_BIN);
    std::string why;
    for (int i = 0; i < 3; i++) {
        std::vector<int> dial;
        if (i > 0) dial.push_back(i - 1);
        ASSERT_TRUE(net.start(i, dial, &why)) << why;
    }
    ASSERT_TRUE(net.wait_height(chain.height, 180000)) << net.stderr_all();
    const uint32_t tip = uint32_t(chain.height);
    uint8_t h_low[32], h_floor[32], h_tip[32];
    ASSERT_TRUE(mesh_anchor(net.node(0).index_path, tip - 2, h_low));
    ASSERT_TRUE(mesh_anchor(net.node(0).index_path, tip - 1, h_floor));
    ASSERT_TRUE(mesh_anchor(net.node(0).index_path, tip, h_tip));

    // Honest data first: a clear raises the floor, a record above it.
    const std::string sec = write_secret(work_.path, owner, "owner");
    const std::string clr = op(sec, {"clear", "shop"}, mesh_anchor_arg(net.node(0).index_path, tip - 1));
    const std::string www = op(sec, {"put", "www.shop", "A", "192.0.2.7"}, mesh_anchor_arg(net.node(0).index_path, tip));
    const ProgramResult pub = publish({clr, www}, net, 0);
    ASSERT_EQ(pub.status, 0) << pub.out << pub.err;
    converge(net, "www.shop.tobr A", {"www.shop.tobr. 3600 IN A 192.0.2.7"});

    std::vector<HmBytes> non_owner, high_s, below, above, known;
    for (int i = 0; i < 25; i++) non_owner.push_back(signed_put(mallory, "m" + std::to_string(i), "192.0.2.66", tip, h_tip));
    high_s.push_back(hm_high_s(signed_put(owner, "hs", "192.0.2.67", tip, h_tip)));
    below.push_back(signed_put(owner, "old", "192.0.2.68", tip - 2, h_low));
    uint8_t nowhere[32];
    std::memset(nowhere, 0x5a, sizeof nowhere);
    above.push_back(signed_put(owner, "future", "192.0.2.69", tip + 50, nowhere));
    for (const std::string& f : {clr, www}) {
        std::ifstream in(f, std::ios::binary);
        known.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    struct Case {
        HostileAct act;
        std::vector<HmBytes>* ops;
        bool banned;  // limit breakers and non-owner floods cross the ban score
        int ms;
    } cases[] = {
        {HostileAct::NON_OWNER, &non_owner, true, 4000},
        {HostileAct::HIGH_S, &high_s, false, 3000},
        {HostileAct::BELOW_FLOOR, &below, false, 3000},
        {HostileAct::ABOVE_TIP, &above, false, 3000},
        {HostileAct::UNSOLICITED, &known, false, 2000},
        {HostileAct::ZINV_COUNT, &known, true, 3000},
        {HostileAct::ZDAT_COUNT, &non_owner, true, 3000},
        {HostileAct::OVERLONG, &known, false, 2000},
        {HostileAct::FLOOD, &known, false, 3000},
        {HostileAct::MUTE, &known, false, 12000},
    };
    const uint16_t target = net.node(1).chain_port;
    size_t bans = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.act));
        HostileMeshPeer evil(idx_coin_by_name("regtest")->magic);
        // Loopback peers are banned by host and port: should the kernel hand
        // this connection the source port of a peer banned by an earlier
        // case, the node hangs up at once, so try again from another port.
        bool connected = false;
        for (int attempt = 0; attempt < 3 && !connected; attempt++) connected = evil.connect(target);
        ASSERT_TRUE(connected) << (net.drain(), net.stderr_of(1));
        HostileScript s;
        s.name = "shop";
        s.ops = *c.ops;
        evil.play(c.act, s, c.ms);
        net.drain();
        size_t now_bans = 0;
        for (size_t at = 0; (at = net.stderr_of(1).find("serve: ban 127.0.0.1:", at)) != std::string::npos; at++)
            now_bans++;
        if (c.banned) {
            EXPECT_TRUE(mesh_wait(net, 20000, [&] {
                now_bans = 0;
                for (size_t at = 0; (at = net.stderr_of(1).find("serve: ban 127.0.0.1:", at)) != std::string::npos; at++)
                    now_bans++;
                return now_bans > bans;
            })) << net.stderr_of(1);
            bans = now_bans;
        }
        if (c.act == HostileAct::MUTE) {
            EXPECT_GT(evil.pulls, 0) << "the node never asked the mute peer";
        }
    }
    EXPECT_NE(net.stderr_of(1).find("(non-owner op)"), std::string::npos) << net.stderr_of(1);
    EXPECT_NE(net.stderr_of(1).find("(zinv count)"), std::string::npos) << net.stderr_of(1);
    EXPECT_NE(net.stderr_of(1).find("(zdat count)"), std::string::npos) << net.stderr_of(1);

    // The honest nodes still carry a new record end to end.
    const ProgramResult more = publish({op(sec, {"put", "mail.shop", "A", "192.0.2.25"}, mesh_anchor_arg(net.node(0).index_path, tip))}, net, 2);
    ASSERT_EQ(more.status, 0) << more.out << more.err;
    converge(net, "mail.shop.tobr A", {"mail.shop.tobr. 3600 IN A 192.0.2.25"});
    converge(net, "www.shop.tobr A", {"www.shop.tobr. 3600 IN A 192.0.2.7"});

    for (int i = 0; i < 3; i++)
        for (const auto* set : {&non_owner, &high_s, &below, &above})
            for (const HmBytes& b : *set) EXPECT_FALSE(store_holds(net.node(i).store_path, b)) << "node " << i;
}

}  // namespace
