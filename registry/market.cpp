// The name market: public listings with reserve and settle, offers to one
// buyer, and two-party trades. Payments are ordinary outputs of the same
// transaction; the registry only finds one of the exact value and marks it.
//
// Prices are carried as unsigned 64-bit values and kept bit for bit in the
// signed row field; everything derived from a price is computed from the
// unsigned reading in 128-bit arithmetic, so no input can wrap a sum.
#include "registry/registry_internal.h"

using namespace smi;

namespace {

unsigned __int128 price_u(const NameRow* n) {
    return static_cast<uint64_t>(n->price);
}

// A required payment that no 64-bit output value can equal matches nothing.
int consume_wide(Registry* r, SmTxCtx* c, const Hash160& hash, uint8_t type, __int128 value) {
    if (value < INT64_MIN || value > INT64_MAX) return 0;
    return sm_consume_output(r, c, hash, type, static_cast<int64_t>(value));
}

// Market fields are only ever changed with the row out of its holder list,
// since the holder is read from them.
void enter_market(Registry* r, uint32_t pos, uint32_t st, const SmTxCtx* c) {
    holder_unlink(r, pos);
    NameRow* n = &r->names[pos];
    clear_market(n);
    n->st = st;
    n->seller = c->actor;
    n->seller_type = c->actor_type;
    holder_link(r, pos);
}

void finish_sale(Registry* r, uint32_t pos, const SmTxCtx* c) {
    NameRow* n = &r->names[pos];
    Hash160 seller = n->seller;
    holder_unlink(r, pos);
    n->owner = c->actor;
    n->owner_type = c->actor_type;
    clear_market(n);
    holder_link(r, pos);
    rekey(r, pos);
    bump_mark(r, c->actor, c->height);
    bump_mark(r, seller, c->height);
}

int64_t lookup(Registry* r, const Carrier* k) {
    if (!sm_name_valid(k->name, k->name_len)) return -1;
    return find_name(r, k->name, k->name_len);
}

}  // namespace

int sm_consume_output(Registry*, SmTxCtx* c, const Hash160& hash, uint8_t type, int64_t value) {
    const RegistryPayee* p = sm_tx_payees(c->tx);
    int64_t best = -1;
    for (uint32_t i = 0; i < c->tx->n_payees; i++) {
        if (c->consumed[i]) continue;
        if (p[i].value != value || p[i].type != type || !hash_eq(p[i].hash, hash)) continue;
        if (best < 0 || p[i].out_index < p[best].out_index) best = i;
    }
    if (best < 0) return 0;
    c->consumed[best] = 1;
    return 1;
}

void sm_op_sell(Registry* r, SmTxCtx* c, const Carrier* k) {
    sync(r);
    if (k->price < SM_MIN_LIST_PRICE) return;
    int64_t at = lookup(r, k);
    if (at < 0) return;
    uint32_t pos = static_cast<uint32_t>(at);
    NameRow* n = &r->names[pos];
    if (n->st != OWNED || !hash_eq(n->owner, c->actor)) return;
    int64_t dur = k->duration ? static_cast<int64_t>(k->duration) : SM_MIN_LIST_DURATION;
    if (dur < SM_MIN_LIST_DURATION) return;
    if (static_cast<__int128>(c->now) + dur + REORG_BUFFER > n->lease_expiry) return;
    enter_market(r, pos, LISTED, c);
    n->price = static_cast<int64_t>(k->price);
    n->offer_expiry = c->now + dur;  // below the lease by the check above
    rekey(r, pos);
}

void sm_op_sell_to(Registry* r, SmTxCtx* c, const Carrier* k) {
    sync(r);
    if (k->price == 0) return;
    int64_t at = lookup(r, k);
    if (at < 0) return;
    uint32_t pos = static_cast<uint32_t>(at);
    NameRow* n = &r->names[pos];
    if (n->st != OWNED || !hash_eq(n->owner, c->actor)) return;
    if (static_cast<__int128>(c->now) + SM_OFFER_MIN_LEASE > n->lease_expiry) return;
    enter_market(r, pos, OFFERED, c);
    n->buyer = k->target;
    n->price = static_cast<int64_t>(k->price);
    n->offer_expiry = c->now + SM_OFFER_SECONDS;
    rekey(r, pos);
}

