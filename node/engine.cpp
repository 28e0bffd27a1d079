#include "node/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "indexer/index_db.h"
#include "indexer/net.h"
#include "indexer/sync.h"
#include "chain/dev_chain.h"
#include "indexer/serve_link.h"
#include "serve/serve_store.h"
#include "platform/platform.h"
#include "registry/registry.h"
#include "serve/mempool.h"

namespace {

using std::chrono::milliseconds;

struct Engine {
    // Serialises start and stop against each other.
    std::mutex life_mu;

    // Guards everything the sync thread and its controllers share; the
    // condition wakes the thread on stop, pause and resume and wakes a
    // pausing caller once the thread parks.
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    bool pass_active = false;
    int last_result = -1;
    int64_t passes = 0;
    int64_t caught_up = 0;  // EngineStatus::caught_up_height
    bool stop = false;
    bool pause_req = false;
    bool parked = false;

    // Fixed while the thread runs.
    std::string coin;
    std::string db_path;
    std::string seeds;
    EngineHooks hooks;
    std::thread th;

    // Status side: one read handle and the quote cache.
    std::mutex rd_mu;
    IndexDbPtr rd;
    std::string rd_path;
    int64_t cached_activation = 0;
    bool quote_valid = false;
    EngineRate* rate = engine_rate_new();
    int64_t quote_height = 0;
    uint64_t quote_rate = 0;
    int64_t quote_fee = 0;
    int reset_seen = 0;
    std::atomic<int> reset_seq{0};
};

// Never destroyed: a process that ends without engine_stop (a signal path,
// an early exit) must not run the thread's destructor at exit.
Engine& eng() {
    static Engine* e = new Engine;
    return *e;
}

// Hooks for the next start; guarded by life_mu.
EngineHooks& pending_hooks() {
    static EngineHooks h;
    return h;
}

// The sync driver keeps a plain pointer to the user agent, and other threads
// may be reading it while the engine restarts: every agent text ever used
// stays alive for the life of the process.
const char* intern_agent(const std::string& agent) {
    static std::mutex mu;
    static std::deque<std::string> texts;
    std::lock_guard<std::mutex> lk(mu);
    for (const std::string& t : texts)
        if (t == agent) return t.c_str();
    texts.push_back(agent);
    return texts.back().c_str();
}

std::string cut(const char* text, size_t max) {
    std::string s = text ? text : "";
    if (s.size() > max) s.resize(max);
    return s;
}

int run_pass(const Engine& e, IdxSyncWarm* warm, IdxSyncReport* rep) {
    IdxSyncOptions o;
    // The registry, oracle and epoch mirror stay in memory between passes.
    o.warm = warm;
    o.report = rep;
    o.coin = e.coin;
    o.db = e.db_path;
    o.peers = e.seeds;
    // Standard output belongs to the node's JSON lines.
    o.out = stderr;
    // Transactions a connected block confirms leave the relay pool.
    o.tx_confirmed = mempool_tx_confirmed;
    return e.hooks.pass ? e.hooks.pass(o) : idx_sync_run(o);
}

void sync_thread() {
    Engine& e = eng();
    const EnginePacing& p = e.hooks.pacing;
    std::unique_lock<std::mutex> lk(e.mu);
    // A newcomer on the default placeholder seeds would otherwise see only
    // "no peer reachable" on every pass.
    bool reached_peer = false, advised = false;
    // Owned by this thread; only the passes it runs touch it.
    std::unique_ptr<IdxSyncWarm, void (*)(IdxSyncWarm*)> warm(idx_sync_warm_new(),
                                                              &idx_sync_warm_free);

    // Give the other services a moment to come up before the first dial.
    for (int i = 0; i < p.start_steps && !e.stop && !e.pause_req; i++)
        e.cv.wait_for(lk, milliseconds(p.start_step_ms), [&] { return e.stop || e.pause_req; });

    while (!e.stop) {
        if (e.pause_req) {
            // Parked and unparked under the mutex: a pausing caller that sees
            // `parked` knows no pass runs until it resumes.
            // Whoever paused may replace the index (a swap): what the passes
            // kept is dropped before anyone is told the thread is parked.
            idx_sync_warm_drop(warm.get());
            e.parked = true;
            e.cv.notify_all();
            while (e.pause_req && !e.stop)
                e.cv.wait_for(lk, milliseconds(p.park_ms), [&] { return !e.pause_req || e.stop; });
            e.parked = false;
            if (e.stop) break;
            // Resumed: straight into a new pass.
        }

        e.pass_active = true;
        lk.unlock();
        IdxSyncReport rep;
        const int rc = run_pass(e, warm.get(), &rep);
        if (rep.dialed) reached_peer = true;
        if (!reached_peer && !advised && !idx_sync_stop.load()) {
            advised = true;
            const std::string text = engine_no_peers_advice(e.seeds);
            if (e.hooks.notice)
                e.hooks.notice(text);
            else
                std::fputs(text.c_str(), stderr);
        }
        lk.lock();
        e.passes++;
        e.pass_active = false;
        e.last_result = rc;
        // A pass that reached a peer and caught up to what it stated tells
        // where the tip is until a later pass says otherwise: the peers that
        // connected earlier may still state the heights they had then.
        if (rc != 0 || (rep.dialed && (rep.peer_height <= 0 || rep.height < rep.peer_height)))
            e.caught_up = 0;
        else if (rep.dialed)
            e.caught_up = rep.height;

        // Wait for the next pass, cut short by staged blocks, stop or pause.
        const uint64_t seq = e.hooks.wake_seq ? e.hooks.wake_seq() : 0;
        for (int round = 0; round < p.wait_rounds; round++) {
            if (e.stop || e.pause_req) break;
            if (e.hooks.wake_seq && e.hooks.wake_seq() != seq) break;
            e.cv.wait_for(lk, milliseconds(static_cast<int64_t>(p.slice_ms) * p.wait_slices),
                          [&] { return e.stop || e.pause_req; });
        }
    }
    e.running = false;
    e.cv.notify_all();
}

// Opens the status handle when needed; rd_mu held.
IndexDb* read_handle(Engine& e) {
    if (e.rd) return e.rd.get();
    if (e.rd_path.empty()) return nullptr;
    e.rd = idx_db_open_ro(e.rd_path);
    return e.rd.get();
}

void close_read_handle(Engine& e) {
    std::lock_guard<std::mutex> lk(e.rd_mu);
    idx_db_close(e.rd);
    e.cached_activation = 0;
    e.quote_valid = false;
    engine_rate_clear(e.rate);
}

}  // namespace

