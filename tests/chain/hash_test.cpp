/*
 * Tests the hashing, Base58Check and secp256k1 routines against fixed expected digests, signatures
 * and keys. The SHA-256 tests also compare the portable compression core with the automatically
 * chosen one, feeding input one-shot, streamed in uneven chunks, and batched many messages at a
 * time. CoreChoice and ManyCoreChoice pin an implementation for one scope, and their destructors
 * restore the automatic choice so later tests are unaffected. Random inputs come from fixed-seed
 * generators, so every run is reproducible.
 */
#include "chain/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Lowercase hex, high nibble first: 0xab becomes "ab".
std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Parses two digits at a time; an odd final digit is dropped, so "abc" gives {0xab}.
std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

std::string sha256_hex(const void* p, size_t n) {
    uint8_t out[32];
    sha256(p, n, out);
    return hex(out, 32);
}

// Runs the body once per compression core, restoring the automatic choice.
struct CoreChoice {
    explicit CoreChoice(bool portable) { sha256_force_portable(portable); }
    // Always resets to automatic rather than to any earlier choice, so nested pins do not restore
    // the outer pin.
    ~CoreChoice() { sha256_force_portable(false); }
};

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    // Keeps the low eight bits of each draw.
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

struct ShaVector {
    std::string msg;
    const char* digest;
};

// Covers an empty message, a single block, a two-block message and a long input of one million
// bytes.
std::vector<ShaVector> fips_vectors() {
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

}  // namespace

TEST(Sha256, PublishedVectorsOnBothCores) {
    // With false the automatic choice runs; on a CPU without extensions that is the portable core
    // again.
    for (bool portable : {true, false}) {
        CoreChoice core(portable);
        for (const auto& v : fips_vectors()) {
            EXPECT_EQ(sha256_hex(v.msg.data(), v.msg.size()), v.digest)
                << sha256_impl_name() << " len " << v.msg.size();
        }
    }
}

TEST(Sha256, StreamingInOddChunksMatchesOneShot) {
    std::mt19937 rng(7);
    const auto data = random_bytes(rng, 5000);
    // Sizes straddle the 64-byte block (63, 64, 65, 127), so buffered bytes must carry across
    // update calls.
    const size_t chunks[] = {1, 3, 7, 31, 63, 64, 65, 127, 200, 1000};
    for (bool portable : {true, false}) {
        CoreChoice core(portable);
        // 55 and 56 sit on the padding edge: 55 + 1 + 8 = 64 fits in one block, while 56 + 1 + 8 =
        // 65 needs a second. 119 is the same edge for two blocks.
        for (size_t len : {size_t(0), size_t(55), size_t(56), size_t(64), size_t(119), size_t(5000)}) {
            const std::string want = sha256_hex(data.data(), len);
            for (size_t chunk : chunks) {
                Sha256Ctx c;
                sha256_init(&c);
                sha256_update(&c, data.data(), 0);  // no-op
                for (size_t off = 0; off < len; off += chunk) {
                    // The last piece is shorter, for example length 56 with chunk 31 gives 31 and
                    // then 25.
                    sha256_update(&c, data.data() + off, uint32_t(std::min(chunk, len - off)));
                }
                uint8_t out[32];
                sha256_final(&c, out);
                EXPECT_EQ(hex(out, 32), want) << "len " << len << " chunk " << chunk;
            }
        }
    }
}

