// The signed snapshot index: a small strict JSON reader and the checks.
//
// The reader builds a tree of the document. A member whose value breaks a
// rule (a string with an escape outside the allowed set or a raw control
// character, a key given twice) is kept but marked invalid, so that the
// check refuses exactly that member; a document that is not JSON at all
// reads as an empty object.
#include <openssl/evp.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fastsync/download.h"
#include "fastsync/guard.h"
#include "fastsync/msg.h"
#include "indexer/index_db.h"

namespace {
// A parsed JSON value. Only strings, integers and objects keep their content; arrays and literals
// are OTHER. keys and values are parallel vectors in document order, duplicates included.
struct JVal {
    // INVALID is the default and also marks strings that broke a rule, so such a value passes
    // neither the string checks nor the integer checks.
    enum Kind { INVALID, STRING, INTEGER, NUMBER, OBJECT, OTHER } kind = INVALID;
    std::string s;
    // Set only for INTEGER; a NUMBER that is fractional, has an exponent or is out of range keeps
    // 0.
    int64_t i = 0;
    std::vector<std::string> keys;  // object members, in order
    std::vector<JVal> values;

    // The member's value; null when absent. A key given twice reads as an
    // invalid value.
    const JVal* get(const char* key) const {
        // One shared sentinel, so a duplicate can be reported by pointer without allocating.
        static const JVal kInvalid;
        const JVal* found = nullptr;
        for (size_t i = 0; i < keys.size(); i++) {
            if (keys[i] != key) continue;
            // Returns at the second match, so three copies read the same as two.
            if (found) return &kInvalid;
            found = &values[i];
        }
        return found;
    }
};

// value() fails when depth exceeds this. The root is depth 0, so up to 17 levels of nested objects
// or arrays are accepted.
constexpr int kMaxDepth = 16;

// Recursive descent over p_[0..n_) with one cursor, pos_, which never passes n_. Each method
// consumes what it reads, and a false return means the document is malformed.
class Reader {
public:
    Reader(const char* p, size_t n) : p_(p), n_(n) {}

    // The input must be one value with only surrounding whitespace; any trailing text fails.
    bool document(JVal* out) {
        ws();
        if (!value(out, 0)) return false;
        ws();
        return pos_ == n_;
    }

private:
    void ws() {
        while (pos_ < n_ && (p_[pos_] == ' ' || p_[pos_] == '\t' || p_[pos_] == '\n' || p_[pos_] == '\r')) pos_++;
    }
    bool lit(const char* w) {
        const size_t k = std::strlen(w);
        // n_ - pos_ cannot underflow because pos_ never exceeds n_. Testing the remaining length
        // first keeps memcmp inside the buffer.
        if (n_ - pos_ < k || std::memcmp(p_ + pos_, w, k) != 0) return false;
        pos_ += k;
        return true;
    }
    static int hexv(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // A string: false only when it does not end (the document is broken);
    // `valid` false when it breaks one of the index's string rules.
    bool string(std::string* out, bool* valid) {
        *valid = true;
        out->clear();
        // Callers enter only with p_[pos_] == '"'.
        pos_++;  // opening quote
        while (pos_ < n_) {
            const unsigned char c = static_cast<unsigned char>(p_[pos_++]);
            if (c == '"') return true;
            // A raw control character makes the string invalid, but scanning goes on so the
            // closing quote is still found and the rest of the document stays readable. Bytes 0x80
            // and above pass through unchanged.
            if (c < 0x20) {
                *valid = false;
                continue;
            }
            if (c != '\\') {
                out->push_back(static_cast<char>(c));
                continue;
            }
            if (pos_ >= n_) return false;
            const char e = p_[pos_++];
            switch (e) {
                case '"': out->push_back('"'); break;
                case '\\': out->push_back('\\'); break;
                case '/': out->push_back('/'); break;
                case 'b': out->push_back('\b'); break;
                case 'f': out->push_back('\f'); break;
                case 'n': out->push_back('\n'); break;
                case 'r': out->push_back('\r'); break;
                case 't': out->push_back('\t'); break;
                case 'u': {
                    if (n_ - pos_ < 4) return false;
                    int v = 0;
                    bool hex = true;
                    for (int k = 0; k < 4; k++) {
                        const int h = hexv(p_[pos_ + k]);
                        if (h < 0) hex = false;
                        v = v * 16 + (h < 0 ? 0 : h);
                    }
                    pos_ += 4;
                    if (!hex || v < 0x01 || v > 0x7f) {
                        *valid = false;
                    } else {
                        out->push_back(static_cast<char>(v));
                    }
                    break;
                }
                // Any other escape letter marks the string invalid.
                default: *valid = false; break;
            }
        }
        // The input ended before the closing quote.
        return false;
    }

    // Follows the JSON number grammar: an optional '-', then 0 or a digit run without a leading
    // zero, then an optional fraction and exponent, each needing at least one digit. "01" reads
    // only "0", which leaves "1" for the caller to fail on.
    bool number(JVal* out) {
        const size_t start = pos_;
        // value() guarantees pos_ < n_ on entry.
        if (p_[pos_] == '-') pos_++;
        if (pos_ >= n_) return false;
        if (p_[pos_] == '0') {
            pos_++;
        } else if (p_[pos_] >= '1' && p_[pos_] <= '9') {
            while (pos_ < n_ && p_[pos_] >= '0' && p_[pos_] <= '9') pos_++;
        } else {
            return false;
        }
        bool integer = true;
        if (pos_ < n_ && p_[pos_] == '.') {
            integer = false;
            pos_++;
            const size_t d = pos_;
            while (pos_ < n_ && p_[pos_] >= '0' && p_[pos_] <= '9') pos_++;
            if (pos_ == d) return false;
        }
        if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
            integer = false;
            pos_++;
            if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) pos_++;
            const size_t d = pos_;
            while (pos_ < n_ && p_[pos_] >= '0' && p_[pos_] <= '9') pos_++;
            if (pos_ == d) return false;
        }
        out->kind = JVal::NUMBER;
        // Fractions and exponents stay NUMBER, so get_int refuses "1.0" and "1e3".
        if (!integer) return true;
        // Integer: must fit in 64 bits.
        bool neg = p_[start] == '-';
        uint64_t v = 0;
        for (size_t k = start + (neg ? 1 : 0); k < pos_; k++) {
            const uint64_t d = static_cast<uint64_t>(p_[k] - '0');
            // Stops before v * 10 + d could pass UINT64_MAX; such a number stays NUMBER.
            if (v > (UINT64_MAX - d) / 10) return true;  // stays a plain number
            v = v * 10 + d;
        }
        if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return true;
        // One more than INT64_MAX is allowed when negative. "-9223372036854775808" gives v = 2^63,
        // and 0 - v wraps to the same bits, which give INT64_MIN.
        if (neg && v > static_cast<uint64_t>(INT64_MAX) + 1) return true;
        out->kind = JVal::INTEGER;
        out->i = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
        return true;
    }

