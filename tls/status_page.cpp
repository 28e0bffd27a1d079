/*
 * Renders the node's read-only status views: an HTML dashboard, a metrics text listing and a page
 * for one name, plus the HTTP header that wraps the HTML. head opens every HTML page with one
 * inline style block, and status_page_csp admits styles only by that block's SHA-256, so the
 * policy sent by status_html_reply allows exactly that style and blocks scripts, images and
 * framing. Free text from the sample, source or name record is escaped through esc, metric label
 * values through label_value, and numbers go through status_fmt and gw_commas. The dashboard
 * charts the StatusPoint history, drawing gauges directly and turning cumulative counters into
 * per-second rates first.
 */
#include "tls/status_page.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dns/dns_codec.h"
#include "tls/gateway.h"

namespace {

// Escapes any text for HTML, whatever its length; NUL bytes become spaces.
std::string esc(const std::string& s) {
    // gw_html_escape stops at the first NUL and at its cap, so NULs become spaces first and the
    // cap allows six bytes per input byte plus one, enough even if every byte becomes the six-byte
    // &quot;: "<a>" gets cap 19 and yields the nine bytes "&lt;a&gt;" in full.
    std::string clean(s);
    std::replace(clean.begin(), clean.end(), '\0', ' ');
    return gw_html_escape(clean.c_str(), clean.size() * 6 + 1);
}

// Names for the 16 values of the four-bit DNS response code, indexed by code the same way as
// NodeSample's dns_rcode counters; the last four carry generic names.
const char* const kRcodeNames[16] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",   "REFUSED",
                                     "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE",  "DSOTYPENI",
                                     "RCODE12",  "RCODE13", "RCODE14",  "RCODE15"};

// Label values: backslash, double quote and newline escaped.
std::string label_value(const char* v) {
    // Requires a non-null v. Escapes what a quoted label value in the metrics text format may not
    // hold, so a coin named a"b is written as a\"b; every other byte is copied as is.
    std::string out;
    for (const char* p = v; *p; p++) {
        if (*p == '\\' || *p == '"') {
            out += '\\';
            out += *p;
        } else if (*p == '\n') {
            out += "\\n";
        } else {
            out += *p;
        }
    }
    return out;
}

