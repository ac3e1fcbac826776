// Vulkan sessions of the Windows build, by each binding, as a Windows
// application meets them: the runtime negotiated with as the loader does,
// Vulkan's loader (Wine's vulkan-1.dll, which reaches Mesa's lavapipe
// through an X server) loaded at run time as the runtime loads it, against
// the simulator to FOCUSED; frames cleared to known colours come back in
// the kept frame. The Linux build's tests (vulkan_session_test.cpp) cover
// layouts and flags under Vulkan's validation layer, which Wine lacks.
#include <windows.h>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include "device_sim.h"
#include "kept_frame.h"
#include "negotiation.h"
#include "test_platform.h"
#include "xr_driver.h"

#define XR_USE_GRAPHICS_API_VULKAN
#include <openxr/openxr_platform.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>

namespace krntest {
namespace {

// The braces fill the union's first member, float32, so these are floats in RGBA order whatever
// the image's byte order. Channels of exactly 0 or 1 are unchanged by sRGB encoding, so one pair
// of constants serves both the SRGB and the UNORM format.
constexpr VkClearColorValue kRed = {{1, 0, 0, 1}};
constexpr VkClearColorValue kBlue = {{0, 0, 1, 1}};

// Vulkan's functions the test calls, from vulkan-1.dll.
struct Vk {
    // Kept out of the list below because it comes from GetProcAddress; the others are looked up
    // through it.
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
    // A list of names, laid out by hand: the formatter would indent it as code.
    // clang-format off
#define KRNXR_TEST_VK_FUNCTIONS(_)                                                                              \
    _(vkCreateInstance) _(vkDestroyInstance) _(vkGetPhysicalDeviceQueueFamilyProperties) _(vkCreateDevice)      \
    _(vkDestroyDevice) _(vkGetDeviceQueue) _(vkCreateCommandPool) _(vkDestroyCommandPool)                       \
    _(vkAllocateCommandBuffers) _(vkBeginCommandBuffer) _(vkEndCommandBuffer) _(vkCmdPipelineBarrier)          \
    _(vkCmdClearColorImage) _(vkQueueSubmit) _(vkQueueWaitIdle) _(vkDeviceWaitIdle)
    // clang-format on
#define KRNXR_TEST_VK_MEMBER(n) PFN_##n n = nullptr;
    // Each name becomes a null member of its own type, such as PFN_vkCreateDevice vkCreateDevice.
    // VK_NO_PROTOTYPES above stops the header from declaring functions of the same names, so a
    // call has to go through this struct.
    KRNXR_TEST_VK_FUNCTIONS(KRNXR_TEST_VK_MEMBER)
#undef KRNXR_TEST_VK_MEMBER

