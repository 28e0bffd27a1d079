// vantor-node's entry: options, start-up, the status cycle and teardown.
#pragma once

#include <cstdio>
#include <functional>

#include "node/services.h"

// Where the entry reads and writes. Tests run the entry in-process with their
// own streams and environment.
struct NodeIo {
    FILE* out = stdout;   // JSON lines only
    FILE* err = stderr;   // diagnostics
    int in_fd = 0;        // commands (with --stdio)
    // Environment lookup; empty uses the process environment.
    std::function<const char*(const char*)> getenv;
};

// The program: node_run with this build's services and the process's streams.
int node_main(int argc, char** argv);

// Runs the node and returns its exit status (0 normal teardown, 1 start
// failure, 2 usage or configuration error). Only the teardown watchdog ends
// the process from inside.
int node_run(int argc, char** argv, const NodeServices& svc, const NodeIo& io);

// What SIGINT and SIGTERM do: clear the run flag.
void node_request_stop();

// Searches a loopback port free for both TCP and UDP (up to 50 attempts).
// Returns the port, or 0.
int node_find_loopback_port();

// Creates <data>/<coin> with its parents into coin_dir (512 bytes). 0 on
// success; -1 with errno set.
int node_make_coin_dir(const char* data, const char* coin, char* coin_dir, size_t size);
