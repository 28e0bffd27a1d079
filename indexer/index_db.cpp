/*
 * Keeps an indexer's state in one SQLite file. It holds a key-value meta table (sync tip, peer
 * height, activation, flags), block headers and raw blocks, and the registry projection (names,
 * commits, muts) that idx_db_load_state replays into a Registry. It also holds per-name owner
 * epochs, watched outputs, a peer address book and rollback checkpoints. idx_db_open creates the
 * schema and applies the column migrations, while idx_db_open_ro opens an existing file without
 * creating anything. The database functions prepare a fresh SqlStmt on the handle's single
 * connection for each call and report failure through 0 or -1 results. Cutting stored data back to
 * a height goes through idx_db_block_prune_above and idx_db_ckpt_prune_above.
 */
#include "indexer/index_db.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>


// Agent prefix matched by the hvnet peer queries as a LIKE prefix; if it were null they would bind
// an empty prefix, which matches every non-NULL agent.
const char* idx_hvnet_mark = "/orbalt-";

namespace {

// Runs on every read-write open; IF NOT EXISTS makes it a no-op on an existing file. commits has
// no key, so duplicate commitments are kept as separate rows.
const char* const kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT);"
    "CREATE TABLE IF NOT EXISTS blocks(height INTEGER PRIMARY KEY, hash BLOB, time INTEGER,"
    " coinbase INTEGER, bytes INTEGER, bits INTEGER DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS names(name TEXT PRIMARY KEY, owner BLOB, owner_type INT,"
    " lease_expiry INT, st INT, seller BLOB, seller_type INT, price INT, offer_expiry INT,"
    " buyer BLOB, burn_leg INT, pay_leg INT, reserve_expiry INT);"
    "CREATE TABLE IF NOT EXISTS commits(commitment BLOB, commit_height INT, tx_index INT,"
    " commit_time INT);"
    "CREATE TABLE IF NOT EXISTS muts(owner BLOB PRIMARY KEY, height INT);"
    "CREATE TABLE IF NOT EXISTS raw_blocks(height INTEGER PRIMARY KEY, raw BLOB);"
    "CREATE TABLE IF NOT EXISTS epochs(name TEXT, start_height INTEGER, owner BLOB,"
    " owner_type INT, PRIMARY KEY(name, start_height));"
    "CREATE TABLE IF NOT EXISTS watch(h160 BLOB PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS utxos(txid BLOB, vout INTEGER, h160 BLOB, value INTEGER,"
    " height INTEGER, spent_height INTEGER, PRIMARY KEY(txid, vout));"
    "CREATE TABLE IF NOT EXISTS peers(addr TEXT PRIMARY KEY, services INTEGER,"
    " last_seen INTEGER, last_good INTEGER DEFAULT 0, last_try INTEGER DEFAULT 0,"
    " agent TEXT DEFAULT '', hvnet INTEGER DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS rb_ckpt(height INTEGER PRIMARY KEY, activation INTEGER,"
    " digest BLOB, state BLOB);"
    "CREATE INDEX IF NOT EXISTS names_owner ON names(owner);"
    "CREATE INDEX IF NOT EXISTS blocks_hash ON blocks(hash);";

// Columns added after the first released layout. On a current file each
// fails with "duplicate column", which is expected and ignored.
const char* const kMigrations[] = {
    "ALTER TABLE peers ADD COLUMN last_try INTEGER DEFAULT 0",
    "ALTER TABLE peers ADD COLUMN agent TEXT DEFAULT ''",
    "ALTER TABLE peers ADD COLUMN hvnet INTEGER DEFAULT 0",
    "ALTER TABLE blocks ADD COLUMN bits INTEGER DEFAULT 0",
};

// Maps a null handle to a null connection instead of dereferencing it.
sqlite3* conn(IndexDb* db) { return db ? db->conn.get() : nullptr; }

// Runs a fixed statement with one integer parameter; 1 when it completed.
int exec_ll(IndexDb* db, const char* sql, int64_t v) {
    SqlStmt st(conn(db), sql);
    if (!st) return 0;
    st.bind_int64(1, v);
    return st.run() ? 1 : 0;
}

// Every address handed back by the peer readers passes through here, so none is longer than
// IDX_PEER_ADDR_MAX bytes.
std::string cut_addr(std::string_view a) {
    if (a.size() > IDX_PEER_ADDR_MAX) a = a.substr(0, IDX_PEER_ADDR_MAX);
    return std::string(a);
}

// Reads a 20-byte hash column; zero (and false) for NULL or any other size.
bool col_h160(const SqlStmt& st, int i, Hash160* out) {
    std::string_view b = st.col_blob(i);
    if (st.col_type(i) == SQLITE_NULL || b.size() != 20) {
        out->fill(0);
        return false;
    }
    std::memcpy(out->data(), b.data(), 20);
    return true;
}

// Accepts both digit cases; -1 marks any other character so idx_db_unhex can reject it.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Addresses collected by a query returning one text column.
int collect_addrs(SqlStmt& st, std::vector<std::string>* out) {
    while (st.step() == SQLITE_ROW) out->push_back(cut_addr(st.col_text(0)));
    return static_cast<int>(out->size());
}

// Hosts reach the LIKE-based peer statements; a wildcard character in one
// would widen the match to unrelated rows, and no numeric address has one.
bool host_has_wildcard(std::string_view host) {
    return host.find('%') != std::string_view::npos || host.find('_') != std::string_view::npos;
}

}  // namespace

// ---- helpers ----------------------------------------------------------------

std::string idx_db_hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; i++) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}

