// Canonical export: the same index gives the same bytes on every machine
// with the same SQLite version. The copy is built page-size, encoding and
// vacuum settings first, schema in the source's order, rows in key order,
// then rewritten by one VACUUM INTO so the file layout depends only on the
// rows.
#include "fastsync/commands.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "chain/coins.h"
#include "fastsync/snapshot.h"
#include "platform/platform.h"

namespace {

// Tables whose rows belong to one node and never travel.
bool node_local(const std::string& t) { return t == "peers" || t == "watch" || t == "utxos"; }

struct Sql {
    sqlite3* db = nullptr;
    ~Sql() {
        if (db) sqlite3_close_v2(db);
    }
};

struct Mprintf {
    char* s;
    explicit Mprintf(char* p) : s(p) {}
    ~Mprintf() { sqlite3_free(s); }
};

std::string errtext(sqlite3* db) {
    const char* m = db ? sqlite3_errmsg(db) : nullptr;
    return m ? m : "?";
}

bool query_col0(sqlite3* db, const char* sql, std::vector<std::string>* out) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        out->push_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

bool query_ll(sqlite3* db, const char* sql, long long* v) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
    const bool ok = sqlite3_step(st) == SQLITE_ROW;
    if (ok) *v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return ok;
}

// The ORDER BY list of a table: its primary-key columns in key order, or all
// columns in declaration order when it has none.
bool order_list(sqlite3* src, const std::string& table, std::string* out, std::string* failed) {
    for (const char* tail : {"WHERE pk > 0 ORDER BY pk", "ORDER BY cid"}) {
        Mprintf q(sqlite3_mprintf("SELECT name, pk FROM pragma_table_info(%Q) %s", table.c_str(), tail));
        std::vector<std::string> cols;
        if (!q.s || !query_col0(src, q.s, &cols)) {
            *failed = q.s ? q.s : "pragma_table_info";
            return false;
        }
        if (cols.empty()) continue;
        out->clear();
        for (const std::string& c : cols) {
            Mprintf quoted(sqlite3_mprintf("\"%w\"", c.c_str()));
            if (!out->empty()) *out += ", ";
            *out += quoted.s ? quoted.s : "";
        }
        return true;
    }
    *failed = "no columns in " + table;
    return false;
}

}  // namespace

