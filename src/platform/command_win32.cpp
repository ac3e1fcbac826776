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

std::wstring Environment(const wchar_t* name) {
    DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) return std::wstring();
    std::wstring value(needed, L'\0');
    DWORD got = GetEnvironmentVariableW(name, &value[0], needed);
    if (got == 0 || got >= needed) return std::wstring();
    value.resize(got);
    return value;
}

// "C:\dir" or "\\server\share". Anything else ("dir", ".", "\dir", "C:dir")
// is taken relative to the current directory or the current drive.
bool IsAbsolute(const std::wstring& path) {
    auto slash = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (path.size() >= 3 && path[1] == L':' && slash(path[2])) {
        wchar_t drive = path[0];
        return (drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z');
    }
    return path.size() >= 2 && slash(path[0]) && slash(path[1]);
}

bool IsFile(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The list's entries without surrounding quotes; empty entries are dropped.
template <typename Visit>
void ForEachEntry(const std::wstring& list, Visit visit) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(L';', start);
        if (end == std::wstring::npos) end = list.size();
        std::wstring entry = list.substr(start, end - start);
        std::wstring unquoted;
        for (wchar_t c : entry)
            if (c != L'"') unquoted += c;
        if (!unquoted.empty() && visit(unquoted)) return;
        start = end + 1;
    }
}

// The program as the interpreter would find it along PATH, trying each
// extension of PATHEXT in each directory in turn, but never in the current
// directory, which the interpreter itself would search first.
std::wstring FindOnSearchPath(const std::wstring& name) {
    std::wstring extensions = Environment(L"PATHEXT");
    if (extensions.empty()) extensions = L".COM;.EXE;.BAT;.CMD";
    std::wstring found;
    ForEachEntry(Environment(L"PATH"), [&](const std::wstring& directory) {
        if (!IsAbsolute(directory)) return false;
        std::wstring base = directory;
        if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
        base += name;
        ForEachEntry(extensions, [&](const std::wstring& extension) {
            if (extension[0] != L'.') return false;
            std::wstring candidate = base + extension;
            // The interpreter expands %...% even inside quotes: such a path
            // would not name the file that was found.
            if (candidate.find(L'%') != std::wstring::npos || !IsFile(candidate)) return false;
            found = candidate;
            return true;
        });
        return !found.empty();
    });
    return found;
}

// The interpreter named by COMSPEC, if that variable names one by a full
// path. A relative name would be looked for in the current directory first.
std::wstring InterpreterFromEnvironment() {
    std::wstring value = Environment(L"COMSPEC");
    return IsAbsolute(value) ? value : std::wstring();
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

// How long to wait for the processes of a command that was ended at its
// bound to be gone, so that none of them still writes a file afterwards.
constexpr DWORD kEndingWaitMs = 5000;

CommandOutcome RunAndWait(const std::wstring& interpreter, const std::wstring& line, HANDLE nullDevice,
                          unsigned boundMs, int* exitStatus) {
    if (interpreter.empty()) return CommandOutcome::NotStarted;
    // /d: no AutoRun commands from the registry. /v:off: no delayed
    // expansion of !...! in a program path, whatever the registry says. /s
    // with the outer quotes: the line is taken as it is, quotes around a
    // program path included.
    std::wstring commandLine = L"\"" + interpreter + L"\" /d /v:off /s /c \"" + line + L"\"";

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    bool haveNull = nullDevice != INVALID_HANDLE_VALUE && nullDevice != nullptr;
    if (haveNull) {
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = nullDevice;
        startup.StartupInfo.hStdOutput = nullDevice;
        startup.StartupInfo.hStdError = nullDevice;
    }

    // Hand the child the null device and nothing else of the host's
    // inheritable handles; without a null device, no handle at all.
    SIZE_T attributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::string attributeStorage(attributeSize, '\0');
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(&attributeStorage[0]);
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    bool haveList = haveNull && attributeSize != 0 &&
                    InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) &&
                    UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nullDevice,
                                              sizeof nullDevice, nullptr, nullptr);
    if (haveList) {
        startup.lpAttributeList = attributes;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    // The command's processes are held in a job, so that a wedged command is
    // ended whole: the interpreter and whatever it started. A process that
    // asks to leave the job may (the debug bridge's server is meant to
    // outlive the command that started it); the job is only ended at the
    // bound, never when the command ends by itself.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }

    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessW(interpreter.c_str(), &commandLine[0], nullptr, nullptr, haveList ? TRUE : FALSE,
                                  flags, nullptr, nullptr, &startup.StartupInfo, &process);
    if (haveList) DeleteProcThreadAttributeList(attributes);
    if (!started) {
        if (job != nullptr) CloseHandle(job);
        return CommandOutcome::NotStarted;
    }
    bool inJob = job != nullptr && AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);

    CommandOutcome outcome = CommandOutcome::Ended;
    if (WaitForSingleObject(process.hProcess, boundMs) != WAIT_OBJECT_0) {
        outcome = CommandOutcome::TimedOut;
        if (inJob) {
            TerminateJobObject(job, ERROR_TIMEOUT);
        } else {
            TerminateProcess(process.hProcess, ERROR_TIMEOUT);
        }
        WaitForSingleObject(process.hProcess, kEndingWaitMs);
    } else if (exitStatus != nullptr) {
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code)) *exitStatus = static_cast<int>(code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (job != nullptr) CloseHandle(job);
    return outcome;
}

CommandOutcome RunInterpreter(const std::wstring& line, unsigned boundMs, int* exitStatus) {
    if (exitStatus != nullptr) *exitStatus = 0;
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    HANDLE nullDevice = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr);
    CommandOutcome outcome = RunAndWait(InterpreterFromEnvironment(), line, nullDevice, boundMs, exitStatus);
    if (outcome == CommandOutcome::NotStarted) {
        outcome = RunAndWait(SystemInterpreter(), line, nullDevice, boundMs, exitStatus);
    }
    if (nullDevice != INVALID_HANDLE_VALUE) CloseHandle(nullDevice);
    return outcome;
}

}  // namespace

CommandOutcome RunCommandLine(const char* line, unsigned boundMs, int* exitStatus) {
    return RunInterpreter(Widen(line), boundMs, exitStatus);
}

CommandOutcome RunProgram(const char* program, const char* arguments, unsigned boundMs, int* exitStatus) {
    std::wstring path = FindOnSearchPath(Widen(program));
    if (path.empty()) return CommandOutcome::ProgramNotFound;
    return RunInterpreter(L"\"" + path + L"\"" + Widen(arguments), boundMs, exitStatus);
}

}  // namespace krn
