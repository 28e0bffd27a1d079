// Thin wrappers over libsecp256k1 for ECDSA on secp256k1. Parsing and
// verification need no precomputed tables and use the library's static
// context; signing and key derivation share one context for the process.
#include "chain/hash.h"

#include <secp256k1.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace {

std::once_flag g_sign_once;
secp256k1_context* g_sign_ctx = nullptr;  // lives until the process ends

void create_sign_ctx() {
    g_sign_ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (g_sign_ctx == nullptr) return;
    // Blinding against side channels; the signatures themselves stay
    // deterministic, so a failed entropy read only loses the blinding.
    unsigned char seed[32];
    const bool blinded = getentropy(seed, sizeof seed) == 0 && secp256k1_context_randomize(g_sign_ctx, seed) == 1;
    (void)blinded;
    std::memset(seed, 0, sizeof seed);
}

secp256k1_context* sign_ctx() {
    std::call_once(g_sign_once, create_sign_ctx);
    return g_sign_ctx;
}

bool shape_ok(const uint8_t* pub, size_t len) {
    if (pub == nullptr) return false;
    if (len == 33) return pub[0] == 0x02 || pub[0] == 0x03;
    if (len == 65) return pub[0] == 0x04;
    return false;
}

// Only the compressed and uncompressed encodings are keys here; the hybrid
// 0x06/0x07 forms the library would also parse are refused up front.
bool parse_pub(const uint8_t* pub, size_t len, secp256k1_pubkey* out) {
    return shape_ok(pub, len) && secp256k1_ec_pubkey_parse(secp256k1_context_static, out, pub, len) == 1;
}

}  // namespace

void secp_init() { sign_ctx(); }

int secp_on_curve(const uint8_t* pub, size_t len) {
    secp256k1_pubkey key;
    return parse_pub(pub, len, &key) ? 1 : 0;
}

int secp_ecdsa_verify(const uint8_t hash[32], const uint8_t r[32], const uint8_t s[32],
                      const uint8_t* pub, size_t publen) {
    if (hash == nullptr || r == nullptr || s == nullptr) return 0;
    secp256k1_pubkey key;
    if (!parse_pub(pub, publen, &key)) return 0;
    uint8_t rs[64];
    std::memcpy(rs, r, 32);
    std::memcpy(rs + 32, s, 32);
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, rs)) return 0;
    // The library only accepts low s; (r, s) and (r, n - s) are the same
    // signature, so both forms are accepted here.
    secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &sig, &sig);
    return secp256k1_ecdsa_verify(secp256k1_context_static, &sig, hash, &key) == 1 ? 1 : 0;
}

int secp_ecdsa_sign(const uint8_t seckey[32], const uint8_t hash[32], uint8_t r[32], uint8_t s[32]) {
    secp256k1_context* ctx = sign_ctx();
    if (ctx == nullptr || seckey == nullptr || hash == nullptr || r == nullptr || s == nullptr) return 0;
    secp256k1_ecdsa_signature sig;
    // A null nonce function selects the library default: RFC 6979, which
    // makes signatures deterministic; the output is always low s.
    if (!secp256k1_ecdsa_sign(ctx, &sig, hash, seckey, nullptr, nullptr)) return 0;
    uint8_t rs[64];
    secp256k1_ecdsa_signature_serialize_compact(ctx, rs, &sig);
    std::memcpy(r, rs, 32);
    std::memcpy(s, rs + 32, 32);
    return 1;
}

int secp_pubkey(const uint8_t seckey[32], uint8_t out33[33]) {
    secp256k1_context* ctx = sign_ctx();
    if (ctx == nullptr || seckey == nullptr || out33 == nullptr) return 0;
    secp256k1_pubkey key;
    if (!secp256k1_ec_pubkey_create(ctx, &key, seckey)) return 0;
    size_t len = 33;
    secp256k1_ec_pubkey_serialize(ctx, out33, &len, &key, SECP256K1_EC_COMPRESSED);
    return len == 33 ? 1 : 0;
}
