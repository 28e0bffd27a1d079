// Clocks, entropy, directories and processes on POSIX.
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Whole seconds are scaled to milliseconds and the nanosecond part is truncated: tv_sec 5 and
// tv_nsec 999999999 give 5999.
int64_t platform_mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

double platform_mono_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t platform_wall_s() { return static_cast<int64_t>(::time(nullptr)); }

void platform_sleep_ms(int64_t ms) {
    // Zero and negative durations return at once without a system call.
    if (ms <= 0) return;
    timespec ts{};
    // For example, 1500 ms splits into tv_sec 1 and tv_nsec 500000000. The remainder pointer is
    // null, so any time left after an interrupting signal is dropped.
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    ::nanosleep(&ts, nullptr);
}

int platform_entropy(void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        // getrandom may fill fewer bytes than asked, so the loop advances the pointer and repeats
        // until n reaches zero. An n of zero returns 1 without any call.
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            // An interrupted call is retried; any other error gives up with errno left set.
            if (errno == EINTR) continue;
            return 0;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return 1;
}

int platform_mkdir_p(const char* path, unsigned mode) {
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    std::string p(path);
    // Every prefix that ends just before a '/', skipping a leading one.
    for (size_t i = 1; i < p.size(); i++) {
        if (p[i] != '/') continue;
        std::string prefix = p.substr(0, i);
        // For "/a/b/c" this creates "/a" and "/a/b". An existing prefix is passed over, and a
        // prefix that is a file is not caught here: the next mkdir below it fails instead.
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return -1;
    }
    // A trailing or doubled slash only repeats a prefix already made, which then ends here as
    // EEXIST and is checked with stat.
    if (::mkdir(p.c_str(), mode) != 0) {
        if (errno != EEXIST) return -1;
        // Something is already there: it has to be a directory to be usable.
        struct stat st{};
        if (::stat(p.c_str(), &st) != 0) return -1;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
    }
    return 0;
}

size_t platform_self_exe(char* buf, size_t size) {
    if (!buf || size < 2) return 0;
    // readlink does not terminate the text, so one byte is kept for the terminator. A result that
    // fills all size - 1 bytes is treated as possibly cut short, so with size 16 at most 14
    // characters are accepted.
    ssize_t n = ::readlink("/proc/self/exe", buf, size - 1);
    if (n <= 0 || static_cast<size_t>(n) >= size - 1) {
        buf[0] = 0;
        return 0;
    }
    buf[n] = 0;
    return static_cast<size_t>(n);
}

long platform_spawn(const char* path, const std::vector<std::string>& args, const PlatformSpawn& opts) {
    if (!path || args.empty()) {
        errno = EINVAL;
        return -1;
    }
    // Everything the child needs is built before fork: after fork in a
    // threaded process only async-signal-safe calls are allowed.
    std::vector<char*> argv;
    // These pointers refer into args, which the child's copy of memory still holds at execve.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> envs;
    // Inherited entries whose name matches any override, with or without '=', are dropped, and
    // then only overrides containing '=' are added. For example, env {"PATH=/x", "HOME"} removes
    // both inherited names and adds PATH=/x.
    for (char** e = environ; e && *e; e++) {
        const char* eq = std::strchr(*e, '=');
        size_t klen = eq ? static_cast<size_t>(eq - *e) : std::strlen(*e);
        bool overridden = false;
        for (const auto& o : opts.env) {
            size_t olen = o.find('=');
            if (olen == std::string::npos) olen = o.size();
            if (olen == klen && o.compare(0, olen, *e, klen) == 0) overridden = true;
        }
        if (!overridden) envs.emplace_back(*e);
    }
    for (const auto& o : opts.env)
        if (o.find('=') != std::string::npos) envs.push_back(o);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The parent's id is read before fork so the child can later tell whether it has been
    // reparented.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (opts.die_with_parent) {
            // Tied to the thread that forked; the parent may already be gone.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
        }
        int fds[3] = {opts.stdin_fd, opts.stdout_fd, opts.stderr_fd};
        for (int i = 0; i < 3; i++) {
            if (fds[i] < 0) continue;
            // dup2 onto the same number does nothing, so close-on-exec must be cleared by hand, or
            // execve would close the descriptor.
            if (fds[i] == i) {
                int fl = ::fcntl(i, F_GETFD);
                if (fl >= 0) ::fcntl(i, F_SETFD, fl & ~FD_CLOEXEC);
            } else if (::dup2(fds[i], i) < 0) {
                ::_exit(127);
            }
        }
        // Default dispositions for the signals the parent may have caught.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(path, argv.data(), envp.data());
        ::_exit(127);
    }
    return static_cast<long>(pid);
}

int platform_wait(long pid, int timeout_ms, int* status) {
    // A negative timeout uses a blocking waitpid and never consults the deadline. A timeout of 0
    // makes one non-blocking check and then returns.
    int64_t deadline = platform_mono_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(static_cast<pid_t>(pid), &st, timeout_ms < 0 ? 0 : WNOHANG);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == static_cast<pid_t>(pid)) {
            // For example, a child killed by signal 9 reports 137.
            if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return 1;
        }
        if (platform_mono_ms() >= deadline) return 0;
        platform_sleep_ms(5);
    }
}

int platform_kill(long pid, int sig) { return ::kill(static_cast<pid_t>(pid), sig); }
