// Rendering sessions as OpenGL applications without an X server meet them:
// through Debian's OpenXR loader, with XR_MNDX_egl_enable, on Mesa's
// software OpenGL in a surfaceless EGL context. The session's calls answer
// as OpenXR says to a binding that is missing its requirements call or its
// context, images are textures of the application's context, and the kept
// frame is the left eye's layer with its rows top first (OpenGL's come
// bottom first).
#include "device_sim.h"
#include "test_platform.h"
#include "xr_driver.h"

#include <dlfcn.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#define XR_USE_PLATFORM_EGL
#define XR_USE_GRAPHICS_API_OPENGL
#include <openxr/openxr_platform.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

extern "C" XRAPI_ATTR XrResult XRAPI_CALL xrGetInstanceProcAddr(XrInstance, const char*, PFN_xrVoidFunction*);

// Debian's loader (1.0.20) keeps a few allocations of each instance past
// xrDestroyInstance; they are its own, not the runtime's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libopenxr_loader.so\n"; }

// Mesa's rasteriser (llvmpipe, in swrast_dri.so) hands work to threads of
// its own and syncs with them by means ThreadSanitizer (the linux-tsan
// preset) does not see in a library not built for it: a fence made and
// ended in one glClear was once reported as racing with the worker that
// signalled it, inside the driver alone. Races whose stack passes through
// the driver are left to Mesa.
extern "C" const char* __tsan_default_suppressions() { return "race:swrast_dri.so\n"; }

namespace krntest {
namespace {

constexpr int64_t kRgba8 = 0x8058;  // GL_RGBA8

// A surfaceless EGL context of OpenGL 3.3 core, current on this thread, and
// the OpenGL functions the test draws with, through eglGetProcAddress (the
// declarations only give their types).
// Mesa's EGL vendor library and its drivers, loaded for a display and
// unloaded when the last one ends, orphan blocks their globals still point
// to, which LeakSanitizer (the linux-asan preset) would report as this
// process's leaks. References of the test's own keep them loaded.
void KeepDriverLoaded() {
    static const bool kept = [] {
        for (const char* library : {"libEGL_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
                                    "/usr/lib/x86_64-linux-gnu/dri/kms_swrast_dri.so"})
            dlopen(library, RTLD_NOW | RTLD_LOCAL);
        return true;
    }();
    (void)kept;
}

struct EglContext {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    EGLContext context = EGL_NO_CONTEXT;
    PFNGLGENFRAMEBUFFERSPROC genFramebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bindFramebuffer = nullptr;
    PFNGLFRAMEBUFFERTEXTURELAYERPROC framebufferTextureLayer = nullptr;
    decltype(&::glClearColor) clearColor = nullptr;
    decltype(&::glClear) clear = nullptr;
    decltype(&::glScissor) scissor = nullptr;
    decltype(&::glEnable) enable = nullptr;
    decltype(&::glDisable) disable = nullptr;
    decltype(&::glFinish) finish = nullptr;
    decltype(&::glIsTexture) isTexture = nullptr;

    // "" when made, else what is missing.
    std::string Create() {
        KeepDriverLoaded();
        auto platformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (platformDisplay == nullptr) return "EGL's platform displays (libegl1)";
        display = platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major = 0, minor = 0;
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor))
            return "Mesa's surfaceless EGL (libegl-mesa0)";
        eglBindAPI(EGL_OPENGL_API);
        // A surfaceless display has no windows: its configurations are of pbuffers.
        const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                           EGL_NONE};
        EGLint count = 0;
        if (!eglChooseConfig(display, configAttributes, &config, 1, &count) || count == 0)
            return "an OpenGL configuration of EGL";
        const EGLint contextAttributes[] = {
            EGL_CONTEXT_MAJOR_VERSION,           3,       EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
            EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
        context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
        if (context == EGL_NO_CONTEXT || !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context))
            return "an OpenGL 3.3 context of EGL";
        Get("glGenFramebuffers", genFramebuffers);
        Get("glBindFramebuffer", bindFramebuffer);
        Get("glFramebufferTextureLayer", framebufferTextureLayer);
        Get("glClearColor", clearColor);
        Get("glClear", clear);
        Get("glScissor", scissor);
        Get("glEnable", enable);
        Get("glDisable", disable);
        Get("glFinish", finish);
        Get("glIsTexture", isTexture);
        return "";
    }

    template <typename F>
    static void Get(const char* name, F& f) {
        f = reinterpret_cast<F>(eglGetProcAddress(name));
    }

    void Destroy() {
        if (display == EGL_NO_DISPLAY) return;
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
        eglTerminate(display);
        display = EGL_NO_DISPLAY;
    }

    XrGraphicsBindingEGLMNDX Binding() const {
        XrGraphicsBindingEGLMNDX binding{XR_TYPE_GRAPHICS_BINDING_EGL_MNDX};
        binding.getProcAddress = &eglGetProcAddress;
        binding.display = display;
        binding.config = config;
        binding.context = context;
        return binding;
    }

    // Clears the rows below `split` of a texture's layer to `below`, the
    // rest to `above` (OpenGL's rows count from the bottom).
    void ClearLayer(GLuint texture, GLint layer, GLint split, const float below[3], const float above[3]) {
        GLuint framebuffer = 0;
        genFramebuffers(1, &framebuffer);
        bindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
        framebufferTextureLayer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, layer);
        enable(GL_SCISSOR_TEST);
        scissor(0, 0, 64, split);
        clearColor(below[0], below[1], below[2], 1);
        clear(GL_COLOR_BUFFER_BIT);
        scissor(0, split, 64, 64 - split);
        clearColor(above[0], above[1], above[2], 1);
        clear(GL_COLOR_BUFFER_BIT);
        disable(GL_SCISSOR_TEST);
        bindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        finish();
    }
};