    // False when vulkan-1.dll is missing.
    bool LoadGlobal() {
        // The flag limits the search to the system directory, so a copy beside the test program
        // isn't picked up. The module is never freed, which keeps the pointers valid for the whole
        // process.
        HMODULE loader = LoadLibraryExW(L"vulkan-1.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (loader == nullptr) return false;
        vkGetInstanceProcAddr =
            reinterpret_cast<PFN_vkGetInstanceProcAddr>(GetProcAddress(loader, "vkGetInstanceProcAddr"));
        if (vkGetInstanceProcAddr == nullptr) return false;
        // Vulkan hands this function out for a null instance; the functions that work on an
        // instance or a device have to wait for LoadInstance.
        vkCreateInstance =
            reinterpret_cast<PFN_vkCreateInstance>(vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
        return vkCreateInstance != nullptr;
    }

    // Needs a live instance, so CreateDevice calls it right after one exists. Device functions
    // looked up this way work for any device of that instance, so no second lookup is needed once
    // the device is made.
    bool LoadInstance(VkInstance instance) {
        bool ok = true;
// The && stops the lookups at the first name not found: that member and the ones after it aren't
// filled, and the result is false.
#define KRNXR_TEST_VK_LOAD(n) \
    ok = ok && (n = reinterpret_cast<PFN_##n>(vkGetInstanceProcAddr(instance, #n))) != nullptr;
        KRNXR_TEST_VK_FUNCTIONS(KRNXR_TEST_VK_LOAD)
#undef KRNXR_TEST_VK_LOAD
        return ok;
    }
};

// Works before any instance exists, because XrApp's constructor has already looked this function
// up. The first call, with capacity 0, asks only for the count; the second fills the array, whose
// elements must carry their type beforehand.
bool Offered(XrApp& app, const std::string& extension) {
    uint32_t count = 0;
    app.xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr);
    std::vector<XrExtensionProperties> props(count, {XR_TYPE_EXTENSION_PROPERTIES});
    app.xrEnumerateInstanceExtensionProperties(nullptr, count, &count, props.data());
    return std::any_of(props.begin(), props.end(), [&](const auto& p) { return extension == p.extensionName; });
}

// The parameter is the name of the binding's extension. SetUp goes as far as a Vulkan device and
// leaves the session to the test body, so one instance and device can serve several sessions in
// turn.
class OpenXrWineVulkan : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        PFN_xrGetInstanceProcAddr gipa = NegotiatedGetInstanceProcAddr();
        ASSERT_NE(gipa, nullptr);
        app_ = std::make_unique<XrApp>(gipa);
        // Checked before the simulator starts, so a skipped case costs little. Where UnderCi()
        // holds, the same lack is a failure, so such a run can't pass with these cases left out.
        if (!vk_.LoadGlobal() || !Offered(*app_, GetParam())) {
            if (UnderCi()) FAIL() << "vulkan-1.dll is missing or " << GetParam() << " not offered";
            GTEST_SKIP() << "vulkan-1.dll is missing or " << GetParam() << " not offered";
        }
        ASSERT_TRUE(sim_.Start(ScenarioPath("still.json")));
        // The address is known only once the simulator has started, and it has to be in the
        // environment before the instance is made.
        SetEnvironment("KORRIN_ADDRESS", sim_.Address());
        ASSERT_EQ(app_->CreateInstance({GetParam().c_str()}), XR_SUCCESS);
        // CreateDevice passes the system id found here to the runtime's calls, so it can't come
        // earlier.
        ASSERT_EQ(app_->WaitForSystem(10000), XR_SUCCESS);
        // An empty string is success; otherwise the assertion prints the step that failed.
        ASSERT_EQ(CreateDevice(), "");
    }

    void TearDown() override {
        // googletest runs TearDown after a failed or skipped SetUp too, hence the null checks
        // below. The session goes first: OpenXR requires the Vulkan objects it was bound to to
        // outlive it.
        app_->Destroy();
        if (device_ != VK_NULL_HANDLE) {
            // Nothing may still be running when the pool goes; destroying the pool also frees the
            // command buffers Clear allocated from it.
            vk_.vkDeviceWaitIdle(device_);
            if (pool_ != VK_NULL_HANDLE) vk_.vkDestroyCommandPool(device_, pool_, nullptr);
            vk_.vkDestroyDevice(device_, nullptr);
        }
        if (instance_ != VK_NULL_HANDLE) vk_.vkDestroyInstance(instance_, nullptr);
        sim_.Stop();
    }

