/*
 * Runs the gossip engine through one global Engine reached via g, which dnsnet_init creates or
 * clears and dnsnet_shutdown frees; most entry points do nothing while it is null. The server
 * seats peers with dnsnet_up and feeds messages to dnsnet_msg, which charges the peer's inbound
 * budget before dispatching. It drives the engine with dnsnet_tick: per-peer ticks and pulls run
 * every call, and height, announcements, external-store checks and publication run once per wall
 * second, followed by one page of the store scan and the reports. Helpers here supply hashing,
 * clocks, the random stream, byte budgets, sends, and the stale-owner resets that admission and
 * the sweep share. Counters reach other threads only through a mutex-guarded copy.
 */
#include "dns/mesh_internal.h"

#include <mutex>

namespace dnsnet_impl {

// Null until dnsnet_init and again after dnsnet_shutdown; the dnsnet_impl helpers dereference it
// without checking.
Engine* g = nullptr;
// A zeroed clock, with both members null, makes now_ms and now_s fall back to platform time.
DnsnetClock g_clock;
// Read only by dnsnet_init; zero means the seeds come from the system entropy source.
uint64_t g_seed_override = 0;
DnsnetMisbehaveFn g_misbehave = nullptr;
// When null, no seated peer is treated as lazy.
DnsnetServicesFn g_services = nullptr;

// SipHash-2-4 of len bytes under a 16-byte key. The key halves are copied in host byte order,
// message words are assembled little-endian, each word gets two rounds, and the last block holds
// the tail bytes plus the low 8 bits of len in its top byte; four finalization rounds follow.
// Example: with len 11, end is 8, so one full word is mixed, and the final block holds 3 tail
// bytes with 11 in its top byte.
uint64_t siphash24(const uint8_t key[16], const uint8_t* in, size_t len) {
    uint64_t k0, k1;
    std::memcpy(&k0, key, 8);
    std::memcpy(&k1, key + 8, 8);
    uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
    uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    // Rounds len down to a multiple of 8, so the remaining 0 to 7 bytes go to the final block.
    const size_t end = len - len % 8;
    for (size_t i = 0; i < end; i += 8) {
        uint64_t m = 0;
        for (int j = 0; j < 8; j++) m |= static_cast<uint64_t>(in[i + j]) << (8 * j);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    uint64_t b = static_cast<uint64_t>(len) << 56;
    for (size_t j = 0; j < len % 8; j++) b |= static_cast<uint64_t>(in[end + j]) << (8 * j);
    v3 ^= b;
    round();
    round();
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < 4; i++) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// An injected clock function wins; its user pointer is passed back unchanged.
int64_t now_ms() { return g_clock.mono_ms ? g_clock.mono_ms(g_clock.user) : platform_mono_ms(); }
int64_t now_s() { return g_clock.wall_s ? g_clock.wall_s(g_clock.user) : platform_wall_s(); }

// Runs an xorshift step on g->rng and multiplies the output. A zero state would stay zero forever,
// which is why dnsnet_init forces the state to be nonzero.
uint64_t rand64() {
    uint64_t x = g->rng;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    g->rng = x;
    return x * 0x2545F4914F6CDD1Dull;
}

// Folded, seeded name hash shared by every table of the engine.
uint64_t name_hash(const char* name) {
    // Starts from the per-process hash_seed, so the same name hashes differently in different
    // processes. Each byte is xored in and multiplied by the FNV prime, a final 0xFF byte is
    // folded in the same way, and the high bits are shifted down. A zero result is returned as 1,
    // so the function never yields 0.
    uint64_t h = g->hash_seed ^ 0x14650fb0739d0383ull;
    for (const char* p = name; *p; p++) {
        h ^= static_cast<uint8_t>(*p);
        h *= 0x100000001b3ull;
    }
    h ^= 0xFF;
    h *= 0x100000001b3ull;
    h ^= h >> 29;
    return h ? h : 1;
}

// Height only ratchets up: a view tip below the recorded height leaves it unchanged.
void raise_height() {
    if (g->view && g->view->tip) {
        const uint32_t t = g->view->tip(g->view->ctx);
        if (t > g->height) g->height = t;
    }
}

// The report is counted even when no callback is set; the callback fires only for a live peer.
void misbehave(MeshPeer* p, int score, const char* reason) {
    g->c.misbehave_reports++;
    if (g_misbehave && p->alive) g_misbehave(p->conn, score, reason);
}

// ---- stale owners -------------------------------------------------------------

// True when the store holds the name's data for someone other than the
// chain's current owner (or the name is no longer owned): such data must
// neither be served nor announced.
bool stale_owner(const char* name) {
    uint8_t held[20];
    // A name whose store holds no owner record is never stale.
    if (!sp_state_owner(g->store, name, held)) return false;
    uint8_t cur[20];
    // A view that cannot name a current owner, because the callback is missing or the name lapsed,
    // makes any held data stale.
    if (!g->view || !g->view->owner || !g->view->owner(g->view->ctx, name, cur)) return true;
    return std::memcmp(held, cur, 20) != 0;
}

namespace {
// A view that reports the tip at the start of the name's ownership epoch.
struct EpochTip {
    // The real view, kept so that epoch queries can still reach it through the substitute context.
    const ChainView* base;
    uint32_t tip;
};
uint32_t epoch_tip(void* ctx) { return static_cast<EpochTip*>(ctx)->tip; }
int64_t epoch_start(void* ctx, const char* name) {
    const ChainView* v = static_cast<EpochTip*>(ctx)->base;
    return v->epoch(v->ctx, name);
}
}  // namespace

// Calls sp_state_reset_owner with a copy of the view whose tip is the smaller of the real tip and
// the name's epoch start. The copy has owner, header and stamp cleared, so the reset can consult
// only tip and epoch. Example: tip 900 and epoch 850 give 850; an epoch of -1 or 950 leaves 900.
// Returns false without a store or view.
bool reset_for_owner(ZoneStore* store, const ChainView* view, const char* name, const uint8_t owner[20]) {
    if (!store || !view) return false;
    // The floor is the one a reset made as the chain showed the change of
    // hands would get: otherwise a node that resets late (behind, restarted,
    // or slow to hear of the name) refuses the new owner's operations that
    // nodes which reset promptly hold, and its digest never matches theirs.
    EpochTip at{view, view->tip ? view->tip(view->ctx) : 0};
    const int64_t e = view->epoch ? view->epoch(view->ctx, name) : -1;
    // The epoch can only lower the reported tip, never raise it.
    if (e >= 0 && e < static_cast<int64_t>(at.tip)) at.tip = static_cast<uint32_t>(e);
    ChainView v = *view;
    v.ctx = &at;
    v.tip = epoch_tip;
    v.epoch = view->epoch ? epoch_start : nullptr;
    v.owner = nullptr;
    v.header = nullptr;
    v.stamp = nullptr;
    return sp_state_reset_owner(store, &v, name, owner);
}

// Resets a name held for a previous owner only when op would itself pass admission. It returns
// early when store and chain agree on the owner, or when either of them has no owner for the name.
void reset_before_admit(const char* name, const ZoneOp& op) {
    if (!g->store || !g->view || !g->view->owner) return;
    uint8_t held[20], cur[20];
    if (!sp_state_owner(g->store, name, held) || !g->view->owner(g->view->ctx, name, cur) ||
        std::memcmp(held, cur, 20) == 0)
        return;
    // Only what admission itself would reset for: an operation anchored on
    // our chain, validly signed by the owner or a delegate it certified. A
    // forgery must not end the excuse the previous owner's data gives.
    uint8_t hash[32];
    // A header result of 0, or 1 with a different hash, stops the reset; any other result
    // continues, including -1 when the view has no header callback.
    const int hr = g->view->header ? g->view->header(g->view->ctx, op.anchor_height, hash) : -1;
    if (hr == 0 || (hr == 1 && std::memcmp(hash, op.anchor_hash, 32) != 0)) return;
    // An uncertified operation must be signed by the owner's own key.
    if (op.cert_type == ZONE_CERT_NONE && !sp_key_is_owner(op.pubkey, 33, cur)) return;
    // High-S signatures are refused before the cost of verification is spent.
    if (sp_sig_high_s(op.sig) || !sp_ecdsa_verify(op.op_id, op.sig, op.pubkey, 33)) return;
    // A certified operation needs the scope bit and a certificate that verifies for this name,
    // key, anchor height and current owner.
    if (op.cert_type != ZONE_CERT_NONE &&
        ((ZONE_SCOPE_BIT & op.cert.scope) == 0 ||
         !sp_cert_verify(&op.cert, op.name, op.name_len, op.pubkey, op.anchor_height, cur)))
        return;
    reset_for_owner(g->store, g->view, name, cur);
}

// ---- budgets ---------------------------------------------------------------------

bool inv_room(MeshPeer* p) {
    // The tokens must stay strictly above INV_ROOM_MIN; each refusal is counted in inv_wait.
    p->inv_b.refill(INV_CAP, INV_RATE, now_ms());
    if (p->inv_b.tokens > INV_ROOM_MIN) return true;
    g->c.inv_wait++;
    return false;
}

// Only checks for room; the caller charges later through send_msg.
bool out_room(MeshPeer* p, size_t need) {
    p->send_b.refill(SEND_CAP, SEND_RATE, now_ms());
    return p->send_b.tokens >= static_cast<double>(need);
}

// Sends and charges; false when the connection dropped (peer then gone).
int cmd_index(const char* inner) {
    // Exact matches only; anything else maps to DNSNET_CMD_OTHER, which keeps the index inside the
    // DNSNET_CMDS-sized counter arrays.
    if (std::strcmp(inner, "zinv") == 0) return DNSNET_CMD_ZINV;
    if (std::strcmp(inner, "zget") == 0) return DNSNET_CMD_ZGET;
    if (std::strcmp(inner, "zdat") == 0) return DNSNET_CMD_ZDAT;
    return DNSNET_CMD_OTHER;
}

// Charges the bucket and counts bytes, payload plus the 24-byte header, before sending, so a
// failed send is still paid for. Returns true only if the send took the message and the peer is
// still alive afterwards, since a send may drop the connection and seat the peer down.
bool send_msg(MeshPeer* p, const char* cmd, const std::vector<uint8_t>& payload, Bucket* charge) {
    if (!p->alive || !p->send) return false;
    // Tokens may go negative; out_room then refuses until refills cover the debt.
    if (charge) charge->tokens -= static_cast<double>(payload.size() + 24);
    // cmd is the full command ("hvzinv"); the counters use the inner part.
    g->c.bytes_sent[cmd_index(cmd + 2)] += payload.size() + 24;
    const int ok = p->send(p->conn, cmd, payload.data(), payload.size());
    if (ok != 0) g->c.msgs_out++;
    return ok != 0 && p->alive;
}

// ---- store changes by other processes ----------------------------------------------------

constexpr int SCAN_PAGE = 256;

// Carries the output vector through the callback's void pointer.
struct ScanCollect {
    std::vector<std::string>* names;
};

// Returning true keeps sp_state_names_after walking.
bool scan_collect(void* user, const char* name) {
    static_cast<ScanCollect*>(user)->names->emplace_back(name);
    return true;
}

// One page of the store walk that compares each name's digest with the one
// last seen; when announcing, names that are new or changed are announced.
void scan_step() {
    // Reads up to SCAN_PAGE names after scan_cursor and records each name's digest prefix in
    // known. A full page means more may follow, so the cursor moves to the page's last name. A
    // short page ends the pass. Example: 600 names give pages of 256, 256 and 88, and the third
    // page ends the pass.
    if (!g->scan_active || !g->store) return;
    std::vector<std::string> page;
    ScanCollect sc{&page};
    sp_state_names_after(g->store, g->scan_cursor.c_str(), SCAN_PAGE, scan_collect, &sc);
    for (const std::string& name : page) {
        uint8_t d[32];
        dns_state_digest(g->store, name.c_str(), d);
        const uint64_t v = digest_prefix(d);
        auto it = g->known.find(name);
        // Unknown names count as changed; in the baseline pass scan_announce is false, so they are
        // recorded silently.
        const bool changed = it == g->known.end() || it->second != v;
        if (it == g->known.end())
            g->known.emplace(name, v);
        else
            it->second = v;
        if (changed && g->scan_announce) announce(name.c_str());
    }
    if (static_cast<int>(page.size()) == SCAN_PAGE) {
        g->scan_cursor = page.back();
        return;
    }
    g->scan_cursor.clear();
    // A pending scan_again restarts the walk from the beginning with announcing on; otherwise the
    // scan stops until external_check starts it again.
    g->scan_active = g->scan_again;
    g->scan_announce = g->scan_again;
    g->scan_again = false;
}

// Another connection wrote the store (an owner's tool admitting
// operations): walk the store and announce what changed.
void external_check() {
    int64_t st[2];
    // Only st[0] decides whether a write was external; st[1] is stored but never compared. The
    // first stamp read only sets the baseline.
    if (!g->store || !sp_state_stamp(g->store, st)) return;
    if (!g->store_stamp_ok) {
        g->store_stamp[0] = st[0];
        g->store_stamp[1] = st[1];
        g->store_stamp_ok = true;
        return;
    }
    const bool external = st[0] != g->store_stamp[0];
    g->store_stamp[0] = st[0];
    g->store_stamp[1] = st[1];
    if (!external) return;
    g->c.store_external++;
    // The cursor has already passed part of the store, so that part is left to a second,
    // announcing pass through scan_again.
    if (g->scan_active) {
        // The part already walked is walked again afterwards.
        g->scan_announce = true;
        g->scan_again = true;
    } else {
        g->scan_active = true;
        g->scan_announce = true;
        g->scan_cursor.clear();
    }
}

// ---- ticks and reports --------------------------------------------------------------------

void peer_tick(MeshPeer* p, int64_t now) {
    // A new anti-entropy pass starts only when none is running and it is due, or when next_ae lies
    // more than 120 s ahead. Either way next_ae moves to 60 s from now, including for lazy peers,
    // which skip the pass.
    if (p->ae_budget == 0 && (now >= p->next_ae || p->next_ae > now + 120)) {
        p->next_ae = now + 60;
        if (p->lazy)
            g->c.lz_ae_skip++;
        else
            ae_begin(p);
    }
    // The anti-entropy page runs only when flush_lanes reports true for lanes 0 to 2. Lanes 3 and
    // 4 are flushed only after that, and only once the pass is done.
    if (flush_lanes(p, 0, 2)) {
        bool pass_done = true;
        if (p->ae_budget > 0) pass_done = ae_page(p);
        if (pass_done && p->alive) flush_lanes(p, 3, 4);
    }
    // A held request is served at most once every two seconds. Example: with last_served at 100, a
    // tick at 101 waits and a tick at 102 serves.
    if (p->alive && p->held_req[0] && now > p->last_served + 1) {
        char name[33];
        // Works on a copy because the send may change held_req; the slot is cleared only if it
        // still names what was served.
        copy_name(name, p->held_req);
        if (send_zdat(p, name)) {
            g->c.get_hi_sent++;
            p->last_served = now;
            if (std::strcmp(p->held_req, name) == 0) p->held_req[0] = 0;
        } else {
            g->c.out_wait++;
        }
    }
}

// The mesh byte counters, once a minute when they moved, and at shutdown.
void report_bytes() {
    // Prints the byte counters and snapshots them into bytes_reported, sent then received with
    // DNSNET_CMDS entries each, which is the layout bytes_moved compares.
    const DnsnetCounters& c = g->c;
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::fprintf(stderr,
                 "dnsnet: bytes sent zinv=%llu zget=%llu zdat=%llu recv zinv=%llu zget=%llu zdat=%llu other=%llu\n",
                 u(c.bytes_sent[DNSNET_CMD_ZINV]), u(c.bytes_sent[DNSNET_CMD_ZGET]), u(c.bytes_sent[DNSNET_CMD_ZDAT]),
                 u(c.bytes_recv[DNSNET_CMD_ZINV]), u(c.bytes_recv[DNSNET_CMD_ZGET]), u(c.bytes_recv[DNSNET_CMD_ZDAT]),
                 u(c.bytes_recv[DNSNET_CMD_OTHER]));
    std::memcpy(g->bytes_reported, c.bytes_sent, sizeof c.bytes_sent);
    std::memcpy(g->bytes_reported + DNSNET_CMDS, c.bytes_recv, sizeof c.bytes_recv);
}

bool bytes_moved() {
    return std::memcmp(g->bytes_reported, g->c.bytes_sent, sizeof g->c.bytes_sent) != 0 ||
           std::memcmp(g->bytes_reported + DNSNET_CMDS, g->c.bytes_recv, sizeof g->c.bytes_recv) != 0;
}

// Runs on two schedules. Every 60 s the byte line is printed if bytes moved; every 600 s the full
// lines are printed if any counter differs from the last full report.
void report(int64_t now) {
    if (now >= g->next_bytes_report) {
        g->next_bytes_report = now + 60;
        if (bytes_moved()) report_bytes();
    }
    if (now < g->next_report) return;
    g->next_report = now + 600;
    if (std::memcmp(&g->c, &g->reported, sizeof g->c) == 0) return;
    g->reported = g->c;
    const DnsnetCounters& c = g->c;
    // Values are printed truncated to their low 32 bits.
    auto u = [](uint64_t v) { return static_cast<unsigned long>(static_cast<uint32_t>(v)); };
    std::fprintf(stderr,
                 "dnsnet: limits ae_names=%lu ann_coalesced=%lu ann_open=%lu ring_skip=%lu pull_dedup=%lu "
                 "pull_timeout=%lu pull_full=%lu defer_name=%lu defer_rec=%lu get_shed=%lu out_wait=%lu\n",
                 u(c.ae_names), u(c.ann_coalesced), u(c.ann_open), u(c.ring_skip), u(c.pull_dedup),
                 u(c.pull_timeout), u(c.pull_full), u(c.defer_name), u(c.defer_rec), u(c.get_shed),
                 u(c.out_wait));
    uint64_t hits = 0, misses = 0;
    // The cache hit and miss counts come from outside the engine's counter struct.
    dns_state_cache_stats(&hits, &misses, nullptr, nullptr);
    std::fprintf(stderr,
                 "dnsnet: p2p blk=%u relay=%lu lanes=%lu/%lu/%lu/%lu/%lu credit_wait=%lu ann_ovf=%lu/%lu "
                 "pull_ovf=%lu/%lu bk_ovf=%lu inv_wait=%lu drain_wait=%lu get_hi=%lu/%lu zdat_ops=%lu "
                 "l5_skip=%lu admits=%lu new=%lu dup=%lu batch=%lu/%lu in_drop=%lu useful=%lu useless=%lu "
                 "lowprio=%lu kick=%lu capped=%lu dg_hit=%lu dg_miss=%lu\n",
                 g->height, u(c.relay), u(c.relay_l[0]), u(c.relay_l[1]), u(c.relay_l[2]), u(c.relay_l[3]),
                 u(c.relay_l[4]), u(c.credit_wait), u(c.ann_ovf), u(c.ann_ovf_drop), u(c.pull_ovf),
                 u(c.pull_ovf_drop), u(c.bk_ovf), u(c.inv_wait), u(c.drain_wait), u(c.get_hi),
                 u(c.get_hi_sent), u(c.zdat_ops), u(c.l5_skip), u(c.admit_calls), u(c.admit_new),
                 u(c.admit_dup), u(c.batch), u(c.batch_fail), u(c.in_drop), u(c.useful), u(c.useless),
                 u(c.lowprio), u(c.kick), u(c.peer_capped), u(hits), u(misses));
}

uint64_t entropy64(bool* ok) {
    uint64_t v = 0;
    *ok = getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v);
    return v;
}

}  // namespace dnsnet_impl

