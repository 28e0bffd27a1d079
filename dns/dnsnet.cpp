/*
 * Runs one process-wide DNS plane at a time: an optional mesh thread from a registered entry
 * point, and a resolver started with res_start. Setters store paths, hooks and switches in globals
 * before startup. dnsnet_start_inst rebuilds g_set from the instance, derives file paths beside
 * the index database, writes the config file on first run, reads it, and applies environment
 * overrides; dnsnet_start then launches the threads. g_mu serialises start, stop and the running
 * checks. dnsnet_use_chain_db must have been given a path first, or dnsnet_start_inst does
 * nothing.
 */
#include "dns/dnsnet.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "chain/coins.h"
#include "dns/zone_store.h"
#include "indexer/net.h"
#include "platform/platform.h"

namespace {

// Bootstrap hosts of the maker's network used when an instance brings no
// seeds. Placeholders: names under .invalid never resolve.
const char kDefaultSeeds[] = "seed1.tobr.invalid,seed2.tobr.invalid";

// g_running is changed only while this is held, and so is g_set during dnsnet_start_inst.
std::mutex g_mu;  // start and stop
DnsnetSettings g_set{};
char g_chain_path[600];
char g_lazy_dir[512];
const DnsLazyHooks* g_lazy = nullptr;
int g_lazy_wait_ms = 0;
DnsnetMeshMain g_mesh_main = nullptr;
// Handed to the resolver as its extra port; 53 is the standard DNS port.
int g_extra_port = 53;
bool g_steer = true;

bool g_running = false;
// The mesh thread receives its address; setting it asks that thread to return, and it is then
// joined.
std::atomic<bool> g_stop{false};
std::thread g_mesh;
ResThread* g_res = nullptr;

// Bounded copy; an empty or null source takes the fallback.
void copy(char* dst, size_t size, const char* src, const char* fallback = "") {
    const char* s = src && *src ? src : fallback;
    size_t n = std::strlen(s);
    if (n >= size) n = size - 1;
    std::memcpy(dst, s, n);
    dst[n] = 0;
}

// An empty variable counts as unset, so it never overrides a setting.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// A whole decimal number 0..65535; false for anything else.
bool parse_port(const char* s, int* out) {
    if (s == nullptr || *s == 0) return false;
    long v = 0;
    for (const char* p = s; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        if (v > 65535) return false;
    }
    *out = static_cast<int>(v);
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Strips leading spaces and tabs, and trailing spaces, tabs, CR and LF.
char* trim_line(char* s) {
    while (is_blank(*s)) s++;
    size_t n = std::strlen(s);
    while (n && (is_blank(s[n - 1]) || s[n - 1] == '\r' || s[n - 1] == '\n')) s[--n] = 0;
    return s;
}

char* trim_blank(char* s) {
    while (is_blank(*s)) s++;
    size_t n = std::strlen(s);
    while (n && is_blank(s[n - 1])) s[--n] = 0;
    return s;
}

void write_conf(const DnsnetSettings* s) {
    // Exclusive create: an existing file (perhaps edited) is never rewritten.
    const int fd = ::open(s->conf_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Failure is silent; read_conf then reads whatever file exists, or none.
    if (fd < 0) return;
    FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) {
        ::close(fd);
        return;
    }
    std::fprintf(f,
                 "# %s \xE2\x80\x94 the dns plane (zone records over the chain wire)\n"
                 "# Firehose mirror by construction: bounded at 8 KB of held records per\n"
                 "# name (edits replace, deletes tombstone, records live until the name's\n"
                 "# lease lapses \xE2\x80\x94 no store TTL). Peers come from the chain crawl's\n"
                 "# \"%s\" set; add `peer=host:port` to pin a direct one.\n"
                 "#\n"
                 "# The node listens on the coin's chain port by default, so a crawling\n"
                 "# peer discovers it \xE2\x80\x94 reaching it is up to you (port-forward / DMZ the\n"
                 "# port). Set `listen=0` for dial-only (NAT'd, outbound gossip only),\n"
                 "# or `listen=<port>` to override.\n"
                 "#\n"
                 "# local resolver port (scoped to %s; point /etc/resolver/%s here)\n"
                 "dns_port=%d\n",
                 s->net_name, s->mesh_prefix, s->tld_dot, s->tld,
                 s->dns_port > 0 ? s->dns_port : DNSNET_DNS_PORT_DEFAULT);
    std::fclose(f);
}

void read_conf(DnsnetSettings* s) {
    FILE* f = std::fopen(s->conf_path, "r");
    if (f == nullptr) return;
    // The two spare bytes hold the newline and terminator of a line of full length.
    char buf[DNSNET_CONF_LINE_MAX + 2];
    while (std::fgets(buf, sizeof buf, f)) {
        // A line longer than the limit is cut there; its rest is skipped.
        if (std::strchr(buf, '\n') == nullptr && !std::feof(f)) {
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
        }
        buf[DNSNET_CONF_LINE_MAX] = 0;
        char* line = trim_line(buf);
        if (*line == 0 || *line == '#') continue;
        char* eq = std::strchr(line, '=');
        if (eq == nullptr) continue;
        *eq = 0;
        const char* key = trim_blank(line);
        const char* val = trim_blank(eq + 1);
        int port;
        // Unknown keys and unparsable ports are ignored. For listen and dns_port the last valid
        // line wins, while peer lines accumulate through dnsnet_peer_add.
        if (std::strcmp(key, "peer") == 0)
            dnsnet_peer_add(s, val);
        else if (std::strcmp(key, "listen") == 0 && parse_port(val, &port))
            s->listen_port = port;
        else if (std::strcmp(key, "dns_port") == 0 && parse_port(val, &port))
            s->dns_port = port;
    }
    std::fclose(f);
}

void join_mesh() {
    if (g_mesh.joinable()) g_mesh.join();
}

}  // namespace

const DnsnetSettings* dnsnet_settings() { return &g_set; }

void dnsnet_use_chain_db(const char* path) { copy(g_chain_path, sizeof g_chain_path, path); }
void dnsnet_set_lazy_cache_dir(const char* dir) { copy(g_lazy_dir, sizeof g_lazy_dir, dir); }

void dnsnet_set_lazy(const DnsLazyHooks* hooks, int wait_ms) {
    // Only the pointer is kept, so the hooks must outlive any plane that reads them.
    g_lazy = hooks;
    g_lazy_wait_ms = wait_ms;
}

void dnsnet_set_mesh_main(DnsnetMeshMain fn) { g_mesh_main = fn; }
void dnsnet_set_extra_port(int port) { g_extra_port = port; }
void dnsnet_set_steering(bool on) { g_steer = on; }

bool dnsnet_peer_add(DnsnetSettings* s, const char* text) {
    if (s->npeers >= DNSNET_PEERS_MAX || text == nullptr) return false;
    // The host is what comes before the last colon: "node.example:8333" gives host node.example
    // and port 8333. An empty host, port 0, an exact host-and-port duplicate, or a full table is
    // refused.
    const char* colon = std::strrchr(text, ':');
    if (colon == nullptr || colon == text) return false;
    const size_t hl = static_cast<size_t>(colon - text);
    if (hl >= DNSNET_PEER_HOST_MAX) return false;
    // Ports beyond 16 bits are refused rather than wrapped onto another port.
    int port;
    if (!parse_port(colon + 1, &port) || port == 0) return false;
    for (int i = 0; i < s->npeers; i++)
        if (s->peers[i].port == port && std::strlen(s->peers[i].host) == hl &&
            std::memcmp(s->peers[i].host, text, hl) == 0)
            return false;
    DnsnetPeer& p = s->peers[s->npeers++];
    std::memcpy(p.host, text, hl);
    p.host[hl] = 0;
    p.port = static_cast<uint16_t>(port);
    return true;
}

void dnsnet_boot(DnsnetSettings* s) {
    // Everything lives beside the index database.
    const char* slash = std::strrchr(s->chain_path, '/');
    // "/var/db/x.db" gives /var/db, "/x.db" gives /, and a bare "x.db" gives the current
    // directory.
    if (slash == nullptr)
        copy(s->dir, sizeof s->dir, ".");
    else if (slash == s->chain_path)
        copy(s->dir, sizeof s->dir, "/");
    else
        std::snprintf(s->dir, sizeof s->dir, "%.*s", static_cast<int>(slash - s->chain_path), s->chain_path);
    // The store goes in the lazy cache directory only when the lazy hooks report enabled and a
    // directory was set; otherwise it sits beside the index database.
    const bool lazy = g_lazy && g_lazy->enabled && g_lazy->enabled(g_lazy->ctx) != 0;
    if (lazy && s->lazy_cache_dir[0]) {
        platform_mkdir_p(s->lazy_cache_dir, 0755);
        std::snprintf(s->store_path, sizeof s->store_path, "%s/lazy-zones-%s.db", s->lazy_cache_dir, s->coin);
    } else {
        std::snprintf(s->store_path, sizeof s->store_path, "%s/dns-%s.db", s->dir, s->coin);
    }
    std::snprintf(s->conf_path, sizeof s->conf_path, "%s/dns-%s.conf", s->dir, s->coin);

    // Writing before reading lets a first run create the file and read it at once. The environment
    // is applied afterwards, so it overrides the file.
    write_conf(s);
    read_conf(s);

    int port;
    if (const char* v = env("ORBALT_DNS_PEER")) {
        // A peer from the environment replaces every peer read from the file.
        s->npeers = 0;
        dnsnet_peer_add(s, v);
    }
    if (parse_port(env("ORBALT_DNS_LISTEN"), &port)) s->listen_port = port;
    if (parse_port(env("ORBALT_DNS_PORT"), &port)) s->dns_port = port;
    copy(s->test_view, sizeof s->test_view, env("ORBALT_DNS_TEST"));
    // Only presence matters: any non-empty value sets the flag.
    s->lazy_no_svc_bit = env("VANTOR_NODE_LAZY_NO_SVC_BIT") != nullptr;
}

const char* dnsnet_start_inst(const AppInstance* inst) {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (inst == nullptr || g_running || g_chain_path[0] == 0) return nullptr;
        DnsnetSettings& s = g_set;
        // Settings start over on each call, so nothing from an earlier start carries into this
        // one.
        s = DnsnetSettings{};
        copy(s.coin, sizeof s.coin, inst->coin);
        copy(s.chain_path, sizeof s.chain_path, g_chain_path);
        copy(s.tld, sizeof s.tld, inst->tld, "tobr");
        s.tld_dot[0] = '.';
        copy(s.tld_dot + 1, sizeof s.tld_dot - 1, s.tld);
        copy(s.net_name, sizeof s.net_name, inst->display_name, "Orbalt");
        copy(s.agent, sizeof s.agent, inst->agent);
        copy(s.seeds, sizeof s.seeds, inst->seeds, kDefaultSeeds);
        copy(s.mesh_prefix, sizeof s.mesh_prefix, inst->peer_mark);
        // The listen port defaults to the coin's chain port; the file or the environment may
        // change it in dnsnet_boot.
        s.listen_port = idx_coin_port(s.coin);
        s.dns_port = inst->dns_port;
        copy(s.lazy_cache_dir, sizeof s.lazy_cache_dir, g_lazy_dir);
        if (s.agent[0]) idx_sync_agent.store(s.agent);

        dnsnet_boot(&s);
        // Only the environment may move the resolver off the instance's port;
        // the file's dns_port line documents the port, it does not set it.
        if (env("ORBALT_DNS_PORT") == nullptr) s.dns_port = inst->dns_port;
    }
    // Called after the lock scope ends, because dnsnet_start locks g_mu itself and std::mutex is
    // not recursive.
    return dnsnet_start() ? g_set.coin : nullptr;
}

