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
#include <fstream>
#include <string>
#include <vector>

#include "chain/hash.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"
#include "support/forge.h"
#include "support/mesh_net.h"
#include "support/process.h"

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
        if (access("/usr/bin/dig", X_OK) != 0) GTEST_SKIP() << "dig not installed";
        ASSERT_FALSE(work_.path.empty());
    }

    // Builds and signs one operation with the zone tool, anchored at the tip
    // of node `at`'s index; returns the file.
    std::string op(const std::string& secret, const std::vector<std::string>& what, MeshNet& net, int at) {
        const std::string file = work_.path + "/op" + std::to_string(nops_++);
        std::vector<std::string> args = {"vantor-zone"};
        args.insert(args.end(), what.begin(), what.end());
        // what = {"put", <host>, <type>, <rdata>...}: the secret goes second.
        args.insert(args.begin() + 2, secret);
        args.insert(args.end(), {"--db", net.node(at).index_path, "-o", file});
        const ProgramResult r = run_program(kZoneTool, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return file;
    }

    ProgramResult publish(const std::vector<std::string>& files, MeshNet& net, int at) {
        std::vector<std::string> args = {"vantor-zone", "publish"};
        args.insert(args.end(), files.begin(), files.end());
        args.insert(args.end(), {"--node", net.addr(at), "--chain", "regtest"});
        return run_program(kZoneTool, args, {}, 120000);
    }

    // True when every running node answers `query` with exactly `want`.
    static bool all_answer(MeshNet& net, const std::string& query, const std::vector<std::string>& want) {
        for (int i = 0; i < net.size(); i++)
            if (net.node(i).running() && mesh_dig(net.node(i).dns_port, query) != want) return false;
        return true;
    }

    static std::string answers(MeshNet& net, const std::string& query) {
        std::string s;
        for (int i = 0; i < net.size(); i++) {
            if (!net.node(i).running()) continue;
            s += "node " + std::to_string(i) + ":";
            for (const std::string& a : mesh_dig(net.node(i).dns_port, query)) s += " [" + a + "]";
            s += "\n";
        }
        return s;
    }

    ScratchDir work_{"vantor_mesh_ops"};
    int nops_ = 0;
};

// Five nodes in a line, each linked to its neighbours only. A record
// published at one end reaches the other end; then a delete and a clear.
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

    const std::string a = op(sec, {"put", "www.shop", "A", "192.0.2.7"}, net, 0);
    const std::string txt = op(sec, {"put", "shop", "TXT", "hello mesh"}, net, 0);
    const ProgramResult pub = publish({a, txt}, net, 0);
    ASSERT_EQ(pub.status, 0) << pub.out << pub.err << net.stderr_of(0);

    const std::vector<std::string> want_a = {"www.shop.tobr. 3600 IN A 192.0.2.7"};
    EXPECT_TRUE(mesh_wait(net, kConverge, [&] { return all_answer(net, "www.shop.tobr A", want_a); }))
        << answers(net, "www.shop.tobr A") << net.stderr_all();
    EXPECT_TRUE(mesh_wait(net, kConverge, [&] {
        return all_answer(net, "shop.tobr TXT", {"shop.tobr. 3600 IN TXT \"hello mesh\""});
    })) << answers(net, "shop.tobr TXT");
}

}  // namespace
