"""Where the package finds the library (KORRIN_LIBRARY, beside the package, the system's search), on first use."""
import os
import pathlib
import shutil
import subprocess
import sys

import korrin

PACKAGE = pathlib.Path(korrin.__file__).parent
LIBRARY = pathlib.Path(os.environ["KORRIN_LIBRARY"])
SHOW = "import korrin; print(korrin._native.lib._name)"


def run(code, cwd, **env):
    environment = {k: v for k, v in os.environ.items() if k not in ("KORRIN_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    environment.update(env)
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=environment, capture_output=True, text=True,
                          timeout=60)


def copy_package(tmp_path):
    shutil.copytree(PACKAGE, tmp_path / "korrin", ignore=shutil.ignore_patterns("__pycache__"))
    return tmp_path / "korrin"


def test_a_library_named_in_the_environment_that_is_missing_fails_its_first_use_and_says_so(tmp_path):
    copy_package(tmp_path)
    missing = tmp_path / "nowhere" / LIBRARY.name
    result = run(SHOW, tmp_path, KORRIN_LIBRARY=str(missing))
    assert result.returncode != 0
    assert "ImportError" in result.stderr
    assert "KORRIN_LIBRARY=%s" % missing in result.stderr
    assert "no such file" in result.stderr


def test_the_environment_comes_before_a_library_beside_the_package(tmp_path):
    package = copy_package(tmp_path)
    (package / LIBRARY.name).write_bytes(b"not a library")
    result = run(SHOW, tmp_path, KORRIN_LIBRARY=str(LIBRARY))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(LIBRARY)


def test_a_library_beside_the_package_is_found(tmp_path):
    package = copy_package(tmp_path)
    shutil.copy(LIBRARY, package / LIBRARY.name)
    result = run(SHOW, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(package / LIBRARY.name)


def test_otherwise_the_systems_search_finds_it(tmp_path):
    copy_package(tmp_path)
    result = run(SHOW, tmp_path, LD_LIBRARY_PATH=str(LIBRARY.parent))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == LIBRARY.name


def test_nothing_found_names_every_place_tried(tmp_path):
    copy_package(tmp_path)
    result = run(SHOW, tmp_path)
    assert result.returncode != 0
    assert "beside the package" in result.stderr and "the system's search" in result.stderr
    assert "set KORRIN_LIBRARY" in result.stderr


def test_the_package_imports_without_the_library_and_shows_only_its_api(tmp_path):
    copy_package(tmp_path)
    code = ("import korrin\n"
            "print(sorted(n for n in dir(korrin) if not n.startswith('_')) == sorted(korrin.__all__))\n"
            "print(korrin.CONTROLLER_1, korrin.Pose((0.0,) * 16, 0).position)\n"
            "import korrin.sim, korrin.testing\n"
            "try:\n    korrin.Session('127.0.0.1')\nexcept ImportError as e:\n    print('first use:', e)\n")
    result = run(code, tmp_path, KORRIN_LIBRARY=str(tmp_path / "nowhere.so"))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "True", result.stdout
    assert lines[1] == "3 (0.0, 0.0, 0.0)"
    assert lines[2].startswith("first use: korrin: can't load") and "no such file" in lines[2]
