// Transaction attribution: signature checks for the two legacy spend forms
// that name owners use, and the adapter that feeds a transaction into the
// registry.
#include "registry/attribution.h"

#include <secp256k1.h>

#include <cstring>
#include <memory>

#include "chain/codec.h"
#include "chain/hash.h"
#include "registry/registry.h"

namespace {

// These caps size TxView's fixed arrays. parse_tx rejects a transaction with more inputs or
// outputs instead of truncating it.
constexpr uint32_t kMaxInputs = 256;
constexpr uint32_t kMaxOutputs = 512;
// This bounds the Push array that split_pushes fills; a script with a 33rd push is rejected.
constexpr int kMaxPushes = 32;
// This is the only hash type handled: der_parse requires it as a signature's last byte, and
// sighash_view appends it to every preimage.
constexpr uint8_t kSighashAll = 0x01;

// secp256k1 field prime p, big-endian.
constexpr uint8_t kFieldP[32] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xfc, 0x2f};
// Half the group order n / 2 (rounded down), big-endian: the largest low S.
constexpr uint8_t kHalfOrder[32] = {
    0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4, 0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

// Both operands are 32-byte big-endian numbers, so memcmp byte order equals numeric order.
bool below(const uint8_t* a, const uint8_t* bound) { return std::memcmp(a, bound, 32) < 0; }

// Offsets into the caller's transaction bytes; nothing is copied.
struct InView {
    size_t outpoint;  // 36 bytes of previous txid and index
    size_t script;    // signature script
    size_t script_len;
    size_t sequence;  // 4 bytes
};
struct OutView {
    size_t value;  // 8 bytes
    size_t script;
    size_t script_len;
};
// b points into the caller's buffer, which must outlive the view; every offset below is relative
// to it.
struct TxView {
    const uint8_t* b;
    size_t len;
    uint32_t nin, nout;
    size_t locktime;
    InView in[kMaxInputs];
    OutView out[kMaxOutputs];
};

// Strict legacy transaction shape: no witness marker, 1..256 inputs,
// at most 512 outputs, and the bytes end exactly after the lock time.
bool parse_tx(const uint8_t* b, size_t len, TxView* v) {
    // The length floor also makes b[4] and b[5] readable before any varint is parsed.
    if (b == nullptr || len < 10) return false;
    if (b[4] == 0x00 && b[5] == 0x01) return false;
    v->b = b;
    v->len = len;
    size_t pos = 4;
    uint64_t n = 0;
    if (!rd_varint(b, len, &pos, &n) || n < 1 || n > kMaxInputs) return false;
    v->nin = static_cast<uint32_t>(n);
    for (uint32_t i = 0; i < v->nin; i++) {
        // Bounds are tested as len - pos, which cannot wrap because pos never passes len.
        if (len - pos < 36) return false;
        v->in[i].outpoint = pos;
        pos += 36;
        uint64_t sl = 0;
        if (!rd_varint(b, len, &pos, &sl) || sl > len - pos) return false;
        v->in[i].script = pos;
        v->in[i].script_len = static_cast<size_t>(sl);
        pos += static_cast<size_t>(sl);
        if (len - pos < 4) return false;
        v->in[i].sequence = pos;
        pos += 4;
    }
    // Unlike inputs, zero outputs is accepted.
    if (!rd_varint(b, len, &pos, &n) || n > kMaxOutputs) return false;
    v->nout = static_cast<uint32_t>(n);
    for (uint32_t i = 0; i < v->nout; i++) {
        if (len - pos < 8) return false;
        v->out[i].value = pos;
        pos += 8;
        uint64_t sl = 0;
        if (!rd_varint(b, len, &pos, &sl) || sl > len - pos) return false;
        v->out[i].script = pos;
        v->out[i].script_len = static_cast<size_t>(sl);
        pos += static_cast<size_t>(sl);
    }
    if (len - pos < 4) return false;
    v->locktime = pos;
    // Bytes left after the lock time make the whole parse fail.
    return pos + 4 == len;
}

// Widths match put_varint: 1 byte below 0xfd, then 3, 5 or 9.
size_t varint_size(uint64_t v) { return v < 0xfd ? 1 : v <= 0xffff ? 3 : v <= 0xffffffffu ? 5 : 9; }

// Legacy SIGHASH_ALL over a parsed view. Counts and lengths are written in
// their minimal form, as a node re-serialising the transaction would.
void sighash_view(const TxView& v, uint32_t idx, const uint8_t* code, size_t code_len,
                  uint8_t out[32]) {
    // Worked example: 1 input, code_len 25 and one 25-byte output give 14 + 41 + 25 + 34 = 114,
    // which equals the bytes the writer emits.
    size_t size = 4 + varint_size(v.nin) + varint_size(v.nout) + 4 + 4;
    size += static_cast<size_t>(v.nin) * (36 + 1 + 4);
    // The minus one is there because the 1 byte per input already counted above is the script
    // length of a non-signed input. The signed input's length varint replaces it.
    size += varint_size(code_len) - 1 + code_len;
    for (uint32_t i = 0; i < v.nout; i++)
        size += 8 + varint_size(v.out[i].script_len) + v.out[i].script_len;

    // Most transactions fit in the 2 KB stack buffer. Larger ones get an exact-size heap block
    // that is freed on return.
    uint8_t stack_buf[2048];
    std::unique_ptr<uint8_t[]> heap;
    uint8_t* buf = stack_buf;
    if (size > sizeof stack_buf) {
        heap.reset(new uint8_t[size]);
        buf = heap.get();
    }
    uint8_t* w = buf;
    std::memcpy(w, v.b, 4);
    w += 4;
    w += put_varint(w, v.nin);
    for (uint32_t i = 0; i < v.nin; i++) {
        std::memcpy(w, v.b + v.in[i].outpoint, 36);
        w += 36;
        // Only the signed input carries the script code. Every other input gets an empty script,
        // written as a single zero length byte.
        if (i == idx) {
            w += put_varint(w, code_len);
            if (code_len) std::memcpy(w, code, code_len);
            w += code_len;
        } else {
            *w++ = 0x00;
        }
        std::memcpy(w, v.b + v.in[i].sequence, 4);
        w += 4;
    }
    w += put_varint(w, v.nout);
    for (uint32_t i = 0; i < v.nout; i++) {
        std::memcpy(w, v.b + v.out[i].value, 8);
        w += 8;
        w += put_varint(w, v.out[i].script_len);
        if (v.out[i].script_len) std::memcpy(w, v.b + v.out[i].script, v.out[i].script_len);
        w += v.out[i].script_len;
    }
    std::memcpy(w, v.b + v.locktime, 4);
    w += 4;
    // The hash type is appended as 4 little-endian bytes after the lock time.
    const uint8_t ht[4] = {kSighashAll, 0, 0, 0};
    std::memcpy(w, ht, 4);
    w += 4;
    idx_sha256d(buf, static_cast<size_t>(w - buf), out);
}

struct Push {
    const uint8_t* p;
    size_t n;
};

// Splits a signature script into data pushes. Only the push opcodes a
// standard signature script uses are accepted.
bool split_pushes(const uint8_t* s, size_t len, Push* pushes, int* count) {
    int c = 0;
    size_t pos = 0;
    while (pos < len) {
        // The count is checked before each push is read, so pushes never receives more than
        // kMaxPushes entries.
        if (c == kMaxPushes) return false;
        uint8_t op = s[pos++];
        size_t n;
        if (op == 0x00) {
            n = 0;
        } else if (op <= 0x4b) {
            n = op;
        } else if (op == 0x4c) {
            if (len - pos < 1) return false;
            n = s[pos++];
            // Each length must need this opcode: 75 or fewer bytes would use a direct push, so a
            // longer form is refused.
            if (n < 76) return false;
        } else if (op == 0x4d) {
            if (len - pos < 2) return false;
            n = s[pos] | (static_cast<size_t>(s[pos + 1]) << 8);
            pos += 2;
            // The 520-byte ceiling also guarantees that a redeem script fits the fixed code buffer
            // in attribute_multisig.
            if (n < 256 || n > 520) return false;
        } else {
            // Any non-push opcode, including the 4-byte-length push, makes the script unsupported.
            return false;
        }
        if (n > len - pos) return false;
        pushes[c].p = s + pos;
        pushes[c].n = n;
        c++;
        pos += n;
    }
    *count = c;
    return true;
}

// Length of the opcode at s[pos] (with its data), or 0 if it runs past the end.
size_t op_size(const uint8_t* s, size_t len, size_t pos) {
    // Unlike split_pushes, this walks script code that may hold any opcode. Opcodes without data
    // measure 1 byte.
    uint8_t op = s[pos];
    size_t hdr = 1, n = 0;
    if (op >= 0x01 && op <= 0x4b) {
        n = op;
    } else if (op == 0x4c) {
        if (len - pos < 2) return 0;
        hdr = 2;
        n = s[pos + 1];
    } else if (op == 0x4d) {
        if (len - pos < 3) return 0;
        hdr = 3;
        n = s[pos + 1] | (static_cast<size_t>(s[pos + 2]) << 8);
    } else if (op == 0x4e) {
        if (len - pos < 5) return 0;
        hdr = 5;
        n = s[pos + 1] | (static_cast<size_t>(s[pos + 2]) << 8) |
            (static_cast<size_t>(s[pos + 3]) << 16) | (static_cast<size_t>(s[pos + 4]) << 24);
    }
    // hdr <= len - pos holds here, so the subtraction cannot wrap.
    if (n > len - pos - hdr) return 0;
    return hdr + n;
}

// Removes, at opcode boundaries, every occurrence of the push of `sig`
// (its length byte and its bytes) from the script code, in place. Mirrors the
// legacy signature hash, which drops the signature from the code it signs.
size_t find_and_delete(uint8_t* code, size_t len, const Push& sig) {
    // The length range equals der_parse's, and the pattern is a direct push: a length byte
    // followed by the signature bytes.
    if (sig.n < 9 || sig.n > 73) return len;
    const size_t pat = sig.n + 1;
    size_t r = 0, w = 0;
    while (r < len) {
        // The inner loop removes back-to-back copies before the next opcode is copied down.
        while (len - r >= pat && code[r] == sig.n && std::memcmp(code + r + 1, sig.p, sig.n) == 0)
            r += pat;
        if (r >= len) break;
        size_t k = op_size(code, len, r);
        // Stepping to the end guarantees progress even when a push's data runs past the script.
        if (k == 0) k = len - r;  // a truncated tail is copied as it is
        std::memmove(code + w, code + r, k);
        w += k;
        r += k;
    }
    return w;
}

bool key_shape_ok(const uint8_t* k, size_t n) {
    // This only checks the prefix and that each coordinate is below the field prime. Whether the
    // point lies on the curve is left to parse_key, which reports a separate error.
    if (n == 33) return (k[0] == 0x02 || k[0] == 0x03) && below(k + 1, kFieldP);
    if (n == 65) return k[0] == 0x04 && below(k + 1, kFieldP) && below(k + 33, kFieldP);
    return false;
}

bool parse_key(const uint8_t* k, size_t n, secp256k1_pubkey* out) {
    return secp256k1_ec_pubkey_parse(secp256k1_context_static, out, k, n) == 1;
}

bool verify(const uint8_t hash[32], const uint8_t r[32], const uint8_t s[32],
            const secp256k1_pubkey& key) {
    uint8_t rs[64];
    std::memcpy(rs, r, 32);
    std::memcpy(rs + 32, s, 32);
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, rs)) return false;
    // secp256k1_ecdsa_verify accepts only lower-S signatures, so the signature is normalised
    // before verifying.
    secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &sig, &sig);
    return secp256k1_ecdsa_verify(secp256k1_context_static, &sig, hash, &key) == 1;
}

