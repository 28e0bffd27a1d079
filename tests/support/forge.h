// Chain forge: builds real, signed transactions and well-formed blocks for
// tests, benchmarks and tools. Everything is deterministic: the same calls
// give the same bytes.
//
// The forge keeps its own transaction serialisation, signature hash, DER
// encoder and merkle tree so that the code under test is checked against an
// independent construction. Hash primitives come from chain/hash.h; signing
// uses libsecp256k1 (RFC 6979 nonces, low S).
//
// Typical use:
//
//   ForgeKey alice = forge_key(1);
//   ForgeTx tx;
//   tx.spend_key(alice)
//     .carrier(forge_commit(forge_commitment(secret, "alice", alice.hash)));
//   ForgeChain chain = ForgeChain::regtest();
//   const std::vector<uint8_t>& block = chain.add_block({tx});
//
// Payload builders return the payload only; `carrier()` wraps it in an
// OP_RETURN output. All payload builders take the two-byte on-chain magic
// last, defaulting to "OB" (the maker's coin and the test networks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/hash.h"

using ForgeBytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Keys

struct ForgeKey {
    uint8_t secret[32] = {};
    ForgeBytes pub;     // 33-byte compressed or 65-byte uncompressed form
    Hash160 hash{};  // HASH160(pub): the owner hash of a key-hash spend
};

// Test key n: secret = SHA-256("forge-key-<n>"). `compressed` chooses the
// public key form that its spends reveal (and hence its owner hash).
ForgeKey forge_key(int n, bool compressed = true);

// m-of-n bare multisig: OP_m <key>... OP_n OP_CHECKMULTISIG. Keys are pushed
// in their 33-byte compressed form.
struct ForgeMultisig {
    int m = 0;
    std::vector<ForgeKey> keys;
    ForgeBytes redeem;  // the redeem script
    Hash160 hash{};  // HASH160(redeem): the owner hash of a script-hash spend
};
ForgeMultisig forge_multisig(int m, const std::vector<ForgeKey>& keys);

// ---------------------------------------------------------------------------
// Scripts and encodings

ForgeBytes forge_p2pkh_script(const Hash160& h);  // 76 a9 14 <h> 88 ac
ForgeBytes forge_p2sh_script(const Hash160& h);   // a9 14 <h> 87
// OP_RETURN with one minimal push of the payload (direct, 0x4c or 0x4d).
// An empty payload gives the bare OP_RETURN.
ForgeBytes forge_op_return(const ForgeBytes& payload);
// One minimal data push (opcode 0x00 for empty data).
ForgeBytes forge_push(const ForgeBytes& data);
// Strict DER signature of (r, s) (32-byte big-endian each) plus the hash type.
ForgeBytes forge_der(const uint8_t r[32], const uint8_t s[32], uint8_t hashtype = 0x01);
// n - s for a 32-byte big-endian s (turns a low-S signature into its high-S twin).
void forge_negate_s(uint8_t s[32]);
void forge_put_varint(ForgeBytes& out, uint64_t v);
void forge_put_u32(ForgeBytes& out, uint32_t v);
void forge_put_u64(ForgeBytes& out, uint64_t v);
ForgeBytes forge_hex(const std::string& hex);      // hex text -> bytes (asserts on bad input)
std::string forge_to_hex(const ForgeBytes& bytes);  // bytes -> lower-case hex
// Hash in display order (as block explorers show it) -> wire order.
Hash256 forge_hash_from_display(const std::string& hex);

// ---------------------------------------------------------------------------
// Name-operation payloads: 0xFF, magic, operation code, body (byte-exact).

// SHA-256(secret || name || claimant): what a commit publishes.
Hash256 forge_commitment(const Hash256& secret, const std::string& name, const Hash160& claimant);
// Selection bitmap with the given entry positions set (bit j of byte j/8,
// least significant first); `min_bytes` pads with zero bytes.
ForgeBytes forge_bitmap(const std::vector<int>& bits, size_t min_bytes = 0);

ForgeBytes forge_renewname(const std::string& name, const char* magic = "OB");                       // 1
ForgeBytes forge_transfername(const Hash160& to, const std::string& name, const char* magic = "OB");  // 2
ForgeBytes forge_commit(const Hash256& commitment, const char* magic = "OB");                         // 3
ForgeBytes forge_claim(const Hash256& secret, const std::string& name, const char* magic = "OB");     // 4
ForgeBytes forge_renew(const char* magic = "OB");                                    // 5, all names, no guard
ForgeBytes forge_renew(uint64_t guard, const ForgeBytes& bitmap, const char* magic = "OB");  // 5, guarded
ForgeBytes forge_transfer(const Hash160& to, const char* magic = "OB");              // 6, all names
ForgeBytes forge_transfer(const Hash160& to, uint64_t guard, const ForgeBytes& bitmap,
                     const char* magic = "OB");                                  // 6, guarded
