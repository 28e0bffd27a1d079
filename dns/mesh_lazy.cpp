// The lazy fetcher: names a lazy node does not hold are asked of a few
// peers, and the answers that agree are kept.
#include "dns/mesh_internal.h"

namespace dnsnet_impl {

// ---- lazy fetching -------------------------------------------------------------------------

bool lz_sig_row(void* user, const uint8_t*, size_t, int, uint32_t, const uint8_t* blob, size_t len) {
    // Row callback for sp_state_iter: each stored operation that parses adds its id to the LzSig
    // passed as user; a row that does not parse is skipped, and returning true keeps the iteration
    // going.
    ZoneOp op;
    if (sp_state_op_parse(blob, len, &op)) static_cast<LzSig*>(user)->add(op.op_id);
    return true;
}

// The node's own held set for the name, summarised like an answer.
LzSig lz_held_sig(const char* name) {
    // XOR is order-free, so adding the stored clear first and then the rows gives the same summary
    // as an answer listing the same operations in any order.
    LzSig s;
    std::vector<uint8_t> clear;
    ZoneOp op;
    if (sp_state_clear_get(g->store, name, &clear) && !clear.empty() &&
        sp_state_op_parse(clear.data(), clear.size(), &op))
        s.add(op.op_id);
    sp_state_iter(g->store, name, lz_sig_row, &s);
    return s;
}

LzReq* lz_find(const char* name) {
    // Linear scan over all LZ_SLOTS requests; only used slots match, so the leftover name of a
    // finished request is never found.
    for (LzReq& r : g->lz)
        if (r.used && std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

LzAsk* lz_ask_of(LzReq* r, const MeshPeer* p) {
    // Matches the ask's recorded slot and generation against the peer through same_peer; null when
    // this peer was never asked for the request.
    for (int i = 0; i < r->nasks; i++)
        if (same_peer(p, r->asks[i].peer, r->asks[i].gen)) return &r->asks[i];
    return nullptr;
}

void lz_release(LzAsk* a) {
    // Gives back one of the peer's outstanding asks; nothing happens when no peer is found at that
    // slot and generation, and the count never goes below zero.
    if (MeshPeer* p = peer_at(a->peer, a->gen))
        if (p->lz_out > 0) p->lz_out--;
}

int64_t lz_backoff(int64_t base_ms, uint32_t earlier, int64_t cap_ms) {
    // Doubles base once per earlier offence, stopping at the cap, which also keeps v from
    // overflowing; e.g. base 30000 with two earlier gives 120000, and with five earlier gives
    // 960000, clamped to 600000.
    int64_t v = base_ms;
    for (uint32_t i = 0; i < earlier && v < cap_ms; i++) v *= 2;
    return std::min(v, cap_ms);
}

// Only extends: a new deadline earlier than the current one leaves the longer penalty in place.
void lz_penalise(MeshPeer* p, int64_t until) { p->lz_penalty_until = std::max(p->lz_penalty_until, until); }

// The peer to ask next for a request: the lowest score among live peers not
// yet asked that have room; null when none can be asked now.
MeshPeer* lz_pick(LzReq* r) {
    const int64_t ms = now_ms();
    MeshPeer* best = nullptr;
    uint64_t best_score = 0;
    for (MeshPeer& p : g->peers) {
        // Skips dead slots, peers that already have two asks out, and peers already asked for this
        // request, so one request asks a given peer at most once.
        if (!p.alive || p.lz_out > 1 || lz_ask_of(r, &p)) continue;
        // The peer needs send room for one hvzget and a request token; lz_ask spends that token.
        if (!out_room(&p, GET_BYTES) || !has_token(&p)) continue;
        uint64_t s = 8;
        if (p.lz_penalty_until > ms) s += 1000000;
        if (p.lowprio) s += 4096;
        s += 64ull * p.lz_forged + 8ull * p.lz_timeouts + 2ull * p.lz_stale + std::min<uint32_t>(p.lz_empty, 15) +
             static_cast<uint64_t>(p.lz_out);
        // The base of 8 covers the subtraction of at most 8 good answers, so the unsigned score
        // cannot wrap.
        s -= std::min<uint32_t>(p.lz_good, 8);
        // Four random low bits break ties. E.g. a peer with 3 good answers scores (8-3)*16 =
        // 80..95, and one with a single timeout scores 16*16 = 256..271, so the first is picked.
        s = s * 16 + (rand64() & 15);
        if (!best || s < best_score) {
            best = &p;
            best_score = s;
        }
    }
    return best;
}

void lz_ask(LzReq* r, MeshPeer* p) {
    std::vector<uint8_t> payload;
    // When the name cannot be encoded, nothing is recorded: the ask slot and the peer's counters
    // stay untouched.
    if (!dnsnet_zget_encode(r->name, &payload)) return;
    // lz_check stops asking at LZ_ASKS, so this index stays within asks.
    LzAsk& a = r->asks[r->nasks++];
    a = LzAsk{};
    a.peer = p->slot;
    a.gen = p->gen;
    a.at_ms = now_ms();
    a.state = LZ_ASKED;
    // Spends the token that lz_pick checked; lz_out is given back by lz_release on answer, timeout
    // or finish.
    p->tokens.tokens -= 1;
    p->lz_out++;
    g->c.lz_ask++;
    // The answer counts as solicited for the peer's usefulness.
    recent_note(p, r->name, now_s(), true);
    send_msg(p, "hvzget", payload, &p->send_b);
}

uint64_t lz_key_hash(const uint8_t* key, size_t len) {
    // Byte-wise xor-and-multiply hash of a record key; different keys can collide and then share
    // one remembered anchor.
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < len; i++) {
        h ^= key[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

bool lz_floor_row(void* user, const uint8_t* key, size_t key_len, int, uint32_t anchor, const uint8_t*, size_t) {
    // Stops the iteration once LZ_FLOOR_KEYS keys are taken; later keys of a large name get only
    // the floor and clear checks.
    auto* f = static_cast<Engine::LzFloor*>(user);
    if (f->keys.size() >= LZ_FLOOR_KEYS) return false;
    f->keys.emplace_back(lz_key_hash(key, key_len), anchor);
    return true;
}

// Remembers what the store held for a name about to be dropped.
void lz_floor_keep(const char* name) {
    Engine::LzFloor f;
    f.floor = sp_state_floor(g->store, name);
    std::vector<uint8_t> clear;
    ZoneOp op;
    if (sp_state_clear_get(g->store, name, &clear) && !clear.empty() && sp_state_op_parse(clear.data(), clear.size(), &op)) {
        f.has_clear = true;
        f.clear_anchor = op.anchor_height;
    }
    sp_state_iter(g->store, name, lz_floor_row, &f);
    // Merging keeps the highest bounds across evictions, so a name evicted, refetched and evicted
    // again never loses an older, higher anchor.
    auto it = g->lz_floors.find(name);
    if (it != g->lz_floors.end()) {
        // Evicted before: keep the newer of each bound.
        Engine::LzFloor& old = it->second;
        f.floor = std::max(f.floor, old.floor);
        if (old.has_clear && (!f.has_clear || old.clear_anchor > f.clear_anchor)) {
            f.has_clear = true;
            f.clear_anchor = old.clear_anchor;
        }
        // Keys are matched by hash; an old key absent now is added back only while the list is
        // below LZ_FLOOR_KEYS.
        for (const auto& k : old.keys) {
            bool found = false;
            for (auto& n : f.keys)
                if (n.first == k.first) {
                    n.second = std::max(n.second, k.second);
                    found = true;
                }
            if (!found && f.keys.size() < LZ_FLOOR_KEYS) f.keys.push_back(k);
        }
        it->second = std::move(f);
        return;
    }
    // With the table full, lz_floor_order works as a ring from lz_floor_next. E.g. with 4096
    // entries and next at 0, the first name kept is erased, the new name takes its slot and next
    // becomes 1.
    if (g->lz_floors.size() >= LZ_FLOORS && !g->lz_floor_order.empty()) {
        // Forget the oldest entry: its slot in the order ring takes the new name.
        std::string& slot = g->lz_floor_order[g->lz_floor_next];
        g->lz_floors.erase(slot);
        slot = name;
        g->lz_floor_next = (g->lz_floor_next + 1) % g->lz_floor_order.size();
    } else {
        g->lz_floor_order.emplace_back(name);
    }
    g->lz_floors.emplace(name, std::move(f));
}

bool lz_floor_refuses(const char* name, const ZoneOp& op) {
    auto it = g->lz_floors.find(name);
    if (it == g->lz_floors.end()) return false;
    const Engine::LzFloor& f = it->second;
    // A clear is refused at or below the floor or the remembered clear's anchor, other operations
    // only strictly below. E.g. with floor 100, a clear anchored at 100 is refused, but a record
    // operation at 100 passes this check.
    if (op.type == ZONE_OP_CLEAR)
        return (f.floor != 0 && op.anchor_height <= f.floor) || (f.has_clear && op.anchor_height <= f.clear_anchor);
    if (op.anchor_height < f.floor || (f.has_clear && op.anchor_height < f.clear_anchor)) return true;
    // A key remembered by hash refuses anything older than that key's newest anchor; a key not
    // remembered is let through.
    const uint64_t h = lz_key_hash(op.key, op.key_len);
    for (const auto& k : f.keys)
        if (k.first == h) return op.anchor_height < k.second;
    return false;
}

void lz_evict_all() {
    char name[DNS_LAZY_NAME_MAX + 1];
    for (;;) {
        // Drains the cache's evictions until it reports none; only evictions that held data touch
        // the store.
        const int r = dns_lazy_evict_one(name);
        if (r == DNS_LAZY_EVICT_NONE) break;
        if (r == DNS_LAZY_EVICT_DATA) {
            // Floors are read before the drop, because the drop removes what lz_floor_keep reads.
            lz_floor_keep(name);
            sp_state_drop_name(g->store, name);
            g->c.lz_evict++;
            DnsLazyStats st;
            dns_lazy_stats(&st);
            std::fprintf(stderr, "dnsnet: lazy cache evicted %s (%lld names, %lld bytes held)\n", name,
                         static_cast<long long>(st.names_with_data), static_cast<long long>(st.bytes_held));
        }
    }
}

void lz_finish(LzReq* r, bool ok) {
    const char* name = r->name;
    if (ok) {
        // Data held for someone the chain no longer names is not the answer.
        if (stale_owner(name)) {
            uint8_t cur[20];
            if (g->view && g->view->owner && g->view->owner(g->view->ctx, name, cur))
                reset_for_owner(g->store, g->view, name, cur);
            else
                sp_state_drop_name(g->store, name);
        }
        // Taken after any owner reset, so each peer is judged against what the store now holds.
        const LzSig held = lz_held_sig(name);
        const int64_t ms = now_ms();
        for (int i = 0; i < r->nasks; i++) {
            LzAsk& a = r->asks[i];
            MeshPeer* p = peer_at(a.peer, a.gen);
            if (!p) continue;
            // An empty answer where another peer had data hid the name.
            if (a.state == LZ_EMPTY && r->data > 0 && held.n > 0) {
                p->lz_empty += 4;
                lz_penalise(p, ms + 10000);
                continue;
            }
            if (a.state != LZ_DATA) continue;
            // A data answer unlike the final held set is counted stale and penalised for 10 s; a
            // matching one earns a good mark and forgives one timeout.
            if (!(a.sig == held)) {
                g->c.lz_stale++;
                p->lz_stale++;
                lz_penalise(p, ms + 10000);
            } else {
                p->lz_good++;
                if (p->lz_timeouts > 0) p->lz_timeouts--;
            }
        }
        dns_lazy_done(name, true, sp_state_sum(g->store, name), held.n == 0);
        g->c.lz_ok++;
    } else {
        // What admission took from answers while the fetch failed is kept
        // only for a name the cache holds (served stale meanwhile): nothing
        // may sit in the store that eviction does not know of.
        if (dns_lazy_done(name, false, 0, false))
            dns_lazy_bytes(name, sp_state_sum(g->store, name));
        else if (uint8_t held[20]; sp_state_owner_read(g->store, name, held) != 0)
            sp_state_drop_name(g->store, name);
        g->c.lz_fail++;
    }
    // Asks still outstanding release their peer; answered and timed-out asks were released
    // already.
    for (int i = 0; i < r->nasks; i++)
        if (r->asks[i].state == LZ_ASKED) lz_release(&r->asks[i]);
    r->used = false;
    g->lz_active--;
    // Any evictions the cache now wants are carried out before returning.
    lz_evict_all();
}

// Asks further peers while fewer than two asks are in hand, then decides
// whether the request is done.
void lz_check(LzReq* r) {
    auto count = [&](int st) {
        int n = 0;
        for (int i = 0; i < r->nasks; i++) n += r->asks[i].state == st;
        return n;
    };
    // Two answers with data end the fetch only when they agree; answers that
    // disagree count as one, so that a further peer is asked.
    auto agree = [&] {
        for (int i = 0; i < r->nasks; i++)
            for (int j = i + 1; j < r->nasks; j++)
                if (r->asks[i].state == LZ_DATA && r->asks[j].state == LZ_DATA && r->asks[i].sig == r->asks[j].sig)
                    return true;
        return false;
    };
    // E.g. one data answer with nothing outstanding gives in_hand 1, so one more peer is asked;
    // two disagreeing data answers also give 1, so a third is asked.
    for (;;) {
        const int in_hand = agree() ? 2 : std::min(count(LZ_DATA), 1);
        if (count(LZ_ASKED) + in_hand >= 2 || r->nasks >= LZ_ASKS) break;
        MeshPeer* p = lz_pick(r);
        if (!p) break;
        lz_ask(r, p);
    }
    if (!r->used) return;
    const int64_t ms = now_ms();
    const int outstanding = count(LZ_ASKED);
    auto more = [&] { return r->nasks < LZ_ASKS && lz_pick(r) != nullptr; };
    if (agree()) return lz_finish(r, true);
    // With data: finish once nothing is outstanding and either 600 ms have passed since the first
    // data or nobody else can be asked; finish anyway 3.6 s after the first data or 8 s after the
    // start.
    if (r->data >= 1) {
        if (outstanding == 0 && (ms - r->first_data_ms >= 600 || !more())) return lz_finish(r, true);
        if (ms - r->first_data_ms >= 3600 || ms - r->start_ms >= 8000) return lz_finish(r, true);
        return;
    }
    // Without data: wait while under 8 s and someone is outstanding or askable; then success needs
    // at least two empty answers, so a single empty answer fails the fetch.
    if (ms - r->start_ms < 8000 && (outstanding > 0 || more())) return;
    lz_finish(r, r->empty >= 2);
}

void lz_answer(MeshPeer* p, const char* name, const LzVerdict& v) {
    LzReq* r = lz_find(name);
    if (!r) return;
    LzAsk* a = lz_ask_of(r, p);
    // Answers from peers not asked, or already answered or timed out, are ignored, so one peer
    // cannot count twice.
    if (!a || a->state != LZ_ASKED) return;
    lz_release(a);
    const int64_t ms = now_ms();
    if (v.bad) {
        a->state = LZ_FORGED;
        g->c.lz_forged++;
        // The backoff uses the forged count before it is raised: 30 s for a first offence, 60 s
        // for a second, up to 10 min.
        lz_penalise(p, ms + lz_backoff(30000, p->lz_forged, 600000));
        p->lz_forged++;
    } else if (v.stale) {
        // Behind, not lying: asked later than others while it catches up.
        a->state = LZ_FAILED;
        g->c.lz_stale++;
        p->lz_stale++;
        lz_penalise(p, ms + 10000);
    } else if (v.cut) {
        // A cut answer is neither trusted nor blamed; it only frees the ask.
        a->state = LZ_FAILED;
    } else if (v.empty) {
        a->state = LZ_EMPTY;
        g->c.lz_empty++;
        r->empty++;
        p->lz_empty++;
    } else {
        a->state = LZ_DATA;
        a->sig = v.sig;
        // Set only by the first data answer; it starts the 600 ms and 3.6 s windows in lz_check.
        if (r->data++ == 0) r->first_data_ms = ms;
        // A data answer forgives one empty mark and one stale mark.
        if (p->lz_empty > 0) p->lz_empty--;
        if (p->lz_stale > 0) p->lz_stale--;
    }
    lz_check(r);
}

void lz_tick() {
    const int64_t ms = now_ms();
    // Each new fetch spends one shared token: a burst of up to 64, then 32 per second.
    g->lz_tokens.refill(LZ_TOKENS, LZ_TOKENS_PER_S, ms);
    char name[DNS_LAZY_NAME_MAX + 1];
    for (int n = 0; n < LZ_SLOTS && g->lz_tokens.tokens >= 1 && g->lz_active < LZ_SLOTS; n++) {
        if (!dns_lazy_pop_request(name)) break;
        // Invalid names are reported as failed at once, so the cache does not wait on them.
        if (!sp_name_valid(name, std::strlen(name))) {
            dns_lazy_done(name, false, 0, false);
            continue;
        }
        // A name already being fetched is popped without spending a token; its existing request
        // carries on.
        if (lz_find(name)) continue;
        LzReq* r = nullptr;
        for (LzReq& x : g->lz)
            if (!x.used) {
                r = &x;
                break;
            }
        *r = LzReq{};
        r->used = true;
        copy_name(r->name, name);
        r->start_ms = ms;
        g->lz_active++;
        dns_lazy_begin(name);
        g->c.lz_fetch++;
        g->lz_tokens.tokens -= 1;
        // Asks the first peers right away; if none can be asked at all, lz_check fails the request
        // at once.
        lz_check(r);
    }
    if (g->lz_tokens.tokens < 1 && dns_lazy_queued() > 0) g->c.lz_rate_wait++;
    for (LzReq& r : g->lz) {
        if (!r.used) continue;
        for (int i = 0; i < r.nasks; i++) {
            LzAsk& a = r.asks[i];
            if (a.state != LZ_ASKED) continue;
            MeshPeer* p = peer_at(a.peer, a.gen);
            // A peer gone since the ask fails the ask without any penalty.
            if (!p) {
                a.state = LZ_FAILED;
            } else if (ms - a.at_ms > LZ_ASK_TIMEOUT_MS) {
                a.state = LZ_FAILED;
                g->c.lz_timeout++;
                lz_release(&a);
                lz_penalise(p, ms + lz_backoff(2000, p->lz_timeouts, 120000));
                p->lz_timeouts++;
            }
        }
        // Every live request is re-checked each tick, so the deadlines in lz_check fire even when
        // no answer arrives.
        lz_check(&r);
    }
}

// The names the store already holds are the cache's, stale, at start.
void lz_adopt_store() {
    std::vector<std::string> page;
    std::string cursor;
    for (;;) {
        page.clear();
        AeCollect pc{&page};
        // Pages of 256 names after the cursor; a name the cache will not adopt is dropped from the
        // store. A short or empty page ends the walk, otherwise it continues after the last name.
        const int n = sp_state_names_after(g->store, cursor.empty() ? nullptr : cursor.c_str(), 256, ae_collect, &pc);
        for (const std::string& name : page)
            if (!dns_lazy_adopt(name.c_str(), sp_state_sum(g->store, name.c_str())))
                sp_state_drop_name(g->store, name.c_str());
        if (n < 256 || page.empty()) break;
        cursor = page.back();
    }
    // Evictions left pending by the adoption are carried out once all names are in.
    lz_evict_all();
}

}  // namespace dnsnet_impl
