// Fast sync: serve names from a snapshot at once, then earn trust in it.
//
// At start the node may import a snapshot, from a local directory (source
// "bundled") or downloaded through a signed index (source "downloaded"), and
// serve it as "trusted". With verification on, a verifier process (this same
// program, --verify-child) syncs an independent index from the coin's start
// up to the snapshot height and compares the registry fingerprints:
// agreement makes the snapshot "verified"; disagreement ("mismatch") lets the
// full sync win: the verifier follows on to the chain tip and its database
// is swapped into the live one under a paused engine. Optionally the
// controller looks for a newer snapshot far enough ahead, has the peers prove
// its tip with a header walk, downloads, imports and swaps it in.
//
// The position is kept in "<coin dir>/fastsync-state" so that a restart
// resumes where the node stopped. The controller runs on its own thread; the
// status cycle reads only a published copy, taken under a mutex.
//
// Coin names here are chain profile names ("doge", "tbk", "testnet",
// "regtest"): a node following a development chain imports and verifies that
// chain's snapshots.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "fastsync/snapshot.h"

struct FastSyncState {
    std::string coin;        // chain profile name
    std::string coin_dir;    // <data>/<coin>
    std::string live_db;     // the node's index database
    std::string verify_db;   // "<coin dir>/<coin>-verify.db"
    std::string state_file;  // "<coin dir>/fastsync-state"
    std::string seeds;       // for the children; "auto" when none
    std::string exe;         // the node's own program
    int verify = 0;          // --snapshot-verify
    int enabled = 0;

    std::string state = "none";     // none, trusted, verified, mismatch
    std::string serving = "full";   // full, snapshot
    std::string source = "none";    // none, bundled, downloaded, downloaded-unsigned
    std::string phase = "idle";     // idle, verify, tip
    int64_t snapshot_height = 0;
    int64_t mismatch_height = 0;
    int64_t verified_height = 0;    // last height a full sync proved
    int64_t verify_from = 0;        // verified height at the last import
    std::string snapshot_tip, snapshot_sha256, snapshot_digest, snapshot_ecmh;

    int64_t full_height = 0;        // the verify database's position
    std::string full_tip;
    int64_t full_target = 0;

    // The verifier process.
    long child_pid = -1;
    bool child_running = false;
    bool child_finished = false;
    int child_exit = 0;
    double next_spawn = 0;          // monotonic seconds
    int ibd_batch = 0;              // handed to the verifier (0: off)

    // Refetch settings.
    std::string url, pubkey, ca_file;
    double check_s = 3600;
    int64_t behind = 10000;
    bool refetch = false;
    double next_check = 0;
    double backoff = 0;
    std::string refetch_msg;        // outcome of the last refetch step

    // Diagnostics ("vantor-node: ..." lines); standard error when null.
    FILE* log = nullptr;
    // Last "verify db at" pair logged, so a waiting step does not repeat it
    // every second.
    int64_t logged_wait_at = -1;
};

// The swap of a database into the live one: node_swap in the node.
using VtSwapFn = std::function<int(const char* live, const char* src, char* msg, size_t size)>;

// ---- state and its file -------------------------------------------------------

void vt_fs_init(FastSyncState* s, const char* coin, const char* coin_dir, const char* live_db, const char* seeds,
                const char* exe, int verify);
// 1 when a state file was read (and the controller is enabled).
int vt_fs_load(FastSyncState* s);
// Applies a state file's text: 1 when it begins with "fastsync 1". Keys that
// are missing or whose value does not have the key's form keep their values.
int vt_fs_parse(FastSyncState* s, const char* text, size_t len);
// Writes the state file whole (temporary file, flush, rename). 1/0.
int vt_fs_save(const FastSyncState* s);
// The state file's text.
std::string vt_fs_render(const FastSyncState* s);

// Refetch settings from the URL, pinned key, CA file and the environment
// (VANTOR_NODE_SNAPSHOT_CHECK_S, _REFETCH, _BEHIND).
void vt_fs_set_fetch(FastSyncState* s, const char* url, const char* key, double now, const char* ca_file = nullptr);

// Start-up import: 0 nothing imported, 1 local snapshot, 2 downloaded.
int vt_fs_boot(FastSyncState* s, const char* snapdir, const char* pin, const char* url, const char* key, int enabled);
// Records an import, with the values the import proved from the copied
// bytes, and saves.
void vt_fs_imported(FastSyncState* s, const SnapManifestFields& proven, const char* sha256, const char* source);

// The source of a snapshot downloaded without a pinned key: only the
// server's word stands behind it, so it is verified by a full sync whether
// or not verification was asked for, and the namespace does not count as
// synced until then.
constexpr const char* VT_FS_SOURCE_UNSIGNED = "downloaded-unsigned";
// Whether imports are verified: asked for, or the snapshot is unsigned.
bool vt_fs_verifying(const FastSyncState* s);

// ---- controller steps -----------------------------------------------------------

void vt_fs_tick(FastSyncState* s, const VtSwapFn& swap, double now);
void vt_fs_refetch_tick(FastSyncState* s, const VtSwapFn& swap, double now);
// 0 only while a mismatched snapshot is still being served.
int vt_fs_blocks_synced(const FastSyncState* s);
// The status fragment (empty when not enabled); the count written, at most
// size - 1.
int vt_fs_status_json(const FastSyncState* s, char* buf, size_t size);
// Ends a running verifier (exit code 2).
void vt_fs_stop(FastSyncState* s);

// The verifier process's body (--verify-child): exit status 0 at the stop
// height (or level with the chain tip for stop height 0), 2 when stopped.
int vt_fs_child_main(const char* coin, const char* db, const char* seeds, int64_t stop_height);

// ---- database swap ----------------------------------------------------------------

// Replaces the live database's contents by the source's, table by table, in
// one transaction: the live peers, watch and utxos rows, and the meta rows
// onchain_magic and peer_height, are kept; `magic` (two bytes, optional) is
// stamped. On failure nothing changes. 1/0 with the message.
int vt_snap_swap(const char* live, const char* src, const uint8_t* magic, const std::atomic<int>* stop, char* msg,
                 size_t size);
// Test aid: the next N swaps fail after their first table was copied (the
// node reads VANTOR_TEST_SWAP_FAIL). Shows that a failure changes nothing.
extern std::atomic<int> vt_snap_swap_fail_tests;
// Empties the serve store beside the live database.
void vt_snap_serve_reset(const char* live, const char* coin);

// ---- the process's controller ------------------------------------------------------

// One controller per process. Init, load, set_fetch and boot run on the main
// thread before the controller thread starts.
FastSyncState* vt_fs_global();
// Publishes a copy of the state and starts the thread. False when it cannot
// start.
bool vt_fs_thread_start(VtSwapFn swap);
// Raises the quit flag and vt_snap_stop and joins the thread.
void vt_fs_thread_quit();
// Under the fast-sync mutex: the fragment of the published copy and whether
// its blocks count as synced.
int vt_fs_published_status(char* buf, size_t size, int* blocks_synced);
// Copies the state to the published copy (under the mutex).
void vt_fs_publish();
