// The local certificate authority: settings, the root pair on disk (reuse,
// recreation, modes, contents) and the leaves minted from it, checked with
// OpenSSL's own chain verification.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <openssl/pem.h>

#include "tls/ca.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string der(X509* x) {
    unsigned char* p = nullptr;
    const int n = i2d_X509(x, &p);
    std::string s(reinterpret_cast<char*>(p), n > 0 ? n : 0);
    OPENSSL_free(p);
    return s;
}

std::string cn_of(X509* x) {
    char buf[300] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    return buf;
}

// The single DNS name of the subject alternative names, or "".
std::string san_dns(X509* x) {
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    std::string out;
    if (names && sk_GENERAL_NAME_num(names) == 1) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, 0);
        if (g->type == GEN_DNS)
            out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                       ASN1_STRING_length(g->d.dNSName));
    }
    GENERAL_NAMES_free(names);
    return out;
}

long lifetime_s(X509* x) {
    int days = 0, secs = 0;
    if (ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)) != 1) return -1;
    return days * 86400L + secs;
}

bool critical(X509* x, int nid) {
    const int i = X509_get_ext_by_NID(x, nid, -1);
    return i >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x, i)) == 1;
}

// X509_verify_cert of `leaf` against a store holding only `root`.
int verify(X509* root, X509* leaf) {
    X509StorePtr store(X509_STORE_new());
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    X509_STORE_add_cert(store.get(), root);
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    const int ok = X509_verify_cert(ctx.get());
    return ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
}

// Each test gets its own directory and fixed settings.
class Ca : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "catest-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        dir_ = base_ + "/data/ca";  // not there yet: ca_root_ensure makes it
        ca_set_dir(dir_.c_str());
        ca_set_name("orbalt");
        ASSERT_EQ(ca_set_tld("tobr"), 1);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    void root() {
        ASSERT_EQ(ca_root_ensure(&cert_, &key_), 1);
        ASSERT_TRUE(cert_ && key_);
    }
    std::string base_, dir_;
    X509Ptr cert_;
    EvpPkeyPtr key_;
};

TEST(CaSettings, TopLevelDomainRule) {
    struct Case {
        const char* tld;
        int ok;
    } cases[] = {
        {"tobr", 1}, {"doge", 1}, {"ab", 1}, {"abcdefghijklmno", 1},  // 15 letters
        {"t", 0},    {"Tobr", 0}, {"to-br", 0}, {"tobr1", 0}, {"abcdefghijklmnop", 0},
        {"", 0},     {".tobr", 0}, {"to br", 0}, {nullptr, 0},
    };
    ASSERT_EQ(ca_set_tld("keep"), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tld ? c.tld : "(null)");
        ASSERT_EQ(ca_set_tld("keep"), 1);
        EXPECT_EQ(ca_set_tld(c.tld), c.ok);
        EXPECT_STREQ(ca_tld(), c.ok ? c.tld : "keep");  // a refusal keeps the previous value
    }
}

TEST(CaSettings, PathsFollowTheSettings) {
    ca_set_dir("/srv/node");
    ca_set_name("halvik");
    ASSERT_EQ(ca_set_tld("doge"), 1);
    ca_set_dir("");       // ignored
    ca_set_name(nullptr); // ignored
    EXPECT_EQ(ca_root_cert_path(), "/srv/node/halvik-root-doge.crt");
    EXPECT_EQ(ca_root_key_path(), "/srv/node/halvik-root-doge.key");
    EXPECT_EQ(ca_root_cn(), "halvik .doge root CA");
    ca_set_name(std::string(63, 'n').c_str());
    EXPECT_EQ(ca_root_cn().size(), 63u);  // cut, never longer
}