// Needs exactly 2*n digits: "0aFF" with n=2 gives {0x0a, 0xff}. A bad digit returns 0 after
// earlier bytes of out were already written.
int idx_db_unhex(std::string_view text, uint8_t* out, size_t n) {
    if (text.size() != 2 * n) return 0;
    for (size_t i = 0; i < n; i++) {
        int hi = hexval(text[2 * i]), lo = hexval(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return 1;
}

// ---- opening ----------------------------------------------------------------

IndexDbPtr idx_db_open(const std::string& path) {
    auto db = std::make_unique<IndexDb>();
    if (db->conn.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX) !=
        SQLITE_OK)
        return nullptr;
    // Waits up to five seconds for another connection's lock instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db->conn.get(), 5000);
    std::string err;
    if (db->conn.exec(kSchema, &err) != SQLITE_OK) {
        std::fprintf(stderr, "db schema: %s\n", err.empty() ? "?" : err.c_str());
        return nullptr;
    }
    for (const char* m : kMigrations) db->conn.exec(m);
    // The hook counts every transaction this connection rolls back; the IndexDb it points to owns
    // the connection, so it outlives the hook.
    sqlite3_rollback_hook(
        db->conn.get(), [](void* p) { static_cast<IndexDb*>(p)->rollbacks++; }, db.get());
    return db;
}

// Creates no schema. The probe prepares a query on names, so a file without that table fails to
// open rather than failing later.
IndexDbPtr idx_db_open_ro(const std::string& path) {
    auto db = std::make_unique<IndexDb>();
    db->read_only = true;
    if (db->conn.open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX) != SQLITE_OK)
        return nullptr;
    sqlite3_busy_timeout(db->conn.get(), 2000);
    SqlStmt probe(db->conn.get(), "SELECT 1 FROM names LIMIT 1");
    if (!probe) return nullptr;
    return db;
}

// Frees the IndexDb and its connection and leaves the caller's pointer null.
void idx_db_close(IndexDbPtr& db) { db.reset(); }

sqlite3* idx_db_sqlite(IndexDb* db) { return conn(db); }

// Empty string when the handle or its connection is null, or when SQLite reports no file name.
std::string idx_db_path(IndexDb* db) {
    const char* f = conn(db) ? sqlite3_db_filename(conn(db), "main") : nullptr;
    return f ? f : "";
}

// ---- meta -----------------------------------------------------------------

int idx_db_meta_get(IndexDb* db, const char* key, std::string* out) {
    // Returns 1 only when the key exists; out may be null to test presence, which is how the flags
    // are read.
    SqlStmt st(conn(db), "SELECT v FROM meta WHERE k=?");
    if (!st) return 0;
    st.bind_text(1, key);
    if (st.step() != SQLITE_ROW) return 0;
    if (out) *out = std::string(st.col_text(0));
    return 1;
}

// INSERT OR REPLACE overwrites any earlier value for the key; returns 1 only when the statement
// completed.
int idx_db_meta_set(IndexDb* db, const char* key, std::string_view value) {
    SqlStmt st(conn(db), "INSERT OR REPLACE INTO meta(k,v) VALUES(?,?)");
    if (!st) return 0;
    st.bind_text(1, key);
    st.bind_text(2, value);
    return st.step() == SQLITE_DONE ? 1 : 0;
}

int idx_db_meta_set_ll(IndexDb* db, const char* key, int64_t value) {
    // 32 bytes hold any 64-bit value, which needs at most 20 characters.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
    return idx_db_meta_set(db, key, buf);
}

// def is returned only when the key is absent; a stored value is always handed to sql_parse_ll.
int64_t idx_db_meta_get_ll(IndexDb* db, const char* key, int64_t def) {
    std::string v;
    if (!idx_db_meta_get(db, key, &v)) return def;
    return sql_parse_ll(v);
}

// Two separate statements: a caller that needs height and tip to land together must run this
// inside its own transaction. The tip is stored as 64 lowercase hex digits.
void idx_db_save_sync(IndexDb* db, int64_t height, const Hash256& hash) {
    idx_db_meta_set_ll(db, "height", height);
    idx_db_meta_set(db, "tip", idx_db_hex(hash.data(), hash.size()));
}

// Returns 1 whenever a height is stored. hash is left untouched when the tip is missing, not 64
// characters, or not valid hex.
int idx_db_load_sync(IndexDb* db, int64_t* height, Hash256* hash) {
    std::string v;
    if (!idx_db_meta_get(db, "height", &v)) return 0;
    if (height) *height = sql_parse_ll(v);
    std::string tip;
    if (hash && idx_db_meta_get(db, "tip", &tip) && tip.size() == 64) {
        Hash256 h;
        if (idx_db_unhex(tip, h.data(), 32)) *hash = h;
    }
    return 1;
}

// Only ever raises the value: with 800 stored, h=750 changes nothing and h=900 stores 900. A
// non-positive h is ignored.
void idx_db_raise_peer_height(IndexDb* db, int64_t h) {
    if (h <= 0) return;
    std::string v;
    if (idx_db_meta_get(db, "peer_height", &v) && sql_parse_ll(v) >= h) return;
    idx_db_meta_set_ll(db, "peer_height", h);
}

// Sets the value unconditionally, so it can also lower it; a negative h is stored as 0.
void idx_db_heal_peer_height(IndexDb* db, int64_t h) {
    idx_db_meta_set_ll(db, "peer_height", h < 0 ? 0 : h);
}

int64_t idx_db_get_peer_height(IndexDb* db) { return idx_db_meta_get_ll(db, "peer_height", 0); }

void idx_db_set_activation(IndexDb* db, int64_t h) { idx_db_meta_set_ll(db, "activation", h); }

int64_t idx_db_get_activation(IndexDb* db, int64_t def) {
    return idx_db_meta_get_ll(db, "activation", def);
}

void idx_db_set_subsidy(IndexDb* db, int64_t subsidy) {
    idx_db_meta_set_ll(db, "subsidy", subsidy);
}

int64_t idx_db_get_subsidy(IndexDb* db, int64_t def) {
    return idx_db_meta_get_ll(db, "subsidy", def);
}

void idx_db_set_onchain_magic(IndexDb* db, const uint8_t magic[2]) {
    char buf[8];
    // The two bytes are stored as four lowercase hex digits, for example {0x0a, 0xff} as "0aff".
    std::snprintf(buf, sizeof buf, "%02x%02x", magic[0], magic[1]);
    idx_db_meta_set(db, "onchain_magic", buf);
}

// out may be null to test only that a valid two-byte value is stored.
int idx_db_get_onchain_magic(IndexDb* db, uint8_t out[2]) {
    std::string v;
    if (!idx_db_meta_get(db, "onchain_magic", &v)) return 0;
    uint8_t m[2];
    if (!idx_db_unhex(v, m, 2)) return 0;
    if (out) {
        out[0] = m[0];
        out[1] = m[1];
    }
    return 1;
}

