"""Python binding of the Korrin Simulator host library.

    import korrin
    with korrin.Session("192.168.1.20") as s:     # or korrin.Session(usb=True)
        poses = s.poses(origin=0)                 # [headset, controller 0, controller 1]
        trigger = s.button(korrin.CONTROLLER_0, "trigger")   # or its id, 17
        for event in s.events():
            print(event.type, event.payload.hex())

The library is loaded on first use (the first Session or on_text), not on
import: from the path in the environment variable KORRIN_LIBRARY, else from
beside the package, else through the system's search (Korrin_Simulator.dll
on Windows, libKorrin_Simulator.so elsewhere); ImportError says where it
looked when none loads. See docs/API.md for what each query means.
"""

# The module's own imports go by underscored names, so that dir(korrin)
# shows the API alone.
import atexit as _atexit
import ctypes as _ctypes
import math as _math
import threading as _threading
import time as _time
from collections import namedtuple as _namedtuple
from dataclasses import dataclass as _dataclass
from typing import Callable as _Callable, List as _List, Optional as _Optional, Tuple as _Tuple

from . import _native
from ._names import Device, INPUT_IDS, input_id as _input_id
# Loads the library on first use.
_lib = _native.lib

__all__ = [
    "Device", "HEADSET", "CONTROLLER_0", "CONTROLLER_1", "INPUT_IDS",
    "Session", "StartError", "Pose", "Event", "Axis", "on_text", "START_ERRORS",
]

# korrin.sim's calls take these too, and send them by name.
HEADSET = Device.HEADSET
CONTROLLER_0 = Device.CONTROLLER_0
CONTROLLER_1 = Device.CONTROLLER_1

# What each failed start-up result means, in the words the monitor uses.
START_ERRORS = {
    _native.INIT_NETWORK_START_FAILED:
        "the network layer failed to start (the system refused to start its sockets; the error code is in the "
        "library's text \"WSAStartup failed with error: ...\")",
    _native.INIT_ALREADY_ACTIVE: "a session is already active in this process",
    _native.INIT_NO_USB_DEVICE:
        "no device in the debug bridge's list: is the headset plugged in and authorised? (`adb devices` must list "
        "it as \"device\"; is adb on the PATH?)",
    _native.INIT_NO_REPLY:
        "no reply from the device within about one second: is the device's server running, and is it reachable "
        "from this machine?",
    _native.INIT_BAD_ADDRESS:
        "not an IPv4 address: give four numbers from 0 to 255 separated by dots, for example 192.168.1.20 (host "
        "names are not looked up)",
}
_NO_REPLY_USB = (
    "no reply from the device within about one second over USB: is the server running on the headset? Did `adb "
    "forward tcp:5000 tcp:8000` succeed? With several devices attached, set ANDROID_SERIAL to the one to use "
    "(otherwise adb refuses with \"more than one device/emulator\")")
_NO_REPLY_NETWORK = (
    "no reply from %s port 8000 within about one second: is the device's server running there, and is the "
    "address reachable from this machine (same network, no firewall in between)?")


class StartError(Exception):
    """A start-up that failed; .code is the library's result, 1 to 5."""

    def __init__(self, code: int, message: _Optional[str] = None):
        self.code = code
        if message is None:
            message = START_ERRORS.get(code, "unknown start-up result %d" % code)
        super().__init__("start-up failed with %d: %s" % (code, message))


@_dataclass(frozen=True)
class Pose:
    """One pose record: its 4x4 matrix (16 floats, in the device's order) and the origin it was made for.

    .position and .orientation read the matrix by korrin-devicesim's
    convention (tools/devicesim/SCENARIO.md): row-major, element [row * 4 +
    column], mapping device to origin coordinates, the rotation in the
    upper-left 3x3 and the translation in elements 3, 7 and 11. That is the
    simulator's convention; a real device's server fixes its own, and
    .matrix is what it sent.
    """
    matrix: _Tuple[float, ...]
    origin: int

    @property
    def position(self) -> _Tuple[float, float, float]:
        """(x, y, z) in metres."""
        m = self.matrix
        return (m[3], m[7], m[11])

    @property
    def orientation(self) -> _Tuple[float, float, float, float]:
        """The rotation as a unit quaternion (w, x, y, z), with w >= 0."""
        m = self.matrix
        r00, r01, r02, r10, r11, r12, r20, r21, r22 = m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]
        # From the largest of the four diagonal sums, so that no division is
        # by a number near zero.
        trace = r00 + r11 + r22
        if trace > 0:
            s = 2 * _math.sqrt(1 + trace)
            q = (s / 4, (r21 - r12) / s, (r02 - r20) / s, (r10 - r01) / s)
        elif r00 >= r11 and r00 >= r22:
            s = 2 * _math.sqrt(max(1e-30, 1 + r00 - r11 - r22))
            q = ((r21 - r12) / s, s / 4, (r01 + r10) / s, (r02 + r20) / s)
        elif r11 >= r22:
            s = 2 * _math.sqrt(max(1e-30, 1 + r11 - r00 - r22))
            q = ((r02 - r20) / s, (r01 + r10) / s, s / 4, (r12 + r21) / s)
        else:
            s = 2 * _math.sqrt(max(1e-30, 1 + r22 - r00 - r11))
            q = ((r10 - r01) / s, (r02 + r20) / s, (r12 + r21) / s, s / 4)
        norm = _math.sqrt(sum(c * c for c in q)) or 1.0
        sign = -1.0 if q[0] < 0 else 1.0
        return tuple(sign * c / norm for c in q)


