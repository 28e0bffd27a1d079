// Replacing the live index's contents by another index's (the verifier's full
// sync, or a newer imported snapshot) while the node keeps running: one
// immediate transaction on the live database, so readers see the old state
// or the new one, and a failure leaves the old one untouched.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "fastsync/controller.h"
#include "fastsync/msg.h"
#include "platform/platform.h"
#include "platform/sqlite_util.h"
#include "serve/serve_store.h"

std::atomic<int> vt_snap_swap_fail_tests{0};

namespace {

// Rows that belong to this node, not to the chain: kept across a swap.
bool node_local(const std::string& table) { return table == "peers" || table == "watch" || table == "utxos"; }

// sqlite3_mprintf into a std::string (%w and %Q quote names and values).
template <typename... A>
std::string sqlf(const char* fmt, A... args) {
    char* p = sqlite3_mprintf(fmt, args...);
    std::string s(p ? p : "");
    sqlite3_free(p);
    return s;
}

// The first column of every row; false with SQLite's message when the
// query fails (an unreadable source must fail the swap, not look empty).
bool column_list(sqlite3* db, const std::string& sql, std::vector<std::string>* out, std::string* err) {
    out->clear();
    SqlStmt st;
    if (st.prepare(db, sql.c_str()) != SQLITE_OK) {
        *err = sqlite3_errmsg(db);
        return false;
    }
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) out->emplace_back(st.col_text(0));
    if (rc != SQLITE_DONE) {
        *err = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

}  // namespace

int vt_snap_swap(const char* live, const char* src, const uint8_t* magic, const std::atomic<int>* stop, char* msg,
                 size_t size) {
    SqlDb db;
    if (!live || !src || db.open(live, SQLITE_OPEN_READWRITE) != SQLITE_OK) {
        put_msg(msg, size, "cannot open %s for swap", live ? live : "(none)");
        return 0;
    }
    sqlite3_busy_timeout(db.get(), 200);
    std::string err;
    // ATTACH makes a missing file an empty database, whose swap would empty
    // the live index: the source must exist.
    struct stat sst;
    if (::stat(src, &sst) != 0 || !S_ISREG(sst.st_mode)) {
        put_msg(msg, size, "cannot attach snapshot: %s does not exist", src);
        return 0;
    }
    const std::string attach = sqlf("ATTACH %Q AS snap", src);
    if (db.exec(attach.c_str(), &err) != SQLITE_OK) {
        put_msg(msg, size, "cannot attach snapshot: %s", err.c_str());
        return 0;
    }
    int rc = SQLITE_BUSY;
    for (int i = 0; i < 50 && !(stop && stop->load()); i++) {
        rc = db.exec("BEGIN IMMEDIATE", &err);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    }
    if (rc != SQLITE_OK) {
        put_msg(msg, size, "swap: cannot take the write lock: %s", err.empty() ? "stopped" : err.c_str());
        db.exec("DETACH snap");
        return 0;
    }

    auto fail = [&](const std::string& why) {
        put_msg(msg, size, "swap: %s", why.c_str());
        db.exec("ROLLBACK");
        db.exec("DETACH snap");
        return 0;
    };

    // A source without a synced height is no index: swapping it in would
    // empty the live one.
    std::vector<std::string> found;
    if (!column_list(db.get(), "SELECT v FROM snap.meta WHERE k='height'", &found, &err)) return fail(err);
    if (found.empty()) return fail("source has no sync height");

    // Live tables the source lacks are emptied.
    std::vector<std::string> tables, cols;
    if (!column_list(db.get(),
                     "SELECT name FROM main.sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' AND name NOT "
                     "IN (SELECT name FROM snap.sqlite_master WHERE type='table')",
                     &tables, &err))
        return fail(err);
    for (const std::string& t : tables) {
        if (node_local(t)) continue;
        if (db.exec(sqlf("DELETE FROM main.\"%w\"", t.c_str()).c_str(), &err) != SQLITE_OK) return fail(err);
    }
    if (!column_list(db.get(),
                     "SELECT name FROM snap.sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid",
                     &tables, &err))
        return fail(err);
    int copied = 0;
    for (const std::string& t : tables) {
        if (node_local(t)) continue;
        if (!column_list(db.get(),
                         sqlf("SELECT m.name FROM main.pragma_table_info(%Q) m WHERE m.name IN (SELECT name FROM "
                              "snap.pragma_table_info(%Q)) ORDER BY m.cid",
                              t.c_str(), t.c_str()),
                         &cols, &err))
            return fail(err);
        if (cols.empty()) continue;
        std::string list;
        for (const std::string& c : cols) list += (list.empty() ? "" : ", ") + sqlf("\"%w\"", c.c_str());
        // The node's own settings and marks stay, like its peers and wallet.
        const char* cond =
            t == "meta" ? " WHERE k NOT IN ('onchain_magic','peer_height','rb_ckpt_every','wallet_rewalk_v1')" : "";
        const std::string sql = sqlf("DELETE FROM main.\"%w\"%s; INSERT INTO main.\"%w\"(%s) SELECT %s FROM snap.\"%w\"%s",
                                     t.c_str(), cond, t.c_str(), list.c_str(), list.c_str(), t.c_str(), cond);
        if (db.exec(sql.c_str(), &err) != SQLITE_OK) return fail(err);
        // The test aid fails where a real failure hurts most: with the live
        // tables half replaced.
        if (++copied == 1 && vt_snap_swap_fail_tests.load() > 0) {
            vt_snap_swap_fail_tests.fetch_sub(1);
            if (db.exec("SELECT * FROM snap.\"vantor test: copy failed\"", &err) != SQLITE_OK) return fail(err);
        }
    }
    if (magic) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "%02x%02x", magic[0], magic[1]);
        if (db.exec(sqlf("INSERT OR REPLACE INTO main.meta(k,v) VALUES('onchain_magic',%Q)", hex).c_str(), &err) !=
            SQLITE_OK)
            return fail(err);
    }
    if (stop && stop->load()) return fail("stopped");
    if (db.exec("COMMIT", &err) != SQLITE_OK) return fail(err);
    db.exec("DETACH snap");
    put_msg(msg, size, "swapped");
    return 1;
}

void vt_snap_serve_reset(const char* live, const char* coin) {
    if (!live || !coin) return;
    const std::string path = serve_store_path(live, coin);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return;
    ServeStorePtr s = serve_store_open(path);
    if (s) serve_store_prune_above(s.get(), -1);
}
