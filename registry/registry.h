// The name registry: a deterministic state machine folded block by block
// over the chain. Every node that folds the same blocks reaches the same
// arrays, byte for byte, so nothing in here may depend on a wall clock,
// randomness or hash-table order.
//
// Ownership rules for callers outside this module:
//  - the arrays (`names`, `commits`, `marks`, `scratch`) are readable in place;
//  - rows are created with sm_add_name and may be filled freely right after
//    (loaders do this); commitments only through sm_commit_add, marks only
//    through sm_bump_mutation;
//  - any other hand edit of an existing row's owner, seller, st or expiry
//    fields must be followed by sm_reindex (the lookup accelerators beside
//    the arrays are rebuilt from the arrays).
#pragma once

#include <cstddef>
#include <cstdint>

#include "chain/hash.h"

// ---------------------------------------------------------------------------
// Constants

constexpr int64_t SM_DAY = 86400;
constexpr int64_t SM_NAME_QUANTUM = 2419200;  // 28 days, priced by the oracle rate
constexpr int64_t MAX_LEASE = 31536000;       // 365 days
constexpr int64_t REORG_BUFFER = 7200;
constexpr int64_t SM_COMMIT_LIFETIME = 18000;
constexpr int64_t SM_GUARD_WINDOW = 1024;  // blocks
constexpr int64_t SM_MIN_LIST_DURATION = 18000;
constexpr int64_t SM_RESERVE_SECONDS = 18000;
constexpr int64_t SM_OFFER_SECONDS = REORG_BUFFER;
constexpr int64_t SM_OFFER_MIN_LEASE = 14400;
constexpr uint64_t SM_MIN_LIST_PRICE = 3;

constexpr size_t SM_NAME_MAX = 32;
constexpr size_t SM_PAYLOAD_MAX = 9996;
constexpr size_t SM_BITMAP_MAX = 9987;

// Name states (NameRow::st).
enum : uint32_t { OWNED = 0, LISTED = 1, OFFERED = 2, RESERVED = 3 };

// Operation codes of a payload.
enum : uint8_t {
    SM_OP_RENEWNAME = 1,
    SM_OP_TRANSFERNAME = 2,
    SM_OP_COMMIT = 3,
    SM_OP_CLAIM = 4,
    SM_OP_RENEW = 5,
    SM_OP_TRANSFER = 6,
    SM_OP_SELL = 7,
    SM_OP_RESERVE = 8,
    SM_OP_SETTLE = 9,
    SM_OP_RELEASE = 10,
    SM_OP_RELEASENAME = 11,
    SM_OP_SELLTO = 12,
    SM_OP_PAY = 13,
    SM_OP_AS = 14,
    SM_OP_TRADE = 15,
};

// ---------------------------------------------------------------------------
// Payloads

// One decoded name operation. Fields an operation does not use are zero.
struct Carrier {
    uint8_t ignore;  // 1: the payload did not decode; never applied
    uint8_t op;
    uint8_t name_len;
    uint8_t name2_len;            // trade: length of name B
    char name[SM_NAME_MAX + 1];   // NUL-terminated; trade: name A
    char name2[SM_NAME_MAX + 1];  // trade: name B
    uint8_t commitment[32];       // commit
    uint8_t secret[32];           // claim
    Hash160 target;               // transfername/transfer: recipient; sellto: buyer
    uint64_t price;               // sell, sellto (koinu, as carried)
    uint32_t duration;            // sell (seconds)
    uint8_t has_guard;            // renew (L >= 9), transfer (L >= 30), release
    uint64_t guard_height;        // 40-bit
    uint16_t bitmap_len;
    uint8_t bitmap[SM_BITMAP_MAX];
    uint8_t actor_input;           // as
    uint8_t trade_a, trade_b;      // trade input indexes
    int64_t amount;                // value of the carrier output (koinu), set by attribution
    uint32_t out_index;            // the carrier output's index, set by attribution
};

// Decodes a payload with the registry's magic. Always fills *out; returns 1
// when the payload decodes (out->ignore == 0), 0 when it is to be ignored.
int sm_decode_payload(const uint8_t* payload, size_t len, const uint8_t magic[2], Carrier* out);
// 1 when the bytes form a valid name, else 0.
int sm_name_valid(const void* bytes, size_t len);

// ---------------------------------------------------------------------------
// Registry state

struct NameRow {
    int64_t lease_expiry;    // lapses at the first block whose chain time is >= this
    int64_t price;           // koinu; holds the carried unsigned price bit for bit
    int64_t offer_expiry;
    int64_t burn_leg;
    int64_t pay_leg;
    int64_t reserve_expiry;
    uint32_t st;             // OWNED, LISTED, OFFERED, RESERVED
    char name[SM_NAME_MAX + 1];  // NUL-terminated, zero padded
    uint8_t name_len;
    uint8_t owner_type;      // 0 key hash, 1 script hash
    uint8_t seller_type;
    Hash160 owner;
    Hash160 seller;
    Hash160 buyer;
};

