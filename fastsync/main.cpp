// The vantor-indexer program: the indexer's commands plus the snapshot and
// header-proof commands of this library.
#include "fastsync/commands.h"

int main(int argc, char** argv) { return vt_indexer_main(argc, argv, stdout); }
