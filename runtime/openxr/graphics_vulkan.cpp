// Rendering sessions with Vulkan (XR_KHR_vulkan_enable2, and the first
// binding, XR_KHR_vulkan_enable, which older engines use; both take the same
// session binding and share everything below): swapchain images live in the
// application's device, and the left eye's image is read back about once a
// second when KORRIN_OPENXR_FRAME_PNG names a file to write it to. Nothing is
// shown: the wire to the device carries no frames.
// Nothing of Vulkan is linked: its loader is loaded at run time.
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>
#define XR_USE_GRAPHICS_API_VULKAN
#include "graphics.h"

#include <openxr/openxr_platform.h>

#include "platform/host_os.h"
#include "png.h"

#include <cstring>
#include <string>

namespace krnxr {
namespace {

// The application's vkGetInstanceProcAddr and the instance it made through
// xrCreateVulkanInstanceKHR; Vulkan's own loader when it made none here.
PFN_vkGetInstanceProcAddr g_getInstanceProcAddr = nullptr;
// Remembered because the create info of CreateVulkanDevice carries no VkInstance, and looking up
// vkCreateDevice needs one. CreateVulkanInstance and GetVulkanGraphicsDevice2 both set it, the
// later call replacing the earlier value, and both do so under the runtime lock.
VkInstance g_vkInstance = VK_NULL_HANDLE;

// Vulkan's loader's, loaded at the first call; null when there is none.
PFN_vkGetInstanceProcAddr LoaderProcAddr() {
    static const PFN_vkGetInstanceProcAddr loaded = [] {
        std::string error;
        void* loader = os::OpenSystemLibrary(os::VulkanLoaderName(), error);
        return loader ? reinterpret_cast<PFN_vkGetInstanceProcAddr>(os::FindSymbol(loader, "vkGetInstanceProcAddr"))
                      : nullptr;
    }();
    return loaded;
}

// An instance function; null when Vulkan or the function is missing.
template <typename F>
F InstanceFunction(VkInstance instance, const char* name) {
    PFN_vkGetInstanceProcAddr get = g_getInstanceProcAddr ? g_getInstanceProcAddr : LoaderProcAddr();
    return get ? reinterpret_cast<F>(get(instance, name)) : nullptr;
}

// The formats offered, preferred first, of those the device can render to.
const VkFormat kFormats[] = {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_D32_SFLOAT};

// Whatever is not the one depth format counts as colour. That holds for the entries of kFormats; a
// second depth format added there has to be added here too.
bool IsColor(int64_t format) { return format != VK_FORMAT_D32_SFLOAT; }
bool IsBgra(int64_t format) { return format == VK_FORMAT_B8G8R8A8_SRGB || format == VK_FORMAT_B8G8R8A8_UNORM; }

// The layout the binding hands an acquired image over in and takes it back
// in: colour images as colour attachments, depth images as depth attachments.
VkImageLayout HandOverLayout(int64_t format) {
    return IsColor(format) ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                           : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
}
VkImageAspectFlags Aspect(int64_t format) {
    return IsColor(format) ? VK_IMAGE_ASPECT_COLOR_BIT : VK_IMAGE_ASPECT_DEPTH_BIT;
}

// Mip levels of a full chain down to 1x1.
uint32_t FullMipChain(uint32_t width, uint32_t height) {
    uint32_t levels = 1;
    for (uint32_t size = width > height ? width : height; size > 1; size /= 2) ++levels;
    return levels;
}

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
    _(vkWaitForFences) _(vkResetFences) _(vkResetCommandBuffer) _(vkGetFenceStatus)
    // clang-format on
#define KRNXR_VK_MEMBER(n) PFN_##n n = nullptr;
    KRNXR_VK_DEVICE_FUNCTIONS(KRNXR_VK_MEMBER)
#undef KRNXR_VK_MEMBER
    PFN_vkGetPhysicalDeviceImageFormatProperties vkGetPhysicalDeviceImageFormatProperties = nullptr;
    std::vector<int64_t> formats;
    // The kept frame's copy, submitted by xrEndFrame and collected later:
    // it may still read an image when its swapchain goes.
    VkFence readBack = VK_NULL_HANDLE;
    bool readBackPending = false;

