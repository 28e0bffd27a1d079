// Coin peer protocol: message framing, the blocking client used by the sync
// driver and the header proof, the client handshake, the payloads the node
// writes and reads itself, and the buffered output of the non-blocking
// chain-port server. The zone mesh messages travel in the same framing.
//
// Integers on the wire are little-endian unless noted; hashes travel in
// internal (wire) byte order. Every blocking wait here polls idx_sync_stop at
// least every 100 ms and gives up once it is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "chain/hash.h"

struct IndexDb;

// ---- constants ---------------------------------------------------------------

constexpr int32_t P2P_PROTOCOL_VERSION = 70015;
constexpr size_t P2P_HEADER_LEN = 24;
constexpr uint32_t P2P_MAX_PAYLOAD = 2097152;            // 2 MiB
constexpr size_t SERVE_OUT_MAX = P2P_MAX_PAYLOAD + 24;   // one largest message
constexpr size_t SERVE_OUT_INITIAL = 2048;
constexpr size_t P2P_AGENT_SEND_MAX = 100;
constexpr size_t P2P_VERSION_MAX = 86 + P2P_AGENT_SEND_MAX;  // largest version we build
constexpr size_t P2P_ADDR_LEN = 30;
constexpr size_t P2P_INV_LEN = 36;
constexpr uint32_t P2P_INV_TX = 1;
constexpr uint32_t P2P_INV_BLOCK = 2;
constexpr size_t P2P_HEADER80 = 80;
constexpr int32_t P2P_VERSION_AUXPOW = 0x100;
constexpr size_t NET_PEER_STR_MAX = 80;  // "%s:%u" of an IPv6 peer fits
constexpr size_t NET_SELF_IP_MAX = 22;   // dotted quad (plus room), terminated
constexpr size_t NET_PEER_AGENT_MAX = 128;

// ---- process-wide protocol state ---------------------------------------------

// Stop word: set by the engine (or a signal path) to end every blocking wait.
extern std::atomic<int> idx_sync_stop;
// This process's handshake nonce; never 0 once self_nonce_gen has run.
extern std::atomic<uint64_t> g_self_nonce;
// User agent sent in our version messages; points at constant text.
extern std::atomic<const char*> idx_sync_agent;
// What the last client handshake learned about its peer.
extern std::atomic<uint64_t> idx_sync_peer_services;
extern std::atomic<int64_t> idx_sync_peer_height;
// Counters of partial and blocked sends of the buffered output.
extern std::atomic<uint64_t> idx_serve_send_partial;
extern std::atomic<uint64_t> idx_serve_send_eagain;

// Draws g_self_nonce once per process from the entropy source (falling back
// to the wall clock); later calls do nothing.
void self_nonce_gen();

// The node's own public IPv4 address as learned from peers (g_self_ip) and
// the last handshake peer's user agent. They are written by whichever thread
// handshakes, so they are reached through these guarded accessors. The
// getters copy the terminated text (empty when unknown) into `out`.
void net_self_ip(char out[NET_SELF_IP_MAX]);
void net_self_ip_set(const char* text);  // at most 21 characters are kept; forgets the votes
// One peer's word about our address (`peer` as "host:port"). The address is
// taken only once two distinct peers agree (hosts compared, and ports too for
// loopback peers); a peer's newer word replaces its older one. 1 when `ip` is
// now our address.
int net_self_ip_vote(const char* peer, const char* ip);
void idx_sync_peer_agent(char out[NET_PEER_AGENT_MAX]);
void idx_sync_peer_agent_set(const char* text, size_t len);  // at most 127 bytes kept
// A peer's user agent as log lines and the peers table keep it: at most
// cap-1 bytes, each control byte (below 32, and 127) replaced by '?', so that
// it cannot forge log lines. Every path that keeps an agent cleans it here.
void net_agent_clean(char* dst, size_t cap, const char* src, size_t len);
// Clears the three values the handshake learns (done before every dial).
void idx_sync_peer_clear();

// ---- framing -------------------------------------------------------------------

// The 24-byte header for `payload` (which may be null when len is 0).
void p2p_frame_header(uint8_t out[P2P_HEADER_LEN], const uint8_t magic[4], const char* command,
                      const void* payload, size_t len);
