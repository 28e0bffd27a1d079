// HTTP response handling on arbitrary bytes: the input's lines up to the
// first empty one are the header, the rest arrives as body chunks of
// varying size. What is written never passes the cap or the announced
// length, and is written only after a 200 header within the cap.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fastsync/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string out = "/tmp/fuzz_http_response." + std::to_string(::getpid());
    const int64_t cap = size > 0 ? data[0] * 8 : 64;
    VtHttpResponse r;
    vt_http_response_init(&r, "http://h/x", out, cap);
    size_t pos = size > 0 ? 1 : 0;
    bool ok = true;
    while (ok && pos < size && !r.header_done) {
        size_t end = pos;
        while (end < size && data[end] != '\n') end++;
        if (end < size) end++;
        ok = vt_http_on_header(&r, reinterpret_cast<const char*>(data + pos), end - pos) == 1;
        pos = end;
    }
    if (ok && r.header_done) {
        if (r.status != 200 || r.content_length > cap || r.fd < 0) std::abort();
        size_t step = 1;
        while (ok && pos < size) {
            const size_t n = std::min(step, size - pos);
            ok = vt_http_on_body(&r, data + pos, n) == 1;
            pos += n;
            step = step * 3 + 1;
        }
    } else if (!ok && r.error.empty()) {
        std::abort();
    }
    if (r.received > cap || (r.content_length >= 0 && r.received > r.content_length)) std::abort();
    if (r.received > 0 && !r.header_done) std::abort();
    vt_http_response_finish(&r, false);
    return 0;
}
