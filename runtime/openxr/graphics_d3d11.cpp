// Rendering sessions with Direct3D 11 (XR_KHR_D3D11_enable): swapchain
// images are textures of the application's device, and the left eye's image
// is read back about once a second when KORRIN_OPENXR_FRAME_PNG names a file
// to write it to. Nothing is shown: the wire to the device carries no frames.
// Nothing of Direct3D is imported: the device's own methods do the work, and
// DXGI, which names the adapter, is loaded from the system at run time.
#include <windows.h>
// openxr_platform.h's Windows structures name IUnknown.
#include <unknwn.h>

#include <d3d11.h>
#include <dxgi.h>

#define XR_USE_GRAPHICS_API_D3D11
#include "graphics.h"

#include <openxr/openxr_platform.h>

#include "d3d11_check.h"
#include "platform/host_os.h"
#include "png.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace krnxr {
namespace {

// The formats offered, preferred first, of those the device can render to.
const DXGI_FORMAT kFormats[] = {DXGI_FORMAT_R8G8B8A8_UNORM_SRGB,
                                DXGI_FORMAT_B8G8R8A8_UNORM_SRGB,
                                DXGI_FORMAT_R8G8B8A8_UNORM,
                                DXGI_FORMAT_B8G8R8A8_UNORM,
                                DXGI_FORMAT_D32_FLOAT,
                                DXGI_FORMAT_D24_UNORM_S8_UINT,
                                DXGI_FORMAT_D16_UNORM};

bool IsDepth(int64_t format) {
    return format == DXGI_FORMAT_D32_FLOAT || format == DXGI_FORMAT_D24_UNORM_S8_UINT ||
           format == DXGI_FORMAT_D16_UNORM;
}
bool IsBgra(int64_t format) {
    return format == DXGI_FORMAT_B8G8R8A8_UNORM || format == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB;
}

// The typeless format of a format's family: what a texture is made of when
// the application makes views of several formats (mutable), or samples a
// depth image, which needs a colour view of it.
DXGI_FORMAT Typeless(int64_t format) {
    switch (format) {
        case DXGI_FORMAT_R8G8B8A8_UNORM:
        case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB: return DXGI_FORMAT_R8G8B8A8_TYPELESS;
        case DXGI_FORMAT_B8G8R8A8_UNORM:
        case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB: return DXGI_FORMAT_B8G8R8A8_TYPELESS;
        case DXGI_FORMAT_D32_FLOAT: return DXGI_FORMAT_R32_TYPELESS;
        case DXGI_FORMAT_D24_UNORM_S8_UINT: return DXGI_FORMAT_R24G8_TYPELESS;
        case DXGI_FORMAT_D16_UNORM: return DXGI_FORMAT_R16_TYPELESS;
        default: return static_cast<DXGI_FORMAT>(format);
    }
}

// Mip levels of a full chain down to 1x1.
uint32_t FullMipChain(uint32_t width, uint32_t height) {
    uint32_t levels = 1;
    for (uint32_t size = width > height ? width : height; size > 1; size /= 2) ++levels;
    return levels;
}

template <typename T>
void Release(T*& p) {
    if (p != nullptr) p->Release();
    p = nullptr;
}

// The adapter applications are to render with: the system's first, the one
// a device made without naming an adapter is on. False when DXGI is missing
// or lists none.
bool FirstAdapter(LUID& luid) {
    using CreateFactory = HRESULT(WINAPI*)(REFIID, void**);
    static const CreateFactory create = [] {
        std::string error;
        void* dxgi = os::OpenSystemLibrary("dxgi.dll", error);
        return dxgi ? reinterpret_cast<CreateFactory>(os::FindSymbol(dxgi, "CreateDXGIFactory1")) : nullptr;
    }();
    if (create == nullptr) return false;
    IDXGIFactory1* factory = nullptr;
    if (FAILED(create(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory)))) return false;
    IDXGIAdapter1* adapter = nullptr;
    bool found = SUCCEEDED(factory->EnumAdapters1(0, &adapter));
    if (found) {
        DXGI_ADAPTER_DESC1 desc{};
        found = SUCCEEDED(adapter->GetDesc1(&desc));
        luid = desc.AdapterLuid;
    }
    Release(adapter);
    Release(factory);
    return found;
}

