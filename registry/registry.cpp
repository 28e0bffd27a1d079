// Registry state, its lookup accelerators and block folding.
//
// The public arrays are the state; everything in RegistryIndex is derived from
// them and only makes lookups and expiries cheap at millions of names. Every
// result must be the one a linear scan over the arrays gives, and the arrays
// must change exactly as the plain algorithms change them (appends, removal by
// moving the last entry into the hole), because checkpoints write them in
// array order.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "registry/registry_internal.h"

using namespace smi;

// ---------------------------------------------------------------------------
// Tables and heaps

namespace smi {

void out_of_memory() {
    // Each allocation failure in the shown code ends here, and the process stops rather than
    // continuing with arrays and index out of step.
    std::fputs("state: out of memory while folding the registry\n", stderr);
    std::abort();
}

// Only blocks of at least four 2 MiB pages get the advice, and only over the whole pages inside
// them: b rounds the start up and e rounds the end down. For example, p = 0x100000 with 9 MiB
// gives the range 0x200000 to 0xA00000. The madvise result is not checked.
void advise_huge(void* p, size_t bytes) {
    constexpr uintptr_t kHuge = 2u << 20;
    if (bytes < 4 * kHuge) return;
    uintptr_t b = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

uint32_t hash_bytes(const void* p, size_t n) {
    // Fixed seed: lookups must behave the same on every run. Results never
    // depend on it, only probe lengths do.
    const uint8_t* b = static_cast<const uint8_t*>(p);
    // The length is folded into the starting value, so inputs of different lengths start from
    // different states. The loop takes 8-byte words, and the 0 to 7 leftover bytes go into a
    // zero-filled word for the final mix.
    uint64_t h = 0x243f6a8885a308d3ull ^ (n * 0x9e3779b97f4a7c15ull);
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, b, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 29;
        b += 8;
        n -= 8;
    }
    uint64_t w = 0;
    std::memcpy(&w, b, n);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

// Leaves the table with no storage and a zero count, which pt_locate treats as empty and pt_insert
// grows from.
void pt_free(PosTable* t) {
    std::free(t->slot);
    *t = PosTable{};
}

void pt_clear(PosTable* t) {
    // Above 4096 slots the storage is freed, so the next insert starts again at 16 slots. Smaller
    // tables keep their storage and only have their slots zeroed.
    if (t->cap > 4096) {
        pt_free(t);
    } else if (t->cap) {
        std::memset(t->slot, 0, t->cap * sizeof(uint64_t));
        t->count = 0;
    }
}

static void pt_place(uint64_t* slot, size_t mask, uint64_t v) {
    // Each slot packs the hash in the high 32 bits and pos + 1 in the low ones, so a used slot is
    // never zero, even for hash 0 and row 0. Probing is linear from the hash's home slot. The load
    // bound in pt_insert guarantees an empty slot exists.
    size_t i = static_cast<uint32_t>(v >> 32) & mask;
    while (slot[i]) i = (i + 1) & mask;
    slot[i] = v;
}

void pt_insert(PosTable* t, uint32_t h, uint32_t pos) {
    // Load stays at or below 0.7 so probe runs stay short.
    if ((t->count + 1) * 10 > t->cap * 7) {
        size_t nc = t->cap ? t->cap * 2 : 16;
        uint64_t* ns = static_cast<uint64_t*>(std::calloc(nc, sizeof(uint64_t)));
        if (!ns) out_of_memory();
        advise_huge(ns, nc * sizeof(uint64_t));
        // Every entry is placed again because its home slot depends on the mask, which changed.
        for (size_t i = 0; i < t->cap; i++)
            if (t->slot[i]) pt_place(ns, nc - 1, t->slot[i]);
        std::free(t->slot);
        t->slot = ns;
        t->cap = nc;
    }
    pt_place(t->slot, t->cap - 1, (static_cast<uint64_t>(h) << 32) | (static_cast<uint64_t>(pos) + 1));
    t->count++;
}

static size_t pt_locate(const PosTable* t, uint32_t h, uint32_t pos) {
    // Looks for the exact (hash, pos) pair and stops at the first empty slot, which is where the
    // run from its home ends. It returns SIZE_MAX when the pair is absent or the table is empty.
    if (!t->count) return SIZE_MAX;
    uint64_t want = (static_cast<uint64_t>(h) << 32) | (static_cast<uint64_t>(pos) + 1);
    size_t mask = t->cap - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        if (!t->slot[i]) return SIZE_MAX;
        if (t->slot[i] == want) return i;
    }
}

int pt_erase(PosTable* t, uint32_t h, uint32_t pos) {
    size_t i = pt_locate(t, h, pos);
    if (i == SIZE_MAX) return 0;
    size_t mask = t->cap - 1;
    // Backward-shift deletion keeps every run contiguous without tombstones.
    size_t j = i;
    for (;;) {
        j = (j + 1) & mask;
        uint64_t s = t->slot[j];
        if (!s) break;
        size_t home = static_cast<uint32_t>(s >> 32) & mask;
        // An entry at j may stay only if its home lies cyclically in (i, j]; otherwise it moves
        // into the hole at i and stays reachable. With mask 7, i = 6 and j = 1, home 7 stays while
        // home 5 moves to slot 6.
        bool stays = (i <= j) ? (home > i && home <= j) : (home > i || home <= j);
        if (!stays) {
            t->slot[i] = s;
            i = j;
        }
    }
    t->slot[i] = 0;
    t->count--;
    return 1;
}

void pt_repos(PosTable* t, uint32_t h, uint32_t from, uint32_t to) {
    size_t i = pt_locate(t, h, from);
    if (i == SIZE_MAX) return;
    // The hash is unchanged, so the entry keeps its place in the probe run and only the stored
    // position changes.
    t->slot[i] = (static_cast<uint64_t>(h) << 32) | (static_cast<uint64_t>(to) + 1);
}

void heap_free(IdxHeap* h) {
    std::free(h->a);
    *h = IdxHeap{};
}

static void sift_up(IdxHeap* h, uint32_t* so, size_t i) {
    // The heap keeps the smallest key at index 0, and every move writes the entry's new index into
    // so[pos]. so is the reverse map heap_del and heap_set rely on. Equal keys stop the climb.
    HeapEnt e = h->a[i];
    while (i > 0) {
        size_t p = (i - 1) / 2;
        if (h->a[p].key <= e.key) break;
        h->a[i] = h->a[p];
        so[h->a[i].pos] = static_cast<uint32_t>(i);
        i = p;
    }
    h->a[i] = e;
    so[e.pos] = static_cast<uint32_t>(i);
}

static void sift_down(IdxHeap* h, uint32_t* so, size_t i) {
    HeapEnt e = h->a[i];
    for (;;) {
        size_t l = 2 * i + 1;
        if (l >= h->n) break;
        size_t c = (l + 1 < h->n && h->a[l + 1].key < h->a[l].key) ? l + 1 : l;
        if (h->a[c].key >= e.key) break;
        h->a[i] = h->a[c];
        so[h->a[i].pos] = static_cast<uint32_t>(i);
        i = c;
    }
    h->a[i] = e;
    so[e.pos] = static_cast<uint32_t>(i);
}

void heap_set(IdxHeap* h, uint32_t* so, uint32_t pos, int64_t key) {
    // A row with no heap slot is appended and sifted up. Otherwise the key changes in place and
    // sifts toward the side it moved; an unchanged key moves nothing.
    uint32_t i = so[pos];
    if (i == NONE) {
        grow(&h->a, &h->cap, h->n + 1);
        h->a[h->n] = HeapEnt{key, pos};
        h->n++;
        sift_up(h, so, h->n - 1);
        return;
    }
    int64_t old = h->a[i].key;
    h->a[i].key = key;
    if (key < old)
        sift_up(h, so, i);
    else if (key > old)
        sift_down(h, so, i);
}

void heap_del(IdxHeap* h, uint32_t* so, uint32_t pos) {
    uint32_t i = so[pos];
    if (i == NONE) return;
    so[pos] = NONE;
    // The last entry fills the hole and may be smaller than its new parent or larger than its
    // children, so both sifts run. sift_up reads so[moved] afresh because sift_down may have moved
    // the entry.
    h->n--;
    if (i == h->n) return;
    h->a[i] = h->a[h->n];
    uint32_t moved = h->a[i].pos;
    so[moved] = i;
    sift_down(h, so, i);
    sift_up(h, so, so[moved]);
}

HeapEnt heap_pop(IdxHeap* h, uint32_t* so) {
    // Requires a non-empty heap: index 0 is read without a check.
    HeapEnt top = h->a[0];
    heap_del(h, so, top.pos);
    return top;
}

void heap_repos(IdxHeap* h, uint32_t* so, uint32_t from, uint32_t to) {
    // Moves heap membership from row index from to row index to without touching keys or order.
    // The caller must already have removed to from the heap, as remove_at does, or that entry
    // would lose its slot.
    uint32_t i = so[from];
    so[from] = NONE;
    so[to] = i;
    if (i != NONE) h->a[i].pos = to;
}

// ---------------------------------------------------------------------------
// Name rows

static uint32_t name_hash(const NameRow* n) {
    // Reads at most SM_NAME_MAX bytes, whatever name_len holds.
    return hash_bytes(n->name, std::min<size_t>(n->name_len, SM_NAME_MAX));
}

static int64_t row_key(const NameRow* n) {
    // The key is the earliest time the row can change. For a listed row with lease expiry 1000 and
    // offer expiry 800 it is 800. For a reserved row it is the earlier of lease and reservation
    // end.
    int64_t k = n->lease_expiry;
    if (n->st == RESERVED)
        k = std::min(k, n->reserve_expiry);
    else if (n->st == LISTED || n->st == OFFERED)
        k = std::min(k, n->offer_expiry);
    return k;
}

void rekey(Registry* r, uint32_t pos) {
    RegistryIndex* x = r->ix;
    int64_t k = row_key(&r->names[pos]);
    uint32_t s = x->row_slot[pos];
    // Keys are only ever lowered here. A heap key already at or below the new one stays, so the
    // row may come up in sm_preblock early; sm_preblock finds nothing due and rekeys it then.
    if (s != NONE && x->name_heap.a[s].key <= k) return;
    heap_set(&x->name_heap, x->row_slot, pos, k);
}

static uint32_t holder_head(Registry* r, const Hash160& h, uint32_t hh) {
    // The table maps a holder hash to the head of that holder's list. The predicate compares
    // actual holders, because different holders can share a hash.
    return pt_find(&r->ix->holder_tab, hh, [&](uint32_t p) {
        const Hash160* o = holder_of(&r->names[p]);
        return o && hash_eq(*o, h);
    });
}

void holder_link(Registry* r, uint32_t pos) {
    RegistryIndex* x = r->ix;
    // Rows already in a list, and rows holder_of gives no holder, are left alone. A new row
    // becomes the head, and the holder's table entry is repointed from the old head to it.
    if (x->links[pos].prev != UNLINKED) return;
    const Hash160* h = holder_of(&r->names[pos]);
    if (!h) return;
    uint32_t hh = hash_bytes(h->data(), 20);
    uint32_t head = holder_head(r, *h, hh);
    x->links[pos].prev = NONE;
    if (head == NONE) {
        x->links[pos].next = NONE;
        pt_insert(&x->holder_tab, hh, pos);
    } else {
        x->links[pos].next = head;
        x->links[head].prev = pos;
        pt_repos(&x->holder_tab, hh, head, pos);
    }
}

void holder_unlink(Registry* r, uint32_t pos) {
    RegistryIndex* x = r->ix;
    HLink l = x->links[pos];
    // The head's table entry is found by hashing holder_of, so this must run while the row still
    // names the holder it was linked under. That is why the market code unlinks before changing
    // owner or market fields.
    if (l.prev == UNLINKED) return;
    if (l.prev != NONE) {
        x->links[l.prev].next = l.next;
    } else {
        uint32_t hh = hash_bytes(holder_of(&r->names[pos])->data(), 20);
        if (l.next != NONE)
            pt_repos(&x->holder_tab, hh, pos, l.next);
        else
            pt_erase(&x->holder_tab, hh, pos);
    }
    if (l.next != NONE) x->links[l.next].prev = l.prev;
    x->links[pos] = HLink{UNLINKED, UNLINKED};
}

uint32_t add_row(Registry* r, const void* name, size_t len) {
    RegistryIndex* x = r->ix;
    grow(&r->names, &r->cap_names, r->n_names + 1);
    // row_slot and links are sized to the names array's capacity rather than its count, so they
    // only grow when names itself grew.
    if (r->n_names + 1 > x->cap_rows) {
        size_t c = r->cap_names;
        void* a = std::realloc(x->row_slot, c * sizeof(uint32_t));
        if (!a) out_of_memory();
        x->row_slot = static_cast<uint32_t*>(a);
        void* b = std::realloc(x->links, c * sizeof(HLink));
        if (!b) out_of_memory();
        x->links = static_cast<HLink*>(b);
        x->cap_rows = c;
        advise_huge(a, c * sizeof(uint32_t));
        advise_huge(b, c * sizeof(HLink));
    }
    uint32_t pos = static_cast<uint32_t>(r->n_names);
    NameRow* n = &r->names[pos];
    std::memset(n, 0, sizeof(*n));
    std::memcpy(n->name, name, len);
    n->name_len = static_cast<uint8_t>(len);
    r->n_names++;
    // seen_names moves with n_names on every change made through the index. sync can therefore
    // tell an outside change by a mismatched count.
    x->seen_names++;
    x->row_slot[pos] = NONE;
    x->links[pos] = HLink{UNLINKED, UNLINKED};
    pt_insert(&x->name_tab, name_hash(n), pos);
    // The row enters the expiry heap when the caller rekeys it, once its
    // lease is known (entering with a zero lease would sift it to the top
    // and straight back down).
    return pos;
}

void remove_at(Registry* r, uint32_t pos) {
    // Swap-with-last removal: the row at pos leaves every index first. Then each index entry of
    // the last row (name table, heap slot, holder neighbours or table head) is repointed to pos
    // before the row itself is copied there.
    RegistryIndex* x = r->ix;
    uint32_t last = static_cast<uint32_t>(r->n_names - 1);
    holder_unlink(r, pos);
    heap_del(&x->name_heap, x->row_slot, pos);
    pt_erase(&x->name_tab, name_hash(&r->names[pos]), pos);
    if (pos != last) {
        NameRow* m = &r->names[last];
        pt_repos(&x->name_tab, name_hash(m), last, pos);
        heap_repos(&x->name_heap, x->row_slot, last, pos);
        HLink l = x->links[last];
        if (l.prev != UNLINKED) {
            if (l.prev != NONE)
                x->links[l.prev].next = pos;
            else
                pt_repos(&x->holder_tab, hash_bytes(holder_of(m)->data(), 20), last, pos);
            if (l.next != NONE) x->links[l.next].prev = pos;
        }
        x->links[pos] = l;
        r->names[pos] = *m;
    }
    r->n_names--;
    x->seen_names--;
}

int64_t find_name(Registry* r, const void* name, size_t len) {
    // Null, empty or overlong names return -1 without probing. Without duplicates, the first table
    // match is the only one.
    if (!name || len < 1 || len > SM_NAME_MAX) return -1;
    RegistryIndex* x = r->ix;
    uint32_t h = hash_bytes(name, len);
    auto eq = [&](uint32_t p) {
        const NameRow* n = &r->names[p];
        return n->name_len == len && std::memcmp(n->name, name, len) == 0;
    };
    if (!x->dup_names) {
        uint32_t p = pt_find(&x->name_tab, h, eq);
        return p == NONE ? -1 : static_cast<int64_t>(p);
    }
    // Rows sharing a name exist (only loaders can make them): the first in
    // array order answers, as a scan would.
    int64_t best = -1;
    // Every row with this hash is checked so that the lowest matching position wins, whatever
    // order the probe run holds them in.
    pt_each(&x->name_tab, h, [&](uint32_t p) {
        if (eq(p) && (best < 0 || p < best)) best = p;
    });
    return best;
}

size_t collect_owned(Registry* r, const Hash160& actor, uint32_t** out) {
    *out = nullptr;
    RegistryIndex* x = r->ix;
    uint32_t hh = hash_bytes(actor.data(), 20);
    uint32_t head = holder_head(r, actor, hh);
    size_t n = 0, cap = 0;
    uint32_t* v = nullptr;
    for (uint32_t p = head; p != NONE; p = x->links[p].next) {
        grow(&v, &cap, n + 1);
        v[n++] = p;
    }
    std::sort(v, v + n, [&](uint32_t a, uint32_t b) {
        const NameRow* na = &r->names[a];
        const NameRow* nb = &r->names[b];
        int c = name_cmp(na->name, na->name_len, nb->name, nb->name_len);
        return c ? c < 0 : a < b;
    });
    *out = v;
    return n;
}

// ---------------------------------------------------------------------------
// Commitments, marks, scratch

static uint32_t commit_hash(const CommitRecord* c) { return hash_bytes(c->commitment, 32); }

static void remove_commit_at(Registry* r, uint32_t pos) {
    // Swap-with-last as in remove_at. A queued commitment leaves NONE in its queue cell rather
    // than shifting the queue, so the queue indices held in commit_qslot stay valid.
    RegistryIndex* x = r->ix;
    uint32_t last = static_cast<uint32_t>(r->n_commits - 1);
    heap_del(&x->commit_heap, x->commit_slot, pos);
    if (x->commit_qslot[pos] != NONE) {
        x->cq[x->commit_qslot[pos]] = NONE;
        x->commit_qslot[pos] = NONE;
    }
    pt_erase(&x->commit_tab, commit_hash(&r->commits[pos]), pos);
    if (pos != last) {
        pt_repos(&x->commit_tab, commit_hash(&r->commits[last]), last, pos);
        heap_repos(&x->commit_heap, x->commit_slot, last, pos);
        uint32_t q = x->commit_qslot[last];
        x->commit_qslot[last] = NONE;
        x->commit_qslot[pos] = q;
        if (q != NONE) x->cq[q] = pos;
        r->commits[pos] = r->commits[last];
    }
    r->n_commits--;
    x->seen_commits--;
}

static void queue_reset(RegistryIndex* x) {
    x->cq_head = x->cq_n = 0;
}

// Drops the consumed front of the queue once it outweighs the rest.
static void queue_compact(RegistryIndex* x) {
    // Once every queued cell is consumed, the queue simply restarts empty.
    if (x->cq_head == x->cq_n) {
        queue_reset(x);
        return;
    }
    // Compaction runs only when at least 4096 cells are consumed and they are at least half the
    // queue. For example, head 5000 and n 9000 move 4000 cells to the front and renumber their
    // commit_qslot entries.
    if (x->cq_head < 4096 || x->cq_head * 2 < x->cq_n) return;
    size_t n = x->cq_n - x->cq_head;
    std::memmove(x->cq, x->cq + x->cq_head, n * sizeof(uint32_t));
    for (size_t i = 0; i < n; i++)
        if (x->cq[i] != NONE) x->commit_qslot[x->cq[i]] = static_cast<uint32_t>(i);
    x->cq_head = 0;
    x->cq_n = n;
}

static void index_commit(Registry* r, uint32_t pos) {
    RegistryIndex* x = r->ix;
    // Both slot arrays are kept at least as long as the commitments array's capacity, so later
    // appends within that capacity need no realloc here.
    size_t need = std::max(r->cap_commits, static_cast<size_t>(pos) + 1);
    if (x->cap_commit_slot < need) {
        void* a = std::realloc(x->commit_slot, need * sizeof(uint32_t));
        void* b = a ? std::realloc(x->commit_qslot, need * sizeof(uint32_t)) : nullptr;
        if (!a || !b) out_of_memory();
        x->commit_slot = static_cast<uint32_t*>(a);
        x->commit_qslot = static_cast<uint32_t*>(b);
        x->cap_commit_slot = need;
    }
    x->commit_slot[pos] = NONE;
    x->commit_qslot[pos] = NONE;
    pt_insert(&x->commit_tab, commit_hash(&r->commits[pos]), pos);
    int64_t t = r->commits[pos].commit_time;
    // Commitments arriving in non-decreasing time join the FIFO queue. One earlier than the
    // queue's latest goes to the heap instead. The queue stays time-ordered, so sm_preblock can
    // stop at its first commitment that is not stale.
    if (x->cq_head == x->cq_n || t >= x->cq_last_time) {
        grow(&x->cq, &x->cq_cap, x->cq_n + 1);
        x->cq[x->cq_n] = pos;
        x->commit_qslot[pos] = static_cast<uint32_t>(x->cq_n);
        x->cq_n++;
        x->cq_last_time = t;
    } else {
        heap_set(&x->commit_heap, x->commit_slot, pos, t);
    }
}

void commit_add(Registry* r, const uint8_t commitment[32], int64_t height, uint32_t tx_index,
                int64_t time) {
    // The record is appended, counted in both n_commits and seen_commits so sync sees no outside
    // change, and then indexed.
    grow(&r->commits, &r->cap_commits, r->n_commits + 1);
    uint32_t pos = static_cast<uint32_t>(r->n_commits);
    CommitRecord* c = &r->commits[pos];
    std::memcpy(c->commitment, commitment, 32);
    c->commit_height = height;
    c->tx_index = tx_index;
    c->commit_time = time;
    r->n_commits++;
    r->ix->seen_commits++;
    index_commit(r, pos);
}

static uint32_t mark_find(Registry* r, const Hash160& owner) {
    return pt_find(&r->ix->mark_tab, hash_bytes(owner.data(), 20),
                   [&](uint32_t p) { return hash_eq(r->marks[p].owner, owner); });
}

int64_t mark_height(Registry* r, const Hash160& owner) {
    uint32_t p = mark_find(r, owner);
    // An owner with no mark answers 0.
    return p == NONE ? 0 : r->marks[p].height;
}

// A mark only ever rises: a lower or equal height leaves it unchanged. An unknown owner gets a new
// mark appended and entered in the table.
void bump_mark(Registry* r, const Hash160& owner, int64_t height) {
    uint32_t p = mark_find(r, owner);
    if (p != NONE) {
        if (r->marks[p].height < height) r->marks[p].height = height;
        return;
    }
    grow(&r->marks, &r->cap_marks, r->n_marks + 1);
    p = static_cast<uint32_t>(r->n_marks++);
    r->ix->seen_marks++;
    r->marks[p].owner = owner;
    r->marks[p].height = height;
    pt_insert(&r->ix->mark_tab, hash_bytes(owner.data(), 20), p);
}

ScratchEntry* scratch_find(Registry* r, const char* name, size_t len) {
    uint32_t p = pt_find(&r->ix->scratch_tab, hash_bytes(name, len), [&](uint32_t q) {
        const ScratchEntry* e = &r->scratch[q];
        return e->name_len == len && std::memcmp(e->name, name, len) == 0;
    });
    return p == NONE ? nullptr : &r->scratch[p];
}

void scratch_put(Registry* r, const char* name, size_t len, int64_t commit_height,
                 uint32_t commit_tx_index, const Hash160& claimant) {
    // An existing entry for the name is overwritten, so the last put for a name wins. A new one is
    // appended zeroed before its fields are set.
    ScratchEntry* e = scratch_find(r, name, len);
    if (!e) {
        grow(&r->scratch, &r->cap_scratch, r->n_scratch + 1);
        uint32_t pos = static_cast<uint32_t>(r->n_scratch++);
        r->ix->seen_scratch++;
        e = &r->scratch[pos];
        std::memset(e, 0, sizeof(*e));
        std::memcpy(e->name, name, len);
        e->name_len = static_cast<uint8_t>(len);
        pt_insert(&r->ix->scratch_tab, hash_bytes(name, len), pos);
    }
    e->commit_height = commit_height;
    e->commit_tx_index = commit_tx_index;
    e->claimant = claimant;
}

// ---------------------------------------------------------------------------
// Keeping the accelerators in line with the arrays

static void rebuild(Registry* r) {
    // Every table and heap is rebuilt from the arrays in array order. For repeated names, owners
    // or scratch names, the first entry is therefore the one lookups find.
    RegistryIndex* x = r->ix;
    pt_free(&x->name_tab);
    pt_free(&x->holder_tab);
    pt_free(&x->commit_tab);
    pt_free(&x->mark_tab);
    pt_free(&x->scratch_tab);
    heap_free(&x->name_heap);
    heap_free(&x->commit_heap);
    x->n_pending = 0;
    x->dup_names = 0;

    size_t cn = std::max(r->cap_names, r->n_names);
    if (x->cap_rows < cn) {
        void* a = std::realloc(x->row_slot, cn * sizeof(uint32_t));
        void* b = a ? std::realloc(x->links, cn * sizeof(HLink)) : nullptr;
        if (!a || !b) out_of_memory();
        x->row_slot = static_cast<uint32_t*>(a);
        x->links = static_cast<HLink*>(b);
        x->cap_rows = cn;
    }
    for (size_t i = 0; i < r->n_names; i++) {
        uint32_t pos = static_cast<uint32_t>(i);
        NameRow* n = &r->names[i];
        // Row i is looked up before its own insert, so a hit means an earlier row has the same
        // name. Once dup_names is non-zero, find_name switches to its full-run path.
        if (find_name(r, n->name, n->name_len) >= 0) x->dup_names++;
        pt_insert(&x->name_tab, name_hash(n), pos);
        x->row_slot[i] = NONE;
        x->links[i] = HLink{UNLINKED, UNLINKED};
        // row_slot was just set to NONE, so rekey inserts the row into the heap with its full key.
        rekey(r, pos);
        holder_link(r, pos);
    }
    x->seen_names = r->n_names;

    // The queue starts empty, so commitments re-enter in array order. Those out of time order at
    // that point go to the heap.
    queue_reset(x);
    for (size_t i = 0; i < r->n_commits; i++) index_commit(r, static_cast<uint32_t>(i));
    x->seen_commits = r->n_commits;

    // A repeated owner or scratch name keeps its first entry, which is the
    // one a scan finds.
    for (size_t i = 0; i < r->n_marks; i++)
        if (mark_find(r, r->marks[i].owner) == NONE)
            pt_insert(&x->mark_tab, hash_bytes(r->marks[i].owner.data(), 20), static_cast<uint32_t>(i));
    x->seen_marks = r->n_marks;
    for (size_t i = 0; i < r->n_scratch; i++) {
        const ScratchEntry* e = &r->scratch[i];
        // Entries with out-of-range name lengths stay in the array but cannot be found.
        if (e->name_len < 1 || e->name_len > SM_NAME_MAX) continue;
        if (!scratch_find(r, e->name, e->name_len))
            pt_insert(&x->scratch_tab, hash_bytes(e->name, e->name_len), static_cast<uint32_t>(i));
    }
    x->seen_scratch = r->n_scratch;
}

void sync(Registry* r) {
    RegistryIndex* x = r->ix;
    // Any count that differs from what the index last saw means the arrays changed outside these
    // functions, and everything is rebuilt. Otherwise only rows handed out by sm_add_name are
    // indexed. Pending positions past the current count are skipped.
    if (x->seen_names != r->n_names || x->seen_commits != r->n_commits ||
        x->seen_marks != r->n_marks || x->seen_scratch != r->n_scratch) {
        rebuild(r);
        return;
    }
    for (size_t i = 0; i < x->n_pending; i++) {
        uint32_t p = x->pending[i];
        if (p >= r->n_names) continue;
        rekey(r, p);
        holder_link(r, p);
    }
    x->n_pending = 0;
}

int guard_ok(Registry* r, const Hash160& actor, uint64_t g, int64_t h) {
    // The guard must lie between the actor's last mark and the current height, and no more than
    // SM_GUARD_WINDOW below it. With mark 100, height 150 and window 20, guards 130 to 150 pass,
    // 125 fails the window and 160 fails the height.
    int64_t m = mark_height(r, actor);
    __int128 gg = static_cast<__int128>(g);
    if (gg < m || gg > h) return 0;
    if (static_cast<__int128>(h) - gg > SM_GUARD_WINDOW) return 0;
    return 1;
}

}  // namespace smi

