// vantor-meshnet: many real vantor-node processes on a simulated internet,
// and the figures of how the zone mesh spreads updates across it.
//
// Every node runs in a network namespace of its own with one address from
// 100.64.0.0/10 (shared address space, spread over many /16 groups); all
// links meet at a bridge in a hub namespace (the Wire), which gives each
// link a one-way delay drawn per node (10-150 ms), jitter, 1 % loss and a
// rate limit. The fake coin peer, in a namespace of its own, serves a forged
// regtest chain that grows every few seconds with name claims, transfers,
// sales and occasional reorganisations, and tells every node each new height
// (a coin peer connects and states it). Each node dials 4-8 random others
// through `peer=` lines and listens for inbound mesh peers; about one in ten
// is lazy.
//
// The load:
//   - owners publish signed record updates with vantor-zone at random full
//     nodes, at a steady pace, so that every name changes rarely (no update
//     of a name within 45 blocks of its last); now and then a name changes
//     hands on the chain and its new owner publishes at once;
//   - churn: some nodes are stopped (SIGTERM or SIGKILL) and started again;
//     some join late with an empty data directory;
//   - adversaries (vantor-meshnet-adversary), each in a namespace of its
//     own: a flooder, a liar, a seat squatter, a reconnect churner and a
//     relay of a previous owner's operations, in turn;
//   - lazy nodes are asked about names they never held (their first
//     lookups are timed).
// Then a quiet phase: publishing, chain growth and adversaries stop, the
// churned nodes are up, and after two anti-entropy intervals every honest
// full node must hold the same chain and the same operations.
//
// What it prints: for every update, the time until 50, 90, 99 and 100 % of
// the honest full nodes that were up throughout hold it, against the
// update's pacing bound (the hop distance in the dial graph times the
// per-hop pacing, plus the round trips on the way); lazy first lookups;
// resident memory and CPU per node; misbehaviour reports and bans between
// honest nodes; the mesh bytes per node per update and while idle, when the
// nodes report per-command mesh byte counters in their status lines; and
// the machine's load. Each figure is printed beside its target, with the
// ratio. Data: updates.csv and meshnet.csv; picture: meshnet.png (drawn by
// scripts/meshnet-plot with gnuplot).
//
// With --check (the short run in the suite) it exits non-zero when an honest
// full node did not converge on every update and on the chain, when a lazy
// node answered wrongly, or when a node died; timings are never judged.
//
// Needs root (namespaces). Cleans up every process and namespace it made,
// also when interrupted; namespaces left by a run that was killed outright
// are removed by the next run.
//
// Usage: vantor-meshnet [--nodes N] [--minutes M] [--seed N] [--adversaries N]
//          [--churn N] [--late N] [--lazy N] [--update-every S] [--block-every S]
//          [--out DIR] [--bin-dir DIR] [--baseline FILE] [--check]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <queue>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chain/coins.h"
#include "indexer/index_db.h"
#include "platform/platform.h"
#include "support/chain_world.h"
#include "support/fake_client.h"
#include "support/fake_peer.h"
#include "support/mesh_net.h"
#include "support/process.h"
#include "wire.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// True when the build uses AddressSanitizer or ThreadSanitizer; it only labels the build
// ("sanitizer" or "release") in the report's first line and judges nothing.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Set by SIGINT or SIGTERM. Every loop of the bed polls it, so an interrupted run falls out of its
// loops and still reaches teardown, which stops the processes and deletes the namespaces.
std::atomic<bool> g_stop{false};
extern "C" void on_signal(int) { g_stop = true; }

constexpr uint16_t kChainPort = 24601;  // every node's, each in its own namespace
// Updates pick among the hosts h0 to h3 of a name. The same count multiplies the mean operation
// size when the report works out the least mesh bytes an update can cost.
constexpr int kHosts = 4;               // hosts per name that updates touch
// Seconds per hop that bound() charges on every edge; a hot update adds kHotExtra on top.
constexpr double kHopPacing = 2.1 + 2.0;  // token wait + serving limit
constexpr double kHotExtra = 9.0;          // lanes 3-4: a dropped request and the pull time-out
// The quiet phase in finish() runs for twice this, 120 s, before agreement is judged.
constexpr double kAeInterval = 60;         // one anti-entropy pass per peer per minute
// Adversary j runs kKinds[j % 5], so any five consecutive adversaries hold one of each kind.
const char* const kKinds[] = {"flooder", "liar", "squatter", "churner", "oldop"};

// Fields left at -1 are worked out in plan() from the node count.
struct Opts {
    int nodes = 100;
    double minutes = 10;
    uint64_t seed = 1;
    int adversaries = -1;  // -1: a tenth of the nodes
    int churn = -1;        // -1: a tenth of the nodes
    int late = -1;         // -1: a twentieth of the nodes
    int lazy = -1;         // -1: a tenth of the nodes
    double update_every = 3;
    double block_every = 5;
    std::string out = "meshnet-out";
    std::string bin_dir = VANTOR_BIN_DIR;
    std::string baseline;
    bool check = false;
};

// Monotonic clock in seconds; every time stamp of the bed is taken with it, so differences are not
// disturbed by wall-clock changes.
double now_s() { return double(platform_mono_ms()) / 1000.0; }
// Keeps only the last n characters, so failure messages carry the end of a node's standard error
// and not all of it.
std::string tail(const std::string& s, size_t n = 2000) { return s.size() > n ? s.substr(s.size() - n) : s; }
std::string fmt(double v, int d = 1) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", d, v);
    return b;
}

// Nearest-rank percentile of a copy of v; NaN on empty input. With 10 values, p=50 gives
// ceil(5)-1=4, the fifth smallest; p=99 gives ceil(9.9)-1=9, the largest; p=0 gives index 0.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t k = size_t(std::ceil(p / 100.0 * double(v.size()))) - (p > 0 ? 1 : 0);
    return v[std::min(k, v.size() - 1)];
}

// The address of link k (0 is the coin peer): many /16 groups of 100.64/10.
std::string link_ip(int k) {
    if (k == 0) return "100.64.0.1";
    return "100." + std::to_string(65 + (k * 29) % 63) + "." + std::to_string(1 + k / 63) + "." +
           std::to_string(1 + (k * 7) % 250);
}

// A process's CPU time in seconds (user + system), -1 when unreadable.
double proc_cpu_s(long pid) {
    // Parses /proc/PID/stat after the last ')' so that a command name holding spaces or brackets
    // cannot shift the fields. The text after ") " starts at field 3; fields 14 and 15 are user
    // and system time in clock ticks, divided by the tick rate.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto p = s.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream f(s.substr(p + 2));
    std::string x;
    double ut = 0, st = 0;
    for (int i = 3; i <= 15 && f >> x; i++) {
        if (i == 14) ut = std::atof(x.c_str());
        if (i == 15) st = std::atof(x.c_str());
    }
    return (ut + st) / double(sysconf(_SC_CLK_TCK));
}

// The first number of /proc/loadavg, the one-minute load; -1 when the file cannot be read.
double load1() {
    std::ifstream in("/proc/loadavg");
    double l = -1;
    in >> l;
    return l;
}

// A node's mesh bytes by command since it started, from the newest
// "dnsnet: bytes sent ..." line of its standard error (written once a
// minute while they move, and at the stop).
struct MeshBytes {
    // Index 0, 1 and 2 match the zinv, zget and zdat values of the status line, in that order.
    double sent[3] = {};  // hvzinv, hvzget, hvzdat
    double recv[4] = {};  // the same, and other mesh commands
    bool any = false;
    double total_sent() const { return sent[0] + sent[1] + sent[2]; }
    void add(const MeshBytes& o) {
        for (int i = 0; i < 3; i++) sent[i] += o.sent[i];
        for (int i = 0; i < 4; i++) recv[i] += o.recv[i];
        any = any || o.any;
    }
};

// Only the newest line is read because the counters are totals since the node started. any is set
// only when all seven numbers parsed; otherwise the result is all zeros.
MeshBytes mesh_bytes_in(const std::string& err) {
    MeshBytes b;
    const auto p = err.rfind("dnsnet: bytes sent ");
    if (p == std::string::npos) return b;
    b.any = std::sscanf(err.c_str() + p,
                        "dnsnet: bytes sent zinv=%lf zget=%lf zdat=%lf recv zinv=%lf zget=%lf zdat=%lf other=%lf",
                        &b.sent[0], &b.sent[1], &b.sent[2], &b.recv[0], &b.recv[1], &b.recv[2], &b.recv[3]) == 7;
    return b;
}

// One vantor-node process and its place in the network. mu guards proc, which start_node,
// stop_node, drain and the readers of standard error use from different threads; up and pid are
// atomics so loops can read them without the lock.
struct Node {
    int id = 0, link = 0;
    std::string ns, ip, hub_if;
    bool lazy = false, churn = false, late = false;
    // Link parameters handed to the wire; bound() and lazy_loop() also read its delay to work out
    // expected times.
    WireLink wl;
    // Indices into nodes_ of the nodes this one dials; plan() never puts a lazy node here.
    std::vector<int> dial;
    std::unique_ptr<ScratchDir> dir;
    std::string data, coin_dir, index_path, store_path, conf_path;
    std::mutex mu;  // proc
    std::unique_ptr<ChildProcess> proc;
    std::atomic<bool> up{false};
    std::atomic<long> pid{-1};
    int dns_port = 0;
    std::string err_before;      // standard error of earlier lives
    MeshBytes mesh_before;  // mesh bytes of earlier lives
    // Written by sample(); ready_at() looks up the first height at or above a transfer to learn
    // when this node could have seen a new owner's update.
    std::map<int64_t, double> height_seen;  // height -> first time seen at or above
    // -1 until sample() has read the node's index once.
    std::atomic<int64_t> height{-1};
    // Operation ids ("name opid") found in the node's store at the last sample; left as they were
    // while the node is down.
    std::set<std::string> held;
    double cpu_s = 0, started = 0, alive_s = 0;
    long rss_max_kib = 0;
    double rss_sum_kib = 0;
    long rss_n = 0;
    // Only these nodes are measured and must hold every update for it to count as complete.
    bool always_up() const { return !churn && !late && !lazy; }
    std::mutex coin_mu;
    // The coin-peer connection of the last announcement; replaced at every announcement, so the
    // old one is dropped then.
    std::unique_ptr<FakeClient> coin;
};

// One record update: who published it, when, its pacing bound and when each node was first seen
// holding it.
struct Update {
    int id = 0;
    std::string name, host, value, file, op_id;
    int publisher = -1;
    double t_pub = 0;
    int64_t transfer_height = 0;  // > 0: published by a new owner right after this block
    // Set when the name was published fewer than 40 blocks before; bound() then charges kHotExtra
    // per hop.
    bool hot = false;
    bool ok = false;
    // A later update of the same host came before this one was held everywhere; the report leaves
    // it out of the timing figures.
    bool superseded = false;
    double bound = 0;
    int hops = 0;
    std::map<int, double> held_at;  // node -> first time seen holding it
};

// Publishing state of one name, reset by transfer() when the name changes hands.
struct NameState {
    std::string name;
    int key = 0;              // index into keys_
    int64_t epoch = 0;        // height of the block that gave it to its owner
    // Far enough below any height that the first update of a name is never hot.
    int64_t last_pub_height = -1000;
    std::map<std::string, int> latest;  // host -> update id
    std::vector<std::string> files;    // op files of the current owner
    bool first_valid = true;           // its first record is still the owner's
    std::map<std::string, int64_t> anchored;  // host -> anchor of its newest operation
};

class MeshNetBed {
public:
    // The process id in tag_ keeps namespace names of different runs apart and lets
    // remove_stale_namespaces read back which process made them.
    MeshNetBed(const Opts& o, const std::string& work) : o_(o), work_(work) {
        rng_.seed(o.seed);
        node_bin_ = o.bin_dir + "/vantor-node";
        zone_bin_ = o.bin_dir + "/tools/vantor-zone";
        adv_bin_ = o.bin_dir + "/tests/vantor-meshnet-adversary";
        tag_ = "vmnet" + std::to_string(getpid());
    }
    ~MeshNetBed() { teardown(); }

