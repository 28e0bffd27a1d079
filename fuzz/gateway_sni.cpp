// Hostile server names, as a browser's TLS handshake delivers them, into the
// gateway's name handling: the check that decides whether a leaf is minted,
// the split into registered name and sub-name, and the walk from the
// sub-name to an origin through a fixed zone (addresses, pins, CNAMEs inside
// and outside the zone, a loop). The first byte picks the top-level domain;
// the rest is the server name.
//
// A name that passes the leaf check is a plain host under the domain; a
// split gives back exactly the lower-cased host; an origin found is a
// public address with a 32-byte SHA-256 pin.
//
// Splitting only lower-cases A-Z and cuts at the last dot before the
// domain, so a host with empty labels (".shop.tobr") still splits; the
// resolver then finds no such name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "dns/zone_build.h"
#include "dns/zone_view.h"
#include "tls/ca.h"
#include "tls/origin.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// The same records under whatever apex the split found; labels are
// relative to the apex, so the walk does not depend on the name.
ZoneView* zone() {
    static std::unique_ptr<ZoneView> z = [] {
        auto v = std::make_unique<ZoneView>();
        const std::string pin = "3 1 1 " + std::string(64, 'd');
        const char* recs[][3] = {
            {"", "A", "192.0.2.10"},
            {"_443._tcp", "TLSA", pin.c_str()},
            {"_443._tcp.nopin", "TXT", "no pin here"},
            {"_443._tcp.shop", "TLSA", pin.c_str()},
            {"_443._tcp.wrong", "TLSA", "3 0 1 00"},
            {"a.b.c", "CNAME", "shop"},
            {"away", "CNAME", "elsewhere.example"},
            {"home", "A", "127.0.0.1"},
            {"loop", "CNAME", "loop"},
            {"nopin", "A", "198.51.100.1"},
            {"shop", "A", "198.51.100.2"},
            {"up", "CNAME", "alpha.tobr"},
            {"up2", "CNAME", "shop.alpha.tobr"},
            {"www", "CNAME", "shop"},
            {"wrong", "A", "198.51.100.3"},
        };
        v->count = 0;
        for (const auto& r : recs) check(zone_record_make(r[0], r[1], r[2], 300, &v->recs[v->count++], nullptr));
        return v;
    }();
    return z.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const char* tld = (data[0] & 1) ? "doge" : "tobr";
    check(ca_set_tld(tld) == 1);
    // A server name is text without NULs; OpenSSL refuses the rest.
    const std::string host(reinterpret_cast<const char*>(data + 1), strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
    const size_t n = host.size(), tl = std::strlen(tld);

    if (ca_leaf_name_ok(host.c_str())) {
        check(n <= CA_LEAF_NAME_MAX && n >= tl + 2 && host[n - tl - 1] == '.');
        check(lower(host.substr(n - tl)) == tld);
        for (char c : host)
            check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.');
    }

    char apex[ORIGIN_APEX_MAX + 1], sub[ORIGIN_SUB_MAX + 1];
    if (origin_split(host.c_str(), tld, apex, sub) != 1) return 0;
    const size_t al = std::strlen(apex), sl = std::strlen(sub);
    check(al >= 1 && al <= ORIGIN_APEX_MAX && sl <= ORIGIN_SUB_MAX);
    check(std::strchr(apex, '.') == nullptr);
    // The apex is the last label before the domain, the sub-name all before
    // it (empty labels included: ".shop.tobr" has an empty sub-name).
    const bool has_sub = host.substr(0, n - tl - 1).find('.') != std::string::npos;
    const std::string joined = (has_sub ? std::string(sub) + "." : std::string()) + apex + "." + tld;
    check(joined == lower(host));

    ZoneView* z = zone();
    std::memcpy(z->name, apex, al + 1);
    OriginRecord o;
    std::memset(&o, 0xEE, sizeof o);
    if (origin_from_zone(z, tld, sub, &o) == 1) {
        check(o.port == 443 && o.usage == 3 && o.selector == 1 && o.mtype == 1 && o.digest_len == 32);
        check(std::memchr(o.address, 0, sizeof o.address) != nullptr);
        check(std::strcmp(o.address, "127.0.0.1") != 0);
    }
    (void)origin_has_tlsa(z, sub);
    return 0;
}