    // The instance and device, through the runtime (enable2) or by the
    // application itself on the device the runtime names (enable); "" or
    // what failed.
    std::string CreateDevice() {
        VkApplicationInfo appInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        appInfo.pApplicationName = "korrin openxr test";
        appInfo.apiVersion = VK_API_VERSION_1_0;
        VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        instanceInfo.pApplicationInfo = &appInfo;
        float priority = 1;
        VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queueInfo.queueCount = 1;
        queueInfo.pQueuePriorities = &priority;
        // Both branches below share these structures, which point at each other and at locals, so
        // they are valid only inside this function. The queue family is filled in later, once the
        // physical device is known.
        VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queueInfo;
        // Starts as an error so that a runtime reporting success without writing the Vulkan result
        // still counts as a failure. If it refuses and leaves this untouched, the message ends in
        // -13.
        VkResult vr = VK_ERROR_UNKNOWN;
        if (GetParam() == XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME) {
            auto requirements =
                XrFunction<PFN_xrGetVulkanGraphicsRequirements2KHR>(*app_, "xrGetVulkanGraphicsRequirements2KHR");
            auto createInstance = XrFunction<PFN_xrCreateVulkanInstanceKHR>(*app_, "xrCreateVulkanInstanceKHR");
            auto getDevice = XrFunction<PFN_xrGetVulkanGraphicsDevice2KHR>(*app_, "xrGetVulkanGraphicsDevice2KHR");
            auto createDevice = XrFunction<PFN_xrCreateVulkanDeviceKHR>(*app_, "xrCreateVulkanDeviceKHR");
            if (!requirements || !createInstance || !getDevice || !createDevice) return "the binding's functions";
            XrGraphicsRequirementsVulkan2KHR needs{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN2_KHR};
            // The version range it returns isn't used, but OpenXR demands this call before
            // xrCreateSession with a Vulkan binding.
            if (requirements(app_->instance, app_->system, &needs) != XR_SUCCESS) return "the requirements";
            XrVulkanInstanceCreateInfoKHR xi{XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR};
            xi.systemId = app_->system;
            // The runtime reaches Vulkan through this pointer, so the instance comes from the same
            // loader the test calls.
            xi.pfnGetInstanceProcAddr = vk_.vkGetInstanceProcAddr;
            xi.vulkanCreateInfo = &instanceInfo;
            // Two results come back: the runtime's own, and Vulkan's in vr. Either can fail while
            // the other succeeds, so both are checked.
            if (createInstance(app_->instance, &xi, &instance_, &vr) != XR_SUCCESS || vr != VK_SUCCESS)
                return "xrCreateVulkanInstanceKHR: " + std::to_string(vr);
            XrVulkanGraphicsDeviceGetInfoKHR gi{XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR};
            gi.systemId = app_->system;
            gi.vulkanInstance = instance_;
            if (getDevice(app_->instance, &gi, &physical_) != XR_SUCCESS) return "xrGetVulkanGraphicsDevice2KHR";
            if (!vk_.LoadInstance(instance_)) return "Vulkan's functions";
            // GraphicsFamily calls a function LoadInstance has just found, so the order matters.
            // The value reaches device creation through deviceInfo's pointer to queueInfo, and
            // family_ keeps it for the pool and the session binding.
            queueInfo.queueFamilyIndex = family_ = GraphicsFamily();
            XrVulkanDeviceCreateInfoKHR xd{XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR};
            xd.systemId = app_->system;
            xd.pfnGetInstanceProcAddr = vk_.vkGetInstanceProcAddr;
            xd.vulkanPhysicalDevice = physical_;
            xd.vulkanCreateInfo = &deviceInfo;
            if (createDevice(app_->instance, &xd, &device_, &vr) != XR_SUCCESS || vr != VK_SUCCESS)
                return "xrCreateVulkanDeviceKHR: " + std::to_string(vr);
        } else {
            auto requirements =
                XrFunction<PFN_xrGetVulkanGraphicsRequirementsKHR>(*app_, "xrGetVulkanGraphicsRequirementsKHR");
            auto getDevice = XrFunction<PFN_xrGetVulkanGraphicsDeviceKHR>(*app_, "xrGetVulkanGraphicsDeviceKHR");
            if (!requirements || !getDevice) return "the binding's functions";
            XrGraphicsRequirementsVulkanKHR needs{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR};
            if (requirements(app_->instance, app_->system, &needs) != XR_SUCCESS) return "the requirements";
            // The runtime names no extension to add.
            if ((vr = vk_.vkCreateInstance(&instanceInfo, nullptr, &instance_)) != VK_SUCCESS)
                return "vkCreateInstance: " + std::to_string(vr);
            // Here the application makes the Vulkan instance first and the runtime picks the
            // physical device from it; the device must then be created on that one.
            if (getDevice(app_->instance, app_->system, instance_, &physical_) != XR_SUCCESS)
                return "xrGetVulkanGraphicsDeviceKHR";
            if (!vk_.LoadInstance(instance_)) return "Vulkan's functions";
            queueInfo.queueFamilyIndex = family_ = GraphicsFamily();
            if ((vr = vk_.vkCreateDevice(physical_, &deviceInfo, nullptr, &device_)) != VK_SUCCESS)
                return "vkCreateDevice: " + std::to_string(vr);
        }
        // Index 0 is the one queue requested above. The session binding leaves its queueIndex at
        // 0, so the runtime and Clear use the same queue.
        vk_.vkGetDeviceQueue(device_, family_, 0, &queue_);
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        poolInfo.queueFamilyIndex = family_;
        if (vk_.vkCreateCommandPool(device_, &poolInfo, nullptr, &pool_) != VK_SUCCESS) return "vkCreateCommandPool";
        return "";
    }

