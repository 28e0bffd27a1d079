/*
 * Builds and drives a mesh of real node processes for the multi-process tests. mesh_chain forges a
 * regtest chain in which each owner commits to and then claims its name, and a MeshNet serves that
 * chain from one FakePeer to every node. Each node gets its own scratch directory, configuration
 * file and chain port at construction; start or start_dialing writes the peer list, launches the
 * process and reads its ready line for the DNS, PAC and proxy ports. Tests then poll index heights
 * through mesh_wait, which calls drain between checks so the nodes' stdout pipes never fill, and
 * query zones with mesh_dig.
 */
#include "support/mesh_net.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "chain/coins.h"
#include "dns/chain_view.h"
#include "indexer/index_db.h"
#include "platform/platform.h"

namespace {

const CoinProfile* regtest() { return idx_coin_by_name("regtest"); }

// Reads "key":N from a JSON line; -1 when absent.
int json_int(const std::string& line, const std::string& key) {
    const auto p = line.find("\"" + key + "\":");
    if (p == std::string::npos) return -1;
    // Skips the two quotes and the colon around the key: for `{"event":"ready","dns":5353}` and
    // key "dns" it parses from the 5 of 5353. atoi stops at the next comma or brace.
    return std::atoi(line.c_str() + p + key.size() + 3);
}

// Turns each run of whitespace into one space and drops leading and trailing whitespace, so "a.
// 3600\tIN A" becomes "a. 3600 IN A".
std::string squeeze(const std::string& line) {
    std::istringstream in(line);
    std::string w, out;
    while (in >> w) out += (out.empty() ? "" : " ") + w;
    return out;
}

}  // namespace

int64_t mesh_now_ms() { return platform_mono_ms(); }
void mesh_sleep_ms(int ms) { platform_sleep_ms(ms); }

// Blocks start six hours back with 60 s spacing, so 16 blocks (12 empty, commits, claims, 2 empty)
// still end hours before now.
ForgeChain mesh_chain(const std::vector<MeshOwner>& owners) {
    ForgeChain c = ForgeChain::regtest();
    c.time = static_cast<uint32_t>(std::time(nullptr) - 6 * 3600);
    c.spacing = 60;
    c.add_empty(12);  // chain time comes from the previous 11 blocks
    std::vector<ForgeTx> commits, claims;
    for (size_t i = 0; i < owners.size(); i++) {
        const MeshOwner& o = owners[i];
        // The secret holds a fixed first byte and i's low and high bytes, so owners up to index
        // 65535 each get a different secret.
        Hash256 secret{};
        secret[0] = 42;
        secret[1] = uint8_t(i);
        secret[2] = uint8_t(i >> 8);
        ForgeTx commit, claim;
        commit.salt = i;
        commit.spend_key(o.key).carrier(forge_commit(forge_commitment(secret, o.name, o.key.hash)));
        claim.salt = i;
        claim.spend_key(o.key).carrier(forge_claim(secret, o.name), 10);
        commits.push_back(commit);
        claims.push_back(claim);
    }
    // All commits go in one block and all claims in the next, so every claim lies above its
    // commitment.
    c.add_block(commits);
    c.add_block(claims);
    c.add_empty(2);
    return c;
}

ForgeTx mesh_transfer_tx(const std::string& name, const ForgeKey& from, const ForgeKey& to) {
    ForgeTx t;
    t.salt = 0x7a11;
    t.spend_key(from).carrier(forge_transfername(to.hash, name));
    return t;
}

MeshNet::MeshNet(int n, const ForgeChain& chain, const std::string& node_bin)
    : bin_(node_bin), peer_(regtest()->magic), nodes_(size_t(n)) {
    peer_.set_concurrent(true);
    peer_.set_chain(regtest()->start_hash, 0, chain.blocks);
    for (int i = 0; i < n; i++) {
        MeshNode& m = nodes_[size_t(i)];
        // The scratch directory and the loopback port are fixed here once, so a node keeps its
        // paths and chain address across stop and restart.
        m.dir = std::make_unique<ScratchDir>("vantor_mesh");
        m.coin_dir = m.dir->path + "/tbk";
        m.index_path = m.coin_dir + "/tbk.db";
        m.store_path = m.coin_dir + "/dns-tbk.db";
        m.conf_path = m.coin_dir + "/dns-tbk.conf";
        m.chain_port = unused_loopback_port();
    }
}

