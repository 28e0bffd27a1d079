#include "dns/resolver.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <system_error>
#include <thread>

#include "dns/zone_op.h"
#include "platform/platform.h"

namespace {

constexpr size_t kUdpPlainLimit = 512;
constexpr int64_t kParkCadenceMs = 100;
// Short slices while queries wait on a zone: a load that ends is noticed
// within one of them.
constexpr int kParkedPollMs = 5;
constexpr uint32_t kSteerTtl = 60;

const char kEdeLoading[] = "halvik-lazy: zone loading; retry";
const char kEdeFailed[] = "halvik-lazy: zone fetch failed (no verified answer from any peer); retrying";

int64_t system_clock(void*) { return platform_mono_ms(); }

int64_t now_ms(const DnsService* s) { return s->clock ? s->clock(s->clock_user) : platform_mono_ms(); }

bool lazy_on(const DnsService* s) {
    const DnsLazyHooks* h = s->lazy_hooks;
    return s->lazy && h && h->enabled && h->want && h->enabled(h->ctx) != 0;
}

// A query starts to wait for its zone: the mesh thread fetches it now
// instead of at its loop's next turn.
void lazy_poke(const DnsService* s) {
    const DnsLazyHooks* h = s->lazy_hooks;
    if (h && h->poke) h->poke(h->ctx);
}

// Whether a load ended since parked queries were last examined.
bool lazy_moved(const DnsService* s) {
    const DnsLazyHooks* h = s->lazy_hooks;
    return h && h->seq && h->seq(h->ctx) != s->lazy_seen;
}

int lazy_ask(const DnsService* s, const char* apex, bool recheck) {
    const DnsLazyHooks* h = s->lazy_hooks;
    int64_t age = 0;
    if (recheck && h->want_recheck) return h->want_recheck(h->ctx, apex, &age);
    return h->want(h->ctx, apex, &age);
}

// Records of a query: size limit for the records, and a response that is
// closed with the OPT record whenever the query spoke EDNS (a responder must
// answer an OPT with an OPT, whatever the rcode) or the rcode is extended
// (its upper bits live in the OPT record). A query with several OPT records
// has no single one to answer.
struct Reply {
    const DnsQuery* q;
    uint8_t* out;
    size_t cap;
    size_t limit;
    DnsResponse r;

    void begin(int rcode) {
        dns_resp_begin(&r, out, cap, q, rcode);
        dns_resp_set_rcode(&r, rcode);
        dns_resp_set_limit(&r, limit);
    }
    size_t finish() {
        if (q->edns == 1 || r.ext_rcode != 0) dns_resp_add_opt(&r, DNSD_EDNS_SIZE);
        return dns_resp_finish(&r);
    }
    size_t only(int rcode) {
        begin(rcode);
        return finish();
    }
};

size_t size_limit(const DnsQuery* q, size_t cap, bool tcp) {
    if (tcp) return q->edns ? (cap > DNS_OPT_LEN ? cap - DNS_OPT_LEN : 0) : cap;
    if (!q->edns) return cap < kUdpPlainLimit ? cap : kUdpPlainLimit;
    size_t want = q->udp_size;
    if (want < kUdpPlainLimit) want = kUdpPlainLimit;
    if (want > DNSD_EDNS_SIZE) want = DNSD_EDNS_SIZE;
    if (want > cap) want = cap;
    return want > DNS_OPT_LEN ? want - DNS_OPT_LEN : 0;
}

bool type_matches(uint16_t qtype, uint16_t type) { return qtype == DNS_TYPE_ANY || qtype == type; }

// Whether a record's label is the host `sub` (sl characters; empty for the
// registered name itself) or a name below it.
bool at_or_below(const char* label, const char* sub, size_t sl) {
    if (sl == 0) return true;
    const size_t ll = std::strlen(label);
    if (ll < sl || strcasecmp(label + ll - sl, sub) != 0) return false;
    return ll == sl || label[ll - sl - 1] == '.';
}

void close_conn(DnsTcpConn* c) {
    if (c->fd >= 0) hvnet_close(c->fd);
    c->fd = -1;
    c->used = false;
    c->rlen = 0;
    c->out.clear();
    c->out.shrink_to_fit();
    c->out_off = 0;
    c->park_deadline = 0;
}

void send_to(const DnsService* s, const uint8_t* buf, size_t len, const sockaddr_storage& addr,
             socklen_t addr_len) {
    if (len == 0 || s->udp_fd < 0) return;
    // Best effort, as UDP is: a full socket buffer drops the answer and the
    // client asks again.
    (void)::sendto(s->udp_fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                   addr_len);
}

bool anything_waiting(const DnsService* s) {
    for (const DnsParked& p : s->parked)
        if (p.used) return true;
    for (const DnsTcpConn& c : s->conns)
        if (c.used && c.park_deadline != 0) return true;
    return false;
}

}  // namespace

