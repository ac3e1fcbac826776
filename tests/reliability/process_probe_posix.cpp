/*
 * Reads the process's own figures from /proc, wraps dlopen and its kin, and builds the private
 * network namespace for the port test. Counts come from listing a directory and memory from one
 * line of text, so each call is a fresh snapshot with nothing kept between calls. The namespace
 * steps run in a fixed order and stop at the first failure, which fills *reason.
 */
#include "process_probe.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace reltest {
namespace {

// Skipping names that start with a dot drops "." and ".."; thread ids and descriptor numbers never
// start with one.
std::size_t CountEntries(const char* directory) {
    DIR* dir = opendir(directory);
    if (dir == nullptr) return 0;
    std::size_t count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

bool WriteFile(const char* path, const char* text, std::string* reason) {
    // No O_CREAT: the kernel setting must already exist, so a kernel without it ends here with a
    // reason.
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *reason = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    ssize_t length = static_cast<ssize_t>(std::strlen(text));
    // The text must go in one write; a short count is a failure too.
    bool ok = write(fd, text, static_cast<std::size_t>(length)) == length;
    if (!ok) *reason = std::string("cannot write ") + path + ": " + std::strerror(errno);
    close(fd);
    return ok;
}

std::string ReadFile(const char* path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

}  // namespace

// The directory itself holds one descriptor open while it is read.
std::size_t ThreadCount() { return CountEntries("/proc/self/task"); }
// With descriptors 0, 1 and 2 open, the listing shows four entries and the result is 3.
std::size_t HandleCount() { return CountEntries("/proc/self/fd") - 1; }

std::size_t HandleSlack() { return 0; }

std::uint64_t MemoryBytes() {
    unsigned long long size = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    // The second field is the resident size in pages: 2560 pages of 4096 bytes give 10485760
    // bytes.
    if (std::fscanf(statm, "%llu %llu", &size, &resident) != 2) resident = 0;
    std::fclose(statm);
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

void* LoadSharedLibrary(const std::string& file, std::string* error) {
    // RTLD_NOW makes an unresolved function fail here, not at its first call.
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr && error != nullptr) *error = dlerror();
    return library;
}

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

bool UnloadSharedLibrary(void* library) { return dlclose(library) == 0; }

bool EnterSmallPortRangeNamespace(std::string* reason) {
    if (geteuid() != 0) {
        *reason = "needs root for a network namespace of its own (running as uid " + std::to_string(geteuid()) + ")";
        return false;
    }
    // Namespaces belong to threads; the threads this one starts later (the
    // test server's and the library's) inherit it.
    if (unshare(CLONE_NEWNET) != 0) {
        *reason = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
        return false;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0;
    // Added to the flags just read, so that the others stay as they were.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    if (s >= 0) close(s);
    if (!up) {
        *reason = std::string("cannot bring the loopback interface up: ") + std::strerror(errno);
        return false;
    }
    if (!WriteFile("/proc/sys/net/ipv4/ip_local_port_range", "40000 40499", reason)) return false;
    if (!WriteFile("/proc/sys/net/ipv4/tcp_tw_reuse", "0", reason)) return false;
    // The kernel separates the two numbers with a tab, not the space written, so each end is
    // looked for by itself.
    std::string range = ReadFile("/proc/sys/net/ipv4/ip_local_port_range");
    if (range.find("40000") == std::string::npos || range.find("40499") == std::string::npos) {
        *reason = "the port range did not take: " + range;
        return false;
    }
    return true;
}

void SetLastSystemError(int code) { errno = code; }
int LastSystemError() { return errno; }

std::uint64_t FreshThreadLocalIndex() {
    pthread_key_t key{};
    // All ones stands for "no slot left".
    if (pthread_key_create(&key, nullptr) != 0) return ~std::uint64_t{0};
    pthread_key_delete(key);
    return static_cast<std::uint64_t>(key);
}

}  // namespace reltest
