// Owning wrappers for the OpenSSL objects the gateway handles, so that every
// object is freed on every path, and two small helpers around public keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

template <auto Free>
struct OsslFree {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

using X509Ptr = std::unique_ptr<X509, OsslFree<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OsslFree<X509_NAME_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, OsslFree<X509_EXTENSION_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OsslFree<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OsslFree<X509_STORE_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslFree<EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslFree<EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, OsslFree<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, OsslFree<BN_free>>;
using Asn1IntPtr = std::unique_ptr<ASN1_INTEGER, OsslFree<ASN1_INTEGER_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OsslFree<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OsslFree<SSL_free>>;

// A fresh EC key on P-256; empty on failure.
EvpPkeyPtr ossl_p256_key();

// SHA-256 of the DER SubjectPublicKeyInfo (what a TLSA record with
// selector 1 and matching type 1 pins). False when the key cannot be encoded.
inline bool ossl_pkey_spki_sha256(EVP_PKEY* key, uint8_t out[32]) {
    if (key == nullptr) return false;
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key, &der);
    if (n <= 0) return false;
    unsigned int len = 0;
    const bool ok = EVP_Digest(der, static_cast<size_t>(n), out, &len, EVP_sha256(), nullptr) == 1 &&
                    len == 32;
    OPENSSL_free(der);
    return ok;
}
inline bool ossl_cert_spki_sha256(X509* cert, uint8_t out[32]) {
    if (cert == nullptr) return false;
    // The certificate's own SubjectPublicKeyInfo, as it was sent: the same
    // bytes a key would encode to, without running an encoder for the key
    // (which costs a few hundred microseconds on a connection's path).
    unsigned char* der = nullptr;
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (n <= 0) return false;
    unsigned int len = 0;
    const bool ok = EVP_Digest(der, static_cast<size_t>(n), out, &len, EVP_sha256(), nullptr) == 1 && len == 32;
    OPENSSL_free(der);
    return ok;
}

// Lower-case hex of n bytes.
inline std::string ossl_hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (size_t i = 0; i < n; i++) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}

// Drops whatever OpenSSL queued on this thread's error stack, so a failure
// handled here does not surface in an unrelated later call.
inline void ossl_clear_errors() { ERR_clear_error(); }
