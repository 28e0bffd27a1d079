// Registry fingerprints: known answers, order independence, and what does
// and does not enter them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chain/hash.h"
#include "indexer/index_db.h"
#include "registry/digest.h"
#include "registry/registry.h"
#include "support/forge.h"
#include "support/forge_index.h"
#include "support/process.h"

namespace {

// A registry over caller-owned arrays: the fingerprints only read the arrays,
// so tests can lay them out in any order they like.
struct State {
    // The three arrays are read in place by view(), so none of them may grow or shrink between
    // building a Registry and hashing it, or the pointers it holds go stale.
    std::vector<NameRow> names;
    std::vector<CommitRecord> commits;
    std::vector<MutationMark> marks;

    // Count and capacity are both set to the vector size, so the Registry sees exactly the current
    // elements. It points into this State's vectors, and a copied State gets its own arrays.
    Registry view() {
        Registry r{};
        r.names = names.data();
        r.n_names = r.cap_names = names.size();
        r.commits = commits.data();
        r.n_commits = r.cap_commits = commits.size();
        r.marks = marks.data();
        r.n_marks = r.cap_marks = marks.size();
        return r;
    }
    // The 32-byte digest becomes 64 hex characters plus a terminator, hence the 65-byte buffer.
    std::string digest() {
        Registry r = view();
        uint8_t d[32];
        sm_state_digest(&r, d);
        char hex[65];
        sm_hex32(d, hex);
        return hex;
    }
    // Same shape as digest(), but through the curve accumulator path, so both fingerprints are
    // checked against the same arrays.
    std::string ecmh() {
        Registry r = view();
        uint8_t d[32];
        sm_state_ecmh(&r, d);
        char hex[65];
        sm_hex32(d, hex);
        return hex;
    }
};

Hash160 h160(uint8_t fill) {
    Hash160 h;
    h.fill(fill);
    return h;
}

// The name is copied without a terminator and its length is kept in name_len. Every field not set
// here stays zero from the value-initialisation.
NameRow row(const char* name, Hash160 owner, uint32_t st, int64_t lease) {
    NameRow r{};
    r.name_len = static_cast<uint8_t>(std::strlen(name));
    std::memcpy(r.name, name, r.name_len);
    r.owner = owner;
    r.st = st;
    r.lease_expiry = lease;
    return r;
}

// All 32 commitment bytes get one value, so two commitments made with the same fill, height, tx
// and time are byte-for-byte equal.
CommitRecord commit(uint8_t fill, int64_t height, uint32_t tx, int64_t time) {
    CommitRecord c{};
    std::memset(c.commitment, fill, 32);
    c.commit_height = height;
    c.tx_index = tx;
    c.commit_time = time;
    return c;
}

// The small state of tests/tools/registry_fingerprint_reference.py, which
// computes its fingerprints independently (Python integers and hashlib).
State reference_state() {
    // Names are deliberately out of order ("ab" before "a"). The commits hold two entries that
    // differ only in tx_index and an exact duplicate pair, and the marks are unsorted. This
    // exercises sorting and duplicate handling.
    State s;
    NameRow ab = row("ab", h160(0x11), LISTED, 1700000000);
    ab.owner_type = 1;
    ab.seller = h160(0x22);
    ab.price = 500000000;
    ab.offer_expiry = 1699990000;
    NameRow a = row("a", h160(0x33), OWNED, 1710000000);
    NameRow z = row("zz-top", h160(0x66), RESERVED, 1720000000);
    z.seller = h160(0x66);
    z.seller_type = 1;
    z.price = 900;
    z.offer_expiry = 1719000000;
    z.buyer = h160(0x77);
    z.burn_leg = 300;
    z.pay_leg = 400;
    z.reserve_expiry = 1718000000;
    s.names = {ab, a, z};
    s.commits = {commit(0xcc, 100, 2, 1600000000), commit(0xcc, 100, 1, 1600000000),
                 commit(0x01, 200, 0, 1600001000), commit(0x01, 200, 0, 1600001000)};
    s.marks = {MutationMark{h160(0x55), 7}, MutationMark{h160(0x44), 9}};
    return s;
}

// Both values must match the Python reference; any change to the record layout, tags or element
// order changes them.
constexpr const char* kRefDigest = "c8b2a6c53743f55efa07074c0deeb745964f342b424af9aa5afa2836008ec19a";
constexpr const char* kRefEcmh = "3e506269734d35574536390db9c903f218050eb983cbcc0d35d5bc937a936bbc";

// Expected values are built with plain SHA-256 here, so they do not depend on the fingerprint code
// under test.
std::string sha_hex(const std::vector<uint8_t>& b) {
    uint8_t d[32];
    sha256(b.data(), b.size(), d);
    char hex[65];
    sm_hex32(d, hex);
    return hex;
}

}  // namespace

