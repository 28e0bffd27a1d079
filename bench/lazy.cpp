// Lazy mode on real vantor-node processes (release build) following a forged
// regtest chain: one full node holds every zone, lazy nodes dial it.
//   (a) first-lookup latency at a lazy node for names it has never seen,
//       50 through DNS (UDP query to its resolver until the answer) and 50
//       through the TLS gateway (connect, handshake with the name, until the
//       gateway's status line), lookups spaced by the request pacing (one
//       token every 2.1 s per peer): median and 99th percentile; target
//       median <= 50 ms on loopback;
//   (b) eviction under pressure: a lazy node with --lazy-max-names 16 fetches
//       64 names in turn; names held stay at or below 16, the store's byte
//       total equals the cache's (its eviction lines), and the resident
//       memory after the 64th name over that after the 16th (target <= 1.05).
// A run that fails prints no ratio and exits 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "chain/coins.h"
#include "dns/chain_view.h"
#include "dns/zone_build.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"
#include "platform/platform.h"
#include "support/mesh_net.h"
#include "support/process.h"

namespace {

constexpr int kLookups = 50;
constexpr int kPressure = 64;
constexpr int kMaxNames = 16;
constexpr int kPacingMs = 2100;
constexpr double kTargetMs = 50;

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int fail(const char* why) {
    std::fprintf(stderr, "FAILED: %s\nbenchmark failed, no ratio is given\n", why);
    return 1;
}

std::vector<uint8_t> query(const std::string& name, uint16_t id) {
    std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t at = 0;
    while (at <= name.size()) {
        size_t dot = name.find('.', at);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(uint8_t(dot - at));
        q.insert(q.end(), name.begin() + long(at), name.begin() + long(dot));
        at = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// Milliseconds until the resolver answered `name` with at least one record;
// negative when it did not within 10 s.
double dns_lookup_ms(int port, const std::string& name, uint16_t id) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<uint8_t> q = query(name, id);
    const int64_t t0 = now_us();
    double ms = -1;
    if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(q.size())) {
        pollfd p{fd, POLLIN, 0};
        uint8_t buf[1500];
        while (::poll(&p, 1, 10000) > 0) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 12 || buf[0] != q[0] || buf[1] != q[1]) continue;
            if ((buf[3] & 0x0F) == 0 && (buf[6] << 8 | buf[7]) > 0) ms = double(now_us() - t0) / 1000.0;
            break;
        }
    }
    ::close(fd);
    return ms;
}

// Milliseconds from connecting to the gateway until the status line of its
// answer for `host` arrived (a page: these names pin no origin, so nothing
// leaves the machine); negative on failure. *status gets the line.
double gateway_lookup_ms(SSL_CTX* ctx, int port, const std::string& host, std::string* status) {
    const int64_t t0 = now_us();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    double ms = -1;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        timeval tv{15, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, host.c_str());
        char buf[256];
        int n = 0;
        if (SSL_connect(ssl) == 1) {
            const std::string req = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
            SSL_write(ssl, req.data(), int(req.size()));
            n = SSL_read(ssl, buf, sizeof buf - 1);
        }
        if (n > 0) {
            ms = double(now_us() - t0) / 1000.0;
            buf[n] = 0;
            status->assign(buf, std::strcspn(buf, "\r\n"));
        }
        SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
    return ms;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

// Bytes held as the cache counts them, from its newest eviction line.
long long cache_bytes(const std::string& err) {
    const auto p = err.rfind("dnsnet: lazy cache evicted ");
    if (p == std::string::npos) return -1;
    const auto q = err.find(" names, ", p);
    return q == std::string::npos ? -1 : std::atoll(err.c_str() + q + 8);
}

std::set<std::string> store_names(const std::string& path, long long* bytes) {
    std::set<std::string> names;
    *bytes = 0;
    ZoneStore* s = sp_state_open(path.c_str());
    if (!s) return names;
    sp_state_names(
        s, [](void* u, const char* n) { return static_cast<std::set<std::string>*>(u)->insert(n).second; }, &names);
    for (const std::string& n : names) *bytes += sp_state_sum(s, n.c_str());
    sp_state_close(s);
    return names;
}

}  // namespace

int main() {
    const std::filesystem::path root = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
    const std::string node_bin = (root / "vantor-node").string();
    if (!std::filesystem::exists(node_bin)) return fail("vantor-node not built");

    // Names: d* looked up through DNS, g* through the gateway, p* for the
    // eviction run.
    const ForgeKey owner = forge_key(71);
    std::vector<std::string> dns_names, gw_names, pressure;
    for (int i = 0; i < kLookups; i++) dns_names.push_back("d" + std::to_string(i));
    for (int i = 0; i < kLookups; i++) gw_names.push_back("g" + std::to_string(i));
    for (int i = 0; i < kPressure; i++) pressure.push_back("p" + std::to_string(i));
    std::vector<MeshOwner> owners;
    for (const auto* set : {&dns_names, &gw_names, &pressure})
        for (const std::string& n : *set) owners.push_back({n, owner});
    const ForgeChain chain = mesh_chain(owners);

    MeshNet net(3, chain, node_bin);
    std::string why;
    if (!net.start(0, {}, &why)) return fail(why.c_str());
    if (!net.wait_height(chain.height, 300000)) return fail("the full node did not reach the chain's tip");

    // Every zone, admitted into the full node's store beside it.
    uint8_t hash[32];
    const uint32_t tip = uint32_t(chain.height);
    if (!mesh_anchor(net.node(0).index_path, tip, hash)) return fail("no anchor");
    ZoneSigner signer;
    zone_signer_init(&signer, owner.secret);
    DnsChain* dc = dns_chain_open(net.node(0).index_path.c_str());
    ZoneStore* full = sp_state_open(net.node(0).store_path.c_str());
    if (!dc || !full) return fail("cannot open the full node's index or store");
    ChainView view;
    dns_chain_oracle(&view, dc);
    for (const auto* set : {&dns_names, &gw_names, &pressure})
        for (const std::string& n : *set)
            for (const char* label : {"", "www", "mail"}) {
                ZoneRecord rec;
                std::string err;
                std::vector<uint8_t> op;
                char msg[160] = "";
                if (!zone_record_make(label, "A", "198.51.100.7", 3600, &rec, &err) ||
                    zone_op_put(signer, n.c_str(), tip, hash, rec, &op) < 0 ||
                    sp_state_admit(full, &view, ZONE_BUDGET, ZONE_SCOPE_BIT, op.data(), op.size(), msg, sizeof msg) !=
                        SP_ADMITTED)
                    return fail("cannot admit an operation into the full node's store");
            }
    sp_state_close(full);
    dns_chain_close(dc);

    net.node(1).args = {"--lazy"};
    net.node(2).args = {"--lazy", "--lazy-max-names", std::to_string(kMaxNames)};
    if (!net.start(1, {0}, &why) || !net.start(2, {0}, &why)) return fail(why.c_str());
    if (!net.wait_height(chain.height, 300000)) return fail("the lazy nodes did not reach the chain's tip");
    // Seated with the full node (a few seconds after the handshake at most).
    platform_sleep_ms(3000);

    // (a) First lookups.
    std::printf("lazy: one full node, lazy nodes dialing it; %d + %d first lookups spaced %d ms\n", kLookups, kLookups,
                kPacingMs);
    std::fflush(stdout);
    std::vector<double> dns_ms, gw_ms, dns_held_ms, gw_held_ms;
    for (int i = 0; i < kLookups; i++) {
        platform_sleep_ms(kPacingMs);
        net.drain();
        const double ms = dns_lookup_ms(net.node(1).dns_port, "www." + dns_names[size_t(i)] + ".tobr", uint16_t(i + 1));
        if (ms < 0) {
            std::fputs(net.stderr_of(1).c_str(), stderr);
            return fail(("no answer through DNS for " + dns_names[size_t(i)]).c_str());
        }
        dns_ms.push_back(ms);
        // The same name again, now held: what an answer costs without a fetch.
        const double again = dns_lookup_ms(net.node(1).dns_port, "www." + dns_names[size_t(i)] + ".tobr", uint16_t(500 + i));
        if (again >= 0) dns_held_ms.push_back(again);
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    for (int i = 0; i < kLookups; i++) {
        platform_sleep_ms(kPacingMs);
        net.drain();
        std::string status;
        const double ms = gateway_lookup_ms(ctx, net.node(1).proxy_port, gw_names[size_t(i)] + ".tobr", &status);
        // No pin published: the gateway's answer is its "no such name" page,
        // given once the zone has arrived (a zone still loading gets 503).
        // The page alone would also come for a name whose zone never arrived:
        // the lazy node's store must hold the name once it answered.
        long long held_bytes = 0;
        if (ms < 0 || status.find(" 404 ") == std::string::npos ||
            store_names(net.node(1).store_path, &held_bytes).count(gw_names[size_t(i)]) == 0) {
            std::fprintf(stderr, "status: %s\n%s", status.c_str(), net.stderr_of(1).c_str());
            SSL_CTX_free(ctx);
            return fail(("no gateway answer after the zone arrived for " + gw_names[size_t(i)]).c_str());
        }
        gw_ms.push_back(ms);
        std::string again_status;
        const double again = gateway_lookup_ms(ctx, net.node(1).proxy_port, gw_names[size_t(i)] + ".tobr", &again_status);
        if (again >= 0) gw_held_ms.push_back(again);
    }
    SSL_CTX_free(ctx);
    const double dns_med = percentile(dns_ms, 0.5), gw_med = percentile(gw_ms, 0.5);
    // The figures of (a) are printed once (b) has run as well: a failing run
    // shows no ratio.
    char part_a[1024];
    int len = std::snprintf(part_a, sizeof part_a,
                            "  (a) DNS:     median %.1f ms, p99 %.1f ms; ratio %.2f to the %.0f ms target (target <= 1.0)\n"
                            "      gateway: median %.1f ms, p99 %.1f ms; ratio %.2f to the %.0f ms target (target <= 1.0)\n",
                            dns_med, percentile(dns_ms, 0.99), dns_med / kTargetMs, kTargetMs, gw_med,
                            percentile(gw_ms, 0.99), gw_med / kTargetMs, kTargetMs);
    if (!dns_held_ms.empty() && !gw_held_ms.empty() && len > 0 && size_t(len) < sizeof part_a)
        std::snprintf(part_a + len, sizeof part_a - size_t(len),
                      "      the same names once held (no fetch): DNS median %.1f ms, gateway median %.1f ms\n",
                      percentile(dns_held_ms, 0.5), percentile(gw_held_ms, 0.5));

    // (b) Eviction under pressure.
    const MeshNode& lazy = net.node(2);
    long rss16 = -1, rss64 = -1;
    size_t most = 0;
    for (int i = 0; i < kPressure; i++) {
        platform_sleep_ms(kPacingMs);
        net.drain();
        if (dns_lookup_ms(lazy.dns_port, pressure[size_t(i)] + ".tobr", uint16_t(100 + i)) < 0) {
            std::fputs(net.stderr_of(2).c_str(), stderr);
            return fail(("no answer for " + pressure[size_t(i)]).c_str());
        }
        // The eviction that follows a fetch may lag the answer by a moment.
        platform_sleep_ms(300);
        net.drain();
        long long bytes = 0;
        const std::set<std::string> held = store_names(lazy.store_path, &bytes);
        most = std::max(most, held.size());
        if (held.size() > size_t(kMaxNames)) return fail("the lazy node holds more names than its limit");
        if (i + 1 > kMaxNames) {
            const long long counted = cache_bytes(net.stderr_of(2));
            if (counted != bytes) {
                std::fprintf(stderr, "store %lld bytes, cache %lld bytes\n", bytes, counted);
                return fail("the store's byte total differs from the cache's");
            }
        }
        if (i + 1 == kMaxNames) rss16 = process_rss_kib(lazy.proc->pid());
        if (i + 1 == kPressure) rss64 = process_rss_kib(lazy.proc->pid());
    }
    if (rss16 <= 0 || rss64 <= 0) return fail("cannot read the lazy node's memory");
    for (int i = 0; i < net.size(); i++) {
        int status = -1;
        if (net.node(i).proc->wait(0, &status))
            return fail(("node " + std::to_string(i) + " ended during the run with status " + std::to_string(status))
                            .c_str());
    }
    std::fputs(part_a, stdout);
    std::printf("  (b) %d names fetched with room for %d: at most %zu held, store bytes equal the cache's;\n"
                "      resident memory %ld KiB after %d names, %ld KiB after %d; ratio %.3f (target <= 1.05)\n",
                kPressure, kMaxNames, most, rss16, kMaxNames, rss64, kPressure, double(rss64) / double(rss16));
    return 0;
}
