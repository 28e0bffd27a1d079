// Wire codec for blocks and transactions: a strict one-pass reader over a
// caller-owned byte range. Nothing is copied; every script pointer handed out
// points into the caller's bytes and is valid only while those bytes live.
// Witness-serialized transactions are refused (the chain never carries them),
// except inside a merged-mining header, whose parent coinbase is skipped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chain/hash.h"

// ---------------------------------------------------------------------------
// Byte cursor. Once `err` is set every read returns 0 and the position stays
// where it was, so a chain of reads can be checked once at the end.
struct ByteCursor {
    const uint8_t* base;
    size_t len;
    size_t pos;
    int err;
};

inline ByteCursor cur_make(const void* data, size_t len) {
    return ByteCursor{static_cast<const uint8_t*>(data), len, 0, 0};
}
inline size_t cur_left(const ByteCursor* c) { return c->err ? 0 : c->len - c->pos; }

// Compact-size integer (1, 3, 5 or 9 bytes). Non-minimal forms are accepted.
uint64_t cur_varint(ByteCursor* c);
uint8_t cur_u8(ByteCursor* c);
uint32_t cur_u32(ByteCursor* c);   // little-endian
int64_t cur_i64(ByteCursor* c);    // little-endian
// Returns a pointer to the next n bytes and moves past them, or null (and sets
// the error flag) when fewer remain.
const uint8_t* cur_take(ByteCursor* c, uint64_t n);
// Moves past n bytes; 1, or 0 with the error flag set when fewer remain.
int cur_skip(ByteCursor* c, uint64_t n);

// ---------------------------------------------------------------------------
// Parsed records. They point into the parsed bytes; see the file comment.

struct ParsedTxIn {
    const uint8_t* script;
    uint64_t script_len;
    Hash256 prev_txid;  // wire order
    uint32_t prev_index;
};

struct ParsedTxOut {
    int64_t value;  // koinu
    const uint8_t* script;
    uint64_t script_len;
    int32_t index;  // position among the transaction's outputs, from 0
};

constexpr int32_t TX_INLINE_INPUTS = 8;
constexpr int32_t TX_INLINE_OUTPUTS = 16;

// Up to 8 inputs and 16 outputs live inline; larger transactions get heap
// arrays of exactly the announced size, released by idx_tx_free (or the
// destructor). The arrays may point into the record itself, so it cannot be
// copied; moving keeps the pointers right.
struct ParsedTx {
    const uint8_t* raw = nullptr;  // first byte of the transaction (not owned)
    uint64_t size = 0;             // serialized size
    Hash256 txid{};                // wire order
    ParsedTxIn* inputs = inline_inputs;
    int32_t input_count = 0;
    int32_t input_cap = TX_INLINE_INPUTS;
    ParsedTxOut* outputs = inline_outputs;
    int32_t output_count = 0;
    int32_t output_cap = TX_INLINE_OUTPUTS;
    ParsedTxIn inline_inputs[TX_INLINE_INPUTS];
    ParsedTxOut inline_outputs[TX_INLINE_OUTPUTS];

    ParsedTx() = default;
    ParsedTx(const ParsedTx&) = delete;
    ParsedTx& operator=(const ParsedTx&) = delete;
    ParsedTx(ParsedTx&& o) noexcept;
    ParsedTx& operator=(ParsedTx&& o) noexcept;
    ~ParsedTx();
};

struct ParsedBlock {
    int32_t version;
    uint32_t time;
    uint32_t bits;
    uint32_t nonce;
    Hash256 prev_hash;    // wire order
    Hash256 merkle_root;  // as in the header, wire order
    Hash256 hash;         // SHA-256d of the 80 header bytes, wire order
    uint64_t tx_bytes;    // sum of the serialized transaction sizes
    // Sum of the coinbase output values. Hostile blocks can announce values
    // whose sum leaves the 64-bit range; the sum then saturates at
    // INT64_MIN / INT64_MAX instead of wrapping.
    int64_t coinbase_total;
    int32_t tx_count;
    // 1 when the computed root equals the header's and no level of the tree
    // holds two equal hashes in a pair (the duplicated-transaction form).
    int32_t merkle_valid;
};

// Parses exactly one transaction that must fill [data, data+len): 1 or 0.
// On failure the record is left empty (no heap arrays, counts 0).
int idx_tx_parse(const uint8_t* data, size_t len, ParsedTx* out);
// Releases heap arrays and resets the record to inline storage with count 0.
void idx_tx_free(ParsedTx* tx);

// Called once per transaction in block order. The record and its arrays are
// valid only during the call.
using IdxTxCallback = void (*)(void* user, const ParsedTx* tx, int32_t index);

// Parses a block: header, merged-mining section when version bit 8 is set,
// transactions (with txids and the merkle root). Bytes after the last
// transaction are ignored. 1 on success (also when merkle_valid is 0), else 0.
int idx_parse_block(const uint8_t* data, size_t len, ParsedBlock* out, IdxTxCallback cb,
                    void* user);

// Length of the header record at p: 80 for a plain header, or 80 plus the
// merged-mining section (checked for shape only) when version bit 8 is set.
// 0 when the bytes are too short or malformed.
size_t idx_header_record_len(const uint8_t* p, size_t len);

// Standard payee scripts: pay-to-key-hash (kind 0) and pay-to-script-hash
// (kind 1). 1 with the 20-byte hash and kind, or 0 for any other script.
int idx_script_payee(const uint8_t* script, size_t len, Hash160* out, int* kind);

// Payload of a data-carrier output: OP_RETURN followed by one minimally
// encoded push of 1..9996 bytes that fills the script, or a bare OP_RETURN
// (empty payload: null pointer, length 0). 1 or 0.
int idx_op_return_payload(const uint8_t* script, size_t len, const uint8_t** payload,
                          size_t* payload_len);

// ---------------------------------------------------------------------------
// Hex. Hashes are shown in display order (the wire bytes reversed).

// 64 lower-case hex digits plus the terminating zero.
void idx_hash_to_hex(const Hash256& h, char out[65]);
// Exactly 64 hex digits (either case), display order -> wire order. 1 or 0;
// `out` is untouched on failure.
int idx_hex_to_hash(const char* text, Hash256* out);
// An even number of hex digits (either case) that fits `cap`, converted in
// order. 1 with *out_len set, or 0 (buffer untouched).
int idx_hex_to_bytes(const char* text, uint8_t* out, size_t cap, size_t* out_len);
