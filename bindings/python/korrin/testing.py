"""Test helpers for host developers: a simulated device, and a session with it.

As a pytest plugin (in conftest.py: ``pytest_plugins = ["korrin.testing"]``):

    def test_trigger(korrin_session):
        assert korrin_session.connected(korrin.HEADSET)

    @pytest.mark.korrin(scenario="tests/my-scenario.json", args=["--time-scale", "2"])
    def test_my_scenario(korrin_session): ...

Each test gets a korrin-devicesim of its own, on a loopback address of its
own (127.x.y.z, port 8000, the port the library's network mode uses), so
tests may run side by side in several processes. The program is found
through pytest's --korrin-devicesim option, else the environment variable
KORRIN_DEVICESIM, else along PATH.

Without pytest, DeviceSim and simulated_session() are context managers.
"""

import collections
import contextlib
import os
import random
import shutil
import subprocess
import threading
import time

import pytest

import korrin

DEVICESIM_ENV = "KORRIN_DEVICESIM"
DEVICE_PORT = 8000
# The simulator's exit status when it can't listen (the address is taken).
_EXIT_LISTEN = 3


class DeviceSimError(RuntimeError):
    """The simulator could not be found or started; the message carries its output."""


def find_devicesim(program=None):
    """The simulator to run: `program`, else $KORRIN_DEVICESIM, else korrin-devicesim along PATH."""
    program = program or os.environ.get(DEVICESIM_ENV)
    if program:
        if not os.path.isfile(program):
            raise DeviceSimError("korrin-devicesim not found at %s" % program)
        return program
    found = shutil.which("korrin-devicesim")
    if not found:
        raise DeviceSimError("korrin-devicesim is not on PATH; set %s to its path" % DEVICESIM_ENV)
    return found


def random_loopback_address():
    """A random address of the 127.0.0.0/8 loopback network, other than the common 127.0.0.1."""
    return "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))


class DeviceSim:
    """A korrin-devicesim process playing a scenario (or a recording) on a loopback address.

    scenario: a scenario file, or None for the built-in scenario.
    replay: a recording to play back instead (the simulator's --replay).
    args: further command-line arguments for the simulator, e.g. ["--fault-hang", "0.1"].
    address: where to listen (port 8000); by default a free random loopback address.
    """

    def __init__(self, scenario=None, *, replay=None, args=(), program=None, address=None, start_timeout=10.0):
        if scenario is not None and replay is not None:
            raise ValueError("give a scenario or a recording to replay, not both")
        args = [str(a) for a in args]
        if "-q" in args or "--quiet" in args:
            raise ValueError("DeviceSim reads the simulator's start-up line; --quiet would hide it")
        if any(a == "--listen" or a.startswith("--listen=") for a in args):
            raise ValueError("DeviceSim chooses the address; pass address= instead of --listen")
        self.scenario = None if scenario is None else os.fspath(scenario)
        self.replay = None if replay is None else os.fspath(replay)
        self.args = args
        self.program = program
        self.start_timeout = start_timeout
        self._fixed_address = address
        self.address = None
        self._process = None
        self._reader = None
        self._output = collections.deque(maxlen=200)
        self._ready = threading.Event()

    def command(self, address):
        command = [find_devicesim(self.program), "--listen", "%s:%d" % (address, DEVICE_PORT)]
        if self.scenario is not None:
            command += ["--scenario", self.scenario]
        if self.replay is not None:
            command += ["--replay", self.replay]
        return command + self.args

    @property
    def output(self):
        """The simulator's last lines of output (standard output and error)."""
        return list(self._output)

    def start(self):
        attempts = 1 if self._fixed_address else 20
        for _ in range(attempts):
            address = self._fixed_address or random_loopback_address()
            if self._start_at(address):
                self.address = address
                return self
        raise DeviceSimError("korrin-devicesim found no free loopback address:\n" + "\n".join(self._output))

    def _start_at(self, address):
        self._output.clear()
        self._ready.clear()
        self._process = subprocess.Popen(self.command(address), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT)
        reader = self._reader = threading.Thread(target=self._read, args=(self._process, address), daemon=True)
        reader.start()
        deadline = time.monotonic() + self.start_timeout
        while not self._ready.wait(0.01):
            status = self._process.poll()
            if status is not None:
                reader.join(5)
                self._process.stdout.close()
                self._process = self._reader = None
                if status == _EXIT_LISTEN and not self._fixed_address:
                    return False
                raise DeviceSimError("korrin-devicesim ended with status %d:\n%s" % (status, "\n".join(self._output)))
            if time.monotonic() > deadline:
                self.stop()
                raise DeviceSimError("korrin-devicesim did not start within %g s:\n%s"
                                     % (self.start_timeout, "\n".join(self._output)))
        return True

    def _read(self, process, address):
        ready = "on %s:%d;" % (address, DEVICE_PORT)
        for raw in process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self._output.append(line)
            if line.startswith("korrin-devicesim: playing ") and ready in line:
                self._ready.set()

    def stop(self):
        """Stops the simulator (SIGTERM, which it handles; killed if it has not ended within 5 s)."""
        process, self._process = self._process, None
        if process is None:
            return
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        # The reader ends at the end of the output; closing the pipe under it would fail its read.
        if self._reader is not None:
            self._reader.join(5)
            self._reader = None
        process.stdout.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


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

def pytest_addoption(parser):
    parser.addoption("--korrin-devicesim", default=None,
                     help="korrin-devicesim program for the korrin_session fixture (else $%s, else PATH)"
                          % DEVICESIM_ENV)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "korrin(scenario=None, replay=None, args=()): what korrin-devicesim plays for this test")


def _marker_options(request):
    marker = request.node.get_closest_marker("korrin")
    if marker is None:
        return {}
    options = dict(marker.kwargs)
    if marker.args:
        options.setdefault("scenario", marker.args[0])
    return options


@pytest.fixture
def korrin_devicesim(request):
    """A started DeviceSim, configured by the test's @pytest.mark.korrin(...)."""
    options = _marker_options(request)
    program = request.config.getoption("korrin_devicesim", default=None)
    with DeviceSim(options.get("scenario"), replay=options.get("replay"), args=options.get("args", ()),
                   program=program) as sim:
        yield sim


@pytest.fixture
def korrin_session(korrin_devicesim):
    """A korrin.Session with the test's own simulated device."""
    with _session_with(korrin_devicesim) as session:
        yield session
