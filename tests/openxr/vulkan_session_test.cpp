// Rendering sessions as Vulkan applications meet them: through Debian's
// OpenXR loader, by each Vulkan binding, on Mesa's software Vulkan with
// Vulkan's validation layer on. Swapchain images come in the layouts the
// binding hands them over in, the kept frame is read back without
// disturbing them, create and usage flags get the answers OpenXR gives
// them, a static image is acquired once; nothing the runtime does with the
// application's device is an error to the validation layer.
#include "device_sim.h"
#include "kept_frame.h"
#include "test_platform.h"
#include "vulkan_device.h"
#include "xr_driver.h"

#include <gtest/gtest.h>

#include <functional>

extern "C" XRAPI_ATTR XrResult XRAPI_CALL xrGetInstanceProcAddr(XrInstance, const char*, PFN_xrVoidFunction*);

// Debian's loader (1.0.20) keeps a few allocations of each instance past
// xrDestroyInstance; they are its own, not the runtime's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libopenxr_loader.so\n"; }
// Vulkan's validation layer takes locks of its own in two orders on its own
// and the caller's threads (ThreadSanitizer in the linux-tsan preset calls it
// a potential deadlock); no lock of the runtime or of this test is among them.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libVkLayer_khronos_validation.so\n"; }

namespace krntest {
namespace {

constexpr VkClearColorValue kRed = {{1, 0, 0, 1}};
constexpr VkClearColorValue kBlue = {{0, 0, 1, 1}};

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

class OpenXrVulkan : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        SetEnvironment("XR_RUNTIME_JSON", KRNXR_MANIFEST);
        // The runtime answers every call itself: OpenXR's core validation
        // layer would answer some of the wrong ones before it.
        UnsetEnvironment("XR_ENABLE_API_LAYERS");
        SetEnvironment("VK_ICD_FILENAMES", kSoftwareVulkan);
        framePath_ = CurrentDirectory() + "/frame.png";
        SetEnvironment("KORRIN_OPENXR_FRAME_PNG", framePath_);
        std::string missing = VulkanDevice::Missing();
        if (!missing.empty()) {
            if (UnderCi()) FAIL() << missing << " is missing: scripts/install-deps.sh installs it";
            GTEST_SKIP() << missing << " is missing";
        }
        ASSERT_TRUE(sim_.Start(ScenarioPath("still.json")));
        SetEnvironment("KORRIN_ADDRESS", sim_.Address());
        ASSERT_EQ(app_.CreateInstance({GetParam().c_str()}), XR_SUCCESS);
        ASSERT_EQ(app_.WaitForSystem(10000), XR_SUCCESS);
        ASSERT_EQ(vk_.Create(app_, GetParam()), "");
        XrGraphicsBindingVulkanKHR binding = vk_.Binding();
        XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
        info.next = &binding;
        info.systemId = app_.system;
        ASSERT_EQ(app_.xrCreateSession(app_.instance, &info, &app_.session), XR_SUCCESS);
    }

    void TearDown() override {
        // The session and its swapchains go before the device, as an
        // application ends; images the runtime left behind would be errors
        // of vkDestroyDevice.
        app_.Destroy();
        vk_.Destroy();
        sim_.Stop();
        EXPECT_EQ(Joined(vk_.TakeErrors()), "");
    }

    static XrSwapchainCreateInfo Info(int64_t format, XrSwapchainUsageFlags usage, uint32_t arraySize = 1) {
        return SwapchainInfo(format, usage, arraySize);
    }

    XrSwapchain Make(const XrSwapchainCreateInfo& info) {
        XrSwapchain swapchain = XR_NULL_HANDLE;
        EXPECT_EQ(app_.ResultName(app_.xrCreateSwapchain(app_.session, &info, &swapchain)), "XR_SUCCESS");
        return swapchain;
    }

