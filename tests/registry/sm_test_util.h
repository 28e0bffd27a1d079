// Builders for registry tests: payload bytes, hand-made transactions and a
// small block driver. Transactions are built directly (no signatures): an
// input is simply marked as attributed to an owner.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "chain/hash.h"
#include "registry/registry.h"

namespace smt {

inline const uint8_t kMagic[2] = {'H', 'V'};

inline Hash160 H(uint8_t b) {
    Hash160 h;
    h.fill(b);
    return h;
}

using Bytes = std::vector<uint8_t>;

inline void put_le(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put(Bytes& b, const void* p, size_t n) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    b.insert(b.end(), q, q + n);
}
inline void put(Bytes& b, const std::string& s) { put(b, s.data(), s.size()); }

inline Bytes head(uint8_t op) { return Bytes{0xFF, kMagic[0], kMagic[1], op}; }

inline Bytes p_name(uint8_t op, const std::string& name) {
    Bytes b = head(op);
    put(b, name);
    return b;
}
inline Bytes p_transfername(const Hash160& to, const std::string& name) {
    Bytes b = head(SM_OP_TRANSFERNAME);
    put(b, to.data(), 20);
    put(b, name);
    return b;
}
inline Bytes p_commit(const uint8_t c[32]) {
    Bytes b = head(SM_OP_COMMIT);
    put(b, c, 32);
    return b;
}
inline std::array<uint8_t, 32> secret_of(uint8_t s) {
    std::array<uint8_t, 32> a;
    a.fill(s);
    return a;
}
inline Bytes p_claim(uint8_t secret, const std::string& name) {
    Bytes b = head(SM_OP_CLAIM);
    auto s = secret_of(secret);
    put(b, s.data(), 32);
    put(b, name);
    return b;
}
inline std::array<uint8_t, 32> commitment(uint8_t secret, const std::string& name,
                                          const Hash160& claimant) {
    Bytes pre;
    auto s = secret_of(secret);
    put(pre, s.data(), 32);
    put(pre, name);
    put(pre, claimant.data(), 20);
    std::array<uint8_t, 32> out;
    sha256(pre.data(), pre.size(), out.data());
    return out;
}
// Guarded forms take the bitmap bytes; `guard` < 0 means the unguarded form.
inline Bytes p_renew(int64_t guard = -1, const Bytes& bitmap = {}) {
    Bytes b = head(SM_OP_RENEW);
    if (guard >= 0) {
        put_le(b, static_cast<uint64_t>(guard), 5);
        put(b, bitmap.data(), bitmap.size());
    }
    return b;
}
inline Bytes p_transfer(const Hash160& to, int64_t guard = -1, const Bytes& bitmap = {0}) {
    Bytes b = head(SM_OP_TRANSFER);
    put(b, to.data(), 20);
    if (guard >= 0) {
        put_le(b, static_cast<uint64_t>(guard), 5);
        put(b, bitmap.data(), bitmap.size());
    }
    return b;
}
inline Bytes p_release(int64_t guard, const Bytes& bitmap) {
    Bytes b = head(SM_OP_RELEASE);
    put_le(b, static_cast<uint64_t>(guard), 5);
    put(b, bitmap.data(), bitmap.size());
    return b;
}
inline Bytes p_sell(uint64_t price, uint32_t duration, const std::string& name) {
    Bytes b = head(SM_OP_SELL);
    put_le(b, price, 8);
    put_le(b, duration, 4);
    put(b, name);
    return b;
}
inline Bytes p_sellto(uint64_t price, const Hash160& buyer, const std::string& name) {
    Bytes b = head(SM_OP_SELLTO);
    put_le(b, price, 8);
    put(b, buyer.data(), 20);
    put(b, name);
    return b;
}
inline Bytes p_as(uint8_t input) {
    Bytes b = head(SM_OP_AS);
    b.push_back(input);
    return b;
}
inline Bytes p_trade(uint8_t a, uint8_t bi, const std::string& names) {
    Bytes b = head(SM_OP_TRADE);
    b.push_back(a);
    b.push_back(bi);
    put(b, names);
    return b;
}

// One transaction under construction. Inputs, carriers and payee outputs
// take output indexes in the order they are added.
struct Tx {
    RegistryTx tx;
    uint32_t next_out = 0;
    explicit Tx(uint32_t index = 1) { tx.tx_index = index; }
    Tx& in(const Hash160& owner, uint8_t type = 0) {
        RegistryTxInput* i = sm_tx_input(&tx);
        i->attributed = 1;
        i->owner = owner;
        i->owner_type = type;
        return *this;
    }
    Tx& in_unattributed() {
        sm_tx_input(&tx);
        return *this;
    }
    // Decodes the payload as attribution would; an undecodable payload is
    // still appended (flagged), which the fold must skip.
    Tx& op(const Bytes& payload, int64_t amount = 0) {
        Carrier* c = sm_tx_carrier(&tx);
        sm_decode_payload(payload.data(), payload.size(), kMagic, c);
        c->amount = amount;
        c->out_index = next_out++;
        return *this;
    }
    Tx& pay(const Hash160& to, int64_t value, uint8_t type = 0) {
        RegistryPayee* p = sm_tx_out(&tx);
        p->hash = to;
        p->type = type;
        p->value = value;
        p->out_index = next_out++;
        return *this;
    }
};

// Folds one block of transactions.
inline void block(Registry* r, int64_t height, int64_t now, int64_t rate,
                  std::initializer_list<Tx*> txs = {}) {
    sm_begin_block(r, height, now, rate);
    for (Tx* t : txs) sm_apply_tx(r, &t->tx);
}

inline Registry* fresh(int64_t activation = 0) {
    Registry* r = sm_new(activation);
    r->magic[0] = kMagic[0];
    r->magic[1] = kMagic[1];
    return r;
}

struct RegPtr {
    Registry* r;
    explicit RegPtr(Registry* p) : r(p) {}
    ~RegPtr() { sm_free(r); }
    Registry* operator->() const { return r; }
    operator Registry*() const { return r; }
};

inline NameRow* row(Registry* r, const std::string& name) {
    return sm_lookup(r, name.data(), name.size());
}

// Commits in block h and claims in block h + 1 (both at chain time `now`);
// with kRate the amount `d` buys d days.
inline void mint(Registry* r, int64_t h, int64_t now, const Hash160& owner, const std::string& name,
                 int64_t d, uint8_t type = 0);

// Rate 28 makes one koinu buy exactly one day.
constexpr int64_t kRate = 28;

inline void mint(Registry* r, int64_t h, int64_t now, const Hash160& owner, const std::string& name,
                 int64_t d, uint8_t type) {
    auto c = commitment(7, name, owner);
    Tx t1, t2;
    t1.in(owner, type).op(p_commit(c.data()));
    t2.in(owner, type).op(p_claim(7, name), d);
    block(r, h, now, kRate, {&t1});
    block(r, h + 1, now, kRate, {&t2});
}

}  // namespace smt
