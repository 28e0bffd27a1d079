// One sync pass: set-up and recovery, the staged (mesh) blocks, the choice
// of a coin peer, the download rounds and the end of the pass.
#include "indexer/sync.h"

#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "chain/codec.h"
#include "chain/coins.h"
#include "chain/pow.h"
#include "indexer/index_db.h"
#include "indexer/net.h"
#include "indexer/serve_link.h"
#include "indexer/sync_warm.h"
#include "platform/platform.h"
#include "registry/digest.h"

std::atomic<int64_t> idx_sync_stop_at{0};
std::atomic<int> idx_sync_no_serve{0};
std::atomic<int> idx_sync_batch_blocks{0};
std::atomic<int> idx_self_seed{0};

std::atomic<int64_t> idx_sync_passes{0};
std::atomic<int64_t> idx_sync_blocks_total{0};
std::atomic<int64_t> idx_sync_reorgs_total{0};
std::atomic<int> idx_sync_pass_active{0};

namespace {

std::atomic<int64_t> s_parity{0};
// Wall-clock second at which a pass last asked a peer for its height.
std::atomic<int64_t> s_asked{0};
std::atomic<FILE*> s_out{nullptr};

constexpr int64_t INV_WAIT_MS = 10000;
constexpr int64_t BATCH_DEADLINE_MS = 600000;
constexpr int64_t BATCH_READ_MS = 15000;
constexpr int64_t WEIGH_DEADLINE_MS = 300000;
constexpr int64_t WEIGH_READ_MS = 15000;
constexpr int64_t BATCH_SPAN_MS = 1999;
constexpr int MAX_CANDIDATES = 24;
constexpr size_t MAX_INV_BLOCKS = 600;
constexpr int IDLE_ROUNDS = 3;
constexpr int MAX_RESENDS = 16;  // getblocks repeats per inv wait
constexpr int64_t LIMITED_SPAN = 288;  // blocks a pruned peer still serves
constexpr int STAGE_FOLD_MAX = 512;
constexpr int STAGE_LOOKBACK = 31;
constexpr int WEIGH_PAGES = 64;
constexpr int WEIGH_MESSAGES = 4096;
constexpr int64_t PARITY_FRESH_S = 899;
// While level, one peer is asked for its height about once per block
// interval of the coins followed (60 s): peers that never announce blocks
// would otherwise leave a level network behind until parity goes stale.
constexpr int64_t LEVEL_ASK_S = 60;
constexpr int64_t DEFAULT_SUBSIDY = 1000000000000;
// Bounds of what a download round reads ahead of its handling (so the proof
// of work of several blocks is checked at once): messages and bytes.
constexpr size_t READ_AHEAD_MSGS = 256;
constexpr size_t READ_AHEAD_BYTES = size_t(32) << 20;

int64_t env_ll(const char* name, bool* present) {
    const char* v = std::getenv(name);
    *present = v && *v;
    return *present ? std::strtoll(v, nullptr, 10) : 0;
}

IdxSyncTiming effective_timing(const IdxSyncTiming& in) {
    IdxSyncTiming t;
    t.inv_wait_ms = in.inv_wait_ms > 0 ? in.inv_wait_ms : INV_WAIT_MS;
    t.batch_deadline_ms = in.batch_deadline_ms > 0 ? in.batch_deadline_ms : BATCH_DEADLINE_MS;
    t.batch_read_ms = in.batch_read_ms > 0 ? in.batch_read_ms : BATCH_READ_MS;
    t.weigh_deadline_ms = in.weigh_deadline_ms > 0 ? in.weigh_deadline_ms : WEIGH_DEADLINE_MS;
    t.weigh_read_ms = in.weigh_read_ms > 0 ? in.weigh_read_ms : WEIGH_READ_MS;
    bool present = false;
    const int64_t test = env_ll("VANTOR_TEST_SYNC_DEADLINE_MS", &present);
    if (present && test > 0) {
        // Single reads must time out well before the deadline, or a quiet
        // peer would count as a stalled one.
        const int64_t wait = std::max<int64_t>(test / 10, 20);
        t.batch_deadline_ms = t.weigh_deadline_ms = test;
        t.inv_wait_ms = std::min(t.inv_wait_ms, wait);
        t.batch_read_ms = std::min(t.batch_read_ms, wait);
        t.weigh_read_ms = std::min(t.weigh_read_ms, wait);
    }
    return t;
}

inline int secs(int64_t ms) { return int((ms + 999) / 1000); }

enum Accept { ACC_OK, ACC_DROP, ACC_FATAL, ACC_FINISHED };

// Everything one pass owns. The destructor releases in the required order:
// socket, serve store, oracle, registry, index.
struct Pass {
    const IdxSyncOptions* opt = nullptr;
    const CoinProfile* coin = nullptr;
    FILE* out = stderr;
    IdxSyncTiming t;
    IdxSyncReport rep;

    IndexDbPtr db;
    Registry* reg = nullptr;
    Oracle* oracle = nullptr;
    IdxServeHandle serve;
    UniqueFd sock;
    ConnectCtx ctx;

    int64_t activation = 0;
    int64_t cursor = 0;
    Hash256 tip{};
    int64_t stop_at = 0;
    int batch = 0;
    bool batch_open = false;
    int batch_count = 0;
    int64_t batch_start = 0;
    char peer[NET_PEER_STR_MAX] = {};
    bool connected_in_round = false;
    bool link_down = false;  // a send failed: the connection is unusable
    // Something happened that the in-memory state may not reflect (a
    // rolled-back batch, a failed rollback or block write): nothing of it
    // is kept for the next pass.
    bool unclean = false;

    // Messages read ahead of their handling, in arrival order, with the
    // proof-of-work verdicts of the blocks among them once checked.
    struct Inbound {
        int r = 0;
        char cmd[13] = {};
        std::vector<uint8_t> pl;
        bool checked = false;
        PowVerdict pow{};
    };
    std::deque<Inbound> inbox;
    size_t inbox_bytes = 0;

    ~Pass() { release(); }

