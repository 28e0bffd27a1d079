/*
 * Builds the constant coin table and answers lookups by coin name. Block hashes are written as
 * display-order hex and turned into wire order at compile time by display_hash. Each query
 * function goes through idx_coin_by_name, a linear exact-match scan, and maps a name without a row
 * to its own sentinel: null, 0 or -1.
 */
#include "chain/coins.h"

#include <cstring>

namespace {

constexpr uint8_t hex_nibble(char ch) {
    return ch >= '0' && ch <= '9'   ? uint8_t(ch - '0')
           : ch >= 'a' && ch <= 'f' ? uint8_t(ch - 'a' + 10)
           : ch >= 'A' && ch <= 'F' ? uint8_t(ch - 'A' + 10)
                                    : throw "not a hex digit";  // rejected at compile time
}

// Block hashes are written the way explorers show them (bytes reversed);
// the table keeps wire order. Evaluated at compile time.
constexpr Hash256 display_hash(const char (&hex)[65]) {
    Hash256 h{};
    for (size_t i = 0; i < 32; i++) {
        // Hex pair i fills byte 31 - i, so the first two digits become h[31] and the last two
        // h[0], reversing display order into wire order.
        h[31 - i] = uint8_t(hex_nibble(hex[2 * i]) << 4 | hex_nibble(hex[2 * i + 1]));
    }
    return h;
}

// 10^12 koinu over 10,000 coins gives 100,000,000 koinu per coin.
constexpr int64_t SUBSIDY = 1000000000000;  // 10,000 coins

}  // namespace

// Seed host names are deployment data; the defaults are placeholders that can
// never resolve.
constexpr CoinProfile COINS[COINS_COUNT] = {
    {"doge",
     {0xc0, 0xc0, 0xc0, 0xc0},
     22556,
     6429500,
     6418500,
     display_hash("baebf7e75b7de46aa642f0e6a43f121c17ec9c36957dbcbf683067a8fcdf7ad1"),
     SUBSIDY,
     {"seed1.doge.invalid", "seed2.doge.invalid", "seed3.doge.invalid", nullptr},
     0x1e0fffff,
     98,
     0x19547b37,
     1792213564,
     1792213486,
     {'H', 'V'}},
    {"tbk",
     {0xc0, 0xa0, 0xf0, 0xe0},
     33874,
     1130000,
     1119000,
     display_hash("cda615cf68e557b7bd452c440e19f2c28bb71dc4625ffc0540f2d37fd7fad1bb"),
     SUBSIDY,
     {"seed1.tbk.invalid", "seed2.tbk.invalid", nullptr, nullptr},
     0x1e0fffff,
     63,
     0x196ac0dc,
     1783774438,
     1783774393,
     {'O', 'B'}},
    {"testnet",
     {0xfc, 0xc1, 0xb7, 0xdc},
     44556,
     0,
     0,
     display_hash("bb0a78264637406b6360aad926284d544d7049f45189db5664f3c4d07350559e"),
     SUBSIDY,
     {nullptr, nullptr, nullptr, nullptr},
     0,
     0,
     0,
     0,
     0,
     {'O', 'B'}},
    {"regtest",
     {0xfa, 0xbf, 0xb5, 0xda},
     18444,
     0,
     0,
     display_hash("3d2160a3b5dc4a9d62e7e66a295f70313ac808440ef7400d6c0772171ce973a5"),
     SUBSIDY,
     {nullptr, nullptr, nullptr, nullptr},
     0,
     0,
     0,
     0,
     0,
     {'O', 'B'}},
};

const CoinProfile* idx_coin_by_name(const char* name) {
    // A null name yields null before strcmp is ever handed a null pointer.
    if (!name) return nullptr;
    for (const CoinProfile& row : COINS) {
        // Case-sensitive and first match wins, so "Doge" finds no row.
        if (std::strcmp(row.name, name) == 0) return &row;
    }
    return nullptr;
}

uint16_t idx_coin_port(const char* name) {
    const CoinProfile* row = idx_coin_by_name(name);
    // No row in the table has port 0, so 0 can only mean an unknown name.
    return row ? row->port : 0;
}

int64_t idx_coin_start(const char* name) {
    const CoinProfile* row = idx_coin_by_name(name);
    // -1 rather than 0, because the testnet and regtest rows really start at height 0.
    return row ? row->start_height : -1;
}

int idx_coin_onchain_magic(const char* name, uint8_t out[2]) {
    const CoinProfile* row = idx_coin_by_name(name);
    // On failure out is left unwritten, so callers must check the return value.
    if (!row || !out) return 0;
    out[0] = row->onchain_magic[0];
    out[1] = row->onchain_magic[1];
    return 1;
}
