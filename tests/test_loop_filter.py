"""The loop_filter modes: "skip" (the default, pictures without the deblocking filter),
"apply" (the stream's normal decode) and "before" (from a normal decode, each picture as the
filter receives it, with the filtered one beside it).

The oracles are the stream's own: a stream encoded with the filter off decodes to the same
pictures in every mode; an intra picture (the first IDR picture) references nothing, so the
picture before its filter is the "skip" picture; slices whose filter is off are left as they
are by it; the filtered picture is the CLI's normal decode (tests/test_exactness.py runs
those on the whole table). QP maps and chroma offsets are the bitstream's in every mode.
"""

from __future__ import annotations

import csv
import functools
import pickle
import random
import re
import subprocess

import numpy as np
import pytest

import morvane
import outside as outside_media
from reference import plane_digest, reference_env

MODES = ["skip", "apply", "before"]


@functools.lru_cache(maxsize=1)
def before_supported() -> bool:
    """Whether this module's FFmpeg gives "before" pictures (the project's build)."""
    return morvane.build_info()["loop_filter_before"]


def modes():
    """The modes this FFmpeg gives: "before" only on the project's build."""
    return MODES if before_supported() else MODES[:2]


def need_before():
    if not before_supported():
        pytest.skip("loop_filter='before' needs the project's FFmpeg; this module runs on "
                    f"{morvane.build_info()['ffmpeg']}")


def slice_headers(path) -> str:
    """FFmpeg's trace of the stream's parameter sets and slice headers."""
    return subprocess.run(["ffmpeg", "-nostdin", "-v", "trace", "-i", str(path), "-map", "0:v:0", "-c", "copy",
                           "-bsf:v", "trace_headers", "-f", "null", "-"],
                          capture_output=True, text=True, env=reference_env()).stderr


def header_values(trace: str, field: str) -> list[int]:
    return [int(v) for v in re.findall(rf"\b{field}\s+[01]+\s+=\s+(\d+)", trace)]


def planes_equal(a, b) -> bool:
    return len(a) == len(b) and all(np.array_equal(x, y) for x, y in zip(a, b))


# --- The keyword -----------------------------------------------------------------------


@pytest.mark.parametrize("value", ["", "Skip", "none", "before ", "deblock"])
def test_another_value_is_refused_naming_the_allowed_ones(clip, value):
    with pytest.raises(ValueError, match=r"loop_filter must be 'skip', 'apply' or 'before': '" + re.escape(value) + "'"):
        morvane.H264DecoderSession(str(clip("small_gop.mp4")), loop_filter=value)


@pytest.mark.parametrize("value", [1, None, b"skip", ["skip"]])
def test_another_type_is_refused(clip, value):
    with pytest.raises(TypeError, match="loop_filter: str = 'skip'"):
        morvane.H264DecoderSession(str(clip("small_gop.mp4")), loop_filter=value)


def test_the_keyword_is_keyword_only_and_skip_by_default(clip):
    path = str(clip("small_gop.mp4"))
    with pytest.raises(TypeError):
        morvane.H264DecoderSession(path, 0, 64, 1, None, None, "apply")
    default, skip = morvane.H264DecoderSession(path), morvane.H264DecoderSession(path, loop_filter="skip")
    assert repr(default) == repr(skip) and "loop_filter" not in repr(default)
    assert all(a == b for a, b in zip(default, skip))


@pytest.mark.skipif("before_supported()", reason="the project's FFmpeg gives 'before' (make test-system-ffmpeg runs this)")
def test_before_names_build_info_on_another_ffmpeg(clip):
    with pytest.raises(ValueError, match=r"loop_filter='before' needs the project's FFmpeg build.*build_info\(\)"):
        morvane.H264DecoderSession(str(clip("small_gop.mp4")), loop_filter="before")
    # The other modes work there.
    for mode in ("skip", "apply"):
        assert len(morvane.H264DecoderSession(str(clip("small_gop.mp4")), loop_filter=mode)) > 0