using namespace dnsnet_impl;

// ---- entry points -------------------------------------------------------------------------

void dnsnet_set_clock(const DnsnetClock* clock) { g_clock = clock ? *clock : DnsnetClock{}; }
// Takes effect at the next dnsnet_init.
void dnsnet_set_seed(uint64_t seed) { g_seed_override = seed; }
void dnsnet_set_misbehave(DnsnetMisbehaveFn fn) { g_misbehave = fn; }
void dnsnet_set_peer_services(DnsnetServicesFn fn) { g_services = fn; }

bool dnsnet_init(ZoneStore* store, const ChainView* view, int lazy) {
    // The first time a fresh zeroed block: the tables start empty without
    // touching the pages that stay unused. Later (tests, fuzzing) the same
    // block is cleared in place, which is cheaper than giving it back.
    if (g) {
        // Destroys the old engine so its members release what they hold. The block is then zeroed
        // and a new Engine is constructed in place.
        g->~Engine();
        std::memset(static_cast<void*>(g), 0, sizeof(Engine));
    } else {
        void* mem = std::calloc(1, sizeof(Engine));
        if (!mem) return false;
        g = static_cast<Engine*>(mem);
    }
    g = new (g) Engine;
    // Each overflow bucket holds 16 times its cap.
    g->name_bk.cap = NAME_BYTES_CAP;
    g->name_bk.rate = NAME_BYTES_RATE;
    g->name_bk.overflow = {0, NAME_BYTES_CAP * 16, now_ms()};
    g->rec_bk.cap = REC_CAP;
    g->rec_bk.rate = REC_RATE;
    g->rec_bk.overflow = {0, REC_CAP * 16, now_ms()};
    // Slot indices are set once here; dnsnet_up preserves them across its memset.
    for (int i = 0; i < DNSNET_PEER_CAP; i++) g->peers[i].slot = i;
    g->store = store;
    g->view = view;
    g->lazy = lazy;

    bool ok1 = false, ok2 = false, ok3 = false;
    uint64_t r = entropy64(&ok1), seed = entropy64(&ok2);
    uint64_t k1 = entropy64(&ok3), k2 = entropy64(&ok3);
    if (!ok1) {
        // Without entropy, the seed mixes monotonic time, a stack address and wall time.
        int stack = 0;
        r = static_cast<uint64_t>(platform_mono_ms()) * 0x9e3779b97f4a7c15ull ^
            reinterpret_cast<uintptr_t>(&stack) ^ static_cast<uint64_t>(std::time(nullptr));
    }
    if (!ok2) seed = r * 0xbf58476d1ce4e5b9ull + 0x94d049bb133111ebull;
    if (!ok3) {
        k1 = seed ^ 0x736f6d6570736575ull;
        k2 = seed * 0x9e3779b97f4a7c15ull;
    }
    // The override replaces all four values, so a fixed seed reproduces the random stream, the
    // name hashes and the phase key.
    if (g_seed_override) {
        r = g_seed_override;
        seed = g_seed_override * 0xbf58476d1ce4e5b9ull;
        k1 = g_seed_override ^ 0x1234;
        k2 = g_seed_override ^ 0x5678;
    }
    g->rng = r ^ 0x9e3779b97f4a7c15ull;
    // Guards rand64 against the all-zero state.
    if (g->rng == 0) g->rng = 1;
    g->hash_seed = seed;
    std::memcpy(g->phase_key, &k1, 8);
    std::memcpy(g->phase_key + 8, &k2, 8);

    g->height = view && view->tip ? view->tip(view->ctx) : 0;
    g->held_tip = g->height;
    g->last_sec = now_s();
    // The first reports come 600 s and 60 s after init.
    g->next_report = g->last_sec + 600;
    g->next_bytes_report = g->last_sec + 60;
    if (store) dns_state_cache_attach(store);
    // The baseline of digests that later changes by other processes are
    // compared with; it is taken page by page, announcing nothing.
    g->scan_active = store != nullptr;
    g->lz_tokens.refill(LZ_TOKENS, LZ_TOKENS_PER_S, now_ms());
    // A lazy engine adopts what the store already holds.
    if (lazy && store) lz_adopt_store();
    return true;
}