MeshNet::~MeshNet() {
    // stop returns at once for nodes never started; the nodes end before the chain peer they sync
    // from.
    for (int i = 0; i < size(); i++) stop(i);
    peer_.stop();
}

bool MeshNet::start(int i, const std::vector<int>& dial, std::string* why) {
    std::vector<std::string> peers;
    // Indices become the nodes' own chain addresses, which stay fixed from construction even for
    // nodes not yet started.
    for (int j : dial) peers.push_back(addr(j));
    return start_dialing(i, peers, why);
}

bool MeshNet::start_dialing(int i, const std::vector<std::string>& peers, std::string* why) {
    MeshNode& m = nodes_[size_t(i)];
    // An empty path means ScratchDir could not create its directory; port 0 means no free loopback
    // port was found.
    if (m.dir->path.empty() || m.chain_port == 0) {
        *why = "no scratch directory or port";
        return false;
    }
    if (platform_mkdir_p(m.coin_dir.c_str(), 0755) != 0) {
        *why = "cannot make " + m.coin_dir;
        return false;
    }
    // The node never rewrites an existing configuration file: these lines
    // are its whole set of configured mesh peers.
    {
        // Truncating on each start replaces the peer list of an earlier run of the same node.
        std::ofstream conf(m.conf_path, std::ios::trunc);
        conf << "# test mesh: the neighbours this node dials\n";
        for (const std::string& p : peers) conf << "peer=" << p << "\n";
        if (!conf) {
            *why = "cannot write " + m.conf_path;
            return false;
        }
    }
    m.proc = std::make_unique<ChildProcess>();
    const std::vector<std::string> args = {"vantor-node",   "--data",      m.dir->path,
                                           "--only",        "tbk",         "--stdio",
                                           "--ephemeral-ports", "--listen-port", std::to_string(m.chain_port),
                                           "--seeds",       peer_.addr()};
    std::vector<std::string> all = args;
    // Per-node options in m.args come after the fixed ones.
    all.insert(all.end(), m.args.begin(), m.args.end());
    const std::vector<std::string> env = {"VANTOR_NODE_CHAIN=regtest", "VANTOR_NODE_LAZY", "VANTOR_NODE_IBD_BATCH",
                                          "ORBALT_DNS_PEER",           "ORBALT_DNS_LISTEN", "ORBALT_DNS_PORT",
                                          "ORBALT_DNS_TEST"};
    if (!m.proc->start(bin_, all, env)) {
        m.proc.reset();
        *why = "cannot start " + bin_;
        return false;
    }
    std::string line;
    m.dns_port = -1;
    // Every line before the ready event is discarded; each read may wait 60 s, and the loop also
    // ends when the stdout pipe closes.
    while (m.dns_port < 0 && m.proc->read_line(&line, 60000))
        if (line.find("\"event\":\"ready\"") != std::string::npos) {
            m.dns_port = json_int(line, "dns");
            m.pac_port = json_int(line, "pac");
            m.proxy_port = json_int(line, "proxy");
        }
    // A ready line without a "dns" field leaves -1 here. The process stays in m.proc, so stop or
    // the destructor still ends it.
    if (m.dns_port <= 0) {
        *why = "node " + std::to_string(i) + " wrote no ready line; stderr:\n" + m.proc->stderr_text();
        return false;
    }
    return true;
}

int MeshNet::stop(int i) {
    MeshNode& m = nodes_[size_t(i)];
    if (!m.proc) return -1;
    // Closing stdin is the request to end; SIGKILL follows only if the node is still running after
    // 20 s.
    m.proc->close_stdin();
    int status = -1;
    if (!m.proc->wait(20000, &status)) {
        m.proc->signal(SIGKILL);
        m.proc->wait(5000, &status);
    }
    // Outside a running test, such as during the destructor after a suite, a bad status is only
    // returned.
    if (status != 0 && ::testing::UnitTest::GetInstance()->current_test_info())
        ADD_FAILURE() << "node " << i << " ended with status " << status << " at its stop; stderr:\n"
                      << m.proc->stderr_text();
    // Resetting proc marks the node as not running for wait_height, drain and stderr_all.
    m.proc.reset();
    return status;
}

