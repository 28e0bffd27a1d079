/*
 * Checks an index database, and optionally its serve database, read-only for consistency, printing
 * one line per finding and returning the number of errors. idx_db_check opens the index, runs
 * SQLite's integrity check and a schema check, then check_fold checks the sync cursor, tip, block
 * rows, leftover rows, projection and name rows. check_serve then checks the serve headers against
 * their own hashes and against the index's block rows. Every finding passes through Report, which
 * counts warnings and errors into the result. Per-kind Cap budgets keep repeated findings from
 * flooding the output.
 */
#include "indexer/db_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "chain/hash.h"
#include "indexer/index_db.h"
#include "platform/sqlite_util.h"

namespace {

// Of each kind of repeated finding only this many are reported and counted.
constexpr int kCap = 10;

// OK lines are only printed; WARN and ERR lines also bump the matching counter in the result.
enum Sev { OK, WARN, ERR };

// With `out` null the report only counts, so callers can take the result without any output.
struct Report {
    FILE* out = nullptr;
    IdxCheckResult r;

    // Format indices 3 and 4 count the implicit `this` as argument 1. The counters are bumped
    // before the null-output check, so counting never depends on printing.
    __attribute__((format(printf, 3, 4))) void line(Sev sev, const char* fmt, ...) {
        if (sev == WARN) r.warnings++;
        if (sev == ERR) r.errors++;
        if (!out) return;
        std::fputs(sev == OK ? "ok    " : sev == WARN ? "warn  " : "ERROR ", out);
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(out, fmt, ap);
        va_end(ap);
        std::fputc('\n', out);
    }
};

// A per-kind budget: true while the finding may still be reported.
struct Cap {
    int used = 0;
    // True for the first kCap calls, false ever after; `used` stops at kCap, so one Cap covers one
    // kind of finding across a whole loop.
    bool take() { return used < kCap ? (used++, true) : false; }
};

// The 2000 ms busy timeout lets a lock held by a running writer be waited out for up to two
// seconds instead of failing the open check at once.
int open_ro(SqlDb& db, const char* path) {
    if (db.open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX) != SQLITE_OK) return 0;
    sqlite3_busy_timeout(db.get(), 2000);
    return 1;
}

// PRAGMA integrity_check; 1 when the database reported only "ok".
int integrity(Report& rep, const SqlDb& db, const char* label) {
    // Each result row is one message. "ok" rows are skipped and at most kCap other messages are
    // printed, each as an error.
    SqlStmt st(db.get(), "PRAGMA integrity_check");
    if (!st) {
        rep.line(ERR, "%s: integrity_check: %s", label, db.errmsg().c_str());
        return 0;
    }
    Cap cap;
    bool bad = false;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        std::string msg(st.col_text(0));
        if (msg == "ok") continue;
        bad = true;
        if (cap.take()) rep.line(ERR, "%s: integrity_check: %s", label, msg.c_str());
    }
    // A step error makes the check fail even when every message read so far was "ok".
    if (rc != SQLITE_DONE) {
        rep.line(ERR, "%s: integrity_check: %s", label, db.errmsg().c_str());
        return 0;
    }
    if (bad) return 0;
    rep.line(OK, "%s: sqlite integrity_check", label);
    return 1;
}

// Single integer of a query with an optional integer parameter ?1.
// 1 on success; a NULL result reads as `null_value`.
int query_ll(const SqlDb& db, const char* sql, int64_t* out, const int64_t* param = nullptr,
             int64_t null_value = 0) {
    // Returns 0 without touching *out when prepare fails or no row comes back, so callers set a
    // default first (nblocks = 0, lowest = 0). Only the first row's first column is read.
    SqlStmt st(db.get(), sql);
    if (!st) return 0;
    if (param) st.bind_int64(1, *param);
    if (st.step() != SQLITE_ROW) return 0;
    *out = st.col_null(0) ? null_value : st.col_int64(0);
    return 1;
}