    bool Load() {
        auto getDeviceProcAddr = InstanceFunction<PFN_vkGetDeviceProcAddr>(instance, "vkGetDeviceProcAddr");
        auto memoryProperties =
            InstanceFunction<PFN_vkGetPhysicalDeviceMemoryProperties>(instance, "vkGetPhysicalDeviceMemoryProperties");
        auto formatProperties =
            InstanceFunction<PFN_vkGetPhysicalDeviceFormatProperties>(instance, "vkGetPhysicalDeviceFormatProperties");
        vkGetPhysicalDeviceImageFormatProperties = InstanceFunction<PFN_vkGetPhysicalDeviceImageFormatProperties>(
            instance, "vkGetPhysicalDeviceImageFormatProperties");
        if (getDeviceProcAddr == nullptr || memoryProperties == nullptr || formatProperties == nullptr ||
            vkGetPhysicalDeviceImageFormatProperties == nullptr)
            return false;
        memoryProperties(physical, &memory);
        for (VkFormat format : kFormats) {
            VkFormatProperties p{};
            formatProperties(physical, format, &p);
            VkFormatFeatureFlags need = IsColor(format) ? VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT
                                                        : VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
            if ((p.optimalTilingFeatures & need) == need) formats.push_back(format);
        }
        bool ok = true;
#define KRNXR_VK_LOAD(n) ok = ok && (n = reinterpret_cast<PFN_##n>(getDeviceProcAddr(device, #n))) != nullptr;
        KRNXR_VK_DEVICE_FUNCTIONS(KRNXR_VK_LOAD)
#undef KRNXR_VK_LOAD
        return ok;
    }

    // A command pool on the application's queue family, one command buffer
    // of it and a fence for its submissions; false when any fails (the
    // caller destroys what was made).
    bool MakeCommands(VkCommandPoolCreateFlags flags, VkCommandPool& pool, VkCommandBuffer& commands,
                      VkFence& fence) const {
        VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pi.flags = flags;
        pi.queueFamilyIndex = queueFamily;
        if (vkCreateCommandPool(device, &pi, nullptr, &pool) != VK_SUCCESS) return false;
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        if (vkAllocateCommandBuffers(device, &ai, &commands) != VK_SUCCESS) return false;
        VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        return vkCreateFence(device, &fi, nullptr, &fence) == VK_SUCCESS;
    }

