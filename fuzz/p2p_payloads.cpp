// Hostile payloads into every reader of the peer protocol: version fields,
// inventories, locators, headers (with AuxPoW sections) and address lists.
// What a reader accepts must survive a rebuild and a second read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "indexer/net.h"

// Runs one input through each peer-protocol reader in turn: version, inventory, locator, headers,
// header length, address harvest and policy count. An accepted inventory or header list is rebuilt
// and read again, and the second read must return the same count and, for headers, the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A null input of size zero becomes a pointer to one local byte, so the readers and the
    // pointer bounds below never see null.
    static const uint8_t empty = 0;
    if (!data) data = &empty;

    P2pVersionInfo v;
    p2p_version_read(data, size, &v);
    if (v.has_agent && (v.agent < data || v.agent + v.agent_len + 4 > data + size)) __builtin_trap();
    learn_self_ip(data, size, "198.51.100.1:22556");

    std::vector<P2pInv> inv;
    uint64_t count = 0;
    const int64_t n_inv = p2p_inv_read(data, size, &inv, 600, &count);
    if (n_inv >= 0) {
        // The returned count must equal the announced one while at most 600 entries are kept; an
        // announced count of 1000 keeps 600 entries.
        if (uint64_t(n_inv) != count || inv.size() != std::min<uint64_t>(count, 600)) __builtin_trap();
        std::vector<uint8_t> again;
        p2p_inv_build(&again, inv.data(), inv.size());
        std::vector<P2pInv> back;
        if (p2p_inv_read(again.data(), again.size(), &back, 600) != int64_t(inv.size())) __builtin_trap();
    }

    P2pLocator loc;
    if (p2p_locator_read(data, size, &loc) == 1) {
        // The counted hashes and one further 32-byte hash must all lie inside the input.
        if (loc.hashes + 32 * loc.count + 32 > data + size) __builtin_trap();
    }

    std::vector<P2pHeaderRef> hs;
    const int64_t n_hdr = p2p_headers_read(data, size, &hs, 2000);
    if (n_hdr >= 0) {
        for (const P2pHeaderRef& h : hs)
            if (h.data < data || h.data + h.len > data + size || h.len < 80) __builtin_trap();
        std::vector<uint8_t> again;
        p2p_headers_build(&again, hs.data(), hs.size());
        std::vector<P2pHeaderRef> back;
        if (p2p_headers_read(again.data(), again.size(), &back, 2000) != n_hdr) __builtin_trap();
        for (size_t i = 0; i < hs.size(); i++)
            if (back[i].len != hs[i].len || std::memcmp(back[i].data, hs[i].data, hs[i].len) != 0)
                __builtin_trap();
    }
    const size_t hl = p2p_header_len(data, size);
    if (hl > size || (hl && hl < 80)) __builtin_trap();

    // No database: the harvest walks and filters but records nothing.
    const int kept = addr_harvest(nullptr, data, size, size & 1);
    // Each kept address consumes P2P_ADDR_LEN input bytes, so kept addresses times that length
    // cannot exceed the input size.
    if (kept < 0 || kept > 1000 || size_t(kept) * P2P_ADDR_LEN > size) __builtin_trap();

    size_t pos = 0;
    uint64_t c = 0;
    if (net_policy_read_count(data, size, &pos, &c) && (pos > size || c > 0xFFFF)) __builtin_trap();
    return 0;
}