struct CommitRecord {
    uint8_t commitment[32];
    int64_t commit_height;
    uint32_t tx_index;
    int64_t commit_time;
};

struct MutationMark {
    Hash160 owner;
    int64_t height;
};

// A name claimed in the block being folded and the commitment that won it.
struct ScratchEntry {
    char name[SM_NAME_MAX + 1];
    uint8_t name_len;
    uint32_t commit_tx_index;
    int64_t commit_height;
    Hash160 claimant;
};

struct RegistryIndex;  // lookup accelerators beside the arrays (private)

struct Registry {
    int64_t activation;  // operations apply only at heights >= activation
    int64_t height;      // block being folded (or last folded)
    int64_t time;        // chain time of that block
    int64_t rate;        // koinu per name-quantum for that block
    NameRow* names;
    size_t n_names, cap_names;
    CommitRecord* commits;  // may hold duplicates
    size_t n_commits, cap_commits;
    MutationMark* marks;  // at most one per owner; never removed
    size_t n_marks, cap_marks;
    ScratchEntry* scratch;  // emptied at every block start
    size_t n_scratch, cap_scratch;
    uint64_t lapse_count;
    uint8_t magic[2];
    RegistryIndex* ix;
};

Registry* sm_new(int64_t activation);
void sm_free(Registry* r);

// Rebuilds every accelerator from the arrays (after hand edits of rows).
void sm_reindex(Registry* r);

// Name table. Both lookups compare the exact bytes; sm_find_name gives the
// row position (or -1), sm_lookup the row (or nullptr).
int64_t sm_find_name(Registry* r, const void* name, size_t len);
NameRow* sm_lookup(Registry* r, const void* name, size_t len);
// Appends a zeroed row with the name set and returns it (the pointer is valid
// until the next change of the array). len must be 1..32.
NameRow* sm_add_name(Registry* r, const void* name, size_t len);
// Removes the row; the last row takes its place.
void sm_remove_name(Registry* r, NameRow* row);

void sm_commit_add(Registry* r, const uint8_t commitment[32], int64_t height, uint32_t tx_index,
                   int64_t time);
int64_t sm_last_mutation(Registry* r, const Hash160& owner);
void sm_bump_mutation(Registry* r, const Hash160& owner, int64_t height);

// ---------------------------------------------------------------------------
// Transactions as the registry sees them

struct RegistryTxInput {
    uint8_t attributed;
    uint8_t owner_type;
    Hash160 owner;
};

struct RegistryPayee {
    Hash160 hash;
    uint8_t type;  // 0 key hash, 1 script hash
    int64_t value;
    uint32_t out_index;
};

// Keeps 8 inputs, 1 carrier and 16 payee outputs inline and moves to heap
// arrays beyond that. Not copyable; release with sm_tx_free. Read the
// entries through sm_tx_inputs / sm_tx_carriers / sm_tx_payees.
struct RegistryTx {
    uint32_t tx_index = 0;
    uint32_t n_inputs = 0, n_carriers = 0, n_payees = 0;
    uint32_t cap_inputs = 0, cap_carriers = 0, cap_payees = 0;  // heap capacities (0: inline)
    RegistryTxInput* heap_inputs = nullptr;
    Carrier* heap_carriers = nullptr;
    RegistryPayee* heap_payees = nullptr;
    RegistryTxInput inline_inputs[8];
    RegistryPayee inline_payees[16];
    Carrier inline_carriers[1];

    RegistryTx() = default;
    RegistryTx(const RegistryTx&) = delete;
    RegistryTx& operator=(const RegistryTx&) = delete;
    ~RegistryTx();
};

RegistryTxInput* sm_tx_input(RegistryTx* tx);  // appends an unattributed input
Carrier* sm_tx_carrier(RegistryTx* tx);        // appends a zeroed carrier
RegistryPayee* sm_tx_out(RegistryTx* tx);      // appends a zeroed payee output
void sm_tx_free(RegistryTx* tx);               // releases heap parts; tx becomes empty
RegistryTxInput* sm_tx_inputs(RegistryTx* tx);
Carrier* sm_tx_carriers(RegistryTx* tx);
RegistryPayee* sm_tx_payees(RegistryTx* tx);
const RegistryTxInput* sm_tx_inputs(const RegistryTx* tx);
const Carrier* sm_tx_carriers(const RegistryTx* tx);
const RegistryPayee* sm_tx_payees(const RegistryTx* tx);

// ---------------------------------------------------------------------------
// Folding

// Per-transaction context the operations run with.
struct SmTxCtx {
    const RegistryTx* tx;
    int64_t height;
    int64_t now;
    int64_t rate;
    uint32_t tx_index;
    uint8_t has_actor;
    uint8_t actor_type;
    Hash160 actor;
    int64_t amount;      // value of the current carrier output (burned)
    uint32_t out_index;  // its output index
    uint8_t* consumed;   // one mark per payee output
};

// Start-of-block expiries, then height/time/rate set and the scratch emptied.
void sm_begin_block(Registry* r, int64_t height, int64_t now, int64_t rate);
void sm_preblock(Registry* r, int64_t height, int64_t now);
void sm_apply_tx(Registry* r, const RegistryTx* tx);

