// Zone store admission: every refusal, every acceptance path, replacement,
// tombstones, clears, budgets, delegation and ownership changes.
#include <functional>

#include "zone_fixture.h"

using namespace zt;

namespace {

const Bytes kIp = {192, 0, 2, 1};

// One table row: setup runs on a fresh Env, op builds the bytes whose admission is checked against
// want and msg, and after, when set, inspects the store once admit has returned.
struct AdmitCase {
    const char* what;
    std::function<void(Env&)> setup;  // operations admitted first
    std::function<Bytes(Env&)> op;    // the operation under test
    // Expected SP_* code from e.admit for the op.
    int want;
    const char* msg;                  // "" for none
    bool changes_store;               // false: a refusal must leave the store as it was
    // Null for rows that only check the result code and the message.
    std::function<void(Env&)> after = nullptr;
};

// Setup for rows that start from an empty store.
void none(Env&) {}

// Rows of 600 bytes under "alpha" anchored at `anchor`, keys k0, k1, ...
void fill(Env& e, int count, uint32_t anchor, const char* prefix = "k") {
    // Twelve rows at 600 bytes come to 7200 bytes, the base the budget rows build on.
    for (int i = 0; i < count; i++) {
        const std::string label = prefix + std::to_string(i);
        e.must(sized_put(e.A, "alpha", label.c_str(), anchor, 600));
    }
}

// D signs the put and cert_signer vouches for D with the given scope and expiry. The put always
// targets www type 1 in alpha, so only the cert varies between rows.
Bytes delegated_put(Env& e, uint64_t scope, uint32_t expiry, uint32_t anchor, const Key& cert_signer) {
    const Bytes cert = p2pkh_cert(cert_signer, "alpha", e.D, scope, expiry);
    return op(e.D, ZONE_OP_PUT, "alpha", rkey("www", 1), rvalue(300, kIp), anchor, ZONE_CERT_KEY, cert);
}

// Signers are indices into e.ms. The row with {1, 0} is refused and the row with {0, 2} is
// admitted, so the order in the list matters.
Bytes multisig_put(Env& e, std::initializer_list<int> signers) {
    const Bytes cert = e.ms.cert(signers, "multi", e.D, 1000);
    return op(e.D, ZONE_OP_PUT, "multi", rkey("", 1), rvalue(300, kIp), 50, ZONE_CERT_MULTISIG, cert);
}

const AdmitCase kCases[] = {
    // ---- refusals before any write ----
    {"malformed", none, [](Env&) { return Bytes(10, 0xA1); }, SP_REFUSED, "malformed op", false},
    {"invalid name", none,
     [](Env& e) {
         // Only the upper-case name is wrong: anchor 5 comes with its own matching hash, so the
         // refusal can only come from the name check.
         Raw r;
         r.name = "Alpha";
         r.anchor = 5;
         r.hash = anchor_hash(5);
         return raw(r, &e.A);
     },
     SP_REFUSED, "invalid name (§3.1)", false},
    {"unowned", none, [](Env& e) { return clear(e.A, "gone", 5); }, SP_REFUSED, "name unowned", false},
    {"already held put", [](Env& e) { e.must(put(e.A, "alpha", "www", 1, kIp, 10)); },
     [](Env& e) { return put(e.A, "alpha", "www", 1, kIp, 10); }, SP_HELD, "", false},
    {"already held clear", [](Env& e) { e.must(clear(e.A, "alpha", 20)); },
     [](Env& e) { return clear(e.A, "alpha", 20); }, SP_HELD, "", false},
    {"signer not owner", none, [](Env& e) { return put(e.B, "alpha", "www", 1, kIp, 10); },
     SP_REFUSED, "signer is not the owner", false},
    {"high-S", none,
     [](Env& e) {
         // The op ends in a 64-byte signature, r then s. flip_s rewrites the s half, and the row
         // expects the high-S refusal rather than "signature invalid".
         Bytes o = put(e.A, "alpha", "www", 1, kIp, 10);
         flip_s(o.data() + o.size() - 64);
         return o;
     },
     SP_REFUSED, "high-S signature", false},
    {"bad signature", none,
     [](Env& e) {
         // Offset size - 60 lands four bytes into r, so the signature value itself is corrupted
         // rather than its form.
         Bytes o = put(e.A, "alpha", "www", 1, kIp, 10);
         o[o.size() - 60] ^= 0x01;  // inside r
         return o;
     },
     SP_REFUSED, "signature invalid", false},
    {"cert lacks scope", none, [](Env& e) { return delegated_put(e, 0x01, 1000, 10, e.A); },
     SP_REFUSED, "cert lacks scope", false},
    {"cert expired at anchor", none, [](Env& e) { return delegated_put(e, ZONE_SCOPE_BIT, 10, 10, e.A); },
     SP_REFUSED, "delegation cert invalid", false},
    {"cert from non-owner", none, [](Env& e) { return delegated_put(e, ZONE_SCOPE_BIT, 1000, 10, e.B); },
     SP_REFUSED, "delegation cert invalid", false},
    {"multisig cert reversed", none, [](Env& e) { return multisig_put(e, {1, 0}); }, SP_REFUSED,
     "delegation cert invalid", false},
    {"anchor ahead of tip", none, [](Env& e) { return put(e.A, "alpha", "www", 1, kIp, 101); },
     SP_AHEAD, "anchor ahead of tip", false},
    {"anchor hash off chain", none,
     [](Env& e) {
         // Anchor 50 is below the tip and every field is valid, but the hash belongs to height 49,
         // so only the chain check can refuse it.
         Raw r;
         r.type = ZONE_OP_PUT;
         r.name = "alpha";
         r.key = rkey("www", 1);
         r.value = rvalue(300, kIp);
         r.anchor = 50;
         r.hash = anchor_hash(49);
         return raw(r, &e.A);
     },
     SP_REFUSED, "anchor hash not on our chain", false},

    // ---- acceptance and replacement ----
    {"first put", none, [](Env& e) { return put(e.A, "alpha", "www", 1, kIp, 0); }, SP_ADMITTED, "", true,
     [](Env& e) {
         // Anchor 0 leaves the floor at 0. The running sum must equal the fixture's own count, and
         // the hook fires once, for alpha.
         EXPECT_EQ(sp_state_floor(e.st, "alpha"), 0u);
         EXPECT_EQ(sp_state_sum(e.st, "alpha"), e.held("alpha"));
         uint8_t owner[20];
         ASSERT_TRUE(sp_state_owner(e.st, "alpha", owner));
         EXPECT_EQ(0, std::memcmp(owner, e.A.h160, 20));
         EXPECT_EQ(e.hooks, std::vector<std::string>{"alpha"});
     }},
    {"replace with higher anchor", [](Env& e) { e.must(put(e.A, "alpha", "www", 1, kIp, 10)); },
     [](Env& e) { return put(e.A, "alpha", "www", 1, Bytes(40, 1), 11); }, SP_ADMITTED, "", true,
     [](Env& e) {
         // Rebuilding the op must give identical bytes for this comparison to hold. The sum
         // becomes this op's size alone, because it replaced the anchor-10 row.
         const Bytes now = put(e.A, "alpha", "www", 1, Bytes(40, 1), 11);
         EXPECT_EQ(sp_state_sum(e.st, "alpha"), static_cast<int64_t>(now.size()));
         Bytes got;
         ASSERT_TRUE(sp_state_get(e.st, "alpha", rkey("www", 1).data(), 5, &got));
         EXPECT_EQ(got, now);
     }},
    {"same anchor for a key", [](Env& e) { e.must(put(e.A, "alpha", "www", 1, kIp, 10)); },
     [](Env& e) { return put(e.A, "alpha", "www", 1, Bytes(16, 2), 10); }, SP_REFUSED,
     "anchor does not raise the key (rate limit)", false},
    {"del leaves a tombstone", [](Env& e) { e.must(put(e.A, "alpha", "www", 1, kIp, 10)); },
     [](Env& e) { return del(e.A, "alpha", "www", 1, 12); }, SP_ADMITTED, "", true,
     [](Env& e) {
         // The delete at 12 stays as a DEL row. A put at 10 is then refused because it does not
         // raise the key past the tombstone, and the tombstone's bytes still count in the sum.
         EXPECT_EQ(e.row_op("alpha", "www", 1), ZONE_OP_DEL);
         std::string m;
         EXPECT_EQ(e.admit(put(e.A, "alpha", "www", 1, kIp, 10), &m), SP_REFUSED);
         EXPECT_EQ(m, "anchor does not raise the key (rate limit)");
         EXPECT_EQ(sp_state_sum(e.st, "alpha"), e.held("alpha"));
     }},
    {"delegate with single-key cert", none,
     [](Env& e) { return delegated_put(e, ZONE_SCOPE_BIT | 1, 1000, 10, e.A); }, SP_ADMITTED, "", true},
    {"delegate with multisig cert", none, [](Env& e) { return multisig_put(e, {0, 2}); }, SP_ADMITTED, "",
     true},

    // ---- clears and floors ----
    {"clear keeps rows at its height",
     [](Env& e) {
         // These rows sit on either side of the clear height: old at 59 must go, and new at 60
         // must stay.
         e.must(put(e.A, "alpha", "old", 1, kIp, 59));
         e.must(put(e.A, "alpha", "new", 1, kIp, 60));
     },
     [](Env& e) { return clear(e.A, "alpha", 60); }, SP_ADMITTED, "", true,
     [](Env& e) {
         // A row op of 0 means the row is gone.
         EXPECT_EQ(e.row_op("alpha", "old", 1), 0);
         EXPECT_EQ(e.row_op("alpha", "new", 1), ZONE_OP_PUT);
         EXPECT_EQ(sp_state_floor(e.st, "alpha"), 60u);
         EXPECT_EQ(sp_state_sum(e.st, "alpha"), e.held("alpha"));
         std::string m;
         // With floor 60, anchor 59 is refused and anchor 60 is admitted, so the floor is
         // inclusive.
         EXPECT_EQ(e.admit(put(e.A, "alpha", "x", 1, kIp, 59), &m), SP_REFUSED);
         EXPECT_EQ(m, "anchor below floor");
         EXPECT_EQ(e.admit(put(e.A, "alpha", "x", 1, kIp, 60), &m), SP_ADMITTED) << m;
         // Another clear at the same height (signed differently) is not newer.
         const Bytes cert = p2pkh_cert(e.A, "alpha", e.D, ZONE_SCOPE_BIT, 1000);
         // This clear has the same height, 60, as the held clear, so it is refused even though its
         // bytes differ.
         EXPECT_EQ(e.admit(op(e.D, ZONE_OP_CLEAR, "alpha", {}, {}, 60, ZONE_CERT_KEY, cert), &m), SP_REFUSED);
         EXPECT_EQ(m, "clear at or below floor");
     }},
    {"older clear after a newer one", [](Env& e) { e.must(clear(e.A, "alpha", 60)); },
     [](Env& e) { return clear(e.A, "alpha", 59); }, SP_REFUSED, "clear at or below floor", false},
    {"put below floor", [](Env& e) { e.must(clear(e.A, "alpha", 60)); },
     [](Env& e) { return put(e.A, "alpha", "www", 1, kIp, 59); }, SP_REFUSED, "anchor below floor", false},

    // ---- per-name budget ----
    {"fill to exactly the budget",
     [](Env& e) {
         // 7200 bytes of k rows plus 392 gives 7592. The 600-byte edge put then brings the total
         // to exactly 8192 and is admitted.
         fill(e, 12, 10);
         e.must(sized_put(e.A, "alpha", "last", 10, 392));
     },
     [](Env& e) { return sized_put(e.A, "alpha", "edge", 10, 600); }, SP_ADMITTED, "", true,
     [](Env& e) {
         // Both the store's running sum and the fixture's own count must land on 8192.
         EXPECT_EQ(sp_state_sum(e.st, "alpha"), 8192);
         EXPECT_EQ(e.held("alpha"), 8192);
     }},
    {"one byte over the budget",
     [](Env& e) {
         // 7200 plus 393 is 7593, and adding 600 would make 8193, one byte past the limit the
         // previous row reached.
         fill(e, 12, 10);
         e.must(sized_put(e.A, "alpha", "last", 10, 393));
     },
     [](Env& e) { return sized_put(e.A, "alpha", "edge", 10, 600); }, SP_REFUSED, "per-name budget", false},
    {"replacement counts only the growth",
     [](Env& e) {
         // Thirteen rows at 600 plus 392 already fill 8192. Replacing k0's 600 bytes with 400 at a
         // higher anchor is still admitted, and the sum falls by 200.
         fill(e, 13, 10);
         e.must(sized_put(e.A, "alpha", "last", 10, 392));
     },
     [](Env& e) { return sized_put(e.A, "alpha", "k0", 11, 400); }, SP_ADMITTED, "", true,
     [](Env& e) { EXPECT_EQ(sp_state_sum(e.st, "alpha"), 8192 - 200); }},
    {"clear over budget drops older rows and keeps the total true",
     [](Env& e) {
         // 151 + 13 × 600 + 241 = 8192. Only old sits below anchor 60, so a clear at 60 frees its
         // 151 bytes and no more.
         e.must(sized_put(e.A, "alpha", "old", 10, 151));
         fill(e, 13, 60);
         e.must(sized_put(e.A, "alpha", "tail", 60, 241));
         ASSERT_EQ(sp_state_sum(e.st, "alpha"), 8192);
     },
     [](Env& e) {
         // A delegated clear is long enough not to fit beside the newer rows.
         const Bytes cert = p2pkh_cert(e.A, "alpha", e.D, ZONE_SCOPE_BIT, 1000);
         // The cert makes this clear longer than the 151 bytes the dropped row frees, so it cannot
         // fit.
         return op(e.D, ZONE_OP_CLEAR, "alpha", {}, {}, 60, ZONE_CERT_KEY, cert);
     },
     SP_REFUSED, "per-name budget", true,
     [](Env& e) {
         // The refusal still changed the store: old was dropped, the sum fell by 151 and matches
         // the fixture, and the hook fired for alpha.
         EXPECT_EQ(e.row_op("alpha", "old", 1), 0);
         EXPECT_EQ(sp_state_sum(e.st, "alpha"), 8192 - 151);
         EXPECT_EQ(sp_state_sum(e.st, "alpha"), e.held("alpha"));
         EXPECT_EQ(e.hooks.back(), "alpha");
         // The space the dropped row left is usable again.
         std::string m;
         // A 151-byte put at anchor 61 fits exactly into the freed space and sits above the floor.
         EXPECT_EQ(e.admit(sized_put(e.A, "alpha", "fit", 61, 151), &m), SP_ADMITTED) << m;
     }},

    // ---- ownership change ----
    {"new owner resets the name even when refused",
     [](Env& e) {
         // A holds a row and a clear at 5, then ownership of alpha moves to B.
         e.must(put(e.A, "alpha", "www", 1, kIp, 10));
         e.must(clear(e.A, "alpha", 5));
         e.set_owners({{"alpha", e.B.h160}});
     },
     [](Env& e) { return put(e.B, "alpha", "www", 1, kIp, 50); }, SP_REFUSED, "anchor below floor", true,
     [](Env& e) {
         // B's put was refused, yet the name was reset: A's row and clear are gone, the owner is
         // B, the floor comes from the tip and the sum is 0.
         EXPECT_EQ(e.row_op("alpha", "www", 1), 0);
         EXPECT_FALSE(sp_state_clear_get(e.st, "alpha", nullptr));
         uint8_t owner[20];
         ASSERT_TRUE(sp_state_owner(e.st, "alpha", owner));
         EXPECT_EQ(0, std::memcmp(owner, e.B.h160, 20));
         EXPECT_EQ(sp_state_floor(e.st, "alpha"), 94u);  // tip 100 - 6
         EXPECT_EQ(sp_state_sum(e.st, "alpha"), 0);
         EXPECT_EQ(e.hooks.back(), "alpha");
         std::string m;
         // A put at the new floor, 94, is admitted, so the refusal above came only from anchor 50
         // being below it.
         EXPECT_EQ(e.admit(put(e.B, "alpha", "www", 1, kIp, 94), &m), SP_ADMITTED) << m;
     }},
};

}  // namespace

