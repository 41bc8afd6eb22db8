"""QP maps and chroma QP offsets against the settings x264 encoded with."""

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


@pytest.mark.parametrize("name, offsets", [
    ("chroma_qp_m5.mp4", (-5, -5)),
    ("chroma_qp_p4.mp4", (4, 4)),
    # x264's defaults: psy-rd 1.0 lowers its chroma offset of 0 by 2.
    ("closed_gop.mp4", (-2, -2)),
])
def test_chroma_qp_offsets(clip, name, offsets):
    session = morvane.H264DecoderSession(str(clip(name)))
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