TEST(StateDigest, EmptyRegistry) {
    State s;
    // With no elements, the digest reduces to SHA-256 of the four-byte tag "SMv1" followed by
    // twelve zero bytes, 16 bytes in all.
    std::vector<uint8_t> pre = {'S', 'M', 'v', '1'};
    pre.resize(16, 0);
    EXPECT_EQ(s.digest(), sha_hex(pre));

    std::vector<uint8_t> top = {'E', 'C', 'M', 'H', 't', 'o', 'p', '1'};
    // The eight-byte tag is followed by 99 bytes, room for three 33-byte slots; with an empty
    // registry every one of them is zero.
    top.resize(8 + 99, 0);
    EXPECT_EQ(s.ecmh(), sha_hex(top));
}

TEST(StateDigest, KnownAnswerForSmallState) {
    State s = reference_state();
    EXPECT_EQ(s.digest(), kRefDigest);
    EXPECT_EQ(s.ecmh(), kRefEcmh);
}

TEST(StateDigest, NameRecordLayout) {
    // One row written out byte by byte: length, name, owner, st, lease,
    // seller, seller type, price, offer end, buyer, burn, pay, reserve end.
    NameRow r = row("ab", h160(0x11), RESERVED, 0x0102030405060708);
    r.owner_type = 1;  // not part of the record
    r.seller = h160(0x22);
    r.seller_type = 1;
    r.price = -2;
    r.offer_expiry = 0x10;
    r.buyer = h160(0x33);
    r.burn_leg = 0x20;
    r.pay_leg = 0x30;
    r.reserve_expiry = 0x40;
    // Bytes: 02, "ab", twenty 0x11 owner bytes, then st as a single byte 03. The lease is
    // little-endian (0x0102030405060708 → 0807060504030201) and price -2 is two's complement (fe
    // then seven ff). Length is 1+2+20+1+8+20+1+8+8+20+8+8+8 = 113.
    const std::string expect =
        "02" "6162" + std::string(40, '1') + "03" "0807060504030201" + "2222222222222222222222222222222222222222" +
        "01" "feffffffffffffff" "1000000000000000" + "3333333333333333333333333333333333333333" +
        "2000000000000000" "3000000000000000" "4000000000000000";
    // One length byte, up to 32 name bytes and the 110 fixed bytes.
    uint8_t buf[1 + 32 + 110];
    size_t n = sm_name_record(&r, buf);
    EXPECT_EQ(n, 113u);
    EXPECT_EQ(forge_to_hex(ForgeBytes(buf, buf + n)), expect);
}

TEST(StateDigest, ArrayOrderDoesNotMatter) {
    State s = reference_state();
    // Every rotation of every array, and reversed arrays.
    for (size_t k = 0; k < 4; k++) {
        State t = s;
        // With k % size, k=3 rotates names (size 3) by 0, commits (size 4) by 3 and marks (size 2)
        // by 1, and then all three are reversed.
        std::rotate(t.names.begin(), t.names.begin() + k % t.names.size(), t.names.end());
        std::rotate(t.commits.begin(), t.commits.begin() + k % t.commits.size(), t.commits.end());
        std::rotate(t.marks.begin(), t.marks.begin() + k % t.marks.size(), t.marks.end());
        if (k == 3) {
            std::reverse(t.names.begin(), t.names.end());
            std::reverse(t.commits.begin(), t.commits.end());
            std::reverse(t.marks.begin(), t.marks.end());
        }
        EXPECT_EQ(t.digest(), kRefDigest) << "arrangement " << k;
        EXPECT_EQ(t.ecmh(), kRefEcmh) << "arrangement " << k;
    }
}

