/*
 * Encodes and reads the mesh payloads with private compact-size and name helpers, and drives one
 * misbehaving connection through a FakeClient. play() sends the act's opening messages, some acts
 * interleaving short listen() windows, then listens until its deadline. listen() answers pings and
 * hvzget pulls in the act's way and counts inventories and pulls. send() sets closed_ on the first
 * failure, and every loop checks that flag, so a hang-up by the node ends the act. Random digests
 * come from a generator seeded by the act, so each act sends the same bytes on every run.
 */
#include "support/hostile_mesh_peer.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "platform/platform.h"
#include "support/forge.h"

namespace {

// Little-endian compact size: values below 0xFD take one byte, so 300 becomes FD 2C 01 and 70000
// becomes FE 70 11 01 00.
void put_var(HmBytes& o, uint64_t v) {
    if (v < 0xFD) {
        o.push_back(uint8_t(v));
    } else if (v <= 0xFFFF) {
        o.push_back(0xFD);
        for (int i = 0; i < 2; i++) o.push_back(uint8_t(v >> (8 * i)));
    } else if (v <= 0xFFFFFFFFull) {
        o.push_back(0xFE);
        for (int i = 0; i < 4; i++) o.push_back(uint8_t(v >> (8 * i)));
    } else {
        o.push_back(0xFF);
        for (int i = 0; i < 8; i++) o.push_back(uint8_t(v >> (8 * i)));
    }
}

// Compact size in its minimal form only.
bool get_var(const HmBytes& p, size_t* pos, uint64_t* v) {
    if (*pos >= p.size()) return false;
    const uint8_t b = p[(*pos)++];
    // The prefix byte picks the width: 0xFD two bytes, 0xFE four, 0xFF eight, any other byte is
    // the value itself.
    int n = b == 0xFD ? 2 : b == 0xFE ? 4 : b == 0xFF ? 8 : 0;
    if (n == 0) {
        *v = b;
        return true;
    }
    if (p.size() - *pos < size_t(n)) return false;
    uint64_t x = 0;
    for (int i = 0; i < n; i++) x |= uint64_t(p[*pos + size_t(i)]) << (8 * i);
    *pos += size_t(n);
    // Each width has a smallest allowed value, so FD FC 00 (252, which fits one byte) is rejected.
    const uint64_t least = n == 2 ? 0xFD : n == 4 ? 0x10000 : 0x100000000ull;
    if (x < least) return false;
    *v = x;
    return true;
}

// No length limit is applied, so OVERLONG can put a 33-byte name on the wire.
void put_name(HmBytes& o, const std::string& name) {
    o.push_back(uint8_t(name.size()));
    o.insert(o.end(), name.begin(), name.end());
}

// A name must be 1 to 32 bytes and lie wholly inside the payload.
bool get_name(const HmBytes& p, size_t* pos, std::string* name) {
    if (*pos >= p.size()) return false;
    const size_t n = p[(*pos)++];
    if (n == 0 || n > 32 || p.size() - *pos < n) return false;
    name->assign(reinterpret_cast<const char*>(p.data() + *pos), n);
    *pos += n;
    return true;
}

}  // namespace

// The count is written as given, not taken from entries, so an act can announce more entries than
// it carries.
HmBytes hm_zinv(const std::vector<HmInvEntry>& entries, uint64_t count) {
    HmBytes o;
    put_var(o, count);
    for (const HmInvEntry& e : entries) {
        put_name(o, e.name);
        o.insert(o.end(), e.digest, e.digest + 32);
    }
    return o;
}

HmBytes hm_zget(const std::string& name) {
    HmBytes o;
    put_name(o, name);
    return o;
}

// Each operation is preceded by its length as a compact size.
HmBytes hm_zdat(const std::string& name, const std::vector<HmBytes>& ops, uint64_t count) {
    HmBytes o;
    put_name(o, name);
    put_var(o, count);
    for (const HmBytes& op : ops) {
        put_var(o, op.size());
        o.insert(o.end(), op.begin(), op.end());
    }
    return o;
}