bool dnsnet_start() {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_running) return true;
    if (g_set.store_path[0] == 0) return false;
    // Prove the store can be opened before anything starts.
    ZoneStore* st = sp_state_open(g_set.store_path);
    if (st == nullptr) return false;
    sp_state_close(st);

    // Cleared before the mesh thread starts, so the new thread does not see a stop flag left by
    // dnsnet_stop.
    g_stop = false;
    if (g_mesh_main) {
        try {
            g_mesh = std::thread(g_mesh_main, &g_set, &g_stop);
        } catch (const std::system_error&) {
            // std::thread reports a failed thread creation by throwing std::system_error. Nothing
            // else has started yet, so returning is enough.
            return false;
        }
    }
    ResSettings rs;
    rs.tld = g_set.tld;
    rs.port = g_set.dns_port;
    rs.extra_port = g_extra_port;
    rs.store_path = g_set.store_path;
    rs.chain_path = g_set.chain_path;
    rs.test_view = g_set.test_view;
    rs.lazy = g_lazy;
    rs.park_wait_ms = g_lazy_wait_ms;
    rs.steer = g_steer;
    g_res = res_start(rs);
    if (g_res == nullptr) {
        // A failed resolver takes the already started mesh thread down with it, so a false return
        // leaves no mesh thread running.
        g_stop = true;
        join_mesh();
        return false;
    }
    g_running = true;
    return true;
}

void dnsnet_stop() {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_running) return;
    g_stop = true;
    join_mesh();
    res_stop(g_res);
    g_res = nullptr;
    g_running = false;
}

bool dnsnet_running() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_running;
}

// Read without g_mu; the strings are those set by the last dnsnet_start_inst.
const char* dnsnet_store_path() { return g_set.store_path; }
const char* dnsnet_chain_path() { return g_set.chain_path; }

int dnsnet_resolver_port() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_running ? res_port(g_res) : 0;
}
