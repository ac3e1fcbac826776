/*
 * Builds replies whose contents derive from one number, serves them through the test server, and
 * judges what readers see against a record of each exchange. OnAction consults the plan, records
 * the intended outcome and queues any event before the reply is made and sent; OnDone then
 * corrects the record if a send fell short. Reader threads ask WasWhole and TakeEvent, which share
 * the log and the event queue with the server thread under one mutex. StampChecker builds on
 * WasWhole and adds the rule that stamps never go backwards. The remaining helpers count texts,
 * run loops on threads and read settings.
 */
#include "stamped.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace reltest {

using krntest::Action;
using krntest::Fault;

namespace {

void FillBytes(unsigned char* bytes, std::size_t length, std::uint32_t stamp) {
    std::memset(bytes, StampByte(stamp), length);
}

bool AllBytes(const unsigned char* bytes, std::size_t length, unsigned char value) {
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] != value) return false;
    }
    return true;
}

void StampStatus(DeviceStatus& status, std::uint32_t stamp) {
    status.connected = StampByte(stamp);
    FillBytes(status.alignment, sizeof status.alignment, stamp);
    status.degreeOfFreedom = static_cast<std::int32_t>(stamp);
    status.batteryPercentage = static_cast<float>(stamp);
}

}  // namespace

SimulatorState StampedState(std::uint32_t stamp, std::int32_t origin, bool event) {
    SimulatorState state;
    // Cleared first because snprintf writes just the name and its terminator, leaving the rest of
    // that array untouched.
    std::memset(&state, 0, sizeof state);
    for (PoseRecord& pose : state.poses) {
        FillBytes(pose.leadingBytes, sizeof pose.leadingBytes, stamp);
        for (float& value : pose.poseMatrix) value = static_cast<float>(stamp);
        FillBytes(pose.middleBytes, sizeof pose.middleBytes, stamp);
        // Not stamped: it carries the requested origin, so PoseStamp can tell a reply made for
        // another one.
        pose.originModel = origin;
        FillBytes(pose.trailingBytes, sizeof pose.trailingBytes, stamp);
    }
    StampStatus(state.headset, stamp);
    for (ControllerState& controller : state.controllers) {
        StampStatus(controller.status, stamp);
        FillBytes(controller.pressed, sizeof controller.pressed, stamp);
        FillBytes(controller.touched, sizeof controller.touched, stamp);
        FillBytes(controller.alignment, sizeof controller.alignment, stamp);
        for (AxisValue& axis : controller.axes) {
            axis.x = static_cast<float>(stamp);
            axis.y = -static_cast<float>(stamp);
        }
        std::snprintf(controller.renderModelName, sizeof controller.renderModelName, "stamp %u", stamp);
    }
    // The event record is stamped even when this flag is 0, so an event wrongly taken from such a
    // reply shows a stamp that TakeEvent does not expect.
    state.eventPending = event ? 1 : 0;
    FillBytes(state.alignment, sizeof state.alignment, stamp);
    state.event.type = static_cast<std::int32_t>(stamp);
    FillBytes(state.event.payload, sizeof state.event.payload, stamp);
    return state;
}

std::uint32_t PoseStamp(const PoseRecord poses[3], std::int32_t origin) {
    float first = poses[0].poseMatrix[0];
    // Rejects NaN, fractions and values above 2^24, where floats start to skip integers, before
    // the cast.
    if (!(first >= 1.0f) || first != std::floor(first) || first > 16777216.0f) return 0;
    auto stamp = static_cast<std::uint32_t>(first);
    unsigned char byte = StampByte(stamp);
    for (int p = 0; p < 3; ++p) {
        const PoseRecord& pose = poses[p];
        if (!AllBytes(pose.leadingBytes, sizeof pose.leadingBytes, byte)) return 0;
        for (float value : pose.poseMatrix) {
            // Compared with the first record's value, not this record's own, so a whole pose of
            // stamp 8 beside one of stamp 7 still gives 0.
            if (value != first) return 0;
        }
        if (!AllBytes(pose.middleBytes, sizeof pose.middleBytes, byte)) return 0;
        if (pose.originModel != origin) return 0;
        if (!AllBytes(pose.trailingBytes, sizeof pose.trailingBytes, byte)) return 0;
    }
    return stamp;
}

std::uint32_t EventStamp(const EventRecord& record) {
    if (record.type < 1) return 0;
    auto stamp = static_cast<std::uint32_t>(record.type);
    // For type 300 each payload byte must be 44, the low byte of 300.
    return AllBytes(record.payload, sizeof record.payload, StampByte(stamp)) ? stamp : 0;
}

// A reply sent in pieces is slow but complete, so it counts as whole.
bool IsWholeFault(Fault fault) { return fault == Fault::None || fault == Fault::Pieces; }

