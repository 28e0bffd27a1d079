// The loopback resolver, checked with real DNS clients (dig, dnspython)
// over UDP and TCP, plus its TCP limits, idle time-outs, lazy-mode parking
// and the resolver thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dns/resolver.h"
#include "platform/platform.h"
#include "support/require.h"
#include "zone_fixture.h"

namespace {

using zt::Bytes;

// Interpreter used for dnspython decoding; tests that need it check it with have() first.
const char kPython[] = "/usr/bin/python3";
// 64 hex digits, the 32-byte digest every TLSA record here carries; answers are compared against
// it after normalising dig's output.
const std::string kTlsaHex = std::string(64, 'a');

// Only checks that the path is executable; tests use it to skip or fail when dig or python3 is
// absent.
bool have(const char* prog) { return access(prog, X_OK) == 0; }

// Runs the command through the shell with popen and returns everything it wrote to stdout. Callers
// append 2>&1, so error text lands in the result and shows up in failure messages. If popen fails
// the result is empty.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Collapses runs of spaces and tabs into single spaces and trims both ends, so dig's tab-aligned
// rows compare as plain strings.
std::string squeeze(const std::string& line) {
    std::istringstream in(line);
    std::string w, out;
    while (in >> w) out += (out.empty() ? "" : " ") + w;
    return out;
}

// The parts of dig's report the tests look at.
struct DigReply {
    std::string status;              // NOERROR, NXDOMAIN, ...
    std::string flags;               // "qr aa rd"
    std::vector<std::string> answer; // whitespace squeezed, in order
    // Set once the OPT PSEUDOSECTION header appears, i.e. the reply carried an OPT record.
    bool opt = false;
    std::string opt_udp;             // advertised size
    // Text after "; EDE: ", e.g. "14 (Not Ready): (...)".
    std::string ede;
    // Stays -1 if dig printed no MSG SIZE line, e.g. on a timeout.
    int size = -1;
    std::string transport;           // "UDP" or "TCP": what dig really used
    // Full dig output, streamed into assertion messages.
    std::string text;
};

// One try with a 3 s limit, so a silent server fails the case quickly instead of being retried.
// Each line is checked against every pattern; only the answer section depends on the previous
// lines.
DigReply dig(int port, const std::string& args) {
    DigReply r;
    r.text = run("dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=3 " + args + " 2>&1");
    std::istringstream in(r.text);
    std::string line;
    bool in_answer = false;
    while (std::getline(in, line)) {
        // Status is the text between "status: " and the next comma, e.g. "NXDOMAIN".
        if (auto p = line.find("status: "); p != std::string::npos)
            r.status = line.substr(p + 8, line.find(',', p) - p - 8);
        // Flags run from after ";; flags: " (10 characters) to the next ';'.
        if (line.rfind(";; flags: ", 0) == 0) r.flags = line.substr(10, line.find(';', 10) - 10);
        if (line.find("OPT PSEUDOSECTION") != std::string::npos) r.opt = true;
        // "udp: " counts only inside the OPT pseudosection and only the first time, so other text
        // containing it cannot overwrite the size.
        if (auto p = line.find("udp: "); r.opt && p != std::string::npos && r.opt_udp.empty())
            r.opt_udp = squeeze(line.substr(p + 5));
        if (line.rfind("; EDE: ", 0) == 0) r.ede = line.substr(7);
        // The SERVER line ends in "(UDP)" or "(TCP)"; the three characters before the closing
        // parenthesis name the transport dig used.
        if (line.rfind(";; SERVER: ", 0) == 0 && line.size() > 5) r.transport = line.substr(line.size() - 4, 3);
        // 16 is the length of "MSG SIZE  rcvd: " (two spaces), so the number follows.
        if (auto p = line.find("MSG SIZE  rcvd: "); p != std::string::npos) r.size = std::stoi(line.substr(p + 16));
        // Answer rows are every line after this header up to the next blank line.
        if (line == ";; ANSWER SECTION:") {
            in_answer = true;
            continue;
        }
        if (line.empty()) in_answer = false;
        if (in_answer) r.answer.push_back(squeeze(line));
    }
    return r;
}

// Zone store holding the published zones, the view the store admitted them
// with, and the view the resolver answers from (which may name another
// owner, as after a transfer).
struct Zones {
    // Holds a zone store filled through admit_view and a second view, serve_view, for the
    // resolver. The two disagree on purpose: delta is admitted under A but served as B's, and
    // gamma exists only in the serve list.
    zt::TempDir dir;
    zt::Key A = zt::key(1), B = zt::key(2);
    SpTestView* admit_tv = nullptr;
    SpTestView* serve_tv = nullptr;
    ChainView admit_view{}, serve_view{};
    ZoneStore* st = nullptr;
    std::string store_path, serve_list;

    Zones() {
        // Built first because publish() admits every op against this view.
        admit_tv = sp_view_open_test(
            zt::write_owners(dir, "admit.txt",
                             {{"alpha", A.h160},
                              {"beta", A.h160},
                              {"bulk", A.h160},
                              {"delta", A.h160},
                              {"steer", A.h160}})
                .c_str(),
            100);
        sp_view_oracle(&admit_view, admit_tv);
        // The list path is kept because ThreadServesBothPorts passes it to the resolver thread as
        // its test view.
        serve_list = zt::write_owners(dir, "serve.txt",
                                      {{"alpha", A.h160},
                                       {"beta", A.h160},
                                       {"bulk", A.h160},
                                       {"gamma", A.h160},
                                       {"delta", B.h160},
                                       {"steer", A.h160}});
        serve_tv = sp_view_open_test(serve_list.c_str(), 100);
        sp_view_oracle(&serve_view, serve_tv);
        store_path = dir.file("dns-tbk.db");
        st = sp_state_open(store_path.c_str());

        // 900 hex digits, which the generic "\# 450" form below decodes to 450 bytes of rdata.
        const std::string big(900, 'b');
        // alpha covers the plain types, a host with a TLSA pin (www) and a CNAME (mail).
        publish("alpha", {{"", "A", "192.0.2.1"},
                          {"", "AAAA", "2001:db8::1"},
                          {"", "TXT", "hello world"},
                          {"www", "A", "192.0.2.2"},
                          {"www", "AAAA", "2001:db8::2"},
                          {"_443._tcp.www", "TLSA", ("3 1 1 " + kTlsaHex).c_str()},
                          {"mail", "CNAME", "www.alpha.tobr"}});
        // beta's pin sits at the apex, so beta.tobr itself is steered.
        publish("beta", {{"", "A", "192.0.2.9"}, {"_443._tcp", "TLSA", ("3 1 1 " + kTlsaHex).c_str()}});
        // Three 450-byte records at one host: 475 bytes each on the wire.
        const std::string g = "\\# 450 " + big;
        // Three private-use types at one owner, so an ANY query at big.bulk.tobr has exactly three
        // large records to fit or drop.
        publish("bulk", {{"big", "TYPE65280", g.c_str()}, {"big", "TYPE65281", g.c_str()}, {"big", "TYPE65282", g.c_str()}});
        // Published by A, while serve_view names B as delta's owner, so the resolver must not
        // serve this record.
        publish("delta", {{"", "A", "192.0.2.4"}});
        // api.steer exists only because it pins a key; _tcp.api.steer is an
        // empty non-terminal.
        publish("steer", {{"", "A", "192.0.2.5"},
                          {"", "TXT", "apex"},
                          {"_443._tcp.api", "TLSA", ("3 1 1 " + kTlsaHex).c_str()}});
    }
    ~Zones() {
        sp_state_close(st);
        sp_view_close(admit_tv);
        sp_view_close(serve_tv);
    }

