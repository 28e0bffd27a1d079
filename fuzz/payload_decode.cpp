// Fuzzes payload decoding, then folds whatever decodes into a small registry
// holding names in every state, so crafted fields (prices, durations, guard
// heights, bitmaps, input indexes) reach the operations as well.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "chain/hash.h"
#include "registry/registry.h"

namespace {

const uint8_t kMagic[2] = {'H', 'V'};
const uint8_t kOther[2] = {'O', 'B'};
constexpr int64_t kNow = 1600000000;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

Hash160 owner(uint8_t b) {
    Hash160 h;
    h.fill(b);
    return h;
}

NameRow* put(Registry* r, const char* name, uint32_t st) {
    NameRow* n = sm_add_name(r, name, std::strlen(name));
    n->owner = owner(0xA1);
    n->lease_expiry = kNow + 50 * SM_DAY;
    n->st = st;
    if (st != OWNED) {
        n->seller = n->owner;
        n->price = 1000000;
        n->offer_expiry = kNow + 20000;
        n->buyer = owner(0xA1);
    }
    if (st == RESERVED) {
        n->burn_leg = n->pay_leg = 5000;
        n->reserve_expiry = kNow + 18000;
    }
    return n;
}

void fold(const Carrier& c, size_t size) {
    Registry* r = sm_new(0);
    r->magic[0] = kMagic[0];
    r->magic[1] = kMagic[1];
    sm_begin_block(r, 100, kNow, 28);
    put(r, "alpha", OWNED);
    put(r, "beta", LISTED);
    put(r, "gamma", OFFERED);
    put(r, "delta", RESERVED);
    NameRow* other = put(r, "omega", OWNED);
    other->owner = owner(0xB2);
    // A live commitment for a claim of "alpha2" by the first input.
    uint8_t pre[32 + 6 + 20];
    std::memset(pre, 0x42, 32);
    std::memcpy(pre + 32, "alpha2", 6);
    std::memcpy(pre + 38, owner(0xA1).data(), 20);
    uint8_t cm[32];
    sha256(pre, sizeof pre, cm);
    sm_commit_add(r, cm, 99, 0, kNow);

    RegistryTx tx;
    RegistryTxInput* a = sm_tx_input(&tx);
    a->attributed = 1;
    a->owner = owner(0xA1);
    RegistryTxInput* b = sm_tx_input(&tx);
    b->attributed = 1;
    b->owner = owner(0xB2);
    b->owner_type = 1;
    const int64_t amounts[4] = {0, 5000, INT64_MAX, -1};
    for (int k = 0; k < 2; k++) {
        Carrier* slot = sm_tx_carrier(&tx);
        *slot = c;
        slot->amount = amounts[(size + k) % 4];
        slot->out_index = static_cast<uint32_t>(k);
    }
    const int64_t values[4] = {5000, 990000, 1000000, INT64_MIN};
    for (int k = 0; k < 4; k++) {
        RegistryPayee* p = sm_tx_out(&tx);
        p->hash = owner(0xA1);
        p->value = values[k];
        p->out_index = static_cast<uint32_t>(2 + k);
    }
    sm_apply_tx(r, &tx);
    check(sm_debug_verify(r) == 1);
    // Later blocks run the expiries over whatever the operation left.
    sm_begin_block(r, 101, kNow + 20000, 28);
    sm_begin_block(r, 102, kNow + 400 * SM_DAY, 28);
    check(r->n_names == 0);
    check(sm_debug_verify(r) == 1);
    sm_free(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Carrier c, again;
    int ok = sm_decode_payload(data, size, kMagic, &c);
    check(ok == (c.ignore ? 0 : 1));
    if (ok) {
        check(size >= 4 && size <= SM_PAYLOAD_MAX);
        check(c.op >= 1 && c.op <= 15);
        check(c.bitmap_len <= SM_BITMAP_MAX);
        if (c.name_len) check(sm_name_valid(c.name, c.name_len) == 1);
        if (c.op == SM_OP_TRADE) check(sm_name_valid(c.name2, c.name2_len) == 1);
        // Decoding is a pure function of the bytes.
        check(sm_decode_payload(data, size, kMagic, &again) == 1);
        check(std::memcmp(&c, &again, sizeof c) == 0);
        // The same bytes never decode under the other coin's magic.
        check(sm_decode_payload(data, size, kOther, &again) == 0);
        fold(c, size);
    }
    return 0;
}
