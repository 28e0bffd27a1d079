#include "tls/leaf_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

struct LeafKeyPool {
    X509* root = nullptr;
    size_t capacity = LEAF_POOL_DEFAULT;
    std::mutex mu;
    std::condition_variable cv;  // the refill thread waits for room or stop
    std::deque<CaLeafBlank> ready;
    size_t making = 0;  // blanks being made for the pool (their room is taken)
    bool stop = false;
    LeafPoolStats stats;
    std::thread th;
};

namespace {

bool has_room(const LeafKeyPool* p) { return p->ready.size() + p->making < p->capacity; }

// Makes one blank for the pool; `lk` holds p->mu and there is room. The
// generation runs unlocked, so that takers never wait for it.
void make_one(LeafKeyPool* p, std::unique_lock<std::mutex>& lk) {
    p->making++;
    lk.unlock();
    CaLeafBlank blank = ca_leaf_blank(p->root);
    lk.lock();
    p->making--;
    if (!blank.cert) return;
    p->ready.push_back(std::move(blank));
    p->stats.made++;
}

void refill(LeafKeyPool* p) {
    std::unique_lock<std::mutex> lk(p->mu);
    for (;;) {
        p->cv.wait(lk, [p] { return p->stop || has_room(p); });
        if (p->stop) return;
        const uint64_t before = p->stats.made;
        make_one(p, lk);
        // Try again shortly rather than spin on a failing generator.
        if (p->stats.made == before) p->cv.wait_for(lk, std::chrono::milliseconds(100), [p] { return p->stop; });
    }
}

}  // namespace

LeafKeyPool* leaf_pool_start(X509* root_cert, size_t capacity) {
    if (!root_cert) return nullptr;
    auto* p = new LeafKeyPool;
    p->root = root_cert;
    p->capacity = capacity > 0 ? capacity : 1;
    try {
        p->th = std::thread(refill, p);
    } catch (const std::system_error&) {
        delete p;
        return nullptr;
    }
    return p;
}

void leaf_pool_stop(LeafKeyPool* p) {
    if (!p) return;
    {
        std::lock_guard<std::mutex> lk(p->mu);
        p->stop = true;
    }
    p->cv.notify_all();
    if (p->th.joinable()) p->th.join();
    delete p;
}

CaLeafBlank leaf_pool_take(LeafKeyPool* p, X509* root_cert) {
    if (p) {
        std::lock_guard<std::mutex> lk(p->mu);
        if (!p->ready.empty()) {
            CaLeafBlank b = std::move(p->ready.front());
            p->ready.pop_front();
            p->stats.handed++;
            // Takers top the pool up when their work is done; the refill
            // thread is woken only when takes outrun that (a burst).
            if (p->ready.size() < p->capacity / 2) p->cv.notify_one();
            return b;
        }
        p->stats.made_inline++;
        p->cv.notify_one();
    }
    return ca_leaf_blank(root_cert);
}

void leaf_pool_top_up(LeafKeyPool* p) {
    if (!p) return;
    std::unique_lock<std::mutex> lk(p->mu);
    if (!p->stop && has_room(p)) make_one(p, lk);
}

LeafPoolStats leaf_pool_stats(LeafKeyPool* p) {
    if (!p) return {};
    std::lock_guard<std::mutex> lk(p->mu);
    LeafPoolStats s = p->stats;
    s.ready = p->ready.size();
    return s;
}
