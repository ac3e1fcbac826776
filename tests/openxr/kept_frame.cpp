/*
 * Describes a swapchain, drives one frame through the runtime and tells which colour the runtime
 * kept of it. The predicted display time that the wait returns is the time the frame is ended
 * with, so the wait, begin and end calls must stay in that order around the rendering. The kept
 * file is searched as raw bytes, with no PNG decoding.
 */
#include "kept_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace krntest {

XrSwapchainCreateInfo SwapchainInfo(int64_t format, XrSwapchainUsageFlags usage, uint32_t arraySize) {
    XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    info.usageFlags = usage;
    info.format = format;
    info.sampleCount = 1;
    info.width = 64;
    info.height = 64;
    info.faceCount = 1;
    info.arraySize = arraySize;
    info.mipCount = 1;
    return info;
}

void ShowFrame(XrApp& app, XrSpace space, XrSwapchain color, const std::function<void()>& render) {
    XrFrameWaitInfo wait{XR_TYPE_FRAME_WAIT_INFO};
    XrFrameState state{XR_TYPE_FRAME_STATE};
    ASSERT_EQ(app.xrWaitFrame(app.session, &wait, &state), XR_SUCCESS);
    XrFrameBeginInfo begin{XR_TYPE_FRAME_BEGIN_INFO};
    ASSERT_EQ(app.xrBeginFrame(app.session, &begin), XR_SUCCESS);
    render();
    ASSERT_EQ(app.EndFrameShowing(state.predictedDisplayTime, space, color, {{0, 0}, {64, 64}}), XR_SUCCESS);
}

std::string KeptFrameRow(const std::string& path, int width) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (png.empty()) return "no frame";
    struct Colour {
        const char* name;
        std::vector<uint8_t> rgba;
    } colours[] = {{"red", {255, 0, 0, 255}}, {"blue", {0, 0, 255, 255}}};
    for (const Colour& c : colours) {
        // One row is 1 + 4 * width bytes. For red and a width of 2 that is 0, 255, 0, 0, 255, 255,
        // 0, 0, 255.
        std::vector<uint8_t> row = {0};
        for (int x = 0; x < width; ++x) row.insert(row.end(), c.rgba.begin(), c.rgba.end());
        if (std::search(png.begin(), png.end(), row.begin(), row.end()) != png.end()) return c.name;
    }
    return "neither red nor blue";
}

}  // namespace krntest
