// vantor-soak: the demo network under continuous load for a long time, and
// proof that it neither drifts, leaks nor drops work.
//
// The network is the demo's shape: three vantor-node processes following a
// forged regtest chain served by the fake coin peer; node2 is lazy (it holds
// only the names it is asked about, fetched from node1), node3 runs the
// gateway in passthrough mode; node2 and node3 dial node1 on the mesh. The
// pinned origin of shop.tobr is nginx in a network namespace of its own.
//
// The load, all at once for the whole run:
//   - every few seconds the served chain grows by blocks with random name
//     operations, or is reorganised (cut back by at most 6 blocks and
//     replaced by a longer branch); the coin peer announces nothing, so the
//     nodes find new blocks by asking it;
//   - every two seconds an owner signs a record update (a put or a del of a
//     host of one of four names) with vantor-zone and publishes it at node1
//     or node3; the mesh carries it to the others;
//   - a dnsperf query stream against every node's resolver;
//   - HTTPS fetches of https://shop.tobr/ through the PAC front doors of
//     node1 and node2, and the JSON name interface of node3;
//   - every few minutes one node (in turn) is killed with SIGKILL and started
//     again on its data directory.
// Once a second each node's resident memory, open descriptors, chain height
// and dnsperf rate go into a CSV file, which scripts/soak-plot draws.
//
// A failure (a query lost or answered SERVFAIL, a control query whose
// answer is wrong, a fetch or a publication that failed) counts against the
// run unless it happened in a restart window of the node it was made at
// (or, at the lazy node2, of node1, its only source of zones): from the
// kill until the restarted node is ready and has caught up with the chain
// served at its start, plus a short grace. Before the load, every node must
// answer every name; the lazy node2 thereby fetches them all. At the end the
// load stops and, once every node holds the served tip:
//   - every node's registry tables and state digest equal a from-scratch
//     fold of the final chain;
//   - node1 and node3 hold exactly the zone operations (op_ids per name)
//     last published for every host; so does the lazy node2, asked about
//     every name once more;
//   - without sanitizers: each node's resident memory and descriptors after
//     warm-up grew by at most 10 % (the median resident size and the fewest
//     descriptors of the first and of the last window of its longest-lived
//     process).
// Exits non-zero on any disagreement, counted failure or excess growth.
//
// Usage: vantor-soak [--minutes M] [--kill-every S] [--qps N] [--out DIR]
//                    [--seed N] [--bin-dir DIR] [--no-growth-check]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chain/coins.h"
#include "indexer/index_db.h"
#include "platform/platform.h"
#include "support/chain_world.h"
#include "support/confined_browser.h"
#include "support/fake_client.h"
#include "support/forge_index.h"
#include "support/mesh_net.h"
#include "support/netns.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::atomic<bool> g_stop{false};
extern "C" void on_signal(int) { g_stop = true; }

constexpr int kNodes = 3;
constexpr int kZoneNames = 4;
constexpr int kHostsPerName = 6;
constexpr double kGraceS = 10;        // after a restarted node caught up
constexpr double kGrowthLimit = 0.10;  // resident memory and descriptors

struct Opts {
    double minutes = 30;
    double kill_every_s = 0;  // 0: chosen from the length of the run
    int qps = 0;              // per node; 0: chosen by the build
    int block_s = 3;
    std::string out = "soak-out";
    uint64_t seed = 1;
    std::string bin_dir = VANTOR_BIN_DIR;
    bool growth = !kSanitized;
};

double now_s() { return double(platform_mono_ms()) / 1000.0; }

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::string tail(const std::string& s, size_t n = 3000) { return s.size() > n ? s.substr(s.size() - n) : s; }

// ---- what happened -------------------------------------------------------------

struct Window {  // a restart: from the kill until caught up, plus grace
    int node;
    double from, to;
};

struct Event {  // one unit of load: a dnsperf run, a fetch, a publication
    int node;
    double from, to;
    long failed;
    std::string why;
};

struct Sample {
    double t;
    int64_t served;
    int64_t height[kNodes];
    long rss_kib[kNodes];
    long fds[kNodes];
    double qps[kNodes];
    long pid[kNodes];
};

// Open descriptors of a process (from /proc).
long proc_fds(long pid) {
    std::error_code ec;
    long n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        n++;
    return ec && n == 0 ? -1 : n;
}

// dnsperf's summary, the lines this program reads.
struct PerfResult {
    bool parsed = false;
    long sent = 0, completed = 0, lost = 0, noerror = 0, nxdomain = 0;
    double qps = 0;
};

long field_after(const std::string& text, const std::string& key) {
    const auto p = text.find(key);
    return p == std::string::npos ? -1 : std::atol(text.c_str() + p + key.size());
}

PerfResult parse_dnsperf(const std::string& out) {
    PerfResult r;
    r.sent = field_after(out, "Queries sent:");
    r.completed = field_after(out, "Queries completed:");
    r.lost = field_after(out, "Queries lost:");
    const auto codes = out.find("Response codes:");
    if (codes != std::string::npos) {
        const std::string line = out.substr(codes, out.find('\n', codes) - codes);
        r.noerror = std::max(0L, field_after(line, "NOERROR "));
        r.nxdomain = std::max(0L, field_after(line, "NXDOMAIN "));
    }
    const auto q = out.find("Queries per second:");
    if (q != std::string::npos) r.qps = std::atof(out.c_str() + q + 19);
    r.parsed = r.sent >= 0 && r.completed >= 0 && r.lost >= 0;
    return r;
}

// ---- the soak ---------------------------------------------------------------------

struct ZoneEntry {
    std::string name, file, id;
    int64_t anchor = 0;
    bool acked = false;
};

struct NodeSlot {
    std::mutex mu;            // held while the node is killed or started
    std::atomic<bool> up{false};
    std::atomic<long> pid{-1};
    std::atomic<int> dns{0}, pac{0};
    std::atomic<double> qps{0};
};