@_dataclass(frozen=True)
class Event:
    """One queued event: its type and its 28 payload bytes, unchanged."""
    type: int
    payload: bytes


Axis = _namedtuple("Axis", ["x", "y"])
Axis.__doc__ = "An analog axis: two floats, x and y."

_INT32_MIN, _INT32_MAX = -2 ** 31, 2 ** 31 - 1


def _int32(value, what):
    # ctypes would wrap a larger number silently, and an input id of
    # 2**32 + 17 would read input 17.
    if not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise OverflowError("%s %d does not fit a 32-bit signed integer" % (what, value))
    return value


def _input(value):
    # An id, or the simulator's name of the input ("trigger" is 17).
    return _int32(_input_id(value), "input id")


# --- the library's texts ---------------------------------------------------
#
# One C callback, made once, hands each text to the Python handler of the
# moment, so no C pointer ever outlives its function. It is given to the
# library while there is a handler. on_text() returns only once no thread is
# still running a handler it replaced, so a replaced handler (and what it
# uses) may go away right after.
#
# From inside a handler nothing waits and the library is not called: two
# threads that each replace the handler from inside one would otherwise wait
# for each other (here, or in SetPrintCallback, which waits for every other
# thread's text in progress). The C callback is always in place there, since
# it is running; one that is no longer wanted stays until the next on_text
# outside a handler, and drops the texts meanwhile.

_text_changed = _threading.Condition()
_text_handler = None
_text_generation = 0
_text_calls = []  # (thread, generation) of each handler call in progress
# Serialises the calls of SetPrintCallback; never taken inside a handler.
_install_lock = _threading.Lock()
_installed = False


def _deliver(raw):
    text = raw.decode("utf-8", "replace") if raw is not None else ""
    with _text_changed:
        handler = _text_handler
        if handler is None:
            return
        call = (_threading.get_ident(), _text_generation)
        _text_calls.append(call)
    try:
        handler(text)
    finally:
        with _text_changed:
            _text_calls.remove(call)
            _text_changed.notify_all()


_thunk = _native.PrintCallback(_deliver)
_no_callback = _native.PrintCallback()  # a null function pointer


def _install():
    # Gives the library the C callback while there is a handler and takes it
    # away while there is none. Not under _text_changed: SetPrintCallback may
    # wait for a text in progress, whose handler may want that lock. A
    # handler may change meanwhile, so look again after each call.
    global _installed
    with _install_lock:
        while True:
            with _text_changed:
                generation = _text_generation
                wanted = _text_handler is not None
            if wanted != _installed:
                _lib.SetPrintCallback(_thunk if wanted else _no_callback)
                _installed = wanted
            with _text_changed:
                if _text_generation == generation:
                    return


def on_text(handler: _Optional[_Callable[[str], object]]) -> None:
    """Hands every text of the library to handler(text); None stops them.

    Texts come on the thread that produced them, often the library's own
    thread. The module keeps the handler alive while it is installed. Once
    on_text, called outside any handler, returns, the handler it replaced is
    no longer running and won't be called again; called from inside a
    handler, it replaces the handler at once without waiting for any.
    """
    global _text_handler, _text_generation
    if handler is not None and not callable(handler):
        raise TypeError("on_text needs a callable or None")
    me = _threading.get_ident()
    with _text_changed:
        _text_handler = handler
        _text_generation += 1
        generation = _text_generation
        if any(thread == me for thread, _ in _text_calls):
            return
    _install()
    with _text_changed:
        while any(started < generation for _, started in _text_calls):
            _text_changed.wait()


# --- sessions --------------------------------------------------------------

# The origin the library was last asked for. The library keeps it for the
# whole process and across sessions (0 at load), so this mirror does too.
_origin_lock = _threading.Lock()
_requested_origin = 0
_open_session = None


