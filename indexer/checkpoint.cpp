// Rollback checkpoints: the registry serialised into a blob, stored with its
// height, activation and state digest in `rb_ckpt`.
//
// Blob, version 1, integers little-endian, nothing after the last mark:
//   header       version (4), height (8), time (8), rate (8)
//   names        count (8); per row: name length (1), name, owner (20),
//                owner_type (1), lease_expiry (8), st (8), seller (20),
//                seller_type (1), price (8), offer_expiry (8), buyer (20),
//                burn_leg (8), pay_leg (8), reserve_expiry (8)
//                = 1 + L + 118 bytes, rows in the registry's array order
//   commitments  count (8); per record: commitment (32), commit_height (8),
//                tx_index (8), commit_time (8) = 56 bytes
//   marks        count (8); per mark: owner (20), height (8) = 28 bytes
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "indexer/connect.h"
#include "registry/digest.h"

// Size cap in bytes for checkpoint blobs. Saving skips a state whose blob is larger, and loading
// rejects a stored blob that is larger; both read the current value at that moment.
std::atomic<size_t> idx_ckpt_max_bytes{IDX_CKPT_MAX_BYTES_DEFAULT};

namespace {

constexpr size_t kHeader = 4 + 8 + 8 + 8;
// The 118 fixed bytes are owner 20, owner_type 1, lease_expiry 8, st 8, seller 20, seller_type 1,
// price 8, offer_expiry 8, buyer 20 and the three legs or expiries at 8 each; the 1 is the
// name-length byte.
constexpr size_t kNameFixed = 1 + 118;  // plus the name bytes
constexpr size_t kCommit = 56;
constexpr size_t kMark = 28;

sqlite3* conn_of(IndexDb* db) { return db ? db->conn.get() : nullptr; }

// Writes without bounds checks, so the buffer must already be sized to the exact encoded length,
// as idx_ckpt_encode does before writing.
struct Writer {
    uint8_t* p;
    void u8(uint8_t v) { *p++ = v; }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; i++) *p++ = static_cast<uint8_t>(v >> (8 * i));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; i++) *p++ = static_cast<uint8_t>(v >> (8 * i));
    }
    void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
    void bytes(const void* b, size_t n) {
        std::memcpy(p, b, n);
        p += n;
    }
};

// Reads neither check nor clamp `left`, which is unsigned and would wrap. Every read must be
// covered by an earlier need() or by a count already bounded against `left`.
struct Reader {
    const uint8_t* p;
    size_t left;
    bool need(size_t n) const { return left >= n; }
    uint8_t u8() {
        left--;
        return *p++;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(p[i]) << (8 * i);
        p += 4;
        left -= 4;
        return v;
    }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
        p += 8;
        left -= 8;
        return v;
    }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    void bytes(void* out, size_t n) {
        std::memcpy(out, p, n);
        p += n;
        left -= n;
    }
};

}  // namespace

void idx_ckpt_encode(const Registry* reg, std::vector<uint8_t>* out) {
    // The exact blob size is computed up front so one resize suffices. For example, one name "abc"
    // with no commitments or marks gives 28 + 24 + 119 + 3 = 174 bytes.
    size_t size = kHeader + 8 + 8 + 8 + reg->n_commits * kCommit + reg->n_marks * kMark;
    for (size_t i = 0; i < reg->n_names; i++) size += kNameFixed + reg->names[i].name_len;
    out->resize(size);
    Writer w{out->data()};
    w.u32(IDX_CKPT_VERSION);
    w.i64(reg->height);
    w.i64(reg->time);
    w.i64(reg->rate);
    w.u64(reg->n_names);
    for (size_t i = 0; i < reg->n_names; i++) {
        const NameRow& r = reg->names[i];
        w.u8(r.name_len);
        w.bytes(r.name, r.name_len);
        w.bytes(r.owner.data(), 20);
        w.u8(r.owner_type);
        w.i64(r.lease_expiry);
        w.u64(r.st);
        w.bytes(r.seller.data(), 20);
        w.u8(r.seller_type);
        w.i64(r.price);
        w.i64(r.offer_expiry);
        w.bytes(r.buyer.data(), 20);
        w.i64(r.burn_leg);
        w.i64(r.pay_leg);
        w.i64(r.reserve_expiry);
    }
    w.u64(reg->n_commits);
    for (size_t i = 0; i < reg->n_commits; i++) {
        const CommitRecord& c = reg->commits[i];
        w.bytes(c.commitment, 32);
        w.i64(c.commit_height);
        w.u64(c.tx_index);
        w.i64(c.commit_time);
    }
    w.u64(reg->n_marks);
    for (size_t i = 0; i < reg->n_marks; i++) {
        w.bytes(reg->marks[i].owner.data(), 20);
        w.i64(reg->marks[i].height);
    }
}

