// Hostile bytes into the block parser, touching every script it hands out.
#include <cstddef>
#include <cstdint>

#include "chain/codec.h"

namespace {

// Holds the input's byte range and the index the next visited transaction must carry. The entry
// point and visit share it through the user pointer.
struct Span {
    const uint8_t* begin;
    const uint8_t* end;
    int32_t next_index;
};

void visit(void* user, const ParsedTx* tx, int32_t index) {
    Span* s = static_cast<Span*>(user);
    // Transactions must arrive numbered 0, 1, 2 and so on, with their raw bytes inside the input.
    // The post-increment advances the expected index on every call.
    if (index != s->next_index++ || tx->raw < s->begin || tx->raw + tx->size > s->end)
        __builtin_trap();
    for (int32_t i = 0; i < tx->output_count; i++) {
        const ParsedTxOut& out = tx->outputs[i];
        if (out.script < tx->raw || out.script + out.script_len > tx->raw + tx->size)
            __builtin_trap();
        Hash160 h;
        int kind;
        // The result is ignored: only the memory access is exercised.
        idx_script_payee(out.script, out.script_len, &h, &kind);
        const uint8_t* p;
        size_t n;
        // A payload is checked only when one is reported and is non-empty, and it must lie within
        // its output's script.
        if (idx_op_return_payload(out.script, out.script_len, &p, &n) && n > 0 &&
            (p < out.script || p + n > out.script + out.script_len))
            __builtin_trap();
    }
    for (int32_t i = 0; i < tx->input_count; i++) {
        const ParsedTxIn& in = tx->inputs[i];
        if (in.script < tx->raw || in.script + in.script_len > tx->raw + tx->size)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Span span{data, data + size, 0};
    ParsedBlock pb;
    if (idx_parse_block(data, size, &pb, visit, &span)) {
        // The visited count must equal tx_count, and tx_bytes cannot exceed the input.
        if (pb.tx_count != span.next_index || pb.tx_bytes > size) __builtin_trap();
        if (pb.tx_count == 0 && pb.merkle_valid != 0) __builtin_trap();
    }
    return 0;
}
