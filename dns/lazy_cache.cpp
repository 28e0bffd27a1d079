/*
 * Tracks lazy-mode names in one process-wide Tracker: an open-addressing table of Entry records
 * (linear probing, power-of-two size, never more than half full), a fixed ring of names waiting to
 * be fetched, running totals, an eventfd that wakes the fetching side, and a sequence number with
 * a condition variable for readers that wait. Readers go through decide, which inserts the name,
 * serves fresh data or stale data within max_stale_s, and queues a fetch otherwise. The fetching
 * side pops names, reports each outcome with dns_lazy_done (which bumps the sequence and wakes
 * waiters) and calls dns_lazy_evict_one while a limit is passed. Every public call except
 * dns_lazy_seq holds the tracker mutex, and each change to an entry also updates with_data, bytes,
 * n_queued and by_state.
 */
#include "dns/lazy_cache.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "dns/resolver.h"
#include "platform/platform.h"

namespace {

// by_state counts entries per value, so state changes go through set_state, find_or_insert or
// erase to keep those counts right.
enum : uint8_t { ST_ABSENT = 0, ST_LOADING = 1, ST_READY = 2, ST_FAILED = 3 };

// One table slot: used marks it occupied, queued means a copy of the name sits in the ring and has
// not been popped, and has_data and bytes are mirrored in the tracker's with_data and bytes
// totals.
struct Entry {
    char name[DNS_LAZY_NAME_MAX + 1];
    uint8_t used;
    uint8_t state;
    uint8_t has_data;
    uint8_t last_empty;
    uint8_t queued;
    int64_t loaded_at;    // ms
    int64_t last_use;     // ms
    int64_t retry_after;  // ms, for a failed name
    int64_t bytes;        // what the store holds for the name
};

// mask is the table size minus one; the ring holds q_count names starting at q_head; seq advances
// on each bump so waiters can tell a change happened.
struct Tracker {
    std::mutex mu;
    std::condition_variable changed;
    bool on = false;
    DnsLazyConf conf{};
    std::vector<Entry> table;
    uint32_t mask = 0;
    uint32_t used = 0;
    char queue[DNS_LAZY_QUEUE][DNS_LAZY_NAME_MAX + 1];
    int q_head = 0, q_count = 0;
    int64_t with_data = 0, bytes = 0, n_queued = 0;
    int64_t by_state[4] = {};
    int64_t hits = 0, misses = 0, successes = 0, failures = 0, evictions = 0, stale = 0;
    int wake_fd = -1;
    std::atomic<uint64_t> seq{0};
    int64_t (*clock)(void*) = nullptr;
    void* clock_user = nullptr;
};

Tracker& T() {
    // Never destroyed: readers on other threads may still ask while the
    // process ends.
    static Tracker* t = new Tracker;
    return *t;
}

int64_t now_ms(const Tracker& t) { return t.clock ? t.clock(t.clock_user) : platform_mono_ms(); }

// FNV-1a over the name's bytes, then a shift-multiply-shift finish; callers keep only the low bits
// (hash & mask) as the home slot.
uint32_t hash_name(const char* name) {
    uint32_t h = 0x811c9dc5u;
    for (const char* p = name; *p; p++) {
        h ^= static_cast<uint8_t>(*p);
        h *= 16777619u;
    }
    uint32_t x = (h ^ (h >> 15)) * 739982445u;
    return x ^ (x >> 12);
}

// 1 to 63 characters, so the name plus its terminator fits Entry::name.
bool usable_name(const char* name) {
    if (name == nullptr) return false;
    const size_t n = std::strlen(name);
    return n >= 1 && n <= DNS_LAZY_NAME_MAX;
}

// Probes linearly from the home slot until the name or an empty slot; an empty slot always exists
// because the table is never more than half full.
Entry* find(Tracker& t, const char* name) {
    if (t.table.empty()) return nullptr;
    for (uint32_t i = hash_name(name) & t.mask;; i = (i + 1) & t.mask) {
        Entry& e = t.table[i];
        if (!e.used) return nullptr;
        if (std::strcmp(e.name, name) == 0) return &e;
    }
}

void set_state(Tracker& t, Entry* e, uint8_t st) {
    t.by_state[e->state]--;
    e->state = st;
    t.by_state[st]++;
}

// An existing name is returned even when the table is at its limit; only new names are refused,
// which callers treat as "no room".
Entry* find_or_insert(Tracker& t, const char* name) {
    if (t.table.empty() || !usable_name(name)) return nullptr;
    uint32_t i = hash_name(name) & t.mask;
    for (;; i = (i + 1) & t.mask) {
        Entry& e = t.table[i];
        if (!e.used) break;
        if (std::strcmp(e.name, name) == 0) return &e;
    }
    // Half full at most: with 256 slots the 128th name is the last one accepted, and every probe
    // chain still ends at an empty slot.
    if (static_cast<uint64_t>(t.used) * 2 >= t.table.size()) return nullptr;
    Entry& e = t.table[i];
    e = Entry{};
    // Entry{} zeroed the name and usable_name capped it at 63 characters, so the copy stays
    // terminated.
    std::strncpy(e.name, name, DNS_LAZY_NAME_MAX);
    e.used = 1;
    e.state = ST_ABSENT;
    t.by_state[ST_ABSENT]++;
    t.used++;
    return &e;
}

// Keeps the totals in step; the entry's state is left for the caller to set.
void drop_data(Tracker& t, Entry* e) {
    if (e->has_data) {
        t.with_data--;
        t.bytes -= e->bytes;
    }
    e->has_data = 0;
    e->bytes = 0;
    e->last_empty = 0;
}

// Removes an entry and shifts the entries after it back, so that every
// remaining name is still found from its home slot.
void erase(Tracker& t, Entry* victim) {
    drop_data(t, victim);
    if (victim->queued) t.n_queued--;
    t.by_state[victim->state]--;
    uint32_t i = static_cast<uint32_t>(victim - t.table.data());
    t.table[i].used = 0;
    t.used--;
    // Backward-shift deletion, ending at the first empty slot. Example with mask 7: after emptying
    // slot 3, an entry at slot 5 with home 4 stays, while one with home 2 moves into slot 3, and
    // the scan goes on from 5. Moved entries keep their counts; only the victim was counted out
    // above.
    for (uint32_t j = (i + 1) & t.mask; t.table[j].used; j = (j + 1) & t.mask) {
        const uint32_t home = hash_name(t.table[j].name) & t.mask;
        // Move j back to i unless its home lies cyclically in (i, j].
        const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (stays) continue;
        t.table[i] = t.table[j];
        t.table[j].used = 0;
        i = j;
    }
}

// With the defaults a fetch that found nothing stays fresh for 60000 ms, any other fetch for
// 300000 ms.
int64_t ttl_ms(const Tracker& t, const Entry* e) {
    return static_cast<int64_t>(e->last_empty ? t.conf.empty_ttl_s : t.conf.ttl_s) * 1000;
}

// A name already queued is not copied again; when the ring of 512 is full the name stays unqueued
// and false is returned.
bool enqueue(Tracker& t, Entry* e) {
    if (e->queued) return true;
    if (t.q_count == DNS_LAZY_QUEUE) return false;
    std::memcpy(t.queue[(t.q_head + t.q_count) % DNS_LAZY_QUEUE], e->name, sizeof e->name);
    t.q_count++;
    e->queued = 1;
    t.n_queued++;
    return true;
}

// Callers hold mu, so a waiter's predicate cannot miss the increment between its check and its
// wait.
void bump(Tracker& t) {
    t.seq.fetch_add(1);
    t.changed.notify_all();
}

// Example with the defaults: data loaded 400 s ago has age 400000 > 300000, so the name is queued
// and set LOADING, yet 400000 < 86400000, so it is still served and counted as both a hit and a
// stale serve. A name that is loading but already popped is queued again, and dns_lazy_done clears
// that mark. When the table has no room the answer is LOADING and nothing is queued.
int decide(Tracker& t, const char* name, int64_t* age_s, bool count) {
    if (age_s) *age_s = 0;
    if (!t.on) return DNS_LAZY_SERVE;
    const int64_t now = now_ms(t);
    Entry* e = find_or_insert(t, name);
    if (e == nullptr) {
        if (count) t.misses++;
        return DNS_LAZY_LOADING;
    }
    e->last_use = now;
    const int64_t age = e->has_data ? now - e->loaded_at : 0;
    if (age_s) *age_s = age / 1000;
    if (e->state == ST_READY && e->has_data && age <= ttl_ms(t, e)) {
        if (count) t.hits++;
        return DNS_LAZY_SERVE;
    }
    const bool waits_retry = e->state == ST_FAILED && now < e->retry_after;
    // A name only counts as loading while a fetch is on its way: when the
    // queue is full it stays as it was and the next lookup tries again.
    if (!waits_retry && enqueue(t, e)) set_state(t, e, ST_LOADING);
    if (e->has_data && age < static_cast<int64_t>(t.conf.max_stale_s) * 1000) {
        if (count) {
            t.hits++;
            if (age > ttl_ms(t, e)) t.stale++;
        }
        return DNS_LAZY_SERVE;
    }
    if (count) t.misses++;
    return e->state == ST_FAILED ? DNS_LAZY_FAILED : DNS_LAZY_LOADING;
}

// Acts only when more names hold data than max_names, more bytes are held than max_bytes, or the
// table is within 8 slots of half full (8192 slots: from 4092 entries on). Entries without data go
// before entries with data, least recently used first; loading or queued entries are never chosen.
int evict_one(Tracker& t, char* out) {
    if (!t.on) return DNS_LAZY_EVICT_NONE;
    if (t.with_data <= t.conf.max_names && t.bytes <= t.conf.max_bytes &&
        static_cast<uint64_t>(t.used) * 2 + 8 < t.table.size())
        return DNS_LAZY_EVICT_NONE;
    Entry* empty_v = nullptr;
    Entry* data_v = nullptr;
    for (Entry& e : t.table) {
        if (!e.used || e.state == ST_LOADING || e.queued) continue;
        Entry*& v = e.has_data ? data_v : empty_v;
        if (v == nullptr || e.last_use < v->last_use) v = &e;
    }
    Entry* v = empty_v ? empty_v : data_v;
    if (v == nullptr) return DNS_LAZY_EVICT_NONE;
    const bool had = v->has_data;
    // Copied before erase, which may move another entry into this slot.
    std::memcpy(out, v->name, DNS_LAZY_NAME_MAX + 1);
    erase(t, v);
    t.evictions++;
    bump(t);
    return had ? DNS_LAZY_EVICT_DATA : DNS_LAZY_EVICT_EMPTY;
}

}  // namespace

