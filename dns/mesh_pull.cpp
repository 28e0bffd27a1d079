// Inventories and pulls: which names differ from a peer's, and asking for
// them at a measured pace with time-outs and several sources.
#include "dns/mesh_internal.h"

namespace dnsnet_impl {

// ---- pulls -------------------------------------------------------------------------------

bool same_peer(const MeshPeer* p, int slot, uint32_t gen) {
    // A peer is identified by slot and generation together, so a source recorded for an earlier
    // connection in a reused slot no longer matches.
    return p && p->slot == slot && p->gen == gen;
}

MeshPeer* peer_at(int slot, uint32_t gen) {
    // Null for a slot outside the table, a dead peer, or a slot now held by a connection of
    // another generation.
    if (slot < 0 || slot >= DNSNET_PEER_CAP) return nullptr;
    MeshPeer* p = &g->peers[slot];
    return p->alive && p->gen == gen ? p : nullptr;
}

void local_digest(const char* name, uint8_t out[32]) { dns_state_digest(g->store, name, out); }

// One entry per name-hash bucket: a name whose hash falls in the same bucket overwrites the entry.
Fruitless& fruitless_slot(MeshPeer* p, uint64_t h) { return p->fruitless[h % FRUITLESS_WAYS]; }

// The peer's last answer for this advertised digest brought nothing new and
// our data of the name has not changed since.
bool fruitless(MeshPeer* p, const char* name, const uint8_t adv[32], const uint8_t local[32]) {
    // A match needs the hash and both digests to be equal, so a change on either side makes the
    // name worth asking again.
    const uint64_t h = name_hash(name);
    const Fruitless& f = fruitless_slot(p, h);
    return f.name_hash == h && std::memcmp(f.adv, adv, 32) == 0 && std::memcmp(f.local, local, 32) == 0;
}

Pull* pull_find(const char* name, bool create) {
    // Probes PULL_PROBE consecutive slots from the hash position, wrapping at PULL_SLOTS; a slot
    // with an empty name is free.
    const uint32_t base = static_cast<uint32_t>(name_hash(name) % PULL_SLOTS);
    Pull* free_p = nullptr;
    for (int i = 0; i < PULL_PROBE; i++) {
        Pull* p = &g->pulls[(base + i) % PULL_SLOTS];
        if (p->name[0] == 0) {
            if (!free_p) free_p = p;
        } else if (std::strcmp(p->name, name) == 0) {
            return p;
        }
    }
    // The whole probe window is scanned before a free slot is taken, so an existing pull further
    // along is found rather than duplicated.
    if (!create || !free_p) return nullptr;
    *free_p = Pull{};
    copy_name(free_p->name, name);
    g->npulls++;
    // -1 marks a pull with no request outstanding.
    free_p->asked = -1;
    free_p->lane = static_cast<uint8_t>(lane_of(nr_find(name)));
    free_p->created_ms = now_ms();
    return free_p;
}

void source_gone(const Source& s) {
    // Only a peer of the same generation gets its count back; a gone peer's counter no longer
    // matters.
    if (MeshPeer* q = peer_at(s.peer, s.gen); q && q->npulls > 0) q->npulls--;
}

void pull_free(Pull* p) {
    for (int i = 0; i < p->nsrc; i++) source_gone(p->src[i]);
    p->nsrc = 0;
    // npulls drops only for a slot in use, so freeing an already free slot leaves the count alone.
    if (p->name[0]) g->npulls--;
    p->name[0] = 0;
}

// A fair share of the pull table and of an overflow queue for each seated
// peer, with a floor so that a node with few peers is not held back.
int pull_share() { return std::max<int>(64, static_cast<int>(PULL_SLOTS) / std::max(1, g->nlive)); }
int queue_share() { return std::max<int>(32, static_cast<int>(QUEUE) / std::max(1, g->nlive)); }

// A low-priority peer always counts as beyond its share.
bool pull_excess(const MeshPeer* p) { return p->lowprio || p->npulls > pull_share(); }

// `digest` is what the peer advertised for the name, or null when the source
// is a retry of a request whose advertised digest is unknown.
void add_source(Pull* pl, MeshPeer* peer, const uint8_t* digest, bool retry) {
    for (int i = 0; i < pl->nsrc; i++)
        if (same_peer(peer, pl->src[i].peer, pl->src[i].gen)) {
            // A known source is updated in place: its digest is replaced only by a known one, and
            // retry is set but never cleared here.
            if (digest) {
                std::memcpy(pl->src[i].digest, digest, 32);
                pl->src[i].digest_known = true;
            }
            if (retry) pl->src[i].retry = true;
            return;
        }
    // With the source list full, the oldest source (index 0) makes room, so the latest advertisers
    // are kept.
    if (pl->nsrc == PULL_SOURCES) drop_source(pl, 0);
    // Every added source holds one count on its peer, returned by source_gone when the source is
    // dropped.
    peer->npulls++;
    Source& s = pl->src[pl->nsrc++];
    s.peer = peer->slot;
    s.gen = peer->gen;
    if (digest)
        std::memcpy(s.digest, digest, 32);
    else
        std::memset(s.digest, 0, 32);
    s.digest_known = digest != nullptr;
    s.retry = retry;
}

void drop_source(Pull* pl, int i) {
    source_gone(pl->src[i]);
    // Shifting keeps the sources in age order, with the oldest at index 0.
    std::memmove(&pl->src[i], &pl->src[i + 1], sizeof(Source) * (pl->nsrc - i - 1));
    pl->nsrc--;
}

// Records a request in the recent list; false when the same request went
// out less than 15 seconds ago.
bool recent_note(MeshPeer* p, const char* name, int64_t now, bool force) {
    Recent* same = nullptr;
    Recent* spare = nullptr;
    for (Recent& r : g->recent) {
        if (r.name[0] && same_peer(p, r.peer, r.gen) && std::strcmp(r.name, name) == 0) same = &r;
        // A spare is the first empty entry or one older than 60 seconds.
        if (!spare && (r.name[0] == 0 || now - r.at > 60)) spare = &r;
    }
    // A forced request skips the 15-second check. Example: asked at 100, a repeat at 110 is
    // refused (10 < 15), one at 116 is recorded.
    if (same && !force && now - same->at < 15) return false;
    // With no match and no spare, entry 0 is overwritten.
    Recent* r = same ? same : spare ? spare : &g->recent[0];
    r->peer = p->slot;
    r->gen = p->gen;
    copy_name(r->name, name);
    r->at = now;
    return true;
}

bool recently_asked(MeshPeer* p, const char* name, int64_t now) {
    for (const Recent& r : g->recent)
        if (r.name[0] && same_peer(p, r.peer, r.gen) && std::strcmp(r.name, name) == 0 && now - r.at < 59)
            return true;
    return false;
}

bool has_token(MeshPeer* p) {
    // Tokens accrue at 1000/TOKEN_MS per second up to TOKENS_MAX; one token is spent per request
    // sent.
    p->tokens.refill(TOKENS_MAX, 1000.0 / TOKEN_MS, now_ms());
    return p->tokens.tokens >= 1;
}

void pull_dispatch(Pull* pl, int64_t now) {
    if (pl->name[0] == 0 || pl->asked >= 0 || now < pl->next_attempt) return;
    uint8_t mine[32];
    local_digest(pl->name, mine);
    // i advances only when a source is kept, because drop_source shifts the next one into place.
    for (int i = 0; i < pl->nsrc;) {
        const Source& s = pl->src[i];
        MeshPeer* peer = peer_at(s.peer, s.gen);
        if (!peer || (!s.retry && (std::memcmp(s.digest, mine, 32) == 0 ||
                                   fruitless(peer, pl->name, s.digest, mine))))
            drop_source(pl, i);
        else
            i++;
    }
    // The first pass skips low-priority peers, so they are asked only when no other source could
    // take the request.
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < pl->nsrc; i++) {
            // A copy, because drop_source below shifts the array under a reference.
            Source s = pl->src[i];
            MeshPeer* peer = peer_at(s.peer, s.gen);
            if (!peer || (pass == 0 && peer->lowprio)) continue;
            // A peer with two requests outstanding, or without send-buffer room for a request, is
            // passed over but kept as a source.
            if (peer->outstanding > 1 || !out_room(peer, GET_BYTES)) continue;
            if (!has_token(peer)) {
                peer->token_wait = true;
                continue;
            }
            // A refusal skips this source for now without dropping it.
            if (!recent_note(peer, pl->name, now, s.retry)) continue;
            std::vector<uint8_t> payload;
            dnsnet_zget_encode(pl->name, &payload);
            peer->tokens.tokens -= 1;
            // The chosen source leaves the list; if its answer brings nothing, the remaining
            // sources are still there for the next dispatch.
            drop_source(pl, i);
            pl->asked = peer->slot;
            pl->asked_gen = peer->gen;
            pl->asked_at = now;
            std::memcpy(pl->asked_digest, s.digest, 32);
            pl->asked_digest_known = s.digest_known;
            peer->outstanding++;
            if (!send_msg(peer, "hvzget", payload, &peer->send_b)) {
                // The drop already released the request (dnsnet_down).
                return;
            }
            return;
        }
    }
    // Reached only when nothing was sent; the pull is freed only if pruning left no source at all.
    if (pl->nsrc == 0) pull_free(pl);
}

