// The diagnostic page the gateway answers with when it refuses a name or
// cannot reach its origin. It is self-contained (no external resources: the
// browser is talking to a name that did not work, so nothing else can be
// fetched), shows the records the owner published and the node's position on
// the chain, and never reflects any text without escaping it.
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "tls/gateway.h"

// Fixed explanation texts with external linkage. None carries markup, but the page escapes
// whatever explanation it is given and cuts it to kExplainCap bytes, so an edited text must stay
// under that size or its end is dropped.
const char GW_EXPLAIN_404[] =
    "Nothing is published for this name. Either it was never registered, its lease has lapsed, or its owner "
    "has not added any DNS records yet.";
// Points the reader at the verdict and its verify code, which gw_page_html prints from
// GwPage.verdict in the Diagnostics list. Non-ASCII punctuation is written as escaped UTF-8 bytes,
// which the escaper passes through unchanged.
const char GW_EXPLAIN_MISMATCH[] =
    "The server answered, but the certificate it presented is not the one this name's owner published. "
    "Access was refused. This is the protection working as intended \xe2\x80\x94 either someone is "
    "impersonating this name, or its operator rotated keys without publishing a matching TLSA record. "
    "Compare the pinned key with the one the origin actually presented in the verdict below; its verify "
    "code names the precise reason.";
const char GW_EXPLAIN_UNREACHABLE[] =
    "This name is registered and its records resolved, but nothing answered at the published address. The "
    "site is probably offline, or its A record is out of date. The verdict below carries the exact "
    "connection error.";
const char GW_EXPLAIN_TLS[] =
    "The origin was reachable, but the TLS connection to it failed before its identity could be checked "
    "against the published pin. The verify code in the verdict below names the reason.";

// This text and the next speak of trying again; the HTTP reply carries a Retry-After header only
// when the page's retry_after_s is positive, and the page's head holds no refresh tag.
const char GW_EXPLAIN_LOADING[] =
    "This node keeps only the names its browser asks for, and it is fetching this name's records from its "
    "peers right now. They did not arrive within the wait; the page will try again in a moment.";
const char GW_EXPLAIN_FETCH_FAILED[] =
    "This node keeps only the names its browser asks for, and fetching this name's records from its peers "
    "failed: no peer gave an answer that checks out against the name's owner on the chain. It will try "
    "again shortly.";

