// The zone mesh on a line of five real vantor-node processes (release
// build), linked through counting relays so every byte on the four links is
// seen from outside the nodes:
//   (a) 50 names with 5 records each are handed to the first node with
//       `vantor-zone publish`; the seconds until every node holds all of
//       them, beside the floor the pacing allows (a peer grants one request
//       token every 2.1 s after a burst of two, and answers a peer at most
//       once per 2 s, so the last link carries at most one name per 2.1 s);
//       target <= 1.5x;
//   (b) hvzdat bytes sent on all links over the minimum (each name's held
//       operation bytes once per link); target <= 1.5; inventory and
//       request bytes are reported separately;
//   (c) then an idle mesh (600 s; --idle=SECONDS or VANTOR_BENCH_MESH_IDLE_S
//       to change): hvzdat bytes re-sent per link (target 0: anti-entropy
//       inventories only). At its start nodes 1 and 3 are given a different
//       floor for ten names, the state two nodes reach when they saw those
//       names change hands at different tips: the same operations under
//       different zone digests. Each side pulls such a name from the other
//       once (the settling bytes, reported apart), finds nothing new and must
//       not ask again; the bytes after settling count against the target;
//   (d) a flooding peer seated at node 1 (small inventories of made-up and
//       of owned names with random digests, empty answers to every pull, at
//       about the inbound byte budget's rate): the seconds until one honest
//       update published at node 0 is held by node 1, with the flooder
//       against without it (target <= 1.2x), and node 1's CPU while flooded
//       beside the bytes the flooder offered and the budget allows.
// A run that fails prints no ratio and exits 1.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chain/coins.h"
#include "dns/zone_build.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"
#include "dns/zone_view.h"
#include "platform/platform.h"
#include "platform/sqlite_util.h"
#include "support/fake_client.h"
#include "support/hostile_mesh_peer.h"
#include "support/mesh_net.h"
#include "support/process.h"

namespace {

constexpr int kNodes = 5;
constexpr int kNames = 50;
constexpr int kRecords = 5;
constexpr double kTokenSeconds = 2.1;
constexpr int kBurst = 2;
// Names held at a different floor on nodes 1 and 3 during the idle phase.
constexpr int kSkewNames = 10;
constexpr int kSkewNodes[] = {1, 3};
// Long enough for one anti-entropy round (60 s) and the paced pulls it
// starts, so each pair has asked once.
constexpr int kSettleSeconds = 90;

// A TCP relay in front of one node's chain port: whoever dials it is
// connected to the node, and every frame crossing it in either direction is
// counted by command.
class LinkRelay {
public:
    explicit LinkRelay(uint16_t target) : target_(target) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            if (listen_fd_ >= 0) ::close(listen_fd_);
            listen_fd_ = -1;
            return;
        }
        port_ = ntohs(a.sin_port);
        th_ = std::thread([this] { run(); });
    }
    ~LinkRelay() {
        stop_ = true;
        if (th_.joinable()) th_.join();
        for (Pipe& p : pipes_) {
            ::close(p.fd[0]);
            ::close(p.fd[1]);
        }
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    bool ok() const { return listen_fd_ >= 0; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

    std::atomic<uint64_t> zdat{0}, zinv{0}, zget{0}, other{0};

private:
    struct Pipe {
        int fd[2];                    // 0: the dialer, 1: the node
        std::vector<uint8_t> buf[2];  // unparsed bytes read from fd[i]
    };

    void count(std::vector<uint8_t>& b) {
        while (b.size() >= 24) {
            uint32_t len = 0;
            std::memcpy(&len, b.data() + 16, 4);
            if (b.size() < 24 + size_t(len)) return;
            char cmd[13] = {};
            std::memcpy(cmd, b.data() + 4, 12);
            const uint64_t n = 24 + uint64_t(len);
            if (std::strcmp(cmd, "hvzdat") == 0)
                zdat += n;
            else if (std::strcmp(cmd, "hvzinv") == 0)
                zinv += n;
            else if (std::strcmp(cmd, "hvzget") == 0)
                zget += n;
            else
                other += n;
            b.erase(b.begin(), b.begin() + long(n));
        }
    }

    bool forward(Pipe& p, int from) {
        uint8_t tmp[65536];
        const ssize_t n = ::recv(p.fd[from], tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::send(p.fd[1 - from], tmp + off, size_t(n - off), MSG_NOSIGNAL);
            if (w <= 0) return false;
            off += w;
        }
        p.buf[from].insert(p.buf[from].end(), tmp, tmp + n);
        count(p.buf[from]);
        return true;
    }

    void run() {
        while (!stop_) {
            std::vector<pollfd> fds;
            fds.push_back({listen_fd_, POLLIN, 0});
            for (Pipe& p : pipes_) {
                fds.push_back({p.fd[0], POLLIN, 0});
                fds.push_back({p.fd[1], POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            // Only the pipes in this poll set have events to look at; one
            // accepted below waits for the next round.
            const size_t polled = pipes_.size();
            if (fds[0].revents & POLLIN) {
                const int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                const int out = in < 0 ? -1 : loopback_connect(target_);
                if (in >= 0 && out >= 0) {
                    pipes_.push_back(Pipe{{in, out}, {}});
                } else {
                    if (in >= 0) ::close(in);
                    if (out >= 0) ::close(out);
                }
            }
            for (size_t i = 0; i < polled; i++) {
                bool alive = true;
                for (int side = 0; side < 2 && alive; side++) {
                    const short ev = fds[1 + 2 * i + size_t(side)].revents;
                    if (ev & (POLLIN | POLLHUP | POLLERR)) alive = forward(pipes_[i], side);
                }
                if (!alive) {
                    ::close(pipes_[i].fd[0]);
                    ::close(pipes_[i].fd[1]);
                    pipes_.erase(pipes_.begin() + long(i));
                    break;  // the poll set is stale now
                }
            }
        }
    }

    uint16_t target_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<Pipe> pipes_;  // relay thread only
    std::thread th_;
};

int idle_seconds(int argc, char** argv) {
    int idle = 600;
    if (const char* e = std::getenv("VANTOR_BENCH_MESH_IDLE_S")) idle = std::atoi(e);
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], "--idle=", 7) == 0) idle = std::atoi(argv[i] + 7);
    return idle < 0 ? 0 : idle;
}

std::string name_of(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "bench%02d", i);
    return b;
}

