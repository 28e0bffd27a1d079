// Mesh payload codec: limits a receiver enforces and what the sender packs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns/mesh_msg.h"
#include "dns/zone_op.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v in the varint form sp_wvar writes into a 9-byte scratch buffer; n is how many of those
// bytes it used.
void var(Bytes* b, uint64_t v) {
    uint8_t t[9];
    const int n = sp_wvar(t, v);
    b->insert(b->end(), t, t + n);
}

// Writes a length byte and then the characters. A non-negative len_byte replaces the true length
// so a case can forge a prefix that disagrees with the text: name(&b, "alpha", 9) writes 9 but
// only five bytes follow.
void name(Bytes* b, const std::string& n, int len_byte = -1) {
    b->push_back(static_cast<uint8_t>(len_byte < 0 ? n.size() : len_byte));
    b->insert(b->end(), n.begin(), n.end());
}

// One inventory entry in the order the decoder reads it: the name, then a 32-byte digest filled
// with `fill`.
void entry(Bytes* b, const std::string& n, uint8_t fill) {
    name(b, n);
    b->insert(b->end(), 32, fill);
}

// Each case pairs a payload with the verdict expected from dnsnet_zinv_decode and the names it
// returns, in order.
TEST(MeshMsg, InventoryLimits) {
    struct Case {
        const char* what;
        Bytes payload;
        bool use;
        int score;
        std::vector<std::string> names;
    };
    std::vector<Case> cases;
    {
        Bytes b;
        // One over the limit: the message is dropped, scored 20, and the reason reads "zinv
        // count".
        var(&b, 4097);
        cases.push_back({"count above 4096 is scored", b, false, 20, {}});
    }
    {
        Bytes b;
        var(&b, 4096);
        // At exactly the limit the count is accepted even though no entries follow, so a count
        // larger than the entries present is not itself an error.
        cases.push_back({"count 4096 with no entries is fine", b, true, 0, {}});
    }
    {
        Bytes b;
        var(&b, 4);
        entry(&b, "a", 1);
        entry(&b, "bb", 2);
        // A zero length byte followed by its digest; "a" and "bb" read before it survive, and "dd"
        // after it is never reached.
        name(&b, "", 0);
        b.insert(b.end(), 32, 0);
        entry(&b, "dd", 4);
        cases.push_back({"a zero length byte ends the reading", b, true, 0, {"a", "bb"}});
    }
    {
        Bytes b;
        var(&b, 3);
        entry(&b, "a", 1);
        // The invalid name is dropped with its digest and reading goes on to "c", unlike the
        // length cases, which stop.
        entry(&b, "-bad", 2);
        entry(&b, "c", 3);
        cases.push_back({"an invalid name is skipped", b, true, 0, {"a", "c"}});
    }
    {
        Bytes b;
        var(&b, 2);
        entry(&b, "a", 1);
        // One byte past the 32-character name limit; the round-trip test shows 32 itself is
        // accepted.
        name(&b, std::string(33, 'x'));
        b.insert(b.end(), 32, 0);
        cases.push_back({"a length above 32 ends the reading", b, true, 0, {"a"}});
    }
    {
        Bytes b;
        var(&b, 2);
        entry(&b, "a", 1);
        entry(&b, "b", 2);
        // Cutting the last byte leaves the second digest 31 bytes long, so only "a" comes back
        // while the message is still used.
        b.resize(b.size() - 1);
        cases.push_back({"a digest past the payload ends the reading", b, true, 0, {"a"}});
    }
    {
        Bytes b{0xFD, 0x05, 0x00};  // non-minimal count
        // A count that fails to read is neither used nor scored, unlike an over-limit count.
        cases.push_back({"a count that does not read is ignored", b, false, 0, {}});
    }
    for (const Case& c : cases) {
        std::vector<MeshInvEntry> out;
        const MeshVerdict v = dnsnet_zinv_decode(c.payload.data(), c.payload.size(), &out);
        EXPECT_EQ(v.use, c.use) << c.what;
        EXPECT_EQ(v.score, c.score) << c.what;
        if (c.score) EXPECT_STREQ(v.reason, "zinv count") << c.what;
        std::vector<std::string> got;
        // Only names are compared here; digest contents are checked in the round-trip test.
        for (const MeshInvEntry& e : out) got.emplace_back(e.name.text);
        EXPECT_EQ(got, c.names) << c.what;
    }
}