// Checks a received header: 1 with the terminated command (12 bytes + NUL)
// and the payload length, or -1 for a wrong magic or an oversized length.
int p2p_header_check(const uint8_t hdr[P2P_HEADER_LEN], const uint8_t magic[4], char command[13],
                     uint32_t* len);
// 1 when the header's checksum field matches SHA-256d(payload).
int p2p_checksum_ok(const uint8_t hdr[P2P_HEADER_LEN], const void* payload, size_t len);

// One frame at the start of a receive buffer (for the non-blocking server).
struct P2pFrame {
    char command[13];
    const uint8_t* payload;  // points into the buffer
    uint32_t len;
    size_t total;            // header + payload: bytes to discard
};
// 1 with a complete, checked frame; 0 when more bytes are needed; -1 on a
// framing error (wrong magic, oversized length, bad checksum).
int p2p_frame_parse(const uint8_t* buf, size_t n, const uint8_t magic[4], P2pFrame* out);

// Exact command comparison including the terminating NUL: "pingx" is not
// "ping". `command` is a received, terminated 13-byte command.
int p2p_cmd_is(const char* command, const char* name);

// ---- blocking client -----------------------------------------------------------

// Resolves host (any family) and connects each address in turn, non-blocking
// with up to 5 s each; returns a blocking socket, or -1.
int net_connect(const char* host, uint16_t port);
// Reads exactly n bytes: 1, or 0 on time-out, close, error or stop. Each
// chunk may wait `wait_ms`, cut to what is left before `deadline_ms`
// (monotonic milliseconds; 0 = no deadline).
int read_n(int fd, void* buf, size_t n, int64_t wait_ms, int64_t deadline_ms);
// One message: 1 with command and payload; 0 on time-out, close, stop or read
// error; -1 on a framing error (the stream is then out of step).
int net_recv_dl(int fd, const uint8_t magic[4], char command[13], std::vector<uint8_t>* payload,
                int64_t wait_ms, int64_t deadline_ms);
// Writes header and payload completely: 1, else 0. With no payload only the
// header goes out.
int net_send(int fd, const uint8_t magic[4], const char* command, const void* payload = nullptr,
             size_t len = 0);

// What a version payload says, as far as the node reads it.
struct P2pVersionInfo {
    uint32_t len = 0;
    int is_self = 0;             // nonce equals g_self_nonce (needs >= 80 bytes)
    int has_services = 0;        // >= 12 bytes
    uint64_t services = 0;
    int receiver_mapped = 0;     // >= 46 bytes and bytes 38-39 are 0xFF 0xFF
    int has_agent = 0;           // agent and start height fit in the payload
    const uint8_t* agent = nullptr;  // points into the payload
    size_t agent_len = 0;
    int32_t start_height = 0;    // valid when has_agent
};
// Reads the fields of a version payload of any length (never fails).
void p2p_version_read(const uint8_t* p, size_t len, P2pVersionInfo* out);

// Client handshake: 1 when the peer sent version and verack, 2 when the peer
// is this process, 0 otherwise.
int p2p_handshake(int fd, const uint8_t magic[4], int64_t start_height);

// First IPv4 or IPv6 address of host as text: 1, or 0.
int net_resolve_str(const char* host, char* out, size_t size);
// 1 when an IPv4 address of host equals `self` (or g_self_ip when self is
// empty or null); a trailing ":port" on the self text is ignored.
int host_is_self(const char* host, const char* self);
// The connected peer as "%s:%u", or "?:0".
void net_peer_str(int fd, char out[NET_PEER_STR_MAX]);

// ---- payloads ------------------------------------------------------------------

// Our version payload (86 + agent length bytes; buf holds P2P_VERSION_MAX).
size_t serve_build_version(uint8_t* buf, int32_t start_height, uint64_t services);
// Compact size at buf[*pos] (at most 9 bytes), advancing *pos.
void put_varint(uint8_t* buf, size_t* pos, uint64_t value);
void put_varint(std::vector<uint8_t>* out, uint64_t value);
// Reads a count in the one-byte or 0xFD form at p[*pos]: 1 with the count and
// *pos advanced, or 0 (the 0xFE/0xFF forms, or too few bytes).
int net_policy_read_count(const uint8_t* p, size_t len, size_t* pos, uint64_t* count);