void dnsnet_shutdown() {
    if (!g) return;
    // Reports the final bytes, then pairs the destructor with the free of the calloc'd block.
    if (bytes_moved()) report_bytes();
    g->~Engine();
    std::free(g);
    g = nullptr;
}

// Takes the first dead slot, or counts peer_capped and returns null when none is free. The slot is
// zeroed except for its index and given a fresh nonzero generation, so stale (slot, gen)
// references do not match the reused slot.
MeshPeer* dnsnet_up(ConnSlot* conn, ServeMeshSendFn send) {
    if (!g) return nullptr;
    int live = 0;
    MeshPeer* slot = nullptr;
    for (MeshPeer& p : g->peers) {
        if (p.alive)
            live++;
        else if (!slot)
            slot = &p;
    }
    if (live >= DNSNET_PEER_CAP || !slot) {
        g->c.peer_capped++;
        return nullptr;
    }
    const int index = slot->slot;
    std::memset(static_cast<void*>(slot), 0, sizeof(MeshPeer));
    slot->slot = index;
    slot->conn = conn;
    slot->send = send;
    slot->alive = true;
    g->nlive++;
    // Skips 0 on wraparound.
    if (++g->next_gen == 0) ++g->next_gen;
    slot->gen = g->next_gen;
    // Starts at the current heads, so relays queued before seating are not replayed to this peer.
    for (int l = 0; l < LANES; l++) slot->lane_cur[l] = g->lanes[l].head;
    const int64_t now = now_s();
    slot->seated_at = now;
    // A random two-character start, indexing the 36 entries of kAeChars, spreads anti-entropy
    // passes across the namespace.
    slot->ae_cursor[0] = kAeChars[rand64() % 36];
    slot->ae_cursor[1] = kAeChars[rand64() % 36];
    slot->ae_cursor[2] = 0;
    // The first pass is due 30 to 89 s after seating.
    slot->next_ae = now + 30 + static_cast<int64_t>(rand64() % 60);
    slot->lazy = g_services && (g_services(conn) & DNSNET_LAZY_SVC) != 0;
    if (slot->lazy) g->c.lz_peer_up++;
    if (!slot->lazy) {
        if (seated_recently(conn, now)) {
            // Reconnecting must not buy a fresh page of the whole store: the
            // peer waits the ordinary interval, its inventory budget empty.
            g->c.reseat_quick++;
            slot->next_ae = now + 60;
            slot->inv_b.started = true;
            slot->inv_b.tokens = 0;
            slot->inv_b.last_ms = now_ms();
        } else {
            ae_begin(slot);
            ae_page(slot);
        }
    }
    // Sends in ae_page may have dropped the connection, in which case null is returned.
    return slot->alive ? slot : nullptr;
}

