// What the benchmarks need from the OS, behind one header with a file per
// OS: per-thread CPU time, and counting heap allocations and socket-layer
// calls by thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A handle on the calling thread's CPU clock, readable from any thread for
// as long as that thread lives.
std::uintptr_t CaptureThreadCpuClock();
// CPU time (user + system) the thread has used, in ns.
std::uint64_t ThreadCpuNanoseconds(std::uintptr_t clock);
// How finely that clock counts, in ns (measured where the OS doesn't say).
double ThreadCpuResolutionNs();

// Who a thread is, for counting its heap allocations. Threads that never
// say are the library's own: its receive thread.
enum class Role : int { Library = 0, Baseline = 1, Harness = 2 };
void SetThreadRole(Role role);

// Starts counting; false (with the reason in *scope) where this build can't.
// On success *scope says what is counted.
bool StartAllocationCounting(std::string* scope);
// Allocation calls made so far by threads of the role.
std::uint64_t Allocations(Role role);

// Counting the socket layer's calls by thread: every call the library and
// this program make into it (Winsock's functions on Windows, the C
// library's socket, poll and close calls on Linux), each by its name.
// Starts counting; false (with the reason in *scope) where this build
// can't. On success *scope says what is counted.
bool StartSocketCallCounting(std::string* scope);
struct CallCount {
    std::string name;
    std::uint64_t calls;
};
// Calls made so far by threads of the role, one entry per function ever
// counted (in a fixed order, so that two readings line up).
std::vector<CallCount> SocketCalls(Role role);

}  // namespace bench
