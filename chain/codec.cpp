#include "chain/codec.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Caps that keep hostile counts from driving big allocations or long loops.
constexpr uint64_t MAX_TX_INPUTS = 100000;
constexpr uint64_t MAX_TX_OUTPUTS = 100000;
constexpr uint64_t MAX_BLOCK_TXS = 1000000;
constexpr uint64_t MAX_BRANCH_LEN = 64;
constexpr uint64_t MAX_WITNESS_ITEMS = 1000;
// Smallest serialized input (outpoint, empty script, sequence) and output
// (value, empty script): an announced count that cannot fit in the bytes left
// is refused before anything is allocated for it.
constexpr uint64_t MIN_INPUT_BYTES = 36 + 1 + 4;
constexpr uint64_t MIN_OUTPUT_BYTES = 8 + 1;
constexpr size_t HEADER_BYTES = 80;
constexpr int32_t VERSION_AUXPOW = 0x100;

inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

void reset_arrays(ParsedTx* tx) {
    if (tx->inputs != tx->inline_inputs) delete[] tx->inputs;
    if (tx->outputs != tx->inline_outputs) delete[] tx->outputs;
    tx->inputs = tx->inline_inputs;
    tx->input_count = 0;
    tx->input_cap = TX_INLINE_INPUTS;
    tx->outputs = tx->inline_outputs;
    tx->output_count = 0;
    tx->output_cap = TX_INLINE_OUTPUTS;
}

void reset_tx(ParsedTx* tx) {
    reset_arrays(tx);
    tx->raw = nullptr;
    tx->size = 0;
    tx->txid.fill(0);
}

// A transaction whose bytes 4 and 5 are the segregated-witness marker and flag.
inline bool witness_marker(const uint8_t* p, size_t avail) {
    return avail > 5 && p[4] == 0x00 && p[5] == 0x01;
}

// Reads one transaction at p into a freshly reset record; on failure the
// record may hold partial content, which the caller discards. The txid is
// left to the caller when `hash` is false (a block hashes all its
// transactions together).
int read_tx(const uint8_t* p, size_t avail, ParsedTx* tx, bool hash) {
    if (avail < 4 || witness_marker(p, avail)) return 0;
    ByteCursor c = cur_make(p, avail);
    c.pos = 4;  // the version is not kept

    const uint64_t n = cur_varint(&c);
    if (c.err || n < 1 || n > MAX_TX_INPUTS || n > cur_left(&c) / MIN_INPUT_BYTES) return 0;
    if (n > uint64_t(TX_INLINE_INPUTS)) {
        ParsedTxIn* heap = new (std::nothrow) ParsedTxIn[n];
        if (!heap) return 0;
        tx->inputs = heap;
        tx->input_cap = int32_t(n);
    }
    for (uint64_t i = 0; i < n; i++) {
        if (cur_left(&c) < 37) return 0;
        ParsedTxIn& in = tx->inputs[i];
        const uint8_t* outpoint = cur_take(&c, 36);
        std::memcpy(in.prev_txid.data(), outpoint, 32);
        in.prev_index = le32(outpoint + 32);
        in.script_len = cur_varint(&c);
        in.script = cur_take(&c, in.script_len);
        cur_skip(&c, 4);  // sequence
        if (c.err) return 0;
        tx->input_count = int32_t(i + 1);
    }

    const uint64_t m = cur_varint(&c);
    if (c.err || m > MAX_TX_OUTPUTS || m > cur_left(&c) / MIN_OUTPUT_BYTES) return 0;
    if (m > uint64_t(TX_INLINE_OUTPUTS)) {
        ParsedTxOut* heap = new (std::nothrow) ParsedTxOut[m];
        if (!heap) return 0;
        tx->outputs = heap;
        tx->output_cap = int32_t(m);
    }
    for (uint64_t i = 0; i < m; i++) {
        ParsedTxOut& out = tx->outputs[i];
        out.value = cur_i64(&c);
        out.script_len = cur_varint(&c);
        out.script = cur_take(&c, out.script_len);
        out.index = int32_t(i);
        if (c.err) return 0;
        tx->output_count = int32_t(i + 1);
    }

    if (!cur_skip(&c, 4)) return 0;  // lock time
    tx->raw = p;
    tx->size = c.pos;
    if (hash) idx_sha256d(p, c.pos, tx->txid.data());
    return 1;
}

