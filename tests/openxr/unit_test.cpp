// The runtime's pure parts: the PNG encoder, path rules, the profile table,
// pose arithmetic, the choice of connection and OpenGL's formats.
#include "gl_formats.h"
#include "korrin.h"
#include "paths.h"
#include "png.h"
#include "pose_math.h"
#include "profiles.h"
#include "xr_pose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace krnxr {
namespace {

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

TEST(OpenXrPng, ChecksumsMatchTheirKnownValues) {
    const char* text = "123456789";
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    const char* wiki = "Wikipedia";
    EXPECT_EQ(Adler32(reinterpret_cast<const uint8_t*>(wiki), 9), 0x11E60398u);
}

// Every chunk's length and CRC are right, and the stored blocks give back
// the filtered rows exactly, also across the 65535-byte block limit.
TEST(OpenXrPng, ChunksAndStoredBlocksHoldTheImage) {
    for (uint32_t w : {1u, 3u, 200u}) {
        uint32_t h = w == 200 ? 100 : 2;  // 200x100 needs two stored blocks
        std::vector<uint8_t> rgba(size_t(w) * h * 4);
        for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 7);
        std::vector<uint8_t> png = EncodePng(w, h, rgba);
        ASSERT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
        size_t at = 8;
        std::vector<uint8_t> idat;
        std::vector<std::string> types;
        while (at < png.size()) {
            uint32_t length = Get32(png, at);
            std::string type(png.begin() + at + 4, png.begin() + at + 8);
            types.push_back(type);
            EXPECT_EQ(Get32(png, at + 8 + length), Crc32(png.data() + at + 4, length + 4)) << type;
            if (type == "IHDR") {
                EXPECT_EQ(Get32(png, at + 8), w);
                EXPECT_EQ(Get32(png, at + 12), h);
            }
            if (type == "IDAT") idat.insert(idat.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
            at += 12 + length;
        }
        EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        // zlib stream: header, stored blocks, Adler-32 of the raw rows.
        ASSERT_GE(idat.size(), 2u);
        EXPECT_EQ((idat[0] * 256 + idat[1]) % 31, 0);
        std::vector<uint8_t> raw;
        size_t p = 2;
        bool last = false;
        while (!last) {
            last = idat[p] & 1;
            EXPECT_EQ(idat[p] >> 1, 0);  // stored
            uint16_t n = uint16_t(idat[p + 1] | (idat[p + 2] << 8));
            uint16_t nn = uint16_t(idat[p + 3] | (idat[p + 4] << 8));
            EXPECT_EQ(uint16_t(~n), nn);
            raw.insert(raw.end(), idat.begin() + p + 5, idat.begin() + p + 5 + n);
            p += 5 + n;
        }
        EXPECT_EQ(Get32(idat, p), Adler32(raw.data(), raw.size()));
        ASSERT_EQ(raw.size(), size_t(h) * (w * 4 + 1));
        for (uint32_t y = 0; y < h; ++y) {
            EXPECT_EQ(raw[y * (w * 4 + 1)], 0);
            EXPECT_EQ(std::memcmp(&raw[y * (w * 4 + 1) + 1], &rgba[y * w * 4], w * 4), 0);
        }
    }
}

// OpenGL reads rows bottom first: flipped, row y holds what row h-1-y held,
// for an odd and an even count of rows, one row and none.
TEST(OpenXrGlFormats, RowsFlipTopForBottom) {
    for (uint32_t h : {0u, 1u, 2u, 3u, 6u}) {
        const uint32_t w = 3;
        std::vector<uint8_t> rgba(size_t(w) * h * 4);
        for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i / (w * 4) * 16 + i % (w * 4));
        std::vector<uint8_t> flipped = rgba;
        FlipRows(flipped, w, h);
        for (uint32_t y = 0; y < h; ++y)
            EXPECT_EQ(std::memcmp(&flipped[size_t(y) * w * 4], &rgba[size_t(h - 1 - y) * w * 4], w * 4), 0)
                << "row " << y << " of " << h;
    }
}

