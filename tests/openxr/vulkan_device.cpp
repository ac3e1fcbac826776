/*
 * Builds, uses and tears down a Vulkan instance, device, queue and command pool on behalf of
 * tests, and collects the validation errors raised along the way. Create fills in the create infos
 * and passes them to one of two paths, which set the instance, physical device, queue family and
 * device; it then adds the messenger, queue and pool that UseInLayout needs. Setup steps report
 * failure as a string naming what failed, with an empty string for success. Errors gather in one
 * list through a callback that holds a pointer to the object, and they can still be taken after
 * Destroy.
 */
#include "vulkan_device.h"

#include <dlfcn.h>

#include <cstring>
#include <sstream>

namespace krntest {
namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// One of the runtime's space-separated extension lists (instance or
// device: the two functions have one type), by the two-call idiom.
std::vector<std::string> ExtensionList(PFN_xrGetVulkanInstanceExtensionsKHR get, XrApp& app, std::string& why) {
    // The size counts the terminator: "VK_A VK_B" gives 10, nine characters and a NUL. A runtime
    // that needs no extensions can thus answer 1, which yields an empty list with `why` left
    // empty; callers must test `why`, not the list, to see a failure.
    uint32_t size = 0;
    if (get == nullptr || get(app.instance, app.system, 0, &size, nullptr) != XR_SUCCESS || size == 0) {
        why = "the runtime's extension list";
        return {};
    }
    std::string text(size, '\0');
    if (get(app.instance, app.system, size, &size, &text[0]) != XR_SUCCESS || text.back() != '\0') {
        why = "the runtime's extension list";
        return {};
    }
    // Going through c_str() ends the text at its terminator; streaming the whole string would
    // leave a NUL stuck to the last name.
    std::istringstream words(text.c_str());
    std::vector<std::string> list;
    for (std::string word; words >> word;) list.push_back(word);
    return list;
}

// The static is initialised on the first call only, so repeated calls take one reference, and it
// is never closed. A failed dlopen is ignored here.
void KeepDriverLoaded() {
    // Mesa's driver, loaded by Vulkan's loader for each instance, is
    // unloaded with the last one, orphaning blocks its globals still point
    // to, which LeakSanitizer (the linux-asan preset) would report as this
    // process's leaks. A reference of the test's own keeps it loaded.
    static void* driver = dlopen(kSoftwareDriver, RTLD_NOW | RTLD_LOCAL);
    (void)driver;
}

}  // namespace

// Checks in order for the loader, the layer and the driver's manifest, and names the first one
// absent together with its package. It needs no VulkanDevice, so a test can skip or fail before
// anything is created.
std::string VulkanDevice::Missing() {
    KeepDriverLoaded();
    uint32_t count = 0;
    if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS) return "Vulkan's loader (libvulkan1)";
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    bool found = false;
    for (const VkLayerProperties& layer : layers) found = found || std::strcmp(layer.layerName, kValidationLayer) == 0;
    if (!found) return "Vulkan's validation layer (vulkan-validationlayers)";
    // This shows only that the manifest can be read; the driver itself is first exercised when an
    // instance and device are made.
    FILE* icd = std::fopen(kSoftwareVulkan, "r");
    if (icd == nullptr) return "Mesa's software Vulkan (mesa-vulkan-drivers)";
    std::fclose(icd);
    return "";
}

// A static function because Vulkan calls it through a plain pointer; `self` is the pUserData that
// MessengerInfo set. Warnings are delivered too, but only errors are kept. The text is copied into
// a string, since the callback data lasts only for the call.
VKAPI_ATTR VkBool32 VKAPI_CALL VulkanDevice::OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                       VkDebugUtilsMessageTypeFlagsEXT,
                                                       const VkDebugUtilsMessengerCallbackDataEXT* data, void* self) {
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
        static_cast<VulkanDevice*>(self)->errors_.push_back(data->pMessage ? data->pMessage : "(no text)");
    // VK_FALSE lets the Vulkan call that raised the message carry on, so a test sees the call's
    // normal behaviour as well as the error.
    return VK_FALSE;
}

