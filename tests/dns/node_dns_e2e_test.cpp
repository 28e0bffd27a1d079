// The whole path as a user meets it: an index folded from a forged chain in
// which a key registered "shop", records published with the owner's zone
// tool, then the real node process answering dig on the DNS port its ready
// line reports. The node dials only a closed loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dns/zone_op.h"
#include "indexer/connect.h"
#include "indexer/index_db.h"
#include "registry/registry.h"
#include "support/forge.h"
#include "support/forge_index.h"
#include "support/process.h"
#include "support/require.h"

namespace {

const std::string kZoneTool = std::string(VANTOR_BIN_DIR) + "/tools/vantor-zone";
const std::string kPin = std::string(64, 'c');

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string squeeze(const std::string& line) {
    std::istringstream in(line);
    std::string w, out;
    while (in >> w) out += (out.empty() ? "" : " ") + w;
    return out;
}

struct Dig {
    std::string status;
    std::vector<std::string> answer;
    std::string text;
};

Dig dig(int port, const std::string& args) {
    Dig r;
    const std::string cmd = "dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=3 " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.text.append(buf, n);
    pclose(p);
    std::istringstream in(r.text);
    std::string line;
    bool in_answer = false;
    while (std::getline(in, line)) {
        if (auto q = line.find("status: "); q != std::string::npos)
            r.status = line.substr(q + 8, line.find(',', q) - q - 8);
        if (line == ";; ANSWER SECTION:") {
            in_answer = true;
            continue;
        }
        if (line.empty()) in_answer = false;
        if (in_answer) r.answer.push_back(squeeze(line));
    }
    return r;
}

// The numeric value of "key":N in a JSON line; -1 when absent.
int json_int(const std::string& line, const std::string& key) {
    const auto p = line.find("\"" + key + "\":");
    if (p == std::string::npos) return -1;
    return std::atoi(line.c_str() + p + key.size() + 3);
}

ForgeKey key_from_file(const std::string& path) {
    std::string text = slurp(path);
    ForgeKey k;
    EXPECT_EQ(text.size(), 65u);
    if (text.size() != 65u) return k;
    text.pop_back();
    const ForgeBytes secret = forge_hex(text);
    std::memcpy(k.secret, secret.data(), 32);
    k.pub.resize(33);
    EXPECT_TRUE(sp_pubkey(k.secret, k.pub.data()));
    sp_hash160(k.pub.data(), 33, k.hash.data());
    return k;
}

class NodeDns : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kZoneTool)) << kZoneTool << " is not built";
        ASSERT_TRUE(std::filesystem::exists(VANTOR_NODE_BIN)) << VANTOR_NODE_BIN << " is not built";
        if (access("/usr/bin/dig", X_OK) != 0) SKIP_OR_FAIL("dig not installed");
        std::string tmpl = testing::TempDir() + "nodedns_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        data_ = tmpl;
        // Where the node keeps the index and the zone store of this coin.
        coin_dir_ = data_ + "/tbk";
        std::filesystem::create_directories(coin_dir_);
        idx_ = coin_dir_ + "/tbk.db";
        store_ = coin_dir_ + "/dns-tbk.db";
    }
    void TearDown() override {
        if (!data_.empty()) std::filesystem::remove_all(data_);
    }

    ProgramResult zone(std::vector<std::string> args) {
        args.insert(args.begin(), "vantor-zone");
        return run_program(kZoneTool, args);
    }

    // A regtest chain with recent block times, so the lease runs well past
    // the test; `key` commits to and claims `name`.
    void fold_chain_claiming(const std::string& name, const ForgeKey& key) {
        const ForgeIndexResult r = forge_index_with_claim(idx_, name, key);
        ASSERT_TRUE(r.ok) << r.error;
    }

    void publish(const std::vector<std::string>& put_args) {
        std::vector<std::string> args = {"put", sec_};
        args.insert(args.end(), put_args.begin(), put_args.end());
        const std::string file = data_ + "/op" + std::to_string(nops_++);
        args.insert(args.end(), {"--db", idx_, "-o", file});
        const auto put = zone(args);
        ASSERT_EQ(put.status, 0) << put.err;
        const auto admit = zone({"admit", store_, file, "--db", idx_});
        ASSERT_EQ(admit.status, 0) << admit.out << admit.err;
    }

    void publish_and_dig(const std::vector<std::string>& node_flags, const std::string& shop_a);

    std::string data_, coin_dir_, idx_, store_, sec_;
    int nops_ = 0;
};

