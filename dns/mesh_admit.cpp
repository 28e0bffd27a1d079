// Admission of what peers send: signature budgets, per-name and
// per-record admission credit, the holding area and the answers themselves.
#include "dns/mesh_internal.h"

namespace dnsnet_impl {

// ---- admission -------------------------------------------------------------------------

AdmitBucket* bucket_for(BucketTable* t, uint64_t key, int64_t ms, bool* shared) {
    static const uint64_t steps[4] = {0, 15381, 14378, 13375};
    auto refill = [&](AdmitBucket* b, double cap, double rate) {
        if (ms > b->last_ms) {
            b->tokens = std::min(cap, b->tokens + static_cast<double>(ms - b->last_ms) * rate);
            b->last_ms = ms;
        }
    };
    *shared = false;
    for (uint64_t s : steps) {
        AdmitBucket* b = &t->slots[(key + s) % BK_SLOTS];
        if (b->key == key) {
            refill(b, t->cap, t->rate);
            return b;
        }
    }
    for (uint64_t s : steps) {
        AdmitBucket* b = &t->slots[(key + s) % BK_SLOTS];
        refill(b, t->cap, t->rate);
        // Only a bucket that has refilled is taken over: taking an exhausted
        // one would hand its key a fresh allowance for the price of a probe.
        if (b->key == 0 || b->tokens >= t->cap) {
            b->key = key;
            b->tokens = t->cap;
            b->last_ms = ms;
            return b;
        }
    }
    g->c.bk_ovf++;
    *shared = true;
    refill(&t->overflow, t->cap * 16, t->rate * 16);
    return &t->overflow;
}

uint64_t record_key(const char* name, const ZoneOp& op) {
    uint64_t h = name_hash(name);
    h ^= 0xFF;
    h *= 0x100000001b3ull;
    for (uint32_t i = 0; i < op.key_len; i++) {
        h ^= op.key[i];
        h *= 0x100000001b3ull;
    }
    return h ? h : 1;
}

// Whether the store already holds exactly this operation.
bool held_exactly(const char* name, const ZoneOp& op) {
    std::vector<uint8_t> blob;
    bool found = op.type == ZONE_OP_CLEAR ? sp_state_clear_get(g->store, name, &blob)
                                          : sp_state_get(g->store, name, op.key, op.key_len, &blob);
    if (!found || blob.empty()) return false;
    ZoneOp h;
    return sp_state_op_parse(blob.data(), blob.size(), &h) && std::memcmp(h.op_id, op.op_id, 32) == 0;
}

bool admit_gate(const char* name, const ZoneOp& op, int64_t* retry_at) {
    const int64_t ms = now_ms();
    bool shared_n, shared_r = false;
    AdmitBucket* nb = bucket_for(&g->name_bk, name_hash(name), ms, &shared_n);
    AdmitBucket* rb = op.type == ZONE_OP_CLEAR ? nullptr : bucket_for(&g->rec_bk, record_key(name, op), ms, &shared_r);
    if (nb->tokens > 0 && (!rb || rb->tokens > 0)) return true;
    const int64_t now = now_s();
    if (nb->tokens <= 0) {
        g->c.defer_name++;
        const double rate = shared_n ? 262144 : 16384;
        *retry_at = std::max(*retry_at, now + 1 + static_cast<int64_t>((60.0 - 60.0 * nb->tokens) / rate));
    } else {
        g->c.defer_rec++;
        *retry_at = std::max(*retry_at, now + 16);
    }
    return false;
}

void admit_debit(const char* name, const ZoneOp& op, size_t len) {
    const int64_t ms = now_ms();
    bool shared;
    bucket_for(&g->name_bk, name_hash(name), ms, &shared)->tokens -= static_cast<double>(len);
    if (op.type != ZONE_OP_CLEAR) bucket_for(&g->rec_bk, record_key(name, op), ms, &shared)->tokens -= 1;
}

void hold_put(const uint8_t* bytes, size_t len, const char* name, uint32_t anchor) {
    const uint32_t tip = g->view && g->view->tip ? g->view->tip(g->view->ctx) : 0;
    if (anchor > tip + HOLD_AHEAD_MAX) {
        g->c.hold_far++;
        return;
    }
    Held* free_h = nullptr;
    int same_name = 0;
    for (Held& h : g->held) {
        if (h.len == len && std::memcmp(h.bytes, bytes, len) == 0) return;
        if (h.len == 0 && !free_h) free_h = &h;
        if (h.len != 0 && std::strcmp(h.name, name) == 0) same_name++;
    }
    if (same_name >= HOLD_PER_NAME) {
        g->c.hold_name_full++;
        return;
    }
    if (!free_h) return;
    std::memcpy(free_h->bytes, bytes, len);
    free_h->len = len;
    free_h->expiry = now_s() + HOLD_SECONDS;
    copy_name(free_h->name, name);
    g->c.held_ops++;
}

// Refusals that come from our own zone store failing to write.
bool store_failed(const char* msg) {
    return std::strcmp(msg, "state write failed") == 0 || std::strcmp(msg, "cannot begin transaction") == 0;
}

// Says so on standard error, at most every 10 s: a full disk would
// otherwise fail every admission silently.
void note_store_failure(const char* name, const char* what) {
    const int64_t ms = now_ms();
    if (ms - g->last_store_fail_log < 10000) return;
    g->last_store_fail_log = ms;
    std::fprintf(stderr, "dnsnet: zone store write failed (%s) for %s: is the disk full?\n", what, name);
}

void hold_service() {
    const int64_t now = now_s();
    const uint32_t tip = g->view && g->view->tip ? g->view->tip(g->view->ctx) : 0;
    // Only a higher tip can let a held operation in; expiry is checked always.
    const bool moved = tip != g->held_tip;
    g->held_tip = tip;
    for (Held& h : g->held) {
        if (h.len == 0) continue;
        if (now >= h.expiry) {
            h.len = 0;
            continue;
        }
        if (!moved) continue;
        ZoneOp op;
        // A lazy node keeps nothing for a name its cache let go of meanwhile.
        if (!sp_state_op_parse(h.bytes, h.len, &op) || (g->lazy && !dns_lazy_tracked(h.name))) {
            h.len = 0;
            continue;
        }
        int64_t retry = 0;
        if (!held_exactly(h.name, op) && !admit_gate(h.name, op, &retry)) continue;
        char msg[128];
        const uint64_t verified_before = sp_verify_count();
        reset_before_admit(h.name, op);
        const int r = sp_state_admit(g->store, g->view, ZONE_BUDGET, ZONE_SCOPE_BIT, h.bytes, h.len, msg, sizeof msg);
        const uint64_t cost = sp_verify_count() - verified_before;
        g->verify_all.tokens -= static_cast<double>(cost);
        g->c.verifies += cost;
        if (r == SP_AHEAD) continue;
        if (r != SP_ADMITTED && r != SP_HELD && store_failed(msg)) {
            note_store_failure(h.name, msg);  // kept: tried again when the tip moves
            continue;
        }
        if (r == SP_ADMITTED) {
            admit_debit(h.name, op, h.len);
            char name[33];
            copy_name(name, h.name);
            h.len = 0;
            announce(name);
            continue;
        }
        h.len = 0;
    }
}

void note_fruitless(MeshPeer* p, const char* name, const uint8_t adv[32]) {
    const uint64_t h = name_hash(name);
    Fruitless& f = fruitless_slot(p, h);
    f.name_hash = h;
    std::memcpy(f.adv, adv, 32);
    local_digest(name, f.local);
}

// Whether a refusal because the signer is not the owner may come from our
// chain view and the sender's differing: the operation is anchored on a
// block our chain does not hold at its height (the sender's branch, where
// the signer may own the name), or before the current owner's epoch (its
// signer may have owned the name then), or the name changed hands within
// the last few blocks and the signer is the owner our held data still
// belongs to (the previous one).
bool owner_lag_explains(const char* name, const ZoneOp& op) {
    if (!g->view) return false;
    uint8_t hash[32];
    if (g->view->header && g->view->header(g->view->ctx, op.anchor_height, hash) == 1 &&
        std::memcmp(hash, op.anchor_hash, 32) != 0)
        return true;
    if (!g->view->epoch) return false;
    const int64_t epoch = g->view->epoch(g->view->ctx, name);
    if (epoch < 0) return false;
    if (static_cast<int64_t>(op.anchor_height) < epoch) return true;
    const int64_t tip = g->view->tip ? g->view->tip(g->view->ctx) : 0;
    if (epoch + OWNER_LAG_BLOCKS <= tip || op.cert_type != ZONE_CERT_NONE) return false;
    uint8_t held[20], signer[20];
    if (!sp_state_owner(g->store, name, held)) return false;
    sp_hash160(op.pubkey, 33, signer);
    return std::memcmp(held, signer, 20) == 0;
}

void peer_rank(MeshPeer* p, int64_t now) {
    if (p->next_halving == 0) p->next_halving = now + 600;
    while (now >= p->next_halving) {
        p->useful /= 2;
        p->useless /= 2;
        p->bogus /= 2;
        p->empty_answers /= 2;
        p->next_halving += 600;
    }
    const uint64_t useful4 = 4 * static_cast<uint64_t>(p->useful);
    if ((p->useless >= 64 && p->useless > useful4) || (p->bogus >= BOGUS_LOWPRIO && p->bogus > useful4)) {
        if (!p->lowprio) g->c.lowprio++;
        p->lowprio = true;
    } else if (p->useless < 64 && p->bogus < BOGUS_LOWPRIO) {
        p->lowprio = false;
    }
}

void on_zdat(MeshPeer* p, const uint8_t* payload, size_t len) {
    MeshZdat z;
    const MeshVerdict v = dnsnet_zdat_decode(payload, len, &z);
    if (v.score) misbehave(p, v.score, v.reason);
    if (!v.use || !p->alive) return;
    const char* name = z.name.text;
    const int64_t now = now_s();
    const uint32_t gen = p->gen;
    if (g->lazy && !dns_lazy_tracked(name)) {
        g->c.lz_dat_skip++;
        return;
    }
    LzSig sig;

    Pull* pl = pull_find(name, false);
    const bool asked_here = pl && pl->asked == p->slot && pl->asked_gen == p->gen;
    const bool solicited = asked_here || recently_asked(p, name, now);
    uint8_t adv[32] = {};
    const bool adv_known = asked_here && pl->asked_digest_known;
    if (adv_known) std::memcpy(adv, pl->asked_digest, 32);

    p->verify.refill(VERIFY_MAX, VERIFY_MAX, now_ms());
    g->verify_all.refill(VERIFY_ALL, VERIFY_ALL, now_ms());
    // Ownership before the admission gate: operations for a name nobody
    // owns draw on no admission credit (they are refused, or held when
    // anchored above our tip, by the store).
    uint8_t cur_owner[20];
    const bool owned = !g->view || !g->view->owner || g->view->owner(g->view->ctx, name, cur_owner);
    size_t leftover = 0;
    int stored = 0, deferred = 0, held = 0, wellformed = 0, reports = 0, known = 0, bad = 0, forged = 0, stale = 0;
    int64_t retry_at = 0;
    bool batch_open = false;
    for (size_t i = 0; i < z.ops.size(); i++) {
        if (!p->alive || p->gen != gen) break;
        if (p->verify.tokens < 1 || g->verify_all.tokens < 1) {
            leftover = z.ops.size() - i;
            break;
        }
        const MeshOpView& ov = z.ops[i];
        ZoneOp op;
        if (!sp_state_op_parse(ov.bytes, ov.len, &op) || op.name_len != z.name.len ||
            std::memcmp(op.name, name, op.name_len) != 0) {
            g->c.bad_ops++;
            bad++;
            forged++;
            continue;
        }
        wellformed++;
        sig.add(op.op_id);
        g->c.zdat_ops++;
        if (held_exactly(name, op)) {
            g->c.l5_skip++;
            known++;
            continue;
        }
        // A name the lazy cache let go of keeps its floors: what it admitted
        // once is never undone by an older operation.
        if (g->lazy && lz_floor_refuses(name, op)) {
            stale++;
            continue;
        }
        if (owned && !admit_gate(name, op, &retry_at)) {
            deferred++;
            continue;
        }
        if (!batch_open) {
            batch_open = sp_state_batch_begin(g->store);
            if (batch_open) g->c.batch++;
        }
        g->c.admit_calls++;
        char msg[160] = "";
        const uint64_t verified_before = sp_verify_count();
        if (owned) reset_before_admit(name, op);
        const int r = sp_state_admit(g->store, g->view, ZONE_BUDGET, ZONE_SCOPE_BIT, ov.bytes, ov.len, msg, sizeof msg);
        // Credit is what the admission verified: nothing for a refusal
        // before any signature work, every key tried for a multisig.
        const double cost = static_cast<double>(sp_verify_count() - verified_before);
        p->verify.tokens -= cost;
        g->verify_all.tokens -= cost;
        g->c.verifies += static_cast<uint64_t>(cost);
        if (r == SP_ADMITTED) {
            g->c.admit_new++;
            admit_debit(name, op, ov.len);
            stored++;
        } else if (r == SP_HELD) {
            g->c.admit_dup++;
            known++;
        } else if (r == SP_AHEAD) {
            hold_put(ov.bytes, ov.len, name, op.anchor_height);
            held++;
        } else if (store_failed(msg)) {
            // A full or failing disk: the operation is fine and will come
            // again; the sender is not to blame.
            note_store_failure(name, msg);
            deferred++;
        } else {
            g->c.bad_ops++;
            bad++;
            if (std::strstr(msg, "signer is not the owner")) {
                if (owner_lag_explains(name, op)) {
                    g->c.lag_excused++;
                    stale++;
                } else {
                    forged++;
                    if (reports < 20) {
                        reports++;
                        misbehave(p, 1, "non-owner op");
                    }
                }
            } else if (std::strstr(msg, "floor") || std::strstr(msg, "does not raise") ||
                       std::strstr(msg, "not on our chain") || std::strstr(msg, "name unowned") ||
                       std::strstr(msg, "per-name budget")) {
                stale++;  // behind (or ahead of) us, or more than the name may hold: not forged
            } else {
                forged++;
            }
        }
    }
    if (batch_open && !sp_state_batch_end(g->store)) {
        g->c.batch_fail++;
        note_store_failure(name, "commit failed");
        stored = 0;
    }
    if (leftover) {
        const int64_t ms = now_ms();
        if (ms - g->last_throttle_log >= 10000) {
            g->last_throttle_log = ms;
            std::fprintf(stderr, "dnsnet: ecdsa throttle leftover %llu ops\n", static_cast<unsigned long long>(leftover));
        }
    }
    bool alive = p->alive && p->gen == gen;
    if (alive) {
        if (stored > 0) {
            p->useful++;
            p->last_useful = now;
            g->c.useful++;
        } else if (!solicited && wellformed > 0 && leftover == 0 && deferred == 0 && held == 0) {
            p->useless++;
            g->c.useless++;
        }
        // We asked because the peer advertised a digest other than ours; an
        // answer that is empty, or holds only what we hold while our digest
        // still differs from the advertised one, did not come true. Data
        // that is merely older than ours is a peer behind, not a liar.
        if (asked_here && adv_known && stored == 0 && held == 0 && deferred == 0 && leftover == 0 &&
            bad == 0 && known == wellformed && z.ops.size() == static_cast<size_t>(wellformed)) {
            uint8_t mine[32];
            local_digest(name, mine);
            if (std::memcmp(mine, adv, 32) != 0) {
                p->bogus++;
                g->c.pull_bogus++;
                if (z.ops.empty() && ++p->empty_answers >= EMPTY_REPORT) {
                    p->empty_answers = 0;
                    g->c.bogus_reports++;
                    misbehave(p, 20, "empty answers");
                }
            }
        }
        alive = p->alive && p->gen == gen;
        if (alive) peer_rank(p, now);
    }
    if (alive) {
        // An answer for one name frees the peer's other requests: they are
        // asked again (from this peer or another) by the next service run.
        const int mine_out = asked_here ? 1 : 0;
        if (p->outstanding > mine_out) {
            for (Pull& other : g->pulls) {
                if (&other == pl || !other.name[0] || other.asked != p->slot || other.asked_gen != p->gen) continue;
                pull_release(&other);
                // Asked again for the digest it was asked for first, so an
                // answer that brings nothing still stops later pulls of it.
                add_source(&other, p, other.asked_digest_known ? other.asked_digest : nullptr, true);
            }
            request_run();
        }
        // Only an answer made entirely of operations we already hold proves
        // the digests differ for no reason worth a pull; a refusal may depend
        // on our chain, which moves on.
        if (solicited && adv_known && known == wellformed && bad == 0 && leftover == 0 &&
            z.ops.size() == static_cast<size_t>(wellformed))
            note_fruitless(p, name, adv);
    }
    if (!pl && deferred > 0) pl = pull_find(name, true);
    if (pl && pl->name[0]) {
        if (pl->asked == p->slot && pl->asked_gen == gen) pull_release(pl);
        if (alive && deferred == 0 && leftover == 0) {
            // The answer was everything the peer holds for the name: asking
            // it again would only fetch the same bytes.
            for (int i = 0; i < pl->nsrc;) {
                if (same_peer(p, pl->src[i].peer, pl->src[i].gen))
                    drop_source(pl, i);
                else
                    i++;
            }
        }
        if (deferred > 0 && alive) {
            add_source(pl, p, nullptr, true);
            pl->next_attempt = std::max(pl->next_attempt, retry_at);
        }
        if (pl->asked < 0 && pl->lane <= static_cast<uint32_t>(g->threshold)) pull_dispatch(pl, now);
        if (pl->name[0] && pl->asked < 0 && pl->nsrc == 0) pull_free(pl);
    }
    if (stored > 0) announce(name);
    if (g->lazy && p->alive && p->gen == gen) {
        LzVerdict lv;
        lv.bad = forged > 0;
        lv.stale = stale > 0 && forged == 0 && stored == 0;
        lv.cut = leftover > 0 || deferred > 0;
        lv.empty = z.ops.empty();
        lv.sig = sig;
        lz_answer(p, name, lv);
    }
}

}  // namespace dnsnet_impl