class Soak {
public:
    Soak(const Opts& o, const std::string& work)
        : o_(o), work_(work), chain_bin_(o.bin_dir + "/vantor-node"), zone_bin_(o.bin_dir + "/tools/vantor-zone") {
        w_.rng.seed(o.seed);
        owners_.push_back({"shop", forge_key(1)});
        for (int i = 0; i < kZoneNames; i++) owners_.push_back({"zone" + std::to_string(i), forge_key(500 + i)});
        for (const MeshOwner& m : owners_) {
            const std::string sec = work_ + "/" + m.name + ".sec";
            std::ofstream s(sec);
            s << forge_to_hex(ForgeBytes(m.key.secret, m.key.secret + 32)) << "\n";
            s.close();
            ::chmod(sec.c_str(), 0600);
        }
        w_.chain = mesh_chain(owners_);
        w_.chain.spacing = 1;  // a long run stays before the wall clock
        w_.base = w_.chain.height;
        w_.max_depth = 6;
        w_.reorg_one_in = 5;
        w_.max_grow = 4;
        served_ = w_.chain.height;
        for (int i = 0; i < 12; i++) w_.keys.push_back(forge_key(600 + i));
        for (int i = 0; i < 10; i++) w_.names.push_back(std::string(1, 't') + char('0' + i));
        net_ = std::make_unique<MeshNet>(kNodes, w_.chain, chain_bin_);
        for (int i = 0; i < kNodes; i++) net_->node(i).chain_port = world_stable_port();
        // The lazy node serves what it fetched for its whole freshness
        // time without asking again: a short one lets the final check see
        // it refresh (asked about each name it holds) within its wait.
        net_->node(1).args = {"--lazy", "--lazy-wait-ms", "4000", "--lazy-ttl", "20"};
        net_->node(2).args = {"--zell-api"};
        duration_s_ = o.minutes * 60;
        kill_every_s_ = o.kill_every_s > 0 ? o.kill_every_s : duration_s_ >= 600 ? 180 : duration_s_ / 2;
        qps_ = o.qps > 0 ? o.qps : kSanitized ? 40 : 300;
        warmup_s_ = std::clamp(duration_s_ * 0.2, 30.0, 120.0);
    }

    ~Soak() {
        stop_threads();
        done_ = true;
        if (killer_.joinable()) killer_.join();
    }

    int run() {
        for (const std::string& p : {chain_bin_, zone_bin_})
            if (access(p.c_str(), X_OK) != 0) return fatal(p + " is not built");
        for (const char* tool : {"dnsperf", "dig", "curl"})
            if (find_program(tool).empty()) return fatal(std::string(tool) + " is not installed; run scripts/install-deps");
        fs::create_directories(o_.out);
        fs::create_directories(work_ + "/ops");
        csv_path_ = fs::absolute(o_.out + "/soak.csv").string();
        png_path_ = fs::absolute(o_.out + "/soak.png").string();

        std::string why;
        if (!origin_.start(&why)) {
            if (std::getenv("VANTOR_REQUIRE_ALL") && std::string(std::getenv("VANTOR_REQUIRE_ALL")) != "0")
                return fatal("VANTOR_REQUIRE_ALL=1 and no network namespace for the origin: " + why);
            https_skip_ = "no network namespace for the origin (" + why + ")";
            say("HTTPS fetches skipped: " + https_skip_);
        }
        t0_ = now_s();
        for (int i = 0; i < kNodes; i++) {
            if (!start_node(i, &why)) return fatal(why);
        }
        say("three nodes started; waiting for them to follow the chain");
        if (!wait_all_caught_up(180)) return fatal("the nodes did not follow the chain at the start\n" + stderr_tails());
        if (!publish_site(&why) || !publish_first_records(&why)) return fatal(why);
        if (!prime(&why)) return fatal(why);
        if (g_stop) return fatal("interrupted");

        say("load running for " + fmt(duration_s_ / 60, 1) + " min: blocks every " + std::to_string(o_.block_s) +
            " s, a record update every 2 s, " + std::to_string(qps_) + " queries/s per node, a kill every " +
            fmt(kill_every_s_, 0) + " s");
        csv_.open(csv_path_, std::ios::trunc);
        csv_ << "t,served";
        for (int i = 1; i <= kNodes; i++)
            csv_ << ",height" << i << ",rss_mib" << i << ",fds" << i << ",qps" << i << ",up" << i;
        csv_ << ",restarting\n";
        load_t0_ = now_s();
        threads_.emplace_back([this] { chain_loop(); });
        threads_.emplace_back([this] { publish_loop(); });
        for (int i = 0; i < kNodes; i++) threads_.emplace_back([this, i] { dns_loop(i); });
        if (https_skip_.empty()) threads_.emplace_back([this] { https_loop(); });
        killer_ = std::thread([this] { kill_loop(); });
        while (!g_stop && !crashed_ && now_s() - load_t0_ < duration_s_) {
            sample();
            const int64_t ms = 1000 - (platform_mono_ms() % 1000);
            platform_sleep_ms(int(ms));
            if (int(now_s() - load_t0_) % 60 == 0) progress();
        }
        load_end_ = now_s();
        stop_threads();
        while (!killer_idle_ && !g_stop) platform_sleep_ms(100);  // a restart under way ends first
        csv_.close();
        if (g_stop) return fatal("interrupted");
        return finish();
    }

private:
    // ---- output -------------------------------------------------------------------
    static std::string fmt(double v, int decimals) {
        char b[64];
        std::snprintf(b, sizeof b, "%.*f", decimals, v);
        return b;
    }
    void say(const std::string& s) {
        std::lock_guard<std::mutex> lk(print_mu_);
        std::fprintf(stderr, "soak [%6.0f s] %s\n", now_s() - t0_, s.c_str());
    }
    int fatal(const std::string& why) {
        std::fprintf(stderr, "soak: FAILED: %s\n", why.c_str());
        return 1;
    }
    void progress() {
        std::lock_guard<std::mutex> lk(ev_mu_);
        long dns = 0, fetch = 0;
        for (const Event& e : dns_) dns += e.failed;
        for (const Event& e : fetches_) fetch += e.failed;
        say("chain height " + std::to_string(served_.load()) + ", kills " + std::to_string(windows_.size()) +
            ", zone ops published " + std::to_string(published_) + ", failures so far (any window): queries " +
            std::to_string(dns) + ", fetches " + std::to_string(fetch));
    }
    std::string stderr_tails() {
        std::string s;
        for (int i = 0; i < kNodes; i++)
            if (net_->node(i).proc) s += "---- node" + std::to_string(i + 1) + " stderr (tail)\n" + tail(net_->stderr_of(i)) + "\n";
        return s;
    }