    // Dispatches on the first character. Every path either fills out and leaves pos_ past the
    // value, or returns false.
    bool value(JVal* out, int depth) {
        if (pos_ >= n_ || depth > kMaxDepth) return false;
        const char c = p_[pos_];
        if (c == '"') {
            bool valid = true;
            if (!string(&out->s, &valid)) return false;
            out->kind = valid ? JVal::STRING : JVal::INVALID;
            return true;
        }
        if (c == '{') {
            pos_++;
            out->kind = JVal::OBJECT;
            ws();
            if (pos_ < n_ && p_[pos_] == '}') {
                pos_++;
                return true;
            }
            for (;;) {
                ws();
                // Keys must be strings, so a trailing comma before '}' fails here.
                if (pos_ >= n_ || p_[pos_] != '"') return false;
                std::string key;
                bool key_ok = true;
                if (!string(&key, &key_ok)) return false;
                ws();
                if (pos_ >= n_ || p_[pos_] != ':') return false;
                pos_++;
                ws();
                JVal v;
                // Nested values are read at depth + 1, so the limit counts objects and arrays
                // alike.
                if (!value(&v, depth + 1)) return false;
                // A key with a forbidden escape names no member we look up.
                if (key_ok) {
                    out->keys.push_back(std::move(key));
                    out->values.push_back(std::move(v));
                }
                ws();
                if (pos_ < n_ && p_[pos_] == ',') {
                    pos_++;
                    continue;
                }
                if (pos_ < n_ && p_[pos_] == '}') {
                    pos_++;
                    return true;
                }
                return false;
            }
        }
        if (c == '[') {
            pos_++;
            // Arrays are checked for syntax, but their elements are dropped.
            out->kind = JVal::OTHER;
            ws();
            if (pos_ < n_ && p_[pos_] == ']') {
                pos_++;
                return true;
            }
            for (;;) {
                ws();
                JVal v;
                if (!value(&v, depth + 1)) return false;
                ws();
                if (pos_ < n_ && p_[pos_] == ',') {
                    pos_++;
                    continue;
                }
                if (pos_ < n_ && p_[pos_] == ']') {
                    pos_++;
                    return true;
                }
                return false;
            }
        }
        // A leading '-' or digit always goes to number(), which can still fail.
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        // Anything else must be one of the three literals, or the document fails.
        out->kind = JVal::OTHER;
        return lit("true") || lit("false") || lit("null");
    }

