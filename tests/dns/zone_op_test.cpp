// Zone operation format: codecs, the name rule, parsing, building and
// delegation certificates.
#include "zone_fixture.h"

using namespace zt;

// Each pair sits at a width boundary: up to 252 takes one byte, up to 0xFFFF three, up to
// 0xFFFFFFFF five, and anything larger nine.
TEST(ZoneOp, VarintMinimalFormAndBounds) {
    struct Case {
        uint64_t v;
        int size;
    } ok[] = {{0, 1}, {252, 1}, {253, 3}, {0xFFFF, 3}, {0x10000, 5}, {0xFFFFFFFFull, 5},
              {0x100000000ull, 9}, {~0ull, 9}};
    for (const auto& c : ok) {
        uint8_t b[9];
        ASSERT_EQ(sp_wvar(b, c.v), c.size) << c.v;
        size_t pos = 0;
        uint64_t got = 0;
        ASSERT_TRUE(sp_rvar(b, c.size, &pos, &got)) << c.v;
        EXPECT_EQ(got, c.v);
        EXPECT_EQ(pos, static_cast<size_t>(c.size));
        // The successful read advanced pos, so it is reset. A failed read must leave pos where it
        // was.
        pos = 0;  // one byte short
        EXPECT_FALSE(sp_rvar(b, c.size - 1, &pos, &got)) << c.v;
        EXPECT_EQ(pos, 0u);
    }
    // Each input decodes to a value that fits a shorter form, read little-endian: 16 and 252 in
    // three bytes, 0xFFFF in five, 0xFFFFFFFF in nine. All must be refused.
    const Bytes bad[] = {{0xFD, 0x10, 0x00},
                         {0xFD, 0xFC, 0x00},
                         {0xFE, 0xFF, 0xFF, 0x00, 0x00},
                         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}};
    for (const auto& b : bad) {
        size_t pos = 0;
        uint64_t got;
        EXPECT_FALSE(sp_rvar(b.data(), b.size(), &pos, &got)) << hex(b.data(), b.size());
    }
    uint8_t le[4];
    sp_wle32(le, 0x11223344);
    EXPECT_EQ(hex(le, 4), "44332211");
    EXPECT_EQ(sp_rle32(le), 0x11223344u);
}

TEST(ZoneOp, NameRule) {
    const struct {
        const char* name;
        bool ok;
    } cases[] = {{"a", true},   {"a-b", true},  {"abc", true},    {"ab-c", true},
                 {"0x", true},  {"-ab", false}, {"ab-", false},   {"xn--abc", false},
                 {"AB", false}, {"a_b", false}, {"a.b", false},   {"", false},
                 {"ab--", false}, {"a--b", true}};
    // The cases show the rule: lowercase letters, digits and inner hyphens, no hyphen at either
    // end, and an "xn--" prefix refused while "--" elsewhere is allowed. "ab--" fails only on its
    // trailing hyphen.
    for (const auto& c : cases) EXPECT_EQ(sp_name_valid(c.name, std::strlen(c.name)), c.ok) << c.name;
    // Length bound: 32 characters pass, 33 fail.
    EXPECT_TRUE(sp_name_valid(std::string(32, 'a').c_str(), 32));
    EXPECT_FALSE(sp_name_valid(std::string(33, 'a').c_str(), 33));
}

