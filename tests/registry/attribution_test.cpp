// Attribution: which owner signed an input, and the registry's view of a
// transaction. Signatures come from the forge (really signed) and from an
// independent wallet library (recorded fixture).
#include <gtest/gtest.h>
#include <secp256k1.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "chain/codec.h"
#include "chain/hash.h"
#include "registry/attribution.h"
#include "registry/digest.h"
#include "registry/registry.h"
#include "support/forge.h"

namespace {

// Result of one idx_attribute call: its return code plus the owner hash and owner type the call
// may write.
struct Attr {
    int code;
    Hash160 owner;
    uint8_t type;
};

// owner and type are preset to 0xee so a test can tell whether idx_attribute wrote them; Refusals
// relies on this to check that nothing is written on a refusal.
Attr attribute(const ForgeBytes& tx, uint32_t input) {
    Attr a{-1, {}, 0xee};
    a.owner.fill(0xee);
    a.code = idx_attribute(tx.data(), tx.size(), input, &a.owner, &a.type);
    return a;
}

// Joins byte strings in order, for hand-built scripts and signatures.
ForgeBytes cat(std::initializer_list<ForgeBytes> parts) {
    ForgeBytes out;
    for (const ForgeBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The signature script of input `i` of a serialised transaction.
ForgeBytes script_sig(const ForgeBytes& raw, int i) {
    // Fails the test non-fatally if the transaction does not parse, then copies out the script
    // bytes of input i.
    ParsedTx tx;
    EXPECT_EQ(idx_tx_parse(raw.data(), raw.size(), &tx), 1);
    const ParsedTxIn& in = tx.inputs[i];
    return ForgeBytes(in.script, in.script + in.script_len);
}

// A valid-looking signature push (strict DER, SIGHASH_ALL) that verifies
// nothing in particular.
ForgeBytes some_sig() {
    // Constant R and S give a strictly encoded signature that matches no message, so a case using
    // it is refused by whatever check comes first, or at verification at the latest.
    uint8_t r[32], s[32];
    std::memset(r, 0x11, 32);
    std::memset(s, 0x22, 32);
    return forge_der(r, s);
}

// An x coordinate below p for which no curve point exists.
ForgeBytes off_curve_key(uint8_t prefix) {
    // Tries x = 1, 2, 3 in the last byte with the other X bytes zero and returns the first key
    // secp256k1 refuses to parse; such small values are in range, so the refusal means no curve
    // point has that X.
    for (uint8_t x = 1;; x++) {
        ForgeBytes k(33, 0);
        k[0] = prefix;
        k[32] = x;
        secp256k1_pubkey pk;
        if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pk, k.data(), 33)) return k;
    }
}

// Used wherever a coordinate must equal p: as X after a 0x02 prefix, and as Y in an uncompressed
// key.
const ForgeBytes kFieldP = forge_hex("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f");

// Builds an m-of-n multisig from n consecutive forge keys starting at seed first_key, so equal
// arguments always give the same keys and script hash.
ForgeMultisig ms_of(int m, int n, int first_key = 100) {
    std::vector<ForgeKey> keys;
    for (int i = 0; i < n; i++) keys.push_back(forge_key(first_key + i));
    return forge_multisig(m, keys);
}

}  // namespace

// ---------------------------------------------------------------------------
// Signatures made by an independent wallet library.

TEST(Attribution, WalletLibrarySpends) {
    // Each line that is neither blank nor a comment holds a label, the input index, the owner
    // type, the owner hash in hex, the spent output's script in hex and the whole transaction in
    // hex.
    std::ifstream f(std::string(VANTOR_FIXTURES) + "/attribution/wallet_spends.txt");
    ASSERT_TRUE(f.good());
    std::string line;
    int checked = 0;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string label, owner_hex, prev_hex, tx_hex;
        int input = -1, type = -1;
        in >> label >> input >> type >> owner_hex >> prev_hex >> tx_hex;
        // An empty last field means the line had fewer than six fields.
        ASSERT_FALSE(tx_hex.empty()) << line;
        const ForgeBytes tx = forge_hex(tx_hex), prev = forge_hex(prev_hex);
        SCOPED_TRACE(label + " input " + std::to_string(input));

        Attr a = attribute(tx, input);
        ASSERT_EQ(a.code, ATTR_OK);
        EXPECT_EQ(forge_to_hex(ForgeBytes(a.owner.begin(), a.owner.end())), owner_hex);
        EXPECT_EQ(a.type, type);

        // The owner is who the spent output paid.
        Hash160 payee;
        int kind = -1;
        // idx_script_payee reads the owner straight from the spent output's script, an independent
        // source for the hash and its type.
        ASSERT_EQ(idx_script_payee(prev.data(), prev.size(), &payee, &kind), 1);
        EXPECT_EQ(payee, a.owner);
        EXPECT_EQ(kind, type);

        // The same signatures no longer fit once the lock time changes.
        ForgeBytes other = tx;
        // The last byte belongs to the lock time; flipping one bit keeps the transaction
        // parseable, so the refusal has to come from verification as ATTR_BAD_SIG.
        other.back() ^= 0x01;
        EXPECT_EQ(attribute(other, input).code, ATTR_BAD_SIG);
        checked++;
    }
    // Fails if the fixture lost or gained lines, so no case is skipped unnoticed.
    EXPECT_EQ(checked, 5);
}

