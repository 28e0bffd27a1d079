// The sync pass's building blocks: block validation against the index,
// branch weighing, the getblocks locator, peer-entry parsing, the peer-height
// cell and the view of the chain-port server's connections.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chain/codec.h"
#include "chain/coins.h"
#include "chain/pow.h"
#include "indexer/index_db.h"
#include "indexer/net.h"
#include "indexer/sync.h"

namespace {

// Reads a little-endian 32-bit field; branch_weigh uses it for a header's bits at offset 72 and
// its time at offset 68.
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A zero pow_limit marks a profile whose blocks and headers skip the proof-of-work, difficulty and
// median-time checks; only their shape is checked.
bool has_pow(const CoinProfile* coin) { return coin->pow_limit != 0; }

// Bits and time of the block at `h`, from the index or, at the start block,
// from the profile's stored values. 1 when known.
int hdr_at(IndexDb* db, const CoinProfile* coin, int64_t h, int64_t* time, uint32_t* bits) {
    // The index wins. The profile's stored bits and time are used only for the start block itself.
    // For any other unknown height it returns 0 and leaves both outputs untouched.
    int64_t t = 0;
    uint32_t b = 0;
    if (idx_db_block_hdr(db, h, &t, &b)) {
        *time = t;
        *bits = b;
        return 1;
    }
    if (h == coin->start_height) {
        *time = coin->start_time;
        *bits = coin->start_bits;
        return 1;
    }
    return 0;
}

// Time of the block at `h` (0 when unknown).
int64_t time_at(IndexDb* db, const CoinProfile* coin, int64_t h) {
    int64_t t = 0;
    uint32_t b = 0;
    if (hdr_at(db, coin, h, &t, &b)) return t;
    // The block just below the start block has only a stored time and no bits, so hdr_at cannot
    // supply it.
    if (h == coin->start_height - 1) return coin->time_before_start;
    return 0;
}

}  // namespace

// ---- block validation ----------------------------------------------------------

int block_validate(IndexDb* db, const CoinProfile* coin, int64_t height, const uint8_t* raw,
                   size_t len, char err[128], const PowVerdict* pow) {
    // Cleared first, so a valid block leaves an empty reason.
    err[0] = '\0';
    if (!coin || !raw) {
        std::snprintf(err, 128, "unparseable");
        return 0;
    }
    ParsedBlock pb;
    if (!idx_parse_block(raw, len, &pb, nullptr, nullptr)) {
        std::snprintf(err, 128, "unparseable");
        return 0;
    }
    if (!pb.merkle_valid) {
        std::snprintf(err, 128, "tx merkle mismatch");
        return 0;
    }
    // Test networks carry no proof-of-work limit: any difficulty and any
    // timestamp is acceptable there, but the block must still be well formed.
    if (!has_pow(coin)) return 1;

    char why[128] = {};
    int pow_ok;
    if (pow) {
        pow_ok = pow->ok;
        if (!pow_ok) std::snprintf(why, sizeof why, "%s", pow->msg);
    } else {
        // Without a verdict run ahead, the check runs here. It may leave `why` empty, hence the
        // "proof of work" fallback below.
        pow_ok = idx_pow_check(raw, len, &coin->pow_limit, why, sizeof why);
    }
    if (!pow_ok) {
        std::snprintf(err, 128, "%s", why[0] ? why : "proof of work");
        return 0;
    }

    int64_t prev_time = 0, prev_prev_time = 0;
    uint32_t prev_bits = 0;
    // The outputs stay 0 when a height is unknown, and the guard below then skips the Digishield
    // check. For example, at start_height+1 the parent comes from the profile's start values and
    // the grandparent from time_before_start; if that time is 0, no difficulty is enforced.
    hdr_at(db, coin, height - 1, &prev_time, &prev_bits);
    prev_prev_time = time_at(db, coin, height - 2);
    if (prev_bits && prev_time && prev_prev_time) {
        const uint32_t want = idx_pow_next_bits(prev_bits, prev_time, prev_prev_time, coin->pow_limit);
        if (pb.bits != want) {
            std::snprintf(err, 128, "nBits 0x%08x != Digishield-expected 0x%08x", pb.bits, want);
            return 0;
        }
    }

    // Median time past over the 11 preceding blocks. The index only starts
    // at the profile's start block, so near it fewer times are known; a
    // median over a partial window can sit above the true one and would
    // refuse valid blocks, so the rule applies only to a full window.
    int64_t times[11];
    // The index supplies up to 11 preceding times; the loop tops them up from the profile, but
    // only for heights start-1 and start. Example: for height start+10, if the index returns the 9
    // times of start+1..start+9, h starts at start and adds start_time and then time_before_start,
    // which fills the window. A zero profile time stops the top-up.
    int n = idx_db_block_times(db, height, times);
    for (int64_t h = height - 1 - n; n < 11 && h >= coin->start_height - 1 && h <= coin->start_height;
         h--) {
        const int64_t t = h == coin->start_height ? coin->start_time : coin->time_before_start;
        if (!t) break;
        times[n++] = t;
    }
    if (n == 11) {
        std::sort(times, times + n);
        // After sorting 11 times the median is times[5]; a block time equal to it is refused.
        const int64_t median = times[n / 2];
        if (int64_t(pb.time) <= median) {
            std::snprintf(err, 128, "time %u <= median-time-past %lld", pb.time,
                          static_cast<long long>(median));
            return 0;
        }
    }
    return 1;
}

