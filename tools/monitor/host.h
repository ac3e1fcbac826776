// The monitor's side of the library: reading the whole state through the
// public queries, the events and the diagnostic texts.
#pragma once

#include "model.h"

#include <vector>

namespace krnmon {

// Reads every query for all three devices. `poses` is the monitor's own pose
// array, kept between calls: KRN_GetSyncPose_S copies only the records that
// carry `origin` and, when `origin` is new, only asks for it.
Sample ReadSample(std::int32_t origin, PoseRecord poses[3]);

// The reply that would give every value read: the pose records whole, the
// rest from the sample; alignment bytes zero, no event.
SimulatorState StateOf(const Sample& sample, const PoseRecord poses[3]);

// Installs a print callback that queues every text. It runs on whichever
// thread produced the text (the library's receive thread, or the monitor's
// own inside a call), with none of the library's locks held; it only queues
// because the monitor shows and records the texts from its one loop, in
// order with its frames, and a terminal that blocks must not hold up the
// receive thread. TakeTexts() hands over what has arrived.
void CaptureLibraryTexts();
std::vector<std::string> TakeTexts();

}  // namespace krnmon
