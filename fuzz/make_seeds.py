#!/usr/bin/env python3
"""Writes the seed inputs of the fuzzers into fuzz/corpus/<name>/.

The seeds are kept in the repository; this shows how the binary ones were
made and remakes them after a change of the reply layout.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# What "adb devices" leaves in the device-list file (its standard output; the
# daemon's start-up lines go to standard error).
LISTS = {
    "empty": "",
    "no_device": "List of devices attached\n\n",
    "no_device_crlf": "List of devices attached\r\n\r\n",
    "ready": "List of devices attached\n1WMHH8B1C20542\tdevice\n\n",
    "unauthorized": "List of devices attached\n1WMHH8B1C20542\tunauthorized\n\n",
    "offline_emulator": "List of devices attached\nemulator-5554\toffline\n\n",
    "two_devices": "List of devices attached\n1WMHH8B1C20542\tdevice\nemulator-5554\tdevice\n\n",
    "one_line_tabs": "List\tof\tdevices\tattached\tdevice",
    "nul_in_word": b"List of dev\0ices attached\n",
    "long_token": "List of devices attached\n" + "x" * 130 + "\tdevice\n",
}

ADDRESSES = {
    "loopback": "127.0.0.1",
    "lan": "192.168.1.20",
    "zeros": "0.0.0.0",
    "broadcast": "255.255.255.255",
    "octet_256": "256.1.1.1",
    "leading_zero": "01.2.3.4",
    "three_octets": "1.2.3",
    "five_octets": "1.2.3.4.5",
    "host_name": "localhost",
    "leading_blank": " 10.0.0.1",
    "nul_then_junk": b"10.0.0.1\0junk",
    "empty": b"",
}

POSE, HEADSET, CONTROLLERS, EVENT_PENDING, EVENT = 0, 528, 540, 692, 696


def reply(origins=(0, 0, 0), names=(b"left_controller", b"right_controller"), event=None, fill=0):
    state = bytearray([fill]) * 728
    for i, origin in enumerate(origins):
        base = POSE + 176 * i
        state[base + 12:base + 76] = struct.pack("<16f", *[float(i * 16 + k) for k in range(16)])
        state[base + 140:base + 144] = struct.pack("<i", origin)
    state[HEADSET:HEADSET + 12] = struct.pack("<B3xif", 1, 6, 87.5)
    for c, name in enumerate(names):
        base = CONTROLLERS + 76 * c
        state[base:base + 12] = struct.pack("<B3xif", 1, 3 + c, 55.0 + c)
        state[base + 12:base + 24] = bytes([1, 0, 2, 0, 255, 0, 0, 0, 0, 1, 1, 0])
        state[base + 24:base + 26] = bytes([1, 2])
        state[base + 28:base + 44] = struct.pack("<4f", 0.25, -0.5, -0.0, 1.0)
        state[base + 44:base + 76] = name.ljust(32, b"\0")[:32]
    if event is not None:
        state[EVENT_PENDING] = 1
        state[EVENT:EVENT + 32] = struct.pack("<i", event) + bytes(range(28))
    return bytes(state)


def main():
    for name, text in LISTS.items():
        write("device_list", name, text)
    for name, text in ADDRESSES.items():
        write("address", name, text)

    write("queries", "zero_reply", bytes(728))
    write("queries", "typical", reply())
    write("queries", "mixed_origins", reply(origins=(1, 0, 1)))
    write("queries", "event_pending", reply(event=7))
    full_name = bytearray(reply(names=(b"N" * 32, b"right_controller_with_long_name")))
    # A NaN with payload and an infinity in the axes of the first controller.
    full_name[CONTROLLERS + 28:CONTROLLERS + 36] = struct.pack("<II", 0x7FA00001, 0xFF800000)
    write("queries", "full_name_odd_floats", bytes(full_name))
    # A reply followed by a script: queue two events, poll three times,
    # switch the origin to pose 0's, read the poses, end the session.
    script = bytes([4]) + bytes(range(32)) + bytes([4]) + bytes(range(32, 64)) + bytes([5, 5, 5, 3, 1, 3, 3, 1, 3, 6, 5])
    write("queries", "events_script", reply(origins=(-1, -1, 5), event=-3) + script)


if __name__ == "__main__":
    main()
