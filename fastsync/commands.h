// The snapshot and header-proof commands of the indexer program, handed to
// the indexer's dispatcher from here (the indexer library sits below this
// one and does not know them).
//
//   snapshot-export <coin> <db> <outdir>
//   snapshot-import <coin> <snapdir> <db> [--sha256 <hex>]
//   snapshot-verify <coin> <snapdir> [headers-file] (--sha256 <hex> | --allow-unpinned)
//   snapshot-publish <snapdir> <outdir> --key <ed25519 key file>
//   snapshot-fetch <coin> <base-url> <dir> [--pubkey <key>] [--ca <file>] [--min-height <n>]
//   keygen <key file>
//   header-proof <coin> <db> <peers|auto> <height> <tip-hex> [min-headers]
#pragma once

#include <cstddef>
#include <cstdio>

#include "indexer/commands.h"

// The commands above, for indexer_main_ext.
const IdxCommand* vt_snap_commands(size_t* count);

// The indexer's dispatcher with the commands above. Report lines go to
// `out`: standard output for the indexer program, standard error inside the
// node, whose standard output carries only its JSON lines.
int vt_indexer_main(int argc, char** argv, FILE* out = stdout);

// Bodies, callable directly (status as the commands return it).
int vt_snap_export(const char* coin, const char* db_path, const char* outdir, FILE* out, FILE* err);
int vt_snap_verify_cmd(int argc, char** argv, FILE* out, FILE* err);

// Removes "--sha256 <hex>" or "--snapshot-sha256 <hex>" from the arguments
// after the command (argv[1]); *argc shrinks. Returns the hex, or null when
// absent; *missing is set when the option has no value.
const char* snap_take_pin(int* argc, char** argv, bool* missing);
