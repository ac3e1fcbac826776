// What the tests need from the OS, behind one header with a file per OS.
#pragma once

#include <string>

namespace krntest {

std::string TempDirectory();
bool MakeDirectory(const std::string& path);
bool ChangeDirectory(const std::string& path);
std::string CurrentDirectory();
void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);
std::string GetEnvironment(const std::string& name);
// Puts `directory` first on the search path of this process and its children.
void PrependToPath(const std::string& directory);
unsigned long ProcessId();
// The separator between directories on the search path.
char PathListSeparator();

}  // namespace krntest