    // ---- nodes --------------------------------------------------------------------
    std::vector<int> dials(int i) const { return i == 0 ? std::vector<int>{} : std::vector<int>{0}; }

    // Caller holds slot_[i].mu or no other thread runs yet.
    bool start_node(int i, std::string* why) {
        if (!net_->start(i, dials(i), why)) return false;
        MeshNode& m = net_->node(i);
        slot_[i].dns = m.dns_port;
        slot_[i].pac = m.pac_port;
        slot_[i].pid = m.proc->pid();
        slot_[i].up = true;
        std::lock_guard<std::mutex> lk(ev_mu_);
        lives_.push_back({i, now_s(), -1});
        return true;
    }

    int64_t node_height(int i) { return net_->height(i); }

    bool caught_up(int i, int64_t want) {
        IndexDbPtr db = idx_db_open_ro(net_->node(i).index_path);
        if (!db) return false;
        int64_t h = -1;
        Hash256 tip{};
        return idx_db_load_sync(db.get(), &h, &tip) && h >= want && idx_db_projected_height(db.get()) == h;
    }

    bool holds_tip(int i) {
        IndexDbPtr db = idx_db_open_ro(net_->node(i).index_path);
        if (!db) return false;
        int64_t h = -1;
        Hash256 tip{};
        std::lock_guard<std::mutex> lk(world_mu_);
        return idx_db_load_sync(db.get(), &h, &tip) && h == w_.chain.height && tip == w_.chain.tip &&
               idx_db_projected_height(db.get()) == h;
    }

    bool wait_all_caught_up(int timeout_s) {
        const double end = now_s() + timeout_s;
        while (now_s() < end && !g_stop) {
            drain_all();
            bool all = true;
            for (int i = 0; i < kNodes; i++) all = all && holds_tip(i);
            if (all) return true;
            platform_sleep_ms(500);
        }
        return false;
    }

    void drain_all() {
        for (int i = 0; i < kNodes; i++) {
            std::unique_lock<std::mutex> lk(slot_[i].mu, std::try_to_lock);
            if (!lk.owns_lock() || !net_->node(i).proc) continue;
            std::string line;
            while (net_->node(i).proc->read_line(&line, 1)) {
            }
            int status = -1;
            if (slot_[i].up && net_->node(i).proc->wait(0, &status)) {
                slot_[i].up = false;
                note("node" + std::to_string(i + 1) + " ended by itself with status " + std::to_string(status) +
                     "\n" + tail(net_->stderr_of(i)));
                crashed_ = true;
            }
        }
    }

    void note(const std::string& failure) {
        {
            std::lock_guard<std::mutex> lk(ev_mu_);
            failures_.push_back(failure);
        }
        say("FAILURE: " + failure);
    }

    // ---- set-up -----------------------------------------------------------------------
    // The shop's address and pin, published at node1 and carried to node3.
    bool publish_site(std::string* why) {
        if (!https_skip_.empty()) return true;
        const std::string anchor = anchor_arg(w_.base);
        const std::string sec = work_ + "/shop.sec";
        const std::vector<std::vector<std::string>> recs = {
            {"put", sec, "shop", "A", origin_.origin_addr},
            {"put", sec, "_443._tcp.shop", "TLSA", "3", "1", "1", origin_.spki_hex}};
        for (size_t k = 0; k < recs.size(); k++) {
            const std::string file = work_ + "/ops/site" + std::to_string(k);
            std::vector<std::string> args = {"vantor-zone"};
            args.insert(args.end(), recs[k].begin(), recs[k].end());
            args.insert(args.end(), {"--anchor", anchor, "-o", file});
            const ProgramResult r = run_program(zone_bin_, args);
            if (r.status != 0) {
                *why = "vantor-zone: " + r.err;
                return false;
            }
            const ProgramResult p = publish(file, 0, 30);
            if (p.status != 0) {
                *why = "node1 did not take the shop's records: " + p.out + p.err;
                return false;
            }
            site_ids_.insert("shop " + world_op_id_of(file));
        }
        return true;
    }

    // Every zone name starts with one record, so the lazy node's first
    // fetch of it finds data (with a single peer, a name without any is
    // never settled as empty: one empty answer is not enough).
    bool publish_first_records(std::string* why) {
        const std::string anchor = anchor_arg(w_.base);
        for (int n = 0; n < kZoneNames; n++) {
            const std::string name = "zone" + std::to_string(n);
            const std::string file = work_ + "/ops/" + name + "-first";
            const ProgramResult r = run_program(zone_bin_, {"vantor-zone", "put", work_ + "/" + name + ".sec",
                                                            "h0." + name, "A", "192.0.2.1", "--anchor", anchor, "-o", file});
            const std::string id = r.status == 0 ? world_op_id_of(file) : "";
            if (id.empty()) {
                *why = "vantor-zone: " + r.err;
                return false;
            }
            const ProgramResult p = publish(file, 0, 30);
            if (p.status != 0) {
                *why = "node1 did not take " + name + "'s first record: " + p.out + p.err;
                return false;
            }
            zones_[{n, 0}] = ZoneEntry{name, file, id, w_.base, true};
        }
        return true;
    }

    std::string anchor_arg(int64_t height) {
        const Hash256 h = forge_block_hash(w_.chain.blocks[size_t(height - 1)]);
        return std::to_string(height) + ":" + idx_db_hex(h.data(), 32);
    }

