"""Frames fetched in any order equal the sequential decode, byte for byte."""

import functools
import random

import numpy as np
import pytest

import morvane
from media import path as media_path
from reference import decode_all, plane_shapes

CLIPS = [
    "closed_gop.mp4", "closed_gop.mkv", "closed_gop.mov",
    "open_gop.mp4", "open_gop.mkv", "open_gop.mov",
    # Cut by stream copy; its edit list starts after the key frame.
    "open_gop_cut.mp4",
]
CACHE_CAPACITY = 64


def strided(n, stride=CACHE_CAPACITY + 6, starts=3):
    """0, 70, 140, ..., 1, 71, ..., 2, 72, ..., then the rest in order: each jump leaves
    more than the cache behind, and the rest finds its frames evicted."""
    jumps = [i for start in range(starts) for i in range(start, n, stride)]
    return jumps + sorted(set(range(n)) - set(jumps))


ORDERS = {
    "sequential": lambda n: list(range(n)),
    "backwards": lambda n: list(range(n - 1, -1, -1)),
    "random": lambda n: random.Random(20240917).sample(range(n), n),
    "strided": strided,
}


@functools.lru_cache(maxsize=None)
def sequential_qp(name):
    """QP map and chroma offsets of every frame from a fresh session read in order."""
    session = morvane.H264DecoderSession(str(media_path(name)))
    return [(session.get_qpmap(i), session.get_chroma_qp_offset(i)) for i in range(session.num_frames)]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("name", CLIPS)
def test_any_order_equals_the_sequential_decode(clip, name, order):
    path = clip(name)
    session = morvane.H264DecoderSession(str(path))
    n = session.num_frames
    shapes = plane_shapes(session.pix_fmt, session.width, session.height)
    pixels = decode_all(path, session.pix_fmt, session.width, session.height)
    assert len(pixels) == n
    qp = sequential_qp(name)
    assert len(qp) == n

    indices = ORDERS[order](n)
    assert sorted(indices) == list(range(n))
    wrong = []
    for i in indices:
        planes = [session.get_plane_data(i, p)[:, :cols] for p, (_, cols) in enumerate(shapes)]
        same = all(np.array_equal(a, b) for a, b in zip(planes, pixels[i]))
        same &= np.array_equal(session.get_qpmap(i), qp[i][0])
        same &= session.get_chroma_qp_offset(i) == qp[i][1]
        if not same:
            wrong.append(i)
    assert wrong == [], "frames that differ from the sequential decode"
