// The chain forge itself: byte-exact payloads, well-formed and linked blocks,
// and signatures that verify over the forge's own signature hash.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chain/codec.h"
#include "chain/coins.h"
#include "chain/hash.h"
#include "registry/attribution.h"
#include "registry/registry.h"
#include "support/forge.h"

namespace {

// Hash160 with every byte set to fill. The same pattern repeated with rep gives its expected hex.
Hash160 h160(uint8_t fill) {
    Hash160 h;
    h.fill(fill);
    return h;
}

Hash256 h256(uint8_t fill) {
    Hash256 h;
    h.fill(fill);
    return h;
}

// Repeats a two-character hex string n times; rep("11", 20) is the hex of h160(0x11).
std::string rep(const char* two_hex, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += two_hex;
    return s;
}

}  // namespace

TEST(Forge, PayloadsAreByteExact) {
    const std::string hdr = "ff4f42";  // marker, "OB"
    struct Case {
        const char* what;
        ForgeBytes payload;
        std::string hex;
        // Integers are little-endian. Guard heights take 5 bytes, sell prices 8 and durations 4,
        // so 0x0102030405 becomes 0504030201. Bitmaps follow the fixed fields. A trade carries two
        // input index bytes, then both names joined by a comma.
        uint8_t op;
    } cases[] = {
        {"renewname", forge_renewname("ab"), hdr + "01" + "6162", 1},
        {"transfername", forge_transfername(h160(0x11), "ab"), hdr + "02" + rep("11", 20) + "6162", 2},
        {"commit", forge_commit(h256(0x22)), hdr + "03" + rep("22", 32), 3},
        {"claim", forge_claim(h256(0x33), "ab"), hdr + "04" + rep("33", 32) + "6162", 4},
        {"renew all", forge_renew(), hdr + "05", 5},
        {"renew guarded", forge_renew(0x0102030405, {}), hdr + "05" + "0504030201", 5},
        {"renew selected", forge_renew(7, forge_bitmap({0, 9})), hdr + "05" + "0700000000" + "0102", 5},
        {"transfer all", forge_transfer(h160(0x44)), hdr + "06" + rep("44", 20), 6},
        {"transfer selected", forge_transfer(h160(0x44), 8, forge_bitmap({3})),
         hdr + "06" + rep("44", 20) + "0800000000" + "08", 6},
        {"sell", forge_sell(0x0102030405060708, 0x0a0b0c0d, "ab"),
         hdr + "07" + "0807060504030201" + "0d0c0b0a" + "6162", 7},
        {"reserve", forge_reserve("ab"), hdr + "08" + "6162", 8},
        {"settle", forge_settle("ab"), hdr + "09" + "6162", 9},
        {"release", forge_release(9, forge_bitmap({}, 2)), hdr + "0a" + "0900000000" + "0000", 10},
        {"releasename", forge_releasename("ab"), hdr + "0b" + "6162", 11},
        {"sellto", forge_sellto(5, h160(0x55), "ab"), hdr + "0c" + "0500000000000000" + rep("55", 20) + "6162", 12},
        {"pay", forge_pay("ab"), hdr + "0d" + "6162", 13},
        {"as", forge_as(3), hdr + "0e" + "03", 14},
        {"trade", forge_trade(1, 2, "ab", "cd"), hdr + "0f" + "0102" + "61622c6364", 15},
    };
    // Each payload is also decoded with the magic letters O and B, and the decoded op must equal
    // the byte after the three-byte header.
    const uint8_t magic[2] = {'O', 'B'};
    for (const Case& c : cases) {
        EXPECT_EQ(forge_to_hex(c.payload), c.hex) << c.what;
        auto k = std::make_unique<Carrier>();
        EXPECT_EQ(sm_decode_payload(c.payload.data(), c.payload.size(), magic, k.get()), 1) << c.what;
        EXPECT_EQ(k->op, c.op) << c.what;
    }
    // The optional second argument replaces the two letters after the ff byte, here H and V.
    EXPECT_EQ(forge_to_hex(forge_as(0, "HV")), "ff48560e00");
}

