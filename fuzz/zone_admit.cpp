// Hostile zone operations into admission: parse, then admit into a fresh
// in-memory zone store against a fixture ownership view (tip 100, every
// valid name owned except those starting with 'z', an ownership epoch for
// "epoch"). The store is made anew for every input, so a finding
// reproduces alone.
//
// Input: records of [control][length, 2 bytes LE][operation bytes]. The
// control byte's low two bits say who signs: 0 the bytes as they are, 1 the
// owner, 2 a delegate with the owner's certificate, 3 a stranger; signing
// keeps every parsed field and, with bit 2, replaces the anchor hash by the
// one on our chain. Bit 3 first hands every name to the other owner (who
// then signs as "the owner"); bit 4 runs the admission inside a batch.
//
// After each admission: the result is one of the four, a refusal says why,
// an admitted operation is held exactly and a second admission of it is
// "already held", and a name's byte total never passes the budget and
// equals what it holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dns/chain_view.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"

namespace {

constexpr uint32_t kTip = 100;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Key {
    uint8_t secret[32] = {};
    uint8_t pub[33] = {};
    uint8_t hash[20] = {};
    explicit Key(uint8_t n) {
        secret[31] = n;
        check(sp_pubkey(secret, pub));
        sp_hash160(pub, 33, hash);
    }
};

const Key& owner_a() { static const Key k(11); return k; }
const Key& owner_b() { static const Key k(12); return k; }
const Key& delegate() { static const Key k(13); return k; }
const Key& stranger() { static const Key k(14); return k; }

bool g_transferred = false;
const Key& current_owner() { return g_transferred ? owner_b() : owner_a(); }

bool view_owner(void*, const char* name, uint8_t out[20]) {
    if (name[0] == 'z' || !sp_name_valid(name, std::strlen(name))) return false;
    std::memcpy(out, current_owner().hash, 20);
    return true;
}
int view_header(void*, uint32_t height, uint8_t out[32]) {
    if (height > kTip) return 0;
    if (height % 17 == 0) return -1;  // a hole in the block index
    sp_view_test_hash(height, out);
    return 1;
}
uint32_t view_tip(void*) { return kTip; }
int64_t view_epoch(void*, const char* name) { return std::strcmp(name, "epoch") == 0 ? 90 : -1; }

ChainView fixture_view() {
    ChainView v;
    v.owner = view_owner;
    v.header = view_header;
    v.tip = view_tip;
    v.epoch = view_epoch;
    v.a81_from = 50;
    return v;
}

// A delegation certificate from the current owner to the delegate key for
// `name`, with the zone scope, valid below height 95.
std::vector<uint8_t> cert_for(const char* name, size_t len) {
    std::vector<uint8_t> c(512);
    const int n = sp_cert_build_p2pkh(name, len, current_owner().secret, delegate().pub, ZONE_SCOPE_BIT | 1, 95,
                                      c.data(), c.size());
    c.resize(n > 0 ? size_t(n) : 0);
    return c;
}

// The parsed operation signed anew by the chosen key; empty when it cannot
// be built.
std::vector<uint8_t> resign(const ZoneOp& op, int who, bool fix_anchor) {
    const std::string name(op.name, op.name_len);
    uint8_t hash[32];
    std::memcpy(hash, op.anchor_hash, 32);
    if (fix_anchor) sp_view_test_hash(op.anchor_height, hash);
    const Key& k = who == 1 ? current_owner() : who == 2 ? delegate() : stranger();
    std::vector<uint8_t> cert;
    if (who == 2) cert = cert_for(name.c_str(), name.size());
    std::vector<uint8_t> out(ZONE_OP_MAX);
    const int n = sp_state_op_build(op.type, name.c_str(), op.key, op.key_len, op.value, op.value_len,
                                    op.anchor_height, hash, k.secret, k.pub, cert.empty() ? 0 : ZONE_CERT_KEY,
                                    cert.empty() ? nullptr : cert.data(), cert.size(), out.data(), out.size());
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

struct Tally {
    int64_t bytes = 0;
};
bool add_row(void* user, const uint8_t*, size_t, int, uint32_t, const uint8_t*, size_t blob_len) {
    static_cast<Tally*>(user)->bytes += int64_t(blob_len);
    return true;
}

void check_name(ZoneStore* st, const std::string& name) {
    Tally t;
    sp_state_iter(st, name.c_str(), add_row, &t);
    std::vector<uint8_t> clear;
    if (sp_state_clear_get(st, name.c_str(), &clear)) t.bytes += int64_t(clear.size());
    const int64_t sum = sp_state_sum(st, name.c_str());
    check(sum == t.bytes && sum <= int64_t(ZONE_BUDGET));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_transferred = false;
    ZoneStore* st = sp_state_open(":memory:");
    check(st != nullptr);
    const ChainView view = fixture_view();

    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t ctl = data[pos];
        size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
        pos += 3;
        if (len > size - pos) len = size - pos;
        // A copy of exactly the operation: reads past it are caught.
        std::vector<uint8_t> op_bytes(data + pos, data + pos + len);
        pos += len;

        if (ctl & 8) g_transferred = !g_transferred;
        ZoneOp op;
        const bool parsed = sp_state_op_parse(op_bytes.data(), op_bytes.size(), &op);
        if (parsed && (ctl & 3) != 0) {
            std::vector<uint8_t> signed_op = resign(op, ctl & 3, (ctl & 4) != 0);
            if (signed_op.empty()) continue;
            op_bytes.swap(signed_op);
            check(sp_state_op_parse(op_bytes.data(), op_bytes.size(), &op));
        }

        const bool batch = (ctl & 16) && sp_state_batch_begin(st);
        char msg[128];
        msg[0] = 0;
        const int r = sp_state_admit(st, &view, ZONE_BUDGET, ZONE_SCOPE_BIT, op_bytes.data(), op_bytes.size(),
                                     msg, sizeof msg);
        check(r == SP_ADMITTED || r == SP_REFUSED || r == SP_HELD || r == SP_AHEAD);
        check((r == SP_REFUSED || r == SP_AHEAD) == (msg[0] != 0));
        check(!parsed ? r == SP_REFUSED && std::strcmp(msg, "malformed op") == 0 : true);
        if (r == SP_ADMITTED) {
            const std::string name(op.name, op.name_len);
            uint8_t owner[20];
            check(sp_state_owner(st, name.c_str(), owner) && std::memcmp(owner, current_owner().hash, 20) == 0);
            std::vector<uint8_t> held;
            if (op.type == ZONE_OP_CLEAR)
                check(sp_state_clear_get(st, name.c_str(), &held));
            else
                check(sp_state_get(st, name.c_str(), op.key, op.key_len, &held));
            check(held == op_bytes);
            check(sp_state_admit(st, &view, ZONE_BUDGET, ZONE_SCOPE_BIT, op_bytes.data(), op_bytes.size(), nullptr,
                                 0) == SP_HELD);
        }
        if (batch) check(sp_state_batch_end(st));
        if (parsed) check_name(st, std::string(op.name, op.name_len));
    }
    sp_state_close(st);
    return 0;
}
