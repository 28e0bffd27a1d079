/*
 * Proves that a snapshot's tip hash lies on the header chain peers serve above the node's own tip,
 * using peers from two different address groups. idx_header_proof reads our sync position from the
 * index to seed a HeaderWalk template. It gathers candidate peers from the argument, the index's
 * best peers and the coin's seeds. For each candidate it connects, handshakes and repeatedly
 * requests headers from the walk's tip toward the snapshot hash until the walk reaches the
 * snapshot height. The first peer to reach the tip is remembered with its group, and a second
 * success from another group returns 1; every attempt shares one deadline from idx_proof_bound_ms.
 */
#include "fastsync/header_proof.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "chain/coins.h"
#include "fastsync/snapshot.h"
#include "indexer/index_db.h"
#include "indexer/net.h"
#include "platform/platform.h"

namespace {

// At most 24 distinct candidates of at most 79 characters each are kept; longer or extra entries
// are dropped silently.
constexpr size_t kMaxCandidates = 24;
constexpr size_t kCandidateMax = 79;
// Each getheaders exchange may take at most 60 s in all and 15 s per read, both cut further to the
// overall deadline. At most 4096 messages are read while waiting for headers.
constexpr int64_t kExchangeMs = 60000;
constexpr int64_t kReadMs = 15000;
constexpr int kMaxMessages = 4096;

void put_msg(char* msg, size_t size, const char* fmt, ...) {
    if (!msg || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, size, fmt, ap);
    va_end(ap);
}

// Value of one hex digit in either case, or -1 for anything else.
int hexv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void add_candidate(std::vector<std::string>* list, const std::string& c) {
    // Empty, overlong and duplicate entries are skipped, as is everything once the list is full,
    // so earlier sources take precedence.
    if (c.empty() || c.size() > kCandidateMax || list->size() >= kMaxCandidates) return;
    for (const std::string& have : *list)
        if (have == c) return;
    list->push_back(c);
}

// "host:port" when everything after the last ':' is digits (at least one);
// otherwise the whole text is the host.
void split(const std::string& c, uint16_t def_port, std::string* host, uint16_t* port) {
    const size_t colon = c.rfind(':');
    // A trailing colon with nothing after it leaves the whole text as the host with the default
    // port.
    if (colon != std::string::npos && colon + 1 < c.size()) {
        bool digits = true;
        long v = 0;
        for (size_t i = colon + 1; i < c.size(); i++) {
            if (c[i] < '0' || c[i] > '9') {
                digits = false;
                break;
            }
            // Accumulation stops once the value passes 65535, so a long digit run cannot overflow,
            // and any such value becomes port 0; host:70000 gives port 0.
            if (v <= 65535) v = v * 10 + (c[i] - '0');
        }
        if (digits) {
            *host = c.substr(0, colon);
            *port = static_cast<uint16_t>(v > 65535 ? 0 : v);
            return;
        }
    }
    *host = c;
    *port = def_port;
}

// The page count of a headers payload; -1 when unreadable.
int64_t page_count(const std::vector<uint8_t>& p) {
    // The payload opens with a compact-size count. A first byte below 0xfd is the count itself,
    // while 0xfd, 0xfe and 0xff announce a 2, 4 or 8 byte little-endian count; fd d0 07 reads as
    // 2000.
    if (p.empty()) return -1;
    const uint8_t b = p[0];
    const size_t k = b < 0xfd ? 0 : b == 0xfd ? 2 : b == 0xfe ? 4 : 8;
    if (k == 0) return b;
    if (p.size() < 1 + k) return -1;
    uint64_t n = 0;
    for (size_t i = 0; i < k; i++) n |= uint64_t(p[1 + i]) << (8 * i);
    // An 8-byte count above INT64_MAX is clamped instead of turning negative.
    return n > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
}

// The peer's address group: the /16 of an IPv4 address (also inside an
// IPv4-mapped IPv6 one), the /32 of another IPv6 address; "" when unknown.
std::string addr_group(int fd) {
    sockaddr_storage ss{};
    socklen_t n = sizeof ss;
    // When the peer address cannot be read, or is of another family, the group is "".
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return "";
    char out[48];
    if (ss.ss_family == AF_INET) {
        const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr);
        std::snprintf(out, sizeof out, "%u.%u.0.0/16", b[0], b[1]);
        return out;
    }
    if (ss.ss_family == AF_INET6) {
        const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr.s6_addr;
        // The ::ffff:0:0/96 prefix marks an IPv4 address carried in IPv6. Its last four bytes are
        // that address, so the connection groups with the same /16 as a plain IPv4 one.
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(b, mapped, 12) == 0)
            std::snprintf(out, sizeof out, "%u.%u.0.0/16", b[12], b[13]);
        else
            std::snprintf(out, sizeof out, "%02x%02x:%02x%02x::/32", b[0], b[1], b[2], b[3]);
        return out;
    }
    return "";
}

