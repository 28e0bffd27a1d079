// The two application instances (one per coin) and the data base directory.
// They live in the lowest library so that the mesh and the gateway can read
// them without depending on the node entry.
#pragma once

#include <cstddef>

struct AppInstance {
    const char* coin;          // "tbk" or "doge"
    const char* tld;           // top-level domain served
    const char* net;           // network word used by the gateway
    const char* seeds;         // default seeds, comma list of host[:port]
    const char* agent;         // user agent announced to peers
    const char* peer_mark;     // user-agent prefix of peers of this network
    const char* display_name;
    int dns_port;
    int proxy_port;
    int pac_port;
    int pf_port;
};

extern const AppInstance APP_INSTANCES[2];

// Null or empty code and "tbk" give the first row, "doge" the second, anything
// else null.
const AppInstance* app_instance_by_coin(const char* coin);
const AppInstance* app_instance_default();

// The --data base directory (kept in a 512-byte buffer; null stores "").
void app_set_data_base(const char* dir);
const char* app_data_base();

// The node keeps no per-user directory: this always yields "".
const char* platform_data_dir(char* buf, size_t size);
// Copies dir (null reads as "") into buf and returns it; "" for a null buffer
// or a zero size.
const char* platform_data_path(const char* dir, char* buf, size_t size);
