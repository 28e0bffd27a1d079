// The lazy zone cache's tracker: which names a node in lazy mode holds, how
// fresh they are, which wait to be fetched, and when to let go of them.
//
// A node in lazy mode keeps only the zones its browser asked for. Readers
// (the resolver thread and the gateway's connection threads) ask
// dns_lazy_want before answering; a name without usable data is queued and
// fetched by the mesh thread, which reports the outcome with dns_lazy_done
// and drops evicted names from the zone store. Every call takes the one
// mutex of the tracker for its duration; nothing here touches the store.
//
// Lazy mode is off until dns_lazy_init succeeds: then dns_lazy_want answers
// "serve from the store" and dns_lazy_tracked "yes" for every name.
#pragma once

#include <cstddef>
#include <cstdint>

struct DnsLazyHooks;

struct DnsLazyConf {
    int max_names;          // names holding data
    int64_t max_bytes;      // bytes held by them in the store
    int ttl_s;              // how long fetched data counts as fresh
    int empty_ttl_s;        // the same after a fetch that found nothing
    int max_stale_s;        // longest use of data while it is refreshed
    int wait_ms;            // how long readers wait for a load
    int retry_s;            // delay before a failed name is fetched again
    char cache_dir[512];    // empty: beside the index database
};

struct DnsLazyStats {
    int64_t names_with_data;
    int64_t bytes_held;
    int64_t queued;
    int64_t loading;
    int64_t failed;
    int64_t ready;
    int64_t hits;
    int64_t misses;
    int64_t successes;
    int64_t failures;
    int64_t evictions;
    int64_t stale_serves;
};

// Answers of dns_lazy_want and dns_lazy_want_recheck.
constexpr int DNS_LAZY_LOADING = 1;
constexpr int DNS_LAZY_SERVE = 2;
constexpr int DNS_LAZY_FAILED = 3;

// Answers of dns_lazy_evict_one.
constexpr int DNS_LAZY_EVICT_NONE = 0;
constexpr int DNS_LAZY_EVICT_DATA = 1;    // the caller drops the name from the store
constexpr int DNS_LAZY_EVICT_EMPTY = 2;

constexpr size_t DNS_LAZY_NAME_MAX = 63;
constexpr int DNS_LAZY_QUEUE = 512;
constexpr uint64_t DNS_LAZY_SVC_BIT = 0x1000000;

void dns_lazy_conf_default(DnsLazyConf* out);
// Applies the cache's bounds to a configuration.
void dns_lazy_conf_clamp(DnsLazyConf* c);

// Applies (and clamps) the configuration, or the defaults for null, and
// allocates the table. Lazy mode is on when that succeeded; a second call
// starts over with an empty table.
bool dns_lazy_init(const DnsLazyConf* conf);
// Lazy mode off, table freed (tests, and the end of a process that wants
// its leak check clean).
void dns_lazy_shutdown();
int dns_lazy_enabled();
DnsLazyConf dns_lazy_conf();

// Marks the name used now and decides: DNS_LAZY_SERVE (serve from the store
// now), DNS_LAZY_LOADING (no usable data yet; the name is queued for fetch)
// or DNS_LAZY_FAILED (the last fetch failed and its retry time has not
// come). `age_s` (may be null) receives the age of the data held.
int dns_lazy_want(const char* name, int64_t* age_s);
// The same decision without counting hits and misses; for readers that
// waited and look again.
int dns_lazy_want_recheck(const char* name, int64_t* age_s);
// Forgets the name's data (unless it is loading): what the store holds
// belongs to a previous owner.
void dns_lazy_invalidate(const char* name);
// Queues the name unless it is loading or holds fresh data; true when queued.
bool dns_lazy_prefetch(const char* name);
// Whether the name has data or is loading (always true in full mode).
bool dns_lazy_tracked(const char* name);

// ---- the mesh thread's side ---------------------------------------------------

// The next queued name (its queued mark cleared); false when none.
bool dns_lazy_pop_request(char out[DNS_LAZY_NAME_MAX + 1]);
// Names waiting in the fetch queue.
int dns_lazy_queued();
void dns_lazy_begin(const char* name);
// A fetch ended. ok: the store's bytes for the name and whether it holds
// nothing. Returns whether the tracker holds data for the name afterwards
// (after a failure: data from an earlier fetch, still served while stale).
bool dns_lazy_done(const char* name, bool ok, int64_t bytes, bool empty);
// The store's bytes for a name that holds data changed.
void dns_lazy_bytes(const char* name, int64_t bytes);
// Records a name already in the store as held but stale (refreshed on its
// first use). False when the table has no room for it.
bool dns_lazy_adopt(const char* name, int64_t bytes);
// Evicts one entry when a limit is passed; the name goes to `out`.
int dns_lazy_evict_one(char out[DNS_LAZY_NAME_MAX + 1]);
void dns_lazy_stats(DnsLazyStats* out);

// Wakes the mesh thread so that queued names are fetched now rather than at
// its loop's next turn. Readers call it when they start to wait.
void dns_lazy_poke();
// Readable after a poke; the mesh thread polls it (-1 when lazy mode is off).
int dns_lazy_wake_fd();
// Empties the wake descriptor (the mesh thread, after it woke).
void dns_lazy_wake_drain();
// Advances whenever a fetch ends or an entry is forgotten: a reader that
// waits compares it with what it saw before looking again.
uint64_t dns_lazy_seq();
// Waits until dns_lazy_seq() differs from `seen` or max_ms passed.
void dns_lazy_wait_change(uint64_t seen, int max_ms);

// The tracker as the resolver and the gateway consult it.
const DnsLazyHooks* dns_lazy_hooks();

// Monotonic milliseconds for the tracker; null restores the system clock.
// For tests.
void dns_lazy_set_clock(int64_t (*mono_ms)(void* user), void* user);
// The index of a name in a table of `size` slots (a power of two). For tests.
uint32_t dns_lazy_slot(const char* name, uint32_t size);
// The table's size. For tests.
uint32_t dns_lazy_table_size();