// ---- memos -------------------------------------------------------------------

namespace {

// Bounds of the memo: a flood of distinct names only ever costs a refill.
constexpr size_t kMemoNames = 8192;
constexpr size_t kMemoRecords = 16384;

void memo_clear(DnsAnswerCache* m) {
    m->names.clear();
    m->records = 0;
}

// Forgets everything when the view or the store may have changed since the
// last check (or when either cannot tell).
void memo_check(DnsService* s) {
    DnsAnswerCache& m = s->memo;
    int64_t vs[3] = {};
    int64_t ss[2] = {};
    const bool ok = s->view.stamp != nullptr && s->view.stamp(s->view.ctx, vs) &&
                    (s->store == nullptr || sp_state_stamp(s->store, ss));
    if (!ok || !m.usable || std::memcmp(vs, m.view_stamp, sizeof vs) != 0 ||
        std::memcmp(ss, m.store_stamp, sizeof ss) != 0)
        memo_clear(&m);
    m.usable = ok;
    std::memcpy(m.view_stamp, vs, sizeof vs);
    std::memcpy(m.store_stamp, ss, sizeof ss);
}

// The memo of a valid name with its owner answer filled in; null when
// memos cannot be trusted right now.
DnsNameMemo* memo_of(DnsService* s, const char* apex) {
    DnsAnswerCache& m = s->memo;
    if (!m.usable) return nullptr;
    if (m.names.size() >= kMemoNames) memo_clear(&m);
    auto [it, fresh] = m.names.try_emplace(apex);
    if (fresh) it->second.owned = s->view.owner(s->view.ctx, apex, it->second.owner);
    return &it->second;
}

}  // namespace

// ---- setup -------------------------------------------------------------------

void dnsd_core_init(DnsService* s, ZoneStore* store, const ChainView* view, const char* tld) {
    s->store = store;
    s->view = view ? *view : ChainView{};
    std::snprintf(s->tld, sizeof s->tld, "%s", tld && *tld ? tld : "tobr");
    s->steer = true;
    s->gateway = 0x7F000001;
    s->lazy_hooks = nullptr;
    s->lazy = false;
    s->park_wait_ms = 0;
    s->recheck = false;
    s->n_parked = s->n_loading = s->n_failed = 0;
    s->udp_fd = s->tcp_fd = s->wake_fd = -1;
    s->port = 0;
    for (DnsTcpConn& c : s->conns) c = DnsTcpConn{};
    for (DnsParked& p : s->parked) p.used = false;
    s->last_park_ms = 0;
    if (!s->clock) s->clock = system_clock;
    if (!s->zone) s->zone = std::make_unique<ZoneView>();
    if (!s->udp) s->udp = std::make_unique<DnsUdpBatch>();
    memo_clear(&s->memo);
    s->memo.usable = false;
    s->in_burst = false;
}

void dnsd_core_set_lazy(DnsService* s, const DnsLazyHooks* hooks, int park_wait_ms) {
    s->lazy_hooks = hooks;
    s->lazy = hooks && hooks->enabled && hooks->want && hooks->enabled(hooks->ctx) != 0;
    s->park_wait_ms = park_wait_ms > 0 ? park_wait_ms : 0;
}

// ---- answering ---------------------------------------------------------------

namespace {
size_t answer_query(DnsService* s, const DnsQuery* q, uint8_t* out, size_t cap, bool tcp, int* lazy_status);
}  // namespace

std::atomic<uint64_t> dnsd_answers_by_rcode[16];

// Every response that leaves, counted once by its answer code (a query held
// back for a loading zone counts when it is finally answered).
size_t answer(DnsService* s, const DnsQuery* q, uint8_t* out, size_t cap, bool tcp, int* lazy_status) {
    const size_t len = answer_query(s, q, out, cap, tcp, lazy_status);
    if (len >= 4) dnsd_answers_by_rcode[out[3] & 0x0f].fetch_add(1, std::memory_order_relaxed);
    return len;
}

