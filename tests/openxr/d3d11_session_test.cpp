// Rendering sessions of the Windows build with Direct3D 11, as a Windows
// application meets them: the runtime negotiated with as the loader does,
// a device of the adapter the runtime names (Wine's wined3d, which needs an
// X server: the test runs under xvfb-run), against the simulator to FOCUSED.
// Frames cleared to known colours come back in the kept frame; what OpenXR
// calls wrong gets its code.
#include <d3d11.h>
#include <dxgi.h>

#include "device_sim.h"
#include "kept_frame.h"
#include "negotiation.h"
#include "test_platform.h"
#include "xr_driver.h"

#define XR_USE_GRAPHICS_API_D3D11
#include <openxr/openxr_platform.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <functional>

namespace krntest {
namespace {

const float kRed[4] = {1, 0, 0, 1};
const float kBlue[4] = {0, 0, 1, 1};

class OpenXrD3D11 : public ::testing::Test {
protected:
    void SetUp() override {
        PFN_xrGetInstanceProcAddr gipa = NegotiatedGetInstanceProcAddr();
        ASSERT_NE(gipa, nullptr);
        app_ = std::make_unique<XrApp>(gipa);
        ASSERT_TRUE(sim_.Start(ScenarioPath("still.json")));
        SetEnvironment("KORRIN_ADDRESS", sim_.Address());
        framePath_ = CurrentDirectory() + "/frame.png";
        SetEnvironment("KORRIN_OPENXR_FRAME_PNG", framePath_);
        D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
        HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1, D3D11_SDK_VERSION,
                                       &device_, nullptr, &context_);
        // Wine's Direct3D needs an X server, and fails with
        // DXGI_ERROR_UNSUPPORTED when its desktop has none (needs_x.sh).
        ASSERT_TRUE(SUCCEEDED(hr)) << "D3D11CreateDevice: 0x" << std::hex << hr
                                   << (hr == DXGI_ERROR_UNSUPPORTED
                                           ? ": Wine's desktop has no X display (was the wineserver started "
                                             "before DISPLAY was set?)"
                                           : "");
    }

    void TearDown() override {
        app_->Destroy();
        if (context_) context_->Release();
        if (device_) device_->Release();
        sim_.Stop();
    }

    // The instance with XR_KHR_D3D11_enable, its system, and the adapter and
    // feature level the runtime asks for.
    void CreateInstance(const std::vector<const char*>& more = {}) {
        std::vector<const char*> extensions = {XR_KHR_D3D11_ENABLE_EXTENSION_NAME};
        extensions.insert(extensions.end(), more.begin(), more.end());
        ASSERT_EQ(app_->CreateInstance(extensions), XR_SUCCESS);
        ASSERT_EQ(app_->WaitForSystem(10000), XR_SUCCESS);
    }

    XrGraphicsRequirementsD3D11KHR Requirements() {
        auto get = XrFunction<PFN_xrGetD3D11GraphicsRequirementsKHR>(*app_, "xrGetD3D11GraphicsRequirementsKHR");
        XrGraphicsRequirementsD3D11KHR needs{XR_TYPE_GRAPHICS_REQUIREMENTS_D3D11_KHR};
        EXPECT_EQ(get ? get(app_->instance, app_->system, &needs) : XR_ERROR_FUNCTION_UNSUPPORTED, XR_SUCCESS);
        return needs;
    }

    XrResult CreateSession(const void* binding) {
        XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
        info.next = binding;
        info.systemId = app_->system;
        return app_->xrCreateSession(app_->instance, &info, &app_->session);
    }

    void CreateRenderingSession() {
        ASSERT_NO_FATAL_FAILURE(CreateInstance());
        Requirements();
        XrGraphicsBindingD3D11KHR binding{XR_TYPE_GRAPHICS_BINDING_D3D11_KHR};
        binding.device = device_;
        ASSERT_EQ(app_->ResultName(CreateSession(&binding)), "XR_SUCCESS");
    }

    static XrSwapchainCreateInfo Info(int64_t format, XrSwapchainUsageFlags usage, uint32_t arraySize = 1) {
        return SwapchainInfo(format, usage, arraySize);
    }

    XrResult Make(const XrSwapchainCreateInfo& info, XrSwapchain& swapchain) {
        return app_->xrCreateSwapchain(app_->session, &info, &swapchain);
    }