    std::vector<VkImage> Images(XrSwapchain swapchain) {
        uint32_t count = 0;
        EXPECT_EQ(app_.xrEnumerateSwapchainImages(swapchain, 0, &count, nullptr), XR_SUCCESS);
        std::vector<XrSwapchainImageVulkanKHR> images(count, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR});
        EXPECT_EQ(app_.xrEnumerateSwapchainImages(swapchain, count, &count,
                                                  reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data())),
                  XR_SUCCESS);
        std::vector<VkImage> list;
        for (const auto& image : images) list.push_back(image.image);
        return list;
    }

    uint32_t AcquireAndWait(XrSwapchain swapchain) {
        uint32_t index = UINT32_MAX;
        EXPECT_EQ(app_.xrAcquireSwapchainImage(swapchain, nullptr, &index), XR_SUCCESS);
        XrSwapchainImageWaitInfo wait{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
        wait.timeout = XR_INFINITE_DURATION;
        EXPECT_EQ(app_.xrWaitSwapchainImage(swapchain, &wait), XR_SUCCESS);
        return index;
    }

    void Release(XrSwapchain swapchain) { EXPECT_EQ(app_.xrReleaseSwapchainImage(swapchain, nullptr), XR_SUCCESS); }

    // Each image once, acquired, used as the binding hands it over and
    // released; with `clear`, its layers cleared to those colours.
    void UseEachImage(XrSwapchain swapchain, const XrSwapchainCreateInfo& info,
                      const std::vector<VkClearColorValue>& clear = {}) {
        bool color = (info.usageFlags & XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) == 0;
        std::vector<VkImage> images = Images(swapchain);
        for (size_t i = 0; i < images.size(); ++i) {
            uint32_t index = AcquireAndWait(swapchain);
            ASSERT_LT(index, images.size());
            vk_.UseInLayout(
                images[index],
                color ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                color ? VK_IMAGE_ASPECT_COLOR_BIT : VK_IMAGE_ASPECT_DEPTH_BIT, info.mipCount, info.arraySize, clear);
            Release(swapchain);
        }
    }

    // The session runs, with a space for the layers of ShowFrame.
    void RunFocused() {
        XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
        info.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
        info.poseInReferenceSpace.orientation.w = 1;
        ASSERT_EQ(app_.xrCreateReferenceSpace(app_.session, &info, &local_), XR_SUCCESS);
        ASSERT_TRUE(app_.RunUntil(XR_SESSION_STATE_FOCUSED, 5000)) << StateName(app_.state);
    }

    // One frame that shows `color`'s layer 1 to the left eye (kept_frame.h).
    void ShowFrame(XrSwapchain color, const std::function<void()>& render) {
        krntest::ShowFrame(app_, local_, color, render);
    }

    DeviceSim sim_;
    XrApp app_{&::xrGetInstanceProcAddr};
    XrSpace local_ = XR_NULL_HANDLE;
    VulkanDevice vk_;
    std::string framePath_;
};

// Colour and depth images with two layers, each acquired in two frames that
// show the colour one; the first frame's left eye (layer 1, cleared red, in
// a BGRA format) is read back into the kept frame, and the image read is
// handed over again in its layout.
TEST_P(OpenXrVulkan, ImagesAreHandedOverInTheBindingsLayouts) {
    XrSwapchainCreateInfo colorInfo =
        Info(VK_FORMAT_B8G8R8A8_SRGB, XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT, 2);
    XrSwapchainCreateInfo depthInfo = Info(VK_FORMAT_D32_SFLOAT, XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 2);
    XrSwapchain color = Make(colorInfo), depth = Make(depthInfo);
    ASSERT_TRUE(color && depth);
    ASSERT_NO_FATAL_FAILURE(RunFocused());
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        ShowFrame(color, [&] {
            UseEachImage(color, colorInfo, {kBlue, kRed});
            UseEachImage(depth, depthInfo);
        });
    }
    // The copy is collected by a later frame or at the session's end, at
    // the latest.
    app_.Destroy();
    EXPECT_EQ(KeptFrameRow(framePath_, 64), "red") << "the kept frame is not the left eye's layer";
}

// The kept frame's copy may still be reading the image when the application
// destroys its swapchain right after the frame: the images outlive it.
TEST_P(OpenXrVulkan, SwapchainDestroyedRightAfterItsFrameWasKept) {
    XrSwapchainCreateInfo info = Info(VK_FORMAT_R8G8B8A8_UNORM, XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT, 2);
    XrSwapchain color = Make(info);
    ASSERT_TRUE(color);
    ASSERT_NO_FATAL_FAILURE(RunFocused());
    ShowFrame(color, [&] { UseEachImage(color, info); });
    EXPECT_EQ(app_.xrDestroySwapchain(color), XR_SUCCESS);
}

// The validation layer does report an image used in a layout it is not in,
// so that the test above would see the runtime hand one over wrongly.
TEST_P(OpenXrVulkan, ImagesInTheWrongLayoutAreSeen) {
    XrSwapchainCreateInfo info = Info(VK_FORMAT_R8G8B8A8_UNORM, XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT);
    XrSwapchain swapchain = Make(info);
    ASSERT_TRUE(swapchain);
    std::vector<VkImage> images = Images(swapchain);
    uint32_t index = AcquireAndWait(swapchain);
    ASSERT_LT(index, images.size());
    vk_.UseInLayout(images[index], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT, 1, 1);
    EXPECT_NE(Joined(vk_.TakeErrors()), "");
    Release(swapchain);
}

// One image, acquired once in the swapchain's life.
TEST_P(OpenXrVulkan, StaticImageIsAcquiredOnce) {
    XrSwapchainCreateInfo info = Info(VK_FORMAT_R8G8B8A8_SRGB, XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT);
    info.createFlags = XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT;
    XrSwapchain swapchain = Make(info);
    ASSERT_TRUE(swapchain);
    EXPECT_EQ(Images(swapchain).size(), 1u);
    UseEachImage(swapchain, info);
    uint32_t index = UINT32_MAX;
    EXPECT_EQ(app_.ResultName(app_.xrAcquireSwapchainImage(swapchain, nullptr, &index)), "XR_ERROR_CALL_ORDER_INVALID");
    EXPECT_EQ(app_.xrDestroySwapchain(swapchain), XR_SUCCESS);
}