    // The order matters: the network and coin peer must exist before nodes start, every started
    // node must follow the chain before the first records are handed in, and the first records
    // must be held everywhere before the load threads begin. Returns 0, 1 from fatal(), or 77 from
    // skip().
    int run() {
        // Each binary the run starts must be built and executable, checked before any namespace is
        // made.
        for (const std::string& p : {node_bin_, zone_bin_, adv_bin_})
            if (access(p.c_str(), X_OK) != 0) return fatal(p + " is not built");
        ip_ = find_program("ip");
        // Without root or the ip tool the run is skipped, not failed, unless VANTOR_REQUIRE_ALL
        // asks otherwise.
        if (geteuid() != 0 || ip_.empty()) return skip("network namespaces need root and the ip tool");
        if (find_program("dig").empty()) return fatal("dig is not installed; run scripts/install-deps");
        fs::create_directories(o_.out);
        fs::create_directories(work_ + "/ops");
        fs::create_directories(work_ + "/stale");
        fs::create_directories(work_ + "/old");
        // Runs before this run makes its own namespaces; it only deletes names whose making
        // process no longer exists.
        remove_stale_namespaces();
        plan();
        t0_ = now_s();
        std::string why;
        if (!build_network(&why)) return fatal(why);
        say("network of " + std::to_string(nodes_.size()) + " nodes and " + std::to_string(adv_ns_.size()) +
            " adversaries built; starting the nodes");
        if (!start_coin(&why)) return fatal(why);
        // Late nodes wait for churn_loop(), which first starts them a third of the way into the
        // load.
        for (auto& n : nodes_)
            if (!n->late && !start_node(*n, &why)) return fatal(why);
        // 240 s for every node to index the served chain; on failure the tails of the nodes'
        // standard error go into the message.
        if (!wait_chain(240)) return fatal("the nodes did not follow the chain at the start\n" + stderr_tails());
        if (!publish_first(&why)) return fatal(why);
        say("first records of " + std::to_string(names_.size()) + " names held everywhere; load begins");

        open_csv();
        run_t0_ = now_s();
        // Chain growth, publishing and lazy lookups run on their own threads; the main thread only
        // samples.
        threads_.emplace_back([this] { chain_loop(); });
        threads_.emplace_back([this] { publish_loop(); });
        // Nodes die with the thread that started them: the churn thread
        // lives until the end (see teardown).
        churner_ = std::thread([this] { churn_loop(); });
        threads_.emplace_back([this] { lazy_loop(); });
        start_adversaries();
        const double dur = o_.minutes * 60;
        double next_note = now_s() + 60;
        // Samples every 500 ms for the length of the load and writes a progress line once a
        // minute.
        while (!g_stop && now_s() - run_t0_ < dur) {
            sample();
            if (now_s() >= next_note) {
                progress();
                next_note += 60;
            }
            platform_sleep_ms(500);
        }
        // quiet_ stops every load loop. The churn thread is not joined here; it keeps running
        // until teardown sets done_.
        quiet_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        stop_adversaries();
        // An interrupted run returns here; the destructor's teardown still removes what was made.
        if (g_stop) return fatal("interrupted");
        return finish();
    }

private:
    // ---- output -----------------------------------------------------------------------
    void say(const std::string& s) {
        std::lock_guard<std::mutex> lk(print_mu_);
        std::fprintf(stderr, "meshnet [%6.0f s] %s\n", now_s() - t0_, s.c_str());
    }
    // Returns the status main() passes on: 1.
    int fatal(const std::string& why) {
        std::fprintf(stderr, "meshnet: FAILED: %s\n", why.c_str());
        return 1;
    }
    // 77 is the status automake-style test drivers read as skipped; a set VANTOR_REQUIRE_ALL other
    // than "0" turns the skip into a failure.
    int skip(const std::string& why) {
        const char* req = std::getenv("VANTOR_REQUIRE_ALL");
        if (req && std::string(req) != "0") return fatal("VANTOR_REQUIRE_ALL=1: " + why);
        std::printf("meshnet: skipped: %s\n", why.c_str());
        return 77;
    }
    // The last 1500 characters of each running node's standard error, labelled by node id and
    // address.
    std::string stderr_tails() {
        std::string s;
        for (auto& n : nodes_) {
            std::lock_guard<std::mutex> lk(n->mu);
            if (n->proc) s += "---- node " + std::to_string(n->id) + " (" + n->ip + ")\n" + tail(n->proc->stderr_text(), 1500);
        }
        return s;
    }
    // "held everywhere" counts published updates that every measured node holds, read under up_mu_
    // because the publish thread appends updates_.
    void progress() {
        int up = 0;
        for (auto& n : nodes_) up += n->up ? 1 : 0;
        long done = 0;
        {
            std::lock_guard<std::mutex> lk(up_mu_);
            for (const Update& u : updates_)
                if (u.ok && complete(u)) done++;
        }
        say("height " + std::to_string(served_.load()) + ", nodes up " + std::to_string(up) + ", updates " +
            std::to_string(updates_.size()) + " (" + std::to_string(done) + " held everywhere), load " + fmt(load1(), 2) +
            ", wire frames " + std::to_string(wire_.frames.load()));
    }

    // ---- the plan ---------------------------------------------------------------------
    int share(int v, double frac) const { return v >= 0 ? v : std::max(1, int(std::lround(o_.nodes * frac))); }

    // Draws every random choice of the layout from rng_ before any thread exists, so the same seed
    // gives the same nodes, roles, delays, dial graph and keys.
    void plan() {
        const int n = o_.nodes;
        // A count set on the command line is used as given; otherwise at least five, so each kind
        // runs at least once.
        nadv_ = o_.adversaries >= 0 ? o_.adversaries : std::max(5, n / 10);  // at least one of each kind
        // share() takes a given count as is, or rounds nodes times the fraction with a floor of
        // one: 100 nodes and 0.1 give 10. Lazy and churned nodes are each capped at a third of the
        // nodes.
        const int nlazy = std::min(share(o_.lazy, 0.1), n / 3);
        const int nchurn = std::min(share(o_.churn, 0.1), n / 3);
        const int nlate = o_.late >= 0 ? o_.late : n / 20;
        std::uniform_real_distribution<double> delay(10, 150);
        for (int i = 0; i < n; i++) {
            auto m = std::make_unique<Node>();
            m->id = i;
            // Link 0 belongs to the coin peer, so node i uses link i + 1.
            m->link = i + 1;
            m->ns = tag_ + "n" + std::to_string(i);
            m->ip = link_ip(m->link);
            // The process id modulo 100000 bounds the interface name's length; Linux interface
            // names hold at most 15 characters.
            m->hub_if = "vm" + std::to_string(getpid() % 100000) + "_" + std::to_string(m->link);
            const double d = delay(rng_);
            // The link's one-way delay d, a tenth of it as jitter, 1 % loss, and the last wire
            // parameter.
            m->wl = WireLink{m->hub_if, d, d * 0.1, 0.01, 4};
            nodes_.push_back(std::move(m));
        }
        // Roles from the end of the list, so node 0 (the first publisher) is
        // a plain full node.
        int k = n - 1;
        // Roles are handed out from the last node down, lazy first, then churned, then late, and k
        // > 0 keeps node 0 a plain full node. With 100 nodes and defaults: lazy 99..90, churned
        // 89..80, late 79..75.
        for (int i = 0; i < nlazy && k > 0; i++) nodes_[size_t(k--)]->lazy = true;
        for (int i = 0; i < nchurn && k > 0; i++) nodes_[size_t(k--)]->churn = true;
        for (int i = 0; i < nlate && k > 0; i++) nodes_[size_t(k--)]->late = true;
        // The dial graph: 4-8 random others each (at most the others there are).
        for (auto& m : nodes_) {
            // The candidates are the non-lazy nodes other than this one; a lazy node is not among
            // them, so it has one more. Capping want at this count lets the loop below always
            // finish.
            const int avail = n - nlazy - (m->lazy ? 0 : 1);
            const int want = std::min(avail, 4 + int(rng_() % 5));
            std::set<int> pick;
            // Draws until want distinct non-lazy others are picked; duplicates and self are
            // absorbed by the set or skipped.
            while (int(pick.size()) < want) {
                const int j = int(rng_() % uint64_t(n));
                if (j != m->id && !nodes_[size_t(j)]->lazy) pick.insert(j);
            }
            m->dial.assign(pick.begin(), pick.end());
        }
        // Names: enough that each changes at most once per 45 blocks at the
        // publishing pace.
        const int nnames = std::max(8, int(std::ceil(45 * o_.block_every / o_.update_every)));
        // nnames is large enough that a name comes round again, at one update every update_every
        // seconds, only after 45 blocks' time: defaults 45 * 5 / 3 = 75 names, and 75 * 3 s = 225
        // s = 45 blocks of 5 s.
        for (int i = 0; i < nnames; i++) {
            // Key i belongs to name i at the start; the seeds are fixed, so the keys are the same
            // in every run.
            keys_.push_back(forge_key(700 + i));
            NameState ns;
            ns.name = "zn" + std::to_string(i);
            ns.key = i;
            names_.push_back(ns);
        }
        // 64 extra keys for the new owners transfer() brings in.
        for (int i = 0; i < 64; i++) keys_.push_back(forge_key(1700 + i));  // new owners
        // Transfers hand out keys from the first extra key on, wrapping over all keys.
        next_new_key_ = nnames;
        // Each key's 32-byte secret is written as hex to its own file, which vantor-zone put reads
        // when signing.
        for (size_t i = 0; i < keys_.size(); i++) {
            const std::string sec = key_file(int(i));
            std::ofstream s(sec);
            s << forge_to_hex(ForgeBytes(keys_[i].secret, keys_[i].secret + 32)) << "\n";
            s.close();
            ::chmod(sec.c_str(), 0600);
        }
        // The name list every adversary reads with --names.
        std::ofstream nf(work_ + "/names");
        for (const NameState& s : names_) nf << s.name << "\n";
    }
    std::string key_file(int k) const { return work_ + "/key" + std::to_string(k) + ".sec"; }

    // ---- namespaces ---------------------------------------------------------------------
    bool ip(const std::vector<std::string>& args, std::string* why) {
        // Runs the ip tool with a 20 s limit; on failure why gets the full command and its output.
        std::vector<std::string> a = {"ip"};
        a.insert(a.end(), args.begin(), args.end());
        const ProgramResult r = run_program(ip_, a, {}, 20000);
        if (r.status == 0) return true;
        if (why) {
            std::string cmd;
            for (const auto& s : a) cmd += " " + s;
            *why = "ip" + cmd + ": " + r.out + r.err;
        }
        return false;
    }

    // Deletes namespaces left by a run that was killed outright: a name "vmnetPID..." whose
    // process no longer exists.
    void remove_stale_namespaces() {
        std::error_code ec;
        for (fs::directory_iterator it("/run/netns", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("vmnet", 0) != 0) continue;
            // atol reads the digits after "vmnet" and stops at the role letter: "vmnet4321n7"
            // gives 4321.
            const long pid = std::atol(name.c_str() + 5);
            // Namespaces of this process or of a living process are kept, so a concurrent run is
            // not disturbed.
            if (pid > 0 && pid != getpid() && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0)
                ip({"netns", "del", name}, nullptr);
        }
    }

    // The namespace is recorded before lo is brought up, so teardown deletes it even when that
    // second step fails.
    bool make_ns(const std::string& ns, std::string* why) {
        if (!ip({"netns", "add", ns}, why)) return false;
        made_ns_.push_back(ns);
        return ip({"-n", ns, "link", "set", "lo", "up"}, why);
    }

