// The indexer's command dispatcher, shared by the standalone indexer program
// and the node (which runs indexer work in-process).
#pragma once

// argv[0] is a program label (not interpreted), argv[1] the command word; the
// rest belongs to the command. Returns the process status: 2 for a missing or
// unknown command or a usage error, otherwise the command's own status.
int indexer_main(int argc, char** argv);