// ---------------------------------------------------------------------------
// Public registry interface

Registry* sm_new(int64_t activation) {
    // calloc leaves every count and pointer zero, so the first sync sees matching counts and needs
    // no rebuild.
    Registry* r = static_cast<Registry*>(std::calloc(1, sizeof(Registry)));
    if (!r) out_of_memory();
    r->activation = activation;
    r->ix = new RegistryIndex();
    return r;
}

void sm_free(Registry* r) {
    if (!r) return;
    RegistryIndex* x = r->ix;
    if (x) {
        pt_free(&x->name_tab);
        pt_free(&x->holder_tab);
        pt_free(&x->commit_tab);
        pt_free(&x->mark_tab);
        pt_free(&x->scratch_tab);
        heap_free(&x->name_heap);
        heap_free(&x->commit_heap);
        std::free(x->row_slot);
        std::free(x->links);
        std::free(x->pending);
        std::free(x->commit_slot);
        std::free(x->commit_qslot);
        std::free(x->cq);
        delete x;
    }
    std::free(r->names);
    std::free(r->commits);
    std::free(r->marks);
    std::free(r->scratch);
    std::free(r);
}

void sm_reindex(Registry* r) { rebuild(r); }

int64_t sm_find_name(Registry* r, const void* name, size_t len) {
    sync(r);
    return find_name(r, name, len);
}

