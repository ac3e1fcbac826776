"""korrin.sim against the real simulator and the real library: each control method reaches the host."""
import math

import pytest

import korrin
from korrin.sim import ControlError, Simulator, WaitTimeout

from conftest import SCENARIO

fixed = pytest.mark.korrin(scenario=str(SCENARIO))


def applied(sim, served):
    sim.wait_served(served, timeout=5)


# (the call, what the session then reads, what it reads)
CALLS = [
    (lambda s: s.press("controller0", "trigger", 7), lambda q: q.button(korrin.CONTROLLER_0, 17), 7),
    (lambda s: s.press("controller1", 3), lambda q: q.button(korrin.CONTROLLER_1, 3), 1),
    (lambda s: s.release("controller0", 17), lambda q: q.button(korrin.CONTROLLER_0, 17), 2),  # the scenario's again
    (lambda s: s.touch("controller1", "trigger", True), lambda q: q.touch(korrin.CONTROLLER_1, 17), 1),
    (lambda s: s.set_axis("controller1", "thumbstick", 0.5, -0.25), lambda q: q.axis(korrin.CONTROLLER_1, 16),
     (0.5, -0.25)),
    (lambda s: s.set_connected("controller1", True), lambda q: q.connected(korrin.CONTROLLER_1), 1),
    (lambda s: s.set_battery("headset", 12.5), lambda q: q.battery(korrin.HEADSET), 12.5),
    (lambda s: s.set_dof("controller0", 6), lambda q: q.dof(korrin.CONTROLLER_0), 6),
    (lambda s: s.set_pose("controller0", (0.5, 0.25, -1), euler=(90, 0, 0)),
     lambda q: q.poses()[1].position, (0.5, 0.25, -1)),
    (lambda s: s.set_pose("controller1", (0, 0, 0), orientation=(0, 0, 1, 0)),
     lambda q: tuple(round(c, 6) for c in q.poses()[2].orientation), (0, 0, 1, 0)),
    (lambda s: s.release_pose("controller0"), lambda q: q.poses()[1].position, (-0.25, -0.5, -0.75)),
    (lambda s: s.release_all(), lambda q: (q.battery(korrin.HEADSET), q.connected(korrin.CONTROLLER_1)), (77.5, 0)),
]


@fixed
def test_each_control_method_reaches_the_host(korrin_sim):
    session = korrin_sim.session
    for call, read, expected in CALLS:
        served = call(korrin_sim)
        assert isinstance(served, int) and served >= 1
        applied(korrin_sim, served)
        assert read(session) == pytest.approx(expected), call
    # Events: sent once, with their payload.
    session.events()
    applied(korrin_sim, korrin_sim.send_event(-5, b"\x01\x02"))
    assert [(e.type, e.payload[:3]) for e in session.events() if e.type == -5] == [(-5, b"\x01\x02\x00")]


@fixed
def test_the_clock_and_the_faults(korrin_sim):
    state = korrin_sim.state()
    assert state["stepped"] is True and state["paused"] is True
    t = state["time"]
    applied(korrin_sim, korrin_sim.step(0.25))
    assert korrin_sim.state()["time"] == pytest.approx(t + 0.25)
    applied(korrin_sim, korrin_sim.seek(1.5))
    assert korrin_sim.state()["time"] == pytest.approx(1.5)
    applied(korrin_sim, korrin_sim.pause())
    # A stepped clock does not run on its own.
    with pytest.raises(ControlError, match="the clock is stepped"):
        korrin_sim.resume()
    # No host takes a reply while every exchange hangs.
    korrin_sim.fault("hang")
    assert korrin_sim.state()["faults"]["hang"] is True
    with pytest.raises(WaitTimeout, match="no host took reply"):
        korrin_sim.wait_served(korrin_sim.set_battery("headset", 1), timeout=0.3)
    korrin_sim.fault("hang", on=False)


@fixed
def test_a_refused_call_raises_with_the_simulators_words(korrin_sim):
    cases = [
        (lambda s: s.press(2, 17), "button: device: must be a device's name: headset, controller0, controller1"),
        (lambda s: s.press("controller2", 17), 'unknown device "controller2"'),
        (lambda s: s.press("controller0", "trigga"), "button: input: must be one of menu (0)"),
        (lambda s: s.touch("controller0", "grip"), "touch: input: touch and axes are on thumbstick (16), trigger (17)"),
        (lambda s: s.set_battery("headset", 101), "battery: value: must be a number from 0 to 100"),
        (lambda s: s.set_axis("controller0", 16, 2, 0), "axis: value[0]: must be a number from -1 to 1"),
        (lambda s: s.send_event(1, bytes(29)), "payloadHex: must be an even number of hex digits, at most 56"),
        (lambda s: s.fault("melt"), "fault: fault: must be hang, reset, pieces or pause"),
        (lambda s: s.fault("hang", ms=5), "fault: ms: unknown field"),
        (lambda s: s.step(-1), "step: seconds: must be a number from 0"),
        (lambda s: s.control({"type": "warp"}), 'unknown message type "warp"'),
    ]
    before = korrin_sim.state()
    for call, words in cases:
        with pytest.raises(ControlError) as refused:
            call(korrin_sim)
        assert words in str(refused.value)
        assert refused.value.status == 400
    after = korrin_sim.state()
    for s in (before, after):
        del s["served"]
    assert after == before
    with pytest.raises(ValueError):
        korrin_sim.set_pose("headset", (0, 0, 0), orientation=(1, 0, 0, 0), euler=(0, 0, 0))