TEST(Forge, CommitmentAndBitmap) {
    // SHA-256(secret || name || claimant) over the concatenated bytes.
    ForgeBytes pre(32, 0x01);
    pre.push_back('x');
    pre.insert(pre.end(), 20, 0x02);
    Hash256 want;
    sha256(pre.data(), pre.size(), want.data());
    EXPECT_EQ(forge_commitment(h256(0x01), "x", h160(0x02)), want);
    // Bit j is bit j % 8 of byte j / 8. So 0 and 7 give 0x81, 8 gives 0x01 and 17 gives 0x02. The
    // release case shows forge_bitmap({}, 2) padding to two zero bytes.
    EXPECT_EQ(forge_to_hex(forge_bitmap({0, 7, 8, 17})), "810102");
}

TEST(Forge, CarrierOutputsUseMinimalPushes) {
    struct Case {
        size_t len;
        std::string prefix;
    } cases[] = {{1, "6a01"}, {75, "6a4b"}, {76, "6a4c4c"}, {255, "6a4cff"}, {256, "6a4d0001"},
                 {9996, "6a4d0c27"}};
    for (const Case& c : cases) {
        ForgeBytes payload(c.len, 0x5a);
        ForgeBytes script = forge_op_return(payload);
        // Only the opcode and push header are compared. idx_op_return_payload must then return
        // exactly the original payload.
        EXPECT_EQ(forge_to_hex(ForgeBytes(script.begin(), script.begin() + c.prefix.size() / 2)),
                  c.prefix);
        const uint8_t* p = nullptr;
        size_t n = 0;
        ASSERT_EQ(idx_op_return_payload(script.data(), script.size(), &p, &n), 1) << c.len;
        EXPECT_EQ(ForgeBytes(p, p + n), payload);
    }
    // An empty payload yields the bare 0x6a with no push.
    EXPECT_EQ(forge_to_hex(forge_op_return({})), "6a");
}

TEST(Forge, KeysAreDeterministic) {
    const ForgeKey a = forge_key(1), b = forge_key(1), c = forge_key(2), u = forge_key(1, false);
    std::string label = "forge-key-1";
    uint8_t secret[32];
    // Key n's secret is SHA-256 of the label forge-key-n, so the same n always gives the same key.
    sha256(label.data(), label.size(), secret);
    EXPECT_EQ(std::memcmp(a.secret, secret, 32), 0);
    EXPECT_EQ(a.pub, b.pub);
    EXPECT_NE(a.pub, c.pub);
    ASSERT_EQ(a.pub.size(), 33u);
    ASSERT_EQ(u.pub.size(), 65u);
    EXPECT_EQ(u.pub[0], 0x04);
    EXPECT_EQ(std::memcmp(a.pub.data() + 1, u.pub.data() + 1, 32), 0);  // same X
    uint8_t pub[33];
    ASSERT_EQ(secp_pubkey(a.secret, pub), 1);
    EXPECT_EQ(ForgeBytes(pub, pub + 33), a.pub);
    Hash160 h;
    // The key's hash is HASH160 of the 33-byte compressed public key.
    hash160(a.pub.data(), 33, h.data());
    EXPECT_EQ(a.hash, h);

    const ForgeMultisig ms = forge_multisig(2, {a, c, u});
    // The redeem script is OP_2 (0x52), three 34-byte pushes of a 33-byte key, OP_3 (0x53) and
    // OP_CHECKMULTISIG (0xae).
    EXPECT_EQ(ms.redeem.size(), 1u + 3 * 34 + 2);
    EXPECT_EQ(ms.redeem.front(), 0x52);
    EXPECT_EQ(ms.redeem[ms.redeem.size() - 2], 0x53);
    EXPECT_EQ(ms.redeem.back(), 0xae);
    EXPECT_EQ(ms.keys[2].pub, a.pub);  // uncompressed keys are pushed compressed
}

