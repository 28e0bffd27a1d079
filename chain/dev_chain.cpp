#include "chain/dev_chain.h"

#include <atomic>

namespace {

// Written by the entry before any service starts, read by every thread later.
std::atomic<const CoinProfile*> g_dev_chain{nullptr};

}  // namespace

int node_dev_chain_set(const char* code) {
    if (!code || !*code) {
        g_dev_chain.store(nullptr);
        return 0;
    }
    const CoinProfile* p = idx_coin_by_name(code);
    g_dev_chain.store(p);
    return p ? 1 : -1;
}

const CoinProfile* node_dev_chain() { return g_dev_chain.load(); }

const CoinProfile* node_chain_profile(const AppInstance* row) {
    if (const CoinProfile* dev = g_dev_chain.load()) return dev;
    return row && row->coin ? idx_coin_by_name(row->coin) : nullptr;
}
