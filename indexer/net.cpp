// Framing, the blocking client, the client handshake and the buffered output.
#include "indexer/net.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/platform.h"

// Stop word shared by every wait here: once it is nonzero, wait_ready reports a time-out and
// net_connect stops trying further addresses.
std::atomic<int> idx_sync_stop{0};
// Zero until self_nonce_gen runs. p2p_version_read compares it with the nonce in a peer's version
// to notice a connection to ourselves.
std::atomic<uint64_t> g_self_nonce{0};
std::atomic<const char*> idx_sync_agent{"/orbalt-indexer:0.1/"};
std::atomic<uint64_t> idx_sync_peer_services{0};
// Raised only by a handshake whose version carries an agent string and a positive start height.
// idx_sync_peer_clear resets it to 0.
std::atomic<int64_t> idx_sync_peer_height{0};
// Counts writes in serve_out_flush that left bytes unsent.
std::atomic<uint64_t> idx_serve_send_partial{0};
// Counts flushes that stopped because the socket would block.
std::atomic<uint64_t> idx_serve_send_eagain{0};

namespace {

std::once_flag g_nonce_once;
std::mutex g_text_mu;  // guards the two texts below
char g_self_ip[NET_SELF_IP_MAX];
char g_peer_agent[NET_PEER_AGENT_MAX];

// Recent words of peers about our address, oldest overwritten first.
struct SelfVote {
    char peer[NET_PEER_STR_MAX];  // the peer's host, or host:port on loopback
    char ip[NET_SELF_IP_MAX];
};
constexpr int SELF_VOTES = 16;
SelfVote g_self_votes[SELF_VOTES];
int g_self_vote_next = 0;

// SLICE_MS bounds each poll, so a stop request is seen within about 100 ms. HS_WAIT_MS limits each
// handshake read, and all handshake reads share the HS_TOTAL_MS deadline. HS_MAX_MESSAGES caps how
// many frames the handshake reads.
constexpr int64_t SLICE_MS = 100;
constexpr int64_t CONNECT_WAIT_MS = 5000;
constexpr int64_t HS_WAIT_MS = 8000;
constexpr int64_t HS_TOTAL_MS = 20000;
constexpr int HS_MAX_MESSAGES = 10;

inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
inline void wle32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// Relaxed load is enough here: the flag is only polled, and no other data is published through it.
bool stopping() { return idx_sync_stop.load(std::memory_order_relaxed) != 0; }

// Copies at most cap-1 bytes and terminates.
void copy_text(char* dst, size_t cap, const char* src, size_t n) {
    // cap must be at least 1, because one byte is always kept for the terminator. Longer input is
    // cut, not refused.
    n = std::min(n, cap - 1);
    if (n) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Waits up to `wait_ms` for `events` on fd in slices of at most 100 ms,
// checking the stop word before every slice. 1 ready, 0 time-out or stop,
// -1 poll error.
int wait_ready(int fd, short events, int64_t wait_ms) {
    // A negative wait counts as zero. For 250 ms the polls run 100, 100 and 50 ms, then one final
    // zero-length poll, so readiness right at the deadline still counts before 0 is returned.
    const int64_t end = platform_mono_ms() + std::max<int64_t>(wait_ms, 0);
    for (;;) {
        if (stopping()) return 0;
        const int64_t left = end - platform_mono_ms();
        pollfd p{fd, events, 0};
        int r = hvnet_poll(&p, 1, int(std::clamp<int64_t>(left, 0, SLICE_MS)));
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return -1;
        if (left <= 0) return 0;
    }
}

// Blocking write loop that retries on EINTR. It returns 0 on an error or a zero-byte write, and
// any bytes already written stay sent.
int write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = hvnet_write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        p += w;
        n -= size_t(w);
    }
    return 1;
}

}  // namespace

// ---- process-wide values ---------------------------------------------------------

