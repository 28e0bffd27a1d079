/*
 * Vets a snapshot's SQLite file before it becomes the live index, and compares a finished index
 * against a verifier's. vt_snap_guard opens the copy with SQLite's defensive settings and runs the
 * integrity check. It then runs schema_check, which holds each object to a fresh in-memory index
 * schema and requires every token of its SQL, as split by vt_snap_sql_tokens, to appear in the
 * node's own schema text. raw_blocks_check follows, and only after every check passes are
 * node-local rows deleted in one transaction. Each check fails through refuse, which writes the
 * reason and returns 0, so the guard stops at the first 0. vt_snap_tables_agree attaches two index
 * files read-only and reports the lowest height at which the proven tables differ.
 */
#include "fastsync/guard.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "chain/codec.h"
#include "indexer/index_db.h"
#include "platform/sqlite_util.h"

namespace {

// Formats the reason into msg when a buffer is given and always returns 0, so callers fail with a
// message by writing return refuse(...); vsnprintf truncates to size.
__attribute__((format(printf, 3, 4))) int refuse(char* msg, size_t size, const char* fmt, ...) {
    if (msg && size) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(msg, size, fmt, ap);
        va_end(ap);
    }
    return 0;
}

// The only meta keys a snapshot keeps. vt_snap_meta_key_allowed looks keys up here and
// vt_snap_guard builds its NOT IN list from it, so the two stay in step.
const char* const kMetaKeys[] = {"height", "tip", "activation", "epochs_from", "proj_height"};

// Opens an untrusted database with the settings SQLite recommends for files
// from elsewhere: no writes to the schema or shadow tables, functions in the
// schema limited to the innocuous ones, and neither triggers nor views run.
bool open_untrusted(SqlDb* db, const std::string& path, int flags) {
    // SQLITE_OPEN_NOFOLLOW makes the open fail when the path is a symbolic link. Each config call
    // reports the value it ended with in on, and a mismatch counts as failure, so an option that
    // did not take effect refuses the file.
    if (db->open(path, flags | SQLITE_OPEN_NOFOLLOW) != SQLITE_OK) return false;
    sqlite3* h = db->get();
    int on = 0;
    if (sqlite3_db_config(h, SQLITE_DBCONFIG_DEFENSIVE, 1, &on) != SQLITE_OK || on != 1) return false;
    if (sqlite3_db_config(h, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &on) != SQLITE_OK || on != 0) return false;
    if (sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &on) != SQLITE_OK || on != 0) return false;
    if (sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_VIEW, 0, &on) != SQLITE_OK || on != 0) return false;
    // cell_size_check makes SQLite check cell sizes on b-tree pages as it reads them, and
    // mmap_size=0 keeps the file out of memory mapping so pages are read through ordinary I/O.
    return db->exec("PRAGMA cell_size_check=ON; PRAGMA mmap_size=0") == SQLITE_OK;
}

// One row of sqlite_schema. has_sql separates a NULL sql column, as for automatic indexes, from
// empty text, which sql alone cannot show.
struct SchemaObj {
    std::string type, name, tbl;
    bool has_sql = false;
    std::string sql;
};

// Appends every schema object of main to out in rowid order. Returns false when the statement
// cannot be prepared or stepping ends in an error rather than SQLITE_DONE.
bool schema_of(sqlite3* h, std::vector<SchemaObj>* out) {
    SqlStmt st(h, "SELECT type, name, tbl_name, sql FROM main.sqlite_schema ORDER BY rowid");
    if (!st) return false;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        SchemaObj o;
        o.type = std::string(st.col_text(0));
        o.name = std::string(st.col_text(1));
        o.tbl = std::string(st.col_text(2));
        o.has_sql = !st.col_null(3);
        o.sql = std::string(st.col_text(3));
        out->push_back(std::move(o));
    }
    return rc == SQLITE_DONE;
}