    // One A record as mesh_dig shows it ("shop.tobr. 3600 IN A 192.0.2.7"),
    // whatever its time to live.
    static bool is_a(const std::vector<std::string>& got, const std::string& owner, const std::string& addr) {
        if (got.size() != 1) return false;
        const std::string& l = got[0];
        const std::string tail = " IN A " + addr;
        return l.rfind(owner + ". ", 0) == 0 && l.size() > tail.size() &&
               l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    }

    // Where node i sends shop.tobr: node3 (passthrough) to the origin, the
    // others to their own gateway (the name publishes a TLSA pin).
    std::string shop_addr(int i) const { return i == 2 ? origin_.origin_addr : "127.0.0.1"; }

    // The control query of the load at node i: shop.tobr's address, which no
    // update touches. Without the origin there is no such record: a zone
    // name must then at least be answered NOERROR or NXDOMAIN.
    bool control_answered(int i, int port, std::string* why) {
        std::string status;
        if (!https_skip_.empty()) {
            mesh_dig(port, "h1.zone0.tobr A", &status);
            if (status.empty()) mesh_dig(port, "h1.zone0.tobr A", &status);
            if (status == "NOERROR" || status == "NXDOMAIN") return true;
            *why = "control query h1.zone0.tobr A: " + status;
            return false;
        }
        std::vector<std::string> got = mesh_dig(port, "shop.tobr A", &status);
        // A query that got no reply at all is asked once more, as any stub
        // resolver would (a sanitizer build on a loaded machine can miss the
        // 3 s of one try); a wrong or missing answer is never retried.
        if (status.empty()) got = mesh_dig(port, "shop.tobr A", &status);
        if (status == "NOERROR" && is_a(got, "shop.tobr", shop_addr(i))) return true;
        *why = "control query shop.tobr A: " + (status.empty() ? std::string("no reply") : status) + (got.empty() ? std::string(" with no answer") : ": " + got[0]);
        return false;
    }

    // Every name the queries ask about is answered at every node before the
    // load starts, so the lazy node has fetched them all (its single peer
    // answers a name at most every 2 s) and its first lookups under load
    // never wait for a fetch.
    bool prime(std::string* why) {
        for (int i = 0; i < kNodes && !g_stop; i++)
            for (const MeshOwner& o : owners_) {
                if (o.name == "shop" && !https_skip_.empty()) continue;
                // The first record of each name: shop's address, a zone name's h0.
                const std::string owner = o.name == "shop" ? "shop.tobr" : "h0." + o.name + ".tobr";
                const std::string addr = o.name == "shop" ? shop_addr(i) : "192.0.2.1";
                const double end = now_s() + 60;
                std::vector<std::string> got;
                std::string status;
                while (!g_stop && now_s() < end) {
                    got = mesh_dig(slot_[i].dns.load(), owner + " A", &status);
                    drain_all();
                    if (is_a(got, owner, addr)) break;
                    platform_sleep_ms(1000);
                }
                if (!is_a(got, owner, addr)) {
                    *why = "node" + std::to_string(i + 1) + " did not answer " + owner + " A with " + addr +
                           " before the load: " + status + (got.empty() ? "" : ": " + got[0]) + "\n" + stderr_tails();
                    return false;
                }
            }
        std::ofstream q(work_ + "/queries");
        for (const MeshOwner& o : owners_) {
            if (o.name == "shop") {
                if (!https_skip_.empty()) continue;
                q << "shop.tobr A\n_443._tcp.shop.tobr TLSA\n";
                continue;
            }
            for (int h = 0; h < kHostsPerName; h++) q << "h" << h << "." << o.name << ".tobr A\n";
        }
        q.close();
        if (!q) *why = "cannot write " + work_ + "/queries";
        return bool(q);
    }

    // ---- the load ---------------------------------------------------------------------
    // A failure at `node` is excused by a restart of that node, and at the
    // lazy node2 also by one of node1, the only peer it fetches zones from.
    bool in_window(int node, double from, double to) {
        for (const Window& w : windows_)
            if ((w.node == node || (node == 1 && w.node == 0)) && from <= w.to && to >= w.from) return true;
        return false;
    }
    bool any_window(double t) {
        for (const Window& w : windows_)
            if (t <= w.to && t >= w.from) return true;
        return false;
    }

    void chain_loop() {
        while (!g_stop && !stopping_) {
            platform_sleep_ms(o_.block_s * 1000);
            if (g_stop || stopping_) break;
            {
                std::lock_guard<std::mutex> lk(world_mu_);
                const int depth = w_.step();
                steps_++;
                if (depth) {
                    reorgs_++;
                    deepest_ = std::max(deepest_, depth);
                }
                net_->extend(w_.chain);
                served_ = w_.chain.height;
            }
        }
    }

    ProgramResult publish(const std::string& file, int node, int wait_s) {
        return run_program(zone_bin_,
                           {"vantor-zone", "publish", file, "--node", net_->addr(node), "--chain", "regtest", "--wait",
                            std::to_string(wait_s)},
                           {"VANTOR_NODE_CHAIN"}, (wait_s + 30) * 1000);
    }

