// The owner's zone tool, run as a program: a key from keygen registers a name
// on a forged chain folded into an index database, then publishes records
// through put, admit and show. Also delegation, admission refusals and the
// tool's own refusals (bad input, missing or loose files).
#include <gtest/gtest.h>
#include <sys/stat.h>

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
#include "chain/coins.h"
#include "support/fake_peer.h"
#include "support/forge.h"
#include "support/forge_index.h"
#include "support/process.h"

namespace {

const std::string kTool = std::string(VANTOR_BIN_DIR) + "/tools/vantor-zone";
const std::string kPin = "a0b1c2d3e4f5a6b7c8d9eaf0b1c2d3e4f5a6b7c8d9eaf0b1c2d3e4f5a6b7c8d9";

// Reads the whole file as bytes. A missing file gives an empty string rather than an error, so
// callers compare against expected content instead of checking whether the open worked.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Writes in binary and truncates any existing file. The inner scope closes the stream, so the data
// is flushed before chmod runs. chmod then sets the mode whatever the umask gave at creation, and
// also resets the mode of a file that already existed. Callers use this to make keys with loose
// permissions.
void spit(const std::string& path, const std::string& data, mode_t mode = 0600) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << data;
    }
    ::chmod(path.c_str(), mode);
}

// "key value" line of the tool's key listing.
std::string field(const std::string& out, const std::string& key) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

class VantorZone : public testing::Test {
protected:
    // Each test gets a fresh directory from mkdtemp. The order matters: keygen must write
    // owner.sec before the key can be read back, and the forged chain needs that key's hash to
    // claim "shop". store_ is only a path here; no zone store exists until an admit creates it.
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kTool)) << kTool << " is not built";
        std::string tmpl = testing::TempDir() + "vzone_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl + "/";
        owner_sec_ = dir_ + "owner.sec";
        idx_ = dir_ + "idx.db";
        store_ = dir_ + "zones.db";

        keygen_ = zone({"keygen", owner_sec_});
        ASSERT_EQ(keygen_.status, 0) << keygen_.err;
        owner_ = key_from_file(owner_sec_);
        fold_chain_claiming("shop", owner_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    ProgramResult zone(std::vector<std::string> args) {
        // The tool's name goes in as argv[0], so callers pass only the subcommand and its
        // arguments.
        args.insert(args.begin(), "vantor-zone");
        return run_program(kTool, args);
    }

    // The key the tool wrote, as the forge's signing key.
    static ForgeKey key_from_file(const std::string& path) {
        std::string text = slurp(path);
        // Expects exactly 64 hex characters plus a newline, which is 65 bytes. These are EXPECTs
        // rather than ASSERTs, so a bad file still yields a key and later checks report the
        // mismatch.
        EXPECT_EQ(text.size(), 65u);
        EXPECT_EQ(text.back(), '\n');
        text.pop_back();
        ForgeKey k;
        const ForgeBytes secret = forge_hex(text);
        std::memcpy(k.secret, secret.data(), 32);
        // Derives the 33-byte compressed public key from the secret, then its hash160. That hash
        // is the owner value keygen prints and the chain claim commits to.
        k.pub.resize(33);
        EXPECT_TRUE(sp_pubkey(k.secret, k.pub.data()));
        sp_hash160(k.pub.data(), 33, k.hash.data());
        return k;
    }

    // A regtest chain whose recent block times keep the lease running well
    // past the test; `key` commits to and claims `name`.
    void fold_chain_claiming(const std::string& name, const ForgeKey& key) {
        const ForgeIndexResult r = forge_index_with_claim(idx_, name, key);
        ASSERT_TRUE(r.ok) << r.error;
        // tip_ is the index's tip height. Tests use it to check the anchor put chooses and to
        // build anchors at or past the tip.
        tip_ = r.tip;
    }

    std::string dir_, owner_sec_, idx_, store_;
    ProgramResult keygen_;
    ForgeKey owner_;
    int64_t tip_ = 0;
};

