"""Exactness, as one table of clip x access order: however the frames are requested, frame
i is the i-th picture of FFmpeg's sequential decode. Its pixels are the ffmpeg CLI's, its
QP map and chroma QP offsets what a single-threaded sequential decode exports
(tests/qp_reference.c), and num_frames is the count of pictures the CLI decodes.

The clips are the catalogue's GOP and container clips and every file of the outside media
(tests/outside.py). Each case opens a session of its own, so the single indices are each a
fresh session's first request: the one that finds out what a seek leaves missing.

Every order reads from a path; the other kinds of source (a buffer, a file-like, HTTP from
a real nginx) read the same bytes through the same AVIOContext, so one order of each runs
over every clip: a fresh session's request just past the last key frame from a buffer, its
last frame from a file-like, the random order, which seeks everywhere, over HTTP, and a
fresh session's middle frame from a path opened with the index that another session saved
(whose key frames must be the scanning session's).

Batches: the random order's frames requested in one get_frames() call, decoded on 1, 2 and
4 decoders at once (workers), over every clip.

The loop filter's other modes run on a sample of the same table, each a third of the
orders of every clip, chosen in turn as under the sanitizers: loop_filter="apply" against
the CLI's normal decode; loop_filter="before" its filtered planes against the same, and its
planes against a one-thread sequential decode of its own, so that they are the same picture
in every order. QP maps and offsets are the sequential decode's in every mode.

HEVC: the catalogue's x265 clips through DecoderSession, every container (MP4 tagged hev1
and hvc1, Matroska, MOV, MPEG-TS, raw), open and closed GOPs, the raw stream cut at a CRA,
AQ, low-delay P, 10 bits and 16 x 16 minimum coding blocks, in order, backwards and at
random, at 1, 3 and 8 decoder threads, in "skip" and "apply", each against the CLI's
decode; and the other kinds of source and batches on several decoders as above. The CLI's
FFmpeg exports no HEVC QPs, so their reference is the session's own one-thread sequential
decode: the maps are the same in every order and at every thread count (test_qp.py holds
that one against what x265 says it coded).

The sessions decode with FFmpeg's choice of threads; MORVANE_EXACTNESS_THREADS=N runs the
whole table with N decoder threads instead (frame threads export each picture's QPs from
the thread that decodes it, so the table is worth running at 1, 4 and 16 after a change
to the FFmpeg patch).
"""

from __future__ import annotations

import dataclasses
import functools
import math
import os
import random
from types import SimpleNamespace

import numpy as np
import pytest

import morvane
import outside as outside_media
from reference import FORMATS, cli_digests, cli_libavcodec, plane_digest, sequential_pictures

CATALOGUE = [
    "closed_gop.mp4", "closed_gop.mkv", "closed_gop.mov", "closed_gop.ts", "closed_gop.m2ts",
    "closed_gop.flv", "closed_gop.avi", "closed_gop.h264",
    "open_gop.mp4", "open_gop.mkv", "open_gop.mov", "open_gop.ts", "open_gop.m2ts",
    "open_gop.flv", "open_gop.avi", "open_gop.h264",
    # Cut by stream copy; its edit list starts after the key frame.
    "open_gop_cut.mp4",
    "no_bframes.h264",
    # Parameter sets that change midway, not repeated at later key frames.
    "param_sets_change.h264",
    # Cropped with a left and top offset.
    "crop_offset.mp4",
]
# Streams whose timestamps do not identify the pictures, and packets the decoder refuses
# (tests/test_frame_index.py shows each property): every order at each thread count, since
# frame threads hold several packets when one is refused.
FRAME_MODEL = ["pts_zero.mkv", "clocks_restart.ts", "truncated_last.mp4", "overrun_nal.mp4",
               # A capture that starts at an I picture that is no access point.
               "starts_at_intra.h264"]