void MeshNet::extend(const ForgeChain& chain) { peer_.set_chain(regtest()->start_hash, 0, chain.blocks); }

int64_t MeshNet::height(int i) const {
    // Opens the database read-only on every call, so it reads whatever the node has written so
    // far; -1 stays when it cannot be opened.
    IndexDbPtr h = idx_db_open_ro(nodes_[size_t(i)].index_path);
    int64_t height = -1;
    Hash256 tip{};
    if (h) idx_db_load_sync(h.get(), &height, &tip);
    return height;
}

bool MeshNet::wait_height(int64_t want, int timeout_ms) {
    const bool reached = mesh_wait(*this, timeout_ms, [&] {
        for (int i = 0; i < size(); i++)
            if (nodes_[size_t(i)].running() && height(i) != want) return false;
        return true;
    });
    if (!reached) {
        // Which node is behind, or whose index could not be read (-1).
        for (int i = 0; i < size(); i++)
            if (nodes_[size_t(i)].running())
                std::fprintf(stderr, "wait_height %lld: node %d's index %s reads %lld\n", static_cast<long long>(want), i,
                             nodes_[size_t(i)].index_path.c_str(), static_cast<long long>(height(i)));
    }
    return reached;
}

void MeshNet::drain() {
    std::string line;
    for (MeshNode& m : nodes_)
        if (m.proc)
            while (m.proc->read_line(&line, 1))
                if (line.find("\"event\":\"status\"") != std::string::npos) {
                    m.last_status = line;
                    // Once 1000 lines are kept the oldest 500 are dropped, so the list holds
                    // between 501 and 1000 after each push.
                    if (m.statuses.size() >= 1000) m.statuses.erase(m.statuses.begin(), m.statuses.begin() + 500);
                    m.statuses.push_back(line);
                }
}

std::string MeshNet::stderr_all() {
    std::string all;
    for (int i = 0; i < size(); i++)
        if (nodes_[size_t(i)].proc) all += "---- node " + std::to_string(i) + "\n" + stderr_of(i);
    return all;
}

bool mesh_anchor(const std::string& index_path, uint32_t height, uint8_t hash[32]) {
    DnsChain* c = dns_chain_open(index_path.c_str());
    if (c == nullptr) return false;
    ChainView v;
    // The oracle fills v with callbacks over the opened index; the header callback reports 1 when
    // it has the block at `height`.
    dns_chain_oracle(&v, c);
    const bool ok = v.header && v.header(v.ctx, height, hash) == 1;
    // The chain handle is closed whether or not the lookup succeeded.
    dns_chain_close(c);
    return ok;
}

std::string mesh_anchor_arg(const std::string& index_path, uint32_t height) {
    uint8_t h[32];
    if (!mesh_anchor(index_path, height, h)) return "";
    // For height 14 this gives "14:" followed by 64 hex digits.
    return std::to_string(height) + ":" + idx_db_hex(h, 32);
}

std::vector<std::string> mesh_dig(int port, const std::string& query, std::string* status) {
    const std::string cmd =
        "dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=3 +noall +comments +answer " + query + " 2>&1";
    std::string text;
    // If dig cannot be run, text stays empty and the result is no records with an empty status.
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        pclose(p);
    }
    std::vector<std::string> answer;
    std::istringstream in(text);
    std::string line;
    bool in_answer = false;
    if (status) status->clear();
    while (std::getline(in, line)) {
        if (auto q = line.find("status: "); q != std::string::npos && status)
            *status = line.substr(q + 8, line.find(',', q) - q - 8);
        if (line == ";; ANSWER SECTION:") {
            in_answer = true;
            continue;
        }
        // The answer section ends at the first empty line after its header.
        if (line.empty()) in_answer = false;
        if (in_answer) answer.push_back(squeeze(line));
    }
    return answer;
}
