// A case timed in pairs with its baseline: each iteration runs both, in
// alternating order, so that a slow spell of the machine (the virtual
// machines these run on vary by 10-20 % from one second to the next) weighs
// on both sides of a ratio alike. Reported per repetition:
//   case_ms, base_ms       CPU time of one run of each (children included)
//   ratio_cpu, ratio_wall  case over baseline, in CPU and in wall time
// The benchmark's own time is the case's wall time.
#ifndef L2SWATH_BENCH_PAIRED_H
#define L2SWATH_BENCH_PAIRED_H

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <functional>
#include <memory>
#include <string>

namespace l2bench {

// CPU time of the process and of the children it has waited for (a case that
// runs the tool counts the tool's time).
inline double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    const double children = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                            double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9 + children;
}

inline double wall_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct side_time {
    double cpu = 0, wall = 0;
    void run(const std::function<void()> &fn) {
        const double c = cpu_seconds(), w = wall_seconds();
        fn();
        cpu += cpu_seconds() - c;
        wall += wall_seconds() - w;
    }
};

// Registers name: `runs` pairs per iteration (one for long cases, many for
// short ones), one iteration per repetition.
inline benchmark::internal::Benchmark *register_pair(const std::string &name, std::function<void()> case_fn,
                                                     std::function<void()> base_fn, int runs = 1) {
    auto order = std::make_shared<int>(0);
    return benchmark::RegisterBenchmark(name.c_str(),
                                        [=](benchmark::State &st) {
                                            side_time c, b;
                                            for (auto _ : st) {
                                                const double wall_before = c.wall;
                                                for (int k = 0; k < runs; ++k) {
                                                    if ((*order)++ % 2 == 0) {
                                                        b.run(base_fn);
                                                        c.run(case_fn);
                                                    } else {
                                                        c.run(case_fn);
                                                        b.run(base_fn);
                                                    }
                                                }
                                                st.SetIterationTime((c.wall - wall_before) / runs);
                                            }
                                            const double n = double(st.iterations()) * runs;
                                            st.counters["case_ms"] = 1e3 * c.cpu / n;
                                            st.counters["base_ms"] = 1e3 * b.cpu / n;
                                            st.counters["ratio_cpu"] = c.cpu / b.cpu;
                                            st.counters["ratio_wall"] = c.wall / b.wall;
                                        })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace l2bench

#endif
