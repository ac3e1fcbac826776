/*
 * Runs one program to its end on Windows and hands back its exit code and all it wrote. The
 * child's standard output and error go to two files instead of pipes, so a child that writes a lot
 * can't block on a full pipe while the parent waits. The files are read after the process has
 * ended. CreateProcessA takes one string, so the arguments are quoted and joined first.
 */
#include "child_process.h"

#include <windows.h>

namespace krntest {

std::string NextOutputName(const char* stream);
std::string ReadWholeFile(const std::string& path);

namespace {

// One argument as the C runtime's command-line parser reads it back.
std::string Quote(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string quoted = "\"";
    // Backslashes are held back until the next character decides their number: a\"b becomes
    // "a\\\"b", three in front of the inner quote.
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count double only in front of a quote.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    // The closing quote follows, so trailing backslashes are doubled, or the last one would escape
    // it.
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

HANDLE OpenInheritable(const std::string& name, bool write) {
    SECURITY_ATTRIBUTES security = {sizeof security, nullptr, TRUE};
    return CreateFileA(name.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &security, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments, int timeoutMs) {
    ChildResult result;
    std::string outName = NextOutputName("out"), errName = NextOutputName("err");
    std::string commandLine = Quote(program);
    for (const std::string& a : arguments) commandLine += " " + Quote(a);

    HANDLE in = OpenInheritable("NUL", false);
    HANDLE out = OpenInheritable(outName, true);
    HANDLE err = OpenInheritable(errName, true);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &startup, &process);
    // The child has inherited its own handles, so the parent drops its copies, whether or not the
    // start succeeded.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started) return result;
    result.started = true;
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
        result.timedOut = true;
        TerminateProcess(process.hProcess, 255);
        // TerminateProcess returns before the process is gone; waiting here keeps the files from
        // being read while it still runs.
        WaitForSingleObject(process.hProcess, INFINITE);
    } else {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result.exitCode = static_cast<int>(code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    result.out = ReadWholeFile(outName);
    result.err = ReadWholeFile(errName);
    return result;
}
}  // namespace krntest