int attribute_key_hash(const TxView& v, uint32_t idx, const Push& sig, const Push& key,
                       Hash160* owner, uint8_t* owner_type) {
    uint8_t r[32], s[32];
    // Malformed shapes are rejected as unsupported before any hashing is done. Only a well-formed
    // input can reach the BAD_POINT or BAD_SIG results.
    if (sig.n == 0 || key.n == 0) return ATTR_UNSUPPORTED;
    if (!der_parse(sig.p, sig.n, r, s)) return ATTR_UNSUPPORTED;
    if (!key_shape_ok(key.p, key.n)) return ATTR_UNSUPPORTED;
    Hash160 h;
    hash160(key.p, key.n, h.data());
    // The signed script code is rebuilt from the key's hash160, not read from the spent output,
    // which this function never sees.
    uint8_t code[25] = {0x76, 0xa9, 0x14};
    std::memcpy(code + 3, h.data(), 20);
    code[23] = 0x88;
    code[24] = 0xac;
    size_t code_len = find_and_delete(code, sizeof code, sig);
    uint8_t digest[32];
    sighash_view(v, idx, code, code_len, digest);
    secp256k1_pubkey pk;
    // The point is parsed after hashing, and a key that passes key_shape_ok but is not on the
    // curve is reported as ATTR_BAD_POINT.
    if (!parse_key(key.p, key.n, &pk)) return ATTR_BAD_POINT;
    if (!verify(digest, r, s, pk)) return ATTR_BAD_SIG;
    *owner = h;
    *owner_type = OWNER_KEY_HASH;
    return ATTR_OK;
}

