/*
 * Wraps the Win32 loader and environment calls, carrying the module handle as a void pointer.
 */
#include "runtime_module.h"

#include <windows.h>

namespace krntest {

void* LoadModule(const std::string& path, std::string& error) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) error = "LoadLibrary failed: " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* ModuleSymbol(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void SetEnvironmentValue(const std::string& name, const std::string& value) {
    // This changes the environment GetEnvironmentVariable reads, not the C runtime's copy behind
    // getenv.
    SetEnvironmentVariableA(name.c_str(), value.c_str());
}

}  // namespace krntest