// Closes the connection on every way out of one candidate's iteration, continue and return
// included; a negative fd means the connect failed and nothing is closed.
struct Sock {
    int fd;
    ~Sock() {
        if (fd >= 0) hvnet_close(fd);
    }
};

}  // namespace

// Fixed allowance in milliseconds added to every proof's time budget; it is atomic so another
// thread may change it.
std::atomic<int64_t> idx_proof_slack_ms{120000};

// The budget is the slack plus twice the time to receive h headers at IDX_PROOF_MIN_HEADERS_PER_S.
// The time is split into whole seconds and a remainder so h*1000 is never formed, and negative
// counts count as 0. If the rate were 2000, 5000 headers would add 2*(2000+500) ms.
int64_t idx_proof_bound_ms(int64_t headers) {
    const int64_t h = headers > 0 ? headers : 0;
    // Two runs must arrive: one from each address group.
    return idx_proof_slack_ms.load() + 2 * (h / IDX_PROOF_MIN_HEADERS_PER_S * 1000 +
                                            h % IDX_PROOF_MIN_HEADERS_PER_S * 1000 / IDX_PROOF_MIN_HEADERS_PER_S);
}

int idx_header_proof(const char* coin, const char* db_path, const char* peers, int64_t snap_height,
                     const char* tip_hex, int64_t min_headers, char* msg, size_t size) {
    const CoinProfile* prof = idx_coin_by_name(coin);
    if (!prof) {
        put_msg(msg, size, "unknown coin");
        return 0;
    }
    Hash256 snap{};
    // The tip is 64 hex digits with the most significant byte first. It is stored reversed, so the
    // first two digits land in snap[31].
    if (!tip_hex || std::strlen(tip_hex) != 64) {
        put_msg(msg, size, "bad tip");
        return 0;
    }
    for (int i = 0; i < 32; i++) {
        const int hi = hexv(tip_hex[2 * i]), lo = hexv(tip_hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            put_msg(msg, size, "bad tip");
            return 0;
        }
        snap[31 - i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    IndexDbPtr db = idx_db_open_ro(db_path ? db_path : "");
    if (!db) {
        put_msg(msg, size, "cannot open %s", db_path ? db_path : "(none)");
        return 0;
    }

    // Our tip: the template every candidate's walk starts from.
    HeaderWalk tmpl;
    idx_snap_walk_start(&tmpl, prof);
    const int64_t s = prof->start_height;
    int64_t h = 0;
    Hash256 t{};
    // With nothing stored, or a stored height below the start height, the walk keeps the profile's
    // default start. At exactly the start height only the tip hash is taken. Above it, the height,
    // tip and the time and bits of the top block and the one below are loaded, with 0 where a
    // header row is missing.
    const bool stored = idx_db_load_sync(db.get(), &h, &t) == 1;
    if (stored && h == s) {
        tmpl.tip = t;
    } else if (stored && h > s) {
        tmpl.height = h;
        tmpl.tip = t;
        int64_t time = 0, prev = 0;
        uint32_t bits = 0;
        if (!idx_db_block_hdr(db.get(), h, &time, &bits)) {
            time = 0;
            bits = 0;
        }
        // The block below height s+1 is the start block itself, whose time comes from the profile
        // rather than the index.
        if (h - 1 == s) {
            prev = prof->start_time;
        } else if (!idx_db_block_hdr(db.get(), h - 1, &prev, nullptr)) {
            prev = 0;
        }
        tmpl.bits = bits;
        tmpl.time = time;
        tmpl.prev_time = prev;
    }
    const int64_t ours = tmpl.height;
    // The snapshot must lie at least min_headers above our tip; a snapshot at 1000 with our tip at
    // 900 and min_headers 200 is refused.
    if (snap_height - ours < min_headers) {
        put_msg(msg, size, "snapshot %lld is only %lld above our tip %lld (< %lld)", static_cast<long long>(snap_height),
                static_cast<long long>(snap_height - ours), static_cast<long long>(ours),
                static_cast<long long>(min_headers));
        return 0;
    }

    std::vector<std::string> cands;
    if (peers && std::strcmp(peers, "auto") != 0) {
        std::string list(peers);
        // An explicit list is cut to 255 characters and split on commas. Empty pieces from ",," or
        // a trailing comma are dropped by add_candidate.
        if (list.size() > 255) list.resize(255);
        size_t a = 0;
        while (a <= list.size()) {
            size_t b = list.find(',', a);
            if (b == std::string::npos) b = list.size();
            add_candidate(&cands, list.substr(a, b - a));
            a = b + 1;
        }
    }
    std::vector<std::string> best;
    idx_db_peers_best(db.get(), &best, 8);
    for (const std::string& b : best) add_candidate(&cands, b);
    for (int i = 0; i < COIN_MAX_SEEDS && prof->seeds[i]; i++) add_candidate(&cands, prof->seeds[i]);
    // The index is closed before any network work, so no database handle is held across the peer
    // exchanges.
    idx_db_close(db);

    // Default reason, overwritten by each later failure, so msg describes the last peer tried
    // unless a lone proof is restated at the end.
    put_msg(msg, size, "no peer answered");
    const int64_t bound_ms = idx_proof_bound_ms(snap_height - ours);
    const int64_t end_ms = platform_mono_ms() + bound_ms;
    // Writes the timeout reason with the height reached and returns 0, so the caller can return
    // the result directly.
    auto out_of_time = [&](const std::string& host, int64_t at) {
        put_msg(msg, size, "%s%sheader proof ran out of its %lld s at %lld of %lld", host.c_str(),
                host.empty() ? "" : ": ", static_cast<long long>(bound_ms / 1000), static_cast<long long>(at),
                static_cast<long long>(snap_height));
        return 0;
    };
    // The first peer that proved the tip, and its address group.
    std::string first_host, first_group;
    for (const std::string& c : cands) {
        if (idx_sync_stop.load()) return 0;
        if (platform_mono_ms() >= end_ms) return out_of_time("", ours);
        std::string host;
        uint16_t port = 0;
        split(c, prof->port, &host, &port);
        Sock sock{net_connect(host.c_str(), port)};
        if (sock.fd < 0) continue;
        // The group comes from the connected socket's actual peer address, so two names for one
        // host share a group.
        const std::string group = addr_group(sock.fd);
        // One proof per address group: another peer of the same group
        // proves nothing new.
        if (!first_group.empty() && group == first_group) continue;
        if (p2p_handshake(sock.fd, prof->magic, ours) != 1) continue;

        HeaderWalk w = tmpl;
        std::string fail;
        while (w.height < snap_height) {
            if (idx_sync_stop.load()) {
                fail = "stopped";
                break;
            }
            // The getheaders body is the 4-byte little-endian protocol version, a locator count of
            // 2, the walk's tip and the coin's start hash, then the snapshot tip as the stop hash:
            // 4+1+32+32+32 = 101 bytes.
            uint8_t req[101];
            const uint32_t ver = static_cast<uint32_t>(P2P_PROTOCOL_VERSION);
            for (int k = 0; k < 4; k++) req[k] = static_cast<uint8_t>(ver >> (8 * k));
            req[4] = 2;
            std::memcpy(req + 5, w.tip.data(), 32);
            std::memcpy(req + 37, prof->start_hash.data(), 32);
            std::memcpy(req + 69, snap.data(), 32);
            if (!net_send(sock.fd, prof->magic, "getheaders", req, sizeof req)) {
                put_msg(msg, size, "%s: no headers reply at %lld", host.c_str(), static_cast<long long>(w.height));
                fail = msg;
                break;
            }
            const int64_t now = platform_mono_ms();
            // The exchange ends 60 s from now or at the overall end, whichever is earlier. Each
            // read waits at most 15 s and at least 1 ms, also cut to the time left overall.
            const int64_t deadline = std::min(now + kExchangeMs, end_ms);
            const int read_ms = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(kReadMs, end_ms - now)));
            std::vector<uint8_t> payload;
            bool got = false;
            // Pings are answered and every other message is ignored, until headers arrives, a read
            // fails or times out, or 4096 messages have passed.
            for (int m = 0; m < kMaxMessages; m++) {
                char cmd[13];
                if (net_recv_dl(sock.fd, prof->magic, cmd, &payload, read_ms, deadline) != 1) break;
                if (p2p_cmd_is(cmd, "ping")) {
                    net_send(sock.fd, prof->magic, "pong", payload.data(), payload.size());
                    continue;
                }
                if (p2p_cmd_is(cmd, "headers")) {
                    got = true;
                    break;
                }
            }
            // A missing reply counts as running out of time only once the overall deadline is
            // past; otherwise it fails just this peer.
            if (!got && platform_mono_ms() >= end_ms) return out_of_time(host, w.height);
            if (!got) {
                put_msg(msg, size, "%s: no headers reply at %lld", host.c_str(), static_cast<long long>(w.height));
                fail = msg;
                break;
            }
            const int64_t before = w.height;
            // An empty page means the peer has nothing further on this run.
            if (page_count(payload) == 0) {
                put_msg(msg, size, "%s: header chain ends at %lld below %lld", host.c_str(),
                        static_cast<long long>(w.height), static_cast<long long>(snap_height));
                fail = msg;
                break;
            }
            char why[200] = {0};
            // idx_snap_walk extends w with the page's headers or fills why with its reason; the
            // header reported as rejected is the one just above the height reached.
            if (!idx_snap_walk(&w, payload.data(), payload.size(), why, sizeof why)) {
                put_msg(msg, size, "%s: header %lld rejected: %s", host.c_str(), static_cast<long long>(w.height + 1),
                        why);
                fail = msg;
                break;
            }
            // A page that adds no height means no progress; without this check the same range
            // would be requested again forever.
            if (w.height == before) {
                put_msg(msg, size, "%s: header chain ends at %lld below %lld", host.c_str(),
                        static_cast<long long>(w.height), static_cast<long long>(snap_height));
                fail = msg;
                break;
            }
            // A height past the snapshot means the peer's run went beyond the stop hash, so its
            // chain does not end at the snapshot tip at that height.
            if (w.height > snap_height) {
                put_msg(msg, size, "%s: header run passed the snapshot height (hash_stop ignored / tip not on its chain)",
                        host.c_str());
                fail = msg;
                break;
            }
        }
        // Any failure moves on to the next candidate. A stop request gets a message with the
        // height reached, and the check at the top of the loop then returns 0.
        if (!fail.empty()) {
            if (fail == "stopped") put_msg(msg, size, "%s: walk ended at %lld, not the snapshot tip at %lld",
                                           host.c_str(), static_cast<long long>(w.height),
                                           static_cast<long long>(snap_height));
            continue;
        }
        // Success needs the exact height, the exact tip hash and at least min_headers headers
        // counted by the walk.
        if (w.height == snap_height && w.tip == snap && w.count >= min_headers) {
            // A second success can only come from a different group, because peers of the first
            // group were skipped before their handshake.
            if (!first_group.empty()) {
                put_msg(msg, size, "%lld %s headers from our tip %lld to snapshot %lld via %s and %s",
                        static_cast<long long>(w.count), w.pow ? "PoW-valid" : "linked (PoW off for this profile)",
                        static_cast<long long>(ours), static_cast<long long>(snap_height), first_host.c_str(),
                        host.c_str());
                return 1;
            }
            first_host = host;
            // An unknown group is recorded as "?", so any later peer, even one whose group is also
            // unknown, counts as another group.
            first_group = group.empty() ? "?" : group;
            put_msg(msg, size, "only %s (address group %s) proved the snapshot tip; a peer in another group must agree",
                    host.c_str(), first_group.c_str());
            continue;
        }
        put_msg(msg, size, "%s: walk ended at %lld, not the snapshot tip at %lld", host.c_str(),
                static_cast<long long>(w.height), static_cast<long long>(snap_height));
    }
    // A lone proof is what the caller hears about, whatever failed after it.
    if (!first_host.empty())
        put_msg(msg, size, "only %s (address group %s) proved the snapshot tip; a peer in another group must agree",
                first_host.c_str(), first_group.c_str());
    // Reaching here means every candidate failed or only one address group proved the tip.
    return 0;
}