int attribute_multisig(const TxView& v, uint32_t idx, const Push* pushes, int npush,
                       Hash160* owner, uint8_t* owner_type) {
    // The first push must be empty; any data there makes the input unsupported.
    if (pushes[0].n != 0) return ATTR_UNSUPPORTED;
    const Push& redeem = pushes[npush - 1];
    const uint8_t* rs = redeem.p;
    const size_t rl = redeem.n;
    if (rl < 2) return ATTR_UNSUPPORTED;
    // The threshold opcode maps 0x51..0x60 to m from 1 to 16.
    if (rs[0] < 0x51 || rs[0] > 0x60) return ATTR_UNSUPPORTED;
    const int m = rs[0] - 0x50;
    const uint8_t* keys[15];
    int nkeys = 0;
    size_t pos = 1;
    // Keys must be 33-byte compressed pushes, so a 2-of-3 redeem script is exactly 1 + 3 * 34 + 2
    // = 105 bytes.
    while (pos < rl && rs[pos] == 0x21) {
        if (nkeys == 15 || rl - pos < 34) return ATTR_UNSUPPORTED;
        const uint8_t* k = rs + pos + 1;
        if (!key_shape_ok(k, 33)) return ATTR_UNSUPPORTED;
        keys[nkeys++] = k;
        pos += 34;
    }
    // Exactly two bytes must remain after the keys: the key-count opcode and the final byte
    // checked below.
    if (nkeys < 1 || rl - pos != 2) return ATTR_UNSUPPORTED;
    if (rs[pos] < 0x51 || rs[pos] > 0x60) return ATTR_UNSUPPORTED;
    const int n = rs[pos] - 0x50;
    if (n != nkeys || n < m || rs[pos + 1] != 0xae) return ATTR_UNSUPPORTED;

    // Every push between the empty first one and the redeem script is a signature, and their
    // number must equal m exactly.
    const int nsig = npush - 2;
    if (nsig != m) return ATTR_UNSUPPORTED;
    uint8_t r[16][32], s[16][32];
    for (int i = 0; i < nsig; i++) {
        const Push& sig = pushes[1 + i];
        if (sig.n == 0 || !der_parse(sig.p, sig.n, r[i], s[i])) return ATTR_UNSUPPORTED;
    }

    // The redeem script is copied because find_and_delete edits in place. Each signature is then
    // removed from the copy in turn.
    uint8_t code[520];
    std::memcpy(code, rs, rl);
    size_t code_len = rl;
    for (int i = 0; i < nsig; i++) code_len = find_and_delete(code, code_len, pushes[1 + i]);
    uint8_t digest[32];
    sighash_view(v, idx, code, code_len, digest);

    secp256k1_pubkey pks[15];
    for (int k = 0; k < nkeys; k++)
        if (!parse_key(keys[k], 33, &pks[k])) return ATTR_BAD_POINT;

    // Signatures must appear in the order of their keys: each signature is
    // tried against the keys that follow the last match.
    int si = 0;
    // Signatures are matched to keys in order. For example, with keys A, B and C and signatures
    // for A then C, the first matches A, fails on B and the second matches C. Signatures given as
    // C then A would fail.
    for (int k = 0; k < nkeys && si < nsig; k++)
        if (verify(digest, r[si], s[si], pks[k])) si++;
    if (si != nsig) return ATTR_BAD_SIG;
    // The owner is the hash160 of the whole redeem script, not of any single key.
    hash160(rs, rl, owner->data());
    *owner_type = OWNER_SCRIPT_HASH;
    return ATTR_OK;
}

}  // namespace

