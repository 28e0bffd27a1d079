// The kept multiset commitment beside the index: a small text file whose
// last line is the SHA-256 of everything before it.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "chain/hash.h"
#include "indexer/connect.h"
#include "indexer/index_db.h"

namespace {

// Every kept file starts with this header line; a file without it is rejected before any field is
// parsed.
constexpr const char* kHeader = "vantor-ecmh 1\n";
// Files larger than this are rejected unread. A written file has eight short lines, the longest
// holding 64 or 66 hex digits.
constexpr size_t kMaxFile = 1024;

std::string kept_path(const std::string& db_path) { return db_path + ".ecmh"; }

std::string hex(const uint8_t* p, size_t n) { return idx_db_hex(p, n); }

// Everything the checksum covers.
std::string body(int64_t height, const Hash256& tip, int64_t activation,
                 const uint8_t sums[3][33]) {
    // Holds the three header lines. With 20-digit heights and the 64-digit tip they need about 130
    // bytes, inside 160.
    char line[160];
    std::string b = kHeader;
    std::snprintf(line, sizeof line, "height %lld\ntip %s\nactivation %lld\n",
                  static_cast<long long>(height), hex(tip.data(), 32).c_str(),
                  static_cast<long long>(activation));
    b += line;
    static const char* const kNames[3] = {"names", "commits", "marks"};
    // Each 33-byte sum becomes 66 lowercase hex digits, always in the order names, commits, marks.
    for (int k = 0; k < 3; k++) b += std::string(kNames[k]) + " " + hex(sums[k], 33) + "\n";
    return b;
}

std::string check_line(const std::string& b) {
    uint8_t d[32];
    sha256(b.data(), b.size(), d);
    return "check " + hex(d, 32) + "\n";
}

// Reads two characters per byte, and any length other than 2*n fails. Uppercase digits parse here
// but then fail the byte-for-byte rebuild, which writes lowercase.
bool unhex(const std::string& s, uint8_t* out, size_t n) {
    if (s.size() != 2 * n) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned v = 0;
        if (std::sscanf(s.c_str() + 2 * i, "%2x", &v) != 1) return false;
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

}  // namespace

// Writes to a .tmp sibling and renames it over the kept file, so a reader sees either the old file
// or the complete new one. Returns 1 on success and 0 for an empty path or any write failure,
// after removing the temporary file.
int idx_ecmh_keep(const std::string& db_path, int64_t height, const Hash256& tip,
                  int64_t activation, const uint8_t sums[3][33]) {
    if (db_path.empty()) return 0;
    const std::string b = body(height, tip, activation, sums);
    const std::string all = b + check_line(b);
    const std::string path = kept_path(db_path), tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return 0;
    const bool written = std::fwrite(all.data(), 1, all.size(), f) == all.size();
    if (std::fclose(f) != 0 || !written || std::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return 0;
    }
    return 1;
}

void idx_ecmh_forget(const std::string& db_path) {
    if (!db_path.empty()) ::unlink(kept_path(db_path).c_str());
}

// Returns 1 and fills sums only when the file's height, tip and activation equal the arguments and
// both checks pass; on every failure sums is left untouched.
int idx_ecmh_kept(const std::string& db_path, int64_t height, const Hash256& tip,
                  int64_t activation, uint8_t sums[3][33]) {
    if (db_path.empty()) return 0;
    FILE* f = std::fopen(kept_path(db_path).c_str(), "rb");
    if (!f) return 0;
    char buf[kMaxFile + 1];
    // Reading one byte past the limit detects an oversized file: n above kMaxFile means it did not
    // fit.
    const size_t n = std::fread(buf, 1, kMaxFile + 1, f);
    std::fclose(f);
    if (n > kMaxFile) return 0;
    const std::string text(buf, n);
    // The last line is the checksum of everything before it.
    const size_t at = text.rfind("check ");
    if (at == std::string::npos || text.compare(0, std::strlen(kHeader), kHeader) != 0 ||
        text.substr(at) != check_line(text.substr(0, at)))
        return 0;
    uint8_t got[3][33];
    size_t pos = 0;
    auto field = [&](const char* key) -> std::string {
        const std::string k = std::string("\n") + key + " ";
        const size_t p = text.find(k, pos);
        if (p == std::string::npos || p >= at) return std::string();
        const size_t e = text.find('\n', p + k.size());
        return text.substr(p + k.size(), e - p - k.size());
    };
    // The body is rebuilt from the parsed values and must match byte for
    // byte: only a file this code wrote for this key passes.
    for (int k = 0; k < 3; k++)
        if (!unhex(field(k == 0 ? "names" : k == 1 ? "commits" : "marks"), got[k], 33)) return 0;
    if (body(height, tip, activation, got) != text.substr(0, at)) return 0;
    std::memcpy(sums, got, sizeof got);
    return 1;
}
