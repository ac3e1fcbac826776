#include "platform/sync.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>

namespace krn {
namespace {

// Zeroed storage is PTHREAD_MUTEX_INITIALIZER and PTHREAD_COND_INITIALIZER
// in the C library this is built for (both are all zeros in glibc).
static_assert(sizeof(pthread_mutex_t) <= sizeof(Lock::storage), "a mutex fits in a Lock");
static_assert(sizeof(pthread_cond_t) <= sizeof(Condition::storage), "a condition fits in a Condition");

pthread_mutex_t* MutexOf(Lock& lock) { return reinterpret_cast<pthread_mutex_t*>(lock.storage); }
pthread_cond_t* CondOf(Condition& condition) { return reinterpret_cast<pthread_cond_t*>(condition.storage); }

}  // namespace

void LockTake(Lock& lock) { pthread_mutex_lock(MutexOf(lock)); }

void LockRelease(Lock& lock) { pthread_mutex_unlock(MutexOf(lock)); }

bool ConditionWait(Condition& condition, Lock& lock, unsigned timeoutMs) {
    if (timeoutMs == kWaitForever) {
        pthread_cond_wait(CondOf(condition), MutexOf(lock));
        return true;
    }
    // On the monotonic clock: a change of the wall clock moves no deadline.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return pthread_cond_clockwait(CondOf(condition), MutexOf(lock), CLOCK_MONOTONIC, &deadline) != ETIMEDOUT;
}

void ConditionWakeAll(Condition& condition) { pthread_cond_broadcast(CondOf(condition)); }

}  // namespace krn
