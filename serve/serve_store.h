// Serve store: the small SQLite file that holds what the chain-port server
// hands to coin peers (the header of every connected block and the raw bytes
// of the newest 289 blocks) and what mesh peers hand to the node (a staging
// area of at most 32 not-yet-connected blocks, none older than an hour
// relative to the newest).
//
// Each thread opens its own handle on the same file (WAL, 5000 ms busy
// time-out). Every operation accepts a null handle and then does nothing;
// reads report "not found". Database errors are not reported: a read that
// cannot run reports "not found" and a write is skipped.
//
// A merged-mined block's header is stored whole: the 80-byte header followed
// by its AuxPoW section, so that served headers carry their proof.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/hash.h"
#include "indexer/serve_link.h"
#include "platform/sqlite_util.h"

constexpr int64_t SERVE_WINDOW_SPAN = 288;   // window keeps heights >= last - 288
constexpr int64_t SERVE_STAGE_MAX_AGE = 3600;

struct ServeStore {
    SqlDb conn;
    // Statements are prepared on first use and kept for the handle's life;
    // declared after the connection so they are finalised first.
    SqlStmt stmts[24];
};
using ServeStorePtr = std::unique_ptr<ServeStore>;

// "<dir of index_path>/serve-<coin>.db", or "serve-<coin>.db" when the index
// path has no directory part.
std::string serve_store_path(const std::string& index_path, const char* coin);

ServeStorePtr serve_store_open(const std::string& path);
void serve_store_close(ServeStorePtr& st);

// Records a connected block: its header at `height` (taken whole from the raw
// block when it carries an AuxPoW section and the raw block starts with
// `hdr`), the raw block in the window at `win_height`, and prunes the window
// below win_height - 288.
void serve_store_put(ServeStore* st, int64_t height, const uint8_t hash[32], const uint8_t hdr[80],
                     const uint8_t* raw, size_t raw_len, int64_t win_height);

// 1 when a transaction was opened (only outside one).
int serve_store_begin(ServeStore* st);
// 1 on success or when nothing is open.
int serve_store_commit(ServeStore* st);
void serve_store_rollback(ServeStore* st);

// Removes headers and window rows above `height` (before a new branch).
void serve_store_prune_above(ServeStore* st, int64_t height);
// Highest header height, or -1.
int64_t serve_store_tip(ServeStore* st);
// Height of the first of `count` 32-byte hashes (in the given order) that is
// a stored header, or -1.
int64_t serve_store_locate(ServeStore* st, const uint8_t* hashes, size_t count);

// Up to `limit` stored headers above `height`, ascending, written back to
// back (80 bytes each, more for a merged-mined header); stops before a header
// that would not fit `cap` and at a stored header that is not well formed.
// Returns the bytes written; *count (if given) the number of headers.
size_t serve_store_headers_from(ServeStore* st, int64_t height, uint8_t* out, size_t cap, int limit,
                                int* count);
// The same, each header followed by a zero transaction count: the entries of
// a `headers` payload (the caller writes the compact count before them).
size_t serve_store_headers_wire_from(ServeStore* st, int64_t height, uint8_t* out, size_t cap,
                                     int limit, int* count);

// 1 when the hash is a stored header or a staged block.
int serve_store_have(ServeStore* st, const uint8_t hash[32]);

// Stages a block received from a peer; 1 when a new row was inserted. Then
// drops rows older than now - 3600 and all but the newest 32.
int serve_store_stage_put(ServeStore* st, const uint8_t hash[32], const uint8_t prev[32],
                          const uint8_t* raw, size_t len, int64_t now);
// A staged block whose parent is `prev`: 1 with its hash and a copy of its
// bytes, or 0.
int serve_store_stage_next(ServeStore* st, const uint8_t prev[32], Hash256* hash,
                           std::vector<uint8_t>* raw);
// Staged blocks whose hash is not yet a stored header.
int64_t serve_store_stage_pending(ServeStore* st);
void serve_store_stage_del(ServeStore* st, const uint8_t hash[32]);

// 1 with the header hash at `height`.
int serve_store_hash_at(ServeStore* st, int64_t height, Hash256* out);
// Lowest window height, or -1.
int64_t serve_store_win_floor(ServeStore* st);
// Up to `limit` header hashes above `height` (32 bytes each, ascending) into
// out (room for limit x 32 bytes); returns how many.
int serve_store_hashes_from(ServeStore* st, int64_t height, uint8_t* out, int limit);
// 1 with a copy of the raw block whose header hash is `hash`, when its height
// is still in the window.
int serve_store_block(ServeStore* st, const uint8_t hash[32], std::vector<uint8_t>* raw);

// This store as the indexer reaches it; installed with idx_serve_link_set by
// every program that runs the sync driver or connects blocks with a store.
const IdxServeLink* serve_store_link();