// ---- lifecycle -------------------------------------------------------------------

std::string engine_no_peers_advice(const std::string& seeds) {
    const bool placeholders = seeds.find(".invalid") != std::string::npos;
    std::string t = "vantor-node: no real peers are configured: ";
    t += placeholders ? "the seeds \"" + seeds + "\" are placeholders that never resolve"
                      : "no seed in \"" + seeds + "\" answered";
    t += ".\n"
         "vantor-node: give real peers with --seeds host[:port],... "
         "(with make: make run ARGS=\"--seeds host:port\"); "
         "'make demo' shows the node working offline on a network of its own.\n";
    return t;
}

const char* engine_start_inst(const AppInstance* row, const char* db_path, const char* seeds) {
    if (!row || !db_path) return nullptr;
    const CoinProfile* chain = node_chain_profile(row);
    const char* coin = chain ? chain->name : row->coin;
    if (!seeds) seeds = row->seeds;
    if (!engine_spawn(coin, db_path, seeds, row->agent)) return nullptr;
    return coin;
}

int engine_spawn(const char* coin, const char* db_path, const char* seeds, const char* agent) {
    // The passes hand connected blocks to the chain-port server's store.
    idx_serve_link_set(serve_store_link());
    Engine& e = eng();
    std::lock_guard<std::mutex> life(e.life_mu);
    {
        std::lock_guard<std::mutex> lk(e.mu);
        if (e.running || e.th.joinable()) return 0;
        e.coin = cut(coin, ENGINE_COIN_MAX);
        e.db_path = cut(db_path, ENGINE_PATH_MAX);
        e.seeds = idx_sync_seeds_fit(seeds ? seeds : "", ENGINE_SEEDS_MAX);
        if (seeds && e.seeds != seeds)
            std::fprintf(stderr,
                         "vantor-node: seed list longer than %zu characters; the chain engine uses \"%s\"\n",
                         ENGINE_SEEDS_MAX, e.seeds.c_str());
        const std::string a = (agent && *agent) ? cut(agent, ENGINE_AGENT_MAX) : ENGINE_DEFAULT_AGENT;
        idx_sync_agent.store(intern_agent(a));
        e.hooks = pending_hooks();
        idx_sync_stop.store(0);
        e.stop = false;
        e.pause_req = false;
        e.parked = false;
        e.pass_active = false;
        e.last_result = -1;
        e.passes = 0;
        e.caught_up = 0;
        e.running = true;
    }
    {
        std::lock_guard<std::mutex> lk(e.rd_mu);
        if (e.rd_path != e.db_path) {
            idx_db_close(e.rd);
            e.rd_path = e.db_path;
            engine_rate_clear(e.rate);
        }
        e.cached_activation = 0;
        e.quote_valid = false;
    }
    try {
        e.th = std::thread(sync_thread);
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lk(e.mu);
        e.running = false;
        return 0;
    }
    return 1;
}

