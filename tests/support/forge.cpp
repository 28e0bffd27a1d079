/*
 * Builds deterministic chain data for tests: keys derived from numbered labels, standard scripts
 * and pushes, signed transactions, blocks linked into a chain, name-operation payloads, and
 * merged-mining proof records. A ForgeTx collects inputs and outputs through chained calls;
 * build() derives any missing prevouts, signs each input against a legacy-style sighash and
 * serializes the result. ForgeChain puts a forged coinbase in front of each transaction list and
 * links each new block to the previous block's hash. forge_auxpow wraps an 80-byte header in a
 * proof record and returns offsets into it so a test can alter chosen fields.
 */
#include "forge.h"

#include <secp256k1.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chain/coins.h"
#include "chain/pow.h"

namespace {

using B = ForgeBytes;

// One context is created on first use and kept for the whole process; every key, parse and sign
// call in this file goes through it.
secp256k1_context* ctx() {
    static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    return c;
}

constexpr uint8_t kOrder[32] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

// Out of line: inlined vector growth after brace-initialised headers trips
// false array-bounds warnings in optimised builds.
[[gnu::noinline]] void append(B& out, const uint8_t* p, size_t n) {
    // A zero length returns early, so a null pointer with n == 0 never reaches memcpy.
    if (n == 0) return;
    const size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, p, n);
}
void append(B& out, const B& b) { append(out, b.data(), b.size()); }
void append(B& out, const std::string& s) {
    append(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Double SHA-256 of the whole buffer; used here for txids, derived prevouts and sighashes.
Hash256 sha256d_of(const B& b) {
    Hash256 h;
    idx_sha256d(b.data(), b.size(), h.data());
    return h;
}

// Minimal big-endian integer for DER: strip leading zeros, add a sign byte
// when the top bit is set.
B der_int(const uint8_t v[32]) {
    // The loop stops at index 31, so an all-zero value still yields the single byte 0x00. Example:
    // 00 00 80 … strips two bytes, then gets a 0x00 prefix because 0x80 has the top bit set,
    // giving 31 bytes.
    size_t i = 0;
    while (i < 31 && v[i] == 0) i++;
    B out;
    if (v[i] & 0x80) out.push_back(0);
    append(out, v + i, 32 - i);
    return out;
}

// Every name payload starts with 0xff, the first two bytes of the magic string, and the operation
// code; the magic must hold at least two characters.
B header(uint8_t op, const char* magic) {
    return B{0xff, static_cast<uint8_t>(magic[0]), static_cast<uint8_t>(magic[1]), op};
}

// Writes the low 40 bits little-endian; anything above bit 39 is dropped.
void put_u40(B& out, uint64_t v) {
    for (int i = 0; i < 5; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Serialises with the given signature scripts in place of the inputs' own.
B serialize(const ForgeTx& tx, const std::vector<B>& scripts, const std::vector<Hash256>& prev) {
    // Inputs are written with prev[i] and scripts[i] in place of the inputs' own data, so both
    // vectors must have one entry per input. The same routine produces the sighash preimage and
    // the final transaction.
    B out;
    forge_put_u32(out, static_cast<uint32_t>(tx.version));
    forge_put_varint(out, tx.inputs.size());
    for (size_t i = 0; i < tx.inputs.size(); i++) {
        append(out, prev[i].data(), 32);
        forge_put_u32(out, tx.inputs[i].prev_index);
        forge_put_varint(out, scripts[i].size());
        append(out, scripts[i]);
        forge_put_u32(out, tx.inputs[i].sequence);
    }
    forge_put_varint(out, tx.outputs.size());
    for (const ForgeOutput& o : tx.outputs) {
        forge_put_u64(out, static_cast<uint64_t>(o.value));
        forge_put_varint(out, o.script.size());
        append(out, o.script);
    }
    forge_put_u32(out, tx.locktime);
    return out;
}

// Prevouts: explicit ones as given, the others derived from the salt, the
// input position and the outputs.
std::vector<Hash256> prevouts(const ForgeTx& tx) {
    // The outputs are serialized once and appended to every derived seed, so a change to any
    // output changes every derived prevout.
    B outs;
    for (const ForgeOutput& o : tx.outputs) {
        forge_put_u64(outs, static_cast<uint64_t>(o.value));
        append(outs, o.script);
    }
    std::vector<Hash256> prev(tx.inputs.size());
    for (size_t i = 0; i < tx.inputs.size(); i++) {
        const ForgeInput& in = tx.inputs[i];
        if (in.has_prev) {
            prev[i] = in.prev_txid;
            continue;
        }
        // The seed mixes the salt, the input position and the key, redeem script or raw script, so
        // two inputs of one transaction, or two otherwise equal transactions with different salts,
        // never share a derived prevout.
        B seed;
        append(seed, std::string("forge-prev"));
        forge_put_u64(seed, tx.salt);
        forge_put_u32(seed, static_cast<uint32_t>(i));
        if (in.kind == ForgeInput::KEY) append(seed, in.key.pub);
        if (in.kind == ForgeInput::MULTISIG) append(seed, in.ms.redeem);
        if (in.kind == ForgeInput::RAW) append(seed, in.script_sig);
        append(seed, outs);
        prev[i] = sha256d_of(seed);
    }
    return prev;
}

Hash256 sighash_with(const ForgeTx& tx, const std::vector<Hash256>& prev, size_t index,
                     const B& code, uint32_t hashtype) {
    // Every input script is emptied except the one being signed, which holds the script code. The
    // hashtype is then appended as four little-endian bytes and the whole buffer is double-hashed.
    std::vector<B> scripts(tx.inputs.size());
    scripts[index] = code;
    B pre = serialize(tx, scripts, prev);
    forge_put_u32(pre, hashtype);
    return sha256d_of(pre);
}

B sign(const uint8_t secret[32], const Hash256& digest, uint8_t hashtype, bool high_s) {
    secp256k1_ecdsa_signature sig;
    // With a null nonce function the library's default deterministic nonce is used, so the same
    // key and digest always give the same signature and the built transaction bytes stay
    // reproducible.
    int ok = secp256k1_ecdsa_sign(ctx(), &sig, digest.data(), secret, nullptr, nullptr);
    assert(ok == 1);
    (void)ok;
    uint8_t rs[64];
    secp256k1_ecdsa_signature_serialize_compact(ctx(), rs, &sig);
    // The library returns a low-S signature; when high_s is set, s is replaced by its complement
    // so the high-S form of the same signature can be produced on purpose.
    if (high_s) forge_negate_s(rs + 32);
    return forge_der(rs, rs + 32, hashtype);
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys

ForgeKey forge_key(int n, bool compressed) {
    ForgeKey k;
    // The secret is the SHA-256 of "forge-key-" plus n, so forge_key(n) returns the same key in
    // every run. The assert fires if that hash is not accepted as a secret key.
    std::string label = "forge-key-" + std::to_string(n);
    sha256(label.data(), label.size(), k.secret);
    secp256k1_pubkey pk;
    int ok = secp256k1_ec_pubkey_create(ctx(), &pk, k.secret);
    assert(ok == 1);
    (void)ok;
    // The length chosen here also selects the serialization flag below, and the hash160 is taken
    // over those bytes, so the compressed and uncompressed forms of one key pay to different
    // hashes.
    size_t len = compressed ? 33 : 65;
    k.pub.resize(len);
    secp256k1_ec_pubkey_serialize(ctx(), k.pub.data(), &len, &pk,
                                  compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    hash160(k.pub.data(), k.pub.size(), k.hash.data());
    return k;
}

ForgeMultisig forge_multisig(int m, const std::vector<ForgeKey>& keys) {
    ForgeMultisig ms;
    ms.m = m;
    // The threshold is written as the single byte 0x50 + m; the key count is written the same way
    // after the keys.
    ms.redeem.push_back(static_cast<uint8_t>(0x50 + m));
    for (const ForgeKey& k : keys) {
        ForgeKey c = k;
        // Uncompressed keys are reparsed and reserialized in 33 bytes, and their hash is
        // recomputed to match, because each key is pushed below with the fixed 0x21 length prefix.
        if (c.pub.size() == 65) {  // multisig keys are pushed compressed
            secp256k1_pubkey pk;
            int ok = secp256k1_ec_pubkey_parse(ctx(), &pk, c.pub.data(), c.pub.size());
            assert(ok == 1);
            (void)ok;
            size_t len = 33;
            c.pub.assign(33, 0);
            secp256k1_ec_pubkey_serialize(ctx(), c.pub.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
            hash160(c.pub.data(), 33, c.hash.data());
        }
        ms.redeem.push_back(0x21);
        append(ms.redeem, c.pub);
        ms.keys.push_back(c);
    }
    ms.redeem.push_back(static_cast<uint8_t>(0x50 + keys.size()));
    ms.redeem.push_back(0xae);
    // ms.hash is the hash160 of the finished redeem script, the value to pass to pay_script.
    hash160(ms.redeem.data(), ms.redeem.size(), ms.hash.data());
    return ms;
}

// ---------------------------------------------------------------------------
// Scripts and encodings

ForgeBytes forge_p2pkh_script(const Hash160& h) {
    // The 20-byte hash is placed between the pay-to-pubkey-hash opcodes; build() uses this same
    // script as the script code when signing a KEY input.
    B s{0x76, 0xa9, 0x14};
    append(s, h.data(), 20);
    s.push_back(0x88);
    s.push_back(0xac);
    return s;
}

ForgeBytes forge_p2sh_script(const Hash160& h) {
    B s{0xa9, 0x14};
    append(s, h.data(), 20);
    s.push_back(0x87);
    return s;
}

ForgeBytes forge_push(const ForgeBytes& data) {
    B s;
    const size_t n = data.size();
    // An empty push is the single opcode 0x00, with no length byte.
    if (n == 0) {
        s.push_back(0x00);
        return s;
    }
    // Lengths up to 75 use a one-byte direct push, 76 to 255 use 0x4c with one length byte, and
    // larger lengths use 0x4d with two little-endian length bytes. Example: 300 bytes become 4d 2c
    // 01 followed by the data.
    if (n <= 75) {
        s.push_back(static_cast<uint8_t>(n));
    } else if (n <= 255) {
        s.push_back(0x4c);
        s.push_back(static_cast<uint8_t>(n));
    } else {
        assert(n <= 0xffff);
        s.push_back(0x4d);
        s.push_back(static_cast<uint8_t>(n));
        s.push_back(static_cast<uint8_t>(n >> 8));
    }
    append(s, data);
    return s;
}

ForgeBytes forge_op_return(const ForgeBytes& payload) {
    B s{0x6a};
    // An empty payload gives a bare 0x6a script with no push after it.
    if (!payload.empty()) append(s, forge_push(payload));
    return s;
}

ForgeBytes forge_der(const uint8_t r[32], const uint8_t s[32], uint8_t hashtype) {
    B rb = der_int(r), sb = der_int(s);
    // The sequence length byte counts both integer parts plus their two tag and length bytes.
    // Example: a 32-byte r and a 33-byte s give 32 + 33 + 4 = 69. The hashtype byte is appended
    // after the sequence and is not counted in it.
    B out{0x30, static_cast<uint8_t>(rb.size() + sb.size() + 4), 0x02,
          static_cast<uint8_t>(rb.size())};
    append(out, rb);
    out.push_back(0x02);
    out.push_back(static_cast<uint8_t>(sb.size()));
    append(out, sb);
    out.push_back(hashtype);
    return out;
}

void forge_negate_s(uint8_t s[32]) {
    // Computes kOrder − s in place as a big-endian subtraction from byte 31 up, carrying a borrow.
    // s is assumed not to exceed kOrder.
    int borrow = 0;
    for (int i = 31; i >= 0; i--) {
        int d = kOrder[i] - s[i] - borrow;
        borrow = d < 0;
        s[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
    }
}

void forge_put_varint(ForgeBytes& out, uint64_t v) {
    // Values below 0xfd take one byte; 0xfd is followed by 2 bytes, 0xfe by 4 and 0xff by 8, all
    // little-endian. Example: 300 becomes fd 2c 01.
    if (v < 0xfd) {
        out.push_back(static_cast<uint8_t>(v));
    } else if (v <= 0xffff) {
        out.push_back(0xfd);
        for (int i = 0; i < 2; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    } else if (v <= 0xffffffffu) {
        out.push_back(0xfe);
        forge_put_u32(out, static_cast<uint32_t>(v));
    } else {
        out.push_back(0xff);
        forge_put_u64(out, v);
    }
}

void forge_put_u32(ForgeBytes& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void forge_put_u64(ForgeBytes& out, uint64_t v) {
    for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

ForgeBytes forge_hex(const std::string& hex) {
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Malformed hex aborts the process instead of returning partial bytes, so a typo in a test's
    // fixture fails at once.
    if (hex.size() % 2 != 0) {
        std::fprintf(stderr, "forge_hex: odd length\n");
        std::abort();
    }
    B out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); i++) {
        int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            std::fprintf(stderr, "forge_hex: bad digit\n");
            std::abort();
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string forge_to_hex(const ForgeBytes& bytes) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(d[b >> 4]);
        s.push_back(d[b & 15]);
    }
    return s;
}

Hash256 forge_hash_from_display(const std::string& hex) {
    B b = forge_hex(hex);
    assert(b.size() == 32);
    Hash256 h;
    // Display order is the byte reverse of the stored hash, so byte 0 of the result is the last
    // byte parsed.
    for (size_t i = 0; i < 32; i++) h[i] = b[31 - i];
    return h;
}

// ---------------------------------------------------------------------------
// Payloads

Hash256 forge_commitment(const Hash256& secret, const std::string& name, const Hash160& claimant) {
    B pre;
    append(pre, secret.data(), 32);
    append(pre, name);
    append(pre, claimant.data(), 20);
    Hash256 h;
    // A single SHA-256 over secret, name and claimant with no separators or lengths; the claim
    // payload below carries the same secret and name.
    sha256(pre.data(), pre.size(), h.data());
    return h;
}

ForgeBytes forge_bitmap(const std::vector<int>& bits, size_t min_bytes) {
    // Bit j sets bit j % 8 of byte j / 8, lowest bit first, and the buffer grows as needed above
    // min_bytes. Example: bits {0, 9} with min_bytes 1 give 01 02.
    B out(min_bytes, 0);
    for (int j : bits) {
        size_t byte = static_cast<size_t>(j) / 8;
        if (out.size() <= byte) out.resize(byte + 1, 0);
        out[byte] |= static_cast<uint8_t>(1u << (j % 8));
    }
    return out;
}

ForgeBytes forge_payload(uint8_t op, const ForgeBytes& body, const char* magic) {
    B p = header(op, magic);
    append(p, body);
    return p;
}

ForgeBytes forge_renewname(const std::string& name, const char* magic) {
    B p = header(1, magic);
    append(p, name);
    return p;
}

ForgeBytes forge_transfername(const Hash160& to, const std::string& name, const char* magic) {
    B p = header(2, magic);
    append(p, to.data(), 20);
    append(p, name);
    return p;
}

ForgeBytes forge_commit(const Hash256& commitment, const char* magic) {
    B p = header(3, magic);
    append(p, commitment.data(), 32);
    return p;
}

ForgeBytes forge_claim(const Hash256& secret, const std::string& name, const char* magic) {
    B p = header(4, magic);
    append(p, secret.data(), 32);
    append(p, name);
    return p;
}

// The short form carries only the header. The overload below adds a 5-byte guard and a bitmap.
ForgeBytes forge_renew(const char* magic) { return header(5, magic); }

ForgeBytes forge_renew(uint64_t guard, const ForgeBytes& bitmap, const char* magic) {
    B p = header(5, magic);
    put_u40(p, guard);
    append(p, bitmap);
    return p;
}

ForgeBytes forge_transfer(const Hash160& to, const char* magic) {
    B p = header(6, magic);
    append(p, to.data(), 20);
    return p;
}

ForgeBytes forge_transfer(const Hash160& to, uint64_t guard, const ForgeBytes& bitmap,
                          const char* magic) {
    B p = header(6, magic);
    append(p, to.data(), 20);
    put_u40(p, guard);
    append(p, bitmap);
    return p;
}

ForgeBytes forge_sell(uint64_t price, uint32_t duration, const std::string& name,
                      const char* magic) {
    B p = header(7, magic);
    forge_put_u64(p, price);
    forge_put_u32(p, duration);
    append(p, name);
    return p;
}

ForgeBytes forge_reserve(const std::string& name, const char* magic) {
    B p = header(8, magic);
    append(p, name);
    return p;
}

ForgeBytes forge_settle(const std::string& name, const char* magic) {
    B p = header(9, magic);
    append(p, name);
    return p;
}

ForgeBytes forge_release(uint64_t guard, const ForgeBytes& bitmap, const char* magic) {
    B p = header(10, magic);
    put_u40(p, guard);
    append(p, bitmap);
    return p;
}

ForgeBytes forge_releasename(const std::string& name, const char* magic) {
    B p = header(11, magic);
    append(p, name);
    return p;
}

ForgeBytes forge_sellto(uint64_t price, const Hash160& buyer, const std::string& name,
                        const char* magic) {
    B p = header(12, magic);
    forge_put_u64(p, price);
    append(p, buyer.data(), 20);
    append(p, name);
    return p;
}

ForgeBytes forge_pay(const std::string& name, const char* magic) {
    B p = header(13, magic);
    append(p, name);
    return p;
}

ForgeBytes forge_as(uint8_t input_index, const char* magic) {
    B p = header(14, magic);
    p.push_back(input_index);
    return p;
}

// The two names are joined with a single comma, so a name that itself contains a comma changes how
// the payload splits.
ForgeBytes forge_trade(uint8_t input_a, uint8_t input_b, const std::string& name_a,
                       const std::string& name_b, const char* magic) {
    B p = header(15, magic);
    p.push_back(input_a);
    p.push_back(input_b);
    append(p, name_a);
    p.push_back(',');
    append(p, name_b);
    return p;
}

// ---------------------------------------------------------------------------
// Transactions

ForgeTx& ForgeTx::spend_key(const ForgeKey& k) {
    // The input keeps its default prevout fields; build() derives a prevout for it unless
    // prevout() is called right after.
    ForgeInput in;
    in.kind = ForgeInput::KEY;
    in.key = k;
    inputs.push_back(std::move(in));
    return *this;
}

ForgeTx& ForgeTx::spend_multisig(const ForgeMultisig& ms, std::vector<int> signers) {
    ForgeInput in;
    in.kind = ForgeInput::MULTISIG;
    in.ms = ms;
    // With no signers given, keys 0 through m − 1 sign, in key order.
    if (signers.empty())
        for (int i = 0; i < ms.m; i++) signers.push_back(i);
    in.signers = std::move(signers);
    inputs.push_back(std::move(in));
    return *this;
}

ForgeTx& ForgeTx::spend_raw(const ForgeBytes& script_sig) {
    ForgeInput in;
    in.kind = ForgeInput::RAW;
    in.script_sig = script_sig;
    inputs.push_back(std::move(in));
    return *this;
}

ForgeTx& ForgeTx::prevout(const Hash256& txid, uint32_t index) {
    // Applies to the most recently added input, so it must follow the spend_* call it belongs to.
    assert(!inputs.empty());
    inputs.back().prev_txid = txid;
    inputs.back().prev_index = index;
    inputs.back().has_prev = true;
    return *this;
}

ForgeTx& ForgeTx::pay_key(const Hash160& h, int64_t value) {
    return output(forge_p2pkh_script(h), value);
}

ForgeTx& ForgeTx::pay_script(const Hash160& h, int64_t value) {
    return output(forge_p2sh_script(h), value);
}

ForgeTx& ForgeTx::carrier(const ForgeBytes& payload, int64_t value) {
    return output(forge_op_return(payload), value);
}

ForgeTx& ForgeTx::output(const ForgeBytes& script, int64_t value) {
    outputs.push_back(ForgeOutput{value, script});
    return *this;
}

Hash256 forge_sighash(const ForgeTx& tx, size_t index, const ForgeBytes& script_code,
                      uint32_t hashtype) {
    // Derives prevouts exactly as build() does, so a signature made outside with this digest
    // matches what build() would serialize.
    return sighash_with(tx, prevouts(tx), index, script_code, hashtype);
}

ForgeBytes ForgeTx::build() const {
    // The prevouts are computed once from the outputs and reused for every input's sighash and for
    // the final bytes, so all signatures commit to the same prevouts.
    const std::vector<Hash256> prev = prevouts(*this);
    std::vector<B> scripts(inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
        const ForgeInput& in = inputs[i];
        switch (in.kind) {
            case ForgeInput::RAW:
                scripts[i] = in.script_sig;
                break;
            case ForgeInput::KEY: {
                Hash256 d = sighash_with(*this, prev, i, forge_p2pkh_script(in.key.hash), in.hashtype);
                append(scripts[i], forge_push(sign(in.key.secret, d, in.hashtype, in.high_s)));
                append(scripts[i], forge_push(in.key.pub));
                break;
            }
            case ForgeInput::MULTISIG: {
                // The redeem script holds no signature pushes, so it is the
                // script code as it is.
                Hash256 d = sighash_with(*this, prev, i, in.ms.redeem, in.hashtype);
                // The leading 0x00 is the extra stack element that multisig checking consumes,
                // placed before the signatures.
                scripts[i].push_back(0x00);
                for (int k : in.signers) {
                    assert(k >= 0 && static_cast<size_t>(k) < in.ms.keys.size());
                    append(scripts[i],
                           forge_push(sign(in.ms.keys[k].secret, d, in.hashtype, in.high_s)));
                }
                append(scripts[i], forge_push(in.ms.redeem));
                break;
            }
        }
    }
    return serialize(*this, scripts, prev);
}

// Rebuilds and re-signs on every call; the result stays the same only because signing is
// deterministic.
Hash256 ForgeTx::txid() const { return sha256d_of(build()); }

// ---------------------------------------------------------------------------
// Blocks

ForgeBytes forge_coinbase(int64_t height, int64_t value, const Hash160& payee) {
    // Height as a minimal little-endian script number, then a tag.
    B num;
    // Height 0 produces no bytes and is written as 0x00 below. A top byte with bit 0x80 set gets a
    // 0x00 appended so the number stays positive. Example: height 128 becomes the push 02 80 00.
    for (uint64_t h = static_cast<uint64_t>(height); h; h >>= 8) num.push_back(static_cast<uint8_t>(h));
    if (!num.empty() && (num.back() & 0x80)) num.push_back(0);
    B script;
    if (num.empty()) {
        script.push_back(0x00);
    } else {
        append(script, forge_push(num));
    }
    append(script, forge_push(B{'f', 'o', 'r', 'g', 'e'}));

    B tx;
    forge_put_u32(tx, 1);
    forge_put_varint(tx, 1);
    // The coinbase input spends the null outpoint: 32 zero bytes, then index 0xffffffff.
    tx.insert(tx.end(), 32, 0x00);
    forge_put_u32(tx, 0xffffffff);
    forge_put_varint(tx, script.size());
    append(tx, script);
    forge_put_u32(tx, 0xffffffff);
    forge_put_varint(tx, 1);
    forge_put_u64(tx, static_cast<uint64_t>(value));
    B pay = forge_p2pkh_script(payee);
    forge_put_varint(tx, pay.size());
    append(tx, pay);
    forge_put_u32(tx, 0);
    return tx;
}

Hash256 forge_merkle_root(const std::vector<Hash256>& txids) {
    // An empty list returns the zero hash. An odd level pairs its last hash with itself. Example:
    // three txids hash to (a,b) and (c,c), then those two to the root.
    if (txids.empty()) return Hash256{};
    std::vector<Hash256> level = txids;
    while (level.size() > 1) {
        std::vector<Hash256> next;
        for (size_t i = 0; i < level.size(); i += 2) {
            const Hash256& a = level[i];
            const Hash256& b = i + 1 < level.size() ? level[i + 1] : level[i];
            uint8_t cat[64];
            std::memcpy(cat, a.data(), 32);
            std::memcpy(cat + 32, b.data(), 32);
            Hash256 h;
            idx_sha256d(cat, 64, h.data());
            next.push_back(h);
        }
        level.swap(next);
    }
    return level[0];
}

ForgeBytes forge_block(const Hash256& prev_hash, uint32_t time, const std::vector<ForgeBytes>& txs,
                       int32_t version, uint32_t bits, uint32_t nonce) {
    std::vector<Hash256> ids;
    ids.reserve(txs.size());
    for (const B& t : txs) ids.push_back(sha256d_of(t));
    Hash256 root = forge_merkle_root(ids);
    B blk;
    forge_put_u32(blk, static_cast<uint32_t>(version));
    append(blk, prev_hash.data(), 32);
    append(blk, root.data(), 32);
    forge_put_u32(blk, time);
    forge_put_u32(blk, bits);
    forge_put_u32(blk, nonce);
    forge_put_varint(blk, txs.size());
    for (const B& t : txs) append(blk, t);
    return blk;
}

Hash256 forge_block_hash(const ForgeBytes& block) {
    // The block hash covers only the 80-byte header, never the transactions.
    assert(block.size() >= 80);
    Hash256 h;
    idx_sha256d(block.data(), 80, h.data());
    return h;
}

ForgeChain::ForgeChain(const Hash256& start_hash, int64_t start_height, uint32_t start_time)
    : tip(start_hash), height(start_height), time(start_time) {}

ForgeChain ForgeChain::regtest() {
    const CoinProfile* p = idx_coin_by_name("regtest");
    assert(p != nullptr);
    return ForgeChain(p->start_hash, p->start_height, 1296688602u);
}

const ForgeBytes& ForgeChain::add_block(const std::vector<ForgeTx>& txs) {
    std::vector<B> raw;
    raw.reserve(txs.size());
    for (const ForgeTx& t : txs) raw.push_back(t.build());
    return add_block_raw(raw);
}

const ForgeBytes& ForgeChain::add_block_raw(const std::vector<ForgeBytes>& txs) {
    std::vector<B> all;
    all.reserve(txs.size() + 1);
    // The coinbase pays coinbase_value to miner at the next height, ahead of the given
    // transactions.
    all.push_back(forge_coinbase(height + 1, coinbase_value, miner));
    all.insert(all.end(), txs.begin(), txs.end());
    const uint32_t t = time + spacing;
    // Bit 0x100 of version is always cleared before the header is written. The returned reference
    // points into blocks and is invalidated when a later call grows the vector.
    blocks.push_back(forge_block(tip, t, all, version & ~0x100, bits, 0));
    tip = forge_block_hash(blocks.back());
    height += 1;
    time = t;
    return blocks.back();
}

void ForgeChain::add_empty(int n) {
    for (int i = 0; i < n; i++) add_block_raw({});
}

// ---------------------------------------------------------------------------
// Merged mining

namespace {

// The merkle branch evaluated the plain way: at each level the running hash
// is the right half when the index bit is set.
void fold_branch(uint8_t hash[32], const B& branch, uint32_t index) {
    // Each 32-byte branch entry is one level; the bits of index are read from the lowest up.
    // Example: index 2 with two entries gives H(hash‖b0), then H(b1‖that).
    for (size_t at = 0; at < branch.size(); at += 32) {
        B pair;
        if (index & 1) {
            append(pair, branch.data() + at, 32);
            append(pair, hash, 32);
        } else {
            append(pair, hash, 32);
            append(pair, branch.data() + at, 32);
        }
        idx_sha256d(pair.data(), pair.size(), hash);
        index >>= 1;
    }
}

// 1 when the 32-byte hash (byte 31 most significant) is at most the target
// of the compact `bits`: mantissa times 256^(exponent - 3).
bool meets(const uint8_t hash[32], uint32_t bits) {
    uint8_t target[32] = {};
    const int exponent = int(bits >> 24);
    // Byte i of the mantissa goes to target byte exponent − 3 + i; positions outside 0..31 are
    // dropped. Example: bits 0x03123456 set target[0..2] to 56 34 12. The comparison then runs
    // from byte 31 down, and equality counts as meeting.
    const uint32_t mantissa = bits & 0x007fffff;
    for (int i = 0; i < 3; i++) {
        const int at = exponent - 3 + i;
        if (at >= 0 && at < 32) target[at] = uint8_t(mantissa >> (8 * i));
    }
    for (int i = 31; i >= 0; i--)
        if (hash[i] != target[i]) return hash[i] < target[i];
    return true;
}

}  // namespace

ForgeAux forge_auxpow(const uint8_t header[80], const ForgeAuxPlan& s) {
    const uint32_t version = uint32_t(header[0]) | uint32_t(header[1]) << 8 |
                             uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
    const uint32_t bits = uint32_t(header[72]) | uint32_t(header[73]) << 8 |
                          uint32_t(header[74]) << 16 | uint32_t(header[75]) << 24;
    // Version and bits are read little-endian from header bytes 0–3 and 72–75; the chain id is the
    // upper 16 bits of the version.
    const uint32_t chain_id = version >> 16;

    // Our block's place in the merged-mining tree follows from the nonce and
    // the chain id.
    B chain_branch;
    // Chain branch levels are filler hashes of byte 0x40 + level; only their count and the index
    // matter to the fold.
    for (int i = 0; i < s.chain_depth; i++) chain_branch.insert(chain_branch.end(), 32, uint8_t(0x40 + i));
    const uint32_t size = uint32_t(1) << s.chain_depth;
    // The slot is two rounds of the same multiply-and-add over the merge-mining nonce and the
    // chain id, reduced modulo the tree size; a non-zero slot_shift moves the index off that slot.
    // With chain_depth 0 the size is 1 and the index is always 0.
    uint32_t slot = s.mm_nonce * 1103515245u + 12345u;
    slot += chain_id;
    slot = slot * 1103515245u + 12345u;
    const uint32_t index = (slot % size + uint32_t(s.slot_shift)) % size;
    uint8_t root[32];
    idx_sha256d(header, 80, root);
    fold_branch(root, chain_branch, index);

    B script = s.before;
    if (s.marker) append(script, B{0xfa, 0xbe, 0x6d, 0x6d});
    append(script, s.between);
    // The folded root is written with byte 31 first, after the optional marker bytes and the
    // before and between fields.
    for (int i = 31; i >= 0; i--) script.push_back(root[i]);  // reversed
    if (s.size_nonce) {
        // A negative s.size writes the real tree size; any other value is written as given.
        forge_put_u32(script, s.size >= 0 ? uint32_t(s.size) : size);
        forge_put_u32(script, s.mm_nonce);
    }
    append(script, s.after);

    // Parent coinbase: inputs and outputs as both serializations share them.
    B ins;
    forge_put_varint(ins, 1 + uint64_t(s.extra_inputs));
    ins.insert(ins.end(), 32, 0);
    forge_put_u32(ins, 0xffffffff);
    const size_t script_len_at = ins.size();
    forge_put_varint(ins, script.size());
    append(ins, script);
    forge_put_u32(ins, 0xffffffff);
    for (uint32_t i = 0; i < s.extra_inputs; i++) {
        // Each extra input spends a 0x55-filled txid at index i, and its script is the one byte
        // 0x51 after a length of 1.
        ins.insert(ins.end(), 32, 0x55);
        forge_put_u32(ins, i);
        append(ins, B{0x01, 0x51});
        forge_put_u32(ins, 0xffffffff);
    }
    B outs;
    forge_put_varint(outs, s.outputs);
    for (uint32_t i = 0; i < s.outputs; i++) {
        forge_put_u64(outs, 10000000000);
        // Each output pays a fixed value to a script of 0x51 bytes: one byte long, except the last
        // output, whose length is last_script.
        const size_t n = i + 1 == s.outputs ? s.last_script : 1;
        forge_put_varint(outs, n);
        outs.insert(outs.end(), n, 0x51);
    }
    B plain_tx;
    forge_put_u32(plain_tx, 1);
    append(plain_tx, ins);
    append(plain_tx, outs);
    forge_put_u32(plain_tx, 0);
    uint8_t merkle[32];
    // The merkle leaf is always hashed from the serialization without witness data, even when the
    // stored coinbase below carries witness data.
    idx_sha256d(plain_tx.data(), plain_tx.size(), merkle);  // the txid: never the witness form

    B tx;
    forge_put_u32(tx, 1);
    // The witness form puts marker and flag bytes 00 01 after the version; ins_at records the
    // shift this causes so offsets inside ins stay correct.
    if (s.witness) append(tx, B{0x00, 0x01});
    const size_t ins_at = tx.size();
    append(tx, ins);
    append(tx, outs);
    const size_t witness_at = tx.size();
    if (s.witness) {
        // The first input gets witness_items items of witness_item zero bytes each, and every
        // extra input gets an empty witness.
        forge_put_varint(tx, s.witness_items);
        for (uint32_t k = 0; k < s.witness_items; k++) {
            forge_put_varint(tx, s.witness_item);
            tx.insert(tx.end(), s.witness_item, 0x00);
        }
        for (uint32_t i = 0; i < s.extra_inputs; i++) tx.push_back(0);
    }
    const size_t lock_at = tx.size();
    forge_put_u32(tx, 0);

    B cb_branch;
    for (int i = 0; i < s.cb_depth; i++) cb_branch.insert(cb_branch.end(), 32, uint8_t(0x60 + i));
    // Index 0 keeps the coinbase hash on the left at every level; the record below stores the same
    // index 0.
    fold_branch(merkle, cb_branch, 0);

    B parent;
    // The parent header has fixed filler: a 0x33-filled previous hash, fixed time and bits fields,
    // and a zero nonce unless grinding is on.
    forge_put_u32(parent, s.parent_chain << 16 | 4);
    parent.insert(parent.end(), 32, 0x33);
    append(parent, merkle, 32);
    forge_put_u32(parent, 1700000001);
    forge_put_u32(parent, 0x1d00ffff);
    forge_put_u32(parent, 0);
    // With grind set, the nonce rises until the scrypt hash of the parent header meets the child
    // header's bits, so the cost grows with the difficulty those bits encode. Without grind the
    // nonce stays 0.
    for (uint32_t nonce = 0; s.grind; nonce++) {
        for (int i = 0; i < 4; i++) parent[76 + i] = uint8_t(nonce >> (8 * i));
        uint8_t h[32];
        scrypt_r1p1(parent.data(), h);
        if (meets(h, bits)) break;
    }

    ForgeAux a;
    append(a.rec, header, 80);
    // The offsets index a.rec. Offsets inside the coinbase are cb_off plus their position in tx,
    // and the script length offset adds the position inside ins as well.
    a.cb_off = a.rec.size();
    a.script_len_off = a.cb_off + ins_at + script_len_at;
    a.vout_off = a.cb_off + ins_at + ins.size();
    a.witness_off = a.cb_off + witness_at;
    a.lock_off = a.cb_off + lock_at;
    append(a.rec, tx);
    // The record holds the child header, the coinbase, a zero parent hash, the coinbase branch
    // with index 0, the chain branch with its index, and the parent header, in that order.
    a.rec.insert(a.rec.end(), 32, 0x00);  // parent block hash, not checked
    a.cb_branch_off = a.rec.size();
    forge_put_varint(a.rec, uint64_t(s.cb_depth));
    append(a.rec, cb_branch);
    a.cb_index_off = a.rec.size();
    forge_put_u32(a.rec, 0);
    a.ch_branch_off = a.rec.size();
    forge_put_varint(a.rec, uint64_t(s.chain_depth));
    append(a.rec, chain_branch);
    forge_put_u32(a.rec, index);
    a.parent_off = a.rec.size();
    append(a.rec, parent);
    return a;
}

ForgeBytes forge_merge_mined(const ForgeBytes& block, const ForgeAuxPlan& plan) {
    assert(block.size() >= 80);
    // The proof record stands in for the 80-byte header, and the block's transaction count and
    // transactions follow it unchanged.
    B out = forge_auxpow(block.data(), plan).rec;
    append(out, block.data() + 80, block.size() - 80);
    return out;
}
