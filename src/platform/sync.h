// Locks and condition waits on the system's own primitives.
//
// Why not std::mutex and std::condition_variable: under MinGW they run
// through the POSIX threading layer linked into the DLL, which takes a
// thread-local index of the process on its first use and never gives it
// back, so that each load and unload of the DLL would use one up (a process
// has about a thousand). Both types here are plain data that is ready when
// zeroed: a static one is constant-initialised, with nothing to construct
// or destroy, so a thread still running while the process exits finds it
// whole.
#pragma once

#include <cstdint>

namespace krn {

struct Lock {
    alignas(8) unsigned char storage[64];
};

struct Condition {
    alignas(8) unsigned char storage[64];
};

// Not recursive.
void LockTake(Lock& lock);
void LockRelease(Lock& lock);

// Waits without a bound.
inline constexpr unsigned kWaitForever = 0xFFFFFFFFu;

// Releases `lock` (held by the caller), waits until the condition is woken
// or `timeoutMs` have passed, and takes `lock` again. False when the time
// ran out; true may also be a spurious wake, so callers test what they wait
// for in a loop.
bool ConditionWait(Condition& condition, Lock& lock, unsigned timeoutMs);
void ConditionWakeAll(Condition& condition);

}  // namespace krn
