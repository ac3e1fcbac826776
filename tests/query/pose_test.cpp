// The pose query and its origin handshake, through the exported function.
#include "live_session.h"

#include <limits>

namespace {

class PoseQuery : public querytest::LiveSession {};

using querytest::AllBytes;
using querytest::Fill;
using querytest::TextsAmong;

const std::string kOriginChanging = "Pose origin is changing!";
const std::string kCountTooBig = "PoseCount is more than simulator support!";

std::vector<std::string> PoseTexts() { return TextsAmong({kOriginChanging, kCountTooBig}); }

// A host array with one element more than the library may ever write, every
// byte preset, so that a stray write shows.
struct HostPoses {
    static constexpr unsigned char kUntouched = 0xEE;
    PoseRecord element[4];
    HostPoses() { Reset(); }
    void Reset() { Fill(element, 4, kUntouched); }
    bool Untouched(int i) const { return AllBytes(element[i], kUntouched); }
    bool AllUntouched() const { return Untouched(0) && Untouched(1) && Untouched(2) && Untouched(3); }
};

bool SamePose(const PoseRecord& a, const PoseRecord& b) { return krntest::SameBytes(&a, &b, sizeof a); }

// True once the server has seen a request for `origin`; every request is
// then checked to ask for `before` up to some point and `origin` from then
// on, that point being no later than request `latest`.
::testing::AssertionResult RequestsSwitchTo(krntest::TestServer& server, std::int32_t before, std::int32_t origin,
                                            std::size_t latest) {
    if (!krntest::WaitUntil([&] { return server.Requests().size() > latest + 1; }, querytest::kWaitMs)) {
        return ::testing::AssertionFailure() << "too few requests";
    }
    std::vector<SyncRequest> requests = server.Requests();
    std::size_t first = requests.size();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].originModel == origin) {
            first = i;
            break;
        }
    }
    if (first > latest) return ::testing::AssertionFailure() << "first request for " << origin << " is #" << first;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        std::int32_t want = i < first ? before : origin;
        if (requests[i].originModel != want) {
            return ::testing::AssertionFailure()
                   << "request #" << i << " asks for " << requests[i].originModel << ", not " << want;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(PoseQuery, OriginHandshakeAcrossCycles) {
    SimulatorState origin0 = krntest::MakeState(1, 0);
    ASSERT_TRUE(Begin(origin0));
    HostPoses host;

    // The origin at load is 0: its records are copied at once.
    KRN_GetSyncPose_S(0, host.element, 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(SamePose(host.element[i], origin0.poses[i])) << i;
    EXPECT_TRUE(host.Untouched(3));
    EXPECT_TRUE(PoseTexts().empty());

    // A new origin is only recorded: one text, nothing copied.
    host.Reset();
    KRN_GetSyncPose_S(7, host.element, 3);
    std::size_t requestsAfterStore = server.Requests().size();
    EXPECT_TRUE(host.AllUntouched());
    EXPECT_EQ(PoseTexts(), std::vector<std::string>{kOriginChanging});

    // The request built after the store carries it. Replies still carry 0,
    // so calls for 7 copy nothing and say nothing.
    EXPECT_TRUE(RequestsSwitchTo(server, 0, 7, requestsAfterStore + 1));
    KRN_GetSyncPose_S(7, host.element, 3);
    EXPECT_TRUE(host.AllUntouched());
    EXPECT_EQ(PoseTexts().size(), 1u);

    // Once a reply carries 7, the records come across whole.
    SimulatorState origin7 = krntest::MakeState(2, 7);
    ASSERT_TRUE(Apply(origin7));
    KRN_GetSyncPose_S(7, host.element, 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(SamePose(host.element[i], origin7.poses[i])) << i;
    EXPECT_TRUE(host.Untouched(3));
    EXPECT_EQ(PoseTexts().size(), 1u);

    // The former origin is now a change again.
    host.Reset();
    KRN_GetSyncPose_S(0, host.element, 3);
    EXPECT_TRUE(host.AllUntouched());
    EXPECT_EQ(PoseTexts().size(), 2u);
}

struct CopyCase {
    const char* name;
    std::int32_t replyOrigins[3];
    std::uint32_t poseCount;
    bool copied[3];
};

TEST_F(PoseQuery, ElementsAreMatchedOneByOneUpToPoseCount) {
    const CopyCase cases[] = {
        {"all match, three", {0, 0, 0}, 3, {true, true, true}},
        {"middle differs", {0, 5, 0}, 3, {true, false, true}},
        {"none matches", {5, 5, 5}, 3, {false, false, false}},
        {"two of three", {0, 0, 0}, 2, {true, true, false}},
        {"only the middle, two", {5, 0, 5}, 2, {false, true, false}},
        {"one", {0, 0, 0}, 1, {true, false, false}},
        {"none asked", {0, 0, 0}, 0, {false, false, false}},
    };
    ASSERT_TRUE(Begin(krntest::MakeState(1, 0)));
    std::uint32_t seed = 10;
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorState reply = krntest::MakeState(seed++, 0);
        for (int i = 0; i < 3; ++i) reply.poses[i].originModel = c.replyOrigins[i];
        // Whether the device is connected plays no part.
        reply.headset.connected = 0;
        ASSERT_TRUE(Apply(reply));
        HostPoses host;
        KRN_GetSyncPose_S(0, host.element, c.poseCount);
        for (int i = 0; i < 3; ++i) {
            if (c.copied[i]) {
                EXPECT_TRUE(SamePose(host.element[i], reply.poses[i])) << "element " << i;
            } else {
                EXPECT_TRUE(host.Untouched(i)) << "element " << i;
            }
        }
        EXPECT_TRUE(host.Untouched(3));
    }
    EXPECT_TRUE(PoseTexts().empty());
}

TEST_F(PoseQuery, CountAboveThreeCopiesNothing) {
    SimulatorState reply = krntest::MakeState(3, 0);
    ASSERT_TRUE(Begin(reply));
    const std::uint32_t counts[] = {4u, 5u, 1000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (std::uint32_t count : counts) {
        SCOPED_TRACE(count);
        krntest::ClearTexts();
        HostPoses host;
        KRN_GetSyncPose_S(0, host.element, count);
        EXPECT_TRUE(host.AllUntouched());
        EXPECT_EQ(PoseTexts(), std::vector<std::string>{kCountTooBig});
    }
    // The origin was left alone: the next call with 0 copies and says nothing.
    krntest::ClearTexts();
    HostPoses host;
    KRN_GetSyncPose_S(0, host.element, 3);
    EXPECT_TRUE(SamePose(host.element[2], reply.poses[2]));
    EXPECT_TRUE(PoseTexts().empty());
    for (const SyncRequest& request : server.Requests()) EXPECT_EQ(request.originModel, 0);
}

TEST_F(PoseQuery, NewOriginWithBigCountOnlyStoresTheOrigin) {
    ASSERT_TRUE(Begin(krntest::MakeState(4, 9)));
    HostPoses host;
    KRN_GetSyncPose_S(9, host.element, 4);
    std::size_t requestsAfterStore = server.Requests().size();
    EXPECT_EQ(PoseTexts(), std::vector<std::string>{kOriginChanging});
    EXPECT_TRUE(host.AllUntouched());
    EXPECT_TRUE(RequestsSwitchTo(server, 0, 9, requestsAfterStore + 1));

    // 9 is now current, so the same call meets the count limit instead.
    krntest::ClearTexts();
    KRN_GetSyncPose_S(9, host.element, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(PoseTexts(), std::vector<std::string>{kCountTooBig});
    EXPECT_TRUE(host.AllUntouched());
}

TEST_F(PoseQuery, CallersTakingTurnsWithTwoOriginsNeverGetACopy) {
    SimulatorState reply = krntest::MakeState(5, 1);
    reply.poses[1].originModel = 2;
    ASSERT_TRUE(Begin(reply));
    HostPoses host;
    const std::int32_t turns[] = {1, 2, 1, 2, 1, 2};
    for (std::int32_t origin : turns) KRN_GetSyncPose_S(origin, host.element, 3);
    EXPECT_EQ(PoseTexts(), std::vector<std::string>(6, kOriginChanging));
    EXPECT_TRUE(host.AllUntouched());
}

TEST_F(PoseQuery, OriginIsStoredAlsoWithoutACallback) {
    SimulatorState reply = krntest::MakeState(6, 3);
    ASSERT_TRUE(Begin(reply));
    SetPrintCallback(nullptr);
    HostPoses host;
    KRN_GetSyncPose_S(3, host.element, 3);
    std::size_t requestsAfterStore = server.Requests().size();
    EXPECT_TRUE(host.AllUntouched());
    EXPECT_TRUE(RequestsSwitchTo(server, 0, 3, requestsAfterStore + 1));
    ASSERT_TRUE(Apply(reply));
    KRN_GetSyncPose_S(3, host.element, 3);
    EXPECT_TRUE(SamePose(host.element[0], reply.poses[0]));
    host.Reset();
    KRN_GetSyncPose_S(3, host.element, 4);  // the count limit, silently
    EXPECT_TRUE(host.AllUntouched());
    krntest::CaptureTexts();  // so that End sees the loop end
    EXPECT_TRUE(PoseTexts().empty());
}

}  // namespace

namespace {

// The origin stored while exchange k is in flight (from the server's own
// thread, before its reply goes out): request k was built before the store,
// and the very next request, built after the pause that follows reply k,
// asks for the new origin. Not one cycle later.
TEST(OriginHandshake, TheFirstRequestBuiltAfterTheStoreCarriesTheNewOrigin) {
    krntest::CaptureTexts();
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    std::atomic<std::uint64_t> storedDuring{0};
    std::atomic<bool> storeNow{false};
    server.SetReplyMaker([&](const SyncRequest&, std::uint64_t exchange) {
        if (storeNow.exchange(false)) {
            PoseRecord poses[3];
            KRN_GetSyncPose_S(5, poses, 3);  // records the origin, copies nothing
            storedDuring = exchange;
        }
        return krntest::MakeState(3, 0);
    });
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    storeNow = true;
    ASSERT_TRUE(krntest::WaitUntil([&] { return storedDuring.load() != 0; }, querytest::kWaitMs));
    std::uint64_t k = storedDuring.load();
    ASSERT_TRUE(krntest::WaitUntil([&] { return server.Requests().size() > k + 2; }, querytest::kWaitMs));
    KRN_Quit_S();
    std::vector<SyncRequest> requests = server.Requests();
    for (std::uint64_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].originModel, i <= k ? 0 : 5) << "request #" << i << " (stored during #" << k << ")";
    }
    EXPECT_TRUE(krntest::WaitForText("receive thread Quit!", querytest::kWaitMs));
}

}  // namespace
