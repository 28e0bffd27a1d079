/*
 * Forges a regtest chain in which keys commit to and then claim names, folds it into an index
 * database and checks the projected rows. forge_fold_into_index opens the database, sets
 * activation 0 and the "OB" magic, connects every forged block into a fresh registry and oracle,
 * projects the registry and frees both. forge_index_with_claims builds the chain, folds it, then
 * reopens the database to confirm each name's owner and lease. forge_key_from_secret_file rebuilds
 * a key from a hex secret file.
 */
#include "support/forge_index.h"

#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "dns/zone_op.h"
#include "indexer/connect.h"
#include "indexer/index_db.h"
#include "registry/registry.h"

// Block i is connected at height i+1 because chain.blocks holds only blocks appended after the
// start block at height 0.
std::string forge_fold_into_index(const std::string& index_path, const ForgeChain& chain) {
    IndexDbPtr db = idx_db_open(index_path);
    if (!db) return "cannot open " + index_path;
    idx_db_set_activation(db.get(), 0);
    const uint8_t magic[2] = {'O', 'B'};
    idx_db_set_onchain_magic(db.get(), magic);
    Registry* reg = sm_new(0);
    std::memcpy(reg->magic, magic, 2);
    Oracle* oracle = oracle_new();
    std::string error;
    {
        ConnectCtx ctx;
        idx_connect_init(&ctx, reg, db.get(), oracle, nullptr);
        // The loop stops at the first block for which connect_block does not return 1; projection
        // then never runs.
        for (size_t i = 0; error.empty() && i < chain.blocks.size(); i++)
            if (connect_block(&ctx, static_cast<int64_t>(i + 1), chain.blocks[i].data(), chain.blocks[i].size()) != 1)
                error = "a forged block did not connect";
        if (error.empty() && idx_db_project(db.get(), reg) != 1) error = "projection failed";
    }
    sm_free(reg);
    oracle_free(oracle);
    return error;
}

ForgeIndexResult forge_index_with_claim(const std::string& index_path, const std::string& name,
                                        const ForgeKey& key) {
    return forge_index_with_claims(index_path, {{name, key}});
}

ForgeIndexResult forge_index_with_claims(const std::string& index_path, const std::vector<ForgeClaim>& claims) {
    // Transactions go in blocks of at most 500; 1200 claims give commit blocks of 500, 500 and
    // 200, then claim blocks of the same sizes.
    constexpr size_t kPerBlock = 500;
    ForgeIndexResult out;
    ForgeChain c = ForgeChain::regtest();
    // With one claim the chain gets 12 + 1 + 1 + 2 = 16 blocks at 60 s spacing, so its last header
    // is about 5 h 44 min before now.
    c.time = static_cast<uint32_t>(std::time(nullptr) - 6 * 3600);
    c.spacing = 60;
    c.add_empty(12);  // chain time comes from the previous 11 blocks
    // The commitment hashes name and claimant together with the shared secret, so each name still
    // gets its own commitment.
    const Hash256 secret{42};
    uint64_t salt = 0;
    // Every claim lands in a block after all the commits.
    for (int pass = 0; pass < 2; pass++) {  // every commit, then every claim
        for (size_t i = 0; i < claims.size(); i += kPerBlock) {
            std::vector<ForgeTx> txs;
            for (size_t j = i; j < claims.size() && j < i + kPerBlock; j++) {
                const ForgeClaim& cl = claims[j];
                ForgeTx t;
                // The salt keeps rising across both passes, so the commit and the claim spending
                // the same key get different derived prevouts.
                t.salt = ++salt;
                t.spend_key(cl.key);
                if (pass == 0)
                    t.carrier(forge_commit(forge_commitment(secret, cl.name, cl.key.hash)));
                else
                    t.carrier(forge_claim(secret, cl.name), 10);
                txs.push_back(std::move(t));
            }
            c.add_block(txs);
        }
    }
    c.add_empty(2);

    out.error = forge_fold_into_index(index_path, c);
    if (!out.error.empty()) return out;
    // The fold's handle went out of scope when it returned, so the database is opened again to
    // read the projected rows.
    IndexDbPtr db = idx_db_open(index_path);
    if (!db) {
        out.error = "cannot open " + index_path;
        return out;
    }

    for (const ForgeClaim& cl : claims) {
        NameRow row{};
        if (idx_db_name_row(db.get(), cl.name, &row) != 1) {
            out.error = cl.name + " was not registered";
            return out;
        }
        // The lease must end more than 604800 s (7 × 86400) from now, and all 20 owner bytes must
        // equal the key's hash.
        if (row.lease_expiry <= std::time(nullptr) + 7 * 86400 ||
            std::memcmp(row.owner.data(), cl.key.hash.data(), 20) != 0) {
            out.error = cl.name + " is not held by the key for the coming week";
            return out;
        }
    }
    out.ok = true;
    // With one claim this is 16, the height of the last block.
    out.tip = c.height;
    return out;
}

// Only exactly 65 characters ending in a newline pass; an unreadable file yields empty text and
// returns false, and the public key is always derived in compressed form.
bool forge_key_from_secret_file(const std::string& path, ForgeKey* k) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    if (text.size() != 65u || text.back() != '\n') return false;
    text.pop_back();
    const ForgeBytes secret = forge_hex(text);
    std::memcpy(k->secret, secret.data(), 32);
    k->pub.resize(33);
    if (!sp_pubkey(k->secret, k->pub.data())) return false;
    sp_hash160(k->pub.data(), 33, k->hash.data());
    return true;
}
