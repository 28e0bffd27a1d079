/*
 * Keeps a per-coin SQLite file with three tables: connected-block headers, a sliding window of raw
 * blocks, and a staging table of peer blocks waiting for their parent. It exposes them as plain
 * functions and as the indexer's link table. Every query is one entry of a fixed SQL list,
 * prepared into the handle's statement array on first use through the Use guard, which rewinds the
 * statement when the scope ends so the next call can reuse it. serve_store_put and
 * serve_store_stage_put prune as they write, so neither the window nor the staging area needs a
 * separate sweep. Callers may bracket a batch with begin and commit or rollback; outside one, each
 * statement commits on its own.
 */
#include "serve/serve_store.h"

#include <cstring>

#include "indexer/net.h"

namespace {

const char* const SCHEMA =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS headers(height INTEGER PRIMARY KEY, hash BLOB, hdr BLOB);"
    "CREATE INDEX IF NOT EXISTS headers_hash ON headers(hash);"
    "CREATE TABLE IF NOT EXISTS blockwin(height INTEGER PRIMARY KEY, raw BLOB);"
    "CREATE TABLE IF NOT EXISTS blockstage(hash BLOB PRIMARY KEY, prev BLOB, raw BLOB, at INTEGER);"
    "CREATE INDEX IF NOT EXISTS blockstage_prev ON blockstage(prev);";

// Each enumerator indexes both SQL_TEXT and ServeStore::stmts, so the enumerators must stay in the
// same order as the strings in SQL_TEXT.
enum Sql {
    PUT_HDR,
    PUT_WIN,
    PRUNE_WIN,
    PRUNE_HDR_ABOVE,
    PRUNE_WIN_ABOVE,
    TIP,
    LOCATE,
    HEADERS_FROM,
    HAVE_HDR,
    HAVE_STAGE,
    STAGE_PUT,
    STAGE_AGE,
    STAGE_TRIM,
    STAGE_NEXT,
    STAGE_PENDING,
    STAGE_DEL,
    HASH_AT,
    WIN_FLOOR,
    HASHES_FROM,
    BLOCK,
    // Sizes SQL_TEXT and is checked against the stmts array below.
    SQL_COUNT
};

// HEADERS_FROM and HASHES_FROM take an exclusive lower height and a row limit; STAGE_PUT's INSERT
// OR IGNORE leaves an already staged hash untouched, which is how stage_put tells new rows from
// repeats; STAGE_PENDING counts staged rows whose hash has not yet become a stored header.
const char* const SQL_TEXT[SQL_COUNT] = {
    "INSERT OR REPLACE INTO headers(height,hash,hdr) VALUES(?,?,?)",
    "INSERT OR REPLACE INTO blockwin(height,raw) VALUES(?,?)",
    "DELETE FROM blockwin WHERE height < ?",
    "DELETE FROM headers WHERE height > ?",
    "DELETE FROM blockwin WHERE height > ?",
    "SELECT MAX(height) FROM headers",
    "SELECT height FROM headers WHERE hash=?",
    "SELECT hdr FROM headers WHERE height > ? ORDER BY height ASC LIMIT ?",
    "SELECT 1 FROM headers WHERE hash=?",
    "SELECT 1 FROM blockstage WHERE hash=?",
    "INSERT OR IGNORE INTO blockstage(hash,prev,raw,at) VALUES(?,?,?,?)",
    "DELETE FROM blockstage WHERE at < ?",
    // Rows staged in the same second are told apart by staging order, so the
    // block just staged is never the one trimmed.
    "DELETE FROM blockstage WHERE hash NOT IN "
    "(SELECT hash FROM blockstage ORDER BY at DESC, rowid DESC LIMIT 32)",
    "SELECT hash, raw FROM blockstage WHERE prev=? LIMIT 1",
    "SELECT COUNT(*) FROM blockstage WHERE hash NOT IN (SELECT hash FROM headers)",
    "DELETE FROM blockstage WHERE hash=?",
    "SELECT hash FROM headers WHERE height=?",
    "SELECT MIN(height) FROM blockwin",
    "SELECT hash FROM headers WHERE height > ? ORDER BY height ASC LIMIT ?",
    "SELECT b.raw FROM headers h JOIN blockwin b ON b.height=h.height WHERE h.hash=?",
};
// Adding a statement beyond the slots of ServeStore::stmts fails to compile instead of indexing
// past the array.
static_assert(SQL_COUNT <= int(sizeof(ServeStore::stmts) / sizeof(SqlStmt)));

// A cached statement for one use: rewound (bindings cleared, read
// transaction released) when the use ends.
class Use {
public:
    // Prepares only when the slot is still empty. A null store or a failed prepare leaves s_ null,
    // so the guard tests false and callers skip the query; this is how database errors become "not
    // found" or a skipped write. A slot whose prepare failed stays empty, so the prepare is tried
    // again on the next use.
    Use(ServeStore* st, Sql id) {
        if (!st) return;
        SqlStmt& s = st->stmts[id];
        if (!s && s.prepare(st->conn.get(), SQL_TEXT[id]) != SQLITE_OK) return;
        s_ = &s;
    }
    // Runs on every path out of the caller, early returns included, so the cached statement is
    // always left ready for its next use.
    ~Use() {
        if (s_) s_->rewind();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return s_ != nullptr; }
    SqlStmt* operator->() const { return s_; }

private:
    SqlStmt* s_ = nullptr;
};

// Binds one integer as the first parameter and runs a statement whose rows are not needed; used
// for the prune and age deletes.
void run_with_height(ServeStore* st, Sql id, int64_t h) {
    Use q(st, id);
    if (!q) return;
    q->bind_int64(1, h);
    q->run();
}

void run_with_hash(ServeStore* st, Sql id, const uint8_t hash[32]) {
    Use q(st, id);
    if (!q) return;
    q->bind_blob(1, hash, 32);
    q->run();
}

// Takes only the first step: 1 when the query yields at least one row for the hash.
int exists_hash(ServeStore* st, Sql id, const uint8_t hash[32]) {
    Use q(st, id);
    if (!q) return 0;
    q->bind_blob(1, hash, 32);
    return q->step() == SQLITE_ROW;
}

// Single integer of a one-row aggregate; `none` for NULL or failure.
int64_t scalar(ServeStore* st, Sql id, int64_t none) {
    Use q(st, id);
    // MAX and MIN over an empty table return one NULL row, which maps to `none`: the tip reads -1
    // when no header is stored.
    if (!q || q->step() != SQLITE_ROW || q->col_null(0)) return none;
    return q->col_int64(0);
}

// A stored header row is served only when it is a whole header record.
bool whole_header(std::string_view h) {
    const auto* p = reinterpret_cast<const uint8_t*>(h.data());
    // The row must be at least a full 80-byte header, and p2p_header_len must account for exactly
    // all of its bytes, so a truncated AuxPoW record and a record with trailing bytes both fail.
    return h.size() >= 80 && p2p_header_len(p, h.size()) == h.size();
}

// Shared by the plain and the wire variants; with_txcount appends one zero byte after each header.
// The loop stops at the first malformed row rather than skipping it, so the output stays a gapless
// run of heights. Example: with cap 250 and plain headers plus count bytes, each needs 81, so
// three fit (243 bytes) and the fourth ends the loop.
size_t headers_from(ServeStore* st, int64_t height, uint8_t* out, size_t cap, int limit, int* count,
                    bool with_txcount) {
    int n = 0;
    size_t used = 0;
    if (st && out && limit > 0) {
        Use q(st, HEADERS_FROM);
        if (q) {
            q->bind_int64(1, height);
            q->bind_int64(2, limit);
            while (q->step() == SQLITE_ROW) {
                const std::string_view h = q->col_blob(0);
                if (!whole_header(h)) break;
                const size_t need = h.size() + (with_txcount ? 1 : 0);
                // used never exceeds cap, so the subtraction cannot wrap, and comparing this way
                // avoids computing used + need.
                if (cap - used < need) break;
                std::memcpy(out + used, h.data(), h.size());
                if (with_txcount) out[used + h.size()] = 0;
                used += need;
                n++;
            }
        }
    }
    if (count) *count = n;
    return used;
}

}  // namespace

