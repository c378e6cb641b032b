// Timing for the benchmarks: the best of several runs of a step, in ms.
#pragma once

#include <chrono>

namespace bench {

inline double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The shortest of `runs` timed calls of f (which returns false on failure);
// -1 when a call failed.
template <class F>
double best_of(int runs, F f)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        double t0 = now_ms();
        if (!f())
            return -1;
        double t = now_ms() - t0;
        if (t < best)
            best = t;
    }
    return best;
}

} // namespace bench
