// Block connection, the per-transaction callback, the projection of the
// registry into the index database, and the end of a download batch.
#include "indexer/connect.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain/codec.h"
#include "registry/digest.h"
#include "registry/attribution.h"
#include "indexer/serve_link.h"

namespace {

sqlite3* conn_of(IndexDb* db) { return db ? db->conn.get() : nullptr; }

// Runs fixed SQL; 1 on success.
int exec_ok(IndexDb* db, const char* sql) {
    return db && db->conn.exec(sql) == SQLITE_OK ? 1 : 0;
}

int64_t crash_height() {
    const char* v = std::getenv("IDX_TEST_CRASH_AT");
    if (!v || !*v) return INT64_MIN;
    char* end = nullptr;
    long long h = std::strtoll(v, &end, 10);
    return end && *end == '\0' ? static_cast<int64_t>(h) : INT64_MIN;
}

}  // namespace

// Statements shared by the transactions of one block while it is folded;
// prepared on first use and finalised when the block is done.
struct ConnectStmts {
    SqlStmt utxo_put;
    SqlStmt utxo_spend;
    int failed = 0;
};

void idx_connect_init(ConnectCtx* ctx, Registry* reg, IndexDb* db, Oracle* oracle,
                      ServeStore* serve) {
    *ctx = ConnectCtx{};
    ctx->reg = reg;
    ctx->db = db;
    ctx->oracle = oracle;
    ctx->serve = serve;
    if (db) ctx->n_watch = idx_db_watch_list(db, ctx->watch, IDX_WATCH_MAX);
}

static bool watched(const ConnectCtx* ctx, const Hash160& h) {
    for (int i = 0; i < ctx->n_watch; i++)
        if (ctx->watch[i] == h) return true;
    return false;
}

void tx_cb(void* user, const ParsedTx* tx, int32_t index) {
    ConnectCtx* ctx = static_cast<ConnectCtx*>(user);
    if (idx_adapt_tx(ctx->reg, tx, static_cast<uint32_t>(index)) == 1) ctx->relevant++;

    if (ctx->n_watch > 0 && ctx->db && ctx->db->conn) {
        ConnectStmts local;
        ConnectStmts* s = ctx->stmts ? ctx->stmts : &local;
        sqlite3* db = ctx->db->conn.get();
        for (int32_t i = 0; i < tx->output_count; i++) {
            const ParsedTxOut& o = tx->outputs[i];
            Hash160 h;
            int kind = -1;
            if (!idx_script_payee(o.script, o.script_len, &h, &kind) || kind != 0) continue;
            if (!watched(ctx, h)) continue;
            if (!s->utxo_put)
                s->utxo_put.prepare(db,
                                    "INSERT OR IGNORE INTO utxos(txid,vout,h160,value,height,"
                                    "spent_height) VALUES(?,?,?,?,?,NULL)");
            SqlStmt& st = s->utxo_put;
            st.rewind();
            st.bind_blob(1, tx->txid.data(), tx->txid.size());
            st.bind_int64(2, o.index);
            st.bind_blob(3, h.data(), h.size());
            st.bind_int64(4, o.value);
            st.bind_int64(5, ctx->height);
            if (st.step() != SQLITE_DONE) s->failed = 1;
            st.rewind();
            ctx->watch_activity = 1;
        }
        for (int32_t i = 0; i < tx->input_count; i++) {
            const ParsedTxIn& in = tx->inputs[i];
            if (in.prev_index == 0xFFFFFFFFu) continue;
            if (!s->utxo_spend)
                s->utxo_spend.prepare(
                    db, "UPDATE utxos SET spent_height=? WHERE txid=? AND vout=?");
            SqlStmt& st = s->utxo_spend;
            st.rewind();
            st.bind_int64(1, ctx->height);
            st.bind_blob(2, in.prev_txid.data(), in.prev_txid.size());
            st.bind_int64(3, in.prev_index);
            if (st.step() != SQLITE_DONE) {
                s->failed = 1;
            } else if (sqlite3_changes64(db) > 0) {
                ctx->watch_activity = 1;
            }
            st.rewind();
        }
    }

    if (ctx->tx_confirmed) ctx->tx_confirmed(ctx->tx_confirmed_user, tx);
}

