#include "indexer/commands.h"

#include <cstdio>
#include <cstring>

#include "indexer/db_check.h"
#include "indexer/index_db.h"
#include "indexer/sync.h"
#include "platform/version.h"
#include "registry/digest.h"
#include "registry/registry.h"

namespace {

// check <db> [serve-db]: the report goes to standard output; status 1 when
// any error was found.
int cmd_check(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: check <db> [serve-db]\n");
        return 2;
    }
    IdxCheckResult res;
    int errors = idx_db_check(argv[2], argc == 4 ? argv[3] : nullptr, stdout, &res);
    std::fflush(stdout);
    return errors > 0 ? 1 : 0;
}

// digest <coin|auto> <db>: loads the projected registry read-only and prints
// its two fingerprints, exactly as the sync pass prints them, so databases of
// different nodes (or a node and a snapshot) can be compared by eye.
int cmd_digest(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: digest <coin|auto> <db>\n");
        return 2;
    }
    const char* coin = std::strcmp(argv[2], "auto") == 0 ? nullptr : argv[2];
    IndexDbPtr db = idx_db_open_ro(argv[3]);
    if (!db) {
        std::fprintf(stderr, "cannot open %s\n", argv[3]);
        return 1;
    }
    Registry* reg = sm_new(idx_db_get_activation(db.get(), 0));
    if (!reg) return 1;
    int rc = 1;
    if (resolve_magic(reg, db.get(), coin, 0, "digest") != 0) {
        idx_db_load_state(db.get(), reg);
        int64_t height = idx_db_projected_height(db.get());
        if (height < 0 && !idx_db_load_sync(db.get(), &height, nullptr)) height = 0;
        reg->height = height;
        print_digest(reg, stdout);
        std::fflush(stdout);
        rc = 0;
    }
    sm_free(reg);
    return rc;
}

// sync <coin> <db> [peers] [activation]: one pass of following the chain.
int run_sync(int argc, char** argv) { return cmd_sync(argc, argv, idx_sync_out()); }

const IdxCommand kCommands[] = {
    {"check", "<db> [serve-db]", cmd_check},
    {"digest", "<coin|auto> <db>", cmd_digest},
    {"sync", "<doge|tbk|testnet|regtest> <db> [peers=127.0.0.1|auto] [activation]", run_sync},
};

void usage(const char* prog, const IdxCommand* extra, size_t n_extra, FILE* f = stderr) {
    std::fprintf(f, "usage: %s <command> [args]\ncommands:\n", prog);
    for (const IdxCommand& c : kCommands) std::fprintf(f, "  %s %s\n", c.word, c.args);
    for (size_t i = 0; i < n_extra; i++) std::fprintf(f, "  %s %s\n", extra[i].word, extra[i].args);
}

bool is_arg(const char* a, const char* x, const char* y) { return std::strcmp(a, x) == 0 || std::strcmp(a, y) == 0; }

}  // namespace

int indexer_main(int argc, char** argv) { return indexer_main_ext(argc, argv, nullptr, 0); }

int indexer_main_ext(int argc, char** argv, const IdxCommand* extra, size_t n_extra) {
    const char* prog = argc > 0 && argv[0] ? argv[0] : "vantor-indexer";
    if (argc < 2 || !argv[1]) {
        usage(prog, extra, n_extra);
        return 2;
    }
    // Asked for, help and the version go to standard output.
    if (is_arg(argv[1], "--help", "-h")) {
        std::fprintf(stdout,
                     "Follows a coin's chain into an index database and works on index databases and snapshots.\n\n");
        usage(prog, extra, n_extra, stdout);
        std::fputs("\nExit status: 0 success, 1 failure, 2 usage error.\n", stdout);
        return 0;
    }
    if (is_arg(argv[1], "--version", "-V")) {
        std::fputs("vantor-indexer " VANTOR_VERSION "\n", stdout);
        return 0;
    }
    for (const IdxCommand& c : kCommands)
        if (std::strcmp(argv[1], c.word) == 0) return c.run(argc, argv);
    for (size_t i = 0; i < n_extra; i++)
        if (std::strcmp(argv[1], extra[i].word) == 0) return extra[i].run(argc, argv);
    usage(prog, extra, n_extra);
    return 2;
}
