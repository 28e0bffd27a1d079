// How soon new blocks reach the names of a level network whose coin peer
// never announces them. Three real vantor-node processes (release build)
// follow a forged regtest chain served by one coin peer that answers
// questions but never tells anybody of a new block. The nodes first catch up
// alone, then restart linked to one another, so that every connection states
// the tip: the network is level. Then the coin peer's chain grows by one
// block at a time, kBlocks times, at intervals around the coins' block
// interval of a minute (40 to 80 s, so that releases fall at different
// moments of the nodes' own rhythm).
//
// Figure: the median over (block, node) pairs of the time from a block's
// release to its presence in the node's index; target <= 60 s. A run in which
// some node does not reach the last block within kGiveUpS of its release, or
// a node ends, fails and prints no ratio.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/mesh_net.h"

namespace {

constexpr int kNodes = 3;
constexpr int kBlocks = 8;
// Seconds from one release to the next: a minute on average.
constexpr int kIntervalsS[kBlocks] = {47, 71, 55, 63, 40, 78, 52, 66};
constexpr int kGiveUpS = 300;
constexpr double kTargetS = 60;

int fail(const std::string& why) {
    std::fprintf(stderr, "FAILED: %s\nbenchmark failed, no ratio is given\n", why.c_str());
    return 1;
}

// A node that ended by itself (its status when it did), or -1 while it runs.
int ended(MeshNode& m) {
    int status = -1;
    return m.proc->wait(0, &status) ? status : -1;
}

}  // namespace

int main() {
    const std::filesystem::path root = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
    const std::string node_bin = (root / "vantor-node").string();
    if (!std::filesystem::exists(node_bin)) return fail("vantor-node not built");

    ForgeChain chain = mesh_chain({{"shop", forge_key(41)}});
    MeshNet net(kNodes, chain, node_bin);
    std::string why;
    // Alone first: each catches up from the coin peer, linked to nobody.
    for (int i = 0; i < kNodes; i++)
        if (!net.start(i, {}, &why)) return fail(why);
    if (!net.wait_height(chain.height, 300000)) return fail("the nodes did not reach the chain's tip\n" + net.stderr_all());
    // Then linked, at the tip: every connection states the height each has.
    for (int i = 0; i < kNodes; i++) {
        const std::string err = net.stderr_of(i);
        const int st = net.stop(i);
        if (st != 0) return fail("node " + std::to_string(i) + " ended with status " + std::to_string(st) + "\n" + err);
    }
    for (int i = 0; i < kNodes; i++) {
        std::vector<int> dial;
        for (int j = 0; j < i; j++) dial.push_back(j);
        if (!net.start(i, dial, &why)) return fail(why);
    }
    // Connected and past a pass that found itself level.
    platform_sleep_ms(30000);

    std::printf("follow: %d level nodes, a coin peer that never announces; %d blocks, 40 to 80 s apart\n", kNodes,
                kBlocks);
    std::fflush(stdout);
    // Releases on schedule; every (block, node) pair is timed until the node's
    // index holds that block's height.
    std::vector<int64_t> released_at, heights;
    std::vector<std::vector<double>> got;
    int64_t next = platform_mono_ms();
    for (;;) {
        int64_t now = platform_mono_ms();
        if (int(heights.size()) < kBlocks && now >= next) {
            chain.add_empty(1);
            net.extend(chain);
            released_at.push_back(now);
            heights.push_back(chain.height);
            got.emplace_back(size_t(kNodes), -1.0);
            next = now + int64_t(kIntervalsS[heights.size() - 1]) * 1000;
        }
        net.drain();
        now = platform_mono_ms();
        bool all = int(heights.size()) == kBlocks;
        for (int i = 0; i < kNodes; i++) {
            const int st = ended(net.node(i));
            if (st >= 0)
                return fail("node " + std::to_string(i) + " ended with status " + std::to_string(st) + "\n" +
                            net.stderr_of(i));
            const int64_t h = net.height(i);
            for (size_t b = 0; b < heights.size(); b++) {
                double& g = got[b][size_t(i)];
                if (g < 0 && h >= heights[b]) {
                    g = double(now - released_at[b]) / 1000.0;
                    std::printf("  block %lld at node %d after %.1f s\n", static_cast<long long>(heights[b]), i, g);
                    std::fflush(stdout);
                }
                all = all && g >= 0;
            }
        }
        if (all) break;
        if (int(heights.size()) == kBlocks && now - released_at.back() > int64_t(kGiveUpS) * 1000) {
            for (int i = 0; i < kNodes; i++)
                if (got.back()[size_t(i)] < 0)
                    return fail("node " + std::to_string(i) + " did not reach height " + std::to_string(heights.back()) +
                                " within " + std::to_string(kGiveUpS) + " s of its release\n" + net.stderr_of(i));
        }
        platform_sleep_ms(200);
    }
    for (int i = 0; i < kNodes; i++) {
        const std::string err = net.stderr_of(i);
        const int st = net.stop(i);
        if (st != 0) return fail("node " + std::to_string(i) + " ended with status " + std::to_string(st) + "\n" + err);
    }
    std::vector<double> delays;
    for (const std::vector<double>& row : got) delays.insert(delays.end(), row.begin(), row.end());
    std::sort(delays.begin(), delays.end());
    const double median = delays.size() % 2 ? delays[delays.size() / 2]
                                            : (delays[delays.size() / 2 - 1] + delays[delays.size() / 2]) / 2;
    std::printf("  block -> index: median %.1f s over %zu (block, node) pairs, max %.1f s;\n"
                "  ratio %.2f to the %.0f s target (target <= 1.0)\n",
                median, delays.size(), delays.back(), median / kTargetS, kTargetS);
    return 0;
}
