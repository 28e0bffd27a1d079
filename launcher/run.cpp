// The launcher at work: child processes, the browser profile, the progress
// display and the order in which everything starts and stops.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "platform/app_instance.h"

namespace {

namespace fs = std::filesystem;

// Covers the wait for every node's ready line together, not for each node: wait_until gets one
// deadline for the whole set.
constexpr int kReadyTimeoutS = 90;
constexpr int kNodeStopMs = 5000;     // stdin closed: the node's own teardown
constexpr int kBrowserStopMs = 5000;  // SIGTERM to the browser's process group

// Uses the steady clock, so only differences between two readings mean anything; every deadline
// here is built as now_ms() plus a span, and changes to the wall clock cannot shorten or stretch
// it.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// SIGINT, SIGTERM and SIGCHLD wake the main loop through this pipe.
int g_sig_pipe[2] = {-1, -1};
// Zero until SIGINT or SIGTERM arrives, then that signal's number; SIGCHLD never sets it. It is
// volatile sig_atomic_t, so the main loop reliably sees the handler's write.
volatile sig_atomic_t g_stop_signal = 0;

// Self-pipe handler: one byte per signal wakes whichever poll the main loop is in, so a signal is
// noticed at once, not after the poll's timeout. errno is saved and restored because write may
// change it under code that was interrupted. setup_signals makes the pipe non-blocking, so when
// the pipe is full the byte is dropped instead of the handler blocking.
extern "C" void on_signal(int sig) {
    if (sig != SIGCHLD) g_stop_signal = sig;
    const int saved = errno;
    const char c = static_cast<char>(sig);
    if (g_sig_pipe[1] >= 0) (void)!::write(g_sig_pipe[1], &c, 1);
    errno = saved;
}

// Empties the pipe so the next poll sleeps until a new signal. It relies on the non-blocking read
// end: on an empty pipe read returns -1 with EAGAIN, which ends the loop.
void drain_sig_pipe() {
    char buf[64];
    while (::read(g_sig_pipe[0], buf, sizeof buf) > 0) {
    }
}

// A name that contains '/' is taken as a path and returned only if it is executable. Otherwise it
// searches PATH, or a fixed list when PATH is unset or empty, then /usr/sbin and /sbin. Empty
// entries are skipped. Example: PATH "/a::/b" tries /a/name, /b/name, /usr/sbin/name, /sbin/name.
std::string find_in_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    size_t b = 0;
    // The test is <=, not <, so the entry after the last colon is also visited; setting b = e + 1
    // past the end then stops the loop.
    while (b <= dirs.size()) {
        size_t e = dirs.find(':', b);
        if (e == std::string::npos) e = dirs.size();
        const std::string p = dirs.substr(b, e - b) + "/" + name;
        if (e > b && ::access(p.c_str(), X_OK) == 0) return p;
        b = e + 1;
    }
    return "";
}

// Reads the Linux /proc/self/exe link. readlink does not terminate the string, so one byte is held
// back for the 0 written after it. Returns "" when the link cannot be read.
std::string self_dir() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    return fs::path(buf).parent_path().string();
}

// Decodes the encoding Child::reap stores. Example: 143 prints "killed by signal 15", and 1 prints
// "status 1".
std::string describe_status(int status) {
    if (status >= 128) return "killed by signal " + std::to_string(status - 128);
    return "status " + std::to_string(status);
}

// One child process in a process group of its own (so that Ctrl-C reaches
// only the launcher, which stops the children in order). It ends with the
// launcher if the launcher is killed.
struct Child {
    // -1 until start succeeds; reap and kill_group do nothing while it stays -1.
    pid_t pid = -1;
    // The launcher's ends of the child's stdin, stdout and stderr pipes; all stay -1 when the
    // child was started without pipes.
    int in = -1, out = -1, err = -1;
    bool exited = false;
    int status = -1;   // exit code, or 128 + signal
    // Bytes already read by pump but not yet split into lines by take_line; an unfinished last
    // line waits here for more data.
    std::string out_buf, err_buf;

