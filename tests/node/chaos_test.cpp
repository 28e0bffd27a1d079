// Hostile network, all at once, against one real node: seeds that announce a
// chain they never deliver, hang up half-way through a delivery or stall;
// inbound connections that send a version message at one byte per second,
// that hang up in the middle of a frame, that replay old blocks, mesh peers
// that hang up in the middle of a zone data message, and a mesh peer that
// floods inventories. Meanwhile the honest peer's chain grows and
// the owner publishes a record: the node must follow the honest chain, admit
// and serve the record, stay up, and (outside the sanitizers) keep its
// memory within what its per-connection limits allow.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chain/coins.h"
#include "indexer/index_db.h"
#include "indexer/net.h"
#include "platform/platform.h"
#include "support/fake_client.h"
#include "support/fake_peer.h"
#include "support/forge.h"
#include "support/hostile_mesh_peer.h"
#include "support/mesh_net.h"
#include "support/process.h"
#include "support/require.h"

namespace {

const std::string kZoneTool = std::string(VANTOR_BIN_DIR) + "/tools/vantor-zone";

const uint8_t* magic() { return idx_coin_by_name("regtest")->magic; }

// A coin message frame with a zero checksum (it is never completed).
std::vector<uint8_t> frame(const char* cmd, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(magic(), magic() + 4);
    char c[12] = {};
    std::strncpy(c, cmd, sizeof c);
    f.insert(f.end(), c, c + 12);
    const uint32_t n = uint32_t(payload.size());
    for (int i = 0; i < 4; i++) f.push_back(uint8_t(n >> (8 * i)));
    f.insert(f.end(), 4, 0);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

class Chaos : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(kZoneTool.c_str(), X_OK), 0) << kZoneTool << " is not built";
        if (access("/usr/bin/dig", X_OK) != 0) SKIP_OR_FAIL("dig not installed");
        ASSERT_FALSE(dir_.path.empty());
        coin_dir_ = dir_.path + "/data/tbk";
        ASSERT_EQ(platform_mkdir_p(coin_dir_.c_str(), 0755), 0);
        std::ofstream(coin_dir_ + "/dns-tbk.conf") << "# no mesh neighbours\n";
        secret_ = dir_.path + "/owner.sec";
        std::ofstream(secret_) << forge_to_hex(ForgeBytes(owner_.secret, owner_.secret + 32)) << "\n";
        ::chmod(secret_.c_str(), 0600);
    }
    void TearDown() override {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }

    bool at(const ForgeChain& c) {
        IndexDbPtr db = idx_db_open_ro(coin_dir_ + "/tbk.db");
        int64_t h = -1;
        Hash256 tip{};
        // Projected too: zone admission reads owners from the projection.
        return db && idx_db_load_sync(db.get(), &h, &tip) && h == c.height && tip == c.tip &&
               idx_db_projected_height(db.get()) == h;
    }

    template <class F>
    bool wait_for(int timeout_ms, F done) {
        const int64_t end = platform_mono_ms() + timeout_ms;
        std::string line;
        for (;;) {
            while (node_.read_line(&line, 1)) {
            }
            node_.wait_stderr("\x01", 1);
            if (done()) return true;
            if (platform_mono_ms() >= end) return false;
            platform_sleep_ms(200);
        }
    }

    // Every served chain grows to `c`; the liars keep lying about it.
    void serve(const ForgeChain& c) {
        for (FakePeer* p : {&honest_, &liar_, &cutter_, &staller_})
            p->set_chain(idx_coin_by_name("regtest")->start_hash, 0, c.blocks);
    }

    ScratchDir dir_{"vantor_chaos"};
    std::string coin_dir_, secret_;
    ForgeKey owner_ = forge_key(81);
    FakePeer honest_{magic()}, liar_{magic()}, cutter_{magic()}, staller_{magic()};
    uint16_t port_ = unused_loopback_port();
    ChildProcess node_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

