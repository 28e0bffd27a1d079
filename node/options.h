// Command line and environment of vantor-node.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "node/lazy_conf.h"

using NodeGetenv = std::function<const char*(const char*)>;

struct NodeOptions {
    std::string data;            // --data; empty when missing
    bool has_only = false;
    std::string only;            // --only
    bool ephemeral_ports = false;
    bool zell_api = false;
    bool stdio = false;
    bool has_seeds = false;
    std::string seeds;
    int listen_port = -1;        // -1 not given, 0 --no-listen, else the port
    bool has_ibd_batch = false;
    int ibd_batch = 0;
    std::string snapshot;        // empty when not given
    std::string snapshot_sha256;
    std::string snapshot_url;
    std::string snapshot_pubkey;
    // Trust anchors for an https:// snapshot server when no key is pinned
    // (empty: the system store).
    std::string snapshot_ca;
    bool snapshot_verify = false;
    bool snapshot_status = false;
    bool lazy = false;
    bool help = false;      // --help: the help text on standard output, status 0
    bool version = false;   // --version
    DnsLazyConf lazy_conf{};
};

// Defaults, then the environment (VANTOR_NODE_LAZY*, VANTOR_NODE_IBD_BATCH).
void node_options_init(NodeOptions* o, const NodeGetenv& env);

// Scans argv[1..]; 0 when fine, else prints the reason to err and returns 2.
int node_scan_options(int argc, char** argv, NodeOptions* o, FILE* err);

// Required options and seed syntax; 0 when fine, else prints the reason and
// returns 2.
int node_validate_options(const NodeOptions& o, FILE* err);

// A seed list: 1..255 characters from letters, digits and ".-:,[]_".
bool node_seeds_valid(const std::string& seeds);

// A whole-string decimal port 1..65535.
bool node_parse_port(const char* text, int* port);

// Leading decimal integer as C's atoi reads it; no digits read as 0, values
// beyond the type saturate.
long long node_leading_int(const char* text);

void node_print_usage(FILE* err);
// The full help (--help): usage, options, environment, files and what the
// front door serves. For people and for generated manual pages.
void node_print_help(FILE* out);
void node_print_two_engines(FILE* err);
