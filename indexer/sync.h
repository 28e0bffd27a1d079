// Sync driver: one pass of following the coin's chain.
//
// A pass opens the index database, repairs an interrupted run, folds blocks
// that the chain-port server staged from mesh peers, picks one coin peer,
// downloads blocks from the sync cursor onwards (getblocks / inv / getdata),
// validates each one against the index, connects it, weighs competing
// branches and rolls back to a heavier one, groups the writes of the initial
// download into larger transactions, and returns after three idle rounds.
//
// The chain engine runs passes back to back on its sync thread; the
// standalone indexer program runs one per "sync" command. Only one pass runs
// per process at a time: the values below are process-wide.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "chain/hash.h"
#include "chain/pow.h"
#include "indexer/connect.h"

struct IndexDb;
struct CoinProfile;

// ---- process-wide values --------------------------------------------------

// Height at which a pass stops (test aid and fast-sync verifier); 0 = none.
// IDX_SYNC_STOP_AT fills it when it is still 0.
extern std::atomic<int64_t> idx_sync_stop_at;
// 1: the pass does not open the serve store (no staging, no serve writes).
// IDX_SYNC_NO_SERVE starting with "1" sets it.
extern std::atomic<int> idx_sync_no_serve;
// Blocks per initial-download transaction, set by the node's option. 0: the
// environment (IDX_SYNC_BATCH_BLOCKS) decides; the result is clamped to
// 0..500, where 0 (or a negative value) switches batching off.
extern std::atomic<int> idx_sync_batch_blocks;
// Set once a candidate peer turned out to be this very process.
extern std::atomic<int> idx_self_seed;

// Wall-clock second at which a pass last knew itself level with the network
// (0 until first set). Survives between passes.
int64_t idx_sync_parity();
void idx_sync_parity_set(int64_t t);
// Wall-clock second at which a pass last dialed a peer (0 until then). While
// level, a pass asks one peer for its height once this is a minute old.
int64_t idx_sync_asked();
void idx_sync_asked_set(int64_t t);

// ---- peer-height cell -----------------------------------------------------
//
// Best height any peer announced (g_ph_best), the height last stored in the
// index (g_ph_disk) and when it was stored (g_ph_at). Shared by the sync
// pass, the chain-port server and the engine's status; always under g_ph_mu.
// The index write inside idx_peer_height_note happens with the mutex
// released.
extern std::mutex g_ph_mu;
extern int64_t g_ph_best;
extern int64_t g_ph_disk;
extern int64_t g_ph_at;

// Reads the stored peer height, heals a stored value more than 2 above the
// validated tip, then raises the cell to the stored value.
void idx_peer_height_load(IndexDb* db);
// Raises the best value to `height`; with a database, writes the best value
// when it is above what was last written and either `force` is set or 60 s
// passed since the last write. Returns the best value. With a null database
// nothing is written (a pure read when height is 0).
int64_t idx_peer_height_note(IndexDb* db, int64_t height, int64_t now, int force);
// Zeroes the cell.
void idx_peer_height_reset();

// ---- the chain-port server's view ------------------------------------------
//
// The pass must not dial a peer the chain-port server already holds, and
// skips dialing when the server's peers show that we are level. The server
// lives above this library, so it hands the pass a copy of its connection
// snapshot through this hook (installed at start, cleared at stop; null =
// no server).
struct IdxConnView {
    char addr[80];       // "host:port" of a connected peer, or empty
    char dial_host[80];  // host the slot dials (outbound), or empty
    uint16_t dial_port;  // port the slot dials
    int open;            // socket open
    int handshaked;      // past the version handshake
    int64_t peer_height; // height the peer announced
};
// Copies at most `max` entries into `out`, returns how many.
using IdxConnsFn = int (*)(IdxConnView* out, int max);
void idx_sync_set_conns_source(IdxConnsFn fn);
// Copy of the current snapshot through the hook (0 entries without one).
int idx_sync_conns(IdxConnView* out, int max);
// 1 when the server holds `host` (an open connection whose address is that
// host, or a slot dialing it). For loopback hosts the port must match too,
// since several nodes may share one machine; elsewhere the host alone
// decides. A bracketed IPv6 host is compared without its brackets.
int idx_sync_peer_held(const char* host, uint16_t port);