// Accumulates the metrics text. family writes the HELP and TYPE lines for a name and must come
// once, before that name's samples; value writes one sample with optional labels; one does both
// for an unlabelled metric. Values print with %.17g, which round-trips a double, so counters stay
// exact up to 2^53.
struct Metrics {
    std::string out;
    void family(const char* name, const char* type, const char* help) {
        out += status_fmt("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    }
    void value(const char* name, const std::string& labels, double v) {
        out += name;
        if (!labels.empty()) out += "{" + labels + "}";
        out += status_fmt(" %.17g\n", v);
    }
    void one(const char* name, const char* type, const char* help, double v) {
        family(name, type, help);
        value(name, "", v);
    }
};

// The one style block; the CSP names its digest.
const char kStyle[] =
    ":root{color-scheme:light dark;--fg:#1b1f24;--bg:#f6f7f9;--card:#fff;--mut:#5b6470;--acc:#1f7a5a;"
    "--line:#d8dde3}"
    "@media (prefers-color-scheme:dark){:root{--fg:#e6e9ed;--bg:#14171a;--card:#1d2126;--mut:#9aa4ae;"
    "--acc:#4cc38a;--line:#2e343b}}"
    "body{margin:0;font:15px/1.45 system-ui,sans-serif;background:var(--bg);color:var(--fg)}"
    "header{padding:14px 24px;border-bottom:1px solid var(--line);display:flex;gap:16px;align-items:baseline}"
    "header b{font-size:20px}header span{color:var(--mut)}"
    "main{padding:16px 24px;display:grid;grid-template-columns:repeat(auto-fill,minmax(300px,1fr));gap:14px}"
    "section{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:12px 16px}"
    "section.wide{grid-column:1/-1}"
    "h2{font-size:13px;text-transform:uppercase;letter-spacing:.06em;color:var(--mut);margin:0 0 8px}"
    "dl{display:grid;grid-template-columns:auto 1fr;gap:3px 14px;margin:0}dt{color:var(--mut)}"
    "dd{margin:0;font-variant-numeric:tabular-nums;overflow-wrap:anywhere}"
    ".bar{height:10px;background:var(--line);border-radius:5px;overflow:hidden;margin:8px 0}"
    ".bar svg{display:block}"
    ".charts{display:grid;grid-template-columns:repeat(auto-fill,minmax(420px,1fr));gap:14px}"
    ".chart figcaption{color:var(--mut);font-size:13px}"
    ".chart svg{width:100%;height:auto;border:1px solid var(--line);border-radius:4px}"
    "table{border-collapse:collapse;width:100%}td,th{text-align:left;padding:3px 8px;border-bottom:1px solid "
    "var(--line);vertical-align:top}td.v{overflow-wrap:anywhere;font-family:ui-monospace,monospace}"
    "footer{padding:8px 24px 20px;color:var(--mut);font-size:12px}a{color:var(--acc)}";

// Hashes kStyle without its terminator, the exact bytes head places between the style tags, and
// base64-encodes the 32-byte digest into 44 characters for the CSP's sha256 source; the 64-byte
// buffer also fits the terminator EVP_EncodeBlock writes.
std::string style_hash() {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(kStyle), sizeof kStyle - 1, d);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, d, sizeof d);
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// Opens an HTML page up to the end of its header bar: a meta refresh reloads it every refresh_s
// seconds, and the title, coin and tld are escaped. Callers append the main content and close body
// and html themselves.
std::string head(const StatusSource& src, const std::string& title, int refresh_s) {
    return "<!DOCTYPE html><html lang=en><head><meta charset=utf-8>"
           "<meta name=viewport content='width=device-width,initial-scale=1'>" +
           status_fmt("<meta http-equiv=refresh content='%d'>", refresh_s) + "<title>" + esc(title) + "</title><style>" +
           kStyle + "</style></head><body><header><b>vantor-node</b><span>" + esc(src.coin) + " &middot; ." +
           esc(src.tld) + "</span><span><a href='/status'>status</a> &middot; <a href='/metrics'>metrics</a></span>"
           "</header>";
}

// Negative values show as 0, which is why the zone count tests for its negative unknown value
// before calling this.
std::string num(int64_t v) { return gw_commas(v); }

// Divides by 1024 until below 1024 or at TiB: 1536 gives "1.5 KiB", while 1023 stays "1023 B" with
// no decimals.
std::string bytes_text(double v) {
    const char* unit[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        u++;
    }
    return u == 0 ? status_fmt("%.0f %s", v, unit[u]) : status_fmt("%.1f %s", v, unit[u]);
}

// Formats Unix seconds as UTC text; zero or negative values give an HTML dash entity, so the
// result is already HTML and goes to row unescaped.
std::string time_text(int64_t t) {
    if (t <= 0) return "&mdash;";
    const time_t tt = static_cast<time_t>(t);
    tm g{};
    gmtime_r(&tt, &g);
    char b[40];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &g);
    return b;
}

// Appends one definition pair. k is inserted raw, and every caller passes a literal or a
// kRcodeNames entry; v_html must already be escaped.
void row(std::string& h, const char* k, const std::string& v_html) { h += std::string("<dt>") + k + "</dt><dd>" + v_html + "</dd>"; }