ForgeBytes forge_sell(uint64_t price, uint32_t duration, const std::string& name,
                 const char* magic = "OB");                                      // 7
ForgeBytes forge_reserve(const std::string& name, const char* magic = "OB");        // 8
ForgeBytes forge_settle(const std::string& name, const char* magic = "OB");         // 9
ForgeBytes forge_release(uint64_t guard, const ForgeBytes& bitmap, const char* magic = "OB");  // 10
ForgeBytes forge_releasename(const std::string& name, const char* magic = "OB");    // 11
ForgeBytes forge_sellto(uint64_t price, const Hash160& buyer, const std::string& name,
                   const char* magic = "OB");                                    // 12
ForgeBytes forge_pay(const std::string& name, const char* magic = "OB");            // 13
ForgeBytes forge_as(uint8_t input_index, const char* magic = "OB");                 // 14
ForgeBytes forge_trade(uint8_t input_a, uint8_t input_b, const std::string& name_a,
                  const std::string& name_b, const char* magic = "OB");         // 15
// Header plus an arbitrary body, for malformed payloads.
ForgeBytes forge_payload(uint8_t op, const ForgeBytes& body, const char* magic = "OB");

// ---------------------------------------------------------------------------
// Transactions

struct ForgeInput {
    enum Kind { KEY, MULTISIG, RAW } kind = RAW;
    Hash256 prev_txid{};
    uint32_t prev_index = 0;
    uint32_t sequence = 0xffffffff;
    bool has_prev = false;   // false: the forge derives a prevout (see build())
    ForgeKey key;            // KEY
    ForgeMultisig ms;        // MULTISIG
    std::vector<int> signers;  // MULTISIG: key positions, in signature order
    ForgeBytes script_sig;        // RAW: used as it is
    uint8_t hashtype = 0x01;  // appended to each signature and to the digest
    bool high_s = false;      // emit n - s instead of the low S
};

struct ForgeOutput {
    int64_t value = 0;
    ForgeBytes script;
};

// Legacy (non-witness) transaction builder. Inputs are signed when build()
// runs, over the final transaction with SIGHASH_ALL (or the input's hashtype
// value in the digest). Inputs without an explicit prevout spend a made-up
// outpoint derived from `salt`, the input position and the outputs, so
// distinct transactions get distinct txids.
struct ForgeTx {
    int32_t version = 1;
    uint32_t locktime = 0;
    uint64_t salt = 0;
    std::vector<ForgeInput> inputs;
    std::vector<ForgeOutput> outputs;

    // Key-hash spend: <sig> <pubkey>.
    ForgeTx& spend_key(const ForgeKey& k);
    // Script-hash multisig spend: OP_0 <sig>... <redeem>, signed by the keys
    // at the given positions in that order (defaults to the first m keys).
    ForgeTx& spend_multisig(const ForgeMultisig& ms, std::vector<int> signers = {});
    // An input with a fixed signature script (unsigned, malformed, ...).
    ForgeTx& spend_raw(const ForgeBytes& script_sig);
    // Sets the prevout of the last added input.
    ForgeTx& prevout(const Hash256& txid, uint32_t index);

    ForgeTx& pay_key(const Hash160& h, int64_t value);     // pay-to-key-hash output
    ForgeTx& pay_script(const Hash160& h, int64_t value);  // pay-to-script-hash output
    ForgeTx& carrier(const ForgeBytes& payload, int64_t value = 0);  // OP_RETURN output
    ForgeTx& output(const ForgeBytes& script, int64_t value);

    ForgeBytes build() const;     // the signed serialisation
    Hash256 txid() const;    // SHA-256d of build()
};

// Legacy SIGHASH_ALL digest of input `index` of `tx` with `script_code` in
// its place, computed by the forge's own serialiser. `hashtype` is the value
// appended before hashing.
Hash256 forge_sighash(const ForgeTx& tx, size_t index, const ForgeBytes& script_code,
                      uint32_t hashtype = 1);

// ---------------------------------------------------------------------------
// Blocks

