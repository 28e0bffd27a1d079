// Shared helpers of the zone tests: deterministic keys, a scratch
// directory, ownership lists for the file-based view, a raw operation
// writer that can produce layouts the real builder refuses, and raw DNS
// queries for the resolver tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "dns/chain_view.h"
#include "dns/dns_codec.h"
#include "dns/zone_build.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"
#include "dns/zone_view.h"
#include "platform/sqlite_util.h"

namespace zt {

using Bytes = std::vector<uint8_t>;

// Fixed test identity: a 32-byte secret, the 33-byte public key sp_pubkey derives from it, and the
// hash160 of that public key. The hash160 is what write_owners and Multi record as a name's owner.
struct Key {
    uint8_t sec[32];
    uint8_t pub[33];
    uint8_t h160[20];
};

// Secret key i (1, 2, ...): 31 zero bytes then i.
inline Key key(uint8_t i) {
    // Value-initialising the struct zeroes every array, so only the last secret byte needs
    // setting.
    Key k{};
    k.sec[31] = i;
    // EXPECT rather than ASSERT: a failed derivation is reported, but the key is still returned
    // and the test goes on.
    EXPECT_TRUE(sp_pubkey(k.sec, k.pub));
    sp_hash160(k.pub, 33, k.h160);
    return k;
}

// Two lowercase hex digits per byte; the three-byte buffer holds those two digits plus snprintf's
// terminator. For example, {0x0a, 0xff} gives "0aff".
inline std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// A fresh directory under the test temp dir, removed at the end.
struct TempDir {
    std::filesystem::path path;
    // mkdtemp replaces the trailing XXXXXX inside tmpl's own buffer, so assigning tmpl afterwards
    // picks up the generated name. On failure only the EXPECT records it, and path keeps the
    // template.
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zonetest-XXXXXX").string();
        char* p = mkdtemp(tmpl.data());
        EXPECT_NE(p, nullptr);
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const char* name) const { return (path / name).string(); }
};

// Writes an ownership list for the file-based view.
inline std::string write_owners(const TempDir& dir, const char* file,
                                const std::vector<std::pair<std::string, const uint8_t*>>& rows) {
    // Each row becomes one "name hexowner" line, with the owner read as exactly 20 bytes, so every
    // pointer must reach 20 readable bytes. Mode "w" replaces any earlier list of the same file
    // name.
    const std::string path = dir.file(file);
    FILE* f = std::fopen(path.c_str(), "w");
    for (const auto& [name, owner] : rows)
        std::fprintf(f, "%s %s\n", name.c_str(), hex(owner, 20).c_str());
    std::fclose(f);
    return path;
}

// The 32 bytes come from sp_view_test_hash for height h, so op can pair each anchor height with a
// reproducible hash.
inline Bytes anchor_hash(uint32_t h) {
    Bytes b(32);
    sp_view_test_hash(h, b.data());
    return b;
}

// Record key and value bytes.
inline Bytes rkey(const char* label, uint16_t type) {
    // The buffer has room for the longest label plus two bytes. It is shrunk to the length
    // zone_key_make reports, or to empty when that is not positive, so a failure yields an empty
    // key rather than stale bytes.
    Bytes k(ZONE_LABEL_MAX + 2);
    const int n = zone_key_make(label, type, k.data(), k.size());
    EXPECT_GT(n, 0);
    k.resize(n > 0 ? n : 0);
    return k;
}

// Same pattern as rkey: a worst-case buffer trimmed to the encoded value, or empty on failure.
inline Bytes rvalue(uint32_t ttl, const Bytes& rdata) {
    Bytes v(9 + ZONE_RDATA_MAX);
    const int n = zone_value_make(ttl, rdata.data(), rdata.size(), v.data(), v.size());
    EXPECT_GT(n, 0);
    v.resize(n > 0 ? n : 0);
    return v;
}

// Signed operation through the real builder.
inline Bytes op(const Key& k, uint8_t type, const char* name, const Bytes& key, const Bytes& value,
                uint32_t anchor, uint8_t cert_type = 0, const Bytes& cert = {}) {
    // Builds with the anchor height and its anchor_hash together; the certificate is optional and
    // empty by default. A refused build is reported and returns an empty vector.
    Bytes out(ZONE_OP_MAX);
    const Bytes h = anchor_hash(anchor);
    const int n = sp_state_op_build(type, name, key.data(), key.size(), value.data(), value.size(),
                                    anchor, h.data(), k.sec, k.pub, cert_type, cert.data(),
                                    cert.size(), out.data(), out.size());
    EXPECT_GT(n, 0) << "build " << name;
    out.resize(n > 0 ? n : 0);
    return out;
}