// A line chart of `vals` over time (x from the points' times), drawn into
// a 600 x 140 viewBox with its largest value written in the corner.
std::string chart(const char* title, const char* unit, const std::vector<int64_t>& ts, const std::vector<double>& vals,
                  const char* colour) {
    // The y axis starts at 0 and ends at the largest value, forced to 1 when nothing is positive
    // so the division below never hits zero. The plot area is 140 - 18 - 6 = 116 units tall: the
    // maximum lands at y = 18, zero at y = 134. title, unit and colour go in unescaped, and every
    // caller passes literals.
    constexpr double W = 600, H = 140, top = 18, bottom = 6;
    std::string h = std::string("<figure class=chart><figcaption>") + title + "</figcaption>";
    h += status_fmt("<svg viewBox='0 0 %.0f %.0f' width='600' height='140' role=img aria-label='%s'>", W, H, title);
    h += status_fmt("<rect x='0' y='0' width='%.0f' height='%.0f' fill='none'/>", W, H);
    double lo = 0, hi = 0;
    for (double v : vals) hi = std::max(hi, v);
    if (hi <= lo) hi = lo + 1;
    // ts and vals must have the same length, since ts[i] is read for each value. x runs from the
    // first to the last timestamp across 600 units; equal times use a span of 1.
    if (ts.size() >= 2) {
        const double t0 = static_cast<double>(ts.front()), t1 = static_cast<double>(ts.back());
        const double span = t1 > t0 ? t1 - t0 : 1;
        std::string pts;
        // At most one point per 2 units of width: an hour of seconds is
        // thinned to what the chart can show.
        const size_t step = std::max<size_t>(1, vals.size() / 300);
        // With 3600 samples the step is 12, so indexes 0, 12, ..., 3588 are drawn, 300 points in
        // all.
        for (size_t i = 0; i < vals.size(); i += step) {
            const double x = (static_cast<double>(ts[i]) - t0) / span * W;
            const double y = top + (1 - (vals[i] - lo) / (hi - lo)) * (H - top - bottom);
            pts += status_fmt("%.1f,%.1f ", x, y);
        }
        // When the stride skips the last sample it is added at x = 600, where the last timestamp
        // maps anyway, so the line always ends at the newest value.
        const size_t last = vals.size() - 1;
        if (last % step != 0) {
            const double x = W;
            const double y = top + (1 - (vals[last] - lo) / (hi - lo)) * (H - top - bottom);
            pts += status_fmt("%.1f,%.1f", x, y);
        }
        h += status_fmt("<polyline fill='none' stroke='%s' stroke-width='2' points='%s'/>", colour, pts.c_str());
    } else {
        // Fewer than two samples draw no line, only this placeholder, while the corner label still
        // shows the maximum.
        h += "<text x='300' y='75' text-anchor='middle' font-size='13' fill='gray'>collecting samples</text>";
    }
    h += status_fmt("<text x='4' y='13' font-size='12' fill='gray'>max %.6g %s</text>", hi, unit);
    h += "</svg></figure>";
    return h;
}

// Per-second rate of a cumulative series.
std::vector<double> rate(const std::vector<int64_t>& ts, const std::vector<uint64_t>& v) {
    // Turns a cumulative counter into per-second rates between neighbouring samples: times 100 and
    // 110 with counts 500 and 1500 give 100/s. A zero or negative time step, or a counter that
    // went down, yields 0 for that step. ts must be at least as long as v.
    std::vector<double> out(v.size(), 0);
    for (size_t i = 1; i < v.size(); i++) {
        const double dt = static_cast<double>(ts[i] - ts[i - 1]);
        out[i] = dt > 0 && v[i] >= v[i - 1] ? static_cast<double>(v[i] - v[i - 1]) / dt : 0;
    }
    // The first sample has no predecessor, so it copies the second rate rather than drawing a drop
    // to 0 at the chart's left edge.
    if (v.size() >= 2) out[0] = out[1];
    return out;
}

// Words for the market state codes 0 to 3 on the name page; states 1 and 2 are also the ones shown
// there with a price.
const char* state_word(uint32_t st) {
    switch (st) {
        case 0: return "owned";
        case 1: return "listed for sale";
        case 2: return "offered to a buyer";
        case 3: return "reserved by a buyer";
        default: return "unknown";
    }
}

}  // namespace

