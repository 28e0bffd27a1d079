/*
 * Implements the snapshot library: reading and parsing a MANIFEST, fingerprinting an index
 * database, checking a state.db file against a SHA-256 pin, importing a snapshot, making private
 * scratch copies and walking pages of headers. Import runs these in a fixed order: pin check on
 * the source, a hashing copy to a temporary beside the target, a check of the copied digest,
 * MANIFEST parsing, the guard, digests recomputed from the copy, stamping the on-chain magic, then
 * a no-replace rename. After the temporary exists, each refusal removes it with its side files.
 * The header walk keeps all its state in a HeaderWalk, so pages can be fed in successive calls.
 */
#include "fastsync/snapshot.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "chain/coins.h"
#include "chain/pow.h"
#include "fastsync/guard.h"
#include "indexer/connect.h"
#include "indexer/index_db.h"
#include "indexer/net.h"
#include "registry/digest.h"
#include "registry/registry.h"

namespace {

// Buffer size for file reads, copies and SHA-256 streaming: 64 KiB.
constexpr size_t kBlock = 64 * 1024;

void put_msg(char* msg, size_t size, const char* fmt, ...) {
    if (!msg || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, size, fmt, ap);
    va_end(ap);
}

// Uses lstat, so a dangling symbolic link at the path still counts as present and blocks import.
bool file_exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Reads a whole descriptor chunk by chunk; EINTR retried.
ssize_t read_some(int fd, void* buf, size_t n) {
    // One read call, repeated only when a signal interrupts it; a short count, or 0 at end of
    // file, is returned as is, so callers loop.
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// Resumes after partial writes and EINTR until every byte is written; a zero-byte write counts as
// failure so the loop cannot spin.
bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Owns a descriptor and closes it when it leaves scope, so every early return in the readers and
// the copy closes its files; copying is deleted so the close happens once.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

}  // namespace

// The bytes are formatted in their given order; only the 64 digits go into the string.
std::string snap_hex32(const uint8_t in[32]) {
    char h[65];
    sm_hex32(in, h);
    return std::string(h, 64);
}

// The empty suffix comes last and removes the database itself after its side files; unlink errors
// such as a missing file are ignored, so this also clears a path before use.
void snap_remove_db_files(const std::string& path) {
    for (const char* sfx : {"-wal", "-shm", "-journal", ".ecmh", ""}) ::unlink((path + sfx).c_str());
}

// `out` is cleared only once the file opens, and a later failure leaves a partial prefix in it.
// The cap is tested before each append: a file of exactly `cap` bytes is accepted. Example: cap
// 4096 and a 5000-byte file, the first read returns 5000, which exceeds the cap, so 0.
int snap_read_file(const std::string& path, std::string* out, size_t cap) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return 0;
    out->clear();
    std::vector<uint8_t> buf(kBlock);
    for (;;) {
        ssize_t r = read_some(f.fd, buf.data(), buf.size());
        if (r < 0) return 0;
        if (r == 0) break;
        if (out->size() + static_cast<size_t>(r) > cap) return 0;
        out->append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(r));
    }
    return 1;
}

// ---- MANIFEST -------------------------------------------------------------------

int snap_manifest_read(const std::string& path, SnapManifest* out) {
    return snap_read_file(path, &out->text, SNAP_MANIFEST_MAX);
}

// Compares only the length of the format line; a shorter text compares unequal, so an empty or
// truncated MANIFEST fails.
int snap_manifest_header_ok(const SnapManifest& m) {
    return m.text.compare(0, std::strlen(SNAP_MANIFEST_HEAD), SNAP_MANIFEST_HEAD) == 0 ? 1 : 0;
}

// The scan steps past one terminator at a time, so CRLF yields an empty line in between that
// matches nothing. A line must be longer than the key, with a space right after it: "coinage x"
// does not match "coin", a bare "coin" is skipped, and "coin " gives an empty value. Example:
// "height 12" with key "height" gives klen 6, vlen 9-6-1 = 2, value "12". The first matching line
// decides: if its value is too long the result is 0, and later lines are not tried.
int snap_field(const std::string& text, const char* key, size_t max_len, std::string* out) {
    const size_t klen = std::strlen(key);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = pos;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') end++;
        if (end - pos > klen && text.compare(pos, klen, key) == 0 && text[pos + klen] == ' ') {
            const size_t vlen = end - pos - klen - 1;
            if (vlen > max_len) return 0;
            out->assign(text, pos + klen + 1, vlen);
            return 1;
        }
        pos = end + 1;
    }
    return 0;
}

