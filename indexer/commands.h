// The indexer's command dispatcher, shared by the standalone indexer program
// and the node (which runs indexer work in-process).
#pragma once

#include <cstddef>

// One command of the dispatcher: its word, the argument summary shown in the
// usage text, and its body (argv[1] is the word).
struct IdxCommand {
    const char* word;
    const char* args;
    int (*run)(int argc, char** argv);
};

// argv[0] is a program label (not interpreted), argv[1] the command word; the
// rest belongs to the command. Returns the process status: 2 for a missing or
// unknown command or a usage error, otherwise the command's own status.
int indexer_main(int argc, char** argv);
// The same with further commands from libraries above this one (snapshots,
// header proofs); they are looked up after the built-in ones and listed in
// the usage text.
int indexer_main_ext(int argc, char** argv, const IdxCommand* extra, size_t n_extra);