    const char* p_;
    size_t n_;
    size_t pos_ = 0;
};

// Any parse failure, or a root that is not an object, yields an empty object, so every lookup on
// it returns null.
JVal parse(const char* p, size_t n) {
    JVal v;
    Reader r(p, n);
    if (!r.document(&v) || v.kind != JVal::OBJECT) {
        JVal empty;
        empty.kind = JVal::OBJECT;
        return empty;
    }
    return v;
}

// Null for an absent, duplicated, invalid or non-string member, or for one longer than max bytes.
const JVal* get_string(const JVal& o, const char* key, size_t max) {
    const JVal* v = o.get(key);
    if (!v || v->kind != JVal::STRING || v->s.size() > max) return nullptr;
    return v;
}

// Only INTEGER members count; out is untouched on false.
bool get_int(const JVal& o, const char* key, int64_t* out) {
    const JVal* v = o.get(key);
    if (!v || v->kind != JVal::INTEGER) return false;
    *out = v->i;
    return true;
}

// Exactly 64 lower-case hex digits; capitals are refused.
bool lower_hex64(const JVal* v) {
    if (!v || v->kind != JVal::STRING || v->s.size() != 64) return false;
    for (char c : v->s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

int b64v(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with padding: 1 with the bytes.
bool b64_decode(const std::string& in, std::vector<uint8_t>* out) {
    out->clear();
    // The input must be non-empty and a whole number of four-character groups.
    if (in.empty() || in.size() % 4 != 0) return false;
    for (size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; k++) {
            const char c = in[i + k];
            if (c == '=') {
                // '=' is allowed only in the last group and only at positions 2 and 3; a data
                // character after one fails at the next check. For example, "QQ==" decodes to 0x41
                // and "QUI=" to 0x41 0x42.
                if (i + 4 != in.size() || k < 2) return false;
                pad++;
                v[k] = 0;
                continue;
            }
            if (pad) return false;
            v[k] = b64v(c);
            if (v[k] < 0) return false;
        }
        const uint32_t x = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        out->push_back(uint8_t(x >> 16));
        // Two pads keep one byte, one pad keeps two, and none keeps three.
        if (pad < 2) out->push_back(uint8_t(x >> 8));
        if (pad < 1) out->push_back(uint8_t(x));
    }
    return true;
}

// One-shot EVP verification, as Ed25519 requires: no digest is named and the whole message is
// passed at once. Both handles are freed on every path.
bool ed25519_verify(const uint8_t key[32], const uint8_t sig[64], const std::string& message) {
    EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32);
    if (!pk) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
              EVP_DigestVerify(ctx, sig, 64, reinterpret_cast<const uint8_t*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pk);
    return ok;
}

}  // namespace

// A 64-character text is tried as hex first. Otherwise it must be base64 of exactly 32 bytes,
// which is 44 characters with padding. A 64-character text that is not hex then fails the limit of
// 60.
int vt_fs_parse_pubkey(const char* text, uint8_t out[32]) {
    if (!text) return 0;
    const size_t n = std::strlen(text);
    if (n == 64 && idx_db_unhex(text, out, 32)) return 1;
    if (n == 0 || n > 60) return 0;
    std::vector<uint8_t> raw;
    if (!b64_decode(text, &raw) || raw.size() != 32) return 0;
    std::memcpy(out, raw.data(), 32);
    return 1;
}