// Reads a little-endian count whose width comes from the first byte. *pos and *out change only on
// success.
int rd_varint(const uint8_t* p, size_t len, size_t* pos, uint64_t* out) {
    size_t at = *pos;
    if (at >= len) return 0;
    uint8_t first = p[at];
    size_t w = first < 0xfd ? 0 : first == 0xfd ? 2 : first == 0xfe ? 4 : 8;
    if (w == 0) {
        *out = first;
        *pos = at + 1;
        return 1;
    }
    // This is written as a subtraction because at < len here, so a prefix whose payload runs past
    // the end is refused without overflow.
    if (len - at - 1 < w) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < w; i++) v |= static_cast<uint64_t>(p[at + 1 + i]) << (8 * i);
    *out = v;
    *pos = at + 1 + w;
    return 1;
}

// The caller must provide room for 9 bytes. The return value is the number of bytes written.
size_t put_varint(uint8_t* out, uint64_t v) {
    if (v < 0xfd) {
        out[0] = static_cast<uint8_t>(v);
        return 1;
    }
    size_t w;
    if (v <= 0xffff) {
        out[0] = 0xfd;
        w = 2;
    } else if (v <= 0xffffffffu) {
        out[0] = 0xfe;
        w = 4;
    } else {
        out[0] = 0xff;
        w = 8;
    }
    for (size_t i = 0; i < w; i++) out[1 + i] = static_cast<uint8_t>(v >> (8 * i));
    return 1 + w;
}

