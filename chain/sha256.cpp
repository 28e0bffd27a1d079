// SHA-256 (FIPS 180-4) with a streaming interface. Every transaction id,
// merkle node, proof-of-work PBKDF2 step and file digest of the node goes
// through here, so the compression core is chosen once at run time: the x86
// SHA extensions when the CPU has them, otherwise a portable C++ core.
#include "chain/hash.h"
#include "chain/sha256_tables.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VANTOR_SHA_X86 1
#endif

namespace {

using sha256_tables::H0;
using sha256_tables::K;
using sha256_tables::load_be32;
using sha256_tables::store_be32;

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }


void transform_portable(uint32_t state[8], const uint8_t* blocks, size_t nblocks) {
    uint32_t w[64];
    for (; nblocks > 0; nblocks--, blocks += 64) {
        for (int i = 0; i < 16; i++) w[i] = load_be32(blocks + 4 * i);
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; i++) {
            uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            uint32_t ch = (e & f) ^ (~e & g);
            uint32_t t1 = h + S1 + ch + K[i] + w[i];
            uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            uint32_t t2 = S0 + maj;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef VANTOR_SHA_X86

// One group of four rounds: two sha256rnds2 steps over the message words in
// `cur` plus the round constants.
#define SHANI_ROUNDS(cur, k)                                                         \
    msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k))); \
    st1 = _mm_sha256rnds2_epu32(st1, st0, msg);                                      \
    msg = _mm_shuffle_epi32(msg, 0x0E);                                              \
    st0 = _mm_sha256rnds2_epu32(st0, st1, msg)

// Four rounds on `cur` while finishing the schedule of the group after it
// (`next`, which already holds W[t-16] + s0(W[t-15]) from sha256msg1) and
// starting the one two groups ahead (`prev`).
#define SHANI_ROUNDS_SCHED(cur, prev, next, k)                                       \
    msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k))); \
    st1 = _mm_sha256rnds2_epu32(st1, st0, msg);                                      \
    tmp = _mm_alignr_epi8(cur, prev, 4);                                             \
    next = _mm_add_epi32(next, tmp);                                                 \
    next = _mm_sha256msg2_epu32(next, cur);                                          \
    msg = _mm_shuffle_epi32(msg, 0x0E);                                              \
    st0 = _mm_sha256rnds2_epu32(st0, st1, msg);                                      \
    prev = _mm_sha256msg1_epu32(prev, cur)

// All blocks run in one call so the state stays in the (ABEF, CDGH) register
// layout the instructions want; it is converted only on entry and exit.
__attribute__((target("sha,sse4.1,ssse3"))) void transform_shani(uint32_t state[8],
                                                                 const uint8_t* blocks,
                                                                 size_t nblocks) {
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));      // DCBA
    __m128i st1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));  // HGFE
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                                          // CDAB
    st1 = _mm_shuffle_epi32(st1, 0x1B);                                          // EFGH
    __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);                                  // ABEF
    st1 = _mm_blend_epi16(st1, tmp, 0xF0);                                       // CDGH

    for (; nblocks > 0; nblocks--, blocks += 64) {
        const __m128i save0 = st0, save1 = st1;
        __m128i msg;
        const __m128i* in = reinterpret_cast<const __m128i*>(blocks);
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), bswap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), bswap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), bswap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), bswap);

        SHANI_ROUNDS(m0, K + 0);
        SHANI_ROUNDS(m1, K + 4);
        m0 = _mm_sha256msg1_epu32(m0, m1);
        SHANI_ROUNDS(m2, K + 8);
        m1 = _mm_sha256msg1_epu32(m1, m2);
        SHANI_ROUNDS_SCHED(m3, m2, m0, K + 12);
        SHANI_ROUNDS_SCHED(m0, m3, m1, K + 16);
        SHANI_ROUNDS_SCHED(m1, m0, m2, K + 20);
        SHANI_ROUNDS_SCHED(m2, m1, m3, K + 24);
        SHANI_ROUNDS_SCHED(m3, m2, m0, K + 28);
        SHANI_ROUNDS_SCHED(m0, m3, m1, K + 32);
        SHANI_ROUNDS_SCHED(m1, m0, m2, K + 36);
        SHANI_ROUNDS_SCHED(m2, m1, m3, K + 40);
        SHANI_ROUNDS_SCHED(m3, m2, m0, K + 44);
        SHANI_ROUNDS_SCHED(m0, m3, m1, K + 48);
        SHANI_ROUNDS_SCHED(m1, m0, m2, K + 52);
        // Last two groups: nothing further to schedule beyond W[63].
        msg = _mm_add_epi32(m2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + 56)));
        st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
        tmp = _mm_alignr_epi8(m2, m1, 4);
        m3 = _mm_add_epi32(m3, tmp);
        m3 = _mm_sha256msg2_epu32(m3, m2);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        st0 = _mm_sha256rnds2_epu32(st0, st1, msg);
        SHANI_ROUNDS(m3, K + 60);

        st0 = _mm_add_epi32(st0, save0);
        st1 = _mm_add_epi32(st1, save1);
    }

    tmp = _mm_shuffle_epi32(st0, 0x1B);     // FEBA
    st1 = _mm_shuffle_epi32(st1, 0xB1);     // DCHG
    st0 = _mm_blend_epi16(tmp, st1, 0xF0);  // DCBA
    st1 = _mm_alignr_epi8(st1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), st0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), st1);
}

