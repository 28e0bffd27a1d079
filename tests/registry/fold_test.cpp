// Block folding: the acting owner, start-of-block expiries, lease arithmetic,
// claims, renewals, transfers and releases.
#include <gtest/gtest.h>

#include <algorithm>

#include "sm_test_util.h"

using namespace smt;

namespace {

// Base chain time for every block in this file. Offsets such as T0 + 18000 are in seconds,
// matching the listing and commitment windows checked below.
constexpr int64_t T0 = 1000000;
// Owner hashes used as actors, sellers and transfer targets throughout the tests.
const Hash160 A = H(0xA1), B = H(0xB2), C = H(0xC3);

// Returns the registry's names in array order, copying exactly name_len bytes of each. Tests use
// it to check the order left behind by removals, which move rows instead of keeping them sorted.
std::vector<std::string> order(Registry* r) {
    std::vector<std::string> v;
    for (size_t i = 0; i < r->n_names; i++) v.emplace_back(r->names[i].name, r->names[i].name_len);
    return v;
}

}  // namespace

TEST(Fold, ActingOwner) {
    // Each case mints "alpha" for A, then folds one transaction that tries
    // to renew it; the lease grows only when the actor resolves to A.
    struct Case {
        const char* what;
        bool renewed;
        // Adds inputs and carriers to the transaction under test. The trailing number passed to op
        // is the carrier's amount, which pays for the renewal.
        void (*build)(Tx&);
    } cases[] = {
        {"input 0 attributed", true, [](Tx& t) { t.in(A).op(p_name(SM_OP_RENEWNAME, "alpha"), 10); }},
        {"input 0 not attributed", false,
         [](Tx& t) { t.in_unattributed().in(A).op(p_name(SM_OP_RENEWNAME, "alpha"), 10); }},
        {"no inputs", false, [](Tx& t) { t.op(p_name(SM_OP_RENEWNAME, "alpha"), 10); }},
        {"as names attributed input", true,
         [](Tx& t) { t.in_unattributed().in(A).op(p_as(1)).op(p_name(SM_OP_RENEWNAME, "alpha"), 10); }},
        {"as past the inputs clears the actor", false,
         [](Tx& t) { t.in(A).in(B).in(C).op(p_as(7)).op(p_name(SM_OP_RENEWNAME, "alpha"), 10); }},
        {"as to unattributed input clears the actor", false,
         [](Tx& t) { t.in(A).in_unattributed().op(p_as(1)).op(p_name(SM_OP_RENEWNAME, "alpha"), 10); }},
        {"as switches to another owner", false,
         [](Tx& t) { t.in(A).in(B).op(p_as(1)).op(p_name(SM_OP_RENEWNAME, "alpha"), 10); }},
        {"ignored carrier between", true, [](Tx& t) {
             // Same renew payload with byte 1 overwritten, so the carrier is ignored, as the case
             // name says. The case expects the renew after it to still apply, so the ignored
             // carrier leaves input 0's actor in place.
             Bytes junk = p_name(SM_OP_RENEWNAME, "alpha");
             junk[1] = 'O';
             t.in(A).op(junk, 99).op(p_name(SM_OP_RENEWNAME, "alpha"), 10);
         }},
    };
    // Each case gets its own registry. Alpha is minted for A starting at height 1, then the
    // transaction is folded at height 3 at the same time T0, so any lease growth comes from this
    // one renewal.
    for (auto& c : cases) {
        RegPtr r(fresh());
        mint(r, 1, T0, A, "alpha", 30);
        int64_t before = row(r, "alpha")->lease_expiry;
        Tx t;
        c.build(t);
        block(r, 3, T0, kRate, {&t});
        int64_t after = row(r, "alpha")->lease_expiry;
        // Only whether the lease grew is compared, not by how much. An amount of 10 buys days at
        // kRate whenever the actor resolves to A.
        EXPECT_EQ(after > before, c.renewed) << c.what;
    }
}

