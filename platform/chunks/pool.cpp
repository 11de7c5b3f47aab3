// A fixed set of threads woken for each run; the caller takes tasks too and
// waits for the last one. Tasks are handed out by an atomic counter.
#include "chunks/pool.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "readL2scan.h"

namespace l2::chunks {
namespace {

class pool {
   public:
    explicit pool(unsigned workers) : asked_(workers + 1) {
        // Signals stay with the host's threads: ours block them all.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            for (unsigned w = 1; w <= workers; ++w) threads_.emplace_back([this, w] { serve(w); });
        } catch (...) {
            // Fewer threads than asked (none, at worst): the runs still complete.
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    ~pool() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : threads_) t.join();
    }

    unsigned size() const { return unsigned(threads_.size()) + 1; }
    unsigned asked() const { return asked_; }

    void start(size_t n, task_fn fn, void *ctx) {
        {
            std::lock_guard<std::mutex> g(m_);
            fn_ = fn;
            ctx_ = ctx;
            n_ = n;
            next_.store(0, std::memory_order_relaxed);
            busy_ = unsigned(threads_.size());
            ++generation_;
        }
        wake_.notify_all();
    }

    bool idle() {
        std::lock_guard<std::mutex> g(m_);
        return busy_ == 0;
    }

    // With help, the caller takes tasks too (as worker 0) before it waits.
    void finish(bool help) {
        if (help) take(0);
        std::unique_lock<std::mutex> g(m_);
        done_.wait(g, [this] { return busy_ == 0; });
    }

    void run(size_t n, task_fn fn, void *ctx) {
        start(n, fn, ctx);
        finish(true);
    }

   private:
    void take(unsigned worker) {
        for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < n_;) fn_(ctx_, i, worker);
    }

    void serve(unsigned worker) {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> g(m_);
                wake_.wait(g, [&] { return stop_ || generation_ != seen; });
                if (stop_) return;
                seen = generation_;
            }
            take(worker);
            std::lock_guard<std::mutex> g(m_);
            if (--busy_ == 0) done_.notify_one();
        }
    }

    const unsigned asked_;
    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable wake_, done_;
    uint64_t generation_ = 0;
    bool stop_ = false;
    unsigned busy_ = 0;  // threads still in the current run
    task_fn fn_ = nullptr;
    void *ctx_ = nullptr;
    size_t n_ = 0;
    std::atomic<size_t> next_{0};
};

int32_t wanted = 1;
pool *threads = nullptr;
bool in_flight = false;  // a run of start_tasks not finished yet

// The threads end their run in flight before a fork(), so that the child's
// copy of its buffers is whole. A child has none of the parent's threads:
// the pool's state is left behind (not destroyed, its threads cannot be
// joined) and a new one starts at the child's first run.
void wait_before_fork() {
    if (threads) threads->finish(false);
}
void forget_after_fork() {
    threads = nullptr;
    in_flight = false;
}

void drop_pool() {
    finish_tasks();
    delete threads;  // its threads end now, not at the next run
    threads = nullptr;
}

pool *current() {
    static const bool registered = pthread_atfork(wait_before_fork, nullptr, forget_after_fork) == 0;
    (void)registered;
    if (threads && threads->asked() != unsigned(wanted)) drop_pool();
    if (!threads && wanted > 1) {
        try {
            threads = new pool(unsigned(wanted) - 1);
        } catch (...) {
            threads = nullptr;
        }
    }
    return threads;
}

}  // namespace

int32_t set_decode_threads(int32_t n) {
    if (n < 1 || n > MAX_DECODE_THREADS) return -1;
    const int32_t before = wanted;
    wanted = n;
    if (threads && threads->asked() != unsigned(n)) drop_pool();
    return before;
}

int32_t decode_threads() { return wanted; }

void run_tasks(size_t n, task_fn task, void *ctx) {
    if (in_flight && n > 1 && threads && threads->idle()) in_flight = false;  // it has ended
    pool *p = n > 1 && wanted > 1 && !in_flight ? current() : nullptr;
    if (!p || p->size() < 2) {
        for (size_t i = 0; i < n; ++i) task(ctx, i, 0);
        return;
    }
    p->run(n, task, ctx);
}

bool start_tasks(size_t n, task_fn task, void *ctx) {
    if (in_flight || n == 0 || wanted < 2) return false;
    pool *p = current();
    if (!p || p->size() < 2) return false;
    p->start(n, task, ctx);
    in_flight = true;
    return true;
}

void finish_tasks() {
    if (!in_flight) return;
    in_flight = false;
    if (threads) threads->finish(true);
}

}  // namespace l2::chunks

extern "C" int32_t l2_set_decode_threads(int32_t n) {
    const int32_t previous = l2::chunks::set_decode_threads(n);
    return previous < 0 ? L2_ERROR : previous;
}