void request_run() { g->run_requested = true; }

// Queues an inventory entry that found no pull slot.
// Makes room in a full queue for a peer within its share by removing the
// newest entry of a peer beyond its share; false when there is none.
bool queue_evict_excess(Ring<PullQ>& ring, const MeshPeer* for_peer) {
    // A peer already at its share cannot make others give way.
    if (for_peer->nqueued >= queue_share()) return false;
    // Scans from newest to oldest, skipping the requester's own entries and those of peers within
    // their share and not low-priority; entries of gone peers may always be evicted.
    for (size_t i = ring.count; i-- > 0;) {
        const PullQ& e = ring.at(i);
        MeshPeer* q = peer_at(e.peer, e.gen);
        if (q == for_peer || (q && q->nqueued <= queue_share() && !q->lowprio)) continue;
        if (q) q->nqueued--;
        ring.erase_at(i);
        g->c.pull_ovf_drop++;
        return true;
    }
    return false;
}

void pull_queue(const char* name, MeshPeer* p, const uint8_t digest[32], bool small, uint32_t lane, bool front) {
    PullQ q{};
    copy_name(q.name, name);
    q.peer = p->slot;
    q.gen = p->gen;
    std::memcpy(q.digest, digest, 32);
    q.small = small;
    // Lanes 3 and above share the second queue, lower lanes the first.
    Ring<PullQ>& ring = g->pull_q[lane >= 3 ? 1 : 0];
    // Past half a queue, a peer holding its share already waits for room.
    if (p->nqueued >= queue_share() && ring.count >= QUEUE / 2) {
        g->c.pull_ovf_drop++;
        return;
    }
    if (ring.full() && !queue_evict_excess(ring, p)) {
        g->c.pull_ovf_drop++;
        return;
    }
    // Only a peer within its share may jump the queue.
    if (front && !pull_excess(p))
        ring.push_front(q);
    else
        ring.push_back(q);
    p->nqueued++;
    g->c.pull_ovf++;
}

