// Header proof: asks coin peers, one after another, for the headers from
// our index's tip to a snapshot's tip (getheaders with the snapshot hash as
// the stop) and walks them with the snapshot header walk. Proved when one
// peer delivers an unbroken run that ends exactly at the snapshot height
// with the snapshot's hash and holds at least `min_headers` headers.
//
// The index database is only read, and closed before the first connection.
// Every network wait honours idx_sync_stop.
#pragma once

#include <cstddef>
#include <cstdint>

// `peers`: null or "auto" (the database's best peers and the profile's
// seeds), or a comma list of "host" / "host:port". `tip_hex`: 64 hex digits
// in display order (the first pair is the hash's last byte). 1 proved, 0 not;
// `msg` always receives one line.
int idx_header_proof(const char* coin, const char* db_path, const char* peers, int64_t snap_height,
                     const char* tip_hex, int64_t min_headers, char* msg, size_t size);
