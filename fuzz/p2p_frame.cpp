// Hostile byte streams into the frame readers: the in-memory parser the
// server runs over its receive buffer, and the blocking socket reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/socket.h>

#include "indexer/net.h"
#include "platform/platform.h"

namespace {

const uint8_t MAGIC[4] = {0xc0, 0xc0, 0xc0, 0xc0};

// Frames accepted by the buffer parser, in order: 1 per frame.
size_t parse_stream(const uint8_t* data, size_t size, std::vector<std::vector<uint8_t>>* payloads) {
    size_t off = 0, frames = 0;
    P2pFrame f;
    while (p2p_frame_parse(data + off, size - off, MAGIC, &f) == 1) {
        if (f.total != P2P_HEADER_LEN + f.len || f.total > size - off || f.len > P2P_MAX_PAYLOAD ||
            f.payload != data + off + P2P_HEADER_LEN || std::memchr(f.command, 0, 13) == nullptr)
            __builtin_trap();
        payloads->emplace_back(f.payload, f.payload + f.len);
        off += f.total;
        frames++;
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> parsed;
    const size_t frames = parse_stream(data ? data : reinterpret_cast<const uint8_t*>(""), size, &parsed);

    // The socket reader must see the same frames. Small inputs only: the whole
    // stream has to fit the socket buffer before the reader starts.
    if (size > 60000) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    UniqueFd a(fds[0]), b(fds[1]);
    if (size && hvnet_write(a.get(), data, size) != ssize_t(size)) return 0;
    ::shutdown(a.get(), SHUT_WR);
    char cmd[13];
    std::vector<uint8_t> payload;
    size_t got = 0;
    while (net_recv_dl(b.get(), MAGIC, cmd, &payload, 1000, 0) == 1) {
        if (got >= parsed.size() || payload != parsed[got]) __builtin_trap();
        got++;
    }
    if (got != frames) __builtin_trap();
    return 0;
}
