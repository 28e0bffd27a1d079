/*
 * Tests the proof-of-work library against fixed cases, real Dogecoin header files, hand-built
 * merged-mining proofs and OpenSSL. The areas covered are compact-bits encoding, work arithmetic,
 * the Digishield retarget, header and AuxPoW checks, scrypt and PBKDF2, and the batch, look-ahead
 * and worker-pool paths. Fixture files are walked record by record: each record's consumed length
 * finds the next one, and each header must link to the double-SHA256 of the previous header's
 * first 80 bytes. The single-header check, reached through `check` or `single_check`, is the
 * oracle for the batch and look-ahead checkers under every available scrypt core and several
 * thread counts. PowSetup pins the process-wide core and thread choice and resets both when its
 * scope ends.
 */
#include "chain/pow.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chain/hash.h"
#include "chain/workers.h"
#include "support/forge.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Dogecoin main network: limit and chain id as in its coin profile.
constexpr uint32_t kDoge[2] = {0x1e0fffff, 98};
// The same limit for the headers mined before merged mining (chain id 0).
constexpr uint32_t kDogeEarly[2] = {0x1e0fffff, 0};

// Reads the whole file as raw bytes. If the open fails, the expectation records the name and the
// returned vector is empty, so later size or parse checks fail as well.
Bytes fixture(const std::string& rel) {
    std::ifstream in(std::string(VANTOR_FIXTURES) + "/" + rel, std::ios::binary);
    EXPECT_TRUE(in.good()) << rel;
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parses pairs of hex digits. An odd trailing character is dropped because each step needs two
// characters.
Bytes unhex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Little-endian 32-bit read. For example, version bytes 04 01 62 00 give 0x00620104, and shifting
// right by 16 gives chain id 98. The top byte is widened to uint32_t first, so shifting a byte of
// 0x80 or more by 24 stays in unsigned range.
uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
// Overwrites four bytes at `at` in little-endian order. The caller must make sure that at + 4 does
// not exceed the size.
void wr32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
// Appends four bytes, least significant first, in the same layout as the header fields.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
// Writes a compact size: below 0xfd as one byte, up to 0xffff as 0xfd plus two bytes, otherwise as
// 0xfe plus four bytes. For example, 300 becomes fd 2c 01. Values above 2^32 - 1 are cut to their
// low 32 bits, and the 0xff form is never written.
void put_varint(Bytes& b, uint64_t v) {
    if (v < 0xfd) {
        b.push_back(uint8_t(v));
    } else if (v <= 0xffff) {
        b.push_back(0xfd);
        for (int i = 0; i < 2; i++) b.push_back(uint8_t(v >> (8 * i)));
    } else {
        b.push_back(0xfe);
        put32(b, uint32_t(v));
    }
}
void append(Bytes& b, const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }

// Runs the check; "" on success, else the message.
std::string check(const Bytes& b, const uint32_t* chain, size_t* consumed = nullptr) {
    // Preset to a marker, so a failing call that writes no message yields a visible, distinct
    // string instead of an empty one that would read as success.
    char msg[96] = "untouched";
    // A nonzero result means the record passed. `consumed` is handed through unchanged, so callers
    // that do not need the length pass null.
    if (idx_pow_check2(b.data(), b.size(), chain, consumed, msg, sizeof msg)) return "";
    return msg;
}

// Gives the 32-byte little-endian target with the least significant byte first. The decode result
// is ignored; invalid bits leave all 32 bytes zero, as the compact-bits test requires.
Bytes target_of(uint32_t bits) {
    Bytes t(32);
    idx_pow_bits_decode(bits, t.data());
    return t;
}

// ---- compact bits, work ----------------------------------------------------

TEST(PowCompact, ValidityAndRoundTrip) {
    // `canonical` is the re-encoding expected after a decode. For example, 0x04001234 puts 34 12
    // 00 at bytes 1..3, which is the value 0x123400, and that encodes back as exponent 3, giving
    // 0x03123400.
    struct Case {
        uint32_t bits;
        bool valid;
        uint32_t canonical;  // target_to_bits(decode(bits)) for valid bits
    };
    // Mantissa bytes that land below byte 0 are lost. 0x02008000 keeps its 0x80 at byte 0 and
    // stays valid, while 0x02000080 loses its only nonzero byte, so the target is zero and the
    // bits are invalid.
    const Case cases[] = {
        {0x1d00ffff, true, 0x1d00ffff}, {0x1e0fffff, true, 0x1e0fffff},
        {0x207fffff, true, 0x207fffff}, {0x1b04b5b9, true, 0x1b04b5b9},
        {0x03123456, true, 0x03123456}, {0x02123400, true, 0x02123400},
        {0x01120000, true, 0x01120000}, {0x02008000, true, 0x02008000},
        {0x04001234, true, 0x03123400},  // non-canonical form normalises
        {0x1c800000, false, 0},          // sign bit
        {0x1d800001, false, 0},          // sign bit
        {0x21010000, false, 0},          // exponent 33
        {0x1d000000, false, 0},          // zero mantissa
        {0x02000080, false, 0},          // mantissa shifted away
        {0x01008000, false, 0},          // mantissa shifted away
        {0x00123456, false, 0},
    };
    // The target is prefilled with 0xaa, so a pass also proves that decode writes all 32 bytes,
    // zeroing them when the bits are rejected.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.bits);
        uint8_t t[32];
        std::memset(t, 0xaa, sizeof t);
        // Validity and decode must agree: each returns 1 for the valid cases and 0 for the others.
        EXPECT_EQ(idx_pow_bits_valid(c.bits), c.valid ? 1 : 0);
        EXPECT_EQ(idx_pow_bits_decode(c.bits, t), c.valid ? 1 : 0);
        if (c.valid) {
            EXPECT_EQ(target_to_bits(t), c.canonical);
        } else {
            EXPECT_EQ(Bytes(t, t + 32), Bytes(32, 0));
        }
    }

    // Byte placement: exponent e puts the mantissa at bytes e-3 .. e-1.
    Bytes t = target_of(0x1d00ffff);
    // 0x1d00ffff has exponent 29, so the mantissa 0x00ffff fills bytes 26..28. Only 26 and 27 are
    // nonzero.
    Bytes want(32, 0);
    want[26] = 0xff;
    want[27] = 0xff;
    EXPECT_EQ(t, want);
    // Exponent 3 puts the mantissa exactly at bytes 0..2, least significant first.
    t = target_of(0x03123456);
    EXPECT_EQ(Bytes(t.begin(), t.begin() + 4), (Bytes{0x56, 0x34, 0x12, 0x00}));

    // A most significant byte with its top bit set moves up one exponent.
    Bytes x(32, 0);
    // A lone 0x80 cannot be a mantissa with its sign bit clear, so it is encoded as 0x008000 with
    // the exponent raised to 2.
    x[0] = 0x80;
    EXPECT_EQ(target_to_bits(x.data()), 0x02008000u);
    x.assign(32, 0);
    // The highest nonzero byte is 31, so the size is 32 and bytes 31, 30 and 29 give the mantissa
    // 0x010000, which encodes as 0x20010000.
    x[31] = 0x01;
    x[5] = 0xff;  // below the three mantissa bytes: dropped
    EXPECT_EQ(target_to_bits(x.data()), 0x20010000u);
    // A zero target has no significant byte and encodes as 0.
    EXPECT_EQ(target_to_bits(Bytes(32, 0).data()), 0u);
}

