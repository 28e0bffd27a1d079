// Hostile message sequences into the gossip engine with three seated peers,
// on a fake clock and an in-memory zone store. Input: records of
// [op][peer][len lo][len hi][payload]; op selects "zinv", "zget", "zdat",
// an unknown command, a clock/tip step, a failing send (the server drops
// the connection from inside the send, as it does for a full buffer) or a
// reseating. Misbehaviour scores accumulate per peer and a peer reaching
// 100 is dropped from inside the report, like the server's ban.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dns/chain_view.h"
#include "dns/mesh_engine.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"
#include "mesh_fuzz_env.h"

namespace {

bool setup() {
    char dir[] = "/tmp/fuzz-mesh-XXXXXX";
    return mesh_fuzz_setup(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setup();
    if (!ready) std::abort();
    // The engine and the store are cleared, not rebuilt, for each input.
    ZoneStore* store = mesh_fuzz_store();
    g_ms = 1'000'000;
    g_tip = 100;
    g_fail_in = -1;
    g_sent_bytes = 0;
    check(dnsnet_init(store, &g_view, 0));
    g_fail_in = -1;
    for (int i = 0; i < PEERS; i++) {
        g_score[i] = 0;
        g_peer[i] = dnsnet_up(&g_conns[i], fuzz_send);
    }
    size_t pos = 0;
    while (size - pos >= 4) {
        const uint8_t op = data[pos] % 8;
        const int who = data[pos + 1] % PEERS;
        size_t len = data[pos + 2] | (size_t{data[pos + 3]} << 8);
        pos += 4;
        if (len > size - pos) len = size - pos;
        const uint8_t* p = data + pos;
        pos += len;
        MeshPeer* peer = g_peer[who];
        switch (op) {
        case 0:
            if (peer) dnsnet_msg(peer, "zinv", p, len);
            break;
        case 1:
            if (peer) dnsnet_msg(peer, "zget", p, len);
            break;
        case 2:
            if (peer) dnsnet_msg(peer, "zdat", p, len);
            break;
        case 3:
            if (peer) dnsnet_msg(peer, "zfoo", p, len);
            break;
        default:  // the clock, failing sends, announcements, reseating
            mesh_fuzz_shared_op(op, who, p, len);
            break;
        }
        check(dnsnet_pull_count() <= 8192);
    }
    g_ms += 30000;
    dnsnet_tick();
    for (int i = 0; i < PEERS; i++)
        if (g_peer[i]) dnsnet_down(g_peer[i]);
    return 0;
}
