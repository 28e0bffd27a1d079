/*
 * Builds NodeOptions in three steps. node_options_init sets the defaults and reads the
 * VANTOR_NODE_* environment, node_scan_options overwrites fields from argv, and
 * node_validate_options checks the result. When the scan runs after init, a flag wins over its
 * matching variable, and within argv the last occurrence of an option wins. Numbers from either
 * source go through node_leading_int and clamp_int, so "12abc" reads as 12 and huge values
 * saturate instead of wrapping. Every rejection prints to err and yields status 2, the usage-error
 * exit.
 */
#include "node/options.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// A null pointer reads as 0. strtoll skips leading spaces, takes an optional sign and stops at the
// first non-digit, so "42x" gives 42 and "x" gives 0.
long long node_leading_int(const char* text) {
    if (!text) return 0;
    return std::strtoll(text, nullptr, 10);  // saturates at LLONG_MIN/LLONG_MAX
}

// Narrows to int by saturating: 5000000000 becomes INT_MAX rather than a wrapped value.
static int clamp_int(long long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// N MiB in bytes, saturating instead of overflowing.
static int64_t mib_to_bytes(long long n) {
    // cap is the largest n whose product with 1048576 still fits in a long long; larger inputs are
    // cut to it, and the same bound holds for negatives. Example: 8 gives 8388608 bytes.
    const long long cap = LLONG_MAX >> 20;
    if (n > cap) n = cap;
    if (n < -cap) n = -cap;
    return static_cast<int64_t>(n) * 1048576;
}

static void set_cache_dir(DnsLazyConf* c, const char* dir) {
    // snprintf cuts an over-long directory to fit and always leaves the array NUL-terminated; a
    // null dir clears it.
    std::snprintf(c->cache_dir, sizeof c->cache_dir, "%s", dir ? dir : "");
}

// Every field is reset first, so a reused NodeOptions keeps nothing from an earlier call. The lazy
// settings then take their defaults before the environment overrides them.
void node_options_init(NodeOptions* o, const NodeGetenv& env) {
    *o = NodeOptions{};
    dns_lazy_conf_default(&o->lazy_conf);
    // Lookups go through the injected env when it is set, otherwise through the process
    // environment. An empty value counts as unset, so VANTOR_NODE_LAZY_TTL= keeps the default.
    auto get = [&](const char* name) -> const char* {
        const char* v = env ? env(name) : std::getenv(name);
        return (v && *v) ? v : nullptr;
    };
    DnsLazyConf& c = o->lazy_conf;
    // Only a value starting with '1' turns lazy on; any other non-empty value, such as "0" or
    // "true", sets it off.
    if (const char* v = get("VANTOR_NODE_LAZY")) o->lazy = v[0] == '1';
    if (const char* v = get("VANTOR_NODE_LAZY_MAX_NAMES")) c.max_names = clamp_int(node_leading_int(v));
    // The variable is in MiB; mib_to_bytes converts it to bytes without overflow.
    if (const char* v = get("VANTOR_NODE_LAZY_MAX_MB")) c.max_bytes = mib_to_bytes(node_leading_int(v));
    if (const char* v = get("VANTOR_NODE_LAZY_TTL")) c.ttl_s = clamp_int(node_leading_int(v));
    if (const char* v = get("VANTOR_NODE_LAZY_EMPTY_TTL")) c.empty_ttl_s = clamp_int(node_leading_int(v));
    if (const char* v = get("VANTOR_NODE_LAZY_MAX_STALE")) c.max_stale_s = clamp_int(node_leading_int(v));
    if (const char* v = get("VANTOR_NODE_LAZY_WAIT_MS")) c.wait_ms = clamp_int(node_leading_int(v));
    if (const char* v = get("VANTOR_NODE_LAZY_CACHE_DIR")) set_cache_dir(&c, v);
    // has_ibd_batch records that a batch was given at all, so an explicit 0 stays distinguishable
    // from no setting.
    if (const char* v = get("VANTOR_NODE_IBD_BATCH")) {
        o->has_ibd_batch = true;
        o->ibd_batch = clamp_int(node_leading_int(v));
    }
}

bool node_parse_port(const char* text, int* port) {
    if (!text || !*text) return false;
    long v = 0;
    // Only digits are accepted, with no sign or spaces. Leading zeros are fine, so "0080" is 80.
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        // The limit is checked after each digit, so a long digit string is refused before v can
        // overflow.
        if (v > 65535) return false;
    }
    // A value of all zeros gives 0, which is refused here; port 0 is spelled --no-listen.
    if (v < 1) return false;
    *port = static_cast<int>(v);
    return true;
}

