/*
 * Runs the node's fast-sync controller, a state machine kept in a line-based state file. It
 * imports a snapshot index at boot or later, then has a child process build an independent index
 * to confirm or overturn that snapshot. vt_fs_init sets paths, vt_fs_load and vt_fs_parse overlay
 * the saved state, and vt_fs_boot or a refetch imports a snapshot, which vt_fs_imported records
 * and saves. A background thread calls vt_fs_tick and vt_fs_refetch_tick about once a second, then
 * copies the working state under a mutex into a published copy that status readers use. The same
 * program also serves as the verifier and header-proof children, started with standard output on
 * our standard error and ending with the node.
 */
#include "fastsync/controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "chain/coins.h"
#include "fastsync/download.h"
#include "fastsync/guard.h"
#include "fastsync/http.h"
#include "fastsync/msg.h"
#include "fastsync/snapshot.h"
#include "indexer/index_db.h"
#include "indexer/net.h"
#include "indexer/sync.h"
#include "platform/platform.h"

namespace {

// Upper bound in bytes on the state file read.
constexpr size_t kStateMax = 8192;
// Longest value kept from any state line; longer values are cut before they are checked.
constexpr size_t kValueMax = 79;
constexpr size_t kWordMax = 11;
// Least spacing in seconds between two verifier starts.
constexpr double kRespawnS = 10;
// Refetch backoff never grows past 86400 seconds.
constexpr double kBackoffMaxS = 86400;

// Every line gets the "vantor-node: " prefix and a newline, and is flushed at once. It goes to
// s->log when set, else to standard error.
__attribute__((format(printf, 2, 3))) void logf(const FastSyncState* s, const char* fmt, ...) {
    FILE* f = s->log ? s->log : stderr;
    std::fputs("vantor-node: ", f);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fputc('\n', f);
    std::fflush(f);
}

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Either letter case passes, and any length up to max does, the empty string included. load_hex
// relies on this, so a saved empty field loads back as empty.
bool is_hex(const std::string& v, size_t max) {
    if (v.size() > max) return false;
    for (char c : v)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// A decimal 64-bit integer, optionally negative, filling the whole value.
bool parse_i64(const std::string& v, int64_t* out) {
    // The 20-character limit still admits "-9223372036854775808". The first-character test is
    // needed because strtoll skips leading spaces and takes a '+', so " 5" and "+5" are refused.
    // Overflow sets errno and is refused too.
    if (v.empty() || v.size() > 20) return false;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0' || !(v[0] == '-' || (v[0] >= '0' && v[0] <= '9'))) return false;
    *out = n;
    return true;
}

// The value of the line "key value" in a state file text (to CR or LF, at
// most kValueMax characters).
bool state_value(const std::string& text, const char* key, std::string* out) {
    // The first matching line wins. A line matches only when the key is followed directly by a
    // space, so key "phase" reads "verify" from "phase verify" but does not match "phases x".
    const size_t klen = std::strlen(key);
    size_t at = 0;
    while (at < text.size()) {
        // With CRLF endings the CR ends the line and the LF then forms an empty line, which the
        // length test skips.
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        // end - at > klen guarantees the character after the key lies within this line before it
        // is read.
        if (end - at > klen && text.compare(at, klen, key) == 0 && text[at + klen] == ' ') {
            std::string v = text.substr(at + klen + 1, end - at - klen - 1);
            if (v.size() > kValueMax) v.resize(kValueMax);
            *out = v;
            return true;
        }
        at = end + 1;
    }
    return false;
}

// A word field takes only the values the controller knows: anything else in
// the file (cut to 11 characters first) leaves the field as it was.
void load_word(const std::string& text, const char* key, std::initializer_list<const char*> allowed,
               std::string* field, size_t max = kWordMax) {
    // The value is cut before it is compared, so an over-long value such as "verifiedXXXX" becomes
    // "verifiedXXX" and matches nothing.
    std::string v;
    if (!state_value(text, key, &v)) return;
    if (v.size() > max) v.resize(max);
    for (const char* a : allowed)
        if (v == a) {
            *field = v;
            return;
        }
}

// Accepts up to 64 hex digits, including an empty value; anything else keeps the field's current
// value.
void load_hex(const std::string& text, const char* key, std::string* field) {
    std::string v;
    if (state_value(text, key, &v) && is_hex(v, 64)) *field = v;
}

void load_int(const std::string& text, const char* key, int64_t* field) {
    std::string v;
    int64_t n = 0;
    if (state_value(text, key, &v) && parse_i64(v, &n)) *field = n;
}

// Only A to F are folded to lower case; every other character is left as it is.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Stored-order hex (as the index and the MANIFEST keep a tip) to display
// order (as a person, and the header proof's command line, read a hash).
std::string display_order(const std::string& stored) {
    // Reverses the order of two-character pairs: "aabbcc" yields "cc", then "bb", then "aa",
    // giving "ccbbaa".
    std::string out;
    for (size_t i = stored.size(); i >= 2; i -= 2) out += stored.substr(i - 2, 2);
    return out;
}

void remove_db(const std::string& path) {
    // Unlink errors are ignored, so files that are already gone are no problem.
    for (const char* sfx : {"", "-wal", "-shm", "-journal"}) ::unlink((path + sfx).c_str());
}

// Height and tip of an index database, read only when it exists.
bool db_position(const std::string& path, int64_t* height, std::string* tip_hex) {
    // Returns false and leaves *height and *tip_hex untouched when the file is absent, cannot be
    // opened or has no sync record.
    if (!exists(path)) return false;
    IndexDbPtr db = idx_db_open_ro(path);
    if (!db) return false;
    int64_t h = 0;
    Hash256 tip{};
    if (!idx_db_load_sync(db.get(), &h, &tip)) return false;
    *height = h;
    if (tip_hex) *tip_hex = snap_hex32(tip.data());
    return true;
}

// Unset or empty yields dflt. Otherwise strtoll's result is taken unchecked, so "abc" gives 0;
// callers map values of 0 or below to 1.
int64_t env_pos_ll(const char* name, int64_t dflt, bool* present = nullptr) {
    const char* v = std::getenv(name);
    if (present) *present = v && *v;
    if (!v || !*v) return dflt;
    return std::strtoll(v, nullptr, 10);
}

// Starts this program in a child mode. Its standard output is our standard
// error (our standard output carries only the node's JSON lines), its
// standard input is empty, and the system ends it when we end.
long spawn_child(const FastSyncState* s, const std::vector<std::string>& args) {
    // The parent closes its descriptor right after the spawn. If the open fails, -1 is passed as
    // the child's input.
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    PlatformSpawn o;
    o.stdin_fd = null_in;
    o.stdout_fd = STDERR_FILENO;
    o.die_with_parent = true;
    const long pid = platform_spawn(s->exe.c_str(), args, o);
    if (null_in >= 0) ::close(null_in);
    return pid;
}

// A stop height of 0 makes the child follow the chain to its tip. A batch size of 0 or less is
// passed as 0.
void start_verifier(FastSyncState* s, int64_t stop_height) {
    const int b = idx_sync_batch_blocks.load();
    const std::vector<std::string> args = {s->exe, "--verify-child", s->coin, s->verify_db,
                                           s->seeds, std::to_string(stop_height), std::to_string(b > 0 ? b : 0)};
    const long pid = spawn_child(s, args);
    // On failure child_running stays false, so a later tick tries again once next_spawn has
    // passed.
    if (pid < 0) {
        logf(s, "fast-sync verifier could not start: %s", std::strerror(errno));
        return;
    }
    s->child_pid = pid;
    s->child_running = true;
    s->child_finished = false;
    logf(s, "fast-sync verifier started (pid %ld, %s, stop at %s)", pid, s->verify_db.c_str(),
         stop_height > 0 ? std::to_string(stop_height).c_str() : "tip");
}

}  // namespace

// ---- state and its file -------------------------------------------------------

void vt_fs_init(FastSyncState* s, const char* coin, const char* coin_dir, const char* live_db, const char* seeds,
                const char* exe, int verify) {
    // The whole struct is reset, but the log stream set by the caller survives it.
    FILE* log = s->log;
    *s = FastSyncState{};
    // A new controller life: a stop raised by an earlier teardown in this
    // process no longer applies.
    vt_snap_stop.store(0);
    s->log = log;
    s->coin = coin ? coin : "";
    s->coin_dir = coin_dir ? coin_dir : "";
    s->live_db = live_db ? live_db : "";
    // For coin "abc" in coin_dir "/d", this gives "/d/abc-verify.db", and the state file
    // "/d/fastsync-state".
    s->verify_db = s->coin_dir + "/" + s->coin + "-verify.db";
    s->state_file = s->coin_dir + "/fastsync-state";
    s->seeds = (seeds && *seeds) ? seeds : "auto";
    s->exe = exe ? exe : "";
    s->verify = verify;
}

int vt_fs_parse(FastSyncState* s, const char* text, size_t len) {
    // Returns 0 and leaves s unchanged unless the text starts with the line "fastsync 1". Keys
    // that are missing or invalid keep their current values, so parsing lays the file over the
    // state vt_fs_init set up.
    const std::string t(text ? text : "", text ? len : 0);
    if (t.compare(0, 11, "fastsync 1\n") != 0 && t.compare(0, 12, "fastsync 1\r\n") != 0 && t != "fastsync 1")
        return 0;
    load_word(t, "state", {"none", "trusted", "verified", "mismatch"}, &s->state);
    load_word(t, "serving", {"full", "snapshot"}, &s->serving);
    // The length cap for this field is the length of the unsigned-source marker, which may exceed
    // kWordMax.
    load_word(t, "source", {"none", "bundled", "downloaded", VT_FS_SOURCE_UNSIGNED}, &s->source,
              std::strlen(VT_FS_SOURCE_UNSIGNED));
    load_word(t, "phase", {"idle", "verify", "tip"}, &s->phase);
    load_int(t, "snapshot_height", &s->snapshot_height);
    load_hex(t, "snapshot_tip", &s->snapshot_tip);
    load_hex(t, "snapshot_sha256", &s->snapshot_sha256);
    load_hex(t, "snapshot_digest", &s->snapshot_digest);
    load_hex(t, "snapshot_ecmh", &s->snapshot_ecmh);
    load_int(t, "mismatch_height", &s->mismatch_height);
    load_int(t, "verified_height", &s->verified_height);
    load_int(t, "verify_from", &s->verify_from);
    return 1;
}

int vt_fs_load(FastSyncState* s) {
    std::string text;
    // A missing, over-long or unparsable file returns 0 with enabled left as it was.
    if (!snap_read_file(s->state_file, &text, kStateMax)) return 0;
    if (!vt_fs_parse(s, text.data(), text.size())) return 0;
    s->enabled = 1;
    return 1;
}

std::string vt_fs_render(const FastSyncState* s) {
    // Writes the same keys vt_fs_parse reads, one per line; snprintf cuts the text at 1023
    // characters.
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "fastsync 1\nstate %s\nserving %s\nsource %s\nphase %s\nsnapshot_height %lld\nsnapshot_tip %s\n"
                  "snapshot_sha256 %s\nsnapshot_digest %s\nsnapshot_ecmh %s\nmismatch_height %lld\n"
                  "verified_height %lld\nverify_from %lld\n",
                  s->state.c_str(), s->serving.c_str(), s->source.c_str(), s->phase.c_str(),
                  static_cast<long long>(s->snapshot_height), s->snapshot_tip.c_str(), s->snapshot_sha256.c_str(),
                  s->snapshot_digest.c_str(), s->snapshot_ecmh.c_str(), static_cast<long long>(s->mismatch_height),
                  static_cast<long long>(s->verified_height), static_cast<long long>(s->verify_from));
    return buf;
}

