// Long randomized folds. Every block goes into the registry, into a plain
// reference model written with linear scans (so the arrays must match it
// entry for entry, order included), and, from the middle on, into a second
// registry reloaded from the first through the loader path. After every
// block the registry invariants are checked. A second registry folds the
// same blocks from the start, for determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "sm_test_util.h"

using namespace smt;

namespace {

// ---------------------------------------------------------------------------
// Reference model: the plain algorithms, one linear scan at a time.

struct RefScratch {
    // Model of a scratch entry: the name claimed in this block, the (height, tx_index) position of
    // the winning commitment, and its claimant.
    std::string name;
    int64_t h;
    uint32_t t;
    Hash160 claimant;
};

bool eq20(const Hash160& a, const Hash160& b) { return a == b; }
std::string nm(const NameRow& n) { return std::string(n.name, n.name_len); }

// Plain model of the registry. Its vectors keep the same order as the registry's arrays. begin
// updates them at block start and apply per transaction, and diff compares them field by field.
struct Ref {
    int64_t activation = 0, height = 0, time = 0, rate = 0;
    std::vector<NameRow> names;
    std::vector<CommitRecord> commits;
    std::vector<MutationMark> marks;
    std::vector<RefScratch> scratch;
    uint64_t lapses = 0;

    int find(const std::string& s) {
        for (size_t i = 0; i < names.size(); i++)
            if (nm(names[i]) == s) return static_cast<int>(i);
        return -1;
    }
    // Removes a row by moving the last row into slot i, the same reordering the registry must
    // produce for diff to match.
    void remove(size_t i) {
        names[i] = names.back();
        names.pop_back();
    }
    // Height of the owner's mark, or 0 when it has none.
    int64_t last(const Hash160& o) {
        for (auto& m : marks)
            if (eq20(m.owner, o)) return m.height;
        return 0;
    }
    // Marks only move forward. An owner seen for the first time is appended, so mark order is the
    // order of first mutation.
    void bump(const Hash160& o, int64_t h) {
        for (auto& m : marks)
            if (eq20(m.owner, o)) {
                if (m.height < h) m.height = h;
                return;
            }
        MutationMark m;
        m.owner = o;
        m.height = h;
        marks.push_back(m);
    }
    static void clear_market(NameRow& n) {
        n.st = OWNED;
        n.seller = Hash160{};
        n.seller_type = 0;
        n.price = n.offer_expiry = n.burn_leg = n.pay_leg = n.reserve_expiry = 0;
        n.buyer = Hash160{};
    }

    // Start-of-block pass over rows in array order. A reservation that expires before its listing
    // returns the name to LISTED. A reservation ending with the listing, or an expired listing or
    // offer, gives the name back to the seller. The lease check comes after, so a lapsing row's
    // mark goes to whoever holds it after that reversal.
    void begin(int64_t h, int64_t now, int64_t rt) {
        for (size_t i = 0; i < names.size();) {
            NameRow& n = names[i];
            bool end = false;
            if (n.st == RESERVED && n.reserve_expiry <= now) {
                if (n.reserve_expiry < n.offer_expiry) {
                    n.st = LISTED;
                    n.buyer = Hash160{};
                    n.burn_leg = n.pay_leg = n.reserve_expiry = 0;
                } else {
                    end = true;
                }
            }
            if ((n.st == LISTED || n.st == OFFERED) && n.offer_expiry <= now) end = true;
            if (end) {
                n.owner = n.seller;
                n.owner_type = n.seller_type;
                clear_market(n);
            }
            // On a lapse the mark is raised to this height and the row removed. i is not advanced,
            // because another row now fills slot i.
            if (n.lease_expiry <= now) {
                bump(n.owner, h);
                remove(i);
                lapses++;
                continue;
            }
            i++;
        }
        for (size_t i = 0; i < commits.size();) {
            // Widened to 128 bits so that commit_time + 18000 cannot overflow.
            if (static_cast<__int128>(commits[i].commit_time) + 18000 < now) {
                commits[i] = commits.back();
                commits.pop_back();
                continue;
            }
            i++;
        }
        height = h;
        time = now;
        rate = rt;
        // Scratch holds only this block's claims.
        scratch.clear();
    }

