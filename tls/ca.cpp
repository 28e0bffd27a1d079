/*
 * Keeps process-wide settings (top-level domain, directory, network name) that shape the root's
 * file paths and common name. It loads or creates a self-signed P-256 root whose name constraints
 * permit only DNS names under that domain and exclude every IP address. It mints leaves in two
 * stages: ca_leaf_blank fills in what does not depend on the name, and ca_leaf_finish adds serial,
 * validity, subject, SAN and signature; ca_leaf_mint runs both in turn. leaf_name_ok gates every
 * mint before a key or certificate is made for a name. A root pair from ca_root_ensure must exist
 * before any leaf can be signed.
 */
#include "tls/ca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/pem.h>

#include "platform/platform.h"

namespace {

// Holds 15 characters plus the terminator; ca_set_tld stores only a-z of length 2 to 15, and leaf
// names and the name constraint are checked against it.
char g_tld[16] = "doge";
char g_dir[512] = "";  // empty: derived from HOME when first needed
char g_name[64] = "orbalt";

// snprintf cuts src to size-1 characters and always terminates, so an over-long setting is
// shortened, never overflowed.
void copy_cut(char* dst, size_t size, const char* src) {
    std::snprintf(dst, size, "%s", src);
}

// Rebuilt on every call rather than stored in g_dir, with the same 511-character cut that
// ca_set_dir applies.
std::string dir() {
    if (g_dir[0]) return g_dir;
    const char* home = std::getenv("HOME");
    char buf[sizeof g_dir];
    std::snprintf(buf, sizeof buf, "%s/.orbalt", home && *home ? home : ".");
    return buf;
}

// A random positive serial below 2^63.
bool set_serial(X509* x) {
    uint64_t v = 0;
    if (platform_entropy(&v, sizeof v) != 1) return false;
    v &= 0x7FFFFFFFFFFFFFFFull;
    if (v == 0) v = 1;  // a serial must be positive
    Asn1IntPtr serial(ASN1_INTEGER_new());
    return serial && ASN1_INTEGER_set_uint64(serial.get(), v) == 1 &&
           X509_set_serialNumber(x, serial.get()) == 1;
}

// Subject with one CN entry. The entry is written as a UTF8String directly,
// not through the string table: a host name may run to 253 characters while
// the table would stop a common name at 64, and the leaf must carry the name
// exactly as asked.
bool set_cn_subject(X509* x, const char* cn) {
    X509_NAME* name = X509_get_subject_name(x);
    return X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(cn),
                                      static_cast<int>(std::strlen(cn)), -1, 0) == 1;
}

// With no config database the value must be a literal extension string; `issuer` supplies the
// issuer side that "hash" and "keyid:always" read. Each extension is appended, so call order is
// their order in the certificate.
bool add_ext(X509* x, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

// Version 3, serial, validity from now, public key.
X509Ptr new_cert(EVP_PKEY* key, long lifetime_s) {
    // Version value 2 encodes X.509 v3; validity runs from now to now plus lifetime_s seconds.
    X509Ptr x(X509_new());
    if (!x || X509_set_version(x.get(), 2) != 1 || !set_serial(x.get()) ||
        X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(x.get()), lifetime_s) == nullptr ||
        X509_set_pubkey(x.get(), key) != 1)
        return nullptr;
    return x;
}

