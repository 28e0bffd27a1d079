// Plugs the gateway service into the node's table of services.
#include <memory>

#include "node/services.h"
#include "tls/webproxy.h"

void webproxy_install_hooks(NodeServices* svc) {
    svc->webproxy_set_combined = [](int on) { webproxy_set_combined(on); };
    svc->webproxy_set_passthrough = [](int on) { webproxy_set_passthrough(on); };
    // The lazy cache's own wait bounds how long the front door holds a
    // request for a zone being fetched; the hooks are read when the gateway
    // starts, after the entry has configured the cache.
    auto lazy_enabled = svc->dns_lazy_enabled;
    auto lazy_conf = svc->dns_lazy_conf;
    svc->webproxy_start_inst = [lazy_enabled, lazy_conf](const AppInstance* inst, const char* mesh) {
        if (lazy_enabled && lazy_conf && lazy_enabled()) webproxy_set_lookup_wait(lazy_conf().wait_ms);
        return webproxy_start_inst(inst, mesh) == 1;
    };
    svc->webproxy_stop = [] { webproxy_stop(); };
    svc->webproxy_ports = [](int* proxy, int* pac, int* pf) { webproxy_ports(proxy, pac, pf); };
    svc->webproxy_status = [](WebproxyStatus* out) {
        auto st = std::make_unique<WebproxyState>();
        webproxy_status(st.get());
        out->running = st->running;
        out->port = st->port;
        out->tls_ready = st->tls_ready;
        out->minted = st->events.minted;
        out->relayed = st->events.relayed;
        out->refused = st->events.refused;
    };
}
