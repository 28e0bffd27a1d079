// vantor-torture: kills a real node at random moments and proves that every
// restart comes back to exactly what a node that never crashed would hold.
//
// One regtest node follows a forged chain served by the fake peer. Every
// trial changes the served chain (new blocks with name operations, or a
// reorganisation of depth 1 to 50), starts the node, sometimes hands it a
// zone operation with the owner's tool, and kills it with SIGKILL after a
// random delay: during start-up, during a sync pass (block connection,
// projection, checkpoints), during zone admission, or by the connection's
// own crash hook at a chosen height. Then the node is started again, and
// once it has caught up it must hold:
//   - the registry tables (names, commits, muts, epochs, blocks, raw blocks)
//     and state digest of a from-scratch fold of the same chain;
//   - every zone operation the tool saw acknowledged, and after the ones cut
//     short are handed in again, exactly the operations published (op_ids
//     per name);
//   - an index and serve store that `vantor-indexer check` finds no error in.
// One trial in ten also runs on a disk that fills up or fails after a random
// number of writes (the preloaded fault shim); the restart is on a sound disk.
// Node-local rows (peers, peer height, checkpoints) are not compared.
//
// Prints "trials N crashes N disagreements N failures N" last; exits 0 only
// when there were no disagreements and no failures (a node that did not
// start or catch up is a failure). Failing data directories are kept.
//
// Usage: vantor-torture [--trials N] [--jobs N] [--seed N] [--check-every N]
//                       [--bin-dir DIR] [--keep] [--quiet]
// --jobs N runs N worlds side by side (seeds seed .. seed+N-1) and shares
// the trials out among them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain/coins.h"
#include "dns/zone_op.h"
#include "indexer/index_db.h"
#include "platform/platform.h"
#include "registry/digest.h"
#include "registry/registry.h"
#include "support/fake_peer.h"
#include "support/forge.h"
#include "support/chain_world.h"
#include "support/forge_index.h"
#include "support/mesh_net.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

// The running node of each job, for the interrupt handler: an interrupted
// run leaves no node behind.
constexpr int kMaxJobs = 16;
std::atomic<long> g_node_pid[kMaxJobs];

void on_interrupt(int sig) {
    for (std::atomic<long>& p : g_node_pid) {
        const long pid = p.load();
        if (pid > 0) ::kill(pid_t(pid), SIGKILL);
    }
    ::_exit(128 + sig);
}

struct Opts {
    long trials = 3000;
    uint64_t seed = 1;
    long check_every = 1;
    long jobs = 1;
    std::string bin_dir = VANTOR_BIN_DIR;
    bool keep = false;
    bool quiet = false;
};

struct Tally {
    long trials = 0, crashes = 0, hook_exits = 0, disagreements = 0, failures = 0, reorgs = 0,
         published = 0, acked = 0, checks = 0, disk_faults = 0, disk_exits = 0;
    // What the last check compared, so a run shows it compared something.
    long names = 0, zone_held = 0;

    void add(const Tally& o) {
        trials += o.trials, crashes += o.crashes, hook_exits += o.hook_exits, disagreements += o.disagreements;
        failures += o.failures, reorgs += o.reorgs, published += o.published, acked += o.acked, checks += o.checks;
        disk_faults += o.disk_faults, disk_exits += o.disk_exits, names += o.names, zone_held += o.zone_held;
    }
};

constexpr int kZoneNames = 4;
constexpr int kHostsPerName = 6;
constexpr int kCatchUpMs = 300000;

// ---- zone operations -------------------------------------------------------------

struct ZoneEntry {
    std::string name, file, id;
    int64_t anchor = 0;
    bool acked = false;
};

// ---- the harness ---------------------------------------------------------------------