TEST(Attribution, MainNetworkBlocks) {
    // Every non-coinbase input of two real Dogecoin blocks is a key-hash
    // spend. Those with low S verify; the older high-S ones are refused by
    // encoding. None may come out as a bad signature or a bad point.
    struct Case {
        // ok and refused are the expected counts of ATTR_OK and ATTR_UNSUPPORTED over all
        // non-coinbase inputs of that block.
        const char* file;
        int ok, refused;
    } cases[] = {{"250000.block.bin", 3, 3}, {"567890.block.bin", 17, 0}};
    for (const Case& c : cases) {
        std::ifstream f(std::string(VANTOR_FIXTURES) + "/attribution/" + c.file, std::ios::binary);
        ASSERT_TRUE(f.good()) << c.file;
        ForgeBytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Indexed by the code idx_attribute returns, so each input adds one to the slot of its
        // result.
        int tally[4] = {};
        ParsedBlock pb;
        ASSERT_EQ(idx_parse_block(b.data(), b.size(), &pb,
                                  [](void* u, const ParsedTx* tx, int32_t index) {
                                      // Index 0 is the coinbase, which spends no signed input and
                                      // is skipped.
                                      if (index == 0) return;
                                      for (int32_t i = 0; i < tx->input_count; i++) {
                                          Hash160 h;
                                          uint8_t t;
                                          int r = idx_attribute(tx->raw, tx->size, i, &h, &t);
                                          static_cast<int*>(u)[r]++;
                                      }
                                  },
                                  tally),
                  1);
        EXPECT_EQ(tally[ATTR_OK], c.ok) << c.file;
        EXPECT_EQ(tally[ATTR_UNSUPPORTED], c.refused) << c.file;
        // Every input must be either accepted or refused by encoding; a failed verification or a
        // bad point would mean the checks disagree with signatures the chain accepted.
        EXPECT_EQ(tally[ATTR_BAD_POINT] + tally[ATTR_BAD_SIG], 0) << c.file;
    }
}

TEST(Attribution, WalletSpendThroughAdapter) {
    // The mixed spend: input 0 key hash, input 1 2-of-3 multisig, a renewname
    // carrier and an "as" carrier naming input 1.
    std::ifstream f(std::string(VANTOR_FIXTURES) + "/attribution/wallet_spends.txt");
    std::string line, tx_hex;
    while (std::getline(f, line))
        if (line.rfind("mixed 1 ", 0) == 0) tx_hex = line.substr(line.rfind(' ') + 1);
    ASSERT_FALSE(tx_hex.empty());
    const ForgeBytes raw = forge_hex(tx_hex);
    ParsedTx tx;
    ASSERT_EQ(idx_tx_parse(raw.data(), raw.size(), &tx), 1);
    RegistryTx rtx;
    const uint8_t magic[2] = {'O', 'B'};
    // Carriers count only under the two-byte magic OB; 3 is the transaction index stored in the
    // view.
    ASSERT_EQ(idx_registry_tx(magic, &tx, 3, &rtx), 1);
    // The renewname carrier comes first and the as carrier second, in output order.
    ASSERT_EQ(rtx.n_carriers, 2u);
    EXPECT_EQ(sm_tx_carriers(&rtx)[0].op, SM_OP_RENEWNAME);
    EXPECT_EQ(std::string(sm_tx_carriers(&rtx)[0].name), "mixed");
    EXPECT_EQ(sm_tx_carriers(&rtx)[1].op, SM_OP_AS);
    ASSERT_EQ(rtx.n_inputs, 2u);
    EXPECT_TRUE(sm_tx_inputs(&rtx)[0].attributed);
    // owner_type 0 is a key-hash owner and 1 a script-hash owner, as in the fixture's type column.
    EXPECT_EQ(sm_tx_inputs(&rtx)[0].owner_type, 0);
    EXPECT_TRUE(sm_tx_inputs(&rtx)[1].attributed);
    EXPECT_EQ(sm_tx_inputs(&rtx)[1].owner_type, 1);
    // Releases what idx_registry_tx allocated; the View type below does the same in its
    // destructor.
    sm_tx_free(&rtx);
}

// ---------------------------------------------------------------------------
// Forged, really signed spends.

TEST(Attribution, SignedSpendsAttributeTheirOwner) {
    // One seed gives the same private key in compressed and uncompressed form; their public key
    // hashes differ, so each is a separate owner.
    const ForgeKey kc = forge_key(1), ku = forge_key(1, false);
    // The multisigs run from 1-of-1 up to 2-of-15; signer lists such as {0, 2} and {3, 14} are
    // zero-based, so keys in between go unsigned.
    const ForgeMultisig ms11 = ms_of(1, 1), ms23 = ms_of(2, 3), ms33 = ms_of(3, 3),
                        ms215 = ms_of(2, 15);
    struct Case {
        const char* what;
        ForgeTx tx;
        Hash160 owner;
        uint8_t type;
    };
    std::vector<Case> cases;
    cases.push_back({"compressed key", ForgeTx().spend_key(kc), kc.hash, OWNER_KEY_HASH});
    cases.push_back({"uncompressed key", ForgeTx().spend_key(ku), ku.hash, OWNER_KEY_HASH});
    cases.push_back({"1-of-1", ForgeTx().spend_multisig(ms11), ms11.hash, OWNER_SCRIPT_HASH});
    cases.push_back({"2-of-3 keys 1,3", ForgeTx().spend_multisig(ms23, {0, 2}), ms23.hash,
                     OWNER_SCRIPT_HASH});
    cases.push_back({"3-of-3", ForgeTx().spend_multisig(ms33), ms33.hash, OWNER_SCRIPT_HASH});
    cases.push_back({"2-of-15 keys 4,15", ForgeTx().spend_multisig(ms215, {3, 14}), ms215.hash,
                     OWNER_SCRIPT_HASH});
    EXPECT_NE(kc.hash, ku.hash);
    for (Case& c : cases) {
        // Every case gets the same output and renewname carrier, so only the spending input
        // differs.
        c.tx.pay_key(kc.hash, 5000).carrier(forge_renewname("abc"));
        Attr a = attribute(c.tx.build(), 0);
        EXPECT_EQ(a.code, ATTR_OK) << c.what;
        EXPECT_EQ(a.owner, c.owner) << c.what;
        EXPECT_EQ(a.type, c.type) << c.what;
    }
}