int engine_pause(int timeout_ms) {
    Engine& e = eng();
    std::unique_lock<std::mutex> lk(e.mu);
    if (!e.running) return 0;
    e.pause_req = true;
    idx_sync_stop.store(1);   // a running pass returns promptly
    e.cv.notify_all();
    const int step = e.hooks.pacing.park_ms > 0 ? e.hooks.pacing.park_ms : 50;
    if (timeout_ms >= step) {
        const int64_t wait_ms = static_cast<int64_t>(timeout_ms / step) * step;
        e.cv.wait_for(lk, milliseconds(wait_ms), [&] { return e.parked || !e.running; });
    }
    if (e.parked) return 1;
    e.pause_req = false;
    // A stop that is under way keeps its stop word.
    if (!e.stop) idx_sync_stop.store(0);
    e.cv.notify_all();
    return 0;
}

void engine_resume() {
    Engine& e = eng();
    std::lock_guard<std::mutex> lk(e.mu);
    // Only a pause's stop word is withdrawn: one raised for teardown stays.
    if (e.pause_req && !e.stop) idx_sync_stop.store(0);
    e.pause_req = false;
    e.cv.notify_all();
}

void engine_cache_reset() { eng().reset_seq.fetch_add(1); }

void engine_stop() {
    Engine& e = eng();
    std::lock_guard<std::mutex> life(e.life_mu);
    bool had_thread;
    {
        std::lock_guard<std::mutex> lk(e.mu);
        had_thread = e.running || e.th.joinable();
        if (had_thread) {
            e.stop = true;
            idx_sync_stop.store(1);
            e.cv.notify_all();
        }
    }
    if (had_thread) {
        if (e.th.joinable()) e.th.join();
        std::lock_guard<std::mutex> lk(e.mu);
        e.running = false;
        e.pause_req = false;
        e.parked = false;
        e.th = std::thread();
        idx_sync_stop.store(0);
    }
    close_read_handle(e);
}

void engine_set_hooks(const EngineHooks* hooks) {
    Engine& e = eng();
    std::lock_guard<std::mutex> life(e.life_mu);
    pending_hooks() = hooks ? *hooks : EngineHooks{};
}

// ---- status ---------------------------------------------------------------------------

