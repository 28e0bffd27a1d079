#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "indexer/index_db.h"

namespace {

namespace fs = std::filesystem;

struct Case {
    const char* what;
    const char* stored;  // stored magic as two characters, or null
    // An empty optional means no activation pin is written.
    std::optional<int64_t> activation;
    // When set, blocks are stored at this height and at five above it, so this is the lowest
    // stored height.
    std::optional<int64_t> first_block;
    const char* coin;
    int force;
    int result;
    const char* magic;  // magic set into the registry, or null for untouched
    // The exact stderr expected; an empty string means the call prints nothing.
    const char* message;
};

// In "no pins, stored magic used", activation 12345 matches no coin, yet the stored OB is accepted
// with return 1 and no output. In "explicit coin forced", the registry gets OB while the stored HV
// stays in the database.
const Case kCases[] = {
    {"activation 0 infers regtest", nullptr, 0, {}, nullptr, 0, 2, "OB",
     "index: note: db has no onchain_magic; inferred from regtest pins (activation 0)\n"},
    {"doge activation", nullptr, 6429500, {}, nullptr, 0, 2, "HV",
     "index: note: db has no onchain_magic; inferred from doge pins (activation 6429500)\n"},
    {"tbk first block", nullptr, {}, 1119001, nullptr, 0, 2, "OB",
     "index: note: db has no onchain_magic; inferred from tbk pins (first block 1119001)\n"},
    {"stored magic agrees with pins", "HV", {}, 6418500, nullptr, 0, 1, "HV", ""},
    {"stored magic contradicts pins", "HV", 1130000, {}, nullptr, 0, 0, nullptr,
     "index: REFUSED: db onchain_magic HV contradicts its pins (inferred from tbk pins "
     "(activation 1130000) -> OB); pass --coin <name> explicitly\n"},
    {"activation pin hides the first block", nullptr, 12345, 1119000, nullptr, 0, 0, nullptr,
     "index: REFUSED: db has no onchain_magic and its activation/start pins match no known "
     "coin; pass --coin <doge|tbk|testnet|regtest>\n"},
    {"no pins, stored magic used", "OB", 12345, {}, nullptr, 0, 1, "OB", ""},
    {"first block off the pins", nullptr, {}, 1119002, nullptr, 0, 0, nullptr,
     "index: REFUSED: db has no onchain_magic and its activation/start pins match no known "
     "coin; pass --coin <doge|tbk|testnet|regtest>\n"},
    {"explicit coin on a bare db", nullptr, {}, {}, "doge", 0, 1, "HV", ""},
    {"explicit coin agrees", "OB", 0, {}, "testnet", 0, 1, "OB", ""},
    {"explicit coin disagrees", "HV", {}, {}, "tbk", 0, 0, nullptr,
     "index: REFUSED: db onchain_magic HV does not match coin tbk (OB)\n"},
    {"explicit coin forced", "HV", {}, {}, "tbk", 1, 1, "OB",
     "index: note: db onchain_magic HV replaced by tbk's OB\n"},
    {"explicit coin beats contradicting pins", nullptr, 6429500, {}, "regtest", 0, 1, "OB", ""},
    {"unknown coin", "OB", {}, {}, "Doge", 1, 0, nullptr, "index: REFUSED: unknown coin 'Doge'\n"},
};

class ResolveMagic : public ::testing::TestWithParam<Case> {};

TEST_P(ResolveMagic, Decides) {
    const Case& c = GetParam();
    std::string tmpl = (fs::temp_directory_path() / "rmagic-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX suffix in place, so it needs the string's writable buffer.
    const fs::path dir = mkdtemp(tmpl.data());
    {
        IndexDbPtr db = idx_db_open((dir / "i.db").string());
        ASSERT_TRUE(db);
        if (c.stored) idx_db_set_onchain_magic(db.get(), reinterpret_cast<const uint8_t*>(c.stored));
        if (c.activation) idx_db_set_activation(db.get(), *c.activation);
        if (c.first_block) {
            Hash256 h{};
            // The higher block goes in first. The "tbk first block" note still names 1119001, so
            // the pin comes from the lowest height, not from insertion order.
            idx_db_block_put(db.get(), *c.first_block + 5, h, 0, 0, 0, 0);
            idx_db_block_put(db.get(), *c.first_block, h, 0, 0, 0, 0);
        }

        Registry* reg = sm_new(0);
        reg->magic[0] = '?';
        reg->magic[1] = '?';
        testing::internal::CaptureStderr();
        EXPECT_EQ(resolve_magic(reg, db.get(), c.coin, c.force, "index"), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // The magic is two raw bytes with no terminator, so exactly two characters are copied.
        const std::string got(reinterpret_cast<const char*>(reg->magic), 2);
        EXPECT_EQ(got, c.magic ? c.magic : "??");
        sm_free(reg);

        // Without a registry the decision is the same.
        testing::internal::CaptureStderr();
        EXPECT_EQ(resolve_magic(nullptr, db.get(), c.coin, c.force, "index"), c.result);
        // Only the return value of the registry-less call is checked; its stderr is captured and
        // discarded.
        testing::internal::GetCapturedStderr();

        // The database itself is never changed.
        uint8_t m[2];
        // Expects 1 only when the case stored a magic. Resolution never writes one, even after an
        // inference or a forced replacement.
        EXPECT_EQ(idx_db_get_onchain_magic(db.get(), m), c.stored ? 1 : 0);
        if (c.stored) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(m), 2), c.stored);
        }
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Table, ResolveMagic, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             std::string n = i.param.what;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace
