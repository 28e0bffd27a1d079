// UDP throughput of the loopback resolver against NSD serving the same
// records from a zone file, both measured with dnsperf in the same run: a
// shuffled mix of A, AAAA and TLSA queries over 1,000 names. Also the 99th
// percentile latency of each with one query outstanding at a time.
//
// Prints "skipped: ..." and exits 0 when dnsperf or nsd is not installed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dns/chain_view.h"
#include "dns/resolver.h"
#include "dns/zone_build.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"
#include "support/process.h"

namespace {

constexpr int kNames = 1000;
constexpr int kRunSeconds = 5;
constexpr int kLatencyQueries = 3000;
const std::string kPin(64, 'a');

std::string site(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "site%04d", i);
    return b;
}

std::string v6(int i) {
    char b[40];
    std::snprintf(b, sizeof b, "2001:db8::%x", i + 1);
    return b;
}

// A free loopback port for both UDP and TCP (as NSD binds both).
int free_port() {
    for (int tries = 0; tries < 50; tries++) {
        const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
        const int t = ::socket(AF_INET, SOCK_STREAM, 0);
        const bool ok = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(t);
        ::close(u);
        if (ok) return ntohs(a.sin_port);
    }
    return 0;
}

std::vector<uint8_t> wire_query(uint16_t id, const std::string& name, uint16_t type) {
    std::vector<uint8_t> b = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t p = 0;
    while (p < name.size()) {
        size_t dot = name.find('.', p);
        if (dot == std::string::npos) dot = name.size();
        b.push_back(static_cast<uint8_t>(dot - p));
        b.insert(b.end(), name.begin() + static_cast<long>(p), name.begin() + static_cast<long>(dot));
        p = dot + 1;
    }
    b.insert(b.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
    return b;
}

struct Question {
    std::string name;
    const char* type_text;
    uint16_t type;
};

// Round-trip times (microseconds) of queries sent one at a time; empty when
// the server does not answer.
std::vector<double> latencies(int port, const std::vector<Question>& qs, int count) {
    std::vector<double> out;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    uint8_t buf[4096];
    for (int i = 0; i < count; i++) {
        const Question& q = qs[static_cast<size_t>(i) % qs.size()];
        const uint16_t id = static_cast<uint16_t>(i);
        const auto w = wire_query(id, q.name, q.type);
        const auto t0 = std::chrono::steady_clock::now();
        if (::send(fd, w.data(), w.size(), 0) < 0) break;
        bool got = false;
        while (!got) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n >= 2 && (buf[0] << 8 | buf[1]) == id) got = true;
        }
        if (!got) break;
        out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    ::close(fd);
    return out;
}

double percentile(std::vector<double> v, double pct) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(pct / 100.0 * static_cast<double>(v.size())));
    return v[i];
}

struct PerfResult {
    bool ok = false;
    double qps = 0;
    double avg_latency_ms = 0;
    long completed = 0, lost = 0;
    std::string text;
};

double number_after(const std::string& text, const std::string& key) {
    const auto p = text.find(key);
    if (p == std::string::npos) return -1;
    return std::strtod(text.c_str() + p + key.size(), nullptr);
}

PerfResult dnsperf(const std::string& prog, int port, const std::string& qfile) {
    PerfResult r;
    const ProgramResult pr =
        run_program(prog, {"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port), "-d", qfile, "-l",
                           std::to_string(kRunSeconds), "-c", "1", "-T", "1", "-q", "200", "-t", "2"},
                    {}, (kRunSeconds + 30) * 1000);
    r.text = pr.out + pr.err;
    r.qps = number_after(r.text, "Queries per second:");
    r.avg_latency_ms = number_after(r.text, "Average Latency (s):") * 1000.0;
    r.completed = static_cast<long>(number_after(r.text, "Queries completed:"));
    r.lost = static_cast<long>(number_after(r.text, "Queries lost:"));
    r.ok = pr.finished && pr.status == 0 && r.qps > 0;
    return r;
}

bool wait_answering(int port) {
    for (int i = 0; i < 100; i++) {
        if (!latencies(port, {{site(0) + ".tobr", "A", 1}}, 1).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool publish(ZoneStore* st, const ChainView* view, const ZoneSigner& sg, const uint8_t anchor_hash[32], int i) {
    const std::string name = site(i);
    const std::string tlsa = "3 1 1 " + kPin;
    char a[32];
    std::snprintf(a, sizeof a, "192.0.2.%d", i % 250 + 1);
    const std::string aaaa = v6(i);
    const char* recs[][3] = {{"", "A", a}, {"", "AAAA", aaaa.c_str()}, {"_443._tcp", "TLSA", tlsa.c_str()}};
    std::vector<ZoneRecord> zr(3);
    for (size_t k = 0; k < zr.size(); k++) {
        std::string err;
        if (!zone_record_make(recs[k][0], recs[k][1], recs[k][2], 300, &zr[k], &err)) {
            std::fprintf(stderr, "record %s: %s\n", name.c_str(), err.c_str());
            return false;
        }
    }
    std::vector<std::vector<uint8_t>> ops;
    if (!zone_ops_for_records(sg, name.c_str(), 90, anchor_hash, zr.data(), zr.size(), false, &ops)) return false;
    for (const auto& o : ops) {
        char msg[128] = "";
        if (sp_state_admit(st, view, ZONE_BUDGET, ZONE_SCOPE_BIT, o.data(), o.size(), msg, sizeof msg) !=
            SP_ADMITTED) {
            std::fprintf(stderr, "admit %s: %s\n", name.c_str(), msg);
            return false;
        }
    }
    return true;
}

}  // namespace

int main() {
    const std::string perf = find_program("dnsperf");
    const std::string nsd = find_program("nsd");
    if (perf.empty()) {
        std::printf("skipped: dnsperf not installed\n");
        return 0;
    }
    if (nsd.empty()) {
        std::printf("skipped: nsd not installed\n");
        return 0;
    }

    const ScratchDir scratch("dnsbench");
    if (scratch.path.empty()) return 1;
    const std::filesystem::path dir = scratch.path;

    // Ownership: one key owns every name.
    uint8_t sec[32] = {};
    sec[31] = 1;
    uint8_t pub[33], h160[20];
    if (!sp_pubkey(sec, pub)) return 1;
    sp_hash160(pub, 33, h160);
    char hex[41];
    for (int k = 0; k < 20; k++) std::snprintf(hex + 2 * k, 3, "%02x", h160[k]);
    const std::string owners = (dir / "owners.txt").string();
    {
        std::ofstream f(owners);
        for (int i = 0; i < kNames; i++) f << site(i) << " " << hex << "\n";
    }
    SpTestView* tv = sp_view_open_test(owners.c_str(), 100);
    ChainView view{};
    sp_view_oracle(&view, tv);
    ZoneStore* st = sp_state_open((dir / "dns-tbk.db").string().c_str());
    ZoneSigner sg;
    uint8_t anchor[32];
    sp_view_test_hash(90, anchor);
    if (!tv || !st || !zone_signer_init(&sg, sec)) {
        std::fprintf(stderr, "cannot set up the zone store\n");
        return 1;
    }
    for (int i = 0; i < kNames; i++)
        if (!publish(st, &view, sg, anchor, i)) return 1;

    // Our resolver, polled by its own thread as in the node.
    auto svc = std::make_unique<DnsService>();
    dnsd_core_init(svc.get(), st, &view, "tobr");
    if (dnsd_core_bind(svc.get(), "127.0.0.1", 0) != 0) {
        std::fprintf(stderr, "cannot bind the resolver\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread th([&] {
        while (!stop.load()) dnsd_core_poll(svc.get(), 50);
    });
    const int ours_port = svc->port;

    // NSD with the answers our resolver gives: a host with a port-443 TLSA
    // record is steered to 127.0.0.1.
    const int nsd_port = free_port();
    {
        std::ofstream z(dir / "tobr.zone");
        z << "$ORIGIN tobr.\n$TTL 300\n@ 3600 IN SOA ns.tobr. admin.tobr. 1 3600 600 86400 60\n"
          << "@ 3600 IN NS ns.tobr.\nns 3600 IN A 127.0.0.1\n";
        for (int i = 0; i < kNames; i++)
            z << site(i) << " 60 IN A 127.0.0.1\n"
              << site(i) << " IN AAAA " << v6(i) << "\n_443._tcp." << site(i) << " IN TLSA 3 1 1 " << kPin << "\n";
        std::ofstream c(dir / "nsd.conf");
        const std::string d = dir.string();
        c << "server:\n  ip-address: 127.0.0.1@" << nsd_port << "\n  port: " << nsd_port
          << "\n  server-count: 1\n  username: \"\"\n  chroot: \"\"\n  zonesdir: \"" << d << "\"\n  database: \"\"\n"
          << "  pidfile: \"" << d << "/nsd.pid\"\n  xfrdfile: \"" << d << "/xfrd.state\"\n  zonelistfile: \"" << d
          << "/zone.list\"\n  logfile: \"" << d << "/nsd.log\"\n  verbosity: 0\n"
          << "remote-control:\n  control-enable: no\nzone:\n  name: tobr\n  zonefile: \"" << d << "/tobr.zone\"\n";
    }
    ChildProcess nsd_proc;
    if (!nsd_proc.start(nsd, {"nsd", "-d", "-c", (dir / "nsd.conf").string()})) {
        std::printf("skipped: nsd could not be started\n");
        stop = true;
        th.join();
        return 0;
    }

    // The query mix, shuffled with a fixed seed.
    std::vector<Question> qs;
    for (int i = 0; i < kNames; i++) {
        qs.push_back({site(i) + ".tobr", "A", 1});
        qs.push_back({site(i) + ".tobr", "AAAA", 28});
        qs.push_back({"_443._tcp." + site(i) + ".tobr", "TLSA", 52});
    }
    std::mt19937 rng(1213);
    std::shuffle(qs.begin(), qs.end(), rng);
    const std::string qfile = (dir / "queries.txt").string();
    {
        std::ofstream f(qfile);
        for (const Question& q : qs) f << q.name << " " << q.type_text << "\n";
    }

    int rc = 0;
    if (!wait_answering(ours_port) || !wait_answering(nsd_port)) {
        std::fprintf(stderr, "a server does not answer (ours %d, nsd %d)\n%s", ours_port, nsd_port,
                     nsd_proc.stderr_text().c_str());
        rc = 1;
    } else {
        const PerfResult ours = dnsperf(perf, ours_port, qfile);
        const PerfResult ref = dnsperf(perf, nsd_port, qfile);
        const auto lat_ours = latencies(ours_port, qs, kLatencyQueries);
        const auto lat_ref = latencies(nsd_port, qs, kLatencyQueries);
        if (!ours.ok || !ref.ok) {
            std::fprintf(stderr, "dnsperf failed:\n--- ours\n%s\n--- nsd\n%s\n", ours.text.c_str(), ref.text.c_str());
            rc = 1;
        } else {
            std::printf("dns_resolver: %d names, A/AAAA/TLSA mix, UDP, %d s per server, one dnsperf client\n", kNames,
                        kRunSeconds);
            std::printf("  ours: %10.0f q/s  completed %ld lost %ld  avg %.3f ms under load  p50 %.1f us p99 %.1f us (one at a time)\n",
                        ours.qps, ours.completed, ours.lost, ours.avg_latency_ms, percentile(lat_ours, 50),
                        percentile(lat_ours, 99));
            std::printf("  nsd:  %10.0f q/s  completed %ld lost %ld  avg %.3f ms under load  p50 %.1f us p99 %.1f us (one at a time)\n",
                        ref.qps, ref.completed, ref.lost, ref.avg_latency_ms, percentile(lat_ref, 50),
                        percentile(lat_ref, 99));
            std::printf("  ratio ours/nsd: %.2f (target >= 0.5)\n", ours.qps / ref.qps);
        }
    }

    nsd_proc.signal(15);
    int status = 0;
    nsd_proc.wait(5000, &status);
    stop = true;
    th.join();
    dnsd_core_close(svc.get());
    sp_state_close(st);
    sp_view_close(tv);
    return rc;
}