// Create uses the result twice: chained to the instance's create info and for the lasting
// messenger. It carries `this`, so the object must stay at one address while the instance lives,
// which the deleted copy operations help to ensure.
VkDebugUtilsMessengerCreateInfoEXT VulkanDevice::MessengerInfo() {
    VkDebugUtilsMessengerCreateInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    info.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    info.pfnUserCallback = &OnMessage;
    info.pUserData = this;
    return info;
}

// Reads physical_, so it must run after the runtime has chosen the physical device. The first
// family with the graphics bit wins: with family 0 for transfer only and family 1 for graphics and
// compute, the answer is 1.
uint32_t VulkanDevice::GraphicsFamily() {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &count, families.data());
    for (uint32_t i = 0; i < count; ++i)
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) return i;
    return 0;
}

// The runtime makes both the instance and the device here, from the application's create infos, so
// it can add what it needs without the caller merging extension lists. Each step uses the handle
// from the one before: instance, physical device, queue family, device.
std::string VulkanDevice::CreateWithEnable2(XrApp& app, VkInstanceCreateInfo& instanceInfo,
                                            VkDeviceCreateInfo& deviceInfo) {
    auto requirements = XrFunction<PFN_xrGetVulkanGraphicsRequirements2KHR>(app, "xrGetVulkanGraphicsRequirements2KHR");
    auto createInstance = XrFunction<PFN_xrCreateVulkanInstanceKHR>(app, "xrCreateVulkanInstanceKHR");
    auto getDevice = XrFunction<PFN_xrGetVulkanGraphicsDevice2KHR>(app, "xrGetVulkanGraphicsDevice2KHR");
    auto createDevice = XrFunction<PFN_xrCreateVulkanDeviceKHR>(app, "xrCreateVulkanDeviceKHR");
    if (!requirements || !createInstance || !getDevice || !createDevice) return "XR_KHR_vulkan_enable2's functions";
    XrGraphicsRequirementsVulkan2KHR needs{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN2_KHR};
    // OpenXR demands this call before a session is created with the binding, so it is made even
    // though the version range it returns isn't read.
    if (requirements(app.instance, app.system, &needs) != XR_SUCCESS) return "xrGetVulkanGraphicsRequirements2KHR";
    XrVulkanInstanceCreateInfoKHR xi{XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR};
    xi.systemId = app.system;
    xi.pfnGetInstanceProcAddr = &vkGetInstanceProcAddr;
    xi.vulkanCreateInfo = &instanceInfo;
    // Two results come back: the XrResult for the runtime's part and this one for Vulkan's.
    // Starting from an error means a value the runtime never wrote can't pass for success.
    VkResult vr = VK_ERROR_UNKNOWN;
    if (createInstance(app.instance, &xi, &instance_, &vr) != XR_SUCCESS || vr != VK_SUCCESS)
        return "xrCreateVulkanInstanceKHR";
    XrVulkanGraphicsDeviceGetInfoKHR gi{XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR};
    gi.systemId = app.system;
    gi.vulkanInstance = instance_;
    if (getDevice(app.instance, &gi, &physical_) != XR_SUCCESS) return "xrGetVulkanGraphicsDevice2KHR";
    family_ = GraphicsFamily();
    // The family is known only now, after the physical device. Casting const away is legal because
    // the pointer leads to Create's own non-const queueInfo.
    const_cast<VkDeviceQueueCreateInfo*>(deviceInfo.pQueueCreateInfos)->queueFamilyIndex = family_;
    XrVulkanDeviceCreateInfoKHR xd{XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR};
    xd.systemId = app.system;
    xd.pfnGetInstanceProcAddr = &vkGetInstanceProcAddr;
    xd.vulkanPhysicalDevice = physical_;
    xd.vulkanCreateInfo = &deviceInfo;
    if (createDevice(app.instance, &xd, &device_, &vr) != XR_SUCCESS || vr != VK_SUCCESS)
        return "xrCreateVulkanDeviceKHR";
    return "";
}