void self_nonce_gen() {
    // call_once gives every thread the same nonce. If there is no entropy, wall-clock seconds are
    // used. Zero is replaced by 1, so a peer's zero nonce never matches a generated one.
    std::call_once(g_nonce_once, [] {
        uint64_t n = 0;
        uint8_t b[8];
        if (platform_entropy(b, sizeof b)) n = le64(b);
        else n = uint64_t(platform_wall_s());
        if (n == 0) n = 1;
        g_self_nonce.store(n);
    });
}

void net_self_ip(char out[NET_SELF_IP_MAX]) {
    std::lock_guard<std::mutex> lk(g_text_mu);
    std::memcpy(out, g_self_ip, NET_SELF_IP_MAX);
}

void net_self_ip_set(const char* text) {
    std::lock_guard<std::mutex> lk(g_text_mu);
    // A null text clears the address. The votes are reset as well, so agreement has to build up
    // again from scratch after a manual set.
    copy_text(g_self_ip, NET_SELF_IP_MAX, text ? text : "", text ? std::strlen(text) : 0);
    std::memset(g_self_votes, 0, sizeof g_self_votes);
    g_self_vote_next = 0;
}

// Returns 1 when `ip` is already our address, or when at least two different speakers now report
// it; in the second case it also becomes our address. Example: peer A reports X and gets 0, then
// peer B reports X, the count reaches 2 and X is stored. Invalid or oversized input returns 0.
int net_self_ip_vote(const char* peer, const char* ip) {
    if (!peer || !*peer || !ip || !*ip || std::strlen(ip) >= NET_SELF_IP_MAX) return 0;
    // Who is speaking: the host, except on loopback where local nodes differ
    // by port.
    char key[NET_PEER_STR_MAX];
    copy_text(key, sizeof key, peer, std::strlen(peer));
    const char* host = key[0] == '[' ? key + 1 : key;
    const bool loopback = std::strncmp(host, "127.", 4) == 0 || std::strncmp(host, "::1]", 4) == 0 ||
                          std::strncmp(host, "::ffff:127.", 11) == 0;
    if (!loopback) {
        char* colon = std::strrchr(key, ':');
        if (key[0] == '[') colon = std::strchr(key, ']');
        if (colon && (key[0] == '[' || std::strchr(key, ':') == colon)) *colon = '\0';
    }
    std::lock_guard<std::mutex> lk(g_text_mu);
    SelfVote* slot = nullptr;
    for (SelfVote& v : g_self_votes)
        if (std::strcmp(v.peer, key) == 0) slot = &v;
    if (!slot) {
        slot = &g_self_votes[g_self_vote_next];
        g_self_vote_next = (g_self_vote_next + 1) % SELF_VOTES;
    }
    copy_text(slot->peer, sizeof slot->peer, key, std::strlen(key));
    copy_text(slot->ip, sizeof slot->ip, ip, std::strlen(ip));
    // The count includes the slot just written. Empty slots are skipped by their empty peer field.
    int agree = 0;
    for (const SelfVote& v : g_self_votes)
        if (v.peer[0] && std::strcmp(v.ip, ip) == 0) agree++;
    if (agree < 2) return std::strcmp(g_self_ip, ip) == 0;
    copy_text(g_self_ip, NET_SELF_IP_MAX, ip, std::strlen(ip));
    return 1;
}

void idx_sync_peer_agent(char out[NET_PEER_AGENT_MAX]) {
    std::lock_guard<std::mutex> lk(g_text_mu);
    std::memcpy(out, g_peer_agent, NET_PEER_AGENT_MAX);
}

// Bytes below 0x20 and DEL become '?', so the peer's agent can be printed safely. The text is cut
// to cap-1 bytes, and a null src gives "".
void net_agent_clean(char* dst, size_t cap, const char* src, size_t len) {
    if (!dst || cap == 0) return;
    len = src ? std::min(len, cap - 1) : 0;
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(src[i]);
        dst[i] = (c < 0x20 || c == 0x7f) ? '?' : char(c);
    }
    dst[len] = '\0';
}

void idx_sync_peer_agent_set(const char* text, size_t len) {
    std::lock_guard<std::mutex> lk(g_text_mu);
    net_agent_clean(g_peer_agent, NET_PEER_AGENT_MAX, text, len);
}

