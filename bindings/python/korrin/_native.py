"""The library itself: finding and loading it (on first use), its records, its twelve functions.

Everything here mirrors include/Korrin_Simulator.h. The records are the
library's wire records, so a layout that drifts from the header would hand
the host shifted bytes without any error; the layout is therefore checked
when this module is imported.
"""

import ctypes
import ctypes.util
import os
import sys
import threading

LIBRARY_ENV = "KORRIN_LIBRARY"

if sys.platform == "win32":
    LIBRARY_FILE = "Korrin_Simulator.dll"
else:
    LIBRARY_FILE = "libKorrin_Simulator.so"

# Values of the header's #defines.
DEVICE_HEADSET = 1
DEVICE_CONTROLLER_0 = 2
DEVICE_CONTROLLER_1 = 3
MODE_USB = 0
MODE_NETWORK = 1
INIT_OK = 0
INIT_NETWORK_START_FAILED = 1
INIT_ALREADY_ACTIVE = 2
INIT_NO_USB_DEVICE = 3
INIT_NO_REPLY = 4
INIT_BAD_ADDRESS = 5
KEY_RENDER_MODEL_NAME = b"GetRenderModelName"
PARAMETER_BUFFER_MIN = 30
# The device's name field is 32 bytes; one more for the terminator.
NAME_BUFFER_SIZE = 33
POSE_COUNT = 3

# Sizes and field offsets as the header's layout assertions pin them. The
# test suite reads the header and checks this table against it.
HEADER_LAYOUT = {
    "PoseRecord": (176, {"leadingBytes": 0, "poseMatrix": 12, "middleBytes": 76, "originModel": 140,
                         "trailingBytes": 144}),
    "EventRecord": (32, {"type": 0, "payload": 4}),
    "AxisValue": (8, {"x": 0, "y": 4}),
}


class PoseRecord(ctypes.Structure):
    _fields_ = [
        ("leadingBytes", ctypes.c_uint8 * 12),
        ("poseMatrix", ctypes.c_float * 16),
        ("middleBytes", ctypes.c_uint8 * 64),
        ("originModel", ctypes.c_int32),
        ("trailingBytes", ctypes.c_uint8 * 32),
    ]


class EventRecord(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int32),
        ("payload", ctypes.c_uint8 * 28),
    ]


class AxisValue(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_float),
        ("y", ctypes.c_float),
    ]


RECORDS = {"PoseRecord": PoseRecord, "EventRecord": EventRecord, "AxisValue": AxisValue}

PrintCallback = ctypes.CFUNCTYPE(None, ctypes.c_char_p)


def layout_problems():
    """Differences between the ctypes records and the header's layout, as texts."""
    problems = []
    for name, (size, offsets) in HEADER_LAYOUT.items():
        record = RECORDS[name]
        if ctypes.sizeof(record) != size:
            problems.append("%s is %d bytes here, %d in the header" % (name, ctypes.sizeof(record), size))
        fields = [field[0] for field in record._fields_]
        if sorted(fields) != sorted(offsets):
            problems.append("%s has the fields %s here, %s in the header" % (name, fields, sorted(offsets)))
            continue
        for field, offset in offsets.items():
            actual = getattr(record, field).offset
            if actual != offset:
                problems.append("%s.%s is at offset %d here, %d in the header" % (name, field, actual, offset))
    return problems


def _candidates():
    """Where to look for the library, in order: (description, what to load)."""
    explicit = os.environ.get(LIBRARY_ENV)
    if explicit:
        # Named on purpose: anything else found instead would hide the mistake.
        return [("%s=%s" % (LIBRARY_ENV, explicit), explicit)]
    here = os.path.dirname(os.path.abspath(__file__))
    found = [("beside the package", os.path.join(here, LIBRARY_FILE)),
             ("beside the package", os.path.join(os.path.dirname(here), LIBRARY_FILE))]
    if sys.platform == "win32":
        # Since Python 3.8 a bare name is not looked up along PATH; find_library is.
        on_path = ctypes.util.find_library("Korrin_Simulator")
        if on_path:
            found.append(("along PATH", on_path))
    found.append(("the system's search", LIBRARY_FILE))
    return found


def load():
    tried = []
    for where, path in _candidates():
        if os.path.sep in path and not os.path.exists(path):
            tried.append("%s (%s): no such file" % (where, path))
            continue
        try:
            return ctypes.CDLL(path)
        except OSError as error:
            tried.append("%s (%s): %s" % (where, path, error))
    raise ImportError("korrin: can't load %s; set %s to its path. Tried: %s"
                      % (LIBRARY_FILE, LIBRARY_ENV, "; ".join(tried)))


def declare(lib):
    """Gives each of the twelve functions its argument and result types."""
    signatures = {
        "SetPrintCallback": ([PrintCallback], None),
        "KRN_Init_S": ([ctypes.c_int32, ctypes.c_char_p], ctypes.c_int32),
        "KRN_Quit_S": ([], None),
        "KRN_GetSyncPose_S": ([ctypes.c_int32, ctypes.POINTER(PoseRecord), ctypes.c_uint32], None),
        "KRN_GetInputButtonState_S": ([ctypes.c_int32, ctypes.c_int32], ctypes.c_uint8),
        "KRN_GetInputTouchState_S": ([ctypes.c_int32, ctypes.c_int32], ctypes.c_uint8),
        "KRN_GetInputAnalogAxis_S": ([ctypes.c_int32, ctypes.c_int32], AxisValue),
        "KRN_IsDeviceConnected_S": ([ctypes.c_int32], ctypes.c_uint8),
        "KRN_GetDegreeOfFreedom_S": ([ctypes.c_int32], ctypes.c_int32),
        "KRN_GetDeviceBatteryPercentage_S": ([ctypes.c_int32], ctypes.c_float),
        "KRN_GetParameters_S": ([ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32], ctypes.c_uint32),
        "KRN_PollEventQueue_S": ([ctypes.POINTER(EventRecord)], ctypes.c_uint8),
    }
    for name, (arguments, result) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = arguments
        function.restype = result
    return lib


_problems = layout_problems()
if _problems:
    raise ImportError("korrin: the records don't match Korrin_Simulator.h: " + "; ".join(_problems))

class _Library:
    """The library, loaded and declared on first use, so that importing the
    package (to read its constants, or for korrin.sim alone) needs no
    library. ImportError, as before, says where it looked."""

    def __init__(self):
        self._lock = threading.Lock()
        self._loaded = None

    def __getattr__(self, name):
        loaded = self._loaded
        if loaded is None:
            with self._lock:
                if self._loaded is None:
                    self._loaded = declare(load())
                loaded = self._loaded
        return getattr(loaded, name)


lib = _Library()
