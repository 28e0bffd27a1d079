// Double SHA-256 of many independent messages at once: the merkle nodes of a
// block (64-byte messages) and the transaction ids (messages of any length).
//
// One SHA-256 stream is a strict chain of 64 dependent rounds per block, so
// a single stream leaves most of the CPU idle. Independent messages fill it:
// two streams interleaved on the SHA extensions (the rounds of one run while
// the other waits for its latency), or one message per vector lane with
// AVX2 (8 lanes) and AVX-512 (16 lanes). The core is picked once at run time
// from what the CPU supports, as the scrypt kernels are.
//
// Fixed parts of the messages are not hashed again and again: the second
// block of a 64-byte message is pure padding, so its message schedule (with
// the round constants added) is a table; the outer hash of a double hash
// takes the inner digest words as its message directly, with the padding
// words constant.
//
// The vector kernels are written once with the compiler's generic vector
// types and instantiated per instruction set; messages are loaded one lane
// per row and transposed into word vectors with two-input shuffles.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "chain/hash.h"
#include "chain/sha256_tables.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define VANTOR_SHAM_X86 1
#endif

// Every function taking or returning a vector here is always inlined into an
// entry point compiled for its instruction set, so no vector ever crosses a
// call and the baseline calling convention does not matter.
#pragma GCC diagnostic ignored "-Wpsabi"

#define SM_INLINE inline __attribute__((always_inline))
#define SM_UNROLL _Pragma("GCC unroll 64")

namespace {

using sha256_tables::H0;
using sha256_tables::K;
using sha256_tables::load_be32;
using sha256_tables::store_be32;

constexpr uint32_t rotr_c(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Message schedule of a block plus the round constants: what the rounds of
// a block whose words are known in advance consume.
struct Wk {
    uint32_t v[64];
};
constexpr Wk schedule_plus_k(const uint32_t (&w16)[16]) {
    Wk r{};
    uint32_t w[64] = {};
    for (int i = 0; i < 16; i++) w[i] = w16[i];
    for (int i = 16; i < 64; i++) {
        const uint32_t s0 = rotr_c(w[i - 15], 7) ^ rotr_c(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr_c(w[i - 2], 17) ^ rotr_c(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    for (int i = 0; i < 64; i++) r.v[i] = w[i] + K[i];
    return r;
}
// The second block of every 64-byte message: 0x80, zeros, bit length 512.
constexpr uint32_t kPad64Words[16] = {0x80000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 512};
constexpr Wk kPad64 = schedule_plus_k(kPad64Words);


// The outer hash of a double hash: one block holding the inner digest.
void outer_block(const uint32_t inner[8], uint8_t block[64]) {
    for (int i = 0; i < 8; i++) store_be32(block + 4 * i, inner[i]);
    block[32] = 0x80;
    std::memset(block + 33, 0, 29);
    block[62] = 0x01;  // 256 bits
    block[63] = 0x00;
}

// Padding of a message of `len` bytes after its whole blocks: the trailing
// bytes, 0x80, zeros and the bit length, in one or two blocks. Returns the
// number of blocks written to tail.
int pad_tail(const uint8_t* msg, size_t len, uint8_t tail[128]) {
    const size_t rem = len % 64;
    const int blocks = rem < 56 ? 1 : 2;
    std::memset(tail, 0, 64 * size_t(blocks));
    if (rem > 0) std::memcpy(tail, msg + (len - rem), rem);  // an empty message may be null
    tail[rem] = 0x80;
    const uint64_t bits = uint64_t(len) * 8;
    for (int i = 0; i < 8; i++) tail[64 * blocks - 1 - i] = uint8_t(bits >> (8 * i));
    return blocks;
}

// ---- single stream (the reference and the fallback) --------------------------

void d64_single(const uint8_t* in, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; i++) {
        uint8_t d[32];
        idx_sha256d(in + 64 * i, 64, d);
        std::memcpy(out + 32 * i, d, 32);
    }
}

void many_single(const uint8_t* const* msgs, const size_t* lens, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; i++) idx_sha256d(msgs[i], lens[i], out + 32 * i);
}

#ifdef VANTOR_SHAM_X86

// ---- two interleaved streams on the SHA extensions ---------------------------

// The state of one stream in the (ABEF, CDGH) layout the instructions use.
struct NiState {
    __m128i abef, cdgh;
};

__attribute__((target("sha,sse4.1,ssse3"))) SM_INLINE NiState ni_from_words(const uint32_t s[8]) {
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));      // DCBA
    __m128i st1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));  // HGFE
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                                      // CDAB
    st1 = _mm_shuffle_epi32(st1, 0x1B);                                      // EFGH
    NiState r;
    r.abef = _mm_alignr_epi8(tmp, st1, 8);     // ABEF
    r.cdgh = _mm_blend_epi16(st1, tmp, 0xF0);  // CDGH
    return r;
}