// printf into a std::string. Output under 512 bytes is built on the stack; longer output uses the
// length vsnprintf reported for a second pass into a heap buffer, restarting the va_list because
// the first pass consumed it. A formatting error gives an empty string.
std::string status_fmt(const char* f, ...) {
    char stack[512];
    va_list ap;
    va_start(ap, f);
    const int n = std::vsnprintf(stack, sizeof stack, f, ap);
    va_end(ap);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof stack) return std::string(stack, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, f);
    std::vsnprintf(out.data(), out.size(), f, ap);
    va_end(ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Sums the 16 per-code response counters into the total the dashboard shows.
uint64_t status_dns_total(const NodeSample& s) {
    uint64_t t = 0;
    for (uint64_t v : s.dns_rcode) t += v;
    return t;
}

// Built once on first use from the style hash; every other kind of resource falls back to
// default-src 'none', so the page can load no script, image, font or frame.
const std::string& status_page_csp() {
    static const std::string csp = "default-src 'none'; style-src 'sha256-" + style_hash() +
                                   "'; img-src 'none'; base-uri 'none'; form-action 'none'; "
                                   "frame-ancestors 'none'";
    return csp;
}

// Wraps an HTML body in an HTTP/1.1 reply; status is the whole status text after the version, such
// as "200 OK". The CSP header here is what lets the page's inline style apply.
std::string status_html_reply(const char* status, const std::string& body) {
    return status_fmt("HTTP/1.1 %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %zu\r\n"
               "Cache-Control: no-store\r\nContent-Security-Policy: %s\r\nX-Content-Type-Options: nosniff\r\n"
               "X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n",
               status, body.size(), status_page_csp().c_str()) +
           body;
}

// Lists each metric as HELP and TYPE lines followed by its samples, in a fixed order. Booleans and
// counts are cast to double, and fast-sync metrics appear only while fast sync is on.
std::string status_metrics_text(const StatusSource& src, const NodeSample& s) {
    Metrics m;
    m.family("vantor_info", "gauge", "The coin this node follows and its top-level domain.");
    // An info-style metric: constant value 1, with the coin and tld carried as escaped labels.
    m.value("vantor_info", "coin=\"" + label_value(src.coin) + "\",tld=\"" + label_value(src.tld) + "\"", 1);
    m.one("vantor_chain_height", "gauge", "Height of the index's synced chain.", double(s.height));
    m.one("vantor_chain_best_known_height", "gauge", "Best chain height known from peers.", double(s.best_height));
    m.one("vantor_chain_activation_height", "gauge", "Height at which the name registry starts.",
          double(s.activation));
    // sync_pct is a percentage, so dividing by 100 gives the 0 to 1 ratio the help text names; it
    // is not clamped here, unlike on the dashboard.
    m.one("vantor_sync_progress_ratio", "gauge", "Synced height over best known height (0 to 1).", s.sync_pct / 100);
    m.one("vantor_namespace_synced", "gauge", "1 when the name space counts as synced.", s.namespace_synced);
    m.one("vantor_sync_engine_running", "gauge", "1 while the sync thread runs.", s.engine_running);
    m.one("vantor_sync_pass_active", "gauge", "1 while a sync pass runs.", s.pass_active);
    m.one("vantor_sync_passes_total", "counter", "Sync passes completed.", double(s.passes));
    m.one("vantor_sync_blocks_connected_total", "counter", "Blocks connected to the index.",
          double(s.blocks_connected));
    m.one("vantor_sync_reorganisations_total", "counter", "Chain reorganisations followed.", double(s.reorgs));
    m.family("vantor_chain_peers", "gauge", "Live chain-port connections past the handshake.");
    m.value("vantor_chain_peers", "direction=\"in\"", s.peers_in);
    m.value("vantor_chain_peers", "direction=\"out\"", s.peers_out);
    m.one("vantor_peers_known", "gauge", "Peer addresses in the index's peer table.", s.peers_known);
    m.one("vantor_mesh_peers", "gauge", "Seated zone mesh peers.", s.mesh_peers);
    m.one("vantor_mesh_lazy_peers", "gauge", "Seated mesh peers that offer lazy zone fetches.", s.lazy_peers);
    m.family("vantor_mesh_messages_total", "counter", "Zone mesh messages.");
    m.value("vantor_mesh_messages_total", "direction=\"in\"", double(s.mesh_msgs_in));
    m.value("vantor_mesh_messages_total", "direction=\"out\"", double(s.mesh_msgs_out));
    m.family("vantor_mesh_bytes_total", "counter", "Zone mesh traffic in bytes, framing included.");
    m.value("vantor_mesh_bytes_total", "direction=\"in\"", double(s.mesh_bytes_in));
    m.value("vantor_mesh_bytes_total", "direction=\"out\"", double(s.mesh_bytes_out));
    m.family("vantor_mesh_admissions_total", "counter", "Zone operations offered by mesh peers, by outcome.");
    m.value("vantor_mesh_admissions_total", "result=\"new\"", double(s.mesh_admit_new));
    m.value("vantor_mesh_admissions_total", "result=\"duplicate\"", double(s.mesh_admit_dup));
    m.value("vantor_mesh_admissions_total", "result=\"bad\"", double(s.mesh_bad_ops));
    m.one("vantor_mesh_relayed_total", "counter", "Names announced onward to mesh peers.", double(s.mesh_relay));
    m.one("vantor_mesh_pull_timeouts_total", "counter", "Zone pulls that timed out.", double(s.mesh_pull_timeout));
    m.one("vantor_mesh_dropped_messages_total", "counter", "Mesh messages dropped by inbound pacing.",
          double(s.mesh_in_drop));
    m.one("vantor_zone_names", "gauge", "Names the zone store holds data for (-1 unknown).", double(s.zone_names));
    m.one("vantor_lazy_enabled", "gauge", "1 when the lazy zone cache is on.", s.lazy);
    m.family("vantor_lazy_zones", "gauge", "Zones in the lazy cache, by state.");
    m.value("vantor_lazy_zones", "state=\"cached\"", double(s.lazy_cached));
    m.value("vantor_lazy_zones", "state=\"loading\"", double(s.lazy_loading));
    m.value("vantor_lazy_zones", "state=\"failed\"", double(s.lazy_failed));
    m.one("vantor_lazy_bytes", "gauge", "Bytes of zone data the lazy cache holds.", double(s.lazy_bytes));
    m.family("vantor_dns_responses_total", "counter", "Resolver responses, by answer code.");
    // Codes 0 to 5 are always listed, even at zero, so their series exist from the start; higher
    // codes appear only once counted.
    for (int i = 0; i < 16; i++)
        if (i <= 5 || s.dns_rcode[i] != 0)
            m.value("vantor_dns_responses_total", std::string("rcode=\"") + kRcodeNames[i] + "\"",
                    double(s.dns_rcode[i]));
    m.one("vantor_gateway_certificates_minted_total", "counter", "Leaf certificates minted for browsers.",
          double(s.gw_minted));
    m.family("vantor_gateway_connections_total", "counter", "Gateway connections to origins, by verdict.");
    m.value("vantor_gateway_connections_total", "verdict=\"relayed\"", double(s.gw_relayed));
    m.value("vantor_gateway_connections_total", "verdict=\"refused\"", double(s.gw_refused));
    m.one("vantor_fastsync_enabled", "gauge", "1 when the fast-sync controller runs.", s.fs_on);
    if (s.fs_on) {
        m.family("vantor_fastsync_state", "gauge", "The fast-sync controller's state.");
        m.value("vantor_fastsync_state", "state=\"" + label_value(s.fs_state) + "\"", 1);
        m.one("vantor_fastsync_snapshot_height", "gauge", "Height of the snapshot in use.",
              double(s.fs_snapshot_height));
        m.one("vantor_fastsync_verified_height", "gauge", "Height the full sync has confirmed.",
              double(s.fs_verified_height));
        m.one("vantor_fastsync_full_sync_height", "gauge", "Height the confirming full sync reached.",
              double(s.fs_full_sync_height));
    }
    m.one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", double(s.rss_bytes));
    m.one("process_open_fds", "gauge", "Number of open file descriptors.", double(s.open_fds));
    m.one("process_max_fds", "gauge", "Maximum number of open file descriptors.", double(s.max_fds));
    m.one("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.", s.cpu_seconds);
    m.one("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.",
          double(s.start_wall_s));
    return m.out;
}

std::string status_page_html(const StatusSource& src, const NodeSample& s, const std::vector<StatusPoint>& pts) {
    // Builds the dashboard from one sample and the history points. Each section is its own card in
    // the grid; counts go through num and free text through esc.
    std::string h = head(src, std::string("vantor-node ") + src.coin, STATUS_PAGE_REFRESH_S);
    h += "<main>";

    // Chain.
    const double pct = std::clamp(s.sync_pct, 0.0, 100.0);
    h += "<section><h2>Chain</h2><dl>";
    row(h, "height", num(s.height) + " of " + num(s.best_height));
    h += "</dl>";
    // The bar's viewBox is 100 units wide and stretched to the card, so the rectangle's width is
    // the clamped percentage itself: 42.5 % draws a rect 42.50 wide. %% writes a literal percent
    // sign.
    h += status_fmt("<div class=bar title='%.1f%%'><svg viewBox='0 0 100 10' preserveAspectRatio='none' width='100%%' "
             "height='10'><rect x='0' y='0' width='%.2f' height='10' fill='#2f9e6e'/></svg></div>",
             pct, pct);
    h += "<dl>";
    row(h, "progress", status_fmt("%.1f%%", pct));
    row(h, "sync state", esc(s.state));
    row(h, "name space", std::string(s.namespace_synced ? "synced" : "not synced") + " (basis " + esc(s.sync_basis) +
                             ")");
    row(h, "activation", num(s.activation));
    row(h, "sync passes", num(s.passes) + (s.pass_active ? " (one running)" : ""));
    row(h, "blocks connected", num(s.blocks_connected));
    row(h, "reorganisations", num(s.reorgs));
    h += "</dl></section>";

    // Peers.
    h += "<section><h2>Peers</h2><dl>";
    row(h, "chain port in", num(s.peers_in));
    row(h, "chain port out", num(s.peers_out));
    row(h, "mesh peers", num(s.mesh_peers));
    row(h, "lazy peers", num(s.lazy_peers));
    row(h, "known addresses", num(s.peers_known) + " (" + num(s.peers_ours) + " of this network)");
    row(h, "listener", esc(s.listen) + (s.listen_port > 0 ? status_fmt(" on port %d", s.listen_port) : std::string()));
    h += "</dl></section>";

    // Mesh.
    h += "<section><h2>Zone mesh</h2><dl>";
    row(h, "received", bytes_text(double(s.mesh_bytes_in)) + " in " + num(int64_t(s.mesh_msgs_in)) + " messages");
    row(h, "sent", bytes_text(double(s.mesh_bytes_out)) + " in " + num(int64_t(s.mesh_msgs_out)) + " messages");
    row(h, "admitted", num(int64_t(s.mesh_admit_new)) + " new, " + num(int64_t(s.mesh_admit_dup)) + " duplicate, " +
                           num(int64_t(s.mesh_bad_ops)) + " bad");
    row(h, "relayed", num(int64_t(s.mesh_relay)));
    row(h, "pull time-outs", num(int64_t(s.mesh_pull_timeout)));
    row(h, "dropped (pacing)", num(int64_t(s.mesh_in_drop)));
    h += "</dl></section>";

    // Zones.
    h += "<section><h2>Zones</h2><dl>";
    // A negative count means the zone store could not tell, shown as unknown rather than 0.
    row(h, "names with zone data", s.zone_names < 0 ? std::string("unknown") : num(s.zone_names));
    row(h, "lazy cache", s.lazy ? std::string("on") : std::string("off"));
    if (s.lazy) {
        row(h, "cached", num(s.lazy_cached));
        row(h, "loading", num(s.lazy_loading));
        row(h, "failed", num(s.lazy_failed));
        row(h, "held", bytes_text(double(s.lazy_bytes)));
    }
    h += "</dl></section>";

    // Resolver and gateway.
    h += "<section><h2>Resolver and gateway</h2><dl>";
    row(h, "DNS answers", num(int64_t(status_dns_total(s))));
    // Only codes with a non-zero count get a row, under their kRcodeNames entry.
    for (int i = 0; i < 16; i++)
        if (s.dns_rcode[i]) row(h, kRcodeNames[i], num(int64_t(s.dns_rcode[i])));
    row(h, "certificates minted", num(s.gw_minted));
    row(h, "relayed (pin matched)", num(s.gw_relayed));
    row(h, "refused or failed", num(s.gw_refused));
    h += "</dl></section>";

    // Fast sync and process.
    h += "<section><h2>Fast sync and process</h2><dl>";
    // An empty fast-sync state string shows as "on".
    row(h, "fast sync", s.fs_on ? esc(s.fs_state[0] ? s.fs_state : "on") : std::string("off"));
    if (s.fs_on) {
        row(h, "snapshot height", num(s.fs_snapshot_height));
        row(h, "verified height", num(s.fs_verified_height));
        row(h, "full sync height", num(s.fs_full_sync_height));
    }
    row(h, "memory", bytes_text(double(s.rss_bytes)));
    row(h, "descriptors", num(s.open_fds));
    row(h, "started", time_text(s.start_wall_s));
    row(h, "sampled", time_text(s.wall_s));
    h += "</dl></section>";

    // Charts of the last hour.
    std::vector<int64_t> ts;
    // The history is split into parallel series that share ts, the layout chart and rate expect.
    std::vector<double> height, peers;
    std::vector<uint64_t> mesh, dns;
    for (const StatusPoint& p : pts) {
        ts.push_back(p.wall_s);
        height.push_back(double(p.height));
        peers.push_back(p.peers);
        mesh.push_back(p.mesh_bytes);
        dns.push_back(p.dns_answers);
    }
    h += "<section class=wide><h2>The last hour</h2><div class=charts>";
    h += chart("Chain height", "", ts, height, "#2f9e6e");
    h += chart("Chain-port peers", "", ts, peers, "#3b7dd8");
    // Mesh bytes and DNS answers are cumulative counters, so they are charted as per-second rates;
    // height and peers are gauges drawn as they are.
    h += chart("Mesh traffic", "B/s", ts, rate(ts, mesh), "#b3561d");
    h += chart("DNS queries per second", "/s", ts, rate(ts, dns), "#8a4fc4");
    h += "</div></section>";

    h += "<section class=wide><h2>A name</h2><p>Open <code>/name/&lt;label&gt;</code> for a name's owner, lease, "
         "market state and records.</p></section>";
    h += "</main><footer>Refreshes every " + std::to_string(STATUS_PAGE_REFRESH_S) +
         " s. Served by this node only; nothing is loaded from elsewhere.</footer></body></html>";
    return h;
}

// Names the record types this code knows; any other type is written as TYPE and its number, e.g.
// TYPE99.
std::string status_type_name(uint16_t type) {
    switch (type) {
        case DNS_TYPE_A: return "A";
        case DNS_TYPE_AAAA: return "AAAA";
        case DNS_TYPE_CNAME: return "CNAME";
        case DNS_TYPE_TXT: return "TXT";
        case DNS_TYPE_TLSA: return "TLSA";
        default: return "TYPE" + std::to_string(type);
    }
}

namespace {

// Lower-case hex, two digits per byte; zero bytes give an empty string.
std::string hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

// A domain name in wire form, uncompressed (as zone records hold it).
std::string wire_name(const uint8_t* p, size_t n) {
    std::string out;
    size_t i = 0;
    while (i < n && p[i] != 0) {
        const size_t l = p[i++];
        if (i + l > n) return "(malformed)";
        out.append(reinterpret_cast<const char*>(p + i), l);
        out += '.';
        i += l;
    }
    return out.empty() ? "." : out;
}

}  // namespace

// Presentation text for one record's data; the result is plain text, not HTML. A and AAAA are
// printed as addresses only at their exact sizes of 4 and 16 bytes; any other size falls to hex
// like an unknown type.
std::string status_record_text(uint16_t type, const uint8_t* rd, size_t n) {
    char b[64];
    if (type == DNS_TYPE_A && n == 4) return inet_ntop(AF_INET, rd, b, sizeof b) ? b : "";
    if (type == DNS_TYPE_AAAA && n == 16) return inet_ntop(AF_INET6, rd, b, sizeof b) ? b : "";
    if (type == DNS_TYPE_CNAME) return wire_name(rd, n);
    // TXT data is a run of length-prefixed strings; each is quoted and they are joined by spaces,
    // and a string that would run past n ends the output there.
    if (type == DNS_TYPE_TXT) {
        std::string out;
        size_t i = 0;
        while (i < n) {
            const size_t l = rd[i++];
            if (i + l > n) break;
            if (!out.empty()) out += ' ';
            out += '"';
            out.append(reinterpret_cast<const char*>(rd + i), l);
            out += '"';
            i += l;
        }
        return out;
    }
    // TLSA shows its three one-byte fields as numbers, then the rest in hex; data shorter than 3
    // bytes falls through to plain hex.
    if (type == DNS_TYPE_TLSA && n >= 3) return status_fmt("%u %u %u ", rd[0], rd[1], rd[2]) + hex(rd + 3, n - 3);
    return hex(rd, n);
}

// Page for one label under the source's tld, refreshed every 10 seconds. The registry block has
// three cases: the index cannot be read, the name is not registered, or owner, lease and market
// state are shown; the gateway row and the record table follow in every case.
std::string status_name_page_html(const StatusSource& src, const NamePageInfo& in) {
    const std::string full = in.name + "." + src.tld;
    std::string h = head(src, full, 10);
    h += "<main><section class=wide><h2>" + esc(full) + "</h2><dl>";
    if (!in.db) {
        row(h, "registry", "the index cannot be read yet");
    } else if (!in.registered) {
        row(h, "registry", "not registered (or its lease has lapsed)");
    } else {
        // An owner type of 1 is labelled a script hash, and any other value a key hash.
        row(h, "owner", std::string(in.owner_type == 1 ? "script hash " : "key hash ") + esc(in.owner_hex));
        row(h, "lease until", time_text(in.lease_expiry));
        // A price appears only for states 1 and 2, listed for sale and offered to a buyer.
        row(h, "market", state_word(in.state) +
                             (in.state == 1 || in.state == 2 ? std::string(", price ") + num(in.price) + " koinu"
                                                              : std::string()));
    }
    row(h, "gateway", esc(in.gateway));
    h += "</dl></section><section class=wide><h2>Published records</h2>";
    if (in.records.empty()) {
        h += "<p>No records are published for this name.</p>";
    } else {
        h += "<table><tr><th>host</th><th>type</th><th>data</th></tr>";
        // An empty host is shown as @; host, type and value are all escaped.
        for (const NamePageRecord& r : in.records)
            h += "<tr><td>" + esc(r.host.empty() ? "@" : r.host) + "</td><td>" + esc(r.type) + "</td><td class=v>" +
                 esc(r.value) + "</td></tr>";
        h += "</table>";
    }
    h += "</section></main><footer><a href='/status'>back to the status page</a></footer></body></html>";
    return h;
}