// Returns 1 on success and 0 on failure, with the reason in `why` when given. Rows are added to
// `reg` as they are read, so a failure leaves it partly filled. The duplicate check assumes `reg`
// starts with no names.
int idx_ckpt_decode(const uint8_t* blob, size_t len, Registry* reg, std::string* why) {
    auto fail = [&](const char* text) {
        if (why) *why = text;
        return 0;
    };
    if (len <= 3) return fail("state blob truncated");
    Reader r{blob, len};
    if (!r.need(4)) return fail("state blob truncated");
    const uint32_t version = r.u32();
    if (version != IDX_CKPT_VERSION) {
        if (why) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "unknown format version %u", version);
            *why = buf;
        }
        return 0;
    }
    // 24 bytes cover height, time and rate, and 8 more cover the name count that is read next.
    if (!r.need(24 + 8)) return fail("state blob malformed");
    reg->height = r.i64();
    reg->time = r.i64();
    reg->rate = r.i64();

    const uint64_t n_names = r.u64();
    for (uint64_t i = 0; i < n_names; i++) {
        if (!r.need(1)) return fail("state blob malformed");
        const uint8_t L = r.u8();
        // One check covers the name bytes and all 118 fixed bytes of the row, so the field reads
        // below need no checks of their own. Bounding L by SM_NAME_MAX keeps the read inside
        // `name`.
        if (L == 0 || L > SM_NAME_MAX || !r.need(L + 118u)) return fail("state blob malformed");
        char name[SM_NAME_MAX];
        r.bytes(name, L);
        // A registry never holds a name twice; a blob that does was not
        // written by us.
        if (sm_find_name(reg, name, L) >= 0) return fail("state blob malformed");
        NameRow* row = sm_add_name(reg, name, L);
        r.bytes(row->owner.data(), 20);
        row->owner_type = r.u8();
        row->lease_expiry = r.i64();
        const uint64_t st = r.u64();
        // States above RESERVED are refused before the value is narrowed to 32 bits.
        if (st > RESERVED) return fail("state blob malformed");
        row->st = static_cast<uint32_t>(st);
        r.bytes(row->seller.data(), 20);
        row->seller_type = r.u8();
        row->price = r.i64();
        row->offer_expiry = r.i64();
        r.bytes(row->buyer.data(), 20);
        row->burn_leg = r.i64();
        row->pay_leg = r.i64();
        row->reserve_expiry = r.i64();
    }

    if (!r.need(8)) return fail("state blob malformed");
    const uint64_t n_commits = r.u64();
    // Bounding the count by the bytes left rejects a huge count before looping, and covers every
    // read in the loop. For example, 120 bytes left allows at most 2 records.
    if (n_commits > r.left / kCommit) return fail("state blob malformed");
    for (uint64_t i = 0; i < n_commits; i++) {
        uint8_t c[32];
        r.bytes(c, 32);
        const int64_t h = r.i64();
        const uint64_t tx = r.u64();
        const int64_t t = r.i64();
        if (tx > UINT32_MAX) return fail("state blob malformed");
        sm_commit_add(reg, c, h, static_cast<uint32_t>(tx), t);
    }

    if (!r.need(8)) return fail("state blob malformed");
    const uint64_t n_marks = r.u64();
    // Marks must use up exactly the rest of the blob. For example, 56 bytes left requires exactly
    // 2 marks, and 57 bytes fails.
    if (n_marks != r.left / kMark || r.left % kMark != 0) return fail("state blob malformed");
    for (uint64_t i = 0; i < n_marks; i++) {
        Hash160 owner;
        r.bytes(owner.data(), 20);
        sm_bump_mutation(reg, owner, r.i64());
        // One mark per owner: a repeated owner would have been merged.
        if (reg->n_marks != i + 1) return fail("state blob malformed");
    }
    // Rebuilds the lookups once, after all rows have been added.
    sm_reindex(reg);
    return 1;
}