TEST(ZoneStore, Admission) {
    // Each row gets its own Env, so no case sees another's writes.
    for (const AdmitCase& c : kCases) {
        SCOPED_TRACE(c.what);
        Env e;
        c.setup(e);
        // An ASSERT failing in setup only ends that lambda. Skipping the row avoids testing
        // admission against a half-built store.
        if (::testing::Test::HasFatalFailure()) continue;
        const Bytes o = c.op(e);
        const std::string before = e.dump();
        // Setup's hook calls are dropped, so the emptiness check below sees only this admission.
        e.hooks.clear();
        std::string msg;
        EXPECT_EQ(e.admit(o, &msg), c.want);
        EXPECT_EQ(msg, c.msg);
        // Rows marked as not changing the store must leave the dump identical and fire no hook.
        if (!c.changes_store) {
            EXPECT_EQ(e.dump(), before);
            EXPECT_TRUE(e.hooks.empty());
        }
        // after also runs for refusals, where it checks the side effects that changes_store
        // allows.
        if (c.after) c.after(e);
    }
}

TEST(ZoneStore, MessageBufferIsTruncatedNotOverrun) {
    Env e;
    // B signs for a name owned by A, so the message is "signer is not the owner".
    const Bytes o = put(e.B, "alpha", "www", 1, kIp, 10);
    char small[8];
    std::memset(small, 'x', sizeof small);
    // A length of 7 leaves room for six characters plus the terminator, which gives "signer".
    // small[7] lies past that length and must keep its 'x'.
    EXPECT_EQ(sp_state_admit(e.st, &e.view, ZONE_BUDGET, ZONE_SCOPE_BIT, o.data(), o.size(), small, 7),
              SP_REFUSED);
    EXPECT_STREQ(small, "signer");
    EXPECT_EQ(small[7], 'x');
    // With no buffer and length 0, the call must still return the result code.
    EXPECT_EQ(sp_state_admit(e.st, &e.view, ZONE_BUDGET, ZONE_SCOPE_BIT, o.data(), o.size(), nullptr, 0),
              SP_REFUSED);
}