TEST(Attribution, SecondInputAndLargeTransactions) {
    // Input 1 of a transaction with many outputs (compact sizes above 252)
    // and a signature script pushed past the one-byte length forms.
    const ForgeKey k0 = forge_key(1), k1 = forge_key(2);
    // With keys pushed as 34 bytes each, the 15-key redeem script is 15 × 34 + 3 = 513 bytes,
    // which needs a two-byte push length.
    const ForgeMultisig big = ms_of(7, 15);
    ForgeTx tx;
    tx.spend_key(k0).spend_multisig(big).spend_key(k1);
    // 300 outputs take the output count past 252, so it is written as a three-byte compact size.
    for (int i = 0; i < 300; i++) tx.pay_key(k0.hash, i);
    tx.carrier(ForgeBytes(400, 0xab));
    const ForgeBytes raw = tx.build();
    // Inputs 0 and 2 sit on either side of the large one, so reading input 1's length wrongly
    // would also spoil input 2's result.
    EXPECT_EQ(attribute(raw, 0).owner, k0.hash);
    Attr a = attribute(raw, 1);
    EXPECT_EQ(a.code, ATTR_OK);
    EXPECT_EQ(a.owner, big.hash);
    EXPECT_EQ(attribute(raw, 2).owner, k1.hash);
}

TEST(Attribution, Refusals) {
    const ForgeKey k = forge_key(7), ku = forge_key(7, false);
    const ForgeMultisig ms23 = ms_of(2, 3);
    const ForgeBytes sig = some_sig();
    // A full transaction signed by k for different outputs; its signature script is replayed into
    // another transaction below.
    const ForgeBytes signed_other = ForgeTx().spend_key(k).pay_key(k.hash, 1).build();
    const ForgeBytes p = kFieldP;

    // keyed, multi and raw each build a one-input transaction with a renewname carrier; keyed and
    // multi let a case change the input, such as its hash type or high S, before build, while raw
    // takes a hand-made signature script.
    auto keyed = [&](auto edit) {
        ForgeTx t;
        t.spend_key(k).carrier(forge_renewname("abc"));
        edit(t.inputs[0]);
        return t.build();
    };
    auto multi = [&](std::vector<int> signers, auto edit) {
        ForgeTx t;
        t.spend_multisig(ms23, signers).carrier(forge_renewname("abc"));
        edit(t.inputs[0]);
        return t.build();
    };
    auto raw = [&](const ForgeBytes& script) {
        return ForgeTx().spend_raw(script).carrier(forge_renewname("abc")).build();
    };
    auto none = [](ForgeInput&) {};

    ForgeBytes uncompressed_y_p = ku.pub;  // a real X with Y replaced by p
    std::copy(p.begin(), p.end(), uncompressed_y_p.begin() + 33);
    ForgeBytes uncompressed_off = ku.pub;  // X, Y below p, not on the curve
    uncompressed_off[64] ^= 0x01;
    // A compressed key whose X equals p is out of range rather than off the curve, so it is
    // refused by encoding instead of as a bad point.
    ForgeBytes x_is_p = cat({ForgeBytes{0x02}, p});
    // Used by the 1-of-16 case below, which expects a refusal.
    const ForgeMultisig ms116 = ms_of(1, 16);

    // A 2-of-3 redeem script whose second key is not a point.
    ForgeBytes bad_redeem = ms23.redeem;
    // The redeem script starts with the m opcode, then key 1 as a length byte and 33 bytes; the
    // offset 1 + 34 + 1 skips both and key 2's length byte, so the 33 off-curve bytes replace key
    // 2.
    ForgeBytes off = off_curve_key(0x03);
    std::copy(off.begin(), off.end(), bad_redeem.begin() + 1 + 34 + 1);
    // The signature script of a 2-of-3 spend signed by keys 1 and 2 for another transaction,
    // replayed whole in the last case.
    ForgeBytes ms_sigs = script_sig(multi({0, 1}, none), 0);

    struct Case {
        const char* what;
        ForgeBytes tx;
        uint32_t input;
        // expect is the exact code: ATTR_UNSUPPORTED for anything refused by its encoding or
        // shape, ATTR_BAD_POINT for an in-range key that is no curve point, ATTR_BAD_SIG when
        // everything decodes but verification fails, as with the wrong transaction, keys out of
        // order or a key used twice.
        int expect;
    } cases[] = {
        {"hash type 0x81", keyed([](ForgeInput& in) { in.hashtype = 0x81; }), 0, ATTR_UNSUPPORTED},
        {"hash type 0x02", keyed([](ForgeInput& in) { in.hashtype = 0x02; }), 0, ATTR_UNSUPPORTED},
        {"high S", keyed([](ForgeInput& in) { in.high_s = true; }), 0, ATTR_UNSUPPORTED},
        {"multisig high S", multi({0, 1}, [](ForgeInput& in) { in.high_s = true; }), 0,
         ATTR_UNSUPPORTED},
        {"multisig keys out of order", multi({2, 0}, none), 0, ATTR_BAD_SIG},
        {"multisig same key twice", multi({1, 1}, none), 0, ATTR_BAD_SIG},
        {"multisig one signature short", multi({0}, none), 0, ATTR_UNSUPPORTED},
        {"multisig one signature too many", multi({0, 1, 2}, none), 0, ATTR_UNSUPPORTED},
        {"1-of-16", ForgeTx().spend_multisig(ms116).build(), 0, ATTR_UNSUPPORTED},
        {"signature of another transaction", raw(script_sig(signed_other, 0)), 0, ATTR_BAD_SIG},
        {"key not a point", raw(cat({forge_push(sig), forge_push(off_curve_key(0x02))})), 0,
         ATTR_BAD_POINT},
        {"uncompressed key not a point", raw(cat({forge_push(sig), forge_push(uncompressed_off)})),
         0, ATTR_BAD_POINT},
        {"key X equal to p", raw(cat({forge_push(sig), forge_push(x_is_p)})), 0, ATTR_UNSUPPORTED},
        {"uncompressed key Y equal to p", raw(cat({forge_push(sig), forge_push(uncompressed_y_p)})),
         0, ATTR_UNSUPPORTED},
        {"hybrid key prefix", raw(cat({forge_push(sig), forge_push(cat({{0x06}, {ku.pub.begin() + 1, ku.pub.end()}}))})),
         0, ATTR_UNSUPPORTED},
        {"multisig redeem key not a point",
         raw(cat({ForgeBytes{0x00}, forge_push(sig), forge_push(sig), forge_push(bad_redeem)})), 0,
         ATTR_BAD_POINT},
        {"multisig first push not empty",
         raw(cat({forge_push({0x01}), forge_push(sig), forge_push(sig), forge_push(ms23.redeem)})), 0,
         ATTR_UNSUPPORTED},
        {"multisig redeem with trailing byte",
         raw(cat({ForgeBytes{0x00}, forge_push(sig), forge_push(sig),
                  forge_push(cat({ms23.redeem, {0x00}}))})),
         0, ATTR_UNSUPPORTED},
        {"multisig redeem n above key count",
         raw(cat({ForgeBytes{0x00}, forge_push(sig), forge_push(sig),
                  forge_push([&] { ForgeBytes r = ms23.redeem; r[r.size() - 2]++; return r; }())})),
         0, ATTR_UNSUPPORTED},
        {"multisig m above n",
         raw(cat({ForgeBytes{0x00}, forge_push(sig), forge_push(sig), forge_push(sig), forge_push(sig),
                  forge_push([&] { ForgeBytes r = ms23.redeem; r[0] = 0x54; return r; }())})),
         0, ATTR_UNSUPPORTED},
        {"empty signature script", raw({}), 0, ATTR_UNSUPPORTED},
        {"one push", raw(forge_push(k.pub)), 0, ATTR_UNSUPPORTED},
        {"empty signature push", raw(cat({ForgeBytes{0x00}, forge_push(k.pub)})), 0, ATTR_UNSUPPORTED},
        {"non-push opcode", raw(cat({forge_push(sig), ForgeBytes{0x76}, forge_push(k.pub)})), 0,
         ATTR_UNSUPPORTED},
        {"non-minimal 0x4c push", raw(cat({ForgeBytes{0x4c, static_cast<uint8_t>(sig.size())}, sig, forge_push(k.pub)})),
         0, ATTR_UNSUPPORTED},
        {"push past the end", raw(cat({forge_push(sig), ForgeBytes{0x21, 0x02}})), 0, ATTR_UNSUPPORTED},
        {"multisig signatures not in DER",
         raw(cat({ForgeBytes{0x00}, forge_push({0x30, 0x01}), forge_push(sig), forge_push(ms23.redeem)})),
         0, ATTR_UNSUPPORTED},
        {"input index past the end", keyed([](ForgeInput&) {}), 1, ATTR_UNSUPPORTED},
        {"multisig signatures of another transaction", raw(ms_sigs), 0, ATTR_BAD_SIG},
    };
    for (const Case& c : cases) {
        Attr a = attribute(c.tx, c.input);
        EXPECT_EQ(a.code, c.expect) << c.what;
        // On any refusal the outputs must stay as attribute() preset them, checked here through
        // the 0xee type.
        if (a.code != ATTR_OK) {
            EXPECT_EQ(a.type, 0xee) << c.what << ": outputs written on refusal";
        }
    }
}