bool node_seeds_valid(const std::string& seeds) {
    if (seeds.empty() || seeds.size() > 255) return false;
    // Every character must be a letter, a digit or one of .-:,[]_; the brackets and colons admit
    // literals such as [::1].
    for (unsigned char ch : seeds) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                  std::strchr(".-:,[]_", ch) != nullptr;
        // The explicit ch == 0 test is needed because strchr finds the terminator when given NUL,
        // which would otherwise let a NUL embedded in the std::string pass.
        if (!ok || ch == 0) return false;
    }
    return true;
}

void node_print_usage(FILE* err) {
    std::fputs(
        "usage: vantor-node --data <dir> --only tbk|doge [--ephemeral-ports] [--zell-api] [--stdio] "
        "[--seeds host[:port],...]\n"
        "       [--listen-port N | --no-listen] [--snapshot <dir> [--snapshot-sha256 <hex>]]\n"
        "       [--snapshot-url http://host[:port]/dl/snapshots/<coin> [--snapshot-pubkey <ed25519 b64|hex>]\n"
        "        [--snapshot-ca <CA file for https:// without a pinned key>]]\n"
        "       [--snapshot-verify] [--snapshot-status]  (fast-sync; all opt-in)\n"
        "       [--ibd-batch N (or env VANTOR_NODE_IBD_BATCH; 1..500 blocks per initial-download commit, 0 = "
        "off)]\n"
        "       [--lazy (or env VANTOR_NODE_LAZY=1) [--lazy-max-names N] [--lazy-max-mb N]\n"
        "        [--lazy-ttl S] [--lazy-empty-ttl S] [--lazy-max-stale S] [--lazy-wait-ms MS]\n"
        "        [--lazy-cache-dir DIR]]  (env VANTOR_NODE_LAZY_{MAX_NAMES,MAX_MB,TTL,EMPTY_TTL,\n"
        "        MAX_STALE,WAIT_MS,CACHE_DIR}; flags win)\n",
        err);
}