TEST(ZoneStore, BatchKeepsNeighboursOfARefusal) {
    Env e;
    const Bytes a = put(e.A, "alpha", "www", 1, kIp, 10);
    // b has the same key and anchor 10 as a, so it is refused inside the batch.
    const Bytes b = put(e.A, "alpha", "www", 1, Bytes(16, 1), 10);  // does not raise the key
    const Bytes c = put(e.B, "beta", "", 1, kIp, 10);
    ASSERT_TRUE(sp_state_batch_begin(e.st));
    // A second begin fails while a batch is open.
    EXPECT_FALSE(sp_state_batch_begin(e.st));
    EXPECT_EQ(e.admit(a), SP_ADMITTED);
    EXPECT_EQ(e.admit(b), SP_REFUSED);
    EXPECT_EQ(e.admit(c), SP_ADMITTED);
    // beta is a new name admitted in the open batch, and it is absent from the dump until the
    // batch ends.
    EXPECT_EQ(e.dump().find("beta"), std::string::npos);  // not visible before the commit
    EXPECT_TRUE(sp_state_batch_end(e.st));
    // Ending with no batch open still returns true.
    EXPECT_TRUE(sp_state_batch_end(e.st));  // no batch open
    // The refusal of b neither undid a nor kept c out, and the hooks report alpha then beta.
    EXPECT_EQ(e.hooks, (std::vector<std::string>{"alpha", "beta"}));
    Bytes got;
    ASSERT_TRUE(sp_state_get(e.st, "alpha", rkey("www", 1).data(), 5, &got));
    EXPECT_EQ(got, a);
    EXPECT_TRUE(sp_state_get(e.st, "beta", rkey("", 1).data(), 2, &got));
}