int idx_connect_txs(ConnectCtx* ctx, const uint8_t* raw, size_t len, ParsedBlock* pb) {
    ConnectStmts stmts;
    ctx->stmts = &stmts;
    const int parsed = idx_parse_block(raw, len, pb, tx_cb, ctx);
    ctx->stmts = nullptr;
    return parsed && !stmts.failed ? 1 : 0;
}

static int put_block_row(IndexDb* db, int64_t h, const ParsedBlock& pb) {
    SqlStmt st(conn_of(db),
               "INSERT OR REPLACE INTO blocks(height,hash,time,coinbase,bytes,bits) "
               "VALUES(?,?,?,?,?,?)");
    if (!st) return 0;
    st.bind_int64(1, h);
    st.bind_blob(2, pb.hash.data(), pb.hash.size());
    st.bind_int64(3, pb.time);
    st.bind_int64(4, pb.coinbase_total);
    st.bind_int64(5, static_cast<int64_t>(pb.tx_bytes));
    st.bind_int64(6, pb.bits);
    return st.step() == SQLITE_DONE ? 1 : 0;
}

static int put_raw_block(IndexDb* db, int64_t h, const uint8_t* raw, size_t len) {
    SqlStmt st(conn_of(db), "INSERT OR REPLACE INTO raw_blocks(height,raw) VALUES(?,?)");
    if (!st) return 0;
    st.bind_int64(1, h);
    st.bind_blob(2, raw, len);
    return st.step() == SQLITE_DONE ? 1 : 0;
}

static int save_sync_checked(IndexDb* db, int64_t h, const Hash256& hash) {
    return idx_db_meta_set_ll(db, "height", h) &&
           idx_db_meta_set(db, "tip", idx_db_hex(hash.data(), hash.size()));
}

int connect_block(ConnectCtx* ctx, int64_t height, const uint8_t* raw, size_t len) {
    if (!ctx || !ctx->reg || !raw) return 0;
    if (ctx->needs_rebuild) {
        std::fprintf(stderr,
                     "block %lld not connected: the registry is ahead of the index and must be "
                     "rebuilt first\n",
                     static_cast<long long>(height));
        return 0;
    }
    // Parse the whole block before the registry sees any of it, so a block
    // that turns out malformed halfway leaves the registry untouched.
    ParsedBlock pb;
    if (!idx_parse_block(raw, len, &pb, nullptr, nullptr)) {
        std::fprintf(stderr, "block %lld malformed\n", static_cast<long long>(height));
        return 0;
    }

    Registry* reg = ctx->reg;
    IndexDb* db = ctx->db && ctx->db->conn ? ctx->db : nullptr;
    ctx->height = height;
    int64_t now = 0, rate = 1;
    if (ctx->oracle) oracle_for_height(ctx->oracle, height, &now, &rate);
    // Counted before the start-of-block step: leases lapse inside it.
    const int64_t relevant0 = ctx->relevant;
    const uint64_t lapses0 = reg->lapse_count;
    ctx->watch_activity = 0;

    // Wallet outputs are written while the transactions are folded, so the
    // block's savepoint opens first.
    bool in_sp = false;
    if (db) {
        if (!exec_ok(db, "SAVEPOINT idx_connect")) {
            std::fprintf(stderr, "block %lld: cannot open savepoint: %s\n",
                         static_cast<long long>(height), db->conn.errmsg().c_str());
            return 0;
        }
        in_sp = true;
    }
    sm_begin_block(reg, height, now, rate);
    int ok = idx_connect_txs(ctx, raw, len, &pb);
    if (ok && ctx->oracle)
        oracle_record(ctx->oracle, height, pb.time, pb.coinbase_total,
                      static_cast<int64_t>(pb.tx_bytes));
    if (ok && !db) return 1;

    if (ok) {
        ok = put_block_row(db, height, pb);
        const bool relevant = ctx->relevant > relevant0;
        if (ok && (relevant || ctx->watch_activity)) ok = put_raw_block(db, height, raw, len);
        if (ok && (relevant || reg->lapse_count != lapses0)) ok = idx_connect_epochs(ctx, height);
        if (ok) ok = save_sync_checked(db, height, pb.hash);
    }
    if (ok) ok = exec_ok(db, "RELEASE idx_connect");
    if (!ok) {
        const std::string why = db ? db->conn.errmsg() : std::string("?");
        if (in_sp) {
            exec_ok(db, "ROLLBACK TO idx_connect");
            exec_ok(db, "RELEASE idx_connect");
        }
        if (ctx->oracle) oracle_rollback(ctx->oracle, height);
        ctx->epochs.reset();  // it may hold this block's rolled-back epochs
        ctx->needs_rebuild = 1;
        std::fprintf(stderr, "block %lld: index write failed (%s); registry must be rebuilt\n",
                     static_cast<long long>(height), why.c_str());
        return 0;
    }

    // The serve store keeps its own transaction; its writes are best effort.
    if (ctx->serve) idx_ss_put(ctx->serve, height, pb.hash.data(), raw, raw, len, height);

    if (crash_height() == height) _exit(137);
    return 1;
}