    // The next message from the peer: what was read ahead first, then the
    // socket. For a block read ahead whose proof of work was already
    // checked, *checked is set and *pow holds the verdict.
    int recv(char cmd[13], std::vector<uint8_t>* pl, int64_t wait_ms, int64_t deadline,
             PowVerdict* pow = nullptr, bool* checked = nullptr) {
        if (checked) *checked = false;
        if (inbox.empty()) return net_recv_dl(sock.get(), coin->magic, cmd, pl, wait_ms, deadline);
        Inbound& m = inbox.front();
        std::memcpy(cmd, m.cmd, 13);
        pl->swap(m.pl);
        const int r = m.r;
        if (checked && m.checked) {
            *checked = true;
            *pow = m.pow;
        }
        inbox_bytes -= pl->size();
        inbox.pop_front();
        return r;
    }

    // Takes in what the peer has already sent, within the read-ahead
    // bounds. A message that cannot be read whole ends the read-ahead and
    // is handed on as it came (time-out, close or framing error).
    void read_ahead(int64_t deadline) {
        while (inbox.size() < READ_AHEAD_MSGS && inbox_bytes < READ_AHEAD_BYTES && !stopping()) {
            pollfd p{sock.get(), POLLIN, 0};
            if (hvnet_poll(&p, 1, 0) <= 0) break;
            Inbound m;
            m.r = net_recv_dl(sock.get(), coin->magic, m.cmd, &m.pl, t.batch_read_ms, deadline);
            inbox_bytes += m.pl.size();
            const bool last = m.r <= 0;
            inbox.push_back(std::move(m));
            if (last) break;
        }
    }

    // Proof of work of the block in `pl` and of the blocks read ahead behind
    // it, checked together: the batch kernel on every core.
    void precheck_blocks(const std::vector<uint8_t>& pl, PowVerdict* v, int64_t deadline) {
        read_ahead(deadline);
        std::vector<const uint8_t*> data = {pl.data()};
        std::vector<size_t> lens = {pl.size()};
        std::vector<Inbound*> who = {nullptr};
        for (Inbound& m : inbox) {
            if (m.r == 1 && !m.checked && p2p_cmd_is(m.cmd, "block") && m.pl.size() >= 80) {
                data.push_back(m.pl.data());
                lens.push_back(m.pl.size());
                who.push_back(&m);
            }
        }
        std::vector<PowVerdict> out(data.size());
        idx_pow_check_many(data.data(), lens.data(), data.size(), &coin->pow_limit, out.data());
        *v = out[0];
        for (size_t k = 1; k < who.size(); k++) {
            who[k]->pow = out[k];
            who[k]->checked = true;
        }
    }

    void release() {
        sock.reset();
        serve.reset();
        if (opt && opt->warm && db)  // once: a released pass has no handle
            idx_sync_warm_keep(opt->warm, !unclean && !ctx.needs_rebuild, opt->db, activation,
                               &db, &reg, &oracle, &ctx.epochs);
        if (oracle) oracle_free(oracle);
        oracle = nullptr;
        if (reg) sm_free(reg);
        reg = nullptr;
        ctx.reg = nullptr;
        idx_db_close(db);
    }

    bool stopping() const {
        return idx_sync_stop.load(std::memory_order_relaxed) != 0 ||
               (opt->stop && opt->stop->load(std::memory_order_relaxed) != 0);
    }

    void say(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(out, fmt, ap);
        va_end(ap);
        std::fflush(out);
    }

    // Tip hash of the cursor: from the index, else the start hash.
    void reload_tip() {
        Hash256 h;
        tip = idx_db_block_get(db.get(), cursor, &h) ? h : coin->start_hash;
    }

    void project() { idx_db_project(db.get(), reg); }

    // Commits an open batch; 0 when the commit failed (both stores were
    // rolled back and the registry is ahead of the index).
    int commit_batch() {
        if (!batch_open) return 1;
        batch_open = false;
        batch_count = 0;
        if (ibd_commit(db.get(), serve.get())) return 1;
        unclean = true;
        return 0;
    }
    void abort_batch() {
        if (!batch_open) return;
        batch_open = false;
        unclean = true;
        idx_ss_rollback(serve.get());
        if (!db->conn.autocommit()) db->conn.exec("ROLLBACK");
    }

    // Rolls back to `target`. The registry object is replaced, so the
    // connection context follows it.
    int rollback_to(int64_t target) {
        const int ok = idx_sync_rollback(&reg, db.get(), oracle, activation, target);
        if (!ok) unclean = true;
        ctx.reg = reg;
        ctx.needs_rebuild = 0;
        return ok;
    }

    // Connects the next block. A failed database write leaves the registry
    // ahead of the index; it is rebuilt from the index at once so the next
    // block can go in. -1 when even that failed.
    int connect_next(const uint8_t* raw, size_t len) {
        ctx.reg = reg;
        if (connect_block(&ctx, cursor + 1, raw, len)) {
            cursor++;
            reload_tip();
            return 1;
        }
        if (ctx.needs_rebuild) unclean = true;  // a partial fold, rebuilt below
        if (ctx.needs_rebuild && !rollback_to(cursor)) {
            std::fprintf(stderr, "rollback replay failed — aborting sync\n");
            return -1;
        }
        return 0;
    }

    int finish(int status) {
        rep.status = status;
        rep.height = cursor;
        if (opt && opt->report) *opt->report = rep;
        release();
        return status;
    }

    // Peer failure: mark it bad, keep what was connected, end with 1.
    int drop_peer() {
        idx_db_peer_bad(db.get(), peer);
        project();
        commit_batch();
        return finish(1);
    }

    // Sends one message to the peer; a failure marks the link down.
    bool send(const char* cmd, const void* payload = nullptr, size_t len = 0) {
        if (link_down) return false;
        if (!net_send(sock.get(), coin->magic, cmd, payload, len)) link_down = true;
        return !link_down;
    }

