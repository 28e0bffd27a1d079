/*
 * Runs child programs with all three standard streams piped and buffers their output without
 * blocking. pump polls the two read ends and appends whatever is ready to out_ and err_;
 * read_line, wait_stderr and wait all call it in short slices until their deadline, so a child
 * never stalls on a full pipe while the test waits. When a ChildProcess is destroyed its collected
 * stderr is checked for a sanitizer report, which fails the running test or is counted for the
 * program. Smaller helpers find programs, pick loopback ports, read files, make scratch
 * directories and read a process's resident size.
 */
#include "process.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

// Counts every sanitizer report seen in this process, whether or not a test was running.
std::atomic<int> g_reports{0};

}  // namespace

std::string sanitizer_report(const std::string& text) {
    // The marks are tried in this order, so an AddressSanitizer report wins even when a runtime
    // error line comes earlier in the text.
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "}) {
        const size_t at = text.find(mark);
        if (at == std::string::npos) continue;
        const size_t line = text.rfind('\n', at);
        const size_t from = line == std::string::npos ? 0 : line + 1;
        // The report starts at the beginning of the marked line and is cut to 6000 characters.
        return text.substr(from, 6000);
    }
    return "";
}

int child_sanitizer_reports() { return g_reports.load(); }

// A sanitizer stops a child with a report on its standard error. The test
// that ran the child may only notice a refused connection or a missing
// answer much later, or nothing at all, so the report itself fails the test
// (or, for a child of a suite's fixture, the suite). Outside any test it is
// printed and counted, for the program to fail on.
void check_sanitizer_report(const std::string& text, const std::string& whose) {
    const std::string report = sanitizer_report(text);
    if (report.empty()) return;
    g_reports++;
    const ::testing::UnitTest* ut = ::testing::UnitTest::GetInstance();
    // A report during a suite's set-up or tear-down, with no test running, fails the suite.
    if (ut->current_test_info() || ut->current_test_suite())
        ADD_FAILURE() << "sanitizer report from " << whose << ":\n" << report;
    else
        std::fprintf(stderr, "sanitizer report from %s:\n%s\n", whose.c_str(), report.c_str());
}