// ---- options, timing and report of a pass -----------------------------------

// Network deadlines of a pass. Zero fields take the defaults noted here.
// VANTOR_TEST_SYNC_DEADLINE_MS (test aid), when set to X, replaces the batch
// and weigh deadlines by X and caps every single read wait (and the inv
// wait) at X / 10 (at least 20 ms).
struct IdxSyncTiming {
    int64_t inv_wait_ms = 0;         // per round waiting for inv: 10,000
    int64_t batch_deadline_ms = 0;   // whole getdata batch: 600,000
    int64_t batch_read_ms = 0;       // each read of a batch: 15,000
    int64_t weigh_deadline_ms = 0;   // whole branch weigh: 300,000
    int64_t weigh_read_ms = 0;       // each read while weighing: 15,000
};

// Counters of one pass, filled as it runs (valid after it returns).
struct IdxSyncReport {
    int status = 0;
    int64_t start_height = 0;     // cursor after set-up and recovery
    int64_t height = 0;           // cursor at the end
    int64_t blocks_connected = 0; // from the peer (after any reorganisation)
    int64_t staged_folded = 0;    // from the serve store's staging area
    int reorgs = 0;               // rollbacks to a heavier branch
    int rounds = 0;               // getblocks rounds
    int dialed = 0;               // 1 when a peer was chosen
    char peer[80] = {};           // chosen peer as "host:port"
    int64_t peer_height = 0;      // what that peer announced
};

// What one pass may hand to the next in the same process instead of
// rebuilding it from the index: the open index handle (with what its last
// projection wrote), the registry, the price oracle and the epoch mirror.
// A pass takes them only when the index still says what they say (same
// file, same activation, sync and projection at the registry's height), and
// keeps them at its end only when nothing happened that they may not
// reflect: a rollback that failed, a block whose database writes failed, a
// batch that was rolled back, a crash repair, a transaction left open.
// Whoever may change the index behind the passes (a database swap) drops
// them first. One per sync thread; not shared between threads.
struct IdxSyncWarm;
IdxSyncWarm* idx_sync_warm_new();
void idx_sync_warm_free(IdxSyncWarm* w);
// Forgets what was kept: the next pass rebuilds everything from the index.
void idx_sync_warm_drop(IdxSyncWarm* w);
// Passes that started from kept state (statistics and tests).
int64_t idx_sync_warm_taken(const IdxSyncWarm* w);

struct IdxSyncOptions {
    std::string coin;               // "doge", "tbk", "testnet" or "regtest"
    // The row to follow instead of the one `coin` names, which still names
    // the files. Tests use it for a test network whose proof-of-work checks
    // are on. Null: the row `coin` names.
    const CoinProfile* profile = nullptr;
    std::string db;                 // index database path
    std::string peers = "127.0.0.1";  // "auto" or "host[:port],..."
    int64_t activation = -1;        // requested activation; -1: none given
    int ibd_batch = -1;             // -1: idx_sync_batch_blocks / environment
    // Progress lines and the final digest lines. The standalone indexer
    // passes stdout; inside the node (whose stdout carries only its JSON
    // lines) this must be stderr. Null means stderr.
    FILE* out = nullptr;
    // Extra stop word checked beside idx_sync_stop (which every network
    // wait also honours). Null: idx_sync_stop only.
    const std::atomic<int>* stop = nullptr;
    IdxSyncTiming timing;
    IdxSyncReport* report = nullptr;
    // Called for every transaction of every connected block (mempool).
    IdxTxConfirmedFn tx_confirmed = nullptr;
    void* tx_confirmed_user = nullptr;
    // State kept between passes; null: every pass rebuilds it.
    IdxSyncWarm* warm = nullptr;
};