TEST_F(VantorZone, KeygenPutAdmitShow) {
    // keygen: a 0600 file, the public half printed, the secret nowhere.
    struct stat st {};
    ASSERT_EQ(::stat(owner_sec_.c_str(), &st), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so only an
    // exact 0600 passes.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(field(keygen_.out, "public-key"), forge_to_hex(owner_.pub));
    EXPECT_EQ(field(keygen_.out, "owner"), forge_to_hex(ForgeBytes(owner_.hash.begin(), owner_.hash.end())));
    EXPECT_EQ(field(keygen_.out, "doge-address").substr(0, 1), "D");
    const std::string secret_hex = forge_to_hex(ForgeBytes(owner_.secret, owner_.secret + 32));

    // With -o, put writes the operation to the file and prints nothing on stdout.
    const auto a = zone({"put", owner_sec_, "shop", "A", "192.0.2.7", "--db", idx_, "-o", dir_ + "a.op"});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_TRUE(a.out.empty());
    // Without -o, the operation goes to stdout. It is saved as tlsa.hex, and admit below accepts
    // that stdout form alongside the -o file. The record type is given in lower case here but
    // comes back as TLSA from show.
    const auto tlsa = zone({"put", owner_sec_, "_443._tcp.shop", "tlsa", "3", "1", "1", kPin, "--db", idx_});
    ASSERT_EQ(tlsa.status, 0) << tlsa.err;
    spit(dir_ + "tlsa.hex", tlsa.out);
    // Every output so far, stdout and stderr, is searched for the secret in hex. The cast gives
    // the initializer list one pointer type.
    for (const ProgramResult* r : {static_cast<const ProgramResult*>(&keygen_), &a, &tlsa})
        EXPECT_EQ((r->out + r->err).find(secret_hex), std::string::npos) << "secret leaked";

    // Both operations are anchored to the tip block of the index.
    const std::string raw = slurp(dir_ + "a.op");
    ZoneOp op;
    ASSERT_TRUE(sp_state_op_parse(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), &op));
    EXPECT_EQ(op.anchor_height, static_cast<uint32_t>(tip_));

    const auto admit = zone({"admit", store_, dir_ + "a.op", dir_ + "tlsa.hex", "--db", idx_});
    EXPECT_EQ(admit.status, 0) << admit.err;
    EXPECT_EQ(admit.out, dir_ + "a.op: admitted\n" + dir_ + "tlsa.hex: admitted\n");
    // Admitting the same operation again is not an error: the status is 0 and the report is
    // "already held".
    const auto again = zone({"admit", store_, dir_ + "a.op", "--db", idx_});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, dir_ + "a.op: already held\n");

    const auto show = zone({"show", store_, "shop"});
    EXPECT_EQ(show.status, 0) << show.err;
    // show prints names relative to the zone, with @ for the apex, and a TTL of 3600. For example,
    // "_443._tcp.shop" becomes "_443._tcp".
    EXPECT_EQ(show.out, "@ A 3600 192.0.2.7\n_443._tcp TLSA 3600 3 1 1 " + kPin + "\n");
}

