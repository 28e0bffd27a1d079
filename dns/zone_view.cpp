/*
 * Turns a name's rows in the zone store into DNS records and zone digests, and drops names whose
 * owner the chain view no longer reports. dns_state_zone walks rows with sp_state_iter and decodes
 * each put into a ZoneRecord slot of the caller's ZoneView. dns_state_digest_compute hashes the
 * floor, the clear's op_id and each row's op_id. dns_state_digest puts a process-wide slot table
 * in front of it; the store's change hook and data_version keep that table current, and nothing is
 * cached until dns_state_cache_attach has tied the table to the store. The sweep pages through
 * names and calls sp_state_drop_name for each one that has no owner.
 */
#include "dns/zone_view.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dns/zone_op.h"

// ---- records ------------------------------------------------------------------

namespace {

// Callback state for sp_state_iter; carries the view being filled.
struct ZoneFill {
    ZoneView* view;
};

// Row callback for dns_state_zone. Tombstones, and rows that fail to parse or break the record
// format, are skipped without stopping the walk; only a full view stops it. The record is built
// from the key and value inside the parsed operation, not from the row key passed in.
bool add_record(void* user, const uint8_t* key, size_t key_len, int op, uint32_t anchor,
                const uint8_t* blob, size_t blob_len) {
    (void)key;
    (void)key_len;
    (void)anchor;
    ZoneView* v = static_cast<ZoneFill*>(user)->view;
    // A full view returns false so sp_state_iter stops; at most ZONE_RECORDS_MAX records are kept.
    if (v->count >= ZONE_RECORDS_MAX) return false;
    if (op != ZONE_OP_PUT) return true;
    ZoneOp zop;
    if (!sp_state_op_parse(blob, blob_len, &zop)) return true;
    // The operation key is the label plus two type bytes, so 2..65 bytes. For example, "www"
    // followed by 0x00 0x01 gives label "www" and type 1.
    if (zop.key_len < 2 || zop.key_len > ZONE_LABEL_MAX + 2) return true;
    size_t p = 0;
    uint64_t ttl;
    // The value starts with the TTL varint, and p ends at the first rdata byte. A TTL that does
    // not fit 32 bits drops the row.
    if (!sp_rvar(zop.value, zop.value_len, &p, &ttl) || ttl > 0xFFFFFFFFull) return true;
    const size_t rdlen = zop.value_len - p;
    // rdlen is whatever follows the varint and must be 1..ZONE_RDATA_MAX, so it fits both the
    // rdata array and the uint16_t field.
    if (rdlen < 1 || rdlen > ZONE_RDATA_MAX) return true;
    ZoneRecord& r = v->recs[v->count++];
    const size_t label_len = zop.key_len - 2;
    std::memcpy(r.label, zop.key, label_len);
    r.label[label_len] = 0;
    // The type is the last two key bytes, big-endian.
    r.type = static_cast<uint16_t>(zop.key[label_len] << 8 | zop.key[label_len + 1]);
    r.ttl = static_cast<uint32_t>(ttl);
    r.rdlen = static_cast<uint16_t>(rdlen);
    std::memcpy(r.rdata, zop.value + p, rdlen);
    return true;
}

// Resets the view (only the fields that say what it holds; the record
// slots beyond `count` are never read) and copies a valid name.
bool view_begin(const char* name, ZoneView* out) {
    out->count = 0;
    out->name[0] = 0;
    if (name == nullptr) return false;
    const size_t len = std::strlen(name);
    if (!sp_name_valid(name, len)) return false;
    std::memcpy(out->name, name, len + 1);
    return true;
}

}  // namespace

// An invalid name gives 0 with an empty name field; a null store gives 0 with the name filled in.
// The iteration result is ignored, so the count covers only accepted puts.
int dns_state_zone(ZoneStore* s, const char* name, ZoneView* out) {
    if (out == nullptr) return 0;
    if (!view_begin(name, out) || s == nullptr) return 0;
    ZoneFill fill{out};
    sp_state_iter(s, name, add_record, &fill);
    return static_cast<int>(out->count);
}