// Rows of a pragma function with one argument, each row as one text of its
// columns (type-tagged, so NULL and '' differ).
std::vector<std::string> pragma_rows(sqlite3* h, const char* sql, const std::string& arg) {
    std::vector<std::string> rows;
    SqlStmt st(h, sql);
    // A statement that fails to prepare yields the single row "?". No real row looks like that,
    // because real rows start with a type digit and end with the separator.
    if (!st) return {"?"};
    st.bind_text(1, arg);
    while (st.step() == SQLITE_ROW) {
        std::string row;
        const int n = sqlite3_column_count(st.get());
        for (int i = 0; i < n; i++) {
            // Each column becomes its SQLite type code as a digit (1 integer through 5 null), then
            // its text unless NULL, then a 0x1f separator. For example, an integer 3 followed by a
            // NULL gives "13", 0x1f, "5", 0x1f.
            row += static_cast<char>('0' + st.col_type(i));
            row += st.col_null(i) ? std::string_view() : st.col_text(i);
            row += '\x1f';
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

struct ColumnMeta {
    std::string coll;
    int autoinc = 0;
    bool ok = false;
};
ColumnMeta column_meta(sqlite3* h, const std::string& table, const std::string& column) {
    ColumnMeta m;
    const char *type = nullptr, *coll = nullptr;
    int notnull = 0, pk = 0, autoinc = 0;
    if (sqlite3_table_column_metadata(h, "main", table.c_str(), column.c_str(), &type, &coll, &notnull, &pk,
                                      &autoinc) != SQLITE_OK)
        return m;
    // A null collation pointer is kept as an empty string so the two databases compare as text.
    m.coll = coll ? coll : "";
    m.autoinc = autoinc;
    m.ok = true;
    return m;
}

// Names of every column, hidden ones included, in cid order.
std::vector<std::string> column_names(sqlite3* h, const std::string& table) {
    std::vector<std::string> out;
    SqlStmt st(h, "SELECT name FROM pragma_table_xinfo(?1) ORDER BY cid");
    st.bind_text(1, table);
    while (st.step() == SQLITE_ROW) out.emplace_back(st.col_text(0));
    return out;
}

// A table of the snapshot against the node's table of that name: the same
// kind of table, and each column the same as the node's column at its place
// (a file from an older version may lack the columns added since, at the
// end); the same collations, no foreign keys the node's table lacks.
bool table_matches(sqlite3* s, sqlite3* r, const std::string& t) {
    // The table kind, its WITHOUT ROWID flag (wr) and its STRICT flag must be the same on both
    // sides.
    const char* kList = "SELECT type, wr, strict FROM pragma_table_list WHERE schema='main' AND name=?1";
    if (pragma_rows(s, kList, t) != pragma_rows(r, kList, t)) return false;
    const char* kCols = "SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?1) ORDER BY cid";
    const std::vector<std::string> sc = pragma_rows(s, kCols, t), rc = pragma_rows(r, kCols, t);
    // The snapshot may have fewer columns than the node, but not more and not none. Each of its
    // columns must equal the node's at the same cid, so only trailing columns may be missing; 5
    // snapshot columns against 7 node columns pass if rows 0 to 4 match.
    if (sc.empty() || sc.size() > rc.size()) return false;
    for (size_t i = 0; i < sc.size(); i++)
        if (sc[i] != rc[i]) return false;
    // Collation and AUTOINCREMENT are compared only for the snapshot's columns; a column_meta
    // failure on either side fails the table.
    for (const std::string& c : column_names(s, t)) {
        const ColumnMeta a = column_meta(s, t, c), b = column_meta(r, t, c);
        if (!a.ok || !b.ok || a.coll != b.coll || a.autoinc != b.autoinc) return false;
    }
    // Foreign key rows must match exactly, so the snapshot can neither add nor drop one.
    const char* kFk = "SELECT * FROM pragma_foreign_key_list(?1)";
    return pragma_rows(s, kFk, t) == pragma_rows(r, kFk, t);
}

// Compares uniqueness, origin and partial flag, then every key and auxiliary column with its
// order, collation and key flag. The index must exist under that name on the given table in both
// databases, or the first step finds no row.
bool index_matches(sqlite3* s, sqlite3* r, const std::string& table, const std::string& index) {
    SqlStmt a(s, "SELECT \"unique\", origin, partial FROM pragma_index_list(?1) WHERE name=?2");
    SqlStmt b(r, "SELECT \"unique\", origin, partial FROM pragma_index_list(?1) WHERE name=?2");
    if (!a || !b) return false;
    a.bind_text(1, table);
    a.bind_text(2, index);
    b.bind_text(1, table);
    b.bind_text(2, index);
    if (a.step() != SQLITE_ROW || b.step() != SQLITE_ROW) return false;
    for (int i = 0; i < 3; i++)
        if (a.col_text(i) != b.col_text(i)) return false;
    const char* kCols = "SELECT seqno, cid, name, \"desc\", coll, key FROM pragma_index_xinfo(?1) ORDER BY seqno";
    return pragma_rows(s, kCols, index) == pragma_rows(r, kCols, index);
}

// Every schema object of the snapshot must be one of the node's: a table or
// index of that name on that table, of the same shape, written with no word
// the node's own schema does not use (which rules out CHECK constraints,
// conflict clauses, generated columns and the like that no pragma shows).
int schema_check(sqlite3* s, char* msg, size_t size) {
    // The reference is a fresh in-memory index built by idx_db_open, so its sqlite_schema is what
    // the node itself creates.
    IndexDbPtr ref = idx_db_open(":memory:");
    if (!ref) return refuse(msg, size, "cannot build the index schema for comparison");
    sqlite3* r = idx_db_sqlite(ref.get());
    std::vector<SchemaObj> mine, theirs;
    if (!schema_of(r, &mine)) return refuse(msg, size, "cannot read the index schema");
    if (!schema_of(s, &theirs)) return refuse(msg, size, "state.db: cannot read its schema");
    // Vocabulary of the node's schema: every token of every SQL text it holds. A snapshot
    // statement passes only if it is made of these tokens, so a literal, keyword or name absent
    // from the node's schema fails it.
    std::set<std::string> words;
    for (const SchemaObj& o : mine) {
        std::string toks;
        if (o.has_sql && vt_snap_sql_tokens(o.sql, &toks)) {
            size_t at = 0;
            while (at < toks.size()) {
                // Every token ends in a newline, the last one included, so find returns a real
                // position on each pass and at steps past each separator.
                size_t end = toks.find('\n', at);
                words.insert(toks.substr(at, end - at));
                at = end + 1;
            }
        }
    }
    for (const SchemaObj& o : theirs) {
        const SchemaObj* m = nullptr;
        for (const SchemaObj& x : mine)
            if (x.name == o.name) m = &x;
        // Anything other than a table or index fails here even when the node has an object of that
        // name. The type and name come from the file, so they go through vt_printable and are
        // capped in length.
        if (!m || m->type != o.type || m->tbl != o.tbl || (o.type != "table" && o.type != "index"))
            return refuse(msg, size, "state.db carries %.20s %.80s, which the index schema does not have",
                          vt_printable(o.type).c_str(), vt_printable(o.name).c_str());
        bool same = m->has_sql == o.has_sql;
        std::string toks;
        if (same && o.has_sql) {
            same = vt_snap_sql_tokens(o.sql, &toks);
            size_t at = 0;
            while (same && at < toks.size()) {
                size_t end = toks.find('\n', at);
                same = words.count(toks.substr(at, end - at)) > 0;
                at = end + 1;
            }
        }
        if (same) same = o.type == "table" ? table_matches(s, r, o.name) : index_matches(s, r, o.tbl, o.name);
        if (!same)
            return refuse(msg, size, "state.db: %s %.80s differs from the index schema", o.type.c_str(),
                          vt_printable(o.name).c_str());
    }
    return 1;
}

// Transaction callback for idx_parse_block that ignores every transaction; only the header fields
// and the merkle result are used.
void no_tx(void*, const ParsedTx*, int32_t) {}

// Each stored block must be the block its row names: parse, merkle root,
// header hash, time and bits as in the row, and linked to the row below.
int raw_blocks_check(sqlite3* h, char* msg, size_t size) {
    // Joins each raw block with its block row and with the row one height below. The last column
    // is 1 when no block row exists, which tells a missing row apart from NULL columns in an
    // existing one. Rows come in height order, so the first failure is the lowest height.
    SqlStmt st(h,
               "SELECT r.height, r.raw, b.hash, b.time, b.bits, p.hash, b.height IS NULL FROM raw_blocks r "
               "LEFT JOIN blocks b ON b.height=r.height LEFT JOIN blocks p ON p.height=r.height-1 ORDER BY r.height");
    if (!st) return refuse(msg, size, "state.db: cannot read raw_blocks");
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        const long long height = static_cast<long long>(st.col_int64(0));
        const std::string_view raw = st.col_blob(1), hash = st.col_blob(2), prev = st.col_blob(5);
        if (st.col_int64(6)) return refuse(msg, size, "raw block %lld has no block row", height);
        ParsedBlock pb{};
        // idx_parse_block must accept the bytes and report the merkle root as valid. The parsed
        // hash, prev_hash, time and bits are then checked against the rows.
        if (!idx_parse_block(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), &pb, no_tx, nullptr) ||
            !pb.merkle_valid)
            return refuse(msg, size, "raw block %lld does not match its merkle root", height);
        if (hash.size() != 32 || std::memcmp(hash.data(), pb.hash.data(), 32) != 0)
            return refuse(msg, size, "raw block %lld does not hash to its block row", height);
        const int64_t bits = st.col_int64(4);
        // The row's time must be an integer equal to the header's. A stored bits of 0 is accepted
        // as unset; any other value must equal the header's bits.
        if (st.col_type(3) != SQLITE_INTEGER || st.col_int64(3) != static_cast<int64_t>(pb.time) ||
            (bits != 0 && bits != static_cast<int64_t>(pb.bits)))
            return refuse(msg, size, "block row %lld disagrees with its raw block's header", height);
        // A raw block whose lower neighbour has no block row is not link-checked. Otherwise the
        // hash stored one row below must equal the header's previous-block hash; block 101's
        // prev_hash is checked against the hash in row 100.
        if (!st.col_null(5) && (prev.size() != 32 || std::memcmp(prev.data(), pb.prev_hash.data(), 32) != 0))
            return refuse(msg, size, "raw block %lld does not link to block %lld", height, height - 1);
    }
    if (rc != SQLITE_DONE) return refuse(msg, size, "state.db: cannot read raw_blocks");
    return 1;
}

}  // namespace

