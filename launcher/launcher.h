// vantor: the browser launcher. It starts one vantor-node per chosen coin
// with a data directory, reads their ready and status lines, prepares a
// browser profile inside that data directory whose own NSS certificate store
// trusts each node's local root, starts Chromium with that profile and the
// node's proxy auto-configuration, shows sync and namespace state on
// standard error while the browser runs, and stops the nodes when the
// browser ends or on SIGINT/SIGTERM.
//
// The user's own browser profile and the system's trust store are never
// touched: the browser runs with HOME pointing into the data directory, so
// the NSS database it opens is the one prepared there.
//
// Exit status: the nodes' (0 after a normal stop); 1 when something could
// not start or a node ended while the browser ran; 2 for usage errors.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct LauncherOptions {
    std::string data;                 // --data, required
    std::vector<std::string> coins;   // --coin tbk|doge|both (default tbk)
    std::string seeds;                // --seeds for every node ("" = the nodes' defaults)
    std::string seeds_tbk, seeds_doge;  // --seeds tbk=... / doge=...
    std::string browser;              // --browser; "" = search the PATH
    std::string node;                 // --node; "" = beside this program, then the PATH
    bool headless = false;
    std::string shot_url, shot_file;  // --screenshot URL FILE
    bool ephemeral_ports = false;     // --ephemeral-ports, passed to the nodes
    int sync_wait_s = 120;            // --sync-wait: longest wait for the namespace before a screenshot
    // --allow-root-browser: as root, Chromium runs only without its sandbox;
    // that needs this explicit word (for a browser confined some other way).
    bool allow_root_browser = false;
    std::string open_url;             // a page to open (last argument)
};

// 0 when the options are usable, 1 when help or the version was asked for
// (printed to out),
// 2 for a usage error (the reason and the usage are printed to err).
int launcher_parse(int argc, char** argv, LauncherOptions* o, FILE* out, FILE* err);

// The program: parses, runs, returns the exit status.
int launcher_main(int argc, char** argv);

// ---- pieces with no side effects, for the program and its tests --------------

// What a node's ready line says.
struct NodeReady {
    std::string coin, tld;
    int dns = 0, proxy = 0, pac = 0;
};
bool launcher_parse_ready(const std::string& line, NodeReady* r);

// What the progress display takes from a node's status line.
struct NodeProgress {
    std::string coin, state, basis;
    long long height = 0, best = 0;   // best: the best height known from peers
    double pct = 0;
    bool ns_synced = false;
    int peers_in = 0, peers_out = 0;
};
bool launcher_parse_status(const std::string& line, NodeProgress* p);

// One line for all nodes, e.g.
// "tbk: syncing 120/500 (24.0%) · namespace not synced · peers 0 in, 1 out".
std::string launcher_progress_text(const std::vector<NodeProgress>& nodes);

// The proxy auto-configuration the browser is given, built here from the
// ports the nodes say they hold (never fetched from a port that anyone on
// the machine could have taken): a data: URL whose script sends each node's
// domain to its front door, or, when the tbk node's front door serves both
// domains (fixed ports), both to that one. "" with the reason when a front
// door or gateway the browser needs is not up (port 0).
std::string launcher_pac_url(const std::vector<NodeReady>& nodes, bool combined, std::string* why);

// Chromium's command line (without the program itself).
std::vector<std::string> launcher_browser_args(const LauncherOptions& o, const std::string& profile_dir,
                                               const std::string& pac_url, bool as_root);

// File name of a coin's local root certificate inside <data>/<coin>/.
std::string launcher_root_cert_name(const std::string& coin);

// Outside text made safe for a terminal: bytes below 0x20, DEL, and bytes
// that are not UTF-8 (or encode a C1 control) are written as \xNN.
std::string launcher_escape(const std::string& text);

// The data directory must be this user's alone: created 0700 when missing;
// refused (false, with the reason) when it is not a directory, belongs to
// another user, or others may write to it.
bool launcher_private_dir(const std::string& dir, std::string* why);

// The node's root certificate before it becomes a trusted CA in the
// browser's store: exactly one certificate, with a critical name-constraints
// extension that permits only the names under `tld` and excludes every IPv4
// and IPv6 address. False with the reason otherwise.
bool launcher_root_is_constrained(const std::string& pem, const std::string& tld, std::string* why);
