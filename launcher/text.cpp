// The launcher's options and the texts it reads and writes: ready and status
// lines, the progress display, the proxy script and Chromium's command line.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "platform/app_instance.h"
#include "platform/version.h"

namespace {

// Printed in full after every parse failure (behind the reason) and on its own for help.
const char kUsage[] =
    "usage: vantor --data <dir> [--coin tbk|doge|both] [--seeds host[:port],... | --seeds <coin>=host[:port],...]\n"
    "              [--browser <chromium>] [--node <vantor-node>] [--ephemeral-ports]\n"
    "              [--headless] [--screenshot <url> <file.png>] [--sync-wait <seconds>]\n"
    "              [--allow-root-browser] [<url>]\n"
    "       vantor --help | --version\n"
    "\n"
    "  --data DIR          everything lives here: the nodes' files (<dir>/<coin>/), the browser\n"
    "                      profile and its certificate store (<dir>/browser/), the node logs\n"
    "  --coin C            tbk (names under .tobr, the default), doge (.doge) or both\n"
    "  --seeds LIST        peers the nodes follow; <coin>=LIST gives one coin's list\n"
    "  --browser PATH      the Chromium to run (default: chromium from the PATH)\n"
    "  --node PATH         the vantor-node to run (default: the one beside vantor)\n"
    "  --ephemeral-ports   let the nodes pick free loopback ports (when others hold the fixed ones)\n"
    "  --headless          run the browser without a window\n"
    "  --screenshot U F    load U once the namespace is synced, save a picture in F, then stop\n"
    "  --sync-wait S       longest wait for the namespace before the screenshot (default 120)\n"
    "  --allow-root-browser  run Chromium as root, which it does only without its sandbox\n"
    "                      (for a browser confined by other means, such as a container)\n"
    "\n"
    "The browser gets its own profile in the data directory; your own profile and the\n"
    "system's trust store are never changed. Ctrl-C stops browser and nodes.\n";

// Only the two single coins pass; "both" is expanded by the caller before this test.
bool coin_known(const std::string& c) { return c == "tbk" || c == "doge"; }

// "key":"text" in a JSON line (no escapes are expected in the fields read).
bool json_str(const std::string& line, const char* key, std::string* out) {
    // Finds the first "key":" with no space after the colon; the value runs to the next double
    // quote, so {"event":"ready","coin":"tbk"} with key coin yields tbk.
    const std::string k = std::string("\"") + key + "\":\"";
    const size_t p = line.find(k);
    if (p == std::string::npos) return false;
    const size_t b = p + k.size();
    const size_t e = line.find('"', b);
    if (e == std::string::npos) return false;
    *out = line.substr(b, e - b);
    return true;
}

// "key":<number or bare word>; the text of the value.
bool json_raw(const std::string& line, const char* key, std::string* out) {
    // The value runs up to the next comma or closing brace, so "height":42, yields 42 and
    // "sync_pct":12.5} yields 12.5; an empty value is refused, and a quoted value would come back
    // with its quotes.
    const std::string k = std::string("\"") + key + "\":";
    const size_t p = line.find(k);
    if (p == std::string::npos) return false;
    const size_t b = p + k.size();
    size_t e = b;
    while (e < line.size() && line[e] != ',' && line[e] != '}') e++;
    if (e == b) return false;
    *out = line.substr(b, e - b);
    return true;
}

// Succeeds only when strtoll consumes the whole raw text: "42" passes, while "12.5", "42 " or
// "true" fail.
bool json_ll(const std::string& line, const char* key, long long* v) {
    std::string t;
    if (!json_raw(line, key, &t)) return false;
    char* end = nullptr;
    *v = std::strtoll(t.c_str(), &end, 10);
    return end && *end == 0;
}

// The long long is narrowed by a plain cast; no range is checked here.
bool json_int(const std::string& line, const char* key, int* v) {
    long long x = 0;
    if (!json_ll(line, key, &x)) return false;
    *v = static_cast<int>(x);
    return true;
}

// One decimal place, e.g. 12.345 becomes "12.3".
std::string fixed1(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    return b;
}

// EVP_EncodeBlock writes 4 characters per started 3 bytes plus a terminating NUL, hence the +1;
// the string is then cut to the returned length, e.g. 5 bytes get a 9-byte buffer and come back as
// 8 characters.
std::string base64(const std::string& in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

// Returns 0 to go on, 1 after printing help or the version to out, and 2 after printing the reason
// and usage to err; options are read in order, so a repeated option overrides the earlier one.
int launcher_parse(int argc, char** argv, LauncherOptions* o, FILE* out, FILE* err) {
    auto fail = [err](const std::string& why) {
        std::fprintf(err, "vantor: %s\n%s", why.c_str(), kUsage);
        return 2;
    };
    bool coin_given = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Consumes the next argument by advancing i; a missing or empty next argument is refused,
        // but one starting with '-' is taken as the value.
        auto value = [&](std::string* v) {
            if (i + 1 >= argc || argv[i + 1][0] == 0) return false;
            *v = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help" || a == "help") {
            std::fputs(kUsage, out);
            return 1;
        } else if (a == "-V" || a == "--version") {
            std::fputs("vantor " VANTOR_VERSION "\n", out);
            return 1;
        } else if (a == "--data") {
            if (!value(&o->data)) return fail("--data needs a directory");
        } else if (a == "--coin" || a == "--only") {
            if (!value(&v)) return fail("--coin needs tbk, doge or both");
            if (v == "both") {
                o->coins = {"tbk", "doge"};
            } else if (coin_known(v)) {
                o->coins = {v};
            } else {
                return fail("--coin must be tbk, doge or both (got \"" + v + "\")");
            }
            coin_given = true;
        } else if (a == "--seeds") {
            if (!value(&v)) return fail("--seeds needs host[:port],...");
            // rfind at position 0 is a prefix test: "tbk=a:1" sets only seeds_tbk to "a:1", and a
            // list without a coin prefix goes to the shared seeds.
            if (v.rfind("tbk=", 0) == 0) {
                o->seeds_tbk = v.substr(4);
            } else if (v.rfind("doge=", 0) == 0) {
                o->seeds_doge = v.substr(5);
            } else {
                o->seeds = v;
            }
        } else if (a == "--browser") {
            if (!value(&o->browser)) return fail("--browser needs the path of a Chromium");
        } else if (a == "--node") {
            if (!value(&o->node)) return fail("--node needs the path of vantor-node");
        } else if (a == "--headless") {
            o->headless = true;
        } else if (a == "--ephemeral-ports") {
            o->ephemeral_ports = true;
        } else if (a == "--allow-root-browser") {
            o->allow_root_browser = true;
        } else if (a == "--screenshot") {
            // Both values are taken in order; a URL without a file fails after shot_url has
            // already been set.
            if (!value(&o->shot_url) || !value(&o->shot_file)) return fail("--screenshot needs a URL and a file");
        } else if (a == "--sync-wait") {
            if (!value(&v)) return fail("--sync-wait needs seconds");
            char* end = nullptr;
            // The end check rejects trailing text such as "120s"; an empty value never gets here.
            const long s = std::strtol(v.c_str(), &end, 10);
            if (!end || *end || s < 0 || s > 86400) return fail("--sync-wait must be 0..86400 seconds");
            o->sync_wait_s = static_cast<int>(s);
        } else if (!a.empty() && a[0] != '-' && i == argc - 1) {
            o->open_url = a;
        } else {
            return fail("unknown option \"" + a + "\"");
        }
    }
    // Applied after the loop so that a --coin anywhere on the line wins over the default.
    if (!coin_given) o->coins = {"tbk"};
    if (o->data.empty()) return fail("--data is required (the launcher never uses your home directory)");
    // Both would compete for the browser's last, positional argument.
    if (!o->shot_url.empty() && !o->open_url.empty()) return fail("give either --screenshot or a page to open");
    return 0;
}

// All five fields must be present; the ports are not range-checked until launcher_pac_url.
bool launcher_parse_ready(const std::string& line, NodeReady* r) {
    std::string ev;
    if (!json_str(line, "event", &ev) || ev != "ready") return false;
    return json_str(line, "coin", &r->coin) && json_str(line, "tld", &r->tld) && json_int(line, "dns", &r->dns) &&
           json_int(line, "proxy", &r->proxy) && json_int(line, "pac", &r->pac);
}

bool launcher_parse_status(const std::string& line, NodeProgress* p) {
    std::string ev, synced, pct;
    if (!json_str(line, "event", &ev) || ev != "status") return false;
    // These fields are required; the rest below are optional and leave their target unchanged when
    // absent.
    if (!json_str(line, "coin", &p->coin) || !json_str(line, "state", &p->state) ||
        !json_ll(line, "height", &p->height) || !json_raw(line, "namespace_synced", &synced) ||
        !json_raw(line, "sync_pct", &pct))
        return false;
    // Only the exact word true counts; any other raw text, including "1", means not synced.
    p->ns_synced = synced == "true";
    // No error check: text strtod cannot read gives 0.
    p->pct = std::strtod(pct.c_str(), nullptr);
    // Optional: without the field, p->basis keeps whatever it held before.
    json_str(line, "namespace_sync_basis", &p->basis);
    // Missing heights count as 0 and the larger one is shown, e.g. peer 900 and best 950 give 950.
    long long peer = 0, best = 0;
    json_ll(line, "peer_height", &peer);
    json_ll(line, "best_known_height", &best);
    p->best = peer > best ? peer : best;
    json_int(line, "peers_in", &p->peers_in);
    json_int(line, "peers_out", &p->peers_out);
    return true;
}

// Nodes are joined with "  |  "; a syncing tbk node at height 100 of 200 and 50% starts "tbk:
// syncing 100/200 (50.0%)", followed by the namespace and peer parts.
std::string launcher_progress_text(const std::vector<NodeProgress>& nodes) {
    std::string out;
    for (const NodeProgress& n : nodes) {
        if (!out.empty()) out += "  |  ";
        out += n.coin + ": ";
        if (n.state == "syncing") {
            out += "syncing " + std::to_string(n.height) + "/" + std::to_string(n.best) + " (" + fixed1(n.pct) + "%)";
        } else if (n.state == "ready") {
            out += "chain at height " + std::to_string(n.height);
        } else if (n.state == "connecting") {
            out += "looking for peers (height " + std::to_string(n.height) + ")";
        } else {
            // An unrecognised state is printed as given, with its height.
            out += n.state + " (height " + std::to_string(n.height) + ")";
        }
        out += " \xC2\xB7 namespace ";
        if (n.ns_synced)
            out += n.basis == "offline" ? "synced (offline: no peer to compare with)" : "synced";
        else
            out += "not synced yet";
        out += " \xC2\xB7 peers " + std::to_string(n.peers_in) + " in, " + std::to_string(n.peers_out) + " out";
    }
    return out;
}

// Returns a data: URL holding a PAC script, or "" with the reason in why; every node must have
// both ports in 1..65535 and a domain of lowercase letters, digits and hyphens only, because the
// domain is spliced unescaped into the script text.
std::string launcher_pac_url(const std::vector<NodeReady>& nodes, bool combined, std::string* why) {
    if (nodes.empty()) {
        *why = "no node";
        return "";
    }
    // When both ports are out of range, the message names the PAC port.
    for (const NodeReady& n : nodes)
        if (n.pac <= 0 || n.pac > 65535 || n.proxy <= 0 || n.proxy > 65535) {
            *why = "the " + n.coin + " node's " + (n.pac <= 0 || n.pac > 65535 ? "PAC front door" : "gateway") +
                   " is not up (port " + std::to_string(n.pac <= 0 || n.pac > 65535 ? n.pac : n.proxy) +
                   "): another program may hold its port";
            return "";
        }
    for (const NodeReady& n : nodes)
        if (n.tld.empty() || n.tld.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) {
            *why = "the " + n.coin + " node named an unusable domain";
            return "";
        }
    // Only a combined launch of more than one node routes every domain through the tbk node's PAC
    // port; with no tbk node, door stays null and each node keeps its own.
    const NodeReady* door = nullptr;  // one front door for every domain
    if (combined && nodes.size() > 1)
        for (const NodeReady& n : nodes)
            if (n.coin == "tbk") door = &n;
    std::string script = "function FindProxyForURL(url, host) {\n";
    for (const NodeReady& n : nodes)
        script += "  if (dnsDomainIs(host, \"." + n.tld + "\"))\n    return \"PROXY 127.0.0.1:" +
                  std::to_string((door ? *door : n).pac) + "\";\n";
    script += "  return \"DIRECT\";\n}\n";
    return "data:application/x-ns-proxy-autoconfig;base64," + base64(script);
}

// The profile and PAC switches always come first; the sandbox and headless switches follow; the
// page to load, if any, is always the last argument.
std::vector<std::string> launcher_browser_args(const LauncherOptions& o, const std::string& profile_dir,
                                               const std::string& pac_url, bool as_root) {
    std::vector<std::string> a = {"--user-data-dir=" + profile_dir, "--proxy-pac-url=" + pac_url, "--no-first-run",
                                  "--no-default-browser-check"};
    // Chromium refuses to run as root with its sandbox; the caller lets it
    // run so only when told to (--allow-root-browser).
    if (as_root) a.push_back("--no-sandbox");
    // A screenshot forces headless mode even without --headless.
    if (o.headless || !o.shot_url.empty()) {
        a.insert(a.end(), {"--headless", "--disable-gpu", "--disable-dev-shm-usage"});
    }
    if (!o.shot_url.empty()) {
        // The screenshot page is rendered in a fixed 1280x1000 window without scrollbars and
        // written to shot_file.
        a.insert(a.end(), {"--hide-scrollbars", "--window-size=1280,1000", "--screenshot=" + o.shot_file, o.shot_url});
    } else if (!o.open_url.empty()) {
        a.push_back(o.open_url);
    }
    return a;
}

// Built as net + "-root-" + tld + ".crt" from the app instance row; an unknown coin gives "".
std::string launcher_root_cert_name(const std::string& coin) {
    const AppInstance* row = app_instance_by_coin(coin.c_str());
    if (!row) return "";
    return std::string(row->net) + "-root-" + row->tld + ".crt";
}

// Printable ASCII passes unchanged; every other byte that does not start an acceptable UTF-8
// sequence becomes a lowercase \xNN, e.g. a newline becomes \x0a.
std::string launcher_escape(const std::string& text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    auto hex = [&out](unsigned char c) {
        char b[5];
        std::snprintf(b, sizeof b, "\\x%02x", c);
        out += b;
    };
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            i++;
            continue;
        }
        // A whole UTF-8 sequence of a printable code point passes.
        size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        // Bytes F5 and above match the 3-byte test above and are reset to invalid here.
        if (c >= 0xf5) len = 0;
        uint32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
        // A sequence cut off by the end of the text fails.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; k++) {
            ok = (p[i + k] & 0xc0) == 0x80;
            cp = cp << 6 | (p[i + k] & 0x3f);
        }
        if (ok) {
            // Rejects overlong forms (below min), the C1 controls below A0, surrogates, values
            // past 10FFFF, and U+2028/U+2029; e.g. C3 A9 (U+00E9) passes, while C2 85 fails and is
            // escaped byte by byte as \xc2 then \x85.
            const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
            ok = cp >= min && cp >= 0xa0 && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff) && cp != 0x2028 &&
                 cp != 0x2029;
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            hex(c);
            // Only the lead byte is consumed, so the following bytes are judged again on their
            // own.
            i++;
        }
    }
    return out;
}

