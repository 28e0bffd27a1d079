// Which on-chain magic an existing index database belongs to. A database
// folded with one coin's payload magic must never be read with another's, so
// the stored magic, the activation pin and the first stored block all have a
// say; an explicit coin wins only when it agrees or the caller forces it.
#include <cstdio>
#include <string>

#include "chain/coins.h"
#include "indexer/index_db.h"

namespace {

// Result of guessing the coin from the database alone. found is set only when a coin was named and
// its on-chain magic could be looked up; text then holds the explanation used in notes and
// refusals.
struct Inference {
    bool found = false;
    const char* coin = nullptr;
    uint8_t magic[2] = {0, 0};
    std::string text;  // "inferred from ... pins (...)"
};

// An activation pin, read with -1 meaning absent, decides alone. Only without one does the lowest
// stored block height get a say, and either value must be one of the listed heights to name a
// coin. Activation 0 names regtest, but the first-block test has no regtest case.
Inference infer_from_pins(IndexDb* db) {
    Inference inf;
    const int64_t activation = idx_db_get_activation(db, -1);
    const char* basis = nullptr;
    long long value = 0;
    if (activation != -1) {
        basis = "activation";
        value = activation;
        if (activation == 6429500)
            inf.coin = "doge";
        else if (activation == 1130000)
            inf.coin = "tbk";
        else if (activation == 0)
            inf.coin = "regtest";
    } else {
        SqlStmt st(idx_db_sqlite(db), "SELECT MIN(height) FROM blocks");
        if (st && st.step() == SQLITE_ROW && !st.col_null(0)) {
            const int64_t first = st.col_int64(0);
            basis = "first block";
            value = first;
            if (first == 6418500 || first == 6418501)
                inf.coin = "doge";
            else if (first == 1119000 || first == 1119001)
                inf.coin = "tbk";
        }
    }
    // A coin named here but missing from the magic lookup leaves found false, so the caller treats
    // the database as one with no recognisable pins.
    if (inf.coin && idx_coin_onchain_magic(inf.coin, inf.magic)) {
        inf.found = true;
        char buf[96];
        std::snprintf(buf, sizeof buf, "inferred from %s pins (%s %lld)", inf.coin, basis, value);
        inf.text = buf;
    }
    return inf;
}

void set_magic(Registry* reg, const uint8_t m[2]) {
    if (!reg) return;
    reg->magic[0] = m[0];
    reg->magic[1] = m[1];
}

}  // namespace

// Returns 0 on refusal, with the reason on stderr. Returns 1 when the magic came from the explicit
// coin or the stored value, and 2 when it was inferred for a database that stores none. Only
// results 1 and 2 write reg->magic, and the database itself is never written here.
int resolve_magic(Registry* reg, IndexDb* db, const char* coin, int force, const char* label) {
    if (!label) label = "";
    uint8_t stored[2] = {0, 0};
    const bool have_stored = idx_db_get_onchain_magic(db, stored) == 1;
    const Inference inf = infer_from_pins(db);

    if (coin) {
        const CoinProfile* row = idx_coin_by_name(coin);
        if (!row) {
            std::fprintf(stderr, "%s: REFUSED: unknown coin '%s'\n", label, coin);
            return 0;
        }
        const uint8_t* m = row->onchain_magic;
        // A database with no stored magic accepts any known coin. One with a different magic needs
        // force, and even then the replacement is only logged here.
        if (have_stored && (stored[0] != m[0] || stored[1] != m[1])) {
            if (!force) {
                std::fprintf(stderr, "%s: REFUSED: db onchain_magic %c%c does not match coin %s (%c%c)\n",
                             label, stored[0], stored[1], row->name, m[0], m[1]);
                return 0;
            }
            std::fprintf(stderr, "%s: note: db onchain_magic %c%c replaced by %s's %c%c\n", label,
                         stored[0], stored[1], row->name, m[0], m[1]);
        }
        set_magic(reg, m);
        return 1;
    }

    if (inf.found) {
        // When the stored magic and the pins disagree, the database is refused rather than
        // guessing which is right. The operator then settles it with an explicit coin.
        if (have_stored) {
            if (stored[0] != inf.magic[0] || stored[1] != inf.magic[1]) {
                std::fprintf(stderr,
                             "%s: REFUSED: db onchain_magic %c%c contradicts its pins (%s -> "
                             "%c%c); pass --coin <name> explicitly\n",
                             label, stored[0], stored[1], inf.text.c_str(), inf.magic[0],
                             inf.magic[1]);
                return 0;
            }
            set_magic(reg, stored);
            return 1;
        }
        set_magic(reg, inf.magic);
        std::fprintf(stderr, "%s: note: db has no onchain_magic; %s\n", label, inf.text.c_str());
        return 2;
    }

    // A stored magic whose pins match no listed height is used as it is.
    if (have_stored) {
        set_magic(reg, stored);
        return 1;
    }
    std::fprintf(stderr,
                 "%s: REFUSED: db has no onchain_magic and its activation/start pins %s; pass "
                 "--coin <doge|tbk|testnet|regtest>\n",
                 label, "match no known coin");
    return 0;
}