bool hm_read_zget(const HmBytes& p, std::string* name) {
    size_t pos = 0;
    return get_name(p, &pos, name);
}

bool hm_read_zinv(const HmBytes& p, std::vector<HmInvEntry>* out) {
    size_t pos = 0;
    uint64_t n = 0;
    if (!get_var(p, &pos, &n)) return false;
    for (uint64_t i = 0; i < n; i++) {
        HmInvEntry e;
        // A truncated or malformed entry ends the loop but the call still returns true; only an
        // unreadable count fails.
        if (!get_name(p, &pos, &e.name) || p.size() - pos < 32) break;
        std::memcpy(e.digest, p.data() + pos, 32);
        pos += 32;
        out->push_back(e);
    }
    return true;
}

bool hm_read_zdat(const HmBytes& p, std::string* name, std::vector<HmBytes>* ops) {
    size_t pos = 0;
    uint64_t n = 0;
    // At most 64 operations, each 1 to 8192 bytes, and no bytes may follow the last one.
    if (!get_name(p, &pos, name) || !get_var(p, &pos, &n) || n > 64) return false;
    for (uint64_t i = 0; i < n; i++) {
        uint64_t len = 0;
        if (!get_var(p, &pos, &len) || len == 0 || len > 8192 || p.size() - pos < len) return false;
        ops->emplace_back(p.begin() + long(pos), p.begin() + long(pos + len));
        pos += size_t(len);
    }
    return pos == p.size();
}

// S is taken as the last 32 bytes of the operation; operations shorter than 64 bytes come back
// unchanged.
HmBytes hm_high_s(HmBytes op) {
    if (op.size() >= 64) forge_negate_s(op.data() + op.size() - 32);
    return op;
}

HostileMeshPeer::HostileMeshPeer(const uint8_t magic[4], std::string agent)
    : client_(magic), agent_(std::move(agent)) {}

// closed_ is cleared so the same object can dial again after the node hung up.
bool HostileMeshPeer::connect(uint16_t port) {
    closed_ = false;
    return client_.connect(port) && client_.handshake(agent_);
}

// sent counts only messages the client accepted.
bool HostileMeshPeer::send(const char* cmd, const HmBytes& payload) {
    if (!client_.connected() || !client_.send(cmd, payload)) {
        closed_ = true;
        return false;
    }
    sent++;
    return true;
}

