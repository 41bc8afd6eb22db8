"""Sources other than a path: buffers read in place, binary file-likes, fsspec URLs (a real
nginx on 127.0.0.1 for HTTP). Each gives the frames a path gives; a Python exception in a
reader reaches the caller as raised and leaves the session usable; pickles and forked
children keep the source. Exactness over every order is tests/test_exactness.py's."""

from __future__ import annotations

import array
import contextlib
import errno
import gc
import io
import json
import mmap
import os
import pickle
import random
import re
import socket
import tarfile
import threading
import time
import tracemalloc
import weakref

import numpy as np
import pytest

import morvane
from process_state import run_python

fsspec = pytest.importorskip("fsspec")

CLIP = "open_gop.mp4"


def reference(path):
    s = morvane.H264DecoderSession(path)
    return [(s.get_qpmap(i).tobytes(), s.get_plane(i, 0).tobytes()) for i in range(s.num_frames)]


@pytest.fixture(scope="module")
def clip_reference(clip):
    return reference(clip(CLIP))


def same_frames(session, ref, count=12, seed=3):
    frames = random.Random(seed).sample(range(len(ref)), count) + [len(ref) - 1, 0]
    return session.num_frames == len(ref) and all(
        (session.get_qpmap(i).tobytes(), session.get_plane(i, 0).tobytes()) == ref[i] for i in frames)


class NoReadinto:
    """A file-like with read and seek alone."""

    def __init__(self, data):
        self.f = io.BytesIO(data)

    def read(self, n=-1):
        return self.f.read(n)

    def seek(self, offset, whence=0):
        return self.f.seek(offset, whence)


def make_source(kind, path, http, tmp_path, keep):
    data = path.read_bytes()
    if kind == "memoryview":
        return memoryview(data), "<bytes "
    if kind == "numpy":
        return np.frombuffer(data, np.uint8), "<bytes "
    if kind == "mmap":
        f = keep(open(path, "rb"))
        return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ), "<bytes "
    if kind == "BytesIO":
        return io.BytesIO(data), "<file-like io.BytesIO>"
    if kind == "open-file":
        return keep(open(path, "rb")), "<file-like io.BufferedReader>"
    if kind == "unbuffered-file":
        return keep(open(path, "rb", buffering=0)), "<file-like io.FileIO>"
    if kind == "no-readinto":
        return NoReadinto(data), "<file-like test_sources.NoReadinto>"
    if kind == "tar-member":
        # A member after another one: its offsets in the shard are not its own.
        tar_path, pad = tmp_path / "shard.tar", tmp_path / "pad.txt"
        pad.write_text("x" * 3000)
        with tarfile.open(tar_path, "w") as tar:
            tar.add(pad, "pad.txt")
            tar.add(path, "video.mp4")
        tar = keep(tarfile.open(tar_path))
        return tar.extractfile("video.mp4"), "<file-like tarfile.ExFileObject>"
    if kind == "fsspec-file":
        return keep(fsspec.open(http.serve(path), "rb").open()), "<file-like fsspec.implementations.http.HTTPFile>"
    if kind == "http":
        url = http.serve(path)
        return url, repr(url)
    if kind == "file-url":
        url = "file://" + str(path)
        return url, repr(url)
    raise AssertionError(kind)


KINDS = ["memoryview", "numpy", "mmap", "BytesIO", "open-file", "unbuffered-file", "no-readinto", "tar-member",
         "fsspec-file", "http", "file-url"]


@pytest.fixture
def keep():
    """Closes at the end of the test what a source was made from."""
    held = []
    yield lambda f: held.append(f) or f
    for f in reversed(held):
        f.close()


@pytest.mark.parametrize("kind", KINDS)
def test_every_source_kind_gives_the_frames_of_the_path(clip, http, tmp_path, keep, clip_reference, kind):
    source, shown = make_source(kind, clip(CLIP), http, tmp_path, keep)
    session = morvane.H264DecoderSession(source, threads=2)
    assert repr(session).startswith(f"<morvane.H264DecoderSession {shown}"), repr(session)
    assert same_frames(session, clip_reference)
    session.close()


