// The wire of the simulated internet: a bridge in user space that joins the
// links of many network namespaces and gives each link a one-way delay with
// jitter, a loss rate and a rate limit, as a long path across the internet
// would. It reads every frame a namespace sends from the far end of that
// namespace's veth pair (inside a hub namespace), learns where each hardware
// address lives, and hands the frame to its destination link (or to every
// link, for broadcasts and unknown addresses) once its time has come.
//
// A frame's fate is decided by the link it left from: it waits until the
// link's rate lets it out, then for the link's delay plus jitter (never
// overtaking the link's previous frame, so TCP sees no reordering), and is
// dropped with the link's loss rate (IPv4 frames only, so ARP settles). The
// kernel's own network emulator would do the same; this one needs nothing
// but packet sockets, so it runs on kernels built without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct WireLink {
    std::string ifname;     // the hub end of the veth pair
    double delay_ms = 0;    // one-way delay of frames leaving through this link
    double jitter_ms = 0;   // uniform in [-jitter, +jitter]
    double loss = 0;        // 0..1
    double rate_mbit = 0;   // 0: unlimited
};

class Wire {
public:
    Wire() = default;
    ~Wire() { stop(); }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Opens a packet socket on every link inside `hub_ns` and starts the
    // forwarding thread. False with the reason.
    bool start(const std::string& hub_ns, const std::vector<WireLink>& links, uint64_t seed, std::string* why);
    void stop();

    std::atomic<long> frames{0};    // frames taken in
    std::atomic<long> lost{0};      // dropped by a link's loss rate
    std::atomic<long> overflow{0};  // dropped because a link's queue was full
    std::atomic<long long> bytes{0};

private:
    void run();

    std::vector<WireLink> links_;
    std::vector<int> fds_;
    uint64_t seed_ = 1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs `f` on a thread that has joined the network namespace `ns` (sockets
// it opens live there); false when the namespace cannot be joined.
bool netns_run(const std::string& ns, const std::function<void()>& f);
