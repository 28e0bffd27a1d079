// Crash recovery at start, and the rollback that rebuilds the registry from a
// checkpoint plus the stored raw blocks.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "chain/codec.h"
#include "indexer/connect.h"

namespace {

sqlite3* conn_of(IndexDb* db) { return db ? db->conn.get() : nullptr; }

int exec_ok(IndexDb* db, const char* sql) {
    return db && db->conn.exec(sql) == SQLITE_OK ? 1 : 0;
}

// The five pruning statements of the index, with their outcome. Adds the
// number of rows changed to *changed when given.
int prune_above(IndexDb* db, int64_t h, int64_t* changed) {
    // Each statement removes rows recorded above h. The last one clears spent_height on outputs
    // created at or below h but spent above it, so they read as unspent again. The first failing
    // statement returns 0, and the statements before it stay applied unless the caller rolls back.
    static const char* const kSql[] = {
        "DELETE FROM blocks WHERE height>?",
        "DELETE FROM raw_blocks WHERE height>?",
        "DELETE FROM epochs WHERE start_height>?",
        "DELETE FROM utxos WHERE height>?",
        "UPDATE utxos SET spent_height=NULL WHERE spent_height>?",
    };
    for (const char* sql : kSql) {
        SqlStmt st(conn_of(db), sql);
        if (!st) return 0;
        st.bind_int64(1, h);
        if (st.step() != SQLITE_DONE) return 0;
        if (changed) *changed += db->conn.changes();
    }
    return 1;
}

bool meta_present(IndexDb* db, const char* key, int64_t* value) {
    std::string v;
    if (!idx_db_meta_get(db, key, &v)) return false;
    *value = sql_parse_ll(v);
    return true;
}

}  // namespace

// Returns 1 when it moved *height back and saved the new sync point. Returns 0 when nothing needed
// doing or no resume point could be found; in that case only the first pruning has taken place.
int idx_sync_recover(IndexDb* db, int64_t start_height, const Hash256& start_hash,
                     int64_t* height, Hash256* tip) {
    if (!db || !db->conn || !height) return 0;
    // Whatever was written above the sync height belongs to no connected
    // block: an interrupted write (or an older version's partial block) left
    // it. It goes first, whatever the projection says.
    int64_t removed = 0;
    prune_above(db, *height, &removed);
    if (removed > 0)
        std::fprintf(stderr, "recovery: removed %lld row(s) above sync height %lld\n",
                     static_cast<long long>(removed), static_cast<long long>(*height));

    int64_t proj = -1;
    const bool has_proj = meta_present(db, "proj_height", &proj);
    int64_t b;
    // With no proj_height record, resuming is possible only while no names, commits or muts exist,
    // and the pass restarts at the start height. Example: start 900, height 1000 and empty tables
    // give b = 900.
    if (!has_proj) {
        SqlStmt st(conn_of(db),
                   "SELECT (SELECT COUNT(*) FROM names)+(SELECT COUNT(*) FROM commits)+"
                   "(SELECT COUNT(*) FROM muts)");
        if (!st || st.step() != SQLITE_ROW) return 0;
        if (st.col_int64(0) > 0) return 0;
        if (start_height >= *height) return 0;
        b = start_height;
    } else {
        if (proj >= *height) return 0;
        // With a record, the resume point is the projection but never below the start height.
        // Example: proj 990, start 900, height 1000 give b = 990.
        b = proj > start_height ? proj : start_height;
    }
    std::fprintf(stderr,
                 "recovery: sync height %lld is ahead of the projection %lld (prior crash) — "
                 "resuming from %lld\n",
                 static_cast<long long>(*height), static_cast<long long>(has_proj ? proj : -1),
                 static_cast<long long>(b));
    prune_above(db, b, nullptr);
    Hash256 h = start_hash;
    Hash256 stored;
    // The tip comes from the stored block at b only when b is above the start height; otherwise
    // the start hash stands.
    if (has_proj && start_height < proj && idx_db_block_get(db, b, &stored)) h = stored;
    *height = b;
    if (tip) *tip = h;
    idx_db_save_sync(db, b, h);
    return 1;
}