// `zdat` selects the decoder: dnsnet_zdat_decode for data payloads, dnsnet_zget_decode for request
// names. `ops` is the number of operations the data decoder kept.
TEST(MeshMsg, RequestAndDataLimits) {
    struct Case {
        const char* what;
        bool zdat;
        Bytes payload;
        bool use;
        int score;
        size_t ops;
    };
    // op2 at 8192 bytes is still kept, while the declared 8193 below stops the reading, which
    // brackets the per-operation size limit.
    Bytes op1(200, 0xA1), op2(8192, 0xA2);
    std::vector<Case> cases;
    {
        Bytes b;
        name(&b, "alpha");
        b.push_back(0xEE);  // trailing bytes are ignored
        cases.push_back({"request with trailing bytes", false, b, true, 0, 0});
    }
    cases.push_back({"request with empty payload", false, {}, false, 0, 0});
    {
        Bytes b;
        // The length byte claims 9, but only the five bytes of "alpha" follow.
        name(&b, "alpha", 9);
        cases.push_back({"request name past the payload", false, b, false, 0, 0});
    }
    {
        Bytes b;
        // The name is rejected because of its upper-case first letter.
        name(&b, "Alpha");
        cases.push_back({"request name failing the rule", false, b, false, 0, 0});
    }
    {
        Bytes b;
        name(&b, "a");
        var(&b, 0);
        cases.push_back({"data with count 0 is valid", true, b, true, 0, 0});
    }
    {
        Bytes b;
        name(&b, "a");
        // One over the 64-operation cap: dropped and scored 20 with reason "zdat count".
        var(&b, 65);
        cases.push_back({"data count 65 is scored", true, b, false, 20, 0});
    }
    {
        Bytes b;
        name(&b, "a");
        cases.push_back({"data without count is ignored", true, b, false, 0, 0});
    }
    {
        Bytes b;
        name(&b, "a");
        var(&b, 3);
        var(&b, op1.size());
        b.insert(b.end(), op1.begin(), op1.end());
        var(&b, op2.size());
        b.insert(b.end(), op2.begin(), op2.end());
        // A third operation that declares 8193 bytes and has no body; the two before it are kept
        // and the message is still used.
        var(&b, 8193);
        cases.push_back({"an oversize operation ends the reading", true, b, true, 0, 2});
    }
    {
        Bytes b;
        name(&b, "a");
        var(&b, 2);
        var(&b, op1.size());
        b.insert(b.end(), op1.begin(), op1.end());
        // A zero length stops reading after op1, so one operation is kept.
        var(&b, 0);
        cases.push_back({"a zero-length operation ends the reading", true, b, true, 0, 1});
    }
    {
        Bytes b;
        name(&b, "a");
        var(&b, 1);
        var(&b, op1.size());
        // The body is one byte short of its declared length, so no operation is kept, yet the
        // message is used.
        b.insert(b.end(), op1.begin(), op1.end() - 1);
        cases.push_back({"an operation past the payload is not read", true, b, true, 0, 0});
    }
    for (const Case& c : cases) {
        MeshVerdict v;
        size_t ops = 0;
        if (c.zdat) {
            MeshZdat z;
            v = dnsnet_zdat_decode(c.payload.data(), c.payload.size(), &z);
            ops = z.ops.size();
            if (c.score) EXPECT_STREQ(v.reason, "zdat count") << c.what;
        } else {
            MeshName n;
            v = dnsnet_zget_decode(c.payload.data(), c.payload.size(), &n);
            // Every accepted request payload here is built from "alpha".
            if (v.use) EXPECT_STREQ(n.text, "alpha");
        }
        EXPECT_EQ(v.use, c.use) << c.what;
        EXPECT_EQ(v.score, c.score) << c.what;
        EXPECT_EQ(ops, c.ops) << c.what;
    }
}

TEST(MeshMsg, EncodersRoundTripAndPackWithinTheArea) {
    std::vector<MeshInvEntry> inv(3);
    const std::string longname(32, 'z');
    const char* names[] = {"a", "b-c", longname.c_str()};
    for (int i = 0; i < 3; i++) {
        // A 32-character name is the longest accepted and must still encode and decode intact.
        ASSERT_TRUE(dnsnet_name_set(&inv[i].name, names[i], std::strlen(names[i])));
        // Entry i gets digest bytes i + 1, so back[1].digest[0] is expected to be 2.
        std::memset(inv[i].digest, i + 1, 32);
    }
    Bytes b;
    ASSERT_TRUE(dnsnet_zinv_encode(inv.data(), inv.size(), &b));
    std::vector<MeshInvEntry> back;
    ASSERT_TRUE(dnsnet_zinv_decode(b.data(), b.size(), &back).use);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_STREQ(back[2].name.text, longname.c_str());
    EXPECT_EQ(back[1].digest[0], 2);

    // Each encoder replaces the contents of b rather than appending; the final comparison with {1,
    // 'a', 0} depends on this.
    ASSERT_TRUE(dnsnet_zget_encode("b-c", &b));
    MeshName n;
    ASSERT_TRUE(dnsnet_zget_decode(b.data(), b.size(), &n).use);
    EXPECT_STREQ(n.text, "b-c");
    // An empty name cannot be encoded.
    EXPECT_FALSE(dnsnet_zget_encode("", &b));

    // Two 8000-byte operations fit the 16384-byte area (8003 each); a third
    // does not, and is left for nobody: the answer carries two.
    Bytes big(8000, 0x11);
    // Three views of the same 8000-byte buffer; the encoder does not need distinct storage.
    std::vector<MeshOpView> ops(3, MeshOpView{big.data(), big.size()});
    EXPECT_EQ(dnsnet_zdat_encode("a", ops.data(), ops.size(), &b), 2);
    MeshZdat z;
    ASSERT_TRUE(dnsnet_zdat_decode(b.data(), b.size(), &z).use);
    EXPECT_EQ(z.count, 2u);
    ASSERT_EQ(z.ops.size(), 2u);
    EXPECT_EQ(z.ops[1].len, 8000u);
    // Never more than 64 operations, however small.
    Bytes tiny(10, 0x22);
    std::vector<MeshOpView> many(70, MeshOpView{tiny.data(), tiny.size()});
    // 70 small operations are offered and 64 are packed, even though all 70 would fit the area.
    EXPECT_EQ(dnsnet_zdat_encode("a", many.data(), many.size(), &b), 64);
    EXPECT_EQ(dnsnet_zdat_encode("a", nullptr, 0, &b), 0);
    // The whole payload with no operations: name length 1, 'a', and a zero count.
    EXPECT_EQ(b, (Bytes{1, 'a', 0}));
}

}  // namespace
