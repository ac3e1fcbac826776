/*
 * Gives the tests processes, environment, directories and sockets through plain POSIX calls. A
 * child travels as its process id in a std::uintptr_t, where 0 means that none was started.
 * Environment changes land in `environ`, which StartInheritingChild passes on, so a search path
 * set first reaches children started later.
 */
#include "test_platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace krntest {

void FailOnCrash() {}

std::string TempDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}
// False also when the directory exists already, so a caller making a shared base directory has to
// ignore the result.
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
    // An empty PATH gets no colon: the empty entry after it would stand for the current directory.
    SetEnvironment("PATH", directory + (path.empty() ? "" : ":" + path));
}
unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }
char PathListSeparator() { return ':'; }

std::string OwnDirectory() {
    char path[PATH_MAX];
    // readlink adds no terminator, so the text is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    std::string text(path, static_cast<std::size_t>(length));
    return text.substr(0, text.find_last_of('/'));
}

std::string ExecutableSuffix() { return ""; }

std::uintptr_t StartInheritingChild(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into `all`, which must stay unchanged until the spawn has read them.
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 0;
    return static_cast<std::uintptr_t>(pid);
}

bool ChildRunning(std::uintptr_t child) {
    int status = 0;
    return waitpid(static_cast<pid_t>(child), &status, WNOHANG) == 0;
}

void EndChild(std::uintptr_t child) {
    if (child == 0) return;
    kill(static_cast<pid_t>(child), SIGKILL);
    int status = 0;
    // Collects the killed child, which would otherwise stay as a zombie.
    waitpid(static_cast<pid_t>(child), &status, 0);
}

int SendErrorAfterRefusedConnect(const std::string& ip, std::uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    int code = -1;
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        char bytes[24] = {};
        // Without MSG_NOSIGNAL a broken pipe would raise SIGPIPE and end the test process. errno
        // is read before close, which may change it.
        if (send(s, bytes, sizeof bytes, MSG_NOSIGNAL) < 0) code = errno;
    }
    close(s);
    return code;
}

void MergeCloseIntoFirstRead(int, void*) {}
void ResetCloseMerge() {}
void SetBeforeCloseMerge(void (*)()) {}

}  // namespace krntest
