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

constexpr int kThreadValues = static_cast<int>(ThreadValue::Count);
static_assert(kThreadValues == 3, "one TLS_OUT_OF_INDEXES below for each value");

// Taken at load, given back by DllMain when the host unloads the DLL.
DWORD threadValueSlots[kThreadValues] = {TLS_OUT_OF_INDEXES, TLS_OUT_OF_INDEXES, TLS_OUT_OF_INDEXES};
const bool threadValuesTaken = [] {
    for (DWORD& slot : threadValueSlots) slot = TlsAlloc();
    return true;
}();

}  // namespace

std::uintptr_t GetThreadValue(ThreadValue which) {
    // TlsGetValue clears the thread's last error, which the host may be
    // about to read after a call of its own: a query must leave it as it was.
    DWORD lastError = GetLastError();
    void* value = TlsGetValue(threadValueSlots[static_cast<int>(which)]);
    SetLastError(lastError);
    return reinterpret_cast<std::uintptr_t>(value);
}

void SetThreadValue(ThreadValue which, std::uintptr_t value) {
    DWORD lastError = GetLastError();
    TlsSetValue(threadValueSlots[static_cast<int>(which)], reinterpret_cast<void*>(value));
    SetLastError(lastError);
}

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

// Gives the thread-value slots back when the host unloads the DLL (not when
// the process exits, reserved then not null: a receive thread the host left
// running may still read them). Every thread of the library holds a
// reference on the DLL (StartDetachedThread), so none runs by then.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        for (DWORD& slot : krn::threadValueSlots) {
            if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
            slot = TLS_OUT_OF_INDEXES;
        }
    }
    return TRUE;
}
