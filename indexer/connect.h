// Block connection, projection, rollback checkpoints and rollback.
//
// Connecting folds one block into the in-memory registry, records it for the
// price oracle and in the index database (block row, raw bytes when the block
// matters to the registry or to a watched address, ownership epochs, wallet
// outputs, sync cursor). Projecting writes the whole registry into the
// database and, every so many blocks, a checkpoint of it. A rollback rebuilds
// the registry from the newest usable checkpoint at or below the target (or
// from nothing) by replaying the stored blocks, then projects it again.
//
// Everything here runs on the sync thread, the only writer of the registry
// and of the tables these functions touch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/hash.h"
#include "indexer/index_db.h"
#include "registry/registry.h"

struct ParsedTx;
struct ParsedBlock;
struct ServeStore;
struct ConnectStmts;  // statements of one connection in progress (private)
struct EpochMirror;   // latest stored epoch owner per name (private)
void idx_epoch_mirror_free(EpochMirror* m);

constexpr int IDX_WATCH_MAX = 16;
// Checkpoint blobs above the cap are neither written nor loaded. The
// default leaves room for several million names (a blob costs 118 bytes
// plus the name per row); tests lower it to reach the limit cheaply.
constexpr size_t IDX_CKPT_MAX_BYTES_DEFAULT = 536870912;
extern std::atomic<size_t> idx_ckpt_max_bytes;
// Checkpoints kept by the retention step.
constexpr int IDX_CKPT_KEEP = 4;
constexpr uint32_t IDX_CKPT_VERSION = 1;

// Called once for every transaction of a block as it is folded (the mempool
// drops what the chain confirmed). Null: nobody listens.
using IdxTxConfirmedFn = void (*)(void* user, const ParsedTx* tx);

// Owned by the sync driver and handed to every connection.
struct ConnectCtx {
    Registry* reg = nullptr;
    IndexDb* db = nullptr;       // none: nothing is written
    Oracle* oracle = nullptr;    // none: chain time 0, rate 1, nothing recorded
    int64_t relevant = 0;        // transactions so far that reached the registry
    int64_t height = 0;          // block being connected
    int watch_activity = 0;      // a transaction of the block touched a watched output
    ServeStore* serve = nullptr; // none: no serve-store hand-off
    Hash160 watch[IDX_WATCH_MAX]{};
    int n_watch = 0;
    // Mempool notification point.
    IdxTxConfirmedFn tx_confirmed = nullptr;
    void* tx_confirmed_user = nullptr;
    // Set when a block was folded into the registry but its database writes
    // failed (they were undone). The registry is then ahead of the index and
    // every further connect_block refuses until the owner rebuilds the
    // registry from the database (idx_sync_rollback to the stored height)
    // and clears the flag.
    int needs_rebuild = 0;
    ConnectStmts* stmts = nullptr;  // internal, only during connect_block
    // In-memory copy of the latest epoch owner of every name, so an epoch
    // update costs a pass over memory instead of a query per name. Rebuilt
    // from the database whenever the heights go backwards (rollback, failed
    // batch, crash repair) or `epochs_from` changed under it.
    std::unique_ptr<EpochMirror, void (*)(EpochMirror*)> epochs{nullptr, &idx_epoch_mirror_free};

    ConnectCtx() = default;
    ConnectCtx(ConnectCtx&&) = default;
    ConnectCtx& operator=(ConnectCtx&&) = default;
};

// Fills the context and loads up to 16 watched hashes from the database.
void idx_connect_init(ConnectCtx* ctx, Registry* reg, IndexDb* db, Oracle* oracle,
                      ServeStore* serve);

// Connects block `height`. 1 on success. 0 when the block does not parse
// ("block %lld malformed"; nothing was changed), when the context waits for a
// rebuild, or when a database write failed (needs_rebuild is then set: the
// registry holds the block, the database does not).
//
// The database writes of one block are atomic (one savepoint), so a crash
// leaves either all of a block's rows or none.
//
// Test aid: when IDX_TEST_CRASH_AT holds this height, the process exits with
// status 137 right after the block's writes are saved.
int connect_block(ConnectCtx* ctx, int64_t height, const uint8_t* raw, size_t len);

// Per-transaction callback of block parsing; `user` is the ConnectCtx.
void tx_cb(void* user, const ParsedTx* tx, int32_t index);

// Parses the block and runs tx_cb for every transaction in order, with the
// wallet-output statements prepared once for the whole block. The caller has
// already run sm_begin_block. 1 when the block parsed and every write
// succeeded.
int idx_connect_txs(ConnectCtx* ctx, const uint8_t* raw, size_t len, ParsedBlock* pb);

// The ownership epochs after block `height`, with the same rows as
// idx_db_epochs_update: an epoch for every name whose owner differs from its
// latest stored epoch, a NULL-owner epoch for every name that left the
// registry, and `epochs_from` when absent. 1 when every write succeeded.
int idx_connect_epochs(ConnectCtx* ctx, int64_t height);