// Each required field has its own cap: coin and height at 31 characters, the three hex fields at
// 79. The height must be a decimal that strtoll consumes entirely; overflow sets errno and fails.
// The sqlite_version field is optional, and its absence only changes the note import prints.
int snap_manifest_fields(const SnapManifest& m, SnapManifestFields* f) {
    if (!snap_manifest_header_ok(m)) return 0;
    if (!snap_field(m.text, "coin", 31, &f->coin) || !snap_field(m.text, "height", 31, &f->height_text) ||
        !snap_field(m.text, "tip", 79, &f->tip) || !snap_field(m.text, "state_digest", 79, &f->state_digest) ||
        !snap_field(m.text, "state_ecmh", 79, &f->state_ecmh))
        return 0;
    char* end = nullptr;
    errno = 0;
    const long long h = std::strtoll(f->height_text.c_str(), &end, 10);
    if (f->height_text.empty() || errno != 0 || !end || *end != '\0') return 0;
    f->height = h;
    f->has_sqlite_version = snap_field(m.text, "sqlite_version", 63, &f->sqlite_version) == 1;
    return 1;
}

// ---- digests and pins ---------------------------------------------------------------

int snap_digests(const char* coin, const std::string& db_path, int64_t* height, Hash256* tip,
                 int64_t* activation, std::string* digest_hex, std::string* ecmh_hex,
                 const std::string* kept_from) {
    IndexDbPtr db = idx_db_open_ro(db_path);
    if (!db) return 0;
    int64_t h = 0;
    Hash256 t{};
    // A database without a stored sync height and tip is refused here, before any registry is
    // built.
    if (!idx_db_load_sync(db.get(), &h, &t)) return 0;
    const int64_t act = idx_db_get_activation(db.get(), 0);
    // The registry is sized by the activation read from the database and is freed at the end on
    // every path past this point.
    Registry* reg = sm_new(act);
    if (!reg) return 0;
    int ok = 0;
    // Only a nonzero result lets the state load; otherwise ok stays 0 and the registry is still
    // freed.
    if (resolve_magic(reg, db.get(), coin, 0, "open") != 0) {
        idx_db_load_state(db.get(), reg);
        // The registry height is set to the sync height, so the digests describe the state at the
        // synced block.
        reg->height = h;
        uint8_t d[32], e[32];
        sm_state_digest(reg, d);
        // The kept sums fit only a projection that stands at the kept block.
        uint8_t sums[3][33];
        Hash256 at{};
        // The kept commitment is used only when the projected height equals the sync height, the
        // stored block hash there equals the tip, and idx_ecmh_kept supplies the sums; if any test
        // fails, the registry is summed instead.
        if (kept_from && idx_db_projected_height(db.get()) == h &&
            idx_db_block_get(db.get(), h, &at) && at == t &&
            idx_ecmh_kept(*kept_from, h, t, act, sums))
            sm_ecmh_from_sums(sums, e);
        else
            sm_state_ecmh(reg, e);
        // Outputs are written only on success, and each one only when its pointer is given.
        if (height) *height = h;
        if (tip) *tip = t;
        if (activation) *activation = act;
        if (digest_hex) *digest_hex = snap_hex32(d);
        if (ecmh_hex) *ecmh_hex = snap_hex32(e);
        ok = 1;
    }
    sm_free(reg);
    return ok;
}

int idx_snap_db_digests(const char* coin, const std::string& db_path, int64_t* height,
                        std::string* tip_hex, std::string* digest_hex, std::string* ecmh_hex) {
    Hash256 tip{};
    // No kept commitment is passed, so the multiset fingerprint is always recomputed from the
    // registry.
    if (!snap_digests(coin, db_path, height, &tip, nullptr, digest_hex, ecmh_hex)) return 0;
    if (tip_hex) *tip_hex = snap_hex32(tip.data());
    return 1;
}