struct FlagCase {
    const char* what;
    VkFormat format;
    XrSwapchainCreateFlags createFlags;
    XrSwapchainUsageFlags usage;
    uint32_t mipCount;
    const char* expected;
};

// Bits OpenXR lacks are invalid; bits it has that the runtime or the device
// can't honour are unsupported (no image is made that Vulkan would call
// invalid); the rest make images that are handed over as the binding says.
TEST_P(OpenXrVulkan, CreateAndUsageFlagsGetOpenXrsAnswers) {
    constexpr XrSwapchainUsageFlags kColor = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
    constexpr XrSwapchainUsageFlags kDepth = XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    const FlagCase cases[] = {
        {"protected content", VK_FORMAT_R8G8B8A8_SRGB, XR_SWAPCHAIN_CREATE_PROTECTED_CONTENT_BIT, kColor, 1,
         "XR_ERROR_FEATURE_UNSUPPORTED"},
        {"protected and static", VK_FORMAT_R8G8B8A8_SRGB,
         XR_SWAPCHAIN_CREATE_PROTECTED_CONTENT_BIT | XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT, kColor, 1,
         "XR_ERROR_FEATURE_UNSUPPORTED"},
        {"a create flag OpenXR lacks", VK_FORMAT_R8G8B8A8_SRGB, 1u << 10, kColor, 1, "XR_ERROR_VALIDATION_FAILURE"},
        {"a usage flag OpenXR lacks", VK_FORMAT_R8G8B8A8_SRGB, 0, kColor | (1u << 20), 1,
         "XR_ERROR_VALIDATION_FAILURE"},
        {"input attachment, its extension not enabled", VK_FORMAT_R8G8B8A8_SRGB, 0,
         kColor | XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_KHR, 1, "XR_ERROR_VALIDATION_FAILURE"},
        // Mesa's software device, like most, has no storage use of sRGB formats.
        {"unordered access to sRGB", VK_FORMAT_R8G8B8A8_SRGB, 0, kColor | XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT, 1,
         "XR_ERROR_FEATURE_UNSUPPORTED"},
        {"unordered access to sRGB, mutable", VK_FORMAT_B8G8R8A8_SRGB, 0,
         kColor | XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT | XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT, 1,
         "XR_ERROR_FEATURE_UNSUPPORTED"},
        {"unordered access to a linear format", VK_FORMAT_R8G8B8A8_UNORM, 0,
         kColor | XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT, 1, "XR_SUCCESS"},
        {"sRGB, sampled and mutable", VK_FORMAT_R8G8B8A8_SRGB, 0,
         kColor | XR_SWAPCHAIN_USAGE_SAMPLED_BIT | XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT, 1, "XR_SUCCESS"},
        {"sampled only: the attachment use is the runtime's", VK_FORMAT_R8G8B8A8_UNORM, 0,
         XR_SWAPCHAIN_USAGE_SAMPLED_BIT, 1, "XR_SUCCESS"},
        {"depth use of a colour format", VK_FORMAT_R8G8B8A8_UNORM, 0, kDepth, 1, "XR_ERROR_FEATURE_UNSUPPORTED"},
        {"colour use of a depth format", VK_FORMAT_D32_SFLOAT, 0, kColor, 1, "XR_ERROR_FEATURE_UNSUPPORTED"},
        {"depth, sampled", VK_FORMAT_D32_SFLOAT, 0, kDepth | XR_SWAPCHAIN_USAGE_SAMPLED_BIT, 1, "XR_SUCCESS"},
        {"a full mip chain", VK_FORMAT_R8G8B8A8_SRGB, 0, kColor | XR_SWAPCHAIN_USAGE_SAMPLED_BIT, 7, "XR_SUCCESS"},
        {"a mip level past 1x1", VK_FORMAT_R8G8B8A8_SRGB, 0, kColor, 8, "XR_ERROR_FEATURE_UNSUPPORTED"},
        {"static", VK_FORMAT_D32_SFLOAT, XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT, kDepth, 1, "XR_SUCCESS"},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.what);
        XrSwapchainCreateInfo info = Info(c.format, c.usage, 2);
        info.createFlags = c.createFlags;
        info.mipCount = c.mipCount;
        XrSwapchain swapchain = XR_NULL_HANDLE;
        ASSERT_EQ(app_.ResultName(app_.xrCreateSwapchain(app_.session, &info, &swapchain)), c.expected);
        if (swapchain == XR_NULL_HANDLE) continue;
        UseEachImage(swapchain, info);
        EXPECT_EQ(app_.xrDestroySwapchain(swapchain), XR_SUCCESS);
        EXPECT_EQ(Joined(vk_.TakeErrors()), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Bindings, OpenXrVulkan,
                         ::testing::Values(XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME, XR_KHR_VULKAN_ENABLE_EXTENSION_NAME),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param == XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME ? "Enable2" : "Enable";
                         });

}  // namespace
}  // namespace krntest