// Creates the directory if it is missing, then requires a real directory (or a symlink owned by
// the effective uid that leads to one) owned by the effective uid and writable by neither group
// nor others.
bool launcher_private_dir(const std::string& dir, std::string* why) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *why = "cannot examine " + dir + ": " + std::strerror(errno);
            return false;
        }
        // Each prefix of the parent is created with 0755 and its failure ignored; "/a/b/c" gives
        // parent "/a/b", creating "/a" then "/a/b". A path directly under "/" skips this.
        const size_t slash = dir.find_last_of('/');
        if (slash != std::string::npos && slash > 0) {
            // Parents as usual; the directory itself is private from birth.
            std::string parent = dir.substr(0, slash);
            for (size_t at = 1; at <= parent.size(); at++)
                if (at == parent.size() || parent[at] == '/') ::mkdir(parent.substr(0, at).c_str(), 0755);
        }
        // EEXIST is tolerated because the directory may appear between the lstat and the mkdir; it
        // is then examined like any existing one.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = "cannot create " + dir + ": " + std::strerror(errno);
            return false;
        }
        if (::lstat(dir.c_str(), &st) != 0) {
            *why = "cannot examine " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    // The link's own owner is checked first, then stat follows it so the checks below apply to the
    // target.
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != ::geteuid()) {
            *why = dir + " is a symbolic link that belongs to uid " + std::to_string(st.st_uid) + ", not to you";
            return false;
        }
        if (::stat(dir.c_str(), &st) != 0) {
            *why = "cannot examine " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = dir + " is not a directory";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *why = dir + " belongs to uid " + std::to_string(st.st_uid) +
               ", not to you: another user could change the files the browser trusts";
        return false;
    }
    // Only write bits matter: an existing 0755 directory passes, while 0775 fails with "mode 775"
    // in the message.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        *why = dir + " is writable by other users (mode " + mode + "); chmod go-w it or choose another directory";
        return false;
    }
    return true;
}

