/*
 * Encodes, parses, signs and checks zone operations, and the delegation certificates that let a
 * delegate key sign for a name's owner. sp_state_op_build writes magic, type, name, key, anchor,
 * value, certificate and public key, then signs the SHA-256 of those bytes. sp_state_op_parse
 * reads the same layout into a ZoneOp whose pointers refer into the caller's buffer, and
 * recomputes that digest as op_id. A certificate names either a single owner key or a multisig
 * script. Its hash covers the body through expiry, and sp_cert_verify ties it to a name, signer,
 * anchor height and 20-byte owner hash. Lengths use the sp_wvar/sp_rvar varints, and fixed-width
 * integers are little-endian.
 */
#include "dns/zone_op.h"

#include <cstring>

#include "chain/hash.h"

namespace {

// n/2 of secp256k1, big-endian.
constexpr uint8_t kHalfOrder[32] = {
    0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4, 0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

constexpr uint8_t kCertVersion = 0x01;
// Both the certificate parser and the multisig builder bound script length with this limit.
constexpr size_t kMaxScript = 520;

// Multisig script shape: m, n and a pointer to the first key push.
struct Multisig {
    int m = 0;
    int n = 0;
    const uint8_t* keys = nullptr;  // n entries, 34 bytes apart (0x21 + key)
};

// The expected layout is one byte 0x50+m, then n pushes of 0x21 plus a 33-byte key, then one byte
// 0x50+n, then 0xAE. So n keys take 3 + 34n bytes, for example 71 bytes for two keys. keys skips
// the first byte and the first 0x21, so it points at the first key itself.
bool multisig_parse(const uint8_t* s, size_t len, Multisig* out) {
    if (len == 3 || len < 3 + 34) return false;
    if (s[0] < 0x51 || s[0] > 0x60) return false;
    const uint8_t opn = s[len - 2];
    if (opn < 0x51 || opn > 0x60 || s[len - 1] != 0xAE) return false;
    const size_t body = len - 3;
    if (body % 34 != 0) return false;
    const int n = static_cast<int>(body / 34);
    for (int i = 0; i < n; i++)
        if (s[1 + 34 * i] != 0x21) return false;
    const int m = s[0] - 0x50;
    // The count in the last-but-one byte must equal the number of pushes, and m may not exceed n.
    if (n != opn - 0x50 || m > n) return false;
    out->m = m;
    out->n = n;
    out->keys = s + 2;
    return true;
}

// Name length varint and name, shared by operations and certificates.
bool read_name(const uint8_t* b, size_t len, size_t* pos, const char** name, uint32_t* name_len) {
    uint64_t nl;
    // The name is not copied: *name points into b and carries no terminator of its own. Lengths of
    // zero, or above ZONE_NAME_MAX, fail.
    if (!sp_rvar(b, len, pos, &nl) || nl < 1 || nl > ZONE_NAME_MAX || len - *pos < nl) return false;
    *name = reinterpret_cast<const char*>(b + *pos);
    *name_len = static_cast<uint32_t>(nl);
    *pos += nl;
    return true;
}

// Writes the certificate body (version .. expiry) for either kind; returns
// its length. `owner_part` is the owner key (kind 1) or the varint-prefixed
// script (kind 2), already laid out by the caller.
size_t cert_body(uint8_t* out, const char* name, size_t name_len, const uint8_t* owner_part,
                 size_t owner_part_len, const uint8_t delegate[33], uint64_t scope,
                 uint32_t expiry) {
    // No bounds are checked here, so the caller must size out. The returned length is exactly the
    // span the owner signs and sp_cert_parse hashes.
    size_t p = 0;
    out[p++] = kCertVersion;
    p += sp_wvar(out + p, name_len);
    std::memcpy(out + p, name, name_len);
    p += name_len;
    std::memcpy(out + p, owner_part, owner_part_len);
    p += owner_part_len;
    std::memcpy(out + p, delegate, 33);
    p += 33;
    p += sp_wvar(out + p, scope);
    sp_wle32(out + p, expiry);
    return p + 4;
}

}  // namespace

int sp_wvar(uint8_t* out, uint64_t v) {
    // Values below 253 take one byte. Tags 253, 254 and 255 are followed by 2, 4 or 8
    // little-endian bytes, so 300 becomes 253 0x2C 0x01. At most 9 bytes are written.
    if (v < 253) {
        out[0] = static_cast<uint8_t>(v);
        return 1;
    }
    if (v <= 0xFFFF) {
        out[0] = 253;
        out[1] = static_cast<uint8_t>(v);
        out[2] = static_cast<uint8_t>(v >> 8);
        return 3;
    }
    if (v <= 0xFFFFFFFFull) {
        out[0] = 254;
        sp_wle32(out + 1, static_cast<uint32_t>(v));
        return 5;
    }
    out[0] = 255;
    for (int i = 0; i < 8; i++) out[1 + i] = static_cast<uint8_t>(v >> (8 * i));
    return 9;
}

bool sp_rvar(const uint8_t* buf, size_t len, size_t* pos, uint64_t* out) {
    size_t p = *pos;
    // *pos moves only on success.
    if (p >= len) return false;
    const uint8_t tag = buf[p++];
    uint64_t v;
    if (tag < 253) {
        v = tag;
    } else {
        const size_t w = tag == 253 ? 2 : tag == 254 ? 4 : 8;
        if (len - p < w) return false;
        v = 0;
        for (size_t i = 0; i < w; i++) v |= static_cast<uint64_t>(buf[p + i]) << (8 * i);
        p += w;
        const uint64_t floor = tag == 253 ? 252 : tag == 254 ? 0xFFFF : 0xFFFFFFFFull;
        // Non-minimal encodings are refused. 253 followed by 05 00 decodes to 5, which fits one
        // byte, so it fails. Each value therefore has one encoding, which keeps hashed bytes and
        // parsed values in step.
        if (v <= floor) return false;
    }
    *pos = p;
    *out = v;
    return true;
}

void sp_wle32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t sp_rle32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void sp_sha256(const void* data, size_t len, uint8_t out[32]) { sha256(data, len, out); }

void sp_hash160(const void* data, size_t len, uint8_t out[20]) { hash160(data, len, out); }

bool sp_pubkey(const uint8_t secret[32], uint8_t out[33]) { return secp_pubkey(secret, out) == 1; }

// r is written to sig and s to sig+32, the 64-byte layout that the verifier and sp_sig_high_s read
// back.
bool sp_ecdsa_sign(const uint8_t digest[32], const uint8_t secret[32], uint8_t sig[64]) {
    return secp_ecdsa_sign(secret, digest, sig, sig + 32) == 1;
}

namespace {
// A per-thread count of sp_ecdsa_verify calls, including those stopped by the curve check.
// sp_verify_count reads the calling thread's value.
thread_local uint64_t t_verifies = 0;
}

uint64_t sp_verify_count() { return t_verifies; }

bool sp_ecdsa_verify(const uint8_t digest[32], const uint8_t sig[64], const uint8_t* key,
                     size_t key_len) {
    t_verifies++;
    if (secp_on_curve(key, key_len) != 1) return false;
    return secp_ecdsa_verify(digest, sig, sig + 32, key, key_len) == 1;
}

// A byte-wise comparison of big-endian values orders them numerically. S equal to the half order
// counts as low.
bool sp_sig_high_s(const uint8_t sig[64]) { return std::memcmp(sig + 32, kHalfOrder, 32) > 0; }

// Ownership holds when the hash160 of the key or script equals the 20-byte owner hash.
bool sp_key_is_owner(const uint8_t* key, size_t key_len, const uint8_t owner[20]) {
    uint8_t h[20];
    sp_hash160(key, key_len, h);
    return std::memcmp(h, owner, 20) == 0;
}

// Only lower-case letters, digits and hyphens are allowed, 1..ZONE_NAME_MAX bytes, with no hyphen
// at either end. Hyphens at both the third and fourth positions are rejected, so "ab--cd" fails
// while "ab-cd" passes.
bool sp_name_valid(const char* name, size_t len) {
    if (name == nullptr || len < 1 || len > ZONE_NAME_MAX) return false;
    for (size_t i = 0; i < len; i++) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (name[0] == '-' || name[len - 1] == '-') return false;
    if (len > 3 && name[2] == '-' && name[3] == '-') return false;
    return true;
}

bool sp_cert_parse(int kind, const uint8_t* b, size_t len, DelegationCert* out) {
    if (kind != ZONE_CERT_KEY && kind != ZONE_CERT_MULTISIG) return false;
    DelegationCert c;
    c.kind = static_cast<uint8_t>(kind);
    size_t p = 0;
    if (len < 1 || b[p++] != kCertVersion) return false;
    if (!read_name(b, len, &p, &c.name, &c.name_len)) return false;
    if (kind == ZONE_CERT_KEY) {
        if (len - p < 33) return false;
        c.owner_key = b + p;
        p += 33;
    } else {
        uint64_t sl;
        if (!sp_rvar(b, len, &p, &sl) || sl < 3 || sl > kMaxScript || len - p < sl) return false;
        c.script = b + p;
        c.script_len = static_cast<uint32_t>(sl);
        p += sl;
    }
    if (len - p < 33) return false;
    c.delegate_key = b + p;
    p += 33;
    if (!sp_rvar(b, len, &p, &c.scope)) return false;
    if (len - p < 4) return false;
    c.expiry = sp_rle32(b + p);
    p += 4;
    // The hash covers the body through expiry, before the signature count, which matches what both
    // builders sign.
    sp_sha256(b, p, c.hash);
    if (kind == ZONE_CERT_KEY) {
        c.sig_count = 1;
    } else {
        uint64_t n;
        if (!sp_rvar(b, len, &p, &n) || n < 1 || n > 16) return false;
        c.sig_count = static_cast<uint32_t>(n);
    }
    // Dividing rather than multiplying avoids overflow. Bytes after the signatures are allowed,
    // and size records where the certificate ends so the operation parser can continue from there.
    if ((len - p) / 64 < c.sig_count) return false;
    c.sigs = b + p;
    p += 64 * static_cast<size_t>(c.sig_count);
    c.size = static_cast<uint32_t>(p);
    *out = c;
    return true;
}

bool sp_cert_verify(const DelegationCert* c, const char* name, size_t name_len,
                    const uint8_t signer[33], uint32_t anchor_height, const uint8_t owner[20]) {
    if (c == nullptr || name == nullptr || signer == nullptr || owner == nullptr) return false;
    if (c->name_len != name_len || std::memcmp(c->name, name, name_len) != 0) return false;
    if (std::memcmp(c->delegate_key, signer, 33) != 0) return false;
    // The anchor must be strictly before expiry: with an expiry of 100, anchors up to 99 pass.
    if (!(anchor_height < c->expiry)) return false;
    if (c->kind == ZONE_CERT_KEY) {
        if (!sp_key_is_owner(c->owner_key, 33, owner)) return false;
        if (sp_sig_high_s(c->sigs)) return false;
        return sp_ecdsa_verify(c->hash, c->sigs, c->owner_key, 33);
    }
    if (c->kind != ZONE_CERT_MULTISIG) return false;
    // For the multisig kind the owner hash is taken over the whole script, not over any one key.
    if (!sp_key_is_owner(c->script, c->script_len, owner)) return false;
    Multisig ms;
    if (!multisig_parse(c->script, c->script_len, &ms)) return false;
    if (c->sig_count != static_cast<uint32_t>(ms.m)) return false;
    // Signatures must follow the key order: each key gets one chance to
    // match the next outstanding signature.
    int k = 0;
    // Take m=2 and n=3. The first signature is tried against key 0, then against key 1 if that
    // fails. After each key the check fails at once when fewer keys remain than signatures still
    // unmatched. So a first signature matching neither key 0 nor key 1 ends the loop after key 1.
    for (int j = 0; j < ms.n && k < ms.m; j++) {
        const uint8_t* sig = c->sigs + 64 * static_cast<size_t>(k);
        const uint8_t* key = ms.keys + 34 * static_cast<size_t>(j);
        if (!sp_sig_high_s(sig) && sp_ecdsa_verify(c->hash, sig, key, 33)) k++;
        if (k < ms.m && ms.n - j - 1 < ms.m - k) return false;
    }
    return k == ms.m;
}

bool sp_state_op_parse(const uint8_t* b, size_t len, ZoneOp* out) {
    if (b == nullptr || out == nullptr) return false;
    // Only the layout is checked here: neither the signature nor the certificate is verified, and
    // the pointers in *out refer into b.
    if (len < 2 || len > ZONE_OP_MAX || b[0] != ZONE_OP_MAGIC) return false;
    ZoneOp op;
    op.type = b[1];
    if (op.type < ZONE_OP_PUT || op.type > ZONE_OP_CLEAR) return false;
    size_t p = 2;
    if (!read_name(b, len, &p, &op.name, &op.name_len)) return false;
    uint64_t kl;
    if (!sp_rvar(b, len, &p, &kl) || kl > ZONE_KEY_MAX || len - p < kl) return false;
    op.key_len = static_cast<uint32_t>(kl);
    op.key = kl ? b + p : nullptr;
    p += kl;
    // The anchor is a 4-byte height followed by a 32-byte hash.
    if (len - p < 36) return false;
    op.anchor_height = sp_rle32(b + p);
    op.anchor_hash = b + p + 4;
    p += 36;
    uint64_t vl;
    if (!sp_rvar(b, len, &p, &vl) || len - p < vl) return false;
    op.value_len = static_cast<uint32_t>(vl);
    op.value = vl ? b + p : nullptr;
    p += vl;
    if (len - p < 1) return false;
    op.cert_type = b[p++];
    if (op.cert_type != ZONE_CERT_NONE) {
        // sp_cert_parse tolerates trailing bytes and reports the certificate's size, so the
        // exact-length test below is what bounds it.
        if (!sp_cert_parse(op.cert_type, b + p, len - p, &op.cert)) return false;
        p += op.cert.size;
    }
    // Exactly the 33-byte public key and 64-byte signature must remain.
    if (len - p != 97) return false;
    // These are the same rules the builder enforces: put needs key and value, del needs only a
    // key, and clear needs neither.
    switch (op.type) {
        case ZONE_OP_PUT:
            if (op.key_len == 0 || op.value_len == 0) return false;
            break;
        case ZONE_OP_DEL:
            if (op.key_len == 0 || op.value_len != 0) return false;
            break;
        default:
            if (op.key_len != 0 || op.value_len != 0) return false;
    }
    op.pubkey = b + p;
    op.sig = b + p + 33;
    op.len = static_cast<uint32_t>(len);
    // op_id is the SHA-256 of everything except the signature, which is the digest
    // sp_state_op_build signs.
    sp_sha256(b, len - 64, op.op_id);
    *out = op;
    return true;
}

int sp_state_op_build(uint8_t type, const char* name, const uint8_t* key, size_t key_len,
                      const uint8_t* value, size_t value_len, uint32_t anchor_height,
                      const uint8_t anchor_hash[32], const uint8_t secret[32],
                      const uint8_t pubkey[33], uint8_t cert_type, const uint8_t* cert,
                      size_t cert_len, uint8_t* out, size_t out_size) {
    if (name == nullptr || anchor_hash == nullptr || secret == nullptr || pubkey == nullptr ||
        out == nullptr)
        return -1;
    const size_t name_len = std::strlen(name);
    if (!sp_name_valid(name, name_len)) return -1;
    if (key_len > ZONE_KEY_MAX || (key_len && key == nullptr) || (value_len && value == nullptr))
        return -1;
    switch (type) {
        case ZONE_OP_PUT:
            if (key_len == 0 || value_len == 0) return -1;
            break;
        case ZONE_OP_DEL:
            if (key_len == 0 || value_len != 0) return -1;
            break;
        case ZONE_OP_CLEAR:
            if (key_len != 0 || value_len != 0) return -1;
            break;
        default:
            return -1;
    }
    if (cert_type > ZONE_CERT_MULTISIG) return -1;
    if (cert_type != ZONE_CERT_NONE && (cert == nullptr || cert_len == 0)) return -1;
    // With no certificate any passed length is ignored, so nothing is copied.
    if (cert_type == ZONE_CERT_NONE) cert_len = 0;
    const size_t limit = out_size < ZONE_OP_MAX ? out_size : ZONE_OP_MAX;
    // Sizes are bounded one by one before summing, so the sum cannot wrap.
    if (value_len > ZONE_OP_MAX || cert_len > ZONE_OP_MAX) return -1;
    // Of the 147 bytes added to the variable parts, 136 are fixed fields: magic, type, the 36-byte
    // anchor, the certificate type, the 33-byte key and the 64-byte signature. The rest allows for
    // the length prefixes.
    if (name_len + key_len + value_len + 147 + cert_len > limit) return -1;

    size_t p = 0;
    out[p++] = ZONE_OP_MAGIC;
    out[p++] = type;
    p += sp_wvar(out + p, name_len);
    std::memcpy(out + p, name, name_len);
    p += name_len;
    p += sp_wvar(out + p, key_len);
    if (key_len) std::memcpy(out + p, key, key_len);
    p += key_len;
    sp_wle32(out + p, anchor_height);
    std::memcpy(out + p + 4, anchor_hash, 32);
    p += 36;
    p += sp_wvar(out + p, value_len);
    if (value_len) std::memcpy(out + p, value, value_len);
    p += value_len;
    out[p++] = cert_type;
    if (cert_len) std::memcpy(out + p, cert, cert_len);
    p += cert_len;
    std::memcpy(out + p, pubkey, 33);
    p += 33;
    uint8_t id[32];
    // The digest covers everything through the public key, the same span the parser hashes into
    // op_id. The signature is appended last.
    sp_sha256(out, p, id);
    if (!sp_ecdsa_sign(id, secret, out + p)) return -1;
    return static_cast<int>(p + 64);
}

int sp_cert_build_p2pkh(const char* name, size_t name_len, const uint8_t owner_secret[32],
                        const uint8_t delegate[33], uint64_t scope, uint32_t expiry, uint8_t* out,
                        size_t out_size) {
    if (name == nullptr || owner_secret == nullptr || delegate == nullptr || out == nullptr)
        return -1;
    // The owner's public key is derived from the secret and written into the body, and the body's
    // SHA-256 is signed with that secret. There is no signature count, which matches sp_cert_parse
    // for ZONE_CERT_KEY.
    if (name_len < 1 || name_len > ZONE_NAME_MAX || out_size <= name_len + 147) return -1;
    uint8_t owner_key[33];
    if (!sp_pubkey(owner_secret, owner_key)) return -1;
    const size_t p = cert_body(out, name, name_len, owner_key, 33, delegate, scope, expiry);
    uint8_t h[32];
    sp_sha256(out, p, h);
    if (!sp_ecdsa_sign(h, owner_secret, out + p)) return -1;
    return static_cast<int>(p + 64);
}

int sp_multisig_script(int m, const uint8_t (*keys)[33], int n, uint8_t* out, size_t out_size) {
    // For m=2 and n=3 the script is 105 bytes and starts with 0x52. The output has the shape
    // multisig_parse accepts, and its hash160 serves as the owner hash.
    if (keys == nullptr || out == nullptr || n < 1 || n > 16 || m < 1 || m > n) return -1;
    const size_t len = 3 + 34 * static_cast<size_t>(n);
    if (out_size < len) return -1;
    size_t p = 0;
    out[p++] = static_cast<uint8_t>(0x50 + m);
    for (int i = 0; i < n; i++) {
        out[p++] = 0x21;
        std::memcpy(out + p, keys[i], 33);
        p += 33;
    }
    out[p++] = static_cast<uint8_t>(0x50 + n);
    out[p++] = 0xAE;
    return static_cast<int>(p);
}

int sp_cert_build_multisig(const char* name, size_t name_len, const uint8_t* script,
                           size_t script_len, const uint8_t (*secrets)[32], int nsecrets,
                           const uint8_t delegate[33], uint64_t scope, uint32_t expiry,
                           uint8_t* out, size_t out_size) {
    if (name == nullptr || script == nullptr || secrets == nullptr || delegate == nullptr ||
        out == nullptr)
        return -1;
    if (name_len < 1 || name_len > ZONE_NAME_MAX || script_len < 3 || script_len > kMaxScript ||
        nsecrets < 1 || nsecrets > 16)
        return -1;
    // need adds up the largest size of each part: version, name varint, name, a 3-byte script
    // varint, script, delegate, a 9-byte scope varint, expiry, count varint and signatures.
    const size_t need = 1 + 1 + name_len + 3 + script_len + 33 + 9 + 4 + 1 + 64 * nsecrets;
    if (out_size < need) return -1;
    uint8_t owner_part[3 + kMaxScript];
    const size_t vl = static_cast<size_t>(sp_wvar(owner_part, script_len));
    std::memcpy(owner_part + vl, script, script_len);
    size_t p = cert_body(out, name, name_len, owner_part, vl + script_len, delegate, scope, expiry);
    uint8_t h[32];
    // The hash is taken before the count varint is written, matching sp_cert_parse. sp_cert_verify
    // needs exactly m signatures in the script's key order, so secrets must be m owners' secrets
    // in that order.
    sp_sha256(out, p, h);
    p += sp_wvar(out + p, static_cast<uint64_t>(nsecrets));
    for (int i = 0; i < nsecrets; i++, p += 64)
        if (!sp_ecdsa_sign(h, secrets[i], out + p)) return -1;
    return static_cast<int>(p);
}