TEST(Fold, TradeNeedsNoActorAndActivationGatesEverything) {
    RegPtr r(fresh());
    mint(r, 1, T0, A, "apple", 30);
    mint(r, 3, T0, B, "berry", 30);
    Tx t;
    // Input 0 is unattributed, so there is no actor, yet the trade still runs. It names input 1
    // (A) and input 2 (B) directly and swaps apple and berry, each of which must be OWNED by its
    // input's owner.
    t.in_unattributed().in(A).in(B).op(p_trade(1, 2, "apple,berry"));
    block(r, 5, T0, kRate, {&t});
    EXPECT_EQ(row(r, "apple")->owner, B);
    EXPECT_EQ(row(r, "berry")->owner, A);

    // Below the activation height nothing applies, not even a commitment.
    RegPtr late(fresh(100));
    Tx c1;
    auto cm = commitment(7, "x", A);
    c1.in(A).op(p_commit(cm.data()));
    // Height 99 is below the activation height of 100 given to fresh, so the commitment is
    // dropped.
    block(late, 99, T0, kRate, {&c1});
    EXPECT_EQ(late->n_commits, 0u);
    // Folding the same transaction again at exactly the activation height records it, stamped with
    // this block's height and time and the transaction's tx_index.
    block(late, 100, T0, kRate, {&c1});
    EXPECT_EQ(late->n_commits, 1u);
    EXPECT_EQ(late->commits[0].commit_height, 100);
    EXPECT_EQ(late->commits[0].tx_index, 1u);
    EXPECT_EQ(late->commits[0].commit_time, T0);
}

TEST(Fold, ListingAndReservationExpiry) {
    RegPtr r(fresh());
    mint(r, 1, T0, A, "alpha", 30);
    Tx sell;
    // Duration 0 selects the default listing length of 18000 seconds, which is why offer_expiry is
    // T0 + 18000.
    sell.in(A).op(p_sell(1000000, 0, "alpha"));
    block(r, 3, T0, kRate, {&sell});
    NameRow* n = row(r, "alpha");
    ASSERT_EQ(n->st, LISTED);
    int64_t end = n->offer_expiry;
    EXPECT_EQ(end, T0 + 18000);
    // A's mark before expiry. A listing that runs out hands the name back without moving this
    // mark.
    int64_t mark = sm_last_mutation(r, A);

    // A listing ends once offer_expiry <= block time. One second before, the name is still LISTED;
    // at end it reverts to the seller with every market field cleared.
    block(r, 4, end - 1, kRate);
    EXPECT_EQ(row(r, "alpha")->st, LISTED);
    block(r, 5, end, kRate);
    n = row(r, "alpha");
    EXPECT_EQ(n->st, OWNED);
    EXPECT_EQ(n->owner, A);
    EXPECT_EQ(n->seller, Hash160{});
    EXPECT_EQ(n->price, 0);
    EXPECT_EQ(n->offer_expiry, 0);
    EXPECT_EQ(sm_last_mutation(r, A), mark);

    // Reservation ending before the listing: back to LISTED, deposit gone.
    Tx sell2, reserve;
    // Listing for 40000 seconds at T0 + 20000 ends at T0 + 60000.
    sell2.in(A).op(p_sell(1000000, 40000, "alpha"));
    block(r, 6, T0 + 20000, kRate, {&sell2});
    // The deposit is price * 50 / 10000 with a minimum of 1: 1000000 * 50 / 10000 = 5000. So the
    // carrier amount and the payment to the seller A are both 5000.
    reserve.in(B).op(p_name(SM_OP_RESERVE, "alpha"), 5000).pay(A, 5000);
    block(r, 7, T0 + 20000, kRate, {&reserve});
    n = row(r, "alpha");
    ASSERT_EQ(n->st, RESERVED);
    // The reservation ends at the earlier of block time + 18000 and the listing's end: min(T0 +
    // 38000, T0 + 60000) = T0 + 38000.
    EXPECT_EQ(n->reserve_expiry, T0 + 38000);
    // This reservation ended before the listing did, so the name returns to LISTED with the same
    // price and end, and the buyer and both deposit legs are cleared.
    block(r, 8, T0 + 38000, kRate);
    n = row(r, "alpha");
    EXPECT_EQ(n->st, LISTED);
    EXPECT_EQ(n->price, 1000000);
    EXPECT_EQ(n->offer_expiry, T0 + 60000);
    EXPECT_EQ(n->buyer, Hash160{});
    EXPECT_EQ(n->burn_leg + n->pay_leg + n->reserve_expiry, 0);

    // Reservation cut to the listing's end: straight back to the owner.
    Tx reserve2;
    reserve2.in(C).op(p_name(SM_OP_RESERVE, "alpha"), 5000).pay(A, 5000);
    // At T0 + 59000 the reservation's own window would reach T0 + 77000, so it is cut to
    // offer_expiry. A reservation that ends with the listing closes the listing too, so at T0 +
    // 60000 A owns the name outright.
    block(r, 9, T0 + 59000, kRate, {&reserve2});
    n = row(r, "alpha");
    ASSERT_EQ(n->st, RESERVED);
    EXPECT_EQ(n->reserve_expiry, n->offer_expiry);
    block(r, 10, T0 + 60000, kRate);
    n = row(r, "alpha");
    EXPECT_EQ(n->st, OWNED);
    EXPECT_EQ(n->owner, A);
}

