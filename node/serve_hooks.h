// The chain-port server as a service of the node.
#pragma once

struct NodeServices;

// Fills the node's chain-port hooks (listen status, connections, best
// height, header floor), makes the mesh thread run the server (through
// dnsnet_set_mesh_main), and gives the chain engine the server's stage
// sequence as its wake counter. Call before the engine starts.
void idx_serve_install_hooks(NodeServices* svc);
