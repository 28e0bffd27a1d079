// Index database: the per-coin SQLite file holding chain progress, the
// projected name registry, ownership epochs, raw relevant blocks, rollback
// checkpoints, the wallet watch list and the coin peer address book.
//
// An IndexDb is one connection; every thread opens its own. All accessors
// accept a null handle and then behave as "nothing stored" (reads return
// their default, writes do nothing). Accessors never report SQLite errors:
// a write that cannot be prepared is skipped, a read returns its default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chain/hash.h"
#include "platform/sqlite_util.h"
#include "registry/registry.h"

// What the last projection through a handle wrote (private to the
// projection code).
struct ProjImage;
void idx_proj_image_free(ProjImage* p);

struct IndexDb {
    SqlDb conn;
    bool read_only = false;
    // The registry tables as this connection last projected them, so the
    // next projection writes only the rows that changed. Dropped whenever
    // those writes may have been undone.
    std::unique_ptr<ProjImage, void (*)(ProjImage*)> proj{nullptr, &idx_proj_image_free};
    // Whole transactions rolled back on this connection (by statement or by
    // an error), counted by SQLite's rollback hook.
    uint64_t rollbacks = 0;
    // Projections through this handle keep the registry's multiset
    // commitment up to date beside the file (see idx_ecmh_kept). Off unless
    // the owner asks: the first projection of a handle then sums the whole
    // registry once when no kept value fits.
    bool keep_ecmh = false;
};
using IndexDbPtr = std::unique_ptr<IndexDb>;

// User-agent prefix that marks a peer of our own kind (mesh peer). Set once
// at start-up, before any thread reads it.
extern const char* idx_hvnet_mark;

// ---- opening --------------------------------------------------------------

// Read-write; creates the file, WAL journal, 5000 ms busy timeout, schema and
// column migrations. Null on failure ("db schema: %s" on standard error when
// the schema script fails).
IndexDbPtr idx_db_open(const std::string& path);
// Read-only, 2000 ms busy timeout, never creates or migrates. Null when the
// file cannot be opened or has no `names` table.
IndexDbPtr idx_db_open_ro(const std::string& path);
void idx_db_close(IndexDbPtr& db);
// The raw connection, for callers that run their own transactions and
// statements on the same handle (null for a null db).
sqlite3* idx_db_sqlite(IndexDb* db);
// The file the handle has open ("" for none or a memory database).
std::string idx_db_path(IndexDb* db);

// ---- meta -----------------------------------------------------------------

// Generic meta access. get: 1 and the value when the key exists.
// set: 1 when the row was written.
int idx_db_meta_get(IndexDb* db, const char* key, std::string* out);
int idx_db_meta_set(IndexDb* db, const char* key, std::string_view value);
int idx_db_meta_set_ll(IndexDb* db, const char* key, int64_t value);
// Stored number, or `def` when the key is absent.
int64_t idx_db_meta_get_ll(IndexDb* db, const char* key, int64_t def);

void idx_db_save_sync(IndexDb* db, int64_t height, const Hash256& hash);
// 0 when no height is stored; else 1 with the height, and the hash when the
// stored tip is exactly 64 hex digits (otherwise *hash is left untouched).
int idx_db_load_sync(IndexDb* db, int64_t* height, Hash256* hash);
void idx_db_raise_peer_height(IndexDb* db, int64_t h);
void idx_db_heal_peer_height(IndexDb* db, int64_t h);
int64_t idx_db_get_peer_height(IndexDb* db);
void idx_db_set_activation(IndexDb* db, int64_t h);
int64_t idx_db_get_activation(IndexDb* db, int64_t def);
void idx_db_set_subsidy(IndexDb* db, int64_t subsidy);
int64_t idx_db_get_subsidy(IndexDb* db, int64_t def);
void idx_db_set_onchain_magic(IndexDb* db, const uint8_t magic[2]);
int idx_db_get_onchain_magic(IndexDb* db, uint8_t out[2]);
int idx_db_flag_get(IndexDb* db, const char* key);
void idx_db_flag_set(IndexDb* db, const char* key);
int64_t idx_db_projected_height(IndexDb* db);  // proj_height or -1
int64_t idx_db_ckpt_every(IndexDb* db);        // rb_ckpt_every or 1000