    std::vector<ID3D11Texture2D*> Textures(XrSwapchain swapchain) {
        auto enumerate = app_->xrEnumerateSwapchainImages;
        uint32_t count = 0;
        EXPECT_EQ(enumerate(swapchain, 0, &count, nullptr), XR_SUCCESS);
        std::vector<XrSwapchainImageD3D11KHR> images(count, {XR_TYPE_SWAPCHAIN_IMAGE_D3D11_KHR});
        EXPECT_EQ(enumerate(swapchain, count, &count, reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data())),
                  XR_SUCCESS);
        std::vector<ID3D11Texture2D*> list;
        for (const auto& image : images) list.push_back(image.texture);
        return list;
    }

    // Each image once: acquired, each layer cleared (colour: layer i to
    // colors[i % 2]) through a view of the swapchain's format, released.
    void ClearEachImage(XrSwapchain swapchain, const XrSwapchainCreateInfo& info) {
        auto wait = app_->xrWaitSwapchainImage;
        auto release = app_->xrReleaseSwapchainImage;
        std::vector<ID3D11Texture2D*> textures = Textures(swapchain);
        bool depth = (info.usageFlags & XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0;
        for (size_t i = 0; i < textures.size(); ++i) {
            uint32_t index = UINT32_MAX;
            ASSERT_EQ(app_->xrAcquireSwapchainImage(swapchain, nullptr, &index), XR_SUCCESS);
            ASSERT_LT(index, textures.size());
            XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
            waitInfo.timeout = XR_INFINITE_DURATION;
            ASSERT_EQ(wait(swapchain, &waitInfo), XR_SUCCESS);
            for (uint32_t layer = 0; layer < info.arraySize; ++layer) {
                if (depth) {
                    D3D11_DEPTH_STENCIL_VIEW_DESC vd{};
                    vd.Format = static_cast<DXGI_FORMAT>(info.format);
                    vd.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2DARRAY;
                    vd.Texture2DArray = {0, layer, 1};
                    ID3D11DepthStencilView* view = nullptr;
                    ASSERT_TRUE(SUCCEEDED(device_->CreateDepthStencilView(textures[index], &vd, &view)));
                    context_->ClearDepthStencilView(view, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f, 0);
                    view->Release();
                } else {
                    D3D11_RENDER_TARGET_VIEW_DESC vd{};
                    vd.Format = static_cast<DXGI_FORMAT>(info.format);
                    vd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DARRAY;
                    vd.Texture2DArray = {0, layer, 1};
                    ID3D11RenderTargetView* view = nullptr;
                    ASSERT_TRUE(SUCCEEDED(device_->CreateRenderTargetView(textures[index], &vd, &view)));
                    context_->ClearRenderTargetView(view, layer % 2 ? kRed : kBlue);
                    view->Release();
                }
            }
            ASSERT_EQ(release(swapchain, nullptr), XR_SUCCESS);
        }
    }

    void RunFocused() {
        XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
        info.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
        info.poseInReferenceSpace.orientation.w = 1;
        ASSERT_EQ(app_->xrCreateReferenceSpace(app_->session, &info, &local_), XR_SUCCESS);
        ASSERT_TRUE(app_->RunUntil(XR_SESSION_STATE_FOCUSED, 10000)) << StateName(app_->state);
    }

    DeviceSim sim_;
    std::unique_ptr<XrApp> app_;
    XrSpace local_ = XR_NULL_HANDLE;
    ID3D11Device* device_ = nullptr;
    ID3D11DeviceContext* context_ = nullptr;
    std::string framePath_;
};

// The adapter is the device's own (Wine shows one), at feature level 11_0.
TEST_F(OpenXrD3D11, RequirementsNameTheDevicesAdapter) {
    ASSERT_NO_FATAL_FAILURE(CreateInstance());
    XrGraphicsRequirementsD3D11KHR needs = Requirements();
    IDXGIDevice* dxgi = nullptr;
    ASSERT_TRUE(SUCCEEDED(device_->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgi))));
    IDXGIAdapter* adapter = nullptr;
    ASSERT_TRUE(SUCCEEDED(dxgi->GetAdapter(&adapter)));
    DXGI_ADAPTER_DESC desc{};
    adapter->GetDesc(&desc);
    adapter->Release();
    dxgi->Release();
    EXPECT_EQ(needs.adapterLuid.LowPart, desc.AdapterLuid.LowPart);
    EXPECT_EQ(needs.adapterLuid.HighPart, desc.AdapterLuid.HighPart);
    EXPECT_EQ(needs.minFeatureLevel, D3D_FEATURE_LEVEL_11_0);
    XrGraphicsRequirementsD3D11KHR wrong{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR};
    auto get = XrFunction<PFN_xrGetD3D11GraphicsRequirementsKHR>(*app_, "xrGetD3D11GraphicsRequirementsKHR");
    EXPECT_EQ(get(app_->instance, app_->system, &wrong), XR_ERROR_VALIDATION_FAILURE);
}

