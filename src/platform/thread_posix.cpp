#include "platform/thread.h"

#include <new>
#include <pthread.h>

namespace krn {
namespace {

struct ThreadStart {
    void (*body)(void*);
    void* argument;
};

void* ThreadMain(void* parameter) {
    ThreadStart start = *static_cast<ThreadStart*>(parameter);
    delete static_cast<ThreadStart*>(parameter);
    start.body(start.argument);
    return nullptr;
}

constexpr int kThreadValues = static_cast<int>(ThreadValue::Count);

// Taken at load. The shared object is never unloaded (-z nodelete), so
// they are never given back. One the process had no key left for reads as 0
// and takes no value, rather than name a key of someone else's.
pthread_key_t threadValueKeys[kThreadValues];
bool threadValueKeyMade[kThreadValues];
const bool threadValuesTaken = [] {
    for (int i = 0; i < kThreadValues; ++i)
        threadValueKeyMade[i] = pthread_key_create(&threadValueKeys[i], nullptr) == 0;
    return true;
}();

}  // namespace

std::uintptr_t GetThreadValue(ThreadValue which) {
    const int i = static_cast<int>(which);
    return threadValueKeyMade[i] ? reinterpret_cast<std::uintptr_t>(pthread_getspecific(threadValueKeys[i])) : 0;
}

void SetThreadValue(ThreadValue which, std::uintptr_t value) {
    const int i = static_cast<int>(which);
    if (threadValueKeyMade[i]) pthread_setspecific(threadValueKeys[i], reinterpret_cast<void*>(value));
}

std::uint64_t CurrentThreadId() { return static_cast<std::uint64_t>(pthread_self()); }

// The shared object is linked with -z nodelete, so dlclose never unmaps it
// under a running thread.
bool StartDetachedThread(void (*body)(void*), void* argument) {
    auto* start = new (std::nothrow) ThreadStart{body, argument};
    if (start == nullptr) return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete start;
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, ThreadMain, start);
    pthread_attr_destroy(&attributes);
    // After a successful create the block belongs to the new thread, which may have freed it
    // already; only a failed one leaves it to this side.
    if (rc != 0) delete start;
    return rc == 0;
}

}  // namespace krn