int dns_state_zone_owned(ZoneStore* s, const char* name, const uint8_t owner[20], ZoneView* out) {
    if (out == nullptr) return 0;
    // A null owner or name skips the owner check; a null name then still yields an empty view
    // through dns_state_zone.
    if (owner != nullptr && name != nullptr) {
        // No row: nothing held, nobody to compare. A row that cannot be read
        // refuses, as another owner's would.
        uint8_t held[20];
        const int r = sp_state_owner_read(s, name, held);
        if (r < 0 || (r == 1 && std::memcmp(held, owner, 20) != 0)) {
            // Fills the name field (when valid) and leaves count at 0, so a refused view looks
            // like an empty zone for that name.
            view_begin(name, out);
            return 0;
        }
    }
    return dns_state_zone(s, name, out);
}

// Without a usable buffer, unknown codes give "" rather than "TYPE%u". With a buffer, the output
// is truncated to size; type 65 with size 16 gives "TYPE65".
const char* zone_type_name(uint16_t type, char* buf, size_t size) {
    const char* known = nullptr;
    switch (type) {
        case 1: known = "A"; break;
        case 2: known = "NS"; break;
        case 5: known = "CNAME"; break;
        case 12: known = "PTR"; break;
        case 15: known = "MX"; break;
        case 16: known = "TXT"; break;
        case 28: known = "AAAA"; break;
        case 33: known = "SRV"; break;
        case 44: known = "SSHFP"; break;
        case 52: known = "TLSA"; break;
        case 61: known = "OPENPGPKEY"; break;
        default: break;
    }
    if (buf == nullptr || size == 0) return known ? known : "";
    if (known)
        std::snprintf(buf, size, "%s", known);
    else
        std::snprintf(buf, size, "TYPE%u", static_cast<unsigned>(type));
    return buf;
}

// ---- digest -------------------------------------------------------------------

namespace {

// Bytes to be hashed: a 36-byte header (floor, clear op_id), then 32 bytes per row. Also counts
// the row ids added.
struct DigestInput {
    std::vector<uint8_t> bytes;
    size_t ids = 0;
};

// Adds the op_id of each row, put or tombstone. Rows that fail to parse add nothing and are not
// counted. Once 512 ids are in, the callback returns false and the walk stops, so at most
// ZONE_RECORDS_MAX ids are hashed.
bool add_row_id(void* user, const uint8_t*, size_t, int, uint32_t, const uint8_t* blob,
                size_t blob_len) {
    auto* in = static_cast<DigestInput*>(user);
    ZoneOp op;
    if (!sp_state_op_parse(blob, blob_len, &op)) return true;
    in->bytes.insert(in->bytes.end(), op.op_id, op.op_id + 32);
    return ++in->ids < ZONE_RECORDS_MAX;
}

}  // namespace

void dns_state_digest_compute(ZoneStore* s, const char* name, uint8_t out[32]) {
    DigestInput in;
    // Layout: the floor little-endian at bytes 0..3, the clear's op_id at 4..35, then the row ids.
    // A null store or name hashes 36 zero bytes. With floor 7, no clear and three rows, 36 + 96 =
    // 132 bytes are hashed.
    in.bytes.reserve(36 + 32 * 16);
    in.bytes.resize(36, 0);
    if (s != nullptr && name != nullptr) {
        sp_wle32(in.bytes.data(), sp_state_floor(s, name));
        std::vector<uint8_t> clear;
        ZoneOp op;
        // A missing or unparsable clear leaves those 32 bytes zero.
        if (sp_state_clear_get(s, name, &clear) && sp_state_op_parse(clear.data(), clear.size(), &op))
            std::memcpy(in.bytes.data() + 4, op.op_id, 32);
        sp_state_iter(s, name, add_row_id, &in);
    }
    sp_sha256(in.bytes.data(), in.bytes.size(), out);
}