// The adapter a device is on; false when DXGI can't say.
bool DeviceAdapter(ID3D11Device* device, LUID& luid) {
    IDXGIDevice* dxgiDevice = nullptr;
    if (FAILED(device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgiDevice)))) return false;
    IDXGIAdapter* adapter = nullptr;
    bool found = SUCCEEDED(dxgiDevice->GetAdapter(&adapter));
    if (found) {
        DXGI_ADAPTER_DESC desc{};
        found = SUCCEEDED(adapter->GetDesc(&desc));
        luid = desc.AdapterLuid;
    }
    Release(adapter);
    Release(dxgiDevice);
    return found;
}

struct D3D11Images : SwapchainImages {
    int64_t format = 0;
    uint32_t mipLevels = 1;
    std::vector<ID3D11Texture2D*> textures;
    ~D3D11Images() override {
        for (ID3D11Texture2D*& texture : textures) Release(texture);
    }
};

class D3D11Session : public GraphicsSession {
public:
    D3D11Session(ID3D11Device* device, std::vector<int64_t> formats) : device_(device), formats_(std::move(formats)) {
        device_->AddRef();
        device_->GetImmediateContext(&context_);
        framePath_ = os::Environment("KORRIN_OPENXR_FRAME_PNG");
    }

    ~D3D11Session() override {
        Release(staging_);
        Release(context_);
        Release(device_);
    }

    std::vector<int64_t> Formats() const override { return formats_; }

    XrResult CreateImages(const XrSwapchainCreateInfo& info, uint32_t count,
                          std::unique_ptr<SwapchainImages>& out) override {
        KRNXR_ASSERT_LOCKED();
        bool depth = IsDepth(info.format);
        XrSwapchainUsageFlags u = info.usageFlags;
        // What the device can't make is unsupported, never a texture made
        // anyway without the use asked for: sRGB formats, for one, have no
        // unordered access, and a depth format is no render target.
        UINT support = 0;
        if (FAILED(device_->CheckFormatSupport(static_cast<DXGI_FORMAT>(info.format), &support)))
            return XR_ERROR_FEATURE_UNSUPPORTED;
        D3D11_TEXTURE2D_DESC desc{};
        desc.Width = info.width;
        desc.Height = info.height;
        desc.MipLevels = info.mipCount;
        desc.ArraySize = info.arraySize;
        desc.Format = static_cast<DXGI_FORMAT>(info.format);
        desc.SampleDesc.Count = 1;
        desc.Usage = D3D11_USAGE_DEFAULT;
        // The texture is handed over as a target, whatever the application
        // asked for.
        desc.BindFlags = depth ? D3D11_BIND_DEPTH_STENCIL : D3D11_BIND_RENDER_TARGET;
        if (depth && (u & (XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT)))
            return XR_ERROR_FEATURE_UNSUPPORTED;
        if (!depth && (u & XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)) return XR_ERROR_FEATURE_UNSUPPORTED;
        if (u & XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT) {
            if (!(support & D3D11_FORMAT_SUPPORT_TYPED_UNORDERED_ACCESS_VIEW)) return XR_ERROR_FEATURE_UNSUPPORTED;
            desc.BindFlags |= D3D11_BIND_UNORDERED_ACCESS;
        }
        if (u & XR_SWAPCHAIN_USAGE_SAMPLED_BIT) desc.BindFlags |= D3D11_BIND_SHADER_RESOURCE;
        if ((u & XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT) || (depth && (u & XR_SWAPCHAIN_USAGE_SAMPLED_BIT)))
            desc.Format = Typeless(info.format);
        if (info.mipCount > FullMipChain(info.width, info.height) ||
            info.arraySize > D3D11_REQ_TEXTURE2D_ARRAY_AXIS_DIMENSION)
            return XR_ERROR_FEATURE_UNSUPPORTED;
        auto made = std::make_unique<D3D11Images>();
        made->format = info.format;
        made->mipLevels = info.mipCount;
        for (uint32_t i = 0; i < count; ++i) {
            ID3D11Texture2D* texture = nullptr;
            if (FAILED(device_->CreateTexture2D(&desc, nullptr, &texture))) return XR_ERROR_RUNTIME_FAILURE;
            made->textures.push_back(texture);
        }
        out = std::move(made);
        return XR_SUCCESS;
    }

    // Direct3D 11 orders the application's and the runtime's work on the
    // device itself: nothing to do before an image is handed out.
    XrResult Acquire(SwapchainImages&, uint32_t) override { return XR_SUCCESS; }