TEST(PowWork, ValuesAdditionAndOrder) {
    // Work is a 32-byte little-endian number. `low` gives its lowest bytes, and `top` marks one
    // byte that is expected to be 0x80.
    struct Case {
        uint32_t bits;
        Bytes low;  // expected work, least significant bytes first; rest zero
        int top;    // index of a single expected byte beyond `low`, or -1
    };
    // The expected values match floor(2^256 / (target + 1)). Target 1 gives 2^255, which is byte
    // 31 set to 0x80. 0x207fffff, a target just under 2^255, gives 2.
    const Case cases[] = {
        {0x1d00ffff, {0x01, 0x00, 0x01, 0x00, 0x01}, -1},  // 0x100010001
        {0x1e0fffff, {0x01, 0x00, 0x10}, -1},              // 1048577
        {0x207fffff, {0x02}, -1},
        {0x03000001, {}, 31},  // target 1: work 2^255
        {0x1c800000, {}, -1},  // invalid: zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.bits);
        // Prefilling with 0xaa shows that the whole buffer is written, including all zeros for
        // invalid bits.
        uint8_t w[32];
        std::memset(w, 0xaa, sizeof w);
        idx_pow_work(c.bits, w);
        Bytes want(32, 0);
        std::copy(c.low.begin(), c.low.end(), want.begin());
        if (c.top >= 0) want[size_t(c.top)] = 0x80;
        EXPECT_EQ(Bytes(w, w + 32), want);
    }

    // Adding one to all-ones carries through all 32 bytes and wraps to zero: the sum is taken
    // modulo 2^256 with no carry out.
    Bytes acc(32, 0xff), one(32, 0);
    one[0] = 1;
    idx_pow_work_add(acc.data(), one.data());  // carries through all bytes and wraps
    EXPECT_EQ(acc, Bytes(32, 0));
    // The addends share no nonzero byte, so the sum simply keeps both bytes. This shows that byte
    // 0 is the low end.
    Bytes a(32, 0), b(32, 0);
    a[0] = 0xff;
    b[31] = 0x01;
    idx_pow_work_add(a.data(), b.data());
    EXPECT_EQ(a[0], 0xff);
    EXPECT_EQ(a[31], 0x01);

    // The comparison reads byte 31 as most significant, so 2^248 is larger than 255 even though
    // `lo` has the larger first byte. The result is -1, 0 or 1.
    Bytes lo(32, 0), hi(32, 0);
    lo[0] = 0xff;
    hi[31] = 0x01;
    EXPECT_EQ(idx_pow_work_cmp(lo.data(), hi.data()), -1);
    EXPECT_EQ(idx_pow_work_cmp(hi.data(), lo.data()), 1);
    EXPECT_EQ(idx_pow_work_cmp(hi.data(), hi.data()), 0);
}

// ---- Digishield -----------------------------------------------------------

TEST(PowRetarget, DigishieldRules) {
    // 0x1d3c0000 is 60 * 2^224, so k/60 of it is exactly k * 2^224.
    struct Case {
        // `prev` is the previous block's bits, and t1 and t0 are the two most recent timestamps.
        uint32_t prev;
        int64_t t1, t0;
        uint32_t limit, want;
    };
    // The expected values follow a 60-second target: the span t1 - t0 moves 60 by (span - 60) / 8,
    // truncated toward zero, then clamps to 45..90, and the target scales by that over 60. For
    // example, 1000 s gives 60 + 117, clamped to 90. The result never exceeds the limit:
    // 0x1e0c0000 times 90/60 is above 0x1e0fffff, so the limit is returned. Invalid bits or an
    // invalid limit give 0.
    const Case cases[] = {
        {0x1d3c0000, 1060, 1000, 0x1e0fffff, 0x1d3c0000},  // 60 s: unchanged
        {0x1d3c0000, 1059, 1000, 0x1e0fffff, 0x1d3c0000},  // -1/8 truncates to 0
        {0x1d3c0000, 1000, 1000, 0x1e0fffff, 0x1d350000},  // 0 s: 53/60
        {0x1d3c0000, 1001, 1000, 0x1e0fffff, 0x1d350000},  // -59/8 truncates to -7
        {0x1d3c0000, 1068, 1000, 0x1e0fffff, 0x1d3d0000},  // 61/60
        {0x1d3c0000, 900, 1000, 0x1e0fffff, 0x1d2d0000},   // -100 s: 45/60
        {0x1d3c0000, 2000, 1000, 0x1e0fffff, 0x1d5a0000},  // 1000 s: 90/60
        {0x1e0fffff, 2000, 1000, 0x1e0fffff, 0x1e0fffff},  // never easier than the limit
        {0x1e0c0000, 2000, 1000, 0x1e0fffff, 0x1e0fffff},
        {0x1d3c0000, INT64_MAX, INT64_MIN, 0x1e0fffff, 0x1d5a0000},  // no overflow
        {0x1d3c0000, INT64_MIN, INT64_MAX, 0x1e0fffff, 0x1d2d0000},
        {0x1c800000, 1060, 1000, 0x1e0fffff, 0},  // invalid bits
        {0x1d3c0000, 1060, 1000, 0x1d000000, 0},  // invalid limit
    };
    for (const Case& c : cases) {
        // Bits are traced in hex and timestamps in decimal, so a failing case is readable.
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.prev << std::dec << " " << c.t1 << " " << c.t0);
        EXPECT_EQ(idx_pow_next_bits(c.prev, c.t1, c.t0, c.limit), c.want);
    }
}

// ---- real Dogecoin data ----------------------------------------------------

struct HeaderRun {
    // These point into `bytes`. A move keeps them valid because the vector's buffer moves with it,
    // but a copy would leave them pointing at the source's buffer.
    std::vector<const uint8_t*> headers;  // into `bytes`
    Bytes bytes;
};

// Walks consecutive header records (header plus AuxPoW section when
// merged-mined): every record must pass, the consumed counts must tile the
// file exactly, and each header must link to the one before.
HeaderRun walk_records(const std::string& rel, const uint32_t* chain) {
    // Each step hands the checker everything from the current offset to the end, so the length of
    // the record must come from the reported consumed count.
    HeaderRun run;
    run.bytes = fixture(rel);
    size_t at = 0;
    while (at < run.bytes.size()) {
        size_t used = 0;
        // Copies the remainder, so each check sees a buffer that starts at the record. This costs
        // time quadratic in the file size, which is acceptable for these fixture sizes.
        Bytes rec(run.bytes.begin() + long(at), run.bytes.end());
        EXPECT_EQ(check(rec, chain, &used), "") << rel << " record " << run.headers.size();
        // A failed check reports nothing consumed, so stopping here avoids looping forever at the
        // same offset.
        if (used == 0) break;
        const uint8_t* h = run.bytes.data() + at;
        if (!run.headers.empty()) {
            // Linkage uses only the previous record's 80-byte header, never its AuxPoW section,
            // and compares it with the previous-hash field at bytes 4..35.
            uint8_t prev[32];
            idx_sha256d(run.headers.back(), 80, prev);
            EXPECT_EQ(0, std::memcmp(prev, h + 4, 32)) << rel << " linkage " << run.headers.size();
        }
        run.headers.push_back(h);
        at += used;
    }
    // Consumed counts must tile the file: no gap at the end and no overrun.
    EXPECT_EQ(at, run.bytes.size()) << rel;
    return run;
}