# Of these, which pictures come out differs between FFmpeg versions: the reference is the
# CLI, so they are checked where the CLI runs the module's FFmpeg (make test-system-ffmpeg).
FRAME_MODEL_BY_VERSION = ["starts_at_intra_b.h264"]
FRAME_MODEL_THREADS = [1, 2, 3, 0]
HEVC_CATALOGUE = [
    "hevc_closed_gop.mp4", "hevc_closed_gop_hvc1.mp4", "hevc_closed_gop.mkv", "hevc_closed_gop.mov",
    "hevc_closed_gop.ts", "hevc_closed_gop.hevc",
    "hevc_open_gop.mp4", "hevc_open_gop.mkv", "hevc_open_gop.mov", "hevc_open_gop.ts", "hevc_open_gop.hevc",
    # From a CRA on: its RASL pictures are no pictures of the stream.
    "hevc_open_gop_cut.hevc",
    "hevc_aq.mp4", "hevc_low_delay.mp4", "hevc_10bit.mkv", "hevc_min_cu16.mp4",
]
# A distribution's FFmpeg exports no HEVC QPs, and DecoderSession refuses HEVC on it
# (test_decoder_session.py checks that refusal).
needs_hevc_qp = pytest.mark.skipif(not morvane.build_info()["hevc_qp"],
                                   reason="HEVC QP maps need the project's FFmpeg")
HEVC_ORDERS = ["sequential", "backwards", "random"]
HEVC_THREADS = [1, 3, 8]
CLIP_NAMES = CATALOGUE + outside_media.names()
CLIPS = [pytest.param("catalogue" if name in CATALOGUE else "outside", name, id=name) for name in CLIP_NAMES]
HEVC_CLIPS = [pytest.param("catalogue", name, id=name) for name in HEVC_CATALOGUE]

CACHE_CAPACITY = 64


