/*
 * Reads DNS queries and writes DNS responses on the wire, using big-endian helpers for the fixed
 * fields. The walkers check every length against the message end before reading. dns_parse_query
 * uses read_name for the question and the skipping walkers only to reach the OPT record. Building
 * runs in order: dns_resp_begin writes the header and echoed question, dns_resp_add appends
 * answers while limit and truncated track space, the OPT helpers append additional records, and
 * dns_resp_finish patches counts and TC into the header last. A DnsResponse whose ok is false
 * rejects every later step.
 */
#include "dns/dns_codec.h"

#include <cstring>

namespace {

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void wr32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Only ASCII A-Z change; all other bytes, including those above 0x7F, pass through, so the result
// does not depend on locale.
char ascii_lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

}  // namespace

// ---- walkers -----------------------------------------------------------------

bool skip_name(const uint8_t* msg, size_t len, size_t* pos) {
    size_t p = *pos;
    for (;;) {
        if (p >= len) return false;
        const uint8_t b = msg[p];
        if (b == 0) {
            p += 1;
            break;
        }
        // The top two bits mark a two-byte compression pointer. Its target is not read, since
        // skipping only needs the length in this message.
        if (b >= 0xC0) {
            if (len - p < 2) return false;
            p += 2;  // a pointer always ends the name in place
            break;
        }
        // The 0x40 and 0x80 prefixes are neither label lengths nor pointers, so the name is
        // rejected.
        if (b >= 0x40) return false;
        if (len - p - 1 < b) return false;
        p += 1 + b;
    }
    *pos = p;
    return true;
}

bool skip_rr(const uint8_t* msg, size_t len, size_t* pos) {
    size_t p = *pos;
    if (!skip_name(msg, len, &p)) return false;
    // Ten fixed bytes follow the owner: type, class, TTL, and the two-byte rdata length at offset
    // 8.
    if (len - p < 10) return false;
    const size_t rdlen = rd16(msg + p + 8);
    p += 10;
    if (len - p < rdlen) return false;
    *pos = p + rdlen;
    return true;
}

bool read_name(const uint8_t* msg, size_t len, size_t* pos, char* lower, char* sent) {
    size_t p = *pos;
    // Set once, at the end of the name or at the first pointer, so later pointer jumps never move
    // the caller's position.
    size_t after = 0;     // where the caller continues
    bool jumped = false;
    int pointers = 0;
    size_t encoded = 1;   // the terminating zero
    size_t text = 0;
    // Every pass either follows one of at most 128 pointers or consumes a
    // label that grows `encoded` by at least 2 toward its bound of 255, so
    // the loop ends on any input, pointer cycles included.
    for (;;) {
        if (p >= len) return false;
        const uint8_t b = msg[p];
        if (b == 0) {
            if (!jumped) after = p + 1;
            break;
        }
        if (b >= 0xC0) {
            if (len - p < 2) return false;
            // The low 14 bits are an offset from the message start: bytes C0 0C point to offset
            // 12, the first byte after the header.
            const size_t off = static_cast<size_t>(b & 0x3F) << 8 | msg[p + 1];
            if (off >= len) return false;
            if (++pointers > DNS_MAX_POINTERS) return false;
            if (!jumped) {
                after = p + 2;
                jumped = true;
            }
            p = off;
            continue;
        }
        if (b >= 0x40) return false;
        encoded += static_cast<size_t>(b) + 1;
        if (encoded > DNS_NAME_WIRE_MAX) return false;
        if (len - p - 1 < b) return false;
        // need is the text length after this label and its separating dot. Rejecting need >= 256
        // leaves room for the terminator, so nothing is written past index 255.
        const size_t need = text + (text ? 1 : 0) + b;
        if (need >= DNS_NAME_TEXT_MAX) return false;
        if (text) {
            lower[text] = '.';
            if (sent) sent[text] = '.';
            text++;
        }
        for (size_t i = 0; i < b; i++) {
            const uint8_t c = msg[p + 1 + i];
            // The text form could not tell these apart from label ends: a
            // name holding them would be answered as some other name.
            if (c == 0 || c == '.') return false;
            lower[text] = ascii_lower(c);
            if (sent) sent[text] = static_cast<char>(c);
            text++;
        }
        p += 1 + b;
    }
    lower[text] = 0;
    if (sent) sent[text] = 0;
    *pos = after;
    return true;
}

// ---- parser ------------------------------------------------------------------

