"""Decoded pictures against FFmpeg's command-line decoder run with the loop filter skipped."""

import numpy as np
import pytest

import morvane
from reference import decode_all, plane_shapes

# (clip, pixel format the decoder hands out, width, height)
CLIPS = [
    ("hd1080.mp4", "yuv420p", 1920, 1080),
    ("hd720.mp4", "yuv420p", 1280, 720),
    ("yuv420p10.mp4", "yuv420p10le", 320, 240),
    ("yuv422p.mp4", "yuv422p", 320, 240),
    ("yuv444p_odd.mp4", "yuv444p", 321, 241),
    # Monochrome H.264: FFmpeg's decoder hands it out as 4:2:0 with neutral chroma, and at an
    # odd size the chroma planes round up (161 x 121).
    ("gray_odd.mp4", "yuv420p", 321, 241),
]
IDS = [c[0] for c in CLIPS]


def visible_planes(session, frame_idx, shapes):
    """The picture's samples of every plane, without the row padding."""
    return [session.get_plane_data(frame_idx, p)[:, :cols] for p, (_, cols) in enumerate(shapes)]


@pytest.mark.parametrize("name, pix_fmt, width, height", CLIPS, ids=IDS)
def test_every_frame_equals_the_cli_decode_without_loop_filter(clip, name, pix_fmt, width, height):
    path = clip(name)
    session = morvane.H264DecoderSession(str(path))
    assert (session.pix_fmt, session.width, session.height) == (pix_fmt, width, height)
    shapes = plane_shapes(pix_fmt, width, height)
    expected = decode_all(path, pix_fmt, width, height)
    deblocked = decode_all(path, pix_fmt, width, height, deblock=True)
    assert session.num_frames == len(expected)

    wrong, undeblocked = [], 0
    for i in range(session.num_frames):
        got = visible_planes(session, i, shapes)
        wrong += [(i, p) for p in range(len(shapes)) if not np.array_equal(got[p], expected[i][p])]
        undeblocked += any(not np.array_equal(g, d) for g, d in zip(got, deblocked[i]))
    assert wrong == [], "(frame, plane) differing from the CLI's decode"
    # The streams are coded with deblocking on; frames equal to the deblocked decode
    # everywhere would mean the filter ran after all.
    assert undeblocked > 0


@pytest.mark.parametrize("name, pix_fmt, width, height", CLIPS, ids=IDS)
def test_plane_arrays_are_whole_padded_rows(clip, name, pix_fmt, width, height):
    session = morvane.H264DecoderSession(str(clip(name)))
    bps = 2 if pix_fmt.endswith("10le") else 1
    assert session.bytes_per_sample == bps
    shapes = plane_shapes(pix_fmt, width, height)
    for frame_idx in (0, session.num_frames - 1):
        for p, (rows, cols) in enumerate(shapes):
            a = session.get_plane_data(frame_idx, p)
            assert a.dtype == (np.uint16 if bps == 2 else np.uint8)
            assert a.ndim == 2 and a.shape[0] == rows and a.shape[1] >= cols
            # One row per picture row, the row stride counted in samples.
            assert a.strides == (a.shape[1] * bps, bps)
            assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
        for bad in (len(shapes), -1):
            with pytest.raises(IndexError, match="^Invalid plane index$"):
                session.get_plane_data(frame_idx, bad)
        assert session.get_qpmap(frame_idx).shape == (-(-height // 16), -(-width // 16))


def test_plane_arrays_are_copies(clip):
    session = morvane.H264DecoderSession(str(clip("yuv420p10.mp4")))
    first = session.get_plane_data(7, 1)
    kept = first.copy()
    first[:] = 0xFFFF
    assert np.array_equal(session.get_plane_data(7, 1), kept)
