// Peer protocol: framing over real sockets, the client handshake against a
// scripted loopback peer, payload codecs and the buffered output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "chain/coins.h"
#include "chain/pow.h"
#include "indexer/index_db.h"
#include "indexer/net.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// Network magic used on both ends of every test; frames read against a different magic are
// rejected, as the wrong-magic case shows.
const uint8_t MAGIC[4] = {0xc0, 0xc0, 0xc0, 0xc0};
using Bytes = std::vector<uint8_t>;

// A connected pair of local stream sockets, so bytes sent on a arrive on b and the reverse. If
// socketpair fails, both ends stay invalid, and tests check valid() before using them.
struct SockPair {
    UniqueFd a, b;
    SockPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            a.reset(fds[0]);
            b.reset(fds[1]);
        }
    }
};

// A loopback listener on a system-chosen port.
struct Listener {
    // Port 0 lets the system pick a free port. If bind or listen fails, port stays 0, and callers
    // assert that it is nonzero.
    UniqueFd fd = hvnet_bind_loopback(SOCK_STREAM, 0);
    uint16_t port = 0;
    Listener() {
        if (fd.valid() && hvnet_listen(fd.get(), 4) == 0) port = hvnet_local_port(fd.get());
    }
    // Blocks until a client connects; the returned handle owns the accepted socket.
    UniqueFd accept() { return UniqueFd(hvnet_accept(fd.get(), nullptr, nullptr)); }
};

