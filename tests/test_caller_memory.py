"""copy_plane_to_ptr writes into memory the caller owns: exactly row_bytes of each row at
dst_stride, and nothing at all when it refuses. The destinations sit between PROT_NONE
guard pages (guard_pages.py), with their last byte right against the trailing one, so a
write past the end faults where it happens; the samples are checked against the ffmpeg
CLI's own decode with the loop filter skipped.
"""

from __future__ import annotations

import pytest

import media
import morvane
from guard_pages import CANARY, GuardedBuffer
from reference import FORMATS, decode_all, plane_shapes

FRAME = 3

CLIPS = ["closed_gop.mp4", "yuv420p10.mp4", "yuv444p_odd.mp4", "gray_odd.mp4", "yuv444p_17x1.mp4"]


@pytest.fixture(scope="module")
def session():
    """session(name): one session per clip, open for this module's tests only."""
    sessions: dict[str, morvane.H264DecoderSession] = {}

    def get(name: str) -> morvane.H264DecoderSession:
        if name not in sessions:
            sessions[name] = morvane.H264DecoderSession(str(media.path(name)))
        return sessions[name]

    yield get
    sessions.clear()


def geometry(s: morvane.H264DecoderSession, plane: int) -> tuple[int, int, int]:
    """(rows, visible bytes of a row, the source's row stride in bytes) of a plane."""
    bps = FORMATS[s.pix_fmt][0]
    rows, samples = plane_shapes(s.pix_fmt, s.width, s.height)[plane]
    return rows, samples * bps, s.get_plane_data(FRAME, plane).shape[1] * bps


def visible_rows(s: morvane.H264DecoderSession, name: str, plane: int) -> list[bytes]:
    planes = decode_all(media.path(name), s.pix_fmt, s.width, s.height)[FRAME]
    return [row.tobytes() for row in planes[plane]]


STRIDES = {
    "tight": lambda width, linesize: width,
    "odd padding": lambda width, linesize: width + 13,
    "wider than the source": lambda width, linesize: linesize + 64,
    "narrower than a row": lambda width, linesize: width // 2 + 1,
    "largest": lambda width, linesize: 2**31 - 1,
}

# Every clip has three planes (the gray one is reported as yuv420p, limited range). A
# stride of 2 GiB needs that much memory per row after the first, so only with one row.
CASES = [(name, plane, stride) for name in CLIPS for plane in range(3) for stride in STRIDES
         if stride != "largest" or name == "yuv444p_17x1.mp4"]


@pytest.mark.parametrize("name, plane, stride", CASES)
def test_rows_land_at_the_stride_and_nothing_else_is_written(session, name, plane, stride):
    s = session(name)
    rows, width, linesize = geometry(s, plane)
    dst_stride = STRIDES[stride](width, linesize)
    row_bytes = min(width, dst_stride, linesize)
    expected = bytearray([CANARY]) * ((rows - 1) * dst_stride + row_bytes)
    for r, row in enumerate(visible_rows(s, name, plane)):
        expected[r * dst_stride:r * dst_stride + row_bytes] = row[:row_bytes]

    with GuardedBuffer(len(expected)) as dst:
        assert s.copy_plane_to_ptr(FRAME, plane, dst.address, dst_stride) is None
        assert dst.contents() == expected
        assert set(dst.before()) <= {CANARY}


@pytest.mark.parametrize("dst, dst_stride, message", [
    ("buffer", -1, "^Invalid destination stride: -1$"),
    ("buffer", "minus a row", "^Invalid destination stride: -320$"),
    ("buffer", -2**31, f"^Invalid destination stride: {-2**31}$"),
    ("null", "a row", "^Invalid destination pointer: 0$"),
    ("null", -1, "^Invalid destination stride: -1$"),
])
def test_refusals_write_nothing(session, dst, dst_stride, message):
    # The whole destination is read-only: a single byte written anywhere in it, or in the
    # guard pages around it, would fault instead of raising.
    s = session("closed_gop.mp4")
    rows, width, _ = geometry(s, 0)
    dst_stride = {"a row": width, "minus a row": -width}.get(dst_stride, dst_stride)
    with GuardedBuffer(rows * width) as buf:
        buf.make_read_only()
        address = {"buffer": buf.address, "null": 0}[dst]
        with pytest.raises(ValueError, match=message):
            s.copy_plane_to_ptr(FRAME, 0, address, dst_stride)


@pytest.mark.parametrize("dst", ["guard page", "null"])
def test_a_zero_stride_writes_nothing_and_is_no_error(session, dst):
    # row_bytes is 0, so there is nothing to write and nothing to refuse: the address is
    # never touched, be it the guard page itself or null.
    with GuardedBuffer(0) as buf:
        address = {"guard page": buf.address, "null": 0}[dst]
        assert session("closed_gop.mp4").copy_plane_to_ptr(FRAME, 0, address, 0) is None


@pytest.mark.parametrize("second, plane", [("closed_gop.h264", 0), ("small_444.h264", 1)],
                         ids=["picture size", "chroma format"])
def test_a_frame_larger_than_the_properties_say_fills_just_what_they_promise(tmp_path, second, plane):
    # 96 x 64 4:2:0 and then, from frame 25, a stream that no header in front announces:
    # 320 x 240, or 4:4:4 with chroma planes twice as high and wide. A caller can only size
    # the destination from the properties.
    path = tmp_path / "change.h264"
    path.write_bytes(media.path("small_gop.h264").read_bytes() + media.path(second).read_bytes())
    s = morvane.H264DecoderSession(str(path))
    rows, samples = plane_shapes(s.pix_fmt, s.width, s.height)[plane]
    frame = 30
    assert s.get_plane_data(frame, plane).shape[0] > rows
    expected = s.get_plane_data(frame, plane)[:rows, :samples].tobytes()

    with GuardedBuffer(rows * samples) as dst:
        s.copy_plane_to_ptr(frame, plane, dst.address, samples)
        assert dst.contents() == expected