NameRow* sm_lookup(Registry* r, const void* name, size_t len) {
    int64_t p = sm_find_name(r, name, len);
    return p < 0 ? nullptr : &r->names[p];
}

NameRow* sm_add_name(Registry* r, const void* name, size_t len) {
    if (!name || len < 1 || len > SM_NAME_MAX) return nullptr;
    sync(r);
    // A name may be added twice; the duplicate is counted so lookups take the first row. The row
    // goes on the pending list because its owner and lease are not filled until the caller writes
    // them.
    bool dup = find_name(r, name, len) >= 0;
    uint32_t pos = add_row(r, name, len);
    if (dup) r->ix->dup_names++;
    // The caller fills the row after this returns; its holder and expiry are
    // picked up at the next entry point.
    RegistryIndex* x = r->ix;
    grow(&x->pending, &x->cap_pending, x->n_pending + 1);
    x->pending[x->n_pending++] = pos;
    return &r->names[pos];
}

void sm_remove_name(Registry* r, NameRow* row) {
    sync(r);
    // Only pointers into the live rows are accepted. The check comes after sync, against the
    // current array.
    if (!row || row < r->names || row >= r->names + r->n_names) return;
    remove_at(r, static_cast<uint32_t>(row - r->names));
}

void sm_commit_add(Registry* r, const uint8_t commitment[32], int64_t height, uint32_t tx_index,
                   int64_t time) {
    sync(r);
    commit_add(r, commitment, height, tx_index, time);
}

