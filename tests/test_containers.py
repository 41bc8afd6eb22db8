"""Every container FFmpeg can seek in gives exact random access: the frame index counts the
frames FFmpeg's decoder outputs, and any order of requests returns the sequential decode."""

import random

import numpy as np
import pytest

import morvane
from reference import decode_all, ffprobe_frame_count, plane_shapes

CLIPS = [
    "closed_gop.ts", "open_gop.ts", "closed_gop.m2ts", "open_gop.m2ts",
    "closed_gop.flv", "open_gop.flv", "closed_gop.avi", "open_gop.avi",
    "closed_gop.h264", "open_gop.h264", "no_bframes.h264",
    "open_gop_cut.mp4",
]


@pytest.mark.parametrize("name", CLIPS)
def test_random_access_is_exact(clip, name):
    path = clip(name)
    first = morvane.H264DecoderSession(str(path))
    n = first.num_frames
    assert n == ffprobe_frame_count(path)
    shapes = plane_shapes(first.pix_fmt, first.width, first.height)
    pixels = decode_all(path, first.pix_fmt, first.width, first.height)
    assert len(pixels) == n
    qp = [first.get_qpmap(i) for i in range(n)]  # read in order

    orders = {"backwards": range(n - 1, -1, -1), "random": random.Random(7).sample(range(n), n)}
    for order, indices in orders.items():
        session = morvane.H264DecoderSession(str(path))
        wrong = [i for i in indices
                 if not np.array_equal(session.get_qpmap(i), qp[i])
                 or not all(np.array_equal(session.get_plane_data(i, p)[:, :cols], pixels[i][p])
                            for p, (_, cols) in enumerate(shapes))]
        assert wrong == [], f"{order}: frames that differ from the sequential decode"
    # The in-order pass above compared pixels too.
    for i in range(n):
        for p, (_, cols) in enumerate(shapes):
            assert np.array_equal(first.get_plane_data(i, p)[:, :cols], pixels[i][p]), (i, p)
