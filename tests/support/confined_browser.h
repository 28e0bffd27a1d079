// Chromium for tests and the demo, confined to a network namespace that has
// nothing but loopback; the one way out is a forwarder to the node's proxy
// front door on the host. Whatever the browser might try besides the pages
// of the node's domain has nowhere to go, and no host name resolves.
//
// ConfinedBrowser writes a wrapper program to hand to the launcher as its
// browser (--browser). The wrapper announces the PAC port it was given; a
// thread here then makes the namespace with a forwarder on that port, and
// the wrapper runs Chromium inside it. When asked for a screenshot, the
// wrapper first has the same browser print the page's DOM into a file, so
// tests can read what was rendered.
//
// One ConfinedBrowser serves one launcher run. Everything it made goes with
// it: the namespace, the forwarder threads, the files.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// A namespace with only loopback up, whose loopback port `port` forwards to
// the same port on the host's loopback.
class LoopbackOnlyNamespace {
public:
    ~LoopbackOnlyNamespace() { stop(); }
    // False with a reason (no privilege, no ip tool).
    bool start(int port, std::string* why);
    void stop();
    const std::string& name() const { return ns_; }

private:
    void accept_loop();

    std::string ip_, ns_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> conns_;
};

class ConfinedBrowser {
public:
    ConfinedBrowser() = default;
    ~ConfinedBrowser();
    ConfinedBrowser(const ConfinedBrowser&) = delete;
    ConfinedBrowser& operator=(const ConfinedBrowser&) = delete;

    // Writes the wrapper into `dir` (which must exist) and starts waiting
    // for it. False with a reason when Chromium or ip is missing.
    bool prepare(const std::string& dir, std::string* why);
    const std::string& wrapper() const { return wrapper_; }
    // The DOM the wrapper saved before the screenshot ("" when none).
    std::string dom() const;
    // Why the namespace could not be made ("" when it was, or not yet asked).
    std::string failure() const;

private:
    void watch();

    std::string dir_, wrapper_;
    std::atomic<bool> stop_{false};
    std::thread watcher_;
    LoopbackOnlyNamespace ns_;
    std::string failure_;
};

// Proxy settings of the environment must not steer tools or browsers.
const std::vector<std::string>& no_proxy_env();
