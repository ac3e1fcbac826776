// Rendering sessions with OpenGL: on X11 (XR_KHR_opengl_enable, Xlib
// binding), or on EGL (XR_MNDX_egl_enable) for applications without an X
// server. Swapchain images are textures of the application's context, and
// the left eye's image is read back about once a second when
// KORRIN_OPENXR_FRAME_PNG names a file to write it to.
// Nothing of OpenGL is linked: on X11 its library is loaded at run time, at
// the first such session; on EGL the application's eglGetProcAddress gives
// every function. Each is called through a pointer.
//
// The context is the application's. The binding lets the runtime use it
// only inside the session and swapchain calls and xrBeginFrame/xrEndFrame,
// where the application has it current on the calling thread or bound
// nowhere: there the runtime makes it current when it isn't (and puts back
// what was), and leaves it alone in every other call.
#define GL_GLEXT_PROTOTYPES  // declarations only, for decltype: nothing is linked
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#define EGL_EGL_PROTOTYPES 1  // as above
#include <EGL/egl.h>
#define XR_USE_PLATFORM_XLIB
#define XR_USE_PLATFORM_EGL
#define XR_USE_GRAPHICS_API_OPENGL
#include "graphics.h"

#include <openxr/openxr_platform.h>

#include "gl_formats.h"
#include "platform/host_os.h"
#include "png.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace krnxr {
namespace {

// The functions the runtime calls, by their own names.
// A list of names, laid out by hand: the formatter would indent it as code.
// clang-format off
#define KRNXR_GL_FUNCTIONS(_)                                                                                     \
    _(glGetError) _(glGetIntegerv) _(glGenTextures) _(glDeleteTextures) _(glBindTexture) _(glTexImage2D)          \
    _(glTexImage3D) _(glTexParameteri) _(glGenFramebuffers) _(glDeleteFramebuffers) _(glBindFramebuffer)          \
    _(glFramebufferTexture2D) _(glFramebufferTextureLayer) _(glCheckFramebufferStatus) _(glReadBuffer)            \
    _(glReadPixels) _(glPixelStorei) _(glGenBuffers) _(glDeleteBuffers) _(glBindBuffer) _(glBufferData)           \
    _(glMapBufferRange) _(glUnmapBuffer) _(glFenceSync) _(glClientWaitSync) _(glDeleteSync) _(glFlush)
#define KRNXR_GLX_FUNCTIONS(_)                                                                                    \
    _(glXGetCurrentContext) _(glXGetCurrentDisplay) _(glXGetCurrentDrawable) _(glXGetCurrentReadDrawable)         \
    _(glXMakeCurrent) _(glXMakeContextCurrent)
#define KRNXR_EGL_FUNCTIONS(_)                                                                                    \
    _(eglGetCurrentContext) _(eglGetCurrentDisplay) _(eglGetCurrentSurface) _(eglMakeCurrent)
// clang-format on

// OpenGL's functions and the window system's (GLX's or EGL's, as the
// session's binding is).
struct Gl {
#define KRNXR_GL_MEMBER(n) decltype(&::n) n = nullptr;
    KRNXR_GL_FUNCTIONS(KRNXR_GL_MEMBER)
    KRNXR_GLX_FUNCTIONS(KRNXR_GL_MEMBER)
    KRNXR_EGL_FUNCTIONS(KRNXR_GL_MEMBER)
#undef KRNXR_GL_MEMBER
};

// OpenGL's functions by `get(name)`; false when one is missing.
template <typename Get>
bool LoadGlFunctions(Gl& gl, Get get) {
    bool ok = true;
#define KRNXR_GL_LOAD(n) ok = ok && (gl.n = reinterpret_cast<decltype(&::n)>(get(#n))) != nullptr;
    KRNXR_GL_FUNCTIONS(KRNXR_GL_LOAD)
#undef KRNXR_GL_LOAD
    return ok;
}

// On X11: the functions from OpenGL's library, loaded at the first call;
// null when the library or one of them is missing. Through glvnd's dispatch
// they reach whichever context is current.
const Gl* LoadGlx() {
    static const Gl* loaded = []() -> const Gl* {
        std::string error;
        void* library = os::OpenSystemLibrary(os::OpenGlLibraryName(), error);
        if (library == nullptr) return nullptr;
        auto getProcAddress =
            reinterpret_cast<decltype(&::glXGetProcAddressARB)>(os::FindSymbol(library, "glXGetProcAddressARB"));
        if (getProcAddress == nullptr) return nullptr;
        static Gl gl;
        bool ok = LoadGlFunctions(
            gl, [&](const char* name) { return getProcAddress(reinterpret_cast<const GLubyte*>(name)); });
#define KRNXR_GLX_LOAD(n) ok = ok && (gl.n = reinterpret_cast<decltype(&::n)>(os::FindSymbol(library, #n))) != nullptr;
        KRNXR_GLX_FUNCTIONS(KRNXR_GLX_LOAD)
#undef KRNXR_GLX_LOAD
        return ok ? &gl : nullptr;
    }();
    return loaded;
}

// The application's context, from its binding: GLX's or EGL's handles.
struct Context {
    const Gl* gl = nullptr;
    // An EGL binding's functions, from its eglGetProcAddress.
    std::unique_ptr<Gl> own;
    bool egl = false;
    Display* display = nullptr;
    GLXDrawable drawable = 0;
    GLXContext context = nullptr;
    EGLDisplay eglDisplay = EGL_NO_DISPLAY;
    EGLContext eglContext = EGL_NO_CONTEXT;

