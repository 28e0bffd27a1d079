// Development chain: VANTOR_NODE_CHAIN lets a node follow another row of the
// coin table (its magic, port, start block and proof-of-work rules) while the
// instance it serves (top-level domain, ports, user agent, file names) stays
// as chosen by --only. Every piece of the node that needs a chain profile asks
// node_chain_profile instead of looking the instance's coin up itself.
#pragma once

#include "chain/coins.h"
#include "platform/app_instance.h"

// Installs the development chain by coin code. Null or empty clears it
// (the instance's own coin is followed). Returns 1 when set, 0 when cleared,
// -1 for a code without a row (the previous choice is cleared as well).
int node_dev_chain_set(const char* code);

// The development chain in use, or null.
const CoinProfile* node_dev_chain();

// The chain profile the node follows for an instance: the development chain
// when one is set, else the instance coin's row. Null only for an instance
// whose coin has no row (and a null instance without a development chain).
const CoinProfile* node_chain_profile(const AppInstance* row);
