// Hostile datagrams into the DNS query parser, then the response builder and
// the resolver's answering rules on whatever parsed. Nothing may read or
// write outside its buffer, every response must stay within its capacity and
// size limit, and each response must read back with the same question.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "dns/dns_codec.h"
#include "dns/resolver.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool owner_of(void*, const char* name, uint8_t out[20]) {
    // Two registered names, so both answering branches are reached.
    if (std::strcmp(name, "alpha") != 0 && std::strcmp(name, "b-2") != 0) return false;
    std::memset(out, 0x11, 20);
    return true;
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

DnsService* service() {
    static std::unique_ptr<DnsService> s = [] {
        auto p = std::make_unique<DnsService>();
        ChainView v{};
        v.owner = owner_of;
        dnsd_core_init(p.get(), nullptr, &v, "tobr");
        return p;
    }();
    return s.get();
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