int dns_parse_query(const uint8_t* msg, size_t len, DnsQuery* q) {
    std::memset(q, 0, sizeof *q);
    if (msg == nullptr || len <= DNS_HEADER_LEN) return -1;
    const uint16_t qd = rd16(msg + 4);
    const uint16_t an = rd16(msg + 6);
    const uint16_t ns = rd16(msg + 8);
    const uint16_t ar = rd16(msg + 10);
    if (qd == 0) return -1;
    q->id = rd16(msg);
    q->flags = rd16(msg + 2);
    size_t p = DNS_HEADER_LEN;
    if (!read_name(msg, len, &p, q->name, q->name_sent)) return -1;
    if (len - p < 4) return -1;
    q->qtype = rd16(msg + p);
    q->qclass = rd16(msg + p + 2);
    p += 4;

    // Past the question everything is optional: the walk only looks for the
    // OPT record and gives up quietly at the first thing that does not fit.
    for (uint16_t i = 1; i < qd; i++) {
        // Extra questions are skipped, not answered; only the first lands in q.
        if (!skip_name(msg, len, &p) || len - p < 4) return 0;
        p += 4;
    }
    // The counts are summed in 32 bits, so two counts of 65535 cannot wrap a 16-bit counter.
    for (uint32_t i = 0; i < static_cast<uint32_t>(an) + ns; i++)
        if (!skip_rr(msg, len, &p)) return 0;
    for (uint16_t i = 0; i < ar; i++) {
        if (!skip_name(msg, len, &p) || len - p < 10) return 0;
        if (rd16(msg + p) == DNS_TYPE_OPT) {
            // Only the first OPT record sets udp_size and edns_version; later ones only raise the
            // count, so the caller can reject duplicates.
            if (q->edns == 0) {
                q->udp_size = rd16(msg + p + 2);
                // This is the second byte of the TTL field, where EDNS keeps the version.
                q->edns_version = msg[p + 5];
            }
            if (q->edns < 255) q->edns++;
        }
        const size_t rdlen = rd16(msg + p + 8);
        p += 10;
        if (len - p < rdlen) return 0;
        p += rdlen;
    }
    return 0;
}

// ---- builder -----------------------------------------------------------------

int dns_encode_name(uint8_t* buf, size_t cap, const char* name) {
    if (name == nullptr) return -1;
    size_t out = 0;
    const char* s = name;
    while (*s) {
        const char* dot = std::strchr(s, '.');
        const size_t l = dot ? static_cast<size_t>(dot - s) : std::strlen(s);
        if (l < 1 || l > 63) return -1;
        // Room for the length byte, the label and the final zero is checked before writing. For
        // "example.com.", out grows to 8, then to 12, and the zero makes it 13.
        if (out + 1 + l + 1 > DNS_NAME_WIRE_MAX || out + 1 + l + 1 > cap) return -1;
        buf[out++] = static_cast<uint8_t>(l);
        std::memcpy(buf + out, s, l);
        out += l;
        if (!dot) break;
        s = dot + 1;  // a trailing dot leaves an empty rest: the name ends
    }
    if (out + 1 > cap) return -1;
    buf[out++] = 0;
    return static_cast<int>(out);
}

void dns_resp_begin(DnsResponse* r, uint8_t* buf, size_t cap, const DnsQuery* q, int rcode) {
    *r = DnsResponse{buf, cap, cap, 0, 0, 0, 0, false, false};
    if (buf == nullptr || cap < DNS_HEADER_LEN || q == nullptr) return;
    // QR and AA are always set. Opcode and RD are copied from the query, and its other flags are
    // dropped.
    const uint16_t flags = static_cast<uint16_t>(DNS_FLAG_QR | DNS_FLAG_AA | (q->flags & DNS_FLAG_OPCODE) |
                                                 (q->flags & DNS_FLAG_RD) | (rcode & 0x0F));
    wr16(buf, q->id);
    wr16(buf + 2, flags);
    wr16(buf + 4, 1);
    wr16(buf + 6, 0);
    wr16(buf + 8, 0);
    wr16(buf + 10, 0);
    size_t p = DNS_HEADER_LEN;
    // The question is echoed in the requester's letter case when one was recorded.
    const char* qname = q->name_sent[0] ? q->name_sent : q->name;
    const int n = dns_encode_name(buf + p, cap - p, qname);
    // If the name, or the type and class, do not fit, ok stays false and every later call on this
    // response fails.
    if (n < 0) return;
    p += static_cast<size_t>(n);
    if (cap - p < 4) return;
    wr16(buf + p, q->qtype);
    wr16(buf + p + 2, q->qclass);
    r->len = p + 4;
    r->ok = true;
}

