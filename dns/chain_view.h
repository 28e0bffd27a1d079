// The zone plane's read-only window on the chain: who owns a name now, which
// block hash stands at a height, how high the local chain is, and since
// which height the current owner's ownership epoch runs.
//
// Two implementations fill the same ChainView record: one over the index
// database (dns_chain_*), and a file-based list for running the zone plane
// without a chain (sp_view_*).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ChainView {
    void* ctx = nullptr;
    // The name's current owner (NUL-terminated name), if owned.
    bool (*owner)(void* ctx, const char* name, uint8_t out[20]) = nullptr;
    // 1 and the block hash at `height`; 0 above the local tip; -1 unknown.
    int (*header)(void* ctx, uint32_t height, uint8_t out[32]) = nullptr;
    // Local chain height, 0 when unknown.
    uint32_t (*tip)(void* ctx) = nullptr;
    // Start height of the current owner's epoch, or -1. May be null.
    int64_t (*epoch)(void* ctx, const char* name) = nullptr;
    // Values that change whenever an owner answer may have changed (the data
    // behind the view was written, or the lease clock moved on to another
    // second); false when unknown. Lets readers reuse owner answers between
    // checks. May be null: then nothing may be reused.
    bool (*stamp)(void* ctx, int64_t out[3]) = nullptr;
    // Height from which epoch start heights are trusted; 0 disables.
    uint32_t a81_from = 0;
};

// Process-wide epoch trust height, copied into every view built afterwards.
void dns_chain_set_a81_from(uint32_t height);
uint32_t dns_chain_a81_from();

// ---- view over the index database ------------------------------------------

struct DnsChain;  // connection and its lazily prepared statements

// Opens read-only, falling back to read-write with create. Null (with
// "dns_chain: open %s: %s" on standard error) when both fail.
DnsChain* dns_chain_open(const char* path);
void dns_chain_close(DnsChain* c);
ChainView* dns_chain_oracle(ChainView* out, DnsChain* c);
// Tip and peer height from the meta table; outputs optional, 0 when absent.
void dns_chain_sync(DnsChain* c, int64_t* tip, int64_t* peer_height);
// Wall clock used to judge leases (Unix seconds). Null restores the system
// clock. Meant for tests.
void dns_chain_set_clock(DnsChain* c, int64_t (*now)(void* user), void* user);

// The record members of the index-database view (ctx is a DnsChain*).
uint32_t oc_tip(void* ctx);
bool oc_owner(void* ctx, const char* name, uint8_t out[20]);
int oc_header(void* ctx, uint32_t height, uint8_t out[32]);
int64_t oc_epoch(void* ctx, const char* name);
bool oc_stamp(void* ctx, int64_t out[3]);

// ---- file-based test view ----------------------------------------------------

struct SpTestView;

// Reads whitespace-separated "name owner-hex40" pairs; pairs that do not
// fit are skipped. Null with "view: cannot open %s" when unreadable.
SpTestView* sp_view_open_test(const char* path, uint32_t tip);
// "path:tip" as the test environment setting carries it (split at the last
// ':'; a missing or unparsable tip is 0).
SpTestView* sp_view_open_test_arg(const char* path_colon_tip);
bool sp_view_owner_of(const SpTestView* v, const char* name, size_t len, uint32_t height,
                      uint8_t out[20]);
bool sp_view_owner_now(const SpTestView* v, const char* name, uint8_t out[20]);
void sp_view_close(SpTestView* v);
// Fills the record: owner from the list, the fixed tip, synthetic block
// hashes at or below the tip, no epochs, a81_from 0.
ChainView* sp_view_oracle(ChainView* out, SpTestView* v);
// The synthetic block hash the test view reports for `height`.
void sp_view_test_hash(uint32_t height, uint8_t out[32]);