// `out` may be null to test only whether the key exists, as is done for epochs_from.
int meta_get(const SqlDb& db, const char* key, std::string* out) {
    SqlStmt st(db.get(), "SELECT v FROM meta WHERE k=?");
    if (!st) return 0;
    st.bind_text(1, key);
    if (st.step() != SQLITE_ROW) return 0;
    if (out) *out = std::string(st.col_text(0));
    return 1;
}

// Counts of rows left where they should not be; each is one labelled query.
// Adds to the orphan total; returns the number of findings (errors).
int orphan_check(Report& rep, const SqlDb& db, const char* label, const char* sql, int64_t param) {
    // Any failing query counts as one finding and one error. A nonzero count adds all n rows to
    // orphan_rows but is still a single error line.
    SqlStmt st(db.get(), sql);
    if (st) st.bind_int64(1, param);
    if (!st || st.step() != SQLITE_ROW) {
        rep.line(ERR, "%s: query failed: %s", label, db.errmsg().c_str());
        return 1;
    }
    int64_t n = st.col_int64(0);
    if (n == 0) return 0;
    rep.r.orphan_rows += n;
    rep.line(ERR, "%s: %lld row(s)", label, static_cast<long long>(n));
    return 1;
}

// Takes the vector by value so sorting leaves the caller's copy alone. Eleven values give index 5,
// the true middle; an even count gives the upper middle; empty gives 0.
int64_t median_time(std::vector<int64_t> t) {
    if (t.empty()) return 0;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Everything after the schema check on the open index database; the cursor
// and projection heights land in the report's result.
void check_fold(Report& rep, const SqlDb& db) {
    long long c = -1;
    std::string v;
    // The sync cursor is meta "height". Without it, the only check left is whether block rows
    // exist, and none of the later checks run.
    const bool have_cursor = meta_get(db, "height", &v);
    int64_t nblocks = 0;
    query_ll(db, "SELECT COUNT(*) FROM blocks", &nblocks);
    if (!have_cursor) {
        if (nblocks == 0)
            rep.line(OK, "empty db (no sync cursor, no blocks)");
        else
            rep.line(ERR, "no sync cursor but %lld block row(s)", static_cast<long long>(nblocks));
        return;
    }
    c = sql_parse_ll(v);
    rep.r.cursor = c;

    // Tip.
    std::string tip;
    Hash256 tip_hash{};
    // The tip must be exactly 64 hex characters decoding to 32 bytes. A bad tip is reported,
    // checking goes on, and only the hash comparison below is skipped.
    bool tip_ok = meta_get(db, "tip", &tip) && tip.size() == 64 &&
                  idx_db_unhex(tip, tip_hash.data(), 32);
    if (!tip_ok) rep.line(ERR, "meta tip missing or malformed");
    int64_t lowest = 0, highest = 0;
    // MIN and MAX are read only when rows exist; otherwise lowest and highest stay 0.
    if (nblocks > 0) {
        query_ll(db, "SELECT MIN(height) FROM blocks", &lowest);
        query_ll(db, "SELECT MAX(height) FROM blocks", &highest);
    }
    {
        SqlStmt st(db.get(), "SELECT hash FROM blocks WHERE height=?");
        if (st) st.bind_int64(1, c);
        if (!st || st.step() != SQLITE_ROW) {
            // A missing row at the cursor is an error only when stored rows start at or below it.
            // With rows 101..200 and cursor 100, the cursor is taken as the starting checkpoint;
            // with cursor 150 and no row there, it is an error.
            if (nblocks > 0 && c >= lowest)
                rep.line(ERR, "no blocks row at tip %lld (rows exist from %lld)", c,
                         static_cast<long long>(lowest));
            else
                rep.line(OK, "tip %lld is the checkpoint (no folded block yet)", c);
        } else {
            std::string_view h = st.col_blob(0);
            if (h.size() != 32)
                rep.line(ERR, "blocks[%lld].hash is not 32 bytes", c);
            else if (tip_ok) {
                if (std::memcmp(h.data(), tip_hash.data(), 32) != 0)
                    rep.line(ERR, "tip hash disagrees with blocks[%lld].hash", c);
                else
                    rep.line(OK, "tip %lld hash agrees with stored block", c);
            }
        }
    }

    // Block rows.
    if (nblocks > 0) {
        int64_t rows = 0;
        query_ll(db, "SELECT COUNT(*) FROM blocks WHERE height<=?1", &rows, &rep.r.cursor);
        if (rows > 0) {
            // Only rows at or below the cursor are counted, and rows above it are reported as
            // orphans further down. With lowest 101, highest 210 and cursor 200, top is 200 and
            // exactly 100 rows are expected.
            int64_t top = std::min<int64_t>(highest, c);
            if (top - lowest + 1 == rows)
                rep.line(OK, "blocks %lld..%lld contiguous", static_cast<long long>(lowest),
                         static_cast<long long>(top));
            else
                rep.line(ERR, "blocks %lld..%lld are not contiguous (%lld rows)",
                         static_cast<long long>(lowest), c, static_cast<long long>(rows));
        }
        int64_t n = 0;
        if (query_ll(db, "SELECT COUNT(*) FROM blocks WHERE hash IS NULL OR length(hash)!=32", &n) &&
            n > 0)
            rep.line(ERR, "%lld blocks row(s) with a malformed hash", static_cast<long long>(n));
        n = 0;
        // IFNULL makes NULL bits and zero bits both count as legacy rows, reported as a warning
        // rather than an error.
        if (query_ll(db, "SELECT COUNT(*) FROM blocks WHERE IFNULL(bits,0)=0", &n) && n > 0)
            rep.line(WARN, "%lld legacy block row(s) without PoW bits (most-work reorgs refused "
                           "below them)",
                     static_cast<long long>(n));
        n = 0;
        // Counts distinct hashes seen at more than one height, not the extra rows.
        if (query_ll(db,
                     "SELECT COUNT(*) FROM (SELECT hash FROM blocks WHERE hash IS NOT NULL "
                     "GROUP BY hash HAVING COUNT(*)>1)",
                     &n) &&
            n > 0)
            rep.line(ERR, "%lld block hash(es) stored at more than one height",
                     static_cast<long long>(n));
    }

    // Orphans above the cursor.
    static const struct {
        const char* label;
        const char* sql;
    } kOrphans[] = {
        {"orphan blocks above tip", "SELECT COUNT(*) FROM blocks WHERE height>?1"},
        {"orphan raw_blocks above tip", "SELECT COUNT(*) FROM raw_blocks WHERE height>?1"},
        {"raw_blocks without a blocks row",
         "SELECT COUNT(*) FROM raw_blocks r WHERE NOT EXISTS "
         "(SELECT 1 FROM blocks b WHERE b.height=r.height)"},
        {"orphan epochs above tip", "SELECT COUNT(*) FROM epochs WHERE start_height>?1"},
        {"orphan utxos funded above tip", "SELECT COUNT(*) FROM utxos WHERE height>?1"},
        {"utxo spends recorded above tip", "SELECT COUNT(*) FROM utxos WHERE spent_height>?1"},
        {"utxos spent before they were funded",
         "SELECT COUNT(*) FROM utxos WHERE spent_height IS NOT NULL AND "
         "spent_height<height"},
        {"utxos for an unwatched address",
         "SELECT COUNT(*) FROM utxos u WHERE NOT EXISTS "
         "(SELECT 1 FROM watch w WHERE w.h160=u.h160)"},
    };
    int orphan_findings = 0;
    for (const auto& o : kOrphans) orphan_findings += orphan_check(rep, db, o.label, o.sql, c);
    // The combined OK line appears only when all eight queries found nothing and none failed.
    if (orphan_findings == 0) rep.line(OK, "no orphaned rows");

    // Projection against the cursor.
    long long p = -1;
    if (meta_get(db, "proj_height", &v)) p = sql_parse_ll(v);
    // A missing or negative proj_height becomes -1, meaning no projection has been written.
    if (p < 0) p = -1;
    rep.r.proj = p;
    int64_t reg_rows = 0;
    // The sum of the three projection tables shows whether projected rows exist without a
    // proj_height sentinel.
    query_ll(db,
             "SELECT (SELECT COUNT(*) FROM names)+(SELECT COUNT(*) FROM commits)+"
             "(SELECT COUNT(*) FROM muts)",
             &reg_rows);
    // The branches are ordered: rows without a sentinel, then a projection ahead of the cursor,
    // then no projection yet (warning), then a crash gap (warning).
    if (reg_rows > 0 && p == -1)
        rep.line(ERR, "projection rows present but no proj_height sentinel");
    else if (c < p)
        rep.line(ERR, "projection %lld is AHEAD of the sync cursor %lld", p, c);
    else if (p == -1)
        rep.line(WARN, "no projection yet (cursor %lld; next start re-folds from the checkpoint)",
                 c);
    else if (p < c)
        rep.line(WARN, "crash gap: projection %lld behind cursor %lld (next sync/index start "
                       "re-folds it)",
                 p, c);
    else
        rep.line(OK, "projection at cursor %lld", c);
    // H is the height the projected rows should describe: the projection when there is one, else
    // the cursor.
    const int64_t H = p >= 0 ? p : c;

    // A commit or stamp above H cannot come from a projection at H. These findings are not added
    // to orphan_findings, which was already reported.
    orphan_check(rep, db, "commits above the projection height",
                 "SELECT COUNT(*) FROM commits WHERE commit_height>?1", H);
    orphan_check(rep, db, "mutation stamps above the projection height",
                 "SELECT COUNT(*) FROM muts WHERE height>?1", H);

    // Chain time at H.
    std::vector<int64_t> times;
    {
        // Reads the times of the eleven blocks strictly below H, newest first. For H = 1000 that
        // is blocks 989..999, and median_time picks the sixth after sorting.
        SqlStmt st(db.get(), "SELECT time FROM blocks WHERE height<? ORDER BY height DESC LIMIT 11");
        if (st) {
            st.bind_int64(1, H);
            while (st.step() == SQLITE_ROW) times.push_back(st.col_int64(0));
        }
    }
    const long long mtp = median_time(times);
    int64_t at_h = 0;
    query_ll(db, "SELECT COUNT(*) FROM blocks WHERE height=?1", &at_h, &H);
    // The lapse checks run only with a full eleven-block window and a block row at H itself;
    // otherwise the summary notes they were skipped.
    const bool complete = times.size() == 11 && at_h > 0;

    // Name rows.
    const bool epochs_known = meta_get(db, "epochs_from", nullptr);
    // Picks the newest epoch of a name that starts at or before H.
    SqlStmt ep(db.get(),
               "SELECT owner FROM epochs WHERE name=? AND start_height<=? ORDER BY start_height "
               "DESC LIMIT 1");
    // Owner, seller and buyer come back as lengths for the shape check. The owner blob is selected
    // again as column 11 for the epoch comparison.
    SqlStmt st(db.get(),
               "SELECT name,length(owner),st,lease_expiry,offer_expiry,length(seller),"
               "length(buyer),price,burn_leg,pay_leg,reserve_expiry,owner FROM names");
    Cap bad_cap, lapse_cap, epoch_cap;
    bool any_bad = false;
    if (!st) {
        rep.line(ERR, "names: query failed: %s", db.errmsg().c_str());
        any_bad = true;
    }
    while (st && st.step() == SQLITE_ROW) {
        std::string name(st.col_text(0));
        // A NULL column fails, so every row needs 20-byte owner, seller and buyer blobs whatever
        // its state.
        auto len_is_20 = [&](int i) { return !st.col_null(i) && st.col_int64(i) == 20; };
        const int64_t state = st.col_int64(2);
        const long long lease = st.col_int64(3), offer = st.col_int64(4);
        // 128-bit arithmetic means adding the two 64-bit legs cannot overflow before the
        // comparison with the price.
        const __int128 price = st.col_int64(7);
        const __int128 legs = static_cast<__int128>(st.col_int64(8)) + st.col_int64(9);
        bool row_bad = false;
        // Each call marks the row bad, but only the first kCap calls across all names are printed
        // and counted as errors.
        auto bad = [&](const char* what) {
            row_bad = true;
            if (bad_cap.take()) rep.line(ERR, "name %s: %s", name.c_str(), what);
        };
        if (!len_is_20(1) || !len_is_20(5) || !len_is_20(6)) bad("malformed owner/seller/buyer blob");
        if (state < 0 || state > 3) bad("state out of range");
        if (state == 3 && price < legs) bad("reserved legs exceed price");
        // A lease at or below the MTP has lapsed and should no longer be projected; this is
        // checked for every state. Lease and offer findings share lapse_cap.
        if (complete && lease <= mtp) {
            row_bad = true;
            if (lapse_cap.take())
                rep.line(ERR, "name %s: lease_expiry %lld <= MTP %lld but still projected",
                         name.c_str(), lease, mtp);
        }
        // Offer expiry matters only in states 1 and 2.
        if ((state == 1 || state == 2) && complete && offer <= mtp) {
            row_bad = true;
            if (lapse_cap.take())
                rep.line(ERR, "name %s: offer_expiry %lld <= MTP %lld but still listed",
                         name.c_str(), offer, mtp);
        }
        // Only state-0 names are compared. A name with no epoch at or before H is not reported, a
        // NULL epoch owner counts as differing, and a mismatch is only a warning that never marks
        // the row bad.
        if (state == 0 && epochs_known && ep) {
            ep.rewind();
            ep.bind_text(1, name);
            ep.bind_int64(2, H);
            if (ep.step() == SQLITE_ROW) {
                std::string_view e = ep.col_blob(0);
                std::string_view o = st.col_blob(11);
                bool same = !ep.col_null(0) && e.size() == o.size() &&
                            std::memcmp(e.data(), o.data(), e.size()) == 0;
                if (!same && epoch_cap.take())
                    rep.line(WARN, "name %s: latest epoch owner differs from projected owner",
                             name.c_str());
            }
        }
        // bad_names grows once per row, however many findings that row had.
        if (row_bad) {
            any_bad = true;
            rep.r.bad_names++;
        }
    }
    if (!any_bad)
        rep.line(OK, "name rows well-formed; leases/offers live at MTP %lld%s", mtp,
                 complete ? "" : " (MTP window incomplete: lapse check skipped)");
}

// The serve database is opened and integrity-checked on its own; if its integrity check fails, no
// headers are examined.
void check_serve(Report& rep, const SqlDb& fold, const char* serve_path) {
    SqlDb db;
    if (!open_ro(db, serve_path)) {
        rep.line(ERR, "cannot open serve db %s", serve_path);
        return;
    }
    if (!integrity(rep, db, "serve db")) return;
    SqlStmt st(db.get(), "SELECT height,hash,hdr FROM headers ORDER BY height");
    if (!st) {
        rep.line(ERR, "serve headers: query failed: %s", db.errmsg().c_str());
        return;
    }
    SqlStmt fb(fold.get(), "SELECT hash FROM blocks WHERE height=?");
    Cap hdr_cap, fold_cap;
    bool any = false;
    long long count = 0;
    // After a malformed header prev_valid is cleared, so the next header is not link-checked
    // against it. A gap in heights also skips the link check.
    bool prev_valid = false;
    long long prev_height = 0;
    uint8_t prev_hash[32];
    const long long cursor = rep.r.cursor;
    // Every finding sets `any`, which suppresses the final OK line even when the cap stops it from
    // printing. Formats with one %lld leave b unused.
    auto problem = [&](Cap& cap, const char* fmt, long long a, long long b) {
        any = true;
        if (cap.take()) rep.line(ERR, fmt, a, b);
    };
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        count++;
        const long long h = st.col_int64(0);
        std::string_view hash = st.col_blob(1);
        std::string_view hdr = st.col_blob(2);
        // A merged-mined header is kept with its AuxPoW section after the
        // 80-byte base header; only the base header is hashed and linked.
        if (hash.size() != 32 || hdr.size() < 80) {
            problem(hdr_cap, "serve header %lld malformed", h, 0);
            prev_valid = false;
            continue;
        }
        uint8_t d[32];
        // Only the 80-byte base header is hashed. Bytes 4..35 of it hold the previous block's
        // hash, which is compared with the stored hash of the row before.
        idx_sha256d(hdr.data(), 80, d);
        if (std::memcmp(d, hash.data(), 32) != 0)
            problem(hdr_cap, "serve header %lld: hash != sha256d(hdr)", h, 0);
        if (prev_valid && h == prev_height + 1 && std::memcmp(hdr.data() + 4, prev_hash, 32) != 0)
            problem(hdr_cap, "serve header %lld does not link to %lld", h, prev_height);
        // Checked only when the index check recorded a cursor of zero or above.
        if (cursor >= 0 && h > cursor)
            problem(fold_cap, "serve header %lld above the fold tip %lld", h, cursor);
        // A height missing from the index's block rows is not a finding; only a row whose hash
        // differs is.
        if (fb) {
            fb.rewind();
            fb.bind_int64(1, h);
            if (fb.step() == SQLITE_ROW) {
                std::string_view f = fb.col_blob(0);
                if (f.size() != 32 || std::memcmp(f.data(), hash.data(), 32) != 0)
                    problem(fold_cap, "serve header %lld disagrees with fold blocks row", h, 0);
            }
        }
        prev_valid = true;
        prev_height = h;
        std::memcpy(prev_hash, hash.data(), 32);
    }
    // A step error ends the check with an error and no OK line.
    if (rc != SQLITE_DONE) {
        rep.line(ERR, "serve headers: query failed: %s", db.errmsg().c_str());
        return;
    }
    if (!any) rep.line(OK, "serve headers (%lld) hash, link, and agree with fold blocks", count);
}

}  // namespace