void check_node_logs(const std::string& data_dir) {
    std::error_code ec;
    // Looks only at the top level of data_dir; an iteration error ends the scan quietly.
    for (std::filesystem::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only files named vantor-node-*.log are checked.
        if (name.rfind("vantor-node-", 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0)
            continue;
        std::ifstream f(it->path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        check_sanitizer_report(text, it->path().string());
    }
}

ChildProcess::~ChildProcess() {
    // Closing stdin first lets a child that waits for end of input finish by itself within the
    // zero-timeout wait.
    close_stdin();
    // A child that ended by itself is reaped by wait, which also reads what
    // it wrote last; one still running is killed.
    if (pid_ > 0 && !exited_ && !wait(0, nullptr)) {
        platform_kill(pid_, SIGKILL);
        int st = 0;
        platform_wait(pid_, -1, &st);
    }
    // Only stderr that was pumped into err_ before this point is checked.
    check_sanitizer_report(err_, "child " + std::to_string(pid_));
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

bool ChildProcess::start(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // The pipes are close-on-exec, so only the ends the spawn puts on the child's fds 0, 1 and 2
    // reach the program.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return false;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return false;
    PlatformSpawn opts;
    opts.stdin_fd = in_pipe[0];
    opts.stdout_fd = out_pipe[1];
    opts.stderr_fd = err_pipe[1];
    opts.die_with_parent = true;
    opts.env = env;
    pid_ = platform_spawn(path.c_str(), args, opts);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    in_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    // Non-blocking read ends let pump read until EAGAIN without hanging on a pipe that has no more
    // data.
    hvnet_set_nonblocking(out_fd_, true);
    hvnet_set_nonblocking(err_fd_, true);
    return pid_ > 0;
}

void ChildProcess::pump(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    int* owners[2];
    std::string* bufs[2];
    if (out_fd_ >= 0) { fds[n] = {out_fd_, POLLIN, 0}; owners[n] = &out_fd_; bufs[n] = &out_; n++; }
    if (err_fd_ >= 0) { fds[n] = {err_fd_, POLLIN, 0}; owners[n] = &err_fd_; bufs[n] = &err_; n++; }
    // With both pipes closed, pump only sleeps, so polling loops keep their pace.
    if (n == 0) {
        if (timeout_ms > 0) platform_sleep_ms(timeout_ms);
        return;
    }
    if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
    for (int i = 0; i < n; i++) {
        if (!fds[i].revents) continue;
        char buf[4096];
        for (;;) {
            ssize_t got = ::read(*owners[i], buf, sizeof buf);
            if (got > 0) {
                bufs[i]->append(buf, static_cast<size_t>(got));
                continue;
            }
            // End of file or a real error closes the pipe and marks it -1, so later pumps and
            // read_line stop using it.
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                ::close(*owners[i]);
                *owners[i] = -1;
            }
            break;
        }
    }
}

bool ChildProcess::read_line(std::string* line, int timeout_ms) {
    const int64_t deadline = platform_mono_ms() + timeout_ms;
    for (;;) {
        size_t nl = out_.find('\n');
        if (nl != std::string::npos) {
            *line = out_.substr(0, nl);
            out_.erase(0, nl + 1);
            return true;
        }
        const int64_t left = deadline - platform_mono_ms();
        // Lines already buffered are returned even after the pipe closed; only an empty buffer
        // with a closed pipe fails at once.
        if (left <= 0 || out_fd_ < 0) return false;
        pump(static_cast<int>(left > 50 ? 50 : left));
    }
}

bool ChildProcess::wait_stderr(const std::string& text, int timeout_ms) {
    const int64_t deadline = platform_mono_ms() + timeout_ms;
    // err_ holds everything read so far, so text written before this call also counts.
    while (err_.find(text) == std::string::npos) {
        const int64_t left = deadline - platform_mono_ms();
        if (left <= 0) return false;
        if (err_fd_ < 0) return false;
        pump(static_cast<int>(left > 50 ? 50 : left));
    }
    return true;
}

// The write end is blocking, so this waits while the pipe is full; short writes are continued and
// EINTR retried.
bool ChildProcess::write_stdin(const std::string& data) {
    if (in_ < 0) return false;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = ::write(in_, data.data() + off, data.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(w);
    }
    return true;
}

void ChildProcess::close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

// After the child is reaped its pid may belong to another process, so no signal is sent then.
bool ChildProcess::signal(int sig) { return pid_ > 0 && !exited_ && platform_kill(pid_, sig) == 0; }

bool ChildProcess::wait(int timeout_ms, int* status) {
    const int64_t deadline = platform_mono_ms() + timeout_ms;
    for (;;) {
        int st = 0;
        int r = platform_wait(pid_, 0, &st);
        if (r == 1) {
            // Output the child wrote before ending is still drained afterwards, for at most 2 s.
            exited_ = true;
            // Whatever the child wrote before it ended is still in the pipes.
            const int64_t drain_until = platform_mono_ms() + 2000;
            while ((out_fd_ >= 0 || err_fd_ >= 0) && platform_mono_ms() < drain_until) pump(100);
            if (status) *status = st;
            return true;
        }
        if (r < 0) return false;
        const int64_t left = deadline - platform_mono_ms();
        // With timeout 0 the child is checked once and false comes back if it is still running.
        if (left <= 0) return false;
        pump(static_cast<int>(left > 20 ? 20 : left));
    }
}

ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, int timeout_ms) {
    ProgramResult r;
    ChildProcess p;
    // A failed start returns the default result.
    if (!p.start(path, args, env)) return r;
    // Closing stdin at once gives the program end of input; a child still running at the timeout
    // is killed by p's destructor.
    p.close_stdin();
    r.finished = p.wait(timeout_ms, &r.status);
    r.out = p.stdout_rest();
    r.err = p.stderr_text();
    return r;
}

std::string find_program(const char* name) {
    const char* path = std::getenv("PATH");
    // PATH comes first, then the fixed directories. Empty entries are skipped, so
    // "/opt/x::/usr/bin" tries /opt/x and then /usr/bin.
    const std::string dirs = std::string(path ? path : "") + ":/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string cand = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(cand.c_str(), X_OK) == 0) return cand;
        start = end + 1;
    }
    return "";
}

uint16_t unused_loopback_port() {
    UniqueFd fd = hvnet_bind_loopback(SOCK_STREAM, 0);
    // Binding port 0 lets the kernel choose; the socket closes on return, leaving the port
    // unbound. 0 means the bind failed.
    return fd.valid() ? hvnet_local_port(fd.get()) : 0;
}

int loopback_connect(int port) {
    UniqueFd fd(hvnet_socket(AF_INET, SOCK_STREAM, 0));
    if (!fd.valid()) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (hvnet_connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return -1;
    // The caller owns the returned descriptor; -1 on socket or connect failure.
    return fd.release();
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // Reads until end of file; a read error ends the loop the same way, returning what was
        // read.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

ScratchDir::ScratchDir(const char* tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    // path stays empty when mkdtemp fails, which MeshNet checks; the destructor then removes
    // nothing.
    if (mkdtemp(tmpl.data())) path = tmpl;
}

ScratchDir::~ScratchDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

long process_rss_kib(long pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}