TEST(StateDigest, WhatEntersTheFingerprints) {
    const State base = reference_state();
    struct Case {
        const char* what;
        void (*edit)(State&);
        bool changes;
    };
    // owner_type and bits of st above the first byte are outside the record, so they leave both
    // fingerprints unchanged. Every other edit must change both.
    const Case cases[] = {
        {"owner type", [](State& s) { s.names[0].owner_type ^= 1; }, false},
        {"st high bytes", [](State& s) { s.names[1].st |= 0x100; }, false},
        {"owner", [](State& s) { s.names[1].owner[19] ^= 1; }, true},
        {"price", [](State& s) { s.names[0].price += 1; }, true},
        {"reserve end", [](State& s) { s.names[2].reserve_expiry += 1; }, true},
        {"commit time", [](State& s) { s.commits[0].commit_time += 1; }, true},
        {"duplicate commitment dropped", [](State& s) { s.commits.pop_back(); }, true},
        {"mark height", [](State& s) { s.marks[0].height += 1; }, true},
        {"name removed", [](State& s) { s.names.erase(s.names.begin()); }, true},
    };
    for (const Case& c : cases) {
        State t = base;
        c.edit(t);
        EXPECT_EQ(t.digest() != kRefDigest, c.changes) << c.what;
        EXPECT_EQ(t.ecmh() != kRefEcmh, c.changes) << c.what;
    }
}

TEST(StateDigest, ManyElementsMatchOneByOneSum) {
    // Enough names to cross the batching inside the accumulator; the result
    // must equal adding the element points one at a time.
    State s;
    // Owners repeat every 256 rows because of the uint8_t cast, but names and leases keep all 5000
    // records distinct.
    for (int i = 0; i < 5000; i++) {
        std::string n = "n" + std::to_string(i);
        s.names.push_back(row(n.c_str(), h160(static_cast<uint8_t>(i)), OWNED, 1700000000 + i));
    }
    uint8_t acc[33];
    secp_ecmh_identity(acc);
    for (const NameRow& r : s.names) {
        // Message is the seven bytes "ECMHv1" plus kind byte 1 for a name, then the record; the
        // size covers the longest record.
        uint8_t msg[7 + 1 + 32 + 110] = {'E', 'C', 'M', 'H', 'v', '1', 1};
        size_t n = sm_name_record(&r, msg + 7);
        uint8_t pt[33];
        secp_ecmh_hash(msg, 7 + n, pt, nullptr);
        // secp_ecmh_add returns 1 when the point was accepted and the sum stored back into acc.
        ASSERT_EQ(secp_ecmh_add(acc, pt), 1);
    }
    std::vector<uint8_t> top = {'E', 'C', 'M', 'H', 't', 'o', 'p', '1'};
    top.insert(top.end(), acc, acc + 33);
    // The names accumulator fills the first slot after the tag; the other 66 bytes stay zero
    // because commits and marks are empty.
    top.resize(8 + 99, 0);
    EXPECT_EQ(s.ecmh(), sha_hex(top));
}

TEST(StateDigest, ThreadedCommitmentEqualsSingleThreaded) {
    // A registry folded from a forged chain and read back from its index,
    // plus repeated commitments (each copy counts): every split over threads
    // must give the single-threaded commitment, including more threads than
    // elements of a kind.
    ScratchDir dir("vantor_ecmh_threads");
    ASSERT_FALSE(dir.path.empty());
    const std::string db_path = dir.path + "/index.db";
    std::vector<ForgeClaim> claims;
    // Forty claimed names, so after loading, n_names must equal 40.
    for (int i = 0; i < 40; i++) claims.push_back({"name-" + std::to_string(i), forge_key(100 + i)});
    ForgeIndexResult forged = forge_index_with_claims(db_path, claims);
    ASSERT_TRUE(forged.ok) << forged.error;

    Registry* reg = sm_new(0);
    std::unique_ptr<Registry, void (*)(Registry*)> owner(reg, sm_free);
    IndexDbPtr db = idx_db_open_ro(db_path);
    ASSERT_TRUE(db);
    ASSERT_GT(idx_db_load_state(db.get(), reg), 0);
    // Fill i % 5 gives five distinct commitments: values 0 and 1 appear three times and 2, 3 and 4
    // twice, each copy with the same height, tx and time.
    for (uint8_t i = 0; i < 12; i++) {
        uint8_t c[32];
        std::memset(c, i % 5, 32);
        sm_commit_add(reg, c, 100 + i % 5, i % 5, 1600000000 + i % 5);
    }
    ASSERT_EQ(reg->n_names, claims.size());
    ASSERT_GE(reg->n_commits, 12u);
    ASSERT_GT(reg->n_marks, 0u);

    uint8_t one[32];
    // The one-thread result is the reference. The loop then includes 64 threads, more than the 40
    // names.
    sm_state_ecmh_threads(reg, one, 1);
    char want[65];
    sm_hex32(one, want);
    for (unsigned threads : {0u, 2u, 3u, 7u, 64u}) {
        uint8_t got[32];
        sm_state_ecmh_threads(reg, got, threads);
        char hex[65];
        sm_hex32(got, hex);
        EXPECT_STREQ(hex, want) << threads << " threads";
    }
    // Dropping one copy of a repeated commitment must show in every split.
    reg->n_commits--;
    uint8_t fewer[32];
    sm_state_ecmh_threads(reg, fewer, 3);
    EXPECT_NE(std::memcmp(fewer, one, 32), 0);
}

