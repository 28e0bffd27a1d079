// The DNS wire codec: query parsing on hostile input, name encoding, and the
// response builder's size limit and truncation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns/dns_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v in network byte order, high byte first; 0x1234 becomes 0x12 then 0x34. Every
// multi-byte field built below goes through this.
void be16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Builds the 12-byte header: the fixed id 0x1234 (later checked as q.id), the flags (default
// 0x0100, only the RD bit), then the question, answer, authority and additional counts.
Bytes header(uint16_t qd, uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0, uint16_t flags = 0x0100) {
    Bytes b;
    be16(b, 0x1234);
    be16(b, flags);
    be16(b, qd);
    be16(b, an);
    be16(b, ns);
    be16(b, ar);
    return b;
}

// Labels of a dotted name, as sent (no validation: tests want bad ones too).
Bytes wire_name(const std::string& dotted) {
    Bytes b;
    size_t i = 0;
    while (i < dotted.size()) {
        size_t j = dotted.find('.', i);
        if (j == std::string::npos) j = dotted.size();
        b.push_back(static_cast<uint8_t>(j - i));
        b.insert(b.end(), dotted.begin() + i, dotted.begin() + j);
        // Stepping past the dot means a trailing dot adds no empty label. A leading or doubled dot
        // does add one, written as a zero length byte.
        i = j + 1;
    }
    // The root terminator is written even for an empty string, so "" encodes to the single byte 0.
    b.push_back(0);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Type then class, both defaulting to 1. The tests also use type 2, 16 and 28.
Bytes typeclass(uint16_t t = 1, uint16_t c = 1) {
    Bytes b;
    be16(b, t);
    be16(b, c);
    return b;
}

// OPT record: root, type 41, class = size, TTL with the version at byte 5.
Bytes opt(uint16_t size, uint8_t version = 0, const Bytes& rdata = {}) {
    // The single zero byte is the root owner name that every OPT record carries.
    Bytes b = {0};
    be16(b, 41);
    be16(b, size);
    // Extended-rcode byte, 0 here. It sits 5 bytes into the record, where the extended-rcode test
    // reads it.
    b.push_back(0);
    b.push_back(version);
    be16(b, 0);
    // rdlength follows the rdata actually appended. With empty rdata, the last byte of the record
    // is rdlength's low byte, which one parse case overwrites.
    be16(b, static_cast<uint16_t>(rdata.size()));
    b.insert(b.end(), rdata.begin(), rdata.end());
    return b;
}

// A resource record with class 1 and a fixed TTL of 60. For 4-byte rdata, the TTL is the 4 bytes
// starting 10 from the end.
Bytes rr(const std::string& name, uint16_t type, const Bytes& rdata) {
    Bytes b = wire_name(name);
    be16(b, type);
    be16(b, 1);
    b.insert(b.end(), {0, 0, 0, 60});
    be16(b, static_cast<uint16_t>(rdata.size()));
    b.insert(b.end(), rdata.begin(), rdata.end());
    return b;
}

// A question whose name is a chain of `n` compression pointers ending in
// "a.tobr": the question points at pointer 1, which points at 2, and so on.
Bytes pointer_chain(int n) {
    // The header is 12 bytes, so the question's name starts at offset 12.
    Bytes b = header(1);
    const size_t qpos = b.size();
    // A two-byte pointer placeholder for the question name, since the chain's offsets are only
    // known after the loop.
    b.insert(b.end(), {0xC0, 0});  // patched below
    b.insert(b.end(), {0, 1, 0, 1});
    // Here this is 12 + 2 + 4 = 18, the offset of the first pointer in the chain.
    const size_t first = b.size();
    // Writes n-1 pointers. Each points at the next 2-byte slot, and the last one points at
    // `target`, where the literal name follows.
    for (int i = 1; i < n; i++) {
        const size_t next = first + 2 * static_cast<size_t>(i);
        // 0xC0 marks a pointer, and next >> 8 supplies the offset's high bits. For n = 129,
        // offsets reach 18 + 256 = 274, so the high byte becomes 0xC1.
        b.push_back(static_cast<uint8_t>(0xC0 | next >> 8));
        b.push_back(static_cast<uint8_t>(next));
    }
    // Right after the n-1 pointers. For n = 1 there are none, and the name starts at `first`
    // itself.
    const size_t target = first + 2 * static_cast<size_t>(n - 1);
    const Bytes tail = wire_name("a.tobr");
    b.insert(b.end(), tail.begin(), tail.end());
    // This is 18 for every n, so the question's own pointer is hop 1. The question pointer plus
    // the loop's pointers make n pointers in all: 128 must resolve and 129 must be refused.
    const size_t to = n == 1 ? target : first;
    b[qpos] = static_cast<uint8_t>(0xC0 | to >> 8);
    b[qpos + 1] = static_cast<uint8_t>(to);
    return b;
}

// Builds count runs of len copies of c, joined by dots. labels(3, 'a', 63) is 191 characters and
// encodes to 3 × 64 = 192 bytes before the last label.
std::string labels(int count, char c, size_t len) {
    std::string s;
    for (int i = 0; i < count; i++) {
        if (i) s += '.';
        s += std::string(len, c);
    }
    return s;
}

}  // namespace

// at_max encodes to 192 + (1 + 61) + 1 root = 255 bytes. over_max uses a last label one byte
// longer than at_max's.
TEST(DnsCodec, ParseQueryTable) {
    // 4 labels of 63 bytes encode to 257 bytes, one over; 3 of 63 and one of
    // 61 to exactly 255.
    const std::string at_max = labels(3, 'a', 63) + "." + std::string(61, 'b');
    const std::string over_max = labels(3, 'a', 63) + "." + std::string(62, 'b');
    // A pointer at offset 12 that targets offset 12. Following it would never reach a label, so it
    // must be refused rather than looped on.
    Bytes self_loop = header(1);
    self_loop.insert(self_loop.end(), {0xC0, 12, 0, 1, 0, 1});
    // Offset 200 lies far beyond this 18-byte message.
    Bytes outside = header(1);
    outside.insert(outside.end(), {0xC0, 200, 0, 1, 0, 1});
    // The message ends after the first byte of a two-byte pointer, 13 bytes in all.
    Bytes half_pointer = header(1);
    half_pointer.push_back(0xC0);
    // A 3-byte label "a.b" holds a dot, so its text form could not be told apart from the two
    // labels a and b.
    Bytes dotted_label = header(1);
    dotted_label.insert(dotted_label.end(), {3, 'a', '.', 'b', 4, 't', 'o', 'b', 'r', 0, 0, 1, 0, 1});
    // A zero byte inside the label would cut the name short once it is read as a C string.
    Bytes nul_label = header(1);
    nul_label.insert(nul_label.end(), {2, 'a', 0, 4, 't', 'o', 'b', 'r', 0, 0, 1, 0, 1});
    // The question's name points back into the header-free part: a
    // compressed question still reads.
    Bytes compressed = cat({header(2), wire_name("alpha.tobr"), typeclass(1)});
    compressed.insert(compressed.end(), {3, 'w', 'w', 'w', 0xC0, 12});
    compressed.insert(compressed.end(), {0, 28, 0, 1});

    // rc is the expected return value: 0 for accepted, -1 for refused. name is compared only when
    // rc is 0.
    struct Case {
        const char* what;
        Bytes msg;
        int rc;
        const char* name;
    } cases[] = {
        {"short header", Bytes(11, 0), -1, ""},
        {"header only, question count 1", header(1), -1, ""},
        {"no question", cat({header(0), wire_name("a.tobr"), typeclass()}), -1, ""},
        {"plain", cat({header(1), wire_name("www.alpha.tobr"), typeclass()}), 0, "www.alpha.tobr"},
        {"root", cat({header(1), Bytes{0}, typeclass(2)}), 0, ""},
        {"type and class cut", cat({header(1), wire_name("a.tobr"), Bytes{0, 1, 0}}), -1, ""},
        {"label past the end", cat({header(1), Bytes{5, 'a', 'b'}}), -1, ""},
        {"no terminating zero", cat({header(1), Bytes{1, 'a'}}), -1, ""},
        {"label length 0x40", cat({header(1), Bytes{0x40, 'a', 0}, typeclass()}), -1, ""},
        {"label length 0x80", cat({header(1), Bytes{0x80, 'a', 0}, typeclass()}), -1, ""},
        {"255 encoded bytes", cat({header(1), wire_name(at_max), typeclass()}), 0, at_max.c_str()},
        {"257 encoded bytes", cat({header(1), wire_name(over_max), typeclass()}), -1, ""},
        {"pointer to itself", self_loop, -1, ""},
        {"pointer outside the message", outside, -1, ""},
        {"pointer cut in half", half_pointer, -1, ""},
        {"128 chained pointers", pointer_chain(128), 0, "a.tobr"},
        {"129 chained pointers", pointer_chain(129), -1, ""},
        {"label holding a dot", dotted_label, -1, ""},
        {"label holding a zero byte", nul_label, -1, ""},
        {"second question compressed", compressed, 0, "alpha.tobr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DnsQuery q;
        // ASSERT ends the test at the first wrong return code, and SCOPED_TRACE reports which case
        // it was.
        ASSERT_EQ(dns_parse_query(c.msg.data(), c.msg.size(), &q), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(q.name, c.name);
        }
    }
}

TEST(DnsCodec, ParseKeepsCaseAsSentAndFindsOpt) {
    // The additional count is 1. The OPT advertises a UDP size of 4096 and EDNS version 1, and the
    // flags 0x2900 must be echoed in q.flags unchanged.
    const Bytes q1 = cat({header(1, 0, 0, 1, 0x2900), wire_name("WwW.Alpha.TOBR"), typeclass(28, 1), opt(4096, 1)});
    DnsQuery q;
    ASSERT_EQ(dns_parse_query(q1.data(), q1.size(), &q), 0);
    EXPECT_EQ(q.id, 0x1234);
    EXPECT_EQ(q.flags, 0x2900);
    // name is lowercased for lookups, while name_sent keeps the original case so it can be echoed
    // in the response.
    EXPECT_STREQ(q.name, "www.alpha.tobr");
    EXPECT_STREQ(q.name_sent, "WwW.Alpha.TOBR");
    EXPECT_EQ(q.qtype, 28);
    EXPECT_EQ(q.qclass, 1);
    // edns is a count of OPT records seen, not a flag; the two-OPT case below expects 2.
    EXPECT_EQ(q.edns, 1);
    EXPECT_EQ(q.edns_version, 1);
    EXPECT_EQ(q.udp_size, 4096);

    // Past the question the parser is lenient: sections are skipped and a
    // broken record only ends the walk.
    struct Case {
        const char* what;
        Bytes msg;
        uint8_t edns;
        uint16_t size;
    } cases[] = {
        {"answer and authority records before the OPT",
         cat({header(1, 1, 1, 1), wire_name("a.tobr"), typeclass(), rr("x.tobr", 1, {1, 2, 3, 4}),
              rr("y.tobr", 16, {1, 'z'}), opt(1232)}),
         1, 1232},
        {"broken record after the OPT keeps it",
         cat({header(1, 0, 0, 2), wire_name("a.tobr"), typeclass(), opt(1400), Bytes{0, 0, 1, 0}}), 1, 1400},
        {"OPT whose rdata runs past the end still counts",
         [] {
             // opt(900) carries no rdata, so the last byte is rdlength's low byte. Setting it to
             // 50 claims 50 rdata bytes that are absent.
             Bytes b = cat({header(1, 0, 0, 1), wire_name("a.tobr"), typeclass(), opt(900)});
             b[b.size() - 1] = 50;
             return b;
         }(),
         1, 900},
        {"broken answer record hides the OPT",
         cat({header(1, 1, 0, 1), wire_name("a.tobr"), typeclass(), Bytes{1, 'x', 0, 0, 1}, opt(1232)}), 0, 0},
        {"additional count larger than what is there",
         cat({header(1, 0, 0, 9), wire_name("a.tobr"), typeclass(), opt(700)}), 1, 700},
        {"no additional records", cat({header(1), wire_name("a.tobr"), typeclass()}), 0, 0},
        {"two OPT records are counted, the first one read",
         cat({header(1, 0, 0, 2), wire_name("a.tobr"), typeclass(), opt(1400), opt(900, 1)}), 2, 1400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // q is reused without being reset. Cases expecting 0 and 0 come right after cases that set
        // 900 or 700, so each parse must clear edns and udp_size itself.
        ASSERT_EQ(dns_parse_query(c.msg.data(), c.msg.size(), &q), 0);
        EXPECT_STREQ(q.name, "a.tobr");
        EXPECT_EQ(q.edns, c.edns);
        EXPECT_EQ(q.udp_size, c.size);
    }
}

TEST(DnsCodec, EncodeNameTable) {
    const std::string l63(63, 'x');
    const std::string max_name = labels(3, 'a', 63) + "." + std::string(61, 'b');  // 255 encoded
    struct Case {
        std::string text;
        size_t cap;
        int len;  // -1 = refused
    } cases[] = {
        {"www.alpha.tobr", 64, 16},
        {"www.alpha.tobr.", 64, 16},
        {"", 64, 1},
        {"a..b", 64, -1},
        {".a", 64, -1},
        {".", 64, -1},
        {l63 + ".tobr", 100, 70},
        {l63 + "x.tobr", 100, -1},
        {max_name, 300, 255},
        {max_name + "b", 300, -1},
        {"www.alpha.tobr", 16, 16},
        {"www.alpha.tobr", 15, -1},
        {"", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " cap " + std::to_string(c.cap));
        // One guard byte of 0xEE sits just past the capacity. The check after the call proves the
        // encoder never writes there, even when it refuses.
        Bytes buf(c.cap + 1, 0xEE);
        const int n = dns_encode_name(buf.data(), c.cap, c.text.c_str());
        ASSERT_EQ(n, c.len);
        EXPECT_EQ(buf[c.cap], 0xEE) << "wrote past the capacity";
        if (n > 0) {
            std::string t = c.text;
            if (!t.empty() && t.back() == '.') t.pop_back();
            const Bytes want = wire_name(t);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), want);
        }
    }
}

TEST(DnsCodec, ResponseHeaderQuestionAndRecords) {
    // The query's flags byte 0x79 carries opcode 15 and RD. The 0x10 bit in the low flags byte
    // must not reach the response.
    const Bytes msg = cat({header(1, 0, 0, 0, 0x7900 | 0x0010), wire_name("WwW.Alpha.tobr"), typeclass(1)});
    DnsQuery q;
    ASSERT_EQ(dns_parse_query(msg.data(), msg.size(), &q), 0);
    uint8_t buf[512];
    DnsResponse r;
    // 0x13 leaves rcode 3 in the header, as byte 3 of the expected header shows.
    dns_resp_begin(&r, buf, sizeof buf, &q, 0x13);  // only the low 4 bits count
    const uint8_t a[4] = {192, 0, 2, 1};
    // The owner is the lowercased q.name, while the question section is expected back in the case
    // it was sent in.
    ASSERT_EQ(dns_resp_add(&r, q.name, 1, 300, a, 4), 0);
    ASSERT_EQ(dns_resp_add_opt(&r, 1232), 0);
    const size_t n = dns_resp_finish(&r);

    // The expected header keeps the id 0x1234, with counts of one question, one answer, no
    // authority and one additional record.
    Bytes want = header(1, 1, 0, 1, 0);
    // 0x80 | 0x78 | 0x04 | 0x01 = 0xFD.
    want[2] = 0x80 | 0x78 | 0x04 | 0x01;  // QR, opcode 15, AA, RD; Z bit dropped
    want[3] = 0x03;
    const Bytes qn = wire_name("WwW.Alpha.tobr");
    want.insert(want.end(), qn.begin(), qn.end());
    const Bytes tc = typeclass(1);
    want.insert(want.end(), tc.begin(), tc.end());
    // The answer's owner is written out in full, 16 bytes, not as a pointer back to the question.
    const Bytes rec = rr("www.alpha.tobr", 1, {192, 0, 2, 1});
    Bytes rec300 = rec;
    // rr() writes TTL 60. Patching its two low bytes, 10 and 9 bytes... rather 8 and 7 bytes from
    // the end, makes it 300.
    rec300[rec300.size() - 8] = 0x01;  // TTL 300 = 0x012C
    rec300[rec300.size() - 7] = 0x2C;
    want.insert(want.end(), rec300.begin(), rec300.end());
    const Bytes o = opt(1232);
    want.insert(want.end(), o.begin(), o.end());
    EXPECT_EQ(Bytes(buf, buf + n), want);
}

TEST(DnsCodec, ExtendedRcodeGoesIntoTheOpt) {
    const Bytes msg = cat({header(1), wire_name("a.tobr"), typeclass(1)});
    DnsQuery q;
    ASSERT_EQ(dns_parse_query(msg.data(), msg.size(), &q), 0);
    // 12 header bytes, 8 for "a.tobr" (1 a 4 tobr 0), and 4 for type and class give 24. The OPT
    // starts right there, since no answer is added.
    const size_t head = 12 + 8 + 4;
    // BADVERS (16): 0 in the header, 1 in the OPT's extended-rcode byte, for
    // both kinds of OPT record; version and flags stay 0.
    for (const bool ede : {false, true}) {
        SCOPED_TRACE(ede);
        uint8_t buf[128];
        DnsResponse r;
        // The rcode 3 given here is replaced by set_rcode, so a header nibble of 0 shows the later
        // call won.
        dns_resp_begin(&r, buf, sizeof buf, &q, 3);
        // 16 is 0x10: its low 4 bits (0) go in the header, and 16 >> 4 = 1 goes in the OPT.
        dns_resp_set_rcode(&r, 16);
        ASSERT_EQ(ede ? dns_resp_add_opt_ede(&r, 1232, 0, "") : dns_resp_add_opt(&r, 1232), 0);
        ASSERT_GT(dns_resp_finish(&r), head);
        EXPECT_EQ(buf[3] & 0x0F, 0);
        // OPT bytes 5 to 8 are the extended rcode, the version and the two flag bytes.
        EXPECT_EQ(Bytes(buf + head + 5, buf + head + 9), (Bytes{1, 0, 0, 0}));
    }
}

// An owner's TTL is a 32-bit value: resolvers read anything above 2^31-1 as
// 0, and a long TTL keeps a previous owner's address cached after a
// transfer. Served TTLs stop at one day.
TEST(DnsCodec, ServedTtlsAreCappedAtOneDay) {
    // One question of type 1 for "a.tobr". Each case below builds a fresh response with one A
    // record of the given TTL.
    const Bytes msg = cat({header(1), wire_name("a.tobr"), typeclass(1)});
    DnsQuery q;
    ASSERT_EQ(dns_parse_query(msg.data(), msg.size(), &q), 0);
    const uint8_t a[4] = {192, 0, 2, 1};
    const struct {
        uint32_t ttl, served;
    } cases[] = {{0, 0}, {300, 300}, {86400, 86400}, {86401, 86400}, {0x7FFFFFFFu, 86400}, {0xFFFFFFFFu, 86400}};
    for (const auto& c : cases) {
        uint8_t buf[512];
        DnsResponse r;
        dns_resp_begin(&r, buf, sizeof buf, &q, 0);
        ASSERT_EQ(dns_resp_add(&r, q.name, 1, c.ttl, a, 4), 0);
        const size_t n = dns_resp_finish(&r);
        // At least the 10 trailing bytes being read, plus a header's worth, must have been
        // written.
        ASSERT_GE(n, 10u + 4u);
        // For 4-byte rdata, the record ends with TTL (4), rdlength (2) and rdata (4), so the TTL
        // starts 10 bytes from the end.
        const uint8_t* t = buf + n - 4 - 6;  // TTL, rdlength, rdata
        const uint32_t got = uint32_t(t[0]) << 24 | uint32_t(t[1]) << 16 | uint32_t(t[2]) << 8 | t[3];
        EXPECT_EQ(got, c.served) << c.ttl;
    }
}

TEST(DnsCodec, LimitTruncatesAndCapacityBounds) {
    const Bytes msg = cat({header(1), wire_name("a.tobr"), typeclass(16)});
    DnsQuery q;
    ASSERT_EQ(dns_parse_query(msg.data(), msg.size(), &q), 0);
    // A 12-byte header, the 8-byte encoded "a.tobr" and 4 bytes of type and class give 24.
    const size_t head = 12 + 8 + 4;  // header, question
    const uint8_t rd[100] = {};
    // 8 owner bytes + 10 fixed bytes + 100 rdata bytes = 118. This shows the owner is written in
    // full, not compressed.
    const size_t rec = 8 + 10 + sizeof rd;

    // Two records fit the limit, the third marks the response truncated and
    // writes nothing; the OPT still goes in, measured against the capacity.
    Bytes buf(1000, 0xEE);
    DnsResponse r;
    dns_resp_begin(&r, buf.data(), 1000, &q, 0);
    // The limit is 24 + 236 + 10 = 270. The third record would end at 378, so it is refused.
    dns_resp_set_limit(&r, head + 2 * rec + 10);
    EXPECT_EQ(dns_resp_add(&r, "a.tobr", 16, 60, rd, sizeof rd), 0);
    EXPECT_EQ(dns_resp_add(&r, "a.tobr", 16, 60, rd, sizeof rd), 0);
    EXPECT_EQ(dns_resp_add(&r, "a.tobr", 16, 60, rd, sizeof rd), -1);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(dns_resp_add(&r, "a.tobr", 1, 60, rd, 1), -1) << "nothing after truncation, even small";
    // The OPT ends at 260 + 11 = 271, past the limit of 270, yet it is accepted because only the
    // capacity of 1000 counts for it.
    EXPECT_EQ(dns_resp_add_opt(&r, 1232), 0);
    const size_t n = dns_resp_finish(&r);
    ASSERT_EQ(n, head + 2 * rec + 11);
    // TC is bit 0x02 of flags byte 2. Bytes 7 and 11 are the low bytes of the answer and
    // additional counts.
    EXPECT_EQ(buf[2] & 0x02, 0x02) << "TC";
    EXPECT_EQ(buf[7], 2) << "answer count";
    EXPECT_EQ(buf[11], 1) << "additional count";
    // The first byte past the response is still the 0xEE fill, so nothing was written beyond n.
    EXPECT_EQ(buf[n], 0xEE);

    // set_limit never goes below what is written nor above the capacity.
    dns_resp_begin(&r, buf.data(), 300, &q, 0);
    dns_resp_set_limit(&r, 5);
    // 5 is raised to 24, the header and question already written.
    EXPECT_EQ(r.limit, head);
    dns_resp_set_limit(&r, 5000);
    EXPECT_EQ(r.limit, 300u);

    // Capacity 11 cannot hold the 12-byte header, and 20 cannot hold the 24 bytes with the
    // question. "a..tobr" has an empty label, so its owner cannot be encoded. In each case finish
    // must return 0 and leave the guard byte alone.
    struct Unusable {
        const char* what;
        size_t cap;
        const char* owner;
    } bad[] = {
        {"capacity below a header", 11, "a.tobr"},
        {"question does not fit", 20, "a.tobr"},
        {"owner name does not encode", 300, "a..tobr"},
    };
    for (const Unusable& u : bad) {
        SCOPED_TRACE(u.what);
        Bytes b(u.cap + 1, 0xEE);
        dns_resp_begin(&r, b.data(), u.cap, &q, 0);
        dns_resp_add(&r, u.owner, 1, 60, rd, 4);
        EXPECT_EQ(dns_resp_finish(&r), 0u);
        EXPECT_EQ(b[u.cap], 0xEE);
    }

    // The OPT needs 11 bytes of capacity.
    Bytes small(head + 10);
    dns_resp_begin(&r, small.data(), small.size(), &q, 0);
    EXPECT_EQ(dns_resp_add_opt(&r, 1232), -1);
    EXPECT_EQ(dns_resp_finish(&r), head);
}

TEST(DnsCodec, ExtendedErrorOption) {
    const Bytes msg = cat({header(1), wire_name("a.tobr"), typeclass(1)});
    DnsQuery q;
    ASSERT_EQ(dns_parse_query(msg.data(), msg.size(), &q), 0);
    const size_t head = 12 + 8 + 4;
    const std::string long_text(250, 'z');
    struct Case {
        std::string text;
        size_t sent;
    } cases[] = {{"zone loading; retry", 19}, {long_text, 200}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        Bytes buf(600);
        DnsResponse r;
        dns_resp_begin(&r, buf.data(), buf.size(), &q, 2);
        ASSERT_EQ(dns_resp_add_opt_ede(&r, 1232, 14, c.text.c_str()), 0);
        const size_t n = dns_resp_finish(&r);
        // 11 fixed OPT bytes + 4 for the option code and length + 2 for the info code = 17, plus
        // the text.
        ASSERT_EQ(n, head + 17 + c.sent);
        const uint8_t* o = buf.data() + head;
        EXPECT_EQ(o[0], 0);
        EXPECT_EQ(o[1] << 8 | o[2], 41);
        EXPECT_EQ(o[3] << 8 | o[4], 1232);
        // rdlength is the option's 4 header bytes, the 2-byte info code and the text: sent + 6.
        EXPECT_EQ(o[9] << 8 | o[10], static_cast<int>(c.sent + 6)) << "rdata length";
        EXPECT_EQ(o[11] << 8 | o[12], 15) << "option code";
        // The option length counts the info code and the text, but not its own 4-byte header.
        EXPECT_EQ(o[13] << 8 | o[14], static_cast<int>(c.sent + 2)) << "option length";
        EXPECT_EQ(o[15] << 8 | o[16], 14) << "info code";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(o + 17), c.sent), c.text.substr(0, c.sent));
        EXPECT_EQ(buf[11], 1);
    }
    // Room is measured as 17 + text bytes.
    Bytes tight(head + 17 + 4);
    DnsResponse r;
    dns_resp_begin(&r, tight.data(), tight.size(), &q, 2);
    EXPECT_EQ(dns_resp_add_opt_ede(&r, 1232, 22, "abcde"), -1);
    EXPECT_EQ(dns_resp_add_opt_ede(&r, 1232, 22, "abcd"), 0);
}
