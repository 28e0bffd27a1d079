// Payload decoding and the name rule.
#include <gtest/gtest.h>

#include <memory>

#include "sm_test_util.h"

using namespace smt;

namespace {

// Prefixes the four header bytes from head(op), which are 0xFF, the two magic bytes and the
// operation code, so the whole payload is 4 + body_len bytes. For example, with_body(SM_OP_COMMIT,
// 32) is 36 bytes.
Bytes with_body(uint8_t op, size_t body_len, uint8_t fill = 0) {
    Bytes b = head(op);
    b.insert(b.end(), body_len, fill);
    return b;
}

// The carrier lives on the heap so that each Decoded owns a fresh one and can be moved out of
// decode().
struct Decoded {
    std::unique_ptr<Carrier> c{new Carrier};
    int ok = 0;
};
Decoded decode(const Bytes& b) {
    Decoded d;
    d.ok = sm_decode_payload(b.data(), b.size(), kMagic, d.c.get());
    // Ties the return value to the carrier's ignore flag: a payload decodes (1) exactly when the
    // decoder left ignore clear.
    EXPECT_EQ(d.ok, d.c->ignore ? 0 : 1);
    return d;
}

}  // namespace

TEST(Payload, LengthRulesPerOperation) {
    // These lambdas take the total length L, header included, so the body is L - 4. For renew, L =
    // 4 is the bare unguarded form and L = 9 is a 5-byte guard height with an empty bitmap, so 5
    // to 8 cut the guard short. Transfer needs 20 target bytes (L = 24) or those plus a guard and
    // at least one bitmap byte (L = 30). Release needs guard and bitmap, hence L = 10 is its
    // shortest.
    auto renew_bm = [](size_t total) { return with_body(SM_OP_RENEW, total - 4, 0); };
    auto transfer_len = [](size_t total) { return with_body(SM_OP_TRANSFER, total - 4, 0); };
    auto release_len = [](size_t total) { return with_body(SM_OP_RELEASE, total - 4, 0); };
    struct Case {
        const char* what;
        Bytes payload;
        bool decodes;
    } cases[] = {
        {"commit 31", with_body(SM_OP_COMMIT, 31), false},
        {"commit 32", with_body(SM_OP_COMMIT, 32), true},
        {"commit 33", with_body(SM_OP_COMMIT, 33), false},
        {"renew L=4", renew_bm(4), true},
        {"renew L=5", renew_bm(5), false},
        {"renew L=8", renew_bm(8), false},
        {"renew L=9", renew_bm(9), true},
        {"renew L=10", renew_bm(10), true},
        {"renew L=9996", renew_bm(9996), true},
        {"renew L=9997", renew_bm(9997), false},
        {"transfer L=24", transfer_len(24), true},
        {"transfer L=25", transfer_len(25), false},
        {"transfer L=29", transfer_len(29), false},
        {"transfer L=30", transfer_len(30), true},
        {"release L=9", release_len(9), false},
        {"release L=10", release_len(10), true},
        {"as L=5", with_body(SM_OP_AS, 1), true},
        {"as L=6", with_body(SM_OP_AS, 2), false},
        {"claim without name", with_body(SM_OP_CLAIM, 32, 'a'), false},
        {"claim 1-char name", [] { Bytes b = with_body(SM_OP_CLAIM, 32); b.push_back('a'); return b; }(), true},
        {"renewname 32", p_name(SM_OP_RENEWNAME, std::string(32, 'a')), true},
        {"renewname 33", p_name(SM_OP_RENEWNAME, std::string(33, 'a')), false},
        {"renewname empty", p_name(SM_OP_RENEWNAME, ""), false},
        {"sellto 33", p_sellto(5, H(1), "a"), true},
        {"sellto without name", p_sellto(5, H(1), ""), false},
        {"sell 17", p_sell(5, 0, "a"), true},
        {"trade 9", p_trade(0, 1, "a,b"), true},
        {"trade too short", p_trade(0, 1, "a,"), false},
        {"code 0", with_body(0, 4, 'a'), false},
        {"code 16", with_body(16, 4, 'a'), false},
        {"header only", Bytes{0xFF, 'H', 'V'}, false},
        {"marker", [] { Bytes b = p_name(SM_OP_RENEWNAME, "abc"); b[0] = 0xFE; return b; }(), false},
        {"other coin's magic", [] { Bytes b = p_name(SM_OP_RENEWNAME, "abc"); b[1] = 'O'; b[2] = 'B'; return b; }(), false},
    };
    // decode() already checks that ok and ignore agree; this adds the expected outcome for each
    // length.
    for (auto& c : cases) {
        Decoded d = decode(c.payload);
        EXPECT_EQ(d.ok, c.decodes ? 1 : 0) << c.what;
    }
}

// Going by the cases, names use 1 to 32 lowercase letters, digits and hyphens, with no hyphen at
// either end. A double hyphen is refused in "ab--c" and "xn--abc", where it sits at the third and
// fourth characters, but accepted in "a--b". An embedded NUL byte also fails.
TEST(Payload, NameRule) {
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"a", true},          {"0-9", true},          {"a-b", true},     {"ab-c", true},
        {"a--b", true},       {std::string(32, 'z'), true},
        {"", false},          {std::string(33, 'z'), false},
        {"-ab", false},       {"ab-", false},         {"-", false},      {"ab--c", false},
        {"xn--abc", false},   {"Abc", false},         {"a_b", false},    {"a.b", false},
        {std::string("a\0b", 3), false},
    };
    // Each name is checked twice: directly, and as the name field of a sell payload, so the
    // decoder must apply the same rule.
    for (auto& c : cases) {
        EXPECT_EQ(sm_name_valid(c.name.data(), c.name.size()), c.valid ? 1 : 0) << c.name;
        // The same rule applies inside a payload.
        EXPECT_EQ(decode(p_sell(5, 0, c.name)).ok, c.valid ? 1 : 0) << c.name;
    }
}

