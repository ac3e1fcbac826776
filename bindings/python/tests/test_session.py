"""A session against the simulator playing a scenario whose values hold still."""
import math
import os
import struct
import subprocess
import sys
import time

import pytest

import korrin
import korrin.testing
from korrin.testing import DeviceSim, random_loopback_address

from conftest import SCENARIO

fixed = pytest.mark.korrin(scenario=str(SCENARIO))


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def translation(pose):
    return pose.matrix[3], pose.matrix[7], pose.matrix[11]


@fixed
def test_status_inputs_and_names_are_the_scenarios(korrin_session):
    s = korrin_session
    assert [s.connected(d) for d in (korrin.HEADSET, korrin.CONTROLLER_0, korrin.CONTROLLER_1)] == [1, 1, 0]
    assert [s.dof(d) for d in (korrin.HEADSET, korrin.CONTROLLER_0, korrin.CONTROLLER_1)] == [6, 3, 6]
    assert [s.battery(d) for d in (korrin.HEADSET, korrin.CONTROLLER_0, korrin.CONTROLLER_1)] == [77.5, 50.0, 12.25]
    # The stored byte comes back as it is, not reduced to 1.
    assert s.button(korrin.CONTROLLER_0, 17) == 2
    assert s.button(korrin.CONTROLLER_0, 4) == 1
    assert s.button(korrin.CONTROLLER_1, 17) == 0
    assert s.touch(korrin.CONTROLLER_0, 16) == 1 and s.touch(korrin.CONTROLLER_0, 17) == 0
    assert s.axis(korrin.CONTROLLER_0, 16) == (0.25, -0.5)
    assert s.axis(korrin.CONTROLLER_1, 17) == korrin.Axis(x=-1.0, y=1.0)
    assert s.axis(korrin.CONTROLLER_1, 17).x == -1.0
    assert s.render_model_name(korrin.CONTROLLER_0) == "binding_left"
    # A full 32-byte field has no terminator: all 32 characters.
    assert s.render_model_name(korrin.CONTROLLER_1) == "a_name_of_thirty_two_characters_"


@fixed
@pytest.mark.parametrize("device, input_id", [(korrin.HEADSET, 17), (0, 17), (4, 17), (-1, 17),
                                              (korrin.CONTROLLER_0, 10), (korrin.CONTROLLER_0, 256 + 17)])
def test_what_names_nothing_gives_the_zero_values(korrin_session, device, input_id):
    s = korrin_session
    assert (s.button(device, input_id), s.touch(device, input_id), s.axis(device, input_id)) == (0, 0, (0.0, 0.0))
    if device not in (korrin.HEADSET, korrin.CONTROLLER_0):
        assert (s.connected(device), s.dof(device), s.battery(device)) == (0, 0, 0.0)
    if device not in (korrin.CONTROLLER_0, korrin.CONTROLLER_1):
        assert s.render_model_name(device) == ""


@fixed
def test_numbers_that_do_not_fit_32_bits_are_refused_rather_than_wrapped(korrin_session):
    with pytest.raises(OverflowError):
        korrin_session.button(korrin.CONTROLLER_0, 2 ** 32 + 17)
    with pytest.raises(OverflowError):
        korrin_session.poses(origin=2 ** 31)
    with pytest.raises(TypeError):
        korrin_session.dof("1")


@fixed
def test_poses_of_origin_0_come_at_once(korrin_session):
    poses = korrin_session.poses(origin=0, timeout=0)
    assert [p.origin for p in poses] == [0, 0, 0]
    assert translation(poses[0]) == (f32(0.1), f32(0.2), f32(-0.3))
    assert translation(poses[1]) == (-0.25, -0.5, -0.75)
    assert all(len(p.matrix) == 16 for p in poses)
    # No turn: the rotation part is the identity.
    assert [poses[0].matrix[i] for i in (0, 5, 10, 15)] == [1.0, 1.0, 1.0, 1.0]


@fixed
def test_a_new_origin_waits_for_its_records_and_switching_back_does_too(korrin_session):
    s = korrin_session
    assert s.poses(origin=0)[0].origin == 0
    lifted = s.poses(origin=1, timeout=5)
    assert [p.origin for p in lifted] == [1, 1, 1]
    # The scenario's floorHeight lifts origin 1.
    assert math.isclose(translation(lifted[0])[1], 0.2 + 1.5, rel_tol=1e-6)
    assert [p.origin for p in s.poses(origin=1, timeout=0)] == [1, 1, 1]
    back = s.poses(origin=0, timeout=5)
    assert [p.origin for p in back] == [0, 0, 0]


@fixed
def test_without_a_timeout_a_new_origin_gives_nothing_yet(korrin_session):
    s = korrin_session
    s.poses(origin=0)
    assert s.poses(origin=3, timeout=0) == [None, None, None]
    # It was asked for, though: it arrives without a further change.
    deadline = time.monotonic() + 5
    while s.poses(origin=3, timeout=0) == [None, None, None] and time.monotonic() < deadline:
        time.sleep(0.005)
    assert [p.origin for p in s.poses(origin=3, timeout=0)] == [3, 3, 3]


