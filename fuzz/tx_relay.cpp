// Hostile relayed transactions into the standardness check and the pool.
// An input is a sequence of offers to an empty pool, so that conflicts,
// duplicates and confirmations between transactions are reached while a
// finding still reproduces alone. The pool's books (count, bytes, look-ups)
// are checked after every offer.
//
// Input: records of [control][length, 2 bytes LE][transaction bytes].
// Control bit 0: a block confirms the transaction once accepted; bit 1:
// everything ages out after the offer; bits 2-7: minutes that pass first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "chain/codec.h"
#include "chain/hash.h"
#include "serve/mempool.h"

namespace {

void offer(const uint8_t* data, size_t size, uint8_t ctl, int64_t clock) {
    char check_why[MEMPOOL_REASON_MAX];
    const int standard = txcheck_stateless(data, size, check_why, sizeof check_why);
    if (standard != 0 && standard != 1) __builtin_trap();
    if (standard != (check_why[0] == 0)) __builtin_trap();

    const bool was_seen = [&] {
        if (size == 0) return false;
        uint8_t id[32];
        idx_sha256d(data, size, id);
        return mempool_seen(id) == 1;
    }();

    uint8_t txid[32];
    char why[MEMPOOL_REASON_MAX];
    const int ok = mempool_accept_at(data, size, clock, txid, why, sizeof why);
    if (ok && !standard) __builtin_trap();
    if (!standard && std::strcmp(why, check_why) != 0) __builtin_trap();
    if (standard) {
        uint8_t id[32];
        idx_sha256d(data, size, id);
        if (std::memcmp(id, txid, 32) != 0) __builtin_trap();
        if (!mempool_seen(id)) __builtin_trap();
        if (ok) {
            std::vector<uint8_t> copy;
            if (!mempool_get_copy(id, &copy) || copy.size() != size ||
                std::memcmp(copy.data(), data, size) != 0)
                __builtin_trap();
        } else {
            const std::string w = why;
            if (w != "already in pool" && w != "conflicting input (double-spend)" &&
                w != "out of memory")
                __builtin_trap();
            if (w == "already in pool" && !was_seen) __builtin_trap();
        }
    }
    if (mempool_count() > MEMPOOL_MAX_ENTRIES || mempool_bytes() > MEMPOOL_MAX_BYTES)
        __builtin_trap();

    // Every listed id is pooled and the listed bytes add up.
    static std::vector<uint8_t> ids(32 * MEMPOOL_MAX_ENTRIES);
    const size_t n = mempool_txids(ids.data(), MEMPOOL_MAX_ENTRIES);
    if (n != mempool_count()) __builtin_trap();
    if (n <= 64) {
        uint64_t bytes = 0;
        std::vector<uint8_t> copy;
        for (size_t i = 0; i < n; i++) {
            if (!mempool_get_copy(ids.data() + 32 * i, &copy)) __builtin_trap();
            bytes += copy.size();
        }
        if (bytes != mempool_bytes()) __builtin_trap();
    }

    // Let about half of the accepted ones be confirmed by a block, which must
    // take them (and anything spending the same outpoints) out.
    if (ok && (ctl & 1)) {
        ParsedTx tx;
        if (!idx_tx_parse(data, size, &tx)) __builtin_trap();
        mempool_tx_confirmed(nullptr, &tx);
        if (mempool_has(txid)) __builtin_trap();
    }
    if (ctl & 2) {
        mempool_sweep(clock + MEMPOOL_EXPIRY_SECS + 1);
        if (mempool_count() != 0 || mempool_bytes() != 0) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mempool_reset();
    int64_t clock = 1'700'000'000;
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t ctl = data[pos];
        size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
        pos += 3;
        if (len > size - pos) len = size - pos;
        // A copy of exactly the transaction: reads past it are caught.
        const std::vector<uint8_t> tx(data + pos, data + pos + len);
        pos += len;
        clock += 60 * int64_t(ctl >> 2);
        offer(tx.data(), tx.size(), ctl, clock);
    }
    return 0;
}
