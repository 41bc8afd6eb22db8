"""Opening without the GIL: sessions opened on many threads at once are the sessions that
serial openings give, a failing opening leaves the others alone, FFmpeg's log level comes
out of overlapping openings as it went in, and other Python threads run meanwhile."""

import os
import subprocess

import pytest

import morvane
from process_state import run_python
from test_threads import run_threads

PROPERTIES = ["width", "height", "mb_cols", "mb_rows", "num_frames", "fps", "fps_num", "fps_den",
              "pix_fmt", "bytes_per_sample"]
NAMES = ["closed_gop.mp4", "open_gop.ts", "closed_gop.h264", "open_gop.avi", "yuv420p10.mp4", "gray_odd.mp4",
         "open_gop.mkv", "closed_gop.m2ts"]


def summary(session):
    """Properties, and frames spread over the file (the first, the last and some between)."""
    frames = sorted({0, session.num_frames - 1, session.num_frames // 3, session.num_frames // 2})
    return ({name: getattr(session, name) for name in PROPERTIES},
            [(session.get_qpmap(i).tobytes(), session.get_plane_data(i, 0).tobytes()) for i in frames])


def test_eight_threads_opening_at_once_get_what_serial_openings_get(clip):
    paths = [clip(name) for name in NAMES]
    expected = [summary(morvane.H264DecoderSession(p)) for p in paths]
    for round_ in range(3):
        sessions = [None] * len(paths)

        def open_(k):
            sessions[k] = morvane.H264DecoderSession(paths[(k + round_) % len(paths)])

        run_threads(len(paths), open_)
        got = [summary(s) for s in sessions]
        assert got == [expected[(k + round_) % len(paths)] for k in range(len(paths))], round_


@pytest.mark.parametrize("level", [-8, 24, 48], ids=["quiet", "warning", "debug"])
def test_overlapping_openings_leave_the_log_level_as_it_was(clip, tmp_path, avutil, level):
    # Each opening probes with FFmpeg's complaints silenced. Lowering the process-wide
    # level for that, openings that overlap would put back each other's lowered level.
    (tmp_path / "text.mp4").write_text("not a video\n")
    paths = [clip(n) for n in ("closed_gop.mp4", "empty_tags.flv", "open_gop.ts", "audio_only.m4a")]
    paths += [tmp_path / "text.mp4", tmp_path / "missing.mp4"]
    avutil.av_log_set_level(level)

    def open_many(k):
        for j in range(12):
            try:
                morvane.H264DecoderSession(paths[(k + j) % len(paths)])
            except RuntimeError:
                pass
            assert avutil.av_log_get_level() == level

    run_threads(8, open_many)
    assert avutil.av_log_get_level() == level


def test_a_failing_opening_does_not_disturb_the_others(clip, tmp_path):
    broken = tmp_path / "broken.mp4"
    data = clip("closed_gop.mp4").read_bytes()
    broken.write_bytes(data[: len(data) // 50])  # the header cut short
    good = clip("open_gop.mp4")
    expected = summary(morvane.H264DecoderSession(good))
    outcomes = [None] * 8

    def open_(k):
        try:
            outcomes[k] = summary(morvane.H264DecoderSession(broken if k % 2 else good))
        except RuntimeError as e:
            outcomes[k] = str(e)

    run_threads(8, open_)
    assert outcomes[0::2] == [expected] * 4
    assert all(o.startswith(("Cannot open input video: " + str(broken), "Cannot find stream info in: " + str(broken),
                             "No video packets found in: " + str(broken))) for o in outcomes[1::2]), outcomes[1::2]


FIFO = r"""
import os, sys, threading
import morvane
fifo, clip = sys.argv[1], sys.argv[2]
opened = []
reader = threading.Thread(target=lambda: opened.append(morvane.H264DecoderSession(fifo).num_frames))
reader.start()
with open(fifo, "wb") as f:  # waits for the reader's open(2), then feeds it from Python
    for k in range(0, os.path.getsize(clip), 65536):
        f.write(open(clip, "rb").read()[k:k + 65536])
reader.join()
print(opened[0])
"""


def test_other_threads_run_python_while_a_file_opens(clip, tmp_path):
    # The session opens a named pipe that this interpreter's main thread fills: with the
    # GIL held through the opening, the writer could never run, and both would wait for good.
    fifo = tmp_path / "pipe.ts"
    os.mkfifo(fifo)
    path = clip("open_gop.ts")
    try:
        done = run_python(FIFO, fifo, path, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the opening held the GIL: the writing thread never ran")
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == morvane.H264DecoderSession(path).num_frames
