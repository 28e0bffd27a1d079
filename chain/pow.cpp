// Compact bits, chain work, the Digishield retarget and the header check
// (plain scrypt headers and merged-mined headers with their AuxPoW proof).
#include "chain/pow.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "chain/hash.h"
#include "chain/workers.h"

namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// ---- 256-bit arithmetic on four 64-bit limbs, least significant first ----

struct U256 {
    uint64_t w[4];
};

U256 u256_from(const uint8_t b[32]) {
    U256 v{};
    for (int i = 0; i < 32; i++) v.w[i / 8] |= uint64_t(b[i]) << (8 * (i % 8));
    return v;
}

void u256_to(const U256& v, uint8_t b[32]) {
    for (int i = 0; i < 32; i++) b[i] = uint8_t(v.w[i / 8] >> (8 * (i % 8)));
}

int u256_cmp(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; i--) {
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    }
    return 0;
}

// a += b; returns the carry out of bit 255.
uint64_t u256_add(U256& a, const U256& b) {
    uint64_t carry = 0;
    for (int i = 0; i < 4; i++) {
        unsigned __int128 s = (unsigned __int128)a.w[i] + b.w[i] + carry;
        a.w[i] = uint64_t(s);
        carry = uint64_t(s >> 64);
    }
    return carry;
}

void u256_sub(U256& a, const U256& b) {
    uint64_t borrow = 0;
    for (int i = 0; i < 4; i++) {
        unsigned __int128 d = (unsigned __int128)a.w[i] - b.w[i] - borrow;
        a.w[i] = uint64_t(d);
        borrow = uint64_t(d >> 64) ? 1 : 0;
    }
}

// Quotient of num / den by binary long division; den must be non-zero.
U256 u256_div(const U256& num, const U256& den) {
    U256 q{}, r{};
    for (int bit = 255; bit >= 0; bit--) {
        // r = 2r + next bit of num, keeping the bit shifted out of the top.
        uint64_t top = r.w[3] >> 63;
        for (int i = 3; i > 0; i--) r.w[i] = (r.w[i] << 1) | (r.w[i - 1] >> 63);
        r.w[0] = (r.w[0] << 1) | ((num.w[bit / 64] >> (bit % 64)) & 1);
        if (top || u256_cmp(r, den) >= 0) {
            u256_sub(r, den);  // wraps correctly when `top` was set
            q.w[bit / 64] |= uint64_t(1) << (bit % 64);
        }
    }
    return q;
}

void put_msg(char* msg, size_t cap, const char* text) {
    if (!msg || cap == 0) return;
    size_t n = std::strlen(text);
    if (n >= cap) n = cap - 1;
    std::memcpy(msg, text, n);
    msg[n] = 0;
}

// ---- cursor -----------------------------------------------------------------

bool pc_has(PcCursor* c, size_t n) {
    if (c->err || c->len - c->pos < n) {
        c->err = true;
        return false;
    }
    return true;
}

void pc_skip(PcCursor* c, uint64_t n) {
    if (c->err || n > uint64_t(c->len - c->pos)) {
        c->err = true;
        return;
    }
    c->pos += size_t(n);
}

uint32_t pc_u32(PcCursor* c) {
    if (!pc_has(c, 4)) return 0;
    uint32_t v = le32(c->p + c->pos);
    c->pos += 4;
    return v;
}

// A length-prefixed field: skips it and returns its offset, or sets the
// error flag when it does not fit in what is left.
size_t pc_field(PcCursor* c, size_t* field_len) {
    uint64_t n = pc_varint(c);
    size_t off = c->pos;
    pc_skip(c, n);
    *field_len = c->err ? 0 : size_t(n);
    return off;
}

void sha_feed(Sha256Ctx* s, const uint8_t* p, size_t n) {
    while (n > 0) {
        uint32_t take = n > (size_t(1) << 30) ? uint32_t(1) << 30 : uint32_t(n);
        sha256_update(s, p, take);
        p += take;
        n -= take;
    }
}

const uint8_t kMergedMiningMarker[4] = {0xfa, 0xbe, 0x6d, 0x6d};

// Offset of the first occurrence of pat in [s, s + n) at or after `from`,
// or n when absent.
size_t find_bytes(const uint8_t* s, size_t n, size_t from, const uint8_t* pat, size_t m) {
    if (from > n) return n;
    const uint8_t* it = std::search(s + from, s + n, pat, pat + m);
    return size_t(it - s);
}

