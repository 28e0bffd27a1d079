// Shared by the fast-sync tests: a forged regtest chain in which a key
// registers "shop", indexes of its first blocks, snapshots of them (true or
// doctored) and a dump of an index's contents for comparisons.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "fastsync/commands.h"
#include "fastsync/snapshot.h"
#include "indexer/index_db.h"
#include "support/forge.h"
#include "support/forge_index.h"

// Block times end a few hours before now, so the lease runs well past the
// test. `owner` commits to "shop" at height 13 and claims it at 14; empty
// blocks follow up to `tip`.
inline ForgeChain shop_chain(const ForgeKey& owner, int tip, uint32_t spacing = 60) {
    ForgeChain c = ForgeChain::regtest();
    c.time = static_cast<uint32_t>(std::time(nullptr) - 6 * 3600);
    c.spacing = spacing;
    c.add_empty(12);
    const Hash256 secret{42};
    ForgeTx commit;
    commit.salt = 1;
    commit.spend_key(owner).carrier(forge_commit(forge_commitment(secret, "shop", owner.hash)));
    c.add_block({commit});
    ForgeTx claim;
    claim.salt = 2;
    claim.spend_key(owner).carrier(forge_claim(secret, "shop"), 10);
    c.add_block({claim});
    if (tip > 14) c.add_empty(tip - 14);
    return c;
}

// The chain cut after its first n blocks.
inline ForgeChain chain_prefix(const ForgeChain& c, size_t n) {
    ForgeChain p = c;
    p.blocks.resize(n);
    return p;
}

// Folds the first n blocks into <dir>/index-<n>.db and exports the snapshot
// <dir>/snap-<n>. Returns the snapshot directory ("" on failure) and its pin.
inline std::string make_snapshot(const std::string& dir, const ForgeChain& c, size_t n, std::string* pin) {
    const std::string db = dir + "/index-" + std::to_string(n) + ".db";
    const std::string snap = dir + "/snap-" + std::to_string(n);
    if (!forge_fold_into_index(db, chain_prefix(c, n)).empty()) return "";
    FILE* sink = std::fopen("/dev/null", "w");
    const int rc = vt_snap_export("regtest", db.c_str(), snap.c_str(), sink, sink);
    std::fclose(sink);
    if (rc != 0) return "";
    uint8_t d[32];
    if (!idx_snap_file_sha256(snap + "/state.db", d, nullptr)) return "";
    *pin = snap_hex32(d);
    return snap;
}

inline bool sql_exec(const std::string& db, const std::string& sql, const void* blob = nullptr, int n = 0) {
    sqlite3* h = nullptr;
    bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK;
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
    if (ok && blob) sqlite3_bind_blob(st, 1, blob, n, SQLITE_TRANSIENT);
    ok = ok && sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    sqlite3_close(h);
    return ok;
}

// Doctors a snapshot the way a forger would: "shop" now belongs to
// `new_owner`, the MANIFEST carries the fingerprints of the doctored state
// and the new pin matches the file. Returns the new pin ("" on failure).
inline std::string doctor_snapshot(const std::string& snap, const Hash160& new_owner) {
    const std::string state = snap + "/state.db";
    if (!sql_exec(state, "UPDATE names SET owner=?1 WHERE name='shop'", new_owner.data(), 20)) return "";
    int64_t height = 0, activation = 0;
    Hash256 tip{};
    std::string digest, ecmh;
    if (!snap_digests("regtest", state, &height, &tip, &activation, &digest, &ecmh)) return "";
    SnapManifest m;
    if (!snap_manifest_read(snap + "/MANIFEST", &m)) return "";
    std::string out;
    size_t at = 0;
    while (at < m.text.size()) {
        size_t end = m.text.find('\n', at);
        if (end == std::string::npos) end = m.text.size();
        std::string line = m.text.substr(at, end - at);
        if (line.rfind("state_digest ", 0) == 0) line = "state_digest " + digest;
        if (line.rfind("state_ecmh ", 0) == 0) line = "state_ecmh " + ecmh;
        out += line + "\n";
        at = end + 1;
    }
    FILE* f = std::fopen((snap + "/MANIFEST").c_str(), "wb");
    if (!f) return "";
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
    uint8_t d[32];
    if (!idx_snap_file_sha256(state, d, nullptr)) return "";
    return snap_hex32(d);
}

// Every row of every table of an index as text, in key order.
inline std::string db_dump(const std::string& db) {
    sqlite3* h = nullptr;
    std::string out;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return "(cannot open)";
    }
    sqlite3_stmt* t = nullptr;
    sqlite3_prepare_v2(h, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &t, nullptr);
    while (sqlite3_step(t) == SQLITE_ROW) {
        const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(t, 0));
        out += "[" + name + "]\n";
        sqlite3_stmt* r = nullptr;
        const std::string q = "SELECT * FROM \"" + name + "\" ORDER BY 1, 2";
        if (sqlite3_prepare_v2(h, q.c_str(), -1, &r, nullptr) != SQLITE_OK) {
            sqlite3_prepare_v2(h, ("SELECT * FROM \"" + name + "\" ORDER BY 1").c_str(), -1, &r, nullptr);
        }
        while (r && sqlite3_step(r) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(r); i++) {
                const unsigned char* p = static_cast<const unsigned char*>(sqlite3_column_blob(r, i));
                const int n = sqlite3_column_bytes(r, i);
                char hx[3];
                for (int k = 0; k < n; k++) {
                    std::snprintf(hx, sizeof hx, "%02x", p[k]);
                    out += hx;
                }
                out += '|';
            }
            out += '\n';
        }
        sqlite3_finalize(r);
    }
    sqlite3_finalize(t);
    sqlite3_close(h);
    return out;
}