TEST(Sha256, AcceleratedCoreMatchesPortable) {
    sha256_force_portable(false);
    // With nothing faster than portable there is no second core to compare.
    if (std::string(sha256_impl_name()) == "portable") GTEST_SKIP() << "no SHA extensions on this CPU";
    std::mt19937 rng(11);
    // Multi-block transform calls with arbitrary starting states.
    for (size_t nblocks : {1, 2, 3, 17}) {
        const auto blocks = random_bytes(rng, 64 * nblocks);
        uint32_t a[8], b[8];
        // Arbitrary starting words rather than the standard initial state exercise the raw
        // compression function.
        for (auto& w : a) w = rng();
        // Both cores start from the same state, so any difference comes from the transform.
        std::memcpy(b, a, sizeof a);
        {
            // The inner scope ends the portable pin before the next call, so b is processed by the
            // accelerated core.
            CoreChoice core(true);
            sha256_transform(a, blocks.data(), nblocks);
        }
        sha256_transform(b, blocks.data(), nblocks);
        EXPECT_EQ(0, std::memcmp(a, b, sizeof a)) << nblocks << " blocks";
    }
    // Every length from 0 to 199, then steps of 37: 200, 237 and so on up to 1087.
    for (size_t len = 0; len < 1100; len += (len < 200 ? 1 : 37)) {
        const auto data = random_bytes(rng, len);
        // fast is computed before the portable pin, so it uses the automatic core.
        std::string slow, fast = sha256_hex(data.data(), len);
        {
            CoreChoice core(true);
            slow = sha256_hex(data.data(), len);
        }
        ASSERT_EQ(fast, slow) << "len " << len;
    }
}

