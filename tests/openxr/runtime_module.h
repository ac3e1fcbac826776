// Loading the runtime's shared library as the loader does, and setting what
// it reads from the environment; one file per OS.
#pragma once

#include <string>

namespace krntest {

// Null (and `error`) when it can't be loaded.
void* LoadModule(const std::string& path, std::string& error);
void* ModuleSymbol(void* module, const char* name);
void SetEnvironmentValue(const std::string& name, const std::string& value);

}  // namespace krntest