// ---- epochs ------------------------------------------------------------------

struct EpochMirror {
    enum State : uint8_t { NULL_OWNER, BAD_OWNER, OWNER };
    struct Entry {
        State state;
        Hash160 owner;
    };
    // A registry row as the last update saw it, at the same array position.
    struct Seen {
        uint8_t len;
        char name[SM_NAME_MAX];
        Hash160 owner;
    };
    std::unordered_map<std::string, Entry> latest;
    int64_t upto = INT64_MIN;  // the height of the last update it saw
    bool has_from = false;
    int64_t from = 0;
    // After every update the mirror holds exactly the registry's names with
    // their owners (everything else NULL), and `seen` the registry's rows.
    // The next update then only has to look at the positions whose row
    // changed since: a name that kept its row and owner needs no epoch, and
    // a name that left the registry vacated a position that changed.
    const Registry* seen_reg = nullptr;
    std::vector<Seen> seen;
};

void idx_epoch_mirror_free(EpochMirror* m) { delete m; }

namespace {

bool read_epochs_from(IndexDb* db, bool* has, int64_t* value) {
    SqlStmt st(conn_of(db), "SELECT v FROM meta WHERE k='epochs_from'");
    if (!st) return false;
    const int rc = st.step();
    if (rc == SQLITE_DONE) {
        *has = false;
        *value = 0;
        return true;
    }
    if (rc != SQLITE_ROW) return false;
    *has = true;
    *value = sql_parse_ll(st.col_text(0));
    return true;
}

// The latest epoch at or below `height` of every name, in one pass over the
// table's key order.
bool load_mirror(IndexDb* db, int64_t height, EpochMirror* m) {
    m->latest.clear();
    SqlStmt st(conn_of(db),
               "SELECT name, owner FROM epochs WHERE start_height<=?1 ORDER BY name, start_height");
    if (!st) return false;
    st.bind_int64(1, height);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        EpochMirror::Entry e{EpochMirror::NULL_OWNER, {}};
        if (!st.col_null(1)) {
            const std::string_view b = st.col_blob(1);
            if (b.size() == 20) {
                e.state = EpochMirror::OWNER;
                std::memcpy(e.owner.data(), b.data(), 20);
            } else {
                e.state = EpochMirror::BAD_OWNER;
            }
        }
        m->latest[std::string(st.col_text(0))] = e;
    }
    return rc == SQLITE_DONE;
}

bool same_row(const EpochMirror::Seen& s, const NameRow& r) {
    return s.len == r.name_len && std::memcmp(s.name, r.name, SM_NAME_MAX) == 0 &&
           s.owner == r.owner;
}

}  // namespace