// Only '/' counts as a separator. Example: index path "data/idx.db" with coin "abc" gives
// "data/serve-abc.db"; a null coin gives "serve-.db".
std::string serve_store_path(const std::string& index_path, const char* coin) {
    const size_t slash = index_path.rfind('/');
    std::string name = std::string("serve-") + (coin ? coin : "") + ".db";
    if (slash == std::string::npos) return name;
    return index_path.substr(0, slash) + "/" + name;
}

// Returns null, destroying the half-built handle, when the file cannot be opened or the schema
// fails. The busy time-out makes a statement wait for another handle's write lock instead of
// failing at once.
ServeStorePtr serve_store_open(const std::string& path) {
    auto st = std::make_unique<ServeStore>();
    if (st->conn.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != SQLITE_OK) return nullptr;
    sqlite3_busy_timeout(st->conn.get(), 5000);
    if (st->conn.exec(SCHEMA) != SQLITE_OK) return nullptr;
    return st;
}

void serve_store_close(ServeStorePtr& st) { st.reset(); }

void serve_store_put(ServeStore* st, int64_t height, const uint8_t hash[32], const uint8_t hdr[80],
                     const uint8_t* raw, size_t raw_len, int64_t win_height) {
    if (!st || !hash || !hdr) return;
    // A merged-mined header without its AuxPoW section cannot be checked by
    // whoever we serve it to: keep the whole record from the raw block.
    const uint8_t* rec = hdr;
    size_t rec_len = 80;
    // The version is read little-endian from the first four header bytes; only its AuxPoW flag is
    // tested.
    const int32_t version = int32_t(uint32_t(hdr[0]) | uint32_t(hdr[1]) << 8 |
                                    uint32_t(hdr[2]) << 16 | uint32_t(hdr[3]) << 24);
    // The raw block is used only when it starts with the very same 80 bytes, so mismatched raw
    // bytes cannot replace the header; when p2p_header_len returns 0, the plain 80 bytes are kept.
    if ((version & P2P_VERSION_AUXPOW) && raw && raw_len > 80 && std::memcmp(raw, hdr, 80) == 0) {
        const size_t whole = p2p_header_len(raw, raw_len);
        if (whole) {
            rec = raw;
            rec_len = whole;
        }
    }
    {
        Use q(st, PUT_HDR);
        if (q) {
            q->bind_int64(1, height);
            q->bind_blob(2, hash, 32);
            q->bind_blob(3, rec, rec_len);
            q->run();
        }
    }
    // A call without raw bytes still records the header and still prunes the window.
    if (raw && raw_len > 0) {
        Use q(st, PUT_WIN);
        if (q) {
            q->bind_int64(1, win_height);
            q->bind_blob(2, raw, raw_len);
            q->run();
        }
    }
    // Example: win_height 1000 deletes window rows below 712 and keeps heights 712 through 1000,
    // which is 289 blocks.
    run_with_height(st, PRUNE_WIN, win_height - SERVE_WINDOW_SPAN);
}