// A flag is set when its key exists at all; the stored value is never read.
int idx_db_flag_get(IndexDb* db, const char* key) { return idx_db_meta_get(db, key, nullptr); }

void idx_db_flag_set(IndexDb* db, const char* key) { idx_db_meta_set(db, key, "1"); }

// -1 means no projection height has ever been stored.
int64_t idx_db_projected_height(IndexDb* db) { return idx_db_meta_get_ll(db, "proj_height", -1); }

int64_t idx_db_ckpt_every(IndexDb* db) { return idx_db_meta_get_ll(db, "rb_ckpt_every", 1000); }

// ---- blocks ---------------------------------------------------------------

void idx_db_block_put(IndexDb* db, int64_t height, const Hash256& hash, int64_t time,
                      int64_t coinbase, int64_t bytes, uint32_t bits) {
    // REPLACE keyed on height, so storing a block at an already used height overwrites the old
    // row. Failures are not reported.
    SqlStmt st(conn(db),
               "INSERT OR REPLACE INTO blocks(height,hash,time,coinbase,bytes,bits) "
               "VALUES(?,?,?,?,?,?)");
    if (!st) return;
    st.bind_int64(1, height);
    st.bind_blob(2, hash.data(), hash.size());
    st.bind_int64(3, time);
    st.bind_int64(4, coinbase);
    st.bind_int64(5, bytes);
    st.bind_int64(6, bits);
    st.step();
}

int idx_db_block_hdr(IndexDb* db, int64_t height, int64_t* time, uint32_t* bits) {
    SqlStmt st(conn(db), "SELECT time, bits FROM blocks WHERE height=?");
    if (!st) return 0;
    st.bind_int64(1, height);
    if (st.step() != SQLITE_ROW) return 0;
    if (time) *time = st.col_int64(0);
    // bits is stored as a 64-bit integer and narrowed back to 32 bits here.
    if (bits) *bits = static_cast<uint32_t>(st.col_int64(1));
    return 1;
}

// Returns up to 11 times of blocks strictly below height, newest first: for height 100 with all
// stored, times of 99 down to 89. Gaps in stored heights are skipped, not filled.
int idx_db_block_times(IndexDb* db, int64_t height, int64_t out[11]) {
    SqlStmt st(conn(db), "SELECT time FROM blocks WHERE height<? ORDER BY height DESC LIMIT 11");
    if (!st) return 0;
    st.bind_int64(1, height);
    int n = 0;
    while (n < 11 && st.step() == SQLITE_ROW) out[n++] = st.col_int64(0);
    return n;
}

// A row whose hash blob is not 32 bytes counts as missing.
int idx_db_block_get(IndexDb* db, int64_t height, Hash256* out) {
    SqlStmt st(conn(db), "SELECT hash FROM blocks WHERE height=?");
    if (!st) return 0;
    st.bind_int64(1, height);
    if (st.step() != SQLITE_ROW) return 0;
    std::string_view b = st.col_blob(0);
    if (b.size() != 32) return 0;
    if (out) std::memcpy(out->data(), b.data(), 32);
    return 1;
}

// -1 both when no block has this hash and when the statement fails; the lookup uses the
// blocks_hash index.
int64_t idx_db_block_height_by_hash(IndexDb* db, const Hash256& hash) {
    SqlStmt st(conn(db), "SELECT height FROM blocks WHERE hash=?");
    if (!st) return -1;
    st.bind_blob(1, hash.data(), hash.size());
    if (st.step() != SQLITE_ROW) return -1;
    return st.col_int64(0);
}

void idx_db_rawblock_put(IndexDb* db, int64_t height, const uint8_t* bytes, size_t length) {
    SqlStmt st(conn(db), "INSERT OR REPLACE INTO raw_blocks(height,raw) VALUES(?,?)");
    if (!st) return;
    st.bind_int64(1, height);
    st.bind_blob(2, bytes, length);
    st.step();
}

// Removes everything recorded above h and marks outputs spent above h as unspent again. The five
// statements run separately, so atomicity depends on a transaction opened by the caller.
void idx_db_block_prune_above(IndexDb* db, int64_t h) {
    exec_ll(db, "DELETE FROM blocks WHERE height>?", h);
    exec_ll(db, "DELETE FROM raw_blocks WHERE height>?", h);
    exec_ll(db, "DELETE FROM epochs WHERE start_height>?", h);
    exec_ll(db, "DELETE FROM utxos WHERE height>?", h);
    exec_ll(db, "UPDATE utxos SET spent_height=NULL WHERE spent_height>?", h);
}

// Refuses a database that cannot continue this chain. With start 500: a first stored block 500
// must carry start_hash, 501 is accepted as a continuation, and 499 or 502 are refused. A sync
// height below the start is refused before blocks are read, and an empty blocks table passes.
int idx_db_chain_check(IndexDb* db, int64_t start_height, const Hash256& start_hash, std::string* why) {
    auto refuse = [&](const std::string& reason) {
        if (why) *why = reason;
        return 0;
    };
    const auto lld = [](int64_t v) { return std::to_string(static_cast<long long>(v)); };
    int64_t synced = 0;
    if (idx_db_load_sync(db, &synced, nullptr) && synced < start_height)
        return refuse("its sync height " + lld(synced) + " lies below this chain's start block " +
                      lld(start_height));
    SqlStmt lo(conn(db), "SELECT height, hash FROM blocks ORDER BY height ASC LIMIT 1");
    if (!lo || lo.step() != SQLITE_ROW) return 1;  // no blocks stored
    const int64_t first = lo.col_int64(0);
    if (first < start_height)
        return refuse("it holds block " + lld(first) + ", below this chain's start block " + lld(start_height));
    if (first == start_height) {
        const std::string_view h = lo.col_blob(1);
        if (h.size() != 32 || std::memcmp(h.data(), start_hash.data(), 32) != 0)
            return refuse("its block " + lld(first) + " is not this chain's start block");
    } else if (first != start_height + 1) {
        return refuse("its first block is " + lld(first) + ", but this chain continues after block " +
                      lld(start_height));
    }
    // Where the block after the start was kept whole, its header must name
    // the start block as its parent.
    SqlStmt raw(conn(db), "SELECT raw FROM raw_blocks WHERE height=?1");
    if (raw && raw.bind_int64(1, start_height + 1) && raw.step() == SQLITE_ROW) {
        const std::string_view r = raw.col_blob(0);
        // In the 80-byte block header the parent hash follows the 4-byte version, at bytes 4 to
        // 35. Shorter raw blobs skip this test.
        if (r.size() >= 80 && std::memcmp(r.data() + 4, start_hash.data(), 32) != 0)
            return refuse("its block " + lld(start_height + 1) + " does not follow this chain's start block");
    }
    return 1;
}

