// Points where the library's test variant lets a test hold a thread of the
// library, or change what the network stack reported, to bring about an
// interleaving or an event that real runs produce only now and then. Only
// the test variant (Korrin_Simulator_failing_net) and the tests of the
// internal pieces compile the library with KRN_TEST_POINTS; in the shipped
// library every point is nothing at all.
#pragma once

namespace krn {

enum class TestPoint : int {
    // The loop holds a whole reply that it has not applied yet; it holds no
    // lock. `data`: null.
    AfterWholeReceive = 1,
    // A query has copied half of the words it reads from the published
    // reply and has not yet checked that they are still that reply's.
    // `data`: null.
    ReadMidCopy = 2,
    // Windows: the network events that one look at a socket reported;
    // `data` points to their FD_ bits (a long), which the handler may change.
    SocketEvents = 3,
    // A query has chosen the published slot it will copy from and has not
    // yet read the slot's count. `data`: null.
    ReadSlotChosen = 4,
    // The loop has written a reply into its slot and not yet pointed readers
    // at it; it holds stateLock. `data`: null.
    BeforePublish = 5,
    // The loop has stored a reply's words into its slot and not yet closed
    // the slot's count; it holds stateLock. `data`: null.
    SlotWritten = 6,
    // The loop has appended an event and let eventLock go, and has not yet
    // stored the queue's new length; it holds stateLock. `data`: null.
    AfterAppendUnlock = 7,
    // The loop has readied its next cycle's socket and is about to wait out
    // the pause, with nothing of the next request made yet; it holds no
    // lock. `data`: null.
    PauseWaiting = 8,
    // Windows: a socket has asked for the initial retransmission time-out
    // of its connect; `data` points to a bool, true when it was refused.
    InitialRtoAsked = 9,
};

#ifdef KRN_TEST_POINTS
// Hands the point to the handler that the test installed, if any.
void ReachTestPoint(TestPoint point, void* data);
#define KRN_TEST_POINT(point, data) ::krn::ReachTestPoint(::krn::TestPoint::point, data)
#else
#define KRN_TEST_POINT(point, data) ((void)0)
#endif

}  // namespace krn