TEST(Attribution, LowAndHighSTwins) {
    // The high-S twin of a verifying signature is refused by encoding; the
    // original low-S form verifies.
    const ForgeKey k = forge_key(3);
    ForgeTx t;
    t.spend_key(k).carrier(forge_renewname("twin"));
    EXPECT_EQ(attribute(t.build(), 0).code, ATTR_OK);
    t.inputs[0].high_s = true;
    const ForgeBytes high = t.build();
    EXPECT_EQ(attribute(high, 0).code, ATTR_UNSUPPORTED);

    // Swap the high S back to low by hand inside the transaction: verifies.
    ForgeBytes sc = script_sig(high, 0);
    // The script starts with a one-byte push length, so the signature, DER plus hash-type byte,
    // runs from sc[1] for siglen bytes.
    const size_t siglen = sc[0];
    ForgeBytes sig(sc.begin() + 1, sc.begin() + 1 + siglen);
    // In DER, byte 3 is R's length and R starts at 4; S's length sits at 5 + rlen and S starts at
    // 6 + rlen.
    const size_t rlen = sig[3];
    const size_t slen = sig[5 + rlen];
    uint8_t r[32] = {}, s[32] = {};
    // Copies the low 32 bytes of each integer right-aligned: a 33-byte R drops its leading zero
    // sign byte by starting at sig[5], and a shorter one is padded with leading zeros.
    std::memcpy(r + 32 - std::min<size_t>(rlen, 32), &sig[4 + rlen - std::min<size_t>(rlen, 32)],
                std::min<size_t>(rlen, 32));
    std::memcpy(s + 32 - std::min<size_t>(slen, 32), &sig[6 + rlen + slen - std::min<size_t>(slen, 32)],
                std::min<size_t>(slen, 32));
    // Negating the high S gives its low twin; forge_der then writes it in the canonical form.
    forge_negate_s(s);
    ForgeBytes low_script = cat({forge_push(forge_der(r, s)), forge_push(k.pub)});
    ForgeTx back = t;
    // A default input with only script_sig set, so the script carries exactly the hand-made bytes.
    back.inputs[0] = ForgeInput{};
    back.inputs[0].script_sig = low_script;
    // Same prevout as the signed form, so the transaction is the same.
    ParsedTx ptx;
    ASSERT_EQ(idx_tx_parse(high.data(), high.size(), &ptx), 1);
    // The prevout is copied from the parsed high-S transaction.
    back.prevout(ptx.inputs[0].prev_txid, ptx.inputs[0].prev_index);
    EXPECT_EQ(attribute(back.build(), 0).code, ATTR_OK);
}

