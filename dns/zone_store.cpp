/*
 * Stores admitted zone operations in SQLite. st_rows keeps, per (name, key), the latest put or
 * delete with its anchor, op_id and bytes, and st_names keeps, per name, the owner hash, floor,
 * byte total and an optional clear. sp_state_admit parses an operation and checks duplicates,
 * anchor, ownership, signature and certificate before any write. It then opens a Tx and calls
 * admit_write, which first resets a name whose owner changed and then applies a clear or a put/del
 * against the floor, the key's anchor and the per-name budget. Statements are prepared on first
 * use and reused, and a batch wraps many admissions in one transaction with one savepoint each.
 * The change hook runs after a step commits or releases, with the name, with an empty string on
 * close, or with null when a batch failed to commit.
 */
#include "dns/zone_store.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "dns/zone_op.h"
#include "platform/sqlite_util.h"

namespace {

// Because st_rows has the primary key (name, key), a newer operation for a key replaces the older
// row. The schema is idempotent, so it runs on every open.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS st_rows("
    "  name TEXT NOT NULL, key BLOB NOT NULL, op INTEGER, anchor INTEGER,"
    "  op_id BLOB, blob BLOB, PRIMARY KEY(name, key));"
    "CREATE TABLE IF NOT EXISTS st_names("
    "  name TEXT PRIMARY KEY, owner BLOB, floor INTEGER, sum_bytes INTEGER,"
    "  clear_id BLOB, clear_blob BLOB);";

// Every statement the store runs, prepared once per handle.
enum Sql {
    kBegin,
    kCommit,
    kRollback,
    kSavepoint,
    kRelease,
    kRollbackTo,
    kDataVersion,
    kHeld,
    kMeta,
    kDropRows,
    kDropMeta,
    kClearNull,
    kMetaUpsert,
    kMetaUpsertClear,
    kDelBelow,
    kRowsBytes,
    kRowGet,
    kRowPut,
    kIter,
    kGet,
    kSum,
    kFloor,
    kClearGet,
    kOwner,
    kNames,
    kNamesAfter,
    // kSqlCount sizes both kSqlText and ZoneStore::st, so each new enumerator needs its text at
    // the same position in kSqlText.
    kSqlCount
};

// Indexed by Sql and must follow the enum's order. In the held query, ?1 and ?2 are reused by both
// halves of the UNION.
constexpr const char* kSqlText[kSqlCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT sp_op",
    "RELEASE sp_op",
    "ROLLBACK TO sp_op",
    "PRAGMA data_version",
    // Already held, as a row or as the clear.
    "SELECT 1 FROM st_rows WHERE name=?1 AND op_id=?2 "
    "UNION ALL SELECT 1 FROM st_names WHERE name=?1 AND clear_id=?2 LIMIT 1",
    "SELECT owner,floor,sum_bytes,clear_id,LENGTH(clear_blob) FROM st_names WHERE name=?",
    "DELETE FROM st_rows WHERE name=?",
    "DELETE FROM st_names WHERE name=?",
    "UPDATE st_names SET clear_id=NULL,clear_blob=NULL WHERE name=?",
    "INSERT INTO st_names(name,owner,floor,sum_bytes) VALUES(?,?,?,?) ON CONFLICT(name) DO "
    "UPDATE SET owner=excluded.owner,floor=excluded.floor, sum_bytes=excluded.sum_bytes",
    "INSERT INTO st_names(name,owner,floor,sum_bytes,clear_id,clear_blob) VALUES(?,?,?,?,?,?) "
    "ON CONFLICT(name) DO UPDATE SET owner=excluded.owner,floor=excluded.floor, "
    "sum_bytes=excluded.sum_bytes,clear_id=excluded.clear_id,clear_blob=excluded.clear_blob",
    "DELETE FROM st_rows WHERE name=? AND anchor<?",
    "SELECT COALESCE(SUM(LENGTH(blob)),0) FROM st_rows WHERE name=?",
    "SELECT anchor,op_id,LENGTH(blob) FROM st_rows WHERE name=? AND key=?",
    "INSERT OR REPLACE INTO st_rows(name,key,op,anchor,op_id,blob) VALUES(?,?,?,?,?,?)",
    "SELECT key,op,anchor,blob FROM st_rows WHERE name=? ORDER BY key",
    "SELECT blob FROM st_rows WHERE name=? AND key=?",
    "SELECT sum_bytes FROM st_names WHERE name=?",
    "SELECT floor FROM st_names WHERE name=?",
    "SELECT clear_blob FROM st_names WHERE name=? AND clear_blob IS NOT NULL",
    "SELECT owner FROM st_names WHERE name=?",
    "SELECT name FROM st_names ORDER BY name",
    "SELECT name FROM st_names WHERE name>? ORDER BY name LIMIT ?",
};

}  // namespace