    // Names the owner holds: OWNED by a, or in a market state with a as seller. They are sorted by
    // name, which is the order bitmap bits refer to.
    std::vector<size_t> owned(const Hash160& a) {
        std::vector<size_t> v;
        for (size_t i = 0; i < names.size(); i++) {
            const NameRow& n = names[i];
            if ((n.st == OWNED && eq20(n.owner, a)) || (n.st >= 1 && n.st <= 3 && eq20(n.seller, a)))
                v.push_back(i);
        }
        std::sort(v.begin(), v.end(), [&](size_t x, size_t y) { return nm(names[x]) < nm(names[y]); });
        return v;
    }
    // Grants amount through sm_waterfill at the current block's time and rate.
    void fill(const std::vector<size_t>& idx, int64_t amount) {
        std::vector<NameRow*> p;
        for (size_t i : idx) p.push_back(&names[i]);
        sm_waterfill(nullptr, time, rate, amount, p.data(), p.size());
    }
    // Accepts a guard only if it is at least the owner's last mark, at most the current height,
    // and no more than 1024 below it. The 128-bit copy keeps a uint64 guard above INT64_MAX from
    // wrapping negative.
    bool guard(const Hash160& a, uint64_t g) {
        __int128 gg = g;
        return !(gg < last(a) || gg > height || height - gg > 1024);
    }
    // Bit j of the bitmap, least significant first. Bits past the bitmap's end read as clear.
    static bool bit(const Carrier& k, size_t j) {
        return j / 8 < k.bitmap_len && ((k.bitmap[j / 8] >> (j % 8)) & 1);
    }

    // Per-transaction state: whether an actor is set and who it is, the current carrier's amount,
    // and which payees have already been consumed.
    struct Ctx {
        const RegistryTx* tx;
        bool has;
        Hash160 actor;
        uint8_t type;
        int64_t amount;
        std::vector<uint8_t> used;
    };
    // Takes the unused payee paying exactly value to hash with the given type, preferring the
    // lowest out_index. It is marked used, so one output cannot satisfy two carriers.
    bool consume(Ctx& c, const Hash160& h, uint8_t type, __int128 value) {
        const RegistryPayee* p = sm_tx_payees(c.tx);
        int best = -1;
        for (uint32_t i = 0; i < c.tx->n_payees; i++)
            if (!c.used[i] && p[i].value == value && p[i].type == type && eq20(p[i].hash, h) &&
                (best < 0 || p[i].out_index < p[best].out_index))
                best = static_cast<int>(i);
        if (best < 0) return false;
        c.used[best] = 1;
        return true;
    }

    // Before activation nothing applies. Input 0 sets the actor only if attributed. AS moves the
    // actor to another input, or clears it when that input is out of range or unattributed. Trades
    // run without an actor; every other op is skipped while none is set.
    void apply(const RegistryTx* tx) {
        if (height < activation) return;
        const RegistryTxInput* in = sm_tx_inputs(tx);
        Ctx c{tx, false, Hash160{}, 0, 0, std::vector<uint8_t>(tx->n_payees, 0)};
        if (tx->n_inputs && in[0].attributed) {
            c.has = true;
            c.actor = in[0].owner;
            c.type = in[0].owner_type;
        }
        for (uint32_t i = 0; i < tx->n_carriers; i++) {
            const Carrier& k = sm_tx_carriers(tx)[i];
            if (k.ignore) continue;
            c.amount = k.amount;
            if (k.op == SM_OP_AS) {
                c.has = k.actor_input < tx->n_inputs && in[k.actor_input].attributed;
                if (c.has) {
                    c.actor = in[k.actor_input].owner;
                    c.type = in[k.actor_input].owner_type;
                }
                continue;
            }
            if (k.op == SM_OP_TRADE) {
                trade(c, k);
                continue;
            }
            if (!c.has) continue;
            op(c, k);
        }
    }

    // Swaps two OWNED names between the owners of two distinct attributed inputs. Each name must
    // belong to its input's owner, and both owners get marks at this height.
    void trade(Ctx& c, const Carrier& k) {
        const RegistryTxInput* in = sm_tx_inputs(c.tx);
        uint8_t a = k.trade_a, b = k.trade_b;
        if (a == b || a >= c.tx->n_inputs || b >= c.tx->n_inputs || !in[a].attributed || !in[b].attributed)
            return;
        std::string x(k.name, k.name_len), y(k.name2, k.name2_len);
        if (x == y) return;
        int pa = find(x), pb = find(y);
        if (pa < 0 || pb < 0) return;
        if (names[pa].st != OWNED || names[pb].st != OWNED) return;
        if (!eq20(names[pa].owner, in[a].owner) || !eq20(names[pb].owner, in[b].owner)) return;
        names[pa].owner = in[b].owner;
        names[pa].owner_type = in[b].owner_type;
        names[pb].owner = in[a].owner;
        names[pb].owner_type = in[a].owner_type;
        bump(in[a].owner, height);
        bump(in[b].owner, height);
    }