    bool IsCurrent() const {
        return egl ? gl->eglGetCurrentContext() == eglContext : gl->glXGetCurrentContext() == context;
    }
};

// Makes the application's context current on this thread for a scope, when
// it isn't, and puts back what was current. Only inside the calls in which
// the binding lets the runtime use the context.
class ContextScope {
public:
    explicit ContextScope(const Context& c) : c_(c) {
        const Gl& gl = *c.gl;
        if (c.IsCurrent()) return;
        if (c.egl) {
            eglDisplay_ = gl.eglGetCurrentDisplay();
            eglDraw_ = gl.eglGetCurrentSurface(EGL_DRAW);
            eglRead_ = gl.eglGetCurrentSurface(EGL_READ);
            eglPrevious_ = gl.eglGetCurrentContext();
            // Without a surface: the runtime draws to none.
            switched_ = gl.eglMakeCurrent(c.eglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, c.eglContext) == EGL_TRUE;
        } else {
            display_ = gl.glXGetCurrentDisplay();
            draw_ = gl.glXGetCurrentDrawable();
            read_ = gl.glXGetCurrentReadDrawable();
            previous_ = gl.glXGetCurrentContext();
            switched_ = gl.glXMakeCurrent(c.display, c.drawable, c.context) == True;
        }
        ok_ = switched_;
    }
    ~ContextScope() {
        if (!switched_) return;
        const Gl& gl = *c_.gl;
        if (c_.egl && eglPrevious_ != EGL_NO_CONTEXT)
            gl.eglMakeCurrent(eglDisplay_, eglDraw_, eglRead_, eglPrevious_);
        else if (c_.egl)
            gl.eglMakeCurrent(c_.eglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        else if (previous_ != nullptr)
            gl.glXMakeContextCurrent(display_, draw_, read_, previous_);
        else
            gl.glXMakeContextCurrent(c_.display, None, None, nullptr);
    }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
    // False when the context could not be made current.
    bool ok() const { return ok_; }

private:
    const Context& c_;
    Display* display_ = nullptr;
    GLXDrawable draw_ = 0, read_ = 0;
    GLXContext previous_ = nullptr;
    EGLDisplay eglDisplay_ = EGL_NO_DISPLAY;
    EGLSurface eglDraw_ = EGL_NO_SURFACE, eglRead_ = EGL_NO_SURFACE;
    EGLContext eglPrevious_ = EGL_NO_CONTEXT;
    bool switched_ = false;
    bool ok_ = true;
};

// Mip levels of a full chain down to 1x1.
uint32_t FullMipChain(uint32_t width, uint32_t height) {
    uint32_t levels = 1;
    for (uint32_t size = width > height ? width : height; size > 1; size /= 2) ++levels;
    return levels;
}

struct OpenGlImages : SwapchainImages {
    std::shared_ptr<Context> context;
    const GlFormat* format = nullptr;
    GLenum target = GL_TEXTURE_2D;
    std::vector<GLuint> textures;
    // Destroyed by xrDestroySwapchain or xrDestroySession, where the
    // application's context is current or may be made so; when it is not
    // current here (the instance went first, and its context may be gone)
    // the textures go with the context.
    ~OpenGlImages() override {
        if (textures.empty() || !context->IsCurrent()) return;
        context->gl->glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
    }
};

class OpenGlSession : public GraphicsSession {
public:
    explicit OpenGlSession(std::shared_ptr<Context> context) : context_(std::move(context)) {
        framePath_ = os::Environment("KORRIN_OPENXR_FRAME_PNG");
    }