void node_print_help(FILE* out) {
    std::fputs(
        "Usage: vantor-node --data DIR --only tbk|doge [OPTION]...\n"
        "Follow a coin's chain, keep its name registry, and serve the names under the\n"
        "coin's top-level domain to the browser on this machine: a loopback DNS\n"
        "resolver, a TLS gateway that relays only to origins presenting the key their\n"
        "owner pinned, and a proxy front door. Zone data spreads between nodes over the\n"
        "coin's peer-to-peer port. Everything but that port listens on 127.0.0.1.\n"
        "\n"
        "Options:\n"
        "  --data DIR              base directory; the node keeps everything in DIR/COIN\n"
        "  --only tbk|doge         the coin served (one coin per process)\n"
        "  --seeds HOST[:PORT],... chain and mesh peers to dial first\n"
        "  --listen-port N         chain port to accept peers on (1..65535)\n"
        "  --no-listen             accept no peers on the chain port\n"
        "  --ephemeral-ports       pick free loopback ports instead of the fixed ones\n"
        "  --zell-api              pass TLS through: the browser checks pins itself\n"
        "  --stdio                 print JSON status lines; read commands on stdin\n"
        "  --ibd-batch N           blocks per initial-download commit (0 = off)\n"
        "  --snapshot DIR          start from a local snapshot\n"
        "  --snapshot-sha256 HEX   expected digest of that snapshot\n"
        "  --snapshot-url URL      signed snapshot index to start from\n"
        "  --snapshot-pubkey KEY   Ed25519 key of the index (base64 or hex)\n"
        "  --snapshot-ca FILE      trust anchors for an https snapshot server\n"
        "  --snapshot-verify       confirm a snapshot by an independent full sync\n"
        "  --snapshot-status       report fast-sync state\n"
        "  --lazy                  fetch a name's zone from peers on first use\n"
        "  --lazy-max-names N      lazy cache: most names held (2048)\n"
        "  --lazy-max-mb N         lazy cache: most MiB held (8)\n"
        "  --lazy-ttl S            lazy cache: entry lifetime (300)\n"
        "  --lazy-empty-ttl S      lazy cache: lifetime of an empty answer (60)\n"
        "  --lazy-max-stale S      lazy cache: longest use of a stale entry (86400)\n"
        "  --lazy-wait-ms MS       lazy cache: longest wait for a fetch (3000)\n"
        "  --lazy-cache-dir DIR    lazy cache directory\n"
        "  --help                  show this help and exit\n"
        "  --version               show the version and exit\n"
        "\n"
        "Ports (tbk / doge): DNS 15353 / 25353, TLS gateway 8443 / 18443, front door\n"
        "8444 / 18444, all on 127.0.0.1 (and 53 and 443 when free).\n"
        "\n"
        "Front door (http://127.0.0.1:8444/ for tbk): /proxy.pac for the browser,\n"
        "the status page at / and /status, a page per name at /name/LABEL, and\n"
        "metrics in the Prometheus text format at /metrics. They answer only requests\n"
        "whose Host names this machine.\n"
        "\n"
        "Environment:\n"
        "  VANTOR_NODE_LAZY=1, VANTOR_NODE_LAZY_*   the lazy cache options\n"
        "  VANTOR_NODE_IBD_BATCH                    as --ibd-batch\n"
        "  VANTOR_NODE_SYNC_GRACE_S                 grace period of an offline node (15)\n"
        "  VANTOR_NODE_CHAIN                        follow a development chain instead\n"
        "\n"
        "Files: DIR/COIN/COIN.db (index), DIR/COIN/dns-COIN.db (zone store),\n"
        "DIR/COIN/dns-COIN.conf (mesh settings), the local root certificate and key.\n"
        "\n"
        "Exit status: 0 after a normal stop (SIGINT, SIGTERM, or the end of standard\n"
        "input with --stdio), 1 when a service cannot start, 2 for usage errors.\n",
        out);
}

void node_print_two_engines(FILE* err) {
    // Every line names process-wide state of the indexer, chain-port server,
    // mempool, ban list and digest: one process can only ever serve one coin.
    std::fputs(
        "vantor-node: two engines in one process are blocked by indexer globals:\n"
        "  idx_sync_stop\n"
        "  g_self_nonce\n"
        "  g_self_ip\n"
        "  s_parity\n"
        "  g_serve_mesh\n"
        "  g_conns\n"
        "  g_crawl\n"
        "  idx_self_seed\n"
        "  idx_sync_agent\n"
        "  idx_sync_peer_height\n"
        "  idx_sync_peer_agent\n"
        "  idx_sync_peer_services\n"
        "  idx_serve_stage_seq\n"
        "  mempool g_mu g_tbucket g_pbucket g_count g_bytes g_seen g_seen_head g_seen_n\n"
        "  net_policy g_ban g_nban\n"
        "  digest g_s\n"
        "Pass --only tbk or --only doge.\n",
        err);
}

