// UDP throughput of the loopback resolver against NSD serving the same
// records from a zone file, both measured with dnsperf in the same run: a
// shuffled mix of A, AAAA and TLSA queries. The resolver runs as in the node:
// ownership from the view over an index database (a forged chain in which
// every name is claimed), records from a zone store filled through
// admission.
//
//  - Warm: 1,000 names, all of which the resolver's answer cache holds.
//  - Cold: 20,000 names, more than the answer cache holds.
//
// Also the 50th and 99th percentile latency of each with one query
// outstanding at a time. The run counts only when both servers give the
// same answers (response code and answer records) for a sample of the
// queries and every response dnsperf saw was NOERROR; otherwise the failure
// is printed, no ratio is given and the program exits non-zero.
//
// Prints "skipped: ..." and exits 77 when dnsperf or nsd is not installed (a
// failure under VANTOR_REQUIRE_ALL=1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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

#include "bench/bench_verdict.h"
#include "dns/chain_view.h"
#include "dns/resolver.h"
#include "dns/zone_build.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"
#include "support/forge_index.h"
#include "support/process.h"

namespace {

constexpr int kWarmNames = 1000;
constexpr int kColdNames = 20000;  // the answer cache holds 8,192 names
constexpr int kSample = 300;       // queries per set whose answers are compared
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
    long not_noerror = -1;  // responses with another code; -1 when not reported
    std::string text;
};

// "Response codes: NOERROR 100 (90.91%), SERVFAIL 10 (9.09%)": the count of
// responses with any code but NOERROR, or -1 when the line is missing.
long not_noerror_count(const std::string& text) {
    const auto p = text.find("Response codes:");
    if (p == std::string::npos) return -1;
    const auto e = text.find('\n', p);
    const std::string line = text.substr(p + 15, e == std::string::npos ? std::string::npos : e - p - 15);
    long other = 0;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == ',')) i++;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') j++;
        const std::string code = line.substr(i, j - i);
        if (code.empty()) break;
        const long n = std::strtol(line.c_str() + j, nullptr, 10);
        if (code != "NOERROR") other += n;
        i = line.find(')', j);
        if (i == std::string::npos) break;
        i++;
    }
    return other;
}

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
    r.not_noerror = not_noerror_count(r.text);
    r.ok = pr.finished && pr.status == 0 && r.qps > 0 && r.completed > 0;
    return r;
}

// One query's response (empty when none came within two seconds).
std::vector<uint8_t> ask(int port, uint16_t id, const Question& q) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<uint8_t> out;
    const auto w = wire_query(id, q.name, q.type);
    uint8_t buf[4096];
    for (int tries = 0; tries < 3 && out.empty(); tries++) {
        if (::send(fd, w.data(), w.size(), 0) < 0) break;
        pollfd p{fd, POLLIN, 0};
        while (out.empty() && ::poll(&p, 1, 700) > 0) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n >= 12 && (buf[0] << 8 | buf[1]) == id) out.assign(buf, buf + n);
        }
    }
    ::close(fd);
    return out;
}

// A domain name at *pos (compression followed), lower-cased, dotted.
bool read_name(const std::vector<uint8_t>& m, size_t* pos, std::string* out) {
    size_t p = *pos;
    bool jumped = false;
    out->clear();
    for (int hops = 0; hops < 64; hops++) {
        if (p >= m.size()) return false;
        const uint8_t len = m[p];
        if (len == 0) {
            if (!jumped) *pos = p + 1;
            return true;
        }
        if ((len & 0xC0) == 0xC0) {
            if (p + 1 >= m.size()) return false;
            if (!jumped) *pos = p + 2;
            jumped = true;
            p = size_t(len & 0x3F) << 8 | m[p + 1];
            continue;
        }
        if (p + 1 + len > m.size()) return false;
        if (!out->empty()) out->push_back('.');
        for (size_t i = 0; i < len; i++) out->push_back(static_cast<char>(std::tolower(m[p + 1 + i])));
        p += 1 + len;
    }
    return false;
}