class OpenXrOpenGl : public ::testing::Test {
protected:
    void SetUp() override {
        SetEnvironment("XR_RUNTIME_JSON", KRNXR_MANIFEST);
        UnsetEnvironment("XR_ENABLE_API_LAYERS");
        framePath_ = CurrentDirectory() + "/gl_frame.png";
        std::remove(framePath_.c_str());
        SetEnvironment("KORRIN_OPENXR_FRAME_PNG", framePath_);
        std::string missing = egl_.Create();
        if (!missing.empty()) {
            if (UnderCi()) FAIL() << missing << " is missing: scripts/install-deps.sh installs it";
            GTEST_SKIP() << missing << " is missing";
        }
        ASSERT_TRUE(sim_.Start(ScenarioPath("still.json")));
        SetEnvironment("KORRIN_ADDRESS", sim_.Address());
        ASSERT_EQ(app_.CreateInstance({"XR_MNDX_egl_enable", "XR_KHR_opengl_enable"}), XR_SUCCESS);
        ASSERT_EQ(app_.WaitForSystem(10000), XR_SUCCESS);
        Look("xrGetOpenGLGraphicsRequirementsKHR", requirements_);
    }

    void TearDown() override {
        app_.Destroy();
        egl_.Destroy();
        sim_.Stop();
    }

    template <typename F>
    void Look(const char* name, F& f) {
        app_.getInstanceProcAddr(app_.instance, name, reinterpret_cast<PFN_xrVoidFunction*>(&f));
        ASSERT_NE(f, nullptr) << name;
    }

    XrResult CreateSession(const XrGraphicsBindingEGLMNDX& binding) {
        XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
        info.next = &binding;
        info.systemId = app_.system;
        return app_.xrCreateSession(app_.instance, &info, &app_.session);
    }

    void QueryRequirements() {
        XrGraphicsRequirementsOpenGLKHR requirements{XR_TYPE_GRAPHICS_REQUIREMENTS_OPENGL_KHR};
        ASSERT_EQ(requirements_(app_.instance, app_.system, &requirements), XR_SUCCESS);
        EXPECT_LE(requirements.minApiVersionSupported, XR_MAKE_VERSION(3, 3, 0));
    }

    EglContext egl_;
    DeviceSim sim_;
    XrApp app_{&::xrGetInstanceProcAddr};
    std::string framePath_;
    PFN_xrGetOpenGLGraphicsRequirementsKHR requirements_ = nullptr;
};

// A binding before its requirements call, and one without a context or
// eglGetProcAddress, makes no session; the whole binding does.
TEST_F(OpenXrOpenGl, BindingsThatMakeNoSession) {
    XrGraphicsBindingEGLMNDX binding = egl_.Binding();
    EXPECT_EQ(app_.ResultName(CreateSession(binding)), "XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING");
    ASSERT_NO_FATAL_FAILURE(QueryRequirements());
    XrGraphicsBindingEGLMNDX noContext = binding, noProcAddress = binding;
    noContext.context = EGL_NO_CONTEXT;
    noProcAddress.getProcAddress = nullptr;
    for (const XrGraphicsBindingEGLMNDX* bad : {&noContext, &noProcAddress})
        EXPECT_EQ(app_.ResultName(CreateSession(*bad)), "XR_ERROR_GRAPHICS_DEVICE_INVALID");
    EXPECT_EQ(app_.ResultName(CreateSession(binding)), "XR_SUCCESS");
}

