// Fast-sync state file reader on arbitrary text: whatever the file holds, the
// state words stay known words, the hex fields stay hex, and the status
// fragment and the file written back stay one well-formed line each.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fastsync/controller.h"

namespace {

bool word_in(const std::string& w, std::initializer_list<const char*> ok) {
    for (const char* o : ok)
        if (w == o) return true;
    return false;
}

bool hex(const std::string& v) {
    return v.size() <= 64 && v.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    FastSyncState s;
    vt_fs_init(&s, "regtest", "/nonexistent", "/nonexistent/live.db", "", "", 0);
    vt_fs_parse(&s, reinterpret_cast<const char*>(data), size);
    if (!word_in(s.state, {"none", "trusted", "verified", "mismatch"}) || !word_in(s.serving, {"full", "snapshot"}) ||
        !word_in(s.source, {"none", "bundled", "downloaded", "downloaded-unsigned"}) || !word_in(s.phase, {"idle", "verify", "tip"}))
        std::abort();
    for (const std::string* v : {&s.snapshot_tip, &s.snapshot_sha256, &s.snapshot_digest, &s.snapshot_ecmh})
        if (!hex(*v)) std::abort();
    s.enabled = 1;
    char frag[1400];
    const int n = vt_fs_status_json(&s, frag, sizeof frag);
    if (n < 0 || static_cast<size_t>(n) >= sizeof frag || std::strlen(frag) != static_cast<size_t>(n)) std::abort();
    // A quote in a value would end a JSON string early: count them.
    int quotes = 0;
    for (int i = 0; i < n; i++) quotes += frag[i] == '"';
    if (quotes != 4 * 7 + 2 * 6) std::abort();
    // What is written reads back the same.
    const std::string text = s.state_file.empty() ? "" : vt_fs_render(&s);
    FastSyncState back;
    vt_fs_init(&back, "regtest", "/nonexistent", "/nonexistent/live.db", "", "", 0);
    if (vt_fs_parse(&back, text.data(), text.size()) != 1 || vt_fs_render(&back) != text) std::abort();
    return 0;
}