namespace {

// There are 2^18 slots, and a name's slot is the low 18 bits of its tag. A different name landing
// in the same slot overwrites the entry.
constexpr size_t kSlots = size_t{1} << 18;

// One cached digest. A hit needs tag and check to match the name's probe and gen to equal the
// cache's current generation.
struct Slot {
    uint64_t tag;
    uint64_t check;
    uint32_t gen;
    uint8_t digest[32];
};

// Process-wide and owned by the mesh thread (see dns_state_cache_attach).
struct DigestCache {
    // Value-initialized, so every slot starts with gen 0. It stays null when allocation fails, and
    // digests are then computed uncached.
    std::unique_ptr<Slot[]> slots;
    uint32_t gen = 0;
    // The data_version seen at the last check; a different value means another connection wrote.
    int64_t data_version = -1;
    ZoneStore* store = nullptr;
    bool seeded = false;
    uint64_t seed1 = 0, seed2 = 0;
    uint64_t hits = 0, misses = 0, invalidations = 0, flushes = 0;
};

DigestCache g_cache;

void advance_gen() {
    // Generation 0 marks an invalidated slot, so it is never live.
    g_cache.gen = g_cache.gen == 0xFFFFFFFFu ? 1 : g_cache.gen + 1;
}

// Drops all cached digests at once by advancing the generation; stale slots keep their bytes but
// never match.
void flush() {
    advance_gen();
    g_cache.flushes++;
}

struct Probe {
    size_t slot;
    uint64_t tag;
    uint64_t check;
};

// Two separate hashes of the name, both keyed by the process seeds. state gives the slot and tag,
// a gives the check, so a hit requires both 64-bit values to agree.
Probe probe(const char* name) {
    uint64_t state = g_cache.seed1 ^ 0x14650fb0739d0383ull;
    uint64_t a = g_cache.seed2 ^ 0x84222325cbf29ce4ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) {
        state = (state ^ *p) * 0x100000001b3ull;
        a = (a + *p) * 0x9e3779b97f4a7c15ull;
        a ^= a >> 31;
    }
    Probe r;
    const uint64_t t = state ^ (state >> 29);
    // A zero t is mapped to tag 1, so a tag is never 0, the value of a value-initialized slot.
    if (t == 0) {
        r.slot = 1;
        r.tag = 1;
    } else {
        r.slot = static_cast<size_t>(t & (kSlots - 1));
        r.tag = t;
    }
    uint64_t d = (a ^ (a >> 33)) * 0xff51afd7ed558ccdull;
    r.check = d ^ (d >> 33);
    return r;
}

// Change hook on the attached store. A null name (a batch whose commit did not take effect) and an
// empty name (the store closing) both flush everything. A named change kills only that name's
// slot, and only when the slot holds that name; on a mismatch the name is not cached.
void cache_hook(void*, const char* name) {
    if (name == nullptr) {
        flush();
        return;
    }
    if (name[0] == 0) {  // the store is closing
        // With no store recorded, dns_state_digest computes uncached until the next attach.
        g_cache.store = nullptr;
        flush();
        return;
    }
    if (!g_cache.slots) return;
    const Probe pr = probe(name);
    Slot& sl = g_cache.slots[pr.slot];
    if (sl.tag == pr.tag && sl.check == pr.check) {
        sl.gen = 0;
        g_cache.invalidations++;
    }
}

// Seeds the probe hashes once per process. If getentropy fails it falls back to the time, the
// cache's address and the process id.
void seed_cache() {
    uint64_t seeds[2];
    if (getentropy(seeds, sizeof seeds) == 0) {
        g_cache.seed1 = seeds[0];
        g_cache.seed2 = seeds[1];
    } else {
        g_cache.seed1 = static_cast<uint64_t>(std::time(nullptr)) * 0x9e3779b97f4a7c15ull;
        g_cache.seed2 = reinterpret_cast<uintptr_t>(&g_cache) ^ static_cast<uint64_t>(getpid());
    }
    g_cache.seeded = true;
}

}  // namespace