// The owner's records as the node answers them; `shop_a` is the answer for
// the apex A query, which depends on whether the gateway terminates TLS.
void NodeDns::publish_and_dig(const std::vector<std::string>& node_flags, const std::string& shop_a) {
    sec_ = data_ + "/owner.sec";
    const auto kg = zone({"keygen", sec_});
    ASSERT_EQ(kg.status, 0) << kg.err;
    fold_chain_claiming("shop", key_from_file(sec_));
    publish({"shop", "A", "192.0.2.7"});
    publish({"_443._tcp.shop", "tlsa", "3", "1", "1", kPin});
    publish({"www.shop", "A", "192.0.2.8"});
    publish({"www.shop", "AAAA", "2001:db8::8"});

    const int seed_port = unused_loopback_port();
    ASSERT_NE(seed_port, 0);
    ChildProcess node;
    std::vector<std::string> args = {"vantor-node", "--data", data_, "--only", "tbk", "--stdio", "--ephemeral-ports",
                                     "--no-listen", "--seeds", "127.0.0.1:" + std::to_string(seed_port)};
    args.insert(args.end(), node_flags.begin(), node_flags.end());
    ASSERT_TRUE(node.start(VANTOR_NODE_BIN, args, {"VANTOR_NODE_CHAIN=regtest"}));
    std::string line;
    int port = -1;
    while (port < 0 && node.read_line(&line, 30000))
        if (line.find("\"event\":\"ready\"") != std::string::npos) port = json_int(line, "dns");
    ASSERT_GT(port, 0) << "no ready line; stderr:\n" << node.stderr_text();

    // The engine's first sync pass (no peer answers) must leave the folded
    // index alone: wait for it to finish before asking.
    int passes = 0, height = -1;
    while (passes < 1 && node.read_line(&line, 60000)) {
        passes = json_int(line, "passes");
        height = json_int(line, "height");
    }
    ASSERT_GE(passes, 1) << "no sync pass finished; stderr:\n" << node.stderr_text();
    EXPECT_EQ(height, 16);

    struct Case {
        std::string query;
        std::string status;
        std::vector<std::string> answer;
    } cases[] = {
        {"shop.tobr A", "NOERROR", {shop_a}},
        {"_443._tcp.shop.tobr TLSA", "NOERROR", {"_443._tcp.shop.tobr. 3600 IN TLSA 3 1 1 " + kPin}},
        {"www.shop.tobr A", "NOERROR", {"www.shop.tobr. 3600 IN A 192.0.2.8"}},
        {"+tcp www.shop.tobr AAAA", "NOERROR", {"www.shop.tobr. 3600 IN AAAA 2001:db8::8"}},
        // Names exist below the empty non-terminal: no data, not NXDOMAIN.
        {"_tcp.shop.tobr A", "NOERROR", {}},
        {"nothere.shop.tobr A", "NXDOMAIN", {}},
        {"nobody.tobr A", "NXDOMAIN", {}},
        {"example.com A", "REFUSED", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Dig r = dig(port, "+noall +comments +answer " + c.query);
        EXPECT_EQ(r.status, c.status) << r.text << "\nnode stderr:\n" << node.stderr_text();
        // dig prints TLSA data upper-case and may split it into chunks.
        std::vector<std::string> got;
        for (const std::string& a : r.answer) {
            std::istringstream in(a);
            std::vector<std::string> w;
            for (std::string t; in >> t;) w.push_back(t);
            if (w.size() > 7 && w[3] == "TLSA") {
                std::string data;
                for (size_t k = 7; k < w.size(); k++) data += w[k];
                for (char& ch : data) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                w.resize(7);
                w.push_back(data);
            }
            std::string joined;
            for (const std::string& t : w) joined += (joined.empty() ? "" : " ") + t;
            got.push_back(joined);
        }
        EXPECT_EQ(got, c.answer) << r.text;
    }

    // An update is not implemented: nsupdate must fail, not report success.
    const std::string nsupdate = find_program("nsupdate");
    if (!nsupdate.empty()) {
        const std::string script = data_ + "/update.txt";
        std::ofstream(script) << "server 127.0.0.1 " << port
                              << "\nzone shop.tobr\nupdate add new.shop.tobr 60 A 192.0.2.99\nsend\n";
        const ProgramResult up = run_program(nsupdate, {"nsupdate", "-t", "5", script});
        EXPECT_TRUE(up.finished);
        EXPECT_NE(up.status, 0) << up.out << up.err;
        EXPECT_NE((up.out + up.err).find("NOTIMP"), std::string::npos) << up.out << up.err;
    }

    node.close_stdin();
    int status = -1;
    if (!node.wait(15000, &status)) node.signal(SIGKILL);
    // Nothing outside loopback was ever named as a peer.
    EXPECT_EQ(node.stderr_text().find(".invalid"), std::string::npos) << node.stderr_text();
}

// A host with a port-443 TLSA record is steered to the local gateway.
TEST_F(NodeDns, NodeAnswersPublishedRecords) { publish_and_dig({}, "shop.tobr. 60 IN A 127.0.0.1"); }

// A passthrough gateway only accepts and closes on its TLS ports, so the
// resolver must hand out the zone's own address there.
TEST_F(NodeDns, PassthroughNodeAnswersTheZonesOwnAddress) {
    publish_and_dig({"--zell-api"}, "shop.tobr. 3600 IN A 192.0.2.7");
}

}  // namespace