// Coinbase for `height`: one input with the null outpoint whose script starts
// with the height push, one output paying `value` to the key hash `payee`.
ForgeBytes forge_coinbase(int64_t height, int64_t value, const Hash160& payee);
// Merkle root over txids (wire order); a single txid is its own root.
Hash256 forge_merkle_root(const std::vector<Hash256>& txids);
// A block: 80-byte header on `prev_hash` at `time`, then the transactions
// (the first one should be a coinbase), with a correct merkle root.
ForgeBytes forge_block(const Hash256& prev_hash, uint32_t time, const std::vector<ForgeBytes>& txs,
                  int32_t version = 4, uint32_t bits = 0x207fffff, uint32_t nonce = 0);
// SHA-256d of the first 80 bytes.
Hash256 forge_block_hash(const ForgeBytes& block);

// A growing chain: keeps height, tip and time, and appends blocks with a
// coinbase followed by the given transactions.
struct ForgeChain {
    Hash256 tip{};         // hash of the last block
    int64_t height = 0;    // height of the last block
    uint32_t time = 0;     // header time of the last block
    uint32_t spacing = 60;  // seconds between consecutive headers
    int32_t version = 4;    // never the merged-mining bit
    uint32_t bits = 0x207fffff;
    int64_t coinbase_value = 1000000000000;  // 10,000 coins
    Hash160 miner{};       // coinbase payee
    std::vector<ForgeBytes> blocks;  // every block appended so far, in order

    ForgeChain() = default;
    ForgeChain(const Hash256& start_hash, int64_t start_height, uint32_t start_time);
    // Starts on the regtest profile's start block (its genesis, height 0,
    // time 1296688602).
    static ForgeChain regtest();

    // Appends block height+1 at time+spacing; returns its bytes (the
    // reference stays valid until the next append).
    const ForgeBytes& add_block(const std::vector<ForgeTx>& txs = {});
    const ForgeBytes& add_block_raw(const std::vector<ForgeBytes>& txs);
    // Appends n empty blocks.
    void add_empty(int n);
};

// ---------------------------------------------------------------------------
// Merged mining

// The shape of a merged-mining proof. The defaults give a proof that passes:
// marker, chain root, size and nonce in the parent coinbase script, a 2-hash
// chain branch, a 3-hash coinbase branch, and a parent header ground until
// its scrypt hash meets the target in our header's bits.
struct ForgeAuxPlan {
    uint32_t parent_chain = 1;  // chain id in the parent header's version
    int chain_depth = 2;        // hashes in the chain branch
    uint32_t mm_nonce = 4242;   // merged-mining nonce after the size
    int64_t size = -1;          // size field after the root; -1: 2^chain_depth
    int slot_shift = 0;         // added to the correct chain index
    ForgeBytes before = {0x03, 0xa0, 0x86, 0x01};  // coinbase script ahead of the commitment
    bool marker = true;         // fa be 6d 6d right before the root
    ForgeBytes between;         // between marker and root
    bool size_nonce = true;
    ForgeBytes after = {0x08, 'v', 'a', 'n', 't', 'o', 'r'};  // script after size and nonce
    int cb_depth = 3;           // hashes in the coinbase branch
    // The rest of the parent coinbase.
    uint32_t extra_inputs = 0;  // inputs after the coinbase input
    uint32_t outputs = 1;       // outputs, each with a one-byte script ...
    size_t last_script = 1;     // ... except the last, whose script has this length
    bool witness = false;       // witness serialization (marker, flag, stacks)
    uint32_t witness_items = 1;  // items on the coinbase input's stack (other stacks empty)
    size_t witness_item = 32;    // bytes in each of them
    bool grind = true;           // pick a parent nonce whose scrypt meets our target
};

// A merged-mined header record (80-byte header, then the proof) and where
// the proof's parts lie in it.
struct ForgeAux {
    ForgeBytes rec;
    size_t cb_off = 0;          // parent coinbase (its version)
    size_t script_len_off = 0;  // length of the coinbase input's script
    size_t vout_off = 0;        // output count
    size_t witness_off = 0;     // first witness stack (the lock time without witness)
    size_t lock_off = 0;        // lock time
    size_t cb_branch_off = 0;   // coinbase branch count
    size_t cb_index_off = 0;    // coinbase branch index
    size_t ch_branch_off = 0;   // chain branch count
    size_t parent_off = 0;      // parent header; the record ends 80 bytes later
};

// The proof for `header` (80 bytes; its version should carry the
// merged-mining bit, 0x100, and the chain id in bits 16..31, which also
// decides the chain slot).
ForgeAux forge_auxpow(const uint8_t header[80], const ForgeAuxPlan& plan = {});
// `block` with the proof for its header inserted after the header.
ForgeBytes forge_merge_mined(const ForgeBytes& block, const ForgeAuxPlan& plan = {});