// Back to word order: lo = words 0..3, hi = words 4..7.
__attribute__((target("sha,sse4.1,ssse3"))) SM_INLINE void ni_to_words(const NiState& s, __m128i* lo,
                                                                       __m128i* hi) {
    __m128i tmp = _mm_shuffle_epi32(s.abef, 0x1B);  // FEBA
    __m128i st1 = _mm_shuffle_epi32(s.cdgh, 0xB1);  // DCHG
    *lo = _mm_blend_epi16(tmp, st1, 0xF0);          // DCBA
    *hi = _mm_alignr_epi8(st1, tmp, 8);             // HGFE
}

__attribute__((target("sha,sse4.1,ssse3"))) SM_INLINE __m128i ni_bswap(__m128i v) {
    const __m128i m = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    return _mm_shuffle_epi8(v, m);
}

// Four rounds of both streams; wa/wb hold the message words plus constants.
#define NI2_QUAD(wa, wb)                                  \
    do {                                                  \
        __m128i ka = (wa), kb = (wb);                     \
        a1 = _mm_sha256rnds2_epu32(a1, a0, ka);           \
        b1 = _mm_sha256rnds2_epu32(b1, b0, kb);           \
        ka = _mm_shuffle_epi32(ka, 0x0E);                 \
        kb = _mm_shuffle_epi32(kb, 0x0E);                 \
        a0 = _mm_sha256rnds2_epu32(a0, a1, ka);           \
        b0 = _mm_sha256rnds2_epu32(b0, b1, kb);           \
    } while (0)

// Next four schedule words of one stream from the previous sixteen
// (m0 oldest): sha256msg1 / add / sha256msg2, as the instructions intend.
__attribute__((target("sha,sse4.1,ssse3"))) SM_INLINE __m128i ni_next(__m128i m0, __m128i m1,
                                                                      __m128i m2, __m128i m3) {
    __m128i t = _mm_sha256msg1_epu32(m0, m1);
    t = _mm_add_epi32(t, _mm_alignr_epi8(m3, m2, 4));
    return _mm_sha256msg2_epu32(t, m3);
}

// One block for each of two streams; ma/mb are the sixteen message words
// (already in word order) of each.
__attribute__((target("sha,sse4.1,ssse3"))) SM_INLINE void ni2_block(NiState& A, NiState& B,
                                                                     __m128i ma[4], __m128i mb[4]) {
    __m128i a0 = A.abef, a1 = A.cdgh, b0 = B.abef, b1 = B.cdgh;
    const __m128i* k = reinterpret_cast<const __m128i*>(K);
    __m128i a[4] = {ma[0], ma[1], ma[2], ma[3]};
    __m128i b[4] = {mb[0], mb[1], mb[2], mb[3]};
    SM_UNROLL
    for (int q = 0; q < 16; q++) {
        if (q >= 4) {
            a[q & 3] = ni_next(a[q & 3], a[(q + 1) & 3], a[(q + 2) & 3], a[(q + 3) & 3]);
            b[q & 3] = ni_next(b[q & 3], b[(q + 1) & 3], b[(q + 2) & 3], b[(q + 3) & 3]);
        }
        const __m128i kq = _mm_loadu_si128(k + q);
        NI2_QUAD(_mm_add_epi32(a[q & 3], kq), _mm_add_epi32(b[q & 3], kq));
    }
    A.abef = _mm_add_epi32(A.abef, a0);
    A.cdgh = _mm_add_epi32(A.cdgh, a1);
    B.abef = _mm_add_epi32(B.abef, b0);
    B.cdgh = _mm_add_epi32(B.cdgh, b1);
}