TEST(Forge, SignaturesVerifyOverTheForgeSighash) {
    const ForgeKey k = forge_key(9);
    for (bool high : {false, true}) {
        ForgeTx t;
        t.spend_key(k).pay_key(k.hash, 1).carrier(forge_renewname("abc"));
        t.inputs[0].high_s = high;
        const ForgeBytes raw = t.build();
        ParsedTx tx;
        ASSERT_EQ(idx_tx_parse(raw.data(), raw.size(), &tx), 1);
        const uint8_t* sc = tx.inputs[0].script;
        // The scriptSig is a push of the signature followed by a push of the public key. sc[0] is
        // the signature length, so the key starts one length byte later, at sc + 2 + siglen.
        const size_t siglen = sc[0];
        const ForgeBytes sig(sc + 1, sc + 1 + siglen);
        EXPECT_EQ(ForgeBytes(sc + 2 + siglen, sc + tx.inputs[0].script_len), k.pub);
        // r and s from the DER body (the encoding rules are tested elsewhere).
        uint8_t r[32] = {}, s[32] = {};
        // The DER layout is 30 len 02 rlen r 02 slen s, so rlen sits at byte 3 and slen right
        // after r. A 33-byte value carries a leading zero, which the min with 32 drops when
        // copying into right-aligned 32-byte buffers.
        const size_t rlen = sig[3], slen = sig[5 + rlen];
        const size_t rn = std::min<size_t>(rlen, 32), sn = std::min<size_t>(slen, 32);
        std::memcpy(r + 32 - rn, &sig[4 + rlen - rn], rn);
        std::memcpy(s + 32 - sn, &sig[6 + rlen + slen - sn], sn);
        // With high_s set, the forge must produce an s whose top bit is set.
        EXPECT_EQ(s[0] >= 0x80, high);
        // The digest is recomputed with the P2PKH script of the key's hash as the script code.
        const Hash256 d = forge_sighash(t, 0, forge_p2pkh_script(k.hash));
        EXPECT_EQ(secp_ecdsa_verify(d.data(), r, s, k.pub.data(), k.pub.size()), 1);
    }
}

TEST(Forge, TransactionsHaveDistinctPrevouts) {
    const ForgeKey k = forge_key(1);
    ForgeTx a, b, c;
    a.spend_key(k).carrier(forge_renewname("one"));
    b.spend_key(k).carrier(forge_renewname("two"));
    c = a;
    // Changing only salt must change the txid, so otherwise equal transactions spend distinct
    // prevouts.
    c.salt = 1;
    EXPECT_NE(a.txid(), b.txid());
    EXPECT_NE(a.txid(), c.txid());
    EXPECT_EQ(a.txid(), ForgeTx(a).txid());  // deterministic
    ParsedTx pa;
    // prevout overrides the outpoint spent by input 0.
    const ForgeBytes raw = a.prevout(h256(0x77), 5).build();
    ASSERT_EQ(idx_tx_parse(raw.data(), raw.size(), &pa), 1);
    EXPECT_EQ(pa.inputs[0].prev_txid, h256(0x77));
    EXPECT_EQ(pa.inputs[0].prev_index, 5u);
}

TEST(Forge, MerkleRootOfARealBlock) {
    std::ifstream f(std::string(VANTOR_FIXTURES) + "/attribution/250000.block.bin", std::ios::binary);
    ASSERT_TRUE(f.good());
    ForgeBytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<Hash256> ids;
    ParsedBlock pb;
    // The callback collects each parsed txid, so the forge's merkle computation can be compared
    // with the header of a real block.
    ASSERT_EQ(idx_parse_block(b.data(), b.size(), &pb,
                              [](void* u, const ParsedTx* tx, int32_t) {
                                  static_cast<std::vector<Hash256>*>(u)->push_back(tx->txid);
                              },
                              &ids),
              1);
    ASSERT_GT(ids.size(), 2u);
    EXPECT_EQ(forge_merkle_root(ids), pb.merkle_root);
    // Bytes 36 to 67 of the raw block are the header's merkle root, after the 4-byte version and
    // 32-byte previous hash.
    EXPECT_EQ(forge_to_hex(ForgeBytes(b.begin() + 36, b.begin() + 68)),
              forge_to_hex(ForgeBytes(pb.merkle_root.begin(), pb.merkle_root.end())));
}