int64_t sm_last_mutation(Registry* r, const Hash160& owner) {
    sync(r);
    return mark_height(r, owner);
}

void sm_bump_mutation(Registry* r, const Hash160& owner, int64_t height) {
    sync(r);
    bump_mark(r, owner, height);
}

size_t sm_collect_owned(Registry* r, const Hash160& actor, uint32_t** out) {
    sync(r);
    return collect_owned(r, actor, out);
}

// ---------------------------------------------------------------------------
// Lease arithmetic

// Amounts and rates arrive as signed values; a negative amount buys nothing
// and a rate below 1 prices like 1, so no product or quotient can wrap.
static unsigned __int128 amount_u(int64_t amount) {
    // Negative or zero amounts count as zero, and rates below 1 count as 1, so the products and
    // quotients below stay positive and cannot divide by zero.
    return amount > 0 ? static_cast<unsigned __int128>(amount) : 0;
}
static unsigned __int128 rate_u(int64_t rate) {
    return rate > 0 ? static_cast<unsigned __int128>(rate) : 1;
}

int sm_lease_covers_day(int64_t amount, int64_t rate) {
    // A day is covered when amount * SM_NAME_QUANTUM reaches rate * SM_DAY, both sides in 128
    // bits.
    return amount_u(amount) * SM_NAME_QUANTUM >= rate_u(rate) * SM_DAY ? 1 : 0;
}