// The size is the count of bytes actually hashed, and each read is at most 64 KiB, so the cast to
// uint32_t below cannot truncate.
int idx_snap_file_sha256(const std::string& path, uint8_t out[32], int64_t* size) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return 0;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kBlock]);
    Sha256Ctx c;
    sha256_init(&c);
    int64_t total = 0;
    for (;;) {
        ssize_t r = read_some(f.fd, buf.get(), kBlock);
        if (r < 0) return 0;
        if (r == 0) break;
        sha256_update(&c, buf.get(), static_cast<uint32_t>(r));
        total += r;
    }
    sha256_final(&c, out);
    if (size) *size = total;
    return 1;
}

int idx_snap_parse_pin(const char* text, uint8_t out[32]) {
    // Null is rejected, and the length is tested before decoding so idx_db_unhex sees exactly 64
    // digits.
    if (!text || std::strlen(text) != 64) return 0;
    return idx_db_unhex(text, out, 32);
}

// An empty string counts as no pin, so an empty option value acts like an absent one.
const char* idx_snap_effective_pin(const char* supplied) {
    return supplied && *supplied ? supplied : nullptr;
}

// Each message names the failing step; on a mismatch the file's size and actual digest are
// reported for comparison with the pin.
int idx_snap_pin_check(const std::string& state_path, const char* pin, char* msg, size_t size) {
    const char* p = idx_snap_effective_pin(pin);
    if (!p) {
        put_msg(msg, size, "no snapshot pin (no --snapshot-sha256 and no compiled default)");
        return 0;
    }
    uint8_t want[32];
    if (!idx_snap_parse_pin(p, want)) {
        put_msg(msg, size, "malformed snapshot pin (need 64 hex digits)");
        return 0;
    }
    uint8_t got[32];
    int64_t n = 0;
    if (!idx_snap_file_sha256(state_path, got, &n)) {
        put_msg(msg, size, "cannot read %s", state_path.c_str());
        return 0;
    }
    if (std::memcmp(got, want, 32) != 0) {
        put_msg(msg, size, "sha256 mismatch: file %s (%lld bytes) has %s", state_path.c_str(),
                static_cast<long long>(n), snap_hex32(got).c_str());
        return 0;
    }
    put_msg(msg, size, "sha256 pin matches");
    return 1;
}

// ---- import -----------------------------------------------------------------------

namespace {

// Creates `dst` exclusively and copies `src` into it in 64 KiB blocks while
// hashing; the copy is forced to disk. 1, or 0 with the message set (the
// caller removes dst).
int copy_hashing(const std::string& src, const std::string& dst, uint8_t digest[32], char* msg,
                 size_t size) {
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        put_msg(msg, size, "cannot copy %s", src.c_str());
        return 0;
    }
    // O_NOFOLLOW makes the open fail when dst is a symbolic link; O_TRUNC empties any regular file
    // already there.
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.fd < 0) {
        put_msg(msg, size, "cannot copy %s", src.c_str());
        return 0;
    }
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kBlock]);
    Sha256Ctx c;
    sha256_init(&c);
    for (;;) {
        ssize_t r = read_some(in.fd, buf.get(), kBlock);
        if (r < 0) {
            put_msg(msg, size, "i/o error copying %s", src.c_str());
            return 0;
        }
        if (r == 0) break;
        // The digest covers exactly the bytes written, so the caller's compare checks the copy,
        // not the source as it may later be.
        sha256_update(&c, buf.get(), static_cast<uint32_t>(r));
        if (!write_all(out.fd, buf.get(), static_cast<size_t>(r))) {
            put_msg(msg, size, "i/o error copying %s", src.c_str());
            return 0;
        }
    }
    // The copy is forced to disk before success is reported, and the digest is finished only after
    // that.
    if (::fsync(out.fd) != 0) {
        put_msg(msg, size, "i/o error copying %s", src.c_str());
        return 0;
    }
    sha256_final(&c, digest);
    return 1;
}

// Moves `from` to `to` unless `to` exists (atomically where the system can).
bool rename_noreplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    // With RENAME_NOREPLACE an existing target makes the call fail; only EINVAL or ENOSYS (flag or
    // call unsupported) fall through to the link path.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    // link also fails when `to` exists, keeping the no-replace rule; the source name is then
    // dropped, and a failed unlink still counts as success.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

