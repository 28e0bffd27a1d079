// Fast sync: how much sooner a new node knows its names when it starts from a
// snapshot instead of syncing the chain.
//
// A regtest chain of 50,000 blocks in which 100,000 names are registered (the
// last one in the last block) is served by the fake peer on loopback. Two
// real vantor-node processes start with an empty data directory:
//   full sync: follows the chain from the fake peer;
//   snapshot:  starts from a local snapshot of the same chain (exported from
//              the full sync's index) with its sha256 pin.
// Each is timed from its start until its JSON name interface reports the
// last name with its owner. Printed: both times and their ratio (full sync /
// snapshot; target >= 10).
//
// The sizes are parameters for slower machines: VANTOR_BENCH_FS_BLOCKS and
// VANTOR_BENCH_FS_NAMES (defaults 50000 and 100000; names are registered in
// batches of 500, a commit block then a claim block each, at the end of the
// chain). A run that fails prints no ratio and exits non-zero.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "chain/coins.h"
#include "fastsync/commands.h"
#include "fastsync/snapshot.h"
#include "indexer/index_db.h"
#include "platform/platform.h"
#include "support/fake_peer.h"
#include "support/forge.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long env_long(const char* name, long dflt) {
    const char* v = std::getenv(name);
    if (!v || !*v) return dflt;
    const long n = std::strtol(v, nullptr, 10);
    return n > 0 ? n : dflt;
}

std::string name_of(long i) { return "bench-" + std::to_string(i); }

// The chain: empty blocks, then per batch of 500 names a commit block and a
// claim block, the last claim block being the chain's last block.
bool forge_chain(long blocks, long names, std::vector<ForgeKey>* keys, ForgeChain* out) {
    const long batches = (names + 499) / 500;
    const long empty = blocks - 2 * batches;
    if (empty < 12) return false;
    for (int k = 0; k < 64; k++) keys->push_back(forge_key(1000 + k));
    ForgeChain c = ForgeChain::regtest();
    c.spacing = 60;
    c.time = static_cast<uint32_t>(std::time(nullptr) - blocks * 60 - 3600);
    c.add_empty(static_cast<int>(empty));
    const Hash256 secret{9};
    uint64_t salt = 0;
    for (long b = 0; b < batches; b++) {
        for (int pass = 0; pass < 2; pass++) {
            std::vector<ForgeTx> txs;
            for (long i = b * 500; i < names && i < (b + 1) * 500; i++) {
                const ForgeKey& k = (*keys)[static_cast<size_t>(i) % keys->size()];
                ForgeTx t;
                t.salt = ++salt;
                t.spend_key(k);
                if (pass == 0)
                    t.carrier(forge_commit(forge_commitment(secret, name_of(i), k.hash)));
                else
                    t.carrier(forge_claim(secret, name_of(i)), 10);
                txs.push_back(std::move(t));
            }
            c.add_block(txs);
        }
    }
    *out = std::move(c);
    return true;
}

std::string http_get(int port, const std::string& path) {
    const int fd = loopback_connect(port);
    if (fd < 0) return "";
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string resp;
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
        char buf[2048];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return resp;
}

// Starts a node and returns the seconds until the name interface knows
// `name` with `owner_hex`; negative on failure.
double time_to_name(const std::string& node_bin, const std::string& data, const std::string& seeds,
                    const std::vector<std::string>& extra, const std::string& name, const std::string& owner_hex,
                    int timeout_s) {
    ChildProcess p;
    std::vector<std::string> args = {"vantor-node", "--data", data, "--only", "tbk", "--stdio", "--ephemeral-ports",
                                     "--no-listen", "--zell-api", "--seeds", seeds};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto t0 = Clock::now();
    if (!p.start(node_bin, args, {"VANTOR_NODE_CHAIN=regtest", "VANTOR_NODE_LAZY", "ORBALT_DNS_PEER", "ORBALT_DNS_LISTEN"}))
        return -1;
    std::string line;
    int pac = -1;
    while (pac < 0 && p.read_line(&line, 60000))
        if (line.find("\"event\":\"ready\"") != std::string::npos) {
            const size_t at = line.find("\"pac\":");
            if (at != std::string::npos) pac = std::atoi(line.c_str() + at + 6);
        }
    if (pac <= 0) {
        std::fprintf(stderr, "no ready line:\n%s\n", p.stderr_text().c_str());
        return -1;
    }
    const std::string want = "\"owner\":\"" + owner_hex + "\"";
    double took = -1;
    while (since(t0) < timeout_s) {
        if (http_get(pac, "/vt/name?n=" + name).find(want) != std::string::npos) {
            took = since(t0);
            break;
        }
        // Drain the status lines so the node never blocks on a full pipe.
        while (p.read_line(&line, 0)) {
        }
        platform_sleep_ms(50);
    }
    p.close_stdin();
    int st = -1;
    if (!p.wait(15000, &st)) p.signal(SIGKILL), p.wait(5000, &st);
    if (took < 0) std::fprintf(stderr, "the name never appeared; node said:\n%s\n", p.stderr_text().c_str());
    return took;
}

}  // namespace