namespace {

// Field buffers (bytes including the terminator).
constexpr size_t kNameCap = 512;
constexpr size_t kAddrCap = 256;
constexpr size_t kVerdictCap = 640;
constexpr size_t kTitleCap = 160;
constexpr size_t kExplainCap = 1024;
// Unlike the caps above, this counts digest bytes rather than output bytes: at most 79 bytes are
// shown, as 158 hex digits, and the rest are left out.
constexpr size_t kDigestMax = 79;

// The page is split around its title: gw_page_html writes the status code and escaped title
// between kHead1 and kHead2. The whole style sheet is inline, so the page needs no second request.
const char kHead1[] =
    "<!doctype html><html lang=en><head><meta charset=utf-8>"
    "<meta name=viewport content='width=device-width,initial-scale=1'>"
    "<meta name=color-scheme content='light dark'><title>";
const char kHead2[] =
    "</title><style>"
    ":root{--bg:#f6f7f9;--fg:#1c2230;--card:#fff;--mute:#667085;--line:#e4e7ec;--bad:#b42318;"
    "--badbg:#fee4e2;--ok:#067647;--okbg:#dcfae6;--warn:#b54708;--warnbg:#fef0c7;--accent:#3e4ccf}"
    "@media (prefers-color-scheme:dark){:root{--bg:#0e1117;--fg:#e6e8ee;--card:#161b24;--mute:#98a2b3;"
    "--line:#283040;--bad:#fda29b;--badbg:#3b1613;--ok:#75e0a7;--okbg:#0f2e20;--warn:#fec84b;"
    "--warnbg:#3a2a0c;--accent:#8b96ff}}"
    "*{box-sizing:border-box}body{margin:0;background:var(--bg);color:var(--fg);"
    "font:15px/1.5 system-ui,-apple-system,'Segoe UI',Roboto,sans-serif}"
    ".wrap{max-width:720px;margin:48px auto;padding:0 20px}"
    ".brand{display:flex;align-items:center;gap:12px;margin-bottom:28px}"
    ".brand b{display:block;font-size:18px}.brand small{color:var(--mute)}"
    ".card{background:var(--card);border:1px solid var(--line);border-radius:14px;padding:24px 26px}"
    ".badge{display:inline-block;font:600 12px/1 ui-monospace,monospace;letter-spacing:.06em;"
    "color:var(--bad);background:var(--badbg);border-radius:999px;padding:6px 10px}"
    ".req{color:var(--mute);margin:16px 0 2px}.host{font:600 17px ui-monospace,monospace;"
    "word-break:break-all}h1{font-size:24px;margin:10px 0 16px}"
    ".sync{display:flex;gap:10px;align-items:center;border-radius:10px;padding:10px 12px;"
    "background:var(--okbg);color:var(--ok);margin:12px 0}"
    ".sync.behind{background:var(--warnbg);color:var(--warn)}"
    ".pill{font:700 11px/1 ui-monospace,monospace;letter-spacing:.08em;border:1px solid currentColor;"
    "border-radius:999px;padding:4px 8px}.nums{font-size:14px}"
    ".note{color:var(--mute);font-size:14px}details{margin-top:18px}summary{cursor:pointer;font-weight:600}"
    "dl{display:grid;grid-template-columns:max-content 1fr;gap:6px 16px;margin:14px 0}"
    "dt{color:var(--mute)}dd{margin:0;font-family:ui-monospace,monospace;font-size:13px;"
    "word-break:break-all}footer{color:var(--mute);font-size:12px;margin-top:22px;text-align:center}"
    "</style></head><body><div class=wrap><div class=brand>"
    "<svg width=40 height=40 viewBox='0 0 40 40' aria-hidden=true>"
    "<circle cx=20 cy=20 r=19 fill='none' stroke='currentColor' stroke-width=2 opacity=.35/>"
    "<circle cx=20 cy=20 r=12 fill='none' stroke='#3e4ccf' stroke-width=4/>"
    "<circle cx=29 cy=11 r=4 fill='#3e4ccf'/></svg>"
    "<div><b>Orbalt</b><small>powered by Tobrik</small></div></div><div class=card>";

// Escapes in and appends it to out, taking at most cap - 1 bytes of escaped output.
void append_escaped(std::string& out, const char* in, size_t cap) { out += gw_html_escape(in, cap); }

// Formats a single integer with a printf pattern that must hold exactly one %lld; output longer
// than 63 bytes is cut by snprintf.
std::string fmt_int(const char* f, long long v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

}  // namespace

// Escapes NUL-terminated text for HTML bodies and quoted attributes, stopping once the result
// would pass cap - 1 bytes. A replacement is dropped whole rather than split, so an entity is
// never cut: with cap 5 and "a&b", 'a' fits but "&amp;" would make 6 bytes, so the result is "a".
// Null input or a cap of 0 gives an empty string.
std::string gw_html_escape(const char* in, size_t cap) {
    std::string out;
    if (in == nullptr || cap == 0) return out;
    const size_t room = cap - 1;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; p++) {
        const char* rep = nullptr;
        char one[2] = {0, 0};
        switch (*p) {
            case '"': rep = "&quot;"; break;
            case '&': rep = "&amp;"; break;
            case '\'': rep = "&#39;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            default:
                // Control bytes and DEL become spaces, which also keeps CR and LF out of header
                // text built from this result; bytes of 128 and above pass through, so UTF-8
                // survives.
                one[0] = (*p < 32 || *p == 127) ? ' ' : static_cast<char>(*p);
                rep = one;
        }
        const size_t n = std::strlen(rep);
        if (out.size() + n > room) break;
        out += rep;
    }
    return out;
}

// Groups decimal digits in threes, writing a comma before each position whose remaining digit
// count is a multiple of three: 1234567 gets commas before the 2 and the 5, giving "1,234,567".
// Negative values are shown as 0.
std::string gw_commas(int64_t v) {
    if (v < 0) v = 0;
    const std::string digits = std::to_string(v);
    std::string out;
    const size_t n = digits.size();
    for (size_t i = 0; i < n; i++) {
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Builds the whole error page for pg. Every caller-supplied text is escaped and capped by its
// field's limit, and a null title, explanation or verdict shows as empty.
std::string gw_page_html(const GwPage& pg) {
    const std::string title = gw_html_escape(pg.title ? pg.title : "", kTitleCap);
    const std::string name = pg.name ? gw_html_escape(pg.name, kNameCap) : std::string("(none sent)");
    std::string h;
    h.reserve(8192);
    h += kHead1;
    h += fmt_int("%lld ", pg.status);
    h += title;
    h += kHead2;
    h += fmt_int("<span class=badge>ERROR %lld</span>", pg.status);
    h += "<div class=req>Requested name</div><div class=host>";
    h += name;
    h += "</div><h1>";
    h += title;
    h += "</h1>";

    // One of four banners: a height of 0 means the chain was never downloaded; a tip of 0 or less
    // is unknown, so only the height is shown; a height at or past the tip is at the tip;
    // otherwise the node is catching up, e.g. 900 against 1,000.
    const bool not_synced = pg.height == 0;
    const bool behind = !not_synced && pg.network > 0 && pg.height < pg.network;
    if (not_synced) {
        h += "<div class='sync behind'><span class=pill>NOT SYNCED</span><span class=nums>this node has not "
             "downloaded the chain yet</span></div>";
    } else if (pg.network <= 0) {
        h += "<div class=sync><span class=pill>CHAIN</span><span class=nums>this node <b>" +
             gw_commas(pg.height) + "</b></span></div>";
    } else if (pg.height >= pg.network) {
        h += "<div class=sync><span class=pill>AT TIP</span><span class=nums>block <b>" + gw_commas(pg.height) +
             "</b></span></div>";
    } else {
        h += "<div class='sync behind'><span class=pill>CATCHING UP</span><span class=nums>this node <b>" +
             gw_commas(pg.height) + "</b> \xc2\xb7 network <b>" + gw_commas(pg.network) + "</b></span></div>";
    }
    // Only a 404 while not synced or behind gets this note, since a name registered above this
    // node's height cannot be found yet.
    if (pg.status == 404 && (not_synced || behind))
        h += "<p class=note>Names registered after this node&#39;s current height will not resolve here until "
             "catch-up finishes. If the name is older than that, it is not published.</p>";

    h += "<details open><summary>Diagnostics</summary><p>";
    append_escaped(h, pg.explanation ? pg.explanation : "", kExplainCap);
    h += "</p><dl><dt>name (SNI)</dt><dd>";
    h += name;
    h += "</dd><dt>published origin (A record)</dt><dd>";
    if (pg.origin_addr && pg.origin_addr[0]) {
        append_escaped(h, pg.origin_addr, kAddrCap);
        h += fmt_int(":%lld", pg.origin_port);
    } else {
        h += "none published";
    }
    h += "</dd><dt>published TLSA (pinned key)</dt><dd>";
    if (pg.has_tlsa) {
        char b[48];
        std::snprintf(b, sizeof b, "%u %u %u ", pg.usage, pg.selector, pg.mtype);
        h += b;
        // A null digest pointer or a zero length prints "(empty)" instead of hex.
        if (pg.digest && pg.digest_len > 0)
            h += ossl_hex(pg.digest, pg.digest_len < kDigestMax ? pg.digest_len : kDigestMax);
        else
            h += "(empty)";
    } else {
        h += "none published";
    }
    h += "</dd><dt>this node</dt><dd>";
    h += pg.height > 0 ? "block " + gw_commas(pg.height) : std::string("\xe2\x80\x94");
    h += "</dd><dt>network tip</dt><dd>";
    h += pg.network > 0 ? gw_commas(pg.network) : std::string("unknown");
    h += "</dd><dt>ZELL verdict</dt><dd>";
    append_escaped(h, pg.verdict ? pg.verdict : "", kVerdictCap);
    h += "</dd></dl><p class=note>These records are signed by the name&#39;s owner, not supplied by the server "
         "that answered. The proxy refuses to relay any byte from an origin whose key does not match the "
         "published pin.</p></details></div><footer>orbalt-tls 0.2.3</footer></div></body></html>\n";
    // Caps the page at GW_PAGE_MAX bytes; gw_page_response measures the body after this cap, so
    // its Content-Length matches what is sent.
    if (h.size() > GW_PAGE_MAX) h.resize(GW_PAGE_MAX);
    return h;
}

// Prefixes the page with an HTTP/1.0 header; Connection: close tells the browser that no further
// request is served on this connection.
std::string gw_page_response(const GwPage& pg) {
    const std::string body = gw_page_html(pg);
    // The reason phrase is one of the gateway's own titles; control bytes are
    // still kept out of the header.
    std::string reason = gw_html_escape(pg.title ? pg.title : "", kTitleCap);
    char retry[48] = "";
    // Retry-After appears only for a positive retry_after_s; otherwise the empty string fills its
    // %s slot.
    if (pg.retry_after_s > 0) std::snprintf(retry, sizeof retry, "Retry-After: %d\r\n", pg.retry_after_s);
    char head[560];
    // The buffer holds the fixed header text, a reason of at most 159 escaped bytes and the retry
    // line; snprintf cuts rather than overflows.
    std::snprintf(head, sizeof head,
                  "HTTP/1.0 %d %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n"
                  "%sCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
                  pg.status, reason.c_str(), static_cast<int>(body.size()), retry);
    return head + body;
}

// Sends the error response over ssl and then drains the browser's input; with no SSL object it
// does nothing. It neither closes fd nor frees ssl, leaving both to the caller.
void serve_error(SSL* ssl, int fd, const GwPage& page) {
    if (ssl == nullptr) return;
    const std::string resp = gw_page_response(page);
    size_t off = 0;
    // SSL_write may accept only part of the buffer, so the loop resumes from the offset until
    // every byte is taken; a failed write clears the error stack and returns without draining.
    while (off < resp.size()) {
        const int n = SSL_write(ssl, resp.data() + off, static_cast<int>(resp.size() - off));
        if (n <= 0) {
            ossl_clear_errors();
            return;
        }
        off += static_cast<size_t>(n);
    }
    // After the reply, unread request bytes are read and discarded under a 250 ms receive timeout
    // set on fd: closing a TCP socket with unread input makes the kernel send a reset, which can
    // discard the page before the browser reads it.
    timeval tv{0, 250 * 1000};
    hvnet_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char sink[4096];
    size_t drained = 0;
    // Draining stops after 64 KiB, at end of stream, on an error, or when a read times out.
    while (drained < 64 * 1024) {
        const int n = SSL_read(ssl, sink, sizeof sink);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
    ossl_clear_errors();
}
