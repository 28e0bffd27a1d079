/*
 * Drives a forged regtest chain for long-running node tests and reads a node's files back as text
 * to compare them. ChainWorld::step either grows the chain through grow and block_txs or cuts it
 * back with truncate and regrows a longer branch. The `pending` claims list ties these together,
 * so a commit made in one block gets its claim in a later one. The free functions open a node's
 * index or zone store read-only and turn their contents into comparable text: a table dump, a
 * state digest, or a set of "name op_id" strings. A loopback port picker sits alongside them.
 */
#include "support/chain_world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "dns/zone_op.h"
#include "indexer/index_db.h"
#include "registry/digest.h"
#include "registry/registry.h"
#include "support/process.h"

namespace {

// Reads four bytes as a little-endian unsigned 32-bit value.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

// ---- the chain ---------------------------------------------------------------

void ChainWorld::truncate(int64_t height) {
    // `height` must be at least 1 so that back() has a block; step keeps the cut at or above base
    // + 1.
    chain.blocks.resize(size_t(height));
    const ForgeBytes& last = chain.blocks.back();
    chain.tip = forge_block_hash(last);
    chain.height = height;
    // Byte 68 is the header's time field, which follows the version, previous hash and merkle
    // root.
    chain.time = le32(last.data() + 68);
}

std::vector<ForgeTx> ChainWorld::block_txs() {
    std::vector<ForgeTx> txs;
    // Zero to three random operations per block; a block may carry only due claims, or nothing at
    // all.
    const int n = pick(4);
    for (int i = 0; i < n; i++) {
        ForgeTx t;
        t.salt = ++salt;
        const int k = pick(int(keys.size()));
        const std::string& name = names[size_t(pick(int(names.size())))];
        // Cases 0 and 1 both commit, so a commit is twice as likely as each other operation.
        switch (pick(6)) {
        case 0:
        case 1: {  // commit now, claim in a later block
            Hash256 secret{};
            // The low eight bytes of the secret come from the fresh salt, so each commit's secret
            // differs.
            for (int b = 0; b < 8; b++) secret[size_t(b)] = uint8_t(salt >> (8 * b));
            t.spend_key(keys[size_t(k)]).carrier(forge_commit(forge_commitment(secret, name, keys[size_t(k)].hash)));
            // The commit lands in block height + 1 and comes due two to four blocks past the
            // current height. At height 100, the commit is in block 101 and the claim in 102, 103
            // or 104.
            pending.push_back({k, name, secret, chain.height + 2 + pick(3)});
            break;
        }
        case 2:
            t.spend_key(keys[size_t(k)]).carrier(forge_transfername(keys[size_t(pick(int(keys.size())))].hash, name));
            break;
        case 3:
            t.spend_key(keys[size_t(k)]).carrier(forge_renewname(name));
            break;
        case 4:
            t.spend_key(keys[size_t(k)]).carrier(forge_releasename(name));
            break;
        default:
            // Asking price falls in 5000..5999.
            t.spend_key(keys[size_t(k)]).carrier(forge_sell(5000 + uint64_t(pick(1000)), 20, name));
            break;
        }
        txs.push_back(std::move(t));
    }
    // The block being built is height + 1, so any claim due at or before it is added after the
    // random operations.
    for (size_t i = 0; i < pending.size();) {
        if (pending[i].due > chain.height + 1) {
            i++;
            continue;
        }
        ForgeTx t;
        t.salt = ++salt;
        t.spend_key(keys[size_t(pending[i].key)]).carrier(forge_claim(pending[i].secret, pending[i].name), 10);
        txs.push_back(std::move(t));
        // Erasing without advancing `i` visits the element that slid into slot `i`.
        pending.erase(pending.begin() + long(i));
    }
    return txs;
}

void ChainWorld::grow(int n) {
    for (int i = 0; i < n; i++) chain.add_block(block_txs());
}

int ChainWorld::step() {
    const int64_t room = chain.height - base;
    if (room >= 2 && pick(reorg_one_in) == 0) {
        // Depth runs 1..min(max_depth, room - 1), so the cut never reaches `base`. With height 110
        // and base 100, room is 10, depth is 1..9, and the chain is cut to 101..109 blocks.
        const int depth = 1 + pick(int(std::min<int64_t>(max_depth, room - 1)));
        truncate(chain.height - depth);
        // Pending commits may sit in the removed blocks, so every pending claim is dropped.
        pending.clear();
        // Regrowing depth + 1..4 blocks makes the new branch strictly longer than the part cut
        // away.
        grow(depth + 1 + pick(4));
        return depth;
    }
    grow(1 + pick(max_grow));
    return 0;
}

// ---- comparing indexes ---------------------------------------------------------

std::string world_dump_index(const std::string& path, std::string* err) {
    err->clear();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails, and it has to be closed.
        sqlite3_close(db);
        *err = "cannot open " + path;
        return "";
    }
    sqlite3_busy_timeout(db, 5000);
    // Each row starts with a tag naming its table and is sorted by a fixed key. Two indexes with
    // the same content therefore dump to byte-identical text.
    static const char* const kQueries[] = {
        "SELECT 'meta', k, v FROM meta WHERE k IN ('height','tip','proj_height') ORDER BY k",
        "SELECT 'name', name, hex(owner), owner_type, lease_expiry, st, hex(seller), seller_type, price, "
        "offer_expiry, hex(buyer), burn_leg, pay_leg, reserve_expiry FROM names ORDER BY name",
        "SELECT 'commit', hex(commitment), commit_height, tx_index, commit_time FROM commits ORDER BY 2,3,4,5",
        "SELECT 'mut', hex(owner), height FROM muts ORDER BY 2",
        "SELECT 'epoch', name, start_height, hex(owner), owner_type FROM epochs ORDER BY 2,3",
        "SELECT 'block', height, hex(hash), time, coinbase, bytes, bits FROM blocks ORDER BY height",
        "SELECT 'raw', height, length(raw), hex(raw) FROM raw_blocks ORDER BY height",
    };
    std::string out;
    // One read transaction: a node writing meanwhile cannot tear the dump.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const char* q : kQueries) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, q, -1, &st, nullptr) != SQLITE_OK) {
            *err += path + ": query failed: " + sqlite3_errmsg(db) + "\n";
            // A failed query only adds to *err; the remaining tables are still dumped.
            continue;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st); c++) {
                const unsigned char* t = sqlite3_column_text(st, c);
                // Columns are joined with "|", and SQL NULL is written as the word NULL.
                out += c ? "|" : "";
                out += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            out += "\n";
        }
        if (rc != SQLITE_DONE) *err += path + ": step failed: " + sqlite3_errmsg(db) + "\n";
        sqlite3_finalize(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return out;
}

