"""The module's Python surface: import, version check, class, constructor arguments,
properties and rendered signatures; and the shared object itself: its exports and the
FFmpeg that loading it maps."""

import importlib
import os
import pathlib
import re
import subprocess
import sys
import weakref

import pytest

import morvane
from reference import ffprobe_frame_count

SO = morvane.__file__
PROPERTIES = ["width", "height", "mb_cols", "mb_rows", "num_frames", "fps", "fps_num", "fps_den",
              "pix_fmt", "bytes_per_sample"]
SELF = "self: morvane.H264DecoderSession"
INT_ARG = "typing.SupportsInt | typing.SupportsIndex"


def properties(session):
    return {name: getattr(session, name) for name in PROPERTIES}


# --- Import -------------------------------------------------------------------------

ROOT = pathlib.Path(__file__).resolve().parents[1]
COMPILED_FOR = morvane.build_info()["python"]
# Every other supported CPython the machine has, older and newer.
OTHER_PYTHONS = [line.split(" ", 1) for line in subprocess.run(
    [str(ROOT / "scripts" / "pythons.sh")], capture_output=True, text=True).stdout.splitlines()]
OTHER_PYTHONS = [(series, path) for series, path in OTHER_PYTHONS if series != COMPILED_FOR]


LOAD_FROM_PATH = """
import importlib.util, os, sys
so, flags = sys.argv[1:]
if flags == "RTLD_LAZY":
    sys.setdlopenflags(os.RTLD_LAZY)
try:
    importlib.util.module_from_spec(importlib.util.spec_from_file_location("morvane", so))
except ImportError as e:
    print(e)
print(sys.version)
"""


# Python loads extensions with RTLD_NOW, so the loader resolves every symbol the module
# uses before PyInit_morvane can run; with RTLD_LAZY the module's own check decides alone.
@pytest.mark.skipif(not OTHER_PYTHONS, reason="no other supported CPython here (scripts/pythons.sh)")
@pytest.mark.parametrize("dlopen_flags", ["default", "RTLD_LAZY"])
def test_other_python_version_is_refused_with_the_version_in_the_message(dlopen_flags):
    for series, python in OTHER_PYTHONS:
        out = subprocess.run([python, "-c", LOAD_FROM_PATH, SO, dlopen_flags],
                             capture_output=True, text=True, check=True).stdout
        message, version = out.rstrip("\n").split("\n")
        assert message == (f"Python version mismatch: module was compiled for Python {COMPILED_FOR}, but the "
                           f"interpreter version is incompatible: {version}."), series


def test_module_and_class_attributes():
    assert morvane.__doc__ == "Native in-memory H.264 decoder & QP/Macroblock extractor"
    cls = morvane.H264DecoderSession
    assert cls.__doc__.startswith("A decoding session over one H.264 video file")
    assert morvane.Frame.__doc__.startswith("One decoded picture")
    assert cls.__module__ == morvane.__name__ == "morvane"
    assert cls.__qualname__ == "H264DecoderSession"
    assert not hasattr(cls, "path")
    public = sorted(name for name in vars(morvane) if not name.startswith("_"))
    assert public == ["Batch", "DecoderSession", "Frame", "H264DecoderSession", "VideoNotFoundError",
                      "VideoPermissionError", "build_info"]
    # The codec-neutral class shares every method of the H.264 one, and has its own
    # constructor, pickling and __enter__.
    assert morvane.DecoderSession.__mro__[1] is cls and morvane.DecoderSession.__qualname__ == "DecoderSession"
    assert {"__init__", "__enter__", "__getstate__", "__setstate__", "codec", "qp_block_size"} == \
        {name for name in vars(morvane.DecoderSession) if not name.startswith("_") or name in
         ("__init__", "__enter__", "__getstate__", "__setstate__")}