// Names (of those published) whose rows are all held by the store.
int names_complete(ZoneStore* s) {
    int done = 0;
    for (int i = 0; i < kNames; i++) {
        const int rows = sp_state_iter(
            s, name_of(i).c_str(), [](void*, const uint8_t*, size_t, int, uint32_t, const uint8_t*, size_t) { return true; },
            nullptr);
        if (rows == kRecords) done++;
    }
    return done;
}

uint64_t total(const std::vector<std::unique_ptr<LinkRelay>>& r, std::atomic<uint64_t> LinkRelay::*field) {
    uint64_t t = 0;
    for (const auto& l : r) t += ((*l).*field).load();
    return t;
}

// Raises the stored floor of the first kSkewNames names of a running node's
// store to `floor` (from another connection, as the owner's tool would write).
bool skew_floors(const std::string& store_path, int64_t floor) {
    SqlDb db;
    if (db.open(store_path, SQLITE_OPEN_READWRITE) != SQLITE_OK) return false;
    sqlite3_busy_timeout(db.get(), 10000);
    SqlStmt st(db.get(), "UPDATE st_names SET floor=? WHERE name=?");
    for (int i = 0; i < kSkewNames; i++) {
        st.rewind();
        if (!st.bind_int64(1, floor) || !st.bind_text(2, name_of(i)) || st.step() != SQLITE_DONE || db.changes() != 1)
            return false;
    }
    return true;
}

// Names among the skewed ones whose zone digest differs between two stores.
int digests_differing(ZoneStore* a, ZoneStore* b) {
    int n = 0;
    for (int i = 0; i < kSkewNames; i++) {
        uint8_t da[32], db[32];
        dns_state_digest_compute(a, name_of(i).c_str(), da);
        dns_state_digest_compute(b, name_of(i).c_str(), db);
        n += std::memcmp(da, db, 32) != 0;
    }
    return n;
}

// One peer's inbound allowance per second (what a flooder can make a node read).
constexpr double kInboundBudget = 262144;
constexpr int kFloodUpdates = 3;

int rows_of(ZoneStore* s, const std::string& name) {
    return sp_state_iter(
        s, name.c_str(), [](void*, const uint8_t*, size_t, int, uint32_t, const uint8_t*, size_t) { return true; }, nullptr);
}

// CPU seconds (user and system) a process has used so far; -1 unknown.
double cpu_seconds(long pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> fields;
    std::string cur;
    for (size_t i = close + 2; i < text.size(); i++) {
        if (text[i] == ' ') {
            fields.push_back(cur);
            cur.clear();
        } else {
            cur += text[i];
        }
    }
    if (fields.size() < 13) return -1;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
}

