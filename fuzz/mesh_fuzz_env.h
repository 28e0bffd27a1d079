// What the gossip engine's fuzz targets share: three seated peers on fake
// connections, a fake clock and tip, sends that can be made to fail (the
// server drops the connection from inside the send, as it does for a full
// buffer), misbehaviour scores that drop a peer at 100 like the server's
// ban, and a file-based ownership view. Each target is its own program, so
// this state lives in an unnamed namespace of the one file including it.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dns/chain_view.h"
#include "dns/mesh_engine.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"

namespace {

constexpr int PEERS = 3;
ConnSlot g_conns[PEERS];
MeshPeer* g_peer[PEERS];
int g_score[PEERS];
int g_fail_in = -1;  // sends until one fails
int64_t g_ms = 0;
uint32_t g_tip = 100;
ChainView g_view;
int (*g_header)(void*, uint32_t, uint8_t*) = nullptr;
size_t g_sent_bytes = 0;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

int slot_of(ConnSlot* c) { return static_cast<int>(c - g_conns); }

int fuzz_send(ConnSlot* c, const char*, const uint8_t*, size_t len) {
    g_sent_bytes += len;
    if (g_fail_in == 0) {
        g_fail_in = -1;
        const int i = slot_of(c);
        MeshPeer* p = g_peer[i];
        g_peer[i] = nullptr;
        dnsnet_down(p);
        return 0;
    }
    if (g_fail_in > 0) g_fail_in--;
    return 1;
}

void fuzz_misbehave(ConnSlot* c, int score, const char*) {
    const int i = slot_of(c);
    check(i >= 0 && i < PEERS && g_peer[i] != nullptr);
    g_score[i] += score;
    if (g_score[i] >= 100) {
        MeshPeer* p = g_peer[i];
        g_peer[i] = nullptr;
        dnsnet_down(p);
    }
}

// Names owned by secret key 1, in a file-based view (built once); the
// engine on the fake clock, reporting misbehaviour to fuzz_misbehave.
// `dir` is a mkdtemp pattern.
bool mesh_fuzz_setup(char* dir) {
    if (!mkdtemp(dir)) return false;
    uint8_t sec[32] = {}, pub[33], h160[20];
    sec[31] = 1;
    if (!sp_pubkey(sec, pub)) return false;
    sp_hash160(pub, 33, h160);
    const std::string path = std::string(dir) + "/owners";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    for (const char* n : {"alpha", "beta", "a", "b"}) {
        std::fprintf(f, "%s ", n);
        for (uint8_t b : h160) std::fprintf(f, "%02x", b);
        std::fprintf(f, "\n");
    }
    std::fclose(f);
    SpTestView* tv = sp_view_open_test(path.c_str(), 1000);
    if (!tv) return false;
    sp_view_oracle(&g_view, tv);
    g_header = g_view.header;
    g_view.tip = [](void*) { return g_tip; };
    g_view.header = [](void* ctx, uint32_t h, uint8_t* out) { return h > g_tip ? 0 : g_header(ctx, h, out); };
    DnsnetClock clk;
    clk.mono_ms = [](void*) { return g_ms; };
    clk.wall_s = [](void*) { return 1'700'000'000 + g_ms / 1000; };
    dnsnet_set_clock(&clk);
    dnsnet_set_seed(1);
    dnsnet_set_misbehave(fuzz_misbehave);
    return true;
}

bool fuzz_collect_name(void* user, const char* name) {
    static_cast<std::vector<std::string>*>(user)->emplace_back(name);
    return true;
}

// One in-memory store for every input, emptied before each: opening and
// creating a store costs more than most inputs.
ZoneStore* mesh_fuzz_store() {
    static ZoneStore* store = sp_state_open(":memory:");
    if (!store) std::abort();
    std::vector<std::string> names;
    sp_state_names(store, fuzz_collect_name, &names);
    for (const std::string& n : names) sp_state_drop_name(store, n.c_str());
    return store;
}

// Input ops 4 and up, the same in every engine target: time passes (and the
// chain may grow), the next sends fail, a name is announced, or the peer
// leaves or comes back.
void mesh_fuzz_shared_op(uint8_t op, int who, const uint8_t* p, size_t len) {
    MeshPeer* peer = g_peer[who];
    switch (op) {
    case 4:  // time passes; the chain may grow
        g_ms += 100 * (len ? p[0] : 1);
        if (len > 1) g_tip += p[1] % 4;
        dnsnet_tick();
        break;
    case 5:
        g_fail_in = len ? p[0] % 8 : 0;
        break;
    case 6:
        if (len) {
            std::string name(reinterpret_cast<const char*>(p), len > 40 ? 40 : len);
            dnsnet_announce(name.c_str());
        }
        break;
    default:  // leave and come back
        if (peer) {
            g_peer[who] = nullptr;
            dnsnet_down(peer);
        } else {
            g_score[who] = 0;
            g_fail_in = -1;  // the server drops a peer failing during seating itself
            g_peer[who] = dnsnet_up(&g_conns[who], fuzz_send);
        }
        break;
    }
}

}  // namespace