// Parses one transaction at p, ending where its lock time ends (which may be
// before p + avail). 1 with the record filled, or 0 with the record empty.
int parse_tx_at(const uint8_t* p, size_t avail, ParsedTx* tx, bool hash = true) {
    reset_tx(tx);
    if (read_tx(p, avail, tx, hash)) return 1;
    reset_tx(tx);
    return 0;
}

// Walks over the merged-mining section after the header, checking only its
// shape; the proof itself is validated elsewhere from the raw bytes.
int skip_auxpow(ByteCursor* c) {
    const uint8_t* b = c->base;
    const size_t L = c->len;
    // Parent coinbase: the parent chain may serialize it with witness data.
    // It belongs to the parent chain, whose rules are not ours: its counts
    // and lengths are bounded only by the bytes of the record (each element
    // takes at least one byte, so the walk ends when they run out).
    if (cur_left(c) < 4) return 0;
    const bool witness = L > 85 && b[84] == 0x00 && b[85] == 0x01;
    c->pos = witness ? 86 : 84;

    uint64_t n = cur_varint(c);
    if (c->err || n < 1) return 0;
    for (uint64_t i = 0; i < n && !c->err; i++) {
        cur_skip(c, 36);
        cur_skip(c, cur_varint(c));
        cur_skip(c, 4);
    }
    uint64_t m = cur_varint(c);
    for (uint64_t i = 0; i < m && !c->err; i++) {
        cur_skip(c, 8);
        cur_skip(c, cur_varint(c));
    }
    if (witness) {
        for (uint64_t i = 0; i < n && !c->err; i++) {
            const uint64_t items = cur_varint(c);
            for (uint64_t j = 0; j < items && !c->err; j++) cur_skip(c, cur_varint(c));
        }
    }
    cur_skip(c, 4);   // parent coinbase lock time
    cur_skip(c, 32);  // parent block hash

    for (int branch = 0; branch < 2; branch++) {  // coinbase branch, chain branch
        uint64_t len = cur_varint(c);
        if (c->err || len > MAX_BRANCH_LEN) return 0;
        cur_skip(c, 32 * len);
        cur_skip(c, 4);  // side mask / chain index
    }
    cur_skip(c, HEADER_BYTES);  // parent header
    return !c->err;
}

}  // namespace

size_t idx_header_record_len(const uint8_t* p, size_t len) {
    if (p == nullptr || len < HEADER_BYTES) return 0;
    ByteCursor c = cur_make(p, len);
    if (!(int32_t(cur_u32(&c)) & VERSION_AUXPOW)) return HEADER_BYTES;
    c.pos = HEADER_BYTES;
    return skip_auxpow(&c) ? c.pos : 0;
}