    // A namespace joined to the hub by a veth pair; its end is eth0 with `addr`.
    bool attach(const std::string& ns, const std::string& hub_if, const std::string& addr, std::string* why) {
        // The veth pair is created in the hub with its peer end moved into ns as eth0. The /10
        // prefix puts every address of the bed on one subnet, so each link reaches the others
        // through the hub without routes.
        return ip({"-n", hub_, "link", "add", hub_if, "type", "veth", "peer", "name", "eth0", "netns", ns}, why) &&
               ip({"-n", ns, "addr", "add", addr + "/10", "dev", "eth0"}, why) &&
               ip({"-n", ns, "link", "set", "eth0", "up"}, why) && ip({"-n", hub_, "link", "set", hub_if, "up"}, why);
    }

    // The hub and the coin peer's namespace come first; then one namespace per node and per
    // adversary, each attached to the hub. The link list, in the same order, is handed to the
    // wire, which shapes traffic on the hub side.
    bool build_network(std::string* why) {
        hub_ = tag_ + "h";
        coin_ns_ = tag_ + "c";
        if (!make_ns(hub_, why) || !make_ns(coin_ns_, why)) return false;
        std::vector<WireLink> links;
        const std::string coin_if = "vm" + std::to_string(getpid() % 100000) + "_0";
        if (!attach(coin_ns_, coin_if, link_ip(0), why)) return false;
        // The coin peer's link has a fixed 2 ms delay and zeros for the other parameters.
        links.push_back(WireLink{coin_if, 2, 0, 0, 0});
        for (auto& m : nodes_) {
            if (!make_ns(m->ns, why) || !attach(m->ns, m->hub_if, m->ip, why)) return false;
            links.push_back(m->wl);
        }
        std::uniform_real_distribution<double> delay(10, 150);
        for (int j = 0; j < nadv_; j++) {
            // Adversary links are numbered after the nodes', so their addresses never clash with a
            // node's.
            const int link = int(nodes_.size()) + 1 + j;
            const std::string ns = tag_ + "a" + std::to_string(j);
            const std::string hif = "vm" + std::to_string(getpid() % 100000) + "_" + std::to_string(link);
            if (!make_ns(ns, why) || !attach(ns, hif, link_ip(link), why)) return false;
            const double d = delay(rng_);
            links.push_back(WireLink{hif, d, d * 0.1, 0.01, 4});
            adv_ns_.push_back(ns);
            adv_ip_.push_back(link_ip(link));
        }
        // The seed is passed on, so the wire's random losses and jitter follow the run's seed.
        return wire_.start(hub_, links, o_.seed, why);
    }

    // Safe to run more than once: joined threads are cleared, adversaries are cleared after
    // stopping, and stop_node returns early for a node without a process. The order matters: the
    // load threads first, then the adversaries and nodes, and only then the churn thread, the coin
    // peer, the wire and the namespaces.
    void teardown() {
        quiet_ = true;
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
        stop_adversaries();
        for (auto& n : nodes_) stop_node(*n, SIGTERM);
        // Releases churn_loop(), which waits for this flag after the load so the nodes it started
        // are stopped before its thread ends.
        done_ = true;
        if (churner_.joinable()) churner_.join();
        // The coin peer is destroyed inside its own namespace, where it was made.
        if (coin_) netns_run(coin_ns_, [&] { coin_.reset(); });
        coin_.reset();
        wire_.stop();
        // Deleted in reverse order of making: the node and adversary namespaces before the coin
        // peer's and the hub.
        for (auto it = made_ns_.rbegin(); it != made_ns_.rend(); ++it) ip({"netns", "del", *it}, nullptr);
        made_ns_.clear();
    }

    // ---- chain ----------------------------------------------------------------------------
    bool start_coin(std::string* why) {
        // Builds the forged chain in which each name is owned by its first key, and serves it from
        // a coin peer in its own namespace.
        std::vector<MeshOwner> owners;
        for (const NameState& s : names_) owners.push_back({s.name, keys_[size_t(s.key)]});
        w_.chain = mesh_chain(owners);
        w_.chain.spacing = 1;  // a long run stays before the wall clock
        // base is the height of the chain at the start; transfer() raises it.
        w_.base = w_.chain.height;
        w_.max_depth = 4;
        w_.reorg_one_in = 8;
        w_.max_grow = 2;
        for (int i = 0; i < 12; i++) w_.keys.push_back(forge_key(600 + i));
        for (int i = 0; i < 10; i++) w_.names.push_back(std::string(1, 't') + char('0' + i));
        // Each name's epoch starts two blocks below the base, so anchors at the base height are
        // allowed.
        for (NameState& s : names_) s.epoch = w_.base - 2;
        served_ = w_.chain.height;
        // The peer is made inside the coin namespace so its listening socket belongs there; it
        // listens on every address of that namespace.
        netns_run(coin_ns_, [&] {
            coin_ = std::make_unique<FakePeer>(idx_coin_by_name("regtest")->magic, "0.0.0.0");
            coin_->set_concurrent(true);
            coin_->set_chain(idx_coin_by_name("regtest")->start_hash, 0, w_.chain.blocks);
        });
        // No peer, or a peer that is not listening, ends the run before any node starts.
        if (!coin_ || !coin_->listening()) {
            *why = "the coin peer cannot listen in its namespace";
            return false;
        }
        return true;
    }

    // Tells each running node the served height: one thread per node connects as a coin peer to
    // its chain port and states the height in its handshake, so one slow node does not hold up the
    // rest. It runs in the caller's namespace, which is the coin peer's.
    void announce_all() {
        const int64_t h = served_;
        std::vector<std::thread> ts;
        for (auto& n : nodes_) {
            if (!n->up) continue;
            Node* m = n.get();
            ts.emplace_back([m, h] {
                auto c = std::make_unique<FakeClient>(idx_coin_by_name("regtest")->magic);
                // Up to 5 s to connect and 8 s to finish the handshake; a node that fails keeps a
                // null connection until the next announcement.
                if (!c->connect_to(m->ip, kChainPort, 5000) || !c->handshake("/Shibetoshi:1.14.6/", int32_t(h), 1, 8000))
                    c.reset();
                // Replaces the previous connection of this node under coin_mu.
                std::lock_guard<std::mutex> lk(m->coin_mu);
                m->coin = std::move(c);
            });
        }
        for (std::thread& t : ts) t.join();
    }

    // Adds a block or a reorganisation every block_every seconds and announces the new height; a
    // transfer can also ask for an announcement at once through announce_now_.
    void chain_loop() {
        // Every socket of this thread lives in the coin peer's namespace.
        netns_run(coin_ns_, [&] {
            double next = now_s() + o_.block_every;
            while (!quiet_ && !g_stop) {
                platform_sleep_ms(100);
                // Wakes every 100 ms and does nothing until a block is due or a transfer has asked
                // for an announcement.
                if (now_s() < next && !announce_now_) continue;
                if (now_s() >= next) {
                    next += o_.block_every;
                    std::lock_guard<std::mutex> lk(world_mu_);
                    // Under world_mu_ because one_update, transfer and holds_tip read the same
                    // chain; a non-zero depth from step() counts as a reorganisation.
                    const int depth = w_.step();
                    steps_++;
                    if (depth) reorgs_++;
                    coin_->set_chain(idx_coin_by_name("regtest")->start_hash, 0, w_.chain.blocks);
                    served_ = w_.chain.height;
                }
                // Cleared before announcing, so a transfer that sets it during announce_all() gets
                // one more announcement on the next pass.
                announce_now_ = false;
                announce_all();
            }
        });
    }

    // The height each node's index holds (-1 when unreadable).
    static int64_t index_height(const std::string& path) {
        // Opens the index read-only, so it can be read while the node writes it.
        IndexDbPtr h = idx_db_open_ro(path);
        int64_t height = -1;
        Hash256 tip{};
        if (h) idx_db_load_sync(h.get(), &height, &tip);
        return height;
    }

    // True only when the node's index has the served height, the served tip hash and a projected
    // height equal to that height. world_mu_ keeps the chain from stepping between the read and
    // the comparison.
    bool holds_tip(Node& n) {
        IndexDbPtr db = idx_db_open_ro(n.index_path);
        if (!db) return false;
        int64_t h = -1;
        Hash256 tip{};
        std::lock_guard<std::mutex> lk(world_mu_);
        return idx_db_load_sync(db.get(), &h, &tip) && h == w_.chain.height && tip == w_.chain.tip &&
               idx_db_projected_height(db.get()) == h;
    }

    // Polls every 500 ms and, every 10 s, announces the height again for nodes that missed it;
    // drain() also notes nodes that ended on their own.
    bool wait_chain(int timeout_s) {
        const double end = now_s() + timeout_s;
        double next_announce = now_s() + 10;
        while (now_s() < end && !g_stop) {
            drain();
            bool all = true;
            for (auto& n : nodes_)
                if (n->up && !holds_tip(*n)) all = false;
            if (all) return true;
            if (now_s() >= next_announce) {
                // Called from the main thread, so the announcement is made inside the coin
                // namespace here.
                netns_run(coin_ns_, [&] { announce_all(); });
                next_announce = now_s() + 10;
            }
            platform_sleep_ms(500);
        }
        return false;
    }

    // ---- nodes --------------------------------------------------------------------------
    bool start_node(Node& n, std::string* why) {
        // Held for up to 60 s while waiting for the ready line, so drain() uses try_lock to avoid
        // waiting on it.
        std::lock_guard<std::mutex> lk(n.mu);
        // Only the first start makes the data directory and writes the peer= lines; restarts of
        // churned nodes reuse both, and a late node first starts with an empty directory.
        if (!n.dir) {
            n.dir = std::make_unique<ScratchDir>("vantor_meshnet");
            n.data = n.dir->path;
            n.coin_dir = n.data + "/tbk";
            n.index_path = n.coin_dir + "/tbk.db";
            n.store_path = n.coin_dir + "/dns-tbk.db";
            n.conf_path = n.coin_dir + "/dns-tbk.conf";
            platform_mkdir_p(n.coin_dir.c_str(), 0755);
            std::ofstream conf(n.conf_path, std::ios::trunc);
            conf << "# meshnet: the neighbours this node dials\n";
            // One peer= line per dialed neighbour, all on the shared chain port, each in its own
            // namespace.
            for (int j : n.dial) conf << "peer=" << nodes_[size_t(j)]->ip << ":" << kChainPort << "\n";
        }
        // Runs the node inside its namespace through ip netns exec; every node listens on the same
        // chain port and takes the coin peer as its only seed.
        std::vector<std::string> args = {"ip",       "netns",   "exec",   n.ns,    node_bin_,           "--data",
                                         n.data,     "--only",  "tbk",    "--stdio", "--ephemeral-ports", "--listen-port",
                                         std::to_string(kChainPort), "--seeds", link_ip(0) + ":" + std::to_string(coin_->port())};
        // Lazy nodes get their own flags with a 4000 ms wait and a TTL of 20.
        if (n.lazy) args.insert(args.end(), {"--lazy", "--lazy-wait-ms", "4000", "--lazy-ttl", "20"});
        const std::vector<std::string> env = {"VANTOR_NODE_CHAIN=regtest", "VANTOR_NODE_LAZY", "VANTOR_NODE_IBD_BATCH",
                                              "ORBALT_DNS_PEER",           "ORBALT_DNS_LISTEN", "ORBALT_DNS_PORT",
                                              "ORBALT_DNS_TEST"};
        n.proc = std::make_unique<ChildProcess>();
        if (!n.proc->start(ip_, args, env)) {
            n.proc.reset();
            *why = "cannot start node " + std::to_string(n.id);
            return false;
        }
        std::string line;
        n.dns_port = -1;
        // Reads output lines, waiting up to 60 s each, until the ready event; its "dns": field
        // holds the resolver's port.
        while (n.dns_port < 0 && n.proc->read_line(&line, 60000))
            if (line.find("\"event\":\"ready\"") != std::string::npos) {
                const auto p = line.find("\"dns\":");
                // A ready line without a "dns" field leaves the port at -1, which the check below
                // takes as a failure.
                n.dns_port = p == std::string::npos ? -1 : std::atoi(line.c_str() + p + 6);
            }
        if (n.dns_port <= 0) {
            *why = "node " + std::to_string(n.id) + " wrote no ready line; stderr:\n" + tail(n.proc->stderr_text());
            return false;
        }
        // up is set last, after pid and the start time, so samplers never see a running node
        // without them.
        n.pid = n.proc->pid();
        n.started = now_s();
        n.up = true;
        return true;
    }

