// Thin operating-system layer: sockets, clocks, entropy, directories and
// processes. Everything above this folder talks to the system through here so
// that a port to another platform touches one place. On POSIX the socket calls
// are direct; errors are reported through errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

// ---- sockets ---------------------------------------------------------------

int hvnet_socket(int domain, int type, int protocol);
int hvnet_accept(int fd, sockaddr* addr, socklen_t* len);
int hvnet_connect(int fd, const sockaddr* addr, socklen_t len);
int hvnet_bind(int fd, const sockaddr* addr, socklen_t len);
int hvnet_listen(int fd, int backlog);
int hvnet_getsockname(int fd, sockaddr* addr, socklen_t* len);
int hvnet_close(int fd);
// recv/send; writing never raises SIGPIPE on a closed peer.
ssize_t hvnet_read(int fd, void* buf, size_t n);
ssize_t hvnet_write(int fd, const void* buf, size_t n);
// Datagram batches: several datagrams per call, without blocking. The
// number of messages handled, or -1 with errno.
int hvnet_recv_batch(int fd, mmsghdr* msgs, unsigned n);
int hvnet_send_batch(int fd, mmsghdr* msgs, unsigned n);
int hvnet_setsockopt(int fd, int level, int name, const void* value, socklen_t len);
int hvnet_getsockopt(int fd, int level, int name, void* value, socklen_t* len);
int hvnet_poll(pollfd* fds, nfds_t n, int timeout_ms);
int hvnet_fcntl(int fd, int cmd, int arg);
// True for names under the reserved "invalid" domain; hvnet_getaddrinfo refuses them.
bool hvnet_name_is_invalid(const char* host);
int hvnet_getaddrinfo(const char* host, const char* service, const addrinfo* hints, addrinfo** res);
void hvnet_freeaddrinfo(addrinfo* res);
// Switches O_NONBLOCK on or off; 0 on success, -1 with errno.
int hvnet_set_nonblocking(int fd, bool on);

// Owns one descriptor and closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Binds a fresh socket of `type` (SOCK_STREAM or SOCK_DGRAM) to 127.0.0.1:port
// (port 0 lets the system choose). Invalid on failure, errno set.
UniqueFd hvnet_bind_loopback(int type, uint16_t port);
// The local port of a bound socket, or 0.
uint16_t hvnet_local_port(int fd);

// ---- time ------------------------------------------------------------------

int64_t platform_mono_ms();   // monotonic clock, milliseconds
double platform_mono_s();     // monotonic clock, seconds
int64_t platform_wall_s();    // Unix time, seconds
// Sleeps; returns early (with errno EINTR) when a signal arrives.
void platform_sleep_ms(int64_t ms);

// ---- entropy ---------------------------------------------------------------

// Fills buf from the system entropy source; 1 on success, 0 on failure.
int platform_entropy(void* buf, size_t n);

// ---- files and directories -------------------------------------------------

// Creates path and every missing parent with the given mode. A path that
// already exists as a directory is fine. 0 on success, -1 with errno.
int platform_mkdir_p(const char* path, unsigned mode);

// ---- processes -------------------------------------------------------------

// The running program's own path into buf; returns its length, or 0 when the
// system cannot tell (or it does not fit).
size_t platform_self_exe(char* buf, size_t size);

struct PlatformSpawn {
    // Descriptors the child gets as 0, 1 and 2; -1 inherits the parent's.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Ask the system to kill the child when this process ends.
    bool die_with_parent = false;
    // Extra "NAME=value" entries; "NAME" alone removes NAME from the child's
    // environment.
    std::vector<std::string> env;
};

// Starts path with args (args[0] is the program's name). Returns the process
// id, or -1 with errno.
long platform_spawn(const char* path, const std::vector<std::string>& args,
                    const PlatformSpawn& opts = {});
// Waits up to timeout_ms (negative: forever) for the process to end.
// 1 ended (status: exit code, or 128 + signal number), 0 still running,
// -1 error.
int platform_wait(long pid, int timeout_ms, int* status);
// Sends a signal; 0 on success, -1 with errno.
int platform_kill(long pid, int sig);