int idx_connect_epochs(ConnectCtx* ctx, int64_t height) {
    IndexDb* db = ctx->db;
    Registry* reg = ctx->reg;
    if (!db || !db->conn || !reg) return 0;
    bool has_from = false;
    int64_t from = 0;
    if (!read_epochs_from(db, &has_from, &from)) return 0;
    EpochMirror* m = ctx->epochs.get();
    if (!m || height <= m->upto || has_from != m->has_from || from != m->from) {
        ctx->epochs.reset(new EpochMirror());
        m = ctx->epochs.get();
        if (!load_mirror(db, height, m)) {
            ctx->epochs.reset();
            return 0;
        }
    }
    // From here on the mirror follows the writes; a failure drops it.
    m->upto = height;
    SqlStmt ins(conn_of(db),
                "INSERT OR REPLACE INTO epochs(name,start_height,owner,owner_type) VALUES(?,?,?,?)");
    if (!ins) {
        ctx->epochs.reset();
        return 0;
    }
    int ok = 1;
    auto write = [&](std::string_view name, const NameRow* row) {
        ins.rewind();
        ins.bind_text(1, name);
        ins.bind_int64(2, height);
        if (row)
            ins.bind_blob(3, row->owner.data(), 20);
        else
            ins.bind_null(3);
        ins.bind_int64(4, row ? row->owner_type : 0);
        if (ins.step() != SQLITE_DONE) ok = 0;
    };
    std::string key;
    auto present = [&](const NameRow& row) {
        key.assign(row.name, row.name_len);
        auto it = m->latest.find(key);
        if (it != m->latest.end() && it->second.state == EpochMirror::OWNER &&
            it->second.owner == row.owner)
            return;
        write(key, &row);
        m->latest[key] = EpochMirror::Entry{EpochMirror::OWNER, row.owner};
    };
    auto maybe_gone = [&](const std::string& name, EpochMirror::Entry& e) {
        if (e.state == EpochMirror::NULL_OWNER) return;
        if (sm_find_name(reg, name.data(), name.size()) >= 0) return;
        write(name, nullptr);
        e = EpochMirror::Entry{EpochMirror::NULL_OWNER, {}};
    };

    const size_t n = reg->n_names;
    if (m->seen_reg != reg) {
        // No record of what the registry looked like: compare everything.
        for (size_t i = 0; i < n; i++) present(reg->names[i]);
        for (auto& [name, e] : m->latest) maybe_gone(name, e);
        m->seen.resize(n);
        for (size_t i = 0; i < n; i++) m->seen[i] = EpochMirror::Seen{};
        for (size_t i = 0; i < n; i++) {
            EpochMirror::Seen& s = m->seen[i];
            s.len = reg->names[i].name_len;
            std::memcpy(s.name, reg->names[i].name, SM_NAME_MAX);
            s.owner = reg->names[i].owner;
        }
        m->seen_reg = reg;
    } else {
        std::vector<std::string> left;
        const size_t old_n = m->seen.size();
        for (size_t i = 0; i < std::max(n, old_n); i++) {
            if (i < n && i < old_n && same_row(m->seen[i], reg->names[i])) continue;
            if (i < old_n) left.emplace_back(m->seen[i].name, m->seen[i].len);
            if (i < n) present(reg->names[i]);
        }
        for (const std::string& name : left) {
            auto it = m->latest.find(name);
            if (it != m->latest.end()) maybe_gone(name, it->second);
        }
        m->seen.resize(n);
        for (size_t i = 0; i < n; i++) {
            if (i < old_n && same_row(m->seen[i], reg->names[i])) continue;
            EpochMirror::Seen& s = m->seen[i];
            s.len = reg->names[i].name_len;
            std::memcpy(s.name, reg->names[i].name, SM_NAME_MAX);
            s.owner = reg->names[i].owner;
        }
    }
    if (!has_from) {
        if (!idx_db_meta_set_ll(db, "epochs_from", height)) ok = 0;
        m->has_from = true;
        m->from = height;
    } else {
        m->has_from = true;
        m->from = from;
    }
    if (!ok) ctx->epochs.reset();
    return ok;
}

int ibd_commit(IndexDb* db, ServeStore* serve) {
    if (!db || !db->conn) return 0;
    int ok = idx_ss_commit(serve);
    if (ok && !db->conn.autocommit()) ok = exec_ok(db, "COMMIT");
    if (!ok) {
        std::fprintf(stderr, "batch commit failed: %s\n", db->conn.errmsg().c_str());
        idx_ss_rollback(serve);
        if (!db->conn.autocommit()) exec_ok(db, "ROLLBACK");
        return 0;
    }
    return 1;
}

// ---- projection ----------------------------------------------------------------

