/*
 * Adds snapshot commands to the indexer's command line: export, import, verify, publish and fetch
 * of state snapshots, key generation and a header proof. vt_indexer_main sends report output to
 * the given stream, both here and in the sync code, then hands the kSnapCommands table to
 * indexer_main_ext. Handlers that take options copy argv into a null-terminated vector, strip
 * options with take_opt or take_flag, and only then count the positional words left. Usage errors
 * and unknown coins return 2; refusals in the handlers here return 1 and success 0. Report lines
 * go to the chosen stream and diagnostics to standard error.
 */
#include "fastsync/commands.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chain/coins.h"
#include "fastsync/download.h"
#include "fastsync/header_proof.h"
#include "fastsync/snapshot.h"
#include "indexer/sync.h"

namespace {

// Where report lines go (see vt_indexer_main).
std::atomic<FILE*> g_out{nullptr};
// Falls back to stdout until vt_indexer_main stores a stream.
FILE* out_stream() {
    FILE* f = g_out.load();
    return f ? f : stdout;
}

bool known_coin(const char* c) { return idx_coin_by_name(c) != nullptr; }

// Removes a flag word from the arguments after the command; true when it was
// there.
bool take_flag(int* argc, char** argv, const char* flag) {
    // Scans from index 2, past the program and command words, and removes every occurrence. After
    // a removal i is not advanced, so the word shifted in is checked too. [prog, cmd, a, --f, b]
    // becomes [prog, cmd, a, b] with argc 4. The freed slot is set to null, so argv needs argc + 1
    // entries.
    bool found = false;
    for (int i = 2; i < *argc;) {
        if (argv[i] && std::strcmp(argv[i], flag) == 0) {
            for (int k = i; k + 1 < *argc; k++) argv[k] = argv[k + 1];
            (*argc)--;
            argv[*argc] = nullptr;
            found = true;
            continue;
        }
        i++;
    }
    return found;
}

// Removes "<name> <value>"; returns the value, null when absent; *missing
// when the name has no value.
const char* take_opt(int* argc, char** argv, const char* name, bool* missing) {
    // Only the first occurrence is taken. A name in last position sets *missing and stays in
    // place. *missing is never cleared, so callers start it false and may share it across calls.
    // The value is taken as is, even if it starts with "--". [prog, fetch, coin, --ca, f.pem, url,
    // dir] becomes [prog, fetch, coin, url, dir] with argc 5.
    for (int i = 2; i < *argc; i++) {
        if (!argv[i] || std::strcmp(argv[i], name) != 0) continue;
        if (i + 1 >= *argc) {
            *missing = true;
            return nullptr;
        }
        const char* v = argv[i + 1];
        for (int k = i; k + 2 < *argc; k++) argv[k] = argv[k + 2];
        *argc -= 2;
        argv[*argc] = nullptr;
        return v;
    }
    return nullptr;
}

int cmd_export(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: snapshot-export <coin> <db> <outdir>\n", stderr);
        return 2;
    }
    return vt_snap_export(argv[2], argv[3], argv[4], out_stream(), stderr);
}

int cmd_import(int argc, char** argv) {
    // take_opt rewrites the array and nulls argv[argc], so it works on a copy with one extra null
    // entry rather than on argv.
    std::vector<char*> a(argv, argv + argc);
    a.push_back(nullptr);
    int n = argc;
    bool missing = false;
    const char* pin = snap_take_pin(&n, a.data(), &missing);
    // Five words must remain: program, command, coin, snapdir, db. A leftover second pin option
    // also fails this count.
    if (missing || n != 5) {
        std::fputs("usage: snapshot-import <coin> <snapdir> <db> [--sha256 <hex>]\n", stderr);
        return 2;
    }
    if (!known_coin(a[2])) {
        std::fprintf(stderr, "unknown coin %s\n", a[2]);
        return 2;
    }
    char msg[1024];
    FILE* out = out_stream();
    // A refusal goes to the report stream, not standard error, with exit status 1.
    if (idx_snapshot_import(a[2], a[3], a[4], pin, msg, sizeof msg, stderr)) {
        std::fprintf(out, "snapshot: %s\n", msg);
        std::fflush(out);
        return 0;
    }
    std::fprintf(out, "snapshot: REFUSED: %s — not applied; full sync instead\n", msg);
    std::fflush(out);
    return 1;
}

