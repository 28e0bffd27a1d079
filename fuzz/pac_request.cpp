// Hostile bytes into the front door's request handling: where the head ends,
// what the request asks for, and the JSON interface's replies (without an
// index database or resolver, so nothing leaves the process). The first byte
// picks the mode. Whatever the front door answers must be one well-formed
// reply whose headers carry no bytes taken raw from the request.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tls/webproxy.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool clean_header_text(const std::string& s) {
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return false;
    }
    return true;
}

// One reply: a status line, headers, a blank line and a body of exactly
// Content-Length bytes (for JSON, on one line).
void check_reply(const std::string& r, bool one_line = true) {
    check(r.rfind("HTTP/1.1 ", 0) == 0);
    const size_t end = r.find("\r\n\r\n");
    check(end != std::string::npos);
    const size_t cl = r.find("Content-Length: ");
    check(cl != std::string::npos && cl < end);
    const size_t body = r.size() - end - 4;
    check(std::strtoul(r.c_str() + cl + 16, nullptr, 10) == body);
    if (one_line)
        for (size_t i = end + 4; i < r.size(); i++) check(r[i] != '\r' && r[i] != '\n');
}

// The node's pages, from a fixed sample (no index database, no resolver).
const StatusSource* status_source() {
    static StatusSource src = [] {
        StatusSource s;
        std::snprintf(s.coin, sizeof s.coin, "tbk");
        std::snprintf(s.tld, sizeof s.tld, "tobr");
        s.read = [](void*, NodeSample* latest, StatusPoint* pts, size_t max) -> size_t {
            *latest = NodeSample{};
            latest->height = 5;
            for (size_t i = 0; i < 2 && i < max; i++) pts[i] = StatusPoint{int64_t(i), int64_t(i), 1, i, i};
            return max < 2 ? max : 2;
        };
        return s;
    }();
    return &src;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    PacServer s;
    s.passthrough = data[0] & 1;
    s.combined = (data[0] & 2) != 0;
    std::snprintf(s.tld, sizeof s.tld, "%s", (data[0] & 4) ? "doge" : "tobr");
    s.port = 8444;
    s.gateway_port = 8443;
    s.lookup_wait_ms = 0;
    if (data[0] & 8) s.status = status_source();
    const char* buf = reinterpret_cast<const char*>(data + 1);
    const size_t len = size - 1;

    const long hl = pac_head_length(buf, len);
    check(hl >= -1 && hl <= static_cast<long>(len));
    if (hl > 0) check(hl >= 4 && std::memcmp(buf + hl - 4, "\r\n\r\n", 4) == 0);

    const PacRequest r = pac_parse_request(s, buf, len);
    check((r.action == PAC_DROP) == (hl <= 0));
    if (r.action != PAC_DROP) check(r.head_len == static_cast<size_t>(hl));
    switch (r.action) {
        case PAC_CONNECT: {
            int port = 0;
            check(!r.host.empty() && r.host.size() <= PAC_TARGET_MAX && clean_header_text(r.host));
            check(pac_route(s, r.host.c_str(), &port) && port == r.port);
            break;
        }
        case PAC_REDIRECT:
            check(r.location.size() <= PAC_TARGET_MAX && clean_header_text(r.location));
            check(r.location.rfind(r.host, 0) == 0 && pac_route(s, r.host.c_str(), nullptr));
            break;
        case PAC_API:
            check(s.passthrough && r.target.rfind("/vt/", 0) == 0);
            check_reply(pac_api_reply(s, r.target, true));
            check_reply(pac_api_reply(s, r.target, false));
            break;
        case PAC_SCRIPT: {
            const std::string script = pac_script(s);
            check(script.rfind("function FindProxyForURL(url, host) {\n", 0) == 0);
            break;
        }
        case PAC_PAGE: {
            check(s.status != nullptr && r.target[0] == '/' && r.target.find('?') == std::string::npos);
            const std::string reply = pac_page_reply(s, r.target);
            check_reply(reply, false);
            // Nothing of the request reaches the page as markup.
            check(reply.find("<script") == std::string::npos);
            break;
        }
        default:
            break;
    }
    return 0;
}