// The arrays as the last projection through a connection wrote them. The
// tables hold row i of each array at rowid i + 1 (a full rewrite empties the
// tables, so SQLite numbers the inserted rows from 1 in array order); the
// next projection compares position by position and rewrites only the rows
// whose bytes differ, which leaves the tables exactly as a full rewrite
// would: same rows, same rowids.
struct ProjImage {
    std::vector<NameRow> names;
    std::vector<CommitRecord> commits;
    std::vector<MutationMark> marks;
    uint64_t rollbacks = 0;  // the connection's rollback count when written
    // The multiset commitment's per-kind sums over these rows, when kept.
    bool sums_known = false;
    uint8_t sums[3][33] = {};
};

void idx_proj_image_free(ProjImage* p) { delete p; }

void idx_db_project_forget(IndexDb* db) {
    if (db) db->proj.reset();
}

namespace {

// Binds without copying: the registry outlives each step.
inline void bind_h160(sqlite3_stmt* st, int i, const Hash160& h) {
    sqlite3_bind_blob(st, i, h.data(), static_cast<int>(h.size()), SQLITE_STATIC);
}

// Column values of one row, from parameter `first` on.
void bind_row(sqlite3_stmt* s, int first, const NameRow& r) {
    sqlite3_bind_text(s, first, r.name, r.name_len, SQLITE_STATIC);
    bind_h160(s, first + 1, r.owner);
    sqlite3_bind_int64(s, first + 2, r.owner_type);
    sqlite3_bind_int64(s, first + 3, r.lease_expiry);
    sqlite3_bind_int64(s, first + 4, r.st);
    bind_h160(s, first + 5, r.seller);
    sqlite3_bind_int64(s, first + 6, r.seller_type);
    sqlite3_bind_int64(s, first + 7, r.price);
    sqlite3_bind_int64(s, first + 8, r.offer_expiry);
    bind_h160(s, first + 9, r.buyer);
    sqlite3_bind_int64(s, first + 10, r.burn_leg);
    sqlite3_bind_int64(s, first + 11, r.pay_leg);
    sqlite3_bind_int64(s, first + 12, r.reserve_expiry);
}
void bind_row(sqlite3_stmt* s, int first, const CommitRecord& r) {
    sqlite3_bind_blob(s, first, r.commitment, 32, SQLITE_STATIC);
    sqlite3_bind_int64(s, first + 1, r.commit_height);
    sqlite3_bind_int64(s, first + 2, r.tx_index);
    sqlite3_bind_int64(s, first + 3, r.commit_time);
}
void bind_row(sqlite3_stmt* s, int first, const MutationMark& m) {
    bind_h160(s, first, m.owner);
    sqlite3_bind_int64(s, first + 1, m.height);
}

struct TableSql {
    const char* insert;       // plain insert of the columns
    const char* put_at;       // insert or replace at ?1 = rowid
    const char* drop_above;   // delete rowid > ?1
};
constexpr TableSql kNamesSql = {
    "INSERT INTO names(name,owner,owner_type,lease_expiry,st,seller,seller_type,"
    "price,offer_expiry,buyer,burn_leg,pay_leg,reserve_expiry) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
    "INSERT OR REPLACE INTO names(rowid,name,owner,owner_type,lease_expiry,st,seller,"
    "seller_type,price,offer_expiry,buyer,burn_leg,pay_leg,reserve_expiry) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
    "DELETE FROM names WHERE rowid>?1"};
constexpr TableSql kCommitsSql = {
    "INSERT INTO commits(commitment,commit_height,tx_index,commit_time) VALUES(?,?,?,?)",
    "INSERT OR REPLACE INTO commits(rowid,commitment,commit_height,tx_index,commit_time) "
    "VALUES(?,?,?,?,?)",
    "DELETE FROM commits WHERE rowid>?1"};
constexpr TableSql kMutsSql = {"INSERT INTO muts(owner,height) VALUES(?,?)",
                               "INSERT OR REPLACE INTO muts(rowid,owner,height) VALUES(?,?,?)",
                               "DELETE FROM muts WHERE rowid>?1"};

// Every row, after the table was emptied.
template <class T>
int insert_all(sqlite3* c, const TableSql& q, const T* rows, size_t n) {
    SqlStmt st(c, q.insert);
    if (!st) return 0;
    sqlite3_stmt* s = st.get();
    for (size_t i = 0; i < n; i++) {
        bind_row(s, 1, rows[i]);
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE) return 0;
    }
    return 1;
}

