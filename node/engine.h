// The chain engine: one background thread that keeps the coin's index
// database following the chain by running sync passes back to back, and the
// status the node's main loop reads from it (heights, pass counters, peer
// counts, the oracle rate and a fee quote).
//
// There is one engine per process: the sync pass keeps process-wide state.
// The fast-sync controller pauses the engine while it swaps the database
// contents under it, and resumes it afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "node/status.h"
#include "platform/app_instance.h"

struct IndexDb;
struct IdxSyncOptions;

constexpr size_t ENGINE_COIN_MAX = 15;
constexpr size_t ENGINE_PATH_MAX = 511;
constexpr size_t ENGINE_SEEDS_MAX = 63;
constexpr size_t ENGINE_AGENT_MAX = 127;
constexpr const char* ENGINE_DEFAULT_AGENT = "/orbalt-desktop:0.2.3/";

// Fee quote bounds and the subsidy the quote assumes, in koinu.
constexpr int64_t ENGINE_FEE_FLOOR = 100000;
constexpr int64_t ENGINE_FEE_CEIL = 10000000;
constexpr int64_t ENGINE_FEE_SUBSIDY = 1000000000000LL;
constexpr int ENGINE_FEE_WINDOW = 144;     // newest blocks considered
constexpr int64_t ENGINE_FEE_TX_BYTES = 480;  // the transaction quoted

// ---- lifecycle ----------------------------------------------------------------

// Starts the engine for an instance: the chain followed is the instance's
// (or the development chain, node_chain_profile), seeds default to the row's
// list, the user agent is the row's. Null when the row or path is null, the
// engine already runs, or the thread cannot start; else a non-null handle
// (the coin code followed).
const char* engine_start_inst(const AppInstance* row, const char* db_path, const char* seeds);

// Copies the texts into the engine (null reads as empty; a null or empty
// agent becomes ENGINE_DEFAULT_AGENT; seeds are cut to ENGINE_SEEDS_MAX
// characters at an entry boundary) and starts the sync thread. 1 on success,
// 0 when the engine already runs or the thread cannot be created.
int engine_spawn(const char* coin, const char* db_path, const char* seeds, const char* agent);

// Asks the sync thread to park (a running pass is told to return). Waits up
// to timeout_ms in 50 ms checks. 1 when parked: the engine then stays idle
// until engine_resume. 0 otherwise (the request is withdrawn).
int engine_pause(int timeout_ms);
// Lets a parked thread go on; it starts a new pass at once.
void engine_resume();
// Makes the next engine_status recompute activation, rate and fee (after the
// database contents changed under the engine).
void engine_cache_reset();
// Stops the thread (a running pass returns), joins it and closes the status
// handle. Safe when the engine never started; a stopped engine can start
// again.
void engine_stop();

// ---- status ---------------------------------------------------------------------

void engine_status(EngineStatus* out);

// Rows of the peers table (known) and those whose agent starts with the peer
// mark (ours). With max > 0 and a list, up to max peer addresses are listed
// too; returns the number listed. Counts stay 0 when the database cannot be
// opened.
int engine_peers(std::vector<std::string>* list, int max, int* known, int* ours);

// ---- oracle rate ------------------------------------------------------------------

// The oracle rate for the block after the index's height, carried from one
// status call to the next: blocks the index gained are added and blocks of a
// branch it left are taken back (noticed by the stored hash of the newest
// block held), so a status line costs the same at height 10 and at height
// 5 million. For the same blocks it equals a rebuild of the oracle from the
// whole blocks table.
struct EngineRate;
EngineRate* engine_rate_new();
void engine_rate_free(EngineRate* r);
// Forgets everything held (the database was replaced under the reader).
void engine_rate_clear(EngineRate* r);
// The rate for height + 1 from the index's blocks at or below `height`.
int64_t engine_rate_update(EngineRate* r, IndexDb* db, int64_t height);

// ---- fee quote ------------------------------------------------------------------

// Quote from the newest ENGINE_FEE_WINDOW blocks at or below height.
// ENGINE_FEE_FLOOR when the blocks cannot be read.
int64_t fee_quote_at(IndexDb* db, int64_t height);
// Upper quartile of the per-byte fees (coinbase above subsidy over block
// size) of the first min(count, ENGINE_FEE_WINDOW) blocks, times
// ENGINE_FEE_TX_BYTES, clamped to the bounds. Fewer than four blocks with
// fees quote the floor.
int64_t fee_estimate(const int64_t* coinbase, const int64_t* bytes, int count, int64_t subsidy);

// ---- pacing and wiring ------------------------------------------------------------

// How the sync thread paces itself. Defaults: three 1 s steps before the
// first pass; between passes up to 20 rounds of 10 slices of 100 ms, a round
// ending early when the wake counter changed; 50 ms steps while parked.
struct EnginePacing {
    int start_steps = 3;
    int start_step_ms = 1000;
    int wait_rounds = 20;
    int wait_slices = 10;
    int slice_ms = 100;
    int park_ms = 50;
};

// What the engine calls out to. Empty members take the defaults: the
// indexer's sync pass, and no wake counter.
struct EngineHooks {
    // One sync pass; returns its status.
    std::function<int(const IdxSyncOptions&)> pass;
    // A counter that changes whenever new block data was staged for the next
    // pass (the chain-port server's stage sequence).
    std::function<uint64_t()> wake_seq;
    // Where one-time advice for the operator goes (default: standard error).
    std::function<void(const std::string&)> notice;
    EnginePacing pacing;
};

// The advice given once when no pass has reached any peer: the seeds are
// placeholders or unreachable. Names the seeds in use.
std::string engine_no_peers_advice(const std::string& seeds);

// Installs hooks for the next engine_spawn (null restores the defaults).
// Only while the engine is stopped.
void engine_set_hooks(const EngineHooks* hooks);
