#include "platform/app_instance.h"

#include <cstdio>
#include <cstring>

// The seed host names are placeholders: deployments supply real ones with
// --seeds. Names under .invalid never resolve, so a node left on defaults
// cannot reach anybody by accident.
const AppInstance APP_INSTANCES[2] = {
    {"tbk", "tobr", "orbalt", "seed1.tobr.invalid,seed2.tobr.invalid", "/orbalt-desktop:0.2.3/",
     "/orbalt-", "Orbalt", 15353, 8443, 8444, 8445},
    {"doge", "doge", "halvik", "seed.doge.invalid:22556", "/halvik-desktop:0.2.3/", "/halvik-",
     "Halvik", 25353, 18443, 18444, 18445},
};

const AppInstance* app_instance_by_coin(const char* coin) {
    if (!coin || !*coin || std::strcmp(coin, "tbk") == 0) return &APP_INSTANCES[0];
    if (std::strcmp(coin, "doge") == 0) return &APP_INSTANCES[1];
    return nullptr;
}

const AppInstance* app_instance_default() { return &APP_INSTANCES[0]; }

static char g_data_base[512];

void app_set_data_base(const char* dir) {
    std::snprintf(g_data_base, sizeof g_data_base, "%s", dir ? dir : "");
}

const char* app_data_base() { return g_data_base; }

const char* platform_data_dir(char* buf, size_t size) {
    if (!buf) return "";
    if (size) buf[0] = 0;
    return buf;
}

const char* platform_data_path(const char* dir, char* buf, size_t size) {
    if (!buf || size == 0) return "";
    std::snprintf(buf, size, "%s", dir ? dir : "");
    return buf;
}
