// Counting heap allocations on Linux: this program defines malloc and its
// kin, which glibc lets a program do, so every call in the process, the
// library's and libc's own included, comes here first and then goes on to
// glibc's allocator.
#include "bench_os.h"

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
}

namespace {

// initial-exec: reading it never allocates, which matters inside malloc.
__attribute__((tls_model("initial-exec"))) thread_local int threadRole = 0;
std::atomic<std::uint64_t> counts[3]{};
std::atomic<bool> counting{false};

inline void Count() {
    if (counting.load(std::memory_order_relaxed)) counts[threadRole].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
    Count();
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) {
    Count();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, std::size_t size) {
    Count();
    return __libc_realloc(block, size);
}

extern "C" void free(void* block) { __libc_free(block); }

namespace bench {

void SetThreadRole(Role role) { threadRole = static_cast<int>(role); }
int CurrentRoleIndex() { return threadRole; }

bool StartAllocationCounting(std::string* scope) {
    counting.store(true);
    if (scope) {
        *scope =
            "every malloc/calloc/realloc in the process by thread (operator new included; "
            "the library's and libc's own calls alike)";
    }
    return true;
}

std::uint64_t Allocations(Role role) { return counts[static_cast<int>(role)].load(); }

}  // namespace bench
