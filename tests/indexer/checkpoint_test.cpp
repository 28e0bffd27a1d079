// Checkpoint blobs: the exact layout, every reason a stored checkpoint is
// refused (the loader then falls back to the next older one), the size cap,
// and the first checkpoint taken on open.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "indexer/connect.h"
#include "registry/digest.h"
#include "tests/indexer/connect_workload.h"

namespace {

// The file is named after the running test and the tag. Any database, -wal or -shm left by an
// earlier run is deleted, so each open starts empty.
std::string temp_path(const char* tag) {
    const testing::TestInfo* ti = testing::UnitTest::GetInstance()->current_test_info();
    std::string p = testing::TempDir() + "ckpt_" + ti->name() + "_" + tag + ".db";
    for (const char* sfx : {"", "-wal", "-shm"}) std::remove((p + sfx).c_str());
    return p;
}

// Two names, one commitment, one mark.
Registry* small_registry(int64_t height, int64_t activation = 0) {
    // `activation` is passed to sm_new. The loader only considers stored rows whose activation
    // matches the registry it loads into.
    Registry* r = sm_new(activation);
    std::memcpy(r->magic, "OB", 2);
    for (const char* n : {"aa", "ab"}) {
        NameRow* row = sm_add_name(r, n, 2);
        // Owners and lease expiries derive from each name's second character, so "aa" and "ab" get
        // different rows.
        row->owner = Hash160{static_cast<uint8_t>(n[1])};
        row->lease_expiry = 1700000000 + n[1];
    }
    sm_reindex(r);
    const uint8_t c[32] = {9};
    // The commitment sits one block and the mark two blocks below `height`.
    sm_commit_add(r, c, height - 1, 3, 1690000000);
    sm_bump_mutation(r, Hash160{5}, height - 2);
    r->height = height;
    r->time = 1690001000;
    r->rate = 17;
    return r;
}

void put_row(IndexDb* db, int64_t height, int64_t activation, const std::vector<uint8_t>& digest,
             const std::vector<uint8_t>& blob) {
    // INSERT OR REPLACE lets a case overwrite the row at the same height.
    SqlStmt st(idx_db_sqlite(db),
               "INSERT OR REPLACE INTO rb_ckpt(height,activation,digest,state) VALUES(?,?,?,?)");
    st.bind_int64(1, height);
    st.bind_int64(2, activation);
    st.bind_blob(3, digest.data(), digest.size());
    st.bind_blob(4, blob.data(), blob.size());
    ASSERT_EQ(st.step(), SQLITE_DONE);
}

std::vector<uint8_t> digest_of(const Registry* r) {
    std::vector<uint8_t> d(32);
    sm_state_digest(r, d.data());
    return d;
}

}  // namespace

// Name rows take 1 + L + 118 bytes; a decoded blob encodes back to itself.
TEST(Checkpoint, BlobLayoutAndRoundTrip) {
    WorkloadOpts o;
    o.seed = 77;
    Workload w(o);
    for (int i = 0; i < 80; i++) w.next();
    const Registry* r = w.registry();
    ASSERT_GT(r->n_names, 3u);
    ASSERT_GT(r->n_marks, 2u);

    std::vector<uint8_t> blob;
    idx_ckpt_encode(r, &blob);
    // Fixed header of 4 + 6×8 = 52 bytes, then 56 per commitment and 28 per mark, plus the name
    // rows. small_registry's state would be 52 + 56 + 28 + 2×121 = 378 bytes.
    size_t want = 4 + 8 + 8 + 8 + 8 + 8 + 8 + 56 * r->n_commits + 28 * r->n_marks;
    for (size_t i = 0; i < r->n_names; i++) want += 1 + r->names[i].name_len + 118;
    EXPECT_EQ(blob.size(), want);
    // The first four bytes hold format version 1 in the low byte and zeros above it.
    EXPECT_EQ(blob[0], 1);
    EXPECT_EQ(blob[1] | blob[2] | blob[3], 0);

    Registry* back = sm_new(0);
    std::string why;
    ASSERT_EQ(idx_ckpt_decode(blob.data(), blob.size(), back, &why), 1) << why;
    EXPECT_EQ(back->height, r->height);
    EXPECT_EQ(back->time, r->time);
    EXPECT_EQ(back->rate, r->rate);
    EXPECT_EQ(registry_digest_hex(back), registry_digest_hex(r));
    EXPECT_EQ(sm_debug_verify(back), 1);
    std::vector<uint8_t> again;
    idx_ckpt_encode(back, &again);
    // Re-encoding the decoded registry must give identical bytes, so the encoding has no free
    // choices.
    EXPECT_EQ(again, blob);
    sm_free(back);
}