int cmd_verify(int argc, char** argv) { return vt_snap_verify_cmd(argc, argv, out_stream(), stderr); }

int cmd_publish(int argc, char** argv) {
    std::vector<char*> a(argv, argv + argc);
    a.push_back(nullptr);
    int n = argc;
    bool missing = false;
    const char* key = take_opt(&n, a.data(), "--key", &missing);
    // --key is required; an absent or valueless key, or extra words, all give the usage text. Four
    // words must remain: program, command, snapdir, outdir.
    if (missing || !key || n != 4) {
        std::fputs("usage: snapshot-publish <snapdir> <outdir> --key <ed25519 key file>\n", stderr);
        return 2;
    }
    return vt_snap_publish(a[2], a[3], key, out_stream(), stderr);
}

int cmd_keygen(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: keygen <key file>\n", stderr);
        return 2;
    }
    return vt_snap_keygen(argv[2], out_stream(), stderr);
}

int cmd_fetch(int argc, char** argv) {
    const char* usage =
        "usage: snapshot-fetch <coin> <base-url> <dir> [--pubkey <key>] [--ca <file>] [--min-height <n>]\n";
    std::vector<char*> a(argv, argv + argc);
    a.push_back(nullptr);
    int n = argc;
    bool missing = false;
    // The three options may come in any order; any one without a value sets the shared missing
    // flag.
    const char* key = take_opt(&n, a.data(), "--pubkey", &missing);
    const char* ca = take_opt(&n, a.data(), "--ca", &missing);
    const char* minh = take_opt(&n, a.data(), "--min-height", &missing);
    char* end = nullptr;
    // min-height must be wholly numeric, since strtoll must stop at the terminating NUL; "12x" is
    // refused. It defaults to 0 when absent.
    const long long min_height = minh ? std::strtoll(minh, &end, 10) : 0;
    if (missing || n != 5 || (minh && (!end || *end != '\0'))) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (!known_coin(a[2])) {
        std::fprintf(stderr, "unknown coin %s\n", a[2]);
        return 2;
    }
    IndexRecord rec;
    char msg[1024];
    FILE* out = out_stream();
    // On success rec.sha256 is printed on a line of its own.
    if (!vt_fs_download(a[3], key, a[2], a[4], min_height, &rec, msg, sizeof msg, ca, stderr)) {
        std::fprintf(out, "snapshot-fetch: REFUSED: %s\n", msg);
        std::fflush(out);
        return 1;
    }
    std::fprintf(out, "snapshot-fetch: %s\nsha256 %s\n", msg, rec.sha256);
    std::fflush(out);
    return 0;
}

int cmd_header_proof(int argc, char** argv) {
    // Positions 2..6 are required. argv[7], when present, sets the minimum header count (default
    // 10000); words after it are ignored.
    if (argc < 7) {
        std::fputs("usage: header-proof <coin> <db> <peers|auto> <height> <tip-hex> [min-headers]\n", stderr);
        return 2;
    }
    const long long height = std::strtoll(argv[5], nullptr, 10);
    const long long min = argc > 7 ? std::strtoll(argv[7], nullptr, 10) : 10000;
    char msg[400];
    const int ok = idx_header_proof(argv[2], argv[3], argv[4], height, argv[6], min, msg, sizeof msg);
    FILE* out = out_stream();
    std::fprintf(out, "header-proof: %s: %s\n", ok ? "OK" : "FAILED", msg);
    std::fflush(out);
    return ok ? 0 : 1;
}

