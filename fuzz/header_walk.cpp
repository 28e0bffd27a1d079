// Snapshot header walk on arbitrary pages: from a fixed start with proof of
// work off (regtest, the input's first 32 bytes as the start hash so links
// can be made) and on (Dogecoin's parameters). The walk's height moves by
// exactly the headers it counted.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "chain/coins.h"
#include "fastsync/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 32) return 0;
    for (const char* coin : {"regtest", "doge"}) {
        HeaderWalk w;
        idx_snap_walk_start(&w, idx_coin_by_name(coin));
        std::memcpy(w.tip.data(), data, 32);
        const int64_t start = w.height;
        char msg[200] = {0};
        const int ok = idx_snap_walk(&w, data + 32, size - 32, msg, sizeof msg);
        if (w.height - start != w.count || w.count < 0) std::abort();
        if (!ok && msg[0] == '\0') std::abort();
    }
    return 0;
}