TEST(Fold, LapseRemovesLikeAFrontToBackScan) {
    // Rows a..e in that order with distinct owners; the chosen ones lapse at
    // the same block. The survivors' order and the order in which marks are
    // created follow the scan that fills each hole from the end.
    struct Case {
        // Each case gives the letters to lapse, the expected surviving row order, and the owners
        // of new marks in creation order. For "be": a stays; b lapses and e moves into its slot; e
        // then lapses in that same slot and d moves in. That leaves a, d, c, with marks b then e.
        std::string lapse;
        std::vector<std::string> rows;
        std::vector<std::string> marks;
    } cases[] = {
        {"be", {"a", "d", "c"}, {"b", "e"}},
        {"ab", {"e", "d", "c"}, {"a", "b"}},
        {"de", {"a", "b", "c"}, {"d", "e"}},
        {"ace", {"d", "b"}, {"a", "e", "c"}},
        {"abcde", {}, {"a", "e", "d", "c", "b"}},
        {"", {"a", "b", "c", "d", "e"}, {}},
    };
    for (auto& c : cases) {
        RegPtr r(fresh());
        // Rows are inserted directly with sm_add_name after block 1, so the only changes in block
        // 2 are the lapses at block start.
        block(r, 1, T0, kRate);
        for (char ch : std::string("abcde")) {
            NameRow* n = sm_add_name(r, &ch, 1);
            n->owner = H(static_cast<uint8_t>(ch));
            // A row lapses when lease_expiry <= block time. T0 + 100 lapses exactly at block 2; T0
            // + 1000 survives.
            n->lease_expiry = c.lapse.find(ch) != std::string::npos ? T0 + 100 : T0 + 1000;
        }
        block(r, 2, T0 + 100, kRate);
        EXPECT_EQ(order(r), c.rows) << c.lapse;
        std::vector<std::string> marks;
        for (size_t i = 0; i < r->n_marks; i++) {
            // The test expects each mark owner's first byte to be the letter its row's owner was
            // built from.
            marks.emplace_back(1, static_cast<char>(r->marks[i].owner[0]));
            EXPECT_EQ(r->marks[i].height, 2);
        }
        EXPECT_EQ(marks, c.marks) << c.lapse;
        // One lapse is counted per removed row.
        EXPECT_EQ(r->lapse_count, c.lapse.size());
        EXPECT_EQ(sm_debug_verify(r), 1);
    }
}

TEST(Fold, CommitmentLifetime) {
    RegPtr r(fresh());
    Tx t;
    uint8_t c[32] = {1};
    t.in(A).op(p_commit(c));
    block(r, 1, T0, kRate, {&t});
    // A commitment is dropped only when commit_time + 18000 < block time. At exactly T0 + 18000 it
    // remains, and one second later it is gone.
    block(r, 2, T0 + 18000, kRate);
    EXPECT_EQ(r->n_commits, 1u);
    block(r, 3, T0 + 18001, kRate);
    EXPECT_EQ(r->n_commits, 0u);
}