namespace {

size_t answer_query(DnsService* s, const DnsQuery* q, uint8_t* out, size_t cap, bool tcp, int* lazy_status) {
    if (lazy_status) *lazy_status = DNSD_LAZY_READY;
    // A message that is itself a response is never answered: two responders
    // answering each other's answers would loop forever.
    if (q->flags & DNS_FLAG_QR) return 0;
    Reply rep{q, out, cap, size_limit(q, cap, tcp), {}};

    // 0. Only standard queries in EDNS version 0 are understood. Answering an
    // UPDATE or NOTIFY as a query would report success for what was never
    // done; BADVERS tells a client of a later EDNS version to fall back.
    if (q->edns > 1) return rep.only(DNS_RCODE_FORMERR);
    if (q->edns && q->edns_version > 0) return rep.only(DNS_RCODE_BADVERS);
    if ((q->flags & DNS_FLAG_OPCODE) >> 11 != DNS_OPCODE_QUERY) return rep.only(DNS_RCODE_NOTIMP);

    // 1. Only class IN and only names below the domain.
    const size_t n = std::strlen(q->name);
    const size_t tl = std::strlen(s->tld);
    if (q->qclass != DNS_CLASS_IN || n <= tl + 1 || q->name[n - tl - 1] != '.' ||
        strcasecmp(q->name + n - tl, s->tld) != 0)
        return rep.only(DNS_RCODE_REFUSED);

    // 2. Registered name (apex) and the host below it (sub-name).
    const size_t pl = n - tl - 1;
    size_t dot = pl;
    while (dot > 0 && q->name[dot - 1] != '.') dot--;
    const size_t al = pl - dot;
    const size_t sl = dot ? dot - 1 : 0;
    if (al > ZONE_LABEL_MAX || sl > 191) return rep.only(DNS_RCODE_NXDOMAIN);
    char apex[ZONE_LABEL_MAX + 1];
    char sub[192];
    std::memcpy(apex, q->name + dot, al);
    apex[al] = 0;
    std::memcpy(sub, q->name, sl);
    sub[sl] = 0;

    // 3. Unregistered names do not exist.
    if (!sp_name_valid(apex, al) || s->view.owner == nullptr) return rep.only(DNS_RCODE_NXDOMAIN);
    if (!s->in_burst) memo_check(s);
    DnsNameMemo* memo = memo_of(s, apex);
    uint8_t owner[20];
    if (memo ? !memo->owned : !s->view.owner(s->view.ctx, apex, owner)) return rep.only(DNS_RCODE_NXDOMAIN);
    if (memo) std::memcpy(owner, memo->owner, sizeof owner);

    // 4. Lazy mode: the zone may still be on its way from peers.
    if (lazy_on(s)) {
        int st = lazy_ask(s, apex, s->recheck);
        uint8_t held[20];
        if (st == DNSD_LAZY_READY && s->store && sp_state_owner(s->store, apex, held) &&
            std::memcmp(held, owner, 20) != 0) {
            // What the cache holds belongs to a previous owner.
            if (s->lazy_hooks->invalidate) s->lazy_hooks->invalidate(s->lazy_hooks->ctx, apex);
            st = lazy_ask(s, apex, false);
        }
        if (st != DNSD_LAZY_READY) {
            if (lazy_status) {
                *lazy_status = st;
                return 0;
            }
            const bool failed = st == DNSD_LAZY_FAILED;
            if (failed)
                s->n_failed++;
            else
                s->n_loading++;
            rep.begin(DNS_RCODE_SERVFAIL);
            if (q->edns)
                dns_resp_add_opt_ede(&rep.r, DNSD_EDNS_SIZE,
                                     failed ? DNS_EDE_NO_REACHABLE_AUTHORITY : DNS_EDE_NOT_READY,
                                     failed ? kEdeFailed : kEdeLoading);
            return dns_resp_finish(&rep.r);
        }
    }

    // 5. The zone as published by the current owner. A lazily cached zone
    // can be replaced under the answer, so it is read afresh every time.
    if (lazy_on(s)) memo = nullptr;
    const ZoneRecord* recs;
    uint32_t count;
    if (memo && memo->zone_known) {
        recs = memo->recs.data();
        count = static_cast<uint32_t>(memo->recs.size());
    } else {
        ZoneView* z = s->zone.get();
        z->count = 0;
        if (s->store) dns_state_zone_owned(s->store, apex, owner, z);
        recs = z->recs;
        count = z->count;
        if (memo && s->memo.records + count <= kMemoRecords) {
            memo->recs.assign(z->recs, z->recs + count);
            memo->zone_known = true;
            s->memo.records += count;
        }
    }
    rep.begin(DNS_RCODE_NOERROR);

    // 6. Hosts that pin a key for port 443 are reached through the gateway.
    if (s->steer && (q->qtype == DNS_TYPE_A || q->qtype == DNS_TYPE_ANY)) {
        char tlsa[256];
        std::snprintf(tlsa, sizeof tlsa, sl ? "_443._tcp.%s" : "_443._tcp", sub);
        bool pinned = false;
        for (uint32_t i = 0; i < count && !pinned; i++)
            pinned = recs[i].type == DNS_TYPE_TLSA && strcasecmp(recs[i].label, tlsa) == 0;
        if (pinned) {
            for (uint32_t i = 0; i < count; i++) {
                const ZoneRecord& rec = recs[i];
                if (rec.type == DNS_TYPE_A || !type_matches(q->qtype, rec.type) || strcasecmp(rec.label, sub) != 0)
                    continue;
                dns_resp_add(&rep.r, q->name, rec.type, rec.ttl, rec.rdata, rec.rdlen);
            }
            const uint8_t gw[4] = {static_cast<uint8_t>(s->gateway >> 24), static_cast<uint8_t>(s->gateway >> 16),
                                   static_cast<uint8_t>(s->gateway >> 8), static_cast<uint8_t>(s->gateway)};
            dns_resp_add(&rep.r, q->name, DNS_TYPE_A, kSteerTtl, gw, sizeof gw);
            return rep.finish();
        }
    }

    // 7. The records at the host's label.
    bool label_exists = false;
    int matched = 0;
    const ZoneRecord* cname = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        const ZoneRecord& rec = recs[i];
        if (strcasecmp(rec.label, sub) != 0) continue;
        label_exists = true;
        if (rec.type == DNS_TYPE_CNAME && cname == nullptr) cname = &rec;
        if (!type_matches(q->qtype, rec.type)) continue;
        // Counted even when it no longer fits: a truncated answer is still
        // an answer, not a reason for the fallbacks below.
        matched++;
        dns_resp_add(&rep.r, q->name, rec.type, rec.ttl, rec.rdata, rec.rdlen);
    }

