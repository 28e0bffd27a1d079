/*
 * Tests the chain codec: block and transaction parsing, the byte cursor, the script payee and
 * OP_RETURN readers, and hex conversion. Blocks come either from fixture files read by load_block
 * or from hand-built bytes, where Writer serializes fields and make_tx, make_header and make_block
 * compose them. idx_parse_block reports each transaction through the collect callback, which
 * appends a TxRecord to the vector given as its user pointer, so tests can check order, offsets
 * and txids afterward. root_one_by_one is the plain merkle reference the batched hashing is
 * compared against.
 */
#include "chain/codec.h"
#include "support/forge.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the whole file in binary. EXPECT rather than ASSERT: a missing file is reported and yields
// an empty buffer, which the later parse assertions then reject.
Bytes load_block(const std::string& name) {
    std::ifstream in(std::string(VANTOR_FIXTURES) + "/blocks/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string hex_of(const Hash256& h) {
    // 64 hex digits plus the terminator.
    char buf[65];
    idx_hash_to_hex(h, buf);
    return buf;
}

// Small serializer for hand-built transactions and blocks.
struct Writer {
    Bytes b;
    Writer& u8(uint8_t v) { b.push_back(v); return *this; }
    // Writes the low n bytes of v, least significant first: le(0x12345678, 4) gives 78 56 34 12.
    Writer& le(uint64_t v, int n) {
        for (int i = 0; i < n; i++) b.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    // Prefix-length form: 300 becomes fd 2c 01, and 0x10000 becomes fe 00 00 01 00.
    Writer& varint(uint64_t v) {
        if (v < 0xfd) return u8(uint8_t(v));
        if (v <= 0xffff) return u8(0xfd).le(v, 2);
        if (v <= 0xffffffff) return u8(0xfe).le(v, 4);
        return u8(0xff).le(v, 8);
    }
    Writer& bytes(const Bytes& v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
    Writer& script(const Bytes& s) { return varint(s.size()).bytes(s); }
    // A previous-output hash of 32 bytes all equal to fill, then the index, the length-prefixed
    // script and sequence 0xffffffff.
    Writer& input(uint8_t fill, uint32_t index, const Bytes& script_sig) {
        for (int i = 0; i < 32; i++) u8(fill);
        return le(index, 4).script(script_sig).le(0xffffffff, 4);
    }
    Writer& output(int64_t value, const Bytes& spk) { return le(uint64_t(value), 8).script(spk); }
};

// A legacy transaction with n_in inputs and the given outputs.
Bytes make_tx(int n_in, const std::vector<std::pair<int64_t, Bytes>>& outs) {
    Writer w;
    w.le(1, 4).varint(n_in);
    // Input i gets fill i+1, index i and a script of i % 5 bytes of 0x51, so inputs differ and
    // scripts run 0 to 4 bytes. make_tx(1, {}) is 4+1+41+1+4 = 51 bytes.
    for (int i = 0; i < n_in; i++) w.input(uint8_t(i + 1), uint32_t(i), Bytes(uint8_t(i % 5), 0x51));
    w.varint(outs.size());
    for (const auto& [v, s] : outs) w.output(v, s);
    return w.le(0, 4).b;
}

// An 80-byte header with version 1 and the given merkle root (zero if none).
Bytes make_header(const uint8_t* root = nullptr) {
    // Version 1 in the first byte; the merkle root sits at offset 36, after the 4-byte version and
    // the 32-byte previous hash.
    Bytes h(80, 0);
    h[0] = 1;
    if (root) std::memcpy(h.data() + 36, root, 32);
    return h;
}

Bytes make_block(const std::vector<Bytes>& txs, const uint8_t* root = nullptr) {
    // Header, transaction count as a varint, then the transactions back to back.
    Writer w;
    w.bytes(make_header(root)).varint(txs.size());
    for (const Bytes& t : txs) w.bytes(t);
    return w.b;
}

// What the callback saw for one transaction; raw points into the parsed buffer, so a record is
// only usable while that buffer lives.
struct TxRecord {
    const uint8_t* raw;
    uint64_t size;
    Hash256 txid;
    int32_t index;
    int32_t inputs;
};

void collect(void* user, const ParsedTx* tx, int32_t index) {
    // user is the std::vector<TxRecord> passed along with the callback.
    static_cast<std::vector<TxRecord>*>(user)->push_back(
        {tx->raw, tx->size, tx->txid, index, tx->input_count});
}

// ---------------------------------------------------------------------------

struct FixtureBlock {
    const char* file;
    const char* hash;
    const char* prev;
    int32_t version;
    uint32_t bits;
    uint32_t time;
    int32_t txs;
};

// Expected header fields and transaction count for each fixture file.
const FixtureBlock kFixtures[] = {
    {"12345.block.bin", "7f61a9fa36cde50065c2093db84111b6ce09ac5dd1810f80f111c7a44f8ed593",
     "4ca0196453b12c157cb62eeec99db8af3a2c67c564bbf9cf4a3ad343ccbb2c9b", 0x1, 0x1c0810af, 1387104223, 31},
    {"28092.block.bin", "5794c80b80d9c33e0737a5353cd52b1f097f61d8d2b9f471e1702345080e0002",
     "38ba26a12a50ec5fe5fc1eb7a7804f1347d3fb667990b7329d9809ecf8e76fc7", 0x1, 0x1c008fde, 1388017789, 2},
    {"250000.block.bin", "0e4bcfe8d970979f7e30e2809ab51908d435677998cf759169407824d4f36460",
     "4a94da338119639c3df9e9ab107de1ea82f4d08b604642d83dd34c083506edf1", 0x2, 0x1b568bb8, 1402041273, 6},
    {"371337.block.bin", "60323982f9c5ff1b5a954eac9dc1269352835f47c2c5222691d80f0d50dcf053",
     "46a8b109fb016fa41abd17a19186ca78d39c60c020c71fcd2690320d47036f0d", 0x620102, 0x1b364184, 1410464577, 6},
    {"372992.block.bin", "d3ea48350b102b90acf9eac6629072d5f697c02faf360b26d365e7b2bfb98070",
     "8175d7dc57cc97bb3def746c905cb7bfa7e45a752b8ed5f20cf21ebc14ad211e", 0x620102, 0x1b07a80f, 1410566068, 3},
    {"567890.block.bin", "333d89ade33bc29cf231d533a98a0dd9e9afe1c66db38cae3f5dfde43aff1c4f",
     "f728e3442086786d31e3688ddadb564704a3e9c116f77225de15084e8d15683a", 0x620102, 0x1b04182f, 1422855443, 9},
    {"748634.block.bin", "bd98a06391115285265c04984e8505229739f6ffa5d498929a91fbe7c281ea7b",
     "0f71440c06d48dbc6cab0a3c24ad807c44e365dd070a88fd8c87e508a68df3f0", 0x620102, 0x1b037579, 1434241763, 8},
    {"894863.block.bin", "93a207e6d227f4d60ee64fad584b47255f654b0b6378d78e774123dd66f4fef9",
     "a7f7608564c0dceef9b31727737deb0a993ea1c86b20b2b82df202ad29a54df2", 0x620102, 0x1b031948, 1443439703, 7},
    {"1000013.block.bin", "62959fd2246701d38917fe59920523ad66111b68e360fe3a60ebdca2dd6d4546",
     "7e2d6c22a8ba5384e97f890e57d5e071d7e5c788934633b51b2cc766290b6a91", 0x620103, 0x1b03429e, 1450032701, 1},
    {"2264125.block.bin", "1b88f6539c8ca6c09b77b841a7cc55238b1a16358236f90ce39bb92c9bb2af23",
     "53ae12d75b4f18677f18abe2864335f3f39da254d76a9a9b96ae877dd154118d", 0x620103, 0x1a043b24, 1529099968, 25},
    {"6158384.block.bin", "07a956c15d4086cde65441890983f985919c6b616c9de9a2d11735d60511ad22",
     "f76dae76b485ae143ab48b398bca94e33078b1a537b632201e48deb3a473e67c", 0x620104, 0x197b7304, 1775723644, 3},
};

TEST(CodecBlock, FixtureBlocksParseWithValidMerkleRoot) {
    for (const FixtureBlock& f : kFixtures) {
        SCOPED_TRACE(f.file);
        Bytes b = load_block(f.file);
        ParsedBlock pb;
        std::vector<TxRecord> txs;
        ASSERT_EQ(idx_parse_block(b.data(), b.size(), &pb, collect, &txs), 1);
        EXPECT_EQ(hex_of(pb.hash), f.hash);
        EXPECT_EQ(hex_of(pb.prev_hash), f.prev);
        EXPECT_EQ(pb.version, f.version);
        EXPECT_EQ(pb.bits, f.bits);
        EXPECT_EQ(pb.time, f.time);
        EXPECT_EQ(pb.tx_count, f.txs);
        EXPECT_EQ(pb.merkle_valid, 1);
        EXPECT_GT(pb.coinbase_total, 0);
        ASSERT_EQ(txs.size(), size_t(f.txs));
        // The transactions are contiguous, in order, and end the block.
        for (size_t i = 0; i < txs.size(); i++) {
            EXPECT_EQ(txs[i].index, int32_t(i));
            if (i > 0) {
                EXPECT_EQ(txs[i].raw, txs[i - 1].raw + txs[i - 1].size);
            }
        }
        EXPECT_EQ(txs.back().raw + txs.back().size, b.data() + b.size());
        // tx_bytes spans from the first transaction to the block's end, excluding header and
        // count.
        EXPECT_EQ(pb.tx_bytes, uint64_t(b.data() + b.size() - txs.front().raw));
        // The standalone parser agrees on every transaction.
        for (const TxRecord& r : txs) {
            ParsedTx tx;
            ASSERT_EQ(idx_tx_parse(r.raw, r.size, &tx), 1);
            EXPECT_EQ(tx.txid, r.txid);
            EXPECT_EQ(tx.input_count, r.inputs);
        }
    }
}

TEST(CodecBlock, EveryTruncationFailsCleanly) {
    for (const char* file : {"28092.block.bin", "371337.block.bin"}) {
        SCOPED_TRACE(file);
        Bytes b = load_block(file);
        // n runs from 0 to size-1, so every proper prefix, the empty one included, must fail.
        for (size_t n = 0; n < b.size(); n++) {
            // A fresh copy of exactly n bytes so the sanitizer sees any over-read.
            Bytes cut(b.begin(), b.begin() + long(n));
            ParsedBlock pb;
            ASSERT_EQ(idx_parse_block(cut.data(), cut.size(), &pb, nullptr, nullptr), 0) << n;
        }
    }
}

TEST(CodecBlock, TrailingBytesAreIgnored) {
    Bytes b = load_block("28092.block.bin");
    ParsedBlock ref, pb;
    ASSERT_EQ(idx_parse_block(b.data(), b.size(), &ref, nullptr, nullptr), 1);
    // The three extra bytes must change neither the hash nor tx_bytes.
    b.insert(b.end(), {0x00, 0xff, 0x13});
    ASSERT_EQ(idx_parse_block(b.data(), b.size(), &pb, nullptr, nullptr), 1);
    EXPECT_EQ(pb.hash, ref.hash);
    EXPECT_EQ(pb.tx_bytes, ref.tx_bytes);
    EXPECT_EQ(pb.merkle_valid, 1);
}

TEST(CodecBlock, TransactionCountBounds) {
    ParsedBlock pb;
    // Count 0 parses, with nothing to check the root against.
    Bytes empty = make_header();
    // Header plus a zero count: 81 bytes.
    empty.push_back(0);
    ASSERT_EQ(idx_parse_block(empty.data(), empty.size(), &pb, nullptr, nullptr), 1);
    EXPECT_EQ(pb.tx_count, 0);
    EXPECT_EQ(pb.merkle_valid, 0);

    // At most one transaction per 60 block bytes, even when they are valid:
    // 16 minimal (51-byte) transactions need a block of at least 900 bytes.
    Bytes tx = make_tx(1, {});
    ASSERT_EQ(tx.size(), 51u);
    Bytes dense = make_block(std::vector<Bytes>(16, tx));
    // 80 header + 1 count + 16 × 51 = 897 bytes; three zero bytes after the last transaction bring
    // it to 900, which then parses.
    ASSERT_EQ(dense.size(), 897u);
    EXPECT_EQ(idx_parse_block(dense.data(), dense.size(), &pb, nullptr, nullptr), 0);
    dense.insert(dense.end(), 3, 0);
    ASSERT_EQ(idx_parse_block(dense.data(), dense.size(), &pb, nullptr, nullptr), 1);
    EXPECT_EQ(pb.tx_count, 16);
    // A huge count is refused before anything is allocated for it.
    Writer huge;
    // The 0xff prefix followed by eight 0xff bytes: the largest varint value, with no transactions
    // after it.
    huge.bytes(make_header()).varint(0xffffffffffffffffull);
    EXPECT_EQ(idx_parse_block(huge.b.data(), huge.b.size(), &pb, nullptr, nullptr), 0);
    // Shorter than a header.
    EXPECT_EQ(idx_parse_block(empty.data(), 79, &pb, nullptr, nullptr), 0);
}

TEST(CodecBlock, DuplicatedLastTransactionIsMutated) {
    // Three transactions; repeating the last one keeps the same root but
    // must not validate.
    Bytes b = load_block("372992.block.bin");
    std::vector<TxRecord> txs;
    ParsedBlock pb;
    ASSERT_EQ(idx_parse_block(b.data(), b.size(), &pb, collect, &txs), 1);
    ASSERT_EQ(txs.size(), 3u);
    // The count 3 fits in one varint byte, which lies just before the first transaction.
    const size_t count_at = size_t(txs[0].raw - b.data()) - 1;  // one-byte count
    Bytes m(b.begin(), b.end());
    m[count_at] = 4;
    // Appending a copy of the last transaction makes four; pairing an odd last node with itself,
    // as root_one_by_one does, gives the same root for both lists, so the header and its hash stay
    // unchanged.
    m.insert(m.end(), txs[2].raw, txs[2].raw + txs[2].size);
    ParsedBlock mb;
    ASSERT_EQ(idx_parse_block(m.data(), m.size(), &mb, nullptr, nullptr), 1);
    EXPECT_EQ(mb.tx_count, 4);
    EXPECT_EQ(mb.merkle_valid, 0);
    EXPECT_EQ(mb.hash, pb.hash);
}

TEST(CodecBlock, SingleTransactionRootIsItsTxid) {
    Bytes tx = make_tx(1, {{50, {0x51}}});
    ParsedTx ptx;
    ASSERT_EQ(idx_tx_parse(tx.data(), tx.size(), &ptx), 1);
    // good carries the txid as its root; bad keeps the zero root from make_header.
    Bytes good = make_block({tx}, ptx.txid.data());
    Bytes bad = make_block({tx});
    ParsedBlock pb;
    ASSERT_EQ(idx_parse_block(good.data(), good.size(), &pb, nullptr, nullptr), 1);
    EXPECT_EQ(pb.merkle_valid, 1);
    // coinbase_total is the first transaction's single output of 50.
    EXPECT_EQ(pb.coinbase_total, 50);
    ASSERT_EQ(idx_parse_block(bad.data(), bad.size(), &pb, nullptr, nullptr), 1);
    EXPECT_EQ(pb.merkle_valid, 0);
}

// The merkle root, level by level one node at a time: the reference the
// batched tree is held to.
Hash256 root_one_by_one(std::vector<Hash256> level) {
    // Each level pairs neighbours and double-SHA-256 hashes the 64 bytes; an odd last node pairs
    // with itself. Leaves a, b, c give H(a|b) and H(c|c), then the root of those two.
    while (level.size() > 1) {
        std::vector<Hash256> next;
        for (size_t i = 0; i < level.size(); i += 2) {
            uint8_t pair[64];
            std::memcpy(pair, level[i].data(), 32);
            std::memcpy(pair + 32, level[i + 1 < level.size() ? i + 1 : i].data(), 32);
            Hash256 h;
            idx_sha256d(pair, 64, h.data());
            next.push_back(h);
        }
        level = next;
    }
    return level[0];
}

// Blocks of random transactions (1 to 12 inputs, scripts of 0 to 300
// bytes, so lengths cross hash block boundaries) with odd and even counts at
// every level, parsed under every multi-message core: txids, block hash and
// merkle root must equal the one-at-a-time results.
TEST(CodecBlock, BatchedTxidsAndMerkleTreeMatchOneByOneOnEveryCore) {
    // Fixed seed, so any failure reproduces with the same transactions.
    std::mt19937 rng(5);
    auto random_tx = [&rng]() {
        Writer w;
        const int ins = 1 + int(rng() % 12);
        w.le(1, 4).varint(ins);
        for (int i = 0; i < ins; i++) {
            Bytes sig(rng() % 300);
            for (auto& b : sig) b = uint8_t(rng());
            w.input(uint8_t(rng()), rng(), sig);
        }
        const int outs = int(rng() % 4);
        w.varint(outs);
        for (int i = 0; i < outs; i++) w.output(int64_t(rng() % 1000), Bytes(rng() % 40, 0x51));
        return w.le(0, 4).b;
    };
    // Counts at and around powers of two give odd and even widths at different tree levels.
    for (size_t count : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 257}) {
        std::vector<Bytes> txs;
        std::vector<Hash256> ids;
        for (size_t i = 0; i < count; i++) {
            txs.push_back(random_tx());
            Hash256 id;
            idx_sha256d(txs.back().data(), txs.back().size(), id.data());
            ids.push_back(id);
        }
        const Hash256 root = root_one_by_one(ids);
        const Bytes block = make_block(txs, root.data());
        Hash256 header_hash;
        idx_sha256d(block.data(), 80, header_hash.data());
        for (const char* core : {"single", "sha-ni-x2", "avx2", "avx512"}) {
            // A core the machine cannot run is skipped.
            if (!sha256_many_force_impl(core)) continue;
            std::vector<TxRecord> seen;
            ParsedBlock pb;
            const int ok = idx_parse_block(block.data(), block.size(), &pb, collect, &seen);
            // Forcing is undone right after the parse, before any ASSERT can return early and
            // leave the core forced for later tests.
            sha256_many_force_impl(nullptr);
            ASSERT_EQ(ok, 1) << core << " count " << count;
            EXPECT_EQ(pb.merkle_valid, 1) << core << " count " << count;
            EXPECT_EQ(pb.hash, header_hash) << core << " count " << count;
            EXPECT_EQ(pb.tx_count, int32_t(count));
            ASSERT_EQ(seen.size(), count) << core;
            for (size_t i = 0; i < count; i++) {
                ASSERT_EQ(seen[i].txid, ids[i]) << core << " count " << count << " tx " << i;
                EXPECT_EQ(seen[i].index, int32_t(i));
                EXPECT_EQ(seen[i].size, txs[i].size());
            }
        }
    }
}

// Transactions are hashed together after the whole block has parsed: a
// block whose last transaction is malformed fails before any callback.
TEST(CodecBlock, MalformedLaterTransactionReachesNoCallback) {
    Bytes good = make_tx(1, {{50, {0x51}}});
    Bytes bad = make_tx(2, {{1, {0x51}}});
    // Dropping two bytes leaves the last transaction without its full lock time, and the block
    // ends there.
    bad.erase(bad.end() - 2, bad.end());  // lock time cut short
    const Bytes block = make_block({good, good, bad});
    std::vector<TxRecord> seen;
    ParsedBlock pb;
    EXPECT_EQ(idx_parse_block(block.data(), block.size(), &pb, collect, &seen), 0);
    EXPECT_TRUE(seen.empty());
}

TEST(CodecBlock, CoinbaseTotalSaturates) {
    struct Case {
        std::vector<int64_t> values;
        int64_t total;
    };
    const Case cases[] = {
        {{INT64_MAX, INT64_MAX, 5}, INT64_MAX},
        {{INT64_MIN, -1}, INT64_MIN},
        {{INT64_MAX, 1, INT64_MIN}, 0},  // out of range midway, exact at the end
        {{1000, -1, 1}, 1000},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int64_t, Bytes>> outs;
        // Each value becomes an output paying to the one-byte script 0x51.
        for (int64_t v : c.values) outs.push_back({v, {0x51}});
        // The second transaction's outputs never count.
        Bytes b = make_block({make_tx(1, outs), make_tx(1, {{INT64_MAX, {}}})});
        ParsedBlock pb;
        ASSERT_EQ(idx_parse_block(b.data(), b.size(), &pb, nullptr, nullptr), 1);
        // The third case sums to exactly 0 (INT64_MAX + 1 - 2^63), which shows the running total
        // is not clamped where it passes out of range midway.
        EXPECT_EQ(pb.coinbase_total, c.total);
    }
}

TEST(CodecBlock, WitnessTransactionsAreRefused) {
    // version, marker 0x00, flag 0x01, one input, one output, one witness item, lock time
    Writer w;
    // Version 2, then marker 0x00 and flag 0x01 announcing witness data; one witness item of two
    // bytes follows the outputs.
    w.le(2, 4).u8(0x00).u8(0x01).varint(1).input(7, 0, {}).varint(1).output(1, {0x51});
    w.varint(1).script({0xaa, 0xbb}).le(0, 4);
    ParsedTx tx;
    EXPECT_EQ(idx_tx_parse(w.b.data(), w.b.size(), &tx), 0);
    // The refusal leaves input_count at 0.
    EXPECT_EQ(tx.input_count, 0);
    // The witness transaction comes second, after a valid first one, and still fails the whole
    // block.
    Bytes block = make_block({make_tx(1, {{1, {}}}), w.b});
    ParsedBlock pb;
    EXPECT_EQ(idx_parse_block(block.data(), block.size(), &pb, nullptr, nullptr), 0);
}

TEST(CodecBlock, MergedMiningParentCoinbaseMayCarryWitness) {
    // A real merged-mining header whose parent coinbase is witness-serialized,
    // followed by an empty transaction list.
    Bytes b = load_block("auxpow-header-segwit-80f90867.bin");
    // 459 bytes of header record with its merged-mining proof; the pushed 0 is an empty
    // transaction count.
    ASSERT_EQ(b.size(), 459u);
    b.push_back(0);
    ParsedBlock pb;
    ASSERT_EQ(idx_parse_block(b.data(), b.size(), &pb, nullptr, nullptr), 1);
    EXPECT_EQ(hex_of(pb.hash), "80f90867b16fcb6ab6bb423d20dbef7abe0ea9c60a111d886bd298263e90ba33");
    EXPECT_EQ(pb.tx_count, 0);
    // Without the merged-mining flag the same bytes are not a block.
    b[1] &= uint8_t(~0x01);
    EXPECT_EQ(idx_parse_block(b.data(), b.size(), &pb, nullptr, nullptr), 0);
}

TEST(CodecBlock, MergedMiningParentCoinbaseOfAnySizeThatFits) {
    // The parent coinbase follows the parent chain's rules, not ours: counts
    // past our own transaction limits still frame the block, and the header
    // record ends exactly where the proof does.
    struct Case {
        const char* what;
        ForgeAuxPlan plan;
    };
    // Starts from the default plan with grinding off and applies the case's edit.
    auto plan = [](auto edit) {
        ForgeAuxPlan p;
        p.grind = false;  // framing only; the proof of work is not checked here
        edit(p);
        return p;
    };
    const Case cases[] = {
        {"1,001 witness items", plan([](ForgeAuxPlan& p) { p.witness = true; p.witness_items = 1001; p.witness_item = 1; })},
        {"100,001 outputs", plan([](ForgeAuxPlan& p) { p.outputs = 100001; })},
        {"a 200,000-byte output script", plan([](ForgeAuxPlan& p) { p.last_script = 200000; })},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Bytes plain = make_block({make_tx(1, {{1, {0x51}}})});
        plain[1] |= 0x01;  // merged-mining flag (version 0x100)
        const Bytes block = forge_merge_mined(plain, k.plan);
        // The proof is everything forge_merge_mined inserted after the 80-byte header.
        const size_t proof = block.size() - plain.size();
        EXPECT_EQ(idx_header_record_len(block.data(), block.size()), 80 + proof);
        ParsedBlock pb;
        EXPECT_EQ(idx_parse_block(block.data(), block.size(), &pb, nullptr, nullptr), 1);
        EXPECT_EQ(pb.tx_count, 1);
        // Cut inside the proof: never framed, nothing read past the end.
        const Bytes cut(block.begin(), block.begin() + 80 + proof / 2);
        EXPECT_EQ(idx_header_record_len(cut.data(), cut.size()), 0u);
    }
}

// ---------------------------------------------------------------------------

TEST(CodecTx, RealTransactionTruncationsAndTrailingByte) {
    // The block's largest transaction has 11 inputs, so it uses heap arrays.
    Bytes b = load_block("12345.block.bin");
    std::vector<TxRecord> txs;
    ParsedBlock pb;
    ASSERT_EQ(idx_parse_block(b.data(), b.size(), &pb, collect, &txs), 1);
    // Picks the transaction with the most inputs.
    const TxRecord* big = &txs[0];
    for (const TxRecord& r : txs)
        if (r.inputs > big->inputs) big = &r;
    // More inputs than the inline array holds forces heap storage.
    ASSERT_GT(big->inputs, TX_INLINE_INPUTS);
    Bytes tx(big->raw, big->raw + big->size);

    ParsedTx ptx;
    ASSERT_EQ(idx_tx_parse(tx.data(), tx.size(), &ptx), 1);
    EXPECT_EQ(ptx.txid, big->txid);
    for (size_t n = 0; n < tx.size(); n++) {
        Bytes cut(tx.begin(), tx.begin() + long(n));
        ASSERT_EQ(idx_tx_parse(cut.data(), cut.size(), &ptx), 0) << n;
        ASSERT_EQ(ptx.input_count, 0);
        // After each failure the parsed transaction has no inputs and is back on its inline array,
        // so no heap array is kept.
        ASSERT_EQ(ptx.inputs, ptx.inline_inputs);
    }
    tx.push_back(0);
    // A standalone transaction must use all its bytes, unlike a block, whose trailing bytes are
    // ignored.
    EXPECT_EQ(idx_tx_parse(tx.data(), tx.size(), &ptx), 0);
}

TEST(CodecTx, CountCapsAndOversizedScripts) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    auto tx_with = [](auto build) {
        // Version 1, then the case's body.
        Writer w;
        w.le(1, 4);
        build(w);
        return w.b;
    };
    const Case cases[] = {
        {"no inputs", tx_with([](Writer& w) { w.varint(0).varint(0).le(0, 4); })},
        {"100001 inputs", tx_with([](Writer& w) {
             w.varint(100001);
             for (int i = 0; i < 100001; i++) w.input(1, 0, {});
             w.varint(0).le(0, 4);
         })},
        {"100001 outputs", tx_with([](Writer& w) {
             w.varint(1).input(1, 0, {}).varint(100001);
             for (int i = 0; i < 100001; i++) w.output(0, {});
             w.le(0, 4);
         })},
        {"inputs beyond the bytes", tx_with([](Writer& w) { w.varint(100000).input(1, 0, {}).varint(0).le(0, 4); })},
        {"input script length 2^64-1", tx_with([](Writer& w) {
             w.varint(1);
             for (int i = 0; i < 32; i++) w.u8(0);
             w.le(0, 4).varint(0xffffffffffffffffull).le(0, 8);
         })},
        {"output script past the end", tx_with([](Writer& w) { w.varint(1).input(1, 0, {}).varint(1).le(5, 8).varint(40).le(0, 4); })},
    };
    // Each case must fail and leave both arrays inline: no inputs, counts one over 100000, a count
    // larger than the bytes hold, an input script length of 2^64-1, and an output script longer
    // than what follows it.
    for (const Case& c : cases) {
        ParsedTx tx;
        EXPECT_EQ(idx_tx_parse(c.bytes.data(), c.bytes.size(), &tx), 0) << c.what;
        EXPECT_EQ(tx.inputs, tx.inline_inputs) << c.what;
        EXPECT_EQ(tx.outputs, tx.inline_outputs) << c.what;
    }
    // The caps themselves are allowed, as are zero outputs.
    Writer w;
    // Exactly 100000 outputs, each valued at its index, is the largest count accepted.
    w.le(1, 4).varint(1).input(1, 0, {}).varint(100000);
    for (int i = 0; i < 100000; i++) w.output(i, {});
    w.le(0, 4);
    ParsedTx tx;
    ASSERT_EQ(idx_tx_parse(w.b.data(), w.b.size(), &tx), 1);
    EXPECT_EQ(tx.output_count, 100000);
    EXPECT_EQ(tx.outputs[99999].value, 99999);
    Bytes none = make_tx(1, {});
    EXPECT_EQ(idx_tx_parse(none.data(), none.size(), &tx), 1);
    EXPECT_EQ(tx.output_count, 0);
}

TEST(CodecTx, FieldsHeapArraysAndRelease) {
    std::vector<std::pair<int64_t, Bytes>> outs;
    // Output i has value i*100 and a script of i bytes each equal to i; 9 inputs and 17 outputs
    // exceed the inline sizes 8 and 16 that idx_tx_free restores below.
    for (int i = 0; i < 17; i++) outs.push_back({i * 100, Bytes(size_t(i), uint8_t(i))});
    Bytes raw = make_tx(9, outs);
    ParsedTx tx;
    ASSERT_EQ(idx_tx_parse(raw.data(), raw.size(), &tx), 1);
    EXPECT_EQ(tx.raw, raw.data());
    EXPECT_EQ(tx.size, raw.size());
    ASSERT_EQ(tx.input_count, 9);
    ASSERT_EQ(tx.output_count, 17);
    EXPECT_EQ(tx.input_cap, 9);
    EXPECT_EQ(tx.output_cap, 17);
    EXPECT_EQ(tx.inputs[8].prev_index, 8u);
    // Input 8 was filled with 9 (i+1).
    EXPECT_EQ(tx.inputs[8].prev_txid[0], 9);
    EXPECT_EQ(tx.inputs[8].script_len, 3u);  // 8 % 5
    EXPECT_EQ(tx.outputs[16].value, 1600);
    EXPECT_EQ(tx.outputs[16].index, 16);
    ASSERT_EQ(tx.outputs[16].script_len, 16u);
    EXPECT_EQ(tx.outputs[16].script[15], 16);
    // Output scripts point into raw rather than into a copy.
    EXPECT_GT(tx.outputs[16].script, raw.data());
    EXPECT_LE(tx.outputs[16].script + 16, raw.data() + raw.size());

    // Moving hands over the heap arrays; freeing resets to inline storage.
    ParsedTx moved(std::move(tx));
    // The moved-from transaction is left on its own inline arrays.
    EXPECT_EQ(tx.inputs, tx.inline_inputs);
    EXPECT_EQ(moved.output_count, 17);
    EXPECT_EQ(moved.outputs[16].value, 1600);
    idx_tx_free(&moved);
    EXPECT_EQ(moved.inputs, moved.inline_inputs);
    EXPECT_EQ(moved.outputs, moved.inline_outputs);
    EXPECT_EQ(moved.input_count, 0);
    EXPECT_EQ(moved.output_count, 0);
    EXPECT_EQ(moved.input_cap, 8);
    EXPECT_EQ(moved.output_cap, 16);

    // Inline arrays survive a move too.
    Bytes small = make_tx(2, {{7, {0x51}}});
    ParsedTx a;
    ASSERT_EQ(idx_tx_parse(small.data(), small.size(), &a), 1);
    ParsedTx b;
    b = std::move(a);
    // After moving inline storage, inputs points at the destination's own inline array, not the
    // source's.
    EXPECT_EQ(b.inputs, b.inline_inputs);
    EXPECT_EQ(b.input_count, 2);
    EXPECT_EQ(b.outputs[0].value, 7);
}

// ---------------------------------------------------------------------------

TEST(CodecCursor, Varint) {
    struct Case {
        Bytes in;
        uint64_t value;
        int err;
        size_t pos;
    };
    // Input bytes, decoded value, expected err and position after the read. A non-minimal encoding
    // is accepted; on truncated input the cursor stays at 0.
    const Case cases[] = {
        {{0x00}, 0, 0, 1},
        {{0xfc, 0x99}, 0xfc, 0, 1},
        {{0xfd, 0xfd, 0x00}, 0xfd, 0, 3},
        {{0xfd, 0x01, 0x00}, 1, 0, 3},  // non-minimal is accepted
        {{0xfe, 0x78, 0x56, 0x34, 0x12}, 0x12345678, 0, 5},
        {{0xff, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201ull, 0, 9},
        {{}, 0, 1, 0},
        {{0xfd, 0x01}, 0, 1, 0},
        {{0xfe, 1, 2, 3}, 0, 1, 0},
        {{0xff, 1, 2, 3, 4, 5, 6, 7}, 0, 1, 0},
    };
    for (const Case& c : cases) {
        ByteCursor cur = cur_make(c.in.data(), c.in.size());
        EXPECT_EQ(cur_varint(&cur), c.value);
        EXPECT_EQ(cur.err, c.err);
        EXPECT_EQ(cur.pos, c.pos);
    }
    // The error is sticky: later reads return 0 and do not move.
    const uint8_t bytes[] = {0xfd, 0x01, 0x05};
    // Only two of the three bytes are visible, so the 0xfd varint fails; widening len to 3
    // afterwards must not clear the error.
    ByteCursor cur = cur_make(bytes, 2);
    cur_varint(&cur);
    cur.len = 3;
    EXPECT_EQ(cur_varint(&cur), 0u);
    EXPECT_EQ(cur_u8(&cur), 0);
    EXPECT_EQ(cur.pos, 0u);
}

TEST(CodecScript, Payee) {
    // P2PKH is OP_DUP OP_HASH160, a 20-byte push, OP_EQUALVERIFY OP_CHECKSIG (25 bytes); P2SH
    // below is OP_HASH160, a 20-byte push, OP_EQUAL (23 bytes). Both carry the bytes 1 to 20.
    Bytes p2pkh = {0x76, 0xa9, 0x14};
    for (int i = 0; i < 20; i++) p2pkh.push_back(uint8_t(i + 1));
    p2pkh.insert(p2pkh.end(), {0x88, 0xac});
    Bytes p2sh = {0xa9, 0x14};
    for (int i = 0; i < 20; i++) p2sh.push_back(uint8_t(i + 1));
    p2sh.push_back(0x87);

    struct Case {
        Bytes script;
        int ok;
        int kind;
    };
    Bytes p2pkh_bad_tail = p2pkh;
    // Byte 24 is the final OP_CHECKSIG.
    p2pkh_bad_tail[24] = 0xad;
    Bytes p2sh_long = p2sh;
    p2sh_long.push_back(0x00);
    const Case cases[] = {
        {p2pkh, 1, 0},
        {p2sh, 1, 1},
        {p2pkh_bad_tail, 0, 0},
        {p2sh_long, 0, 0},
        {Bytes(p2pkh.begin(), p2pkh.end() - 1), 0, 0},
        {{}, 0, 0},
    };
    for (const Case& c : cases) {
        Hash160 h{};
        int kind = -1;
        // kind 0 is P2PKH and 1 is P2SH; h receives the pushed 20 bytes, so its ends are 1 and 20.
        ASSERT_EQ(idx_script_payee(c.script.data(), c.script.size(), &h, &kind), c.ok);
        if (c.ok) {
            EXPECT_EQ(kind, c.kind);
            EXPECT_EQ(h[0], 1);
            EXPECT_EQ(h[19], 20);
        }
    }
}

TEST(CodecScript, OpReturnPushForms) {
    // Prepends OP_RETURN (0x6a) to the push header and appends payload bytes of 0xab.
    auto script = [](Bytes head, size_t payload) {
        head.insert(head.begin(), 0x6a);
        head.insert(head.end(), payload, 0xab);
        return head;
    };
    struct Case {
        const char* what;
        Bytes s;
        int ok;
        size_t header, len;
    };
    // header is the payload's offset from the script start: 2 for a direct push, 3 for PUSHDATA1,
    // 4 for PUSHDATA2. Non-minimal forms, PUSHDATA4, non-push opcodes and anything after the
    // single push are refused.
    const Case cases[] = {
        {"bare OP_RETURN", {0x6a}, 1, 0, 0},
        {"direct 1", script({0x01}, 1), 1, 2, 1},
        {"direct 75", script({0x4b}, 75), 1, 2, 75},
        {"PUSHDATA1 76", script({0x4c, 76}, 76), 1, 3, 76},
        {"PUSHDATA1 255", script({0x4c, 255}, 255), 1, 3, 255},
        {"PUSHDATA1 75 (non-minimal)", script({0x4c, 75}, 75), 0, 0, 0},
        {"PUSHDATA2 256", script({0x4d, 0x00, 0x01}, 256), 1, 4, 256},
        {"PUSHDATA2 255 (non-minimal)", script({0x4d, 0xff, 0x00}, 255), 0, 0, 0},
        {"PUSHDATA2 9996", script({0x4d, 0x0c, 0x27}, 9996), 1, 4, 9996},
        {"PUSHDATA2 9997", script({0x4d, 0x0d, 0x27}, 9997), 0, 0, 0},
        {"direct push short by one", script({0x05}, 4), 0, 0, 0},
        {"byte after the push", script({0x02}, 3), 0, 0, 0},
        {"PUSHDATA1 without length", {0x6a, 0x4c}, 0, 0, 0},
        {"PUSHDATA2 with half a length", {0x6a, 0x4d, 0x00}, 0, 0, 0},
        {"OP_0", {0x6a, 0x00}, 0, 0, 0},
        {"PUSHDATA4", script({0x4e, 0x01, 0, 0, 0}, 1), 0, 0, 0},
        {"OP_1", {0x6a, 0x51}, 0, 0, 0},
        {"two pushes", {0x6a, 0x01, 0xaa, 0x01, 0xbb}, 0, 0, 0},
        {"not OP_RETURN", {0x51, 0x01, 0xaa}, 0, 0, 0},
        {"empty", {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Sentinel values show whether the outputs are written; a bare OP_RETURN must give a null
        // pointer and length 0.
        const uint8_t* p = reinterpret_cast<const uint8_t*>(1);
        size_t n = 12345;
        ASSERT_EQ(idx_op_return_payload(c.s.data(), c.s.size(), &p, &n), c.ok) << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(n, c.len) << c.what;
        EXPECT_EQ(p, c.len ? c.s.data() + c.header : nullptr) << c.what;
    }
}

TEST(CodecHex, HashAndBytes) {
    const char* text = "62959fd2246701d38917fe59920523ad66111b68e360fe3a60ebdca2dd6d4546";
    Hash256 h{};
    ASSERT_EQ(idx_hex_to_hash(text, &h), 1);
    EXPECT_EQ(h[0], 0x46);  // display order is the wire bytes reversed
    EXPECT_EQ(h[31], 0x62);
    EXPECT_EQ(hex_of(h), text);
    Hash256 upper{};
    ASSERT_EQ(idx_hex_to_hash("62959FD2246701D38917FE59920523AD66111B68E360FE3A60EBDCA2DD6D4546", &upper), 1);
    EXPECT_EQ(upper, h);

    std::string t = text;
    // A 63-digit string, a 65-digit one, a non-hex last digit, the empty string, and a leading
    // space.
    const std::string bad[] = {t.substr(0, 63), t + "0", t.substr(0, 63) + "g", "", " " + t.substr(1)};
    for (const std::string& s : bad) {
        Hash256 out{};
        out[0] = 0x77;
        EXPECT_EQ(idx_hex_to_hash(s.c_str(), &out), 0) << s;
        EXPECT_EQ(out[0], 0x77);  // untouched
    }

    uint8_t buf[3] = {0, 0, 0};
    size_t len = 99;
    ASSERT_EQ(idx_hex_to_bytes("0aFf10", buf, sizeof buf, &len), 1);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(buf[0], 0x0a);
    EXPECT_EQ(buf[1], 0xff);
    EXPECT_EQ(buf[2], 0x10);
    ASSERT_EQ(idx_hex_to_bytes("", buf, sizeof buf, &len), 1);
    EXPECT_EQ(len, 0u);
    // An odd digit count, more bytes than the 3-byte buffer holds, a 0x prefix, and non-hex
    // digits.
    for (const char* s : {"0aFf1", "0aFf1011", "0x", "zz"}) {
        EXPECT_EQ(idx_hex_to_bytes(s, buf, sizeof buf, &len), 0) << s;
    }
}

}  // namespace