// Makes room for a peer within its share by displacing a waiting pull all
// of whose sources hold more than theirs.
Pull* pull_displace_excess(const char* name, const MeshPeer* for_peer) {
    // A peer beyond its share cannot displace anything.
    if (pull_excess(for_peer)) return nullptr;
    const uint32_t base = static_cast<uint32_t>(name_hash(name) % PULL_SLOTS);
    for (int i = 0; i < PULL_PROBE; i++) {
        Pull* pl = &g->pulls[(base + i) % PULL_SLOTS];
        if (!pl->name[0] || pl->asked >= 0) continue;
        bool excess = true;
        // The pull yields only if every source is gone or is another peer beyond its share; a pull
        // with no sources yields at once.
        for (int k = 0; k < pl->nsrc && excess; k++) {
            const MeshPeer* q = peer_at(pl->src[k].peer, pl->src[k].gen);
            excess = !q || (q != for_peer && pull_excess(q));
        }
        if (!excess) continue;
        g->c.pull_displaced++;
        pull_free(pl);
        // The freed slot lies in the new name's probe window, so pull_find can always create the
        // pull there.
        return pull_find(name, true);
    }
    return nullptr;
}

// Makes room for a small inventory's name by displacing a big pull.
Pull* pull_displace(const char* name) {
    const uint32_t base = static_cast<uint32_t>(name_hash(name) % PULL_SLOTS);
    for (int i = 0; i < PULL_PROBE; i++) {
        Pull* pl = &g->pulls[(base + i) % PULL_SLOTS];
        // Only a big waiting pull that still has a source is displaced; its newest source is
        // queued at the back, so the name is pulled later rather than lost.
        if (pl->name[0] && pl->asked < 0 && !pl->small && pl->nsrc > 0) {
            const Source& s = pl->src[pl->nsrc - 1];
            MeshPeer* peer = peer_at(s.peer, s.gen);
            if (peer) pull_queue(pl->name, peer, s.digest, false, pl->lane, false);
            pull_free(pl);
            return pull_find(name, true);
        }
    }
    return nullptr;
}