// Replays every stored block into the oracle in ascending height order and returns how many were
// replayed; a null oracle gives 0.
int64_t idx_db_oracle_warm(IndexDb* db, Oracle* oracle) {
    SqlStmt st(conn(db), "SELECT height,time,coinbase,bytes FROM blocks ORDER BY height ASC");
    if (!st || !oracle) return 0;
    int64_t n = 0;
    while (st.step() == SQLITE_ROW) {
        oracle_record(oracle, st.col_int64(0), st.col_int64(1), st.col_int64(2),
                      st.col_int64(3));
        n++;
    }
    return n;
}

// ---- watch list and outputs -------------------------------------------------

void idx_db_watch_add(IndexDb* db, const Hash160& h160) {
    // The primary key makes a repeated hash a no-op.
    SqlStmt st(conn(db), "INSERT OR IGNORE INTO watch(h160) VALUES(?)");
    if (!st) return;
    st.bind_blob(1, h160.data(), h160.size());
    st.step();
}

// Rows whose blob is not 20 bytes are skipped and do not count toward max.
int idx_db_watch_list(IndexDb* db, Hash160* out, int max) {
    if (max <= 0 || !out) return 0;
    SqlStmt st(conn(db), "SELECT h160 FROM watch");
    if (!st) return 0;
    int n = 0;
    while (n < max && st.step() == SQLITE_ROW) {
        std::string_view b = st.col_blob(0);
        if (b.size() != 20) continue;
        std::memcpy(out[n].data(), b.data(), 20);
        n++;
    }
    return n;
}

// OR IGNORE keeps an existing (txid, vout) row as it is, spent_height included; only new rows
// start unspent.
void idx_db_utxo_put(IndexDb* db, const Hash256& txid, uint32_t vout, const Hash160& h160,
                     int64_t value, int64_t height) {
    SqlStmt st(conn(db),
               "INSERT OR IGNORE INTO utxos(txid,vout,h160,value,height,spent_height) "
               "VALUES(?,?,?,?,?,NULL)");
    if (!st) return;
    st.bind_blob(1, txid.data(), txid.size());
    st.bind_int64(2, vout);
    st.bind_blob(3, h160.data(), h160.size());
    st.bind_int64(4, value);
    st.bind_int64(5, height);
    st.step();
}

// Returns the number of rows changed: 1 for a stored output, 0 when none matches or the statement
// fails.
int idx_db_utxo_spend(IndexDb* db, const Hash256& txid, uint32_t vout, int64_t height) {
    SqlStmt st(conn(db), "UPDATE utxos SET spent_height=? WHERE txid=? AND vout=?");
    if (!st) return 0;
    st.bind_int64(1, height);
    st.bind_blob(2, txid.data(), txid.size());
    st.bind_int64(3, vout);
    if (st.step() != SQLITE_DONE) return 0;
    return static_cast<int>(db->conn.changes());
}

// MIN over no rows is NULL, reported as -1 when no unspent output is stored.
int64_t idx_db_utxo_min_unspent(IndexDb* db) {
    SqlStmt st(conn(db), "SELECT MIN(height) FROM utxos WHERE spent_height IS NULL");
    if (!st || st.step() != SQLITE_ROW || st.col_null(0)) return -1;
    return st.col_int64(0);
}

// ---- epochs ---------------------------------------------------------------

void idx_db_epochs_mark(IndexDb* db, int64_t h) {
    // Stores only the first height epochs were built from; later calls leave it in place.
    if (!conn(db)) return;
    if (idx_db_meta_get(db, "epochs_from", nullptr)) return;
    idx_db_meta_set_ll(db, "epochs_from", h);
}

// Clearing the marker with the rows lets the next update record a new starting height.
void idx_db_epochs_wipe(IndexDb* db) {
    if (!conn(db)) return;
    db->conn.exec("DELETE FROM epochs; DELETE FROM meta WHERE k='epochs_from';");
}

namespace {

// A null owner stores a NULL owner, meaning the name has no owner from that height; otherwise
// exactly 20 bytes are read from owner.
int epoch_write(SqlStmt& ins, std::string_view name, int64_t height, const uint8_t* owner,
                int owner_type) {
    ins.rewind();
    ins.bind_text(1, name);
    ins.bind_int64(2, height);
    if (owner)
        ins.bind_blob(3, owner, 20);
    else
        ins.bind_null(3);
    ins.bind_int64(4, owner_type);
    return ins.step() == SQLITE_DONE ? 1 : 0;
}

}  // namespace

