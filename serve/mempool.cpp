#include "serve/mempool.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "chain/codec.h"
#include "chain/hash.h"

namespace {

void set_reason(char* reason, size_t reason_size, const char* text) {
    if (reason && reason_size > 0) std::snprintf(reason, reason_size, "%s", text);
}

inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

constexpr size_t OUTPOINT_BYTES = 36;  // previous txid + output index

// ---- standardness --------------------------------------------------------------

// Push-only: every opcode pushes data (or a small number); any other opcode,
// or a push that runs past the end, fails.
bool push_only(const uint8_t* s, uint64_t n) {
    uint64_t i = 0;
    while (i < n) {
        const uint8_t op = s[i++];
        uint64_t len = 0;
        if (op >= 0x01 && op <= 0x4b) {
            len = op;
        } else if (op == 0x4c || op == 0x4d || op == 0x4e) {
            const uint64_t width = op == 0x4c ? 1 : op == 0x4d ? 2 : 4;
            if (n - i < width) return false;
            for (uint64_t k = 0; k < width; k++) len |= uint64_t(s[i + k]) << (8 * k);
            i += width;
        } else if (op == 0x00 || (op >= 0x4f && op <= 0x60)) {
            continue;
        } else {
            return false;
        }
        if (n - i < len) return false;
        i += len;
    }
    return true;
}

bool null_outpoint(const ParsedTxIn& in) {
    static const Hash256 zero{};
    return in.prev_index == 0xffffffffu && in.prev_txid == zero;
}

std::array<uint8_t, OUTPOINT_BYTES> outpoint_of(const ParsedTxIn& in) {
    std::array<uint8_t, OUTPOINT_BYTES> o;
    std::memcpy(o.data(), in.prev_txid.data(), 32);
    o[32] = uint8_t(in.prev_index);
    o[33] = uint8_t(in.prev_index >> 8);
    o[34] = uint8_t(in.prev_index >> 16);
    o[35] = uint8_t(in.prev_index >> 24);
    return o;
}

// The rules run one after another over the whole transaction, so the reason
// is that of the first rule in policy order that any input or output breaks.
// On return `tx` holds the parse whenever the bytes parse (also on refusal).
const char* check_rules(const uint8_t* raw, size_t len, ParsedTx* tx) {
    if (len < TXCHECK_MIN_BYTES) return "tx too small";
    if (len > TXCHECK_MAX_BYTES) return "tx exceeds 100KB";
    if (!raw || !idx_tx_parse(raw, len, tx)) return "malformed/segwit tx";
    if (tx->input_count < 1) return "no inputs";
    if (tx->output_count < 1) return "no outputs";
    if (tx->input_count == 1 && null_outpoint(tx->inputs[0])) return "coinbase tx";
    // A null outpoint among several inputs is invalid in any block; relaying
    // it would get this node penalised by the peers it forwards it to.
    for (int32_t i = 0; i < tx->input_count; i++)
        if (null_outpoint(tx->inputs[i])) return "null prevout";

    if (tx->input_count > 1) {
        // Sorting keeps a hostile 2,400-input transaction from costing a
        // quadratic comparison.
        std::vector<std::array<uint8_t, OUTPOINT_BYTES>> ops;
        ops.reserve(size_t(tx->input_count));
        for (int32_t i = 0; i < tx->input_count; i++) ops.push_back(outpoint_of(tx->inputs[i]));
        std::sort(ops.begin(), ops.end());
        if (std::adjacent_find(ops.begin(), ops.end()) != ops.end()) return "duplicate input";
    }
    for (int32_t i = 0; i < tx->input_count; i++)
        if (tx->inputs[i].script_len > TXCHECK_MAX_SCRIPTSIG) return "scriptSig too large";
    for (int32_t i = 0; i < tx->input_count; i++)
        if (!push_only(tx->inputs[i].script, tx->inputs[i].script_len))
            return "scriptSig not push-only";

    // A negative value is as invalid as one above the money range (and
    // would let the running total hide an overflow).
    for (int32_t i = 0; i < tx->output_count; i++) {
        const int64_t v = tx->outputs[i].value;
        if (v < 0 || v > TXCHECK_MAX_MONEY) return "output value out of range";
    }
    int64_t total = 0;  // every value is within 0..10^18, so this never overflows
    for (int32_t i = 0; i < tx->output_count; i++) {
        total += tx->outputs[i].value;
        if (total > TXCHECK_MAX_MONEY) return "output total out of range";
    }

    // Classify each output once: payee, carrier (with its payload size) or neither.
    const char* worst = nullptr;
    int worst_rank = 0;  // 1 dust, 2 nonstandard, 3 carrier size; lower wins
    for (int32_t i = 0; i < tx->output_count; i++) {
        const ParsedTxOut& o = tx->outputs[i];
        Hash160 h;
        int kind = 0;
        const uint8_t* payload = nullptr;
        size_t plen = 0;
        int rank = 0;
        if (idx_script_payee(o.script, size_t(o.script_len), &h, &kind)) {
            if (o.value < TXCHECK_DUST) rank = 1;
        } else if (idx_op_return_payload(o.script, size_t(o.script_len), &payload, &plen)) {
            if (plen > TXCHECK_MAX_CARRIER) rank = 3;
        } else {
            rank = 2;
        }
        if (rank && (!worst_rank || rank < worst_rank)) {
            worst_rank = rank;
            worst = rank == 1 ? "dust output"
                  : rank == 2 ? "nonstandard scriptPubKey"
                              : "carrier past relay datacarriersize";
        }
    }
    return worst;
}

// ---- keyed hashing -------------------------------------------------------------

// SipHash-2-4 with a per-process random key: txids and outpoints are chosen by
// peers, so an unkeyed hash would let them pile every record into one chain.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

uint64_t siphash24(uint64_t k0, uint64_t k1, const uint8_t* p, size_t n) {
    uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    const size_t full = n & ~size_t(7);
    for (size_t i = 0; i < full; i += 8) {
        uint64_t m = 0;
        for (int k = 0; k < 8; k++) m |= uint64_t(p[i + k]) << (8 * k);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    uint64_t b = uint64_t(n) << 56;
    for (size_t k = 0; k < (n & 7); k++) b |= uint64_t(p[full + k]) << (8 * k);
    v3 ^= b;
    round();
    round();
    v0 ^= b;
    v2 ^= 0xff;
    for (int r = 0; r < 4; r++) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

struct KeyedHash {
    uint64_t k0 = 0, k1 = 0;
    size_t operator()(const Hash256& h) const { return size_t(siphash24(k0, k1, h.data(), 32)); }
};

// An outpoint key points at 36 bytes inside an entry's raw transaction (or,
// for look-ups, inside the caller's bytes); it never owns them.
struct OutRef {
    const uint8_t* p;
};
struct OutHash {
    uint64_t k0 = 0, k1 = 0;
    size_t operator()(const OutRef& r) const {
        return size_t(siphash24(k0, k1, r.p, OUTPOINT_BYTES));
    }
};
struct OutEq {
    bool operator()(const OutRef& a, const OutRef& b) const {
        return std::memcmp(a.p, b.p, OUTPOINT_BYTES) == 0;
    }
};

// ---- pool state ------------------------------------------------------------------

struct Entry {
    Hash256 txid{};
    int64_t time = 0;   // acceptance, Unix seconds
    uint64_t seq = 0;   // acceptance order, breaks ties between equal times
    std::unique_ptr<uint8_t[]> raw;
    uint32_t len = 0;
    // Offsets of the spent outpoints inside `raw`, one per input.
    std::unique_ptr<uint32_t[]> spends;
    uint32_t n_spends = 0;
};

struct AgeLess {
    bool operator()(const Entry* a, const Entry* b) const {
        if (a->time != b->time) return a->time < b->time;
        return a->seq < b->seq;
    }
};

struct Pool {
    std::mutex g_mu;
    // Index by txid (owns the entries) and by spent outpoint; the age index
    // orders eviction and expiry.
    std::unordered_map<Hash256, std::unique_ptr<Entry>, KeyedHash> g_tbucket;
    std::unordered_map<OutRef, Entry*, OutHash, OutEq> g_pbucket;
    std::set<Entry*, AgeLess> age;
    size_t g_count = 0;
    uint64_t g_bytes = 0;
    uint64_t next_seq = 0;
    // Ring of recently offered txids plus a set over it, so membership costs
    // one look-up instead of a pass over 4,096 ids (inv floods ask a lot).
    std::array<Hash256, MEMPOOL_SEEN_RING> g_seen{};
    size_t g_seen_head = 0;
    size_t g_seen_n = 0;
    std::unordered_set<Hash256, KeyedHash> seen_set;

    Pool() : g_tbucket(0, make_keyed()), g_pbucket(0, make_out()), seen_set(0, make_keyed()) {}

    static uint64_t draw() {
        try {
            std::random_device rd;
            return uint64_t(rd()) << 32 | rd();
        } catch (...) {
            // No entropy source: a clock-derived key still differs per run.
            return uint64_t(std::time(nullptr)) * 0x9e3779b97f4a7c15ULL ^
                   uint64_t(reinterpret_cast<uintptr_t>(&rd_fallback_anchor));
        }
    }
    static inline int rd_fallback_anchor = 0;
    static KeyedHash& key() {
        static KeyedHash k{draw(), draw()};
        return k;
    }
    static KeyedHash make_keyed() { return key(); }
    static OutHash make_out() { return OutHash{key().k0 ^ 0x5bd1e995u, key().k1}; }
};

Pool& pool() {
    static Pool p;
    return p;
}

// The following helpers expect g_mu held.

void seen_add(Pool& P, const Hash256& id) {
    if (P.seen_set.count(id)) return;
    try {
        if (P.g_seen_n == MEMPOOL_SEEN_RING) P.seen_set.erase(P.g_seen[P.g_seen_head]);
        P.g_seen[P.g_seen_head] = id;
        P.seen_set.insert(id);
    } catch (const std::bad_alloc&) {
        // Losing one seen mark only costs a repeated fetch; keep ring and set
        // in agreement by dropping the slot's id from the set.
        P.seen_set.erase(P.g_seen[P.g_seen_head]);
        P.g_seen[P.g_seen_head] = Hash256{};
    }
    P.g_seen_head = (P.g_seen_head + 1) % MEMPOOL_SEEN_RING;
    if (P.g_seen_n < MEMPOOL_SEEN_RING) P.g_seen_n++;
}

void remove_entry(Pool& P, Entry* e) {
    for (uint32_t i = 0; i < e->n_spends; i++) {
        auto it = P.g_pbucket.find(OutRef{e->raw.get() + e->spends[i]});
        if (it != P.g_pbucket.end() && it->second == e) P.g_pbucket.erase(it);
    }
    P.age.erase(e);
    P.g_count--;
    P.g_bytes -= e->len;
    const Hash256 id = e->txid;  // the key must outlive the entry it lives in
    P.g_tbucket.erase(id);       // frees the entry
}

Entry* find_entry(Pool& P, const uint8_t* txid) {
    Hash256 id;
    std::memcpy(id.data(), txid, 32);
    auto it = P.g_tbucket.find(id);
    return it == P.g_tbucket.end() ? nullptr : it->second.get();
}

// Offsets of each input's outpoint in a transaction that already parsed.
bool spend_offsets(const uint8_t* raw, size_t len, uint32_t* out, uint32_t n) {
    ByteCursor c = cur_make(raw, len);
    c.pos = 4;
    if (cur_varint(&c) != n) return false;
    for (uint32_t i = 0; i < n; i++) {
        out[i] = uint32_t(c.pos);
        cur_skip(&c, OUTPOINT_BYTES);
        cur_skip(&c, cur_varint(&c));
        cur_skip(&c, 4);
        if (c.err) return false;
    }
    return true;
}

}  // namespace

int txcheck_stateless(const uint8_t* raw, size_t len, char* reason, size_t reason_size) {
    ParsedTx tx;
    const char* why = check_rules(raw, len, &tx);
    set_reason(reason, reason_size, why ? why : "");
    return why ? 0 : 1;
}

int mempool_accept(const uint8_t* raw, size_t len, uint8_t txid_out[32], char* reason,
                   size_t reason_size) {
    return mempool_accept_at(raw, len, int64_t(std::time(nullptr)), txid_out, reason,
                             reason_size);
}

int mempool_accept_at(const uint8_t* raw, size_t len, int64_t now, uint8_t txid_out[32],
                      char* reason, size_t reason_size) {
    if (txid_out) std::memset(txid_out, 0, 32);
    set_reason(reason, reason_size, "");
    Pool& P = pool();

    ParsedTx tx;
    if (const char* why = check_rules(raw, len, &tx)) {
        if (tx.size == len && len > 0) {  // it parsed: remember it was offered
            std::lock_guard<std::mutex> lk(P.g_mu);
            seen_add(P, tx.txid);
        }
        set_reason(reason, reason_size, why);
        return 0;
    }
    if (tx.size != len) {
        set_reason(reason, reason_size, "malformed tx");
        return 0;
    }
    if (txid_out) std::memcpy(txid_out, tx.txid.data(), 32);

    // Build the entry before taking the lock; allocation is the slow part.
    auto e = std::unique_ptr<Entry>(new (std::nothrow) Entry);
    if (e) {
        e->raw.reset(new (std::nothrow) uint8_t[len]);
        e->spends.reset(new (std::nothrow) uint32_t[size_t(tx.input_count)]);
    }
    const bool built = e && e->raw && e->spends;
    if (built) {
        e->txid = tx.txid;
        e->time = now;
        e->len = uint32_t(len);
        e->n_spends = uint32_t(tx.input_count);
        std::memcpy(e->raw.get(), raw, len);
        if (!spend_offsets(e->raw.get(), len, e->spends.get(), e->n_spends)) {
            set_reason(reason, reason_size, "malformed tx");
            return 0;
        }
    }

    std::lock_guard<std::mutex> lk(P.g_mu);
    seen_add(P, tx.txid);
    if (P.g_tbucket.count(tx.txid)) {
        set_reason(reason, reason_size, "already in pool");
        return 0;
    }
    for (int32_t i = 0; i < tx.input_count; i++) {
        const auto op = outpoint_of(tx.inputs[i]);
        if (P.g_pbucket.count(OutRef{op.data()})) {
            set_reason(reason, reason_size, "conflicting input (double-spend)");
            return 0;
        }
    }
    if (!built) {
        set_reason(reason, reason_size, "out of memory");
        return 0;
    }

    while (P.g_count > 0 &&
           (P.g_count >= MEMPOOL_MAX_ENTRIES || P.g_bytes + len > MEMPOOL_MAX_BYTES))
        remove_entry(P, *P.age.begin());

    Entry* ent = e.get();
    ent->seq = P.next_seq++;
    uint32_t linked = 0;
    bool in_tx = false, in_age = false;
    try {
        P.g_tbucket.emplace(ent->txid, std::move(e));
        in_tx = true;
        P.age.insert(ent);
        in_age = true;
        for (; linked < ent->n_spends; linked++)
            P.g_pbucket.emplace(OutRef{ent->raw.get() + ent->spends[linked]}, ent);
    } catch (const std::bad_alloc&) {
        for (uint32_t i = 0; i < linked; i++)
            P.g_pbucket.erase(OutRef{ent->raw.get() + ent->spends[i]});
        if (in_age) P.age.erase(ent);
        if (in_tx) P.g_tbucket.erase(tx.txid);
        set_reason(reason, reason_size, "out of memory");
        return 0;
    }
    P.g_count++;
    P.g_bytes += len;
    return 1;
}

int mempool_has(const uint8_t txid[32]) {
    if (!txid) return 0;
    Pool& P = pool();
    std::lock_guard<std::mutex> lk(P.g_mu);
    return find_entry(P, txid) ? 1 : 0;
}

int mempool_seen(const uint8_t txid[32]) {
    if (!txid) return 0;
    Pool& P = pool();
    Hash256 id;
    std::memcpy(id.data(), txid, 32);
    std::lock_guard<std::mutex> lk(P.g_mu);
    return (P.g_tbucket.count(id) || P.seen_set.count(id)) ? 1 : 0;
}

int mempool_get_copy(const uint8_t txid[32], std::vector<uint8_t>* out) {
    if (!out) return 0;
    out->clear();
    if (!txid) return 0;
    Pool& P = pool();
    std::lock_guard<std::mutex> lk(P.g_mu);
    Entry* e = find_entry(P, txid);
    if (!e) return 0;
    try {
        out->assign(e->raw.get(), e->raw.get() + e->len);
    } catch (const std::bad_alloc&) {
        out->clear();
        return 0;
    }
    return 1;
}

size_t mempool_txids(uint8_t* out, size_t max) {
    if (!out) return 0;
    Pool& P = pool();
    std::lock_guard<std::mutex> lk(P.g_mu);
    size_t n = 0;
    for (auto it = P.age.begin(); it != P.age.end() && n < max; ++it, ++n)
        std::memcpy(out + 32 * n, (*it)->txid.data(), 32);
    return n;
}

void mempool_on_confirmed_tx(const uint8_t txid[32], const ParsedTx* tx) {
    Pool& P = pool();
    std::lock_guard<std::mutex> lk(P.g_mu);
    if (P.g_count == 0) return;
    if (!txid && tx) txid = tx->txid.data();
    if (txid)
        if (Entry* e = find_entry(P, txid)) remove_entry(P, e);
    if (!tx) return;
    for (int32_t i = 0; i < tx->input_count && P.g_count > 0; i++) {
        const auto op = outpoint_of(tx->inputs[i]);
        auto it = P.g_pbucket.find(OutRef{op.data()});
        if (it != P.g_pbucket.end()) remove_entry(P, it->second);
    }
}

void mempool_tx_confirmed(void* user, const ParsedTx* tx) {
    if (tx) mempool_on_confirmed_tx(tx->txid.data(), tx);
}

size_t mempool_sweep(int64_t now) {
    Pool& P = pool();
    std::lock_guard<std::mutex> lk(P.g_mu);
    // Older than the window: accepted before now - 72 h (no overflow for any now).
    if (now < std::numeric_limits<int64_t>::min() + MEMPOOL_EXPIRY_SECS) return 0;
    const int64_t cutoff = now - MEMPOOL_EXPIRY_SECS;
    size_t removed = 0;
    while (!P.age.empty() && (*P.age.begin())->time < cutoff) {
        remove_entry(P, *P.age.begin());
        removed++;
    }
    return removed;
}

void mempool_reset() {
    Pool& P = pool();
    std::lock_guard<std::mutex> lk(P.g_mu);
    P.g_pbucket.clear();
    P.age.clear();
    P.g_tbucket.clear();
    P.g_count = 0;
    P.g_bytes = 0;
    P.g_seen.fill(Hash256{});
    P.g_seen_head = 0;
    P.g_seen_n = 0;
    P.seen_set.clear();
}

size_t mempool_count() {
    Pool& P = pool();
    std::lock_guard<std::mutex> lk(P.g_mu);
    return P.g_count;
}

uint64_t mempool_bytes() {
    Pool& P = pool();
    std::lock_guard<std::mutex> lk(P.g_mu);
    return P.g_bytes;
}