// The running multiset sums, following the rows as they are rewritten.
struct SumKeeper {
    uint8_t (*sums)[33] = nullptr;  // null: not kept
    bool ok = true;

    static int kind(const NameRow*) { return 0; }
    static int kind(const CommitRecord*) { return 1; }
    static int kind(const MutationMark*) { return 2; }
    static void point(const NameRow* r, uint8_t p[33]) { sm_ecmh_name_point(r, p); }
    static void point(const CommitRecord* r, uint8_t p[33]) { sm_ecmh_commit_point(r, p); }
    static void point(const MutationMark* r, uint8_t p[33]) { sm_ecmh_mark_point(r, p); }

    template <class T>
    void put(const T* row, bool away) {
        if (!sums || !ok) return;
        uint8_t p[33];
        point(row, p);
        if (away) sm_ecmh_negate(p);
        if (!secp_ecmh_add(sums[kind(row)], p)) ok = false;
    }
};

// Only the positions whose bytes differ from what was written, then the
// rows past the new end; `img` and the sums follow the writes. A rewritten row may
// collide on the table's key with the row of another position; REPLACE
// removes that row, and since the registry's keys are unique, that position
// changed too and is written in the same walk. The rows past the end go
// first, so that a key moving down from the end never collides with itself.
template <class T>
int update_changed(sqlite3* c, const TableSql& q, std::vector<T>* img, const T* rows, size_t n,
                   SumKeeper* sums) {
    for (size_t i = n; i < img->size(); i++) sums->put(&(*img)[i], true);
    if (img->size() > n) {
        SqlStmt del(c, q.drop_above);
        if (!del) return 0;
        del.bind_int64(1, static_cast<int64_t>(n));
        if (del.step() != SQLITE_DONE) return 0;
    }
    const size_t old_n = img->size();
    img->resize(n);
    SqlStmt put;
    for (size_t i = 0; i < n; i++) {
        T& was = (*img)[i];
        if (i < old_n && std::memcmp(&was, &rows[i], sizeof(T)) == 0) continue;
        if (!put && put.prepare(c, q.put_at) != SQLITE_OK) return 0;
        sqlite3_stmt* s = put.get();
        sqlite3_bind_int64(s, 1, static_cast<int64_t>(i) + 1);
        bind_row(s, 2, rows[i]);
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE) return 0;
        if (i < old_n) sums->put(&was, true);
        sums->put(&rows[i], false);
        std::memcpy(&was, &rows[i], sizeof(T));
    }
    return 1;
}

// A byte copy (padding included, so that the next comparison sees equal
// bytes for equal rows).
template <class T>
void copy_rows(std::vector<T>* img, const T* rows, size_t n) {
    img->resize(n);
    if (n) std::memcpy(img->data(), rows, n * sizeof(T));
}

size_t max_rowid(sqlite3* c, const char* sql, bool* ok) {
    SqlStmt st(c, sql);
    if (!st || st.step() != SQLITE_ROW) {
        *ok = false;
        return 0;
    }
    return st.col_null(0) ? 0 : static_cast<size_t>(st.col_int64(0));
}

// The image can stand for the tables only when no rollback on this
// connection could have undone what it describes, and the tables still end
// where it says (a cheap guard against writes it did not see).
bool image_current(IndexDb* db) {
    const ProjImage* im = db->proj.get();
    if (!im || im->rollbacks != db->rollbacks) return false;
    sqlite3* c = conn_of(db);
    bool ok = true;
    const size_t n = max_rowid(c, "SELECT max(rowid) FROM names", &ok);
    const size_t k = max_rowid(c, "SELECT max(rowid) FROM commits", &ok);
    const size_t m = max_rowid(c, "SELECT max(rowid) FROM muts", &ok);
    return ok && n == im->names.size() && k == im->commits.size() && m == im->marks.size();
}