def test_import_again_gives_the_same_module_and_class():
    first, cls = morvane, morvane.H264DecoderSession
    assert importlib.import_module("morvane") is first
    del sys.modules["morvane"]
    try:
        again = importlib.import_module("morvane")
    finally:
        sys.modules["morvane"] = first
    assert again is first
    assert again.H264DecoderSession is cls


# --- The shared object ----------------------------------------------------------------

def readelf_dynamic(tag):
    out = subprocess.run(["readelf", "-d", SO], check=True, capture_output=True, text=True).stdout
    return [v for line in out.splitlines() if f"({tag})" in line for v in re.findall(r"\[(.*?)\]", line)]


def test_only_the_module_entry_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", SO], check=True, capture_output=True,
                         text=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_morvane"]


def pkg_config(libdir, *args):
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
    out = subprocess.run(["pkg-config", *args], env=env, check=True, capture_output=True, text=True).stdout
    return out.strip()


def mapped_ffmpeg_libraries():
    code = ("import morvane\n"
            "print('\\n'.join(sorted({l.split()[-1] for l in open('/proc/self/maps') if '/libav' in l})))")
    return subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                          text=True).stdout.split()


# A wheel repaired by auditwheel carries its FFmpeg, renamed, in morvane.libs beside it.
BUNDLED = os.path.join(os.path.dirname(SO), "morvane.libs")


@pytest.mark.skipif(not os.path.isdir(BUNDLED), reason="not an installed wheel")
def test_wheel_maps_only_the_ffmpeg_it_carries():
    mapped = mapped_ffmpeg_libraries()
    assert len(mapped) == 3 and all(os.path.dirname(os.path.realpath(p)) == BUNDLED for p in mapped), mapped


@pytest.mark.skipif(os.path.isdir(BUNDLED), reason="an installed wheel carries its own FFmpeg")
def test_runpath_names_the_one_ffmpeg_that_import_maps():
    runpath = [d for entry in readelf_dynamic("RUNPATH") for d in entry.split(":")]
    assert runpath, "the module has no RUNPATH"
    needed = readelf_dynamic("NEEDED")
    mapped = mapped_ffmpeg_libraries()
    for lib in ["libavformat", "libavcodec", "libavutil"]:
        paths = {os.path.realpath(p) for p in mapped if os.path.basename(p).startswith(lib + ".so")}
        assert len(paths) == 1, f"{lib} mapped {len(paths)} times: {paths}"
        path = paths.pop()
        soname = next(n for n in needed if n.startswith(lib + ".so."))
        assert os.path.basename(path).startswith(soname)
        libdir = next((d for d in runpath if os.path.realpath(d) == os.path.dirname(path)), None)
        assert libdir, f"{path} is not in RUNPATH {runpath}"
        # The directory is the library directory of an FFmpeg installation, and the library
        # that was loaded is the version that installation declares.
        assert os.path.realpath(pkg_config(libdir, "--variable=libdir", lib)) == os.path.dirname(path)
        assert os.path.basename(path) == f"{lib}.so.{pkg_config(libdir, '--modversion', lib)}"


# --- Constructor arguments ------------------------------------------------------------

@pytest.fixture(scope="module")
def odd_names(clip, tmp_path_factory):
    """The clip under a name that is not ASCII, and under one that is not even UTF-8."""
    target = clip("closed_gop.mp4")
    folder = tmp_path_factory.mktemp("names")
    utf8 = folder / "clip ü ß.mp4"
    raw = os.fsencode(folder) + b"/clip \xff.mp4"
    utf8.symlink_to(target)
    os.symlink(target, raw)
    return target, utf8, raw


class Bytes(bytearray):
    pass


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("keyword", [False, True], ids=["positional", "keyword"])
@pytest.mark.parametrize("convert", [str, os.fsencode, lambda p: bytearray(os.fsencode(p)),
                                     lambda p: Bytes(os.fsencode(p)), lambda p: pathlib.Path(os.fsdecode(p)),
                                     BytesPath],
                         ids=["str", "bytes", "bytearray", "bytearray-subclass", "pathlib", "pathlike-bytes"])