@pytest.mark.parametrize("name", ["closed_gop.ts", "closed_gop.h264", "open_gop.mkv"])
@pytest.mark.parametrize("kind", ["memoryview", "BytesIO", "http"])
def test_containers_that_seek_by_byte_or_have_no_extension_to_go_by(clip, http, tmp_path, keep, kind, name):
    # A buffer or a file-like gives FFmpeg no file name: raw H.264 is found by its content.
    source, _ = make_source(kind, clip(name), http, tmp_path, keep)
    assert same_frames(morvane.H264DecoderSession(source), reference(clip(name)))


def test_a_buffer_is_read_in_place_and_kept_alive(clip, clip_reference):
    path = clip(CLIP)
    with open(path, "rb") as f:
        m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    session = morvane.H264DecoderSession(m)
    with pytest.raises(BufferError):
        m.close()  # the session holds the mapping's buffer: no copy was made
    array = np.frombuffer(path.read_bytes(), np.uint8).copy()
    s2 = morvane.H264DecoderSession(array)
    del array
    assert same_frames(s2, clip_reference) and same_frames(session, clip_reference)
    del session
    m.close()  # released with the session


def test_a_non_contiguous_buffer_is_refused(clip):
    # The exporter says why, in its own words: NumPy with ValueError, memoryview BufferError.
    data = np.frombuffer(clip(CLIP).read_bytes(), np.uint8)
    for strided in (data[::2], memoryview(data)[::2]):
        with pytest.raises((BufferError, ValueError), match="contiguous"):
            morvane.H264DecoderSession(strided)


def test_video_bytes_given_as_a_path_say_how_to_pass_them(clip):
    data = clip(CLIP).read_bytes()
    hint = "bytes and bytearray name a file, as in open(): pass memoryview(data) for video bytes in memory"
    for given in (data, bytearray(data)):
        with pytest.raises(ValueError, match=re.escape(f"Embedded null byte in path: <bytes {len(data) / 1e3:.1f} kB>; "
                                                       + hint)):
            morvane.H264DecoderSession(given)
    with pytest.raises(ValueError, match=re.escape("Path too long: <bytes 5.0 kB>; " + hint)):
        morvane.H264DecoderSession(b"x" * 5000)


@pytest.mark.parametrize("source", [None, 3, object(), io.StringIO("text")], ids=["None", "int", "object", "StringIO"])
def test_other_objects_are_no_source(source):
    if isinstance(source, io.StringIO):
        # A text file-like reads str: what it gives is no bytes.
        with pytest.raises(TypeError):
            morvane.H264DecoderSession(source)
        return
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        morvane.H264DecoderSession(source)


def test_storage_options_go_to_fsspec_and_only_with_urls(clip, http, monkeypatch):
    url = http.serve(clip(CLIP))
    seen = []
    real_open = fsspec.open

    def spy(*args, **kwargs):
        seen.append((args, kwargs))
        return real_open(*args, **kwargs)

    monkeypatch.setattr(fsspec, "open", spy)
    session = morvane.H264DecoderSession(url, storage_options={"block_size": 4096})
    assert seen == [((url, "rb"), {"block_size": 4096})]
    session.get_qpmap(5)
    with pytest.raises(ValueError, match="^storage_options apply to URL sources only$"):
        morvane.H264DecoderSession(str(clip(CLIP)), storage_options={"block_size": 4096})


def test_a_url_without_fsspec_names_the_package(monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "fsspec", None)
    with pytest.raises(ImportError, match=r"needs the fsspec package \(pip install fsspec\): s3://bucket/a\.mp4$"):
        morvane.H264DecoderSession("s3://bucket/a.mp4")


def test_a_missing_url_raises_what_fsspec_raises(http):
    with pytest.raises(FileNotFoundError):
        morvane.H264DecoderSession(http.url + "/missing.mp4")


def test_a_refused_connection_is_a_connection_error_naming_the_url():
    # fsspec's HTTP filesystem raises FileNotFoundError for any failed request, from the
    # client's error: a port that is bound and not listening refuses the connection.
    pytest.importorskip("aiohttp")
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{bound.getsockname()[1]}/clip.mp4"
        with pytest.raises(ConnectionRefusedError, match="^" + re.escape(f"Cannot open URL {url}: ")) as raised:
            morvane.H264DecoderSession(url)
    assert raised.value.errno == errno.ECONNREFUSED and not isinstance(raised.value, FileNotFoundError)
    assert isinstance(raised.value.__cause__, OSError)