TEST_F(Chaos, HonestPeersKeepBeingServedWhileOthersMisbehaveAtOnce) {
    ForgeChain chain = mesh_chain({{"shop", owner_}});
    chain.add_empty(3);
    for (FakePeer* p : {&honest_, &liar_, &cutter_, &staller_}) p->set_concurrent(true);
    liar_.set_fault(FakeFault::UNSERVABLE);
    cutter_.set_fault(FakeFault::DISCONNECT);
    staller_.set_fault(FakeFault::STALL, 1);
    serve(chain);

    // The misbehaving seeds come first.
    const std::string seeds = liar_.addr() + "," + cutter_.addr() + "," + staller_.addr() + "," + honest_.addr();
    ASSERT_TRUE(node_.start(VANTOR_NODE_BIN,
                            {"vantor-node", "--data", dir_.path + "/data", "--only", "tbk", "--stdio",
                             "--ephemeral-ports", "--listen-port", std::to_string(port_), "--seeds", seeds},
                            {"VANTOR_NODE_CHAIN=regtest", "VANTOR_NODE_LAZY", "VANTOR_NODE_IBD_BATCH", "ORBALT_DNS_PEER",
                             "ORBALT_DNS_LISTEN", "ORBALT_DNS_PORT", "ORBALT_DNS_TEST", "IDX_TEST_CRASH_AT"}));
    int dns_port = -1;
    std::string line;
    while (dns_port < 0 && node_.read_line(&line, 120000))
        if (line.find("\"event\":\"ready\"") != std::string::npos) {
            const size_t p = line.find("\"dns\":");
            if (p != std::string::npos) dns_port = std::atoi(line.c_str() + p + 6);
        }
    ASSERT_GT(dns_port, 0) << node_.stderr_text();
    ASSERT_TRUE(wait_for(300000, [&] { return at(chain); })) << node_.stderr_text();
    [[maybe_unused]] const long rss_before = process_rss_kib(node_.pid());

    // The storm.
    for (int i = 0; i < 3; i++)
        threads_.emplace_back([this] {  // a version message at one byte per second
            const int fd = loopback_connect(port_);
            if (fd < 0) return;
            const std::vector<uint8_t> f = frame("version", fc_version("/slow:1.0/", 0, 0, 7));
            for (size_t k = 0; k < f.size() && !stop_; k++) {
                if (::send(fd, &f[k], 1, MSG_NOSIGNAL) != 1) break;
                for (int s = 0; s < 10 && !stop_; s++) platform_sleep_ms(100);
            }
            ::close(fd);
        });
    threads_.emplace_back([this] {  // frames cut off in the middle
        const std::vector<uint8_t> f = frame("version", fc_version("/cut:1.0/", 0, 0, 8));
        for (int k = 0; k < 300 && !stop_; k++) {
            const int fd = loopback_connect(port_);
            if (fd < 0) continue;
            (void)::send(fd, f.data(), 24 + size_t(k % 40), MSG_NOSIGNAL);
            ::close(fd);
        }
    });
    threads_.emplace_back([this, chain] {  // old blocks, again and again
        FakeClient c(magic());
        if (!c.connect(port_) || !c.handshake("/replay:1.0/", int32_t(chain.height))) return;
        for (int round = 0; round < 5 && !stop_; round++)
            for (const ForgeBytes& b : chain.blocks)
                if (!c.send("block", b)) return;
    });
    threads_.emplace_back([this] {  // mesh peers hanging up in the middle of an hvzdat
        HostileScript s;
        s.name = "shop";
        s.ops = {HmBytes(700, 0xA5)};
        for (int k = 0; k < 100 && !stop_; k++) {
            HostileMeshPeer cut(magic(), "/orbalt-cut:0.1/");
            if (!cut.connect(port_)) continue;
            s.messages = 1 + k * 7 % 700;  // payload bytes sent before the hang-up
            cut.play(HostileAct::CUT, s, 0);
        }
    });
    threads_.emplace_back([this] {  // a mesh peer flooding inventories
        HostileMeshPeer evil(magic());
        if (!evil.connect(port_)) return;
        HostileScript s;
        s.name = "elsewhere";
        s.messages = 8;
        evil.play(HostileAct::FLOOD, s, 5000);
    });

    // The honest world goes on meanwhile.
    ForgeChain later = chain;
    later.add_empty(4);
    serve(later);
    const Hash256 anchor = forge_block_hash(chain.blocks[size_t(chain.height - 1)]);
    const std::string op = dir_.path + "/www.op";
    ProgramResult r = run_program(kZoneTool, {"vantor-zone", "put", secret_, "www.shop", "A", "192.0.2.9", "--anchor",
                                              std::to_string(chain.height) + ":" + idx_db_hex(anchor.data(), 32), "-o", op});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_program(kZoneTool, {"vantor-zone", "publish", op, "--node", "127.0.0.1:" + std::to_string(port_), "--chain",
                                "regtest", "--wait", "120"},
                    {"VANTOR_NODE_CHAIN"}, 180000);
    wait_for(0, [] { return true; });  // collects what the node said meanwhile
    EXPECT_EQ(r.status, 0) << r.out << r.err << node_.stderr_text();
    EXPECT_TRUE(wait_for(300000, [&] { return at(later); })) << node_.stderr_text();
    EXPECT_TRUE(wait_for(60000, [&] {
        return mesh_dig(dns_port, "www.shop.tobr A") == std::vector<std::string>{"www.shop.tobr. 3600 IN A 192.0.2.9"};
    })) << node_.stderr_text();

    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    // The cut mesh messages reached the mesh, not just the socket.
    EXPECT_NE(node_.stderr_text().find("(agent /orbalt-cut:0.1/)"), std::string::npos) << node_.stderr_text();
    int status = 0;
    ASSERT_FALSE(node_.wait(0, &status)) << "the node ended (status " << status << ")\n" << node_.stderr_text();
#if !defined(__SANITIZE_ADDRESS__)
    // Sanitizers keep freed memory in quarantine; the bound means something
    // only without them. The node's own limits bound what the storm may
    // cost: each hostile connection holds at most one largest message being
    // received and one being sent; the rest is allocator and cache slack.
    constexpr long kStormConnections = 3 /* slow */ + 1 /* cut */ + 1 /* mesh cut */ + 1 /* replay */ + 1 /* flood */;
    constexpr long kPerConnectionKiB = long(P2P_HEADER_LEN + P2P_MAX_PAYLOAD + SERVE_OUT_MAX) / 1024;
    constexpr long kSlackKiB = 16 * 1024;
    const long rss_after = process_rss_kib(node_.pid());
    std::printf("chaos: resident memory %ld KiB before the storm, %ld KiB after (bound: +%ld KiB)\n", rss_before,
                rss_after, kStormConnections * kPerConnectionKiB + kSlackKiB);
    EXPECT_LT(rss_after, rss_before + kStormConnections * kPerConnectionKiB + kSlackKiB)
        << "resident memory grew from " << rss_before << " KiB to " << rss_after << " KiB";
#endif
    node_.close_stdin();
    ASSERT_TRUE(node_.wait(30000, &status));
    EXPECT_EQ(status, 0) << node_.stderr_text();
}

}  // namespace