TEST(PowReal, MergedMinedRecordsPass) {
    struct File {
        const char* rel;
        size_t records;
    };
    // Each record count is the number of headers the file's name spans, and the segwit file holds
    // one record.
    const File files[] = {
        {"auxpow/auxpow-headers-400000-400002.bin", 3},
        {"auxpow/auxpow-headers-521335-521336.bin", 2},
        {"auxpow/auxpow-headers-974401-974411.bin", 11},
        {"auxpow/auxpow-headers-978001-978050.bin", 50},
        {"auxpow/auxpow-headers-2054958-2054963.bin", 6},
        {"auxpow/auxpow-header-79e9e6f4.bin", 1},
        // Parent coinbase in witness serialization: its merkle branch commits
        // to the txid without the witness.
        {"auxpow/auxpow-header-segwit-80f90867.bin", 1},
    };
    for (const File& f : files) {
        HeaderRun run = walk_records(f.rel, kDoge);
        EXPECT_EQ(run.headers.size(), f.records) << f.rel;
        // Every merged-mined header carries chain id 98 in the upper 16 bits of its version.
        for (const uint8_t* h : run.headers) EXPECT_EQ(rd32(h) >> 16, 98u);
    }
}

TEST(PowReal, DigishieldTransitions) {
    // Four merged-mined runs and the early plain-header run. Each needs the chain id its headers
    // carry.
    const char* runs[] = {
        "auxpow/auxpow-headers-400000-400002.bin", "auxpow/auxpow-headers-974401-974411.bin",
        "auxpow/auxpow-headers-978001-978050.bin", "auxpow/auxpow-headers-2054958-2054963.bin",
        "headers/headers-151556-151558.bin",
    };
    int checked = 0;
    for (const char* rel : runs) {
        // The check for an "auxpow/" prefix selects the chain id: 98 for merged files, 0 for the
        // early plain headers.
        const bool merged = std::string(rel).rfind("auxpow/", 0) == 0;
        HeaderRun run = walk_records(rel, merged ? kDoge : kDogeEarly);
        // From the third header on, each header's bits (offset 72) must equal the retarget
        // computed from the previous header's bits and the timestamps (offset 68) of the two
        // headers before it. The limit is the same for both eras.
        for (size_t i = 2; i < run.headers.size(); i++) {
            const uint8_t* a = run.headers[i - 2];
            const uint8_t* b = run.headers[i - 1];
            EXPECT_EQ(idx_pow_next_bits(rd32(b + 72), rd32(b + 68), rd32(a + 68), kDoge[0]),
                      rd32(run.headers[i] + 72))
                << rel << " header " << i;
            checked++;
        }
    }
    // 1 + 9 + 48 + 4 + 1; the 2054958 run includes a block older than its
    // predecessor (the lower clamp).
    EXPECT_EQ(checked, 63);
}

TEST(PowReal, EarlyHeadersNeedChainIdZero) {
    Bytes run = fixture("headers/headers-151556-151558.bin");
    // Three bare 80-byte headers with no AuxPoW section.
    ASSERT_EQ(run.size(), 240u);
    for (size_t i = 0; i < 3; i++) {
        Bytes h(run.begin() + long(80 * i), run.begin() + long(80 * i + 80));
        // The same header fails only the chain id rule under chain id 98 and passes fully under
        // chain id 0.
        EXPECT_EQ(check(h, kDoge), "wrong chain id");
        EXPECT_EQ(check(h, kDogeEarly), "");
    }
}

// The first 15,001 headers from genesis: linkage everywhere, the chain id
// rule on each, and proof of work on every header through the batch hash
// (which also cross-checks the batch lanes against real data). The full
// single-header check runs on a fixed sample that includes every 240-block
// retarget height.
TEST(PowReal, GenesisRun) {
    // 15,001 back-to-back 80-byte headers with no AuxPoW sections.
    const Bytes all = fixture("headers/headers-0-15000.bin");
    ASSERT_EQ(all.size(), 15001u * 80);
    const size_t n = all.size() / 80;
    uint8_t genesis[32];
    idx_sha256d(all.data(), 80, genesis);
    // Reversed into the usual big-endian display order before its first and last bytes are
    // compared.
    std::reverse(genesis, genesis + 32);
    EXPECT_EQ(genesis[0], 0x1a);
    EXPECT_EQ(genesis[31], 0x91);

    std::vector<const uint8_t*> ptrs(n);
    for (size_t i = 0; i < n; i++) {
        ptrs[i] = all.data() + 80 * i;
        if (i > 0) {
            uint8_t prev[32];
            idx_sha256d(ptrs[i - 1], 80, prev);
            ASSERT_EQ(0, std::memcmp(prev, ptrs[i] + 4, 32)) << "linkage " << i;
        }
        // Only 32 bytes of message buffer are needed here. Every early header fails under chain id
        // 98, and the stored message shows that it fails at the chain id rule.
        char msg[32];
        ASSERT_EQ(idx_pow_check(ptrs[i], 80, kDoge, msg, sizeof msg), 0);
        ASSERT_STREQ(msg, "wrong chain id");
    }
    Bytes hashes(32 * n);
    // One batch call hashes all headers. Each hash must be no greater than that header's own
    // target, compared as little-endian 256-bit numbers.
    scrypt_r1p1_batch(ptrs.data(), n, hashes.data());
    for (size_t i = 0; i < n; i++) {
        Bytes t = target_of(rd32(ptrs[i] + 72));
        ASSERT_LE(idx_pow_work_cmp(&hashes[32 * i], t.data()), 0) << "header " << i;
    }
    for (size_t i = 0; i < n; i++) {
        // Besides the retarget heights, i % 97 == 1 adds a spread sample between them.
        if (i % 240 != 0 && i % 97 != 1) continue;
        Bytes h(ptrs[i], ptrs[i] + 80);
        size_t used = 0;
        // Plain headers consume exactly their 80 bytes.
        ASSERT_EQ(check(h, kDogeEarly, &used), "") << "header " << i;
        EXPECT_EQ(used, 80u);
    }
}

