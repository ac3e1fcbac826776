// Building replies for tests.
#pragma once

#include "Korrin_Simulator.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace krntest {

// A reply whose every pose carries `origin` and whose fields are filled from
// `seed`, so that two replies with different seeds differ in every field.
inline SimulatorState MakeState(std::uint32_t seed, std::int32_t origin = 0) {
    SimulatorState state;
    auto* bytes = reinterpret_cast<unsigned char*>(&state);
    for (std::size_t i = 0; i < sizeof state; ++i) bytes[i] = static_cast<unsigned char>((seed * 131u + i * 7u) & 0xFF);
    for (auto& pose : state.poses) pose.originModel = origin;
    state.headset.connected = 1;
    for (auto& controller : state.controllers) {
        controller.status.connected = 1;
        std::memset(controller.renderModelName, 0, sizeof controller.renderModelName);
    }
    std::strcpy(state.controllers[0].renderModelName, "left_controller");
    std::strcpy(state.controllers[1].renderModelName, "right_controller");
    state.eventPending = 0;
    return state;
}

// A request as the library sends it: the protocol's prefix, then the origin.
inline SyncRequest MakeRequest(std::int32_t origin = 0) {
    SyncRequest request{};
    const unsigned char prefix[4] = {0x5B, 0x72, 0x0A, 0x00};
    std::memcpy(request.requestPrefix, prefix, sizeof prefix);
    request.originModel = origin;
    return request;
}

inline SimulatorState WithEvent(SimulatorState state, std::int32_t type, unsigned char fill = 0xA5) {
    state.eventPending = 1;
    state.event.type = type;
    std::memset(state.event.payload, fill, sizeof state.event.payload);
    return state;
}

inline bool SameBytes(const void* a, const void* b, std::size_t length) { return std::memcmp(a, b, length) == 0; }

}  // namespace krntest