TEST(Sha256, DoubleHash) {
    uint8_t out[32];
    idx_sha256d("", 0, out);
    EXPECT_EQ(hex(out, 32), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
    // Dogecoin's genesis header: its block id is the byte-reversed double hash.
    const auto hdr = unhex(
        "0100000000000000000000000000000000000000000000000000000000000000000000006"
        "96ad20e2dd4365c7459b4a4a5af743d5e92c6da3229e6532cd605f6533f2a5b24a6a152f0ff0f1e67860100");
    ASSERT_EQ(hdr.size(), 80u);
    idx_sha256d(hdr.data(), hdr.size(), out);
    // Reversal puts the digest into the display order used for block ids.
    std::reverse(out, out + 32);
    EXPECT_EQ(hex(out, 32), "1a91e3dace36e2be3bf030a65679fe821aa1d6ef92e7c9902eb318182c355691");
}

TEST(Ripemd160, PublishedVectors) {
    const struct {
        std::string msg;
        const char* digest;
    } cases[] = {
        {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
        {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
        {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "b0e20b6e3116640286ed3a87a5713079b21f5189"},
        {repeat("1234567890", 8), "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
        {std::string(1000000, 'a'), "52783243c1697bdbe16d37f97f68f08325dc1528"},
    };
    for (const auto& c : cases) {
        uint8_t out[20];
        ripemd160(c.msg.data(), c.msg.size(), out);
        EXPECT_EQ(hex(out, 20), c.digest) << "len " << c.msg.size();
    }
}

TEST(Hash160, OfGeneratorPublicKey) {
    const auto g = unhex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    uint8_t out[20];
    hash160(g.data(), g.size(), out);
    EXPECT_EQ(hex(out, 20), "751e76e8199196d454941c45d1b3a323f1433bd6");
}

namespace {

// Minimal encoder so the tests can build texts of any decoded length.
std::string b58check_encode(const std::vector<uint8_t>& body) {
    // The alphabet leaves out '0', 'O', 'I' and 'l'; RejectsMalformedTexts relies on that.
    static const char* A = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::vector<uint8_t> b = body;
    uint8_t h[32];
    idx_sha256d(body.data(), body.size(), h);
    // The checksum is the first four bytes of the double hash, appended after the body.
    b.insert(b.end(), h, h + 4);
    std::string out;
    size_t zeros = 0;
    while (zeros < b.size() && b[zeros] == 0) zeros++;
    std::vector<uint8_t> num(b.begin() + zeros, b.end());
    // Repeated long division by 58. For num {0x01, 0x00} (256): the first digit yields remainder
    // 1, then 256 / 58 gives quotient 4, remainder 24. That prepends A[24], then 4 yields A[4],
    // giving "5R".
    while (!num.empty()) {
        int rem = 0;
        std::vector<uint8_t> q;
        for (uint8_t byte : num) {
            int cur = rem * 256 + byte;
            // Leading zero quotient digits are not stored, so num shrinks and the loop ends.
            if (!q.empty() || cur / 58) q.push_back(uint8_t(cur / 58));
            rem = cur % 58;
        }
        out.insert(out.begin(), A[rem]);
        num = q;
    }
    return std::string(zeros, '1') + out;
}

}  // namespace

TEST(Base58Check, DecodesAddresses) {
    const struct {
        const char* text;
        uint8_t version;
        const char* payload;
    } cases[] = {
        {"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa", 0x00, "62e907b15cbf27d5425399ebf6f0fb50ebb88f18"},
        {"1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2", 0x00, "77bff20c60e522dfaa3350c39b030a5d004e839a"},
        {"3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy", 0x05, "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb"},
    };
    for (const auto& c : cases) {
        // ver starts at a sentinel so the test sees the decoder overwrite it.
        uint8_t ver = 0xee, pay[64];
        size_t n = 0;
        ASSERT_EQ(idx_b58check_decode(c.text, &ver, pay, sizeof pay, &n), 1) << c.text;
        EXPECT_EQ(ver, c.version);
        EXPECT_EQ(hex(pay, n), c.payload);
        // The payload must fit the caller's buffer exactly or better.
        EXPECT_EQ(idx_b58check_decode(c.text, &ver, pay, 19, &n), 0);
    }
}

TEST(Base58Check, RoundTripsEdgeLengthsAndLeadingZeros) {
    const struct {
        size_t body_len;  // version + payload
        size_t zero_prefix;
        int ok;
    } cases[] = {
        {1, 0, 1},   // bare version byte: empty payload
        {1, 1, 1},   // version 0, empty payload: text is "1" + checksum
        {21, 3, 1},  // leading zero bytes in the payload survive
        {60, 0, 1},  // 64 decoded bytes: the largest accepted
        {60, 60, 1}, // ... all of them zero apart from the checksum
        {61, 0, 0},  // 65 decoded bytes
        {61, 61, 0},
    };
    std::mt19937 rng(3);
    for (const auto& c : cases) {
        auto body = random_bytes(rng, c.body_len);
        // Bytes in the prefix are forced to zero and all later ones to non-zero, so the
        // leading-zero run has exactly the intended length.
        for (size_t i = 0; i < c.body_len; i++) {
            if (i < c.zero_prefix) body[i] = 0;
            else if (body[i] == 0) body[i] = 1;
        }
        const std::string text = b58check_encode(body);
        uint8_t ver = 0xee, pay[64];
        // n starts at a sentinel so a decode that skips writing it is caught.
        size_t n = 99;
        ASSERT_EQ(idx_b58check_decode(text.c_str(), &ver, pay, sizeof pay, &n), c.ok) << text;
        if (c.ok) {
            EXPECT_EQ(ver, body[0]);
            // The payload is the body minus its version byte.
            ASSERT_EQ(n, c.body_len - 1);
            EXPECT_EQ(0, std::memcmp(pay, body.data() + 1, n));
        }
    }
}

TEST(Base58Check, RejectsMalformedTexts) {
    const std::string good = "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2";
    std::vector<std::string> bad = {
        "",
        "1",
        "1111",               // four zero bytes: shorter than version + checksum
        "z",                  // one byte
        "2g",                 // two bytes
        std::string(64, '1'),  // 64 zero bytes: checksum cannot match
        std::string(65, '1'),  // more leading zeros than any decoded text can hold
        std::string(5000, '1'),
        std::string(200, 'z'),  // number far wider than 64 bytes
        good + " ",
    };
    for (char c : {'0', 'O', 'I', 'l'}) {
        std::string t = good;
        // Each character absent from the alphabet must be rejected.
        t[10] = c;
        bad.push_back(t);
    }
    // One changed character breaks the checksum.
    std::string flipped = good;
    // Picks whichever of 'a' or 'b' differs from the original, so the text always changes.
    flipped[20] = flipped[20] == 'a' ? 'b' : 'a';
    bad.push_back(flipped);

    for (const auto& t : bad) {
        uint8_t ver, pay[64];
        size_t n;
        // The message is cut to seventy characters to keep very long inputs readable.
        EXPECT_EQ(idx_b58check_decode(t.c_str(), &ver, pay, sizeof pay, &n), 0) << t.substr(0, 70);
    }
    // Null arguments everywhere must fail rather than crash.
    EXPECT_EQ(idx_b58check_decode(nullptr, nullptr, nullptr, 0, nullptr), 0);
}

namespace {

const char* kGCompressed = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const char* kGUncompressed =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// Used below as the group order n: for negating s and as an out-of-range secret key.
const char* kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// n - s, big-endian.
std::vector<uint8_t> negate_s(const uint8_t s[32]) {
    // Subtracts from the last byte to the first, carrying a borrow. For example, a byte of n equal
    // to 0x10 minus an s byte of 0x20 gives 0xf0 and borrows one.
    const auto n = unhex(kOrder);
    std::vector<uint8_t> out(32);
    int borrow = 0;
    for (int i = 31; i >= 0; i--) {
        int d = int(n[i]) - s[i] - borrow;
        borrow = d < 0;
        out[i] = uint8_t(d + (borrow ? 256 : 0));
    }
    return out;
}

}  // namespace

TEST(Secp, KeyShapeAndCurveChecks) {
    // Swaps the first two hex digits, which are the prefix byte.
    auto with_prefix = [](std::string h, const char* prefix) { return h.replace(0, 2, prefix); };
    std::string off_curve = kGUncompressed;
    off_curve.back() = off_curve.back() == '8' ? '9' : '8';  // y + 1
    const struct {
        std::string key;
        int want;
    } cases[] = {
        {kGCompressed, 1},
        {with_prefix(kGCompressed, "03"), 1},
        {kGUncompressed, 1},
        {with_prefix(kGCompressed, "04"), 0},                  // 33 bytes must be 02/03
        {with_prefix(kGUncompressed, "02"), 0},                // 65 bytes must be 04
        {with_prefix(kGUncompressed, "06"), 0},                // hybrid encoding
        {off_curve, 0},
        {std::string(kGCompressed).substr(0, 64), 0},          // 32 bytes
    };
    for (const auto& c : cases) {
        const auto k = unhex(c.key);
        EXPECT_EQ(secp_on_curve(k.data(), k.size()), c.want) << c.key;
    }
    // A null key must fail.
    EXPECT_EQ(secp_on_curve(nullptr, 33), 0);
}

TEST(Secp, KeyDerivationAndDeterministicSigning) {
    secp_init();
    secp_init();  // idempotent
    uint8_t one[32] = {};
    // The scalar one, whose public key must be the compressed generator.
    one[31] = 1;
    uint8_t pub[33];
    ASSERT_EQ(secp_pubkey(one, pub), 1);
    EXPECT_EQ(hex(pub, 33), kGCompressed);

    // RFC 6979 nonce with the library default: a widely published vector.
    uint8_t h[32], r[32], s[32];
    // 16 is the length of the string, without its terminator.
    sha256("Satoshi Nakamoto", 16, h);
    ASSERT_EQ(secp_ecdsa_sign(one, h, r, s), 1);
    EXPECT_EQ(hex(r, 32), "934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8");
    EXPECT_EQ(hex(s, 32), "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5");

    uint8_t zero[32] = {};
    auto order = unhex(kOrder);
    // Zero and the order itself are not valid secret keys, for both key derivation and signing.
    EXPECT_EQ(secp_pubkey(zero, pub), 0);
    EXPECT_EQ(secp_pubkey(order.data(), pub), 0);
    EXPECT_EQ(secp_ecdsa_sign(zero, h, r, s), 0);
    EXPECT_EQ(secp_ecdsa_sign(order.data(), h, r, s), 0);
}

TEST(Secp, VerifyAcceptsBothSFormsAndRejectsTampering) {
    std::mt19937 rng(5);
    auto sk = random_bytes(rng, 32);
    sk[0] &= 0x7f;  // below the group order
    uint8_t pub33[33];
    ASSERT_EQ(secp_pubkey(sk.data(), pub33), 1);
    uint8_t h[32], r[32], s[32];
    sha256("zone op", 7, h);
    ASSERT_EQ(secp_ecdsa_sign(sk.data(), h, r, s), 1);
    // Low s means the top byte is under 0x80.
    EXPECT_LT(s[0], 0x80) << "signing yields low s";

    // n - s is the other valid s for the same signature, and verify must accept both forms.
    const auto high_s = negate_s(s);
    EXPECT_EQ(secp_ecdsa_verify(h, r, s, pub33, 33), 1);
    EXPECT_EQ(secp_ecdsa_verify(h, r, high_s.data(), pub33, 33), 1);

    uint8_t other_h[32];
    std::memcpy(other_h, h, 32);
    other_h[0] ^= 1;
    uint8_t ff[32];
    std::memset(ff, 0xff, 32);  // not below the group order
    uint8_t bad_prefix[33];
    std::memcpy(bad_prefix, pub33, 33);
    bad_prefix[0] = 0x04;
    EXPECT_EQ(secp_ecdsa_verify(other_h, r, s, pub33, 33), 0);
    // Swapping r and s must fail.
    EXPECT_EQ(secp_ecdsa_verify(h, s, r, pub33, 33), 0);
    EXPECT_EQ(secp_ecdsa_verify(h, ff, s, pub33, 33), 0);
    // An s at or above the order is rejected even when r is valid.
    EXPECT_EQ(secp_ecdsa_verify(h, r, ff, pub33, 33), 0);
    EXPECT_EQ(secp_ecdsa_verify(h, r, s, bad_prefix, 33), 0);
    uint8_t g[33];
    std::memcpy(g, unhex(kGCompressed).data(), 33);
    EXPECT_EQ(secp_ecdsa_verify(h, r, s, g, 33), 0);  // someone else's key
}

TEST(Secp, ConcurrentFirstUseIsSafe) {
    // The signing context is created on first use; racing threads must all
    // get the same working context.
    std::vector<std::thread> ts;
    // Each thread writes only its own slot, so the results need no lock.
    std::vector<int> ok(4, 0);
    for (int i = 0; i < 4; i++) {
        ts.emplace_back([i, &ok] {
            uint8_t sk[32] = {};
            // Keys 1 to 4 keep the four threads on distinct keys.
            sk[31] = uint8_t(i + 1);
            uint8_t pub[33], h[32] = {1}, r[32], s[32];
            ok[i] = secp_pubkey(sk, pub) && secp_ecdsa_sign(sk, h, r, s) && secp_ecdsa_verify(h, r, s, pub, 33);
        });
    }
    for (auto& t : ts) t.join();
    for (int v : ok) EXPECT_EQ(v, 1);
}

// ---- many messages at once --------------------------------------------------

// Pins one multi-message core for a scope; false when the CPU lacks it.
struct ManyCoreChoice {
    bool ok;
    // Any return other than 1 means the core is unavailable, and the loops skip it. Passing null
    // in the destructor restores the automatic choice.
    explicit ManyCoreChoice(const char* name) : ok(sha256_many_force_impl(name) == 1) {}
    ~ManyCoreChoice() { sha256_many_force_impl(nullptr); }
};

const char* const kManyCores[] = {"single", "sha-ni-x2", "avx2", "avx512"};

std::string digest_of(const uint8_t* p, size_t n) {
    uint8_t d[32];
    idx_sha256d(p, n, d);
    return hex(d, 32);
}

TEST(Sha256Many, NodesMatchOneAtATimeOnEveryCore) {
    std::mt19937 rng(21);
    int cores = 0;
    for (const char* name : kManyCores) {
        ManyCoreChoice pin(name);
        if (!pin.ok) continue;
        cores++;
        // Counts below, at and around every lane width, and a tail after
        // several full rounds.
        for (size_t n : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100}) {
            // One extra byte lets src start one byte past the allocation, so input is misaligned.
            const auto in = random_bytes(rng, 64 * n + 1);  // +1: inputs need not be aligned
            const uint8_t* src = in.data() + 1;
            // The trailing 0xee byte is a sentinel that detects writes past the last digest.
            std::vector<uint8_t> out(32 * n + 1, 0xee);
            sha256d_64_many(src, out.data(), n);
            // In place, as the merkle levels are hashed.
            std::vector<uint8_t> inplace(src, src + 64 * n);
            // In place, digest i (at 32 * i) overwrites input that later nodes (at 64 * i) still
            // need, so each core must read a node before writing earlier output over it.
            sha256d_64_many(inplace.data(), inplace.data(), n);
            for (size_t i = 0; i < n; i++) {
                const std::string want = digest_of(src + 64 * i, 64);
                ASSERT_EQ(hex(out.data() + 32 * i, 32), want) << name << " n " << n << " node " << i;
                ASSERT_EQ(hex(inplace.data() + 32 * i, 32), want) << name << " in place, n " << n;
            }
            EXPECT_EQ(out[32 * n], 0xee) << name << " wrote past the last digest";
        }
    }
    // Fails if none of the listed cores could be pinned.
    EXPECT_GE(cores, 1);
    EXPECT_STRNE(sha256_many_impl_name(), "");
}

TEST(Sha256Many, MessagesOfMixedLengthsMatchOnEveryCore) {
    std::mt19937 rng(22);
    // Lengths on both sides of every padding boundary: the tail fits the
    // last block (55), needs a block of its own (56..63), or is empty (64).
    const std::vector<size_t> edges = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000};
    struct Set {
        const char* what;
        std::vector<size_t> lens;
    };
    std::vector<Set> sets = {{"edges", edges}, {"two equal", {200, 200}}, {"one short, one long", {3, 5000}}};
    for (size_t n : {2, 3, 5, 8, 9, 16, 17, 40, 100}) {
        Set s{"random", {}};
        // Random lengths run from 0 to 2999.
        for (size_t i = 0; i < n; i++) s.lens.push_back(rng() % 3000);
        sets.push_back(s);
    }
    // One long message among many short ones keeps a lane busy alone.
    Set straggler{"straggler", std::vector<size_t>(40, 70)};
    // Forty messages of 70 bytes with one of 20000 at index 17.
    straggler.lens[17] = 20000;
    sets.push_back(straggler);

    for (const Set& s : sets) {
        std::vector<std::vector<uint8_t>> msgs;
        std::vector<const uint8_t*> ptrs;
        std::vector<size_t> lens = s.lens;
        for (size_t len : lens) msgs.push_back(random_bytes(rng, len));
        for (auto& m : msgs) ptrs.push_back(m.data());
        for (const char* name : kManyCores) {
            ManyCoreChoice pin(name);
            if (!pin.ok) continue;
            std::vector<uint8_t> out(32 * lens.size());
            // Writes one 32-byte digest per message, in input order.
            sha256d_many(ptrs.data(), lens.data(), lens.size(), out.data());
            for (size_t i = 0; i < lens.size(); i++)
                ASSERT_EQ(hex(out.data() + 32 * i, 32), digest_of(ptrs[i], lens[i]))
                    << name << " set " << s.what << " message " << i << " length " << lens[i];
        }
    }
}