// Notes the seating of the connection's address; true when the same
// address was seated within the last RESEAT_S seconds.
bool dnsnet_impl::seated_recently(const ConnSlot* conn, int64_t now) {
    // An empty key, from a null conn or no ban key, notes nothing and returns false. Otherwise the
    // matching entry is refreshed, or else the entry with the smallest time is overwritten.
    char key[80] = "";
    if (conn) serve_ban_key(conn, key);
    if (!key[0]) return false;
    Engine::Seating* same = nullptr;
    Engine::Seating* oldest = &g->seatings[0];
    for (Engine::Seating& s : g->seatings) {
        if (s.key[0] && std::strcmp(s.key, key) == 0) {
            same = &s;
            break;
        }
        if (s.at < oldest->at) oldest = &s;
    }
    const bool recent = same && now - same->at < RESEAT_S;
    Engine::Seating* e = same ? same : oldest;
    std::snprintf(e->key, sizeof e->key, "%s", key);
    e->at = now;
    return recent;
}

// Unlinks the peer everywhere before marking its seat dead. Pulls forget it as asked peer and as
// source, and pulls left with neither are freed. Recent entries are cleared and its lazy asks are
// marked failed. request_run then lets pulls find other peers.
void dnsnet_down(MeshPeer* p) {
    if (!g || !p || !p->alive) return;
    for (Pull& pl : g->pulls) {
        // Stops early once no pulls remain.
        if (g->npulls == 0) break;
        if (!pl.name[0]) continue;
        if (pl.asked == p->slot && pl.asked_gen == p->gen) pl.asked = -1;
        // i advances only when the source is kept.
        for (int i = 0; i < pl.nsrc;) {
            if (same_peer(p, pl.src[i].peer, pl.src[i].gen))
                drop_source(&pl, i);
            else
                i++;
        }
        if (pl.asked < 0 && pl.nsrc == 0) pull_free(&pl);
    }
    for (Recent& r : g->recent)
        if (same_peer(p, r.peer, r.gen)) r.name[0] = 0;
    // Its lazy asks fail; the next tick asks someone else.
    for (LzReq& r : g->lz) {
        if (!r.used) continue;
        if (LzAsk* a = lz_ask_of(&r, p); a && a->state == LZ_ASKED) a->state = LZ_FAILED;
    }
    p->lz_out = 0;
    p->alive = false;
    g->nlive--;
    p->conn = nullptr;
    p->send = nullptr;
    p->held_req[0] = 0;
    p->outstanding = 0;
    request_run();
}

