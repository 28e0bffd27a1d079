// A TLS origin in a network namespace of its own, for tests that need a
// site at a public-looking address without sending a packet off the
// machine. The namespace is joined to the host by a veth pair carrying a
// /30 inside 198.18.0.0/15 (a benchmarking range that the origin rules
// accept), chosen per test process; the origin is nginx serving one page
// (its title and text are NETNS_ORIGIN_PAGE) on port 443 inside it, with a
// fresh P-256 key.
//
// Everything is torn down by the destructor: server killed, namespace and
// veth deleted, temporary files removed. Tests address only origin_addr.
#pragma once

#include <cstdint>
#include <string>

#include "support/require.h"

constexpr const char* NETNS_ORIGIN_PAGE = "vantor test origin";

struct NetnsOrigin {
    std::string ns;           // namespace name
    std::string host_if;      // host end of the veth pair
    std::string host_addr;    // 198.18.x.y (host end)
    std::string origin_addr;  // host_addr + 1 (namespace end, where the origin listens)
    int port = 443;
    std::string dir;          // temporary directory with origin.crt / origin.key
    std::string cert_path, key_path;
    uint8_t spki[32] = {};    // SHA-256 of the origin's SubjectPublicKeyInfo
    std::string spki_hex;     // the same, lower-case hex
    long server_pid = -1;

    NetnsOrigin() = default;
    NetnsOrigin(const NetnsOrigin&) = delete;
    NetnsOrigin& operator=(const NetnsOrigin&) = delete;
    ~NetnsOrigin();

    // Creates the namespace, the link and the key pair, starts the server and
    // waits until it accepts connections. False with a reason (for
    // a skip when namespaces are not available, e.g. without privilege).
    bool start(std::string* why);
    void stop();
};

// Starts `origin` or skips the running test with the reason (a failure
// under VANTOR_REQUIRE_ALL=1).
#define NETNS_ORIGIN_OR_SKIP(origin)                                              \
    do {                                                                          \
        std::string netns_why_;                                                   \
        if (!(origin).start(&netns_why_))                                         \
            SKIP_OR_FAIL("no network namespace origin: " << netns_why_);          \
    } while (0)