// A peer of our kind that floods a node with small inventories naming
// made-up names and owned names under random digests, and answers every
// request with no operations; it runs on its own thread until stopped.
class Flooder {
public:
    explicit Flooder(uint16_t port) : client_(idx_coin_by_name("regtest")->magic) {
        ok_ = client_.connect(port) && client_.handshake("/orbalt-flood:0.1/");
        if (ok_) th_ = std::thread([this] { run(); });
    }
    ~Flooder() {
        stop_ = true;
        if (th_.joinable()) th_.join();
    }
    bool ok() const { return ok_; }
    std::atomic<uint64_t> bytes{0}, invs{0}, pulls{0};

private:
    void run() {
        uint64_t x = 0x9e3779b97f4a7c15ull, n = 0;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        const int64_t t0 = platform_mono_ms();
        while (!stop_ && client_.connected()) {
            // Paced at about the inbound budget: 190-byte messages.
            const double due = double(platform_mono_ms() - t0) * kInboundBudget / 1000.0;
            if (double(bytes.load()) < due) {
                std::vector<HmInvEntry> e(4);
                for (int j = 0; j < 4; j++) {
                    e[size_t(j)].name = (n + uint64_t(j)) % 2 ? "zq" + std::to_string(next() % 100000000) : name_of(int(next() % kNames));
                    for (uint8_t& b : e[size_t(j)].digest) b = uint8_t(next());
                }
                n++;
                const HmBytes p = hm_zinv(e, e.size());
                if (!client_.send("hvzinv", p)) break;
                bytes += p.size() + 24;
                invs++;
                continue;
            }
            FakeMsg m;
            while (client_.recv(&m, 1)) {
                std::string name;
                if (m.command == "ping") {
                    client_.send("pong", m.payload);
                } else if (m.command == "hvzget" && hm_read_zget(m.payload, &name)) {
                    pulls++;
                    client_.send("hvzdat", hm_zdat(name, {}, 0));
                }
            }
        }
    }

