// A static web server on loopback for tests and benchmarks of downloads:
// nginx serving one directory over plain HTTP and over HTTPS with a
// certificate from a test certificate authority made for the run (its
// certificate is ca_path; the server's names 127.0.0.1 and localhost).
// Paths under /slow/ are sent at `slow_rate` bytes per second.
//
// Everything is torn down by the destructor: server stopped, files removed.
#pragma once

#include <cstdint>
#include <string>

struct LoopbackWeb {
    std::string dir;       // scratch directory: keys, configuration, logs
    std::string root;      // dir + "/www": what the server publishes
    std::string ca_path;   // the test authority's certificate (PEM)
    uint16_t http_port = 0;
    uint16_t https_port = 0;
    long pid = -1;
    int slow_rate = 65536;

    LoopbackWeb() = default;
    LoopbackWeb(const LoopbackWeb&) = delete;
    LoopbackWeb& operator=(const LoopbackWeb&) = delete;
    ~LoopbackWeb();

    // False with a reason when nginx or openssl is missing or the server does
    // not come up.
    bool start(std::string* why);
    void stop();
    std::string http_url(const std::string& path = "") const;
    std::string https_url(const std::string& path = "") const;
};