void dns_lazy_conf_default(DnsLazyConf* out) {
    std::memset(out, 0, sizeof *out);
    out->max_names = 2048;
    out->max_bytes = 8LL * 1048576;
    out->ttl_s = 300;
    out->empty_ttl_s = 60;
    out->max_stale_s = 86400;
    out->wait_ms = 3000;
    out->retry_s = 5;
}

// Only lower bounds for most fields; max_stale_s is raised to at least ttl_s, and cache_dir is
// forced to end in a terminator.
void dns_lazy_conf_clamp(DnsLazyConf* c) {
    if (c->max_names < 16) c->max_names = 16;
    if (c->max_names > 1048576) c->max_names = 1048576;
    if (c->max_bytes < 65536) c->max_bytes = 65536;
    if (c->ttl_s < 1) c->ttl_s = 1;
    if (c->empty_ttl_s < 1) c->empty_ttl_s = 1;
    if (c->max_stale_s < c->ttl_s) c->max_stale_s = c->ttl_s;
    if (c->wait_ms < 0) c->wait_ms = 0;
    if (c->wait_ms > 9000) c->wait_ms = 9000;
    if (c->retry_s < 1) c->retry_s = 1;
    c->cache_dir[sizeof c->cache_dir - 1] = 0;
}

// Table size is the smallest power of two that is at least 256 and at least 4 × max_names: 16
// names give 256 slots, 2048 give 8192. Lazy mode stays off during the rebuild and remains off if
// the allocation fails.
bool dns_lazy_init(const DnsLazyConf* conf) {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    if (conf)
        t.conf = *conf;
    else
        dns_lazy_conf_default(&t.conf);
    dns_lazy_conf_clamp(&t.conf);
    uint64_t size = 256;
    while (size < 4ull * static_cast<uint64_t>(t.conf.max_names)) size <<= 1;
    t.on = false;
    t.table.clear();
    try {
        t.table.assign(size, Entry{});
    } catch (const std::bad_alloc&) {
        t.table.clear();
        t.table.shrink_to_fit();
        return false;
    }
    t.mask = static_cast<uint32_t>(size - 1);
    t.used = 0;
    t.q_head = t.q_count = 0;
    t.with_data = t.bytes = t.n_queued = 0;
    for (int64_t& n : t.by_state) n = 0;
    t.hits = t.misses = t.successes = t.failures = t.evictions = t.stale = 0;
    // The eventfd is created once and kept across re-inits; if creation fails wake_fd stays -1 and
    // poke and drain do nothing.
    if (t.wake_fd < 0) t.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    t.on = true;
    bump(t);
    return true;
}

