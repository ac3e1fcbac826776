"""Drive korrin-devicesim from a test: start it, change the simulated device while a host runs, step its clock.

    from korrin.sim import Simulator

    with Simulator("tests/motion.json", stepped=True) as sim, korrin.Session(sim.address) as session:
        sim.wait_served(sim.press(korrin.CONTROLLER_0, "trigger"))
        assert session.button(korrin.CONTROLLER_0, "trigger")
        sim.wait_served(sim.step(0.5))       # the scenario at t = 0.5 s, on any machine
        pose = session.poses()[0]

Each control method sends one message to the simulator's HTTP control API
(docs/CONTROL.md) and returns the number of the first reply that
carries the change; wait_served(n) returns once a host has taken that reply.
Devices go by the binding's constants (korrin.HEADSET, korrin.CONTROLLER_0,
korrin.CONTROLLER_1) or by name ("headset", "controller0", "controller1"); a
bare number is refused, as the control API refuses it. Inputs go by name or
id ("trigger" or 17; the simulator holds the table, and
tools/devicesim/SCENARIO.md states it). A refused call raises ControlError
with the simulator's words.

The standard library only: this module does not need the native library.
"""

import collections as _collections
import http.client as _http
import json as _json
import os as _os
import random as _random
import shutil as _shutil
import subprocess as _subprocess
import threading as _threading
import time as _time

from ._names import control_device as _control_device

__all__ = ["Simulator", "ControlError", "WaitTimeout", "SimulatorError", "find_devicesim"]

DEVICESIM_ENV = "KORRIN_DEVICESIM"
# The port the library's network mode connects to.
DEVICE_PORT = 8000
# The simulator's exit status when it can't listen (the address is taken).
_EXIT_LISTEN = 3

# Simulator options a `faults` mapping may give: the shares of exchanges
# that get each fault, and the settings that go with them.
_FAULT_SHARES = ("hang", "reset", "close_early", "pieces")
_FAULT_SETTINGS = ("hang_ms", "piece_delay_ms", "pause_at", "pause_for", "seed")


class SimulatorError(RuntimeError):
    """The simulator could not be found or started; the message carries its output."""


class ControlError(Exception):
    """The simulator refused a control call; the message is the simulator's."""

    def __init__(self, message, status=None):
        super().__init__(message)
        self.status = status


class WaitTimeout(ControlError, TimeoutError):
    """No host took the reply waited for within the timeout."""


def _beside_library():
    # The simulator ships in the same folder as the library.
    places = []
    library = _os.environ.get("KORRIN_LIBRARY")
    if library:
        places.append(_os.path.dirname(_os.path.abspath(library)))
    here = _os.path.dirname(_os.path.abspath(__file__))
    places += [here, _os.path.dirname(here)]
    names = ("korrin-devicesim.exe", "korrin-devicesim") if _os.name == "nt" else ("korrin-devicesim",)
    for place in places:
        for name in names:
            candidate = _os.path.join(place, name)
            if _os.path.isfile(candidate):
                return candidate
    return None


def find_devicesim(program=None):
    """The simulator to run: `program`, else $KORRIN_DEVICESIM, else beside the library, else along PATH."""
    program = program or _os.environ.get(DEVICESIM_ENV)
    if program:
        if not _os.path.isfile(program):
            raise SimulatorError("korrin-devicesim not found at %s" % program)
        return program
    found = _beside_library() or _shutil.which("korrin-devicesim")
    if not found:
        raise SimulatorError("korrin-devicesim is neither beside the library nor on PATH; set %s to its path"
                             % DEVICESIM_ENV)
    return found


def random_loopback_address():
    """A random address of the 127.0.0.0/8 loopback network, other than the common 127.0.0.1."""
    return "127.%d.%d.%d" % (_random.randint(1, 254), _random.randint(0, 255), _random.randint(1, 254))


def _fault_arguments(faults):
    arguments = []
    for key, value in dict(faults or {}).items():
        if key in _FAULT_SHARES:
            arguments += ["--fault-" + key.replace("_", "-"), str(value)]
        elif key in _FAULT_SETTINGS:
            arguments += ["--" + key.replace("_", "-"), str(value)]
        else:
            raise ValueError("unknown fault setting %r (known: %s)" % (key, ", ".join(_FAULT_SHARES + _FAULT_SETTINGS)))
    return arguments


