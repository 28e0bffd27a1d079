// Registry fingerprints: the sorted-serialisation digest and the elliptic
// curve multiset commitment.
#include "registry/digest.h"

#include <secp256k1.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "chain/hash.h"
#include "registry/registry.h"

namespace {

const secp256k1_context* ctx() { return secp256k1_context_static; }

// secp256k1 field prime, big-endian.
constexpr uint8_t kFieldP[32] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xfc, 0x2f};

constexpr uint8_t kKindName = 1, kKindCommit = 2, kKindMark = 4;

inline uint8_t* put_le(uint8_t* w, uint64_t v, int n) {
    for (int i = 0; i < n; i++) w[i] = static_cast<uint8_t>(v >> (8 * i));
    return w + n;
}

// Feeds SHA-256 through a fixed buffer so the serialisation never has to
// exist in memory as a whole.
struct DigestSink {
    Sha256Ctx sha;
    uint8_t buf[1 << 16];
    size_t fill = 0;

    DigestSink() { sha256_init(&sha); }
    // Room for at least n bytes at the returned position; commit with done(n).
    uint8_t* reserve(size_t n) {
        if (sizeof buf - fill < n) flush();
        return buf + fill;
    }
    void done(size_t n) { fill += n; }
    void flush() {
        if (fill) sha256_update(&sha, buf, static_cast<uint32_t>(fill));
        fill = 0;
    }
    void u32(uint32_t v) {
        put_le(reserve(4), v, 4);
        done(4);
    }
    void finish(uint8_t out[32]) {
        flush();
        sha256_final(&sha, out);
    }
};

int cmp_bytes(const void* a, size_t al, const void* b, size_t bl) {
    int c = std::memcmp(a, b, std::min(al, bl));
    if (c != 0) return c;
    return al < bl ? -1 : al > bl ? 1 : 0;
}

// Full-record comparisons: the documented keys first, then the rest of the
// record, so that even an inconsistent registry (duplicate keys) serialises
// the same way whatever its array order.
bool name_less(const NameRow& a, const NameRow& b) {
    int c = cmp_bytes(a.name, a.name_len, b.name, b.name_len);
    if (c != 0) return c < 0;
    uint8_t ra[1 + SM_NAME_MAX + 110], rb[1 + SM_NAME_MAX + 110];
    size_t la = sm_name_record(&a, ra), lb = sm_name_record(&b, rb);
    return cmp_bytes(ra, la, rb, lb) < 0;
}

bool commit_less(const CommitRecord& a, const CommitRecord& b) {
    int c = std::memcmp(a.commitment, b.commitment, 32);
    if (c != 0) return c < 0;
    if (a.commit_height != b.commit_height) return a.commit_height < b.commit_height;
    if (a.tx_index != b.tx_index) return a.tx_index < b.tx_index;
    return a.commit_time < b.commit_time;
}

bool mark_less(const MutationMark& a, const MutationMark& b) {
    int c = std::memcmp(a.owner.data(), b.owner.data(), 20);
    if (c != 0) return c < 0;
    return a.height < b.height;
}

template <typename T, typename Less>
std::vector<uint32_t> sorted_order(const T* rows, size_t n, Less less) {
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; i++) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(),
              [rows, less](uint32_t a, uint32_t b) { return less(rows[a], rows[b]); });
    return order;
}

// x mod p for a 256-bit big-endian x: at most one subtraction is needed,
// done by adding 2^256 - p = 0x1000003d1 and dropping the carry out.
void reduce_mod_p(uint8_t x[32]) {
    if (std::memcmp(x, kFieldP, 32) < 0) return;
    uint64_t add = 0x1000003d1ull, carry = 0;
    for (int i = 31; i >= 0; i--) {
        uint64_t v = x[i] + (add & 0xff) + carry;
        x[i] = static_cast<uint8_t>(v);
        carry = v >> 8;
        add >>= 8;
    }
}

// Hash to curve, keeping the parsed point for the accumulators.
void hash_to_point(const uint8_t* msg, size_t len, secp256k1_pubkey* pk, uint8_t enc[33],
                   uint32_t* counter) {
    Sha256Ctx base;
    sha256_init(&base);
    sha256_update(&base, "ECMHh2c1", 8);
    sha256_update(&base, msg, static_cast<uint32_t>(len));
    for (uint32_t c = 0;; c++) {
        Sha256Ctx t = base;
        uint8_t le[4];
        put_le(le, c, 4);
        sha256_update(&t, le, 4);
        enc[0] = 0x02;
        sha256_final(&t, enc + 1);
        reduce_mod_p(enc + 1);
        if (secp256k1_ec_pubkey_parse(ctx(), pk, enc, 33) == 1) {
            if (counter) *counter = c;
            return;
        }
    }
}

