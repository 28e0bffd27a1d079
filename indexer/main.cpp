/*
 * Installs the serve store link, then runs the indexer's command dispatcher.
 */
#include "indexer/commands.h"
#include "indexer/serve_link.h"
#include "serve/serve_store.h"

int main(int argc, char** argv) {
    idx_serve_link_set(serve_store_link());
    return indexer_main(argc, argv);
}
