// Hostile bytes into the transaction parser and the cursor primitives.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "chain/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ParsedTx tx;
    if (idx_tx_parse(data, size, &tx)) {
        if (tx.size != size || tx.input_count < 1) __builtin_trap();
        // Every script must lie inside the input; reading it lets the
        // sanitizer check that.
        uint64_t sum = 0;
        for (int32_t i = 0; i < tx.input_count; i++) {
            const ParsedTxIn& in = tx.inputs[i];
            if (in.script_len > size || in.script < data || in.script + in.script_len > data + size)
                __builtin_trap();
            for (uint64_t j = 0; j < in.script_len; j++) sum += in.script[j];
        }
        for (int32_t i = 0; i < tx.output_count; i++) {
            const ParsedTxOut& out = tx.outputs[i];
            if (out.index != i || out.script < data || out.script + out.script_len > data + size)
                __builtin_trap();
            for (uint64_t j = 0; j < out.script_len; j++) sum += out.script[j];
        }
        ParsedTx moved(std::move(tx));
        if (moved.input_count < 1 || tx.input_count != 0) __builtin_trap();
        idx_tx_free(&moved);
        (void)sum;
    } else if (tx.input_count != 0 || tx.output_count != 0 || tx.inputs != tx.inline_inputs) {
        __builtin_trap();
    }

    // The cursor never moves past the end, and an error is sticky.
    ByteCursor c = cur_make(data, size);
    while (!c.err) {
        uint64_t v = cur_varint(&c);
        cur_skip(&c, v & 0xff);
        if (c.pos > c.len) __builtin_trap();
    }
    if (cur_varint(&c) != 0 || cur_u32(&c) != 0) __builtin_trap();
    return 0;
}