void sm_op_reserve(Registry* r, SmTxCtx* c, const Carrier* k) {
    sync(r);
    int64_t at = lookup(r, k);
    if (at < 0) return;
    uint32_t pos = static_cast<uint32_t>(at);
    NameRow* n = &r->names[pos];
    if (n->st != LISTED) return;
    unsigned __int128 d = price_u(n) * 50 / 10000;
    int64_t deposit = d < 1 ? 1 : static_cast<int64_t>(d);  // at most 2^64 / 200
    if (c->amount < deposit) return;
    if (!sm_consume_output(r, c, n->seller, n->seller_type, deposit)) return;
    n->st = RESERVED;  // holder stays the seller
    n->buyer = c->actor;
    n->burn_leg = deposit;
    n->pay_leg = deposit;
    __int128 until = static_cast<__int128>(c->now) + SM_RESERVE_SECONDS;
    n->reserve_expiry = until < n->offer_expiry ? static_cast<int64_t>(until) : n->offer_expiry;
    rekey(r, pos);
}

void sm_op_settle(Registry* r, SmTxCtx* c, const Carrier* k) {
    sync(r);
    int64_t at = lookup(r, k);
    if (at < 0) return;
    uint32_t pos = static_cast<uint32_t>(at);
    NameRow* n = &r->names[pos];
    if (n->st != RESERVED || !hash_eq(n->buyer, c->actor) || !(c->now < n->reserve_expiry)) return;
    __int128 rest = static_cast<__int128>(price_u(n)) - n->pay_leg - n->burn_leg;
    if (!consume_wide(r, c, n->seller, n->seller_type, rest)) return;
    finish_sale(r, pos, c);
}

void sm_op_pay(Registry* r, SmTxCtx* c, const Carrier* k) {
    sync(r);
    int64_t at = lookup(r, k);
    if (at < 0) return;
    uint32_t pos = static_cast<uint32_t>(at);
    NameRow* n = &r->names[pos];
    if (n->st != OFFERED || !hash_eq(n->buyer, c->actor) || !(c->now < n->offer_expiry)) return;
    if (!consume_wide(r, c, n->seller, n->seller_type, static_cast<__int128>(price_u(n)))) return;
    finish_sale(r, pos, c);
}

void sm_op_trade(Registry* r, SmTxCtx* c, const Carrier* k) {
    sync(r);
    const RegistryTx* tx = c->tx;
    const RegistryTxInput* in = sm_tx_inputs(tx);
    uint8_t a = k->trade_a, b = k->trade_b;
    if (a == b || a >= tx->n_inputs || b >= tx->n_inputs) return;
    if (!in[a].attributed || !in[b].attributed) return;
    if (!sm_name_valid(k->name, k->name_len) || !sm_name_valid(k->name2, k->name2_len)) return;
    if (name_cmp(k->name, k->name_len, k->name2, k->name2_len) == 0) return;
    int64_t pa = find_name(r, k->name, k->name_len);
    int64_t pb = find_name(r, k->name2, k->name2_len);
    if (pa < 0 || pb < 0) return;
    const NameRow* na = &r->names[pa];
    const NameRow* nb = &r->names[pb];
    if (na->st != OWNED || nb->st != OWNED) return;
    if (!hash_eq(na->owner, in[a].owner) || !hash_eq(nb->owner, in[b].owner)) return;
    uint32_t ua = static_cast<uint32_t>(pa), ub = static_cast<uint32_t>(pb);
    holder_unlink(r, ua);
    holder_unlink(r, ub);
    r->names[ua].owner = in[b].owner;
    r->names[ua].owner_type = in[b].owner_type;
    r->names[ub].owner = in[a].owner;
    r->names[ub].owner_type = in[a].owner_type;
    holder_link(r, ua);
    holder_link(r, ub);
    bump_mark(r, in[a].owner, c->height);
    bump_mark(r, in[b].owner, c->height);
}