// Expected layout: 0x30, total length, then 0x02, rlen and r, then 0x02, slen and s, then the hash
// type byte. That makes rlen + slen + 7 bytes in all, so 32-byte r and s give 71 bytes.
int der_parse(const uint8_t* sig, size_t len, uint8_t r[32], uint8_t s[32]) {
    if (sig == nullptr || len < 9 || len > 73) return 0;
    if (sig[len - 1] != kSighashAll) return 0;
    // The length byte counts everything after itself except the trailing hash type, which is why
    // it is len - 3.
    if (sig[0] != 0x30 || sig[1] != len - 3 || sig[2] != 0x02) return 0;
    const size_t rlen = sig[3];
    // This guarantees that the s tag and s length bytes lie inside the signature before they are
    // read.
    if (rlen < 1 || rlen > 33 || rlen + 5 >= len - 1) return 0;
    const uint8_t* rp = sig + 4;
    if (rp[0] & 0x80) return 0;
    // A leading zero is allowed only as padding before a byte with its top bit set. Otherwise the
    // number is either negative or not minimally encoded.
    if (rp[0] == 0x00 && !(rlen > 1 && (rp[1] & 0x80))) return 0;
    if (sig[4 + rlen] != 0x02) return 0;
    const size_t slen = sig[5 + rlen];
    if (slen < 1 || slen > 33 || rlen + slen + 7 != len) return 0;
    const uint8_t* sp = sig + 6 + rlen;
    if (sp[0] & 0x80) return 0;
    if (sp[0] == 0x00 && !(slen > 1 && (sp[1] & 0x80))) return 0;
    // A 33-byte value carries a sign byte of zero; the number is the last 32.
    uint8_t rb[32] = {0}, sb[32] = {0};
    if (rlen == 33) {
        std::memcpy(rb, rp + 1, 32);
    } else {
        std::memcpy(rb + 32 - rlen, rp, rlen);
    }
    if (slen == 33) {
        std::memcpy(sb, sp + 1, 32);
    } else {
        std::memcpy(sb + 32 - slen, sp, slen);
    }
    // High S values are refused here, so only the lower of the two equivalent signatures is
    // accepted.
    if (std::memcmp(sb, kHalfOrder, 32) > 0) return 0;
    std::memcpy(r, rb, 32);
    std::memcpy(s, sb, 32);
    return 1;
}

int idx_sighash_all(const uint8_t* tx, size_t len, uint32_t input_index,
                    const uint8_t* script_code, size_t code_len, uint8_t out[32]) {
    // TxView holds fixed arrays for 256 inputs and 512 outputs, about 20 KB on a 64-bit build, so
    // it is placed on the heap here.
    auto v = std::make_unique<TxView>();
    if (!parse_tx(tx, len, v.get()) || input_index >= v->nin) return 0;
    sighash_view(*v, input_index, script_code, code_len, out);
    return 1;
}

int idx_attribute(const uint8_t* tx, size_t len, uint32_t input_index, Hash160* owner,
                  uint8_t* owner_type) {
    TxView v;
    if (!parse_tx(tx, len, &v) || input_index >= v.nin) return ATTR_UNSUPPORTED;
    const InView& in = v.in[input_index];
    Push pushes[kMaxPushes];
    int npush = 0;
    if (!split_pushes(tx + in.script, in.script_len, pushes, &npush)) return ATTR_UNSUPPORTED;
    if (npush < 2) return ATTR_UNSUPPORTED;
    // Two pushes are read as signature and key. Three or more are read as the multisig form, with
    // the redeem script last.
    if (npush == 2)
        return attribute_key_hash(v, input_index, pushes[0], pushes[1], owner, owner_type);
    return attribute_multisig(v, input_index, pushes, npush, owner, owner_type);
}

