#include "bench_os.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace bench {

std::uintptr_t CaptureThreadCpuClock() {
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, GetCurrentThreadId());
    return reinterpret_cast<std::uintptr_t>(thread);
}

std::uint64_t ThreadCpuNanoseconds(std::uintptr_t clock) {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(reinterpret_cast<HANDLE>(clock), &created, &exited, &kernel, &user)) return 0;
    auto ticks = [](const FILETIME& time) {
        return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) * 100;  // 100 ns units
}

double ThreadCpuResolutionNs() {
    // GetThreadTimes says nothing of its granularity (a scheduler tick on
    // Windows, whatever the host OS gives under Wine): spin until it moves.
    static double resolution = [] {
        std::uintptr_t self = CaptureThreadCpuClock();
        double smallest = 0;
        for (int step = 0; step < 3; ++step) {
            std::uint64_t start = ThreadCpuNanoseconds(self);
            std::uint64_t now = start;
            DWORD begin = GetTickCount();
            while (now == start && GetTickCount() - begin < 500) now = ThreadCpuNanoseconds(self);
            // The first step may start anywhere between two ticks.
            std::uint64_t moved = now - start;
            if (step > 0 && (smallest == 0 || moved < smallest)) smallest = static_cast<double>(moved);
        }
        CloseHandle(reinterpret_cast<HANDLE>(self));
        return smallest;
    }();
    return resolution;
}

// Counting heap allocations. The library is a DLL with the C++ runtime
// linked in statically, and that runtime takes its memory from msvcrt.dll
// through the DLL's import table. A counter in this program alone would not
// see those calls, so the import slots for malloc and its kin in the DLL (and
// in this program, for the baseline) are pointed at counting functions that
// go on to msvcrt's own. What Windows itself allocates inside Winsock or the
// kernel (HeapAlloc) is not counted.
namespace {

using Malloc = void* (*)(std::size_t);
using Calloc = void* (*)(std::size_t, std::size_t);
using Realloc = void* (*)(void*, std::size_t);
using Strdup = char* (*)(const char*);

Malloc realMalloc = nullptr;
Calloc realCalloc = nullptr;
Realloc realRealloc = nullptr;
Strdup realStrdup = nullptr;

// A plain TLS slot rather than thread_local: this compiler's thread_local
// allocates on first use per thread, which inside malloc would recurse.
const DWORD roleSlot = TlsAlloc();
std::atomic<std::uint64_t> counts[3]{};

void Count() {
    DWORD lastError = GetLastError();  // TlsGetValue clears it
    auto role = reinterpret_cast<std::uintptr_t>(TlsGetValue(roleSlot));
    SetLastError(lastError);
    if (role > 2) role = 2;
    counts[role].fetch_add(1, std::memory_order_relaxed);
}

void* CountingMalloc(std::size_t size) {
    Count();
    return realMalloc(size);
}
void* CountingCalloc(std::size_t count, std::size_t size) {
    Count();
    return realCalloc(count, size);
}
void* CountingRealloc(void* block, std::size_t size) {
    Count();
    return realRealloc(block, size);
}
char* CountingStrdup(const char* text) {
    Count();
    return realStrdup(text);
}

// Calls `visit(name, slot)` for each of the module's import slots that
// `dll` fills by name. Returns how many it saw.
template <typename Visit>
int ForEachImport(HMODULE module, const char* dll, Visit visit) {
    if (module == nullptr) return 0;
    auto* base = reinterpret_cast<unsigned char*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) return 0;
    int seen = 0;
    for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); import->Name != 0;
         ++import) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + import->Name), dll) != 0) continue;
        DWORD namesAt = import->OriginalFirstThunk != 0 ? import->OriginalFirstThunk : import->FirstThunk;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + namesAt);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const char* name = reinterpret_cast<const char*>(
                reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name);
            visit(name, &slots->u1.Function);
            ++seen;
        }
    }
    return seen;
}