int vt_fs_save(const FastSyncState* s) {
    const std::string text = vt_fs_render(s);
    const std::string tmp = s->state_file + ".tmp";
    // Writes a temporary file beside the state file. O_NOFOLLOW refuses to open it through a
    // symbolic link.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return 0;
    // fsync puts the bytes on disk before the rename makes them the state.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // close runs even after a failed write, so the descriptor is always released.
    ok = ::close(fd) == 0 && ok;
    // rename replaces the old file in one step: a crash leaves the old state
    // or the new one, never a mixture.
    if (ok) ok = ::rename(tmp.c_str(), s->state_file.c_str()) == 0;
    // On any failure the temporary file is removed and the previous state file stays as it was.
    if (!ok) ::unlink(tmp.c_str());
    return ok ? 1 : 0;
}

void vt_fs_set_fetch(FastSyncState* s, const char* url, const char* key, double now, const char* ca_file) {
    s->url = url ? url : "";
    s->pubkey = key ? key : "";
    s->ca_file = ca_file ? ca_file : "";
    // Check interval defaults to 3600 s, and values of 0 or below become 1. Refetch is on only
    // when the variable starts with '1'. The behind margin defaults to 10000 blocks, and values of
    // 0 or below become 1.
    int64_t check = env_pos_ll("VANTOR_NODE_SNAPSHOT_CHECK_S", 3600);
    s->check_s = static_cast<double>(check <= 0 ? 1 : check);
    const char* r = std::getenv("VANTOR_NODE_SNAPSHOT_REFETCH");
    s->refetch = r && r[0] == '1';
    const int64_t behind = env_pos_ll("VANTOR_NODE_SNAPSHOT_BEHIND", 10000);
    s->behind = behind <= 0 ? 1 : behind;
    // The first refetch check comes one full interval after setup.
    s->next_check = now + s->check_s;
    // What protects a download: the pinned key's signature decides; without
    // one, an https:// server's certificate; plain http:// without a key is
    // unauthenticated until a full sync confirms the snapshot.
    if (s->url.compare(0, 8, "https://") == 0) {
        if (s->pubkey.empty())
            logf(s, "--snapshot-url is https:// without --snapshot-pubkey: the server's certificate (%s) and the "
                    "index sha256 are the gate",
                 s->ca_file.empty() ? "system trust store" : s->ca_file.c_str());
    } else if (s->url.compare(0, 7, "http://") != 0) {
        logf(s, "--snapshot-url must be http:// or https:// (the index signature / sha256 is the gate)");
    }
}