void idx_sync_peer_clear() {
    idx_sync_peer_height.store(0);
    idx_sync_peer_services.store(0);
    idx_sync_peer_agent_set("", 0);
}

// ---- framing -------------------------------------------------------------------

void p2p_frame_header(uint8_t out[P2P_HEADER_LEN], const uint8_t magic[4], const char* command,
                      const void* payload, size_t len) {
    // Layout: 4 magic bytes, a 12-byte command padded with zeros (cut at 12), the little-endian
    // length at 16, and the first 4 bytes of the double SHA-256 of the payload at 20. An empty
    // payload is hashed through "" so the payload pointer is never read.
    std::memcpy(out, magic, 4);
    std::memset(out + 4, 0, 12);
    if (command) std::memcpy(out + 4, command, strnlen(command, 12));
    wle32(out + 16, uint32_t(len));
    uint8_t h[32];
    idx_sha256d(len ? payload : "", len, h);
    std::memcpy(out + 20, h, 4);
}

// Checks only the magic and the size limit, not the checksum. `command` always ends with a
// terminator at byte 12.
int p2p_header_check(const uint8_t hdr[P2P_HEADER_LEN], const uint8_t magic[4], char command[13],
                     uint32_t* len) {
    if (std::memcmp(hdr, magic, 4) != 0) return -1;
    std::memcpy(command, hdr + 4, 12);
    command[12] = '\0';
    const uint32_t n = le32(hdr + 16);
    if (n > P2P_MAX_PAYLOAD) return -1;
    *len = n;
    return 1;
}

int p2p_checksum_ok(const uint8_t hdr[P2P_HEADER_LEN], const void* payload, size_t len) {
    uint8_t h[32];
    idx_sha256d(len ? payload : "", len, h);
    return std::memcmp(h, hdr + 20, 4) == 0;
}

// 0 means more bytes are needed, -1 means a bad magic, size or checksum, and 1 means a whole
// frame, with `total` bytes to consume. Example: n=30 with a declared len of 10 leaves 6 payload
// bytes, so the result is 0.
int p2p_frame_parse(const uint8_t* buf, size_t n, const uint8_t magic[4], P2pFrame* out) {
    if (n < P2P_HEADER_LEN) return 0;
    uint32_t len = 0;
    if (p2p_header_check(buf, magic, out->command, &len) < 0) return -1;
    if (n - P2P_HEADER_LEN < len) return 0;
    if (!p2p_checksum_ok(buf, buf + P2P_HEADER_LEN, len)) return -1;
    out->payload = buf + P2P_HEADER_LEN;
    out->len = len;
    out->total = P2P_HEADER_LEN + len;
    return 1;
}

int p2p_cmd_is(const char* command, const char* name) {
    const size_t n = std::strlen(name);
    // The comparison includes the terminator, so "ver" does not match "version". A name of 13 or
    // more characters never matches.
    return n < 13 && std::memcmp(command, name, n + 1) == 0;
}

// ---- blocking client -----------------------------------------------------------