// A two-layer colour swapchain's images are textures of the context; the
// left eye shows layer 1, red below and blue above, and the kept frame has
// the blue rows first.
TEST_F(OpenXrOpenGl, KeptFrameIsTheLeftEyesLayerUpright) {
    ASSERT_NO_FATAL_FAILURE(QueryRequirements());
    ASSERT_EQ(CreateSession(egl_.Binding()), XR_SUCCESS);
    uint32_t count = 0;
    ASSERT_EQ(app_.xrEnumerateSwapchainFormats(app_.session, 0, &count, nullptr), XR_SUCCESS);
    std::vector<int64_t> formats(count);
    ASSERT_EQ(app_.xrEnumerateSwapchainFormats(app_.session, count, &count, formats.data()), XR_SUCCESS);
    ASSERT_NE(std::find(formats.begin(), formats.end(), kRgba8), formats.end());

    XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
    info.format = kRgba8;
    info.sampleCount = info.faceCount = info.mipCount = 1;
    info.width = info.height = 64;
    info.arraySize = 2;
    XrSwapchain swapchain = XR_NULL_HANDLE;
    ASSERT_EQ(app_.xrCreateSwapchain(app_.session, &info, &swapchain), XR_SUCCESS);
    ASSERT_EQ(app_.xrEnumerateSwapchainImages(swapchain, 0, &count, nullptr), XR_SUCCESS);
    std::vector<XrSwapchainImageOpenGLKHR> images(count, {XR_TYPE_SWAPCHAIN_IMAGE_OPENGL_KHR});
    ASSERT_EQ(app_.xrEnumerateSwapchainImages(swapchain, count, &count,
                                              reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data())),
              XR_SUCCESS);
    for (const auto& image : images) EXPECT_TRUE(egl_.isTexture(image.image)) << image.image;

    XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
    spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
    spaceInfo.poseInReferenceSpace.orientation.w = 1;
    XrSpace local = XR_NULL_HANDLE;
    ASSERT_EQ(app_.xrCreateReferenceSpace(app_.session, &spaceInfo, &local), XR_SUCCESS);
    ASSERT_TRUE(app_.RunUntil(XR_SESSION_STATE_FOCUSED, 5000)) << StateName(app_.state);

    const float red[3] = {1, 0, 0}, blue[3] = {0, 0, 1}, green[3] = {0, 1, 0};
    // The copy is collected by a later frame: frames until the file is there.
    bool kept = false;
    for (int frame = 0; frame < 200 && !kept; ++frame) {
        XrFrameWaitInfo wait{XR_TYPE_FRAME_WAIT_INFO};
        XrFrameState state{XR_TYPE_FRAME_STATE};
        ASSERT_EQ(app_.xrWaitFrame(app_.session, &wait, &state), XR_SUCCESS);
        XrFrameBeginInfo begin{XR_TYPE_FRAME_BEGIN_INFO};
        ASSERT_EQ(app_.xrBeginFrame(app_.session, &begin), XR_SUCCESS);
        uint32_t index = 0;
        ASSERT_EQ(app_.xrAcquireSwapchainImage(swapchain, nullptr, &index), XR_SUCCESS);
        XrSwapchainImageWaitInfo waitImage{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
        waitImage.timeout = XR_INFINITE_DURATION;
        ASSERT_EQ(app_.xrWaitSwapchainImage(swapchain, &waitImage), XR_SUCCESS);
        egl_.ClearLayer(images[index].image, 1, 32, red, blue);
        egl_.ClearLayer(images[index].image, 0, 32, green, green);
        ASSERT_EQ(app_.xrReleaseSwapchainImage(swapchain, nullptr), XR_SUCCESS);
        ASSERT_EQ(app_.EndFrameShowing(state.predictedDisplayTime, local, swapchain, {{0, 0}, {64, 64}}), XR_SUCCESS);
        kept = std::ifstream(framePath_).good();
    }
    ASSERT_TRUE(kept) << "no frame was kept";
    // The PNG's image data is stored uncompressed: a row is its filter byte
    // (0) and 64 opaque pixels; the top row comes first.
    std::ifstream in(framePath_, std::ios::binary);
    std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto row = [](uint8_t r, uint8_t g, uint8_t b) {
        std::vector<uint8_t> bytes = {0};
        for (int x = 0; x < 64; ++x) bytes.insert(bytes.end(), {r, g, b, 255});
        return bytes;
    };
    std::vector<uint8_t> blueRow = row(0, 0, 255), redRow = row(255, 0, 0);
    auto firstBlue = std::search(png.begin(), png.end(), blueRow.begin(), blueRow.end());
    auto firstRed = std::search(png.begin(), png.end(), redRow.begin(), redRow.end());
    ASSERT_NE(firstBlue, png.end()) << "the kept frame is not the left eye's layer";
    ASSERT_NE(firstRed, png.end()) << "the kept frame is not the left eye's layer";
    EXPECT_LT(firstBlue, firstRed) << "the kept frame is upside down";
    EXPECT_EQ(std::distance(firstBlue, firstRed), 32 * 257) << "the red half starts in the middle";
}

}  // namespace
}  // namespace krntest
