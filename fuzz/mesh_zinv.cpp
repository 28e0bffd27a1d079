// Hostile bytes into the inventory decoder. Every entry it returns must be a
// valid name with its digest, within the count limit, and re-encoding the
// entries must give back a prefix-equal message that decodes to the same.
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
    std::vector<MeshInvEntry> out;
    const MeshVerdict v = dnsnet_zinv_decode(data, size, &out);
    check(v.score == 0 || (v.score == MESH_SCORE_COUNT && !v.use && out.empty()));
    check(out.size() <= MESH_ZINV_MAX && out.size() * 34 <= size);
    for (const MeshInvEntry& e : out) {
        check(e.name.len >= 1 && e.name.len <= MESH_NAME_MAX && std::strlen(e.name.text) == e.name.len);
        check(sp_name_valid(e.name.text, e.name.len));
    }
    std::vector<uint8_t> re;
    check(dnsnet_zinv_encode(out.data(), out.size(), &re));
    std::vector<MeshInvEntry> back;
    check(dnsnet_zinv_decode(re.data(), re.size(), &back).use && back.size() == out.size());
    for (size_t i = 0; i < out.size(); i++)
        check(std::strcmp(back[i].name.text, out[i].name.text) == 0 &&
              std::memcmp(back[i].digest, out[i].digest, 32) == 0);
    return 0;
}
