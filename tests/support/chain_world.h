// A changing chain and the checks that a node followed it, for the programs
// that run real nodes for a long time (the crash torture, the soak).
//
// ChainWorld grows a forged regtest chain with random name operations
// (commits and their claims, transfers, renewals, releases, listings) on a
// set of churn names, and now and then reorganises it: cuts it back by 1 to
// `max_depth` blocks and grows a different, longer branch. Blocks at or
// below `base` (where the long-lived names were claimed) never change, so
// zone operations anchored at `stable()` stay valid whatever comes later.
//
// The checks read a node's files directly: its registry tables as text (to
// compare with a from-scratch fold, forge_fold_into_index), the state digest
// the node would report, and the zone operations (op_ids) its zone store
// holds per name.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/forge.h"

struct ChainWorld {
    struct PendingClaim {
        int key;
        std::string name;
        Hash256 secret;
        int64_t due;
    };

    std::mt19937_64 rng;
    ForgeChain chain;
    int64_t base = 0;        // last block that never changes
    int max_depth = 50;      // deepest reorganisation
    int reorg_one_in = 3;    // a step reorganises with this odds (1 in n)
    int max_grow = 6;        // a plain step adds 1..max_grow blocks
    std::vector<ForgeKey> keys;        // who sends the churn operations
    std::vector<std::string> names;    // the churn names
    std::vector<PendingClaim> pending;
    uint64_t salt = 1000;

    int pick(int n) { return int(rng() % uint64_t(n)); }

    // Cuts the chain back to `height` blocks.
    void truncate(int64_t height);
    // Up to three random name operations, plus the claims now due.
    std::vector<ForgeTx> block_txs();
    void grow(int n);
    // Grows the chain or reorganises it; returns the depth of the
    // reorganisation, 0 when the chain only grew.
    int step();
    // The newest height no reorganisation can take away.
    int64_t stable() const { return std::max(base, chain.height - max_depth); }
};

// Registry tables (names, commits, muts, epochs, blocks, raw blocks and the
// sync meta rows) as text, one row per line in a fixed order. Node-local
// rows (peers, peer height, checkpoints) are left out. A database that
// cannot be opened or a query that fails sets *err (the text is then not
// to be compared: two failures would read alike).
std::string world_dump_index(const std::string& index_path, std::string* err);
// The state digest of the registry the index holds, as the node reports it;
// *err set when the index cannot be read.
std::string world_index_digest(const std::string& index_path, std::string* err);
// The first line where two dumps differ, for a report.
std::string world_first_difference(const std::string& node, const std::string& fold);
// Number of name rows in a dump.
long world_dump_names(const std::string& dump);

// "name op_id" for every operation a zone store holds (rows and clears);
// *err says why the store could not be read.
std::set<std::string> world_zone_ids(const std::string& store_path, std::string* err);
// The op_id (hex) of the operation in `file`; "" when it does not parse.
std::string world_op_id_of(const std::string& file);

// A loopback port below the ephemeral range that nothing listens on, for a
// node that keeps its chain port across restarts: a port from the ephemeral
// range could be taken as the source port of some outgoing connection while
// the node is down.
uint16_t world_stable_port();