// Name, usage text and handler of each extra command handed to indexer_main_ext.
const IdxCommand kSnapCommands[] = {
    {"snapshot-export", "<coin> <db> <outdir>", cmd_export},
    {"snapshot-import", "<coin> <snapdir> <db> [--sha256 <hex>]", cmd_import},
    {"snapshot-verify", "<coin> <snapdir> [headers-file] (--sha256 <hex> | --allow-unpinned)", cmd_verify},
    {"snapshot-publish", "<snapdir> <outdir> --key <ed25519 key file>", cmd_publish},
    {"snapshot-fetch", "<coin> <base-url> <dir> [--pubkey <key>] [--ca <file>] [--min-height <n>]", cmd_fetch},
    {"keygen", "<key file>", cmd_keygen},
    {"header-proof", "<coin> <db> <peers|auto> <height> <tip-hex> [min-headers]", cmd_header_proof},
};

}  // namespace

// --sha256 wins; --snapshot-sha256 is looked for only when --sha256 is absent and not valueless.
// If both are given, --snapshot-sha256 stays in the arguments and the caller's word count refuses.
const char* snap_take_pin(int* argc, char** argv, bool* missing) {
    const char* v = take_opt(argc, argv, "--sha256", missing);
    if (!v && !*missing) v = take_opt(argc, argv, "--snapshot-sha256", missing);
    return v;
}

const IdxCommand* vt_snap_commands(size_t* count) {
    if (count) *count = sizeof kSnapCommands / sizeof kSnapCommands[0];
    return kSnapCommands;
}

int vt_indexer_main(int argc, char** argv, FILE* out) {
    // Both streams are set before dispatch, so report lines from every command and from the sync
    // code go to out.
    g_out.store(out);
    idx_sync_set_out(out);
    size_t n = 0;
    const IdxCommand* extra = vt_snap_commands(&n);
    return indexer_main_ext(argc, argv, extra, n);
}

// ---- snapshot-verify ------------------------------------------------------------