int net_connect(const char* host, uint16_t port) {
    // Tries each resolved address in turn. Each connect is non-blocking with a 5 s wait, and the
    // socket is switched back to blocking before the descriptor is returned. UniqueFd closes every
    // failed attempt. The result is -1 when no address connects or a stop is requested.
    if (!host || !*host) return -1;
    char service[8];
    std::snprintf(service, sizeof service, "%u", unsigned(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (hvnet_getaddrinfo(host, service, &hints, &res) != 0) return -1;
    int result = -1;
    for (addrinfo* a = res; a && !stopping(); a = a->ai_next) {
        UniqueFd fd(hvnet_socket(a->ai_family, a->ai_socktype, a->ai_protocol));
        if (!fd.valid() || hvnet_set_nonblocking(fd.get(), true) != 0) continue;
        if (hvnet_connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            // EINTR during connect is treated like a connect still in progress, and SO_ERROR then
            // gives the final result.
            if (errno != EINPROGRESS && errno != EINTR) continue;
            if (wait_ready(fd.get(), POLLOUT, CONNECT_WAIT_MS) != 1) continue;
            int err = 0;
            socklen_t elen = sizeof err;
            if (hvnet_getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0)
                continue;
        }
        if (hvnet_set_nonblocking(fd.get(), false) != 0) continue;
        result = fd.release();
        break;
    }
    hvnet_freeaddrinfo(res);
    return result;
}

// `wait_ms` limits each wait for data, and `deadline_ms` is an absolute monotonic time (0 or below
// turns it off). It returns 0 on a time-out, stop, EOF or error, and bytes read up to that point
// are lost to the caller.
int read_n(int fd, void* buf, size_t n, int64_t wait_ms, int64_t deadline_ms) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < n) {
        int64_t allowed = wait_ms;
        if (deadline_ms > 0) {
            const int64_t left = deadline_ms - platform_mono_ms();
            if (left <= 0) return 0;
            allowed = std::min(allowed, left);
        }
        if (wait_ready(fd, POLLIN, allowed) != 1) return 0;
        ssize_t r = hvnet_read(fd, p + got, n - got);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r <= 0) return 0;
        got += size_t(r);
    }
    return 1;
}

// 1 means a checked frame in *payload. 0 means a time-out or closed stream, with the payload
// cleared. -1 means a wrong magic, an oversized length or a bad checksum.
int net_recv_dl(int fd, const uint8_t magic[4], char command[13], std::vector<uint8_t>* payload,
                int64_t wait_ms, int64_t deadline_ms) {
    uint8_t hdr[P2P_HEADER_LEN];
    if (!read_n(fd, hdr, sizeof hdr, wait_ms, deadline_ms)) return 0;
    uint32_t len = 0;
    if (p2p_header_check(hdr, magic, command, &len) < 0) return -1;
    payload->clear();
    payload->resize(len);
    if (len && !read_n(fd, payload->data(), len, wait_ms, deadline_ms)) {
        payload->clear();
        return 0;
    }
    if (!p2p_checksum_ok(hdr, payload->data(), len)) {
        payload->clear();
        return -1;
    }
    return 1;
}

// Writes the header, then the payload, with blocking writes. Oversized payloads are refused before
// anything is sent.
int net_send(int fd, const uint8_t magic[4], const char* command, const void* payload, size_t len) {
    if (len > P2P_MAX_PAYLOAD) return 0;
    uint8_t hdr[P2P_HEADER_LEN];
    p2p_frame_header(hdr, magic, command, payload, len);
    if (!write_all(fd, hdr, sizeof hdr)) return 0;
    return len ? write_all(fd, static_cast<const uint8_t*>(payload), len) : 1;
}

// ---- handshake -----------------------------------------------------------------

void p2p_version_read(const uint8_t* p, size_t len, P2pVersionInfo* out) {
    *out = P2pVersionInfo{};
    // Fixed offsets in the version payload: services at 4, the receiver address's IPv4-mapped
    // marker at 38–39 and our nonce at 72. Each field is read only when the payload is long enough
    // to hold it.
    out->len = uint32_t(std::min<size_t>(len, UINT32_MAX));
    if (len >= 12) {
        out->has_services = 1;
        out->services = le64(p + 4);
    }
    if (len >= 80 && le64(p + 72) == g_self_nonce.load()) out->is_self = 1;
    if (len >= 46 && p[38] == 0xFF && p[39] == 0xFF) out->receiver_mapped = 1;
    if (len <= 80) return;
    // The agent length is a compact size: one byte below 0xFD, or 0xFD followed by 2 little-endian
    // bytes; larger markers leave has_agent unset. Example: p[80]=0x0A gives a 10-byte agent at
    // 81, with the height at 91, so len must be at least 95.
    size_t alen = p[80], prefix = 81;
    if (p[80] == 0xFD) {
        if (len < 83) return;
        alen = size_t(p[81]) | size_t(p[82]) << 8;
        prefix = 83;
    } else if (p[80] > 0xFD) {
        return;
    }
    if (len < alen + prefix + 4) return;
    out->has_agent = 1;
    out->agent = p + prefix;
    out->agent_len = alen;
    out->start_height = int32_t(le32(p + prefix + alen));
}

