// The node as people and monitoring see it through the front door: a status
// page ("/", "/status") with charts of the last hour, a page per name
// ("/name/<label>") and metrics in the Prometheus text format ("/metrics").
//
// The numbers come from a StatusSource that the node installs: the latest
// sample of its status and a ring of compact points, one a second, from
// which the charts are drawn. Everything here renders from copies; nothing
// reads another thread's live state. The pages carry no script and load
// nothing: styles are inline under a Content-Security-Policy that allows
// only that one style block (the pages share their origin with the JSON
// interface), charts are inline SVG, and every text that a name's owner or
// a peer chose is escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One moment of the node's life.
struct NodeSample {
    int64_t wall_s = 0;
    int64_t start_wall_s = 0;
    // Chain.
    int64_t height = 0;
    int64_t best_height = 0;        // the best height known from peers
    int64_t activation = 0;
    double sync_pct = 0;
    char state[16] = "starting";    // starting, connecting, syncing, ready, stopped
    char sync_basis[16] = "none";   // peers, offline, none
    int namespace_synced = 0;
    int engine_running = 0;
    int pass_active = 0;
    int64_t passes = 0;
    int64_t blocks_connected = 0;
    int64_t reorgs = 0;
    // Peers.
    int peers_in = 0;
    int peers_out = 0;
    int mesh_peers = 0;
    int lazy_peers = 0;
    int peers_known = 0;
    int peers_ours = 0;
    char listen[16] = "pending";
    int listen_port = 0;
    // Zone mesh (a copy the mesh thread published).
    uint64_t mesh_msgs_in = 0, mesh_msgs_out = 0, mesh_bytes_in = 0, mesh_bytes_out = 0;
    uint64_t mesh_admit_new = 0, mesh_admit_dup = 0, mesh_bad_ops = 0, mesh_relay = 0;
    uint64_t mesh_pull_timeout = 0, mesh_in_drop = 0;
    // Zone store and lazy cache.
    int64_t zone_names = -1;        // names the zone store holds data for; -1 unknown
    int lazy = 0;
    int64_t lazy_cached = 0, lazy_loading = 0, lazy_failed = 0, lazy_bytes = 0;
    // Resolver: responses by answer code.
    uint64_t dns_rcode[16] = {};
    // Gateway.
    int64_t gw_minted = 0, gw_relayed = 0, gw_refused = 0;
    // Fast sync.
    int fs_on = 0;
    char fs_state[24] = "";
    int64_t fs_snapshot_height = 0;
    int64_t fs_verified_height = 0;
    int64_t fs_full_sync_height = 0;
    // Process.
    int64_t rss_bytes = 0;
    int64_t open_fds = 0;
    int64_t max_fds = 0;
    double cpu_seconds = 0;
};

// What a chart point keeps of a sample.
struct StatusPoint {
    int64_t wall_s;
    int64_t height;
    int32_t peers;          // chain-port connections in and out
    uint64_t mesh_bytes;    // in + out, cumulative
    uint64_t dns_answers;   // cumulative
};

// Installed by the node; read by the front door's connection threads.
struct StatusSource {
    void* user = nullptr;
    // Copies the latest sample and up to `max` points (oldest first);
    // returns the number of points. 0 and an untouched sample before the
    // first sample.
    size_t (*read)(void* user, NodeSample* latest, StatusPoint* points, size_t max) = nullptr;
    char coin[16] = "";
    char tld[16] = "";
};

constexpr size_t STATUS_RING_POINTS = 3600;   // an hour of seconds
constexpr int STATUS_PAGE_REFRESH_S = 5;

// printf into a std::string of any length.
std::string status_fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));

// Total of the responses by answer code.
uint64_t status_dns_total(const NodeSample& s);

// The metrics exposition (text format 0.0.4).
std::string status_metrics_text(const StatusSource& src, const NodeSample& s);

// The status page body.
std::string status_page_html(const StatusSource& src, const NodeSample& s, const std::vector<StatusPoint>& pts);

// What the name page shows about one name.
struct NamePageRecord {
    std::string host;      // label ("" for the name itself)
    std::string type;      // "A", "TXT", ...
    std::string value;     // presentation form, raw (escaped when rendered)
};
struct NamePageInfo {
    std::string name;               // lower-case label, valid
    bool db = false;                // the index could be read
    bool registered = false;
    std::string owner_hex;
    int owner_type = 0;
    int64_t lease_expiry = 0;
    uint32_t state = 0;             // OWNED, LISTED, OFFERED, RESERVED
    int64_t price = 0;
    std::vector<NamePageRecord> records;
    std::string gateway;            // what the gateway would do, in words
};
std::string status_name_page_html(const StatusSource& src, const NamePageInfo& info);

// A record's data in presentation form (A, AAAA, CNAME, TXT, TLSA; others
// as hex). TXT strings come out as they are, for the caller to escape.
std::string status_record_text(uint16_t type, const uint8_t* rdata, size_t len);
// "A", "TXT", ... or "TYPE<n>".
std::string status_type_name(uint16_t type);

// The Content-Security-Policy of every page.
const std::string& status_page_csp();
// A full HTTP reply carrying an HTML page with the page headers.
std::string status_html_reply(const char* status, const std::string& body);