    // Ends a node: `sig` SIGTERM ends it as a user would (end of input, then
    // a kill after a while); SIGKILL at once.
    void stop_node(Node& n, int sig) {
        // up is cleared first so that drain() does not take this planned end for a crash.
        std::lock_guard<std::mutex> lk(n.mu);
        if (!n.proc) return;
        n.up = false;
        int status = -1;
        if (sig == SIGKILL) {
            n.proc->signal(SIGKILL);
            n.proc->wait(10000, &status);
        } else {
            // Closes the standard input first, then sends SIGTERM; after 20 s without an end the
            // node is killed.
            n.proc->close_stdin();
            n.proc->signal(SIGTERM);
            if (!n.proc->wait(20000, &status)) {
                n.proc->signal(SIGKILL);
                n.proc->wait(5000, &status);
            }
            // A non-zero status after SIGTERM is kept as a note in end_faults_, printed at the end
            // without failing the run; an interrupted run records none.
            if (status != 0 && !g_stop)
                fault(&end_faults_, "node " + std::to_string(n.id) + " ended with status " + std::to_string(status) +
                                        " at a SIGTERM");
        }
        // Lifetime and standard error are carried over into the totals of the node's earlier
        // lives.
        n.alive_s += now_s() - n.started;
        n.err_before += n.proc->stderr_text();
        // Counters start again from zero in the next life.
        n.mesh_before.add(mesh_bytes_in(n.proc->stderr_text()));
        n.proc.reset();
        n.pid = -1;
    }

    // Reads every running node's output; notes a node that ended by itself.
    void drain() {
        for (auto& np : nodes_) {
            Node& n = *np;
            // A node whose lock is held (start or stop under way) is skipped this pass rather than
            // waited for.
            std::unique_lock<std::mutex> lk(n.mu, std::try_to_lock);
            if (!lk.owns_lock() || !n.proc) continue;
            std::string line;
            // Reads every line already written, with a 1 ms wait each, until none is left.
            while (n.proc->read_line(&line, 1)) {
            }
            int status = -1;
            // A node that is meant to be up but has already ended is a crash: recorded, with the
            // tail of its standard error, and printed at once.
            if (n.up && n.proc->wait(0, &status)) {
                n.up = false;
                const std::string f = "node " + std::to_string(n.id) + " ended by itself with status " +
                                      std::to_string(status) + "\n" + tail(n.proc->stderr_text());
                fault(&crashes_, f);
                say("FAILURE: " + f);
            }
        }
    }

    // The node's counters over all its lives: earlier lives plus the running process's newest
    // line.
    MeshBytes mesh_bytes(Node& n) {
        MeshBytes b = n.mesh_before;
        std::lock_guard<std::mutex> lk(n.mu);
        if (n.proc) b.add(mesh_bytes_in(n.proc->stderr_text()));
        return b;
    }

    // ---- publishing ------------------------------------------------------------------------
    std::string anchor_arg(int64_t height) {
        // blocks[0] is height 1, so the block of a height sits at height - 1. The argument reads
        // "height:hash" with the hash in hex; callers hold world_mu_.
        const Hash256 h = forge_block_hash(w_.chain.blocks[size_t(height - 1)]);
        return std::to_string(height) + ":" + idx_db_hex(h.data(), 32);
    }

    ProgramResult publish(const std::vector<std::string>& files, const Node& at, int wait_s) {
        std::vector<std::string> args = {"ip", "netns", "exec", at.ns, zone_bin_, "publish"};
        args.insert(args.end(), files.begin(), files.end());
        args.insert(args.end(), {"--node", "127.0.0.1:" + std::to_string(kChainPort), "--chain", "regtest", "--wait",
                                 std::to_string(wait_s)});
        return run_program(ip_, args, {"VANTOR_NODE_CHAIN"}, (wait_s + 30) * 1000);
    }

    // Signs one A record host.name = value with the current owner's key, anchored at a height of
    // the served chain, and writes it to file; on failure why gets the tool's error.
    bool sign(const NameState& s, const std::string& host, const std::string& value, int64_t anchor,
              const std::string& file, std::string* why) {
        std::string a;
        {
            std::lock_guard<std::mutex> lk(world_mu_);
            // The anchor's hash is read under world_mu_ because the chain thread may be replacing
            // blocks.
            a = anchor_arg(anchor);
        }
        const ProgramResult r = run_program(zone_bin_, {"vantor-zone", "put", key_file(s.key), host + "." + s.name, "A",
                                                        value, "--anchor", a, "-o", file});
        if (r.status != 0) *why = "vantor-zone put: " + r.err;
        return r.status == 0;
    }

    // Every name starts with one record, published at node 0 in one go, and
    // held by every full node before the load begins.
    bool publish_first(std::string* why) {
        // Signs every name's h0 record at the base height, hands the files in at several full
        // nodes at once, then waits up to 300 s until every running non-lazy node holds them all.
        std::vector<std::string> files;
        for (NameState& s : names_) {
            // The file name starts with the name and a dot, the form the adversaries' operation
            // shelf reads.
            const std::string file = work_ + "/ops/" + s.name + ".first";
            if (!sign(s, "h0", "192.0.2.1", w_.base, file, why)) return false;
            files.push_back(file);
            s.files.push_back(file);
            s.anchored["h0"] = w_.base;
            // Ids are kept as "name opid", the form world_zone_ids returns, so membership can be
            // tested directly.
            first_ids_.insert(s.name + " " + world_op_id_of(file));
        }
        // Spread over the full nodes: a node pulls from one peer at most one
        // name per 1.05 s (two request tokens per 2.1 s).
        std::vector<Node*> at;
        for (auto& n : nodes_)
            if (n->up && n->always_up()) at.push_back(n.get());
        // Round robin over the publishing nodes: 75 files over 80 nodes gives one file each, so no
        // node hands in many names at the pulling pace the comment above gives.
        std::vector<std::vector<std::string>> share(at.size());
        for (size_t i = 0; i < files.size(); i++) share[i % at.size()].push_back(files[i]);
        std::vector<ProgramResult> res(at.size());
        std::vector<std::thread> ts;
        for (size_t k = 0; k < at.size(); k++)
            ts.emplace_back([&, k] { res[k] = publish(share[k], *at[k], 30 + 2 * int(share[k].size())); });
        for (std::thread& t : ts) t.join();
        // A refusal is noted; the wait below judges what spread.
        for (size_t k = 0; k < at.size(); k++)
            if (res[k].status != 0)
                say("node " + std::to_string(at[k]->id) + " did not acknowledge every first record (" +
                    std::to_string(share[k].size()) + " handed in); waiting for the mesh");
        // Polls once a second for up to 300 s; every 60 s the records still missing somewhere are
        // handed in once more.
        const double end = now_s() + 300;
        double again = now_s() + 60;
        std::set<std::string> missing;
        while (now_s() < end && !g_stop) {
            drain();
            missing.clear();
            for (auto& n : nodes_) {
                // Lazy nodes are not expected to hold every name, so only running full nodes are
                // checked.
                if (!n->up || n->lazy) continue;
                std::string err;
                const std::set<std::string> held = world_zone_ids(n->store_path, &err);
                for (const std::string& id : first_ids_)
                    if (!held.count(id)) missing.insert(id);
            }
            if (missing.empty()) return true;
            if (now_s() >= again) {
                // Handed in once more where nobody has them yet.
                again = now_s() + 60;
                std::vector<std::string> redo;
                // A missing id "zn3 <opid>" matches the name zn3 by its prefix followed by a
                // space, so zn3 never matches zn30.
                for (size_t i = 0; i < names_.size(); i++)
                    for (const std::string& id : missing)
                        if (id.rfind(names_[i].name + " ", 0) == 0) redo.push_back(files[i]);
                // The redo is handed in at the first publishing node only.
                publish(redo, *at[0], 30 + 2 * int(redo.size()));
            }
            platform_sleep_ms(1000);
        }
        *why = "the first records did not reach every full node within 300 s; missing:";
        for (const std::string& m : missing) *why += " " + m;
        return false;
    }

    // Running nodes that are neither lazy nor churned; late nodes qualify once they have started.
    // Null when none qualifies.
    Node* random_publisher() {
        std::vector<Node*> c;
        for (auto& n : nodes_)
            if (n->up && !n->lazy && !n->churn) c.push_back(n.get());
        return c.empty() ? nullptr : c[rng() % c.size()];
    }
    // Guarded by rng_mu_ because the publish, churn and main threads draw from the same generator
    // once the load runs.
    uint64_t rng() {
        std::lock_guard<std::mutex> lk(rng_mu_);
        return rng_();
    }

    // Publishes one update per update_every seconds, taking names in turn, and every
    // transfer_every seconds makes a transfer instead.
    void publish_loop() {
        // A quarter of the load, at least 60 s; the first comes half a period in. For 10 minutes:
        // 150 s, first at 75 s, then 225, 375 and 525 s.
        const double transfer_every = std::max(60.0, o_.minutes * 60 / 4);
        double next_transfer = now_s() + transfer_every / 2;
        size_t turn = 0;
        while (!quiet_ && !g_stop) {
            const double t_start = now_s();
            if (now_s() >= next_transfer) {
                next_transfer += transfer_every;
                transfer();
            } else {
                // Names come round in order, so each name's turn repeats every nnames updates.
                NameState& s = names_[turn++ % names_.size()];
                one_update(s, 0);
            }
            // The time spent publishing counts against the pace; when an update took longer than
            // update_every, the next one starts at once.
            const double left = o_.update_every - (now_s() - t_start);
            if (left > 0) platform_sleep_ms(int(left * 1000));
        }
    }

