"""QP maps and chroma QP offsets against the settings x264 and x265 encoded with."""

import csv
import re
import subprocess

import numpy as np
import pytest

import morvane
from media import path as media_path
from reference import slice_qps


@pytest.mark.parametrize("name", ["qp30.mp4", "qp30_10bit.mp4"])
def test_constant_qp_in_every_macroblock_of_every_frame(clip, name):
    # x264 takes --qp on the QP'Y scale: at 10 bits qp 30 codes QPY 18, and FFmpeg's map
    # holds QP'Y, the bit-depth offset of 12 included, so both clips read 30.
    path = clip(name)
    assert set(slice_qps(path)) == {30}
    session = morvane.H264DecoderSession(str(path))
    shape = (session.mb_rows, session.mb_cols)
    off = [i for i in range(session.num_frames) if not np.all(session.get_qpmap(i) == 30)]
    assert off == []
    q = session.get_qpmap(session.num_frames - 1)
    assert q.dtype == np.int8 and q.shape == shape and q.strides == (shape[1], 1)


def x264_stats(path):
    """{input picture number: (type, QP)} from an x264 first-pass stats file."""
    pictures = {}
    for line in path.read_text().splitlines():
        if m := re.match(r"in:(\d+) .*type:(\S) .*q:([\d.]+) ", line):
            pictures[int(m[1])] = (m[2], float(m[3]))
    return pictures


def test_ipratio_and_pbratio_give_each_picture_type_its_qp(clip):
    path = clip("qp_ratios.mkv")
    stats = x264_stats(clip("qp_ratios.stats"))
    probed = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "frame=pict_type", "-of", "csv=p=0", str(path)],
                            check=True, capture_output=True, text=True).stdout
    # A frame's side data follows its type on the same line.
    probed = [line.split(",")[0] for line in probed.splitlines() if line]
    session = morvane.H264DecoderSession(str(path))
    assert len(stats) == len(probed) == session.num_frames
    # The stats come from a second run of the same deterministic encode; the picture types
    # tie the two together. x264's types: I/i intra, P, B a reference B-picture, b another.
    assert [{"i": "I", "b": "B"}.get(stats[i][0], stats[i][0]) for i in range(len(stats))] == probed
    # I, P, reference-B and B pictures: 27, 30, 31 and 32 with this x264.
    assert len({q for _, q in stats.values()}) >= 3
    for i in range(session.num_frames):
        assert np.all(session.get_qpmap(i) == stats[i][1]), f"frame {i} ({stats[i][0]})"


# A distribution's FFmpeg exports no HEVC QPs, and DecoderSession refuses HEVC on it
# (test_decoder_session.py checks that refusal).
needs_hevc_qp = pytest.mark.skipif(not morvane.build_info()["hevc_qp"],
                                   reason="HEVC QP maps need the project's FFmpeg")


def x265_log(path):
    """[(type, QP)] per frame in display order, from x265's per-frame CSV log: its rows
    come in encode order with the POC, which restarts at each IDR picture."""
    rows = list(csv.DictReader(path.read_text().splitlines(), skipinitialspace=True))
    frames, base = {}, 0
    for n, row in enumerate(rows):
        poc = int(row["POC"])
        if n and poc == 0:
            base = max(frames) + 1
        frames[base + poc] = (row["Type"], float(row["QP"]))
    assert sorted(frames) == list(range(len(rows))), "the log's POCs are not one per frame"
    return [frames[i] for i in range(len(rows))]


@needs_hevc_qp
@pytest.mark.parametrize("name, log", [("hevc_closed_gop.mp4", "hevc_closed_gop.csv"),
                                       # x265 takes --qp on the QpY scale at every bit depth.
                                       ("hevc_10bit.mkv", "hevc_10bit.csv")])
def test_hevc_constant_qp_is_what_x265_coded_each_frame_type_with(clip, name, log):
    frames = x265_log(clip(log))
    session = morvane.DecoderSession(str(clip(name)), threads=1)
    assert session.codec == "hevc" and session.num_frames == len(frames)
    # I (i: a CRA), P, reference-B and B pictures: 27, 30, 31 and 32 (ipratio 1.4,
    # pbratio 1.3).
    assert {t.replace("i-", "I-") for t, _ in frames} == {"I-SLICE", "P-SLICE", "B-SLICE", "b-SLICE"}
    assert len({q for _, q in frames}) == 4 and all(q == int(q) for _, q in frames)
    off = [(i, t) for i, (t, q) in enumerate(frames) if not np.all(session.get_qpmap(i) == q)]
    assert off == []


def area_weighted_mean(session, qp):
    """The map's mean, each block weighted by its area inside the picture."""
    size = session.qp_block_size
    w = np.minimum(size, session.width - size * np.arange(session.mb_cols))
    h = np.minimum(size, session.height - size * np.arange(session.mb_rows))
    area = np.outer(h, w)
    return float((qp * area).sum() / area.sum())