// A put carries both a record key and a value; the TTL defaults to 300.
inline Bytes put(const Key& k, const char* name, const char* label, uint16_t type,
                 const Bytes& rdata, uint32_t anchor, uint32_t ttl = 300) {
    return op(k, ZONE_OP_PUT, name, rkey(label, type), rvalue(ttl, rdata), anchor);
}
// A delete names the record key but passes an empty value, as the parser requires of type 2.
inline Bytes del(const Key& k, const char* name, const char* label, uint16_t type, uint32_t anchor) {
    return op(k, ZONE_OP_DEL, name, rkey(label, type), {}, anchor);
}
// A clear carries neither key nor value.
inline Bytes clear(const Key& k, const char* name, uint32_t anchor) {
    return op(k, ZONE_OP_CLEAR, name, {}, {}, anchor);
}

// Layout written field by field without any rule check, for malformed
// inputs. Signed with `k` over the resulting op_id when `sign` is set.
struct Raw {
    // The defaults describe the smallest operation: a clear of "a" with no key, value or
    // certificate, an all-zero 32-byte hash and anchor 1.
    uint8_t magic = ZONE_OP_MAGIC;
    uint8_t type = ZONE_OP_CLEAR;
    std::string name = "a";
    Bytes key, value;
    uint32_t anchor = 1;
    Bytes hash = Bytes(32, 0);
    uint8_t cert_type = 0;
    Bytes cert;
    Bytes tail;  // appended after the signature
};

// Field order written below: magic, type, varint name length and name, varint key length and key,
// little-endian anchor, hash bytes as given, varint value length and value, the cert type byte,
// the cert bytes with no length prefix, a 33-byte public key, a 64-byte signature, then the tail.
// With the defaults that is 1+1+1+1+1+4+32+1+1+33+64 = 140 bytes.
inline Bytes raw(const Raw& r, const Key* k = nullptr) {
    Bytes b;
    uint8_t v[9];
    b.push_back(r.magic);
    b.push_back(r.type);
    b.insert(b.end(), v, v + sp_wvar(v, r.name.size()));
    b.insert(b.end(), r.name.begin(), r.name.end());
    b.insert(b.end(), v, v + sp_wvar(v, r.key.size()));
    b.insert(b.end(), r.key.begin(), r.key.end());
    uint8_t a[4];
    sp_wle32(a, r.anchor);
    b.insert(b.end(), a, a + 4);
    b.insert(b.end(), r.hash.begin(), r.hash.end());
    b.insert(b.end(), v, v + sp_wvar(v, r.value.size()));
    b.insert(b.end(), r.value.begin(), r.value.end());
    b.push_back(r.cert_type);
    b.insert(b.end(), r.cert.begin(), r.cert.end());
    // A public key is always written, taken from key(1) when no signer is given, so the layout
    // length does not depend on signing.
    const Key kk = k ? *k : key(1);
    b.insert(b.end(), kk.pub, kk.pub + 33);
    // The signature stays all zero unless a signer is given. The id hashes everything written so
    // far, so it covers the public key but not the signature or the tail.
    uint8_t id[32], sig[64] = {};
    sp_sha256(b.data(), b.size(), id);
    if (k) {
        EXPECT_TRUE(sp_ecdsa_sign(id, k->sec, sig));
    }
    b.insert(b.end(), sig, sig + 64);
    b.insert(b.end(), r.tail.begin(), r.tail.end());
    return b;
}