std::string VulkanDevice::CreateWithEnable(XrApp& app, VkInstanceCreateInfo& instanceInfo,
                                           VkDeviceCreateInfo& deviceInfo) {
    auto requirements = XrFunction<PFN_xrGetVulkanGraphicsRequirementsKHR>(app, "xrGetVulkanGraphicsRequirementsKHR");
    auto instanceExtensions = XrFunction<PFN_xrGetVulkanInstanceExtensionsKHR>(app, "xrGetVulkanInstanceExtensionsKHR");
    auto deviceExtensions = XrFunction<PFN_xrGetVulkanDeviceExtensionsKHR>(app, "xrGetVulkanDeviceExtensionsKHR");
    auto getDevice = XrFunction<PFN_xrGetVulkanGraphicsDeviceKHR>(app, "xrGetVulkanGraphicsDeviceKHR");
    // The two extension-list functions aren't tested here because ExtensionList treats a null
    // pointer as a failure and sets `why`.
    if (!requirements || !getDevice) return "XR_KHR_vulkan_enable's functions";
    XrGraphicsRequirementsVulkanKHR needs{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR};
    if (requirements(app.instance, app.system, &needs) != XR_SUCCESS) return "xrGetVulkanGraphicsRequirementsKHR";
    std::string why;
    std::vector<std::string> wanted = ExtensionList(instanceExtensions, app, why);
    if (!why.empty()) return "xrGetVulkanInstanceExtensionsKHR: " + why;
    // Starts from the extensions Create asked for, so debug utils stays enabled, and appends the
    // runtime's. The entries point into `wanted`, which must stay alive and unchanged until
    // vkCreateInstance returns; instanceInfo's pointer to this local array is not to be used after
    // this method.
    std::vector<const char*> names(instanceInfo.ppEnabledExtensionNames,
                                   instanceInfo.ppEnabledExtensionNames + instanceInfo.enabledExtensionCount);
    for (const std::string& name : wanted) names.push_back(name.c_str());
    instanceInfo.enabledExtensionCount = static_cast<uint32_t>(names.size());
    instanceInfo.ppEnabledExtensionNames = names.data();
    if (vkCreateInstance(&instanceInfo, nullptr, &instance_) != VK_SUCCESS) return "vkCreateInstance";
    if (getDevice(app.instance, app.system, instance_, &physical_) != XR_SUCCESS) return "xrGetVulkanGraphicsDeviceKHR";
    family_ = GraphicsFamily();
    const_cast<VkDeviceQueueCreateInfo*>(deviceInfo.pQueueCreateInfos)->queueFamilyIndex = family_;
    std::vector<std::string> deviceWanted = ExtensionList(deviceExtensions, app, why);
    if (!why.empty()) return "xrGetVulkanDeviceExtensionsKHR: " + why;
    std::vector<const char*> deviceNames;
    for (const std::string& name : deviceWanted) deviceNames.push_back(name.c_str());
    deviceInfo.enabledExtensionCount = static_cast<uint32_t>(deviceNames.size());
    deviceInfo.ppEnabledExtensionNames = deviceNames.data();
    if (vkCreateDevice(physical_, &deviceInfo, nullptr, &device_) != VK_SUCCESS) return "vkCreateDevice";
    return "";
}

// On failure, the handles made so far stay in the members, and Destroy releases them.
std::string VulkanDevice::Create(XrApp& app, const std::string& extension) {
    VkApplicationInfo appInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    appInfo.pApplicationName = "korrin openxr test";
    appInfo.apiVersion = VK_API_VERSION_1_0;
    const char* layers[] = {kValidationLayer};
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    // Messages of vkCreateInstance itself come to the same callback.
    VkDebugUtilsMessengerCreateInfoEXT messengerInfo = MessengerInfo();
    VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instanceInfo.pNext = &messengerInfo;
    instanceInfo.pApplicationInfo = &appInfo;
    instanceInfo.enabledLayerCount = 1;
    instanceInfo.ppEnabledLayerNames = layers;
    instanceInfo.enabledExtensionCount = 1;
    instanceInfo.ppEnabledExtensionNames = extensions;
    // The create infos hold pointers to these locals, so they must outlive the call to either
    // helper. The queue family is left at 0 until the helper fills it in.
    float priority = 1;
    VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    // Any name other than the enable2 extension takes the older path.
    std::string failed = extension == XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME
                             ? CreateWithEnable2(app, instanceInfo, deviceInfo)
                             : CreateWithEnable(app, instanceInfo, deviceInfo);
    if (!failed.empty()) return failed;
    // The function belongs to an extension, so it is looked up through the instance. The create
    // info chained to the instance covers only the instance's own creation and destruction; this
    // messenger reports what happens in between.
    auto createMessenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance_, "vkCreateDebugUtilsMessengerEXT"));
    if (createMessenger == nullptr || createMessenger(instance_, &messengerInfo, nullptr, &messenger_) != VK_SUCCESS)
        return "vkCreateDebugUtilsMessengerEXT";
    vkGetDeviceQueue(device_, family_, 0, &queue_);
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = family_;
    if (vkCreateCommandPool(device_, &poolInfo, nullptr, &pool_) != VK_SUCCESS) return "vkCreateCommandPool";
    return "";
}

