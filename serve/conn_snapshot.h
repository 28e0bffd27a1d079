// Published copy of one chain-port connection: what the server shows the
// other threads (status line, name interface) of each of its slots.
#pragma once

#include <cstdint>

struct ConnSnapshot {
    char address[80];
    char dial_host[80];
    uint16_t dial_port;
    char agent[128];
    int32_t socket_open;
    int32_t handshaked;
    int32_t outbound;
    int32_t mesh_seat;
    int32_t seated;
    int64_t retry_in;
    int64_t peer_height;
};