std::string world_index_digest(const std::string& path, std::string* err) {
    err->clear();
    IndexDbPtr db = idx_db_open_ro(path);
    if (!db) {
        *err = "cannot open " + path;
        return "";
    }
    Registry* reg = sm_new(idx_db_get_activation(db.get(), 0));
    std::memcpy(reg->magic, "OB", 2);
    idx_db_load_state(db.get(), reg);
    // The digest is taken at the projected height, not the stored one.
    reg->height = idx_db_projected_height(db.get());
    uint8_t d[32];
    sm_state_digest(reg, d);
    sm_free(reg);
    return idx_db_hex(d, 32);
}

std::string world_first_difference(const std::string& a, const std::string& b) {
    size_t pa = 0, pb = 0;
    for (;;) {
        const size_t ea = a.find('\n', pa), eb = b.find('\n', pb);
        // A side that has run out reads as "<end>", so a shorter dump shows up as a difference.
        const std::string la = pa < a.size() ? a.substr(pa, ea - pa) : "<end>";
        const std::string lb = pb < b.size() ? b.substr(pb, eb - pb) : "<end>";
        // Each line is cut to 200 characters to keep the report short. "x\ny\n" against "x\nz\n"
        // yields node: y, fold: z.
        if (la != lb) return "  node: " + la.substr(0, 200) + "\n  fold: " + lb.substr(0, 200);
        if (ea == std::string::npos || eb == std::string::npos) return "  (same)";
        pa = ea + 1;
        pb = eb + 1;
    }
}

long world_dump_names(const std::string& dump) {
    // Counts "name|" at the very start plus each one after a newline; "meta|…\nname|a…\nname|b…"
    // gives 2.
    long n = dump.rfind("name|", 0) == 0 ? 1 : 0;
    for (size_t p = dump.find("\nname|"); p != std::string::npos; p = dump.find("\nname|", p + 1)) n++;
    return n;
}

std::set<std::string> world_zone_ids(const std::string& path, std::string* err) {
    std::set<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *err = "cannot open zone store";
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    // Row operations and clears share one result, with hex lowered to match idx_db_hex-style ids.
    // The set drops duplicates.
    if (sqlite3_prepare_v2(db,
                           "SELECT name, lower(hex(op_id)) FROM st_rows UNION ALL "
                           "SELECT name, lower(hex(clear_id)) FROM st_names WHERE clear_id IS NOT NULL",
                           -1, &st, nullptr) != SQLITE_OK) {
        *err = std::string("zone store query: ") + sqlite3_errmsg(db);
    } else {
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            out.insert(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " " +
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
        if (rc != SQLITE_DONE) *err = std::string("zone store read: ") + sqlite3_errmsg(db);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

std::string world_op_id_of(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ZoneOp op;
    if (!sp_state_op_parse(bytes.data(), bytes.size(), &op)) return "";
    return idx_db_hex(op.op_id, 32);
}

uint16_t world_stable_port() {
    std::random_device rd;
    for (int i = 0; i < 200; i++) {
        // Candidates lie in 20000..31999.
        const uint16_t p = uint16_t(20000 + rd() % 12000);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(p);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A successful bind shows only that nothing held the port at that moment. The socket is
        // closed right away, either way.
        const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) ::close(fd);
        if (free) return p;
    }
    // After 200 failed tries it falls back to unused_loopback_port.
    return unused_loopback_port();
}