class Torture {
public:
    // Job `job` of the run: its own world (seed + job), node and peer, and
    // `trials` of the run's trials.
    Torture(const Opts& o, const std::string& work, int job, long trials)
        : o_(o), work_(work), job_(job), trials_(trials), peer_(idx_coin_by_name("regtest")->magic) {
        node_bin_ = o.bin_dir + "/vantor-node";
        zone_bin_ = o.bin_dir + "/tools/vantor-zone";
        indexer_bin_ = o.bin_dir + "/vantor-indexer";
        data_ = work_ + "/node";
        coin_dir_ = data_ + "/tbk";
        index_ = coin_dir_ + "/tbk.db";
        serve_ = coin_dir_ + "/serve-regtest.db";  // named after the chain followed
        store_ = coin_dir_ + "/dns-tbk.db";
        port_ = world_stable_port();
        w_.rng.seed(o.seed + uint64_t(job));
        std::vector<MeshOwner> owners;
        for (int i = 0; i < kZoneNames; i++) {
            owners.push_back({"zone" + std::to_string(i), forge_key(500 + i)});
            std::ofstream s(work_ + "/zone" + std::to_string(i) + ".sec");
            s << forge_to_hex(ForgeBytes(owners.back().key.secret, owners.back().key.secret + 32)) << "\n";
            s.close();
            ::chmod((work_ + "/zone" + std::to_string(i) + ".sec").c_str(), 0600);
        }
        w_.chain = mesh_chain(owners);
        w_.chain.spacing = 1;  // thousands of trials stay well before the wall clock
        w_.base = w_.chain.height;
        w_.max_depth = 50;
        w_.reorg_one_in = 3;
        for (int i = 0; i < 12; i++) w_.keys.push_back(forge_key(600 + i));
        for (int i = 0; i < 10; i++) w_.names.push_back("t" + std::to_string(i));
        peer_.set_concurrent(true);
        serve_chain();
    }

    bool ready() const {
        for (const std::string& p : {node_bin_, zone_bin_, indexer_bin_})
            if (access(p.c_str(), X_OK) != 0) {
                std::fprintf(stderr, "torture: %s is not built\n", p.c_str());
                return false;
            }
        // Without the shim the disk-fault trials would run on a sound disk
        // and prove nothing.
        if (access(VANTOR_DISKFAULT_SHIM, R_OK) != 0) {
            std::fprintf(stderr, "torture: the disk-fault shim %s is not built\n", VANTOR_DISKFAULT_SHIM);
            return false;
        }
        return true;
    }

    void run() {
        for (long t = 1; t <= trials_; t++) {
            tally_.trials++;
            trial(t);
            if (t % o_.check_every == 0 || t == trials_) check(t);
            if (!o_.quiet && t % 10 == 0) print_tally(stderr, ("progress " + label()).c_str());
        }
    }

    const Tally& tally() const { return tally_; }
    std::string label() const { return "job " + std::to_string(job_ + 1); }
    void print_tally(FILE* f, const char* what) const {
        std::fprintf(f,
                     "%s: trials %ld crashes %ld disagreements %ld failures %ld (hook exits %ld, "
                     "reorganisations %ld, disk faults %ld (%ld node exits), zone ops %ld published / %ld "
                     "acknowledged, checks %ld; at the last "
                     "check: chain height %lld, %ld names, %ld zone ops held)\n",
                     what, tally_.trials, tally_.crashes, tally_.disagreements, tally_.failures, tally_.hook_exits,
                     tally_.reorgs, tally_.disk_faults, tally_.disk_exits, tally_.published, tally_.acked, tally_.checks,
                     static_cast<long long>(w_.chain.height), tally_.names, tally_.zone_held);
    }

private:
    void serve_chain() { peer_.set_chain(idx_coin_by_name("regtest")->start_hash, 0, w_.chain.blocks); }

