// Name-operation payloads: the byte layout of the fifteen operations and the
// name rule. Anything that does not fit exactly is ignored, never repaired.
#include <cstring>

#include "registry/registry.h"

namespace {

// Reads n bytes as an unsigned little-endian number, starting from the last byte so p[0] lands in
// the low eight bits. Bytes 01 02 with n = 2 give 0x0201. Five-byte guard heights therefore stay
// below 2^40.
uint64_t le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// The name rule runs before the copy, so an empty or overlong name copies nothing. dst also gets a
// terminating zero after the n bytes, so it must hold one byte more than the longest valid name.
bool take_name(const uint8_t* p, size_t n, char* dst, uint8_t* dst_len) {
    if (!sm_name_valid(p, n)) return false;
    std::memcpy(dst, p, n);
    dst[n] = 0;
    *dst_len = static_cast<uint8_t>(n);
    return true;
}

void take_bitmap(Carrier* c, const uint8_t* p, size_t n) {
    // Callers bound n by the payload limit, which keeps it within the buffer.
    std::memcpy(c->bitmap, p, n);
    c->bitmap_len = static_cast<uint16_t>(n);
}

// Checks the length against the operation's row and copies the fields.
bool decode_body(const uint8_t* p, size_t L, Carrier* c) {
    // Every body begins at offset 4, after the marker, the two magic bytes and the code. Each
    // range is the fixed fields plus a name of 1 to 32 bytes. SELL's 8-byte price and 4-byte
    // duration give 4 + 12 + 1 = 17 up to 48.
    switch (c->op) {
        case SM_OP_RENEWNAME:
        case SM_OP_RESERVE:
        case SM_OP_SETTLE:
        case SM_OP_RELEASENAME:
        case SM_OP_PAY:
            if (L < 5 || L > 36) return false;
            return take_name(p + 4, L - 4, c->name, &c->name_len);
        case SM_OP_TRANSFERNAME:
            if (L < 25 || L > 56) return false;
            std::memcpy(c->target.data(), p + 4, 20);
            return take_name(p + 24, L - 24, c->name, &c->name_len);
        case SM_OP_COMMIT:
            if (L != 36) return false;
            std::memcpy(c->commitment, p + 4, 32);
            return true;
        case SM_OP_CLAIM:
            if (L < 37 || L > 68) return false;
            std::memcpy(c->secret, p + 4, 32);
            return take_name(p + 36, L - 36, c->name, &c->name_len);
        case SM_OP_RENEW:
            // A bare header is an unguarded renew. Any longer body must hold the five-byte guard
            // height, and after it the bitmap may be empty, so lengths 5 to 8 are refused.
            if (L == 4) return true;
            if (L < 9 || L > SM_PAYLOAD_MAX) return false;
            c->has_guard = 1;
            c->guard_height = le(p + 4, 5);
            take_bitmap(c, p + 9, L - 9);
            return true;
        case SM_OP_TRANSFER:
            // Exactly 24 bytes is an unguarded transfer to the 20-byte target. A guarded one needs
            // the guard and at least one bitmap byte, so 25 to 29 are refused.
            if (L == 24) {
                std::memcpy(c->target.data(), p + 4, 20);
                return true;
            }
            if (L < 30 || L > SM_PAYLOAD_MAX) return false;
            std::memcpy(c->target.data(), p + 4, 20);
            c->has_guard = 1;
            c->guard_height = le(p + 24, 5);
            take_bitmap(c, p + 29, L - 29);
            return true;
        case SM_OP_SELL:
            if (L < 17 || L > 48) return false;
            c->price = le(p + 4, 8);
            c->duration = static_cast<uint32_t>(le(p + 12, 4));
            return take_name(p + 16, L - 16, c->name, &c->name_len);
        // Release has no bare form: it always carries a guard and a bitmap of at least one byte.
        case SM_OP_RELEASE:
            if (L < 10 || L > SM_PAYLOAD_MAX) return false;
            c->has_guard = 1;
            c->guard_height = le(p + 4, 5);
            take_bitmap(c, p + 9, L - 9);
            return true;
        case SM_OP_SELLTO:
            if (L < 33 || L > 64) return false;
            c->price = le(p + 4, 8);
            std::memcpy(c->target.data(), p + 12, 20);
            return take_name(p + 32, L - 32, c->name, &c->name_len);
        case SM_OP_AS:
            if (L != 5) return false;
            c->actor_input = p[4];
            return true;
        // The body holds two input indices, then two names split at the only comma. A comma at
        // either end leaves an empty half, which take_name refuses.
        case SM_OP_TRADE: {
            if (L < 9) return false;
            c->trade_a = p[4];
            c->trade_b = p[5];
            size_t comma = 0, commas = 0;
            for (size_t i = 6; i < L; i++) {
                if (p[i] == ',') {
                    comma = i;
                    commas++;
                }
            }
            if (commas != 1) return false;
            return take_name(p + 6, comma - 6, c->name, &c->name_len) &&
                   take_name(p + comma + 1, L - comma - 1, c->name2, &c->name2_len);
        }
    }
    return false;
}

}  // namespace

// Accepts 1 to SM_NAME_MAX bytes of lowercase letters, digits and hyphens, with no hyphen at
// either end. It also refuses a hyphen at both the third and fourth byte, so "ab--c" is refused
// and "a--bc" passes.
int sm_name_valid(const void* bytes, size_t len) {
    if (!bytes || len < 1 || len > SM_NAME_MAX) return 0;
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < len; i++) {
        uint8_t ch = b[i];
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
        if (!ok) return 0;
    }
    if (b[0] == '-' || b[len - 1] == '-') return 0;
    if (len >= 4 && b[2] == '-' && b[3] == '-') return 0;
    return 1;
}

int sm_decode_payload(const uint8_t* payload, size_t len, const uint8_t magic[2], Carrier* out) {
    std::memset(out, 0, sizeof(Carrier));
    out->ignore = 1;
    // A null, short or wrongly marked payload returns 0 with the carrier zeroed and flagged
    // ignored, so callers can skip it without reading any other field.
    if (!payload || len < 4 || payload[0] != 0xFF) return 0;
    if (payload[1] != magic[0] || payload[2] != magic[1]) return 0;
    uint8_t op = payload[3];
    if (op < 1 || op > 15) return 0;
    out->op = op;
    if (!decode_body(payload, len, out)) {
        // A refused payload carries nothing but the flag and the code.
        std::memset(out, 0, sizeof(Carrier));
        out->ignore = 1;
        // Because the code survives the wipe, a refused carrier still shows which operation it
        // named.
        out->op = op;
        return 0;
    }
    out->ignore = 0;
    return 1;
}
