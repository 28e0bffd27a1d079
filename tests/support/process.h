// Runs a program as a child with pipes on its standard streams, for tests that
// need the real process: read its output line by line with a time limit, write
// to its input, signal it and collect its exit status. The child is killed and
// reaped when the object goes away.
#pragma once

#include <string>
#include <vector>

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // args[0] is the program's name. env: "NAME=value" to set, "NAME" to
    // remove. False when the program cannot be started.
    bool start(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});

    // Next line of standard output (without the newline); false on timeout or
    // end of output.
    bool read_line(std::string* line, int timeout_ms);
    // Waits until standard error holds text; false on timeout.
    bool wait_stderr(const std::string& text, int timeout_ms);

    bool write_stdin(const std::string& data);
    void close_stdin();
    bool signal(int sig);

    // Waits for the child to end, collecting its remaining output. False on
    // timeout. status: exit code, or 128 + signal number.
    bool wait(int timeout_ms, int* status);

    const std::string& stderr_text() const { return err_; }
    const std::string& stdout_rest() const { return out_; }
    long pid() const { return pid_; }

private:
    // Moves available output into the buffers, waiting at most timeout_ms.
    void pump(int timeout_ms);

    long pid_ = -1;
    bool exited_ = false;
    int in_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

// The first sanitizer report in a process's standard error (from the line
// it starts on), or "" when there is none.
std::string sanitizer_report(const std::string& text);
// Fails on a sanitizer report in `text`, the standard error (or log) of
// `whose`: inside a test (or a suite's fixture) the test fails; elsewhere
// the report is printed and counted. ChildProcess checks what its child
// wrote when it goes; callers check log files themselves.
void check_sanitizer_report(const std::string& text, const std::string& whose);
// The launcher writes its node's standard error to <data>/vantor-node-<coin>.log:
// checks every such log in `data_dir` as above.
void check_node_logs(const std::string& data_dir);
// Reports counted so far by check_sanitizer_report in this process: a
// program that runs nodes outside a test fails when this is not 0.
int child_sanitizer_reports();

struct ProgramResult {
    bool finished = false;
    int status = -1;
    std::string out;
    std::string err;
};

// Full path of an installed program (the PATH, then the system's bin and
// sbin directories), or "" when it is not installed.
std::string find_program(const char* name);

// A loopback TCP port nothing listens on: bound, then released. For a
// listener another process opens, or for a dial that must be refused.
uint16_t unused_loopback_port();

// A process's resident memory in KiB (VmRSS of /proc), -1 when unreadable.
long process_rss_kib(long pid);

// A blocking TCP connection to 127.0.0.1:port; -1 when refused.
int loopback_connect(int port);
// A file's whole content ("" when it cannot be read).
std::string read_file(const std::string& path);
// Everything a connection still sends, until it closes or fails.
std::string read_to_end(int fd);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. `path` is empty when it could not
// be made.
struct ScratchDir {
    std::string path;
    explicit ScratchDir(const char* tag);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

// Runs a program to completion with an empty, closed standard input.
ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}, int timeout_ms = 20000);
