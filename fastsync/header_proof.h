// Header proof: asks coin peers, one after another, for the headers from
// our index's tip to a snapshot's tip (getheaders with the snapshot hash as
// the stop) and walks them with the snapshot header walk. Proved when peers
// in two different address groups (IPv4 /16, IPv6 /32) each deliver an
// unbroken run that ends exactly at the snapshot height with the snapshot's
// hash and holds at least `min_headers` headers: one operator alone, or
// one network in the middle, cannot prove a tip.
//
// The whole proof is bounded: a slack (IDX_PROOF_SLACK_MS) plus the headers
// of two runs at a least rate of IDX_PROOF_MIN_HEADERS_PER_S; a peer that
// answers just often enough to dodge every read time-out runs into it.
//
// The index database is only read, and closed before the first connection.
// Every network wait honours idx_sync_stop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr int64_t IDX_PROOF_MIN_HEADERS_PER_S = 200;
// The slack of the proof's time bound, in milliseconds (120,000). Tests
// shorten it; nothing else changes it.
extern std::atomic<int64_t> idx_proof_slack_ms;
// The proof's time bound for a run of `headers` headers, in milliseconds.
int64_t idx_proof_bound_ms(int64_t headers);

// `peers`: null or "auto" (the database's best peers and the profile's
// seeds), or a comma list of "host" / "host:port". `tip_hex`: 64 hex digits
// in display order (the first pair is the hash's last byte). 1 proved, 0 not;
// `msg` always receives one line.
int idx_header_proof(const char* coin, const char* db_path, const char* peers, int64_t snap_height,
                     const char* tip_hex, int64_t min_headers, char* msg, size_t size);
