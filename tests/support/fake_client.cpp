/*
 * Implements the blocking test client declared alongside it: one socket fd_, a receive buffer buf_
 * whose bytes from off_ onward are still unparsed, and a queue of messages set aside during the
 * handshake. fill() appends whatever one read returns, and take() cuts one complete frame off the
 * front of the unparsed bytes. recv() drains the queue first, then alternates take and fill until
 * a deadline; expect, barrier and handshake are loops over recv or take, each with its own
 * deadline. close() resets socket, buffer and queue together, and every connect or adopt calls it
 * first, so nothing from one connection reaches the next. The fc_ functions build or read payloads
 * with the shared p2p helpers and keep no state.
 */
#include "fake_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "indexer/net.h"
#include "platform/platform.h"

namespace {

// Appends v little-endian, lowest byte first: 0x01020304 becomes 04 03 02 01.
void put_u32(std::vector<uint8_t>& o, uint32_t v) {
    for (int i = 0; i < 4; i++) o.push_back(uint8_t(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& o, uint64_t v) {
    for (int i = 0; i < 8; i++) o.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

// Keeps its own copy of the four magic bytes, so the caller's array need not outlive the client;
// every frame sent or parsed uses this copy.
FakeClient::FakeClient(const uint8_t magic[4]) { std::memcpy(magic_, magic, 4); }

FakeClient::~FakeClient() { close(); }

// Leaves the object reusable: afterwards fd_ is -1, and recv can return no buffered or queued
// message from the old connection.
void FakeClient::close() {
    if (fd_ >= 0) hvnet_close(fd_);
    fd_ = -1;
    buf_.clear();
    off_ = 0;
    queued_.clear();
}

bool FakeClient::connect(uint16_t port) {
    // Any previous connection is dropped first.
    close();
    const int fd = hvnet_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (hvnet_connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        hvnet_close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool FakeClient::connect_to(const std::string& ip, uint16_t port, int timeout_ms) {
    close();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return false;
    const int fd = hvnet_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // A blocking connect gives up after the send time-out.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    // timeout_ms is split into seconds and microseconds, so 2500 gives {2, 500000}.
    hvnet_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (hvnet_connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        hvnet_close(fd);
        return false;
    }
    // The time-out is cleared after connecting, so later blocking writes in send_raw wait as long
    // as they need.
    timeval none{0, 0};
    hvnet_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    fd_ = fd;
    return true;
}

void FakeClient::adopt(int fd) {
    close();
    // The socket is switched to blocking mode because send_raw and fill expect blocking reads and
    // writes; from here on close() is the one that closes it.
    hvnet_set_nonblocking(fd, false);
    fd_ = fd;
}

bool FakeClient::send_raw(const void* bytes, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // Loops because one write may take only part of the bytes. A zero or negative return gives
    // false, and so does a client that is not connected, because n is then still non-zero.
    while (n > 0 && fd_ >= 0) {
        const ssize_t w = hvnet_write(fd_, p, n);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return n == 0;
}

bool FakeClient::send(const char* command, const std::vector<uint8_t>& payload) {
    uint8_t hdr[P2P_HEADER_LEN];
    // The header carries the length and checksum of the payload; an empty payload sends the header
    // alone.
    p2p_frame_header(hdr, magic_, command, payload.data(), payload.size());
    return send_raw(hdr, sizeof hdr) && (payload.empty() || send_raw(payload.data(), payload.size()));
}

bool FakeClient::send_cut(const char* command, const std::vector<uint8_t>& payload, size_t cut) {
    uint8_t hdr[P2P_HEADER_LEN];
    p2p_frame_header(hdr, magic_, command, payload.data(), payload.size());
    // cut is clamped to the payload size, so a cut past the end sends the whole message.
    cut = std::min(cut, payload.size());
    return send_raw(hdr, sizeof hdr) && (cut == 0 || send_raw(payload.data(), cut));
}

// Waits up to timeout_ms for readable data and reads at most 64 KiB. A read of zero or an error
// counts as the server closing: the socket is closed here, connected() turns false and later calls
// fail at once.
bool FakeClient::fill(int timeout_ms) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = hvnet_poll(&p, 1, timeout_ms);
    if (r <= 0) return false;
    uint8_t tmp[65536];
    const ssize_t n = hvnet_read(fd_, tmp, sizeof tmp);
    if (n <= 0) {
        hvnet_close(fd_);
        fd_ = -1;
        return false;
    }
    buf_.insert(buf_.end(), tmp, tmp + n);
    return true;
}

bool FakeClient::take(FakeMsg* msg) {
    P2pFrame f;
    // Parses in place from off_. Anything but a complete frame, whether partial or malformed,
    // leaves the buffer as it is and returns false, so the caller reads more.
    if (p2p_frame_parse(buf_.data() + off_, buf_.size() - off_, magic_, &f) != 1) return false;
    msg->command = f.command;
    msg->payload.assign(f.payload, f.payload + f.len);
    off_ += f.total;
    // Consumed bytes are reclaimed lazily. A fully drained buffer is cleared; otherwise the front
    // is erased only when more than 64 KiB and more than half of the buffer have been consumed.
    // For example, off_ 70000 of 100000 bytes erases, while off_ 70000 of 150000 does not.
    if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
    } else if (off_ > 65536 && off_ * 2 > buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + long(off_));
        off_ = 0;
    }
    return true;
}

bool FakeClient::recv(FakeMsg* msg, int timeout_ms) {
    // Messages set aside by handshake come out first, in arrival order.
    if (!queued_.empty()) {
        *msg = std::move(queued_.front());
        queued_.erase(queued_.begin());
        return true;
    }
    // One deadline covers all reads: each fill gets only the time left, so a trickle of partial
    // frames cannot stretch the wait past timeout_ms.
    const int64_t end = platform_mono_ms() + timeout_ms;
    for (;;) {
        if (take(msg)) return true;
        const int64_t left = end - platform_mono_ms();
        if (left <= 0 || !fill(int(left))) return false;
    }
}

bool FakeClient::expect(const char* command, FakeMsg* msg, int timeout_ms) {
    const int64_t end = platform_mono_ms() + timeout_ms;
    FakeMsg m;
    for (;;) {
        const int64_t left = end - platform_mono_ms();
        if (left <= 0 || !recv(&m, int(left))) return false;
        if (m.command == command) {
            if (msg) *msg = std::move(m);
            return true;
        }
        // Skipped pings are answered with their own payload, so a server that waits for its pong
        // keeps talking while the test waits for another command.
        if (answer_pings && m.command == "ping") send("pong", m.payload);
    }
}

bool FakeClient::barrier(std::vector<FakeMsg>* before, int timeout_ms) {
    std::vector<uint8_t> nonce;
    // Each barrier gets its own nonce: the fixed high bits plus a per-client counter, so the third
    // barrier sends 0xB0A0000000000003. A pong left over from an earlier barrier therefore cannot
    // end this one.
    put_u64(nonce, 0xB0A0000000000000ull + ++ping_seq_);
    if (!send("ping", nonce)) return false;
    const int64_t end = platform_mono_ms() + timeout_ms;
    FakeMsg m;
    for (;;) {
        const int64_t left = end - platform_mono_ms();
        if (left <= 0 || !recv(&m, int(left))) return false;
        // Only a pong that echoes this nonce ends the wait; every other message, including pings
        // just answered, goes to the caller in order.
        if (m.command == "pong" && m.payload == nonce) return true;
        if (answer_pings && m.command == "ping") send("pong", m.payload);
        if (before) before->push_back(std::move(m));
    }
}

bool FakeClient::wait_closed(int timeout_ms) {
    const int64_t end = platform_mono_ms() + timeout_ms;
    while (fd_ >= 0) {
        const int64_t left = end - platform_mono_ms();
        if (left <= 0) return false;
        // Whatever arrives is discarded unparsed; the loop ends when fill sees the close and sets
        // fd_ to -1, or when the deadline passes.
        buf_.clear();
        off_ = 0;
        fill(int(left));
    }
    return true;
}

bool FakeClient::handshake(const std::string& agent, int32_t start_height, uint64_t services,
                           int timeout_ms) {
    // A counter shared by every client in the process gives each handshake a different version
    // nonce.
    static uint64_t nonce = 0x5EED000000000000ull;
    if (!send("version", fc_version(agent, start_height, services, ++nonce))) return false;
    bool got_version = false, got_verack = false;
    const int64_t end = platform_mono_ms() + timeout_ms;
    std::vector<FakeMsg> later;
    FakeMsg m;
    while (!(got_version && got_verack)) {
        const int64_t left = end - platform_mono_ms();
        if (left <= 0) return false;
        // Works on the buffer directly instead of through recv and its queue, so every message
        // that is neither version nor verack can be collected into later.
        if (!take(&m)) {
            if (!fill(int(left))) return false;
            continue;
        }
        if (m.command == "version") {
            P2pVersionInfo v;
            p2p_version_read(m.payload.data(), m.payload.size(), &v);
            // Services are always recorded, but server_agent and server_height are set only when
            // the server's version carried an agent.
            server_services = v.services;
            if (v.has_agent) {
                server_agent.assign(reinterpret_cast<const char*>(v.agent), v.agent_len);
                server_height = v.start_height;
            }
            got_version = true;
            // The verack goes out as soon as the server's version is seen, whether or not the
            // server's verack came first.
            if (!send("verack")) return false;
        } else if (m.command == "verack") {
            got_verack = true;
        } else {
            later.push_back(std::move(m));
        }
    }
    // Messages that arrived during the handshake are queued in arrival order for the next recv
    // calls.
    queued_.insert(queued_.end(), later.begin(), later.end());
    return true;
}

// ---- payloads ---------------------------------------------------------------------

std::vector<uint8_t> fc_version(const std::string& agent, int32_t start_height, uint64_t services,
                                uint64_t nonce) {
    // Lays out the version payload in order: protocol version, services, current wall-clock
    // seconds, 52 zero bytes in place of the two addresses, nonce, length-prefixed agent, start
    // height and a final byte 1.
    std::vector<uint8_t> v;
    put_u32(v, uint32_t(P2P_PROTOCOL_VERSION));
    put_u64(v, services);
    put_u64(v, uint64_t(platform_wall_s()));
    v.insert(v.end(), 52, 0);  // receiver and sender addresses
    put_u64(v, nonce);
    put_varint(&v, agent.size());
    v.insert(v.end(), agent.begin(), agent.end());
    // A negative start height is written as its 32-bit two's-complement value.
    put_u32(v, uint32_t(start_height));
    v.push_back(1);
    return v;
}

std::vector<uint8_t> fc_locator(const std::vector<Hash256>& hashes, const Hash256* stop) {
    std::vector<uint8_t> out;
    p2p_locator_build(&out, hashes.data(), hashes.size());
    // The stop hash is written over the last 32 bytes that p2p_locator_build produced; without
    // stop those bytes stay as built.
    if (stop) std::memcpy(out.data() + out.size() - 32, stop->data(), 32);
    return out;
}

std::vector<uint8_t> fc_inv(uint32_t type, const std::vector<Hash256>& hashes) {
    std::vector<P2pInv> items;
    for (const Hash256& h : hashes) items.push_back(P2pInv{type, h});
    std::vector<uint8_t> out;
    p2p_inv_build(&out, items.data(), items.size());
    return out;
}

std::vector<uint8_t> fc_addr(const std::vector<std::string>& addrs, uint64_t services) {
    // Sized for the worst case, 9 bytes of count varint plus one fixed-size entry per address,
    // then trimmed to what was written. With 2 addresses the count takes 1 byte and the result is
    // 1 + 2 * P2P_ADDR_LEN bytes.
    std::vector<uint8_t> out(9 + addrs.size() * P2P_ADDR_LEN);
    size_t pos = 0;
    put_varint(out.data(), &pos, addrs.size());
    for (const std::string& a : addrs) addr_entry(out.data(), &pos, out.size(), a.c_str(), services, 0);
    out.resize(pos);
    return out;
}

std::vector<Hash256> fc_headers_hashes(const std::vector<uint8_t>& payload,
                                       std::vector<std::vector<uint8_t>>* records) {
    std::vector<P2pHeaderRef> refs;
    std::vector<Hash256> out;
    // A payload that fails to parse gives an empty list, the same as a headers message with no
    // records.
    if (p2p_headers_read(payload.data(), payload.size(), &refs, 100000) < 0) return out;
    for (const P2pHeaderRef& r : refs) {
        Hash256 h;
        // Only the first 80 bytes of each record are hashed, so whatever follows them does not
        // change the hash, while records keeps the whole r.len bytes.
        idx_sha256d(r.data, 80, h.data());
        out.push_back(h);
        if (records) records->emplace_back(r.data, r.data + r.len);
    }
    return out;
}

std::vector<Hash256> fc_inv_hashes(const std::vector<uint8_t>& payload, uint32_t type) {
    std::vector<P2pInv> items;
    std::vector<Hash256> out;
    // An unparsable payload gives an empty result, and entries of other types are dropped.
    if (p2p_inv_read(payload.data(), payload.size(), &items, 100000) < 0) return out;
    for (const P2pInv& e : items)
        if (e.type == type) out.push_back(e.hash);
    return out;
}