    // 8. Alias, no data, or no such host. A host exists when anything is
    // published at or below it (an empty non-terminal such as _tcp.www, or a
    // host that only pins a key): NXDOMAIN would tell caches that nothing
    // below exists either, hiding the records that do.
    if (matched == 0) {
        if (cname) {
            dns_resp_add(&rep.r, q->name, cname->type, cname->ttl, cname->rdata, cname->rdlen);
        } else if (!label_exists) {
            bool below = false;
            for (uint32_t i = 0; i < count && !below; i++) below = at_or_below(recs[i].label, sub, sl);
            if (!below) rep.begin(DNS_RCODE_NXDOMAIN);
        }
    }
    return rep.finish();
}

}  // namespace

// ---- UDP -----------------------------------------------------------------------

// Answer for one datagram, or parks it; the answer's length (0: none now).
size_t udp_answer(DnsService* s, const uint8_t* msg, size_t n, const sockaddr_storage& from, socklen_t from_len,
                  uint8_t* out) {
    DnsQuery q;
    if (dns_parse_query(msg, n, &q) != 0) return 0;
    if (s->lazy && s->park_wait_ms > 0 && n <= DNSD_PARK_QUERY_MAX) {
        int st = DNSD_LAZY_READY;
        const size_t len = answer(s, &q, out, DNSD_UDP_CAP, false, &st);
        if (st == DNSD_LAZY_READY) return len;
        for (DnsParked& p : s->parked) {
            if (p.used) continue;
            p.used = true;
            p.deadline = now_ms(s) + s->park_wait_ms;
            p.addr = from;
            p.addr_len = from_len;
            p.len = static_cast<uint16_t>(n);
            std::memcpy(p.query, msg, n);
            s->n_parked++;
            lazy_poke(s);
            return 0;
        }
        // Nowhere to wait: tell the client now.
    }
    return answer(s, &q, out, DNSD_UDP_CAP, false, nullptr);
}

