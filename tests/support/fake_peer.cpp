/*
 * Implements a scripted coin peer for tests: it listens on a chosen IPv4 address, accepts
 * connections on a background thread and answers version, ping, getaddr, getheaders, getblocks and
 * getdata from the block list installed with set_chain. Connections are served one at a time on
 * the accept thread, or each on its own thread when concurrent_ is set. The setters and the
 * serving code share the chain, hash index, fault and limits under mu_; each request holds it
 * while building its reply and releases it before writing. A FakeFault chosen with set_fault bends
 * the replies: damaged or oversized frames, wrong magic, absurd counts, stalls, slow answers or a
 * dropped connection. stop(), which the destructor also runs, sets stop_ and joins every thread.
 */
#include "fake_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <random>

#include "indexer/net.h"
#include "platform/platform.h"

namespace {

void put_u32(std::vector<uint8_t>& o, uint32_t v) {
    for (int i = 0; i < 4; i++) o.push_back(uint8_t(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& o, uint64_t v) {
    for (int i = 0; i < 8; i++) o.push_back(uint8_t(v >> (8 * i)));
}
// Network address without time: services, IPv4-mapped 127.0.0.1, port (BE).
void put_netaddr(std::vector<uint8_t>& o, uint64_t services, uint16_t port) {
    put_u64(o, services);
    static const uint8_t ip[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    o.insert(o.end(), ip, ip + 16);
    o.push_back(uint8_t(port >> 8));
    o.push_back(uint8_t(port));
}

}  // namespace

FakePeer::FakePeer(const uint8_t magic[4], const std::string& bind_ip) : bind_ip_(bind_ip) {
    std::memcpy(magic_, magic, 4);
    UniqueFd fd;
    // Loopback goes through hvnet_bind_loopback. Any other address is parsed and bound with
    // sin_port left at 0, so the system picks the port, which is read back after listen.
    if (bind_ip == "127.0.0.1") {
        fd = hvnet_bind_loopback(SOCK_STREAM, 0);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        fd = UniqueFd(hvnet_socket(AF_INET, SOCK_STREAM, 0));
        if (fd.valid() && (inet_pton(AF_INET, bind_ip.c_str(), &sa.sin_addr) != 1 ||
                           hvnet_bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0))
            fd.reset();
    }
    // If the socket, bind or listen fails, the constructor returns here and no thread is started.
    if (!fd.valid() || hvnet_listen(fd.get(), 64) != 0) return;
    port_ = hvnet_local_port(fd.get());
    // Ownership passes to listen_fd_, which stop() closes only after the accept thread has been
    // joined.
    listen_fd_ = fd.release();
    thread_ = std::thread([this] { run(); });
}

FakePeer::~FakePeer() { stop(); }

void FakePeer::stop() {
    // stop_ is set before joining so that the accept loop, each serve_conn and each send_raw see
    // it within one short poll and return. thread_ is joined first because it is the only writer
    // of conn_threads_, and the listening socket is closed only when no thread can still accept on
    // it. A second call finds nothing to join or close.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : conn_threads_)
        if (t.joinable()) t.join();
    conn_threads_.clear();
    if (listen_fd_ >= 0) hvnet_close(listen_fd_);
    listen_fd_ = -1;
}

std::string FakePeer::addr() const { return bind_ip_ + ":" + std::to_string(port_); }

void FakePeer::set_chain(const Hash256& start_hash, int64_t start_height,
                         const std::vector<std::vector<uint8_t>>& blocks) {
    std::lock_guard<std::mutex> lk(mu_);
    start_hash_ = start_hash;
    start_height_ = start_height;
    blocks_ = blocks;
    hashes_.clear();
    index_.clear();
    // Rebuilds the hash list and the hash-to-position index from the first 80 bytes of each block;
    // a block shorter than 80 bytes keeps a zero hash. When two blocks have the same header, the
    // index keeps the later position.
    for (size_t i = 0; i < blocks_.size(); i++) {
        Hash256 h{};
        if (blocks_[i].size() >= 80) idx_sha256d(blocks_[i].data(), 80, h.data());
        hashes_.push_back(h);
        index_[h] = i;
    }
}

// serve_conn reads fault_ afresh for every message, so a change applies to the next request on any
// connection. stall_after counts blocks for STALL and milliseconds for DAWDLE.
void FakePeer::set_fault(FakeFault f, int stall_after) {
    std::lock_guard<std::mutex> lk(mu_);
    fault_ = f;
    stall_after_ = stall_after;
}

void FakePeer::set_services(uint64_t services) {
    std::lock_guard<std::mutex> lk(mu_);
    services_ = services;
}

void FakePeer::set_inv_limit(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    inv_limit_ = n;
}

void FakePeer::set_announce_extra(int64_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    announce_extra_ = n;
}

void FakePeer::run() {
    while (!stop_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms poll lets stop_ be seen promptly even with no clients. In the default mode one
        // connection is served to its end before the next one is accepted.
        if (hvnet_poll(&p, 1, 50) <= 0) continue;
        const int fd = hvnet_accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        connections++;
        if (concurrent_.load()) {
            conn_threads_.emplace_back([this, fd] {
                serve_conn(fd);
                hvnet_close(fd);
            });
            continue;
        }
        serve_conn(fd);
        hvnet_close(fd);
    }
}

// Waits for room to write 50 ms at a time and checks stop_ between waits, so a client that never
// reads cannot hold up stop(). EINTR and EAGAIN retry; any other failure or a zero write returns
// false.
bool FakePeer::send_raw(int fd, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        pollfd q{fd, POLLOUT, 0};
        if (stop_.load()) return false;
        if (hvnet_poll(&q, 1, 50) <= 0) continue;
        const ssize_t w = hvnet_write(fd, b, n);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return false;
        b += w;
        n -= size_t(w);
    }
    return true;
}

bool FakePeer::send_msg(int fd, const char* cmd, const std::vector<uint8_t>& payload,
                        const uint8_t* magic, bool bad_checksum) {
    uint8_t hdr[P2P_HEADER_LEN];
    p2p_frame_header(hdr, magic ? magic : magic_, cmd, payload.data(), payload.size());
    // Flipping bits in byte 20 damages the header's checksum field while magic, command and length
    // stay valid.
    if (bad_checksum) hdr[20] ^= 0x5A;
    return send_raw(fd, hdr, sizeof hdr) && (payload.empty() || send_raw(fd, payload.data(), payload.size()));
}

// Finds where serving starts, from the first locator hash it knows: the start hash gives 0, block
// i gives i + 1, and no match gives 0 as well. With three blocks and a locator naming block 1,
// serving starts at block 2.
size_t FakePeer::locate(const uint8_t* hashes, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
        Hash256 h;
        std::memcpy(h.data(), hashes + 32 * i, 32);
        if (h == start_hash_) return 0;
        auto it = index_.find(h);
        if (it != index_.end()) return it->second + 1;
    }
    return 0;
}

void FakePeer::serve_conn(int fd) {
    hvnet_set_nonblocking(fd, true);
    std::vector<uint8_t> in;
    // Seeded with the port, so the GARBAGE noise is the same on every connection to this listener.
    std::mt19937 rng(port_);
    int inv_replies = 0;
    bool stalling = false;
    int64_t next_ping = 0;
    uint8_t chunk[65536];
    while (!stop_.load()) {
        // Once stalling, the peer pings every 20 ms and drops everything it receives, keeping the
        // connection open without serving more blocks.
        if (stalling && platform_mono_ms() >= next_ping) {
            std::vector<uint8_t> nonce(8, 0x11);
            if (!send_msg(fd, "ping", nonce)) return;
            next_ping = platform_mono_ms() + 20;
        }
        pollfd p{fd, POLLIN, 0};
        // The 20 ms poll keeps the ping timer and the stop_ check responsive; in may hold several
        // frames or part of one.
        const int pr = hvnet_poll(&p, 1, 20);
        if (pr < 0) return;
        if (pr > 0) {
            const ssize_t r = hvnet_read(fd, chunk, sizeof chunk);
            if (r == 0) return;
            if (r < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return;
            }
            in.insert(in.end(), chunk, chunk + r);
        }
        for (;;) {
            P2pFrame f;
            const int fr = p2p_frame_parse(in.data(), in.size(), magic_, &f);
            // A malformed frame ends the connection; an incomplete one waits for more bytes.
            if (fr < 0) return;
            if (fr == 0) break;
            const std::string cmd = f.command;
            const std::vector<uint8_t> pl(f.payload, f.payload + f.len);
            in.erase(in.begin(), in.begin() + long(f.total));
            if (stalling) continue;

            // Held while the reply is built and released before any write, so a slow or stalled
            // send never blocks the test's setters. The continue branches release it when lk goes
            // out of scope.
            std::unique_lock<std::mutex> lk(mu_);
            const FakeFault fault = fault_;
            if (cmd == "version") {
                std::vector<uint8_t> v;
                put_u32(v, uint32_t(P2P_PROTOCOL_VERSION));
                put_u64(v, services_);
                put_u64(v, uint64_t(platform_wall_s()));
                put_netaddr(v, 0, 0);
                put_netaddr(v, services_, port_);
                uint64_t nonce = 0x0123456789abcdefull ^ port_;
                // For SELF the reply echoes the client's own nonce, read from bytes 72 to 79 of
                // its version: after version, services, time and two 26-byte addresses.
                if (fault == FakeFault::SELF && pl.size() >= 80) {
                    nonce = 0;
                    for (int i = 0; i < 8; i++) nonce |= uint64_t(pl[72 + i]) << (8 * i);
                }
                put_u64(v, nonce);
                static const char agent[] = "/fakepeer:1.0/";
                // The 14-byte agent is below 253, so one length byte serves as its varint.
                v.push_back(uint8_t(sizeof agent - 1));
                v.insert(v.end(), agent, agent + sizeof agent - 1);
                // The announced height is the start height plus the installed blocks plus
                // announce_extra_: start 100, 5 blocks and extra 2 give 107. UNSERVABLE adds
                // 100000 more.
                int64_t height = start_height_ + int64_t(blocks_.size()) + announce_extra_;
                if (fault == FakeFault::UNSERVABLE) height += 100000;
                put_u32(v, uint32_t(height));
                v.push_back(1);
                lk.unlock();
                if (!send_msg(fd, "version", v) || !send_msg(fd, "verack", {})) return;
            } else if (cmd == "ping") {
                lk.unlock();
                if (!send_msg(fd, "pong", pl)) return;
            } else if (cmd == "getaddr") {
                std::vector<uint8_t> a;
                a.push_back(1);
                put_u32(a, uint32_t(platform_wall_s()));
                put_netaddr(a, 1, port_);
                lk.unlock();
                if (!send_msg(fd, "addr", a)) return;
            } else if (cmd == "getblocks" || cmd == "getheaders") {
                P2pLocator loc;
                if (p2p_locator_read(pl.data(), pl.size(), &loc) != 1) continue;
                const size_t from = locate(loc.hashes, loc.count);
                if (cmd == "getheaders") {
                    getheaders++;
                    std::vector<uint8_t> h;
                    if (fault == FakeFault::ABSURD_HEADERS) {
                        // A headers count far beyond anything the payload carries, with no headers
                        // after it.
                        h = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
                    } else {
                        // At most 2000 headers per reply, or 1 under DAWDLE. Unless the fault is
                        // IGNORE_STOP, a stop hash found in that range ends the reply at it, so
                        // from 3 with the stop at block 5 gives 3 headers.
                        size_t n = std::min<size_t>(blocks_.size() - from, fault == FakeFault::DAWDLE ? 1 : 2000);
                        Hash256 stop{};
                        std::memcpy(stop.data(), loc.stop, 32);
                        if (fault != FakeFault::IGNORE_STOP && stop != Hash256{})
                            for (size_t i = from; i < from + n; i++)
                                if (hashes_[i] == stop) {
                                    n = i - from + 1;
                                    break;
                                }
                        put_varint(&h, n);
                        for (size_t i = from; i < from + n; i++) {
                            const size_t at = h.size();
                            // Each entry is the block's first 80 bytes followed by a single 0
                            // byte.
                            h.insert(h.end(), blocks_[i].begin(), blocks_[i].begin() + 80);
                            // BROKEN_LINK flips a bit at offset 4 of the third header in the
                            // reply, where its previous-block hash begins.
                            if (fault == FakeFault::BROKEN_LINK && i == from + 2) h[at + 4] ^= 0x01;
                            h.push_back(0);
                        }
                    }
                    // DAWDLE waits stall_after_ milliseconds before sending, in 20 ms steps that
                    // end early on stop_, with the lock released.
                    const int dawdle_ms = fault == FakeFault::DAWDLE ? stall_after_ : 0;
                    lk.unlock();
                    for (int waited = 0; waited < dawdle_ms && !stop_.load(); waited += 20) platform_sleep_ms(20);
                    if (!send_msg(fd, "headers", h)) return;
                    continue;
                }
                getblocks++;
                // GARBAGE answers getblocks with 8 KiB of random bytes instead of a frame.
                if (fault == FakeFault::GARBAGE) {
                    std::vector<uint8_t> noise(8192);
                    for (auto& b : noise) b = uint8_t(rng());
                    lk.unlock();
                    if (!send_raw(fd, noise.data(), noise.size())) return;
                    continue;
                }
                std::vector<P2pInv> items;
                for (size_t i = from; i < blocks_.size() && int(items.size()) < inv_limit_; i++)
                    items.push_back(P2pInv{P2P_INV_BLOCK, hashes_[i]});
                // UNSERVABLE appends three hashes of repeated bytes that are not in index_, so
                // getdata never returns blocks for them.
                if (fault == FakeFault::UNSERVABLE) {
                    for (int i = 0; i < 3; i++) {
                        P2pInv ghost{P2P_INV_BLOCK, {}};
                        ghost.hash.fill(uint8_t(0xA0 + i));
                        items.push_back(ghost);
                    }
                }
                std::vector<uint8_t> inv;
                p2p_inv_build(&inv, items.data(), items.size());
                const uint8_t* magic = nullptr;
                static const uint8_t other[4] = {0xde, 0xad, 0xbe, 0xef};
                if (fault == FakeFault::WRONG_MAGIC) magic = other;
                if (fault == FakeFault::EMPTY_INV) inv.clear();
                if (fault == FakeFault::ABSURD_INV) {
                    if (inv_replies % 2 == 0) {
                        inv = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
                    } else {
                        // Announces 65,535 entries but carries only those it has.
                        std::vector<uint8_t> body(inv.begin() + (items.size() < 0xFD ? 1 : 3), inv.end());
                        // ABSURD_INV alternates: even replies are a bare count varint with no
                        // entries, and odd replies claim 65535 entries but carry only the real
                        // ones. The original count prefix is stripped first, taken as one byte
                        // below 0xFD items and as three bytes otherwise.
                        inv = {0xFD, 0xFF, 0xFF};
                        inv.insert(inv.end(), body.begin(), body.end());
                    }
                }
                // Counts inv replies on this connection only, which drives the alternation above.
                inv_replies++;
                lk.unlock();
                if (!send_msg(fd, "inv", inv, magic)) return;
            } else if (cmd == "getdata") {
                getdata++;
                std::vector<P2pInv> items;
                // An unparsable getdata is ignored, and unknown hashes and non-block entries are
                // skipped, so the reply may hold fewer blocks than were asked for.
                if (p2p_inv_read(pl.data(), pl.size(), &items, 50000) < 0) continue;
                std::vector<std::vector<uint8_t>> out;
                for (const P2pInv& it : items) {
                    if (it.type != P2P_INV_BLOCK) continue;
                    auto f2 = index_.find(it.hash);
                    if (f2 != index_.end()) out.push_back(blocks_[f2->second]);
                }
                const int stall_after = stall_after_;
                lk.unlock();
                // OVERSIZE sends a block header whose length field says 64 MiB, followed by only
                // 1000 bytes, so the body never completes.
                if (fault == FakeFault::OVERSIZE) {
                    uint8_t hdr[P2P_HEADER_LEN];
                    p2p_frame_header(hdr, magic_, "block", nullptr, 0);
                    const uint32_t huge = 64u << 20;
                    for (int i = 0; i < 4; i++) hdr[16 + i] = uint8_t(huge >> (8 * i));
                    if (!send_raw(fd, hdr, sizeof hdr)) return;
                    std::vector<uint8_t> some(1000, 0x42);
                    if (!send_raw(fd, some.data(), some.size())) return;
                    continue;
                }
                size_t n = out.size();
                // STALL sends only the first stall_after blocks. DISCONNECT sends half, rounded
                // down, and then drops the connection, so 5 requested blocks give 2.
                if (fault == FakeFault::STALL) n = std::min<size_t>(n, size_t(stall_after));
                if (fault == FakeFault::DISCONNECT) n /= 2;
                for (size_t i = 0; i < n; i++) {
                    // Under BAD_CHECKSUM every block frame carries a damaged checksum.
                    if (!send_msg(fd, "block", out[i], nullptr, fault == FakeFault::BAD_CHECKSUM)) return;
                    blocks_sent++;
                }
                if (fault == FakeFault::DISCONNECT) return;
                // After a STALL reply the connection turns to stalling with next_ping at 0, so the
                // first ping goes out on the next pass of the loop.
                if (fault == FakeFault::STALL) {
                    stalling = true;
                    next_ping = 0;
                }
            }
        }
    }
}