    // One record update of `s`, anchored at a block every node keeps (and,
    // after a transfer, at the transfer's block).
    void one_update(NameState& s, int64_t transfer_height, Node* at = nullptr) {
        // With no publisher given and none available, nothing is published.
        if (!at) at = random_publisher();
        if (!at) return;
        int64_t anchor;
        int64_t served;
        {
            std::lock_guard<std::mutex> lk(world_mu_);
            // The anchor starts at the lower of the world's stable height and the height the
            // publisher was last sampled at.
            anchor = std::min<int64_t>(w_.stable(), at->height);
            served = w_.chain.height;
        }
        // The publisher judges the anchor by its own chain: a block it holds
        // on the served chain's branch (it may not have followed the newest
        // reorganisation yet).
        for (int k = 0; k < 8 && anchor > s.epoch; k++, anchor--) {
            uint8_t held[32];
            Hash256 want{};
            {
                std::lock_guard<std::mutex> lk(world_mu_);
                want = forge_block_hash(w_.chain.blocks[size_t(anchor - 1)]);
            }
            // Walks down at most 8 blocks, stopping above the epoch, until the publisher's own
            // index has the served chain's block at that height. If none matches, the anchor ends
            // 8 blocks lower or at the epoch.
            if (mesh_anchor(at->index_path, uint32_t(anchor), held) && std::memcmp(held, want.data(), 32) == 0) break;
        }
        // Never below the epoch: an operation must be anchored no earlier than the block that gave
        // the name to its current owner.
        anchor = std::max(anchor, s.epoch);
        // A record's next operation needs a newer anchor than its last (at
        // the same anchor the store keeps the one it has): a host whose last
        // operation is anchored here already is left for later.
        std::vector<std::string> hosts;
        // A host whose last operation has this anchor or a newer one is left out: with h0 anchored
        // at 120 and anchor 120, only h1 to h3 remain.
        for (int h = 0; h < kHosts; h++) {
            const std::string host = "h" + std::to_string(h);
            auto it = s.anchored.find(host);
            if (it == s.anchored.end() || it->second < anchor) hosts.push_back(host);
        }
        // Every host is already anchored here; the name waits for a newer anchor.
        if (hosts.empty()) return;
        Update u;
        u.id = int(updates_.size());
        u.name = s.name;
        u.host = hosts[rng() % hosts.size()];
        // Recorded before signing, so the next update of this host needs a newer anchor.
        s.anchored[u.host] = anchor;
        u.value = "198.51." + std::to_string(100 + (u.id / 250) % 100) + "." + std::to_string(1 + u.id % 250);
        // The file is named NAME.ID, which transfer() later turns into the old-operation file
        // name.
        u.file = work_ + "/ops/" + s.name + "." + std::to_string(u.id);
        u.publisher = at->id;
        u.transfer_height = transfer_height;
        // Hot when this name was published fewer than 40 served blocks before.
        u.hot = served - s.last_pub_height < 40;
        std::string why;
        if (!sign(s, u.host, u.value, anchor, u.file, &why)) {
            fault(&pub_faults_, why);
            return;
        }
        // The id under which the stores list this operation, taken from the signed file.
        u.op_id = world_op_id_of(u.file);
        u.t_pub = now_s();
        // Hands the operation to the chosen node and allows the tool to wait up to 60 s.
        const ProgramResult r = publish({u.file}, *at, 60);
        // Measured whatever the tool said: what spread is judged by the stores.
        u.ok = true;
        if (r.status != 0) {
            // What the node said about the name.
            std::string said;
            {
                std::lock_guard<std::mutex> lk(at->mu);
                // Keeps the last standard-error line of the publisher that mentions the name, for
                // the failure note.
                std::istringstream in(at->proc ? at->proc->stderr_text() : "");
                for (std::string l; std::getline(in, l);)
                    if (l.find(s.name) != std::string::npos) said = l;
            }
            fault(&pub_faults_, "node " + std::to_string(at->id) + " (anchor " + std::to_string(anchor) + ", epoch " +
                                    std::to_string(s.epoch) + "): " + tail(r.out + r.err, 300) + " node said: " + said);
        }
        // Computed before the update is published to other threads, while only this thread touches
        // it.
        bound(&u);
        // Makes the next update of this name hot if it comes within 40 blocks.
        s.last_pub_height = served;
        std::lock_guard<std::mutex> lk(up_mu_);
        if (u.ok) {
            auto prev = s.latest.find(u.host);
            if (prev != s.latest.end()) {
                Update& p = updates_[size_t(prev->second)];
                // The earlier update of the same host is marked only if some measured node still
                // lacks it; it then leaves the timing figures.
                if (!complete(p)) p.superseded = true;
                // A superseded operation: the liar's material.
                std::error_code ec;
                // The replaced operation goes to stale/, the directory the liar and the other
                // kinds besides oldop read.
                fs::copy_file(p.file, work_ + "/stale/" + s.name + "." + std::to_string(p.id), ec);
            }
            s.latest[u.host] = u.id;
            s.files.push_back(u.file);
        }
        // Pushed under up_mu_ so that sample() and progress() never see a half-added update.
        updates_.push_back(std::move(u));
    }

    // A name changes hands on the chain; its new owner publishes as soon as
    // the publishing node has indexed the transfer.
    void transfer() {
        // Moves a random name to the next new key in a block of its own, then has the new owner
        // publish once a publisher has indexed that block.
        NameState& s = names_[rng() % names_.size()];
        // Wraps over all keys, so a long run can hand a name to a key used before; a name handed
        // to its own key is skipped.
        const int to = next_new_key_++ % int(keys_.size());
        if (to == s.key) return;
        int64_t height;
        {
            std::lock_guard<std::mutex> lk(world_mu_);
            ForgeTx t;
            // A salt per new key keeps transfer transactions to different keys apart.
            t.salt = 0x7a110000 + uint64_t(to);
            // The current owner's key spends, and the carrier names the new owner's key hash and
            // the name.
            t.spend_key(keys_[size_t(s.key)]).carrier(forge_transfername(keys_[size_t(to)].hash, s.name));
            w_.chain.add_block({t});
            w_.base = w_.chain.height;  // no reorganisation takes the transfer away
            height = w_.chain.height;
            coin_->set_chain(idx_coin_by_name("regtest")->start_hash, 0, w_.chain.blocks);
            served_ = height;
        }
        // Makes the chain thread announce the transfer block on its next 100 ms wake-up rather
        // than at the next block.
        announce_now_ = true;
        transfers_++;
        // The previous owner's operations: the old-operation relay's material.
        for (const std::string& f : s.files) {
            std::error_code ec;
            // Each file of the old owner is copied to old/NAME.EXT, where EXT is the part after
            // the dot: "zn3.first" stays "zn3.first", "zn3.57" stays "zn3.57".
            fs::copy_file(f, work_ + "/old/" + s.name + "." + fs::path(f).extension().string().substr(1), ec);
        }
        s.files.clear();
        s.latest.clear();
        s.anchored.clear();
        // The old owner's first record is no longer expected at the end.
        s.first_valid = false;
        s.key = to;
        // Later anchors of this name may not go below the transfer block.
        s.epoch = height;
        Node* at = random_publisher();
        // Waits up to 60 s for the publisher's sampled height to reach the transfer; the height
        // comes from sample() on the main thread, so it trails by up to half a second.
        const double end = now_s() + 60;
        while (at && at->up && at->height < height && now_s() < end && !quiet_) platform_sleep_ms(100);
        // Passes the transfer height, so ready_at() measures each node from when it indexed the
        // transfer.
        one_update(s, height, at);
    }

    // The pacing bound of an update: for the farthest measured node, the
    // hops on the shortest path from the publisher (fewest hops, then least
    // delay) times the per-hop pacing, plus the round trips on the way.
    void bound(Update* u) {
        // Only edges between non-lazy nodes are used, in both directions, since mesh links carry
        // updates either way.
        const int n = int(nodes_.size());
        std::vector<std::vector<int>> adj(static_cast<size_t>(n));
        for (auto& m : nodes_)
            for (int j : m->dial)
                if (!m->lazy && !nodes_[size_t(j)]->lazy) {
                    adj[size_t(m->id)].push_back(j);
                    adj[size_t(j)].push_back(m->id);
                }
        // 4.1 s per hop, or 13.1 s when the update is hot.
        const double per_hop = kHopPacing + (u->hot ? kHotExtra : 0);
        std::vector<int> hops(size_t(n), -1);
        std::vector<double> cost(size_t(n), 0);
        // Breadth-first from the publisher: every node of one level is taken before the next, so a
        // node's cost is final before it is expanded.
        std::deque<int> q{u->publisher};
        hops[size_t(u->publisher)] = 0;
        while (!q.empty()) {
            const int a = q.front();
            q.pop_front();
            for (int b : adj[size_t(a)]) {
                const double rtt = (nodes_[size_t(a)]->wl.delay_ms + nodes_[size_t(b)]->wl.delay_ms) / 1000;
                // Each hop adds the pacing and 1.5 times the sum of the two links' one-way delays.
                // Delays of 50 and 100 ms give 4.1 + 1.5 * 0.15 = 4.325 s.
                const double c = cost[size_t(a)] + per_hop + 1.5 * rtt;
                if (hops[size_t(b)] < 0) {
                    hops[size_t(b)] = hops[size_t(a)] + 1;
                    cost[size_t(b)] = c;
                    q.push_back(b);
                } else if (hops[size_t(b)] == hops[size_t(a)] + 1) {
                    // Another predecessor on the same shortest level can lower the cost; one on a
                    // longer path cannot.
                    cost[size_t(b)] = std::min(cost[size_t(b)], c);
                }
            }
        }
        // The bound is the largest cost and hop count over the measured nodes reached; unreachable
        // ones are ignored.
        for (auto& m : nodes_)
            if (m->always_up() && hops[size_t(m->id)] >= 0) {
                u->hops = std::max(u->hops, hops[size_t(m->id)]);
                u->bound = std::max(u->bound, cost[size_t(m->id)]);
            }
    }

    // Every measured node holds it.
    bool complete(const Update& u) const {
        // An update is complete only when every measured node has been seen holding it.
        for (auto& m : nodes_)
            if (m->always_up() && !u.held_at.count(m->id)) return false;
        return true;
    }

    // When node `n` could first have taken update `u`: its publication, or
    // for a new owner's update, when the node indexed the transfer.
    double ready_at(const Update& u, const Node& n) const {
        // Ordinary updates count from publication.
        if (u.transfer_height <= 0) return u.t_pub;
        // The first recorded height at or above the transfer: transfer at 300, height 301 first
        // seen at t=500, t_pub 498 gives 500. A node never seen there counts from t_pub.
        auto it = n.height_seen.lower_bound(u.transfer_height);
        return it == n.height_seen.end() ? u.t_pub : std::max(u.t_pub, it->second);
    }

    // ---- churn ------------------------------------------------------------------------------
    void churn_loop() {
        // Starts the late nodes a third of the way in and stops and restarts churned nodes one at
        // a time, in turn. After the load it waits until teardown sets done_, so the nodes it
        // started outlive the load.
        const double dur = o_.minutes * 60;
        std::vector<Node*> churny, late;
        for (auto& n : nodes_) {
            if (n->churn) churny.push_back(n.get());
            if (n->late) late.push_back(n.get());
        }
        // Spreads about two stops per churned node over the load, at least 20 s apart: 600 s and
        // 10 churned nodes give 600 / 21 ≈ 28.6 s.
        const double gap = churny.empty() ? 1e9 : std::max(20.0, dur / double(churny.size() * 2 + 1));
        double next = now_s() + gap;
        // Late nodes join once, all together, with empty data directories.
        const double late_at = now_s() + dur / 3;
        bool kill = false;
        size_t turn = 0;
        while (!quiet_ && !g_stop) {
            platform_sleep_ms(200);
            if (!late.empty() && now_s() >= late_at) {
                for (Node* n : late) {
                    std::string why;
                    if (!start_node(*n, &why)) fault(&crashes_, why);
                    else late_joins_++;
                }
                late.clear();
            }
            if (now_s() < next || churny.empty()) continue;
            next += gap;
            Node* n = churny[turn++ % churny.size()];
            // Stops alternate, starting with SIGKILL, then SIGTERM.
            kill = !kill;
            stop_node(*n, kill ? SIGKILL : SIGTERM);
            (kill ? kills_ : terms_)++;
            // Down for 5 to 15 s; the wait still ends early on interruption.
            const int down_ms = 5000 + int(rng() % 10000);
            for (int t = 0; t < down_ms && !g_stop; t += 100) platform_sleep_ms(100);
            std::string why;
            // A failed restart counts as a crash.
            if (!start_node(*n, &why)) fault(&crashes_, why);
        }
        while (!done_) platform_sleep_ms(100);
    }