void engine_status(EngineStatus* out) {
    if (!out) return;
    *out = EngineStatus{};
    Engine& e = eng();
    {
        std::lock_guard<std::mutex> lk(e.mu);
        out->running = e.running ? 1 : 0;
        out->pass_active = e.pass_active ? 1 : 0;
        out->last_result = e.last_result;
        out->passes = e.passes;
        out->caught_up_height = e.caught_up;
    }
    out->peer_height = out->pass_active ? idx_sync_peer_height.load() : 0;
    out->projected_height = -1;
    out->best_peer_height = idx_peer_height_note(nullptr, 0, platform_wall_s(), 0);

    std::lock_guard<std::mutex> lk(e.rd_mu);
    IndexDb* db = read_handle(e);
    if (!db) return;

    out->projected_height = idx_db_projected_height(db);
    if (out->best_peer_height == 0) out->best_peer_height = idx_db_get_peer_height(db);

    // After a reset the database contents may have been replaced wholesale.
    const int seq = e.reset_seq.load();
    if (seq != e.reset_seen) {
        e.reset_seen = seq;
        e.quote_valid = false;
        e.cached_activation = 0;
        engine_rate_clear(e.rate);
    }
    if (e.cached_activation == 0) e.cached_activation = idx_db_get_activation(db, 0);
    out->activation = e.cached_activation;

    int64_t height = 0;
    if (!idx_db_load_sync(db, &height, nullptr)) return;
    out->height = height;

    if (!e.quote_valid || e.quote_height != height) {
        const int64_t rate = engine_rate_update(e.rate, db, height);
        e.quote_rate = rate > 0 ? static_cast<uint64_t>(rate) : 0;
        e.quote_fee = fee_quote_at(db, height);
        e.quote_height = height;
        e.quote_valid = true;
    }
    out->rate = e.quote_rate;
    out->year_price = 13 * e.quote_rate;
    out->fee = e.quote_fee;
}

int engine_peers(std::vector<std::string>* list, int max, int* known, int* ours) {
    if (known) *known = 0;
    if (ours) *ours = 0;
    Engine& e = eng();
    std::lock_guard<std::mutex> lk(e.rd_mu);
    IndexDb* db = read_handle(e);
    if (!db) return 0;
    SqlStmt st(idx_db_sqlite(db), "SELECT count(*), sum(agent LIKE ?1 || '%') FROM peers");
    if (st) {
        st.bind_text(1, idx_hvnet_mark ? idx_hvnet_mark : "");
        if (st.step() == SQLITE_ROW) {
            if (known) *known = static_cast<int>(st.col_int64(0));
            if (ours) *ours = st.col_null(1) ? 0 : static_cast<int>(st.col_int64(1));
        }
    }
    if (!list || max <= 0) return 0;
    std::vector<IdxPeerRow> rows;
    idx_db_peers_rows(db, &rows, max);
    list->clear();
    for (const IdxPeerRow& r : rows) list->push_back(r.addr);
    return static_cast<int>(list->size());
}

// ---- oracle rate ------------------------------------------------------------------------------

struct EngineRate {
    OracleWindow* w = nullptr;
    int64_t subsidy = 0;
    std::deque<std::pair<int64_t, Hash256>> hashes;  // the held blocks, ascending
};

EngineRate* engine_rate_new() { return new EngineRate; }

void engine_rate_clear(EngineRate* r) {
    if (!r) return;
    oracle_window_free(r->w);
    r->w = nullptr;
    r->hashes.clear();
}

void engine_rate_free(EngineRate* r) {
    engine_rate_clear(r);
    delete r;
}