int write_tables(IndexDb* db, const Registry* reg) {
    sqlite3* c = conn_of(db);
    const bool incremental = image_current(db);
    // Until the writes below succeed the tables may hold anything: the image
    // is taken out and only put back once they did.
    std::unique_ptr<ProjImage, void (*)(ProjImage*)> im(db->proj.release(),
                                                        &idx_proj_image_free);
    Hash256 tip{};
    const bool has_tip = db->keep_ecmh && idx_db_block_get(db, reg->height, &tip);
    if (incremental) {
        SumKeeper sums;
        if (db->keep_ecmh && im->sums_known) sums.sums = im->sums;
        if (!update_changed(c, kNamesSql, &im->names, reg->names, reg->n_names, &sums) ||
            !update_changed(c, kCommitsSql, &im->commits, reg->commits, reg->n_commits, &sums) ||
            !update_changed(c, kMutsSql, &im->marks, reg->marks, reg->n_marks, &sums))
            return 0;
        im->sums_known = sums.sums && sums.ok;
    } else {
        if (db->conn.exec("DELETE FROM names; DELETE FROM commits; DELETE FROM muts;") !=
                SQLITE_OK ||
            !insert_all(c, kNamesSql, reg->names, reg->n_names) ||
            !insert_all(c, kCommitsSql, reg->commits, reg->n_commits) ||
            !insert_all(c, kMutsSql, reg->marks, reg->n_marks))
            return 0;
        if (!im) im.reset(new ProjImage());
        copy_rows(&im->names, reg->names, reg->n_names);
        copy_rows(&im->commits, reg->commits, reg->n_commits);
        copy_rows(&im->marks, reg->marks, reg->n_marks);
        // The sums of this very registry: from the file when it was kept
        // for the same chain position, else summed anew.
        im->sums_known = false;
        if (db->keep_ecmh) {
            if (!has_tip || !idx_ecmh_kept(idx_db_path(db), reg->height, tip, reg->activation,
                                           im->sums))
                sm_state_ecmh_sums(reg, im->sums);
            im->sums_known = true;
        }
    }
    if (!idx_db_meta_set_ll(db, "proj_height", reg->height)) return 0;
    im->rollbacks = db->rollbacks;
    if (db->keep_ecmh) {
        const std::string path = idx_db_path(db);
        if (im->sums_known && has_tip)
            idx_ecmh_keep(path, reg->height, tip, reg->activation, im->sums);
        else
            idx_ecmh_forget(path);
    }
    db->proj = std::move(im);
    return 1;
}

// Whether a checkpoint is due at the registry's height: -1 when the query
// failed, else 0 or 1.
int ckpt_due(IndexDb* db, const Registry* reg) {
    const int64_t every = idx_db_ckpt_every(db);
    if (every <= 0 || reg->height < reg->activation) return 0;
    SqlStmt st(conn_of(db), "SELECT MAX(height) FROM rb_ckpt");
    if (!st || st.step() != SQLITE_ROW) return -1;
    if (st.col_null(0)) return reg->height >= reg->activation + every ? 1 : 0;
    return reg->height >= st.col_int64(0) + every ? 1 : 0;
}

}  // namespace

int idx_db_project(IndexDb* db, Registry* reg) {
    if (!db || !db->conn || !reg) return 0;
    const long long h = static_cast<long long>(reg->height);
    if (!exec_ok(db, "SAVEPOINT idx_project")) return 0;
    if (!write_tables(db, reg)) {
        std::fprintf(stderr, "projection at height %lld failed: %s\n", h,
                     db->conn.errmsg().c_str());
        exec_ok(db, "ROLLBACK TO idx_project");
        exec_ok(db, "RELEASE idx_project");
        return 0;
    }
    if (!exec_ok(db, "SAVEPOINT idx_ckpt")) {
        std::fprintf(stderr,
                     "rb_ckpt: warning: savepoint failed at height %lld: %s; checkpoint skipped\n",
                     h, db->conn.errmsg().c_str());
    } else {
        const int due = ckpt_due(db, reg);
        if (due < 0 || (due > 0 && !idx_db_ckpt_save(db, reg))) {
            std::fprintf(stderr,
                         "rb_ckpt: warning: checkpoint save failed at height %lld: %s; checkpoint "
                         "skipped, projection kept\n",
                         h, db->conn.errmsg().c_str());
            exec_ok(db, "ROLLBACK TO idx_ckpt");
        }
        exec_ok(db, "RELEASE idx_ckpt");
    }
    if (!exec_ok(db, "RELEASE idx_project")) {
        idx_db_project_forget(db);
        exec_ok(db, "ROLLBACK TO idx_project");
        exec_ok(db, "RELEASE idx_project");
        return 0;
    }
    return 1;
}