TEST(Lease, CoversDay) {
    struct Case {
        int64_t amount, rate;
        int covers;
    } cases[] = {
        {1, 28, 1},          {1, 29, 0},           {0, 0, 0},
        {1, 0, 1},           {-5, 1, 0},           {INT64_MAX, INT64_MAX, 1},
        {INT64_MAX, 1, 1},   {99, 2800, 0},        {100, 2800, 1},
    };
    // The cases pin the boundary: 1 @ 28 covers and 1 @ 29 does not; 100 @ 2800 covers and 99 @
    // 2800 does not. The zero and negative amounts tested do not cover, rate 0 still lets amount 1
    // cover, and INT64_MAX inputs must still cover.
    for (auto& c : cases)
        EXPECT_EQ(sm_lease_covers_day(c.amount, c.rate), c.covers) << c.amount << " @ " << c.rate;
}

TEST(Lease, WaterFill) {
    const int64_t now = T0;
    // Each row starts with room_days whole days left below the cap now + MAX_LEASE. Grants spread
    // evenly over rows that still have room, capped at each row's room; a leftover day goes to
    // rows in name order, and excess is lost. For rooms 10, 10, 10 and 7 days, each row gets 2 and
    // alpha takes the last day. Amount 1 at rate 0 buys 28 days.
    struct Case {
        const char* what;
        std::vector<int64_t> room_days;  // for rows alpha, beta, gamma, ...
        int64_t amount, rate;
        std::vector<int64_t> grant_days;
    } cases[] = {
        {"passes then one-day pass", {1, 5, 5}, 10, kRate, {1, 5, 4}},
        {"enough for all", {1, 5, 5}, 11, kRate, {1, 5, 5}},
        {"surplus forfeited", {365}, 500, kRate, {365}},
        {"at the cap", {0, 3}, 10, kRate, {0, 3}},
        {"rate 0 prices as 1", {365}, 1, 0, {28}},
        {"nothing bought", {5, 5}, 0, kRate, {0, 0}},
        {"remainder in name order", {10, 10, 10}, 7, kRate, {3, 2, 2}},
    };
    const char* names[] = {"alpha", "beta", "gamma", "delta"};
    for (auto& c : cases) {
        std::vector<NameRow> rows(c.room_days.size());
        std::vector<NameRow*> ptrs;
        for (size_t i = 0; i < rows.size(); i++) {
            std::memset(&rows[i], 0, sizeof(NameRow));
            std::strcpy(rows[i].name, names[i]);
            rows[i].name_len = static_cast<uint8_t>(std::strlen(names[i]));
            // Places the row exactly room_days days below the cap, so the grant reads back as the
            // lease increase.
            rows[i].lease_expiry = now + MAX_LEASE - c.room_days[i] * SM_DAY;
            ptrs.push_back(&rows[i]);
        }
        std::reverse(ptrs.begin(), ptrs.end());  // the grant must not depend on the order given
        // No registry is passed. The rows are local, and only their lease_expiry is inspected
        // afterwards.
        sm_waterfill(nullptr, now, c.rate, c.amount, ptrs.data(), ptrs.size());
        for (size_t i = 0; i < rows.size(); i++)
            EXPECT_EQ(rows[i].lease_expiry - (now + MAX_LEASE - c.room_days[i] * SM_DAY),
                      c.grant_days[i] * SM_DAY)
                << c.what << " row " << i;
    }
}

