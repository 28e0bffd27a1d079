// Payloads the node writes and reads itself: version, compact sizes, address
// records and harvesting, inventories, locators and headers.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "chain/codec.h"
#include "indexer/index_db.h"
#include "indexer/net.h"
#include "platform/platform.h"

namespace {

// Upper bound on records taken from one addr or hvaddr message, applied together with the caller's
// max_entries.
constexpr uint64_t HARVEST_MAX = 1000;

inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Little-endian writers: byte i holds bits 8*i and up, so wle32(p, 0x01020304) stores 04 03 02 01.
inline void wle32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void wle64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

// Public unicast IPv4 for harvesting: not 0/8, 10/8, 127/8, 169.254/16,
// 172.16/12 or 192.168/16.
bool harvestable(const uint8_t* o) {
    if (o[0] == 0 || o[0] == 10 || o[0] == 127) return false;
    if (o[0] == 169 && o[1] == 254) return false;
    // The high-nibble test covers 172.16 through 172.31: 31 & 0xF0 is 16, while 172.32 gives 32
    // and passes.
    if (o[0] == 172 && (o[1] & 0xF0) == 16) return false;
    if (o[0] == 192 && o[1] == 168) return false;
    return true;
}

// Length of a compact size at p (1, 3, 5 or 9), or 0 when truncated.
size_t varint_width(const uint8_t* p, size_t len) {
    if (len == 0) return 0;
    // Below 0xFD the byte is the value itself; 0xFD, 0xFE and 0xFF add 2, 4 or 8 bytes. A width
    // longer than what remains yields 0 instead of a read past len.
    const size_t w = p[0] < 0xFD ? 1 : p[0] == 0xFD ? 3 : p[0] == 0xFE ? 5 : 9;
    return w <= len ? w : 0;
}

}  // namespace

// ---- version and compact sizes -----------------------------------------------------

size_t serve_build_version(uint8_t* buf, int32_t start_height, uint64_t services) {
    // The nonce must exist before it is written at offset 72, so that a peer echoing it can be
    // recognised as this process.
    self_nonce_gen();
    const char* agent = idx_sync_agent.load();
    if (!agent) agent = "";
    // The cap keeps the agent length below 253, so the single byte at offset 80 is a valid compact
    // size.
    const size_t n = std::min(std::strlen(agent), P2P_AGENT_SEND_MAX);
    // Zeroing leaves both address records blank; a 10-byte agent gives 96 bytes, with the height
    // at 91 and the final flag at 95.
    std::memset(buf, 0, 86 + n);
    wle32(buf, uint32_t(P2P_PROTOCOL_VERSION));
    wle64(buf + 4, services);
    wle64(buf + 12, uint64_t(platform_wall_s()));
    // Receiver and sender addresses (20..71) stay zero.
    wle64(buf + 72, g_self_nonce.load());
    buf[80] = uint8_t(n);
    std::memcpy(buf + 81, agent, n);
    wle32(buf + 81 + n, uint32_t(start_height));
    buf[85 + n] = 1;
    return 86 + n;
}

// The caller must leave 9 bytes free at buf + *pos; for example, 300 is written as FD 2C 01 and
// *pos advances by 3.
void put_varint(uint8_t* buf, size_t* pos, uint64_t value) {
    uint8_t* p = buf + *pos;
    if (value <= 252) {
        p[0] = uint8_t(value);
        *pos += 1;
    } else if (value <= 0xFFFF) {
        p[0] = 0xFD;
        p[1] = uint8_t(value);
        p[2] = uint8_t(value >> 8);
        *pos += 3;
    } else if (value <= 0xFFFFFFFFu) {
        p[0] = 0xFE;
        wle32(p + 1, uint32_t(value));
        *pos += 5;
    } else {
        p[0] = 0xFF;
        wle64(p + 1, value);
        *pos += 9;
    }
}

void put_varint(std::vector<uint8_t>* out, uint64_t value) {
    uint8_t tmp[9];
    size_t n = 0;
    // Encodes into a buffer sized for the longest form and appends only the bytes used.
    put_varint(tmp, &n, value);
    out->insert(out->end(), tmp, tmp + n);
}

