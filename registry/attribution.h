// Transaction attribution: turns a parsed chain transaction into the
// registry's view of it (carriers, payee outputs, and the owners that proved
// themselves by signing inputs). An input counts for an owner only when its
// signature verifies against this very transaction, so a carrier cannot be
// replayed by someone who lacks the owner's key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chain/hash.h"

struct Registry;
struct RegistryTx;
struct ParsedTx;

// Results of idx_attribute.
enum AttributeResult : int {
    ATTR_UNSUPPORTED = 0,  // transaction or signature script not in a supported standard form
    ATTR_BAD_POINT = 1,    // a public key is not a valid secp256k1 point
    ATTR_BAD_SIG = 2,      // standard form, but a signature does not verify
    ATTR_OK = 3,           // verified; owner hash and type are set
};

// Owner types (also the payee kinds of idx_script_payee).
enum : uint8_t { OWNER_KEY_HASH = 0, OWNER_SCRIPT_HASH = 1 };

// Adapts one transaction of a block and folds it into the registry. Returns 1
// when the transaction carried at least one decodable payload and was applied,
// 0 when it does not concern the registry (nothing is done).
int idx_adapt_tx(Registry* reg, const ParsedTx* tx, uint32_t tx_index);

// The first half of idx_adapt_tx: builds the registry's view of the
// transaction into an empty `out` (carriers decoded with `magic`, payee
// outputs, inputs with input 0 and the inputs named by "as" and trade
// carriers attributed). Returns 1, or 0 with `out` left empty when no
// payload decodes. The caller releases `out` with sm_tx_free.
int idx_registry_tx(const uint8_t magic[2], const ParsedTx* tx, uint32_t tx_index,
                    RegistryTx* out);

// Checks the signature(s) of input `input_index` of the serialised
// transaction. Supports the legacy key-hash spend (<sig> <pubkey>) and the
// bare-multisig script-hash spend (OP_0 <sig>... <redeem script>). On
// ATTR_OK writes the owner hash (HASH160 of the key or the redeem script) and
// the owner type; the outputs are untouched otherwise.
int idx_attribute(const uint8_t* tx, size_t len, uint32_t input_index, Hash160* owner,
                  uint8_t* owner_type);

// Strict DER signature with a trailing SIGHASH_ALL byte and low S. On success
// writes r and s as 32-byte big-endian numbers and returns 1; else 0.
int der_parse(const uint8_t* sig, size_t len, uint8_t r[32], uint8_t s[32]);

// Legacy SIGHASH_ALL signature hash of input `input_index`, with `script_code`
// standing in for that input's signature script and every other input's script
// emptied. `tx` must be a transaction in the form idx_attribute accepts.
// Returns 1 and the double SHA-256 in `out`, or 0 when the transaction does
// not parse.
int idx_sighash_all(const uint8_t* tx, size_t len, uint32_t input_index,
                    const uint8_t* script_code, size_t code_len, uint8_t out[32]);

// Compact-size integers. rd_varint reads at *pos (advancing it) and returns 1,
// or 0 when the bytes run out (pos unchanged). put_varint writes the minimal
// form and returns its size (1, 3, 5 or 9); `out` needs room for 9 bytes.
int rd_varint(const uint8_t* p, size_t len, size_t* pos, uint64_t* out);
size_t put_varint(uint8_t* out, uint64_t v);
