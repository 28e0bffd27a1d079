// A small fixed pool of worker threads for CPU-bound batches (the proof-of-
// work checks of a run of headers). The calling thread works too, so a pool
// of n threads starts n - 1 workers. The pool owns its threads: destroying
// it stops and joins them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
public:
    // `threads` counts the caller; at least 1.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs fn(part) once for every part in [0, parts), spread over the
    // workers and the calling thread, and returns when all have run. Which
    // thread runs a part is not fixed, so fn must give the same result on
    // any thread. One job runs at a time: a caller that finds the pool busy
    // runs its whole job on its own thread instead of waiting.
    void run(size_t parts, const std::function<void(size_t)>& fn);
    int threads() const { return int(workers_.size()) + 1; }

private:
    void work();
    void take_parts(const std::function<void(size_t)>* fn, size_t parts);

    std::mutex run_mu_;  // held by the caller for the duration of a job
    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    const std::function<void(size_t)>* job_ = nullptr;  // null between jobs
    size_t parts_ = 0;
    std::atomic<size_t> next_{0};
    uint64_t generation_ = 0;
    int inside_ = 0;  // workers currently taking parts of the job
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// Online CPU cores this process may run on (at least 1).
int worker_cores();
