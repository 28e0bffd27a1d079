// The node's side of fast sync: the database swap under a paused engine, and
// the controller's hooks for the node entry.
#pragma once

#include <cstddef>

struct NodeServices;

// Swaps `src` into the live index: pauses the engine (at most 30 s), replaces
// the tables, then empties the serve store, sets the chain-port server's
// header floor, makes it reload its heights, empties the mempool and resets
// the engine's cached quote. The engine resumes in every case after a
// successful pause. 1/0 with the message.
int node_swap(const char* live, const char* src, char* msg, size_t size);

// Fills the fast-sync hooks of the node entry with the process's controller.
void node_install_fast_sync(NodeServices* svc);
