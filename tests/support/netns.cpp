#include "support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <openssl/pem.h>

#include "platform/platform.h"
#include "tls/ossl.h"

namespace {

// Counts origins started in this process; with the pid it makes namespace and interface names
// unique across concurrent test processes.
std::atomic<int> g_seq{0};

// 198.18.0.0/15 holds 32,768 /30 subnets.
constexpr uint32_t kBase = (198u << 24) | (18u << 16);
// A /15 has 2^17 addresses, and four per /30 gives 2^15 subnets.
constexpr uint32_t kSubnets = 1u << 15;

std::string dotted(uint32_t a) {
    in_addr in{htonl(a)};
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in, buf, sizeof buf);
    return buf;
}

std::string find_tool(const char* name) {
    // Only these fixed directories are searched, not PATH; "" when the tool is in none of them.
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        const std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a tool to completion; false with its output in *why on failure.
bool run(const std::string& tool, const std::vector<std::string>& args, const std::string& log,
         std::string* why) {
    // Both stdout and stderr go to the log file, which is read back into *why on failure.
    UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    PlatformSpawn opts;
    opts.stdin_fd = null.get();
    opts.stdout_fd = out.get();
    opts.stderr_fd = out.get();
    const long pid = platform_spawn(tool.c_str(), args, opts);
    int status = -1;
    // Fails on a spawn error, on no exit within 20 s, or on a non-zero status.
    if (pid < 0 || platform_wait(pid, 20000, &status) != 1 || status != 0) {
        // status still -1 means the tool did not finish in time, so it is killed and reaped rather
        // than left running.
        if (pid > 0 && status == -1) {
            platform_kill(pid, SIGKILL);
            platform_wait(pid, -1, nullptr);
        }
        if (why) {
            std::string cmd;
            for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
            *why = cmd + " failed (status " + std::to_string(status) + "): " + slurp(log);
        }
        return false;
    }
    return true;
}

// /30 subnets of 198.18.0.0/15 that some interface here already uses.
std::set<uint32_t> subnets_in_use() {
    std::set<uint32_t> used;
    ifaddrs* ifa = nullptr;
    if (getifaddrs(&ifa) != 0) return used;
    for (ifaddrs* p = ifa; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr);
        if ((a & 0xFFFE0000u) == kBase) used.insert((a - kBase) >> 2);
    }
    freeifaddrs(ifa);
    return used;
}

bool write_pem(const std::string& path, bool key, X509* cert, EVP_PKEY* pkey) {
    BioPtr out(BIO_new_file(path.c_str(), "w"));
    if (!out) return false;
    // The private key is written without encryption, so nginx can load it without a passphrase.
    return key ? PEM_write_bio_PrivateKey(out.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1
               : PEM_write_bio_X509(out.get(), cert) == 1;
}

// A self-signed P-256 certificate: the pin is on the key, nothing else in
// the certificate matters to the client.
bool make_origin_identity(const std::string& cert_path, const std::string& key_path, uint8_t spki[32]) {
    EvpPkeyPtr key = ossl_p256_key();
    X509Ptr x(X509_new());
    if (!key || !x) return false;
    X509_NAME* name = X509_get_subject_name(x.get());
    // The chain stops at the first failing step; version value 2 means X.509 v3, and validity runs
    // from an hour ago to a day ahead.
    const bool ok =
        X509_set_version(x.get(), 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400) != nullptr &&
        X509_set_pubkey(x.get(), key.get()) == 1 &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("origin.test"), -1, -1, 0) == 1 &&
        X509_set_issuer_name(x.get(), name) == 1 && X509_sign(x.get(), key.get(), EVP_sha256()) > 0 &&
        write_pem(cert_path, false, x.get(), nullptr) && write_pem(key_path, true, nullptr, key.get()) &&
        ossl_pkey_spki_sha256(key.get(), spki);
    return ok;
}

bool tcp_ready(const std::string& addr, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    // A single connect attempt; the socket closes on return either way.
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace

NetnsOrigin::~NetnsOrigin() { stop(); }

bool NetnsOrigin::start(std::string* why) {
    std::string scratch;
    // A local string stands in when the caller passes null, so every failure path can write *why
    // without checking.
    if (!why) why = &scratch;
    if (geteuid() != 0) {
        *why = "network namespaces need root";
        return false;
    }
    const std::string ip = find_tool("ip");
    const std::string nginx = find_tool("nginx");
    if (ip.empty() || nginx.empty()) {
        *why = "the ip tool or nginx is not installed";
        return false;
    }

    std::string tmpl = (std::filesystem::temp_directory_path() / "netns-origin-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        *why = "cannot create a temporary directory";
        return false;
    }
    dir = tmpl;
    cert_path = dir + "/origin.crt";
    key_path = dir + "/origin.key";
    const std::string log = dir + "/ip.log";
    if (!make_origin_identity(cert_path, key_path, spki)) {
        *why = "cannot make the origin's key and certificate";
        stop();
        return false;
    }
    spki_hex = ossl_hex(spki, 32);

    const int seq = g_seq++;
    const std::string tag = std::to_string(getpid()) + "x" + std::to_string(seq);
    const std::string name = "vtgw" + tag;
    if (!run(ip, {"ip", "netns", "add", name}, log, why)) {
        stop();
        return false;
    }
    // ns is set only after the namespace exists, so stop deletes nothing it did not create.
    ns = name;
    const std::string hif = "vt" + tag + "h";
    const std::string nif = "vt" + tag + "n";
    // The peer end is created straight inside the namespace; only the host end stays on the host.
    if (!run(ip, {"ip", "link", "add", hif, "type", "veth", "peer", "name", nif, "netns", ns}, log, why)) {
        stop();
        return false;
    }
    host_if = hif;

    const std::set<uint32_t> used = subnets_in_use();
    uint32_t idx = (static_cast<uint32_t>(getpid()) * 7 + static_cast<uint32_t>(seq) * 131) % kSubnets;
    for (uint32_t n = 0; n < kSubnets && used.count(idx); n++) idx = (idx + 1) % kSubnets;
    const uint32_t net = kBase + idx * 4;
    host_addr = dotted(net + 1);
    origin_addr = dotted(net + 2);
    if (!run(ip, {"ip", "addr", "add", host_addr + "/30", "dev", host_if}, log, why) ||
        !run(ip, {"ip", "link", "set", host_if, "up"}, log, why) ||
        !run(ip, {"ip", "-n", ns, "addr", "add", origin_addr + "/30", "dev", nif}, log, why) ||
        !run(ip, {"ip", "-n", ns, "link", "set", nif, "up"}, log, why) ||
        !run(ip, {"ip", "-n", ns, "link", "set", "lo", "up"}, log, why)) {
        stop();
        return false;
    }

    // The server joins the namespace itself (no helper process in between),
    // so the pid kept here is the server's own.
    const std::string ns_path = "/run/netns/" + ns;
    const std::string server_log = dir + "/server.log";
    // nginx in one process: it serves many connections at once, as a real
    // site does (a browser keeps idle pre-connections open).
    const std::string www = dir + "/www";
    // The temp paths in the configuration point below www/tmp, so nginx writes only inside the
    // scratch directory.
    std::filesystem::create_directories(www + "/tmp");
    {
        std::ofstream page(www + "/index.html");
        page << "<!DOCTYPE html><html><head><title>" << NETNS_ORIGIN_PAGE << "</title></head><body><p>"
             << NETNS_ORIGIN_PAGE << "</p></body></html>\n";
        std::ofstream conf(dir + "/nginx.conf");
        const std::string t = www + "/tmp";
        // daemon off and master_process off keep nginx in the forked process itself, so server_pid
        // is the process that serves and the one stop kills.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
             << "error_log " << dir << "/nginx-error.log;\nevents { worker_connections 256; }\n"
             << "http {\n  access_log off;\n  client_body_temp_path " << t << "/body;\n  proxy_temp_path " << t
             << "/proxy;\n  fastcgi_temp_path " << t << "/fastcgi;\n  uwsgi_temp_path " << t << "/uwsgi;\n"
             << "  scgi_temp_path " << t << "/scgi;\n  server {\n    listen " << origin_addr << ":" << port
             << " ssl;\n    ssl_certificate " << cert_path << ";\n    ssl_certificate_key " << key_path
             << ";\n    root " << www << ";\n  }\n}\n";
    }
    std::vector<std::string> args = {"nginx", "-p", dir, "-e", dir + "/nginx-error.log", "-c", dir + "/nginx.conf"};
    // The argument array is built before fork, so the child only makes system calls between fork
    // and exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        *why = "fork failed";
        stop();
        return false;
    }
    if (pid == 0) {
        // The child is killed if the test process dies; the getppid check covers a parent that
        // died before the prctl took effect.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        const int nsfd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
        // The exit codes 127, 126 and 125 tell the parent, through the status it reports, which
        // step of the child failed.
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(server_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(125);
        // Restores the default SIGPIPE action, since an ignored signal stays ignored across exec.
        signal(SIGPIPE, SIG_DFL);
        execv(nginx.c_str(), argv.data());
        _exit(127);
    }
    server_pid = pid;

    // Wait (bounded) until the server accepts; a server that died says why.
    const int64_t deadline = platform_mono_ms() + 15000;
    while (!tcp_ready(origin_addr, port)) {
        int status = 0;
        // A zero timeout only checks whether nginx has already exited; its log then explains why.
        if (platform_wait(server_pid, 0, &status) == 1) {
            server_pid = -1;
            *why = "origin server exited with status " + std::to_string(status) + ": " + slurp(server_log);
            stop();
            return false;
        }
        // Gives nginx 15 s, checking every 20 ms.
        if (platform_mono_ms() > deadline) {
            *why = "origin server did not start: " + slurp(server_log);
            stop();
            return false;
        }
        platform_sleep_ms(20);
    }
    return true;
}

void NetnsOrigin::stop() {
    if (server_pid > 0) {
        // SIGTERM first, then SIGKILL after 3 s; either way the process is reaped before
        // server_pid is reset.
        platform_kill(server_pid, SIGTERM);
        if (platform_wait(server_pid, 3000, nullptr) != 1) {
            platform_kill(server_pid, SIGKILL);
            platform_wait(server_pid, -1, nullptr);
        }
        server_pid = -1;
    }
    const std::string ip = find_tool("ip");
    // After dir is gone the teardown log goes to /dev/null; failures here are ignored, because run
    // gets a null reason.
    const std::string log = dir.empty() ? std::string("/dev/null") : dir + "/teardown.log";
    // Deleting the namespace takes its veth end and with it the pair.
    if (!host_if.empty() && !ip.empty()) run(ip, {"ip", "link", "del", host_if}, log, nullptr);
    host_if.clear();
    if (!ns.empty() && !ip.empty()) run(ip, {"ip", "netns", "del", ns}, log, nullptr);
    ns.clear();
    if (!dir.empty()) {
        std::error_code ec;
        // The error code form keeps a missing or half-removed directory from throwing.
        std::filesystem::remove_all(dir, ec);
        dir.clear();
    }
}
