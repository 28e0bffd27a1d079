// The web gateway as a service, and its front door.
//
// The service starts the TLS gateway on its port (and on 127.0.0.1:443 when
// that is free, retried later when it is not), opens the resolver, and runs
// the front door: a small loopback HTTP server that the browser uses as its
// proxy. The front door serves the proxy auto-configuration file, tunnels
// CONNECT for hosts under the served domains to the gateway, redirects plain
// HTTP for them to HTTPS and, in passthrough mode, answers a JSON interface
// about names and their pinned keys (there CONNECT goes straight to the
// origin and the browser checks the pin itself).
//
// The front door is a PacServer so that it can run on its own (tests run
// several); the service owns one. Request parsing is pure and separate from
// the sockets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <sys/socket.h>

#include "platform/app_instance.h"
#include "tls/gateway.h"
#include "tls/origin.h"
#include "tls/status_page.h"

constexpr int PAC_MAX_ACTIVE = 8;
constexpr size_t PAC_HEAD_MAX = 8191;        // read buffer; a head must end within 8,190 bytes
constexpr int PAC_RECV_TIMEOUT_MS = 5000;
constexpr size_t PAC_TARGET_MAX = 299;
constexpr int PAC_RETRY_443_EVERY = 60;      // accept-loop iterations (about 30 s)
constexpr int WEBPROXY_WAIT_DEFAULT_MS = 3000;
constexpr int WEBPROXY_WAIT_MAX_MS = 9000;
// Status pages and metrics served at once; they never hold a tunnel's slot.
constexpr int PAC_PAGES_MAX = 2;

// ---- front door -------------------------------------------------------------

struct PacServer {
    // Configuration, set before pacd_main runs.
    int listen_fd = -1;
    int port = 0;                 // this front door's port (named in the script)
    bool combined = false;        // serve both coins' domains
    bool passthrough = false;     // CONNECT to origins, JSON interface on
    char tld[16] = "tobr";        // the node's own domain
    int gateway_port = 0;         // the node's gateway port
    Resolver* resolver = nullptr;
    std::string chain_db;         // index database of the JSON interface and name pages
    std::string zone_store;       // zone store of the name pages
    // The node's status; null: no status pages or metrics.
    const StatusSource* status = nullptr;
    int lookup_wait_ms = WEBPROXY_WAIT_DEFAULT_MS;
    const std::atomic<int>* stop = nullptr;
    RelayOpts relay{};            // tunnels (its stop flag is replaced by `stop`)
    // Called every PAC_RETRY_443_EVERY accept-loop iterations.
    void (*tick)(void* user) = nullptr;
    void* tick_user = nullptr;

    // State.
    std::atomic<int> active{0};
    std::atomic<int> pages{0};    // page requests being answered
};

// Whether `host` lies under a served domain, and the gateway port for it:
// in combined mode both coins' domains (each with its instance's gateway
// port), otherwise the node's own domain and gateway port.
bool pac_route(const PacServer& s, const char* host, int* port);

// Where the head of a request ends: its length including the blank line,
// 0 when more bytes are needed, -1 when the request must be dropped
// unanswered (a NUL byte, or no blank line within 8,190 bytes).
long pac_head_length(const char* buf, size_t len);

enum PacAction : int {
    PAC_DROP = 0,        // close without an answer
    PAC_SCRIPT,          // the proxy auto-configuration file
    PAC_API,             // JSON interface (passthrough); `target` holds the request target
    PAC_CONNECT,         // tunnel to `host` (gateway port `port`, or the origin in passthrough)
    PAC_REDIRECT,        // 301 to https://`location`
    PAC_FORBIDDEN,       // 403
    PAC_BAD_REQUEST,     // 400
    PAC_PAGE,            // status page, name page or metrics; `target` holds the path
};

struct PacRequest {
    PacAction action = PAC_DROP;
    size_t head_len = 0;       // bytes of the head; what follows belongs to the tunnel
    std::string host;          // CONNECT and redirect host, as requested
    int port = 0;              // CONNECT: the gateway port of the host's domain
    std::string location;      // redirect: host and path
    std::string target;        // API: the request target ("/vt/...")
};

