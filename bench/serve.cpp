// Chain-port server throughput and idle cost.
//
// BM_ServeChain: a syncing peer fetches a 20,000-block forged chain over
// loopback with getblocks / inv / getdata, once from the chain-port server
// (blocks read from its serve store) and once from the fake peer (blocks
// served from memory), in the same run. Reported: blocks per second of both
// and their ratio (target >= 0.7). The serving budget, which limits what one
// peer may take per 10 s, is lifted for this measurement, and the store is
// filled newest first so that the whole chain sits in the block window.
//
// BM_IdleConnections: 64 connected, handshaked and silent peers; the server
// thread's CPU time over a fixed interval, as a share of one core (target
// <= 2 %).
#include <benchmark/benchmark.h>

#include "bench/bench_verdict.h"

#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain/coins.h"
#include "indexer/net.h"
#include "platform/platform.h"
#include "serve/serve_store.h"
#include "serve/server.h"
#include "support/fake_client.h"
#include "support/fake_peer.h"
#include "support/forge.h"

namespace {

constexpr int kChain = 20000;
constexpr int kIdlePeers = SERVE_SLOTS;
constexpr int kIdleSeconds = 5;

const CoinProfile* regtest() { return idx_coin_by_name("regtest"); }

const std::vector<ForgeBytes>& chain() {
    static const std::vector<ForgeBytes> c = [] {
        ForgeChain f = ForgeChain::regtest();
        f.add_empty(kChain);
        return f.blocks;
    }();
    return c;
}

struct Server {
    std::string dir;
    std::atomic<bool> stop{false};
    std::thread th;
    ServeOptions opt;
    uint16_t port = 0;

    explicit Server(bool fill) {
        char t[] = "/tmp/vantor_bench_serve_XXXXXX";
        dir = mkdtemp(t);
        const std::string db = dir + "/regtest.db";
        if (fill) {
            ServeStorePtr st = serve_store_open(serve_store_path(db, "regtest"));
            serve_store_begin(st.get());
            const auto& c = chain();
            // Newest first: each put prunes only below its own height - 288,
            // where nothing is stored yet.
            for (int64_t h = int64_t(c.size()); h >= 1; h--) {
                const ForgeBytes& b = c[size_t(h - 1)];
                const Hash256 hash = forge_block_hash(b);
                serve_store_put(st.get(), h, hash.data(), b.data(), b.data(), b.size(), h);
            }
            serve_store_commit(st.get());
        }
        opt.bind_host = "127.0.0.1";
        opt.listen_any_port = true;
        opt.dial_loopback_only = true;
        opt.budget_blocks = 1 << 30;
        opt.budget_bytes = 0xFFFFFFFFu;
        th = std::thread([this, db] { idx_serve("regtest", db.c_str(), 0, "", &stop, nullptr, &opt); });
        for (int i = 0; i < 1000; i++) {
            int st = 0, p = 0, e = 0;
            idx_serve_listen_status(&st, &p, &e);
            if (st == 1 && p) {
                port = uint16_t(p);
                break;
            }
            platform_sleep_ms(10);
        }
    }
    ~Server() {
        stop = true;
        if (th.joinable()) th.join();
        std::filesystem::remove_all(dir);
    }
};

// A syncing peer: knows block 1, asks for the rest, 500 hashes per round
// and 125 blocks per getdata. Returns the blocks received in order (0 when
// something went wrong).
int64_t sync_from(uint16_t port) {
    const auto& c = chain();
    FakeClient cl(regtest()->magic);
    if (!cl.connect(port) || !cl.handshake()) return 0;
    size_t have = 1;
    while (have < c.size()) {
        const Hash256 tip = forge_block_hash(c[have - 1]);
        if (!cl.send("getblocks", fc_locator({tip}))) return 0;
        FakeMsg m;
        if (!cl.expect("inv", &m, 30000)) return 0;
        const std::vector<Hash256> hashes = fc_inv_hashes(m.payload, P2P_INV_BLOCK);
        if (hashes.empty()) return 0;
        for (size_t i = 0; i < hashes.size(); i += 125) {
            const size_t n = std::min<size_t>(125, hashes.size() - i);
            std::vector<Hash256> part(hashes.begin() + long(i), hashes.begin() + long(i + n));
            if (!cl.send("getdata", fc_inv(P2P_INV_BLOCK, part))) return 0;
        }
        for (size_t i = 0; i < hashes.size(); i++) {
            if (!cl.expect("block", &m, 30000)) return 0;
            if (have >= c.size() || m.payload != c[have]) return 0;
            have++;
        }
    }
    return int64_t(have - 1);
}

double timed_sync(uint16_t port, int64_t* blocks) {
    const int64_t t0 = platform_mono_ms();
    *blocks = sync_from(port);
    return double(platform_mono_ms() - t0) / 1000.0;
}

void BM_ServeChain(benchmark::State& state) {
    chain();
    Server server(true);
    FakePeer peer(regtest()->magic);
    peer.set_chain(regtest()->start_hash, 0, chain());
    double srv_rate = 0, fake_rate = 0;
    for (auto _ : state) {
        int64_t nb_srv = 0, nb_fake = 0;
        const double t_srv = timed_sync(server.port, &nb_srv);
        const double t_fake = timed_sync(peer.port(), &nb_fake);
        if (nb_srv != kChain - 1 || nb_fake != kChain - 1) {
            state.SkipWithError("sync did not complete");
            return;
        }
        srv_rate = double(nb_srv) / std::max(t_srv, 1e-3);
        fake_rate = double(nb_fake) / std::max(t_fake, 1e-3);
    }
    const double ratio = srv_rate / fake_rate;
    state.counters["server_blocks_per_s"] = srv_rate;
    state.counters["fake_peer_blocks_per_s"] = fake_rate;
    bench_say("serve: %d-block chain to a syncing peer: server %.0f blocks/s, fake peer from memory %.0f "
                "blocks/s, ratio %.2f (target >= 0.70)\n",
                kChain, srv_rate, fake_rate, ratio);
}
BENCHMARK(BM_ServeChain)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

double thread_cpu_s(std::thread& th) {
    clockid_t cid;
    if (pthread_getcpuclockid(th.native_handle(), &cid) != 0) return -1;
    timespec ts{};
    clock_gettime(cid, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_IdleConnections(benchmark::State& state) {
    Server server(false);
    std::vector<std::unique_ptr<FakeClient>> peers;
    for (int i = 0; i < kIdlePeers; i++) {
        auto c = std::make_unique<FakeClient>(regtest()->magic);
        if (!c->connect(server.port) || !c->handshake()) {
            state.SkipWithError("peer could not connect");
            return;
        }
        peers.push_back(std::move(c));
    }
    platform_sleep_ms(1000);   // let the accepts and handshakes settle
    double pct = 0;
    for (auto _ : state) {
        const double c0 = thread_cpu_s(server.th);
        const int64_t t0 = platform_mono_ms();
        platform_sleep_ms(kIdleSeconds * 1000);
        const double c1 = thread_cpu_s(server.th);
        const double wall = double(platform_mono_ms() - t0) / 1000.0;
        pct = 100.0 * (c1 - c0) / wall;
        if (c0 < 0 || c1 < 0) {
            state.SkipWithError("the server thread's CPU time cannot be read");
            return;
        }
    }
    state.counters["server_cpu_pct"] = pct;
    bench_say("serve: %d idle peers: server thread %.3f %% of a core over %d s, %.2f of the 2 %% target\n",
                kIdlePeers, pct, kIdleSeconds, pct / 2.0);
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_run();
    benchmark::Shutdown();
    return bench_exit();
}
