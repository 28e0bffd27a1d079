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
    bool stop = false;
    LeafPoolStats stats;
    std::thread th;
};

namespace {

void refill(LeafKeyPool* p) {
    std::unique_lock<std::mutex> lk(p->mu);
    for (;;) {
        p->cv.wait(lk, [p] { return p->stop || p->ready.size() < p->capacity; });
        if (p->stop) return;
        // Generation runs unlocked, so that takers never wait for it.
        lk.unlock();
        CaLeafBlank blank = ca_leaf_blank(p->root);
        lk.lock();
        if (!blank.cert) {
            // Try again shortly rather than spin on a failing generator.
            p->cv.wait_for(lk, std::chrono::milliseconds(100), [p] { return p->stop; });
            continue;
        }
        p->ready.push_back(std::move(blank));
        p->stats.made++;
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
            p->cv.notify_one();
            return b;
        }
        p->stats.made_inline++;
        p->cv.notify_one();
    }
    return ca_leaf_blank(root_cert);
}

LeafPoolStats leaf_pool_stats(LeafKeyPool* p) {
    if (!p) return {};
    std::lock_guard<std::mutex> lk(p->mu);
    LeafPoolStats s = p->stats;
    s.ready = p->ready.size();
    return s;
}
