// vantor-fold: folds a file of blocks into an index database the way the sync
// driver does (recovery at start, connect, project every N blocks and at the
// end), without any network. A developer tool for crash and replay tests and
// for timing the fold.
//
// Block file: the height of the first block (8 bytes, little-endian), then
// per block its length (4 bytes, little-endian) and its bytes.
//
// Usage: vantor-fold <db> <blocks-file> [--every N] [--activation H]
//                    [--ckpt-every N] [--batch N] [--serve PATH]
// Prints the registry digests on standard output when done. The connection
// honours IDX_TEST_CRASH_AT (exit 137 right after saving that height).
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "indexer/connect.h"
#include "indexer/index_db.h"
#include "indexer/serve_link.h"
#include "registry/digest.h"
#include "registry/registry.h"
#include "serve/serve_store.h"

namespace {

// Prints the synopsis to standard error and returns 2, which main hands back as the exit status
// for a missing file argument, an unknown option or an option without a valid number.
int usage() {
    std::fprintf(stderr,
                 "usage: vantor-fold <db> <blocks-file> [--every N] [--activation H] "
                 "[--ckpt-every N] [--batch N] [--serve PATH]\n");
    return 2;
}

// Appends the whole file to out in 64 KiB chunks until fread returns 0. Returns false when the
// file cannot be opened or a read error ended the loop; in both cases main stops before using the
// buffer.
bool read_file(const char* path, std::vector<uint8_t>* out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Assembles n bytes, least significant first, into an unsigned value; n may be at most 8. Example:
// bytes 01 02 with n = 2 give 0x0201 = 513.
uint64_t le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// A view into the file buffer read by main: p points inside `file`, so that vector must stay alive
// and unchanged while blocks are connected.
struct Block {
    const uint8_t* p;
    size_t n;
};

// Accepts only a complete base-10 string: "", "12x" and " " fail, while "-5" and "12" pass.
bool parse_number(const char* s, long long* out) {
    char* end = nullptr;
    *out = std::strtoll(s, &end, 10);
    return end && end != s && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    idx_serve_link_set(serve_store_link());
    // every = 16 projects at every 16th height. batch = 0 opens no explicit transactions.
    // ckpt_every starts at LLONG_MIN to mean "not given", so that any value a user passes, 0
    // included, is written to the database.
    long long every = 16, activation = 0, ckpt_every = LLONG_MIN, batch = 0;
    const char* serve_path = nullptr;
    // Options start after <db> and <blocks-file>. A trailing "--serve" with no value fails the
    // first test and then matches no numeric slot, so it ends in usage().
    for (int i = 3; i < argc; i++) {
        if (!std::strcmp(argv[i], "--serve") && i + 1 < argc) {
            serve_path = argv[++i];
            continue;
        }
        long long* slot = nullptr;
        if (!std::strcmp(argv[i], "--every")) slot = &every;
        else if (!std::strcmp(argv[i], "--activation")) slot = &activation;
        else if (!std::strcmp(argv[i], "--ckpt-every")) slot = &ckpt_every;
        else if (!std::strcmp(argv[i], "--batch")) slot = &batch;
        if (!slot || i + 1 >= argc || !parse_number(argv[++i], slot)) return usage();
    }

    std::vector<uint8_t> file;
    if (!read_file(argv[2], &file) || file.size() < 8) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    // The first 8 bytes give the height of the first block in the file; each block's height is
    // derived from it by position.
    const int64_t first = static_cast<int64_t>(le(file.data(), 8));
    std::vector<Block> blocks;
    // Each record is a 4-byte length followed by that many bytes. One to three stray bytes at the
    // end stop the loop without an error, while a record that is too short or runs past the end of
    // the file is fatal.
    for (size_t pos = 8; pos < file.size();) {
        if (file.size() - pos < 4) break;
        const size_t n = le(file.data() + pos, 4);
        pos += 4;
        // A block shorter than 80 bytes is refused; bytes 4 to 35 of the first block are read
        // below as the start hash.
        if (n < 80 || file.size() - pos < n) {
            std::fprintf(stderr, "%s: block %zu cut short\n", argv[2], blocks.size());
            return 1;
        }
        blocks.push_back(Block{file.data() + pos, n});
        pos += n;
    }
    if (blocks.empty()) {
        std::fprintf(stderr, "%s: no blocks\n", argv[2]);
        return 1;
    }

    IndexDbPtr db = idx_db_open(argv[1]);
    if (!db) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    // Written only when --ckpt-every was given, and before the checkpoint seeding below reads the
    // database.
    if (ckpt_every != LLONG_MIN) idx_db_meta_set_ll(db.get(), "rb_ckpt_every", ckpt_every);
    // The command-line activation goes to idx_db_get_activation, and whatever it returns is stored
    // back and also passed to sm_new, so the database and the registry use the same value.
    const int64_t act = idx_db_get_activation(db.get(), activation);
    idx_db_set_activation(db.get(), act);
    const uint8_t magic[2] = {'O', 'B'};
    idx_db_set_onchain_magic(db.get(), magic);

    Registry* reg = sm_new(act);
    std::memcpy(reg->magic, magic, 2);
    Oracle* oracle = oracle_new();
    idx_db_load_state(db.get(), reg);
    idx_db_oracle_warm(db.get(), oracle);
    oracle_set_subsidy(oracle, idx_db_get_subsidy(db.get(), ORACLE_DEFAULT_SUBSIDY));

    // The block before the first one in the file plays the coin profile's
    // start block.
    const int64_t start_height = first - 1;
    // Bytes 4 to 35 of the first block are taken as the hash of the block before it, which the
    // sync state starts from.
    Hash256 start_hash;
    std::memcpy(start_hash.data(), blocks[0].p + 4, 32);
    int64_t height = start_height;
    Hash256 tip = start_hash;
    // With no sync state saved, folding starts just below the first block of the file, and epochs
    // are marked from 0.
    if (!idx_db_load_sync(db.get(), &height, &tip)) {
        height = start_height;
        tip = start_hash;
        idx_db_epochs_mark(db.get(), 0);
    }
    // Recovery may move height and tip back. When it reports that it did, oracle data from the new
    // height + 1 upward is rolled back so that it matches.
    if (idx_sync_recover(db.get(), start_height, start_hash, &height, &tip))
        oracle_rollback(oracle, height + 1);
    // Set before the checkpoint seed so that a first checkpoint is taken at the resumed height.
    reg->height = height;
    if (idx_db_ckpt_seed(db.get(), reg) == 1)
        std::fprintf(stderr, "rb_ckpt: first checkpoint taken on open at height %lld\n",
                     static_cast<long long>(height));

    ServeStorePtr serve;
    if (serve_path) {
        serve = serve_store_open(serve_path);
        if (!serve) std::fprintf(stderr, "cannot open serve store %s; going on without\n", serve_path);
        else serve_store_prune_above(serve.get(), height);
    }
    ConnectCtx ctx;
    idx_connect_init(&ctx, reg, db.get(), oracle, serve.get());
    int rc = 0;
    long long in_batch = 0;
    // Resumes at the block after the saved height. Block h sits at index h - first. When the
    // database is already at the last block, no block is connected, but the final projection still
    // runs.
    for (int64_t h = height + 1; h < first + static_cast<int64_t>(blocks.size()); h++) {
        // With --batch N, a transaction is opened on the index and the serve store at the first
        // block of each group of N; ibd_commit closes it.
        if (batch > 0 && in_batch == 0) {
            if (db->conn.exec("BEGIN IMMEDIATE") != SQLITE_OK) {
                rc = 1;
                break;
            }
            serve_store_begin(serve.get());
        }
        const Block& b = blocks[static_cast<size_t>(h - first)];
        if (!connect_block(&ctx, h, b.p, b.n)) {
            std::fprintf(stderr, "block %lld not connected\n", static_cast<long long>(h));
            rc = 1;
            break;
        }
        // Example with --batch 3: blocks at heights 10, 11 and 12 share one transaction, which is
        // committed after 12, and the next one opens at 13.
        if (batch > 0 && ++in_batch >= batch) {
            in_batch = 0;
            if (!ibd_commit(db.get(), serve.get())) {
                rc = 1;
                break;
            }
        }
        // Projection follows absolute height, not count: with every = 16 it runs at heights 16, 32
        // and so on. A value of 0 or below turns the periodic projection off.
        if (every > 0 && h % every == 0 && !idx_db_project(db.get(), reg)) {
            rc = 1;
            break;
        }
    }
    // A batch that is still open is committed even after a failure, so the blocks that did connect
    // are saved.
    if (in_batch > 0 && !ibd_commit(db.get(), serve.get())) rc = 1;
    // The final projection and the digest print happen only when every step succeeded.
    if (rc == 0 && !idx_db_project(db.get(), reg)) rc = 1;
    if (rc == 0) {
        std::fprintf(stderr, "folded up to height %lld\n", static_cast<long long>(reg->height));
        print_digest(reg, stdout);
    }
    // The cleanup runs on success and on failure alike.
    serve_store_close(serve);
    sm_free(reg);
    oracle_free(oracle);
    idx_db_close(db);
    return rc;
}
