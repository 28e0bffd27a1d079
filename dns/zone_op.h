// Signed zone operations: the byte format an owner (or a delegate of the
// owner) signs to put, delete or clear DNS data of a registered name, the
// delegation certificates embedded in them, and the small codecs and key
// helpers the zone plane shares.
//
// Layout of an operation (no gaps):
//   0xA1 | type | varint name_len | name | varint key_len | key |
//   le32 anchor_height | anchor_hash[32] | varint value_len | value |
//   cert_type | cert | pubkey[33] | sig[64]
// op_id = SHA-256 of everything but the trailing signature; the signature is
// ECDSA (secp256k1, compact r||s) over op_id.
//
// Parsed views (ZoneOp, DelegationCert) point into the caller's buffer and
// own nothing; the buffer must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t ZONE_OP_MAGIC = 0xA1;
constexpr uint8_t ZONE_OP_PUT = 1;
constexpr uint8_t ZONE_OP_DEL = 2;
constexpr uint8_t ZONE_OP_CLEAR = 3;

constexpr size_t ZONE_OP_MAX = 8192;     // total bytes of one operation
constexpr size_t ZONE_OP_MIN = 140;      // clear of a one-letter name, no certificate
constexpr size_t ZONE_NAME_MAX = 32;
constexpr size_t ZONE_KEY_MAX = 96;
constexpr uint64_t ZONE_SCOPE_BIT = 0x20;  // certificate scope that allows zone operations

constexpr uint8_t ZONE_CERT_NONE = 0;
constexpr uint8_t ZONE_CERT_KEY = 1;       // single owner key
constexpr uint8_t ZONE_CERT_MULTISIG = 2;  // bare m-of-n multisig owner script

struct DelegationCert {
    uint8_t kind = 0;  // 1 or 2
    const char* name = nullptr;
    uint32_t name_len = 0;
    const uint8_t* owner_key = nullptr;  // kind 1: 33 bytes
    const uint8_t* script = nullptr;     // kind 2: redeem script
    uint32_t script_len = 0;
    const uint8_t* delegate_key = nullptr;  // 33 bytes
    uint64_t scope = 0;
    uint32_t expiry = 0;  // valid for anchors strictly below it
    uint8_t hash[32] = {};  // SHA-256 from version through expiry
    const uint8_t* sigs = nullptr;  // sig_count x 64 bytes
    uint32_t sig_count = 0;
    uint32_t size = 0;  // bytes the certificate occupies
};

struct ZoneOp {
    uint8_t type = 0;
    const char* name = nullptr;
    uint32_t name_len = 0;
    const uint8_t* key = nullptr;  // null when empty
    uint32_t key_len = 0;
    uint32_t anchor_height = 0;
    const uint8_t* anchor_hash = nullptr;  // 32 bytes
    const uint8_t* value = nullptr;        // null when empty
    uint32_t value_len = 0;
    uint8_t cert_type = 0;
    DelegationCert cert;  // valid when cert_type != 0
    const uint8_t* pubkey = nullptr;  // 33 bytes
    const uint8_t* sig = nullptr;     // 64 bytes
    uint8_t op_id[32] = {};
    uint32_t len = 0;
};

// ---- codecs ---------------------------------------------------------------

// Compact size: writes 1, 3, 5 or 9 bytes and returns the count.
int sp_wvar(uint8_t* out, uint64_t v);
// Reads a compact size at *pos, refusing non-minimal forms and reads past
// `len`; advances *pos only on success.
bool sp_rvar(const uint8_t* buf, size_t len, size_t* pos, uint64_t* out);
void sp_wle32(uint8_t* out, uint32_t v);
uint32_t sp_rle32(const uint8_t* p);

// ---- digests and keys -------------------------------------------------------

void sp_sha256(const void* data, size_t len, uint8_t out[32]);
void sp_hash160(const void* data, size_t len, uint8_t out[20]);
// Secret key -> 33-byte compressed public key.
bool sp_pubkey(const uint8_t secret[32], uint8_t out[33]);
bool sp_ecdsa_sign(const uint8_t digest[32], const uint8_t secret[32], uint8_t sig[64]);
// Checks the key parses on the curve first. Accepts either form of s; callers
// that must refuse high-S test it with sp_sig_high_s before.
bool sp_ecdsa_verify(const uint8_t digest[32], const uint8_t sig[64], const uint8_t* key,
                     size_t key_len);
// Verifications attempted by the calling thread so far, so that a caller
// can charge what an admission cost (a multisig certificate costs every
// key it tried).
uint64_t sp_verify_count();
// True when s (bytes 32..63, big-endian) is above n/2.
bool sp_sig_high_s(const uint8_t sig[64]);
bool sp_key_is_owner(const uint8_t* key, size_t key_len, const uint8_t owner[20]);

// ---- names ----------------------------------------------------------------

// 1..32 characters of a-z 0-9 '-', not starting or ending with '-', and no
// "xx--" form (hyphens at the third and fourth positions) beyond 3 chars.
bool sp_name_valid(const char* name, size_t len);

// ---- operations -------------------------------------------------------------

// Structural parse; computes op_id. Does not check the name rule, the
// signature or ownership.
bool sp_state_op_parse(const uint8_t* bytes, size_t len, ZoneOp* out);

// Writes and signs an operation; returns its length or -1. `name` is a
// NUL-terminated registered name (without the top-level domain). `pubkey`
// is written as given and must belong to `secret`.
int sp_state_op_build(uint8_t type, const char* name, const uint8_t* key, size_t key_len,
                      const uint8_t* value, size_t value_len, uint32_t anchor_height,
                      const uint8_t anchor_hash[32], const uint8_t secret[32],
                      const uint8_t pubkey[33], uint8_t cert_type, const uint8_t* cert,
                      size_t cert_len, uint8_t* out, size_t out_size);

// ---- delegation certificates -------------------------------------------------

bool sp_cert_parse(int kind, const uint8_t* bytes, size_t len, DelegationCert* out);

// Whether `cert` lets `signer` (33 bytes) sign zone operations for `name` at
// `anchor_height` on behalf of `owner`. The scope bit is the caller's check.
bool sp_cert_verify(const DelegationCert* cert, const char* name, size_t name_len,
                    const uint8_t signer[33], uint32_t anchor_height, const uint8_t owner[20]);

// Kind 1 certificate signed by the owner's secret key; length or -1.
int sp_cert_build_p2pkh(const char* name, size_t name_len, const uint8_t owner_secret[32],
                        const uint8_t delegate[33], uint64_t scope, uint32_t expiry, uint8_t* out,
                        size_t out_size);

// Bare m-of-n multisig script (OP_m <33-byte keys> OP_n OP_CHECKMULTISIG);
// length or -1 (1 <= m <= n <= 16).
int sp_multisig_script(int m, const uint8_t (*keys)[33], int n, uint8_t* out, size_t out_size);

// Kind 2 certificate; one signature per secret, appended in the order given
// (which must follow the script's key order to verify). Length or -1.
int sp_cert_build_multisig(const char* name, size_t name_len, const uint8_t* script,
                           size_t script_len, const uint8_t (*secrets)[32], int nsecrets,
                           const uint8_t delegate[33], uint64_t scope, uint32_t expiry,
                           uint8_t* out, size_t out_size);
