/*
 * Runs a job split into numbered parts on a fixed set of threads plus the caller. run publishes
 * the job under mu_ and bumps generation_; each worker wakes once per generation, and workers and
 * caller claim part indices from the shared next_ counter until it passes parts. run returns only
 * after inside_, the count of workers still in a part, drops to zero.
 */
#include "chain/workers.h"

#include <sched.h>
#include <unistd.h>

WorkerPool::WorkerPool(int threads) {
    // Starts at 1 because the caller of run takes parts too, so a threads value below 2 means
    // every job runs inline.
    for (int i = 1; i < threads; i++) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void WorkerPool::take_parts(const std::function<void(size_t)>* fn, size_t parts) {
    for (;;) {
        const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= parts) return;
        (*fn)(i);
    }
}

void WorkerPool::work() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        wake_.wait(lk, [&] { return stop_ || (job_ != nullptr && generation_ != seen); });
        if (stop_) return;
        seen = generation_;
        const std::function<void(size_t)>* fn = job_;
        const size_t parts = parts_;
        inside_++;
        lk.unlock();
        take_parts(fn, parts);
        lk.lock();
        if (--inside_ == 0) idle_.notify_all();
    }
}

void WorkerPool::run(size_t parts, const std::function<void(size_t)>& fn) {
    // A run that cannot take run_mu_, such as one nested inside fn, runs all its parts on the
    // calling thread.
    std::unique_lock<std::mutex> busy(run_mu_, std::try_to_lock);
    if (!busy.owns_lock() || workers_.empty() || parts < 2) {
        for (size_t i = 0; i < parts; i++) fn(i);
        return;
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        job_ = &fn;
        parts_ = parts;
        next_.store(0, std::memory_order_relaxed);
        generation_++;
    }
    wake_.notify_all();
    take_parts(&fn, parts);
    // Every part has been taken; wait for the workers still running one. A
    // worker that wakes only after the job is withdrawn finds nothing to do.
    std::unique_lock<std::mutex> lk(mu_);
    idle_.wait(lk, [&] { return inside_ == 0; });
    job_ = nullptr;
}

int worker_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}