// Returns 0 without nesting when a transaction is already open. IMMEDIATE takes the write lock as
// the batch begins rather than at its first write.
int serve_store_begin(ServeStore* st) {
    if (!st || !st->conn.autocommit()) return 0;
    return st->conn.exec("BEGIN IMMEDIATE") == SQLITE_OK ? 1 : 0;
}

// Autocommit mode means nothing is open, which counts as success, so callers can commit
// unconditionally.
int serve_store_commit(ServeStore* st) {
    if (!st || st->conn.autocommit()) return 1;
    return st->conn.exec("COMMIT") == SQLITE_OK ? 1 : 0;
}

void serve_store_rollback(ServeStore* st) {
    if (!st || st->conn.autocommit()) return;
    st->conn.exec("ROLLBACK");
}

// Headers and window rows are cut at the same height; staged blocks are left alone.
void serve_store_prune_above(ServeStore* st, int64_t height) {
    run_with_height(st, PRUNE_HDR_ABOVE, height);
    run_with_height(st, PRUNE_WIN_ABOVE, height);
}

int64_t serve_store_tip(ServeStore* st) { return scalar(st, TIP, -1); }

// One prepared statement is reused for every candidate and rewound between them. Hashes are tried
// in the caller's order, and the height of the first stored one wins. Returns -1 when none match
// or count is 0.
int64_t serve_store_locate(ServeStore* st, const uint8_t* hashes, size_t count) {
    if (!st || !hashes) return -1;
    Use q(st, LOCATE);
    if (!q) return -1;
    for (size_t i = 0; i < count; i++) {
        q->bind_blob(1, hashes + 32 * i, 32);
        // Returning mid-loop leaves the last step in place for the Use destructor to rewind.
        if (q->step() == SQLITE_ROW) return q->col_int64(0);
        q->rewind();
    }
    return -1;
}

size_t serve_store_headers_from(ServeStore* st, int64_t height, uint8_t* out, size_t cap, int limit,
                                int* count) {
    return headers_from(st, height, out, cap, limit, count, false);
}

size_t serve_store_headers_wire_from(ServeStore* st, int64_t height, uint8_t* out, size_t cap,
                                     int limit, int* count) {
    return headers_from(st, height, out, cap, limit, count, true);
}

// Checks the headers first, then the staging table.
int serve_store_have(ServeStore* st, const uint8_t hash[32]) {
    if (!st || !hash) return 0;
    return exists_hash(st, HAVE_HDR, hash) || exists_hash(st, HAVE_STAGE, hash);
}

