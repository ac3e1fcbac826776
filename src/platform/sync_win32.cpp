/*
 * Views the byte storage of each Lock and Condition in place as the Windows primitive, so nothing
 * needs creating or destroying.
 */
#include "platform/sync.h"

#include <windows.h>

namespace krn {
namespace {

// Zeroed storage is SRWLOCK_INIT and CONDITION_VARIABLE_INIT.
static_assert(sizeof(SRWLOCK) <= sizeof(Lock::storage), "an SRW lock fits in a Lock");
static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(Condition::storage), "a condition fits in a Condition");

// The casts also need pointer alignment, which alignas(8) on the storage gives.
SRWLOCK* SrwOf(Lock& lock) { return reinterpret_cast<SRWLOCK*>(lock.storage); }
CONDITION_VARIABLE* CondOf(Condition& condition) { return reinterpret_cast<CONDITION_VARIABLE*>(condition.storage); }

}  // namespace

void LockTake(Lock& lock) { AcquireSRWLockExclusive(SrwOf(lock)); }

void LockRelease(Lock& lock) { ReleaseSRWLockExclusive(SrwOf(lock)); }

// The last argument, 0, says the lock is held exclusively, as LockTake takes it.
bool ConditionWait(Condition& condition, Lock& lock, unsigned timeoutMs) {
    // kWaitForever is INFINITE.
    return SleepConditionVariableSRW(CondOf(condition), SrwOf(lock), timeoutMs, 0) != 0;
}

// Woken waiters return one at a time, since each must retake the lock exclusively.
void ConditionWakeAll(Condition& condition) { WakeAllConditionVariable(CondOf(condition)); }

}  // namespace krn