// ---- branch weighing -------------------------------------------------------------

void branch_seed(BranchWeigh* w, const CoinProfile* coin, IndexDb* db, int64_t fork_height,
                 const Hash256& fork_hash) {
    *w = BranchWeigh{};
    // The weigh starts at the fork point. Unknown bits or times stay 0, which makes branch_weigh
    // skip the difficulty check for the first header.
    w->height = fork_height;
    w->tip = fork_hash;
    if (!coin) return;
    int64_t t = 0;
    uint32_t b = 0;
    if (hdr_at(db, coin, fork_height, &t, &b)) {
        w->time = t;
        w->bits = b;
    }
    w->prev_time = time_at(db, coin, fork_height - 1);
}

int branch_weigh(BranchWeigh* w, const CoinProfile* coin, const uint8_t* p, size_t len,
                 char err[160], PowAhead* ahead) {
    err[0] = '\0';
    // Null inputs or an empty payload count as an unreadable count (0), not as a bad branch.
    if (!w || !coin || !p || len == 0) return 0;
    size_t pos = 0;
    uint64_t count = 0;
    // The count is a varint: a byte below 0xFD is the value, and 0xFD is followed by two
    // little-endian bytes. The 0xFE and 0xFF forms (counts above 65535) are refused.
    if (p[0] < 0xFD) {
        count = p[0];
        pos = 1;
    } else if (p[0] == 0xFD) {
        if (len < 3) return 0;
        count = uint64_t(p[1]) | uint64_t(p[2]) << 8;
        pos = 3;
    } else {
        std::snprintf(err, 160, "headers count too large");
        return -1;
    }
    if (count == 0) return 0;

    const bool pow = has_pow(coin);
    // The page's proof of work is checked in batches ahead of the walk.
    PowAhead local(&coin->pow_limit);
    // A caller-supplied PowAhead lets checks already run on these bytes be reused instead of
    // repeated.
    PowAhead* checks = ahead ? ahead : &local;
    uint32_t done = 0;
    // The walk stops once `count` headers are read or fewer than 80 bytes remain; the test after
    // the loop decides whether that ending is acceptable.
    while (done < count && len - pos >= 80) {
        const uint8_t* h = p + pos;
        // The prev-hash field at offset 4 must equal the running tip, so the page forms one
        // unbroken chain from the fork.
        if (std::memcmp(h + 4, w->tip.data(), 32) != 0) {
            std::snprintf(err, 160, "branch header %u off-chain", done);
            return -1;
        }
        const uint32_t bits = le32(h + 72);
        size_t consumed = 0;
        if (pow) {
            char why[160] = {};
            // Besides the verdict, the check reports in `consumed` how many bytes the record
            // takes.
            if (!checks->check(h, len - pos, &consumed, why, sizeof why)) {
                std::snprintf(err, 160, "%s", why[0] ? why : "proof of work");
                return -1;
            }
            // Difficulty is enforced only when the parent's bits and both times are known. The
            // reported height, w->height + 1, is the height of this header.
            if (w->bits && w->time && w->prev_time) {
                const uint32_t want = idx_pow_next_bits(w->bits, w->time, w->prev_time, coin->pow_limit);
                if (bits != want) {
                    std::snprintf(err, 160, "branch nBits 0x%08x != Digishield 0x%08x at %lld", bits,
                                  want, static_cast<long long>(w->height + 1));
                    return -1;
                }
            }
        } else {
            // Without a proof-of-work limit only the record's shape counts.
            consumed = p2p_header_len(h, len - pos);
            if (consumed == 0) {
                std::snprintf(err, 160, "headers truncated");
                return -1;
            }
        }
        // Work is summed as a 256-bit value, so branches are compared by accumulated work rather
        // than by header count.
        uint8_t work[32];
        idx_pow_work(bits, work);
        idx_pow_work_add(w->work, work);
        w->height++;
        w->count++;
        // The times shift by one so the next header is checked against its parent's bits and time
        // and its grandparent's time.
        w->prev_time = w->time;
        w->time = le32(h + 68);
        w->bits = bits;
        // The new tip is the double SHA-256 of the 80-byte header, its block hash, which the next
        // header must reference.
        idx_sha256d(h, 80, w->tip.data());
        done++;

        pos += consumed;
        if (pos == len) break;  // the last record may come without its count
        const uint8_t b = p[pos];
        // The tx count after a header is skipped by its size alone: 1, 3, 5 or 9 bytes depending
        // on the prefix byte.
        const size_t vl = b < 0xFD ? 1 : b == 0xFD ? 3 : b == 0xFE ? 5 : 9;
        if (len - pos < vl) {
            std::snprintf(err, 160, "headers truncated");
            return -1;
        }
        pos += vl;
    }
    // A page that ends cleanly after fewer headers than announced is still accepted and returns
    // the smaller number. Leftover bytes shorter than a header are refused.
    if (done == count || pos == len) return int(done);
    std::snprintf(err, 160, "headers truncated");
    return -1;
}

