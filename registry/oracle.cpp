// Chain time and the price oracle. Both numbers for a block come only from
// the blocks below it, so every node derives the same values.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <deque>
#include <vector>

#include "registry/registry_internal.h"

static int64_t fee_per_byte(int64_t coinbase, int64_t subsidy, int64_t bytes);

static void grow_both(Oracle* o, size_t need) {
    size_t cap = o->cap;
    smi::grow(&o->recs, &o->cap, need);
    if (o->cap != cap || !o->fee) {
        void* p = std::realloc(o->fee, o->cap * sizeof(int64_t));
        if (!p) smi::out_of_memory();
        o->fee = static_cast<int64_t*>(p);
    }
}

Oracle* oracle_new() {
    Oracle* o = static_cast<Oracle*>(std::calloc(1, sizeof(Oracle)));
    if (!o) smi::out_of_memory();
    o->subsidy = ORACLE_DEFAULT_SUBSIDY;
    o->fee_subsidy = o->subsidy;
    grow_both(o, 1024);
    return o;
}

void oracle_free(Oracle* o) {
    if (!o) return;
    std::free(o->recs);
    std::free(o->fee);
    std::free(o);
}

void oracle_set_subsidy(Oracle* o, int64_t subsidy) {
    if (subsidy <= 0) return;
    o->subsidy = subsidy;
    if (o->fee_subsidy == subsidy) return;
    for (size_t i = 0; i < o->n; i++)
        o->fee[i] = fee_per_byte(o->recs[i].coinbase, subsidy, o->recs[i].bytes);
    o->fee_subsidy = subsidy;
}

void oracle_rollback(Oracle* o, int64_t height) {
    while (o->n && o->recs[o->n - 1].height >= height) o->n--;
}

void oracle_record(Oracle* o, int64_t height, int64_t time, int64_t coinbase, int64_t bytes) {
    oracle_rollback(o, height);
    grow_both(o, o->n + 1);
    o->fee[o->n] = fee_per_byte(coinbase, o->fee_subsidy, bytes);
    o->recs[o->n++] = OracleRecord{height, time, coinbase, bytes};
}

// Median of at most 11 values (sorted in place by insertion).
static int64_t median_small(int64_t* t, size_t n) {
    if (!n) return 0;
    for (size_t i = 1; i < n; i++) {
        int64_t v = t[i];
        size_t j = i;
        for (; j > 0 && t[j - 1] > v; j--) t[j] = t[j - 1];
        t[j] = v;
    }
    return t[n / 2];
}

int64_t sm_mtp(const int64_t* times, size_t n) {
    if (n > ORACLE_MTP_BLOCKS) {
        times += n - ORACLE_MTP_BLOCKS;
        n = ORACLE_MTP_BLOCKS;
    }
    int64_t t[ORACLE_MTP_BLOCKS];
    for (size_t i = 0; i < n; i++) t[i] = times[i];
    return median_small(t, n);
}

// Per-byte fee of one block, or 0 when it paid none.
static int64_t fee_per_byte(int64_t coinbase, int64_t subsidy, int64_t bytes) {
    __int128 fee = static_cast<__int128>(coinbase) - subsidy;
    if (fee <= 0) return 0;
    __int128 size = bytes > 0 ? bytes : 1;
    __int128 q = fee / size;
    // Anything this large is capped by the rate bound anyway.
    return q > INT64_MAX ? INT64_MAX : static_cast<int64_t>(q);
}

// The rate that a lower median per-byte fee gives.
static int64_t rate_of_median(int64_t median) {
    __int128 rate = static_cast<__int128>(median) * ORACLE_MULTIPLIER;
    if (rate > ORACLE_RATE_MAX) rate = ORACLE_RATE_MAX;
    if (rate < 1) rate = 1;
    return static_cast<int64_t>(rate);
}

static int64_t rate_from_samples(std::vector<int64_t>& fees) {
    if (fees.size() < ORACLE_MIN_SAMPLES) return 1;
    size_t mid = (fees.size() - 1) / 2;
    std::nth_element(fees.begin(), fees.begin() + static_cast<ptrdiff_t>(mid), fees.end());
    return rate_of_median(fees[mid]);
}

