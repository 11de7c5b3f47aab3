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

    // Lane 0 is the caller's runs; the others, runs in flight. A run starts
    // once no thread is left in the lane's last one.
    void start(unsigned lane, size_t n, task_fn fn, void *ctx) {
        {
            std::unique_lock<std::mutex> g(m_);
            run_state &r = lanes_[lane];
            left_.wait(g, [&] { return r.inside == 0; });
            r.fn = fn;
            r.ctx = ctx;
            r.n = n;
            r.next.store(0, std::memory_order_relaxed);
            r.done.store(0, std::memory_order_relaxed);
            r.landed.assign(lane == RUN_LANE + 1 ? n : 0, 0);
            ++r.generation;
        }
        wake_.notify_all();
    }

    // Waits until every task of the lane's run has run; with help, the
    // caller takes tasks too (as worker 0) first.
    void finish(unsigned lane, bool help) {
        run_state &r = lanes_[lane];
        if (help) take(r, 0);
        std::unique_lock<std::mutex> g(m_);
        done_.wait(g, [&] { return r.done.load(std::memory_order_acquire) == r.n; });
    }

    // Waits until task `task` of the lane's run has run, the caller taking
    // the tasks up to it not started yet (as worker 0).
    void finish_one(unsigned lane, size_t task) {
        run_state &r = lanes_[lane];
        if (task >= r.landed.size()) return;
        for (size_t i = r.next.load(std::memory_order_relaxed); i <= task;) {
            if (!r.next.compare_exchange_weak(i, i + 1, std::memory_order_relaxed)) continue;
            r.fn(r.ctx, i, 0);
            complete(r, i);
            i = r.next.load(std::memory_order_relaxed);
        }
        std::unique_lock<std::mutex> g(m_);
        done_.wait(g, [&] { return r.landed[task] != 0; });
    }

    void run(size_t n, task_fn fn, void *ctx) {
        start(0, n, fn, ctx);
        finish(0, true);
    }

    // Waits until every thread has started and none is inside a run: then
    // none is in the allocator either, which a fork() copies as it stands
    // (glibc's malloc guards itself there; a sanitizer's does not).
    void quiet() {
        std::unique_lock<std::mutex> g(m_);
        left_.wait(g, [&] {
            if (started_ < threads_.size()) return false;
            for (const run_state &r : lanes_)
                if (r.inside) return false;
            return true;
        });
    }

   private:
    struct run_state {
        task_fn fn = nullptr;
        void *ctx = nullptr;
        size_t n = 0;
        std::atomic<size_t> next{0}, done{0};
        // Tracked runs only: which tasks have run (under the lock).
        std::vector<unsigned char> landed;
        unsigned inside = 0;  // threads taking its tasks
        uint64_t generation = 0;
    };

    void take(run_state &r, unsigned worker) {
        for (size_t i; (i = r.next.fetch_add(1, std::memory_order_relaxed)) < r.n;) {
            r.fn(r.ctx, i, worker);
            complete(r, i);
        }
    }

    void complete(run_state &r, size_t i) {
        if (!r.landed.empty()) {
            std::lock_guard<std::mutex> g(m_);
            r.landed[i] = 1;
            done_.notify_all();
        }
        if (r.done.fetch_add(1, std::memory_order_acq_rel) + 1 == r.n) {
            std::lock_guard<std::mutex> g(m_);
            done_.notify_all();
        }
    }

    // Each thread joins every run of every lane, the caller's first.
    void serve(unsigned worker) {
        uint64_t seen[LANES] = {};
        {
            std::lock_guard<std::mutex> g(m_);
            ++started_;
        }
        left_.notify_all();
        for (;;) {
            unsigned lane = 0;
            {
                std::unique_lock<std::mutex> g(m_);
                wake_.wait(g, [&] {
                    for (lane = 0; lane < LANES; ++lane)
                        if (lanes_[lane].generation != seen[lane]) return true;
                    return stop_;
                });
                if (lane == LANES) return;
                seen[lane] = lanes_[lane].generation;
                ++lanes_[lane].inside;
            }
            take(lanes_[lane], worker);
            std::lock_guard<std::mutex> g(m_);
            if (--lanes_[lane].inside == 0) left_.notify_all();
        }
    }

    static constexpr unsigned LANES = RUN_LANE + 2;
    const unsigned asked_;
    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable wake_, done_, left_;
    bool stop_ = false;
    size_t started_ = 0;  // threads that reached their loop
    run_state lanes_[LANES];
};

int32_t wanted = 1;
pool *threads = nullptr;
constexpr unsigned OWN_LANES = RUN_LANE + 1;  // of start_tasks
bool in_flight[OWN_LANES] = {};               // runs of start_tasks not finished yet

// The threads end their runs in flight before a fork(), so that the child's
// copy of their buffers is whole, and are left waiting for work. A child has none of the parent's threads:
// the pool's state is left behind (not destroyed, its threads cannot be
// joined) and a new one starts at the child's first run.
void wait_before_fork() {
    if (!threads) return;
    for (unsigned lane = 0; lane < OWN_LANES; ++lane) threads->finish(lane + 1, false);
    threads->quiet();
}
void forget_after_fork() {
    threads = nullptr;
    for (bool &f : in_flight) f = false;
}

void drop_pool() {
    for (unsigned lane = 0; lane < OWN_LANES; ++lane) finish_tasks(lane);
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
    pool *p = n > 1 && wanted > 1 ? current() : nullptr;
    if (!p || p->size() < 2) {
        for (size_t i = 0; i < n; ++i) task(ctx, i, 0);
        return;
    }
    p->run(n, task, ctx);
}

bool start_tasks(unsigned lane, size_t n, task_fn task, void *ctx) {
    if (lane >= OWN_LANES || in_flight[lane] || n == 0 || wanted < 2) return false;
    pool *p = current();
    if (!p || p->size() < 2) return false;
    p->start(lane + 1, n, task, ctx);
    in_flight[lane] = true;
    return true;
}

void finish_tasks(unsigned lane) {
    if (lane >= OWN_LANES || !in_flight[lane]) return;
    in_flight[lane] = false;
    if (threads) threads->finish(lane + 1, true);
}

void finish_task(unsigned lane, size_t task) {
    if (lane == RUN_LANE && in_flight[lane] && threads) threads->finish_one(lane + 1, task);
}

}  // namespace l2::chunks

extern "C" int32_t l2_set_decode_threads(int32_t n) {
    const int32_t previous = l2::chunks::set_decode_threads(n);
    return previous < 0 ? L2_ERROR : previous;
}