TEST(Lease, WaterFillStaysInRange) {
    struct Case {
        // Days are granted whole: 86399 seconds of room yields nothing, while 86400 yields one day
        // and reaches the cap.
        int64_t now, lease, expect;
    } cases[] = {
        {INT64_MAX - 10, INT64_MAX - 10, INT64_MAX},  // a year past the end saturates
        {INT64_MIN, INT64_MAX, INT64_MAX},            // far beyond the cap: no room
        {INT64_MAX, INT64_MIN, INT64_MIN + MAX_LEASE},  // long lapsed: grows by a year
        {0, MAX_LEASE - 86399, MAX_LEASE - 86399},  // less than a day of room
        {0, MAX_LEASE - 86400, MAX_LEASE},
    };
    for (auto& c : cases) {
        NameRow n;
        std::memset(&n, 0, sizeof(n));
        n.name[0] = 'a';
        n.name_len = 1;
        n.lease_expiry = c.lease;
        NameRow* p = &n;
        // Rate 1 with INT64_MAX to spend asks for as much lease as possible. The results therefore
        // show only how the cap now + MAX_LEASE and saturation at INT64_MAX bound the new expiry.
        sm_waterfill(nullptr, c.now, 1, INT64_MAX, &p, 1);
        EXPECT_EQ(n.lease_expiry, c.expect) << c.now << " " << c.lease;
    }
}

TEST(Claim, CommitmentMustComeFromAnEarlierBlock) {
    RegPtr r(fresh());
    auto cm = commitment(7, "name", A);
    Tx both;
    // Commit and claim in one transaction fail, because a claim only matches commitments recorded
    // at a lower height than the current block.
    both.in(A).op(p_commit(cm.data())).op(p_claim(7, "name"), 30);
    block(r, 10, T0, kRate, {&both});
    EXPECT_EQ(row(r, "name"), nullptr);

    Tx claim;
    // Owner type 1 on input 0 is copied onto the new row. The lease starts at the block time T0 +
    // 60 and the amount 30 buys 30 days at kRate, and A's mark moves to this height.
    claim.in(A, 1).op(p_claim(7, "name"), 30);
    block(r, 11, T0 + 60, kRate, {&claim});
    NameRow* n = row(r, "name");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->owner, A);
    EXPECT_EQ(n->owner_type, 1);
    EXPECT_EQ(n->st, OWNED);
    EXPECT_EQ(n->lease_expiry, T0 + 60 + 30 * SM_DAY);
    EXPECT_EQ(sm_last_mutation(r, A), 11);
}

TEST(Claim, Refusals) {
    struct Case {
        const char* what;
        Hash160 claimant;
        int64_t amount, rate;
    } cases[] = {
        {"commitment computed for someone else", B, 30, kRate},
        {"amount buys less than a day", A, 99, 2800},
    };
    for (auto& c : cases) {
        RegPtr r(fresh());
        // The commitment always hashes A as claimant, so a claim by B computes a different hash
        // and finds nothing. The second case instead fails the one-day price check, 99 @ 2800 as
        // in CoversDay.
        auto cm = commitment(7, "name", A);
        Tx t1, t2;
        t1.in(c.claimant).op(p_commit(cm.data()));
        t2.in(c.claimant).op(p_claim(7, "name"), c.amount);
        block(r, 1, T0, c.rate, {&t1});
        block(r, 2, T0, c.rate, {&t2});
        EXPECT_EQ(row(r, "name"), nullptr) << c.what;
    }
}

