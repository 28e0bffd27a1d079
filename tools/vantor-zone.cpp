// vantor-zone: the owner's tool for zone data. It makes keys and delegation
// certificates, builds and signs zone operations (put, del, clear) anchored
// to a block of the chain, admits operation files into a zone store through
// the same gate the node uses, and lists a name's records.
//
// The node never creates operations on anyone's behalf; publishing goes
// through this tool (or another program using dns/zone_build.h).
//
// Secret keys live in files: 32 raw bytes, or 64 hex digits with at most one
// trailing newline. A secret file must not be accessible by group or others.
// Secrets are never printed unless asked for (keygen --print-secret).
//
// Exit status: 0 success, 1 failure, 2 usage error.
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chain/coins.h"
#include "chain/hash.h"
#include "dns/chain_view.h"
#include "dns/mesh_msg.h"
#include "dns/zone_build.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"
#include "dns/zone_view.h"
#include "indexer/index_db.h"
#include "indexer/net.h"
#include "platform/app_instance.h"
#include "platform/platform.h"
#include "platform/version.h"

namespace {

// The prefix errf and usage_error put before every message on standard error.
constexpr const char* kProg = "vantor-zone";
// The TTL in seconds that put gives a record when --ttl is not given.
constexpr uint32_t kDefaultTtl = 3600;
// The largest uint32. cert_fits refuses anchor >= expiry, so a certificate with this expiry
// accepts every lower anchor, and delegate reports it as "no expiry".
constexpr uint32_t kNoExpiry = 0xFFFFFFFFu;
constexpr uint8_t kDogeP2pkhVersion = 30;  // Dogecoin main network key-hash addresses

// Goes to standard error when no command is given (exit 2) and to standard output for help (exit
// 0).
const char* const kUsage =
    "usage: vantor-zone <command> [arguments]\n"
    "\n"
    "keys:\n"
    "  keygen <secret-file> [--print-secret]\n"
    "      new secp256k1 key; the secret goes to a new file of mode 0600 (never\n"
    "      overwritten); prints the public key, owner hash and address\n"
    "  pubkey <secret-file>\n"
    "      prints the public key, owner hash and address of an existing secret\n"
    "  delegate <owner-secret-file> <name> <delegate-pubkey-hex> [--expiry H | --expiry +N --db IDX]\n"
    "           [-o FILE]\n"
    "      certificate letting the delegate key sign zone operations for <name>,\n"
    "      for anchors below height H (default: no expiry)\n"
    "\n"
    "operations (each builds and signs one operation):\n"
    "  put <secret-file> <host> <type> <rdata...> [--ttl SECONDS] ANCHOR [--cert FILE] [-o FILE]\n"
    "  del <secret-file> <host> <type> ANCHOR [--cert FILE] [-o FILE]\n"
    "  clear <secret-file> <name> ANCHOR [--cert FILE] [-o FILE]\n"
    "      <host> is the registered name, optionally under a record label, without\n"
    "      the top-level domain: shop, www.shop, _443._tcp.shop\n"
    "      record types and rdata:\n"
    "        A 192.0.2.1 | AAAA 2001:db8::1 | CNAME www.example.doge | TXT \"some text\"\n"
    "        TLSA 3 1 1 <sha256-hex> | any type in the generic form: TYPE99 \\# 4 c0000201\n"
    "      ANCHOR, one of:\n"
    "        --db IDX                 the tip of an index database\n"
    "        --anchor HEIGHT:HASH     a block; HASH is 64 hex digits in the byte order\n"
    "                                 the index database stores\n"
    "        --test-view FILE:TIP     the tip of a test ownership list\n"
    "      --cert FILE   sign as a delegate (the secret is the delegate's key)\n"
    "      -o FILE       write the operation bytes to FILE (default: hex on stdout)\n"
    "\n"
    "zone store:\n"
    "  admit <zone-store> <op-file>... (--db IDX | --test-view FILE:TIP)\n"
    "      admits operations (raw or hex files; - reads standard input), judging\n"
    "      ownership by the index database or the test list\n"
    "  show <zone-store> <name>\n"
    "      lists the name's records, one per line\n"
    "\n"
    "mesh:\n"
    "  publish <op-file>... --node HOST:PORT [--coin tbk|doge] [--chain CODE] [--wait SECONDS]\n"
    "      hands the operations to a running node over its chain port, the way\n"
    "      nodes pass them to each other, and reports for each whether the node\n"
    "      now holds it (exit status 1 when one is not held). --coin picks the\n"
    "      network (default tbk); --chain the chain it follows when that differs\n"
    "      (default: $VANTOR_NODE_CHAIN, else the coin's own); --wait bounds the\n"
    "      wait for the node (default 60 s)\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 usage error\n";

// ---- output helpers ----------------------------------------------------------

void errf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes the message with the program prefix and a newline; the printf format attribute lets the
// compiler check the arguments.
void errf(const char* fmt, ...) {
    std::fprintf(stderr, "%s: ", kProg);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// A usage error: the problem, then where to look.
int usage_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Returns 2 so that each command can return it directly as its exit status after printing the hint
// to run help.
int usage_error(const char* fmt, ...) {
    std::fprintf(stderr, "%s: ", kProg);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\n(run '%s help' for usage)\n", kProg);
    return 2;
}

std::string hex(const uint8_t* p, size_t n) { return idx_db_hex(p, n); }

// Gives the value of one hex digit in either case, or -1. It is shared by decode_raw_or_hex and
// read_secret.
int hexval(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 2*n hex digits into n bytes.
bool unhex_exact(const std::string& s, uint8_t* out, size_t n) {
    // The length is checked before decoding. A 33-byte key, for example, needs exactly 66
    // characters, so a prefix or trailing text fails.
    return s.size() == 2 * n && idx_db_unhex(s, out, n) == 1;
}

// explicit_bzero is used because a plain memset of a buffer that is about to die may be optimised
// away.
void wipe(void* p, size_t n) { explicit_bzero(p, n); }

// Base58Check of version byte + payload.
std::string base58check(uint8_t version, const uint8_t* payload, size_t n) {
    static const char* kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::vector<uint8_t> data;
    data.push_back(version);
    data.insert(data.end(), payload, payload + n);
    uint8_t a[32], b[32];
    // The checksum is the first 4 bytes of a double SHA-256 over the version byte and the payload,
    // appended before encoding.
    sp_sha256(data.data(), data.size(), a);
    sp_sha256(a, 32, b);
    data.insert(data.end(), b, b + 4);
    // Repeated division of the big-endian number by 58.
    std::vector<uint8_t> num(data);
    // Digits are produced least significant first and reversed at the end.
    std::string out;
    size_t start = 0;
    while (start < num.size() && num[start] == 0) start++;
    const size_t zeros = start;
    // Each pass divides num by 58 in place, and the remainder is the next digit. Example: bytes 01
    // 00 (256) give 256 / 58 = 4, remainder 24, which is 'R'; then 4, which is '5'; reversed this
    // is "5R", and 4 * 58 + 24 = 256.
    while (start < num.size()) {
        unsigned rem = 0;
        for (size_t i = start; i < num.size(); i++) {
            const unsigned cur = rem * 256 + num[i];
            num[i] = static_cast<uint8_t>(cur / 58);
            rem = cur % 58;
        }
        out.push_back(kAlphabet[rem]);
        while (start < num.size() && num[start] == 0) start++;
    }
    // The '1's are added to the end of the reversed string so that after the reversal they lead.
    out.append(zeros, '1');
    return std::string(out.rbegin(), out.rend());
}

// ---- files -------------------------------------------------------------------

// Reads at most `cap` bytes ("-" is standard input); false with a reason.
bool read_file(const std::string& path, size_t cap, std::vector<uint8_t>* out, std::string* why) {
    // "-" selects standard input, which is read like a file but not closed afterwards.
    const bool is_stdin = path == "-";
    FILE* f = is_stdin ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    out->clear();
    uint8_t buf[4096];
    size_t n;
    bool ok = true;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out->insert(out->end(), buf, buf + n);
        // The limit is checked after each chunk is appended: a file of exactly cap bytes passes,
        // and anything longer fails with "file too large".
        if (out->size() > cap) {
            *why = "file too large";
            ok = false;
            break;
        }
    }
    if (ok && std::ferror(f)) {
        *why = "read error";
        ok = false;
    }
    if (!is_stdin) std::fclose(f);
    return ok;
}

// Files holding operations or certificates may be raw bytes or hex text. Raw
// forms start with a byte that is no hex digit (0xA1 for an operation, 0x01
// for a certificate), so the two never mix up.
bool decode_raw_or_hex(std::vector<uint8_t>* data) {
    // all_hex starts false for empty data, so an empty file is returned unchanged as raw bytes
    // with true.
    bool all_hex = !data->empty();
    size_t digits = 0;
    for (uint8_t c : *data) {
        if (hexval(c) >= 0) {
            digits++;
        } else if (!(c == ' ' || c == '\n' || c == '\r' || c == '\t')) {
            all_hex = false;
            break;
        }
    }
    if (!all_hex) return true;  // raw bytes
    // An odd number of digits cannot form whole bytes, so the caller treats the input as
    // malformed.
    if (digits % 2 != 0) return false;
    std::vector<uint8_t> raw;
    raw.reserve(digits / 2);
    // hi holds a pending high nibble, so pairs are formed across whitespace: "a 1" decodes to the
    // single byte 0xa1.
    int hi = -1;
    for (uint8_t c : *data) {
        const int v = hexval(c);
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            raw.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    *data = std::move(raw);
    return true;
}

// Reads a secret key strictly: a regular file, not accessible by group or
// others, holding exactly 32 raw bytes or 64 hex digits (one trailing newline
// allowed), and a valid secp256k1 secret. The contents never reach a message.
bool read_secret(const std::string& path, uint8_t secret[32]) {
    // The file descriptor is opened first, and fstat is run on that same descriptor, so the checks
    // and the read apply to one file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errf("cannot read secret file %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errf("secret file %s is not a regular file", path.c_str());
        ::close(fd);
        return false;
    }
    // Any group or other permission bit refuses the file: 0640 and 0604 fail, while 0600 and 0400
    // pass.
    if (st.st_mode & 077) {
        errf("secret file %s is accessible by group or others (mode %04o); run chmod 600 on it",
             path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
        ::close(fd);
        return false;
    }
    // The buffer is larger than the longest accepted form (65 bytes), so a longer file fills it to
    // 80 bytes and then fails the length test.
    uint8_t buf[80];
    size_t n = 0;
    // Reads until the buffer is full or end of file; a read interrupted by a signal is retried.
    while (n < sizeof buf) {
        const ssize_t r = ::read(fd, buf + n, sizeof buf - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    ::close(fd);
    bool ok = false;
    if (n == 32) {
        std::memcpy(secret, buf, 32);
        ok = true;
    } else if (n == 64 || (n == 65 && buf[64] == '\n')) {
        ok = true;
        for (size_t i = 0; i < 32 && ok; i++) {
            const int hi = hexval(buf[2 * i]), lo = hexval(buf[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            // Bytes decoded before a bad digit stay in secret only until the wipe below, which
            // runs whenever ok ends false.
            secret[i] = static_cast<uint8_t>(hi << 4 | (lo & 15));
        }
    }
    // The raw file contents are cleared on every path, whether or not they decoded.
    wipe(buf, sizeof buf);
    uint8_t pub[33];
    if (!ok) {
        errf("secret file %s must hold exactly 32 raw bytes or 64 hex digits", path.c_str());
    } else if (!sp_pubkey(secret, pub)) {
        errf("secret file %s does not hold a valid secp256k1 secret key", path.c_str());
        ok = false;
    }
    if (!ok) wipe(secret, 32);
    return ok;
}

// Writes the bytes to a file, or their hex to standard output when no file is
// named.
bool emit(const std::string& path, const std::vector<uint8_t>& bytes) {
    // With no path, the bytes go to standard output as one hex line, and success also requires the
    // flush to work.
    if (path.empty()) {
        std::printf("%s\n", hex(bytes.data(), bytes.size()).c_str());
        return std::fflush(stdout) == 0;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        errf("cannot write %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The close result is checked as well, because a buffered write failure may only show up at
    // close.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) errf("cannot write %s", path.c_str());
    return ok;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// True when both paths name the same existing file.
bool same_file(const std::string& a, const std::string& b) {
    // Comparing device and inode catches the same file reached through a different spelling or a
    // hard link; a path that does not exist yet never matches.
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// An output file must never replace the secret that signs.
bool output_spares_secret(const std::string& out, const std::string& secret_path) {
    // An empty path means standard output, and an output file that does not exist yet cannot be
    // the secret file, so both pass.
    if (out.empty() || !same_file(out, secret_path)) return true;
    errf("-o %s would overwrite the secret key file", out.c_str());
    return false;
}

// ---- arguments -----------------------------------------------------------------

struct Args {
    std::vector<std::string> pos;
    // Holds only options the command declared; flags map to "".
    std::map<std::string, std::string> opt;  // option -> value ("" for flags)
    bool has(const char* o) const { return opt.count(o) != 0; }
    // An absent option gives "", which is the same value a flag gets, so callers use has() to tell
    // the two apart.
    std::string get(const char* o) const {
        auto it = opt.find(o);
        return it == opt.end() ? std::string() : it->second;
    }
};

// Splits arguments into positional ones and the options the command knows.
// Options may stand anywhere; "--" ends them (for rdata that starts with '-').
// Returns 0, or 2 after printing a usage error.
int parse_args(int argc, char** argv, int first, const std::set<std::string>& with_value,
               const std::set<std::string>& flags, Args* out) {
    bool opts_done = false;
    for (int i = first; i < argc; i++) {
        const std::string a = argv[i];
        if (!opts_done && a == "--") {
            opts_done = true;
            continue;
        }
        // A lone "-" is positional, so that it can name standard input as an operation file.
        if (!opts_done && a.size() > 1 && a[0] == '-') {
            if (with_value.count(a)) {
                if (i + 1 >= argc) return usage_error("option %s needs a value", a.c_str());
                if (out->opt.count(a)) return usage_error("option %s given twice", a.c_str());
                out->opt[a] = argv[++i];
                continue;
            }
            if (flags.count(a)) {
                out->opt[a] = "";
                continue;
            }
            return usage_error("unknown option %s (put -- before rdata that starts with '-')",
                               a.c_str());
        }
        out->pos.push_back(a);
    }
    return 0;
}

// Plain decimal digits only, so "+5", "-1" and "" fail. At most 10 characters, and the value must
// fit 32 bits: "4294967295" passes and "4294967296" fails.
bool parse_u32(const std::string& s, uint32_t* out) {
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// ---- chain anchors ---------------------------------------------------------------

struct Anchor {
    // The anchor's block height, which ends up in the operation and in the expiry checks.
    uint32_t height = 0;
    // The block hash, in the byte order the index database stores.
    uint8_t hash[32] = {};
};

// The tip of an index database: its height and the block hash stored for it
// (the bytes admission compares against).
bool anchor_from_db(const std::string& path, Anchor* a) {
    // A missing path is reported on its own, before any open is tried.
    if (!exists(path)) {
        errf("no index database at %s", path.c_str());
        return false;
    }
    IndexDbPtr db = idx_db_open_ro(path);
    if (!db) {
        errf("cannot open index database %s (not an index database?)", path.c_str());
        return false;
    }
    // The -1 and all-zero defaults show whether idx_db_load_sync filled them in.
    int64_t height = -1;
    const Hash256 unset{};
    Hash256 tip = unset;
    if (!idx_db_load_sync(db.get(), &height, &tip)) {
        errf("index database %s has no chain tip yet", path.c_str());
        return false;
    }
    // A tip hash left all zero counts as unknown.
    bool have_hash = tip != unset;
    if (height < 0 || height > 0xFFFFFFFFll) {
        errf("index database %s holds an unusable tip height %lld", path.c_str(),
             static_cast<long long>(height));
        return false;
    }
    Hash256 stored{};
    // The hash stored for the tip height takes precedence over the sync tip, because it holds the
    // bytes that admission compares against.
    if (idx_db_block_get(db.get(), height, &stored)) {
        tip = stored;
        have_hash = true;
    }
    if (!have_hash) {
        errf("index database %s knows no block hash at its tip %lld", path.c_str(),
             static_cast<long long>(height));
        return false;
    }
    // The range check above makes this cast lossless.
    a->height = static_cast<uint32_t>(height);
    std::memcpy(a->hash, tip.data(), 32);
    return true;
}

// "height:hash-hex".
bool anchor_from_text(const std::string& s, Anchor* a) {
    // Split at the first colon; the hash must be exactly 64 hex digits. Example: "120000:"
    // followed by 64 hex digits.
    const size_t colon = s.find(':');
    if (colon == std::string::npos || !parse_u32(s.substr(0, colon), &a->height) ||
        !unhex_exact(s.substr(colon + 1), a->hash, 32)) {
        errf("--anchor wants HEIGHT:HASH with HASH as 64 hex digits, not '%s'", s.c_str());
        return false;
    }
    return true;
}

// "file:tip" of a test ownership list; the anchor is its synthetic tip block.
bool anchor_from_test_view(const std::string& s, Anchor* a) {
    // Split at the last colon, so the file part may itself hold colons: "a:b.txt:500" gives the
    // file "a:b.txt" and tip 500. The file is not opened here; only the tip height is used.
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos || !parse_u32(s.substr(colon + 1), &a->height)) {
        errf("--test-view wants FILE:TIP, not '%s'", s.c_str());
        return false;
    }
    // The hash is computed from the height alone, so it matches the tip block of the test view at
    // that height.
    sp_view_test_hash(a->height, a->hash);
    return true;
}

// Exactly one anchor source. 0 ok, 1 failure, 2 usage.
int resolve_anchor(const Args& args, Anchor* a) {
    // Each has() counts as 0 or 1, so n is the number of anchor sources given, and it must be
    // exactly one.
    const int n = args.has("--db") + args.has("--anchor") + args.has("--test-view");
    if (n == 0) return usage_error("an anchor is needed: --db IDX, --anchor HEIGHT:HASH or --test-view FILE:TIP");
    if (n > 1) return usage_error("give only one of --db, --anchor and --test-view");
    bool ok;
    if (args.has("--db")) ok = anchor_from_db(args.get("--db"), a);
    else if (args.has("--anchor")) ok = anchor_from_text(args.get("--anchor"), a);
    else ok = anchor_from_test_view(args.get("--test-view"), a);
    return ok ? 0 : 1;
}

// ---- certificates -------------------------------------------------------------------

// Parses a certificate file (raw or hex) as kind 1 or kind 2, whichever uses
// every byte.
bool load_cert(const std::string& path, std::vector<uint8_t>* bytes, uint8_t* kind,
               DelegationCert* cert) {
    // The cap allows hex text of the largest operation size plus whitespace.
    std::string why;
    if (!read_file(path, 2 * ZONE_OP_MAX + 64, bytes, &why)) {
        errf("cannot read certificate %s: %s", path.c_str(), why.c_str());
        return false;
    }
    // Key certificates are tried first, then multisig ones. A parse is accepted only if it
    // consumes every byte, so trailing data refuses the file; odd hex also ends in the error
    // below.
    if (decode_raw_or_hex(bytes)) {
        for (uint8_t k : {ZONE_CERT_KEY, ZONE_CERT_MULTISIG}) {
            DelegationCert c;
            if (sp_cert_parse(k, bytes->data(), bytes->size(), &c) && c.size == bytes->size()) {
                *kind = k;
                *cert = c;
                return true;
            }
        }
    }
    errf("certificate %s does not parse", path.c_str());
    return false;
}

// Catches a certificate that cannot work for this operation before it is
// signed and published.
bool cert_fits(const std::string& path, const DelegationCert& c, const char* name,
               const uint8_t signer[33], uint32_t anchor) {
    // The checks run in this order: name, delegate key, scope, expiry, then the owner's signature.
    // The first mismatch is reported and nothing is signed.
    const std::string cname(c.name, c.name_len);
    if (cname != name) {
        errf("certificate %s is for the name %s, not %s", path.c_str(), cname.c_str(), name);
        return false;
    }
    if (std::memcmp(c.delegate_key, signer, 33) != 0) {
        errf("certificate %s delegates the key %s, not this secret's key %s", path.c_str(),
             hex(c.delegate_key, 33).c_str(), hex(signer, 33).c_str());
        return false;
    }
    if ((c.scope & ZONE_SCOPE_BIT) == 0) {
        errf("certificate %s does not allow zone operations (scope 0x%llx)", path.c_str(),
             static_cast<unsigned long long>(c.scope));
        return false;
    }
    // The expiry is exclusive: with expiry 1000, anchors 0 to 999 pass and 1000 fails.
    if (anchor >= c.expiry) {
        errf("certificate %s is valid for anchors below %u; the anchor is %u", path.c_str(),
             c.expiry, anchor);
        return false;
    }
    // The owner's signature, judged against the certificate's own owner key
    // or script (whether that owner holds the name is the chain's question).
    uint8_t owner[20];
    // The owner is identified by the hash160 of the owner key for a key certificate, or of the
    // script otherwise, and the signature is verified against that owner.
    if (c.kind == ZONE_CERT_KEY) sp_hash160(c.owner_key, 33, owner);
    else sp_hash160(c.script, c.script_len, owner);
    if (!sp_cert_verify(&c, name, std::strlen(name), signer, anchor, owner)) {
        errf("certificate %s: the owner's signature does not verify", path.c_str());
        return false;
    }
    return true;
}

// ---- commands ------------------------------------------------------------------------

void print_key_info(const uint8_t pub[33]) {
    // The owner is the hash160 of the 33-byte compressed key, and the address is its Base58Check
    // with version byte 30.
    uint8_t owner[20];
    sp_hash160(pub, 33, owner);
    std::printf("public-key %s\n", hex(pub, 33).c_str());
    std::printf("owner %s\n", hex(owner, 20).c_str());
    std::printf("doge-address %s\n", base58check(kDogeP2pkhVersion, owner, 20).c_str());
}

int cmd_keygen(int argc, char** argv) {
    Args args;
    // The only positional argument is the path of the new secret file; --print-secret is the only
    // flag.
    if (int r = parse_args(argc, argv, 2, {}, {"--print-secret"}, &args)) return r;
    if (args.pos.size() != 1) return usage_error("keygen takes one secret file");
    const std::string& path = args.pos[0];

    uint8_t secret[32], pub[33];
    bool have = false;
    // Up to 16 draws are made. sp_pubkey refuses a draw that is not a valid secret, and the loop
    // draws again.
    for (int tries = 0; tries < 16 && !have; tries++) {
        size_t got = 0;
        while (got < sizeof secret) {
            // getrandom may return fewer bytes than asked for or be interrupted by a signal, so
            // the loop continues until all 32 bytes are filled.
            const ssize_t r = ::getrandom(secret + got, sizeof secret - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                errf("no system entropy: %s", std::strerror(errno));
                wipe(secret, sizeof secret);
                return 1;
            }
            got += static_cast<size_t>(r);
        }
        have = sp_pubkey(secret, pub);  // zero or above the group order: draw again
    }
    if (!have) {
        errf("could not draw a valid key");
        wipe(secret, sizeof secret);
        return 1;
    }

    // O_EXCL refuses an existing path and O_NOFOLLOW a symbolic link at the last component. The
    // 0600 mode is applied only when the file is created and is reduced by the umask, which is why
    // fchmod sets it again.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) errf("%s already exists; refusing to overwrite it", path.c_str());
        else errf("cannot create %s: %s", path.c_str(), std::strerror(errno));
        wipe(secret, sizeof secret);
        return 1;
    }
    // The secret is written as 64 hex digits and a newline, a form read_secret accepts as 65
    // bytes.
    std::string text = hex(secret, 32) + "\n";
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t off = 0;
    while (ok && off < text.size()) {
        const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else off += static_cast<size_t>(w);
    }
    // The file is synced to disk before the key counts as saved.
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    wipe(text.data(), text.size());
    if (!ok) {
        errf("cannot write %s: %s", path.c_str(), std::strerror(errno));
        ::unlink(path.c_str());
        wipe(secret, sizeof secret);
        return 1;
    }
    print_key_info(pub);
    // The secret is printed only after the file is safely written, and only with --print-secret.
    if (args.has("--print-secret")) std::printf("secret %s\n", hex(secret, 32).c_str());
    wipe(secret, sizeof secret);
    std::fprintf(stderr, "%s: secret key written to %s (mode 0600)\n", kProg, path.c_str());
    return 0;
}

int cmd_pubkey(int argc, char** argv) {
    Args args;
    if (int r = parse_args(argc, argv, 2, {}, {}, &args)) return r;
    if (args.pos.size() != 1) return usage_error("pubkey takes one secret file");
    uint8_t secret[32], pub[33];
    if (!read_secret(args.pos[0], secret)) return 1;
    // read_secret has already checked that the key derives, so the result needs no check here.
    sp_pubkey(secret, pub);
    wipe(secret, sizeof secret);
    print_key_info(pub);
    return 0;
}

int cmd_delegate(int argc, char** argv) {
    Args args;
    // Takes three positional arguments: owner secret file, name, delegate key. -o is refused later
    // if it would name the secret file.
    if (int r = parse_args(argc, argv, 2, {"--expiry", "--db", "-o"}, {}, &args)) return r;
    if (args.pos.size() != 3)
        return usage_error("delegate takes <owner-secret-file> <name> <delegate-pubkey-hex>");
    const std::string& name = args.pos[1];
    if (!sp_name_valid(name.c_str(), name.size())) {
        errf("'%s' is not a valid registered name (1-32 of a-z 0-9 -, no top-level domain)",
             name.c_str());
        return 1;
    }
    // A delegate key must be a compressed point on the curve.
    uint8_t delegate[33];
    // A compressed point starts with 02 or 03 and must lie on the curve; an uncompressed key or a
    // key that is off the curve is refused.
    if (!unhex_exact(args.pos[2], delegate, 33) || (delegate[0] != 2 && delegate[0] != 3) ||
        !secp_on_curve(delegate, 33)) {
        errf("delegate key must be a compressed public key: 66 hex digits, on the curve");
        return 1;
    }
    // "+N" counts from the database tip: tip 5000 with +1000 gives expiry 6000. A sum past
    // 0xFFFFFFFF is refused rather than wrapped. A plain number is taken as an absolute height.
    uint32_t expiry = kNoExpiry;
    if (args.has("--expiry")) {
        std::string e = args.get("--expiry");
        if (!e.empty() && e[0] == '+') {
            uint32_t n;
            if (!args.has("--db")) return usage_error("--expiry +N counts from the tip of --db IDX");
            if (!parse_u32(e.substr(1), &n)) return usage_error("bad --expiry '%s'", e.c_str());
            Anchor tip;
            if (!anchor_from_db(args.get("--db"), &tip)) return 1;
            if (static_cast<uint64_t>(tip.height) + n > 0xFFFFFFFFull)
                return usage_error("--expiry %s goes past the largest height", e.c_str());
            expiry = tip.height + n;
        } else if (!parse_u32(e, &expiry)) {
            return usage_error("bad --expiry '%s' (a height, or +N with --db)", e.c_str());
        }
    } else if (args.has("--db")) {
        return usage_error("--db only serves --expiry +N here");
    }

    // The output path is checked before the secret is read, so a refusal never has key material in
    // memory.
    if (!output_spares_secret(args.get("-o"), args.pos[0])) return 1;
    uint8_t secret[32];
    if (!read_secret(args.pos[0], secret)) return 1;
    // The buffer leaves 256 bytes beyond the name; the certificate is then cut to the size the
    // builder reports.
    std::vector<uint8_t> cert(name.size() + 256);
    const int n = sp_cert_build_p2pkh(name.c_str(), name.size(), secret, delegate, ZONE_SCOPE_BIT,
                                      expiry, cert.data(), cert.size());
    wipe(secret, sizeof secret);
    if (n < 0) {
        errf("cannot build the certificate");
        return 1;
    }
    cert.resize(static_cast<size_t>(n));
    if (!emit(args.get("-o"), cert)) return 1;
    if (expiry == kNoExpiry)
        std::fprintf(stderr, "%s: certificate for %s, delegate %s, zone scope, no expiry\n", kProg,
                     name.c_str(), args.pos[2].c_str());
    else
        std::fprintf(stderr, "%s: certificate for %s, delegate %s, zone scope, anchors below %u\n",
                     kProg, name.c_str(), args.pos[2].c_str(), expiry);
    return 0;
}

// "[label.]name" -> registered name and record label.
bool split_host(const std::string& host, std::string* name, std::string* label) {
    std::string h = host;
    if (!h.empty() && h.back() == '.') h.pop_back();
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t dot = h.rfind('.');
    if (dot == std::string::npos) {
        *name = h;
        label->clear();
    } else {
        *name = h.substr(dot + 1);
        *label = h.substr(0, dot);
    }
    if (!sp_name_valid(name->c_str(), name->size())) {
        errf("'%s' is not a valid registered name (1-32 of a-z 0-9 -; write the host without "
             "its top-level domain)",
             name->c_str());
        return false;
    }
    // A host written with its top-level domain, such as "shop.doge", yields the name "doge". The
    // note points this out but does not stop the run.
    if (!label->empty() && (*name == "doge" || *name == "tobr"))
        std::fprintf(stderr,
                     "%s: note: '%s' is read as label %s of the registered name %s (hosts are "
                     "written without the top-level domain)\n",
                     kProg, host.c_str(), label->c_str(), name->c_str());
    // An empty label, meaning the name itself, is passed to the same check.
    if (!zone_label_valid(label->c_str(), label->size())) {
        errf("'%s' is not a valid record label (dot-separated a-z 0-9 - _, at most 63 bytes)",
             label->c_str());
        return false;
    }
    return true;
}

// put, del and clear.
int cmd_op(int argc, char** argv, uint8_t type) {
    Args args;
    if (int r = parse_args(argc, argv, 2, {"--db", "--anchor", "--test-view", "--cert", "-o", "--ttl"},
                           {}, &args))
        return r;
    const char* cmd = argv[1];
    const size_t npos = args.pos.size();
    // put needs at least one rdata word after the type; del and clear take exact counts.
    if (type == ZONE_OP_PUT && npos < 4)
        return usage_error("put takes <secret-file> <host> <type> <rdata...>");
    if (type == ZONE_OP_DEL && npos != 3) return usage_error("del takes <secret-file> <host> <type>");
    if (type == ZONE_OP_CLEAR && npos != 2) return usage_error("clear takes <secret-file> <name>");
    if (type != ZONE_OP_PUT && args.has("--ttl")) return usage_error("--ttl belongs to put");

    std::string name, label;
    if (!split_host(args.pos[1], &name, &label)) return 1;
    if (type == ZONE_OP_CLEAR && !label.empty()) {
        errf("clear applies to a whole name; '%s' has a record label", args.pos[1].c_str());
        return 1;
    }
    // The value stays -1 for clear, which makes the summary line below leave out the record type.
    int rtype = -1;
    if (type != ZONE_OP_CLEAR) {
        rtype = zone_type_code(args.pos[2].c_str());
        if (rtype < 0) {
            errf("unknown record type '%s' (A, AAAA, CNAME, TXT, TLSA, ... or TYPEnn)",
                 args.pos[2].c_str());
            return 1;
        }
    }
    uint32_t ttl = kDefaultTtl;
    if (args.has("--ttl") && !parse_u32(args.get("--ttl"), &ttl))
        return usage_error("bad --ttl '%s'", args.get("--ttl").c_str());

    ZoneRecord rec{};
    if (type == ZONE_OP_PUT) {
        std::string rdata;
        // The rdata words are joined with single spaces, so the shell's quoting decides the words:
        // runs of spaces inside quotes are kept, and unquoted ones collapse.
        for (size_t i = 3; i < npos; i++) {
            if (i > 3) rdata += ' ';
            rdata += args.pos[i];
        }
        std::string why;
        if (!zone_record_make(label.c_str(), args.pos[2].c_str(), rdata.c_str(), ttl, &rec, &why)) {
            errf("bad %s record '%s': %s", args.pos[2].c_str(), rdata.c_str(), why.c_str());
            return 1;
        }
    }

    // The anchor is resolved only after the record is known to be valid, so a bad record never
    // opens the database.
    Anchor anchor;
    if (int r = resolve_anchor(args, &anchor)) return r;
    if (!output_spares_secret(args.get("-o"), args.pos[0])) return 1;

    std::vector<uint8_t> cert;
    uint8_t cert_kind = ZONE_CERT_NONE;
    DelegationCert parsed;
    if (args.has("--cert") && !load_cert(args.get("--cert"), &cert, &cert_kind, &parsed)) return 1;

    uint8_t secret[32];
    if (!read_secret(args.pos[0], secret)) return 1;
    ZoneSigner signer;
    // The delegate's signer is built from the secret and the certificate bytes. The local secret
    // is wiped right after, whether or not the init worked.
    const bool signer_ok = zone_signer_init(&signer, secret, cert_kind, cert.data(), cert.size());
    wipe(secret, sizeof secret);
    if (!signer_ok) {
        errf("cannot use the key in %s", args.pos[0].c_str());
        return 1;
    }
    int rc = 0;
    std::vector<uint8_t> op;
    // Only signing as a delegate is checked against the certificate, using the public key the
    // signer derived.
    if (cert_kind != ZONE_CERT_NONE &&
        !cert_fits(args.get("--cert"), parsed, name.c_str(), signer.pubkey, anchor.height)) {
        rc = 1;
    } else {
        int n = -1;
        if (type == ZONE_OP_PUT) n = zone_op_put(signer, name.c_str(), anchor.height, anchor.hash, rec, &op);
        else if (type == ZONE_OP_DEL)
            n = zone_op_del(signer, name.c_str(), anchor.height, anchor.hash, label.c_str(),
                            static_cast<uint16_t>(rtype), &op);
        else n = zone_op_clear(signer, name.c_str(), anchor.height, anchor.hash, &op);
        if (n < 0) {
            errf("cannot build the operation (too large?)");
            rc = 1;
        }
    }
    // The signer's copy of the secret is cleared before any return, on success and on failure.
    wipe(signer.secret, sizeof signer.secret);
    if (rc) return rc;

    if (!emit(args.get("-o"), op)) return 1;
    ZoneOp z;
    // The operation is parsed back only to report its op_id in the summary.
    sp_state_op_parse(op.data(), op.size(), &z);
    char tn[16] = "";
    if (rtype >= 0) zone_type_name(static_cast<uint16_t>(rtype), tn, sizeof tn);
    // The label "@" stands for the name itself, and the type appears only for put and del.
    std::fprintf(stderr, "%s: %s name %s, label %s%s%s, anchor %u:%s, %zu bytes, op_id %s\n", kProg,
                 cmd, name.c_str(), label.empty() ? "@" : label.c_str(), rtype >= 0 ? ", type " : "",
                 tn, anchor.height, hex(anchor.hash, 32).c_str(), op.size(), hex(z.op_id, 32).c_str());
    return 0;
}

int cmd_admit(int argc, char** argv) {
    Args args;
    if (int r = parse_args(argc, argv, 2, {"--db", "--test-view"}, {}, &args)) return r;
    if (args.pos.size() < 2) return usage_error("admit takes <zone-store> <op-file>...");
    // has() == has() is true both when both options are given and when neither is, which is
    // exactly the case to refuse.
    if (args.has("--db") == args.has("--test-view"))
        return usage_error("admit needs one of --db IDX and --test-view FILE:TIP to judge ownership");

    // The ownership view.
    ChainView view;
    DnsChain* chain = nullptr;
    SpTestView* test_view = nullptr;
    if (args.has("--db")) {
        const std::string idx = args.get("--db");
        // Checked first: the view's own open would create a missing file.
        if (!exists(idx)) {
            errf("no index database at %s", idx.c_str());
            return 1;
        }
        {
            IndexDbPtr db = idx_db_open_ro(idx);
            if (!db) {
                errf("cannot open index database %s (not an index database?)", idx.c_str());
                return 1;
            }
            // Ownership epochs are trusted from the height the coin's
            // profile fixes; the stored on-chain magic tells the coin.
            uint8_t magic[2];
            uint8_t doge[2] = {0, 0};
            idx_coin_onchain_magic("doge", doge);
            const bool is_doge = idx_db_get_onchain_magic(db.get(), magic) == 1 &&
                                 std::memcmp(magic, doge, 2) == 0;
            // The height passed depends only on whether the stored on-chain magic equals the magic
            // of the "doge" coin.
            dns_chain_set_a81_from(is_doge ? 6495000u : 1330000u);
        }
        chain = dns_chain_open(idx.c_str());
        if (chain == nullptr) return 1;
        dns_chain_oracle(&view, chain);
    } else {
        test_view = sp_view_open_test_arg(args.get("--test-view").c_str());
        if (test_view == nullptr) return 1;
        sp_view_oracle(&view, test_view);
    }

    // Files first, so that a run with nothing readable leaves no store behind.
    int rc = 0;
    // Every file is read and decoded first; a file that cannot be read sets exit 1 but does not
    // stop the others.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> ops;
    for (size_t i = 1; i < args.pos.size(); i++) {
        const std::string& path = args.pos[i];
        std::vector<uint8_t> op;
        std::string why;
        if (!read_file(path, 2 * ZONE_OP_MAX + 64, &op, &why)) {
            errf("cannot read %s: %s", path.c_str(), why.c_str());
            rc = 1;
            continue;
        }
        // An emptied operation still gets its own refusal line from admission.
        if (!decode_raw_or_hex(&op)) op.clear();  // odd hex: admission calls it malformed
        ops.emplace_back(path, std::move(op));
    }
    // The store is opened only when at least one file was read, so that a run that read nothing
    // creates no store.
    ZoneStore* store = ops.empty() ? nullptr : sp_state_open(args.pos[0].c_str());
    if (!ops.empty() && store == nullptr) rc = 1;
    for (size_t i = 0; store && i < ops.size(); i++) {
        const std::string& path = ops[i].first;
        const std::vector<uint8_t>& op = ops[i].second;
        char msg[128] = "";
        const int r = sp_state_admit(store, &view, ZONE_BUDGET, ZONE_SCOPE_BIT, op.data(), op.size(),
                                     msg, sizeof msg);
        // Admitted and already held leave the exit status at 0. An anchor that is ahead of the
        // tip, or any refusal, sets it to 1; the message from sp_state_admit is shown when one was
        // given.
        switch (r) {
            case SP_ADMITTED:
                std::printf("%s: admitted\n", path.c_str());
                break;
            case SP_HELD:
                std::printf("%s: already held\n", path.c_str());
                break;
            case SP_AHEAD:
                std::printf("%s: not admitted: %s (try again once the index has caught up)\n",
                            path.c_str(), msg[0] ? msg : "anchor ahead of tip");
                rc = 1;
                break;
            default:
                std::printf("%s: refused: %s\n", path.c_str(), msg[0] ? msg : "refused");
                rc = 1;
                break;
        }
    }
    std::fflush(stdout);
    sp_state_close(store);
    dns_chain_close(chain);
    sp_view_close(test_view);
    return rc;
}

int cmd_show(int argc, char** argv) {
    Args args;
    if (int r = parse_args(argc, argv, 2, {}, {}, &args)) return r;
    if (args.pos.size() != 2) return usage_error("show takes <zone-store> <name>");
    const std::string& path = args.pos[0];
    const std::string& name = args.pos[1];
    if (!sp_name_valid(name.c_str(), name.size())) {
        errf("'%s' is not a valid registered name", name.c_str());
        return 1;
    }
    // Checked first so that show does not try to open a store that is not there.
    if (!exists(path)) {
        errf("no zone store at %s", path.c_str());
        return 1;
    }
    ZoneStore* store = sp_state_open(path.c_str());
    if (store == nullptr) return 1;
    auto view = std::make_unique<ZoneView>();
    // The number of records held for the name. Zero is reported on standard error, but the exit
    // status stays 0.
    const int n = dns_state_zone(store, name.c_str(), view.get());
    for (int i = 0; i < n; i++) std::printf("%s\n", zone_record_to_text(view->recs[i]).c_str());
    std::fflush(stdout);
    if (n == 0) std::fprintf(stderr, "%s: no records held for %s\n", kProg, name.c_str());
    sp_state_close(store);
    return 0;
}

// ---- publish: handing operations to a running node ---------------------------

// One operation given on the command line.
struct PubOp {
    std::string path;
    std::vector<uint8_t> bytes;
    // Each PubOp lives behind a unique_ptr and bytes is never resized after parsing, so these
    // pointers stay valid while the vector of ops grows.
    ZoneOp z;  // points into bytes (kept stable: bytes never change after parsing)
    std::string name;
    // Two operations on the same record share this key, which the sort and pub_digest rely on.
    std::string key;  // record key bytes ("" for a clear)
    // Set from the latest hvzdat the node sent for this name, and read by the final report.
    bool held = false;
};

// Everything given for one name, in the order a node stores it: clears
// first, then the rows in key order (older anchors first, so newer ones
// replace them).
struct PubName {
    std::string name;
    // Sorted by cmd_publish: clears first, then by key, then by anchor.
    std::vector<PubOp*> ops;
    uint8_t digest[32] = {};        // what we announce
    bool pulled = false;            // the node asked for it
    bool announced_back = false;    // the node announced a digest after our answer
    int64_t verify_at = 0;          // monotonic ms of the next check (0: none due)
    bool done = false;
};

// The inventory digest of a set of operations as a node holding exactly
// them (floor 0) would compute it.
void pub_digest(const PubName& n, uint8_t out[32]) {
    // The hashed input is 4 zero bytes, the op_id of the newest clear (or 32 zero bytes), then the
    // op_ids of the rows that survive. Example, sorted: clear@100, put k1@90, put k1@120, put
    // k2@130. k1@90 is dropped as older than the clear, so the input holds the clear, k1@120 and
    // k2@130.
    std::vector<uint8_t> in(4, 0);
    const PubOp* clear = nullptr;
    for (const PubOp* o : n.ops)
        if (o->z.type == ZONE_OP_CLEAR && (!clear || o->z.anchor_height > clear->z.anchor_height)) clear = o;
    if (clear)
        in.insert(in.end(), clear->z.op_id, clear->z.op_id + 32);
    else
        in.insert(in.end(), 32, 0);
    for (size_t i = 0; i < n.ops.size(); i++) {
        const PubOp* o = n.ops[i];
        if (o->z.type == ZONE_OP_CLEAR) continue;
        // Strictly older only: a row with the same anchor as the clear is kept.
        if (clear && o->z.anchor_height < clear->z.anchor_height) continue;
        // Only the newest operation of a key is held (ops are sorted by key, anchor).
        if (i + 1 < n.ops.size() && n.ops[i + 1]->z.type != ZONE_OP_CLEAR && n.ops[i + 1]->key == o->key) continue;
        in.insert(in.end(), o->z.op_id, o->z.op_id + 32);
    }
    sp_sha256(in.data(), in.size(), out);
}

// A non-blocking framed connection to the node.
class PubConn {
public:
    // Takes ownership of the connected socket and closes it when destroyed.
    PubConn(int fd, const uint8_t magic[4]) : fd_(fd) { std::memcpy(magic_, magic, 4); }
    ~PubConn() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open() const { return fd_ >= 0; }
    // Fails once the connection has been shut, so callers see a closed peer as a failed send.
    bool send(const char* cmd, const std::vector<uint8_t>& payload) {
        return fd_ >= 0 && net_send(fd_, magic_, cmd, payload.data(), payload.size()) == 1;
    }
    // Next message, waiting at most wait_ms; false on time-out or when the
    // connection ended (then open() turns false).
    bool recv(std::string* cmd, std::vector<uint8_t>* payload, int wait_ms) {
        for (;;) {
            P2pFrame f;
            // Bytes already buffered are parsed before any poll, so a second frame that arrived
            // with the first is returned at once. A malformed stream (r < 0) closes the
            // connection.
            const int r = p2p_frame_parse(buf_.data(), buf_.size(), magic_, &f);
            if (r < 0) {
                shut();
                return false;
            }
            if (r == 1) {
                *cmd = f.command;
                payload->assign(f.payload, f.payload + f.len);
                // Only the bytes of the returned frame are removed; whatever follows stays for the
                // next call.
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(f.total));
                return true;
            }
            if (fd_ < 0) return false;
            pollfd p{fd_, POLLIN, 0};
            const int pr = ::poll(&p, 1, wait_ms);
            if (pr < 0 && errno == EINTR) continue;
            // A timeout or poll error returns false with the connection still open; only the
            // caller's deadline ends the wait.
            if (pr <= 0) return false;
            uint8_t tmp[65536];
            const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            // EINTR and EAGAIN retry the poll. A read of 0 (end of stream) or any other error
            // shuts the connection.
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                shut();
                return false;
            }
            buf_.insert(buf_.end(), tmp, tmp + n);
            wait_ms = 0;  // what arrived may complete a frame; do not wait again
        }
    }

private:
    void shut() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
    uint8_t magic_[4];
    std::vector<uint8_t> buf_;
};

// The split is at the last colon, and square brackets are removed: "[::1]:8333" gives host "::1".
// An empty host, a port of 0 and a port above 65535 are refused.
bool split_host_port(const std::string& s, std::string* host, uint16_t* port) {
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    uint32_t p = 0;
    if (!parse_u32(s.substr(colon + 1), &p) || p == 0 || p > 65535) return false;
    *host = s.substr(0, colon);
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    *port = static_cast<uint16_t>(p);
    return true;
}

int cmd_publish(int argc, char** argv) {
    Args args;
    if (int r = parse_args(argc, argv, 2, {"--node", "--coin", "--chain", "--wait"}, {}, &args)) return r;
    if (args.pos.empty()) return usage_error("publish takes <op-file>... --node HOST:PORT");
    if (!args.has("--node")) return usage_error("publish needs --node HOST:PORT (the node's chain port)");
    std::string host;
    uint16_t port = 0;
    if (!split_host_port(args.get("--node"), &host, &port))
        return usage_error("--node must be HOST:PORT with a port 1..65535, not '%s'", args.get("--node").c_str());
    const std::string coin = args.has("--coin") ? args.get("--coin") : "tbk";
    const AppInstance* inst = app_instance_by_coin(coin.c_str());
    // The lookup comes first and an empty --coin is refused along with unknown coins.
    if (inst == nullptr || coin.empty()) return usage_error("--coin must be tbk or doge, not '%s'", coin.c_str());
    // The chain is chosen in this order: --chain, then a non-empty VANTOR_NODE_CHAIN, then the
    // coin's own code.
    std::string chain_code = inst->coin;
    if (args.has("--chain")) {
        chain_code = args.get("--chain");
    } else if (const char* dev = std::getenv("VANTOR_NODE_CHAIN"); dev && *dev) {
        chain_code = dev;
    }
    const CoinProfile* chain = idx_coin_by_name(chain_code.c_str());
    if (chain == nullptr) return usage_error("unknown chain '%s'", chain_code.c_str());
    uint32_t wait_s = 60;
    if (args.has("--wait") && (!parse_u32(args.get("--wait"), &wait_s) || wait_s == 0 || wait_s > 86400))
        return usage_error("--wait must be 1..86400 seconds");

    // Every file must hold a well-formed, validly signed operation before
    // anything goes on the wire.
    std::vector<std::unique_ptr<PubOp>> ops;
    std::set<std::string> seen_ids;
    bool bad = false;
    for (const std::string& path : args.pos) {
        auto o = std::make_unique<PubOp>();
        o->path = path;
        std::string why;
        if (!read_file(path, 2 * ZONE_OP_MAX + 64, &o->bytes, &why)) {
            errf("cannot read %s: %s", path.c_str(), why.c_str());
            bad = true;
            continue;
        }
        if (!decode_raw_or_hex(&o->bytes) || !sp_state_op_parse(o->bytes.data(), o->bytes.size(), &o->z)) {
            errf("%s: not a zone operation (malformed)", path.c_str());
            bad = true;
            continue;
        }
        o->name.assign(o->z.name, o->z.name_len);
        if (!sp_name_valid(o->z.name, o->z.name_len)) {
            errf("%s: '%s' is not a valid registered name", path.c_str(), o->name.c_str());
            bad = true;
            continue;
        }
        // A signature in its high-S form is refused locally, since nodes refuse it.
        if (sp_sig_high_s(o->z.sig)) {
            errf("%s: the signature is in its high-S form; nodes refuse it", path.c_str());
            bad = true;
            continue;
        }
        // The signature is checked against the key carried in the operation. Whether that key may
        // write the name is left to the node.
        if (!sp_ecdsa_verify(o->z.op_id, o->z.sig, o->z.pubkey, 33)) {
            errf("%s: the signature does not verify", path.c_str());
            bad = true;
            continue;
        }
        if (o->z.key) o->key.assign(reinterpret_cast<const char*>(o->z.key), o->z.key_len);
        const std::string id(reinterpret_cast<const char*>(o->z.op_id), 32);
        // A repeated op_id is dropped quietly, so each operation is sent and reported once.
        if (!seen_ids.insert(id).second) continue;  // the same operation twice
        ops.push_back(std::move(o));
    }
    // One bad file stops the run before any connection is made.
    if (bad) return 1;

    std::map<std::string, PubName> names;
    for (auto& o : ops) {
        // Operations are grouped by name. std::map keeps the names in order, which also sets the
        // order of announcements and checks.
        PubName& n = names[o->name];
        n.name = o->name;
        n.ops.push_back(o.get());
    }
    for (auto& [name, n] : names) {
        // stable_sort places clears first, then rows by key, then older anchors first; equal
        // entries keep the order they were given in.
        std::stable_sort(n.ops.begin(), n.ops.end(), [](const PubOp* a, const PubOp* b) {
            const bool ca = a->z.type == ZONE_OP_CLEAR, cb = b->z.type == ZONE_OP_CLEAR;
            if (ca != cb) return ca;
            if (a->key != b->key) return a->key < b->key;
            return a->z.anchor_height < b->z.anchor_height;
        });
        std::vector<MeshOpView> views;
        for (const PubOp* o : n.ops) views.push_back(MeshOpView{o->bytes.data(), o->bytes.size()});
        std::vector<uint8_t> probe;
        // All of a name's operations must fit one hvzdat, because the node takes them in one
        // answer. A partial encode refuses the run before connecting.
        if (dnsnet_zdat_encode(name.c_str(), views.data(), views.size(), &probe) != static_cast<int>(views.size())) {
            errf("%zu operations for %s do not fit one mesh message (%llu operations, %zu bytes at most); "
                 "publish them in several runs",
                 n.ops.size(), name.c_str(), static_cast<unsigned long long>(MESH_ZDAT_MAX), MESH_ZDAT_AREA);
            return 1;
        }
        pub_digest(n, n.digest);
    }

    // Seated as a node of the instance's mesh: its own user agent.
    idx_sync_agent.store(inst->agent);
    // A fresh nonce is made for this connection before the handshake.
    self_nonce_gen();
    const int fd = net_connect(host.c_str(), port);
    if (fd < 0) {
        errf("cannot connect to %s:%u", host.c_str(), static_cast<unsigned>(port));
        return 1;
    }
    // The handshake uses the chain's magic, so a port that follows another chain fails here.
    const int hs = p2p_handshake(fd, chain->magic, 0);
    if (hs != 1) {
        ::close(fd);
        errf("%s:%u did not complete the peer handshake (is it a node's chain port, following chain %s?)",
             host.c_str(), static_cast<unsigned>(port), chain->name);
        return 1;
    }
    // conn now owns the file descriptor; every later exit closes it through the destructor.
    PubConn conn(fd, chain->magic);

    // Announces the names with their digests, at most MESH_ZINV_RELAY_MAX per hvzinv message. With
    // only_unpulled, names already pulled or done are skipped. Returns false on the first failed
    // encode or send.
    auto announce = [&](bool only_unpulled) {
        std::vector<MeshInvEntry> entries;
        for (auto& [name, n] : names) {
            if (only_unpulled && (n.pulled || n.done)) continue;
            MeshInvEntry e;
            dnsnet_name_set(&e.name, name.c_str(), name.size());
            std::memcpy(e.digest, n.digest, 32);
            entries.push_back(e);
        }
        for (size_t at = 0; at < entries.size(); at += MESH_ZINV_RELAY_MAX) {
            std::vector<uint8_t> p;
            const size_t k = std::min(MESH_ZINV_RELAY_MAX, entries.size() - at);
            if (!dnsnet_zinv_encode(entries.data() + at, k, &p) || !conn.send("hvzinv", p)) return false;
        }
        return true;
    };

    const int64_t start = platform_mono_ms();
    // The whole exchange, answers and checks included, is bounded by --wait.
    const int64_t deadline = start + int64_t(wait_s) * 1000;
    // A node answers one request per peer every 2 s; ask no faster.
    constexpr int64_t kAskGap = 2200;
    constexpr int64_t kCheckDelay = 3000;  // after our answer, before asking back
    int64_t last_ask = 0, last_announce = start;
    std::string asked;  // name of the outstanding check
    int64_t asked_at = 0;
    // Every name is announced once at the start; the node pulls the ones whose digest it lacks.
    bool ok = announce(false);
    // Names the node did not ask for (already held as announced, or
    // equal digests) are checked as well.
    for (auto& [name, n] : names) n.verify_at = start + 4000;

    // The loop ends on a failed send, a closed connection, the deadline, or when every name is
    // done.
    while (ok && conn.open() && platform_mono_ms() < deadline) {
        bool all_done = true;
        for (auto& [name, n] : names) all_done = all_done && n.done;
        if (all_done) break;
        const int64_t now = platform_mono_ms();
        // One check at a time, paced; an unanswered one is asked again.
        if (!asked.empty() && now - asked_at > 6000) {
            // A check left unanswered for 6 s is made due again at once.
            if (auto it = names.find(asked); it != names.end() && !it->second.done) it->second.verify_at = now;
            asked.clear();
        }
        // Only one hvzget may be outstanding, and asks are at least kAskGap apart. The first due
        // name in name order is asked; a name's verify_at goes to 0 until an answer or an event
        // sets it again.
        if (asked.empty() && now - last_ask >= kAskGap) {
            for (auto& [name, n] : names) {
                if (n.done || n.verify_at == 0 || n.verify_at > now) continue;
                std::vector<uint8_t> p;
                dnsnet_zget_encode(name.c_str(), &p);
                ok = conn.send("hvzget", p);
                asked = name;
                asked_at = last_ask = now;
                n.verify_at = 0;
                break;
            }
        }
        // Names the node has not asked for yet are announced again now and then.
        if (now - last_announce > 10000) {
            // Re-announced only to names not yet pulled, every 10 s.
            ok = ok && announce(true);
            last_announce = now;
        }

        std::string cmd;
        std::vector<uint8_t> payload;
        // The 100 ms wait keeps the loop turning, so the pacing, re-asks and deadline are checked
        // even while the node is silent.
        if (!conn.recv(&cmd, &payload, 100)) continue;
        if (cmd == "ping") {
            ok = conn.send("pong", payload);
        } else if (cmd == "hvgetaddr") {
            ok = conn.send("hvaddr", {0});  // we know no nodes
        } else if (cmd == "hvzget") {
            MeshName want;
            // A request the tool cannot decode, or one for a name it was not given, gets no
            // answer.
            if (!dnsnet_zget_decode(payload.data(), payload.size(), &want).use) continue;
            auto it = names.find(want.text);
            if (it == names.end()) continue;
            PubName& n = it->second;
            std::vector<MeshOpView> views;
            for (const PubOp* o : n.ops) views.push_back(MeshOpView{o->bytes.data(), o->bytes.size()});
            std::vector<uint8_t> p;
            dnsnet_zdat_encode(n.name.c_str(), views.data(), views.size(), &p);
            ok = conn.send("hvzdat", p);
            // After answering, the check is scheduled kCheckDelay ms later. announced_back is
            // reset so that the node's next announce of the name triggers an earlier check.
            n.pulled = true;
            n.announced_back = false;
            n.verify_at = platform_mono_ms() + kCheckDelay;
        } else if (cmd == "hvzinv") {
            std::vector<MeshInvEntry> inv;
            if (!dnsnet_zinv_decode(payload.data(), payload.size(), &inv).use) continue;
            for (const MeshInvEntry& e : inv) {
                auto it = names.find(e.name.text);
                // Only names already answered and not yet announced back count; an announce for
                // any other name is ignored.
                if (it == names.end() || it->second.done || !it->second.pulled || it->second.announced_back) continue;
                // The node announces the name after taking our answer: check now.
                it->second.announced_back = true;
                it->second.verify_at = platform_mono_ms();
            }
        } else if (cmd == "hvzdat") {
            MeshZdat dat;
            if (!dnsnet_zdat_decode(payload.data(), payload.size(), &dat).use) continue;
            auto it = names.find(dat.name.text);
            if (it == names.end()) continue;
            // An answer for the outstanding name frees the slot for the next check.
            if (asked == dat.name.text) asked.clear();
            PubName& n = it->second;
            std::set<std::string> held;
            for (const MeshOpView& v : dat.ops) {
                ZoneOp z;
                // The op_ids the node returned for the name; entries that fail to parse are
                // skipped.
                if (sp_state_op_parse(v.bytes, v.len, &z)) held.insert(std::string(reinterpret_cast<const char*>(z.op_id), 32));
            }
            bool all = true;
            for (PubOp* o : n.ops) {
                o->held = held.count(std::string(reinterpret_cast<const char*>(o->z.op_id), 32)) != 0;
                all = all && o->held;
            }
            // A name is done only when every one of its operations was returned. A node that keeps
            // only a newer replacement leaves it not done, and the report below accounts for that.
            n.done = all;
            // Not all there yet: the node may still be admitting (held
            // anchors, admission credit); ask again a little later.
            if (!all) n.verify_at = platform_mono_ms() + 2 * kCheckDelay;
        }
    }
    // Reported only when the connection was closed, not when the run ended by deadline or
    // completion.
    if (!conn.open()) errf("the node closed the connection");

    // Reported in the order given. An operation replaced by a newer one of
    // this run that the node holds counts as taken.
    int missing = 0;
    // Reported in the order the files were given; duplicates dropped earlier are not listed.
    for (const auto& op : ops) {
        const PubOp* o = op.get();
        if (o->held) {
            std::printf("%s: held by the node\n", o->path.c_str());
            continue;
        }
        const PubOp* by = nullptr;
        for (const PubOp* y : names[o->name].ops) {
            // An operation counts as replaced by a newer held one: a clear replaces anything
            // older, and a put or del replaces an older row of the same key. Example: put k@100
            // not held and put k@120 held gives "replaced by".
            if (!y->held || y->z.anchor_height <= o->z.anchor_height) continue;
            if (y->z.type == ZONE_OP_CLEAR || (o->z.type != ZONE_OP_CLEAR && y->key == o->key)) by = y;
        }
        if (by) {
            std::printf("%s: replaced by %s, which the node holds\n", o->path.c_str(), by->path.c_str());
            continue;
        }
        missing++;
        std::printf("%s: NOT held by the node (refused, or still waiting there; the node's log tells why)\n",
                    o->path.c_str());
    }
    std::fflush(stdout);
    // Exit status 1 when any operation is neither held nor replaced.
    return missing == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string cmd = argv[1];
    // Help asked for prints to standard output with status 0; no command at all prints the same
    // text to standard error with status 2.
    if (cmd == "help" || cmd == "--help" || cmd == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "--version" || cmd == "-V") {
        std::fputs("vantor-zone " VANTOR_VERSION "\n", stdout);
        return 0;
    }
    // Each command parses its own arguments from argv[2] onward and returns the process exit
    // status.
    if (cmd == "keygen") return cmd_keygen(argc, argv);
    if (cmd == "pubkey") return cmd_pubkey(argc, argv);
    if (cmd == "delegate") return cmd_delegate(argc, argv);
    if (cmd == "put") return cmd_op(argc, argv, ZONE_OP_PUT);
    if (cmd == "del") return cmd_op(argc, argv, ZONE_OP_DEL);
    if (cmd == "clear") return cmd_op(argc, argv, ZONE_OP_CLEAR);
    if (cmd == "admit") return cmd_admit(argc, argv);
    if (cmd == "show") return cmd_show(argc, argv);
    if (cmd == "publish") return cmd_publish(argc, argv);
    // Any other word is a usage error, status 2.
    return usage_error("unknown command '%s'", cmd.c_str());
}