namespace {

// Small lists stay on the stack; renewals of whole portfolios go to the heap.
template <class T>
struct Scratch {
    T small[32];
    std::vector<T> big;
    T* p;
    explicit Scratch(size_t n) : p(small) {
        if (n > 32) {
            big.resize(n);
            p = big.data();
        }
    }
};

void waterfill_rows(int64_t now, int64_t rate, int64_t amount, NameRow** rows, size_t count) {
    // days is the whole number of days the amount buys. Each row's room is the whole days left
    // before its remaining lease reaches MAX_LEASE; an already lapsed lease counts as zero
    // remaining.
    if (!count) return;
    unsigned __int128 days = amount_u(amount) * SM_NAME_QUANTUM / (rate_u(rate) * SM_DAY);
    auto room_of = [now](const NameRow* n) -> int64_t {
        __int128 remaining = static_cast<__int128>(n->lease_expiry) - now;
        if (remaining < 0) remaining = 0;
        __int128 headroom = MAX_LEASE - remaining;
        return headroom > 0 ? static_cast<int64_t>(headroom / SM_DAY) : 0;
    };
    auto extend = [](NameRow* n, int64_t grant) {
        __int128 e = static_cast<__int128>(n->lease_expiry) + static_cast<__int128>(grant) * SM_DAY;
        n->lease_expiry = e > INT64_MAX ? INT64_MAX : static_cast<int64_t>(e);
    };
    if (count == 1) {
        int64_t room = room_of(rows[0]);
        int64_t grant = days >= static_cast<unsigned __int128>(room) ? room : static_cast<int64_t>(days);
        if (grant) extend(rows[0], grant);
        return;
    }

    Scratch<NameRow*> v(count);
    std::copy(rows, rows + count, v.p);
    // Sorting by name, then by address, fixes which rows receive the leftover days.
    std::sort(v.p, v.p + count, [](const NameRow* a, const NameRow* b) {
        int c = name_cmp(a->name, a->name_len, b->name, b->name_len);
        return c ? c < 0 : a < b;
    });
    Scratch<int64_t> room(count), grant(count);
    unsigned __int128 total = 0;
    for (size_t i = 0; i < count; i++) {
        room.p[i] = room_of(v.p[i]);
        grant.p[i] = 0;
        total += static_cast<unsigned __int128>(room.p[i]);
    }
    // When the amount buys at least the total room, every row is filled to its cap and the surplus
    // days go unused.
    if (days >= total) {
        for (size_t i = 0; i < count; i++) grant.p[i] = room.p[i];
    } else {
        // days < total, so it fits comfortably in 64 bits from here on.
        uint64_t d = static_cast<uint64_t>(days);
        // Each round gives every unfilled row an equal share, capped at its room. With 10 days and
        // rooms 2, 5 and 5, the first round grants 2, 3 and 3 (2 left) and the second grants 1
        // each, ending at 2, 4 and 4.
        for (;;) {
            uint64_t k = 0;
            for (size_t i = 0; i < count; i++)
                if (grant.p[i] < room.p[i]) k++;
            if (k == 0 || d == 0) break;
            uint64_t share = d / k;
            if (share == 0) break;
            for (size_t i = 0; i < count; i++) {
                if (grant.p[i] >= room.p[i]) continue;
                uint64_t g = std::min<uint64_t>(share, static_cast<uint64_t>(room.p[i] - grant.p[i]));
                grant.p[i] += static_cast<int64_t>(g);
                d -= g;
            }
        }
        // Days fewer than the unfilled rows go one each to those rows in name order.
        for (size_t i = 0; i < count && d > 0; i++) {
            if (grant.p[i] < room.p[i]) {
                grant.p[i]++;
                d--;
            }
        }
    }
    for (size_t i = 0; i < count; i++)
        if (grant.p[i]) extend(v.p[i], grant.p[i]);
}

}  // namespace