void vt_fs_imported(FastSyncState* s, const SnapManifestFields& f, const char* sha256, const char* source) {
    // Fields that are not valid hex are stored empty. The state becomes trusted and serving
    // becomes snapshot, and a new verify pass starts from the last verified height.
    s->snapshot_height = f.height;
    s->snapshot_tip = is_hex(f.tip, 64) ? f.tip : "";
    s->snapshot_digest = is_hex(f.state_digest, 64) ? f.state_digest : "";
    s->snapshot_ecmh = is_hex(f.state_ecmh, 64) ? f.state_ecmh : "";
    s->snapshot_sha256 = lower(sha256 ? sha256 : "");
    s->state = "trusted";
    s->serving = "snapshot";
    s->source = source;
    s->mismatch_height = 0;
    s->verify_from = s->verified_height;
    // The verify phase is entered only when verification applies (vt_fs_verifying); otherwise the
    // controller stays idle.
    s->phase = vt_fs_verifying(s) ? "verify" : "idle";
    s->enabled = 1;
    // Resetting logged_wait_at lets the next verify-wait message be logged.
    s->logged_wait_at = -1;
    // A failed save is logged only; the in-memory state still changes.
    if (!vt_fs_save(s)) logf(s, "fast-sync: cannot write %s", s->state_file.c_str());
}