// Points an import slot at `replacement`.
bool Redirect(ULONG_PTR* slot, void* replacement) {
    DWORD oldProtection;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &oldProtection)) return false;
    *slot = reinterpret_cast<ULONG_PTR>(replacement);
    VirtualProtect(slot, sizeof *slot, oldProtection, &oldProtection);
    return true;
}

// Points the module's msvcrt import slots for the allocation functions at
// the counting ones. Returns how many slots it changed.
int HookModule(HMODULE module) {
    int hooked = 0;
    ForEachImport(module, "msvcrt.dll", [&](const char* name, ULONG_PTR* slot) {
        void* replacement = nullptr;
        if (std::strcmp(name, "malloc") == 0) replacement = reinterpret_cast<void*>(&CountingMalloc);
        if (std::strcmp(name, "calloc") == 0) replacement = reinterpret_cast<void*>(&CountingCalloc);
        if (std::strcmp(name, "realloc") == 0) replacement = reinterpret_cast<void*>(&CountingRealloc);
        if (std::strcmp(name, "_strdup") == 0) replacement = reinterpret_cast<void*>(&CountingStrdup);
        if (replacement != nullptr && Redirect(slot, replacement)) ++hooked;
    });
    return hooked;
}

// Counting socket-layer calls: every Winsock import slot of the DLL and of
// this program is pointed at a stub of its own, which counts the call for
// the calling thread's role and jumps on to Winsock's function with the
// arguments untouched. One stub per function, whatever its signature: the
// stub saves the four argument registers, calls CountSocketCall with the
// function's number, restores them and jumps, so that the function returns
// straight to its caller.
constexpr int kMaxSocketFunctions = 96;
std::atomic<std::uint64_t> socketCalls[3][kMaxSocketFunctions]{};
const char* socketNames[kMaxSocketFunctions];
void* socketStubs[kMaxSocketFunctions];
int socketFunctions = 0;
std::atomic<bool> countingSockets{false};

extern "C" void CountSocketCall(int function) {
    if (!countingSockets.load(std::memory_order_relaxed)) return;
    DWORD lastError = GetLastError();  // the caller may be about to read it (WSAGetLastError)
    auto role = reinterpret_cast<std::uintptr_t>(TlsGetValue(roleSlot));
    SetLastError(lastError);
    if (role > 2) role = 2;
    socketCalls[role][function].fetch_add(1, std::memory_order_relaxed);
}

// x86-64: push rcx, rdx, r8, r9; sub rsp 0x28 (shadow space, 16-byte
// aligned); mov ecx, function; mov rax, CountSocketCall; call rax; undo;
// mov rax, target; jmp rax.
void* MakeStub(unsigned char* at, int function, void* target) {
    const unsigned char head[] = {0x51, 0x52, 0x41, 0x50, 0x41, 0x51, 0x48, 0x83, 0xEC, 0x28, 0xB9};
    const unsigned char tail[] = {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28, 0x41, 0x59, 0x41, 0x58, 0x5A, 0x59, 0x48, 0xB8};
    unsigned char* p = at;
    std::memcpy(p, head, sizeof head);
    p += sizeof head;
    std::int32_t number = function;
    std::memcpy(p, &number, 4);
    p += 4;
    *p++ = 0x48;
    *p++ = 0xB8;
    void* counter = reinterpret_cast<void*>(&CountSocketCall);
    std::memcpy(p, &counter, 8);
    p += 8;
    std::memcpy(p, tail, sizeof tail);
    p += sizeof tail;
    std::memcpy(p, &target, 8);
    p += 8;
    *p++ = 0xFF;
    *p++ = 0xE0;
    return at;
}