// Pass counters over the life of the process (statistics for status).
extern std::atomic<int64_t> idx_sync_passes;        // passes finished
extern std::atomic<int64_t> idx_sync_blocks_total;  // blocks connected
extern std::atomic<int64_t> idx_sync_reorgs_total;  // reorganisations
extern std::atomic<int> idx_sync_pass_active;       // 1 while a pass runs

// One pass. 0 when it ended normally (idle, caught up, stop word, stop
// height), 1 on a failure (database cannot be opened, no peer, invalid
// block, stalled peer, rollback or commit failure), 2 for an unknown coin.
int idx_sync_run(const IdxSyncOptions& opt);

// Where the "sync" command of indexer_main writes progress and digests:
// stdout unless set. The node sets stderr (its stdout carries JSON lines).
void idx_sync_set_out(FILE* out);
FILE* idx_sync_out();

// Height interval of published snapshots: VANTOR_NODE_SNAPSHOT_INTERVAL when
// it is a positive integer, else 10000.
int64_t idx_snap_interval();

// The command form: argv[0] label, argv[1] "sync", then coin, db, optional
// peers and optional activation; "--stop-height N" (a multiple of the
// snapshot interval) ends the pass exactly at that height. 2 on a usage
// error.
int cmd_sync(int argc, char** argv, FILE* out = stdout);

// ---- building blocks (exposed for the engine, tools and tests) ---------------

// Validates a block for `height` against the index: parse and merkle root,
// proof of work, Digishield difficulty and median time past. On profiles
// without a proof-of-work limit (testnet, regtest) only the parse and the
// merkle root are checked. 1 valid; 0 invalid with the reason in err.
// `pow`, when given, is the verdict of idx_pow_check on these very bytes
// (run ahead for several blocks at once); the result is the same either way.
int block_validate(IndexDb* db, const CoinProfile* coin, int64_t height, const uint8_t* raw,
                   size_t len, char err[128], const PowVerdict* pow = nullptr);

// Weighs a competing branch from a fork point, header by header.
struct BranchWeigh {
    int64_t height = 0;
    Hash256 tip{};
    int64_t time = 0;
    int64_t prev_time = 0;
    uint32_t bits = 0;
    uint8_t work[32] = {};
    uint32_t count = 0;
};
void branch_seed(BranchWeigh* w, const CoinProfile* coin, IndexDb* db, int64_t fork_height,
                 const Hash256& fork_hash);
// A headers payload (count, then records each followed by a tx count).
// Number of headers accepted (>= 1); 0 for an empty or unreadable count;
// -1 for a bad branch with the reason in err. On profiles without a
// proof-of-work limit the proof and difficulty checks are skipped. The
// proof of work of the page's headers is checked in batches; `ahead` may
// hold checks already run for these bytes (else the call runs its own).
int branch_weigh(BranchWeigh* w, const CoinProfile* coin, const uint8_t* payload, size_t len,
                 char err[160], PowAhead* ahead = nullptr);

// getblocks locator from the index for a tip at `height` (hashes in wire
// order, at most 33).
void idx_sync_locator(IndexDb* db, const CoinProfile* coin, int64_t height, const Hash256& tip,
                      std::vector<Hash256>* out);

// Splits "host[:port]" / "[v6]:port": the port is taken only when all
// characters after the last colon are digits (and, for an unbracketed host,
// there is exactly one colon). Brackets are stripped from the host.
// 1 on success, 0 for an empty host or one that does not fit.
int idx_sync_split_peer(const char* entry, uint16_t default_port, char* host, size_t host_cap,
                        uint16_t* port);
// Cuts a comma list to at most `max` characters without cutting an entry:
// the whole list when it fits, else up to the last comma that fits (empty
// when even the first entry is too long).
std::string idx_sync_seeds_fit(const char* seeds, size_t max);