namespace smi {

void waterfill_pos(Registry* r, int64_t now, int64_t rate, int64_t amount, const uint32_t* pos,
                   size_t count, bool refile) {
    if (!count) return;
    Scratch<NameRow*> rows(count);
    for (size_t i = 0; i < count; i++) rows.p[i] = &r->names[pos[i]];
    waterfill_rows(now, rate, amount, rows.p, count);
    // With refile set, each extended row is passed to rekey. rekey only lowers keys, so a raised
    // lease leaves the row to be re-keyed when it surfaces in sm_preblock.
    if (refile)
        for (size_t i = 0; i < count; i++) rekey(r, pos[i]);
}

}  // namespace smi

void sm_waterfill(Registry* r, int64_t now, int64_t rate, int64_t amount, NameRow** rows,
                  size_t count) {
    waterfill_rows(now, rate, amount, rows, count);
    // Rows outside this registry's live array are extended but not rekeyed.
    if (!r) return;
    for (size_t i = 0; i < count; i++)
        if (rows[i] >= r->names && rows[i] < r->names + r->n_names)
            rekey(r, static_cast<uint32_t>(rows[i] - r->names));
}

// ---------------------------------------------------------------------------
// Transactions

RegistryTx::~RegistryTx() { sm_tx_free(this); }

template <class T, size_t N>
static T* tx_append(T (&inl)[N], T** heap, uint32_t* n, uint32_t* cap) {
    // cap 0 means the inline array is in use. At N entries everything moves to a heap block of 2N,
    // which then doubles. Each new slot is zeroed. A pointer from an earlier append may point into
    // storage that has since moved.
    if (*cap == 0 && *n == N) {
        // Leaving the inline room: move everything to the heap.
        size_t c = N * 2;
        T* h = static_cast<T*>(std::malloc(c * sizeof(T)));
        if (!h) out_of_memory();
        std::memcpy(static_cast<void*>(h), static_cast<const void*>(inl), N * sizeof(T));
        *heap = h;
        *cap = static_cast<uint32_t>(c);
    } else if (*cap && *n == *cap) {
        size_t c = static_cast<size_t>(*cap) * 2;
        void* h = std::realloc(static_cast<void*>(*heap), c * sizeof(T));
        if (!h) out_of_memory();
        *heap = static_cast<T*>(h);
        *cap = static_cast<uint32_t>(c);
    }
    T* slot = (*cap ? *heap : inl) + *n;
    std::memset(static_cast<void*>(slot), 0, sizeof(T));
    (*n)++;
    return slot;
}

RegistryTxInput* sm_tx_input(RegistryTx* tx) {
    return tx_append(tx->inline_inputs, &tx->heap_inputs, &tx->n_inputs, &tx->cap_inputs);
}
Carrier* sm_tx_carrier(RegistryTx* tx) {
    return tx_append(tx->inline_carriers, &tx->heap_carriers, &tx->n_carriers, &tx->cap_carriers);
}
RegistryPayee* sm_tx_out(RegistryTx* tx) {
    return tx_append(tx->inline_payees, &tx->heap_payees, &tx->n_payees, &tx->cap_payees);
}

void sm_tx_free(RegistryTx* tx) {
    std::free(tx->heap_inputs);
    std::free(tx->heap_carriers);
    std::free(tx->heap_payees);
    tx->heap_inputs = nullptr;
    tx->heap_carriers = nullptr;
    tx->heap_payees = nullptr;
    tx->n_inputs = tx->n_carriers = tx->n_payees = 0;
    tx->cap_inputs = tx->cap_carriers = tx->cap_payees = 0;
}

