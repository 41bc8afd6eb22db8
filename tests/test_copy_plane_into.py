"""copy_plane_into: what it writes into arrays of every layout it accepts, between guard
pages, and the destinations it refuses before writing a byte."""

from __future__ import annotations

import ctypes

import numpy as np
import pytest

import morvane
from guard_pages import CANARY, GuardedBuffer

FRAME = 37


class Interface:
    """An array known only by its __array_interface__, as torch and other libraries hand
    their memory out."""

    def __init__(self, address, shape, typestr, strides=None, read_only=False):
        self.__array_interface__ = {"version": 3, "data": (address, read_only), "shape": shape,
                                    "typestr": typestr, "strides": strides}


def guarded_array(buf, dtype, shape, strides=None):
    memory = (ctypes.c_uint8 * max(buf.size, 1)).from_address(buf.address)
    return np.ndarray(shape, dtype, buffer=memory, strides=strides)


def extent(shape, strides, itemsize):
    """Bytes from the first element to the end of the last."""
    return sum((n - 1) * s for n, s in zip(shape, strides)) + itemsize


@pytest.fixture(scope="module")
def sessions(clip):
    return {name: morvane.H264DecoderSession(clip(name)) for name in
            ("closed_gop.mp4", "yuv420p10.mp4", "yuv444p_odd.mp4")}


CASES = [(name, plane) for name in ("closed_gop.mp4", "yuv420p10.mp4", "yuv444p_odd.mp4") for plane in (0, 2)]


@pytest.mark.parametrize("name, plane", CASES)
@pytest.mark.parametrize("kind", ["numpy", "interface"])
def test_exactly_sized_destination_against_the_guard_page(sessions, name, plane, kind):
    s = sessions[name]
    expected = s.get_plane(FRAME, plane)
    with GuardedBuffer(expected.nbytes) as buf:
        if kind == "numpy":
            out = guarded_array(buf, expected.dtype, expected.shape)
        else:
            out = Interface(buf.address, expected.shape, expected.dtype.str)
        assert s.copy_plane_into(FRAME, plane, out) is None
        assert buf.contents() == expected.tobytes()
        assert set(buf.before()) <= {CANARY}


@pytest.mark.parametrize("name, plane", CASES)
def test_larger_padded_destination_gets_the_plane_in_its_top_left_corner(sessions, name, plane):
    s = sessions[name]
    expected = s.get_plane(FRAME, plane)
    rows, width = expected.shape
    item = expected.itemsize
    shape, strides = (rows + 3, width + 5), ((width + 11) * item, item)
    with GuardedBuffer(extent(shape, strides, item)) as buf:
        out = guarded_array(buf, expected.dtype, shape, strides)
        before = out.copy()
        s.copy_plane_into(FRAME, plane, out)
        assert np.array_equal(out[:rows, :width], expected)
        untouched = np.ones(shape, bool)
        untouched[:rows, :width] = False
        assert np.array_equal(out[untouched], before[untouched])
        # Row padding beyond the array's own columns too.
        padded = np.frombuffer(buf.contents(), np.uint8).copy()
        padded.resize(shape[0] * strides[0])
        gaps = padded.reshape(shape[0], strides[0])[:-1, shape[1] * item:]
        assert set(gaps.ravel()) <= {CANARY}