    void op(Ctx& c, const Carrier& k) {
        std::string name(k.name, k.name_len);
        int at = k.name_len ? find(name) : -1;
        switch (k.op) {
            // Commitments are appended with this block's height and time and the transaction's
            // tx_index.
            case SM_OP_COMMIT: {
                CommitRecord cr;
                std::memcpy(cr.commitment, k.commitment, 32);
                cr.commit_height = height;
                cr.tx_index = c.tx->tx_index;
                cr.commit_time = time;
                commits.push_back(cr);
                return;
            }
            // The claim is matched by recomputing SHA-256 over secret, name and the actor's hash.
            // It then takes the earliest (height, tx_index) among matching commitments from lower
            // heights.
            case SM_OP_CLAIM: {
                auto want = [&] {
                    Bytes pre(k.secret, k.secret + 32);
                    put(pre, name);
                    put(pre, c.actor.data(), 20);
                    std::array<uint8_t, 32> out;
                    sha256(pre.data(), pre.size(), out.data());
                    return out;
                }();
                int best = -1;
                for (size_t i = 0; i < commits.size(); i++) {
                    const CommitRecord& cr = commits[i];
                    if (std::memcmp(cr.commitment, want.data(), 32) || cr.commit_height >= height) continue;
                    if (best < 0 || cr.commit_height < commits[best].commit_height ||
                        (cr.commit_height == commits[best].commit_height && cr.tx_index < commits[best].tx_index))
                        best = static_cast<int>(i);
                }
                if (best < 0 || !sm_lease_covers_day(c.amount, rate)) return;
                int64_t bh = commits[best].commit_height;
                uint32_t bt = commits[best].tx_index;
                // An unknown name gets a zeroed row appended. An existing one can be taken only
                // within the block holding its scratch entry, only while that entry's claimant
                // still owns it, and only with a strictly earlier commitment.
                if (at < 0) {
                    NameRow n;
                    std::memset(&n, 0, sizeof(n));
                    std::memcpy(n.name, name.data(), name.size());
                    n.name_len = static_cast<uint8_t>(name.size());
                    names.push_back(n);
                    at = static_cast<int>(names.size() - 1);
                } else {
                    RefScratch* e = nullptr;
                    for (auto& s : scratch)
                        if (s.name == name) e = &s;
                    NameRow& n = names[at];
                    if (!e || n.st != OWNED || !eq20(n.owner, e->claimant)) return;
                    if (!(bh < e->h || (bh == e->h && bt < e->t))) return;
                }
                names[at].owner = c.actor;
                names[at].owner_type = c.type;
                // The lease restarts at the block time before filling, so a displacing claim does
                // not inherit the earlier claimant's days.
                names[at].lease_expiry = time;
                fill({static_cast<size_t>(at)}, c.amount);
                bump(c.actor, height);
                // One scratch entry per name, overwritten on displacement.
                for (auto& s : scratch)
                    if (s.name == name) {
                        s = RefScratch{name, bh, bt, c.actor};
                        return;
                    }
                scratch.push_back(RefScratch{name, bh, bt, c.actor});
                return;
            }
            case SM_OP_RENEWNAME: {
                if (at < 0) return;
                NameRow& n = names[at];
                // A name in a market state is renewable by its seller; states above 3 are refused.
                const Hash160& holder = n.st == OWNED ? n.owner : n.seller;
                if (n.st > 3 || !eq20(holder, c.actor)) return;
                fill({static_cast<size_t>(at)}, c.amount);
                return;
            }
            case SM_OP_RENEW: {
                auto l = owned(c.actor);
                // Without a guard every held name is renewed. With one, the guard must pass, and a
                // non-empty bitmap narrows the list.
                if (k.has_guard) {
                    if (!guard(c.actor, k.guard_height)) return;
                    if (k.bitmap_len) {
                        std::vector<size_t> sel;
                        for (size_t j = 0; j < l.size(); j++)
                            if (bit(k, j)) sel.push_back(l[j]);
                        l = sel;
                    }
                }
                fill(l, c.amount);
                return;
            }
            case SM_OP_TRANSFERNAME:
                if (at < 0 || names[at].st != OWNED || !eq20(names[at].owner, c.actor)) return;
                names[at].owner = k.target;
                // The new owner's type is set to 0 whatever the actor's type.
                names[at].owner_type = 0;
                bump(c.actor, height);
                bump(k.target, height);
                return;
            case SM_OP_TRANSFER: {
                // The guard is checked only when present. Bits select from the held list, and
                // names in a market state are skipped even if selected. Marks move only if some
                // name moved.
                if (k.has_guard && !guard(c.actor, k.guard_height)) return;
                auto l = owned(c.actor);
                bool moved = false;
                for (size_t j = 0; j < l.size(); j++) {
                    if ((k.has_guard && !bit(k, j)) || names[l[j]].st != OWNED) continue;
                    names[l[j]].owner = k.target;
                    names[l[j]].owner_type = 0;
                    moved = true;
                }
                if (moved) {
                    bump(c.actor, height);
                    bump(k.target, height);
                }
                return;
            }
            case SM_OP_RELEASENAME:
                if (at < 0 || names[at].st != OWNED || !eq20(names[at].owner, c.actor)) return;
                remove(static_cast<size_t>(at));
                bump(c.actor, height);
                return;
            case SM_OP_RELEASE: {
                // Release checks the guard unconditionally. Names are collected first and removed
                // by name, because each removal reorders the rows that later indices point at.
                if (!guard(c.actor, k.guard_height)) return;
                auto l = owned(c.actor);
                std::vector<std::string> go;
                for (size_t j = 0; j < l.size(); j++)
                    if (bit(k, j) && names[l[j]].st == OWNED) go.push_back(nm(names[l[j]]));
                for (auto& s : go) remove(static_cast<size_t>(find(s)));
                if (!go.empty()) bump(c.actor, height);
                return;
            }
            case SM_OP_SELL: {
                // Prices 0 to 2 are refused. Duration 0 means 18000 seconds, and shorter durations
                // are refused. The listing plus 7200 seconds must end no later than the lease.
                if (k.price <= 2 || at < 0) return;
                NameRow& n = names[at];
                if (n.st != OWNED || !eq20(n.owner, c.actor)) return;
                int64_t d = k.duration ? k.duration : 18000;
                if (d < 18000 || static_cast<__int128>(time) + d + 7200 > n.lease_expiry) return;
                clear_market(n);
                n.st = LISTED;
                n.seller = c.actor;
                n.seller_type = c.type;
                n.price = static_cast<int64_t>(k.price);
                n.offer_expiry = time + d;
                return;
            }
            case SM_OP_SELLTO: {
                // A private offer lasts 7200 seconds and needs at least 14400 seconds of lease
                // left.
                if (k.price == 0 || at < 0) return;
                NameRow& n = names[at];
                if (n.st != OWNED || !eq20(n.owner, c.actor) ||
                    static_cast<__int128>(time) + 14400 > n.lease_expiry)
                    return;
                clear_market(n);
                n.st = OFFERED;
                n.seller = c.actor;
                n.seller_type = c.type;
                n.buyer = k.target;
                n.price = static_cast<int64_t>(k.price);
                n.offer_expiry = time + 7200;
                return;
            }
            case SM_OP_RESERVE: {
                if (at < 0 || names[at].st != LISTED) return;
                NameRow& n = names[at];
                // The deposit is 0.5% of the price, at least 1: price 1000000 gives 5000, price 3
                // gives 1. The carrier amount must reach it, and a payee must pay exactly that
                // much to the seller with the seller's type.
                unsigned __int128 d = static_cast<unsigned __int128>(static_cast<uint64_t>(n.price)) * 50 / 10000;
                int64_t dep = d < 1 ? 1 : static_cast<int64_t>(d);
                if (c.amount < dep || !consume(c, n.seller, n.seller_type, dep)) return;
                n.st = RESERVED;
                n.buyer = c.actor;
                n.burn_leg = n.pay_leg = dep;
                // The reservation ends at the earlier of 18000 seconds on and the listing's end.
                n.reserve_expiry = std::min<__int128>(static_cast<__int128>(time) + 18000, n.offer_expiry);
                return;
            }
            case SM_OP_SETTLE:
            case SM_OP_PAY: {
                if (at < 0) return;
                NameRow& n = names[at];
                __int128 need;
                // Settle pays the price less both deposit legs before the reservation ends. Pay
                // covers the full offered price before the offer ends. Either way the buyer
                // becomes owner with its own type, and both sides get marks.
                if (k.op == SM_OP_SETTLE) {
                    if (n.st != RESERVED || !eq20(n.buyer, c.actor) || !(time < n.reserve_expiry)) return;
                    need = static_cast<__int128>(static_cast<uint64_t>(n.price)) - n.pay_leg - n.burn_leg;
                } else {
                    if (n.st != OFFERED || !eq20(n.buyer, c.actor) || !(time < n.offer_expiry)) return;
                    need = static_cast<uint64_t>(n.price);
                }
                if (!consume(c, n.seller, n.seller_type, need)) return;
                Hash160 seller = n.seller;
                n.owner = c.actor;
                n.owner_type = c.type;
                clear_market(n);
                bump(c.actor, height);
                bump(seller, height);
                return;
            }
        }
    }
};

// ---------------------------------------------------------------------------
// Comparison and invariants

bool same_row(const NameRow& a, const NameRow& b) {
    return a.name_len == b.name_len && std::memcmp(a.name, b.name, a.name_len) == 0 &&
           a.owner == b.owner && a.owner_type == b.owner_type && a.lease_expiry == b.lease_expiry &&
           a.st == b.st && a.seller == b.seller && a.seller_type == b.seller_type && a.price == b.price &&
           a.offer_expiry == b.offer_expiry && a.buyer == b.buyer && a.burn_leg == b.burn_leg &&
           a.pay_leg == b.pay_leg && a.reserve_expiry == b.reserve_expiry;
}
bool same_commit(const CommitRecord& a, const CommitRecord& b) {
    return std::memcmp(a.commitment, b.commitment, 32) == 0 && a.commit_height == b.commit_height &&
           a.tx_index == b.tx_index && a.commit_time == b.commit_time;
}

// Empty string when equal, else where they part.
std::string diff(Registry* r, const Ref& m) {
    if (r->n_names != m.names.size()) return "name count";
    for (size_t i = 0; i < r->n_names; i++)
        if (!same_row(r->names[i], m.names[i])) return "name row " + std::to_string(i);
    if (r->n_commits != m.commits.size()) return "commit count";
    for (size_t i = 0; i < r->n_commits; i++)
        if (!same_commit(r->commits[i], m.commits[i])) return "commit " + std::to_string(i);
    if (r->n_marks != m.marks.size()) return "mark count";
    for (size_t i = 0; i < r->n_marks; i++)
        if (r->marks[i].owner != m.marks[i].owner || r->marks[i].height != m.marks[i].height)
            return "mark " + std::to_string(i);
    if (r->n_scratch != m.scratch.size()) return "scratch count";
    for (size_t i = 0; i < r->n_scratch; i++) {
        const ScratchEntry& e = r->scratch[i];
        const RefScratch& s = m.scratch[i];
        if (std::string(e.name, e.name_len) != s.name || e.commit_height != s.h || e.commit_tx_index != s.t ||
            e.claimant != s.claimant)
            return "scratch " + std::to_string(i);
    }
    if (r->lapse_count != m.lapses) return "lapse count";
    return "";
}

// Compares two registries' rows, commitments and marks in order; scratch and lapse counts are not
// compared.
std::string diff(Registry* a, Registry* b) {
    if (a->n_names != b->n_names || a->n_commits != b->n_commits || a->n_marks != b->n_marks)
        return "counts";
    for (size_t i = 0; i < a->n_names; i++)
        if (!same_row(a->names[i], b->names[i])) return "name row " + std::to_string(i);
    for (size_t i = 0; i < a->n_commits; i++)
        if (!same_commit(a->commits[i], b->commits[i])) return "commit " + std::to_string(i);
    for (size_t i = 0; i < a->n_marks; i++)
        if (a->marks[i].owner != b->marks[i].owner || a->marks[i].height != b->marks[i].height)
            return "mark " + std::to_string(i);
    return "";
}

// `max_now` is the latest chain time so far: leases are bounded from there.
std::string broken_invariant(Registry* r, int64_t now, int64_t max_now) {
    // Per row the checks are: unique name; lease after now and within MAX_LEASE of the latest time
    // seen; state 0 to 3; and no market fields while OWNED. Market rows must end at least
    // REORG_BUFFER before the lease and after now, and listings cost at least 3. Reservations must
    // end after now and within the listing, with legs not exceeding the price.
    for (size_t i = 0; i < r->n_names; i++) {
        const NameRow& n = r->names[i];
        std::string w = nm(n) + ": ";
        for (size_t j = i + 1; j < r->n_names; j++)
            if (nm(r->names[j]) == nm(n)) return w + "duplicate";
        if (!(now < n.lease_expiry && n.lease_expiry <= max_now + MAX_LEASE)) return w + "lease out of range";
        if (n.st > 3) return w + "state";
        if (n.st == OWNED) {
            if (n.seller != Hash160{} || n.buyer != Hash160{} || n.seller_type || n.price || n.offer_expiry ||
                n.burn_leg || n.pay_leg || n.reserve_expiry)
                return w + "market fields while owned";
            continue;
        }
        if (static_cast<__int128>(n.offer_expiry) + REORG_BUFFER > n.lease_expiry) return w + "offer too late";
        if (n.offer_expiry <= now) return w + "offer should have ended";
        uint64_t price = static_cast<uint64_t>(n.price);
        if (n.st == LISTED && price < 3) return w + "listing price";
        if (n.st == RESERVED) {
            if (n.reserve_expiry > n.offer_expiry) return w + "reservation outlasts the listing";
            if (n.reserve_expiry <= now) return w + "reservation should have ended";
            if (static_cast<__int128>(price) < static_cast<__int128>(n.burn_leg) + n.pay_leg) return w + "legs";
        }
    }
    for (size_t i = 0; i < r->n_marks; i++)
        for (size_t j = i + 1; j < r->n_marks; j++)
            if (r->marks[i].owner == r->marks[j].owner) return "duplicate mark";
    for (size_t i = 0; i < r->n_commits; i++)
        if (r->commits[i].commit_time + 18000 < now) return "stale commitment";
    if (!sm_debug_verify(r)) return "accelerators disagree with the arrays";
    return "";
}

// A loader's copy: rows through sm_add_name and filled afterwards,
// commitments and marks through their add functions.
Registry* reload(Registry* src) {
    Registry* r = fresh(src->activation);
    r->height = src->height;
    r->time = src->time;
    r->rate = src->rate;
    for (size_t i = 0; i < src->n_names; i++) {
        const NameRow& s = src->names[i];
        // sm_add_name creates the row, and the copy then overwrites every field of it.
        NameRow* n = sm_add_name(r, s.name, s.name_len);
        *n = s;
    }
    for (size_t i = 0; i < src->n_commits; i++) {
        const CommitRecord& c = src->commits[i];
        sm_commit_add(r, c.commitment, c.commit_height, c.tx_index, c.commit_time);
    }
    // Marks are replayed in array order. Scratch entries are not carried over, and the model
    // clears them at each block start.
    for (size_t i = 0; i < src->n_marks; i++) sm_bump_mutation(r, src->marks[i].owner, src->marks[i].height);
    return r;
}

// ---------------------------------------------------------------------------
// Random blocks

struct Gen {
    std::mt19937_64 rng;
    std::vector<std::string> pool;
    std::vector<Hash160> owners;
    struct Commit {
        uint8_t secret;
        std::string name;
        int owner;
    };
    std::vector<Commit> commits;

    // Pool names cycle a..g, add i / 7 from the eighth on, and every fifth gets -x, so i = 9 gives
    // c1-x. Owner i is H(0x10 + i).
    Gen(uint64_t seed, size_t names, size_t n_owners) : rng(seed) {
        for (size_t i = 0; i < names; i++) {
            std::string s(1, static_cast<char>('a' + i % 7));
            if (i >= 7) s += std::to_string(i / 7);
            if (i % 5 == 4) s += "-x";
            pool.push_back(s);
        }
        for (size_t i = 0; i < n_owners; i++) owners.push_back(H(static_cast<uint8_t>(0x10 + i)));
    }
    // A modulo draw from the seeded generator, so one seed fixes the whole run.
    uint64_t u(uint64_t n) { return rng() % n; }
    bool chance(int pct) { return static_cast<int>(u(100)) < pct; }
    int who() { return static_cast<int>(u(owners.size())); }
    // Even-indexed owners use type 0, odd ones type 1.
    uint8_t type_of(int o) { return static_cast<uint8_t>(o % 2); }
    const std::string& any_name() { return pool[u(pool.size())]; }

    // Names the registry currently shows with the given holder and state.
    std::vector<const NameRow*> held(Registry* r, int o, int st = -1) {
        std::vector<const NameRow*> v;
        for (size_t i = 0; i < r->n_names; i++) {
            const NameRow& n = r->names[i];
            const Hash160& h = n.st == OWNED ? n.owner : n.seller;
            if (h == owners[o] && (st < 0 || n.st == static_cast<uint32_t>(st))) v.push_back(&n);
        }
        return v;
    }
    std::string held_or_any(Registry* r, int o) {
        auto v = held(r, o);
        if (!v.empty() && chance(85)) return nm(*v[u(v.size())]);
        return any_name();
    }
    // Amounts are zero, tiny, ordinary, large, or the last bucket's INT64_MAX or small negative.
    // Each bucket has probability 1/5, and the last is split evenly.
    int64_t amount() {
        switch (u(5)) {
            case 0: return 0;
            case 1: return static_cast<int64_t>(u(5));
            case 2: return static_cast<int64_t>(u(2000));
            case 3: return static_cast<int64_t>(u(100000));
            default: return chance(50) ? INT64_MAX : -static_cast<int64_t>(u(100));
        }
    }
    // Zero to two random bytes; under a guard, an empty bitmap selects every held name.
    Bytes bitmap() {
        Bytes b(u(3));
        for (auto& x : b) x = static_cast<uint8_t>(u(256));
        return b;
    }
    // The guard is the current height, the owner's last mark, up to 1099 blocks back (reaching
    // past the 1024 window), or one block ahead.
    int64_t guard(Registry* r, int o) {
        int64_t m = sm_last_mutation(r, owners[o]);
        switch (u(4)) {
            case 0: return r->height;
            case 1: return std::max<int64_t>(0, m);
            case 2: return std::max<int64_t>(0, r->height - static_cast<int64_t>(u(1100)));
            default: return r->height + 1;
        }
    }

