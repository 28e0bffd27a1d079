// POSIX socket layer. The calls map one-to-one onto the system's; errno keeps
// the system's own error numbers.
#include "platform/platform.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <netinet/in.h>
#include <unistd.h>

int hvnet_socket(int domain, int type, int protocol) {
    // SOCK_CLOEXEC keeps the socket from passing to programs this process runs with exec.
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

int hvnet_accept(int fd, sockaddr* addr, socklen_t* len) {
    // accept4 gives accepted sockets the same close-on-exec flag atomically.
    return ::accept4(fd, addr, len, SOCK_CLOEXEC);
}

int hvnet_connect(int fd, const sockaddr* addr, socklen_t len) { return ::connect(fd, addr, len); }
int hvnet_bind(int fd, const sockaddr* addr, socklen_t len) { return ::bind(fd, addr, len); }
int hvnet_listen(int fd, int backlog) { return ::listen(fd, backlog); }
int hvnet_getsockname(int fd, sockaddr* addr, socklen_t* len) { return ::getsockname(fd, addr, len); }
// A negative descriptor returns 0 without a system call, so closing an unset one is harmless.
int hvnet_close(int fd) { return fd >= 0 ? ::close(fd) : 0; }

ssize_t hvnet_read(int fd, void* buf, size_t n) { return ::recv(fd, buf, n, 0); }
// MSG_NOSIGNAL makes a write to a peer that has closed fail with EPIPE rather than raise SIGPIPE.
ssize_t hvnet_write(int fd, const void* buf, size_t n) { return ::send(fd, buf, n, MSG_NOSIGNAL); }

// MSG_DONTWAIT returns at once whatever the descriptor's mode: -1 with EAGAIN when nothing is
// queued, otherwise the number of messages received.
int hvnet_recv_batch(int fd, mmsghdr* msgs, unsigned n) { return ::recvmmsg(fd, msgs, n, MSG_DONTWAIT, nullptr); }
int hvnet_send_batch(int fd, mmsghdr* msgs, unsigned n) {
    return ::sendmmsg(fd, msgs, n, MSG_DONTWAIT | MSG_NOSIGNAL);
}

int hvnet_setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    return ::setsockopt(fd, level, name, value, len);
}

int hvnet_getsockopt(int fd, int level, int name, void* value, socklen_t* len) {
    return ::getsockopt(fd, level, name, value, len);
}

int hvnet_poll(pollfd* fds, nfds_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }
int hvnet_fcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }

// Names under the reserved "invalid" domain never resolve, so they are refused
// here instead of being sent to the system resolver: the built-in seed hosts
// are such placeholders, and asking a resolver about them would be traffic
// for nothing.
bool hvnet_name_is_invalid(const char* host) {
    if (!host) return false;
    size_t n = std::strlen(host);
    while (n > 0 && host[n - 1] == '.') n--;
    static const char kTld[] = "invalid";
    const size_t k = sizeof(kTld) - 1;
    if (n < k || strncasecmp(host + n - k, kTld, k) != 0) return false;
    // The match must cover a whole label and ignores case: "Seed.INVALID" and "invalid" match,
    // "notinvalid" does not.
    return n == k || host[n - k - 1] == '.';
}

int hvnet_getaddrinfo(const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
    if (hvnet_name_is_invalid(host)) {
        *res = nullptr;
        return EAI_NONAME;
    }
    return ::getaddrinfo(host, service, hints, res);
}

void hvnet_freeaddrinfo(addrinfo* res) {
    if (res) ::freeaddrinfo(res);
}

int hvnet_set_nonblocking(int fd, bool on) {
    int fl = ::fcntl(fd, F_GETFL, 0);
    if (fl < 0) return -1;
    int want = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    // When the flag already has the wanted value the second fcntl is skipped.
    if (want == fl) return 0;
    return ::fcntl(fd, F_SETFL, want) < 0 ? -1 : 0;
}

void UniqueFd::reset(int fd) {
    // Resetting to the descriptor already held keeps it open; any other value closes the old one
    // first.
    if (fd_ >= 0 && fd_ != fd) {
        int saved = errno;  // closing must not hide the error a caller is about to read
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

UniqueFd hvnet_bind_loopback(int type, uint16_t port) {
    UniqueFd fd(hvnet_socket(AF_INET, type, 0));
    if (!fd.valid()) return fd;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a failed bind the socket is released through reset, which keeps bind's errno; port 0 lets
    // the system pick, and hvnet_local_port reads the result back.
    if (hvnet_bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) fd.reset();
    return fd;
}

uint16_t hvnet_local_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (hvnet_getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    // A failed getsockname or any other address family gives 0.
    return 0;
}