int64_t engine_rate_update(EngineRate* r, IndexDb* db, int64_t height) {
    // Blocks of a branch left longer ago than this are not walked back one
    // by one: the window is read afresh.
    constexpr int kWalkBack = 64;
    const int64_t subsidy = idx_db_get_subsidy(db, ORACLE_DEFAULT_SUBSIDY);
    if (!r->w || r->subsidy != subsidy) {
        engine_rate_clear(r);
        r->w = oracle_window_new(subsidy);
        r->subsidy = subsidy;
    }
    // Take back what the index no longer holds: blocks above its height, and
    // blocks whose row now names another hash (a reorganisation).
    oracle_window_rollback(r->w, height + 1);
    while (!r->hashes.empty() && r->hashes.back().first > height) r->hashes.pop_back();
    for (int walked = 0; !r->hashes.empty(); walked++) {
        Hash256 stored{};
        if (idx_db_block_get(db, r->hashes.back().first, &stored) && stored == r->hashes.back().second) break;
        if (walked == kWalkBack) {
            oracle_window_free(r->w);
            r->w = oracle_window_new(subsidy);
            r->hashes.clear();
            break;
        }
        oracle_window_rollback(r->w, r->hashes.back().first);
        r->hashes.pop_back();
    }
    // Only the window below height + 1 takes part in its rate.
    int64_t from = height + 1 - ORACLE_WINDOW;
    if (!r->hashes.empty()) from = std::max(from, r->hashes.back().first + 1);
    SqlStmt st(idx_db_sqlite(db),
               "SELECT height, hash, coinbase, bytes FROM blocks WHERE height >= ?1 AND height <= ?2 ORDER BY height");
    if (st && st.bind_int64(1, from) && st.bind_int64(2, height)) {
        while (st.step() == SQLITE_ROW) {
            const int64_t h = st.col_int64(0);
            Hash256 hash{};
            const std::string_view b = st.col_blob(1);
            std::memcpy(hash.data(), b.data(), std::min(b.size(), hash.size()));
            oracle_window_push(r->w, h, st.col_int64(2), st.col_int64(3));
            r->hashes.emplace_back(h, hash);
        }
    }
    while (!r->hashes.empty() && r->hashes.front().first <= height - ORACLE_WINDOW) r->hashes.pop_front();
    return oracle_window_rate(r->w, height + 1);
}

// ---- fee quote ------------------------------------------------------------------------------

int64_t fee_quote_at(IndexDb* db, int64_t height) {
    SqlStmt st(idx_db_sqlite(db),
               "SELECT coinbase, bytes FROM blocks WHERE height <= ?1 ORDER BY height DESC LIMIT ?2");
    if (!st) return ENGINE_FEE_FLOOR;
    st.bind_int64(1, height);
    st.bind_int64(2, ENGINE_FEE_WINDOW);
    int64_t coinbase[ENGINE_FEE_WINDOW];
    int64_t bytes[ENGINE_FEE_WINDOW];
    int n = 0;
    while (n < ENGINE_FEE_WINDOW && st.step() == SQLITE_ROW) {
        coinbase[n] = st.col_int64(0);
        bytes[n] = st.col_int64(1);
        n++;
    }
    return fee_estimate(coinbase, bytes, n, ENGINE_FEE_SUBSIDY);
}

int64_t fee_estimate(const int64_t* coinbase, const int64_t* bytes, int count, int64_t subsidy) {
    if (!coinbase || !bytes || count <= 0) return ENGINE_FEE_FLOOR;
    const int n = std::min(count, ENGINE_FEE_WINDOW);
    int64_t rates[ENGINE_FEE_WINDOW];
    int k = 0;
    for (int i = 0; i < n; i++) {
        __int128 fees = static_cast<__int128>(coinbase[i]) - subsidy;
        if (fees < 0) fees = 0;
        const __int128 size = bytes[i] > 0 ? bytes[i] : 1;
        const __int128 rate = fees / size;
        if (rate > 0) rates[k++] = rate > INT64_MAX ? INT64_MAX : static_cast<int64_t>(rate);
    }
    if (k <= 3) return ENGINE_FEE_FLOOR;
    std::sort(rates, rates + k);
    // Wide product: a chain of absurd fees must clamp, not wrap around.
    const __int128 quote = static_cast<__int128>(rates[(3 * k - 1) / 4]) * ENGINE_FEE_TX_BYTES;
    if (quote < ENGINE_FEE_FLOOR) return ENGINE_FEE_FLOOR;
    if (quote > ENGINE_FEE_CEIL) return ENGINE_FEE_CEIL;
    return static_cast<int64_t>(quote);
}
