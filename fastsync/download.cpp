/*
 * Handles both ends of snapshot distribution over a plain web server. On the node side,
 * vt_fs_download fetches and checks the index latest.json, then vt_snap_fetch_into downloads
 * MANIFEST and state.db into "<dl_dir>/<height>". The download's size, SHA-256 and MANIFEST fields
 * must all match the index, and every failure after the directory exists goes through
 * vt_snap_cleanup. On the operator side, vt_snap_keygen makes the Ed25519 key and vt_snap_publish
 * lays out a height directory plus a signed latest.json. Publishing writes latest.json strictly
 * after the files it names, and runs it through the same vt_fs_index_check a node uses.
 */
#include "fastsync/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "chain/coins.h"
#include "fastsync/http.h"
#include "fastsync/snapshot.h"
#include "fastsync/msg.h"
#include "indexer/sync.h"
#include "platform/platform.h"

namespace {
// Upper bound on the state.db size an index may name; vt_snap_fetch_into rejects any larger
// expect_size before making a request.
constexpr int64_t kStateMax = 4294967296LL;  // 4 GiB

}  // namespace

std::string vt_snap_url(const char* base, const std::string& rest) {
    std::string u(base ? base : "");
    if (u.empty() || u.back() != '/') u += '/';
    return u + rest;
}

// Removes only the two files a snapshot directory is meant to hold, so rmdir fails when anything
// else is left in it. Results are ignored, and a null or empty dir does nothing.
void vt_snap_cleanup(const char* dir) {
    if (!dir || !*dir) return;
    const std::string d(dir);
    ::unlink((d + "/state.db").c_str());
    ::unlink((d + "/MANIFEST").c_str());
    ::rmdir(d.c_str());
}

int vt_snap_fetch_into(const char* base_url, int64_t height, const char* dir, int64_t expect_size, char* msg,
                       size_t size, bool verify_tls, const char* ca_file, uint8_t* sha256_out) {
    // Leftovers from an earlier attempt at the same height are removed first, so the directory is
    // always created fresh.
    vt_snap_cleanup(dir);
    if (::mkdir(dir, 0755) != 0) {
        put_msg(msg, size, "mkdir %s failed", dir);
        return 0;
    }
    // Checked after mkdir so that the cleanup also removes the directory just made.
    if (expect_size < 1 || expect_size > kStateMax) {
        put_msg(msg, size, "index state.db size out of range");
        vt_snap_cleanup(dir);
        return 0;
    }
    const std::string h = std::to_string(height);
    const std::string d(dir);
    VtHttpOptions o;
    o.verify_tls = verify_tls;
    o.ca_file = ca_file;
    // The MANIFEST is fetched while sha256_out is still unset, so the digest handed back covers
    // only the state.db bytes.
    if (!vt_http_get_file(vt_snap_url(base_url, h + "/MANIFEST").c_str(), (d + "/MANIFEST").c_str(),
                          static_cast<int64_t>(SNAP_MANIFEST_MAX), msg, size, &o)) {
        vt_snap_cleanup(dir);
        return 0;
    }
    o.sha256_out = sha256_out;
    if (!vt_http_get_file(vt_snap_url(base_url, h + "/state.db").c_str(), (d + "/state.db").c_str(), expect_size,
                          msg, size, &o)) {
        vt_snap_cleanup(dir);
        return 0;
    }
    return 1;
}

