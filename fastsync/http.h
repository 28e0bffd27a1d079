// The snapshot download's HTTP(S) client: one GET of one file to disk with a
// byte cap, a stall time-out and the process-wide stop flag. libcurl carries
// the bytes; the checks that decide what is accepted (URL form, status,
// length, cap, stop) are ours and sit in VtHttpResponse, which the transport
// feeds header lines and body chunks.
//
// TLS: with certificate checking on, the server's certificate must chain to
// the system trust store, or to the CA file given, and name the host. The
// caller turns it off only where another gate (a pinned signing key) decides.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "chain/hash.h"

// Set at teardown: a download in progress ends with "stopped".
extern std::atomic<int> vt_snap_stop;
// Longest wait for a connection or for the next bytes, in milliseconds
// (20,000). Tests shorten it; nothing else changes it.
extern std::atomic<int> vt_http_timeout_ms;
// The least transfer rate, in bytes per second, averaged over a time-out's
// span: a server that drips bytes just often enough to dodge the idle
// time-out is dropped. Each download also has a total deadline: its byte
// cap (the size expected) at this rate, plus twice the time-out.
constexpr int64_t VT_HTTP_MIN_RATE = 32768;
// The total deadline of a download with this byte cap, in milliseconds.
int64_t vt_http_deadline_ms(int64_t cap);

// A URL split into its parts: scheme "http" or "https", host (1..255
// characters of letters, digits, '.', '-', '_'), port (1..65535, default 80
// or 443), path (default "/", at most 511 characters, no spaces or control
// characters or '#').
struct VtUrl {
    bool tls = false;
    std::string host;
    std::string port;
    std::string path;
};
// 1 when the URL has the accepted form, else 0.
int vt_url_parse(const char* url, VtUrl* out);

struct VtHttpOptions {
    // Check the server's certificate on https:// (system store or ca_file).
    bool verify_tls = true;
    const char* ca_file = nullptr;
    // When set, receives the SHA-256 of the bytes written.
    uint8_t* sha256_out = nullptr;
};

// The response as it arrives. Header lines (each with its CR LF) go to
// vt_http_on_header, the body to vt_http_on_body; each returns 1 to go on
// or 0 with `error` set. The output file is opened when the header ends.
struct VtHttpResponse {
    std::string label;       // the URL, for messages
    std::string out_path;
    int64_t cap = 0;
    int status = -1;         // from the status line; -1 until read
    int64_t content_length = -1;
    bool header_done = false;
    int64_t received = 0;    // body bytes written
    int fd = -1;
    Sha256Ctx sha;
    std::string error;       // first failure
};
void vt_http_response_init(VtHttpResponse* r, const std::string& label, const std::string& out_path, int64_t cap);
int vt_http_on_header(VtHttpResponse* r, const char* line, size_t len);
int vt_http_on_body(VtHttpResponse* r, const uint8_t* data, size_t len);
// Closes the output file (forcing it to disk when `keep`) or deletes it.
// 1 when kept and flushed.
int vt_http_response_finish(VtHttpResponse* r, bool keep);

// GETs `url` into `out_path`: 1 when the whole body (Content-Length bytes
// when the server names a length, else to the end of the stream) is written
// and on disk; 0 with the message, and no output file, otherwise.
int vt_http_get_file(const char* url, const char* out_path, int64_t cap, char* msg, size_t size,
                     const VtHttpOptions* opts = nullptr);
