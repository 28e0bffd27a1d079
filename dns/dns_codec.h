// DNS wire codec of the loopback resolver (RFC 1035 with EDNS(0), RFC 6891,
// and Extended DNS Errors, RFC 8914).
//
// The parser reads one query from untrusted bytes: the header and the first
// question must be sound, everything after the question is read on a best
// effort basis (only to find the OPT record). The builder writes an
// authoritative response of uncompressed records into a caller's buffer; a
// record that would pass the size limit marks the response truncated instead.
// Nothing here resolves names.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t DNS_HEADER_LEN = 12;
constexpr size_t DNS_NAME_TEXT_MAX = 256;  // text buffer, terminator included
constexpr size_t DNS_NAME_WIRE_MAX = 255;  // encoded name, terminating zero included
constexpr int DNS_MAX_POINTERS = 128;      // compression pointers followed per name
constexpr size_t DNS_OPT_LEN = 11;         // OPT record without options
constexpr size_t DNS_EDE_TEXT_MAX = 200;
// Longest TTL served: resolvers read values above 2^31-1 as 0, and a long
// TTL keeps a previous owner's address in caches after a transfer.
constexpr uint32_t DNS_TTL_MAX = 86400;

constexpr uint16_t DNS_TYPE_A = 1;
constexpr uint16_t DNS_TYPE_CNAME = 5;
constexpr uint16_t DNS_TYPE_TXT = 16;
constexpr uint16_t DNS_TYPE_AAAA = 28;
constexpr uint16_t DNS_TYPE_OPT = 41;
constexpr uint16_t DNS_TYPE_TLSA = 52;
constexpr uint16_t DNS_TYPE_ANY = 255;
constexpr uint16_t DNS_CLASS_IN = 1;

// Codes above 15 are extended: their upper bits travel in the OPT record.
constexpr int DNS_RCODE_NOERROR = 0;
constexpr int DNS_RCODE_FORMERR = 1;
constexpr int DNS_RCODE_SERVFAIL = 2;
constexpr int DNS_RCODE_NXDOMAIN = 3;
constexpr int DNS_RCODE_NOTIMP = 4;
constexpr int DNS_RCODE_REFUSED = 5;
constexpr int DNS_RCODE_BADVERS = 16;

constexpr int DNS_OPCODE_QUERY = 0;

constexpr uint16_t DNS_FLAG_QR = 0x8000;
constexpr uint16_t DNS_FLAG_OPCODE = 0x7800;
constexpr uint16_t DNS_FLAG_AA = 0x0400;
constexpr uint16_t DNS_FLAG_TC = 0x0200;
constexpr uint16_t DNS_FLAG_RD = 0x0100;

constexpr uint16_t DNS_EDE_NOT_READY = 14;
constexpr uint16_t DNS_EDE_NO_REACHABLE_AUTHORITY = 22;

struct DnsQuery {
    uint16_t id;
    uint16_t flags;                   // host order
    char name[DNS_NAME_TEXT_MAX];     // lowercased, no trailing dot, "" for the root
    char name_sent[DNS_NAME_TEXT_MAX];  // the same with the requester's letter case
    uint16_t qtype;
    uint16_t qclass;
    uint8_t edns;          // OPT records found (up to 255); more than one is malformed
    uint8_t edns_version;  // of the first OPT record
    uint16_t udp_size;     // the first OPT record's class: requester's payload size
};

struct DnsResponse {
    uint8_t* buf;
    size_t cap;
    size_t limit;   // bytes usable for answer records
    size_t len;
    uint16_t ancount;
    uint16_t arcount;
    uint8_t ext_rcode;  // upper 8 bits of the response code, for OPT records
    bool truncated;
    bool ok;
};

// 0 when the header and first question were read, -1 otherwise.
int dns_parse_query(const uint8_t* msg, size_t len, DnsQuery* q);

// Text name -> wire labels; encoded length, or -1 (empty label, label over
// 63 bytes, more than 255 bytes, or no room). A trailing dot is allowed;
// "" is the root.
int dns_encode_name(uint8_t* buf, size_t cap, const char* name);

// The header takes the low 4 bits of rcode.
void dns_resp_begin(DnsResponse* r, uint8_t* buf, size_t cap, const DnsQuery* q, int rcode);
// A full 12-bit response code: the low 4 bits into the header, the upper 8
// into the OPT records added afterwards (so an extended code needs one).
void dns_resp_set_rcode(DnsResponse* r, int rcode);
// limit = min(capacity, max(limit, current length)).
void dns_resp_set_limit(DnsResponse* r, size_t limit);
// One IN record, its TTL cut to DNS_TTL_MAX; -1 when unusable, truncated
// (set here when the record does not fit the limit; nothing is written) or
// the owner does not encode.
int dns_resp_add(DnsResponse* r, const char* owner, uint16_t type, uint32_t ttl, const uint8_t* rdata,
                 size_t rdlen);
// OPT record (no options, version 0, the response's extended rcode);
// measured against the capacity, not the limit.
int dns_resp_add_opt(DnsResponse* r, uint16_t udp_size);
// OPT record with one Extended DNS Error option; text cut at 200 bytes.
int dns_resp_add_opt_ede(DnsResponse* r, uint16_t udp_size, uint16_t info, const char* text);
// Writes the counts (and TC); the response length, or 0 when unusable.
size_t dns_resp_finish(DnsResponse* r);

// Walkers over a message of `len` bytes; each moves *pos past what it read
// and returns false when the item does not fit the message or is malformed.
bool skip_name(const uint8_t* msg, size_t len, size_t* pos);
bool skip_rr(const uint8_t* msg, size_t len, size_t* pos);
// Reads a name, following compression pointers, into text forms of
// DNS_NAME_TEXT_MAX bytes: `lower` lowercased, `sent` (may be null) as sent.
bool read_name(const uint8_t* msg, size_t len, size_t* pos, char* lower, char* sent);