TEST(ZoneStore, ListingAndDropping) {
    Env e;
    // Names are admitted out of order so the listing can show its sorting.
    e.set_owners({{"alpha", e.A.h160}, {"beta", e.B.h160}, {"gamma", e.A.h160}, {"delta", e.A.h160}});
    for (const char* n : {"gamma", "alpha", "delta"}) e.must(put(e.A, n, "", 1, kIp, 10));
    e.must(put(e.B, "beta", "", 1, kIp, 10));
    std::vector<std::string> seen;
    auto collect = [](void* u, const char* n) {
        static_cast<std::vector<std::string>*>(u)->push_back(n);
        return true;
    };
    // All four names come back in byte order, and the return value counts them.
    EXPECT_EQ(sp_state_names(e.st, collect, &seen), 4);
    EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "beta", "delta", "gamma"}));
    seen.clear();
    // The cursor itself is excluded: after alpha with a limit of 2, the callback sees beta and
    // delta.
    EXPECT_EQ(sp_state_names_after(e.st, "alpha", 2, collect, &seen), 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"beta", "delta"}));
    seen.clear();
    auto first_only = [](void* u, const char* n) {
        static_cast<std::vector<std::string>*>(u)->push_back(n);
        return false;
    };
    // A null cursor starts at the first name, and a callback returning false stops after one name.
    EXPECT_EQ(sp_state_names_after(e.st, nullptr, 10, first_only, &seen), 1);
    // A limit of 0 visits nothing.
    EXPECT_EQ(sp_state_names_after(e.st, "", 0, collect, &seen), 0);
    e.hooks.clear();
    // Dropping a name fires its hook, zeroes its sum and removes it from the dump.
    sp_state_drop_name(e.st, "beta");
    EXPECT_EQ(e.hooks, std::vector<std::string>{"beta"});
    EXPECT_EQ(sp_state_sum(e.st, "beta"), 0);
    EXPECT_EQ(e.dump().find("beta"), std::string::npos);
}