// Paths are relative to the fixtures directory. A file that cannot be opened yields an empty
// vector, which callers catch by asserting a minimum size.
Bytes read_file(const std::string& rel) {
    std::ifstream in(std::string(VANTOR_FIXTURES) + "/" + rel, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the bytes a sender puts on the wire: the header (magic, command, length, checksum over
// the payload) in the first P2P_HEADER_LEN bytes, then the payload. Tests can then damage single
// bytes of a valid frame.
Bytes frame(const char* cmd, const Bytes& payload) {
    Bytes out(P2P_HEADER_LEN);
    p2p_frame_header(out.data(), MAGIC, cmd, payload.data(), payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE. The whole
// buffer must go out in one call, which holds for the small frames written here; a failed ASSERT
// returns only from this helper.
void write_raw(int fd, const Bytes& b) {
    ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
}

// A version payload as a peer would send it.
Bytes peer_version(uint64_t nonce, const std::string& agent, int32_t height, const uint8_t recv_ip[4],
                   uint64_t services = 5) {
    // 81 bytes reach through offset 80, the agent-length byte. Every field not set below stays
    // zero.
    Bytes v(81);
    v[0] = 0x7f, v[1] = 0x11, v[2] = 0x01;  // 70015
    // Services, little-endian at offsets 4..11. The default 5 is what the handshake cases expect
    // when no value is given.
    for (int i = 0; i < 8; i++) v[4 + i] = uint8_t(services >> (8 * i));
    // The receiver address is written IPv4-mapped: 0xFF 0xFF at 38..39, then the four bytes at
    // 40..43. With nullptr the address stays all zero, so nothing can be learned from it.
    if (recv_ip) {
        v[38] = v[39] = 0xFF;
        std::memcpy(v.data() + 40, recv_ip, 4);
    }
    // Nonce at 72..79; a value equal to our own nonce marks a connection to ourselves.
    for (int i = 0; i < 8; i++) v[72 + i] = uint8_t(nonce >> (8 * i));
    // Agent length as a compact size: one byte below 0xFD, otherwise 0xFD plus two little-endian
    // bytes. A 200-byte agent still takes the one-byte form (200 < 253).
    if (agent.size() < 0xFD) {
        v[80] = uint8_t(agent.size());
    } else {
        v[80] = 0xFD;
        v.push_back(uint8_t(agent.size()));
        v.push_back(uint8_t(agent.size() >> 8));
    }
    v.insert(v.end(), agent.begin(), agent.end());
    // Start height, little-endian. Going through uint32_t keeps a negative height's
    // two's-complement bytes, so -4 is sent as FC FF FF FF.
    for (int i = 0; i < 4; i++) v.push_back(uint8_t(uint32_t(height) >> (8 * i)));
    // Relay flag. With a short agent the payload is 81 + agent length + 5 bytes long.
    v.push_back(1);
    return v;
}

// One received message: its command and its payload.
struct Msg {
    std::string cmd;
    Bytes payload;
};

// Every message the other side sends until it closes or goes quiet.
std::vector<Msg> drain(int fd) {
    // Collection stops at the first result other than 1, so a malformed frame also ends the list;
    // each read waits at most 2000.
    std::vector<Msg> out;
    // Twelve command bytes plus the terminator.
    char cmd[13];
    Bytes pl;
    while (net_recv_dl(fd, MAGIC, cmd, &pl, 2000, 0) == 1) out.push_back({cmd, pl});
    return out;
}

// The learned peer details and our own address are process-wide, so tests reset them before and
// after use to keep one test's peers from affecting another.
void reset_learned() {
    idx_sync_peer_clear();
    net_self_ip_set("");
}

}  // namespace

// ---- framing ---------------------------------------------------------------------

TEST(NetFraming, RoundTripsPayloadsUpToTheLimit) {
    SockPair sp;
    ASSERT_TRUE(sp.a.valid());
    // Covers an empty payload and the largest one accepted.
    const std::vector<size_t> sizes = {0, 1, 1000, P2P_MAX_PAYLOAD};
    // The writer has its own thread because the largest payload may exceed what the socket pair
    // buffers; a send on this thread alone could block before any read starts.
    std::thread writer([&] {
        for (size_t n : sizes) {
            Bytes p(n);
            // Each size gets its own byte pattern (i*7+n cut to a byte), so a payload delivered
            // under the wrong size fails the check. For example, with n=1000, byte 3 is 1021 mod
            // 256 = 253.
            for (size_t i = 0; i < n; i++) p[i] = uint8_t(i * 7 + n);
            EXPECT_EQ(net_send(sp.a.get(), MAGIC, "block", p.data(), p.size()), 1);
        }
        EXPECT_EQ(net_send(sp.a.get(), MAGIC, "verack"), 1);
    });
    char cmd[13];
    Bytes got;
    for (size_t n : sizes) {
        ASSERT_EQ(net_recv_dl(sp.b.get(), MAGIC, cmd, &got, 5000, 0), 1) << n;
        EXPECT_STREQ(cmd, "block");
        ASSERT_EQ(got.size(), n);
        // Sampling every 4099th byte keeps the check quick on the largest payload while still
        // walking through all of it.
        for (size_t i = 0; i < n; i += 4099) ASSERT_EQ(got[i], uint8_t(i * 7 + n));
    }
    // A header-only message carries the checksum of SHA-256d of nothing.
    uint8_t hdr[P2P_HEADER_LEN];
    // The last message is read as a raw header so its exact wire bytes can be compared. The writer
    // is joined only after this read, since its final send must be consumed first.
    ASSERT_EQ(read_n(sp.b.get(), hdr, sizeof hdr, 5000, 0), 1);
    writer.join();
    // Magic, then "verack" zero-padded to twelve bytes, a zero length, and the checksum.
    const uint8_t want[P2P_HEADER_LEN] = {0xc0, 0xc0, 0xc0, 0xc0, 'v', 'e', 'r', 'a', 'c', 'k', 0, 0,
                                          0,    0,    0,    0,    0,   0,   0,   0,   0x5d, 0xf6, 0xe0, 0xe2};
    EXPECT_EQ(std::memcmp(hdr, want, sizeof hdr), 0);
}

TEST(NetFraming, ReportsFramingErrorsAndTruncation) {
    // A valid eight-byte ping frame that every case below copies and damages.
    const Bytes good = frame("ping", {1, 2, 3, 4, 5, 6, 7, 8});
    // Returns a damaged copy, so good stays intact for the later cases and the final parse.
    auto mutate = [&](std::function<void(Bytes&)> f) {
        Bytes b = good;
        f(b);
        return b;
    };
    // The oversized case writes 0x00200001 into the little-endian length field at bytes 16..19,
    // and the bad-checksum case flips a bit in byte 23, the last checksum byte.
    struct Case {
        const char* name;
        Bytes bytes;
        // -1 for a malformed frame, 0 for input that ends before a frame is complete.
        int want;
    } cases[] = {
        {"wrong magic", mutate([](Bytes& b) { b[0] ^= 1; }), -1},
        {"oversized length", mutate([](Bytes& b) { b[16] = 0x01, b[17] = 0, b[18] = 0x20, b[19] = 0; }), -1},
        {"bad checksum", mutate([](Bytes& b) { b[23] ^= 0x80; }), -1},
        {"payload tampered", mutate([](Bytes& b) { b.back() ^= 1; }), -1},
        {"truncated header", Bytes(good.begin(), good.begin() + 10), 0},
        {"truncated payload", Bytes(good.begin(), good.end() - 1), 0},
        {"nothing", {}, 0},
    };
    // A fresh pair per case, so leftover bytes of one case cannot reach the next.
    for (const Case& c : cases) {
        SockPair sp;
        // Half-closing the writer right after this lets the reader see end of stream at once, so
        // the truncated cases return 0 instead of waiting out the 5000 deadline.
        write_raw(sp.a.get(), c.bytes);
        ::shutdown(sp.a.get(), SHUT_WR);
        char cmd[13];
        Bytes pl;
        EXPECT_EQ(net_recv_dl(sp.b.get(), MAGIC, cmd, &pl, 5000, 0), c.want) << c.name;

        // The in-memory parser used by the server agrees.
        P2pFrame f;
        // The in-memory parser must return the same code on the same bytes, so socket reads and
        // buffered parsing accept and reject the same frames.
        EXPECT_EQ(p2p_frame_parse(c.bytes.data(), c.bytes.size(), MAGIC, &f), c.want) << c.name;
    }
    P2pFrame f;
    ASSERT_EQ(p2p_frame_parse(good.data(), good.size(), MAGIC, &f), 1);
    EXPECT_STREQ(f.command, "ping");
    EXPECT_EQ(f.len, 8u);
    // total counts the header plus the eight payload bytes, the span a buffered reader would
    // consume.
    EXPECT_EQ(f.total, good.size());
}

TEST(NetFraming, CommandsCompareIncludingTheTerminator) {
    char cmd[13] = "ping";
    EXPECT_TRUE(p2p_cmd_is(cmd, "ping"));
    // A prefix of the command does not match.
    EXPECT_FALSE(p2p_cmd_is(cmd, "pin"));
    std::strcpy(cmd, "pingpong");
    // A longer command in the buffer never matches a shorter name.
    EXPECT_FALSE(p2p_cmd_is(cmd, "ping"));
    // Only 12 bytes go on the wire.
    uint8_t hdr[P2P_HEADER_LEN];
    // A sixteen-character command is cut to the twelve bytes the header holds.
    p2p_frame_header(hdr, MAGIC, "abcdefghijklmnop", nullptr, 0);
    uint32_t len = 0;
    // Reading back yields those twelve characters plus a terminator in the 13-byte buffer.
    ASSERT_EQ(p2p_header_check(hdr, MAGIC, cmd, &len), 1);
    EXPECT_STREQ(cmd, "abcdefghijkl");
}

TEST(NetFraming, StopWordInterruptsABlockingRead) {
    SockPair sp;
    // Starts at a value the test never expects, so it shows whether the reader ran at all.
    int result = -2;
    std::thread reader([&] {
        uint8_t b[4];
        // Nothing is ever written to sp.a, so only the stop flag can end this read before its
        // 600000 deadline.
        result = read_n(sp.b.get(), b, sizeof b, 600000, 0);
    });
    // Setting the stop flag must make the pending read give up with 0. Clearing it afterwards
    // keeps later reads in this process from stopping at once.
    idx_sync_stop = 1;
    reader.join();
    idx_sync_stop = 0;
    EXPECT_EQ(result, 0);
}

// ---- client connections --------------------------------------------------------------

TEST(NetClient, ConnectsOnLoopbackAndNamesThePeer) {
    Listener l;
    ASSERT_NE(l.port, 0);
    UniqueFd c(net_connect("127.0.0.1", l.port));
    ASSERT_TRUE(c.valid());
    UniqueFd s = l.accept();
    char peer[NET_PEER_STR_MAX];
    // Formats the remote end as ip:port, while the accepted socket s keeps the connection open.
    net_peer_str(c.get(), peer);
    EXPECT_EQ(std::string(peer), "127.0.0.1:" + std::to_string(l.port));
    SockPair sp;
    // A Unix-domain socket has no IP address, so the text falls back to "?:0".
    net_peer_str(sp.a.get(), peer);
    EXPECT_STREQ(peer, "?:0");

    // A port nobody listens on.
    uint16_t closed;
    {
        // The listener closes at the end of this block, leaving a port with no listener, so the
        // connect below is refused.
        Listener gone;
        closed = gone.port;
    }
    EXPECT_EQ(net_connect("127.0.0.1", closed), -1);
    EXPECT_EQ(net_connect("", l.port), -1);

    char text[64];
    ASSERT_EQ(net_resolve_str("127.0.0.1", text, sizeof text), 1);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(net_resolve_str("127.0.0.1", text, 4), 0);

    reset_learned();
    // A host matches the current peer's address regardless of the peer's port.
    EXPECT_EQ(host_is_self("127.0.0.1", "127.0.0.1:22556"), 1);
    EXPECT_EQ(host_is_self("127.0.0.2", "127.0.0.1"), 0);
    EXPECT_EQ(host_is_self("127.0.0.1", ""), 0);  // nothing known about ourselves
    net_self_ip_set("127.0.0.1");
    // Once our own address is known, no peer string is needed for a match.
    EXPECT_EQ(host_is_self("127.0.0.1", nullptr), 1);
    reset_learned();
}

// Runs p2p_handshake against a scripted peer on a loopback connection; the
// script gets the peer's socket and our version payload.
struct HandshakeRun {
    // Stays -1 when the connection itself fails.
    int result = -1;
    std::vector<Msg> peer_saw;  // what we sent after our version
};

HandshakeRun run_handshake(const std::function<void(int fd)>& script, int64_t height = 7) {
    Listener l;
    HandshakeRun run;
    // The peer runs on its own thread because p2p_handshake blocks this one until it finishes or
    // the peer closes.
    std::thread peer([&] {
        UniqueFd s = l.accept();
        char cmd[13];
        Bytes pl;
        // If the first message is not our version, the script is skipped and peer_saw stays empty,
        // which the tests' size checks then catch.
        if (net_recv_dl(s.get(), MAGIC, cmd, &pl, 5000, 0) != 1 || !p2p_cmd_is(cmd, "version")) return;
        // After the script, the peer half-closes, so a handshake still waiting on a verack ends
        // with 0. drain then collects what we sent until we close.
        script(s.get());
        ::shutdown(s.get(), SHUT_WR);
        run.peer_saw = drain(s.get());
    });
    UniqueFd c(net_connect("127.0.0.1", l.port));
    if (c.valid()) run.result = p2p_handshake(c.get(), MAGIC, height);
    // Closing our end lets drain finish at once instead of after its quiet timeout.
    c.reset();
    // Joined before returning because the thread refers to l and run in this frame.
    peer.join();
    return run;
}

TEST(NetHandshake, CompletesAndLearnsPeerAndOwnAddress) {
    reset_learned();
    const uint8_t pub[4] = {203, 0, 113, 7};
    // Another peer has already said the same about our address.
    const Bytes earlier = peer_version(1, "", 0, pub);
    learn_self_ip(earlier.data(), earlier.size(), "198.51.100.77:22556");
    const Bytes ping = {9, 8, 7, 6, 5, 4, 3, 2};
    // verack before version, a ping and a look-alike command in between.
    HandshakeRun r = run_handshake([&](int fd) {
        // The early verack is accepted before the version. pingx must not be answered as a ping,
        // so exactly one pong comes back.
        net_send(fd, MAGIC, "verack");
        net_send(fd, MAGIC, "pingx", ping.data(), ping.size());
        net_send(fd, MAGIC, "ping", ping.data(), ping.size());
        Bytes v = peer_version(0x1234, "/peer:1.0/", 4242, pub, 0x405);
        net_send(fd, MAGIC, "version", v.data(), v.size());
    });
    EXPECT_EQ(r.result, 1);
    // We echo the real ping's payload in a pong, then send our verack after their version, and
    // nothing else.
    ASSERT_EQ(r.peer_saw.size(), 2u);
    EXPECT_EQ(r.peer_saw[0].cmd, "pong");
    EXPECT_EQ(r.peer_saw[0].payload, ping);
    EXPECT_EQ(r.peer_saw[1].cmd, "verack");

    // Services, height and agent come from the peer's version; our address comes from its receiver
    // field agreeing with the earlier report.
    EXPECT_EQ(idx_sync_peer_services.load(), 0x405u);
    EXPECT_EQ(idx_sync_peer_height.load(), 4242);
    char agent[NET_PEER_AGENT_MAX], self[NET_SELF_IP_MAX];
    idx_sync_peer_agent(agent);
    EXPECT_STREQ(agent, "/peer:1.0/");
    net_self_ip(self);
    EXPECT_STREQ(self, "203.0.113.7");
    reset_learned();
}

TEST(NetHandshake, DetectsAConnectionToOurselves) {
    reset_learned();
    // Our own server would answer with our own nonce.
    HandshakeRun r = run_handshake([](int fd) {
        uint8_t v[P2P_VERSION_MAX];
        // serve_build_version embeds our own nonce, so this version looks like one we sent.
        const size_t n = serve_build_version(v, 10, 0x400);
        net_send(fd, MAGIC, "version", v, n);
        net_send(fd, MAGIC, "verack");
    });
    // 2 marks a connection to ourselves, and no verack is sent back.
    EXPECT_EQ(r.result, 2);
    EXPECT_TRUE(r.peer_saw.empty());  // no verack for ourselves
}

TEST(NetHandshake, ShortAndOddVersions) {
    const uint8_t priv[4] = {192, 168, 1, 5};
    const uint8_t multicast[4] = {224, 0, 0, 1};
    // Each case gives the version sent, whether a verack follows, the expected handshake result,
    // and what should be recorded afterwards: services, agent, height and our own address.
    struct Case {
        const char* name;
        Bytes version;
        bool send_verack;
        int want;
        uint64_t services;
        std::string agent;
        int64_t height;
        const char* self;
    };
    // Cut to 45 bytes, the services at 4..11 are complete, but the receiver address, which ends at
    // byte 45, is cut short; only services are recorded.
    Bytes v45 = peer_version(1, "", 0, nullptr, 0x77);
    v45.resize(45);
    const uint8_t doc[4] = {198, 51, 100, 9};
    Bytes v60 = peer_version(1, "", 0, doc, 0x1);
    // Sixty bytes hold the full receiver address but no nonce or agent. The address agrees with
    // the earlier report, so it is learned.
    v60.resize(60);
    const std::string long_agent(200, 'a');
    Case cases[] = {
        {"45 bytes: services only", v45, true, 1, 0x77, "", 0, ""},
        {"60 bytes teaches our address", v60, true, 1, 0x1, "", 0, "198.51.100.9"},
        {"private receiver not learned", peer_version(2, "/x/", 5, priv), true, 1, 5, "/x/", 5, ""},
        {"multicast receiver not learned", peer_version(2, "/x/", 5, multicast), true, 1, 5, "/x/", 5, ""},
        {"agent cut to 127 bytes", peer_version(3, long_agent, 12, nullptr), true, 1, 5,
         long_agent.substr(0, 127), 12, ""},
        {"negative height ignored", peer_version(3, "/y/", -4, nullptr), true, 1, 5, "/y/", 0, ""},
        {"no verack", peer_version(4, "/z/", 1, nullptr), false, 0, 5, "/z/", 1, ""},
    };
    for (const Case& c : cases) {
        reset_learned();
        // Another peer has already said our address is 198.51.100.9.
        const Bytes earlier = peer_version(1, "", 0, doc);
        learn_self_ip(earlier.data(), earlier.size(), "198.51.100.77:22556");
        HandshakeRun r = run_handshake([&](int fd) {
            net_send(fd, MAGIC, "version", c.version.data(), c.version.size());
            if (c.send_verack) net_send(fd, MAGIC, "verack");
        });
        EXPECT_EQ(r.result, c.want) << c.name;
        // A verack goes back after every accepted version, even when the peer never sends its own.
        ASSERT_EQ(r.peer_saw.size(), 1u) << c.name;
        EXPECT_EQ(r.peer_saw[0].cmd, "verack") << c.name;
        EXPECT_EQ(idx_sync_peer_services.load(), c.services) << c.name;
        EXPECT_EQ(idx_sync_peer_height.load(), c.height) << c.name;
        char agent[NET_PEER_AGENT_MAX], self[NET_SELF_IP_MAX];
        idx_sync_peer_agent(agent);
        net_self_ip(self);
        EXPECT_EQ(std::string(agent), c.agent) << c.name;
        EXPECT_STREQ(self, c.self) << c.name;
    }
    reset_learned();

    // A peer that hangs up at once.
    HandshakeRun gone = run_handshake([](int) {});
    // The peer closes without sending a version, so the handshake returns 0.
    EXPECT_EQ(gone.result, 0);
}

// ---- payloads ---------------------------------------------------------------------

TEST(NetPayloads, VersionLayoutAndAgentCut) {
    // idx_sync_agent is a shared pointer; it is saved and restored so other tests see the usual
    // agent. The string is static so the pointer stays valid while set.
    const char* saved = idx_sync_agent.load();
    static const std::string agent150(150, 'q');
    idx_sync_agent = agent150.c_str();
    uint8_t v[P2P_VERSION_MAX];
    // The agent is cut to 100 bytes, giving 81 + 100 + 4 height bytes + 1 relay byte = 186. The
    // negative height is kept as given.
    const size_t n = serve_build_version(v, -3, 0x405);
    idx_sync_agent = saved;
    ASSERT_EQ(n, 186u);
    P2pVersionInfo info;
    p2p_version_read(v, n, &info);
    // The payload carries our own nonce, so reading it back flags it as ours.
    EXPECT_EQ(info.is_self, 1);
    EXPECT_EQ(info.services, 0x405u);
    EXPECT_EQ(info.agent_len, 100u);
    EXPECT_EQ(info.start_height, -3);
    EXPECT_EQ(v[0] | v[1] << 8 | v[2] << 16, 70015);
    for (int i = 20; i < 72; i++) ASSERT_EQ(v[i], 0) << i;  // both addresses zero
    EXPECT_EQ(v[185], 1);                                   // relay
    // Building a version leaves a nonzero nonce in place for later self-detection.
    EXPECT_NE(g_self_nonce.load(), 0u);
}

TEST(NetPayloads, CompactSizes) {
    // Widths: one byte below 253, three bytes with the 0xFD prefix up to 0xFFFF, five bytes with
    // 0xFE above that. The count reader accepts only the first two forms.
    struct Case {
        uint64_t value;
        size_t width;
        bool readable;
    } cases[] = {{0, 1, true}, {252, 1, true}, {253, 3, true}, {0xFFFF, 3, true}, {0x10000, 5, false}};
    for (const Case& c : cases) {
        uint8_t b[9];
        size_t pos = 0;
        put_varint(b, &pos, c.value);
        EXPECT_EQ(pos, c.width) << c.value;
        size_t rpos = 0;
        uint64_t got = 0;
        // A five-byte count is refused with 0 even though put_varint wrote it correctly.
        EXPECT_EQ(net_policy_read_count(b, pos, &rpos, &got), c.readable ? 1 : 0) << c.value;
        if (c.readable) {
            EXPECT_EQ(got, c.value);
        }
        // Cut short, nothing is readable.
        rpos = 0;
        // Dropping the last byte of a multi-byte count leaves it incomplete; one-byte counts have
        // nothing to drop.
        if (c.width > 1) {
            EXPECT_EQ(net_policy_read_count(b, pos - 1, &rpos, &got), 0);
        }
    }
}

TEST(NetPayloads, InventoriesAndLocators) {
    std::vector<P2pInv> items(3);
    for (int i = 0; i < 3; i++) {
        items[i].type = i == 1 ? P2P_INV_TX : P2P_INV_BLOCK;
        items[i].hash.fill(uint8_t(i + 1));
    }
    Bytes p;
    // One count byte, then 36 bytes per item: four type bytes and the 32-byte hash.
    p2p_inv_build(&p, items.data(), items.size());
    ASSERT_EQ(p.size(), 1 + 3 * 36u);
    std::vector<P2pInv> back;
    uint64_t count = 0;
    // With a limit of 2 only two items are kept, but the return value and count both report the 3
    // the payload declares.
    EXPECT_EQ(p2p_inv_read(p.data(), p.size(), &back, 2, &count), 3);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].type, P2P_INV_TX);
    EXPECT_EQ(back[1].hash, items[1].hash);

    Bytes lying = p;
    lying[0] = 4;  // claims one entry more than it carries
    // A count larger than the payload can carry is an error, and the output is left empty.
    EXPECT_EQ(p2p_inv_read(lying.data(), lying.size(), &back, 10), -1);
    EXPECT_TRUE(back.empty());
    const Bytes wide = {0xFE, 1, 0, 0, 0};
    // A five-byte 0xFE count is refused outright, as is an empty payload.
    EXPECT_EQ(p2p_inv_read(wide.data(), wide.size(), &back, 10), -1);
    EXPECT_EQ(p2p_inv_read(nullptr, 0, &back, 10), -1);

    std::vector<Hash256> loc(2);
    loc[0].fill(0xAA);
    loc[1].fill(0xBB);
    // Four version bytes, a one-byte count, the two hashes, and a stop hash.
    p2p_locator_build(&p, loc.data(), loc.size());
    ASSERT_EQ(p.size(), 4 + 1 + 3 * 32u);
    P2pLocator l;
    ASSERT_EQ(p2p_locator_read(p.data(), p.size(), &l), 1);
    EXPECT_EQ(l.version, uint32_t(P2P_PROTOCOL_VERSION));
    EXPECT_EQ(l.count, 2u);
    EXPECT_EQ(std::memcmp(l.hashes + 32, loc[1].data(), 32), 0);
    // No stop hash was given, so it is all zero.
    EXPECT_EQ(l.stop[31], 0);
    // Missing the last stop byte returns 0, yet the count read before the cut is already set.
    EXPECT_EQ(p2p_locator_read(p.data(), p.size() - 1, &l), 0);  // stop hash cut
    EXPECT_EQ(l.count, 2u);
    // Turns the count byte into an 0xFF prefix, which the reader refuses with -1.
    p[4] = 0xFF;
    EXPECT_EQ(p2p_locator_read(p.data(), p.size(), &l), -1);
}

TEST(NetPayloads, HeaderRecordsWithAndWithoutAuxPow) {
    const CoinProfile* doge = idx_coin_by_name("doge");
    ASSERT_NE(doge, nullptr);
    // Real merged-mined records (one in witness form): the structural length
    // equals what the full proof check consumes.
    for (const char* f : {"auxpow/auxpow-header-79e9e6f4.bin", "auxpow/auxpow-header-segwit-80f90867.bin"}) {
        const Bytes rec = read_file(f);
        ASSERT_GT(rec.size(), 80u) << f;
        size_t consumed = 0;
        // idx_pow_check2 reports how many bytes the full header-and-proof check used. The
        // structural length from p2p_header_len, found without checking, must equal it and the
        // whole record.
        ASSERT_EQ(idx_pow_check2(rec.data(), rec.size(), &doge->pow_limit, &consumed, nullptr, 0), 1) << f;
        EXPECT_EQ(p2p_header_len(rec.data(), rec.size()), consumed) << f;
        EXPECT_EQ(consumed, rec.size()) << f;
        // One byte short, the length cannot be determined, and 0 is returned.
        EXPECT_EQ(p2p_header_len(rec.data(), rec.size() - 1), 0u) << f;
    }
    const Bytes aux = read_file("auxpow/auxpow-header-79e9e6f4.bin");
    Bytes plain(80, 0x11);
    plain[1] = 0;  // version 0x11: no AuxPoW bit
    // Without the AuxPoW bit a record is exactly 80 bytes, so 79 bytes is too short.
    EXPECT_EQ(p2p_header_len(plain.data(), 80), 80u);
    EXPECT_EQ(p2p_header_len(plain.data(), 79), 0u);

    const P2pHeaderRef hs[2] = {{plain.data(), 80}, {aux.data(), aux.size()}};
    Bytes p;
    // One leading count byte, then each header followed by a zero transaction count: 1 + (80+1) +
    // (aux+1).
    p2p_headers_build(&p, hs, 2);
    ASSERT_EQ(p.size(), 1 + 81 + aux.size() + 1);
    std::vector<P2pHeaderRef> back;
    ASSERT_EQ(p2p_headers_read(p.data(), p.size(), &back, 2000), 2);
    EXPECT_EQ(back[1].len, aux.size());
    EXPECT_EQ(std::memcmp(back[1].data, aux.data(), aux.size()), 0);

    // Dropping the final byte removes the last transaction count, so the whole message is refused.
    EXPECT_EQ(p2p_headers_read(p.data(), p.size() - 1, &back, 2000), -1);  // tx count missing
    // A limit of 1, below the declared 2, also fails the whole read.
    EXPECT_EQ(p2p_headers_read(p.data(), p.size(), &back, 1), -1);         // more than allowed
    Bytes lying = p;
    // A count of 40 with only two records present is refused.
    lying[0] = 40;
    EXPECT_EQ(p2p_headers_read(lying.data(), lying.size(), &back, 2000), -1);
}

TEST(NetPayloads, AddressRecordsAndOwnAddress) {
    uint8_t buf[64];
    size_t pos = 0;
    // Writes one 30-byte record at pos with the given services and time, and advances pos by 30.
    ASSERT_EQ(addr_entry(buf, &pos, sizeof buf, "1.2.3.4:22556", 0x405, 0x01020304), 1);
    EXPECT_EQ(pos, 30u);
    const uint8_t want[30] = {4, 3, 2, 1, 0x05, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0xFF, 0xFF, 1, 2, 3, 4, 0x58, 0x1c};
    EXPECT_EQ(std::memcmp(buf, want, 30), 0);
    // An out-of-range octet, a missing port, a port above 65535, non-numeric octets and trailing
    // junk after the port each return 0.
    for (const char* bad : {"1.2.3.256:1", "1.2.3.4", "1.2.3.4:65536", "a.b.c.d:1", "1.2.3.4:5x"})
        EXPECT_EQ(addr_entry(buf, &pos, sizeof buf, bad, 0, 0), 0) << bad;
    // Only 29 bytes remain, so nothing is written and 0 comes back.
    pos = sizeof buf - 29;  // one byte short of a record
    EXPECT_EQ(addr_entry(buf, &pos, sizeof buf, "1.2.3.4:1", 0, 0), 0);

    // Only public addresses are learned. 172.32 lies outside 172.16–172.31, while 0/8, 10/8,
    // loopback, multicast, link-local, 172.16/12 and 192.168/16 are refused.
    struct Case {
        uint8_t ip[4];
        bool learned;
    } cases[] = {{{203, 0, 113, 7}, true},  {{172, 32, 0, 1}, true},   {{0, 1, 2, 3}, false},
                 {{10, 0, 0, 1}, false},    {{127, 0, 0, 1}, false},   {{224, 0, 0, 1}, false},
                 {{169, 254, 1, 1}, false}, {{172, 16, 0, 1}, false},  {{172, 31, 9, 9}, false},
                 {{192, 168, 0, 1}, false}};
    for (const Case& c : cases) {
        net_self_ip_set("");
        Bytes v = peer_version(1, "", 0, c.ip);
        // Two distinct peers report the same address, enough to teach a public one.
        learn_self_ip(v.data(), v.size(), "198.51.100.1:22556");
        learn_self_ip(v.data(), v.size(), "198.51.100.2:22556");
        char self[NET_SELF_IP_MAX];
        net_self_ip(self);
        EXPECT_EQ(self[0] != '\0', c.learned) << int(c.ip[0]) << "." << int(c.ip[1]);
    }
    net_self_ip_set("");
}

// One peer's word about our address would let it make us drop a seed or skip
// an address as "ourselves": only two distinct peers that agree teach it.
TEST(NetPayloads, OwnAddressNeedsTwoPeersThatAgree) {
    const uint8_t x[4] = {203, 0, 113, 7}, y[4] = {203, 0, 113, 8};
    // Each step feeds one peer's version and names what our address should be afterwards.
    const struct {
        const char* peer;
        const uint8_t* ip;
        const char* self;  // what we believe afterwards
    } steps[] = {
        {"198.51.100.1:22556", x, ""},
        {"198.51.100.1:22557", x, ""},  // the same host again
        {"198.51.100.1:22556", x, ""},
        {"198.51.100.2:22556", y, ""},  // a second peer that disagrees
        {"198.51.100.3:22556", x, "203.0.113.7"},
        {"198.51.100.2:22556", x, "203.0.113.7"},
        {nullptr, nullptr, nullptr},    // start over
        {"127.0.0.1:5001", y, ""},      // local nodes differ by port
        {"127.0.0.1:5002", y, "203.0.113.8"},
    };
    reset_learned();
    // Peers .1 and .3 agreeing on x teach it even though .2 disagreed, and .2's later switch to x
    // changes nothing. Loopback peers count as distinct when their ports differ, unlike the
    // repeated public host.
    for (const auto& st : steps) {
        // A null peer marks a reset of all learned state.
        if (!st.peer) {
            reset_learned();
            continue;
        }
        const Bytes v = peer_version(1, "", 0, st.ip);
        learn_self_ip(v.data(), v.size(), st.peer);
        char self[NET_SELF_IP_MAX];
        net_self_ip(self);
        EXPECT_STREQ(self, st.self) << st.peer;
    }
    reset_learned();
}

TEST(NetPayloads, HarvestKeepsOnlyPublicMappedAddresses) {
    std::string tmpl = (fs::temp_directory_path() / "nettest-XXXXXX").string();
    // mkdtemp replaces XXXXXX in place, giving a fresh directory for the database.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    IndexDbPtr db = idx_db_open(tmpl + "/t.db");
    ASSERT_TRUE(db);

    // Builds an address message: a compact-size count, then one 30-byte record per entry.
    auto list = [](const std::vector<std::string>& addrs) {
        Bytes p;
        put_varint(&p, addrs.size());
        for (const std::string& a : addrs) {
            uint8_t rec[30];
            size_t pos = 0;
            // "v6" fills the record with 0x20 bytes, so its address is not IPv4-mapped.
            if (a == "v6") {
                std::memset(rec, 0x20, sizeof rec);
            } else {
                addr_entry(rec, &pos, sizeof rec, a.c_str(), 1, 0);
            }
            p.insert(p.end(), rec, rec + 30);
        }
        return p;
    };
    // With our own address set, a record naming it is skipped.
    net_self_ip_set("203.0.113.7");
    const Bytes p = list({"8.8.4.4:22556", "192.168.1.5:22556", "9.9.9.9:0", "224.0.0.1:5", "v6",
                          "203.0.113.7:22556", "203.0.113.70:1"});
    EXPECT_EQ(addr_harvest(db.get(), p.data(), p.size(), 0), 3);
    std::vector<IdxPeerRow> rows;
    idx_db_peers_rows(db.get(), &rows, 10);
    std::vector<std::string> got;
    for (const IdxPeerRow& r : rows) got.push_back(r.addr);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"203.0.113.70:1", "224.0.0.1:5", "8.8.4.4:22556"}));
    net_self_ip_set("");

    // Hostile or empty counts record nothing.
    Bytes wide = p;
    wide[0] = 0xFE;
    // An 0xFE count is refused as a whole, so nothing is recorded.
    EXPECT_EQ(addr_harvest(db.get(), wide.data(), wide.size(), 0), 0);
    Bytes lying = p;
    lying[0] = 8;
    // Eight records claimed but seven present: nothing is recorded.
    EXPECT_EQ(addr_harvest(db.get(), lying.data(), lying.size(), 0), 0);
    const Bytes zero = {0};
    EXPECT_EQ(addr_harvest(db.get(), zero.data(), zero.size(), 1), 0);

    // A 0xFD count of 5000 is read as 1000 (no database: nothing is written).
    Bytes big;
    // Only 1000 of the 5000 records are counted, and with a null database the count is returned
    // without writing.
    big.push_back(0xFD);
    big.push_back(5000 & 0xFF);
    big.push_back(5000 >> 8);
    for (int i = 0; i < 5000; i++) {
        uint8_t rec[30];
        size_t pos = 0;
        addr_entry(rec, &pos, sizeof rec, "8.8.4.4:1", 0, 0);
        big.insert(big.end(), rec, rec + 30);
    }
    EXPECT_EQ(addr_harvest(nullptr, big.data(), big.size(), 1), 1000);

    idx_db_close(db);
    fs::remove_all(tmpl);
}

