// Runs the node entry in-process with captured streams, a private environment
// and a standard input that is already at its end (so a --stdio run prints
// one status line and tears down).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "node/node.h"

// status starts at -1 and is replaced by node_run's return value; out and err hold everything the
// node wrote to its two streams.
struct NodeRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Puts the program name in front of the arguments and gives the node two memory streams and a
// pipe. The pipe's write end is closed after the input is written, so reads see the input and then
// end of file. env is what the node sees through its getenv hook.
inline NodeRun run_node_inproc(const std::vector<std::string>& args, const NodeServices& svc,
                               const std::map<std::string, std::string>& env = {},
                               const std::string& input = "") {
    std::vector<std::string> owned = args;
    owned.insert(owned.begin(), "vantor-node");
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    char* out_buf = nullptr;
    char* err_buf = nullptr;
    size_t out_len = 0, err_len = 0;
    FILE* out = open_memstream(&out_buf, &out_len);
    FILE* err = open_memstream(&err_buf, &err_len);
    int in_pipe[2];
    if (::pipe(in_pipe) != 0) std::abort();
    if (!input.empty() && ::write(in_pipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        std::abort();
    ::close(in_pipe[1]);

    NodeIo io;
    io.out = out;
    io.err = err;
    io.in_fd = in_pipe[0];
    io.getenv = [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    NodeRun r;
    r.status = node_run(static_cast<int>(owned.size()), argv.data(), svc, io);
    ::close(in_pipe[0]);
    // open_memstream fills out_buf and out_len only on flush or close, so both streams are closed
    // before the text is copied.
    std::fclose(out);
    std::fclose(err);
    r.out.assign(out_buf, out_len);
    r.err.assign(err_buf, err_len);
    std::free(out_buf);
    std::free(err_buf);
    return r;
}

// An empty string means mkdtemp failed.
inline std::string make_temp_dir(const char* tag) {
    std::string tmpl = std::string("/tmp/vantor-") + tag + "-XXXXXX";
    const char* d = ::mkdtemp(tmpl.data());
    return d ? std::string(d) : std::string();
}

inline void remove_tree(const std::string& dir) {
    // Any path not under /tmp/ is left alone, including the empty path from a failed
    // make_temp_dir.
    if (dir.size() < 6 || dir.rfind("/tmp/", 0) != 0) return;
    const std::string cmd = "rm -rf '" + dir + "'";
    [[maybe_unused]] const int rc = std::system(cmd.c_str());
}
