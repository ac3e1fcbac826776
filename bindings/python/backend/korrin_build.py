"""The package's build backend (PEP 517): a wheel and a source archive made with the standard library alone.

pip builds the package through these hooks. They need neither setuptools nor
the wheel package, nor a package index, so the install works with any Python
3 that has venv and pip: a setuptools older than 70.1 without the wheel
package (as some Pythons carry) fails with "invalid command 'bdist_wheel'".

The package's metadata is stated here, once: pyproject.toml names this
backend and nothing else.
"""

import base64
import hashlib
import io
import os
import tarfile
import zipfile

NAME = "korrin"
VERSION = "1.0.0"
SUMMARY = "Python binding of the Korrin Simulator host library (ctypes, no dependencies)"
REQUIRES_PYTHON = ">=3.9"
CLASSIFIERS = (
    "Programming Language :: Python :: 3",
    "Operating System :: Microsoft :: Windows",
    "Operating System :: POSIX :: Linux",
)
EXTRAS = {"testing": ("pytest",)}
# pytest finds the plugin once the package is installed. The entry point's
# name is the module's, so that a conftest.py that also says
# pytest_plugins = ["korrin.testing"] names the same plugin.
ENTRY_POINTS = {"pytest11": {"korrin.testing": "korrin.testing"}}
# A copy of Korrin_Simulator.dll (or libKorrin_Simulator.so) placed in the
# package folder before the build is shipped with it, and found first after
# KORRIN_LIBRARY.
PACKAGE_FILES = (".py", ".dll", ".so")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A fixed time for every archived file, so that one source gives one wheel.
STAMP = (1980, 1, 1, 0, 0, 0)
TAG = "py3-none-any"


def _package_files():
    """(path in the archive, path on disk) of the package's files, in a stable order."""
    folder = os.path.join(ROOT, NAME)
    names = sorted(n for n in os.listdir(folder) if n.endswith(PACKAGE_FILES) and
                   os.path.isfile(os.path.join(folder, n)))
    return [("%s/%s" % (NAME, n), os.path.join(folder, n)) for n in names]


def _metadata():
    lines = ["Metadata-Version: 2.1", "Name: " + NAME, "Version: " + VERSION, "Summary: " + SUMMARY,
             "Requires-Python: " + REQUIRES_PYTHON]
    lines += ["Classifier: " + c for c in CLASSIFIERS]
    for extra, requirements in EXTRAS.items():
        lines.append("Provides-Extra: " + extra)
        lines += ['Requires-Dist: %s; extra == "%s"' % (r, extra) for r in requirements]
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        return "\n".join(lines) + "\n\n" + readme.read()


def _entry_points():
    text = ""
    for group, entries in ENTRY_POINTS.items():
        text += "[%s]\n" % group + "".join("%s = %s\n" % item for item in entries.items()) + "\n"
    return text


def _dist_info():
    return "%s-%s.dist-info" % (NAME, VERSION)


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def _add(archive, path, data, records):
    info = zipfile.ZipInfo(path, STAMP)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = 0o644 << 16
    archive.writestr(info, data)
    records.append(_record_line(path, data))


# --- the hooks ----------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    filename = "%s-%s-%s.whl" % (NAME, VERSION, TAG)
    info = _dist_info()
    records = []
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w") as archive:
        for path, source in _package_files():
            with open(source, "rb") as f:
                _add(archive, path, f.read(), records)
        _add(archive, info + "/METADATA", _metadata().encode("utf-8"), records)
        _add(archive, info + "/entry_points.txt", _entry_points().encode("utf-8"), records)
        wheel = "Wheel-Version: 1.0\nGenerator: korrin_build\nRoot-Is-Purelib: true\nTag: %s\n" % TAG
        _add(archive, info + "/WHEEL", wheel.encode("utf-8"), records)
        records.append(info + "/RECORD,,")
        info_record = zipfile.ZipInfo(info + "/RECORD", STAMP)
        info_record.external_attr = 0o644 << 16
        archive.writestr(info_record, "\n".join(records) + "\n")
    return filename


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, VERSION)
    filename = base + ".tar.gz"
    files = [("pyproject.toml", os.path.join(ROOT, "pyproject.toml")),
             ("README.md", os.path.join(ROOT, "README.md")),
             ("backend/korrin_build.py", os.path.abspath(__file__))] + _package_files()

    def add(archive, path, data):
        member = tarfile.TarInfo("%s/%s" % (base, path))
        member.size = len(data)
        member.mode = 0o644
        archive.addfile(member, io.BytesIO(data))

    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for path, source in files:
            with open(source, "rb") as f:
                add(archive, path, f.read())
        add(archive, "PKG-INFO", _metadata().encode("utf-8"))
    return filename
