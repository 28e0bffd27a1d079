/*
 * Downloads one file over HTTP or HTTPS through libcurl, with every acceptance check done by this
 * code rather than by curl. vt_url_parse checks the URL, and vt_http_get_file rebuilds the request
 * target from the checked parts. It then drives curl with callbacks that share one Transfer:
 * header lines go to vt_http_on_header, body chunks to vt_http_on_body, and progress ticks to
 * on_progress. The response record opens the output file only after a 200 header with an
 * acceptable length has ended; it then writes and hashes each chunk. vt_http_response_finish
 * either forces the file to disk or deletes it, and only a clean result keeps the file and yields
 * its SHA-256.
 */
#include "fastsync/http.h"
#include "fastsync/msg.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

// Teardown flag. vt_http_on_body, on_progress and vt_http_get_file read it; nothing in this file
// sets it.
std::atomic<int> vt_snap_stop{0};
// Read once per download into Transfer::timeout_ms and into curl's connect and low-speed settings,
// and doubled in each deadline. A change therefore reaches only downloads that start after it.
std::atomic<int> vt_http_timeout_ms{20000};

namespace {
// printf-style formatting into a fixed 1024-byte buffer; a longer result is cut to 1023 characters
// rather than failing.
std::string fmt(const char* f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Hosts may hold only ASCII letters, digits, '.', '-' and '_', so bracketed IPv6 literals, user
// info and percent escapes are all refused.
bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// Compares the first strlen(p) bytes of s, lowering capitals in s but not in p, so p must be
// written in lower case. For example, "Content-Length: 5" matches "content-length:".
bool ieq_prefix(const char* s, size_t n, const char* p) {
    const size_t pn = std::strlen(p);
    if (n < pn) return false;
    for (size_t i = 0; i < pn; i++) {
        char a = s[i], b = p[i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

}  // namespace

int vt_url_parse(const char* url, VtUrl* out) {
    if (!url) return 0;
    const char* rest;
    if (std::strncmp(url, "http://", 7) == 0) {
        out->tls = false;
        rest = url + 7;
    } else if (std::strncmp(url, "https://", 8) == 0) {
        out->tls = true;
        rest = url + 8;
    } else {
        return 0;
    }
    const char* slash = std::strchr(rest, '/');
    std::string hostport = slash ? std::string(rest, slash) : std::string(rest);
    out->path = slash ? std::string(slash) : std::string("/");
    if (hostport.empty() || hostport.size() > 255 || out->path.size() > 511) return 0;
    out->port = out->tls ? "443" : "80";
    // The last ':' splits off the port. A leading colon, an empty port or more than five digits
    // fails. The digits are re-rendered, so "00080" becomes "80".
    const size_t colon = hostport.rfind(':');
    if (colon != std::string::npos) {
        const std::string p = hostport.substr(colon + 1);
        if (colon == 0 || p.empty() || p.size() > 5) return 0;
        long v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return 0;
            v = v * 10 + (c - '0');
        }
        if (v < 1 || v > 65535) return 0;
        out->port = std::to_string(v);
        hostport.resize(colon);
    }
    for (char c : hostport)
        if (!host_char(c)) return 0;
    // Bytes at or below space, DEL and '#' fail the path. Bytes above 0x7f pass because the test
    // is made on the unsigned value.
    for (char c : out->path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '#') return 0;
    out->host = hostport;
    return 1;
}

// ---- response handling ---------------------------------------------------------

void vt_http_response_init(VtHttpResponse* r, const std::string& label, const std::string& out_path, int64_t cap) {
    // Resets every field so a record can be reused; -1 in status and content_length means "not
    // seen yet".
    r->label = label;
    r->out_path = out_path;
    r->cap = cap;
    r->status = -1;
    r->content_length = -1;
    r->header_done = false;
    r->received = 0;
    r->fd = -1;
    sha256_init(&r->sha);
    r->error.clear();
}

// Takes one header line per call. The first line must be the status line, later lines are scanned
// only for Content-Length, and the empty line ends the header. Once `error` is set, every later
// call returns 0 at once.
int vt_http_on_header(VtHttpResponse* r, const char* line, size_t len) {
    if (!r->error.empty()) return 0;
    if (r->header_done) {
        // Trailers or a second response are not part of this protocol.
        r->error = fmt("%s: no HTTP response header", r->label.c_str());
        return 0;
    }
    size_t n = len;
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) n--;
    // "HTTP/1.1 200 OK" reads major 1, minor 1, code 200. "HTTP/2 200" fails because it has no
    // '.'. The code takes at most three digits and must be followed by a space or the end of the
    // line.
    if (r->status < 0) {
        // "HTTP/<digits>.<digits> <status>"
        size_t i = 5;
        // Reads 1..max digits at the shared cursor i and advances it; false when no digit is
        // there.
        auto digits = [&](size_t max, long* v) {
            size_t k = 0;
            *v = 0;
            while (i < n && k < max && line[i] >= '0' && line[i] <= '9') {
                *v = *v * 10 + (line[i] - '0');
                i++;
                k++;
            }
            return k > 0;
        };
        long major = 0, minor = 0, code = 0;
        bool ok = n >= 5 && std::memcmp(line, "HTTP/", 5) == 0 && digits(3, &major) && i < n && line[i++] == '.' &&
                  digits(3, &minor);
        if (ok) {
            while (i < n && line[i] == ' ') i++;
            ok = digits(3, &code) && (i == n || line[i] == ' ');
        }
        if (!ok) {
            r->error = fmt("%s: no HTTP response header", r->label.c_str());
            return 0;
        }
        r->status = static_cast<int>(code);
        return 1;
    }
    // Status and length are judged only at the blank line, so a redirect or any other non-200
    // status fails before a file is created.
    if (n == 0) {
        r->header_done = true;
        if (r->status != 200) {
            r->error = fmt("%s: HTTP status %d", r->label.c_str(), r->status);
            return 0;
        }
        // A missing length (-1) always passes here; an announced length over the cap fails before
        // any body byte arrives.
        if (r->content_length > r->cap) {
            r->error = fmt("%s: Content-Length %lld over cap %lld", r->label.c_str(),
                           static_cast<long long>(r->content_length), static_cast<long long>(r->cap));
            return 0;
        }
        // The file is created only now and truncates whatever was at the path; O_NOFOLLOW refuses
        // a symlink in the last path component.
        r->fd = ::open(r->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (r->fd < 0) {
            r->error = fmt("cannot write %s", r->out_path.c_str());
            return 0;
        }
        return 1;
    }
    // Every other header line is ignored.
    if (ieq_prefix(line, n, "content-length:")) {
        size_t i = 15;
        while (i < n && (line[i] == ' ' || line[i] == '\t')) i++;
        int64_t v = 0;
        size_t digits = 0;
        while (i < n && line[i] >= '0' && line[i] <= '9') {
            // Once another digit could overflow, v is pinned to INT64_MAX. That value exceeds any
            // cap, so the header's end refuses it.
            if (v > (INT64_MAX - 9) / 10) {
                v = INT64_MAX;  // far over any cap
            } else {
                v = v * 10 + (line[i] - '0');
            }
            i++;
            digits++;
        }
        while (i < n && (line[i] == ' ' || line[i] == '\t')) i++;
        // Refuses a value with no digits or with trailing text, such as "12x" or "-5". A repeated
        // header is accepted only when it carries the same value.
        if (digits == 0 || i != n || (r->content_length >= 0 && r->content_length != v)) {
            r->error = fmt("%s: bad Content-Length", r->label.c_str());
            return 0;
        }
        r->content_length = v;
    }
    return 1;
}

// Each chunk is checked against the stop flag, the header state and the cap, then written in full
// and hashed; `received` counts only bytes written.
int vt_http_on_body(VtHttpResponse* r, const uint8_t* data, size_t len) {
    if (!r->error.empty()) return 0;
    if (vt_snap_stop.load()) {
        r->error = "stopped";
        return 0;
    }
    if (!r->header_done || r->fd < 0) {
        r->error = fmt("%s: no HTTP response header", r->label.c_str());
        return 0;
    }
    // cap - received is the room left. For example, with cap 100 and 90 received, a 20-byte chunk
    // fails while a 10-byte chunk fills it exactly.
    if (static_cast<int64_t>(len) > r->cap - r->received) {
        r->error = fmt("%s: body over cap %lld", r->label.c_str(), static_cast<long long>(r->cap));
        return 0;
    }
    if (r->content_length >= 0 && static_cast<int64_t>(len) > r->content_length - r->received) {
        // More than the server announced: the length it named is what counts.
        len = static_cast<size_t>(r->content_length - r->received);
    }
    // Retries after EINTR and carries on after partial writes. A zero return counts as failure, so
    // the loop cannot spin.
    size_t off = 0;
    while (off < len) {
        ssize_t w = ::write(r->fd, data + off, len - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            r->error = fmt("write %s failed", r->out_path.c_str());
            return 0;
        }
        off += static_cast<size_t>(w);
    }
    // The hash takes at most 4 GiB per call; chunks are far smaller.
    sha256_update(&r->sha, data, static_cast<uint32_t>(len));
    // After trimming, `received` stops exactly at content_length, while on_body still tells curl
    // the whole chunk was taken; bytes past the announced length are dropped without error.
    r->received += static_cast<int64_t>(len);
    return 1;
}

// With keep, runs fsync and then close, and a failure of either turns the result to 0 with `error`
// set; without keep, close errors are ignored. Returns 0 when no file was open, whatever keep
// says. Any 0 result unlinks out_path, even when this record never opened it.
int vt_http_response_finish(VtHttpResponse* r, bool keep) {
    int ok = 0;
    if (r->fd >= 0) {
        if (keep) {
            ok = ::fsync(r->fd) == 0 ? 1 : 0;
            if (::close(r->fd) != 0) ok = 0;
            if (!ok) r->error = fmt("flush %s failed", r->out_path.c_str());
        } else {
            ::close(r->fd);
        }
        r->fd = -1;
    }
    if (!ok && !r->out_path.empty()) ::unlink(r->out_path.c_str());
    return ok;
}

// ---- transport ------------------------------------------------------------------------

namespace {

// Per-download state shared by the three callbacks through curl's user pointer. last_bytes starts
// at -1 so that the first progress call always records a time.
struct Transfer {
    VtHttpResponse resp;
    int64_t last_bytes = -1;
    int64_t last_ms = 0;
    int timeout_ms = 20000;
    bool timed_out = false;
    bool stopped = false;
};

// Returning less than sz * n makes curl abort the transfer with a write error; the real reason
// stays in resp.error.
size_t on_header(char* p, size_t sz, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    return vt_http_on_header(&t->resp, p, sz * n) ? sz * n : 0;
}

size_t on_body(char* p, size_t sz, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    return vt_http_on_body(&t->resp, reinterpret_cast<const uint8_t*>(p), sz * n) ? sz * n : 0;
}

// Called often while bytes flow and about once a second when they do not:
// ends the transfer on the stop flag or when nothing arrived for too long.
int on_progress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(ud);
    if (vt_snap_stop.load()) {
        t->stopped = true;
        return 1;
    }
    const int64_t now = platform_mono_ms();
    // Upload and download counts are summed, so movement in either direction resets the stall
    // clock.
    const int64_t moved = static_cast<int64_t>(dlnow) + static_cast<int64_t>(ulnow);
    if (moved != t->last_bytes) {
        t->last_bytes = moved;
        t->last_ms = now;
        return 0;
    }
    // Example with 20,000 ms: if bytes last moved at t = 5,000, a call at 25,001 ends the
    // transfer. Below, this reads as a missing header or as a read error, depending on whether the
    // header had ended.
    if (now - t->last_ms > t->timeout_ms) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

// Owns the curl handle and the header list, and frees both on every return path. h is null when
// curl_easy_init fails.
struct Easy {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        if (headers) curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

}  // namespace

// Example with cap 1,000,000 and the 20,000 ms time-out: 30 whole seconds (30,000 ms) plus 517 ms
// for the remainder plus 40,000 gives 70,517 ms. Dividing before multiplying keeps cap * 1000 from
// overflowing, and a non-positive cap gives just 40,000.
int64_t vt_http_deadline_ms(int64_t cap) {
    const int64_t c = cap > 0 ? cap : 0;
    return c / VT_HTTP_MIN_RATE * 1000 + (c % VT_HTTP_MIN_RATE) * 1000 / VT_HTTP_MIN_RATE +
           2 * static_cast<int64_t>(vt_http_timeout_ms.load());
}

int vt_http_get_file(const char* url, const char* out_path, int64_t cap, char* msg, size_t size,
                     const VtHttpOptions* opts) {
    // curl_global_init runs once per process, before the first handle, however many threads call
    // in.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const VtHttpOptions def;
    if (!opts) opts = &def;
    VtUrl u;
    if (!vt_url_parse(url, &u)) {
        put_msg(msg, size, "bad snapshot URL (need http[s]://host[:port]/path)");
        return 0;
    }
    if (vt_snap_stop.load()) {
        put_msg(msg, size, "stopped");
        return 0;
    }
    Easy e;
    if (!e.h) {
        put_msg(msg, size, "oom");
        return 0;
    }
    // The request goes exactly where the checked parts say.
    const std::string target = std::string(u.tls ? "https://" : "http://") + u.host + ":" + u.port + u.path;
    const std::string hostport = u.host + ":" + u.port;
    Transfer t;
    vt_http_response_init(&t.resp, url, out_path, cap);
    t.timeout_ms = vt_http_timeout_ms.load();
    t.last_ms = platform_mono_ms();
    // "Connection: close" together with HTTP/1.0 keeps one response per connection. "Accept:" with
    // no value removes curl's default Accept header. When the first append fails the second is
    // skipped, so a null list means out of memory.
    e.headers = curl_slist_append(nullptr, "Connection: close");
    e.headers = e.headers ? curl_slist_append(e.headers, "Accept:") : nullptr;
    if (!e.headers) {
        put_msg(msg, size, "oom");
        return 0;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = e.h;
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // never through a proxy from the environment
    // Redirects are not followed; a 3xx arrives as a non-200 status and fails in
    // vt_http_on_header.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "vantor-node-snapshot/1");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);
    // Keeps curl from using signals for its time-outs, as curl requires when several threads use
    // it.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.timeout_ms));
    // A floor under the rate and a ceiling over the whole transfer: the
    // idle time-out alone lets a server keep us forever.
    const int64_t deadline_ms = vt_http_deadline_ms(cap);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline_ms));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(VT_HTTP_MIN_RATE));
    // The number of seconds below VT_HTTP_MIN_RATE before curl gives up: 20,000 ms gives 20 s, and
    // anything under 2,000 ms gives 1 s.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(t.timeout_ms >= 2000 ? t.timeout_ms / 1000 : 1));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (u.tls) {
        // TLS 1.2 is the lowest version accepted; VERIFYHOST 2 requires the certificate to name
        // the host.
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, opts->verify_tls ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, opts->verify_tls ? 2L : 0L);
        if (opts->verify_tls && opts->ca_file && *opts->ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, opts->ca_file);
    }