// 1 when both version and verack have arrived, 2 when the peer echoed our own nonce, and 0 on a
// send failure, time-out or exhausted message budget. Bad frames are skipped but still use up one
// of the ten reads, and a ping is answered with a pong that carries the same payload.
int p2p_handshake(int fd, const uint8_t magic[4], int64_t start_height) {
    self_nonce_gen();
    uint8_t ver[P2P_VERSION_MAX];
    // Clamped because the version field holds a signed 32-bit height.
    const int32_t h = int32_t(std::clamp<int64_t>(start_height, INT32_MIN, INT32_MAX));
    const size_t vlen = serve_build_version(ver, h, 0);
    if (!net_send(fd, magic, "version", ver, vlen)) return 0;

    const int64_t deadline = platform_mono_ms() + HS_TOTAL_MS;
    bool got_version = false, got_verack = false;
    char cmd[13];
    std::vector<uint8_t> pl;
    for (int i = 0; i < HS_MAX_MESSAGES; i++) {
        const int r = net_recv_dl(fd, magic, cmd, &pl, HS_WAIT_MS, deadline);
        if (r == 0) break;
        if (r < 0) continue;
        if (p2p_cmd_is(cmd, "version")) {
            P2pVersionInfo v;
            p2p_version_read(pl.data(), pl.size(), &v);
            if (v.is_self) return 2;
            if (pl.size() >= 46 && v.receiver_mapped) {
                char from[NET_PEER_STR_MAX];
                net_peer_str(fd, from);
                learn_self_ip(pl.data(), pl.size(), from);
            }
            if (!net_send(fd, magic, "verack")) return 0;
            if (v.has_services) idx_sync_peer_services.store(v.services);
            if (v.has_agent) {
                idx_sync_peer_agent_set(reinterpret_cast<const char*>(v.agent), v.agent_len);
                // The start height follows the agent in the payload, so it is known only when the
                // agent parsed.
                if (v.start_height > 0) idx_sync_peer_height.store(v.start_height);
            }
            got_version = true;
        } else if (p2p_cmd_is(cmd, "verack")) {
            got_verack = true;
        } else if (p2p_cmd_is(cmd, "ping")) {
            if (!net_send(fd, magic, "pong", pl.data(), pl.size())) return 0;
        }
        if (got_version && got_verack) return 1;
    }
    return got_version && got_verack ? 1 : 0;
}

// ---- addresses -----------------------------------------------------------------

int net_resolve_str(const char* host, char* out, size_t size) {
    // Copies the first IPv4 or IPv6 result that fits in `size` (with its terminator) as text. It
    // returns 0 when resolution fails or nothing fits.
    if (!host || !*host || !out || size == 0) return 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (hvnet_getaddrinfo(host, nullptr, &hints, &res) != 0) return 0;
    int ok = 0;
    for (addrinfo* a = res; a && !ok; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN];
        const void* src = nullptr;
        if (a->ai_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
        if (!src || !inet_ntop(a->ai_family, src, text, sizeof text)) continue;
        if (std::strlen(text) >= size) continue;
        std::memcpy(out, text, std::strlen(text) + 1);
        ok = 1;
    }
    hvnet_freeaddrinfo(res);
    return ok;
}

int host_is_self(const char* host, const char* self) {
    if (!host || !*host) return 0;
    char me[NET_SELF_IP_MAX];
    if (self && *self) copy_text(me, sizeof me, self, std::strlen(self));
    else net_self_ip(me);
    if (char* colon = std::strchr(me, ':')) *colon = '\0';
    if (!me[0]) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (hvnet_getaddrinfo(host, nullptr, &hints, &res) != 0) return 0;
    int found = 0;
    for (addrinfo* a = res; a && !found; a = a->ai_next) {
        char text[INET_ADDRSTRLEN];
        if (a->ai_family == AF_INET &&
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text,
                      sizeof text) &&
            std::strcmp(text, me) == 0)
            found = 1;
    }
    hvnet_freeaddrinfo(res);
    return found;
}