# x265's log holds, per frame, the mean of the QPs its rate control and adaptive
# quantisation chose for the frame's blocks before each is rounded to the integer QP it is
# coded with: the map's mean differs from it by that rounding averaged over the frame, well
# under half a QP step (0.18 at most over these 100 frames).
AQ_TOLERANCE = 0.25


@needs_hevc_qp
def test_hevc_aq_map_mean_is_x265s_frame_qp(clip):
    frames = x265_log(clip("hevc_aq.csv"))
    session = morvane.DecoderSession(str(clip("hevc_aq.mp4")), threads=1)
    assert session.num_frames == len(frames)
    maps = [session.get_qpmap(i) for i in range(session.num_frames)]
    # The premise: the QPs vary within frames, so the mean is no one block's QP.
    assert sum(len(np.unique(q)) > 2 for q in maps) > len(maps) // 2
    far = {i: (round(area_weighted_mean(session, q), 3), q_log) for i, (q, (_, q_log)) in enumerate(zip(maps, frames))
           if abs(area_weighted_mean(session, q) - q_log) > AQ_TOLERANCE}
    assert far == {}


@pytest.mark.parametrize("name, size", [pytest.param("hevc_closed_gop.mp4", 8, marks=needs_hevc_qp),
                                        pytest.param("hevc_min_cu16.mp4", 16, marks=needs_hevc_qp),
                                        ("closed_gop.mp4", 16)])
def test_the_qp_grid_is_the_streams_block(clip, name, size):
    session = morvane.DecoderSession(str(clip(name)))
    assert session.qp_block_size == size
    assert (session.mb_rows, session.mb_cols) == (-(-session.height // size), -(-session.width // size))
    q = session.get_qpmap(session.num_frames - 1)
    assert q.dtype == np.int8 and q.shape == (session.mb_rows, session.mb_cols) and q.min() >= 0


@pytest.mark.parametrize("name, offsets", [
    ("chroma_qp_m5.mp4", (-5, -5)),
    ("chroma_qp_p4.mp4", (4, 4)),
    # x264's defaults: psy-rd 1.0 lowers its chroma offset of 0 by 2.
    ("closed_gop.mp4", (-2, -2)),
    # The PPS's offsets (x265 writes no slice-level ones).
    pytest.param("hevc_chroma_qp.mp4", (-5, 4), marks=needs_hevc_qp),
    pytest.param("hevc_closed_gop.mp4", (0, 0), marks=needs_hevc_qp),
])
def test_chroma_qp_offsets(clip, name, offsets):
    session = (morvane.DecoderSession if name.startswith("hevc") else morvane.H264DecoderSession)(str(clip(name)))
    for i in range(session.num_frames):
        got = session.get_chroma_qp_offset(i)
        assert type(got) is tuple and [type(v) for v in got] == [int, int]
        assert got == offsets


def test_qp_map_is_a_fresh_array_each_call(clip):
    session = morvane.H264DecoderSession(str(clip("closed_gop.mp4")))
    first = session.get_qpmap(4)
    kept = first.copy()
    assert first.base is None and first.flags.writeable
    first[:] = 99
    second = session.get_qpmap(4)
    assert second is not first and np.array_equal(second, kept)


@pytest.fixture(scope="module")
def session():
    return morvane.H264DecoderSession(str(media_path("closed_gop.mp4")))


class IntLike:
    """A number with __int__ but no __index__: converted with int(), truncating."""

    def __int__(self):
        return 3


@pytest.mark.parametrize("method", ["get_qpmap", "get_chroma_qp_offset"])
@pytest.mark.parametrize("arg, same_as", [
    (np.int64(3), 3), (np.int32(3), 3), (True, 1), (IntLike(), 3),
])
def test_frame_index_conversions(session, method, arg, same_as):
    call = getattr(session, method)
    assert np.array_equal(call(arg), call(same_as))
    assert np.array_equal(call(frame_idx=arg), call(same_as))


@pytest.mark.parametrize("method", ["get_qpmap", "get_chroma_qp_offset"])
@pytest.mark.parametrize("arg", [3.0, np.float64(3), 2**31, -2**31 - 1, "3", 3j, None])
def test_frame_index_refusals(session, method, arg):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(session, method)(arg)


@pytest.mark.parametrize("method", ["get_qpmap", "get_chroma_qp_offset"])
def test_frame_index_out_of_bounds(session, method):
    call = getattr(session, method)
    for bad in (-1, session.num_frames, 2**31 - 1):
        with pytest.raises(IndexError, match=f"^Frame index out of bounds: {bad}$"):
            call(bad)
    assert np.array_equal(call(session.num_frames - 1), call(frame_idx=session.num_frames - 1))