// ---- blocks ---------------------------------------------------------------

void idx_db_block_put(IndexDb* db, int64_t height, const Hash256& hash, int64_t time,
                      int64_t coinbase, int64_t bytes, uint32_t bits);
// 1 when a row exists at `height`; time and bits are optional outputs.
int idx_db_block_hdr(IndexDb* db, int64_t height, int64_t* time, uint32_t* bits);
// Times of up to 11 blocks below `height`, newest first; returns the count.
int idx_db_block_times(IndexDb* db, int64_t height, int64_t out[11]);
// 1 only when the stored hash is 32 bytes.
int idx_db_block_get(IndexDb* db, int64_t height, Hash256* out);
int64_t idx_db_block_height_by_hash(IndexDb* db, const Hash256& hash);  // or -1
void idx_db_rawblock_put(IndexDb* db, int64_t height, const uint8_t* bytes, size_t length);
// Drops blocks, raw blocks, epochs and outputs above h and un-spends outputs
// spent above h.
void idx_db_block_prune_above(IndexDb* db, int64_t h);
// Whether the stored chain can continue the chain that starts after the
// block (start_height, start_hash): 1 when it can, or when nothing is stored;
// 0 with the reason in *why when the rows show another chain (a development
// chain that wrote into this file, say): a block or a sync height below the
// start, a different block at the start height, a first block that is not
// the one after the start, or a stored first block whose header does not
// link to the start block. Judged from the rows alone.
int idx_db_chain_check(IndexDb* db, int64_t start_height, const Hash256& start_hash, std::string* why);
// Records every stored block, ascending, into the price oracle; rows read.
int64_t idx_db_oracle_warm(IndexDb* db, Oracle* oracle);

// ---- watch list and outputs -------------------------------------------------

void idx_db_watch_add(IndexDb* db, const Hash160& h160);
// Up to `max` watched hashes (20-byte rows only); returns the count.
int idx_db_watch_list(IndexDb* db, Hash160* out, int max);
void idx_db_utxo_put(IndexDb* db, const Hash256& txid, uint32_t vout, const Hash160& h160,
                     int64_t value, int64_t height);
int idx_db_utxo_spend(IndexDb* db, const Hash256& txid, uint32_t vout, int64_t height);
int64_t idx_db_utxo_min_unspent(IndexDb* db);  // or -1

// ---- epochs ---------------------------------------------------------------

void idx_db_epochs_mark(IndexDb* db, int64_t h);
void idx_db_epochs_wipe(IndexDb* db);
// Writes an epoch row for every name whose owner at `height` differs from
// the latest stored epoch, and a NULL-owner row for every name that left the
// registry. 1 when every statement ran, 0 otherwise.
int idx_db_epochs_update(IndexDb* db, const Registry* reg, int64_t height);

// ---- registry projection readers -------------------------------------------

// Loads names, commitments and mutation marks into an empty registry,
// repairing or skipping malformed rows (reported once on standard error).
// Returns the number of rows taken.
int64_t idx_db_load_state(IndexDb* db, Registry* reg);
// 1 when the name exists: owner as 40 lowercase hex digits (all zero for a
// missing or odd-sized blob) and the state. Outputs optional.
int idx_db_resolve(IndexDb* db, std::string_view name, std::string* owner_hex, uint32_t* st);
// 1 when the name exists; blobs that are not 20 bytes read as zero.
int idx_db_name_row(IndexDb* db, std::string_view name, NameRow* out);

using IdxOwnedFn = std::function<void(std::string_view name, int64_t lease_expiry, uint32_t st)>;
// Names owned by the 40-hex-digit owner hash, ordered by name. Returns the
// number of rows, 0 for a malformed owner.
int idx_db_owned(IndexDb* db, std::string_view owner_hex, const IdxOwnedFn& cb);

using IdxNamesFn = std::function<void(std::string_view name, const Hash160* owner,
                                      int64_t lease_expiry, uint32_t st, int64_t price)>;