// Single-byte changes to real headers fail with the matching reason.
TEST(PowReal, SingleByteChanges) {
    const Bytes early = fixture("headers/headers-151556-151558.bin");
    // A plain header whose nonce does not satisfy modified bits, so each single-byte edit below
    // lands on one stage.
    const Bytes plain(early.begin(), early.begin() + 80);  // bits 0x1b24cf01
    const Bytes aux = fixture("auxpow/auxpow-headers-400000-400002.bin");
    // Learns the first record's length, then cuts `rec` to one record, so edits at the end hit
    // that record's parent header.
    size_t len = 0;
    ASSERT_EQ(check(aux, kDoge, &len), "");
    const Bytes rec(aux.begin(), aux.begin() + long(len));

    struct Case {
        const char* name;
        const Bytes* base;
        std::function<void(Bytes&)> edit;
        const uint32_t* chain;
        const char* want;
    };
    // Header offsets: bytes 2-3 of the version hold the chain id, 40 is inside the merkle root,
    // 72..75 are the bits and 76 starts the nonce. Flipping our own nonce in a merged record
    // breaks the root committed in the parent coinbase rather than the work, because the work is
    // measured on the parent. 80+4+1+36 reaches the coinbase script length field, so +3 lands
    // inside the script, given a one-byte length.
    const Case cases[] = {
        {"plain nonce", &plain, [](Bytes& b) { b[76] ^= 1; }, kDogeEarly, "insufficient work"},
        {"plain merkle", &plain, [](Bytes& b) { b[40] ^= 1; }, kDogeEarly, "insufficient work"},
        {"plain bits sign", &plain, [](Bytes& b) { b[74] |= 0x80; }, kDogeEarly, "bad nBits"},
        {"plain exponent", &plain, [](Bytes& b) { b[75] = 0x21; }, kDogeEarly, "bad nBits"},
        {"plain easier", &plain, [](Bytes& b) { b[75] = 0x1f; }, kDogeEarly,
         "target above powLimit"},
        {"plain version", &plain, [](Bytes& b) { b[2] = 1; }, kDogeEarly, "wrong chain id"},
        {"short", &plain, [](Bytes& b) { b.pop_back(); }, kDogeEarly, "short header"},
        {"our nonce", &rec, [](Bytes& b) { b[76] ^= 1; }, kDoge, "auxpow: aux root not committed"},
        {"coinbase script", &rec, [](Bytes& b) { b[80 + 4 + 1 + 36 + 3] ^= 1; }, kDoge,
         "auxpow: coinbase not in parent"},
        {"parent nonce", &rec, [](Bytes& b) { b[b.size() - 1] ^= 0x40; }, kDoge,
         "auxpow: insufficient work"},
        {"parent merkle", &rec, [](Bytes& b) { b[b.size() - 80 + 36] ^= 1; }, kDoge,
         "auxpow: coinbase not in parent"},
        {"parent chain id", &rec, [](Bytes& b) { wr32(b, b.size() - 80, 98u << 16 | 2); }, kDoge,
         "auxpow: parent has our chain id"},
        {"truncated", &rec, [](Bytes& b) { b.pop_back(); }, kDoge, "auxpow: truncated"},
    };
    for (const Case& c : cases) {
        // Each case edits its own copy, so the fixtures stay intact for the later cases.
        Bytes b = *c.base;
        c.edit(b);
        EXPECT_EQ(check(b, c.chain), c.want) << c.name;
    }
    // The unedited header passes, which confirms that every failure above comes from its edit.
    EXPECT_EQ(check(plain, kDogeEarly), "");
}

// ---- hand-built merged-mining proofs ---------------------------------------

constexpr uint32_t kEasy[2] = {0x207fffff, 7};

// A proof laid out by the forge for a header of ours with these bits and
// chain id.
struct AuxPlan : ForgeAuxPlan {
    // Defaults to the chain id of kEasy, so a built proof passes unless a case changes it.
    uint32_t chain_id = kEasy[1];
    // The easiest bits that are accepted, so our header needs almost no work and the forge can
    // meet its target.
    uint32_t bits = 0x207fffff;
};

// Builds an 80-byte header: version with the chain id in the top 16 bits plus 0x100 | 4, previous
// hash all 0x11, merkle root all 0x22, a fixed time, the given bits and nonce 0. The forge builds
// the proof and offsets for this header.
ForgeAux build_aux(const AuxPlan& s) {
    Bytes hdr;
    put32(hdr, s.chain_id << 16 | 0x100 | 4);
    hdr.insert(hdr.end(), 32, 0x11);
    hdr.insert(hdr.end(), 32, 0x22);
    put32(hdr, 1700000000);
    put32(hdr, s.bits);
    put32(hdr, 0);
    return forge_auxpow(hdr.data(), s);
}

// Replaces `n` bytes at `at` with `with`.
void splice(Bytes& b, size_t at, size_t n, const Bytes& with) {
    // Erase, then insert at the same offset. Every offset after `at` shifts by the difference in
    // length, so each case splices at most once.
    b.erase(b.begin() + long(at), b.begin() + long(at + n));
    b.insert(b.begin() + long(at), with.begin(), with.end());
}

