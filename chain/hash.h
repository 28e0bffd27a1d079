// Hashes, keys and addresses: SHA-256 (streaming), double SHA-256,
// RIPEMD-160, the owner key hash, Base58Check decoding and thin wrappers over
// libsecp256k1. Everything the chain and zone code hashes goes through here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using Hash256 = std::array<uint8_t, 32>;  // wire order
using Hash160 = std::array<uint8_t, 20>;

struct Sha256Ctx {
    uint8_t buf[64];
    uint32_t fill;     // bytes in buf
    uint64_t bitlen;   // message bits already compressed
    uint32_t state[8];
};

void sha256_init(Sha256Ctx* c);
void sha256_update(Sha256Ctx* c, const void* data, uint32_t len);
void sha256_final(Sha256Ctx* c, uint8_t out[32]);
// Compresses `nblocks` consecutive 64-byte blocks into `state`.
void sha256_transform(uint32_t state[8], const uint8_t* blocks, size_t nblocks);
// One-shot helpers.
void sha256(const void* data, size_t len, uint8_t out[32]);
void idx_sha256d(const void* data, size_t len, uint8_t out[32]);
// Which compression core is in use: "sha-ni" or "portable".
const char* sha256_impl_name();
// Forces the portable core (tests compare both cores on the same vectors).
void sha256_force_portable(bool on);

// Double SHA-256 of many independent messages at once, interleaved on the
// fastest core this CPU has (vector lanes or two SHA-extension streams).
// The digests equal idx_sha256d's, message by message.
// `n` 64-byte messages (merkle nodes): message i at in + 64 i, digest i to
// out + 32 i. out may be in itself: every digest lands behind the messages
// still to be read.
void sha256d_64_many(const uint8_t* in, uint8_t* out, size_t n);
// `n` messages of any lengths; digest i to out + 32 i (out must not overlap
// the messages).
void sha256d_many(const uint8_t* const* msgs, const size_t* lens, size_t n, uint8_t* out);
// Which multi-message core runs: "avx512", "avx2", "sha-ni-x2" or "single".
const char* sha256_many_impl_name();
// Pins the multi-message core by name (tests and benchmarks run each one the
// CPU supports): 1, or 0 when unknown or unsupported here. Null returns to
// the automatic choice.
int sha256_many_force_impl(const char* name);

void ripemd160(const void* data, size_t len, uint8_t out[20]);
// RIPEMD-160(SHA-256(data)): the owner key hash.
void hash160(const void* data, size_t len, uint8_t out[20]);

// Base58Check: 1 with version byte and payload, or 0. The decoded text must
// hold 5..64 bytes (version, payload, 4-byte checksum), the checksum must
// match, and the payload must fit `cap`.
int idx_b58check_decode(const char* text, uint8_t* version, uint8_t* payload, size_t cap,
                        size_t* payload_len);

// secp256k1 wrappers. Public keys are 33 bytes (0x02/0x03 prefix) or 65
// bytes (0x04 prefix); any other length/prefix pair is refused before
// parsing. Signatures are (r, s) as two 32-byte big-endian values.
// 1 when the key has an accepted shape and lies on the curve, else 0.
int secp_on_curve(const uint8_t* pub, size_t len);
// 1 when (r, s) verifies over `hash`; a high-s signature is normalised first,
// so both forms of the same signature verify.
int secp_ecdsa_verify(const uint8_t hash[32], const uint8_t r[32], const uint8_t s[32],
                      const uint8_t* pub, size_t publen);
// Deterministic (RFC 6979) low-s signature of `hash`; 0 for an invalid key.
int secp_ecdsa_sign(const uint8_t seckey[32], const uint8_t hash[32], uint8_t r[32], uint8_t s[32]);
// Compressed public key of `seckey`; 0 for an invalid key.
int secp_pubkey(const uint8_t seckey[32], uint8_t out33[33]);
// Creates the process-wide signing context. Idempotent and thread-safe; the
// signing functions call it themselves, start-up calls it early so the first
// signature does not pay for it.
void secp_init();
