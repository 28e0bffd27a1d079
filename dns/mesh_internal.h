// Internals of the gossip engine, shared by its source files: sizes and
// rates, the tables, the engine state and the functions one part of the
// engine calls in another. Nothing outside the engine includes this.
#pragma once

#include "dns/mesh_engine.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns/lazy_cache.h"
#include "dns/mesh_msg.h"
#include "dns/zone_op.h"
#include "dns/zone_view.h"
#include "platform/platform.h"

namespace dnsnet_impl {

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
// Signature verifications per second across all peers; each peer's own
// credit (VERIFY_MAX) is an eighth of it, so no peer can spend all of it.
constexpr double VERIFY_ALL = 512;
// A refusal because the signer is not the owner is not reported when the
// name changed hands within this many blocks of our tip.
constexpr int64_t OWNER_LAG_BLOCKS = 6;
// The holding area takes operations anchored at most this far above the
// tip, and at most this many for one name.
constexpr uint32_t HOLD_AHEAD_MAX = 6;
constexpr int HOLD_PER_NAME = 8;
constexpr size_t GET_BYTES = 57;  // largest hvzget with its header
// A peer is low-priority past this many false advertisements (more than
// four times its useful answers) and reported after this many empty
// answers to requests for digests it advertised, both within a halving
// period.
constexpr uint32_t BOGUS_LOWPRIO = 64, EMPTY_REPORT = 64;
// Seatings remembered, and how long a seating counts as recent.
constexpr int RESEATS = 256;
constexpr int64_t RESEAT_S = 300;
// Inventory entries for unowned names weigh this much less than a false
// answer: an honest peer's chain may be a block ahead of ours.
constexpr uint32_t UNOWNED_PER_BOGUS = 16;

constexpr double NAME_BYTES_CAP = 65536, NAME_BYTES_RATE = 16384.0 / 60000.0;  // per ms
constexpr double REC_CAP = 8, REC_RATE = 1.0 / 15000.0;

const char kAeChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";

// ---- small helpers ----------------------------------------------------------

inline void copy_name(char dst[33], const char* src) {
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
    T& at(size_t i) { return items[(head + i) % QUEUE]; }
    // Removes the i-th entry from the front, keeping the others in order.
    void erase_at(size_t i) {
        for (size_t k = i; k + 1 < count; k++) at(k) = at(k + 1);
        count--;
    }
};

inline uint64_t digest_prefix(const uint8_t d[32]) {
    uint64_t v;
    std::memcpy(&v, d, 8);
    return v;
}

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

uint64_t siphash24(const uint8_t key[16], const uint8_t* in, size_t len);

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
// Prefetches a peer's requests may start: a burst, then one per interval;
// and never while the fetch queue is a quarter full.
constexpr double LZ_PREFETCH_BURST = 8, LZ_PREFETCH_PER_S = 0.1;
constexpr int LZ_PREFETCH_QUEUE = 512 / 4;
// Evicted names whose floors are remembered (oldest forgotten first), and
// record keys remembered per name.
constexpr size_t LZ_FLOORS = 4096;
constexpr size_t LZ_FLOOR_KEYS = 64;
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

}  // namespace dnsnet_impl

struct MeshPeer {
    ConnSlot* conn;
    ServeMeshSendFn send;
    bool alive;
    uint32_t gen;
    int slot;
    bool lazy;
    dnsnet_impl::Bucket send_b, inv_b, in_b;
    int64_t last_served;  // 0: never
    char held_req[33];
    char ae_cursor[33];
    char ae_start[33];
    bool ae_wrapped;
    int ae_budget;
    int64_t next_ae;
    uint64_t lane_cur[dnsnet_impl::LANES];
    int64_t seated_at;
    int outstanding;
    dnsnet_impl::Bucket tokens;
    bool token_wait;
    dnsnet_impl::Bucket verify;
    uint32_t useful, useless;
    int64_t next_halving;  // 0: not scheduled
    bool lowprio;
    uint64_t in_drop;
    dnsnet_impl::Fruitless fruitless[dnsnet_impl::FRUITLESS_WAYS];
    // Lazy fetching: asks outstanding, how the peer answered them, and
    // until when it is asked only when nobody else can be.
    int lz_out;
    uint32_t lz_good, lz_timeouts, lz_forged, lz_stale, lz_empty;
    int64_t lz_penalty_until;
    dnsnet_impl::Bucket lz_prefetch;  // prefetches its requests may start
    // Fair shares of the shared pull tables: pulls that list the peer as a
    // source and overflow entries it queued. What it advertised that did
    // not come true: false advertisements (halved with useful and useless),
    // inventory entries for names without an owner, and empty answers
    // toward a report.
    int npulls, nqueued;
    uint32_t bogus, unowned_inv, empty_answers;
    int64_t last_useful;  // Unix second of its last answer that stored something; 0: none
};

namespace dnsnet_impl {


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
    Bucket verify_all;

    // Recent seatings by remote address (keyed as bans are): a peer seated
    // again soon gets no anti-entropy page at once.
    struct Seating {
        char key[80];
        int64_t at;
    };
    Seating seatings[RESEATS];