TEST(PowAuxPow, BuiltProofs) {
    using PlanEdit = std::function<void(AuxPlan&)>;
    using RecEdit = std::function<void(ForgeAux&)>;
    // `plan` changes how the forge lays out the proof. `rec` changes the forged bytes afterwards.
    struct Case {
        const char* name;
        PlanEdit plan;
        RecEdit rec;
        const char* want;  // "" for success
    };
    // No-op edits for cases that change only one side.
    const PlanEdit same_plan = [](AuxPlan&) {};
    const RecEdit same_rec = [](ForgeAux&) {};
    // Every edit expects the message named after it. Without the marker, a root that starts 20
    // bytes into the script passes and one at 21 fails. Flipping witness bytes still passes,
    // because the coinbase branch commits to the txid without witness data. The large counts and
    // lengths all pass when the bytes are really there. Cut or overlong fields are expected under
    // the next stage's message, for example an overlong input script under bad coinbase vout.
    const Case cases[] = {
        {"marker", same_plan, same_rec, ""},
        {"marker far into the script", [](AuxPlan& s) { s.before.assign(60, 0x01); }, same_rec, ""},
        {"no chain branch", [](AuxPlan& s) { s.chain_depth = 0; }, same_rec, ""},
        {"no coinbase branch", [](AuxPlan& s) { s.cb_depth = 0; }, same_rec, ""},
        {"no marker, root at 20",
         [](AuxPlan& s) {
             s.marker = false;
             s.before.assign(20, 0x01);
         },
         same_rec, ""},
        {"witness coinbase", [](AuxPlan& s) { s.witness = true; }, same_rec, ""},
        {"witness data is outside the txid", [](AuxPlan& s) { s.witness = true; },
         [](ForgeAux& b) { b.rec[b.witness_off + 5] ^= 0xff; }, ""},
        {"trailing bytes", same_plan,
         [](ForgeAux& b) {
             append(b.rec, {1, 2, 3});
         },
         ""},
        // The parent coinbase answers to the parent chain: no count or
        // length of its own is limited, only the bytes must be there.
        {"1,001 inputs", [](AuxPlan& s) { s.extra_inputs = 1000; }, same_rec, ""},
        {"10,001 outputs", [](AuxPlan& s) { s.outputs = 10001; }, same_rec, ""},
        {"100,001-byte output script", [](AuxPlan& s) { s.last_script = 100001; }, same_rec, ""},
        {"100,001-byte coinbase script", [](AuxPlan& s) { s.after.assign(100001, 0x51); },
         same_rec, ""},
        {"witness, 100,001 stack items",
         [](AuxPlan& s) {
             s.witness = true;
             s.witness_items = 100001;
             s.witness_item = 0;
         },
         same_rec, ""},
        {"witness, 100,001-byte stack item",
         [](AuxPlan& s) {
             s.witness = true;
             s.witness_item = 100001;
         },
         same_rec, ""},
        {"witness, 1,001 inputs, 10,001 outputs, 100,001-byte output script",
         [](AuxPlan& s) {
             s.witness = true;
             s.extra_inputs = 1000;
             s.outputs = 10001;
             s.last_script = 100001;
         },
         same_rec, ""},

        {"no coinbase input count", same_plan, [](ForgeAux& b) { b.rec.resize(84); },
         "auxpow: bad coinbase vin"},
        {"zero inputs", same_plan, [](ForgeAux& b) { b.rec[84] = 0; }, "auxpow: bad coinbase vin"},
        {"1,001 inputs announced, one there", same_plan,
         [](ForgeAux& b) {
             splice(b.rec, 84, 1, {0xfd, 0xe9, 0x03});
         },
         "auxpow: bad coinbase vout"},
        {"2^32 - 1 inputs announced", same_plan,
         [](ForgeAux& b) {
             splice(b.rec, 84, 1, {0xfe, 0xff, 0xff, 0xff, 0xff});
         },
         "auxpow: bad coinbase vout"},
        {"input script longer than the record", same_plan,
         [](ForgeAux& b) {
             splice(b.rec, b.script_len_off, 1, {0xfe, 0xa1, 0x86, 0x01, 0x00});
         },
         "auxpow: bad coinbase vout"},
        {"input cut short", same_plan, [](ForgeAux& b) { b.rec.resize(b.cb_off + 30); },
         "auxpow: bad coinbase vout"},
        {"10,001 outputs announced, one there", same_plan,
         [](ForgeAux& b) {
             splice(b.rec, b.vout_off, 1, {0xfd, 0x11, 0x27});
         },
         "auxpow: coinbase parse"},
        {"2^32 - 1 outputs announced", same_plan,
         [](ForgeAux& b) {
             splice(b.rec, b.vout_off, 1, {0xfe, 0xff, 0xff, 0xff, 0xff});
         },
         "auxpow: coinbase parse"},
        {"output script longer than the record", same_plan,
         [](ForgeAux& b) {
             splice(b.rec, b.vout_off + 9, 1, {0xfe, 0xff, 0xff, 0xff, 0x7f});
         },
         "auxpow: coinbase parse"},
        {"output cut short", same_plan, [](ForgeAux& b) { b.rec.resize(b.vout_off + 5); },
         "auxpow: coinbase parse"},
        {"9-byte compact size", same_plan,
         [](ForgeAux& b) {
             splice(b.rec, b.vout_off + 9, 1, {0xff, 1, 0, 0, 0, 0, 0, 0, 0});
         },
         "auxpow: coinbase parse"},
        {"more witness items than bytes", [](AuxPlan& s) { s.witness = true; },
         [](ForgeAux& b) {
             splice(b.rec, b.witness_off, 1, {0xfe, 0xa1, 0x86, 0x01, 0x00});
         },
         "auxpow: coinbase parse"},
        {"witness item longer than the record", [](AuxPlan& s) { s.witness = true; },
         [](ForgeAux& b) {
             splice(b.rec, b.witness_off + 1, 1, {0xfe, 0xff, 0xff, 0xff, 0x7f});
         },
         "auxpow: coinbase parse"},
        {"no lock time", same_plan, [](ForgeAux& b) { b.rec.resize(b.lock_off + 3); },
         "auxpow: coinbase parse"},
        {"no parent hash", same_plan, [](ForgeAux& b) { b.rec.resize(b.lock_off + 4 + 31); },
         "auxpow: coinbase branch"},
        {"65 coinbase hashes", same_plan, [](ForgeAux& b) { b.rec[b.cb_branch_off] = 65; },
         "auxpow: coinbase branch"},
        {"coinbase branch cut short", same_plan,
         [](ForgeAux& b) { b.rec.resize(b.cb_branch_off + 40); }, "auxpow: chain branch too long"},
        {"31 chain hashes", same_plan, [](ForgeAux& b) { b.rec[b.ch_branch_off] = 31; },
         "auxpow: chain branch too long"},
        {"chain branch cut short", same_plan, [](ForgeAux& b) { b.rec.resize(b.ch_branch_off + 40); },
         "auxpow: truncated"},
        {"parent header cut short", same_plan, [](ForgeAux& b) { b.rec.pop_back(); },
         "auxpow: truncated"},
        {"coinbase index 1", same_plan, [](ForgeAux& b) { b.rec[b.cb_index_off] = 1; },
         "auxpow: coinbase branch index != 0"},
        {"parent with our chain id", [](AuxPlan& s) { s.parent_chain = kEasy[1]; }, same_rec,
         "auxpow: parent has our chain id"},
        {"coinbase changed", same_plan, [](ForgeAux& b) { b.rec[b.vout_off + 3] ^= 1; },
         "auxpow: coinbase not in parent"},
        {"coinbase branch changed", same_plan, [](ForgeAux& b) { b.rec[b.cb_branch_off + 1] ^= 1; },
         "auxpow: coinbase not in parent"},
        {"our header changed", same_plan, [](ForgeAux& b) { b.rec[70] ^= 1; },
         "auxpow: aux root not committed"},
        {"chain branch changed", same_plan, [](ForgeAux& b) { b.rec[b.ch_branch_off + 1] ^= 1; },
         "auxpow: aux root not committed"},
        {"no marker, root at 21",
         [](AuxPlan& s) {
             s.marker = false;
             s.before.assign(21, 0x01);
         },
         same_rec, "auxpow: root too deep in coinbase"},
        {"second marker",
         [](AuxPlan& s) {
             s.after = {0xfa, 0xbe, 0x6d, 0x6d};
         },
         same_rec, "auxpow: multiple mm headers"},
        {"gap after marker", [](AuxPlan& s) { s.between = {0x00}; }, same_rec,
         "auxpow: root not after mm header"},
        {"seven bytes after root",
         [](AuxPlan& s) {
             s.size_nonce = false;
             s.after = {1, 2, 3, 4, 5, 6, 7};
         },
         same_rec, "auxpow: no size/nonce after root"},
        {"size not 2^depth", [](AuxPlan& s) { s.size = 8; }, same_rec, "auxpow: size != 2^branch"},
        {"wrong slot", [](AuxPlan& s) { s.slot_shift = 1; }, same_rec, "auxpow: wrong chain slot"},
        {"parent scrypt too weak",
         [](AuxPlan& s) {
             s.bits = 0x1d00ffff;
             s.grind = false;
         },
         same_rec, "auxpow: insufficient work"},
    };
    // The plan edit runs before forging and the record edit after, so offsets such as vout_off
    // describe the forged layout.
    for (const Case& c : cases) {
        AuxPlan plan;
        c.plan(plan);
        ForgeAux b = build_aux(plan);
        // The end of the parent header is taken before any edit, so appended bytes are not
        // counted.
        const size_t end = b.parent_off + 80;
        c.rec(b);
        size_t used = 0;
        EXPECT_EQ(check(b.rec, kEasy, &used), c.want) << c.name;
        if (*c.want == 0) {
            // On success the checker consumes exactly through the parent header and leaves
            // trailing bytes alone.
            EXPECT_EQ(used, end) << c.name;
        }
    }
}

