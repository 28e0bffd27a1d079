// The name market: listings, offers, reservations, settlements, payments and
// trades, including prices that do not fit a signed 64-bit value.
#include <gtest/gtest.h>

#include "sm_test_util.h"

using namespace smt;

namespace {

constexpr int64_t T0 = 1000000;
const Hash160 A = H(0xA1), B = H(0xB2), C = H(0xC3);

// "alpha" owned by A (key hash) with the lease ending at now + lease_left,
// folded at height 1; operations follow at height 2 and chain time `now`.
Registry* with_alpha(int64_t lease_left, int64_t now = T0) {
    Registry* r = fresh();
    block(r, 1, now, kRate);
    NameRow* n = sm_add_name(r, "alpha", 5);
    n->owner = A;
    n->lease_expiry = now + lease_left;
    return r;
}

// Every market operation in these tests goes through this helper: one transaction in one block at
// the standard rate.
void fold(Registry* r, int64_t h, int64_t now, Tx& t) { block(r, h, now, kRate, {&t}); }

// Lists alpha at `price` (duration 0) at height 2.
Registry* listed(uint64_t price) {
    // With 100 days of lease left, listing at duration 0 is never refused for lack of room.
    Registry* r = with_alpha(100 * SM_DAY);
    Tx t;
    t.in(A).op(p_sell(price, 0, "alpha"));
    fold(r, 2, T0, t);
    // EXPECT is used because gtest's ASSERT macros work only in functions returning void. A failed
    // listing still returns the registry, and the caller's own checks then fail.
    EXPECT_EQ(row(r, "alpha")->st, LISTED);
    return r;
}

}  // namespace

TEST(Market, Sell) {
    struct Case {
        const char* what;
        Hash160 actor;
        uint64_t price;
        uint32_t duration;
        int64_t lease_left;
        bool lists;
        int64_t offer_len;
    } cases[] = {
        {"lowest price, exact room", A, 3, 0, 25200, true, 18000},
        {"one second short", A, 3, 0, 25199, false, 0},
        {"duration 17999", A, 3, 17999, SM_DAY * 10, false, 0},
        {"duration 18000", A, 3, 18000, SM_DAY * 10, true, 18000},
        {"long listing", A, 3, 86400, SM_DAY * 10, true, 86400},
        {"price 2", A, 2, 0, SM_DAY * 10, false, 0},
        {"price 0", A, 0, 0, SM_DAY * 10, false, 0},
        {"not the owner", B, 100, 0, SM_DAY * 10, false, 0},
        {"highest carried price", A, ~0ull, 0, SM_DAY * 10, true, 18000},
    };
    for (auto& c : cases) {
        RegPtr r(with_alpha(c.lease_left));
        Tx t;
        // The second argument to in sets the input's type. The expected seller_type of 1 checks
        // that the listing records it.
        t.in(c.actor, 1).op(p_sell(c.price, c.duration, "alpha"));
        fold(r, 2, T0, t);
        NameRow* n = row(r, "alpha");
        EXPECT_EQ(n->st, c.lists ? LISTED : OWNED) << c.what;
        if (!c.lists) continue;
        EXPECT_EQ(n->offer_expiry, T0 + c.offer_len) << c.what;
        // price is held signed, so it is cast back to uint64_t for ~0ull to compare equal.
        EXPECT_EQ(static_cast<uint64_t>(n->price), c.price) << c.what;
        EXPECT_EQ(n->seller, A) << c.what;
        EXPECT_EQ(n->seller_type, 1) << c.what;
        EXPECT_EQ(n->owner, A) << c.what;
    }
}

TEST(Market, SellAgainOrFarFutureDoesNothing) {
    RegPtr r(listed(10));
    Tx again;
    again.in(A).op(p_sell(20, 0, "alpha"));
    // A second sell on an already listed name leaves the first price of 10 in place.
    fold(r, 3, T0, again);
    EXPECT_EQ(row(r, "alpha")->price, 10);

    // Chain times at the top of the range: the sums are checked, not wrapped.
    const int64_t late = INT64_MAX - 20000;
    // The lease ends at late + (INT64_MAX - late) = INT64_MAX, so exactly 20000 s of lease remain.
    // That is below the 25200 s a listing needs but above the 14400 s a directed offer needs.
    RegPtr top(with_alpha(INT64_MAX - late, late));
    Tx t;
    // Both operations are in one transaction. The refused sell leaves the name OWNED, so the
    // sellto can still apply to it.
    t.in(A).op(p_sell(5, 0, "alpha")).op(p_sellto(5, B, "alpha"));
    fold(top, 2, late, t);
    // The listing would end too close to the lease; the offer still fits.
    EXPECT_EQ(row(top, "alpha")->st, OFFERED);
    EXPECT_EQ(row(top, "alpha")->offer_expiry, late + 7200);
}