    // All three pipes are O_CLOEXEC, so any copies inherited by other children close at exec. In
    // this child, dup2 onto 0, 1 and 2 clears that flag, so only those copies survive the exec.
    // argv is built before the fork, so the child only runs system calls.
    bool start(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env_set,
               bool pipes, std::string* why) {
        int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
        if (pipes && (::pipe2(pin, O_CLOEXEC) != 0 || ::pipe2(pout, O_CLOEXEC) != 0 || ::pipe2(perr, O_CLOEXEC) != 0)) {
            *why = std::strerror(errno);
            return false;
        }
        std::vector<std::string> argv_s = args;
        std::vector<char*> argv_p;
        for (std::string& s : argv_s) argv_p.push_back(s.data());
        argv_p.push_back(nullptr);
        // Taken before the fork so the child can tell whether the launcher died before
        // PR_SET_PDEATHSIG took effect.
        const pid_t parent = ::getpid();
        const pid_t p = ::fork();
        if (p < 0) {
            *why = std::strerror(errno);
            return false;
        }
        if (p == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The death signal covers only a parent death that happens after prctl. If the parent
            // had already changed, the launcher is gone, and the child exits with 127 instead of
            // running unowned.
            if (::getppid() != parent) ::_exit(127);
            if (pipes) {
                ::dup2(pin[0], 0);
                ::dup2(pout[1], 1);
                ::dup2(perr[1], 2);
            } else {
                // Without pipes (the browser), stdin reads from /dev/null, while stdout and stderr
                // stay the launcher's own.
                const int devnull = ::open("/dev/null", O_RDONLY);
                if (devnull >= 0) ::dup2(devnull, 0);
            }
            // The signal mask and ignored dispositions survive execv. The launcher ignores
            // SIGPIPE, so without this reset the program would start with SIGPIPE ignored and with
            // the parent's mask.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            ::signal(SIGCHLD, SIG_DFL);
            ::signal(SIGPIPE, SIG_DFL);
            // "NAME=value" sets a variable and a bare "NAME" removes it. This happens only in the
            // child, so the launcher's own environment is unchanged.
            for (const std::string& e : env_set) {
                const size_t eq = e.find('=');
                if (eq == std::string::npos)
                    ::unsetenv(e.c_str());
                else
                    ::setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
            }
            ::execv(path.c_str(), argv_p.data());
            ::_exit(127);
        }
        pid = p;
        ::setpgid(p, p);   // also from here, so that a kill right away finds the group
        // The parent closes the child's ends: while a copy of pout[1] or perr[1] stayed open here,
        // reads would never see end of output. The read ends are made non-blocking for pump. The
        // stdin end stays blocking; closing it is how close_in asks the node to stop.
        if (pipes) {
            ::close(pin[0]);
            ::close(pout[1]);
            ::close(perr[1]);
            in = pin[1];
            out = pout[0];
            err = perr[0];
            ::fcntl(out, F_SETFL, O_NONBLOCK);
            ::fcntl(err, F_SETFL, O_NONBLOCK);
        }
        return true;
    }