    FakeClient client_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

void idle_for_s(int seconds, MeshNet& net) {
    for (int64_t end = platform_mono_ms() + int64_t(seconds) * 1000; platform_mono_ms() < end;) {
        net.drain();
        platform_sleep_ms(200);
    }
}

int fail(const char* what) {
    std::printf("FAILED: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int idle = idle_seconds(argc, argv);
    const std::filesystem::path root = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
    const std::string node_bin = (root / "vantor-node").string(), zone_bin = (root / "tools" / "vantor-zone").string();
    if (!std::filesystem::exists(node_bin) || !std::filesystem::exists(zone_bin)) return fail("vantor-node or vantor-zone not built");

    const ForgeKey owner = forge_key(61);
    std::vector<MeshOwner> owners;
    for (int i = 0; i < kNames; i++) owners.push_back({name_of(i), owner});
    const ForgeChain chain = mesh_chain(owners);

    MeshNet net(kNodes, chain, node_bin);
    std::vector<std::unique_ptr<LinkRelay>> relays;
    std::string why;
    if (!net.start(0, {}, &why)) return fail(why.c_str());
    for (int i = 1; i < kNodes; i++) {
        relays.push_back(std::make_unique<LinkRelay>(net.node(i - 1).chain_port));
        if (!relays.back()->ok()) return fail("relay did not listen");
        if (!net.start_dialing(i, {relays.back()->addr()}, &why)) return fail(why.c_str());
    }
    if (!net.wait_height(chain.height, 300000)) {
        std::fputs(net.stderr_all().c_str(), stderr);
        return fail("the nodes did not reach the chain's tip");
    }

    // The operations: 5 A records per name, anchored at the tip.
    ScratchDir ops_dir("vantor_bench_mesh");
    uint8_t hash[32];
    if (ops_dir.path.empty() || !mesh_anchor(net.node(0).index_path, uint32_t(chain.height), hash))
        return fail("no anchor");
    ZoneSigner signer;
    zone_signer_init(&signer, owner.secret);
    std::vector<std::string> args = {"vantor-zone", "publish"};
    uint64_t held_bytes = 0;
    for (int i = 0; i < kNames; i++)
        for (int r = 0; r < kRecords; r++) {
            ZoneRecord rec;
            std::string err;
            const std::string label = "r" + std::to_string(r);
            const std::string ip = "198.51.100." + std::to_string(1 + r);
            std::vector<uint8_t> op;
            if (!zone_record_make(label.c_str(), "A", ip.c_str(), 3600, &rec, &err) ||
                zone_op_put(signer, name_of(i).c_str(), uint32_t(chain.height), hash, rec, &op) < 0)
                return fail("cannot build an operation");
            held_bytes += op.size();
            const std::string file = ops_dir.path + "/" + name_of(i) + "_" + label;
            std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(op.data()), long(op.size()));
            args.push_back(file);
        }
    args.insert(args.end(), {"--node", net.addr(0), "--chain", "regtest", "--wait", "600"});

    std::vector<ZoneStore*> stores;
    for (int i = 0; i < kNodes; i++) stores.push_back(sp_state_open(net.node(i).store_path.c_str()));
    for (ZoneStore* s : stores)
        if (!s) return fail("cannot open a node's zone store");

    const double bound = (kNames - kBurst) * kTokenSeconds;
    std::printf("mesh: %d nodes in a line, %d names x %d records (%llu operation bytes)\n", kNodes, kNames, kRecords,
                static_cast<unsigned long long>(held_bytes));
    std::fflush(stdout);
    ChildProcess publish;
    if (!publish.start(zone_bin, args, {"VANTOR_NODE_CHAIN"})) return fail("cannot start vantor-zone publish");
    const int64_t t0 = platform_mono_ms();
    const int64_t limit = t0 + int64_t(10 * bound * 1000);
    bool converged = false;
    double seconds = 0;
    while (!converged && platform_mono_ms() < limit) {
        net.drain();
        std::string line;
        while (publish.read_line(&line, 1)) {
        }
        converged = true;
        for (ZoneStore* s : stores) converged = converged && names_complete(s) == kNames;
        seconds = double(platform_mono_ms() - t0) / 1000.0;
        if (!converged) platform_sleep_ms(100);
    }
    int pub_status = -1;
    publish.wait(700000, &pub_status);
    if (!converged) {
        std::fputs(net.stderr_all().c_str(), stderr);
        for (int i = 0; i < kNodes; i++) std::printf("  node %d holds %d names\n", i, names_complete(stores[size_t(i)]));
        return fail("the line did not converge");
    }
    if (pub_status != 0) {
        std::fputs(publish.stdout_rest().c_str(), stdout);
        std::fputs(publish.stderr_text().c_str(), stderr);
        return fail("vantor-zone publish reported operations the first node does not hold");
    }
    const uint64_t zdat = total(relays, &LinkRelay::zdat), zinv = total(relays, &LinkRelay::zinv),
                   zget = total(relays, &LinkRelay::zget);
    const uint64_t minimum = held_bytes * uint64_t(kNodes - 1);
    std::printf("  (a) every node holds all: %.1f s; pacing floor %.1f s; ratio %.2f (target <= 1.5)\n", seconds, bound,
                seconds / bound);
    std::printf("  (b) hvzdat bytes on %d links: %llu; minimum %llu; ratio %.2f (target <= 1.5)\n", kNodes - 1,
                static_cast<unsigned long long>(zdat), static_cast<unsigned long long>(minimum),
                double(zdat) / double(minimum));
    std::printf("      hvzinv bytes %llu, hvzget bytes %llu\n", static_cast<unsigned long long>(zinv),
                static_cast<unsigned long long>(zget));
    std::fflush(stdout);

    // (d) One honest update, node 0 to node 1, without and with a flooder.
    int update_no = 0;
    auto one_update = [&](double* seconds_out) {
        const int i = update_no++;
        const std::string name = name_of(i % kNames), label = "u" + std::to_string(i);
        ZoneRecord rec;
        std::string err;
        std::vector<uint8_t> op;
        if (!zone_record_make(label.c_str(), "A", "198.51.100.200", 3600, &rec, &err) ||
            zone_op_put(signer, name.c_str(), uint32_t(chain.height), hash, rec, &op) < 0)
            return false;
        const std::string file = ops_dir.path + "/" + label;
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(op.data()), long(op.size()));
        const int want = rows_of(stores[1], name) + 1;
        ChildProcess pub;
        if (!pub.start(zone_bin, {"vantor-zone", "publish", file, "--node", net.addr(0), "--chain", "regtest", "--wait", "60"},
                       {"VANTOR_NODE_CHAIN"}))
            return false;
        const int64_t start = platform_mono_ms();
        while (rows_of(stores[1], name) < want) {
            if (platform_mono_ms() - start > 120000) return false;
            net.drain();
            std::string line;
            while (pub.read_line(&line, 1)) {
            }
            platform_sleep_ms(20);
        }
        *seconds_out = double(platform_mono_ms() - start) / 1000.0;
        int st = 0;
        pub.wait(70000, &st);
        return true;
    };
    auto median_update = [&](double* out) {
        std::vector<double> t;
        for (int k = 0; k < kFloodUpdates; k++) {
            double s = 0;
            if (!one_update(&s)) return false;
            t.push_back(s);
            idle_for_s(3, net);
        }
        std::sort(t.begin(), t.end());
        *out = t[t.size() / 2];
        return true;
    };
    double calm = 0, flooded = 0;
    if (!median_update(&calm)) return fail("an honest update did not reach node 1");
    {
        Flooder flood(net.node(1).chain_port);
        if (!flood.ok()) return fail("the flooder could not join node 1");
        const long pid = net.node(1).proc->pid();
        idle_for_s(10, net);  // the flood fills what it can first
        const double cpu0 = cpu_seconds(pid);
        const int64_t w0 = platform_mono_ms();
        const uint64_t b0 = flood.bytes.load();
        if (!median_update(&flooded)) return fail("an honest update did not reach node 1 under the flood");
        const double wall = double(platform_mono_ms() - w0) / 1000.0;
        const double cpu = cpu_seconds(pid) - cpu0;
        const double offered = double(flood.bytes.load() - b0) / wall;
        std::printf("  (d) honest update node 0 -> node 1 (median of %d): %.2f s without a flooder, %.2f s with one; "
                    "ratio %.2f (target <= 1.2)\n",
                    kFloodUpdates, calm, flooded, flooded / std::max(calm, 0.001));
        std::printf("      node 1 CPU while flooded %.1f%% of a core; flooder offered %.0f bytes/s (%llu inventories, "
                    "%llu pulls answered empty), inbound budget %.0f bytes/s per peer\n",
                    100.0 * cpu / wall, offered, static_cast<unsigned long long>(flood.invs.load()),
                    static_cast<unsigned long long>(flood.pulls.load()), kInboundBudget);
        std::fflush(stdout);
    }