    // ---- lazy nodes ---------------------------------------------------------------------------
    // One dig at a node's resolver; the answer's addresses, its status and
    // dig's own query time (-1 when it gave none).
    struct Dig {
        // status is the text after "status: " up to the next comma; a holds the addresses of A
        // answers.
        std::vector<std::string> a;
        std::string status;
        double ms = -1;
    };
    Dig dig(const Node& n, const std::string& q) {
        Dig d;
        const ProgramResult r = run_program(ip_,
                                            {"ip", "netns", "exec", n.ns, "dig", "@127.0.0.1", "-p",
                                             std::to_string(n.dns_port), "+tries=1", "+time=8", q, "A"},
                                            {}, 15000);
        std::istringstream in(r.out);
        bool answer = false;
        for (std::string line; std::getline(in, line);) {
            // From a header such as "status: NOERROR, id: ...", takes "NOERROR".
            if (auto p = line.find("status: "); p != std::string::npos)
                d.status = line.substr(p + 8, line.find(',', p) - p - 8);
            if (auto p = line.find("Query time: "); p != std::string::npos) d.ms = std::atof(line.c_str() + p + 12);
            // Answer lines follow this heading until the next empty line.
            if (line == ";; ANSWER SECTION:") {
                answer = true;
                continue;
            }
            if (line.empty()) answer = false;
            if (answer && !line.empty()) {
                std::istringstream w(line);
                std::vector<std::string> f;
                for (std::string x; w >> x;) f.push_back(x);
                // An answer line reads name, TTL, class, type, value; only A records add their
                // value.
                if (f.size() >= 5 && f[3] == "A") d.a.push_back(f[4]);
            }
        }
        return d;
    }

    // About every 4 s, each running lazy node is asked about the h0 host of its next name, so each
    // name is a first lookup there once.
    void lazy_loop() {
        std::map<int, size_t> next_name;
        while (!quiet_ && !g_stop) {
            for (int t = 0; t < 40 && !quiet_; t++) platform_sleep_ms(100);
            for (auto& n : nodes_) {
                if (!n->lazy || !n->up || quiet_) continue;
                size_t& k = next_name[n->id];
                // A node that has gone through every name is not asked again.
                if (k >= names_.size()) continue;
                const Dig d = dig(*n, "h0." + names_[k++].name + ".tobr");
                std::lock_guard<std::mutex> lk(lazy_mu_);
                // Only a timed NOERROR answer with an address counts; anything else is a failure.
                if (d.ms >= 0 && d.status == "NOERROR" && !d.a.empty()) {
                    lazy_ms_.push_back(d.ms);
                    double rtt = 0;
                    // Sums the node's one-way delay and each dialed peer's, averaged over its
                    // peers; finish() turns the mean into the lookup target.
                    for (int j : n->dial) rtt += n->wl.delay_ms + nodes_[size_t(j)]->wl.delay_ms;
                    lazy_rtt_.push_back(n->dial.empty() ? 0 : rtt / double(n->dial.size()));
                } else {
                    lazy_fail_++;
                }
            }
        }
    }

    // ---- adversaries -----------------------------------------------------------------------
    void start_adversaries() {
        // Lazy and full targets are kept apart because liars aim at lazy nodes first.
        std::vector<std::string> lazy_t, full_t;
        for (auto& n : nodes_) (n->lazy ? lazy_t : full_t).push_back(n->ip + ":" + std::to_string(kChainPort));
        for (int j = 0; j < nadv_; j++) {
            // Kinds cycle in kKinds order, so adversary 5 is a flooder again.
            const std::string kind = kKinds[j % 5];
            // Each adversary runs a minute longer than the load and is stopped explicitly; its
            // seed differs per adversary and follows the run's seed.
            std::vector<std::string> args = {"ip",   "netns", "exec",    adv_ns_[size_t(j)], adv_bin_,
                                             "--kind", kind,  "--names", work_ + "/names",   "--seconds",
                                             std::to_string(int(o_.minutes * 60 + 60)), "--seed",
                                             std::to_string(o_.seed * 100 + uint64_t(j))};
            // The old-operation relay reads the old owners' files; every other kind reads the
            // superseded operations in stale/.
            args.insert(args.end(), {"--ops-dir", work_ + (kind == "oldop" ? "/old" : "/stale")});
            std::vector<std::string> targets;
            // A liar gets every lazy node, then four random full nodes, as every kind does; the
            // random picks may repeat.
            if (kind == "liar") targets = lazy_t;
            for (int t = 0; t < 4 && !full_t.empty(); t++) targets.push_back(full_t[rng() % full_t.size()]);
            // A squatter keeps only its first two targets, which are random full nodes.
            if (kind == "squatter") targets.resize(std::min<size_t>(targets.size(), 2));
            for (const std::string& t : targets) args.insert(args.end(), {"--target", t});
            auto p = std::make_unique<ChildProcess>();
            // An adversary that does not start is left out without a note.
            if (p->start(ip_, args)) adv_.push_back({kind, std::move(p)});
        }
    }

    // SIGTERM, then SIGKILL after 10 s; the line kept is the adversary's last "adversary "
    // summary, or a note with its status.
    void stop_adversaries() {
        for (auto& [kind, p] : adv_) {
            p->signal(SIGTERM);
            int status = -1;
            if (!p->wait(10000, &status)) {
                p->signal(SIGKILL);
                p->wait(5000, &status);
            }
            const std::string err = p->stderr_text();
            const auto at = err.rfind("adversary ");
            adv_lines_.push_back(at == std::string::npos ? kind + ": no summary (status " + std::to_string(status) + ")"
                                                         : err.substr(at, err.find('\n', at) - at));
        }
        adv_.clear();
    }

    // ---- sampling --------------------------------------------------------------------------------
    void open_csv() {
        // Absolute paths, so the printed report and the plot script name the same files wherever
        // they are read from.
        csv_path_ = fs::absolute(o_.out + "/meshnet.csv").string();
        upd_path_ = fs::absolute(o_.out + "/updates.csv").string();
        png_path_ = fs::absolute(o_.out + "/meshnet.png").string();
        csv_.open(csv_path_, std::ios::trunc);
        csv_ << "t,load1,served,nodes_up,rss_mean_mib,rss_max_mib,cpu_pct_mean,mesh_sent_kib_per_node,updates,"
                "updates_everywhere\n";
    }

    // Called every 500 ms: reads every running node's index height and held operations, marks
    // newly held updates, and at most once a second writes a row of meshnet.csv.
    void sample() {
        drain();
        const double t = now_s();
        for (auto& np : nodes_) {
            Node& n = *np;
            if (!n.up) continue;
            const int64_t h = index_height(n.index_path);
            // Records the first time each new height was seen, keeping earlier times since emplace
            // does not overwrite. A jump from 100 to 200 records only 150..200.
            if (h > n.height)
                for (int64_t k = std::max<int64_t>(n.height + 1, h - 50); k <= h; k++) n.height_seen.emplace(k, t);
            n.height = h;
            if (n.lazy) continue;
            std::string err;
            // Lazy nodes are not read: they do not hold every name.
            n.held = world_zone_ids(n.store_path, &err);
        }
        long everywhere = 0;
        {
            std::lock_guard<std::mutex> lk(up_mu_);
            for (Update& u : updates_) {
                if (!u.ok) continue;
                for (auto& np : nodes_) {
                    Node& n = *np;
                    // A node is marked at the first sample in which its store holds "name opid";
                    // later samples keep that time.
                    if (n.lazy || !n.up || u.held_at.count(n.id)) continue;
                    if (n.held.count(u.name + " " + u.op_id)) u.held_at[n.id] = t;
                }
                everywhere += complete(u) ? 1 : 0;
            }
        }
        // Heights and held sets are updated every call; the figures below at most once a second.
        if (t - last_row_ < 1.0) return;
        last_row_ = t;
        int up = 0;
        double rss_sum = 0, rss_max = 0, cpu = 0, sent = 0;
        int measured = 0;
        for (auto& np : nodes_) {
            Node& n = *np;
            if (!n.up) continue;
            up++;
            const long rss = process_rss_kib(n.pid);
            if (rss > 0) {
                rss_sum += double(rss);
                rss_max = std::max(rss_max, double(rss));
                n.rss_max_kib = std::max(n.rss_max_kib, rss);
                n.rss_sum_kib += double(rss);
                n.rss_n++;
            }
            const double c = proc_cpu_s(n.pid);
            // Mean CPU since the current life began, as a percentage of one core; skipped in the
            // first second.
            if (c >= 0 && t - n.started > 1) {
                cpu += c / (t - n.started) * 100;
                n.cpu_s = c;
                measured++;
            }
            // Bytes sent over all lives of the node, so the column grows through restarts.
            sent += mesh_bytes(n).total_sent();
        }
        csv_ << fmt(t - run_t0_, 1) << "," << fmt(load1(), 2) << "," << served_.load() << "," << up << ","
             << fmt(up ? rss_sum / up / 1024 : 0, 1) << "," << fmt(rss_max / 1024, 1) << ","
             << fmt(measured ? cpu / measured : 0, 2) << "," << fmt(up ? sent / up / 1024 : 0, 1) << ","
             << updates_.size() << "," << everywhere << "\n";
        csv_.flush();
        loads_.push_back(load1());
    }