int main() {
    const long blocks = env_long("VANTOR_BENCH_FS_BLOCKS", 50000);
    const long names = env_long("VANTOR_BENCH_FS_NAMES", 100000);
    char self[1024];
    if (platform_self_exe(self, sizeof self) == 0) {
        std::printf("fast sync: FAILED (cannot find this program's path)\n");
        return 1;
    }
    std::string bin(self);
    bin = bin.substr(0, bin.rfind('/'));
    const std::string node_bin = bin.substr(0, bin.rfind('/')) + "/vantor-node";
    if (access(node_bin.c_str(), X_OK) != 0) {
        std::printf("fast sync: FAILED (no %s)\n", node_bin.c_str());
        return 1;
    }

    std::printf("forging a regtest chain of %ld blocks registering %ld names...\n", blocks, names);
    std::fflush(stdout);
    std::vector<ForgeKey> keys;
    ForgeChain chain;
    auto t0 = Clock::now();
    if (!forge_chain(blocks, names, &keys, &chain)) {
        std::printf("fast sync: FAILED (too few blocks for the names)\n");
        return 1;
    }
    std::printf("  forged in %.1f s\n", since(t0));
    std::fflush(stdout);
    const CoinProfile* rt = idx_coin_by_name("regtest");
    FakePeer peer(rt->magic);
    peer.set_concurrent(true);
    peer.set_chain(rt->start_hash, 0, chain.blocks);
    if (!peer.listening()) {
        std::printf("fast sync: FAILED (fake peer)\n");
        return 1;
    }
    const std::string last = name_of(names - 1);
    const std::string owner = idx_db_hex(keys[static_cast<size_t>(names - 1) % keys.size()].hash.data(), 20);

    ScratchDir dir("vantor_bench_fastsync");
    const std::string full_data = dir.path + "/full";
    const double full = time_to_name(node_bin, full_data, peer.addr(), {}, last, owner, 3 * 3600);
    if (full < 0) {
        std::printf("fast sync: FAILED (the full sync did not reach the last name)\n");
        return 1;
    }
    std::printf("full sync from the fake peer:   %8.2f s until %s is known\n", full, last.c_str());
    std::fflush(stdout);

    // The snapshot: the full sync's index, exported.
    const std::string snap = dir.path + "/snap";
    FILE* sink = std::tmpfile();
    const int ex = vt_snap_export("regtest", (full_data + "/tbk/tbk.db").c_str(), snap.c_str(), sink, stderr);
    std::fclose(sink);
    uint8_t sha[32];
    if (ex != 0 || !idx_snap_file_sha256(snap + "/state.db", sha, nullptr)) {
        std::printf("fast sync: FAILED (export of the synced index)\n");
        return 1;
    }
    // The full sync runs once, so the snapshot start is not its best run
    // either: the median of three.
    std::vector<double> starts;
    for (int run = 0; run < 3; run++) {
        const std::string data = dir.path + "/snapstart" + std::to_string(run);
        const double s = time_to_name(node_bin, data, peer.addr(), {"--snapshot", snap, "--snapshot-sha256", snap_hex32(sha)},
                                      last, owner, 600);
        if (s < 0) {
            std::printf("fast sync: FAILED (the snapshot start did not know the last name)\n");
            return 1;
        }
        starts.push_back(s);
    }
    std::sort(starts.begin(), starts.end());
    const double mid = starts[1];
    std::printf("start from a local snapshot:    %8.2f s until %s is known (median of 3: %.2f %.2f %.2f)\n", mid,
                last.c_str(), starts[0], starts[1], starts[2]);
    const double ratio = full / mid;
    std::printf("ratio full sync / snapshot start: %.1fx (target >= 10x: %s) [%ld blocks, %ld names]\n", ratio,
                ratio >= 10 ? "met" : "NOT met", blocks, names);
    return 0;
}