    // Operations are anchored at the tip, so any floor up to it keeps them.
    const int64_t skew_floor = chain.height - 6;
    for (int i : kSkewNodes)
        if (!skew_floors(net.node(i).store_path, skew_floor)) return fail("cannot change a node's floors");
    int differ = 0;
    for (int i : kSkewNodes) differ += digests_differing(stores[size_t(i - 1)], stores[size_t(i)]);
    if (differ != kSkewNames * int(std::size(kSkewNodes))) return fail("the changed floors did not change the digests");

    auto snapshot = [&](std::vector<uint64_t>* dat, std::vector<uint64_t>* inv) {
        dat->clear();
        inv->clear();
        for (const auto& r : relays) {
            dat->push_back(r->zdat.load());
            inv->push_back(r->zinv.load());
        }
    };
    auto idle_for = [&](int seconds) {
        for (int64_t end = platform_mono_ms() + int64_t(seconds) * 1000; platform_mono_ms() < end;) {
            net.drain();
            platform_sleep_ms(500);
        }
    };
    std::vector<uint64_t> start_dat, start_inv, before_dat, before_inv;
    snapshot(&start_dat, &start_inv);
    idle_for(kSettleSeconds);
    snapshot(&before_dat, &before_inv);
    uint64_t settle = 0;
    for (size_t i = 0; i < relays.size(); i++) settle += before_dat[i] - start_dat[i];
    std::printf("  (c) %d names at other floors on nodes 1 and 3 (%d digests differ from a neighbour's);\n"
                "      hvzdat bytes in the first %d s (each side asks once): %llu\n",
                kSkewNames, differ, kSettleSeconds, static_cast<unsigned long long>(settle));
    idle_for(idle);
    uint64_t resent = 0, inv_idle = 0;
    std::printf("      after %d s more of idle mesh, hvzdat bytes re-sent per link:", idle);
    for (size_t i = 0; i < relays.size(); i++) {
        const uint64_t d = relays[i]->zdat.load() - before_dat[i];
        resent += d;
        inv_idle += relays[i]->zinv.load() - before_inv[i];
        std::printf(" %llu", static_cast<unsigned long long>(d));
    }
    std::printf(" (total %llu, target 0); inventory bytes %llu\n", static_cast<unsigned long long>(resent),
                static_cast<unsigned long long>(inv_idle));
    for (ZoneStore* s : stores) sp_state_close(s);
    // A node that ended is still a MeshNode with its process object: ask
    // the process whether it is still there.
    bool still = true;
    for (int i = 0; i < kNodes; i++) {
        int status = 0;
        still = still && net.node(i).running() && !net.node(i).proc->wait(1, &status);
    }
    return still ? 0 : fail("a node ended during the run");
}
