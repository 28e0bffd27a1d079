// A full or failing disk under a running node: the index, serve store and
// zone store all live in a directory whose writes the preloaded fault shim
// fails (ENOSPC, then EIO) while the test says so. The node must say so on
// standard error, keep what it had committed exactly as it was (no partial
// fold, nothing the index check objects to), stay up, and carry on by itself
// once writes succeed again: the new blocks folded as a fold from nothing
// would fold them, and the zone operation refused meanwhile admitted.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "chain/coins.h"
#include "dns/zone_op.h"
#include "indexer/index_db.h"
#include "platform/platform.h"
#include "support/chain_world.h"
#include "support/fake_peer.h"
#include "support/forge.h"
#include "support/forge_index.h"
#include "support/mesh_net.h"
#include "support/process.h"

namespace {

const std::string kZoneTool = std::string(VANTOR_BIN_DIR) + "/tools/vantor-zone";
// The indexer binary, used only by check() to run its consistency check on the node's files.
const std::string kIndexer = std::string(VANTOR_BIN_DIR) + "/vantor-indexer";

// Registry tables and chain progress, one row per line.
std::string dump(const std::string& path) {
    // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed before reporting;
    // closing a null handle is harmless.
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open";
    }
    // The node may be holding a write lock while the test reads, so reads wait up to five seconds
    // instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    // Every query has a full ORDER BY, so two dumps of the same content give the same text; the
    // test compares whole dumps against a snapshot and against a reference fold.
    for (const char* q :
         {"SELECT k, v FROM meta WHERE k IN ('height','tip','proj_height') ORDER BY k",
          "SELECT name, hex(owner), lease_expiry, st FROM names ORDER BY name",
          "SELECT hex(commitment), commit_height FROM commits ORDER BY 1, 2",
          "SELECT name, start_height, hex(owner) FROM epochs ORDER BY 1, 2",
          "SELECT height, hex(hash) FROM blocks ORDER BY height", "SELECT height, hex(raw) FROM raw_blocks ORDER BY height"}) {
        sqlite3_stmt* st = nullptr;
        // A query that cannot be prepared, for example on a missing table, leaves a marker line
        // and the dump goes on, so the comparison still shows the difference.
        if (sqlite3_prepare_v2(db, q, -1, &st, nullptr) != SQLITE_OK) {
            out += "query failed\n";
            continue;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st); c++) {
                const unsigned char* t = sqlite3_column_text(st, c);
                // Columns are joined with '|' and a NULL column is written as NULL.
                out += std::string(c ? "|" : "") + (t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out += "\n";
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// One line per stored zone row, its name and its op id in lower-case hex; the test looks up each
// published op's id in this text.
std::string zone_ids(const std::string& store) {
    sqlite3* db = nullptr;
    std::string out;
    // A store that cannot be opened gives empty text; the handle is closed either way.
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name, lower(hex(op_id)) FROM st_rows ORDER BY 1, 2", -1, &st, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW)
                out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " " +
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + "\n";
            sqlite3_finalize(st);
        }
    }
    sqlite3_close(db);
    return out;
}

// The parameter is the errno name written into the control file, which selects the error the shim
// returns for failed writes.
class DiskFault : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ASSERT_EQ(access(kZoneTool.c_str(), X_OK), 0) << kZoneTool << " is not built";
        ASSERT_EQ(access(VANTOR_DISKFAULT_SHIM, R_OK), 0) << "the fault shim is not built";
        ASSERT_FALSE(dir_.path.empty());
        coin_dir_ = dir_.path + "/data/tbk";
        ASSERT_EQ(platform_mkdir_p(coin_dir_.c_str(), 0755), 0);
        std::ofstream(coin_dir_ + "/dns-tbk.conf") << "# no mesh neighbours\n";
        secret_ = dir_.path + "/owner.sec";
        std::ofstream(secret_) << forge_to_hex(ForgeBytes(owner_.secret, owner_.secret + 32)) << "\n";
        ::chmod(secret_.c_str(), 0600);
    }

    // The node runs with the fault shim preloaded, limited to writes under the data directory and
    // switched by the control file; ASan's link order check is turned off because a library
    // preloaded ahead of the ASan runtime would otherwise stop the process at start.
    bool start() {
        node_ = std::make_unique<ChildProcess>();
        const char* asan = std::getenv("ASAN_OPTIONS");
        return node_->start(VANTOR_NODE_BIN,
                            {"vantor-node", "--data", dir_.path + "/data", "--only", "tbk", "--stdio",
                             "--ephemeral-ports", "--listen-port", std::to_string(port_), "--seeds", peer_.addr()},
                            {"VANTOR_NODE_CHAIN=regtest", "LD_PRELOAD=" VANTOR_DISKFAULT_SHIM,
                             "VANTOR_DISKFAULT_DIR=" + dir_.path + "/data", "VANTOR_DISKFAULT_CTL=" + ctl(),
                             std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0",
                             "VANTOR_NODE_LAZY", "VANTOR_NODE_IBD_BATCH", "ORBALT_DNS_PEER", "ORBALT_DNS_LISTEN",
                             "ORBALT_DNS_PORT", "ORBALT_DNS_TEST", "IDX_TEST_CRASH_AT"});
    }

    // Writing an errno name into this file makes writes fail; removing it lets them succeed again.
    std::string ctl() const { return dir_.path + "/fault"; }
    std::string index() const { return coin_dir_ + "/tbk.db"; }

    // Polls (keeping the node's pipes empty) until `done` holds.
    template <class F>
    bool wait_for(int timeout_ms, F done) {
        const int64_t end = platform_mono_ms() + timeout_ms;
        std::string line;
        for (;;) {
            while (node_->read_line(&line, 1)) {
            }
            // Waits one millisecond for a byte the node never prints, only to pull in pending
            // standard error; draining both pipes keeps the node from blocking on a full pipe.
            node_->wait_stderr("\x01", 1);  // collects standard error
            if (done()) return true;
            if (platform_mono_ms() >= end) return false;
            platform_sleep_ms(100);
        }
    }

    // True only when the stored height and tip match `c` and the projection has reached the same
    // height.
    bool at(const ForgeChain& c) {
        IndexDbPtr db = idx_db_open_ro(index());
        int64_t h = -1;
        Hash256 tip{};
        return db && idx_db_load_sync(db.get(), &h, &tip) && h == c.height && tip == c.tip &&
               idx_db_projected_height(db.get()) == h;
    }

    std::string make_op(const std::string& host, const std::string& ip, const ForgeChain& c, int64_t height) {
        const std::string file = dir_.path + "/" + host + ".op";
        // Block height h is element h-1 of `blocks`, so the anchor names the block at exactly
        // `height`.
        const Hash256 h = forge_block_hash(c.blocks[size_t(height - 1)]);
        const ProgramResult r =
            run_program(kZoneTool, {"vantor-zone", "put", secret_, host, "A", ip, "--anchor",
                                    std::to_string(height) + ":" + idx_db_hex(h.data(), 32), "-o", file});
        EXPECT_EQ(r.status, 0) << r.err;
        return file;
    }

    ProgramResult publish(const std::string& file) {
        // The tool waits up to 10 seconds for the node's answer; the whole run is killed after 60
        // seconds.
        return run_program(kZoneTool,
                           {"vantor-zone", "publish", file, "--node", "127.0.0.1:" + std::to_string(port_), "--chain",
                            "regtest", "--wait", "10"},
                           {"VANTOR_NODE_CHAIN"}, 60000);
    }

    ProgramResult check() {
        // Exit status 0 means the indexer found nothing wrong with the index and serve store.
        return run_program(kIndexer, {"vantor-indexer", "check", index(), coin_dir_ + "/serve-regtest.db"});
    }

    ScratchDir dir_{"vantor_diskfault"};
    std::string coin_dir_, secret_;
    ForgeKey owner_ = forge_key(71);
    FakePeer peer_{idx_coin_by_name("regtest")->magic};
    uint16_t port_ = unused_loopback_port();
    std::unique_ptr<ChildProcess> node_;
};