// A good checkpoint at 100 and a bad one at 200: every defect of the newer
// one is reported with its reason and the older one is loaded.
TEST(Checkpoint, RejectedCheckpointsFallBackToOlderOne) {
    Registry* good = small_registry(100);
    Registry* newer = small_registry(200);
    std::vector<uint8_t> good_blob, blob;
    idx_ckpt_encode(good, &good_blob);
    idx_ckpt_encode(newer, &blob);
    const std::vector<uint8_t> digest = digest_of(newer);
    // First name row: length byte at 36, name at 37; the second row follows
    // 1 + 2 + 118 bytes later.
    const size_t row2 = 36 + 121;

    struct Case {
        const char* what;
        std::vector<uint8_t> digest;
        std::vector<uint8_t> blob;
        const char* reason;  // null: the row is not even considered
        int64_t activation = 0;
    };
    auto edit = [&](auto fn) {
        std::vector<uint8_t> b = blob;
        fn(b);
        return b;
    };
    auto redigest = [&](auto fn) {
        // Builds a full, consistent blob with its own digest after `fn` alters a fresh registry,
        // so only the intended field is wrong.
        Registry* r = small_registry(200);
        fn(r);
        std::vector<uint8_t> b;
        idx_ckpt_encode(r, &b);
        std::vector<uint8_t> d = digest_of(r);
        sm_free(r);
        return std::make_pair(d, b);
    };
    const auto other_height = redigest([](Registry* r) { r->height = 201; });
    std::vector<uint8_t> digest31(digest.begin(), digest.end() - 1);
    std::vector<uint8_t> flipped = digest;
    flipped[0] ^= 1;

    std::vector<Case> cases = {
        {"digest of 31 bytes", digest31, blob, "bad digest length"},
        {"three bytes", digest, {1, 0, 0}, "state blob truncated"},
        {"empty blob", digest, {}, "state blob truncated"},
        {"version 2", digest, edit([](auto& b) { b[0] = 2; }), "unknown format version 2"},
        {"header cut short", digest, std::vector<uint8_t>(blob.begin(), blob.begin() + 20),
         "state blob malformed"},
        {"cut by one byte", digest, std::vector<uint8_t>(blob.begin(), blob.end() - 1),
         "state blob malformed"},
        {"one byte too many", digest, edit([](auto& b) { b.push_back(0); }), "state blob malformed"},
        {"name length 0", digest, edit([](auto& b) { b[36] = 0; }), "state blob malformed"},
        {"name length 33", digest, edit([](auto& b) { b[36] = 33; }), "state blob malformed"},
        {"name count too high", digest, edit([](auto& b) { b[28] = 3; }), "state blob malformed"},
        {"same name twice", digest, edit([&](auto& b) { b[row2 + 2] = 'a'; }),
         "state blob malformed"},
        {"state out of range", digest, edit([](auto& b) { b[36 + 3 + 21 + 8] = 4; }),
         "state blob malformed"},
        {"height differs from the row", other_height.first, other_height.second,
         "height mismatch"},
        {"digest differs", flipped, blob, "digest mismatch"},
        {"another activation", digest, blob, nullptr, 7},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        IndexDbPtr db = idx_db_open(temp_path("db"));
        put_row(db.get(), 100, 0, digest_of(good), good_blob);
        put_row(db.get(), 200, k.activation, k.digest, k.blob);
        Registry* into = sm_new(0);
        // The magic is preset to "HV" to check that loading a checkpoint leaves the caller's magic
        // alone.
        std::memcpy(into->magic, "HV", 2);
        testing::internal::CaptureStderr();
        // The limit of 1000 admits both rows. Every defective row at 200 must yield the good one
        // at 100.
        EXPECT_EQ(idx_db_ckpt_load(db.get(), 1000, into), 100);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, k.reason ? std::string("rb_ckpt: rejected checkpoint at height 200: ") +
                                      k.reason + "\n"
                                : std::string());
        EXPECT_EQ(into->height, 100);
        EXPECT_EQ(registry_digest_hex(into), registry_digest_hex(good));
        EXPECT_EQ(std::memcmp(into->magic, "HV", 2), 0) << "magic is the caller's";
        sm_free(into);
    }
    sm_free(good);
    sm_free(newer);
}

