// Hostile bytes into the zone operation parser (with embedded delegation
// certificates) and the certificate parser on its own. A parsed operation
// must re-encode to exactly the input, its op_id must cover all but the
// signature, and certificate checks must never read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dns/zone_op.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool inside(const uint8_t* p, size_t n, const uint8_t* base, size_t size) {
    return p >= base && n <= size && p + n <= base + size;
}

void put_var(std::vector<uint8_t>& out, uint64_t v) {
    uint8_t b[9];
    out.insert(out.end(), b, b + sp_wvar(b, v));
}

void check_cert(const DelegationCert& c, const uint8_t* base, size_t size) {
    check(c.kind == 1 || c.kind == 2);
    check(c.name_len >= 1 && c.name_len <= ZONE_NAME_MAX);
    check(inside(reinterpret_cast<const uint8_t*>(c.name), c.name_len, base, size));
    check(inside(c.delegate_key, 33, base, size));
    check(c.sig_count >= 1 && c.sig_count <= 16);
    check(inside(c.sigs, 64 * size_t{c.sig_count}, base, size));
    if (c.kind == 1) check(inside(c.owner_key, 33, base, size));
    if (c.kind == 2) check(c.script_len >= 3 && c.script_len <= 520 && inside(c.script, c.script_len, base, size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZoneOp op;
    if (sp_state_op_parse(data, size, &op)) {
        check(op.len == size && size >= ZONE_OP_MIN && size <= ZONE_OP_MAX);
        check(op.type >= ZONE_OP_PUT && op.type <= ZONE_OP_CLEAR);
        check(op.pubkey == data + size - 97 && op.sig == data + size - 64);

        // Re-encode field by field; it must give back the input exactly.
        std::vector<uint8_t> re = {ZONE_OP_MAGIC, op.type};
        put_var(re, op.name_len);
        re.insert(re.end(), op.name, op.name + op.name_len);
        put_var(re, op.key_len);
        if (op.key_len) re.insert(re.end(), op.key, op.key + op.key_len);
        uint8_t a[4];
        sp_wle32(a, op.anchor_height);
        re.insert(re.end(), a, a + 4);
        re.insert(re.end(), op.anchor_hash, op.anchor_hash + 32);
        put_var(re, op.value_len);
        if (op.value_len) re.insert(re.end(), op.value, op.value + op.value_len);
        re.push_back(op.cert_type);
        if (op.cert_type != 0) {
            check_cert(op.cert, data, size);
            const uint8_t* cert = data + re.size();
            re.insert(re.end(), cert, cert + op.cert.size);
            DelegationCert again;
            check(sp_cert_parse(op.cert_type, cert, op.cert.size, &again) && again.size == op.cert.size);
            check(std::memcmp(again.hash, op.cert.hash, 32) == 0);
            uint8_t owner[20];
            if (op.cert_type == 2)
                sp_hash160(op.cert.script, op.cert.script_len, owner);
            else
                sp_hash160(op.cert.owner_key, 33, owner);
            // The owner matches, so verification reaches the script shape
            // and signature checks.
            (void)sp_cert_verify(&op.cert, op.name, op.name_len, op.pubkey, op.anchor_height, owner);
        }
        re.insert(re.end(), op.pubkey, op.pubkey + 33 + 64);
        check(re.size() == size && std::memcmp(re.data(), data, size) == 0);
        uint8_t id[32];
        sp_sha256(data, size - 64, id);
        check(std::memcmp(id, op.op_id, 32) == 0);
        (void)sp_name_valid(op.name, op.name_len);
    }

    // The certificate parser alone, kind taken from the first byte.
    if (size >= 1) {
        DelegationCert c;
        if (sp_cert_parse(data[0] & 3, data + 1, size - 1, &c)) {
            check(c.size <= size - 1);
            check_cert(c, data + 1, size - 1);
        }
    }
    return 0;
}