// Decides what to do with a request buffer as read from the socket (pure).
// The script, the pages and the JSON interface are refused (PAC_FORBIDDEN) when the Host
// header names anything but this machine (a 127/8 address, [::1] or
// localhost, any port) or comes twice; proxy requests name their target and
// are not checked.
PacRequest pac_parse_request(const PacServer& s, const char* buf, size_t len);

// The proxy auto-configuration file of this front door.
std::string pac_script(const PacServer& s);
// The fixed script used when formatting fails.
extern const char PAC_FIXED_SCRIPT[];

// HTTP replies.
std::string pac_empty_reply(const char* status);
std::string pac_json_reply(const char* status, const std::string& body);

// Reads `name` from a query ("a=1&b=2", ending at a space or control byte):
// 1 with the value copied, 0 when absent, -1 when the value does not fit in
// cap-1 bytes or the name occurs twice.
int query_param(const char* query, const char* name, char* out, size_t cap);

// Whether the JSON interface's name queries are answered for this peer:
// IPv4 127.0.0.0/8, IPv6 ::1 (and ::ffff:127.0.0.0/104).
bool pac_peer_is_loopback(const sockaddr* sa, socklen_t len);

// The full HTTP reply for a page target ("/", "/status", "/metrics",
// "/name/<label>"); 404 for anything else.
std::string pac_page_reply(PacServer& s, const std::string& target);

// The full HTTP reply of the JSON interface for a request target under
// "/vt/", for a peer that is or is not on loopback.
std::string pac_api_reply(PacServer& s, const std::string& target, bool loopback_peer);

// Serves one accepted connection, then closes it. A page request gives its
// slot among the PAC_MAX_ACTIVE connections back at once (*slot_freed set)
// and takes one of the PAC_PAGES_MAX page slots instead, so that pages
// never keep a browser's tunnels out.
void pac_conn(PacServer* s, int fd, const sockaddr_storage& peer, socklen_t peer_len, bool* slot_freed = nullptr);
// The accept loop; returns when *stop is set (after its connections ended)
// or the socket fails.
void pacd_main(PacServer* s);

// ---- service ----------------------------------------------------------------

// Process-wide modes, set before start.
void webproxy_set_combined(int on);
void webproxy_set_passthrough(int on);
// The lazy zone cache the resolver consults (null: off; the table must
// outlive the service).
void webproxy_set_lazy(const DnsLazyHooks* hooks);
// How long the front door waits for a name whose zone is being fetched: the
// lazy cache's wait when lazy mode is on. Negative (the default): the
// environment's VANTOR_NODE_LAZY_WAIT_MS, else 3,000; clamped to 0..9,000.
void webproxy_set_lookup_wait(int wait_ms);
// The wait in effect.
int webproxy_lookup_wait();
// Port of the direct browser path (443; -1 turns it off). For tests.
void webproxy_set_direct_port(int port);

// Takes the instance's coin, domain, network name and ports, and the
// directory <data>/<coin> when a data base directory is set.
void webproxy_set_instance(const AppInstance* inst);
// 1 when the gateway runs after the call; 0 when an argument is missing, it
// already runs, or the start fails. Uses the mesh service's zone store and
// index database.
int webproxy_start_inst(const AppInstance* inst, const char* mesh);
// Starts with the given zone store and index database; 1 when running.
int webproxy_start(const char* zone_store_path, const char* chain_db_path);
void webproxy_stop();
// Gateway and front-door ports (0 when closed) and the reported third port.
void webproxy_ports(int* proxy, int* pac, int* pf);
// The node's status for the front door's pages (null: none). The source
// must outlive the service; set before start.
void webproxy_set_status_source(const StatusSource* src);
// Whether the direct browser path (port 443) is being served.
bool webproxy_direct_running();

struct WebproxyState {
    int running;
    int port;
    int tls_ready;
    GatewayEvents events;   // counters and ring
};
void webproxy_status(WebproxyState* out);

// Whether `host` belongs to a served domain, and its gateway port.
bool proxy_for_host(const char* host, int* port);