// The return counts an insertion only when the step completes and the connection reports a changed
// row, so staging a known hash again returns 0. The age and count trims run on every call, even
// one that inserted nothing.
int serve_store_stage_put(ServeStore* st, const uint8_t hash[32], const uint8_t prev[32],
                          const uint8_t* raw, size_t len, int64_t now) {
    if (!st || !hash || !prev || !raw) return 0;
    int inserted = 0;
    {
        Use q(st, STAGE_PUT);
        if (!q) return 0;
        q->bind_blob(1, hash, 32);
        q->bind_blob(2, prev, 32);
        q->bind_blob(3, raw, len);
        q->bind_int64(4, now);
        inserted = q->step() == SQLITE_DONE && st->conn.changes() > 0;
    }
    // Example: now 10000 drops rows staged before 6400; the trim then keeps the 32 newest by
    // staging time.
    run_with_height(st, STAGE_AGE, now - SERVE_STAGE_MAX_AGE);
    Use trim(st, STAGE_TRIM);
    if (trim) trim->run();
    return inserted;
}

// When several staged blocks share the parent, LIMIT 1 returns one of them. A row whose hash is
// not 32 bytes or whose body is empty reports 0, and the outputs are written only on success.
int serve_store_stage_next(ServeStore* st, const uint8_t prev[32], Hash256* hash,
                           std::vector<uint8_t>* raw) {
    if (!st || !prev) return 0;
    Use q(st, STAGE_NEXT);
    if (!q) return 0;
    q->bind_blob(1, prev, 32);
    if (q->step() != SQLITE_ROW) return 0;
    const std::string_view h = q->col_blob(0);
    const std::string_view r = q->col_blob(1);
    if (h.size() != 32 || r.empty()) return 0;
    if (hash) std::memcpy(hash->data(), h.data(), 32);
    if (raw) raw->assign(r.begin(), r.end());
    return 1;
}

// Reads 0, not -1, when the count cannot be read.
int64_t serve_store_stage_pending(ServeStore* st) { return scalar(st, STAGE_PENDING, 0); }

void serve_store_stage_del(ServeStore* st, const uint8_t hash[32]) {
    if (hash) run_with_hash(st, STAGE_DEL, hash);
}

// A null out still lets the caller test whether a header is stored at the height.
int serve_store_hash_at(ServeStore* st, int64_t height, Hash256* out) {
    Use q(st, HASH_AT);
    if (!q) return 0;
    q->bind_int64(1, height);
    if (q->step() != SQLITE_ROW) return 0;
    const std::string_view h = q->col_blob(0);
    if (h.size() != 32) return 0;
    if (out) std::memcpy(out->data(), h.data(), 32);
    return 1;
}

int64_t serve_store_win_floor(ServeStore* st) { return scalar(st, WIN_FLOOR, -1); }

// Rows whose hash is not 32 bytes are skipped without counting, so fewer than limit can come back
// even when more heights exist.
int serve_store_hashes_from(ServeStore* st, int64_t height, uint8_t* out, int limit) {
    if (!out || limit <= 0) return 0;
    Use q(st, HASHES_FROM);
    if (!q) return 0;
    q->bind_int64(1, height);
    q->bind_int64(2, limit);
    int n = 0;
    while (n < limit && q->step() == SQLITE_ROW) {
        const std::string_view h = q->col_blob(0);
        if (h.size() != 32) continue;
        std::memcpy(out + 32 * size_t(n), h.data(), 32);
        n++;
    }
    return n;
}

// The join on height returns a block only while both its header row and its window row exist; a
// height pruned from the window answers 0.
int serve_store_block(ServeStore* st, const uint8_t hash[32], std::vector<uint8_t>* raw) {
    if (!hash) return 0;
    Use q(st, BLOCK);
    if (!q) return 0;
    q->bind_blob(1, hash, 32);
    if (q->step() != SQLITE_ROW) return 0;
    const std::string_view r = q->col_blob(0);
    if (raw) raw->assign(r.begin(), r.end());
    return 1;
}

namespace {

// Link adapters: ownership leaves as a raw pointer and comes back into a unique_ptr to be closed.
ServeStore* link_open(const std::string& index_path, const char* coin) {
    return serve_store_open(serve_store_path(index_path, coin)).release();
}

void link_close(ServeStore* st) {
    ServeStorePtr owned(st);
    serve_store_close(owned);
}

// Positional initialisation, so the entries must follow the field order of IdxServeLink.
const IdxServeLink kLink = {
    link_open,         link_close,         serve_store_put,        serve_store_begin,
    serve_store_commit, serve_store_rollback, serve_store_prune_above, serve_store_tip,
    serve_store_stage_next, serve_store_stage_pending, serve_store_stage_del,
};

}  // namespace

// The address of a static table, valid for the whole run of the program.
const IdxServeLink* serve_store_link() { return &kLink; }