def refusals():
    """(name, plane, make(buf) -> destination, needed bytes, exception, message)."""
    u8 = (240, 320)
    wide = (240, 640)
    return [
        ("yuv420p10.mp4", 0, lambda b: guarded_array(b, np.uint8, u8), 240 * 320, TypeError,
         r"^Destination dtype uint8 does not hold plane 0's samples: uint16 needed$"),
        ("closed_gop.mp4", 0, lambda b: guarded_array(b, np.uint16, u8), 2 * 240 * 320, TypeError,
         r"^Destination dtype uint16 does not hold plane 0's samples: uint8 needed$"),
        ("closed_gop.mp4", 1, lambda b: guarded_array(b, np.int8, (120, 160)), 120 * 160, TypeError,
         r"^Destination dtype int8 does not hold"),
        ("closed_gop.mp4", 0, lambda b: guarded_array(b, np.float32, u8), 4 * 240 * 320, TypeError,
         r"^Destination dtype float32 does not hold"),
        ("yuv420p10.mp4", 0, lambda b: guarded_array(b, ">u2", u8), 2 * 240 * 320, TypeError,
         r"^Destination dtype big-endian uint16 does not hold"),
        ("closed_gop.mp4", 0, lambda b: guarded_array(b, np.uint8, (239, 320)), 239 * 320, ValueError,
         r"^Destination shape \(239, 320\) is smaller than plane 0's \(240, 320\)$"),
        ("closed_gop.mp4", 0, lambda b: guarded_array(b, np.uint8, (240, 319)), 240 * 319, ValueError,
         r"^Destination shape \(240, 319\) is smaller"),
        ("closed_gop.mp4", 0, lambda b: guarded_array(b, np.uint8, (240 * 320,)), 240 * 320, ValueError,
         r"^Destination has shape \(76800,\): a 2-D array of at least \(240, 320\) needed$"),
        ("closed_gop.mp4", 0, lambda b: guarded_array(b, np.uint8, (1, 240, 320)), 240 * 320, ValueError,
         r"^Destination has shape \(1, 240, 320\)"),
        ("closed_gop.mp4", 0, lambda b: guarded_array(b, np.uint8, wide)[:, ::2], 240 * 640, ValueError,
         r"^Cannot write into a destination with strides \(640, 2\) bytes"),
        ("closed_gop.mp4", 0, lambda b: guarded_array(b, np.uint8, u8)[::-1], 240 * 320, ValueError,
         r"^Cannot write into a destination with strides \(-320, 1\) bytes"),
        # A transposed (Fortran-ordered) array: columns are contiguous, rows are not.
        ("closed_gop.mp4", 0, lambda b: guarded_array(b, np.uint8, (320, 240)).T, 240 * 320, ValueError,
         r"strides \(1, 240\)"),
        # torch's stride() counts elements: 320 for a row of 320 uint16 samples, 640 bytes.
        ("yuv420p10.mp4", 0, lambda b: Interface(b.address, u8, "<u2", strides=(320, 1)), 2 * 240 * 320,
         ValueError, r"^Cannot write into a destination with strides \(320, 1\) bytes"),
        ("closed_gop.mp4", 0, lambda b: read_only(guarded_array(b, np.uint8, u8)), 240 * 320, ValueError,
         r"^Destination is read-only$"),
        ("closed_gop.mp4", 0, lambda b: Interface(b.address, u8, "|u1", read_only=True), 240 * 320, ValueError,
         r"^Destination is read-only$"),
        ("closed_gop.mp4", 0, lambda b: bytes(240 * 320), 0, ValueError, r"^Destination is read-only$"),
        ("closed_gop.mp4", 0, lambda b: [[0] * 320] * 240, 0, TypeError,
         r"^Cannot write into list: it exposes neither the buffer protocol nor __array_interface__$"),
    ]


def read_only(array):
    array.flags.writeable = False
    return array


@pytest.mark.parametrize("name, plane, make, nbytes, error, message", refusals())
def test_refusals_write_nothing(sessions, name, plane, make, nbytes, error, message):
    with GuardedBuffer(nbytes) as buf:
        out = make(buf)
        # From here any write into the destination's pages stops the process.
        buf.make_read_only()
        with pytest.raises(error, match=message):
            sessions[name].copy_plane_into(FRAME, plane, out)
        assert set(buf.contents()) <= {CANARY}


def test_a_torch_cpu_tensor_is_written_through_its_numpy_view(sessions):
    torch = pytest.importorskip("torch")
    s = sessions["yuv420p10.mp4"]
    tensor = torch.zeros((240, 320), dtype=torch.uint16)
    s.copy_plane_into(FRAME, 0, tensor.numpy())
    assert np.array_equal(tensor.numpy(), s.get_plane(FRAME, 0))
