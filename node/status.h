// The node's JSON lines: the ready event, the periodic status line and the
// commands read from standard input. Everything here is pure (no clocks, no
// I/O): callers pass the current monotonic time so that the emission rules can
// be driven step by step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "node/lazy_conf.h"
#include "platform/app_instance.h"
#include "serve/conn_snapshot.h"

// What the chain engine reports to the status cycle.
struct EngineStatus {
    int64_t height;              // the index's synced height
    int64_t activation;          // the index's activation height
    uint64_t rate;               // oracle rate for the next block
    uint64_t year_price;         // 13 x rate
    int64_t fee;                 // fee quote
    int32_t running;             // sync thread runs
    int32_t pass_active;         // a sync pass runs
    int32_t last_result;         // status of the last pass
    int64_t passes;              // completed passes
    int64_t peer_height;         // peer height of the running pass, else 0
    int64_t projected_height;    // -1 when unknown
    int64_t best_peer_height;    // best peer height noted so far
    // The height the last pass that reached a peer caught up to, when that
    // peer stated no more; 0 when no such pass, or a later one failed or fell
    // short. Between passes this is what the node knows of the chain's tip
    // when no live connection states a greater height.
    int64_t caught_up_height;
};

// The gateway's counters as far as the status line needs them.
struct WebproxyStatus {
    int running;
    int port;
    int tls_ready;
    int64_t minted;
    int64_t relayed;
    int64_t refused;
};

// Everything one status cycle reads from the services.
struct StatusInputs {
    const char* coin = "";
    const char* coin_dir = "";   // raw; escaped when rendered
    EngineStatus eng{};
    WebproxyStatus web{};
    int peers_known = 0;
    int peers_ours = 0;
    int listen_state = 0;
    int listen_port = 0;
    int listen_errno = 0;
    std::vector<ConnSnapshot> conns;   // at most 64
    int64_t serve_best_height = 0;
    int lazy = 0;
    DnsLazyStats lazy_stats{};
    bool fs_on = false;
    std::string fs_fragment;           // rendered by the fast-sync controller
    bool fs_blocks_synced = true;
};

// Offline clock of namespace_synced: when the node has no peers to compare
// with, it trusts its own index only after a grace period.
struct NsSyncClock {
    bool offline = false;
    int64_t offline_since_ms = 0;
};

struct NsSyncResult {
    bool synced;
    const char* basis;   // "peers", "offline" or "none"
};

// Escapes text for a JSON string: '"' and '\' get a backslash, bytes below
// 0x20 become spaces. A character is added only while the output length plus 3
// stays within limit.
std::string node_json_escape(const char* in, size_t limit);

// 1 "ok", 2 "bind_failed", 3 "off", anything else "pending".
const char* node_listen_word(int state);

// The best known peer height K: the running pass's peer height, the
// greatest height a live connection stated, or the height the last pass
// caught up to, whichever is greatest.
int64_t node_known_height(const StatusInputs& in);

// State word and sync percentage from height H and the best known peer height K.
const char* node_sync_state(const EngineStatus& e, int64_t k, double* pct);

// namespace_synced and its basis. now_ms and start_ms are monotonic times;
// grace_s is the offline grace period.
NsSyncResult node_namespace_synced(NsSyncClock* clock, const StatusInputs& in, int64_t now_ms,
                                   int64_t start_ms, int grace_s);

// The grace period from VANTOR_NODE_SYNC_GRACE_S's value (null or empty: 15),
// clamped to 0..600.
int node_sync_grace_from(const char* value);

// Renders one status line (without the newline).
std::string node_status_line(const StatusInputs& in, const NsSyncResult& ns);

// Renders the ready line (without the newline).
std::string node_ready_line(const AppInstance& row, int zell_api);

// Decides which status lines reach standard output. offer() returns the line
// to print, or nothing.
class StatusEmitter {
public:
    std::optional<std::string> offer(const std::string& line, int64_t now_ms);
    // The next offered line is printed whatever it holds (after a "status"
    // command).
    void force() { forced_ = true; }

private:
    bool printed_any_ = false;
    bool forced_ = false;
    std::string last_;
    int64_t last_print_ms_ = 0;
    int64_t last_change_ms_ = 0;
};

// Splits standard input into lines in a 512-byte buffer and counts the
// "status" commands among them. A partial line longer than 510 bytes is
// dropped.
class StdinLines {
public:
    static constexpr size_t kBuf = 512;
    // Feeds bytes as they were read; returns how many complete lines asked
    // for a status line.
    int feed(const char* data, size_t n);
    size_t pending() const { return len_; }

private:
    char buf_[kBuf] = {};
    size_t len_ = 0;
};