TEST(ZoneOp, ParseStructuralRules) {
    const Key k = key(1);
    Raw base;  // clear of "a", no certificate: the smallest operation
    const Bytes smallest = raw(base, &k);
    // 140 bytes, per the field count in raw.
    ASSERT_EQ(smallest.size(), ZONE_OP_MIN);
    ZoneOp op;
    ASSERT_TRUE(sp_state_op_parse(smallest.data(), smallest.size(), &op));
    EXPECT_EQ(op.type, ZONE_OP_CLEAR);
    EXPECT_EQ(std::string(op.name, op.name_len), "a");
    EXPECT_EQ(op.key, nullptr);
    EXPECT_EQ(op.value, nullptr);
    // Empty key and value parse to null pointers; len is the whole input length.
    EXPECT_EQ(op.len, ZONE_OP_MIN);
    EXPECT_EQ(0, std::memcmp(op.pubkey, k.pub, 33));
    EXPECT_TRUE(sp_ecdsa_verify(op.op_id, op.sig, op.pubkey, 33));

    // A non-minimal varint for the name length (1 written in three bytes).
    Bytes nonmin = smallest;
    // Byte 2 is the name-length varint. Writing 1 as FD 01 00 adds two bytes, so two are dropped
    // from the end to keep the length at 140 and leave only the encoding at fault.
    nonmin[2] = 0xFD;
    nonmin.insert(nonmin.begin() + 3, {0x01, 0x00});
    nonmin.resize(nonmin.size() - 2);

    // Each case copies the smallest operation, changes the fields the lambda sets and signs again
    // with k.
    auto with = [&](auto edit) {
        Raw r = base;
        edit(r);
        return raw(r, &k);
    };
    const struct {
        const char* what;
        Bytes bytes;
        bool ok;
    } cases[] = {
        {"trailing byte", with([](Raw& r) { r.tail = {0}; }), false},
        {"one byte short", Bytes(smallest.begin(), smallest.end() - 1), false},
        {"non-minimal varint", nonmin, false},
        {"bad magic", with([](Raw& r) { r.magic = 0xA2; }), false},
        {"type 0", with([](Raw& r) { r.type = 0; }), false},
        {"type 4", with([](Raw& r) { r.type = 4; }), false},
        {"empty name", with([](Raw& r) { r.name = ""; }), false},
        {"33-byte name", with([](Raw& r) { r.name = std::string(33, 'a'); }), false},
        {"put key 96", with([](Raw& r) { r.type = 1; r.key = Bytes(96, 'k'); r.value = {1}; }), true},
        {"put key 97", with([](Raw& r) { r.type = 1; r.key = Bytes(97, 'k'); r.value = {1}; }), false},
        {"put without value", with([](Raw& r) { r.type = 1; r.key = {1, 2}; }), false},
        {"del", with([](Raw& r) { r.type = 2; r.key = {0, 1}; }), true},
        {"del with value", with([](Raw& r) { r.type = 2; r.key = {0, 1}; r.value = {1}; }), false},
        {"clear with key", with([](Raw& r) { r.key = {0, 1}; }), false},
        {"clear with value", with([](Raw& r) { r.value = {1}; }), false},
        {"unknown cert type", with([](Raw& r) { r.cert_type = 3; }), false},
        {"cert type without cert", with([](Raw& r) { r.cert_type = 1; }), false},
        {"name rule not checked", with([](Raw& r) { r.name = "Bad--Name"; }), true},
        {"8192 bytes", with([](Raw& r) { r.type = 1; r.key = {0, 1}; r.value = Bytes(8192 - 144, 7); }), true},
        {"8193 bytes", with([](Raw& r) { r.type = 1; r.key = {0, 1}; r.value = Bytes(8193 - 144, 7); }), false},
    };
    // The cases show parse enforces: key length at most 96, a value for put only, no key on clear,
    // a known cert type with cert bytes present, and a total of at most 8192. It accepts a name
    // the name rule refuses. For the 8192 case: 4 name bytes + 3 key + 36 + 3 varint + 8048 value
    // + 1 + 97 = 8192.
    for (const auto& c : cases) {
        // Pins the arithmetic to exactly 8192, so this pair tests the bound itself.
        if (std::strcmp(c.what, "8192 bytes") == 0) {
            ASSERT_EQ(c.bytes.size(), 8192u);
        }
        EXPECT_EQ(sp_state_op_parse(c.bytes.data(), c.bytes.size(), &op), c.ok) << c.what;
    }
}

TEST(ZoneOp, OpIdCoversEverythingButTheSignature) {
    const Key k = key(1);
    const Bytes o = put(k, "ab", "www", 1, {1, 2, 3, 4}, 7);
    ZoneOp ref, got;
    ASSERT_TRUE(sp_state_op_parse(o.data(), o.size(), &ref));
    Bytes id(32);
    // The id is SHA-256 of everything before the final 64-byte signature.
    sp_sha256(o.data(), o.size() - 64, id.data());
    EXPECT_EQ(0, std::memcmp(ref.op_id, id.data(), 32));
    // Flips the low bit of each byte in turn. Flips that stop the operation parsing, such as in a
    // length or the magic, are skipped. Of the rest, only flips inside the signature may leave the
    // id unchanged.
    for (size_t i = 0; i < o.size(); i++) {
        Bytes m = o;
        m[i] ^= 0x01;
        if (!sp_state_op_parse(m.data(), m.size(), &got)) continue;  // flipped a length
        const bool same = std::memcmp(got.op_id, ref.op_id, 32) == 0;
        EXPECT_EQ(same, i >= o.size() - 64) << "byte " << i;
    }
}

