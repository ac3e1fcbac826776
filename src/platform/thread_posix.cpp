/*
 * Runs a function on a detached pthread. Function and argument travel in a heap block, which the
 * new thread copies and frees before it calls the function.
 */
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

}  // namespace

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
