"""The devices and the controller inputs in both vocabularies: the library's numbers and the simulator's names.

The session's queries take the library's numbers; korrin.sim's control
messages name the devices (a bare number is refused there, since the library
numbers the devices 1 to 3 and the replies' pose records 0 to 2). Device is
an IntEnum, so one constant serves both: an int for the library, and a value
the client can tell from a bare number and send by its name. Inputs go by id
or by the simulator's name, in either place, through INPUT_IDS.
"""

import enum

from . import _native


class Device(enum.IntEnum):
    """A device: its value is the library's device type; .control_name is the simulator's name for it."""
    HEADSET = _native.DEVICE_HEADSET
    CONTROLLER_0 = _native.DEVICE_CONTROLLER_0
    CONTROLLER_1 = _native.DEVICE_CONTROLLER_1

    # Printed as the library's number (as Python 3.11 and later print an
    # IntEnum anyway), so that a message or a log line reads the same on
    # every Python.
    __str__ = int.__repr__

    @property
    def control_name(self) -> str:
        return _CONTROL_NAMES[self]


_CONTROL_NAMES = {Device.HEADSET: "headset", Device.CONTROLLER_0: "controller0", Device.CONTROLLER_1: "controller1"}

# The simulator's names of the controller inputs and their ids
# (tools/devicesim/SCENARIO.md, "Devices and inputs by name").
INPUT_IDS = {
    "menu": 0, "primary": 1, "secondary": 2, "grip": 3, "system": 4, "thumbrest": 5,
    "dpad_up": 6, "dpad_down": 7, "dpad_left": 8, "dpad_right": 9, "thumbstick": 16, "trigger": 17,
}


def input_id(value):
    """The id of an input given by id (an int, unchanged) or by name ("trigger" is 17)."""
    if isinstance(value, str):
        try:
            return INPUT_IDS[value]
        except KeyError:
            raise ValueError("unknown input %r (the inputs are %s)" % (
                value, ", ".join("%s (%d)" % item for item in INPUT_IDS.items()))) from None
    return value


def control_device(value):
    """A device as a control message gives it: a Device by its name; anything else as it is, for the simulator
    to accept (a name) or refuse (a bare number) in its own words."""
    return value.control_name if isinstance(value, Device) else value
