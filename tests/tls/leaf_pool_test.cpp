// The pool of leaf keys made ahead of time: every key leaves it once, and a
// leaf finished from a pooled blank carries exactly the blank's key.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/process.h"
#include "tls/ca.h"
#include "tls/leaf_pool.h"

namespace {

std::string spki_of(EVP_PKEY* key) {
    uint8_t d[32];
    return ossl_pkey_spki_sha256(key, d) ? ossl_hex(d, 32) : std::string();
}

// Takers outnumber the pool and race each other and the refill thread; an
// empty pool makes takers generate their own. No key may reach two takers.
class LeafKeyPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ca_set_dir(dir.path.c_str());
        ASSERT_EQ(ca_set_tld("tobr"), 1);
        ASSERT_EQ(ca_root_ensure(&root, &root_key), 1);
    }
    const ScratchDir dir{"leafpool"};
    X509Ptr root;
    EvpPkeyPtr root_key;
};

TEST_F(LeafKeyPoolTest, NoKeyIsHandedOutTwice) {
    LeafKeyPool* pool = leaf_pool_start(root.get(), 4);
    ASSERT_NE(pool, nullptr);
    constexpr int kThreads = 4, kEach = 40;
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> takers;
    for (int t = 0; t < kThreads; t++)
        takers.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                CaLeafBlank b = leaf_pool_take(pool, root.get());
                // The blank's certificate holds the blank's own key.
                const std::string k = b.key ? spki_of(b.key.get()) : std::string();
                const std::string c = b.cert ? spki_of(X509_get0_pubkey(b.cert.get())) : std::string("none");
                got[static_cast<size_t>(t)].push_back(k == c ? k : std::string());
            }
        });
    for (std::thread& t : takers) t.join();
    const LeafPoolStats st = leaf_pool_stats(pool);
    leaf_pool_stop(pool);

    std::set<std::string> seen;
    for (const auto& list : got)
        for (const std::string& s : list) {
            ASSERT_FALSE(s.empty());
            EXPECT_TRUE(seen.insert(s).second) << "key handed out twice: " << s;
        }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(st.handed + st.made_inline, static_cast<uint64_t>(kThreads * kEach));
    EXPECT_LE(st.ready, 4u);
    EXPECT_EQ(st.made, st.handed + st.ready);

    // Without a pool every take makes a blank of its own; without a root, no pool.
    CaLeafBlank a = leaf_pool_take(nullptr, root.get()), b = leaf_pool_take(nullptr, root.get());
    ASSERT_TRUE(a.key && b.key);
    EXPECT_NE(spki_of(a.key.get()), spki_of(b.key.get()));
    EXPECT_EQ(leaf_pool_start(nullptr, 4), nullptr);
}

// A taker puts one back once its connection is served; the pool never grows
// past its size.
TEST_F(LeafKeyPoolTest, TopUpRefillsOneUpToTheSize) {
    LeafKeyPool* pool = leaf_pool_start(root.get(), 2);
    ASSERT_NE(pool, nullptr);
    for (int i = 0; i < 500 && leaf_pool_stats(pool).ready < 2; i++) platform_sleep_ms(10);
    ASSERT_EQ(leaf_pool_stats(pool).ready, 2u);
    CaLeafBlank taken = leaf_pool_take(pool, root.get());
    ASSERT_TRUE(taken.key);
    leaf_pool_top_up(pool);
    LeafPoolStats st = leaf_pool_stats(pool);
    EXPECT_EQ(st.ready, 2u);
    EXPECT_EQ(st.made, st.handed + st.ready);
    leaf_pool_top_up(pool);  // full: nothing more
    st = leaf_pool_stats(pool);
    EXPECT_EQ(st.ready, 2u);
    EXPECT_EQ(st.made, st.handed + st.ready);
    // The blank put back is a new key, not the one taken.
    CaLeafBlank a = leaf_pool_take(pool, root.get()), b = leaf_pool_take(pool, root.get());
    ASSERT_TRUE(a.key && b.key);
    EXPECT_NE(spki_of(a.key.get()), spki_of(taken.key.get()));
    EXPECT_NE(spki_of(b.key.get()), spki_of(taken.key.get()));
    leaf_pool_top_up(nullptr);
    leaf_pool_stop(pool);
}

TEST_F(LeafKeyPoolTest, FinishedLeafCarriesTheBlanksKey) {
    CaLeafBlank blank = ca_leaf_blank(root.get());
    ASSERT_TRUE(blank.cert && blank.key);
    const std::string want = spki_of(blank.key.get());
    X509Ptr cert;
    EvpPkeyPtr out;
    ASSERT_EQ(ca_leaf_finish(root.get(), root_key.get(), "shop.example.tobr", std::move(blank), &cert, &out), 1);
    EXPECT_EQ(spki_of(X509_get0_pubkey(cert.get())), want);
    EXPECT_EQ(spki_of(out.get()), want);
    EXPECT_EQ(X509_verify(cert.get(), root_key.get()), 1);
    uint8_t d[32];
    ASSERT_TRUE(ossl_cert_spki_sha256(cert.get(), d));
    EXPECT_EQ(ossl_hex(d, 32), want);

    // An empty blank, or a name that gets no leaf: nothing is minted.
    EXPECT_EQ(ca_leaf_finish(root.get(), root_key.get(), "shop.example.tobr", CaLeafBlank{}, &cert, &out), 0);
    EXPECT_FALSE(cert);
    EXPECT_EQ(ca_leaf_finish(root.get(), root_key.get(), "*.example.tobr", ca_leaf_blank(root.get()), &cert, &out),
              0);
    EXPECT_FALSE(out);
}

}  // namespace
