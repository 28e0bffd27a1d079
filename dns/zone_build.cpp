/*
 * Turns human-readable zone records into the byte forms that signed zone operations carry, and
 * turns those bytes back into text for display. Text rdata is parsed per record type, or from the
 * generic \# form, into wire bytes. A record's label and type become the operation key, and its
 * TTL and rdata become the value. A ZoneSigner holds the secret key, its derived public key and an
 * optional delegation certificate. build hands these, with the key and value, to
 * sp_state_op_build, which lays out and signs the operation. zone_signer_init must succeed before
 * a signer is used, because it fills in the public key.
 */
#include "dns/zone_build.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dns/zone_op.h"

namespace {

// zone_type_code searches this table linearly after upper-casing its input. Types not listed here
// can still be reached through the TYPEnnn form.
const struct {
    const char* name;
    uint16_t code;
} kTypes[] = {{"A", 1},     {"NS", 2},    {"CNAME", 5}, {"PTR", 12},  {"MX", 15},
              {"TXT", 16},  {"AAAA", 28}, {"SRV", 33},  {"SSHFP", 44}, {"TLSA", 52},
              {"OPENPGPKEY", 61}};

// The reason is stored only when the caller passed an err string, so callers may pass null to
// ignore it. failn does the same for functions that return an int.
bool fail(std::string* err, const char* why) {
    if (err) *err = why;
    return false;
}

int failn(std::string* err, const char* why) {
    if (err) *err = why;
    return -1;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex digits (whitespace ignored) into out; length or -1.
int unhex(const char* s, uint8_t* out, size_t cap) {
    size_t n = 0;
    // hi holds the pending high nibble, or -1 when there is none. Input "c0 00" gives the bytes
    // 0xc0 0x00 and length 2. An odd digit count leaves hi set at the end, so the result is -1.
    int hi = -1;
    for (; *s; s++) {
        if (std::isspace(static_cast<unsigned char>(*s))) continue;
        const int v = hexval(*s);
        if (v < 0) return -1;
        if (hi < 0) {
            hi = v;
        } else {
            // cap is checked before each write, so a string with too many digits fails rather than
            // overrunning out.
            if (n >= cap) return -1;
            out[n++] = static_cast<uint8_t>(hi << 4 | v);
            hi = -1;
        }
    }
    return hi < 0 ? static_cast<int>(n) : -1;
}

// Output is lower case, two characters per byte, so {0xc0, 0x02} gives "c002".
std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

const char* skip_ws(const char* s) {
    while (*s && std::isspace(static_cast<unsigned char>(*s))) s++;
    return s;
}

// Leading whitespace is skipped and a digit is required, so a sign or empty input fails. On
// success *s moves past the number. On failure, including a value above max, *s is left unchanged.
bool read_uint(const char** s, unsigned long max, unsigned long* out) {
    const char* p = skip_ws(*s);
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 10);
    if (v > max) return false;
    *out = v;
    *s = end;
    return true;
}

// Domain name text to DNS wire form; length or -1.
int name_to_wire(const char* text, uint8_t* out, size_t cap) {
    std::string s(text);
    if (!s.empty() && s.back() == '.') s.pop_back();
    size_t n = 0;
    if (!s.empty()) {
        size_t start = 0;
        while (true) {
            const size_t dot = s.find('.', start);
            const size_t end = dot == std::string::npos ? s.size() : dot;
            const size_t l = end - start;
            if (l < 1 || l > 63 || n + 1 + l > cap) return -1;
            out[n++] = static_cast<uint8_t>(l);
            for (size_t i = start; i < end; i++) {
                const unsigned char c = static_cast<unsigned char>(s[i]);
                if (std::isspace(c) || c == 0) return -1;
                out[n++] = c;
            }
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
    }
    // The terminating zero counts toward the 255-byte wire-name limit as well as toward cap.
    if (n + 1 > cap || n + 1 > 255) return -1;
    out[n++] = 0;
    return static_cast<int>(n);
}

bool wire_to_name(const uint8_t* p, size_t len, std::string* out) {
    size_t i = 0;
    out->clear();
    while (i < len) {
        const uint8_t l = p[i++];
        if (l == 0) {
            if (out->empty()) out->push_back('.');
            return i == len;
        }
        if (l > 63 || i + l > len) return false;
        out->append(reinterpret_cast<const char*>(p + i), l);
        out->push_back('.');
        i += l;
    }
    return false;
}

}  // namespace

// Null is accepted only with length zero, which stands for the apex. part counts the bytes of the
// current label. A dot seen with part 0 catches leading or doubled dots, and the final test
// catches a trailing one: "a." ends with part 0 and fails. Upper case is rejected, so callers fold
// case first, as zone_record_make does.
bool zone_label_valid(const char* label, size_t len) {
    if (label == nullptr) return len == 0;
    if (len > ZONE_LABEL_MAX) return false;
    size_t part = 0;
    for (size_t i = 0; i < len; i++) {
        const char c = label[i];
        if (c == '.') {
            if (part == 0) return false;
            part = 0;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
        part++;
    }
    return len == 0 || part > 0;
}

// Label "www" with type 1 gives the five bytes 'w' 'w' 'w' 0x00 0x01, and the apex gives just the
// two type bytes. The label is validated again here, so callers cannot build a key from a bad
// label.
int zone_key_make(const char* label, uint16_t type, uint8_t* out, size_t out_size) {
    const size_t len = label ? std::strlen(label) : 0;
    if (!zone_label_valid(label, len) || out == nullptr || out_size < len + 2) return -1;
    if (len) std::memcpy(out, label, len);
    out[len] = static_cast<uint8_t>(type >> 8);
    out[len + 1] = static_cast<uint8_t>(type);
    return static_cast<int>(len + 2);
}

int zone_value_make(uint32_t ttl, const uint8_t* rdata, size_t rdlen, uint8_t* out,
                    size_t out_size) {
    // The TTL is written as an sp_wvar integer of at most 9 bytes, ahead of the rdata. A TTL of
    // 3600 becomes 253 0x10 0x0E, so a 4-byte A record yields a 7-byte value.
    if (rdata == nullptr || rdlen < 1 || rdlen > ZONE_RDATA_MAX || out == nullptr) return -1;
    uint8_t v[9];
    const size_t vl = static_cast<size_t>(sp_wvar(v, ttl));
    if (out_size < vl + rdlen) return -1;
    std::memcpy(out, v, vl);
    std::memcpy(out + vl, rdata, rdlen);
    return static_cast<int>(vl + rdlen);
}

// Matching ignores case, so "aaaa" gives 28. Unlisted types may be written as TYPEnnn, so
// "type257" gives 257. "TYPE" alone, or a number above 65535, gives -1.
int zone_type_code(const char* text) {
    if (text == nullptr) return -1;
    std::string up(text);
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& t : kTypes)
        if (up == t.name) return t.code;
    if (up.size() > 4 && up.compare(0, 4, "TYPE") == 0) {
        const char* p = up.c_str() + 4;
        unsigned long v;
        if (read_uint(&p, 65535, &v) && *p == 0) return static_cast<int>(v);
    }
    return -1;
}

int zone_rdata_from_text(uint16_t type, const char* text, uint8_t* out, size_t out_size,
                         std::string* err) {
    if (text == nullptr || out == nullptr) return failn(err, "no rdata");
    // The output is clamped to ZONE_RDATA_MAX even when the buffer is larger, so no parser below
    // can produce more rdata than a value may carry.
    const size_t cap = out_size < ZONE_RDATA_MAX ? out_size : ZONE_RDATA_MAX;
    const char* t = skip_ws(text);
    // The generic form is checked before the type switch, so it works for every type, including
    // those with their own syntax. "\# 4 c0000201" yields four bytes. The hex must decode to
    // exactly the stated length, and a length of zero is refused.
    if (t[0] == '\\' && t[1] == '#') {
        const char* p = t + 2;
        unsigned long n;
        if (!read_uint(&p, ZONE_RDATA_MAX, &n)) return failn(err, "generic rdata: bad length");
        const int got = unhex(p, out, cap);
        if (got < 0 || static_cast<unsigned long>(got) != n || n == 0)
            return failn(err, "generic rdata: hex does not match its length");
        return got;
    }
    switch (type) {
        case 1:
            // cap is checked first because inet_pton writes all 4 (or 16) address bytes straight
            // into out.
            if (cap < 4 || inet_pton(AF_INET, t, out) != 1) return failn(err, "bad IPv4 address");
            return 4;
        case 28:
            if (cap < 16 || inet_pton(AF_INET6, t, out) != 1) return failn(err, "bad IPv6 address");
            return 16;
        case 2:
        case 5:
        case 12: {
            // NS, CNAME and PTR share the same uncompressed wire name encoding.
            const int n = name_to_wire(t, out, cap);
            if (n < 0) return failn(err, "bad domain name");
            return n;
        }
        case 16: {
            // The text as given (leading spaces already skipped), in
            // character-strings of at most 255 bytes.
            const size_t len = std::strlen(t);
            size_t n = 0, i = 0;
            // The do-while makes even empty text produce one zero-length string. Text of 300
            // characters becomes 0xFF plus 255 bytes, then 0x2D plus 45 bytes, 302 bytes in all.
            do {
                const size_t chunk = len - i < 255 ? len - i : 255;
                if (n + 1 + chunk > cap) return failn(err, "TXT too long");
                out[n++] = static_cast<uint8_t>(chunk);
                std::memcpy(out + n, t + i, chunk);
                n += chunk;
                i += chunk;
            } while (i < len);
            return static_cast<int>(n);
        }
        case 52: {
            const char* p = t;
            unsigned long usage, selector, mtype;
            // Three decimal fields of 0..255 come first, and read_uint leaves p after the third
            // one so unhex sees only the hex. "3 1 1 a0b1" yields 03 01 01 a0 b1, 5 bytes. At
            // least one data byte is required.
            if (!read_uint(&p, 255, &usage) || !read_uint(&p, 255, &selector) ||
                !read_uint(&p, 255, &mtype) || cap < 4)
                return failn(err, "TLSA: expected usage selector matching-type hex");
            out[0] = static_cast<uint8_t>(usage);
            out[1] = static_cast<uint8_t>(selector);
            out[2] = static_cast<uint8_t>(mtype);
            const int got = unhex(p, out + 3, cap - 3);
            if (got < 1) return failn(err, "TLSA: bad association data");
            return 3 + got;
        }
        default:
            // MX, SRV, SSHFP, OPENPGPKEY and TYPEnnn types have no parser here, so they are
            // accepted only in the generic form.
            return failn(err, "use the generic form \\# <length> <hex> for this type");
    }
}

// Each case returns early only when the bytes fit its type. Otherwise it breaks out to the generic
// "\# len hex" form, so malformed rdata still prints as something zone_rdata_from_text reads back.
std::string zone_rdata_to_text(uint16_t type, const uint8_t* rd, size_t len) {
    char buf[64];
    std::string s;
    switch (type) {
        case 1:
            if (len == 4 && inet_ntop(AF_INET, rd, buf, sizeof buf)) return buf;
            break;
        case 28:
            if (len == 16 && inet_ntop(AF_INET6, rd, buf, sizeof buf)) return buf;
            break;
        case 2:
        case 5:
        case 12:
            if (wire_to_name(rd, len, &s)) return s;
            break;
        case 16: {
            size_t i = 0;
            bool ok = true;
            while (i < len && ok) {
                const size_t l = rd[i++];
                if (i + l > len) {
                    ok = false;
                    break;
                }
                // Strings are quoted and separated by spaces. A quote or backslash gets a
                // backslash in front. Any other byte outside printable ASCII becomes a backslash
                // and three decimal digits, so 0x0A prints as \010.
                if (!s.empty()) s.push_back(' ');
                s.push_back('"');
                for (size_t j = 0; j < l; j++) {
                    const uint8_t c = rd[i + j];
                    if (c == '"' || c == '\\') {
                        s.push_back('\\');
                        s.push_back(static_cast<char>(c));
                    } else if (c < 0x20 || c > 0x7e) {
                        std::snprintf(buf, sizeof buf, "\\%03u", c);
                        s += buf;
                    } else {
                        s.push_back(static_cast<char>(c));
                    }
                }
                s.push_back('"');
                i += l;
            }
            if (ok) return s;
            // A string whose length runs past the end discards the partial text, and the rdata
            // falls through to the generic form.
            s.clear();
            break;
        }
        case 52:
            // At least one association byte must follow the three header bytes, matching what the
            // parser accepts.
            if (len >= 4) {
                std::snprintf(buf, sizeof buf, "%u %u %u ", rd[0], rd[1], rd[2]);
                return buf + hex(rd + 3, len - 3);
            }
            break;
        default:
            break;
    }
    // This generic fallback prints 4 bytes c0 00 02 01 as "\# 4 c0000201".
    std::snprintf(buf, sizeof buf, "\\# %zu ", len);
    return buf + hex(rd, len);
}

bool zone_record_make(const char* label, const char* type_text, const char* rdata_text,
                      uint32_t ttl, ZoneRecord* out, std::string* err) {
    if (out == nullptr) return fail(err, "no record");
    std::string l = label ? label : "";
    if (l == "@") l.clear();
    if (!l.empty() && l.back() == '.') l.pop_back();
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!zone_label_valid(l.c_str(), l.size())) return fail(err, "bad label");
    const int type = zone_type_code(type_text);
    if (type < 0) return fail(err, "unknown record type");
    // The record is built in a local and copied to *out only after the rdata parses, so a failure
    // leaves *out untouched. On that path zone_rdata_from_text has already set err.
    ZoneRecord r{};
    const int n = zone_rdata_from_text(static_cast<uint16_t>(type), rdata_text, r.rdata,
                                       sizeof r.rdata, err);
    if (n < 1) return false;
    // The copy includes the terminating zero. zone_label_valid has already bounded the length by
    // ZONE_LABEL_MAX.
    std::memcpy(r.label, l.c_str(), l.size() + 1);
    r.type = static_cast<uint16_t>(type);
    r.ttl = ttl;
    r.rdlen = static_cast<uint16_t>(n);
    *out = r;
    return true;
}

