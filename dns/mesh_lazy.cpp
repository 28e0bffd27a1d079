// The lazy fetcher: names a lazy node does not hold are asked of a few
// peers, and the answers that agree are kept.
#include "dns/mesh_internal.h"

namespace dnsnet_impl {

// ---- lazy fetching -------------------------------------------------------------------------

bool lz_sig_row(void* user, const uint8_t*, size_t, int, uint32_t, const uint8_t* blob, size_t len) {
    ZoneOp op;
    if (sp_state_op_parse(blob, len, &op)) static_cast<LzSig*>(user)->add(op.op_id);
    return true;
}

// The node's own held set for the name, summarised like an answer.
LzSig lz_held_sig(const char* name) {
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
    for (LzReq& r : g->lz)
        if (r.used && std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

LzAsk* lz_ask_of(LzReq* r, const MeshPeer* p) {
    for (int i = 0; i < r->nasks; i++)
        if (same_peer(p, r->asks[i].peer, r->asks[i].gen)) return &r->asks[i];
    return nullptr;
}

void lz_release(LzAsk* a) {
    if (MeshPeer* p = peer_at(a->peer, a->gen))
        if (p->lz_out > 0) p->lz_out--;
}

int64_t lz_backoff(int64_t base_ms, uint32_t earlier, int64_t cap_ms) {
    int64_t v = base_ms;
    for (uint32_t i = 0; i < earlier && v < cap_ms; i++) v *= 2;
    return std::min(v, cap_ms);
}

void lz_penalise(MeshPeer* p, int64_t until) { p->lz_penalty_until = std::max(p->lz_penalty_until, until); }

// The peer to ask next for a request: the lowest score among live peers not
// yet asked that have room; null when none can be asked now.
MeshPeer* lz_pick(LzReq* r) {
    const int64_t ms = now_ms();
    MeshPeer* best = nullptr;
    uint64_t best_score = 0;
    for (MeshPeer& p : g->peers) {
        if (!p.alive || p.lz_out > 1 || lz_ask_of(r, &p)) continue;
        if (!out_room(&p, GET_BYTES) || !has_token(&p)) continue;
        uint64_t s = 8;
        if (p.lz_penalty_until > ms) s += 1000000;
        if (p.lowprio) s += 4096;
        s += 64ull * p.lz_forged + 8ull * p.lz_timeouts + 2ull * p.lz_stale + std::min<uint32_t>(p.lz_empty, 15) +
             static_cast<uint64_t>(p.lz_out);
        s -= std::min<uint32_t>(p.lz_good, 8);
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
    if (!dnsnet_zget_encode(r->name, &payload)) return;
    LzAsk& a = r->asks[r->nasks++];
    a = LzAsk{};
    a.peer = p->slot;
    a.gen = p->gen;
    a.at_ms = now_ms();
    a.state = LZ_ASKED;
    p->tokens.tokens -= 1;
    p->lz_out++;
    g->c.lz_ask++;
    // The answer counts as solicited for the peer's usefulness.
    recent_note(p, r->name, now_s(), true);
    send_msg(p, "hvzget", payload, &p->send_b);
}

void lz_evict_all() {
    char name[DNS_LAZY_NAME_MAX + 1];
    for (;;) {
        const int r = dns_lazy_evict_one(name);
        if (r == DNS_LAZY_EVICT_NONE) break;
        if (r == DNS_LAZY_EVICT_DATA) {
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
                sp_state_reset_owner(g->store, g->view, name, cur);
            else
                sp_state_drop_name(g->store, name);
        }
        const LzSig held = lz_held_sig(name);
        const int64_t ms = now_ms();
        for (int i = 0; i < r->nasks; i++) {
            LzAsk& a = r->asks[i];
            if (a.state != LZ_DATA) continue;
            MeshPeer* p = peer_at(a.peer, a.gen);
            if (!p) continue;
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
    for (int i = 0; i < r->nasks; i++)
        if (r->asks[i].state == LZ_ASKED) lz_release(&r->asks[i]);
    r->used = false;
    g->lz_active--;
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
    for (;;) {
        if (count(LZ_ASKED) + count(LZ_DATA) >= 2 || r->nasks >= LZ_ASKS) break;
        MeshPeer* p = lz_pick(r);
        if (!p) break;
        lz_ask(r, p);
    }
    if (!r->used) return;
    const int64_t ms = now_ms();
    const int outstanding = count(LZ_ASKED);
    auto more = [&] { return r->nasks < LZ_ASKS && lz_pick(r) != nullptr; };
    if (r->data >= 2) return lz_finish(r, true);
    if (r->data == 1) {
        if (outstanding == 0 && (ms - r->first_data_ms >= 600 || !more())) return lz_finish(r, true);
        if (ms - r->first_data_ms >= 3600 || ms - r->start_ms >= 8000) return lz_finish(r, true);
        return;
    }
    if (ms - r->start_ms < 8000 && (outstanding > 0 || more())) return;
    lz_finish(r, r->empty >= 2);
}

void lz_answer(MeshPeer* p, const char* name, const LzVerdict& v) {
    LzReq* r = lz_find(name);
    if (!r) return;
    LzAsk* a = lz_ask_of(r, p);
    if (!a || a->state != LZ_ASKED) return;
    lz_release(a);
    const int64_t ms = now_ms();
    if (v.bad) {
        a->state = LZ_FORGED;
        g->c.lz_forged++;
        lz_penalise(p, ms + lz_backoff(30000, p->lz_forged, 600000));
        p->lz_forged++;
    } else if (v.cut) {
        a->state = LZ_FAILED;
    } else if (v.empty) {
        a->state = LZ_EMPTY;
        g->c.lz_empty++;
        r->empty++;
        p->lz_empty++;
    } else {
        a->state = LZ_DATA;
        a->sig = v.sig;
        if (r->data++ == 0) r->first_data_ms = ms;
        if (p->lz_empty > 0) p->lz_empty--;
    }
    lz_check(r);
}

void lz_tick() {
    const int64_t ms = now_ms();
    g->lz_tokens.refill(LZ_TOKENS, LZ_TOKENS_PER_S, ms);
    char name[DNS_LAZY_NAME_MAX + 1];
    for (int n = 0; n < LZ_SLOTS && g->lz_tokens.tokens >= 1 && g->lz_active < LZ_SLOTS; n++) {
        if (!dns_lazy_pop_request(name)) break;
        if (!sp_name_valid(name, std::strlen(name))) {
            dns_lazy_done(name, false, 0, false);
            continue;
        }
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
        lz_check(r);
    }
    if (g->lz_tokens.tokens < 1 && dns_lazy_queued() > 0) g->c.lz_rate_wait++;
    for (LzReq& r : g->lz) {
        if (!r.used) continue;
        for (int i = 0; i < r.nasks; i++) {
            LzAsk& a = r.asks[i];
            if (a.state != LZ_ASKED) continue;
            MeshPeer* p = peer_at(a.peer, a.gen);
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
        const int n = sp_state_names_after(g->store, cursor.empty() ? nullptr : cursor.c_str(), 256, ae_collect, &pc);
        for (const std::string& name : page)
            if (!dns_lazy_adopt(name.c_str(), sp_state_sum(g->store, name.c_str())))
                sp_state_drop_name(g->store, name.c_str());
        if (n < 256 || page.empty()) break;
        cursor = page.back();
    }
    lz_evict_all();
}

}  // namespace dnsnet_impl