// Prints a note only; no outcome here changes whether import goes on. The exported version comes
// from the MANIFEST, so it passes through vt_printable before printing.
void sqlite_note(FILE* notes, const char* prefix, const SnapManifestFields& f) {
    const char* ours = sqlite3_libversion();
    if (!f.has_sqlite_version)
        std::fprintf(notes, "%sMANIFEST has no sqlite_version (pre-idx-09 export) — accepted; this node links sqlite %s\n",
                     prefix, ours);
    else if (f.sqlite_version != ours)
        std::fprintf(notes,
                     "%sWARNING: snapshot exported with sqlite %s, this node links sqlite %s (informational; "
                     "the sha256 pin decides)\n",
                     prefix, vt_printable(f.sqlite_version).c_str(), ours);
    else
        std::fprintf(notes, "%ssqlite_version %s matches this node\n", prefix, ours);
}

}  // namespace

int idx_snapshot_import(const char* coin, const std::string& snapdir, const std::string& target,
                        const char* pin, char* msg, size_t size, FILE* notes, SnapManifestFields* proven) {
    if (!notes) notes = stderr;
    // The coin must be known before anything is touched; its profile supplies the name and
    // on-chain magic used later.
    const CoinProfile* prof = idx_coin_by_name(coin);
    if (!prof) {
        put_msg(msg, size, "unknown coin %s", coin ? coin : "(none)");
        return 0;
    }
    const char* p = idx_snap_effective_pin(pin);
    uint8_t want[32];
    if (!p) {
        put_msg(msg, size, "no snapshot pin (no --snapshot-sha256 and no compiled default)");
        return 0;
    }
    if (!idx_snap_parse_pin(p, want)) {
        put_msg(msg, size, "malformed snapshot pin (need 64 hex digits)");
        return 0;
    }
    // A leftover write-ahead log beside the target would be replayed into the
    // new file by SQLite: it counts as a live database as well.
    if (file_exists(target) || file_exists(target + "-wal")) {
        put_msg(msg, size, "%s already exists — snapshot not applied over a live db", target.c_str());
        return 0;
    }
    const std::string state = snapdir + "/state.db";
    // The source is checked here, and the copy is hashed again below, since the source could
    // change between the two reads.
    if (!idx_snap_pin_check(state, p, msg, size)) return 0;

    const std::string tmp = target + ".snap-tmp";
    // Clears leftovers of an earlier interrupted import so the copy starts fresh.
    snap_remove_db_files(tmp);
    // Sets the message, removes the temporary and its side files, and yields 0; used for the
    // refusals after the copy exists.
    auto refuse = [&](const char* fmt, const char* arg) {
        put_msg(msg, size, fmt, arg);
        snap_remove_db_files(tmp);
        return 0;
    };
    uint8_t got[32];
    if (!copy_hashing(state, tmp, got, msg, size)) {
        snap_remove_db_files(tmp);
        return 0;
    }
    if (std::memcmp(got, want, 32) != 0)
        return refuse("%s", "sha256 mismatch on the copied bytes (file changed during import)");

    const std::string mpath = snapdir + "/MANIFEST";
    SnapManifest man;
    if (!snap_manifest_read(mpath, &man)) return refuse("cannot read %s", mpath.c_str());
    SnapManifestFields f;
    if (!snap_manifest_fields(man, &f)) return refuse("%s", "MANIFEST malformed");
    sqlite_note(notes, "snapshot: ", f);
    if (f.coin != prof->name) {
        put_msg(msg, size, "MANIFEST coin %s != %s", vt_printable(f.coin).c_str(), prof->name);
        snap_remove_db_files(tmp);
        return 0;
    }
    // The copy is outside input until checked: nothing else opens it first.
    if (!vt_snap_guard(tmp, msg, size)) {
        snap_remove_db_files(tmp);
        return 0;
    }
    int64_t h = 0;
    Hash256 tip{};
    std::string dig, ecmh;
    // No kept commitment is passed, so both fingerprints are recomputed from the copied bytes.
    if (!snap_digests(prof->name, tmp, &h, &tip, nullptr, &dig, &ecmh))
        return refuse("%s", "state.db has no sync tip");
    // The fingerprints and tip are compared as text in the lower-case hex snap_hex32 produces, so
    // upper-case hex in a MANIFEST does not match.
    if (h != f.height || snap_hex32(tip.data()) != f.tip || dig != f.state_digest || ecmh != f.state_ecmh)
        return refuse("%s", "state.db does not reproduce MANIFEST height/tip/digests");
    {
        // Scoped so the handle closes before the side files are unlinked and the file is renamed.
        IndexDbPtr db = idx_db_open(tmp);
        if (!db) return refuse("cannot open %s to stamp onchain_magic", tmp.c_str());
        idx_db_set_onchain_magic(db.get(), prof->onchain_magic);
        // Reads the magic back and compares it, so a stamp that did not persist refuses the
        // import.
        uint8_t check[2] = {0, 0};
        if (idx_db_get_onchain_magic(db.get(), check) != 1 || std::memcmp(check, prof->onchain_magic, 2) != 0)
            return refuse("cannot open %s to stamp onchain_magic", tmp.c_str());
    }
    ::unlink((tmp + "-wal").c_str());
    ::unlink((tmp + "-shm").c_str());
    // The -wal and -shm files carry the temporary's name, so they were removed first rather than
    // left behind by the rename.
    if (!rename_noreplace(tmp, target)) return refuse("rename to %s failed", target.c_str());
    // Starts from the MANIFEST fields, then overwrites height, tip and fingerprints with values
    // computed from the copy; coin and sqlite version stay as read.
    if (proven) {
        *proven = f;
        proven->height = h;
        proven->height_text = std::to_string(h);
        proven->tip = snap_hex32(tip.data());
        proven->state_digest = dig;
        proven->state_ecmh = ecmh;
    }
    put_msg(msg, size, "applied %s snapshot at height %lld (sha256 pinned)", prof->name, static_cast<long long>(h));
    return 1;
}

