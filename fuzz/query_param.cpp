// Hostile query strings into the parameter reader. The first byte picks the
// parameter name, the second the field size; the rest is the query. A value is
// copied only when it fits, ends where the query says it ends, and a name
// that occurs twice is an error.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tls/webproxy.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const char* const names[] = {"n", "h160", "prefix", "offset", "limit", "host", "a", ""};
    const char* name = names[data[0] & 7];
    const size_t cap = data[1] % 45;  // 0..44
    const std::string query(reinterpret_cast<const char*>(data + 2), size - 2);  // ends at its first NUL
    char out[48];
    std::memset(out, 0x5a, sizeof out);
    const int r = query_param(query.c_str(), name, out, cap);
    check(r >= -1 && r <= 1);
    for (size_t i = cap; i < sizeof out; i++) check(out[i] == 0x5a);
    if (r == 1) {
        const size_t n = std::strlen(out);
        check(n < cap);
        for (size_t i = 0; i < n; i++) {
            const unsigned char u = static_cast<unsigned char>(out[i]);
            check(u > 0x20 && u != 0x7f && out[i] != '&');
        }
        // The value appears in the query right after "name=".
        check(std::strstr(query.c_str(), (std::string(name) + "=" + out).c_str()) != nullptr ||
              (n == 0 && std::strstr(query.c_str(), name) != nullptr));
    }
    return 0;
}
