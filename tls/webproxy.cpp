/*
 * Runs the local front door and the gateway for names under the instance's TLD. webproxy_start
 * builds the one global Service in a fixed order (authority, root unless passthrough, resolver,
 * gateway listener and thread, optional direct port, then the front-door PacServer and its
 * thread), and webproxy_stop takes it down under the same mutex. pacd_main accepts front-door
 * connections and gives each a detached thread running pac_conn, which reads the request head
 * within a deadline and lets pac_parse_request pick one action. The actions are the PAC script,
 * the JSON interface, the node's pages, a 301 to https, or a CONNECT tunnel relayed by gw_relay.
 * The webproxy_set_* calls only change the Service fields, and start copies those fields into the
 * PacServer.
 */
#include "tls/webproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "dns/dnsnet.h"
#include "dns/zone_store.h"
#include "dns/zone_view.h"
#include "indexer/index_db.h"
#include "platform/platform.h"
#include "tls/ca.h"

// ---- pure helpers -------------------------------------------------------------

namespace {

// ASCII-only: bytes outside A-Z, including any byte above 0x7f, come back unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Accepts both cases, so mixed-case hosts pass here and are compared case-insensitively later by
// under_tld.
bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Lower case only: every caller lowers its input before valid_name sees it.
bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Checks only that the string is non-empty and uses the host alphabet. Its length is bounded by
// the callers (PAC_TARGET_MAX on the request paths, 127 in api_tlsa).
bool valid_host(const std::string& h) {
    if (h.empty()) return false;
    for (char c : h)
        if (!host_char(c)) return false;
    return true;
}

// 1..32 characters of a-z, 0-9 and "-".
bool valid_name(const std::string& n) {
    // An empty name and a 33-character name both fail before any character is looked at.
    if (n.empty() || n.size() > 32) return false;
    for (char c : n)
        if (!name_char(c)) return false;
    return true;
}

// Compares the first strlen(prefix) bytes within `len`. The buffer needs no terminating NUL.
bool starts_with(const char* s, size_t len, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return len >= n && std::memcmp(s, prefix, n) == 0;
}

// The host ends with "." + tld (case-insensitively) and has something before.
bool under_tld(const char* host, const char* tld) {
    // Example: host "a.tobr" with tld "tobr" gives hl 6 and tl 4, and 6 > 5. The tail points at
    // the '.', and "tobr" then matches. Neither "tobr" nor ".tobr" passes the length test, so a
    // bare TLD never routes.
    const size_t hl = std::strlen(host), tl = std::strlen(tld);
    if (tl == 0 || hl <= tl + 1) return false;
    const char* tail = host + hl - tl - 1;
    if (*tail != '.') return false;
    for (size_t i = 0; i < tl; i++)
        if (lower(tail[1 + i]) != lower(tld[i])) return false;
    return true;
}

// Answers whether the host belongs to a TLD served here and, when `port` is non-null, which local
// gateway port serves it. In combined mode both coin instances are tried in turn and the first TLD
// match wins. Otherwise only our own TLD counts, and it always maps to gw_port.
bool route_for(bool combined, const char* tld, int gw_port, const char* host, int* port) {
    if (host == nullptr) return false;
    if (combined) {
        for (const char* coin : {"tbk", "doge"}) {
            const AppInstance* inst = app_instance_by_coin(coin);
            if (inst == nullptr || inst->tld == nullptr) continue;
            if (under_tld(host, inst->tld)) {
                // Our own domain goes to the port we actually hold.
                if (port) *port = std::strcmp(inst->tld, tld) == 0 ? gw_port : inst->proxy_port;
                return true;
            }
        }
        return false;
    }
    if (!under_tld(host, tld)) return false;
    if (port) *port = gw_port;
    return true;
}

// The request-target token that starts at `p` (ends at a space or any byte
// up to 0x20).
std::string token_at(const char* p, const char* end) {
    // Bytes above 0x20 stay in the token, and that includes 0x7f and non-ASCII. The redirect path
    // checks printable_ascii itself before it uses one.
    const char* q = p;
    while (q < end && static_cast<unsigned char>(*q) > 0x20) q++;
    return std::string(p, q);
}

// Rejects the space as well as control and non-ASCII bytes. An empty string passes.
bool printable_ascii(const std::string& s) {
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return false;
    }
    return true;
}

std::string json_str(std::string_view s) {
    std::string out;
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", u);
            out += b;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// The script pac_script returns when it cannot format a usable one. Its TLD and port match the
// Service defaults for tld and pac_port.
const char PAC_FIXED_SCRIPT[] =
    "function FindProxyForURL(url, host) {\n  if (dnsDomainIs(host, \".tobr\"))\n    return \"PROXY "
    "127.0.0.1:8444\";\n  return \"DIRECT\";\n}\n";

namespace {

// Exact-length comparison: "Host" matches "host", while "hosts" does not.
bool ieq(std::string_view a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// An optional ":port" after a host: empty, or ":" and 1 to 5 digits.
bool port_suffix_ok(std::string_view p) {
    if (p.empty()) return true;
    if (p[0] != ':' || p.size() < 2 || p.size() > 6) return false;
    for (size_t i = 1; i < p.size(); i++)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// A Host value naming this machine: a 127/8 address, [::1] or localhost,
// with or without a port. Anything else is a name a web page may have bound
// to 127.0.0.1 itself.
bool host_value_is_local(std::string_view v) {
    // Bracket form: "[::1]:8444" compares "::1" inside the brackets and ":8444" after them. A '['
    // with no ']' or any other IPv6 address is not local.
    if (!v.empty() && v[0] == '[') {
        const size_t close = v.find(']');
        return close != std::string_view::npos && ieq(v.substr(1, close - 1), "::1") &&
               port_suffix_ok(v.substr(close + 1));
    }
    const size_t colon = v.find(':');
    const std::string_view host = v.substr(0, colon);
    if (colon != std::string_view::npos && !port_suffix_ok(v.substr(colon))) return false;
    if (ieq(host, "localhost")) return true;
    if (host.empty() || host.size() > 15) return false;
    const std::string text(host);
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Whether the request's Host header (when it has one, and only one) names
// this machine.
bool head_host_is_local(const char* head, size_t len) {
    // Skips the request line and walks header lines until the blank line. A head with no Host
    // header counts as local (seen 0). Two Host headers make it non-local even when both values
    // are local.
    const std::string_view h(head, len);
    size_t at = h.find("\r\n");
    int seen = 0;
    bool local = true;
    // Stops at the last CRLF of the head, and `end == start` below is the blank line that ends the
    // headers.
    while (at != std::string_view::npos && at + 2 < len) {
        const size_t start = at + 2;
        const size_t end = h.find("\r\n", start);
        if (end == std::string_view::npos || end == start) break;
        const std::string_view line = h.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && ieq(line.substr(0, colon), "host")) {
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            seen++;
            local = local && host_value_is_local(v);
        }
        at = end;
    }
    // Either a second Host header or any non-local value makes the whole request non-local.
    return seen <= 1 && local;
}

}  // namespace

// The same routing as proxy_for_host, but it reads the PacServer's copies of mode, TLD and gateway
// port.
bool pac_route(const PacServer& s, const char* host, int* port) {
    return route_for(s.combined, s.tld, s.gateway_port, host, port);
}

// Returns the head length including the blank line, 0 while more bytes are needed, and -1 for a
// NUL byte anywhere or a head that can no longer fit. Each call scans from the start of the buffer
// again.
long pac_head_length(const char* buf, size_t len) {
    if (buf == nullptr) return 0;
    if (std::memchr(buf, 0, len) != nullptr) return -1;
    for (size_t i = 0; i + 4 <= len; i++)
        if (buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n')
            return static_cast<long>(i + 4);
    // Once PAC_HEAD_MAX - 1 bytes hold no blank line, the head cannot finish inside pac_conn's
    // buffer. It is refused rather than waited for, which also means pac_conn never reads into a
    // full buffer.
    if (len > PAC_HEAD_MAX - 1) return -1;
    return 0;
}

// The checks run in a fixed order: the PAC script, the pages, /vt/, CONNECT, and absolute-form
// GET. Once the head is complete, any request that matches none of them is answered 400.
PacRequest pac_parse_request(const PacServer& s, const char* buf, size_t len) {
    PacRequest r;
    const long hl = pac_head_length(buf, len);
    if (hl <= 0) return r;  // incomplete or hostile: dropped unanswered
    r.head_len = static_cast<size_t>(hl);
    // The head ends in CRLFCRLF, so a CR is always found here. line_len is the length of the
    // request line.
    const char* end = static_cast<const char*>(std::memchr(buf, '\r', r.head_len));
    const size_t line_len = static_cast<size_t>(end - buf);  // the head holds a CR
    r.action = PAC_BAD_REQUEST;

    // The script and the JSON interface answer only requests addressed to
    // this machine: a page that rebinds its own name to 127.0.0.1 must not
    // read them (DNS rebinding).
    if (starts_with(buf, line_len + 1, "GET /proxy.pac")) {
        // The next byte must be a space, '?' or CR, so "/proxy.pacx" does not match. Such a
        // request falls through the later checks and ends as 400.
        const char next = buf[14];  // within the head: the line ends with CR
        if (next == ' ' || next == '?' || next == '\r')
            r.action = head_host_is_local(buf, r.head_len) ? PAC_SCRIPT : PAC_FORBIDDEN;
        return r;
    }
    // The node's own pages: "/", "/status", "/metrics" and "/name/<label>",
    // each optionally followed by a query.
    if (s.status != nullptr && starts_with(buf, line_len, "GET /")) {
        const std::string target = token_at(buf + 4, end);
        const std::string path = target.substr(0, target.find('?'));
        if (path == "/" || path == "/status" || path == "/metrics" || path.rfind("/name/", 0) == 0) {
            r.action = head_host_is_local(buf, r.head_len) ? PAC_PAGE : PAC_FORBIDDEN;
            r.target = path;
            return r;
        }
    }
    // The JSON interface exists only in passthrough mode. Otherwise "/vt/..." ends as 400. The
    // target keeps its query for pac_api_reply.
    if (s.passthrough && starts_with(buf, line_len, "GET /vt/")) {
        if (!head_host_is_local(buf, r.head_len)) {
            r.action = PAC_FORBIDDEN;
            return r;
        }
        r.action = PAC_API;
        r.target = token_at(buf + 4, end);
        return r;
    }
    // Example: "CONNECT shop.tobr:443 HTTP/1.1" gives the host "shop.tobr" and the port "443". The
    // client's port must be valid, but the tunnel uses the port that route_for picks. With no ':'
    // the whole target is the host, and a bracketed IPv6 target fails valid_host.
    if (starts_with(buf, line_len, "CONNECT ")) {
        const std::string target = token_at(buf + 8, end);
        if (target.empty() || target.size() > PAC_TARGET_MAX) return r;
        const size_t colon = target.rfind(':');
        std::string host = colon == std::string::npos ? target : target.substr(0, colon);
        if (colon != std::string::npos) {
            const std::string port = target.substr(colon + 1);
            if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
                std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535)
                return r;
        }
        if (!valid_host(host)) return r;
        int port = 0;
        // A well-formed host outside the served TLDs gets 403, not 400.
        if (!pac_route(s, host.c_str(), &port)) {
            r.action = PAC_FORBIDDEN;
            return r;
        }
        r.action = PAC_CONNECT;
        r.host = host;
        r.port = port;
        return r;
    }
    if (starts_with(buf, line_len, "GET http")) {
        const std::string target = token_at(buf + 4, end);
        const size_t sep = target.find("://");
        if (sep == std::string::npos) return r;
        const std::string scheme = target.substr(0, sep);
        if (scheme != "http" && scheme != "https") return r;
        const std::string rest = target.substr(sep + 3);
        // printable_ascii rejects 0x7f and non-ASCII bytes, which token_at lets through, before
        // the path is copied into a Location header.
        if (rest.empty() || rest.size() > PAC_TARGET_MAX || !printable_ascii(rest)) return r;
        const size_t host_end = rest.find_first_of(":/");
        const std::string host = rest.substr(0, host_end);
        if (!valid_host(host) || !pac_route(s, host.c_str(), nullptr)) return r;
        const size_t slash = rest.find('/');
        r.action = PAC_REDIRECT;
        r.host = host;
        // The port belonged to plain HTTP; the secure location keeps host and path.
        r.location = host + (slash == std::string::npos ? std::string() : rest.substr(slash));
        return r;
    }
    // Any other method or target, such as POST or an unknown GET path, gets 400.
    return r;
}

// In combined mode both TLDs point the browser at this front door's own port (s.port). The CONNECT
// routing then picks each TLD's gateway port. An instance with no TLD falls back to the default
// word for its coin.
std::string pac_script(const PacServer& s) {
    char buf[512];
    int n;
    if (s.combined) {
        const AppInstance* tbk = app_instance_by_coin("tbk");
        const AppInstance* doge = app_instance_by_coin("doge");
        const char* t1 = tbk && tbk->tld && tbk->tld[0] ? tbk->tld : "tobr";
        const char* t2 = doge && doge->tld && doge->tld[0] ? doge->tld : "doge";
        n = std::snprintf(buf, sizeof buf,
                          "function FindProxyForURL(url, host) {\n  if (dnsDomainIs(host, \".%s\"))\n    return "
                          "\"PROXY 127.0.0.1:%d\";\n  if (dnsDomainIs(host, \".%s\"))\n    return \"PROXY "
                          "127.0.0.1:%d\";\n  return \"DIRECT\";\n}\n",
                          t1, s.port, t2, s.port);
    } else {
        n = std::snprintf(buf, sizeof buf,
                          "function FindProxyForURL(url, host) {\n  if (dnsDomainIs(host, \".%s\"))\n    return "
                          "\"PROXY 127.0.0.1:%d\";\n  return \"DIRECT\";\n}\n",
                          s.tld, s.port);
    }
    // Falls back to the fixed script when the text is truncated, the port is out of range or s.tld
    // is empty. The tld test applies in combined mode as well.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf || s.port <= 0 || s.port > 65535 || s.tld[0] == 0)
        return PAC_FIXED_SCRIPT;
    return std::string(buf, static_cast<size_t>(n));
}

// Every reply of this server closes the connection: each request gets a fresh connection and
// thread.
std::string pac_empty_reply(const char* status) {
    return status_fmt("HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
}

// The length is written from body.size() cast to int. The bodies built here are capped well below
// that range.
std::string pac_json_reply(const char* status, const std::string& body) {
    return status_fmt("HTTP/1.1 %s\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: "
               "%d\r\nConnection: close\r\n\r\n",
               status, static_cast<int>(body.size())) +
           body;
}

// Returns 1 when the key appears once and its value fits `cap` with a NUL. It returns 0 when the
// key is absent, and -1 when the key repeats, the value is too long or `out` is null. Example:
// "n=shop&x=1" with "n" yields "shop". "n=a&n=b" yields -1. A key without '=' yields an empty
// value. Nothing is percent-decoded.
int query_param(const char* query, const char* name, char* out, size_t cap) {
    if (query == nullptr || name == nullptr) return 0;
    auto term = [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u == 0 || u == ' ' || u < 0x20 || u == 0x7f;
    };
    const size_t nlen = std::strlen(name);
    int found = 0;
    const char* p = query;
    for (;;) {
        const char* key = p;
        while (!term(*p) && *p != '=' && *p != '&') p++;
        const size_t klen = static_cast<size_t>(p - key);
        const char* val = p;
        if (*p == '=') {
            val = ++p;
            while (!term(*p) && *p != '&') p++;
        }
        const size_t vlen = static_cast<size_t>(p - val);
        // Keys are compared exactly and case-sensitively, and a key that only starts with the name
        // does not match.
        if (klen == nlen && std::memcmp(key, name, nlen) == 0) {
            if (found) return -1;
            if (out == nullptr || vlen + 1 > cap) return -1;
            std::memcpy(out, val, vlen);
            out[vlen] = 0;
            found = 1;
        }
        if (*p != '&') break;
        p++;
    }
    return found;
}

// Loopback means 127/8, ::1, or an IPv4-mapped address whose embedded first byte (s6_addr[12]) is
// 127. The length checks keep a short address from being read past its end.
bool pac_peer_is_loopback(const sockaddr* sa, socklen_t len) {
    if (sa == nullptr) return false;
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// ---- JSON interface -----------------------------------------------------------

namespace {

// One name listing at a time in the whole process. The limits below cap the JSON bodies of the
// owned and names listings.
std::mutex g_names_mu;  // serialises name listings
constexpr size_t kOwnedBody = 4096;
constexpr int kOwnedMax = 64;
constexpr size_t kNamesBody = 20480;
constexpr size_t kNamesRoom = 96;

// The host runs from "host=" to the first '&' or space and is lowered as it is copied. A bad
// character, or more than 127 of them, gives bad_name with status 200. The host needs no JSON
// escaping because it holds only the host alphabet. A host outside the served TLDs keeps
// LOOKUP_BAD_NAME and takes the default branch.
std::string api_tlsa(PacServer& s, const std::string& target) {
    const std::string raw = target.substr(std::strlen("/vt/tlsa?host="));
    std::string host;
    bool ok = true;
    for (char c : raw) {
        if (c == '&' || c == ' ') break;
        if (!host_char(c) || host.size() >= 127) {
            ok = false;
            break;
        }
        host += lower(c);
    }
    if (!ok || host.empty()) return pac_json_reply("200 OK", "{\"host\":\"\",\"status\":\"bad_name\"}");
    int64_t height = 0, peer = 0;
    // The sync heights are read before the lookup and reported in every branch except bad_name.
    if (s.resolver) resolver_sync(s.resolver, &height, &peer);
    int code = LOOKUP_BAD_NAME;
    OriginRecord o{};
    if (pac_route(s, host.c_str(), nullptr) && s.resolver)
        code = resolver_lookup_wait(s.resolver, host.c_str(), s.lookup_wait_ms, &o);
    const long long h = height, p = peer;
    std::string body;
    switch (code) {
        case LOOKUP_OK:
            body = status_fmt("{\"host\":\"%s\",\"status\":\"ok\",\"height\":%lld,\"peer_height\":%lld", host.c_str(), h, p) +
                   status_fmt(",\"addr\":\"%s\",\"port\":%d,\"tlsa\":[{\"usage\":%u,\"selector\":%u,\"mtype\":%u,\"data\":\"%s\"}]",
                       json_str(o.address).c_str(), o.port, o.usage, o.selector, o.mtype,
                       ossl_hex(o.digest, o.digest_len > 0 && o.digest_len <= 32 ? static_cast<size_t>(o.digest_len) : 0)
                           .c_str()) +
                   "}";
            break;
        case LOOKUP_UNOWNED:
        case LOOKUP_NO_TLSA:
        case LOOKUP_BAD_RECORD:
            body = status_fmt("{\"host\":\"%s\",\"status\":\"%s\",\"height\":%lld,\"peer_height\":%lld}", host.c_str(),
                       origin_lookup_word(code), h, p);
            break;
        // Both fetch states tell the client to retry after a second. They differ only in the ede
        // number and the phase word.
        case LOOKUP_FETCHING:
        case LOOKUP_FETCH_FAILED:
            body = status_fmt("{\"host\":\"%s\",\"status\":\"loading\",\"height\":%lld,\"peer_height\":%lld,\"rcode\":"
                       "\"SERVFAIL\",\"ede\":%d,\"phase\":\"%s\",\"retry_ms\":1000}",
                       host.c_str(), h, p, code == LOOKUP_FETCHING ? 14 : 22,
                       code == LOOKUP_FETCHING ? "fetching" : "fetch_failed");
            break;
        default:
            body = status_fmt("{\"host\":\"%s\",\"status\":\"bad_name\"}", host.c_str());
    }
    return pac_json_reply("200 OK", body);
}

// Each request opens its own read-only handle, which is released when the IndexDbPtr goes out of
// scope. An empty path gives null and so a 503.
IndexDbPtr open_index(const PacServer& s) {
    if (s.chain_db.empty()) return nullptr;
    return idx_db_open_ro(s.chain_db);
}

// The value of n can be up to 63 characters, and it is lowered. A trailing ".<tld>" is stripped,
// so "Shop.TOBR" becomes "shop". Any resolve result other than 1 is reported as unowned.
std::string api_name(PacServer& s, const char* query) {
    char raw[64];
    if (query_param(query, "n", raw, sizeof raw) != 1) return pac_json_reply("400 Bad Request", "{\"status\":\"bad_name\"}");
    std::string name;
    for (const char* p = raw; *p; p++) name += lower(*p);
    const std::string suffix = std::string(".") + s.tld;
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    if (!valid_name(name)) return pac_json_reply("400 Bad Request", "{\"status\":\"bad_name\"}");
    IndexDbPtr db = open_index(s);
    if (!db)
        return pac_json_reply("503 Service Unavailable", status_fmt("{\"name\":\"%s\",\"status\":\"no_db\"}", name.c_str()));
    std::string owner;
    uint32_t st = 0;
    if (idx_db_resolve(db.get(), name, &owner, &st) != 1)
        return pac_json_reply("200 OK", status_fmt("{\"name\":\"%s\",\"tld\":\"%s\",\"status\":\"unowned\"}", name.c_str(), s.tld));
    return pac_json_reply("200 OK", status_fmt("{\"name\":\"%s\",\"tld\":\"%s\",\"status\":\"ok\",\"owner\":\"%s\",\"state\":%d}",
                                        name.c_str(), s.tld, json_str(owner).c_str(), static_cast<int>(st)));
}

std::string api_owned(PacServer& s, const char* query) {
    // 41 bytes hold exactly 40 hex digits and a NUL. A longer value makes query_param return -1,
    // which gives 400.
    char raw[41];
    const std::string bad = "{\"status\":\"bad_h160\"}";
    if (query_param(query, "h160", raw, sizeof raw) != 1 || std::strlen(raw) != 40)
        return pac_json_reply("400 Bad Request", bad);
    std::string h160;
    for (const char* p = raw; *p; p++) {
        const char c = lower(*p);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return pac_json_reply("400 Bad Request", bad);
        h160 += c;
    }
    IndexDbPtr db = open_index(s);
    if (!db)
        return pac_json_reply("503 Service Unavailable", status_fmt("{\"h160\":\"%s\",\"status\":\"no_db\"}", h160.c_str()));
    std::string body = status_fmt("{\"h160\":\"%s\",\"tld\":\"%s\",\"status\":\"ok\",\"names\":[", h160.c_str(), s.tld);
    int count = 0;
    bool truncated = false;
    // Room kept for the closing part: "],"count":64,"truncated":false}".
    const size_t tail_max = 40;
    // Names that fail valid_name are skipped, which also keeps %.*s below free of characters that
    // would need escaping. After truncation the remaining callbacks still arrive but add nothing.
    idx_db_owned(db.get(), h160, [&](std::string_view name, int64_t lease, uint32_t st) {
        if (!valid_name(std::string(name))) return;
        if (truncated) return;
        const std::string entry = status_fmt("%s{\"name\":\"%.*s\",\"lease_expiry\":%lld,\"state\":%d}", count ? "," : "",
                                      static_cast<int>(name.size()), name.data(), static_cast<long long>(lease),
                                      static_cast<int>(st));
        // An entry is added only while fewer than 64 are in, and only while the body plus this
        // entry plus the 40 bytes kept for the tail stays within 4096.
        if (count >= kOwnedMax || body.size() + entry.size() + tail_max > kOwnedBody) {
            truncated = true;
            return;
        }
        body += entry;
        count++;
    });
    body += status_fmt("],\"count\":%d,\"truncated\":%s}", count, truncated ? "true" : "false");
    return pac_json_reply("200 OK", body);
}

// The buffer sizes bound the inputs: prefix 32 characters, offset 9 digits, limit 3 digits, and
// longer values give -1 and a 400. Offset defaults to 0 with a cap of 10,000,000. Limit defaults
// to 20 and must be 1..100. "offset=" or "prefix=" with no value is rejected.
std::string api_names(PacServer& s, const char* query) {
    auto bad = [](const char* word) { return pac_json_reply("400 Bad Request", status_fmt("{\"status\":\"%s\"}", word)); };
    char prefix_raw[33] = "", offset_raw[10] = "", limit_raw[4] = "";
    std::string prefix;
    int64_t offset = 0, limit = 20;

    int r = query_param(query, "prefix", prefix_raw, sizeof prefix_raw);
    if (r < 0) return bad("bad_prefix");
    if (r == 1) {
        for (const char* p = prefix_raw; *p; p++) prefix += lower(*p);
        if (!valid_name(prefix)) return bad("bad_prefix");
    }
    auto digits = [](const char* t) {
        if (*t == 0) return false;
        for (; *t; t++)
            if (*t < '0' || *t > '9') return false;
        return true;
    };
    r = query_param(query, "offset", offset_raw, sizeof offset_raw);
    if (r < 0) return bad("bad_offset");
    if (r == 1) {
        if (!digits(offset_raw)) return bad("bad_offset");
        offset = std::atoll(offset_raw);
        if (offset > 10000000) return bad("bad_offset");
    }
    r = query_param(query, "limit", limit_raw, sizeof limit_raw);
    if (r < 0) return bad("bad_limit");
    if (r == 1) {
        if (!digits(limit_raw)) return bad("bad_limit");
        limit = std::atoll(limit_raw);
        if (limit < 1 || limit > 100) return bad("bad_limit");
    }

    // The lock is held across opening the index and the whole listing, so concurrent listings wait
    // their turn.
    std::lock_guard<std::mutex> lk(g_names_mu);
    IndexDbPtr db = open_index(s);
    if (!db) return pac_json_reply("503 Service Unavailable", "{\"status\":\"no_db\"}");
    std::string body = status_fmt("{\"tld\":\"%s\",\"status\":\"ok\",\"prefix\":\"%s\",\"names\":[", s.tld, prefix.c_str());
    int count = 0;
    bool truncated = false;
    const int64_t total = idx_db_names(db.get(), prefix, offset, limit,
                                       [&](std::string_view name, const Hash160* owner, int64_t lease, uint32_t st,
                                           int64_t price) {
                                           if (truncated) return;
                                           // A name with no owner gets JSON null. An owner is
                                           // written as 40 hex digits in quotes.
                                           const std::string own =
                                               owner ? "\"" + idx_db_hex(owner->data(), 20) + "\"" : std::string("null");
                                           const std::string entry = status_fmt(
                                               "%s{\"name\":\"%s\",\"owner_h160\":%s,\"lease_expiry\":%lld,\"state\":%d,"
                                               "\"price\":%llu}",
                                               count ? "," : "", json_str(name).c_str(), own.c_str(),
                                               static_cast<long long>(lease), static_cast<int>(st),
                                               static_cast<unsigned long long>(price));
                                           // kNamesRoom keeps room for the closing totals, so the
                                           // body never grows past kNamesBody.
                                           if (body.size() + entry.size() + kNamesRoom > kNamesBody) {
                                               truncated = true;
                                               return;
                                           }
                                           body += entry;
                                           count++;
                                       });
    // A negative total means the listing failed, and whatever was collected is discarded.
    if (total < 0) return pac_json_reply("503 Service Unavailable", "{\"status\":\"db_error\"}");
    body += status_fmt("],\"total\":%lld,\"offset\":%lld,\"limit\":%lld,\"count\":%d,\"truncated\":%s}",
                static_cast<long long>(total), static_cast<long long>(offset), static_cast<long long>(limit), count,
                truncated ? "true" : "false");
    return pac_json_reply("200 OK", body);
}

}  // namespace

// The tlsa query is answered for any peer that passed the Host check. The name, owned and names
// queries also require a loopback peer. An unknown /vt/ path gets 400 before the peer is looked
// at.
std::string pac_api_reply(PacServer& s, const std::string& target, bool loopback_peer) {
    const char* t = target.c_str();
    if (target.rfind("/vt/tlsa?host=", 0) == 0) return api_tlsa(s, target);
    const bool name = target.rfind("/vt/name?", 0) == 0;
    const bool owned = target.rfind("/vt/owned?", 0) == 0;
    const bool names = target == "/vt/names" || target.rfind("/vt/names?", 0) == 0;
    if (!name && !owned && !names) return pac_empty_reply("400 Bad Request");
    if (!loopback_peer) return pac_empty_reply("403 Forbidden");
    if (name) return api_name(s, t + std::strlen("/vt/name?"));
    if (owned) return api_owned(s, t + std::strlen("/vt/owned?"));
    // "/vt/names" is 9 characters: a target longer than that has the '?' at index 9, so the query
    // starts at index 10. The bare path gets "", which means the defaults.
    return api_names(s, target.size() > 9 ? t + 10 : "");
}

// ---- the node's pages ------------------------------------------------------------

namespace {

// Reads exactly 20 bytes and writes them as 40 lower-case hex digits.
std::string owner_hex(const uint8_t* p) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 20; i++) {
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

// What the gateway would do for a browser that asks for the name.
std::string gateway_words(PacServer& s, const std::string& host) {
    if (s.resolver == nullptr) return "no resolver: the gateway is not running";
    OriginRecord o{};
    const int code = resolver_lookup(s.resolver, host.c_str(), &o);
    switch (code) {
        case LOOKUP_OK: {
            std::string pin;
            for (int i = 0; i < o.digest_len && i < 32; i++) pin += status_fmt("%02x", o.digest[i]);
            if (s.passthrough)
                return status_fmt("the browser connects to %s:%d itself and checks the pinned key (TLSA %u %u %u %s)",
                           o.address, o.port, o.usage, o.selector, o.mtype, pin.c_str());
            return status_fmt("relays https://%s/ to %s:%d only when the origin presents the pinned key (TLSA %u %u %u %s)",
                       host.c_str(), o.address, o.port, o.usage, o.selector, o.mtype, pin.c_str());
        }
        case LOOKUP_UNOWNED: return "refuses: the name has no owner on the chain (404 page)";
        case LOOKUP_NO_TLSA: return "refuses: no origin address with a TLSA pin for port 443 is published (404 page)";
        case LOOKUP_BAD_RECORD: return "refuses: the published address or pin is unusable";
        case LOOKUP_FETCHING: return "waits: the zone is being fetched from peers";
        case LOOKUP_FETCH_FAILED: return "refuses for now: the zone could not be fetched from peers";
        default: return "refuses: not a valid name";
    }
}

// The label comes after "/name/", without the query, is lowered, and loses a trailing ".<tld>". An
// invalid label gets a 404 page that reuses the name page with "(invalid)".
std::string name_page(PacServer& s, const std::string& raw) {
    std::string name;
    for (char c : raw) name += lower(c);
    const std::string dot_tld = std::string(".") + s.tld;
    if (name.size() > dot_tld.size() && name.compare(name.size() - dot_tld.size(), dot_tld.size(), dot_tld) == 0)
        name.resize(name.size() - dot_tld.size());
    if (!valid_name(name)) {
        NamePageInfo bad;
        bad.name = "(invalid)";
        bad.gateway = "not a name: 1 to 32 characters of a-z, 0-9 and -";
        return status_html_reply("404 Not Found", status_name_page_html(*s.status, bad));
    }
    NamePageInfo in;
    in.name = name;
    NameRow row{};
    // in.db is true only when the index opened. A failed or missing row leaves registered false
    // and skips the zone records.
    if (IndexDbPtr db = s.chain_db.empty() ? nullptr : idx_db_open_ro(s.chain_db)) {
        in.db = true;
        if (idx_db_name_row(db.get(), name, &row) == 1) {
            in.registered = true;
            in.owner_hex = owner_hex(row.owner.data());
            in.owner_type = row.owner_type;
            in.lease_expiry = row.lease_expiry;
            in.state = row.st;
            in.price = row.price;
        }
    }
    // Records are read only for a registered name and a configured store. They are the zone data
    // held for the chain's current owner (row.owner), and the store is opened and closed for each
    // request.
    if (in.registered && !s.zone_store.empty()) {
        if (ZoneStore* zs = sp_state_open(s.zone_store.c_str())) {
            auto view = std::make_unique<ZoneView>();
            if (dns_state_zone_owned(zs, name.c_str(), row.owner.data(), view.get()) > 0)
                for (uint32_t i = 0; i < view->count; i++) {
                    const ZoneRecord& r = view->recs[i];
                    in.records.push_back(NamePageRecord{r.label, status_type_name(r.type),
                                                        status_record_text(r.type, r.rdata, r.rdlen)});
                }
            sp_state_close(zs);
        }
    }
    // The gateway line is worked out for the full host, label plus ".<tld>".
    in.gateway = gateway_words(s, name + dot_tld);
    return status_html_reply("200 OK", status_name_page_html(*s.status, in));
}

}  // namespace

// Name pages never call the status source. The other pages copy the latest sample and the ring on
// each request.
std::string pac_page_reply(PacServer& s, const std::string& target) {
    if (s.status == nullptr || s.status->read == nullptr) return pac_empty_reply("404 Not Found");
    if (target.rfind("/name/", 0) == 0) return name_page(s, target.substr(6));
    NodeSample latest;
    // Room for a full ring is allocated, then cut down to the number of points that read returned
    // (0 before the first sample).
    std::vector<StatusPoint> points(STATUS_RING_POINTS);
    points.resize(s.status->read(s.status->user, &latest, points.data(), points.size()));
    if (target == "/metrics") {
        const std::string body = status_metrics_text(*s.status, latest);
        // /metrics is plain text in the exposition format, with nosniff and no caching.
        return status_fmt("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: "
                   "%zu\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
                   body.size()) +
               body;
    }
    if (target == "/" || target == "/status")
        return status_html_reply("200 OK", status_page_html(*s.status, latest, points));
    return pac_empty_reply("404 Not Found");
}

// ---- front-door connections -----------------------------------------------------

namespace {

// Loops over partial writes and retries after EINTR. A zero-byte write counts as failure. Most
// callers ignore the result because the connection closes right after.
bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = hvnet_write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

// Example: 1500 ms becomes {1 s, 500000 us}. A value of 0 clears the time-out.
void set_timeout(int fd, int opt, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    hvnet_setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

// Connects over IPv4 to addr:port; -1 on failure. A send time-out bounds the
// connect and is cleared afterwards.
int connect_ipv4(const char* addr, int port, int timeout_ms) {
    // The port is range-checked before any socket exists. On every failure path UniqueFd closes
    // the socket, and release() hands it to the caller only on success.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (port < 1 || port > 65535 || inet_pton(AF_INET, addr, &sa.sin_addr) != 1) return -1;
    UniqueFd fd(hvnet_socket(AF_INET, SOCK_STREAM, 0));
    if (!fd.valid()) return -1;
    if (timeout_ms > 0) set_timeout(fd.get(), SO_SNDTIMEO, timeout_ms);
    if (hvnet_connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return -1;
    if (timeout_ms > 0) set_timeout(fd.get(), SO_SNDTIMEO, 0);
    return fd.release();
}

// Sent when a passthrough CONNECT finds the zone still being fetched or the fetch failed: the
// browser is told to retry in a second.
const char kLoading503[] =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nX-Vantor-Status: loading\r\nContent-Length: "
    "0\r\nConnection: close\r\n\r\n";

// Lives on tunnel's stack for the whole relay. `host` points into req.host, which outlives it.
struct TunnelRecheck {
    Resolver* resolver;
    const char* host;
    OriginRecord was;
};

// Holds only while the name still resolves (result 1) to the same origin that was connected. Any
// change or failed resolve ends the tunnel.
bool tunnel_still_same(void* user) {
    auto* t = static_cast<TunnelRecheck*>(user);
    OriginRecord now{};
    return resolver_resolve(t->resolver, t->host, &now) == 1 && origin_same(now, t->was);
}

// In passthrough mode the origin comes from the resolver, waiting up to lookup_wait_ms, and is
// reached directly with a 10-second connect bound. Otherwise the tunnel goes to the local gateway
// port that route_for chose, with no bound.
void tunnel(PacServer* s, int fd, const PacRequest& req, const char* buf, size_t len) {
    UniqueFd up;
    TunnelRecheck recheck{s->resolver, req.host.c_str(), {}};
    if (s->passthrough) {
        if (s->resolver == nullptr) {
            send_all(fd, pac_empty_reply("404 Not Found"));
            return;
        }
        OriginRecord o{};
        const int code = resolver_lookup_wait(s->resolver, req.host.c_str(), s->lookup_wait_ms, &o);
        if (code == LOOKUP_FETCHING || code == LOOKUP_FETCH_FAILED) {
            send_all(fd, kLoading503, sizeof kLoading503 - 1);
            return;
        }
        if (code != LOOKUP_OK) {
            send_all(fd, pac_empty_reply("404 Not Found"));
            return;
        }
        up.reset(connect_ipv4(o.address, o.port, 10000));
        recheck.was = o;
    } else {
        up.reset(connect_ipv4("127.0.0.1", req.port, 0));
    }
    if (!up.valid()) {
        send_all(fd, pac_empty_reply("502 Bad Gateway"));
        return;
    }
    static const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!send_all(fd, kOk, sizeof kOk - 1)) return;
    // Bytes the client sent after the head in the same reads are forwarded first, so they are not
    // lost before the relay starts.
    if (len > req.head_len && !send_all(up.get(), buf + req.head_len, len - req.head_len)) return;
    // The head time-out would cut idle tunnels, so the receive time-out is cleared. The send
    // time-out set in pac_conn stays.
    set_timeout(fd, SO_RCVTIMEO, 0);
    RelayOpts ro = s->relay;
    ro.stop = s->stop;
    // A direct tunnel to an origin ends when the name changes hands or pins.
    if (s->passthrough) {
        ro.recheck = tunnel_still_same;
        ro.recheck_user = &recheck;
    }
    gw_relay(RelayEnd{fd, nullptr}, RelayEnd{up.get(), nullptr}, ro);
}

}  // namespace

// Takes ownership of raw_fd. The caller's active slot must be released exactly once: here for page
// requests, which set *slot_freed, and otherwise by the thread in pacd_main.
void pac_conn(PacServer* s, int raw_fd, const sockaddr_storage& peer, socklen_t peer_len, bool* slot_freed) {
    UniqueFd fd(raw_fd);
    set_timeout(fd.get(), SO_RCVTIMEO, PAC_RECV_TIMEOUT_MS);
    set_timeout(fd.get(), SO_SNDTIMEO, PAC_RECV_TIMEOUT_MS);
    std::unique_ptr<char[]> buf(new char[PAC_HEAD_MAX]);
    size_t len = 0;
    // The whole head must arrive within the time-out (a client dribbling
    // bytes does not keep its slot), and a stopping service does not wait
    // for clients that send nothing.
    const int64_t deadline = platform_mono_ms() + PAC_RECV_TIMEOUT_MS;
    // Polls in slices of at most PROXY_ACCEPT_WAIT_MS, so a stop is noticed during the wait for
    // the head.
    for (;;) {
        const int64_t left = deadline - platform_mono_ms();
        if (left <= 0 || (s->stop && s->stop->load())) return;
        pollfd pf{fd.get(), POLLIN, 0};
        const int pr = hvnet_poll(&pf, 1, static_cast<int>(left < PROXY_ACCEPT_WAIT_MS ? left : PROXY_ACCEPT_WAIT_MS));
        if (pr < 0 && errno != EINTR) return;
        if (pr <= 0) continue;
        const ssize_t n = hvnet_read(fd.get(), buf.get() + len, PAC_HEAD_MAX - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // closed or timed out before the blank line
        len += static_cast<size_t>(n);
        const long hl = pac_head_length(buf.get(), len);
        // A negative length (a NUL byte or an overlong head) closes the connection without a
        // reply.
        if (hl < 0) return;
        if (hl > 0) break;
    }
    // The head is parsed only once it is complete, so pac_parse_request sees the same head length
    // computed here.
    const PacRequest req = pac_parse_request(*s, buf.get(), len);
    switch (req.action) {
        case PAC_DROP:
            return;
        case PAC_SCRIPT: {
            const std::string script = pac_script(*s);
            send_all(fd.get(), status_fmt("HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: "
                                   "%u\r\nCache-Control: no-store, no-cache\r\nConnection: close\r\n\r\n",
                                   static_cast<unsigned>(script.size())) +
                                   script);
            return;
        }
        case PAC_API:
            send_all(fd.get(), pac_api_reply(*s, req.target,
                                             pac_peer_is_loopback(reinterpret_cast<const sockaddr*>(&peer), peer_len)));
            return;
        case PAC_FORBIDDEN:
            send_all(fd.get(), pac_empty_reply("403 Forbidden"));
            return;
        case PAC_BAD_REQUEST:
            send_all(fd.get(), pac_empty_reply("400 Bad Request"));
            return;
        case PAC_REDIRECT:
            send_all(fd.get(), status_fmt("HTTP/1.1 301 Moved Permanently\r\nLocation: https://%s\r\nContent-Length: "
                                   "0\r\nConnection: close\r\n\r\n",
                                   req.location.c_str()));
            return;
        case PAC_CONNECT:
            tunnel(s, fd.get(), req, buf.get(), len);
            return;
        case PAC_PAGE: {
            // Page renders are counted apart from connection slots and limited to PAC_PAGES_MAX at
            // a time. Past that limit a 503 is sent right away.
            if (s->pages.fetch_add(1) + 1 > PAC_PAGES_MAX) {
                s->pages.fetch_sub(1);
                send_all(fd.get(), "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: "
                                   "0\r\nConnection: close\r\n\r\n");
                return;
            }
            // A page request gives up its connection slot before it renders, so the pages counter
            // alone bounds renders.
            if (slot_freed) {
                s->active.fetch_sub(1);
                *slot_freed = true;
            }
            send_all(fd.get(), pac_page_reply(*s, req.target));
            s->pages.fetch_sub(1);
            return;
        }
    }
}

// Each PAC_RETRY_443_EVERY loop turns, whether a poll timed out or a connection was accepted, the
// tick runs (retry_direct). On stop the loop ends, then waits until every accepted connection has
// released its active slot.
void pacd_main(PacServer* s) {
    int iter = 0;
    while (!(s->stop && s->stop->load())) {
        if (++iter % PAC_RETRY_443_EVERY == 0 && s->tick) s->tick(s->tick_user);
        pollfd pf{s->listen_fd, POLLIN, 0};
        if (hvnet_poll(&pf, 1, PROXY_ACCEPT_WAIT_MS) <= 0) continue;
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        const int fd = hvnet_accept(s->listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (fd < 0) {
            // These errors mean the listening socket is gone, so the loop ends. When descriptors
            // run out, a short sleep keeps the loop from spinning.
            if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) break;
            if (errno == EMFILE || errno == ENFILE) platform_sleep_ms(100);
            continue;
        }
        // Over PAC_MAX_ACTIVE the connection gets a 503 and is closed on this thread, without a
        // thread of its own.
        if (s->active.fetch_add(1) + 1 > PAC_MAX_ACTIVE) {
            s->active.fetch_sub(1);
            send_all(fd, pac_empty_reply("503 Service Unavailable"));
            hvnet_close(fd);
            continue;
        }
        try {
            std::thread([s, fd, peer, peer_len] {
                bool freed = false;
                pac_conn(s, fd, peer, peer_len, &freed);
                if (!freed) s->active.fetch_sub(1);
            }).detach();
        } catch (const std::system_error&) {
            s->active.fetch_sub(1);
            hvnet_close(fd);
        }
    }
    while (s->active.load() > 0) platform_sleep_ms(50);
}

// ---- the service ------------------------------------------------------------------

namespace {

// The process's one webproxy. The settings are written by the webproxy_set_* calls, which do not
// lock. The running fields are written by start and stop, which hold `mu`.
struct Service {
    std::mutex mu;  // start and stop
    // Modes and instance, set before start.
    bool combined = false;
    bool passthrough = false;
    const DnsLazyHooks* lazy = nullptr;
    const StatusSource* status = nullptr;
    // Negative means the environment-based default from env_wait_ms.
    int wait_ms = -1;
    int direct_port = 443;
    char coin[16] = "tbk";
    char tld[16] = "tobr";
    // One byte more than tld for the leading dot.
    char tld_dot[17] = ".tobr";
    char net[32] = "orbalt";
    int gw_port = 8443;
    int pac_port = 8444;
    int pf_port = 8445;
    // Empty means the CA directory falls back to the platform data directory.
    char data_dir[600] = "";

    // Running state.
    std::atomic<int> running{0};
    std::atomic<int> tls_ready{0};
    std::atomic<int> stop{0};
    Resolver* resolver = nullptr;
    char chain_db[600] = "";
    X509Ptr root;
    EvpPkeyPtr root_key;
    GatewayHooks hooks;
    UniqueFd gw_fd, pac_fd, direct_fd;
    std::atomic<int> gw_bound{0}, pac_bound{0};
    std::thread gw_thread, pac_thread, direct_thread;
    std::atomic<bool> direct_on{false};
    std::unique_ptr<PacServer> pac;
};

Service g;

// The environment variable is read once and the result kept for the life of the process.
// Non-numeric text reads as 0, and the value is clamped to 0..WEBPROXY_WAIT_MAX_MS.
int env_wait_ms() {
    static const int v = [] {
        const char* e = std::getenv("VANTOR_NODE_LAZY_WAIT_MS");
        if (e == nullptr || e[0] == 0) return WEBPROXY_WAIT_DEFAULT_MS;
        long ms = std::atol(e);
        if (ms < 0) ms = 0;
        if (ms > WEBPROXY_WAIT_MAX_MS) ms = WEBPROXY_WAIT_MAX_MS;
        return static_cast<int>(ms);
    }();
    return v;
}

// The gateway listener's thread body: TLS when there is a root, otherwise
// (passthrough) the browser reaches origins itself and connections here are
// closed at once.
void serve_tls(int fd) {
    if (g.tls_ready.load()) {
        if (proxy_serve_ctl(fd, g.root.get(), g.root_key.get(), resolver_resolve, g.resolver, &g.hooks, &g.stop) != 0)
            std::fprintf(stderr, "webproxy: TLS setup failed on 127.0.0.1:%d\n", hvnet_local_port(fd));
    } else {
        proxy_refuse_loop(fd, &g.stop);
    }
}

// direct_on is set only once the thread exists. The caller keeps the descriptor in g.direct_fd.
bool start_direct_thread(int fd) {
    try {
        g.direct_thread = std::thread([fd] { serve_tls(fd); });
    } catch (const std::system_error&) {
        return false;
    }
    g.direct_on = true;
    return true;
}

// Front-door tick: take the direct browser path once its port is free.
void retry_direct(void*) {
    if (g.direct_on.load() || g.direct_port <= 0) return;
    UniqueFd fd(proxy_listen("127.0.0.1", g.direct_port));
    if (!fd.valid()) return;
    const int raw = fd.get();
    // The descriptor moves into g.direct_fd before the thread starts, so a failure can close it
    // with a reset.
    g.direct_fd = std::move(fd);
    if (!start_direct_thread(raw)) {
        g.direct_fd.reset();
        return;
    }
    std::fprintf(stderr, "webproxy: 127.0.0.1:%d freed up \xe2\x80\x94 direct browser path on\n", g.direct_port);
}

void close_resolver() {
    if (g.resolver) resolver_close(g.resolver);
    g.resolver = nullptr;
}

}  // namespace

// These only change the global settings. Mode, TLD and ports reach the PacServer when
// webproxy_start copies them.
void webproxy_set_combined(int on) { g.combined = on != 0; }
void webproxy_set_passthrough(int on) { g.passthrough = on != 0; }
void webproxy_set_lazy(const DnsLazyHooks* hooks) { g.lazy = hooks; }
void webproxy_set_status_source(const StatusSource* src) { g.status = src; }
void webproxy_set_lookup_wait(int wait_ms) { g.wait_ms = wait_ms; }
int webproxy_lookup_wait() { return g.wait_ms >= 0 ? g.wait_ms : env_wait_ms(); }
void webproxy_set_direct_port(int port) { g.direct_port = port; }

// A null instance is ignored. Missing coin, TLD or net fall back to the defaults. Strings are cut
// to their buffers by snprintf. A port of 0 is kept, and start then records the port actually
// bound.
void webproxy_set_instance(const AppInstance* inst) {
    if (inst == nullptr) return;
    std::snprintf(g.coin, sizeof g.coin, "%s", inst->coin ? inst->coin : "tbk");
    std::snprintf(g.tld, sizeof g.tld, "%s", inst->tld && inst->tld[0] ? inst->tld : "tobr");
    std::snprintf(g.tld_dot, sizeof g.tld_dot, ".%s", g.tld);
    std::snprintf(g.net, sizeof g.net, "%s", inst->net && inst->net[0] ? inst->net : "orbalt");
    g.gw_port = inst->proxy_port;
    g.pac_port = inst->pac_port;
    g.pf_port = inst->pf_port;
    const char* base = app_data_base();
    if (base && base[0])
        std::snprintf(g.data_dir, sizeof g.data_dir, "%s/%s", base, g.coin);
    else
        g.data_dir[0] = 0;
}

// `mesh` is only checked for null. A running service gives 0 here, whereas webproxy_start returns
// 1 in that case.
int webproxy_start_inst(const AppInstance* inst, const char* mesh) {
    if (inst == nullptr || mesh == nullptr) return 0;
    if (g.running.load()) return 0;
    webproxy_set_instance(inst);
    return webproxy_start(dnsnet_store_path(), dnsnet_chain_path());
}

// Returns 1 once the gateway thread runs, even if the direct port or the front door could not
// start. It returns 0 when the authority, root, resolver, gateway bind or gateway thread fails,
// undoing the earlier steps.
int webproxy_start(const char* zone_store_path, const char* chain_db_path) {
    std::lock_guard<std::mutex> lk(g.mu);
    if (g.running.load()) return 1;

    // 1. The authority.
    char platform_dir[512];
    ca_set_dir(g.data_dir[0] ? g.data_dir : platform_data_dir(platform_dir, sizeof platform_dir));
    ca_set_name(g.net);
    if (ca_set_tld(g.tld) != 1) return 0;
    // 2. The root, unless the browser checks origins itself.
    g.root.reset();
    g.root_key.reset();
    if (!g.passthrough && ca_root_ensure(&g.root, &g.root_key) != 1) {
        std::fprintf(stderr, "webproxy: cannot ensure the %s root\n", g.tld_dot);
        return 0;
    }
    // Without TLS, serve_tls closes gateway connections at once.
    g.tls_ready = g.passthrough ? 0 : 1;
    // 3. The resolver.
    g.resolver = resolver_open(g.tld, zone_store_path, chain_db_path);
    if (g.resolver == nullptr) {
        std::fprintf(stderr, "webproxy: cannot open resolver (store=%s)\n", zone_store_path ? zone_store_path : "");
        g.root.reset();
        g.root_key.reset();
        return 0;
    }
    resolver_set_lazy(g.resolver, g.lazy);
    // The lookup wait is fixed at start, and a later webproxy_set_lookup_wait applies only to the
    // next start.
    resolver_set_lazy_wait(g.resolver, webproxy_lookup_wait());
    std::snprintf(g.chain_db, sizeof g.chain_db, "%s", chain_db_path ? chain_db_path : "");
    g.hooks = gw_default_hooks(g.resolver);
    // 4. The gateway port.
    g.gw_fd.reset(proxy_listen("127.0.0.1", g.gw_port));
    if (!g.gw_fd.valid()) {
        std::fprintf(stderr, "webproxy: cannot bind 127.0.0.1:%d (already serving?)\n", g.gw_port);
        close_resolver();
        return 0;
    }
    // A configured port of 0 binds any free port, and the real one is recorded for the routes and
    // webproxy_ports.
    if (g.gw_port == 0) g.gw_port = hvnet_local_port(g.gw_fd.get());
    // 5. The gateway thread.
    g.stop = 0;
    g.running = 1;
    try {
        const int fd = g.gw_fd.get();
        g.gw_thread = std::thread([fd] { serve_tls(fd); });
    } catch (const std::system_error&) {
        g.running = 0;
        g.gw_fd.reset();
        close_resolver();
        return 0;
    }
    g.gw_bound = 1;
    std::fprintf(stderr, "webproxy: ZELL proxy on 127.0.0.1:%d (%s)\n", g.gw_port, g.tld_dot);
    // 6. The direct browser path.
    g.direct_on = false;
    if (g.direct_port > 0) {
        // Failure here is not fatal: retry_direct tries the port again from the front door's tick.
        UniqueFd fd(proxy_listen("127.0.0.1", g.direct_port));
        const int raw = fd.get();
        if (fd.valid()) g.direct_fd = std::move(fd);
        if (raw >= 0 && start_direct_thread(raw)) {
            std::fprintf(stderr, "webproxy: also on 127.0.0.1:%d (the browser path)\n", g.direct_port);
        } else {
            g.direct_fd.reset();
            std::fprintf(stderr,
                         "webproxy: 127.0.0.1:%d in use \xe2\x80\x94 will retry; the PAC route still serves browsers\n",
                         g.direct_port);
        }
    }
    // 7. The front door.
    g.pac_fd.reset(proxy_listen("127.0.0.1", g.pac_port));
    // The gateway keeps running without the front door, so start still reports success.
    if (!g.pac_fd.valid()) {
        std::fprintf(stderr, "webproxy: 127.0.0.1:%d unavailable \xe2\x80\x94 the PAC path is off\n", g.pac_port);
        return 1;
    }
    if (g.pac_port == 0) g.pac_port = hvnet_local_port(g.pac_fd.get());
    g.pac = std::make_unique<PacServer>();
    PacServer* s = g.pac.get();
    s->listen_fd = g.pac_fd.get();
    s->port = g.pac_port;
    s->combined = g.combined;
    s->passthrough = g.passthrough;
    std::snprintf(s->tld, sizeof s->tld, "%s", g.tld);
    s->gateway_port = g.gw_port;
    s->resolver = g.resolver;
    // The PacServer copies the paths and settings. It keeps the status source and the stop flag as
    // pointers into the global service.
    s->chain_db = g.chain_db;
    s->zone_store = zone_store_path ? zone_store_path : "";
    s->status = g.status;
    s->lookup_wait_ms = webproxy_lookup_wait();
    s->stop = &g.stop;
    s->tick = retry_direct;
    try {
        g.pac_thread = std::thread([s] { pacd_main(s); });
    } catch (const std::system_error&) {
        g.pac_fd.reset();
        g.pac.reset();
        std::fprintf(stderr, "webproxy: 127.0.0.1:%d unavailable \xe2\x80\x94 the PAC path is off\n", g.pac_port);
        return 1;
    }
    g.pac_bound = 1;
    std::fprintf(stderr, "webproxy: PAC front door on 127.0.0.1:%d (/proxy.pac + CONNECT %s)\n", g.pac_port,
                 g.tld_dot);
    return 1;
}

// Order matters: the gateway thread first, then the front door, which may still start the direct
// thread from its tick, then the direct thread. The resolver and root are freed after all three
// listener threads have been joined.
void webproxy_stop() {
    std::lock_guard<std::mutex> lk(g.mu);
    if (!g.running.load()) return;
    g.stop = 1;
    if (g.gw_thread.joinable()) g.gw_thread.join();
    g.gw_bound = 0;
    g.gw_fd.reset();
    // The front door may still start the direct path: end it first.
    if (g.pac_thread.joinable()) g.pac_thread.join();
    g.pac_bound = 0;
    g.pac_fd.reset();
    g.pac.reset();
    if (g.direct_thread.joinable()) g.direct_thread.join();
    g.direct_on = false;
    g.direct_fd.reset();
    close_resolver();
    g.root.reset();
    g.root_key.reset();
    g.tls_ready = 0;
    g.running = 0;
}

// Unbound ports read as 0. pf_port is reported as configured, since nothing here binds it.
void webproxy_ports(int* proxy, int* pac, int* pf) {
    if (proxy) *proxy = g.gw_bound.load() ? g.gw_port : 0;
    if (pac) *pac = g.pac_bound.load() ? g.pac_port : 0;
    if (pf) *pf = g.pf_port;
}

bool webproxy_direct_running() { return g.direct_on.load(); }

// Reports the gateway port even when it is not bound, unlike webproxy_ports.
void webproxy_status(WebproxyState* out) {
    if (out == nullptr) return;
    out->running = g.running.load();
    out->port = g.gw_port;
    out->tls_ready = g.tls_ready.load();
    gw_events_read(&out->events);
}

// The same routing as pac_route, but from the global settings rather than the front door's copy.
bool proxy_for_host(const char* host, int* port) { return route_for(g.combined, g.tld, g.gw_port, host, port); }