std::string Describe(const Action& action) {
    switch (action.fault) {
        case Fault::None: return "reply";
        case Fault::Pieces:
            return "reply in pieces of " + std::to_string(action.bytes) + " every " + std::to_string(action.delayMs) +
                   " ms";
        case Fault::CloseEarly:
            return action.bytes == 0 ? "close without reply" : "cut after " + std::to_string(action.bytes) + " bytes";
        case Fault::Reset: return "reset";
        case Fault::Hang: return "hang";
    }
    return "?";
}

StampedServer::StampedServer() : keepLog_(true) {
    plan_ = [](std::uint64_t) { return Step{{Fault::None, 0, 0}, false}; };
    Install();
}

// The plan is held twice: OnAction calls plan_ under the mutex, while WasWhole calls fixedPlan_
// without it, which is why that copy must stay unchanged and the function pure.
StampedServer::StampedServer(Plan fixedPlan) : keepLog_(false), fixedPlan_(std::move(fixedPlan)) {
    plan_ = fixedPlan_;
    server_.KeepRequests(false);
    Install();
}

// server_ is declared first and so destroyed last; without this stop its callbacks could run on a
// mutex, plan and log that are already gone.
StampedServer::~StampedServer() { server_.Stop(); }

void StampedServer::Install() {
    server_.SetActionMaker([this](std::uint64_t exchange) { return OnAction(exchange); });
    // Relies on OnAction having run for the same exchange, since that sets pendingEvent_.
    server_.SetReplyMaker([this](const SyncRequest& request, std::uint64_t exchange) {
        return StampedState(StampOf(exchange), request.originModel, pendingEvent_);
    });
    server_.SetExchangeObserver(
        [this](std::uint64_t exchange, const Action& action, bool whole) { OnDone(exchange, action, whole); });
}

bool StampedServer::Start() { return server_.StartOnOwnLoopback(); }

bool StampedServer::Restart() {
    std::string address = server_.Address();
    // The address may take a moment to come free again.
    return krntest::WaitUntil([&] { return server_.Start(address, 8000); }, kWaitMs);
}

void StampedServer::Stop() { server_.Stop(); }

void StampedServer::SetPlan(Plan plan) {
    std::lock_guard<std::mutex> guard(mutex_);
    plan_ = std::move(plan);
}

Action StampedServer::OnAction(std::uint64_t exchange) {
    Step step;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The plan runs with mutex_ held, so it must not call back into methods that lock it, such
        // as SetPlan or EventsOutstanding.
        step = plan_(exchange);
        bool whole = IsWholeFault(step.action.fault);
        if (keepLog_) {
            // Exchange 5 on an empty log makes six entries; the skipped ones stay kUnknown, which
            // WasWhole does not accept.
            if (log_.size() <= exchange) log_.resize(exchange + 1, kUnknown);
            log_[exchange] = whole ? kPlannedWhole : kFault;
        }
        // Listed before it is sent: the library may apply it and its
        // poller take it before the send call has returned here.
        if (whole && step.event) expectedEvents_.push_back(StampOf(exchange));
    }
    pendingEvent_ = step.event;
    // Stored after the log entry, so a thread that reads this stamp finds its exchange already
    // logged.
    lastStamp_.store(StampOf(exchange));
    return step.action;
}

// Sorts the outcome three ways: sent whole, faulty as planned, or planned whole but failed. Just
// the last has to undo what OnAction recorded.
void StampedServer::OnDone(std::uint64_t exchange, const Action& action, bool whole) {
    if (whole) {
        ++wholeReplies_;
        if (pendingEvent_) ++eventsSent_;
        return;
    }
    if (!IsWholeFault(action.fault)) {
        ++faults_;
        return;
    }
    // A whole reply that did not go out whole: the library can't have
    // applied it, so its event is not owed.
    ++wholeFailures_;
    std::lock_guard<std::mutex> guard(mutex_);
    if (keepLog_) log_[exchange] = kFailedWhole;
    // The event was queued last, so it can only be at the back, unless it was already taken. With
    // 5 and 8 queued, a failure of stamp 8 removes 8 and keeps 5; comparing the stamp protects the
    // older entry.
    if (pendingEvent_ && !expectedEvents_.empty() && expectedEvents_.back() == StampOf(exchange)) {
        expectedEvents_.pop_back();
    }
}