    bool start_node(const std::vector<std::string>& extra_env = {}) {
        node_ = std::make_unique<ChildProcess>();
        std::vector<std::string> env = {"VANTOR_NODE_CHAIN=regtest", "VANTOR_NODE_LAZY", "VANTOR_NODE_IBD_BATCH",
                                        "ORBALT_DNS_PEER", "ORBALT_DNS_LISTEN", "ORBALT_DNS_PORT", "ORBALT_DNS_TEST",
                                        "IDX_TEST_CRASH_AT"};
        // The disk under the node can fill up on demand (see disk_fault_).
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.insert(env.end(), {"LD_PRELOAD=" VANTOR_DISKFAULT_SHIM, "VANTOR_DISKFAULT_DIR=" + data_,
                               "VANTOR_DISKFAULT_CTL=" + fault_ctl(),
                               std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"});
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        const bool ok = node_->start(node_bin_,
                                     {"vantor-node", "--data", data_, "--only", "tbk", "--stdio", "--ephemeral-ports",
                                      "--listen-port", std::to_string(port_), "--seeds", peer_.addr()},
                                     env);
        g_node_pid[job_] = ok ? node_->pid() : -1;
        return ok;
    }

    // SIGKILL; counts a crash when the node was still running.
    std::string fault_ctl() const { return work_ + "/disk-fault"; }

    // `ended`: the node was already waited for and ended with `status`. A
    // node may end by itself only by the crash hook (137, in a trial that set
    // it) or, on a failing disk, with one of its documented statuses (0 after
    // a teardown, 1 when a service could not start); anything else (a
    // sanitizer's exit, a signal) is a failure, and so is a sanitizer report.
    void kill_node(bool ended = false, int status = -1) {
        if (!node_) return;
        if (ended || node_->wait(0, &status)) {
            if (status == 137 && hook_) tally_.hook_exits++;
            else if (disk_fault_ && (status == 0 || status == 1)) tally_.disk_exits++;
            else note_failure("node ended by itself with status " + std::to_string(status));
        } else {
            node_->signal(SIGKILL);
            node_->wait(10000, &status);
            tally_.crashes++;
        }
        const std::string report = sanitizer_report(node_->stderr_text());
        if (!report.empty()) note_failure("sanitizer report from the node:\n" + report);
        last_stderr_ = node_->stderr_text();
        g_node_pid[job_] = -1;
        node_.reset();
    }

    void note_failure(const std::string& why) {
        tally_.failures++;
        std::fprintf(stderr, "torture: FAILURE in %s: %s\n", label().c_str(), why.c_str());
        if (node_) {
            std::fprintf(stderr, "---- node stderr (tail)\n%s\n", tail(node_->stderr_text()).c_str());
            // Where a stuck node is stuck, when a debugger is at hand.
            const std::string gdb = find_program("gdb");
            if (!gdb.empty()) {
                const ProgramResult r = run_program(
                    gdb, {"gdb", "-p", std::to_string(node_->pid()), "-batch", "-ex", "thread apply all bt 15"}, {},
                    60000);
                std::fprintf(stderr, "---- node threads\n%s\n", r.out.c_str());
            }
        }
        keep_ = true;
    }

    static std::string tail(const std::string& s) { return s.size() > 3000 ? s.substr(s.size() - 3000) : s; }

    // Builds the next zone operation (put or del of one host of one name,
    // anchored to a block no reorganisation removes); empty when every host
    // picked already carries an operation at that anchor.
    ZoneEntry* next_zone_op() {
        const int64_t anchor = w_.stable();
        const int n = w_.pick(kZoneNames), host = w_.pick(kHostsPerName);
        ZoneEntry& e = zones_[{n, host}];
        if (e.anchor >= anchor) return nullptr;
        const std::string name = "zone" + std::to_string(n);
        const std::string file = work_ + "/ops/" + name + "-" + std::to_string(host) + "-" + std::to_string(anchor);
        const ForgeBytes& blk = w_.chain.blocks[size_t(anchor - 1)];
        const Hash256 h = forge_block_hash(blk);
        const std::string anchor_arg = std::to_string(anchor) + ":" + idx_db_hex(h.data(), 32);
        const std::string hostname = "h" + std::to_string(host) + "." + name;
        std::vector<std::string> args = {"vantor-zone"};
        if (w_.pick(4) == 0) args.insert(args.end(), {"del", work_ + "/" + name + ".sec", hostname, "A"});
        else
            args.insert(args.end(), {"put", work_ + "/" + name + ".sec", hostname, "A",
                                     "192.0.2." + std::to_string(1 + w_.pick(250))});
        args.insert(args.end(), {"--anchor", anchor_arg, "-o", file});
        const ProgramResult r = run_program(zone_bin_, args);
        if (r.status != 0) {
            note_failure("vantor-zone could not build an operation: " + r.err);
            return nullptr;
        }
        const std::string id = world_op_id_of(file);
        if (id.empty()) {
            note_failure("the zone tool wrote an operation that does not parse");
            return nullptr;
        }
        e = ZoneEntry{name, file, id, anchor, false};
        return &e;
    }

    ProgramResult publish(const std::string& file, int wait_s) {
        return run_program(zone_bin_,
                           {"vantor-zone", "publish", file, "--node", "127.0.0.1:" + std::to_string(port_), "--chain",
                            "regtest", "--wait", std::to_string(wait_s)},
                           {"VANTOR_NODE_CHAIN"}, (wait_s + 30) * 1000);
    }

    void trial(long t) {
        const int depth = w_.step();
        if (depth) tally_.reorgs++;
        serve_chain();

        // One trial in eight ends by the connection's own hook right after a
        // block is saved; the rest by SIGKILL after a random delay.
        std::vector<std::string> env;
        const int64_t fork = w_.chain.height - std::max(depth, 1);
        const bool hook = w_.pick(8) == 0;
        hook_ = hook;
        // One trial in ten runs on a disk that fills up (or fails) after a
        // random number of writes: whatever the node did then must not show
        // once it restarts on a sound disk.
        disk_fault_ = !hook && w_.pick(10) == 0;
        if (disk_fault_) {
            tally_.disk_faults++;
            std::ofstream(fault_ctl()) << (w_.pick(2) ? "ENOSPC " : "EIO ") << w_.pick(600) << "\n";
        }
        if (hook) env.push_back("IDX_TEST_CRASH_AT=" + std::to_string(fork + 1 + w_.pick(int(w_.chain.height - fork))));
        if (!start_node(env)) {
            note_failure("cannot start " + node_bin_);
            return;
        }
        // Kill moments: anywhere in the first seconds (services starting),
        // while a zone operation is admitted, or shortly after the sync pass
        // connected to the peer (block connection, projection, checkpoint).
        const int mode = hook ? -1 : w_.pick(5);
        if (mode != 0 && !wait_ready()) {
            if (node_) {
                note_failure("trial " + std::to_string(t) + ": no ready line");
                kill_node();
            }
            std::remove(fault_ctl().c_str());
            disk_fault_ = false;
            hook_ = false;
            return;
        }
        std::thread pub;
        std::atomic<bool> acked{false};
        if (mode == 4 || w_.pick(3) == 0)
            if (ZoneEntry* z = next_zone_op()) {
                tally_.published++;
                pub = std::thread([this, z, &acked] { acked = publish(z->file, 15).status == 0; });
                zone_pending_ = z;
            }
        bool ended = false;
        int status = -1;
        if (mode == -1) {
            ended = node_->wait(30000, &status);
        } else if (mode == 0) {
            platform_sleep_ms(w_.pick(4500));
        } else if (mode == 4) {
            platform_sleep_ms(w_.pick(1500));
        } else {
            node_->wait_stderr("connected " + peer_.addr(), 15000);
            platform_sleep_ms(w_.pick(mode == 1 ? 40 : 400));
        }
        kill_node(ended, status);
        std::remove(fault_ctl().c_str());
        disk_fault_ = false;
        hook_ = false;
        if (pub.joinable()) pub.join();
        if (zone_pending_) {
            zone_pending_->acked = acked.load();
            if (zone_pending_->acked) tally_.acked++;
            zone_pending_ = nullptr;
        }
    }

    bool wait_ready() {
        std::string line;
        const int64_t end = platform_mono_ms() + 180000;  // a loaded machine starts slowly
        while (platform_mono_ms() < end) {
            if (node_->read_line(&line, 1000)) {
                if (line.find("\"event\":\"ready\"") != std::string::npos) return true;
                continue;
            }
            int status;
            if (node_->wait(0, &status)) {  // ended before it was ready: say how
                kill_node(true, status);
                return false;
            }
        }
        return false;
    }

    // Starts the node, waits until it holds the served chain, and compares.
    void check(long t) {
        tally_.checks++;
        if (!start_node()) {
            note_failure("cannot start " + node_bin_);
            return;
        }
        // The index may already be at the tip (the killed run got there), so
        // the restarted node must first say it is ready: only then is what it
        // holds and serves its own doing.
        // The restart runs on a sound disk without the crash hook: ending
        // before its ready line, with any status, is a failure.
        if (!wait_ready()) {
            if (node_) {
                note_failure("trial " + std::to_string(t) + ": no ready line after the restart");
                kill_node();
            }
            return;
        }
        const std::string want_tip = idx_db_hex(w_.chain.tip.data(), 32);
        const int64_t end = platform_mono_ms() + kCatchUpMs;
        bool caught_up = false;
        std::string line;
        while (platform_mono_ms() < end) {
            while (node_->read_line(&line, 1)) {
            }
            int status;
            if (node_->wait(0, &status)) break;
            if (caught_up_now(want_tip)) {
                caught_up = true;
                break;
            }
            platform_sleep_ms(100);
        }
        if (!caught_up) {
            note_failure("trial " + std::to_string(t) + ": node did not reach height " +
                         std::to_string(w_.chain.height));
            kill_node();
            return;
        }
        std::string bad;
        // The registry against a fold of the same chain from nothing.
        const std::string ref = work_ + "/ref.db";
        for (const char* sfx : {"", "-wal", "-shm"}) std::remove((ref + sfx).c_str());
        const std::string err = forge_fold_into_index(ref, w_.chain);
        if (!err.empty()) {
            note_failure("reference fold: " + err);
        } else {
            std::string ea, eb, eda, edb;
            const std::string a = world_dump_index(index_, &ea), b = world_dump_index(ref, &eb);
            tally_.names = world_dump_names(a);
            const std::string da = world_index_digest(index_, &eda), db = world_index_digest(ref, &edb);
            if (!(ea + eb + eda + edb).empty()) bad += "cannot read the index or the fold:\n" + ea + eb + eda + edb + "\n";
            else {
                if (a != b) bad += "registry tables differ from a fold of the chain:\n" + world_first_difference(a, b) + "\n";
                if (da != db) bad += "state digest " + da + " != fold " + db + "\n";
            }
        }
        const ProgramResult chk = run_program(indexer_bin_, {"vantor-indexer", "check", index_, serve_}, {}, 120000);
        if (chk.status != 0) bad += "vantor-indexer check: status " + std::to_string(chk.status) + "\n" + chk.out + chk.err;

        // Zone operations: first everything acknowledged, then (after the
        // ones cut short are handed in again) exactly what was published.
        std::string zerr;
        std::set<std::string> held = world_zone_ids(store_, &zerr);
        if (!zerr.empty() && !zones_.empty()) bad += zerr + "\n";
        for (auto& [k, e] : zones_)
            if (e.acked && !held.count(e.name + " " + e.id))
                bad += "acknowledged zone operation lost: " + e.name + " " + e.id + "\n";
        for (auto& [k, e] : zones_) {
            if (e.acked) continue;
            const ProgramResult r = publish(e.file, 30);
            if (r.status != 0) bad += "zone operation " + e.id + " not admitted when handed in again: " + r.err + "\n";
            else e.acked = true;
        }
        held = world_zone_ids(store_, &zerr);
        tally_.zone_held = long(held.size());
        std::set<std::string> want;
        for (auto& [k, e] : zones_) want.insert(e.name + " " + e.id);
        if (held != want) {
            bad += "zone operations held differ from those published:\n";
            for (const std::string& s : held)
                if (!want.count(s)) bad += "  extra " + s + "\n";
            for (const std::string& s : want)
                if (!held.count(s)) bad += "  missing " + s + "\n";
        }

        // A fresh operation the node acknowledges now must survive every
        // later crash.
        if (bad.empty())
            if (ZoneEntry* z = next_zone_op()) {
                tally_.published++;
                const ProgramResult r = publish(z->file, 30);
                if (r.status != 0) bad += "zone operation " + z->id + " not admitted by a caught-up node: " + r.err + "\n";
                else {
                    z->acked = true;
                    tally_.acked++;
                }
            }

        if (!bad.empty()) {
            tally_.disagreements++;
            keep_ = true;
            std::fprintf(stderr, "torture: DISAGREEMENT after trial %ld of %s (seed %llu):\n%s", t, label().c_str(),
                         static_cast<unsigned long long>(o_.seed + uint64_t(job_)), bad.c_str());
            std::fprintf(stderr, "---- stderr of the crashed run (tail)\n%s\n", tail(last_stderr_).c_str());
            std::fprintf(stderr, "---- stderr of the restarted node (tail)\n%s\n", tail(node_->stderr_text()).c_str());
            const std::string keep = work_ + "/disagreement-" + std::to_string(t);
            std::error_code ec;
            fs::copy(coin_dir_, keep, fs::copy_options::recursive, ec);
            std::fprintf(stderr, "torture: data kept in %s\n", keep.c_str());
        }
        kill_node();
    }

    bool caught_up_now(const std::string& want_tip) {
        IndexDbPtr db = idx_db_open_ro(index_);
        if (!db) return false;
        int64_t h = -1;
        Hash256 tip{};
        if (!idx_db_load_sync(db.get(), &h, &tip)) return false;
        return h == w_.chain.height && idx_db_hex(tip.data(), 32) == want_tip && idx_db_projected_height(db.get()) == h;
    }

    Opts o_;
    std::string work_;
    int job_ = 0;
    long trials_ = 0;
    std::string data_, coin_dir_, index_, serve_, store_;
    std::string node_bin_, zone_bin_, indexer_bin_;
    uint16_t port_ = 0;
    FakePeer peer_;
    ChainWorld w_;
    std::unique_ptr<ChildProcess> node_;
    std::string last_stderr_;
    std::map<std::pair<int, int>, ZoneEntry> zones_;
    ZoneEntry* zone_pending_ = nullptr;
    bool disk_fault_ = false;
    bool hook_ = false;  // this trial set the connection's crash hook
    Tally tally_;

public:
    bool keep_ = false;
};

bool number(const char* s, long* out) {
    char* end = nullptr;
    *out = std::strtol(s, &end, 10);
    return end && end != s && *end == '\0' && *out > 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: vantor-torture [--trials N] [--jobs N] [--seed N] [--check-every N] [--bin-dir DIR] "
                 "[--keep] [--quiet]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Opts o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        long v = 0;
        if (a == "--keep") o.keep = true;
        else if (a == "--quiet") o.quiet = true;
        else if (a == "--bin-dir" && i + 1 < argc) o.bin_dir = argv[++i];
        else if ((a == "--trials" || a == "--seed" || a == "--check-every" || a == "--jobs") && i + 1 < argc &&
                 number(argv[++i], &v)) {
            if (a == "--trials") o.trials = v;
            else if (a == "--seed") o.seed = uint64_t(v);
            else if (a == "--jobs") o.jobs = std::min<long>(v, kMaxJobs);
            else o.check_every = v;
        } else return usage();
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    // Each job is a world of its own (scratch directory, fake peer, node);
    // the trials are shared out and the tallies summed. A node mostly waits
    // (start-up, catching up, the kill's delay), so jobs overlap well.
    const int jobs = int(std::min<long>(o.jobs, o.trials));
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<std::unique_ptr<Torture>> worlds;
    for (int k = 0; k < jobs; k++) {
        dirs.push_back(std::make_unique<ScratchDir>("vantor_torture"));
        const std::string& path = dirs.back()->path;
        if (path.empty()) {
            std::fprintf(stderr, "torture: cannot make a scratch directory\n");
            return 1;
        }
        fs::create_directories(path + "/ops");
        fs::create_directories(path + "/node/tbk");
        // The node dials only the fake peer: no mesh neighbours.
        { std::ofstream(path + "/node/tbk/dns-tbk.conf") << "# torture: no mesh neighbours\n"; }
        worlds.push_back(std::make_unique<Torture>(o, path, k, o.trials / jobs + (k < o.trials % jobs ? 1 : 0)));
        if (!worlds.back()->ready()) return 1;
    }
    std::fprintf(stderr, "torture: %ld trials in %d job%s, seed %llu, node %s/vantor-node\n", o.trials, jobs,
                 jobs == 1 ? "" : "s", static_cast<unsigned long long>(o.seed), o.bin_dir.c_str());
    {
        std::vector<std::thread> threads;
        for (auto& w : worlds) threads.emplace_back([&w] { w->run(); });
        for (std::thread& t : threads) t.join();
    }
    Tally sum;
    bool keep = o.keep;
    for (int k = 0; k < jobs; k++) {
        sum.add(worlds[size_t(k)]->tally());
        if (jobs > 1) worlds[size_t(k)]->print_tally(stdout, ("torture " + worlds[size_t(k)]->label()).c_str());
        keep = keep || worlds[size_t(k)]->keep_;
    }
    std::printf("torture: trials %ld crashes %ld disagreements %ld failures %ld (hook exits %ld, reorganisations %ld, "
                "disk faults %ld (%ld node exits), zone ops %ld published / %ld acknowledged, checks %ld)\n",
                sum.trials, sum.crashes, sum.disagreements, sum.failures, sum.hook_exits, sum.reorgs, sum.disk_faults,
                sum.disk_exits, sum.published, sum.acked, sum.checks);
    std::fflush(stdout);
    worlds.clear();  // every fake peer stops before its directory goes
    if (keep) {
        // Keep the evidence: move it out of the scratch directories.
        for (auto& d : dirs) {
            const std::string kept = "/tmp/vantor_torture_kept_" + std::to_string(::getpid()) + "_" +
                                     std::to_string(&d - &dirs[0] + 1);
            std::error_code ec;
            fs::rename(d->path, kept, ec);
            if (!ec) {
                fs::create_directories(d->path, ec);
                std::fprintf(stderr, "torture: work directory kept in %s\n", kept.c_str());
            }
        }
    }
    // Every node's standard error was scanned as it went.
    if (child_sanitizer_reports() > 0) {
        std::printf("torture: %d sanitizer report(s) from the nodes\n", child_sanitizer_reports());
        return 1;
    }
    return (sum.disagreements == 0 && sum.failures == 0) ? 0 : 1;
}