// Returns the error count, and `res` is filled even when the open fails. The summary line is
// printed only after the schema check passed and the checks ran; the serve check runs only when a
// serve path is given.
int idx_db_check(const char* db_path, const char* serve_path, FILE* out, IdxCheckResult* res) {
    Report rep;
    rep.out = out;
    SqlDb db;
    bool finished = false;
    if (!db_path || !open_ro(db, db_path)) {
        rep.line(ERR, "cannot open %s read-only", db_path ? db_path : "(null)");
    } else if (integrity(rep, db, "fold db")) {
        int64_t tables = 0;
        // All eight tables must exist by name; a failing count query is reported as an incomplete
        // schema too.
        if (!query_ll(db,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
                      "('meta','blocks','names','raw_blocks','epochs','utxos','commits','muts')",
                      &tables) ||
            tables != 8) {
            rep.line(ERR, "fold db: schema incomplete (not an indexer db?)");
        } else {
            check_fold(rep, db);
            if (serve_path) check_serve(rep, db, serve_path);
            finished = true;
        }
    }
    // The index database is closed before the summary is written and the result copied out.
    db.reset();
    if (finished && out)
        std::fprintf(out, "check: %d error(s), %d warning(s)\n", rep.r.errors, rep.r.warnings);
    if (res) *res = rep.r;
    return rep.r.errors;
}
