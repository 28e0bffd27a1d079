// Snapshots from a plain web server: the signed index "latest.json", its
// strict check, the download procedure that leaves a verified snapshot
// directory, and the operator's side (key generation and publishing).
//
// Server layout under a base URL B: B/latest.json, B/<height>/MANIFEST and
// B/<height>/state.db. The index wraps a payload text; with a pinned
// Ed25519 key the payload must carry a valid signature over
// VT_SNAP_SIGN_DOMAIN followed by the payload text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

constexpr size_t VT_INDEX_MAX = 65536;
constexpr size_t VT_PAYLOAD_MAX = 16383;
constexpr const char* VT_INDEX_FORMAT = "halvik-snapshot-index/1";
// Domain separation of the signed message; signers and checkers share it.
constexpr const char* VT_SNAP_SIGN_DOMAIN = "vantor-node snapshot index v1\n";
constexpr size_t VT_SIGNED_MAX = 16499;

struct IndexRecord {
    int64_t height = 0;
    char sha256[65] = {};
    char tip[65] = {};
    char state_digest[65] = {};
    char state_ecmh[65] = {};
    int64_t size = 0;      // files.state.db.size
    char path[800] = {};   // the verified snapshot directory after a download
};

// A pinned key: 64 hex digits or base64 (at most 60 characters), exactly 32
// bytes either way. 1 with the key.
int vt_fs_parse_pubkey(const char* text, uint8_t out[32]);

// Checks an index text strictly (JSON object, integer and string forms,
// escapes, lengths) against the coin, the pinned key (null or empty: none),
// the minimum height and the height interval. 1 with the record filled.
int vt_fs_index_check(const char* text, size_t len, const char* coin, const char* pubkey, int64_t min_height,
                      int64_t interval, IndexRecord* out, char* msg, size_t size);

// Fetches B/latest.json, checks it, fetches the snapshot it names into
// "<dir>/<height>" and checks size, SHA-256 and MANIFEST against the index.
// 1 with rec->path set; the caller imports it (pin: rec->sha256) and cleans
// it up. Certificates of https:// servers are checked unless a key is
// pinned (`ca_file`: the trust anchors, else the system store); plain
// http:// without a key warns on `warn` (standard error when null).
int vt_fs_download(const char* base_url, const char* pubkey, const char* coin, const char* dl_dir,
                   int64_t min_height, IndexRecord* rec, char* msg, size_t size, const char* ca_file = nullptr,
                   FILE* warn = nullptr);
// Fetches B/<height>/MANIFEST (at most 4096 bytes) and B/<height>/state.db
// (exactly `expect_size` bytes at most) into `dir`, which is made anew.
// `sha256_out` (optional) receives the digest of the state.db bytes.
int vt_snap_fetch_into(const char* base_url, int64_t height, const char* dir, int64_t expect_size, char* msg,
                       size_t size, bool verify_tls = true, const char* ca_file = nullptr,
                       uint8_t* sha256_out = nullptr);
// Deletes state.db and MANIFEST of a snapshot directory and the directory.
void vt_snap_cleanup(const char* dir);

// "<base>/<rest>" with exactly one '/' between them.
std::string vt_snap_url(const char* base, const std::string& rest);

// ---- operator side -----------------------------------------------------------

// Writes a new Ed25519 private key (PEM, mode 0600; an existing file is
// refused) and prints its public key. Status 0, 1 on failure.
int vt_snap_keygen(const char* key_path, FILE* out, FILE* err);
// Lays out <outdir>/<height>/{MANIFEST,state.db} and a signed
// <outdir>/latest.json for the snapshot directory. The height must be a
// multiple of the snapshot interval, and state.db must reproduce its
// MANIFEST. Status 0, 1 on failure, 2 on usage.
int vt_snap_publish(const char* snapdir, const char* outdir, const char* key_path, FILE* out, FILE* err);
