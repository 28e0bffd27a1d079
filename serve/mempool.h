// Transaction pool and relay policy.
//
// Loose transactions that coin peers relay pass a stateless standardness
// check and then sit in a process-wide in-memory pool, indexed by txid and by
// every outpoint they spend, until a connected block confirms them (or spends
// one of their outpoints), they age out after 72 hours, or newer ones push
// them out of the budget (5,000 transactions, 64 MiB of raw bytes). Nothing is
// checked against the chain (there is no UTXO set) and nothing is persisted.
//
// A ring of the 4,096 most recently offered txids (accepted or refused)
// remembers what was already fetched, so an `inv` for it is not answered
// with a `getdata` again.
//
// Thread safety: every function takes the pool mutex; the chain-port server
// thread, block connection on the sync thread and the snapshot swap call in
// concurrently. Everything handed out is a copy.
//
// Txids are 32 bytes in wire order (as in `inv` payloads and ParsedTx::txid).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ParsedTx;

// ---- policy limits -------------------------------------------------------------

constexpr size_t MEMPOOL_MAX_ENTRIES = 5000;
constexpr uint64_t MEMPOOL_MAX_BYTES = 67108864;  // raw transaction bytes
constexpr int64_t MEMPOOL_EXPIRY_SECS = 259200;   // 72 hours
constexpr size_t MEMPOOL_SEEN_RING = 4096;

constexpr size_t TXCHECK_MIN_BYTES = 61;        // 60 bytes or fewer: "tx too small"
constexpr size_t TXCHECK_MAX_BYTES = 100000;    // 100,001 or more: "tx exceeds 100KB"
constexpr uint64_t TXCHECK_MAX_SCRIPTSIG = 1650;
constexpr int64_t TXCHECK_MAX_MONEY = 1000000000000000000;  // 10^18 koinu
constexpr int64_t TXCHECK_DUST = 1000000;       // smallest standard payee value
constexpr size_t TXCHECK_MAX_CARRIER = 80;      // data-carrier payload bytes

// Big enough for every reason text written here.
constexpr size_t MEMPOOL_REASON_MAX = 64;

// ---- standardness --------------------------------------------------------------

// 1 when the raw transaction is standard for relay, 0 when not; the reason
// text of the first failing rule goes into `reason` (may be null; always
// zero-terminated when reason_size > 0; empty on success).
int txcheck_stateless(const uint8_t* raw, size_t len, char* reason, size_t reason_size);

// ---- the pool --------------------------------------------------------------------

// Offers a transaction received from a peer, accepted at the wall clock
// (`mempool_accept`) or at `now` (Unix seconds; tests, replays). 1 accepted,
// 0 refused with the reason text. `txid_out` (may be null) is zeroed first
// and receives the txid whenever the bytes parse, also for most refusals
// ("already in pool", "conflicting input (double-spend)", ...).
//
// Any transaction that parses is recorded in the seen ring, accepted or not.
// When the pool is full (5,000 entries, or 64 MiB with this one) the entries
// with the oldest acceptance time make room.
int mempool_accept(const uint8_t* raw, size_t len, uint8_t txid_out[32], char* reason,
                   size_t reason_size);
int mempool_accept_at(const uint8_t* raw, size_t len, int64_t now, uint8_t txid_out[32],
                      char* reason, size_t reason_size);

// 1 when the txid is pooled.
int mempool_has(const uint8_t txid[32]);
// 1 when the txid is pooled or in the seen ring (no need to fetch it).
int mempool_seen(const uint8_t txid[32]);
// Copies the raw bytes of a pooled transaction into *out: 1, or 0 (out
// cleared) when it is not pooled.
int mempool_get_copy(const uint8_t txid[32], std::vector<uint8_t>* out);
// Writes up to `max` pooled txids (32 bytes each, back to back) into `out`;
// returns how many were written. The order is not significant.
size_t mempool_txids(uint8_t* out, size_t max);

// Block connection: `tx` (whose id is `txid`) was confirmed. Removes the
// pooled transaction with that id and every pooled transaction that spends
// one of the same outpoints (it can no longer be mined).
void mempool_on_confirmed_tx(const uint8_t txid[32], const ParsedTx* tx);
// The same with the shape of IdxTxConfirmedFn (indexer/connect.h), for
// ConnectCtx::tx_confirmed / IdxSyncOptions::tx_confirmed; `user` is unused.
void mempool_tx_confirmed(void* user, const ParsedTx* tx);

// Removes every entry accepted more than 72 hours before `now` (Unix
// seconds). Returns the number removed.
size_t mempool_sweep(int64_t now);

// Empties the pool and the seen ring (snapshot swap, tests).
void mempool_reset();

// Statistics: pooled transactions and the sum of their raw lengths.
size_t mempool_count();
uint64_t mempool_bytes();