// Returns 0 only on a failed statement. A state over the size cap is logged and skipped but still
// returns 1. Older checkpoints are pruned after the insert.
int idx_db_ckpt_save(IndexDb* db, Registry* reg) {
    if (!db || !db->conn || !reg) return 0;
    std::vector<uint8_t> blob;
    idx_ckpt_encode(reg, &blob);
    if (blob.size() > idx_ckpt_max_bytes) {
        std::fprintf(stderr, "rb_ckpt: state at height %lld is %zu bytes (> cap %zu); not checkpointed\n",
                     static_cast<long long>(reg->height), blob.size(), idx_ckpt_max_bytes.load());
        return 1;
    }
    uint8_t digest[32];
    sm_state_digest(reg, digest);
    {
        SqlStmt st(conn_of(db),
                   "INSERT OR REPLACE INTO rb_ckpt(height,activation,digest,state) VALUES(?,?,?,?)");
        if (!st) return 0;
        st.bind_int64(1, reg->height);
        st.bind_int64(2, reg->activation);
        st.bind_blob(3, digest, 32);
        // SQLITE_STATIC is usable because `blob` outlives the step in this scope.
        sqlite3_bind_blob(st.get(), 4, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
        if (st.step() != SQLITE_DONE) return 0;
    }
    int64_t oldest_kept = 0;
    bool found = false;
    {
        // With OFFSET KEEP-1 the query yields the KEEP-th newest height. For example, with KEEP 3
        // and heights 100, 200, 300, 400 it yields 200, and the delete keeps 200, 300 and 400.
        // With fewer rows than KEEP, nothing is deleted.
        SqlStmt st(conn_of(db), "SELECT height FROM rb_ckpt ORDER BY height DESC LIMIT 1 OFFSET ?1");
        if (!st) return 0;
        st.bind_int64(1, IDX_CKPT_KEEP - 1);
        const int rc = st.step();
        if (rc == SQLITE_ROW) {
            found = true;
            oldest_kept = st.col_int64(0);
        } else if (rc != SQLITE_DONE) {
            return 0;
        }
    }
    if (found) {
        SqlStmt st(conn_of(db), "DELETE FROM rb_ckpt WHERE height<?1");
        if (!st) return 0;
        st.bind_int64(1, oldest_kept);
        if (st.step() != SQLITE_DONE) return 0;
    }
    return 1;
}

// Tries checkpoints from newest to oldest at or below `max_height`, for the caller's activation
// only. Each row that fails is logged and skipped. Returns the height of the first one accepted,
// or -1.
int64_t idx_db_ckpt_load(IndexDb* db, int64_t max_height, Registry* reg) {
    if (!db || !db->conn || !reg) return -1;
    SqlStmt st(conn_of(db),
               "SELECT height,digest,state FROM rb_ckpt WHERE height<=?1 AND activation=?2 "
               "ORDER BY height DESC");
    if (!st) return -1;
    st.bind_int64(1, max_height);
    st.bind_int64(2, reg->activation);
    while (st.step() == SQLITE_ROW) {
        const int64_t h = st.col_int64(0);
        const std::string_view digest = st.col_blob(1);
        const std::string_view blob = st.col_blob(2);
        std::string why;
        Registry* tmp = nullptr;
        if (digest.size() != 32) {
            why = "bad digest length";
        } else if (blob.size() > idx_ckpt_max_bytes) {
            why = "state blob over size cap";
        } else {
            tmp = sm_new(reg->activation);
            // Gives the decoded registry the caller's magic, which the swap below then hands back
            // to `reg`.
            std::memcpy(tmp->magic, reg->magic, 2);
            if (idx_ckpt_decode(reinterpret_cast<const uint8_t*>(blob.data()), blob.size(), tmp,
                                &why)) {
                uint8_t d[32];
                if (tmp->height != h) {
                    why = "height mismatch";
                } else if (sm_state_digest(tmp, d), std::memcmp(d, digest.data(), 32) != 0) {
                    why = "digest mismatch";
                }
            }
        }
        if (!why.empty()) {
            std::fprintf(stderr, "rb_ckpt: rejected checkpoint at height %lld: %s\n",
                         static_cast<long long>(h), why.c_str());
            sm_free(tmp);
            continue;
        }
        // The decoded registry takes the caller's place as a whole (arrays
        // with their lookups); activation, magic and lapse count stay the
        // caller's.
        const uint64_t lapses = reg->lapse_count;
        std::swap(*reg, *tmp);
        reg->lapse_count = lapses;
        // The scratch count is reset after the swap, and the lookups are rebuilt over the
        // swapped-in arrays.
        reg->n_scratch = 0;
        sm_reindex(reg);
        // After the swap `tmp` holds the caller's previous contents, which are freed here.
        sm_free(tmp);
        return h;
    }
    return -1;
}

// Writes a first checkpoint only when the table is empty, the registry is at least `every` past
// activation, and the projected tables are at the registry's height. Returns 1 when a row now
// exists, 0 when there is nothing to do or checkpoints are disabled, and -1 on failure. For
// example, with every 1000 and activation 5000, seeding starts at height 6000.
int idx_db_ckpt_seed(IndexDb* db, Registry* reg) {
    if (!db || !db->conn || !reg) return 0;
    const int64_t every = idx_db_ckpt_every(db);
    if (every <= 0) return 0;
    {
        SqlStmt st(conn_of(db), "SELECT COUNT(*) FROM rb_ckpt");
        if (!st || st.step() != SQLITE_ROW) return -1;
        if (st.col_int64(0) > 0) return 0;
    }
    if (reg->height < reg->activation + every) return 0;
    if (idx_db_projected_height(db) != reg->height) return 0;
    // The savepoint makes a failed save or prune leave no partial rows behind.
    if (db->conn.exec("SAVEPOINT ckpt_seed") != SQLITE_OK) return -1;
    if (!idx_db_ckpt_save(db, reg) || db->conn.exec("RELEASE ckpt_seed") != SQLITE_OK) {
        db->conn.exec("ROLLBACK TO ckpt_seed");
        db->conn.exec("RELEASE ckpt_seed");
        return -1;
    }
    // Counts again because a save over the size cap returns 1 without writing, which must report
    // 0.
    SqlStmt st(conn_of(db), "SELECT COUNT(*) FROM rb_ckpt");
    return st && st.step() == SQLITE_ROW && st.col_int64(0) > 0 ? 1 : 0;
}
