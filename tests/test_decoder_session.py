"""DecoderSession, the codec-neutral class beside H264DecoderSession: what it adds (codec,
qp_block_size, HEVC), what it refuses, and that it is the same session in every other way
(pickling, workers, time access), over H.264 and HEVC clips. Exactness in every order,
source kind and thread count is test_exactness.py's, QP maps test_qp.py's, forks
test_fork.py's."""

import pickle

import numpy as np
import pytest

import morvane
from reference import ffprobe_frames

# A distribution's FFmpeg exports no HEVC QPs, and DecoderSession refuses HEVC on it
# (test_decoder_session.py checks that refusal).
needs_hevc_qp = pytest.mark.skipif(not morvane.build_info()["hevc_qp"],
                                   reason="HEVC QP maps need the project's FFmpeg")

HEVC = "hevc_open_gop.mp4"
CLIPS = [("closed_gop.mp4", "h264", 16), pytest.param(HEVC, "hevc", 8, marks=needs_hevc_qp),
         pytest.param("hevc_open_gop.ts", "hevc", 8, marks=needs_hevc_qp)]


@pytest.mark.parametrize("name, codec, size", CLIPS)
def test_it_names_its_codec_and_block_size_and_pickles_as_itself(clip, name, codec, size):
    session = morvane.DecoderSession(str(clip(name)), workers=2, loop_filter="apply")
    assert (session.codec, session.qp_block_size) == (codec, size)
    assert repr(session).startswith(f"<morvane.DecoderSession {codec} '")
    again = pickle.loads(pickle.dumps(session))
    assert type(again) is morvane.DecoderSession
    assert (again.codec, again.qp_block_size, again.key_frames, again.num_frames) == \
        (codec, size, session.key_frames, session.num_frames)
    assert repr(again) == repr(session)
    assert again[7] == session[7]
    session.close()
    closed = pickle.loads(pickle.dumps(session))
    assert closed.closed and (closed.codec, closed.qp_block_size, closed.mb_cols) == (codec, size, session.mb_cols)
    with pytest.raises(ValueError):
        closed[0]


@pytest.mark.parametrize("name, codec, size", CLIPS)
def test_batches_on_several_workers_and_time_access_are_the_sessions(clip, name, codec, size):
    path = clip(name)
    session = morvane.DecoderSession(str(path))
    one = [f.planes[0].tobytes() + f.qp.tobytes() for f in session.get_frames(range(session.num_frames), workers=1)]
    fresh = morvane.DecoderSession(str(path), workers=3)
    assert [f.planes[0].tobytes() + f.qp.tobytes() for f in fresh.get_frames(range(fresh.num_frames))] == one
    # Frame times against ffprobe's, which it prints to 6 decimals.
    times = sorted(float(f["pts_time"]) for f in ffprobe_frames(path))
    assert np.allclose(session.frame_times, times, atol=1e-6)
    assert [session.index_at(t) for t in times] == list(range(session.num_frames))
    batch = session.get_batch([3, 1, 3])
    assert batch.qp.shape == (3, session.mb_rows, session.mb_cols)
    assert np.array_equal(batch.qp[0], session.get_qpmap(3))


def test_h264_decoder_session_keeps_refusing_hevc(clip):
    path = clip(HEVC)
    with pytest.raises(RuntimeError, match=f"^Not an H.264 stream: hevc in: {path}$"):
        morvane.H264DecoderSession(str(path))


@needs_hevc_qp
def test_loop_filter_before_is_refused_for_hevc_and_kept_for_h264(clip):
    path = clip(HEVC)
    with pytest.raises(ValueError, match=f"^loop_filter='before' is not available for HEVC streams; "
                                         f"'apply' and 'skip' are: {path}$"):
        morvane.DecoderSession(str(path), loop_filter="before")
    if morvane.build_info()["loop_filter_before"]:
        h264 = morvane.DecoderSession(str(clip("closed_gop.mp4")), loop_filter="before")
        assert h264.codec == "h264" and h264[3].filtered_planes[0].shape == h264[3].planes[0].shape


def test_hevc_opens_only_where_ffmpeg_exports_its_qps(clip):
    path = clip(HEVC)
    if morvane.build_info()["hevc_qp"]:
        assert morvane.DecoderSession(str(path)).get_qpmap(0).min() >= 0
    else:
        # A distribution's FFmpeg: no HEVC QP export, so no HEVC session.
        with pytest.raises(RuntimeError, match="^HEVC QP maps need the project's FFmpeg build, whose decoder "
                                               "exports them; this module runs on another"):
            morvane.DecoderSession(str(path))


def test_a_stream_of_another_codec_is_named(clip):
    path = clip("mpeg4.mp4")
    with pytest.raises(RuntimeError, match=f"No codec for: mpeg4 in: {path}$|Cannot"):
        morvane.DecoderSession(str(path))
