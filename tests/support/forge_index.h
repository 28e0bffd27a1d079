// Builds an index database from a small forged regtest chain in which `key`
// commits to and claims `name` (or each key its name). Block times end a few
// hours before now, so the leases run well past the test (zone admission and
// serving judge leases by the wall clock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/forge.h"

struct ForgeIndexResult {
    bool ok = false;
    std::string error;   // why it failed
    int64_t tip = 0;     // height of the last folded block
};

// Folds the chain's blocks (heights 1 up) into the index at `index_path`,
// with activation 0 and the maker's on-chain magic, and projects the
// registry. Empty on success, else the reason.
std::string forge_fold_into_index(const std::string& index_path, const ForgeChain& chain);

ForgeIndexResult forge_index_with_claim(const std::string& index_path, const std::string& name,
                                        const ForgeKey& key);

struct ForgeClaim {
    std::string name;
    ForgeKey key;
};
// Many names at once, up to 500 commits or claims per block; fails unless
// every name ends up held by its key for the coming week.
ForgeIndexResult forge_index_with_claims(const std::string& index_path, const std::vector<ForgeClaim>& claims);

// The owner key that `vantor-zone keygen` wrote to `path` (64 hex digits
// and a newline), with its compressed public key and owner hash.
bool forge_key_from_secret_file(const std::string& path, ForgeKey* k);
