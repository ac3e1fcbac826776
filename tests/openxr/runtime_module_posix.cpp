/*
 * Wraps dlopen, dlsym and setenv for one process; a loaded module is never closed here.
 */
#include "runtime_module.h"

#include <dlfcn.h>
#include <stdlib.h>

namespace krntest {

void* LoadModule(const std::string& path, std::string& error) {
    // RTLD_NOW makes an unresolved symbol fail the load, not its first call.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) error = dlerror();
    return module;
}

void* ModuleSymbol(void* module, const char* name) { return dlsym(module, name); }

void SetEnvironmentValue(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }

}  // namespace krntest