// ---- scratch copies -----------------------------------------------------------------

std::string snap_scratch_copy(const std::string& src) {
    // A directory of our own (0700): SQLite puts "-wal" and "-shm" files
    // beside the copy under names anyone could guess, and in a shared /tmp
    // another user could plant them first.
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters and creates the
    // directory with mode 0700.
    std::string pattern = std::string(t && *t ? t : "/tmp") + "/idxsnapv.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp needs a writable, terminated buffer, hence the vector copy.
    if (!::mkdtemp(buf.data())) return "";
    const std::string path = std::string(buf.data()) + "/state.db";
    uint8_t digest[32];
    char msg[64];
    // The digest and message are discarded; only success matters to this caller.
    if (!copy_hashing(src, path, digest, msg, sizeof msg)) {
        // Removes any partial copy and then the new directory.
        snap_scratch_remove(path);
        return "";
    }
    return path;
}

// Removes the database files, then the directory holding them; rmdir fails without effect if
// anything else remains, and a path directly under the root keeps its directory.
void snap_scratch_remove(const std::string& path) {
    if (path.empty()) return;
    snap_remove_db_files(path);
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) ::rmdir(path.substr(0, slash).c_str());
}

// ---- header walk ----------------------------------------------------------------------

namespace {

// Reads 32 bits little-endian.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Compact size in any of its forms: 1 with the value, 0 when truncated.
int read_compact(const uint8_t* p, size_t len, size_t* pos, uint64_t* v) {
    // A first byte below 0xfd is the value itself; 0xfd, 0xfe and 0xff announce 2, 4 or 8
    // little-endian bytes. Example: fd 2c 01 gives 300 and advances pos by 3.
    if (*pos >= len) return 0;
    const uint8_t b = p[(*pos)++];
    size_t n = b < 0xfd ? 0 : b == 0xfd ? 2 : b == 0xfe ? 4 : 8;
    if (n == 0) {
        *v = b;
        return 1;
    }
    // pos is at most len after the first byte, so the subtraction cannot wrap.
    if (len - *pos < n) return 0;
    uint64_t x = 0;
    for (size_t i = 0; i < n; i++) x |= uint64_t(p[*pos + i]) << (8 * i);
    *pos += n;
    *v = x;
    return 1;
}

}  // namespace

