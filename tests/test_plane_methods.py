"""get_plane_data and copy_plane_to_ptr: what they copy, what they refuse, and what they
write into caller memory."""

import hashlib
import subprocess
import sys
import textwrap
from decimal import Decimal

import numpy as np
import pytest

import morvane
from media import path as media_path
from reference import plane_shapes

CANARY = 0xA5
GUARD = 64  # canary bytes before and after the destination
FRAME = 37


def open_session(name):
    return morvane.H264DecoderSession(str(media_path(name)))


@pytest.fixture(scope="module")
def session():
    return open_session("closed_gop.mp4")


def canary(nbytes):
    return np.full(GUARD + nbytes + GUARD, CANARY, np.uint8)


def address(buf):
    return buf.ctypes.data + GUARD


def plane_bytes(session, frame_idx, plane):
    """The plane as rows of bytes, padding included."""
    return session.get_plane_data(frame_idx, plane).view(np.uint8)


def plane_size(session, plane):
    """(rows, visible bytes per row) of a plane."""
    rows, cols = plane_shapes(session.pix_fmt, session.width, session.height)[plane]
    return rows, cols * session.bytes_per_sample


@pytest.mark.parametrize("name", ["closed_gop.mp4", "yuv420p10.mp4", "yuv422p.mp4", "yuv444p_odd.mp4",
                                  "gray_odd.mp4"])
def test_copy_into_an_array_agrees_with_get_plane_data(name):
    session = open_session(name)
    for frame_idx in (0, FRAME, session.num_frames - 1):
        for plane, (rows, cols) in enumerate(plane_shapes(session.pix_fmt, session.width, session.height)):
            full = session.get_plane_data(frame_idx, plane)
            dst = np.zeros((rows, cols), full.dtype)
            assert session.copy_plane_to_ptr(frame_idx, plane, dst.ctypes.data, dst.strides[0]) is None
            assert np.array_equal(dst, full[:, :cols])