// Adds an epoch row only where ownership changed. If "a" held owner X from 100 and has owner Y at
// 150, row (a,150,Y) is written; if "a" is absent at 200, (a,200,NULL) follows. A later update
// finds that latest owner NULL and writes nothing more.
int idx_db_epochs_update(IndexDb* db, const Registry* reg, int64_t height) {
    if (!conn(db) || !reg) return 0;
    SqlStmt latest(conn(db),
                   "SELECT owner FROM epochs WHERE name=? AND start_height<=? "
                   "ORDER BY start_height DESC LIMIT 1");
    SqlStmt ins(conn(db),
                "INSERT OR REPLACE INTO epochs(name,start_height,owner,owner_type) "
                "VALUES(?,?,?,?)");
    if (!latest || !ins) return 0;
    int ok = 1;

    // The views point into reg's name rows and stay valid because reg is not changed during the
    // call.
    std::unordered_set<std::string_view> present;
    present.reserve(reg->n_names);
    for (size_t i = 0; i < reg->n_names; i++) {
        const NameRow& row = reg->names[i];
        std::string_view name(row.name, row.name_len);
        present.insert(name);
        latest.rewind();
        latest.bind_text(1, name);
        latest.bind_int64(2, height);
        bool same = false;
        if (latest.step() == SQLITE_ROW) {
            std::string_view b = latest.col_blob(0);
            // A NULL latest owner counts as different, so a name that returns after leaving the
            // registry gets a new epoch.
            same = !latest.col_null(0) && b.size() == 20 &&
                   std::memcmp(b.data(), row.owner.data(), 20) == 0;
        }
        if (!same) ok &= epoch_write(ins, name, height, row.owner.data(), row.owner_type);
    }

    // Names whose latest epoch still names an owner but that have left the
    // registry: collected first, written after the scan has finished.
    std::vector<std::string> gone;
    {
        SqlStmt held(conn(db),
                     "SELECT e.name FROM epochs e WHERE e.owner IS NOT NULL AND "
                     "e.start_height<=?1 AND e.start_height=(SELECT MAX(start_height) FROM "
                     "epochs WHERE name=e.name AND start_height<=?1)");
        if (!held) return 0;
        held.bind_int64(1, height);
        int rc;
        while ((rc = held.step()) == SQLITE_ROW) {
            std::string_view name = held.col_text(0);
            if (!present.count(name)) gone.emplace_back(name);
        }
        // An error mid-scan sets ok to 0, but the names collected so far are still closed below.
        if (rc != SQLITE_DONE) ok = 0;
    }
    // The writes start only after held is finalized, so epochs is not modified while that
    // statement is still reading it.
    for (const std::string& name : gone) ok &= epoch_write(ins, name, height, nullptr, 0);

    idx_db_epochs_mark(db, height);
    return ok;
}

// ---- registry projection readers -------------------------------------------

int64_t idx_db_load_state(IndexDb* db, Registry* reg) {
    // Rebuilds reg from the names, commits and muts tables and returns the rows taken. malformed
    // counts fields, not rows: a name whose owner, seller and buyer are all NULL adds 3 and is
    // still loaded with zeroed hashes. Empty or over-long names, non-32-byte commitments and bad
    // mut owners are skipped.
    if (!conn(db) || !reg) return 0;
    int64_t taken = 0, malformed = 0;
    {
        SqlStmt st(conn(db),
                   "SELECT name,owner,owner_type,lease_expiry,st,seller,seller_type,price,"
                   "offer_expiry,buyer,burn_leg,pay_leg,reserve_expiry FROM names");
        while (st && st.step() == SQLITE_ROW) {
            std::string_view name = st.col_text(0);
            if (st.col_null(0) || name.empty() || name.size() > 32) {
                malformed++;
                continue;
            }
            NameRow* row = sm_add_name(reg, name.data(), name.size());
            // A name sm_add_name refuses is dropped without being counted as malformed.
            if (!row) continue;
            if (!col_h160(st, 1, &row->owner)) malformed++;
            row->owner_type = static_cast<uint8_t>(st.col_int64(2));
            row->lease_expiry = st.col_int64(3);
            row->st = static_cast<uint32_t>(st.col_int64(4));
            if (!col_h160(st, 5, &row->seller)) malformed++;
            row->seller_type = static_cast<uint8_t>(st.col_int64(6));
            row->price = st.col_int64(7);
            row->offer_expiry = st.col_int64(8);
            if (!col_h160(st, 9, &row->buyer)) malformed++;
            row->burn_leg = st.col_int64(10);
            row->pay_leg = st.col_int64(11);
            row->reserve_expiry = st.col_int64(12);
            taken++;
        }
    }
    {
        SqlStmt st(conn(db), "SELECT commitment,commit_height,tx_index,commit_time FROM commits");
        while (st && st.step() == SQLITE_ROW) {
            std::string_view c = st.col_blob(0);
            if (st.col_type(0) != SQLITE_BLOB || c.size() != 32) {
                malformed++;
                continue;
            }
            sm_commit_add(reg, reinterpret_cast<const uint8_t*>(c.data()), st.col_int64(1),
                          static_cast<uint32_t>(st.col_int64(2)), st.col_int64(3));
            taken++;
        }
    }
    {
        SqlStmt st(conn(db), "SELECT owner,height FROM muts");
        while (st && st.step() == SQLITE_ROW) {
            Hash160 owner;
            if (!col_h160(st, 0, &owner)) {
                malformed++;
                continue;
            }
            sm_bump_mutation(reg, owner, st.col_int64(1));
            taken++;
        }
    }
    // Rows were filled in place after creation; rebuild the lookups.
    sm_reindex(reg);
    if (malformed)
        std::fprintf(stderr,
                     "db: %d malformed row field(s) (NULL/short blob) zero-filled or skipped on "
                     "load\n",
                     static_cast<int>(malformed));
    return taken;
}

// Returns 1 for any stored row. A NULL or wrong-size owner is reported as 40 zero digits.
int idx_db_resolve(IndexDb* db, std::string_view name, std::string* owner_hex, uint32_t* st_out) {
    SqlStmt st(conn(db), "SELECT owner,st FROM names WHERE name=?");
    if (!st) return 0;
    st.bind_text(1, name);
    if (st.step() != SQLITE_ROW) return 0;
    Hash160 owner;
    col_h160(st, 0, &owner);
    if (owner_hex) *owner_hex = idx_db_hex(owner.data(), owner.size());
    if (st_out) *st_out = static_cast<uint32_t>(st.col_int64(1));
    return 1;
}

