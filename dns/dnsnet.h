// The zone plane as one startable unit: its settings (instance record,
// configuration file, environment), its file paths, and its two threads:
// the mesh thread (chain-port server with the gossip engine, plugged in
// through dnsnet_set_mesh_main) and the resolver thread.
//
// Settings are written before the threads start and only read afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dns/resolver.h"
#include "platform/app_instance.h"

constexpr int DNSNET_PEERS_MAX = 8;
constexpr size_t DNSNET_PEER_HOST_MAX = 80;  // host text must be shorter
constexpr int DNSNET_DNS_PORT_DEFAULT = 15353;
constexpr size_t DNSNET_CONF_LINE_MAX = 600;

struct DnsnetPeer {
    char host[DNSNET_PEER_HOST_MAX];
    uint16_t port;
};

struct DnsnetSettings {
    char coin[16];
    char chain_path[600];       // index database
    char tld[16];               // "tobr"
    char tld_dot[17];           // ".tobr"
    char net_name[64];          // display name
    char agent[128];            // announced by the chain-port server
    char seeds[256];            // comma list of host[:port]
    char mesh_prefix[32];       // user-agent prefix of mesh peers
    int listen_port;            // chain port; 0 = dial only
    int dns_port;               // resolver port
    DnsnetPeer peers[DNSNET_PEERS_MAX];
    int npeers;
    char lazy_cache_dir[512];
    char test_view[600];        // "path:tip" from ORBALT_DNS_TEST, or ""
    bool lazy_no_svc_bit;
    char dir[600];              // directory of the index database
    char store_path[700];
    char conf_path[700];
};

// The settings as the last start left them.
const DnsnetSettings* dnsnet_settings();

// Index database path (null clears it); the service does not start without.
void dnsnet_use_chain_db(const char* path);
void dnsnet_set_lazy_cache_dir(const char* dir);
// The lazy zone cache as the resolver asks it (null: lazy mode off), and how
// long the resolver holds a query back for a loading zone.
void dnsnet_set_lazy(const DnsLazyHooks* hooks, int wait_ms);
// The mesh thread's body; it runs until *stop is set. Null: no mesh thread.
using DnsnetMeshMain = void (*)(const DnsnetSettings* settings, const std::atomic<bool>* stop);
void dnsnet_set_mesh_main(DnsnetMeshMain fn);
// Whether the resolver steers hosts with a port-443 TLSA record to the local
// gateway (on by default; off when the gateway passes TLS through).
void dnsnet_set_steering(bool on);
// The mesh thread as the node runs it: ownership view, zone store, gossip
// engine and the chain-port server for `chain` (the followed chain's
// profile code) with the engine attached; returns when *stop is set.
void dnsnet_net_main(const DnsnetSettings* s, const std::atomic<bool>* stop, const char* chain);
// Port of the resolver's second service (53; -1 for none). For tests.
void dnsnet_set_extra_port(int port);

// Applies the configured-peer rule; false when the entry is not added.
bool dnsnet_peer_add(DnsnetSettings* s, const char* text);
// Paths, the configuration file (created when missing, then read) and the
// environment. Needs coin and index database path in the settings.
void dnsnet_boot(DnsnetSettings* s);

// The coin code on success, null when no instance is given, the service is
// running, no index database path is set, or the start fails.
const char* dnsnet_start_inst(const AppInstance* inst);
bool dnsnet_start();
void dnsnet_stop();
bool dnsnet_running();

const char* dnsnet_store_path();
const char* dnsnet_chain_path();
// The resolver's bound port (0 until bound, or when not running).
int dnsnet_resolver_port();
