// adb.exe for Windows programs under Wine: runs the Linux `adb` with the
// same arguments, waits for it, and hands its output and exit status on.
//
// Why: a Windows host that uses the library in USB mode runs "adb ..."
// through cmd.exe. Wine's cmd.exe can start a Linux program, but does not
// wait for it, so "adb devices > usb_dev_info.txt" would leave an empty file
// behind. Put the folder of this adb.exe on the Windows search path
// (WINEPATH) and the Linux adb (KRN_UNIX_ADB, or `adb` along the Linux
// search path) is run and waited for.
//
// The Linux program's output goes to two temporary files, which are then
// copied to this program's standard output and error, so that a redirection
// made by cmd.exe gets the text. The Windows environment's ANDROID_*
// variables (ANDROID_SERIAL, ANDROID_ADB_SERVER_PORT, ...) are passed on:
// a Windows program may have set them after Wine started.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using SpawnFunction = long(WINAPI*)(char* const argv[], int wait);
using UnixNameFunction = char*(CDECL*)(const wchar_t* dosName);

std::string Narrow(const wchar_t* text) {
    int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string out(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], needed, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(needed - 1));
    return out;
}

std::wstring TempFile(const wchar_t* prefix) {
    wchar_t directory[MAX_PATH], name[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, directory) || !GetTempFileNameW(directory, prefix, 0, name)) return {};
    return name;
}

// Copies a file to a standard handle and deletes it.
void Pass(const std::wstring& file, DWORD which) {
    HANDLE in = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    HANDLE out = GetStdHandle(which);
    if (in != INVALID_HANDLE_VALUE) {
        char buffer[4096];
        DWORD got = 0, put = 0;
        while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            if (out != INVALID_HANDLE_VALUE && out != nullptr) WriteFile(out, buffer, got, &put, nullptr);
        }
        CloseHandle(in);
    }
    DeleteFileW(file.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    // Through void*: the exports are looked up by name, their types known.
    auto spawn = reinterpret_cast<SpawnFunction>(reinterpret_cast<void*>(GetProcAddress(ntdll, "__wine_unix_spawnvp")));
    auto unixName = reinterpret_cast<UnixNameFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "wine_get_unix_file_name")));
    if (!spawn || !unixName) {
        std::fprintf(stderr,
                     "adb.exe: this wrapper runs the Linux adb under Wine only; use the Windows adb.exe here\n");
        return 1;
    }
    std::wstring outFile = TempFile(L"ado"), errFile = TempFile(L"ade");
    char* outUnix = outFile.empty() ? nullptr : unixName(outFile.c_str());
    char* errUnix = errFile.empty() ? nullptr : unixName(errFile.c_str());
    if (!outUnix || !errUnix) {
        std::fprintf(stderr, "adb.exe: can't make the temporary files for adb's output\n");
        return 1;
    }

    wchar_t adbName[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"KRN_UNIX_ADB", adbName, MAX_PATH);
    std::string adb = length > 0 && length < MAX_PATH ? Narrow(adbName) : "adb";

    // env NAME=VALUE... /bin/sh -c SCRIPT sh OUT ERR ADB ARGS...: every
    // value travels as an argument of its own, never through the script.
    std::vector<std::string> words = {"env"};
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (wchar_t* at = block; *at; at += wcslen(at) + 1) {
            std::string entry = Narrow(at);
            if (entry.rfind("ANDROID_", 0) == 0 || entry.rfind("ADB_", 0) == 0) words.push_back(entry);
        }
        FreeEnvironmentStringsW(block);
    }
    words.insert(words.end(),
                 {"/bin/sh", "-c", "out=$1 err=$2 adb=$3; shift 3; exec \"$adb\" \"$@\" >\"$out\" 2>\"$err\"", "sh",
                  outUnix, errUnix, adb});
    for (int i = 1; i < argc; ++i) words.push_back(Narrow(argv[i]));
    std::vector<char*> unixArgv;
    for (std::string& w : words) unixArgv.push_back(&w[0]);
    unixArgv.push_back(nullptr);

    long status = spawn(unixArgv.data(), 1);
    HeapFree(GetProcessHeap(), 0, outUnix);
    HeapFree(GetProcessHeap(), 0, errUnix);
    Pass(outFile, STD_OUTPUT_HANDLE);
    Pass(errFile, STD_ERROR_HANDLE);
    return status >= 0 && status < 256 ? static_cast<int>(status) : 1;
}