TEST(Attribution, WitnessSerialisationRefused) {
    const ForgeKey k = forge_key(4);
    const ForgeBytes legacy = ForgeTx().spend_key(k).spend_key(k).carrier(forge_renewname("w")).build();
    ASSERT_EQ(attribute(legacy, 1).code, ATTR_OK);
    // Marker and flag after the version, an empty witness per input before
    // the lock time.
    ForgeBytes w(legacy.begin(), legacy.begin() + 4);
    w.push_back(0x00);
    w.push_back(0x01);
    // Inputs and outputs between the version and the lock time are copied unchanged.
    w.insert(w.end(), legacy.begin() + 4, legacy.end() - 4);
    // One zero byte per input, meaning zero witness items, for the two inputs.
    w.push_back(0x00);
    w.push_back(0x00);
    w.insert(w.end(), legacy.end() - 4, legacy.end());
    EXPECT_EQ(attribute(w, 0).code, ATTR_UNSUPPORTED);
    // Input 1 attributed in legacy form above, yet the witness form is refused for it as well.
    EXPECT_EQ(attribute(w, 1).code, ATTR_UNSUPPORTED);
    // Trailing bytes after the lock time are refused too.
    ForgeBytes trailing = legacy;
    // One byte after the lock time makes the serialisation longer than the transaction it holds.
    trailing.push_back(0x00);
    EXPECT_EQ(attribute(trailing, 0).code, ATTR_UNSUPPORTED);
}

TEST(Attribution, SighashMatchesIndependentSerialiser) {
    const ForgeKey k = forge_key(5);
    ForgeTx t;
    // Input 1 carries a 300-byte script, whose length needs a three-byte compact size.
    t.spend_key(k).spend_raw(ForgeBytes(300, 0x51)).spend_key(k);
    // A non-default lock time, version and sequence must each go into the hash.
    t.locktime = 0x01020304;
    t.version = 2;
    t.inputs[1].sequence = 7;
    // 260 outputs take the output count past 252 as well.
    for (int i = 0; i < 260; i++) t.pay_script(k.hash, i * 1000);
    const ForgeBytes raw = t.build();
    // Each input is hashed with this same pay-to-key-hash script code, including input 1, whose
    // own script is unrelated.
    const ForgeBytes code = forge_p2pkh_script(k.hash);
    for (uint32_t i = 0; i < 3; i++) {
        uint8_t got[32];
        // Each result must equal forge_sighash's independent serialisation; a mismatch names the
        // input.
        ASSERT_EQ(idx_sighash_all(raw.data(), raw.size(), i, code.data(), code.size(), got), 1);
        Hash256 want = forge_sighash(t, i, code);
        EXPECT_EQ(std::memcmp(got, want.data(), 32), 0) << "input " << i;
    }
}

// ---------------------------------------------------------------------------
// Strict signature encoding.

