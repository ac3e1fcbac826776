// Loading the runtime's shared library as the loader does, one file per OS.
#pragma once

#include <string>

namespace krntest {

// Null (and `error`) when it can't be loaded.
void* LoadModule(const std::string& path, std::string& error);
void* ModuleSymbol(void* module, const char* name);

}  // namespace krntest