std::string zone_record_to_text(const ZoneRecord& rec) {
    char tn[16];
    std::string s = rec.label[0] ? rec.label : "@";
    s += ' ';
    s += zone_type_name(rec.type, tn, sizeof tn);
    s += ' ';
    s += std::to_string(rec.ttl);
    s += ' ';
    s += zone_rdata_to_text(rec.type, rec.rdata, rec.rdlen);
    return s;
}

bool zone_signer_init(ZoneSigner* signer, const uint8_t secret[32], uint8_t cert_type,
                      const uint8_t* cert, size_t cert_len) {
    if (signer == nullptr || secret == nullptr || cert_type > ZONE_CERT_MULTISIG) return false;
    if (cert_type != ZONE_CERT_NONE && (cert == nullptr || cert_len == 0)) return false;
    // Everything is prepared in a local and moved into *signer only after sp_pubkey accepts the
    // secret, so a failed call leaves the signer as it was. The certificate bytes are copied into
    // the vector.
    ZoneSigner s;
    std::memcpy(s.secret, secret, 32);
    if (!sp_pubkey(s.secret, s.pubkey)) return false;
    s.cert_type = cert_type;
    if (cert_type != ZONE_CERT_NONE) s.cert.assign(cert, cert + cert_len);
    *signer = std::move(s);
    return true;
}