TEST(Checkpoint, OversizedBlobsAreNeitherLoadedNorSaved) {
    // The cap as it stood when this case was written; the default is larger.
    struct CapGuard {
        // The guard restores the cap when the test ends, even after a failed assertion.
        size_t was = idx_ckpt_max_bytes.exchange(67108864);
        ~CapGuard() { idx_ckpt_max_bytes.store(was); }
    } cap;
    IndexDbPtr db = idx_db_open(temp_path("db"));
    // Synchronous writes are off to speed up the large blob inserts.
    db->conn.exec("PRAGMA synchronous=OFF");
    {
        SqlStmt st(idx_db_sqlite(db.get()),
                   "INSERT INTO rb_ckpt(height,activation,digest,state) VALUES(5,0,zeroblob(32),"
                   "zeroblob(?))");
        // One byte over the cap, with no valid content.
        st.bind_int64(1, static_cast<int64_t>(idx_ckpt_max_bytes.load()) + 1);
        ASSERT_EQ(st.step(), SQLITE_DONE);
    }
    Registry* r = sm_new(0);
    testing::internal::CaptureStderr();
    // -1 means no checkpoint was loaded.
    EXPECT_EQ(idx_db_ckpt_load(db.get(), 10, r), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "rb_ckpt: rejected checkpoint at height 5: state blob over size cap\n");
    ASSERT_EQ(db->conn.exec("DELETE FROM rb_ckpt"), SQLITE_OK);

    // 444,431 rows of 151 bytes pass the cap by a few bytes.
    char name[33];
    // Each 32-character name takes 1 + 32 + 118 = 151 bytes. 444,431 × 151 = 67,109,081, which is
    // 217 bytes over the cap before the header is even counted.
    for (int i = 0; i < 444431; i++) {
        std::snprintf(name, sizeof name, "%032d", i);
        sm_add_name(r, name, 32);
    }
    sm_reindex(r);
    r->height = 12;
    std::vector<uint8_t> blob;
    idx_ckpt_encode(r, &blob);
    ASSERT_GT(blob.size(), idx_ckpt_max_bytes.load());
    testing::internal::CaptureStderr();
    // The save still returns 1 even though the state is too large. The message and the empty table
    // below show that nothing was stored.
    EXPECT_EQ(idx_db_ckpt_save(db.get(), r), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "rb_ckpt: state at height 12 is " + std::to_string(blob.size()) +
                  " bytes (> cap 67108864); not checkpointed\n");
    SqlStmt st(idx_db_sqlite(db.get()), "SELECT COUNT(*) FROM rb_ckpt");
    ASSERT_EQ(st.step(), SQLITE_ROW);
    EXPECT_EQ(st.col_int64(0), 0);
    sm_free(r);
}

// Seeding on open: only without checkpoints, when due, and when the
// projection is at the registry's height.
TEST(Checkpoint, SeedOnOpen) {
    struct Case {
        const char* what;
        const char* every;  // stored rb_ckpt_every, null: absent
        int64_t height;
        int64_t proj;
        bool existing;
        int result;
        int64_t rows;
    } cases[] = {
        {"due with the default interval", nullptr, 1500, 1500, false, 1, 1},
        {"not yet due", nullptr, 1499, 1499, false, 0, 0},
        {"projection behind", nullptr, 1500, 1400, false, 0, 0},
        {"small interval", "10", 520, 520, false, 1, 1},
        {"disabled", "0", 5000, 5000, false, 0, 0},
        {"disabled by a negative value", "-3", 5000, 5000, false, 0, 0},
        {"one exists already", nullptr, 5000, 5000, true, 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        IndexDbPtr db = idx_db_open(temp_path("db"));
        if (k.every) idx_db_meta_set(db.get(), "rb_ckpt_every", k.every);
        idx_db_meta_set_ll(db.get(), "proj_height", k.proj);
        // Activation 500 is passed, and the checkpoints written and read back below use the same
        // activation.
        Registry* r = small_registry(k.height, 500);
        // This row's blob is not a valid encoding, but its presence alone stops seeding, leaving
        // one row and a result of 0.
        if (k.existing) put_row(db.get(), 100, 500, digest_of(r), {1, 2, 3, 4});
        EXPECT_EQ(idx_db_ckpt_seed(db.get(), r), k.result);
        SqlStmt st(idx_db_sqlite(db.get()), "SELECT COUNT(*) FROM rb_ckpt");
        ASSERT_EQ(st.step(), SQLITE_ROW);
        EXPECT_EQ(st.col_int64(0), k.rows);
        if (k.result == 1) {
            Registry* back = sm_new(500);
            // The load returns the height of the checkpoint it applied, here the seeded one.
            EXPECT_EQ(idx_db_ckpt_load(db.get(), k.height, back), k.height);
            EXPECT_EQ(registry_digest_hex(back), registry_digest_hex(r));
            sm_free(back);
        }
        sm_free(r);
    }
}