TEST(Market, SellTo) {
    struct Case {
        const char* what;
        uint64_t price;
        int64_t lease_left;
        bool offers;
    } cases[] = {
        {"exact minimum lease", 1, 14400, true},
        {"one second short", 1, 14399, false},
        {"price 0", 0, SM_DAY, false},
        {"huge price", ~0ull, SM_DAY, true},
    };
    for (auto& c : cases) {
        RegPtr r(with_alpha(c.lease_left));
        Tx t;
        t.in(A).op(p_sellto(c.price, B, "alpha"));
        fold(r, 2, T0, t);
        NameRow* n = row(r, "alpha");
        EXPECT_EQ(n->st, c.offers ? OFFERED : OWNED) << c.what;
        if (!c.offers) continue;
        EXPECT_EQ(n->buyer, B);
        EXPECT_EQ(n->offer_expiry, T0 + 7200);
        EXPECT_EQ(static_cast<uint64_t>(n->price), c.price);
    }
}

TEST(Market, ReserveNeedsBurnAndExactPayment) {
    struct Case {
        const char* what;
        int64_t burn;
        int64_t paid;
        uint8_t pay_type;
        Hash160 pay_to;
        bool reserves;
    } cases[] = {
        {"deposit burned and paid", 5000, 5000, 0, A, true},
        {"burn one short", 4999, 5000, 0, A, false},
        {"payment one short", 5000, 4999, 0, A, false},
        {"payment one over", 5000, 5001, 0, A, false},
        {"paid to a script hash of the same bytes", 5000, 5000, 1, A, false},
        {"paid to someone else", 5000, 5000, 0, C, false},
        {"larger burn is fine", 9000, 5000, 0, A, true},
    };
    for (auto& c : cases) {
        RegPtr r(listed(1000000));
        Tx t;
        t.in(B).op(p_name(SM_OP_RESERVE, "alpha"), c.burn).pay(c.pay_to, c.paid, c.pay_type);
        fold(r, 3, T0 + 100, t);
        NameRow* n = row(r, "alpha");
        EXPECT_EQ(n->st, c.reserves ? RESERVED : LISTED) << c.what;
        if (!c.reserves) continue;
        EXPECT_EQ(n->buyer, B);
        // burn_leg records the 5000 deposit, not the 9000 actually burned.
        EXPECT_EQ(n->burn_leg, 5000);
        EXPECT_EQ(n->pay_leg, 5000);
        // The reservation lasts 18000 s from the reserve time, capped at the offer's end. Listed
        // at duration 0 at T0, the offer ends at T0+18000. Reserving at T0+100 would reach
        // T0+18100, so the cap gives T0+18000.
        EXPECT_EQ(n->reserve_expiry, T0 + 100 + 18000 < n->offer_expiry ? T0 + 18100 : n->offer_expiry);
    }
}

TEST(Market, SettleMainPathAndRefusals) {
    struct Case {
        const char* what;
        Hash160 actor;
        int64_t paid;
        int64_t at;  // seconds after the reservation
        bool settles;
    } cases[] = {
        {"reserver pays the rest", B, 990000, 100, true},
        {"last second", B, 990000, 17999, true},
        {"reservation over", B, 990000, 18000, false},
        {"someone else", C, 990000, 100, false},
        {"full price instead of the rest", B, 1000000, 100, false},
    };
    for (auto& c : cases) {
        // Listed for a long time so the reservation runs its full 18,000 s.
        RegPtr r(with_alpha(100 * SM_DAY));
        Tx sell;
        sell.in(A).op(p_sell(1000000, 86400, "alpha"));
        fold(r, 2, T0, sell);
        Tx res;
        res.in(B).op(p_name(SM_OP_RESERVE, "alpha"), 5000).pay(A, 5000);
        fold(r, 3, T0, res);
        ASSERT_EQ(row(r, "alpha")->reserve_expiry, T0 + 18000);
        int64_t lease = row(r, "alpha")->lease_expiry;
        Tx settle;
        // The remainder is 1,000,000 - 5000 burned - 5000 paid = 990000. Paying the full price
        // instead is refused.
        settle.in(c.actor).op(p_name(SM_OP_SETTLE, "alpha")).pay(A, c.paid);
        fold(r, 4, T0 + c.at, settle);
        NameRow* n = row(r, "alpha");
        if (c.settles) {
            EXPECT_EQ(n->st, OWNED) << c.what;
            EXPECT_EQ(n->owner, B) << c.what;
            EXPECT_EQ(n->lease_expiry, lease) << c.what;
            EXPECT_EQ(n->seller, Hash160{}) << c.what;
            // A zero sum checks that all the market fields were cleared on settlement.
            EXPECT_EQ(n->price + n->burn_leg + n->pay_leg + n->offer_expiry + n->reserve_expiry, 0);
            // A settlement records height 4 as the last mutation for both buyer and seller. A
            // refused one leaves the seller at 0.
            EXPECT_EQ(sm_last_mutation(r, B), 4) << c.what;
            EXPECT_EQ(sm_last_mutation(r, A), 4) << c.what;
        } else {
            EXPECT_EQ(n->owner, A) << c.what;
            EXPECT_NE(n->st, OWNED) << c.what;
            EXPECT_EQ(sm_last_mutation(r, A), 0) << c.what;
        }
    }
}