@fixed
def test_one_vocabulary_the_bindings_devices_and_the_simulators_input_names(korrin_sim):
    session = korrin_sim.session
    # The constants are the library's numbers, and a client tells them from a bare number.
    assert [int(d) for d in (korrin.HEADSET, korrin.CONTROLLER_0, korrin.CONTROLLER_1)] == [1, 2, 3]
    assert korrin.CONTROLLER_1 is korrin.Device.CONTROLLER_1 and str(korrin.CONTROLLER_1) == "3"
    # Each constant reaches its own device through the client.
    for device in korrin.Device:
        applied(korrin_sim, korrin_sim.set_battery(device, 10 + device))
    assert [session.battery(d) for d in korrin.Device] == [11, 12, 13]
    # Each input the client presses by name is, by that name and only there, what the session reads: the
    # binding's table is the simulator's.
    ids = sorted(set(korrin.INPUT_IDS.values()))
    for name, input_id in korrin.INPUT_IDS.items():
        applied(korrin_sim, korrin_sim.press(korrin.CONTROLLER_1, name, 9))
        assert [i for i in ids if session.button(korrin.CONTROLLER_1, i)] == [input_id], name
        assert session.button(korrin.CONTROLLER_1, name) == 9, name
        applied(korrin_sim, korrin_sim.release(korrin.CONTROLLER_1, name))
    applied(korrin_sim, korrin_sim.set_axis(korrin.CONTROLLER_0, "trigger", 0.5, -0.25))
    assert session.axis(korrin.CONTROLLER_0, "trigger") == (0.5, -0.25)
    applied(korrin_sim, korrin_sim.touch(korrin.CONTROLLER_0, "trigger", True))
    assert session.touch(korrin.CONTROLLER_0, "trigger") == 1
    applied(korrin_sim, korrin_sim.set_pose(korrin.HEADSET, (0.5, 0, 0)))
    assert session.poses()[0].position == (0.5, 0, 0)
    with pytest.raises(ValueError, match=r"unknown input 'trigga' \(the inputs are menu \(0\), .*, trigger \(17\)\)"):
        session.button(korrin.CONTROLLER_0, "trigga")
    # A bare number stays refused by the simulator.
    with pytest.raises(ControlError, match="device: must be a device's name"):
        korrin_sim.press(3, "trigger")


def test_planned_faults_and_the_command_line():
    sim = Simulator("a.json", stepped=True, faults={"pieces": 0.5, "piece_delay_ms": 0, "seed": 3}, args=["-s", "x"])
    command = sim.command("127.1.2.3")
    assert command[1:] == ["--listen", "127.1.2.3:8000", "--control", "127.1.2.3:0", "--stepped", "--scenario", "a.json",
                           "--fault-pieces", "0.5", "--piece-delay-ms", "0", "--seed", "3", "-s", "x"]
    with pytest.raises(ValueError, match="unknown fault setting 'melt'"):
        Simulator(faults={"melt": 1})
    with pytest.raises(ValueError):
        Simulator(args=["--control", "127.0.0.1:1"])
    # A simulator with planned faults still serves the host, and says so.
    with Simulator(SCENARIO, faults={"pieces": 0.5, "piece_delay_ms": 0}) as sim:
        assert sim.control_url.startswith("http://%s:" % sim.address) and sim.control_url.endswith("/api/")
        with korrin.Session(sim.address) as session:
            sim.wait_served(sim.set_battery("controller0", 33), timeout=5)
            assert session.battery(korrin.CONTROLLER_0) == 33
            assert sim.state()["controllers"][0]["battery"] == 33
    with pytest.raises(korrin.sim.SimulatorError, match="not running"):
        sim.state()


R = math.sqrt(0.5)


@pytest.mark.parametrize("matrix, quaternion", [
    ((1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0), (1, 0, 0, 0)),
    ((0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0), (R, 0, R, 0)),     # yaw 90: turned left
    ((1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0), (R, R, 0, 0)),     # pitch 90: looking up
    ((0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0), (R, 0, 0, R)),     # roll 90
    ((-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0), (0, 0, 1, 0)),    # a half turn: the trace's worst case
    ((1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0), (0, 1, 0, 0)),
])
def test_orientation_reads_the_simulators_matrices(matrix, quaternion):
    pose = korrin.Pose(tuple(float(v) for v in matrix) + (0.0, 0.0, 0.0, 1.0), 0)
    assert pose.orientation == pytest.approx(quaternion, abs=1e-9)
    assert pose.position == (0, 0, 0)