// One kind's running sum. Points are summed in batches: a single combine
// call adds many points in projective coordinates with one final inversion.
// The group sum does not depend on grouping, so batching gives the same
// result as adding one point at a time.
class Accumulator {
public:
    void add(const secp256k1_pubkey& p) {
        pending_.push_back(p);
        if (pending_.size() == kBatch) flush();
    }
    void finish(uint8_t out[33]) {
        flush();
        if (!has_) {
            std::memset(out, 0, 33);
            return;
        }
        size_t len = 33;
        secp256k1_ec_pubkey_serialize(ctx(), out, &len, &acc_, SECP256K1_EC_COMPRESSED);
    }
    // Folds another accumulator's sum into this one (nothing when it holds
    // the identity).
    void absorb(Accumulator& other) {
        other.flush();
        if (other.has_) add(other.acc_);
    }

private:
    static constexpr size_t kBatch = 4096;
    void flush() {
        if (pending_.empty()) return;
        ptrs_.clear();
        if (has_) ptrs_.push_back(&acc_);
        for (const secp256k1_pubkey& p : pending_) ptrs_.push_back(&p);
        secp256k1_pubkey sum;
        // The combine fails only when the sum is the point at infinity.
        has_ = secp256k1_ec_pubkey_combine(ctx(), &sum, ptrs_.data(), ptrs_.size()) == 1;
        if (has_) acc_ = sum;
        pending_.clear();
    }
    secp256k1_pubkey acc_{};
    bool has_ = false;
    std::vector<secp256k1_pubkey> pending_;
    std::vector<const secp256k1_pubkey*> ptrs_;
};

// The point of one element: its record hashed to the curve under the
// element's kind.
void element_point(uint8_t kind, const uint8_t* rec, size_t len, secp256k1_pubkey* pk,
                   uint8_t enc[33]) {
    uint8_t msg[7 + 1 + SM_NAME_MAX + 110];
    std::memcpy(msg, "ECMHv1", 6);
    msg[6] = kind;
    std::memcpy(msg + 7, rec, len);
    hash_to_point(msg, 7 + len, pk, enc, nullptr);
}

void add_element(Accumulator& acc, uint8_t kind, const uint8_t* rec, size_t len) {
    secp256k1_pubkey pk;
    uint8_t enc[33];
    element_point(kind, rec, len, &pk, enc);
    acc.add(pk);
}

bool is_identity(const uint8_t p[33]) {
    for (int i = 0; i < 33; i++)
        if (p[i]) return false;
    return true;
}

}  // namespace

size_t sm_name_record(const NameRow* row, uint8_t* out) {
    uint8_t* w = out;
    const size_t L = row->name_len;
    *w++ = static_cast<uint8_t>(L);
    std::memcpy(w, row->name, L);
    w += L;
    std::memcpy(w, row->owner.data(), 20);
    w += 20;
    *w++ = static_cast<uint8_t>(row->st);
    w = put_le(w, static_cast<uint64_t>(row->lease_expiry), 8);
    std::memcpy(w, row->seller.data(), 20);
    w += 20;
    *w++ = row->seller_type;
    w = put_le(w, static_cast<uint64_t>(row->price), 8);
    w = put_le(w, static_cast<uint64_t>(row->offer_expiry), 8);
    std::memcpy(w, row->buyer.data(), 20);
    w += 20;
    w = put_le(w, static_cast<uint64_t>(row->burn_leg), 8);
    w = put_le(w, static_cast<uint64_t>(row->pay_leg), 8);
    w = put_le(w, static_cast<uint64_t>(row->reserve_expiry), 8);
    return static_cast<size_t>(w - out);
}

void sm_commit_record(const CommitRecord* c, uint8_t out[SM_COMMIT_RECORD_SIZE]) {
    std::memcpy(out, c->commitment, 32);
    uint8_t* w = put_le(out + 32, static_cast<uint64_t>(c->commit_height), 8);
    w = put_le(w, c->tx_index, 4);
    put_le(w, static_cast<uint64_t>(c->commit_time), 8);
}

void sm_mark_record(const MutationMark* m, uint8_t out[SM_MARK_RECORD_SIZE]) {
    std::memcpy(out, m->owner.data(), 20);
    put_le(out + 20, static_cast<uint64_t>(m->height), 8);
}

