/*
 * Answers the zone plane's chain questions from two sources and packs each into a ChainView record
 * of function pointers plus a context. The database side keeps one connection and a set of lazily
 * prepared statements in DnsChain. Each oc_* call prepares its statement if needed, binds, steps
 * once and rewinds, so statements are reused across calls. Lease judgements go through the
 * connection's clock hook. The file side loads a name-to-owner list once and answers from memory,
 * with a fixed tip and synthetic hashes.
 */
#include "dns/chain_view.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <unordered_map>

#include "dns/zone_op.h"
#include "platform/sqlite_util.h"

namespace {

// Relaxed ordering is enough: it is a lone value with nothing published alongside it, and
// dns_chain_oracle only snapshots it.
std::atomic<uint32_t> g_a81_from{1330000};

int64_t system_now(void*) { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

void dns_chain_set_a81_from(uint32_t height) { g_a81_from.store(height, std::memory_order_relaxed); }
uint32_t dns_chain_a81_from() { return g_a81_from.load(std::memory_order_relaxed); }

// ---- index database view ------------------------------------------------------

struct DnsChain {
    SqlDb db;
    // Prepared on first use; a statement that cannot be prepared yet (the
    // indexer has not created its tables) is tried again on the next call.
    SqlStmt st_owner, st_hash, st_tip, st_peer, st_epoch, st_version;
    // oc_owner and oc_stamp call now(now_user) instead of reading the time directly, so a clock
    // set by dns_chain_set_clock reaches both.
    int64_t (*now)(void*) = system_now;
    void* now_user = nullptr;
};

namespace {

// A missing table and any other prepare error both give null here, and callers turn that into
// their unknown answer (0, false or -1).
SqlStmt* ready(DnsChain* c, SqlStmt& st, const char* sql) {
    if (!st && st.prepare(c->db.get(), sql) != SQLITE_OK) return nullptr;
    st.rewind();
    return &st;
}

// Gives 0 when the statement cannot be prepared, the key has no row, or its value is NULL, so an
// absent height and a height of 0 look the same.
int64_t meta_number(DnsChain* c, SqlStmt& st, const char* sql) {
    SqlStmt* s = ready(c, st, sql);
    if (s == nullptr) return 0;
    int64_t v = 0;
    if (s->step() == SQLITE_ROW && !s->col_null(0)) v = sql_parse_ll(s->col_text(0));
    s->rewind();
    return v;
}

}  // namespace

DnsChain* dns_chain_open(const char* path) {
    if (path == nullptr) return nullptr;
    auto* c = new DnsChain;
    std::string err;
    // A file created here has no tables yet; preparing statements then fails until the indexer
    // creates them, and ready() tolerates that.
    if (c->db.open(path, SQLITE_OPEN_READONLY, &err) != SQLITE_OK &&
        c->db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &err) != SQLITE_OK) {
        std::fprintf(stderr, "dns_chain: open %s: %s\n", path, err.empty() ? "?" : err.c_str());
        delete c;
        return nullptr;
    }
    // Waits up to 2000 ms on a lock held by another connection instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(c->db.get(), 2000);
    return c;
}

void dns_chain_close(DnsChain* c) { delete c; }  // statements finalise before the connection

void dns_chain_set_clock(DnsChain* c, int64_t (*now)(void*), void* user) {
    if (c == nullptr) return;
    c->now = now ? now : system_now;
    // The user pointer is dropped together with a null clock, so system_now never receives a stale
    // test context.
    c->now_user = now ? user : nullptr;
}

ChainView* dns_chain_oracle(ChainView* out, DnsChain* c) {
    *out = ChainView{};
    out->ctx = c;
    out->owner = oc_owner;
    out->header = oc_header;
    out->tip = oc_tip;
    out->epoch = oc_epoch;
    out->stamp = oc_stamp;
    // This is a snapshot: a later dns_chain_set_a81_from does not change views already built.
    out->a81_from = dns_chain_a81_from();
    return out;
}

void dns_chain_sync(DnsChain* c, int64_t* tip, int64_t* peer_height) {
    if (tip) *tip = c ? meta_number(c, c->st_tip, "SELECT v FROM meta WHERE k='height'") : 0;
    if (peer_height)
        *peer_height = c ? meta_number(c, c->st_peer, "SELECT v FROM meta WHERE k='peer_height'") : 0;
}

uint32_t oc_tip(void* ctx) {
    auto* c = static_cast<DnsChain*>(ctx);
    if (c == nullptr) return 0;
    const int64_t v = meta_number(c, c->st_tip, "SELECT v FROM meta WHERE k='height'");
    if (v <= 0) return 0;
    // Saturates rather than wraps: a stored 5000000000 gives 4294967295, and zero, negatives and
    // missing values give 0.
    return v > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

bool oc_stamp(void* ctx, int64_t out[3]) {
    auto* c = static_cast<DnsChain*>(ctx);
    if (c == nullptr) return false;
    // data_version moves when another connection commits, total_changes64 counts this connection's
    // own writes, and the clock second covers lease expiry. On a missing row out[0] is left as it
    // was, but out[1] and out[2] are still filled and false is returned.
    SqlStmt* s = ready(c, c->st_version, "PRAGMA data_version");
    if (s == nullptr) return false;
    const bool ok = s->step() == SQLITE_ROW;
    if (ok) out[0] = s->col_int64(0);
    s->rewind();
    out[1] = sqlite3_total_changes64(c->db.get());
    out[2] = c->now(c->now_user);
    return ok;
}

bool oc_owner(void* ctx, const char* name, uint8_t out[20]) {
    auto* c = static_cast<DnsChain*>(ctx);
    if (c == nullptr || name == nullptr) return false;
    SqlStmt* s = ready(c, c->st_owner, "SELECT owner, lease_expiry FROM names WHERE name=?1");
    if (s == nullptr) return false;
    bool owned = false;
    s->bind_text(1, name);
    if (s->step() == SQLITE_ROW) {
        const std::string_view owner = s->col_blob(0);
        const int64_t expiry = s->col_int64(1);
        // The comparison is strict: with lease_expiry 1000 the name is owned up to second 999 and
        // unowned from 1000. An owner blob of any length other than 20 counts as no owner.
        if (owner.size() == 20 && c->now(c->now_user) < expiry) {
            if (out) std::memcpy(out, owner.data(), 20);
            owned = true;
        }
    }
    s->rewind();
    return owned;
}

int oc_header(void* ctx, uint32_t height, uint8_t out[32]) {
    auto* c = static_cast<DnsChain*>(ctx);
    if (c == nullptr) return -1;
    // Checked before the lookup, so a row stored above the reported tip is answered as 0; oc_tip
    // runs its own query on st_tip.
    if (height > oc_tip(ctx)) return 0;
    SqlStmt* s = ready(c, c->st_hash, "SELECT hash FROM blocks WHERE height=?1");
    if (s == nullptr) return -1;
    int r = -1;
    s->bind_int64(1, height);
    if (s->step() == SQLITE_ROW) {
        const std::string_view h = s->col_blob(0);
        if (h.size() == 32) {
            if (out) std::memcpy(out, h.data(), 32);
            r = 1;
        }
    }
    s->rewind();
    return r;
}

int64_t oc_epoch(void* ctx, const char* name) {
    auto* c = static_cast<DnsChain*>(ctx);
    uint8_t owner[20];
    // Unowned or expired names have no epoch; this also covers a null ctx, since oc_owner rejects
    // it before c is used.
    if (!oc_owner(ctx, name, owner)) return -1;
    SqlStmt* s = ready(c, c->st_epoch,
                       "SELECT start_height, owner FROM epochs WHERE name=?1 "
                       "ORDER BY start_height DESC LIMIT 1");
    if (s == nullptr) return -1;
    int64_t r = -1;
    s->bind_text(1, name);
    if (s->step() == SQLITE_ROW) {
        const std::string_view o = s->col_blob(1);
        // Only the newest epoch row counts, and only when its owner matches the current owner. A
        // newest row naming someone else gives -1 rather than falling back to an older row.
        if (o.size() == 20 && std::memcmp(o.data(), owner, 20) == 0) r = s->col_int64(0);
    }
    s->rewind();
    return r;
}

// ---- file-based test view -------------------------------------------------------

struct SpTestView {
    uint32_t tip = 0;
    std::unordered_map<std::string, std::array<uint8_t, 20>> owners;
};

namespace {

int hexval(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

bool tv_owner(void* ctx, const char* name, uint8_t out[20]) {
    return sp_view_owner_now(static_cast<SpTestView*>(ctx), name, out);
}
uint32_t tv_tip(void* ctx) { return static_cast<SpTestView*>(ctx)->tip; }
// The list never changes once read.
bool tv_stamp(void*, int64_t out[3]) {
    out[0] = out[1] = out[2] = 0;
    return true;
}
int tv_header(void* ctx, uint32_t height, uint8_t out[32]) {
    if (height > static_cast<SpTestView*>(ctx)->tip) return 0;
    sp_view_test_hash(height, out);
    return 1;
}

}  // namespace

void sp_view_test_hash(uint32_t height, uint8_t out[32]) {
    // The height fills the last four of the eight bytes, so each height hashes to its own stable
    // value.
    uint8_t in[8] = {'t', 's', 't', 0};
    sp_wle32(in + 4, height);
    sp_sha256(in, sizeof in, out);
}

SpTestView* sp_view_open_test(const char* path, uint32_t tip) {
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (f == nullptr) {
        std::fprintf(stderr, "view: cannot open %s\n", path ? path : "(null)");
        return nullptr;
    }
    auto* v = new SpTestView;
    v->tip = tip;
    char name[64], hex[64];
    // Tokens are taken two at a time, each held within its 64-byte buffer. Reading ends at the
    // first pair that cannot be read whole, so a lone trailing token is ignored.
    while (std::fscanf(f, "%63s %63s", name, hex) == 2) {
        const size_t nl = std::strlen(name);
        if (!sp_name_valid(name, nl) || std::strlen(hex) != 40) continue;
        std::array<uint8_t, 20> owner{};
        bool ok = true;
        for (int i = 0; i < 20 && ok; i++) {
            const int hi = hexval(hex[2 * i]), lo = hexval(hex[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            // Two hex digits per byte, high first: "a3" becomes 0xA3. A bad digit sets ok to
            // false, which ends the loop and discards the entry.
            owner[i] = static_cast<uint8_t>(hi << 4 | (lo & 0xF));
        }
        if (ok) v->owners.emplace(std::string(name, nl), owner);  // first listing wins
    }
    std::fclose(f);
    return v;
}

SpTestView* sp_view_open_test_arg(const char* arg) {
    if (arg == nullptr) return nullptr;
    const std::string_view s(arg);
    // Splitting at the last colon lets the path contain colons. "zones.txt:120" opens zones.txt
    // with tip 120, and tips of -5 or 5000000000 are clamped to 0 or 4294967295.
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return sp_view_open_test(arg, 0);
    const std::string path(s.substr(0, colon));
    const long long tip = std::strtoll(std::string(s.substr(colon + 1)).c_str(), nullptr, 10);
    const uint32_t t = tip <= 0 ? 0 : tip > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(tip);
    return sp_view_open_test(path.c_str(), t);
}

bool sp_view_owner_of(const SpTestView* v, const char* name, size_t len, uint32_t height,
                      uint8_t out[20]) {
    (void)height;  // a list view has one owner for all heights
    if (v == nullptr || !sp_name_valid(name, len)) return false;
    auto it = v->owners.find(std::string(name, len));
    if (it == v->owners.end()) return false;
    if (out) std::memcpy(out, it->second.data(), 20);
    return true;
}

bool sp_view_owner_now(const SpTestView* v, const char* name, uint8_t out[20]) {
    if (v == nullptr || name == nullptr) return false;
    return sp_view_owner_of(v, name, std::strlen(name), v->tip, out);
}

void sp_view_close(SpTestView* v) { delete v; }

ChainView* sp_view_oracle(ChainView* out, SpTestView* v) {
    *out = ChainView{};
    out->ctx = v;
    out->owner = tv_owner;
    out->tip = tv_tip;
    out->header = tv_header;
    out->epoch = nullptr;
    out->stamp = tv_stamp;
    out->a81_from = 0;
    return out;
}