int vt_fs_download(const char* base_url, const char* pubkey, const char* coin, const char* dl_dir,
                   int64_t min_height, IndexRecord* rec, char* msg, size_t size, const char* ca_file, FILE* warn) {
    // A null warn stream falls back to standard error.
    if (!warn) warn = stderr;
    // An empty key string counts as no key, the same as null.
    const bool pinned = pubkey && *pubkey;
    VtUrl u;
    if (!vt_url_parse(vt_snap_url(base_url, "latest.json").c_str(), &u)) {
        put_msg(msg, size, "bad snapshot URL (need http[s]://host[:port]/path)");
        return 0;
    }
    // Warns only when both protections are missing; https without a key still has certificate
    // checks.
    if (!u.tls && !pinned)
        std::fprintf(warn,
                     "snapshot: WARNING: %s is plain http:// and no --snapshot-pubkey is pinned: the snapshot is "
                     "unauthenticated until a full sync confirms it\n",
                     base_url);
    if (platform_mkdir_p(dl_dir, 0755) != 0) {
        put_msg(msg, size, "mkdir %s failed", dl_dir);
        return 0;
    }
    // Certificates decide only where no signature does.
    VtHttpOptions o;
    o.verify_tls = !pinned;
    o.ca_file = ca_file;
    // The index lands in a ".part" file, is read back (at most VT_INDEX_MAX bytes) and is unlinked
    // whether or not the read worked.
    const std::string part = std::string(dl_dir) + "/latest.json.part";
    if (!vt_http_get_file(vt_snap_url(base_url, "latest.json").c_str(), part.c_str(),
                          static_cast<int64_t>(VT_INDEX_MAX), msg, size, &o))
        return 0;
    std::string text;
    const int readable = snap_read_file(part, &text, VT_INDEX_MAX);
    ::unlink(part.c_str());
    if (!readable) {
        put_msg(msg, size, "cannot read %s", part.c_str());
        return 0;
    }
    IndexRecord r;
    // The index is checked against the node's own snapshot interval, so a height off that grid, or
    // below min_height, is refused before anything large is fetched.
    if (!vt_fs_index_check(text.data(), text.size(), coin, pubkey, min_height, idx_snap_interval(), &r, msg, size))
        return 0;

    const std::string dir = std::string(dl_dir) + "/" + std::to_string(r.height);
    // The directory name must fit rec->path with its terminator (799 characters at most). It is
    // checked before the download, so the snprintf below cannot truncate it.
    if (dir.size() >= sizeof r.path) {
        put_msg(msg, size, "mkdir %s failed", dir.c_str());
        return 0;
    }
    uint8_t sha[32];
    // TLS verification follows the index fetch: it is off only when a key is pinned.
    if (!vt_snap_fetch_into(base_url, r.height, dir.c_str(), r.size, msg, size, !pinned, ca_file, sha)) return 0;
    const std::string state = dir + "/state.db";
    struct stat st;
    if (::stat(state.c_str(), &st) != 0) {
        put_msg(msg, size, "cannot hash %s", state.c_str());
        vt_snap_cleanup(dir.c_str());
        return 0;
    }
    // The size is compared exactly against the index, whatever limit the transfer itself applied.
    if (static_cast<int64_t>(st.st_size) != r.size) {
        put_msg(msg, size, "state.db size %lld != index %lld", static_cast<long long>(st.st_size),
                static_cast<long long>(r.size));
        vt_snap_cleanup(dir.c_str());
        return 0;
    }
    // The digest was computed from the bytes as they streamed to disk; it is compared as lowercase
    // hex against the index's sha256 text.
    const std::string got = snap_hex32(sha);
    if (got != r.sha256) {
        put_msg(msg, size, "state.db sha256 %s != index %s", got.c_str(), r.sha256);
        vt_snap_cleanup(dir.c_str());
        return 0;
    }
    SnapManifest m;
    SnapManifestFields f;
    // The MANIFEST must agree field by field with the checked index, which ties the downloaded
    // MANIFEST to the index payload.
    if (!snap_manifest_read(dir + "/MANIFEST", &m) || !snap_manifest_fields(m, &f) || f.coin != coin ||
        f.height != r.height || f.tip != r.tip || f.state_digest != r.state_digest || f.state_ecmh != r.state_ecmh) {
        put_msg(msg, size, "MANIFEST disagrees with the index");
        vt_snap_cleanup(dir.c_str());
        return 0;
    }
    *rec = r;
    std::snprintf(rec->path, sizeof rec->path, "%s", dir.c_str());
    put_msg(msg, size, "downloaded %s snapshot at height %lld into %s", coin, static_cast<long long>(r.height),
            dir.c_str());
    return 1;
}

// ---- operator side -------------------------------------------------------------

namespace {

// Buffer of 4 characters per 3 input bytes rounded up, plus the terminator EVP_EncodeBlock writes.
// For example, 32 bytes give 44 characters and 64 bytes give 88.
std::string b64(const uint8_t* p, size_t n) {
    std::vector<unsigned char> out(4 * ((n + 2) / 3) + 1);
    const int len = EVP_EncodeBlock(out.data(), p, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(out.data()), len > 0 ? static_cast<size_t>(len) : 0);
}

// Frees the held key on scope exit, including after a failed or wrong-type load.
struct Pkey {
    EVP_PKEY* k = nullptr;
    ~Pkey() { EVP_PKEY_free(k); }
};

// Fails unless exactly 32 raw bytes come back, the Ed25519 public key length.
bool raw_public(EVP_PKEY* k, uint8_t out[32]) {
    size_t n = 32;
    return EVP_PKEY_get_raw_public_key(k, out, &n) == 1 && n == 32;
}

// Accepts only an Ed25519 key. A PEM key of another type is loaded but rejected, and Pkey still
// frees it.
bool load_key(const char* path, Pkey* key) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    key->k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return key->k && EVP_PKEY_get_base_id(key->k) == EVP_PKEY_ED25519;
}

