// A Vulkan device for the tests of rendering sessions, on Mesa's software
// renderer, made as an application makes it through either Vulkan binding
// of the runtime (XR_KHR_vulkan_enable2: through the runtime;
// XR_KHR_vulkan_enable: by itself, with the extensions the runtime names),
// with Vulkan's validation layer on and each of its errors kept.
#pragma once

#include <vulkan/vulkan.h>
#define XR_USE_GRAPHICS_API_VULKAN
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include "xr_driver.h"

#include <string>
#include <vector>

namespace krntest {

constexpr const char* kSoftwareVulkan = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
// The driver that manifest names.
constexpr const char* kSoftwareDriver = "/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so";

class VulkanDevice {
public:
    VulkanDevice() = default;
    ~VulkanDevice() { Destroy(); }
    VulkanDevice(const VulkanDevice&) = delete;
    VulkanDevice& operator=(const VulkanDevice&) = delete;

    // What this machine lacks for the device (software Vulkan, the
    // validation layer); "" when nothing. Call with VK_ICD_FILENAMES set.
    static std::string Missing();

    // Makes the device through `extension`, which the application's
    // instance enabled; "" on success, else what failed.
    std::string Create(XrApp& app, const std::string& extension);
    XrGraphicsBindingVulkanKHR Binding() const;

    // Submits commands that take every subresource of `image` from `layout`
    // (a barrier the validation layer checks against the layout the image
    // is in) and back, and waits for them. With `clear` (the image has
    // transfer-destination use) the layers are cleared in between: layer i
    // to clear[i % clear.size()].
    void UseInLayout(VkImage image, VkImageLayout layout, VkImageAspectFlags aspect, uint32_t mips, uint32_t layers,
                     const std::vector<VkClearColorValue>& clear = {});

    // The validation layer's errors since the last call.
    std::vector<std::string> TakeErrors();
    void Destroy();

private:
    static VKAPI_ATTR VkBool32 VKAPI_CALL OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                    VkDebugUtilsMessageTypeFlagsEXT types,
                                                    const VkDebugUtilsMessengerCallbackDataEXT* data, void* self);
    VkDebugUtilsMessengerCreateInfoEXT MessengerInfo();
    std::string CreateWithEnable2(XrApp& app, VkInstanceCreateInfo& instanceInfo, VkDeviceCreateInfo& deviceInfo);
    std::string CreateWithEnable(XrApp& app, VkInstanceCreateInfo& instanceInfo, VkDeviceCreateInfo& deviceInfo);
    uint32_t GraphicsFamily();

    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    uint32_t family_ = 0;
    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    std::vector<std::string> errors_;
};

}  // namespace krntest
