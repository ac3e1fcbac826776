import os
import pathlib
import re

import pytest

pytest_plugins = ["korrin.testing"]

ROOT = pathlib.Path(__file__).resolve().parents[3]
SCENARIO = ROOT / "bindings" / "testdata" / "fixed_scenario.json"


def read_header():
    """The public header's layout pins and #defines: ({record: (size, {field: offset})}, {name: value})."""
    path = pathlib.Path(os.environ.get("KORRIN_HEADER", ROOT / "include" / "Korrin_Simulator.h"))
    text = path.read_text()
    layout = {}
    for record, size in re.findall(r"KRN_LAYOUT_ASSERT\(sizeof\((\w+)\) == (\d+),", text):
        layout[record] = (int(size), {})
    for record, field, offset in re.findall(r"KRN_LAYOUT_ASSERT\(offsetof\((\w+), (\w+)\) == (\d+),", text):
        layout[record][1][field] = int(offset)
    defines = dict(re.findall(r"^#define (KRN_\w+) (\S+)$", text, re.MULTILINE))
    assert layout and defines, "no layout pins or #defines found in %s" % path
    return layout, defines


@pytest.fixture
def header():
    return read_header()