void dnsnet_msg(MeshPeer* p, const char* command, const uint8_t* payload, size_t len) {
    // Bytes are counted before the budget check, so dropped messages still appear in bytes_recv.
    if (!g || !p || !p->alive || !command) return;
    g->c.msgs_in++;
    g->c.bytes_recv[cmd_index(command)] += len + 24;
    // Inbound pacing comes before any work on the message.
    p->in_b.refill(IN_CAP, p->lowprio ? IN_RATE_LOW : IN_RATE, now_ms());
    // Needs more than len+23 tokens and then removes len+24. Example: a 100-byte payload needs
    // over 123 tokens and costs 124. Low-priority peers refill at IN_RATE_LOW.
    if (!(p->in_b.tokens > static_cast<double>(len) + 23)) {
        g->c.in_drop++;
        p->in_drop++;
        return;
    }
    p->in_b.tokens -= static_cast<double>(len + 24);
    // Unknown commands are counted and charged, then ignored.
    if (std::strcmp(command, "zinv") == 0)
        on_zinv(p, payload, len);
    else if (std::strcmp(command, "zget") == 0)
        on_zget(p, payload, len);
    else if (std::strcmp(command, "zdat") == 0)
        on_zdat(p, payload, len);
}

void dnsnet_tick() {
    if (!g) return;
    // Work runs in a fixed order each call: held operations first, then peer ticks, token waiters,
    // pulls and lazy work.
    hold_service();
    const int64_t now = now_s();
    for (MeshPeer& p : g->peers)
        if (p.alive) peer_tick(&p, now);
    for (MeshPeer& p : g->peers)
        if (p.alive && p.token_wait && has_token(&p)) {
            p.token_wait = false;
            request_run();
        }
    // A requested run happens at most once per 100 ms; the per-second block below runs pulls
    // regardless.
    if (g->run_requested && now_ms() - g->last_run_ms >= 100) pull_service(now);
    if (g->lazy) lz_tick();
    // Runs once per wall-clock second change.
    if (now != g->last_sec) {
        g->last_sec = now;
        raise_height();
        announce_second();
        pull_service(now);
        external_check();
        dnsnet_publish();
    }
    scan_step();
    report(now);
}