// Counters such as hits are not reset here, and the clock override is kept.
void dns_lazy_shutdown() {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    t.on = false;
    t.table.clear();
    t.table.shrink_to_fit();
    t.used = 0;
    t.q_count = 0;
    t.with_data = t.bytes = t.n_queued = 0;
    for (int64_t& n : t.by_state) n = 0;
    if (t.wake_fd >= 0) ::close(t.wake_fd);
    t.wake_fd = -1;
    bump(t);
}

int dns_lazy_enabled() {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    return t.on ? 1 : 0;
}

// While off, the defaults are reported rather than the last applied configuration.
DnsLazyConf dns_lazy_conf() {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.on) {
        DnsLazyConf c;
        dns_lazy_conf_default(&c);
        return c;
    }
    return t.conf;
}

int dns_lazy_want(const char* name, int64_t* age_s) {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    return decide(t, name, age_s, true);
}

int dns_lazy_want_recheck(const char* name, int64_t* age_s) {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    return decide(t, name, age_s, false);
}

// The entry stays in the table with state ABSENT, so the next want queues a fresh fetch; a loading
// name is left alone because its fetch will replace the data.
void dns_lazy_invalidate(const char* name) {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.on || !usable_name(name)) return;
    Entry* e = find(t, name);
    if (e == nullptr || e->state == ST_LOADING) return;
    drop_data(t, e);
    set_state(t, e, ST_ABSENT);
    bump(t);
}

