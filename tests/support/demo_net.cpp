/*
 * Stages a demo of three nodes on a forged regtest chain and echoes each step as a shell
 * transcript through print_. Later steps rely on state left by earlier ones: make_chain sets the
 * key files, tip_ and peer_; start_nodes needs peer_ and tip_; publish needs the origins and the
 * nodes; the query steps use the nodes' ports. screenshot stops node1, so it comes after every
 * step that uses nodes_[0]. The check methods compare the recorded DemoCommand output with
 * expected fragments. Most steps return an empty string on success and a message otherwise.
 */
#include "support/demo_net.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "chain/coins.h"
#include "platform/platform.h"
#include "support/forge.h"

namespace {

// Reads the whole file as bytes; the result is empty when the file cannot be opened.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Not a JSON parser: it finds the first "key": and reads the number after it, the 3 covering the
// two quotes and the colon. For {"height":17} and key height it gives 17; a missing key gives -1
// and a non-numeric value gives 0.
long long json_ll(const std::string& line, const std::string& key) {
    const auto p = line.find("\"" + key + "\":");
    if (p == std::string::npos) return -1;
    return std::atoll(line.c_str() + p + key.size() + 3);
}

// The nodes follow the forged chain. The fake peer hangs up once a pass is
// done, so the namespace counts as synced on the offline basis: after a
// grace period shorter than the default 15 s, to keep the demo brisk.
const char* const kNodeEnv[2] = {"VANTOR_NODE_CHAIN=regtest", "VANTOR_NODE_SYNC_GRACE_S=5"};

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Arguments as a shell would need them.
std::string shell_word(const std::string& a) {
    // Plain words pass through unchanged; anything else, the empty string included, is put in
    // single quotes with each ' written as '\'', e.g. carol's becomes 'carol'\''s'.
    if (!a.empty() && a.find_first_of(" \t\"'*?&;|<>()$\\") == std::string::npos) return a;
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// At most `max` lines of a long output (an HTML page).
std::string head_lines(const std::string& text, size_t max) {
    std::istringstream in(text);
    std::string out, line;
    size_t n = 0, total = 0;
    while (std::getline(in, line)) {
        if (n < max) {
            out += line + "\n";
            n++;
        }
        total++;
    }
    if (total > max) out += "[... " + std::to_string(total - max) + " more lines]\n";
    return out;
}

// Writes the 32-byte secret as one line of hex; false when the write or the 0600 chmod fails.
bool write_secret(const std::string& path, const ForgeKey& k) {
    std::ofstream f(path);
    f << forge_to_hex(ForgeBytes(k.secret, k.secret + 32)) << "\n";
    f.close();
    return f && ::chmod(path.c_str(), 0600) == 0;
}

}  // namespace

// print may be empty; say then prints nothing.
DemoNet::DemoNet(std::string bin_dir, std::string work_dir, std::string shots_dir,
                 std::function<void(const std::string&)> print)
    : bin_(std::move(bin_dir)), work_(std::move(work_dir)), shots_(std::move(shots_dir)), print_(std::move(print)) {}

// Nodes are stopped before the peer they sync from and before the origins.
DemoNet::~DemoNet() {
    for (DemoNode& n : nodes_) stop_node(n);
    if (peer_) peer_->stop();
    good_.stop();
    other_.stop();
}

void DemoNet::say(const std::string& text) const {
    if (print_) print_(text);
}

// Echoes the command as a transcript line, runs it, and echoes at most 40 lines of its output;
// c.out keeps all of it.
DemoCommand DemoNet::run(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, int timeout_ms) {
    DemoCommand c;
    // Only assignments are echoed; bare names in env do not appear in the line.
    for (const std::string& e : env)
        if (e.find('=') != std::string::npos) c.line += e + " ";
    // The echoed command starts from args[0], not from the program path that is actually run.
    for (size_t i = 0; i < args.size(); i++) c.line += (i ? " " : "") + shell_word(args[i]);
    say("$ " + c.line);
    const ProgramResult r = run_program(program, args, env, timeout_ms);
    // -1 stands for a command that did not finish within timeout_ms.
    c.status = r.finished ? r.status : -1;
    // stdout and then stderr, each appended whole, not interleaved by time.
    c.out = r.out + r.err;
    // Whole seconds only, e.g. 90000 ms prints as 90 s.
    if (!r.finished) c.out += "(did not finish in " + std::to_string(timeout_ms / 1000) + " s)\n";
    say(head_lines(c.out, 40) + (c.status == 0 ? "" : "[exit status " + std::to_string(c.status) + "]\n"));
    return c;
}

// Writes three owner keys, forges the chain and starts a fake peer that serves it; tip_ ends as
// the final height.
std::string DemoNet::make_chain() {
    const ForgeKey alice = forge_key(1), bob = forge_key(2), carol = forge_key(3);
    alice_ = work_ + "/alice.sec";
    bob_ = work_ + "/bob.sec";
    carol_ = work_ + "/carol.sec";
    if (!write_secret(alice_, alice) || !write_secret(bob_, bob) || !write_secret(carol_, carol))
        return "cannot write the key files in " + work_;

    // Recent block times: leases are judged by the wall clock.
    ForgeChain c = ForgeChain::regtest();
    // Starting six hours back with one block a minute keeps every block time in the past and still
    // recent.
    c.time = static_cast<uint32_t>(std::time(nullptr) - 6 * 3600);
    c.spacing = 60;
    c.add_empty(12);   // chain time comes from the previous 11 blocks
    struct Claim {
        const ForgeKey* key;
        const char* name;
        Hash256 secret;
    } claims[] = {{&alice, "shop", Hash256{1}}, {&bob, "cafe", Hash256{2}}, {&carol, "deli", Hash256{3}}};
    std::vector<ForgeTx> commits, reveals;
    for (const Claim& cl : claims) {
        ForgeTx commit, reveal;
        commit.spend_key(*cl.key).carrier(forge_commit(forge_commitment(cl.secret, cl.name, cl.key->hash)));
        reveal.spend_key(*cl.key).carrier(forge_claim(cl.secret, cl.name), 10);
        commits.push_back(commit);
        reveals.push_back(reveal);
    }
    c.add_block(commits);
    // Taken before add_block, so it is the height of the reveal block.
    const int64_t claimed_at = c.height + 1;
    c.add_block(reveals);
    c.add_empty(2);
    // Bob and Carol swap their names in one transaction both sign.
    ForgeTx trade;
    // Both spend_key calls put inputs of bob and carol in the same transaction, so both keys sign
    // it.
    trade.spend_key(bob).spend_key(carol).carrier(forge_trade(0, 1, "cafe", "deli"));
    c.add_block({trade});
    // Height of the trade block itself, since no block follows it yet.
    const int64_t traded_at = c.height;
    c.add_empty(3);
    tip_ = c.height;

    const CoinProfile* regtest = idx_coin_by_name("regtest");
    // The peer uses regtest's network magic and serves the forged blocks after the regtest start
    // hash.
    peer_ = std::make_unique<FakePeer>(regtest->magic);
    if (!peer_->listening()) return "the fake coin peer cannot listen";
    peer_->set_chain(regtest->start_hash, 0, c.blocks);
    say("A regtest chain of " + std::to_string(tip_) + " blocks, made by the chain forge:\n"
        "  height " + std::to_string(claimed_at) + ": alice claims shop, bob claims cafe, carol claims deli\n"
        "  height " + std::to_string(traded_at) + ": bob and carol trade cafe for deli (one transaction, both sign)\n"
        "The fake coin peer serves it on " + peer_->addr() + ".\n"
        "Owner keys: " + alice_ + ", " + bob_ + ", " + carol_ + "\n");
    return "";
}

// A missing namespace is not an error: the reason goes to *skip and the return value stays empty,
// so the caller can skip. When good_ fails, other_ is not tried.
std::string DemoNet::start_origins(std::string* skip) {
    std::string why;
    if (!good_.start(&why) || !other_.start(&why)) {
        *skip = "no network namespace for the origins (" + why + ")";
        return "";
    }
    say("Two nginx origins in network namespaces of their own:\n"
        "  " + good_.origin_addr + ":443  the shop's site, key spki-sha256 " + good_.spki_hex + "\n"
        "  " + other_.origin_addr + ":443  another server, key spki-sha256 " + other_.spki_hex + "\n");
    return "";
}

std::string DemoNet::wait_synced(DemoNode& n) {
    // Up to 120 s per node; the 1 s read timeout lets the deadline be checked even while the node
    // is silent.
    const int64_t end = platform_mono_ms() + 120000;
    std::string line;
    while (platform_mono_ms() < end) {
        if (!n.proc->read_line(&line, 1000) || !contains(line, "\"event\":\"status\"")) continue;
        n.last_status = line;
        // The tip height and namespace_synced must appear in the same status line; any other
        // status line is kept only for the error report.
        if (json_ll(line, "height") == tip_ && contains(line, "\"namespace_synced\":true")) return "";
    }
    return n.name + " did not reach height " + std::to_string(tip_) + " with its namespace synced; last status: " +
           n.last_status + "\nstderr:\n" + n.proc->stderr_text();
}

// node1 dials nobody, node2 is lazy and node3 passes hosts through with --zell-api; each later
// node names node1's port in its config. All three are started and their ready lines read before
// any of them is checked for sync.
std::string DemoNet::start_nodes() {
    const std::string node_bin = bin_ + "/vantor-node";
    const auto follow = [&](DemoNode& n) {
        const std::string e = wait_synced(n);
        if (e.empty()) say(n.name + " followed the chain to height " + std::to_string(tip_) + ":\n" + n.last_status + "\n");
        return e;
    };
    for (int i = 1; i <= 3; i++) {
        DemoNode n;
        n.name = "node" + std::to_string(i);
        n.data = work_ + "/" + n.name;
        n.passthrough = i == 3;
        n.lazy = i == 2;
        // 0 means no free port was found.
        n.chain_port = unused_loopback_port();
        if (n.chain_port == 0) return "no free loopback port for " + n.name;
        // node2 and node3 dial node1. A lazy node announces nothing, so
        // node3 learns the records from node1, not through node2. A node
        // reads its mesh peers from this file at start.
        const std::string conf = n.data + "/tbk/dns-tbk.conf";
        if (platform_mkdir_p((n.data + "/tbk").c_str(), 0755) != 0) return "cannot make " + n.data + "/tbk";
        {
            std::ofstream f(conf, std::ios::trunc);
            f << "# demo mesh: the neighbour this node dials\n";
            // nodes_.front() is node1, which is already stored because the nodes start in order.
            if (i > 1) f << "peer=127.0.0.1:" << nodes_.front().chain_port << "\n";
            if (!f) return "cannot write " + conf;
        }
        if (i > 1) say("$ echo peer=127.0.0.1:" + std::to_string(nodes_.front().chain_port) + " > " + conf);
        // The chain port is fixed so that node1's can be written into the others' configs; the
        // DNS, proxy and PAC ports come from the ready line instead.
        std::vector<std::string> args = {"vantor-node", "--data",          n.data,        "--only",
                                         "tbk",         "--stdio",         "--ephemeral-ports", "--listen-port",
                                         std::to_string(n.chain_port), "--seeds", peer_->addr()};
        if (n.passthrough) args.push_back("--zell-api");
        // The lazy node holds only the names it is asked about, fetched from
        // its peers on the first lookup (parked up to 4 s meanwhile).
        if (n.lazy) args.insert(args.end(), {"--lazy", "--lazy-wait-ms", "4000"});
        std::string line;
        for (size_t k = 0; k < args.size(); k++) line += (k ? " " : "") + shell_word(args[k]);
        say("$ " + std::string(kNodeEnv[0]) + " " + kNodeEnv[1] + " " + line + " &");
        n.proc = std::make_unique<ChildProcess>();
        if (!n.proc->start(node_bin, args, {kNodeEnv[0], kNodeEnv[1], "VANTOR_NODE_LAZY", "ORBALT_DNS_PEER",
                                            "ORBALT_DNS_LISTEN", "ORBALT_DNS_PORT", "ORBALT_DNS_TEST"}))
            return "cannot start " + node_bin;
        std::string out;
        // Each read waits up to 30 s; a timeout or end of output ends the loop without a ready
        // line, and the pac check below reports it.
        while (n.proc->read_line(&out, 30000))
            if (contains(out, "\"event\":\"ready\"")) {
                n.dns = static_cast<int>(json_ll(out, "dns"));
                n.proxy = static_cast<int>(json_ll(out, "proxy"));
                n.pac = static_cast<int>(json_ll(out, "pac"));
                say(out);
                break;
            }
        // Stored before the check so the destructor stops the process even when its start failed.
        nodes_.push_back(std::move(n));
        if (nodes_.back().pac <= 0) return "no ready line from " + nodes_.back().name + ":\n" + nodes_.back().proc->stderr_text();
    }
    // The nodes met while all were at height 0 and each caught up in one
    // jump nobody announced: what each knows of the tip is what its own pass
    // caught up to.
    for (DemoNode& n : nodes_) {
        const std::string e = follow(n);
        if (!e.empty()) return e;
    }
    return "";
}

// Signs five operations against node1's index, publishes them all to node1, waits until the mesh
// brings them to node3, and finally expects bob's record for cafe to be refused.
std::string DemoNet::publish() {
    const std::string zone = bin_ + "/tools/vantor-zone";
    const std::string idx = nodes_[0].data + "/tbk/tbk.db";
    // key points at the owner's key file; put is what gets appended to the put command.
    struct Rec {
        const std::string* key;
        std::vector<std::string> put;
    } recs[] = {
        {&alice_, {"shop", "A", good_.origin_addr}},
        {&alice_, {"_443._tcp.shop", "TLSA", "3", "1", "1", good_.spki_hex}},
        {&alice_, {"bad.shop", "A", other_.origin_addr}},
        {&alice_, {"_443._tcp.bad.shop", "TLSA", "3", "1", "1", good_.spki_hex}},
        // After the trade cafe is carol's.
        {&carol_, {"www.cafe", "TXT", "cafe is carol's now"}},
    };
    say("The owners sign their records with vantor-zone, anchored to the chain's tip.\n"
        "The bad.shop host pins the shop's key but points at the other server.\n");
    for (const Rec& r : recs) {
        // Numbered by how many operations already exist, op0 to op4 on a first call.
        const std::string file = work_ + "/op" + std::to_string(ops_.size()) + ".op";
        std::vector<std::string> args = {"vantor-zone", "put", *r.key};
        args.insert(args.end(), r.put.begin(), r.put.end());
        args.insert(args.end(), {"--db", idx, "-o", file});
        const DemoCommand c = run(zone, args);
        if (c.status != 0) return "vantor-zone put failed:\n" + c.out;
        ops_.push_back(file);
    }
    const std::string node1 = "127.0.0.1:" + std::to_string(nodes_[0].chain_port);
    say("Alice and carol hand their operations to node1 over its chain port, the way nodes pass them to each other:\n");
    std::vector<std::string> args = {"vantor-zone", "publish"};
    args.insert(args.end(), ops_.begin(), ops_.end());
    // --wait 60 runs inside a 90 s timeout for the whole command.
    args.insert(args.end(), {"--node", node1, "--chain", "regtest", "--wait", "60"});
    const DemoCommand pub = run(zone, args, {}, 90000);
    if (pub.status != 0) return "vantor-zone publish failed at node1:\n" + pub.out;

    // The mesh carries them on to node3; each node judges ownership by its
    // own index before it keeps anything. The lazy node2 fetches a name
    // only when it is asked about it (the digs below).
    say("The mesh carries them from node1 to node3; node2 is lazy and holds nothing yet:\n");
    for (size_t i = 1; i < nodes_.size(); i++) {
        // The lazy node holds nothing until it is asked, so its store is only shown, not waited
        // for.
        if (nodes_[i].lazy) {
            run(zone, {"vantor-zone", "show", nodes_[i].data + "/tbk/dns-tbk.db", "shop"});
            continue;
        }
        const std::string store = nodes_[i].data + "/tbk/dns-tbk.db";
        const int64_t end = platform_mono_ms() + 120000;
        bool all = false;
        // Polls every 500 ms for up to 120 s, until the store shows the last record of each
        // owner's batch: _443._tcp.bad under shop and www under cafe.
        while (!all && platform_mono_ms() < end) {
            const ProgramResult shop = run_program(zone, {"vantor-zone", "show", store, "shop"}, {}, 10000);
            const ProgramResult cafe = run_program(zone, {"vantor-zone", "show", store, "cafe"}, {}, 10000);
            all = shop.finished && shop.status == 0 && contains(shop.out, "_443._tcp.bad") && cafe.finished &&
                  cafe.status == 0 && contains(cafe.out, "www");
            if (!all) platform_sleep_ms(500);
        }
        // Shown once more through run so that the transcript, and any error, carry the final
        // state.
        const DemoCommand shown = run(zone, {"vantor-zone", "show", store, "shop"});
        if (!all) return nodes_[i].name + " did not receive the operations through the mesh:\n" + shown.out +
                         "\nstderr:\n" + nodes_[i].proc->stderr_text();
    }
    say("Bob no longer owns cafe, so node1 refuses his record:\n");
    const std::string bobs = work_ + "/bob-cafe.op";
    const DemoCommand put = run(zone, {"vantor-zone", "put", bob_, "cafe", "A", "192.0.2.66", "--db", idx, "-o", bobs});
    if (put.status != 0) return "vantor-zone put (bob) failed:\n" + put.out;
    const DemoCommand refused =
        run(zone, {"vantor-zone", "publish", bobs, "--node", node1, "--chain", "regtest", "--wait", "30"}, {}, 60000);
    // Inverted: a zero exit would mean node1 took a record signed by a key that no longer owns
    // cafe.
    if (refused.status == 0) return "bob's record for cafe was taken by node1:\n" + refused.out;
    return "";
}

// Returns twelve answers in order, four per node, the layout check_digs expects; each query gets
// one try with a 6 s wait, longer than node2's 4 s lazy wait.
std::vector<DemoCommand> DemoNet::dig_everywhere() {
    std::vector<DemoCommand> out;
    const std::string dig = find_program("dig");
    for (const DemoNode& n : nodes_) {
        say(n.name + (n.passthrough ? " (passthrough gateway: hosts keep their own address)" : " (hosts with a pin go to the local gateway)") +
            (n.lazy ? ", lazy: the first question about a name waits while it is fetched from node1" : "") + ":\n");
        for (const std::vector<std::string>& q : std::vector<std::vector<std::string>>{
                 {"shop.tobr", "A"}, {"_443._tcp.shop.tobr", "TLSA"}, {"bad.shop.tobr", "A"}, {"www.cafe.tobr", "TXT"}}) {
            // node2's only peer answers it at most once per 2 s: its second
            // name is held there and answered within the resolver's wait.
            out.push_back(run(dig, {"dig", "@127.0.0.1", "-p", std::to_string(n.dns), "+noall", "+answer", "+tries=1",
                                    "+time=6", q[0], q[1]}));
        }
    }
    return out;
}

// Queries nodes_[2], node3, the only node started with --zell-api, on its PAC port; the four paths
// follow the order check_json expects.
std::vector<DemoCommand> DemoNet::json_interface() {
    std::vector<DemoCommand> out;
    const std::string curl = find_program("curl");
    const DemoNode& n = nodes_[2];
    say(n.name + " runs with --zell-api: its front door answers a JSON interface about names and pins:\n");
    for (const char* path : {"/vt/tlsa?host=shop.tobr", "/vt/name?n=cafe", "/vt/name?n=deli", "/vt/names?limit=10"})
        out.push_back(run(curl, {"curl", "-sS", "--max-time", "20", "http://127.0.0.1:" + std::to_string(n.pac) + path},
                          no_proxy_env()));
    return out;
}

// curl uses node1's PAC port as its HTTP proxy and trusts the root certificate from node1's data
// directory, so this must run while node1 is still up, before screenshot stops it.
DemoCommand DemoNet::refusal_through_front_door() {
    const DemoNode& n = nodes_[0];
    say("The wrong key, through " + n.name + "'s PAC front door with curl (the gateway explains its refusal):\n");
    return run(find_program("curl"),
               {"curl", "-sS", "-i", "--max-time", "30", "--proxy", "http://127.0.0.1:" + std::to_string(n.pac), "--cacert",
                n.data + "/tbk/orbalt-root-tobr.crt", "https://bad.shop.tobr/"},
               no_proxy_env(), 40000);
}

// Closes stdin and waits up to 15 s, then sends SIGKILL and waits up to 5 s more; resetting proc
// makes any later call return at once.
void DemoNet::stop_node(DemoNode& n) {
    if (!n.proc) return;
    n.proc->close_stdin();
    int status = -1;
    if (!n.proc->wait(15000, &status)) {
        n.proc->signal(SIGKILL);
        n.proc->wait(5000, &status);
    }
    n.proc.reset();
}

DemoCommand DemoNet::screenshot(const std::string& url, const std::string& file, std::string* dom) {
    DemoNode& n = nodes_[0];
    if (n.proc) {
        say("node1 stops and hands its data directory to the launcher:\n");
        stop_node(n);
    }
    DemoCommand c;
    // The directory is keyed by the URL's hash modulo 100000, so different URLs usually get
    // separate directories and a repeated URL reuses one.
    const std::string bdir = work_ + "/browser-" + std::to_string(std::hash<std::string>{}(url) % 100000);
    std::filesystem::create_directories(bdir);
    // A local, so its namespace, forwarders and watcher all end when this call returns.
    ConfinedBrowser browser;
    std::string why;
    if (!browser.prepare(bdir, &why)) {
        c.out = why;
        return c;
    }
    std::vector<std::string> env = no_proxy_env();
    env.insert(env.end(), {kNodeEnv[0], kNodeEnv[1]});
    say("(--browser: Chromium confined to a network namespace whose only way out is the node's front door)");
    c = run(bin_ + "/vantor",
            {"vantor", "--data", n.data, "--coin", "tbk", "--ephemeral-ports", "--seeds", peer_->addr(), "--browser",
             browser.wrapper(), "--headless", "--allow-root-browser", "--screenshot", url, file},
            env, 180000);
    check_node_logs(n.data);
    // The DOM is read even when the launcher failed.
    if (dom) *dom = browser.dom();
    // On failure, up to 3000 bytes of the browser's stderr and the namespace failure reason are
    // appended.
    if (c.status != 0) c.out += "\nbrowser log:\n" + slurp(bdir + "/browser.err").substr(0, 3000) + browser.failure();
    return c;
}

namespace {

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Reports the command, its status and up to 2000 characters of its output.
std::string wrong(const DemoCommand& c, const std::string& missing) {
    return c.line + ": exit status " + std::to_string(c.status) + ", expected " + missing + " in:\n" + c.out.substr(0, 2000) + "\n";
}

}  // namespace

// Four questions at each of the three nodes, in that order: the shop's
// address (the gateway's, or the origin's at the passthrough node3), its
// pin, the other origin's host and cafe's TXT record.
std::string DemoNet::check_digs(const std::vector<DemoCommand>& digs) const {
    if (digs.size() != 12) return "expected 12 dig answers, got " + std::to_string(digs.size()) + "\n";
    std::string bad;
    for (size_t i = 0; i < digs.size(); i++) {
        // Answers 8 to 11 come from node3, the passthrough node.
        const bool passthrough = i >= 8;
        std::string want;
        switch (i % 4) {
            case 0: want = "IN\tA\t" + (passthrough ? good_.origin_addr : std::string("127.0.0.1")); break;
            case 1: want = "IN\tTLSA\t3 1 1 "; break;
            case 2: want = "IN\tA\t" + (passthrough ? other_.origin_addr : std::string("127.0.0.1")); break;
            default: want = "\"cafe is carol's now\""; break;
        }
        if (digs[i].status != 0 || !has(digs[i].out, want)) bad += wrong(digs[i], want);
    }
    return bad;
}

// The shop's address and pin, cafe traded to carol (forge key 3), deli to
// bob (key 2), and carol's three names.
std::string DemoNet::check_json(const std::vector<DemoCommand>& api) const {
    if (api.size() != 4) return "expected 4 JSON answers, got " + std::to_string(api.size()) + "\n";
    // owner(k) gives the hex of forge key k's hash in the form the JSON shows it.
    const auto owner = [](int key) {
        const Hash160 h = forge_key(key).hash;
        return "\"owner\":\"" + forge_to_hex(ForgeBytes(h.begin(), h.end())) + "\"";
    };
    // Each entry lists fragments that must all appear in the answer at the same index.
    const std::vector<std::vector<std::string>> want = {
        {"\"status\":\"ok\"", "\"addr\":\"" + good_.origin_addr + "\"", "\"data\":\"" + good_.spki_hex + "\""},
        {owner(3)},
        {owner(2)},
        {"\"count\":3"}};
    std::string bad;
    for (size_t i = 0; i < api.size(); i++)
        for (const std::string& w : want[i])
            if (api[i].status != 0 || !has(api[i].out, w)) bad += wrong(api[i], w);
    return bad;
}

// Only the text is checked; curl -i puts the response's status line into the output.
std::string DemoNet::check_refusal(const DemoCommand& refusal) const {
    const std::string want = "502 Origin key does not match its published pin";
    return has(refusal.out, want) ? "" : wrong(refusal, want);
}