// out may be null to test only that the name exists.
int idx_db_name_row(IndexDb* db, std::string_view name, NameRow* out) {
    SqlStmt st(conn(db),
               "SELECT owner,owner_type,lease_expiry,st,seller,seller_type,price,offer_expiry,"
               "buyer,burn_leg,pay_leg,reserve_expiry FROM names WHERE name=?");
    if (!st) return 0;
    st.bind_text(1, name);
    if (st.step() != SQLITE_ROW) return 0;
    if (!out) return 1;
    *out = NameRow{};
    // The name copied into out is cut to SM_NAME_MAX bytes.
    const size_t n = name.size() < SM_NAME_MAX ? name.size() : SM_NAME_MAX;
    std::memcpy(out->name, name.data(), n);
    out->name_len = static_cast<uint8_t>(n);
    col_h160(st, 0, &out->owner);
    out->owner_type = static_cast<uint8_t>(st.col_int64(1));
    out->lease_expiry = st.col_int64(2);
    out->st = static_cast<uint32_t>(st.col_int64(3));
    col_h160(st, 4, &out->seller);
    out->seller_type = static_cast<uint8_t>(st.col_int64(5));
    out->price = st.col_int64(6);
    out->offer_expiry = st.col_int64(7);
    col_h160(st, 8, &out->buyer);
    out->burn_leg = st.col_int64(9);
    out->pay_leg = st.col_int64(10);
    out->reserve_expiry = st.col_int64(11);
    return 1;
}

// owner_hex must be exactly 40 hex digits, or nothing is queried and 0 is returned. The count
// covers every matching row even when cb is empty.
int idx_db_owned(IndexDb* db, std::string_view owner_hex, const IdxOwnedFn& cb) {
    uint8_t owner[20];
    if (!idx_db_unhex(owner_hex, owner, 20)) return 0;
    SqlStmt st(conn(db), "SELECT name,lease_expiry,st FROM names WHERE owner=? ORDER BY name");
    if (!st) return 0;
    st.bind_blob(1, owner, 20);
    int n = 0;
    while (st.step() == SQLITE_ROW) {
        if (cb) cb(st.col_text(0), st.col_int64(1), static_cast<uint32_t>(st.col_int64(2)));
        n++;
    }
    return n;
}

// Returns the total number of names in range, not the number delivered. With 250 matching, offset
// 200 and limit 100, cb sees 50 rows and 250 is returned. A negative offset or limit, a prefix of
// 64 bytes or more, or any statement failure gives -1.
int64_t idx_db_names(IndexDb* db, std::string_view prefix, int64_t offset, int64_t limit,
                     const IdxNamesFn& cb) {
    if (offset < 0 || limit < 0) return -1;
    if (prefix.size() >= 64) return -1;
    if (!conn(db)) return -1;
    const bool ranged = !prefix.empty();
    // Upper bound of the prefix range: the prefix with its last byte raised
    // by one. Trailing 0xff bytes cannot be raised; they are dropped and the
    // byte before them raised instead. A prefix of only 0xff bytes has no
    // text upper bound: an empty blob is used, which sorts above every text.
    std::string upper(prefix);
    while (!upper.empty() && static_cast<uint8_t>(upper.back()) == 0xff) upper.pop_back();
    const bool unbounded = ranged && upper.empty();
    if (!upper.empty()) upper.back() = static_cast<char>(static_cast<uint8_t>(upper.back()) + 1);
    auto bind_range = [&](SqlStmt& st) {
        st.bind_text(1, prefix);
        if (unbounded)
            st.bind_blob(2, nullptr, 0);
        else
            st.bind_text(2, upper);
    };

    SqlStmt count(conn(db), ranged ? "SELECT COUNT(*) FROM names WHERE name >= ?1 AND name < ?2"
                                   : "SELECT COUNT(*) FROM names");
    if (!count) return -1;
    if (ranged) bind_range(count);
    if (count.step() != SQLITE_ROW) return -1;
    int64_t total = count.col_int64(0);

    SqlStmt rows(conn(db),
                 ranged ? "SELECT name,owner,lease_expiry,st,price FROM names WHERE name >= ?1 "
                          "AND name < ?2 ORDER BY name LIMIT ?3 OFFSET ?4"
                        : "SELECT name,owner,lease_expiry,st,price FROM names ORDER BY name "
                          "LIMIT ?3 OFFSET ?4");
    if (!rows) return -1;
    if (ranged) bind_range(rows);
    rows.bind_int64(3, limit);
    rows.bind_int64(4, offset);
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        Hash160 owner;
        // cb receives a null owner when the column is NULL or not 20 bytes.
        bool have = col_h160(rows, 1, &owner);
        if (cb)
            cb(rows.col_text(0), have ? &owner : nullptr, rows.col_int64(2),
               static_cast<uint32_t>(rows.col_int64(3)), rows.col_int64(4));
    }
    if (rc != SQLITE_DONE) return -1;
    return total;
}

// ---- peers ----------------------------------------------------------------

void idx_db_peer_note(IndexDb* db, std::string_view addr, uint64_t services, int64_t seen) {
    // An existing row keeps its last_good, last_try, agent and hvnet values; only services and
    // last_seen are replaced.
    SqlStmt st(conn(db),
               "INSERT INTO peers(addr,services,last_seen) VALUES(?,?,?) ON CONFLICT(addr) DO "
               "UPDATE SET services=excluded.services,  last_seen=excluded.last_seen");
    if (!st) return;
    st.bind_text(1, addr);
    st.bind_int64(2, static_cast<int64_t>(services));
    st.bind_int64(3, seen);
    st.step();
}

void idx_db_peer_seen(IndexDb* db, std::string_view addr, uint64_t services,
                      std::string_view agent, int64_t now) {
    // Records a successful contact: last_seen, last_good and last_try all become now, and the
    // agent is replaced.
    SqlStmt st(conn(db),
               "INSERT INTO peers(addr,services,last_seen,last_good,last_try,agent) "
               "VALUES(?1,?2,?3,?3,?3,?4) ON CONFLICT(addr) DO UPDATE SET "
               "services=excluded.services, last_seen=excluded.last_seen, "
               "last_good=excluded.last_good, last_try=excluded.last_try, agent=excluded.agent");
    if (!st) return;
    st.bind_text(1, addr);
    st.bind_int64(2, static_cast<int64_t>(services));
    st.bind_int64(3, now);
    st.bind_text(4, agent);
    st.step();
}

// Resetting last_good makes the peer untested again, so idx_db_peers_select with good=0 can return
// it. An unknown address changes nothing.
void idx_db_peer_bad(IndexDb* db, std::string_view addr) {
    SqlStmt st(conn(db), "UPDATE peers SET last_good=0 WHERE addr=?");
    if (!st) return;
    st.bind_text(1, addr);
    st.step();
}