// Ed25519 is signed in one shot with no separate digest (null md). The whole message is passed at
// once and the signature must be exactly 64 bytes.
bool sign(EVP_PKEY* k, const std::string& message, uint8_t sig[64]) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = 64;
    const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
                    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const uint8_t*>(message.data()), message.size()) == 1 &&
                    n == 64;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Writes `data` to path.tmp, forces it to disk and renames it over `path`.
bool write_atomic(const std::string& path, const std::string& data) {
    // O_NOFOLLOW refuses a symlink at the temporary path. On any failed step the temporary file is
    // removed and path is left as it was.
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// JSON string body for text without control characters.
std::string json_escape(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o;
}

}  // namespace

// O_EXCL refuses an existing file, so a key is never overwritten. Mode 0600 applies from creation,
// before any key bytes are written.
int vt_snap_keygen(const char* key_path, FILE* out, FILE* err) {
    Pkey key;
    key.k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    uint8_t pub[32];
    if (!key.k || !raw_public(key.k, pub)) {
        std::fprintf(err, "keygen: cannot make an Ed25519 key\n");
        return 1;
    }
    const int fd = ::open(key_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(err, "keygen: cannot create %s: %s\n", key_path, std::strerror(errno));
        return 1;
    }
    FILE* f = ::fdopen(fd, "wb");
    bool ok = f && PEM_write_PrivateKey(f, key.k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f) {
        // Flush and fsync run before fclose so the key is on disk when success is reported. Any
        // failure unlinks the partial file.
        ok = std::fflush(f) == 0 && ::fsync(fd) == 0 && ok;
        ok = std::fclose(f) == 0 && ok;
    } else {
        ::close(fd);
    }
    if (!ok) {
        ::unlink(key_path);
        std::fprintf(err, "keygen: cannot write %s\n", key_path);
        return 1;
    }
    std::fprintf(out, "private key %s (keep it secret)\npubkey-hex %s\npubkey-base64 %s\n", key_path,
                 snap_hex32(pub).c_str(), b64(pub, 32).c_str());
    std::fflush(out);
    return 0;
}