TEST(PowCheck, MessageBufferAndPlainHeader) {
    const Bytes early = fixture("headers/headers-151556-151558.bin");
    const Bytes plain(early.begin(), early.begin() + 80);
    // Messages are cut to the buffer; no buffer and no consumed pointer are fine.
    char small[4];
    // 79 bytes is one short of a header. The message is cut to three characters plus the
    // terminator.
    EXPECT_EQ(idx_pow_check(plain.data(), 79, kDogeEarly, small, sizeof small), 0);
    EXPECT_STREQ(small, "sho");
    // A null message buffer of size 0 is accepted for both pass and fail.
    EXPECT_EQ(idx_pow_check(plain.data(), 80, kDogeEarly, nullptr, 0), 1);
    EXPECT_EQ(idx_pow_check(plain.data(), 80, kDoge, nullptr, 0), 0);

    // Limits: bits equal to the limit pass that stage; one step easier fails.
    Bytes h = plain;
    // Bits equal to the limit pass the limit stage, but changing them also changes the header
    // hash, so the old nonce fails the work stage.
    wr32(h, 72, 0x1e0fffff);
    EXPECT_EQ(check(h, kDogeEarly), "insufficient work");
    // One step above 0x1e0fffff in compact form, so the target exceeds the limit.
    wr32(h, 72, 0x1e100000);
    EXPECT_EQ(check(h, kDogeEarly), "target above powLimit");
    const uint32_t bad_limit[2] = {0x1c800000, 0};
    // An invalid limit is reported for valid header bits.
    EXPECT_EQ(check(plain, bad_limit), "bad powlimit");
    wr32(h, 72, 0x1c800000);
    // With both invalid, the header's bits are reported, so nBits is checked before the limit.
    EXPECT_EQ(check(h, bad_limit), "bad nBits");
}

// ---- building blocks --------------------------------------------------------

TEST(PowParts, CompactSizeCursor) {
    struct Case {
        Bytes in;
        bool ok;
        uint64_t value;
        size_t pos;
    };
    const Case cases[] = {
        {{0x00}, true, 0, 1},
        {{0xfc}, true, 0xfc, 1},
        {{0xfd, 0x34, 0x12}, true, 0x1234, 3},
        {{0xfe, 0x78, 0x56, 0x34, 0x12}, true, 0x12345678, 5},
        {{0xff, 1, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0},
        {{0xfd, 0x01}, false, 0, 0},
        {{0xfe, 1, 2, 3}, false, 0, 0},
        {{}, false, 0, 0},
    };
    for (const Case& c : cases) {
        // Fields are data, length, read position and the sticky error flag, starting at 0 and
        // clear.
        PcCursor cur{c.in.data(), c.in.size(), 0, false};
        // The 0xff form is rejected even when all nine bytes are present, and incomplete 0xfd and
        // 0xfe forms fail.
        uint64_t v = pc_varint(&cur);
        EXPECT_EQ(!cur.err, c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
            EXPECT_EQ(cur.pos, c.pos);
            // Errors are sticky: reading past the end fails from then on.
            pc_varint(&cur);
            EXPECT_TRUE(cur.err);
        }
    }
}

TEST(PowParts, BranchOrder) {
    uint8_t leaf[32], b0[32], b1[32];
    std::memset(leaf, 1, 32);
    std::memset(b0, 2, 32);
    std::memset(b1, 3, 32);
    // A two-level branch: b0 is the sibling at depth 0 and b1 at depth 1.
    Bytes branch(b0, b0 + 32);
    branch.insert(branch.end(), b1, b1 + 32);
    // Index 2 (binary 10): the leaf is on the left first, then on the right.
    uint8_t want[32], pair[64];
    // Builds the expected root by hand: bit 0 of index 2 is 0, so the leaf goes left of b0; bit 1
    // is 1, so b1 goes left of that hash.
    std::memcpy(pair, leaf, 32);
    std::memcpy(pair + 32, b0, 32);
    idx_sha256d(pair, 64, want);
    std::memcpy(pair, b1, 32);
    std::memcpy(pair + 32, want, 32);
    idx_sha256d(pair, 64, want);
    uint8_t h[32];
    std::memcpy(h, leaf, 32);
    // The third argument is the branch length and the fourth the index.
    branch_apply(h, branch.data(), 2, 2);
    EXPECT_EQ(0, std::memcmp(h, want, 32));
    // A zero-length branch leaves the hash as it is, even with every index bit set.
    branch_apply(h, branch.data(), 0, 0xffffffff);  // no branch: unchanged
    EXPECT_EQ(0, std::memcmp(h, want, 32));
}

TEST(PowScrypt, PublishedVectors) {
    // Salsa20/8 core.
    Bytes in = unhex(
        "7e879a214f3ec9867ca940e641718f26baee555b8c61c1b50df846116dcd3b1d"
        "ee24f319df9b3d8514121e4b5ac5aa3276021d2909c74829edebc68db8b8c25e");
    uint32_t w[16];
    // Loads the 64-byte block as 16 little-endian words, the form the core works on.
    for (int i = 0; i < 16; i++) w[i] = rd32(in.data() + 4 * i);
    salsa8(w);
    Bytes out;
    // Writes the words back in the same little-endian layout, so the bytes can be compared.
    for (uint32_t x : w) put32(out, x);
    EXPECT_EQ(out, unhex("a41f859c6608cc993b81cacb020cef05044b2181a2fd337dfd7b1c6396682f29"
                         "b4393168e3c9e6bcfe6bc5b7a06d96bae424cc102c91745c24ad673dc7618f81"));

    // PBKDF2-HMAC-SHA256, one iteration.
    uint8_t dk[64];
    pbkdf2_c1(reinterpret_cast<const uint8_t*>("passwd"), 6,
              reinterpret_cast<const uint8_t*>("salt"), 4, dk, 64);
    EXPECT_EQ(Bytes(dk, dk + 64),
              unhex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                    "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));

    // scrypt; the first runs the r = 1 vector core, the others the portable one.
    struct Vec {
        const char *pass, *salt;
        uint64_t N;
        uint32_t r, p;
        const char* want;
    };
    // Three password, salt, N, r, p cases with known 64-byte outputs.
    const Vec vecs[] = {
        {"", "", 16, 1, 1,
         "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
         "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
        {"password", "NaCl", 1024, 8, 16,
         "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
         "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
        {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
         "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
         "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
    };
    for (const Vec& v : vecs) {
        uint8_t got[64];
        ASSERT_EQ(scrypt_generic(reinterpret_cast<const uint8_t*>(v.pass), std::strlen(v.pass),
                                 reinterpret_cast<const uint8_t*>(v.salt), std::strlen(v.salt), v.N,
                                 v.r, v.p, got, 64),
                  1)
            << v.pass;
        EXPECT_EQ(Bytes(got, got + 64), unhex(v.want)) << v.pass;
    }
    uint8_t x[32];
    // Invalid parameters are refused with 0: N not a power of two, r zero, p zero, and N = 2^30
    // with r = 8, whose 128·r·N-byte working area would be 2^40 bytes.
    EXPECT_EQ(scrypt_generic(nullptr, 0, nullptr, 0, 1000, 1, 1, x, 32), 0);  // N not 2^k
    EXPECT_EQ(scrypt_generic(nullptr, 0, nullptr, 0, 16, 0, 1, x, 32), 0);
    EXPECT_EQ(scrypt_generic(nullptr, 0, nullptr, 0, 16, 1, 0, x, 32), 0);
    EXPECT_EQ(scrypt_generic(nullptr, 0, nullptr, 0, uint64_t(1) << 30, 8, 1, x, 32), 0);
}

Bytes openssl_scrypt(const Bytes& pass, const Bytes& salt, uint64_t N, uint32_t r, uint32_t p,
                     size_t len) {
    // `out` is sized first. OpenSSL writes exactly `len` bytes.
    Bytes out(len);
    // Passing 0 as maxmem leaves OpenSSL's default memory cap, which these small cases stay under.
    EXPECT_EQ(EVP_PBE_scrypt(reinterpret_cast<const char*>(pass.data()), pass.size(), salt.data(),
                             salt.size(), N, r, p, 0, out.data(), len),
              1);
    return out;
}

// OpenSSL's scrypt is an independent oracle for the single, batch and
// general paths (every vector core this CPU can run), and its PBKDF2 for ours.
TEST(PowScrypt, MatchesOpenSsl) {
    // A fixed seed makes the random inputs repeatable.
    std::mt19937 rng(20240611);
    auto random_bytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = uint8_t(rng());
        return b;
    };
    // 11 headers: a full group and a short one for every batch width.
    std::vector<Bytes> headers, want;
    std::vector<const uint8_t*> ptrs;
    for (int i = 0; i < 11; i++) {
        headers.push_back(random_bytes(80));
        // Header-style scrypt uses the 80-byte header as both password and salt, with N 1024, r 1,
        // p 1 and a 32-byte output.
        want.push_back(openssl_scrypt(headers.back(), headers.back(), 1024, 1, 1, 32));
    }
    for (const Bytes& h : headers) ptrs.push_back(h.data());
    for (size_t i = 0; i < headers.size(); i++) {
        uint8_t one[32];
        scrypt_r1p1(headers[i].data(), one);
        EXPECT_EQ(Bytes(one, one + 32), want[i]) << i;
    }

    struct Gen {
        uint64_t N;
        uint32_t r, p;
    };
    // Cases mixing N, r and p, including r = 2 and several parallel lanes, exercise the general
    // path.
    const Gen gens[] = {{1024, 1, 5}, {64, 1, 1}, {2, 1, 3}, {64, 2, 2}};
    const Bytes pass = random_bytes(100), salt = random_bytes(17);
    std::vector<Bytes> gen_want;
    for (const Gen& g : gens) gen_want.push_back(openssl_scrypt(pass, salt, g.N, g.r, g.p, 48));

    int cores = 0;
    for (const char* impl : {"portable", "sse2", "avx2", "avx512"}) {
        // Cores this CPU cannot run are refused and skipped.
        if (!scrypt_force_impl(impl)) continue;
        cores++;
        SCOPED_TRACE(impl);
        // Counts of 1, 2 and 11 give a lone header, a small group and full plus partial groups for
        // the batch lanes.
        for (size_t count : {size_t(1), size_t(2), headers.size()}) {
            Bytes batch(32 * count);
            scrypt_r1p1_batch(ptrs.data(), count, batch.data());
            for (size_t i = 0; i < count; i++)
                EXPECT_EQ(Bytes(&batch[32 * i], &batch[32 * i + 32]), want[i]) << count << "/" << i;
        }
        for (size_t i = 0; i < std::size(gens); i++) {
            const Gen& g = gens[i];
            Bytes got(48);
            ASSERT_EQ(scrypt_generic(pass.data(), pass.size(), salt.data(), salt.size(), g.N, g.r,
                                     g.p, got.data(), got.size()),
                      1);
            EXPECT_EQ(got, gen_want[i]) << g.N << "/" << g.r << "/" << g.p;
        }
    }
    EXPECT_GE(cores, 1);
    // An unknown core name is refused. Null restores the automatic choice and reports success.
    EXPECT_EQ(scrypt_force_impl("no-such-core"), 0);
    EXPECT_EQ(scrypt_force_impl(nullptr), 1);

    // Key lengths around 64 cover keys below, at and above the SHA-256 block size. Output lengths
    // around 32 cover partial, exact and several-block outputs.
    for (size_t keylen : {0, 64, 65, 200}) {
        for (size_t outlen : {1, 32, 33, 128}) {
            const Bytes key = random_bytes(keylen), s = random_bytes(80);
            Bytes got(outlen), ref(outlen);
            pbkdf2_c1(key.data(), key.size(), s.data(), s.size(), got.data(), outlen);
            ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key.data()), int(key.size()),
                                        s.data(), int(s.size()), 1, EVP_sha256(), int(outlen),
                                        ref.data()),
                      1);
            EXPECT_EQ(got, ref) << keylen << "/" << outlen;
        }
    }
}

}  // namespace

