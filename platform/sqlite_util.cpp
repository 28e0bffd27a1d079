/*
 * Implements the SQLite wrappers declared in the header. SqlDb owns a connection and SqlStmt owns
 * a prepared statement, and each releases any handle it already holds before taking a new one.
 * Failures come back as SQLite result codes, and message text is copied into std::string so it
 * outlives the handle. Column views, by contrast, point into SQLite's own buffers.
 */
#include "platform/sqlite_util.h"

#include <cstdlib>

int SqlDb::open(const std::string& path, int flags, std::string* err) {
    // Closing first means that reopening an object never leaks its earlier connection.
    reset();
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even when it fails, so its message is read before
        // that handle is closed.
        if (err) *err = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        if (raw) sqlite3_close_v2(raw);
        return rc;
    }
    db_ = raw;
    return SQLITE_OK;
}

int SqlDb::exec(const char* sql, std::string* err) const {
    if (!db_) {
        if (err) *err = "no connection";
        return SQLITE_MISUSE;
    }
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK && err) *err = msg ? msg : "?";
    sqlite3_free(msg);
    return rc;
}

std::string SqlDb::errmsg() const {
    const char* m = db_ ? sqlite3_errmsg(db_) : nullptr;
    return m && *m ? m : "?";
}

int SqlStmt::prepare(sqlite3* db, const char* sql) {
    reset_handle();
    if (!db) return SQLITE_MISUSE;
    sqlite3_stmt* raw = nullptr;
    // A length of -1 reads up to the terminator, and with a null tail only the first statement in
    // sql is compiled.
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    if (rc != SQLITE_OK) {
        if (raw) sqlite3_finalize(raw);
        return rc;
    }
    st_ = raw;
    return SQLITE_OK;
}

bool SqlStmt::bind_text(int i, std::string_view s) {
    return st_ && sqlite3_bind_text64(st_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
                      SQLITE_OK;
}

bool SqlStmt::bind_blob(int i, const void* p, size_t n) {
    if (!st_) return false;
    if (n == 0) return sqlite3_bind_zeroblob(st_, i, 0) == SQLITE_OK;
    return sqlite3_bind_blob64(st_, i, p, n, SQLITE_TRANSIENT) == SQLITE_OK;
}

std::string_view SqlStmt::col_text(int i) const {
    // Text is fetched before its byte count, so the count reflects any conversion to text. NULL
    // and empty values both give an empty view.
    const unsigned char* p = sqlite3_column_text(st_, i);
    int n = sqlite3_column_bytes(st_, i);
    if (!p || n <= 0) return {};
    return {reinterpret_cast<const char*>(p), static_cast<size_t>(n)};
}

std::string_view SqlStmt::col_blob(int i) const {
    const void* p = sqlite3_column_blob(st_, i);
    int n = sqlite3_column_bytes(st_, i);
    if (!p || n <= 0) return {};
    return {static_cast<const char*>(p), static_cast<size_t>(n)};
}

int64_t sql_parse_ll(std::string_view text) {
    char buf[32];
    // string_view carries no terminator, so up to 31 characters are copied into a terminated
    // buffer for strtoll. strtoll stops at the first non-digit, so "42abc" gives 42.
    size_t n = text.size() < 31 ? text.size() : 31;
    for (size_t i = 0; i < n; i++) buf[i] = text[i];
    buf[n] = 0;
    return std::strtoll(buf, nullptr, 10);
}
