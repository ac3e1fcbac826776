// What the rendering tests of every graphics API share: a frame that shows
// a swapchain's layers to the eyes, and what the kept frame's file shows.
#pragma once

#include "xr_driver.h"

#include <functional>
#include <string>

namespace krntest {

// A swapchain of 64x64 images of `format`, one sample, one mip level.
XrSwapchainCreateInfo SwapchainInfo(int64_t format, XrSwapchainUsageFlags usage, uint32_t arraySize = 1);

// One frame, `render` between its begin and end, that shows `color`'s layer
// 1 (64x64) to the left eye and layer 0 to the right one in a projection
// layer in `space`: the left eye's is the image the runtime keeps.
void ShowFrame(XrApp& app, XrSpace space, XrSwapchain color, const std::function<void()>& render);

// The colour a row of the kept frame (a PNG of `width` pixels a row) is all
// of: "red", "blue", "neither red nor blue", or "no frame" for no file. The
// runtime stores the image data uncompressed: a row is its filter byte (0)
// and the opaque pixels.
std::string KeptFrameRow(const std::string& path, int width);

}  // namespace krntest