def sampled(pictures) -> int:
    """How many frames the random and strided orders request: all of a short file, up to
    150 of a longer one, and fewer of larger pictures, where each seek decodes megapixels
    (under the sanitizers, 20 times slower). Sequential and backwards requests take every
    frame of every file."""
    area = pictures[0].width * pictures[0].height
    return min(len(pictures), max(30, 150 * 640 * 480 // max(area, 640 * 480)))


def strided(pictures):
    """0, 70, 140, ..., 1, 71, ..., 2, 72, ..., then the rest in order (sampled on a long
    file): each jump leaves more than the cache behind, and the rest finds its frames
    evicted."""
    n = len(pictures)
    jumps = [i for start in range(3) for i in range(start, n, CACHE_CAPACITY + 6)]
    rest = sorted(set(range(n)) - set(jumps))
    return jumps + rest[::max(1, math.ceil(len(rest) / max(1, sampled(pictures) - len(jumps))))]


def after_key(pictures):
    """The picture after the last key or intra picture past the first, in display order:
    a request late in the file, just past where a seek lands."""
    keys = [i for i, p in enumerate(pictures) if i > 0 and (p.key or p.pict_type == "I")]
    return [min(keys[-1] + 1, len(pictures) - 1) if keys else len(pictures) // 2]


ORDERS = {
    "sequential": lambda pictures: list(range(len(pictures))),
    "backwards": lambda pictures: list(range(len(pictures) - 1, -1, -1)),
    "random": lambda pictures: random.Random(20240917).sample(range(len(pictures)), sampled(pictures)),
    "strided": strided,
    # A fresh session's only request.
    "first": lambda pictures: [0],
    "middle": lambda pictures: [len(pictures) // 2],
    "last": lambda pictures: [len(pictures) - 1],
    "after_key": after_key,
    # Requests decode on without the pictures no other picture references that the cache
    # would not keep: with a cache of 2 those are nearly all of them on the way. Each
    # request decodes from its key frame, so 20 of them.
    "random_cache2": lambda pictures: random.Random(20240917).sample(range(len(pictures)), min(len(pictures), 20)),
}
SESSION_OPTIONS = {"random_cache2": {"cache_frames": 2}}
THREADS = {"threads": int(os.environ["MORVANE_EXACTNESS_THREADS"])} if os.environ.get("MORVANE_EXACTNESS_THREADS") else {}

SOURCE_ORDERS = {"buffer": "after_key", "file-like": "last", "http": "random", "indexed": "middle",
                 "http-indexed": "strided"}
CASES = [pytest.param(order, "path", id=order) for order in ORDERS] + \
        [pytest.param(order, kind, id=f"{order}-{kind}") for kind, order in SOURCE_ORDERS.items()]


@pytest.fixture
def open_source(request):
    """open_source(path, kind) -> what the session is given: the path, a memoryview of its
    bytes, the open file, or its URL on nginx. Files opened are closed after the test."""
    files = []

    def make(path, kind):
        if kind == "path":
            return str(path)
        if kind == "buffer":
            return memoryview(path.read_bytes())
        if kind == "file-like":
            files.append(open(path, "rb"))
            return files[-1]
        if kind == "indexed":
            return str(path)
        return request.getfixturevalue("http").serve(path, f"{abs(hash(str(path)))}-{path.name}")

    yield make
    for f in files:
        f.close()


# Under the sanitizers (scripts/sanitize.sh preloads ASan), where decoding is about 20
# times slower, each clip runs a third of the orders, chosen in turn from one clip to the
# next: every order still runs on a third of the clips, and every clip in three orders, one
# of them with many seeks. MORVANE_EXACTNESS_SAMPLE=1 asks for the same sample elsewhere:
# CI's wheel run, whose decoding is the same C++ over the same FFmpeg as the plain run's.
SAMPLED = "libasan" in os.environ.get("LD_PRELOAD", "") or os.environ.get("MORVANE_EXACTNESS_SAMPLE") == "1"


def in_sample(name: str, order: str) -> bool:
    return (CLIP_NAMES.index(name) + list(ORDERS).index(order)) % 3 == 0


def differences(session, i, picture, digests, frame=None) -> list[str]:
    """What frame i of the session (or `frame`, the session's Frame i) gets wrong against
    the reference picture."""
    if frame is not None:
        planes, qp, chroma = frame.planes, frame.qp, frame.chroma_qp_offset
    else:
        try:
            planes = [session.get_plane_data(i, p) for p in range(len(digests))]
            qp, chroma = session.get_qpmap(i), session.get_chroma_qp_offset(i)
        except RuntimeError as e:
            return [f"raises {e}"]
    wrong = [f"plane {p}" for p, (plane, ((rows, cols), digest)) in enumerate(zip(planes, digests))
             if plane[:rows, :cols].shape != (rows, cols) or plane_digest(plane[:rows, :cols]) != digest]
    # A picture of another size than the stream's (a size change midway) has the map of its
    # own macroblock grid, as its planes are its own size.
    grid = (session.mb_rows, session.mb_cols) if (picture.width, picture.height) == (session.width, session.height) \
        else ((picture.height + 15) // 16, (picture.width + 15) // 16)
    if not np.array_equal(qp, picture.qp_map(*grid)):
        wrong.append(f"QP map {qp.shape}" if qp.shape != grid else "QP map")
    if chroma != picture.chroma_qp_offset:
        wrong.append(f"chroma offsets {chroma} != {picture.chroma_qp_offset}")
    return wrong


def summary(wrong: dict[int, list[str]], requested: int) -> str:
    shown = "; ".join(f"{i}: {', '.join(what)}" for i, what in list(wrong.items())[:8])
    return f"{len(wrong)} of {requested} frames requested differ ({shown}{'; ...' if len(wrong) > 8 else ''})"


@pytest.mark.parametrize("order, kind", CASES)
@pytest.mark.parametrize("source, name", CLIPS)
def test_every_order_gives_the_sequential_decode(clip, outside, open_source, source, name, order, kind):
    if SAMPLED and not in_sample(name, order):
        pytest.skip("a sample: a third of the orders of each clip")
    if kind == "http-indexed" and CLIP_NAMES.index(name) % 3:
        pytest.skip("a sample: a URL with its index, every third clip")
    check_every_order(clip(name) if source == "catalogue" else outside(name), order, THREADS, open_source, kind)


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("threads", FRAME_MODEL_THREADS, ids=lambda t: f"threads{t}")
@pytest.mark.parametrize("name", FRAME_MODEL + FRAME_MODEL_BY_VERSION)
def test_frames_are_pictures_at_every_thread_count(clip, name, threads, order):
    names = FRAME_MODEL + FRAME_MODEL_BY_VERSION
    if SAMPLED and (names.index(name) + FRAME_MODEL_THREADS.index(threads) + list(ORDERS).index(order)) % 3:
        pytest.skip("a sample: a third of the orders of each clip")
    if name in FRAME_MODEL_BY_VERSION and cli_libavcodec() != morvane.build_info()["libavcodec"]:
        pytest.skip("FFmpeg versions put out different pictures of it; the CLI runs another FFmpeg")
    check_every_order(clip(name), order, {"threads": threads})


@pytest.mark.parametrize("mode", ["skip", "apply"])
@pytest.mark.parametrize("threads", HEVC_THREADS, ids=lambda t: f"threads{t}")
@pytest.mark.parametrize("order", HEVC_ORDERS)
@pytest.mark.parametrize("name", HEVC_CATALOGUE)
def test_hevc_every_order_gives_the_cli_decode_at_each_thread_count(clip, name, order, threads, mode):
    if SAMPLED and (HEVC_CATALOGUE.index(name) + HEVC_ORDERS.index(order) + HEVC_THREADS.index(threads)) % 3:
        pytest.skip("a sample: a third of the orders of each clip")
    check_every_order(clip(name), order, {"threads": threads}, loop_filter=mode)


@pytest.mark.parametrize("order, kind", [c for c in CASES if c.values[1] != "path"])
@pytest.mark.parametrize("name", HEVC_CATALOGUE)
def test_hevc_every_kind_of_source_gives_the_cli_decode(clip, open_source, name, order, kind):
    check_every_order(clip(name), order, THREADS, open_source, kind)


@pytest.mark.parametrize("workers", [1, 2, 4], ids=lambda w: f"workers{w}")
@pytest.mark.parametrize("source, name", CLIPS + HEVC_CLIPS)
def test_a_batch_on_several_decoders_gives_the_sequential_decode(clip, outside, source, name, workers):
    if name in HEVC_CATALOGUE:
        check_every_order(clip(name), "random", THREADS, workers=workers)
        return
    if SAMPLED and (CLIP_NAMES.index(name) + workers) % 3:
        pytest.skip("a sample: a third of the clips at each worker count")
    check_every_order(clip(name) if source == "catalogue" else outside(name), "random", THREADS, workers=workers)


MODES = {"apply": 1, "before": 2}  # each mode's turn in the sample


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("order, kind", CASES)
@pytest.mark.parametrize("source, name", CLIPS)
def test_every_order_gives_the_normal_decode_in_each_mode(clip, outside, open_source, source, name, order, kind, mode):
    # A third of each clip's orders per mode; under the sanitizers a ninth.
    turn = CLIP_NAMES.index(name) + [*ORDERS, *SOURCE_ORDERS].index(order if kind == "path" else kind) + MODES[mode]
    if turn % 3 or (SAMPLED and turn % 9):
        pytest.skip("a sample: a third of the orders of each clip in each mode")
    if mode == "before" and not morvane.build_info()["loop_filter_before"]:
        pytest.skip(f"loop_filter='before' needs the project's FFmpeg; this module runs on {morvane.build_info()['ffmpeg']}")
    check_every_order(clip(name) if source == "catalogue" else outside(name), order, THREADS, open_source, kind,
                      loop_filter=mode)


@functools.lru_cache(maxsize=4)
def before_digests(path):
    """Each frame's plane digests of loop_filter="before" in a one-thread sequential decode."""
    session = morvane.H264DecoderSession(str(path), threads=1, loop_filter="before")
    return [[plane_digest(p) for p in frame.planes] for frame in session]


def mode_differences(session, i, picture, digests, loop_filter, path):
    """differences() in a loop_filter mode: in "before" the filtered planes stand where the
    planes stand in the others, and the planes are the sequential "before" decode's."""
    try:
        frame = session[i]
    except RuntimeError as e:
        return [f"raises {e}"]
    if loop_filter != "before":
        return differences(session, i, picture, digests, frame)
    filtered = SimpleNamespace(planes=frame.filtered_planes, qp=frame.qp, chroma_qp_offset=frame.chroma_qp_offset)
    wrong = [f"filtered {what}" for what in differences(session, i, picture, digests, filtered)]
    own = before_digests(path)[i]
    return wrong + [f"plane {p} before the filter" for p, plane in enumerate(frame.planes) if plane_digest(plane) != own[p]]


def is_hevc(path) -> bool:
    if path.name in HEVC_CATALOGUE and not morvane.build_info()["hevc_qp"]:
        pytest.skip("HEVC QP maps need the project's FFmpeg")
    return path.name in HEVC_CATALOGUE


@functools.lru_cache(maxsize=None)
def hevc_pictures(path):
    """The CLI's pictures of an HEVC clip with the QP maps and offsets of the session's own
    one-thread sequential decode, over the whole coded picture (the clips have no cropping
    offset)."""
    session = morvane.DecoderSession(str(path), threads=1)
    pictures = sequential_pictures(path)
    assert session.num_frames == len(pictures)
    assert all(p.crop_left == p.crop_top == 0 for p in pictures)
    return tuple(dataclasses.replace(p, qp=f.qp, chroma_qp_offset=f.chroma_qp_offset)
                 for p, f in zip(pictures, session))


def check_every_order(path, order, options, open_source=None, kind="path", workers=None, loop_filter="skip"):
    given = open_source(path, kind) if open_source else str(path)
    # H.264 clips through the specified class, HEVC ones through the codec-neutral one.
    session_class = morvane.DecoderSession if is_hevc(path) else morvane.H264DecoderSession
    pictures = hevc_pictures(path) if is_hevc(path) else sequential_pictures(path)
    if not pictures:
        # Nothing FFmpeg decodes from it: a session on it would have no frame to give.
        with pytest.raises(RuntimeError, match="."):
            session_class(given)
        return
    options = {**options, **SESSION_OPTIONS.get(order, {})}
    if loop_filter != "skip":
        options = {**options, "loop_filter": loop_filter}
    if kind in ("indexed", "http-indexed"):
        # The index is no property of the mode: one saved by a session of the default opens this one.
        scanned = session_class(str(path))
        options = {**options, "index": scanned.index}
    session = session_class(given, **options)
    if kind in ("indexed", "http-indexed"):
        assert (session.key_frames, session.time_base) == (scanned.key_frames, scanned.time_base)
    first = pictures[0]
    assert (session.pix_fmt, session.width, session.height) == (first.pix_fmt, first.width, first.height)
    assert session.pix_fmt in FORMATS, "a pixel format the references cannot decode to"
    digests = cli_digests(path, session.pix_fmt, session.width, session.height, deblock=loop_filter != "skip")
    decoded = len(digests)
    assert session.num_frames == decoded, "num_frames is not the count of pictures the CLI decodes"

    indices = ORDERS[order](pictures)
    if loop_filter != "skip":
        wrong = {i: what for i in indices if (what := mode_differences(session, i, pictures[i], digests[i], loop_filter, path))}
    elif workers is None:
        wrong = {i: what for i in indices if (what := differences(session, i, pictures[i], digests[i]))}
    else:
        frames = session.get_frames(indices, workers=workers)
        assert [f.index for f in frames] == indices
        wrong = {i: what for i, f in zip(indices, frames) if (what := differences(session, i, pictures[i], digests[i], f))}
    assert not wrong, summary(wrong, len(indices))