TEST(DerParse, Table) {
    // Every byte of r and s stays below 0x80, so good is the plain 32-byte form of each integer.
    uint8_t r[32], s[32];
    for (int i = 0; i < 32; i++) {
        r[i] = static_cast<uint8_t>(0x10 + i);
        s[i] = static_cast<uint8_t>(0x20 + i);
    }
    const ForgeBytes good = forge_der(r, s);
    uint8_t rhigh[32];
    std::memcpy(rhigh, r, 32);
    rhigh[0] = 0x90;  // needs the 33-byte form with a zero sign byte
    uint8_t half[32];
    // A fixed S value the table labels as half the order; half1 is one more.
    std::memcpy(half, forge_hex("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0").data(), 32);
    uint8_t half1[32];
    std::memcpy(half1, half, 32);
    // Its last byte is 0xa0, so adding one there needs no carry.
    half1[31]++;
    uint8_t small[32] = {};
    // The value 5, which DER writes as a single byte.
    small[31] = 0x05;

    // Copies good and applies one edit to the copy.
    auto edit = [&](auto f) {
        ForgeBytes b = good;
        f(b);
        return b;
    };
    // good is laid out as 0x30, total length, 0x02, R's length, R's 32 bytes, 0x02, S's length,
    // S's 32 bytes and the hash-type byte, so the edits aim at b[4] for R's first byte, b[4 + 32]
    // for S's tag, b[5 + 32] for S's length and b[6 + 32] for S's first byte.
    struct Case {
        const char* what;
        ForgeBytes sig;
        int ok;
    } cases[] = {
        {"canonical", good, 1},
        {"33-byte R with sign byte", forge_der(rhigh, s), 1},
        {"one-byte R and S", forge_der(small, small), 1},
        {"S equal to half the order", forge_der(r, half), 1},
        {"S above half the order", forge_der(r, half1), 0},
        {"hash type 0x81", forge_der(r, s, 0x81), 0},
        {"hash type 0x00", forge_der(r, s, 0x00), 0},
        {"not a sequence", edit([](ForgeBytes& b) { b[0] = 0x31; }), 0},
        {"sequence length off", edit([](ForgeBytes& b) { b[1]++; }), 0},
        {"R not an integer", edit([](ForgeBytes& b) { b[2] = 0x03; }), 0},
        {"R negative", edit([](ForgeBytes& b) { b[4] = 0x80; }), 0},
        {"S not an integer", edit([](ForgeBytes& b) { b[4 + 32] = 0x03; }), 0},
        {"S negative", edit([](ForgeBytes& b) { b[6 + 32] = 0x81; }), 0},
        {"R with superfluous zero",
         cat({{0x30, 0x45, 0x02, 0x21, 0x00}, ForgeBytes(r, r + 32), {0x02, 0x20}, ForgeBytes(s, s + 32), {0x01}}), 0},
        {"S with superfluous zero",
         cat({{0x30, 0x45, 0x02, 0x20}, ForgeBytes(r, r + 32), {0x02, 0x21, 0x00}, ForgeBytes(s, s + 32), {0x01}}), 0},
        {"R zero", cat({{0x30, 0x25, 0x02, 0x01, 0x00, 0x02, 0x20}, ForgeBytes(s, s + 32), {0x01}}), 0},
        {"R length zero", cat({{0x30, 0x24, 0x02, 0x00, 0x02, 0x20}, ForgeBytes(s, s + 32), {0x01}}), 0},
        {"S length past the end", edit([](ForgeBytes& b) { b[5 + 32]++; }), 0},
        {"too short", ForgeBytes{0x30, 0x05, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, 0},
        {"shortest", ForgeBytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x01}, 1},
        {"too long", cat({{0x30, 0x47, 0x02, 0x22, 0x00, 0x00}, ForgeBytes(r, r + 32), {0x02, 0x21, 0x00},
                          ForgeBytes(rhigh, rhigh + 32), {0x01}}), 0},
    };
    for (const Case& c : cases) {
        uint8_t gr[32], gs[32];
        // ok is the exact return, 1 for accepted and 0 for refused; gr and gs are only scratch
        // here.
        EXPECT_EQ(der_parse(c.sig.data(), c.sig.size(), gr, gs), c.ok) << c.what;
    }
    uint8_t gr[32], gs[32];
    ForgeBytes hi = forge_der(rhigh, s);
    ASSERT_EQ(der_parse(hi.data(), hi.size(), gr, gs), 1);
    // The 33-byte R comes back as its 32 value bytes, without the sign byte.
    EXPECT_EQ(std::memcmp(gr, rhigh, 32), 0);
    EXPECT_EQ(std::memcmp(gs, s, 32), 0);
    ForgeBytes sm = forge_der(small, small);
    ASSERT_EQ(der_parse(sm.data(), sm.size(), gr, gs), 1);
    // A one-byte value comes back right-aligned after 31 zero bytes.
    EXPECT_EQ(std::memcmp(gr, small, 32), 0);
}

TEST(Varint, RoundTrip) {
    // Each value sits on a size boundary: up to 252 takes 1 byte, 253 to 0xffff take 3, up to
    // 0xffffffff take 5, and anything larger takes 9.
    const uint64_t values[] = {0, 252, 253, 0xffff, 0x10000, 0xffffffffull, 0x100000000ull};
    const size_t sizes[] = {1, 1, 3, 3, 5, 5, 9};
    for (size_t i = 0; i < 7; i++) {
        uint8_t buf[9];
        size_t n = put_varint(buf, values[i]);
        EXPECT_EQ(n, sizes[i]);
        size_t pos = 0;
        uint64_t v = 0;
        ASSERT_EQ(rd_varint(buf, n, &pos, &v), 1);
        EXPECT_EQ(v, values[i]);
        EXPECT_EQ(pos, n);
        pos = 0;
        // One byte short makes the read fail and leaves pos at 0; for the 1-byte values the buffer
        // is then empty.
        EXPECT_EQ(rd_varint(buf, n - 1, &pos, &v), 0);  // truncated (or empty)
        EXPECT_EQ(pos, 0u);
    }
}

// ---------------------------------------------------------------------------
// The registry's view of a transaction.

namespace {

const uint8_t kOB[2] = {'O', 'B'};

// Parses a transaction and builds its registry view under the given magic with transaction index
// 9; rc keeps idx_registry_tx's result, and the destructor frees the view, so tests need no
// sm_tx_free of their own.
struct View {
    RegistryTx rtx;
    int rc = 0;
    View(const ForgeBytes& raw, const uint8_t magic[2] = kOB) {
        ParsedTx tx;
        EXPECT_EQ(idx_tx_parse(raw.data(), raw.size(), &tx), 1);
        rc = idx_registry_tx(magic, &tx, 9, &rtx);
    }
    ~View() { sm_tx_free(&rtx); }
    // Indexes of the inputs marked attributed, in input order.
    std::vector<int> attributed() {
        std::vector<int> out;
        for (uint32_t i = 0; i < rtx.n_inputs; i++)
            if (sm_tx_inputs(&rtx)[i].attributed) out.push_back(static_cast<int>(i));
        return out;
    }
};

}  // namespace

TEST(RegistryTxView, IrrelevantTransactions) {
    const ForgeKey k = forge_key(1);
    struct Case {
        const char* what;
        ForgeTx tx;
    };
    Case cases[] = {
        {"no carrier", ForgeTx().spend_key(k).pay_key(k.hash, 10)},
        {"other coin's magic", ForgeTx().spend_key(k).carrier(forge_renewname("abc", "HV"))},
        {"bare OP_RETURN", ForgeTx().spend_key(k).carrier({})},
        {"invalid name", ForgeTx().spend_key(k).carrier(forge_renewname("-abc"))},
        {"unknown code", ForgeTx().spend_key(k).carrier(forge_payload(16, {'a'}))},
        {"non-minimal push", ForgeTx().spend_key(k).output(
                                 cat({{0x6a, 0x4c, 0x08}, forge_renewname("abcd")}), 0)},
    };
    for (Case& c : cases) {
        View v(c.tx.build());
        EXPECT_EQ(v.rc, 0) << c.what;
        // An irrelevant transaction returns 0 and leaves all three lists empty.
        EXPECT_EQ(v.rtx.n_carriers + v.rtx.n_inputs + v.rtx.n_payees, 0u) << c.what;
    }
    // The same "HV" payload counts with the Dogecoin magic.
    const uint8_t hv[2] = {'H', 'V'};
    View doge(ForgeTx().spend_key(k).carrier(forge_renewname("abc", "HV")).build(), hv);
    EXPECT_EQ(doge.rc, 1);
}

