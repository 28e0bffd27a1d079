// Hostile bytes into the data decoder. Every operation view must lie inside
// the payload with a length of 1..8192, never more than the announced count
// (at most 64); each is then parsed as a zone operation, as the receiver does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dns/mesh_msg.h"
#include "dns/zone_op.h"

namespace {
void check(bool ok) {
    if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MeshZdat z;
    const MeshVerdict v = dnsnet_zdat_decode(data, size, &z);
    if (v.score) check(v.score == MESH_SCORE_COUNT && !v.use && z.count > MESH_ZDAT_MAX);
    if (!v.use) return 0;
    check(z.count <= MESH_ZDAT_MAX && z.ops.size() <= z.count);
    check(sp_name_valid(z.name.text, z.name.len));
    const uint8_t* end = data + size;
    const uint8_t* prev = data;
    for (const MeshOpView& o : z.ops) {
        check(o.len >= 1 && o.len <= MESH_OP_MAX && o.bytes > prev && o.bytes + o.len <= end);
        prev = o.bytes + o.len - 1;
        ZoneOp op;
        if (sp_state_op_parse(o.bytes, o.len, &op)) check(op.len == o.len);
    }
    std::vector<uint8_t> re;
    const int packed = dnsnet_zdat_encode(z.name.text, z.ops.data(), z.ops.size(), &re);
    check(packed >= 0 && static_cast<size_t>(packed) <= z.ops.size());
    MeshZdat back;
    check(dnsnet_zdat_decode(re.data(), re.size(), &back).use && back.ops.size() == static_cast<size_t>(packed));
    return 0;
}