// Every format the binding is asked for is offered, colour first.
TEST_F(OpenXrD3D11, OffersTheFormatsApplicationsAskFor) {
    ASSERT_NO_FATAL_FAILURE(CreateRenderingSession());
    uint32_t count = 0;
    ASSERT_EQ(app_->xrEnumerateSwapchainFormats(app_->session, 0, &count, nullptr), XR_SUCCESS);
    std::vector<int64_t> formats(count);
    ASSERT_EQ(app_->xrEnumerateSwapchainFormats(app_->session, count, &count, formats.data()), XR_SUCCESS);
    std::vector<int64_t> expected = {DXGI_FORMAT_R8G8B8A8_UNORM_SRGB,
                                     DXGI_FORMAT_B8G8R8A8_UNORM_SRGB,
                                     DXGI_FORMAT_R8G8B8A8_UNORM,
                                     DXGI_FORMAT_B8G8R8A8_UNORM,
                                     DXGI_FORMAT_D32_FLOAT,
                                     DXGI_FORMAT_D24_UNORM_S8_UINT,
                                     DXGI_FORMAT_D16_UNORM};
    EXPECT_EQ(formats, expected);
}

// Each colour format in a session of its own (the first frame of a session
// is kept): two layers, cleared blue and red, beside depth images of each
// depth format with two layers; the left eye shows layer 1, red, in the
// kept frame whatever the channel order.
TEST_F(OpenXrD3D11, FramesClearedToKnownColoursAreKept) {
    const DXGI_FORMAT colours[] = {DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, DXGI_FORMAT_B8G8R8A8_UNORM_SRGB,
                                   DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM};
    const DXGI_FORMAT depths[] = {DXGI_FORMAT_D32_FLOAT, DXGI_FORMAT_D24_UNORM_S8_UINT, DXGI_FORMAT_D16_UNORM};
    ASSERT_NO_FATAL_FAILURE(CreateInstance());
    Requirements();
    for (size_t n = 0; n < std::size(colours); ++n) {
        SCOPED_TRACE(colours[n]);
        // A file of its own, which no earlier case of this process wrote.
        std::string path = CurrentDirectory() + "/d3d11-frame" + std::to_string(n) + ".png";
        std::remove(path.c_str());
        SetEnvironment("KORRIN_OPENXR_FRAME_PNG", path);
        XrGraphicsBindingD3D11KHR binding{XR_TYPE_GRAPHICS_BINDING_D3D11_KHR};
        binding.device = device_;
        ASSERT_EQ(CreateSession(&binding), XR_SUCCESS);
        XrSwapchainCreateInfo colorInfo = Info(colours[n], XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT, 2);
        XrSwapchainCreateInfo depthInfo =
            Info(depths[n % std::size(depths)], XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 2);
        XrSwapchain color = XR_NULL_HANDLE, depth = XR_NULL_HANDLE;
        ASSERT_EQ(Make(colorInfo, color), XR_SUCCESS);
        ASSERT_EQ(Make(depthInfo, depth), XR_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(RunFocused());
        ASSERT_NO_FATAL_FAILURE(ShowFrame(*app_, local_, color, [&] {
            ClearEachImage(color, colorInfo);
            ClearEachImage(depth, depthInfo);
        }));
        // The copy is collected by a later frame or at the session's end.
        app_->DestroySession();
        EXPECT_EQ(KeptFrameRow(path, 64), "red") << path;
    }
}

// One image, acquired once in the swapchain's life.
TEST_F(OpenXrD3D11, StaticImageIsAcquiredOnce) {
    ASSERT_NO_FATAL_FAILURE(CreateRenderingSession());
    XrSwapchainCreateInfo info = Info(DXGI_FORMAT_R8G8B8A8_UNORM, XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT);
    info.createFlags = XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT;
    XrSwapchain swapchain = XR_NULL_HANDLE;
    ASSERT_EQ(Make(info, swapchain), XR_SUCCESS);
    EXPECT_EQ(Textures(swapchain).size(), 1u);
    ClearEachImage(swapchain, info);
    uint32_t index = UINT32_MAX;
    EXPECT_EQ(app_->ResultName(app_->xrAcquireSwapchainImage(swapchain, nullptr, &index)),
              "XR_ERROR_CALL_ORDER_INVALID");
}

// Swapchains OpenXR calls wrong: a format not offered, a use the format
// lacks, images asked for in another API's structure.
TEST_F(OpenXrD3D11, SwapchainsOfWhatIsNotOfferedAreRefused) {
    ASSERT_NO_FATAL_FAILURE(CreateRenderingSession());
    constexpr XrSwapchainUsageFlags kColor = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
    struct Case {
        const char* what;
        int64_t format;
        XrSwapchainUsageFlags usage;
        const char* expected;
    } cases[] = {
        {"a format not offered", DXGI_FORMAT_R32G32B32A32_FLOAT, kColor, "XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED"},
        {"a Vulkan format's number", 43 /* VK_FORMAT_R8G8B8A8_SRGB */, kColor, "XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED"},
        {"depth use of a colour format", DXGI_FORMAT_R8G8B8A8_UNORM, XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
         "XR_ERROR_FEATURE_UNSUPPORTED"},
        {"colour use of a depth format", DXGI_FORMAT_D32_FLOAT, kColor, "XR_ERROR_FEATURE_UNSUPPORTED"},
        {"sampled and mutable sRGB", DXGI_FORMAT_R8G8B8A8_UNORM_SRGB,
         kColor | XR_SWAPCHAIN_USAGE_SAMPLED_BIT | XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT, "XR_SUCCESS"},
        {"sampled depth", DXGI_FORMAT_D24_UNORM_S8_UINT,
         XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT, "XR_SUCCESS"},
    };
    for (const Case& c : cases) {
        XrSwapchain swapchain = XR_NULL_HANDLE;
        EXPECT_EQ(app_->ResultName(Make(Info(c.format, c.usage), swapchain)), c.expected) << c.what;
    }
    XrSwapchain swapchain = XR_NULL_HANDLE;
    ASSERT_EQ(Make(Info(DXGI_FORMAT_B8G8R8A8_UNORM, kColor), swapchain), XR_SUCCESS);
    auto enumerate = app_->xrEnumerateSwapchainImages;
    uint32_t count = 0;
    ASSERT_EQ(enumerate(swapchain, 0, &count, nullptr), XR_SUCCESS);
    std::vector<XrSwapchainImageD3D11KHR> images(count, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR});
    EXPECT_EQ(enumerate(swapchain, count, &count, reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data())),
              XR_ERROR_VALIDATION_FAILURE);
}