// A full address message is one write transaction, and the peers table
// stays bounded however many messages arrive: rows of peers never connected
// to go first.
TEST(NetPayloads, HarvestWritesOnceAndBoundsThePeersTable) {
    std::string tmpl = (fs::temp_directory_path() / "nettest-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    IndexDbPtr db = idx_db_open(tmpl + "/t.db");
    ASSERT_TRUE(db);
    // Clears our address so no generated record is dropped as ourselves.
    net_self_ip_set("");
    // A peer once connected to; trimming removes never-connected rows first, so this one must
    // survive.
    idx_db_peer_seen(db.get(), "9.9.9.9:22556", 1, "/good/", 1000);  // connected once, long ago
    int commits = 0;
    // The hook counts every commit on the connection; returning 0 lets each commit go through.
    sqlite3_commit_hook(
        db->conn.get(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
    int next = 0;
    for (int m = 0; m < 5; m++) {
        // An 0xFD count of 1000, followed by 1000 records.
        Bytes p = {0xFD, 1000 & 0xFF, 1000 >> 8};
        for (int i = 0; i < 1000; i++, next++) {
            uint8_t rec[30];
            size_t pos = 0;
            const std::string a = "12." + std::to_string(next / 62500) + "." + std::to_string(next / 250 % 250) +
                                  "." + std::to_string(next % 250 + 1) + ":22556";
            ASSERT_EQ(addr_entry(rec, &pos, sizeof rec, a.c_str(), 1, 0), 1);
            p.insert(p.end(), rec, rec + 30);
        }
        commits = 0;
        // m & 1 alternates the last argument between 0 and 1, and each message must commit exactly
        // once.
        EXPECT_EQ(addr_harvest(db.get(), p.data(), p.size(), m & 1), 1000);
        EXPECT_EQ(commits, 1) << "message " << m;
    }
    // Removes the hook before the counting query below.
    sqlite3_commit_hook(db->conn.get(), nullptr, nullptr);
    SqlStmt count(db->conn.get(), "SELECT COUNT(*) FROM peers");
    ASSERT_EQ(count.step(), SQLITE_ROW);
    // 5000 new rows plus the connected one arrived, but the table holds exactly IDX_PEERS_MAX.
    EXPECT_EQ(count.col_int64(0), IDX_PEERS_MAX);
    std::vector<IdxPeerRow> rows;
    idx_db_peers_rows(db.get(), &rows, 100000);
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const IdxPeerRow& r) { return r.addr == "9.9.9.9:22556"; }));
    idx_db_close(db);
    fs::remove_all(tmpl);
}