// Takes up to one batch of datagrams and sends their answers together.
// The number of datagrams taken.
int serve_udp(DnsService* s) {
    DnsUdpBatch& b = *s->udp;
    for (int i = 0; i < DNSD_UDP_BATCH; i++) {
        b.rx_iov[i] = iovec{b.rx[i], DNSD_UDP_CAP};
        b.rx_msg[i] = mmsghdr{};
        b.rx_msg[i].msg_hdr.msg_name = &b.from[i];
        b.rx_msg[i].msg_hdr.msg_namelen = sizeof b.from[i];
        b.rx_msg[i].msg_hdr.msg_iov = &b.rx_iov[i];
        b.rx_msg[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = hvnet_recv_batch(s->udp_fd, b.rx_msg, DNSD_UDP_BATCH);
    if (got <= 0) return 0;
    unsigned out = 0;
    for (int i = 0; i < got; i++) {
        const mmsghdr& m = b.rx_msg[i];
        // A datagram longer than the buffer is cut short; no query is that long.
        if (m.msg_hdr.msg_flags & MSG_TRUNC) continue;
        const size_t len = udp_answer(s, b.rx[i], m.msg_len, b.from[i], m.msg_hdr.msg_namelen, b.tx[out]);
        if (len == 0) continue;
        b.tx_iov[out] = iovec{b.tx[out], len};
        b.tx_msg[out] = mmsghdr{};
        b.tx_msg[out].msg_hdr.msg_name = &b.from[i];
        b.tx_msg[out].msg_hdr.msg_namelen = m.msg_hdr.msg_namelen;
        b.tx_msg[out].msg_hdr.msg_iov = &b.tx_iov[out];
        b.tx_msg[out].msg_hdr.msg_iovlen = 1;
        out++;
    }
    // Best effort, as UDP is: an answer the socket cannot take is dropped
    // and the client asks again. A failed send is skipped, not retried.
    for (unsigned done = 0; done < out;) {
        const int w = hvnet_send_batch(s->udp_fd, b.tx_msg + done, out - done);
        done += w > 0 ? static_cast<unsigned>(w) : 1;
    }
    return got;
}

void park_service(DnsService* s, int64_t now) {
    s->recheck = true;
    for (DnsParked& p : s->parked) {
        if (!p.used) continue;
        DnsQuery q;
        if (dns_parse_query(p.query, p.len, &q) != 0) {
            p.used = false;
            continue;
        }
        size_t len;
        if (now < p.deadline) {
            int st = DNSD_LAZY_READY;
            len = answer(s, &q, s->udp->tx[0], DNSD_UDP_CAP, false, &st);
            if (st != DNSD_LAZY_READY) continue;
        } else {
            len = answer(s, &q, s->udp->tx[0], DNSD_UDP_CAP, false, nullptr);
        }
        send_to(s, s->udp->tx[0], len, p.addr, p.addr_len);
        p.used = false;
    }
    s->recheck = false;
}

// ---- TCP -----------------------------------------------------------------------

int tcp_flush(DnsTcpConn* c, int64_t now) {
    while (c->out_off < c->out.size()) {
        const ssize_t w = hvnet_write(c->fd, c->out.data() + c->out_off, c->out.size() - c->out_off);
        if (w > 0) {
            c->out_off += static_cast<size_t>(w);
            c->last_ms = now;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;
    }
    c->out.clear();
    c->out_off = 0;
    return 0;
}

int tcp_answer(DnsService* s, DnsTcpConn* c) {
    const int64_t now = now_ms(s);
    while (c->out.empty() && c->rlen >= 2) {
        const size_t ml = static_cast<size_t>(c->rbuf[0]) << 8 | c->rbuf[1];
        if (ml == 0 || ml > DNSD_MSG_MAX) return -1;
        if (c->rlen < 2 + ml) return 0;
        DnsQuery q;
        if (dns_parse_query(c->rbuf + 2, ml, &q) != 0) return -1;
        size_t len;
        if (s->lazy && s->park_wait_ms > 0 && (c->park_deadline == 0 || now < c->park_deadline)) {
            const bool first = c->park_deadline == 0;
            int st = DNSD_LAZY_READY;
            s->recheck = !first;
            len = answer(s, &q, s->ans_buf, DNSD_TCP_CAP, true, &st);
            s->recheck = false;
            if (st != DNSD_LAZY_READY) {
                if (first) {
                    c->park_deadline = now + s->park_wait_ms;
                    s->n_parked++;
                    lazy_poke(s);
                }
                c->last_ms = now;  // waiting on the zone is not idling
                return 0;
            }
        } else {
            s->recheck = c->park_deadline != 0;
            len = answer(s, &q, s->ans_buf, DNSD_TCP_CAP, true, nullptr);
            s->recheck = false;
        }
        c->park_deadline = 0;
        if (len == 0 || len > 0xFFFF) return -1;
        c->out.resize(2 + len);
        c->out[0] = static_cast<uint8_t>(len >> 8);
        c->out[1] = static_cast<uint8_t>(len);
        std::memcpy(c->out.data() + 2, s->ans_buf, len);
        c->out_off = 0;
        c->rlen -= 2 + ml;
        std::memmove(c->rbuf, c->rbuf + 2 + ml, c->rlen);
        if (tcp_flush(c, now) < 0) return -1;
    }
    return 0;
}

namespace {

void tcp_accept(DnsService* s, int64_t now) {
    for (int i = 0; i < DNSD_ACCEPT_BURST; i++) {
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        const int fd = hvnet_accept(s->tcp_fd, reinterpret_cast<sockaddr*>(&ss), &sl);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        const uint32_t peer =
            ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr : 0;
        int same = 0;
        DnsTcpConn* slot = nullptr;
        for (DnsTcpConn& c : s->conns) {
            if (!c.used) {
                if (!slot) slot = &c;
            } else if (c.peer == peer) {
                same++;
            }
        }
        if (same >= DNSD_TCP_PER_ADDR || slot == nullptr || hvnet_set_nonblocking(fd, true) != 0) {
            hvnet_close(fd);
            continue;
        }
        slot->used = true;
        slot->fd = fd;
        slot->peer = peer;
        slot->created_ms = now;
        slot->last_ms = now;
        slot->rlen = 0;
        slot->out.clear();
        slot->out_off = 0;
        slot->park_deadline = 0;
    }
}

// Reads what is there, then answers; -1 to close.
int tcp_read(DnsService* s, DnsTcpConn* c, short revents, int64_t now) {
    if (c->rlen >= DNSD_TCP_RBUF) {
        if (revents & (POLLERR | POLLHUP)) return -1;
        return tcp_answer(s, c);
    }
    while (c->rlen < DNSD_TCP_RBUF) {
        const ssize_t r = hvnet_read(c->fd, c->rbuf + c->rlen, DNSD_TCP_RBUF - c->rlen);
        if (r > 0) {
            c->rlen += static_cast<size_t>(r);
            c->last_ms = now;
            continue;
        }
        if (r == 0) return -1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return -1;
    }
    return tcp_answer(s, c);
}

int64_t conn_expiry(const DnsTcpConn& c) {
    const int64_t a = c.created_ms + DNSD_TCP_LIFE_MS;
    const int64_t b = c.last_ms + DNSD_TCP_IDLE_MS;
    return a < b ? a : b;
}

}  // namespace

// ---- polling -------------------------------------------------------------------

int dnsd_core_poll(DnsService* s, int max_wait_ms) {
    pollfd fds[3 + DNSD_TCP_SLOTS];
    int conn_of[3 + DNSD_TCP_SLOTS];
    nfds_t nf = 0;
    int udp_i = -1, tcp_i = -1, wake_i = -1;
    if (s->udp_fd >= 0) {
        udp_i = static_cast<int>(nf);
        fds[nf++] = pollfd{s->udp_fd, POLLIN, 0};
    }
    if (s->tcp_fd >= 0) {
        tcp_i = static_cast<int>(nf);
        fds[nf++] = pollfd{s->tcp_fd, POLLIN, 0};
    }
    if (s->wake_fd >= 0) {
        wake_i = static_cast<int>(nf);
        fds[nf++] = pollfd{s->wake_fd, POLLIN, 0};
    }
    int64_t now = now_ms(s);
    int64_t wait = max_wait_ms < 0 ? 0 : max_wait_ms;
    for (int i = 0; i < DNSD_TCP_SLOTS; i++) {
        const DnsTcpConn& c = s->conns[i];
        if (!c.used) continue;
        short ev = 0;
        if (c.rlen < DNSD_TCP_RBUF) ev |= POLLIN;
        if (!c.out.empty()) ev |= POLLOUT;
        conn_of[nf] = i;
        fds[nf++] = pollfd{c.fd, ev, 0};
        const int64_t left = conn_expiry(c) - now;
        if (left < wait) wait = left < 0 ? 0 : left;
    }
    if (anything_waiting(s) && wait > kParkedPollMs) wait = kParkedPollMs;

    int handled = 0;
    const int rc = hvnet_poll(fds, nf, static_cast<int>(wait));
    if (rc > 0) {
        now = now_ms(s);
        memo_check(s);
        s->in_burst = true;
        for (nfds_t i = 0; i < nf; i++) {
            const short re = fds[i].revents;
            if (re == 0) continue;
            handled++;
            if (static_cast<int>(i) == udp_i) {
                // Drain a bounded burst per wake-up: one poll per datagram
                // costs more than answering it, and the bound keeps TCP
                // clients from waiting behind a flood.
                for (int k = 0; k < 2 && serve_udp(s) == DNSD_UDP_BATCH; k++) {
                }
            } else if (static_cast<int>(i) == tcp_i) {
                tcp_accept(s, now);
            } else if (static_cast<int>(i) == wake_i) {
                // Left readable on purpose: the owner is stopping.
            } else {
                DnsTcpConn* c = &s->conns[conn_of[i]];
                int r = 0;
                if ((re & POLLOUT) && !c->out.empty()) {
                    r = tcp_flush(c, now);
                    // Drained: the next pipelined query can be answered.
                    if (r == 0 && c->out.empty()) r = tcp_answer(s, c);
                }
                if (r == 0 && (re & (POLLIN | POLLHUP | POLLERR))) r = tcp_read(s, c, re, now);
                if (r < 0) close_conn(c);
            }
        }
        s->in_burst = false;
    }

    now = now_ms(s);
    // Waiting queries are looked at again on the cadence, and as soon as a
    // load ended (within one short poll slice of it).
    if (anything_waiting(s) && (now - s->last_park_ms >= kParkCadenceMs || lazy_moved(s))) {
        const DnsLazyHooks* h = s->lazy_hooks;
        if (now - s->last_park_ms >= kParkCadenceMs && h && h->poke) h->poke(h->ctx);
        s->last_park_ms = now;
        if (h && h->seq) s->lazy_seen = h->seq(h->ctx);
        park_service(s, now);
        for (DnsTcpConn& c : s->conns)
            if (c.used && c.park_deadline != 0 && tcp_answer(s, &c) < 0) close_conn(&c);
    }
    for (DnsTcpConn& c : s->conns)
        if (c.used && now >= conn_expiry(c)) close_conn(&c);
    return handled;
}

// ---- sockets -------------------------------------------------------------------

int dnsd_core_bind(DnsService* s, const char* ipv4, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (ipv4 == nullptr || inet_pton(AF_INET, ipv4, &sa.sin_addr) != 1) {
        std::fprintf(stderr, "dnsd: bad bind address '%s'\n", ipv4 ? ipv4 : "");
        return -1;
    }
    // With port 0 the system picks the UDP port; TCP must then get the same
    // one, which another program may hold: try a few.
    const int attempts = port == 0 ? 20 : 1;
    for (int attempt = 0; attempt < attempts; attempt++) {
        const bool last = attempt + 1 == attempts;
        // No address reuse on UDP: on Linux it lets a second process bind the
        // same address and port, and the kernel then hands each query to
        // either process.
        UniqueFd udp(hvnet_socket(AF_INET, SOCK_DGRAM, 0));
        if (!udp.valid()) {
            std::fprintf(stderr, "socket dns/udp: %s\n", std::strerror(errno));
            return -1;
        }
        sa.sin_port = htons(port);
        if (hvnet_bind(udp.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            std::fprintf(stderr, "bind dns/udp: %s\n", std::strerror(errno));
            return -1;
        }
        hvnet_set_nonblocking(udp.get(), true);
        // Room for bursts: with the default buffer a few hundred queries in
        // flight from one client already overflow it while a batch is answered.
        const int rcvbuf = 1 << 20;
        hvnet_setsockopt(udp.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        const uint16_t bound = hvnet_local_port(udp.get());
        sa.sin_port = htons(bound);

        UniqueFd tcp(hvnet_socket(AF_INET, SOCK_STREAM, 0));
        const char* fail = nullptr;
        if (!tcp.valid()) {
            fail = "socket dns/tcp";
        } else {
            const int one = 1;
            hvnet_setsockopt(tcp.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (hvnet_bind(tcp.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
                hvnet_listen(tcp.get(), 16) != 0) {
                if (!last) continue;  // the port is taken for TCP: draw another
                fail = "bind dns/tcp";
            } else if (hvnet_set_nonblocking(tcp.get(), true) != 0) {
                fail = "dns/tcp nonblock";
            }
        }
        if (fail) {
            std::fprintf(stderr, "%s: %s\n", fail, std::strerror(errno));
            tcp.reset();
        }
        s->udp_fd = udp.release();
        s->tcp_fd = tcp.release();
        s->port = bound;
        return 0;
    }
    return -1;
}

void dnsd_core_close(DnsService* s) {
    for (DnsTcpConn& c : s->conns)
        if (c.used) close_conn(&c);
    for (DnsParked& p : s->parked) p.used = false;
    if (s->tcp_fd >= 0) hvnet_close(s->tcp_fd);
    if (s->udp_fd >= 0) hvnet_close(s->udp_fd);
    s->tcp_fd = s->udp_fd = -1;
}

// ---- resolver thread -------------------------------------------------------------

struct ResThread {
    ResSettings cfg;
    std::atomic<bool> stop{false};
    std::atomic<int> port{0};
    std::atomic<int> extra_port{0};
    std::atomic<bool> ended{false};
    int wake_fd = -1;
    std::thread th;
};

namespace {

// One ownership view with whatever backs it.
struct ResView {
    SpTestView* test = nullptr;
    DnsChain* chain = nullptr;
    ChainView view{};

    bool open(const ResSettings& cfg) {
        if (!cfg.test_view.empty()) {
            test = sp_view_open_test_arg(cfg.test_view.c_str());
            if (test) sp_view_oracle(&view, test);
            return test != nullptr;
        }
        chain = dns_chain_open(cfg.chain_path.c_str());
        if (chain) dns_chain_oracle(&view, chain);
        return chain != nullptr;
    }
    void close() {
        if (test) sp_view_close(test);
        if (chain) dns_chain_close(chain);
        test = nullptr;
        chain = nullptr;
    }
};

// A service with its own store handle and view.
struct ResUnit {
    std::unique_ptr<DnsService> svc = std::make_unique<DnsService>();
    ResView view;
    ZoneStore* store = nullptr;

    // Opens the store once the view is open.
    bool open_store(const ResThread* t) {
        store = sp_state_open(t->cfg.store_path.c_str());
        if (!store) return false;
        dnsd_core_init(svc.get(), store, &view.view, t->cfg.tld.c_str());
        dnsd_core_set_lazy(svc.get(), t->cfg.lazy, t->cfg.park_wait_ms);
        svc->steer = t->cfg.steer;
        svc->wake_fd = t->wake_fd;
        return true;
    }
    void close() {
        dnsd_core_close(svc.get());
        if (store) sp_state_close(store);
        store = nullptr;
        view.close();
    }
};

bool wait_stop(ResThread* t, int ms) {
    for (int waited = 0; waited < ms && !t->stop.load(); waited += 100) platform_sleep_ms(100);
    return t->stop.load();
}

}  // namespace

void res_main(ResThread* t) {
    const ResSettings& cfg = t->cfg;
    ResUnit first;
    // The ownership view first: without it no name can be judged.
    while (!first.view.open(cfg)) {
        if (wait_stop(t, 1000)) {
            t->ended = true;
            return;
        }
    }
    if (t->stop.load() || !first.open_store(t)) {
        first.close();
        t->ended = true;
        return;
    }
    if (dnsd_core_bind(first.svc.get(), "127.0.0.1", static_cast<uint16_t>(cfg.port)) != 0) {
        first.close();
        t->ended = true;
        return;
    }
    t->port = first.svc->port;
    std::fprintf(stderr, "dnsnet: resolver on 127.0.0.1:%d (.%s)\n", first.svc->port, cfg.tld.c_str());

    ResUnit second;
    bool two = false;
    if (cfg.extra_port >= 0 && cfg.extra_port <= 0xFFFF && (cfg.extra_port == 0 || cfg.extra_port != cfg.port)) {
        if (second.view.open(cfg) && second.open_store(t) &&
            dnsd_core_bind(second.svc.get(), "127.0.0.1", static_cast<uint16_t>(cfg.extra_port)) == 0) {
            two = true;
            t->extra_port = second.svc->port;
            std::fprintf(stderr, "dnsnet: resolver also on 127.0.0.1:%d (the NRPT path)\n", second.svc->port);
        } else {
            second.close();
            std::fprintf(stderr,
                         "dnsnet: 127.0.0.1:%d unavailable \xE2\x80\x94 system .%s resolution off until it frees up\n",
                         cfg.extra_port, cfg.tld.c_str());
        }
    }

    while (!t->stop.load()) {
        if (two) {
            dnsd_core_poll(first.svc.get(), 200);
            if (t->stop.load()) break;
            dnsd_core_poll(second.svc.get(), 200);
        } else {
            dnsd_core_poll(first.svc.get(), 500);
        }
    }
    second.close();
    first.close();
    t->ended = true;
}

ResThread* res_start(const ResSettings& settings) {
    auto* t = new ResThread;
    t->cfg = settings;
    t->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
        t->th = std::thread(res_main, t);
    } catch (const std::system_error&) {
        if (t->wake_fd >= 0) ::close(t->wake_fd);
        delete t;
        return nullptr;
    }
    return t;
}

int res_port(const ResThread* t) { return t ? t->port.load() : 0; }
int res_extra_port(const ResThread* t) { return t ? t->extra_port.load() : 0; }
bool res_ended(const ResThread* t) { return t == nullptr || t->ended.load(); }

void res_stop(ResThread* t) {
    if (t == nullptr) return;
    t->stop = true;
    if (t->wake_fd >= 0) {
        const uint64_t one = 1;
        (void)!::write(t->wake_fd, &one, sizeof one);
    }
    if (t->th.joinable()) t->th.join();
    if (t->wake_fd >= 0) ::close(t->wake_fd);
    delete t;
}
