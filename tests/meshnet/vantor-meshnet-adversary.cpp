// vantor-meshnet-adversary: one hostile member of the simulated internet of
// vantor-meshnet. It speaks the mesh messages on the coin protocol's framing
// (a user agent with the mesh prefix, so the nodes seat it) and misbehaves in
// one way for as long as it runs:
//
//   flooder   keeps a connection to each target and sends small inventories
//             of unregistered names and of owned names with random digests;
//             answers every request with an empty answer;
//   liar      announces owned names with random digests to its targets (the
//             lazy nodes first) and answers their requests with stale or
//             forged operations of the name;
//   squatter  takes as many mesh seats at its targets as it can and holds
//             them without saying anything useful;
//   churner   connects, is seated, announces one name and hangs up, again
//             and again, round the targets;
//   oldop     relays old but validly signed operations of a name's previous
//             owner (files the testbed drops into --ops-dir as names change
//             hands), announced and sent unasked.
//
// The operations it carries come from files in --ops-dir (raw or hex zone
// operations, one per file, named NAME.anything); it rereads the directory
// every few seconds. It stops after --seconds or on SIGTERM and writes one
// summary line to standard error.
//
// Usage: vantor-meshnet-adversary --kind K --target IP:PORT [--target ...]
//          [--names FILE] [--ops-dir DIR] [--seconds S] [--seed N]
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chain/coins.h"
#include "platform/platform.h"
#include "support/fake_client.h"
#include "support/hostile_mesh_peer.h"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_stop{false};
extern "C" void on_signal(int) { g_stop = true; }

constexpr const char* kAgent = "/orbalt-meshnet-adversary:0.1/";

struct Target {
    std::string ip;
    uint16_t port = 0;
};

struct Opts {
    std::string kind;
    std::vector<Target> targets;
    std::vector<std::string> names;
    std::string ops_dir;
    double seconds = 600;
    uint64_t seed = 1;
};

struct Counts {
    std::atomic<long> connects{0}, refused{0}, closed_by_node{0}, sent{0}, pulls{0}, answered{0};
};

Counts g_count;

// Operations per name, reread from --ops-dir.
class OpShelf {
public:
    explicit OpShelf(std::string dir) : dir_(std::move(dir)) {}
    void reload() {
        if (dir_.empty()) return;
        std::map<std::string, std::vector<HmBytes>> ops;
        std::error_code ec;
        for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string file = it->path().filename().string();
            const std::string name = file.substr(0, file.find('.'));
            std::ifstream in(it->path(), std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            HmBytes op = unhex(text);
            if (op.empty()) op.assign(text.begin(), text.end());
            if (!op.empty() && !name.empty()) ops[name].push_back(std::move(op));
        }
        std::lock_guard<std::mutex> lk(mu_);
        ops_ = std::move(ops);
    }
    std::vector<HmBytes> of(const std::string& name) {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = ops_.find(name);
        return it == ops_.end() ? std::vector<HmBytes>{} : it->second;
    }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<std::string> out;
        for (const auto& [n, v] : ops_) out.push_back(n);
        return out;
    }

private:
    static HmBytes unhex(const std::string& t) {
        HmBytes out;
        int hi = -1;
        for (char c : t) {
            int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -2;
            if (v == -2) {
                if (c == '\n' || c == '\r' || c == ' ') continue;
                return {};
            }
            if (hi < 0) hi = v;
            else {
                out.push_back(uint8_t(hi << 4 | v));
                hi = -1;
            }
        }
        return hi < 0 ? out : HmBytes{};
    }
    std::string dir_;
    std::mutex mu_;
    std::map<std::string, std::vector<HmBytes>> ops_;
};

class Adversary {
public:
    Adversary(const Opts& o) : o_(o), shelf_(o.ops_dir) {
        rng_.seed(o.seed);
        magic_ = idx_coin_by_name("regtest")->magic;
        end_ms_ = platform_mono_ms() + int64_t(o.seconds * 1000);
    }

    void run() {
        shelf_.reload();
        std::vector<std::thread> threads;
        threads.emplace_back([this] {
            while (live()) {
                sleep_ms(3000);
                shelf_.reload();
            }
        });
        if (o_.kind == "squatter") {
            // Seats at every target, as many as each will take (a node seats
            // at most 64 mesh peers in all).
            for (const Target& t : o_.targets)
                for (int k = 0; k < 24; k++) threads.emplace_back([this, t] { hold(t); });
        } else if (o_.kind == "churner") {
            threads.emplace_back([this] { churn(); });
        } else {
            for (const Target& t : o_.targets) threads.emplace_back([this, t] { talk(t); });
        }
        for (std::thread& th : threads) th.join();
    }

private:
    bool live() const { return !g_stop && platform_mono_ms() < end_ms_; }
    void sleep_ms(int ms) {
        for (int left = ms; left > 0 && live(); left -= 100) platform_sleep_ms(std::min(left, 100));
    }
    uint64_t rnd() {
        std::lock_guard<std::mutex> lk(rng_mu_);
        return rng_();
    }
    std::string owned_name() { return o_.names.empty() ? "zz" : o_.names[rnd() % o_.names.size()]; }
    std::string unregistered_name() {
        std::string n = "nx";
        for (int i = 0; i < 8; i++) n += char('a' + rnd() % 26);
        return n;
    }
    HmInvEntry entry(const std::string& name) {
        HmInvEntry e;
        e.name = name;
        for (uint8_t& b : e.digest) b = uint8_t(rnd());
        return e;
    }