    int npulls = 0;  // live pulls
    int nlive = 0;   // seated peers
    int nopen = 0;   // names in the open-announcement table
    int threshold = 5;
    bool run_requested = false;
    int64_t last_run_ms = -1000000;
    int64_t last_sec = 0;
    int64_t next_report = 0;
    int64_t next_bytes_report = 0;
    uint64_t bytes_reported[2 * DNSNET_CMDS] = {};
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
    // What an evicted name had admitted: the floor below which nothing may
    // come back, its clear's anchor and each record key's newest anchor (by
    // a hash of the key), so that a refetch never takes older operations.
    struct LzFloor {
        uint32_t floor = 0;
        uint32_t clear_anchor = 0;
        bool has_clear = false;
        std::vector<std::pair<uint64_t, uint32_t>> keys;
    };
    std::unordered_map<std::string, LzFloor> lz_floors;
    std::vector<std::string> lz_floor_order;  // insertion order, for forgetting
    size_t lz_floor_next = 0;
};

extern Engine* g;
extern DnsnetClock g_clock;
extern uint64_t g_seed_override;
extern DnsnetMisbehaveFn g_misbehave;
extern DnsnetServicesFn g_services;

// mesh_engine.cpp: clocks, randomness, budgets, store changes, ticks
int64_t now_ms();
int64_t now_s();
uint64_t rand64();
uint64_t name_hash(const char* name);
void raise_height();
void misbehave(MeshPeer* p, int score, const char* reason);
bool stale_owner(const char* name);
// Resets a name held for a previous owner for `owner`, with the floor of a
// reset made when the name changed hands (from the view's epoch start when
// known), whenever it happens.
bool reset_for_owner(ZoneStore* store, const ChainView* view, const char* name, const uint8_t owner[20]);
// Before admission: a name still held for a previous owner is reset as
// above when the operation is one admission would reset it for.
void reset_before_admit(const char* name, const ZoneOp& op);
bool inv_room(MeshPeer* p);
bool out_room(MeshPeer* p, size_t need);
bool send_msg(MeshPeer* p, const char* cmd, const std::vector<uint8_t>& payload, Bucket* charge);
bool seated_recently(const ConnSlot* conn, int64_t now);
bool owner_lag_explains(const char* name, const ZoneOp& op);
// DnsnetCmd of an inner command ("zinv", ...).
int cmd_index(const char* inner);

// mesh_announce.cpp: activity, rings, announcements, serving, anti-entropy
struct AeCollect {
    std::vector<std::string>* names;
};

uint32_t lane_of(const NrEntry* e);
NrEntry* nr_find(const char* name);
bool flush_lanes(MeshPeer* p, int from, int to);
void announce(const char* name);
void announce_second();
bool send_zdat(MeshPeer* p, const char* name);
void on_zget(MeshPeer* p, const uint8_t* payload, size_t len);
bool ae_collect(void* user, const char* name);
bool ae_page(MeshPeer* p);
void ae_begin(MeshPeer* p);

// mesh_pull.cpp: inventories and pulls
bool same_peer(const MeshPeer* p, int slot, uint32_t gen);
MeshPeer* peer_at(int slot, uint32_t gen);
void local_digest(const char* name, uint8_t out[32]);
Fruitless& fruitless_slot(MeshPeer* p, uint64_t h);
Pull* pull_find(const char* name, bool create);
// Whether the peer holds more than its share of the pull table (or is
// low-priority): its pulls are displaced first.
bool pull_excess(const MeshPeer* p);
// The peer's usefulness marks after a change of its counts.
void peer_rank(MeshPeer* p, int64_t now);
void pull_free(Pull* p);
void add_source(Pull* pl, MeshPeer* peer, const uint8_t* digest, bool retry);
void drop_source(Pull* pl, int i);
bool recent_note(MeshPeer* p, const char* name, int64_t now, bool force);
bool recently_asked(MeshPeer* p, const char* name, int64_t now);
bool has_token(MeshPeer* p);
void pull_dispatch(Pull* pl, int64_t now);
void request_run();
void on_zinv(MeshPeer* p, const uint8_t* payload, size_t len);
void pull_release(Pull* pl);
void pull_service(int64_t now);

// mesh_admit.cpp: admission, holding, answers
// Key of a record's admission bucket (name and record key hashed).
uint64_t record_key(const char* name, const ZoneOp& op);
void hold_service();
void on_zdat(MeshPeer* p, const uint8_t* payload, size_t len);

// mesh_lazy.cpp: the lazy fetcher
// A peer answered (hvzdat for a name it was asked for by the fetcher).
struct LzVerdict {
    bool bad;          // operations that do not parse, name another name, or were refused
                       // for their signature or an owner no chain-view lag explains
    bool stale;        // operations older than what is held (or remembered)
    bool cut;          // the verification throttle or the admission gate left some over
    bool empty;        // no operations at all
    LzSig sig;
};

LzAsk* lz_ask_of(LzReq* r, const MeshPeer* p);
void lz_evict_all();
// True when an evicted name's remembered floors show the operation is
// older than one admitted before.
bool lz_floor_refuses(const char* name, const ZoneOp& op);
void lz_answer(MeshPeer* p, const char* name, const LzVerdict& v);
void lz_tick();
void lz_adopt_store();

}  // namespace dnsnet_impl
