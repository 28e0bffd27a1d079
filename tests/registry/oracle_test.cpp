// Chain time and the price oracle.
#include <gtest/gtest.h>

#include <vector>

#include "registry/registry.h"

namespace {

constexpr int64_t kSub = ORACLE_DEFAULT_SUBSIDY;

struct OraclePtr {
    Oracle* o = oracle_new();
    ~OraclePtr() { oracle_free(o); }
};

int64_t now_at(const Oracle* o, int64_t h) {
    int64_t now = -1, rate = -1;
    oracle_for_height(o, h, &now, &rate);
    return now;
}
int64_t rate_at(const Oracle* o, int64_t h) {
    int64_t now = -1, rate = -1;
    oracle_for_height(o, h, &now, &rate);
    return rate;
}

}  // namespace

TEST(Oracle, MedianTime) {
    struct Case {
        std::vector<int64_t> times;
        int64_t mtp;
    } cases[] = {
        {{5, 1, 3}, 3},
        {{1, 2, 3, 4}, 3},  // the upper of the two middle values
        {{}, 0},
        {{7}, 7},
        {{100, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 6},  // only the last 11 count
        {{INT64_MIN, INT64_MAX, 0}, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(sm_mtp(c.times.data(), c.times.size()), c.mtp);
        // The oracle takes the same median over the records below a height.
        OraclePtr p;
        for (size_t i = 0; i < c.times.size(); i++)
            oracle_record(p.o, static_cast<int64_t>(i), c.times[i], 0, 1);
        int64_t h = static_cast<int64_t>(c.times.size());
        EXPECT_EQ(now_at(p.o, h), c.mtp);
    }
}

TEST(Oracle, ChainTimeUsesOnlyBlocksBelow) {
    OraclePtr p;
    for (int64_t h = 0; h < 20; h++) oracle_record(p.o, h, h * 10, 0, 1);
    EXPECT_EQ(now_at(p.o, 20), 140);  // heights 9..19
    EXPECT_EQ(now_at(p.o, 5), 20);    // heights 0..4
    EXPECT_EQ(now_at(p.o, 0), 0);     // nothing below the first block
}

TEST(Oracle, RateFromFeeSamples) {
    struct Case {
        const char* what;
        size_t blocks;
        int64_t fee_per_byte;
        int64_t bytes;
        int64_t rate;
    } cases[] = {
        {"999 samples", 999, 1, 250, 1},
        {"1000 samples", 1000, 1, 250, 200},
        {"capped", 1000, 600000, 10, 100000000},
        {"zero-byte blocks count as one byte", 1000, 3, 0, 600},
        {"no fees", 5000, 0, 100, 1},
    };
    for (auto& c : cases) {
        OraclePtr p;
        for (size_t i = 0; i < c.blocks; i++) {
            int64_t size = c.bytes > 0 ? c.bytes : 1;
            oracle_record(p.o, static_cast<int64_t>(i), 0, kSub + c.fee_per_byte * size, c.bytes);
        }
        EXPECT_EQ(rate_at(p.o, static_cast<int64_t>(c.blocks)), c.rate) << c.what;
    }
}

TEST(Oracle, RateLowerMedianAndBelowSubsidy) {
    std::vector<int64_t> cb, sub, bytes;
    for (int i = 0; i < 1000; i++) {
        cb.push_back(kSub + (i % 4 + 1) * 100);  // 1..4 per byte, 250 each
        sub.push_back(kSub);
        bytes.push_back(100);
    }
    EXPECT_EQ(sm_oracle_rate(cb.data(), sub.data(), bytes.data(), cb.size()), 400);
    // A block paying less than the subsidy gives no sample.
    cb[0] = kSub - 1;
    EXPECT_EQ(sm_oracle_rate(cb.data(), sub.data(), bytes.data(), cb.size()), 1);
    // Extreme values stay within the bounds instead of wrapping.
    std::fill(cb.begin(), cb.end(), INT64_MAX);
    std::fill(sub.begin(), sub.end(), INT64_MIN);
    std::fill(bytes.begin(), bytes.end(), INT64_MIN);
    EXPECT_EQ(sm_oracle_rate(cb.data(), sub.data(), bytes.data(), cb.size()), ORACLE_RATE_MAX);
}

TEST(Oracle, WindowOfTenThousandEightyOneHeights) {
    OraclePtr p;
    for (int64_t h = 0; h < 11000; h++)
        oracle_record(p.o, h, h, h < 1100 ? kSub + 100 : kSub, 100);
    EXPECT_EQ(rate_at(p.o, 10181), 200);  // heights 100..1099 paid: 1000 samples
    EXPECT_EQ(rate_at(p.o, 10182), 1);    // 999 samples
}

TEST(Oracle, RecordReplacesAndRollbackForgets) {
    OraclePtr p;
    for (int64_t h = 0; h <= 510; h++) oracle_record(p.o, h, h, 0, 1);
    oracle_record(p.o, 500, 9999, 0, 1);
    ASSERT_EQ(p.o->n, 501u);
    EXPECT_EQ(p.o->recs[499].height, 499);
    EXPECT_EQ(p.o->recs[500].height, 500);
    EXPECT_EQ(p.o->recs[500].time, 9999);
    oracle_rollback(p.o, 100);
    EXPECT_EQ(p.o->n, 100u);
    oracle_rollback(p.o, INT64_MIN);
    EXPECT_EQ(p.o->n, 0u);

    EXPECT_EQ(p.o->subsidy, kSub);
    oracle_set_subsidy(p.o, 0);
    oracle_set_subsidy(p.o, -3);
    EXPECT_EQ(p.o->subsidy, kSub);
    oracle_set_subsidy(p.o, 50);
    EXPECT_EQ(p.o->subsidy, 50);
}

TEST(Oracle, SubsidyChangeAppliesToKnownRecords) {
    OraclePtr p;
    for (int64_t h = 0; h < 1000; h++) oracle_record(p.o, h, h, kSub + 1000, 100);
    EXPECT_EQ(rate_at(p.o, 1000), 2000);
    oracle_set_subsidy(p.o, kSub + 500);  // now 5 per byte
    EXPECT_EQ(rate_at(p.o, 1000), 1000);
    p.o->subsidy = kSub + 1000;  // written directly: no fees left
    EXPECT_EQ(rate_at(p.o, 1000), 1);
    oracle_record(p.o, 1000, 1000, kSub + 2000, 100);
    EXPECT_EQ(rate_at(p.o, 1001), 1);  // 1 of 1000 samples is not enough
}

// The rate kept block by block agrees with the full oracle at every step of a
// walk that slides the window, takes blocks back and re-adds a branch, with
// duplicated fee values (so that taking one back must remove only one).
TEST(OracleWindow, AgreesWithTheFullOracleAtEveryStep) {
    OraclePtr full;
    OracleWindow* w = oracle_window_new(kSub);
    auto fees_of = [](int64_t h, int branch) {
        // Mostly positive, some zero, many repeats.
        const int64_t per_byte = ((h * 37 + branch * 11) % 50) - 5;
        return kSub + per_byte * 1000;
    };
    auto add = [&](int64_t h, int branch) {
        const int64_t cb = fees_of(h, branch);
        const int64_t bytes = h % 97 == 0 ? 0 : 1000;  // a zero-size block counts as one byte
        oracle_record(full.o, h, h, cb, bytes);
        oracle_window_push(w, h, cb, bytes);
    };
    auto check = [&](int64_t next) {
        SCOPED_TRACE(next);
        ASSERT_EQ(oracle_window_top(w), next - 1);
        EXPECT_EQ(oracle_window_rate(w, next), rate_at(full.o, next));
    };
    EXPECT_EQ(oracle_window_top(w), INT64_MIN);
    for (int64_t h = 1; h <= 12500; h++) {
        add(h, 0);
        if (h % 250 == 0 || (h > 10000 && h < 10100)) check(h + 1);
    }
    // A reorganisation of 300 blocks, then a longer branch.
    oracle_window_rollback(w, 12201);
    oracle_rollback(full.o, 12201);
    check(12201);
    for (int64_t h = 12201; h <= 12600; h++) add(h, 1);
    check(12601);
    // Re-recording a held height replaces it and drops what was above.
    add(12590, 2);
    check(12591);
    // A height further above the held blocks sees only the part still in its window.
    EXPECT_EQ(oracle_window_rate(w, 12591 + 5000), rate_at(full.o, 12591 + 5000));
    EXPECT_EQ(oracle_window_rate(w, 40000), 1);
    oracle_window_free(w);
}