XrGraphicsBindingVulkanKHR VulkanDevice::Binding() const {
    XrGraphicsBindingVulkanKHR binding{XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR};
    binding.instance = instance_;
    binding.physicalDevice = physical_;
    binding.device = device_;
    binding.queueFamilyIndex = family_;
    // Index 0 is the single queue Create requested, the same one UseInLayout submits to.
    binding.queueIndex = 0;
    return binding;
}

void VulkanDevice::UseInLayout(VkImage image, VkImageLayout layout, VkImageAspectFlags aspect, uint32_t mips,
                               uint32_t layers, const std::vector<VkClearColorValue>& clear) {
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pool_;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer commands;
    if (vkAllocateCommandBuffers(device_, &ai, &commands) != VK_SUCCESS) return;
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(commands, &bi);
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.oldLayout = layout;
    // Without clear colours both layouts are equal, so the barrier changes nothing and serves as
    // the layout check. With them, the image moves to the layout the clear commands below name.
    barrier.newLayout = clear.empty() ? layout : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {aspect, 0, mips, 0, layers};
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &barrier);
    if (!clear.empty()) {
        // One clear per layer, covering all its mips, since a clear command takes one colour. With
        // blue and red for two layers, layer 0 turns blue (0 % 2) and layer 1 red (1 % 2).
        for (uint32_t layer = 0; layer < layers; ++layer) {
            VkImageSubresourceRange range{aspect, 0, mips, layer, 1};
            vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear[layer % clear.size()], 1,
                                 &range);
        }
        // Swapping the two layouts turns the same barrier into the way back, so the image ends in
        // the layout its caller passed.
        std::swap(barrier.oldLayout, barrier.newLayout);
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &barrier);
    }
    vkEndCommandBuffer(commands);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &commands;
    vkQueueSubmit(queue_, 1, &si, VK_NULL_HANDLE);
    // A command buffer may not be freed while it is pending, and waiting also means validation
    // errors from the submission are there when the caller takes them.
    vkQueueWaitIdle(queue_);
    vkFreeCommandBuffers(device_, pool_, 1, &commands);
}

std::vector<std::string> VulkanDevice::TakeErrors() {
    std::vector<std::string> taken;
    // The swap leaves errors_ empty, so each message is handed out once.
    taken.swap(errors_);
    return taken;
}

// The device goes before the messenger, so that errors of vkDestroyDevice, such as objects left
// undestroyed, are still recorded. The instance goes last because the messenger's destroy function
// is looked up through it. Each handle is tested, so this also works after a Create that stopped
// midway.
void VulkanDevice::Destroy() {
    if (device_ != VK_NULL_HANDLE) {
        vkDeviceWaitIdle(device_);
        if (pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_, pool_, nullptr);
        vkDestroyDevice(device_, nullptr);
    }
    if (messenger_ != VK_NULL_HANDLE) {
        auto destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance_, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroyMessenger != nullptr) destroyMessenger(instance_, messenger_, nullptr);
    }
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
    // Cleared handles make a second call do nothing, which matters because the destructor calls
    // Destroy again after a test has done so.
    pool_ = VK_NULL_HANDLE;
    device_ = VK_NULL_HANDLE;
    messenger_ = VK_NULL_HANDLE;
    instance_ = VK_NULL_HANDLE;
}

}  // namespace krntest