// Null when the file cannot be opened or holds no PEM certificate; the error left queued is
// cleared by the caller.
X509Ptr read_cert(const std::string& path) {
    BioPtr in(BIO_new_file(path.c_str(), "r"));
    if (!in) return nullptr;
    return X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

EvpPkeyPtr read_key(const std::string& path) {
    BioPtr in(BIO_new_file(path.c_str(), "r"));
    if (!in) return nullptr;
    return EvpPkeyPtr(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
}

// Loops over short writes and retries on EINTR; a zero-byte or failed write returns false.
bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Writes the memory BIO's bytes to `path` (created or truncated) with `mode`;
// `enforce` also narrows the mode of a file that already existed.
bool write_file(const std::string& path, BIO* mem, mode_t mode, bool enforce) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(mem, &data);
    if (len <= 0) return false;
    // The mode argument only applies when the file is created; O_TRUNC overwrites an existing file
    // from its start.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) return false;
    // An older file keeps its mode through O_CREAT; a key must not stay
    // readable by others.
    if (enforce && ::fchmod(fd.get(), mode) != 0) return false;
    // release() hands the descriptor over so it is closed once, and close's result is checked as
    // part of success.
    return write_all(fd.get(), data, static_cast<size_t>(len)) && ::close(fd.release()) == 0;
}

// Example with tld "doge": "a.doge" has n=6, tl=4, passes n >= 6, name[1] is '.', and the suffix
// matches case-insensitively, so "A.DOGE" is accepted too; ".doge" (n=5) and "doge" are refused.
bool leaf_name_ok(const char* name) {
    const size_t n = std::strlen(name);
    const size_t tl = std::strlen(g_tld);
    // The lower bound also keeps name[n - tl - 1] inside the string.
    if (n > CA_LEAF_NAME_MAX || n < tl + 2) return false;
    for (size_t i = 0; i < n; i++) {
        const char c = name[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.';
        if (!ok) return false;  // '*' included: wildcard leaves are never minted
    }
    return name[n - tl - 1] == '.' && strncasecmp(name + n - tl, g_tld, tl) == 0;
}

}  // namespace

bool ca_leaf_name_ok(const char* name) { return name != nullptr && leaf_name_ok(name); }

int ca_set_tld(const char* tld) {
    if (tld == nullptr) return 0;
    const size_t n = std::strlen(tld);
    // The 15-character limit matches g_tld's size, so copy_cut never cuts here.
    if (n < 2 || n > 15) return 0;
    for (size_t i = 0; i < n; i++)
        if (tld[i] < 'a' || tld[i] > 'z') return 0;
    copy_cut(g_tld, sizeof g_tld, tld);
    return 1;
}

const char* ca_tld() { return g_tld; }

void ca_set_dir(const char* d) {
    if (d && *d) copy_cut(g_dir, sizeof g_dir, d);
}

void ca_set_name(const char* name) {
    if (name && *name) copy_cut(g_name, sizeof g_name, name);
}

// Built from the current settings on each call: changing the name or tld after the root was
// written points at other files.
std::string ca_root_cert_path() { return dir() + "/" + g_name + "-root-" + g_tld + ".crt"; }
std::string ca_root_key_path() { return dir() + "/" + g_name + "-root-" + g_tld + ".key"; }

std::string ca_root_cn() {
    std::string cn = std::string(g_name) + " ." + g_tld + " root CA";
    // The default "orbalt .doge root CA" is 20 characters, well under the cut.
    if (cn.size() > 63) cn.resize(63);
    return cn;
}

// Both outputs are reset first so every 0 return leaves them empty; the key is read only when the
// certificate loaded.
int ca_root_ensure(X509Ptr* cert_out, EvpPkeyPtr* key_out) {
    cert_out->reset();
    key_out->reset();
    const std::string cert_path = ca_root_cert_path();
    const std::string key_path = ca_root_key_path();

    X509Ptr cert = read_cert(cert_path);
    EvpPkeyPtr key = cert ? read_key(key_path) : nullptr;
    // A key that does not belong to the certificate would sign leaves that
    // never verify; such a pair is replaced like a missing one.
    if (cert && key && X509_check_private_key(cert.get(), key.get()) == 1) {
        *cert_out = std::move(cert);
        *key_out = std::move(key);
        return 1;
    }
    // Errors from failed reads are dropped; the new pair below overwrites whatever files were
    // there.
    ossl_clear_errors();

    key = ossl_p256_key();
    if (!key) return 0;
    cert = new_cert(key.get(), CA_ROOT_LIFETIME_S);
    const std::string cn = ca_root_cn();
    // The literal text is 95 characters and g_tld adds at most 15, so 160 bytes always fit.
    char nc[160];
    std::snprintf(nc, sizeof nc,
                  "critical,permitted;DNS:%s,excluded;IP:0.0.0.0/0.0.0.0,"
                  "excluded;IP:0:0:0:0:0:0:0:0/0:0:0:0:0:0:0:0",
                  g_tld);
    // Issuer equals the subject, so the root is self-signed; pathlen:0 allows no CA certificates
    // beneath it.
    if (!cert || !set_cn_subject(cert.get(), cn.c_str()) ||
        X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
        !add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
        !add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
        !add_ext(cert.get(), cert.get(), NID_name_constraints, nc) ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        ossl_clear_errors();
        return 0;
    }

    BioPtr cert_pem(BIO_new(BIO_s_mem()));
    BioPtr key_pem(BIO_new(BIO_s_mem()));
    if (!cert_pem || !key_pem || PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ossl_clear_errors();
        return 0;
    }
    // The certificate is written before the key; if the key write fails, the next call cannot load
    // a matching key and replaces the pair.
    if (platform_mkdir_p(dir().c_str(), 0700) != 0 || !write_file(cert_path, cert_pem.get(), 0644, false) ||
        !write_file(key_path, key_pem.get(), 0600, true))
        return 0;
    *cert_out = std::move(cert);
    *key_out = std::move(key);
    return 1;
}

int ca_leaf_mint(X509* root_cert, EVP_PKEY* root_key, const char* name, X509Ptr* cert_out,
                 EvpPkeyPtr* key_out) {
    cert_out->reset();
    key_out->reset();
    // No key is made for a name that gets no leaf.
    if (root_cert == nullptr || root_key == nullptr || name == nullptr || !leaf_name_ok(name)) return 0;
    return ca_leaf_finish(root_cert, root_key, name, ca_leaf_blank(root_cert), cert_out, key_out);
}

// Extensions are built with the root as issuer, so the authority key identifier comes from the
// root; serial, validity, subject, SAN and signature are left for ca_leaf_finish.
CaLeafBlank ca_leaf_blank(X509* root_cert) {
    CaLeafBlank b;
    if (root_cert == nullptr) return b;
    EvpPkeyPtr key = ossl_p256_key();
    // No certificate is allocated when key generation failed, and the empty blank is returned.
    X509Ptr cert(key ? X509_new() : nullptr);
    if (!cert || X509_set_version(cert.get(), 2) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_set_issuer_name(cert.get(), X509_get_subject_name(root_cert)) != 1 ||
        !add_ext(cert.get(), root_cert, NID_basic_constraints, "critical,CA:FALSE") ||
        !add_ext(cert.get(), root_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !add_ext(cert.get(), root_cert, NID_ext_key_usage, "serverAuth") ||
        !add_ext(cert.get(), root_cert, NID_subject_key_identifier, "hash") ||
        !add_ext(cert.get(), root_cert, NID_authority_key_identifier, "keyid:always")) {
        ossl_clear_errors();
        return b;
    }
    b.cert = std::move(cert);
    b.key = std::move(key);
    return b;
}

int ca_leaf_finish(X509* root_cert, EVP_PKEY* root_key, const char* name, CaLeafBlank blank, X509Ptr* cert_out,
                   EvpPkeyPtr* key_out) {
    cert_out->reset();
    key_out->reset();
    // ca_leaf_finish is public, so the name is checked again even when ca_leaf_mint already did.
    if (root_cert == nullptr || root_key == nullptr || name == nullptr || !leaf_name_ok(name) || !blank.cert ||
        !blank.key)
        return 0;
    X509* cert = blank.cert.get();
    // 253 name characters, "DNS:" and the terminator need 258 bytes.
    char san[CA_LEAF_NAME_MAX + 8];
    std::snprintf(san, sizeof san, "DNS:%s", name);
    // Validity is set here, not in the blank, so a blank made ahead loses none of its two days;
    // the SAN is appended last.
    if (!set_serial(cert) || X509_gmtime_adj(X509_getm_notBefore(cert), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert), CA_LEAF_LIFETIME_S) == nullptr || !set_cn_subject(cert, name) ||
        !add_ext(cert, root_cert, NID_subject_alt_name, san) || X509_sign(cert, root_key, EVP_sha256()) <= 0) {
        ossl_clear_errors();
        return 0;
    }
    *cert_out = std::move(blank.cert);
    *key_out = std::move(blank.key);
    return 1;
}