    // A put or del of one host, anchored to a block every node already
    // holds and no reorganisation removes; null when that host already
    // carries an operation at that anchor.
    ZoneEntry* next_zone_op(int target) {
        std::unique_lock<std::mutex> lk(world_mu_);
        // The target judges the anchor by its own chain: take a block it
        // holds on the served chain's branch.
        int64_t anchor = std::min(w_.stable(), node_height(target));
        for (int k = 0; k < 8 && anchor > w_.base; k++, anchor--) {
            uint8_t held[32];
            const Hash256 h = forge_block_hash(w_.chain.blocks[size_t(anchor - 1)]);
            if (mesh_anchor(net_->node(target).index_path, uint32_t(anchor), held) && std::memcmp(held, h.data(), 32) == 0)
                break;
        }
        const int n = w_.pick(kZoneNames), host = w_.pick(kHostsPerName);
        const bool del = w_.pick(4) == 0;
        const int octet = 1 + w_.pick(250);
        if (anchor <= w_.base) return nullptr;
        const std::string anchor_s = anchor_arg(anchor);
        lk.unlock();
        std::lock_guard<std::mutex> zl(zone_mu_);
        ZoneEntry& e = zones_[{n, host}];
        if (e.anchor >= anchor) return nullptr;
        const std::string name = "zone" + std::to_string(n);
        const std::string file = work_ + "/ops/" + name + "-" + std::to_string(host) + "-" + std::to_string(anchor);
        const std::string hostname = "h" + std::to_string(host) + "." + name;
        std::vector<std::string> args = {"vantor-zone"};
        if (del) args.insert(args.end(), {"del", work_ + "/" + name + ".sec", hostname, "A"});
        else
            args.insert(args.end(), {"put", work_ + "/" + name + ".sec", hostname, "A", "192.0.2." + std::to_string(octet)});
        args.insert(args.end(), {"--anchor", anchor_s, "-o", file});
        const ProgramResult r = run_program(zone_bin_, args);
        const std::string id = r.status == 0 ? world_op_id_of(file) : "";
        if (id.empty()) {
            note("vantor-zone could not build an operation: " + r.err);
            return nullptr;
        }
        e = ZoneEntry{name, file, id, anchor, false};
        return &e;
    }

    void publish_loop() {
        std::mt19937_64 rng(o_.seed * 7 + 1);
        while (!g_stop && !stopping_) {
            platform_sleep_ms(2000);
            const int target = rng() % 2 ? 0 : 2;  // the full nodes
            if (!slot_[target].up) continue;
            ZoneEntry* z = next_zone_op(target);
            if (!z) continue;
            const double from = now_s();
            const ProgramResult r = publish(z->file, target, 20);
            const double to = now_s();
            {
                std::lock_guard<std::mutex> zl(zone_mu_);
                z->acked = r.status == 0;
            }
            std::lock_guard<std::mutex> lk(ev_mu_);
            published_++;
            if (r.status == 0) acked_++;
            pubs_.push_back({target, from, to, r.status == 0 ? 0 : 1, r.status == 0 ? "" : tail(r.out + r.err, 400)});
        }
    }

    void dns_loop(int i) {
        const std::string dnsperf = find_program("dnsperf");
        while (!g_stop && !stopping_) {
            if (!slot_[i].up) {
                slot_[i].qps = 0;
                platform_sleep_ms(200);
                continue;
            }
            const int port = slot_[i].dns;
            const double from = now_s();
            const ProgramResult r =
                run_program(dnsperf,
                            {"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port), "-d", work_ + "/queries", "-l",
                             "3", "-Q", std::to_string(qps_), "-t", "5", "-q", "50"},
                            {}, 20000);
            const double to = now_s();
            const PerfResult p = parse_dnsperf(r.out);
            slot_[i].qps = p.qps;
            Event e{i, from, to, 0, ""};
            if (!p.parsed) {
                e.failed = 1;
                e.why = "dnsperf did not run: " + tail(r.out + r.err, 300);
            } else {
                e.failed = p.lost + (p.completed - p.noerror - p.nxdomain);
                if (e.failed) e.why = tail(r.out, 600);
            }
            // dnsperf counts response codes only: one control query whose
            // answer never changes must carry it.
            std::string got;
            if (!control_answered(i, port, &got)) {
                e.failed++;
                e.why += (e.why.empty() ? "" : "\n") + got;
            }
            std::lock_guard<std::mutex> lk(ev_mu_);
            queries_ += p.parsed ? p.sent : 0;
            dns_.push_back(e);
        }
    }

    void https_loop() {
        const std::string curl = find_program("curl");
        int turn = 0;
        while (!g_stop && !stopping_) {
            platform_sleep_ms(700);
            const int i = turn++ % kNodes;
            if (!slot_[i].up) continue;
            const std::string pac = std::to_string(slot_[i].pac.load());
            std::vector<std::string> args;
            std::string want;
            if (i == 2) {  // passthrough: the JSON interface
                // An "unowned" answer or a 503 "no_db" names the shop too.
                args = {"curl", "-fsS", "--max-time", "20", "http://127.0.0.1:" + pac + "/vt/name?n=shop"};
                want = "\"name\":\"shop\",\"tld\":\"tobr\",\"status\":\"ok\"";
            } else {
                args = {"curl", "-sS", "--max-time", "20", "--proxy", "http://127.0.0.1:" + pac, "--cacert",
                        net_->node(i).coin_dir + "/orbalt-root-tobr.crt", "https://shop.tobr/"};
                want = NETNS_ORIGIN_PAGE;
            }
            const double from = now_s();
            const ProgramResult r = run_program(curl, args, no_proxy_env(), 30000);
            const double to = now_s();
            const bool ok = r.finished && r.status == 0 && contains(r.out, want);
            std::lock_guard<std::mutex> lk(ev_mu_);
            fetches_.push_back({i, from, to, ok ? 0 : 1, ok ? "" : "status " + std::to_string(r.status) + ": " + tail(r.out + r.err, 300)});
        }
    }

