// Private helpers shared by the registry's translation units: the lookup
// accelerators kept beside the public arrays, and row maintenance that keeps
// them exact. Nothing here decides an outcome; every result is the one a
// linear scan over the arrays would give.
#pragma once

#include <cstdlib>
#include <cstring>

#include "registry/registry.h"

namespace smi {

constexpr uint32_t NONE = 0xFFFFFFFFu;
constexpr uint32_t UNLINKED = 0xFFFFFFFEu;

[[noreturn]] void out_of_memory();
// Asks for huge pages behind a large array: lookups at millions of names jump
// around arrays of hundreds of megabytes, and address translation misses
// would otherwise dominate. Advice only; the contents are unaffected.
void advise_huge(void* p, size_t bytes);

// Grows a malloc'ed array of trivially copyable T to hold at least `need`
// entries (16 at first, then doubling). Large blocks come from realloc, which
// the C library can move by remapping instead of copying.
template <class T>
void grow(T** a, size_t* cap, size_t need) {
    if (need <= *cap) return;
    size_t c = *cap ? *cap : 16;
    while (c < need) c *= 2;
    void* p = std::realloc(static_cast<void*>(*a), c * sizeof(T));
    if (!p) out_of_memory();
    *a = static_cast<T*>(p);
    *cap = c;
    advise_huge(p, c * sizeof(T));
}

uint32_t hash_bytes(const void* p, size_t n);

// Open addressing with linear probing. A slot holds (32-bit hash << 32) |
// (position + 1); 0 marks an empty slot. Keys are never stored: equality is
// decided by the caller, who reads the key from the array at that position.
struct PosTable {
    uint64_t* slot = nullptr;
    size_t cap = 0;  // power of two
    size_t count = 0;
};

void pt_free(PosTable* t);
void pt_clear(PosTable* t);
void pt_insert(PosTable* t, uint32_t h, uint32_t pos);
// Removes the entry (h, pos); returns 0 if absent.
int pt_erase(PosTable* t, uint32_t h, uint32_t pos);
// Re-points the entry (h, from) at `to`.
void pt_repos(PosTable* t, uint32_t h, uint32_t from, uint32_t to);

// Calls fn(pos) for each entry with hash h until fn returns true; returns
// the position fn accepted, or NONE.
template <class Fn>
uint32_t pt_find(const PosTable* t, uint32_t h, Fn fn) {
    if (!t->count) return NONE;
    size_t mask = t->cap - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        uint64_t s = t->slot[i];
        if (!s) return NONE;
        if (static_cast<uint32_t>(s >> 32) == h) {
            uint32_t pos = static_cast<uint32_t>(s) - 1;
            if (fn(pos)) return pos;
        }
    }
}
// Visits every entry with hash h (the whole probe run).
template <class Fn>
void pt_each(const PosTable* t, uint32_t h, Fn fn) {
    if (!t->count) return;
    size_t mask = t->cap - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        uint64_t s = t->slot[i];
        if (!s) return;
        if (static_cast<uint32_t>(s >> 32) == h) fn(static_cast<uint32_t>(s) - 1);
    }
}

// Indexed binary min-heap of positions; slot_of[pos] is the entry's index
// (NONE when absent). Only the set of entries at or below a key is ever
// used, never their order, so ties need no rule.
struct HeapEnt {
    int64_t key;
    uint32_t pos;
};
struct IdxHeap {
    HeapEnt* a = nullptr;
    size_t n = 0, cap = 0;
};
void heap_free(IdxHeap* h);
void heap_set(IdxHeap* h, uint32_t* slot_of, uint32_t pos, int64_t key);  // insert or re-key
void heap_del(IdxHeap* h, uint32_t* slot_of, uint32_t pos);
// Pops the top entry (caller checked n > 0).
HeapEnt heap_pop(IdxHeap* h, uint32_t* slot_of);
// The entry at `from` now lives at `to` (to's own entry was removed first).
void heap_repos(IdxHeap* h, uint32_t* slot_of, uint32_t from, uint32_t to);

// Neighbours in the holder list (NONE at the ends; UNLINKED when the row is
// in no list).
struct HLink {
    uint32_t prev;
    uint32_t next;
};

}  // namespace smi

struct RegistryIndex {
    smi::PosTable name_tab;
    size_t dup_names = 0;  // rows added under a name already present (loaders only)
    uint32_t* row_slot = nullptr;  // per row: its entry in name_heap
    smi::HLink* links = nullptr;   // per row: holder list neighbours
    size_t cap_rows = 0;
    smi::IdxHeap name_heap;  // key: earliest time the start-of-block step may act on the row
    smi::PosTable holder_tab;  // holder hash -> first row of its list
    uint32_t* pending = nullptr;  // rows added by hand, not yet linked to their holder
    size_t n_pending = 0, cap_pending = 0;