    int setup(const IdxSyncOptions& o, bool* done, int* status);
    int fold_staged();
    int staged_branch(int64_t folded);
    enum Level { NOT_LEVEL, LEVEL, LEVEL_ASK };
    Level level_with_network();
    int choose_peer();
    int rounds();
    Accept accept(const std::vector<uint8_t>& pl, int* status, const PowVerdict* pow);
    int end_pass();
    bool sum_our_work(int64_t from, uint8_t work[32], int64_t* missing);
    int weigh_peer_branch(BranchWeigh* w, const uint8_t our_work[32], char reason[160], int* status);
    void send_getblocks();
};

void apply_env() {
    bool present = false;
    const int64_t at = env_ll("IDX_SYNC_STOP_AT", &present);
    if (present && idx_sync_stop_at.load() == 0) idx_sync_stop_at.store(at);
    const char* ns = std::getenv("IDX_SYNC_NO_SERVE");
    if (ns && ns[0] == '1') idx_sync_no_serve.store(1);
}

int batch_size(const IdxSyncOptions& o) {
    int64_t b;
    if (o.ibd_batch >= 0) {
        b = o.ibd_batch;
    } else if (idx_sync_batch_blocks.load() != 0) {
        b = idx_sync_batch_blocks.load();
    } else {
        bool present = false;
        b = env_ll("IDX_SYNC_BATCH_BLOCKS", &present);
        if (!present) b = 0;
    }
    return int(std::clamp<int64_t>(b, 0, 500));
}

int Pass::setup(const IdxSyncOptions& o, bool* done, int* status) {
    *done = false;
    db = idx_sync_warm_take_db(o.warm, o.db);
    if (!db) db = idx_db_open(o.db);
    if (db) db->keep_ecmh = true;  // exports take the commitment from beside the file
    if (!db) {
        std::fprintf(stderr, "cannot open %s\n", o.db.c_str());
        *status = 1;
        *done = true;
        return 0;
    }
    // Folding this chain on top of another one's blocks would mix two
    // registries beyond repair.
    std::string foreign;
    if (!idx_db_chain_check(db.get(), coin->start_height, coin->start_hash, &foreign)) {
        std::fprintf(stderr, "db: %s belongs to another chain than %s: %s; refusing to sync into it\n",
                     o.db.c_str(), coin->name, foreign.c_str());
        *status = 1;
        *done = true;
        return 0;
    }
    idx_peer_height_load(db.get());

    // A database that pinned an activation keeps it, whatever is asked for:
    // its registry was folded with that height.
    constexpr int64_t NONE = INT64_MIN;
    const int64_t pinned = idx_db_get_activation(db.get(), NONE);
    if (o.activation >= 0) {
        activation = pinned != NONE ? pinned : o.activation;
        if (activation != o.activation)
            std::fprintf(stderr, "note: db pins activation %lld; ignoring CLI %lld\n",
                         static_cast<long long>(activation), static_cast<long long>(o.activation));
    } else {
        activation = pinned != NONE ? pinned : coin->activation_height;
    }
    if (pinned == NONE) idx_db_set_activation(db.get(), activation);

    // What the previous pass kept, when the index still says the same.
    std::unique_ptr<EpochMirror, void (*)(EpochMirror*)> epochs{nullptr, &idx_epoch_mirror_free};
    const bool warm = idx_sync_warm_take_state(o.warm, db.get(), activation, &reg, &oracle, &epochs);
    if (!warm) reg = sm_new(activation);
    if (!reg) {
        *status = 1;
        *done = true;
        return 0;
    }
    std::memcpy(reg->magic, coin->onchain_magic, 2);
    idx_db_set_onchain_magic(db.get(), coin->onchain_magic);
    if (!warm) oracle = oracle_new();
    oracle_set_subsidy(oracle, coin->subsidy);
    idx_db_set_subsidy(db.get(), coin->subsidy);
    if (!warm) {
        idx_db_load_state(db.get(), reg);
        idx_db_oracle_warm(db.get(), oracle);
    }
    oracle_set_subsidy(oracle, idx_db_get_subsidy(db.get(), DEFAULT_SUBSIDY));

    tip = coin->start_hash;
    if (!idx_db_load_sync(db.get(), &cursor, &tip)) {
        cursor = coin->start_height;
        tip = coin->start_hash;
        idx_db_epochs_mark(db.get(), 0);
    }

    const int recovered = idx_sync_recover(db.get(), coin->start_height, coin->start_hash, &cursor, &tip);
    if (recovered) oracle_rollback(oracle, cursor + 1);
    if (recovered) unclean = true;

    // One-time re-walk: spends of watched outputs recorded by older versions
    // are re-verified by replaying the blocks above the oldest unspent one.
    if (!idx_db_flag_get(db.get(), "wallet_rewalk_v1")) {
        const int64_t u = idx_db_utxo_min_unspent(db.get());
        const int64_t c = std::max(coin->start_height, u - 1);
        if (u > 0 && c < cursor) {
            say("wallet re-walk: re-verifying spends over blocks %lld..%lld\n",
                static_cast<long long>(c + 1), static_cast<long long>(cursor));
            if (rollback_to(c)) {
                cursor = c;
                reload_tip();
                idx_db_save_sync(db.get(), cursor, tip);
                idx_db_flag_set(db.get(), "wallet_rewalk_v1");
            }
        } else {
            idx_db_flag_set(db.get(), "wallet_rewalk_v1");
        }
    }

    reg->height = cursor;
    if (idx_db_ckpt_seed(db.get(), reg) == 1)
        std::fprintf(stderr, "rb_ckpt: first checkpoint taken on open at height %lld\n",
                     static_cast<long long>(cursor));

    idx_connect_init(&ctx, reg, db.get(), oracle, nullptr);
    if (warm) ctx.epochs = std::move(epochs);
    ctx.tx_confirmed = o.tx_confirmed;
    ctx.tx_confirmed_user = o.tx_confirmed_user;

    if (!idx_sync_no_serve.load()) {
        serve.reset(idx_ss_open(o.db, coin->name));
        ctx.serve = serve.get();
        if (recovered) idx_ss_prune_above(serve.get(), cursor);
    }
    rep.start_height = cursor;

    stop_at = idx_sync_stop_at.load();
    if (stop_at > 0 && cursor >= stop_at) {
        *status = 0;
        *done = true;
        return 0;
    }

    batch = batch_size(o);
    if (batch > 0 && !recovered && idx_ss_tip(serve.get()) > cursor)
        idx_ss_prune_above(serve.get(), cursor);
    return 1;
}

// Folds blocks that mesh peers staged on top of our tip. -1 when the pass
// must end (a rollback failed).
int Pass::fold_staged() {
    if (!serve || stopping()) return 0;
    int64_t folded = 0;
    // Proof-of-work verdicts of the staged rows ahead of the tip, checked a
    // run at a time; a row is taken from here only with the very same bytes.
    struct Ahead {
        Hash256 hash;
        std::vector<uint8_t> raw;
        PowVerdict pow;
    };
    std::vector<Ahead> ahead;
    for (int i = 0; i < STAGE_FOLD_MAX && !stopping(); i++) {
        Hash256 hash;
        std::vector<uint8_t> raw;
        if (!idx_ss_stage_next(serve.get(), tip.data(), &hash, &raw)) break;
        const PowVerdict* pow = nullptr;
        if (coin->pow_limit != 0) {
            auto known = [&]() -> const PowVerdict* {
                for (const Ahead& a : ahead)
                    if (a.hash == hash && a.raw == raw) return &a.pow;
                return nullptr;
            };
            pow = known();
            if (!pow) {
                ahead.clear();
                ahead.push_back({hash, raw, {}});
                const size_t run = scrypt_batch_width() * size_t(idx_pow_threads()) * 4;
                while (ahead.size() < run) {
                    Ahead next;
                    if (!idx_ss_stage_next(serve.get(), ahead.back().hash.data(), &next.hash, &next.raw)) break;
                    ahead.push_back(std::move(next));
                }
                std::vector<const uint8_t*> data;
                std::vector<size_t> lens;
                for (const Ahead& a : ahead) {
                    data.push_back(a.raw.data());
                    lens.push_back(a.raw.size());
                }
                std::vector<PowVerdict> v(ahead.size());
                idx_pow_check_many(data.data(), lens.data(), data.size(), &coin->pow_limit, v.data());
                for (size_t k = 0; k < ahead.size(); k++) ahead[k].pow = v[k];
                pow = known();
            }
        }
        char err[128];
        if (block_validate(db.get(), coin, cursor + 1, raw.data(), raw.size(), err, pow)) {
            const int r = connect_next(raw.data(), raw.size());
            idx_ss_stage_del(serve.get(), hash.data());
            if (r < 0) return -1;
            if (r > 0) {
                folded++;
                rep.staged_folded++;
                idx_sync_blocks_total++;
            }
        } else {
            std::fprintf(stderr, "staged block for height %lld invalid: %s — dropping\n",
                         static_cast<long long>(cursor + 1), err);
            idx_ss_stage_del(serve.get(), hash.data());
        }
    }
    if (folded > 0)
        say("folded %lld staged block(s) off the mesh line — height %lld\n",
            static_cast<long long>(folded), static_cast<long long>(cursor));
    if (idx_ss_stage_pending(serve.get()) > 0) return staged_branch(folded) < 0 ? -1 : 0;
    if (folded > 0) {
        project();
        s_parity.store(platform_wall_s());
    }
    return 0;
}

bool Pass::sum_our_work(int64_t from, uint8_t work[32], int64_t* missing) {
    std::memset(work, 0, 32);
    for (int64_t h = from; h <= cursor; h++) {
        int64_t t = 0;
        uint32_t bits = 0;
        if (!idx_db_block_hdr(db.get(), h, &t, &bits) || bits == 0) {
            if (missing) *missing = h;
            return false;
        }
        uint8_t w[32];
        idx_pow_work(bits, w);
        idx_pow_work_add(work, w);
    }
    return true;
}

// Staged rows that do not extend our tip: a mesh branch that forks off one
// of our last 31 blocks replaces them only when it carries more work.
int Pass::staged_branch(int64_t folded) {
    int64_t fork = -1;
    Hash256 fork_hash{};
    const int64_t low = std::max(coin->start_height, cursor - STAGE_LOOKBACK);
    for (int64_t k = cursor - 1; k >= low; k--) {
        Hash256 h;
        if (!idx_db_block_get(db.get(), k, &h)) {
            if (k != coin->start_height) continue;
            h = coin->start_hash;
        }
        Hash256 nh;
        std::vector<uint8_t> nraw;
        if (idx_ss_stage_next(serve.get(), h.data(), &nh, &nraw)) {
            fork = k;
            fork_hash = h;
            break;
        }
    }
    if (fork < 0) {
        if (folded > 0) {
            project();
            s_parity.store(platform_wall_s());
        }
        return 0;
    }

    struct Row {
        Hash256 hash;
        std::vector<uint8_t> raw;
    };
    std::vector<Row> rows;
    Hash256 prev = fork_hash;
    while (rows.size() < size_t(SERVE_STAGE_MAX)) {
        Row r;
        if (!idx_ss_stage_next(serve.get(), prev.data(), &r.hash, &r.raw)) break;
        prev = r.hash;
        rows.push_back(std::move(r));
    }

    uint8_t ours[32];
    const bool ours_known = sum_our_work(fork + 1, ours, nullptr);
    BranchWeigh w;
    branch_seed(&w, coin, db.get(), fork, fork_hash);
    char reason[160] = {};
    bool all = true;
    // Each row is weighed as a one-header page; the proof of work of all
    // rows is checked at once, and the verdicts serve the connection below.
    std::vector<std::vector<uint8_t>> pages;
    for (const Row& r : rows) {
        std::vector<uint8_t> one;
        one.reserve(r.raw.size() + 1);
        one.push_back(1);
        one.insert(one.end(), r.raw.begin(), r.raw.end());
        pages.push_back(std::move(one));
    }
    std::vector<PowVerdict> verdicts(rows.size());
    PowAhead checks(&coin->pow_limit);
    if (coin->pow_limit != 0 && !rows.empty()) {
        std::vector<const uint8_t*> data;
        std::vector<size_t> lens;
        for (const auto& pg : pages) {
            data.push_back(pg.data() + 1);
            lens.push_back(pg.size() - 1);
        }
        idx_pow_check_many(data.data(), lens.data(), data.size(), &coin->pow_limit, verdicts.data());
        for (size_t k = 0; k < pages.size(); k++) checks.add(data[k], lens[k], verdicts[k]);
    }
    for (const auto& one : pages) {
        if (branch_weigh(&w, coin, one.data(), one.size(), reason, &checks) != 1) {
            all = false;
            break;
        }
    }
    const bool heavier = all && ours_known && !rows.empty() && idx_pow_work_cmp(w.work, ours) > 0;
    if (!heavier) {
        std::fprintf(stderr, "staged branch at %lld not heavier than tip %lld — dropping %d row(s)%s%s\n",
                     static_cast<long long>(fork), static_cast<long long>(cursor), int(rows.size()),
                     reason[0] ? ": " : "", reason);
        for (const Row& r : rows) idx_ss_stage_del(serve.get(), r.hash.data());
        if (folded > 0) {
            project();
            s_parity.store(platform_wall_s());
        }
        return 0;
    }

    say("reorg (mesh stage): branch at height %lld outweighs our tip %lld — rolling back\n",
        static_cast<long long>(fork), static_cast<long long>(cursor));
    if (!rollback_to(fork)) {
        std::fprintf(stderr, "rollback replay failed — aborting sync\n");
        return -1;
    }
    rep.reorgs++;
    idx_sync_reorgs_total++;
    idx_ss_prune_above(serve.get(), fork);
    cursor = fork;
    reload_tip();
    idx_db_save_sync(db.get(), cursor, tip);
    for (size_t k = 0; k < rows.size(); k++) {
        const Row& r = rows[k];
        char err[128] = {};
        int ok = block_validate(db.get(), coin, cursor + 1, r.raw.data(), r.raw.size(), err,
                                coin->pow_limit != 0 ? &verdicts[k] : nullptr);
        if (ok) {
            const int c = connect_next(r.raw.data(), r.raw.size());
            if (c < 0) return -1;
            if (c == 0) {
                ok = 0;
                std::snprintf(err, sizeof err, "connect failed");
            }
        }
        idx_ss_stage_del(serve.get(), r.hash.data());
        if (!ok) {
            std::fprintf(stderr, "staged branch block for %lld refused: %s\n",
                         static_cast<long long>(cursor + 1), err);
            break;
        }
        rep.staged_folded++;
        idx_sync_blocks_total++;
    }
    project();
    return 1;
}

// LEVEL when the chain-port server's peers show we are level, we knew so
// recently and a peer was asked for its height within the last interval: no
// need to dial anyone. LEVEL_ASK when only that last ask is due: one peer is
// dialed for its height and blocks are fetched only if it states more.
Pass::Level Pass::level_with_network() {
    const int64_t now = platform_wall_s();
    if (s_parity.load() == 0) s_parity.store(now);
    IdxConnView v[64];
    const int n = idx_sync_conns(v, 64);
    int64_t best = 0;
    for (int i = 0; i < n; i++)
        if (v[i].open && v[i].handshaked) best = std::max(best, v[i].peer_height);
    if (!(best > 0 && cursor >= best && idx_ss_stage_pending(serve.get()) == 0 &&
          now - s_parity.load() <= PARITY_FRESH_S))
        return NOT_LEVEL;
    return now - s_asked.load() >= LEVEL_ASK_S ? LEVEL_ASK : LEVEL;
}

int Pass::choose_peer() {
    idx_sync_peer_clear();
    std::vector<std::string> cands;
    auto add = [&](const std::string& s) {
        if (s.empty() || int(cands.size()) >= MAX_CANDIDATES) return;
        if (std::find(cands.begin(), cands.end(), s) == cands.end()) cands.push_back(s);
    };
    size_t configured = 0;  // cands[0, configured) are the operator's
    if (opt->peers != "auto") {
        size_t start = 0;
        const std::string& p = opt->peers;
        while (start <= p.size()) {
            size_t comma = p.find(',', start);
            if (comma == std::string::npos) comma = p.size();
            std::string e = p.substr(start, comma - start);
            const size_t a = e.find_first_not_of(" \t");
            const size_t b = e.find_last_not_of(" \t");
            add(a == std::string::npos ? std::string() : e.substr(a, b - a + 1));
            start = comma + 1;
        }
    }
    configured = cands.size();
    std::vector<std::string> best;
    idx_db_peers_best(db.get(), &best, 8);
    for (const std::string& s : best) add(s);
    for (const char* s : coin->seeds)
        if (s) add(s);

    // The first peer that serves only recent blocks is kept open as a
    // fallback while an archive peer is sought.
    UniqueFd limited;
    char lim_addr[NET_PEER_STR_MAX] = {};
    int64_t lim_height = 0;
    uint64_t lim_services = 0;
    char lim_agent[NET_PEER_AGENT_MAX] = {};
    bool taken = false;

    // Peers the chain-port server holds are left to it, unless nobody else
    // answers: a node whose only peers are held ones must still catch up,
    // and a second connection to the same peer is harmless.
    std::vector<std::string> held;
    for (int round = 0; round < 2 && !taken && !limited.valid(); round++) {
        for (const std::string& cand : round == 0 ? cands : held) {
            if (stopping()) break;
            char host[64];
            uint16_t port = 0;
            if (!idx_sync_split_peer(cand.c_str(), coin->port, host, sizeof host, &port)) continue;
            const bool operators = size_t(std::find(cands.begin(), cands.end(), cand) - cands.begin()) < configured;
            if (!operators && idx_self_seed.load() && host_is_self(host, nullptr)) continue;
            if (round == 0) {
                char resolved[64];
                if (idx_sync_peer_held(host, port) ||
                    (net_resolve_str(host, resolved, sizeof resolved) && std::strcmp(resolved, host) != 0 &&
                     idx_sync_peer_held(resolved, port))) {
                    held.push_back(cand);
                    continue;
                }
            } else if (cand == held.front()) {
                std::fprintf(stderr, "  every other candidate failed — dialing peers the chain-port server holds\n");
            }

            UniqueFd fd(net_connect(host, port));
            if (!fd.valid()) {
                std::fprintf(stderr, "  %s:%u unreachable\n", host, unsigned(port));
                continue;
            }
            idx_sync_peer_clear();
            const int hs = p2p_handshake(fd.get(), coin->magic, cursor);
            if (hs == 2) {
                std::fprintf(stderr, "  %s:%u is ourselves — skipping self-seed\n", host, unsigned(port));
                idx_self_seed.store(1);
                continue;
            }
            if (hs != 1) {
                std::fprintf(stderr, "  %s:%u handshake failed\n", host, unsigned(port));
                continue;
            }
            char addr[NET_PEER_STR_MAX];
            if (std::strchr(host, ':'))
                std::snprintf(addr, sizeof addr, "[%s]:%u", host, unsigned(port));
            else
                std::snprintf(addr, sizeof addr, "%s:%u", host, unsigned(port));
            char agent[NET_PEER_AGENT_MAX];
            idx_sync_peer_agent(agent);
            const uint64_t services = idx_sync_peer_services.load();
            const int64_t ph = idx_sync_peer_height.load();
            idx_db_peer_seen(db.get(), addr, services, agent, platform_wall_s());
            const int64_t behind = ph - cursor;
            if (behind <= LIMITED_SPAN || (services & 1)) {
                limited.reset();
                sock = std::move(fd);
                std::snprintf(peer, sizeof peer, "%s", addr);
                taken = true;
                break;
            }
            std::fprintf(stderr, "  %s serves only recent blocks and we are %lld behind — seeking an archive peer\n",
                         addr, static_cast<long long>(behind));
            if (!limited.valid()) {
                limited = std::move(fd);
                std::snprintf(lim_addr, sizeof lim_addr, "%s", addr);
                lim_height = ph;
                lim_services = services;
                std::memcpy(lim_agent, agent, sizeof lim_agent);
            }
        }
    }
    if (!taken) {
        if (limited.valid() && !stopping()) {
            idx_sync_peer_height.store(lim_height);
            idx_sync_peer_services.store(lim_services);
            idx_sync_peer_agent_set(lim_agent, std::strlen(lim_agent));
            std::fprintf(stderr, "  no archive peer reachable — using limited peer %s\n", lim_addr);
            sock = std::move(limited);
            std::snprintf(peer, sizeof peer, "%s", lim_addr);
            taken = true;
        } else {
            if (stopping()) return 0;
            std::fprintf(stderr, "no peer reachable (%d candidates)\n", int(cands.size()));
            return -1;
        }
    }
    char agent[NET_PEER_AGENT_MAX];
    idx_sync_peer_agent(agent);
    say("connected %s, syncing from height %lld (activation %lld, peer height %lld, agent %s)\n", peer,
        static_cast<long long>(cursor + 1), static_cast<long long>(activation),
        static_cast<long long>(idx_sync_peer_height.load()), agent);
    rep.dialed = 1;
    s_asked.store(platform_wall_s());
    std::snprintf(rep.peer, sizeof rep.peer, "%s", peer);
    rep.peer_height = idx_sync_peer_height.load();
    // A peer that stops reading must not block us forever in a send.
    const int64_t send_ms = t.batch_read_ms;
    timeval tv{static_cast<time_t>(send_ms / 1000), static_cast<suseconds_t>(send_ms % 1000 * 1000)};
    hvnet_setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    send("getaddr");
    return 1;
}

void Pass::send_getblocks() {
    std::vector<Hash256> loc;
    idx_sync_locator(db.get(), coin, cursor, tip, &loc);
    std::vector<uint8_t> pl;
    p2p_locator_build(&pl, loc.data(), loc.size());
    send("getblocks", pl.data(), pl.size());
}

// Asks the peer for the headers of its branch from the weigher's tip on and
// weighs them page by page. 1 heavier, 0 declined (reason may be set),
// -1 the peer is to be dropped (*status set).
int Pass::weigh_peer_branch(BranchWeigh* w, const uint8_t our_work[32], char reason[160], int* status) {
    const int64_t deadline = platform_mono_ms() + t.weigh_deadline_ms;
    char cmd[13];
    std::vector<uint8_t> pl;
    for (int page = 0; page < WEIGH_PAGES; page++) {
        Hash256 loc[2] = {w->tip, coin->start_hash};
        std::vector<uint8_t> req;
        p2p_locator_build(&req, loc, 2);
        if (!send("getheaders", req.data(), req.size())) return 0;
        bool got = false;
        for (int m = 0; m < WEIGH_MESSAGES && !got; m++) {
            const int r = recv(cmd, &pl, t.weigh_read_ms, deadline);
            if (r == 0) {
                if (platform_mono_ms() >= deadline && !stopping()) {
                    std::snprintf(reason, 160, "no headers within the %ds weigh deadline",
                                  secs(t.weigh_deadline_ms));
                    std::fprintf(stderr, "peer %s stalled in branch weigh: %s — dropping peer\n", peer,
                                 reason);
                    *status = drop_peer();
                    return -1;
                }
                return 0;
            }
            if (r < 0) continue;
            if (p2p_cmd_is(cmd, "ping")) {
                send("pong", pl.data(), pl.size());
            } else if (p2p_cmd_is(cmd, "headers")) {
                got = true;
            }
        }
        if (!got) return 0;
        char err[160] = {};
        const int n = branch_weigh(w, coin, pl.data(), pl.size(), err);
        if (n < 0) {
            std::fprintf(stderr, "reorg branch from %s invalid: %s — abandoning peer\n", peer, err);
            *status = drop_peer();
            return -1;
        }
        if (idx_pow_work_cmp(w->work, our_work) > 0) return 1;
        if (n < 2000) return 0;
    }
    return 0;
}

// `pow`, when given, is the verdict of the block's proof-of-work check.
Accept Pass::accept(const std::vector<uint8_t>& pl, int* status, const PowVerdict* pow) {
    if (pl.size() < 80) return ACC_DROP;
    const uint8_t* raw = pl.data();
    Hash256 prev, hash;
    std::memcpy(prev.data(), raw + 4, 32);
    idx_sha256d(raw, 80, hash.data());
    char err[128] = {};

    if (prev != tip) {
        int64_t ph = idx_db_block_height_by_hash(db.get(), prev);
        if (ph < 0 && prev == coin->start_hash) ph = coin->start_height;
        if (ph < 0 || ph >= cursor) return ACC_DROP;
        Hash256 ours;
        if (idx_db_block_get(db.get(), ph + 1, &ours) && ours == hash) return ACC_DROP;

        // A block off one of our earlier blocks: the peer follows another
        // branch. It replaces ours only with strictly more work.
        if (!block_validate(db.get(), coin, ph + 1, raw, pl.size(), err, pow)) {
            std::fprintf(stderr, "invalid block for height %lld from %s: %s — abandoning peer\n",
                         static_cast<long long>(ph + 1), peer, err);
            *status = drop_peer();
            return ACC_FATAL;
        }
        char reason[160] = {};
        uint8_t our_work[32];
        int64_t missing = 0;
        int heavier = 0;
        if (!sum_our_work(ph + 1, our_work, &missing)) {
            std::snprintf(reason, sizeof reason,
                          "our block %lld has no recorded work — re-sync to enable most-work reorgs",
                          static_cast<long long>(missing));
        } else {
            BranchWeigh w;
            branch_seed(&w, coin, db.get(), ph, prev);
            heavier = weigh_peer_branch(&w, our_work, reason, status);
            if (heavier < 0) return ACC_FATAL;
        }
        if (!heavier) {
            std::fprintf(stderr, "reorg declined: peer branch at %lld not heavier than our tip %lld%s%s\n",
                         static_cast<long long>(ph), static_cast<long long>(cursor),
                         reason[0] ? " — " : "", reason);
            return ACC_DROP;
        }
        say("reorg: peer branch at height %lld outweighs our tip %lld — rolling back\n",
            static_cast<long long>(ph), static_cast<long long>(cursor));
        if (!rollback_to(ph)) {
            std::fprintf(stderr, "rollback replay failed — aborting sync\n");
            abort_batch();
            *status = finish(1);
            return ACC_FATAL;
        }
        rep.reorgs++;
        idx_sync_reorgs_total++;
        idx_ss_prune_above(serve.get(), ph);
        cursor = ph;
        reload_tip();
        idx_db_save_sync(db.get(), cursor, tip);
    }

    if (!block_validate(db.get(), coin, cursor + 1, raw, pl.size(), err, pow)) {
        std::fprintf(stderr, "invalid block for height %lld from %s: %s — abandoning peer\n",
                     static_cast<long long>(cursor + 1), peer, err);
        *status = drop_peer();
        return ACC_FATAL;
    }
    if (stop_at > 0 && cursor >= stop_at) return ACC_FINISHED;

    if (batch > 0 && idx_sync_peer_height.load() - cursor > LIMITED_SPAN && !batch_open &&
        db->conn.autocommit()) {
        if (db->conn.exec("BEGIN IMMEDIATE") == SQLITE_OK) {
            idx_ss_begin(serve.get());
            batch_open = true;
            batch_count = 0;
            batch_start = platform_mono_ms();
        }
    }

    const int c = connect_next(raw, pl.size());
    if (c < 0) {
        abort_batch();
        *status = finish(1);
        return ACC_FATAL;
    }
    if (c == 0) return ACC_DROP;
    rep.blocks_connected++;
    idx_sync_blocks_total++;
    connected_in_round = true;
    if (idx_sync_peer_height.load() < cursor) idx_sync_peer_height.store(cursor);
    idx_peer_height_note(db.get(), cursor, platform_wall_s(), 0);
    if (stop_at > 0 && cursor >= stop_at) return ACC_FINISHED;
    return ACC_OK;
}

int Pass::end_pass() {
    say("sync idle — caught up at height %lld\n", static_cast<long long>(cursor));
    const int64_t now = platform_wall_s();
    idx_peer_height_note(db.get(), cursor, now, 1);
    const int64_t ph = idx_sync_peer_height.load();
    if (ph > 0 && cursor >= ph) s_parity.store(now);
    project();
    reg->height = cursor;
    print_digest(reg, out);
    std::fflush(out);
    idx_db_peers_prune(db.get(), now, 1209600, 4096);
    return finish(0);
}

int Pass::rounds() {
    int idle = 0;
    int malformed = 0;
    char cmd[13];
    std::vector<uint8_t> pl;
    std::vector<P2pInv> want;
    for (;;) {
        if (stopping()) return end_pass();
        rep.rounds++;
        connected_in_round = false;
        send_getblocks();

        // Wait for the inventory. The request is repeated after anything
        // else arrives, but only so often: a peer answering every request
        // with noise must not turn us into a request pump.
        const int64_t inv_deadline = platform_mono_ms() + t.inv_wait_ms;
        bool got_inv = false;
        int resends = 0;
        for (;;) {
            if (link_down) break;
            const int r = recv(cmd, &pl, t.inv_wait_ms, inv_deadline);
            if (r == 0) break;
            if (r > 0 && p2p_cmd_is(cmd, "inv")) {
                got_inv = true;
                break;
            }
            if (r > 0 && p2p_cmd_is(cmd, "ping")) {
                send("pong", pl.data(), pl.size());
            } else if (r > 0 && p2p_cmd_is(cmd, "addr")) {
                addr_harvest(db.get(), pl.data(), pl.size(), 0);
            }
            if (stopping()) break;
            if (++resends <= MAX_RESENDS) send_getblocks();
        }
        if (stopping() || link_down) return end_pass();
        if (!got_inv) {
            if (++idle >= IDLE_ROUNDS) return end_pass();
            continue;
        }

        // Block entries of the inventory, at most 600.
        size_t pos = 0;
        uint64_t count = 0;
        if (pl.empty() || !net_policy_read_count(pl.data(), pl.size(), &pos, &count)) {
            // Unreadable inventories do not count as idle rounds, but a peer
            // that sends nothing else must not hold the pass forever.
            if (++malformed >= IDLE_ROUNDS) return end_pass();
            continue;
        }
        malformed = 0;
        want.clear();
        for (uint64_t i = 0; i < count && pl.size() - pos >= P2P_INV_LEN; i++, pos += P2P_INV_LEN) {
            const uint8_t* e = pl.data() + pos;
            const uint32_t type = uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16 |
                                  uint32_t(e[3]) << 24;
            if (type != P2P_INV_BLOCK || want.size() >= MAX_INV_BLOCKS) continue;
            P2pInv item;
            item.type = P2P_INV_BLOCK;
            std::memcpy(item.hash.data(), e + 4, 32);
            want.push_back(item);
        }
        if (want.empty()) {
            if (++idle >= IDLE_ROUNDS) return end_pass();
            continue;
        }

        std::vector<uint8_t> req;
        p2p_inv_build(&req, want.data(), want.size());
        if (!send("getdata", req.data(), req.size())) return end_pass();

        // The batch.
        const int requested = int(want.size());
        int received = 0;
        bool finished = false;
        const int64_t deadline = platform_mono_ms() + t.batch_deadline_ms;
        while (received < requested && !stopping() && !link_down) {
            PowVerdict verdict{};
            bool checked = false;
            const int r = recv(cmd, &pl, t.batch_read_ms, deadline, &verdict, &checked);
            if (r == 0) {
                if (platform_mono_ms() >= deadline && !stopping()) {
                    std::fprintf(stderr,
                                 "peer %s stalled: %d of %d requested blocks within the %ds batch "
                                 "deadline — dropping peer\n",
                                 peer, received, requested, secs(t.batch_deadline_ms));
                    return drop_peer();
                }
                break;  // read time-out or closed: end of the round
            }
            if (r < 0) continue;
            if (p2p_cmd_is(cmd, "ping")) {
                send("pong", pl.data(), pl.size());
            } else if (p2p_cmd_is(cmd, "addr")) {
                addr_harvest(db.get(), pl.data(), pl.size(), 0);
            } else if (p2p_cmd_is(cmd, "block")) {
                received++;
                // With proof of work on, the blocks the peer has already
                // sent are checked together with this one.
                if (!checked && coin->pow_limit != 0 && pl.size() >= 80) {
                    precheck_blocks(pl, &verdict, deadline);
                    checked = true;
                }
                int status = 0;
                const Accept a = accept(pl, &status, checked ? &verdict : nullptr);
                if (a == ACC_FATAL) return status;
                if (a == ACC_FINISHED) {
                    finished = true;
                    break;
                }
                if (batch_open) {
                    batch_count++;
                    bool close = batch_count >= batch || platform_mono_ms() - batch_start > BATCH_SPAN_MS;
                    if (!close && received < requested) {
                        // Commit while we would wait for the network anyway.
                        pollfd p{sock.get(), POLLIN, 0};
                        close = inbox.empty() && hvnet_poll(&p, 1, 0) == 0;
                    }
                    if (close && !commit_batch()) return finish(1);
                }
            }
        }

        project();
        if (!commit_batch()) return finish(1);
        if (finished) return end_pass();
        idle++;
        if (connected_in_round) {
            say("  height %lld (%lld txs folded)\n", static_cast<long long>(cursor),
                static_cast<long long>(ctx.relevant));
            idle = 0;
        }
        if (idle >= IDLE_ROUNDS) return end_pass();
    }
}

int run_pass(const IdxSyncOptions& o) {
    apply_env();
    Pass p;
    p.opt = &o;
    p.coin = o.profile ? o.profile : idx_coin_by_name(o.coin.c_str());
    FILE* out = o.out ? o.out : stderr;
    p.out = out;
    if (!p.coin) {
        std::fprintf(stderr, "unknown coin %s\n", o.coin.c_str());
        return 2;
    }
    p.t = effective_timing(o.timing);
    bool done = false;
    int status = 0;
    if (!p.setup(o, &done, &status) || done) return p.finish(status);

    if (p.fold_staged() < 0) return p.finish(1);
    const Pass::Level level = p.level_with_network();
    if (level == Pass::LEVEL) return p.finish(0);

    const int c = p.choose_peer();
    if (c < 0) return p.finish(1);
    if (c == 0) return p.end_pass();
    if (level == Pass::LEVEL_ASK && idx_sync_peer_height.load() <= p.cursor) {
        p.say("  %s states no more — level at height %lld\n", p.peer, static_cast<long long>(p.cursor));
        s_parity.store(platform_wall_s());
        return p.finish(0);
    }
    return p.rounds();
}

}  // namespace

