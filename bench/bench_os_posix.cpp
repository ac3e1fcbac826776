/*
 * Reads per-thread CPU time through POSIX clocks: a thread captures its clock id as an integer,
 * which other threads pass back for a reading.
 */
#include "bench_os.h"

#include <pthread.h>
#include <time.h>

namespace bench {

std::uintptr_t CaptureThreadCpuClock() {
    clockid_t clock{};
    if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return 0;
    // Thread CPU clock ids are negative numbers; keep them apart from 0.
    return static_cast<std::uintptr_t>(static_cast<std::intptr_t>(clock));
}

std::uint64_t ThreadCpuNanoseconds(std::uintptr_t clock) {
    timespec now{};
    // The casts undo the sign extension of the capture; a failed read gives 0. A reading of 2 s
    // and 5 ns comes out as 2000000005.
    if (clock_gettime(static_cast<clockid_t>(static_cast<std::intptr_t>(clock)), &now) != 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

double ThreadCpuResolutionNs() {
    timespec resolution{};
    clock_getres(CLOCK_THREAD_CPUTIME_ID, &resolution);
    return static_cast<double>(resolution.tv_sec) * 1e9 + static_cast<double>(resolution.tv_nsec);
}

}  // namespace bench
