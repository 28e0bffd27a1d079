// The web gateway against nginx as a TLS-terminating reverse proxy to the
// same origin, measured in the same run:
//   (a) new TLS connections per second: one client opens N connections one
//       after another, each a full handshake (no resumption) and one small
//       GET read to the end, through the gateway and through nginx. The
//       gateway mints a fresh leaf for every connection; the cost of the
//       mint alone is measured as well and its share printed.
//   (b) bulk relay throughput: one connection downloading a 64 MiB file.
//
// The origin is `openssl s_server -WWW` serving files from a directory, in a
// network namespace of its own at a 198.18.x.y address (the gateway accepts
// such an address as an origin; nothing leaves the machine). The gateway is
// driven in-process on a zone store and index made here; nginx runs as a
// child with a configuration in a temporary directory. nginx is measured
// twice for (a): as configured out of the box (it resumes its TLS sessions
// to the origin) and with that reuse off, like the gateway, which does a
// full, key-pinned handshake to the origin for every connection. The target
// ratio is taken against the first.
//
// (c) repeats (a) for the gateway and nginx while four CPU-bound processes
// run beside both, as on a machine that is busy with other work.
//
// The gateway resumes its TLS sessions with the origin (a session is offered
// only while the key it was first established with is still the pinned one)
// and takes its leaf keys from a pool made ahead of time; the leaf itself is
// still new for every connection.
//
// Prints "skipped: ..." and exits 77 when nginx, openssl or network
// namespaces are not available (a failure under VANTOR_REQUIRE_ALL=1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "bench/bench_verdict.h"
#include "dns/chain_view.h"
#include "dns/zone_build.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"
#include "indexer/index_db.h"
#include "platform/sqlite_util.h"
#include "platform/app_instance.h"
#include "support/netns.h"
#include "support/process.h"
#include "tls/ca.h"
#include "tls/origin.h"
#include "tls/origin_session.h"
#include "tls/webproxy.h"

