// Key generation for the local authority and the gateway's leaves.
//
// The key is made through the EC_KEY interface on purpose. OpenSSL 3 encodes
// the public key of such a key (into a certificate, or as a
// SubjectPublicKeyInfo) directly; for a key made through the provider
// interface it first searches its encoders, which costs more than making the
// key itself, several hundred microseconds per leaf on a connection's path.
// The interface is deprecated but kept by OpenSSL 3; the key it yields is an
// ordinary EVP_PKEY everywhere else.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "tls/ossl.h"

EvpPkeyPtr ossl_p256_key() {
    EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    if (ec == nullptr || EC_KEY_generate_key(ec) != 1) {
        EC_KEY_free(ec);
        ossl_clear_errors();
        return nullptr;
    }
    // Certificates name the curve, not its parameters.
    EC_KEY_set_asn1_flag(ec, OPENSSL_EC_NAMED_CURVE);
    EvpPkeyPtr key(EVP_PKEY_new());
    if (!key || EVP_PKEY_assign_EC_KEY(key.get(), ec) != 1) {
        EC_KEY_free(ec);
        ossl_clear_errors();
        return nullptr;
    }
    return key;
}