    // As the images: its objects go only with the application's context
    // current.
    ~OpenGlSession() override {
        const Gl& gl = *context_->gl;
        if (!context_->IsCurrent()) return;
        if (sync_) gl.glDeleteSync(sync_);
        if (buffer_) gl.glDeleteBuffers(1, &buffer_);
        if (framebuffer_) gl.glDeleteFramebuffers(1, &framebuffer_);
    }

    std::vector<int64_t> Formats() const override {
        std::vector<int64_t> formats;
        for (const GlFormat& f : GlFormats()) formats.push_back(f.internalFormat);
        return formats;
    }

    XrResult CreateImages(const XrSwapchainCreateInfo& info, uint32_t count,
                          std::unique_ptr<SwapchainImages>& out) override {
        KRNXR_ASSERT_LOCKED();
        const GlFormat* format = FindGlFormat(info.format);
        if (format == nullptr) return XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED;
        if (!GlUsageSupported(*format, info.usageFlags) || info.mipCount > FullMipChain(info.width, info.height))
            return XR_ERROR_FEATURE_UNSUPPORTED;
        ContextScope scope(*context_);
        if (!scope.ok()) return XR_ERROR_RUNTIME_FAILURE;
        const Gl& gl = *context_->gl;
        auto made = std::make_unique<OpenGlImages>();
        made->context = context_;
        made->format = format;
        made->target = info.arraySize > 1 ? GL_TEXTURE_2D_ARRAY : GL_TEXTURE_2D;
        GLint bound = 0;
        gl.glGetIntegerv(made->target == GL_TEXTURE_2D ? GL_TEXTURE_BINDING_2D : GL_TEXTURE_BINDING_2D_ARRAY, &bound);
        // Errors the application left are not this call's: taken off first,
        // bounded, as a lost context may keep reporting one.
        for (int i = 0; i < 16 && gl.glGetError() != GL_NO_ERROR; ++i) {}
        made->textures.resize(count);
        gl.glGenTextures(static_cast<GLsizei>(count), made->textures.data());
        for (GLuint texture : made->textures) {
            gl.glBindTexture(made->target, texture);
            for (uint32_t level = 0; level < info.mipCount; ++level) {
                GLsizei w = std::max<GLsizei>(1, GLsizei(info.width >> level));
                GLsizei h = std::max<GLsizei>(1, GLsizei(info.height >> level));
                auto internal = static_cast<GLint>(format->internalFormat);
                if (made->target == GL_TEXTURE_2D)
                    gl.glTexImage2D(GL_TEXTURE_2D, GLint(level), internal, w, h, 0, format->format, format->type,
                                    nullptr);
                else
                    gl.glTexImage3D(GL_TEXTURE_2D_ARRAY, GLint(level), internal, w, h, GLsizei(info.arraySize), 0,
                                    format->format, format->type, nullptr);
            }
            // Complete with the levels it has, whatever the application samples.
            gl.glTexParameteri(made->target, GL_TEXTURE_MAX_LEVEL, GLint(info.mipCount - 1));
        }
        gl.glBindTexture(made->target, static_cast<GLuint>(bound));
        GLenum error = gl.glGetError();
        if (error == GL_OUT_OF_MEMORY) return XR_ERROR_OUT_OF_MEMORY;
        if (error != GL_NO_ERROR) return XR_ERROR_RUNTIME_FAILURE;
        out = std::move(made);
        return XR_SUCCESS;
    }