struct ZoneStore {
    SqlDb db;
    // Set while the transaction opened by sp_state_batch_begin should be open; Tx::begin clears it
    // if SQLite has already ended that transaction.
    bool batch = false;
    SpChangeHook hook = nullptr;
    void* hook_user = nullptr;
    // Filled lazily by stmt() and destroyed with the store.
    SqlStmt st[kSqlCount];
    bool walking = false;  // kIter/kNames in use by a callback walk
};

namespace {

// Prepared, rewound statement, or null when it cannot be prepared.
SqlStmt* stmt(ZoneStore* s, Sql which) {
    // A failed prepare leaves the slot empty, so the next call tries again. The rewind runs on
    // every call, so the caller always starts from a fresh step.
    SqlStmt& st = s->st[which];
    if (!st && st.prepare(s->db.get(), kSqlText[which]) != SQLITE_OK) return nullptr;
    st.rewind();
    return &st;
}

// Runs a statement that takes no parameters and returns no rows.
bool run0(ZoneStore* s, Sql which) {
    SqlStmt* st = stmt(s, which);
    if (st == nullptr) return false;
    const int rc = st->step();
    st->rewind();
    return rc == SQLITE_DONE;
}

void notify(ZoneStore* s, const char* name) {
    if (s->hook) s->hook(s->hook_user, name);
}

void put_msg(char* msg, size_t size, const char* text) {
    if (msg != nullptr && size >= 1) std::snprintf(msg, size, "%s", text);
}

// One writing step: its own transaction, or a savepoint inside a batch.
struct Tx {
    ZoneStore* s;
    bool in_batch = false;
    bool open = false;