TEST(ZoneStore, EpochFloor) {
    struct Fake {
        uint32_t tip;
        int64_t epoch;
    };
    const struct {
        uint32_t tip;
        int64_t epoch;  // -2: the view has no epoch question
        uint32_t a81_from;
        uint32_t want;
    } cases[] = {
        {100, -2, 50, 94}, {100, 90, 80, 83}, {100, 90, 0, 94},  {100, 90, 91, 94},
        {100, 5, 1, 0},    {100, 7, 1, 0},    {100, 8, 1, 1},    {100, -1, 1, 94},
        {3, -2, 0, 0},     {100, 101, 1, 94}, {100, 99, 1, 92},
    };
    // Without an epoch callback the rows expect tip - 6, so 100 gives 94 and 3 gives 0 rather than
    // wrapping. With an epoch e no higher than the tip and a81_from between 1 and e, they expect e
    // - 7 floored at 0: 90 gives 83, 99 gives 92, 8 gives 1, and 7 or 5 give 0. An a81_from of 0
    // or above e, an epoch of -1, or an epoch past the tip falls back to tip - 6.
    for (const auto& c : cases) {
        Fake f{c.tip, c.epoch};
        ChainView v;
        v.ctx = &f;
        v.tip = [](void* ctx) { return static_cast<Fake*>(ctx)->tip; };
        // The -2 rows leave epoch unset to model a view with no epoch to ask.
        if (c.epoch != -2) v.epoch = [](void* ctx, const char*) { return static_cast<Fake*>(ctx)->epoch; };
        v.a81_from = c.a81_from;
        EXPECT_EQ(sp_state_epoch_floor(&v, "alpha"), c.want)
            << "tip " << c.tip << " epoch " << c.epoch << " a81_from " << c.a81_from;
    }
}

TEST(ZoneStore, OpenFailureAndCloseHook) {
    TempDir d;
    // A path whose directories do not exist makes open return null.
    EXPECT_EQ(sp_state_open(d.file("missing/dir/zone.db").c_str()), nullptr);
    ZoneStore* s = sp_state_open(d.file("z.db").c_str());
    ASSERT_NE(s, nullptr);
    std::vector<std::string> calls;
    // A null name is recorded as "<null>" so the check can tell it from an empty name.
    sp_state_set_change_hook(s, [](void* u, const char* n) {
        static_cast<std::vector<std::string>*>(u)->push_back(n ? n : "<null>");
    }, &calls);
    EXPECT_GE(sp_state_data_version(s), 0);
    sp_state_close(s);
    // Closing fires the hook exactly once, with an empty name rather than null.
    EXPECT_EQ(calls, std::vector<std::string>{""});
}