    // Bounded: a device that never ends the copy is lost anyway.
    VkResult WaitReadBack() const {
        return readBackPending ? vkWaitForFences(device, 1, &readBack, VK_TRUE, 5'000'000'000ull) : VK_SUCCESS;
    }

    // A memory type of `bits` with `flags`; UINT32_MAX for none.
    uint32_t MemoryType(uint32_t bits, VkMemoryPropertyFlags flags) const {
        // Bit i of `bits` stands for memory type i. With bits = 0b1010 types 1 and 3 are looked
        // at; if type 1 lacks one of the flags and type 3 has them all, the result is 3. With
        // flags = 0 the first type in `bits` wins.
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
    // Moves every image from UNDEFINED into the hand-over layout: recorded
    // with the images, submitted at their first acquire.
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer layOut = VK_NULL_HANDLE;
    VkFence laidOut = VK_NULL_HANDLE;
    bool submitted = false;
    ~VulkanImages() override {
        Device& d = *device;
        // The runtime's own commands are done with the images before they go.
        if (submitted) d.vkWaitForFences(d.device, 1, &laidOut, VK_TRUE, 5'000'000'000ull);
        d.WaitReadBack();
        if (laidOut) d.vkDestroyFence(d.device, laidOut, nullptr);
        if (pool) d.vkDestroyCommandPool(d.device, pool, nullptr);
        for (VkImage image : images) d.vkDestroyImage(d.device, image, nullptr);
        for (VkDeviceMemory memory : memories) d.vkFreeMemory(d.device, memory, nullptr);
    }

    bool RecordLayOut(uint32_t mipLevels, uint32_t arrayLayers) {
        Device& d = *device;
        if (!d.MakeCommands(0, pool, layOut, laidOut)) return false;
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        if (d.vkBeginCommandBuffer(layOut, &bi) != VK_SUCCESS) return false;
        std::vector<VkImageMemoryBarrier> barriers;
        for (VkImage image : images) {
            VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            // Whatever the application does first with an image comes after.
            b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            b.newLayout = HandOverLayout(format);
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = image;
            b.subresourceRange = {Aspect(format), 0, mipLevels, 0, arrayLayers};
            barriers.push_back(b);
        }
        d.vkCmdPipelineBarrier(layOut, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                               nullptr, 0, nullptr, static_cast<uint32_t>(barriers.size()), barriers.data());
        return d.vkEndCommandBuffer(layOut) == VK_SUCCESS;
    }
};

class VulkanSession : public GraphicsSession {
public:
    explicit VulkanSession(std::shared_ptr<Device> device) : device_(std::move(device)) {
        framePath_ = os::Environment("KORRIN_OPENXR_FRAME_PNG");
    }

    ~VulkanSession() override {
        Device& d = *device_;
        d.WaitReadBack();
        d.readBackPending = false;
        if (d.readBack) d.vkDestroyFence(d.device, d.readBack, nullptr);
        d.readBack = VK_NULL_HANDLE;
        if (pool_) d.vkDestroyCommandPool(d.device, pool_, nullptr);
        FreeBuffer();
    }

    std::vector<int64_t> Formats() const override { return device_->formats; }

    XrResult CreateImages(const XrSwapchainCreateInfo& info, uint32_t count,
                          std::unique_ptr<SwapchainImages>& out) override {
        KRNXR_ASSERT_LOCKED();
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
        // The image is handed over as an attachment, whatever the application
        // asked for, and a colour image's left eye may be copied out.
        ci.usage = IsColor(info.format) ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT
                                        : VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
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
        // What the device can't make is unsupported, never an invalid image
        // made anyway: sRGB formats, for one, have no storage use (unordered
        // access) on most devices, and a depth format is no colour attachment.
        VkImageFormatProperties limits{};
        VkResult supported = d.vkGetPhysicalDeviceImageFormatProperties(d.physical, ci.format, ci.imageType, ci.tiling,
                                                                        ci.usage, ci.flags, &limits);
        if (supported == VK_ERROR_FORMAT_NOT_SUPPORTED) return XR_ERROR_FEATURE_UNSUPPORTED;
        if (supported != VK_SUCCESS) return XR_ERROR_RUNTIME_FAILURE;
        if (ci.mipLevels > FullMipChain(info.width, info.height) || ci.mipLevels > limits.maxMipLevels ||
            ci.arrayLayers > limits.maxArrayLayers || info.width > limits.maxExtent.width ||
            info.height > limits.maxExtent.height || (limits.sampleCounts & ci.samples) == 0)
            return XR_ERROR_FEATURE_UNSUPPORTED;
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
        if (!made->RecordLayOut(ci.mipLevels, ci.arrayLayers)) return XR_ERROR_RUNTIME_FAILURE;
        out = std::move(made);
        return XR_SUCCESS;
    }

    // The first acquire of a swapchain lays all its images out: the binding
    // lets the runtime use the application's queue here, not when the
    // swapchain is made. The application's later submissions on that queue
    // come after it; nothing waits for it but the swapchain's destruction.
    XrResult Acquire(SwapchainImages& images, uint32_t) override {
        KRNXR_ASSERT_LOCKED();
        auto& vi = static_cast<VulkanImages&>(images);
        if (vi.submitted) return XR_SUCCESS;
        Device& d = *device_;
        VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        si.commandBufferCount = 1;
        si.pCommandBuffers = &vi.layOut;
        if (d.vkQueueSubmit(d.queue, 1, &si, vi.laidOut) != VK_SUCCESS) return XR_ERROR_RUNTIME_FAILURE;
        vi.submitted = true;
        return XR_SUCCESS;
    }

    XrResult EnumerateImages(SwapchainImages& images, uint32_t capacity, uint32_t* countOutput,
                             XrSwapchainImageBaseHeader* out) override {
        // The cast is unchecked: `images` must come from this class's CreateImages.
        auto& vi = static_cast<VulkanImages&>(images);
        if (countOutput == nullptr) return XR_ERROR_VALIDATION_FAILURE;
        *countOutput = static_cast<uint32_t>(vi.images.size());
        // Capacity 0 is the size query, and `out` may be null then. With three images, a capacity
        // of 2 fails but still reports the count of 3, so the caller can retry with enough room.
        if (capacity == 0) return XR_SUCCESS;
        if (capacity < vi.images.size()) return XR_ERROR_SIZE_INSUFFICIENT;
        if (out == nullptr) return XR_ERROR_VALIDATION_FAILURE;
        auto* vk = reinterpret_cast<XrSwapchainImageVulkanKHR*>(out);
        // Every element's type is checked before the first handle is written, so a refused call
        // leaves the array as it was.
        for (size_t i = 0; i < vi.images.size(); ++i)
            if (vk[i].type != XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR) return XR_ERROR_VALIDATION_FAILURE;
        for (size_t i = 0; i < vi.images.size(); ++i) vk[i].image = vi.images[i];
        return XR_SUCCESS;
    }

    void OfferLeftEye(SwapchainImages& images, uint32_t index, const XrRect2Di& rect, uint32_t arrayIndex) override {
        KRNXR_ASSERT_LOCKED();
        auto& vi = static_cast<VulkanImages&>(images);
        if (framePath_.empty() || !IsColor(vi.format) || index >= vi.images.size()) return;
        Collect(false);
        // A copy still running holds the next one back.
        if (device_->readBackPending) return;
        XrTime now = os::Now();
        if (lastKept_ != 0 && now - lastKept_ < 1'000'000'000) return;
        lastKept_ = now;
        ReadBack(vi.images[index], vi.format, rect, arrayIndex);
    }

    void Finish() override {
        KRNXR_ASSERT_LOCKED();
        Collect(true);
        if (!framePath_.empty() && !pixels_.empty()) WritePng(framePath_, width_, height_, pixels_);
    }

private:
    void FreeBuffer() {
        Device& d = *device_;
        if (buffer_) d.vkDestroyBuffer(d.device, buffer_, nullptr);
        if (bufferMemory_) d.vkFreeMemory(d.device, bufferMemory_, nullptr);
        // Cleared so that a second call, or the destructor after a failed Prepare, does not
        // destroy the same handles again.
        buffer_ = VK_NULL_HANDLE;
        bufferMemory_ = VK_NULL_HANDLE;
        bufferSize_ = 0;
    }

    bool Prepare(VkDeviceSize size) {
        Device& d = *device_;
        if (!pool_ && !d.MakeCommands(VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, pool_, commands_, d.readBack))
            return false;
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

    // Submits a copy of the rectangle of a released colour image (in the
    // colour attachment layout, as OpenXR requires of a released image),
    // which puts it back in that layout. On the application's queue, inside
    // xrEndFrame, where the runtime may use it; nothing waits for the copy
    // there (Collect takes its pixels), so that xrEndFrame never holds the
    // runtime's lock while the application's work on the queue runs.
    bool ReadBack(VkImage image, int64_t format, const XrRect2Di& rect, uint32_t layer) {
        Device& d = *device_;
        uint32_t w = static_cast<uint32_t>(rect.extent.width), h = static_cast<uint32_t>(rect.extent.height);
        if (!Prepare(VkDeviceSize(w) * h * 4)) return false;
        d.vkResetCommandBuffer(commands_, 0);
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        d.vkBeginCommandBuffer(commands_, &bi);
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        // The application may have written it any way it likes.
        barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layer, 1};
        d.vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                               nullptr, 0, nullptr, 1, &barrier);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
        copy.imageOffset = {rect.offset.x, rect.offset.y, 0};
        copy.imageExtent = {w, h, 1};
        d.vkCmdCopyImageToBuffer(commands_, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer_, 1, &copy);
        std::swap(barrier.oldLayout, barrier.newLayout);
        barrier.srcAccessMask = 0;
        barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        d.vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                               nullptr, 0, nullptr, 1, &barrier);
        d.vkEndCommandBuffer(commands_);
        VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        si.commandBufferCount = 1;
        si.pCommandBuffers = &commands_;
        d.vkResetFences(d.device, 1, &d.readBack);
        if (d.vkQueueSubmit(d.queue, 1, &si, d.readBack) != VK_SUCCESS) return false;
        d.readBackPending = true;
        copyWidth_ = w;
        copyHeight_ = h;
        copyBgra_ = IsBgra(format);
        return true;
    }

    // The submitted copy's pixels, once it has ended (`wait`: waiting for it),
    // written to the file.
    void Collect(bool wait) {
        Device& d = *device_;
        if (!d.readBackPending) return;
        VkResult done = wait ? d.WaitReadBack() : d.vkGetFenceStatus(d.device, d.readBack);
        if (done == VK_NOT_READY) return;
        d.readBackPending = false;
        void* mapped = nullptr;
        if (done != VK_SUCCESS || d.vkMapMemory(d.device, bufferMemory_, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS)
            return;
        size_t size = size_t(copyWidth_) * copyHeight_ * 4;
        pixels_.assign(static_cast<uint8_t*>(mapped), static_cast<uint8_t*>(mapped) + size);
        d.vkUnmapMemory(d.device, bufferMemory_);
        for (size_t i = 0; i < pixels_.size(); i += 4) {
            if (copyBgra_) std::swap(pixels_[i], pixels_[i + 2]);
            pixels_[i + 3] = 255;  // a frame is shown opaque
        }
        width_ = copyWidth_;
        height_ = copyHeight_;
        WritePng(framePath_, width_, height_, pixels_);
    }

    std::shared_ptr<Device> device_;
    std::string framePath_;
    XrTime lastKept_ = 0;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer commands_ = VK_NULL_HANDLE;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    VkDeviceMemory bufferMemory_ = VK_NULL_HANDLE;
    VkDeviceSize bufferSize_ = 0;
    uint32_t copyWidth_ = 0, copyHeight_ = 0;
    bool copyBgra_ = false;
    // The last frame copied, as RGBA rows without padding; width_ and height_ belong to it. A copy
    // that fails before the buffer is mapped leaves all three as they were, so Finish can still
    // write the earlier frame.
    std::vector<uint8_t> pixels_;
    uint32_t width_ = 0, height_ = 0;
};

// ---- the extensions' functions

XrResult CheckVulkanInstance(XrInstance instance, XrSystemId systemId, const char* extension, Instance** out) {
    KRNXR_ASSERT_LOCKED();
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (!Enabled(*inst, extension)) return XR_ERROR_FUNCTION_UNSUPPORTED;
    if (XrResult r = CheckSystem(*inst, systemId); r != XR_SUCCESS) return r;
    *out = inst;
    return XR_SUCCESS;
}

// Both extensions' requirements: one structure type (the second's is an
// alias of the first's), remembered per extension. Caller holds the lock.
XrResult GraphicsRequirements(XrInstance instance, XrSystemId systemId, const char* extension,
                              XrGraphicsRequirementsVulkanKHR* requirements) {
    KRNXR_ASSERT_LOCKED();
    Instance* inst;
    if (XrResult r = CheckVulkanInstance(instance, systemId, extension, &inst); r != XR_SUCCESS) return r;
    if (requirements == nullptr || requirements->type != XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR)
        return XR_ERROR_VALIDATION_FAILURE;
    requirements->minApiVersionSupported = XR_MAKE_VERSION(1, 0, 0);
    requirements->maxApiVersionSupported = XR_MAKE_VERSION(1, 3, 0);
    inst->graphicsRequirementsQueried.push_back(extension);
    return XR_SUCCESS;
}

// The device the application is to render with, of those `vulkanInstance`
// has. Caller holds the lock.
XrResult GraphicsDevice(VkInstance vulkanInstance, VkPhysicalDevice* physicalDevice) {
    KRNXR_ASSERT_LOCKED();
    auto enumerate = InstanceFunction<PFN_vkEnumeratePhysicalDevices>(vulkanInstance, "vkEnumeratePhysicalDevices");
    if (enumerate == nullptr) return XR_ERROR_RUNTIME_FAILURE;
    uint32_t count = 0;
    enumerate(vulkanInstance, &count, nullptr);
    if (count == 0) return XR_ERROR_RUNTIME_FAILURE;
    std::vector<VkPhysicalDevice> devices(count);
    enumerate(vulkanInstance, &count, devices.data());
    // The device shows nothing, so any device will do: the first.
    *physicalDevice = devices[0];
    g_vkInstance = vulkanInstance;
    return XR_SUCCESS;
}

// XR_KHR_vulkan_enable: the application makes its instance and device
// itself, with the extensions the runtime names: none.

XRAPI_ATTR XrResult XRAPI_CALL GetVulkanGraphicsRequirements(XrInstance instance, XrSystemId systemId,
                                                             XrGraphicsRequirementsVulkanKHR* requirements) {
    Guard guard;
    return GraphicsRequirements(instance, systemId, XR_KHR_VULKAN_ENABLE_EXTENSION_NAME, requirements);
}

// The instance or device extensions the runtime needs, space-separated.
XrResult NeededExtensions(XrInstance instance, XrSystemId systemId, uint32_t capacity, uint32_t* countOutput,
                          char* buffer) {
    Guard guard;
    Instance* inst;
    if (XrResult r = CheckVulkanInstance(instance, systemId, XR_KHR_VULKAN_ENABLE_EXTENSION_NAME, &inst);
        r != XR_SUCCESS)
        return r;
    return FillString(capacity, countOutput, buffer, "");
}

XRAPI_ATTR XrResult XRAPI_CALL GetVulkanInstanceExtensions(XrInstance instance, XrSystemId systemId, uint32_t capacity,
                                                           uint32_t* countOutput, char* buffer) {
    return NeededExtensions(instance, systemId, capacity, countOutput, buffer);
}

XRAPI_ATTR XrResult XRAPI_CALL GetVulkanDeviceExtensions(XrInstance instance, XrSystemId systemId, uint32_t capacity,
                                                         uint32_t* countOutput, char* buffer) {
    return NeededExtensions(instance, systemId, capacity, countOutput, buffer);
}

XRAPI_ATTR XrResult XRAPI_CALL GetVulkanGraphicsDevice(XrInstance instance, XrSystemId systemId,
                                                       VkInstance vulkanInstance, VkPhysicalDevice* physicalDevice) {
    Guard guard;
    Instance* inst;
    if (XrResult r = CheckVulkanInstance(instance, systemId, XR_KHR_VULKAN_ENABLE_EXTENSION_NAME, &inst);
        r != XR_SUCCESS)
        return r;
    if (vulkanInstance == VK_NULL_HANDLE || physicalDevice == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    return GraphicsDevice(vulkanInstance, physicalDevice);
}

// XR_KHR_vulkan_enable2: the application's instance and device are made
// through the runtime.

XRAPI_ATTR XrResult XRAPI_CALL GetVulkanGraphicsRequirements2(XrInstance instance, XrSystemId systemId,
                                                              XrGraphicsRequirementsVulkanKHR* requirements) {
    Guard guard;
    return GraphicsRequirements(instance, systemId, XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME, requirements);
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
    if (XrResult r = CheckVulkanInstance(instance, info->systemId, XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME, &inst);
        r != XR_SUCCESS)
        return r;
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
    if (XrResult r = CheckVulkanInstance(instance, info->systemId, XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME, &inst);
        r != XR_SUCCESS)
        return r;
    return GraphicsDevice(info->vulkanInstance, physicalDevice);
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
    if (XrResult r = CheckVulkanInstance(instance, info->systemId, XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME, &inst);
        r != XR_SUCCESS)
        return r;
    if (info->createFlags != 0) return XR_ERROR_VALIDATION_FAILURE;
    auto create = reinterpret_cast<PFN_vkCreateDevice>(info->pfnGetInstanceProcAddr(g_vkInstance, "vkCreateDevice"));
    if (create == nullptr) return XR_ERROR_RUNTIME_FAILURE;
    *vulkanResult = create(info->vulkanPhysicalDevice, info->vulkanCreateInfo, info->vulkanAllocator, vulkanDevice);
    return XR_SUCCESS;
}

// Both extensions' functions, each with the extension that has it.
struct NamedFunction {
    const char* extension;
    const char* name;
    PFN_xrVoidFunction function;
};

template <typename F>
NamedFunction Named(const char* extension, const char* name, F* function) {
    return {extension, name, reinterpret_cast<PFN_xrVoidFunction>(function)};
}

PFN_xrVoidFunction Lookup(const char* extension, const char* name) {
    constexpr const char* kEnable = XR_KHR_VULKAN_ENABLE_EXTENSION_NAME;
    constexpr const char* kEnable2 = XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME;
    static const std::vector<NamedFunction> functions = {
        Named(kEnable, "xrGetVulkanGraphicsRequirementsKHR", &GetVulkanGraphicsRequirements),
        Named(kEnable, "xrGetVulkanInstanceExtensionsKHR", &GetVulkanInstanceExtensions),
        Named(kEnable, "xrGetVulkanDeviceExtensionsKHR", &GetVulkanDeviceExtensions),
        Named(kEnable, "xrGetVulkanGraphicsDeviceKHR", &GetVulkanGraphicsDevice),
        Named(kEnable2, "xrGetVulkanGraphicsRequirements2KHR", &GetVulkanGraphicsRequirements2),
        Named(kEnable2, "xrCreateVulkanInstanceKHR", &CreateVulkanInstance),
        Named(kEnable2, "xrGetVulkanGraphicsDevice2KHR", &GetVulkanGraphicsDevice2),
        Named(kEnable2, "xrCreateVulkanDeviceKHR", &CreateVulkanDevice)};
    for (const NamedFunction& f : functions)
        if (std::strcmp(extension, f.extension) == 0 && std::strcmp(name, f.name) == 0) return f.function;
    return nullptr;
}

PFN_xrVoidFunction VulkanFunction(const char* name) { return Lookup(XR_KHR_VULKAN_ENABLE_EXTENSION_NAME, name); }
PFN_xrVoidFunction Vulkan2Function(const char* name) { return Lookup(XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME, name); }

// ---- the session, from either extension's binding

bool RequirementsQueried(const Instance& instance) {
    for (const std::string& name : instance.graphicsRequirementsQueried)
        if (name == XR_KHR_VULKAN_ENABLE_EXTENSION_NAME || name == XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME) return true;
    return false;
}

XrResult CreateVulkanSession(Instance& instance, const XrBaseInStructure& in,
                             std::unique_ptr<GraphicsSession>& session) {
    KRNXR_ASSERT_LOCKED();
    const auto& binding = reinterpret_cast<const XrGraphicsBindingVulkanKHR&>(in);
    if (!RequirementsQueried(instance)) return XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING;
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
                                        &Vulkan2Function, XR_TYPE_GRAPHICS_BINDING_VULKAN2_KHR, &CreateVulkanSession};
extern const GraphicsApi kVulkanApi = {XR_KHR_VULKAN_ENABLE_EXTENSION_NAME, XR_KHR_vulkan_enable_SPEC_VERSION,
                                       &VulkanFunction, XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR, &CreateVulkanSession};

}  // namespace krnxr