#undef SHANI_ROUNDS
#undef SHANI_ROUNDS_SCHED

bool cpu_has_shani() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = b & (1u << 29);
    return ssse3 && sse41 && sha;
}

#endif  // VANTOR_SHA_X86

using TransformFn = void (*)(uint32_t*, const uint8_t*, size_t);

TransformFn best_transform() {
    // Function-local static: the CPU is probed once, thread-safely, on first
    // use rather than during static initialisation of some other file.
    static const TransformFn best = [] {
#ifdef VANTOR_SHA_X86
        if (cpu_has_shani()) return &transform_shani;
#endif
        return &transform_portable;
    }();
    return best;
}

void transform_first_use(uint32_t* state, const uint8_t* blocks, size_t nblocks);

std::atomic<TransformFn> g_transform{transform_first_use};

void transform_first_use(uint32_t* state, const uint8_t* blocks, size_t nblocks) {
    TransformFn f = best_transform();
    TransformFn expected = transform_first_use;
    // Leave a forced choice alone if one was made meanwhile.
    g_transform.compare_exchange_strong(expected, f, std::memory_order_relaxed);
    f(state, blocks, nblocks);
}

TransformFn current_transform() {
    TransformFn f = g_transform.load(std::memory_order_relaxed);
    return f == transform_first_use ? best_transform() : f;
}

}  // namespace

void sha256_transform(uint32_t state[8], const uint8_t* blocks, size_t nblocks) {
    g_transform.load(std::memory_order_relaxed)(state, blocks, nblocks);
}

const char* sha256_impl_name() {
#ifdef VANTOR_SHA_X86
    if (current_transform() == transform_shani) return "sha-ni";
#endif
    return "portable";
}

void sha256_force_portable(bool on) {
    g_transform.store(on ? transform_portable : best_transform(), std::memory_order_relaxed);
}

void sha256_init(Sha256Ctx* c) {
    std::memcpy(c->state, H0, sizeof H0);
    c->fill = 0;
    c->bitlen = 0;
}

void sha256_update(Sha256Ctx* c, const void* data, uint32_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (len == 0) return;
    if (c->fill > 0) {
        uint32_t take = 64 - c->fill;
        if (take > len) take = len;
        std::memcpy(c->buf + c->fill, p, take);
        c->fill += take;
        p += take;
        len -= take;
        if (c->fill < 64) return;
        sha256_transform(c->state, c->buf, 1);
        c->bitlen += 512;
        c->fill = 0;
    }
    // Whole blocks go straight from the caller's memory in one call, so the
    // accelerated core can keep its state in registers across blocks.
    size_t nblocks = len / 64;
    if (nblocks > 0) {
        sha256_transform(c->state, p, nblocks);
        c->bitlen += uint64_t(nblocks) * 512;
        p += nblocks * 64;
        len -= uint32_t(nblocks * 64);
    }
    if (len > 0) {
        std::memcpy(c->buf, p, len);
        c->fill = len;
    }
}

void sha256_final(Sha256Ctx* c, uint8_t out[32]) {
    uint64_t total = c->bitlen + uint64_t(c->fill) * 8;
    c->buf[c->fill++] = 0x80;
    if (c->fill > 56) {
        std::memset(c->buf + c->fill, 0, 64 - c->fill);
        sha256_transform(c->state, c->buf, 1);
        c->fill = 0;
    }
    std::memset(c->buf + c->fill, 0, 56 - c->fill);
    for (int i = 0; i < 8; i++) c->buf[56 + i] = uint8_t(total >> (56 - 8 * i));
    sha256_transform(c->state, c->buf, 1);
    for (int i = 0; i < 8; i++) store_be32(out + 4 * i, c->state[i]);
    std::memset(c, 0, sizeof *c);
}

void sha256(const void* data, size_t len, uint8_t out[32]) {
    Sha256Ctx c;
    sha256_init(&c);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The streaming length is 32-bit; feed larger buffers in slices that
    // keep block alignment.
    constexpr size_t kSlice = size_t(1) << 30;
    while (len > kSlice) {
        sha256_update(&c, p, uint32_t(kSlice));
        p += kSlice;
        len -= kSlice;
    }
    sha256_update(&c, p, uint32_t(len));
    sha256_final(&c, out);
}

void idx_sha256d(const void* data, size_t len, uint8_t out[32]) {
    // The second pass always hashes 32 bytes, so its single padded block is
    // laid out directly: digest, 0x80, zeros, bit length 256.
    uint8_t block[64];
    sha256(data, len, block);
    block[32] = 0x80;
    std::memset(block + 33, 0, 29);
    block[62] = 0x01;
    block[63] = 0x00;
    uint32_t st[8];
    std::memcpy(st, H0, sizeof st);
    sha256_transform(st, block, 1);
    for (int i = 0; i < 8; i++) store_be32(out + 4 * i, st[i]);
}