// One block of fixed words (schedule plus constants from a table) for both.
__attribute__((target("sha,sse4.1,ssse3"))) SM_INLINE void ni2_fixed(NiState& A, NiState& B,
                                                                     const Wk& wk) {
    __m128i a0 = A.abef, a1 = A.cdgh, b0 = B.abef, b1 = B.cdgh;
    const __m128i* k = reinterpret_cast<const __m128i*>(wk.v);
    SM_UNROLL
    for (int q = 0; q < 16; q++) {
        const __m128i kq = _mm_loadu_si128(k + q);
        NI2_QUAD(kq, kq);
    }
    A.abef = _mm_add_epi32(A.abef, a0);
    A.cdgh = _mm_add_epi32(A.cdgh, a1);
    B.abef = _mm_add_epi32(B.abef, b0);
    B.cdgh = _mm_add_epi32(B.cdgh, b1);
}

__attribute__((target("sha,sse4.1,ssse3"))) SM_INLINE void ni_load(const uint8_t* p, __m128i m[4]) {
    const __m128i* in = reinterpret_cast<const __m128i*>(p);
    for (int i = 0; i < 4; i++) m[i] = ni_bswap(_mm_loadu_si128(in + i));
}

// The outer hash's message: inner digest words, then 0x80000000, zeros and
// the bit length 256.
__attribute__((target("sha,sse4.1,ssse3"))) SM_INLINE void ni_outer_msg(const NiState& s, __m128i m[4]) {
    ni_to_words(s, &m[0], &m[1]);
    m[2] = _mm_set_epi32(0, 0, 0, int(0x80000000u));
    m[3] = _mm_set_epi32(256, 0, 0, 0);
}

__attribute__((target("sha,sse4.1,ssse3"))) SM_INLINE void ni_store_digest(const NiState& s,
                                                                          uint8_t* out) {
    __m128i lo, hi;
    ni_to_words(s, &lo, &hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), ni_bswap(lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), ni_bswap(hi));
}

__attribute__((target("sha,sse4.1,ssse3"))) void d64_ni2(const uint8_t* in, uint8_t* out, size_t n) {
    const NiState init = ni_from_words(H0);
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        __m128i ma[4], mb[4];
        ni_load(in + 64 * i, ma);
        ni_load(in + 64 * i + 64, mb);
        NiState A = init, B = init;
        ni2_block(A, B, ma, mb);
        ni2_fixed(A, B, kPad64);
        ni_outer_msg(A, ma);
        ni_outer_msg(B, mb);
        A = init;
        B = init;
        ni2_block(A, B, ma, mb);
        // Both inputs were read before either digest is written, so the
        // output may overlap the input behind the read position.
        ni_store_digest(A, out + 32 * i);
        ni_store_digest(B, out + 32 * i + 32);
    }
    if (i < n) d64_single(in + 64 * i, out + 32 * i, n - i);
}

// Where one message's blocks come from: its whole blocks in place, then its
// padded tail, then the outer block of the double hash.
struct Job {
    const uint8_t* data;
    size_t full;      // whole blocks at data
    size_t blocks;    // full + tail blocks
    uint8_t tail[128];
    uint8_t outer[64];
};

void job_init(Job* j, const uint8_t* msg, size_t len) {
    j->data = msg;
    j->full = len / 64;
    j->blocks = j->full + size_t(pad_tail(msg, len, j->tail));
}