    explicit Tx(ZoneStore* store) : s(store) {}
    // Any early return from a step that is still open undoes it, so no path leaves a transaction
    // or savepoint behind.
    ~Tx() {
        if (open) undo();
    }
    bool begin() {
        // The batch transaction may have ended underneath (an error rolled
        // it back); then this step stands on its own.
        if (s->batch && s->db.autocommit()) s->batch = false;
        in_batch = s->batch;
        // Inside a batch, a savepoint lets a failed step roll back only its own work while earlier
        // steps of the batch stay.
        open = run0(s, in_batch ? kSavepoint : kBegin);
        return open;
    }
    bool commit() {
        if (!open) return false;
        if (run0(s, in_batch ? kRelease : kCommit)) {
            open = false;
            return true;
        }
        // A failed COMMIT or RELEASE is undone, so the step leaves nothing half-applied.
        undo();
        return false;
    }
    void undo() {
        if (!open) return;
        open = false;
        // ROLLBACK TO keeps the savepoint on the stack, so RELEASE follows to pop it; the batch
        // transaction itself stays open.
        if (in_batch) {
            run0(s, kRollbackTo);
            run0(s, kRelease);
        } else if (!s->db.autocommit()) {
            run0(s, kRollback);
        }
    }
};

// Working copy of one st_names row. sum counts the bytes of the held rows plus the stored clear.
struct Meta {
    bool exists = false;
    bool owner_ok = false;  // a malformed stored owner matches nobody
    uint8_t owner[20] = {};
    uint32_t floor = 0;
    int64_t sum = 0;
    bool has_clear = false;
    uint8_t clear_id[32] = {};
    int64_t clear_len = 0;
};

bool bind_name(SqlStmt* st, int i, const char* name) { return st->bind_text(i, name); }

// Succeeds whether or not the row exists, and exists tells which. When the row is absent the
// fields keep their defaults.
bool meta_read(ZoneStore* s, const char* name, Meta* m) {
    SqlStmt* st = stmt(s, kMeta);
    if (st == nullptr) return false;
    bind_name(st, 1, name);
    const int rc = st->step();
    if (rc == SQLITE_ROW) {
        m->exists = true;
        const std::string_view o = st->col_blob(0);
        m->owner_ok = o.size() == 20;
        if (m->owner_ok) std::memcpy(m->owner, o.data(), 20);
        // Stored as a 64-bit integer and narrowed back to the anchor range.
        m->floor = static_cast<uint32_t>(st->col_int64(1));
        m->sum = st->col_int64(2);
        const std::string_view c = st->col_blob(3);
        m->has_clear = c.size() == 32;
        if (m->has_clear) std::memcpy(m->clear_id, c.data(), 32);
        m->clear_len = st->col_int64(4);
    }
    st->rewind();
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// The upsert writes only owner, floor and sum_bytes. On a new row the clear columns start NULL,
// and on an existing row they are left as they were, so has_clear and clear_id here are never
// written.
bool meta_write(ZoneStore* s, const char* name, const Meta& m) {
    SqlStmt* st = stmt(s, kMetaUpsert);
    if (st == nullptr) return false;
    bind_name(st, 1, name);
    st->bind_blob(2, m.owner, 20);
    st->bind_int64(3, m.floor);
    st->bind_int64(4, m.sum);
    const bool ok = st->step() == SQLITE_DONE;
    st->rewind();
    return ok;
}

bool exec_name(ZoneStore* s, Sql which, const char* name, int64_t* changed = nullptr) {
    SqlStmt* st = stmt(s, which);
    if (st == nullptr) return false;
    bind_name(st, 1, name);
    const bool ok = st->step() == SQLITE_DONE;
    // changes() reports the rows touched by the statement just stepped, before the rewind.
    if (changed) *changed = s->db.changes();
    st->rewind();
    return ok;
}

// Returns false only when the query fails; held then stays false.
bool held_already(ZoneStore* s, const char* name, const uint8_t id[32], bool* held) {
    SqlStmt* st = stmt(s, kHeld);
    if (st == nullptr) return false;
    bind_name(st, 1, name);
    st->bind_blob(2, id, 32);
    const int rc = st->step();
    st->rewind();
    *held = rc == SQLITE_ROW;
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// COALESCE makes a name with no rows give 0, so a working query always yields a row.
bool rows_bytes(ZoneStore* s, const char* name, int64_t* out) {
    SqlStmt* st = stmt(s, kRowsBytes);
    if (st == nullptr) return false;
    bind_name(st, 1, name);
    const bool ok = st->step() == SQLITE_ROW;
    if (ok) *out = st->col_int64(0);
    st->rewind();
    return ok;
}

// Admission from the transaction on (reset, clear, put/del). `changed` is
// set when the name's held data was modified, so the hook must run once
// the step is committed.
int admit_write(ZoneStore* s, const ChainView* v, uint32_t budget, const ZoneOp& op,
                const uint8_t* bytes, const char* name, const uint8_t owner[20], bool* changed,
                const char** why) {
    // sp_state_admit matches this exact text to roll back instead of committing, so other refusals
    // must use other messages.
    auto fail = [&]() {
        *why = "state write failed";
        return SP_REFUSED;
    };
    Meta m;
    if (!meta_read(s, name, &m)) return fail();
    // An unreadable stored owner counts as a change of hands, so the name is reset.
    if (m.exists && (!m.owner_ok || std::memcmp(m.owner, owner, 20) != 0)) {
        // The name changed hands: what was held belongs to the old owner.
        if (!exec_name(s, kDropRows, name)) return fail();
        std::memcpy(m.owner, owner, 20);
        // Moving the floor refuses operations anchored before the new owner's epoch, less the
        // margin sp_state_epoch_floor allows.
        m.floor = sp_state_epoch_floor(v, name);
        m.sum = 0;
        m.has_clear = false;
        m.clear_len = 0;
        // kClearNull is needed because meta_write's upsert leaves the old owner's clear in place.
        if (!meta_write(s, name, m) || !exec_name(s, kClearNull, name)) return fail();
        *changed = true;
    } else if (!m.exists) {
        std::memcpy(m.owner, owner, 20);
        m.floor = 0;
        m.sum = 0;
    }
    const int64_t len = op.len;

    if (op.type == ZONE_OP_CLEAR) {
        // The resend check comes before the floor test. An admitted clear sets the floor to its
        // own anchor, so without this a resent clear would be refused as at the floor.
        if (m.has_clear && std::memcmp(m.clear_id, op.op_id, 32) == 0) return SP_HELD;
        // A floor of 0 skips the test; otherwise a clear must be strictly above the floor. With
        // floor 100, a clear anchored at 100 is refused and one at 101 goes on.
        if (m.exists && m.floor != 0 && m.floor >= op.anchor_height) {
            *why = "clear at or below floor";
            return SP_REFUSED;
        }
        // Only rows anchored strictly below the clear go. A row at the clear's own anchor or
        // higher survives it.
        SqlStmt* del = stmt(s, kDelBelow);
        if (del == nullptr) return fail();
        bind_name(del, 1, name);
        del->bind_int64(2, op.anchor_height);
        const bool del_ok = del->step() == SQLITE_DONE;
        const int64_t deleted = s->db.changes();
        del->rewind();
        if (!del_ok) return fail();
        int64_t g = 0;
        if (!rows_bytes(s, name, &g)) return fail();
        // The previous clear is replaced, so only the remaining rows plus this clear count. With
        // budget 4096, 3000 bytes of rows left and a 200-byte clear, 3200 fits.
        if (static_cast<int64_t>(budget) < g + len) {
            // The older rows stay deleted; the total must follow what is
            // actually held (the remaining rows and any earlier clear), or
            // later puts that fit would be refused against stale bytes.
            if (m.exists) {
                // A new name refused here writes no meta row, since it has nothing held to total.
                m.sum = g + (m.has_clear ? m.clear_len : 0);
                if (!meta_write(s, name, m)) return fail();
            }
            if (deleted > 0 || m.exists) *changed = true;
            *why = "per-name budget";
            return SP_REFUSED;
        }
        SqlStmt* up = stmt(s, kMetaUpsertClear);
        if (up == nullptr) return fail();
        bind_name(up, 1, name);
        up->bind_blob(2, owner, 20);
        // The clear's anchor becomes the floor, so later puts below it are refused and later
        // clears must lie above it.
        up->bind_int64(3, op.anchor_height);
        up->bind_int64(4, g + len);
        up->bind_blob(5, op.op_id, 32);
        up->bind_blob(6, bytes, op.len);
        const bool ok = up->step() == SQLITE_DONE;
        up->rewind();
        if (!ok) return fail();
        *changed = true;
        return SP_ADMITTED;
    }

    // Equal to the floor is allowed here, unlike a clear, which must be strictly above it.
    if (op.anchor_height < m.floor) {
        *why = "anchor below floor";
        return SP_REFUSED;
    }
    SqlStmt* get = stmt(s, kRowGet);
    if (get == nullptr) return fail();
    bind_name(get, 1, name);
    get->bind_blob(2, op.key, op.key_len);
    int64_t old = 0;
    const int rc = get->step();
    if (rc == SQLITE_ROW) {
        const uint32_t held_anchor = static_cast<uint32_t>(get->col_int64(0));
        const std::string_view id = get->col_blob(1);
        old = get->col_int64(2);
        const bool same = id.size() == 32 && std::memcmp(id.data(), op.op_id, 32) == 0;
        get->rewind();
        if (same) return SP_HELD;
        // Replacing a key needs a strictly higher anchor, so a key changes at most once per anchor
        // height.
        if (held_anchor >= op.anchor_height) {
            *why = "anchor does not raise the key (rate limit)";
            return SP_REFUSED;
        }
    } else {
        get->rewind();
        if (rc != SQLITE_DONE) return fail();
    }
    // The replaced row's bytes are credited back. With sum 1000, an old row of 150 and a new op of
    // 300, 1150 is checked against the budget. Deletes are stored as rows too, so they count.
    if (static_cast<int64_t>(budget) < m.sum + len - old) {
        *why = "per-name budget";
        return SP_REFUSED;
    }
    SqlStmt* put = stmt(s, kRowPut);
    if (put == nullptr) return fail();
    bind_name(put, 1, name);
    put->bind_blob(2, op.key, op.key_len);
    put->bind_int64(3, op.type);
    put->bind_int64(4, op.anchor_height);
    put->bind_blob(5, op.op_id, 32);
    put->bind_blob(6, bytes, op.len);
    const bool ok = put->step() == SQLITE_DONE;
    put->rewind();
    if (!ok) return fail();
    // The sum read from meta already includes any clear, so the clear stays counted.
    m.sum += len - old;
    if (!meta_write(s, name, m)) return fail();
    *changed = true;
    return SP_ADMITTED;
}

}  // namespace

ZoneStore* sp_state_open(const char* path) {
    if (path == nullptr) return nullptr;
    auto* s = new ZoneStore;
    std::string err;
    if (s->db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &err) != SQLITE_OK) {
        std::fprintf(stderr, "state: cannot open %s: %s\n", path, err.empty() ? "?" : err.c_str());
        delete s;
        return nullptr;
    }
    // Waits up to 5000 ms on a locked database before a statement fails with busy.
    sqlite3_busy_timeout(s->db.get(), 5000);
    if (s->db.exec(kSchema, &err) != SQLITE_OK) {
        std::fprintf(stderr, "state: schema: %s\n", err.empty() ? "?" : err.c_str());
        delete s;
        return nullptr;
    }
    return s;
}

void sp_state_close(ZoneStore* s) {
    if (s == nullptr) return;
    // The hook gets an empty name while the handle still exists.
    notify(s, "");
    delete s;  // statements are finalised before the connection closes
}

void sp_state_set_change_hook(ZoneStore* s, SpChangeHook hook, void* user) {
    if (s == nullptr) return;
    s->hook = hook;
    // The user pointer is dropped together with the hook.
    s->hook_user = hook ? user : nullptr;
}

// data_version changes when another connection commits, and total_changes counts this connection's
// own writes; comparing both pairs detects either kind of change.
bool sp_state_stamp(ZoneStore* s, int64_t out[2]) {
    const int64_t dv = sp_state_data_version(s);
    if (dv < 0) return false;
    out[0] = dv;
    out[1] = sqlite3_total_changes64(s->db.get());
    return true;
}

int64_t sp_state_data_version(ZoneStore* s) {
    if (s == nullptr) return -1;
    SqlStmt* st = stmt(s, kDataVersion);
    if (st == nullptr) return -1;
    int64_t v = -1;
    if (st->step() == SQLITE_ROW) v = st->col_int64(0);
    st->rewind();
    return v;
}

bool sp_state_batch_begin(ZoneStore* s) {
    // Refuses nesting, and refuses to start while any transaction is already open on the
    // connection.
    if (s == nullptr || s->batch || !s->db.autocommit()) return false;
    if (!run0(s, kBegin)) return false;
    s->batch = true;
    return true;
}

bool sp_state_batch_end(ZoneStore* s) {
    if (s == nullptr) return false;
    // With no batch there is nothing to end, so the call reports success.
    if (!s->batch) return true;
    s->batch = false;
    if (!s->db.autocommit()) {
        if (run0(s, kCommit)) return true;
        run0(s, kRollback);
    }
    // Changes released inside the batch did not take effect.
    notify(s, nullptr);
    return false;
}

uint32_t sp_state_epoch_floor(const ChainView* v, const char* name) {
    if (v == nullptr) return 0;
    const uint32_t tip = v->tip ? v->tip(v->ctx) : 0;
    // The floor is six below the tip and never below 0: tip 100 gives 94, and tip 4 gives 0.
    uint32_t floor = (tip > 6 ? tip : 6) - 6;
    if (v->epoch && v->a81_from != 0) {
        const int64_t e = v->epoch(v->ctx, name);
        // Only epochs from a81_from up to the tip are used. With tip 100, an epoch of 90 gives 83,
        // 99 gives 92, and 5 gives 0; a value above 94 keeps 94.
        if (e >= 0 && e >= static_cast<int64_t>(v->a81_from) && static_cast<int64_t>(tip) >= e) {
            // The new owner's epoch began recently: admit anchors from just
            // before it, so operations signed right after the transfer count.
            if (e <= 7) {
                floor = 0;
            } else if (e - 7 < static_cast<int64_t>(floor)) {
                floor = static_cast<uint32_t>(e - 7);
            }
        }
    }
    return floor;
}

int sp_state_admit(ZoneStore* s, const ChainView* v, uint32_t budget, uint64_t scope,
                   const uint8_t* bytes, size_t len, char* msg, size_t msg_size) {
    // Cleared first, so an admission with nothing to report leaves an empty message.
    if (msg != nullptr && msg_size >= 1) msg[0] = 0;
    auto refuse = [&](const char* text, int r) {
        put_msg(msg, msg_size, text);
        return r;
    };
    ZoneOp op;
    if (s == nullptr || v == nullptr || !sp_state_op_parse(bytes, len, &op))
        return refuse("malformed op", SP_REFUSED);
    if (!sp_name_valid(op.name, op.name_len)) return refuse("invalid name (§3.1)", SP_REFUSED);
    // sp_name_valid has bounded name_len to ZONE_NAME_MAX, so the name and its NUL fit.
    char name[ZONE_NAME_MAX + 1];
    std::memcpy(name, op.name, op.name_len);
    name[op.name_len] = 0;

    uint8_t owner[20];
    const bool owned = v->owner != nullptr && v->owner(v->ctx, name, owner);

    // Duplicates are recognised before any signature work.
    bool held = false;
    // A query error here is treated as not held, and admission goes on.
    if (owned && held_already(s, name, op.op_id, &held) && held) return SP_HELD;

    // The anchor comes before ownership: an operation anchored above our tip
    // may come from an owner our chain has not seen yet, so it is held
    // (signed by the key it names) whoever our view names as owner now, and
    // judged in full once the chain gets there.
    uint8_t hash[32];
    // 0 is treated as ahead of the tip, 1 supplies a hash to compare further down, and any other
    // value, including a missing callback, skips that comparison.
    const int hr = v->header ? v->header(v->ctx, op.anchor_height, hash) : -1;
    if (hr == 0) {
        // sp_ecdsa_verify accepts either form of s, so low-S is enforced here.
        if (sp_sig_high_s(op.sig)) return refuse("high-S signature", SP_REFUSED);
        if (!sp_ecdsa_verify(op.op_id, op.sig, op.pubkey, 33)) return refuse("signature invalid", SP_REFUSED);
        // Nothing is stored for an operation ahead of the tip. Only its signature under the key it
        // names was checked, not ownership or any certificate.
        return refuse("anchor ahead of tip", SP_AHEAD);
    }
    if (!owned) return refuse("name unowned", SP_REFUSED);

    // Without a certificate the signer must hash to the owner. This is tested before the costlier
    // signature check.
    if (op.cert_type == ZONE_CERT_NONE && !sp_key_is_owner(op.pubkey, 33, owner))
        return refuse("signer is not the owner", SP_REFUSED);
    if (sp_sig_high_s(op.sig)) return refuse("high-S signature", SP_REFUSED);
    if (!sp_ecdsa_verify(op.op_id, op.sig, op.pubkey, 33)) return refuse("signature invalid", SP_REFUSED);
    if (op.cert_type != ZONE_CERT_NONE) {
        // The caller's accepted scope bits must overlap the certificate's scope; sp_cert_verify
        // does not check scope.
        if ((scope & op.cert.scope) == 0) return refuse("cert lacks scope", SP_REFUSED);
        if (!sp_cert_verify(&op.cert, op.name, op.name_len, op.pubkey, op.anchor_height, owner))
            return refuse("delegation cert invalid", SP_REFUSED);
    }

    // Reached only when the header callback gave a hash for the anchor height.
    if (hr == 1 && std::memcmp(hash, op.anchor_hash, 32) != 0)
        return refuse("anchor hash not on our chain", SP_REFUSED);

    Tx tx(s);
    if (!tx.begin()) return refuse("cannot begin transaction", SP_REFUSED);
    bool changed = false;
    const char* why = nullptr;
    const int r = admit_write(s, v, budget, op, bytes, name, owner, &changed, &why);
    // Only an internal failure rolls back; refusals and held results are committed below.
    if (why != nullptr && std::strcmp(why, "state write failed") == 0) {
        tx.undo();
        return refuse(why, SP_REFUSED);
    }
    // Refusals after the transaction began still keep what they changed
    // (an ownership reset, rows a clear removed).
    if (!tx.commit()) return refuse("state write failed", SP_REFUSED);
    // The hook runs only after the step is committed or released, so it reflects stored data.
    if (changed) notify(s, name);
    // Carries the reason for a refusal that came from admit_write.
    if (why != nullptr) put_msg(msg, msg_size, why);
    return r;
}

// ---- reading --------------------------------------------------------------

namespace {
// Steps a bound one-row query: true when the row exists, with its first
// column copied into `out` (when given). The statement is rewound for reuse.
bool take_blob(SqlStmt* st, std::vector<uint8_t>* out) {
    bool found = false;
    if (st->step() == SQLITE_ROW) {
        found = true;
        if (out) {
            const std::string_view b = st->col_blob(0);
            out->assign(b.begin(), b.end());
        }
    }
    st->rewind();
    return found;
}
}  // namespace

// Returns the stored operation bytes for the key, and a delete has a row like a put.
bool sp_state_get(ZoneStore* s, const char* name, const uint8_t* key, size_t key_len,
                  std::vector<uint8_t>* out) {
    if (s == nullptr || name == nullptr) return false;
    SqlStmt* st = stmt(s, kGet);
    if (st == nullptr) return false;
    bind_name(st, 1, name);
    st->bind_blob(2, key, key_len);
    return take_blob(st, out);
}

int sp_state_iter(ZoneStore* s, const char* name, SpRowFn fn, void* user) {
    if (s == nullptr || name == nullptr || fn == nullptr) return 0;
    // A callback may walk again (or walk names) on the same handle; nested
    // walks use a statement of their own.
    SqlStmt local;
    SqlStmt* st;
    // A nested walk prepares a local statement, which is finalised when this function returns, so
    // the outer walk's cursor is not disturbed.
    const bool nested = s->walking;
    if (nested) {
        if (local.prepare(s->db.get(), kSqlText[kIter]) != SQLITE_OK) return 0;
        st = &local;
    } else if ((st = stmt(s, kIter)) == nullptr) {
        return 0;
    }
    s->walking = true;
    bind_name(st, 1, name);
    int n = 0;
    while (st->step() == SQLITE_ROW) {
        const std::string_view k = st->col_blob(0);
        const std::string_view b = st->col_blob(3);
        // The callback gets the key, op type, anchor and bytes. A false return stops the walk, and
        // that row is not counted in n.
        if (!fn(user, reinterpret_cast<const uint8_t*>(k.data()), k.size(),
                static_cast<int>(st->col_int64(1)), static_cast<uint32_t>(st->col_int64(2)),
                reinterpret_cast<const uint8_t*>(b.data()), b.size()))
            break;
        n++;
    }
    st->rewind();
    // Only the outermost walk clears the flag.
    if (!nested) s->walking = false;
    return n;
}

namespace {

// Gives 0 both for a missing name and for an error.
int64_t name_number(ZoneStore* s, Sql which, const char* name) {
    if (s == nullptr || name == nullptr) return 0;
    SqlStmt* st = stmt(s, which);
    if (st == nullptr) return 0;
    bind_name(st, 1, name);
    int64_t v = 0;
    if (st->step() == SQLITE_ROW) v = st->col_int64(0);
    st->rewind();
    return v;
}

int walk_names(ZoneStore* s, Sql which, const char* cursor, int limit, SpNameFn fn, void* user) {
    SqlStmt local;
    SqlStmt* st;
    const bool nested = s->walking;
    if (nested) {
        if (local.prepare(s->db.get(), kSqlText[which]) != SQLITE_OK) return 0;
        st = &local;
    } else if ((st = stmt(s, which)) == nullptr) {
        return 0;
    }
    s->walking = true;
    if (which == kNamesAfter) {
        // A null cursor binds an empty string, which sorts before every name, so the page starts
        // at the first name; later pages take names strictly after the cursor.
        st->bind_text(1, cursor ? cursor : "");
        st->bind_int64(2, limit);
    }
    int n = 0;
    std::string name;
    while (st->step() == SQLITE_ROW) {
        // Copied into a std::string so the callback gets a NUL-terminated string. Unlike
        // sp_state_iter, n counts the row that stopped the walk.
        name.assign(st->col_text(0));
        n++;
        if (!fn(user, name.c_str())) break;
    }
    st->rewind();
    if (!nested) s->walking = false;
    return n;
}

}  // namespace

int64_t sp_state_sum(ZoneStore* s, const char* name) { return name_number(s, kSum, name); }

uint32_t sp_state_floor(ZoneStore* s, const char* name) {
    // Narrowed back to the anchor range, as in meta_read.
    return static_cast<uint32_t>(name_number(s, kFloor, name));
}

bool sp_state_clear_get(ZoneStore* s, const char* name, std::vector<uint8_t>* out) {
    if (s == nullptr || name == nullptr) return false;
    SqlStmt* st = stmt(s, kClearGet);
    if (st == nullptr) return false;
    bind_name(st, 1, name);
    return take_blob(st, out);
}

// Returns 1 with the owner, 0 when the name has no row, and -1 on error or a stored owner that is
// not 20 bytes.
int sp_state_owner_read(ZoneStore* s, const char* name, uint8_t out[20]) {
    if (s == nullptr || name == nullptr) return -1;
    SqlStmt* st = stmt(s, kOwner);
    if (st == nullptr) return -1;
    bind_name(st, 1, name);
    int r = -1;
    const int rc = st->step();
    if (rc == SQLITE_DONE) {
        r = 0;
    } else if (rc == SQLITE_ROW) {
        const std::string_view o = st->col_blob(0);
        if (o.size() == 20) {
            if (out) std::memcpy(out, o.data(), 20);
            r = 1;
        }
    }
    st->rewind();
    return r;
}

bool sp_state_owner(ZoneStore* s, const char* name, uint8_t out[20]) {
    return sp_state_owner_read(s, name, out) == 1;
}

int sp_state_names(ZoneStore* s, SpNameFn fn, void* user) {
    if (s == nullptr || fn == nullptr) return 0;
    return walk_names(s, kNames, nullptr, 0, fn, user);
}

int sp_state_names_after(ZoneStore* s, const char* cursor, int limit, SpNameFn fn, void* user) {
    if (s == nullptr || fn == nullptr || limit <= 0) return 0;
    return walk_names(s, kNamesAfter, cursor, limit, fn, user);
}

void sp_state_drop_name(ZoneStore* s, const char* name) {
    if (s == nullptr || name == nullptr) return;
    Tx tx(s);
    if (!tx.begin()) return;
    // Both tables change in one step, and the hook runs only once that step commits.
    if (!exec_name(s, kDropRows, name) || !exec_name(s, kDropMeta, name) || !tx.commit()) {
        tx.undo();
        return;
    }
    notify(s, name);
}

bool sp_state_reset_owner(ZoneStore* s, const ChainView* view, const char* name, const uint8_t owner[20]) {
    if (s == nullptr || view == nullptr || name == nullptr || owner == nullptr) return false;
    Tx tx(s);
    if (!tx.begin()) return false;
    Meta m;
    // Only a name that already has a row can be reset.
    if (!meta_read(s, name, &m) || !m.exists) {
        tx.undo();
        return false;
    }
    // The same reset admission performs when the first operation of a new
    // owner arrives: the old owner's rows and clear go, the floor moves.
    std::memcpy(m.owner, owner, 20);
    m.floor = sp_state_epoch_floor(view, name);
    m.sum = 0;
    m.has_clear = false;
    m.clear_len = 0;
    if (!exec_name(s, kDropRows, name) || !meta_write(s, name, m) || !exec_name(s, kClearNull, name) ||
        !tx.commit()) {
        tx.undo();
        return false;
    }
    notify(s, name);
    return true;
}
