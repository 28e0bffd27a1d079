/*
 * Process entry: passes the arguments to node_main and returns its exit status.
 */
#include "node/node.h"

int main(int argc, char** argv) { return node_main(argc, argv); }