TEST(Claim, EarliestCommitmentWinsAndDisplaces) {
    RegPtr r(fresh());
    const Hash160 X = H(0x11), Y = H(0x22), Z = H(0x33);
    auto cx = commitment(1, "prize", X), cy = commitment(2, "prize", Y), cz = commitment(3, "prize", Z);
    // Y's commitment twice in block 120 (tx 5 and tx 2): its position is (120, 2).
    Tx y5(5), y2(2);
    y5.in(Y).op(p_commit(cy.data()));
    y2.in(Y).op(p_commit(cy.data()));
    // Tx(n) fixes tx_index, so Y's two commitments sit at (120, 2) and (120, 5). Position is
    // ordered by height first, then tx_index.
    block(r, 120, T0, kRate, {&y2, &y5});
    Tx x(3), z(0);
    x.in(X).op(p_commit(cx.data()));
    z.in(Z).op(p_commit(cz.data()));
    // Z commits at (150, 0) and X at (150, 3).
    block(r, 150, T0, kRate, {&z, &x});

    Tx t1, t2, t3;
    t1.in(X).op(p_claim(1, "prize"), 10);
    t2.in(Y).op(p_claim(2, "prize"), 20);
    t3.in(Z).op(p_claim(3, "prize"), 30);  // (150, 0): later than Y's (120, 2)
    // In one block, X's claim creates the row and records (150, 3, X) in scratch. Y's earlier
    // (120, 2) then displaces it, resetting the lease to the block time plus 20 days. Z's (150, 0)
    // is later than (120, 2) and is refused.
    block(r, 200, T0 + 100, kRate, {&t1, &t2, &t3});
    NameRow* n = row(r, "prize");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->owner, Y);
    EXPECT_EQ(n->lease_expiry, T0 + 100 + 20 * SM_DAY);
    ASSERT_EQ(r->n_scratch, 1u);
    EXPECT_EQ(r->scratch[0].commit_height, 120);
    EXPECT_EQ(r->scratch[0].commit_tx_index, 2u);
    EXPECT_EQ(sm_last_mutation(r, X), 200);  // displaced, mark kept
    EXPECT_EQ(sm_last_mutation(r, Z), 0);

    // Next block: the name is established.
    Tx t4;
    t4.in(X).op(p_claim(1, "prize"), 10);
    // Scratch is emptied at the next block start, so an existing name can no longer be displaced
    // and X's repeated claim leaves Y in place.
    block(r, 201, T0 + 200, kRate, {&t4});
    EXPECT_EQ(row(r, "prize")->owner, Y);
    EXPECT_EQ(r->n_scratch, 0u);
}

namespace {

// A owns alpha (OWNED), beta (LISTED) and gamma (OWNED), minted at heights
// 1..6; the last mark of A is 6.
Registry* three_names() {
    // Minting gamma, alpha, beta in that order makes the array order gamma, alpha, beta. The
    // per-owner selection used by renew, transfer and release is in name order alpha, beta, gamma,
    // which is what bitmap bit positions refer to.
    Registry* r = fresh();
    mint(r, 1, T0, A, "gamma", 100);
    mint(r, 3, T0, A, "alpha", 100);
    mint(r, 5, T0, A, "beta", 100);
    Tx sell;
    // A price of 10 passes the listing minimum, and listing beta leaves A's mark at 6.
    sell.in(A).op(p_sell(10, 0, "beta"));
    block(r, 7, T0, kRate, {&sell});
    return r;
}

}  // namespace

TEST(Renew, GuardWindow) {
    const int64_t h = 3000;
    struct Case {
        const char* what;
        int64_t guard;
        bool moved_at_h_minus_3;
        bool applies;
    } cases[] = {
        {"oldest allowed", h - 1024, false, true},
        {"too old", h - 1025, false, false},
        {"current height", h, false, true},
        {"future", h + 1, false, false},
        {"before the last mark", h - 4, true, false},
        {"at the last mark", h - 3, true, true},
    };
    // The guard must satisfy last mark <= guard <= height and height - guard <= 1024. With h =
    // 3000 and an older mark, that accepts 1976 through 3000. Transferring spare at h - 3 raises
    // A's mark to 2997, so 2996 is refused.
    for (auto& c : cases) {
        RegPtr r(fresh());
        mint(r, 1, T0, A, "alpha", 100);
        mint(r, 3, T0, A, "spare", 100);
        if (c.moved_at_h_minus_3) {
            Tx give;
            give.in(A).op(p_transfername(B, "spare"));
            block(r, h - 3, T0, kRate, {&give});
        }
        int64_t before = row(r, "alpha")->lease_expiry;
        Tx t;
        // The guard is given without a bitmap, so if accepted every name A holds is renewed.
        t.in(A).op(p_renew(c.guard), 10);
        block(r, h, T0, kRate, {&t});
        EXPECT_EQ(row(r, "alpha")->lease_expiry > before, c.applies) << c.what;
    }
}