def test_repr_pickling_and_the_saved_index_in_every_mode(clip):
    path = str(clip("closed_gop.mp4"))
    index = morvane.H264DecoderSession(path).index
    for mode in modes():
        session = morvane.H264DecoderSession(path, loop_filter=mode)
        assert ("loop_filter=" + mode in repr(session)) == (mode != "skip"), repr(session)
        # A mode is no property of the file: the index is the same bytes, and opens any mode.
        assert session.index == index
        indexed = morvane.H264DecoderSession(path, loop_filter=mode, index=index)
        copy = pickle.loads(pickle.dumps(session))
        assert repr(copy) == repr(session)
        for i in (0, 13, 99):
            assert indexed[i] == session[i] == copy[i], (mode, i)
        frame = session[40]
        again = pickle.loads(pickle.dumps(frame))
        assert again == frame
        assert (again.filtered_planes is None) == (mode != "before")
        if mode == "before":
            assert planes_equal(again.filtered_planes, frame.filtered_planes)
        session.close()
        closed = pickle.loads(pickle.dumps(session))
        assert closed.closed and repr(closed) == repr(session)


def test_a_before_frame_differs_from_one_without_its_filtered_picture(clip):
    need_before()
    path = str(clip("closed_gop.mp4"))
    before = morvane.H264DecoderSession(path, loop_filter="before")[0]
    skip = morvane.H264DecoderSession(path)[0]
    # The same samples (an IDR picture), but only one holds a filtered picture.
    assert planes_equal(before.planes, skip.planes)
    assert before != skip


def test_every_kind_of_source_gives_the_paths_pictures(clip, http, tmp_path):
    path = clip("open_gop.mp4")
    data = path.read_bytes()
    for mode in modes():
        by_path = morvane.H264DecoderSession(str(path), loop_filter=mode)
        wanted = [0, 51, 149, 75]
        with open(path, "rb") as f:
            sources = {"buffer": memoryview(data), "file-like": f,
                       "http": http.serve(path, f"loop-filter-{mode}-{path.name}")}
            for kind, source in sources.items():
                session = morvane.H264DecoderSession(source, loop_filter=mode)
                for i in wanted:
                    got, want = session[i], by_path[i]
                    assert got == want, (mode, kind, i)
                    if mode == "before":
                        assert planes_equal(got.filtered_planes, want.filtered_planes), (mode, kind, i)


# --- The oracles -----------------------------------------------------------------------


@pytest.mark.parametrize("name, mbaff", [("no_deblock.mp4", False), ("no_deblock_mbaff.mp4", True)])
def test_a_stream_without_the_filter_is_the_same_in_every_mode(clip, name, mbaff):
    path = clip(name)
    trace = slice_headers(path)
    # The fixture's premise: every slice says the filter is off; the interlaced one is MBAFF.
    idc = header_values(trace, "disable_deblocking_filter_idc")
    assert idc and set(idc) == {1}, "a slice with the filter on"
    assert header_values(trace, "mb_adaptive_frame_field_flag") == ([1] if mbaff else [])
    assert header_values(trace, "frame_mbs_only_flag") == [0 if mbaff else 1]
    sessions = {mode: morvane.H264DecoderSession(str(path), loop_filter=mode) for mode in modes()}
    for i in range(len(sessions["skip"])):
        frames = {mode: s[i] for mode, s in sessions.items()}
        for mode, f in frames.items():
            assert planes_equal(f.planes, frames["skip"].planes), (mode, i)
        if "before" in frames:
            assert planes_equal(frames["before"].filtered_planes, frames["skip"].planes), i


def manifest_coding() -> dict[str, str]:
    """Each outside stream's coding column of the manifest."""
    if not outside_media.MANIFEST.is_file():
        return {}
    with outside_media.MANIFEST.open(newline="") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    return {row["file"]: row["coding (from trace_headers)"] for row in rows}


# Streams whose first picture the decoder conceals errors in: the concealed macroblocks are
# those of the normal decode (README), so it is no "skip" picture.
CONCEALED_FIRST = {"openh264/Error_I_P.264"}
FIRST_PICTURE_CLIPS = ["closed_gop.mp4", "open_gop.mp4", "hd1080.mp4", "yuv420p10.mp4", "yuv422p.mp4",
                       "yuv444p_odd.mp4", "gray_odd.mp4", "crop_offset.mp4", "ps_cavlc.h264"]


@pytest.mark.parametrize("source, name",
                         [("catalogue", n) for n in FIRST_PICTURE_CLIPS]
                         + [("outside", n) for n in outside_media.names() if n not in CONCEALED_FIRST])