namespace {

// Reduces n hashes (32 bytes each, in place) to the root. The buffer holds
// one spare slot after the n hashes: an odd level's last hash is paired
// with a copy of itself there, so the whole level hashes in one batch.
// `mutated` is set when any level pairs two equal hashes: such a tree has
// the same root as the tree with that duplicate removed, so the transaction
// list is ambiguous.
void merkle_root(uint8_t* h, size_t n, uint8_t root[32], bool* mutated) {
    *mutated = false;
    while (n > 1) {
        for (size_t j = 0; j + 1 < n; j += 2) {
            if (std::memcmp(h + 32 * j, h + 32 * (j + 1), 32) == 0) *mutated = true;
        }
        if (n & 1) std::memcpy(h + 32 * n, h + 32 * (n - 1), 32);
        const size_t next = (n + 1) / 2;
        sha256d_64_many(h, h, next);
        n = next;
    }
    std::memcpy(root, h, 32);
}

inline int hexval(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Cursor

uint64_t cur_varint(ByteCursor* c) {
    if (c->err || c->pos >= c->len) {
        c->err = 1;
        return 0;
    }
    const uint8_t first = c->base[c->pos];
    if (first < 0xfd) {
        c->pos++;
        return first;
    }
    const size_t n = first == 0xfd ? 2 : first == 0xfe ? 4 : 8;
    if (c->len - c->pos - 1 < n) {
        c->err = 1;
        return 0;
    }
    const uint8_t* p = c->base + c->pos + 1;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v |= uint64_t(p[i]) << (8 * i);
    c->pos += 1 + n;
    return v;
}

const uint8_t* cur_take(ByteCursor* c, uint64_t n) {
    if (c->err || n > c->len - c->pos) {
        c->err = 1;
        return nullptr;
    }
    const uint8_t* p = c->base + c->pos;
    c->pos += n;
    return p;
}

int cur_skip(ByteCursor* c, uint64_t n) { return cur_take(c, n) != nullptr; }

uint8_t cur_u8(ByteCursor* c) {
    const uint8_t* p = cur_take(c, 1);
    return p ? p[0] : 0;
}

uint32_t cur_u32(ByteCursor* c) {
    const uint8_t* p = cur_take(c, 4);
    return p ? le32(p) : 0;
}

int64_t cur_i64(ByteCursor* c) {
    const uint8_t* p = cur_take(c, 8);
    return p ? int64_t(le64(p)) : 0;
}

// ---------------------------------------------------------------------------
// Transactions

ParsedTx::ParsedTx(ParsedTx&& o) noexcept { *this = std::move(o); }

ParsedTx& ParsedTx::operator=(ParsedTx&& o) noexcept {
    if (this == &o) return *this;
    reset_arrays(this);
    raw = o.raw;
    size = o.size;
    txid = o.txid;
    if (o.inputs == o.inline_inputs) {
        std::memcpy(inline_inputs, o.inline_inputs, sizeof(ParsedTxIn) * size_t(o.input_count));
    } else {
        inputs = o.inputs;
    }
    input_count = o.input_count;
    input_cap = o.input_cap;
    if (o.outputs == o.inline_outputs) {
        std::memcpy(inline_outputs, o.inline_outputs, sizeof(ParsedTxOut) * size_t(o.output_count));
    } else {
        outputs = o.outputs;
    }
    output_count = o.output_count;
    output_cap = o.output_cap;
    // The heap arrays (if any) now belong to this record.
    o.inputs = o.inline_inputs;
    o.outputs = o.inline_outputs;
    reset_tx(&o);
    return *this;
}

ParsedTx::~ParsedTx() { reset_arrays(this); }

void idx_tx_free(ParsedTx* tx) {
    if (tx) reset_arrays(tx);
}

int idx_tx_parse(const uint8_t* data, size_t len, ParsedTx* out) {
    if (!out) return 0;
    if (!data) {
        reset_tx(out);
        return 0;
    }
    if (!parse_tx_at(data, len, out)) return 0;
    if (out->size != len) {
        reset_tx(out);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Blocks

int idx_parse_block(const uint8_t* b, size_t L, ParsedBlock* out, IdxTxCallback cb, void* user) {
    if (!out) return 0;
    *out = ParsedBlock{};
    if (!b || L < HEADER_BYTES) return 0;

    out->version = int32_t(le32(b));
    std::memcpy(out->prev_hash.data(), b + 4, 32);
    std::memcpy(out->merkle_root.data(), b + 36, 32);
    out->time = le32(b + 68);
    out->bits = le32(b + 72);
    out->nonce = le32(b + 76);

    ByteCursor c = cur_make(b, L);
    c.pos = HEADER_BYTES;
    if ((out->version & VERSION_AUXPOW) && !skip_auxpow(&c)) return 0;

    // At most one transaction per 60 block bytes bounds the txid slots to
    // about half the block size whatever count is announced.
    const uint64_t k = cur_varint(&c);
    if (c.err || k > MAX_BLOCK_TXS || k > L / 60 + 1) return 0;
    if (k == 0) {  // tx_count 0, merkle_valid 0
        idx_sha256d(b, HEADER_BYTES, out->hash.data());
        return 1;
    }

    // The transactions are parsed first and hashed afterwards, all at once
    // together with the header: independent messages fill the lanes of the
    // multi-message hash. The callback then sees each transaction with its
    // txid, so a block whose later transaction is malformed reaches no
    // callback at all.
    std::unique_ptr<uint8_t[]> ids(new (std::nothrow) uint8_t[(size_t(k) + 1) * 32]);
    std::unique_ptr<const uint8_t*[]> msgs(new (std::nothrow) const uint8_t*[size_t(k) + 1]);
    std::unique_ptr<size_t[]> lens(new (std::nothrow) size_t[size_t(k) + 1]);
    if (!ids || !msgs || !lens) return 0;

    ParsedTx tx;  // reused for every transaction; arrays released after each
    __int128 coinbase = 0;
    uint64_t tx_bytes = 0;
    const size_t first = c.pos;
    for (uint64_t i = 0; i < k; i++) {
        if (!parse_tx_at(b + c.pos, L - c.pos, &tx, false)) return 0;
        msgs[i] = b + c.pos;
        lens[i] = size_t(tx.size);
        c.pos += tx.size;
        tx_bytes += tx.size;
        if (i == 0) {
            for (int32_t o = 0; o < tx.output_count; o++) coinbase += tx.outputs[o].value;
        }
        idx_tx_free(&tx);
    }
    msgs[k] = b;
    lens[k] = HEADER_BYTES;
    sha256d_many(msgs.get(), lens.get(), size_t(k) + 1, ids.get());
    std::memcpy(out->hash.data(), ids.get() + 32 * k, 32);

    if (cb) {
        size_t pos = first;
        for (uint64_t i = 0; i < k; i++) {
            // The same bytes parsed the same way a moment ago.
            parse_tx_at(b + pos, L - pos, &tx, false);
            std::memcpy(tx.txid.data(), ids.get() + 32 * i, 32);
            pos += tx.size;
            cb(user, &tx, int32_t(i));
            idx_tx_free(&tx);
        }
    }

    out->tx_count = int32_t(k);
    out->tx_bytes = tx_bytes;
    out->coinbase_total = coinbase > INT64_MAX   ? INT64_MAX
                          : coinbase < INT64_MIN ? INT64_MIN
                                                 : int64_t(coinbase);
    uint8_t root[32];
    bool mutated = false;
    merkle_root(ids.get(), size_t(k), root, &mutated);
    out->merkle_valid = !mutated && std::memcmp(root, out->merkle_root.data(), 32) == 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Scripts

int idx_script_payee(const uint8_t* s, size_t n, Hash160* out, int* kind) {
    if (!s || !out || !kind) return 0;
    if (n == 25 && s[0] == 0x76 && s[1] == 0xa9 && s[2] == 0x14 && s[23] == 0x88 && s[24] == 0xac) {
        std::memcpy(out->data(), s + 3, 20);
        *kind = 0;
        return 1;
    }
    if (n == 23 && s[0] == 0xa9 && s[1] == 0x14 && s[22] == 0x87) {
        std::memcpy(out->data(), s + 2, 20);
        *kind = 1;
        return 1;
    }
    return 0;
}

int idx_op_return_payload(const uint8_t* s, size_t n, const uint8_t** payload,
                          size_t* payload_len) {
    if (!s || !payload || !payload_len || n == 0 || s[0] != 0x6a) return 0;
    if (n == 1) {
        *payload = nullptr;
        *payload_len = 0;
        return 1;
    }
    const uint8_t op = s[1];
    size_t header = 0, len = 0;
    if (op >= 0x01 && op <= 0x4b) {
        header = 2;
        len = op;
    } else if (op == 0x4c) {
        if (n < 3 || s[2] < 0x4c) return 0;  // shorter pushes have a direct form
        header = 3;
        len = s[2];
    } else if (op == 0x4d) {
        if (n < 4) return 0;
        len = size_t(s[2]) | size_t(s[3]) << 8;
        if (len < 256 || len > 9996) return 0;
        header = 4;
    } else {
        return 0;
    }
    if (n != header + len) return 0;
    *payload = s + header;
    *payload_len = len;
    return 1;
}

// ---------------------------------------------------------------------------
// Hex

void idx_hash_to_hex(const Hash256& h, char out[65]) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < 32; i++) {
        const uint8_t v = h[31 - i];
        out[2 * i] = digits[v >> 4];
        out[2 * i + 1] = digits[v & 15];
    }
    out[64] = '\0';
}

int idx_hex_to_hash(const char* text, Hash256* out) {
    if (!text || !out) return 0;
    uint8_t tmp[32];
    for (size_t i = 0; i < 32; i++) {
        // A short text stops at its terminator, which is not a hex digit.
        const int hi = hexval(text[2 * i]);
        if (hi < 0) return 0;
        const int lo = hexval(text[2 * i + 1]);
        if (lo < 0) return 0;
        tmp[31 - i] = uint8_t(hi << 4 | lo);
    }
    if (text[64] != '\0') return 0;
    std::memcpy(out->data(), tmp, 32);
    return 1;
}

int idx_hex_to_bytes(const char* text, uint8_t* out, size_t cap, size_t* out_len) {
    if (!text || !out_len) return 0;
    size_t digits = 0;
    while (text[digits] != '\0') {
        if (hexval(text[digits]) < 0) return 0;
        digits++;
    }
    if (digits % 2 != 0 || digits / 2 > cap) return 0;
    if (digits > 0 && !out) return 0;
    for (size_t i = 0; i < digits / 2; i++) {
        out[i] = uint8_t(hexval(text[2 * i]) << 4 | hexval(text[2 * i + 1]));
    }
    *out_len = digits / 2;
    return 1;
}
