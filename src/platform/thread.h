// Starting the receive thread.
#pragma once

namespace krn {

// Starts `body` on a new detached thread. While it runs, the library cannot
// be unloaded under it. False when the system refuses to start a thread.
bool StartDetachedThread(void (*body)());

}  // namespace krn