@fixed
def test_events_come_with_type_and_payload_and_are_taken_once(korrin_session):
    s = korrin_session
    deadline = time.monotonic() + 5
    events = []
    while len(events) < 2 and time.monotonic() < deadline:
        events += s.events()
        time.sleep(0.02)
    assert len(events) >= 2
    assert all(e.type == -7 and e.payload == bytes([1, 2, 3, 4]) + bytes(24) for e in events)
    # Taken means gone: right after a drain, at most one new one can be there.
    s.events()
    assert len(s.events()) <= 1


@pytest.mark.korrin(args=["--floor-height", "2.5"])
def test_the_simulator_takes_extra_arguments(korrin_session, korrin_devicesim):
    assert korrin_devicesim.address.startswith("127.")
    assert "--floor-height" in korrin_devicesim.command(korrin_devicesim.address)
    ground = korrin_session.poses(origin=0)[0]
    lifted = korrin_session.poses(origin=1, timeout=5)[0]
    assert math.isclose(translation(lifted)[1] - translation(ground)[1], 2.5, rel_tol=1e-3)


def test_a_recording_is_handed_to_the_simulator_to_replay():
    sim = DeviceSim(replay="session.jsonl", args=["--time-scale", "2"])
    command = sim.command("127.1.2.3")
    assert command[1:] == ["--listen", "127.1.2.3:8000", "--control", "127.1.2.3:0", "--replay", "session.jsonl",
                           "--time-scale", "2"]
    with pytest.raises(ValueError):
        DeviceSim("a.json", replay="b.jsonl")
    with pytest.raises(ValueError):
        DeviceSim(args=["--quiet"])


def test_a_scenario_the_simulator_refuses_is_reported_with_its_words(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text('{"headset": {"conected": true}}')
    with pytest.raises(korrin.testing.DeviceSimError, match="unknown field"):
        DeviceSim(bad).start()


@fixed
def test_leaving_the_with_block_ends_the_session(korrin_devicesim):
    with korrin.Session(korrin_devicesim.address) as s:
        assert s.connected(korrin.HEADSET)
        assert not s.closed
    assert s.closed
    with pytest.raises(RuntimeError):
        s.connected(korrin.HEADSET)
    s.close()  # again: harmless
    # The library is free for the next session.
    with korrin.Session(korrin_devicesim.address) as again:
        assert again.dof(korrin.HEADSET) == 6


@fixed
def test_a_second_session_in_the_same_process_is_refused_with_code_2(korrin_session, korrin_devicesim):
    with pytest.raises(korrin.StartError) as failure:
        korrin.Session(korrin_devicesim.address)
    assert failure.value.code == 2
    assert "already active" in str(failure.value)
    assert korrin_session.dof(korrin.HEADSET) == 6  # the first one goes on


@pytest.mark.parametrize("address", ["1.2.3", "localhost", "", "127.0.0.1\0junk", "１２７.0.0.1"])
def test_an_address_that_is_not_ipv4_is_code_5(address):
    with pytest.raises(korrin.StartError) as failure:
        korrin.Session(address)
    assert failure.value.code == 5
    assert "not an IPv4 address" in str(failure.value)


def test_no_server_is_code_4_and_says_where_it_asked():
    address = random_loopback_address()
    with pytest.raises(korrin.StartError) as failure:
        korrin.Session(address)
    assert failure.value.code == 4
    assert "no reply from %s port 8000" % address in str(failure.value)


def test_the_target_must_be_named_once():
    with pytest.raises(TypeError):
        korrin.Session()
    with pytest.raises(ValueError):
        korrin.Session("127.0.0.1", usb=True)


@pytest.mark.parametrize("code, words", [(1, "network layer failed to start"), (2, "already active"),
                                         (3, "no device in the debug bridge's list"), (4, "no reply"),
                                         (5, "not an IPv4 address")])
def test_every_start_error_says_what_its_code_means(code, words):
    error = korrin.StartError(code)
    assert error.code == code and words in str(error)


def test_without_pytest_simulated_session_gives_a_session_and_cleans_up():
    with korrin.testing.simulated_session(str(SCENARIO)) as s:
        assert s.render_model_name(korrin.CONTROLLER_0) == "binding_left"
    assert s.closed
    # The simulator is gone with it: nothing answers a new session there.
    with pytest.raises(korrin.StartError) as failure:
        korrin.Session(s.address)
    assert failure.value.code == 4


def test_usb_mode_with_no_device_listed_is_code_3(tmp_path):
    # A stand-in for the debug bridge, first on PATH, that lists no device,
    # as the real one prints it; the library writes its device list into the
    # current directory, so the session starts in a scratch one.
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    adb = bin_dir / "adb"
    adb.write_text('#!/bin/sh\n[ "$1" = devices ] && printf "List of devices attached\\n\\n"\nexit 0\n')
    adb.chmod(0o755)
    code = ("import korrin\n"
            "try:\n    korrin.Session(usb=True)\n"
            "except korrin.StartError as e:\n    print(e.code, e)\n")
    env = dict(os.environ, PATH="%s%s%s" % (bin_dir, os.pathsep, os.environ.get("PATH", "")))
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("3 ") and "no device in the debug bridge's list" in result.stdout
    assert (tmp_path / "usb_dev_info.txt").read_text() == "List of devices attached\n\n"