// A non-zero cap is what says the entries live on the heap.
RegistryTxInput* sm_tx_inputs(RegistryTx* tx) { return tx->cap_inputs ? tx->heap_inputs : tx->inline_inputs; }
Carrier* sm_tx_carriers(RegistryTx* tx) { return tx->cap_carriers ? tx->heap_carriers : tx->inline_carriers; }
RegistryPayee* sm_tx_payees(RegistryTx* tx) { return tx->cap_payees ? tx->heap_payees : tx->inline_payees; }
const RegistryTxInput* sm_tx_inputs(const RegistryTx* tx) {
    return tx->cap_inputs ? tx->heap_inputs : tx->inline_inputs;
}
const Carrier* sm_tx_carriers(const RegistryTx* tx) {
    return tx->cap_carriers ? tx->heap_carriers : tx->inline_carriers;
}
const RegistryPayee* sm_tx_payees(const RegistryTx* tx) {
    return tx->cap_payees ? tx->heap_payees : tx->inline_payees;
}

// ---------------------------------------------------------------------------
// Folding

// Removes the rows at the ascending positions `d` the way a front-to-back scan
// with swap-with-last removal would: each hole is filled from the end, and a
// row moved in that is itself due is handled at once. `on_remove` sees each
// row just before it goes, in the scan's order.
template <class RemoveAt, class OnRemove>
static void remove_scanned(const std::vector<uint32_t>& d, size_t* n, RemoveAt remove_at_fn,
                           OnRemove on_remove) {
    // With ten rows and d = {2, 9}: removing 2 moves row 9 into 2. Row 9 was due, so it is
    // reported at 2 and removed there, which brings row 8 in. Row 8 was not due, so the loop
    // stops.
    ptrdiff_t lo = 0, hi = static_cast<ptrdiff_t>(d.size()) - 1;  // d[lo..hi] still present
    while (lo <= hi) {
        uint32_t p = d[lo++];
        on_remove(p);
        for (;;) {
            uint32_t last = static_cast<uint32_t>(*n - 1);
            bool last_due = lo <= hi && d[hi] == last;
            remove_at_fn(p);
            if (last == p || !last_due) break;
            hi--;  // the row now at p was due: the scan meets it there next
            on_remove(p);
        }
    }
}

void sm_preblock(Registry* r, int64_t height, int64_t now) {
    sync(r);
    RegistryIndex* x = r->ix;

    // Names: only rows whose key has come can change.
    std::vector<uint32_t> due;
    // Every row whose key has come is popped. The positions are sorted so that changes and
    // removals match a front-to-back scan.
    while (x->name_heap.n && x->name_heap.a[0].key <= now)
        due.push_back(heap_pop(&x->name_heap, x->row_slot).pos);
    std::sort(due.begin(), due.end());
    std::vector<uint32_t> lapsed;
    for (uint32_t p : due) {
        NameRow* n = &r->names[p];
        bool end_listing = false;
        // A reservation that ends before its listing returns the name to LISTED. One ending
        // together with it (sm_op_reserve caps it at the offer expiry) ends the listing too.
        if (n->st == RESERVED && n->reserve_expiry <= now) {
            if (n->reserve_expiry < n->offer_expiry) {
                // The reservation ends, the listing resumes; the deposit stays burned.
                n->st = LISTED;
                std::memset(n->buyer.data(), 0, 20);
                n->burn_leg = 0;
                n->pay_leg = 0;
                n->reserve_expiry = 0;
            } else {
                end_listing = true;
            }
        }
        if ((n->st == LISTED || n->st == OFFERED) && n->offer_expiry <= now) end_listing = true;
        if (end_listing) {
            // The row leaves its holder list before the owner and market fields change, and
            // rejoins under the seller.
            holder_unlink(r, p);
            n->owner = n->seller;
            n->owner_type = n->seller_type;
            clear_market(n);
            holder_link(r, p);
        }
        // Rows with a lapsed lease are removed afterwards in scan order. The rest were popped, so
        // they must be rekeyed to return to the heap.
        if (n->lease_expiry <= now)
            lapsed.push_back(p);
        else
            rekey(r, p);
    }
    remove_scanned(
        lapsed, &r->n_names, [&](uint32_t p) { remove_at(r, p); },
        [&](uint32_t p) {
            // Runs just before removal, while the row still holds its owner.
            bump_mark(r, r->names[p].owner, height);
            r->lapse_count++;
        });

    // Commitments older than their lifetime.
    std::vector<uint32_t> stale;
    while (x->cq_head < x->cq_n) {
        uint32_t p = x->cq[x->cq_head];
        if (p != NONE) {
            // A commitment is stale only when commit_time + SM_COMMIT_LIFETIME is strictly below
            // now. The queue is time-ordered, so the first live one that is not stale ends the
            // scan. NONE cells are just skipped.
            if (!(static_cast<__int128>(r->commits[p].commit_time) + SM_COMMIT_LIFETIME < now)) break;
            stale.push_back(p);
            x->commit_qslot[p] = NONE;
        }
        x->cq_head++;
    }
    queue_compact(x);
    // The heap holds commitments that arrived out of order; its minimum is checked the same way.
    while (x->commit_heap.n &&
           static_cast<__int128>(x->commit_heap.a[0].key) + SM_COMMIT_LIFETIME < now)
        stale.push_back(heap_pop(&x->commit_heap, x->commit_slot).pos);
    std::sort(stale.begin(), stale.end());
    remove_scanned(
        stale, &r->n_commits, [&](uint32_t p) { remove_commit_at(r, p); }, [](uint32_t) {});
}

void sm_begin_block(Registry* r, int64_t height, int64_t now, int64_t rate) {
    sm_preblock(r, height, now);
    r->height = height;
    r->time = now;
    r->rate = rate;
    // Scratch entries never outlive a block: the array and its table are emptied at each block
    // start.
    r->n_scratch = 0;
    r->ix->seen_scratch = 0;
    pt_clear(&r->ix->scratch_tab);
}

