// Rendering sessions with Vulkan (XR_KHR_vulkan_enable2): the application's
// instance and device are made through the runtime, swapchain images live in
// the application's device, and the left eye's image is read back about once
// a second when KORRIN_OPENXR_FRAME_PNG names a file to write it to. Nothing
// is shown: the wire to the device carries no frames.
#include <vulkan/vulkan.h>
#define XR_USE_GRAPHICS_API_VULKAN
#include "graphics.h"

#include <openxr/openxr_platform.h>

#include "platform/host_os.h"
#include "png.h"

#include <cstring>

namespace krnxr {
namespace {

// The application's vkGetInstanceProcAddr and the instance it made through
// xrCreateVulkanInstanceKHR; Vulkan's own loader when it made none here.
PFN_vkGetInstanceProcAddr g_getInstanceProcAddr = nullptr;
VkInstance g_vkInstance = VK_NULL_HANDLE;

PFN_vkGetInstanceProcAddr InstanceProcAddr() {
    return g_getInstanceProcAddr ? g_getInstanceProcAddr : &vkGetInstanceProcAddr;
}

template <typename F>
F InstanceFunction(VkInstance instance, const char* name) {
    return reinterpret_cast<F>(InstanceProcAddr()(instance, name));
}

const std::vector<int64_t> kFormats = {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM,
                                       VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_D32_SFLOAT};

bool IsColor(int64_t format) { return format != VK_FORMAT_D32_SFLOAT; }
bool IsBgra(int64_t format) { return format == VK_FORMAT_B8G8R8A8_SRGB || format == VK_FORMAT_B8G8R8A8_UNORM; }

// The device functions the runtime calls.
struct Device {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queueFamily = 0;
    VkPhysicalDeviceMemoryProperties memory{};
    // A list of names, laid out by hand: the formatter would indent it as code.
    // clang-format off
#define KRNXR_VK_DEVICE_FUNCTIONS(_)                                                                              \
    _(vkCreateImage) _(vkDestroyImage) _(vkGetImageMemoryRequirements) _(vkAllocateMemory) _(vkFreeMemory)      \
    _(vkBindImageMemory) _(vkCreateBuffer) _(vkDestroyBuffer) _(vkGetBufferMemoryRequirements)                  \
    _(vkBindBufferMemory) _(vkMapMemory) _(vkUnmapMemory) _(vkCreateCommandPool) _(vkDestroyCommandPool)        \
    _(vkAllocateCommandBuffers) _(vkBeginCommandBuffer) _(vkEndCommandBuffer) _(vkCmdPipelineBarrier)           \
    _(vkCmdCopyImageToBuffer) _(vkGetDeviceQueue) _(vkQueueSubmit) _(vkCreateFence) _(vkDestroyFence)           \
    _(vkWaitForFences) _(vkResetFences) _(vkResetCommandBuffer)
    // clang-format on
#define KRNXR_VK_MEMBER(n) PFN_##n n = nullptr;
    KRNXR_VK_DEVICE_FUNCTIONS(KRNXR_VK_MEMBER)
#undef KRNXR_VK_MEMBER

    bool Load() {
        auto getDeviceProcAddr = InstanceFunction<PFN_vkGetDeviceProcAddr>(instance, "vkGetDeviceProcAddr");
        auto memoryProperties =
            InstanceFunction<PFN_vkGetPhysicalDeviceMemoryProperties>(instance, "vkGetPhysicalDeviceMemoryProperties");
        if (getDeviceProcAddr == nullptr || memoryProperties == nullptr) return false;
        memoryProperties(physical, &memory);
        bool ok = true;
#define KRNXR_VK_LOAD(n) ok = ok && (n = reinterpret_cast<PFN_##n>(getDeviceProcAddr(device, #n))) != nullptr;
        KRNXR_VK_DEVICE_FUNCTIONS(KRNXR_VK_LOAD)
#undef KRNXR_VK_LOAD
        return ok;
    }

    // A memory type of `bits` with `flags`; UINT32_MAX for none.
    uint32_t MemoryType(uint32_t bits, VkMemoryPropertyFlags flags) const {
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
            if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & flags) == flags) return i;
        return UINT32_MAX;
    }
};

