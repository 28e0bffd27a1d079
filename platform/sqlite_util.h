// Owning wrappers for SQLite connections and statements, shared by every
// store in the project (index database, serve store, zone store).
//
// Rules these wrappers exist to enforce:
//  - a connection or statement is released by whoever owns it, exactly once;
//  - every value from outside enters SQL through a bound parameter, never by
//    pasting it into the statement text.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// One SQLite connection. Closing uses sqlite3_close_v2 so a connection that
// still has live statements is released once the last of them is finalised.
class SqlDb {
public:
    SqlDb() = default;
    explicit SqlDb(sqlite3* db) : db_(db) {}
    ~SqlDb() { reset(); }
    SqlDb(const SqlDb&) = delete;
    SqlDb& operator=(const SqlDb&) = delete;
    SqlDb(SqlDb&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    SqlDb& operator=(SqlDb&& o) noexcept {
        if (this != &o) {
            reset();
            db_ = std::exchange(o.db_, nullptr);
        }
        return *this;
    }

    sqlite3* get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }
    void reset() {
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    // Opens `path` with sqlite3_open_v2 flags. On failure the half-open
    // handle is closed, the object stays empty and `err` (optional) receives
    // SQLite's message. Returns SQLITE_OK or the open's result code.
    int open(const std::string& path, int flags, std::string* err = nullptr);

    // Runs a batch of statements without parameters (fixed text only).
    // Returns SQLITE_OK or the failing code; `err` receives the message.
    int exec(const char* sql, std::string* err = nullptr) const;

    // Last error text of the connection ("?" when there is none).
    std::string errmsg() const;
    int64_t changes() const { return db_ ? sqlite3_changes64(db_) : 0; }
    bool autocommit() const { return db_ && sqlite3_get_autocommit(db_) != 0; }

private:
    sqlite3* db_ = nullptr;
};

// One prepared statement. Bind/column indexes follow SQLite: parameters from
// 1, columns from 0. A statement that failed to prepare is empty; binding to
// or stepping an empty statement is harmless and reports an error code.
class SqlStmt {
public:
    SqlStmt() = default;
    SqlStmt(sqlite3* db, const char* sql) { prepare(db, sql); }
    ~SqlStmt() { reset_handle(); }
    SqlStmt(const SqlStmt&) = delete;
    SqlStmt& operator=(const SqlStmt&) = delete;
    SqlStmt(SqlStmt&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    SqlStmt& operator=(SqlStmt&& o) noexcept {
        if (this != &o) {
            reset_handle();
            st_ = std::exchange(o.st_, nullptr);
        }
        return *this;
    }

    // Prepares `sql` on `db` (null db: stays empty). Returns SQLITE_OK or the
    // preparation's code.
    int prepare(sqlite3* db, const char* sql);

    sqlite3_stmt* get() const { return st_; }
    explicit operator bool() const { return st_ != nullptr; }

    bool bind_int64(int i, int64_t v) { return st_ && sqlite3_bind_int64(st_, i, v) == SQLITE_OK; }
    bool bind_null(int i) { return st_ && sqlite3_bind_null(st_, i) == SQLITE_OK; }
    // Text and blobs are copied by SQLite (SQLITE_TRANSIENT), so the caller's
    // buffer need not outlive the call. A zero-length blob binds as an empty
    // blob, not NULL.
    bool bind_text(int i, std::string_view s);
    bool bind_blob(int i, const void* p, size_t n);

    // SQLITE_ROW, SQLITE_DONE or an error code (SQLITE_MISUSE when empty).
    int step() { return st_ ? sqlite3_step(st_) : SQLITE_MISUSE; }
    // Steps once and reports whether the statement ran to completion or
    // produced a row (that is, did not fail).
    bool run() {
        int rc = step();
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }
    // Rewinds for another execution; bindings are cleared.
    void rewind() {
        if (st_) {
            sqlite3_reset(st_);
            sqlite3_clear_bindings(st_);
        }
    }

    int col_type(int i) const { return sqlite3_column_type(st_, i); }
    bool col_null(int i) const { return col_type(i) == SQLITE_NULL; }
    int64_t col_int64(int i) const { return sqlite3_column_int64(st_, i); }
    // Views stay valid until the next step, rewind or destruction.
    std::string_view col_text(int i) const;
    std::string_view col_blob(int i) const;  // bytes of the value (empty for NULL)
    int col_bytes(int i) const { return sqlite3_column_bytes(st_, i); }

private:
    void reset_handle() {
        if (st_) sqlite3_finalize(st_);
        st_ = nullptr;
    }
    sqlite3_stmt* st_ = nullptr;
};

// Base-10 integer of a stored text value, as the stores write numbers with
// "%lld": at most 31 characters are read; 0 when nothing parses.
int64_t sql_parse_ll(std::string_view text);
