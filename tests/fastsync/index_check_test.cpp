// The signed snapshot index check: JSON forms, signatures and every rule of
// the payload, as one table of index texts.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "fastsync/download.h"
#include "fastsync/http.h"

namespace {

// The payload's tip value; the "upper-case tip" case also searches for it.
const std::string H64(64, 'a');

// The height appears both as a value and as the directory of each file path. payload_text(20001)
// therefore keeps the paths consistent with the height, so only the interval rule can fail.
std::string payload_text(int64_t height = 20000) {
    const std::string h = std::to_string(height);
    return "{\"format_version\":1,\"chain\":\"regtest\",\"height\":" + h + ",\"tip\":\"" + H64 +
           "\",\"state_digest\":\"" + std::string(64, 'b') + "\",\"state_ecmh\":\"" + std::string(64, 'c') +
           "\",\"files\":{\"state.db\":{\"path\":\"" + h + "/state.db\",\"sha256\":\"" + std::string(64, 'd') +
           "\",\"size\":4096},\"MANIFEST\":{\"path\":\"" + h + "/MANIFEST\"}}}";
}

// Only quote and backslash are escaped, which is all the payload texts here need to sit inside a
// JSON string.
std::string escape(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o;
}

// EVP_EncodeBlock writes 4 characters for each 3-byte group and a terminating NUL; the returned
// length leaves the NUL out. A 32-byte key gives 44 characters, and a 64-byte signature gives 88.
std::string b64(const uint8_t* p, size_t n) {
    std::vector<unsigned char> out(4 * ((n + 2) / 3) + 1);
    const int len = EVP_EncodeBlock(out.data(), p, int(n));
    return std::string(reinterpret_cast<char*>(out.data()), size_t(len));
}

struct Signer {
    // Each Signer gets a freshly generated Ed25519 key and frees it in its destructor.
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ~Signer() { EVP_PKEY_free(k); }
    // Lowercase hex of the 32-byte raw public key, 64 characters.
    std::string pub_hex() const {
        uint8_t raw[32];
        size_t n = 32;
        EVP_PKEY_get_raw_public_key(k, raw, &n);
        static const char* d = "0123456789abcdef";
        std::string h;
        for (uint8_t b : raw) {
            h += d[b >> 4];
            h += d[b & 15];
        }
        return h;
    }
    std::string pub_b64() const {
        uint8_t raw[32];
        size_t n = 32;
        EVP_PKEY_get_raw_public_key(k, raw, &n);
        return b64(raw, 32);
    }
    std::string sign(const std::string& payload) const {
        // The signature covers the domain prefix followed by the exact payload text. Changing one
        // character of the payload, as the "payload changed after signing" case does, breaks the
        // check. Ed25519 takes no digest, so the init passes null for it.
        const std::string m = std::string(VT_SNAP_SIGN_DOMAIN) + payload;
        uint8_t sig[64];
        size_t n = 64;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
        EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const uint8_t*>(m.data()), m.size());
        EVP_MD_CTX_free(ctx);
        return b64(sig, 64);
    }
};

// Builds the outer index document. The payload is embedded as an escaped string, and "sig" is
// added only when a signature is given.
std::string index_of(const std::string& payload, const std::string& sig = "") {
    std::string s = "{\"format\":\"halvik-snapshot-index/1\",\"payload\":\"" + escape(payload) + "\"";
    if (!sig.empty()) s += ",\"sig\":\"" + sig + "\"";
    return s + "}";
}

