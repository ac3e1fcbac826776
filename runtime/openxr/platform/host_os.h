// What the runtime needs from the OS, behind one header with a file per OS:
// loading the Korrin library, Vulkan's loader and OpenGL's library, where this runtime lies,
// the clock that XrTime counts, and the OS's own time-conversion extension.
#pragma once

#include <openxr/openxr.h>

#include <string>

namespace krnxr::os {

// The Korrin library's file name as it lies beside this runtime.
const char* KorrinLibraryName();
// Loads a shared library for the process's lifetime (it is never unloaded:
// the library's receive thread may outlive a session). Null and `error` set
// when it can't.
void* OpenLibrary(const std::string& path, std::string& error);
void* FindSymbol(void* library, const char* name);
// Vulkan's loader: libvulkan.so.1, or vulkan-1.dll, which is no part of
// Windows itself but lies in its system folder when a Vulkan driver is
// installed. Loaded (for the process's lifetime) only when a Vulkan session
// needs it: an application that renders otherwise never loads it.
const char* VulkanLoaderName();
// OpenGL's library with its window system's functions (GLX on Linux):
// loaded, as Vulkan's loader is, only when an OpenGL session needs it, so
// that an application without a display loads no X libraries.
const char* OpenGlLibraryName();
// Loads a library of the system's by its bare name, from the system's own
// folders only (never the current folder or PATH); as OpenLibrary.
void* OpenSystemLibrary(const char* name, std::string& error);
// The folder of this runtime's own file, with a trailing separator.
std::string OwnDirectory();
// The folder of a file path, with a trailing separator; "" for a bare name.
std::string DirectoryOf(const std::string& path);
std::string Environment(const char* name);

// XrTime: nanoseconds of the OS's monotonic clock (CLOCK_MONOTONIC on Linux,
// the performance counter on Windows), so that the conversion extension is
// exact.
XrTime Now();
void SleepUntil(XrTime when);

// The OS's time-conversion extension: its name, and its functions by name
// (null for other names).
const char* TimeExtensionName();
uint32_t TimeExtensionVersion();
PFN_xrVoidFunction TimeExtensionFunction(const char* name);

}  // namespace krnxr::os