// Before any ca_set_dir the directory comes from HOME. Run in a fresh
// process so earlier tests' settings do not leak in.
TEST(CaSettingsDeathTest, DefaultDirectoryFromHome) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("HOME", "/home/someone", 1);
            const bool home = ca_root_cert_path() == "/home/someone/.orbalt/orbalt-root-doge.crt";
            unsetenv("HOME");
            const bool none = ca_root_key_path() == "./.orbalt/orbalt-root-doge.key";
            std::exit(home && none ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Ca, RootIsCreatedWithPrivateModesAndReusedByteForByte) {
    root();
    const std::string crt = ca_root_cert_path(), key = ca_root_key_path();
    EXPECT_EQ(crt, dir_ + "/orbalt-root-tobr.crt");
    struct stat st{};
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string crt_bytes = slurp(crt), key_bytes = slurp(key);
    EXPECT_EQ(crt_bytes.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_EQ(key_bytes.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);  // unencrypted

    // A restart loads the same pair and leaves the files alone.
    X509Ptr again;
    EvpPkeyPtr again_key;
    ASSERT_EQ(ca_root_ensure(&again, &again_key), 1);
    EXPECT_EQ(der(again.get()), der(cert_.get()));
    EXPECT_EQ(EVP_PKEY_eq(again_key.get(), key_.get()), 1);
    EXPECT_EQ(slurp(crt), crt_bytes);
    EXPECT_EQ(slurp(key), key_bytes);
}

TEST_F(Ca, RootIsRecreatedWhenItsKeyIsGoneOrForeign) {
    root();
    const std::string first = slurp(ca_root_cert_path());

    // Only the key deleted: a new pair replaces the certificate too.
    ASSERT_TRUE(fs::remove(ca_root_key_path()));
    X509Ptr c2;
    EvpPkeyPtr k2;
    ASSERT_EQ(ca_root_ensure(&c2, &k2), 1);
    const std::string second = slurp(ca_root_cert_path());
    EXPECT_NE(second, first);
    EXPECT_EQ(X509_check_private_key(c2.get(), k2.get()), 1);
    struct stat st{};
    ASSERT_EQ(stat(ca_root_key_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A key file that belongs to another certificate (here: the first
    // root's key) cannot sign verifiable leaves; it is replaced as well.
    {
        BioPtr out(BIO_new_file(ca_root_key_path().c_str(), "w"));
        ASSERT_EQ(PEM_write_bio_PrivateKey(out.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    }
    X509Ptr c3;
    EvpPkeyPtr k3;
    ASSERT_EQ(ca_root_ensure(&c3, &k3), 1);
    EXPECT_NE(slurp(ca_root_cert_path()), second);
    EXPECT_EQ(X509_check_private_key(c3.get(), k3.get()), 1);

    // An unreadable certificate file is no root either.
    {
        std::ofstream(ca_root_cert_path()) << "not a certificate\n";
    }
    X509Ptr c4;
    EvpPkeyPtr k4;
    ASSERT_EQ(ca_root_ensure(&c4, &k4), 1);
    EXPECT_EQ(X509_check_private_key(c4.get(), k4.get()), 1);
}

TEST_F(Ca, RootThatCannotBeWrittenFails) {
    const std::string file = base_ + "/plain-file";
    std::ofstream(file) << "x";
    ca_set_dir((file + "/ca").c_str());  // a directory below a regular file
    X509Ptr c;
    EvpPkeyPtr k;
    EXPECT_EQ(ca_root_ensure(&c, &k), 0);
    EXPECT_FALSE(c);
    EXPECT_FALSE(k);
}

TEST_F(Ca, RootContents) {
    root();
    X509* x = cert_.get();
    EXPECT_EQ(X509_get_version(x), 2);  // v3
    EXPECT_EQ(cn_of(x), "orbalt .tobr root CA");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
    EXPECT_EQ(X509_verify(x, key_.get()), 1);  // self-signed with its key
    EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
    EXPECT_EQ(lifetime_s(x), CA_ROOT_LIFETIME_S);

    char curve[32] = "";
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key_.get(), "group", curve, sizeof curve, &len), 1);
    EXPECT_STREQ(curve, "prime256v1");

    // A positive serial below 2^63.
    BnPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
    ASSERT_TRUE(serial);
    EXPECT_FALSE(BN_is_negative(serial.get()));
    EXPECT_FALSE(BN_is_zero(serial.get()));
    EXPECT_LE(BN_num_bits(serial.get()), 63);

    // Extensions in order, with their criticality.
    const int order[] = {NID_basic_constraints, NID_key_usage, NID_subject_key_identifier,
                         NID_name_constraints};
    ASSERT_EQ(X509_get_ext_count(x), 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, i))), order[i]) << i;
    EXPECT_TRUE(critical(x, NID_basic_constraints));
    EXPECT_TRUE(critical(x, NID_key_usage));
    EXPECT_TRUE(critical(x, NID_name_constraints));
    EXPECT_NE(X509_get_extension_flags(x) & EXFLAG_CA, 0u);
    EXPECT_EQ(X509_get_pathlen(x), 0);
    EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_NE(X509_get0_subject_key_id(x), nullptr);
}

TEST_F(Ca, NameConstraintPermitsOnlyTheDomainAndNoAddress) {
    root();
    auto* nc = static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(cert_.get(), NID_name_constraints, nullptr, nullptr));
    ASSERT_NE(nc, nullptr);
    ASSERT_EQ(sk_GENERAL_SUBTREE_num(nc->permittedSubtrees), 1);
    const GENERAL_NAME* p = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, 0)->base;
    ASSERT_EQ(p->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(p->d.dNSName)),
                          ASN1_STRING_length(p->d.dNSName)),
              "tobr");
    // Excluded: 0.0.0.0/0 (address and mask, 8 zero bytes) and ::/0 (32).
    ASSERT_EQ(sk_GENERAL_SUBTREE_num(nc->excludedSubtrees), 2);
    const int want_len[] = {8, 32};
    for (int i = 0; i < 2; i++) {
        const GENERAL_NAME* e = sk_GENERAL_SUBTREE_value(nc->excludedSubtrees, i)->base;
        ASSERT_EQ(e->type, GEN_IPADD);
        const ASN1_OCTET_STRING* ip = e->d.iPAddress;
        ASSERT_EQ(ASN1_STRING_length(ip), want_len[i]);
        const unsigned char* b = ASN1_STRING_get0_data(ip);
        EXPECT_TRUE(std::all_of(b, b + want_len[i], [](unsigned char c) { return c == 0; }));
    }
    NAME_CONSTRAINTS_free(nc);

    // The constraint bites: a leaf signed by the root for a name outside
    // the domain, or for an address, does not verify.
    struct Case {
        const char* san;
        int err;
    } cases[] = {
        {"DNS:shop.example.tobr", X509_V_OK},
        {"DNS:shop.example.com", X509_V_ERR_PERMITTED_VIOLATION},
        {"IP:192.0.2.1", X509_V_ERR_EXCLUDED_VIOLATION},
        {"IP:2001:db8::1", X509_V_ERR_EXCLUDED_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.san);
        EvpPkeyPtr k = ossl_p256_key();
        X509Ptr leaf(X509_new());
        X509_set_version(leaf.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(leaf.get()), 7);
        X509_gmtime_adj(X509_getm_notBefore(leaf.get()), -60);
        X509_gmtime_adj(X509_getm_notAfter(leaf.get()), 3600);
        X509_set_pubkey(leaf.get(), k.get());
        X509_set_issuer_name(leaf.get(), X509_get_subject_name(cert_.get()));
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, cert_.get(), leaf.get(), nullptr, nullptr, 0);
        X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, c.san));
        ASSERT_TRUE(ext);
        X509_add_ext(leaf.get(), ext.get(), -1);
        ASSERT_GT(X509_sign(leaf.get(), key_.get(), EVP_sha256()), 0);
        EXPECT_EQ(verify(cert_.get(), leaf.get()), c.err);
    }
}