// Returns 2 after importing a download, 1 after importing the bundled snapshot directory, and 0
// when nothing was imported. A download is tried only when the live database does not exist and a
// URL is given. If it fails, the bundled directory is tried next.
int vt_fs_boot(FastSyncState* s, const char* snapdir, const char* pin, const char* url, const char* key,
               int enabled) {
    // Fast sync is on for reporting as soon as main says so, even before
    // anything is imported.
    if (enabled) s->enabled = 1;
    char msg[600];
    if (!exists(s->live_db) && url && *url) {
        const std::string dl = s->coin_dir + "/snapdl";
        IndexRecord rec;
        // Only snapshots above the last verified height are accepted from the download.
        if (vt_fs_download(url, key, s->coin.c_str(), dl.c_str(), s->verified_height + 1, &rec, msg, sizeof msg,
                           s->ca_file.empty() ? nullptr : s->ca_file.c_str(), s->log)) {
            char imsg[600];
            SnapManifestFields proven;
            if (idx_snapshot_import(s->coin.c_str(), rec.path, s->live_db, rec.sha256, imsg, sizeof imsg, s->log,
                                    &proven)) {
                logf(s, "snapshot (downloaded, %s): %s", (key && *key) ? "pinned-key signature ok" : "UNSIGNED index, sha256 only",
                     imsg);
                vt_fs_imported(s, proven, rec.sha256, (key && *key) ? "downloaded" : VT_FS_SOURCE_UNSIGNED);
                // The downloaded files are removed once imported. rmdir then succeeds only if the
                // directory is left empty.
                vt_snap_cleanup(rec.path);
                ::rmdir(dl.c_str());
                return 2;
            }
            logf(s, "downloaded snapshot REFUSED: %s", imsg);
            vt_snap_cleanup(rec.path);
        } else {
            logf(s, "snapshot download REFUSED: %s", msg);
        }
        ::rmdir(dl.c_str());
    }
    if (!snapdir || !*snapdir) return 0;
    SnapManifestFields proven;
    if (!idx_snapshot_import(s->coin.c_str(), snapdir, s->live_db, pin, msg, sizeof msg, s->log, &proven)) {
        logf(s, "snapshot REFUSED: %s \xE2\x80\x94 falling back to full sync", msg);
        return 0;
    }
    logf(s, "snapshot: %s", msg);
    // The bundled import changes the database either way, but the state records it only when fast
    // sync is enabled.
    if (enabled) vt_fs_imported(s, proven, pin, "bundled");
    return 1;
}

// ---- controller steps -----------------------------------------------------------

bool vt_fs_verifying(const FastSyncState* s) { return s->verify || s->source == VT_FS_SOURCE_UNSIGNED; }