void idx_db_peer_tried(IndexDb* db, std::string_view addr, int64_t now) {
    // An unknown address is inserted with services 0; for a known one only last_try changes.
    SqlStmt st(conn(db),
               "INSERT INTO peers(addr,services,last_seen,last_try) VALUES(?,0,?,?) ON "
               "CONFLICT(addr) DO UPDATE SET last_try=excluded.last_try");
    if (!st) return;
    st.bind_text(1, addr);
    st.bind_int64(2, now);
    st.bind_int64(3, now);
    st.step();
}

void idx_db_peer_hvnet_note(IndexDb* db, std::string_view addr, uint64_t services, int64_t seen) {
    // Marks the row hvnet=1. A services value of 0 in the note keeps the stored nonzero services
    // instead of wiping them.
    SqlStmt st(conn(db),
               "INSERT INTO peers(addr,services,last_seen,hvnet) VALUES(?1,?2,?3,1) ON "
               "CONFLICT(addr) DO UPDATE SET last_seen=excluded.last_seen, hvnet=1, "
               "services=CASE WHEN excluded.services!=0 THEN excluded.services ELSE services "
               "END");
    if (!st) return;
    st.bind_text(1, addr);
    st.bind_int64(2, static_cast<int64_t>(services));
    st.bind_int64(3, seen);
    st.step();
}

// Applies the whole batch and the size trim in one IMMEDIATE transaction, using the same upserts
// as the single-note functions chosen by mesh. If BEGIN fails, nothing is written; if COMMIT
// fails, the batch is rolled back.
void idx_db_peers_note_all(IndexDb* db, const std::vector<IdxPeerNote>& notes, bool mesh, int64_t seen) {
    if (!db || notes.empty() || db->conn.exec("BEGIN IMMEDIATE") != SQLITE_OK) return;
    {
        SqlStmt st(conn(db),
                   mesh ? "INSERT INTO peers(addr,services,last_seen,hvnet) VALUES(?1,?2,?3,1) ON "
                          "CONFLICT(addr) DO UPDATE SET last_seen=excluded.last_seen, hvnet=1, "
                          "services=CASE WHEN excluded.services!=0 THEN excluded.services ELSE services "
                          "END"
                        : "INSERT INTO peers(addr,services,last_seen) VALUES(?1,?2,?3) ON CONFLICT(addr) DO "
                          "UPDATE SET services=excluded.services,  last_seen=excluded.last_seen");
        for (const IdxPeerNote& n : notes) {
            if (!st) break;
            st.bind_text(1, n.addr);
            st.bind_int64(2, static_cast<int64_t>(n.services));
            st.bind_int64(3, seen);
            st.step();
            st.rewind();
        }
        SqlStmt count(conn(db), "SELECT COUNT(*) FROM peers");
        const int64_t rows = count && count.step() == SQLITE_ROW ? count.col_int64(0) : 0;
        count.rewind();
        // Deletes the excess rows: with IDX_PEERS_MAX+5 rows, 5 go. Peers never marked good sort
        // first, and within each group the oldest of last_seen and last_good goes first.
        if (rows > IDX_PEERS_MAX)
            exec_ll(db,
                    "DELETE FROM peers WHERE rowid IN (SELECT rowid FROM peers ORDER BY "
                    "COALESCE(last_good,0) > 0, MAX(COALESCE(last_seen,0), COALESCE(last_good,0)) LIMIT ?)",
                    rows - IDX_PEERS_MAX);
    }
    if (db->conn.exec("COMMIT") != SQLITE_OK) db->conn.exec("ROLLBACK");
}

void idx_db_peer_touch_agent(IndexDb* db, std::string_view host, uint16_t port,
                             std::string_view agent, int64_t now) {
    if (host.empty() || agent.empty() || host_has_wildcard(host)) return;
    SqlStmt up(conn(db),
               "UPDATE peers SET agent = ?2, last_seen = ?3 WHERE addr = ?1 OR addr LIKE ?1 || "
               "':%'");
    if (!up) return;
    up.bind_text(1, host);
    up.bind_text(2, agent);
    up.bind_int64(3, now);
    if (up.step() != SQLITE_DONE) return;
    // changes() counts the rows the UPDATE just touched. A new row is inserted only when none
    // matched and a port is known.
    if (db->conn.changes() != 0 || port == 0) return;
    std::string addr = std::string(host) + ":" + std::to_string(port);
    SqlStmt ins(conn(db),
                "INSERT INTO peers(addr,services,last_seen,last_good,agent) VALUES(?1,0,?2,0,?3) "
                "ON CONFLICT(addr) DO UPDATE SET agent=excluded.agent, "
                "last_seen=excluded.last_seen");
    if (!ins) return;
    ins.bind_text(1, addr);
    ins.bind_int64(2, now);
    ins.bind_text(3, agent);
    ins.step();
}

// Deletes the bare host row and every host:port row for it, using the same matching as
// idx_db_peer_touch_agent.
void idx_db_peers_drop_host(IndexDb* db, std::string_view host) {
    if (host.empty() || host_has_wildcard(host)) return;
    SqlStmt st(conn(db), "DELETE FROM peers WHERE addr = ?1 OR addr LIKE ?1 || ':%'");
    if (!st) return;
    st.bind_text(1, host);
    st.step();
}

int idx_db_peers_rows(IndexDb* db, std::vector<IdxPeerRow>* out, int max) {
    if (!out) return 0;
    out->clear();
    if (max <= 0) return 0;
    // Most recently seen first; rows with last_seen 0 are left out.
    SqlStmt st(conn(db),
               "SELECT addr,services,last_seen FROM peers WHERE last_seen>0 ORDER BY last_seen "
               "DESC LIMIT ?");
    if (!st) return 0;
    st.bind_int64(1, max);
    while (st.step() == SQLITE_ROW)
        out->push_back({cut_addr(st.col_text(0)), st.col_int64(1), st.col_int64(2)});
    return static_cast<int>(out->size());
}

