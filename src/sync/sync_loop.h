// The sync loop: the body of the receive thread.
#pragma once

namespace krn {

// Exchanges one request and one reply with the device-side server every
// cycle, keeps `snapshot` current and queues flagged events, until it finds
// `runFlag` cleared. Requires the network layer started and `serverAddress`
// set; the caller has counted the loop in with NoteLoopStarting.
void RunSyncLoop();

}  // namespace krn
