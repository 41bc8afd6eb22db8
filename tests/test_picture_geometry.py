"""What a picture's planes and QP map cover: a cropping window that starts off the coded
picture's top-left corner, a stream that changes its size midway, and a display rotation
the container asks for. References: the ffmpeg CLI's decode (coded orientation, exact
cropping window), ffprobe's picture sizes and the slice QPs of FFmpeg's header tracer."""

import json
import subprocess

import numpy as np
import pytest

import morvane
from guard_pages import CANARY, GuardedBuffer
from reference import decode_all, decode_at_own_sizes, frame_sizes, slice_qps


def mb_grid(width, height):
    return -(-height // 16), -(-width // 16)


def visible(session, frame_idx, expected):
    """The frame's planes cut to the widths of the expected ones."""
    return [session.get_plane_data(frame_idx, p)[:, :e.shape[1]] for p, e in enumerate(expected)]


def differing(session, expected, indices=None):
    """(frame, plane) pairs where the session's samples are not the expected ones, the
    frames read in the order of `indices` (default: all, in order)."""
    return [(i, p) for i in (range(session.num_frames) if indices is None else indices)
            for p, (got, want) in enumerate(zip(visible(session, i, expected[i]), expected[i]))
            if got.shape != want.shape or not np.array_equal(got, want)]


# --- Cropping off the top-left corner -----------------------------------------------------

# (stream, where it is, width and height of the window)
CROPPED = [
    ("crop_offset.mp4", "catalogue", 284, 208),
    # A conformance stream: 352 x 288 coded, 26 samples off left and right, 60 off top and bottom.
    ("jvt_baseline/CVFC1_Sony_C.jsv", "outside", 300, 168),
]


@pytest.fixture
def stream(clip, outside):
    return lambda name, where: clip(name) if where == "catalogue" else outside(name)


@pytest.mark.parametrize("name, where, width, height", CROPPED, ids=[c[0] for c in CROPPED])
def test_planes_are_exactly_the_cropping_window(stream, name, where, width, height):
    path = stream(name, where)
    session = morvane.H264DecoderSession(str(path))
    assert (session.width, session.height) == (width, height)
    assert (session.mb_rows, session.mb_cols) == mb_grid(width, height)
    expected = decode_all(path, "yuv420p", width, height)
    assert session.num_frames == len(expected)
    assert differing(session, expected) == []
    for i in range(session.num_frames):
        assert session.get_qpmap(i).shape == (session.mb_rows, session.mb_cols), f"frame {i}"


def test_qp_map_starts_at_the_macroblock_of_the_windows_first_sample(clip):
    # The same coded pictures without and with the window: the window's map is the coded
    # map from the macroblock holding sample (26, 20) on, as many cells as the properties
    # give. That drops the coded column and row that only the window's last samples reach.
    coded = morvane.H264DecoderSession(str(clip("closed_gop.mp4")))
    cropped = morvane.H264DecoderSession(str(clip("crop_offset.mp4")))
    rows, cols = cropped.mb_rows, cropped.mb_cols
    assert (rows, cols) == (13, 18)
    varied = 0
    for i in range(cropped.num_frames):
        whole = coded.get_qpmap(i)
        assert np.array_equal(cropped.get_qpmap(i), whole[20 // 16:20 // 16 + rows, 26 // 16:26 // 16 + cols])
        varied += len(np.unique(whole)) > 1
    # Adaptive quantisation varies the QP across each picture, so a shifted map would show.
    assert varied == cropped.num_frames


def test_qp_map_of_a_cropped_conformance_stream_has_every_cell(outside):
    path = outside("jvt_baseline/CVFC1_Sony_C.jsv")
    session = morvane.H264DecoderSession(str(path))
    qps = set(slice_qps(path))
    for i in range(session.num_frames):
        assert set(np.unique(session.get_qpmap(i))) <= qps, f"frame {i}"


# --- A size change midway -----------------------------------------------------------------

# (stream, where it is, the size of its pictures by display index). The conformance stream
# switches to 640 x 480 for two pictures at an IDR with a new SPS; it is damaged as well
# (slices are missing), and its concealed samples depend on the decoder's threading, so its
# pixels are left to the exactness of the whole stream. The joined stream is clean.
RESIZED = [
    ("size_change.h264", "catalogue",
     [(320, 240)] * 8 + [(480, 360)] * 8 + [(160, 120)] * 8 + [(320, 240)] * 8),
    ("openh264/Error_I_P.264", "outside", [(352, 288)] * 2 + [(640, 480)] * 2 + [(352, 288)] * 2),
]


@pytest.mark.parametrize("name, where, sizes", RESIZED, ids=[c[0] for c in RESIZED])
def test_properties_are_the_stream_as_opened_and_each_frame_its_own_size(stream, name, where, sizes):
    path = stream(name, where)
    assert frame_sizes(path) == sizes
    session = morvane.H264DecoderSession(str(path))
    width, height = sizes[0]
    assert (session.width, session.height) == (width, height)
    assert (session.mb_rows, session.mb_cols) == mb_grid(width, height)
    assert session.num_frames == len(sizes)
    for i, (width, height) in enumerate(sizes):
        planes = [session.get_plane_data(i, p) for p in range(3)]
        assert [a.shape[0] for a in planes] == [height, height // 2, height // 2], f"frame {i}"
        assert planes[0].shape[1] >= width and planes[1].shape[1] >= width // 2
        assert session.get_qpmap(i).shape == mb_grid(width, height), f"frame {i}"


@pytest.mark.parametrize("order", ["in order", "backwards"])
def test_frames_of_each_size_equal_the_cli_decode_at_that_size(clip, order):
    path = clip("size_change.h264")
    expected = decode_at_own_sizes(path, "yuv420p")
    session = morvane.H264DecoderSession(str(path))
    assert session.num_frames == len(expected)
    indices = range(session.num_frames) if order == "in order" else reversed(range(session.num_frames))
    assert differing(session, expected, indices) == []


@pytest.mark.parametrize("name, where, frame_idx, size", [
    ("size_change.h264", "catalogue", 0, (320, 240)),
    ("size_change.h264", "catalogue", 8, (480, 360)),
    ("size_change.h264", "catalogue", 16, (160, 120)),
    ("openh264/Error_I_P.264", "outside", 2, (640, 480)),
], ids=["stream's size", "larger", "smaller", "larger, conformance stream"])
@pytest.mark.parametrize("plane", [0, 1])
def test_copy_writes_the_overlap_with_the_properties(stream, name, where, frame_idx, size, plane):
    # A destination sized from the properties, its last byte against a guard page: a frame
    # of another size gives the top-left overlap of its picture and the destination's size,
    # and nothing else.
    session = morvane.H264DecoderSession(str(stream(name, where)))
    sub = int(plane > 0)
    rows, cols = session.height >> sub, session.width >> sub
    overlap = session.get_plane_data(frame_idx, plane)[:rows, :min(cols, size[0] >> sub)]
    want = bytearray([CANARY]) * (rows * cols)
    for r, row in enumerate(overlap):
        want[r * cols:r * cols + len(row)] = row.tobytes()
    with GuardedBuffer(rows * cols) as dst:
        session.copy_plane_to_ptr(frame_idx, plane, dst.address, cols)
        assert dst.contents() == bytes(want)
        assert set(dst.before()) <= {CANARY}


# --- Display rotation ---------------------------------------------------------------------

def test_pictures_keep_the_coded_orientation(outside):
    path = outside("exoplayer/video_1.mp4")
    probed = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=width,height:stream_side_data=rotation", "-of", "json", str(path)],
        check=True, capture_output=True, text=True).stdout)["streams"][0]
    angle = probed["side_data_list"][0]["rotation"]
    assert angle == 90
    session = morvane.H264DecoderSession(str(path))
    # The coded 352 x 288, not the 288 x 352 that a player shows.
    assert (session.width, session.height) == (probed["width"], probed["height"]) == (352, 288)
    expected = decode_all(path, "yuv420p", 352, 288)
    assert session.num_frames == len(expected)
    assert differing(session, expected) == []
    # What the README tells users to do to see it as a player does: the CLI's own rotation.
    shown = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-skip_loop_filter", "all", "-i", str(path),
                            "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"],
                           check=True, capture_output=True).stdout
    luma = session.get_plane_data(0, 0)[:, :352]
    assert np.rot90(luma, angle // 90).tobytes() == shown[:352 * 288]
