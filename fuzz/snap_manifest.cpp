// Snapshot MANIFEST reader on arbitrary text: accepted fields keep their size
// limits and the height is a decimal that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fastsync/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > SNAP_MANIFEST_MAX) return 0;
    SnapManifest m;
    m.text.assign(reinterpret_cast<const char*>(data), size);
    SnapManifestFields f;
    if (snap_manifest_fields(m, &f)) {
        if (!snap_manifest_header_ok(m)) std::abort();
        if (f.coin.size() > 31 || f.height_text.size() > 31 || f.tip.size() > 79 || f.state_digest.size() > 79 ||
            f.state_ecmh.size() > 79 || f.sqlite_version.size() > 63)
            std::abort();
        if (std::to_string(f.height) != f.height_text && f.height_text.find_first_not_of("-0123456789") == std::string::npos &&
            f.height_text[0] != '0' && f.height_text.rfind("-0", 0) != 0)
            std::abort();
        for (const std::string* v : {&f.coin, &f.tip, &f.state_digest, &f.state_ecmh})
            if (v->find('\n') != std::string::npos || v->find('\r') != std::string::npos) std::abort();
    }
    return 0;
}