namespace {

int build(const ZoneSigner& sg, uint8_t type, const char* name, const uint8_t* key,
          size_t key_len, const uint8_t* value, size_t value_len, uint32_t anchor,
          const uint8_t hash[32], std::vector<uint8_t>* out) {
    if (out == nullptr) return -1;
    // out is first sized to ZONE_OP_MAX so the builder has the most room. It is then shrunk to the
    // bytes written, or to empty on failure, and the length or -1 is passed through.
    out->resize(ZONE_OP_MAX);
    const int n = sp_state_op_build(type, name, key, key_len, value, value_len, anchor, hash,
                                    sg.secret, sg.pubkey, sg.cert_type, sg.cert.data(),
                                    sg.cert.size(), out->data(), out->size());
    out->resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

}  // namespace

int zone_op_put(const ZoneSigner& sg, const char* name, uint32_t anchor, const uint8_t hash[32],
                const ZoneRecord& rec, std::vector<uint8_t>* out) {
    // The buffers hold the longest label plus two type bytes, and a 9-byte TTL varint plus the
    // largest rdata. The make calls therefore fail only on invalid input.
    uint8_t key[ZONE_LABEL_MAX + 2];
    uint8_t value[9 + ZONE_RDATA_MAX];
    const int kl = zone_key_make(rec.label, rec.type, key, sizeof key);
    const int vl = zone_value_make(rec.ttl, rec.rdata, rec.rdlen, value, sizeof value);
    if (kl < 0 || vl < 0) return -1;
    return build(sg, ZONE_OP_PUT, name, key, kl, value, vl, anchor, hash, out);
}

int zone_op_del(const ZoneSigner& sg, const char* name, uint32_t anchor, const uint8_t hash[32],
                const char* label, uint16_t type, std::vector<uint8_t>* out) {
    uint8_t key[ZONE_LABEL_MAX + 2];
    const int kl = zone_key_make(label, type, key, sizeof key);
    if (kl < 0) return -1;
    // A delete carries only the key. sp_state_op_build requires an empty value for it.
    return build(sg, ZONE_OP_DEL, name, key, kl, nullptr, 0, anchor, hash, out);
}

int zone_op_clear(const ZoneSigner& sg, const char* name, uint32_t anchor, const uint8_t hash[32],
                  std::vector<uint8_t>* out) {
    // A clear carries neither key nor value.
    return build(sg, ZONE_OP_CLEAR, name, nullptr, 0, nullptr, 0, anchor, hash, out);
}

bool zone_ops_for_records(const ZoneSigner& sg, const char* name, uint32_t anchor,
                          const uint8_t hash[32], const ZoneRecord* recs, size_t count,
                          bool clear_first, std::vector<std::vector<uint8_t>>* out) {
    if (out == nullptr || (count && recs == nullptr)) return false;
    // Operations collect in a local list and replace *out only when every build succeeds. op is
    // reused for each call, and each push_back stores a copy of its current bytes. All operations
    // share one anchor height and hash.
    std::vector<std::vector<uint8_t>> ops;
    std::vector<uint8_t> op;
    if (clear_first) {
        if (zone_op_clear(sg, name, anchor, hash, &op) < 0) return false;
        ops.push_back(op);
    }
    for (size_t i = 0; i < count; i++) {
        if (zone_op_put(sg, name, anchor, hash, recs[i], &op) < 0) return false;
        ops.push_back(op);
    }
    *out = std::move(ops);
    return true;
}
