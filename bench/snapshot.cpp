// Snapshots.
//
//  - Export and import of an index with 100,000 names and 50,000 blocks:
//    seconds each, and the export's ratio to a plain VACUUM INTO of the same
//    database (the canonical, ordered copy costs more; target <= 8). The
//    index is projected the way the sync driver projects, so the multiset
//    commitment is kept beside it and the export takes it from there; the
//    commitment is timed alone too, to show what that saves. The export at
//    1,000,000 names against its VACUUM INTO follows (one run).
//  - Download of a 100 MB state.db from nginx on loopback, hashed as it
//    arrives and forced to disk: its speed relative to `curl -o` of the same
//    file followed by `sha256sum` (ratio = their time / ours; target >= 0.8).
//
// Each figure is the best of three runs. A run that fails prints no ratio
// and the program exits non-zero. Without nginx or curl the download part
// says "skipped" and the program still exits non-zero (no figure).
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fastsync/commands.h"
#include "fastsync/http.h"
#include "fastsync/snapshot.h"
#include "indexer/connect.h"
#include "indexer/index_db.h"
#include "registry/digest.h"
#include "registry/registry.h"
#include "support/process.h"
#include "support/web_server.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool build_index(const std::string& path, int names) {
    IndexDbPtr db = idx_db_open(path);
    if (!db) return false;
    db->keep_ecmh = true;
    idx_db_set_activation(db.get(), 0);
    const uint8_t magic[2] = {'O', 'B'};
    idx_db_set_onchain_magic(db.get(), magic);
    idx_db_meta_set_ll(db.get(), "rb_ckpt_every", 0);
    Registry* reg = sm_new(0);
    std::memcpy(reg->magic, magic, 2);
    std::mt19937_64 rng(7);
    char name[33];
    for (int i = 0; i < names; i++) {
        const int n = std::snprintf(name, sizeof name, "name-%07d%c", i, 'a' + i % 26);
        NameRow* r = sm_add_name(reg, name, static_cast<size_t>(n));
        const uint32_t owner = static_cast<uint32_t>(rng() % 1000);
        std::memcpy(r->owner.data(), &owner, 4);
        r->lease_expiry = 1700000000 + static_cast<int64_t>(rng() % 30000000);
    }
    sm_reindex(reg);
    for (uint32_t o = 0; o < 1000; o++) {
        Hash160 h{};
        std::memcpy(h.data(), &o, 4);
        sm_bump_mutation(reg, h, 100 + o);
    }
    reg->height = 50000;
    if (db->conn.exec("BEGIN") != SQLITE_OK) return false;
    Hash256 h{};
    for (int64_t i = 1; i <= 50000; i++) {
        for (int k = 0; k < 8; k++) h[size_t(k)] = uint8_t(rng());
        idx_db_block_put(db.get(), i, h, 1700000000 + i * 60, 1000000000000, 250, 0x1e0fffff);
    }
    for (int i = 0; i < 200; i++) idx_db_peer_note(db.get(), "10.0.0." + std::to_string(i) + ":22556", 1, 1000);
    idx_db_save_sync(db.get(), 50000, h);
    const bool projected = idx_db_project(db.get(), reg) == 1;
    sm_free(reg);
    return projected && db->conn.exec("COMMIT") == SQLITE_OK;
}

bool vacuum_into(const std::string& src, const std::string& dst) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(src.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "VACUUM INTO ?", -1, &st, nullptr) == SQLITE_OK &&
         sqlite3_bind_text(st, 1, dst.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

}  // namespace

