// The local certificate authority: a P-256 root kept on disk beside the
// node's data, constrained to the node's top-level domain, and the
// short-lived leaf certificates minted from it for every server name the
// browser asks the gateway for.
//
// The settings are process-wide and written only while the gateway starts,
// before any connection thread exists; minting only reads the root.
#pragma once

#include <string>

#include "tls/ossl.h"

constexpr long CA_ROOT_LIFETIME_S = 315360000;  // 3,650 days
constexpr long CA_LEAF_LIFETIME_S = 172800;     // 2 days
constexpr size_t CA_LEAF_NAME_MAX = 253;

// 2..15 characters a-z: 1 and stored; anything else 0, the previous value
// stays. Default "doge".
int ca_set_tld(const char* tld);
const char* ca_tld();
// Directory of the root files (default "$HOME/.orbalt", "./.orbalt" without
// HOME); null or empty is ignored. Longer than 511 characters is cut.
void ca_set_dir(const char* dir);
// Network name used in the file names and the root's common name (default
// "orbalt"); null or empty is ignored. Longer than 63 characters is cut.
void ca_set_name(const char* name);

// "<dir>/<name>-root-<tld>.crt", "<dir>/<name>-root-<tld>.key" and
// "<name> .<tld> root CA" (cut to 63 characters).
std::string ca_root_cert_path();
std::string ca_root_key_path();
std::string ca_root_cn();

// Loads the root pair from its two files, or creates a new pair and writes
// it (directory 0700, key file 0600, certificate then key). 1 with both
// filled, or 0 with both left empty.
int ca_root_ensure(X509Ptr* cert, EvpPkeyPtr* key);

// Whether a leaf may be minted for `name`: a plain host (letters, digits,
// '-' and '.', no wildcard) of at most CA_LEAF_NAME_MAX characters that ends
// in ".<tld>".
bool ca_leaf_name_ok(const char* name);

// A new leaf for `name` signed by the root: fresh P-256 key, CN and DNS SAN
// exactly as given, valid from now for two days. 0 (outputs left empty) for
// a name that is not a plain host under the top-level domain (no wildcard)
// or when OpenSSL fails.
int ca_leaf_mint(X509* root_cert, EVP_PKEY* root_key, const char* name, X509Ptr* cert,
                 EvpPkeyPtr* key);
// A leaf made ahead of the name it will carry: a fresh key, and a
// certificate holding everything that does not depend on the name (version,
// public key, issuer, and the extensions that come before the subject
// alternative name). Encoding the public key into a certificate is the slow
// part of a mint; a blank does it before any browser waits for it.
struct CaLeafBlank {
    X509Ptr cert;
    EvpPkeyPtr key;
};
// Empty members on failure.
CaLeafBlank ca_leaf_blank(X509* root_cert);
// Finishes a blank made from the same root into the leaf for `name` (serial,
// validity from now, subject, subject alternative name, signature), as
// ca_leaf_mint does. The blank is consumed either way, so its key can never
// end up in a second leaf. 0 (outputs empty) for an empty blank or a refused
// name.
int ca_leaf_finish(X509* root_cert, EVP_PKEY* root_key, const char* name, CaLeafBlank blank, X509Ptr* cert,
                   EvpPkeyPtr* key);