TEST(Market, LowestPriceDepositIsOneKoinu) {
    RegPtr r(listed(3));
    Tx res, settle;
    // At price 3, price / 200 truncates to 0, yet the deposit expected here is 1. The rest is 3 -
    // 1 - 1 = 1.
    res.in(B).op(p_name(SM_OP_RESERVE, "alpha"), 1).pay(A, 1);
    fold(r, 3, T0, res);
    ASSERT_EQ(row(r, "alpha")->burn_leg, 1);
    settle.in(B).op(p_name(SM_OP_SETTLE, "alpha")).pay(A, 1);
    fold(r, 4, T0 + 10, settle);
    EXPECT_EQ(row(r, "alpha")->owner, B);
}

TEST(Market, OnePaymentOutputPaysOneOperation) {
    for (int outputs = 1; outputs <= 2; outputs++) {
        RegPtr r(with_alpha(100 * SM_DAY));
        NameRow* n = sm_add_name(r, "beta", 4);
        n->owner = A;
        n->lease_expiry = T0 + 100 * SM_DAY;
        Tx sell;
        sell.in(A).op(p_sell(1000, 0, "alpha")).op(p_sell(1000, 0, "beta"));
        fold(r, 2, T0, sell);
        Tx res;
        // Each name is listed at 1000, so each deposit is 5. With one 5-koinu output only alpha,
        // the first operation, is paid, and beta stays listed.
        res.in(B).op(p_name(SM_OP_RESERVE, "alpha"), 5).op(p_name(SM_OP_RESERVE, "beta"), 5);
        for (int i = 0; i < outputs; i++) res.pay(A, 5);
        fold(r, 3, T0, res);
        EXPECT_EQ(row(r, "alpha")->st, RESERVED);
        EXPECT_EQ(row(r, "beta")->st, outputs == 2 ? RESERVED : LISTED) << outputs;
    }
}

TEST(Market, Pay) {
    struct Case {
        const char* what;
        Hash160 buyer_named;
        Hash160 actor;
        int64_t paid;
        int64_t at;
        bool bought;
    } cases[] = {
        {"named buyer pays", B, B, 777, 10, true},
        {"someone else pays", B, C, 777, 10, false},
        {"one koinu too much", B, B, 778, 10, false},
        {"offer over", B, B, 777, 7200, false},
        {"offer to oneself", A, A, 777, 10, true},
    };
    for (auto& c : cases) {
        RegPtr r(with_alpha(100 * SM_DAY));
        Tx offer;
        offer.in(A).op(p_sellto(777, c.buyer_named, "alpha"));
        fold(r, 2, T0, offer);
        Tx pay;
        pay.in(c.actor).op(p_name(SM_OP_PAY, "alpha")).pay(A, c.paid);
        fold(r, 3, T0 + c.at, pay);
        NameRow* n = row(r, "alpha");
        EXPECT_EQ(n->owner, c.bought ? c.actor : A) << c.what;
        // This reads as (at >= 7200 || bought) ? OWNED : OFFERED. A lapsed offer falls back to
        // OWNED even though nothing was bought.
        EXPECT_EQ(n->st, c.at >= 7200 || c.bought ? OWNED : OFFERED) << c.what;
        EXPECT_EQ(sm_last_mutation(r, A), c.bought ? 3 : 0) << c.what;
        if (c.bought) {
            EXPECT_EQ(n->buyer, Hash160{}) << c.what;
        }
    }
}