    // Returns the first family that can do graphics: with a transfer-only family 0 and a graphics
    // family 1, the answer is 1. Needs physical_ set and LoadInstance done.
    uint32_t GraphicsFamily() {
        uint32_t count = 0;
        vk_.vkGetPhysicalDeviceQueueFamilyProperties(physical_, &count, nullptr);
        std::vector<VkQueueFamilyProperties> families(count);
        vk_.vkGetPhysicalDeviceQueueFamilyProperties(physical_, &count, families.data());
        for (uint32_t i = 0; i < count; ++i)
            if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) return i;
        return 0;
    }

    // Layer i of `image` cleared to colours[i % 2], from the layout the
    // binding hands it over in and back, waited for.
    void Clear(VkImage image, uint32_t layers) {
        // A new command buffer for each call, freed with the pool in TearDown. A failed ASSERT
        // returns from Clear alone; the caller notices through ASSERT_NO_FATAL_FAILURE.
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = pool_;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VkCommandBuffer commands;
        ASSERT_EQ(vk_.vkAllocateCommandBuffers(device_, &ai, &commands), VK_SUCCESS);
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        vk_.vkBeginCommandBuffer(commands, &bi);
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        // The OpenXR Vulkan binding hands over colour images in this layout, while
        // vkCmdClearColorImage doesn't accept it, hence the change before the clear.
        barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        // Mip level 0 and every layer from 0 up, so one barrier covers the whole image.
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
        vk_.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                                 nullptr, 0, nullptr, 1, &barrier);
        for (uint32_t layer = 0; layer < layers; ++layer) {
            // One range per layer, since a clear command takes a single colour: layer 0 gives 0 %
            // 2 = 0, blue, and layer 1 gives 1, red.
            VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layer, 1};
            vk_.vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, layer % 2 ? &kRed : &kBlue,
                                     1, &range);
        }
        // The same barrier run backwards: the image returns to the colour attachment layout the
        // runtime expects at release, and the write mask now covers the clears.
        std::swap(barrier.oldLayout, barrier.newLayout);
        vk_.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                                 nullptr, 0, nullptr, 1, &barrier);
        vk_.vkEndCommandBuffer(commands);
        VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        si.commandBufferCount = 1;
        si.pCommandBuffers = &commands;
        ASSERT_EQ(vk_.vkQueueSubmit(queue_, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
        // No fence was passed, so this is the wait: the clears are finished before the caller
        // releases the image.
        vk_.vkQueueWaitIdle(queue_);
    }

    Vk vk_;
    DeviceSim sim_;
    // Held by pointer because XrApp needs the negotiated function, which is known only in SetUp.
    std::unique_ptr<XrApp> app_;
    // The handles stay null until CreateDevice reaches them, which is how TearDown knows what to
    // destroy.
    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    uint32_t family_ = 0;
    VkCommandPool pool_ = VK_NULL_HANDLE;
};