TEST(ZoneOp, HighSBoundary) {
    uint8_t sig[64] = {};
    const uint8_t half[32] = {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4,
                              0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};
    // An s equal to the table value is not high. Raising only its last byte from 0xA0 to 0xA1
    // makes it high, so the table value is the largest s accepted as low.
    std::memcpy(sig + 32, half, 32);
    EXPECT_FALSE(sp_sig_high_s(sig));
    sig[63] = 0xA1;
    EXPECT_TRUE(sp_sig_high_s(sig));
    // A signature and its high-S twin both verify; only the explicit test
    // tells them apart.
    const Key k = key(3);
    uint8_t d[32] = {9};
    uint8_t s2[64];
    // The signer produces the low form. flip_s gives the other form, which sp_ecdsa_verify still
    // accepts, so refusing high S rests on sp_sig_high_s.
    ASSERT_TRUE(sp_ecdsa_sign(d, k.sec, s2));
    EXPECT_FALSE(sp_sig_high_s(s2));
    flip_s(s2);
    EXPECT_TRUE(sp_sig_high_s(s2));
    EXPECT_TRUE(sp_ecdsa_verify(d, s2, k.pub, 33));
    uint8_t not_on_curve[33] = {0x02};
    std::memset(not_on_curve + 1, 0xFF, 32);
    // Verification with this 33-byte key fails even though the signature is otherwise valid for d.
    EXPECT_FALSE(sp_ecdsa_verify(d, s2, not_on_curve, 33));
}

TEST(ZoneOp, BuilderRefusals) {
    const Key k = key(1);
    const Bytes h(32, 0);
    Bytes out(ZONE_OP_MAX);
    const uint8_t kb[2] = {0, 1}, vb[1] = {1}, cert[1] = {1};
    // Builds into the shared buffer with anchor 1 and a zero hash. Any non-empty key starts with
    // bytes 0 and 1, and any value with 1. Each refusal below returns -1.
    auto b = [&](uint8_t type, const char* name, size_t kl, size_t vl, uint8_t ct = 0,
                 size_t cl = 0, size_t out_size = ZONE_OP_MAX) {
        Bytes key(kl, 'k'), value(vl, 'v');
        if (kl >= 2) std::memcpy(key.data(), kb, 2);
        if (vl) value[0] = vb[0];
        return sp_state_op_build(type, name, key.data(), kl, value.data(), vl, 1, h.data(), k.sec,
                                 k.pub, ct, cl ? cert : nullptr, cl, out.data(), out_size);
    };
    EXPECT_EQ(b(ZONE_OP_CLEAR, "a", 0, 0), static_cast<int>(ZONE_OP_MIN));
    // Unlike the parser, the builder applies the name rule.
    EXPECT_EQ(b(ZONE_OP_CLEAR, "xn--a", 0, 0), -1);
    EXPECT_EQ(b(ZONE_OP_PUT, "a", 2, 0), -1);
    EXPECT_EQ(b(ZONE_OP_PUT, "a", 0, 1), -1);
    EXPECT_EQ(b(ZONE_OP_DEL, "a", 2, 1), -1);
    EXPECT_EQ(b(ZONE_OP_CLEAR, "a", 2, 0), -1);
    EXPECT_EQ(b(ZONE_OP_PUT, "a", 97, 1), -1);
    EXPECT_EQ(b(4, "a", 0, 0), -1);
    EXPECT_EQ(b(ZONE_OP_CLEAR, "a", 0, 0, ZONE_CERT_KEY, 0), -1);
    // Size bound: name + key + value + 147 must fit the buffer and 8192.
    EXPECT_GT(b(ZONE_OP_PUT, "a", 2, 8192 - 150), 0);
    EXPECT_EQ(b(ZONE_OP_PUT, "a", 2, 8192 - 149), -1);
    // The buffer check uses the same estimate. The smallest clear needs 1+147 = 148 bytes of
    // buffer even though only ZONE_OP_MIN bytes are written.
    EXPECT_EQ(b(ZONE_OP_CLEAR, "a", 0, 0, 0, 0, 147), -1);
    EXPECT_EQ(b(ZONE_OP_CLEAR, "a", 0, 0, 0, 0, 148), static_cast<int>(ZONE_OP_MIN));
}

namespace {

// Requiring parse to consume exactly the whole certificate makes trailing bytes fail, as in the
// short-length case above. kind is passed through: 1 for the single-key form, 2 for multisig.
bool verify(const Bytes& cert, int kind, const char* name, const Key& signer, uint32_t anchor,
            const uint8_t owner[20]) {
    DelegationCert c;
    if (!sp_cert_parse(kind, cert.data(), cert.size(), &c) || c.size != cert.size()) return false;
    return sp_cert_verify(&c, name, std::strlen(name), signer.pub, anchor, owner);
}

}  // namespace