// Writes "address:port" with no brackets around IPv6, or "?:0" when the peer cannot be read.
void net_peer_str(int fd, char out[NET_PEER_STR_MAX]) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    char text[INET6_ADDRSTRLEN];
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) {
        if (ss.ss_family == AF_INET) {
            auto* s = reinterpret_cast<sockaddr_in*>(&ss);
            if (inet_ntop(AF_INET, &s->sin_addr, text, sizeof text)) {
                std::snprintf(out, NET_PEER_STR_MAX, "%s:%u", text, unsigned(ntohs(s->sin_port)));
                return;
            }
        } else if (ss.ss_family == AF_INET6) {
            auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
            if (inet_ntop(AF_INET6, &s->sin6_addr, text, sizeof text)) {
                std::snprintf(out, NET_PEER_STR_MAX, "%s:%u", text, unsigned(ntohs(s->sin6_port)));
                return;
            }
        }
    }
    std::snprintf(out, NET_PEER_STR_MAX, "?:0");
}

// ---- buffered output -----------------------------------------------------------

int serve_out_append(ServeOut* out, const void* bytes, size_t n) {
    // Refuses any append that would take the pending bytes past SERVE_OUT_MAX.
    if (n > SERVE_OUT_MAX || out->pending() > SERVE_OUT_MAX - n) return 0;
    if (n == 0) return 1;
    if (out->sent > 0) {
        // Reclaim the sent prefix before growing.
        const size_t rest = out->pending();
        // Moves the unsent tail to the front before growing, so sent bytes never cost capacity.
        if (rest) std::memmove(out->buf.get(), out->buf.get() + out->sent, rest);
        out->len = rest;
        out->sent = 0;
    }
    const size_t need = out->len + n;
    if (need > out->cap) {
        // The capacity doubles from SERVE_OUT_INITIAL until it covers `need`, then is capped. If
        // the nothrow allocation fails, 0 is returned and the buffer is left as it was.
        size_t cap = out->cap ? out->cap : SERVE_OUT_INITIAL;
        while (cap < need) cap *= 2;
        cap = std::min(cap, SERVE_OUT_MAX);
        std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[cap]);
        if (!grown) return 0;
        if (out->len) std::memcpy(grown.get(), out->buf.get(), out->len);
        out->buf = std::move(grown);
        out->cap = cap;
    }
    std::memcpy(out->buf.get() + out->len, bytes, n);
    out->len += n;
    return 1;
}

// Writes until the buffer is empty or the socket would block. Would-block returns 1 and keeps the
// rest for a later flush, while an error or zero write returns 0. A full drain resets both offsets
// so the buffer is reused from the start.
int serve_out_flush(ServeOut* out, int fd) {
    while (out->sent < out->len) {
        ssize_t w = hvnet_write(fd, out->buf.get() + out->sent, out->len - out->sent);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                idx_serve_send_eagain.fetch_add(1, std::memory_order_relaxed);
                return 1;
            }
            return 0;
        }
        if (w == 0) return 0;
        out->sent += size_t(w);
        if (out->sent < out->len) idx_serve_send_partial.fetch_add(1, std::memory_order_relaxed);
    }
    out->len = out->sent = 0;
    return 1;
}

int serve_send(ServeOut* out, int fd, const uint8_t magic[4], const char* command,
               const void* payload, size_t len) {
    // Checks that the whole frame fits before queueing either part, so the size limit alone never
    // queues a header without its payload. A result of 1 also covers a frame that is only partly
    // written.
    if (len > P2P_MAX_PAYLOAD || out->pending() + P2P_HEADER_LEN + len > SERVE_OUT_MAX) return 0;
    uint8_t hdr[P2P_HEADER_LEN];
    p2p_frame_header(hdr, magic, command, payload, len);
    if (!serve_out_append(out, hdr, sizeof hdr)) return 0;
    if (len && !serve_out_append(out, payload, len)) return 0;
    return serve_out_flush(out, fd);
}
