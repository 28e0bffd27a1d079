#include "node/services.h"

#include <memory>
#include <mutex>

namespace {

struct LazyStub {
    std::mutex mu;
    bool enabled = false;
    DnsLazyConf conf{};
};

void use_lazy_stub(NodeServices* s) {
    auto st = std::make_shared<LazyStub>();
    dns_lazy_conf_default(&st->conf);
    s->dns_lazy_init = [st](const DnsLazyConf* c) {
        std::lock_guard<std::mutex> lk(st->mu);
        if (c) st->conf = *c;
        dns_lazy_conf_clamp(&st->conf);
        st->enabled = true;
    };
    s->dns_lazy_enabled = [st]() {
        std::lock_guard<std::mutex> lk(st->mu);
        return st->enabled ? 1 : 0;
    };
    s->dns_lazy_conf = [st]() {
        std::lock_guard<std::mutex> lk(st->mu);
        return st->conf;
    };
    s->dns_lazy_stats = [](DnsLazyStats* out) { *out = DnsLazyStats{}; };
}

}  // namespace

NodeServices node_services_default() {
    NodeServices s;
    use_lazy_stub(&s);
    return s;
}