// Points every Winsock import of the module at its function's stub, making
// the stubs as needed. Returns how many slots it changed.
int HookSocketCalls(HMODULE module, unsigned char* code, std::size_t codeSize) {
    constexpr std::size_t kStubBytes = 64;
    int hooked = 0;
    ForEachImport(module, "ws2_32.dll", [&](const char* name, ULONG_PTR* slot) {
        int function = 0;
        while (function < socketFunctions && std::strcmp(socketNames[function], name) != 0) ++function;
        if (function == socketFunctions) {
            if (socketFunctions == kMaxSocketFunctions || (function + 1) * kStubBytes > codeSize) return;
            socketNames[function] = name;
            socketStubs[function] = MakeStub(code + function * kStubBytes, function, reinterpret_cast<void*>(*slot));
            ++socketFunctions;
        }
        if (Redirect(slot, socketStubs[function])) ++hooked;
    });
    return hooked;
}

}  // namespace

void SetThreadRole(Role role) { TlsSetValue(roleSlot, reinterpret_cast<void*>(static_cast<std::uintptr_t>(role))); }

bool StartAllocationCounting(std::string* scope) {
    HMODULE crt = GetModuleHandleA("msvcrt.dll");
    HMODULE library = GetModuleHandleA("Korrin_Simulator.dll");
    if (crt == nullptr || library == nullptr || roleSlot == TLS_OUT_OF_INDEXES) {
        if (scope) *scope = "not counted: msvcrt.dll or the library's DLL not found";
        return false;
    }
    realMalloc = reinterpret_cast<Malloc>(reinterpret_cast<void*>(GetProcAddress(crt, "malloc")));
    realCalloc = reinterpret_cast<Calloc>(reinterpret_cast<void*>(GetProcAddress(crt, "calloc")));
    realRealloc = reinterpret_cast<Realloc>(reinterpret_cast<void*>(GetProcAddress(crt, "realloc")));
    realStrdup = reinterpret_cast<Strdup>(reinterpret_cast<void*>(GetProcAddress(crt, "_strdup")));
    if (!realMalloc || !realCalloc || !realRealloc || !realStrdup) {
        if (scope) *scope = "not counted: msvcrt.dll lacks an allocation function";
        return false;
    }
    int inLibrary = HookModule(library);
    HookModule(GetModuleHandleA(nullptr));
    if (inLibrary == 0) {
        if (scope) *scope = "not counted: the library's DLL imports no allocation function from msvcrt.dll";
        return false;
    }
    if (scope) {
        *scope =
            "malloc/calloc/realloc/_strdup calls of the DLL (its static C++ runtime's operator new included) "
            "and of this program, by thread; not what Winsock or Wine allocate inside";
    }
    return true;
}

std::uint64_t Allocations(Role role) { return counts[static_cast<int>(role)].load(); }

bool StartSocketCallCounting(std::string* scope) {
    HMODULE library = GetModuleHandleA("Korrin_Simulator.dll");
    constexpr std::size_t kCodeSize = 64 * kMaxSocketFunctions;
    // Written and run in place; the benchmark's own process, no other code.
    auto* code =
        static_cast<unsigned char*>(VirtualAlloc(nullptr, kCodeSize, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    if (library == nullptr || code == nullptr || roleSlot == TLS_OUT_OF_INDEXES) {
        if (scope) *scope = "not counted: the library's DLL not found, or no memory for the stubs";
        return false;
    }
    std::memset(code, 0xCC, kCodeSize);
    int inLibrary = HookSocketCalls(library, code, kCodeSize);
    HookSocketCalls(GetModuleHandleA(nullptr), code, kCodeSize);
    FlushInstructionCache(GetCurrentProcess(), code, kCodeSize);
    if (inLibrary == 0) {
        if (scope) *scope = "not counted: the library's DLL imports nothing from ws2_32.dll";
        return false;
    }
    countingSockets.store(true);
    if (scope) *scope = "every call of the DLL and of this program into ws2_32.dll, by thread and function";
    return true;
}

std::vector<CallCount> SocketCalls(Role role) {
    std::vector<CallCount> out;
    for (int f = 0; f < socketFunctions; ++f)
        out.push_back({socketNames[f], socketCalls[static_cast<int>(role)][f].load()});
    return out;
}

}  // namespace bench
