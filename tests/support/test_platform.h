// What the tests need from the OS, behind one header with a file per OS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krntest {

std::string TempDirectory();
bool MakeDirectory(const std::string& path);
bool ChangeDirectory(const std::string& path);
std::string CurrentDirectory();
void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);
std::string GetEnvironment(const std::string& name);
// An unhandled exception (an access violation) on any thread ends the
// process at once with a failing status. Under Wine the debugger that starts
// otherwise sometimes lets a crashed test end with status 0, which ctest
// takes for a pass. Nothing to do on POSIX: the signal's status fails.
void FailOnCrash();
// Under CI (CI=true) every tool a test needs is installed: a test that would
// skip for a missing one fails instead.
inline bool UnderCi() { return GetEnvironment("CI") == "true"; }
// Puts `directory` first on the search path of this process and its children.
void PrependToPath(const std::string& directory);
unsigned long ProcessId();
// The separator between directories on the search path.
char PathListSeparator();
// The directory of this test executable, where the tools and test helpers
// are built too.
std::string OwnDirectory();
// "" on POSIX, ".exe" on Windows.
std::string ExecutableSuffix();

// A child process started the way many hosts start one (redirected output,
// _popen, .NET Process.Start): on Windows with bInheritHandles TRUE, so that
// it gets every inheritable handle of this process; on POSIX by posix_spawn,
// which passes on every descriptor not marked close-on-exec. 0 when it could
// not be started.
std::uintptr_t StartInheritingChild(const std::string& program, const std::vector<std::string>& arguments);
bool ChildRunning(std::uintptr_t child);
// The error code that a plain send of a few bytes gives on a TCP socket
// whose connect to ip:port was refused, as the OS reports it
// (WSAGetLastError, errno); -1 when the connect or the send did not fail.
int SendErrorAfterRefusedConnect(const std::string& ip, std::uint16_t port);
// Ends the child (if still running) and waits for it.
void EndChild(std::uintptr_t child);

// A handler for the library's test points (test_hooks.h) that hands over a
// socket's close in the same look as its first data, and never again after
// that, as Windows may report them (Wine reports them apart). POSIX makes no
// such looks: nothing happens there. ResetCloseMerge starts afresh.
void MergeCloseIntoFirstRead(int point, void* data);
void ResetCloseMerge();
// Makes MergeCloseIntoFirstRead hand the close over in the receive's first
// look whatever it found, after running `before` there (the peer sends the
// rest of a cut reply, say), together with that data; the look after it
// reports nothing, as what came meanwhile was in the merged look. So the
// close comes with data still unread. Null goes back to the plain merge;
// POSIX: nothing happens.
void SetBeforeCloseMerge(void (*before)());

}  // namespace krntest
