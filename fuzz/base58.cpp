// Base58Check decoding of untrusted text: must never read or write out of
// bounds, and whatever it accepts must satisfy the length and checksum rules.
#include "chain/hash.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(size + 1, '\0');
    if (size > 0) std::memcpy(text.data(), data, size);

    // A small buffer first, so the too-small-buffer path gets exercised too.
    uint8_t version = 0, payload[64];
    size_t len = 0;
    for (size_t cap : {size_t(20), sizeof payload}) {
        if (idx_b58check_decode(text.data(), &version, payload, cap, &len) == 1) {
            if (len > cap || len > 59) std::abort();
        }
    }
    return 0;
}