TEST(RegistryTxView, CarriersAndPayeesInOutputOrder) {
    const ForgeKey k = forge_key(1);
    Hash160 a, b;
    a.fill(0xaa);
    b.fill(0xbb);
    ForgeTx t;
    t.spend_key(k)
        .pay_key(a, 100)                          // 0
        .carrier(forge_renewname("first"), 7)     // 1
        .carrier(forge_payload(3, {1, 2}), 8)     // 2: does not decode
        .pay_script(a, 200)                       // 3: same hash, other type
        .output({0x51}, 300)                      // 4: pays no one
        .carrier(forge_sell(5, 6, "second"), 9)   // 5
        .carrier({}, 10)                          // 6: empty payload
        .pay_key(b, 400);                         // 7
    View v(t.build());
    ASSERT_EQ(v.rc, 1);
    // tx_index is the 9 that View passes.
    EXPECT_EQ(v.rtx.tx_index, 9u);
    // Only outputs 1 and 5 decode; output 2's payload and output 6's empty payload are skipped
    // without being counted.
    ASSERT_EQ(v.rtx.n_carriers, 2u);
    const Carrier* c = sm_tx_carriers(&v.rtx);
    EXPECT_EQ(c[0].op, SM_OP_RENEWNAME);
    EXPECT_EQ(c[0].amount, 7);
    EXPECT_EQ(c[0].out_index, 1u);
    EXPECT_EQ(c[1].op, SM_OP_SELL);
    EXPECT_EQ(c[1].amount, 9);
    EXPECT_EQ(c[1].out_index, 5u);
    EXPECT_EQ(c[1].price, 5u);
    // Outputs 0, 3 and 7 pay a hash; output 4's script pays no one, and the carriers are not
    // payees.
    ASSERT_EQ(v.rtx.n_payees, 3u);
    const RegistryPayee* p = sm_tx_payees(&v.rtx);
    EXPECT_EQ(p[0].hash, a);
    EXPECT_EQ(p[0].type, 0);
    EXPECT_EQ(p[0].value, 100);
    EXPECT_EQ(p[0].out_index, 0u);
    // Output 3 pays the same hash as output 0 but with type 1, so payees are kept per output, not
    // merged by hash.
    EXPECT_EQ(p[1].hash, a);
    EXPECT_EQ(p[1].type, 1);
    EXPECT_EQ(p[1].out_index, 3u);
    EXPECT_EQ(p[2].hash, b);
    EXPECT_EQ(p[2].out_index, 7u);
    ASSERT_EQ(v.rtx.n_inputs, 1u);
    EXPECT_EQ(sm_tx_inputs(&v.rtx)[0].owner, k.hash);
}

TEST(RegistryTxView, WhichInputsAreExamined) {
    std::vector<ForgeKey> keys;
    for (int i = 0; i < 12; i++) keys.push_back(forge_key(20 + i));
    // Input i is spent by keys[i]; with sign_first false, input 0 only pushes a public key and
    // carries no signature.
    auto tx = [&](int inputs, std::vector<ForgeBytes> payloads, bool sign_first = true) {
        ForgeTx t;
        for (int i = 0; i < inputs; i++) {
            if (i == 0 && !sign_first)
                t.spend_raw(forge_push(keys[0].pub));
            else
                t.spend_key(keys[i]);
        }
        for (const ForgeBytes& p : payloads) t.carrier(p);
        return t.build();
    };
    struct Case {
        const char* what;
        ForgeBytes raw;
        // attributed lists the inputs expected to be examined and attributed: input 0, plus inputs
        // named by as or trade carriers that exist; a name past the inputs is ignored, and the
        // list is in input order even when as(11) comes before as(9).
        std::vector<int> attributed;
    } cases[] = {
        {"input 0 only", tx(3, {forge_renewname("abc")}), {0}},
        {"as names input 2", tx(3, {forge_as(2), forge_renewname("abc")}), {0, 2}},
        {"as past the inputs", tx(3, {forge_as(7)}), {0}},
        {"trade names 1 and 2", tx(3, {forge_trade(1, 2, "abc", "def")}), {0, 1, 2}},
        {"unsigned input 0", tx(2, {forge_as(1)}, false), {1}},
        {"heap inputs", tx(12, {forge_as(11), forge_as(9)}), {0, 9, 11}},
    };
    for (Case& c : cases) {
        View v(c.raw);
        ASSERT_EQ(v.rc, 1) << c.what;
        EXPECT_EQ(v.attributed(), c.attributed) << c.what;
        for (int i : c.attributed) {
            // Each attributed input's owner must be the key that spent it, as a key-hash owner of
            // type 0.
            EXPECT_EQ(sm_tx_inputs(&v.rtx)[i].owner, keys[i].hash) << c.what;
            EXPECT_EQ(sm_tx_inputs(&v.rtx)[i].owner_type, 0) << c.what;
        }
    }
}