// A BGRA and an RGBA format, each in a session of its own (the first frame
// of a session is kept): two layers cleared blue and red; the left eye
// shows layer 1, red, in the kept frame.
TEST_P(OpenXrWineVulkan, FramesClearedToKnownColoursAreKept) {
    auto enumerate = app_->xrEnumerateSwapchainImages;
    auto wait = app_->xrWaitSwapchainImage;
    auto release = app_->xrReleaseSwapchainImage;
    // In BGRA memory red is the bytes 0, 0, 255, 255; a reader that took them for RGBA would see
    // blue, so a mix-up of the orders shows in the result.
    const VkFormat formats[] = {VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM};
    for (size_t n = 0; n < std::size(formats); ++n) {
        SCOPED_TRACE(formats[n]);
        // A file of its own, which no earlier case of this process wrote.
        std::string path = CurrentDirectory() + "/vulkan-" + GetParam() + "-frame" + std::to_string(n) + ".png";
        // Clears away a picture left by an earlier run, which could otherwise pass for this
        // session's. It is fine if there is none.
        std::remove(path.c_str());
        SetEnvironment("KORRIN_OPENXR_FRAME_PNG", path);
        XrGraphicsBindingVulkanKHR binding{XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR};
        binding.instance = instance_;
        binding.physicalDevice = physical_;
        binding.device = device_;
        binding.queueFamilyIndex = family_;
        XrSessionCreateInfo sessionInfo{XR_TYPE_SESSION_CREATE_INFO};
        // The chained binding makes this a session that renders; CreateHeadlessSession passes
        // none.
        sessionInfo.next = &binding;
        sessionInfo.systemId = app_->system;
        ASSERT_EQ(app_->xrCreateSession(app_->instance, &sessionInfo, &app_->session), XR_SUCCESS);
        // Transfer use is required for the clear, and colour attachment use for the layout Clear
        // starts from. Both Clear and EndFrameShowing use layers 0 and 1.
        XrSwapchainCreateInfo info =
            SwapchainInfo(formats[n], XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT, 2);
        XrSwapchain color = XR_NULL_HANDLE;
        ASSERT_EQ(app_->xrCreateSwapchain(app_->session, &info, &color), XR_SUCCESS);
        uint32_t count = 0;
        ASSERT_EQ(enumerate(color, 0, &count, nullptr), XR_SUCCESS);
        std::vector<XrSwapchainImageVulkanKHR> images(count, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR});
        ASSERT_EQ(enumerate(color, count, &count, reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data())),
                  XR_SUCCESS);
        XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
        spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
        // A zeroed quaternion isn't a rotation, and OpenXR refuses such a pose; w = 1 is no turn.
        spaceInfo.poseInReferenceSpace.orientation.w = 1;
        XrSpace local = XR_NULL_HANDLE;
        ASSERT_EQ(app_->xrCreateReferenceSpace(app_->session, &spaceInfo, &local), XR_SUCCESS);
        // RunUntil ends its frames without layers, so the first picture this session shows is the
        // one drawn below.
        ASSERT_TRUE(app_->RunUntil(XR_SESSION_STATE_FOCUSED, 10000)) << StateName(app_->state);
        // An ASSERT inside the lambda leaves only the lambda; this wrapper ends the test as well.
        ASSERT_NO_FATAL_FAILURE(ShowFrame(*app_, local, color, [&] {
            // An index the runtime failed to write stays out of range and is caught before it is
            // used.
            uint32_t index = UINT32_MAX;
            ASSERT_EQ(app_->xrAcquireSwapchainImage(color, nullptr, &index), XR_SUCCESS);
            ASSERT_LT(index, images.size());
            // OpenXR allows writing to an image only after this wait and before its release. With
            // no time limit the wait can't end in XR_TIMEOUT_EXPIRED, which is a success code but
            // not XR_SUCCESS.
            XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
            waitInfo.timeout = XR_INFINITE_DURATION;
            ASSERT_EQ(wait(color, &waitInfo), XR_SUCCESS);
            Clear(images[index].image, 2);
            ASSERT_EQ(release(color, nullptr), XR_SUCCESS);
        }));
        // The copy is collected by a later frame or at the session's end.
        app_->DestroySession();
        // Eye 0 shows layer 1 - 0 = 1, which Clear made red; blue here would mean that the layers
        // or the channels were swapped.
        EXPECT_EQ(KeptFrameRow(path, 64), "red") << path;
    }
}

// Each case runs once per binding: the suffix /0 is enable2 and /1 is enable.
INSTANTIATE_TEST_SUITE_P(Bindings, OpenXrWineVulkan,
                         ::testing::Values(XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME, XR_KHR_VULKAN_ENABLE_EXTENSION_NAME));

}  // namespace
}  // namespace krntest
