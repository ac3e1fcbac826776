"""Test helpers for host developers: a simulated device, and a session with it.

As a pytest plugin (in conftest.py: ``pytest_plugins = ["korrin.testing"]``):

    def test_trigger(korrin_session):
        assert korrin_session.connected(korrin.HEADSET)

    @pytest.mark.korrin(scenario="tests/my-scenario.json", args=["--time-scale", "2"])
    def test_my_scenario(korrin_session): ...

    def test_motion(korrin_sim):                 # a stepped simulator and a session with it
        korrin_sim.wait_served(korrin_sim.step(0.5))
        pose = korrin_sim.session.poses()[0]

Each test gets a korrin-devicesim of its own, on a loopback address of its
own (127.x.y.z, port 8000, the port the library's network mode uses), so
tests may run side by side in several processes. The program is found
through pytest's --korrin-devicesim option, else the environment variable
KORRIN_DEVICESIM, else beside the library, else along PATH.

Without pytest, DeviceSim (korrin.sim.Simulator) and simulated_session()
are context managers.
"""

import contextlib
import time

import korrin
from korrin.sim import (DEVICE_PORT, DEVICESIM_ENV, Simulator, SimulatorError, find_devicesim,
                        random_loopback_address)

try:
    import pytest
except ImportError:  # DeviceSim and simulated_session() work without pytest
    pytest = None

# The name this module's users have caught so far.
DeviceSimError = SimulatorError


class DeviceSim(Simulator):
    """A korrin-devicesim process playing a scenario (or a recording) on a loopback address.

    scenario: a scenario file, or None for the built-in scenario.
    replay: a recording to play back instead (the simulator's --replay).
    args: further command-line arguments for the simulator, e.g. ["--fault-hang", "0.1"].
    address: where to listen (port 8000); by default a free random loopback address.

    korrin.sim.Simulator with this module's earlier argument names: it has
    the control methods too.
    """

    def __init__(self, scenario=None, *, replay=None, args=(), program=None, address=None, start_timeout=10.0,
                 stepped=False, faults=None):
        super().__init__(scenario, recording=replay, stepped=stepped, faults=faults, args=args, program=program,
                         address=address, start_timeout=start_timeout)

    @property
    def replay(self):
        return self.recording


@contextlib.contextmanager
def simulated_session(scenario=None, *, replay=None, args=(), program=None):
    """Starts a DeviceSim and a korrin.Session with it; yields the session."""
    with DeviceSim(scenario, replay=replay, args=args, program=program) as sim:
        with _session_with(sim) as session:
            yield session


@contextlib.contextmanager
def _session_with(sim):
    session = korrin.Session(sim.address)
    try:
        yield session
    finally:
        if not session.closed:
            # Events left in the library's queue would come out first in the
            # next session, so the next test would see this one's events.
            # With the simulator gone no new ones come; one cycle lets a
            # reply already on its way be applied first.
            sim.stop()
            time.sleep(0.02)
            session.events()
        session.close()


# --- pytest plugin -----------------------------------------------------------
#
# Registered through the `pytest11` entry point named "korrin.testing" once
# the package is installed, so that `pytest_plugins = ["korrin.testing"]` in
# a conftest.py names the same plugin and does not register it twice.

if pytest is not None:

    def pytest_addoption(parser):
        parser.addoption("--korrin-devicesim", default=None,
                         help="korrin-devicesim program for the korrin fixtures (else $%s, beside the library, "
                              "else PATH)" % DEVICESIM_ENV)

    def pytest_configure(config):
        config.addinivalue_line(
            "markers",
            "korrin(scenario=None, replay=None, args=(), faults=None): what korrin-devicesim plays for this test")

    def _marker_options(request):
        marker = request.node.get_closest_marker("korrin")
        if marker is None:
            return {}
        options = dict(marker.kwargs)
        if marker.args:
            options.setdefault("scenario", marker.args[0])
        return options

    def _simulator(request, stepped):
        options = _marker_options(request)
        program = request.config.getoption("korrin_devicesim", default=None)
        return DeviceSim(options.get("scenario"), replay=options.get("replay"), args=options.get("args", ()),
                         faults=options.get("faults"), program=program, stepped=stepped)

    @pytest.fixture
    def korrin_devicesim(request):
        """A started DeviceSim, configured by the test's @pytest.mark.korrin(...)."""
        with _simulator(request, stepped=False) as sim:
            yield sim

    @pytest.fixture
    def korrin_session(korrin_devicesim):
        """A korrin.Session with the test's own simulated device."""
        with _session_with(korrin_devicesim) as session:
            yield session

    @pytest.fixture
    def korrin_sim(request):
        """A stepped korrin.sim.Simulator (configured by @pytest.mark.korrin(...)) with a started
        korrin.Session against it as .session: time moves only by sim.step(seconds).

        Without a scenario the built-in one plays, which sends an event (type 1) at t = 0: the
        session's first events() holds it. A test that checks events names a scenario without any."""
        with _simulator(request, stepped=True) as sim:
            with _session_with(sim) as session:
                sim.session = session
                try:
                    yield sim
                finally:
                    sim.session = None