    // Textures need no hand-over: OpenGL orders the application's use.
    XrResult Acquire(SwapchainImages&, uint32_t) override { return XR_SUCCESS; }

    XrResult EnumerateImages(SwapchainImages& images, uint32_t capacity, uint32_t* countOutput,
                             XrSwapchainImageBaseHeader* out) override {
        auto& gi = static_cast<OpenGlImages&>(images);
        if (countOutput == nullptr) return XR_ERROR_VALIDATION_FAILURE;
        *countOutput = static_cast<uint32_t>(gi.textures.size());
        if (capacity == 0) return XR_SUCCESS;
        if (capacity < gi.textures.size()) return XR_ERROR_SIZE_INSUFFICIENT;
        if (out == nullptr) return XR_ERROR_VALIDATION_FAILURE;
        auto* gl = reinterpret_cast<XrSwapchainImageOpenGLKHR*>(out);
        for (size_t i = 0; i < gi.textures.size(); ++i)
            if (gl[i].type != XR_TYPE_SWAPCHAIN_IMAGE_OPENGL_KHR) return XR_ERROR_VALIDATION_FAILURE;
        for (size_t i = 0; i < gi.textures.size(); ++i) gl[i].image = gi.textures[i];
        return XR_SUCCESS;
    }

    void OfferLeftEye(SwapchainImages& images, uint32_t index, const XrRect2Di& rect, uint32_t arrayIndex) override {
        KRNXR_ASSERT_LOCKED();
        auto& gi = static_cast<OpenGlImages&>(images);
        if (framePath_.empty() || !gi.format->color || index >= gi.textures.size()) return;
        ContextScope scope(*context_);
        if (!scope.ok()) return;
        Collect();
        // A copy still running holds the next one back.
        if (sync_) return;
        XrTime now = os::Now();
        if (lastKept_ != 0 && now - lastKept_ < 1'000'000'000) return;
        lastKept_ = now;
        ReadBack(gi, gi.textures[index], rect, arrayIndex);
    }

    // Called by xrEndSession too, in which the context is not the runtime's
    // to use: a copy still running is left, the last one collected written.
    void Finish() override {
        KRNXR_ASSERT_LOCKED();
        if (!framePath_.empty() && !pixels_.empty()) WritePng(framePath_, width_, height_, pixels_);
    }

private:
    // Starts an asynchronous copy of the rectangle (whose origin is the
    // image's bottom left, as OpenGL's) into a pixel buffer, fenced; the
    // application's bindings are put back as they were.
    void ReadBack(const OpenGlImages& gi, GLuint texture, const XrRect2Di& rect, uint32_t layer) {
        const Gl& gl = *context_->gl;
        auto w = static_cast<uint32_t>(rect.extent.width), h = static_cast<uint32_t>(rect.extent.height);
        GLint readFramebuffer = 0, packBuffer = 0, alignment = 0, rowLength = 0, skipRows = 0, skipPixels = 0;
        gl.glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
        gl.glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer);
        gl.glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
        gl.glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
        gl.glGetIntegerv(GL_PACK_SKIP_ROWS, &skipRows);
        gl.glGetIntegerv(GL_PACK_SKIP_PIXELS, &skipPixels);
        if (framebuffer_ == 0) gl.glGenFramebuffers(1, &framebuffer_);
        if (buffer_ == 0) gl.glGenBuffers(1, &buffer_);
        gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
        if (gi.target == GL_TEXTURE_2D)
            gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        else
            gl.glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, GLint(layer));
        gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
        bool complete = gl.glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer_);
        if (complete) {
            size_t size = size_t(w) * h * 4;
            if (size != bufferSize_) {
                gl.glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(size), nullptr, GL_STREAM_READ);
                bufferSize_ = size;
            }
            gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
            gl.glPixelStorei(GL_PACK_ROW_LENGTH, 0);
            gl.glPixelStorei(GL_PACK_SKIP_ROWS, 0);
            gl.glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
            gl.glReadPixels(rect.offset.x, rect.offset.y, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
            sync_ = gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            // Sent now, so that the fence is signalled by the next frame.
            gl.glFlush();
            copyWidth_ = w;
            copyHeight_ = h;
        }
        gl.glPixelStorei(GL_PACK_ALIGNMENT, alignment);
        gl.glPixelStorei(GL_PACK_ROW_LENGTH, rowLength);
        gl.glPixelStorei(GL_PACK_SKIP_ROWS, skipRows);
        gl.glPixelStorei(GL_PACK_SKIP_PIXELS, skipPixels);
        gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(packBuffer));
        // The texture is not held on to: it may go before the next frame.
        gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFramebuffer));
    }

    // The copy's pixels, once its fence is signalled, written to the file.
    void Collect() {
        if (sync_ == nullptr) return;
        const Gl& gl = *context_->gl;
        GLenum state = gl.glClientWaitSync(sync_, 0, 0);
        if (state == GL_TIMEOUT_EXPIRED) return;
        gl.glDeleteSync(sync_);
        sync_ = nullptr;
        if (state == GL_WAIT_FAILED) return;
        GLint packBuffer = 0;
        gl.glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer);
        gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer_);
        size_t size = size_t(copyWidth_) * copyHeight_ * 4;
        const void* mapped = gl.glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(size), GL_MAP_READ_BIT);
        if (mapped != nullptr) {
            pixels_.assign(static_cast<const uint8_t*>(mapped), static_cast<const uint8_t*>(mapped) + size);
            gl.glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        }
        gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(packBuffer));
        if (mapped == nullptr) return;
        FlipRows(pixels_, copyWidth_, copyHeight_);
        for (size_t i = 3; i < pixels_.size(); i += 4) pixels_[i] = 255;  // a frame is shown opaque
        width_ = copyWidth_;
        height_ = copyHeight_;
        WritePng(framePath_, width_, height_, pixels_);
    }

    std::shared_ptr<Context> context_;
    std::string framePath_;
    XrTime lastKept_ = 0;
    GLuint framebuffer_ = 0;
    GLuint buffer_ = 0;
    size_t bufferSize_ = 0;
    GLsync sync_ = nullptr;
    uint32_t copyWidth_ = 0, copyHeight_ = 0;
    std::vector<uint8_t> pixels_;
    uint32_t width_ = 0, height_ = 0;
};