// ---- locator -------------------------------------------------------------------

void idx_sync_locator(IndexDb* db, const CoinProfile* coin, int64_t height, const Hash256& tip,
                      std::vector<Hash256>* out) {
    out->clear();
    // The tip comes first. Then heights go back one at a time until 10 hashes are held, after
    // which the step doubles each round. Example: height 1000, start 0: 999..991, then 989, 985,
    // 977, 961, 929, 865, 737, 481. Heights with no stored hash add nothing and leave the step
    // unchanged until 10 are held.
    out->push_back(tip);
    int64_t step = 1;
    for (int64_t h = height - 1; h > coin->start_height && out->size() < 32; h -= step) {
        Hash256 hash;
        if (idx_db_block_get(db, h, &hash)) out->push_back(hash);
        if (out->size() >= 10) step *= 2;
    }
    // The loop stops above start_height, so the start hash is appended once here, making at most
    // 33 entries.
    if (height > coin->start_height) out->push_back(coin->start_hash);
}

// ---- peer entries and seed lists ---------------------------------------------------

int idx_sync_split_peer(const char* entry, uint16_t default_port, char* host, size_t host_cap,
                        uint16_t* port) {
    if (!entry || !host || host_cap == 0 || !port) return 0;
    while (*entry == ' ' || *entry == '\t') entry++;
    size_t n = std::strlen(entry);
    while (n > 0 && (entry[n - 1] == ' ' || entry[n - 1] == '\t')) n--;
    std::string e(entry, n);
    *port = default_port;
    std::string h;
    // At most 5 digits, so strtol cannot overflow; the range test below then refuses 0 and
    // anything above 65535.
    auto all_digits = [](const std::string& s) {
        if (s.empty() || s.size() > 5) return false;
        for (char c : s)
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        return true;
    };
    // In the bracketed form, anything after ']' must be ":" followed by digits. "[::1]:22556"
    // gives host ::1 and port 22556, while "[::1]x" fails.
    if (!e.empty() && e[0] == '[') {
        const size_t close = e.find(']');
        if (close == std::string::npos) return 0;
        h = e.substr(1, close - 1);
        std::string rest = e.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':' || !all_digits(rest.substr(1))) return 0;
            const long v = std::strtol(rest.c_str() + 1, nullptr, 10);
            if (v <= 0 || v > 65535) return 0;
            *port = uint16_t(v);
        }
    } else {
        const size_t colon = e.rfind(':');
        // A bare IPv6 address has several colons and no port.
        if (colon != std::string::npos && e.find(':') == colon && all_digits(e.substr(colon + 1))) {
            const long v = std::strtol(e.c_str() + colon + 1, nullptr, 10);
            if (v <= 0 || v > 65535) return 0;
            *port = uint16_t(v);
            h = e.substr(0, colon);
        } else {
            h = e;
        }
    }
    // The host must fit together with its terminating NUL.
    if (h.empty() || h.size() >= host_cap) return 0;
    std::memcpy(host, h.c_str(), h.size() + 1);
    return 1;
}

std::string idx_sync_seeds_fit(const char* seeds, size_t max) {
    if (!seeds) return std::string();
    const size_t n = std::strlen(seeds);
    if (n <= max) return std::string(seeds);
    size_t cut = 0;
    // A comma sitting exactly at index `max` still counts, because the cut excludes the comma
    // itself. Example: "a,bb,ccc" with max 5 cuts at the comma at index 4 and returns "a,bb".
    for (size_t i = 0; i <= max && i < n; i++)
        if (seeds[i] == ',') cut = i;
    return std::string(seeds, cut);
}

// ---- peer-height cell ----------------------------------------------------------

std::mutex g_ph_mu;
int64_t g_ph_best = 0;
int64_t g_ph_disk = 0;
int64_t g_ph_at = 0;

