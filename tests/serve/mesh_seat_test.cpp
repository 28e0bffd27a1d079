// What seating a peer of our kind with the mesh costs the server: seats per
// address group, seatings per address, a full set giving way to a newcomer
// only for an idle seat, and mesh reports that fade.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "indexer/index_db.h"
#include "platform/platform.h"
#include "serve/server.h"
#include "serve/server_internal.h"
#include "support/fake_client.h"

namespace {

int64_t g_useful[SERVE_SLOTS];
int g_downs = 0;

void* up(void*, ConnSlot* c, ServeMeshSendFn) { return c; }
void down(void*, void*) { g_downs++; }
int64_t useful_at(void*, void* handle) { return g_useful[static_cast<ConnSlot*>(handle)->index]; }

struct Seats {
    ServeHooks hooks;
    ServeCtx* ctx = nullptr;
    std::vector<int> far;  // our ends of the socket pairs
    Seats() {
        hooks.up = up;
        hooks.down = down;
        hooks.useful_at = useful_at;
        ServeCtxArgs a;
        a.opt.mark = "/orbalt-";
        a.hooks = &hooks;
        ctx = serve_ctx_new(a);
        ctx->now = 100000;
        std::memset(g_useful, 0, sizeof g_useful);
        g_downs = 0;
    }
    ~Seats() {
        serve_ctx_free(ctx);
        for (int fd : far) ::close(fd);
    }
    // An inbound peer of our kind, handshaked, in slot i; seated when it can be.
    ConnSlot* arrive(int i, const std::string& host, uint16_t port = 22556) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        hvnet_set_nonblocking(sv[0], true);
        far.push_back(sv[1]);
        const std::string addr = host + ":" + std::to_string(port);
        serve_ctx_attach(ctx, i, sv[0], addr.c_str(), host.c_str());
        ConnSlot* c = serve_ctx_slot(ctx, i);
        c->handshaked = 1;
        std::snprintf(c->agent, sizeof c->agent, "/orbalt-test:1/");
        serve_try_mesh_up(ctx, c, "test");
        return c;
    }
};