constexpr size_t kHeader = 80;
constexpr uint64_t kMaxCoinbaseBranch = 64;
constexpr uint64_t kMaxChainBranch = 30;

// What is left of a header check once everything but the work is checked:
// the 80 bytes whose scrypt hash must not exceed the target.
struct PowPrep {
    const uint8_t* pow_input;
    uint8_t target[32];
    size_t consumed;
    bool aux;
};

// The AuxPoW section after the 80-byte header at d. Header fields, target
// and chain id are already checked.
int check_auxpow(const uint8_t* d, size_t n, uint32_t chain_id, PowPrep* prep, char* msg,
                 size_t cap) {
    auto fail = [&](const char* text) {
        put_msg(msg, cap, text);
        return 0;
    };
    PcCursor c{d, n, kHeader, false};

    // Parent coinbase: version, optional witness marker and flag, inputs.
    const size_t tx_start = kHeader;
    pc_skip(&c, 4);
    // Where the witness-free serialization resumes after the version: the
    // input count, which follows marker and flag in the witness form.
    size_t body_start = c.pos;
    uint64_t vin = pc_varint(&c);
    bool witness = false;
    if (!c.err && vin == 0) {
        witness = true;
        pc_skip(&c, 1);  // flag
        body_start = c.pos;
        vin = pc_varint(&c);
    }
    // The parent coinbase answers to the parent chain, not to ours: any
    // count or length is acceptable as long as its bytes are in the record.
    // Every input, output and witness item takes at least one byte and the
    // walk stops at the first one that does not fit, so a hostile count
    // costs no more than the bytes that are really there.
    if (c.err || vin < 1) return fail("auxpow: bad coinbase vin");

    size_t script_off = 0, script_len = 0;
    bool have_script = false;
    for (uint64_t i = 0; i < vin && !c.err; i++) {
        pc_skip(&c, 36);
        size_t len = 0;
        size_t off = pc_field(&c, &len);
        pc_skip(&c, 4);
        if (i == 0 && !c.err) {
            script_off = off;
            script_len = len;
            have_script = true;
        }
    }
    uint64_t vout = pc_varint(&c);
    if (c.err) return fail("auxpow: bad coinbase vout");
    for (uint64_t i = 0; i < vout; i++) {
        pc_skip(&c, 8);
        size_t len = 0;
        pc_field(&c, &len);
        if (c.err) return fail("auxpow: coinbase parse");
    }
    const size_t outputs_end = c.pos;
    if (witness) {
        for (uint64_t i = 0; i < vin; i++) {
            uint64_t items = pc_varint(&c);
            for (uint64_t k = 0; k < items && !c.err; k++) {
                size_t len = 0;
                pc_field(&c, &len);
            }
            if (c.err) return fail("auxpow: coinbase parse");
        }
    }
    const size_t lock_off = c.pos;
    pc_skip(&c, 4);
    if (c.err || !have_script) return fail("auxpow: coinbase parse");

    uint8_t txid[32];
    if (!witness) {
        idx_sha256d(d + tx_start, c.pos - tx_start, txid);
    } else {
        // The txid never covers marker, flag or witness stacks.
        Sha256Ctx s;
        sha256_init(&s);
        sha_feed(&s, d + tx_start, 4);
        sha_feed(&s, d + body_start, outputs_end - body_start);
        sha_feed(&s, d + lock_off, 4);
        uint8_t first[32];
        sha256_final(&s, first);
        sha256(first, 32, txid);
    }

    // Parent block hash (not checked), then the two merkle branches and the
    // parent header.
    pc_skip(&c, 32);
    const uint64_t cb_count = pc_varint(&c);
    if (c.err || cb_count > kMaxCoinbaseBranch) return fail("auxpow: coinbase branch");
    const size_t cb_off = c.pos;
    pc_skip(&c, cb_count * 32);
    const uint32_t cb_index = pc_u32(&c);
    const uint64_t ch_count = pc_varint(&c);
    if (c.err || ch_count > kMaxChainBranch) return fail("auxpow: chain branch too long");
    const size_t ch_off = c.pos;
    pc_skip(&c, ch_count * 32);
    const uint32_t ch_index = pc_u32(&c);
    const size_t parent_off = c.pos;
    pc_skip(&c, kHeader);
    if (c.err) return fail("auxpow: truncated");

    if (cb_index != 0) return fail("auxpow: coinbase branch index != 0");
    const uint8_t* parent = d + parent_off;
    if ((le32(parent) >> 16) == chain_id) return fail("auxpow: parent has our chain id");
    branch_apply(txid, d + cb_off, size_t(cb_count), 0);
    if (std::memcmp(txid, parent + 36, 32) != 0) return fail("auxpow: coinbase not in parent");

    // Our block's commitment in the parent coinbase: the chain merkle root
    // over our header hash, in reversed byte order.
    uint8_t root[32];
    idx_sha256d(d, kHeader, root);
    branch_apply(root, d + ch_off, size_t(ch_count), ch_index);
    std::reverse(root, root + 32);

    const uint8_t* script = d + script_off;
    const size_t slen = script_len;
    const size_t marker = find_bytes(script, slen, 0, kMergedMiningMarker, 4);
    const size_t at = slen > 31 ? find_bytes(script, slen, 0, root, 32) : slen;
    if (at >= slen) return fail("auxpow: aux root not committed");
    if (marker >= slen) {
        // Old-style commitments carry no marker and must sit near the start.
        if (at > 20) return fail("auxpow: root too deep in coinbase");
    } else {
        if (find_bytes(script, slen, marker + 1, kMergedMiningMarker, 4) < slen)
            return fail("auxpow: multiple mm headers");
        if (at != marker + 4) return fail("auxpow: root not after mm header");
    }
    if (slen - (at + 32) < 8) return fail("auxpow: no size/nonce after root");
    const uint32_t size = le32(script + at + 32);
    const uint32_t nonce = le32(script + at + 36);
    if (size != (uint32_t(1) << ch_count)) return fail("auxpow: size != 2^branch");
    // The slot our chain may occupy in the merged-mining tree is fixed by
    // the nonce and the chain id, so one parent block cannot commit to two
    // blocks of the same chain.
    uint32_t rnd = nonce * 1103515245u + 12345u;
    rnd += chain_id;
    rnd = rnd * 1103515245u + 12345u;
    if (rnd % size != ch_index) return fail("auxpow: wrong chain slot");

    // The parent's work is checked last, against our target.
    prep->pow_input = parent;
    prep->consumed = parent_off + kHeader;
    prep->aux = true;
    return 1;
}

}  // namespace

