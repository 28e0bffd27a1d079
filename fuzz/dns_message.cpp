// Hostile datagrams into the DNS query parser, then the response builder and
// the resolver's answering rules on whatever parsed. Nothing may read or
// write outside its buffer, every response must stay within its capacity and
// size limit, and each response must read back with the same question.
//
// The resolver answers from a small in-memory zone store, made once: "alpha"
// has addresses, a TLSA pin, text, a CNAME chain inside its zone and one
// leaving it; "b-2" has an apex CNAME; "gamma" is registered with nothing
// published. Answering holds no state between queries that it does not
// rebuild from the (unchanging) store, so a finding reproduces alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dns/dns_codec.h"
#include "dns/resolver.h"
#include "dns/zone_build.h"
#include "dns/zone_op.h"
#include "dns/zone_store.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr uint32_t kTip = 100;
constexpr uint32_t kAnchor = 90;
uint8_t g_owner[20];

bool owner_of(void*, const char* name, uint8_t out[20]) {
    if (std::strcmp(name, "alpha") != 0 && std::strcmp(name, "b-2") != 0 && std::strcmp(name, "gamma") != 0)
        return false;
    std::memcpy(out, g_owner, 20);
    return true;
}
uint32_t tip_of(void*) { return kTip; }
int header_of(void*, uint32_t height, uint8_t out[32]) {
    if (height > kTip) return 0;
    sp_view_test_hash(height, out);
    return 1;
}

// Signs and admits one zone; any refusal means the fixture is broken.
void publish(ZoneStore* st, const ChainView& view, const ZoneSigner& sg, const char* name,
             const std::vector<std::vector<std::string>>& recs) {
    std::vector<ZoneRecord> zr(recs.size());
    for (size_t i = 0; i < recs.size(); i++)
        check(zone_record_make(recs[i][0].c_str(), recs[i][1].c_str(), recs[i][2].c_str(), 300, &zr[i], nullptr));
    uint8_t hash[32];
    sp_view_test_hash(kAnchor, hash);
    std::vector<std::vector<uint8_t>> ops;
    check(zone_ops_for_records(sg, name, kAnchor, hash, zr.data(), zr.size(), false, &ops));
    for (const auto& o : ops)
        check(sp_state_admit(st, &view, ZONE_BUDGET, ZONE_SCOPE_BIT, o.data(), o.size(), nullptr, 0) == SP_ADMITTED);
}

// The question of a finished response, read back with the query parser.
void same_question(const uint8_t* resp, size_t len, const DnsQuery& q) {
    DnsQuery back;
    check(dns_parse_query(resp, len, &back) == 0);
    check(std::strcmp(back.name, q.name) == 0);
    check(back.id == q.id && back.qtype == q.qtype && back.qclass == q.qclass);
}

void build(const DnsQuery& q, size_t cap, size_t limit) {
    auto buf = std::make_unique<uint8_t[]>(cap + 1);
    buf[cap] = 0xA5;
    DnsResponse r;
    dns_resp_begin(&r, buf.get(), cap, &q, q.flags & 0x0F);
    dns_resp_set_limit(&r, limit);
    const uint8_t rd[300] = {1, 2, 3, 4};
    for (int i = 0; i < 5; i++) dns_resp_add(&r, q.name, q.qtype, 60, rd, (q.id >> i) % sizeof rd);
    dns_resp_add_opt_ede(&r, q.udp_size, q.qtype, q.name_sent);
    dns_resp_add_opt(&r, 1232);
    const size_t n = dns_resp_finish(&r);
    check(n <= cap);
    check(buf[cap] == 0xA5);
    if (n) same_question(buf.get(), n, q);
}

// The store and the service that answers from it, closed at exit.
struct Fixture {
    ZoneStore* store = nullptr;
    std::unique_ptr<DnsService> service;
    ~Fixture() {
        service.reset();
        sp_state_close(store);
    }
};

DnsService* service() {
    static Fixture f;
    static const bool made = [] {
        uint8_t secret[32] = {};
        secret[31] = 7;
        ZoneSigner sg;
        check(zone_signer_init(&sg, secret));
        sp_hash160(sg.pubkey, 33, g_owner);
        ChainView v{};
        v.owner = owner_of;
        v.tip = tip_of;
        v.header = header_of;
        ZoneStore* st = sp_state_open(":memory:");
        check(st != nullptr);
        const std::string pin = "3 1 1 " + std::string(64, 'c');
        publish(st, v, sg, "alpha",
                {{"", "A", "192.0.2.1"},
                 {"", "AAAA", "2001:db8::1"},
                 {"", "TXT", "v=alpha"},
                 {"_443._tcp", "TLSA", pin},
                 {"www", "CNAME", "alpha.tobr"},
                 {"shop", "CNAME", "www.alpha.tobr"},
                 {"loop", "CNAME", "loop.alpha.tobr"},
                 {"away", "CNAME", "b-2.tobr"},
                 {"mail", "A", "198.51.100.7"},
                 {"_443._tcp.mail", "TLSA", pin}});
        publish(st, v, sg, "b-2", {{"", "CNAME", "www.alpha.tobr"}, {"x", "AAAA", "2001:db8::2"}});
        f.store = st;
        f.service = std::make_unique<DnsService>();
        dnsd_core_init(f.service.get(), st, &v, "tobr");
        return true;
    }();
    (void)made;
    return f.service.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DnsQuery q;
    if (dns_parse_query(data, size, &q) != 0) return 0;
    const size_t nl = std::strlen(q.name);
    check(nl < DNS_NAME_TEXT_MAX && std::strlen(q.name_sent) == nl);
    for (size_t i = 0; i < nl; i++) {
        const char c = q.name_sent[i];
        check(q.name[i] == (c >= 'A' && c <= 'Z' ? c + 32 : c));
    }

    build(q, 12 + q.id % 700, q.udp_size);
    build(q, 4096, 512);

    DnsService* s = service();
    for (bool tcp : {false, true}) {
        const size_t cap = tcp ? DNSD_TCP_CAP : DNSD_UDP_CAP;
        const size_t n = answer(s, &q, s->ans_buf, cap, tcp, nullptr);
        check(n <= cap);
        if (!tcp) {
            size_t most = 512;
            if (q.edns) most = q.udp_size < 512 ? 512 : q.udp_size > 1232 ? 1232 : q.udp_size;
            check(n <= most);
        }
        if (n == 0) continue;
        same_question(s->ans_buf, n, q);
        // Malformed EDNS comes first, then what is no standard query.
        const int rcode = s->ans_buf[3] & 0x0F;
        const bool records = (s->ans_buf[6] | s->ans_buf[7]) != 0;
        if (q.edns > 1) check(rcode == DNS_RCODE_FORMERR && !records);
        else if (q.edns == 0 && (q.flags & DNS_FLAG_OPCODE) != 0) check(rcode == DNS_RCODE_NOTIMP && !records);
    }
    return 0;
}
