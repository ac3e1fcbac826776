"""The package installed as the README says: a venv with the system's packages, then pip with no index from a
copy of the source folder outside the tree. It builds with the package's own backend, so it needs neither
setuptools nor the wheel package, with the Python that runs these tests and with the python3 a user's shell
finds when that is another one (a pyenv build, say, whose setuptools has no bdist_wheel). The source folder is
left as it was. Installed, the pytest plugin comes through its entry point, and a conftest.py that names it as
well does not register it twice."""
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


def interpreters():
    """This Python, and python3 on PATH when it is another interpreter."""
    found = [sys.executable]
    other = shutil.which("python3")
    if other:
        result = subprocess.run([other, "-c", "import sys; print(sys.executable)"], capture_output=True, text=True,
                                timeout=60)
        executable = result.stdout.strip()
        if result.returncode == 0 and executable and os.path.realpath(executable) != os.path.realpath(sys.executable):
            found.append(executable)
    return found


def listing(folder):
    return sorted((str(p.relative_to(folder)), p.stat().st_mtime_ns) for p in folder.rglob("*"))


VENVS = {}


def make_venv(base, tmp_path_factory):
    """A venv of `base` with the package installed, made once per interpreter."""
    if base in VENVS:
        return VENVS[base]
    work = tmp_path_factory.mktemp("install")
    environment = dict(os.environ)
    # What a user's shell has: no path to the sources, and bytecode written.
    environment.pop("PYTHONPATH", None)
    environment.pop("PYTHONDONTWRITEBYTECODE", None)
    subprocess.run([base, "-m", "venv", "--system-site-packages", str(work / "venv")], check=True, timeout=300)
    python = work / "venv" / ("Scripts" if os.name == "nt" else "bin") / "python"
    before = listing(PACKAGE_SOURCE)
    source = work / "source"
    shutil.copytree(PACKAGE_SOURCE, source, ignore=shutil.ignore_patterns("__pycache__"))
    result = subprocess.run([str(python), "-m", "pip", "install", "--no-index", str(source)],
                            env=environment, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, "%s: %s%s" % (base, result.stdout, result.stderr)
    after = listing(PACKAGE_SOURCE)
    assert after == before, "the build changed the source folder: %s" % sorted(set(before) ^ set(after))
    VENVS[base] = python, work, environment
    return VENVS[base]


@pytest.fixture(scope="module", params=interpreters())
def venv(request, tmp_path_factory):
    return make_venv(request.param, tmp_path_factory)


@pytest.fixture(scope="module")
def own_venv(tmp_path_factory):
    # The Python running these tests has pytest; another python3 may have none.
    return make_venv(sys.executable, tmp_path_factory)


def run(venv, args, cwd, **extra):
    python, _, environment = venv
    environment = dict(environment, PYTHONDONTWRITEBYTECODE="1", **extra)
    return subprocess.run([str(python)] + args, cwd=cwd, env=environment, capture_output=True, text=True, timeout=300)


def test_the_installed_package_imports_without_the_library_and_registers_its_plugin(venv, tmp_path):
    code = textwrap.dedent("""
        import importlib.metadata as metadata, korrin, korrin.sim, korrin.testing
        points = metadata.entry_points()
        group = points.select(group="pytest11") if hasattr(points, "select") else points.get("pytest11", [])
        print(korrin.__file__)
        print(metadata.version("korrin"), sorted((p.name, p.value) for p in group if p.name.startswith("korrin")))
    """)
    result = run(venv, ["-c", code], tmp_path, KORRIN_LIBRARY=str(tmp_path / "none.so"))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith(str(venv[1] / "venv")), lines[0]
    assert lines[1] == "1.0.0 [('korrin.testing', 'korrin.testing')]"


@pytest.mark.parametrize("conftest", [None, 'pytest_plugins = ["korrin.testing"]\n'])
def test_the_plugin_comes_through_its_entry_point_and_once(own_venv, tmp_path, conftest):
    scenario = pathlib.Path(__file__).resolve().parents[2] / "testdata" / "motion_scenario.json"
    (tmp_path / "test_stepped.py").write_text(A_TEST % str(scenario))
    if conftest:
        (tmp_path / "conftest.py").write_text(conftest)
    result = run(own_venv, ["-m", "pytest", "-q", "-p", "no:cacheprovider", "test_stepped.py"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout
