#include "support/web_server.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/platform.h"
#include "support/process.h"

namespace {

// Reads args[0] to name the subcommand in *why, so args must not be empty; the reason carries
// openssl's standard error.
bool openssl(const std::string& bin, const std::vector<std::string>& args, std::string* why) {
    std::vector<std::string> a = {"openssl"};
    a.insert(a.end(), args.begin(), args.end());
    ProgramResult r = run_program(bin, a, {}, 30000);
    if (r.finished && r.status == 0) return true;
    *why = "openssl " + args[0] + " failed: " + r.err;
    return false;
}

}  // namespace

LoopbackWeb::~LoopbackWeb() { stop(); }

bool LoopbackWeb::start(std::string* why) {
    std::string scratch;
    // A null `why` is allowed: reasons then land in a local string and are dropped.
    if (!why) why = &scratch;
    const std::string nginx = find_program("nginx");
    const std::string ossl = find_program("openssl");
    if (nginx.empty() || ossl.empty()) {
        *why = "nginx or openssl is not installed";
        return false;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantor-web-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place in tmpl's buffer, so tmpl then holds the created path.
    if (!mkdtemp(tmpl.data())) {
        *why = "cannot create a temporary directory";
        return false;
    }
    dir = tmpl;
    root = dir + "/www";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(dir + "/tmp");
    ca_path = dir + "/ca.crt";
    {
        // The inner scope closes the stream, so the file is complete before the third openssl call
        // reads it as the leaf's extensions.
        std::ofstream ext(dir + "/ext.cnf");
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    }
    // The order matters: a self-signed authority first, then the server key and request, then the
    // request signed with the authority. The || stops at the first failure, leaving that step's
    // reason in *why.
    if (!openssl(ossl,
                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  dir + "/ca.key", "-out", ca_path, "-days", "2", "-subj", "/CN=vantor test authority", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                 why) ||
        !openssl(ossl,
                 {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  dir + "/srv.key", "-out", dir + "/srv.csr", "-subj", "/CN=localhost"},
                 why) ||
        !openssl(ossl,
                 {"x509", "-req", "-in", dir + "/srv.csr", "-CA", ca_path, "-CAkey", dir + "/ca.key",
                  "-CAcreateserial", "-out", dir + "/srv.crt", "-days", "2", "-extfile", dir + "/ext.cnf"},
                 why)) {
        stop();
        return false;
    }
    http_port = unused_loopback_port();
    https_port = unused_loopback_port();
    {
        const std::string t = dir + "/tmp";
        std::ofstream conf(dir + "/nginx.conf");
        // With daemon and master_process off, nginx stays the one spawned process, so pid reaches
        // the server itself. Logs, pid file and temp paths all point inside dir, which stop()
        // removes.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
             << "error_log " << dir << "/error.log;\nevents { worker_connections 256; }\n"
             << "http {\n  access_log off;\n  default_type application/octet-stream;\n  sendfile on;\n"
             << "  client_body_temp_path " << t << "/body;\n  proxy_temp_path " << t << "/proxy;\n"
             << "  fastcgi_temp_path " << t << "/fastcgi;\n  uwsgi_temp_path " << t << "/uwsgi;\n"
             << "  scgi_temp_path " << t << "/scgi;\n"
             << "  server {\n    listen 127.0.0.1:" << http_port << ";\n    root " << root << ";\n"
             << "    location /slow/ { limit_rate " << slow_rate << "; }\n  }\n"
             << "  server {\n    listen 127.0.0.1:" << https_port << " ssl;\n    root " << root << ";\n"
             << "    ssl_certificate " << dir << "/srv.crt;\n    ssl_certificate_key " << dir << "/srv.key;\n  }\n}\n";
    }
    PlatformSpawn sp;
    sp.die_with_parent = true;
    pid = platform_spawn(nginx.c_str(), {"nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"}, sp);
    if (pid < 0) {
        *why = "cannot start nginx";
        stop();
        return false;
    }
    // Polls every 20 ms for up to 15 s until both ports accept; each probe connection is closed at
    // once.
    const int64_t deadline = platform_mono_ms() + 15000;
    for (;;) {
        const int a = loopback_connect(http_port), b = loopback_connect(https_port);
        if (a >= 0) hvnet_close(a);
        if (b >= 0) hvnet_close(b);
        if (a >= 0 && b >= 0) break;
        int status = 0;
        // A result of 1 from platform_wait means nginx has already ended. The reason is then its
        // error log.
        if (platform_wait(pid, 0, &status) == 1 || platform_mono_ms() > deadline) {
            std::ifstream log(dir + "/error.log");
            *why = "nginx did not start: " + std::string(std::istreambuf_iterator<char>(log), {});
            pid = -1;
            stop();
            return false;
        }
        platform_sleep_ms(20);
    }
    return true;
}

void LoopbackWeb::stop() {
    if (pid > 0) {
        // SIGTERM with a 3 s grace period, then SIGKILL and an unbounded wait, so the process is
        // reaped before its directory is removed.
        platform_kill(pid, SIGTERM);
        if (platform_wait(pid, 3000, nullptr) != 1) {
            platform_kill(pid, SIGKILL);
            platform_wait(pid, -1, nullptr);
        }
        pid = -1;
    }
    if (!dir.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        dir.clear();
    }
}

std::string LoopbackWeb::http_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port) + path;
}

std::string LoopbackWeb::https_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https_port) + path;
}