TEST_F(Ca, LeafForAHostChainsToTheRoot) {
    root();
    X509Ptr leaf, leaf2;
    EvpPkeyPtr key, key2;
    ASSERT_EQ(ca_leaf_mint(cert_.get(), key_.get(), "shop.example.tobr", &leaf, &key), 1);
    X509* x = leaf.get();
    EXPECT_EQ(cn_of(x), "shop.example.tobr");
    EXPECT_EQ(san_dns(x), "shop.example.tobr");
    EXPECT_EQ(lifetime_s(x), CA_LEAF_LIFETIME_S);
    EXPECT_EQ(X509_get_version(x), 2);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(cert_.get())), 0);
    EXPECT_EQ(X509_check_private_key(x, key.get()), 1);
    EXPECT_EQ(verify(cert_.get(), x), X509_V_OK);
    EXPECT_EQ(X509_check_host(x, "shop.example.tobr", 0, 0, nullptr), 1);

    const int order[] = {NID_basic_constraints, NID_key_usage, NID_ext_key_usage,
                         NID_subject_key_identifier, NID_authority_key_identifier, NID_subject_alt_name};
    ASSERT_EQ(X509_get_ext_count(x), 6);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, i))), order[i]) << i;
    EXPECT_TRUE(critical(x, NID_basic_constraints));
    EXPECT_TRUE(critical(x, NID_key_usage));
    EXPECT_EQ(X509_get_extension_flags(x) & EXFLAG_CA, 0u);
    EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
    ASSERT_NE(X509_get0_authority_key_id(x), nullptr);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(x), X509_get0_subject_key_id(cert_.get())), 0);

    // Every leaf has a key of its own.
    ASSERT_EQ(ca_leaf_mint(cert_.get(), key_.get(), "shop.example.tobr", &leaf2, &key2), 1);
    EXPECT_NE(EVP_PKEY_eq(key.get(), key2.get()), 1);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(x), X509_get0_serialNumber(leaf2.get())), 0);
}

TEST_F(Ca, LeafNameRule) {
    root();
    const std::string long_ok = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(56, 'd') + ".tobr";  // 253
    ASSERT_EQ(long_ok.size(), 253u);
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"example.tobr", true},
        {"EXAMPLE.TOBR", true},  // suffix compared without case, name kept as asked
        {"a-b.x9.Tobr", true},
        {long_ok, true},         // longer than a common name is usually allowed to be
        {"*.example.tobr", false},
        {"shop*.example.tobr", false},
        {"shop.example.com", false},
        {"example.tobrx", false},
        {"exampletobr", false},
        {"tobr", false},
        {".tobr", false},
        {"sh_op.example.tobr", false},
        {"shop example.tobr", false},
        {"x" + long_ok, false},  // 254 characters
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X509Ptr leaf;
        EvpPkeyPtr key;
        ASSERT_EQ(ca_leaf_mint(cert_.get(), key_.get(), c.name.c_str(), &leaf, &key), c.ok ? 1 : 0);
        EXPECT_EQ(static_cast<bool>(leaf), c.ok);
        EXPECT_EQ(static_cast<bool>(key), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(cn_of(leaf.get()), c.name);
        EXPECT_EQ(san_dns(leaf.get()), c.name);
        EXPECT_EQ(verify(cert_.get(), leaf.get()), X509_V_OK);
    }
    X509Ptr leaf;
    EvpPkeyPtr key;
    EXPECT_EQ(ca_leaf_mint(nullptr, key_.get(), "example.tobr", &leaf, &key), 0);
    EXPECT_EQ(ca_leaf_mint(cert_.get(), key_.get(), nullptr, &leaf, &key), 0);
}

}  // namespace
