// scrypt for the proof-of-work hash: PBKDF2-HMAC-SHA256 with one iteration on
// our own SHA-256, and ROMix with the Salsa20/8 core, dedicated to r = 1.
//
// One hash is a strict chain of 2 x 2 x 1024 Salsa20/8 evaluations, so a
// single hash is bound by instruction latency rather than throughput. Its
// fastest form is the scalar core: every step of a Salsa20 round has four
// independent quarter-rounds for the integer units, and a rotate is one
// instruction. Vectors pay off once several independent hashes run together,
// which is what the batch entry point does.
//
// The vector kernels keep each 64-byte half block in four vectors in a
// diagonal word order, (x0 x5 x10 x15) (x4 x9 x14 x3) (x8 x13 x2 x7)
// (x12 x1 x6 x11), so that both the column and the row rounds work
// lane-parallel with only lane rotations in between. The work area is kept in
// that order too; the first word of a half block stays in place, so the index
// of the second loop reads lane 0 directly. The code is written once with the
// compiler's generic vector types and instantiated for the SSE2 baseline
// (one hash per 128-bit vector, four deep) and, picked at run time, AVX2 and
// AVX-512VL (two hashes per 256-bit vector, four vectors deep). Other
// architectures use the scalar core for everything.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "chain/hash.h"
#include "chain/pow.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define VANTOR_SCRYPT_X86 1
#endif

#define SC_INLINE inline __attribute__((always_inline))
// The lane and group loops are tiny and must be flattened so that the whole
// state lives in registers.
#define SC_UNROLL _Pragma("GCC unroll 16")