// Brings names, commits and muts in line with the registry and sets proj_height,
// all in one savepoint; takes a checkpoint when one is due (a failing
// checkpoint never fails the projection). 1 on success, 0 when the
// projection was rolled back.
//
// Only the rows that differ from what the last projection through this
// handle wrote are written; the tables end exactly as a full rewrite would
// leave them (row i of each array at rowid i + 1). The first projection of a
// handle, and any after a rollback that may have undone the last one,
// rewrites the tables whole.
int idx_db_project(IndexDb* db, Registry* reg);
// The next projection through `db` rewrites the tables whole (for callers
// that undo a projection with ROLLBACK TO a savepoint of their own).
void idx_db_project_forget(IndexDb* db);

// ---- the kept multiset commitment -------------------------------------------
//
// Projections through a handle with keep_ecmh set leave the per-kind sums
// of the multiset commitment of what they projected in "<index path>.ecmh",
// keyed by the height, the hash of the block at that height and the
// activation: the registry is a function of the chain up to that block, so
// the sums fit any index whose projection stands at that very block, and
// nothing else. A snapshot export takes the commitment from there instead
// of summing the whole registry again. The file carries a checksum; a
// missing, damaged or differently keyed file is simply not used.

// The kept sums when the file at `db_path` was written for exactly this
// height, block hash and activation: 1 and `sums` filled, else 0.
int idx_ecmh_kept(const std::string& db_path, int64_t height, const Hash256& tip,
                  int64_t activation, uint8_t sums[3][33]);
// Writes the file (through a temporary file and a rename). 1 on success.
int idx_ecmh_keep(const std::string& db_path, int64_t height, const Hash256& tip,
                  int64_t activation, const uint8_t sums[3][33]);
// Removes the file (nothing kept fits the index any more).
void idx_ecmh_forget(const std::string& db_path);

// Ending a batch opened by the driver with "BEGIN IMMEDIATE": commits the
// serve store, then the index. 1 on success (also when nothing was open).
// 0 when either commit failed: both were rolled back, and the in-memory
// registry is ahead of the index until rebuilt.
int ibd_commit(IndexDb* db, ServeStore* serve);

// ---- checkpoints -------------------------------------------------------------

// Serialises the registry into a version-1 checkpoint blob.
void idx_ckpt_encode(const Registry* reg, std::vector<uint8_t>* out);
// Decodes a blob into `reg`, which must be empty (fresh from sm_new). 1 on
// success; 0 with the rejection reason in `why` (reg then holds a partial
// state and is only fit to be freed). Checks every bound: truncation, the
// version, name lengths, state values, duplicate names or marks, and
// trailing bytes. Height, digest and size cap are the loader's business.
int idx_ckpt_decode(const uint8_t* blob, size_t len, Registry* reg, std::string* why);

// Saves a checkpoint of the registry at its height (1 on success, also when
// skipped for exceeding the size cap; 0 on failure) and keeps the newest four.
int idx_db_ckpt_save(IndexDb* db, Registry* reg);
// Loads the newest usable checkpoint at or below max_height that was saved
// with the registry's activation into `reg` (activation and magic kept).
// Returns its height, or -1 when none is usable.
int64_t idx_db_ckpt_load(IndexDb* db, int64_t max_height, Registry* reg);
// Takes a first checkpoint on open when none exists, one is due and the
// projection is at the registry's height. 1 when a checkpoint now exists,
// 0 when none was due, -1 when saving failed.
int idx_db_ckpt_seed(IndexDb* db, Registry* reg);

// ---- crash recovery and rollback ----------------------------------------------

// Start-of-pass repair. `height` and `tip` are the stored sync state (in/out);
// start height and hash are the coin profile's. Always removes blocks, raw
// blocks, epochs and outputs above the sync height. 1 when the sync state was
// moved back to the projection (or the start), 0 when it was consistent.
int idx_sync_recover(IndexDb* db, int64_t start_height, const Hash256& start_hash,
                     int64_t* height, Hash256* tip);

// Rolls the registry and the index back to `target` inside one transaction
// (or savepoint when one is already open). 1 on success. 0 on failure: the
// database is as before the call and *holder is reloaded from it, with the
// oracle warmed again from the blocks table.
int idx_sync_rollback(Registry** holder, IndexDb* db, Oracle* oracle, int64_t activation,
                      int64_t target);
// Rebuilds *holder (a new registry with `activation` and the old magic) for
// the chain up to `target` by replaying stored blocks, from a checkpoint when
// allowed, and projects it. Returns the projection's result, or 0.
int refold_replay_exact(Registry** holder, IndexDb* db, Oracle* oracle, int64_t activation,
                        int64_t target, int use_checkpoints);