// Lists names starting with `prefix` (empty: all) by name, applying offset
// and limit to the rows; returns the total number of matching names, or -1
// for a bad argument or failed query. `owner` is null for an odd-sized blob.
int64_t idx_db_names(IndexDb* db, std::string_view prefix, int64_t offset, int64_t limit,
                     const IdxNamesFn& cb);

// ---- peers ----------------------------------------------------------------

// Rows the peers table holds at most.
constexpr int64_t IDX_PEERS_MAX = 4096;
// Addresses are cut to this many characters (they travel in fixed slots).
constexpr size_t IDX_PEER_ADDR_MAX = 79;

struct IdxPeerRow {
    std::string addr;
    int64_t services = 0;
    int64_t last_seen = 0;
};
struct IdxPeerPick {
    std::string addr;
    int64_t last_good = 0;
    int64_t last_try = 0;
};

void idx_db_peer_note(IndexDb* db, std::string_view addr, uint64_t services, int64_t seen);
void idx_db_peer_seen(IndexDb* db, std::string_view addr, uint64_t services,
                      std::string_view agent, int64_t now);
void idx_db_peer_bad(IndexDb* db, std::string_view addr);
void idx_db_peer_tried(IndexDb* db, std::string_view addr, int64_t now);
void idx_db_peer_hvnet_note(IndexDb* db, std::string_view addr, uint64_t services, int64_t seen);
void idx_db_peer_touch_agent(IndexDb* db, std::string_view host, uint16_t port,
                             std::string_view agent, int64_t now);
void idx_db_peers_drop_host(IndexDb* db, std::string_view host);

struct IdxPeerNote {
    std::string addr;
    uint64_t services = 0;
};
// The addresses of one message in one write transaction (each as
// idx_db_peer_note, or idx_db_peer_hvnet_note when `mesh`), then the table
// cut back to IDX_PEERS_MAX rows: rows of peers never connected to go first,
// oldest first. Nothing is written when the transaction cannot be begun.
void idx_db_peers_note_all(IndexDb* db, const std::vector<IdxPeerNote>& notes, bool mesh, int64_t seen);

// List queries: `out` is replaced; the result is the number of entries
// (0 when max <= 0 or the query cannot be prepared).
int idx_db_peers_rows(IndexDb* db, std::vector<IdxPeerRow>* out, int max);
int idx_db_peers_select(IndexDb* db, std::vector<IdxPeerPick>* out, int max, int good);
int idx_db_peers_agent(IndexDb* db, std::string_view prefix, std::vector<std::string>* out,
                       int max);
int idx_db_peers_hvnet_confirmed(IndexDb* db, std::vector<std::string>* out, int max,
                                 int64_t after);
int idx_db_peers_hvnet_new(IndexDb* db, std::vector<std::string>* out, int max, int64_t after);
int idx_db_peers_best(IndexDb* db, std::vector<std::string>* out, int max);
void idx_db_peers_prune(IndexDb* db, int64_t now, int64_t max_age, int64_t keep);
// Deletes up to 64 rows whose host part is not a numeric address; returns
// the number deleted.
int idx_db_peers_scrub(IndexDb* db);

// ---- checkpoints ------------------------------------------------------------

int idx_db_ckpt_prune_above(IndexDb* db, int64_t h);
int idx_db_ckpt_wipe(IndexDb* db);

// ---- helpers ----------------------------------------------------------------

// Lowercase hex of the bytes in the given order.
std::string idx_db_hex(const uint8_t* p, size_t n);
// Parses exactly 2*n hex digits (either case) into n bytes; 1 on success.
int idx_db_unhex(std::string_view text, uint8_t* out, size_t n);

// ---- on-chain magic of an existing database ---------------------------------

// Decides which on-chain magic the index database belongs to: from `coin`
// when given (a differing stored magic is refused unless `force`), else
// from the stored magic checked against the activation / first-block pins.
// Sets the magic into `reg` when one is given. 0 refused, 1 resolved,
// 2 inferred (with a note). Every message goes to standard error prefixed
// with `label`. The database is not changed.
int resolve_magic(Registry* reg, IndexDb* db, const char* coin, int force, const char* label);