def test_path_types_open_the_same_file(odd_names, convert, keyword):
    target, utf8, raw = odd_names

    def open_(name):
        if keyword:
            return morvane.H264DecoderSession(path=convert(name))
        return morvane.H264DecoderSession(convert(name))

    session = open_(utf8)
    assert (session.width, session.height, session.num_frames) == (320, 240, ffprobe_frame_count(target))
    if convert is not str:
        # A name that is not UTF-8 still opens, byte for byte (a Path holds it as os.fsdecode
        # does, and gives it back as os.fsencode does).
        assert properties(open_(raw)) == properties(session)


@pytest.mark.parametrize("args, kwargs", [
    ((None,), {}),
    ((3,), {}),
    ((), {}),
    (("a.mp4", "b.mp4"), {}),
    ((), {"filename": "x.mp4"}),
    ((1.5,), {}),
    (("a.mp4", 2), {}),  # threads and cache_frames are keyword-only
], ids=["None", "int", "no-argument", "two-arguments", "wrong-keyword", "float", "positional-option"])
def test_other_path_arguments_raise_type_error(args, kwargs):
    with pytest.raises(TypeError, match=r"incompatible constructor arguments.*\n.*"
                                         r"morvane\.H264DecoderSession\(source: str \| bytes \| os\.PathLike"):
        morvane.H264DecoderSession(*args, **kwargs)


@pytest.mark.parametrize("convert", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "pathlib"])
def test_path_with_a_nul_byte_is_refused_as_open_refuses_it(clip, convert):
    # Cut at the NUL, the name would open the clip itself.
    path = str(clip("closed_gop.mp4"))
    with pytest.raises(ValueError, match="embedded null byte"):
        open(convert(path + "\0junk"))
    with pytest.raises(ValueError, match=re.escape(f"Embedded null byte in path: {path}\\x00junk")):
        morvane.H264DecoderSession(convert(path + "\0junk"))


@pytest.mark.parametrize("kwargs, error, message", [
    ({"threads": -1}, ValueError, "^threads must be 0 or more: -1$"),
    ({"cache_frames": 0}, ValueError, "^cache_frames must be at least 1: 0$"),
    ({"cache_frames": -5}, ValueError, "^cache_frames must be at least 1: -5$"),
    ({"cache_frames": 2**31}, TypeError, "incompatible constructor arguments"),
    ({"workers": 0}, ValueError, "^workers must be at least 1: 0$"),
    ({"threads": 2.0}, TypeError, "incompatible constructor arguments"),
    ({"frames": 3}, TypeError, "incompatible constructor arguments"),
])
def test_keyword_arguments_out_of_range(clip, kwargs, error, message):
    with pytest.raises(error, match=message):
        morvane.H264DecoderSession(str(clip("closed_gop.mp4")), **kwargs)


# --- Properties -------------------------------------------------------------------------

@pytest.fixture(scope="module")
def session(clip):
    return morvane.H264DecoderSession(str(clip("closed_gop.mp4")))


def test_property_types(session):
    # 25/1 is a whole rate; fps still comes back as a float.
    assert type(session.fps) is float and session.fps == 25.0
    assert type(session.pix_fmt) is str
    for name in PROPERTIES:
        if name not in ("fps", "pix_fmt"):
            assert type(getattr(session, name)) is int, name


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_are_read_only(session, name):
    before = getattr(session, name)
    with pytest.raises(AttributeError):
        setattr(session, name, before)
    with pytest.raises(AttributeError):
        delattr(session, name)
    assert getattr(session, name) == before


def test_build_info_is_a_module_function():
    assert morvane.build_info.__doc__.rstrip("\n") == (
        "build_info() -> dict[str, str | bool]\n\n"
        "Versions of morvane, of the Python it was compiled for and of the FFmpeg it runs on, FFmpeg's licence, "
            "whether frame threads are used, whether loop_filter='before' is available, and whether HEVC "
            "streams open (their QP maps need the project's FFmpeg)")


