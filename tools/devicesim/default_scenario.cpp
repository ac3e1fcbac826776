// The scenario played when no file is given: everything moves, so that a
// monitor shows at a glance that each field arrives. Every period divides
// the length, so the loop has no visible seam.
#include "scenario.h"

namespace devsim {

// The text behind both DefaultScenario and --print-default, so it has to stay JSON that
// ParseScenario accepts. The pointer is to a string literal, which lives as long as the program
// and must not be freed or changed.
const char* DefaultScenarioText() {
    // The raw literal needs no escapes for the quotes in the JSON and runs up to its krnjson
    // delimiter. It opens directly with the brace and ends with a newline. The two triggers take
    // turns: the left is pulled at 0, 2, 4 s and the right at 1, 3, 5 s, each for half a second,
    // with the trigger axis on the same window as its button. The two event series never coincide:
    // one falls on multiples of 3 s, the other on 1.5, 7.5, 13.5 s.
    return R"krnjson({
  "name": "built-in default",
  "comment": "Head looking around, controllers orbiting, triggers pulled every 2 s, thumbsticks circling, batteries draining, an event every 3 s.",
  "length": 60,
  "loop": true,
  "floorHeight": 1.6,
  "headset": {
    "connected": true,
    "degreeOfFreedom": 6,
    "battery": {"keyframes": [{"t": 0, "value": 100}, {"t": 60, "value": 85}]},
    "pose": {"nod": {"position": [0, 0, 0],
                     "yaw": {"amplitude": 35, "period": 12},
                     "pitch": {"amplitude": 12, "period": 6},
                     "roll": {"amplitude": 5, "period": 10}}}
  },
  "controllers": [
    {
      "comment": "left hand",
      "degreeOfFreedom": 6,
      "battery": {"keyframes": [{"t": 0, "value": 90}, {"t": 60, "value": 70}]},
      "renderModelName": "korrin_controller_left",
      "pose": {"orbit": {"center": [0, -0.3, 0], "radius": 0.4, "period": 6, "phase": 0, "turn": true}},
      "buttons": [
        {"comment": "trigger", "input": 17, "from": 0, "to": 0.5, "every": 2},
        {"input": 1, "from": 2, "to": 2.4, "every": 5}
      ],
      "touches": [
        {"input": 16, "from": 0},
        {"input": 17, "from": 0, "to": 0.8, "every": 2}
      ],
      "axes": [
        {"comment": "thumbstick", "input": 16, "from": 0, "circle": {"radius": 1, "period": 4}},
        {"comment": "trigger pull", "input": 17, "from": 0, "to": 0.5, "every": 2, "ramp": {"start": [0, 0], "end": [1, 0]}}
      ]
    },
    {
      "comment": "right hand; drops out for five seconds",
      "connected": {"value": true, "intervals": [{"from": 40, "to": 45, "value": false}]},
      "degreeOfFreedom": 6,
      "battery": {"keyframes": [{"t": 0, "value": 75}, {"t": 60, "value": 60}]},
      "renderModelName": "korrin_controller_right",
      "pose": {"orbit": {"center": [0, -0.3, 0], "radius": 0.4, "period": 6, "phase": 0.5, "turn": true}},
      "buttons": [
        {"comment": "trigger", "input": 17, "from": 1, "to": 1.5, "every": 2},
        {"input": 0, "from": 1, "to": 1.3, "every": 3}
      ],
      "touches": [
        {"input": 16, "from": 0},
        {"input": 17, "from": 1, "to": 1.8, "every": 2}
      ],
      "axes": [
        {"comment": "thumbstick", "input": 16, "from": 0, "circle": {"radius": 1, "period": 4, "clockwise": true}},
        {"comment": "trigger pull", "input": 17, "from": 1, "to": 1.5, "every": 2, "ramp": {"start": [0, 0], "end": [1, 0]}}
      ]
    }
  ],
  "events": [
    {"at": 0, "every": 3, "type": 1, "payloadHex": "0102030405060708"},
    {"at": 1.5, "every": 6, "type": 2, "payload": [42]}
  ]
}
)krnjson";
}

// The compiler sees only a string, so a mistake in the JSON shows up here at run time, as a
// refusal by the parser.
Scenario DefaultScenario() { return ParseScenario(DefaultScenarioText(), "built-in default scenario"); }

}  // namespace devsim