// Does nothing unless verification applies and the phase is verify or tip. Each call refreshes the
// verify database's height and tip. In the tip phase the target is the live database's height.
void vt_fs_tick(FastSyncState* s, const VtSwapFn& swap, double now) {
    if (!vt_fs_verifying(s) || (s->phase != "verify" && s->phase != "tip")) return;
    db_position(s->verify_db, &s->full_height, &s->full_tip);
    int64_t live_height = 0;
    if (s->phase == "tip") db_position(s->live_db, &live_height, nullptr);
    s->full_target = s->phase == "verify" ? s->snapshot_height : live_height;

    if (s->child_running) {
        int code = 0;
        // A zero timeout polls without blocking. r == 0 means the child still runs, 1 means it
        // exited with code, and any other result counts as exit 1.
        const int r = platform_wait(s->child_pid, 0, &code);
        if (r == 0) return;
        s->child_running = false;
        s->child_pid = -1;
        s->child_finished = true;
        s->child_exit = r == 1 ? code : 1;
        // Reread after exit, since the child's last pass may have advanced the height.
        db_position(s->verify_db, &s->full_height, &s->full_tip);
    }

    if (s->phase == "verify") {
        // Reaching this point means no child is running, because a running one returned above.
        // While the verify database is below the snapshot height, a verifier that stops at that
        // height is started, at most once every 10 s.
        if (s->snapshot_height < 1 || s->full_height < s->snapshot_height) {
            s->child_finished = false;
            if (now >= s->next_spawn) {
                s->next_spawn = now + kRespawnS;
                start_verifier(s, s->snapshot_height);
            }
            return;
        }
        s->child_finished = false;
        int64_t h = 0;
        std::string tip, digest, ecmh;
        // The digests must be taken at exactly the snapshot height. Otherwise this waits and logs
        // once for each distinct height it sees.
        if (!idx_snap_db_digests(s->coin.c_str(), s->verify_db, &h, &tip, &digest, &ecmh) ||
            h != s->snapshot_height) {
            if (s->logged_wait_at != h) {
                s->logged_wait_at = h;
                logf(s, "fast-sync verify: verify db at %lld, not %lld \xE2\x80\x94 continuing",
                     static_cast<long long>(h), static_cast<long long>(s->snapshot_height));
            }
            return;
        }
        // The registry's fingerprints cover names only; the blocks, raw
        // blocks, epochs and checkpoints that chain time, rollbacks and the
        // ownership view rest on must match our own sync as well.
        char why[300] = "";
        // Tip, digest and ecmh must all equal the snapshot's before the tables are compared.
        const bool fingerprints = tip == s->snapshot_tip && digest == s->snapshot_digest && ecmh == s->snapshot_ecmh;
        if (fingerprints && !vt_snap_tables_agree(s->live_db, s->verify_db, h, why, sizeof why)) {
            logf(s, "fast-sync: MISMATCH at %lld (%s) \xE2\x80\x94 the full sync wins", static_cast<long long>(h),
                 why);
        } else if (fingerprints) {
            logf(s, "fast-sync: independent full sync AGREES with the snapshot at %lld", static_cast<long long>(h));
            s->state = "verified";
            s->verified_height = h;
            s->phase = "idle";
            vt_fs_save(s);
            return;
        } else {
            logf(s, "fast-sync: MISMATCH at %lld (tip %s/%s, digest %s/%s, ecmh %s/%s) \xE2\x80\x94 the full sync wins",
                 static_cast<long long>(h), tip.c_str(), s->snapshot_tip.c_str(), digest.c_str(),
                 s->snapshot_digest.c_str(), ecmh.c_str(), s->snapshot_ecmh.c_str());
        }
        // The verify pass is kept at mismatch_height. next_spawn of 0 lets the tip-phase verifier
        // start in this same call, since control falls through to the code below with
        // child_finished cleared.
        s->state = "mismatch";
        s->mismatch_height = h;
        s->phase = "tip";
        vt_fs_save(s);
        s->next_spawn = 0;
    }

    // Phase "tip": the verifier follows the chain to its tip, then its
    // database replaces the live one.
    if (s->child_finished && s->child_exit == 0) {
        char msg[600] = "";
        if (swap && swap(s->live_db.c_str(), s->verify_db.c_str(), msg, sizeof msg)) {
            logf(s, "fast-sync: full-sync db swapped into live at %lld; serving full",
                 static_cast<long long>(s->full_height));
            s->serving = "full";
            s->verified_height = s->full_height;
            s->phase = "idle";
            s->child_finished = false;
            vt_fs_save(s);
            return;
        }
        logf(s, "fast-sync: swap failed: %s \xE2\x80\x94 retrying", msg);
    }
    s->child_finished = false;
    if (now >= s->next_spawn) {
        s->next_spawn = now + kRespawnS;
        start_verifier(s, 0);
    }
}