int idx_pow_bits_valid(uint32_t bits) {
    const uint32_t exponent = bits >> 24;
    const uint32_t mantissa = bits & 0x007fffff;
    if (bits & 0x00800000) return 0;
    if (mantissa == 0 || exponent > 32) return 0;
    if (exponent <= 3 && (mantissa >> (8 * (3 - exponent))) == 0) return 0;
    return 1;
}

int idx_pow_bits_decode(uint32_t bits, uint8_t target[32]) {
    std::memset(target, 0, 32);
    if (!idx_pow_bits_valid(bits)) return 0;
    const uint32_t exponent = bits >> 24;
    uint32_t mantissa = bits & 0x007fffff;
    if (exponent <= 3) {
        mantissa >>= 8 * (3 - exponent);
        target[0] = uint8_t(mantissa);
        target[1] = uint8_t(mantissa >> 8);
        target[2] = uint8_t(mantissa >> 16);
    } else {
        target[exponent - 3] = uint8_t(mantissa);
        target[exponent - 2] = uint8_t(mantissa >> 8);
        target[exponent - 1] = uint8_t(mantissa >> 16);
    }
    return 1;
}

uint32_t target_to_bits(const uint8_t target[32]) {
    uint32_t n = 32;
    while (n > 0 && target[n - 1] == 0) n--;
    if (n == 0) return 0;
    uint32_t mantissa;
    if (n >= 3) {
        mantissa = (uint32_t(target[n - 1]) << 16) | (uint32_t(target[n - 2]) << 8) | target[n - 3];
    } else if (n == 2) {
        mantissa = ((uint32_t(target[1]) << 8) | target[0]) << 8;
    } else {
        mantissa = uint32_t(target[0]) << 16;
    }
    // The top mantissa bit would read as a sign: move to the next exponent.
    if (mantissa & 0x00800000) {
        mantissa >>= 8;
        n++;
    }
    return mantissa | (n << 24);
}