// Moves the hook off any previous store, allocates and seeds once, records the current
// data_version and flushes, so no earlier entry can be served. Attaching null detaches the cache.
void dns_state_cache_attach(ZoneStore* s) {
    if (g_cache.store != nullptr && g_cache.store != s)
        sp_state_set_change_hook(g_cache.store, nullptr, nullptr);
    if (!g_cache.slots) g_cache.slots.reset(new (std::nothrow) Slot[kSlots]());
    if (!g_cache.seeded) seed_cache();
    g_cache.store = s;
    if (s != nullptr) {
        sp_state_set_change_hook(s, cache_hook, nullptr);
        g_cache.data_version = sp_state_data_version(s);
    }
    flush();
}

void dns_state_cache_stats(uint64_t* hits, uint64_t* misses, uint64_t* invalidations,
                           uint64_t* flushes) {
    if (hits) *hits = g_cache.hits;
    if (misses) *misses = g_cache.misses;
    if (invalidations) *invalidations = g_cache.invalidations;
    if (flushes) *flushes = g_cache.flushes;
}

void dns_state_digest(ZoneStore* s, const char* name, uint8_t out[32]) {
    // Computes uncached whenever the call is not for the attached store or the table is missing.
    if (s == nullptr || s != g_cache.store || !g_cache.slots || name == nullptr) {
        dns_state_digest_compute(s, name, out);
        return;
    }
    // Writes through other connections are only visible as a new
    // data_version: they may have touched any name.
    const int64_t dv = sp_state_data_version(s);
    // A version that cannot be read (-1) is recorded as is. The lookup then counts a miss,
    // computes uncached and stores nothing.
    if (dv < 0 || dv != g_cache.data_version) {
        g_cache.data_version = dv;
        flush();
    }
    if (dv < 0) {
        g_cache.misses++;
        dns_state_digest_compute(s, name, out);
        return;
    }
    const Probe pr = probe(name);
    Slot& sl = g_cache.slots[pr.slot];
    if (sl.gen == g_cache.gen && sl.tag == pr.tag && sl.check == pr.check) {
        g_cache.hits++;
        std::memcpy(out, sl.digest, 32);
        return;
    }
    g_cache.misses++;
    dns_state_digest_compute(s, name, out);
    // The miss overwrites the slot and evicts whatever name held it.
    sl.tag = pr.tag;
    sl.check = pr.check;
    sl.gen = g_cache.gen;
    std::memcpy(sl.digest, out, 32);
}

// ---- sweep --------------------------------------------------------------------

namespace {

// Copies each name so the page survives the drops made while walking it.
bool collect_name(void* user, const char* name) {
    static_cast<std::vector<std::string>*>(user)->emplace_back(name);
    return true;
}

}  // namespace

// Returns 0 for a null store, view or owner callback. Names for which view->owner returns false
// are dropped. Each read takes 256 names after the last name of the previous page, and grouping 16
// pages per step does not change the result. A page shorter than 256 ends the walk: 600 names read
// as 256, 256, 88.
int dns_state_sweep(ZoneStore* s, const ChainView* view, void (*dropped_fn)(const char* name)) {
    if (s == nullptr || view == nullptr || view->owner == nullptr) return 0;
    constexpr int kPage = 256;
    constexpr int kPagesPerStep = 4096 / kPage;
    std::string cursor;
    std::vector<std::string> page;
    int dropped = 0;
    bool end = false;
    while (!end) {
        for (int i = 0; i < kPagesPerStep && !end; i++) {
            page.clear();
            // The cursor is the last name seen, so dropping names already visited does not shift
            // the next page.
            sp_state_names_after(s, cursor.c_str(), kPage, collect_name, &page);
            for (const std::string& name : page) {
                uint8_t owner[20];
                if (!view->owner(view->ctx, name.c_str(), owner)) {
                    sp_state_drop_name(s, name.c_str());
                    dropped++;
                    if (dropped_fn) dropped_fn(name.c_str());
                }
            }
            if (static_cast<int>(page.size()) < kPage)
                end = true;
            else
                cursor = page.back();
        }
    }
    return dropped;
}
