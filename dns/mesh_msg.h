// Zone gossip messages as they travel between nodes in the coin protocol's
// framing: the payloads of "hvzinv" (names with their zone digests),
// "hvzget" (a request for one name) and "hvzdat" (the operations held for
// one name). The chain-port server frames them; this file only builds and
// reads payloads.
//
// Decoders never trust a count or a length: every read is bounded by the
// payload, and a decode returns a MeshVerdict that says whether the message
// may be used and, when the sender broke a hard limit, the misbehaviour
// score and reason to report. Callers report `score` when it is non-zero,
// then handle the message only when `use` is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t MESH_NAME_MAX = 32;
constexpr uint64_t MESH_ZINV_MAX = 4096;        // entries a receiver accepts
constexpr size_t MESH_ZINV_RELAY_MAX = 63;      // entries a relay inventory carries
constexpr size_t MESH_ZINV_PAGE_MAX = 64;       // entries an anti-entropy page carries
constexpr uint64_t MESH_ZDAT_MAX = 64;          // operations per data message
constexpr size_t MESH_ZDAT_AREA = 16384;        // operation bytes (with varints) a sender packs
constexpr size_t MESH_OP_MAX = 8192;            // bytes of one operation
constexpr int MESH_SCORE_COUNT = 20;            // score for a count beyond the limit

struct MeshVerdict {
    bool use = false;             // handle the message
    int score = 0;                // > 0: report misbehaviour with `reason`
    const char* reason = nullptr;
};

// A name as carried on the wire: NUL-terminated, 1..32 characters, valid.
struct MeshName {
    char text[MESH_NAME_MAX + 1] = {};
    uint8_t len = 0;
};

struct MeshInvEntry {
    MeshName name;
    uint8_t digest[32] = {};
};

// One operation of a data message: a view into the payload.
struct MeshOpView {
    const uint8_t* bytes = nullptr;
    size_t len = 0;
};

struct MeshZdat {
    MeshName name;
    uint64_t count = 0;              // as announced by the sender
    std::vector<MeshOpView> ops;     // the operations that could be read
};

// ---- decoding ----------------------------------------------------------------

// Entries are read in order until one is malformed or runs past the payload;
// entries whose name breaks the name rule are skipped.
MeshVerdict dnsnet_zinv_decode(const uint8_t* p, size_t len, std::vector<MeshInvEntry>* out);
MeshVerdict dnsnet_zget_decode(const uint8_t* p, size_t len, MeshName* out);
// Operations are read until a length outside 1..8192 or one running past the
// payload; whether each parses is the caller's business.
MeshVerdict dnsnet_zdat_decode(const uint8_t* p, size_t len, MeshZdat* out);

// ---- encoding ----------------------------------------------------------------

// Names must be 1..32 characters; false (nothing written) otherwise.
bool dnsnet_zinv_encode(const MeshInvEntry* entries, size_t n, std::vector<uint8_t>* out);
bool dnsnet_zget_encode(const char* name, std::vector<uint8_t>* out);
// Packs operations in order while the operation area stays within 16384
// bytes and at most 64 are taken; returns how many were packed, or -1 for a
// bad name or an operation outside 1..8192 bytes.
int dnsnet_zdat_encode(const char* name, const MeshOpView* ops, size_t n, std::vector<uint8_t>* out);

// Copies a wire name after checking the length and the name rule.
bool dnsnet_name_set(MeshName* out, const char* name, size_t len);