    // Collects the exit status when the child has ended.
    bool reap(bool block = false) {
        // After the first successful reap, exited and status are cached and waitpid is not called
        // again. Without block it returns at once, false while the child runs.
        if (exited || pid < 0) return exited;
        int st = 0;
        const pid_t r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
        if (r == pid) {
            exited = true;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return exited;
    }

    // Checks every 20 ms until the child is reaped or the deadline passes. Example: wait_ms(5000)
    // makes about 250 checks before returning false.
    bool wait_ms(int ms) {
        const int64_t end = now_ms() + ms;
        while (!reap()) {
            if (now_ms() >= end) return false;
            ::usleep(20000);
        }
        return true;
    }

    // Closing the node's stdin is the stop request that kNodeStopMs waits on; the call can safely
    // be repeated.
    void close_in() {
        if (in >= 0) ::close(in);
        in = -1;
    }

    // Whatever is left of the process group goes too (browsers leave
    // helpers behind when their main process is killed).
    void kill_group(int sig) const {
        // The negative pid targets the whole group that start created with setpgid, helpers
        // included.
        if (pid > 0) ::kill(-pid, sig);
    }

    // Closes the descriptors only: it neither kills nor reaps the process. stop_all takes care of
    // that.
    ~Child() {
        close_in();
        if (out >= 0) ::close(out);
        if (err >= 0) ::close(err);
    }
};

// Reads what is available; false at end of output.
bool pump(int fd, std::string* buf) {
    // Returns true when more output may come: the pipe is empty for now (EAGAIN) or the read was
    // interrupted. Returns false at end of output, on any other error, or when there is no pipe
    // (fd < 0).
    if (fd < 0) return false;
    char tmp[8192];
    for (;;) {
        const ssize_t n = ::read(fd, tmp, sizeof tmp);
        if (n > 0) {
            buf->append(tmp, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return false;
        return errno == EAGAIN || errno == EINTR;
    }
}

// The newline is dropped from the line and removed from the buffer. A final piece with no newline
// stays in buf until more data arrives.
bool take_line(std::string* buf, std::string* line) {
    const size_t nl = buf->find('\n');
    if (nl == std::string::npos) return false;
    *line = buf->substr(0, nl);
    buf->erase(0, nl + 1);
    return true;
}

// Standard error: diagnostics, with a progress line kept at the bottom on a
// terminal.
struct Display {
    // Decided once, when the Display is made; it chooses between redrawing one line and printing
    // throttled plain lines.
    bool tty = ::isatty(2) != 0;
    std::string shown;        // progress line on screen (tty)
    std::string last_plain;   // last progress line printed (no tty)
    std::string last_key;     // its state words
    int64_t last_plain_ms = 0;

    void clear() {
        // "\r\033[K" returns to column 0 and erases the line, removing the progress line before
        // other text is written.
        if (tty && !shown.empty()) std::fputs("\r\033[K", stderr);
    }
    void redraw() {
        if (tty && !shown.empty()) std::fprintf(stderr, "\r\033[K%s", shown.c_str());
        std::fflush(stderr);
    }
    // The message gets its own line and the progress line is drawn again below it, so the progress
    // line stays at the bottom.
    void say(const std::string& text) {
        clear();
        std::fprintf(stderr, "vantor: %s\n", text.c_str());
        redraw();
    }
    // key: the words that matter (state, namespace); a change of key prints
    // at once, other changes at most every 10 s when not on a terminal.
    void progress(const std::string& text, const std::string& key) {
        if (tty) {
            if (text == shown) return;
            shown = text;
            redraw();
            return;
        }
        // Identical text is never printed twice in a row. Example: a height change from 120 to 121
        // under the same key prints only if 10 s have passed since the last print, while a change
        // of state such as syncing to synced prints at once.
        const int64_t now = now_ms();
        if (text == last_plain) return;
        if (key == last_key && now - last_plain_ms < 10000) return;
        std::fprintf(stderr, "vantor: %s\n", text.c_str());
        std::fflush(stderr);
        last_plain = text;
        last_key = key;
        last_plain_ms = now;
    }
    void finish() {
        // Forgetting shown keeps later say calls from drawing a stale progress line again after
        // the run.
        clear();
        shown.clear();
        std::fflush(stderr);
    }
};

// A node's log: appended to, private, and never through a symbolic link
// that someone put in its place.
struct LogFile {
    int fd = -1;
    bool open(const std::string& path) {
        // O_NOFOLLOW makes open fail when the last component is a symbolic link. The 0600 mode
        // applies only to a file this call creates; an existing file keeps its mode.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        return fd >= 0;
    }
    // One write per line, with no retry; a short or failed write loses text from the log silently.
    void line(const std::string& text) {
        if (fd < 0) return;
        const std::string l = text + "\n";
        (void)!::write(fd, l.data(), l.size());
    }
    ~LogFile() {
        if (fd >= 0) ::close(fd);
    }
};

struct Node {
    std::string coin;
    std::string log_path;
    std::unique_ptr<LogFile> log;
    Child proc;
    // Set by the first ready line; after that, every stdout line is tried only as a status line.
    bool ready = false;
    // Cleared once pump reports end of output, so poll stops watching that descriptor.
    bool out_open = true, err_open = true;
    // Ports from the ready line; start_browser passes these to launcher_pac_url.
    NodeReady ports;
    NodeProgress progress;
    bool have_progress = false;
    std::string last_status;
};

// o_ is a reference, so the options must outlive the Launcher; launcher_main keeps both on its
// stack.
class Launcher {
public:
    explicit Launcher(const LauncherOptions& o) : o_(o) {}
    int run();

private:
    bool setup_signals();
    bool start_nodes();
    // Reads the nodes' output; false when a node has ended (reported).
    bool service_nodes();
    bool wait_until(const std::function<bool()>& done, int timeout_s, const char* what);
    bool prepare_profile();
    bool start_browser();
    int stop_all(bool node_failed);
    void print_log_tail(const Node& n);
    void show_progress();
    int node_exit_status() const;

    const LauncherOptions& o_;
    Display ui_;
    std::vector<std::unique_ptr<Node>> nodes_;
    Child browser_;
    bool browser_started_ = false;
    std::string node_bin_, browser_bin_, certutil_bin_;
    std::string browser_dir_, home_dir_, profile_dir_;
};

bool Launcher::setup_signals() {
    // The pipe is created before any handler is installed, so the first signal always finds it.
    // Both ends are non-blocking so that the handler and drain_sig_pipe never block.
    if (::pipe2(g_sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGCHLD, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

void Launcher::print_log_tail(const Node& n) {
    // Keeps a sliding window of the last 15 lines. Lines are escaped because node output may quote
    // what peers sent.
    std::ifstream f(n.log_path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) {
        lines.push_back(l);
        if (lines.size() > 15) lines.erase(lines.begin());
    }
    ui_.clear();
    std::fprintf(stderr, "vantor: last lines of %s:\n", n.log_path.c_str());
    for (const std::string& l : lines) std::fprintf(stderr, "  %s\n", launcher_escape(l).c_str());
    ui_.redraw();
}

// Each coin gets the log <data>/vantor-node-<coin>.log and its own node. On failure, the nodes
// already started stay in nodes_, so stop_all can stop them.
bool Launcher::start_nodes() {
    for (const std::string& coin : o_.coins) {
        auto n = std::make_unique<Node>();
        n->coin = coin;
        n->log_path = o_.data + "/vantor-node-" + coin + ".log";
        n->log = std::make_unique<LogFile>();
        if (!n->log->open(n->log_path)) {
            ui_.say("cannot open the log " + n->log_path + ": " + std::strerror(errno));
            return false;
        }
        std::vector<std::string> args = {"vantor-node", "--data", o_.data, "--only", coin, "--stdio"};
        if (o_.ephemeral_ports) args.push_back("--ephemeral-ports");
        // Coin-specific seeds win over --seeds. Any coin other than tbk takes the doge seeds.
        // Example: with --seeds X and no tbk= value, the tbk node gets X.
        const std::string& own = coin == "tbk" ? o_.seeds_tbk : o_.seeds_doge;
        const std::string seeds = !own.empty() ? own : o_.seeds;
        if (!seeds.empty()) args.insert(args.end(), {"--seeds", seeds});
        std::string why;
        if (!n->proc.start(node_bin_, args, {}, true, &why)) {
            ui_.say("cannot start " + node_bin_ + ": " + why);
            return false;
        }
        ui_.say("started vantor-node for " + coin + " (log: " + n->log_path + ")");
        nodes_.push_back(std::move(n));
    }
    return true;
}

// All of a node's stderr goes to its log; stdout is parsed for ready and status lines. Once a node
// is reaped, every later call also returns false, because reap caches its result.
bool Launcher::service_nodes() {
    bool all_alive = true;
    for (auto& np : nodes_) {
        Node& n = *np;
        if (n.out_open) n.out_open = pump(n.proc.out, &n.proc.out_buf);
        if (n.err_open) n.err_open = pump(n.proc.err, &n.proc.err_buf);
        std::string line;
        while (take_line(&n.proc.err_buf, &line)) {
            if (n.log) n.log->line(line);
            // The node's own messages (start-up, advice, failures) are for
            // the user; the services' chatter stays in the log. They may
            // quote what a peer or a snapshot server sent.
            if (line.rfind("vantor-node: ", 0) == 0 && line.find(" coin=") == std::string::npos)
                ui_.say("[" + n.coin + "] " + launcher_escape(line.substr(13)));
        }
        while (take_line(&n.proc.out_buf, &line)) {
            NodeReady r;
            NodeProgress p;
            if (!n.ready && launcher_parse_ready(line, &r)) {
                n.ready = true;
                n.ports = r;
            } else if (launcher_parse_status(line, &p)) {
                n.progress = p;
                n.have_progress = true;
                n.last_status = line;
            }
        }
        // After the exit, the rest of stderr still reaches the log; stdout left in the pipe is
        // read but not parsed.
        if (n.proc.reap()) {
            // Output that was still in the pipes.
            pump(n.proc.out, &n.proc.out_buf);
            pump(n.proc.err, &n.proc.err_buf);
            while (take_line(&n.proc.err_buf, &line))
                if (n.log) n.log->line(line);
            all_alive = false;
        }
    }
    return all_alive;
}

// Shows nothing until every node has sent a status line. The key joins each node's state with + or
// - for namespace sync. Example: "syncing-synced+" for two nodes.
void Launcher::show_progress() {
    std::vector<NodeProgress> ps;
    std::string key;
    for (auto& n : nodes_) {
        if (!n->have_progress) return;
        ps.push_back(n->progress);
        key += n->progress.state + (n->progress.ns_synced ? "+" : "-");
    }
    ui_.progress(launcher_progress_text(ps), key);
}

// Runs the loop until done() holds; false on a signal, a node's end or the
// time limit (each reported).
bool Launcher::wait_until(const std::function<bool()>& done, int timeout_s, const char* what) {
    // Order matters: a node's end is detected before done() is checked, and a signal only after
    // it. Each poll waits at most 250 ms, and the signal pipe is in the set, so SIGCHLD from a
    // dying node ends the wait early.
    const int64_t end = now_ms() + static_cast<int64_t>(timeout_s) * 1000;
    for (;;) {
        if (!service_nodes()) return false;
        show_progress();
        if (done()) return true;
        if (g_stop_signal) return false;
        if (now_ms() >= end) {
            ui_.say(std::string("gave up waiting for ") + what + " after " + std::to_string(timeout_s) + " s");
            return false;
        }
        std::vector<pollfd> p;
        p.push_back({g_sig_pipe[0], POLLIN, 0});
        for (auto& n : nodes_) {
            if (n->out_open) p.push_back({n->proc.out, POLLIN, 0});
            if (n->err_open) p.push_back({n->proc.err, POLLIN, 0});
        }
        ::poll(p.data(), p.size(), 250);
        drain_sig_pipe();
    }
}

// Layout: <data>/browser/home/.pki/nssdb and <data>/browser/profile. The directory is forced to
// 0700 because it holds the browser's trust store and profile.
bool Launcher::prepare_profile() {
    browser_dir_ = o_.data + "/browser";
    home_dir_ = browser_dir_ + "/home";
    profile_dir_ = browser_dir_ + "/profile";
    const std::string nss_dir = home_dir_ + "/.pki/nssdb";
    std::error_code ec;
    fs::create_directories(nss_dir, ec);
    fs::create_directories(profile_dir_, ec);
    if (ec) {
        ui_.say("cannot create " + nss_dir + ": " + ec.message());
        return false;
    }
    ::chmod(browser_dir_.c_str(), 0700);
    const std::string db = "sql:" + nss_dir;
    // Runs certutil with stdin closed and collects its output while waiting, so a full pipe cannot
    // stall it. Returns true only on exit status 0.
    auto certutil = [&](const std::vector<std::string>& args, bool quiet_fail) {
        Child c;
        std::vector<std::string> a = {"certutil"};
        a.insert(a.end(), args.begin(), args.end());
        std::string why;
        if (!c.start(certutil_bin_, a, {}, true, &why)) return false;
        c.close_in();
        std::string out, err;
        while (!c.reap()) {
            pollfd p[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
            ::poll(p, 2, 100);
            pump(c.out, &out);
            pump(c.err, &err);
        }
        pump(c.out, &out);
        pump(c.err, &err);
        if (c.status != 0 && !quiet_fail) ui_.say("certutil " + args[0] + " failed: " + out + err);
        return c.status == 0;
    };
    // A new database with an empty password is made only when cert9.db is missing; an existing one
    // is reused.
    if (!fs::exists(nss_dir + "/cert9.db") && !certutil({"-N", "-d", db, "--empty-password"}, false)) return false;
    for (auto& n : nodes_) {
        const std::string crt = o_.data + "/" + n->coin + "/" + launcher_root_cert_name(n->coin);
        if (!fs::exists(crt)) {
            ui_.say("the " + n->coin + " node wrote no local root at " + crt);
            return false;
        }
        const AppInstance* row = app_instance_by_coin(n->coin.c_str());
        // A root in the browser's store vouches for whatever it may sign:
        // only one confined to the node's domain is taken.
        std::string pem, why;
        {
            std::ifstream f(crt, std::ios::binary);
            pem.assign(std::istreambuf_iterator<char>(f), {});
        }
        // Files over 64 KiB are refused before the constraint check; that is the one case where
        // why stays empty.
        if (pem.size() > 65536 || !launcher_root_is_constrained(pem, row->tld, &why)) {
            ui_.say("refusing the " + n->coin + " root " + crt + ": " + (why.empty() ? "over 64 KiB" : why));
            return false;
        }
        const std::string nick = std::string(row->net) + " ." + row->tld + " local root (vantor)";
        // A root made anew (its files were removed) replaces the old one.
        certutil({"-D", "-d", db, "-n", nick}, true);
        // The NSS trust string "C,," marks the root as a trusted CA for TLS server certificates
        // only.
        if (!certutil({"-A", "-d", db, "-n", nick, "-t", "C,,", "-i", crt}, false)) return false;
    }
    return true;
}

bool Launcher::start_browser() {
    std::vector<NodeReady> ready;
    for (auto& n : nodes_) ready.push_back(n->ports);
    std::string pac_why;
    // Ports are combined into one front door only when they are fixed; with --ephemeral-ports each
    // domain goes to its own node.
    const std::string pac = launcher_pac_url(ready, !o_.ephemeral_ports, &pac_why);
    if (pac.empty()) {
        ui_.say("not starting the browser: " + pac_why);
        return false;
    }
    std::vector<std::string> args = {browser_bin_};
    // With no page to open, the browser starts on the first node's status page.
    LauncherOptions o = o_;
    if (o.open_url.empty() && o.shot_url.empty() && !ready.empty())
        o.open_url = "http://127.0.0.1:" + std::to_string(ready[0].pac) + "/status";
    const std::vector<std::string> rest = launcher_browser_args(o, profile_dir_, pac, ::geteuid() == 0);
    args.insert(args.end(), rest.begin(), rest.end());
    // A screenshot file left from an earlier run is removed first, so the size check after the
    // browser exits can only see a new one.
    if (!o_.shot_file.empty()) {
        std::error_code ec;
        fs::remove(o_.shot_file, ec);
    }
    std::string why;
    // HOME points into the data directory: Chromium opens the NSS database
    // prepared there and leaves the user's own alone.
    // Its configuration and cache directories follow it there.
    if (!browser_.start(browser_bin_, args,
                        {"HOME=" + home_dir_, "XDG_CONFIG_HOME=" + home_dir_ + "/.config",
                         "XDG_CACHE_HOME=" + home_dir_ + "/.cache"},
                        false, &why)) {
        ui_.say("cannot start the browser " + browser_bin_ + ": " + why);
        return false;
    }
    browser_started_ = true;
    std::string doors;
    for (const NodeReady& r : ready) doors += (doors.empty() ? "" : ", ") + ("." + r.tld + " via 127.0.0.1:" + std::to_string(r.pac));
    ui_.say("browser started (" + browser_bin_ + ", profile " + profile_dir_ + ", proxy script: " + doors + ")");
    return true;
}

// Returns the first non-zero status, in the order the nodes were started; a node not yet reaped
// counts as 0.
int Launcher::node_exit_status() const {
    for (const auto& n : nodes_)
        if (n->proc.exited && n->proc.status != 0) return n->proc.status;
    return 0;
}

// The browser goes first: SIGTERM to its group, 5 s, then SIGKILL and a blocking reap. All nodes
// get their stdin closed before any is waited on, so they shut down together; each then gets 5 s,
// SIGTERM and 2 s more, then SIGKILL. node_failed turns an all-zero result into 1.
int Launcher::stop_all(bool node_failed) {
    if (browser_started_ && !browser_.reap()) {
        browser_.kill_group(SIGTERM);
        if (!browser_.wait_ms(kBrowserStopMs)) {
            browser_.kill_group(SIGKILL);
            browser_.reap(true);
        }
    }
    // Helpers the browser left in its group.
    if (browser_started_) browser_.kill_group(SIGKILL);
    for (auto& n : nodes_) n->proc.close_in();
    for (auto& n : nodes_) {
        if (!n->proc.wait_ms(kNodeStopMs)) {
            ui_.say("vantor-node (" + n->coin + ") did not stop in time; terminating it");
            n->proc.kill_group(SIGTERM);
            if (!n->proc.wait_ms(2000)) {
                n->proc.kill_group(SIGKILL);
                n->proc.reap(true);
            }
        }
        n->proc.kill_group(SIGKILL);   // nothing of it stays behind
    }
    // A last read so stderr the nodes wrote while stopping still reaches their logs.
    service_nodes();
    ui_.finish();
    const int st = node_exit_status();
    if (node_failed) return st != 0 ? st : 1;
    return st;
}

// The node, the browser and certutil are all located, and the root and --data checks pass, before
// any signal handler or child is set up.
int Launcher::run() {
    // Everything the run needs is found before anything starts.
    node_bin_ = o_.node;
    if (node_bin_.empty()) {
        const std::string beside = self_dir() + "/vantor-node";
        node_bin_ = ::access(beside.c_str(), X_OK) == 0 ? beside : find_in_path("vantor-node");
    }
    if (node_bin_.empty() || ::access(node_bin_.c_str(), X_OK) != 0) {
        ui_.say("vantor-node not found" + (o_.node.empty() ? std::string(" beside vantor or in the PATH") : " at " + o_.node) +
                "; pass --node PATH");
        return 1;
    }
    // --browser goes through find_in_path: a bare name is looked up in PATH, and a path containing
    // '/' is only checked for execute permission.
    browser_bin_ = o_.browser.empty() ? find_in_path("chromium") : find_in_path(o_.browser);
    if (browser_bin_.empty() && o_.browser.empty()) browser_bin_ = find_in_path("chromium-browser");
    if (browser_bin_.empty()) {
        ui_.say(o_.browser.empty() ? "no Chromium found in the PATH; install it (apt install chromium) or pass "
                                     "--browser PATH"
                                   : "browser " + o_.browser + " not found or not executable");
        return 1;
    }
    certutil_bin_ = find_in_path("certutil");
    if (certutil_bin_.empty()) {
        ui_.say("certutil not found; install it (apt install libnss3-tools): the browser's certificate store "
                "needs it");
        return 1;
    }
    // Without its sandbox a renderer exploit in any page would run as root.
    if (::geteuid() == 0 && !o_.allow_root_browser) {
        ui_.say("refusing to run Chromium as root: it runs as root only without its sandbox, so a web page that "
                "exploits the renderer would run as root. Run vantor as an ordinary user, or pass "
                "--allow-root-browser where the browser is confined by other means");
        return 1;
    }
    std::string why;
    if (!launcher_private_dir(o_.data, &why)) {
        ui_.say("refusing --data: " + why);
        return 1;
    }
    if (!setup_signals()) return 1;
    if (!start_nodes()) return stop_all(true);

    auto all_ready = [this] {
        for (auto& n : nodes_)
            if (!n->ready) return false;
        return true;
    };
    auto report_dead_nodes = [this](const char* when) {
        for (auto& n : nodes_)
            if (n->proc.exited) {
                ui_.say("vantor-node (" + n->coin + ") " + when + " (" + describe_status(n->proc.status) + ")");
                print_log_tail(*n);
            }
    };
    if (!wait_until(all_ready, kReadyTimeoutS, "the nodes to be ready")) {
        // After a signal, no node is reported as dead and the exit status comes from the nodes
        // alone (stop_all(false)).
        if (!g_stop_signal) report_dead_nodes("did not start");
        return stop_all(!g_stop_signal);
    }
    for (auto& n : nodes_)
        ui_.say(n->coin + " node ready: DNS 127.0.0.1:" + std::to_string(n->ports.dns) + ", gateway 127.0.0.1:" +
                std::to_string(n->ports.proxy) + ", PAC http://127.0.0.1:" + std::to_string(n->ports.pac) +
                "/proxy.pac");
    if (!prepare_profile()) return stop_all(true);

    if (!o_.shot_url.empty()) {
        // A picture of a name the node has not caught up with yet would show
        // a refusal that says nothing about the site.
        auto synced = [this] {
            for (auto& n : nodes_)
                if (!n->have_progress || !n->progress.ns_synced) return false;
            return true;
        };
        // A signal stops the run with the nodes' own status and a dead node counts as a failure,
        // but a plain timeout goes on to the screenshot.
        if (!wait_until(synced, o_.sync_wait_s, "the namespace to sync")) {
            if (g_stop_signal) return stop_all(false);
            bool dead = false;
            for (auto& n : nodes_) dead = dead || n->proc.exited;
            if (dead) {
                report_dead_nodes("ended");
                return stop_all(true);
            }
            ui_.say("taking the screenshot anyway");
        }
    }
    if (!start_browser()) return stop_all(true);

    // Until the browser ends, a node ends or a signal comes.
    for (;;) {
        // A node's end is checked before the browser's, so when both happen in one turn the run
        // ends as a node failure with status 1 or the node's.
        const bool nodes_alive = service_nodes();
        show_progress();
        if (!nodes_alive) {
            report_dead_nodes("ended while the browser was running");
            ui_.say("stopping the browser");
            return stop_all(true);
        }
        if (browser_.reap()) {
            // In screenshot mode, success means a non-empty file exists at shot_file; the
            // browser's own exit status is only reported.
            if (!o_.shot_url.empty()) {
                std::error_code e2;
                const auto size = fs::file_size(o_.shot_file, e2);
                if (e2 || size == 0) {
                    ui_.say("the browser ended (" + describe_status(browser_.status) + ") without writing " +
                            o_.shot_file);
                    return stop_all(true);
                }
                ui_.say("screenshot of " + o_.shot_url + " saved in " + o_.shot_file);
            } else {
                ui_.say("the browser ended (" + describe_status(browser_.status) + "); stopping the node" +
                        (nodes_.size() > 1 ? "s" : ""));
            }
            return stop_all(false);
        }
        if (g_stop_signal) {
            ui_.say(std::string("got ") + (g_stop_signal == SIGINT ? "SIGINT" : "SIGTERM") +
                    "; stopping the browser and the node" + (nodes_.size() > 1 ? "s" : ""));
            return stop_all(false);
        }
        std::vector<pollfd> p;
        p.push_back({g_sig_pipe[0], POLLIN, 0});
        for (auto& n : nodes_) {
            if (n->out_open) p.push_back({n->proc.out, POLLIN, 0});
            if (n->err_open) p.push_back({n->proc.err, POLLIN, 0});
        }
        ::poll(p.data(), p.size(), 500);
        drain_sig_pipe();
    }
}

}  // namespace

int launcher_main(int argc, char** argv) {
    LauncherOptions o;
    const int rc = launcher_parse(argc, argv, &o, stdout, stderr);
    // Help or version (1) becomes exit status 0, and a usage error (2) is returned unchanged.
    if (rc == 1) return 0;
    if (rc != 0) return rc;
    Launcher l(o);
    return l.run();
}
