#include "indexer/commands.h"

int main(int argc, char** argv) { return indexer_main(argc, argv); }
