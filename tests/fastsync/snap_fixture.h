// Shared by the snapshot tests: an index database made from a forged chain.
#pragma once

#include <cstring>
#include <string>

#include "indexer/connect.h"
#include "indexer/index_db.h"
#include "registry/registry.h"
#include "support/forge.h"
#include "support/forge_index.h"

// An index of `chain`'s blocks (no name operations).
inline bool index_from_chain(const std::string& path, const ForgeChain& chain) {
    return forge_fold_into_index(path, chain).empty();
}