inline const uint8_t* job_block(const Job* j, size_t b) {
    return b < j->full ? j->data + 64 * b : j->tail + 64 * (b - j->full);
}

// Messages in order of decreasing length, so that lanes which start
// together finish together.
std::vector<uint32_t> longest_first(const size_t* lens, size_t n) {
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; i++) order[i] = uint32_t(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return lens[a] > lens[b]; });
    return order;
}

// Pairs of messages of similar length: their common blocks run on both
// streams, the longer one's rest on its own.
__attribute__((target("sha,sse4.1,ssse3"))) void many_ni2(const uint8_t* const* msgs,
                                                          const size_t* lens, size_t n,
                                                          uint8_t* out) {
    const std::vector<uint32_t> order = longest_first(lens, n);
    const NiState init = ni_from_words(H0);
    size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        const uint32_t ia = order[k], ib = order[k + 1];  // ia is the longer
        Job ja, jb;
        job_init(&ja, msgs[ia], lens[ia]);
        job_init(&jb, msgs[ib], lens[ib]);
        NiState A = init, B = init;
        __m128i ma[4], mb[4];
        size_t b = 0;
        for (; b < jb.blocks; b++) {
            ni_load(job_block(&ja, b), ma);
            ni_load(job_block(&jb, b), mb);
            ni2_block(A, B, ma, mb);
        }
        ni_outer_msg(B, mb);
        NiState B2 = init;
        if (b == ja.blocks) {
            ni_outer_msg(A, ma);
            NiState A2 = init;
            ni2_block(A2, B2, ma, mb);
            ni_store_digest(A2, out + 32 * size_t(ia));
            ni_store_digest(B2, out + 32 * size_t(ib));
            continue;
        }
        // The shorter one's outer block rides along with the longer one's
        // next block; the longer one's rest runs on one stream.
        ni_load(job_block(&ja, b), ma);
        ni2_block(A, B2, ma, mb);
        b++;
        ni_store_digest(B2, out + 32 * size_t(ib));
        uint32_t words[8];
        __m128i lo, hi;
        ni_to_words(A, &lo, &hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words + 4), hi);
        while (b < ja.blocks) {
            const size_t run = b < ja.full ? ja.full - b : ja.blocks - b;
            sha256_transform(words, job_block(&ja, b), run);
            b += run;
        }
        uint8_t blk[64];
        outer_block(words, blk);
        std::memcpy(words, H0, sizeof words);
        sha256_transform(words, blk, 1);
        for (int w = 0; w < 8; w++) store_be32(out + 32 * size_t(ia) + 4 * w, words[w]);
    }
    if (k < n) idx_sha256d(msgs[order[k]], lens[order[k]], out + 32 * size_t(order[k]));
}

#undef NI2_QUAD

bool cpu_has_shani() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}

// What the vector cores hand their last few 64-byte messages to.
void d64_rest(const uint8_t* in, uint8_t* out, size_t n) {
    static const bool ni = cpu_has_shani();
    if (ni) {
        d64_ni2(in, out, n);
    } else {
        d64_single(in, out, n);
    }
}

// ---- vector lanes: one message per lane ---------------------------------------

typedef uint32_t v8u __attribute__((vector_size(32)));
typedef uint32_t v16u __attribute__((vector_size(64)));
typedef uint8_t v32b __attribute__((vector_size(32)));
typedef uint8_t v64b __attribute__((vector_size(64)));

template <class V>
struct VecInfo;
template <>
struct VecInfo<v8u> {
    static constexpr int L = 8;
    using B = v32b;
};
template <>
struct VecInfo<v16u> {
    static constexpr int L = 16;
    using B = v64b;
};

template <class V>
SM_INLINE V splat(uint32_t x) {
    V v;
    SM_UNROLL
    for (int i = 0; i < VecInfo<V>::L; i++) v[i] = x;
    return v;
}

