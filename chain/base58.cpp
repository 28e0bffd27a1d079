// Base58Check decoding of addresses and other version-tagged payloads.
#include "chain/hash.h"

#include <cstring>

namespace {

constexpr size_t kMaxDecoded = 64;  // version + payload + checksum

// Maps an ASCII character to its base-58 digit, or -1. The alphabet leaves
// out 0, O, I and l so that none of them can be misread for another.
int digit_of(unsigned char ch) {
    static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    static const auto table = [] {
        struct T {
            signed char v[256];
        } t;
        std::memset(t.v, -1, sizeof t.v);
        for (int i = 0; i < 58; i++) t.v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    return table.v[ch];
}

}  // namespace

int idx_b58check_decode(const char* text, uint8_t* version, uint8_t* payload, size_t cap,
                        size_t* payload_len) {
    if (text == nullptr || text[0] == '\0') return 0;

    // Each leading '1' is one zero byte. Counting them first (and bounding
    // the count) keeps a long run of them from running past the buffer.
    size_t zeros = 0;
    const char* p = text;
    while (*p == '1') {
        if (++zeros > kMaxDecoded) return 0;
        p++;
    }

    // The rest is a big-endian base-58 number, built right-aligned in `num`
    // with `used` significant bytes.
    uint8_t num[kMaxDecoded] = {};
    size_t used = 0;
    for (; *p != '\0'; p++) {
        const int d = digit_of(static_cast<unsigned char>(*p));
        if (d < 0) return 0;
        uint32_t carry = static_cast<uint32_t>(d);
        for (size_t i = 0; i < used; i++) {
            uint8_t& byte = num[kMaxDecoded - 1 - i];
            carry += uint32_t(byte) * 58;
            byte = static_cast<uint8_t>(carry);
            carry >>= 8;
        }
        while (carry != 0) {
            if (used == kMaxDecoded) return 0;
            num[kMaxDecoded - 1 - used] = static_cast<uint8_t>(carry);
            used++;
            carry >>= 8;
        }
    }

    // Version byte in front and four checksum bytes behind: fewer than five
    // bytes cannot be a Base58Check text at all.
    const size_t n = zeros + used;
    if (n < 5 || n > kMaxDecoded) return 0;
    uint8_t bytes[kMaxDecoded] = {};
    std::memcpy(bytes + zeros, num + kMaxDecoded - used, used);

    uint8_t check[32];
    idx_sha256d(bytes, n - 4, check);
    if (std::memcmp(check, bytes + n - 4, 4) != 0) return 0;

    const size_t len = n - 5;
    if (len > cap) return 0;
    if (version) *version = bytes[0];
    if (len > 0) std::memcpy(payload, bytes + 1, len);
    if (payload_len) *payload_len = len;
    return 1;
}