namespace {
// Guards g_pub, the only engine state other threads read.
std::mutex g_pub_mu;
DnsnetPublished g_pub{};
}  // namespace

void dnsnet_publish() {
    if (!g) return;
    // The snapshot is built unlocked; the lock covers only the copy.
    DnsnetPublished p{};
    p.c = g->c;
    for (const MeshPeer& peer : g->peers)
        if (peer.alive) {
            p.peers++;
            if (peer.lazy) p.lazy_peers++;
        }
    p.height = g->height;
    p.valid = true;
    std::lock_guard<std::mutex> lk(g_pub_mu);
    g_pub = p;
}

void dnsnet_published(DnsnetPublished* out) {
    if (out == nullptr) return;
    // Before the first publish, readers get a zeroed struct with valid false.
    std::lock_guard<std::mutex> lk(g_pub_mu);
    *out = g_pub;
}

void dnsnet_announce(const char* name) {
    if (!g || !name) return;
    announce(name);
}

// Works on any store and view without needing g. Pages through all names 256 at a time, resetting
// names whose store owner differs from the chain's current owner and invalidating them in the lazy
// cache. The loop ends on a short or empty page.
int dnsnet_reset_stale(ZoneStore* store, const ChainView* view) {
    if (!store || !view || !view->owner) return 0;
    std::vector<std::string> page;
    std::string cursor;
    int reset = 0;
    for (;;) {
        page.clear();
        AeCollect pc{&page};
        const int n = sp_state_names_after(store, cursor.c_str(), 256, ae_collect, &pc);
        for (const std::string& name : page) {
            uint8_t held[20], cur[20];
            if (!sp_state_owner(store, name.c_str(), held)) continue;
            if (!view->owner(view->ctx, name.c_str(), cur)) continue;  // lapsed: the sweep drops it
            if (std::memcmp(held, cur, 20) != 0 && reset_for_owner(store, view, name.c_str(), cur)) {
                reset++;
                dns_lazy_invalidate(name.c_str());  // what it held is gone
            }
        }
        if (n < 256 || page.empty()) break;
        cursor = page.back();
    }
    return reset;
}

