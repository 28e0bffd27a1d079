/*
 * Exercises the relay side of the node: the stateless standardness check with its reason strings,
 * and the process-wide mempool built around it. Raw transactions come from ForgeTx builders and
 * pass through mempool_accept_at, which parses, checks standardness, detects duplicates and spent
 * outpoints, and records every parsed id in a fixed-size seen ring. The pool evicts by oldest
 * acceptance time when either its entry count or byte budget would be exceeded, expires entries
 * through mempool_sweep, and drops confirmed transactions and those that conflict with a block.
 * Because the pool and ring are global, the Mempool fixture resets them before and after each
 * test. The last test runs offers and confirmations on two threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "chain/codec.h"
#include "serve/mempool.h"
#include "support/forge.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Key hash of forged key 7, used as the payee wherever the payee itself does not matter.
const Hash160 kPayee = forge_key(7).hash;

// A small standard transaction: one push-only input, one payee output. The
// salt makes the derived outpoint (and so the txid) distinct.
ForgeTx base_tx(uint64_t salt, int64_t value = TXCHECK_DUST) {
    ForgeTx t;
    t.salt = salt;
    // The single input's unlocking script is one push, which keeps it push-only. With no explicit
    // prevout, the outpoint is derived from the salt.
    t.spend_raw(forge_push(Bytes{1, 2, 3})).pay_key(kPayee, value);
    return t;
}

// A made-up previous txid, distinct for every tag.
Hash256 outpoint_txid(uint32_t tag) {
    Hash256 h{};
    h.fill(0xa5);
    // The tag goes little-endian into the first four bytes over a 0xa5 fill, so tags 1 and 2 give
    // different txids that never collide with the zero txid of a null outpoint.
    for (int i = 0; i < 4; i++) h[i] = uint8_t(tag >> (8 * i));
    return h;
}

// A standard transaction of exactly `target` bytes: 61 inputs whose unlocking
// scripts are runs of OP_0 (push-only), sized to fill, and one payee output.
Bytes sized_tx(size_t target, uint32_t tag) {
    const int n = 61;
    // The fixed bytes are: 4 version, 1 input count, and per input 36 outpoint + 3 script length +
    // 4 sequence, then 1 output count, 34 for the payee output and 4 lock time. That totals 2667,
    // and the scripts fill the rest. The 3-byte length prefix holds while each script is between
    // 253 and 65535 bytes.
    const size_t fixed = 4 + 1 + size_t(n) * (36 + 3 + 4) + 1 + 34 + 4;
    const size_t budget = target - fixed;
    ForgeTx t;
    for (int i = 0; i < n; i++) {
        // Spreads the remainder over the first inputs so the scripts sum exactly to the budget.
        // For 100,000 bytes the budget is 97,333, which gives 38 scripts of 1596 bytes and 23 of
        // 1595. All of these stay under the 1,650-byte scriptSig limit.
        const size_t len = budget / n + (size_t(i) < budget % n ? 1 : 0);
        t.spend_raw(Bytes(len, 0x00)).prevout(outpoint_txid(tag), uint32_t(i));
    }
    t.pay_key(kPayee, TXCHECK_DUST);
    Bytes raw = t.build();
    // Catches any mismatch between the size arithmetic above and the real encoding.
    EXPECT_EQ(raw.size(), target);
    return raw;
}

Hash256 txid_of(const Bytes& raw) {
    Hash256 h;
    // The txid is the double SHA-256 of the raw bytes, the same as the pool computes.
    idx_sha256d(raw.data(), raw.size(), h.data());
    return h;
}

std::string check(const Bytes& raw) {
    char why[MEMPOOL_REASON_MAX];
    // The 'x' fill shows whether the checker wrote the buffer: success must leave an empty string
    // and refusal a non-empty reason.
    std::memset(why, 'x', sizeof why);
    const int ok = txcheck_stateless(raw.data(), raw.size(), why, sizeof why);
    EXPECT_EQ(ok == 1, why[0] == 0) << why;
    return ok ? "ok" : why;
}

struct Accepted {
    int ok;
    std::string why;
    Hash256 txid;
};

Accepted offer(const Bytes& raw, int64_t now = 1'700'000'000) {
    Accepted a;
    char why[MEMPOOL_REASON_MAX];
    // The 0xee fill means any txid a test expects must have been written by the accept call
    // itself.
    a.txid.fill(0xee);
    a.ok = mempool_accept_at(raw.data(), raw.size(), now, a.txid.data(), why, sizeof why);
    a.why = why;
    return a;
}

class Mempool : public ::testing::Test {
protected:
    // The pool and seen ring are global state, so both hooks reset them to keep tests independent
    // of one another and of test order.
    void SetUp() override { mempool_reset(); }
    void TearDown() override { mempool_reset(); }
};

// ---- standardness ------------------------------------------------------------------

TEST(TxCheck, RulesAndReasons) {
    const Bytes payload80(80, 0xab), payload81(81, 0xab);
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        const char* want;  // "ok" or the reason
    };
    // Shows the limits: dust is TXCHECK_DUST for a key payee, while a script-hash payee at 999,999
    // is already dust. Carriers may be 80 bytes but not 81. A 60-byte transaction is too small and
    // a 61-byte one is not. Sizes may reach 100,000 bytes, scriptSigs 1,650 bytes, and values and
    // their total 10^18. A null outpoint on a lone input reads as coinbase and beside another
    // input as a null prevout.
    const Case cases[] = {
        {"payee at the dust limit", [] { return base_tx(1).build(); }, "ok"},
        {"script-hash payee", [] { ForgeTx t; t.spend_raw(forge_push(Bytes{1})).pay_script(kPayee, 5'000'000); return t.build(); }, "ok"},
        {"signed key spend", [] { ForgeTx t; t.spend_key(forge_key(1)).pay_key(kPayee, 2'000'000); return t.build(); }, "ok"},
        {"payee one below dust", [] { return base_tx(1, TXCHECK_DUST - 1).build(); }, "dust output"},
        {"script-hash payee below dust", [] { ForgeTx t; t.spend_raw(forge_push(Bytes{1})).pay_script(kPayee, 999'999); return t.build(); }, "dust output"},
        {"carrier of 80 bytes", [&] { return base_tx(2).carrier(payload80).build(); }, "ok"},
        {"carrier of 81 bytes", [&] { return base_tx(2).carrier(payload81).build(); }, "carrier past relay datacarriersize"},
        {"bare OP_RETURN only", [] { ForgeTx t; t.spend_raw(forge_push(Bytes(20, 1))).output({0x6a}, 0); return t.build(); }, "ok"},
        // 4 + 1 + 41 + 1 + 9 + 4: empty scripts everywhere is exactly 60 bytes.
        {"60 bytes", [] { ForgeTx t; t.spend_raw({}).output({}, 0); return t.build(); }, "tx too small"},
        // One byte more (a bare OP_RETURN) is the smallest standard transaction.
        {"61 bytes", [] { ForgeTx t; t.spend_raw({}).output({0x6a}, 0); return t.build(); }, "ok"},
        {"100,000 bytes", [] { return sized_tx(100000, 1); }, "ok"},
        {"100,001 bytes", [] { return sized_tx(100001, 1); }, "tx exceeds 100KB"},
        {"truncated", [] { Bytes b = base_tx(3).build(); b.pop_back(); return b; }, "malformed/segwit tx"},
        {"trailing byte", [] { Bytes b = base_tx(3).build(); b.push_back(0); return b; }, "malformed/segwit tx"},
        {"witness marker", [] { Bytes b = base_tx(3).build(); b.insert(b.begin() + 4, {0x00, 0x01}); return b; }, "malformed/segwit tx"},
        {"no outputs", [] { ForgeTx t; t.spend_raw(forge_push(Bytes(40, 1))); return t.build(); }, "no outputs"},
        {"coinbase", [] { ForgeTx t; t.spend_raw(forge_push(Bytes(4, 1))).prevout(Hash256{}, 0xffffffff).pay_key(kPayee, TXCHECK_DUST); return t.build(); }, "coinbase tx"},
        {"null outpoint beside another input", [] { ForgeTx t = base_tx(4); t.spend_raw({}).prevout(Hash256{}, 0xffffffff); return t.build(); }, "null prevout"},
        {"zero txid with a real index is an ordinary spend", [] { ForgeTx t; t.spend_raw(forge_push(Bytes(4, 1))).prevout(Hash256{}, 0).pay_key(kPayee, TXCHECK_DUST); return t.build(); }, "ok"},
        {"duplicate input", [] { ForgeTx t; t.spend_raw({}).prevout(outpoint_txid(9), 1).spend_raw({}).prevout(outpoint_txid(9), 1).pay_key(kPayee, TXCHECK_DUST); return t.build(); }, "duplicate input"},
        {"same txid, other index", [] { ForgeTx t; t.spend_raw({}).prevout(outpoint_txid(9), 1).spend_raw({}).prevout(outpoint_txid(9), 2).pay_key(kPayee, TXCHECK_DUST); return t.build(); }, "ok"},
        {"scriptSig of 1,650 bytes", [] { ForgeTx t; t.spend_raw(Bytes(1650, 0x00)).pay_key(kPayee, TXCHECK_DUST); return t.build(); }, "ok"},
        {"scriptSig of 1,651 bytes", [] { ForgeTx t; t.spend_raw(Bytes(1651, 0x00)).pay_key(kPayee, TXCHECK_DUST); return t.build(); }, "scriptSig too large"},
        {"OP_DUP in scriptSig", [] { ForgeTx t; t.spend_raw({0x01, 0x05, 0x76}).pay_key(kPayee, TXCHECK_DUST); return t.build(); }, "scriptSig not push-only"},
        {"PUSHDATA1 without its length", [] { ForgeTx t; t.spend_raw({0x01, 0x05, 0x4c}).pay_key(kPayee, TXCHECK_DUST); return t.build(); }, "scriptSig not push-only"},
        {"PUSHDATA2 past the end", [] { ForgeTx t; t.spend_raw({0x4d, 0x03, 0x00, 1, 2}).pay_key(kPayee, TXCHECK_DUST); return t.build(); }, "scriptSig not push-only"},
        {"PUSHDATA4 of 2^32-1 bytes", [] { ForgeTx t; t.spend_raw({0x4e, 0xff, 0xff, 0xff, 0xff, 1}).pay_key(kPayee, TXCHECK_DUST); return t.build(); }, "scriptSig not push-only"},
        {"direct push past the end", [] { ForgeTx t; t.spend_raw({0x4b, 1, 2, 3}).pay_key(kPayee, TXCHECK_DUST); return t.build(); }, "scriptSig not push-only"},
        {"every push form and small numbers", [] { ForgeTx t; t.spend_raw({0x00, 0x4f, 0x50, 0x51, 0x60, 0x02, 9, 9, 0x4c, 0x01, 7, 0x4d, 0x01, 0x00, 7, 0x4e, 0x00, 0x00, 0x00, 0x00}).pay_key(kPayee, TXCHECK_DUST); return t.build(); }, "ok"},
        {"OP_NOP (0x61) in scriptSig", [] { ForgeTx t; t.spend_raw({0x61}).pay_key(kPayee, TXCHECK_DUST); return t.build(); }, "scriptSig not push-only"},
        {"output value at 10^18", [] { return base_tx(5, TXCHECK_MAX_MONEY).build(); }, "ok"},
        {"output value above 10^18", [] { return base_tx(5, TXCHECK_MAX_MONEY + 1).build(); }, "output value out of range"},
        {"negative output value", [] { return base_tx(5).carrier({}, -1).build(); }, "output value out of range"},
        {"negative value hiding a large total", [] { return base_tx(5, TXCHECK_MAX_MONEY).pay_key(kPayee, TXCHECK_MAX_MONEY).output({0x6a}, -TXCHECK_MAX_MONEY).build(); }, "output value out of range"},
        {"total above 10^18", [] { return base_tx(6, TXCHECK_MAX_MONEY / 2 + 1).pay_key(kPayee, TXCHECK_MAX_MONEY / 2).build(); }, "output total out of range"},
        {"total exactly 10^18", [] { return base_tx(6, TXCHECK_MAX_MONEY / 2).pay_key(kPayee, TXCHECK_MAX_MONEY / 2).build(); }, "ok"},
        {"bare OP_TRUE output", [] { return base_tx(7).output({0x51}, TXCHECK_DUST).build(); }, "nonstandard scriptPubKey"},
        {"carrier with a non-minimal push", [] { return base_tx(7).output({0x6a, 0x4c, 0x02, 1, 2}, 0).build(); }, "nonstandard scriptPubKey"},
        {"OP_RETURN followed by two pushes", [] { return base_tx(7).output({0x6a, 0x01, 1, 0x01, 2}, 0).build(); }, "nonstandard scriptPubKey"},
        // Rule order decides, not output order.
        {"nonstandard before a dust output", [] { return base_tx(8).output({0x51}, 0).pay_key(kPayee, 1).build(); }, "dust output"},
        {"large carrier before a nonstandard output", [&] { return base_tx(8).carrier(payload81).output({0x51}, 0).build(); }, "nonstandard scriptPubKey"},
        {"non-push scriptSig on a duplicate input", [] { ForgeTx t; t.spend_raw({0x76}).prevout(outpoint_txid(3), 0).spend_raw({0x76}).prevout(outpoint_txid(3), 0).pay_key(kPayee, 1); return t.build(); }, "duplicate input"},
    };
    // The rule-order cases fix the precedence. A dust check runs before scriptPubKey standardness,
    // even when the nonstandard output comes first. Standardness runs before the carrier size
    // limit, and duplicate inputs run before the push-only check.
    for (const Case& c : cases) EXPECT_EQ(check(c.make()), c.want) << c.name;
}

TEST(TxCheck, NullAndEmptyInputsAreRefused) {
    char why[MEMPOOL_REASON_MAX];
    // A null buffer of length 0 fails the size rule first, while length 500 fails parsing, so the
    // size test comes before any read.
    EXPECT_EQ(txcheck_stateless(nullptr, 0, why, sizeof why), 0);
    EXPECT_STREQ(why, "tx too small");
    EXPECT_EQ(txcheck_stateless(nullptr, 500, why, sizeof why), 0);
    EXPECT_STREQ(why, "malformed/segwit tx");
    // A tiny reason buffer is cut, never overrun; a null one is allowed.
    Bytes raw = base_tx(1, 1).build();
    char tiny[5];
    EXPECT_EQ(txcheck_stateless(raw.data(), raw.size(), tiny, sizeof tiny), 0);
    // The reason "dust output" is cut to four characters plus the terminator in a 5-byte buffer.
    EXPECT_STREQ(tiny, "dust");
    EXPECT_EQ(txcheck_stateless(raw.data(), raw.size(), nullptr, 0), 0);
}

// ---- accepting -----------------------------------------------------------------------

TEST_F(Mempool, AcceptLookupAndCopy) {
    const Bytes raw = base_tx(1).build();
    const Accepted a = offer(raw);
    ASSERT_EQ(a.ok, 1) << a.why;
    EXPECT_EQ(a.why, "");
    EXPECT_EQ(a.txid, txid_of(raw));
    EXPECT_EQ(mempool_has(a.txid.data()), 1);
    EXPECT_EQ(mempool_seen(a.txid.data()), 1);
    EXPECT_EQ(mempool_count(), 1u);
    EXPECT_EQ(mempool_bytes(), raw.size());

    // The pre-filled copy shows that mempool_get_copy replaces the vector's contents on a hit and
    // empties it on a miss.
    Bytes copy{9, 9};
    ASSERT_EQ(mempool_get_copy(a.txid.data(), &copy), 1);
    EXPECT_EQ(copy, raw);

    const Hash256 other = txid_of(base_tx(2).build());
    EXPECT_EQ(mempool_has(other.data()), 0);
    EXPECT_EQ(mempool_seen(other.data()), 0);
    EXPECT_EQ(mempool_get_copy(other.data(), &copy), 0);
    EXPECT_TRUE(copy.empty());
}

TEST_F(Mempool, RefusalsAndTheirReasons) {
    const ForgeTx first = base_tx(1);
    ASSERT_EQ(offer(first.build()).ok, 1);

    // Spends the same derived outpoint as `first` but pays differently.
    ForgeTx rival = first;
    // The rival keeps the same salt and script but pays a different value, so its txid differs.
    // The outpoint is then pinned explicitly to the one parsed from first.
    rival.outputs[0].value = 3 * TXCHECK_DUST;
    rival.inputs[0].has_prev = true;
    rival.inputs[0].prev_txid = [&] {
        ParsedTx p;
        const Bytes raw = first.build();
        EXPECT_EQ(idx_tx_parse(raw.data(), raw.size(), &p), 1);
        return p.inputs[0].prev_txid;
    }();

    struct Case {
        const char* name;
        Bytes raw;
        const char* want;
        bool txid_given;
    };
    // txid_given marks refusals that still return the txid through the out parameter, which are
    // duplicates and double spends. Nonstandard and unparseable input must not write it.
    const Case cases[] = {
        {"offered twice", first.build(), "already in pool", true},
        {"double spend", rival.build(), "conflicting input (double-spend)", true},
        {"non-standard", base_tx(2, 1).build(), "dust output", false},
        {"unparseable", Bytes(80, 0xff), "malformed/segwit tx", false},
    };
    for (const Case& c : cases) {
        const Accepted a = offer(c.raw);
        EXPECT_EQ(a.ok, 0) << c.name;
        EXPECT_EQ(a.why, c.want) << c.name;
        EXPECT_EQ(a.txid, c.txid_given ? txid_of(c.raw) : Hash256{}) << c.name;
    }
    // None of the refusals may change the pool: only first remains, and the rival is not pooled.
    EXPECT_EQ(mempool_count(), 1u);
    EXPECT_EQ(mempool_has(txid_of(rival.build()).data()), 0);
}

TEST_F(Mempool, RefusedButParsedIsSeen) {
    const Bytes dust = base_tx(1, 5).build();
    const Bytes conflict_a = base_tx(2).build();
    ForgeTx b = base_tx(2);
    // Only the output value changes, so the prevout parsed from conflict_a is pinned to make both
    // spend one outpoint.
    b.outputs[0].value = 2 * TXCHECK_DUST;  // same input script and salt...
    ParsedTx pa;
    ASSERT_EQ(idx_tx_parse(conflict_a.data(), conflict_a.size(), &pa), 1);
    b.prevout(pa.inputs[0].prev_txid, 0);   // ...and the same outpoint
    const Bytes conflict_b = b.build();

    ASSERT_EQ(offer(conflict_a).ok, 1);
    EXPECT_EQ(offer(dust).ok, 0);
    EXPECT_EQ(offer(conflict_b).why, "conflicting input (double-spend)");

    // Both refusals are remembered so their inv is not fetched again, but
    // neither is pooled.
    for (const Bytes* raw : {&dust, &conflict_b}) {
        const Hash256 id = txid_of(*raw);
        // Seen but not pooled: the refused id is remembered in the ring while mempool_has stays 0.
        EXPECT_EQ(mempool_seen(id.data()), 1);
        EXPECT_EQ(mempool_has(id.data()), 0);
    }
    // Bytes that do not parse have no txid to remember.
    Bytes junk = dust;
    // The appended byte leaves trailing data, so parsing fails with no txid to record.
    junk.back() ^= 1;
    junk.push_back(0);
    EXPECT_EQ(offer(junk).why, "malformed/segwit tx");
    EXPECT_EQ(mempool_seen(txid_of(junk).data()), 0);
}

// ---- seen ring ---------------------------------------------------------------------------

TEST_F(Mempool, SeenRingForgetsTheOldestAndDoesNotRefresh) {
    // Refused (dust) transactions live only in the ring.
    auto dust = [](uint64_t i) { return base_tx(100000 + i, 1).build(); };
    const Hash256 first = txid_of(dust(0));
    offer(dust(0));
    // After these offers the ring holds ids 0 to MEMPOOL_SEEN_RING - 1, with id 0 in the oldest
    // slot.
    for (uint64_t i = 1; i < MEMPOOL_SEEN_RING; i++) offer(dust(i));
    // The ring is full and still holds the first id. Offering it again
    // neither duplicates nor refreshes it...
    EXPECT_EQ(mempool_seen(first.data()), 1);
    // Re-offering an id already in the ring must neither add a second copy nor move it to the
    // newest slot.
    offer(dust(0));
    EXPECT_EQ(mempool_seen(txid_of(dust(1)).data()), 1);
    // ...so the next new id overwrites it, and the one after, the second.
    offer(dust(MEMPOOL_SEEN_RING));
    EXPECT_EQ(mempool_seen(first.data()), 0);
    EXPECT_EQ(mempool_seen(txid_of(dust(1)).data()), 1);
    offer(dust(MEMPOOL_SEEN_RING + 1));
    EXPECT_EQ(mempool_seen(txid_of(dust(1)).data()), 0);
    EXPECT_EQ(mempool_seen(txid_of(dust(2)).data()), 1);
    EXPECT_EQ(mempool_seen(txid_of(dust(MEMPOOL_SEEN_RING + 1)).data()), 1);
}

TEST_F(Mempool, PooledStaysSeenAfterLeavingTheRing) {
    const Bytes kept = base_tx(1).build();
    ASSERT_EQ(offer(kept).ok, 1);
    for (uint64_t i = 0; i < MEMPOOL_SEEN_RING; i++) offer(base_tx(200000 + i, 1).build());
    // A pooled entry answers seen through the pool itself, even after MEMPOOL_SEEN_RING dust
    // refusals have overwritten the whole ring.
    EXPECT_EQ(mempool_seen(txid_of(kept).data()), 1);
}

// ---- budgets and eviction -----------------------------------------------------------------

TEST_F(Mempool, CountBudgetEvictsTheOldest) {
    // Acceptance times run backwards for the first half, so the oldest entry
    // is not the first one offered; the second half shares one time and
    // falls back to arrival order.
    const size_t n = MEMPOOL_MAX_ENTRIES;
    std::vector<Hash256> ids;
    for (size_t i = 0; i < n; i++) {
        // In the first half, entry i is accepted at 10000 - i, so entry n/2 - 1 has the smallest
        // time. The second half shares time 20000 and ties on arrival order.
        const int64_t t = i < n / 2 ? int64_t(10000 - i) : 20000;
        const Accepted a = offer(base_tx(i).build(), t);
        ASSERT_EQ(a.ok, 1) << i << a.why;
        ids.push_back(a.txid);
    }
    ASSERT_EQ(mempool_count(), n);

    const int64_t late = 30000;
    ASSERT_EQ(offer(base_tx(n).build(), late).ok, 1);
    EXPECT_EQ(mempool_count(), n);
    // The newcomer evicts exactly one entry, the one with the smallest acceptance time, not the
    // first offered.
    EXPECT_EQ(mempool_has(ids[n / 2 - 1].data()), 0);  // accepted at the oldest time
    EXPECT_EQ(mempool_has(ids[0].data()), 1);

    ASSERT_EQ(offer(base_tx(n + 1).build(), late).ok, 1);
    EXPECT_EQ(mempool_has(ids[n / 2 - 2].data()), 0);
    EXPECT_EQ(mempool_count(), n);

    // The evicted entry's outpoint is free again: a rival spend is accepted.
    ForgeTx rival = base_tx(n / 2 - 1);
    ParsedTx p;
    const Bytes orig = rival.build();
    ASSERT_EQ(idx_tx_parse(orig.data(), orig.size(), &p), 1);
    // Pins the evicted entry's outpoint and changes the value, so this is a different txid
    // spending a now-free outpoint.
    rival.prevout(p.inputs[0].prev_txid, 0);
    rival.outputs[0].value += 1;
    EXPECT_EQ(offer(rival.build(), late).ok, 1);

    std::vector<uint8_t> listed(32 * (n + 10));
    // mempool_txids returns at most its capacity argument, so with room for n + 10 it reports n,
    // and with room for 3 it reports 3.
    EXPECT_EQ(mempool_txids(listed.data(), n + 10), n);
    EXPECT_EQ(mempool_txids(listed.data(), 3), 3u);
}

TEST_F(Mempool, ByteBudgetEvictsUntilTheNewcomerFits) {
    const size_t big = TXCHECK_MAX_BYTES;
    // Each entry is exactly TXCHECK_MAX_BYTES, and they are accepted at times 0, 1, 2 and so on,
    // so ids[0] is the oldest.
    const size_t fit = MEMPOOL_MAX_BYTES / big;  // 671 of them fit
    std::vector<Hash256> ids;
    for (size_t i = 0; i < fit; i++) {
        const Accepted a = offer(sized_tx(big, uint32_t(i)), int64_t(i));
        ASSERT_EQ(a.ok, 1) << i << a.why;
        ids.push_back(a.txid);
    }
    ASSERT_EQ(mempool_count(), fit);
    ASSERT_EQ(mempool_bytes(), fit * big);

    // A small one still fits without eviction...
    ASSERT_EQ(offer(base_tx(1).build(), 5000).ok, 1);
    EXPECT_EQ(mempool_count(), fit + 1);
    // ...a full-size one pushes out the oldest entry and no more.
    ForgeTx extra;
    // Sixty-one 1595-byte scripts give 2667 + 97,295 = 99,962 bytes. The tag 0xfffe and indexes
    // from 1000 keep its outpoints apart from every sized_tx. Evicting ids[0] frees 100,000 bytes,
    // so exactly one eviction makes room.
    for (int i = 0; i < 61; i++) extra.spend_raw(Bytes(1595, 0)).prevout(outpoint_txid(0xfffe), 1000 + i);
    extra.pay_key(kPayee, TXCHECK_DUST);
    const Bytes raw = extra.build();
    ASSERT_LE(raw.size(), big);
    ASSERT_GT(raw.size() + mempool_bytes(), MEMPOOL_MAX_BYTES);
    ASSERT_EQ(offer(raw, 6000).ok, 1);
    EXPECT_EQ(mempool_has(ids[0].data()), 0);
    EXPECT_EQ(mempool_has(ids[1].data()), 1);
    EXPECT_LE(mempool_bytes(), MEMPOOL_MAX_BYTES);
    EXPECT_EQ(mempool_count(), fit + 1);
}

// ---- expiry ----------------------------------------------------------------------------------

TEST_F(Mempool, SweepRemovesOnlyWhatIsOlderThanThreeDays) {
    const int64_t t0 = 1'700'000'000;
    const Accepted a = offer(base_tx(1).build(), t0);
    const Accepted b = offer(base_tx(2).build(), t0 + 10);
    ASSERT_TRUE(a.ok && b.ok);

    // Expiry needs an age strictly greater than MEMPOOL_EXPIRY_SECS. The sweep returns how many
    // entries it removed, and bytes drop with them.
    EXPECT_EQ(mempool_sweep(t0 + MEMPOOL_EXPIRY_SECS), 0u);  // exactly 72 h: kept
    EXPECT_EQ(mempool_sweep(t0 + MEMPOOL_EXPIRY_SECS + 1), 1u);
    EXPECT_EQ(mempool_has(a.txid.data()), 0);
    EXPECT_EQ(mempool_has(b.txid.data()), 1);
    EXPECT_EQ(mempool_bytes(), base_tx(2).build().size());
    EXPECT_EQ(mempool_sweep(t0 + 10 + MEMPOOL_EXPIRY_SECS + 1), 1u);
    EXPECT_EQ(mempool_count(), 0u);
    // Extreme clocks neither overflow nor sweep.
    ASSERT_EQ(offer(base_tx(3).build(), INT64_MIN).ok, 1);
    EXPECT_EQ(mempool_sweep(INT64_MIN), 0u);
    // An entry accepted at INT64_MIN is removed by a sweep at INT64_MAX, even though that age does
    // not fit in int64.
    EXPECT_EQ(mempool_sweep(INT64_MAX), 1u);
}

// ---- confirmation ------------------------------------------------------------------------

TEST_F(Mempool, ConfirmedTransactionsAndConflictsLeave) {
    // Three pooled transactions; a block confirms the first, spends an
    // outpoint of the second in a different transaction, and leaves the
    // third alone.
    const ForgeTx t1 = base_tx(1), t3 = base_tx(3);
    ForgeTx t2;
    // t2 spends two made-up outpoints, so a block spending either one must also release the other
    // when t2 goes.
    t2.spend_raw({}).prevout(outpoint_txid(0x21), 0).spend_raw({}).prevout(outpoint_txid(0x22), 5);
    t2.pay_key(kPayee, TXCHECK_DUST);
    for (const ForgeTx* t : {&t1, static_cast<const ForgeTx*>(&t2), &t3}) ASSERT_EQ(offer(t->build()).ok, 1);

    ForgeTx conflict;
    conflict.spend_raw(forge_push(Bytes{4})).prevout(outpoint_txid(0x22), 5);
    conflict.pay_key(forge_key(8).hash, 7 * TXCHECK_DUST);

    ForgeChain chain = ForgeChain::regtest();
    const Bytes& block = chain.add_block({t1, conflict});
    ParsedBlock pb;
    int calls = 0;
    // The callback runs for every transaction in the parsed block, coinbase included, and forwards
    // each to the confirmation hook that sync uses.
    ASSERT_EQ(idx_parse_block(block.data(), block.size(), &pb,
                              [](void* user, const ParsedTx* tx, int32_t) {
                                  ++*static_cast<int*>(user);
                                  mempool_tx_confirmed(nullptr, tx);  // the sync hook
                              },
                              &calls),
              1);
    EXPECT_EQ(calls, 3);  // coinbase included
    EXPECT_EQ(mempool_has(t1.txid().data()), 0);
    // t2 was never in the block; it leaves because conflict spends its outpoint (0x22, 5).
    EXPECT_EQ(mempool_has(t2.txid().data()), 0);
    EXPECT_EQ(mempool_has(t3.txid().data()), 1);
    EXPECT_EQ(mempool_count(), 1u);
    EXPECT_EQ(mempool_bytes(), t3.build().size());

    // t2's other outpoint was released with it.
    ForgeTx reuse;
    reuse.spend_raw({}).prevout(outpoint_txid(0x21), 0).pay_key(kPayee, TXCHECK_DUST);
    // Accepting a spend of (0x21, 0) shows that removing t2 freed all of its outpoints, not only
    // the one in conflict.
    EXPECT_EQ(offer(reuse.build()).ok, 1);
}

// Real main-network blocks: every relayed transaction in them is standard,
// every coinbase is not, and connecting the block empties the pool again.
TEST_F(Mempool, RealBlocksPassAndConfirm) {
    for (const char* height : {"12345", "250000", "567890", "2264125", "6158384"}) {
        std::ifstream in(std::string(VANTOR_FIXTURES) + "/blocks/" + height + ".block.bin",
                         std::ios::binary);
        const Bytes block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(block.empty()) << height;
        struct Tally {
            int accepted = 0, refused = 0;
            std::string first_refusal;
        } tally;
        ParsedBlock pb;
        ASSERT_EQ(idx_parse_block(block.data(), block.size(), &pb,
                                  [](void* user, const ParsedTx* tx, int32_t index) {
                                      auto* t = static_cast<Tally*>(user);
                                      char why[MEMPOOL_REASON_MAX];
                                      // Each transaction is offered at time 1000, and a null txid
                                      // pointer is allowed when the id is not wanted.
                                      const int ok = mempool_accept_at(tx->raw, tx->size, 1000,
                                                                       nullptr, why, sizeof why);
                                      ok ? t->accepted++ : t->refused++;
                                      if (!ok && t->first_refusal.empty())
                                          t->first_refusal = std::to_string(index) + ": " + why;
                                  },
                                  &tally),
                  1);
        EXPECT_EQ(tally.refused, 1) << height;
        EXPECT_EQ(tally.first_refusal, "0: coinbase tx") << height;
        // Every accepted transaction stays pooled, so within each block no two relayed
        // transactions conflict or are evicted.
        EXPECT_EQ(size_t(tally.accepted), mempool_count()) << height;
        EXPECT_GT(tally.accepted, 0) << height;

        ASSERT_EQ(idx_parse_block(block.data(), block.size(), &pb,
                                  [](void*, const ParsedTx* tx, int32_t) {
                                      // Confirming the same block must remove every entry it added
                                      // and bring the byte total back to zero.
                                      mempool_tx_confirmed(nullptr, tx);
                                  },
                                  nullptr),
                  1);
        EXPECT_EQ(mempool_count(), 0u) << height;
        EXPECT_EQ(mempool_bytes(), 0u) << height;
    }
}

TEST_F(Mempool, ConfirmationOnAnEmptyPoolAndByIdAlone) {
    const Bytes raw = base_tx(1).build();
    ParsedTx p;
    ASSERT_EQ(idx_tx_parse(raw.data(), raw.size(), &p), 1);
    // Confirming into an empty pool, or with a null parsed transaction, must do nothing.
    mempool_on_confirmed_tx(p.txid.data(), &p);  // nothing pooled: no effect
    mempool_tx_confirmed(nullptr, nullptr);
    ASSERT_EQ(offer(raw).ok, 1);
    // With only the txid and no parsed transaction, the entry is still removed by id.
    mempool_on_confirmed_tx(p.txid.data(), nullptr);
    EXPECT_EQ(mempool_count(), 0u);
    // The confirmed id stays seen, so its inv is not fetched.
    EXPECT_EQ(mempool_seen(p.txid.data()), 1);
}

TEST_F(Mempool, ResetEmptiesPoolAndRing) {
    const Accepted a = offer(base_tx(1).build());
    const Accepted r = offer(base_tx(2, 1).build());
    ASSERT_EQ(a.ok, 1);
    ASSERT_EQ(r.ok, 0);
    mempool_reset();
    EXPECT_EQ(mempool_count(), 0u);
    EXPECT_EQ(mempool_bytes(), 0u);
    EXPECT_EQ(mempool_seen(a.txid.data()), 0);
    EXPECT_EQ(mempool_seen(txid_of(base_tx(2, 1).build()).data()), 0);
    // Re-accepting base_tx(1) shows the pool entry itself is gone, not merely the count.
    EXPECT_EQ(offer(base_tx(1).build()).ok, 1);
}

// The server thread offers and reads while the sync thread confirms; the
// sanitizers watch the shared state.
TEST_F(Mempool, ConcurrentOfferConfirmAndRead) {
    const int n = 300;
    std::vector<Bytes> raws;
    for (int i = 0; i < n; i++) raws.push_back(base_tx(uint64_t(i)).build());
    std::atomic<int> accepted{0};
    std::thread server([&] {
        for (const Bytes& r : raws) {
            if (offer(r).ok) accepted++;
            uint8_t ids[32 * 8];
            const size_t k = mempool_txids(ids, 8);
            std::vector<uint8_t> copy;
            // Entries may be confirmed between listing and copying, so a miss is expected here and
            // the return value is ignored.
            for (size_t j = 0; j < k; j++) mempool_get_copy(ids + 32 * j, &copy);
        }
    });
    std::thread sync([&] {
        for (const Bytes& r : raws) {
            ParsedTx p;
            if (idx_tx_parse(r.data(), r.size(), &p)) mempool_tx_confirmed(nullptr, &p);
        }
        // The sync thread's final sweep at INT64_MAX empties whatever the confirmations missed at
        // that moment. Later offers from the server can still be pooled.
        mempool_sweep(INT64_MAX);
    });
    server.join();
    sync.join();
    // Whatever interleaving happened, the books balance.
    std::vector<uint8_t> ids(32 * n);
    const size_t k = mempool_txids(ids.data(), n);
    EXPECT_EQ(k, mempool_count());
    uint64_t bytes = 0;
    for (size_t j = 0; j < k; j++) {
        std::vector<uint8_t> copy;
        ASSERT_EQ(mempool_get_copy(ids.data() + 32 * j, &copy), 1);
        bytes += copy.size();
    }
    // The sum of all listed entry sizes must equal the tracked byte total, and the count can never
    // exceed what the server saw accepted.
    EXPECT_EQ(bytes, mempool_bytes());
    EXPECT_LE(k, size_t(accepted.load()));
}

}  // namespace
