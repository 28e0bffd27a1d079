// Hostile scripts into the data-carrier and payee recognisers, and hostile
// text into the hex helpers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "chain/codec.h"

// Feeds the same bytes to the data-carrier recogniser, the payee recogniser and the hex helpers,
// trapping whenever an accepted result breaks a bound these checks state.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* p = nullptr;
    size_t n = 0;
    if (idx_op_return_payload(data, size, &p, &n)) {
        if (n > 9996 || size > 10000) __builtin_trap();
        // An empty payload is accepted only as a one-byte script with no pointer; otherwise the
        // payload starts at least two bytes in and ends exactly at the script's end.
        if (n == 0 ? (p != nullptr || size != 1) : (p < data + 2 || p + n != data + size))
            __builtin_trap();
    }
    Hash160 h;
    int kind = -1;
    if (idx_script_payee(data, size, &h, &kind) && kind != 0 && kind != 1) __builtin_trap();

    std::string text(reinterpret_cast<const char*>(data), size);  // stops at any NUL
    uint8_t buf[64];
    size_t len = 0;
    if (idx_hex_to_bytes(text.c_str(), buf, sizeof buf, &len) && len > sizeof buf) __builtin_trap();
    Hash256 hash;
    if (idx_hex_to_hash(text.c_str(), &hash)) {
        char back[65];
        idx_hash_to_hex(hash, back);
        if (std::string(back).size() != 64) __builtin_trap();
    }
    return 0;
}
