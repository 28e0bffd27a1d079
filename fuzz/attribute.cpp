// Hostile transactions into signature attribution and the registry view.
// Input layout: byte 0 is the input index to examine, the rest is the
// serialised transaction.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "chain/codec.h"
#include "registry/attribution.h"
#include "registry/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t input = data[0];
    const uint8_t* tx = data + 1;
    const size_t len = size - 1;

    Hash160 owner;
    owner.fill(0xee);
    uint8_t type = 0xee;
    const int rc = idx_attribute(tx, len, input, &owner, &type);
    if (rc < ATTR_UNSUPPORTED || rc > ATTR_OK) __builtin_trap();
    if (rc == ATTR_OK && type > OWNER_SCRIPT_HASH) __builtin_trap();
    if (rc != ATTR_OK && type != 0xee) __builtin_trap();  // nothing written on refusal

    // The same bytes as a signature push.
    uint8_t r[32], s[32];
    der_parse(tx, len, r, s);

    uint8_t digest[32];
    const uint8_t code[2] = {0x51, 0xae};
    idx_sighash_all(tx, len, input, code, sizeof code, digest);

    ParsedTx ptx;
    if (idx_tx_parse(tx, len, &ptx)) {
        RegistryTx rtx;
        const uint8_t magic[2] = {'O', 'B'};
        if (idx_registry_tx(magic, &ptx, 1, &rtx)) {
            if (rtx.n_inputs != static_cast<uint32_t>(ptx.input_count) || rtx.n_carriers == 0)
                __builtin_trap();
            const RegistryTxInput* in = sm_tx_inputs(&rtx);
            for (uint32_t i = 0; i < rtx.n_inputs; i++)
                if (in[i].attributed && in[i].owner_type > OWNER_SCRIPT_HASH) __builtin_trap();
        }
        sm_tx_free(&rtx);
    }
    return 0;
}