// What admission makes of operations signed by a delegate, by a stranger, or
// on anchors the index does not confirm.
TEST_F(VantorZone, AdmissionJudgesSignerAndAnchor) {
    const auto dk = zone({"keygen", dir_ + "deleg.sec", "--print-secret"});
    ASSERT_EQ(dk.status, 0) << dk.err;
    // --print-secret adds a "secret" line. That line must match the file's content without its
    // trailing newline.
    EXPECT_EQ(field(dk.out, "secret") + "\n", slurp(dir_ + "deleg.sec"));
    // The delegate's public key is taken from keygen's listing. "+100" is passed as a relative
    // expiry for the certificate.
    const auto cert = zone({"delegate", owner_sec_, "shop", field(dk.out, "public-key"), "--expiry",
                            "+100", "--db", idx_, "-o", dir_ + "deleg.cert"});
    ASSERT_EQ(cert.status, 0) << cert.err;

    const std::string tip = std::to_string(tip_);
    const std::string zeros(64, '0');
    // Each put is expected to succeed. The verdict comes only from admit. Cases with --anchor pass
    // no --db, because an explicit height:hash anchor stands in for reading the index.
    struct Case {
        const char* what;
        std::vector<std::string> put;
        std::string verdict;
    } cases[] = {
        {"delegate with its certificate",
         {"put", dir_ + "deleg.sec", "www.shop", "AAAA", "2001:db8::1", "--db", idx_, "--cert", dir_ + "deleg.cert"},
         "admitted"},
        {"delegate key without certificate",
         {"put", dir_ + "deleg.sec", "www.shop", "A", "192.0.2.9", "--db", idx_},
         "refused: signer is not the owner"},
        {"name nobody registered",
         {"put", owner_sec_, "other", "A", "192.0.2.9", "--db", idx_},
         "refused: name unowned"},
        {"anchor hash off the chain",
         {"put", owner_sec_, "shop", "TXT", "hello", "--anchor", tip + ":" + zeros},
         "refused: anchor hash not on our chain"},
        {"anchor above the tip",
         {"put", owner_sec_, "shop", "TXT", "hello", "--anchor", std::to_string(tip_ + 1) + ":" + zeros},
         "not admitted: anchor ahead of tip (try again once the index has caught up)"},
    };
    int i = 0;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter gives every case its own operation file, so one case's output is never
        // admitted under another's name.
        const std::string file = dir_ + "op" + std::to_string(i++);
        c.put.insert(c.put.end(), {"-o", file});
        const auto put = zone(c.put);
        ASSERT_EQ(put.status, 0) << put.err;
        const auto admit = zone({"admit", store_, file, "--db", idx_});
        EXPECT_EQ(admit.out, file + ": " + c.verdict + "\n") << admit.err;
        // Only "admitted" gives status 0. Every other verdict gives 1, including the retryable
        // anchor-ahead case.
        EXPECT_EQ(admit.status, c.verdict == "admitted" ? 0 : 1);
    }
    // Only the delegate's AAAA record reached the store. The owner's TXT operations were refused
    // over their anchors, and the other two cases over signer or name.
    EXPECT_EQ(zone({"show", store_, "shop"}).out, "www AAAA 3600 2001:db8::1\n");
}

