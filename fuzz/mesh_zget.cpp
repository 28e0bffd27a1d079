// Hostile bytes into the request decoder: a used request names a valid name
// taken from the payload's first bytes.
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
    MeshName n;
    const MeshVerdict v = dnsnet_zget_decode(data, size, &n);
    check(v.score == 0);
    if (!v.use) return 0;
    check(size >= 1u + n.len && data[0] == n.len && std::memcmp(data + 1, n.text, n.len) == 0);
    check(sp_name_valid(n.text, n.len) && n.text[n.len] == 0);
    std::vector<uint8_t> re;
    check(dnsnet_zget_encode(n.text, &re) && re.size() == 1u + n.len && std::memcmp(re.data(), data, re.size()) == 0);
    return 0;
}