void idx_peer_height_load(IndexDb* db) {
    if (!db) return;
    int64_t stored = idx_db_get_peer_height(db);
    int64_t cur = 0;
    // Healing runs only when the sync cursor loads. It lowers the in-memory cell as well, so an
    // older in-memory claim cannot be written back later.
    if (idx_db_load_sync(db, &cur, nullptr) && stored > cur + 2) {
        std::fprintf(stderr,
                     "peer_height: stored %lld is above the validated tip %lld (unchecked legacy "
                     "claim) — healed\n",
                     static_cast<long long>(stored), static_cast<long long>(cur));
        idx_db_heal_peer_height(db, cur);
        std::lock_guard<std::mutex> lk(g_ph_mu);
        if (g_ph_best > cur) g_ph_best = cur;
        if (g_ph_disk > cur) g_ph_disk = cur;
        stored = cur;
    }
    std::lock_guard<std::mutex> lk(g_ph_mu);
    g_ph_best = std::max(g_ph_best, stored);
    g_ph_disk = std::max(g_ph_disk, stored);
}

int64_t idx_peer_height_note(IndexDb* db, int64_t height, int64_t now, int force) {
    int64_t best;
    bool write = false;
    {
        // The write decision and the g_ph_at stamp are made under the lock, so a concurrent caller
        // within the same 60 s will not also write. Example: g_ph_at 100, now 150 writes only with
        // force; at now 160 it writes.
        std::lock_guard<std::mutex> lk(g_ph_mu);
        if (height > g_ph_best) g_ph_best = height;
        best = g_ph_best;
        if (db && g_ph_disk < g_ph_best && (force || now - g_ph_at >= 60)) {
            g_ph_at = now;
            write = true;
        }
    }
    if (!write) return best;
    idx_db_raise_peer_height(db, best);
    // The stored value is read back and the cell raised to it, so g_ph_disk follows what the
    // database actually holds.
    const int64_t back = idx_db_get_peer_height(db);
    std::lock_guard<std::mutex> lk(g_ph_mu);
    g_ph_best = std::max(g_ph_best, back);
    g_ph_disk = std::max(g_ph_disk, back);
    return g_ph_best;
}

void idx_peer_height_reset() {
    std::lock_guard<std::mutex> lk(g_ph_mu);
    g_ph_best = g_ph_disk = g_ph_at = 0;
}

// ---- the chain-port server's view -------------------------------------------------

namespace {

// Atomic, so the server can install or clear the hook while a pass reads it, with no lock.
std::atomic<IdxConnsFn> g_conns_source{nullptr};

bool is_loopback(const std::string& host) {
    // This covers 127.* in plain or IPv4-mapped form, ::1 and "localhost"; any other spelling is
    // treated as a remote host.
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0 ||
           host.rfind("::ffff:127.", 0) == 0;
}

std::string unbracket(const char* s) {
    std::string h(s ? s : "");
    // Brackets are removed only when both ends carry them.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
}

}  // namespace

void idx_sync_set_conns_source(IdxConnsFn fn) { g_conns_source.store(fn); }

int idx_sync_conns(IdxConnView* out, int max) {
    IdxConnsFn fn = g_conns_source.load();
    if (!fn || !out || max <= 0) return 0;
    const int n = fn(out, max);
    // The hook's answer is clamped to 0..max, so callers never read past what they supplied.
    return std::clamp(n, 0, max);
}

int idx_sync_peer_held(const char* host_in, uint16_t port) {
    const std::string host = unbracket(host_in);
    if (host.empty()) return 0;
    const bool loop = is_loopback(host);
    // Only the first 64 entries of the server's snapshot are examined.
    IdxConnView v[64];
    const int n = idx_sync_conns(v, 64);
    for (int i = 0; i < n; i++) {
        // The hook fills fixed arrays, so termination is forced before any string use.
        v[i].addr[sizeof v[i].addr - 1] = '\0';
        v[i].dial_host[sizeof v[i].dial_host - 1] = '\0';
        if (v[i].open && v[i].addr[0]) {
            // The last colon separates the port, so "[::1]:22556" yields "[::1]", which is then
            // unbracketed.
            const char* colon = std::strrchr(v[i].addr, ':');
            if (colon) {
                std::string h = unbracket(std::string(v[i].addr, colon - v[i].addr).c_str());
                const unsigned p = unsigned(std::strtoul(colon + 1, nullptr, 10));
                if (h == host && (!loop || p == port)) return 1;
            }
        }
        // A dialing slot counts even before its socket opens.
        if (v[i].dial_host[0]) {
            const std::string h = unbracket(v[i].dial_host);
            if (h == host && (!loop || v[i].dial_port == port)) return 1;
        }
    }
    return 0;
}