// Replaces the first match. A missing match fails the test, so no case can pass on text that was
// left unchanged.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(IndexCheck, TableOfIndexes) {
    Signer key, other;
    const std::string p = payload_text();
    // One signed index serves several cases that pin different keys.
    const std::string signed_ix = index_of(p, key.sign(p));
    struct Case {
        const char* what;
        std::string text;
        std::string pubkey;
        std::string want;  // "" = accepted
    };
    const Case cases[] = {
        {"unsigned, no key", index_of(p), "", ""},
        {"signed, hex key", signed_ix, key.pub_hex(), ""},
        {"signed, base64 key", signed_ix, key.pub_b64(), ""},
        {"signed, no key: the signature is not examined", index_of(p, "!!"), "", ""},
        {"allowed escapes", index_of(replaced(p, "\"chain\":\"regtest\"", "\"chain\":\"r\\u0065gtest\"")), "", ""},
        {"unknown members are ignored", replaced(index_of(p), "{\"format\"", "{\"x\":[1,{\"y\":null}],\"format\""), "", ""},
        {"wrong key", signed_ix, other.pub_hex(), "index signature does not verify under the pinned key"},
        {"unsigned under a key", index_of(p), key.pub_hex(), "index is unsigned but a pubkey is pinned"},
        {"payload changed after signing", index_of(replaced(p, "4096", "4097"), key.sign(p)), key.pub_hex(),
         "index signature does not verify under the pinned key"},
        {"short key", signed_ix, key.pub_hex().substr(2), "pinned snapshot pubkey is not 32 raw bytes (base64 or hex)"},
        {"not JSON", "format: halvik-snapshot-index/1", "", "unknown index format"},
        {"other format", replaced(index_of(p), "index/1", "index/2"), "", "unknown index format"},
        {"payload an object", "{\"format\":\"halvik-snapshot-index/1\",\"payload\":" + p + "}", "",
         "payload must be a JSON string"},
        {"payload too long", index_of(p + std::string(16384, ' ')), "", "payload must be a JSON string"},
        {"format_version 1.0", index_of(replaced(p, "\"format_version\":1", "\"format_version\":1.0")), "",
         "payload format_version"},
        {"format_version 1e0", index_of(replaced(p, "\"format_version\":1", "\"format_version\":1e0")), "",
         "payload format_version"},
        {"other chain", index_of(replaced(p, "regtest", "testnet")), "", "payload chain testnet != regtest"},
        // What the server wrote reaches logs and terminals only escaped.
        {"terminal controls in the chain", index_of(replaced(p, "\"chain\":\"regtest\"", "\"chain\":\"reg\\u001b[2J\\\\test\"")),
         "", "payload chain reg\\x1b[2J\\x5ctest != regtest"},
        {"forbidden escape", index_of(replaced(p, "\"chain\":\"regtest\"", "\"chain\":\"regtest\\u0000\"")), "",
         "payload chain (missing) != regtest"},
        {"height not a multiple", index_of(payload_text(20001)), "", "payload height 20001 not a multiple of 10000"},
        {"height zero", index_of(payload_text(0)), "", "payload height"},
        {"height twice", index_of(replaced(p, "\"height\":20000", "\"height\":20000,\"height\":30000")), "",
         "payload height"},
        {"height as text", index_of(replaced(p, "\"height\":20000", "\"height\":\"20000\"")), "", "payload height"},
        {"upper-case tip", index_of(replaced(p, H64, std::string(64, 'A'))), "", "payload tip"},
        {"short digest", index_of(replaced(p, std::string(64, 'b'), "bb")), "", "payload state_digest"},
        {"wrong state.db path", index_of(replaced(p, "20000/state.db", "20000/../state.db")), "", "payload files"},
        {"bad file digest", index_of(replaced(p, std::string(64, 'd'), std::string(63, 'd') + "g")), "",
         "payload files sha256"},
        {"zero size", index_of(replaced(p, "\"size\":4096", "\"size\":0")), "", "payload files size"},
    };
    for (const Case& c : cases) {
        IndexRecord rec;
        char msg[256] = {0};
        // The arguments are the expected chain, the pinned key (an empty string means none), a
        // minimum height of 0 and an interval of 10000.
        const int r = vt_fs_index_check(c.text.data(), c.text.size(), "regtest", c.pubkey.c_str(), 0, 10000, &rec, msg,
                                        sizeof msg);
        // An accepted index yields the state.db entry's height, size and sha256 in the record.
        if (c.want.empty()) {
            EXPECT_EQ(r, 1) << c.what << ": " << msg;
            EXPECT_EQ(rec.height, 20000) << c.what;
            EXPECT_EQ(rec.size, 4096) << c.what;
            EXPECT_EQ(std::string(rec.sha256), std::string(64, 'd')) << c.what;
        } else {
            EXPECT_EQ(r, 0) << c.what;
            EXPECT_EQ(std::string(msg), c.want) << c.what;
        }
    }
    // The minimum height guards against rollback to an older snapshot.
    IndexRecord rec;
    char msg[256];
    const std::string ix = index_of(p);
    // With a null pubkey the check behaves as unpinned. A minimum of 30000 above the payload's
    // 20000 makes it refuse.
    EXPECT_EQ(vt_fs_index_check(ix.data(), ix.size(), "regtest", nullptr, 30000, 10000, &rec, msg, sizeof msg), 0);
    EXPECT_STREQ(msg, "index height 20000 below the minimum 30000 (anti-rollback)");
}

TEST(IndexCheck, UrlsAndJoins) {
    // The join gives exactly one slash whether or not the base ends in one.
    EXPECT_EQ(vt_snap_url("http://h/dl", "latest.json"), "http://h/dl/latest.json");
    EXPECT_EQ(vt_snap_url("http://h/dl/", "latest.json"), "http://h/dl/latest.json");
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        const char* port;
        const char* path;
    };
    // Rejected forms are user info, port 0 or above 65535, an empty host, a space or CR LF in the
    // path, and a scheme other than http or https. Plain http defaults to port 80, and an empty
    // path becomes "/".
    const Case cases[] = {
        {"http://example.invalid/dl/x", true, "example.invalid", "80", "/dl/x"},
        {"https://127.0.0.1:8443", true, "127.0.0.1", "8443", "/"},
        {"http://user@evil.invalid/x", false, "", "", ""},
        {"http://h:0/x", false, "", "", ""},
        {"http://h:65536/x", false, "", "", ""},
        {"http://:80/x", false, "", "", ""},
        {"http://h/a b", false, "", "", ""},
        {"http://h/a\r\nX: y", false, "", "", ""},
        {"ftp://h/x", false, "", "", ""},
    };
    for (const Case& c : cases) {
        VtUrl u;
        EXPECT_EQ(vt_url_parse(c.url, &u), c.ok ? 1 : 0) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.path, c.path);
    }
}

}  // namespace