TEST(Renew, SelectionAndMarketNames) {
    struct Case {
        const char* what;
        Bytes payload;
        std::vector<int64_t> grant;  // alpha, beta, gamma (days)
    } cases[] = {
        {"unguarded renews all, listed included", p_renew(), {1, 1, 1}},
        {"guard with empty bitmap renews all", p_renew(7), {1, 1, 1}},
        {"bit 1 only (beta, listed)", p_renew(7, Bytes{0x02}), {0, 3, 0}},
        {"bits 0 and 2", p_renew(7, Bytes{0x05}), {2, 0, 1}},
        {"no bit set", p_renew(7, Bytes{0x00, 0x00}), {0, 0, 0}},
        {"bits beyond the list", p_renew(7, Bytes{0xF8}), {0, 0, 0}},
    };
    // A guard with an empty bitmap selects everything. A bitmap whose bits are all zero, or set
    // only past the third position, selects nothing.
    for (auto& c : cases) {
        RegPtr r(three_names());
        const char* names[] = {"alpha", "beta", "gamma"};
        int64_t before[3];
        for (int i = 0; i < 3; i++) before[i] = row(r, names[i])->lease_expiry;
        Tx t;
        // Amount 3 buys three days at kRate. That is one day each when all three are selected,
        // three days for beta alone, and two then one for alpha and gamma, with the extra day
        // going in name order. LISTED beta is renewable by its seller A.
        t.in(A).op(c.payload, 3);
        block(r, 8, T0, kRate, {&t});
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(row(r, names[i])->lease_expiry - before[i], c.grant[i] * SM_DAY)
                << c.what << " " << names[i];
    }
}

TEST(Transfer, SelectionSkipsMarketNames) {
    struct Case {
        const char* what;
        Bytes payload;
        std::vector<bool> moved;  // alpha, beta, gamma
    } cases[] = {
        {"bits 0 and 1", p_transfer(B, 7, Bytes{0x03}), {true, false, false}},
        {"bits 1 and 2", p_transfer(B, 7, Bytes{0x06}), {false, false, true}},
        {"bit 1 only", p_transfer(B, 7, Bytes{0x02}), {false, false, false}},
        {"unguarded", p_transfer(B), {true, false, true}},
        {"stale guard", p_transfer(B, 5, Bytes{0x07}), {false, false, false}},
    };
    for (auto& c : cases) {
        RegPtr r(three_names());
        Tx t;
        t.in(A).op(c.payload);
        // Only OWNED names move, so beta (LISTED) stays even when its bit is set. Guard 5 is below
        // A's mark of 6 and refuses everything. The marks of A and B move to 8 only when at least
        // one name changed hands.
        block(r, 8, T0, kRate, {&t});
        const char* names[] = {"alpha", "beta", "gamma"};
        bool any = false;
        for (int i = 0; i < 3; i++) {
            NameRow* n = row(r, names[i]);
            EXPECT_EQ(n->owner == B, c.moved[i]) << c.what << " " << names[i];
            any |= c.moved[i];
        }
        EXPECT_EQ(sm_last_mutation(r, A), any ? 8 : 6) << c.what;
        EXPECT_EQ(sm_last_mutation(r, B), any ? 8 : 0) << c.what;
    }
}

TEST(Release, SelectionSkipsMarketNames) {
    struct Case {
        const char* what;
        Bytes payload;
        std::vector<std::string> left;
    } cases[] = {
        {"bit 1 only (listed)", p_release(7, Bytes{0x02}), {"gamma", "alpha", "beta"}},
        {"bits 0 and 2", p_release(7, Bytes{0x05}), {"beta"}},
        {"bit 2", p_release(7, Bytes{0x04}), {"beta", "alpha"}},
        {"stale guard", p_release(5, Bytes{0x07}), {"gamma", "alpha", "beta"}},
    };
    for (auto& c : cases) {
        RegPtr r(three_names());
        Tx t;
        t.in(A).op(c.payload);
        // Removal moves the last row into the freed slot. From gamma, alpha, beta, releasing alpha
        // then gamma leaves beta; releasing gamma alone leaves beta, alpha. Beta is LISTED and
        // never released.
        block(r, 8, T0, kRate, {&t});
        EXPECT_EQ(order(r), c.left) << c.what;
        EXPECT_EQ(sm_last_mutation(r, A), c.left.size() < 3 ? 8 : 6) << c.what;
    }
}

