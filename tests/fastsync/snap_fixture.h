// Shared by the snapshot tests: an index database made from a forged chain.
#pragma once

#include <cstring>
#include <string>

#include "indexer/connect.h"
#include "indexer/index_db.h"
#include "registry/registry.h"
#include "support/forge.h"

// An index of `chain`'s blocks (no name operations).
inline bool index_from_chain(const std::string& path, const ForgeChain& chain) {
    IndexDbPtr db = idx_db_open(path);
    if (!db) return false;
    idx_db_set_activation(db.get(), 0);
    const uint8_t magic[2] = {'O', 'B'};
    idx_db_set_onchain_magic(db.get(), magic);
    Registry* reg = sm_new(0);
    std::memcpy(reg->magic, magic, 2);
    Oracle* oracle = oracle_new();
    bool ok = true;
    {
        ConnectCtx ctx;
        idx_connect_init(&ctx, reg, db.get(), oracle, nullptr);
        for (size_t i = 0; ok && i < chain.blocks.size(); i++)
            ok = connect_block(&ctx, int64_t(i + 1), chain.blocks[i].data(), chain.blocks[i].size()) == 1;
        ok = ok && idx_db_project(db.get(), reg) == 1;
    }
    sm_free(reg);
    oracle_free(oracle);
    return ok;
}