// ---- the extension's function

XRAPI_ATTR XrResult XRAPI_CALL GetOpenGLGraphicsRequirements(XrInstance instance, XrSystemId systemId,
                                                             XrGraphicsRequirementsOpenGLKHR* requirements) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    // EGL's binding has no requirements call of its own: its applications
    // ask this one.
    if (!Enabled(*inst, XR_KHR_OPENGL_ENABLE_EXTENSION_NAME) && !Enabled(*inst, XR_MNDX_EGL_ENABLE_EXTENSION_NAME))
        return XR_ERROR_FUNCTION_UNSUPPORTED;
    if (XrResult r = CheckSystem(*inst, systemId); r != XR_SUCCESS) return r;
    if (requirements == nullptr || requirements->type != XR_TYPE_GRAPHICS_REQUIREMENTS_OPENGL_KHR)
        return XR_ERROR_VALIDATION_FAILURE;
    // Framebuffer objects, texture arrays, pixel buffers and fences: 3.2's;
    // 3.3 is the oldest core profile applications ask for.
    requirements->minApiVersionSupported = XR_MAKE_VERSION(3, 3, 0);
    requirements->maxApiVersionSupported = XR_MAKE_VERSION(4, 6, 0);
    inst->graphicsRequirementsQueried.push_back(XR_KHR_OPENGL_ENABLE_EXTENSION_NAME);
    return XR_SUCCESS;
}