def test_no_url_reaches_ffmpeg_and_a_source_opens_nothing_beside_it(clip, tmp_path):
    # A concat list in memory names a local file: a source that is no path opens nothing.
    listing = f"ffconcat version 1.0\nfile '{clip(CLIP)}'\n".encode()
    with pytest.raises(RuntimeError, match=r"^Cannot (open input video|find stream info in): <bytes"):
        morvane.H264DecoderSession(memoryview(listing))


class Failing(io.BytesIO):
    """Raises on the reads past `at` while `armed`, as a network file may."""

    def __init__(self, data, at, error):
        super().__init__(data)
        self.at, self.error, self.armed = at, error, True

    def readinto(self, b):
        if self.armed and self.tell() + len(b) > self.at:
            raise self.error
        return super().readinto(b)


@pytest.mark.parametrize("error", [OSError(5, "Input/output error"), ZeroDivisionError("boom"),
                                   KeyboardInterrupt()], ids=["OSError", "ZeroDivisionError", "KeyboardInterrupt"])
def test_a_readers_exception_reaches_the_caller_and_the_session_stays_usable(clip, clip_reference, error):
    data = clip(CLIP).read_bytes()
    with pytest.raises(type(error)) as raised:
        morvane.H264DecoderSession(Failing(data, 1000, error))
    assert str(raised.value) == str(error)

    source = Failing(data, len(data) // 2, error)
    source.armed = False
    session = morvane.H264DecoderSession(source, cache_frames=4)
    source.armed = True
    with pytest.raises(type(error)) as raised:
        session.get_qpmap(len(clip_reference) - 1)
    assert str(raised.value) == str(error)
    source.armed = False
    assert same_frames(session, clip_reference)


def test_a_seek_that_raises_reaches_the_caller(clip):
    class BadSeek(io.BytesIO):
        def seek(self, *args):
            raise ValueError("no seeking here")

    with pytest.raises(ValueError, match="^no seeking here$"):
        morvane.H264DecoderSession(BadSeek(clip(CLIP).read_bytes()))


# --- File-likes that misbehave -------------------------------------------------------------

MISBEHAVING = r"""
import io, json, sys
import morvane

class Returning(io.BytesIO):
    # What `result` makes of what readinto or seek returned.
    def __init__(self, data, method, result):
        super().__init__(data)
        self.method, self.result = method, result

    def readinto(self, b):
        n = super().readinto(b)
        return self.result(n) if self.method == "readinto" else n

    def seek(self, *args):
        position = super().seek(*args)
        return self.result(position) if self.method == "seek" else position

class Reading:
    # read and seek alone, read's result made by `result`.
    def __init__(self, data, result):
        self.f, self.result = io.BytesIO(data), result

    def read(self, n=-1):
        return self.result(self.f.read(n))

    def seek(self, *args):
        return self.f.seek(*args)

data = open(sys.argv[1], "rb").read()
try:
    morvane.H264DecoderSession(eval(sys.argv[2])(data))
    print(json.dumps(None))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e), isinstance(e, (FileNotFoundError, PermissionError))]))
"""

RETURNING = "<file-like __main__.Returning>"
READING = "<file-like __main__.Reading>"
ASKED = r" \(should have been between 0 and \d+\)"


# Each in a process of its own: a count that used to pass for a length beyond FFmpeg's
# buffer wrote past it. Counts that FFmpeg reads as its error codes (EPERM, ENOENT) are
# not taken for a file's.
@pytest.mark.parametrize("make, error, message", [
    ("lambda d: Returning(d, 'readinto', lambda n: -1)", "OSError",
     re.escape(f"readinto() of {RETURNING} returned invalid length -1") + ASKED),
    ("lambda d: Returning(d, 'readinto', lambda n: -2)", "OSError",
     re.escape(f"readinto() of {RETURNING} returned invalid length -2") + ASKED),
    ("lambda d: Returning(d, 'readinto', lambda n: -(1 << 32) + n)", "OSError",
     re.escape(f"readinto() of {RETURNING} returned invalid length -42949") + r"\d+" + ASKED),
    ("lambda d: Returning(d, 'readinto', lambda n: 1 << 70)", "OSError",
     re.escape(f"readinto() of {RETURNING} returned invalid length {1 << 70}") + ASKED),
    ("lambda d: Returning(d, 'readinto', lambda n: n + 1)", "OSError",
     re.escape(f"readinto() of {RETURNING} returned invalid length ") + r"\d+" + ASKED),
    ("lambda d: Returning(d, 'readinto', lambda n: 'abc')", "TypeError",
     re.escape(f"readinto() of {RETURNING} returned 'abc' (str), not an int")),
    ("lambda d: Returning(d, 'readinto', lambda n: float(n))", "TypeError",
     re.escape(f"readinto() of {RETURNING} returned ") + r"\d+\.0 \(float\), not an int"),
    ("lambda d: Returning(d, 'seek', lambda p: None)", "TypeError",
     re.escape(f"seek() of {RETURNING} returned None, not an int position")),
    ("lambda d: Returning(d, 'seek', lambda p: -1)", "OSError",
     re.escape(f"seek() of {RETURNING} returned invalid position -1")),
    ("lambda d: Reading(d, lambda b: b.decode('latin-1'))", "TypeError",
     re.escape(f"read() of {READING} returned str, not bytes: a file-like in binary mode is needed")),
    ("lambda d: Reading(d, len)", "TypeError",
     re.escape(f"read() of {READING} returned ") + r"\d+ \(int\), not bytes"),
    ("lambda d: Reading(d, lambda b: b + b'x')", "OSError",
     re.escape(f"read() of {READING} returned ") + r"(\d+) bytes, more than the \d+ asked"),
    ("lambda d: open(sys.argv[1])", "TypeError", re.escape(
        "<file-like io.TextIOWrapper> reads text: a source file-like must be in binary mode (open the file with 'rb')")),
    ("lambda d: io.StringIO('text')", "TypeError", re.escape("<file-like io.StringIO> reads text: ") + ".*"),
], ids=["readinto-minus-1", "readinto-minus-2", "readinto-negative-64-bit", "readinto-beyond-64-bits",
        "readinto-more-than-asked", "readinto-str", "readinto-float", "seek-None", "seek-negative", "read-str",
        "read-int", "read-more-than-asked", "text-file", "StringIO"])
def test_what_a_file_like_returns_is_checked(clip, make, error, message):
    done = run_python(MISBEHAVING, clip(CLIP), make)
    assert done.returncode == 0, done.stderr
    raised = json.loads(done.stdout)
    assert raised is not None, "opened"
    assert raised[0] == error and re.match(message + "$", raised[1]), raised
    assert not raised[2], "taken for a missing or unreadable file"


KEPT = r"""
import io, json, sys
import numpy as np
import morvane

path, how = sys.argv[1:3]

class Keeping(io.BytesIO):
    # Keeps what the first readinto was given.
    kept = None

    def readinto(self, b):
        n = super().readinto(b)
        if self.kept is None:
            self.kept = {"view": lambda: b, "exporter": lambda: b.obj, "slice": lambda: b[1:], "cast": lambda: b.cast("B"),
                         "array": lambda: np.frombuffer(b, np.uint8)}[how]()
        return n

def outcome(call):
    try:
        return call()
    except Exception as e:
        return f"{type(e).__name__}: {e}"

source = Keeping(open(path, "rb").read())
result = {}
def read_all():
    s = morvane.H264DecoderSession(source)
    reference = morvane.H264DecoderSession(path)
    exact = all(s.get_qpmap(i).tobytes() == reference.get_qpmap(i).tobytes() for i in range(s.num_frames))
    s.close()
    return exact
result["frames"] = outcome(read_all)
# Written through long after: FFmpeg's buffer, which it was once, is freed.
kept = source.kept
result["write"] = outcome(lambda: (memoryview(kept) if how == "exporter" else kept).__setitem__(
    slice(None), b"\xff" * len(memoryview(kept)) if how != "array" else 255) or "written")
print(json.dumps(result))
"""

@pytest.mark.parametrize("how, expected", [
    ("view", {"frames": True, "write": "ValueError: operation forbidden on released memoryview object"}),
    ("exporter", {"frames": True, "write": "BufferError: the buffer lent to readinto() is gone: "
                                           "the call it was lent for has returned"}),
    # Views that outlive the call all the same (fsspec's readinto casts the view it is given,
    # and a sampling profiler such as dask's can keep that frame a moment longer) leave the
    # read as it was, and write into memory of their own.
    ("slice", {"frames": True, "write": "written"}),
    ("cast", {"frames": True, "write": "written"}),
    ("array", {"frames": True, "write": "written"}),
])
def test_a_view_that_readinto_keeps_never_writes_into_the_sessions_memory(clip, how, expected):
    # Under AddressSanitizer (scripts/sanitize.sh) a write into freed memory is reported.
    done = run_python(KEPT, clip(CLIP), how)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == expected


def test_a_buffer_is_a_saved_index(clip):
    path = clip(CLIP)
    index = morvane.H264DecoderSession(path).index
    for given in (memoryview(index), bytearray(index), array.array("B", index), np.frombuffer(index, np.uint8)):
        assert morvane.H264DecoderSession(path, index=given).index == index
    with pytest.raises(TypeError, match="^index must be a bytes-like object, what the index property gave, not str$"):
        morvane.H264DecoderSession(path, index="index")


def test_log_records_name_the_source(clip, records):
    data = bytearray(clip("closed_gop.mp4").read_bytes())
    for off in range(len(data) // 3, len(data) // 3 + 3000, 100):
        data[off:off + 50] = bytes(50)
    for source, name in [(io.BytesIO(bytes(data)), "<file-like io.BytesIO>"),
                         (memoryview(data), f"<bytes {len(data) / 1e3:.1f} kB>")]:
        session = morvane.H264DecoderSession(source)
        for i in range(session.num_frames):
            with contextlib.suppress(RuntimeError):  # the damaged frames
                session.get_qpmap(i)
        # The scan's own parser logs under no session (None), as for a path; the
        # distribution's FFmpeg, on one decoder thread, may say nothing of its own.
        named = {r.video_path for r in records} - {None}
        assert named == {name} if morvane.build_info()["frame_threads"] else named <= {name}
        records.clear()


# --- Pickles and forks ----------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["memoryview", "BytesIO", "http", "fsspec-file"])
def test_pickles_carry_the_source(clip, http, tmp_path, keep, clip_reference, kind):
    source, shown = make_source(kind, clip(CLIP), http, tmp_path, keep)
    session = morvane.H264DecoderSession(source, cache_frames=8)
    again = pickle.loads(pickle.dumps(session))
    assert repr(again) == repr(session)
    assert same_frames(again, clip_reference)


def test_a_url_pickles_with_its_options(clip, http):
    url = http.serve(clip(CLIP))
    session = morvane.H264DecoderSession(url, storage_options={"block_size": 8192})
    assert session.__getstate__()[:2] == ("url", (url, {"block_size": 8192}))


@pytest.mark.parametrize("kind, type_name", [("open-file", "io.BufferedReader"), ("tar-member", "tarfile.ExFileObject")])
def test_a_file_like_that_does_not_pickle_is_refused(clip, http, tmp_path, keep, kind, type_name):
    source, _ = make_source(kind, clip(CLIP), http, tmp_path, keep)
    session = morvane.H264DecoderSession(source)
    with pytest.raises(TypeError, match="^" + re.escape(
            f"cannot pickle a session over {type_name}: open it from a path, a URL or a buffer") + "$"):
        pickle.dumps(session)


FORK = r"""
import io, os, sys, random
import fsspec, morvane
kind, path, url = sys.argv[1:4]
data = open(path, "rb").read()
ref = morvane.H264DecoderSession(path)
reference = [ref.get_qpmap(i).tobytes() for i in range(ref.num_frames)]
source = {"buffer": memoryview(data), "open-file": open(path, "rb"), "http": url}[kind]
session = morvane.H264DecoderSession(source)
session.get_qpmap(0)

def read_random(seed, count=15):
    return all(session.get_qpmap(i).tobytes() == reference[i]
               for i in random.Random(seed).sample(range(session.num_frames), count))

pid = os.fork()
if pid == 0:
    os._exit(0 if read_random(1) else 1)
# The parent reads on meanwhile: an inherited open file shares its offset with the child.
ok = read_random(2)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), ok and read_random(3))
"""


@pytest.mark.parametrize("opener", [lambda p: open(p, "rb"), lambda p: open(p, "rb", buffering=0),
                                    lambda p: open(p, "r+b")], ids=["buffered", "raw", "read-write"])
def test_an_open_file_is_read_without_its_offset(clip, opener):
    # A forked child shares an open file's offset with its parent: a seek and a read in one
    # process could read where the other had just moved it. Python's own files are read
    # at offsets, so the offset stays where the caller left it, and the caller's closing the
    # file does not end the session's reading.
    path = clip(CLIP)
    reference = morvane.H264DecoderSession(path)
    with opener(path) as f:
        f.seek(7)
        session = morvane.H264DecoderSession(f)
        assert np.array_equal(session.get_qpmap(40), reference.get_qpmap(40))
        assert os.lseek(f.fileno(), 0, os.SEEK_CUR) == 7 and f.tell() == 7
    assert np.array_equal(session.get_qpmap(3), reference.get_qpmap(3))


@pytest.mark.parametrize("kind", ["buffer", "open-file", "http"])
def test_forked_children_keep_the_source(clip, http, kind):
    path = clip(CLIP)
    done = run_python(FORK, kind, path, http.serve(path), timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "True"], done.stdout + done.stderr



class GatedReads(io.BytesIO):
    """A file-like whose first read once `armed` stays in the read until the session says it
    is closed, as a slow source's read would while close() is called. It counts its reads,
    and those that start after close() was called (`closing`)."""

    def __init__(self, data):
        super().__init__(data)
        self.session = None
        self.armed = False
        self.in_read = threading.Event()
        self.closing = False
        self.reads = 0
        self.after_close = 0
        self.saw_closed = None

    def readinto(self, b):
        self.reads += 1
        self.after_close += self.closing
        if self.armed and not self.in_read.is_set():
            self.in_read.set()
            deadline = time.monotonic() + 60  # against a hang only
            while not self.session.closed and time.monotonic() < deadline:
                time.sleep(0.001)
            self.saw_closed = self.session.closed
        return super().readinto(b)


CALLS = {
    "get_qpmap": lambda s: s.get_qpmap(s.num_frames - 1),
    "get_frames": lambda s: s.get_frames([10, 60, s.num_frames - 1], workers=4),
    "get_batch": lambda s: s.get_batch([10, 60, s.num_frames - 1]),
}


@pytest.mark.parametrize("call", CALLS)
def test_close_from_another_thread_stops_a_call_at_its_next_read(clip, call):
    # close() marks the session closed before it waits for the call under way, whose next
    # read of the source is refused: close() waits for the read in progress, not for every
    # read the call has left (each a request to a slow server).
    data = clip(CLIP).read_bytes()
    whole = GatedReads(data)
    opened = morvane.H264DecoderSession(whole)
    reads_at_opening = whole.reads
    CALLS[call](opened)
    assert whole.reads - reads_at_opening > 1, "the call reads once: nothing to stop after its first read"

    source = GatedReads(data)
    session = source.session = morvane.H264DecoderSession(source)
    outcome = []

    def run():
        try:
            CALLS[call](session)
            outcome.append("done")
        except ValueError as e:
            outcome.append(str(e))

    source.armed = True
    caller = threading.Thread(target=run)
    caller.start()
    assert source.in_read.wait(60), "the call made no read"
    source.closing = True
    session.close()
    caller.join()
    assert source.saw_closed, "close() did not mark the session closed while the call was reading"
    assert outcome == ["Session is closed"] and source.after_close == 0, (outcome, source.after_close)



def test_a_closed_url_session_closes_its_file_at_once(clip, http):
    # fsspec's files sit in reference cycles: with the collector off (or before it runs), a
    # file the session only let go of would keep its cached block, megabytes a session.
    http_file = pytest.importorskip("fsspec.implementations.http").HTTPFile
    path = clip("groups_1080.mp4")
    url = http.serve(path)
    sessions = 8
    gc.collect()
    gc.disable()
    try:
        dropped = fsspec.open(url, "rb").open()
        dropped.read(1)
        waits_for_the_collector = weakref.ref(dropped)
        del dropped
        before = {id(o) for o in gc.get_objects() if isinstance(o, http_file)}
        tracemalloc.start()
        try:
            start = tracemalloc.get_traced_memory()[0]
            for _ in range(sessions):
                session = morvane.H264DecoderSession(url)
                session.close()
                del session
            kept = tracemalloc.get_traced_memory()[0] - start
        finally:
            tracemalloc.stop()
        files = [o for o in gc.get_objects() if isinstance(o, http_file) and id(o) not in before]
    finally:
        gc.enable()
    if waits_for_the_collector() is None:
        pytest.skip("fsspec's files no longer wait for the collector: nothing for close() to free early")
    assert all(f.closed for f in files), [(f.closed, type(f.cache)) for f in files]
    # Less than one file's bytes for all the sessions together: no block stays cached.
    assert kept < path.stat().st_size, (kept, len(files))