// Blocks whose name operations change the registry: `who` commits to and
// claims `name`.
void add_claim(ForgeChain& c, const ForgeKey& who, const std::string& name) {
    Hash256 secret{};
    // The secret varies with the name's length, so claims of names of different lengths get
    // different commitments.
    secret[0] = 9;
    secret[1] = uint8_t(name.size());
    ForgeTx commit, claim;
    commit.salt = c.height;
    commit.spend_key(who).carrier(forge_commit(forge_commitment(secret, name, who.hash)));
    claim.salt = c.height + 1;
    claim.spend_key(who).carrier(forge_claim(secret, name), 10);
    // The commit goes in the block before the claim; the salts keep the two transactions distinct.
    c.add_block({commit});
    c.add_block({claim});
}

TEST_P(DiskFault, NodeKeepsWhatItCommittedAndRecoversWhenWritesSucceedAgain) {
    ForgeChain before = mesh_chain({{"shop", owner_}});
    before.add_empty(3);
    ForgeChain after = before;
    add_claim(after, forge_key(72), "later");
    after.add_empty(2);
    peer_.set_concurrent(true);
    peer_.set_chain(idx_coin_by_name("regtest")->start_hash, 0, before.blocks);

    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for(120000, [&] { return at(before); })) << node_->stderr_text();
    // Snapshot of what was committed before the disk fails; later dumps must equal it exactly.
    const std::string committed = dump(index());
    // Anchored two blocks below the tip, which the node has already indexed.
    const std::string op_a = make_op("www.shop", "192.0.2.1", before, before.height - 2);
    ASSERT_EQ(publish(op_a).status, 0) << node_->stderr_text();
    const std::string zone_committed = zone_ids(coin_dir_ + "/dns-tbk.db");
    ASSERT_NE(zone_committed.find(world_op_id_of(op_a)), std::string::npos);

    // The disk fails; new blocks and a zone operation arrive.
    std::ofstream(ctl()) << GetParam() << "\n";
    // Only standard error written after this offset counts as what the node said while writes
    // failed.
    const size_t err_before = node_->stderr_text().size();
    peer_.set_chain(idx_coin_by_name("regtest")->start_hash, 0, after.blocks);
    // Anchored to `before`, because while writes fail the node cannot advance past that chain.
    const std::string op_b = make_op("mail.shop", "192.0.2.2", before, before.height - 1);
    const ProgramResult refused = publish(op_b);
    EXPECT_NE(refused.status, 0) << "a zone operation was reported held while nothing could be written";
    // A sync pass meets the failing disk (the peer served blocks to it).
    const int served = peer_.blocks_sent.load();
    // A block served after the fault started proves a sync pass reached the failing disk.
    ASSERT_TRUE(wait_for(90000, [&] { return peer_.blocks_sent.load() > served; })) << node_->stderr_text();
    // Give the pass time to fail, and a second one to try again.
    const int conns = peer_.connections.load();
    // The result is ignored: at least two more connections mean a pass failed and another was
    // tried, but a timeout here is not an error.
    wait_for(40000, [&] { return peer_.connections.load() > conns + 1; });

    int status = 0;
    // wait(0) returning false means the node is still running.
    ASSERT_FALSE(node_->wait(0, &status)) << "the node ended (status " << status << ")\n" << node_->stderr_text();
    const std::string during = node_->stderr_text().substr(err_before);
    // SQLite's standard messages for SQLITE_IOERR and SQLITE_FULL, which the node is expected to
    // include in its report.
    const std::string sqlite_says = std::string(GetParam()) == "EIO" ? "disk I/O error" : "database or disk is full";
    EXPECT_NE(during.find("index write failed (" + sqlite_says + ")"), std::string::npos)
        << "the failing index is not reported on standard error:\n" << during;
    EXPECT_NE(during.find("dnsnet: zone store write failed"), std::string::npos)
        << "the failing zone store is not reported on standard error:\n" << during;
    EXPECT_EQ(dump(index()), committed) << "the index changed while writes failed";
    EXPECT_EQ(zone_ids(coin_dir_ + "/dns-tbk.db"), zone_committed);
    const ProgramResult chk = check();
    EXPECT_EQ(chk.status, 0) << chk.out << chk.err;

    // Space returns: the node carries on by itself.
    std::remove(ctl().c_str());
    // No restart: the same process must catch up to `after` once the control file is gone.
    ASSERT_TRUE(wait_for(120000, [&] { return at(after); })) << node_->stderr_text().substr(err_before);
    const std::string ref = dir_.path + "/ref.db";
    // A fresh index folded from the whole of `after`; an empty string means the fold succeeded.
    ASSERT_EQ(forge_fold_into_index(ref, after), "");
    EXPECT_EQ(dump(index()), dump(ref));
    // The operation refused while writes failed must now be admitted, alongside op_a.
    EXPECT_EQ(publish(op_b).status, 0) << node_->stderr_text().substr(err_before);
    const std::string zones = zone_ids(coin_dir_ + "/dns-tbk.db");
    EXPECT_NE(zones.find(world_op_id_of(op_a)), std::string::npos);
    EXPECT_NE(zones.find(world_op_id_of(op_b)), std::string::npos);
    const ProgramResult chk2 = check();
    EXPECT_EQ(chk2.status, 0) << chk2.out << chk2.err;

    // Closing standard input asks the node to end; it must exit with status 0 within 30 seconds.
    node_->close_stdin();
    ASSERT_TRUE(node_->wait(30000, &status));
    EXPECT_EQ(status, 0) << node_->stderr_text().substr(err_before);
}

// Each test runs once with ENOSPC and once with EIO.
INSTANTIATE_TEST_SUITE_P(Faults, DiskFault, testing::Values("ENOSPC", "EIO"));

}  // namespace
