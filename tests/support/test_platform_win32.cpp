#include "test_platform.h"

#include <windows.h>

#include <vector>

namespace krntest {

std::string TempDirectory() {
    char buffer[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof buffer, buffer);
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
    SetEnvironmentVariableA(name.c_str(), value.c_str());
}
void UnsetEnvironment(const std::string& name) { SetEnvironmentVariableA(name.c_str(), nullptr); }
std::string GetEnvironment(const std::string& name) {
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

}  // namespace krntest
