#include "prompt_thread.h"

#include <windows.h>

namespace krnui {

void PreferPromptWakeUps() {
    // Above normal, within the process's class: a woken thread of higher
    // priority runs at once in place of a normal one. Allowed to any
    // process; Wine applies it only where it may raise the Unix priority.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
}

}  // namespace krnui