void dns_resp_set_rcode(DnsResponse* r, int rcode) {
    if (!r->ok) return;
    // Byte 3 holds the header's rcode in its low nibble. BADVERS (16) writes 0 there and sets
    // ext_rcode to 1.
    r->buf[3] = static_cast<uint8_t>((r->buf[3] & 0xF0) | (rcode & 0x0F));
    r->ext_rcode = static_cast<uint8_t>(rcode >> 4);
}

void dns_resp_set_limit(DnsResponse* r, size_t limit) {
    if (limit < r->len) limit = r->len;
    r->limit = limit < r->cap ? limit : r->cap;
}

int dns_resp_add(DnsResponse* r, const char* owner, uint16_t type, uint32_t ttl, const uint8_t* rdata,
                 size_t rdlen) {
    if (!r->ok || r->truncated) return -1;
    uint8_t name[DNS_NAME_WIRE_MAX];
    const int n = dns_encode_name(name, sizeof name, owner);
    // Malformed input spoils the whole response. Lack of room, below, only marks it truncated, so
    // the records already added stay valid.
    if (n < 0 || rdlen > 0xFFFF || (rdlen && rdata == nullptr)) {
        r->ok = false;
        return -1;
    }
    // An A record for "a.b" needs 5 name bytes, 10 fixed bytes and 4 bytes of rdata, 19 in all.
    const size_t need = static_cast<size_t>(n) + 10 + rdlen;
    if (r->len > r->limit || r->limit - r->len < need) {
        r->truncated = true;
        return -1;
    }
    uint8_t* p = r->buf + r->len;
    std::memcpy(p, name, static_cast<size_t>(n));
    p += n;
    wr16(p, type);
    wr16(p + 2, DNS_CLASS_IN);
    wr32(p + 4, ttl > DNS_TTL_MAX ? DNS_TTL_MAX : ttl);
    wr16(p + 8, static_cast<uint16_t>(rdlen));
    if (rdlen) std::memcpy(p + 10, rdata, rdlen);
    r->len += need;
    r->ancount++;
    return 0;
}

namespace {

// Root owner, type OPT, the advertised size as class, the TTL field holding
// the extended rcode (version 0, no flags) and the given rdata length.
void write_opt_head(uint8_t* p, uint16_t udp_size, uint8_t ext_rcode, uint16_t rdlen) {
    p[0] = 0;
    wr16(p + 1, DNS_TYPE_OPT);
    wr16(p + 3, udp_size);
    wr32(p + 5, static_cast<uint32_t>(ext_rcode) << 24);
    wr16(p + 9, rdlen);
}

}  // namespace

int dns_resp_add_opt(DnsResponse* r, uint16_t udp_size) {
    if (!r->ok || r->cap - r->len < DNS_OPT_LEN) return -1;
    write_opt_head(r->buf + r->len, udp_size, r->ext_rcode, 0);
    r->len += DNS_OPT_LEN;
    r->arcount++;
    return 0;
}

int dns_resp_add_opt_ede(DnsResponse* r, uint16_t udp_size, uint16_t info, const char* text) {
    if (!r->ok) return -1;
    size_t tl = text ? std::strlen(text) : 0;
    if (tl > DNS_EDE_TEXT_MAX) tl = DNS_EDE_TEXT_MAX;
    // The option adds six bytes (code, length, info code) plus the text. So the rdata length is tl
    // + 6, and the option length, which excludes code and length, is tl + 2.
    if (r->cap - r->len < DNS_OPT_LEN + 6 + tl) return -1;
    uint8_t* p = r->buf + r->len;
    write_opt_head(p, udp_size, r->ext_rcode, static_cast<uint16_t>(tl + 6));
    p += DNS_OPT_LEN;
    wr16(p, 15);  // option code: Extended DNS Error
    wr16(p + 2, static_cast<uint16_t>(tl + 2));
    wr16(p + 4, info);
    if (tl) std::memcpy(p + 6, text, tl);
    r->len += DNS_OPT_LEN + 6 + tl;
    r->arcount++;
    return 0;
}

size_t dns_resp_finish(DnsResponse* r) {
    if (!r->ok) return 0;
    wr16(r->buf + 6, r->ancount);
    wr16(r->buf + 10, r->arcount);
    // TC is 0x0200 in the 16-bit flags, so it is 0x02 in the high byte.
    if (r->truncated) r->buf[2] |= DNS_FLAG_TC >> 8;
    return r->len;
}
