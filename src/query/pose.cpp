// The pose query and its origin handshake.
#include "Korrin_Simulator.h"

#include "diagnostics/diagnostics.h"
#include "state/snapshot.h"
#include "state/state.h"

#include <cstddef>
#include <cstring>

using namespace krn;

extern "C" KRN_API void KRN_GetSyncPose_S(int32_t originModel, PoseRecord* poseArray, uint32_t poseCount) {
    if (!sessionActive.load()) return;
    // A new origin is only recorded here; the loop asks the device for it from
    // its next request on, and copies begin once a reply carries it.
    if (originModel != requestedOrigin.load(std::memory_order_relaxed)) {
        DeliverText("Pose origin is changing!");
        requestedOrigin.store(originModel, std::memory_order_relaxed);
        return;
    }
    if (poseCount > 3) {
        DeliverText("PoseCount is more than simulator support!");
        return;
    }
    if (poseArray == nullptr || poseCount == 0) return;

    // All the records from one reply.
    PoseRecord poses[3];
    static_assert(offsetof(SimulatorState, poses) % 8 == 0 && sizeof(PoseRecord) % 8 == 0, "poses are whole words");
    ReadSnapshotWords(offsetof(SimulatorState, poses) / 8, poseCount * sizeof(PoseRecord) / 8, poses);
    for (uint32_t i = 0; i < poseCount; ++i) {
        if (poses[i].originModel == originModel) std::memcpy(&poseArray[i], &poses[i], sizeof(PoseRecord));
    }
}
