#include "support/confined_browser.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "support/process.h"

namespace {

// Reads the whole file as bytes; a file that is missing or cannot be opened gives an empty string,
// which watch treats as not yet written.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs on a thread of its own inside the namespace (the network namespace
// is per thread, and a socket stays in the namespace it was made in).
int listen_in_namespace(const std::string& ns, int port) {
    // Stays -1 unless the thread both binds and listens; start reads any negative value as
    // failure.
    int fd = -1;
    // Capturing by reference holds up because the thread is joined before fd is returned.
    std::thread t([&] {
        // ip netns add leaves a handle for each named namespace under /run/netns.
        const int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0) return;
        // setns moves only this thread, so the caller and the rest of the process stay in the host
        // namespace.
        const bool joined = ::setns(nsfd, CLONE_NEWNET) == 0;
        ::close(nsfd);
        if (!joined) return;
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) {
            ::close(s);
            return;
        }
        // The socket keeps the namespace it was made in after this thread ends, so the acceptor
        // thread, still in the host namespace, can accept on it.
        fd = s;
    });
    t.join();
    return fd;
}

// Sends until all n bytes are out, moving past partial sends; MSG_NOSIGNAL turns a closed peer
// into an error return instead of SIGPIPE, and any zero or negative result gives false.
bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Copies bytes both ways until both sides have closed (or one fails).
void forward(int a, int b, const std::atomic<bool>* stop) {
    // open[i] says whether side i may still send; a side that reached end of stream is polled for
    // no events while the other direction keeps flowing.
    bool open[2] = {true, true};
    const int fds[2] = {a, b};
    char buf[16384];
    // The 200 ms poll timeout lets an idle pair notice the stop flag.
    while ((open[0] || open[1]) && !stop->load()) {
        pollfd p[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0}, {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
        if (::poll(p, 2, 200) < 0) break;
        bool failed = false;
        for (int i = 0; i < 2 && !failed; i++) {
            // Hang-up and error also lead to a recv, so they show up as 0 or -1 instead of poll
            // waking at once on every pass.
            if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
            if (n > 0) {
                failed = !write_all(fds[1 - i], buf, static_cast<size_t>(n));
            } else if (n == 0) {
                // Half-close: when one side finishes sending, only the write half toward the other
                // side is shut, so a client that sent its whole request still gets the reply back.
                open[i] = false;
                ::shutdown(fds[1 - i], SHUT_WR);
            } else {
                failed = true;
            }
        }
        // Any recv or send failure ends both directions; both descriptors belong to this function
        // and are closed below.
        if (failed) break;
    }
    ::close(a);
    ::close(b);
}

}  // namespace

// Variable names only, without values; the list is built once and shared by every caller.
const std::vector<std::string>& no_proxy_env() {
    static const std::vector<std::string> env = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                                 "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
    return env;
}

// The name joins the process id and a per-process counter, e.g. the first call in process 4242
// uses vtbr4242_0, so instances in one process or in concurrent runs do not collide.
bool LoopbackOnlyNamespace::start(int port, std::string* why) {
    ip_ = find_program("ip");
    if (ip_.empty()) {
        *why = "the ip tool is not installed";
        return false;
    }
    static std::atomic<int> seq{0};
    const std::string name = "vtbr" + std::to_string(getpid()) + "_" + std::to_string(seq++);
    // One left behind by a killed run that had this process id is stale.
    run_program(ip_, {"ip", "netns", "del", name});
    ProgramResult r = run_program(ip_, {"ip", "netns", "add", name});
    if (!r.finished || r.status != 0) {
        *why = "ip netns add: " + r.err;
        return false;
    }
    // ns_ is set before the remaining steps so that stop deletes the namespace even when one of
    // them fails.
    ns_ = name;
    r = run_program(ip_, {"ip", "-n", ns_, "link", "set", "lo", "up"});
    if (!r.finished || r.status != 0) {
        *why = "ip link set lo up: " + r.err;
        return false;
    }
    listen_fd_ = listen_in_namespace(ns_, port);
    if (listen_fd_ < 0) {
        *why = "cannot listen inside the namespace";
        return false;
    }
    port_ = port;
    // Started only after listen_fd_ and port_ hold their values, since accept_loop reads both.
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

// Order matters: the acceptor is joined first so no thread is added to conns_ while they are being
// joined, and each forwarder ends within one 200 ms poll of seeing the flag. Later calls do
// little, because the descriptor is reset to -1 and ns_ is cleared.
void LoopbackOnlyNamespace::stop() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : conns_)
        if (t.joinable()) t.join();
    conns_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    if (!ns_.empty()) run_program(ip_, {"ip", "netns", "del", ns_});
    ns_.clear();
}

// conns_ is changed only here and is read by stop only after this thread is joined, so it needs no
// lock.
void LoopbackOnlyNamespace::accept_loop() {
    while (!stop_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) continue;
        // This thread never left the host's namespace.
        const int out = loopback_connect(port_);
        // A failed host connection drops just this client; the loop keeps accepting.
        if (out < 0) {
            ::close(in);
            continue;
        }
        // Each forward thread takes both descriptors and closes them when it ends.
        conns_.emplace_back(forward, in, out, &stop_);
    }
}

// The watcher is joined before ns_ is stopped because it may still be inside ns_.start.
ConfinedBrowser::~ConfinedBrowser() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    ns_.stop();
}