// A null key is refused; any other key needs an exact, case-sensitive match in kMetaKeys.
bool vt_snap_meta_key_allowed(const char* key) {
    if (!key) return false;
    for (const char* k : kMetaKeys)
        if (std::strcmp(k, key) == 0) return true;
    return false;
}

// Splits SQL into newline-terminated tokens in out. It fails on an unterminated comment,
// identifier or string, on an empty or newline-containing quoted identifier, on a newline inside a
// string literal, or on more than max_tokens tokens. For example, CREATE TABLE "t"(x int) gives
// CREATE, TABLE, T, (, X, INT, ).
bool vt_snap_sql_tokens(const std::string& sql, std::string* out, size_t max_tokens) {
    out->clear();
    size_t n = 0, i = 0;
    auto emit = [&](const std::string& t) {
        *out += t;
        *out += '\n';
        // The token is appended before the count is checked, so on overflow out holds max_tokens +
        // 1 tokens and the caller gets false.
        return ++n <= max_tokens;
    };
    while (i < sql.size()) {
        const unsigned char c = static_cast<unsigned char>(sql[i]);
        if (std::isspace(c)) {
            i++;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            while (i < sql.size() && sql[i] != '\n') i++;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            const size_t end = sql.find("*/", i + 2);
            if (end == std::string::npos) return false;
            i = end + 2;
        } else if (c == '"' || c == '`' || c == '[') {
            // Quoted identifier: the name itself, upper-cased like a bare one.
            const char close = c == '[' ? ']' : static_cast<char>(c);
            std::string t;
            i++;
            for (;;) {
                if (i >= sql.size()) return false;
                if (sql[i] == close) {
                    // Inside double quotes or backticks, a doubled close quote stands for one
                    // quote character in the name. Brackets have no escape, so the first ] ends
                    // the name.
                    if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
                        t += close;
                        i += 2;
                        continue;
                    }
                    i++;
                    break;
                }
                t += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
            }
            // Bare and quoted names both come out upper-cased without quotes, so "Foo", [foo] and
            // foo give the same token. A newline in a name would split it in the newline-separated
            // list, so such a name is refused.
            if (t.empty() || t.find('\n') != std::string::npos || !emit(t)) return false;
        } else if (c == '\'') {
            // String literals keep their quotes, their doubled quotes and their case, so they stay
            // distinct from identifiers and match only the same literal text.
            std::string t = "'";
            i++;
            for (;;) {
                if (i >= sql.size()) return false;
                if (sql[i] == '\'') {
                    if (i + 1 < sql.size() && sql[i + 1] == '\'') {
                        t += "''";
                        i += 2;
                        continue;
                    }
                    i++;
                    break;
                }
                if (sql[i] == '\n') return false;
                t += sql[i++];
            }
            t += '\'';
            if (!emit(t)) return false;
        } else if (std::isalnum(c) || c == '_' || c >= 0x80) {
            std::string t;
            while (i < sql.size()) {
                const unsigned char d = static_cast<unsigned char>(sql[i]);
                if (!(std::isalnum(d) || d == '_' || d == '$' || d >= 0x80)) break;
                t += static_cast<char>(std::toupper(d));
                i++;
            }
            if (!emit(t)) return false;
        } else {
            // Any other byte, such as punctuation or an operator, is a one-character token; a
            // two-character operator like <= becomes two tokens.
            if (!emit(std::string(1, static_cast<char>(c)))) return false;
            i++;
        }
    }
    return true;
}

