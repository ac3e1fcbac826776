/*
 * Answers the same questions through the Win32 API: threads from a system snapshot, handles from a
 * counter with the system's handle table as fallback, memory from the process counters. Failed
 * counts come back as 0. The network namespace call always refuses, so the port exhaustion test
 * skips itself here.
 */
#include "process_probe.h"

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#include <tlhelp32.h>

#include <vector>

namespace reltest {

// The snapshot holds the threads of every process, whatever process id is passed, so the owner is
// compared for each entry.
std::size_t ThreadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    DWORD self = GetCurrentProcessId();
    std::size_t count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

namespace {

// The system's handle table (information class 16), for where the count of
// GetProcessHandleCount is not kept (Wine answers 0).
struct HandleEntry {
    // The table is read in place as an array of these, so field order and widths fix the stride:
    // 24 bytes in a 64-bit build, the last 4 of them padding.
    ULONG processId;
    BYTE objectType;
    BYTE flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
};

std::size_t HandlesInSystemTable() {
    using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    // Looked up at run time in ntdll, which is loaded in every Windows process; without the
    // function the count is 0.
    auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return 0;
    std::vector<unsigned char> buffer(1u << 20);
    // Any non-zero status is taken as a buffer too small: the tries go from 1 MiB, doubling, to
    // 128 MiB on the eighth.
    for (int attempt = 0; attempt < 8; ++attempt) {
        ULONG needed = 0;
        LONG status = query(16, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == 0) {
            ULONG count = *reinterpret_cast<ULONG*>(buffer.data());
            // The count is 4 bytes, but the entries start at pointer alignment: offset 8 in a
            // 64-bit build.
            auto* entries = reinterpret_cast<HandleEntry*>(buffer.data() + sizeof(ULONG_PTR));
            DWORD self = GetCurrentProcessId();
            std::size_t mine = 0;
            for (ULONG i = 0; i < count; ++i) {
                if (entries[i].processId == self) ++mine;
            }
            return mine;
        }
        buffer.resize(buffer.size() * 2);
    }
    return 0;
}

}  // namespace

std::size_t HandleCount() {
    DWORD count = 0;
    // A count of 0 is treated as no answer, even when the call succeeds.
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return count;
    return HandlesInSystemTable();
}

std::size_t HandleSlack() { return 16; }

std::uint64_t MemoryBytes() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    // The size tells the system that this is the extended structure, the one with PrivateUsage.
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters)) {
        return 0;
    }
    // Wine keeps no private byte count; its working set is the resident set.
    return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.WorkingSetSize;
}

void* LoadSharedLibrary(const std::string& file, std::string* error) {
    HMODULE library = LoadLibraryA(file.c_str());
    if (library == nullptr && error != nullptr) *error = "LoadLibrary failed: " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(library);
}

void* FindSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

bool UnloadSharedLibrary(void* library) { return FreeLibrary(static_cast<HMODULE>(library)) != 0; }

void SetLastSystemError(int code) { SetLastError(static_cast<DWORD>(code)); }
// Later system calls on the thread may overwrite the value, so read it straight after the call
// under test.
int LastSystemError() { return static_cast<int>(GetLastError()); }

std::uint64_t FreshThreadLocalIndex() {
    DWORD index = TlsAlloc();
    // On failure there is nothing to free, and the result is TLS_OUT_OF_INDEXES, 4294967295 once
    // widened.
    if (index != TLS_OUT_OF_INDEXES) TlsFree(index);
    return index;
}

bool EnterSmallPortRangeNamespace(std::string* reason) {
    *reason = "network namespaces with their own port range exist on Linux only";
    return false;
}

}  // namespace reltest