    // Label relative to the zone (empty for the apex), type mnemonic and presentation text, as
    // zone_record_make takes them.
    struct Rec {
        std::string label, type, text;
    };
    // Turns presentation records into ZoneRecords with TTL 300, signs them with A's secret key and
    // admits each resulting op with anchor height 90. Every zone is signed by A whatever its name,
    // and any failed admission stops the constructor through ASSERT.
    void publish(const char* name, const std::vector<Rec>& recs) {
        std::vector<ZoneRecord> zr(recs.size());
        for (size_t i = 0; i < recs.size(); i++) {
            std::string err;
            ASSERT_TRUE(zone_record_make(recs[i].label.c_str(), recs[i].type.c_str(), recs[i].text.c_str(), 300,
                                         &zr[i], &err))
                << err;
        }
        ZoneSigner sg;
        ASSERT_TRUE(zone_signer_init(&sg, A.sec));
        const Bytes h = zt::anchor_hash(90);
        std::vector<Bytes> ops;
        ASSERT_TRUE(zone_ops_for_records(sg, name, 90, h.data(), zr.data(), zr.size(), false, &ops));
        for (const Bytes& o : ops) {
            char msg[128] = "";
            ASSERT_EQ(sp_state_admit(st, &admit_view, ZONE_BUDGET, ZONE_SCOPE_BIT, o.data(), o.size(), msg, sizeof msg),
                      SP_ADMITTED)
                << name << ": " << msg;
        }
    }
};

// A service bound to a free loopback port, polled by a thread of its own
// while the clients run.
struct Server {
    // Held through a unique_ptr so the service's address stays fixed for the poll thread and for
    // callbacks.
    std::unique_ptr<DnsService> svc = std::make_unique<DnsService>();
    std::atomic<bool> stop{false};
    std::thread th;

    // Binds UDP and TCP on a free loopback port. Tests that poll by hand, to control the clock or
    // the order of events, never call start().
    Server(ZoneStore* st, const ChainView* view) {
        dnsd_core_init(svc.get(), st, view, "tobr");
        EXPECT_EQ(dnsd_core_bind(svc.get(), "127.0.0.1", 0), 0);
        EXPECT_GE(svc->tcp_fd, 0);
    }
    // Polls with a 20 ms timeout, so a stop request is seen within about one timeout.
    void start() {
        th = std::thread([this] {
            while (!stop.load()) dnsd_core_poll(svc.get(), 20);
        });
    }
    // Stop and join come before dnsd_core_close, so the thread never polls a closed service.
    ~Server() {
        stop = true;
        if (th.joinable()) th.join();
        dnsd_core_close(svc.get());
    }
    int port() const { return svc->port; }
};

// Lazy cache stand-in: a status per name.
struct FakeLazy {
    std::mutex mu;
    std::map<std::string, int> status;  // absent = ready
    std::vector<std::string> invalidated;
    int wants = 0;
    DnsLazyHooks hooks;