namespace {

// Runs the node's own program as the header-proof checker and waits for it;
// a stop at teardown ends the child.
int run_header_proof(const FastSyncState* s, const IndexRecord& idx) {
    // The tip goes in display order. behind fills the command's min-headers position.
    const std::vector<std::string> args = {s->exe,
                                           "--header-proof",
                                           s->coin,
                                           s->live_db,
                                           s->seeds,
                                           std::to_string(idx.height),
                                           display_order(idx.tip),
                                           std::to_string(s->behind)};
    // Returns the child's exit code, or 127 when it cannot be started or waited for. It returns 2
    // when vt_snap_stop is raised: the child is then killed and reaped. The wait is polled every
    // 100 ms.
    const long pid = spawn_child(s, args);
    if (pid < 0) return 127;
    int code = 1;
    for (;;) {
        const int r = platform_wait(pid, 100, &code);
        if (r == 1) return code;
        if (r < 0) return 127;
        if (vt_snap_stop.load()) {
            platform_kill(pid, SIGKILL);
            platform_wait(pid, -1, &code);
            return 2;
        }
    }
}

// One refetch attempt: "" when nothing failed (imported, or no newer
// snapshot), else the failure that backs off.
std::string refetch_once(FastSyncState* s, const VtSwapFn& swap, bool* quiet) {
    *quiet = false;
    int64_t live = 0;
    db_position(s->live_db, &live, nullptr);
    // Only a snapshot above all of these is wanted: live + behind, the verified height + 1 and the
    // current snapshot + 1. Example: live 500000, behind 10000 and snapshot 505000 give 510000.
    int64_t min = live + s->behind;
    if (s->verified_height + 1 > min) min = s->verified_height + 1;
    if (s->snapshot_height + 1 > min) min = s->snapshot_height + 1;

    char msg[600] = "";
    const std::string dl = s->coin_dir + "/snapdl";
    const bool pinned = !s->pubkey.empty();
    const char* ca = s->ca_file.empty() ? nullptr : s->ca_file.c_str();
    if (platform_mkdir_p(dl.c_str(), 0755) != 0) return "mkdir " + dl + " failed";
    const std::string probe = dl + "/latest.json.probe";
    VtHttpOptions o;
    // With a pinned key the signature decides, so TLS certificate checking is turned off. Without
    // a key, the certificate is checked.
    o.verify_tls = !pinned;
    o.ca_file = ca;
    if (!vt_http_get_file(vt_snap_url(s->url.c_str(), "latest.json").c_str(), probe.c_str(),
                          static_cast<int64_t>(VT_INDEX_MAX), msg, sizeof msg, &o)) {
        ::rmdir(dl.c_str());
        return msg;
    }
    std::string text;
    const bool readable = snap_read_file(probe, &text, VT_INDEX_MAX);
    ::unlink(probe.c_str());
    IndexRecord idx;
    // An index that is unreadable, refused or not new enough counts as no failure. The reason is
    // kept in refetch_msg, the backoff is cleared, and *quiet is set.
    if (!readable || !vt_fs_index_check(text.data(), text.size(), s->coin.c_str(), s->pubkey.c_str(), min,
                                        idx_snap_interval(), &idx, msg, sizeof msg)) {
        // No newer snapshot (or none we accept) is no failure: look again
        // at the next check.
        s->refetch_msg = readable ? msg : "cannot read " + probe;
        s->backoff = 0;
        ::rmdir(dl.c_str());
        *quiet = true;
        return "";
    }

    // The header proof must pass before any snapshot data is downloaded.
    const int rc = run_header_proof(s, idx);
    if (rc != 0) {
        ::rmdir(dl.c_str());
        char m[120];
        std::snprintf(m, sizeof m, "header proof for %lld failed (rc %d)", static_cast<long long>(idx.height), rc);
        return m;
    }

    IndexRecord rec;
    if (!vt_fs_download(s->url.c_str(), s->pubkey.c_str(), s->coin.c_str(), dl.c_str(), min, &rec, msg, sizeof msg,
                        ca, s->log)) {
        ::rmdir(dl.c_str());
        return msg;
    }
    // The downloaded record must be the one the header proof covered.
    if (rec.height != idx.height || std::strcmp(rec.tip, idx.tip) != 0) {
        vt_snap_cleanup(rec.path);
        ::rmdir(dl.c_str());
        return "index moved between proof and download";
    }
    // The import goes into a separate database, so a failed import leaves the live one untouched.
    // Leftovers from an earlier attempt are removed first.
    const std::string imp = s->coin_dir + "/" + s->coin + "-snapimport.db";
    remove_db(imp);
    SnapManifestFields proven;
    if (!idx_snapshot_import(s->coin.c_str(), rec.path, imp, rec.sha256, msg, sizeof msg, s->log, &proven)) {
        vt_snap_cleanup(rec.path);
        ::rmdir(dl.c_str());
        return msg;
    }
    char smsg[600] = "";
    // The swap callback replaces the live database. The import file is removed whether the swap
    // succeeds or fails.
    if (!swap || !swap(s->live_db.c_str(), imp.c_str(), smsg, sizeof smsg)) {
        remove_db(imp);
        vt_snap_cleanup(rec.path);
        ::rmdir(dl.c_str());
        return std::string("swap failed: ") + smsg;
    }
    remove_db(imp);
    logf(s, "fast-sync refetch: imported snapshot %lld (we were at %lld); trusted until verified",
         static_cast<long long>(rec.height), static_cast<long long>(live));
    vt_fs_imported(s, proven, rec.sha256, pinned ? "downloaded" : VT_FS_SOURCE_UNSIGNED);
    vt_snap_cleanup(rec.path);
    ::rmdir(dl.c_str());
    s->backoff = 0;
    s->refetch_msg = "imported " + std::to_string(rec.height);
    return "";
}

}  // namespace

