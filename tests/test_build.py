"""What a build says about itself: the version, build_info() against the FFmpeg that is
loaded, the warning a build against an FFmpeg without the project's patch prints, and the
licences that the installed distribution and the source distribution carry."""

import ctypes
import json
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10
    import tomli as tomllib

import morvane
from process_state import mapped_library, run_python

ROOT = Path(__file__).resolve().parents[1]
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
VERSIONS = dict(line.split("=", 1) for line in (ROOT / "deps" / "versions.env").read_text().splitlines()
                if line and not line.startswith("#"))
LICENCE_FILES = ["LICENSE", "licenses/FFmpeg/COPYING.LGPLv2.1", "licenses/FFmpeg/README.md"]


def test_version_is_the_projects():
    assert morvane.__version__ == PYPROJECT["project"]["version"] == importlib.metadata.version("morvane")
    assert morvane.build_info()["version"] == morvane.__version__


def library(name, function, restype=ctypes.c_uint):
    f = getattr(ctypes.CDLL(mapped_library(name)), function)
    f.restype = restype
    return f()


def dotted(v):
    return f"{v >> 16}.{(v >> 8) & 0xFF}.{v & 0xFF}"


def test_build_info_describes_the_loaded_ffmpeg():
    info = morvane.build_info()
    assert set(info) == {"version", "python", "ffmpeg", "libavformat", "libavcodec", "libavutil",
                         "ffmpeg_license", "frame_threads", "loop_filter_before", "hevc_qp"}
    assert info["python"] == "%d.%d" % sys.version_info[:2]
    assert info["ffmpeg"] == library("libavutil", "av_version_info", ctypes.c_char_p).decode()
    for name in ("libavformat", "libavcodec", "libavutil"):
        assert info[name] == dotted(library(name, name.removeprefix("lib") + "_version")), name
    assert info["ffmpeg_license"] == library("libavcodec", "avcodec_license", ctypes.c_char_p).decode()
    assert info["frame_threads"] is info["ffmpeg"].endswith("-" + VERSIONS["FFMPEG_VERSION_SUFFIX"])
    # Both come with the project's build, and only with it.
    assert info["loop_filter_before"] is info["frame_threads"]
    assert info["hevc_qp"] is info["frame_threads"]


@pytest.mark.skipif(not morvane.build_info()["frame_threads"], reason="not the project's FFmpeg")
def test_the_projects_ffmpeg_has_no_gpl_or_nonfree_part():
    assert morvane.build_info()["ffmpeg_license"] == "LGPL version 2.1 or later"
    configuration = library("libavcodec", "avcodec_configuration", ctypes.c_char_p).decode()
    assert "--enable-gpl" not in configuration and "--enable-nonfree" not in configuration
    # What the licence note says it was configured with.
    note = (ROOT / "licenses" / "FFmpeg" / "README.md").read_text()
    for flag in re.findall(r"--[a-z0-9-]+(?:=\S+)?", configuration):
        if not flag.startswith("--prefix="):
            assert flag.replace("'", "") in note, flag


# --- The Pythons served ----------------------------------------------------------------

REQUIREMENTS = [ROOT / "deps" / "requirements.txt", ROOT / "examples" / "requirements.txt",
                ROOT / "examples" / "requirements-check.txt"]


def pins(requirements, python):
    """The requirements of a file that apply on a Python series, as (name, specifier)."""
    env = {"python_version": python, "python_full_version": python + ".0"}
    lines = [line.split("#")[0].strip() for line in requirements.read_text().splitlines()]
    reqs = [Requirement(line) for line in lines if line and not line.startswith("-")]
    return [(r.name, r.specifier) for r in reqs if r.marker is None or r.marker.evaluate(env)]


def supported_series():
    oldest, newest = (int(VERSIONS[k].split(".")[1]) for k in ("PYTHON_OLDEST", "PYTHON_SERIES"))
    return [f"3.{minor}" for minor in range(oldest, newest + 1)]


def test_every_python_from_the_oldest_supported_on_is_accepted():
    assert PYPROJECT["project"]["requires-python"] == ">=" + VERSIONS["PYTHON_OLDEST"]
    cmake = (ROOT / "CMakeLists.txt").read_text()
    assert "find_package(Python ${MORVANE_PYTHON_OLDEST} COMPONENTS" in cmake


def test_numpys_lower_bound_is_what_the_oldest_python_gets():
    declared = dict((r.name, r.specifier) for r in map(Requirement, PYPROJECT["project"]["dependencies"]))
    [bound] = [s for s in declared["numpy"] if s.operator == ">="]
    oldest = dict(pins(ROOT / "deps" / "requirements.txt", VERSIONS["PYTHON_OLDEST"]))
    assert str(oldest["numpy"]) == "==" + bound.version


@pytest.mark.parametrize("requirements", REQUIREMENTS, ids=lambda p: p.name)
def test_each_supported_python_gets_one_pin_of_every_package(requirements):
    project = {name for name, _ in pins(requirements, VERSIONS["PYTHON_SERIES"])}
    for series in supported_series():
        got = pins(requirements, series)
        names = [name for name, _ in got]
        assert len(names) == len(set(names)), (series, got)
        assert all(len(s) == 1 and str(s).startswith("==") for _, s in got), (series, got)
        assert project <= set(names), (series, project - set(names))


# --- The warning at build time ----------------------------------------------------------

