"""A stepped simulator and a session against it: each step of a motion gives the host the pose it defines."""
import math

import pytest

from conftest import ROOT


@pytest.mark.korrin(scenario=str(ROOT / "bindings" / "testdata" / "motion_scenario.json"))
def test_each_step_of_the_walk_gives_its_pose(korrin_sim):
    # The scenario walks the headset 1 m along +x while it turns 90 degrees left, in 1 s.
    for k in range(1, 6):
        korrin_sim.wait_served(korrin_sim.step(0.2), timeout=5)
        t = 0.2 * k
        headset = korrin_sim.session.poses()[0]
        assert headset.position == pytest.approx((t, 0, 0), abs=1e-6)
        half = math.radians(90 * t) / 2
        assert headset.orientation == pytest.approx((math.cos(half), 0, math.sin(half), 0), abs=1e-6)
        # What the simulator reports serving is what the host read, bit for bit.
        assert list(headset.matrix) == korrin_sim.state()["headset"]["pose"]["matrix"]
    # The scenario has no events: none come.
    assert korrin_sim.session.events() == []


def test_the_built_in_scenario_sends_an_event_at_t_0(korrin_sim):
    # As the README warns: before the test sends anything, the host has this one.
    korrin_sim.wait_served(korrin_sim.state()["served"] + 1, timeout=5)
    events = korrin_sim.session.events()
    assert [(e.type, e.payload[:8]) for e in events] == [(1, bytes.fromhex("0102030405060708"))]