// Runs only when refetch is on, a URL is set and the check is due. The next regular check is
// scheduled before anything else. Refetch is skipped while a mismatch stands or the tip phase
// runs.
void vt_fs_refetch_tick(FastSyncState* s, const VtSwapFn& swap, double now) {
    if (!s->refetch || s->url.empty() || now < s->next_check) return;
    s->next_check = now + (s->check_s < 1 ? 3600 : s->check_s);
    if (s->state == "mismatch" || s->phase == "tip") return;
    bool quiet = false;
    const std::string failure = refetch_once(s, swap, &quiet);
    if (failure.empty()) return;
    s->refetch_msg = failure;
    // The first failure waits check_s, and each later one doubles the wait: with check_s 3600 that
    // gives 3600, 7200, 14400 and so on, up to 86400. A successful attempt clears the backoff.
    s->backoff = s->check_s > s->backoff ? s->check_s : 2 * s->backoff;
    if (s->backoff > kBackoffMaxS) s->backoff = kBackoffMaxS;
    s->next_check = now + s->backoff;
    logf(s, "fast-sync refetch: %s (next check in %.0f s)", failure.c_str(), s->backoff);
}

// Returns 1 when fast sync is off or the full sync is serving, and 0 after a mismatch. It also
// returns 0 for an unsigned download that is not yet verified, and 1 otherwise.
int vt_fs_blocks_synced(const FastSyncState* s) {
    if (!s->enabled || s->serving == "full") return 1;
    if (s->state == "mismatch") return 0;
    // Nothing but the server vouches for an unsigned download until a full
    // sync of our own agrees with it.
    return s->source == VT_FS_SOURCE_UNSIGNED && s->state != "verified" ? 0 : 1;
}