class Session:
    """A session with the device: started on creation, ended by close() or by leaving a with block.

    The library serves one session per process at a time; a second Session
    while one is open fails with StartError code 2.
    """

    def __init__(self, address: _Optional[str] = None, *, usb: bool = False):
        global _open_session
        if usb and address is not None:
            raise ValueError("give the device's address or usb=True, not both")
        if not usb and address is None:
            raise TypeError("Session() needs the device's IPv4 address, or usb=True")
        self.address = address
        self.usb = usb
        self._closed = True
        if usb:
            code = _lib.KRN_Init_S(_native.MODE_USB, None)
        else:
            if not isinstance(address, str):
                raise TypeError("the address must be a str, not %s" % type(address).__name__)
            # The library would read the text only up to a NUL and take
            # "10.0.0.1\0anything" for 10.0.0.1.
            if "\0" in address or not address.isascii():
                raise StartError(_native.INIT_BAD_ADDRESS, self._explain(_native.INIT_BAD_ADDRESS))
            code = _lib.KRN_Init_S(_native.MODE_NETWORK, address.encode("ascii"))
        if code != _native.INIT_OK:
            raise StartError(code, self._explain(code))
        self._closed = False
        _open_session = self

    def _explain(self, code):
        if code == _native.INIT_NO_REPLY:
            return _NO_REPLY_USB if self.usb else _NO_REPLY_NETWORK % self.address
        if code == _native.INIT_BAD_ADDRESS:
            return "%r is %s" % (self.address, START_ERRORS[code])
        return None

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self):
        target = "usb" if self.usb else self.address
        return "<korrin.Session %s%s>" % (target, " closed" if self._closed else "")

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Ends the session (the library's receive thread winds down by itself). Harmless when repeated."""
        global _open_session
        if self._closed:
            return
        self._closed = True
        if _open_session is self:
            _open_session = None
        _lib.KRN_Quit_S()

    def _check_open(self):
        if self._closed:
            raise RuntimeError("the session has ended")

    def poses(self, origin: int = 0, timeout: float = 1.0) -> _List[_Optional[Pose]]:
        """The three pose records made for `origin`; None for each record made for another origin.

        The first request for an origin other than the one last asked for
        only tells the device; this then waits, up to `timeout` seconds, for
        a reply that carries records of the new origin (usually 10-20 ms),
        and gives all None if none came.
        """
        global _requested_origin
        self._check_open()
        origin = _int32(origin, "origin")
        if timeout < 0:
            raise ValueError("timeout must not be negative")
        deadline = _time.monotonic() + timeout
        with _origin_lock:
            changing = origin != _requested_origin
            found = self._copy_poses(origin)
            _requested_origin = origin
        while changing and not any(found) and _time.monotonic() < deadline:
            _time.sleep(0.001)
            found = self._copy_poses(origin)
        return found

    @staticmethod
    def _copy_poses(origin):
        records = (_native.PoseRecord * _native.POSE_COUNT)()
        # A copied element brings its own origin; these marks show which were not copied.
        for record in records:
            record.originModel = origin ^ 1
        _lib.KRN_GetSyncPose_S(origin, records, _native.POSE_COUNT)
        return [Pose(tuple(record.poseMatrix), record.originModel) if record.originModel == origin else None
                for record in records]

    def button(self, device: int, input_id) -> int:
        """The pressed byte of a controller input (ids 0-9, 16, 17, or their names): nonzero when pressed."""
        self._check_open()
        return _lib.KRN_GetInputButtonState_S(_int32(device, "device"), _input(input_id))

    def touch(self, device: int, input_id) -> int:
        """The touched byte of a controller input (16 or "thumbstick", 17 or "trigger"): nonzero when touched."""
        self._check_open()
        return _lib.KRN_GetInputTouchState_S(_int32(device, "device"), _input(input_id))

    def axis(self, device: int, input_id) -> Axis:
        """The analog axis of a controller input (16 or "thumbstick", 17 or "trigger") as (x, y)."""
        self._check_open()
        value = _lib.KRN_GetInputAnalogAxis_S(_int32(device, "device"), _input(input_id))
        return Axis(value.x, value.y)

    def connected(self, device: int) -> int:
        """The device's connected byte: nonzero when connected."""
        self._check_open()
        return _lib.KRN_IsDeviceConnected_S(_int32(device, "device"))

    def dof(self, device: int) -> int:
        """The device's degree of freedom, as the device reports it."""
        self._check_open()
        return _lib.KRN_GetDegreeOfFreedom_S(_int32(device, "device"))

    def battery(self, device: int) -> float:
        """The device's battery level, as the device reports it."""
        self._check_open()
        return _lib.KRN_GetDeviceBatteryPercentage_S(_int32(device, "device"))

    def render_model_name(self, device: int) -> str:
        """A controller's render model name; "" for the headset or an unknown device."""
        self._check_open()
        buffer = _ctypes.create_string_buffer(_native.NAME_BUFFER_SIZE)
        length = _lib.KRN_GetParameters_S(_int32(device, "device"), _native.KEY_RENDER_MODEL_NAME, buffer,
                                         _native.NAME_BUFFER_SIZE)
        return buffer.raw[:min(length, _native.NAME_BUFFER_SIZE - 1)].decode("utf-8", "replace")

    def events(self) -> _List[Event]:
        """Takes every queued event, oldest first, and empties the queue."""
        self._check_open()
        taken = []
        record = _native.EventRecord()
        while _lib.KRN_PollEventQueue_S(_ctypes.byref(record)):
            taken.append(Event(record.type, bytes(record.payload)))
        return taken


@_atexit.register
def _at_exit():
    # The library's thread must not call into an interpreter that is
    # finishing: end the session, then take the handler away (which waits
    # for a text in progress).
    if _open_session is not None:
        _open_session.close()
    if _installed:
        on_text(None)