TEST(Forge, ChainOfBlocksOnTheRegtestStart) {
    ForgeChain chain = ForgeChain::regtest();
    const CoinProfile* regtest = idx_coin_by_name("regtest");
    ASSERT_NE(regtest, nullptr);
    // A fresh regtest chain starts with its tip at the profile's start hash.
    EXPECT_EQ(chain.tip, regtest->start_hash);
    chain.miner = h160(0x99);

    const ForgeKey k = forge_key(1);
    ForgeTx t1, t2, t3;
    t1.spend_key(k).carrier(forge_renewname("a")).carrier(forge_as(0)).pay_key(k.hash, 10);
    t2.spend_multisig(forge_multisig(1, {k})).carrier(forge_renewname("b"));
    t3.spend_key(k).pay_key(k.hash, 10);

    // Four blocks with zero to three transactions. Each block also gets a coinbase, hence tx_count
    // = size + 1.
    const std::vector<std::vector<ForgeTx>> blocks = {{}, {t1}, {t1, t2}, {t1, t2, t3}};
    Hash256 prev = regtest->start_hash;
    for (size_t i = 0; i < blocks.size(); i++) {
        const ForgeBytes blk = chain.add_block(blocks[i]);
        ParsedBlock pb;
        int32_t seen = 0;
        ASSERT_EQ(idx_parse_block(blk.data(), blk.size(), &pb,
                                  [](void* u, const ParsedTx*, int32_t) { ++*static_cast<int32_t*>(u); },
                                  &seen),
                  1);
        EXPECT_EQ(pb.merkle_valid, 1) << "block " << i;
        EXPECT_EQ(pb.tx_count, static_cast<int32_t>(blocks[i].size() + 1));
        EXPECT_EQ(seen, pb.tx_count);
        EXPECT_EQ(pb.prev_hash, prev);
        EXPECT_EQ(pb.hash, chain.tip);
        // Each block advances the time by 60 seconds from the starting time.
        EXPECT_EQ(pb.time, 1296688602u + 60 * (i + 1));
        EXPECT_EQ(pb.version & 0x100, 0);
        EXPECT_EQ(pb.coinbase_total, chain.coinbase_value);
        // Block size is the transactions plus the 80-byte header plus one byte for a transaction
        // count this small.
        EXPECT_EQ(pb.tx_bytes + 80 + 1, blk.size());
        prev = pb.hash;
    }
    EXPECT_EQ(chain.height, 4);
    EXPECT_EQ(chain.blocks.size(), 4u);
    // Two empty blocks move height from 4 to 6 and time to the start plus 6 * 60.
    chain.add_empty(2);
    EXPECT_EQ(chain.height, 6);
    EXPECT_EQ(chain.time, 1296688602u + 360);

    // Coinbases differ by height, so equal empty blocks still differ.
    EXPECT_NE(forge_coinbase(1, 5, h160(0)), forge_coinbase(2, 5, h160(0)));
    const ForgeBytes cb = forge_coinbase(1000, 5, h160(0));
    ParsedTx ctx;
    ASSERT_EQ(idx_tx_parse(cb.data(), cb.size(), &ctx), 1);
    // The coinbase input spends no real output, so prev_index is all ones.
    EXPECT_EQ(ctx.inputs[0].prev_index, 0xffffffffu);
    EXPECT_EQ(ctx.inputs[0].script[0], 0x02);  // height 1000 as a two-byte push
    EXPECT_EQ(ctx.inputs[0].script[1], 0xe8);
    EXPECT_EQ(ctx.inputs[0].script[2], 0x03);
}
