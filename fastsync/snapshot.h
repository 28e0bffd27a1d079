// Snapshots of the index database: a directory holding `state.db` (a
// canonical SQLite image of the index with the node-local tables emptied)
// and `MANIFEST` (coin, height, tip and the two registry fingerprints the
// state must reproduce). Trust comes from a pin, the SHA-256 of the whole
// `state.db` file; export is canonical so that two exporters with the same
// SQLite version produce the same bytes and hence the same pin.
//
// Operations: export (snapshot-export), import (idx_snapshot_import: copy
// while hashing, check, stamp, rename; never over an existing database),
// offline verification (snapshot-verify) and the header walk that proves a
// run of headers from the coin's starting block to the snapshot tip.
//
// Results: 1 success, 0 refusal; messages go into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "chain/hash.h"

struct CoinProfile;

constexpr size_t SNAP_MANIFEST_MAX = 4096;
constexpr size_t SNAP_READ_FILE_MAX = 256u << 20;  // whole-file reads
constexpr const char* SNAP_MANIFEST_HEAD = "orbalt-snapshot 1\n";

// ---- MANIFEST -----------------------------------------------------------------

// A MANIFEST read into memory (at most SNAP_MANIFEST_MAX bytes). Lookups are
// by key, so the field order does not matter.
struct SnapManifest {
    std::string text;
};
// 1 when the file is readable and within the size cap.
int snap_manifest_read(const std::string& path, SnapManifest* out);
// 1 when the text begins with the format line.
int snap_manifest_header_ok(const SnapManifest& m);
// The value of the first line that begins with "<key> " (to the end of the
// line, which ends at LF or CR). A value longer than `max_len` counts as
// missing. 1 with the value, else 0.
int snap_field(const std::string& text, const char* key, size_t max_len, std::string* out);

// The fields every snapshot needs, with their size limits applied.
struct SnapManifestFields {
    std::string coin, height_text, tip, state_digest, state_ecmh;
    int64_t height = 0;
    bool has_sqlite_version = false;
    std::string sqlite_version;
};
// 1 when the header is right and coin, height (a decimal), tip, state_digest
// and state_ecmh are present.
int snap_manifest_fields(const SnapManifest& m, SnapManifestFields* out);

// ---- digests and pins -----------------------------------------------------------

// Height, tip (stored byte order), activation and the two registry
// fingerprints (64 lower-case hex digits each) of an index database. 1 when
// it has a synced height.
// With `kept_from`, the multiset commitment kept beside that index (see
// idx_ecmh_kept) stands in for summing the registry when it was kept for
// exactly this database's projected block; otherwise it is computed.
int snap_digests(const char* coin, const std::string& db_path, int64_t* height, Hash256* tip,
                 int64_t* activation, std::string* digest_hex, std::string* ecmh_hex,
                 const std::string* kept_from = nullptr);
// The same with the tip as hex of the stored bytes.
int idx_snap_db_digests(const char* coin, const std::string& db_path, int64_t* height,
                        std::string* tip_hex, std::string* digest_hex, std::string* ecmh_hex);
// Streams the file through SHA-256 in 64 KiB reads: 1 with the digest (and
// the size when wanted).
int idx_snap_file_sha256(const std::string& path, uint8_t out[32], int64_t* size);
// 64 hex digits (either case) to 32 bytes: 1, else 0.
int idx_snap_parse_pin(const char* text, uint8_t out[32]);
// The pin in force: the one supplied (there is no built-in default), or null.
const char* idx_snap_effective_pin(const char* supplied);
// 1 with "sha256 pin matches", else 0 with the reason.
int idx_snap_pin_check(const std::string& state_path, const char* pin, char* msg, size_t size);

// ---- import ---------------------------------------------------------------------

// Copies the snapshot's state.db beside the target while hashing, checks the
// copy against the pin, the MANIFEST against the copy, stamps the coin's
// on-chain magic and renames the copy into place. Refuses (0) to touch an
// existing target; a refusal leaves no file behind. SQLite version notes go
// to `notes` (standard error when null). `proven` (optional) receives the
// coin, height, tip and fingerprints as computed from the copied bytes,
// so that nobody need read the MANIFEST again (it may have changed since).
int idx_snapshot_import(const char* coin, const std::string& snapdir, const std::string& target,
                        const char* pin, char* msg, size_t size, FILE* notes = nullptr,
                        SnapManifestFields* proven = nullptr);

// ---- header walk ----------------------------------------------------------------

struct HeaderWalk {
    int64_t height = 0;
    Hash256 tip{};         // wire order
    uint32_t bits = 0;
    int64_t time = 0;
    int64_t prev_time = 0;
    uint32_t chain[2] = {0, 0};  // proof-of-work limit (compact), AuxPoW chain id
    int pow = 0;                 // 1: proof of work and difficulty are verified
    uint8_t work[32] = {};       // accumulated, little-endian
    int64_t count = 0;           // headers walked
};
// A walk from the profile's starting block.
void idx_snap_walk_start(HeaderWalk* w, const CoinProfile* coin);
// Walks pages of headers (compact count, then headers each followed by a
// zero transaction count) to the end of the input. Every header must link
// to the walk's tip; with proof of work on, each must carry valid proof of
// work and the Digishield bits. A header takes 80 bytes plus its merged
// mining section when its version says so, whether or not proof of work is
// checked. 1 when every header was accepted; else 0 with the reason (the
// walk keeps the headers accepted before the failure).
int idx_snap_walk(HeaderWalk* w, const uint8_t* data, size_t len, char* msg, size_t size);

// ---- helpers shared by the commands ---------------------------------------------

// Whole file into `out`, at most `cap` bytes: 1, or 0 when unreadable or
// larger.
int snap_read_file(const std::string& path, std::string* out, size_t cap = SNAP_READ_FILE_MAX);
// Copies state.db into a fresh private (0700) scratch directory under TMPDIR
// or /tmp and returns the copy's path ("" on failure); the caller removes
// it, with its directory, by snap_scratch_remove.
std::string snap_scratch_copy(const std::string& src);
void snap_scratch_remove(const std::string& path);
// Removes "-wal", "-shm", "-journal" and the kept commitment (".ecmh")
// beside a database path, and the file.
void snap_remove_db_files(const std::string& path);
// 64 lower-case hex digits.
std::string snap_hex32(const uint8_t in[32]);
