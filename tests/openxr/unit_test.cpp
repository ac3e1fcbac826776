// The runtime's pure parts: the PNG encoder, path rules, the profile table,
// pose arithmetic, the choice of connection, OpenGL's formats and the
// runtime's lock.
#include "d3d11_check.h"
#include "gl_formats.h"
#include "korrin.h"
#include "motion.h"
#include "paths.h"
#include "png.h"
#include "pose_math.h"
#include "profiles.h"
#include "runtime.h"
#include "xr_pose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace krnxr {
namespace {

// Reads four bytes, highest first, as PNG and the Adler-32 trailer store them: 00 00 01 02 gives
// 258. Bounds aren't checked, so the caller must have at + 3 inside the vector.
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
        // A row is a filter byte plus four bytes a pixel: 801 bytes for width 200, so 100 rows
        // make 80100, past the 65535 a stored block can hold. Widths 1 and 3 give 10 and 26 bytes,
        // which fit in one.
        uint32_t h = w == 200 ? 100 : 2;  // 200x100 needs two stored blocks
        std::vector<uint8_t> rgba(size_t(w) * h * 4);
        // The values wrap modulo 256. At width 200 each row starts 224 further on than the one
        // before, so two neighbouring rows swapped by mistake would show.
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
            // The CRC covers the type and the data but not the length field, hence the start at at
            // + 4 and the four extra bytes.
            EXPECT_EQ(Get32(png, at + 8 + length), Crc32(png.data() + at + 4, length + 4)) << type;
            if (type == "IHDR") {
                EXPECT_EQ(Get32(png, at + 8), w);
                EXPECT_EQ(Get32(png, at + 12), h);
            }
            if (type == "IDAT") idat.insert(idat.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
            // A chunk is its data plus 12 bytes: length, type and CRC, four each.
            at += 12 + length;
        }
        // The list is exact: however many stored blocks there are, they must share a single IDAT
        // chunk.
        EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        // zlib stream: header, stored blocks, Adler-32 of the raw rows.
        ASSERT_GE(idat.size(), 2u);
        // zlib requires its two header bytes, read as one big-endian number, to be a multiple of
        // 31; 78 01 is 30721, or 31 times 991.
        EXPECT_EQ((idat[0] * 256 + idat[1]) % 31, 0);
        std::vector<uint8_t> raw;
        size_t p = 2;
        bool last = false;
        while (!last) {
            // Bit 0 marks the final block and the next two bits hold the type, 0 for stored. A
            // stored block's data ends on a byte boundary, so the next header starts at a whole
            // byte.
            last = idat[p] & 1;
            EXPECT_EQ(idat[p] >> 1, 0);  // stored
            // Deflate writes this length low byte first, unlike PNG's own fields.
            uint16_t n = uint16_t(idat[p + 1] | (idat[p + 2] << 8));
            uint16_t nn = uint16_t(idat[p + 3] | (idat[p + 4] << 8));
            // The complement is computed as an int, so it is cut back to 16 bits before comparing:
            // for n = 5 it is FFFA.
            EXPECT_EQ(uint16_t(~n), nn);
            raw.insert(raw.end(), idat.begin() + p + 5, idat.begin() + p + 5 + n);
            p += 5 + n;
        }
        // p now stands just past the final block, where the checksum begins. It covers the filter
        // bytes as well as the pixels.
        EXPECT_EQ(Get32(idat, p), Adler32(raw.data(), raw.size()));
        // This must stop the test on a mismatch, because the loop below indexes raw by row.
        ASSERT_EQ(raw.size(), size_t(h) * (w * 4 + 1));
        for (uint32_t y = 0; y < h; ++y) {
            // Filter type 0 means the row is stored unchanged, so the pixels can be compared
            // directly.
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

// Dots are accepted inside a name, as in /a-b_c.d/9, but a component that is just one or two dots
// is refused. Upper case, spaces, doubled slashes and a trailing slash are refused too.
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
    EXPECT_EQ(AllProfiles().size(), 22u);
    const Profile* simple = FindProfile("/interaction_profiles/khr/simple_controller", false);
    ASSERT_NE(simple, nullptr);
    const ProfilePath* select = FindProfilePath(*simple, "/user/hand/right/input/select/click", false);
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(select->kind, SourceKind::Button);
    EXPECT_EQ(select->input, 17);
    // The identifier alone names its click.
    EXPECT_EQ(FindProfilePath(*simple, "/user/hand/right/input/select", false), select);
    EXPECT_EQ(FindProfilePath(*simple, "/user/hand/left/input/trigger/value", false), nullptr);
    const Profile* touch = FindProfile("/interaction_profiles/oculus/touch_controller", false);
    ASSERT_NE(touch, nullptr);
    EXPECT_NE(FindProfilePath(*touch, "/user/hand/left/input/x/click", false), nullptr);
    EXPECT_EQ(FindProfilePath(*touch, "/user/hand/right/input/x/click", false), nullptr);
    EXPECT_EQ(FindProfilePath(*touch, "/user/hand/left/input/squeeze", false)->kind, SourceKind::Button);
    EXPECT_EQ(FindProfilePath(*touch, "/user/hand/left/input/thumbstick", false)->kind, SourceKind::Stick);
    // Every path is well formed, none twice in a profile, and each
    // profile's preference is its own.
    std::vector<int> preferences;
    for (const Profile& p : AllProfiles()) {
        EXPECT_TRUE(WellFormedPath(p.path)) << p.path;
        preferences.push_back(p.preference);
        std::vector<std::string> full;
        for (const ProfilePath& pp : p.paths) {
            EXPECT_TRUE(WellFormedPath(pp.user + pp.component)) << pp.component;
            full.push_back(pp.user + pp.component);
        }
        std::sort(full.begin(), full.end());
        EXPECT_EQ(std::adjacent_find(full.begin(), full.end()), full.end()) << p.path;
    }
    std::sort(preferences.begin(), preferences.end());
    EXPECT_EQ(std::unique(preferences.begin(), preferences.end()), preferences.end());
}

// What OpenXR 1.1 added is there for a 1.1 instance only: whole profiles,
// grip_surface on every controller profile, the touch controller's
// proximity; a 1.1 profile reads the device as the older ones do.
TEST(OpenXrProfiles, OpenXr11AddsProfilesAndPaths) {
    struct Case {
        const char* profile;
        const char* path;
        bool in10;  // the path exists in a 1.0 instance
        SourceKind kind;
        int input;
    } cases[] = {
        {"khr/simple_controller", "/user/hand/left/input/grip_surface/pose", false, SourceKind::GripPose, -1},
        {"oculus/touch_controller", "/user/hand/right/input/grip_surface/pose", false, SourceKind::GripPose, -1},
        {"oculus/touch_controller", "/user/hand/left/input/trigger/proximity", false, SourceKind::Touch, 17},
        {"oculus/touch_controller", "/user/hand/left/input/thumb_resting_surfaces/proximity", false, SourceKind::None,
         -1},
        {"oculus/touch_controller", "/user/hand/left/input/trigger/value", true, SourceKind::TriggerValue, -1},
        {"google/daydream_controller", "/user/hand/left/input/grip_surface/pose", false, SourceKind::GripPose, -1},
        {"meta/touch_controller_quest_2", "/user/hand/left/input/x/click", false, SourceKind::Button, 1},
        {"meta/touch_plus_controller", "/user/hand/right/input/trigger_curl/value", false, SourceKind::None, -1},
        {"meta/touch_pro_controller", "/user/hand/right/output/haptic_thumb", false, SourceKind::Haptic, -1},
        {"htc/vive_focus3_controller", "/user/hand/left/input/thumbrest/touch", false, SourceKind::Button, 5},
        {"htc/vive_cosmos_controller", "/user/hand/right/input/system/click", false, SourceKind::Button, 4},
        {"hp/mixed_reality_controller", "/user/hand/right/input/b/click", false, SourceKind::Button, 2},
        {"samsung/odyssey_controller", "/user/hand/left/input/squeeze/click", false, SourceKind::Button, 3},
        {"ml/ml2_controller", "/user/hand/left/input/home/click", false, SourceKind::Button, 4},
        {"bytedance/pico4_controller", "/user/hand/left/input/menu/click", false, SourceKind::Button, 0},
        {"bytedance/pico_neo3_controller", "/user/hand/right/input/menu/click", false, SourceKind::Button, 0},
        {"bytedance/pico_g3_controller", "/user/hand/right/input/thumbstick", false, SourceKind::Stick, -1},
    };
    for (const Case& c : cases) {
        std::string name = std::string("/interaction_profiles/") + c.profile;
        SCOPED_TRACE(name + " " + c.path);
        const Profile* p11 = FindProfile(name, true);
        ASSERT_NE(p11, nullptr);
        const ProfilePath* got = FindProfilePath(*p11, c.path, true);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->kind, c.kind);
        EXPECT_EQ(got->input, c.input);
        const Profile* p10 = FindProfile(name, false);
        EXPECT_EQ(p10 != nullptr && FindProfilePath(*p10, c.path, false) != nullptr, c.in10);
    }
    // Paths a profile lacks in either version: the right hand's menu of the
    // PICO 4, a G3 stick's axes, the old profiles' grip_surface where 1.1
    // gave none.
    for (auto [profile, path] : {std::pair{"bytedance/pico4_controller", "/user/hand/right/input/menu/click"},
                                 {"bytedance/pico_g3_controller", "/user/hand/left/input/thumbstick/x"},
                                 {"htc/vive_pro", "/user/head/input/grip_surface/pose"},
                                 {"meta/touch_controller_quest_1_rift_s", "/user/hand/left/input/thumbrest/touch"}}) {
        const Profile* p = FindProfile(std::string("/interaction_profiles/") + profile, true);
        ASSERT_NE(p, nullptr) << profile;
        EXPECT_EQ(FindProfilePath(*p, path, true), nullptr) << profile << " " << path;
    }
}

