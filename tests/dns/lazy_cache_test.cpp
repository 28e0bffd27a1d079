// The lazy cache's tracker on a fake clock: what a lookup is told, what gets
// queued for fetching, and what eviction lets go of.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dns/lazy_cache.h"

namespace {

int64_t g_ms = 0;

class LazyCache : public ::testing::Test {
protected:
    void SetUp() override {
        g_ms = 10'000'000;
        dns_lazy_set_clock([](void*) { return g_ms; }, nullptr);
    }
    void TearDown() override {
        dns_lazy_shutdown();
        dns_lazy_set_clock(nullptr, nullptr);
    }
    static void on(int max_names = 2048, int64_t max_bytes = 8 << 20) {
        DnsLazyConf c;
        dns_lazy_conf_default(&c);
        c.max_names = max_names;
        c.max_bytes = max_bytes;
        ASSERT_TRUE(dns_lazy_init(&c));
    }
    static void after_s(int64_t s) { g_ms += s * 1000; }
    static int want(const char* n) { return dns_lazy_want(n, nullptr); }
    // Pops every queued name, in order.
    static std::vector<std::string> drain() {
        std::vector<std::string> out;
        char n[DNS_LAZY_NAME_MAX + 1];
        while (dns_lazy_pop_request(n)) out.emplace_back(n);
        return out;
    }
    // The fetcher's side of one fetch.
    static void fetch(const char* n, bool ok, int64_t bytes = 100, bool empty = false) {
        dns_lazy_begin(n);
        dns_lazy_done(n, ok, bytes, empty);
    }
    static DnsLazyStats stats() {
        DnsLazyStats s;
        dns_lazy_stats(&s);
        return s;
    }
};

using Names = std::vector<std::string>;

TEST_F(LazyCache, OffServesEverythingAndSizesFollowTheLimit) {
    EXPECT_EQ(want("shop"), DNS_LAZY_SERVE);
    EXPECT_TRUE(dns_lazy_tracked("shop"));
    EXPECT_EQ(dns_lazy_wake_fd(), -1);

    // The table is the smallest power of two of at least 256 and 4 x max_names.
    const struct {
        int max_names;
        uint32_t size;
    } sizes[] = {{1, 256}, {16, 256}, {100, 512}, {2048, 8192}};
    for (const auto& c : sizes) {
        on(c.max_names);
        EXPECT_EQ(dns_lazy_table_size(), c.size) << c.max_names;
        EXPECT_EQ(dns_lazy_conf().max_names, std::max(16, c.max_names));
    }
    // FNV-1a of the empty name, folded.
    EXPECT_EQ(dns_lazy_slot("", 1u << 31), 0x1ab1854eu);
}

TEST_F(LazyCache, FreshStaleEmptyAndFailedAnswers) {
    on();
    // First lookup: loading, queued once however often it is asked.
    EXPECT_EQ(want("shop"), DNS_LAZY_LOADING);
    EXPECT_EQ(dns_lazy_want_recheck("shop", nullptr), DNS_LAZY_LOADING);
    EXPECT_TRUE(dns_lazy_tracked("shop"));
    EXPECT_EQ(drain(), Names{"shop"});
    fetch("shop", true);
    // Fresh for 300 s: served, nothing queued.
    after_s(299);
    EXPECT_EQ(want("shop"), DNS_LAZY_SERVE);
    EXPECT_TRUE(drain().empty());
    // Stale: still served while it is refreshed; unusable after max_stale.
    after_s(101);
    int64_t age = 0;
    EXPECT_EQ(dns_lazy_want("shop", &age), DNS_LAZY_SERVE);
    EXPECT_EQ(age, 400);
    EXPECT_EQ(drain(), Names{"shop"});
    EXPECT_EQ(stats().stale_serves, 1);
    after_s(86001);
    EXPECT_EQ(want("shop"), DNS_LAZY_LOADING);

    // An empty result is refreshed after 60 s, not 300 s.
    fetch("none", true, 0, true);
    after_s(59);
    EXPECT_EQ(want("none"), DNS_LAZY_SERVE);
    EXPECT_TRUE(drain() == Names{"shop"});
    after_s(2);
    EXPECT_EQ(want("none"), DNS_LAZY_SERVE);
    EXPECT_EQ(drain(), Names{"none"});

    // A failed fetch answers "failed" for 5 s without queuing, then loads
    // again; a failed refresh keeps serving the data it had.
    EXPECT_EQ(want("gone"), DNS_LAZY_LOADING);
    drain();
    fetch("gone", false);
    after_s(4);
    EXPECT_EQ(want("gone"), DNS_LAZY_FAILED);
    EXPECT_TRUE(drain().empty());
    after_s(1);
    EXPECT_EQ(want("gone"), DNS_LAZY_LOADING);
    EXPECT_EQ(drain(), Names{"gone"});
    after_s(300);
    fetch("none", false);
    EXPECT_EQ(want("none"), DNS_LAZY_SERVE);

    const DnsLazyStats s = stats();
    EXPECT_EQ(s.successes, 2);
    EXPECT_EQ(s.failures, 2);
    EXPECT_EQ(s.names_with_data, 2);
    EXPECT_EQ(s.failed, 1);  // "none"; "gone" is loading again
}

TEST_F(LazyCache, InvalidatePrefetchAndAdoption) {
    on();
    fetch("shop", true, 500);
    // What is held belongs to a previous owner: forgotten, fetched afresh.
    dns_lazy_invalidate("shop");
    EXPECT_EQ(stats().bytes_held, 0);
    EXPECT_FALSE(dns_lazy_tracked("shop"));
    EXPECT_EQ(want("shop"), DNS_LAZY_LOADING);
    // ... but not while it loads.
    dns_lazy_invalidate("shop");
    EXPECT_TRUE(dns_lazy_tracked("shop"));
    drain();
    fetch("shop", true, 500);

    // A prefetch skips fresh and loading names.
    EXPECT_FALSE(dns_lazy_prefetch("shop"));
    EXPECT_TRUE(dns_lazy_prefetch("peer"));
    EXPECT_FALSE(dns_lazy_prefetch("peer"));
    EXPECT_EQ(drain(), Names{"peer"});

    // An adopted name is held but stale: served, and refreshed on first use.
    EXPECT_TRUE(dns_lazy_adopt("old", 700));
    EXPECT_EQ(stats().bytes_held, 1200);
    EXPECT_EQ(want("old"), DNS_LAZY_SERVE);
    EXPECT_EQ(drain(), Names{"old"});
    dns_lazy_bytes("old", 900);
    EXPECT_EQ(stats().bytes_held, 1400);
    EXPECT_EQ(stats().names_with_data, 2);
}

TEST_F(LazyCache, EvictionKeepsTheMostRecentlyUsed) {
    on(16, 65536);
    char out[DNS_LAZY_NAME_MAX + 1];
    // Two failed names without data, then 17 names with data used in turn.
    for (const char* f : {"fail1", "fail2"}) {
        after_s(1);
        want(f);
        fetch(f, false);
    }
    drain();
    for (int i = 0; i < 17; i++) {
        const std::string n = "n" + std::to_string(i);
        after_s(1);
        want(n.c_str());
        fetch(n.c_str(), true, 1000);
    }
    drain();
    // n0 is used again: n1 is now the least recently used name with data.
    after_s(1);
    want("n0");
    std::vector<std::pair<int, std::string>> evicted;
    for (int r; (r = dns_lazy_evict_one(out)) != DNS_LAZY_EVICT_NONE;) evicted.emplace_back(r, out);
    const std::vector<std::pair<int, std::string>> want_evicted = {
        {DNS_LAZY_EVICT_EMPTY, "fail1"}, {DNS_LAZY_EVICT_EMPTY, "fail2"}, {DNS_LAZY_EVICT_DATA, "n1"}};
    EXPECT_EQ(evicted, want_evicted);
    EXPECT_EQ(stats().names_with_data, 16);
    EXPECT_EQ(stats().evictions, 3);
    EXPECT_TRUE(dns_lazy_tracked("n0"));
    EXPECT_FALSE(dns_lazy_tracked("n1"));
    // Every name left is still found after the deletions shifted entries.
    for (int i = 2; i < 17; i++) EXPECT_TRUE(dns_lazy_tracked(("n" + std::to_string(i)).c_str())) << i;

    // Bytes: three names of 30000 bytes pass 65536; the oldest goes.
    on(16, 65536);
    for (const char* n : {"a", "b", "c"}) {
        after_s(1);
        want(n);
        fetch(n, true, 30000);
    }
    drain();
    EXPECT_EQ(dns_lazy_evict_one(out), DNS_LAZY_EVICT_DATA);
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(dns_lazy_evict_one(out), DNS_LAZY_EVICT_NONE);
    EXPECT_EQ(stats().bytes_held, 60000);
}

// A flood of lookups for names nobody holds fills neither the table nor the
// queue beyond their sizes, and once the fetcher worked through it the
// cache takes new names again.
TEST_F(LazyCache, AFloodOfRandomNamesIsBounded) {
    on(16);
    const uint32_t size = dns_lazy_table_size();
    std::set<int> answers;
    for (int i = 0; i < 20000; i++) answers.insert(want(("r" + std::to_string(i)).c_str()));
    EXPECT_EQ(answers, std::set<int>{DNS_LAZY_LOADING});
    EXPECT_EQ(dns_lazy_table_size(), size);
    EXPECT_LE(stats().queued, int64_t(size / 2));
    EXPECT_LE(stats().loading, int64_t(size / 2));
    EXPECT_FALSE(dns_lazy_tracked("legit")) << "the table is full";

    // The fetcher works through the queue (every fetch finding nothing)
    // and evicts as it goes.
    char out[DNS_LAZY_NAME_MAX + 1];
    for (const std::string& n : drain()) {
        fetch(n.c_str(), false);
        while (dns_lazy_evict_one(out) != DNS_LAZY_EVICT_NONE) {
        }
    }
    EXPECT_EQ(want("legit"), DNS_LAZY_LOADING);
    EXPECT_EQ(drain(), Names{"legit"});
}

}  // namespace