    const int64_t started = platform_mono_ms();
    const CURLcode rc = curl_easy_perform(h);
    const int64_t took_ms = platform_mono_ms() - started;
    curl_off_t connect_us = 0;
    // Stays 0 when no connection was made; used below to tell a connect time-out from a slow
    // transfer.
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
    VtHttpResponse& r = t.resp;
    std::string why;
    // Causes are tested in order and the first match wins. A stop that arrives after curl returned
    // OK does not discard the finished file.
    if (t.stopped || (vt_snap_stop.load() && rc != CURLE_OK)) {
        why = "stopped";
    } else if (!r.error.empty()) {
        why = r.error;
    } else if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
               (rc == CURLE_OPERATION_TIMEDOUT && connect_us <= 0 && !t.timed_out)) {
        why = fmt("connect %s failed", hostport.c_str());
    } else if (rc == CURLE_OPERATION_TIMEDOUT && !t.timed_out) {
        why = fmt("%s: too slow: %lld bytes in %lld s (the least rate is %lld bytes/s, the limit %lld s)", url,
                  static_cast<long long>(r.received), static_cast<long long>(took_ms / 1000),
                  static_cast<long long>(VT_HTTP_MIN_RATE), static_cast<long long>(deadline_ms / 1000));
    } else if (rc == CURLE_PEER_FAILED_VERIFICATION) {
        why = fmt("TLS handshake with %s failed: certificate not trusted (%s)", u.host.c_str(), errbuf);
    } else if (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_SSL_CACERT_BADFILE) {
        why = fmt("TLS handshake with %s failed", u.host.c_str());
    } else if (rc == CURLE_OUT_OF_MEMORY) {
        why = "oom";
    } else if (rc == CURLE_SEND_ERROR) {
        why = fmt("send to %s failed", hostport.c_str());
    } else if (!r.header_done) {
        why = fmt("%s: no HTTP response header", url);
    } else if (rc == CURLE_PARTIAL_FILE ||
               (rc == CURLE_OK && r.content_length >= 0 && r.received < r.content_length)) {
        // Example: Content-Length 1000 with a stream that ends after 600 bytes gives "truncated
        // (600 of 1000 bytes)".
        why = fmt("%s: truncated (%lld of %lld bytes)", url, static_cast<long long>(r.received),
                  static_cast<long long>(r.content_length));
    } else if (rc != CURLE_OK && !(rc == CURLE_RECV_ERROR && r.content_length < 0 && !t.timed_out)) {
        // A read error without a length counts as the end of the body; the
        // digest check that follows every download judges the bytes.
        why = fmt("%s: read error after %lld bytes", url, static_cast<long long>(r.received));
    }
    // Every failure deletes the output before reporting.
    if (!why.empty()) {
        vt_http_response_finish(&r, false);
        put_msg(msg, size, "%s", why.c_str());
        return 0;
    }
    if (!vt_http_response_finish(&r, true)) {
        put_msg(msg, size, "%s", r.error.c_str());
        return 0;
    }
    // The digest covers exactly the bytes written, and it is produced only after the file has been
    // flushed and closed.
    if (opts->sha256_out) sha256_final(&r.sha, opts->sha256_out);
    put_msg(msg, size, "%lld bytes", static_cast<long long>(r.received));
    return 1;
}
