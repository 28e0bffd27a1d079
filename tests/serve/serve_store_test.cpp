/*
 * Exercises the per-coin serve store, which keeps blocks by height for serving. Each test opens a
 * store file in a fresh temporary directory, writes synthetic or fixture blocks through the
 * helpers below, and checks what the reads return. Written blocks define the tip and a retained
 * window of the newest full blocks, and headers, hash lists and locator lookups are read back from
 * them. A separate staging area holds unconnected blocks, keyed by hash and parent and bounded by
 * count and age. Batches opened with begin are kept by commit or discarded by rollback, and the
 * calls tried with a null handle return neutral results.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "chain/codec.h"
#include "chain/coins.h"
#include "chain/pow.h"
#include "indexer/net.h"
#include "serve/serve_store.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Owns a fresh directory made by mkdtemp under the system temp path; if mkdtemp fails, path stays
// empty and the destructor removes nothing.
struct StoreDir {
    std::string path;
    StoreDir() {
        std::string tmpl = (fs::temp_directory_path() / "servestore-XXXXXX").string();
        // mkdtemp rewrites the X's of tmpl in place, which is why the path is taken from tmpl once
        // the call succeeds.
        path = ::mkdtemp(tmpl.data()) ? tmpl : "";
    }
    ~StoreDir() {
        if (!path.empty()) fs::remove_all(path);
    }
    // The file name follows the serve_store_path pattern checked at the end of this file.
    std::string db() const { return path + "/serve-doge.db"; }
};

// A synthetic block at `height`: an 80-byte header (version 1, so no AuxPoW)
// followed by a few body bytes; its hash is SHA-256d of the header.
struct FakeBlock {
    Bytes raw;
    Hash256 hash;
    Hash256 prev;
};

// The height goes little-endian into the first 8 bytes of the prev field, so prev is unique per
// height but is not the hash of the block below: these blocks form no linked chain. Example:
// height 1000 (0x3E8) puts 0xE8 and 0x03 at bytes 4 and 5. The salt lands at byte 68, the first
// timestamp byte, so it changes the hash but not prev.
FakeBlock fake_block(int64_t height, uint8_t salt = 0) {
    FakeBlock b;
    b.raw.assign(80 + 20, 0);
    b.raw[0] = 1;
    for (int i = 0; i < 8; i++) b.raw[4 + i] = uint8_t(height >> (8 * i));  // in the prev field
    b.raw[68] = salt;
    for (int i = 0; i < 20; i++) b.raw[80 + i] = uint8_t(height + i);
    // Only the 80 header bytes are hashed, so the body bytes (height+i truncated to 8 bits) do not
    // affect the hash.
    idx_sha256d(b.raw.data(), 80, b.hash.data());
    std::memcpy(b.prev.data(), b.raw.data() + 4, 32);
    return b;
}

// Passes the raw block both as the header source and as the block bytes, and repeats the height as
// the last argument.
void put(ServeStore* st, int64_t h, const FakeBlock& b) {
    serve_store_put(st, h, b.hash.data(), b.raw.data(), b.raw.data(), b.raw.size(), h);
}

// A missing fixture yields an empty vector, which the size assertion in the caller catches.
Bytes read_fixture(const std::string& rel) {
    std::ifstream in(std::string(VANTOR_FIXTURES) + "/" + rel, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(ServeStore, HeadersWindowAndLocatorWalks) {
    StoreDir d;
    ServeStorePtr st = serve_store_open(d.db());
    ASSERT_TRUE(st);
    // An empty store reports -1 for both the tip and the window floor.
    EXPECT_EQ(serve_store_tip(st.get()), -1);
    EXPECT_EQ(serve_store_win_floor(st.get()), -1);

    // begin returns 1 when it opens a batch and 0 when one is already open; commit returns 1 both
    // after writing and with nothing open.
    ASSERT_EQ(serve_store_begin(st.get()), 1);
    EXPECT_EQ(serve_store_begin(st.get()), 0);  // already inside one
    for (int64_t h = 1000; h <= 1400; h++) put(st.get(), h, fake_block(h));
    ASSERT_EQ(serve_store_commit(st.get()), 1);
    EXPECT_EQ(serve_store_commit(st.get()), 1);  // nothing open

    EXPECT_EQ(serve_store_tip(st.get()), 1400);
    // Tip 1400 minus 288 gives floor 1112, so heights 1112..1400 keep their full blocks.
    EXPECT_EQ(serve_store_win_floor(st.get()), 1112);
    std::vector<uint8_t> hashes(500 * 32);
    // Only heights above the given one come back, capped by the count: from 0 that is 1000..1400,
    // 401 entries with height 1400 at offset 400; from 1398 only 1399 and 1400 remain.
    EXPECT_EQ(serve_store_hashes_from(st.get(), 0, hashes.data(), 500), 401);
    EXPECT_EQ(std::memcmp(hashes.data() + 32 * 400, fake_block(1400).hash.data(), 32), 0);
    EXPECT_EQ(serve_store_hashes_from(st.get(), 1398, hashes.data(), 500), 2);

    // Window: the newest 289 blocks only.
    Bytes raw;
    // Height 1111 is just below the floor, so its block is not returned even though it was
    // written.
    EXPECT_EQ(serve_store_block(st.get(), fake_block(1111).hash.data(), &raw), 0);
    ASSERT_EQ(serve_store_block(st.get(), fake_block(1112).hash.data(), &raw), 1);
    EXPECT_EQ(raw, fake_block(1112).raw);

    Hash256 at{};
    ASSERT_EQ(serve_store_hash_at(st.get(), 1200, &at), 1);
    EXPECT_EQ(at, fake_block(1200).hash);
    // 999 is below the lowest height written, so there is no hash to return.
    EXPECT_EQ(serve_store_hash_at(st.get(), 999, &at), 0);

    // The first known hash in the given order wins, not the highest.
    uint8_t loc[3 * 32];
    // The first entry is a hash of all 0xEE bytes that no block has; with a count of 1 only that
    // entry is read, which gives -1.
    std::memset(loc, 0xEE, 32);
    std::memcpy(loc + 32, fake_block(1050).hash.data(), 32);
    std::memcpy(loc + 64, fake_block(1010).hash.data(), 32);
    EXPECT_EQ(serve_store_locate(st.get(), loc, 3), 1050);
    EXPECT_EQ(serve_store_locate(st.get(), loc, 1), -1);
    // have answers for a hash whose height (1010) is below the window floor.
    EXPECT_TRUE(serve_store_have(st.get(), fake_block(1010).hash.data()));
    EXPECT_FALSE(serve_store_have(st.get(), loc));

    // A reorganisation prunes above the fork; a rolled-back batch leaves no trace.
    serve_store_prune_above(st.get(), 1300);
    EXPECT_EQ(serve_store_tip(st.get()), 1300);
    EXPECT_EQ(serve_store_block(st.get(), fake_block(1301).hash.data(), &raw), 0);
    ASSERT_EQ(serve_store_begin(st.get()), 1);
    // Salt 9 gives height 1301 a hash unlike the pruned block's; the rollback drops it, so the tip
    // stays 1300.
    put(st.get(), 1301, fake_block(1301, 9));
    serve_store_rollback(st.get());
    EXPECT_EQ(serve_store_tip(st.get()), 1300);

    // A second handle on the same file sees the same data.
    ServeStorePtr other = serve_store_open(d.db());
    ASSERT_TRUE(other);
    EXPECT_EQ(serve_store_tip(other.get()), 1300);
}

TEST(ServeStore, HeaderRunsStopAtCapacityAndLimit) {
    StoreDir d;
    ServeStorePtr st = serve_store_open(d.db());
    ASSERT_TRUE(st);
    ASSERT_EQ(serve_store_begin(st.get()), 1);
    // 2100 blocks give more than 2000 headers after height 0, so each case is decided by its limit
    // or its capacity.
    for (int64_t h = 1; h <= 2100; h++) put(st.get(), h, fake_block(h));
    ASSERT_EQ(serve_store_commit(st.get()), 1);

    std::vector<uint8_t> out(2000 * 81);
    // Plain records take 80 bytes and wire records 81, so 160000 fits exactly 2000 plain headers
    // and one byte less fits 1999, while 162000 fits 2000 wire headers and 161999 fits 1999.
    struct Case {
        size_t cap;
        int limit;
        bool wire;
        int want;
    } cases[] = {{160000, 2000, false, 2000}, {159999, 2000, false, 1999}, {160000, 10, false, 10},
                 {162000, 2000, true, 2000},  {161999, 2000, true, 1999}};
    for (const Case& c : cases) {
        int n = -1;
        const size_t bytes =
            c.wire ? serve_store_headers_wire_from(st.get(), 0, out.data(), c.cap, c.limit, &n)
                   : serve_store_headers_from(st.get(), 0, out.data(), c.cap, c.limit, &n);
        EXPECT_EQ(n, c.want) << c.cap;
        // The byte count must equal the count times the record size, so no partial record is
        // written.
        EXPECT_EQ(bytes, size_t(n) * (c.wire ? 81 : 80)) << c.cap;
    }
    int n = 0;
    // From height 5 with limit 2 the run is heights 6 and 7, each made of 80 header bytes and a
    // zero transaction-count byte.
    serve_store_headers_wire_from(st.get(), 5, out.data(), out.size(), 2, &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::memcmp(out.data(), fake_block(6).raw.data(), 80), 0);
    EXPECT_EQ(out[80], 0);  // transaction count
    EXPECT_EQ(std::memcmp(out.data() + 81, fake_block(7).raw.data(), 80), 0);
}

TEST(ServeStore, MergedMinedHeaderIsStoredWithItsAuxPow) {
    StoreDir d;
    ServeStorePtr st = serve_store_open(d.db());
    ASSERT_TRUE(st);
    const Bytes block = read_fixture("blocks/1000013.block.bin");
    ASSERT_GT(block.size(), 80u);
    // Byte 1 holds bits 8..15 of the little-endian version, so bit 0x01 there is version bit
    // 0x100.
    ASSERT_TRUE(block[1] & 0x01);  // version bit 0x100
    const CoinProfile* doge = idx_coin_by_name("doge");
    size_t consumed = 0;
    // The proof check reports in consumed how many bytes the header and its AuxPoW take; that
    // length, not the block size, is what the store serves.
    ASSERT_EQ(idx_pow_check2(block.data(), block.size(), &doge->pow_limit, &consumed, nullptr, 0), 1);
    ASSERT_GT(consumed, 80u);

    Hash256 hash;
    idx_sha256d(block.data(), 80, hash.data());
    const FakeBlock before = fake_block(10);
    put(st.get(), 10, before);
    // The whole fixture block is written at height 11, right after the synthetic height 10,
    // outside any batch.
    serve_store_put(st.get(), 11, hash.data(), block.data(), block.data(), block.size(), 11);

    std::vector<uint8_t> out(4096);
    int n = 0;
    // From height 10 the only later height is 11, so a single record comes back whose size equals
    // consumed.
    const size_t bytes = serve_store_headers_from(st.get(), 10, out.data(), out.size(), 10, &n);
    ASSERT_EQ(n, 1);
    ASSERT_EQ(bytes, consumed);
    EXPECT_EQ(std::memcmp(out.data(), block.data(), consumed), 0);
    // The served record passes the full proof check on the other side.
    EXPECT_EQ(idx_pow_check2(out.data(), bytes, &doge->pow_limit, nullptr, nullptr, 0), 1);
    // Too small for the whole record: nothing rather than a cut header.
    EXPECT_EQ(serve_store_headers_from(st.get(), 10, out.data(), consumed - 1, 10, &n), 0u);
    EXPECT_EQ(n, 0);

    // A merged-mined header whose section is unknown cannot be served whole:
    // the run stops before it instead of leaving a gap.
    const FakeBlock after = fake_block(13);
    Bytes bare(block.begin(), block.begin() + 80);
    // Height 12 gets only the 80 header bytes, with a null block pointer and a zero length,
    // although its version still carries bit 0x100.
    serve_store_put(st.get(), 12, hash.data(), bare.data(), nullptr, 0, 12);
    put(st.get(), 13, after);
    serve_store_headers_from(st.get(), 0, out.data(), out.size(), 10, &n);
    // From height 0 the run holds heights 10 and 11 and ends at 12, so 13 is not served although
    // it is stored and is the tip.
    EXPECT_EQ(n, 2);
    EXPECT_EQ(serve_store_tip(st.get()), 13);
}

TEST(ServeStore, StagingArea) {
    StoreDir d;
    ServeStorePtr st = serve_store_open(d.db());
    ASSERT_TRUE(st);
    const int64_t t0 = 1700000000;
    std::vector<FakeBlock> staged;
    // The puts come one second apart; staged[0] is gone once the 33rd arrives, leaving 32 pending.
    for (int i = 0; i < 33; i++) {
        staged.push_back(fake_block(5000 + i));
        ASSERT_EQ(serve_store_stage_put(st.get(), staged[i].hash.data(), staged[i].prev.data(),
                                        staged[i].raw.data(), staged[i].raw.size(), t0 + i),
                  1);
    }
    // The 33rd removed the oldest.
    EXPECT_FALSE(serve_store_have(st.get(), staged[0].hash.data()));
    EXPECT_TRUE(serve_store_have(st.get(), staged[1].hash.data()));
    EXPECT_EQ(serve_store_stage_pending(st.get()), 32);

    // Same hash again: refused, first row kept.
    Bytes other = staged[5].raw;
    other.push_back(0x42);
    // A second put with the same hash returns 0 and leaves the first raw bytes in place, as
    // stage_next shows.
    EXPECT_EQ(serve_store_stage_put(st.get(), staged[5].hash.data(), staged[5].prev.data(), other.data(),
                                    other.size(), t0 + 40),
              0);
    Hash256 h{};
    Bytes raw;
    // stage_next finds a staged block by its parent hash and returns its hash and raw bytes; the
    // evicted staged[0] is no longer found by its parent.
    ASSERT_EQ(serve_store_stage_next(st.get(), staged[5].prev.data(), &h, &raw), 1);
    EXPECT_EQ(h, staged[5].hash);
    EXPECT_EQ(raw, staged[5].raw);
    EXPECT_EQ(serve_store_stage_next(st.get(), staged[0].prev.data(), &h, &raw), 0);

    // Connected meanwhile: no longer pending; deleted: gone.
    put(st.get(), 5006, staged[6]);
    EXPECT_EQ(serve_store_stage_pending(st.get()), 31);
    serve_store_stage_del(st.get(), staged[7].hash.data());
    EXPECT_EQ(serve_store_stage_pending(st.get()), 30);

    // Many blocks staged within one second: the newest always stays.
    for (int i = 0; i < 40; i++) {
        const FakeBlock b = fake_block(9000 + i);
        ASSERT_EQ(serve_store_stage_put(st.get(), b.hash.data(), b.prev.data(), b.raw.data(), b.raw.size(),
                                        t0 + 100),
                  1);
        EXPECT_TRUE(serve_store_have(st.get(), b.hash.data())) << i;
    }

    // An hour and a second later, everything older goes.
    const FakeBlock late = fake_block(7000);
    // 3601 s after the batch of 40 every earlier entry is dropped, leaving only this one pending.
    ASSERT_EQ(serve_store_stage_put(st.get(), late.hash.data(), late.prev.data(), late.raw.data(),
                                    late.raw.size(), t0 + 100 + 3601),
              1);
    EXPECT_EQ(serve_store_stage_pending(st.get()), 1);
}

TEST(ServeStore, AbsentHandleAndPaths) {
    // Each call below gets a null handle: -1 for tip, floor and locate, 0 for lookups, staging and
    // begin, 1 for commit, and zero headers with the count reset.
    ServeStore* none = nullptr;
    const FakeBlock b = fake_block(1);
    serve_store_put(none, 1, b.hash.data(), b.raw.data(), b.raw.data(), b.raw.size(), 1);
    EXPECT_EQ(serve_store_tip(none), -1);
    EXPECT_EQ(serve_store_win_floor(none), -1);
    EXPECT_EQ(serve_store_locate(none, b.hash.data(), 1), -1);
    EXPECT_EQ(serve_store_have(none, b.hash.data()), 0);
    EXPECT_EQ(serve_store_stage_put(none, b.hash.data(), b.prev.data(), b.raw.data(), 10, 1), 0);
    EXPECT_EQ(serve_store_stage_pending(none), 0);
    EXPECT_EQ(serve_store_begin(none), 0);
    EXPECT_EQ(serve_store_commit(none), 1);
    Bytes raw;
    EXPECT_EQ(serve_store_block(none, b.hash.data(), &raw), 0);
    uint8_t out[80];
    // n starts at 7 to show that the call overwrites it with 0.
    int n = 7;
    EXPECT_EQ(serve_store_headers_from(none, 0, out, sizeof out, 1, &n), 0u);
    EXPECT_EQ(n, 0);

    // The directory of the index database is kept and its file name is replaced by serve-, the
    // coin name and .db; a bare file name stays bare.
    EXPECT_EQ(serve_store_path("/data/doge/doge.db", "doge"), "/data/doge/serve-doge.db");
    EXPECT_EQ(serve_store_path("doge.db", "doge"), "serve-doge.db");
    // Opening under a directory that does not exist gives an empty pointer.
    EXPECT_FALSE(serve_store_open("/nonexistent-dir/x/serve-doge.db"));
}