int vt_snap_export(const char* coin, const char* db_path, const char* outdir, FILE* out, FILE* err) {
    const CoinProfile* prof = idx_coin_by_name(coin);
    if (!prof) {
        std::fprintf(err, "unknown coin %s\n", coin);
        return 2;
    }
    if (platform_mkdir_p(outdir, 0755) != 0) {
        std::fprintf(err, "%s: %s\n", outdir, std::strerror(errno));
        return 1;
    }
    const std::string dir(outdir);
    const std::string state = dir + "/state.db";
    const std::string manifest = dir + "/MANIFEST";
    const std::string canon = dir + "/.state.db.canon";
    if (::access(state.c_str(), F_OK) == 0) {
        std::fprintf(err, "%s exists — refusing to overwrite\n", state.c_str());
        return 1;
    }
    snap_remove_db_files(canon);

    int status = 1;
    std::string journal = "delete";
    {
        Sql src, dst;
        if (sqlite3_open_v2(db_path, &src.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            std::fprintf(err, "cannot open %s read-only\n", db_path);
            return 1;
        }
        std::vector<std::string> jm;
        if (!query_col0(src.db, "PRAGMA journal_mode", &jm) || jm.empty()) {
            std::fprintf(err, "cannot open %s read-only\n", db_path);
            return 1;
        }
        journal = jm[0];
        if (sqlite3_open_v2(canon.c_str(), &dst.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                            nullptr) != SQLITE_OK) {
            std::fprintf(err, "cannot create %s\n", canon.c_str());
            return 1;
        }
        std::string failed_stmt;
        auto run = [&](const char* sql) {
            if (sqlite3_exec(dst.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
            failed_stmt = sql;
            return false;
        };
        bool ok = run("PRAGMA page_size=4096; PRAGMA auto_vacuum=0; PRAGMA encoding='UTF-8'; "
                      "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF");
        for (const char* prag : {"user_version", "application_id"}) {
            if (!ok) break;
            Mprintf get(sqlite3_mprintf("PRAGMA %s", prag));
            long long v = 0;
            if (!query_ll(src.db, get.s, &v)) {
                failed_stmt = get.s;
                ok = false;
                break;
            }
            Mprintf set(sqlite3_mprintf("PRAGMA %s=%lld", prag, v));
            ok = run(set.s);
        }
        // The source is attached before the transaction opens: SQLite does
        // not attach inside one.
        if (ok) {
            Mprintf uri(sqlite3_mprintf("ATTACH 'file:%q?mode=ro' AS src", db_path));
            if (sqlite3_exec(dst.db, uri.s, nullptr, nullptr, nullptr) != SQLITE_OK) {
                Mprintf plain(sqlite3_mprintf("ATTACH %Q AS src", db_path));
                ok = run(plain.s);
            }
        }
        ok = ok && run("BEGIN");
        // Secondary indexes are built once the rows are in: one sorted build
        // costs less than updating them at every insert, and the rows come in
        // their table's key order, not the index's. The image is rebuilt by
        // VACUUM INTO, which creates the tables and then the indexes, each in
        // schema order, so when an index came into the copy changes no byte.
        std::vector<std::string> schema, indexes, tables;
        if (ok && (!query_col0(src.db,
                               "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
                               "AND type <> 'index' ORDER BY rowid",
                               &schema) ||
                   !query_col0(src.db,
                               "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
                               "AND type = 'index' ORDER BY rowid",
                               &indexes))) {
            failed_stmt = "SELECT sql FROM sqlite_master";
            ok = false;
        }
        for (size_t i = 0; ok && i < schema.size(); i++) ok = run(schema[i].c_str());
        if (ok && !query_col0(src.db,
                              "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                              "ORDER BY rowid",
                              &tables)) {
            failed_stmt = "SELECT name FROM sqlite_master";
            ok = false;
        }
        for (size_t i = 0; ok && i < tables.size(); i++) {
            if (node_local(tables[i])) continue;
            std::string order;
            if (!order_list(src.db, tables[i], &order, &failed_stmt)) {
                ok = false;
                break;
            }
            const char* cond = tables[i] == "meta" ? " WHERE k <> 'onchain_magic'" : "";
            Mprintf ins(sqlite3_mprintf("INSERT INTO main.\"%w\" SELECT * FROM src.\"%w\"%s ORDER BY %s",
                                        tables[i].c_str(), tables[i].c_str(), cond, order.c_str()));
            ok = run(ins.s);
        }
        for (size_t i = 0; ok && i < indexes.size(); i++) ok = run(indexes[i].c_str());
        ok = ok && run("COMMIT") && run("DETACH src");
        if (ok) {
            Mprintf jmode(sqlite3_mprintf("PRAGMA journal_mode=%s", journal.c_str()));
            ok = run(jmode.s);
        }
        if (!ok) {
            std::fprintf(err, "snapshot-export: %s: %s\n", failed_stmt.c_str(), errtext(dst.db).c_str());
        } else {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(dst.db, "VACUUM INTO ?", -1, &st, nullptr) != SQLITE_OK ||
                sqlite3_bind_text(st, 1, state.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
                sqlite3_step(st) != SQLITE_DONE) {
                std::fprintf(err, "VACUUM INTO failed: %s\n", errtext(dst.db).c_str());
                ok = false;
            }
            sqlite3_finalize(st);
        }
        status = ok ? 0 : 1;
    }
    snap_remove_db_files(canon);
    if (status != 0) {
        snap_remove_db_files(state);
        return 1;
    }

    int64_t height = 0, activation = 0;
    Hash256 tip{};
    std::string digest, ecmh;
    // The commitment kept beside the source stands in for summing the
    // registry again when it was kept for exactly the exported block.
    const std::string source = db_path;
    const int have =
        snap_digests(prof->name, state, &height, &tip, &activation, &digest, &ecmh, &source);
    // Reading the image may leave empty log files beside it; the snapshot
    // directory holds exactly its two files.
    ::unlink((state + "-wal").c_str());
    ::unlink((state + "-shm").c_str());
    if (!have) {
        std::fprintf(err, "db has no sync state\n");
        snap_remove_db_files(state);
        return 1;
    }
    FILE* mf = std::fopen(manifest.c_str(), "wb");
    if (!mf) {
        std::fprintf(err, "cannot write %s\n", manifest.c_str());
        snap_remove_db_files(state);
        return 1;
    }
    const std::string tip_hex = snap_hex32(tip.data());
    std::fprintf(mf,
                 "orbalt-snapshot 1\ncoin %s\nheight %lld\ntip %s\nactivation %lld\ncheckpoint %lld\n"
                 "state_digest %s\nstate_ecmh %s\n",
                 prof->name, static_cast<long long>(height), tip_hex.c_str(), static_cast<long long>(activation),
                 static_cast<long long>(prof->start_height), digest.c_str(), ecmh.c_str());
    std::fprintf(mf, "sqlite_version %s\n", sqlite3_libversion());
    const bool written = std::fflush(mf) == 0 && ::fsync(fileno(mf)) == 0;
    if (std::fclose(mf) != 0 || !written) {
        std::fprintf(err, "cannot write %s\n", manifest.c_str());
        ::unlink(manifest.c_str());
        snap_remove_db_files(state);
        return 1;
    }
    uint8_t sha[32];
    int64_t size = 0;
    if (!idx_snap_file_sha256(state, sha, &size)) {
        std::fprintf(err, "cannot hash %s\n", state.c_str());
        return 1;
    }
    std::fprintf(out, "snapshot %s at height %lld\nstate_digest %s\nstate_ecmh   %s\n", outdir,
                 static_cast<long long>(height), digest.c_str(), ecmh.c_str());
    std::fprintf(out, "sha256 %s  state.db (%lld bytes)\n", snap_hex32(sha).c_str(), static_cast<long long>(size));
    std::fprintf(out, "sqlite %s (the exporter's library: pin it to reproduce this hash)\n", sqlite3_libversion());
    std::fflush(out);
    return 0;
}