    bool open(FakeClient* c, const Target& t) {
        if (!c->connect_to(t.ip, t.port, 5000) || !c->handshake(kAgent, 0, 1, 10000)) {
            g_count.refused++;
            return false;
        }
        g_count.connects++;
        return send(c, "hvgetaddr", {});
    }
    bool send(FakeClient* c, const char* cmd, const HmBytes& p) {
        if (!c->send(cmd, p)) return false;
        g_count.sent++;
        return true;
    }

    // The answer this adversary gives to a request for `name`.
    HmBytes answer(const std::string& name) {
        if (o_.kind == "flooder") return hm_zdat(name, {}, 0);
        std::vector<HmBytes> ops = shelf_.of(name);
        if (o_.kind == "liar" && !ops.empty() && rnd() % 2 == 0) {
            // Forged: one byte of each signature changed.
            for (HmBytes& op : ops)
                if (op.size() > 8) op[op.size() - 5] ^= 0x5a;
        }
        return hm_zdat(name, ops, ops.size());
    }

    // One long-lived connection that announces and answers as the kind says;
    // reconnects (after a pause) when the node hangs up.
    void talk(const Target& t) {
        while (live()) {
            FakeClient c(magic_);
            if (!open(&c, t)) {
                sleep_ms(5000);
                continue;
            }
            int64_t next_inv = 0, next_push = platform_mono_ms() + 5000;
            while (live() && c.connected()) {
                const int64_t now = platform_mono_ms();
                if (now >= next_inv) {
                    std::vector<HmInvEntry> inv;
                    if (o_.kind == "flooder") {
                        for (int i = 0; i < 4; i++) inv.push_back(entry(unregistered_name()));
                        for (int i = 0; i < 4; i++) inv.push_back(entry(owned_name()));
                        next_inv = now + 250;
                    } else if (o_.kind == "oldop") {
                        for (const std::string& n : shelf_.names()) inv.push_back(entry(n));
                        next_inv = now + 5000;
                    } else {  // liar
                        for (int i = 0; i < 3; i++) inv.push_back(entry(owned_name()));
                        next_inv = now + 2000;
                    }
                    if (!inv.empty() && !send(&c, "hvzinv", hm_zinv(inv, inv.size()))) break;
                }
                if (o_.kind == "oldop" && now >= next_push) {
                    for (const std::string& n : shelf_.names())
                        if (!send(&c, "hvzdat", answer(n))) break;
                    next_push = now + 60000;
                }
                FakeMsg m;
                if (!c.recv(&m, 100)) {
                    if (!c.connected()) break;
                    continue;
                }
                if (m.command == "hvzget") {
                    g_count.pulls++;
                    std::string name;
                    if (hm_read_zget(m.payload, &name) && send(&c, "hvzdat", answer(name))) g_count.answered++;
                }
            }
            if (!c.connected() || !live()) g_count.closed_by_node += live() ? 1 : 0;
            sleep_ms(2000);
        }
    }

    // A seat held with nothing in it.
    void hold(const Target& t) {
        while (live()) {
            FakeClient c(magic_);
            if (!open(&c, t)) {
                sleep_ms(10000);
                continue;
            }
            FakeMsg m;
            while (live() && c.connected())
                if (!c.recv(&m, 500) && !c.connected()) break;
            g_count.closed_by_node += live() ? 1 : 0;
            sleep_ms(3000);
        }
    }

    void churn() {
        while (live()) {
            const Target& t = o_.targets[rnd() % o_.targets.size()];
            FakeClient c(magic_);
            if (open(&c, t)) {
                send(&c, "hvzinv", hm_zinv({entry(owned_name())}, 1));
                FakeMsg m;
                c.recv(&m, 300);
                c.close();
            }
            sleep_ms(500);
        }
    }

    Opts o_;
    OpShelf shelf_;
    const uint8_t* magic_ = nullptr;
    int64_t end_ms_ = 0;
    std::mutex rng_mu_;
    std::mt19937_64 rng_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: vantor-meshnet-adversary --kind flooder|liar|squatter|churner|oldop --target IP:PORT... "
                 "[--names FILE] [--ops-dir DIR] [--seconds S] [--seed N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Opts o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--kind") o.kind = v;
        else if (a == "--target") {
            const auto c = v.rfind(':');
            if (c == std::string::npos) return usage();
            o.targets.push_back({v.substr(0, c), uint16_t(std::atoi(v.c_str() + c + 1))});
        } else if (a == "--names") {
            std::ifstream in(v);
            for (std::string n; std::getline(in, n);)
                if (!n.empty()) o.names.push_back(n);
        } else if (a == "--ops-dir") o.ops_dir = v;
        else if (a == "--seconds") o.seconds = std::atof(v.c_str());
        else if (a == "--seed") o.seed = std::strtoull(v.c_str(), nullptr, 10);
        else return usage();
    }
    const std::string kinds = " flooder liar squatter churner oldop ";
    if (o.targets.empty() || o.kind.empty() || kinds.find(" " + o.kind + " ") == std::string::npos) return usage();
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    Adversary(o).run();
    std::fprintf(stderr,
                 "adversary %s: connections %ld (refused %ld, ended by the node %ld), messages sent %ld, requests "
                 "%ld, answered %ld\n",
                 o.kind.c_str(), g_count.connects.load(), g_count.refused.load(), g_count.closed_by_node.load(),
                 g_count.sent.load(), g_count.pulls.load(), g_count.answered.load());
    return 0;
}
