// Claims (commit and reveal), renewals, transfers and releases.
#include <cstdlib>

#include "registry/registry_internal.h"

using namespace smi;

namespace {

// False when holder_of gives no holder. Unlike owned_by, this does not look at the row's state, so
// renew_name accepts any row that holder_of reports as held by the actor.
bool holds(const NameRow* n, const Hash160& who) {
    const Hash160* h = holder_of(n);
    return h && hash_eq(*h, who);
}

bool owned_by(const NameRow* n, const Hash160& who) {
    return n->st == OWNED && hash_eq(n->owner, who);
}

// The row is unlinked while it still carries the old owner and type, and linked again only after
// both fields hold the new ones.
void set_owner(Registry* r, uint32_t pos, const Hash160& owner, uint8_t type) {
    holder_unlink(r, pos);
    r->names[pos].owner = owner;
    r->names[pos].owner_type = type;
    holder_link(r, pos);
}

// Holds the array that collect_owned fills and frees it on every return path, including the early
// returns after a failed guard.
struct OwnedList {
    uint32_t* pos = nullptr;
    size_t n = 0;
    ~OwnedList() { std::free(pos); }
};

}  // namespace

void sm_op_claim(Registry* r, SmTxCtx* c, const Carrier* k) {
    sync(r);
    if (!sm_name_valid(k->name, k->name_len)) return;
    // The commitment binds the name to the claimant, so nobody who merely
    // saw the claim can take it over with the same secret.
    uint8_t pre[32 + SM_NAME_MAX + 20];
    std::memcpy(pre, k->secret, 32);
    std::memcpy(pre + 32, k->name, k->name_len);
    // The hash input is secret (32) + name + actor (20). For a 5-byte name that is 57 bytes, well
    // inside pre.
    std::memcpy(pre + 32 + k->name_len, c->actor.data(), 20);
    uint8_t expected[32];
    sha256(pre, 32 + k->name_len + 20, expected);

    bool found = false;
    int64_t bh = 0;
    uint32_t bt = 0;
    // Keeps the earliest matching commitment by (height, tx_index). Commitments at (100,3) and
    // (100,1) give bh=100, bt=1.
    commits_equal(r, expected, [&](uint32_t p) {
        const CommitRecord* cr = &r->commits[p];
        if (cr->commit_height >= c->height) return;  // same block (or later) does not count
        if (!found || cr->commit_height < bh || (cr->commit_height == bh && cr->tx_index < bt)) {
            found = true;
            bh = cr->commit_height;
            bt = cr->tx_index;
        }
    });
    if (!found) return;
    // A payment too small to cover one day of lease at c->rate leaves the registry unchanged, even
    // with a valid commitment.
    if (!sm_lease_covers_day(c->amount, c->rate)) return;

    int64_t at = find_name(r, k->name, k->name_len);
    uint32_t pos;
    if (at < 0) {
        pos = add_row(r, k->name, k->name_len);
        NameRow* n = &r->names[pos];
        n->owner = c->actor;
        n->owner_type = c->actor_type;
        n->st = OWNED;
        // The lease starts at now; the waterfill call below extends it from there.
        n->lease_expiry = c->now;
        holder_link(r, pos);
    } else {
        // Displacement: only a claim made earlier in this block, whose
        // commitment came later, can be taken over.
        pos = static_cast<uint32_t>(at);
        const NameRow* n = &r->names[pos];
        const ScratchEntry* e = scratch_find(r, k->name, k->name_len);
        if (!e || n->st != OWNED || !hash_eq(n->owner, e->claimant)) return;
        // The new claim wins only if its commitment precedes the one recorded for the current
        // holder. Equal height with a smaller tx_index also counts.
        bool earlier = bh < e->commit_height || (bh == e->commit_height && bt < e->commit_tx_index);
        if (!earlier) return;
        set_owner(r, pos, c->actor, c->actor_type);
        r->names[pos].lease_expiry = c->now;
    }
    waterfill_pos(r, c->now, c->rate, c->amount, &pos, 1, true);  // also files the row for expiry
    bump_mark(r, c->actor, c->height);
    // Records this claim's commitment position and claimant, so a later claim in the same block is
    // compared against it.
    scratch_put(r, k->name, k->name_len, bh, bt, c->actor);
}

