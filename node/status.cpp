/*
 * Builds the node's ready and status JSON lines from one StatusInputs snapshot and decides which
 * of them are printed. node_known_height gives the reference height K that both node_sync_state
 * and node_status_line use. node_namespace_synced keeps its offline timer in a caller-owned
 * NsSyncClock, so the same clock must be passed on every cycle. StatusEmitter remembers the last
 * printed line and its times between offer calls, and StdinLines carries an unfinished input line
 * from one feed to the next. All times come from the caller.
 */
#include "node/status.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

std::string node_json_escape(const char* in, size_t limit) {
    std::string out;
    if (!in) return out;
    for (const char* p = in; *p; p++) {
        // An append happens only while the size is at most limit minus 3 and adds at most two
        // bytes, so the result never exceeds limit minus 1: 94 bytes for the 95 used for
        // listen_error.
        if (out.size() + 3 > limit) break;
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            // A newline in a data path becomes a space, so the status record stays on one output
            // line.
            out.push_back(' ');
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

const char* node_listen_word(int state) {
    switch (state) {
        case 1: return "ok";
        case 2: return "bind_failed";
        case 3: return "off";
        default: return "pending";
    }
}

int64_t node_known_height(const StatusInputs& in) {
    const EngineStatus& e = in.eng;
    // Any of the three may be zero; when all are zero or negative, K is not positive and
    // node_sync_state reports no reference height.
    return std::max({e.peer_height, in.serve_best_height, e.caught_up_height});
}

const char* node_sync_state(const EngineStatus& e, int64_t k, double* pct) {
    const int64_t h = e.height;
    // With no reference height the percentage is 0, and the engine counts as "connecting" once it
    // has done anything (a pass, a running pass or a height).
    if (k <= 0) {
        *pct = 0.0;
        if (!e.running) return "stopped";
        return (e.passes || e.pass_active || h) ? "connecting" : "starting";
    }
    *pct = h < k ? static_cast<double>(h) * 100.0 / static_cast<double>(k) : 100.0;
    if (!e.running) return "stopped";
    if (e.passes == 0 && e.pass_active == 0 && h == 0) return "starting";
    // Two blocks of slack: with k = 1000, h = 998 is "ready" and h = 997 is "syncing".
    return h + 2 < k ? "syncing" : "ready";
}

NsSyncResult node_namespace_synced(NsSyncClock* clock, const StatusInputs& in, int64_t now_ms,
                                   int64_t start_ms, int grace_s) {
    const EngineStatus& e = in.eng;
    const int64_t h = e.height;
    const int64_t p = e.projected_height;
    const int64_t k = node_known_height(in);
    // The index counts as its own only with a nonzero height, and either a projected height that
    // is not behind it or an unknown projection while still below activation.
    const bool local = (p >= h || (p < 0 && h < e.activation)) && h > 0;

    // Peer heights far above our own are not believed: a peer cannot push us
    // out of "synced" by announcing a height it does not have.
    const int64_t ceiling = h + 288;
    // With h = 1000 a stated height of 1300 is skipped, while 1200 can become best.
    int64_t best = 0;
    for (const int64_t v : {e.peer_height, e.caught_up_height})
        if (v >= 1 && v <= ceiling && v > best) best = v;
    bool any_live = false;
    for (const ConnSnapshot& c : in.conns) {
        // Only open, handshaken connections count, both for best and for any_live.
        if (!c.socket_open || !c.handshaked) continue;
        any_live = true;
        if (c.peer_height >= 1 && c.peer_height <= ceiling && c.peer_height > best) best = c.peer_height;
    }
    const bool by_peers = best > 0 && local && h + 2 >= best;

    bool synced;
    // A known height, a live connection or no finished pass yet means the node is online: the
    // offline clock is cleared and only the peers can make it synced.
    if (k > 0 || any_live || e.passes == 0) {
        clock->offline = false;
        synced = by_peers;
    } else {
        // The offline clock starts at the first offline cycle and keeps that time until an online
        // cycle clears it.
        if (!clock->offline) {
            clock->offline = true;
            clock->offline_since_ms = now_ms;
        }
        const int64_t grace_ms = static_cast<int64_t>(grace_s) * 1000;
        // Both the time since start and the offline stretch must reach the grace period (15 s is
        // 15000 ms). A best_peer_height of 0 or less puts no bound on h; otherwise h must be
        // within two blocks of it.
        const bool waited = now_ms - start_ms >= grace_ms && now_ms - clock->offline_since_ms >= grace_ms;
        const int64_t b = e.best_peer_height;
        synced = by_peers || (local && waited && (b <= 0 || h + 2 >= b));
    }
    NsSyncResult r;
    r.basis = by_peers ? "peers" : (synced ? "offline" : "none");
    // The basis shows how synced was reached before fast sync is considered, so the result can
    // read basis "peers" with synced false while fast-sync blocks are not yet synced.
    r.synced = synced && (!in.fs_on || in.fs_blocks_synced);
    return r;
}

int node_sync_grace_from(const char* value) {
    // strtoll reads text without digits as 0: "abc" gives 0, "-5" gives 0 and "1000" is clamped to
    // 600.
    if (!value || !*value) return 15;
    long long v = std::strtoll(value, nullptr, 10);
    if (v < 0) return 0;
    if (v > 600) return 600;
    return static_cast<int>(v);
}

std::string node_status_line(const StatusInputs& in, const NsSyncResult& ns) {
    const EngineStatus& e = in.eng;
    const int64_t k = node_known_height(in);
    double pct = 0;
    const char* state = node_sync_state(e, k, &pct);

    int peers_in = 0, peers_out = 0;
    for (const ConnSnapshot& c : in.conns) {
        if (!c.socket_open || !c.handshaked) continue;
        (c.outbound ? peers_out : peers_in)++;
    }
    std::string listen_error;
    // The error text is filled in only for "bind_failed" with a nonzero errno; otherwise the field
    // is empty.
    if (in.listen_state == 2 && in.listen_errno != 0)
        listen_error = node_json_escape(std::strerror(in.listen_errno), 95);
    const std::string data_dir = node_json_escape(in.coin_dir, 599);

    long long cached = 0, loading = 0, failed = 0;
    if (in.lazy) {
        cached = in.lazy_stats.names_with_data;
        loading = in.lazy_stats.loading;
        failed = in.lazy_stats.failed;
    }

    char buf[4096];
    // The fast-sync fragment is appended with no separator right after best_known_height, so it
    // must begin with its own comma to keep the record valid JSON.
    std::snprintf(
        buf, sizeof buf,
        "{\"event\":\"status\",\"coin\":\"%s\",\"height\":%lld,\"peer_height\":%lld,\"activation\":%lld,"
        "\"engine\":%d,\"pass_active\":%d,\"passes\":%lld,\"peers_known\":%d,\"peers_orbalt\":%d,"
        "\"conns\":%lld,\"zell_ok\":%lld,\"zell_fail\":%lld,\"listen\":\"%s\",\"listen_port\":%d,"
        "\"listen_errno\":%d,\"listen_error\":\"%s\",\"state\":\"%s\",\"sync_pct\":%.1f,\"peers_in\":%d,"
        "\"peers_out\":%d,\"data_dir\":\"%s\",\"lazy\":%d,\"namespace_synced\":%s,\"zones_cached\":%d,"
        "\"zones_loading\":%d,\"zones_failed\":%d,\"namespace_sync_basis\":\"%s\",\"best_known_height\":%lld%s}",
        in.coin, static_cast<long long>(e.height), static_cast<long long>(e.peer_height),
        static_cast<long long>(e.activation), e.running ? 1 : 0, e.pass_active ? 1 : 0,
        static_cast<long long>(e.passes), in.peers_known, in.peers_ours,
        static_cast<long long>(in.web.minted), static_cast<long long>(in.web.relayed),
        static_cast<long long>(in.web.refused), node_listen_word(in.listen_state), in.listen_port,
        in.listen_errno, listen_error.c_str(), state, pct, peers_in, peers_out, data_dir.c_str(),
        in.lazy ? 1 : 0, ns.synced ? "true" : "false", static_cast<int>(cached), static_cast<int>(loading),
        static_cast<int>(failed), ns.basis, static_cast<long long>(e.best_peer_height),
        in.fs_on ? in.fs_fragment.c_str() : "");
    return buf;
}

std::string node_ready_line(const AppInstance& row, int zell_api) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "{\"event\":\"ready\",\"coin\":\"%s\",\"tld\":\"%s\",\"dns\":%d,\"proxy\":%d,\"pac\":%d,"
                  "\"pf\":%d,\"zell_api\":%d}",
                  row.coin, row.tld, row.dns_port, row.proxy_port, row.pac_port, row.pf_port, zell_api ? 1 : 0);
    return buf;
}

