// Building signed zone operations from records: record keys and values,
// the text forms of common record types, and one-call builders that sign a
// put, del or clear with an owner or delegate key. For publishers (owner
// tools, tests, benchmarks); the node itself never creates operations.
//
// Text forms of rdata:
//   A      dotted quad                      192.0.2.1
//   AAAA   IPv6 text                        2001:db8::1
//   CNAME  domain name (trailing dot optional)  www.example.tobr
//   TXT    the text itself; split into 255-byte strings
//   TLSA   usage selector matching-type hex 3 1 1 a0b1...
//   any    RFC 3597 generic form            \# 4 c0000201
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dns/zone_view.h"

// Record label rule for keys: 0..63 bytes of dot-separated, non-empty
// labels of a-z 0-9 '-' '_'; no leading, trailing or doubled dot.
bool zone_label_valid(const char* label, size_t len);

// Key = label + big-endian type; length or -1.
int zone_key_make(const char* label, uint16_t type, uint8_t* out, size_t out_size);
// Value = varint TTL + rdata (1..512 bytes); length or -1.
int zone_value_make(uint32_t ttl, const uint8_t* rdata, size_t rdlen, uint8_t* out,
                    size_t out_size);

// "A", "aaaa", "TYPE257", ... -> code; -1 when unknown.
int zone_type_code(const char* text);

// Rdata from its text form; length or -1 with a reason in `err`.
int zone_rdata_from_text(uint16_t type, const char* text, uint8_t* out, size_t out_size,
                         std::string* err);
// Text form of rdata (the generic form when the type has no other or the
// rdata does not fit its type).
std::string zone_rdata_to_text(uint16_t type, const uint8_t* rdata, size_t rdlen);

// A record from its parts: label ("" or "@" for the apex; folded to lower
// case), type text, rdata text and TTL. False with a reason in `err`.
bool zone_record_make(const char* label, const char* type_text, const char* rdata_text,
                      uint32_t ttl, ZoneRecord* out, std::string* err);
// "label TYPE ttl rdata" with "@" for the apex.
std::string zone_record_to_text(const ZoneRecord& rec);

// Who signs: the secret key, its public key, and the delegation
// certificate when the key is a delegate (cert_type 1 or 2) rather than the
// owner key itself.
struct ZoneSigner {
    uint8_t secret[32] = {};
    uint8_t pubkey[33] = {};
    uint8_t cert_type = 0;
    std::vector<uint8_t> cert;
};

// Derives the public key; a certificate is optional. False for a bad key.
bool zone_signer_init(ZoneSigner* signer, const uint8_t secret[32], uint8_t cert_type = 0,
                      const uint8_t* cert = nullptr, size_t cert_len = 0);

// Signed operations; each returns the length written into `out` or -1.
int zone_op_put(const ZoneSigner& signer, const char* name, uint32_t anchor,
                const uint8_t anchor_hash[32], const ZoneRecord& rec, std::vector<uint8_t>* out);
int zone_op_del(const ZoneSigner& signer, const char* name, uint32_t anchor,
                const uint8_t anchor_hash[32], const char* label, uint16_t type,
                std::vector<uint8_t>* out);
int zone_op_clear(const ZoneSigner& signer, const char* name, uint32_t anchor,
                  const uint8_t anchor_hash[32], std::vector<uint8_t>* out);

// A whole zone at one anchor: optionally a clear (which removes everything
// anchored earlier) followed by one put per record. False if any fails.
bool zone_ops_for_records(const ZoneSigner& signer, const char* name, uint32_t anchor,
                          const uint8_t anchor_hash[32], const ZoneRecord* recs, size_t count,
                          bool clear_first, std::vector<std::vector<uint8_t>>* out);