int64_t sm_oracle_rate(const int64_t* coinbase, const int64_t* subsidies, const int64_t* bytes,
                       size_t n) {
    std::vector<int64_t> fees;
    fees.reserve(n);
    for (size_t i = 0; i < n; i++) {
        int64_t f = fee_per_byte(coinbase[i], subsidies[i], bytes[i]);
        if (f > 0) fees.push_back(f);
    }
    return rate_from_samples(fees);
}

void oracle_for_height(const Oracle* o, int64_t height, int64_t* now, int64_t* rate) {
    // Records are sorted by height: [lo, end) is the window below `height`.
    const OracleRecord* b = o->recs;
    const OracleRecord* end = std::lower_bound(
        b, b + o->n, height, [](const OracleRecord& r, int64_t h) { return r.height < h; });

    int64_t t[ORACLE_MTP_BLOCKS];
    size_t k = 0;
    for (const OracleRecord* p = end; p != b && k < ORACLE_MTP_BLOCKS;) t[k++] = (--p)->time;
    *now = median_small(t, k);

    __int128 floor_h = static_cast<__int128>(height) - ORACLE_WINDOW;
    const OracleRecord* lo = std::lower_bound(
        b, end, floor_h, [](const OracleRecord& r, __int128 h) { return r.height < h; });
    std::vector<int64_t> fees;
    fees.reserve(static_cast<size_t>(end - lo));
    bool cached = o->fee && o->fee_subsidy == o->subsidy;
    for (const OracleRecord* p = lo; p != end; p++) {
        int64_t f = cached ? o->fee[p - b] : fee_per_byte(p->coinbase, o->subsidy, p->bytes);
        if (f > 0) fees.push_back(f);
    }
    *rate = rate_from_samples(fees);
}

// ---- the rate kept up to date -------------------------------------------------

struct OracleWindow {
    int64_t subsidy;
    std::deque<std::pair<int64_t, int64_t>> held;  // (height, per-byte fee), ascending heights
    std::vector<int64_t> sorted;                    // the positive fees of `held`, ascending
};

OracleWindow* oracle_window_new(int64_t subsidy) {
    auto* w = new OracleWindow;
    w->subsidy = subsidy > 0 ? subsidy : ORACLE_DEFAULT_SUBSIDY;
    return w;
}

void oracle_window_free(OracleWindow* w) { delete w; }

static void window_forget(OracleWindow* w, int64_t fee) {
    if (fee <= 0) return;
    auto it = std::lower_bound(w->sorted.begin(), w->sorted.end(), fee);
    if (it != w->sorted.end() && *it == fee) w->sorted.erase(it);
}

void oracle_window_rollback(OracleWindow* w, int64_t height) {
    while (!w->held.empty() && w->held.back().first >= height) {
        window_forget(w, w->held.back().second);
        w->held.pop_back();
    }
}

void oracle_window_push(OracleWindow* w, int64_t height, int64_t coinbase, int64_t bytes) {
    oracle_window_rollback(w, height);
    const int64_t fee = fee_per_byte(coinbase, w->subsidy, bytes);
    w->held.emplace_back(height, fee);
    if (fee > 0) w->sorted.insert(std::upper_bound(w->sorted.begin(), w->sorted.end(), fee), fee);
    // What the block after this one still sees: heights from height + 1 - ORACLE_WINDOW.
    const __int128 floor_h = static_cast<__int128>(height) + 1 - ORACLE_WINDOW;
    while (!w->held.empty() && w->held.front().first < floor_h) {
        window_forget(w, w->held.front().second);
        w->held.pop_front();
    }
}

int64_t oracle_window_top(const OracleWindow* w) { return w->held.empty() ? INT64_MIN : w->held.back().first; }

int64_t oracle_window_rate(const OracleWindow* w, int64_t height) {
    const __int128 floor_h = static_cast<__int128>(height) - ORACLE_WINDOW;
    if (w->held.empty() || (w->held.front().first >= floor_h && w->held.back().first < height)) {
        // Every held block is in the window: the ordered fees answer at once.
        if (w->sorted.size() < ORACLE_MIN_SAMPLES) return 1;
        return rate_of_median(w->sorted[(w->sorted.size() - 1) / 2]);
    }
    // Any other height sees only part of the held blocks.
    std::vector<int64_t> fees;
    for (const auto& [h, fee] : w->held)
        if (h >= floor_h && h < height && fee > 0) fees.push_back(fee);
    return rate_from_samples(fees);
}