void HostileMeshPeer::play(HostileAct act, const HostileScript& s, int ms) {
    // The deadline is fixed before the act starts, so the time spent sending counts toward ms.
    const int64_t end = platform_mono_ms() + ms;
    std::mt19937_64 rng(0x5eed ^ uint64_t(act));
    auto random_digest = [&](uint8_t d[32]) {
        for (int i = 0; i < 32; i++) d[i] = uint8_t(rng());
    };
    HmInvEntry own;
    own.name = s.name;
    random_digest(own.digest);

    switch (act) {
        case HostileAct::NON_OWNER:
        case HostileAct::HIGH_S:
        case HostileAct::BELOW_FLOOR:
        case HostileAct::ABOVE_TIP:
            // Announce, so the node pulls; push the data unasked as well.
            send("hvzinv", hm_zinv({own}, 1));
            // Each pushed hvzdat is followed by 300 ms of listening so the node's pulls get
            // answered between messages.
            for (int m = 0; m < s.messages && !closed_; m++) {
                send("hvzdat", hm_zdat(s.name, s.ops, s.ops.size()));
                listen(act, s, 300);
            }
            break;
        case HostileAct::UNSOLICITED:
            for (int m = 0; m < s.messages && !closed_; m++) send("hvzdat", hm_zdat(s.name, s.ops, s.ops.size()));
            break;
        case HostileAct::ZINV_COUNT:
            for (int m = 0; m < s.messages && !closed_; m++) {
                send("hvzinv", hm_zinv({own}, 4097));
                listen(act, s, 200);
            }
            break;
        case HostileAct::ZDAT_COUNT:
            for (int m = 0; m < s.messages && !closed_; m++) {
                send("hvzdat", hm_zdat(s.name, s.ops, 65));
                listen(act, s, 200);
            }
            break;
        case HostileAct::OVERLONG: {
            const std::string long_name(33, 'a');
            HmInvEntry bad;
            bad.name = long_name;
            send("hvzinv", hm_zinv({bad, own}, 2));
            send("hvzget", hm_zget(long_name));
            send("hvzget", hm_zget(""));
            const HmBytes huge(8193, 0xA1);
            send("hvzdat", hm_zdat(s.name, {huge}, 1));
            send("hvzdat", hm_zdat(long_name, s.ops, s.ops.size()));
            // A length varint announcing 4 GiB with nothing behind it.
            HmBytes lie;
            put_name(lie, s.name);
            put_var(lie, 1);
            put_var(lie, 0xFFFFFFFFull);
            send("hvzdat", lie);
            break;
        }
        case HostileAct::FLOOD: {
            std::vector<HmInvEntry> many(4096);
            for (size_t i = 0; i < many.size(); i++) {
                many[i].name = "f" + std::to_string(i);
                random_digest(many[i].digest);
            }
            const HmBytes inv = hm_zinv(many, many.size());  // about 160 KiB
            // The inventory is 154541 bytes (3-byte count, 4096 entries of 33 bytes plus names of
            // 2 to 5 bytes), so messages = 6 gives 6291456 / 154541 + 1 = 41 sends.
            const int n = s.messages * 1048576 / int(inv.size()) + 1;
            for (int m = 0; m < n && !closed_; m++) send("hvzinv", inv);
            break;
        }
        case HostileAct::MUTE: {
            std::vector<HmInvEntry> names;
            for (int i = 0; i < s.messages; i++) {
                HmInvEntry e;
                // The first announced name is the script's own, the rest are that name with 1, 2
                // and so on appended.
                e.name = i == 0 ? s.name : s.name + std::to_string(i);
                random_digest(e.digest);
                names.push_back(e);
            }
            send("hvzinv", hm_zinv(names, names.size()));
            break;
        }
        case HostileAct::CUT:
            send("hvzinv", hm_zinv({own}, 1));
            // Only the first `messages` bytes of the hvzdat are sent (a negative count becomes 0),
            // then the peer closes its own side.
            client_.send_cut("hvzdat", hm_zdat(s.name, s.ops, s.ops.size()), size_t(std::max(s.messages, 0)));
            client_.close();
            closed_ = true;
            break;
    }
    // Whatever time remains is spent listening, unless the connection is already closed.
    const int64_t left = end - platform_mono_ms();
    if (left > 0 && !closed_) listen(act, s, int(left));
}

void HostileMeshPeer::listen(HostileAct act, const HostileScript& s, int ms) {
    const int64_t end = platform_mono_ms() + ms;
    FakeMsg m;
    while (!closed_) {
        const int64_t left = end - platform_mono_ms();
        if (left <= 0) return;
        // A timeout just ends this window; closed_ is set only when the client reports the
        // connection is gone.
        if (!client_.recv(&m, int(left))) {
            if (!client_.connected()) closed_ = true;
            return;
        }
        if (m.command == "ping") {
            send("pong", m.payload);
        } else if (m.command == "hvzinv") {
            inv_in++;
        } else if (m.command == "hvzget") {
            pulls++;
            std::string name;
            // Pulls are counted even when MUTE or a malformed request leaves them unanswered.
            if (act == HostileAct::MUTE || !hm_read_zget(m.payload, &name)) continue;
            // Answer with the act's data whatever was asked.
            if (act == HostileAct::ZDAT_COUNT)
                send("hvzdat", hm_zdat(s.name, s.ops, 65));
            else if (!s.ops.empty())
                send("hvzdat", hm_zdat(s.name, s.ops, s.ops.size()));
        }
    }
}