bool StampedServer::WasWhole(std::uint32_t stamp) const {
    if (stamp == 0) return false;
    // Inverts StampOf. Stamp 0 must be turned away first, or the unsigned subtraction would wrap
    // to 4294967295.
    std::uint64_t exchange = stamp - 1;
    if (!keepLog_) {
        // Without a log nothing tells which exchange failed, so a single failure makes the answer
        // false for every stamp.
        return wholeFailures_.load() == 0 && IsWholeFault(fixedPlan_(exchange).action.fault);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    return exchange < log_.size() && log_[exchange] == kPlannedWhole;
}

// Calls must come in the order of polling; two threads that poll and then race to this check can
// look like a reordering. The front entry is removed on a match alone, so after an error the same
// event is still due. With 5 due, 8 reads as a loss and 3 as a duplicate.
bool StampedServer::TakeEvent(const EventRecord& record, std::string* error) {
    std::uint32_t stamp = EventStamp(record);
    std::lock_guard<std::mutex> guard(mutex_);
    if (stamp == 0) {
        *error = "torn event record of type " + std::to_string(record.type);
        return false;
    }
    if (expectedEvents_.empty()) {
        *error = "event " + std::to_string(stamp) + " polled, but no whole reply with an event is outstanding";
        return false;
    }
    std::uint32_t expected = expectedEvents_.front();
    if (stamp != expected) {
        *error = "event " + std::to_string(stamp) + " polled where " + std::to_string(expected) + " was due (" +
                 (stamp > expected ? "lost one or more" : "duplicated or out of order") + ")";
        return false;
    }
    expectedEvents_.pop_front();
    ++eventsTaken_;
    return true;
}

std::size_t StampedServer::EventsOutstanding() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return expectedEvents_.size();
}

// State moves on only when all checks pass: a failure leaves last_, its time and the queued bytes
// as they were.
bool StampChecker::Full(std::uint32_t stamp, const std::string& what, std::string* error) {
    if (!server_->WasWhole(stamp)) {
        *error = what + " shows stamp " + std::to_string(stamp) + ", which no whole reply carried";
        return false;
    }
    // Equal is allowed, because several queries may read the same reply.
    if (stamp < last_) {
        *error = what + " shows stamp " + std::to_string(stamp) + " after " + std::to_string(last_) + " was seen";
        return false;
    }
    // A queued byte was read between the two full stamps, so both ends count. With last_ 254 and
    // stamp 257, byte 0 can come only from stamp 256, and only if that reply was whole.
    for (const PendingByte& byte : bytes_) {
        // Over a wide range every byte value is some whole reply's.
        bool found = stamp - last_ > 512;
        for (std::uint32_t k = last_; k <= stamp && !found; ++k) {
            found = StampByte(k) == byte.value && server_->WasWhole(k);
        }
        if (!found) {
            *error = std::string(byte.what) + " shows byte " + std::to_string(byte.value) +
                     ", which no whole reply between stamps " + std::to_string(last_) + " and " +
                     std::to_string(stamp) + " carried";
            return false;
        }
    }
    bytes_.clear();
    // A repeated stamp keeps the old time, so the silence that Round() measures goes on growing.
    if (stamp != last_) lastNewStamp_ = std::chrono::steady_clock::now();
    last_ = stamp;
    return true;
}

TextTally& Tally() {
    // Never destroyed: a loop may still deliver a text while the process
    // exits.
    static TextTally* tally = new TextTally;
    return *tally;
}

void TallyText(const char* text) {
    TextTally& tally = Tally();
    static const char kSendFailed[] = "send failed with error: ";
    static const char kNewEvent[] = "new event happen! type = ";
    // The size less one leaves out the terminator, which makes this a prefix match; the fixed
    // texts below must match entirely.
    if (std::strncmp(text, kSendFailed, sizeof kSendFailed - 1) == 0) {
        ++tally.sendFailed;
    } else if (std::strncmp(text, kNewEvent, sizeof kNewEvent - 1) == 0) {
        long long type = std::atoll(text + sizeof kNewEvent - 1);
        // Only the receive thread delivers this text, one at a time.
        if (type <= tally.lastEventType.load()) ++tally.eventTextOutOfOrder;
        // Stored even when out of order, so each text is compared with the one just before it:
        // types 5, 8, 6, 7 count one fault.
        tally.lastEventType.store(type);
        // Counted after the type is stored, so a thread that waits for this count finds the type
        // in place.
        ++tally.newEvent;
    } else if (std::strcmp(text, "receive thread Quit!") == 0) {
        ++tally.receiveQuit;
    } else if (std::strcmp(text, "KRN_Quit_S") == 0) {
        ++tally.shutDown;
    } else {
        ++tally.other;
    }
    // Loaded once into a local, so a hook cleared meanwhile can't become null between the test and
    // the call.
    if (auto hook = tally.hook.load()) hook(text);
}

bool WaitForCount(const std::atomic<std::uint64_t>& counter, std::uint64_t atLeast, int timeoutMs) {
    // At least, not equal: the counter may pass the target between two looks.
    return krntest::WaitUntil([&] { return counter.load() >= atLeast; }, timeoutMs);
}

Runner::Runner(std::function<void(const std::atomic<bool>& stop)> body)
    : thread_([this, body = std::move(body)] { body(stop_); }) {}

Runner::~Runner() { Stop(); }

// The body has to watch the flag, or the join waits forever. A second call, as from the
// destructor, finds nothing to join.
void Runner::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::uint64_t EnvCount(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    // Leading digits are enough: "12abc" gives 12, "abc" gives the fallback, and "0" gives 0.
    return end != text ? static_cast<std::uint64_t>(value) : fallback;
}

}  // namespace reltest