// ---- buffered output ---------------------------------------------------------------

TEST(NetServeOut, QueuesWhenTheSocketIsFullAndCapsPendingBytes) {
    SockPair sp;
    // Nonblocking, so serve_send writes what fits and queues the rest instead of blocking.
    ASSERT_EQ(hvnet_set_nonblocking(sp.a.get(), true), 0);
    ServeOut out;
    const Bytes small = {1, 2, 3};
    // A small message fits the socket buffer, so nothing is queued.
    ASSERT_EQ(serve_send(&out, sp.a.get(), MAGIC, "ping", small.data(), small.size()), 1);
    EXPECT_EQ(out.pending(), 0u);

    // A largest message does not fit the socket buffer: the rest waits.
    Bytes big(P2P_MAX_PAYLOAD, 0x5A);
    ASSERT_EQ(serve_send(&out, sp.a.get(), MAGIC, "block", big.data(), big.size()), 1);
    EXPECT_GT(out.pending(), 0u);
    // The queue's capacity stays within SERVE_OUT_MAX however much is pending.
    EXPECT_LE(out.cap, SERVE_OUT_MAX);
    // A second one would exceed the cap.
    EXPECT_EQ(serve_send(&out, sp.a.get(), MAGIC, "block", big.data(), big.size()), 0);
    // One byte more than the room left under the cap, so appending it is refused with 0.
    const Bytes over(SERVE_OUT_MAX - out.pending() + 1);
    EXPECT_EQ(serve_out_append(&out, over.data(), over.size()), 0);

    // Drain the reader while flushing; a small message queued meanwhile
    // arrives after the big one.
    std::thread reader([&] {
        char cmd[13];
        Bytes pl;
        // Messages must arrive in send order: ping, the large block, then the verack queued behind
        // it.
        ASSERT_EQ(net_recv_dl(sp.b.get(), MAGIC, cmd, &pl, 5000, 0), 1);
        EXPECT_STREQ(cmd, "ping");
        ASSERT_EQ(net_recv_dl(sp.b.get(), MAGIC, cmd, &pl, 5000, 0), 1);
        EXPECT_STREQ(cmd, "block");
        EXPECT_EQ(pl.size(), P2P_MAX_PAYLOAD);
        ASSERT_EQ(net_recv_dl(sp.b.get(), MAGIC, cmd, &pl, 5000, 0), 1);
        EXPECT_STREQ(cmd, "verack");
    });
    // Queued behind the pending block bytes, not written ahead of them.
    ASSERT_EQ(serve_send(&out, sp.a.get(), MAGIC, "verack"), 1);
    // Waits for room with poll, then flushes; each flush must succeed until the queue is empty.
    while (out.pending() > 0) {
        pollfd p{sp.a.get(), POLLOUT, 0};
        hvnet_poll(&p, 1, 1000);
        ASSERT_EQ(serve_out_flush(&out, sp.a.get()), 1);
    }
    reader.join();
    // Once everything is flushed, the buffer holds no bytes.
    EXPECT_EQ(out.len, 0u);

    // A closed peer fails the flush.
    sp.b.reset();
    // With the reader closed, sending fails and returns 0.
    EXPECT_EQ(serve_send(&out, sp.a.get(), MAGIC, "ping", small.data(), small.size()), 0);
}