// Accepts only one PEM certificate with exactly one critical name-constraints extension whose
// permitted subtrees are all the DNS name tld or .tld, and whose excluded subtrees cover every
// IPv4 and every IPv6 address.
bool launcher_root_is_constrained(const std::string& pem, const std::string& tld, std::string* why) {
    size_t begins = 0;
    // Counts BEGIN markers, searching again from one past each hit, so a second block is caught
    // even though only the first would be parsed.
    for (size_t at = pem.find("-----BEGIN"); at != std::string::npos; at = pem.find("-----BEGIN", at + 1)) begins++;
    if (begins != 1) {
        *why = "the file must hold exactly one PEM certificate";
        return false;
    }
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!cert) {
        *why = "not a PEM certificate";
        return false;
    }
    bool ok = false;
    // at indexes the first such extension; searching again from at finds a second one.
    const int at = X509_get_ext_by_NID(cert, NID_name_constraints, -1);
    auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, nullptr, nullptr));
    if (at < 0 || !nc) {
        *why = "it has no name constraints: as a trusted root it could vouch for any site";
    } else if (X509_get_ext_by_NID(cert, NID_name_constraints, at) >= 0) {
        *why = "it has more than one name-constraints extension";
    } else if (!X509_EXTENSION_get_critical(X509_get_ext(cert, at))) {
        *why = "its name constraints are not marked critical";
    } else {
        // An extension with no permitted subtrees is refused.
        ok = sk_GENERAL_SUBTREE_num(nc->permittedSubtrees) > 0;
        if (!ok) *why = "its name constraints permit no names";
        for (int i = 0; ok && i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); i++) {
            const GENERAL_SUBTREE* t = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i);
            const ASN1_IA5STRING* dns = t->base->type == GEN_DNS ? t->base->d.dNSName : nullptr;
            const std::string name = dns ? std::string(reinterpret_cast<const char*>(dns->data), dns->length) : "";
            // Any non-DNS subtree or one with minimum or maximum set fails; the name comparison is
            // exact, so case differences fail too.
            if (!dns || t->minimum || t->maximum || (name != tld && name != "." + tld)) {
                *why = "its name constraints permit more than ." + tld;
                ok = false;
            }
        }
        bool v4 = false, v6 = false;
        for (int i = 0; ok && i < sk_GENERAL_SUBTREE_num(nc->excludedSubtrees); i++) {
            const GENERAL_SUBTREE* t = sk_GENERAL_SUBTREE_value(nc->excludedSubtrees, i);
            if (t->base->type != GEN_IPADD) continue;
            const ASN1_OCTET_STRING* ip = t->base->d.iPAddress;
            bool zero = true;
            for (int k = 0; k < ip->length; k++) zero = zero && ip->data[k] == 0;
            v4 = v4 || (zero && ip->length == 8);
            v6 = v6 || (zero && ip->length == 32);
        }
        if (ok && !(v4 && v6)) {
            *why = "its name constraints do not exclude every IPv4 and IPv6 address";
            ok = false;
        }
    }
    // Both frees run on every path after a parse; OpenSSL's free functions accept null.
    NAME_CONSTRAINTS_free(nc);
    X509_free(cert);
    return ok;
}
