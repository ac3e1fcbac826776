// OpenGL's swapchain formats: what each internal format is uploaded as,
// what it may be used for, and the row order of what glReadPixels returns.
// Pure functions; the values are OpenGL's own enums, written out so that
// this compiles without OpenGL's headers.
#pragma once

#include <openxr/openxr.h>

#include <cstdint>
#include <vector>

namespace krnxr {

struct GlFormat {
    int64_t internalFormat;
    // glTexImage's format and type for storage of that internal format.
    uint32_t format;
    uint32_t type;
    bool color;
    bool srgb;
};

// The formats offered, preferred first: sRGB and linear colour, then depth.
const std::vector<GlFormat>& GlFormats();
// Null for a format not offered.
const GlFormat* FindGlFormat(int64_t internalFormat);
// Whether an image of `format` can be used as `usage` asks: a colour format
// is no depth attachment, a depth format is no colour attachment nor an
// image for load and store, and sRGB formats have no load and store either.
bool GlUsageSupported(const GlFormat& format, XrSwapchainUsageFlags usage);
// Reverses the order of the rows of a width x height RGBA image: OpenGL's
// rows come bottom first, a PNG's top first.
void FlipRows(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height);

}  // namespace krnxr
