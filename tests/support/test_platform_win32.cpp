/*
 * Gives the tests processes, environment, directories and sockets through Win32 calls, and
 * rewrites the socket events that the library's test point hands over. A child travels as its open
 * process handle, which EndChild closes. The event rewriting keeps its state in three atomics,
 * since the test sets them up on its thread while the handler runs on whichever thread reached the
 * point; ResetCloseMerge comes before each receive that is to see a merged close.
 */
#include "test_platform.h"

#include <winsock2.h>
#include <windows.h>

#include "netio.h"
#include "test_hooks.h"

#include <atomic>

#include <cstdio>
#include <vector>

namespace krntest {
namespace {

LONG WINAPI EndOnUnhandledException(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD* record = exception->ExceptionRecord;
    std::fprintf(stderr, "unhandled exception 0x%08lx at %p on thread %lu: the test process ends\n",
                 static_cast<unsigned long>(record->ExceptionCode), record->ExceptionAddress,
                 static_cast<unsigned long>(GetCurrentThreadId()));
    // TerminateProcess runs no exit handlers and flushes no C streams, so the message has to go
    // out first.
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void FailOnCrash() { SetUnhandledExceptionFilter(EndOnUnhandledException); }

std::string TempDirectory() {
    char buffer[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof buffer, buffer);
    // GetTempPathA ends its path with a backslash; the loop trims it, so that "C:\Temp\" becomes
    // "C:\Temp" and callers can append "/name".
    std::string path(buffer, length);
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
}
bool MakeDirectory(const std::string& path) { return CreateDirectoryA(path.c_str(), nullptr) != 0; }
bool ChangeDirectory(const std::string& path) { return SetCurrentDirectoryA(path.c_str()) != 0; }
std::string CurrentDirectory() {
    char buffer[MAX_PATH + 1];
    DWORD length = GetCurrentDirectoryA(sizeof buffer, buffer);
    return std::string(buffer, length);
}
void SetEnvironment(const std::string& name, const std::string& value) {
    // Changes the process's own block, which GetEnvironment reads and CreateProcessA passes on
    // when given no environment. The C runtime's getenv keeps a copy that does not follow.
    SetEnvironmentVariableA(name.c_str(), value.c_str());
}
void UnsetEnvironment(const std::string& name) { SetEnvironmentVariableA(name.c_str(), nullptr); }
std::string GetEnvironment(const std::string& name) {
    // The size asked for here counts the terminator, the length returned below does not: "abc"
    // gives 4, then 3. An unset variable gives 0.
    DWORD needed = GetEnvironmentVariableA(name.c_str(), nullptr, 0);
    if (needed == 0) return "";
    std::vector<char> buffer(needed);
    DWORD length = GetEnvironmentVariableA(name.c_str(), buffer.data(), needed);
    return std::string(buffer.data(), length);
}
void PrependToPath(const std::string& directory) {
    std::string path = GetEnvironment("PATH");
    SetEnvironment("PATH", directory + (path.empty() ? "" : ";" + path));
}
unsigned long ProcessId() { return GetCurrentProcessId(); }
char PathListSeparator() { return ';'; }

std::string OwnDirectory() {
    char path[MAX_PATH + 1];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string text(path, length);
    std::size_t slash = text.find_last_of("\\/");
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::string ExecutableSuffix() { return ".exe"; }

std::uintptr_t StartInheritingChild(const std::string& program, const std::vector<std::string>& arguments) {
    std::string commandLine = "\"" + program + "\"";
    for (const std::string& a : arguments) commandLine += " \"" + a + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process))
        return 0;
    // Only the process handle is kept; closing the thread's handle does not end the thread.
    CloseHandle(process.hThread);
    return reinterpret_cast<std::uintptr_t>(process.hProcess);
}

bool ChildRunning(std::uintptr_t child) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(child), 0) == WAIT_TIMEOUT;
}

void EndChild(std::uintptr_t child) {
    if (child == 0) return;
    HANDLE process = reinterpret_cast<HANDLE>(child);
    TerminateProcess(process, 1);
    // TerminateProcess may return before the process is gone, so the wait makes sure of it. A
    // child that has already ended lets the wait return at once.
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
}

int SendErrorAfterRefusedConnect(const std::string& ip, std::uint16_t port) {
    if (!netio::Startup()) return -1;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr(ip.c_str());
    int code = -1;
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        char bytes[24] = {};
        if (send(s, bytes, sizeof bytes, 0) == SOCKET_ERROR) code = WSAGetLastError();
    }
    closesocket(s);
    return code;
}

namespace {
// Set once a close has been reported since the last reset; later looks then lose theirs.
std::atomic<bool> closeHandedOver{false};
std::atomic<void (*)()> beforeMerge{nullptr};
std::atomic<bool> absorbNextLook{false};
}  // namespace

// `data` points to the look's event mask, changed in place. In the plain merge a look of FD_READ
// (1) becomes FD_READ | FD_CLOSE (33), and a later FD_CLOSE (32) becomes 0.
void MergeCloseIntoFirstRead(int point, void* data) {
    if (point != KRN_TEST_POINT_SOCKET_EVENTS) return;
    long* events = static_cast<long*>(data);
    if (closeHandedOver.load()) {
        *events &= ~static_cast<long>(FD_CLOSE);  // reported once
        // The exchange clears the flag, so just one look is blanked and later ones lose only their
        // close.
        if (absorbNextLook.exchange(false)) *events = 0;
    } else if (void (*before)() = beforeMerge.load()) {
        // The first look of the receive (not the connect's): whatever it
        // found, it reports the data that `before` brings, and the close.
        if (*events & FD_CONNECT) return;
        // Runs on the thread making the look and holds it up, so what the peer sends meanwhile
        // arrives before the merged events are acted on.
        before();
        absorbNextLook.store(true);
        *events |= FD_READ | FD_CLOSE;
        closeHandedOver.store(true);
    } else if (*events & FD_READ) {
        *events |= FD_CLOSE;
        closeHandedOver.store(true);
    }
}

// Leaves `beforeMerge` installed; only SetBeforeCloseMerge(nullptr) removes it.
void ResetCloseMerge() {
    closeHandedOver.store(false);
    absorbNextLook.store(false);
}

void SetBeforeCloseMerge(void (*before)()) { beforeMerge.store(before); }

}  // namespace krntest