// Appends one 30-byte address record for "a.b.c.d:port": 1, or 0 when the
// text does not parse or fewer than 30 bytes remain.
int addr_entry(uint8_t* buf, size_t* pos, size_t cap, const char* addr, uint64_t services,
               uint32_t time);
// Records the usable addresses among the first `max_entries` (and at most
// 1,000) entries of an addr (mesh 0) or hvaddr (mesh 1) payload in the peers
// table, in one transaction; returns how many.
int addr_harvest(IndexDb* db, const uint8_t* payload, size_t len, int mesh,
                 uint64_t max_entries = UINT64_MAX);
// Counts the receiver address of a version payload from `peer` ("host:port")
// as that peer's word about our address when it is a public IPv4 address
// (net_self_ip_vote); 1 when it is now our address.
int learn_self_ip(const uint8_t* payload, size_t len, const char* peer);

struct P2pInv {
    uint32_t type;
    Hash256 hash;
};
// inv / getdata payload.
void p2p_inv_build(std::vector<uint8_t>* out, const P2pInv* items, size_t n);
// Reads an inv / getdata payload. Returns the announced count (also in
// *count when readable) with the first `max` entries in `out`, or -1 when
// the payload is malformed: unreadable count, or more entries announced than
// the payload holds.
int64_t p2p_inv_read(const uint8_t* p, size_t len, std::vector<P2pInv>* out, size_t max,
                     uint64_t* count = nullptr);

// getblocks / getheaders payload with a zero stop hash.
void p2p_locator_build(std::vector<uint8_t>* out, const Hash256* hashes, size_t n);
struct P2pLocator {
    uint32_t version = 0;
    uint64_t count = 0;               // set whenever the count was readable
    const uint8_t* hashes = nullptr;  // count x 32 bytes, in the payload
    const uint8_t* stop = nullptr;
};
// 1 when version, count, hashes and stop hash are all present; 0 when the
// count was read but the body is short; -1 when the count is unreadable.
int p2p_locator_read(const uint8_t* p, size_t len, P2pLocator* out);

// Length of the header record at p: 80, or 80 plus its AuxPoW section when
// version bit 0x100 is set; 0 when it is truncated or malformed. Checks the
// section's shape only, not the proof.
size_t p2p_header_len(const uint8_t* p, size_t len);
struct P2pHeaderRef {
    const uint8_t* data;  // header record (80 bytes, or more with AuxPoW)
    size_t len;
};
// headers payload: each record followed by a zero transaction count.
void p2p_headers_build(std::vector<uint8_t>* out, const P2pHeaderRef* headers, size_t n);
// Reads a headers payload: the count (up to `max` records are returned in
// `out`; a larger count is malformed), or -1 when a record or its
// transaction count is truncated or malformed.
int64_t p2p_headers_read(const uint8_t* p, size_t len, std::vector<P2pHeaderRef>* out,
                         size_t max);

// ---- buffered output (non-blocking server side) --------------------------------

// Per-connection output buffer. Pending bytes never exceed SERVE_OUT_MAX.
struct ServeOut {
    std::unique_ptr<uint8_t[]> buf;
    size_t len = 0;   // bytes held (sent ones included)
    size_t sent = 0;  // bytes of buf already written to the socket
    size_t cap = 0;
    size_t pending() const { return len - sent; }
    void clear() {
        buf.reset();
        len = sent = cap = 0;
    }
};
// 1, or 0 when the pending total would exceed SERVE_OUT_MAX or memory runs out.
int serve_out_append(ServeOut* out, const void* bytes, size_t n);
// Sends what is pending: 1 while healthy (all sent, or the socket would
// block), 0 on a send error or a zero-length send.
int serve_out_flush(ServeOut* out, int fd);
// Frames one message into the buffer and flushes. 1 on success; 0 on any
// failure, after which the caller must drop the connection. With no payload
// only the header is queued.
int serve_send(ServeOut* out, int fd, const uint8_t magic[4], const char* command,
               const void* payload = nullptr, size_t len = 0);