void on_zinv(MeshPeer* p, const uint8_t* payload, size_t len) {
    std::vector<MeshInvEntry> entries;
    const MeshVerdict v = dnsnet_zinv_decode(payload, len, &entries);
    // The score is reported before the use check, and reporting may bring the peer down, hence the
    // alive test.
    if (v.score) misbehave(p, v.score, v.reason);
    if (!v.use || !p->alive) return;
    const bool small = entries.size() < 5;
    const int64_t now = now_s();
    for (const MeshInvEntry& e : entries) {
        // The peer can go down in mid-loop, for example when a send fails during dispatch.
        if (!p->alive) return;
        if (g->lazy && !dns_lazy_tracked(e.name.text)) {
            g->c.lz_inv_skip++;
            continue;
        }
        uint8_t mine[32];
        local_digest(e.name.text, mine);
        if (std::memcmp(mine, e.digest, 32) == 0) continue;
        if (fruitless(p, e.name.text, e.digest, mine)) {
            g->c.repull_skip++;
            continue;
        }
        // Nothing can be admitted for a name nobody owns.
        uint8_t owner[20];
        if (g->view && g->view->owner && !g->view->owner(g->view->ctx, e.name.text, owner)) {
            g->c.inv_unowned++;
            // Every UNOWNED_PER_BOGUS-th unowned entry adds one bogus mark and re-ranks the peer.
            if (++p->unowned_inv % UNOWNED_PER_BOGUS == 0) {
                p->bogus++;
                peer_rank(p, now);
            }
            continue;
        }
        Pull* pl = pull_find(e.name.text, true);
        // Room is sought in order: an existing or free slot, a pull held only by peers beyond
        // their share, then, for a small inventory from a peer within its share, a big pull;
        // otherwise the entry waits in a queue, small ones at the front.
        if (!pl) pl = pull_displace_excess(e.name.text, p);
        if (!pl && small && !pull_excess(p)) pl = pull_displace(e.name.text);
        if (!pl) {
            g->c.pull_full++;
            pull_queue(e.name.text, p, e.digest, small, lane_of(nr_find(e.name.text)), small);
            continue;
        }
        // A pull already asked still gains this peer as a fallback source.
        if (pl->asked >= 0) g->c.pull_dedup++;
        if (small) pl->small = true;
        add_source(pl, p, e.digest, false);
        // Lanes above the threshold wait for the service run, which dispatches by lane order; at
        // or below it the pull is tried now. Example: threshold 2, lane 3 defers.
        if (pl->lane > static_cast<uint32_t>(g->threshold))
            request_run();
        else
            pull_dispatch(pl, now);
    }
}

