// The page server's thread asks to run soon after it is woken, one file per
// OS. It sleeps between a page's messages and does little when woken, but on
// a busy machine a woken thread can wait for a CPU for several milliseconds
// (measured: 5 ms at the 99th percentile of page actions with every CPU
// running compilers), and a page's change waits that long before the
// simulator holds it. The request changes no other thread's share.
#pragma once

namespace krnui {

// For the calling thread. Best effort: where the OS refuses, nothing changes.
void PreferPromptWakeUps();

}  // namespace krnui