int64_t idx_sync_parity() { return s_parity.load(); }
void idx_sync_parity_set(int64_t t) { s_parity.store(t); }
int64_t idx_sync_asked() { return s_asked.load(); }
void idx_sync_asked_set(int64_t t) { s_asked.store(t); }

void idx_sync_set_out(FILE* out) { s_out.store(out); }
FILE* idx_sync_out() {
    FILE* f = s_out.load();
    return f ? f : stdout;
}

int idx_sync_run(const IdxSyncOptions& o) {
    idx_sync_pass_active.store(1);
    const int status = run_pass(o);
    idx_sync_pass_active.store(0);
    idx_sync_passes++;
    return status;
}

int64_t idx_snap_interval() {
    const char* v = std::getenv("VANTOR_NODE_SNAPSHOT_INTERVAL");
    if (!v || !*v) return 10000;
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v, &end, 10);
    if (errno != 0 || !end || *end != '\0' || n <= 0) return 10000;
    return n;
}

namespace {

const char* const kSyncUsage =
    "usage: sync <doge|tbk|testnet|regtest> <db> [peers=127.0.0.1|auto] [activation] [--stop-height N]\n";

}  // namespace

int cmd_sync(int argc, char** argv, FILE* out) {
    apply_env();
    // "--stop-height N" may stand anywhere after the command word; the
    // remaining words are the positional arguments.
    std::vector<char*> args;
    int64_t stop_height = 0;
    for (int i = 0; i < argc; i++) {
        if (i >= 2 && argv[i] && std::strcmp(argv[i], "--stop-height") == 0) {
            char* end = nullptr;
            const long long v = i + 1 < argc && argv[i + 1] ? std::strtoll(argv[i + 1], &end, 10) : 0;
            if (i + 1 >= argc || !end || *end != '\0' || v <= 0) {
                std::fputs(kSyncUsage, stderr);
                return 2;
            }
            stop_height = v;
            i++;
            continue;
        }
        args.push_back(argv[i]);
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    if (argc < 4) {
        std::fputs(kSyncUsage, stderr);
        return 2;
    }
    IdxSyncOptions o;
    o.coin = argv[2];
    o.db = argv[3];
    if (argc > 4 && argv[4] && argv[4][0]) o.peers = argv[4];
    if (argc > 5 && argv[5] && argv[5][0]) {
        char* end = nullptr;
        const long long a = std::strtoll(argv[5], &end, 10);
        if (!end || *end != '\0' || a < 0) {
            std::fputs(kSyncUsage, stderr);
            return 2;
        }
        o.activation = a;
    }
    if (stop_height > 0) {
        // A stop height exists to build an index that can be published as a
        // snapshot, and only interval heights are published.
        const int64_t every = idx_snap_interval();
        if (stop_height % every != 0) {
            std::fprintf(stderr,
                         "sync: --stop-height %lld is not a multiple of the snapshot interval %lld "
                         "(VANTOR_NODE_SNAPSHOT_INTERVAL)\n",
                         static_cast<long long>(stop_height), static_cast<long long>(every));
            return 2;
        }
        int64_t have = 0;
        IndexDbPtr db = idx_db_open_ro(o.db);
        if (db && idx_db_load_sync(db.get(), &have, nullptr) && have > stop_height) {
            std::fprintf(stderr, "sync: %s is at height %lld, above --stop-height %lld\n", o.db.c_str(),
                         static_cast<long long>(have), static_cast<long long>(stop_height));
            return 1;
        }
        idx_sync_stop_at.store(stop_height);
    }
    o.out = out ? out : stdout;
    return idx_sync_run(o);
}
