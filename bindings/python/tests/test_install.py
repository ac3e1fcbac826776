"""The package installed as the README says, with what Debian ships: a venv with the system's packages, pip
without build isolation or an index, built from a copy outside the source tree. Installed, its pytest plugin
comes through the entry point, and a conftest.py that names it as well does not register it twice."""
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

PACKAGE_SOURCE = pathlib.Path(__file__).resolve().parents[1]

A_TEST = textwrap.dedent("""
    import korrin, pytest

    @pytest.mark.korrin(scenario=%r)
    def test_a_step(korrin_sim):
        korrin_sim.wait_served(korrin_sim.step(0.5), timeout=5)
        assert korrin_sim.state()["time"] == 0.5
        assert korrin_sim.session.connected(korrin.HEADSET)
""")


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    work = tmp_path_factory.mktemp("install")
    source = work / "source"
    shutil.copytree(PACKAGE_SOURCE, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    environment = dict(os.environ)
    environment.pop("PYTHONPATH", None)
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(work / "venv")], check=True,
                   timeout=300)
    python = work / "venv" / ("Scripts" if os.name == "nt" else "bin") / "python"
    result = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", str(source)],
                            env=environment, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert not (PACKAGE_SOURCE / "build").exists() and not list(PACKAGE_SOURCE.glob("*.egg-info")), \
        "the build wrote into the source tree"
    return python, work, environment


def run(venv, args, cwd, **extra):
    python, _, environment = venv
    environment = dict(environment, **extra)
    return subprocess.run([str(python)] + args, cwd=cwd, env=environment, capture_output=True, text=True, timeout=300)


def test_the_installed_package_imports_without_the_library(venv, tmp_path):
    result = run(venv, ["-c", "import korrin, korrin.sim, korrin.testing; print(korrin.__file__)"], tmp_path,
                 KORRIN_LIBRARY=str(tmp_path / "none.so"))
    assert result.returncode == 0, result.stderr
    assert str(venv[1] / "venv") in result.stdout


@pytest.mark.parametrize("conftest", [None, 'pytest_plugins = ["korrin.testing"]\n'])
def test_the_plugin_comes_through_its_entry_point_and_once(venv, tmp_path, conftest):
    scenario = pathlib.Path(__file__).resolve().parents[2] / "testdata" / "motion_scenario.json"
    (tmp_path / "test_stepped.py").write_text(A_TEST % str(scenario))
    if conftest:
        (tmp_path / "conftest.py").write_text(conftest)
    result = run(venv, ["-m", "pytest", "-q", "-p", "no:cacheprovider", "test_stepped.py"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout
