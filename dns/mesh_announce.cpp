// The sending side: which names are relayed when, the relay rings every
// peer reads at its own pace, answers to requests and anti-entropy pages.
#include "dns/mesh_internal.h"

namespace dnsnet_impl {

// ---- activity table and lanes ---------------------------------------------------

uint32_t lane_of(const NrEntry* e) {
    constexpr uint32_t f = DNSNET_CREDIT_BLOCKS;
    constexpr uint32_t gg = std::max(f + 1, 4 * f);
    constexpr uint32_t h = std::max<uint32_t>(144, gg + 1);
    if (!e || !(e->flags & NR_RELAYED)) return 0;
    if (g->height < e->relay_h) return 4;
    const uint32_t age = g->height - e->relay_h;
    if (age >= std::max<uint32_t>(1440, h + 1)) return 0;
    if (age >= h) return 1;
    if (age >= gg) return 2;
    if (age >= f) return 3;
    return 4;
}

NrEntry* nr_find(const char* name) {
    const uint64_t h = name_hash(name);
    const uint32_t tag = static_cast<uint32_t>(h >> 32) | 1;
    NrEntry* b = g->nr[h & 0xFFFF];
    for (int i = 0; i < NR_WAYS; i++)
        if (b[i].tag == tag) return &b[i];
    return nullptr;
}

void nr_refresh(NrEntry* e) {
    constexpr uint32_t f = DNSNET_CREDIT_BLOCKS;
    const uint32_t p = e->phase % f;
    const uint32_t now = g->height;
    if (now > e->seen_h) {
        auto periods = [&](uint64_t x) { return (x + f - p) / f; };
        const uint64_t earned = periods(now) - periods(e->seen_h);
        e->credits = static_cast<uint8_t>(std::min<uint64_t>(NR_CREDITS, e->credits + earned));
        e->seen_h = now;
    }
}

NrEntry* nr_get(const char* name) {
    const uint64_t h = name_hash(name);
    const uint32_t tag = static_cast<uint32_t>(h >> 32) | 1;
    NrEntry* b = g->nr[h & 0xFFFF];
    NrEntry* free_e = nullptr;
    for (int i = 0; i < NR_WAYS; i++) {
        if (b[i].tag == tag) return &b[i];
        if (b[i].tag == 0 && !free_e) free_e = &b[i];
    }
    NrEntry fresh{};
    fresh.tag = tag;
    fresh.credits = NR_CREDITS;
    fresh.seen_h = g->height;
    fresh.phase = static_cast<uint16_t>(
        siphash24(g->phase_key, reinterpret_cast<const uint8_t*>(name), std::strlen(name)));
    if (free_e) {
        *free_e = fresh;
        return free_e;
    }
    // Evict the coldest entry (lowest lane, then oldest relay), sparing
    // entries that wait in a queue while others exist.
    NrEntry* victim = nullptr;
    for (int pass = 0; pass < 2 && !victim; pass++)
        for (int i = 0; i < NR_WAYS; i++) {
            if (pass == 0 && (b[i].flags & NR_QUEUED)) continue;
            if (!victim || lane_of(&b[i]) < lane_of(victim) ||
                (lane_of(&b[i]) == lane_of(victim) && b[i].relay_h < victim->relay_h))
                victim = &b[i];
        }
    g->c.nr_evict++;
    constexpr uint32_t f = DNSNET_CREDIT_BLOCKS;
    constexpr uint32_t gg = std::max(f + 1, 4 * f);
    constexpr uint32_t young = std::max<uint32_t>(1440, std::max<uint32_t>(144, gg + 1) + 1);
    if ((victim->flags & NR_RELAYED) && g->height >= victim->relay_h && g->height - victim->relay_h < young) {
        // A name must not earn a fresh set of credits by pushing others out.
        fresh.relay_h = victim->relay_h;
        fresh.credits = victim->credits;
        fresh.seen_h = victim->seen_h;
        fresh.flags = NR_RELAYED;
        g->c.nr_evict_young++;
    }
    *victim = fresh;
    return victim;
}

// ---- relay rings -----------------------------------------------------------------

// Flushes lanes [from, to] to a peer; false when it had to stop for room.
bool flush_lanes(MeshPeer* p, int from, int to) {
    std::vector<MeshInvEntry> batch;
    std::vector<uint8_t> payload;
    for (int l = from; l <= to; l++) {
        Lane& lane = g->lanes[l];
        while (p->alive && p->lane_cur[l] < lane.head) {
            if (lane.head - p->lane_cur[l] > RING) {
                g->c.ring_skip += lane.head - RING - p->lane_cur[l];
                p->lane_cur[l] = lane.head - RING;
            }
            if (!inv_room(p)) {
                g->c.out_wait++;
                return false;
            }
            batch.clear();
            while (p->lane_cur[l] < lane.head && batch.size() < MESH_ZINV_RELAY_MAX) {
                const RingEntry& e = lane.slots[p->lane_cur[l] % RING];
                p->lane_cur[l]++;
                MeshInvEntry ie;
                if (!e.name[0] || !dnsnet_name_set(&ie.name, e.name, std::strlen(e.name))) continue;
                std::memcpy(ie.digest, e.digest, 32);
                batch.push_back(ie);
            }
            if (batch.empty()) continue;
            dnsnet_zinv_encode(batch.data(), batch.size(), &payload);
            if (!send_msg(p, "hvzinv", payload, &p->inv_b)) return false;
        }
    }
    return p->alive;
}

void flush_all() {
    for (MeshPeer& p : g->peers)
        if (p.alive) flush_lanes(&p, 0, LANES - 1);
}

// Writes the name into its lane's ring; false when nothing was relayed.
bool relay_now(const char* name, NrEntry* e) {
    const uint32_t lane = lane_of(e);
    e->relay_h = g->height;
    e->flags |= NR_RELAYED;
    if (e->credits) e->credits--;
    if (g->store && stale_owner(name)) {
        // Data held for a previous owner is announced to nobody.
        g->c.stale_hidden++;
        return false;
    }
    Lane& L = g->lanes[lane];
    RingEntry& slot = L.slots[L.head % RING];
    copy_name(slot.name, name);
    dns_state_digest(g->store, name, slot.digest);
    if (g->scan_active || !g->known.empty()) g->known[name] = digest_prefix(slot.digest);
    L.head++;
    g->c.relay++;
    g->c.relay_l[lane]++;
    return true;
}

// ---- open announcements -----------------------------------------------------------

int open_find(const char* name) {
    const uint32_t base = static_cast<uint32_t>(name_hash(name) % OPEN_SLOTS);
    for (int i = 0; i < OPEN_PROBE; i++) {
        const uint32_t s = (base + i) % OPEN_SLOTS;
        if (std::strcmp(g->open[s], name) == 0) return static_cast<int>(s);
    }
    return -1;
}

// Puts a credit-less name into the open table or, when its slots are full,
// the overflow queue of its class.
void open_or_queue(const char* name, NrEntry* e, bool requeue) {
    const uint32_t base = static_cast<uint32_t>(name_hash(name) % OPEN_SLOTS);
    for (int i = 0; i < OPEN_PROBE; i++) {
        const uint32_t s = (base + i) % OPEN_SLOTS;
        if (g->open[s][0] == 0) {
            copy_name(g->open[s], name);
            g->nopen++;
            if (!requeue) g->c.ann_coalesced++;
            return;
        }
    }
    if (!requeue) g->c.ann_open++;
    const int q = lane_of(e) >= 3 ? 1 : 0;
    std::array<char, 33> item{};
    copy_name(item.data(), name);
    if (!g->ann_q[q].push_back(item)) {
        g->c.ann_ovf_drop++;
        return;
    }
    e->flags |= NR_QUEUED;
    if (!requeue) g->c.ann_ovf++;
}

void lz_evict_all();

void announce(const char* name) {
    const size_t n = std::strlen(name);
    if (n == 0 || n > MESH_NAME_MAX) return;
    if (g->lazy) {
        // A lazy node announces nothing: it holds only what its browser
        // asked for. The cache learns what the name now costs.
        dns_lazy_bytes(name, sp_state_sum(g->store, name));
        lz_evict_all();
        return;
    }
    raise_height();
    NrEntry* e = nr_get(name);
    nr_refresh(e);
    const int at = open_find(name);
    if (at >= 0) {
        if (e->credits == 0) {
            g->c.credit_wait++;
            g->c.ann_coalesced++;
            return;
        }
        g->open[at][0] = 0;
        g->nopen--;
        if (relay_now(name, e)) flush_all();
        return;
    }
    if (e->credits == 0) {
        g->c.credit_wait++;
        if (e->flags & NR_QUEUED) return;
        open_or_queue(name, e, false);
        return;
    }
    if (relay_now(name, e)) flush_all();
}

// Once per second: relays the waiting names that earned a credit.
void announce_second() {
    struct Due {
        uint32_t lane, relay_h, slot;
    };
    std::vector<Due> due;
    bool any = false;
    for (uint32_t s = 0; s < OPEN_SLOTS && g->nopen > 0; s++) {
        if (!g->open[s][0]) continue;
        NrEntry* e = nr_get(g->open[s]);
        nr_refresh(e);
        if (e->credits > 0) due.push_back({lane_of(e), e->relay_h, s});
    }
    std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
        return a.lane != b.lane ? a.lane < b.lane : a.relay_h < b.relay_h;
    });
    for (const Due& d : due) {
        char name[33];
        copy_name(name, g->open[d.slot]);
        g->open[d.slot][0] = 0;
        g->nopen--;
        any |= relay_now(name, nr_get(name));
    }
    for (int q = 0; q < 2; q++) {
        for (size_t n = g->ann_q[q].count; n > 0; n--) {
            const std::array<char, 33> item = g->ann_q[q].pop_front();
            NrEntry* e = nr_get(item.data());
            e->flags &= ~NR_QUEUED;
            nr_refresh(e);
            if (e->credits > 0)
                any |= relay_now(item.data(), e);
            else if (open_find(item.data()) < 0)
                open_or_queue(item.data(), e, true);
        }
    }
    if (any) flush_all();
}

// ---- serving -----------------------------------------------------------------------

struct RowCollect {
    std::vector<std::vector<uint8_t>>* blobs;
};

bool collect_row(void* user, const uint8_t*, size_t, int, uint32_t, const uint8_t* blob, size_t len) {
    static_cast<RowCollect*>(user)->blobs->emplace_back(blob, blob + len);
    return true;
}

// Sends the name's held operations; false when there was no room.
bool send_zdat(MeshPeer* p, const char* name) {
    std::vector<std::vector<uint8_t>> blobs;
    if (g->store && !stale_owner(name)) {
        std::vector<uint8_t> clear;
        if (sp_state_clear_get(g->store, name, &clear) && !clear.empty()) blobs.push_back(std::move(clear));
        RowCollect rc{&blobs};
        sp_state_iter(g->store, name, collect_row, &rc);
    } else if (g->store) {
        g->c.stale_hidden++;
    }
    std::vector<MeshOpView> ops;
    for (const auto& b : blobs)
        if (!b.empty() && b.size() <= MESH_OP_MAX) ops.push_back({b.data(), b.size()});
    std::vector<uint8_t> payload;
    if (dnsnet_zdat_encode(name, ops.data(), ops.size(), &payload) < 0) return true;
    if (!out_room(p, payload.size() + 24)) return false;
    send_msg(p, "hvzdat", payload, &p->send_b);
    return true;
}

void on_zget(MeshPeer* p, const uint8_t* payload, size_t len) {
    MeshName n;
    if (!dnsnet_zget_decode(payload, len, &n).use) return;
    const int64_t now = now_s();
    if (p->last_served == 0 || now > p->last_served + 1) {
        // A peer's interest in a registered name we do not hold: fetch it,
        // so that the next request finds it; this one gets what is held.
        // Only requests within the serving limit count, a few per peer, and
        // never more than a quarter of the fetch queue: users' lookups wait
        // in the same queue.
        if (g->lazy && !dns_lazy_tracked(n.text)) {
            uint8_t owner[20];
            p->lz_prefetch.refill(LZ_PREFETCH_BURST, LZ_PREFETCH_PER_S, now_ms());
            if (p->lz_prefetch.tokens >= 1 && dns_lazy_queued() < LZ_PREFETCH_QUEUE && g->view && g->view->owner &&
                g->view->owner(g->view->ctx, n.text, owner) && dns_lazy_prefetch(n.text)) {
                p->lz_prefetch.tokens -= 1;
                g->c.lz_pull++;
            }
        }
        if (send_zdat(p, n.text)) {
            p->last_served = now;
            if (std::strcmp(p->held_req, n.text) == 0) p->held_req[0] = 0;
        } else {
            g->c.get_shed++;
            g->c.out_wait++;
        }
        return;
    }
    // A lazy peer asks only for names its own users are waiting on, and has
    // no other way to learn them: its request is held whatever the name's
    // lane, or its fetch would time out and fail a name that exists.
    if (p->lazy || lane_of(nr_find(n.text)) <= 2) {
        copy_name(p->held_req, n.text);
        g->c.get_hi++;
    }
}

// ---- anti-entropy --------------------------------------------------------------------

bool ae_collect(void* user, const char* name) {
    static_cast<AeCollect*>(user)->names->emplace_back(name);
    return true;
}

// Continues the peer's pass; true when the pass is finished.
bool ae_page(MeshPeer* p) {
    if (g->lazy) {
        p->ae_budget = 0;
        return true;
    }
    std::vector<std::string> names;
    std::vector<MeshInvEntry> batch;
    std::vector<uint8_t> payload;
    while (p->alive && p->ae_budget > 0) {
        if (!inv_room(p)) {
            g->c.out_wait++;
            return false;
        }
        names.clear();
        const int want = std::min<int>(static_cast<int>(MESH_ZINV_PAGE_MAX), p->ae_budget);
        AeCollect ac{&names};
        sp_state_names_after(g->store, p->ae_cursor, want, ae_collect, &ac);
        bool pass_end = false;
        if (p->ae_wrapped) {
            // After the wrap the pass ends at the cursor it started from.
            auto cut = std::find_if(names.begin(), names.end(),
                                    [&](const std::string& s) { return std::strcmp(s.c_str(), p->ae_start) > 0; });
            if (cut != names.end()) {
                names.erase(cut, names.end());
                pass_end = true;
            }
        }
        if (names.empty() && !pass_end) {
            if (p->ae_wrapped) {
                pass_end = true;
            } else {
                p->ae_wrapped = true;
                p->ae_cursor[0] = 0;
                continue;
            }
        }
        batch.clear();
        for (const std::string& s : names) {
            p->ae_budget--;
            g->c.ae_names++;
            copy_name(p->ae_cursor, s.c_str());
            MeshInvEntry e;
            if (!dnsnet_name_set(&e.name, s.c_str(), s.size())) continue;
            if (stale_owner(s.c_str())) {
                g->c.stale_hidden++;
                continue;
            }
            dns_state_digest(g->store, s.c_str(), e.digest);
            batch.push_back(e);
        }
        if (!batch.empty()) {
            dnsnet_zinv_encode(batch.data(), batch.size(), &payload);
            if (!send_msg(p, "hvzinv", payload, &p->inv_b)) return false;
        }
        if (pass_end) {
            p->ae_budget = 0;
            return true;
        }
        if (!p->ae_wrapped && static_cast<int>(names.size()) < want) {
            p->ae_wrapped = true;
            p->ae_cursor[0] = 0;
        }
    }
    return p->ae_budget <= 0;
}

void ae_begin(MeshPeer* p) {
    p->ae_budget = AE_BUDGET;
    copy_name(p->ae_start, p->ae_cursor);
    p->ae_wrapped = false;
}

}  // namespace dnsnet_impl
