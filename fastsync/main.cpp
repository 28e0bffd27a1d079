// The vantor-indexer program: the indexer's commands plus the snapshot and
// header-proof commands of this library.
#include "fastsync/commands.h"
#include "indexer/serve_link.h"
#include "serve/serve_store.h"

int main(int argc, char** argv) {
    // Syncs hand connected blocks to the chain-port server's store.
    idx_serve_link_set(serve_store_link());
    return vt_indexer_main(argc, argv, stdout);
}