int node_scan_options(int argc, char** argv, NodeOptions* o, FILE* err) {
    DnsLazyConf& c = o->lazy_conf;
    // Each argument is either a bare flag, handled first with continue, or a valued option. A
    // valued option consumes the next argument whatever it looks like, so "--data --stdio" takes
    // "--stdio" as the directory.
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        auto is = [&](const char* name) { return std::strcmp(a, name) == 0; };

        // Flags.
        if (is("--ephemeral-ports")) { o->ephemeral_ports = true; continue; }
        if (is("--zell-api")) { o->zell_api = true; continue; }
        if (is("--stdio")) { o->stdio = true; continue; }
        // --no-listen and --listen-port both write listen_port, so whichever comes last decides.
        if (is("--no-listen")) { o->listen_port = 0; continue; }
        if (is("--snapshot-verify")) { o->snapshot_verify = true; continue; }
        if (is("--snapshot-status")) { o->snapshot_status = true; continue; }
        if (is("--lazy")) { o->lazy = true; continue; }
        if (is("--help")) { o->help = true; continue; }
        if (is("--version")) { o->version = true; continue; }

        static const char* const kValued[] = {
            "--data", "--only", "--seeds", "--listen-port", "--ibd-batch", "--snapshot", "--snapshot-sha256",
            "--snapshot-url", "--snapshot-pubkey", "--snapshot-ca", "--lazy-max-names", "--lazy-max-mb", "--lazy-ttl",
            "--lazy-empty-ttl", "--lazy-max-stale", "--lazy-wait-ms", "--lazy-cache-dir"};
        bool valued = false;
        for (const char* name : kValued) valued = valued || is(name);
        // An unknown argument, or a valued option at the end of argv with nothing after it, stops
        // the scan with the usage text and status 2. Fields already set stay in o.
        if (!valued || i + 1 >= argc) {
            node_print_usage(err);
            return 2;
        }
        // ++i consumes the value, so the loop's own increment then moves on to the next option.
        const char* v = argv[++i];

        if (is("--data")) o->data = v;
        else if (is("--only")) { o->has_only = true; o->only = v; }
        else if (is("--seeds")) { o->has_seeds = true; o->seeds = v; }
        else if (is("--listen-port")) {
            int port = 0;
            // The port must be the whole string: "80x", "0" and "70000" are all refused here
            // rather than read leniently like the numeric options.
            if (!node_parse_port(v, &port)) {
                std::fputs("vantor-node: --listen-port must be 1..65535 (use --no-listen to disable)\n", err);
                return 2;
            }
            o->listen_port = port;
        }
        else if (is("--ibd-batch")) { o->has_ibd_batch = true; o->ibd_batch = clamp_int(node_leading_int(v)); }
        else if (is("--snapshot")) o->snapshot = v;
        else if (is("--snapshot-sha256")) o->snapshot_sha256 = v;
        else if (is("--snapshot-url")) o->snapshot_url = v;
        else if (is("--snapshot-pubkey")) {
            // An empty key would read as "no key pinned" and quietly accept
            // unsigned indexes: a mistyped variable must not do that.
            if (!*v) {
                std::fputs("vantor-node: --snapshot-pubkey needs a key (omit the option for no key)\n", err);
                return 2;
            }
            o->snapshot_pubkey = v;
        }
        else if (is("--snapshot-ca")) o->snapshot_ca = v;
        else if (is("--lazy-max-names")) c.max_names = clamp_int(node_leading_int(v));
        else if (is("--lazy-max-mb")) c.max_bytes = mib_to_bytes(node_leading_int(v));
        else if (is("--lazy-ttl")) c.ttl_s = clamp_int(node_leading_int(v));
        else if (is("--lazy-empty-ttl")) c.empty_ttl_s = clamp_int(node_leading_int(v));
        else if (is("--lazy-max-stale")) c.max_stale_s = clamp_int(node_leading_int(v));
        else if (is("--lazy-wait-ms")) c.wait_ms = clamp_int(node_leading_int(v));
        else if (is("--lazy-cache-dir")) set_cache_dir(&c, v);
    }
    // A return of 0 only means every argument parsed; a missing --data or --only is caught by
    // node_validate_options.
    return 0;
}

int node_validate_options(const NodeOptions& o, FILE* err) {
    // The checks run in a fixed order and stop at the first failure, so a call with neither --data
    // nor --only reports only the missing --data.
    if (o.data.empty()) {
        std::fputs("vantor-node: --data is required (this process never uses ~/.orbalt)\n", err);
        return 2;
    }
    if (!o.has_only) {
        // A missing --only prints the list of process-wide globals that keep one process to one
        // coin, instead of a one-line message.
        node_print_two_engines(err);
        return 2;
    }
    if (o.only != "tbk" && o.only != "doge") {
        std::fputs("vantor-node: --only must be tbk or doge\n", err);
        return 2;
    }
    // Seeds are checked only when given; leaving out --seeds passes.
    if (o.has_seeds && !node_seeds_valid(o.seeds)) {
        std::fputs("vantor-node: --seeds must be a comma list of host[:port] (max 255 chars)\n", err);
        return 2;
    }
    return 0;
}
