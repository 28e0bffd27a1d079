/*
 * Forwards every indexer store call through one function table held in an atomic pointer. The
 * table is installed or removed with idx_serve_link_set and read afresh on each call. A null
 * store, or a missing table, never reaches the table and gets fixed answers instead: begin 0,
 * commit 1, tip -1, stage_next 0, stage_pending 0. Opening needs only the table, so without one
 * idx_ss_open yields a null store and every later call takes those defaults.
 */
#include "indexer/serve_link.h"

#include <atomic>

namespace {
std::atomic<const IdxServeLink*> g_link{nullptr};

// The store is checked first, so a null store yields no table even when one is installed.
const IdxServeLink* live(ServeStore* st) { return st ? g_link.load() : nullptr; }
}  // namespace

void idx_serve_link_set(const IdxServeLink* link) { g_link.store(link); }
const IdxServeLink* idx_serve_link() { return g_link.load(); }

ServeStore* idx_ss_open(const std::string& index_path, const char* coin) {
    const IdxServeLink* l = g_link.load();
    return l ? l->open(index_path, coin) : nullptr;
}

void idx_ss_close(ServeStore* st) {
    if (const IdxServeLink* l = live(st)) l->close(st);
}

void idx_ss_put(ServeStore* st, int64_t height, const uint8_t hash[32], const uint8_t hdr[80],
                const uint8_t* raw, size_t raw_len, int64_t win_height) {
    if (const IdxServeLink* l = live(st)) l->put(st, height, hash, hdr, raw, raw_len, win_height);
}

int idx_ss_begin(ServeStore* st) {
    const IdxServeLink* l = live(st);
    return l ? l->begin(st) : 0;
}

int idx_ss_commit(ServeStore* st) {
    const IdxServeLink* l = live(st);
    return l ? l->commit(st) : 1;
}

void idx_ss_rollback(ServeStore* st) {
    if (const IdxServeLink* l = live(st)) l->rollback(st);
}

void idx_ss_prune_above(ServeStore* st, int64_t height) {
    if (const IdxServeLink* l = live(st)) l->prune_above(st, height);
}

int64_t idx_ss_tip(ServeStore* st) {
    const IdxServeLink* l = live(st);
    return l ? l->tip(st) : -1;
}

int idx_ss_stage_next(ServeStore* st, const uint8_t prev[32], Hash256* hash, std::vector<uint8_t>* raw) {
    const IdxServeLink* l = live(st);
    return l ? l->stage_next(st, prev, hash, raw) : 0;
}

int64_t idx_ss_stage_pending(ServeStore* st) {
    const IdxServeLink* l = live(st);
    return l ? l->stage_pending(st) : 0;
}

void idx_ss_stage_del(ServeStore* st, const uint8_t hash[32]) {
    if (const IdxServeLink* l = live(st)) l->stage_del(st, hash);
}