TEST(NamedOps, OwnerAndHolderChecks) {
    struct Case {
        const char* what;
        Hash160 actor;
        Bytes payload;
        // expectations on "alpha" (OWNED by A) and "beta" (LISTED by A)
        bool alpha_present;
        Hash160 alpha_owner;
        bool alpha_renewed, beta_renewed;
        int64_t mark_a, mark_b;
    } cases[] = {
        {"transfername", A, p_transfername(B, "alpha"), true, B, false, false, 8, 8},
        {"transfername by other", B, p_transfername(B, "alpha"), true, A, false, false, 6, 0},
        {"transfername of listed", A, p_transfername(B, "beta"), true, A, false, false, 6, 0},
        {"releasename", A, p_name(SM_OP_RELEASENAME, "alpha"), false, A, false, false, 8, 0},
        {"releasename by other", B, p_name(SM_OP_RELEASENAME, "alpha"), true, A, false, false, 6, 0},
        {"releasename of listed", A, p_name(SM_OP_RELEASENAME, "beta"), true, A, false, false, 6, 0},
        {"renewname", A, p_name(SM_OP_RENEWNAME, "alpha"), true, A, true, false, 6, 0},
        {"renewname of listed by seller", A, p_name(SM_OP_RENEWNAME, "beta"), true, A, false, true, 6, 0},
        {"renewname by other", B, p_name(SM_OP_RENEWNAME, "alpha"), true, A, false, false, 6, 0},
        {"renewname of unknown", A, p_name(SM_OP_RENEWNAME, "nope"), true, A, false, false, 6, 0},
    };
    for (auto& c : cases) {
        RegPtr r(three_names());
        int64_t la = row(r, "alpha")->lease_expiry, lb = row(r, "beta")->lease_expiry;
        Tx t;
        // Input 0 carries owner type 1 and the carrier amount is 5. A name moved by transfername
        // is checked to end with owner type 0.
        t.in(c.actor, 1).op(c.payload, 5);
        block(r, 8, T0, kRate, {&t});
        NameRow* a = row(r, "alpha");
        ASSERT_EQ(a != nullptr, c.alpha_present) << c.what;
        if (a) {
            EXPECT_EQ(a->owner, c.alpha_owner) << c.what;
            if (c.alpha_owner == B) {
                EXPECT_EQ(a->owner_type, 0) << c.what;
            }
            EXPECT_EQ(a->lease_expiry > la, c.alpha_renewed) << c.what;
        }
        EXPECT_EQ(row(r, "beta")->lease_expiry > lb, c.beta_renewed) << c.what;
        // Renewals leave marks alone; only a successful transfername or releasename raises them to
        // 8.
        EXPECT_EQ(sm_last_mutation(r, A), c.mark_a) << c.what;
        EXPECT_EQ(sm_last_mutation(r, B), c.mark_b) << c.what;
    }
}

TEST(TxModel, GrowsPastInlineRoom) {
    RegistryTx tx;
    // Appends 40 inputs, 5 carriers and 70 payees one at a time through the sm_tx_* adders, each
    // returning the new entry. The readbacks check that every value survives as storage grows.
    for (int i = 0; i < 40; i++) sm_tx_input(&tx)->owner_type = static_cast<uint8_t>(i);
    for (int i = 0; i < 5; i++) sm_tx_carrier(&tx)->op = static_cast<uint8_t>(i + 1);
    for (int i = 0; i < 70; i++) sm_tx_out(&tx)->value = i;
    ASSERT_EQ(tx.n_inputs, 40u);
    for (int i = 0; i < 40; i++) EXPECT_EQ(sm_tx_inputs(&tx)[i].owner_type, i);
    for (int i = 0; i < 5; i++) EXPECT_EQ(sm_tx_carriers(&tx)[i].op, i + 1);
    for (int i = 0; i < 70; i++) EXPECT_EQ(sm_tx_payees(&tx)[i].value, i);
    // Newly added inputs come back with attributed 0, checked on the last one.
    EXPECT_EQ(sm_tx_inputs(&tx)[39].attributed, 0);
    // sm_tx_free leaves all three counts at zero.
    sm_tx_free(&tx);
    EXPECT_EQ(tx.n_inputs + tx.n_carriers + tx.n_payees, 0u);
}