// ---- many headers at once --------------------------------------------------

namespace {

// Pins a scrypt core and a thread count for a scope.
struct PowSetup {
    // True only when the core was accepted. The thread count is set either way.
    bool ok;
    // A null core keeps the automatic choice.
    PowSetup(const char* core, int threads) : ok(scrypt_force_impl(core) == 1) {
        // Applies the thread count for the whole scope, whatever the core result.
        idx_pow_set_threads(threads);
    }
    ~PowSetup() {
        // Resets both settings, so later tests are not pinned to this core or thread count.
        scrypt_force_impl(nullptr);
        idx_pow_set_threads(0);
    }
};

// Callers fill `consumed` and `msg` only where they mean something, so equality compares just the
// relevant parts.
struct Verdict {
    int ok;
    size_t consumed;
    std::string msg;
    bool operator==(const Verdict& o) const {
        return ok == o.ok && consumed == o.consumed && msg == o.msg;
    }
};

// Normalises the result: consumed becomes 0 on failure and the message empty on success, so
// comparisons ignore leftovers.
Verdict single_check(const uint8_t* p, size_t len, const uint32_t* chain) {
    char msg[96] = "";
    size_t used = 0;
    const int ok = idx_pow_check2(p, len, chain, &used, msg, sizeof msg);
    return {ok, ok ? used : 0, ok ? "" : msg};
}

// Passing and failing records of every kind: early plain headers, merged-
// mined ones, and single-byte changes that fail at each stage.
std::vector<Bytes> mixed_records() {
    std::vector<Bytes> recs;
    const Bytes all = fixture("headers/headers-0-15000.bin");
    // Twenty plain headers, taken at every 701st height up to 13,319, within the 15,001 in the
    // file.
    for (size_t i = 0; i < 20; i++) recs.emplace_back(all.begin() + long(80 * i * 701), all.begin() + long(80 * i * 701 + 80));
    HeaderRun aux = walk_records("auxpow/auxpow-headers-978001-978050.bin", kDoge);
    // Each merged record runs from one header pointer to the next, so the last header in the file
    // is never used. Every fifth one gives ten records, at indices 20..29.
    for (size_t i = 0; i + 1 < aux.headers.size(); i += 5)
        recs.emplace_back(aux.headers[i], aux.headers[i + 1]);
    const size_t base = recs.size();
    for (size_t i = 0; i < 6; i++) {
        // Even cases take plain records 0, 2 and 4. Odd cases take base - 1 - i, that is 28, 26
        // and 24, all merged.
        Bytes b = recs[i % 2 ? base - 1 - i : i];
        switch (i) {
            case 0: b[76] ^= 1; break;          // plain: insufficient work
            case 1: b[76] ^= 1; break;          // merged: aux root not committed
            case 2: b[74] |= 0x80; break;       // bad nBits
            // Four bytes before the end is the first byte of the parent header's nonce.
            case 3: b[b.size() - 4] ^= 1; break;  // merged: the parent's nonce
            case 4: b.resize(79); break;        // short
            case 5: b.resize(b.size() - 1); break;  // merged: truncated
        }
        recs.push_back(b);
    }
    return recs;
}

}  // namespace