    // One transaction; `r` is consulted so that many operations can succeed.
    void tx(Registry* r, Tx& t) {
        int o = who();
        // Weights per kind (0..15): names must keep coming faster than they
        // are released for the registry to grow.
        static const int weight[16] = {40, 25, 25, 10, 10, 10, 10, 3, 3, 20, 15, 20, 15, 15, 10, 10};
        // draw is uniform over the weights' total of 241, and the loop walks the table. Draw 70
        // passes kind 0 (40) leaving 30, passes kind 1 (25) leaving 5, and lands on kind 2.
        int draw = static_cast<int>(u(241)), kind = 0;
        while (draw >= weight[kind]) draw -= weight[kind++];
        // About 4% of inputs are unattributed, which leaves the transaction without an actor when
        // that is input 0.
        auto actor = [&](int who_) {
            if (chance(4))
                t.in_unattributed();
            else
                t.in(owners[who_], type_of(who_));
        };
        switch (kind) {
            case 0: {  // commit, usually for the actor
                Commit c{static_cast<uint8_t>(1 + u(3)), any_name(), chance(80) ? o : who()};
                commits.push_back(c);
                // Only the twelve latest commitments are remembered for later claims.
                if (commits.size() > 12) commits.erase(commits.begin());
                auto cm = commitment(c.secret, c.name, owners[c.owner]);
                actor(o);
                t.op(p_commit(cm.data()), 0);
                break;
            }
            case 1:
            case 2: {  // claim
                if (!commits.empty() && chance(85)) {
                    const Commit& c = commits[u(commits.size())];
                    // The claim comes from the commitment's own owner, so most of these claims can
                    // match.
                    actor(c.owner);
                    t.op(p_claim(c.secret, c.name), amount());
                } else {
                    actor(o);
                    t.op(p_claim(1, any_name()), amount());
                }
                break;
            }
            case 3: actor(o); t.op(p_name(SM_OP_RENEWNAME, held_or_any(r, o)), amount()); break;
            case 4: actor(o); t.op(chance(40) ? p_renew() : p_renew(guard(r, o), bitmap()), amount()); break;
            case 5: actor(o); t.op(p_transfername(owners[who()], held_or_any(r, o))); break;
            case 6: {
                actor(o);
                t.op(chance(30) ? p_transfer(owners[who()]) : p_transfer(owners[who()], guard(r, o), Bytes(1 + u(2), static_cast<uint8_t>(u(256)))));
                break;
            }
            case 7: {
                actor(o);
                Bytes bm = bitmap();
                if (bm.empty()) bm.push_back(static_cast<uint8_t>(u(256)));
                t.op(p_release(guard(r, o), bm));
                break;
            }
            case 8: actor(o); t.op(p_name(SM_OP_RELEASENAME, held_or_any(r, o))); break;
            case 9: {
                static const uint64_t prices[] = {0, 2, 3, 1000, 1000000, ~0ull, 1ull << 63};
                static const uint32_t durs[] = {0, 17999, 18000, 40000, 200000};
                actor(o);
                t.op(p_sell(prices[u(7)], durs[u(5)], held_or_any(r, o)));
                break;
            }
            case 10: {
                static const uint64_t prices[] = {0, 1, 777, 1ull << 63};
                actor(o);
                t.op(p_sellto(prices[u(4)], owners[who()], held_or_any(r, o)));
                break;
            }
            case 11: {  // reserve a listed name, paying the deposit most of the time
                std::vector<const NameRow*> listed;
                for (size_t i = 0; i < r->n_names; i++)
                    if (r->names[i].st == LISTED) listed.push_back(&r->names[i]);
                actor(o);
                if (listed.empty()) {
                    t.op(p_name(SM_OP_RESERVE, any_name()), 5);
                    break;
                }
                const NameRow* n = listed[u(listed.size())];
                // Same deposit rule as the model. 15% of carriers underpay by one, and the payment
                // is sometimes one too high or sent with the other owner type.
                unsigned __int128 d = static_cast<unsigned __int128>(static_cast<uint64_t>(n->price)) * 50 / 10000;
                int64_t dep = d < 1 ? 1 : static_cast<int64_t>(d);
                t.op(p_name(SM_OP_RESERVE, nm(*n)), chance(85) ? dep : dep - 1);
                t.pay(n->seller, chance(90) ? dep : dep + 1, chance(90) ? n->seller_type : 1 - n->seller_type);
                break;
            }
            case 12:
            case 13: {  // settle or pay by the expected buyer
                uint32_t st = kind == 12 ? RESERVED : OFFERED;
                std::vector<const NameRow*> v;
                for (size_t i = 0; i < r->n_names; i++)
                    if (r->names[i].st == st) v.push_back(&r->names[i]);
                if (v.empty()) {
                    actor(o);
                    t.op(p_name(kind == 12 ? SM_OP_SETTLE : SM_OP_PAY, any_name()));
                    break;
                }
                const NameRow* n = v[u(v.size())];
                int buyer = o;
                for (size_t i = 0; i < owners.size(); i++)
                    if (owners[i] == n->buyer && chance(90)) buyer = static_cast<int>(i);
                actor(buyer);
                __int128 need = static_cast<__int128>(static_cast<uint64_t>(n->price));
                if (kind == 12) need -= n->burn_leg + n->pay_leg;
                // The needed amount is clamped to INT64_MAX for the payee value, and 10% of
                // payments are one short.
                int64_t v64 = need > INT64_MAX ? INT64_MAX : static_cast<int64_t>(need);
                t.op(p_name(kind == 12 ? SM_OP_SETTLE : SM_OP_PAY, nm(*n)));
                t.pay(n->seller, chance(90) ? v64 : v64 - 1, n->seller_type);
                break;
            }
            case 14: {  // trade between two owners
                int p = who();
                auto a = held(r, o, OWNED), b = held(r, p, OWNED);
                std::string na = a.empty() ? any_name() : nm(*a[u(a.size())]);
                std::string nb = b.empty() ? any_name() : nm(*b[u(b.size())]);
                actor(o);
                actor(p);
                // Input 1 is traded against input 0 three times in four. Otherwise the second
                // index is 0, 1 or 2, covering a == b and an index past the two inputs.
                t.op(p_trade(0, static_cast<uint8_t>(u(4) ? 1 : u(3)), na + "," + nb));
                break;
            }
            default: {  // "as" switching to a second input, then an operation
                int p = who();
                actor(o);
                actor(p);
                // AS to input 5 lies past the two inputs and clears the actor.
                t.op(p_as(static_cast<uint8_t>(u(4) ? 1 : 5)));
                t.op(chance(50) ? p_name(SM_OP_RENEWNAME, held_or_any(r, p)) : p_renew(), amount());
                break;
            }
        }
    }
};

// Folds every block into the registry, a twin and the model, and from the middle on into a
// reloaded copy. The registry is reindexed three quarters in. Activation is height 5, so blocks 1
// to 4 change nothing.
void long_fold(uint64_t seed, size_t names, size_t owners, int blocks, size_t max_txs = 6) {
    Gen g(seed, names, owners);
    RegPtr r(fresh(5));
    RegPtr twin(fresh(5));  // the same blocks from the start: must end byte for byte equal
    Ref m;
    m.activation = 5;
    Registry* copy = nullptr;
    size_t in_state[4] = {0, 0, 0, 0};  // row-blocks spent in each state
    int64_t now = 1600000000, max_now = now;
    static const int64_t rates[] = {0, 1, 28, 28, 200, 5000};
    for (int h = 1; h <= blocks; h++) {
        // Time mostly advances 60 to 1559 seconds. One block in 60 jumps 40 days, one repeats the
        // time, and one steps back up to 2999 seconds, which is why leases are bounded from
        // max_now.
        switch (g.u(60)) {
            case 0: now += 40 * SM_DAY; break;  // long gap: lapses and expiries
            case 1: break;
            case 2: now -= static_cast<int64_t>(g.u(3000)); break;  // chain time may step back
            default: now += static_cast<int64_t>(60 + g.u(1500));
        }
        max_now = std::max(max_now, now);
        int64_t rate = rates[g.u(6)];
        // At most max_txs - 1 transactions per block.
        size_t ntx = g.u(max_txs);
        std::vector<std::unique_ptr<Tx>> txs;
        for (size_t i = 0; i < ntx; i++) {
            // Each transaction's tx_index is its position in the block. All are generated against
            // the registry's state before this block's start-of-block pass.
            txs.emplace_back(new Tx(static_cast<uint32_t>(i)));
            g.tx(r, *txs.back());
        }
        sm_begin_block(r, h, now, rate);
        m.begin(h, now, rate);
        sm_begin_block(twin, h, now, rate);
        if (copy) sm_begin_block(copy, h, now, rate);
        for (auto& t : txs) {
            sm_apply_tx(r, &t->tx);
            m.apply(&t->tx);
            sm_apply_tx(twin, &t->tx);
            if (copy) sm_apply_tx(copy, &t->tx);
        }
        std::string d = diff(r, m);
        ASSERT_EQ(d, "") << "seed " << seed << " block " << h;
        std::string bad = broken_invariant(r, now, max_now);
        ASSERT_EQ(bad, "") << "seed " << seed << " block " << h;
        ASSERT_EQ(diff(r, twin), "") << "second registry, seed " << seed << " block " << h;
        if (copy) {
            ASSERT_EQ(diff(r, copy), "") << "reloaded copy, seed " << seed << " block " << h;
        }
        // st is within 0..3 here because broken_invariant has just checked it.
        for (size_t i = 0; i < r->n_names; i++) in_state[r->names[i].st]++;
        if (h == blocks / 2) copy = reload(r);
        // Blocks after sm_reindex are still compared against the model, the twin and the copy.
        if (h == blocks * 3 / 4) sm_reindex(r);
    }
    if (copy) {
        EXPECT_EQ(sm_debug_verify(copy), 1);
        sm_free(copy);
    }
    // The run must have exercised what it is meant to.
    EXPECT_GT(m.lapses, 0u) << seed;
    // Each of the four states must have been occupied by some row in some block.
    for (size_t st = 0; st < 4; st++) EXPECT_GT(in_state[st], 0u) << seed << " state " << st;
}

}  // namespace

TEST(Invariants, RandomFoldMatchesPlainModel) {
    // Two seeds with 24 names over 3000 blocks, one with six owners and one with three.
    long_fold(1, 24, 6, 3000);
    long_fold(2, 24, 3, 3000);
}

// 600 names and 20 owners, with up to 29 transactions per block.
TEST(Invariants, RandomFoldManyNames) { long_fold(3, 600, 20, 1500, 30); }