    FakeLazy() {
        hooks.ctx = this;
        hooks.enabled = [](void*) { return 1; };
        // want and want_recheck both go to get(); the int64_t out-parameter is left untouched.
        hooks.want = [](void* c, const char* n, int64_t*) { return static_cast<FakeLazy*>(c)->get(n); };
        hooks.want_recheck = hooks.want;
        // Records every name the service asks to drop, in order, for the delta check at the end of
        // the lazy test.
        hooks.invalidate = [](void* c, const char* n) {
            auto* f = static_cast<FakeLazy*>(c);
            std::lock_guard<std::mutex> lk(f->mu);
            f->invalidated.push_back(n);
        };
    }
    int get(const char* n) {
        std::lock_guard<std::mutex> lk(mu);
        wants++;
        auto it = status.find(n);
        // Names never set are ready, so only names a test marks can be held back.
        return it == status.end() ? DNSD_LAZY_READY : it->second;
    }
    void set(const char* n, int s) {
        std::lock_guard<std::mutex> lk(mu);
        status[n] = s;
    }
};

// Millisecond clock the service reads through its clock hook; tests advance `ms` between polls to
// cross idle and wait limits without sleeping.
struct FakeClock {
    int64_t ms = 1000000;
    static int64_t read(void* u) { return static_cast<FakeClock*>(u)->ms; }
};

// DNS over TCP framing: a two-byte big-endian length before the message, e.g. a 28-byte query
// becomes {0, 28} followed by the query.
Bytes framed(const Bytes& q) {
    Bytes b = {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
    b.insert(b.end(), q.begin(), q.end());
    return b;
}

// dnspython's reading of a response: "RCODE; answer rrsets; EDE code".
std::string decode(const Bytes& wire) {
    std::string hex = zt::hex(wire.data(), wire.size());
    return run(std::string(kPython) +
               " -c 'import sys,dns.message,dns.rcode\n"
               "m=dns.message.from_wire(bytes.fromhex(sys.argv[1]))\n"
               "e=[int(o.code) for o in (m.options or []) if o.otype==15]\n"
               "print(dns.rcode.to_text(m.rcode()), \"|\", \" / \".join(r.to_text() for r in m.answer), \"|\", e)' " +
               hex + " 2>&1");
}

// A 2 s receive timeout keeps blocking reads from hanging on a missing answer.
UniqueFd udp_client() {
    UniqueFd fd(hvnet_socket(AF_INET, SOCK_DGRAM, 0));
    timeval tv{2, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// ASSERT in a void helper returns only from the helper on a short send.
void send_udp(int fd, int port, const Bytes& q) {
    const sockaddr_in sa = zt::loopback(port);
    ASSERT_EQ(sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa),
              static_cast<ssize_t>(q.size()));
}

// A datagram if one is waiting now, else empty.
Bytes recv_now(int fd) {
    Bytes b(4096);
    const ssize_t n = recv(fd, b.data(), b.size(), MSG_DONTWAIT);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

// connect succeeds from the listen backlog before the service accepts. The 2 s receive timeout
// bounds the MSG_WAITALL reads in read_framed.
UniqueFd tcp_connect(int port) {
    UniqueFd fd(hvnet_socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in sa = zt::loopback(port);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{2, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Whether the peer closed: a read that returns end of stream or a reset.
bool closed_by_peer(int fd) {
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Reads the two-byte length, then exactly that many bytes. A timeout or short read on either part
// yields an empty result.
Bytes read_framed(int fd) {
    uint8_t h[2];
    if (recv(fd, h, 2, MSG_WAITALL) != 2) return {};
    Bytes b(static_cast<size_t>(h[0] << 8 | h[1]));
    if (recv(fd, b.data(), b.size(), MSG_WAITALL) != static_cast<ssize_t>(b.size())) return {};
    return b;
}


// A query as odd clients send it: the stub query with another opcode and
// one OPT record (size 1232) per entry of `edns_versions`.
Bytes raw_query(const char* name, uint16_t type, uint8_t opcode = 0, std::initializer_list<uint8_t> edns_versions = {}) {
    // The base query carries no OPT (the same flag turns EDNS on in the lazy test), so ARCOUNT
    // counts only the records added below.
    Bytes b = zt::wire_query(name, type, 0x4242, false);
    // Opcode occupies bits 3-6 of byte 2. The mask 0x87 keeps QR, AA, TC and RD; opcode 5 gives (b
    // & 0x87) | 0x28.
    b[2] = static_cast<uint8_t>((b[2] & 0x87) | (opcode & 0x0F) << 3);
    // Eleven OPT bytes: root name, type OPT, class 0x04D0 (1232 as payload size), extended rcode
    // 0, version v, flags 0 and RDLENGTH 0.
    for (uint8_t v : edns_versions) b.insert(b.end(), {0, 0, DNS_TYPE_OPT, 0x04, 0xD0, 0, v, 0, 0, 0, 0});
    // Only the low byte of ARCOUNT is written; the high byte stays as built.
    b[11] = static_cast<uint8_t>(edns_versions.size());
    return b;
}

// A response read back against its query: the full rcode (extended bits
// from the OPT record), the answers as "TYPE data TTL", whether an OPT
// record came, and the first thing wrong with the rest (empty when the
// header, the echoed question, the empty authority section and the OPT
// record are all as they must be).
struct Seen {
    int rcode = -1;
    std::vector<std::string> answers;
    bool opt = false;
    std::string fault;
};

// u16 returns -1 past the end, so a short reply fails comparisons instead of being read out of
// bounds. The first fault found is kept and the later checks are skipped.
Seen read_response(const Bytes& q, const uint8_t* r, size_t n) {
    Seen s;
    auto u16 = [&](size_t p) { return p + 2 <= n ? r[p] << 8 | r[p + 1] : -1; };
    size_t qend = 12;
    while (qend < q.size() && q[qend] != 0) qend += q[qend] + 1u;
    qend += 5;
    if (n < qend) {
        s.fault = "shorter than header and question";
        return s;
    }
    // Expected byte 2: QR, the query's opcode, AA and the query's RD, with TC clear. E.g. an
    // UPDATE with RD set needs 0x80 | 0x28 | 0x04 | 0x01 = 0xAD. Byte 3's upper nibble (RA and the
    // rest) must be zero.
    const int want_flags = 0x80 | (q[2] & 0x78) | 0x04 | (q[2] & 0x01);  // QR, opcode, AA, RD
    if (r[0] != q[0] || r[1] != q[1]) s.fault = "id not echoed";
    else if (r[2] != want_flags || (r[3] & 0xF0) != 0) s.fault = "flags";
    else if (u16(4) != 1 || std::memcmp(r + 12, q.data() + 12, qend - 12) != 0) s.fault = "question not echoed";
    else if (u16(8) != 0) s.fault = "authority records";
    // Header rcode only; the OPT branch below adds the extended bits.
    s.rcode = r[3] & 0x0F;
    size_t p = qend;
    // Stops at the first fault, so answers are read only from an otherwise sound reply.
    for (int i = 0; i < u16(6) && s.fault.empty(); i++) {
        while (p < n && r[p] != 0) p += r[p] + 1u;
        p++;
        // Both the fixed part and the rdata must lie inside the reply before anything is read.
        if (p + 10 > n || p + 10 + static_cast<size_t>(u16(p + 8)) > n) {
            s.fault = "answer record cut short";
            break;
        }
        const int type = u16(p);
        // TTL joined from two 16-bit halves.
        const uint32_t ttl = static_cast<uint32_t>(u16(p + 4)) << 16 | static_cast<uint32_t>(u16(p + 6));
        const size_t rdlen = static_cast<size_t>(u16(p + 8));
        const uint8_t* rd = r + p + 10;
        char text[INET6_ADDRSTRLEN] = "?";
        std::string line;
        // TXT is shown as its first character-string: one length byte, then the text.
        if (type == DNS_TYPE_A && rdlen == 4) line = "A " + std::string(inet_ntop(AF_INET, rd, text, sizeof text));
        else if (type == DNS_TYPE_AAAA && rdlen == 16) line = "AAAA " + std::string(inet_ntop(AF_INET6, rd, text, sizeof text));
        else if (type == DNS_TYPE_TXT && rdlen > 0) line = "TXT " + std::string(reinterpret_cast<const char*>(rd + 1), rdlen - 1);
        else line = "TYPE" + std::to_string(type);
        s.answers.push_back(line + " " + std::to_string(ttl));
        p += 10 + rdlen;
    }
    // With an OPT record it must be the only additional record and end the reply exactly (11
    // bytes), with size DNSD_EDNS_SIZE, version 0 and no flags or options.
    if (s.fault.empty() && u16(10) == 1) {
        // Root owner, type OPT, our size, version 0, no flags, no options.
        if (p + 11 != n || r[p] != 0 || u16(p + 1) != DNS_TYPE_OPT || u16(p + 3) != DNSD_EDNS_SIZE || r[p + 6] != 0 ||
            u16(p + 7) != 0 || u16(p + 9) != 0)
            s.fault = "OPT record";
        s.opt = true;
        // The OPT's extended-rcode byte holds the upper eight bits of the 12-bit rcode; BADVERS
        // (16) arrives as 0 in the header and 1 here: 0 | 1 << 4 = 16.
        s.rcode |= r[p + 5] << 4;
    } else if (s.fault.empty() && (u16(10) != 0 || p != n)) {
        // Without OPT nothing may follow the answers: neither counted additional records nor
        // trailing bytes.
        s.fault = "additional section";
    }
    return s;
}
}  // namespace

// Every case runs in four modes, UDP or TCP with or without EDNS, against a server polled by its
// own thread.
TEST(Resolver, AnswersCheckedWithDig) {
    if (!have("/usr/bin/dig")) SKIP_OR_FAIL("dig not installed");
    Zones z;
    Server s(z.st, &z.serve_view);
    s.start();

    const std::string tlsa = "_443._tcp.www.alpha.tobr. 300 IN TLSA 3 1 1 ";
    // Answer rows are compared as dig prints them after squeezing; an empty list means an empty
    // answer section.
    struct Case {
        const char* q;
        const char* status;
        std::vector<std::string> answer;
    } cases[] = {
        {"alpha.tobr A", "NOERROR", {"alpha.tobr. 300 IN A 192.0.2.1"}},
        {"Alpha.TOBR AAAA", "NOERROR", {"alpha.tobr. 300 IN AAAA 2001:db8::1"}},
        {"alpha.tobr TXT", "NOERROR", {"alpha.tobr. 300 IN TXT \"hello world\""}},
        {"alpha.tobr ANY", "NOERROR",
         {"alpha.tobr. 300 IN A 192.0.2.1", "alpha.tobr. 300 IN TXT \"hello world\"",
          "alpha.tobr. 300 IN AAAA 2001:db8::1"}},
        // Hosts with a port-443 pin go to the gateway; other types are the zone's.
        {"www.alpha.tobr A", "NOERROR", {"www.alpha.tobr. 60 IN A 127.0.0.1"}},
        {"WWW.alpha.tobr AAAA", "NOERROR", {"www.alpha.tobr. 300 IN AAAA 2001:db8::2"}},
        {"www.alpha.tobr ANY", "NOERROR",
         {"www.alpha.tobr. 300 IN AAAA 2001:db8::2", "www.alpha.tobr. 60 IN A 127.0.0.1"}},
        {"beta.tobr A", "NOERROR", {"beta.tobr. 60 IN A 127.0.0.1"}},
        {"_443._tcp.www.alpha.tobr TLSA", "NOERROR", {}},  // checked by prefix below
        {"mail.alpha.tobr MX", "NOERROR", {"mail.alpha.tobr. 300 IN CNAME www.alpha.tobr."}},
        {"mail.alpha.tobr CNAME", "NOERROR", {"mail.alpha.tobr. 300 IN CNAME www.alpha.tobr."}},
        {"alpha.tobr MX", "NOERROR", {}},
        {"nothere.alpha.tobr A", "NXDOMAIN", {}},
        {"nobody.tobr A", "NXDOMAIN", {}},
        {"gamma.tobr A", "NXDOMAIN", {}},  // registered, nothing published
        {"delta.tobr A", "NXDOMAIN", {}},  // data of the previous owner is not served
        {"bad_name.tobr A", "NXDOMAIN", {}},
        {"tobr A", "REFUSED", {}},
        {"example.com A", "REFUSED", {}},
        {"xtobr A", "REFUSED", {}},
        {"-c CH alpha.tobr TXT", "REFUSED", {}},
    };
    // dig sends ANY over TCP unless told not to.
    const char* modes[] = {"+notcp +noedns", "+notcp +edns=0", "+tcp +noedns", "+tcp +edns=0"};
    // ASSERT on the status ends the whole test at the first mismatch, with dig's full output
    // attached.
    for (const char* mode : modes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + " " + c.q);
            const DigReply r = dig(s.port(), std::string(mode) + " " + c.q);
            ASSERT_EQ(r.status, c.status) << r.text;
            EXPECT_EQ(r.transport, std::strstr(mode, "+tcp") ? "TCP" : "UDP");
            // Every reply is authoritative and echoes RD; RA is never set.
            EXPECT_EQ(r.flags, "qr aa rd");
            const bool edns = std::strstr(mode, "+edns") != nullptr;
            EXPECT_EQ(r.opt, edns);
            if (edns) {
                // The server's OPT advertises 1232.
                EXPECT_EQ(r.opt_udp, "1232");
            }
            // dig may split TLSA hex into groups and print it in either case, so the data is
            // compared after removing spaces and lowercasing.
            if (std::strstr(c.q, "TLSA")) {
                ASSERT_EQ(r.answer.size(), 1u) << r.text;
                EXPECT_EQ(r.answer[0].rfind(tlsa, 0), 0u) << r.answer[0];
                std::string data = r.answer[0].substr(tlsa.size());
                data.erase(std::remove(data.begin(), data.end(), ' '), data.end());
                std::transform(data.begin(), data.end(), data.begin(), ::tolower);
                EXPECT_EQ(data, kTlsaHex);
            } else {
                EXPECT_EQ(r.answer, c.answer) << r.text;
            }
        }
    }
    // The question comes back with the letter case it was asked in.
    const DigReply mixed = dig(s.port(), "+noedns Alpha.TOBR AAAA");
    // dig prints the question as sent, so the echoed name keeps its mixed case.
    EXPECT_NE(mixed.text.find(";Alpha.TOBR.\t"), std::string::npos) << mixed.text;
}

TEST(Resolver, RawQueryTable) {
    Zones z;
    constexpr uint16_t A = DNS_TYPE_A, AAAA = DNS_TYPE_AAAA, TXT = DNS_TYPE_TXT, SOA = 6;
    // Expected full rcode, answers as "TYPE data TTL" and whether an OPT record must come;
    // read_response also checks that nothing else is wrong.
    struct Row {
        const char* what;
        Bytes query;
        int rcode;
        std::vector<std::string> answers;
        bool opt;
    } rows[] = {
        // Only standard queries are answered; the rest is not implemented,
        // for any name (an UPDATE's zone section is its question).
        {"opcode 1", raw_query("steer.tobr", A, 1), DNS_RCODE_NOTIMP, {}, false},
        {"opcode 2", raw_query("steer.tobr", A, 2), DNS_RCODE_NOTIMP, {}, false},
        {"opcode 4 (NOTIFY)", raw_query("steer.tobr", SOA, 4), DNS_RCODE_NOTIMP, {}, false},
        {"opcode 5 (UPDATE)", raw_query("steer.tobr", SOA, 5), DNS_RCODE_NOTIMP, {}, false},
        {"UPDATE outside the domain", raw_query("example.com", SOA, 5), DNS_RCODE_NOTIMP, {}, false},
        {"UPDATE with EDNS", raw_query("steer.tobr", SOA, 5, {0}), DNS_RCODE_NOTIMP, {}, true},
        // EDNS: version 0 only, and one OPT record at most.
        {"EDNS version 0", raw_query("steer.tobr", A, 0, {0}), DNS_RCODE_NOERROR, {"A 192.0.2.5 300"}, true},
        {"EDNS version 1", raw_query("steer.tobr", A, 0, {1}), DNS_RCODE_BADVERS, {}, true},
        {"EDNS version 1, missing name", raw_query("nothere.steer.tobr", A, 0, {1}), DNS_RCODE_BADVERS, {}, true},
        {"two OPT records", raw_query("steer.tobr", A, 0, {0, 0}), DNS_RCODE_FORMERR, {}, false},
        {"two OPT records, first of version 1", raw_query("steer.tobr", A, 0, {1, 0}), DNS_RCODE_FORMERR, {}, false},
        // A name with records.
        {"existing A", raw_query("steer.tobr", A), DNS_RCODE_NOERROR, {"A 192.0.2.5 300"}, false},
        {"existing AAAA", raw_query("steer.tobr", AAAA), DNS_RCODE_NOERROR, {}, false},
        {"existing TXT", raw_query("steer.tobr", TXT), DNS_RCODE_NOERROR, {"TXT apex 300"}, false},
        // A host that exists only through its port-443 pin.
        {"steered A", raw_query("api.steer.tobr", A), DNS_RCODE_NOERROR, {"A 127.0.0.1 60"}, false},
        {"steered AAAA", raw_query("API.steer.tobr", AAAA), DNS_RCODE_NOERROR, {}, false},
        {"steered TXT", raw_query("api.steer.tobr", TXT), DNS_RCODE_NOERROR, {}, false},
        // Names exist below it.
        {"empty non-terminal A", raw_query("_tcp.api.steer.tobr", A), DNS_RCODE_NOERROR, {}, false},
        {"empty non-terminal AAAA", raw_query("_tcp.api.steer.tobr", AAAA), DNS_RCODE_NOERROR, {}, false},
        {"empty non-terminal TXT", raw_query("_tcp.api.steer.tobr", TXT), DNS_RCODE_NOERROR, {}, false},
        // Nothing at or below.
        {"missing A", raw_query("nothere.steer.tobr", A), DNS_RCODE_NXDOMAIN, {}, false},
        {"missing AAAA", raw_query("nothere.steer.tobr", AAAA), DNS_RCODE_NXDOMAIN, {}, false},
        {"missing TXT", raw_query("nothere.steer.tobr", TXT), DNS_RCODE_NXDOMAIN, {}, false},
        {"a label's tail is not its parent", raw_query("pi.steer.tobr", A), DNS_RCODE_NXDOMAIN, {}, false},
        {"below a missing host", raw_query("x.nothere.steer.tobr", TXT), DNS_RCODE_NXDOMAIN, {}, false},
        {"registered without records", raw_query("gamma.tobr", TXT), DNS_RCODE_NXDOMAIN, {}, false},
        {"previous owner's records", raw_query("delta.tobr", A), DNS_RCODE_NXDOMAIN, {}, false},
    };
    // One service object for both passes, so the second pass meets whatever the first left in its
    // memo.
    auto svc = std::make_unique<DnsService>();
    // First every answer from a fresh service (zones read from the store),
    // then all again from the same one (zones from its memo).
    for (const bool fresh : {true, false}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (fresh ? "" : " (memo)"));
            // Re-initialised before every fresh row, so each first-pass answer starts from the
            // store; the second pass never re-initialises.
            if (fresh) dnsd_core_init(svc.get(), z.st, &z.serve_view, "tobr");
            DnsQuery q;
            ASSERT_EQ(dns_parse_query(row.query.data(), row.query.size(), &q), 0);
            uint8_t out[DNSD_UDP_CAP];
            // Bypasses sockets; the reply is checked against its own query.
            const size_t n = answer(svc.get(), &q, out, sizeof out, false, nullptr);
            const Seen seen = read_response(row.query, out, n);
            EXPECT_EQ(seen.fault, "");
            EXPECT_EQ(seen.rcode, row.rcode);
            EXPECT_EQ(seen.answers, row.answers);
            EXPECT_EQ(seen.opt, row.opt);
        }
    }
}

TEST(Resolver, DigFallsBackOnBadversAndSeesNotimp) {
    if (!have("/usr/bin/dig")) SKIP_OR_FAIL("dig not installed");
    Zones z;
    Server s(z.st, &z.serve_view);
    s.start();
    // dig understands the extended rcode and asks again in version 0.
    DigReply r = dig(s.port(), "+edns=1 +ednsnegotiation alpha.tobr A");
    // dig shows its retry in the output; the final status and answer come from the version-0
    // retry.
    EXPECT_NE(r.text.find("BADVERS, retrying with EDNS version 0"), std::string::npos) << r.text;
    EXPECT_EQ(r.status, "NOERROR") << r.text;
    EXPECT_EQ(r.answer, std::vector<std::string>{"alpha.tobr. 300 IN A 192.0.2.1"});
    // Without negotiation dig stops at BADVERS; the server's OPT reports the version it supports,
    // 0, with no answers.
    r = dig(s.port(), "+edns=1 +noednsnegotiation alpha.tobr A");
    EXPECT_EQ(r.status, "BADVERS") << r.text;
    EXPECT_NE(r.text.find("; EDNS: version: 0,"), std::string::npos) << r.text;
    EXPECT_TRUE(r.answer.empty());
    // NOTIFY is refused as not implemented over both transports, and the reply keeps the query's
    // opcode.
    for (const char* mode : {"+notcp", "+tcp"}) {
        r = dig(s.port(), std::string(mode) + " +opcode=notify alpha.tobr SOA");
        EXPECT_EQ(r.status, "NOTIMP") << r.text;
        EXPECT_NE(r.text.find("opcode: NOTIFY"), std::string::npos) << r.text;
    }
}

TEST(Resolver, TruncationLimits) {
    if (!have("/usr/bin/dig")) SKIP_OR_FAIL("dig not installed");
    Zones z;
    Server s(z.st, &z.serve_view);
    s.start();
    // Question 31 bytes with the header, each record 475: one fits 512, two
    // fit 1,232 - 11, none fits 512 - 11.
    struct Case {
        // Expected answer count, TC flag and total message size from dig's MSG SIZE line.
        const char* args;
        size_t answers;
        bool tc;
        int size;
    } cases[] = {
        {"+notcp +noedns", 1, true, 31 + 475},
        {"+notcp +edns=0 +bufsize=4096", 2, true, 31 + 2 * 475 + 11},
        {"+notcp +edns=0 +bufsize=1232", 2, true, 31 + 2 * 475 + 11},
        {"+notcp +edns=0 +bufsize=100", 0, true, 31 + 11},
        {"+notcp +edns=0 +bufsize=600", 1, true, 31 + 475 + 11},
        {"+tcp +noedns", 3, false, 31 + 3 * 475},
        {"+tcp +edns=0", 3, false, 31 + 3 * 475 + 11},
    };
    // With a 4096 offer two records still fit (31 + 950 + 11 = 992) but three (1467) do not, so
    // the server caps replies at 1232. A 100-byte offer is held to the 512 floor, where even one
    // record (517) is too big. With 600, one fits (517), two (992) do not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // +ignore keeps dig from retrying over TCP on TC, so the truncated UDP reply is what gets
        // measured.
        const DigReply r = dig(s.port(), std::string("+ignore ") + c.args + " big.bulk.tobr ANY");
        ASSERT_EQ(r.status, "NOERROR") << r.text;
        EXPECT_EQ(r.transport, std::strstr(c.args, "+tcp") ? "TCP" : "UDP");
        EXPECT_EQ(r.flags, c.tc ? "qr aa tc rd" : "qr aa rd");
        EXPECT_EQ(r.answer.size(), c.answers) << r.text;
        EXPECT_EQ(r.size, c.size);
    }
}

TEST(Resolver, PipelinedTcpQueries) {
    if (!have(kPython)) SKIP_OR_FAIL("python3 not installed");
    Zones z;
    Server s(z.st, &z.serve_view);
    s.start();
    // dnspython builds three queries, sends them in one write and reads the
    // three answers back in order.
    const std::string script =
        "import socket,struct,sys,dns.message,dns.rcode\n"
        "s=socket.create_connection((\"127.0.0.1\",int(sys.argv[1])),timeout=3)\n"
        "qs=[dns.message.make_query(n,t) for n,t in ((\"alpha.tobr\",\"A\"),(\"www.alpha.tobr\",\"AAAA\"),"
        "(\"nobody.tobr\",\"A\"))]\n"
        "s.sendall(b\"\".join(struct.pack(\"!H\",len(w))+w for w in (q.to_wire() for q in qs)))\n"
        "def rd(n):\n"
        "  b=b\"\"\n"
        "  while len(b)<n:\n"
        "    c=s.recv(n-len(b))\n"
        "    if not c: raise SystemExit(\"closed\")\n"
        "    b+=c\n"
        "  return b\n"
        "for q in qs:\n"
        "  m=dns.message.from_wire(rd(struct.unpack(\"!H\",rd(2))[0]))\n"
        "  print(m.id==q.id, dns.rcode.to_text(m.rcode()), \" / \".join(r.to_text() for r in m.answer))\n";
    // Written to a file, since the script's quotes and newlines would not survive the shell
    // command line.
    const std::string path = z.dir.file("pipe.py");
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    const std::string out = run(std::string(kPython) + " " + path + " " + std::to_string(s.port()) + " 2>&1");
    // The trailing space on the NXDOMAIN line is the empty answer list after the separator.
    EXPECT_EQ(out,
              "True NOERROR alpha.tobr. 300 IN A 192.0.2.1\n"
              "True NOERROR www.alpha.tobr. 300 IN AAAA 2001:db8::2\n"
              "True NXDOMAIN \n");
}

TEST(Resolver, TcpConnectionLimitsAndTimeouts) {
    Zones z;
    Server s(z.st, &z.serve_view);  // polled by hand: the clock is the test's
    FakeClock clk;
    s.svc->clock = FakeClock::read;
    s.svc->clock_user = &clk;

    // A third connection from the same address is closed at once; the two
    // others are served.
    UniqueFd c1 = tcp_connect(s.port()), c2 = tcp_connect(s.port()), c3 = tcp_connect(s.port());
    // Five polls are enough to accept all three and close the third.
    for (int i = 0; i < 5; i++) dnsd_core_poll(s.svc.get(), 50);
    EXPECT_TRUE(closed_by_peer(c3.get()));
    int open = 0;
    // Counts the connection slots in use.
    for (const DnsTcpConn& c : s.svc->conns) open += c.used;
    EXPECT_EQ(open, 2);
    for (int fd : {c1.get(), c2.get()}) {
        // No EDNS, so dnspython lists no EDE codes ([]).
        const Bytes q = framed(zt::wire_query("alpha.tobr", DNS_TYPE_A, 7, false));
        ASSERT_EQ(send(fd, q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
        for (int i = 0; i < 3; i++) dnsd_core_poll(s.svc.get(), 50);
        EXPECT_EQ(decode(read_framed(fd)), "NOERROR | alpha.tobr. 300 IN A 192.0.2.1 | []\n");
    }

    // Idle for 3 s: closed. Talking keeps a connection up, but never past
    // 10 s from its start.
    clk.ms += DNSD_TCP_IDLE_MS;
    // A zero timeout just runs the service's timers against the advanced clock.
    dnsd_core_poll(s.svc.get(), 0);
    EXPECT_TRUE(closed_by_peer(c1.get()));
    EXPECT_TRUE(closed_by_peer(c2.get()));

    UniqueFd c4 = tcp_connect(s.port());
    dnsd_core_poll(s.svc.get(), 50);
    // A length prefix of 32 and two body bytes, one byte every 2.5 s. The idle limit is never hit,
    // but the fourth byte arrives 10 s after the connection was accepted (4 × 2500 ms) and the
    // connection is closed then.
    const uint8_t slow[4] = {0, 32, 0, 0};  // a slow query, byte by byte
    for (int step = 1; step <= 4; step++) {
        clk.ms += 2500;
        ASSERT_EQ(send(c4.get(), &slow[step - 1], 1, 0), 1);
        dnsd_core_poll(s.svc.get(), 50);
        // The first poll reads the byte; the second, with no wait, applies the time limits at the
        // same clock reading.
        dnsd_core_poll(s.svc.get(), 0);
        // Only the fourth step may find the connection closed.
        EXPECT_EQ(closed_by_peer(c4.get()), step == 4) << "step " << step;
    }

    // Messages the resolver cannot take close the connection.
    struct Bad {
        // {0, 0} declares length 0; {0x10, 0x01} declares 4097, one over the limit; twelve zero
        // bytes are a header with no question.
        const char* what;
        Bytes bytes;
    } bad[] = {
        {"length 0", {0, 0}},
        {"length over 4096", {0x10, 0x01}},
        {"unparsable query", framed(Bytes(12, 0))},
    };
    // A fresh connection per message, since each one is expected to be closed.
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        UniqueFd c = tcp_connect(s.port());
        ASSERT_EQ(send(c.get(), b.bytes.data(), b.bytes.size(), 0), static_cast<ssize_t>(b.bytes.size()));
        // Three polls: accept, read, close.
        for (int i = 0; i < 3; i++) dnsd_core_poll(s.svc.get(), 50);
        EXPECT_TRUE(closed_by_peer(c.get()));
    }
}

TEST(Resolver, UdpDropsWhatItCannotParseOrMustNotAnswer) {
    Zones z;
    Server s(z.st, &z.serve_view);
    UniqueFd c = udp_client();
    Bytes response = zt::wire_query("alpha.tobr", DNS_TYPE_A, 9, false);
    response[2] |= 0x80;  // QR: an answer, never answered back
    // Each datagram gets one poll and must draw no reply.
    for (const Bytes& b : {Bytes(12, 0), Bytes{1, 2, 3}, response}) {
        send_udp(c.get(), s.port(), b);
        dnsd_core_poll(s.svc.get(), 50);
        EXPECT_TRUE(recv_now(c.get()).empty());
    }
    // Then a valid query is answered, so the silence above comes from dropping and not from a
    // stalled service or too few polls.
    send_udp(c.get(), s.port(), zt::wire_query("alpha.tobr", DNS_TYPE_A, 9, false));
    dnsd_core_poll(s.svc.get(), 50);
    EXPECT_FALSE(recv_now(c.get()).empty());
}

TEST(Resolver, LazyModeParksUntilTheZoneIsReady) {
    Zones z;
    Server s(z.st, &z.serve_view);
    FakeClock clk;
    s.svc->clock = FakeClock::read;
    s.svc->clock_user = &clk;
    FakeLazy lazy;
    // Parked queries wait at most 3000 ms on the fake clock.
    dnsd_core_set_lazy(s.svc.get(), &lazy.hooks, 3000);
    ASSERT_TRUE(s.svc->lazy);
    UniqueFd c = udp_client();

    // Loading: held back, then answered as soon as the zone is there.
    lazy.set("alpha", 1);
    // A steered host, so the ready answer is the gateway address with TTL 60.
    send_udp(c.get(), s.port(), zt::wire_query("www.alpha.tobr", DNS_TYPE_A, 1, true));
    dnsd_core_poll(s.svc.get(), 50);
    // The first poll reads and parks the query; the second, without waiting, must still find it
    // held.
    dnsd_core_poll(s.svc.get(), 0);
    EXPECT_TRUE(recv_now(c.get()).empty());
    EXPECT_EQ(s.svc->n_parked, 1u);
    lazy.set("alpha", DNSD_LAZY_READY);
    // The clock moves 100 ms before the next poll, which then answers the parked query from the
    // ready zone.
    clk.ms += 100;
    dnsd_core_poll(s.svc.get(), 0);
    EXPECT_EQ(decode(recv_now(c.get())), "NOERROR | www.alpha.tobr. 60 IN A 127.0.0.1 | []\n");

    // Still loading, or failed, when the wait ends: SERVFAIL with the
    // matching extended error (only for EDNS clients).
    struct Case {
        // Status the fake reports, whether the query has EDNS, and dnspython's reading of the
        // final reply.
        int status;
        bool edns;
        const char* want;
    } cases[] = {
        {1, true, "SERVFAIL |  | [14]\n"},
        {DNSD_LAZY_FAILED, true, "SERVFAIL |  | [22]\n"},
        {1, false, "SERVFAIL |  | []\n"},
    };
    // Each case is a new query with id 2 that waits out the full 3000 ms.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.status);
        lazy.set("alpha", k.status);
        send_udp(c.get(), s.port(), zt::wire_query("alpha.tobr", DNS_TYPE_A, 2, k.edns));
        dnsd_core_poll(s.svc.get(), 50);
        // 2950 ms is still inside the 3000 ms wait, so nothing may come back yet.
        clk.ms += 2950;
        dnsd_core_poll(s.svc.get(), 0);
        EXPECT_TRUE(recv_now(c.get()).empty());
        // 3050 ms in total, past the wait: the SERVFAIL is sent on this poll.
        clk.ms += 100;
        dnsd_core_poll(s.svc.get(), 0);
        EXPECT_EQ(decode(recv_now(c.get())), k.want);
    }
    // Counts timed-out parked queries: two ended while loading and one after a failure.
    EXPECT_EQ(s.svc->n_loading, 2u);
    EXPECT_EQ(s.svc->n_failed, 1u);

    // All 64 slots taken: the 65th is answered at once.
    lazy.set("alpha", 1);
    // Ids 100 to 164: the first DNSD_PARK_SLOTS are parked and the last finds no free slot.
    for (int i = 0; i < DNSD_PARK_SLOTS + 1; i++) {
        send_udp(c.get(), s.port(), zt::wire_query("alpha.tobr", DNS_TYPE_A, static_cast<uint16_t>(100 + i), true));
        dnsd_core_poll(s.svc.get(), 50);
    }
    const Bytes now = recv_now(c.get());
    ASSERT_GE(now.size(), 2u);
    // The only reply waiting is the one to the last query, id 100 + DNSD_PARK_SLOTS.
    EXPECT_EQ(now[0] << 8 | now[1], 100 + DNSD_PARK_SLOTS);
    // Nothing else came back, so all the other queries are still parked.
    EXPECT_TRUE(recv_now(c.get()).empty());
    lazy.set("alpha", DNSD_LAZY_READY);
    clk.ms += 100;
    dnsd_core_poll(s.svc.get(), 0);
    int answered = 0;
    while (!recv_now(c.get()).empty()) answered++;
    // Once the zone is ready, one poll answers every parked query.
    EXPECT_EQ(answered, DNSD_PARK_SLOTS);

    // TCP: the query stays in the buffer until the zone is ready.
    lazy.set("alpha", 1);
    // The same held state applies to a query arriving over TCP.
    UniqueFd t = tcp_connect(s.port());
    const Bytes q = framed(zt::wire_query("alpha.tobr", DNS_TYPE_TXT, 3, false));
    ASSERT_EQ(send(t.get(), q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
    // A few polls read the whole framed query while the zone is still loading.
    for (int i = 0; i < 3; i++) dnsd_core_poll(s.svc.get(), 20);
    char ch;
    // -1 (would block) shows no reply was written and the connection was not closed.
    EXPECT_EQ(recv(t.get(), &ch, 1, MSG_DONTWAIT), -1);
    lazy.set("alpha", DNSD_LAZY_READY);
    clk.ms += 100;
    dnsd_core_poll(s.svc.get(), 0);
    EXPECT_EQ(decode(read_framed(t.get())), "NOERROR | alpha.tobr. 300 IN TXT \"hello world\" | []\n");

    // Data held for a previous owner is invalidated before it is judged ready.
    send_udp(c.get(), s.port(), zt::wire_query("delta.tobr", DNS_TYPE_A, 4, false));
    // delta is registered to B in serve_view while the store holds A's data, so the name is
    // NXDOMAIN here and not held.
    dnsd_core_poll(s.svc.get(), 50);
    EXPECT_EQ(decode(recv_now(c.get())), "NXDOMAIN |  | []\n");
    // "delta" is the only name the service asked the cache to invalidate.
    EXPECT_EQ(lazy.invalidated, std::vector<std::string>{"delta"});
}

TEST(Resolver, LazyWithoutParkingAnswersAtOnceWithDig) {
    if (!have("/usr/bin/dig")) SKIP_OR_FAIL("dig not installed");
    Zones z;
    Server s(z.st, &z.serve_view);
    FakeLazy lazy;
    // A wait of 0 turns parking off: a name that is not ready gets SERVFAIL at once.
    dnsd_core_set_lazy(s.svc.get(), &lazy.hooks, 0);
    lazy.set("alpha", 1);
    lazy.set("beta", DNSD_LAZY_FAILED);
    s.start();
    DigReply r = dig(s.port(), "+edns=0 alpha.tobr A");
    EXPECT_EQ(r.status, "SERVFAIL");
    // The EDE text comes from the service: code 14 while loading.
    EXPECT_EQ(r.ede, "14 (Not Ready): (halvik-lazy: zone loading; retry)") << r.text;
    r = dig(s.port(), "+edns=0 beta.tobr A");
    EXPECT_EQ(r.status, "SERVFAIL");
    // Code 22 with its own text once the fetch has failed.
    EXPECT_EQ(r.ede,
              "22 (No Reachable Authority): (halvik-lazy: zone fetch failed (no verified answer from any peer); "
              "retrying)")
        << r.text;
    // Names outside the cache's concern are unaffected.
    EXPECT_EQ(dig(s.port(), "+noedns nobody.tobr A").status, "NXDOMAIN");
    // Names outside the served domain are still REFUSED, before any lazy lookup.
    EXPECT_EQ(dig(s.port(), "+noedns example.com A").status, "REFUSED");
}

TEST(Resolver, BindingRules) {
    Zones z;
    // UDP is bound without address reuse, so a second service cannot take
    // the same port (which would split queries between two processes).
    Server a(z.st, &z.serve_view);
    // Second service on the same store and view, used for the failing binds.
    auto b = std::make_unique<DnsService>();
    dnsd_core_init(b.get(), z.st, &z.serve_view, "tobr");
    // A's UDP port is taken, so the bind fails and leaves no UDP socket behind.
    EXPECT_EQ(dnsd_core_bind(b.get(), "127.0.0.1", a.port()), -1);
    EXPECT_EQ(b->udp_fd, -1);
    // An address that does not parse is rejected.
    EXPECT_EQ(dnsd_core_bind(b.get(), "127.0.0.300", 0), -1);

    // TCP taken by someone else: the service runs on UDP alone.
    UniqueFd holder = hvnet_bind_loopback(SOCK_STREAM, 0);
    ASSERT_TRUE(holder.valid());
    ASSERT_EQ(hvnet_listen(holder.get(), 1), 0);
    // The port held only for TCP.
    const uint16_t taken = hvnet_local_port(holder.get());
    // UDP binds on that port and the taken TCP port is given up, so the bind still succeeds.
    EXPECT_EQ(dnsd_core_bind(b.get(), "127.0.0.1", taken), 0);
    EXPECT_GE(b->udp_fd, 0);
    EXPECT_EQ(b->tcp_fd, -1);
    // Only b is closed here; a is closed by its destructor.
    dnsd_core_close(b.get());
}

TEST(Resolver, ThreadServesBothPorts) {
    if (!have("/usr/bin/dig")) SKIP_OR_FAIL("dig not installed");
    Zones z;
    ResSettings cfg;
    cfg.tld = "tobr";
    cfg.port = 0;
    cfg.extra_port = 0;  // a second service on any free port stands in for 53
    cfg.store_path = z.store_path;
    // The same owner list the Zones views were built from, with 100 after the colon.
    cfg.test_view = z.serve_list + ":100";
    ResThread* t = res_start(cfg);
    ASSERT_NE(t, nullptr);
    // Binding happens on the thread; wait until it reports its ports.
    for (int i = 0; i < 500 && (res_port(t) == 0 || res_extra_port(t) == 0) && !res_ended(t); i++)
        platform_sleep_ms(10);
    // Waits up to 500 × 10 ms = 5 s for both ports to be reported, giving up early if the thread
    // has ended.
    ASSERT_GT(res_port(t), 0);
    ASSERT_GT(res_extra_port(t), 0);
    // Both ports answer over UDP and TCP with the same zone data.
    for (int port : {res_port(t), res_extra_port(t)}) {
        const DigReply r = dig(port, "+noedns alpha.tobr A");
        EXPECT_EQ(r.answer, std::vector<std::string>{"alpha.tobr. 300 IN A 192.0.2.1"}) << r.text;
        EXPECT_EQ(dig(port, "+tcp www.alpha.tobr A").answer, std::vector<std::string>{"www.alpha.tobr. 60 IN A 127.0.0.1"});
    }
    // Ports and store are released, so the same settings can start another thread.
    res_stop(t);

    // A view that never opens: the thread waits and leaves when stopped.
    cfg.test_view = z.dir.file("missing.txt") + ":100";
    // The view file is missing, yet res_start still returns a thread.
    t = res_start(cfg);
    ASSERT_NE(t, nullptr);
    // res_stop must return even though the thread never opened its view.
    res_stop(t);
}