struct VulkanImages : SwapchainImages {
    std::shared_ptr<Device> device;
    int64_t format = 0;
    std::vector<VkImage> images;
    std::vector<VkDeviceMemory> memories;
    ~VulkanImages() override {
        for (VkImage image : images) device->vkDestroyImage(device->device, image, nullptr);
        for (VkDeviceMemory memory : memories) device->vkFreeMemory(device->device, memory, nullptr);
    }
};

class VulkanSession : public GraphicsSession {
public:
    explicit VulkanSession(std::shared_ptr<Device> device) : device_(std::move(device)) {
        framePath_ = os::Environment("KORRIN_OPENXR_FRAME_PNG");
    }

    ~VulkanSession() override {
        Device& d = *device_;
        if (fence_) d.vkDestroyFence(d.device, fence_, nullptr);
        if (pool_) d.vkDestroyCommandPool(d.device, pool_, nullptr);
        FreeBuffer();
    }

    std::vector<int64_t> Formats() const override { return kFormats; }

    XrResult CreateImages(const XrSwapchainCreateInfo& info, uint32_t count,
                          std::unique_ptr<SwapchainImages>& out) override {
        Device& d = *device_;
        auto made = std::make_unique<VulkanImages>();
        made->device = device_;
        made->format = info.format;
        VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = static_cast<VkFormat>(info.format);
        ci.extent = {info.width, info.height, 1};
        ci.mipLevels = info.mipCount;
        ci.arrayLayers = info.arraySize;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        ci.tiling = VK_IMAGE_TILING_OPTIMAL;
        ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        XrSwapchainUsageFlags u = info.usageFlags;
        if (u & XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT) ci.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        if (u & XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)
            ci.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
        if (u & XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT) ci.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
        if (u & XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT) ci.usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        if (u & XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT) ci.usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        if (u & XR_SWAPCHAIN_USAGE_SAMPLED_BIT) ci.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
        if (u & XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_KHR) ci.usage |= VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
        if (u & XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT) ci.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        bool color = IsColor(info.format);
        if (color != ((u & XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) == 0)) return XR_ERROR_FEATURE_UNSUPPORTED;
        // The left eye is copied out of a colour image.
        if (color) ci.usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        for (uint32_t i = 0; i < count; ++i) {
            VkImage image;
            if (d.vkCreateImage(d.device, &ci, nullptr, &image) != VK_SUCCESS) return XR_ERROR_RUNTIME_FAILURE;
            made->images.push_back(image);
            VkMemoryRequirements req;
            d.vkGetImageMemoryRequirements(d.device, image, &req);
            VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
            ai.allocationSize = req.size;
            ai.memoryTypeIndex = d.MemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
            if (ai.memoryTypeIndex == UINT32_MAX) ai.memoryTypeIndex = d.MemoryType(req.memoryTypeBits, 0);
            VkDeviceMemory memory;
            if (d.vkAllocateMemory(d.device, &ai, nullptr, &memory) != VK_SUCCESS) return XR_ERROR_RUNTIME_FAILURE;
            made->memories.push_back(memory);
            if (d.vkBindImageMemory(d.device, image, memory, 0) != VK_SUCCESS) return XR_ERROR_RUNTIME_FAILURE;
        }
        out = std::move(made);
        return XR_SUCCESS;
    }

    XrResult EnumerateImages(SwapchainImages& images, uint32_t capacity, uint32_t* countOutput,
                             XrSwapchainImageBaseHeader* out) override {
        auto& vi = static_cast<VulkanImages&>(images);
        if (countOutput == nullptr) return XR_ERROR_VALIDATION_FAILURE;
        *countOutput = static_cast<uint32_t>(vi.images.size());
        if (capacity == 0) return XR_SUCCESS;
        if (capacity < vi.images.size()) return XR_ERROR_SIZE_INSUFFICIENT;
        if (out == nullptr) return XR_ERROR_VALIDATION_FAILURE;
        auto* vk = reinterpret_cast<XrSwapchainImageVulkanKHR*>(out);
        for (size_t i = 0; i < vi.images.size(); ++i)
            if (vk[i].type != XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR) return XR_ERROR_VALIDATION_FAILURE;
        for (size_t i = 0; i < vi.images.size(); ++i) vk[i].image = vi.images[i];
        return XR_SUCCESS;
    }