// Every field is reset first, so a null profile leaves a zeroed walk with proof of work off; a
// profile whose pow_limit is 0 also walks without proof-of-work checks.
void idx_snap_walk_start(HeaderWalk* w, const CoinProfile* coin) {
    *w = HeaderWalk{};
    if (!coin) return;
    w->height = coin->start_height;
    w->tip = coin->start_hash;
    w->bits = coin->start_bits;
    w->time = coin->start_time;
    w->prev_time = coin->time_before_start;
    w->chain[0] = coin->pow_limit;
    w->chain[1] = coin->auxpow_chain_id;
    w->pow = coin->pow_limit != 0 ? 1 : 0;
}

int idx_snap_walk(HeaderWalk* w, const uint8_t* data, size_t len, char* msg, size_t size) {
    // Proof of work is checked in batches ahead of the walk, over all cores.
    PowAhead pow_checks(w->chain);
    // Pages follow one another to the very end of the buffer; the loop stops only when pos reaches
    // len.
    size_t pos = 0;
    while (pos < len) {
        uint64_t count = 0;
        if (!read_compact(data, len, &pos, &count)) {
            put_msg(msg, size, "truncated headers count");
            return 0;
        }
        // A zero count is refused, so an empty page cannot pad or end the input.
        if (count == 0) {
            put_msg(msg, size, "empty headers page");
            return 0;
        }
        for (uint64_t i = 0; i < count; i++) {
            // The height this header would take, used in every message.
            const long long next = static_cast<long long>(w->height + 1);
            const uint8_t* h = data + pos;
            const size_t left = len - pos;
            // At least 80 bytes are needed before the previous hash at offset 4 and the bits at
            // offset 72 are read.
            if (left < 80) {
                put_msg(msg, size, "header %lld truncated", next);
                return 0;
            }
            // Bytes 4 to 35 hold the previous-block hash, compared in wire order with the tip,
            // itself the double SHA-256 of the last header.
            if (std::memcmp(h + 4, w->tip.data(), 32) != 0) {
                put_msg(msg, size, "header %lld does not link to %lld", next, static_cast<long long>(w->height));
                return 0;
            }
            const uint32_t bits = le32(h + 72);
            size_t used = 0;
            if (w->pow) {
                char why[200] = {0};
                // Besides the proof, check reports in `used` how many bytes this header's record
                // takes.
                if (!pow_checks.check(h, left, &used, why, sizeof why)) {
                    put_msg(msg, size, "%s", why);
                    return 0;
                }
                // Difficulty is checked only when bits, time and prev_time are all nonzero; at the
                // start they come from the profile, and a missing one skips the check until the
                // walk has filled them in.
                if (w->bits && w->time && w->prev_time) {
                    const uint32_t want = idx_pow_next_bits(w->bits, w->time, w->prev_time, w->chain[0]);
                    if (bits != want) {
                        put_msg(msg, size, "nBits 0x%08x != Digishield 0x%08x at %lld", bits, want, next);
                        return 0;
                    }
                }
                // This header's work is added to the little-endian running total.
                uint8_t work[32];
                idx_pow_work(bits, work);
                idx_pow_work_add(w->work, work);
            } else {
                // The same record length as the codec: merged-mined headers
                // carry their section even where the proof is not checked.
                used = p2p_header_len(h, left);
                if (used == 0) {
                    put_msg(msg, size, "header %lld truncated", next);
                    return 0;
                }
            }
            // The new tip is the double SHA-256 of the 80-byte header alone, not its merged-mining
            // section.
            idx_sha256d(h, 80, w->tip.data());
            // Times shift so the next header's difficulty uses this header's time and the one
            // before.
            w->prev_time = w->time;
            w->time = le32(h + 68);
            w->bits = bits;
            w->height++;
            w->count++;
            pos += used;
            // Each header is followed by a transaction count, which must be zero.
            uint64_t txs = 0;
            if (!read_compact(data, len, &pos, &txs)) {
                put_msg(msg, size, "truncated tx count");
                return 0;
            }
            if (txs != 0) {
                put_msg(msg, size, "non-zero tx count in headers");
                return 0;
            }
        }
    }
    // Success means the input ended exactly on a page boundary; the walk's fields now describe the
    // last header accepted.
    return 1;
}
