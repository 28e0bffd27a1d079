// Signed snapshot index check on arbitrary text, without and with a pinned
// key: an accepted index always names lower-case digests, an interval
// height at or above the minimum and a positive size.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fastsync/download.h"

namespace {

bool lower_hex64(const char* s) {
    if (std::strlen(s) != 64) return false;
    for (const char* p = s; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > VT_INDEX_MAX) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const char* keys[2] = {nullptr, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"};
    for (const char* key : keys) {
        IndexRecord rec;
        char msg[256] = {0};
        if (vt_fs_index_check(text, size, "regtest", key, 10, 10, &rec, msg, sizeof msg)) {
            if (key) std::abort();  // nothing the fuzzer writes carries that key's signature
            if (rec.height < 10 || rec.height % 10 != 0 || rec.size <= 0) std::abort();
            if (!lower_hex64(rec.sha256) || !lower_hex64(rec.tip) || !lower_hex64(rec.state_digest) ||
                !lower_hex64(rec.state_ecmh))
                std::abort();
        } else if (msg[0] == '\0') {
            std::abort();
        }
    }
    return 0;
}