// Rebuilds the registry at target. It prunes rows, checkpoints and oracle state above target,
// loads the newest checkpoint at or below target when allowed, and replays the stored blocks above
// that checkpoint, or above all heights when none loaded. It then projects the result. The
// caller's registry is freed and replaced, and only its magic is kept.
int refold_replay_exact(Registry** holder, IndexDb* db, Oracle* oracle, int64_t activation,
                        int64_t target, int use_checkpoints) {
    if (!holder || !*holder || !db || !db->conn) return 0;
    if (!prune_above(db, target, nullptr)) return 0;
    if (!idx_db_ckpt_prune_above(db, target)) return 0;
    // oracle_rollback takes the first height to drop, hence target + 1. INT64_MAX is passed
    // unchanged so the addition cannot overflow.
    if (oracle) oracle_rollback(oracle, target == INT64_MAX ? target : target + 1);

    uint8_t magic[2];
    std::memcpy(magic, (*holder)->magic, 2);
    Registry* reg = sm_new(activation);
    std::memcpy(reg->magic, magic, 2);
    sm_free(*holder);
    *holder = reg;

    int64_t d = INT64_MIN;
    std::vector<int64_t> window;
    if (use_checkpoints) {
        // A negative result means no checkpoint was loaded. d then stays INT64_MIN, so the replay
        // query below covers every stored height up to target.
        const int64_t got = idx_db_ckpt_load(db, target, reg);
        if (got >= 0) {
            d = got;
            // Seeds the time window with up to 11 block times ending at the checkpoint height,
            // oldest first. Blocks replayed right after the checkpoint then have earlier times to
            // take a median over.
            SqlStmt st(conn_of(db),
                       "SELECT time FROM (SELECT height,time FROM blocks WHERE height<=?1 AND time "
                       "IS NOT NULL ORDER BY height DESC LIMIT 11) ORDER BY height");
            if (!st) return 0;
            st.bind_int64(1, d);
            while (st.step() == SQLITE_ROW) window.push_back(st.col_int64(0));
        }
    }

    ConnectCtx ctx;
    idx_connect_init(&ctx, reg, db, oracle, nullptr);
    // Heights come from either table, so a block with a header row but no raw bytes is still
    // visited. An empty raw value takes the branch that applies only the start-of-block expiries.
    SqlStmt st(conn_of(db),
               "SELECT u.h, b.time, r.raw FROM (SELECT height AS h FROM blocks WHERE height<=?1 "
               "AND height>?2 UNION SELECT height FROM raw_blocks WHERE height<=?1 AND "
               "height>?2) u LEFT JOIN blocks b ON b.height=u.h LEFT JOIN raw_blocks r ON "
               "r.height=u.h ORDER BY u.h");
    if (!st) return 0;
    st.bind_int64(1, target);
    st.bind_int64(2, d);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        const int64_t h = st.col_int64(0);
        const std::string_view raw = st.col_blob(2);
        const uint64_t lapses0 = reg->lapse_count;
        const int64_t relevant0 = ctx.relevant;
        if (raw.empty()) {
            // No transaction of this block reached the registry; only the
            // start-of-block expiries apply.
            const int64_t now = sm_mtp(window.data(), window.size());
            sm_begin_block(reg, h, now, reg->rate);
        } else {
            int64_t now = 0, rate = 1;
            if (oracle) oracle_for_height(oracle, h, &now, &rate);
            sm_begin_block(reg, h, now, rate);
            ctx.height = h;
            ctx.watch_activity = 0;
            ParsedBlock pb;
            if (!idx_connect_txs(&ctx, reinterpret_cast<const uint8_t*>(raw.data()), raw.size(),
                                 &pb)) {
                std::fprintf(stderr, "refold: stored block %lld does not replay\n",
                             static_cast<long long>(h));
                return 0;
            }
        }
        // Epochs are rewritten only for blocks that folded a relevant transaction or lapsed an
        // entry. This is judged by comparing counters taken before the block.
        if ((ctx.relevant > relevant0 || reg->lapse_count != lapses0) &&
            !idx_connect_epochs(&ctx, h))
            return 0;
        if (!st.col_null(1)) {
            window.push_back(st.col_int64(1));
            if (window.size() > static_cast<size_t>(ORACLE_MTP_BLOCKS))
                window.erase(window.begin());
        }
    }
    if (rc != SQLITE_DONE) return 0;
    st = SqlStmt();
    reg->height = target;
    return idx_db_project(db, reg);
}

namespace {

// After a failed rollback: the database is as it was, so the registry and
// the oracle are rebuilt from it.
void reload_from_db(Registry** holder, IndexDb* db, Oracle* oracle, int64_t activation) {
    uint8_t magic[2];
    std::memcpy(magic, (*holder)->magic, 2);
    Registry* reg = sm_new(activation);
    std::memcpy(reg->magic, magic, 2);
    idx_db_load_state(db, reg);
    int64_t proj = 0;
    if (meta_present(db, "proj_height", &proj)) reg->height = proj;
    sm_free(*holder);
    *holder = reg;
    if (oracle) {
        oracle_rollback(oracle, INT64_MIN);
        idx_db_oracle_warm(db, oracle);
    }
}

}  // namespace

// Runs the refold in its own transaction when none is open, otherwise in a savepoint inside the
// caller's transaction. On failure the database is restored and the registry and oracle are
// rebuilt from it. *holder is replaced in both cases.
int idx_sync_rollback(Registry** holder, IndexDb* db, Oracle* oracle, int64_t activation,
                      int64_t target) {
    if (!holder || !*holder || !db || !db->conn) return 0;
    const bool own_txn = db->conn.autocommit();
    if (!exec_ok(db, own_txn ? "BEGIN IMMEDIATE" : "SAVEPOINT idx_rollback")) return 0;

    int ok = refold_replay_exact(holder, db, oracle, activation, target, 1);
    if (ok) ok = exec_ok(db, own_txn ? "COMMIT" : "RELEASE idx_rollback");
    if (ok) return 1;
    idx_db_project_forget(db);  // the refold's projection is undone below
    if (own_txn) {
        // A failed COMMIT may already have ended the transaction, so ROLLBACK is issued only while
        // one is still open.
        if (!db->conn.autocommit()) exec_ok(db, "ROLLBACK");
    } else {
        // Rolling back to the savepoint and then releasing it leaves the caller's transaction
        // open, without the refold's writes.
        exec_ok(db, "ROLLBACK TO idx_rollback");
        exec_ok(db, "RELEASE idx_rollback");
    }
    reload_from_db(holder, db, oracle, activation);
    return 0;
}