int vt_snap_verify_cmd(int argc, char** argv, FILE* out, FILE* err) {
    const char* usage =
        "usage: snapshot-verify <coin> <snapdir> [headers-file] (--sha256 <hex> | --allow-unpinned)\n";
    std::vector<char*> a(argv, argv + argc);
    a.push_back(nullptr);
    int n = argc;
    bool missing = false;
    const char* pin = snap_take_pin(&n, a.data(), &missing);
    // Pin and --allow-unpinned may both be given; the pin then decides and the flag has no effect.
    const bool unpinned = take_flag(&n, a.data(), "--allow-unpinned");
    // Four or five words must remain: program, command, coin, snapdir and an optional headers
    // file.
    if (missing || n < 4 || n > 5) {
        std::fputs(usage, err);
        return 2;
    }
    const CoinProfile* prof = idx_coin_by_name(a[2]);
    if (!prof) {
        std::fprintf(err, "unknown coin %s\n", a[2]);
        return 2;
    }
    const std::string dir(a[3]);
    const std::string state = dir + "/state.db";
    int failed = 0;
    // Prints one check line and counts failures, so later checks still run after one fails; the
    // total decides at the end.
    auto line = [&](bool ok, const std::string& label) {
        std::fprintf(out, "  %s %s\n", ok ? "ok  " : "FAIL", label.c_str());
        if (!ok) failed++;
    };
    // The pin is checked against the whole state.db file before the manifest or database is read.
    // Without a pin the command refuses unless --allow-unpinned was given.
    if (pin) {
        char msg[600];
        if (!idx_snap_pin_check(state, pin, msg, sizeof msg)) {
            std::fprintf(out, "  FAIL %s\nsnapshot-verify: REFUSED (pin)\n", msg);
            return 1;
        }
        std::fprintf(out, "  ok   state.db whole-file sha256 = pin%s\n", "");
    } else if (!unpinned) {
        std::fputs("  FAIL no snapshot pin (no --sha256 and no compiled default)\nsnapshot-verify: REFUSED (no pin; "
                   "--allow-unpinned for dev-only integrity checks)\n",
                   out);
        return 1;
    } else {
        std::fputs("  warn --allow-unpinned: integrity checks only, snapshot is UNPINNED (untrusted)\n", out);
    }
    SnapManifest m;
    if (!snap_manifest_read(dir + "/MANIFEST", &m)) {
        std::fprintf(err, "cannot read %s/MANIFEST\n", dir.c_str());
        return 1;
    }
    SnapManifestFields f;
    if (!snap_manifest_fields(m, &f)) {
        std::fputs("FAIL manifest malformed\n", err);
        return 1;
    }
    {
        // A version difference is reported but never counted as a failure.
        const char* ours = sqlite3_libversion();
        if (!f.has_sqlite_version)
            std::fprintf(out, "  info MANIFEST has no sqlite_version (pre-idx-09 export) — accepted; this node links sqlite %s\n",
                         ours);
        else if (f.sqlite_version != ours)
            std::fprintf(out,
                         "  info WARNING: snapshot exported with sqlite %s, this node links sqlite %s (informational; "
                         "the sha256 pin decides)\n",
                         f.sqlite_version.c_str(), ours);
        else
            std::fprintf(out, "  info sqlite_version %s matches this node\n", ours);
    }
    // A coin mismatch is counted but does not stop the remaining checks.
    line(f.coin == prof->name, "manifest coin matches");
    if (::access(state.c_str(), R_OK) != 0) {
        std::fputs("  FAIL state.db missing\n", out);
        return 1;
    }
    // Digests are computed on a scratch copy, which is removed before the result is examined, so
    // they are never computed on state.db itself.
    const std::string scratch = snap_scratch_copy(state);
    if (scratch.empty()) {
        std::fputs("  FAIL cannot copy state.db to a scratch file\n", out);
        return 1;
    }
    int64_t h = 0;
    Hash256 tip{};
    std::string dig, ecmh;
    // Height, tip, state_digest and state_ecmh read from the copy are each compared with the
    // manifest below.
    const int have = snap_digests(prof->name, scratch, &h, &tip, nullptr, &dig, &ecmh);
    snap_scratch_remove(scratch);
    if (!have) {
        std::fputs("  FAIL state.db has a sync tip\n", out);
        std::fprintf(out, "snapshot-verify: %d FAILED\n", failed + 1);
        return 1;
    }
    line(true, "state.db has a sync tip");
    line(h == f.height, "state.db height = manifest height");
    line(snap_hex32(tip.data()) == f.tip, "state.db tip = manifest tip");
    line(dig == f.state_digest, "recomputed state_digest = manifest");
    line(ecmh == f.state_ecmh, "recomputed state_ecmh = manifest");

    // Without a headers file, a profile with a nonzero pow_limit counts a failure; one with PoW
    // off skips the walk.
    if (n == 4) {
        if (prof->pow_limit != 0) {
            std::fprintf(out, "  FAIL headers-file required for %s (PoW profile)\n", prof->name);
            failed++;
        } else {
            std::fprintf(out, "  skip header walk (no headers-file; %s has PoW off)\n", prof->name);
        }
    } else {
        std::string bytes;
        if (!snap_read_file(a[4], &bytes)) {
            std::fprintf(err, "cannot read %s\n", a[4]);
            return 1;
        }
        HeaderWalk w;
        idx_snap_walk_start(&w, prof);
        char msg[200];
        // The walk starts from the profile's checkpoint. On success it must also end at the
        // snapshot's height and tip.
        if (!idx_snap_walk(&w, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), msg, sizeof msg)) {
            std::fprintf(out, "  FAIL header walk: %s\n", msg);
            failed++;
        } else {
            char label[160];
            std::snprintf(label, sizeof label, "%lld headers %s from checkpoint %lld", static_cast<long long>(w.count),
                          w.pow ? "PoW-valid" : "linked (PoW off for this profile)",
                          static_cast<long long>(prof->start_height));
            line(true, label);
            line(w.height == h, "header walk ends at snapshot height");
            line(w.tip == tip, "last header hash = snapshot tip");
        }
    }
    // Exit 0 only when no check line failed.
    if (failed == 0) {
        std::fputs("snapshot-verify: OK\n", out);
        std::fflush(out);
        return 0;
    }
    std::fprintf(out, "snapshot-verify: %d FAILED\n", failed);
    std::fflush(out);
    return 1;
}