    smi::PosTable commit_tab;  // commitment bytes (duplicates allowed)
    // Commitments wait for expiry in one of two places. Appends normally come
    // in chain-time order and go to a queue (expired ones are its front);
    // any that arrives earlier than the queue's last goes to a heap instead.
    uint32_t* commit_slot = nullptr;   // per commitment: its heap entry, or NONE
    uint32_t* commit_qslot = nullptr;  // per commitment: its queue index, or NONE
    size_t cap_commit_slot = 0;
    smi::IdxHeap commit_heap;  // key: commit_time
    uint32_t* cq = nullptr;    // commitment positions; NONE marks a removed entry
    size_t cq_head = 0, cq_n = 0, cq_cap = 0;
    int64_t cq_last_time = 0;

    smi::PosTable mark_tab;
    smi::PosTable scratch_tab;

    // How many entries the accelerators cover; a mismatch with the arrays
    // means they were changed by hand, and everything is rebuilt.
    size_t seen_names = 0, seen_commits = 0, seen_marks = 0, seen_scratch = 0;
};

namespace smi {

// Byte-string order of names.
inline int name_cmp(const char* a, size_t al, const char* b, size_t bl) {
    int c = std::memcmp(a, b, al < bl ? al : bl);
    if (c) return c;
    return al < bl ? -1 : (al > bl ? 1 : 0);
}
inline bool hash_eq(const Hash160& a, const Hash160& b) {
    return std::memcmp(a.data(), b.data(), 20) == 0;
}

// Brings the accelerators in line with the arrays (hand-added rows, counts
// changed behind our back). Every public entry point calls it first.
void sync(Registry* r);

uint32_t add_row(Registry* r, const void* name, size_t len);  // zeroed row, indexed
void remove_at(Registry* r, uint32_t pos);
// Call before / after changing a row's owner, seller or st.
void holder_unlink(Registry* r, uint32_t pos);
void holder_link(Registry* r, uint32_t pos);
// Call after changing a row's lease or market expiries or st. A key that
// only grew is left early: the start-of-block step looks at the row then and
// files it again, which is cheaper than moving it down the heap every time.
void rekey(Registry* r, uint32_t pos);

int64_t find_name(Registry* r, const void* name, size_t len);
// Row positions with holder == actor, sorted by name.
size_t collect_owned(Registry* r, const Hash160& actor, uint32_t** out);
// Water-fills over the rows at `pos`. With `refile` each row is rekeyed
// afterwards (needed when its lease was reset first); a renewal only makes
// leases longer, and an early key is harmless, so it leaves the keys alone.
void waterfill_pos(Registry* r, int64_t now, int64_t rate, int64_t amount, const uint32_t* pos,
                   size_t count, bool refile);

int64_t mark_height(Registry* r, const Hash160& owner);  // 0 when none
void bump_mark(Registry* r, const Hash160& owner, int64_t height);
void commit_add(Registry* r, const uint8_t commitment[32], int64_t height, uint32_t tx_index,
                int64_t time);
// Calls fn(position) for every commitment equal to `c`.
template <class Fn>
void commits_equal(Registry* r, const uint8_t c[32], Fn fn);

ScratchEntry* scratch_find(Registry* r, const char* name, size_t len);
void scratch_put(Registry* r, const char* name, size_t len, int64_t commit_height,
                 uint32_t commit_tx_index, const Hash160& claimant);

// Zeroes every market field and returns the row to OWNED (owner unchanged).
inline void clear_market(NameRow* n) {
    n->st = OWNED;
    std::memset(n->seller.data(), 0, 20);
    n->seller_type = 0;
    n->price = 0;
    n->offer_expiry = 0;
    std::memset(n->buyer.data(), 0, 20);
    n->burn_leg = 0;
    n->pay_leg = 0;
    n->reserve_expiry = 0;
}

// Holder of a row for the owned list: owner when OWNED, seller in the
// market states, nobody for a state outside 0..3.
inline const Hash160* holder_of(const NameRow* n) {
    if (n->st == OWNED) return &n->owner;
    if (n->st <= RESERVED) return &n->seller;
    return nullptr;
}

// Guard check: 1 when the guard height g is acceptable at height h.
int guard_ok(Registry* r, const Hash160& actor, uint64_t g, int64_t h);
inline int bit_set(const Carrier* k, size_t j) {
    size_t byte = j / 8;
    if (byte >= k->bitmap_len) return 0;
    return (k->bitmap[byte] >> (j % 8)) & 1;
}

template <class Fn>
void commits_equal(Registry* r, const uint8_t c[32], Fn fn) {
    pt_each(&r->ix->commit_tab, hash_bytes(c, 32), [&](uint32_t p) {
        if (std::memcmp(r->commits[p].commitment, c, 32) == 0) fn(p);
    });
}

}  // namespace smi