TEST(PowMany, VerdictsEqualSingleChecksOnEveryCoreAndThreadCount) {
    const std::vector<Bytes> recs = mixed_records();
    std::vector<const uint8_t*> data;
    std::vector<size_t> lens;
    for (const Bytes& r : recs) {
        data.push_back(r.data());
        lens.push_back(r.size());
    }
    // Under chain id 98 only the merged records can pass, and under 0 only the plain ones, so both
    // passing sets are covered.
    for (const uint32_t* chain : {kDoge, kDogeEarly}) {
        std::vector<Verdict> want;
        int passing = 0;
        for (const Bytes& r : recs) {
            want.push_back(single_check(r.data(), r.size(), chain));
            passing += want.back().ok;
        }
        // At least eight records must pass under either chain id, so the comparison covers passes
        // as well as failures.
        EXPECT_GE(passing, 8);
        for (const char* core : {"portable", "sse2", "avx2", "avx512"}) {
            for (int threads : {1, 2, 3}) {
                PowSetup setup(core, threads);
                // Cores this CPU cannot run are skipped. The settings are still reset when `setup`
                // goes out of scope.
                if (!setup.ok) continue;
                std::vector<PowVerdict> out(recs.size());
                idx_pow_check_many(data.data(), lens.data(), recs.size(), chain, out.data());
                for (size_t i = 0; i < recs.size(); i++) {
                    // Normalised the same way as single_check, so only meaningful fields are
                    // compared.
                    const Verdict got{out[i].ok, out[i].ok ? out[i].consumed : 0, out[i].ok ? "" : out[i].msg};
                    EXPECT_EQ(got, want[i]) << core << " threads " << threads << " record " << i << ": "
                                            << got.msg << " / " << want[i].msg;
                }
            }
        }
    }
}

// A walk over pages of headers (count, records each followed by a
// transaction count) asks the look-ahead checker at every record, including
// records past a failure and at a page boundary the look-ahead cannot
// predict: every answer equals the single check.
TEST(PowMany, LookAheadAnswersEqualSingleChecksAlongPages) {
    const Bytes all = fixture("headers/headers-0-15000.bin");
    HeaderRun aux = walk_records("auxpow/auxpow-headers-978001-978050.bin", kDoge);
    struct Case {
        const char* what;
        const uint32_t* chain;
        std::vector<Bytes> records;
        int spoil;  // record whose nonce is flipped, or -1
    };
    std::vector<Case> cases;
    std::vector<Bytes> early, merged;
    // The first 150 genesis-era headers, all plain.
    for (size_t i = 0; i < 150; i++) early.emplace_back(all.begin() + long(80 * i), all.begin() + long(80 * i + 80));
    // The 49 merged records that lie between the 50 header pointers.
    for (size_t i = 0; i + 1 < aux.headers.size(); i++) merged.emplace_back(aux.headers[i], aux.headers[i + 1]);
    cases.push_back({"early", kDogeEarly, early, -1});
    cases.push_back({"early, bad work at 70", kDogeEarly, early, 70});
    cases.push_back({"merged", kDoge, merged, -1});
    cases.push_back({"merged, bad at 20", kDoge, merged, 20});
    for (Case& c : cases) {
        // Flipping nonce byte 76 fails a plain header on work and a merged one on its committed
        // root.
        if (c.spoil >= 0) c.records[size_t(c.spoil)][76] ^= 1;
        // Two pages in one buffer, split unevenly.
        Bytes buf;
        // With 150 records the pages hold 50 and 100, and with 49 records they hold 16 and 33.
        const size_t split = c.records.size() / 3;
        for (size_t page = 0; page < 2; page++) {
            const size_t a = page ? split : 0, b = page ? c.records.size() : split;
            // Each page starts with its record count as a compact size.
            put_varint(buf, b - a);
            for (size_t i = a; i < b; i++) {
                append(buf, c.records[i]);
                // A zero transaction count follows every record, so a record never abuts the next
                // one.
                buf.push_back(0);
            }
        }
        for (int threads : {1, 3}) {
            // Thread counts of 1 and 3 under the automatic core.
            PowSetup setup(nullptr, threads);
            PowAhead ahead(c.chain);
            size_t pos = 0, seen = 0;
            for (size_t page = 0; page < 2; page++) {
                // Skips the page count. One byte suffices below 0xfd and three otherwise, which
                // covers every count used here.
                pos += buf[pos] < 0xfd ? 1 : 3;
                const size_t count = page ? c.records.size() - split : split;
                for (size_t i = 0; i < count; i++, seen++) {
                    const uint8_t* h = buf.data() + pos;
                    const size_t left = buf.size() - pos;
                    char msg[96] = "";
                    size_t used = 0;
                    // The checker sees everything from this record to the end of the buffer, later
                    // pages included. Its answer must still equal a single check of the same span.
                    const int ok = ahead.check(h, left, &used, msg, sizeof msg);
                    const Verdict got{ok, ok ? used : 0, ok ? "" : msg};
                    ASSERT_EQ(got, single_check(h, left, c.chain)) << c.what << " record " << seen;
                    // Only the spoiled record fails, and records after it must still pass.
                    EXPECT_EQ(ok, int(seen) != c.spoil) << c.what << " record " << seen;
                    // Advances by this record and its zero transaction count, using the known
                    // record size instead of the checker's output.
                    pos += c.records[seen].size() + 1;
                }
            }
            // The walk must end exactly at the end of the buffer.
            EXPECT_EQ(pos, buf.size()) << c.what;
        }
    }
}

TEST(WorkerPool, EveryPartRunsOnceAlsoWithConcurrentCallers) {
    for (int threads : {1, 2, 4}) {
        WorkerPool pool(threads);
        // The pool reports exactly the thread count it was built with.
        EXPECT_EQ(pool.threads(), threads);
        std::vector<std::atomic<int>> hits(5000);
        // Each of the 5,000 indices is counted, so a skipped or repeated part shows as a count
        // other than 1.
        pool.run(hits.size(), [&](size_t i) { hits[i].fetch_add(1); });
        for (size_t i = 0; i < hits.size(); i++) ASSERT_EQ(hits[i].load(), 1) << "part " << i;
        // Two callers at once: one may find the pool busy and run its job
        // alone; both jobs still run every part exactly once.
        std::vector<std::atomic<int>> a(3000), b(3000);
        // Twenty jobs of 150 parts each, at offset k times 150, tile the 3,000 counters exactly
        // once.
        std::thread other([&] {
            for (int k = 0; k < 20; k++) pool.run(b.size() / 20, [&, k](size_t i) { b[k * 150 + i]++; });
        });
        for (int k = 0; k < 20; k++) pool.run(a.size() / 20, [&, k](size_t i) { a[k * 150 + i]++; });
        // Joins before the counts are read, so the other caller's jobs are finished.
        other.join();
        for (size_t i = 0; i < a.size(); i++) {
            ASSERT_EQ(a[i].load(), 1) << threads << " threads, part " << i;
            ASSERT_EQ(b[i].load(), 1) << threads << " threads, part " << i;
        }
    }
    // At least one core is reported.
    EXPECT_GE(worker_cores(), 1);
}