// Lease arithmetic. sm_waterfill sorts the given pointers' rows by name and
// extends their leases; `r` may be nullptr for rows outside a registry.
int sm_lease_covers_day(int64_t amount, int64_t rate);
void sm_waterfill(Registry* r, int64_t now, int64_t rate, int64_t amount, NameRow** rows,
                  size_t count);

// The actor's names (OWNED with owner == actor, or in the market with
// seller == actor), as row positions sorted by name. Returns the count;
// *out is malloc'ed (caller frees) or nullptr when the count is 0.
size_t sm_collect_owned(Registry* r, const Hash160& actor, uint32_t** out);

// Operations (no result; a failed precondition leaves the state unchanged).
void sm_op_claim(Registry* r, SmTxCtx* c, const Carrier* k);
void sm_op_renew_name(Registry* r, SmTxCtx* c, const Carrier* k);
void sm_op_renew(Registry* r, SmTxCtx* c, const Carrier* k);
void sm_op_transfer_name(Registry* r, SmTxCtx* c, const Carrier* k);
void sm_op_transfer(Registry* r, SmTxCtx* c, const Carrier* k);
void sm_op_release_name(Registry* r, SmTxCtx* c, const Carrier* k);
void sm_op_release(Registry* r, SmTxCtx* c, const Carrier* k);
void sm_op_sell(Registry* r, SmTxCtx* c, const Carrier* k);
void sm_op_reserve(Registry* r, SmTxCtx* c, const Carrier* k);
void sm_op_settle(Registry* r, SmTxCtx* c, const Carrier* k);
void sm_op_sell_to(Registry* r, SmTxCtx* c, const Carrier* k);
void sm_op_pay(Registry* r, SmTxCtx* c, const Carrier* k);
void sm_op_trade(Registry* r, SmTxCtx* c, const Carrier* k);
// 1 when an unused payee output of exactly (hash, type, value) was found and
// marked used, else 0.
int sm_consume_output(Registry* r, SmTxCtx* c, const Hash160& hash, uint8_t type, int64_t value);

// Checks every accelerator against a linear scan of the arrays; 1 when they
// agree. For tests and consistency checks.
int sm_debug_verify(Registry* r);

// ---------------------------------------------------------------------------
// Chain time and price oracle

constexpr int64_t ORACLE_DEFAULT_SUBSIDY = 1000000000000LL;
constexpr int ORACLE_MTP_BLOCKS = 11;
constexpr int64_t ORACLE_WINDOW = 10081;
constexpr size_t ORACLE_MIN_SAMPLES = 1000;
constexpr int64_t ORACLE_MULTIPLIER = 200;
constexpr int64_t ORACLE_RATE_MAX = 100000000;

struct OracleRecord {
    int64_t height;
    int64_t time;      // block header time
    int64_t coinbase;  // sum of the coinbase outputs, koinu
    int64_t bytes;     // serialised size of the block's transactions
};

struct Oracle {
    OracleRecord* recs;  // sorted by height, no duplicates
    size_t n, cap;
    int64_t subsidy;
    // Per-record fee per byte under fee_subsidy, beside recs (a cache: it is
    // ignored whenever fee_subsidy differs from subsidy).
    int64_t* fee;
    int64_t fee_subsidy;
};

Oracle* oracle_new();
void oracle_free(Oracle* o);
void oracle_set_subsidy(Oracle* o, int64_t subsidy);
void oracle_record(Oracle* o, int64_t height, int64_t time, int64_t coinbase, int64_t bytes);
void oracle_rollback(Oracle* o, int64_t height);
// Chain time and rate for the block at `height`, from the records below it.
void oracle_for_height(const Oracle* o, int64_t height, int64_t* now, int64_t* rate);
int64_t sm_mtp(const int64_t* times, size_t n);

// The rate alone, kept up to date block by block for a reader that follows
// the tip (the node's status line): it holds the per-byte fees of the last
// ORACLE_WINDOW heights in order, so each block added or taken back costs
// the same however long the chain is. For the same blocks it gives the same
// rate as oracle_for_height.
struct OracleWindow;
OracleWindow* oracle_window_new(int64_t subsidy);
void oracle_window_free(OracleWindow* w);
// Adds the block at `height`, first taking back every held block at or above
// it; blocks that fall out of the window below height + 1 are dropped.
void oracle_window_push(OracleWindow* w, int64_t height, int64_t coinbase, int64_t bytes);
// Takes back every held block at or above `height`.
void oracle_window_rollback(OracleWindow* w, int64_t height);
// The highest held height, or INT64_MIN when empty.
int64_t oracle_window_top(const OracleWindow* w);
// The rate for the block at `height` (above every held block) from the held
// blocks in its window.
int64_t oracle_window_rate(const OracleWindow* w, int64_t height);
int64_t sm_oracle_rate(const int64_t* coinbase, const int64_t* subsidies, const int64_t* bytes,
                       size_t n);