int net_policy_read_count(const uint8_t* p, size_t len, size_t* pos, uint64_t* count) {
    // Only the 1- and 3-byte forms are accepted, so a count read here never exceeds 65535.
    if (*pos >= len) return 0;
    const uint8_t b = p[*pos];
    if (b < 0xFD) {
        *count = b;
        *pos += 1;
        return 1;
    }
    if (b == 0xFD && len - *pos >= 3) {
        *count = uint64_t(p[*pos + 1]) | uint64_t(p[*pos + 2]) << 8;
        *pos += 3;
        return 1;
    }
    return 0;
}

// ---- address records ---------------------------------------------------------------

int addr_entry(uint8_t* buf, size_t* pos, size_t cap, const char* addr, uint64_t services,
               uint32_t time) {
    // The *pos > cap test comes first so that cap - *pos cannot wrap.
    if (!addr || *pos > cap || cap - *pos < P2P_ADDR_LEN) return 0;
    unsigned a, b, c, d, port;
    char tail;
    if (std::sscanf(addr, "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &port, &tail) != 5) return 0;
    if (a > 255 || b > 255 || c > 255 || d > 255 || port > 65535) return 0;
    uint8_t* p = buf + *pos;
    wle32(p, time);
    wle64(p + 4, services);
    std::memset(p + 12, 0, 10);
    // Ten zero bytes and FF FF form an IPv4-mapped address; the port that follows is big-endian,
    // unlike the other fields.
    p[22] = p[23] = 0xFF;
    p[24] = uint8_t(a);
    p[25] = uint8_t(b);
    p[26] = uint8_t(c);
    p[27] = uint8_t(d);
    p[28] = uint8_t(port >> 8);
    p[29] = uint8_t(port);
    *pos += P2P_ADDR_LEN;
    return 1;
}

int addr_harvest(IndexDb* db, const uint8_t* payload, size_t len, int mesh, uint64_t max_entries) {
    size_t pos = 0;
    uint64_t count = 0;
    if (!payload || !net_policy_read_count(payload, len, &pos, &count) || count == 0) return 0;
    // A list that announces more records than it carries is malformed.
    if (count > (len - pos) / P2P_ADDR_LEN) return 0;
    // For example, an announced count of 5000 with enough bytes and the default max_entries is cut
    // to 1000.
    count = std::min({count, HARVEST_MAX, max_entries});

    char self[NET_SELF_IP_MAX];
    net_self_ip(self);
    const size_t self_len = std::strlen(self);
    const int64_t now = platform_wall_s();
    std::vector<IdxPeerNote> notes;
    for (uint64_t i = 0; i < count; i++, pos += P2P_ADDR_LEN) {
        const uint8_t* r = payload + pos;
        static const uint8_t zeros[10] = {};
        // Skipped records still use up their 30 bytes, because pos advances in the loop header.
        if (std::memcmp(r + 12, zeros, 10) != 0 || r[22] != 0xFF || r[23] != 0xFF) continue;
        const uint8_t* o = r + 24;
        const unsigned port = unsigned(r[28]) << 8 | r[29];
        if (!harvestable(o) || port == 0) continue;
        char text[32];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", o[0], o[1], o[2], o[3], port);
        if (self_len && std::strncmp(text, self, self_len) == 0 &&
            (text[self_len] == ':' || text[self_len] == '\0'))
            continue;
        uint64_t services = 0;
        for (int k = 0; k < 8; k++) services |= uint64_t(r[4 + k]) << (8 * k);
        notes.push_back({text, services});
    }
    // One transaction per message: a flood costs one commit, not a thousand.
    idx_db_peers_note_all(db, notes, mesh != 0, now);
    return int(notes.size());
}

int learn_self_ip(const uint8_t* payload, size_t len, const char* peer) {
    // The receiver record spans bytes 20-45, and its IPv4 part is the last four bytes of the
    // address field (40-43). That is why 44 bytes are needed.
    if (!payload || len < 44) return 0;
    const uint8_t* o = payload + 40;
    // Unlike harvestable, this also rejects addresses from 224 upward.
    if (o[0] == 0 || o[0] == 10 || o[0] == 127 || o[0] >= 224) return 0;
    if ((o[0] == 169 && o[1] == 254) || (o[0] == 172 && (o[1] & 0xF0) == 16) ||
        (o[0] == 192 && o[1] == 168))
        return 0;
    char text[NET_SELF_IP_MAX];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    return net_self_ip_vote(peer, text);
}

// ---- inventories -------------------------------------------------------------------

void p2p_inv_build(std::vector<uint8_t>* out, const P2pInv* items, size_t n) {
    out->clear();
    out->reserve(9 + n * P2P_INV_LEN);
    put_varint(out, n);
    for (size_t i = 0; i < n; i++) {
        uint8_t e[P2P_INV_LEN];
        wle32(e, items[i].type);
        std::memcpy(e + 4, items[i].hash.data(), 32);
        out->insert(out->end(), e, e + sizeof e);
    }
}

int64_t p2p_inv_read(const uint8_t* p, size_t len, std::vector<P2pInv>* out, size_t max,
                     uint64_t* count) {
    out->clear();
    size_t pos = 0;
    uint64_t n = 0;
    if (!p || !net_policy_read_count(p, len, &pos, &n)) return -1;
    if (count) *count = n;
    // The check divides rather than multiplies, so a huge announced count cannot overflow.
    if (n > (len - pos) / P2P_INV_LEN) return -1;
    // Entries beyond max are checked as present but not returned. The full count is still
    // returned, so the caller can tell the list was cut.
    const size_t keep = size_t(std::min<uint64_t>(n, max));
    out->reserve(keep);
    for (size_t i = 0; i < keep; i++, pos += P2P_INV_LEN) {
        P2pInv e;
        e.type = le32(p + pos);
        std::memcpy(e.hash.data(), p + pos + 4, 32);
        out->push_back(e);
    }
    return int64_t(n);
}

// ---- locators ----------------------------------------------------------------------

void p2p_locator_build(std::vector<uint8_t>* out, const Hash256* hashes, size_t n) {
    out->clear();
    out->reserve(4 + 9 + 32 * (n + 1));
    uint8_t v[4];
    wle32(v, uint32_t(P2P_PROTOCOL_VERSION));
    out->insert(out->end(), v, v + 4);
    put_varint(out, n);
    for (size_t i = 0; i < n; i++) out->insert(out->end(), hashes[i].begin(), hashes[i].end());
    // Thirty-two zero bytes form the stop hash.
    out->insert(out->end(), 32, 0);
}

int p2p_locator_read(const uint8_t* p, size_t len, P2pLocator* out) {
    *out = P2pLocator{};
    // Five bytes are the version plus at least one count byte.
    if (!p || len < 5) return -1;
    out->version = le32(p);
    size_t pos = 4;
    uint64_t n = 0;
    if (!net_policy_read_count(p, len, &pos, &n)) return -1;
    out->count = n;
    // The division test rules out an overflowing n * 32 before the subtraction. For example, len
    // 69 with count 1 leaves 64 bytes after pos 5: one hash plus the stop hash.
    if (n > (len - pos) / 32 || (len - pos) - n * 32 < 32) return 0;
    out->hashes = p + pos;
    out->stop = p + pos + n * 32;
    return 1;
}

// ---- headers -----------------------------------------------------------------------

size_t p2p_header_len(const uint8_t* p, size_t len) { return idx_header_record_len(p, len); }

void p2p_headers_build(std::vector<uint8_t>* out, const P2pHeaderRef* headers, size_t n) {
    out->clear();
    put_varint(out, n);
    for (size_t i = 0; i < n; i++) {
        out->insert(out->end(), headers[i].data, headers[i].data + headers[i].len);
        // A one-byte zero transaction count follows each record.
        out->push_back(0);
    }
}

int64_t p2p_headers_read(const uint8_t* p, size_t len, std::vector<P2pHeaderRef>* out,
                         size_t max) {
    out->clear();
    size_t pos = 0;
    uint64_t n = 0;
    if (!p || !net_policy_read_count(p, len, &pos, &n) || n > max) return -1;
    // Every entry needs at least 81 bytes.
    if (n > (len - pos) / (P2P_HEADER80 + 1)) return -1;
    out->reserve(size_t(n));
    for (uint64_t i = 0; i < n; i++) {
        // AuxPoW records are longer than 80 bytes, so each record is measured on its own and the
        // 81-byte bound only rejects impossible counts.
        const size_t hl = p2p_header_len(p + pos, len - pos);
        if (hl == 0) return -1;
        // Only the width of the transaction count is used; its value is not checked.
        const size_t tw = varint_width(p + pos + hl, len - pos - hl);
        if (tw == 0) return -1;
        out->push_back(P2pHeaderRef{p + pos, hl});
        pos += hl + tw;
    }
    return int64_t(n);
}