def test_the_first_picture_before_its_filter_is_the_skip_picture(clip, outside, source, name):
    need_before()
    path = clip(name) if source == "catalogue" else outside(name)
    try:
        skip = morvane.H264DecoderSession(str(path))
    except RuntimeError:
        pytest.skip("no H.264 stream the module opens")
    apply = morvane.H264DecoderSession(str(path), loop_filter="apply")[0]
    before = morvane.H264DecoderSession(str(path), loop_filter="before")[0]
    first = skip[0]
    # A field-coded frame's first field is the IDR picture; its second may predict from it,
    # filtered.
    rows = slice(0, None, 2) if "field-picture" in manifest_coding().get(name, "") else slice(None)
    for p, (b, s) in enumerate(zip(before.planes, first.planes)):
        assert np.array_equal(b[rows], s[rows]), f"plane {p}"
    assert planes_equal(before.filtered_planes, apply.planes)


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def test_before_does_not_drift_along_a_key_frame_group(clip):
    need_before()
    path = str(clip("drift_crf37.mp4"))
    sessions = {mode: morvane.H264DecoderSession(path, loop_filter=mode) for mode in MODES}
    assert sessions["apply"].key_frames == [0] and len(sessions["apply"]) == 250
    level = {mode: [] for mode in ("skip", "before")}
    for apply, skip, before in zip(sessions["apply"], sessions["skip"], sessions["before"]):
        level["skip"].append(psnr(skip.planes[0], apply.planes[0]))
        level["before"].append(psnr(before.planes[0], apply.planes[0]))
        # The filtered picture beside it is the normal decode.
        assert np.array_equal(before.filtered_planes[0], apply.planes[0]), apply.index
    fall = {mode: float(np.mean(v[:25]) - np.mean(v[-50:])) for mode, v in level.items()}
    # The premise: without the filter the pictures drift from the stream's along the group.
    assert fall["skip"] > 5, f"the nodeblock pictures fall only {fall['skip']:.2f} dB: no drift to show"
    assert fall["before"] <= 1, f"the pictures before the filter fall {fall['before']:.2f} dB along the group"


# damaged_p.h264: pictures whose concealed macroblocks the copy takes from the normal
# decode, so that they hold no earlier picture's samples from a reused buffer. On one
# thread only: under frame threads FFmpeg's concealment (in every mode) follows which
# pictures the threads have finished, so it differs between thread counts and even between
# runs on a loaded machine.
DAMAGED = "damaged_p.h264"
THREADED_CLIPS = [("catalogue", "closed_gop.mp4"), ("catalogue", "open_gop.mp4"), ("catalogue", "damaged_p.h264"),
                  ("outside", "cros_codecs/test-25fps-interlaced.h264"), ("outside", "jvt_frext/HPCVFL_BRCM_A.264")]


@functools.lru_cache(maxsize=4)
def sequential_before(path) -> list[tuple[list[bytes], list[bytes]]]:
    session = morvane.H264DecoderSession(str(path), threads=1, loop_filter="before")
    return [([plane_digest(p) for p in f.planes], [plane_digest(p) for p in f.filtered_planes]) for f in session]


@pytest.mark.parametrize("kind", ["path", "buffer"])
@pytest.mark.parametrize("threads", [1, 3, 8], ids=lambda t: f"threads{t}")
@pytest.mark.parametrize("source, name", THREADED_CLIPS, ids=[n for _, n in THREADED_CLIPS])
def test_before_gives_the_same_picture_in_every_order_at_every_thread_count(clip, outside, source, name,
                                                                          threads, kind):
    need_before()
    path = clip(name) if source == "catalogue" else outside(name)
    if name == DAMAGED and threads != 1:
        pytest.skip("FFmpeg conceals errors under frame threads as the threads' timing has it")
    want = sequential_before(path)
    given = str(path) if kind == "path" else memoryview(path.read_bytes())
    orders = {"sequential": list(range(len(want))),
              "random": random.Random(20250104).sample(range(len(want)), min(len(want), 60))}
    for order, indices in orders.items():
        session = morvane.H264DecoderSession(given, threads=threads, loop_filter="before")
        wrong = []
        for i in indices:
            f = session[i]
            got = ([plane_digest(p) for p in f.planes], [plane_digest(p) for p in f.filtered_planes])
            if got != want[i]:
                wrong.append(i)
        assert not wrong, f"{order}: frames {wrong[:10]} differ from the sequential decode"