int dnsnet_sweep(ZoneStore* store, const ChainView* view, int* reset) {
    // Resets run before the sweep, so it sees names already handed to their current owners.
    const int r = dnsnet_reset_stale(store, view);
    if (reset) *reset = r;
    return dns_state_sweep(store, view, dns_lazy_invalidate);
}

const DnsnetCounters& dnsnet_counters() {
    // Without an engine, callers get a static all-zero set.
    static const DnsnetCounters zero{};
    return g ? g->c : zero;
}

uint32_t dnsnet_height() { return g ? g->height : 0; }

int dnsnet_pull_count() { return g ? g->npulls : 0; }

bool dnsnet_pull_pending(const char* name) { return g && name && pull_find(name, false) != nullptr; }

ConnSlot* dnsnet_peer_conn(const MeshPeer* p) { return p ? p->conn : nullptr; }
bool dnsnet_peer_lowprio(const MeshPeer* p) { return p && p->lowprio; }
int64_t dnsnet_peer_last_useful(const MeshPeer* p) { return p ? p->last_useful : 0; }
int64_t dnsnet_peer_seated_at(const MeshPeer* p) { return p ? p->seated_at : 0; }

void dnsnet_peer_lazy(const MeshPeer* p, DnsnetLazyPeer* out) {
    *out = DnsnetLazyPeer{};
    if (!p) return;
    out->asks_out = p->lz_out;
    out->good = p->lz_good;
    out->timeouts = p->lz_timeouts;
    out->forged = p->lz_forged;
    out->stale = p->lz_stale;
    out->empty = p->lz_empty;
    out->penalty_until = p->lz_penalty_until;
    out->lazy = p->lazy;
}

int dnsnet_lazy_active() { return g ? g->lz_active : 0; }
