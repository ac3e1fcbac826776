// Starting the receive thread.
#pragma once

#include <cstdint>

namespace krn {

// The calling thread's identifier: nonzero, and unique among running threads.
std::uint64_t CurrentThreadId();

// Starts `body(argument)` on a new detached thread. While it runs, the
// library cannot be unloaded under it. False when the system refuses to
// start a thread; `body` has then not run.
bool StartDetachedThread(void (*body)(void*), void* argument);

}  // namespace krn
