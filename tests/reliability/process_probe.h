// What the reliability tests need to see of their own process and to do with
// the OS, behind one header with a file per OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace reltest {

// Threads of this process.
std::size_t ThreadCount();
// Open handles of this process: file descriptors on Linux, kernel handles
// on Windows. Sockets count among them on both.
std::size_t HandleCount();
// Handles the system may open for itself along the way and keep (Wine makes
// a few lazily, not one per session): a leak of one socket or thread handle
// per cycle still shows many times over.
std::size_t HandleSlack();
// Memory the process holds: resident set on Linux, private bytes on Windows.
std::uint64_t MemoryBytes();

// Loads a shared library by file name or path; null on failure, with the
// reason in *error.
void* LoadSharedLibrary(const std::string& file, std::string* error);
void* FindSymbol(void* library, const char* name);
// Drops one reference taken by LoadSharedLibrary.
bool UnloadSharedLibrary(void* library);

// The index the system gives a new thread-local slot now (TlsAlloc on
// Windows, pthread_key_create elsewhere), given back at once. A library that
// keeps one slot per load and unload makes it rise by one a cycle, until the
// process runs out of them.
std::uint64_t FreshThreadLocalIndex();

// The calling thread's last system error (GetLastError on Windows, errno
// elsewhere), to set before a call and read after it.
void SetLastSystemError(int code);
int LastSystemError();

// Moves this process into a network namespace of its own with only the
// loopback interface up, 500 ephemeral ports (40000-40499) and TIME_WAIT
// reuse off. False, with the reason in *reason, where that can't be made
// (not Linux, not root, no namespaces).
bool EnterSmallPortRangeNamespace(std::string* reason);

}  // namespace reltest