// Every check runs before anything is written to outdir. The order of writes is state.db, then
// MANIFEST, then latest.json.
int vt_snap_publish(const char* snapdir, const char* outdir, const char* key_path, FILE* out, FILE* err) {
    const std::string sd(snapdir);
    SnapManifest m;
    SnapManifestFields f;
    if (!snap_manifest_read(sd + "/MANIFEST", &m)) {
        std::fprintf(err, "snapshot-publish: cannot read %s/MANIFEST\n", snapdir);
        return 1;
    }
    if (!snap_manifest_fields(m, &f)) {
        std::fprintf(err, "snapshot-publish: MANIFEST malformed\n");
        return 1;
    }
    const CoinProfile* prof = idx_coin_by_name(f.coin.c_str());
    if (!prof) {
        std::fprintf(err, "snapshot-publish: unknown coin %s\n", f.coin.c_str());
        return 1;
    }
    const int64_t every = idx_snap_interval();
    // With interval 10000, heights 10000 and 20000 pass, while 0 and 25000 are refused.
    if (f.height < 1 || f.height % every != 0) {
        std::fprintf(err,
                     "snapshot-publish: height %lld is not a multiple of the snapshot interval %lld "
                     "(VANTOR_NODE_SNAPSHOT_INTERVAL); build the index with 'vantor-indexer sync ... "
                     "--stop-height <multiple>' and export it again\n",
                     static_cast<long long>(f.height), static_cast<long long>(every));
        return 1;
    }
    Pkey key;
    uint8_t pub[32];
    if (!load_key(key_path, &key) || !raw_public(key.k, pub)) {
        std::fprintf(err, "snapshot-publish: cannot read an Ed25519 private key from %s\n", key_path);
        return 1;
    }
    // Publish only what a node will accept: the state must reproduce the
    // MANIFEST it travels with.
    const std::string state = sd + "/state.db";
    // The digests are computed on a scratch copy, which is removed right after whatever the
    // result.
    const std::string scratch = snap_scratch_copy(state);
    if (scratch.empty()) {
        std::fprintf(err, "snapshot-publish: cannot read %s\n", state.c_str());
        return 1;
    }
    int64_t h = 0;
    Hash256 tip{};
    std::string dig, ecmh;
    const int have = snap_digests(prof->name, scratch, &h, &tip, nullptr, &dig, &ecmh);
    snap_scratch_remove(scratch);
    // All four MANIFEST values must be reproduced; the tip is compared as hex text.
    if (!have || h != f.height || snap_hex32(tip.data()) != f.tip || dig != f.state_digest ||
        ecmh != f.state_ecmh) {
        std::fprintf(err, "snapshot-publish: state.db does not reproduce MANIFEST height/tip/digests\n");
        return 1;
    }

    const std::string hs = std::to_string(f.height);
    const std::string od(outdir);
    const std::string hd = od + "/" + hs;
    if (platform_mkdir_p(hd.c_str(), 0755) != 0) {
        std::fprintf(err, "snapshot-publish: mkdir %s failed: %s\n", hd.c_str(), std::strerror(errno));
        return 1;
    }
    // state.db is copied by blocks with its hash taken from the copy.
    const std::string dst_state = hd + "/state.db";
    const std::string tmp_state = dst_state + ".tmp";
    {
        const int in = ::open(state.c_str(), O_RDONLY | O_CLOEXEC);
        const int o = ::open(tmp_state.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        bool ok = in >= 0 && o >= 0;
        std::vector<uint8_t> buf(64 * 1024);
        // Copies in 64 KiB blocks. EINTR retries the read, a read of 0 ends the loop successfully,
        // and a short write counts as failure.
        while (ok) {
            const ssize_t r = ::read(in, buf.data(), buf.size());
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                ok = r == 0;
                break;
            }
            ok = ::write(o, buf.data(), static_cast<size_t>(r)) == r;
        }
        ok = ok && ::fsync(o) == 0;
        if (in >= 0) ::close(in);
        if (o >= 0) ok = ::close(o) == 0 && ok;
        // The file appears under its final name only after fsync and close have both succeeded.
        if (ok) ok = ::rename(tmp_state.c_str(), dst_state.c_str()) == 0;
        if (!ok) {
            ::unlink(tmp_state.c_str());
            std::fprintf(err, "snapshot-publish: cannot write %s\n", dst_state.c_str());
            return 1;
        }
    }
    uint8_t sha[32];
    int64_t size = 0;
    // The MANIFEST is written with the source text unchanged, so its bytes match the source
    // MANIFEST.
    if (!idx_snap_file_sha256(dst_state, sha, &size) || !write_atomic(hd + "/MANIFEST", m.text)) {
        std::fprintf(err, "snapshot-publish: cannot write %s/MANIFEST\n", hd.c_str());
        return 1;
    }
    // The signature covers these exact payload bytes in this fixed key order. The size and sha256
    // describe the copy now in outdir.
    const std::string payload =
        "{\"format_version\":1,\"chain\":\"" + json_escape(prof->name) + "\",\"height\":" + hs + ",\"tip\":\"" +
        f.tip + "\",\"state_digest\":\"" + f.state_digest + "\",\"state_ecmh\":\"" + f.state_ecmh +
        "\",\"files\":{\"state.db\":{\"path\":\"" + hs + "/state.db\",\"sha256\":\"" + snap_hex32(sha) +
        "\",\"size\":" + std::to_string(size) + "},\"MANIFEST\":{\"path\":\"" + hs + "/MANIFEST\"}}}";
    uint8_t sig[64];
    // The domain prefix goes into the signed message but not into the payload stored in the index.
    if (!sign(key.k, std::string(VT_SNAP_SIGN_DOMAIN) + payload, sig)) {
        std::fprintf(err, "snapshot-publish: signing failed\n");
        return 1;
    }
    // The payload travels as an escaped JSON string inside the wrapper, and the 64-byte signature
    // travels as base64.
    const std::string index = "{\"format\":\"" + std::string(VT_INDEX_FORMAT) + "\",\"payload\":\"" +
                              json_escape(payload) + "\",\"sig\":\"" + b64(sig, 64) + "\"}\n";
    // The index goes through the node's own check before it is exposed.
    IndexRecord rec;
    char why[256];
    const std::string pub_hex = snap_hex32(pub);
    // The check uses min_height 0 and the public key derived from the loaded private key, so a key
    // mismatch or a malformed index stops publishing here.
    if (!vt_fs_index_check(index.data(), index.size(), prof->name, pub_hex.c_str(), 0, every, &rec, why,
                           sizeof why)) {
        std::fprintf(err, "snapshot-publish: the index does not pass its own check: %s\n", why);
        return 1;
    }
    // latest.json last: it never names files that are not in place.
    if (!write_atomic(od + "/latest.json", index)) {
        std::fprintf(err, "snapshot-publish: cannot write %s/latest.json\n", outdir);
        return 1;
    }
    std::fprintf(out, "published %s snapshot at height %lld in %s\nsha256 %s  %s/state.db (%lld bytes)\npubkey %s\n",
                 prof->name, static_cast<long long>(f.height), outdir, snap_hex32(sha).c_str(), hs.c_str(),
                 static_cast<long long>(size), pub_hex.c_str());
    std::fflush(out);
    return 0;
}