// Releases the request a pull has outstanding.
void pull_release(Pull* pl) {
    MeshPeer* asked = peer_at(pl->asked, pl->asked_gen);
    if (asked && asked->outstanding > 0) asked->outstanding--;
    pl->asked = -1;
}

void pull_service(int64_t now) {
    g->run_requested = false;
    g->last_run_ms = now_ms();
    // With nothing pending the threshold returns to 5.
    if (g->npulls == 0 && g->pull_q[0].count == 0 && g->pull_q[1].count == 0) {
        g->threshold = 5;
        return;
    }
    for (Pull& pl : g->pulls) {
        if (!pl.name[0] || pl.asked < 0) continue;
        // The asked peer is gone: the pull can be asked again at once, and no count is left to
        // release.
        if (!peer_at(pl.asked, pl.asked_gen)) {
            pl.asked = -1;
        } else if (now - pl.asked_at > 9) {
            g->c.pull_timeout++;
            pull_release(&pl);
        }
        if (pl.asked < 0 && pl.nsrc == 0) pull_free(&pl);
    }
    for (int q = 0; q < 2; q++) {
        Ring<PullQ>& ring = g->pull_q[q];
        // At most 256 entries per queue per run, so one run stays bounded.
        for (int n = 0; n < 256 && ring.count > 0; n++) {
            const PullQ e = ring.pop_front();
            MeshPeer* peer = peer_at(e.peer, e.gen);
            if (!peer) continue;
            if (peer->nqueued > 0) peer->nqueued--;
            uint8_t mine[32];
            local_digest(e.name, mine);
            // Our data already matches the advertised digest: the entry is spent.
            if (std::memcmp(mine, e.digest, 32) == 0) continue;
            Pull* pl = pull_find(e.name, true);
            if (!pl) pl = pull_displace_excess(e.name, peer);
            if (!pl) {
                // A peer beyond its share does not hold up the others.
                if (pull_excess(peer)) {
                    g->c.pull_ovf_drop++;
                    continue;
                }
                // Put back with its count restored; the rest of this queue waits for the next run
                // rather than failing one by one.
                ring.push_front(e);
                peer->nqueued++;
                break;
            }
            if (e.small) pl->small = true;
            add_source(pl, peer, e.digest, false);
        }
    }
    std::vector<Pull*> due;
    for (Pull& pl : g->pulls)
        if (pl.name[0] && pl.asked < 0 && now >= pl.next_attempt) due.push_back(&pl);
    // Lower lanes first, then small inventories, then the oldest, so tokens and request slots go
    // first to the most urgent pulls.
    std::sort(due.begin(), due.end(), [](const Pull* a, const Pull* b) {
        if (a->lane != b->lane) return a->lane < b->lane;
        if (a->small != b->small) return a->small;
        return a->created_ms < b->created_ms;
    });
    for (Pull* pl : due) pull_dispatch(pl, now);
    // The threshold becomes the lowest lane of a waiting pull that still has sources, or 5 when
    // there is none.
    int lowest = 5;
    for (const Pull& pl : g->pulls)
        if (pl.name[0] && pl.asked < 0 && pl.nsrc > 0) lowest = std::min<int>(lowest, pl.lane);
    g->threshold = lowest;
}

}  // namespace dnsnet_impl
