// Starting the receive thread, and the values each thread keeps for itself.
#pragma once

#include <cstdint>

namespace krn {

// The calling thread's identifier: nonzero, and unique among running threads.
std::uint64_t CurrentThreadId();

// Starts `body(argument)` on a new detached thread. While it runs, the
// library cannot be unloaded under it. False when the system refuses to
// start a thread; `body` has then not run.
bool StartDetachedThread(void (*body)(void*), void* argument);

// Values that each thread keeps for itself, one machine word each, 0 on a
// thread that never set them. Reading one never allocates (a query reads
// them on whatever thread the host calls from, and no query allocates);
// setting one may, the first time on a thread. Not thread_local: under
// MinGW that is emulated through the POSIX threading layer (which takes a
// thread-local index at each load and never gives it back) and allocates on
// a thread's first read, and glibc allocates on that read too when the
// library was loaded with dlopen. Each is an index of the system's own,
// taken at load and, on Windows, given back when the host unloads the DLL.
enum class ThreadValue {
    ReceiveThread,    // nonzero on a receive thread
    AnnouncedRecord,  // the number of the event record being announced, plus 1
    HoldsEvents,      // nonzero while it holds eventLock (debug builds only)
    Count,
};
std::uintptr_t GetThreadValue(ThreadValue which);
void SetThreadValue(ThreadValue which, std::uintptr_t value);

}  // namespace krn