template <int n, class V>
SM_INLINE V rotr(V x) {
    return (x >> n) | (x << (32 - n));
}

template <class V, size_t... I>
SM_INLINE V bswap_idx(V x, std::index_sequence<I...>) {
    using B = typename VecInfo<V>::B;
    B b = reinterpret_cast<B>(x);
    b = __builtin_shufflevector(b, b, (I ^ 3)...);
    return reinterpret_cast<V>(b);
}
template <class V>
SM_INLINE V bswap(V x) {
    return bswap_idx(x, std::make_index_sequence<4 * VecInfo<V>::L>{});
}

// One round group of eight on state words s[0..7] with wk = W + K.
template <class V>
SM_INLINE void round(V& a, V& b, V& c, V& d, V& e, V& f, V& g, V& h, V wk) {
    const V s1 = rotr<6>(e) ^ rotr<11>(e) ^ rotr<25>(e);
    const V ch = ((f ^ g) & e) ^ g;
    const V t1 = h + s1 + ch + wk;
    const V s0 = rotr<2>(a) ^ rotr<13>(a) ^ rotr<22>(a);
    const V maj = (a & b) | (c & (a | b));
    d += t1;
    h = t1 + s0 + maj;
}

template <class V>
SM_INLINE void rounds8(V s[8], int i, const V* wk) {
    round(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], wk[i + 0]);
    round(s[7], s[0], s[1], s[2], s[3], s[4], s[5], s[6], wk[i + 1]);
    round(s[6], s[7], s[0], s[1], s[2], s[3], s[4], s[5], wk[i + 2]);
    round(s[5], s[6], s[7], s[0], s[1], s[2], s[3], s[4], wk[i + 3]);
    round(s[4], s[5], s[6], s[7], s[0], s[1], s[2], s[3], wk[i + 4]);
    round(s[3], s[4], s[5], s[6], s[7], s[0], s[1], s[2], wk[i + 5]);
    round(s[2], s[3], s[4], s[5], s[6], s[7], s[0], s[1], wk[i + 6]);
    round(s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[0], wk[i + 7]);
}

// One block: st += compress(st, w), w the sixteen message word vectors.
template <class V>
SM_INLINE void vcompress(V st[8], const V w16[16]) {
    V w[16];
    SM_UNROLL
    for (int i = 0; i < 16; i++) w[i] = w16[i];
    V s[8];
    SM_UNROLL
    for (int i = 0; i < 8; i++) s[i] = st[i];
    V wk[8];
    SM_UNROLL
    for (int r = 0; r < 64; r += 8) {
        SM_UNROLL
        for (int j = 0; j < 8; j++) {
            const int t = r + j;
            if (t >= 16) {
                const V x = w[(t - 15) & 15], y = w[(t - 2) & 15];
                const V s0 = rotr<7>(x) ^ rotr<18>(x) ^ (x >> 3);
                const V s1 = rotr<17>(y) ^ rotr<19>(y) ^ (y >> 10);
                w[t & 15] += s0 + w[(t - 7) & 15] + s1;
            }
            wk[j] = w[t & 15] + splat<V>(K[t]);
        }
        rounds8(s, 0, wk);
    }
    SM_UNROLL
    for (int i = 0; i < 8; i++) st[i] += s[i];
}

// One block whose schedule plus constants is a table.
template <class V>
SM_INLINE void vcompress_fixed(V st[8], const Wk& table) {
    V s[8];
    SM_UNROLL
    for (int i = 0; i < 8; i++) s[i] = st[i];
    SM_UNROLL
    for (int r = 0; r < 64; r += 8) {
        V wk[8];
        SM_UNROLL
        for (int j = 0; j < 8; j++) wk[j] = splat<V>(table.v[r + j]);
        rounds8(s, 0, wk);
    }
    SM_UNROLL
    for (int i = 0; i < 8; i++) st[i] += s[i];
}

