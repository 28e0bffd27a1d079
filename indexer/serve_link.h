// The store of served headers, recent blocks and staged blocks, as the sync
// driver and block connection use it. The chain-port server owns that store;
// the indexer reaches it only through this table, which a program installs
// once at start (before any sync runs), so that the indexer knows nothing of
// the server. Without a table the sync runs with no store: nothing is handed
// off, nothing is staged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chain/hash.h"

struct ServeStore;  // opaque here

// The store keeps at most this many staged blocks.
constexpr int SERVE_STAGE_MAX = 32;

struct IdxServeLink {
    // "serve-<coin>.db" beside the index database; null when it cannot open.
    ServeStore* (*open)(const std::string& index_path, const char* coin);
    void (*close)(ServeStore* st);
    void (*put)(ServeStore* st, int64_t height, const uint8_t hash[32], const uint8_t hdr[80],
                const uint8_t* raw, size_t raw_len, int64_t win_height);
    int (*begin)(ServeStore* st);       // 1 when a transaction was opened
    int (*commit)(ServeStore* st);      // 1 on success or when nothing is open
    void (*rollback)(ServeStore* st);
    void (*prune_above)(ServeStore* st, int64_t height);
    int64_t (*tip)(ServeStore* st);     // -1 when empty
    int (*stage_next)(ServeStore* st, const uint8_t prev[32], Hash256* hash, std::vector<uint8_t>* raw);
    int64_t (*stage_pending)(ServeStore* st);
    void (*stage_del)(ServeStore* st, const uint8_t hash[32]);
};

// Installs the table (null removes it). The table must outlive every sync.
void idx_serve_link_set(const IdxServeLink* link);
const IdxServeLink* idx_serve_link();

// The calls the indexer makes; each is harmless with a null store or without
// a table, answering as an empty store would.
ServeStore* idx_ss_open(const std::string& index_path, const char* coin);
void idx_ss_close(ServeStore* st);
void idx_ss_put(ServeStore* st, int64_t height, const uint8_t hash[32], const uint8_t hdr[80],
                const uint8_t* raw, size_t raw_len, int64_t win_height);
int idx_ss_begin(ServeStore* st);
int idx_ss_commit(ServeStore* st);
void idx_ss_rollback(ServeStore* st);
void idx_ss_prune_above(ServeStore* st, int64_t height);
int64_t idx_ss_tip(ServeStore* st);
int idx_ss_stage_next(ServeStore* st, const uint8_t prev[32], Hash256* hash, std::vector<uint8_t>* raw);
int64_t idx_ss_stage_pending(ServeStore* st);
void idx_ss_stage_del(ServeStore* st, const uint8_t hash[32]);

// Owns one opened store for the sync driver.
class IdxServeHandle {
public:
    IdxServeHandle() = default;
    ~IdxServeHandle() { reset(); }
    IdxServeHandle(const IdxServeHandle&) = delete;
    IdxServeHandle& operator=(const IdxServeHandle&) = delete;
    void reset(ServeStore* st = nullptr) {
        idx_ss_close(st_);
        st_ = st;
    }
    ServeStore* get() const { return st_; }
    explicit operator bool() const { return st_ != nullptr; }

private:
    ServeStore* st_ = nullptr;
};
