/*
 * Answers format questions from one constant table, built on first use and not changed afterwards.
 * A lookup hands out a pointer to a table entry, and the usage check works from that entry's
 * colour and sRGB flags alone. The row flip stands apart and reorders the caller's buffer in
 * place.
 */
#include "gl_formats.h"

#include <algorithm>

namespace krnxr {
namespace {

constexpr uint32_t kRgba = 0x1908;             // GL_RGBA
constexpr uint32_t kUnsignedByte = 0x1401;     // GL_UNSIGNED_BYTE
constexpr uint32_t kUnsignedShort = 0x1403;    // GL_UNSIGNED_SHORT
constexpr uint32_t kUnsignedInt = 0x1405;      // GL_UNSIGNED_INT
constexpr uint32_t kFloat = 0x1406;            // GL_FLOAT
constexpr uint32_t kDepthComponent = 0x1902;   // GL_DEPTH_COMPONENT
constexpr uint32_t kDepthStencil = 0x84F9;     // GL_DEPTH_STENCIL
constexpr uint32_t kUnsignedInt24_8 = 0x84FA;  // GL_UNSIGNED_INT_24_8

}  // namespace

const std::vector<GlFormat>& GlFormats() {
    // Being static, the table outlives every call, so the pointers FindGlFormat returns stay
    // valid. The order of the rows is the order of preference.
    static const std::vector<GlFormat> formats = {
        {0x8C43, kRgba, kUnsignedByte, true, true},                // GL_SRGB8_ALPHA8
        {0x8058, kRgba, kUnsignedByte, true, false},               // GL_RGBA8
        {0x8CAC, kDepthComponent, kFloat, false, false},           // GL_DEPTH_COMPONENT32F
        {0x81A6, kDepthComponent, kUnsignedInt, false, false},     // GL_DEPTH_COMPONENT24
        {0x88F0, kDepthStencil, kUnsignedInt24_8, false, false},   // GL_DEPTH24_STENCIL8
        {0x81A5, kDepthComponent, kUnsignedShort, false, false}};  // GL_DEPTH_COMPONENT16
    return formats;
}

const GlFormat* FindGlFormat(int64_t internalFormat) {
    for (const GlFormat& f : GlFormats())
        if (f.internalFormat == internalFormat) return &f;
    return nullptr;
}

bool GlUsageSupported(const GlFormat& format, XrSwapchainUsageFlags usage) {
    if (format.color) {
        if (usage & XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) return false;
        return !(format.srgb && (usage & XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT));
    }
    return (usage & (XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT)) == 0;
}

void FlipRows(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
    size_t stride = size_t(width) * 4;
    // A buffer too short for the stated size is left as it is.
    if (rgba.size() < stride * height) return;
    // `bottom` is one past the row to swap, so a height of 0 can't wrap around. With 3 rows, 0 and
    // 2 are swapped, then 2 < 2 ends the loop and the middle row stays.
    for (uint32_t top = 0, bottom = height; top + 1 < bottom; ++top, --bottom)
        std::swap_ranges(rgba.begin() + top * stride, rgba.begin() + (top + 1) * stride,
                         rgba.begin() + (bottom - 1) * stride);
}

}  // namespace krnxr
