// The table of chains the node can follow. Everything that differs between
// them (network constants, the pinned starting block, consensus parameters and
// the on-chain magic of name operations) lives in one constant row per coin.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chain/hash.h"

constexpr int COIN_MAX_SEEDS = 4;

struct CoinProfile {
    const char* name;            // used on command lines and in databases
    uint8_t magic[4];            // message-start bytes of the peer protocol
    uint16_t port;               // default peer-to-peer port
    int64_t activation_height;   // first height at which name operations count
    int64_t start_height;        // pinned starting block; nothing below is fetched
    Hash256 start_hash;          // wire order
    int64_t subsidy;             // fixed block subsidy, koinu
    const char* seeds[COIN_MAX_SEEDS];  // DNS seed hosts; unused slots are null
    // The proof-of-work checks take these two as consecutive values. A limit
    // of 0 switches block validation off for the row.
    uint32_t pow_limit;          // compact
    uint32_t auxpow_chain_id;
    uint32_t start_bits;         // compact bits of the starting block
    int64_t start_time;          // timestamp of the starting block
    int64_t time_before_start;   // timestamp of the block before it
    uint8_t onchain_magic[2];    // opens every name-operation payload
};

constexpr int COINS_COUNT = 4;
// Rows: "doge", "tbk", "testnet", "regtest", in that order.
extern const CoinProfile COINS[COINS_COUNT];

// The row for a coin name (exact, case-sensitive match), or null.
const CoinProfile* idx_coin_by_name(const char* name);
// The row's default port, or 0 for a name without a row.
uint16_t idx_coin_port(const char* name);
// The row's start height, or -1 for a name without a row.
int64_t idx_coin_start(const char* name);
// 1 with the row's two magic bytes in out, or 0 (out untouched) for a name
// without a row or a null out.
int idx_coin_onchain_magic(const char* name, uint8_t out[2]);