namespace {

// Cheap test that a carrier payload might decode with this magic, so that
// the common transaction without name operations costs one pass and no
// decoding.
bool may_decode(const ParsedTxOut& o, const uint8_t magic[2]) {
    // Matching requires a first payload byte of 0xff, then both magic bytes, then a fourth byte
    // from 1 to 15.
    const uint8_t* pl = nullptr;
    size_t n = 0;
    if (!idx_op_return_payload(o.script, static_cast<size_t>(o.script_len), &pl, &n)) return false;
    return n >= 4 && pl[0] == 0xff && pl[1] == magic[0] && pl[2] == magic[1] && pl[3] >= 1 &&
           pl[3] <= 15;
}

}  // namespace

int idx_registry_tx(const uint8_t magic[2], const ParsedTx* tx, uint32_t tx_index,
                    RegistryTx* out) {
    if (tx == nullptr || out == nullptr) return 0;
    bool any = false;
    // This cheap scan stops at the first possible carrier. A transaction with none returns before
    // anything in out is touched.
    for (int32_t i = 0; i < tx->output_count && !any; i++) any = may_decode(tx->outputs[i], magic);
    if (!any) return 0;

    RegistryTx& rtx = *out;
    rtx.tx_index = tx_index;
    // Input 0 is always examined. Carriers can add the inputs they name, but only those with
    // indexes below the input count.
    bool examine[256] = {};
    examine[0] = true;
    const uint32_t nin = tx->input_count > 0 ? static_cast<uint32_t>(tx->input_count) : 0;
    auto mark = [&](uint8_t idx) {
        if (idx < nin) examine[idx] = true;
    };

    // One carrier decode buffer: a Carrier holds a full selection bitmap.
    auto k = std::make_unique<Carrier>();
    for (int32_t i = 0; i < tx->output_count; i++) {
        const ParsedTxOut& o = tx->outputs[i];
        const uint8_t* pl = nullptr;
        size_t n = 0;
        if (idx_op_return_payload(o.script, static_cast<size_t>(o.script_len), &pl, &n)) {
            // An undecodable payload adds neither a carrier nor a payee.
            if (!sm_decode_payload(pl, n, magic, k.get())) continue;
            k->amount = o.value;
            k->out_index = static_cast<uint32_t>(o.index);
            if (k->op == SM_OP_AS) mark(k->actor_input);
            if (k->op == SM_OP_TRADE) {
                mark(k->trade_a);
                mark(k->trade_b);
            }
            // The copy takes the whole Carrier, including amount and out_index, which are set from
            // the output just above.
            std::memcpy(sm_tx_carrier(&rtx), k.get(), sizeof(Carrier));
            continue;
        }
        Hash160 h;
        int kind = 0;
        if (idx_script_payee(o.script, static_cast<size_t>(o.script_len), &h, &kind)) {
            RegistryPayee* p = sm_tx_out(&rtx);
            p->hash = h;
            p->type = static_cast<uint8_t>(kind);
            p->value = o.value;
            p->out_index = static_cast<uint32_t>(o.index);
        }
    }
    // may_decode can pass while every real decode fails. In that case everything added so far is
    // released and nothing is reported.
    if (rtx.n_carriers == 0) {
        sm_tx_free(&rtx);
        return 0;
    }

    for (uint32_t i = 0; i < nin; i++) {
        // A slot is added for every input, even unexamined ones, so slot i always belongs to input
        // i.
        RegistryTxInput* in = sm_tx_input(&rtx);
        if (i >= 256 || !examine[i]) continue;
        Hash160 owner;
        uint8_t type = 0;
        // Any result other than ATTR_OK leaves the input unattributed without failing the
        // transaction.
        if (idx_attribute(tx->raw, static_cast<size_t>(tx->size), i, &owner, &type) == ATTR_OK) {
            in->attributed = 1;
            in->owner = owner;
            in->owner_type = type;
        }
    }
    return 1;
}

int idx_adapt_tx(Registry* reg, const ParsedTx* tx, uint32_t tx_index) {
    if (reg == nullptr) return 0;
    RegistryTx rtx;
    // The RegistryTx is freed only after sm_apply_tx has consumed it. When nothing is found,
    // idx_registry_tx has already released its own allocations.
    if (!idx_registry_tx(reg->magic, tx, tx_index, &rtx)) return 0;
    sm_apply_tx(reg, &rtx);
    sm_tx_free(&rtx);
    return 1;
}