    void kill_loop() {
        int victim = 0;
        for (int k = 1; !g_stop && !stopping_; k++) {
            const double at = load_t0_ + k * kill_every_s_;
            if (at + 90 > load_t0_ + duration_s_) break;  // no time left to come back
            while (!g_stop && !stopping_ && now_s() < at) platform_sleep_ms(200);
            if (g_stop || stopping_) break;
            const int i = victim++ % kNodes;
            std::unique_lock<std::mutex> lk(slot_[i].mu);
            Window w{i, now_s(), 1e18};
            {
                std::lock_guard<std::mutex> el(ev_mu_);
                windows_.push_back(w);
                if (!lives_.empty())
                    for (auto& l : lives_)
                        if (l.node == i && l.to < 0) l.to = w.from;
            }
            say("SIGKILL node" + std::to_string(i + 1) + " (pid " + std::to_string(slot_[i].pid.load()) + ")");
            slot_[i].up = false;
            MeshNode& m = net_->node(i);
            m.proc->signal(SIGKILL);
            int status = -1;
            m.proc->wait(10000, &status);
            m.proc.reset();
            slot_[i].pid = -1;
            platform_sleep_ms(2000);
            std::string why;
            if (!start_node(i, &why)) {
                note("node" + std::to_string(i + 1) + " did not start again: " + why);
                crashed_ = true;
                break;
            }
            lk.unlock();
            const int64_t want = served_;
            const double end = now_s() + 180;
            bool ok = false;
            while (!g_stop && now_s() < end && !(ok = caught_up(i, want))) platform_sleep_ms(250);
            std::lock_guard<std::mutex> el(ev_mu_);
            windows_.back().to = now_s() + kGraceS;
            say("node" + std::to_string(i + 1) + (ok ? " back and caught up after " : " NOT caught up after ") +
                fmt(now_s() - w.from, 1) + " s");
            if (!ok && !g_stop) failures_.push_back("node" + std::to_string(i + 1) + " did not catch up after its restart");
        }
        // The nodes this thread started die with it (a child is tied to the
        // thread that spawned it), so it lives until the run is over.
        killer_idle_ = true;
        while (!done_) platform_sleep_ms(100);
    }

    void sample() {
        drain_all();
        Sample s{};
        s.t = now_s() - load_t0_;
        s.served = served_;
        bool restarting = false;
        for (int i = 0; i < kNodes; i++) {
            const long pid = slot_[i].up ? slot_[i].pid.load() : -1;
            s.pid[i] = pid;
            s.height[i] = node_height(i);
            s.rss_kib[i] = pid > 0 ? process_rss_kib(pid) : -1;
            s.fds[i] = pid > 0 ? proc_fds(pid) : -1;
            s.qps[i] = slot_[i].qps;
        }
        {
            std::lock_guard<std::mutex> lk(ev_mu_);
            const double t = now_s();
            restarting = any_window(t);
            samples_.push_back(s);
        }
        csv_ << fmt(s.t, 1) << "," << s.served;
        for (int i = 0; i < kNodes; i++)
            csv_ << "," << s.height[i] << "," << (s.rss_kib[i] >= 0 ? fmt(double(s.rss_kib[i]) / 1024, 1) : "")
                 << "," << (s.fds[i] >= 0 ? std::to_string(s.fds[i]) : "") << "," << fmt(s.qps[i], 0) << ","
                 << (s.pid[i] > 0 ? 1 : 0);
        csv_ << "," << (restarting ? 1 : 0) << "\n";
        csv_.flush();
    }