PFN_xrVoidFunction OpenGlFunction(const char* name) {
    if (std::strcmp(name, "xrGetOpenGLGraphicsRequirementsKHR") == 0)
        return reinterpret_cast<PFN_xrVoidFunction>(&GetOpenGLGraphicsRequirements);
    return nullptr;
}

// ---- the session, from the Xlib or the EGL binding

bool RequirementsQueried(const Instance& instance) {
    for (const std::string& name : instance.graphicsRequirementsQueried)
        if (name == XR_KHR_OPENGL_ENABLE_EXTENSION_NAME) return true;
    return false;
}

XrResult CreateOpenGlSession(Instance& instance, const XrBaseInStructure& in,
                             std::unique_ptr<GraphicsSession>& session) {
    KRNXR_ASSERT_LOCKED();
    const auto& binding = reinterpret_cast<const XrGraphicsBindingOpenGLXlibKHR&>(in);
    if (!RequirementsQueried(instance)) return XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING;
    if (binding.xDisplay == nullptr || binding.glxContext == nullptr || binding.glxDrawable == 0)
        return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    const Gl* gl = LoadGlx();
    if (gl == nullptr) return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    auto context = std::make_shared<Context>();
    context->gl = gl;
    context->display = binding.xDisplay;
    context->drawable = binding.glxDrawable;
    context->context = binding.glxContext;
    session = std::make_unique<OpenGlSession>(context);
    return XR_SUCCESS;
}

XrResult CreateEglSession(Instance& instance, const XrBaseInStructure& in, std::unique_ptr<GraphicsSession>& session) {
    KRNXR_ASSERT_LOCKED();
    const auto& binding = reinterpret_cast<const XrGraphicsBindingEGLMNDX&>(in);
    if (!RequirementsQueried(instance)) return XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING;
    if (binding.getProcAddress == nullptr || binding.display == EGL_NO_DISPLAY || binding.context == EGL_NO_CONTEXT)
        return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    auto context = std::make_shared<Context>();
    context->own = std::make_unique<Gl>();
    Gl& gl = *context->own;
    auto get = [&](const char* name) { return binding.getProcAddress(name); };
    bool ok = LoadGlFunctions(gl, get);
#define KRNXR_EGL_LOAD(n) ok = ok && (gl.n = reinterpret_cast<decltype(&::n)>(get(#n))) != nullptr;
    KRNXR_EGL_FUNCTIONS(KRNXR_EGL_LOAD)
#undef KRNXR_EGL_LOAD
    if (!ok) return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    context->gl = &gl;
    context->egl = true;
    context->eglDisplay = binding.display;
    context->eglContext = binding.context;
    session = std::make_unique<OpenGlSession>(context);
    return XR_SUCCESS;
}

}  // namespace

extern const GraphicsApi kOpenGlApi = {XR_KHR_OPENGL_ENABLE_EXTENSION_NAME, XR_KHR_opengl_enable_SPEC_VERSION,
                                       &OpenGlFunction, XR_TYPE_GRAPHICS_BINDING_OPENGL_XLIB_KHR, &CreateOpenGlSession};
extern const GraphicsApi kEglApi = {XR_MNDX_EGL_ENABLE_EXTENSION_NAME, XR_MNDX_egl_enable_SPEC_VERSION, &OpenGlFunction,
                                    XR_TYPE_GRAPHICS_BINDING_EGL_MNDX, &CreateEglSession};

}  // namespace krnxr