namespace {

constexpr int kOriginPort = 4443;
constexpr int kConnections = 300;     // per path, after a short warm-up
constexpr int kWarmup = 10;
constexpr int kMints = 300;
constexpr size_t kBigBytes = 64u << 20;
constexpr int kBulkRuns = 3;          // best of
constexpr char kHost[] = "bench.tobr";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int tcp_connect(const std::string& addr, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool wait_listening(const std::string& addr, int port, int timeout_ms) {
    const auto t0 = Clock::now();
    while (seconds_since(t0) * 1000 < timeout_ms) {
        const int fd = tcp_connect(addr, port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
    BioPtr out(BIO_new_file(path.c_str(), "w"));
    if (!out) return false;
    return cert ? PEM_write_bio_X509(out.get(), cert) == 1
                : PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

// One connection: full handshake with SNI, one GET, the reply read to the
// end. Bytes of the reply, or -1 when anything failed or the status was
// not 200.
// Where the time of one connection goes, in microseconds from its start.
struct Phases {
    double handshake = 0;   // TLS handshake done
    double first_byte = 0;  // first reply bytes read
    double end = 0;         // reply read to its end
};

// The body of a reply: its length and SHA-256 (headers excluded).
struct Body {
    long long len = 0;
    unsigned char sha[32] = {};
};

long long fetch(SSL_CTX* ctx, const std::string& addr, int port, const char* path, Phases* ph = nullptr,
                Body* body = nullptr) {
    const auto t0 = Clock::now();
    auto us = [&] { return seconds_since(t0) * 1e6; };
    const int fd = tcp_connect(addr, port);
    if (fd < 0) return -1;
    SslPtr ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), kHost);
    long long got = -1;
    if (SSL_connect(ssl.get()) == 1) {
        if (ph) ph->handshake += us();
        const std::string req = std::string("GET ") + path + " HTTP/1.0\r\nHost: " + kHost + "\r\n\r\n";
        if (SSL_write(ssl.get(), req.data(), static_cast<int>(req.size())) == static_cast<int>(req.size())) {
            static thread_local std::vector<char> buf(1 << 16);
            std::string head;
            got = 0;
            // With `body`, the headers are read up to their blank line and
            // the rest is hashed.
            bool in_body = false;
            EVP_MD_CTX* md = body ? EVP_MD_CTX_new() : nullptr;
            if (md) EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
            for (;;) {
                const int n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
                if (n <= 0) break;
                if (ph && got == 0) ph->first_byte += us();
                if (md && !in_body) {
                    head.append(buf.data(), static_cast<size_t>(n));
                    const size_t end = head.find("\r\n\r\n");
                    if (end != std::string::npos) {
                        in_body = true;
                        body->len = static_cast<long long>(head.size() - end - 4);
                        EVP_DigestUpdate(md, head.data() + end + 4, head.size() - end - 4);
                    }
                } else if (md) {
                    body->len += n;
                    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
                } else if (head.size() < 64) {
                    head.append(buf.data(), static_cast<size_t>(std::min(n, 64)));
                }
                got += n;
            }
            if (md) {
                if (!in_body) got = -1;
                EVP_DigestFinal_ex(md, body->sha, nullptr);
                EVP_MD_CTX_free(md);
            }
            if (ph) ph->end += us();
            const auto sp = head.find(' ');
            if (head.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos || head.compare(sp + 1, 3, "200") != 0)
                got = -1;
        }
    }
    ERR_clear_error();
    ::close(fd);
    return got;
}

// One way to the origin, and what was measured on it.
struct Path {
    const char* label;
    std::string addr;
    int port;
    bool ok = true;
    Phases phases;              // sums over the measured connections
    std::vector<double> each;   // microseconds per connection
    double bulk_best = 0;       // MiB/s

    Path(const char* l, std::string a, int p) : label(l), addr(std::move(a)), port(p) {}

    double mean_us() const {
        double t = 0;
        for (double v : each) t += v;
        return each.empty() ? 0 : t / static_cast<double>(each.size());
    }
    double median_us() const {
        std::vector<double> v = each;
        if (v.empty()) return 0;
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    }
    double per_s() const { return each.empty() ? 0 : 1e6 / mean_us(); }
};

// The paths take turns connection by connection (and download by download),
// so that whatever else the machine is doing weighs on all of them alike.
void measure_connections(SSL_CTX* ctx, std::vector<Path>& paths) {
    for (int i = 0; i < kWarmup; i++)
        for (Path& p : paths)
            if (p.ok && fetch(ctx, p.addr, p.port, "/small.txt") < 0) p.ok = false;
    for (int i = 0; i < kConnections; i++)
        for (Path& p : paths) {
            if (!p.ok) continue;
            const auto t0 = Clock::now();
            if (fetch(ctx, p.addr, p.port, "/small.txt", &p.phases) < 0) p.ok = false;
            p.each.push_back(seconds_since(t0) * 1e6);
        }
}

// Every download must bring the file itself: its length and SHA-256.
void measure_bulk(SSL_CTX* ctx, std::vector<Path>& paths, const unsigned char want_sha[32]) {
    for (int i = 0; i < kBulkRuns; i++)
        for (Path& p : paths) {
            if (!p.ok) continue;
            const auto t0 = Clock::now();
            Body body;
            const long long n = fetch(ctx, p.addr, p.port, "/big.bin", nullptr, &body);
            const double s = seconds_since(t0);
            if (n < 0 || body.len != static_cast<long long>(kBigBytes) || std::memcmp(body.sha, want_sha, 32) != 0) {
                std::fprintf(stderr, "bulk %s: %lld body bytes%s\n", p.label, body.len,
                             n >= 0 && body.len == static_cast<long long>(kBigBytes) ? ", SHA-256 differs" : "");
                p.ok = false;
                continue;
            }
            p.bulk_best = std::max(p.bulk_best, static_cast<double>(n) / (1 << 20) / s);
        }
}

// The 1-minute load average, as the kernel reports it ("?" when unknown):
// figures taken on a machine busy with other work are not comparable with
// those of a quiet one.
std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string one;
    return f >> one ? one : std::string("?");
}

// Processes that only burn CPU, until stopped.
struct Burners {
    std::vector<pid_t> pids;
    explicit Burners(int n) {
        for (int i = 0; i < n; i++) {
            const pid_t p = ::fork();
            if (p == 0) {
                volatile uint64_t x = 0;
                for (;;) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            }
            if (p > 0) pids.push_back(p);
        }
    }
    ~Burners() {
        for (pid_t p : pids) ::kill(p, SIGKILL);
        for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    }
};

// Microseconds per call of `step`, over `n` calls; negative when a call
// fails.
template <class F>
double cost_us(int n, F step) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; i++)
        if (!step()) return -1;
    return seconds_since(t0) * 1e6 / n;
}

// The name "bench" owned by a key on the index, its zone pointing at the
// origin and pinning its key.
bool make_name(const std::string& idx, const std::string& store_path, const std::string& owners,
               const NetnsOrigin& origin) {
    uint8_t sec[32] = {};
    sec[31] = 7;
    uint8_t pub[33], h160[20];
    if (!sp_pubkey(sec, pub)) return false;
    sp_hash160(pub, 33, h160);
    {
        IndexDbPtr db = idx_db_open(idx);
        if (!db) return false;
        SqlStmt s(idx_db_sqlite(db.get()),
                  "INSERT INTO names(name, owner, owner_type, lease_expiry, st) VALUES('bench', ?1, 0, ?2, 0)");
        s.bind_blob(1, h160, 20);
        s.bind_int64(2, std::time(nullptr) + 86400);
        if (s.step() != SQLITE_DONE) return false;
    }
    {
        std::ofstream f(owners);
        f << "bench ";
        for (uint8_t b : h160) {
            char hx[3];
            std::snprintf(hx, sizeof hx, "%02x", b);
            f << hx;
        }
        f << "\n";
    }
    SpTestView* tv = sp_view_open_test(owners.c_str(), 100);
    ZoneStore* st = sp_state_open(store_path.c_str());
    ZoneSigner sg;
    bool ok = tv && st && zone_signer_init(&sg, sec);
    if (ok) {
        ChainView view{};
        sp_view_oracle(&view, tv);
        uint8_t anchor[32];
        sp_view_test_hash(90, anchor);
        const std::string tlsa = "3 1 1 " + origin.spki_hex;
        ZoneRecord recs[2];
        std::string err;
        ok = zone_record_make("", "A", origin.origin_addr.c_str(), 300, &recs[0], &err) &&
             zone_record_make("_443._tcp", "TLSA", tlsa.c_str(), 300, &recs[1], &err);
        std::vector<std::vector<uint8_t>> ops;
        ok = ok && zone_ops_for_records(sg, "bench", 90, anchor, recs, 2, false, &ops);
        for (size_t i = 0; ok && i < ops.size(); i++) {
            char msg[128] = "";
            ok = sp_state_admit(st, &view, ZONE_BUDGET, ZONE_SCOPE_BIT, ops[i].data(), ops[i].size(), msg,
                                sizeof msg) == SP_ADMITTED;
            if (!ok) std::fprintf(stderr, "admit: %s\n", msg);
        }
    }
    if (st) sp_state_close(st);
    if (tv) sp_view_close(tv);
    return ok;
}

std::string nginx_conf(const std::string& dir, int port_default, int port_noreuse, const NetnsOrigin& origin) {
    std::string c;
    c += "daemon off;\nmaster_process on;\nworker_processes auto;\npid " + dir + "/nginx.pid;\n";
    c += "error_log " + dir + "/error.log warn;\n";
    c += "events { worker_connections 512; }\n";
    c += "http {\n  access_log off;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        c += std::string("  ") + t + "_temp_path " + dir + "/" + t + "_temp;\n";
    c += "  ssl_certificate " + dir + "/leaf.crt;\n  ssl_certificate_key " + dir + "/leaf.key;\n";
    // Streams the body as it arrives, as a byte relay does.
    c += "  proxy_buffering off;\n  proxy_buffer_size 64k;\n  proxy_buffers 4 64k;\n  proxy_busy_buffers_size 128k;\n";
    const std::string upstream = "https://" + origin.origin_addr + ":" + std::to_string(kOriginPort);
    const int ports[2] = {port_default, port_noreuse};
    for (int i = 0; i < 2; i++) {
        c += "  server {\n    listen 127.0.0.1:" + std::to_string(ports[i]) + " ssl;\n    server_name " + kHost +
             ";\n    location / {\n      proxy_pass " + upstream + ";\n      proxy_ssl_server_name on;\n"
             "      proxy_ssl_name " + kHost + ";\n";
        if (i == 1) c += "      proxy_ssl_session_reuse off;\n";
        c += "    }\n  }\n";
    }
    c += "}\n";
    return c;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string nginx = find_program("nginx");
    const std::string openssl = find_program("openssl");
    const std::string sh = find_program("sh");
    const std::string ip = find_program("ip");
    if (nginx.empty()) return bench_skip("nginx not installed");
    if (openssl.empty() || ip.empty() || sh.empty()) return bench_skip("openssl or ip not installed");
    NetnsOrigin origin;
    std::string why;
    if (!origin.start(&why)) return bench_skip("no network namespace origin: " + why);

    const ScratchDir scratch("gwbench");
    if (scratch.path.empty()) return 1;
    const std::filesystem::path dir = scratch.path;
    const std::string www = (dir / "www").string();
    const std::string ngx = (dir / "nginx").string();
    std::filesystem::create_directories(www);
    std::filesystem::create_directories(ngx);
    unsigned char big_sha[32] = {};
    {
        std::ofstream small(www + "/small.txt");
        small << std::string(200, 'x') << "\n";
        std::ofstream big(www + "/big.bin", std::ios::binary);
        std::mt19937_64 rng(42);
        std::vector<uint64_t> block(1 << 14);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        for (size_t written = 0; written < kBigBytes; written += block.size() * 8) {
            for (auto& w : block) w = rng();
            big.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
            EVP_DigestUpdate(md, block.data(), block.size() * 8);
        }
        EVP_DigestFinal_ex(md, big_sha, nullptr);
        EVP_MD_CTX_free(md);
    }

    // The file-serving origin, beside the namespace's own one, with the same
    // key (so the same pin).
    ChildProcess files;
    const std::string cmd = "cd '" + www + "' && exec '" + ip + "' netns exec " + origin.ns + " '" + openssl +
                            "' s_server -4 -accept " + std::to_string(kOriginPort) + " -cert '" + origin.cert_path +
                            "' -key '" + origin.key_path + "' -WWW -quiet > '" + (dir / "origin.log").string() + "' 2>&1";
    if (!files.start(sh, {"sh", "-c", cmd}) || !wait_listening(origin.origin_addr, kOriginPort, 15000)) {
        std::ifstream log(dir / "origin.log");
        std::fprintf(stderr, "the file origin did not start: %s%s\n", files.stderr_text().c_str(),
                     std::string(std::istreambuf_iterator<char>(log), {}).c_str());
        return 1;
    }

    // The gateway, in-process, reaching that origin on its port.
    const std::string idx = (dir / "tbk.db").string();
    const std::string store = (dir / "dns-tbk.db").string();
    if (!make_name(idx, store, (dir / "owners.txt").string(), origin)) {
        std::fprintf(stderr, "cannot publish the bench name\n");
        return 1;
    }
    setenv("ORBALT_TLS_ALLOW_LOCAL_ORIGIN", "1", 1);
    setenv("ORBALT_ORIGIN_PORT", std::to_string(kOriginPort).c_str(), 1);
    AppInstance inst = *app_instance_by_coin("tbk");
    inst.proxy_port = inst.pac_port = inst.pf_port = 0;
    app_set_data_base(dir.c_str());
    webproxy_set_combined(0);
    webproxy_set_passthrough(0);
    webproxy_set_direct_port(-1);
    webproxy_set_instance(&inst);
    if (webproxy_start(store.c_str(), idx.c_str()) != 1) {
        std::fprintf(stderr, "the gateway did not start\n");
        return 1;
    }
    int gw_port = 0, pac_port = 0, pf_port = 0;
    webproxy_ports(&gw_port, &pac_port, &pf_port);

    // nginx presents a leaf from the same root for the same name.
    X509Ptr root_cert;
    EvpPkeyPtr root_key;
    X509Ptr leaf;
    EvpPkeyPtr leaf_key;
    if (ca_root_ensure(&root_cert, &root_key) != 1 ||
        ca_leaf_mint(root_cert.get(), root_key.get(), kHost, &leaf, &leaf_key) != 1 ||
        !write_pem(ngx + "/leaf.crt", leaf.get(), nullptr) || !write_pem(ngx + "/leaf.key", nullptr, leaf_key.get())) {
        std::fprintf(stderr, "cannot make the nginx certificate\n");
        webproxy_stop();
        return 1;
    }
    const int ngx_port = unused_loopback_port();
    int ngx_noreuse_port = unused_loopback_port();
    while (ngx_noreuse_port == ngx_port) ngx_noreuse_port = unused_loopback_port();
    {
        std::ofstream conf(ngx + "/nginx.conf");
        conf << nginx_conf(ngx, ngx_port, ngx_noreuse_port, origin);
    }
    ChildProcess ngx_proc;
    if (!ngx_proc.start(nginx, {"nginx", "-p", ngx, "-c", ngx + "/nginx.conf", "-e", ngx + "/error.log"}) ||
        !wait_listening("127.0.0.1", ngx_port, 15000) || !wait_listening("127.0.0.1", ngx_noreuse_port, 5000)) {
        std::ifstream log(ngx + "/error.log");
        const std::string why_not = "nginx could not be started: " + ngx_proc.stderr_text() +
                                    std::string(std::istreambuf_iterator<char>(log), {});
        webproxy_stop();
        // nginx is installed, and this is the bench's own configuration: a
        // failure to start is the run's failure, not a missing program.
        bench_fail(why_not);
        return bench_exit();
    }

    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // Every connection is a full handshake.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);

    int rc = 0;
    const std::string load_before = load_average();
    std::vector<Path> paths = {{"gateway:", "127.0.0.1", gw_port},
                               {"nginx (origin sessions reused):", "127.0.0.1", ngx_port},
                               {"nginx (origin reuse off):", "127.0.0.1", ngx_noreuse_port},
                               {"origin directly (no proxy):", origin.origin_addr, kOriginPort}};
    measure_connections(ctx.get(), paths);
    std::vector<Path> loaded = {{"gateway:", "127.0.0.1", gw_port},
                                {"nginx (origin sessions reused):", "127.0.0.1", ngx_port}};
    {
        constexpr int kBurners = 4;
        Burners burn(kBurners);
        if (static_cast<int>(burn.pids.size()) != kBurners) {
            std::fprintf(stderr, "cannot start the CPU-bound processes\n");
            for (Path& p : loaded) p.ok = false;
        } else {
            measure_connections(ctx.get(), loaded);
        }
    }
    std::vector<Path> bulk = {{"gateway:", "127.0.0.1", gw_port},
                              {"nginx:", "127.0.0.1", ngx_port},
                              {"origin directly:", origin.origin_addr, kOriginPort}};
    measure_bulk(ctx.get(), bulk, big_sha);

    // The gateway's own steps for one connection, each alone: the leaf mint,
    // the name's resolution (with the sync heights the pages show) and the
    // pinned-key handshake with the origin.
    const double mint_us = cost_us(kMints, [&] {
        X509Ptr c;
        EvpPkeyPtr k;
        return ca_leaf_mint(root_cert.get(), root_key.get(), kHost, &c, &k) == 1;
    });
    // The part of the mint left on a connection's path when its blank (key,
    // public key and name-independent extensions) was made ahead of time, and
    // the parts made ahead.
    std::vector<CaLeafBlank> ahead;
    const double blank_us = cost_us(kMints, [&] {
        ahead.push_back(ca_leaf_blank(root_cert.get()));
        return static_cast<bool>(ahead.back().cert);
    });
    size_t next_blank = 0;
    const double finish_us = cost_us(kMints, [&] {
        X509Ptr c;
        EvpPkeyPtr k;
        return ca_leaf_finish(root_cert.get(), root_key.get(), kHost, std::move(ahead[next_blank++]), &c, &k) == 1;
    });
    const double keygen_us = cost_us(kMints, [&] { return static_cast<bool>(ossl_p256_key()); });
    Resolver* resolver = resolver_open("tobr", store.c_str(), idx.c_str());
    OriginRecord rec{};
    const double resolve_us = resolver ? cost_us(kMints, [&] {
        int64_t h = 0, n = 0;
        resolver_sync(resolver, &h, &n);
        return resolver_resolve(resolver, "bench.tobr", &rec) == 1;
    })
                                       : -1;
    if (resolver) resolver_close(resolver);
    SslCtxPtr zctx = zell_client_ctx();
    const double pinned_us = cost_us(kConnections / 3, [&] {
        char verdict[ZELL_VERDICT_SIZE];
        SslPtr up;
        UniqueFd up_fd;
        const bool ok = zell_connect(zctx.get(), &rec, kHost, verdict, sizeof verdict, &up, &up_fd) == ZELL_OK;
        if (ok) SSL_shutdown(up.get());
        return ok;
    });

    // The pinned connection with a session to resume, as the gateway makes
    // it: each connection fetches the small file (which also brings the
    // origin's new session) and the next one resumes.
    SslCtxPtr rctx = zell_client_ctx_resuming();
    int resumed = 0;
    const double resumed_us = cost_us(kConnections / 3, [&] {
        char verdict[ZELL_VERDICT_SIZE];
        SslPtr up;
        UniqueFd up_fd;
        if (zell_connect(rctx.get(), &rec, kHost, verdict, sizeof verdict, &up, &up_fd) != ZELL_OK) return false;
        resumed += SSL_session_reused(up.get()) ? 1 : 0;
        const std::string req = std::string("GET /small.txt HTTP/1.0\r\nHost: ") + kHost + "\r\n\r\n";
        SSL_write(up.get(), req.data(), static_cast<int>(req.size()));
        char buf[4096];
        while (SSL_read(up.get(), buf, sizeof buf) > 0) {
        }
        SSL_shutdown(up.get());
        ERR_clear_error();
        return true;
    });

    // The same handshake without the pin, as the bench client makes it.
    const double plain_us = cost_us(kConnections / 3, [&] {
        const int fd = tcp_connect(origin.origin_addr, kOriginPort);
        if (fd < 0) return false;
        SslPtr ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd);
        SSL_set_tlsext_host_name(ssl.get(), kHost);
        const bool ok = SSL_connect(ssl.get()) == 1;
        if (ok) SSL_shutdown(ssl.get());
        ERR_clear_error();
        ::close(fd);
        return ok;
    });

    bool all_ok = mint_us > 0 && resolve_us > 0 && pinned_us > 0 && plain_us > 0 && resumed_us > 0 && finish_us > 0 && blank_us > 0 && keygen_us > 0;
    for (const Path& p : paths) all_ok = all_ok && p.ok;
    for (const Path& p : loaded) all_ok = all_ok && p.ok;
    for (const Path& p : bulk) all_ok = all_ok && p.ok;
    if (!all_ok) {
        std::ifstream log(ngx + "/error.log");
        std::fprintf(stderr, "a path or step failed (mint %.0f resolve %.0f pinned %.0f)\nnginx error log:\n%s\n",
                     mint_us, resolve_us, pinned_us, std::string(std::istreambuf_iterator<char>(log), {}).c_str());
        for (const Path& p : paths) std::fprintf(stderr, "  connections %s %s\n", p.label, p.ok ? "ok" : "FAILED");
        for (const Path& p : loaded)
            std::fprintf(stderr, "  connections under load %s %s\n", p.label, p.ok ? "ok" : "FAILED");
        for (const Path& p : bulk) std::fprintf(stderr, "  bulk %s %s\n", p.label, p.ok ? "ok" : "FAILED");
        rc = 1;
    } else {
        const Path& gw = paths[0];
        std::printf("gateway: TLS 1.3 client, origin openssl s_server -WWW in a network namespace; "
                    "load average %s before the run, %s after\n",
                    load_before.c_str(), load_average().c_str());
        std::printf("(a) new connections: %d per path, one at a time, paths taking turns; each a full handshake\n"
                    "    and one GET of 201 bytes read to the end\n",
                    kConnections);
        for (const Path& p : paths) {
            const double n = static_cast<double>(p.each.size());
            std::printf("  %-31s%7.1f conn/s  mean %6.0f us  median %6.0f us  (handshake %.0f, first byte %.0f)\n",
                        p.label, p.per_s(), p.mean_us(), p.median_us(), p.phases.handshake / n,
                        p.phases.first_byte / n);
        }
        std::printf("  gateway steps alone: leaf mint %.0f us (%.1f%% of a gateway connection), name resolution "
                    "%.0f us, pinned-key origin handshake %.0f us (without the pin: %.0f us)\n",
                    mint_us, 100.0 * mint_us / gw.mean_us(), resolve_us, pinned_us, plain_us);
        std::printf("  leaf finished from a blank made ahead (what stays on a connection's path): %.0f us; "
                    "making a blank (off the path): %.0f us, of which P-256 key generation: %.0f us\n",
                    finish_us, blank_us, keygen_us);
        std::printf("  pinned-key origin connection with session resumption (with one GET): %.0f us, %d of %d resumed\n",
                    resumed_us, resumed, kConnections / 3);
        std::printf("  ratio gateway/nginx: %.2f (target >= 0.8); against nginx without origin session reuse: %.2f\n",
                    gw.per_s() / paths[1].per_s(), gw.per_s() / paths[2].per_s());
        std::printf("(c) new connections as in (a), with four CPU-bound processes running beside both\n");
        for (const Path& p : loaded)
            std::printf("  %-31s%7.1f conn/s  mean %6.0f us  median %6.0f us\n", p.label, p.per_s(), p.mean_us(),
                        p.median_us());
        std::printf("  ratio gateway/nginx under load: %.2f (target >= 0.6)\n", loaded[0].per_s() / loaded[1].per_s());
        std::printf("(b) bulk relay: one connection downloading %zu MiB, best of %d per path\n", kBigBytes >> 20,
                    kBulkRuns);
        for (const Path& p : bulk) std::printf("  %-17s%8.1f MiB/s\n", p.label, p.bulk_best);
        std::printf("  ratio gateway/nginx: %.2f (target >= 0.8)\n", bulk[0].bulk_best / bulk[1].bulk_best);
    }

    ngx_proc.signal(SIGQUIT);
    int status = 0;
    if (!ngx_proc.wait(10000, &status)) {
        ngx_proc.signal(SIGKILL);
        ngx_proc.wait(5000, &status);
    }
    webproxy_stop();
    files.signal(SIGTERM);
    if (!files.wait(5000, &status)) files.signal(SIGKILL);
    return rc;
}