TEST(RegistryTxView, ManyCarriersAndPayees) {
    const ForgeKey k = forge_key(1);
    ForgeTx t;
    t.spend_key(k);
    for (int i = 0; i < 20; i++) {
        t.pay_key(k.hash, i);
        t.carrier(forge_renewname("n" + std::to_string(i)), i);
    }
    View v(t.build());
    ASSERT_EQ(v.rc, 1);
    ASSERT_EQ(v.rtx.n_carriers, 20u);
    ASSERT_EQ(v.rtx.n_payees, 20u);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(std::string(sm_tx_carriers(&v.rtx)[i].name), "n" + std::to_string(i));
        // Outputs alternate payee and carrier, so carrier i is output 2i + 1 and payee i is output
        // 2i; the last carrier, n19, is output 39.
        EXPECT_EQ(sm_tx_carriers(&v.rtx)[i].out_index, static_cast<uint32_t>(2 * i + 1));
        EXPECT_EQ(sm_tx_payees(&v.rtx)[i].out_index, static_cast<uint32_t>(2 * i));
    }
}

// ---------------------------------------------------------------------------
// Whole blocks folded through the adapter.

namespace {

// Feeds each parsed transaction of a block to idx_adapt_tx and adds up its results; relevant is
// reset at the start of every fold.
struct Folder {
    Registry* reg;
    int relevant = 0;
    static void on_tx(void* user, const ParsedTx* tx, int32_t index) {
        Folder* f = static_cast<Folder*>(user);
        // user is the Folder passed to idx_parse_block, and index is the transaction's position in
        // the block.
        f->relevant += idx_adapt_tx(f->reg, tx, static_cast<uint32_t>(index));
    }
    // Folds one block at `height` with chain time `now`; returns how many of
    // its transactions reached the registry.
    int fold(const ForgeBytes& block, int64_t height, int64_t now, int64_t rate) {
        // The block is opened on the registry at this height, time and rate before any of its
        // transactions are parsed and adapted.
        sm_begin_block(reg, height, now, rate);
        relevant = 0;
        ParsedBlock pb;
        EXPECT_EQ(idx_parse_block(block.data(), block.size(), &pb, &Folder::on_tx, this), 1);
        // A block whose merkle root did not match would mean the forged block is malformed, so the
        // test insists on it.
        EXPECT_EQ(pb.merkle_valid, 1);
        return relevant;
    }
};

}  // namespace

TEST(AdaptTx, ClaimsByKeyAndByMultisigOwner) {
    Registry* reg = sm_new(0);
    // The registry counts carriers only under its own two-byte magic, set here to match the forged
    // payloads.
    reg->magic[0] = 'O';
    reg->magic[1] = 'B';
    Folder f{reg};
    const int64_t rate = 100000000;  // one coin per 28 days

    const ForgeKey alice = forge_key(1);
    const ForgeMultisig vault = ms_of(2, 3);
    const ForgeKey payer = forge_key(2);
    // Each value goes into one commitment and later into the claim that must match it.
    Hash256 s1{}, s2{};
    s1.fill(0x01);
    s2.fill(0x02);

    ForgeChain chain = ForgeChain::regtest();
    ForgeTx commit_a, commit_v, noise;
    commit_a.spend_key(alice).carrier(forge_commit(forge_commitment(s1, "alice", alice.hash)));
    // Each commitment binds a secret, a name and the future owner's hash; the vault's is paid by
    // payer but names the multisig's hash.
    commit_v.spend_key(payer).carrier(forge_commit(forge_commitment(s2, "vault", vault.hash)));
    noise.spend_key(payer).pay_key(alice.hash, 5);
    // The two commit transactions are relevant and noise, which has no carrier, is not, giving 2.
    EXPECT_EQ(f.fold(chain.add_block({commit_a, commit_v, noise}), 1, 1000, rate), 2);
    EXPECT_EQ(reg->n_commits, 2u);

    uint8_t before[32];
    // The state after the commits, compared at the end to show that the claims changed it.
    sm_state_digest(reg, before);

    // Alice claims for herself; the vault's claim is paid from input 0 by
    // someone else but acts as the multisig owner through "as".
    ForgeTx claim_a, claim_v;
    claim_a.spend_key(alice).carrier(forge_claim(s1, "alice"), rate);
    // Input 1 is the vault's 2-of-3 signed with keys 2 and 3, and as(1) lets that input's owner
    // act for the claim instead of payer at input 0.
    claim_v.spend_key(payer).spend_multisig(vault, {1, 2})
        .carrier(forge_as(1))
        .carrier(forge_claim(s2, "vault"), rate);
    // A copy of alice's claim signed by someone else attributes to them, not
    // to alice, so it cannot match her commitment.
    ForgeTx replay;
    replay.spend_key(payer).carrier(forge_claim(s1, "alice"), rate);
    replay.salt = 1;
    // replay, claim_a and claim_v each reach the registry and noise does not, giving 3; the
    // replay, attributed to payer, does not take alice's name, as the lookup below shows.
    EXPECT_EQ(f.fold(chain.add_block({replay, claim_a, claim_v, noise}), 2, 2000, rate), 3);

    // sm_lookup takes the name and its length.
    const NameRow* a = sm_lookup(reg, "alice", 5);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->owner, alice.hash);
    EXPECT_EQ(a->owner_type, OWNER_KEY_HASH);
    const NameRow* v = sm_lookup(reg, "vault", 5);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->owner, vault.hash);
    EXPECT_EQ(v->owner_type, OWNER_SCRIPT_HASH);

    // A block of irrelevant transactions leaves the state as it was.
    uint8_t d1[32], d2[32];
    sm_state_digest(reg, d1);
    // A block with only noise adapts nothing, and the digest stays the same.
    EXPECT_EQ(f.fold(chain.add_block({noise}), 3, 3000, rate), 0);
    sm_state_digest(reg, d2);
    EXPECT_EQ(std::memcmp(d1, d2, 32), 0);
    EXPECT_NE(std::memcmp(before, d1, 32), 0);
    // Releases the registry created by sm_new.
    sm_free(reg);
}