    void OfferLeftEye(SwapchainImages& images, uint32_t index, const XrRect2Di& rect, uint32_t arrayIndex) override {
        auto& vi = static_cast<VulkanImages&>(images);
        if (framePath_.empty() || !IsColor(vi.format) || index >= vi.images.size()) return;
        XrTime now = os::Now();
        if (lastKept_ != 0 && now - lastKept_ < 1'000'000'000) return;
        lastKept_ = now;
        if (ReadBack(vi.images[index], vi.format, rect, arrayIndex)) WritePng(framePath_, width_, height_, pixels_);
    }

    void Finish() override {
        if (!framePath_.empty() && !pixels_.empty()) WritePng(framePath_, width_, height_, pixels_);
    }

private:
    void FreeBuffer() {
        Device& d = *device_;
        if (buffer_) d.vkDestroyBuffer(d.device, buffer_, nullptr);
        if (bufferMemory_) d.vkFreeMemory(d.device, bufferMemory_, nullptr);
        buffer_ = VK_NULL_HANDLE;
        bufferMemory_ = VK_NULL_HANDLE;
        bufferSize_ = 0;
    }

    bool Prepare(VkDeviceSize size) {
        Device& d = *device_;
        if (!pool_) {
            VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
            pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
            pi.queueFamilyIndex = d.queueFamily;
            if (d.vkCreateCommandPool(d.device, &pi, nullptr, &pool_) != VK_SUCCESS) return false;
            VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
            ai.commandPool = pool_;
            ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
            ai.commandBufferCount = 1;
            if (d.vkAllocateCommandBuffers(d.device, &ai, &commands_) != VK_SUCCESS) return false;
            VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
            if (d.vkCreateFence(d.device, &fi, nullptr, &fence_) != VK_SUCCESS) return false;
        }
        if (bufferSize_ == size) return true;
        FreeBuffer();
        VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.size = size;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        if (d.vkCreateBuffer(d.device, &bi, nullptr, &buffer_) != VK_SUCCESS) return false;
        VkMemoryRequirements req;
        d.vkGetBufferMemoryRequirements(d.device, buffer_, &req);
        VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = d.MemoryType(req.memoryTypeBits,
                                          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        if (ai.memoryTypeIndex == UINT32_MAX) return false;
        if (d.vkAllocateMemory(d.device, &ai, nullptr, &bufferMemory_) != VK_SUCCESS) return false;
        if (d.vkBindBufferMemory(d.device, buffer_, bufferMemory_, 0) != VK_SUCCESS) return false;
        bufferSize_ = size;
        return true;
    }

    // Copies the rectangle of a released colour image (in the colour
    // attachment layout, as OpenXR requires of a released image) and puts
    // it back in that layout. On the application's queue, inside
    // xrEndFrame, where the runtime may use it.
    bool ReadBack(VkImage image, int64_t format, const XrRect2Di& rect, uint32_t layer) {
        Device& d = *device_;
        uint32_t w = static_cast<uint32_t>(rect.extent.width), h = static_cast<uint32_t>(rect.extent.height);
        if (!Prepare(VkDeviceSize(w) * h * 4)) return false;
        d.vkResetCommandBuffer(commands_, 0);
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        d.vkBeginCommandBuffer(commands_, &bi);
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layer, 1};
        d.vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               0, 0, nullptr, 0, nullptr, 1, &barrier);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
        copy.imageOffset = {rect.offset.x, rect.offset.y, 0};
        copy.imageExtent = {w, h, 1};
        d.vkCmdCopyImageToBuffer(commands_, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer_, 1, &copy);
        std::swap(barrier.oldLayout, barrier.newLayout);
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        barrier.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT;
        d.vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                               0, 0, nullptr, 0, nullptr, 1, &barrier);
        d.vkEndCommandBuffer(commands_);
        VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        si.commandBufferCount = 1;
        si.pCommandBuffers = &commands_;
        d.vkResetFences(d.device, 1, &fence_);
        if (d.vkQueueSubmit(d.queue, 1, &si, fence_) != VK_SUCCESS) return false;
        if (d.vkWaitForFences(d.device, 1, &fence_, VK_TRUE, 5'000'000'000ull) != VK_SUCCESS) return false;
        void* mapped = nullptr;
        if (d.vkMapMemory(d.device, bufferMemory_, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) return false;
        pixels_.assign(static_cast<uint8_t*>(mapped), static_cast<uint8_t*>(mapped) + size_t(w) * h * 4);
        d.vkUnmapMemory(d.device, bufferMemory_);
        for (size_t i = 0; i < pixels_.size(); i += 4) {
            if (IsBgra(format)) std::swap(pixels_[i], pixels_[i + 2]);
            pixels_[i + 3] = 255;  // a frame is shown opaque
        }
        width_ = w;
        height_ = h;
        return true;
    }

    std::shared_ptr<Device> device_;
    std::string framePath_;
    XrTime lastKept_ = 0;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer commands_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    VkDeviceMemory bufferMemory_ = VK_NULL_HANDLE;
    VkDeviceSize bufferSize_ = 0;
    std::vector<uint8_t> pixels_;
    uint32_t width_ = 0, height_ = 0;
};

// ---- the extension's functions

XrResult CheckVulkanInstance(XrInstance instance, XrSystemId systemId, Instance** out) {
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (!Enabled(*inst, XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME)) return XR_ERROR_FUNCTION_UNSUPPORTED;
    if (XrResult r = CheckSystem(*inst, systemId); r != XR_SUCCESS) return r;
    *out = inst;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetVulkanGraphicsRequirements2(XrInstance instance, XrSystemId systemId,
                                                              XrGraphicsRequirementsVulkanKHR* requirements) {
    Guard guard;
    Instance* inst;
    if (XrResult r = CheckVulkanInstance(instance, systemId, &inst); r != XR_SUCCESS) return r;
    if (requirements == nullptr || requirements->type != XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN2_KHR)
        return XR_ERROR_VALIDATION_FAILURE;
    requirements->minApiVersionSupported = XR_MAKE_VERSION(1, 0, 0);
    requirements->maxApiVersionSupported = XR_MAKE_VERSION(1, 3, 0);
    inst->graphicsRequirementsQueried.push_back(XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME);
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL CreateVulkanInstance(XrInstance instance, const XrVulkanInstanceCreateInfoKHR* info,
                                                    VkInstance* vulkanInstance, VkResult* vulkanResult) {
    Guard guard;
    if (info == nullptr || vulkanInstance == nullptr || vulkanResult == nullptr ||
        info->type != XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR || info->pfnGetInstanceProcAddr == nullptr ||
        info->vulkanCreateInfo == nullptr) {
        if (CheckInstance(instance) == nullptr) return XR_ERROR_HANDLE_INVALID;
        return XR_ERROR_VALIDATION_FAILURE;
    }
    Instance* inst;
    if (XrResult r = CheckVulkanInstance(instance, info->systemId, &inst); r != XR_SUCCESS) return r;
    if (info->createFlags != 0) return XR_ERROR_VALIDATION_FAILURE;
    auto create =
        reinterpret_cast<PFN_vkCreateInstance>(info->pfnGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
    if (create == nullptr) return XR_ERROR_RUNTIME_FAILURE;
    // Nothing to add: the runtime needs no instance extension.
    *vulkanResult = create(info->vulkanCreateInfo, info->vulkanAllocator, vulkanInstance);
    if (*vulkanResult == VK_SUCCESS) {
        g_getInstanceProcAddr = info->pfnGetInstanceProcAddr;
        g_vkInstance = *vulkanInstance;
    }
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetVulkanGraphicsDevice2(XrInstance instance,
                                                        const XrVulkanGraphicsDeviceGetInfoKHR* info,
                                                        VkPhysicalDevice* physicalDevice) {
    Guard guard;
    if (info == nullptr || physicalDevice == nullptr || info->type != XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR ||
        info->vulkanInstance == VK_NULL_HANDLE) {
        if (CheckInstance(instance) == nullptr) return XR_ERROR_HANDLE_INVALID;
        return XR_ERROR_VALIDATION_FAILURE;
    }
    Instance* inst;
    if (XrResult r = CheckVulkanInstance(instance, info->systemId, &inst); r != XR_SUCCESS) return r;
    auto enumerate =
        InstanceFunction<PFN_vkEnumeratePhysicalDevices>(info->vulkanInstance, "vkEnumeratePhysicalDevices");
    if (enumerate == nullptr) return XR_ERROR_RUNTIME_FAILURE;
    uint32_t count = 0;
    enumerate(info->vulkanInstance, &count, nullptr);
    if (count == 0) return XR_ERROR_RUNTIME_FAILURE;
    std::vector<VkPhysicalDevice> devices(count);
    enumerate(info->vulkanInstance, &count, devices.data());
    // The device shows nothing, so any device will do: the first.
    *physicalDevice = devices[0];
    g_vkInstance = info->vulkanInstance;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL CreateVulkanDevice(XrInstance instance, const XrVulkanDeviceCreateInfoKHR* info,
                                                  VkDevice* vulkanDevice, VkResult* vulkanResult) {
    Guard guard;
    if (info == nullptr || vulkanDevice == nullptr || vulkanResult == nullptr ||
        info->type != XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR || info->pfnGetInstanceProcAddr == nullptr ||
        info->vulkanCreateInfo == nullptr || info->vulkanPhysicalDevice == VK_NULL_HANDLE) {
        if (CheckInstance(instance) == nullptr) return XR_ERROR_HANDLE_INVALID;
        return XR_ERROR_VALIDATION_FAILURE;
    }
    Instance* inst;
    if (XrResult r = CheckVulkanInstance(instance, info->systemId, &inst); r != XR_SUCCESS) return r;
    if (info->createFlags != 0) return XR_ERROR_VALIDATION_FAILURE;
    auto create = reinterpret_cast<PFN_vkCreateDevice>(info->pfnGetInstanceProcAddr(g_vkInstance, "vkCreateDevice"));
    if (create == nullptr) return XR_ERROR_RUNTIME_FAILURE;
    *vulkanResult = create(info->vulkanPhysicalDevice, info->vulkanCreateInfo, info->vulkanAllocator, vulkanDevice);
    return XR_SUCCESS;
}

PFN_xrVoidFunction Vulkan2Function(const char* name) {
    if (std::strcmp(name, "xrGetVulkanGraphicsRequirements2KHR") == 0)
        return reinterpret_cast<PFN_xrVoidFunction>(&GetVulkanGraphicsRequirements2);
    if (std::strcmp(name, "xrCreateVulkanInstanceKHR") == 0)
        return reinterpret_cast<PFN_xrVoidFunction>(&CreateVulkanInstance);
    if (std::strcmp(name, "xrGetVulkanGraphicsDevice2KHR") == 0)
        return reinterpret_cast<PFN_xrVoidFunction>(&GetVulkanGraphicsDevice2);
    if (std::strcmp(name, "xrCreateVulkanDeviceKHR") == 0)
        return reinterpret_cast<PFN_xrVoidFunction>(&CreateVulkanDevice);
    return nullptr;
}

bool RequirementsQueried(const Instance& instance, const char* extension) {
    for (const std::string& name : instance.graphicsRequirementsQueried)
        if (name == extension) return true;
    return false;
}

XrResult CreateVulkanSession(Instance& instance, const XrBaseInStructure& in,
                             std::unique_ptr<GraphicsSession>& session) {
    KRNXR_ASSERT_LOCKED();
    const auto& binding = reinterpret_cast<const XrGraphicsBindingVulkanKHR&>(in);
    if (!RequirementsQueried(instance, XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME))
        return XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING;
    if (binding.instance == VK_NULL_HANDLE || binding.physicalDevice == VK_NULL_HANDLE ||
        binding.device == VK_NULL_HANDLE)
        return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    auto device = std::make_shared<Device>();
    device->instance = binding.instance;
    device->physical = binding.physicalDevice;
    device->device = binding.device;
    device->queueFamily = binding.queueFamilyIndex;
    if (!device->Load()) return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    device->vkGetDeviceQueue(device->device, binding.queueFamilyIndex, binding.queueIndex, &device->queue);
    if (device->queue == VK_NULL_HANDLE) return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    session = std::make_unique<VulkanSession>(device);
    return XR_SUCCESS;
}

}  // namespace

extern const GraphicsApi kVulkan2Api = {XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME, XR_KHR_vulkan_enable2_SPEC_VERSION,
                                        &Vulkan2Function, XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR, &CreateVulkanSession};

}  // namespace krnxr