def test_instances_take_no_new_attributes(session):
    with pytest.raises(AttributeError):
        session.path = "other.mp4"
    with pytest.raises(AttributeError):
        session.anything = 1
    assert not hasattr(session, "path")
    assert not hasattr(session, "__dict__")


SOURCE_ARG = "str | bytes | os.PathLike[str] | os.PathLike[bytes] | collections.abc.Buffer | typing.BinaryIO"
OPTIONS = (f"threads: {INT_ARG} = 0, cache_frames: {INT_ARG} = 64, workers: {INT_ARG} = 1, index: collections.abc.Buffer | None = None, "
           "storage_options: dict[str, object] | None = None, loop_filter: str = 'skip'")


@pytest.mark.parametrize("attribute, doc", [
    # The second form keeps the argument's keyword of the days of paths alone.
    ("__init__", "__init__(*args, **kwargs)\nOverloaded function.\n\n"
                 f"1. __init__({SELF}, source: {SOURCE_ARG}, *, {OPTIONS}) -> None\n\n"
                 f"2. __init__({SELF}, *, path: {SOURCE_ARG}, {OPTIONS}) -> None"),
    ("close", f"close({SELF}) -> None\n\n"
              "Release the decoder, the file and the cached frames now; later calls raise ValueError, and so "
              "does a call under way on another thread, at its next packet or read"),
    ("__enter__", f"__enter__({SELF}) -> morvane.H264DecoderSession"),
    ("__exit__", f"__exit__({SELF}, exc_type: object, exc_value: object, traceback: object) -> None"),
    ("closed", f"({SELF}) -> bool"),
    ("get_qpmap", f"get_qpmap({SELF}, frame_idx: {INT_ARG}) -> numpy.typing.NDArray[numpy.int8]\n\n"
                  "Get QP map for frame as (mb_rows, mb_cols) int8 array"),
    ("get_plane_data", f"get_plane_data({SELF}, frame_idx: {INT_ARG}, plane: {INT_ARG}) -> object\n\n"
                       "Get raw plane data (h, stride) for nodeblock frame"),
    ("get_chroma_qp_offset", f"get_chroma_qp_offset({SELF}, frame_idx: {INT_ARG}) -> tuple[int, int]\n\n"
                             "Get PPS chroma QP offsets (cb_offset, cr_offset) for frame"),
    ("copy_plane_to_ptr", f"copy_plane_to_ptr({SELF}, frame_idx: {INT_ARG}, plane: {INT_ARG}, "
                          f"dst_ptr: {INT_ARG}, dst_stride: {INT_ARG}) -> None\n\n"
                          "Copy plane data directly into destination pointer and stride "
                          "(zero Python overhead)"),
] + [(name, f"({SELF}) -> {'float' if name == 'fps' else 'str' if name == 'pix_fmt' else 'int'}")
     for name in PROPERTIES])
def test_rendered_signatures_and_docstrings(attribute, doc):
    member = getattr(morvane.H264DecoderSession, attribute)
    if isinstance(member, property):
        assert member.fset is None and member.fdel is None
        member = member.fget
    assert member.__doc__.rstrip("\n") == doc


# --- Lifetime ---------------------------------------------------------------------------

def test_session_freed_while_an_exception_propagates_keeps_the_exception(clip):
    path = str(clip("closed_gop.mp4"))
    refs = []

    def session():
        s = morvane.H264DecoderSession(path)
        refs.append(weakref.ref(s))
        return s

    # The argument of abs() is released only after abs() has failed, with TypeError set.
    with pytest.raises(TypeError, match=r"^bad operand type for abs\(\): 'morvane\.H264DecoderSession'$"):
        abs(session())
    assert refs[0]() is None