// Unlike decide, this leaves last_use unchanged and does not check retry_after of a failed name.
bool dns_lazy_prefetch(const char* name) {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.on) return false;
    Entry* e = find_or_insert(t, name);
    if (e == nullptr || e->state == ST_LOADING) return false;
    if (e->has_data && now_ms(t) - e->loaded_at <= ttl_ms(t, e)) return false;
    if (!enqueue(t, e)) return false;
    set_state(t, e, ST_LOADING);
    return true;
}

// A name that is absent, or failed without earlier data, counts as untracked.
bool dns_lazy_tracked(const char* name) {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.on) return true;
    if (!usable_name(name)) return false;
    const Entry* e = find(t, name);
    return e && (e->has_data || e->state == ST_LOADING);
}

// The ring can still hold copies whose mark dns_lazy_done already cleared; they are skipped so
// that each name is handed out once per queueing.
bool dns_lazy_pop_request(char out[DNS_LAZY_NAME_MAX + 1]) {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    while (t.q_count > 0) {
        char name[DNS_LAZY_NAME_MAX + 1];
        std::memcpy(name, t.queue[t.q_head], sizeof name);
        t.q_head = (t.q_head + 1) % DNS_LAZY_QUEUE;
        t.q_count--;
        Entry* e = find(t, name);
        if (e == nullptr || !e->queued) continue;
        e->queued = 0;
        t.n_queued--;
        std::memcpy(out, name, sizeof name);
        return true;
    }
    return false;
}

int dns_lazy_queued() {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    return static_cast<int>(t.n_queued);
}

// Sets LOADING without queueing, for a fetch started outside the ring; an unknown name gets an
// entry if there is room.
void dns_lazy_begin(const char* name) {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.on) return;
    if (Entry* e = find_or_insert(t, name)) set_state(t, e, ST_LOADING);
}

// A failure keeps any earlier data, so stale serving goes on; retry_after holds the name for
// retry_s (5 s by default) before a want queues it again.
bool dns_lazy_done(const char* name, bool ok, int64_t bytes, bool empty) {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.on) return false;
    Entry* e = find_or_insert(t, name);
    if (e == nullptr) return false;
    const int64_t now = now_ms(t);
    // A lookup made while the fetch ran asked for what it just brought.
    if (e->queued) {
        e->queued = 0;
        t.n_queued--;
    }
    if (ok) {
        if (!e->has_data) t.with_data++;
        // Adjusts the total by the difference: 1000 bytes held before and 1500 now add 500.
        t.bytes += bytes - (e->has_data ? e->bytes : 0);
        e->has_data = 1;
        e->bytes = bytes;
        e->loaded_at = now;
        e->last_empty = empty ? 1 : 0;
        set_state(t, e, ST_READY);
        t.successes++;
    } else {
        e->retry_after = now + static_cast<int64_t>(t.conf.retry_s) * 1000;
        set_state(t, e, ST_FAILED);
        t.failures++;
    }
    bump(t);
    return e->has_data != 0;
}