TEST(Ecmh, HashToCurveKnownAnswers) {
    struct Case {
        const char* msg;
        uint32_t counter;
        const char* point;
    } cases[] = {
        {"probe-0", 0, "027cd450ccd43fa1d6d4d2a6173ced8e801f055a831488adcf3665b0c0d619ab4f"},
        {"probe-5", 4, "027345c6c73bd9b4c957f4b08450e2ec9874cf4f9c5c226649ca373af0e57f35ad"},
    };
    for (const Case& c : cases) {
        uint8_t pt[33];
        // Starting at 99 makes sure the expected counter was written by the call, not left over.
        uint32_t counter = 99;
        secp_ecmh_hash(reinterpret_cast<const uint8_t*>(c.msg), std::strlen(c.msg), pt, &counter);
        EXPECT_EQ(counter, c.counter) << c.msg;
        EXPECT_EQ(forge_to_hex(ForgeBytes(pt, pt + 33)), c.point) << c.msg;
    }
}

TEST(Ecmh, AccumulatorIdentityAndInverse) {
    uint8_t p[33], q[33];
    secp_ecmh_hash(reinterpret_cast<const uint8_t*>("p"), 1, p, nullptr);
    secp_ecmh_hash(reinterpret_cast<const uint8_t*>("q"), 1, q, nullptr);
    uint8_t id[33];
    secp_ecmh_identity(id);

    uint8_t acc[33];
    std::memcpy(acc, id, 33);
    // Identity + identity must give back the identity encoding exactly, not some other byte form.
    ASSERT_EQ(secp_ecmh_add(acc, id), 1);  // identity + identity
    EXPECT_EQ(std::memcmp(acc, id, 33), 0);
    ASSERT_EQ(secp_ecmh_add(acc, p), 1);  // identity + P = P
    EXPECT_EQ(std::memcmp(acc, p, 33), 0);
    ASSERT_EQ(secp_ecmh_add(acc, id), 1);  // P + identity = P
    EXPECT_EQ(std::memcmp(acc, p, 33), 0);

    uint8_t pq[33], qp[33];
    std::memcpy(pq, p, 33);
    std::memcpy(qp, q, 33);
    // P+Q and Q+P are computed separately to check that the sum does not depend on the order of
    // addition.
    ASSERT_EQ(secp_ecmh_add(pq, q), 1);
    ASSERT_EQ(secp_ecmh_add(qp, p), 1);
    EXPECT_EQ(std::memcmp(pq, qp, 33), 0);

    uint8_t neg[33];  // -P: same x, other parity
    std::memcpy(neg, p, 33);
    // Compressed points start with 02 or 03; flipping the low bit keeps x and switches parity,
    // giving the negation.
    neg[0] ^= 1;
    ASSERT_EQ(secp_ecmh_add(acc, neg), 1);
    EXPECT_EQ(std::memcmp(acc, id, 33), 0);

    uint8_t bad[33];
    std::memset(bad, 0, 33);
    // A prefix of 0x05 is neither 02 nor 03, so the add must report failure with 0.
    bad[0] = 0x05;
    EXPECT_EQ(secp_ecmh_add(acc, bad), 0);
}

TEST(StateDigest, PrintFormat) {
    State s = reference_state();
    Registry r = s.view();
    char buf[256] = {};
    // fmemopen writes into buf; buf starts zeroed and fclose flushes, so the output ends in a
    // terminator for std::string.
    FILE* f = fmemopen(buf, sizeof buf, "w");
    ASSERT_NE(f, nullptr);
    print_digest(&r, f);
    std::fclose(f);
    // "state_ecmh" is padded with three spaces so both values start in the same column as after
    // "state_digest ".
    EXPECT_EQ(std::string(buf),
              std::string("state_digest ") + kRefDigest + "\nstate_ecmh   " + kRefEcmh + "\n");
}
