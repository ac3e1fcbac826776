// The library's test points (src/test_points.h), handed to the handler that
// a test installs (test_hooks.h). Linked only where the library's code is
// compiled with its test points: the test variant and the unit tests.
#include "test_points.h"

#include "test_hooks.h"

#include <atomic>

namespace {

static_assert(static_cast<int>(krn::TestPoint::AfterWholeReceive) == KRN_TEST_POINT_AFTER_WHOLE_RECEIVE, "");
static_assert(static_cast<int>(krn::TestPoint::ReadMidCopy) == KRN_TEST_POINT_READ_MID_COPY, "");
static_assert(static_cast<int>(krn::TestPoint::SocketEvents) == KRN_TEST_POINT_SOCKET_EVENTS, "");
static_assert(static_cast<int>(krn::TestPoint::ReadSlotChosen) == KRN_TEST_POINT_READ_SLOT_CHOSEN, "");
static_assert(static_cast<int>(krn::TestPoint::BeforePublish) == KRN_TEST_POINT_BEFORE_PUBLISH, "");
static_assert(static_cast<int>(krn::TestPoint::SlotWritten) == KRN_TEST_POINT_SLOT_WRITTEN, "");
static_assert(static_cast<int>(krn::TestPoint::AfterAppendUnlock) == KRN_TEST_POINT_AFTER_APPEND_UNLOCK, "");
static_assert(static_cast<int>(krn::TestPoint::PauseWaiting) == KRN_TEST_POINT_PAUSE_WAITING, "");
static_assert(static_cast<int>(krn::TestPoint::InitialRtoAsked) == KRN_TEST_POINT_INITIAL_RTO_ASKED, "");

std::atomic<KrnTestPointHandler> handler{nullptr};

}  // namespace

namespace krn {

void ReachTestPoint(TestPoint point, void* data) {
    KrnTestPointHandler installed = handler.load();
    if (installed != nullptr) installed(static_cast<int>(point), data);
}

}  // namespace krn

extern "C" KRN_API void KrnTestSetPointHandler(KrnTestPointHandler installed) { handler.store(installed); }
