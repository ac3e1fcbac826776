#include "platform/thread.h"

#include <pthread.h>

namespace krn {
namespace {

void* ThreadMain(void* parameter) {
    reinterpret_cast<void (*)()>(parameter)();
    return nullptr;
}

}  // namespace

std::uint64_t CurrentThreadId() { return static_cast<std::uint64_t>(pthread_self()); }

// The shared object is linked with -z nodelete, so dlclose never unmaps it
// under a running thread.
bool StartDetachedThread(void (*body)()) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, ThreadMain, reinterpret_cast<void*>(body));
    pthread_attr_destroy(&attributes);
    return rc == 0;
}

}  // namespace krn