// The formats OpenGL applications ask for, with what their storage is
// made of (OpenGL's enums as numbers, named beside them); sRGB colour first,
// as the runtime prefers it.
TEST(OpenXrGlFormats, OfferedFormatsAndTheirStorage) {
    struct Case {
        int64_t internalFormat;
        uint32_t format, type;
        bool color, srgb;
    };
    const Case cases[] = {
        {0x8C43, 0x1908, 0x1401, true, true},    // GL_SRGB8_ALPHA8: GL_RGBA, GL_UNSIGNED_BYTE
        {0x8058, 0x1908, 0x1401, true, false},   // GL_RGBA8
        {0x8CAC, 0x1902, 0x1406, false, false},  // GL_DEPTH_COMPONENT32F: GL_DEPTH_COMPONENT, GL_FLOAT
        {0x81A6, 0x1902, 0x1405, false, false},  // GL_DEPTH_COMPONENT24: GL_UNSIGNED_INT
        {0x88F0, 0x84F9, 0x84FA, false, false},  // GL_DEPTH24_STENCIL8: GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8
        {0x81A5, 0x1902, 0x1403, false, false},  // GL_DEPTH_COMPONENT16: GL_UNSIGNED_SHORT
    };
    ASSERT_EQ(GlFormats().size(), std::size(cases));
    EXPECT_EQ(GlFormats()[0].internalFormat, 0x8C43);
    for (const Case& c : cases) {
        const GlFormat* f = FindGlFormat(c.internalFormat);
        ASSERT_NE(f, nullptr) << std::hex << c.internalFormat;
        EXPECT_EQ(f->format, c.format) << std::hex << c.internalFormat;
        EXPECT_EQ(f->type, c.type) << std::hex << c.internalFormat;
        EXPECT_EQ(f->color, c.color) << std::hex << c.internalFormat;
        EXPECT_EQ(f->srgb, c.srgb) << std::hex << c.internalFormat;
    }
    // Not offered: GL_RGBA16F, GL_RGB8, and no format at all.
    for (int64_t other : {int64_t(0x881A), int64_t(0x8051), int64_t(0)}) EXPECT_EQ(FindGlFormat(other), nullptr);
}

TEST(OpenXrGlFormats, UsageEachFormatCanHave) {
    const GlFormat& srgb = *FindGlFormat(0x8C43);
    const GlFormat& rgba = *FindGlFormat(0x8058);
    const GlFormat& depth = *FindGlFormat(0x8CAC);
    constexpr XrSwapchainUsageFlags color = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
    constexpr XrSwapchainUsageFlags depthStencil = XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    constexpr XrSwapchainUsageFlags storage = XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT;
    constexpr XrSwapchainUsageFlags other = XR_SWAPCHAIN_USAGE_SAMPLED_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT |
                                            XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT | XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT;
    struct Case {
        const GlFormat& format;
        XrSwapchainUsageFlags usage;
        bool supported;
    };
    const Case cases[] = {
        {rgba, color | storage | other, true},
        {rgba, depthStencil, false},
        {srgb, color | other, true},
        {srgb, storage, false},
        {depth, depthStencil | other, true},
        {depth, color, false},
        {depth, storage, false},
        {depth, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GlUsageSupported(c.format, c.usage), c.supported)
            << std::hex << c.format.internalFormat << " usage " << c.usage;
}

TEST(OpenXrPaths, WellFormedness) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"/user/hand/left", true}, {"/a", true},         {"/a-b_c.d/9", true},   {"", false},      {"/", false},
        {"user/hand", false},      {"/user/", false},    {"/user//hand", false}, {"/User", false}, {"/user/./x", false},
        {"/user/../x", false},     {"/user hand", false}};
    for (const Case& c : cases) EXPECT_EQ(WellFormedPath(c.text), c.ok) << c.text;
}

TEST(OpenXrProfiles, EveryCoreProfileAndItsPaths) {
    EXPECT_EQ(CoreProfiles().size(), 9u);
    const Profile* simple = FindProfile("/interaction_profiles/khr/simple_controller");
    ASSERT_NE(simple, nullptr);
    const ProfilePath* select = FindProfilePath(*simple, "/user/hand/right/input/select/click");
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(select->kind, SourceKind::Button);
    EXPECT_EQ(select->input, 17);
    // The identifier alone names its click.
    EXPECT_EQ(FindProfilePath(*simple, "/user/hand/right/input/select"), select);
    EXPECT_EQ(FindProfilePath(*simple, "/user/hand/left/input/trigger/value"), nullptr);
    const Profile* touch = FindProfile("/interaction_profiles/oculus/touch_controller");
    ASSERT_NE(touch, nullptr);
    EXPECT_NE(FindProfilePath(*touch, "/user/hand/left/input/x/click"), nullptr);
    EXPECT_EQ(FindProfilePath(*touch, "/user/hand/right/input/x/click"), nullptr);
    EXPECT_EQ(FindProfilePath(*touch, "/user/hand/left/input/squeeze")->kind, SourceKind::Button);
    EXPECT_EQ(FindProfilePath(*touch, "/user/hand/left/input/thumbstick")->kind, SourceKind::Stick);
    // Every path is well formed and each profile's preference is its own.
    std::vector<int> preferences;
    for (const Profile& p : CoreProfiles()) {
        EXPECT_TRUE(WellFormedPath(p.path)) << p.path;
        preferences.push_back(p.preference);
        for (const ProfilePath& pp : p.paths) EXPECT_TRUE(WellFormedPath(pp.user + pp.component)) << pp.component;
    }
    std::sort(preferences.begin(), preferences.end());
    EXPECT_EQ(std::unique(preferences.begin(), preferences.end()), preferences.end());
}