void sm_apply_tx(Registry* r, const RegistryTx* tx) {
    sync(r);
    // Below the activation height transactions change nothing.
    if (r->height < r->activation) return;
    const RegistryTxInput* in = sm_tx_inputs(tx);
    const Carrier* cs = sm_tx_carriers(tx);

    // One consumed flag per payment output is shared by all carriers of the transaction, so an
    // output can pay for at most one operation.
    uint8_t marks_inline[16] = {0};
    std::vector<uint8_t> marks_heap;
    uint8_t* consumed = marks_inline;
    if (tx->n_payees > 16) {
        marks_heap.assign(tx->n_payees, 0);
        consumed = marks_heap.data();
    }

    SmTxCtx c{};
    c.tx = tx;
    c.height = r->height;
    c.now = r->time;
    c.rate = r->rate;
    c.tx_index = tx->tx_index;
    c.consumed = consumed;
    // Input 0 acts by default when attributed. An AS carrier switches the actor for the carriers
    // after it, and a bad index leaves none.
    if (tx->n_inputs > 0 && in[0].attributed) {
        c.has_actor = 1;
        c.actor = in[0].owner;
        c.actor_type = in[0].owner_type;
    }

    for (uint32_t i = 0; i < tx->n_carriers; i++) {
        const Carrier* k = &cs[i];
        if (k->ignore) continue;
        c.amount = k->amount;
        c.out_index = k->out_index;
        if (k->op == SM_OP_AS) {
            if (k->actor_input < tx->n_inputs && in[k->actor_input].attributed) {
                c.has_actor = 1;
                c.actor = in[k->actor_input].owner;
                c.actor_type = in[k->actor_input].owner_type;
            } else {
                c.has_actor = 0;
            }
            continue;
        }
        // Trades take both parties from their own inputs, so they run even with no actor.
        if (k->op == SM_OP_TRADE) {
            sm_op_trade(r, &c, k);
            continue;
        }
        if (!c.has_actor) continue;
        switch (k->op) {
            case SM_OP_RENEWNAME: sm_op_renew_name(r, &c, k); break;
            case SM_OP_TRANSFERNAME: sm_op_transfer_name(r, &c, k); break;
            case SM_OP_COMMIT: commit_add(r, k->commitment, c.height, c.tx_index, c.now); break;
            case SM_OP_CLAIM: sm_op_claim(r, &c, k); break;
            case SM_OP_RENEW: sm_op_renew(r, &c, k); break;
            case SM_OP_TRANSFER: sm_op_transfer(r, &c, k); break;
            case SM_OP_SELL: sm_op_sell(r, &c, k); break;
            case SM_OP_RESERVE: sm_op_reserve(r, &c, k); break;
            case SM_OP_SETTLE: sm_op_settle(r, &c, k); break;
            case SM_OP_RELEASE: sm_op_release(r, &c, k); break;
            case SM_OP_RELEASENAME: sm_op_release_name(r, &c, k); break;
            case SM_OP_SELLTO: sm_op_sell_to(r, &c, k); break;
            case SM_OP_PAY: sm_op_pay(r, &c, k); break;
            default: break;
        }
    }
}

// ---------------------------------------------------------------------------
// Self-check

int sm_debug_verify(Registry* r) {
    // Returns 1 only when the index gives exactly what a scan of the arrays would. It is meant for
    // checks, not folding, since the duplicate and mark checks scan quadratically.
    sync(r);
    RegistryIndex* x = r->ix;
    if (x->name_tab.count != r->n_names || x->commit_tab.count != r->n_commits ||
        x->name_heap.n != r->n_names)
        return 0;
    // Names: each lookup answers the first row of that name.
    for (size_t i = 0; i < r->n_names; i++) {
        const NameRow* n = &r->names[i];
        int64_t first = -1;
        if (x->dup_names) {
            for (size_t j = 0; j < r->n_names && first < 0; j++)
                if (r->names[j].name_len == n->name_len &&
                    std::memcmp(r->names[j].name, n->name, n->name_len) == 0)
                    first = static_cast<int64_t>(j);
        } else {
            first = static_cast<int64_t>(i);
        }
        if (find_name(r, n->name, n->name_len) != first) return 0;
        uint32_t s = x->row_slot[i];
        if (s == NONE || s >= x->name_heap.n || x->name_heap.a[s].pos != i) return 0;
        // A heap key may lie below the row's key, matching rekey's only-lower rule, but never
        // above it.
        if (x->name_heap.a[s].key > row_key(n)) return 0;
    }
    for (size_t s = 1; s < x->name_heap.n; s++)
        if (x->name_heap.a[(s - 1) / 2].key > x->name_heap.a[s].key) return 0;
    // Holder lists: every row with a holder is in exactly one well-formed
    // list whose rows share that holder, and the table points at its head.
    size_t heads = 0, linked = 0, walked = 0;
    for (size_t i = 0; i < r->n_names; i++) {
        const Hash160* h = holder_of(&r->names[i]);
        HLink l = x->links[i];
        if (h) linked++;
        if (!h) {
            if (l.prev != UNLINKED) return 0;
            continue;
        }
        if (l.prev == UNLINKED) return 0;
        if (l.next != NONE) {
            if (l.next >= r->n_names || x->links[l.next].prev != i) return 0;
            const Hash160* hn = holder_of(&r->names[l.next]);
            if (!hn || !hash_eq(*hn, *h)) return 0;
        }
        if (l.prev != NONE) {
            if (l.prev >= r->n_names || x->links[l.prev].next != i) return 0;
        } else {
            heads++;
            if (holder_head(r, *h, hash_bytes(h->data(), 20)) != i) return 0;
            // walked is capped at one more than the row count, so a cycle in a list cannot loop
            // forever.
            for (uint32_t p = static_cast<uint32_t>(i); p != NONE && walked <= r->n_names; p = x->links[p].next)
                walked++;
        }
    }
    // Lists reached from the heads cover every linked row (no detached cycles).
    if (heads != x->holder_tab.count || walked != linked) return 0;
    // Commitments: each waits in exactly one of queue and heap, the queue
    // in chain-time order.
    size_t queued = 0;
    int64_t prev = INT64_MIN;
    for (size_t q = x->cq_head; q < x->cq_n; q++) {
        uint32_t p = x->cq[q];
        if (p == NONE) continue;
        if (p >= r->n_commits || x->commit_qslot[p] != q || x->commit_slot[p] != NONE) return 0;
        if (r->commits[p].commit_time < prev) return 0;
        prev = r->commits[p].commit_time;
        queued++;
    }
    // Each commitment must wait in exactly one place: queued cells plus heap entries equal the
    // count.
    if (queued + x->commit_heap.n != r->n_commits) return 0;
    for (size_t i = 0; i < r->n_commits; i++) {
        uint32_t s = x->commit_slot[i];
        if (s != NONE && (s >= x->commit_heap.n || x->commit_heap.a[s].pos != i ||
                          x->commit_heap.a[s].key != r->commits[i].commit_time))
            return 0;
        if (s == NONE && x->commit_qslot[i] == NONE) return 0;
        bool seen = false;
        pt_each(&x->commit_tab, commit_hash(&r->commits[i]), [&](uint32_t p) { seen |= (p == i); });
        if (!seen) return 0;
    }
    // Marks: at most one per owner, each found where it is.
    for (size_t i = 0; i < r->n_marks; i++) {
        uint32_t p = mark_find(r, r->marks[i].owner);
        size_t first = i;
        for (size_t j = 0; j < i; j++)
            if (hash_eq(r->marks[j].owner, r->marks[i].owner)) {
                first = j;
                break;
            }
        if (p != first) return 0;
    }
    for (size_t i = 0; i < r->n_scratch; i++)
        if (scratch_find(r, r->scratch[i].name, r->scratch[i].name_len) != &r->scratch[i]) return 0;
    return 1;
}