TEST(Market, PricesBeyondSignedRangeNeverPay) {
    // Listed at the largest carried price: the deposit is taken from the
    // unsigned price, and the rest can never be paid by any output.
    RegPtr r(listed(~0ull));
    // ~0ull / 200 fits in int64_t, so this deposit can be burned and paid normally.
    const int64_t deposit = static_cast<int64_t>(~0ull / 200);
    Tx res;
    res.in(B).op(p_name(SM_OP_RESERVE, "alpha"), deposit).pay(A, deposit);
    fold(r, 3, T0, res);
    NameRow* n = row(r, "alpha");
    ASSERT_EQ(n->st, RESERVED);
    EXPECT_EQ(n->burn_leg, deposit);
    EXPECT_EQ(n->price, -1);  // stored bit for bit
    Tx settle;
    // The rest is 2^64 - 1 minus twice the deposit, which exceeds INT64_MAX. No signed output
    // value can equal it, and -1 matches only the price's bit pattern, not the rest.
    settle.in(B).op(p_name(SM_OP_SETTLE, "alpha")).pay(A, INT64_MAX).pay(A, INT64_MIN).pay(A, -1);
    fold(r, 4, T0 + 10, settle);
    EXPECT_EQ(row(r, "alpha")->st, RESERVED);

    // An offer at 2^63 cannot be met by an output whose value reads as -2^63.
    RegPtr o(with_alpha(100 * SM_DAY));
    Tx offer;
    offer.in(A).op(p_sellto(1ull << 63, B, "alpha"));
    fold(o, 2, T0, offer);
    Tx pay;
    // INT64_MIN has the same bits as 2^63 but reads as negative, so it is not taken as meeting the
    // offer.
    pay.in(B).op(p_name(SM_OP_PAY, "alpha")).pay(A, INT64_MIN);
    fold(o, 3, T0 + 1, pay);
    EXPECT_EQ(row(o, "alpha")->st, OFFERED);
}

TEST(Market, Trade) {
    struct Case {
        const char* what;
        uint8_t ia, ib;
        std::string names;
        bool b_attributed;
        bool swaps;
    } cases[] = {
        {"swap", 0, 1, "apple,berry", true, true},
        {"swap named the other way", 1, 0, "berry,apple", true, true},
        {"same input twice", 0, 0, "apple,berry", true, false},
        {"same name twice", 0, 1, "apple,apple", true, false},
        {"second input not attributed", 0, 1, "apple,berry", false, false},
        {"input beyond the transaction", 0, 2, "apple,berry", true, false},
        {"names not held by those inputs", 1, 0, "apple,berry", true, false},
        {"unknown name", 0, 1, "apple,cherry", true, false},
        {"listed name", 0, 1, "apple,listed", true, false},
    };
    for (auto& c : cases) {
        RegPtr r(fresh());
        mint(r, 1, T0, A, "apple", 30, 1);
        mint(r, 3, T0, B, "berry", 30);
        mint(r, 5, T0, B, "listed", 30);
        Tx sell;
        sell.in(B).op(p_sell(5, 0, "listed"));
        fold(r, 7, T0, sell);
        Tx t;
        // Input 0 has type 1. After a swap, berry goes to A with owner_type 1 and apple to B with
        // type 0, so the type follows the receiving input.
        t.in(A, 1);
        if (c.b_attributed)
            t.in(B);
        else
            t.in_unattributed();
        t.op(p_trade(c.ia, c.ib, c.names));
        fold(r, 8, T0, t);
        EXPECT_EQ(row(r, "apple")->owner == B, c.swaps) << c.what;
        EXPECT_EQ(row(r, "berry")->owner == A, c.swaps) << c.what;
        if (c.swaps) {
            EXPECT_EQ(row(r, "apple")->owner_type, 0);
            EXPECT_EQ(row(r, "berry")->owner_type, 1);
            EXPECT_EQ(sm_last_mutation(r, A), 8);
            EXPECT_EQ(sm_last_mutation(r, B), 8);
        }
    }
}

TEST(Market, ListedNameCannotBeClaimedOver) {
    RegPtr r(fresh());
    const Hash160 X = H(0x11), Y = H(0x22);
    // The first argument of each commitment is repeated in the matching p_claim. Y commits at
    // height 10, before X at height 11.
    auto cy = commitment(2, "prize", Y), cx = commitment(1, "prize", X);
    Tx y, x;
    y.in(Y).op(p_commit(cy.data()));
    x.in(X).op(p_commit(cx.data()));
    block(r, 10, T0, kRate, {&y});
    block(r, 11, T0, kRate, {&x});
    // X claims with the later commitment and lists at once; Y's earlier
    // commitment would displace an OWNED name, but not a listed one.
    Tx claim_sell, late;
    claim_sell.in(X).op(p_claim(1, "prize"), 30).op(p_sell(5, 0, "prize"));
    late.in(Y).op(p_claim(2, "prize"), 30);
    // Within block 12, X's claim and sell are applied before Y's claim. By the time Y's earlier
    // commitment is considered, the name is already LISTED.
    block(r, 12, T0, kRate, {&claim_sell, &late});
    EXPECT_EQ(row(r, "prize")->owner, X);
    EXPECT_EQ(row(r, "prize")->st, LISTED);
}
