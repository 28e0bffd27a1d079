#include "dns/mesh_engine.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns/lazy_cache.h"
#include "dns/mesh_msg.h"
#include "dns/zone_op.h"
#include "dns/zone_view.h"
#include "platform/platform.h"

namespace {

// ---- sizes and rates --------------------------------------------------------

constexpr int LANES = 5;
constexpr uint64_t RING = 8192;
constexpr uint32_t NR_BUCKETS = 65536;
constexpr int NR_WAYS = 4;
constexpr uint8_t NR_CREDITS = 4;
constexpr uint32_t OPEN_SLOTS = 8192;
constexpr int OPEN_PROBE = 8;
constexpr size_t QUEUE = 2048;
constexpr uint32_t PULL_SLOTS = 8192;
constexpr int PULL_PROBE = 16;
constexpr int PULL_SOURCES = 4;
constexpr int RECENT = 48;
constexpr int HOLD_SLOTS = 64;
constexpr int64_t HOLD_SECONDS = 120;
constexpr uint32_t BK_SLOTS = 16384;
constexpr int AE_BUDGET = 4096;
constexpr int FRUITLESS_WAYS = 512;

constexpr double SEND_CAP = 393216, SEND_RATE = 49152;
constexpr double INV_CAP = 131072, INV_RATE = 16384;
constexpr double IN_CAP = 4194304, IN_RATE = 262144, IN_RATE_LOW = 131072;
constexpr double INV_ROOM_MIN = 4191;
constexpr double TOKENS_MAX = 2, TOKEN_MS = 2100;
constexpr double VERIFY_MAX = 64;
constexpr size_t GET_BYTES = 57;  // largest hvzget with its header

constexpr double NAME_BYTES_CAP = 65536, NAME_BYTES_RATE = 16384.0 / 60000.0;  // per ms
constexpr double REC_CAP = 8, REC_RATE = 1.0 / 15000.0;

const char kAeChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";

// ---- small helpers ----------------------------------------------------------

void copy_name(char dst[33], const char* src) {
    size_t n = std::strlen(src);
    if (n > 32) n = 32;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// Token bucket in (fractional) units; starts full at first use.
struct Bucket {
    double tokens = 0;
    int64_t last_ms = 0;
    bool started = false;
    void refill(double cap, double per_s, int64_t now) {
        if (!started) {
            started = true;
            tokens = cap;
            last_ms = now;
            return;
        }
        if (now > last_ms) {
            tokens = std::min(cap, tokens + static_cast<double>(now - last_ms) * per_s / 1000.0);
            last_ms = now;
        }
    }
};

template <typename T>
struct Ring {
    T items[QUEUE];
    size_t head = 0, count = 0;
    bool full() const { return count == QUEUE; }
    bool push_back(const T& v) {
        if (full()) return false;
        items[(head + count++) % QUEUE] = v;
        return true;
    }
    bool push_front(const T& v) {
        if (full()) return false;
        head = (head + QUEUE - 1) % QUEUE;
        items[head] = v;
        count++;
        return true;
    }
    T pop_front() {
        T v = items[head];
        head = (head + 1) % QUEUE;
        count--;
        return v;
    }
};

uint64_t digest_prefix(const uint8_t d[32]) {
    uint64_t v;
    std::memcpy(&v, d, 8);
    return v;
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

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

// ---- state ------------------------------------------------------------------

struct NrEntry {
    uint32_t tag;
    uint32_t relay_h;
    uint32_t seen_h;
    uint8_t credits;
    uint8_t flags;  // 1 relayed, 2 queued
    uint16_t phase;
};
constexpr uint8_t NR_RELAYED = 1, NR_QUEUED = 2;

struct RingEntry {
    char name[33];
    uint8_t digest[32];
};

struct Lane {
    RingEntry slots[RING];
    uint64_t head;
};

struct Source {
    int peer;
    uint32_t gen;
    uint8_t digest[32];
    bool digest_known;  // the digest the peer advertised (zeros otherwise)
    bool retry;
};

struct Pull {
    char name[33];
    int asked;  // peer slot, -1 none
    uint32_t asked_gen;
    uint8_t asked_digest[32];
    bool asked_digest_known;
    int64_t asked_at;
    int64_t next_attempt;
    uint8_t lane;
    bool small;
    int64_t created_ms;
    Source src[PULL_SOURCES];
    int nsrc;
};

struct PullQ {
    char name[33];
    int peer;
    uint32_t gen;
    uint8_t digest[32];
    bool small;
};

struct Recent {
    int peer;
    uint32_t gen;
    char name[33];
    int64_t at;
};

struct Held {
    uint8_t bytes[ZONE_OP_MAX];
    size_t len;
    int64_t expiry;
    char name[33];
};

struct AdmitBucket {
    uint64_t key;
    double tokens;
    int64_t last_ms;
};

struct BucketTable {
    AdmitBucket slots[BK_SLOTS];
    AdmitBucket overflow;
    double cap, rate;
};

// What a peer's answer for one advertised digest brought: nothing. Until
// our digest of the name moves away from `local`, the same peer advertising
// the same digest is not asked again.
struct Fruitless {
    uint64_t name_hash;
    uint8_t adv[32];
    uint8_t local[32];
};

// What one answer carried for a name: XOR of the first 16 bytes of its
// operations' ids, with their count. Two answers with the same summary
// carried the same operations.
struct LzSig {
    uint8_t x[16] = {};
    uint32_t n = 0;
    void add(const uint8_t op_id[32]) {
        for (int i = 0; i < 16; i++) x[i] ^= op_id[i];
        n++;
    }
    bool operator==(const LzSig& o) const { return n == o.n && std::memcmp(x, o.x, 16) == 0; }
};

constexpr int LZ_SLOTS = 64;
constexpr int LZ_ASKS = 6;
constexpr double LZ_TOKENS = 64, LZ_TOKENS_PER_S = 32;
constexpr int64_t LZ_ASK_TIMEOUT_MS = 2999;
enum : uint8_t { LZ_ASKED = 1, LZ_DATA = 2, LZ_FORGED = 3, LZ_FAILED = 4, LZ_EMPTY = 5 };

// One peer asked for a name by the lazy fetcher.
struct LzAsk {
    int peer;
    uint32_t gen;
    int64_t at_ms;
    uint8_t state;
    LzSig sig;  // for LZ_DATA
};

// A name being fetched for the lazy cache.
struct LzReq {
    bool used;
    char name[33];
    int64_t start_ms;
    LzAsk asks[LZ_ASKS];
    int nasks;
    int data;   // answers with data
    int empty;  // empty answers
    int64_t first_data_ms;
};

}  // namespace

struct MeshPeer {
    ConnSlot* conn;
    ServeMeshSendFn send;
    bool alive;
    uint32_t gen;
    int slot;
    bool lazy;
    Bucket send_b, inv_b, in_b;
    int64_t last_served;  // 0: never
    char held_req[33];
    char ae_cursor[33];
    char ae_start[33];
    bool ae_wrapped;
    int ae_budget;
    int64_t next_ae;
    uint64_t lane_cur[LANES];
    int64_t seated_at;
    int outstanding;
    Bucket tokens;
    bool token_wait;
    Bucket verify;
    uint32_t useful, useless;
    int64_t next_halving;  // 0: not scheduled
    bool lowprio;
    uint64_t in_drop;
    Fruitless fruitless[FRUITLESS_WAYS];
    // Lazy fetching: asks outstanding, how the peer answered them, and
    // until when it is asked only when nobody else can be.
    int lz_out;
    uint32_t lz_good, lz_timeouts, lz_forged, lz_stale, lz_empty;
    int64_t lz_penalty_until;
};

namespace {

struct Engine {
    ZoneStore* store = nullptr;
    const ChainView* view = nullptr;
    int lazy = 0;
    uint32_t height = 0;
    uint64_t rng = 0;
    uint64_t hash_seed = 0;
    uint8_t phase_key[16] = {};

    MeshPeer peers[DNSNET_PEER_CAP];
    uint32_t next_gen = 0;

    NrEntry nr[NR_BUCKETS][NR_WAYS];
    Lane lanes[LANES];
    char open[OPEN_SLOTS][33];
    Ring<std::array<char, 33>> ann_q[2];  // 0 others, 1 hot

    Pull pulls[PULL_SLOTS];
    Ring<PullQ> pull_q[2];
    Recent recent[RECENT];
    Held held[HOLD_SLOTS];
    uint32_t held_tip = 0;
    BucketTable name_bk, rec_bk;

    int npulls = 0;  // live pulls
    int nopen = 0;   // names in the open-announcement table
    int threshold = 5;
    bool run_requested = false;
    int64_t last_run_ms = -1000000;
    int64_t last_sec = 0;
    int64_t next_report = 0;
    DnsnetCounters c{};
    DnsnetCounters reported{};
    int64_t last_throttle_log = -1000000;
    int64_t last_store_fail_log = -1000000;  // our own disk failing, not a peer's fault
    int64_t store_stamp[2] = {-1, -1};
    bool store_stamp_ok = false;
    // Digest prefix of every stored name as last seen, so that a change made
    // through another connection can be found and announced.
    std::unordered_map<std::string, uint64_t> known;
    bool scan_active = false;
    bool scan_announce = false;
    bool scan_again = false;
    std::string scan_cursor;

    LzReq lz[LZ_SLOTS];
    int lz_active = 0;
    Bucket lz_tokens;
};

Engine* g = nullptr;
DnsnetClock g_clock;
uint64_t g_seed_override = 0;
DnsnetMisbehaveFn g_misbehave = nullptr;
DnsnetServicesFn g_services = nullptr;

int64_t now_ms() { return g_clock.mono_ms ? g_clock.mono_ms(g_clock.user) : platform_mono_ms(); }
int64_t now_s() { return g_clock.wall_s ? g_clock.wall_s(g_clock.user) : platform_wall_s(); }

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

void raise_height() {
    if (g->view && g->view->tip) {
        const uint32_t t = g->view->tip(g->view->ctx);
        if (t > g->height) g->height = t;
    }
}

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
    if (!sp_state_owner(g->store, name, held)) return false;
    uint8_t cur[20];
    if (!g->view || !g->view->owner || !g->view->owner(g->view->ctx, name, cur)) return true;
    return std::memcmp(held, cur, 20) != 0;
}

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

// ---- budgets ---------------------------------------------------------------------

bool inv_room(MeshPeer* p) {
    p->inv_b.refill(INV_CAP, INV_RATE, now_ms());
    if (p->inv_b.tokens > INV_ROOM_MIN) return true;
    g->c.inv_wait++;
    return false;
}

bool out_room(MeshPeer* p, size_t need) {
    p->send_b.refill(SEND_CAP, SEND_RATE, now_ms());
    return p->send_b.tokens >= static_cast<double>(need);
}

// Sends and charges; false when the connection dropped (peer then gone).
bool send_msg(MeshPeer* p, const char* cmd, const std::vector<uint8_t>& payload, Bucket* charge) {
    if (!p->alive || !p->send) return false;
    if (charge) charge->tokens -= static_cast<double>(payload.size() + 24);
    const int ok = p->send(p->conn, cmd, payload.data(), payload.size());
    if (ok != 0) {
        g->c.msgs_out++;
        g->c.bytes_out += payload.size() + 24;
    }
    return ok != 0 && p->alive;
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
    // A peer's interest in a registered name we do not hold: fetch it, so
    // that the next request finds it; this one gets what is held.
    if (g->lazy && !dns_lazy_tracked(n.text)) {
        uint8_t owner[20];
        if (g->view && g->view->owner && g->view->owner(g->view->ctx, n.text, owner) && dns_lazy_prefetch(n.text))
            g->c.lz_pull++;
    }
    if (p->last_served == 0 || now > p->last_served + 1) {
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

struct AeCollect {
    std::vector<std::string>* names;
};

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

// ---- pulls -------------------------------------------------------------------------------

bool same_peer(const MeshPeer* p, int slot, uint32_t gen) {
    return p && p->slot == slot && p->gen == gen;
}

MeshPeer* peer_at(int slot, uint32_t gen) {
    if (slot < 0 || slot >= DNSNET_PEER_CAP) return nullptr;
    MeshPeer* p = &g->peers[slot];
    return p->alive && p->gen == gen ? p : nullptr;
}

void local_digest(const char* name, uint8_t out[32]) { dns_state_digest(g->store, name, out); }

Fruitless& fruitless_slot(MeshPeer* p, uint64_t h) { return p->fruitless[h % FRUITLESS_WAYS]; }

// The peer's last answer for this advertised digest brought nothing new and
// our data of the name has not changed since.
bool fruitless(MeshPeer* p, const char* name, const uint8_t adv[32], const uint8_t local[32]) {
    const uint64_t h = name_hash(name);
    const Fruitless& f = fruitless_slot(p, h);
    return f.name_hash == h && std::memcmp(f.adv, adv, 32) == 0 && std::memcmp(f.local, local, 32) == 0;
}

Pull* pull_find(const char* name, bool create) {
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
    if (!create || !free_p) return nullptr;
    *free_p = Pull{};
    copy_name(free_p->name, name);
    g->npulls++;
    free_p->asked = -1;
    free_p->lane = static_cast<uint8_t>(lane_of(nr_find(name)));
    free_p->created_ms = now_ms();
    return free_p;
}

void pull_free(Pull* p) {
    if (p->name[0]) g->npulls--;
    p->name[0] = 0;
}

// `digest` is what the peer advertised for the name, or null when the source
// is a retry of a request whose advertised digest is unknown.
void add_source(Pull* pl, MeshPeer* peer, const uint8_t* digest, bool retry) {
    for (int i = 0; i < pl->nsrc; i++)
        if (same_peer(peer, pl->src[i].peer, pl->src[i].gen)) {
            if (digest) {
                std::memcpy(pl->src[i].digest, digest, 32);
                pl->src[i].digest_known = true;
            }
            if (retry) pl->src[i].retry = true;
            return;
        }
    if (pl->nsrc == PULL_SOURCES) {
        std::memmove(&pl->src[0], &pl->src[1], sizeof(Source) * (PULL_SOURCES - 1));
        pl->nsrc--;
    }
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
        if (!spare && (r.name[0] == 0 || now - r.at > 60)) spare = &r;
    }
    if (same && !force && now - same->at < 15) return false;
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
    p->tokens.refill(TOKENS_MAX, 1000.0 / TOKEN_MS, now_ms());
    return p->tokens.tokens >= 1;
}

void pull_dispatch(Pull* pl, int64_t now) {
    if (pl->name[0] == 0 || pl->asked >= 0 || now < pl->next_attempt) return;
    uint8_t mine[32];
    local_digest(pl->name, mine);
    for (int i = 0; i < pl->nsrc;) {
        const Source& s = pl->src[i];
        MeshPeer* peer = peer_at(s.peer, s.gen);
        if (!peer || (!s.retry && (std::memcmp(s.digest, mine, 32) == 0 ||
                                   fruitless(peer, pl->name, s.digest, mine))))
            drop_source(pl, i);
        else
            i++;
    }
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < pl->nsrc; i++) {
            Source s = pl->src[i];
            MeshPeer* peer = peer_at(s.peer, s.gen);
            if (!peer || (pass == 0 && peer->lowprio)) continue;
            if (peer->outstanding > 1 || !out_room(peer, GET_BYTES)) continue;
            if (!has_token(peer)) {
                peer->token_wait = true;
                continue;
            }
            if (!recent_note(peer, pl->name, now, s.retry)) continue;
            std::vector<uint8_t> payload;
            dnsnet_zget_encode(pl->name, &payload);
            peer->tokens.tokens -= 1;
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
    if (pl->nsrc == 0) pull_free(pl);
}

void request_run() { g->run_requested = true; }

// Queues an inventory entry that found no pull slot.
void pull_queue(const char* name, MeshPeer* p, const uint8_t digest[32], bool small, uint32_t lane, bool front) {
    PullQ q{};
    copy_name(q.name, name);
    q.peer = p->slot;
    q.gen = p->gen;
    std::memcpy(q.digest, digest, 32);
    q.small = small;
    Ring<PullQ>& ring = g->pull_q[lane >= 3 ? 1 : 0];
    if (ring.full()) {
        g->c.pull_ovf_drop++;
        return;
    }
    if (front)
        ring.push_front(q);
    else
        ring.push_back(q);
    g->c.pull_ovf++;
}

// Makes room for a small inventory's name by displacing a big pull.
Pull* pull_displace(const char* name) {
    const uint32_t base = static_cast<uint32_t>(name_hash(name) % PULL_SLOTS);
    for (int i = 0; i < PULL_PROBE; i++) {
        Pull* pl = &g->pulls[(base + i) % PULL_SLOTS];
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
    if (v.score) misbehave(p, v.score, v.reason);
    if (!v.use || !p->alive) return;
    const bool small = entries.size() < 5;
    const int64_t now = now_s();
    for (const MeshInvEntry& e : entries) {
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
        Pull* pl = pull_find(e.name.text, true);
        if (!pl && small) pl = pull_displace(e.name.text);
        if (!pl) {
            g->c.pull_full++;
            pull_queue(e.name.text, p, e.digest, small, lane_of(nr_find(e.name.text)), small);
            continue;
        }
        if (pl->asked >= 0) g->c.pull_dedup++;
        if (small) pl->small = true;
        add_source(pl, p, e.digest, false);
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
    if (g->npulls == 0 && g->pull_q[0].count == 0 && g->pull_q[1].count == 0) {
        g->threshold = 5;
        return;
    }
    for (Pull& pl : g->pulls) {
        if (!pl.name[0] || pl.asked < 0) continue;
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
        for (int n = 0; n < 256 && ring.count > 0; n++) {
            const PullQ e = ring.pop_front();
            MeshPeer* peer = peer_at(e.peer, e.gen);
            if (!peer) continue;
            uint8_t mine[32];
            local_digest(e.name, mine);
            if (std::memcmp(mine, e.digest, 32) == 0) continue;
            Pull* pl = pull_find(e.name, true);
            if (!pl) {
                ring.push_front(e);
                break;
            }
            if (e.small) pl->small = true;
            add_source(pl, peer, e.digest, false);
        }
    }
    std::vector<Pull*> due;
    for (Pull& pl : g->pulls)
        if (pl.name[0] && pl.asked < 0 && now >= pl.next_attempt) due.push_back(&pl);
    std::sort(due.begin(), due.end(), [](const Pull* a, const Pull* b) {
        if (a->lane != b->lane) return a->lane < b->lane;
        if (a->small != b->small) return a->small;
        return a->created_ms < b->created_ms;
    });
    for (Pull* pl : due) pull_dispatch(pl, now);
    int lowest = 5;
    for (const Pull& pl : g->pulls)
        if (pl.name[0] && pl.asked < 0 && pl.nsrc > 0) lowest = std::min<int>(lowest, pl.lane);
    g->threshold = lowest;
}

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
        if (b->key == 0 || b->tokens >= t->cap || b->tokens <= 0) {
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

void hold_put(const uint8_t* bytes, size_t len, const char* name) {
    Held* free_h = nullptr;
    for (Held& h : g->held) {
        if (h.len == len && std::memcmp(h.bytes, bytes, len) == 0) return;
        if (h.len == 0 && !free_h) free_h = &h;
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
        const int r = sp_state_admit(g->store, g->view, ZONE_BUDGET, ZONE_SCOPE_BIT, h.bytes, h.len, msg, sizeof msg);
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

// A peer answered (hvzdat for a name it was asked for by the fetcher).
struct LzVerdict {
    bool bad;          // operations that do not parse, name another name or were refused
    bool cut;          // the verification throttle or the admission gate left some over
    bool empty;        // no operations at all
    LzSig sig;
};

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

void note_fruitless(MeshPeer* p, const char* name, const uint8_t adv[32]) {
    const uint64_t h = name_hash(name);
    Fruitless& f = fruitless_slot(p, h);
    f.name_hash = h;
    std::memcpy(f.adv, adv, 32);
    local_digest(name, f.local);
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
    size_t leftover = 0;
    int stored = 0, deferred = 0, held = 0, wellformed = 0, reports = 0, known = 0, bad = 0;
    int64_t retry_at = 0;
    bool batch_open = false;
    for (size_t i = 0; i < z.ops.size(); i++) {
        if (!p->alive || p->gen != gen) break;
        if (p->verify.tokens < 1) {
            leftover = z.ops.size() - i;
            break;
        }
        const MeshOpView& ov = z.ops[i];
        ZoneOp op;
        if (!sp_state_op_parse(ov.bytes, ov.len, &op) || op.name_len != z.name.len ||
            std::memcmp(op.name, name, op.name_len) != 0) {
            g->c.bad_ops++;
            bad++;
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
        if (!admit_gate(name, op, &retry_at)) {
            deferred++;
            continue;
        }
        if (!batch_open) {
            batch_open = sp_state_batch_begin(g->store);
            if (batch_open) g->c.batch++;
        }
        g->c.admit_calls++;
        char msg[160] = "";
        const int r = sp_state_admit(g->store, g->view, ZONE_BUDGET, ZONE_SCOPE_BIT, ov.bytes, ov.len, msg, sizeof msg);
        if (r == SP_ADMITTED) {
            g->c.admit_new++;
            admit_debit(name, op, ov.len);
            stored++;
            p->verify.tokens -= 1;
        } else if (r == SP_HELD) {
            g->c.admit_dup++;
            known++;
        } else if (r == SP_AHEAD) {
            hold_put(ov.bytes, ov.len, name);
            held++;
            p->verify.tokens -= 1;
        } else if (store_failed(msg)) {
            // A full or failing disk: the operation is fine and will come
            // again; the sender is not to blame.
            note_store_failure(name, msg);
            deferred++;
        } else {
            g->c.bad_ops++;
            bad++;
            if (std::strstr(msg, "signer is not the owner")) {
                if (reports < 20) {
                    reports++;
                    misbehave(p, 1, "non-owner op");
                }
            } else if (!std::strstr(msg, "malformed") && !std::strstr(msg, "invalid name") &&
                       !std::strstr(msg, "name unowned")) {
                p->verify.tokens -= 1;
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
    const bool alive = p->alive && p->gen == gen;
    if (alive) {
        if (p->next_halving == 0) p->next_halving = now + 600;
        while (now >= p->next_halving) {
            p->useful /= 2;
            p->useless /= 2;
            p->next_halving += 600;
        }
        if (stored > 0) {
            p->useful++;
            g->c.useful++;
        } else if (!solicited && wellformed > 0 && leftover == 0 && deferred == 0 && held == 0) {
            p->useless++;
            g->c.useless++;
        }
        if (p->useless >= 64 && p->useless > 4 * static_cast<uint64_t>(p->useful)) {
            if (!p->lowprio) g->c.lowprio++;
            p->lowprio = true;
        } else if (p->useless < 64) {
            p->lowprio = false;
        }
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
        lv.bad = bad > 0;
        lv.cut = leftover > 0 || deferred > 0;
        lv.empty = z.ops.empty();
        lv.sig = sig;
        lz_answer(p, name, lv);
    }
}

// ---- store changes by other processes ----------------------------------------------------

constexpr int SCAN_PAGE = 256;

struct ScanCollect {
    std::vector<std::string>* names;
};

bool scan_collect(void* user, const char* name) {
    static_cast<ScanCollect*>(user)->names->emplace_back(name);
    return true;
}

// One page of the store walk that compares each name's digest with the one
// last seen; when announcing, names that are new or changed are announced.
void scan_step() {
    if (!g->scan_active || !g->store) return;
    std::vector<std::string> page;
    ScanCollect sc{&page};
    sp_state_names_after(g->store, g->scan_cursor.c_str(), SCAN_PAGE, scan_collect, &sc);
    for (const std::string& name : page) {
        uint8_t d[32];
        dns_state_digest(g->store, name.c_str(), d);
        const uint64_t v = digest_prefix(d);
        auto it = g->known.find(name);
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
    g->scan_active = g->scan_again;
    g->scan_announce = g->scan_again;
    g->scan_again = false;
}

// Another connection wrote the store (an owner's tool admitting
// operations): walk the store and announce what changed.
void external_check() {
    int64_t st[2];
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
    if (p->ae_budget == 0 && (now >= p->next_ae || p->next_ae > now + 120)) {
        p->next_ae = now + 60;
        if (p->lazy)
            g->c.lz_ae_skip++;
        else
            ae_begin(p);
    }
    if (flush_lanes(p, 0, 2)) {
        bool pass_done = true;
        if (p->ae_budget > 0) pass_done = ae_page(p);
        if (pass_done && p->alive) flush_lanes(p, 3, 4);
    }
    if (p->alive && p->held_req[0] && now > p->last_served + 1) {
        char name[33];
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

void report(int64_t now) {
    if (now < g->next_report) return;
    g->next_report = now + 600;
    if (std::memcmp(&g->c, &g->reported, sizeof g->c) == 0) return;
    g->reported = g->c;
    const DnsnetCounters& c = g->c;
    auto u = [](uint64_t v) { return static_cast<unsigned long>(static_cast<uint32_t>(v)); };
    std::fprintf(stderr,
                 "dnsnet: limits ae_names=%lu ann_coalesced=%lu ann_open=%lu ring_skip=%lu pull_dedup=%lu "
                 "pull_timeout=%lu pull_full=%lu defer_name=%lu defer_rec=%lu get_shed=%lu out_wait=%lu\n",
                 u(c.ae_names), u(c.ann_coalesced), u(c.ann_open), u(c.ring_skip), u(c.pull_dedup),
                 u(c.pull_timeout), u(c.pull_full), u(c.defer_name), u(c.defer_rec), u(c.get_shed),
                 u(c.out_wait));
    uint64_t hits = 0, misses = 0;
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

}  // namespace

// ---- entry points -------------------------------------------------------------------------

void dnsnet_set_clock(const DnsnetClock* clock) { g_clock = clock ? *clock : DnsnetClock{}; }
void dnsnet_set_seed(uint64_t seed) { g_seed_override = seed; }
void dnsnet_set_misbehave(DnsnetMisbehaveFn fn) { g_misbehave = fn; }
void dnsnet_set_peer_services(DnsnetServicesFn fn) { g_services = fn; }

bool dnsnet_init(ZoneStore* store, const ChainView* view, int lazy) {
    // A fresh zeroed block every time: the tables start empty without
    // touching the pages that stay unused.
    dnsnet_shutdown();
    void* mem = std::calloc(1, sizeof(Engine));
    if (!mem) return false;
    g = new (mem) Engine;
    g->name_bk.cap = NAME_BYTES_CAP;
    g->name_bk.rate = NAME_BYTES_RATE;
    g->name_bk.overflow = {0, NAME_BYTES_CAP * 16, now_ms()};
    g->rec_bk.cap = REC_CAP;
    g->rec_bk.rate = REC_RATE;
    g->rec_bk.overflow = {0, REC_CAP * 16, now_ms()};
    for (int i = 0; i < DNSNET_PEER_CAP; i++) g->peers[i].slot = i;
    g->store = store;
    g->view = view;
    g->lazy = lazy;

    bool ok1 = false, ok2 = false, ok3 = false;
    uint64_t r = entropy64(&ok1), seed = entropy64(&ok2);
    uint64_t k1 = entropy64(&ok3), k2 = entropy64(&ok3);
    if (!ok1) {
        int stack = 0;
        r = static_cast<uint64_t>(platform_mono_ms()) * 0x9e3779b97f4a7c15ull ^
            reinterpret_cast<uintptr_t>(&stack) ^ static_cast<uint64_t>(std::time(nullptr));
    }
    if (!ok2) seed = r * 0xbf58476d1ce4e5b9ull + 0x94d049bb133111ebull;
    if (!ok3) {
        k1 = seed ^ 0x736f6d6570736575ull;
        k2 = seed * 0x9e3779b97f4a7c15ull;
    }
    if (g_seed_override) {
        r = g_seed_override;
        seed = g_seed_override * 0xbf58476d1ce4e5b9ull;
        k1 = g_seed_override ^ 0x1234;
        k2 = g_seed_override ^ 0x5678;
    }
    g->rng = r ^ 0x9e3779b97f4a7c15ull;
    if (g->rng == 0) g->rng = 1;
    g->hash_seed = seed;
    std::memcpy(g->phase_key, &k1, 8);
    std::memcpy(g->phase_key + 8, &k2, 8);

    g->height = view && view->tip ? view->tip(view->ctx) : 0;
    g->held_tip = g->height;
    g->last_sec = now_s();
    g->next_report = g->last_sec + 600;
    if (store) dns_state_cache_attach(store);
    // The baseline of digests that later changes by other processes are
    // compared with; it is taken page by page, announcing nothing.
    g->scan_active = store != nullptr;
    g->lz_tokens.refill(LZ_TOKENS, LZ_TOKENS_PER_S, now_ms());
    if (lazy && store) lz_adopt_store();
    return true;
}

void dnsnet_shutdown() {
    if (!g) return;
    g->~Engine();
    std::free(g);
    g = nullptr;
}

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
    if (++g->next_gen == 0) ++g->next_gen;
    slot->gen = g->next_gen;
    for (int l = 0; l < LANES; l++) slot->lane_cur[l] = g->lanes[l].head;
    const int64_t now = now_s();
    slot->seated_at = now;
    slot->ae_cursor[0] = kAeChars[rand64() % 36];
    slot->ae_cursor[1] = kAeChars[rand64() % 36];
    slot->ae_cursor[2] = 0;
    slot->next_ae = now + 30 + static_cast<int64_t>(rand64() % 60);
    slot->lazy = g_services && (g_services(conn) & DNSNET_LAZY_SVC) != 0;
    if (slot->lazy) g->c.lz_peer_up++;
    if (!slot->lazy) {
        ae_begin(slot);
        ae_page(slot);
    }
    return slot->alive ? slot : nullptr;
}

void dnsnet_down(MeshPeer* p) {
    if (!g || !p || !p->alive) return;
    for (Pull& pl : g->pulls) {
        if (g->npulls == 0) break;
        if (!pl.name[0]) continue;
        if (pl.asked == p->slot && pl.asked_gen == p->gen) pl.asked = -1;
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
    p->conn = nullptr;
    p->send = nullptr;
    p->held_req[0] = 0;
    p->outstanding = 0;
    request_run();
}

void dnsnet_msg(MeshPeer* p, const char* command, const uint8_t* payload, size_t len) {
    if (!g || !p || !p->alive || !command) return;
    g->c.msgs_in++;
    g->c.bytes_in += len + 24;
    // Inbound pacing comes before any work on the message.
    p->in_b.refill(IN_CAP, p->lowprio ? IN_RATE_LOW : IN_RATE, now_ms());
    if (!(p->in_b.tokens > static_cast<double>(len) + 23)) {
        g->c.in_drop++;
        p->in_drop++;
        return;
    }
    p->in_b.tokens -= static_cast<double>(len + 24);
    if (std::strcmp(command, "zinv") == 0)
        on_zinv(p, payload, len);
    else if (std::strcmp(command, "zget") == 0)
        on_zget(p, payload, len);
    else if (std::strcmp(command, "zdat") == 0)
        on_zdat(p, payload, len);
}

void dnsnet_tick() {
    if (!g) return;
    hold_service();
    const int64_t now = now_s();
    for (MeshPeer& p : g->peers)
        if (p.alive) peer_tick(&p, now);
    for (MeshPeer& p : g->peers)
        if (p.alive && p.token_wait && has_token(&p)) {
            p.token_wait = false;
            request_run();
        }
    if (g->run_requested && now_ms() - g->last_run_ms >= 100) pull_service(now);
    if (g->lazy) lz_tick();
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
std::mutex g_pub_mu;
DnsnetPublished g_pub{};
}  // namespace

void dnsnet_publish() {
    if (!g) return;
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
    std::lock_guard<std::mutex> lk(g_pub_mu);
    *out = g_pub;
}

void dnsnet_announce(const char* name) {
    if (!g || !name) return;
    announce(name);
}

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
            if (std::memcmp(held, cur, 20) != 0 && sp_state_reset_owner(store, view, name.c_str(), cur)) {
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
    const int r = dnsnet_reset_stale(store, view);
    if (reset) *reset = r;
    return dns_state_sweep(store, view, dns_lazy_invalidate);
}

const DnsnetCounters& dnsnet_counters() {
    static const DnsnetCounters zero{};
    return g ? g->c : zero;
}

uint32_t dnsnet_height() { return g ? g->height : 0; }

int dnsnet_pull_count() { return g ? g->npulls : 0; }

bool dnsnet_pull_pending(const char* name) { return g && name && pull_find(name, false) != nullptr; }

ConnSlot* dnsnet_peer_conn(const MeshPeer* p) { return p ? p->conn : nullptr; }
bool dnsnet_peer_lowprio(const MeshPeer* p) { return p && p->lowprio; }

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
