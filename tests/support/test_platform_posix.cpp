#include "test_platform.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace krntest {

std::string TempDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}
bool MakeDirectory(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }
bool ChangeDirectory(const std::string& path) { return chdir(path.c_str()) == 0; }
std::string CurrentDirectory() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? buffer : "";
}
void SetEnvironment(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }
void UnsetEnvironment(const std::string& name) { unsetenv(name.c_str()); }
std::string GetEnvironment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
}
void PrependToPath(const std::string& directory) {
    std::string path = GetEnvironment("PATH");
    SetEnvironment("PATH", directory + (path.empty() ? "" : ":" + path));
}
unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }
char PathListSeparator() { return ':'; }

}  // namespace krntest