    // ---- the end ---------------------------------------------------------------------------------
    int finish() {
        // Brings every node up, gives the mesh two anti-entropy intervals with no load, judges
        // agreement for up to 180 s more, checks lazy answers, and prints the figures. Returns 1
        // only with --check and a disagreement or crash.
        bool bad = false;
        std::string report;
        auto line = [&](const std::string& s) { report += s + "\n"; };
        const double quiet_t0 = now_s();
        // Every churned node is up for the comparison.
        for (auto& n : nodes_)
            if (!n->up && (n->churn || n->late)) {
                std::string why;
                if (!start_node(*n, &why)) fault(&crashes_, why);
            }
        // Tells every node, restarted ones included, the final height.
        netns_run(coin_ns_, [&] { announce_all(); });
        double sent0 = 0;
        std::map<int, MeshBytes> at_quiet;
        // Counters at the start of the quiet phase; the difference at its end is the idle traffic.
        for (auto& n : nodes_)
            if (n->up) at_quiet[n->id] = mesh_bytes(*n);
        say("quiet phase: publishing, chain growth and adversaries stopped; two anti-entropy intervals");
        // Sampling continues so that updates reaching nodes during the quiet phase still get their
        // times.
        while (!g_stop && now_s() - quiet_t0 < 2 * kAeInterval) {
            sample();
            platform_sleep_ms(500);
        }
        const double idle_s = now_s() - quiet_t0;
        // Per-command idle bytes, summed over the nodes counted at both ends.
        double idle_bytes = 0, idle_cmd[3] = {};
        int idle_n = 0;
        for (auto& n : nodes_)
            if (n->up && at_quiet.count(n->id)) {
                const MeshBytes now = mesh_bytes(*n);
                idle_bytes += now.total_sent() - at_quiet[n->id].total_sent();
                for (int c = 0; c < 3; c++) idle_cmd[c] += now.sent[c] - at_quiet[n->id].sent[c];
                idle_n++;
            }
        (void)sent0;

        // Agreement: the chain and the held operations at every honest full
        // node (waiting a little longer for stragglers, never judged on time).
        std::set<std::string> want;
        // A first record is still expected when its name never changed hands and its h0 host was
        // never updated afterwards.
        for (const std::string& id : first_ids_)
            for (const NameState& s : names_)
                if (s.first_valid && !s.latest.count("h0") && id.rfind(s.name + " ", 0) == 0) want.insert(id);
        // The newest update of each host of every name must be held.
        for (const NameState& s : names_)
            for (const auto& [host, id] : s.latest) want.insert(s.name + " " + updates_[size_t(id)].op_id);
        bool chain_ok = false, zones_ok = false;
        std::string digest0;
        // Up to 180 s more for stragglers; only the outcome is judged, not the time.
        const double end = now_s() + 180;
        std::map<int, std::set<std::string>> held;
        while (!g_stop && now_s() < end) {
            sample();
            chain_ok = true;
            digest0.clear();
            for (auto& n : nodes_) {
                if (n->lazy) continue;
                // Every full node must be up, hold the served tip and give the same index digest
                // as the first one read.
                if (!n->up || !holds_tip(*n)) {
                    chain_ok = false;
                    break;
                }
                std::string err;
                const std::string d = world_index_digest(n->index_path, &err);
                if (!err.empty()) {
                    chain_ok = false;  // an unreadable index agrees with nothing
                    break;
                }
                if (digest0.empty()) digest0 = d;
                if (d != digest0) chain_ok = false;
            }
            zones_ok = true;
            std::set<std::string> ref;
            bool first = true;
            for (auto& n : nodes_) {
                if (n->lazy) continue;
                std::string err;
                // Every full node's held set must equal the first one read and contain every
                // expected id.
                held[n->id] = world_zone_ids(n->store_path, &err);
                if (first) ref = held[n->id], first = false;
                if (held[n->id] != ref) zones_ok = false;
                for (const std::string& w : want)
                    if (!held[n->id].count(w)) zones_ok = false;
            }
            if (chain_ok && zones_ok) break;
            platform_sleep_ms(1000);
        }
        if (!chain_ok) {
            bad = true;
            line("AGREEMENT: the honest full nodes do not all hold the served chain (height " +
                 std::to_string(w_.chain.height) + ") with one state digest:");
            for (auto& n : nodes_) {
                if (n->lazy) continue;
                std::string err;
                const std::string d = world_index_digest(n->index_path, &err);
                line("  node " + std::to_string(n->id) + " height " + std::to_string(index_height(n->index_path)) +
                     " digest " + (err.empty() ? d : "unreadable (" + err + ")"));
            }
        }
        if (!zones_ok) {
            bad = true;
            line("AGREEMENT: held operations differ:");
            int shown = 0;
            for (auto& n : nodes_) {
                if (n->lazy) continue;
                for (const std::string& w : want) {
                    // At most 40 missing entries are listed across all nodes.
                    if (held[n->id].count(w) || shown++ >= 40) continue;
                    std::string what = "a first record";
                    for (const Update& u : updates_)
                        if (w == u.name + " " + u.op_id)
                            what = "update " + std::to_string(u.id) + " published at node " + std::to_string(u.publisher) +
                                   " " + fmt(u.t_pub - run_t0_, 0) + " s into the load" +
                                   (u.transfer_height > 0 ? " by a new owner" : "");
                    line("  node " + std::to_string(n->id) + (n->churn ? " (churned)" : n->late ? " (late)" : "") +
                         " lacks " + w + " (" + what + ")");
                }
            }
        }

        // Lazy nodes answer with the newest value of what they are asked.
        long lazy_checked = 0, lazy_wrong = 0;
        std::string lazy_first_wrong;
        for (auto& n : nodes_) {
            if (!n->lazy || !n->up) continue;
            // About six names, spread evenly: 75 names give a step of 12, names 0, 12, ..., 72.
            for (size_t k = 0; k < names_.size(); k += std::max<size_t>(1, names_.size() / 6)) {
                const NameState& s = names_[k];
                std::string host = "h0", value = "192.0.2.1";
                // The expected answer is the update of the name's first host in the host map, or
                // the first record's value when no update is current.
                if (!s.latest.empty()) {
                    host = s.latest.begin()->first;
                    value = updates_[size_t(s.latest.begin()->second)].value;
                }
                bool right = false;
                Dig d;
                // Up to 12 tries 3 s apart; right means exactly one address, the expected one.
                for (int a = 0; a < 12 && !right && !g_stop; a++) {
                    d = dig(*n, host + "." + s.name + ".tobr");
                    right = d.a.size() == 1 && d.a[0] == value;
                    if (!right) platform_sleep_ms(3000);
                }
                lazy_checked++;
                if (!right) {
                    lazy_wrong++;
                    if (lazy_first_wrong.empty())
                        lazy_first_wrong = "node " + std::to_string(n->id) + " " + host + "." + s.name + ".tobr: " +
                                           d.status + " " + (d.a.empty() ? "(no address)" : d.a[0]) + ", want " + value;
                }
            }
        }
        if (lazy_wrong) bad = true;

        // Misbehaviour reports and bans, by whom against whom.
        std::set<std::string> honest_ips;
        for (auto& n : nodes_) honest_ips.insert(n->ip);
        long hh_mis = 0, hh_ban = 0, adv_mis = 0, adv_ban = 0;
        std::map<std::string, long> hh_reasons;
        for (auto& n : nodes_) {
            std::string err = n->err_before;
            {
                std::lock_guard<std::mutex> lk(n->mu);
                if (n->proc) err += n->proc->stderr_text();
            }
            std::istringstream in(err);
            for (std::string l; std::getline(in, l);) {
                const bool ban = l.rfind("serve: ban ", 0) == 0, mis = l.rfind("serve: misbehave ", 0) == 0;
                if (!ban && !mis) continue;
                // The space found from position 7 is the one after the verb, so the next word is
                // the peer's address; the port after the last colon is cut off.
                const size_t a = l.find(' ', 7) + 1;
                std::string who = l.substr(a, l.find(' ', a) - a);
                who = who.substr(0, who.rfind(':'));
                const bool honest = honest_ips.count(who) > 0;
                if (honest) {
                    (ban ? hh_ban : hh_mis)++;
                    const auto p = l.find('(');
                    // Reports between honest nodes are grouped by the text from the first '(' on.
                    if (p != std::string::npos) hh_reasons[l.substr(p)]++;
                } else {
                    (ban ? adv_ban : adv_mis)++;
                }
            }
            // A sanitizer report in any node's output fails the run under --check.
            if (err.find("AddressSanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos) {
                bad = true;
                line("node " + std::to_string(n->id) + " has a sanitizer report");
            }
        }

        // ---- figures ---------------------------------------------------------------------------
        std::ofstream uc(upd_path_, std::ios::trunc);
        // Superseded updates and updates some measured node never held are counted but leave no
        // row.
        uc << "id,t_pub,name,host,publisher,transfer,hot,hops,bound_s,t50,t90,t99,t100\n";
        std::vector<double> r99, r100, all_t99;
        long measured = 0, within99 = 0, within100 = 0, unheld = 0, superseded = 0, failed_pub = 0;
        for (const Update& u : updates_) {
            if (!u.ok) {
                failed_pub++;
                continue;
            }
            if (u.superseded) {
                superseded++;
                continue;
            }
            std::vector<double> ts;
            bool missing = false;
            for (auto& n : nodes_) {
                if (!n->always_up()) continue;
                // Each node's time counts from when it could first have taken the update, never
                // below zero.
                auto it = u.held_at.find(n->id);
                if (it == u.held_at.end()) missing = true;
                else ts.push_back(std::max(0.0, it->second - ready_at(u, *n)));
            }
            // One measured node lacking the update takes it out of the timing figures.
            if (missing || ts.empty()) {
                unheld++;
                continue;
            }
            measured++;
            const double t50 = pct(ts, 50), t90 = pct(ts, 90), t99 = pct(ts, 99), t100 = pct(ts, 100);
            if (u.bound > 0) {
                r99.push_back(t99 / u.bound);
                r100.push_back(t100 / u.bound);
                // Against the bound: t99 within 1.5 times it, t100 within 3 times.
                within99 += t99 <= 1.5 * u.bound;
                within100 += t100 <= 3 * u.bound;
            }
            all_t99.push_back(t99);
            uc << u.id << "," << fmt(u.t_pub - run_t0_, 1) << "," << u.name << "," << u.host << "," << u.publisher << ","
               << (u.transfer_height > 0) << "," << u.hot << "," << u.hops << "," << fmt(u.bound, 2) << "," << fmt(t50, 2)
               << "," << fmt(t90, 2) << "," << fmt(t99, 2) << "," << fmt(t100, 2) << "\n";
        }
        uc.close();
        csv_.close();
        // The median t99, which summary-t99 stores and a later run can compare against.
        const double med99 = pct(all_t99, 50);

        std::string plot = "not drawn";
        const std::string script = std::string(VANTOR_SOURCE_DIR) + "/scripts/meshnet-plot";
        // The picture is drawn only when gnuplot is present; its absence is reported, not failed.
        if (find_program("gnuplot").empty()) plot = "not drawn: gnuplot is not installed (scripts/install-deps)";
        else {
            const ProgramResult r = run_program(script, {"meshnet-plot", csv_path_, upd_path_, png_path_}, {}, 60000);
            plot = r.status == 0 ? png_path_ : "FAILED: " + tail(r.out + r.err, 400);
        }

        int nfull = 0, nup = 0, nlazy = 0;
        for (auto& n : nodes_) {
            nfull += !n->lazy;
            nup += n->always_up();
            nlazy += n->lazy;
        }
        std::vector<double> rss, cpu;
        for (auto& n : nodes_) {
            if (n->rss_n) rss.push_back(double(n->rss_max_kib) / 1024);
            // Only measured nodes enter the CPU figure; they start once, so the time since their
            // start is their whole life.
            const double life = n->alive_s + (n->up ? now_s() - n->started : 0);
            if (n->always_up() && life > 0 && n->cpu_s > 0) cpu.push_back(n->cpu_s / (now_s() - n->started) * 100);
        }
        double lazy_target = 0;
        for (double r : lazy_rtt_) lazy_target += r;
        // Target: twice the mean delay sum of the timed lazy nodes plus 50 ms.
        lazy_target = lazy_rtt_.empty() ? 0 : 2 * lazy_target / double(lazy_rtt_.size()) + 50;

        // "-" when the value is NaN or the target is not positive, so empty figures print no
        // ratio.
        auto ratio = [](double v, double target) { return std::isnan(v) || target <= 0 ? std::string("-") : fmt(v / target, 2); };
        std::printf("meshnet: %d nodes (%d full, %d measured throughout, %d lazy, %d churned, %d late), %d adversaries, "
                    "%.1f min of load, seed %llu, %s build\n",
                    int(nodes_.size()), nfull, nup, nlazy, churn_count(), late_count(), nadv_, o_.minutes,
                    static_cast<unsigned long long>(o_.seed), kSanitized ? "sanitizer" : "release");
        // The mean and the maximum of the one-minute load over the rows of meshnet.csv.
        std::printf("machine: %ld cores, load average over the run: mean %.2f, max %.2f\n", sysconf(_SC_NPROCESSORS_ONLN),
                    loads_.empty() ? 0.0 : std::accumulate(loads_.begin(), loads_.end(), 0.0) / double(loads_.size()),
                    loads_.empty() ? 0.0 : *std::max_element(loads_.begin(), loads_.end()));
        std::printf("wire: %ld frames, %lld bytes, %ld lost (1 %% per link), %ld dropped by full queues\n", wire_.frames.load(),
                    wire_.bytes.load(), wire_.lost.load(), wire_.overflow.load());
        std::printf("chain: height %lld, %ld steps, %ld reorganisations, %ld transfers of zone names\n",
                    static_cast<long long>(w_.chain.height), steps_.load(), reorgs_.load(), transfers_.load());
        std::printf("churn: %ld SIGKILL, %ld SIGTERM, %ld late empty joins\n", kills_.load(), terms_.load(), late_joins_.load());
        std::printf("updates: %zu published (%ld failed to publish), %ld measured, %ld superseded before held "
                    "everywhere, %ld not held by every measured node before the quiet phase\n",
                    updates_.size(), failed_pub, measured, superseded, unheld);
        std::printf("update spread: t99/bound median %s (target <= 1.5, ratio %s), max %s; within 1.5x: %ld of %ld\n",
                    fmt(pct(r99, 50), 2).c_str(), ratio(pct(r99, 50), 1.5).c_str(), fmt(pct(r99, 100), 2).c_str(),
                    within99, measured);
        std::printf("update spread: t100/bound median %s (target <= 3, ratio %s), max %s; within 3x: %ld of %ld\n",
                    fmt(pct(r100, 50), 2).c_str(), ratio(pct(r100, 50), 3).c_str(), fmt(pct(r100, 100), 2).c_str(),
                    within100, measured);
        // The t100 median here is taken over complete updates that were not superseded, as the
        // longest time any measured node needed.
        std::printf("update times (s): median t99 %s, t100 median %s; bound median %s\n", fmt(med99, 2).c_str(),
                    fmt(pct([&] {
                            std::vector<double> v;
                            for (const Update& u : updates_)
                                if (u.ok && complete(u) && !u.superseded) {
                                    double m = 0;
                                    for (auto& [id, t] : u.held_at)
                                        if (nodes_[size_t(id)]->always_up()) m = std::max(m, t - ready_at(u, *nodes_[size_t(id)]));
                                    v.push_back(m);
                                }
                            return v;
                        }(), 50), 2).c_str(),
                    fmt(pct([&] {
                            std::vector<double> v;
                            for (const Update& u : updates_) v.push_back(u.bound);
                            return v;
                        }(), 50), 2).c_str());
        // The baseline file's first number is the median t99 of a run without adversaries, as
        // summary-t99 writes it.
        if (!o_.baseline.empty()) {
            std::ifstream b(o_.baseline);
            double base = NAN;
            b >> base;
            std::printf("with adversaries against the baseline run: median t99 %s s against %s s, %s x (target <= 1.2, "
                        "ratio %s)\n",
                        fmt(med99, 2).c_str(), fmt(base, 2).c_str(), fmt(med99 / base, 2).c_str(),
                        ratio(med99 / base, 1.2).c_str());
        }
        {
            // Written every run, so any run can serve as another's baseline.
            std::ofstream s(o_.out + "/summary-t99");
            s << fmt(med99, 3) << "\n";
        }
        // Mesh bytes, from the nodes' own counters.
        MeshBytes all;
        for (auto& n : nodes_) all.add(mesh_bytes(*n));
        const double total_sent = all.total_sent();
        const bool have_counters = all.any;
        if (have_counters && measured > 0) {
            // The least an update costs: one inventory entry per link and the
            // name's held data once per node (with its request).
            std::set<std::pair<int, int>> edges;
            // Each dial edge counts once, whichever end dialed.
            for (auto& n : nodes_)
                for (int j : n->dial) edges.insert({std::min(n->id, j), std::max(n->id, j)});
            const long links = long(edges.size());
            double op = 0;
            for (const Update& u : updates_) {
                std::error_code ec;
                const auto size = fs::file_size(u.file, ec);
                op += ec ? 0.0 : double(size);
            }
            op = updates_.empty() ? 0 : op / double(updates_.size());
            // The bytes of one inventory entry, counted once per link for the minimum.
            const double entry = 1 + 4 + 32;
            const double per_name = double(kHosts) * op + 40;  // a name's held data, roughly its records
            // Per node: the links' entries plus each full node's held data with its request and
            // reply overheads, divided by the full nodes. 300 links, 90 full nodes and 200-byte
            // operations give (300 * 37 + 90 * (840 + 54)) / 90 ≈ 1017 bytes.
            const double minimum = (double(links) * entry + double(nfull) * (per_name + 24 + 24 + 6)) / double(nfull);
            // Everything sent in the run, divided by all nodes and all updates.
            const double per = total_sent / double(nodes_.size()) / double(updates_.size());
            std::printf("mesh bytes: %.0f sent per node per update (all traffic of the run), minimum %.0f (target <= 1.5x, "
                        "ratio %s)\n",
                        per, minimum, ratio(per / minimum, 1.5).c_str());
            const double per_upd = double(nodes_.size()) * double(updates_.size());
            std::printf("mesh bytes by command, sent per node per update: hvzinv %.0f, hvzget %.0f, hvzdat %.0f\n",
                        all.sent[0] / per_upd, all.sent[1] / per_upd, all.sent[2] / per_upd);
            // Node-minutes of the quiet phase: 90 nodes over 2 minutes give 180.
            const double per_min = idle_n ? double(idle_n) * (idle_s / 60) : 1;
            std::printf("idle mesh: %.0f bytes sent per node per minute in the quiet phase (hvzinv %.0f, hvzget %.0f, "
                        "hvzdat %.0f; target: no operation data)\n",
                        idle_bytes / per_min, idle_cmd[0] / per_min, idle_cmd[1] / per_min, idle_cmd[2] / per_min);
        } else {
            std::printf("mesh bytes: not measured (the nodes wrote no 'dnsnet: bytes sent' lines)\n");
        }
        std::printf("lazy first lookups: %zu, median %s ms, p99 %s ms, failed %ld; target median <= 2 round trips + 50 ms "
                    "= %s ms (ratio %s)\n",
                    lazy_ms_.size(), fmt(pct(lazy_ms_, 50), 0).c_str(), fmt(pct(lazy_ms_, 99), 0).c_str(), lazy_fail_,
                    fmt(lazy_target, 0).c_str(), ratio(pct(lazy_ms_, 50), lazy_target).c_str());
        // "saturated" when the highest one-minute load reached the number of online cores.
        std::printf("per node: resident memory max %s MiB, median of maxima %s MiB (target <= 64, ratio %s); CPU mean "
                    "%s %% of a core, max %s %% (target <= 2, ratio %s; the machine was %s)\n",
                    fmt(pct(rss, 100), 1).c_str(), fmt(pct(rss, 50), 1).c_str(), ratio(pct(rss, 100), 64).c_str(),
                    fmt(cpu.empty() ? NAN : std::accumulate(cpu.begin(), cpu.end(), 0.0) / double(cpu.size()), 2).c_str(),
                    fmt(pct(cpu, 100), 2).c_str(),
                    ratio(cpu.empty() ? NAN : std::accumulate(cpu.begin(), cpu.end(), 0.0) / double(cpu.size()), 2).c_str(),
                    !loads_.empty() && *std::max_element(loads_.begin(), loads_.end()) >= double(sysconf(_SC_NPROCESSORS_ONLN))
                        ? "saturated"
                        : "not saturated");
        std::printf("honest against honest: %ld misbehaviour reports, %ld bans (target 0)", hh_mis, hh_ban);
        for (const auto& [r, c] : hh_reasons) std::printf("; %ld %s", c, r.c_str());
        std::printf("\nagainst adversaries: %ld misbehaviour reports, %ld bans\n", adv_mis, adv_ban);
        for (const std::string& a : adv_lines_) std::printf("  %s\n", a.c_str());
        std::printf("agreement after the quiet phase: chain %s, held operations %s (%zu expected at every honest full node)\n",
                    chain_ok ? "same tip and state digest everywhere" : "DIFFERS",
                    zones_ok ? "the same everywhere" : "DIFFER", want.size());
        std::printf("lazy answers after the quiet phase: %ld checked, %ld wrong%s%s\n", lazy_checked, lazy_wrong,
                    lazy_first_wrong.empty() ? "" : "; first: ", lazy_first_wrong.c_str());
        std::printf("data: %s, %s\npicture: %s\n", csv_path_.c_str(), upd_path_.c_str(), plot.c_str());
        for (const std::string& f : pub_faults_) std::printf("publication failure: %s\n", f.c_str());
        for (const std::string& f : crashes_) {
            std::printf("failure: %s\n", f.c_str());
            bad = true;
        }
        for (const std::string& f : end_faults_) std::printf("note: %s\n", f.c_str());
        std::fputs(report.c_str(), stdout);
        if (bad) std::fputs(stderr_tails().c_str(), stderr);
        // Without --check the exit status is 0 even with disagreements; they are only printed.
        const bool fail = o_.check && bad;
        std::printf("meshnet: %s\n", fail ? "FAILED" : bad ? "finished with disagreements (see above)" : "passed");
        std::fflush(stdout);
        return fail ? 1 : 0;
    }

    // Guarded by fault_mu_ because the publish, churn and main threads all add failures.
    void fault(std::vector<std::string>* list, const std::string& f) {
        std::lock_guard<std::mutex> lk(fault_mu_);
        list->push_back(f);
    }

    // Counted from the roles plan() gave, not from the options.
    int churn_count() const {
        int c = 0;
        for (auto& n : nodes_) c += n->churn;
        return c;
    }
    int late_count() const {
        int c = 0;
        for (auto& n : nodes_) c += n->late;
        return c;
    }

    Opts o_;
    // Paths of the three binaries, the ip tool, and the names of the bed's namespaces.
    std::string work_, node_bin_, zone_bin_, adv_bin_, ip_, tag_, hub_, coin_ns_;
    std::mt19937_64 rng_;
    std::mutex rng_mu_;
    int nadv_ = 0;
    std::vector<std::unique_ptr<Node>> nodes_;
    // made_ns_ in making order, which teardown reverses; adv_ns_ and adv_ip_ by adversary index.
    std::vector<std::string> made_ns_, adv_ns_, adv_ip_;
    std::vector<ForgeKey> keys_;
    int next_new_key_ = 0;
    std::vector<NameState> names_;
    std::set<std::string> first_ids_;
    Wire wire_;
    std::unique_ptr<FakePeer> coin_;
    ChainWorld w_;
    std::mutex world_mu_;
    // The served height, read without world_mu_ by the progress and csv lines.
    std::atomic<int64_t> served_{0};
    // quiet_ ends the load loops, announce_now_ asks the chain thread for an announcement, done_
    // releases the churn thread.
    std::atomic<bool> quiet_{false}, announce_now_{false}, done_{false};
    std::thread churner_;
    std::vector<std::thread> threads_;
    std::vector<std::pair<std::string, std::unique_ptr<ChildProcess>>> adv_;
    std::vector<std::string> adv_lines_;
    std::mutex up_mu_;
    // A deque, so references to earlier updates stay valid as later ones are appended.
    std::deque<Update> updates_;
    std::mutex lazy_mu_;
    std::vector<double> lazy_ms_, lazy_rtt_;
    long lazy_fail_ = 0;
    std::mutex fault_mu_;
    std::vector<std::string> crashes_, pub_faults_, end_faults_;
    std::atomic<long> steps_{0}, reorgs_{0}, transfers_{0}, kills_{0}, terms_{0}, late_joins_{0};
    std::vector<double> loads_;
    double t0_ = 0, run_t0_ = 0, last_row_ = 0;
    std::string csv_path_, upd_path_, png_path_;
    std::ofstream csv_;
    std::mutex print_mu_;
};

// Exit status 2 for a bad command line.
int usage() {
    std::fprintf(stderr,
                 "usage: vantor-meshnet [--nodes N] [--minutes M] [--seed N] [--adversaries N] [--churn N] [--late N] "
                 "[--lazy N] [--update-every S] [--block-every S] [--out DIR] [--bin-dir DIR] [--baseline FILE] "
                 "[--check]\n");
    return 2;
}

}  // namespace