def test_slices_whose_filter_is_off_are_the_apply_picture(outside):
    need_before()
    path = outside("tsduck/input_test-064.ts")
    # The premise: every slice of this broadcast stream turns its filter off
    # (disable_deblocking_filter_idc 1).
    idc = header_values(slice_headers(path), "disable_deblocking_filter_idc")
    assert idc and set(idc) == {1}
    before = morvane.H264DecoderSession(str(path), loop_filter="before")
    apply = morvane.H264DecoderSession(str(path), loop_filter="apply")
    for i in list(range(30)) + list(range(30, len(apply), 17)):
        b, a = before[i], apply[i]
        assert planes_equal(b.planes, a.planes), i
        assert planes_equal(b.filtered_planes, a.planes), i


QP_CLIPS = ["closed_gop.mp4", "open_gop.mkv", "yuv420p10.mp4", "yuv422p.mp4", "yuv444p_odd.mp4", "gray_odd.mp4",
            "qp_ratios.mkv", "chroma_qp_m5.mp4", "chroma_qp_p4.mp4", "crop_offset.mp4", "no_deblock_mbaff.mp4"]


@pytest.mark.parametrize("source, name", [("catalogue", n) for n in QP_CLIPS]
                         + [("outside", n) for n in outside_media.names()])
def test_qp_maps_and_offsets_are_the_same_in_every_mode(clip, outside, source, name):
    path = clip(name) if source == "catalogue" else outside(name)
    try:
        skip = morvane.H264DecoderSession(str(path))
    except RuntimeError:
        pytest.skip("no H.264 stream the module opens")
    n = min(len(skip), 60)
    want = [(f.qp, f.chroma_qp_offset) for f in skip[:n]]
    for mode in modes()[1:]:
        session = morvane.H264DecoderSession(str(path), loop_filter=mode)
        for i, (qp, offsets) in enumerate(want):
            f = session[i]
            assert np.array_equal(f.qp, qp) and f.chroma_qp_offset == offsets, (mode, i)


def test_get_batch_gives_the_filtered_pictures_beside_them(clip):
    need_before()
    session = morvane.H264DecoderSession(str(clip("closed_gop.mp4")), loop_filter="before")
    indices = [3, 0, 57, 3]
    batch = session.get_batch(indices, dtype="float32")
    assert batch.filtered_planes is not None and len(batch.filtered_planes) == len(batch.planes)
    for k, i in enumerate(indices):
        f = session[i]
        for p in range(len(f.planes)):
            assert np.array_equal(batch.planes[p][k], f.planes[p].astype(np.float32))
            assert np.array_equal(batch.filtered_planes[p][k], f.filtered_planes[p].astype(np.float32))
    again = pickle.loads(pickle.dumps(batch))
    assert all(np.array_equal(a, b) for a, b in zip(again.filtered_planes, batch.filtered_planes))
    assert morvane.H264DecoderSession(str(clip("closed_gop.mp4")), loop_filter="apply").get_batch([0]).filtered_planes is None


def test_a_slice_deblocked_within_itself_leaves_the_slice_above_unfiltered(clip):
    need_before()
    path = clip("deblock_within_slices.h264")
    trace = slice_headers(path)
    # The fixture's premise: two slices a picture, the first with its filter off
    # (disable_deblocking_filter_idc 1), the second filtered within itself (2).
    first_mb = header_values(trace, "first_mb_in_slice")
    idc = header_values(trace, "disable_deblocking_filter_idc")
    assert len(first_mb) == len(idc) == 100
    assert {(m, i) for m, i in zip(first_mb, idc)} == {(0, 1), (160, 2)}
    before = morvane.H264DecoderSession(str(path), loop_filter="before")
    apply = morvane.H264DecoderSession(str(path), loop_filter="apply")
    boundary = 160 // apply.mb_cols * 16  # the second slice's first luma row
    filtered_below = 0
    for i in range(len(apply)):
        b, a = before[i], apply[i]
        for p, (bp, ap) in enumerate(zip(b.planes, a.planes)):
            rows = boundary >> (p > 0)
            # The first slice: nothing filters it, not even the second across their edge.
            assert np.array_equal(bp[:rows], ap[:rows]), (i, p)
        assert planes_equal(b.filtered_planes, a.planes), i
        # The second slice's filter changed it, and the planes are from before that.
        filtered_below += not np.array_equal(a.planes[0][boundary:], b.planes[0][boundary:])
    assert filtered_below == len(apply), "a picture whose second slice the filter left as it was"