// Checks run in a fixed order, and the first failure sets msg and returns 0 with out untouched;
// out is filled only at the end. The outer document supplies format, payload and sig. Everything
// else comes from the payload string, parsed as a document of its own.
int vt_fs_index_check(const char* text, size_t len, const char* coin, const char* pubkey, int64_t min_height,
                      int64_t interval, IndexRecord* out, char* msg, size_t size) {
    if (!text || !out || !coin) {
        put_msg(msg, size, "oom");
        return 0;
    }
    // A non-positive interval falls back to 10,000.
    if (interval <= 0) interval = 10000;
    const JVal doc = parse(text, len);
    const JVal* format = get_string(doc, "format", 63);
    if (!format || format->s != VT_INDEX_FORMAT) {
        put_msg(msg, size, "unknown index format");
        return 0;
    }
    const JVal* payload = get_string(doc, "payload", VT_PAYLOAD_MAX);
    if (!payload) {
        put_msg(msg, size, "payload must be a JSON string");
        return 0;
    }
    // With no pinned key (null or empty), the signature is not checked and sig may be absent.
    if (pubkey && *pubkey) {
        uint8_t key[32];
        if (!vt_fs_parse_pubkey(pubkey, key)) {
            put_msg(msg, size, "pinned snapshot pubkey is not 32 raw bytes (base64 or hex)");
            return 0;
        }
        const JVal* sig = get_string(doc, "sig", 127);
        if (!sig) {
            put_msg(msg, size, "index is unsigned but a pubkey is pinned");
            return 0;
        }
        // The signed message is the domain string followed by the payload as it reads after JSON
        // unescaping, not its escaped form in the document.
        const std::string message = std::string(VT_SNAP_SIGN_DOMAIN) + payload->s;
        if (message.size() > VT_SIGNED_MAX) {
            put_msg(msg, size, "payload too long");
            return 0;
        }
        std::vector<uint8_t> raw;
        // A 64-byte signature in padded base64 is 88 characters, inside the accepted 80..100.
        if (sig->s.size() < 80 || sig->s.size() > 100 || !b64_decode(sig->s, &raw) || raw.size() != 64 ||
            !ed25519_verify(key, raw.data(), message)) {
            put_msg(msg, size, "index signature does not verify under the pinned key");
            return 0;
        }
    }
    // Only the payload is covered by the signature; no other member of the outer document is read
    // beyond format, payload and sig.
    const JVal body = parse(payload->s.data(), payload->s.size());
    int64_t fv = 0;
    if (!get_int(body, "format_version", &fv) || fv != 1) {
        put_msg(msg, size, "payload format_version");
        return 0;
    }
    const JVal* chain = get_string(body, "chain", 127);
    if (!chain || chain->s != coin) {
        put_msg(msg, size, "payload chain %s != %s", chain ? vt_printable(chain->s).c_str() : "(missing)", coin);
        return 0;
    }
    int64_t height = 0;
    if (!get_int(body, "height", &height) || height < 1) {
        put_msg(msg, size, "payload height");
        return 0;
    }
    // Example with interval 10,000: height 250,000 passes and 250,001 fails.
    if (height % interval != 0) {
        put_msg(msg, size, "payload height %lld not a multiple of %d", static_cast<long long>(height),
                static_cast<int>(interval));
        return 0;
    }
    // A signed index below min_height still fails, so the caller's minimum cannot be undercut by
    // an older index.
    if (height < min_height) {
        put_msg(msg, size, "index height %lld below the minimum %lld (anti-rollback)", static_cast<long long>(height),
                static_cast<long long>(min_height));
        return 0;
    }
    const char* hex_fields[3] = {"tip", "state_digest", "state_ecmh"};
    char* dest[3] = {out->tip, out->state_digest, out->state_ecmh};
    const JVal* hexv[3];
    for (int k = 0; k < 3; k++) {
        hexv[k] = body.get(hex_fields[k]);
        if (!lower_hex64(hexv[k])) {
            put_msg(msg, size, "payload %s", hex_fields[k]);
            return 0;
        }
    }
    const JVal* files = body.get("files");
    const JVal* st = files && files->kind == JVal::OBJECT ? files->get("state.db") : nullptr;
    const JVal* mf = files && files->kind == JVal::OBJECT ? files->get("MANIFEST") : nullptr;
    const JVal* st_path = st && st->kind == JVal::OBJECT ? get_string(*st, "path", 127) : nullptr;
    const JVal* mf_path = mf && mf->kind == JVal::OBJECT ? get_string(*mf, "path", 127) : nullptr;
    const std::string h = std::to_string(height);
    // For height 250000 the paths must be exactly "250000/state.db" and "250000/MANIFEST", and
    // files must be an object holding both entries as objects.
    if (!st_path || st_path->s != h + "/state.db" || !mf_path || mf_path->s != h + "/MANIFEST") {
        put_msg(msg, size, "payload files");
        return 0;
    }
    // st cannot be null here because st_path was found in it. The digest and the size come only
    // from the state.db entry.
    const JVal* sha = st->get("sha256");
    if (!lower_hex64(sha)) {
        put_msg(msg, size, "payload files sha256");
        return 0;
    }
    int64_t fsize = 0;
    if (!get_int(*st, "size", &fsize) || fsize <= 0) {
        put_msg(msg, size, "payload files size");
        return 0;
    }
    out->height = height;
    out->size = fsize;
    // Copies the 64 digits plus the terminating NUL, so each destination must hold 65 bytes.
    std::memcpy(out->sha256, sha->s.c_str(), 65);
    for (int k = 0; k < 3; k++) std::memcpy(dest[k], hexv[k]->s.c_str(), 65);
    put_msg(msg, size, "index ok: height %lld", static_cast<long long>(height));
    return 1;
}
