// Hostile headers payloads into the branch weigher, on a profile with proof
// of work (merged mining, Digishield) and on a test profile without. The
// weigher is seeded on the first record's parent so that linkage holds and
// the deeper checks run.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "chain/coins.h"
#include "indexer/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t empty = 0;
    if (!data) data = &empty;
    for (const char* name : {"doge", "regtest"}) {
        const CoinProfile* coin = idx_coin_by_name(name);
        Hash256 parent{};
        // Count of one or three bytes, then the first record's parent hash.
        const size_t at = size > 0 && data[0] == 0xFD ? 3 : 1;
        if (size >= at + 36) std::memcpy(parent.data(), data + at + 4, 32);
        BranchWeigh w;
        branch_seed(&w, coin, nullptr, 1000, parent);
        w.bits = 0x1e0fffff;
        w.time = 1600000000;
        w.prev_time = 1600000000 - 60;
        char err[160];
        const int n = branch_weigh(&w, coin, data, size, err);
        if (n < -1) __builtin_trap();
        if (n < 0 && err[0] == '\0') __builtin_trap();
        if (n >= 0 && (w.count != uint32_t(n) || w.height != 1000 + n)) __builtin_trap();
        if (std::memchr(err, 0, sizeof err) == nullptr) __builtin_trap();
    }
    return 0;
}
