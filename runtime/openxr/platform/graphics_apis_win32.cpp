// The graphics APIs of the Windows build: Direct3D 11, part of Windows, and
// Vulkan by either of its bindings when Vulkan's loader (vulkan-1.dll, which
// a Vulkan driver puts in the system folder) is there. Its presence is all
// that is checked here: the loader itself is loaded only for a Vulkan
// session, so an application that renders otherwise never runs it.
#include <windows.h>

#include "graphics.h"
#include "host_os.h"

#include <string>

namespace krnxr {

extern const GraphicsApi kD3D11Api;
extern const GraphicsApi kVulkan2Api;
extern const GraphicsApi kVulkanApi;

namespace {

bool InSystemFolder(const char* name) {
    wchar_t folder[MAX_PATH];
    UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    std::wstring path = std::wstring(folder, n) + L"\\";
    for (const char* c = name; *c != '\0'; ++c) path += static_cast<wchar_t>(*c);
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

const std::vector<const GraphicsApi*>& GraphicsApis() {
    static const std::vector<const GraphicsApi*> apis = [] {
        std::vector<const GraphicsApi*> list = {&kD3D11Api};
        if (InSystemFolder(os::VulkanLoaderName())) list.insert(list.end(), {&kVulkan2Api, &kVulkanApi});
        return list;
    }();
    return apis;
}

}  // namespace krnxr
