/*
 * Implements the bridge declared in wire.h. start enters the hub namespace on a short-lived
 * thread, opens one packet socket per link, then launches run on its own thread. stop sets the
 * flag, joins that thread and closes the sockets. run keeps all forwarding state local: per-link
 * next-free and last-delivery times, per-link queue counts, a learned map from source address to
 * link, and one time-ordered heap of pending frames. Each loop first sends every due frame, then
 * polls for new frames for at most 20 ms, so a stop request is seen within about that time.
 */
#include "wire.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <queue>
#include <random>

#include "platform/platform.h"

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace {

constexpr size_t kVnetHdr = 10;  // struct virtio_net_hdr, passed through untouched
// Room for a 65536-byte frame behind the virtio header plus a margin, so a large offloaded frame
// fits in one recv.
constexpr size_t kFrameMax = 65536 + kVnetHdr + 64;
constexpr int kQueueMax = 4000;  // frames waiting on one link

int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct Frame {
    int64_t at;   // delivery time
    uint64_t seq;
    int src, dst;  // dst -1: every link but src
    std::vector<uint8_t> bytes;
    // Used with std::greater this makes a min-heap on delivery time; seq breaks ties so frames due
    // at the same microsecond leave in arrival order.
    bool operator>(const Frame& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

// Packs the six address bytes big-endian into the low 48 bits, e.g. 02:00:00:00:00:01 becomes
// 0x020000000001.
uint64_t mac_key(const uint8_t* m) {
    uint64_t k = 0;
    for (int i = 0; i < 6; i++) k = k << 8 | m[i];
    return k;
}

}  // namespace

bool netns_run(const std::string& ns, const std::function<void()>& f) {
    bool ok = false;
    // setns changes only the calling thread's namespace, so a throwaway thread leaves the caller's
    // namespace as it was; the join keeps the by-reference captures alive.
    std::thread t([&] {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        ok = setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (ok) f();
    });
    t.join();
    return ok;
}

bool Wire::start(const std::string& hub_ns, const std::vector<WireLink>& links, uint64_t seed, std::string* why) {
    links_ = links;
    seed_ = seed;
    std::string err;
    const bool joined = netns_run(hub_ns, [&] {
        for (const WireLink& l : links_) {
            const unsigned idx = if_nametoindex(l.ifname.c_str());
            const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
            const int one = 1;
            sockaddr_ll sa{};
            sa.sll_family = AF_PACKET;
            sa.sll_protocol = htons(ETH_P_ALL);
            sa.sll_ifindex = int(idx);
            // With PACKET_VNET_HDR every recv starts with the 10-byte header and every send
            // expects one, so frames pass through unchanged. On failure, sockets already opened
            // for earlier links stay in fds_ and are closed by stop.
            if (idx == 0 || fd < 0 || setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0 ||
                bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                err = "cannot open a packet socket on " + l.ifname + ": " + std::strerror(errno);
                if (fd >= 0) ::close(fd);
                return;
            }
            // Keeps a socket from reading back the frames the wire itself sends on that link; the
            // result is not checked.
            setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
            int buf = 4 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
            fds_.push_back(fd);
        }
    });
    if (!joined) err = "cannot join namespace " + hub_ns;
    if (!err.empty()) {
        *why = err;
        stop();
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void Wire::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
    fds_.clear();
}

void Wire::run() {
    const size_t n = fds_.size();
    std::vector<pollfd> pf(n);
    for (size_t i = 0; i < n; i++) pf[i] = {fds_[i], POLLIN, 0};
    std::vector<int64_t> free_at(n, 0), last_at(n, 0);
    std::vector<int> queued(n, 0);
    std::map<uint64_t, int> where;
    std::priority_queue<Frame, std::vector<Frame>, std::greater<Frame>> q;
    std::mt19937_64 rng(seed_);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    uint64_t seq = 0;
    std::vector<uint8_t> buf(kFrameMax);

    auto deliver = [&](const Frame& f) {
        // Frees the source link's queue slot taken when the frame was queued.
        if (f.src >= 0) queued[size_t(f.src)]--;
        if (f.dst >= 0) {
            (void)!::send(fds_[size_t(f.dst)], f.bytes.data(), f.bytes.size(), MSG_DONTWAIT);
            return;
        }
        for (size_t i = 0; i < n; i++)
            if (int(i) != f.src) (void)!::send(fds_[i], f.bytes.data(), f.bytes.size(), MSG_DONTWAIT);
    };

    while (!stop_) {
        int64_t now = now_us();
        while (!q.empty() && q.top().at <= now) {
            deliver(q.top());
            q.pop();
        }
        int timeout = 20;
        // Rounds up to whole milliseconds: a frame due 1500 us ahead gives (1500+999)/1000 = 2 ms,
        // capped at 20.
        if (!q.empty()) timeout = int(std::clamp<int64_t>((q.top().at - now + 999) / 1000, 0, 20));
        if (::poll(pf.data(), nfds_t(n), timeout) <= 0) continue;
        now = now_us();
        for (size_t i = 0; i < n; i++) {
            if (!(pf[i].revents & POLLIN)) continue;
            // At most 64 frames per link per wakeup, so one busy link cannot starve the others.
            for (int k = 0; k < 64; k++) {
                const ssize_t got = ::recv(fds_[i], buf.data(), buf.size(), MSG_DONTWAIT);
                if (got <= 0) break;
                const size_t len = size_t(got);
                // Skips anything shorter than the virtio header plus a 14-byte Ethernet header.
                if (len < kVnetHdr + 14) continue;
                frames++;
                bytes += (long long)(len - kVnetHdr);
                const uint8_t* eth = buf.data() + kVnetHdr;
                where[mac_key(eth + 6)] = int(i);
                const WireLink& l = links_[i];
                const bool ipv4 = eth[12] == 0x08 && eth[13] == 0x00;
                // Only ethertype 0x0800 is subject to loss.
                if (ipv4 && l.loss > 0 && u(rng) < l.loss) {
                    lost++;
                    continue;
                }
                if (queued[i] >= kQueueMax) {
                    overflow++;
                    continue;
                }
                int64_t out = std::max(now, free_at[i]);
                // At 100 Mbit/s a 1500-byte frame holds the link for 1500*8/100 = 120 us.
                if (l.rate_mbit > 0) out += int64_t(double(len - kVnetHdr) * 8.0 / l.rate_mbit);  // Mbit/s = bit/us
                free_at[i] = out;
                const double jitter = l.jitter_ms > 0 ? (u(rng) * 2 - 1) * l.jitter_ms : 0;
                int64_t at = out + int64_t((l.delay_ms + jitter) * 1000);
                // Negative jitter could otherwise put a frame ahead of the link's previous one.
                at = std::max(at, last_at[i]);
                last_at[i] = at;
                int dst = -1;
                // A set low bit in the first byte marks a group address, which is flooded; unknown
                // unicast addresses are flooded too.
                if (!(eth[0] & 1)) {
                    auto it = where.find(mac_key(eth));
                    if (it != where.end()) dst = it->second;
                }
                // A frame whose destination is on its own link is dropped without taking a queue
                // slot.
                if (dst == int(i)) continue;
                queued[i]++;
                q.push(Frame{at, seq++, int(i), dst, std::vector<uint8_t>(buf.begin(), buf.begin() + long(len))});
            }
        }
    }
}
