// What the launcher takes from its data directory and its nodes before it
// hands anything to the browser: a private directory, a root confined to
// the node's domain, and node text made safe for the terminal.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "support/process.h"

namespace {

// A self-signed CA certificate with the given extensions (OpenSSL's
// configuration text, as for the node's own root), in PEM.
std::string make_root(const std::vector<std::pair<int, std::string>>& exts) {
    // Both the key and the certificate are freed through unique_ptr on every return path.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                             EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // Any failed step returns "", which each test asserts against before use.
    if (!key || !cert) return "";
    // Version value 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // The certificate is valid from now for 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test root"), -1, -1, 0);
    // Setting the issuer equal to the subject and signing with its own key make the certificate
    // self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    for (const auto& [nid, value] : exts) {
        X509V3_CTX ctx;
        // Both issuer and subject are the certificate itself, as the extension parser expects for
        // a self-signed root.
        X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
        // value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE,pathlen:0"; a value
        // it cannot parse makes this return "".
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!ext) return "";
        // X509_add_ext keeps its own copy, so ext is freed right after.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return "";
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    // data points into the BIO's buffer, so it is copied into pem before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

TEST(LauncherTrust, RootMustBeConfinedToTheNodesDomain) {
    const std::string ca = "critical,CA:TRUE,pathlen:0";
    const std::string excl = ",excluded;IP:0.0.0.0/0.0.0.0,excluded;IP:0:0:0:0:0:0:0:0/0:0:0:0:0:0:0:0";
    // node_root carries the CA flag, and its only permitted subtree is DNS tobr.
    const std::string node_root = make_root({{NID_basic_constraints, ca}, {NID_name_constraints, "critical,permitted;DNS:tobr" + excl}});
    ASSERT_FALSE(node_root.empty());
    // Each case has one flaw. The leading-dot case has no basic constraints and is still accepted.
    // A second permitted subtree of any kind, DNS or e-mail, is refused.
    struct Case {
        const char* what;
        std::string pem;
        const char* why;  // null: accepted
    } cases[] = {
        {"the node's own form", node_root, nullptr},
        {"a leading dot", make_root({{NID_name_constraints, "critical,permitted;DNS:.tobr" + excl}}), nullptr},
        {"no name constraints", make_root({{NID_basic_constraints, ca}}), "it has no name constraints"},
        {"not critical", make_root({{NID_name_constraints, "permitted;DNS:tobr" + excl}}), "its name constraints are not marked critical"},
        {"another domain", make_root({{NID_name_constraints, "critical,permitted;DNS:com" + excl}}), "its name constraints permit more than .tobr"},
        {"a second permitted domain",
         make_root({{NID_name_constraints, "critical,permitted;DNS:tobr,permitted;DNS:com" + excl}}),
         "its name constraints permit more than .tobr"},
        {"e-mail permitted too", make_root({{NID_name_constraints, "critical,permitted;DNS:tobr,permitted;email:a.tobr" + excl}}),
         "its name constraints permit more than .tobr"},
        {"addresses not excluded", make_root({{NID_name_constraints, "critical,permitted;DNS:tobr"}}),
         "its name constraints do not exclude every IPv4 and IPv6 address"},
        {"only IPv4 excluded", make_root({{NID_name_constraints, "critical,permitted;DNS:tobr,excluded;IP:0.0.0.0/0.0.0.0"}}),
         "its name constraints do not exclude every IPv4 and IPv6 address"},
        {"two certificates", node_root + node_root, "the file must hold exactly one PEM certificate"},
        {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "not a PEM certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty pem means make_root failed, which would make the case meaningless.
        ASSERT_FALSE(c.pem.empty());
        std::string why;
        const bool ok = launcher_root_is_constrained(c.pem, "tobr", &why);
        EXPECT_EQ(ok, c.why == nullptr) << why;
        if (c.why) {
            // The reason is checked as a prefix of why, so any text after it may vary.
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        }
    }
}

TEST(LauncherTrust, DataDirectoryMustBeOursAlone) {
    ScratchDir d("launcher_private");
    // The call must create two missing parents along with the directory itself.
    const std::string fresh = d.path + "/a/b/data";
    std::string why;
    ASSERT_TRUE(launcher_private_dir(fresh, &why)) << why;
    struct stat st{};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // The mode must be exactly 0700, whatever the umask.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(launcher_private_dir(fresh, &why)) << why;   // ours, as it stands

    const std::string open_dir = d.path + "/open", group_dir = d.path + "/group", file = d.path + "/file",
                      link = d.path + "/link";
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
    // chmod follows mkdir because mkdir's mode is reduced by the umask, which could hide the loose
    // bits under test.
    ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(group_dir.c_str(), 0700), 0);
    // Group write alone is enough to refuse, and the reason prints the mode in octal.
    ASSERT_EQ(::chmod(group_dir.c_str(), 0770), 0);
    { FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    // link points at fresh, which this user owns.
    ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
    struct Case {
        std::string dir;
        std::string why;  // "": accepted
    } cases[] = {
        {open_dir, open_dir + " is writable by other users (mode 777)"},
        {group_dir, group_dir + " is writable by other users (mode 770)"},
        {file, file + " is not a directory"},
        {link, ""},   // our own link to our own directory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        // why is cleared so that each case's reason is not mixed with the previous one.
        why.clear();
        EXPECT_EQ(launcher_private_dir(c.dir, &why), c.why.empty());
        // For the accepted link the expected reason is empty, and every why begins with the empty
        // string.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
    // Only root can give files to another uid, so these cases run only as root.
    if (::geteuid() == 0) {
        // Another user's directory (and another user's link to ours).
        const std::string theirs = d.path + "/theirs", their_link = d.path + "/their-link";
        ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::symlink(fresh.c_str(), their_link.c_str()), 0);
        // lchown changes the owner of the link itself, leaving its target owned by this user. The
        // link is still refused, so the link's own owner is checked and not just its target's.
        ASSERT_EQ(::lchown(their_link.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(launcher_private_dir(theirs, &why));
        EXPECT_EQ(why.rfind(theirs + " belongs to uid 65534, not to you", 0), 0u) << why;
        EXPECT_FALSE(launcher_private_dir(their_link, &why));
        EXPECT_EQ(why.rfind(their_link + " is a symbolic link that belongs to uid 65534", 0), 0u) << why;
    }
}

TEST(LauncherTrust, NodeTextIsEscapedForTheTerminal) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text: ok", "plain text: ok"},
        {"snapshot REFUSED \xE2\x80\x94 falling back", "snapshot REFUSED \xE2\x80\x94 falling back"},
        {"chain \x1b]0;owned\x07!", "chain \\x1b]0;owned\\x07!"},
        {"line\rover\nwrite\x7f", "line\\x0dover\\x0awrite\\x7f"},
        {"C1 \xC2\x9B" "31m", "C1 \\xc2\\x9b31m"},
        {"cut \xE2\x80", "cut \\xe2\\x80"},
        {"overlong \xC0\xAF", "overlong \\xc0\\xaf"},
        {"line separator \xE2\x80\xA8", "line separator \\xe2\\x80\\xa8"},
    };
    // Valid multibyte text, as in the second case, passes unchanged. Control bytes and the C1,
    // cut, overlong and line-separator sequences come out as lowercase \xNN, one per byte.
    for (const auto& c : cases) EXPECT_EQ(launcher_escape(c.in), c.out) << c.in;
}

}  // namespace