// Transpose stage: swaps the off-diagonal blocks of size `Bk` between rows
// x and y (the rows Bk apart).
template <int L, int Bk>
struct Swap {
    static constexpr int lo(int c) { return (c & Bk) ? L + c - Bk : c; }
    static constexpr int hi(int c) { return (c & Bk) ? L + c : c + Bk; }
};
template <class V, int Bk, size_t... C>
SM_INLINE void swap_stage(V& x, V& y, std::index_sequence<C...>) {
    constexpr int L = VecInfo<V>::L;
    const V a = __builtin_shufflevector(x, y, Swap<L, Bk>::lo(int(C))...);
    const V b = __builtin_shufflevector(x, y, Swap<L, Bk>::hi(int(C))...);
    x = a;
    y = b;
}

// In-place transpose of an L x L word matrix held as L row vectors.
template <class V>
SM_INLINE void transpose(V* r) {
    constexpr int L = VecInfo<V>::L;
    const auto seq = std::make_index_sequence<L>{};
    SM_UNROLL
    for (int i = 0; i < L; i++)
        if (!(i & 1)) swap_stage<V, 1>(r[i], r[i + 1], seq);
    SM_UNROLL
    for (int i = 0; i < L; i++)
        if (!(i & 2)) swap_stage<V, 2>(r[i], r[i + 2], seq);
    SM_UNROLL
    for (int i = 0; i < L; i++)
        if (!(i & 4)) swap_stage<V, 4>(r[i], r[i + 4], seq);
    if constexpr (L == 16) {
        SM_UNROLL
        for (int i = 0; i < L; i++)
            if (!(i & 8)) swap_stage<V, 8>(r[i], r[i + 8], seq);
    }
}

// Message words of L blocks (block of lane l at p[l]) as sixteen vectors.
template <class V>
SM_INLINE void load_lanes(const uint8_t* const* p, V w[16]) {
    constexpr int L = VecInfo<V>::L;
    if constexpr (L == 16) {
        SM_UNROLL
        for (int l = 0; l < 16; l++) std::memcpy(&w[l], p[l], 64);
        transpose(w);
    } else {
        // Two 8 x 8 matrices: words 0..7 and 8..15 of each block.
        V lo[8], hi[8];
        SM_UNROLL
        for (int l = 0; l < 8; l++) {
            std::memcpy(&lo[l], p[l], 32);
            std::memcpy(&hi[l], p[l] + 32, 32);
        }
        transpose(lo);
        transpose(hi);
        SM_UNROLL
        for (int i = 0; i < 8; i++) {
            w[i] = lo[i];
            w[8 + i] = hi[i];
        }
    }
    SM_UNROLL
    for (int i = 0; i < 16; i++) w[i] = bswap(w[i]);
}

template <class V>
SM_INLINE void init_state(V st[8]) {
    SM_UNROLL
    for (int i = 0; i < 8; i++) st[i] = splat<V>(H0[i]);
}

// The outer hash of L double hashes at once: the inner states are the
// message words, the padding words constant.
template <class V>
SM_INLINE void outer_hash(V st[8]) {
    V w[16];
    SM_UNROLL
    for (int i = 0; i < 8; i++) w[i] = st[i];
    w[8] = splat<V>(0x80000000u);
    SM_UNROLL
    for (int i = 9; i < 15; i++) w[i] = splat<V>(0);
    w[15] = splat<V>(256);
    init_state(st);
    vcompress(st, w);
}

template <class V>
SM_INLINE void store_digests(const V st[8], uint8_t* out, size_t stride, int lanes) {
    constexpr int L = VecInfo<V>::L;
    uint32_t words[8][L];
    SM_UNROLL
    for (int i = 0; i < 8; i++) std::memcpy(words[i], &st[i], sizeof words[i]);
    for (int l = 0; l < lanes; l++)
        for (int i = 0; i < 8; i++) store_be32(out + stride * size_t(l) + 4 * i, words[i][l]);
}