namespace {

constexpr uint32_t kPowN = 1024;
constexpr size_t kBlockWords = 32;                      // 128 bytes for r = 1
constexpr size_t kAreaBytes = kPowN * kBlockWords * 4;  // 128 KiB
constexpr size_t kMaxWidth = 8;                         // hashes per batch kernel call

uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void store_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// ---- PBKDF2-HMAC-SHA256, one iteration ------------------------------------

void sha_update_big(Sha256Ctx* c, const uint8_t* p, size_t len) {
    constexpr size_t kSlice = size_t(1) << 30;
    while (len > kSlice) {
        sha256_update(c, p, uint32_t(kSlice));
        p += kSlice;
        len -= kSlice;
    }
    sha256_update(c, p, uint32_t(len));
}

// Hash states after the inner and outer key pads; both PBKDF2 passes of one
// scrypt use the same password, so they are computed once per hash.
struct HmacPads {
    Sha256Ctx inner;
    Sha256Ctx outer;
};

void hmac_pads(HmacPads* k, const uint8_t* key, size_t keylen) {
    uint8_t kb[64] = {};
    if (keylen > 64) {
        sha256(key, keylen, kb);
    } else if (keylen > 0) {
        std::memcpy(kb, key, keylen);
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; i++) pad[i] = kb[i] ^ 0x36;
    sha256_init(&k->inner);
    sha256_update(&k->inner, pad, 64);
    for (int i = 0; i < 64; i++) pad[i] = kb[i] ^ 0x5c;
    sha256_init(&k->outer);
    sha256_update(&k->outer, pad, 64);
}

void pbkdf2_pads(const HmacPads& k, const uint8_t* salt, size_t saltlen, uint8_t* out,
                 size_t outlen) {
    Sha256Ctx salted = k.inner;
    sha_update_big(&salted, salt, saltlen);
    for (uint32_t i = 1; outlen > 0; i++) {
        Sha256Ctx c = salted;
        const uint8_t be[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        sha256_update(&c, be, 4);
        uint8_t d[32];
        sha256_final(&c, d);
        Sha256Ctx o = k.outer;
        sha256_update(&o, d, 32);
        sha256_final(&o, d);
        size_t n = outlen < 32 ? outlen : 32;
        std::memcpy(out, d, n);
        out += n;
        outlen -= n;
    }
}

// ---- portable cores ---------------------------------------------------------

SC_INLINE uint32_t rotl32(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// clang-format off
SC_INLINE void salsa8_inline(uint32_t B[16]) {
    uint32_t x0 = B[0], x1 = B[1], x2 = B[2], x3 = B[3], x4 = B[4], x5 = B[5], x6 = B[6],
             x7 = B[7], x8 = B[8], x9 = B[9], x10 = B[10], x11 = B[11], x12 = B[12],
             x13 = B[13], x14 = B[14], x15 = B[15];
    for (int i = 0; i < 4; i++) {
        // columns
        x4 ^= rotl32(x0 + x12, 7);   x9 ^= rotl32(x5 + x1, 7);
        x14 ^= rotl32(x10 + x6, 7);  x3 ^= rotl32(x15 + x11, 7);
        x8 ^= rotl32(x4 + x0, 9);    x13 ^= rotl32(x9 + x5, 9);
        x2 ^= rotl32(x14 + x10, 9);  x7 ^= rotl32(x3 + x15, 9);
        x12 ^= rotl32(x8 + x4, 13);  x1 ^= rotl32(x13 + x9, 13);
        x6 ^= rotl32(x2 + x14, 13);  x11 ^= rotl32(x7 + x3, 13);
        x0 ^= rotl32(x12 + x8, 18);  x5 ^= rotl32(x1 + x13, 18);
        x10 ^= rotl32(x6 + x2, 18);  x15 ^= rotl32(x11 + x7, 18);
        // rows
        x1 ^= rotl32(x0 + x3, 7);    x6 ^= rotl32(x5 + x4, 7);
        x11 ^= rotl32(x10 + x9, 7);  x12 ^= rotl32(x15 + x14, 7);
        x2 ^= rotl32(x1 + x0, 9);    x7 ^= rotl32(x6 + x5, 9);
        x8 ^= rotl32(x11 + x10, 9);  x13 ^= rotl32(x12 + x15, 9);
        x3 ^= rotl32(x2 + x1, 13);   x4 ^= rotl32(x7 + x6, 13);
        x9 ^= rotl32(x8 + x11, 13);  x14 ^= rotl32(x13 + x12, 13);
        x0 ^= rotl32(x3 + x2, 18);   x5 ^= rotl32(x4 + x7, 18);
        x10 ^= rotl32(x9 + x8, 18);  x15 ^= rotl32(x14 + x13, 18);
    }
    B[0] += x0; B[1] += x1; B[2] += x2; B[3] += x3;
    B[4] += x4; B[5] += x5; B[6] += x6; B[7] += x7;
    B[8] += x8; B[9] += x9; B[10] += x10; B[11] += x11;
    B[12] += x12; B[13] += x13; B[14] += x14; B[15] += x15;
}
// clang-format on

// BlockMix for any r over 2r half blocks in B; Y is 32r words of scratch.
void blockmix_portable(uint32_t* B, uint32_t* Y, uint32_t r) {
    uint32_t X[16];
    std::memcpy(X, B + (2 * size_t(r) - 1) * 16, 64);
    for (size_t i = 0; i < 2 * size_t(r); i++) {
        for (int k = 0; k < 16; k++) X[k] ^= B[i * 16 + k];
        salsa8_inline(X);
        // Even outputs go to the front half, odd ones to the back half.
        size_t dst = (i & 1) ? (r + i / 2) : (i / 2);
        std::memcpy(Y + dst * 16, X, 64);
    }
    std::memcpy(B, Y, 128 * size_t(r));
}

// ROMix over natural word order. X holds 32r words; V holds N blocks.
void romix_portable(uint32_t* X, uint32_t* V, uint32_t* Y, uint64_t N, uint32_t r) {
    const size_t words = 32 * size_t(r);
    for (uint64_t i = 0; i < N; i++) {
        std::memcpy(V + i * words, X, words * 4);
        blockmix_portable(X, Y, r);
    }
    for (uint64_t i = 0; i < N; i++) {
        uint64_t j = X[(2 * size_t(r) - 1) * 16] & (N - 1);
        const uint32_t* v = V + j * words;
        for (size_t k = 0; k < words; k++) X[k] ^= v[k];
        blockmix_portable(X, Y, r);
    }
}

// Kernels of the r = 1 ROMix take `width` 128-byte blocks (in and out, byte
// order as PBKDF2 produced them) and one work area of N * 128 bytes per
// block.
using KernelFn = void (*)(uint8_t* const* B, uint32_t* const* area, uint32_t N);

// The scalar r = 1 ROMix. One hash is a single dependent chain; with a
// native rotate and four independent quarter-rounds per step the scalar
// units run it at least as fast as one vector chain.
void kernel_scalar(uint8_t* const* B, uint32_t* const* area, uint32_t N) {
    uint32_t X[32];
    for (int k = 0; k < 32; k++) X[k] = load_le32(B[0] + 4 * k);
    uint32_t* V = area[0];
    const uint32_t mask = N - 1;
    for (uint32_t i = 0; i < N; i++) {
        std::memcpy(V + size_t(i) * kBlockWords, X, 128);
        for (int k = 0; k < 16; k++) X[k] ^= X[16 + k];
        salsa8_inline(X);
        for (int k = 0; k < 16; k++) X[16 + k] ^= X[k];
        salsa8_inline(X + 16);
    }
    for (uint32_t i = 0; i < N; i++) {
        const uint32_t* v = V + size_t(X[16] & mask) * kBlockWords;
        for (int k = 0; k < 32; k++) X[k] ^= v[k];
        for (int k = 0; k < 16; k++) X[k] ^= X[16 + k];
        salsa8_inline(X);
        for (int k = 0; k < 16; k++) X[16 + k] ^= X[k];
        salsa8_inline(X + 16);
    }
    for (int k = 0; k < 32; k++) store_le32(B[0] + 4 * k, X[k]);
}

#ifdef VANTOR_SCRYPT_X86

typedef uint32_t v4u __attribute__((vector_size(16)));
typedef uint32_t v8u __attribute__((vector_size(32)));

// Vectors are passed by reference throughout: by value, a 256-bit vector in a
// function without AVX enabled would change the calling convention.

// One hash per 128-bit vector.
struct Lanes1 {
    using V = v4u;
    static constexpr int L = 1;
    static SC_INLINE void load(V& v, const uint32_t* const* p, size_t off) {
        std::memcpy(&v, p[0] + off, 16);
    }
    static SC_INLINE void store(const V& v, uint32_t* const* p, size_t off) {
        std::memcpy(p[0] + off, &v, 16);
    }
    static SC_INLINE uint32_t word0(const V& v, int) { return v[0]; }
    static SC_INLINE void rot_up(V& x) { x = __builtin_shufflevector(x, x, 3, 0, 1, 2); }
    static SC_INLINE void rot_half(V& x) { x = __builtin_shufflevector(x, x, 2, 3, 0, 1); }
    static SC_INLINE void rot_down(V& x) { x = __builtin_shufflevector(x, x, 1, 2, 3, 0); }
};

// Two hashes per 256-bit vector: lanes 0-3 hash A, lanes 4-7 hash B.
struct Lanes2 {
    using V = v8u;
    static constexpr int L = 2;
    static SC_INLINE void load(V& v, const uint32_t* const* p, size_t off) {
        v4u a, b;
        std::memcpy(&a, p[0] + off, 16);
        std::memcpy(&b, p[1] + off, 16);
        v = __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
    }
    static SC_INLINE void store(const V& v, uint32_t* const* p, size_t off) {
        v4u a = __builtin_shufflevector(v, v, 0, 1, 2, 3);
        v4u b = __builtin_shufflevector(v, v, 4, 5, 6, 7);
        std::memcpy(p[0] + off, &a, 16);
        std::memcpy(p[1] + off, &b, 16);
    }
    static SC_INLINE uint32_t word0(const V& v, int lane) { return v[4 * lane]; }
    static SC_INLINE void rot_up(V& x) {
        x = __builtin_shufflevector(x, x, 3, 0, 1, 2, 7, 4, 5, 6);
    }
    static SC_INLINE void rot_half(V& x) {
        x = __builtin_shufflevector(x, x, 2, 3, 0, 1, 6, 7, 4, 5);
    }
    static SC_INLINE void rot_down(V& x) {
        x = __builtin_shufflevector(x, x, 1, 2, 3, 0, 5, 6, 7, 4);
    }
};

// x ^= rotl(a + b, k), lane-wise.
template <int k, class V>
SC_INLINE void xor_rot(V& x, const V& a, const V& b) {
    V t = a + b;
    x ^= (t << k) | (t >> (32 - k));
}

// Salsa20/8 on G independent groups of half blocks in diagonal order.
template <class T, int G>
SC_INLINE void salsa8_groups(typename T::V (&s)[G][4]) {
    using V = typename T::V;
    V a[G], b[G], c[G], d[G];
    SC_UNROLL
    for (int g = 0; g < G; g++) {
        a[g] = s[g][0];
        b[g] = s[g][1];
        c[g] = s[g][2];
        d[g] = s[g][3];
    }
    SC_UNROLL
    for (int i = 0; i < 4; i++) {
        SC_UNROLL
        for (int g = 0; g < G; g++) xor_rot<7>(b[g], a[g], d[g]);
        SC_UNROLL
        for (int g = 0; g < G; g++) xor_rot<9>(c[g], b[g], a[g]);
        SC_UNROLL
        for (int g = 0; g < G; g++) xor_rot<13>(d[g], c[g], b[g]);
        SC_UNROLL
        for (int g = 0; g < G; g++) xor_rot<18>(a[g], d[g], c[g]);
        SC_UNROLL
        for (int g = 0; g < G; g++) {
            T::rot_up(b[g]);
            T::rot_half(c[g]);
            T::rot_down(d[g]);
        }
        SC_UNROLL
        for (int g = 0; g < G; g++) xor_rot<7>(d[g], a[g], b[g]);
        SC_UNROLL
        for (int g = 0; g < G; g++) xor_rot<9>(c[g], d[g], a[g]);
        SC_UNROLL
        for (int g = 0; g < G; g++) xor_rot<13>(b[g], c[g], d[g]);
        SC_UNROLL
        for (int g = 0; g < G; g++) xor_rot<18>(a[g], b[g], c[g]);
        SC_UNROLL
        for (int g = 0; g < G; g++) {
            T::rot_down(b[g]);
            T::rot_half(c[g]);
            T::rot_up(d[g]);
        }
    }
    SC_UNROLL
    for (int g = 0; g < G; g++) {
        s[g][0] += a[g];
        s[g][1] += b[g];
        s[g][2] += c[g];
        s[g][3] += d[g];
    }
}

template <class T, int G>
SC_INLINE void blockmix_groups(typename T::V (&x)[G][8]) {
    typename T::V s[G][4];
    SC_UNROLL
    for (int g = 0; g < G; g++) SC_UNROLL
    for (int w = 0; w < 4; w++) s[g][w] = x[g][w] ^ x[g][w + 4];
    salsa8_groups<T, G>(s);
    SC_UNROLL
    for (int g = 0; g < G; g++) SC_UNROLL
    for (int w = 0; w < 4; w++) {
        x[g][w] = s[g][w];
        s[g][w] ^= x[g][w + 4];
    }
    salsa8_groups<T, G>(s);
    SC_UNROLL
    for (int g = 0; g < G; g++) SC_UNROLL
    for (int w = 0; w < 4; w++) x[g][w + 4] = s[g][w];
}

// Byte block <-> diagonal word order (per 64-byte half, word k of the
// vector layout is word 5k mod 16 of the half block).
void to_diagonal(const uint8_t* B, uint32_t* out) {
    SC_UNROLL
    for (int h = 0; h < 2; h++) SC_UNROLL
    for (int k = 0; k < 16; k++) out[16 * h + k] = load_le32(B + 64 * h + 4 * ((5 * k) & 15));
}

void from_diagonal(const uint32_t* in, uint8_t* B) {
    SC_UNROLL
    for (int h = 0; h < 2; h++) SC_UNROLL
    for (int k = 0; k < 16; k++) store_le32(B + 64 * h + 4 * ((5 * k) & 15), in[16 * h + k]);
}

template <class T, int G>
SC_INLINE void romix_groups(uint8_t* const* B, uint32_t* const* area, uint32_t N) {
    using V = typename T::V;
    constexpr int L = T::L;
    uint32_t blk[G * L][32];
    const uint32_t* src[G * L];
    SC_UNROLL
    for (int h = 0; h < G * L; h++) {
        to_diagonal(B[h], blk[h]);
        src[h] = blk[h];
    }
    V x[G][8];
    SC_UNROLL
    for (int g = 0; g < G; g++) SC_UNROLL
    for (int w = 0; w < 8; w++) T::load(x[g][w], src + g * L, 4 * size_t(w));

    for (uint32_t i = 0; i < N; i++) {
        const size_t off = size_t(i) * kBlockWords;
        SC_UNROLL
        for (int g = 0; g < G; g++) SC_UNROLL
        for (int w = 0; w < 8; w++) T::store(x[g][w], area + g * L, off + 4 * size_t(w));
        blockmix_groups<T, G>(x);
    }
    const uint32_t mask = N - 1;
    for (uint32_t i = 0; i < N; i++) {
        SC_UNROLL
        for (int g = 0; g < G; g++) {
            const uint32_t* row[L];
            SC_UNROLL
            for (int l = 0; l < L; l++)
                row[l] = area[g * L + l] + size_t(T::word0(x[g][4], l) & mask) * kBlockWords;
            SC_UNROLL
            for (int w = 0; w < 8; w++) {
                V v;
                T::load(v, row, 4 * size_t(w));
                x[g][w] ^= v;
            }
        }
        blockmix_groups<T, G>(x);
    }

    uint32_t* dst[G * L];
    SC_UNROLL
    for (int h = 0; h < G * L; h++) dst[h] = blk[h];
    SC_UNROLL
    for (int g = 0; g < G; g++) SC_UNROLL
    for (int w = 0; w < 8; w++) T::store(x[g][w], dst + g * L, 4 * size_t(w));
    SC_UNROLL
    for (int h = 0; h < G * L; h++) from_diagonal(blk[h], B[h]);
}

// Widths measured best on an AVX-512 machine: four groups deep fill the
// execution units; the work areas (128 KiB per hash) then just fit a 1 MiB
// second-level cache.
void kernel_sse2_x4(uint8_t* const* B, uint32_t* const* area, uint32_t N) {
    romix_groups<Lanes1, 4>(B, area, N);
}
__attribute__((target("avx2"))) void kernel_avx2_x8(uint8_t* const* B, uint32_t* const* area,
                                                    uint32_t N) {
    romix_groups<Lanes2, 4>(B, area, N);
}
// AVX-512VL brings a single-instruction rotate and 32 vector registers.
__attribute__((target("avx512f,avx512vl"))) void kernel_avx512_x8(uint8_t* const* B,
                                                                  uint32_t* const* area,
                                                                  uint32_t N) {
    romix_groups<Lanes2, 4>(B, area, N);
}

#endif  // VANTOR_SCRYPT_X86

struct Kernels {
    KernelFn batch;  // `width` independent hashes at once
    int width;
    const char* name;
};

// A single hash always runs on kernel_scalar: one vector chain, even with
// AVX-512's rotate, measured slower than the scalar core (whose four
// independent quarter-rounds per step keep the integer units busy). The
// vector kernels pay off once independent hashes share the registers.
const Kernels kKernels[] = {
    {kernel_scalar, 1, "portable"},
#ifdef VANTOR_SCRYPT_X86
    {kernel_sse2_x4, 4, "sse2"},
    {kernel_avx2_x8, 8, "avx2"},
    {kernel_avx512_x8, 8, "avx512"},
#endif
};
constexpr int kKernelCount = int(sizeof kKernels / sizeof kKernels[0]);

bool kernel_supported(int i) {
#ifdef VANTOR_SCRYPT_X86
    __builtin_cpu_init();
    const char* name = kKernels[i].name;
    if (std::strcmp(name, "avx2") == 0) return __builtin_cpu_supports("avx2");
    if (std::strcmp(name, "avx512") == 0)
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#endif
    (void)i;
    return true;
}

int best_kernel() {
    static const int best = [] {
        int b = 0;
        for (int i = 0; i < kKernelCount; i++)
            if (kernel_supported(i)) b = i;  // the table is ordered by speed
        return b;
    }();
    return best;
}

std::atomic<int> g_forced{-1};

const Kernels& kernels() {
    const int forced = g_forced.load(std::memory_order_relaxed);
    return kKernels[forced >= 0 ? forced : best_kernel()];
}

// The per-thread work area, kept for the life of the thread.
struct WorkArea {
    void* p = nullptr;
    size_t size = 0;
    ~WorkArea() { std::free(p); }
};
thread_local WorkArea t_area;

uint32_t* work_area(size_t bytes) {
    if (t_area.size >= bytes) return static_cast<uint32_t*>(t_area.p);
    std::free(t_area.p);
    t_area.p = std::aligned_alloc(64, bytes);
    t_area.size = t_area.p ? bytes : 0;
    return static_cast<uint32_t*>(t_area.p);
}

void unusable(uint8_t out[32]) { std::memset(out, 0xff, 32); }

}  // namespace

void salsa8(uint32_t B[16]) { salsa8_inline(B); }

void pbkdf2_c1(const uint8_t* pass, size_t passlen, const uint8_t* salt, size_t saltlen,
               uint8_t* out, size_t outlen) {
    HmacPads k;
    hmac_pads(&k, pass, passlen);
    pbkdf2_pads(k, salt, saltlen, out, outlen);
}

const char* scrypt_impl_name() { return kernels().name; }

size_t scrypt_batch_width() { return std::min(size_t(kernels().width), kMaxWidth); }

int scrypt_force_impl(const char* name) {
    if (!name) {
        g_forced.store(-1, std::memory_order_relaxed);
        return 1;
    }
    for (int i = 0; i < kKernelCount; i++) {
        if (std::strcmp(kKernels[i].name, name) == 0 && kernel_supported(i)) {
            g_forced.store(i, std::memory_order_relaxed);
            return 1;
        }
    }
    return 0;
}

void scrypt_r1p1(const uint8_t header[80], uint8_t out[32]) {
    uint32_t* area = work_area(kAreaBytes);
    if (!area) return unusable(out);
    HmacPads k;
    hmac_pads(&k, header, 80);
    uint8_t B[128];
    pbkdf2_pads(k, header, 80, B, sizeof B);
    uint8_t* bp = B;
    kernel_scalar(&bp, &area, kPowN);
    pbkdf2_pads(k, B, sizeof B, out, 32);
}

void scrypt_r1p1_batch(const uint8_t* const* headers, size_t count, uint8_t* out) {
    const Kernels& kn = kernels();
    const size_t width = std::min(size_t(kn.width), kMaxWidth);
    uint32_t* base = count > 1 && width > 1 ? work_area(width * kAreaBytes) : nullptr;
    if (!base) {
        // One lane, or no room for the wide work area: hash one by one.
        for (size_t i = 0; i < count; i++) scrypt_r1p1(headers[i], out + 32 * i);
        return;
    }
    uint32_t* area[kMaxWidth];
    for (size_t l = 0; l < width; l++) area[l] = base + l * (kAreaBytes / 4);
    for (size_t i = 0; i < count; i += width) {
        const size_t n = std::min(width, count - i);
        if (n == 1) {
            scrypt_r1p1(headers[i], out + 32 * i);
            continue;
        }
        // A short last group still runs all lanes (spares repeat the first
        // header): cheaper than hashing two or more of them one by one.
        HmacPads k[kMaxWidth];
        uint8_t B[kMaxWidth][128];
        uint8_t* bp[kMaxWidth];
        for (size_t l = 0; l < width; l++) {
            if (l < n) {
                hmac_pads(&k[l], headers[i + l], 80);
                pbkdf2_pads(k[l], headers[i + l], 80, B[l], 128);
            } else {
                std::memcpy(B[l], B[0], 128);
            }
            bp[l] = B[l];
        }
        kn.batch(bp, area, kPowN);
        for (size_t l = 0; l < n; l++) pbkdf2_pads(k[l], B[l], 128, out + 32 * (i + l), 32);
    }
}

int scrypt_generic(const uint8_t* pass, size_t passlen, const uint8_t* salt, size_t saltlen,
                   uint64_t N, uint32_t r, uint32_t p, uint8_t* out, size_t outlen) {
    constexpr uint64_t kMaxBytes = uint64_t(256) << 20;
    if (N < 2 || (N & (N - 1)) != 0 || N > (uint64_t(1) << 31) || r == 0 || p == 0 || outlen == 0)
        return 0;
    const uint64_t block = 128 * uint64_t(r);
    if (r > kMaxBytes / 128 || N > kMaxBytes / block || p > kMaxBytes / block) return 0;
    std::vector<uint8_t> B(size_t(block * p));
    pbkdf2_c1(pass, passlen, salt, saltlen, B.data(), B.size());

    // r = 1 runs the batch kernel of scrypt_r1p1_batch, the p independent
    // blocks filling its lanes (spare lanes repeat a block).
    const Kernels& kn = kernels();
    const size_t lanes = r == 1 ? std::min(size_t(kn.width), kMaxWidth) : 1;
    void* vmem = std::aligned_alloc(64, size_t(N * block) * lanes);
    if (!vmem) return 0;
    uint32_t* V = static_cast<uint32_t*>(vmem);
    if (r == 1) {
        uint32_t* area[kMaxWidth];
        for (size_t l = 0; l < lanes; l++) area[l] = V + l * size_t(N) * kBlockWords;
        for (uint64_t i = 0; i < p; i += lanes) {
            uint8_t spare[kMaxWidth][128];
            uint8_t* bp[kMaxWidth];
            for (size_t l = 0; l < lanes; l++) {
                if (i + l < p) {
                    bp[l] = B.data() + (i + l) * block;
                } else {
                    std::memcpy(spare[l], B.data() + i * block, 128);
                    bp[l] = spare[l];
                }
            }
            kn.batch(bp, area, uint32_t(N));
        }
    } else {
        std::vector<uint32_t> X(size_t(block / 4)), Y(size_t(block / 4));
        for (uint32_t i = 0; i < p; i++) {
            uint8_t* bp = B.data() + i * block;
            for (size_t k = 0; k < X.size(); k++) X[k] = load_le32(bp + 4 * k);
            romix_portable(X.data(), V, Y.data(), N, r);
            for (size_t k = 0; k < X.size(); k++) store_le32(bp + 4 * k, X[k]);
        }
    }
    std::free(vmem);
    pbkdf2_c1(pass, passlen, B.data(), B.size(), out, outlen);
    return 1;
}