// What a client relies on: the response code and the answer records (name,
// type, class, TTL, rdata), in a canonical order. "unreadable" when the
// response does not parse.
std::string answer_text(const std::vector<uint8_t>& m) {
    if (m.size() < 12) return "no response";
    const int qd = m[4] << 8 | m[5], an = m[6] << 8 | m[7];
    size_t pos = 12;
    std::string name;
    for (int i = 0; i < qd; i++) {
        if (!read_name(m, &pos, &name) || pos + 4 > m.size()) return "unreadable";
        pos += 4;
    }
    std::vector<std::string> rrs;
    for (int i = 0; i < an; i++) {
        if (!read_name(m, &pos, &name) || pos + 10 > m.size()) return "unreadable";
        const unsigned type = m[pos] << 8 | m[pos + 1], cls = m[pos + 2] << 8 | m[pos + 3];
        const unsigned long ttl = (unsigned long)m[pos + 4] << 24 | m[pos + 5] << 16 | m[pos + 6] << 8 | m[pos + 7];
        const size_t rdlen = size_t(m[pos + 8]) << 8 | m[pos + 9];
        pos += 10;
        if (pos + rdlen > m.size()) return "unreadable";
        char head[64];
        std::snprintf(head, sizeof head, " %u %u %lu ", type, cls, ttl);
        std::string rr = name + head;
        for (size_t k = 0; k < rdlen; k++) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", m[pos + k]);
            rr += h;
        }
        rrs.push_back(rr);
        pos += rdlen;
    }
    std::sort(rrs.begin(), rrs.end());
    std::string t = "rcode " + std::to_string(m[3] & 0x0F);
    for (const std::string& rr : rrs) t += "; " + rr;
    return t;
}

// Asks both servers every sampled question; the differences (at most a few
// shown) and the count of non-NOERROR answers come back.
struct SampleCheck {
    int asked = 0, differing = 0, not_noerror = 0;
    std::string first;  // the first differences, for the failure message
};
SampleCheck compare_sample(int ours, int ref, const std::vector<Question>& qs, int count) {
    SampleCheck c;
    const size_t step = std::max<size_t>(1, qs.size() / static_cast<size_t>(count));
    for (size_t i = 0; i < qs.size() && c.asked < count; i += step) {
        const uint16_t id = static_cast<uint16_t>(0x4000 + c.asked);
        const std::vector<uint8_t> a = ask(ours, id, qs[i]), b = ask(ref, id, qs[i]);
        const std::string ta = answer_text(a), tb = answer_text(b);
        c.asked++;
        if (a.size() < 4 || (a[3] & 0x0F) != 0) c.not_noerror++;
        if (ta != tb && ++c.differing <= 3)
            c.first += "\n    " + qs[i].name + " " + qs[i].type_text + ":\n      ours: " + ta + "\n      nsd:  " + tb;
    }
    return c;
}

bool wait_answering(int port) {
    for (int i = 0; i < 100; i++) {
        if (!latencies(port, {{site(0) + ".tobr", "A", 1}}, 1).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Admits name i's three records in one store batch, as a mesh data message
// would bring them.
bool publish(ZoneStore* st, const ChainView* view, const ZoneSigner& sg, uint32_t anchor,
             const uint8_t anchor_hash[32], int i) {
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
    if (!zone_ops_for_records(sg, name.c_str(), anchor, anchor_hash, zr.data(), zr.size(), false, &ops)) return false;
    bool ok = sp_state_batch_begin(st);
    for (const auto& o : ops) {
        char msg[128] = "";
        if (sp_state_admit(st, view, ZONE_BUDGET, ZONE_SCOPE_BIT, o.data(), o.size(), msg, sizeof msg) !=
            SP_ADMITTED) {
            std::fprintf(stderr, "admit %s: %s\n", name.c_str(), msg);
            ok = false;
        }
    }
    return sp_state_batch_end(st) && ok;
}

std::vector<Question> query_mix(int names) {
    std::vector<Question> qs;
    for (int i = 0; i < names; i++) {
        qs.push_back({site(i) + ".tobr", "A", 1});
        qs.push_back({site(i) + ".tobr", "AAAA", 28});
        qs.push_back({"_443._tcp." + site(i) + ".tobr", "TLSA", 52});
    }
    std::mt19937 rng(1213);
    std::shuffle(qs.begin(), qs.end(), rng);
    return qs;
}

void write_queries(const std::string& path, const std::vector<Question>& qs) {
    std::ofstream f(path);
    for (const Question& q : qs) f << q.name << " " << q.type_text << "\n";
}

struct SetResult {
    PerfResult perf;
    std::vector<double> lat;
};

// One query set against one server: dnsperf, then one-at-a-time latencies.
// A failure is recorded with its reason.
SetResult measure(const std::string& perf, int port, const std::string& qfile, const std::vector<Question>& qs,
                  const char* what) {
    SetResult r;
    r.perf = dnsperf(perf, port, qfile);
    r.lat = latencies(port, qs, kLatencyQueries);
    if (!r.perf.ok)
        bench_fail(std::string("dnsperf failed (") + what + "):\n" + r.perf.text);
    else if (r.perf.not_noerror != 0)
        bench_fail(std::string(what) + ": " +
                   (r.perf.not_noerror < 0 ? std::string("dnsperf reported no response codes")
                                           : std::to_string(r.perf.not_noerror) + " responses were not NOERROR"));
    if (static_cast<int>(r.lat.size()) != kLatencyQueries)
        bench_fail(std::string(what) + ": a query sent one at a time got no answer");
    return r;
}

void print_line(const char* who, const SetResult& r) {
    std::printf("  %-5s %10.0f q/s  completed %ld lost %ld, all NOERROR  avg %.3f ms under load  p50 %.1f us "
                "p99 %.1f us (one at a time)\n",
                who, r.perf.qps, r.perf.completed, r.perf.lost, r.perf.avg_latency_ms, percentile(r.lat, 50),
                percentile(r.lat, 99));
}

}  // namespace

int main() {
    const std::string perf = find_program("dnsperf");
    const std::string nsd = find_program("nsd");
    if (perf.empty()) return bench_skip("dnsperf not installed");
    if (nsd.empty()) return bench_skip("nsd not installed");

    const ScratchDir scratch("dnsbench");
    if (scratch.path.empty()) return 1;
    const std::filesystem::path dir = scratch.path;

    // Ownership: one key claims every name on a forged chain; the index
    // database it leaves is what the node's view reads.
    const ForgeKey owner = forge_key(1);
    std::vector<ForgeClaim> claims;
    for (int i = 0; i < kColdNames; i++) claims.push_back({site(i), owner});
    const std::string index = (dir / "regtest.db").string();
    std::fprintf(stderr, "dns_resolver: forging an index with %d names...\n", kColdNames);
    const ForgeIndexResult fr = forge_index_with_claims(index, claims);
    if (!fr.ok) {
        bench_fail("index: " + fr.error);
        return bench_exit();
    }
    DnsChain* admit_chain = dns_chain_open(index.c_str());
    DnsChain* serve_chain = dns_chain_open(index.c_str());  // the resolver thread's own
    ChainView admit_view{}, serve_view{};
    ZoneStore* st = sp_state_open((dir / "dns-regtest.db").string().c_str());
    ZoneSigner sg;
    uint8_t anchor_hash[32];
    const uint32_t anchor = static_cast<uint32_t>(fr.tip) - 1;
    if (!admit_chain || !serve_chain || !st || !zone_signer_init(&sg, owner.secret)) {
        bench_fail("cannot set up the zone store and the index view");
        return bench_exit();
    }
    dns_chain_oracle(&admit_view, admit_chain);
    dns_chain_oracle(&serve_view, serve_chain);
    if (admit_view.header(admit_view.ctx, anchor, anchor_hash) != 1) {
        bench_fail("the index has no block hash at the anchor height");
        return bench_exit();
    }
    std::fprintf(stderr, "dns_resolver: publishing %d zones...\n", kColdNames);
    for (int i = 0; i < kColdNames; i++)
        if (!publish(st, &admit_view, sg, anchor, anchor_hash, i)) {
            bench_fail("publishing " + site(i) + " failed");
            return bench_exit();
        }
    dns_chain_close(admit_chain);

    // Our resolver, polled by its own thread as in the node.
    auto svc = std::make_unique<DnsService>();
    dnsd_core_init(svc.get(), st, &serve_view, "tobr");
    if (dnsd_core_bind(svc.get(), "127.0.0.1", 0) != 0) {
        bench_fail("cannot bind the resolver");
        return bench_exit();
    }
    std::atomic<bool> stop{false};
    std::thread th([&] {
        while (!stop.load()) dnsd_core_poll(svc.get(), 50);
    });
    const int ours_port = svc->port;
    auto stop_resolver = [&] {
        stop = true;
        th.join();
        dnsd_core_close(svc.get());
        sp_state_close(st);
        dns_chain_close(serve_chain);
    };

    // NSD with the answers our resolver gives: a host with a port-443 TLSA
    // record is steered to 127.0.0.1.
    const int nsd_port = free_port();
    {
        std::ofstream z(dir / "tobr.zone");
        z << "$ORIGIN tobr.\n$TTL 300\n@ 3600 IN SOA ns.tobr. admin.tobr. 1 3600 600 86400 60\n"
          << "@ 3600 IN NS ns.tobr.\nns 3600 IN A 127.0.0.1\n";
        for (int i = 0; i < kColdNames; i++)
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
        stop_resolver();
        // nsd is installed and this is the bench's own configuration.
        bench_fail("nsd could not be started");
        return bench_exit();
    }

    // The query mixes, shuffled with a fixed seed.
    const std::vector<Question> warm = query_mix(kWarmNames), cold = query_mix(kColdNames);
    const std::string warm_file = (dir / "warm.txt").string(), cold_file = (dir / "cold.txt").string();
    write_queries(warm_file, warm);
    write_queries(cold_file, cold);

    if (!wait_answering(ours_port) || !wait_answering(nsd_port)) {
        bench_fail("a server does not answer (ours " + std::to_string(ours_port) + ", nsd " +
                   std::to_string(nsd_port) + ")\n" + nsd_proc.stderr_text());
    } else {
        // Same answers from both, before anything is timed.
        for (const auto* set : {&warm, &cold}) {
            const SampleCheck c = compare_sample(ours_port, nsd_port, *set, kSample);
            const char* what = set == &warm ? "warm" : "cold";
            std::printf("dns_resolver: %s sample: %d queries, %d answers differ, %d not NOERROR\n", what, c.asked,
                        c.differing, c.not_noerror);
            if (c.differing) bench_fail(std::string(what) + " sample: answers differ from nsd's:" + c.first);
            if (c.not_noerror) bench_fail(std::string(what) + " sample: answers that are not NOERROR");
        }
        const SetResult ours_warm = measure(perf, ours_port, warm_file, warm, "ours, warm");
        const SetResult ref_warm = measure(perf, nsd_port, warm_file, warm, "nsd, warm");
        const SetResult ours_cold = measure(perf, ours_port, cold_file, cold, "ours, cold");
        const SetResult ref_cold = measure(perf, nsd_port, cold_file, cold, "nsd, cold");
        if (!bench_failed()) {
            std::printf("dns_resolver: A/AAAA/TLSA mix, UDP, %d s per server and set, one dnsperf client; ownership "
                        "from the index database view\n",
                        kRunSeconds);
            std::printf(" warm (%d names, all in the answer cache):\n", kWarmNames);
            print_line("ours:", ours_warm);
            print_line("nsd:", ref_warm);
            std::printf("  ratio ours/nsd: %.2f (target >= 0.5)\n", ours_warm.perf.qps / ref_warm.perf.qps);
            std::printf(" cold (%d names, more than the answer cache holds):\n", kColdNames);
            print_line("ours:", ours_cold);
            print_line("nsd:", ref_cold);
            std::printf("  ratio ours/nsd: %.2f\n", ours_cold.perf.qps / ref_cold.perf.qps);
        }
    }

    nsd_proc.signal(15);
    int status = 0;
    nsd_proc.wait(5000, &status);
    stop_resolver();
    return bench_exit();
}
