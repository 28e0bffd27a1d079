/*
 * Encodes and decodes the mesh payloads: inventories (a count, then a name and 32-byte digest per
 * entry), requests (one name) and data answers (a name, a count, then length-prefixed operations).
 * Names travel as a length byte followed by text and are checked by dnsnet_name_set; counts and
 * lengths use the sp_wvar and sp_rvar variable integers. Decoders return a default verdict when
 * framing fails and a scored verdict when a count exceeds its maximum; otherwise they accept and
 * keep the entries read before a truncated tail. The data encoder takes as many operations as fit
 * and returns that number.
 */
#include "dns/mesh_msg.h"

#include <cstring>

#include "dns/zone_op.h"

namespace {

// Length byte and name at *pos; false for a length of 0 or above 32, a name
// running past the payload, or one breaking the name rule.
bool read_name(const uint8_t* p, size_t len, size_t* pos, MeshName* out, bool* framing_ok) {
    *framing_ok = false;
    // framing_ok tells the caller whether the bytes can be stepped over even when the text breaks
    // the name rule; pos advances only in that case.
    if (*pos >= len) return false;
    const size_t n = p[*pos];
    // len - *pos - 1 cannot underflow, because *pos < len was checked just above.
    if (n == 0 || n > MESH_NAME_MAX || len - *pos - 1 < n) return false;
    *framing_ok = true;
    const char* name = reinterpret_cast<const char*>(p + *pos + 1);
    *pos += 1 + n;
    return dnsnet_name_set(out, name, n);
}

void put_var(std::vector<uint8_t>* out, uint64_t v) {
    uint8_t b[9];
    const int n = sp_wvar(b, v);
    out->insert(out->end(), b, b + n);
}

void put_name(std::vector<uint8_t>* out, const char* name, size_t n) {
    out->push_back(static_cast<uint8_t>(n));
    out->insert(out->end(), name, name + n);
}

// Byte count of the variable prefix for v, used to budget the zdat area; e.g. an operation of 300
// bytes needs 3 + 300.
size_t var_size(uint64_t v) { return v < 253 ? 1 : v <= 0xFFFF ? 3 : v <= 0xFFFFFFFFull ? 5 : 9; }

}  // namespace

bool dnsnet_name_set(MeshName* out, const char* name, size_t len) {
    if (name == nullptr || len == 0 || len > MESH_NAME_MAX || !sp_name_valid(name, len)) return false;
    std::memcpy(out->text, name, len);
    out->text[len] = 0;
    out->len = static_cast<uint8_t>(len);
    return true;
}

MeshVerdict dnsnet_zinv_decode(const uint8_t* p, size_t len, std::vector<MeshInvEntry>* out) {
    out->clear();
    size_t pos = 0;
    uint64_t count = 0;
    if (!sp_rvar(p, len, &pos, &count)) return {};
    if (count > MESH_ZINV_MAX) return {false, MESH_SCORE_COUNT, "zinv count"};
    for (uint64_t i = 0; i < count; i++) {
        MeshInvEntry e;
        bool framing_ok;
        const bool valid = read_name(p, len, &pos, &e.name, &framing_ok);
        // A bad frame or a short digest ends the list and keeps the earlier entries; a readable
        // but invalid name is skipped after its digest is consumed.
        if (!framing_ok || len - pos < 32) break;
        std::memcpy(e.digest, p + pos, 32);
        pos += 32;
        if (valid) out->push_back(e);
    }
    return {true, 0, nullptr};
}

MeshVerdict dnsnet_zget_decode(const uint8_t* p, size_t len, MeshName* out) {
    size_t pos = 0;
    bool framing_ok;
    if (!read_name(p, len, &pos, out, &framing_ok)) return {};
    return {true, 0, nullptr};
}

MeshVerdict dnsnet_zdat_decode(const uint8_t* p, size_t len, MeshZdat* out) {
    out->ops.clear();
    out->count = 0;
    size_t pos = 0;
    bool framing_ok;
    if (!read_name(p, len, &pos, &out->name, &framing_ok)) return {};
    uint64_t count = 0;
    if (!sp_rvar(p, len, &pos, &count)) return {};
    out->count = count;
    if (count > MESH_ZDAT_MAX) return {false, MESH_SCORE_COUNT, "zdat count"};
    for (uint64_t i = 0; i < count; i++) {
        uint64_t n = 0;
        // A zero, oversized or truncated length ends the list; out->count keeps the advertised
        // count, so it can exceed ops.size().
        if (!sp_rvar(p, len, &pos, &n) || n < 1 || n > MESH_OP_MAX || len - pos < n) break;
        out->ops.push_back({p + pos, static_cast<size_t>(n)});
        pos += n;
    }
    return {true, 0, nullptr};
}

bool dnsnet_zinv_encode(const MeshInvEntry* entries, size_t n, std::vector<uint8_t>* out) {
    out->clear();
    for (size_t i = 0; i < n; i++)
        if (entries[i].name.len == 0 || entries[i].name.len > MESH_NAME_MAX) return false;
    out->reserve(9 + n * (1 + MESH_NAME_MAX + 32));
    put_var(out, n);
    for (size_t i = 0; i < n; i++) {
        put_name(out, entries[i].name.text, entries[i].name.len);
        out->insert(out->end(), entries[i].digest, entries[i].digest + 32);
    }
    return true;
}

bool dnsnet_zget_encode(const char* name, std::vector<uint8_t>* out) {
    out->clear();
    const size_t n = name ? std::strlen(name) : 0;
    if (n == 0 || n > MESH_NAME_MAX) return false;
    put_name(out, name, n);
    return true;
}

int dnsnet_zdat_encode(const char* name, const MeshOpView* ops, size_t n, std::vector<uint8_t>* out) {
    out->clear();
    const size_t nl = name ? std::strlen(name) : 0;
    if (nl == 0 || nl > MESH_NAME_MAX) return -1;
    for (size_t i = 0; i < n; i++)
        if (ops[i].len < 1 || ops[i].len > MESH_OP_MAX) return -1;
    size_t take = 0, area = 0;
    // Stops at MESH_ZDAT_MAX or at the first operation whose prefix and bytes would overflow
    // MESH_ZDAT_AREA, so order is kept; the result is 0 when the first one alone is too big.
    while (take < n && take < MESH_ZDAT_MAX) {
        const size_t need = var_size(ops[take].len) + ops[take].len;
        if (area + need > MESH_ZDAT_AREA) break;
        area += need;
        take++;
    }
    out->reserve(1 + nl + 1 + area);
    put_name(out, name, nl);
    // The count written is the number that fits, which can be below n.
    put_var(out, take);
    for (size_t i = 0; i < take; i++) {
        put_var(out, ops[i].len);
        out->insert(out->end(), ops[i].bytes, ops[i].bytes + ops[i].len);
    }
    return static_cast<int>(take);
}
