// Registry fingerprints. Two 32-byte values let nodes, checkpoints and
// snapshots prove they hold the same registry without comparing tables:
//  - the state digest, one SHA-256 over a canonical serialisation with every
//    array visited in sorted order;
//  - the multiset commitment, a sum of secp256k1 points (one per element, one
//    sum per kind) that is independent of array order by construction.
// Both are pure functions of the registry passed in and may run on different
// registries from different threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct Registry;
struct NameRow;
struct CommitRecord;
struct MutationMark;

// Record serialisations shared by both fingerprints (little-endian).
constexpr size_t SM_NAME_RECORD_FIXED = 111;  // plus the name bytes
constexpr size_t SM_COMMIT_RECORD_SIZE = 52;
constexpr size_t SM_MARK_RECORD_SIZE = 28;
// Writes the record into `out` (room for 1 + 32 + 110 bytes) and returns its size.
size_t sm_name_record(const NameRow* row, uint8_t* out);
void sm_commit_record(const CommitRecord* c, uint8_t out[SM_COMMIT_RECORD_SIZE]);
void sm_mark_record(const MutationMark* m, uint8_t out[SM_MARK_RECORD_SIZE]);

void sm_state_digest(const Registry* r, uint8_t out[32]);
// The multiset commitment spreads its elements over up to one thread per
// core when the registry is large; the result does not depend on the split.
void sm_state_ecmh(const Registry* r, uint8_t out[32]);
// The same with a chosen number of threads (1: the caller's thread only;
// 0: as sm_state_ecmh chooses).
void sm_state_ecmh_threads(const Registry* r, uint8_t out[32], unsigned threads);

// The multiset commitment in pieces, for a caller that keeps it up to date
// element by element instead of summing the whole registry again: the
// curve point each element adds, the three per-kind sums (names,
// commitments, marks) and the commitment made from them. An element taken
// away adds its negated point. Sums and points are compressed points, or
// 33 zero bytes for the identity.
void sm_ecmh_name_point(const NameRow* row, uint8_t point[33]);
void sm_ecmh_commit_point(const CommitRecord* c, uint8_t point[33]);
void sm_ecmh_mark_point(const MutationMark* m, uint8_t point[33]);
// -P for P (the identity stays the identity).
void sm_ecmh_negate(uint8_t point[33]);
// The per-kind sums of a whole registry (threads as sm_state_ecmh chooses).
void sm_state_ecmh_sums(const Registry* r, uint8_t sums[3][33]);
// The commitment of a registry whose per-kind sums are `sums`.
void sm_ecmh_from_sums(const uint8_t sums[3][33], uint8_t out[32]);

// Writes "state_digest <hex>\nstate_ecmh   <hex>\n" (bytes in order, lower
// case) to `out`; callers choose the stream.
void print_digest(const Registry* r, FILE* out);
// 64 lower-case hex digits of 32 bytes in order, plus the terminating zero.
void sm_hex32(const uint8_t in[32], char out[65]);

// Multiset hash over secp256k1. An accumulator is a compressed point
// (33 bytes) or the identity, written as 33 zero bytes.
void secp_ecmh_identity(uint8_t acc[33]);
// Maps a message to a curve point: the first counter c = 0, 1, ... for which
// 0x02 || (SHA-256("ECMHh2c1" || msg || c as u32 LE) mod p) is a valid
// compressed point. Writes the point and, when wanted, the counter.
void secp_ecmh_hash(const uint8_t* msg, size_t len, uint8_t point[33], uint32_t* counter);
// acc += point (either may be the identity). Returns 1, or 0 when either
// value is neither the identity nor a valid compressed point (acc unchanged).
int secp_ecmh_add(uint8_t acc[33], const uint8_t point[33]);