TEST(ZoneOp, SingleKeyCertificate) {
    const Key owner = key(1), del = key(2), other = key(3);
    const Bytes c = p2pkh_cert(owner, "abc", del, ZONE_SCOPE_BIT | 1, 100);
    DelegationCert dc;
    // The stored scope keeps the extra low bit beside ZONE_SCOPE_BIT.
    ASSERT_TRUE(sp_cert_parse(1, c.data(), c.size(), &dc));
    EXPECT_EQ(dc.scope, ZONE_SCOPE_BIT | 1);
    EXPECT_EQ(dc.expiry, 100u);
    EXPECT_EQ(dc.sig_count, 1u);
    EXPECT_FALSE(sp_cert_parse(2, c.data(), c.size(), &dc));
    EXPECT_FALSE(sp_cert_parse(3, c.data(), c.size(), &dc));
    EXPECT_FALSE(sp_cert_parse(1, c.data(), c.size() - 1, &dc));

    Bytes high = c;
    // The last 64 bytes are the owner's signature; flipping them gives its high-S twin.
    flip_s(high.data() + high.size() - 64);
    Bytes tampered = c;
    tampered[tampered.size() - 65] ^= 1;  // inside the expiry field
    const struct {
        const char* what;
        const Bytes& cert;
        const char* name;
        const Key& signer;
        uint32_t anchor;
        const uint8_t* owner;
        bool ok;
    } cases[] = {
        {"valid", c, "abc", del, 99, owner.h160, true},
        {"expiry equals anchor", c, "abc", del, 100, owner.h160, false},
        {"other name", c, "abd", del, 99, owner.h160, false},
        {"name prefix", c, "ab", del, 99, owner.h160, false},
        {"other signer", c, "abc", other, 99, owner.h160, false},
        {"other owner", c, "abc", del, 99, other.h160, false},
        {"high-S owner signature", high, "abc", del, 99, owner.h160, false},
        {"tampered body", tampered, "abc", del, 99, owner.h160, false},
    };
    // The cases show expiry must be strictly greater than the anchor (100 against 99 passes, 100
    // against 100 fails), and the name must match exactly, not by prefix. Signer and owner must
    // match the certificate.
    for (const auto& t : cases) EXPECT_EQ(verify(t.cert, 1, t.name, t.signer, t.anchor, t.owner), t.ok) << t.what;
}

TEST(ZoneOp, MultisigCertificateOrderAndShape) {
    Multi ms;
    const Key del = key(2);
    // A 2-of-3 script whose OP_n claims 2 keys.
    Bytes bad_n = ms.script;
    // The byte before last in the script is its OP_n.
    bad_n[bad_n.size() - 2] = 0x52;
    // m > n: 3-of-3 header on a 2-key script would need three signatures.
    const struct {
        const char* what;
        Bytes cert;
        bool ok;
    } cases[] = {
        {"keys 0,1 in order", ms.cert({0, 1}, "abc", del, 50), true},
        {"keys 0,2 in order", ms.cert({0, 2}, "abc", del, 50), true},
        {"keys 1,2 in order", ms.cert({1, 2}, "abc", del, 50), true},
        {"keys 1,0 reversed", ms.cert({1, 0}, "abc", del, 50), false},
        {"keys 2,0 reversed", ms.cert({2, 0}, "abc", del, 50), false},
        {"one signature of two", ms.cert({0}, "abc", del, 50), false},
        {"three signatures", ms.cert({0, 1, 2}, "abc", del, 50), false},
        {"same key twice", ms.cert({0, 0}, "abc", del, 50), false},
        {"expired", ms.cert({0, 1}, "abc", del, 10), false},
        {"OP_n mismatch", ms.cert({0, 1}, "abc", del, 50, &bad_n), false},
    };
    // Every case is checked at anchor 10 with expiry 50, except "expired", whose expiry equals the
    // anchor. Signatures must be exactly two distinct keys, in script key order.
    for (const auto& t : cases) EXPECT_EQ(verify(t.cert, 2, "abc", del, 10, ms.owner), t.ok) << t.what;

    // The owner of a differently shaped script is its own hash; shape is
    // still enforced.
    uint8_t bad_owner[20];
    // Owner recomputed from the altered script, so the owner matches and only the script shape can
    // cause the refusal.
    sp_hash160(bad_n.data(), bad_n.size(), bad_owner);
    EXPECT_FALSE(verify(ms.cert({0, 1}, "abc", del, 50, &bad_n), 2, "abc", del, 10, bad_owner));
}