// A matrix as the simulator writes it comes back as the same pose, also
// looking straight up, where Euler angles lose one.
TEST(OpenXrPoses, MatrixReadsBackAndComposes) {
    for (krnpose::Euler e : {krnpose::Euler{30, 10, 5}, krnpose::Euler{-170, 89.9, 0}, krnpose::Euler{0, 90, 40},
                             krnpose::Euler{180, 0, 0}}) {
        krnpose::Quat q = krnpose::QuatFromEuler(e);
        std::array<float, 16> m = krnpose::PoseMatrix({1, 2, 3}, q);
        XrPosef p = PoseFromMatrix(m.data());
        double dot = q.w * p.orientation.w + q.x * p.orientation.x + q.y * p.orientation.y + q.z * p.orientation.z;
        EXPECT_NEAR(std::fabs(dot), 1.0, 1e-6) << e.yaw << " " << e.pitch;
        EXPECT_FLOAT_EQ(p.position.z, 3);
        XrPosef round = Compose(p, Inverse(p));
        EXPECT_NEAR(round.position.x, 0, 1e-5);
        EXPECT_NEAR(round.position.y, 0, 1e-5);
        EXPECT_NEAR(std::fabs(round.orientation.w), 1, 1e-6);
    }
    // Composing moves the child's position by the parent's rotation: a
    // quarter turn left (about +y) maps -z to -x.
    XrPosef turned{{0, std::sin(0.7853982f), 0, std::cos(0.7853982f)}, {0, 1, 0}};
    XrPosef ahead{{0, 0, 0, 1}, {0, 0, -1}};
    XrPosef c = Compose(turned, ahead);
    EXPECT_NEAR(c.position.x, -1, 1e-6);
    EXPECT_NEAR(c.position.y, 1, 1e-6);
    EXPECT_NEAR(c.position.z, 0, 1e-6);
    EXPECT_FALSE(PoseIsValid({{0, 0, 0, 2}, {0, 0, 0}}));
    EXPECT_FALSE(PoseIsValid({{0, 0, 0, 1}, {NAN, 0, 0}}));
}

TEST(OpenXrConnection, EnvironmentThenFileThenDefault) {
    struct Case {
        const char* address;
        const char* usb;
        const char* conf;
        bool wantUsb;
        const char* wantAddress;
        bool wantError;
    } cases[] = {
        {"", "", "", false, "127.0.0.1", false},
        {"10.0.0.5", "1", "{\"usb\": true}", false, "10.0.0.5", false},
        {"", "1", "{\"address\": \"10.0.0.9\"}", true, "127.0.0.1", false},
        {"", "", "{\"address\": \"10.0.0.9\"}", false, "10.0.0.9", false},
        {"", "", "{\"usb\": true, \"comment\": \"x\"}", true, "127.0.0.1", false},
        {"", "0", "{\"usb\": false}", false, "127.0.0.1", false},
        {"", "", "{\"adress\": \"10.0.0.9\"}", false, "", true},
        {"", "", "{\"usb\": \"yes\"}", false, "", true},
        {"", "", "not json", false, "", true},
        {"", "yes", "", false, "", true},
        {"", "true", "{\"usb\": true}", false, "", true},
    };
    for (const Case& c : cases) {
        Connection got = ChooseConnection(c.address, c.usb, c.conf);
        SCOPED_TRACE(c.conf);
        EXPECT_EQ(!got.error.empty(), c.wantError) << got.error;
        if (c.wantError) continue;
        EXPECT_EQ(got.usb, c.wantUsb);
        if (!got.usb) {
            EXPECT_EQ(got.address, c.wantAddress);
        }
    }
}

}  // namespace
}  // namespace krnxr
