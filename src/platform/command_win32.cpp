#include "platform/command.h"

#include <windows.h>

#include <cstdlib>
#include <string>

namespace krn {
namespace {

std::wstring Widen(const char* text) {
    int needed = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (needed <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], needed);
    wide.resize(static_cast<std::size_t>(needed - 1));
    return wide;
}

// The interpreter named by COMSPEC, if that variable is set.
std::wstring InterpreterFromEnvironment() {
    DWORD needed = GetEnvironmentVariableW(L"COMSPEC", nullptr, 0);
    if (needed == 0) return std::wstring();
    std::wstring value(needed, L'\0');
    DWORD got = GetEnvironmentVariableW(L"COMSPEC", &value[0], needed);
    if (got == 0 || got >= needed) return std::wstring();
    value.resize(got);
    return value;
}

// cmd.exe from the system directory. A bare "cmd.exe" would be searched for
// in the current directory first, and that is where the library writes its
// files: a planted cmd.exe there would run with the host's rights.
std::wstring SystemInterpreter() {
    wchar_t directory[MAX_PATH];
    UINT length = GetSystemDirectoryW(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::wstring();
    return std::wstring(directory, length) + L"\\cmd.exe";
}

bool RunAndWait(const std::wstring& interpreter, const std::wstring& line, HANDLE nullDevice) {
    if (interpreter.empty()) return false;
    std::wstring commandLine = L"\"" + interpreter + L"\" /c " + line;

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nullDevice;
    startup.StartupInfo.hStdOutput = nullDevice;
    startup.StartupInfo.hStdError = nullDevice;

    // Hand the child the null device and nothing else of the host's
    // inheritable handles.
    SIZE_T attributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::string attributeStorage(attributeSize, '\0');
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(&attributeStorage[0]);
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    bool haveList = attributeSize != 0 && InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) &&
                    UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nullDevice,
                                              sizeof nullDevice, nullptr, nullptr);
    if (haveList) {
        startup.lpAttributeList = attributes;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessW(interpreter.c_str(), &commandLine[0], nullptr, nullptr, TRUE, flags, nullptr,
                                  nullptr, &startup.StartupInfo, &process);
    if (haveList) DeleteProcThreadAttributeList(attributes);
    if (!started) return false;
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

}  // namespace

void RunCommandLine(const char* line) {
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    HANDLE nullDevice = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr);
    std::wstring wideLine = Widen(line);
    if (!RunAndWait(InterpreterFromEnvironment(), wideLine, nullDevice)) {
        RunAndWait(SystemInterpreter(), wideLine, nullDevice);
    }
    if (nullDevice != INVALID_HANDLE_VALUE) CloseHandle(nullDevice);
}

}  // namespace krn