// A matrix as the simulator writes it comes back as the same pose, also
// looking straight up, where Euler angles lose one.
TEST(OpenXrPoses, MatrixReadsBackAndComposes) {
    // The last case turns half way round, where the quaternion's w is about 0, so a reader that
    // divides by w would fail on it.
    for (krnpose::Euler e : {krnpose::Euler{30, 10, 5}, krnpose::Euler{-170, 89.9, 0}, krnpose::Euler{0, 90, 40},
                             krnpose::Euler{180, 0, 0}}) {
        krnpose::Quat q = krnpose::QuatFromEuler(e);
        std::array<float, 16> m = krnpose::PoseMatrix({1, 2, 3}, q);
        XrPosef p = PoseFromMatrix(m.data());
        // q and -q are the same rotation, so the dot product may be 1 or -1; only its size is
        // checked.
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
    // The child's (0, 0, -1) turns into (-1, 0, 0), and the parent's (0, 1, 0) is then added,
    // giving (-1, 1, 0).
    EXPECT_NEAR(c.position.x, -1, 1e-6);
    EXPECT_NEAR(c.position.y, 1, 1e-6);
    EXPECT_NEAR(c.position.z, 0, 1e-6);
    // A quaternion of length 2 isn't a rotation, and a single NaN coordinate is enough to refuse a
    // pose.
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

// The motion estimate of one device, fed poses as the runtime sees them
// (one each 6 ms cycle while it moves, stamped when first seen), in the
// cases a device meets. A controller orbits at 1.5 m/s and turns at
// 180 degrees a second about +y.
constexpr double kPi = 3.14159265358979323846;
constexpr XrDuration kCycle = 6'000'000;
constexpr double kRadius = 0.3, kSpeed = 1.5, kTurn = kPi;  // m, m/s, rad/s

XrPosef Orbit(double t) {
    double a = kSpeed / kRadius * t;
    krnpose::Quat q = krnpose::QuatFromEuler({kTurn * t * 180 / kPi, 0, 0});
    return {{static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z), static_cast<float>(q.w)},
            {static_cast<float>(kRadius * std::cos(a)), 1.2f, static_cast<float>(kRadius * std::sin(a))}};
}

double Length(const XrVector3f& v) { return std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z); }