// Sessions OpenXR calls wrong, each with its code.
TEST_F(OpenXrD3D11, SessionsWithoutAGoodBindingAreRefused) {
    ASSERT_NO_FATAL_FAILURE(CreateInstance());
    XrGraphicsBindingD3D11KHR binding{XR_TYPE_GRAPHICS_BINDING_D3D11_KHR};
    binding.device = device_;
    EXPECT_EQ(app_->ResultName(CreateSession(&binding)), "XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING");
    Requirements();
    // No binding, and no headless extension to make that a session.
    EXPECT_EQ(app_->ResultName(CreateSession(nullptr)), "XR_ERROR_GRAPHICS_DEVICE_INVALID");
    XrGraphicsBindingD3D11KHR noDevice{XR_TYPE_GRAPHICS_BINDING_D3D11_KHR};
    EXPECT_EQ(app_->ResultName(CreateSession(&noDevice)), "XR_ERROR_GRAPHICS_DEVICE_INVALID");
    // Another API's binding, of an extension this instance did not enable.
    XrBaseInStructure d3d12{XR_TYPE_GRAPHICS_BINDING_D3D12_KHR};
    EXPECT_EQ(app_->ResultName(CreateSession(&d3d12)), "XR_ERROR_GRAPHICS_DEVICE_INVALID");
    EXPECT_EQ(app_->session, XR_NULL_HANDLE);
    EXPECT_EQ(app_->ResultName(CreateSession(&binding)), "XR_SUCCESS");
}

}  // namespace
}  // namespace krntest