std::optional<std::string> StatusEmitter::offer(const std::string& line, int64_t now_ms) {
    bool print = false;
    bool changed = false;
    // The first offer, and the first after force(), is printed whatever it holds.
    if (!printed_any_ || forced_) {
        print = true;
        changed = true;
    } else if (line != last_) {
        // A changed line is held back unless the previous change is at least 1 s old or the last
        // print at least 3 s old. last_ moves only on a print, so a held-back line is compared
        // again on the next offer.
        if (now_ms - last_change_ms_ >= 1000 || now_ms - last_print_ms_ >= 3000) {
            print = true;
            changed = true;
        }
    } else if (now_ms - last_print_ms_ >= 3000) {
        print = true;
    }
    if (!print) return std::nullopt;
    printed_any_ = true;
    forced_ = false;
    last_print_ms_ = now_ms;
    if (changed) last_change_ms_ = now_ms;
    last_ = line;
    return line;
}

int StdinLines::feed(const char* data, size_t n) {
    static constexpr std::string_view kCmd = "\"cmd\":\"status\"";
    int requests = 0;
    while (n > 0) {
        // Never more than the buffer holds, as a read into it would.
        size_t take = kBuf - 1 - len_;
        if (take > n) take = n;
        std::memcpy(buf_ + len_, data, take);
        len_ += take;
        data += take;
        n -= take;

        size_t start = 0;
        // Each complete line counts once if the command text appears anywhere in it.
        for (size_t i = 0; i < len_; i++) {
            if (buf_[i] != '\n') continue;
            std::string_view line(buf_ + start, i - start);
            if (line.find(kCmd) != std::string_view::npos) requests++;
            start = i + 1;
        }
        if (start > 0) {
            // The unfinished tail moves to the front so the next bytes extend it.
            std::memmove(buf_, buf_ + start, len_ - start);
            len_ -= start;
        }
        // An unfinished tail of 511 bytes is dropped, and the bytes that follow are read as the
        // start of a new line.
        if (len_ > 510) len_ = 0;
    }
    return requests;
}