@pytest.mark.parametrize("stride", ["equal", "larger", "smaller", "zero"])
@pytest.mark.parametrize("plane", [0, 2])
@pytest.mark.parametrize("name", ["closed_gop.mp4", "yuv420p10.mp4"])
def test_copy_writes_row_bytes_per_row_and_nothing_else(name, plane, stride):
    session = open_session(name)
    rows, width = plane_size(session, plane)
    dst_stride = {"equal": width, "larger": width + 13, "smaller": width // 2 - 1, "zero": 0}[stride]
    row_bytes = min(width, dst_stride)
    buf = canary(rows * max(width, dst_stride))
    expected = buf.copy()
    src = plane_bytes(session, FRAME, plane)
    assert src.shape[0] == rows
    for r in range(rows if row_bytes else 0):
        start = GUARD + r * dst_stride
        expected[start:start + row_bytes] = src[r, :row_bytes]

    session.copy_plane_to_ptr(FRAME, plane, address(buf), dst_stride)
    assert np.array_equal(buf, expected)


def test_refusals_come_in_order_and_write_nothing(session):
    n = session.num_frames
    rows, width = plane_size(session, 0)
    buf = canary(rows * width)
    dst = address(buf)
    cases = [  # frame_idx, plane, dst_ptr, dst_stride -> error
        (n, 0, dst, -1, IndexError, f"^Frame index out of bounds: {n}$"),
        (-1, 3, 0, width, IndexError, "^Frame index out of bounds: -1$"),
        (n, -1, 2**64 - 1, -5, IndexError, f"^Frame index out of bounds: {n}$"),
        (0, 3, dst, -1, IndexError, "^Invalid plane index$"),
        (0, -1, 0, width, IndexError, "^Invalid plane index$"),
        (0, 3, 2**64 - 1, width, IndexError, "^Invalid plane index$"),
        (0, 0, dst, -1, ValueError, "Invalid destination stride"),
        (0, 0, dst, -2**31, ValueError, "Invalid destination stride"),
        (0, 0, 0, -1, ValueError, "Invalid destination stride"),
        (0, 0, 0, width, ValueError, "Invalid destination pointer"),
    ]
    for frame_idx, plane, dst_ptr, dst_stride, error, message in cases:
        with pytest.raises(error, match=message):
            session.copy_plane_to_ptr(frame_idx, plane, dst_ptr, dst_stride)
        assert np.all(buf == CANARY), (frame_idx, plane, dst_ptr, dst_stride)
    # A null destination is fine when there is nothing to write.
    assert session.copy_plane_to_ptr(0, 0, 0, 0) is None

    with pytest.raises(IndexError, match=f"^Frame index out of bounds: {n}$"):
        session.get_plane_data(n, 3)
    with pytest.raises(IndexError, match="^Invalid plane index$"):
        session.get_plane_data(0, 3)


class IntLike:
    """A number with __int__ but no __index__: converted with int()."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


def copy_call(session, buf, argument=None, make=None):
    """copy_plane_to_ptr(3, 0, the buffer, the luma row width) with one argument made
    from its default by `make`."""
    call = {"frame_idx": 3, "plane": 0, "dst_ptr": address(buf), "dst_stride": plane_size(session, 0)[1]}
    if argument:
        call[argument] = make(call[argument])
    session.copy_plane_to_ptr(**call)


@pytest.mark.parametrize("argument, make", [
    pytest.param("frame_idx", np.int64, id="frame_idx-int64"),
    pytest.param("frame_idx", lambda v: True, id="frame_idx-True"),
    pytest.param("frame_idx", IntLike, id="frame_idx-__int__"),
    pytest.param("frame_idx", lambda v: Decimal("3.7"), id="frame_idx-Decimal-truncated"),
    pytest.param("plane", lambda v: np.int64(2), id="plane-int64"),
    pytest.param("plane", lambda v: True, id="plane-True"),
    pytest.param("dst_ptr", np.uint64, id="dst_ptr-uint64"),
    pytest.param("dst_stride", lambda v: np.int32(v // 2), id="dst_stride-int32"),
    pytest.param("dst_stride", lambda v: IntLike(v // 2), id="dst_stride-__int__"),
])
def test_copy_argument_conversions(session, argument, make):
    """An accepted argument acts as its int()."""
    rows, width = plane_size(session, 0)
    got, expected = canary(rows * width), canary(rows * width)
    copy_call(session, got, argument, make)
    copy_call(session, expected, argument, lambda v: int(make(v)))
    assert not np.all(got == CANARY) and np.array_equal(got, expected)


@pytest.mark.parametrize("argument, make", [
    pytest.param(argument, make, id=f"{argument}-{label}") for argument, make, label in [
        ("frame_idx", float, "float"), ("plane", float, "float"), ("dst_ptr", float, "float"),
        ("dst_stride", float, "float"), ("frame_idx", lambda v: 2**31, "2**31"),
        ("plane", lambda v: 2**31, "2**31"), ("plane", lambda v: -2**31 - 1, "-2**31-1"),
        ("dst_stride", lambda v: 2**31, "2**31"), ("dst_ptr", lambda v: -v, "negative"),
        ("dst_ptr", lambda v: 2**64, "2**64"), ("dst_ptr", str, "str"), ("plane", lambda v: None, "None"),
    ]
])
def test_copy_argument_refusals_write_nothing(session, argument, make):
    rows, width = plane_size(session, 0)
    buf = canary(rows * width)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        copy_call(session, buf, argument, make)
    assert np.all(buf == CANARY)


def test_get_plane_data_arguments(session):
    assert np.array_equal(session.get_plane_data(frame_idx=np.int64(3), plane=True), session.get_plane_data(3, 1))
    for frame_idx, plane in [(3.0, 0), (3, 0.0), (2**31, 0), (3, 2**31), (3, None)]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            session.get_plane_data(frame_idx, plane)


def test_without_numpy_only_the_array_methods_fail(clip):
    path = clip("closed_gop.mp4")
    script = textwrap.dedent("""
        import ctypes, hashlib, sys

        class NoNumPy:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)

        sys.meta_path.insert(0, NoNumPy())
        import morvane

        session = morvane.H264DecoderSession(sys.argv[1])
        print(session.get_chroma_qp_offset(5))
        buf = (ctypes.c_ubyte * (session.width * session.height))()
        session.copy_plane_to_ptr(5, 0, ctypes.addressof(buf), session.width)
        print(hashlib.sha256(bytes(buf)).hexdigest())
        for method in (session.get_qpmap, lambda i: session.get_plane_data(i, 0)):
            try:
                method(5)
            except ModuleNotFoundError as e:
                print(type(e).__name__, e.name.split(".")[0])
        print("numpy" in sys.modules)
    """)
    out = subprocess.run([sys.executable, "-c", script, str(path)], check=True, capture_output=True,
                         text=True).stdout.splitlines()

    session = morvane.H264DecoderSession(str(path))
    luma = np.ascontiguousarray(session.get_plane_data(5, 0)[:, :session.width])
    assert out == [str(session.get_chroma_qp_offset(5)), hashlib.sha256(luma.tobytes()).hexdigest(),
                   "ModuleNotFoundError numpy", "ModuleNotFoundError numpy", "False"]