// Runs the checks in order and stops at the first that fails, leaving its reason in msg. The file
// is opened read-write because the cleanup below edits it in place.
int vt_snap_guard(const std::string& path, char* msg, size_t size) {
    SqlDb db;
    if (!open_untrusted(&db, path, SQLITE_OPEN_READWRITE))
        return refuse(msg, size, "cannot open %s with SQLite's defences on", path.c_str());
    sqlite3* h = db.get();
    {
        // integrity_check(1) stops after the first problem. A healthy file returns the single row
        // ok; when no row comes, the connection's error text becomes the reason.
        SqlStmt st(h, "PRAGMA integrity_check(1)");
        const bool row = st && st.step() == SQLITE_ROW;
        const std::string verdict = row ? std::string(st.col_text(0)) : db.errmsg();
        if (!row || verdict != "ok")
            return refuse(msg, size, "state.db fails SQLite's integrity check: %.120s", vt_printable(verdict).c_str());
    }
    if (!schema_check(h, msg, size)) return 0;
    if (!raw_blocks_check(h, msg, size)) return 0;

    // Node-local and unproven rows go: a rollback before the snapshot is
    // verified refolds from the checked blocks instead of a checkpoint.
    std::string keys;
    // Builds the quoted list 'height','tip','activation','epochs_from','proj_height' for the NOT
    // IN clause.
    for (const char* k : kMetaKeys) keys += std::string(keys.empty() ? "" : ",") + "'" + k + "'";
    // All deletes run in one transaction, so a failure part-way leaves the file as it was.
    // rb_ckpt, peers, watch and utxos are emptied entirely.
    const std::string clean = "BEGIN; DELETE FROM meta WHERE k NOT IN (" + keys +
                              "); DELETE FROM rb_ckpt; DELETE FROM peers; DELETE FROM watch; DELETE FROM utxos; COMMIT";
    std::string err;
    if (db.exec(clean.c_str(), &err) != SQLITE_OK) {
        // Undoes a transaction that a failed statement left open; its own result is not checked
        // because the refusal follows anyway.
        db.exec("ROLLBACK");
        return refuse(msg, size, "state.db: cannot clear node-local rows: %s", err.c_str());
    }
    return 1;
}