TEST_F(VantorZone, RefusesBadInput) {
    // A valid secret copied with mode 0644, so only the permission check can reject it.
    spit(dir_ + "loose.sec", slurp(owner_sec_), 0644);
    // 31 bytes is neither 32 raw bytes nor 64 hex characters. The 64 'g' characters in junk.sec
    // have the right length but are not hex.
    spit(dir_ + "short.sec", std::string(31, 'x'));
    spit(dir_ + "junk.sec", std::string(64, 'g'));
    const std::string sec = owner_sec_;
    const std::string db = idx_;
    // Status 2 marks usage errors, such as a missing anchor source, a missing --db or --test-view,
    // or an unknown command. Status 1 marks bad values and unusable files. Errors are matched as
    // substrings of stderr.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"put", sec, "shop", "A", "300.1.2.3", "--db", db}, 1, "bad IPv4 address"},
        {{"put", sec, "shop", "TLSA", "3", "1", "1", "zz", "--db", db}, 1, "TLSA: bad association data"},
        {{"put", sec, "shop", "BOGUS", "x", "--db", db}, 1, "unknown record type"},
        {{"put", sec, "sh_op", "A", "192.0.2.1", "--db", db}, 1, "not a valid registered name"},
        {{"put", sec, "shop", "A", "192.0.2.1"}, 2, "an anchor is needed"},
        {{"put", sec, "shop", "A", "192.0.2.1", "--anchor", "5:abcd"}, 1, "--anchor wants"},
        {{"put", dir_ + "none.sec", "shop", "A", "192.0.2.1", "--db", db}, 1, "cannot read secret file"},
        {{"put", dir_ + "loose.sec", "shop", "A", "192.0.2.1", "--db", db}, 1, "accessible by group or others"},
        {{"put", dir_ + "short.sec", "shop", "A", "192.0.2.1", "--db", db}, 1, "exactly 32 raw bytes or 64 hex"},
        {{"put", dir_ + "junk.sec", "shop", "A", "192.0.2.1", "--db", db}, 1, "exactly 32 raw bytes or 64 hex"},
        {{"put", sec, "shop", "A", "192.0.2.1", "--db", dir_ + "none.db"}, 1, "no index database"},
        {{"put", sec, "shop", "A", "192.0.2.1", "--db", db, "--cert", dir_ + "none.cert"}, 1, "cannot read certificate"},
        {{"delegate", sec, "shop", "02" + std::string(64, 'f')}, 1, "compressed public key"},
        {{"put", sec, "shop", "A", "192.0.2.1", "--db", db, "-o", sec}, 1, "would overwrite the secret"},
        {{"keygen", sec}, 1, "refusing to overwrite"},
        {{"admit", store_, dir_ + "none.op", "--db", db}, 1, "cannot read"},
        {{"admit", store_, dir_ + "none.op"}, 2, "--db IDX and --test-view"},
        {{"show", dir_ + "none.db", "shop"}, 1, "no zone store"},
        {{"frobnicate"}, 2, "unknown command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = zone(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Nothing was created or overwritten by the refusals.
    EXPECT_EQ(key_from_file(owner_sec_).hash, owner_.hash);
    // A missing --db or zone store is reported, not created. The failed admit also left no zone
    // store behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "none.db"));
    EXPECT_FALSE(std::filesystem::exists(store_));
}

// publish checks every file before it dials, and says why a node could not
// be reached; only a running node's answers make it succeed (the mesh
// end-to-end tests).
TEST_F(VantorZone, PublishRefusesBadInputAndUnreachableNodes) {
    const std::string good = dir_ + "good.op";
    ASSERT_EQ(zone({"put", owner_sec_, "shop", "A", "192.0.2.1", "--db", idx_, "-o", good}).status, 0);
    const std::string op = slurp(good);
    std::string high = op;
    // Negates S in the trailing 32 bytes, which gives the same signature in high-S form. Publish
    // must reject that form even though it may still verify.
    forge_negate_s(reinterpret_cast<uint8_t*>(high.data()) + high.size() - 32);
    spit(dir_ + "high.op", high);
    std::string forged = op;
    forged[forged.size() - 100] ^= 1;  // a byte under the signature
    spit(dir_ + "forged.op", forged);
    spit(dir_ + "junk.op", "not an operation at all");
    // A coin peer of another network: the handshake cannot complete.
    FakePeer other(idx_coin_by_name("regtest")->magic);
    ASSERT_TRUE(other.listening());
    // A loopback port with nothing listening. Cases that reach dialing fail with "cannot connect".
    const std::string closed = "127.0.0.1:" + std::to_string(unused_loopback_port());
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"publish", good}, 2, "needs --node"},
        {{"publish", "--node", closed}, 2, "publish takes"},
        {{"publish", good, "--node", "127.0.0.1"}, 2, "--node must be HOST:PORT"},
        {{"publish", good, "--node", "127.0.0.1:70000"}, 2, "--node must be HOST:PORT"},
        {{"publish", good, "--node", closed, "--coin", "btc"}, 2, "--coin must be tbk or doge"},
        {{"publish", good, "--node", closed, "--chain", "nochain"}, 2, "unknown chain"},
        {{"publish", good, "--node", closed, "--wait", "0"}, 2, "--wait must be"},
        {{"publish", dir_ + "none.op", "--node", closed}, 1, "cannot read"},
        {{"publish", dir_ + "junk.op", "--node", closed}, 1, "not a zone operation"},
        {{"publish", good, dir_ + "high.op", "--node", closed}, 1, "high-S"},
        {{"publish", dir_ + "forged.op", "--node", closed}, 1, "does not verify"},
        {{"publish", good, "--node", closed}, 1, "cannot connect to"},
        {{"publish", good, "--node", other.addr(), "--chain", "tbk"}, 1, "did not complete the peer handshake"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = zone(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // No case prints anything on stdout. Refusals go to stderr only.
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
