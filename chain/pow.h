// Proof of work for the scrypt chains: compact difficulty bits, 256-bit chain
// work, the one-block Digishield retarget, the scrypt(N=1024, r=1, p=1) hash
// and the full header check including the merged-mining (AuxPoW) proof.
// Everything here is a pure function of its arguments.
//
// 256-bit values (targets, work, scrypt outputs) are 32 bytes, least
// significant byte first; byte 31 is the most significant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// ---- compact bits, targets and work -------------------------------------

// 1 when `bits` is a usable compact value: sign bit clear, mantissa non-zero,
// exponent at most 32, and a small exponent does not shift the mantissa away.
int idx_pow_bits_valid(uint32_t bits);
// Decodes `bits` into a 32-byte target: 1, or 0 (and a zero target) when the
// bits are invalid.
int idx_pow_bits_decode(uint32_t bits, uint8_t target[32]);
// Compact encoding of a 32-byte target; 0 for a zero target.
uint32_t target_to_bits(const uint8_t target[32]);

// floor(2^256 / (target + 1)) for the target of `bits`; all zero when the
// bits are invalid.
void idx_pow_work(uint32_t bits, uint8_t work[32]);
// acc += addend, modulo 2^256.
void idx_pow_work_add(uint8_t acc[32], const uint8_t addend[32]);
// -1, 0 or 1 as a is below, equal to or above b. Also used for
// hash-versus-target comparisons.
int idx_pow_work_cmp(const uint8_t a[32], const uint8_t b[32]);

// Digishield (60-second spacing, one-block window): the bits the next block
// must carry after a block with `prev_bits` and time `prev_time` whose own
// predecessor has time `prev_prev_time`. 0 when prev_bits or limit_bits is
// invalid.
uint32_t idx_pow_next_bits(uint32_t prev_bits, int64_t prev_time, int64_t prev_prev_time,
                           uint32_t limit_bits);

// ---- header check ---------------------------------------------------------

// `chain` points at two consecutive values: the proof-of-work limit (compact)
// and the AuxPoW chain id, as they sit in a CoinProfile row.
//
// Checks the header at `data` (80 bytes, followed by its AuxPoW section when
// version bit 8 is set). Returns 1 on success with *consumed (if given) set
// to 80, or to the length of header plus AuxPoW section. Returns 0 on failure
// and writes the reason into msg (if given, truncated to msgcap).
int idx_pow_check2(const uint8_t* data, size_t len, const uint32_t* chain, size_t* consumed,
                   char* msg, size_t msgcap);
// The same without the consumed count.
int idx_pow_check(const uint8_t* data, size_t len, const uint32_t* chain, char* msg, size_t msgcap);

// ---- many headers at once ---------------------------------------------------

// What idx_pow_check2 says about one header record.
struct PowVerdict {
    int ok;           // its result
    size_t consumed;  // on success: its consumed count
    char msg[64];     // on failure: its message
};

// idx_pow_check2 on `n` independent records (record i: data[i], with
// lens[i] bytes available): out[i] is exactly what a call on record i alone
// gives. The scrypt hashes run through the batch kernel, spread over the
// worker threads when there are more than one kernel call's worth.
void idx_pow_check_many(const uint8_t* const* data, const size_t* lens, size_t n,
                        const uint32_t* chain, PowVerdict* out);
// Threads idx_pow_check_many uses, the caller included: n > 0 pins the
// count, 0 (the default) uses every core this process may run on.
void idx_pow_set_threads(int n);
int idx_pow_threads();

// The proof-of-work checks of a walk over header records, answered in
// batches. check(p, left, ...) gives exactly what idx_pow_check2(p, left,
// chain, ...) gives. A record not checked yet starts a look-ahead: the
// records that follow it in the same buffer and link to it by hash (each
// after a transaction count, and a page count between pages, as in headers
// messages) are checked together with it, at most a few kernel calls per
// thread at a time, so a walk that stops at a bad header wastes little.
// prefetch() checks independent records (one block each) in one batch;
// add() records a verdict already known for the record at (p, left). The
// records must stay unchanged while the object is in use.
class PowAhead {
public:
    explicit PowAhead(const uint32_t* chain);
    void prefetch(const uint8_t* const* data, const size_t* lens, size_t n);
    void add(const uint8_t* p, size_t left, const PowVerdict& v) { entries_.push_back({p, left, v}); }
    int check(const uint8_t* p, size_t left, size_t* consumed, char* msg, size_t msgcap);

private:
    struct Entry {
        const uint8_t* p;
        size_t left;
        PowVerdict v;
    };
    const PowVerdict* find(const uint8_t* p, size_t left);
    void look_ahead(const uint8_t* p, size_t left);
    uint32_t chain_[2];
    bool have_chain_;
    std::vector<Entry> entries_;
    size_t next_ = 0;  // where the walk is expected to ask next
};

// Evaluates a merkle branch: for each 32-byte branch hash in order, the
// running hash becomes SHA-256d(branch || hash) when the low bit of index is
// set, else SHA-256d(hash || branch); index then shifts right by one.
void branch_apply(uint8_t hash[32], const uint8_t* branch, size_t count, uint32_t index);

// Bounded read cursor over the AuxPoW section. Any read past the end, or any
// malformed field, sets `err`; once set, every further read fails too.
struct PcCursor {
    const uint8_t* p;
    size_t len;
    size_t pos;
    bool err;
};
// Compact size in its 1-, 3- or 5-byte form; the 9-byte form (prefix 0xff)
// is refused here. Returns 0 with err set on failure.
uint64_t pc_varint(PcCursor* c);

// ---- scrypt ---------------------------------------------------------------

// scrypt(password = salt = the 80-byte header, N = 1024, r = 1, p = 1,
// 32 bytes). Uses a per-thread 128 KiB work area that is reused across
// calls; if it cannot be allocated the output is 32 bytes of 0xff, which no
// target accepts.
void scrypt_r1p1(const uint8_t header[80], uint8_t out[32]);
// The same hash for `count` headers at once: out receives 32 bytes per header,
// in order. Independent headers run interleaved in vector lanes, which hides
// the latency of the Salsa20/8 chain; meant for walking runs of headers.
void scrypt_r1p1_batch(const uint8_t* const* headers, size_t count, uint8_t* out);

// The Salsa20/8 core in place: B = B + 8 rounds of Salsa20 over B (16 words,
// host order).
void salsa8(uint32_t B[16]);
// PBKDF2-HMAC-SHA256 with one iteration.
void pbkdf2_c1(const uint8_t* pass, size_t passlen, const uint8_t* salt, size_t saltlen,
               uint8_t* out, size_t outlen);
// General scrypt for cross-checks and published vectors: N a power of two
// >= 2 (at most 2^31), r >= 1, p >= 1, at most 256 MiB per work area. r = 1
// runs the vector core of scrypt_r1p1_batch with the p blocks as its lanes.
// Returns 1, or 0 for bad parameters or failed allocation.
int scrypt_generic(const uint8_t* pass, size_t passlen, const uint8_t* salt, size_t saltlen,
                   uint64_t N, uint32_t r, uint32_t p, uint8_t* out, size_t outlen);
// Hashes one call of the batch core runs together (1 without vector lanes).
size_t scrypt_batch_width();
// Which batch core runs ("avx512", "avx2", "sse2" or "portable"). The best
// one this CPU supports is picked on first use.
const char* scrypt_impl_name();
// Pins the batch core by name, so tests and benchmarks can exercise each one
// the CPU supports: 1, or 0 if unknown or unsupported here (nothing changes).
// A null name returns to the automatic choice.
int scrypt_force_impl(const char* name);