TEST(MeshSeats, AtMostTwoInboundSeatsPerRoutableGroup) {
    struct Case {
        const char* label;
        std::vector<std::string> hosts;
        int seated;
    };
    const Case cases[] = {
        {"one /16 of public addresses", {"198.51.100.1", "198.51.7.2", "198.51.200.3"}, 2},
        {"shared address space counts as routable", {"100.64.1.1", "100.64.2.2", "100.64.3.3"}, 2},
        {"different /16s", {"198.51.100.1", "198.52.100.1", "203.0.113.1"}, 3},
        {"private addresses", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 3},
        {"loopback", {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        Seats s;
        int seated = 0;
        for (size_t i = 0; i < k.hosts.size(); i++)
            seated += s.arrive(static_cast<int>(i), k.hosts[i], static_cast<uint16_t>(40000 + i))->mesh != nullptr;
        EXPECT_EQ(seated, k.seated);
    }
}

TEST(MeshSeats, AFullSetGivesUpOnlyAnIdleNonLoopbackSeat) {
    Seats s;
    // Sixteen inbound seats: one on loopback, the rest in their own groups.
    s.arrive(0, "127.0.0.1", 40000);
    for (int i = 1; i < SERVE_MESH_INBOUND_MAX; i++) s.arrive(i, "198." + std::to_string(i) + ".0.1");
    for (int i = 0; i < SERVE_MESH_INBOUND_MAX; i++) ASSERT_NE(serve_ctx_slot(s.ctx, i)->mesh, nullptr) << i;
    // Every seat is young: the newcomer waits.
    EXPECT_EQ(s.arrive(20, "203.0.113.50")->mesh, nullptr);
    // Later, every seat but one has been useful lately.
    s.ctx->now += SERVE_SEAT_EVICT_AGE_S + 1;
    for (int i = 0; i < SERVE_MESH_INBOUND_MAX; i++) g_useful[i] = s.ctx->now - 10;
    g_useful[0] = 0;  // the loopback seat: idle, but never given up
    g_useful[7] = s.ctx->now - SERVE_SEAT_USEFUL_S - 1;
    ConnSlot* c = s.arrive(21, "203.0.113.51");
    EXPECT_NE(c->mesh, nullptr);
    EXPECT_EQ(serve_ctx_slot(s.ctx, 7)->fd, -1) << "the idle seat was given up";
    EXPECT_NE(serve_ctx_slot(s.ctx, 0)->mesh, nullptr);
    EXPECT_EQ(g_downs, 1);
    // Nothing idle is left: the next newcomer waits.
    EXPECT_EQ(s.arrive(22, "203.0.113.52")->mesh, nullptr);
}

TEST(MeshSeats, SeatingsPerAddressAreRateLimited) {
    Seats s;
    // One routable address reconnecting as fast as it can: a burst, then one
    // seating per SERVE_SEAT_EVERY_S.
    int seated = 0;
    for (int i = 0; i < 20; i++) {
        ConnSlot* c = s.arrive(0, "198.51.100.9");
        if (c->mesh) seated++;
        serve_drop(s.ctx, c);
    }
    EXPECT_EQ(seated, SERVE_SEAT_BURST);
    s.ctx->now += SERVE_SEAT_EVERY_S;
    EXPECT_NE(s.arrive(0, "198.51.100.9")->mesh, nullptr);
    serve_drop(s.ctx, serve_ctx_slot(s.ctx, 0));
    EXPECT_EQ(s.arrive(0, "198.51.100.9")->mesh, nullptr);
    serve_drop(s.ctx, serve_ctx_slot(s.ctx, 0));
    // Loopback peers are keyed with their port, as bans are: local tools
    // that take a seat for each run are not held back.
    seated = 0;
    for (int i = 0; i < 20; i++) {
        ConnSlot* c = s.arrive(1, "127.0.0.1", static_cast<uint16_t>(41000 + i));
        if (c->mesh) seated++;
        serve_drop(s.ctx, c);
    }
    EXPECT_EQ(seated, 20);
}

// The mesh's one-point reports leave the score again over time, so that two
// honest nodes that disagree now and then never add up to a ban; larger
// reports stay.
TEST(MeshSeats, OnePointMeshReportsFadeLargerOnesStay) {
    Seats s;
    ConnSlot* c = s.arrive(0, "203.0.113.77");
    for (int i = 0; i < 99; i++) serve_mesh_misbehave(c, 1, "non-owner op");
    EXPECT_EQ(c->score, 99);
    s.ctx->now += 50 * SERVE_MESH_LIGHT_DECAY_S;
    serve_mesh_misbehave(c, 1, "non-owner op");
    EXPECT_EQ(c->score, 50);
    serve_mesh_misbehave(c, 20, "zinv count");
    EXPECT_EQ(c->score, 70);
    s.ctx->now += 1000 * SERVE_MESH_LIGHT_DECAY_S;
    serve_mesh_misbehave(c, 1, "non-owner op");
    EXPECT_EQ(c->score, 21) << "every one-point report faded, the 20 points stay";
    // Many at once still end in a ban.
    for (int i = 0; i < 79 && c->fd >= 0; i++) serve_mesh_misbehave(c, 1, "non-owner op");
    EXPECT_LT(c->fd, 0);
    EXPECT_TRUE(net_policy_banned("203.0.113.77", s.ctx->now));
}

// An inbound peer of our kind reaches the peers table only once it has
// stayed connected a while: a peer that reconnects over and over costs no
// index write at all.
TEST(MeshSeats, AnInboundPeerIsWrittenToThePeersTableOnlyAfterStaying) {
    char t[] = "/tmp/vantor_seatdb_XXXXXX";
    const std::string dir = mkdtemp(t);
    IndexDbPtr db = idx_db_open(dir + "/regtest.db");
    ASSERT_TRUE(db);
    ServeHooks hooks;
    hooks.up = up;
    hooks.down = down;
    ServeCtxArgs a;
    a.opt.mark = "/orbalt-";
    a.opt.dial_loopback_only = true;
    a.db = db.get();
    a.hooks = &hooks;
    std::unique_ptr<ServeCtx, void (*)(ServeCtx*)> owned(serve_ctx_new(a), serve_ctx_free);
    ServeCtx* ctx = owned.get();
    ASSERT_NE(ctx, nullptr);
    const int64_t t0 = 100000;
    struct Case {
        const char* host;
        int64_t leaves_after;  // 0: stays
    };
    const Case cases[] = {{"203.0.113.1", 0}, {"203.0.113.2", SERVE_PEER_WRITE_AFTER_S / 2}};
    std::vector<int> far;
    for (int i = 0; i < 2; i++) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        hvnet_set_nonblocking(sv[0], true);
        far.push_back(sv[1]);
        serve_ctx_attach(ctx, i, sv[0], (std::string(cases[i].host) + ":40000").c_str(), cases[i].host);
        ConnSlot* c = serve_ctx_slot(ctx, i);
        const std::vector<uint8_t> ver = fc_version("/orbalt-test:1/", 1, 1, 99 + i);
        serve_dispatch(ctx, c, "version", ver.data(), ver.size(), t0);
        serve_dispatch(ctx, c, "verack", nullptr, 0, t0);
        serve_dispatch(ctx, c, "hvgetaddr", nullptr, 0, t0);
        EXPECT_NE(c->mesh, nullptr) << "seated";
    }
    auto rows = [&] {
        std::vector<std::string> out;
        idx_db_peers_agent(db.get(), "/orbalt-", &out, 10);
        return out;
    };
    for (int64_t at = t0; at <= t0 + SERVE_PEER_WRITE_AFTER_S + 10; at += 5) {
        for (int i = 0; i < 2; i++) {
            ConnSlot* c = serve_ctx_slot(ctx, i);
            if (cases[i].leaves_after && at == t0 + cases[i].leaves_after && c->fd >= 0) serve_drop(ctx, c);
        }
        ctx->now = at;
        serve_step_5s(ctx);
        if (at < t0 + SERVE_PEER_WRITE_AFTER_S) EXPECT_TRUE(rows().empty()) << "written at +" << at - t0 << " s";
    }
    const std::vector<std::string> written = rows();
    EXPECT_EQ(written.size(), 1u) << "only the peer that stayed";
    if (!written.empty()) EXPECT_EQ(written[0].rfind(cases[0].host, 0), 0u) << written[0];
    owned.reset();
    for (int fd : far) ::close(fd);
    std::filesystem::remove_all(dir);
}

}  // namespace