    void stop_threads() {
        stopping_ = true;
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

    // ---- the end ------------------------------------------------------------------------
    struct Growth {
        bool measured = false;
        double rss0 = 0, rss1 = 0, fd0 = 0, fd1 = 0, span = 0;
    };

    static double median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    // Over the node's longest-lived process: the median of the first
    // window after warm-up against the median of its last window.
    Growth growth(int i) {
        Growth g;
        const double win = std::clamp(duration_s_ * 0.1, 20.0, 120.0);
        double best = 0;
        for (const Life& l : lives_) {
            if (l.node != i) continue;
            const double from = l.from - load_t0_, to = (l.to < 0 ? load_end_ : l.to) - load_t0_;
            const double a = std::max(from, 0.0) + warmup_s_;
            if (to - a < 2 * win || to - a <= best) continue;
            std::vector<double> r0, r1, f0, f1;
            for (const Sample& s : samples_) {
                if (s.rss_kib[i] < 0 || s.fds[i] < 0) continue;
                if (s.t >= a && s.t < a + win) {
                    r0.push_back(double(s.rss_kib[i]));
                    f0.push_back(double(s.fds[i]));
                } else if (s.t >= to - win && s.t < to) {
                    r1.push_back(double(s.rss_kib[i]));
                    f1.push_back(double(s.fds[i]));
                }
            }
            if (r0.empty() || r1.empty()) continue;
            best = to - a;
            // Descriptors by their floor: connections come and go (fetches,
            // coin peers), a leak raises the floor.
            g = Growth{true, median(r0), median(r1), *std::min_element(f0.begin(), f0.end()),
                       *std::min_element(f1.begin(), f1.end()), to - a};
        }
        return g;
    }

    int finish() {
        bool bad = !failures_.empty() || crashed_;
        std::string report;
        auto line = [&](const std::string& s) { report += s + "\n"; };

        // Everyone holds the final chain.
        say("load stopped; waiting for every node to hold the served tip (height " + std::to_string(w_.chain.height) + ")");
        if (!crashed_ && !wait_all_caught_up(300)) {
            bad = true;
            line("AGREEMENT: not every node reached the served tip:");
            for (int i = 0; i < kNodes; i++) line("  node" + std::to_string(i + 1) + " height " + std::to_string(node_height(i)));
        }

        // Registry against a fold from nothing.
        const std::string ref = work_ + "/fold.db";
        std::string ferr = forge_fold_into_index(ref, w_.chain);
        std::string rerr, rderr;
        const std::string fold_dump = ferr.empty() ? world_dump_index(ref, &rerr) : "";
        const std::string fold_digest = ferr.empty() ? world_index_digest(ref, &rderr) : "";
        if (ferr.empty() && !(rerr + rderr).empty()) ferr = "cannot read it: " + rerr + rderr;
        if (!ferr.empty()) {
            bad = true;
            line("reference fold failed: " + ferr);
        }
        std::string digests;
        for (int i = 0; i < kNodes && ferr.empty(); i++) {
            std::string e1, e2;
            const std::string d = world_dump_index(net_->node(i).index_path, &e1);
            const std::string dg = world_index_digest(net_->node(i).index_path, &e2);
            if (!(e1 + e2).empty()) {
                bad = true;
                digests += "  node" + std::to_string(i + 1) + " index unreadable: " + e1 + e2 + "\n";
                continue;
            }
            const bool same = d == fold_dump && dg == fold_digest;
            digests += "  node" + std::to_string(i + 1) + " state digest " + dg + (same ? " = fold" : " DIFFERS") + "\n";
            if (!same) {
                bad = true;
                digests += world_first_difference(d, fold_dump) + "\n";
            }
        }

        // Zone operations: hand in again what was never acknowledged, then
        // the full nodes hold exactly the newest operation of every host.
        std::set<std::string> want = site_ids_;
        for (auto& [k, e] : zones_) {
            if (!e.acked) {
                const ProgramResult r = publish(e.file, 0, 30);
                if (r.status != 0) {
                    bad = true;
                    line("zone operation " + e.id + " not admitted when handed in again: " + tail(r.err, 300));
                }
                e.acked = true;
            }
            want.insert(e.name + " " + e.id);
        }
        std::set<std::string> held[kNodes];
        std::string zerr[kNodes];
        const double zend = now_s() + 120;
        bool zones_ok = false;
        while (!zones_ok && now_s() < zend && !g_stop) {
            drain_all();
            bool read = true;
            for (int i = 0; i < kNodes; i++) {
                zerr[i].clear();
                held[i] = world_zone_ids(net_->node(i).store_path, &zerr[i]);
                read = read && zerr[i].empty();
            }
            // The lazy node was asked about every name: it holds them all.
            zones_ok = read && held[0] == want && held[2] == want && held[1] == want;
            if (zones_ok) break;
            // With the load stopped nobody asks the lazy node any more: ask it
            // about every name, so that stale ones are refreshed.
            std::set<std::string> names;
            for (const std::string& s : want) names.insert(s.substr(0, s.find(' ')));
            for (const std::string& n : names) mesh_dig(slot_[1].dns, n + ".tobr A");
            platform_sleep_ms(1000);
        }
        std::set<std::string> lazy_names;
        for (const std::string& s : held[1]) lazy_names.insert(s.substr(0, s.find(' ')));
        if (!zones_ok) {
            bad = true;
            line("AGREEMENT: zone operations differ:");
            for (int i = 0; i < kNodes; i++) {
                if (!zerr[i].empty()) line("  node" + std::to_string(i + 1) + "'s zone store could not be read: " + zerr[i]);
                const std::set<std::string>& h = held[i];
                for (const std::string& s : want)
                    if (!h.count(s)) line("  node" + std::to_string(i + 1) + " lacks " + s);
                for (const std::string& s : h)
                    if (!want.count(s)) line("  node" + std::to_string(i + 1) + " holds extra " + s);
            }
        }

        // Failures outside the restart windows.
        struct Count {
            long units = 0, failed_out = 0, failed_in = 0;
        };
        auto count = [&](const std::vector<Event>& evs, std::string* first) {
            Count c;
            for (const Event& e : evs) {
                c.units++;
                if (!e.failed) continue;
                if (in_window(e.node, e.from, e.to)) c.failed_in += e.failed;
                else {
                    c.failed_out += e.failed;
                    if (first->empty())
                        *first = "node" + std::to_string(e.node + 1) + " at " + fmt(e.from - load_t0_, 0) + " s: " + e.why;
                }
            }
            return c;
        };
        std::string first_dns, first_fetch, first_pub;
        const Count dq = count(dns_, &first_dns), fq = count(fetches_, &first_fetch), pq = count(pubs_, &first_pub);
        long lost_in = 0;
        for (const Event& e : dns_)
            if (e.failed && in_window(e.node, e.from, e.to)) lost_in += e.failed;
        if (dq.failed_out || fq.failed_out || pq.failed_out) bad = true;

        // Growth after warm-up.
        std::string growth_lines;
        bool growth_bad = false;
        for (int i = 0; i < kNodes; i++) {
            const Growth g = growth(i);
            if (!g.measured) {
                growth_lines += "  node" + std::to_string(i + 1) + ": no process lived long enough after warm-up to measure\n";
                if (o_.growth) growth_bad = true;
                continue;
            }
            const double rg = (g.rss1 - g.rss0) / g.rss0, fg = (g.fd1 - g.fd0) / g.fd0;
            growth_lines += "  node" + std::to_string(i + 1) + ": resident " + fmt(g.rss0 / 1024, 1) + " -> " +
                            fmt(g.rss1 / 1024, 1) + " MiB (" + (rg >= 0 ? "+" : "") + fmt(rg * 100, 1) + " %), descriptors " +
                            fmt(g.fd0, 0) + " -> " + fmt(g.fd1, 0) + " (" + (fg >= 0 ? "+" : "") + fmt(fg * 100, 1) +
                            " %) over " + fmt(g.span / 60, 1) + " min\n";
            if (rg > kGrowthLimit || fg > kGrowthLimit) growth_bad = true;
        }
        if (o_.growth && growth_bad) bad = true;

        // The plot.
        std::string plot = "not drawn";
        const std::string script = std::string(VANTOR_SOURCE_DIR) + "/scripts/soak-plot";
        if (find_program("gnuplot").empty()) plot = "not drawn: gnuplot is not installed (scripts/install-deps)";
        else {
            const ProgramResult r = run_program(script, {"soak-plot", csv_path_, png_path_}, {}, 60000);
            if (r.status == 0) plot = png_path_;
            else {
                plot = "FAILED: " + tail(r.out + r.err, 400);
                bad = true;
            }
        }

        double restart_s = 0;
        for (const Window& w : windows_) restart_s += w.to - w.from - kGraceS;
        long dns_sent = queries_;
        double mean_qps = 0;
        for (const Sample& s : samples_)
            for (int i = 0; i < kNodes; i++) mean_qps += s.qps[i];
        if (!samples_.empty()) mean_qps /= double(samples_.size());

        std::printf("soak: %.1f min of load (%s build), seed %llu\n", (load_end_ - load_t0_) / 60,
                    kSanitized ? "sanitizer" : "release", static_cast<unsigned long long>(o_.seed));
        std::printf("chain: height %lld after %ld steps, %ld reorganisations (deepest %d), %ld names in the registry\n",
                    static_cast<long long>(w_.chain.height), steps_, reorgs_, deepest_, world_dump_names(fold_dump));
        std::printf("restarts: %zu SIGKILLs, %.1f s in restart windows (mean %.1f s to ready and caught up)\n",
                    windows_.size(), restart_s, windows_.empty() ? 0.0 : restart_s / double(windows_.size()));
        std::printf("agreement with a from-scratch fold:\n%s", digests.c_str());
        std::printf("zone operations: %ld published, %ld acknowledged; held: node1 %zu, node2 (lazy) %zu over %zu names, "
                    "node3 %zu; expected %zu: %s\n",
                    published_, acked_, held[0].size(), held[1].size(), lazy_names.size(), held[2].size(), want.size(),
                    zones_ok ? "all agree" : "DISAGREE");
        std::printf("queries: %ld sent in %ld dnsperf runs, mean %.0f/s over the nodes; failed outside restart windows %ld, "
                    "inside %ld\n",
                    dns_sent, dq.units, mean_qps, dq.failed_out, lost_in);
        if (https_skip_.empty())
            std::printf("fetches: %ld (HTTPS through node1 and node2, JSON at node3); failed outside restart windows %ld, "
                        "inside %ld\n",
                        fq.units, fq.failed_out, fq.failed_in);
        else std::printf("fetches: skipped (%s)\n", https_skip_.c_str());
        std::printf("publications: %ld; failed outside restart windows %ld, inside %ld\n", pq.units, pq.failed_out,
                    pq.failed_in);
        std::printf("growth after %.0f s of warm-up (limit %.0f %%, %s):\n%s", warmup_s_, kGrowthLimit * 100,
                    o_.growth ? "checked" : "not checked under sanitizers", growth_lines.c_str());
        std::printf("data: %s\nplot: %s\n", csv_path_.c_str(), plot.c_str());
        if (!first_dns.empty()) std::printf("first query failure: %s\n", first_dns.c_str());
        if (!first_fetch.empty()) std::printf("first fetch failure: %s\n", first_fetch.c_str());
        if (!first_pub.empty()) std::printf("first publication failure: %s\n", first_pub.c_str());
        for (const std::string& f : failures_) std::printf("failure: %s\n", f.c_str());
        std::fputs(report.c_str(), stdout);
        if (bad && !crashed_) std::fputs(stderr_tails().c_str(), stderr);

        // A clean stop; under the sanitizers a report at exit fails the run.
        for (int i = 0; i < kNodes; i++) {
            MeshNode& m = net_->node(i);
            if (!m.proc) continue;
            m.proc->close_stdin();
            int status = -1;
            if (!m.proc->wait(30000, &status)) {
                m.proc->signal(SIGKILL);
                m.proc->wait(5000, &status);
            }
            if (status != 0) {
                bad = true;
                std::printf("failure: node%d ended with status %d at the stop\n%s\n", i + 1, status,
                            tail(m.proc->stderr_text()).c_str());
            }
            m.proc.reset();
        }
        std::printf("soak: %s\n", bad ? "FAILED" : "passed");
        std::fflush(stdout);
        return bad ? 1 : 0;
    }

    struct Life {
        int node;
        double from, to;  // to < 0: still running
    };

    Opts o_;
    std::string work_, chain_bin_, zone_bin_;
    std::vector<MeshOwner> owners_;
    ChainWorld w_;
    std::mutex world_mu_;
    std::unique_ptr<MeshNet> net_;
    NetnsOrigin origin_;
    std::string https_skip_;
    NodeSlot slot_[kNodes];
    std::vector<std::thread> threads_;
    std::thread killer_;
    std::atomic<bool> done_{false}, killer_idle_{false};
    std::atomic<bool> stopping_{false}, crashed_{false};
    std::atomic<int64_t> served_{0};
    double duration_s_ = 0, kill_every_s_ = 0, warmup_s_ = 0;
    int qps_ = 0;
    double t0_ = 0, load_t0_ = 0, load_end_ = 0;
    std::string csv_path_, png_path_;
    std::ofstream csv_;
    std::mutex print_mu_;

    std::mutex zone_mu_;
    std::map<std::pair<int, int>, ZoneEntry> zones_;
    std::set<std::string> site_ids_;

    std::mutex ev_mu_;  // everything below
    std::vector<Window> windows_;
    std::vector<Life> lives_;
    std::vector<Event> dns_, fetches_, pubs_;
    std::vector<Sample> samples_;
    std::vector<std::string> failures_;
    long steps_ = 0, reorgs_ = 0, published_ = 0, acked_ = 0, queries_ = 0;
    int deepest_ = 0;
};

bool number(const char* s, double* out) {
    char* end = nullptr;
    *out = std::strtod(s, &end);
    return end && end != s && *end == '\0' && *out > 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: vantor-soak [--minutes M] [--kill-every S] [--qps N] [--out DIR] [--seed N] [--bin-dir DIR] "
                 "[--no-growth-check]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Opts o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        double v = 0;
        if (a == "--no-growth-check") o.growth = false;
        else if (a == "--out" && i + 1 < argc) o.out = argv[++i];
        else if (a == "--bin-dir" && i + 1 < argc) o.bin_dir = argv[++i];
        else if ((a == "--minutes" || a == "--kill-every" || a == "--qps" || a == "--seed") && i + 1 < argc &&
                 number(argv[++i], &v)) {
            if (a == "--minutes") o.minutes = v;
            else if (a == "--kill-every") o.kill_every_s = v;
            else if (a == "--qps") o.qps = int(v);
            else o.seed = uint64_t(v);
        } else return usage();
    }
    // An interrupted soak still stops every process and namespace it
    // started: the signal only marks it, and the run returns through the
    // destructors.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    ScratchDir dir("vantor_soak");
    if (dir.path.empty()) {
        std::fprintf(stderr, "soak: cannot make a scratch directory\n");
        return 1;
    }
    int rc;
    {
        Soak soak(o, dir.path);
        rc = soak.run();
    }
    // The nodes' standard error, scanned as each process went.
    if (child_sanitizer_reports() > 0) {
        std::printf("soak: FAILED: %d sanitizer report(s) from the nodes\n", child_sanitizer_reports());
        rc = 1;
    }
    return rc;
}
