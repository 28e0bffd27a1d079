// Header check on arbitrary bytes. Two parameter sets: Dogecoin's, and an
// easy limit with the input's own chain id so that most inputs get past the
// header fields into the AuxPoW parse.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "chain/pow.h"

namespace {

const char* const kTexts[] = {
    "short header",
    "bad nBits",
    "bad powlimit",
    "target above powLimit",
    "wrong chain id",
    "insufficient work",
    "auxpow: bad coinbase vin",
    "auxpow: bad coinbase vout",
    "auxpow: coinbase parse",
    "auxpow: coinbase branch",
    "auxpow: chain branch too long",
    "auxpow: truncated",
    "auxpow: coinbase branch index != 0",
    "auxpow: parent has our chain id",
    "auxpow: coinbase not in parent",
    "auxpow: aux root not committed",
    "auxpow: root too deep in coinbase",
    "auxpow: multiple mm headers",
    "auxpow: root not after mm header",
    "auxpow: no size/nonce after root",
    "auxpow: size != 2^branch",
    "auxpow: wrong chain slot",
    "auxpow: insufficient work",
};

bool known(const char* msg) {
    for (const char* t : kTexts)
        if (std::strcmp(msg, t) == 0) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t own_chain = size >= 4 ? (uint32_t(data[2]) | uint32_t(data[3]) << 8) : 0;
    const uint32_t sets[2][2] = {{0x1e0fffff, 98}, {0x207fffff, own_chain}};
    for (const auto& chain : sets) {
        size_t used = 0;
        char msg[64] = "";
        if (idx_pow_check2(data, size, chain, &used, msg, sizeof msg)) {
            if (used < 80 || used > size) std::abort();
            // The proof never depends on bytes past what it consumed.
            size_t again = 0;
            if (!idx_pow_check2(data, used, chain, &again, nullptr, 0) || again != used)
                std::abort();
        } else if (!known(msg)) {
            std::abort();
        }
    }
    return 0;
}