class Simulator:
    """A korrin-devicesim process on a free loopback address (127.x.y.z, port 8000), with its control API.

    scenario: a scenario file, or None for the built-in scenario.
    recording: a recording to replay instead (the simulator's --replay).
    stepped: the clock stands still and moves only by step().
    faults: planned faults, e.g. {"hang": 0.1, "hang_ms": 50} (--fault-hang 0.1 --hang-ms 50);
        the keys are hang, reset, close_early, pieces (shares of exchanges) and hang_ms,
        piece_delay_ms, pause_at, pause_for, seed.
    args: further command-line arguments; program: the simulator to run (see find_devicesim);
    address: where to listen (port 8000), by default a free random loopback address.

    A context manager: the simulator starts on entry and is ended on exit.
    """

    def __init__(self, scenario=None, recording=None, stepped=False, faults=None, *, args=(), program=None,
                 address=None, start_timeout=10.0):
        if scenario is not None and recording is not None:
            raise ValueError("give a scenario or a recording to replay, not both")
        args = [str(a) for a in args]
        if "-q" in args or "--quiet" in args:
            raise ValueError("the simulator's start-up line is read to know it is up; --quiet would hide it")
        for owned in ("--listen", "--control"):
            if any(a == owned or a.startswith(owned + "=") for a in args):
                raise ValueError("Simulator chooses the addresses; %s can't be given in args" % owned)
        self.scenario = None if scenario is None else _os.fspath(scenario)
        self.recording = None if recording is None else _os.fspath(recording)
        self.stepped = stepped
        self.args = _fault_arguments(faults) + args
        self.program = program
        self.start_timeout = start_timeout
        self._fixed_address = address
        self.address = None
        self.control_url = None
        self._control = None  # (host, port)
        self._process = None
        self._reader = None
        self._output = _collections.deque(maxlen=200)
        self._ready = _threading.Event()

    # --- the process ---------------------------------------------------------

    def command(self, address):
        command = [find_devicesim(self.program), "--listen", "%s:%d" % (address, DEVICE_PORT),
                   "--control", "%s:0" % address]
        if self.stepped:
            command.append("--stepped")
        if self.scenario is not None:
            command += ["--scenario", self.scenario]
        if self.recording is not None:
            command += ["--replay", self.recording]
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
        raise SimulatorError("korrin-devicesim found no free loopback address:\n" + "\n".join(self._output))

    def _start_at(self, address):
        self._output.clear()
        self._ready.clear()
        self.control_url = None
        self._process = _subprocess.Popen(self.command(address), stdin=_subprocess.DEVNULL, stdout=_subprocess.PIPE,
                                          stderr=_subprocess.STDOUT)
        reader = self._reader = _threading.Thread(target=self._read, args=(self._process, address), daemon=True)
        reader.start()
        deadline = _time.monotonic() + self.start_timeout
        while not self._ready.wait(0.01):
            status = self._process.poll()
            if status is not None:
                reader.join(5)
                self._process.stdout.close()
                self._process = self._reader = None
                if status == _EXIT_LISTEN and not self._fixed_address:
                    return False
                raise SimulatorError("korrin-devicesim ended with status %d:\n%s" % (status, "\n".join(self._output)))
            if _time.monotonic() > deadline:
                self.stop()
                raise SimulatorError("korrin-devicesim did not start within %g s:\n%s"
                                     % (self.start_timeout, "\n".join(self._output)))
        return True

    def _read(self, process, address):
        ready = "on %s:%d;" % (address, DEVICE_PORT)
        control = "korrin-devicesim: control API at "
        for raw in process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self._output.append(line)
            if line.startswith(control):
                # "http://IP:PORT/api/"
                self.control_url = line[len(control):]
                host, port = self.control_url.split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)
                self._control = (host, int(port))
            if line.startswith("korrin-devicesim: playing ") and ready in line and self._control:
                self._ready.set()

    def stop(self):
        """Ends the simulator (SIGTERM, which it handles; killed if it has not ended within 5 s). Harmless when repeated."""
        process, self._process = self._process, None
        if process is None:
            return
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(5)
            except _subprocess.TimeoutExpired:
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

    def __repr__(self):
        return "<korrin.sim.Simulator %s%s>" % (self.address or "not started", " stepped" if self.stepped else "")

    # --- the control API -----------------------------------------------------

    def _request(self, method, path, body=None, timeout=10.0):
        if self._control is None or self._process is None:
            raise SimulatorError("the simulator is not running")
        host, port = self._control
        connection = _http.HTTPConnection(host, port, timeout=timeout)
        try:
            headers = {}
            data = None
            if body is not None:
                data = _json.dumps(body).encode("utf-8")
                headers["Content-Type"] = "application/json"
            connection.request(method, path, body=data, headers=headers)
            response = connection.getresponse()
            text = response.read().decode("utf-8", "replace")
        finally:
            connection.close()
        try:
            answer = _json.loads(text)
        except ValueError:
            answer = {"error": text.strip()}
        if response.status == 408:
            raise WaitTimeout(answer.get("error", text), response.status)
        if response.status != 200:
            raise ControlError(answer.get("error", text), response.status)
        return answer

    def control(self, message):
        """Sends one control message (a dict, as in docs/CONTROL.md); returns the served count. Its "device" may
        be a korrin.Device, sent by its name."""
        if "device" in message:
            message = dict(message, device=_control_device(message["device"]))
        return self._request("POST", "/api/control", message)["served"]

    def state(self):
        """The state the simulator serves now (GET /api/state): the monitor's JSON shape, with origin, served,
        time, paused and the faults."""
        return self._request("GET", "/api/state")

    def wait_served(self, n, timeout=1.0):
        """Returns once a host has taken reply n (it has sent its next request); WaitTimeout after `timeout` s."""
        milliseconds = max(0, int(round(timeout * 1000)))
        self._request("POST", "/api/wait", {"served": n, "timeoutMs": milliseconds}, timeout=timeout + 10)
        return n

    def set_pose(self, device, position=(0.0, 0.0, 0.0), orientation=None, euler=None):
        """Holds the device's pose: position (x, y, z) in metres (eye-level origin), and orientation (w, x, y, z)
        or euler (yaw, pitch, roll) in degrees; neither looks forward."""
        message = {"type": "pose", "device": device, "position": list(position)}
        if orientation is not None and euler is not None:
            raise ValueError("give orientation or euler, not both")
        if orientation is not None:
            message["quaternion"] = list(orientation)
        if euler is not None:
            message["euler"] = list(euler)
        return self.control(message)

    def release_pose(self, device):
        return self.control({"type": "release", "device": device, "what": "pose"})

    def press(self, device, input_id, value=True):
        """Holds a controller's input pressed (value: True/False or the stored byte 0-255)."""
        return self.control({"type": "button", "device": device, "input": input_id, "value": value})

    def release(self, device, input_id):
        """Hands a controller's input back to the scenario."""
        return self.control({"type": "release", "device": device, "what": "button", "input": input_id})

    def touch(self, device, input_id, on=True):
        return self.control({"type": "touch", "device": device, "input": input_id, "value": on})

    def set_axis(self, device, input_id, x, y=0.0):
        return self.control({"type": "axis", "device": device, "input": input_id, "value": [x, y]})

    def set_connected(self, device, on):
        return self.control({"type": "connected", "device": device, "value": on})

    def set_battery(self, device, percent):
        return self.control({"type": "battery", "device": device, "value": percent})

    def set_dof(self, device, dof):
        return self.control({"type": "dof", "device": device, "value": dof})

    def send_event(self, type, payload=b""):
        """Queues one event of `type` (a signed 32-bit integer) with up to 28 payload bytes."""
        return self.control({"type": "event", "eventType": type, "payloadHex": bytes(payload).hex()})

    def fault(self, kind, on=True, **params):
        """Switches a fault on or off for every exchange: hang, reset, pieces or pause."""
        return self.control(dict({"type": "fault", "fault": kind, "on": on}, **params))

    def pause(self):
        return self.control({"type": "playback", "action": "pause"})

    def resume(self):
        return self.control({"type": "playback", "action": "resume"})

    def seek(self, t):
        return self.control({"type": "playback", "action": "seek", "time": t})

    def step(self, seconds):
        """Moves the (paused) clock on by `seconds`; the events on the way are sent."""
        return self.control({"type": "step", "seconds": seconds})

    def release_all(self):
        return self.control({"type": "release", "what": "all"})