// The leading comma lets the text be appended inside an existing JSON object. Returns 0 with an
// empty buffer when disabled, else the length written, clipped to size - 1 when the text was cut.
int vt_fs_status_json(const FastSyncState* s, char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    buf[0] = 0;
    if (!s->enabled) return 0;
    const int n = std::snprintf(
        buf, size,
        ",\"snapshot_state\":\"%s\",\"snapshot_height\":%lld,\"snapshot_tip\":\"%s\",\"snapshot_sha256\":\"%s\","
        "\"full_sync_height\":%lld,\"full_sync_target\":%lld,\"full_sync_tip\":\"%s\",\"checkpoint_height\":%lld,"
        "\"serving\":\"%s\",\"snapshot_mismatch_height\":%lld,\"verified_height\":%lld,\"snapshot_source\":\"%s\","
        "\"full_sync_phase\":\"%s\"",
        s->state.c_str(), static_cast<long long>(s->snapshot_height), s->snapshot_tip.c_str(),
        s->snapshot_sha256.c_str(), static_cast<long long>(s->full_height),
        static_cast<long long>(s->phase == "verify" ? s->snapshot_height : s->full_target), s->full_tip.c_str(),
        static_cast<long long>(idx_coin_start(s->coin.c_str())), s->serving.c_str(),
        static_cast<long long>(s->mismatch_height), static_cast<long long>(s->verified_height), s->source.c_str(),
        s->phase.c_str());
    if (n < 0) return 0;
    return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

// The child gets SIGTERM and 300 ms to exit, then SIGKILL and up to 1 s more.
void vt_fs_stop(FastSyncState* s) {
    if (!s->child_running) return;
    platform_kill(s->child_pid, SIGTERM);
    int code = 0;
    // The verifier stops its pass at once on SIGTERM; one that does not is
    // killed, so teardown stays within its time limit.
    if (platform_wait(s->child_pid, 300, &code) != 1) {
        platform_kill(s->child_pid, SIGKILL);
        platform_wait(s->child_pid, 1000, &code);
    }
    s->child_running = false;
    s->child_pid = -1;
    // Exit 2 marks the run as finished but not successful, so a later tick restarts the child
    // rather than swapping.
    s->child_finished = true;
    s->child_exit = 2;
}

// ---- the verifier process -----------------------------------------------------------

namespace {

// Set by the signal handler; idx_sync_stop is raised at the same time so a running sync pass ends
// too.
std::atomic<int> g_child_stop{0};

extern "C" void child_on_sig(int) {
    g_child_stop.store(1);
    idx_sync_stop.store(1);
}

}  // namespace

// Returns 1 for an unknown chain, 0 when done and 2 when stopped by a signal. With a stop height,
// it is done once the database reaches that height. Without one, it is done when a successful pass
// leaves the height where the previous pass left it: passes ending at 800, 812 and 812 return 0
// after the third.
int vt_fs_child_main(const char* coin, const char* db, const char* seeds, int64_t stop_height) {
    // No pass can ever succeed for a chain without a profile: say so and
    // end, rather than retry for the node's lifetime.
    if (!idx_coin_by_name(coin ? coin : "")) {
        std::fprintf(stderr, "vantor-node: --verify-child: unknown chain %s\n", coin ? coin : "(none)");
        return 1;
    }
    // The verifier builds its own index only: it serves nothing and stages
    // nothing, so it never touches the node's serve store.
    idx_sync_no_serve.store(1);
    idx_sync_stop_at.store(stop_height > 0 ? stop_height : 0);
    struct sigaction sa{};
    sa.sa_handler = child_on_sig;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    IdxSyncOptions o;
    o.coin = coin ? coin : "";
    o.db = db ? db : "";
    o.peers = (seeds && *seeds) ? seeds : "auto";
    o.out = stderr;
    o.stop = &g_child_stop;
    int64_t prev = -1;
    while (!g_child_stop.load()) {
        const int rc = idx_sync_run(o);
        int64_t h = 0;
        if (IndexDbPtr d = idx_db_open_ro(o.db)) idx_db_load_sync(d.get(), &h, nullptr);
        if (g_child_stop.load()) break;
        if (stop_height > 0 && h >= stop_height) return 0;
        if (stop_height <= 0 && rc == 0 && h > 0 && h == prev) return 0;
        prev = h;
        // About 2 s between passes, checked every 100 ms so a signal is honoured quickly.
        for (int i = 0; i < 20 && !g_child_stop.load(); i++) platform_sleep_ms(100);
    }
    return 2;
}

// ---- the process's controller ---------------------------------------------------------

namespace {

// The thread ticks state, the working copy. published is the copy status readers see, and it
// changes only under mu.
struct Controller {
    FastSyncState state;
    FastSyncState published;
    std::mutex mu;
    std::atomic<bool> quit{false};
    std::thread th;
    VtSwapFn swap;
};

Controller& ctl() {
    // Created once and never deleted, so it stays usable during process exit.
    static Controller* c = new Controller();
    return *c;
}

// Each round runs a tick, then a refetch tick unless quitting, then publishes. It then sleeps up
// to 1 s in 100 ms steps, rechecking quit.
void fs_thread() {
    Controller& c = ctl();
    while (!c.quit.load()) {
        vt_fs_tick(&c.state, c.swap, platform_mono_s());
        if (!c.quit.load()) vt_fs_refetch_tick(&c.state, c.swap, platform_mono_s());
        vt_fs_publish();
        for (int i = 0; i < 10 && !c.quit.load(); i++) platform_sleep_ms(100);
    }
}

}  // namespace

// Hands out the working state itself, not the published copy, with no lock taken.
FastSyncState* vt_fs_global() { return &ctl().state; }

void vt_fs_publish() {
    Controller& c = ctl();
    std::lock_guard<std::mutex> lk(c.mu);
    c.published = c.state;
}

// Returns false when the thread already runs or cannot be created. The state is published first,
// so readers see it before the first tick.
bool vt_fs_thread_start(VtSwapFn swap) {
    Controller& c = ctl();
    if (c.th.joinable()) return false;
    c.swap = std::move(swap);
    c.quit.store(false);
    vt_fs_publish();
    try {
        c.th = std::thread(fs_thread);
    } catch (...) {
        return false;
    }
    return true;
}

void vt_fs_thread_quit() {
    Controller& c = ctl();
    c.quit.store(true);
    // Raising vt_snap_stop ends any header-proof wait in progress, so the join below does not wait
    // for that child.
    vt_snap_stop.store(1);
    if (c.th.joinable()) c.th.join();
}

int vt_fs_published_status(char* buf, size_t size, int* blocks_synced) {
    Controller& c = ctl();
    std::lock_guard<std::mutex> lk(c.mu);
    // Both results come from the published copy, read under the same lock so they agree.
    if (blocks_synced) *blocks_synced = vt_fs_blocks_synced(&c.published);
    return vt_fs_status_json(&c.published, buf, size);
}