int main() {
    int failed = 0;
    ScratchDir dir("vantor_bench_snap");
    const std::string src = dir.path + "/index.db";
    std::printf("building an index of 100,000 names and 50,000 blocks...\n");
    if (!build_index(src, 100000)) {
        std::printf("snapshot export/import: FAILED (could not build the index)\n");
        return 1;
    }

    double best_export = 1e9, best_vacuum = 1e9, best_import = 1e9;
    std::string pin;
    for (int run = 0; run < 3; run++) {
        const std::string out = dir.path + "/snap" + std::to_string(run);
        FILE* sink = std::tmpfile();
        auto t0 = Clock::now();
        const int rc = vt_snap_export("regtest", src.c_str(), out.c_str(), sink, stderr);
        const double ex = since(t0);
        std::fclose(sink);
        const std::string vac = dir.path + "/vacuum" + std::to_string(run) + ".db";
        t0 = Clock::now();
        const bool vok = vacuum_into(src, vac);
        const double vs = since(t0);
        uint8_t sha[32];
        if (rc != 0 || !vok || !idx_snap_file_sha256(out + "/state.db", sha, nullptr)) {
            failed = 1;
            break;
        }
        pin = snap_hex32(sha);
        const std::string target = dir.path + "/imported" + std::to_string(run) + ".db";
        char msg[512];
        FILE* notes = std::tmpfile();
        t0 = Clock::now();
        const int ir = idx_snapshot_import("regtest", out, target, pin.c_str(), msg, sizeof msg, notes);
        const double is = since(t0);
        std::fclose(notes);
        if (ir != 1) {
            std::printf("import refused: %s\n", msg);
            failed = 1;
            break;
        }
        best_export = std::min(best_export, ex);
        best_vacuum = std::min(best_vacuum, vs);
        best_import = std::min(best_import, is);
        fs::remove_all(out);
        snap_remove_db_files(vac);
        snap_remove_db_files(target);
    }
    // The figures wait until the download has run too: a failing run shows
    // no ratio.
    char* fig_buf = nullptr;
    size_t fig_len = 0;
    FILE* fig = open_memstream(&fig_buf, &fig_len);
    if (failed || fig == nullptr) {
        std::printf("snapshot export/import: FAILED\n");
        if (fig) std::fclose(fig);
        std::free(fig_buf);
        snap_remove_db_files(src);
        return 1;
    } else {
        std::fprintf(fig, "export: %.3f s; VACUUM INTO of the same database: %.3f s; ratio %.2f (target <= 8)\n",
                    best_export, best_vacuum, best_export / best_vacuum);
        // The commitment the export's MANIFEST carries, computed alone over
        // the same rows (the registry loaded once, outside the timing).
        double best_ecmh = 1e9;
        IndexDbPtr db = idx_db_open_ro(src);
        Registry* reg = db ? sm_new(idx_db_get_activation(db.get(), 0)) : nullptr;
        if (reg && idx_db_load_state(db.get(), reg) > 0) {
            for (int run = 0; run < 3; run++) {
                uint8_t e[32];
                const auto t0 = Clock::now();
                sm_state_ecmh(reg, e);
                best_ecmh = std::min(best_ecmh, since(t0));
            }
            std::fprintf(fig, "  the multiset commitment of %zu elements alone: %.3f s (taken from beside the index, not "
                        "summed again: an export that summed it would be about %.2f x VACUUM INTO)\n",
                        reg->n_names + reg->n_commits + reg->n_marks, best_ecmh,
                        (best_export + best_ecmh) / best_vacuum);
        } else {
            std::fprintf(fig, "  (the commitment could not be timed alone: the index did not load)\n");
        }
        if (reg) sm_free(reg);
        std::fprintf(fig, "import (copy with hashing, checks, recomputed digests, stamp): %.3f s\n", best_import);
    }
    snap_remove_db_files(src);

    // ---- export at a million names --------------------------------------------
    if (!failed && build_index(src, 1000000)) {
        const std::string out = dir.path + "/snap1m", vac = dir.path + "/vacuum1m.db";
        FILE* sink = std::tmpfile();
        auto t0 = Clock::now();
        const int rc = vt_snap_export("regtest", src.c_str(), out.c_str(), sink, stderr);
        const double ex = since(t0);
        std::fclose(sink);
        t0 = Clock::now();
        const bool vok = vacuum_into(src, vac);
        const double vs = since(t0);
        if (rc == 0 && vok)
            std::printf("export at 1,000,000 names: %.3f s; VACUUM INTO %.3f s; ratio %.2f (target <= 8)\n",
                        ex, vs, ex / vs);
        else
            failed = 1;
        fs::remove_all(out);
        snap_remove_db_files(vac);
    } else if (!failed) {
        failed = 1;
    }
    if (failed) std::printf("export at 1,000,000 names: FAILED\n");
    snap_remove_db_files(src);

    // ---- download ------------------------------------------------------------
    LoopbackWeb web;
    std::string why;
    const std::string curl = find_program("curl"), sha256sum = find_program("sha256sum");
    if (curl.empty() || sha256sum.empty() || !web.start(&why)) {
        std::printf("download: skipped (%s)\n", curl.empty() ? "no curl" : sha256sum.empty() ? "no sha256sum" : why.c_str());
        std::fclose(fig);
        std::free(fig_buf);
        return 1;
    }
    {
        std::ofstream f(web.root + "/state.db", std::ios::binary);
        std::mt19937_64 rng(11);
        std::vector<uint64_t> block(1 << 17);
        for (int i = 0; i < 100; i++) {  // 100 x 1 MiB
            for (auto& w : block) w = rng();
            f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
        }
    }
    const std::string url = web.http_url("/state.db");
    double best_ours = 1e9, best_ref = 1e9;
    for (int run = 0; run < 3 && !failed; run++) {
        const std::string ours = dir.path + "/dl.db", theirs = dir.path + "/curl.db";
        uint8_t sha[32];
        VtHttpOptions o;
        o.sha256_out = sha;
        char msg[256];
        auto t0 = Clock::now();
        const int ok = vt_http_get_file(url.c_str(), ours.c_str(), int64_t(200) << 20, msg, sizeof msg, &o);
        const double us = since(t0);
        t0 = Clock::now();
        ProgramResult c = run_program(curl, {"curl", "-s", "-o", theirs, url}, {}, 120000);
        ProgramResult s = run_program(sha256sum, {"sha256sum", theirs}, {}, 120000);
        const double ref = since(t0);
        if (!ok || c.status != 0 || s.status != 0 || s.out.substr(0, 64) != snap_hex32(sha)) {
            std::printf("download run failed: %s\n", ok ? "digests differ or curl failed" : msg);
            failed = 1;
            break;
        }
        best_ours = std::min(best_ours, us);
        best_ref = std::min(best_ref, ref);
        ::unlink(ours.c_str());
        ::unlink(theirs.c_str());
    }
    std::fclose(fig);
    if (failed) {
        std::printf("download: FAILED\n");
        std::free(fig_buf);
        return 1;
    }
    std::fwrite(fig_buf, 1, fig_len, stdout);
    std::free(fig_buf);
    std::printf("download of 100 MiB with hashing: %.3f s (%.0f MB/s); curl -o + sha256sum: %.3f s; ratio %.2f "
                "(target >= 0.8)\n",
                best_ours, 104.8576 / best_ours, best_ref, best_ref / best_ours);
    return 0;
}