// Opens the verifier's file read-only as main and the live index read-only as live, then runs each
// comparison up to height and reports the first table that differs.
int vt_snap_tables_agree(const std::string& live, const std::string& verify, int64_t height, char* msg,
                         size_t size) {
    SqlDb db;
    if (db.open("file:" + verify + "?mode=ro", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI) != SQLITE_OK)
        return refuse(msg, size, "cannot open %s", verify.c_str());
    // Waits up to 2 s when a file is locked instead of failing at once.
    sqlite3_busy_timeout(db.get(), 2000);
    {
        // The URI is bound as a parameter rather than spliced into the SQL. ATTACH accepts the URI
        // form because the connection was opened with SQLITE_OPEN_URI.
        SqlStmt at(db.get(), "ATTACH ?1 AS live");
        at.bind_text(1, "file:" + live + "?mode=ro");
        if (!at || at.step() != SQLITE_DONE) return refuse(msg, size, "cannot attach %s", live.c_str());
    }
    struct Check {
        const char* what;
        const char* sql;
    };
    // Each query yields the lowest height (or start height) at which the two sides differ, or NULL
    // when they agree. blocks and epochs take the difference both ways with EXCEPT, and raw_blocks
    // looks only for verifier rows missing or different in live. rb_ckpt compares only heights
    // both sides hold, using IS NOT so that two NULLs count as equal.
    static const Check kChecks[] = {
        {"blocks",
         "SELECT MIN(height) FROM (SELECT * FROM (SELECT height,hash,time,coinbase,bytes,bits FROM main.blocks WHERE "
         "height<=?1 EXCEPT SELECT height,hash,time,coinbase,bytes,bits FROM live.blocks WHERE height<=?1) UNION ALL "
         "SELECT * FROM (SELECT height,hash,time,coinbase,bytes,bits FROM live.blocks WHERE height<=?1 EXCEPT SELECT "
         "height,hash,time,coinbase,bytes,bits FROM main.blocks WHERE height<=?1))"},
        // Raw blocks the live index holds beyond the verifier's (a wallet's
        // blocks of the exporter) were checked against their block rows.
        {"raw_blocks",
         "SELECT MIN(height) FROM (SELECT height,raw FROM main.raw_blocks WHERE height<=?1 EXCEPT SELECT height,raw "
         "FROM live.raw_blocks WHERE height<=?1)"},
        {"epochs",
         "SELECT MIN(start_height) FROM (SELECT * FROM (SELECT name,start_height,owner,owner_type FROM main.epochs "
         "WHERE start_height<=?1 EXCEPT SELECT name,start_height,owner,owner_type FROM live.epochs WHERE "
         "start_height<=?1) UNION ALL SELECT * FROM (SELECT name,start_height,owner,owner_type FROM live.epochs "
         "WHERE start_height<=?1 EXCEPT SELECT name,start_height,owner,owner_type FROM main.epochs WHERE "
         "start_height<=?1))"},
        {"rb_ckpt",
         "SELECT MIN(l.height) FROM live.rb_ckpt l JOIN main.rb_ckpt v ON v.height=l.height WHERE l.height<=?1 AND "
         "(l.activation IS NOT v.activation OR l.digest IS NOT v.digest OR l.state IS NOT v.state)"},
    };
    for (const Check& c : kChecks) {
        SqlStmt st(db.get(), c.sql);
        if (!st) return refuse(msg, size, "cannot compare %s: %s", c.what, db.errmsg().c_str());
        st.bind_int64(1, height);
        if (st.step() != SQLITE_ROW) return refuse(msg, size, "cannot compare %s: %s", c.what, db.errmsg().c_str());
        // A NULL minimum means no row differs; otherwise it is the first differing height.
        if (!st.col_null(0))
            return refuse(msg, size, "%s differ at %lld", c.what, static_cast<long long>(st.col_int64(0)));
    }
    return 1;
}

// A tab becomes \x09 and a backslash \x5c, so an escape in the output cannot be mistaken for raw
// text. Bytes of 0x80 and above are escaped too, so UTF-8 text shows as escapes.
std::string vt_printable(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += ch;
        } else {
            // Five bytes hold the four characters of \xNN plus the terminator.
            char b[5];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return out;
}
