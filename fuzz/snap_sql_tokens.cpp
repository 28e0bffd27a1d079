// The schema tokenizer and the log escaping on arbitrary text: tokens are
// never empty and never span a line, the same text always gives the same
// tokens, and escaped text is printable ASCII only.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fastsync/guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string a, b;
    const bool ok = vt_snap_sql_tokens(text, &a, 512);
    if (ok != vt_snap_sql_tokens(text, &b, 512) || (ok && a != b)) std::abort();
    if (ok) {
        size_t at = 0;
        while (at < a.size()) {
            const size_t end = a.find('\n', at);
            if (end == std::string::npos || end == at) std::abort();
            at = end + 1;
        }
    }
    for (const char c : vt_printable(text))
        if (c < 0x20 || c > 0x7e) std::abort();
    return 0;
}
