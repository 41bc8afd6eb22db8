"""Access by time without decoding: frame_pts, frame_times, start_time, duration, index_at()
and get_frames_at_times(), against ffprobe's pts_time on variable frame rate MP4, MPEG-TS
that starts late, Matroska and raw H.264 (no timestamps: frames at 1/fps)."""

import bisect
import pickle
import re
from fractions import Fraction

import numpy as np
import pytest

import morvane
from reference import ffprobe_frames

CLIPS = ["vfr.mp4", "closed_gop.ts", "open_gop.mkv", "open_gop.h264"]


def probed_times(path, session):
    probed = ffprobe_frames(path)
    if all(p["pts"] == "N/A" for p in probed):
        return [i / session.fps for i in range(len(probed))], list(range(len(probed)))
    return [float(p["pts_time"]) for p in probed], [int(p["pts"]) for p in probed]


@pytest.mark.parametrize("name", CLIPS)
def test_times_and_lookups_match_ffprobe_without_decoding(clip, name):
    path = clip(name)
    s = morvane.H264DecoderSession(path)
    times, pts = probed_times(path, s)
    assert s.frame_pts.dtype == np.int64 and s.frame_pts.tolist() == pts
    assert s.frame_times.dtype == np.float64
    assert s.frame_times.tolist() == pytest.approx(times, abs=1e-6)  # ffprobe prints six decimals
    assert s.start_time == pytest.approx(times[0], abs=1e-6)
    end = times[-1] + (times[-1] - times[-2])
    assert s.duration == pytest.approx(end - times[0], abs=1e-6)
    # Each frame's own time, halfway to the next, and just before it (2 ms: beyond half a tick
    # of Matroska's 1 ms clock, which selects the next frame): the frame displayed then, as a
    # bisection of the times finds it.
    own = s.frame_times.tolist()
    queries = [t for a, b in zip(own, own[1:] + [s.start_time + s.duration]) for t in (a, (a + b) / 2, b - 2e-3)]
    expected = [bisect.bisect_right(own, t) - 1 for t in queries]
    assert [s.index_at(t) for t in queries] == expected
    assert expected[::3] == list(range(len(s)))
    frames = s.get_frames_at_times([queries[4], times[0], queries[-1]])
    assert [f.index for f in frames] == [expected[4], 0, len(s) - 1]
    assert [f.time for f in frames] == [s.frame_times[f.index] for f in frames]


def test_the_frame_rate_misses_where_time_access_does_not(clip):
    """What int(t * fps) gives on these clips is off; the lookup is not."""
    vfr = morvane.H264DecoderSession(clip("vfr.mp4"))
    late = morvane.H264DecoderSession(clip("closed_gop.ts"))
    assert late.start_time == pytest.approx(1.48)
    for s in (vfr, late):
        t = s.frame_times[len(s) - 3]
        assert s.index_at(t) == len(s) - 3 and int(t * s.fps) != len(s) - 3


def test_times_as_ffprobe_prints_them_select_their_frames(clip):
    path = clip("ntsc_rate.ts")
    s = morvane.H264DecoderSession(path)
    probed = ffprobe_frames(path)
    printed = [float(p["pts_time"]) for p in probed]
    # The premise: six decimals put every third frame's time before the frame's own
    # (pts * time_base, exactly), the first frame's among them.
    early = [i for i, p in enumerate(probed) if Fraction(p["pts_time"]) < int(p["pts"]) * s.time_base]
    assert early == list(range(0, len(probed), 3)) and len(probed) == len(s) == 30
    assert [s.index_at(t) for t in printed] == list(range(len(s)))
    assert [f.index for f in s.get_frames_at_times(printed[::7])] == list(range(len(s)))[::7]
    # Within half a tick of the 90 kHz clock, before a frame's time, is that frame's; more
    # is the frame before.
    tick = float(s.time_base)
    assert [s.index_at(s.frame_times[5] - d) for d in (0.49 * tick, 0.51 * tick)] == [5, 4]
    assert s.index_at(s.start_time - 0.49 * tick) == 0
    with pytest.raises(IndexError, match="outside the video"):
        s.index_at(s.start_time - 0.51 * tick)


@pytest.mark.parametrize("name", ["closed_gop.ts", "ntsc_rate.ts", "open_gop.h264"])
def test_times_outside_the_video_and_nan(clip, name):
    s = morvane.H264DecoderSession(clip(name))
    end = s.start_time + s.duration
    # Just before the start (6 µs: beyond half a tick of 90 kHz), the message shows each
    # number with the digits that tell it from the others, as repr() does.
    for t in (s.start_time - 1e-3, s.start_time - 6e-6, end, end + 10, float("inf"), float("-inf")):
        with pytest.raises(IndexError) as raised:
            s.index_at(t)
        shown = re.fullmatch(r"Time (\S+) s outside the video: its frames are displayed from (\S+) s until (\S+) s",
                             str(raised.value))
        assert shown and [float(x) for x in shown.groups()] == [t, s.start_time, end], str(raised.value)
        with pytest.raises(IndexError, match=r"outside the video"):
            s.get_frames_at_times([s.start_time, t])
    with pytest.raises(ValueError, match="^Time nan is no time$"):
        s.index_at(float("nan"))
    assert s.index_at(np.float32(s.start_time + 0.5)) == s.index_at(s.start_time + 0.5)


def test_closed_and_unpickled_sessions_keep_their_times(clip):
    s = morvane.H264DecoderSession(clip("vfr.mp4"))
    times, start, duration = s.frame_times, s.start_time, s.duration
    s.close()
    for t in (s, pickle.loads(pickle.dumps(s))):
        assert np.array_equal(t.frame_times, times) and (t.start_time, t.duration) == (start, duration)
        assert t.index_at(times[7]) == 7
        with pytest.raises(ValueError, match="closed"):
            t.get_frames_at_times([times[7]])