// L 64-byte messages at a time; the rest through the narrower cores.
template <class V>
SM_INLINE void d64_lanes(const uint8_t* in, uint8_t* out, size_t n) {
    constexpr int L = VecInfo<V>::L;
    size_t i = 0;
    for (; i + L <= n; i += L) {
        const uint8_t* p[L];
        SM_UNROLL
        for (int l = 0; l < L; l++) p[l] = in + 64 * (i + size_t(l));
        V w[16], st[8];
        load_lanes<V>(p, w);
        init_state(st);
        vcompress(st, w);
        vcompress_fixed(st, kPad64);
        outer_hash(st);
        store_digests(st, out + 32 * i, 32, L);
    }
    if (i < n) d64_rest(in + 64 * i, out + 32 * i, n - i);
}

// Messages of any lengths, one per lane. A lane that finishes its message's
// inner hash runs the outer block next, then takes the next message; lanes
// without work hash a spare block. When too few messages are left to keep
// a quarter of the lanes busy, the lanes still running finish on the
// single-stream core.
template <class V>
SM_INLINE void many_lanes(const uint8_t* const* msgs, const size_t* lens, size_t n,
                          uint8_t* out) {
    constexpr int L = VecInfo<V>::L;
    // Fewer messages than lanes: two streams do better (measured).
    static const bool ni = cpu_has_shani();
    if (n < size_t(L) && ni) return many_ni2(msgs, lens, n, out);
    const std::vector<uint32_t> order = longest_first(lens, n);
    std::unique_ptr<Job[]> jobs(new (std::nothrow) Job[L]);
    if (!jobs) return many_single(msgs, lens, n, out);
    static const uint8_t spare[64] = {};
    int64_t msg_of[L];   // message index per lane, -1 when idle
    size_t next_b[L];    // next block; `blocks` means the outer block
    size_t taken = 0;
    int busy = 0;
    alignas(64) uint32_t st[8][L];
    auto start = [&](int l) {
        if (taken >= n) {
            msg_of[l] = -1;
            return;
        }
        const uint32_t m = order[taken++];
        msg_of[l] = m;
        next_b[l] = 0;
        job_init(&jobs[l], msgs[m], lens[m]);
        for (int w = 0; w < 8; w++) st[w][l] = H0[w];
        busy++;
    };
    for (int l = 0; l < L; l++) start(l);
    while (busy > 0 && (taken < n || busy * 4 > L)) {
        const uint8_t* p[L];
        for (int l = 0; l < L; l++) {
            if (msg_of[l] < 0) {
                p[l] = spare;
            } else {
                const Job& j = jobs[l];
                p[l] = next_b[l] < j.blocks ? job_block(&j, next_b[l]) : j.outer;
            }
        }
        V w[16], s[8];
        load_lanes<V>(p, w);
        SM_UNROLL
        for (int i = 0; i < 8; i++) std::memcpy(&s[i], st[i], sizeof st[i]);
        vcompress(s, w);
        SM_UNROLL
        for (int i = 0; i < 8; i++) std::memcpy(st[i], &s[i], sizeof st[i]);
        for (int l = 0; l < L; l++) {
            if (msg_of[l] < 0) continue;
            Job& j = jobs[l];
            if (next_b[l] < j.blocks) {
                if (++next_b[l] == j.blocks) {
                    uint32_t inner[8];
                    for (int i = 0; i < 8; i++) inner[i] = st[i][l];
                    outer_block(inner, j.outer);
                    for (int i = 0; i < 8; i++) st[i][l] = H0[i];
                }
            } else {
                for (int i = 0; i < 8; i++) store_be32(out + 32 * size_t(msg_of[l]) + 4 * i, st[i][l]);
                busy--;
                start(l);
            }
        }
    }
    // The stragglers, on one stream each.
    for (int l = 0; l < L; l++) {
        if (msg_of[l] < 0) continue;
        Job& j = jobs[l];
        uint32_t s[8];
        for (int i = 0; i < 8; i++) s[i] = st[i][l];
        size_t b = next_b[l];
        if (b < j.blocks) {
            if (b < j.full) {
                sha256_transform(s, j.data + 64 * b, j.full - b);
                b = j.full;
            }
            sha256_transform(s, j.tail + 64 * (b - j.full), j.blocks - b);
            outer_block(s, j.outer);
            std::memcpy(s, H0, sizeof s);
        }
        sha256_transform(s, j.outer, 1);
        for (int i = 0; i < 8; i++) store_be32(out + 32 * size_t(msg_of[l]) + 4 * i, s[i]);
    }
}