    XrResult EnumerateImages(SwapchainImages& images, uint32_t capacity, uint32_t* countOutput,
                             XrSwapchainImageBaseHeader* out) override {
        auto& di = static_cast<D3D11Images&>(images);
        if (countOutput == nullptr) return XR_ERROR_VALIDATION_FAILURE;
        *countOutput = static_cast<uint32_t>(di.textures.size());
        if (capacity == 0) return XR_SUCCESS;
        if (capacity < di.textures.size()) return XR_ERROR_SIZE_INSUFFICIENT;
        if (out == nullptr) return XR_ERROR_VALIDATION_FAILURE;
        auto* d3d = reinterpret_cast<XrSwapchainImageD3D11KHR*>(out);
        for (size_t i = 0; i < di.textures.size(); ++i)
            if (d3d[i].type != XR_TYPE_SWAPCHAIN_IMAGE_D3D11_KHR) return XR_ERROR_VALIDATION_FAILURE;
        for (size_t i = 0; i < di.textures.size(); ++i) d3d[i].texture = di.textures[i];
        return XR_SUCCESS;
    }

    void OfferLeftEye(SwapchainImages& images, uint32_t index, const XrRect2Di& rect, uint32_t arrayIndex) override {
        KRNXR_ASSERT_LOCKED();
        auto& di = static_cast<D3D11Images&>(images);
        if (framePath_.empty() || IsDepth(di.format) || index >= di.textures.size()) return;
        Collect(false);
        // A copy still running holds the next one back.
        if (pending_) return;
        XrTime now = os::Now();
        if (lastKept_ != 0 && now - lastKept_ < 1'000'000'000) return;
        lastKept_ = now;
        ReadBack(di.textures[index], di.format, di.mipLevels, rect, arrayIndex);
    }

    void Finish() override {
        KRNXR_ASSERT_LOCKED();
        Collect(true);
        if (!framePath_.empty() && !pixels_.empty()) WritePng(framePath_, width_, height_, pixels_);
    }

private:
    // Copies the rectangle of the released image into a staging texture,
    // on the immediate context inside xrEndFrame; nothing waits for the copy
    // there (Collect maps it later), so that xrEndFrame never holds the
    // runtime's lock while the application's work on the device runs.
    void ReadBack(ID3D11Texture2D* texture, int64_t format, uint32_t mipLevels, const XrRect2Di& rect, uint32_t layer) {
        UINT w = static_cast<UINT>(rect.extent.width), h = static_cast<UINT>(rect.extent.height);
        D3D11_TEXTURE2D_DESC source{};
        texture->GetDesc(&source);
        if (staging_ != nullptr) {
            D3D11_TEXTURE2D_DESC have{};
            staging_->GetDesc(&have);
            if (have.Width != w || have.Height != h || have.Format != source.Format) Release(staging_);
        }
        if (staging_ == nullptr) {
            // Of the image's own format, typeless or not: a copy keeps the bits.
            D3D11_TEXTURE2D_DESC desc{};
            desc.Width = w;
            desc.Height = h;
            desc.MipLevels = 1;
            desc.ArraySize = 1;
            desc.Format = source.Format;
            desc.SampleDesc.Count = 1;
            desc.Usage = D3D11_USAGE_STAGING;
            desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
            if (FAILED(device_->CreateTexture2D(&desc, nullptr, &staging_))) return;
        }
        D3D11_BOX box{};
        box.left = static_cast<UINT>(rect.offset.x);
        box.top = static_cast<UINT>(rect.offset.y);
        box.right = box.left + w;
        box.bottom = box.top + h;
        box.back = 1;
        context_->CopySubresourceRegion(staging_, 0, 0, 0, 0, texture, layer * mipLevels, &box);
        pending_ = true;
        copyBgra_ = IsBgra(format);
    }

    // The copied pixels, once the copy has ended (`wait`: waiting for it),
    // written to the file.
    void Collect(bool wait) {
        if (!pending_ || staging_ == nullptr) return;
        D3D11_MAPPED_SUBRESOURCE mapped{};
        HRESULT hr = context_->Map(staging_, 0, D3D11_MAP_READ, wait ? 0 : D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped);
        if (hr == DXGI_ERROR_WAS_STILL_DRAWING) return;
        pending_ = false;
        if (FAILED(hr)) return;
        D3D11_TEXTURE2D_DESC desc{};
        staging_->GetDesc(&desc);
        pixels_.resize(size_t(desc.Width) * desc.Height * 4);
        for (UINT y = 0; y < desc.Height; ++y)
            std::memcpy(&pixels_[size_t(y) * desc.Width * 4],
                        static_cast<const uint8_t*>(mapped.pData) + size_t(y) * mapped.RowPitch,
                        size_t(desc.Width) * 4);
        context_->Unmap(staging_, 0);
        for (size_t i = 0; i < pixels_.size(); i += 4) {
            if (copyBgra_) std::swap(pixels_[i], pixels_[i + 2]);
            pixels_[i + 3] = 255;  // a frame is shown opaque
        }
        width_ = desc.Width;
        height_ = desc.Height;
        WritePng(framePath_, width_, height_, pixels_);
    }

    ID3D11Device* device_ = nullptr;
    ID3D11DeviceContext* context_ = nullptr;
    std::vector<int64_t> formats_;
    std::string framePath_;
    XrTime lastKept_ = 0;
    ID3D11Texture2D* staging_ = nullptr;
    bool pending_ = false;
    bool copyBgra_ = false;
    std::vector<uint8_t> pixels_;
    uint32_t width_ = 0, height_ = 0;
};

// ---- the extension's function

XRAPI_ATTR XrResult XRAPI_CALL GetD3D11GraphicsRequirements(XrInstance instance, XrSystemId systemId,
                                                            XrGraphicsRequirementsD3D11KHR* requirements) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (!Enabled(*inst, XR_KHR_D3D11_ENABLE_EXTENSION_NAME)) return XR_ERROR_FUNCTION_UNSUPPORTED;
    if (XrResult r = CheckSystem(*inst, systemId); r != XR_SUCCESS) return r;
    if (requirements == nullptr || requirements->type != XR_TYPE_GRAPHICS_REQUIREMENTS_D3D11_KHR)
        return XR_ERROR_VALIDATION_FAILURE;
    LUID luid{};
    if (!FirstAdapter(luid)) return XR_ERROR_RUNTIME_FAILURE;
    requirements->adapterLuid = luid;
    requirements->minFeatureLevel = static_cast<D3D_FEATURE_LEVEL>(kD3D11MinFeatureLevel);
    inst->graphicsRequirementsQueried.push_back(XR_KHR_D3D11_ENABLE_EXTENSION_NAME);
    return XR_SUCCESS;
}