TEST(Payload, FieldsAreCopied) {
    {
        // The price is written as 8 little-endian bytes and the duration as 4. The unguarded sell
        // form must leave has_guard at 0.
        Decoded d = decode(p_sell(0x0102030405060708ull, 0xA1B2C3D4u, "shop"));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.c->op, SM_OP_SELL);
        EXPECT_EQ(d.c->price, 0x0102030405060708ull);
        EXPECT_EQ(d.c->duration, 0xA1B2C3D4u);
        EXPECT_EQ(std::string(d.c->name, d.c->name_len), "shop");
        EXPECT_EQ(d.c->has_guard, 0);
    }
    {
        Decoded d = decode(p_sellto(~0ull, H(9), "x"));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.c->price, ~0ull);
        EXPECT_EQ(d.c->target, H(9));
    }
    {
        // 0xFFFFFFFFFF is the largest value the 5-byte little-endian guard can hold, so
        // guard_height must be read as unsigned without losing its top byte.
        Decoded d = decode(p_transfer(H(3), 0xFFFFFFFFFFll, Bytes{0x05, 0x80}));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.c->target, H(3));
        EXPECT_EQ(d.c->has_guard, 1);
        EXPECT_EQ(d.c->guard_height, 0xFFFFFFFFFFull);
        ASSERT_EQ(d.c->bitmap_len, 2);
        EXPECT_EQ(d.c->bitmap[0], 0x05);
        EXPECT_EQ(d.c->bitmap[1], 0x80);
    }
    {
        // With the default guard of -1 the helper writes no guard and drops its default bitmap, so
        // both fields must stay empty.
        Decoded d = decode(p_transfer(H(3)));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.c->has_guard, 0);
        EXPECT_EQ(d.c->bitmap_len, 0);
    }
    {
        // A renew guard with no bitmap bytes is accepted, unlike release, which needs at least one
        // bitmap byte.
        Decoded d = decode(p_renew(77));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.c->has_guard, 1);
        EXPECT_EQ(d.c->guard_height, 77u);
        EXPECT_EQ(d.c->bitmap_len, 0);
    }
    {
        Decoded d = decode(p_claim(0x5A, "name"));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.c->secret[0], 0x5A);
        EXPECT_EQ(d.c->secret[31], 0x5A);
        // Building the string from the bare pointer requires the decoder to NUL-terminate name
        // after copying it.
        EXPECT_EQ(std::string(d.c->name), "name");
    }
    {
        // The commitment hashes secret, name and claimant, but the decoder only copies its 32
        // bytes through unchanged.
        auto c = commitment(1, "n", H(1));
        Decoded d = decode(p_commit(c.data()));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(0, std::memcmp(d.c->commitment, c.data(), 32));
    }
    {
        Decoded d = decode(p_transfername(H(4), "gift"));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.c->target, H(4));
        EXPECT_EQ(std::string(d.c->name), "gift");
    }
    {
        Decoded d = decode(p_as(200));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.c->actor_input, 200);
    }
    {
        // A 9996-byte renew carries the largest bitmap.
        Decoded d = decode(with_body(SM_OP_RENEW, 9992, 0xFF));
        // The body is 9992 bytes, and after the 5-byte guard the remaining 9987 bytes must all
        // land in the bitmap, which the test expects to equal SM_BITMAP_MAX.
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.c->bitmap_len, SM_BITMAP_MAX);
        EXPECT_EQ(d.c->bitmap[SM_BITMAP_MAX - 1], 0xFF);
    }
}

// The names field must split at exactly one comma into two names that each pass the name rule.
// Equal names still decode here.
TEST(Payload, TradeNames) {
    struct Case {
        std::string names;
        bool decodes;
        const char* a;
        const char* b;
    } cases[] = {
        {"foo,bar", true, "foo", "bar"},
        {"foo,foo", true, "foo", "foo"},  // refused later, not here
        {"foo,bar,baz", false, "", ""},
        {"foobar", false, "", ""},
        {",bar", false, "", ""},
        {"foo,-ab", false, "", ""},
        {std::string(32, 'a') + "," + std::string(32, 'b'), true, nullptr, nullptr},
        {std::string(33, 'a') + ",b", false, "", ""},
    };
    for (auto& c : cases) {
        Decoded d = decode(p_trade(1, 2, c.names));
        EXPECT_EQ(d.ok, c.decodes ? 1 : 0) << c.names;
        // A refused trade must leave name_len at 0, so a name parsed before the failure does not
        // remain in the carrier.
        if (!d.ok) {
            EXPECT_EQ(d.c->name_len, 0) << c.names;
            continue;
        }
        EXPECT_EQ(d.c->trade_a, 1);
        EXPECT_EQ(d.c->trade_b, 2);
        // The 32-character case passes nullptr and only checks that it decodes.
        if (c.a) {
            EXPECT_EQ(std::string(d.c->name, d.c->name_len), c.a);
            EXPECT_EQ(std::string(d.c->name2, d.c->name2_len), c.b);
        }
    }
}
