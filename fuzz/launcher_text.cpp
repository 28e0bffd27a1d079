// What the launcher reads from its nodes and their files: node lines made
// safe for the terminal, ready lines, and a root certificate to be judged
// before it enters the browser's store.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "launcher/launcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string esc = launcher_escape(text);
    // Nothing below 0x20, no DEL, and no C1 control in its UTF-8 form.
    for (size_t i = 0; i < esc.size(); i++) {
        const auto c = static_cast<unsigned char>(esc[i]);
        if (c < 0x20 || c == 0x7f) std::abort();
        if (c == 0xc2 && i + 1 < esc.size() && static_cast<unsigned char>(esc[i + 1]) < 0xa0) std::abort();
    }
    if (text.find_first_of(std::string("\0\x1b\r\n\x7f", 5)) == std::string::npos &&
        text.find_first_not_of(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~") ==
            std::string::npos &&
        esc != text)
        std::abort();
    NodeReady r;
    launcher_parse_ready(text, &r);
    std::string why;
    if (launcher_root_is_constrained(text, "tobr", &why) && !why.empty()) std::abort();
    return 0;
}