PFN_xrVoidFunction D3D11Function(const char* name) {
    if (std::strcmp(name, "xrGetD3D11GraphicsRequirementsKHR") == 0)
        return reinterpret_cast<PFN_xrVoidFunction>(&GetD3D11GraphicsRequirements);
    return nullptr;
}

// ---- the session, from the binding

XrResult CreateD3D11Session(Instance& instance, const XrBaseInStructure& in,
                            std::unique_ptr<GraphicsSession>& session) {
    KRNXR_ASSERT_LOCKED();
    const auto& binding = reinterpret_cast<const XrGraphicsBindingD3D11KHR&>(in);
    const auto& queried = instance.graphicsRequirementsQueried;
    if (std::find(queried.begin(), queried.end(), XR_KHR_D3D11_ENABLE_EXTENSION_NAME) == queried.end())
        return XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING;
    if (binding.device == nullptr) return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    LUID required{}, own{};
    if (!FirstAdapter(required) || !DeviceAdapter(binding.device, own)) return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    if (XrResult r = CheckD3D11Device(LuidValue(own.LowPart, own.HighPart), binding.device->GetFeatureLevel(),
                                      LuidValue(required.LowPart, required.HighPart));
        r != XR_SUCCESS)
        return r;
    std::vector<int64_t> formats;
    for (DXGI_FORMAT format : kFormats) {
        UINT support = 0;
        UINT need = IsDepth(format) ? D3D11_FORMAT_SUPPORT_DEPTH_STENCIL : D3D11_FORMAT_SUPPORT_RENDER_TARGET;
        if (SUCCEEDED(binding.device->CheckFormatSupport(format, &support)) && (support & need) == need)
            formats.push_back(format);
    }
    session = std::make_unique<D3D11Session>(binding.device, std::move(formats));
    return XR_SUCCESS;
}

}  // namespace

extern const GraphicsApi kD3D11Api = {XR_KHR_D3D11_ENABLE_EXTENSION_NAME, XR_KHR_D3D11_enable_SPEC_VERSION,
                                      &D3D11Function, XR_TYPE_GRAPHICS_BINDING_D3D11_KHR, &CreateD3D11Session};

}  // namespace krnxr