TEST(OpenXrMotion, EstimatesInTheCasesADeviceMeets) {
    struct Case {
        const char* what;
        // Feeds the history; returns the present.
        std::function<XrTime(PoseHistory&)> feed;
        XrTime at;          // asked for, relative to the present
        double speed;       // expected |linear|, m/s
        double turn;        // expected |angular|, rad/s
        double tolerance;   // of both, relative
        double positionMm;  // expected error bound of the pose at `at`, against the orbit
    };
    std::mt19937 random(7);
    std::uniform_int_distribution<XrDuration> jitter(-1'000'000, 1'000'000);
    auto moving = [](PoseHistory& h, int cycles, XrDuration skipEvery, bool jittered, std::mt19937* r,
                     std::uniform_int_distribution<XrDuration>* j) {
        XrTime t = 1'000'000'000;
        for (int i = 0; i < cycles; ++i, t += kCycle) {
            if (skipEvery && i % skipEvery == 0) continue;  // a reply that went missing
            XrTime seen = t + (jittered ? (*j)(*r) + 1'000'000 : 0);
            AddSample(h, seen, Orbit(static_cast<double>(t) * 1e-9));
        }
        return t - kCycle;
    };
    Case cases[] = {
        {"steady motion", [&](PoseHistory& h) { return moving(h, 40, 0, false, nullptr, nullptr); }, 20'000'000, kSpeed,
         kTurn, 0.02, 3.0},
        {"a reply missing now and then", [&](PoseHistory& h) { return moving(h, 40, 5, false, nullptr, nullptr); },
         20'000'000, kSpeed, kTurn, 0.03, 3.0},
        {"stamps a millisecond either way", [&](PoseHistory& h) { return moving(h, 40, 0, true, &random, &jitter); },
         20'000'000, kSpeed, kTurn, 0.05, 4.0},
        {"a stop: the pose holds and the velocity is zero",
         [&](PoseHistory& h) { return moving(h, 40, 0, false, nullptr, nullptr) + 100'000'000; }, 0, 0, 0, 0, -1},
        {"a jump: the estimate starts anew, not a huge velocity",
         [&](PoseHistory& h) {
             XrTime t = moving(h, 40, 0, false, nullptr, nullptr);
             XrPosef far = Orbit(static_cast<double>(t) * 1e-9);
             far.position.x += 5;
             AddSample(h, t + kCycle, far);
             return t + kCycle;
         },
         0, 0, 0, 0, -1},
        {"a reconnect: the history cleared, then motion again",
         [&](PoseHistory& h) {
             moving(h, 20, 0, false, nullptr, nullptr);
             ClearHistory(h);
             return moving(h, 40, 0, false, nullptr, nullptr);
         },
         20'000'000, kSpeed, kTurn, 0.02, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PoseHistory h;
        XrTime now = c.feed(h);
        Motion m;
        ASSERT_TRUE(MotionAt(h, now + c.at, now, m));
        if (c.speed == 0) {
            EXPECT_LT(Length(m.linear), 1e-6);
            EXPECT_LT(Length(m.angular), 1e-6);
            continue;
        }
        EXPECT_NEAR(Length(m.linear), c.speed, c.speed * c.tolerance);
        EXPECT_NEAR(Length(m.angular), c.turn, c.turn * c.tolerance);
        XrPosef truth = Orbit(static_cast<double>(now + c.at) * 1e-9);
        double dx = m.pose.position.x - truth.position.x, dz = m.pose.position.z - truth.position.z;
        EXPECT_LT(std::sqrt(dx * dx + dz * dz) * 1000, c.positionMm);
    }
}

TEST(OpenXrMotion, InterpolatesWithinExtrapolatesToTheBoundAndHoldsTheOldest) {
    PoseHistory h;
    XrPosef a{{0, 0, 0, 1}, {0, 0, 0}}, b{{0, 0, 0, 1}, {0.006f, 0, 0}};  // 1 m/s along x
    AddSample(h, 1'000'000'000, a);
    AddSample(h, 1'006'000'000, b);
    XrTime now = 1'006'000'000;
    Motion m;
    ASSERT_TRUE(MotionAt(h, 1'003'000'000, now, m));
    EXPECT_NEAR(m.pose.position.x, 0.003, 1e-6);
    ASSERT_TRUE(MotionAt(h, now + 20'000'000, now, m));
    EXPECT_NEAR(m.pose.position.x, 0.026, 1e-5);
    ASSERT_TRUE(MotionAt(h, now + 10 * kMaxPrediction, now, m));
    EXPECT_NEAR(m.pose.position.x, 0.006 + 1.0 * static_cast<double>(kMaxPrediction) * 1e-9, 1e-5);
    ASSERT_TRUE(MotionAt(h, 1, now, m));
    EXPECT_EQ(m.pose.position.x, 0.0f);
    PoseHistory empty;
    EXPECT_FALSE(MotionAt(empty, now, now, m));
}

// A Direct3D 11 device is taken only on the adapter the requirements named
// and at their feature level or above; Wine shows one adapter, so another's
// device is a faked LUID here.
TEST(OpenXrD3D11Device, OnlyTheNamedAdapterAtItsFeatureLevel) {
    const uint64_t named = LuidValue(0x3f0, 0);
    struct Case {
        const char* what;
        uint64_t adapter;
        uint32_t featureLevel;
        XrResult expected;
    } cases[] = {
        {"the named adapter at 11_0", named, 0xb000, XR_SUCCESS},
        {"the named adapter at 12_1", named, 0xc100, XR_SUCCESS},
        {"another adapter", LuidValue(0x3f1, 0), 0xb100, XR_ERROR_GRAPHICS_DEVICE_INVALID},
        {"another adapter, the same low part", LuidValue(0x3f0, 1), 0xb100, XR_ERROR_GRAPHICS_DEVICE_INVALID},
        {"the named adapter at 10_1", named, 0xa100, XR_ERROR_GRAPHICS_DEVICE_INVALID},
    };
    for (const Case& c : cases) EXPECT_EQ(CheckD3D11Device(c.adapter, c.featureLevel, named), c.expected) << c.what;
    // HighPart is signed: a negative one is not sign-extended over LowPart.
    EXPECT_EQ(LuidValue(0x12345678, -1), 0xffffffff12345678ull);
}

// The runtime's lock under contention: every increment made under it is
// kept, and every thread that had to wait (a holder that sleeps makes the
// others wait) is woken; a lost wake hangs the test.
TEST(OpenXrLock, ExcludesAndWakesEveryWaiter) {
    RuntimeMutex lock;
    long counter = 0;
    constexpr int kThreads = 4, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard<RuntimeMutex> held(lock);
                long seen = counter;
                if (t == 0 && i % 2000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                counter = seen + 1;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, long(kThreads) * kRounds);
}

}  // namespace
}  // namespace krnxr