CMAKE = shutil.which("cmake", path=os.pathsep.join([str(ROOT / ".venv" / "bin"), os.environ.get("PATH", "")]))


def configure(tmp_path, pkg_config_path):
    env = dict(os.environ)
    env.pop("PKG_CONFIG_PATH", None)
    if pkg_config_path:
        env["PKG_CONFIG_PATH"] = pkg_config_path
    done = subprocess.run([CMAKE, "-S", str(ROOT), "-B", str(tmp_path / "build"), "-DMORVANE_MODULE=OFF"],
                          capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    return " ".join(done.stderr.split())  # CMake wraps a warning's lines


def system_ffmpeg_is_installed():
    return subprocess.run(["pkg-config", "--exists", "libavcodec"], env={**os.environ, "PKG_CONFIG_PATH": ""}).returncode == 0


@pytest.mark.skipif(not CMAKE, reason="no cmake")
@pytest.mark.skipif(not system_ffmpeg_is_installed(), reason="no distribution FFmpeg to build against")
def test_building_against_an_ffmpeg_without_the_patch_warns(tmp_path):
    warning = configure(tmp_path, "")
    assert "CMake Warning" in warning
    assert "is not the project's build" in warning and "slice threads only" in warning


@pytest.mark.skipif(not CMAKE, reason="no cmake")
def test_building_against_the_projects_ffmpeg_does_not_warn(tmp_path):
    prefix = subprocess.run([str(ROOT / "scripts" / "build-ffmpeg.sh"), "--prefix"], capture_output=True,
                            text=True, check=True).stdout.strip()
    if not Path(prefix, ".complete").exists():
        pytest.skip("the project's FFmpeg is not built here")
    assert "is not the project's build" not in configure(tmp_path, f"{prefix}/lib/pkgconfig")


def test_building_without_any_ffmpeg_says_what_to_install_or_build(tmp_path):
    """As pip shows it: the output of the failed build, without -v."""
    empty = tmp_path / "no-pkgconfig"
    empty.mkdir()
    env = {**os.environ, "PKG_CONFIG_PATH": "", "PKG_CONFIG_LIBDIR": str(empty)}
    # --config-settings in full: pip takes -C for it only from 23.1 on, and 3.10's own pip is older.
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps",
                           "--config-settings", f"build-dir={tmp_path / 'build'}",
                           "--target", str(tmp_path / "target"), str(ROOT)],
                          capture_output=True, text=True, env=env)
    assert done.returncode != 0
    said = " ".join((done.stdout + done.stderr).split())
    assert "found with pkg-config, and found none" in said, said
    assert "scripts/build-ffmpeg.sh" in said and "apt-get install pkg-config libavformat-dev" in said, said


SHIM = "const char* av_version_info(void) { return \"8.1.2\"; }\n"
IMPORT = r"""
import json, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import morvane
print(json.dumps([morvane.build_info()["frame_threads"], [(w.category.__name__, str(w.message)) for w in caught]]))
"""


def imported(env=None):
    done = run_python(IMPORT, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_importing_a_module_on_an_ffmpeg_without_the_patch_warns_once(tmp_path):
    patched, warned = imported()
    assert [category for category, _ in warned] == ([] if patched else ["RuntimeWarning"])
    # An FFmpeg whose version names no patch, as a distribution's: its libavutil's
    # version string, put in front of the real one.
    shim = tmp_path / "libversion.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(shim), "-x", "c", "-"], input=SHIM, text=True, check=True)
    # After what is preloaded already: the sanitizers' runtime must come first of all.
    patched, warned = imported({"LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))})
    assert not patched
    [(category, message)] = warned
    assert category == "RuntimeWarning"
    assert "without the project's patch" in message and "morvane.build_info()" in message
    assert 'The README\'s section "FFmpeg compatibility"' in message
    assert "## FFmpeg compatibility" in (ROOT / "README.md").read_text()


# --- Licences -------------------------------------------------------------------------

def test_the_installed_distribution_carries_the_licences():
    files = {str(f) for f in importlib.metadata.files("morvane")}
    for name in LICENCE_FILES:
        assert f"morvane-{morvane.__version__}.dist-info/licenses/{name}" in files, name
    text = Path(importlib.metadata.distribution("morvane")
                .locate_file(f"morvane-{morvane.__version__}.dist-info/licenses/licenses/FFmpeg/COPYING.LGPLv2.1"))
    assert "GNU LESSER GENERAL PUBLIC LICENSE" in text.read_text() and "Version 2.1" in text.read_text()
    assert importlib.metadata.metadata("morvane")["License-Expression"] == PYPROJECT["project"]["license"]


def test_the_source_distribution_carries_the_licences_and_ffmpegs_build(tmp_path):
    pytest.importorskip("scikit_build_core.build")
    from scikit_build_core.build import build_sdist

    cwd = os.getcwd()
    os.chdir(ROOT)
    try:
        name = build_sdist(str(tmp_path))
    finally:
        os.chdir(cwd)
    with tarfile.open(tmp_path / name) as sdist:
        members = {m.name.split("/", 1)[1] for m in sdist.getmembers() if "/" in m.name}
    for path in LICENCE_FILES + ["scripts/build-ffmpeg.sh", "deps/versions.env",
                                 "deps/ffmpeg/h264-enc-params-at-field-end.patch"]:
        assert path in members, path