void sm_state_digest(const Registry* r, uint8_t out[32]) {
    DigestSink sink;
    std::memcpy(sink.reserve(4), "SMv1", 4);
    sink.done(4);

    sink.u32(static_cast<uint32_t>(r->n_names));
    for (uint32_t i : sorted_order(r->names, r->n_names, name_less)) {
        uint8_t* w = sink.reserve(1 + SM_NAME_MAX + 110);
        sink.done(sm_name_record(&r->names[i], w));
    }
    sink.u32(static_cast<uint32_t>(r->n_commits));
    for (uint32_t i : sorted_order(r->commits, r->n_commits, commit_less)) {
        sm_commit_record(&r->commits[i], sink.reserve(SM_COMMIT_RECORD_SIZE));
        sink.done(SM_COMMIT_RECORD_SIZE);
    }
    sink.u32(static_cast<uint32_t>(r->n_marks));
    for (uint32_t i : sorted_order(r->marks, r->n_marks, mark_less)) {
        sm_mark_record(&r->marks[i], sink.reserve(SM_MARK_RECORD_SIZE));
        sink.done(SM_MARK_RECORD_SIZE);
    }
    sink.finish(out);
}

namespace {

// Element i of the flat sequence names, commitments, marks goes to its
// kind's accumulator.
struct EcmhSums {
    Accumulator names, commits, marks;

    void add_range(const Registry* r, size_t begin, size_t end) {
        uint8_t rec[1 + SM_NAME_MAX + 110];
        const size_t nc = r->n_names + r->n_commits;
        for (size_t i = begin; i < end; i++) {
            if (i < r->n_names) {
                size_t n = sm_name_record(&r->names[i], rec);
                add_element(names, kKindName, rec, n);
            } else if (i < nc) {
                sm_commit_record(&r->commits[i - r->n_names], rec);
                add_element(commits, kKindCommit, rec, SM_COMMIT_RECORD_SIZE);
            } else {
                sm_mark_record(&r->marks[i - nc], rec);
                add_element(marks, kKindMark, rec, SM_MARK_RECORD_SIZE);
            }
        }
    }
    void absorb(EcmhSums& o) {
        names.absorb(o.names);
        commits.absorb(o.commits);
        marks.absorb(o.marks);
    }
};

// Hands out the element sequence in chunks to whoever asks next, so a
// worker the scheduler starves does not hold the others back.
struct ChunkQueue {
    const Registry* r = nullptr;
    size_t total = 0;
    size_t chunk = 1;  // several chunks per thread, at most 1024 elements each
    std::atomic<size_t> next{0};

    void drain(EcmhSums* sums) {
        for (;;) {
            const size_t b = next.fetch_add(chunk, std::memory_order_relaxed);
            if (b >= total) return;
            sums->add_range(r, b, std::min(total, b + chunk));
        }
    }
};

// Owns the worker threads of one computation and joins them however the
// caller leaves.
class Workers {
public:
    ~Workers() {
        for (std::thread& t : threads_) t.join();
    }
    // Starts fn(k) on a new thread; false when the system refuses a thread
    // (the caller then does that share itself).
    template <typename Fn>
    bool start(Fn fn, unsigned k) {
        try {
            threads_.emplace_back(fn, k);
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

private:
    std::vector<std::thread> threads_;
};

// Below this many elements a thread costs more than it saves.
constexpr size_t kParallelMin = 4096;
constexpr unsigned kMaxThreads = 16;

unsigned auto_threads(size_t elements) {
    if (elements < kParallelMin) return 1;
    const unsigned hw = std::thread::hardware_concurrency();
    return std::max(1u, std::min(hw, kMaxThreads));
}

}  // namespace

void sm_state_ecmh(const Registry* r, uint8_t out[32]) { sm_state_ecmh_threads(r, out, 0); }

namespace {

void ecmh_sums(const Registry* r, unsigned threads, uint8_t sums[3][33]) {
    ChunkQueue queue;
    queue.r = r;
    queue.total = r->n_names + r->n_commits + r->n_marks;
    if (threads == 0) threads = auto_threads(queue.total);
    threads = std::min(threads, kMaxThreads);
    queue.chunk = std::clamp<size_t>(queue.total / (size_t(threads) * 8), 1, 1024);

    // Hashing to the curve dominates: every element costs one or more field
    // square roots. The curve group is commutative, so per-thread sums folded
    // together give exactly the point a single pass gives, whatever the
    // split between threads.
    std::vector<EcmhSums> part(threads);
    {
        Workers workers;
        for (unsigned k = 1; k < threads; k++)
            workers.start([&queue, &part](unsigned i) { queue.drain(&part[i]); }, k);
        queue.drain(&part[0]);
    }
    for (unsigned k = 1; k < threads; k++) part[0].absorb(part[k]);
    part[0].names.finish(sums[0]);
    part[0].commits.finish(sums[1]);
    part[0].marks.finish(sums[2]);
}

void element_point(uint8_t kind, const uint8_t* rec, size_t len, uint8_t point[33]) {
    secp256k1_pubkey pk;
    element_point(kind, rec, len, &pk, point);
}

}  // namespace

void sm_state_ecmh_threads(const Registry* r, uint8_t out[32], unsigned threads) {
    uint8_t sums[3][33];
    ecmh_sums(r, threads, sums);
    sm_ecmh_from_sums(sums, out);
}

void sm_state_ecmh_sums(const Registry* r, uint8_t sums[3][33]) { ecmh_sums(r, 0, sums); }

void sm_ecmh_from_sums(const uint8_t sums[3][33], uint8_t out[32]) {
    uint8_t top[8 + 3 * 33];
    std::memcpy(top, "ECMHtop1", 8);
    for (int k = 0; k < 3; k++) std::memcpy(top + 8 + 33 * k, sums[k], 33);
    sha256(top, sizeof top, out);
}

void sm_ecmh_name_point(const NameRow* row, uint8_t point[33]) {
    uint8_t rec[1 + SM_NAME_MAX + 110];
    element_point(kKindName, rec, sm_name_record(row, rec), point);
}

void sm_ecmh_commit_point(const CommitRecord* c, uint8_t point[33]) {
    uint8_t rec[SM_COMMIT_RECORD_SIZE];
    sm_commit_record(c, rec);
    element_point(kKindCommit, rec, sizeof rec, point);
}

void sm_ecmh_mark_point(const MutationMark* m, uint8_t point[33]) {
    uint8_t rec[SM_MARK_RECORD_SIZE];
    sm_mark_record(m, rec);
    element_point(kKindMark, rec, sizeof rec, point);
}

void sm_ecmh_negate(uint8_t point[33]) {
    // A compressed point names y by its parity; -P has the other one.
    if (point[0] == 0x02 || point[0] == 0x03) point[0] ^= 0x01;
}

void sm_hex32(const uint8_t in[32], char out[65]) {
    static const char* d = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        out[2 * i] = d[in[i] >> 4];
        out[2 * i + 1] = d[in[i] & 15];
    }
    out[64] = '\0';
}

void print_digest(const Registry* r, FILE* out) {
    uint8_t d[32], e[32];
    sm_state_digest(r, d);
    sm_state_ecmh(r, e);
    char dh[65], eh[65];
    sm_hex32(d, dh);
    sm_hex32(e, eh);
    std::fprintf(out, "state_digest %s\nstate_ecmh   %s\n", dh, eh);
}

void secp_ecmh_identity(uint8_t acc[33]) { std::memset(acc, 0, 33); }

void secp_ecmh_hash(const uint8_t* msg, size_t len, uint8_t point[33], uint32_t* counter) {
    secp256k1_pubkey pk;
    hash_to_point(msg, len, &pk, point, counter);
}

int secp_ecmh_add(uint8_t acc[33], const uint8_t point[33]) {
    const bool acc_id = is_identity(acc), pt_id = is_identity(point);
    secp256k1_pubkey a, p;
    if (!acc_id && secp256k1_ec_pubkey_parse(ctx(), &a, acc, 33) != 1) return 0;
    if (!pt_id && secp256k1_ec_pubkey_parse(ctx(), &p, point, 33) != 1) return 0;
    if (pt_id) return 1;
    if (acc_id) {
        std::memcpy(acc, point, 33);
        return 1;
    }
    const secp256k1_pubkey* both[2] = {&a, &p};
    secp256k1_pubkey sum;
    if (secp256k1_ec_pubkey_combine(ctx(), &sum, both, 2) != 1) {
        secp_ecmh_identity(acc);  // P + (-P)
        return 1;
    }
    size_t len = 33;
    secp256k1_ec_pubkey_serialize(ctx(), acc, &len, &sum, SECP256K1_EC_COMPRESSED);
    return 1;
}