int idx_db_peers_select(IndexDb* db, std::vector<IdxPeerPick>* out, int max, int good) {
    if (!out) return 0;
    out->clear();
    if (max <= 0) return 0;
    // good picks the most recently good peers. Otherwise it picks untested peers with the lowest
    // service bit set, in random order.
    SqlStmt st(conn(db), good ? "SELECT addr,last_good,last_try FROM peers WHERE last_good>0 "
                                "ORDER BY last_good DESC LIMIT ?"
                              : "SELECT addr,last_good,last_try FROM peers WHERE last_good=0 AND "
                                "(services&1)!=0 ORDER BY RANDOM() LIMIT ?");
    if (!st) return 0;
    st.bind_int64(1, max);
    while (st.step() == SQLITE_ROW)
        out->push_back({cut_addr(st.col_text(0)), st.col_int64(1), st.col_int64(2)});
    return static_cast<int>(out->size());
}

int idx_db_peers_agent(IndexDb* db, std::string_view prefix, std::vector<std::string>* out,
                       int max) {
    if (!out) return 0;
    out->clear();
    if (max <= 0) return 0;
    // prefix is used as a LIKE pattern, so % or _ inside it act as wildcards; SQLite's LIKE
    // ignores ASCII case by default.
    SqlStmt st(conn(db),
               "SELECT addr FROM peers WHERE agent LIKE ?||'%' ORDER BY last_good DESC LIMIT ?");
    if (!st) return 0;
    st.bind_text(1, prefix);
    st.bind_int64(2, max);
    return collect_addrs(st, out);
}

int idx_db_peers_hvnet_confirmed(IndexDb* db, std::vector<std::string>* out, int max,
                                 int64_t after) {
    if (!out) return 0;
    out->clear();
    if (max <= 0) return 0;
    // Drops a peer whose last try is later than both its last success and after, when after is
    // positive. With after=1000 and last_good 900, last_try 1100 is dropped and last_try 950 kept;
    // after of 0 or less keeps all.
    SqlStmt st(conn(db),
               "SELECT addr FROM peers WHERE agent LIKE ?3 || '%' AND NOT (?2 > 0 AND last_try > "
               "last_good AND last_try > ?2) ORDER BY last_good DESC, last_seen DESC LIMIT ?1");
    if (!st) return 0;
    st.bind_int64(1, max);
    st.bind_int64(2, after);
    st.bind_text(3, idx_hvnet_mark ? idx_hvnet_mark : "");
    return collect_addrs(st, out);
}

int idx_db_peers_hvnet_new(IndexDb* db, std::vector<std::string>* out, int max, int64_t after) {
    if (!out) return 0;
    out->clear();
    if (max <= 0) return 0;
    // Peers announced on hvnet whose agent lacks the mark; with a positive after, any peer tried
    // later than after is left out.
    SqlStmt st(conn(db),
               "SELECT addr FROM peers WHERE hvnet=1 AND (agent IS NULL OR agent NOT LIKE ?3 || "
               "'%') AND NOT (?2 > 0 AND last_try > 0 AND last_try > ?2) ORDER BY last_seen DESC "
               "LIMIT ?1");
    if (!st) return 0;
    st.bind_int64(1, max);
    st.bind_int64(2, after);
    st.bind_text(3, idx_hvnet_mark ? idx_hvnet_mark : "");
    return collect_addrs(st, out);
}

int idx_db_peers_best(IndexDb* db, std::vector<std::string>* out, int max) {
    if (!out) return 0;
    out->clear();
    if (max <= 0) return 0;
    // Peers that were ever good come first, newest success first; after them come untested peers
    // with the lowest service bit, newest seen first.
    SqlStmt st(conn(db),
               "SELECT addr FROM peers WHERE last_good>0 OR (services&1)!=0 ORDER BY "
               "(last_good>0) DESC, last_good DESC, last_seen DESC LIMIT ?");
    if (!st) return 0;
    st.bind_int64(1, max);
    return collect_addrs(st, out);
}

// The age pass deletes rows whose newer of last_seen and last_good is older than now-max_age: now
// 10000 with max_age 3600 removes those below 6400. The keep pass then retains only the keep most
// recent rows. A non-positive argument skips its pass.
void idx_db_peers_prune(IndexDb* db, int64_t now, int64_t max_age, int64_t keep) {
    if (max_age > 0)
        exec_ll(db, "DELETE FROM peers WHERE MAX(last_seen,last_good) < ?", now - max_age);
    if (keep > 0)
        exec_ll(db,
                "DELETE FROM peers WHERE addr NOT IN (  SELECT addr FROM peers ORDER BY "
                "MAX(last_seen,last_good) DESC LIMIT ?)",
                keep);
}

int idx_db_peers_scrub(IndexDb* db) {
    std::vector<std::string> bad;
    {
        SqlStmt st(conn(db), "SELECT addr FROM peers");
        if (!st) return 0;
        // At most 64 rows are gathered per call, so a larger backlog needs repeated calls. Rows
        // are collected before deleting so the table is not changed during the scan.
        while (bad.size() < 64 && st.step() == SQLITE_ROW) {
            std::string addr(st.col_text(0));
            std::string host = addr.substr(0, addr.rfind(':'));
            unsigned char buf[16];
            if (inet_pton(AF_INET, host.c_str(), buf) == 1) continue;
            if (inet_pton(AF_INET6, host.c_str(), buf) == 1) continue;
            bad.push_back(std::move(addr));
        }
    }
    SqlStmt del(conn(db), "DELETE FROM peers WHERE addr=?");
    if (!del) return 0;
    int n = 0;
    for (const std::string& addr : bad) {
        del.rewind();
        del.bind_text(1, addr);
        if (del.step() != SQLITE_DONE) continue;
        std::fprintf(stderr, "db: purged non-numeric peer row %s (pre-fix relic)\n", addr.c_str());
        n++;
    }
    return n;
}

// ---- checkpoints ------------------------------------------------------------

int idx_db_ckpt_prune_above(IndexDb* db, int64_t h) {
    // Returns 1 when the delete completed, including when no checkpoint lay above h.
    return exec_ll(db, "DELETE FROM rb_ckpt WHERE height>?1", h);
}

int idx_db_ckpt_wipe(IndexDb* db) {
    if (!conn(db)) return 0;
    return db->conn.exec("DELETE FROM rb_ckpt") == SQLITE_OK ? 1 : 0;
}