// Both tool paths are looked up now because they are written into the script.
bool ConfinedBrowser::prepare(const std::string& dir, std::string* why) {
    const std::string chromium = find_program("chromium");
    const std::string ip = find_program("ip");
    if (chromium.empty()) {
        *why = "chromium not installed";
        return false;
    }
    if (ip.empty()) {
        *why = "the ip tool is not installed";
        return false;
    }
    dir_ = dir;
    wrapper_ = dir + "/confined-chromium";
    const std::string flags =
        // No name is ever looked up: the pages go through the proxy.
        "--host-resolver-rules='MAP * ~NOTFOUND, EXCLUDE 127.0.0.1' "
        "--disable-background-networking --disable-component-update --disable-sync --disable-default-apps "
        "--disable-extensions --disable-breakpad --disable-client-side-phishing-detection "
        "--disable-domain-reliability --no-pings --metrics-recording-only "
        "--disable-features=OptimizationHints,MediaRouter,Translate,AutofillServerCommunication,"
        "CertificateTransparencyComponentUpdater,DialMediaRouteProvider";
    // The wrapper records the PAC argument through a temporary file and mv so the watcher never
    // reads half of it, then waits for a non-empty ns file. When a --screenshot argument is
    // present, it first runs the browser once without it, with --dump-dom, to save the DOM, and
    // then execs the browser with the original arguments.
    std::ofstream w(wrapper_);
    w << "#!/bin/bash\n"
         "# Chromium confined to a loopback-only network namespace (made by the\n"
         "# test process once this script has announced the PAC port).\n"
         "dir='" << dir << "'\n"
         "for a in \"$@\"; do\n"
         "  if [[ $a == --proxy-pac-url=* ]]; then printf '%s\\n' \"$a\" > \"$dir/pac.tmp\"; mv \"$dir/pac.tmp\" \"$dir/pac\"; fi\n"
         "done\n"
         "for i in $(seq 600); do [ -s \"$dir/ns\" ] && break; sleep 0.1; done\n"
         "[ -s \"$dir/ns\" ] || { echo 'confined browser: no namespace' >&2; exit 1; }\n"
         "ns=$(cat \"$dir/ns\")\n"
         "dom=()\n"
         "for a in \"$@\"; do [[ $a == --screenshot=* ]] || dom+=(\"$a\"); done\n"
         "if [ ${#dom[@]} -ne $# ]; then\n"
         "  " << ip << " netns exec \"$ns\" " << chromium << " " << flags
      << " --dump-dom \"${dom[@]}\" > \"$dir/dom.html\" 2>> \"$dir/browser.err\"\n"
         "fi\n"
         "exec " << ip << " netns exec \"$ns\" " << chromium << " " << flags << " \"$@\" 2>> \"$dir/browser.err\"\n";
    w.close();
    // Checked after close so that a failed flush is caught as well.
    if (!w) {
        *why = "cannot write " + wrapper_;
        return false;
    }
    ::chmod(wrapper_.c_str(), 0755);
    // Started last, after dir_ is set, because watch reads it.
    watcher_ = std::thread([this] { watch(); });
    return true;
}

// Runs once: it polls every 50 ms and returns after the first non-empty pac file, having either
// started the namespace or recorded why it could not.
void ConfinedBrowser::watch() {
    const std::string pac_file = dir_ + "/pac";
    while (!stop_.load()) {
        std::string arg = slurp(pac_file);
        if (!arg.empty()) {
            // --proxy-pac-url=http://127.0.0.1:PORT/proxy.pac, or a script as
            // a data: URL whose proxy is "PROXY 127.0.0.1:PORT".
            const size_t b64 = arg.find(";base64,");
            if (arg.find("=data:") != std::string::npos && b64 != std::string::npos) {
                // Skips the eight characters of ;base64, to reach the encoded script.
                std::string enc = arg.substr(b64 + 8);
                while (!enc.empty() && (enc.back() == '\n' || enc.back() == '\r')) enc.pop_back();
                // Base64 decodes to at most three quarters of its input, so a buffer the size of
                // the input is large enough.
                std::string script(enc.size(), '\0');
                const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(script.data()),
                                              reinterpret_cast<const unsigned char*>(enc.data()),
                                              static_cast<int>(enc.size()));
                // EVP_DecodeBlock returns -1 on bad input, which becomes an empty script and so no
                // match below.
                script.resize(n > 0 ? static_cast<size_t>(n) : 0);
                const size_t at = script.find("PROXY 127.0.0.1:");
                arg = at == std::string::npos ? arg : script.substr(at + 6);
            }
            const size_t p = arg.find("127.0.0.1:");
            const int port = p == std::string::npos ? 0 : std::atoi(arg.c_str() + p + 10);
            std::string why;
            if (port <= 0 || !ns_.start(port, &why)) {
                failure_ = port <= 0 ? "no PAC port in " + arg : why;
                return;
            }
            // Written to a temporary file and then renamed so the wrapper's non-empty test never
            // sees a partial name.
            std::ofstream(dir_ + "/ns.tmp") << ns_.name() << "\n";
            std::filesystem::rename(dir_ + "/ns.tmp", dir_ + "/ns");
            return;
        }
        platform_sleep_ms(50);
    }
}

// Empty when the wrapper dumped no DOM, since slurp returns nothing for a missing file.
std::string ConfinedBrowser::dom() const { return slurp(dir_ + "/dom.html"); }
std::string ConfinedBrowser::failure() const { return failure_; }