// Only names already holding data are updated; others are ignored.
void dns_lazy_bytes(const char* name, int64_t bytes) {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.on || !usable_name(name)) return;
    Entry* e = find(t, name);
    if (e == nullptr || !e->has_data) return;
    t.bytes += bytes - e->bytes;
    e->bytes = bytes;
}

bool dns_lazy_adopt(const char* name, int64_t bytes) {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.on) return false;
    Entry* e = find_or_insert(t, name);
    if (e == nullptr) return false;
    if (!e->has_data) t.with_data++;
    t.bytes += bytes - (e->has_data ? e->bytes : 0);
    e->has_data = 1;
    e->bytes = bytes;
    e->last_empty = 0;
    // last_use 0 makes adopted names the first eviction choice among entries with data until they
    // are used.
    e->last_use = 0;
    // Stale at once: its first use refreshes it from peers.
    e->loaded_at = now_ms(t) - static_cast<int64_t>(t.conf.ttl_s) * 1000 - 1000;
    set_state(t, e, ST_READY);
    return true;
}

int dns_lazy_evict_one(char out[DNS_LAZY_NAME_MAX + 1]) {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    return evict_one(t, out);
}

void dns_lazy_stats(DnsLazyStats* out) {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    *out = DnsLazyStats{};
    out->names_with_data = t.with_data;
    out->bytes_held = t.bytes;
    out->queued = t.n_queued;
    out->loading = t.by_state[ST_LOADING];
    out->failed = t.by_state[ST_FAILED];
    out->ready = t.by_state[ST_READY];
    out->hits = t.hits;
    out->misses = t.misses;
    out->successes = t.successes;
    out->failures = t.failures;
    out->evictions = t.evictions;
    out->stale_serves = t.stale;
}

// The write happens under mu, so it cannot meet a descriptor closed by dns_lazy_shutdown.
void dns_lazy_poke() {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    if (t.wake_fd < 0) return;
    const uint64_t one = 1;
    // A full counter already means "wake up".
    (void)!::write(t.wake_fd, &one, sizeof one);
}

int dns_lazy_wake_fd() {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    return t.on ? t.wake_fd : -1;
}

// Without EFD_SEMAPHORE a single read resets the eventfd counter to zero, however many pokes came
// before.
void dns_lazy_wake_drain() {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    if (t.wake_fd < 0) return;
    uint64_t v;
    (void)!::read(t.wake_fd, &v, sizeof v);
}

// Reads the atomic without the mutex, so readers can note it cheaply before they wait.
uint64_t dns_lazy_seq() { return T().seq.load(); }

// The predicate is checked under mu before any wait, so a change already made returns at once;
// max_ms of zero or less checks once and does not wait. A timeout also returns, and the caller
// looks again.
void dns_lazy_wait_change(uint64_t seen, int max_ms) {
    Tracker& t = T();
    std::unique_lock<std::mutex> lk(t.mu);
    t.changed.wait_for(lk, std::chrono::milliseconds(max_ms > 0 ? max_ms : 0),
                       [&] { return t.seq.load() != seen; });
}

// Built once by a static initializer; each adapter ignores the user pointer and calls the matching
// public function.
const DnsLazyHooks* dns_lazy_hooks() {
    static const DnsLazyHooks hooks = [] {
        DnsLazyHooks h;
        h.enabled = [](void*) { return dns_lazy_enabled(); };
        h.want = [](void*, const char* name, int64_t* age) { return dns_lazy_want(name, age); };
        h.want_recheck = [](void*, const char* name, int64_t* age) { return dns_lazy_want_recheck(name, age); };
        h.invalidate = [](void*, const char* name) { dns_lazy_invalidate(name); };
        h.poke = [](void*) { dns_lazy_poke(); };
        h.seq = [](void*) { return dns_lazy_seq(); };
        h.wait = [](void*, uint64_t seen, int max_ms) { dns_lazy_wait_change(seen, max_ms); };
        return h;
    }();
    return &hooks;
}

// now_ms uses platform_mono_ms while mono_ms is null.
void dns_lazy_set_clock(int64_t (*mono_ms)(void*), void* user) {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    t.clock = mono_ms;
    t.clock_user = user;
}

// A null name is hashed as the empty string; size must be a power of two for the mask to match the
// home slot that find uses in a table of that size.
uint32_t dns_lazy_slot(const char* name, uint32_t size) { return hash_name(name ? name : "") & (size - 1); }

uint32_t dns_lazy_table_size() {
    Tracker& t = T();
    std::lock_guard<std::mutex> lk(t.mu);
    return static_cast<uint32_t>(t.table.size());
}
