// Builds an index database from a small forged regtest chain in which `key`
// commits to and claims `name`. Block times end a few hours before now, so the
// lease runs well past the test (zone admission and serving judge leases by
// the wall clock).
#pragma once

#include <cstdint>
#include <string>

#include "support/forge.h"

struct ForgeIndexResult {
    bool ok = false;
    std::string error;   // why it failed
    int64_t tip = 0;     // height of the last folded block
};

ForgeIndexResult forge_index_with_claim(const std::string& index_path, const std::string& name,
                                        const ForgeKey& key);
