// The decode threads: runs a list of independent tasks (one chunk each, say)
// on up to decode_threads() threads, the caller's among them. A task is pure
// work on bytes in memory or read with pread: it calls no library, reports
// nothing and ends nothing, and writes only a region of its own; it tells of
// a failure through its own state, which the caller looks at after the run.
// So the result never depends on how the tasks were scheduled.
//
// The threads are started by the first run that can use them and started
// again in a child after fork(). Runs come from one thread at a time (the
// reader's), and a task never starts a run itself.
#ifndef L2SWATH_PLATFORM_CHUNKS_POOL_H
#define L2SWATH_PLATFORM_CHUNKS_POOL_H

#include <cstddef>
#include <cstdint>

namespace l2::chunks {

constexpr int32_t MAX_DECODE_THREADS = 256;

// Threads of the runs to come, the caller's included (1: none started).
// Returns the previous count; a count outside 1..MAX_DECODE_THREADS changes
// nothing and returns -1.
int32_t set_decode_threads(int32_t n);
int32_t decode_threads();

// task(ctx, i, worker) for every i in [0, n), each exactly once; worker is
// in [0, decode_threads()) and is the same for no two tasks at a time, so
// that it can index scratch space. Returns when every task has run.
using task_fn = void (*)(void *ctx, size_t task, unsigned worker);
void run_tasks(size_t n, task_fn task, void *ctx);

// Runs that outlive the call, one at a time in each of FLIGHT_LANES lanes:
// the tasks start on the threads other than the caller's, and start_tasks
// returns at once; false when there are no such threads or the lane is in
// flight (nothing started). The threads share their time between the runs
// of every lane, the caller's runs first; a run in flight never uses worker
// 0, the caller's. finish_tasks waits for the lane's run, the caller taking
// what is left of it; with nothing in flight it returns at once. fork()
// waits for every lane first.
constexpr unsigned FLIGHT_LANES = 2;
bool start_tasks(unsigned lane, size_t n, task_fn task, void *ctx);
void finish_tasks(unsigned lane);

// One more lane, for a run whose results are used as they land: finish_task
// waits until one task of it has run, the caller taking the tasks up to it
// not started yet, and leaves the rest in flight; with nothing in flight it
// returns at once.
constexpr unsigned RUN_LANE = FLIGHT_LANES;
void finish_task(unsigned lane, size_t task);

// The same over a callable f(i, worker).
template <class F>
void run_tasks(size_t n, F &f) {
    run_tasks(
        n, [](void *ctx, size_t i, unsigned w) { (*static_cast<F *>(ctx))(i, w); }, &f);
}

}  // namespace l2::chunks

#endif
