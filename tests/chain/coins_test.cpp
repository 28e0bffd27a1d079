/*
 * Checks the built-in coin table entry by entry against a local copy of expected values, then
 * checks the name-based lookups built on it. TableRows walks COINS and kRows together by index, so
 * both must list the coins in the same order. Lookups covers known names, near-miss and unknown
 * names, and null input.
 */
#include "chain/coins.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "chain/codec.h"

namespace {

// One expected row per coin, in the order of COINS. Only the first two bytes of onchain are
// compared.
struct Expected {
    const char* name;
    uint8_t magic[4];
    uint16_t port;
    int64_t activation, start;
    const char* start_hash;
    int seeds;
    uint32_t pow_limit, chain_id, start_bits;
    int64_t start_time, time_before;
    const char* onchain;
};

// The loops index this array up to COINS_COUNT, so it needs one row for every coin in the table. A
// new coin needs a new row here, in the same position.
const Expected kRows[] = {
    {"doge", {0xc0, 0xc0, 0xc0, 0xc0}, 22556, 6429500, 6418500,
     "baebf7e75b7de46aa642f0e6a43f121c17ec9c36957dbcbf683067a8fcdf7ad1", 3, 0x1e0fffff, 98,
     0x19547b37, 1792213564, 1792213486, "HV"},
    {"tbk", {0xc0, 0xa0, 0xf0, 0xe0}, 33874, 1130000, 1119000,
     "cda615cf68e557b7bd452c440e19f2c28bb71dc4625ffc0540f2d37fd7fad1bb", 2, 0x1e0fffff, 63,
     0x196ac0dc, 1783774438, 1783774393, "OB"},
    {"testnet", {0xfc, 0xc1, 0xb7, 0xdc}, 44556, 0, 0,
     "bb0a78264637406b6360aad926284d544d7049f45189db5664f3c4d07350559e", 0, 0, 0, 0, 0, 0, "OB"},
    {"regtest", {0xfa, 0xbf, 0xb5, 0xda}, 18444, 0, 0,
     "3d2160a3b5dc4a9d62e7e66a295f70313ac808440ef7400d6c0772171ce973a5", 0, 0, 0, 0, 0, 0, "OB"},
};

TEST(Coins, TableRows) {
    for (int i = 0; i < COINS_COUNT; i++) {
        const Expected& e = kRows[i];
        const CoinProfile& row = COINS[i];
        // Tags each failure with the coin name so a mismatch inside the loop shows which row
        // broke.
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(row.name, e.name);
        EXPECT_EQ(std::memcmp(row.magic, e.magic, 4), 0);
        EXPECT_EQ(row.port, e.port);
        EXPECT_EQ(row.activation_height, e.activation);
        EXPECT_EQ(row.start_height, e.start);
        char hex[65];
        idx_hash_to_hex(row.start_hash, hex);  // stored in wire order
        EXPECT_STREQ(hex, e.start_hash);
        EXPECT_EQ(row.subsidy, 1000000000000);
        int seeds = 0;
        // Unused seed slots are null and are skipped, so the count covers only filled entries.
        for (const char* s : row.seeds) {
            if (!s) continue;
            seeds++;
            // Defaults must never resolve to a real host.
            std::string host = s;
            // The length check above eight makes a bare ".invalid" with no host label fail.
            EXPECT_TRUE(host.size() > 8 && host.substr(host.size() - 8) == ".invalid") << host;
        }
        EXPECT_EQ(seeds, e.seeds);
        EXPECT_EQ(row.pow_limit, e.pow_limit);
        EXPECT_EQ(row.auxpow_chain_id, e.chain_id);
        EXPECT_EQ(row.start_bits, e.start_bits);
        EXPECT_EQ(row.start_time, e.start_time);
        EXPECT_EQ(row.time_before_start, e.time_before);
        EXPECT_EQ(std::memcmp(row.onchain_magic, e.onchain, 2), 0);
    }
    // The proof-of-work code reads the limit and chain id as one pair.
    EXPECT_EQ(&COINS[0].pow_limit + 1, &COINS[0].auxpow_chain_id);
}

TEST(Coins, Lookups) {
    for (int i = 0; i < COINS_COUNT; i++) {
        const char* name = kRows[i].name;
        // Each lookup must return the address of the table entry itself, not a copy.
        EXPECT_EQ(idx_coin_by_name(name), &COINS[i]);
        EXPECT_EQ(idx_coin_port(name), kRows[i].port);
        EXPECT_EQ(idx_coin_start(name), kRows[i].start);
        uint8_t m[2] = {0, 0};
        ASSERT_EQ(idx_coin_onchain_magic(name, m), 1);
        EXPECT_EQ(std::memcmp(m, kRows[i].onchain, 2), 0);
        // A null output buffer fails even for a known coin.
        EXPECT_EQ(idx_coin_onchain_magic(name, nullptr), 0);
    }
    // Matching is exact and case-sensitive: changed case, a trailing space, the empty string and a
    // longer name with a known prefix all miss.
    for (const char* name : {"Doge", "DOGE", "doge ", "", "btc", "regtest2"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(idx_coin_by_name(name), nullptr);
        EXPECT_EQ(idx_coin_port(name), 0);
        EXPECT_EQ(idx_coin_start(name), -1);
        uint8_t m[2] = {'x', 'y'};
        EXPECT_EQ(idx_coin_onchain_magic(name, m), 0);
        // On a miss the caller's buffer must be left as it was.
        EXPECT_EQ(m[0], 'x');
    }
    EXPECT_EQ(idx_coin_by_name(nullptr), nullptr);
    EXPECT_EQ(idx_coin_start(nullptr), -1);
}

}  // namespace
