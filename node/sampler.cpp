/*
 * Keeps the node's recent status for the front door. record stores the latest full sample plus a
 * compact point in a fixed-size ring, and read copies them out under the same mutex. The
 * constructor wires a StatusSource whose read callback calls back into this object through a
 * pointer to it, so the sampler must stay at one address while the source is in use; the deleted
 * copy operations rule out copies. The free functions fill a NodeSample from one cycle's service
 * readings and from /proc and getrusage.
 */
#include "node/sampler.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

StatusSampler::StatusSampler() : ring_(STATUS_RING_POINTS) {
    src_.user = this;
    // The lambda captures nothing; the object comes back through user.
    src_.read = [](void* user, NodeSample* latest, StatusPoint* points, size_t max) {
        return static_cast<const StatusSampler*>(user)->read(latest, points, max);
    };
}

void StatusSampler::set_names(const char* coin, const char* tld) {
    std::snprintf(src_.coin, sizeof src_.coin, "%s", coin ? coin : "");
    std::snprintf(src_.tld, sizeof src_.tld, "%s", tld ? tld : "");
}

void StatusSampler::record(const NodeSample& s) {
    // The point is built before the lock is taken, so the critical section only copies.
    StatusPoint p{};
    p.wall_s = s.wall_s;
    p.height = s.height;
    p.peers = s.peers_in + s.peers_out;
    p.mesh_bytes = s.mesh_bytes_in + s.mesh_bytes_out;
    p.dns_answers = status_dns_total(s);
    std::lock_guard<std::mutex> lk(mu_);
    latest_ = s;
    ring_[head_] = p;
    // head_ wraps to 0 after the last slot, so once the ring is full the oldest point is
    // overwritten; count_ stops growing at the ring size.
    head_ = (head_ + 1) % ring_.size();
    if (count_ < ring_.size()) count_++;
}

size_t StatusSampler::read(NodeSample* latest, StatusPoint* points, size_t max) const {
    std::lock_guard<std::mutex> lk(mu_);
    // With no sample yet, latest is left untouched and nothing is copied.
    if (count_ == 0) return 0;
    if (latest) *latest = latest_;
    const size_t n = count_ < max ? count_ : max;
    // The newest n points, oldest first.
    const size_t start = (head_ + ring_.size() - n) % ring_.size();
    for (size_t i = 0; i < n && points; i++) points[i] = ring_[(start + i) % ring_.size()];
    // A null points still fills latest but reports 0 points.
    return points ? n : 0;
}

size_t StatusSampler::size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return count_;
}

int64_t node_json_int(const std::string& json, const char* key) {
    // The leading quote keeps "height" from matching inside "snapshot_height". The first match in
    // the text is used, and a non-numeric value reads as 0.
    const std::string k = std::string("\"") + key + "\":";
    const size_t p = json.find(k);
    if (p == std::string::npos) return 0;
    return std::strtoll(json.c_str() + p + k.size(), nullptr, 10);
}

std::string node_json_str(const std::string& json, const char* key) {
    const std::string k = std::string("\"") + key + "\":\"";
    const size_t p = json.find(k);
    if (p == std::string::npos) return "";
    // The value runs up to the next double quote; an unterminated value gives "".
    const size_t e = json.find('"', p + k.size());
    return e == std::string::npos ? "" : json.substr(p + k.size(), e - p - k.size());
}

void node_sample_from(const StatusInputs& in, const NsSyncResult& ns, int64_t k, NodeSample* s) {
    s->height = in.eng.height;
    s->activation = in.eng.activation;
    s->best_height = in.eng.height;
    // best_height ends as the largest of the engine height, k and the best peer height.
    if (k > s->best_height) s->best_height = k;
    if (in.eng.best_peer_height > s->best_height) s->best_height = in.eng.best_peer_height;
    double live_pct = 0;
    std::snprintf(s->state, sizeof s->state, "%s", node_sync_state(in.eng, k, &live_pct));
    // Progress against the best height ever heard of, so that a node whose
    // peers are between passes still shows how far it got.
    s->sync_pct = s->best_height > 0 ? (s->height >= s->best_height ? 100.0
                                                                    : double(s->height) * 100.0 / double(s->best_height))
                                     : 0.0;
    std::snprintf(s->sync_basis, sizeof s->sync_basis, "%s", ns.basis);
    s->namespace_synced = ns.synced ? 1 : 0;
    s->engine_running = in.eng.running;
    s->pass_active = in.eng.pass_active;
    s->passes = in.eng.passes;
    s->peers_in = s->peers_out = 0;
    for (const ConnSnapshot& c : in.conns) {
        // Only open, handshaked connections count as peers.
        if (!c.socket_open || !c.handshaked) continue;
        if (c.outbound)
            s->peers_out++;
        else
            s->peers_in++;
    }
    s->peers_known = in.peers_known;
    s->peers_ours = in.peers_ours;
    std::snprintf(s->listen, sizeof s->listen, "%s", node_listen_word(in.listen_state));
    s->listen_port = in.listen_port;
    s->lazy = in.lazy;
    s->lazy_cached = in.lazy_stats.ready;
    s->lazy_loading = in.lazy_stats.loading + in.lazy_stats.queued;
    s->lazy_failed = in.lazy_stats.failed;
    s->lazy_bytes = in.lazy_stats.bytes_held;
    s->gw_minted = in.web.minted;
    s->gw_relayed = in.web.relayed;
    s->gw_refused = in.web.refused;
    s->fs_on = in.fs_on ? 1 : 0;
    // With fast sync off, the fs_ fields keep whatever s already held.
    if (in.fs_on) {
        std::snprintf(s->fs_state, sizeof s->fs_state, "%s", node_json_str(in.fs_fragment, "snapshot_state").c_str());
        s->fs_snapshot_height = node_json_int(in.fs_fragment, "snapshot_height");
        s->fs_verified_height = node_json_int(in.fs_fragment, "verified_height");
        s->fs_full_sync_height = node_json_int(in.fs_fragment, "full_sync_height");
    }
}

void node_sample_process(NodeSample* s) {
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        long pages = 0, resident = 0;
        // The second statm field is resident pages, and multiplying by the page size gives bytes.
        // If the file cannot be read, the field keeps its earlier value.
        if (std::fscanf(f, "%ld %ld", &pages, &resident) == 2) s->rss_bytes = int64_t(resident) * sysconf(_SC_PAGESIZE);
        std::fclose(f);
    }
    if (DIR* d = opendir("/proc/self/fd")) {
        int64_t n = 0;
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
        s->open_fds = n > 0 ? n - 1 : 0;   // less the directory's own descriptor
    }
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) s->max_fds = int64_t(rl.rlim_cur);
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) == 0)
        s->cpu_seconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
