#include "platform/thread.h"

#include <windows.h>

namespace krn {
namespace {

struct ThreadStart {
    void (*body)(void*);
    void* argument;
    HMODULE module;
};

DWORD WINAPI ThreadMain(LPVOID parameter) {
    ThreadStart start = *static_cast<ThreadStart*>(parameter);
    HeapFree(GetProcessHeap(), 0, parameter);
    start.body(start.argument);
    // Drops the reference taken for this thread and exits in one step, so
    // that an unload the host asked for meanwhile happens only now, with no
    // code of the library left running.
    FreeLibraryAndExitThread(start.module, 0);
}

}  // namespace

std::uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

bool StartDetachedThread(void (*body)(void*), void* argument) {
    auto* start = static_cast<ThreadStart*>(HeapAlloc(GetProcessHeap(), 0, sizeof(ThreadStart)));
    if (start == nullptr) return false;
    start->body = body;
    start->argument = argument;
    // A reference on this DLL, held by the thread: FreeLibrary by the host
    // cannot unmap the code the thread is running.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ThreadMain),
                            &start->module)) {
        HeapFree(GetProcessHeap(), 0, start);
        return false;
    }
    HANDLE thread = CreateThread(nullptr, 0, ThreadMain, start, 0, nullptr);
    if (thread == nullptr) {
        FreeLibrary(start->module);
        HeapFree(GetProcessHeap(), 0, start);
        return false;
    }
    CloseHandle(thread);
    return true;
}

}  // namespace krn
