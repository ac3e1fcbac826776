"""The binding's records and constants against the public header."""
import ctypes

import korrin
from korrin import _native


def test_every_record_of_the_binding_matches_every_pin_of_the_header(header):
    layout, _ = header
    for name, record in _native.RECORDS.items():
        size, offsets = layout[name]
        assert ctypes.sizeof(record) == size, name
        assert {field: getattr(record, field).offset for field, *_ in record._fields_} == offsets, name
    # The table the import-time check uses is the header's, too.
    assert _native.HEADER_LAYOUT == {name: layout[name] for name in _native.RECORDS}


def test_the_import_check_names_a_record_that_drifted(monkeypatch):
    assert _native.layout_problems() == []
    monkeypatch.setitem(_native.HEADER_LAYOUT, "PoseRecord",
                        (180, dict(_native.HEADER_LAYOUT["PoseRecord"][1], originModel=144)))
    problems = _native.layout_problems()
    assert "PoseRecord is 176 bytes here, 180 in the header" in problems
    assert "PoseRecord.originModel is at offset 140 here, 144 in the header" in problems


def test_constants_are_the_headers(header):
    _, defines = header
    assert (korrin.HEADSET, korrin.CONTROLLER_0, korrin.CONTROLLER_1) == (
        int(defines["KRN_DEVICE_HEADSET"]), int(defines["KRN_DEVICE_CONTROLLER_0"]),
        int(defines["KRN_DEVICE_CONTROLLER_1"]))
    assert (_native.MODE_USB, _native.MODE_NETWORK) == (int(defines["KRN_MODE_USB"]), int(defines["KRN_MODE_NETWORK"]))
    codes = ["OK", "NETWORK_START_FAILED", "ALREADY_ACTIVE", "NO_USB_DEVICE", "NO_REPLY", "BAD_ADDRESS"]
    assert [getattr(_native, "INIT_" + c) for c in codes] == [int(defines["KRN_INIT_" + c]) for c in codes]
    assert _native.KEY_RENDER_MODEL_NAME == defines["KRN_KEY_RENDER_MODEL_NAME"].strip('"').encode()
    assert _native.PARAMETER_BUFFER_MIN == int(defines["KRN_PARAMETER_BUFFER_MIN"].rstrip("u"))
    assert _native.NAME_BUFFER_SIZE >= _native.PARAMETER_BUFFER_MIN