void idx_pow_work(uint32_t bits, uint8_t work[32]) {
    uint8_t tb[32];
    if (!idx_pow_bits_decode(bits, tb)) {
        std::memset(work, 0, 32);
        return;
    }
    // 2^256 / (T + 1) does not fit 256 bits for T = 0, but a valid target is
    // never 0; the quotient is formed as (2^256 - 1 - T) / (T + 1) + 1.
    const U256 t = u256_from(tb);
    U256 num, den = t;
    for (int i = 0; i < 4; i++) num.w[i] = ~t.w[i];
    const U256 one{{1, 0, 0, 0}};
    u256_add(den, one);
    U256 q = u256_div(num, den);
    u256_add(q, one);
    u256_to(q, work);
}

void idx_pow_work_add(uint8_t acc[32], const uint8_t addend[32]) {
    unsigned carry = 0;
    for (int i = 0; i < 32; i++) {
        unsigned s = unsigned(acc[i]) + addend[i] + carry;
        acc[i] = uint8_t(s);
        carry = s >> 8;
    }
}

int idx_pow_work_cmp(const uint8_t a[32], const uint8_t b[32]) {
    for (int i = 31; i >= 0; i--) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

uint32_t idx_pow_next_bits(uint32_t prev_bits, int64_t prev_time, int64_t prev_prev_time,
                           uint32_t limit_bits) {
    uint8_t tb[32], lb[32];
    if (!idx_pow_bits_decode(prev_bits, tb) || !idx_pow_bits_decode(limit_bits, lb)) return 0;
    // Wide arithmetic: timestamps are untrusted and their difference may not
    // fit 64 bits. Division truncates toward zero.
    const __int128 actual = (__int128)prev_time - prev_prev_time;
    __int128 modulated = 60 + (actual - 60) / 8;
    if (modulated < 45) modulated = 45;
    if (modulated > 90) modulated = 90;
    const uint64_t m = uint64_t(modulated);

    // T * m as five limbs, then divided by 60 from the top limb down.
    const U256 t = u256_from(tb);
    uint64_t prod[5];
    uint64_t carry = 0;
    for (int i = 0; i < 4; i++) {
        unsigned __int128 p = (unsigned __int128)t.w[i] * m + carry;
        prod[i] = uint64_t(p);
        carry = uint64_t(p >> 64);
    }
    prod[4] = carry;
    uint64_t quot[5];
    unsigned __int128 rem = 0;
    for (int i = 4; i >= 0; i--) {
        unsigned __int128 cur = (rem << 64) | prod[i];
        quot[i] = uint64_t(cur / 60);
        rem = cur % 60;
    }
    const U256 limit = u256_from(lb);
    U256 next{{quot[0], quot[1], quot[2], quot[3]}};
    if (quot[4] != 0 || u256_cmp(next, limit) > 0) next = limit;
    uint8_t nb[32];
    u256_to(next, nb);
    return target_to_bits(nb);
}

void branch_apply(uint8_t hash[32], const uint8_t* branch, size_t count, uint32_t index) {
    uint8_t pair[64];
    for (size_t i = 0; i < count; i++) {
        const uint8_t* b = branch + 32 * i;
        if (index & 1) {
            std::memcpy(pair, b, 32);
            std::memcpy(pair + 32, hash, 32);
        } else {
            std::memcpy(pair, hash, 32);
            std::memcpy(pair + 32, b, 32);
        }
        idx_sha256d(pair, 64, hash);
        index >>= 1;
    }
}

uint64_t pc_varint(PcCursor* c) {
    if (!pc_has(c, 1)) return 0;
    const uint8_t first = c->p[c->pos];
    if (first < 0xfd) {
        c->pos += 1;
        return first;
    }
    if (first == 0xff) {
        c->err = true;
        return 0;
    }
    const size_t width = first == 0xfd ? 2 : 4;
    if (!pc_has(c, 1 + width)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < width; i++) v |= uint64_t(c->p[c->pos + 1 + i]) << (8 * i);
    c->pos += 1 + width;
    return v;
}

namespace {

// Every check of idx_pow_check2 but the scrypt hash: 1 with what is left to
// compare, or 0 with the message.
int pow_prepare(const uint8_t* data, size_t len, const uint32_t* chain, PowPrep* prep, char* msg,
                size_t msgcap) {
    if (!data || len < kHeader) {
        put_msg(msg, msgcap, "short header");
        return 0;
    }
    const uint32_t version = le32(data);
    const uint32_t bits = le32(data + 72);
    uint8_t limit[32];
    if (!idx_pow_bits_decode(bits, prep->target)) {
        put_msg(msg, msgcap, "bad nBits");
        return 0;
    }
    if (!chain || !idx_pow_bits_decode(chain[0], limit)) {
        put_msg(msg, msgcap, "bad powlimit");
        return 0;
    }
    if (idx_pow_work_cmp(prep->target, limit) > 0) {
        put_msg(msg, msgcap, "target above powLimit");
        return 0;
    }
    const uint32_t chain_id = chain[1];
    if ((version >> 16) != chain_id) {
        put_msg(msg, msgcap, "wrong chain id");
        return 0;
    }
    if (version & 0x100) return check_auxpow(data, len, chain_id, prep, msg, msgcap);
    prep->pow_input = data;
    prep->consumed = kHeader;
    prep->aux = false;
    return 1;
}

int pow_finish(const PowPrep& prep, const uint8_t hash[32], size_t* consumed, char* msg,
               size_t msgcap) {
    if (idx_pow_work_cmp(hash, prep.target) > 0) {
        put_msg(msg, msgcap, prep.aux ? "auxpow: insufficient work" : "insufficient work");
        return 0;
    }
    if (consumed) *consumed = prep.consumed;
    return 1;
}

}  // namespace

int idx_pow_check2(const uint8_t* data, size_t len, const uint32_t* chain, size_t* consumed,
                   char* msg, size_t msgcap) {
    PowPrep prep;
    if (!pow_prepare(data, len, chain, &prep, msg, msgcap)) return 0;
    uint8_t hash[32];
    scrypt_r1p1(prep.pow_input, hash);
    return pow_finish(prep, hash, consumed, msg, msgcap);
}

int idx_pow_check(const uint8_t* data, size_t len, const uint32_t* chain, char* msg,
                  size_t msgcap) {
    return idx_pow_check2(data, len, chain, nullptr, msg, msgcap);
}

// ---- many headers at once ------------------------------------------------------

namespace {

std::mutex g_pool_mu;
std::shared_ptr<WorkerPool> g_pool;
int g_threads = 0;  // 0: every core

std::shared_ptr<WorkerPool> pow_pool() {
    std::lock_guard<std::mutex> lk(g_pool_mu);
    const int want = g_threads > 0 ? g_threads : worker_cores();
    if (!g_pool || g_pool->threads() != want) g_pool = std::make_shared<WorkerPool>(want);
    return g_pool;
}

// Headers per thread and kernel call in one look-ahead run: enough calls per
// thread to even out the threads' finishing times, few enough that a run
// cut short by a bad header wastes little.
constexpr size_t kCallsPerThread = 4;

}  // namespace

void idx_pow_set_threads(int n) {
    std::lock_guard<std::mutex> lk(g_pool_mu);
    g_threads = n > 0 ? n : 0;
}

int idx_pow_threads() {
    std::lock_guard<std::mutex> lk(g_pool_mu);
    return g_threads > 0 ? g_threads : worker_cores();
}

void idx_pow_check_many(const uint8_t* const* data, const size_t* lens, size_t n,
                        const uint32_t* chain, PowVerdict* out) {
    if (n == 0) return;
    std::vector<PowPrep> prep(n);
    std::vector<size_t> todo;  // records whose hash decides
    todo.reserve(n);
    for (size_t i = 0; i < n; i++) {
        out[i] = PowVerdict{};
        if (pow_prepare(data[i], lens[i], chain, &prep[i], out[i].msg, sizeof out[i].msg)) {
            todo.push_back(i);
        } else {
            out[i].ok = 0;
        }
    }
    if (todo.empty()) return;
    std::vector<const uint8_t*> inputs(todo.size());
    for (size_t k = 0; k < todo.size(); k++) inputs[k] = prep[todo[k]].pow_input;
    std::vector<uint8_t> hashes(32 * todo.size());
    const size_t width = std::max<size_t>(1, scrypt_batch_width());
    const size_t parts = (todo.size() + width - 1) / width;
    auto part = [&](size_t p) {
        const size_t a = p * width;
        const size_t m = std::min(width, todo.size() - a);
        scrypt_r1p1_batch(inputs.data() + a, m, hashes.data() + 32 * a);
    };
    if (parts == 1) {
        part(0);
    } else {
        pow_pool()->run(parts, part);
    }
    for (size_t k = 0; k < todo.size(); k++) {
        const size_t i = todo[k];
        out[i].ok = pow_finish(prep[i], hashes.data() + 32 * k, &out[i].consumed, out[i].msg,
                               sizeof out[i].msg);
    }
}

PowAhead::PowAhead(const uint32_t* chain) {
    chain_[0] = chain ? chain[0] : 0;
    chain_[1] = chain ? chain[1] : 0;
    have_chain_ = chain != nullptr;
}

void PowAhead::prefetch(const uint8_t* const* data, const size_t* lens, size_t n) {
    const size_t base = entries_.size();
    std::vector<PowVerdict> v(n);
    idx_pow_check_many(data, lens, n, have_chain_ ? chain_ : nullptr, v.data());
    for (size_t i = 0; i < n; i++) entries_.push_back({data[i], lens[i], v[i]});
    next_ = base;
}

const PowVerdict* PowAhead::find(const uint8_t* p, size_t left) {
    if (next_ < entries_.size() && entries_[next_].p == p && entries_[next_].left == left)
        return &entries_[next_++].v;
    for (size_t i = 0; i < entries_.size(); i++) {
        if (entries_[i].p == p && entries_[i].left == left) {
            next_ = i + 1;
            return &entries_[i].v;
        }
    }
    return nullptr;
}

namespace {

// Compact size at p (any form): its length in bytes, or 0 when cut short.
size_t compact_len(const uint8_t* p, size_t left) {
    if (left == 0) return 0;
    const size_t n = p[0] < 0xfd ? 1 : p[0] == 0xfd ? 3 : p[0] == 0xfe ? 5 : 9;
    return n <= left ? n : 0;
}

}  // namespace

void PowAhead::look_ahead(const uint8_t* p, size_t left) {
    entries_.clear();
    next_ = 0;
    const uint32_t* chain = have_chain_ ? chain_ : nullptr;
    const size_t width = std::max<size_t>(1, scrypt_batch_width());
    const size_t want = width * size_t(idx_pow_threads()) * kCallsPerThread;
    std::vector<const uint8_t*> recs = {p};
    std::vector<size_t> lens = {left};
    const uint8_t* const end = p + left;
    // Records follow each other with a transaction count after each (and a
    // page count between pages); the next one is where a header links to
    // this one's hash. A record that fails its cheap checks ends the run:
    // the walk stops there.
    while (recs.size() < want) {
        const uint8_t* cur = recs.back();
        PowPrep prep;
        if (!pow_prepare(cur, size_t(end - cur), chain, &prep, nullptr, 0)) break;
        uint8_t hash[32];
        idx_sha256d(cur, kHeader, hash);
        const uint8_t* q = cur + prep.consumed;
        const uint8_t* next = nullptr;
        for (int counts = 1; counts <= 2 && q < end; counts++) {
            const size_t vl = compact_len(q, size_t(end - q));
            if (vl == 0) break;
            q += vl;
            if (size_t(end - q) >= kHeader && std::memcmp(q + 4, hash, 32) == 0) {
                next = q;
                break;
            }
        }
        if (!next) break;
        recs.push_back(next);
        lens.push_back(size_t(end - next));
    }
    prefetch(recs.data(), lens.data(), recs.size());
    next_ = 0;
}

int PowAhead::check(const uint8_t* p, size_t left, size_t* consumed, char* msg, size_t msgcap) {
    const PowVerdict* v = find(p, left);
    if (!v) {
        look_ahead(p, left);
        v = find(p, left);
    }
    if (!v) return idx_pow_check2(p, left, have_chain_ ? chain_ : nullptr, consumed, msg, msgcap);
    if (!v->ok) {
        put_msg(msg, msgcap, v->msg);
        return 0;
    }
    if (consumed) *consumed = v->consumed;
    return 1;
}
