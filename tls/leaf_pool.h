// Single-use P-256 keys for the gateway's leaves, made ahead of time.
//
// Every browser connection still gets a key of its own and a leaf of its own;
// only the slow part of a mint moves off the handshake: a small bounded pool
// of leaf blanks (a fresh key with the part of its certificate that does not
// depend on the name, see ca_leaf_blank) is kept, and a handshake takes one
// out and finishes it for the name asked for. A background thread fills the
// pool at start and after bursts; in steady use each taker puts one back
// after its connection (leaf_pool_top_up). A blank
// leaves the pool exactly once (ownership moves to the taker), so no key ever
// signs two leaves. When the pool is empty (a burst, or a machine too busy for
// the refill thread) the taker makes its own blank, as before the pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tls/ca.h"

constexpr size_t LEAF_POOL_DEFAULT = 8;  // one per connection the gateway serves at once

struct LeafKeyPool;

// Starts the refill thread for a pool of `capacity` blanks (at least 1) under
// `root_cert`, which must outlive the pool. Null when the thread cannot start.
LeafKeyPool* leaf_pool_start(X509* root_cert, size_t capacity = LEAF_POOL_DEFAULT);
// Stops the refill thread and frees the blanks that were never taken. Null is
// ignored.
void leaf_pool_stop(LeafKeyPool* pool);

// A blank of the caller's own under `root_cert` (the pool's root): from the
// pool, or made on the spot when the pool is empty or null. Empty members
// only when making one fails. Wakes the refill thread only when the pool
// falls below half (takes outrun the top-ups).
CaLeafBlank leaf_pool_take(LeafKeyPool* pool, X509* root_cert);
// Makes one blank for the pool on the caller's thread when the pool has
// room. A taker calls it once its connection is served: the blank it took is
// replaced by a thread that is done with its work, instead of a thread woken
// in the middle of the next handshake (OpenSSL work on two threads at once
// slows both, and the wake-up itself costs). Null is ignored.
void leaf_pool_top_up(LeafKeyPool* pool);

struct LeafPoolStats {
    uint64_t made = 0;         // blanks made for the pool (refill thread and top-ups)
    uint64_t handed = 0;       // blanks handed out of the pool
    uint64_t made_inline = 0;  // blanks made by takers that found the pool empty
    size_t ready = 0;          // blanks waiting now
};
LeafPoolStats leaf_pool_stats(LeafKeyPool* pool);