void sm_op_renew_name(Registry* r, SmTxCtx* c, const Carrier* k) {
    sync(r);
    int64_t at = find_name(r, k->name, k->name_len);
    if (at < 0 || !holds(&r->names[at], c->actor)) return;
    uint32_t pos = static_cast<uint32_t>(at);
    waterfill_pos(r, c->now, c->rate, c->amount, &pos, 1, false);
}

void sm_op_renew(Registry* r, SmTxCtx* c, const Carrier* k) {
    sync(r);
    OwnedList l;
    l.n = collect_owned(r, c->actor, &l.pos);
    // Without a guard, or with an empty bitmap, every collected row is renewed. Bit j refers to
    // position j in collect_owned's order. The in-place compaction is sound because m never
    // exceeds j.
    if (k->has_guard) {
        if (!guard_ok(r, c->actor, k->guard_height, c->height)) return;
        if (k->bitmap_len) {
            size_t m = 0;
            for (size_t j = 0; j < l.n; j++)
                if (bit_set(k, j)) l.pos[m++] = l.pos[j];
            l.n = m;
        }
    }
    waterfill_pos(r, c->now, c->rate, c->amount, l.pos, l.n, false);
}

void sm_op_transfer_name(Registry* r, SmTxCtx* c, const Carrier* k) {
    sync(r);
    int64_t at = find_name(r, k->name, k->name_len);
    if (at < 0 || !owned_by(&r->names[at], c->actor)) return;
    // The new owner is recorded with type 0, the key-hash owner type, whatever the target is.
    set_owner(r, static_cast<uint32_t>(at), k->target, 0);
    bump_mark(r, c->actor, c->height);
    bump_mark(r, k->target, c->height);
}

void sm_op_transfer(Registry* r, SmTxCtx* c, const Carrier* k) {
    sync(r);
    // Rows are chosen by the bitmap only when a guard is present; otherwise every OWNED row moves.
    // Rows in other states are skipped.
    if (k->has_guard && !guard_ok(r, c->actor, k->guard_height, c->height)) return;
    OwnedList l;
    l.n = collect_owned(r, c->actor, &l.pos);
    if (!l.n) return;
    size_t moved = 0;
    for (size_t j = 0; j < l.n; j++) {
        if (k->has_guard && !bit_set(k, j)) continue;
        if (r->names[l.pos[j]].st != OWNED) continue;
        set_owner(r, l.pos[j], k->target, 0);
        moved++;
    }
    // Marks change only when at least one row actually moved.
    if (moved) {
        bump_mark(r, c->actor, c->height);
        bump_mark(r, k->target, c->height);
    }
}

void sm_op_release_name(Registry* r, SmTxCtx* c, const Carrier* k) {
    sync(r);
    int64_t at = find_name(r, k->name, k->name_len);
    if (at < 0 || !owned_by(&r->names[at], c->actor)) return;
    remove_at(r, static_cast<uint32_t>(at));
    bump_mark(r, c->actor, c->height);
}

void sm_op_release(Registry* r, SmTxCtx* c, const Carrier* k) {
    sync(r);
    // Unlike transfer, the guard is checked unconditionally, and the bitmap alone decides which
    // rows go.
    if (!guard_ok(r, c->actor, k->guard_height, c->height)) return;
    OwnedList l;
    l.n = collect_owned(r, c->actor, &l.pos);
    // Positions shift as rows go, so the chosen names are copied first and
    // removed one by one in name order.
    struct Pick {
        char name[SM_NAME_MAX + 1];
        uint8_t len;
    };
    // At least one slot is allocated, so malloc is never asked for zero bytes.
    Pick* picks = static_cast<Pick*>(std::malloc((l.n ? l.n : 1) * sizeof(Pick)));
    if (!picks) out_of_memory();
    size_t m = 0;
    for (size_t j = 0; j < l.n; j++) {
        const NameRow* n = &r->names[l.pos[j]];
        if (!bit_set(k, j) || n->st != OWNED) continue;
        std::memcpy(picks[m].name, n->name, sizeof(n->name));
        picks[m].len = n->name_len;
        m++;
    }
    for (size_t j = 0; j < m; j++) {
        int64_t at = find_name(r, picks[j].name, picks[j].len);
        // A name no longer found is skipped.
        if (at >= 0) remove_at(r, static_cast<uint32_t>(at));
    }
    std::free(picks);
    if (m) bump_mark(r, c->actor, c->height);
}