// s -> n - s on a 64-byte compact signature (the other, high-S form).
inline void flip_s(uint8_t* sig) {
    // Treats bytes 32 to 63 as a big-endian number and replaces them with the table value minus
    // it. The subtraction runs from the last byte to the first, carrying a borrow.
    static const uint8_t n[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                  0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
    int borrow = 0;
    for (int i = 31; i >= 0; i--) {
        // When d is negative the borrow is set and 256 is added back, so each stored byte stays in
        // 0..255.
        int d = n[i] - sig[32 + i] - borrow;
        borrow = d < 0;
        sig[32 + i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
    }
}

struct Multi {
    // Three fixed keys that differ from the ones Env uses.
    Key keys[3] = {key(11), key(12), key(13)};
    Bytes script;
    uint8_t owner[20];
    Multi() {
        uint8_t pubs[3][33];
        for (int i = 0; i < 3; i++) std::memcpy(pubs[i], keys[i].pub, 33);
        // The script takes 3 bytes plus 34 per key, 105 in all for three keys; the EXPECT_EQ
        // checks the builder wrote exactly that. The owner is the hash160 of the whole script.
        script.resize(3 + 34 * 3);
        EXPECT_EQ(sp_multisig_script(2, pubs, 3, script.data(), script.size()), 105);
        sp_hash160(script.data(), script.size(), owner);
    }
    // Signers are indices into keys, copied in the order given, so tests can pass reversed,
    // repeated, too few or too many signers. The script_override parameter signs over a different
    // script, and the scope is always ZONE_SCOPE_BIT.
    Bytes cert(std::initializer_list<int> signers, const char* name, const Key& delegate,
               uint32_t expiry, const Bytes* script_override = nullptr) {
        uint8_t secs[16][32];
        int n = 0;
        for (int i : signers) std::memcpy(secs[n++], keys[i].sec, 32);
        const Bytes& s = script_override ? *script_override : script;
        Bytes out(2048);
        const int len = sp_cert_build_multisig(name, std::strlen(name), s.data(), s.size(), secs, n,
                                               delegate.pub, ZONE_SCOPE_BIT, expiry, out.data(),
                                               out.size());
        EXPECT_GT(len, 0);
        out.resize(len > 0 ? len : 0);
        return out;
    }
};

// The owner's secret signs a grant of scope to the delegate's public key until expiry. An empty
// vector comes back on failure.
inline Bytes p2pkh_cert(const Key& owner, const char* name, const Key& delegate, uint64_t scope,
                 uint32_t expiry) {
    Bytes out(256);
    const int n = sp_cert_build_p2pkh(name, std::strlen(name), owner.sec, delegate.pub, scope,
                                      expiry, out.data(), out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? n : 0);
    return out;
}


// A put of exactly `total` bytes (TTL 60, so its varint is one byte).
inline Bytes sized_put(const Key& k, const char* name, const char* label, uint32_t anchor,
                       size_t total) {
    // Counts every byte except the value and its length varint: magic, type, a one-byte name
    // varint and the name, a one-byte key varint, the label plus 2, 36 for anchor and hash, the
    // cert type byte, the public key and the signature.
    const long fixed = 1 + 1 + 1 + static_cast<long>(std::strlen(name)) + 1 +
                       static_cast<long>(std::strlen(label)) + 2 + 36 + 1 + 33 + 64;
    // The value is taken as one TTL byte plus rd. The first guess assumes a three-byte length
    // varint; if the value would be under 253 bytes, the length fits one byte and rd is
    // recomputed. Example: name "ab", label "www" gives fixed 145; total 300 first gives rd 151,
    // then value 152 < 253, so rd 153, value 154, and 145+1+154 = 300.
    long rd = static_cast<long>(total) - fixed - 1 - 3;  // value varint of three bytes
    if (1 + rd < 253) rd = static_cast<long>(total) - fixed - 1 - 1;
    EXPECT_GE(rd, 1) << "no put of " << total << " bytes for " << label;
    // A non-positive rd still builds a one-byte rdata. The EXPECT_EQ reports any total this
    // arithmetic cannot reach exactly.
    Bytes o = put(k, name, label, 1, Bytes(rd > 0 ? rd : 1, 0x5A), anchor, 60);
    EXPECT_EQ(o.size(), total);
    return o;
}

// A store on a scratch file, a file-based ownership view (tip 100 unless
// given) and a record of the change hook's calls ("<null>" for null).
struct Env {
    // Member order matters: dir, the keys and ms must exist before the constructor's set_owners
    // uses them. The destructor body closes the store and view before dir deletes the files.
    TempDir dir;
    Key A = key(1), B = key(2), D = key(4);
    Multi ms;
    SpTestView* tv = nullptr;
    ChainView view{};
    ZoneStore* st = nullptr;
    std::vector<std::string> hooks;

    // Registers alpha to A, multi to the 2-of-3 script's owner and beta to B. The hook is given
    // this pointer, so the Env must stay at its address while the store is open.
    explicit Env(uint32_t tip = 100) {
        set_owners({{"alpha", A.h160}, {"multi", ms.owner}, {"beta", B.h160}}, tip);
        st = sp_state_open(dir.file("zone.db").c_str());
        EXPECT_NE(st, nullptr);
        sp_state_set_change_hook(st, on_change, this);
    }
    ~Env() {
        // Unhooks before closing, so the store holds no pointer to this object once teardown
        // starts.
        if (st) sp_state_set_change_hook(st, nullptr, nullptr);
        sp_state_close(st);
        sp_view_close(tv);
    }
    static void on_change(void* user, const char* name) {
        // Records one entry per call, in call order.
        static_cast<Env*>(user)->hooks.push_back(name ? name : "<null>");
    }
    // Closes any earlier view, rewrites owners.txt and re-points view at the new oracle. Tests can
    // therefore change ownership or the tip between admissions.
    void set_owners(const std::vector<std::pair<std::string, const uint8_t*>>& rows, uint32_t tip = 100) {
        if (tv) sp_view_close(tv);
        tv = sp_view_open_test(write_owners(dir, "owners.txt", rows).c_str(), tip);
        EXPECT_NE(tv, nullptr);
        sp_view_oracle(&view, tv);
    }
    int admit(const Bytes& o, std::string* msg = nullptr, uint32_t budget = ZONE_BUDGET) {
        // Preset so a test can tell whether sp_state_admit wrote a message at all.
        char m[128] = "untouched";
        const int r = sp_state_admit(st, &view, budget, ZONE_SCOPE_BIT, o.data(), o.size(), m, sizeof m);
        if (msg) *msg = m;
        return r;
    }
    void must(const Bytes& o) {
        std::string m;
        EXPECT_EQ(admit(o, &m), SP_ADMITTED) << m;
    }
    // Everything the store holds, through a connection of its own.
    std::string dump() const {
        SqlDb db;
        EXPECT_EQ(db.open(dir.file("zone.db"), SQLITE_OPEN_READONLY), SQLITE_OK);
        std::string out;
        SqlStmt rows(db.get(), "SELECT name,hex(key),op,anchor,hex(op_id),length(blob) FROM st_rows ORDER BY name,key");
        while (rows.step() == SQLITE_ROW)
            for (int i = 0; i < 6; i++) out += std::string(rows.col_text(i)) + (i == 5 ? "\n" : " ");
        SqlStmt names(db.get(), "SELECT name,hex(owner),floor,sum_bytes,hex(clear_id),length(clear_blob) FROM st_names ORDER BY name");
        while (names.step() == SQLITE_ROW)
            for (int i = 0; i < 6; i++) out += std::string(names.col_text(i)) + (i == 5 ? "\n" : " ");
        return out;
    }
    // Bytes actually held for a name: its rows plus its clear.
    int64_t held(const char* name) const {
        SqlDb db;
        EXPECT_EQ(db.open(dir.file("zone.db"), SQLITE_OPEN_READONLY), SQLITE_OK);
        SqlStmt s(db.get(), "SELECT (SELECT COALESCE(SUM(LENGTH(blob)),0) FROM st_rows WHERE name=?1)"
                            " + (SELECT COALESCE(SUM(LENGTH(clear_blob)),0) FROM st_names WHERE name=?1)");
        s.bind_text(1, name);
        return s.step() == SQLITE_ROW ? s.col_int64(0) : -1;
    }
    // Type of the row held for (name, label, type): 1 put, 2 del, 0 none.
    int row_op(const char* name, const char* label, uint16_t type) {
        Bytes k = rkey(label, type), blob;
        if (!sp_state_get(st, name, k.data(), k.size(), &blob)) return 0;
        ZoneOp o;
        return sp_state_op_parse(blob.data(), blob.size(), &o) ? o.type : -1;
    }
};

// A query as a stub resolver sends it: recursion desired, one question of
// class IN, optionally with an EDNS record.
inline std::vector<uint8_t> wire_query(const char* name, uint16_t type, uint16_t id, bool edns = false) {
    // Builds the message with the response writer, with no answers and an optional OPT record
    // advertising 1232 bytes.
    DnsQuery q{};
    q.id = id;
    q.flags = DNS_FLAG_RD;
    std::snprintf(q.name_sent, sizeof q.name_sent, "%s", name);
    q.qtype = type;
    q.qclass = DNS_CLASS_IN;
    uint8_t buf[512];
    DnsResponse r;
    dns_resp_begin(&r, buf, sizeof buf, &q, 0);
    if (edns) dns_resp_add_opt(&r, 1232);
    const size_t n = dns_resp_finish(&r);
    // Bytes 2 and 3 are the header flags in DNS wire format. They are overwritten to keep only
    // RD's high byte and clear the whole low byte, whatever the writer had set.
    buf[2] = static_cast<uint8_t>(q.flags >> 8);  // a query, not a response
    buf[3] = 0;
    return std::vector<uint8_t>(buf, buf + n);
}

// Port and address are converted to network byte order; the address is 127.0.0.1.
inline sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

}  // namespace zt