__attribute__((target("avx2"))) void d64_avx2(const uint8_t* in, uint8_t* out, size_t n) {
    d64_lanes<v8u>(in, out, n);
}
__attribute__((target("avx2"))) void many_avx2(const uint8_t* const* msgs, const size_t* lens,
                                               size_t n, uint8_t* out) {
    many_lanes<v8u>(msgs, lens, n, out);
}
__attribute__((target("avx512f,avx512vl,avx512bw"))) void d64_avx512(const uint8_t* in,
                                                                    uint8_t* out, size_t n) {
    d64_lanes<v16u>(in, out, n);
}
__attribute__((target("avx512f,avx512vl,avx512bw"))) void many_avx512(const uint8_t* const* msgs,
                                                                     const size_t* lens, size_t n,
                                                                     uint8_t* out) {
    many_lanes<v16u>(msgs, lens, n, out);
}

#endif  // VANTOR_SHAM_X86

using D64Fn = void (*)(const uint8_t*, uint8_t*, size_t);
using ManyFn = void (*)(const uint8_t* const*, const size_t*, size_t, uint8_t*);

struct ManyCore {
    const char* name;
    D64Fn d64;
    ManyFn many;
};

// Ordered by speed, slowest first.
const ManyCore kCores[] = {
    {"single", d64_single, many_single},
#ifdef VANTOR_SHAM_X86
    {"sha-ni-x2", d64_ni2, many_ni2},
    {"avx2", d64_avx2, many_avx2},
    {"avx512", d64_avx512, many_avx512},
#endif
};
constexpr int kCoreCount = int(sizeof kCores / sizeof kCores[0]);

bool core_supported(int i) {
#ifdef VANTOR_SHAM_X86
    __builtin_cpu_init();
    const char* name = kCores[i].name;
    if (std::strcmp(name, "sha-ni-x2") == 0) return cpu_has_shani();
    if (std::strcmp(name, "avx2") == 0) return __builtin_cpu_supports("avx2");
    if (std::strcmp(name, "avx512") == 0)
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512bw");
#endif
    (void)i;
    return true;
}

int best_core() {
    static const int best = [] {
        int b = 0;
        for (int i = 0; i < kCoreCount; i++)
            if (core_supported(i)) b = i;
        return b;
    }();
    return best;
}

std::atomic<int> g_forced{-1};

const ManyCore& core() {
    const int f = g_forced.load(std::memory_order_relaxed);
    return kCores[f >= 0 ? f : best_core()];
}

}  // namespace

void sha256d_64_many(const uint8_t* in, uint8_t* out, size_t n) {
    if (n == 0) return;
    core().d64(in, out, n);
}

void sha256d_many(const uint8_t* const* msgs, const size_t* lens, size_t n, uint8_t* out) {
    if (n == 0) return;
    if (n == 1) return idx_sha256d(msgs[0], lens[0], out);
    core().many(msgs, lens, n, out);
}

const char* sha256_many_impl_name() { return core().name; }

int sha256_many_force_impl(const char* name) {
    if (!name) {
        g_forced.store(-1, std::memory_order_relaxed);
        return 1;
    }
    for (int i = 0; i < kCoreCount; i++) {
        if (std::strcmp(kCores[i].name, name) == 0 && core_supported(i)) {
            g_forced.store(i, std::memory_order_relaxed);
            return 1;
        }
    }
    return 0;
}