// Reads the options, each but --check followed by a value, then runs the bed in a fresh scratch
// directory.
int main(int argc, char** argv) {
    Opts o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // The only option without a value.
        if (a == "--check") {
            o.check = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        const double d = std::atof(v.c_str());
        // At least 3 nodes, at least 0.5 s between updates and at least 1 s between blocks.
        if (a == "--nodes") o.nodes = std::max(3, int(d));
        else if (a == "--minutes") o.minutes = d;
        else if (a == "--seed") o.seed = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--adversaries") o.adversaries = int(d);
        else if (a == "--churn") o.churn = int(d);
        else if (a == "--late") o.late = int(d);
        else if (a == "--lazy") o.lazy = int(d);
        else if (a == "--update-every") o.update_every = std::max(0.5, d);
        else if (a == "--block-every") o.block_every = std::max(1.0, d);
        else if (a == "--out") o.out = v;
        else if (a == "--bin-dir") o.bin_dir = v;
        else if (a == "--baseline") o.baseline = v;
        else return usage();
    }
    // More than 240 nodes are refused before anything is made.
    if (o.nodes > 240) {
        std::fprintf(stderr, "vantor-meshnet: at most 240 nodes\n");
        return 2;
    }
    // An interrupted run still stops every process and namespace it made.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // The work directory for keys, operation files and the name list; failure to make it ends the
    // run.
    ScratchDir dir("vantor_meshnet_run");
    if (dir.path.empty()) {
        std::fprintf(stderr, "meshnet: cannot make a scratch directory\n");
        return 1;
    }
    // The exit status is the bed's: 0, 1, or 77 when skipped.
    MeshNetBed bed(o, dir.path);
    return bed.run();
}
