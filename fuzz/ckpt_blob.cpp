// Hostile bytes into the checkpoint blob decoder. A blob it accepts must
// encode back to exactly the same bytes, give a registry whose lookups agree
// with its arrays, and survive being digested and folded on by one block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "indexer/connect.h"
#include "registry/digest.h"
#include "registry/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Registry* r = sm_new(0);
    std::string why;
    if (idx_ckpt_decode(data, size, r, &why)) {
        std::vector<uint8_t> again;
        idx_ckpt_encode(r, &again);
        if (again.size() != size || std::memcmp(again.data(), data, size) != 0) __builtin_trap();
        if (!sm_debug_verify(r)) __builtin_trap();
        uint8_t d[32];
        sm_state_digest(r, d);
        const int64_t h = r->height < INT64_MAX ? r->height + 1 : r->height;
        const int64_t now = r->time < INT64_MAX - 600 ? r->time + 600 : r->time;
        sm_begin_block(r, h, now, r->rate);
        if (!sm_debug_verify(r)) __builtin_trap();
    } else if (why.empty()) {
        __builtin_trap();
    }
    sm_free(r);
    return 0;
}
