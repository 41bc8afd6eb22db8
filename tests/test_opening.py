"""Opening a file: the failures and their messages, the protocols a path may not name, and
what the session reads off the selected video stream (frame rate, size, pixel format)."""

import base64
import errno
import json
import os
import re
import subprocess
import sys

import pytest

import morvane
from process_state import descriptors_on
from reference import ffprobe_frame_count


def ffprobe_streams(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", str(path)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["streams"]


def exact(message):
    return "^" + re.escape(message) + "$"


# --- Failures -------------------------------------------------------------------------

def test_missing_file(tmp_path):
    path = str(tmp_path / "missing ü.mp4")
    message = f"Cannot open input video: {path} ({os.strerror(errno.ENOENT)})"
    with pytest.raises(RuntimeError, match=exact(message)) as raised:
        morvane.H264DecoderSession(path)
    # What a pipeline catches: the OSError of a missing file, and the documented RuntimeError.
    assert isinstance(raised.value, FileNotFoundError) and raised.value.errno == errno.ENOENT
    assert isinstance(raised.value, morvane.VideoNotFoundError)


def test_unreadable_file_is_a_permission_error(clip, tmp_path):
    """Root reads any file, so the child gives up root after importing the module."""
    path = tmp_path / "private.mp4"
    path.write_bytes(clip("small_gop.mp4").read_bytes())
    path.chmod(0o600 if os.geteuid() == 0 else 0)
    tmp_path.chmod(0o755)
    child = f"""
import errno, os, sys
import morvane
if os.geteuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
try:
    morvane.H264DecoderSession({str(path)!r})
except PermissionError as e:
    assert isinstance(e, RuntimeError) and isinstance(e, morvane.VideoPermissionError), type(e).__mro__
    assert e.errno == errno.EACCES, e.errno
    print(e)
"""
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"Cannot open input video: {path} ({os.strerror(errno.EACCES)})\n"


@pytest.mark.parametrize("kind", ["str", "bytes", "Path"])
def test_a_name_that_is_not_utf8_opens_as_the_os_gives_it(clip, tmp_path, kind):
    """os.listdir, glob and Path.rglob give such a name as a str with surrogate escapes."""
    raw = os.fsencode(tmp_path) + b"/caf\xe9 \xff.mp4"
    os.symlink(clip("small_gop.mp4"), raw)
    [listed] = os.listdir(tmp_path)
    assert "\udce9" in listed  # the name os.listdir gives is not UTF-8
    path = {"str": str(tmp_path / listed), "bytes": raw, "Path": tmp_path / listed}[kind]
    with morvane.H264DecoderSession(path) as s:
        assert len(s) == 25 and repr(s).startswith(f"<morvane.H264DecoderSession {str(tmp_path / listed)!r} ")
    # The failure's message names the file as it was given, surrogate escapes included.
    os.unlink(raw)
    with pytest.raises(FileNotFoundError, match=exact(
            f"Cannot open input video: {tmp_path / listed} ({os.strerror(errno.ENOENT)})")):
        morvane.H264DecoderSession(path)


def test_file_no_demuxer_recognises(tmp_path):
    path = tmp_path / "notes.mp4"
    path.write_text("not a video\n" * 100)
    with pytest.raises(RuntimeError, match=exact(
            f"Cannot open input video: {path} (Invalid data found when processing input)")):
        morvane.H264DecoderSession(str(path))
    assert descriptors_on(path) == []


@pytest.mark.parametrize("name, message", [
    ("audio_only.m4a", "No video stream found in: "),
    # The common audio-only containers are named too, not taken for data no demuxer knows.
    ("audio_only.mp3", "No video stream found in: "),
    ("audio_only.wav", "No video stream found in: "),
    ("audio_only.aac", "No video stream found in: "),
    ("audio_only.flac", "No video stream found in: "),
    ("audio_only.ogg", "No video stream found in: "),
    ("no_streams.mp4", "No video stream found in: "),
    ("empty_tags.flv", "Cannot find stream info in: "),
    ("no_video_packets.mkv", "No video packets found in: "),
    # Without the key every slice is noise, which would change with the access order.
    ("encrypted.mp4", "Encrypted stream: "),
])
def test_opening_failures_close_the_file(clip, name, message):
    path = str(clip(name))
    with pytest.raises(RuntimeError, match=exact(message + path)):
        morvane.H264DecoderSession(path)
    assert descriptors_on(path) == []


def test_stream_ffmpeg_cannot_decode(outside):
    # Baseline with flexible macroblock ordering (slice groups), which FFmpeg's decoder
    # refuses at the picture parameter set: the CLI decodes no picture, and the probe finds
    # no picture size.
    path = outside("jcodec/seq_boxout_test.264")
    cli = subprocess.run(["ffmpeg", "-nostdin", "-v", "quiet", "-i", str(path), "-f", "rawvideo", "-"],
                         capture_output=True)
    assert cli.stdout == b""
    assert (ffprobe_streams(path)[0]["width"], ffprobe_streams(path)[0]["height"]) == (0, 0)
    with pytest.raises(RuntimeError, match=exact(f"Cannot find stream info in: {path}")):
        morvane.H264DecoderSession(str(path))
    assert descriptors_on(path) == []


# Refused by name whether or not this FFmpeg has a decoder for them: a distribution's
# decodes both, and would hand out pictures without H.264's QP maps.
@pytest.mark.parametrize("name, codec", [("hevc.mp4", "hevc"), ("mpeg4.mp4", "mpeg4")])
def test_stream_that_is_not_h264_is_refused_by_its_codec(clip, name, codec):
    path = str(clip(name))
    assert ffprobe_streams(path)[0]["codec_name"] == codec
    with pytest.raises(RuntimeError, match=exact(f"Not an H.264 stream: {codec} in: {path}")):
        morvane.H264DecoderSession(path)
    assert descriptors_on(path) == []


def test_session_closes_its_file_when_freed(clip):
    path = clip("closed_gop.mp4")
    session = morvane.H264DecoderSession(str(path))
    assert descriptors_on(path) != []
    del session
    assert descriptors_on(path) == []


@pytest.fixture
def stdin_is(clip):
    """Make file descriptor 0 read the clip for the test, so that a path naming stdin would
    really open a video."""
    def redirect(name):
        fd = os.open(clip(name), os.O_RDONLY)
        os.dup2(fd, 0)
        os.close(fd)

    saved = os.dup(0)
    yield redirect
    os.dup2(saved, 0)
    os.close(saved)


# Every one of these opens the clip through a protocol other than plain files; a stock
# FFmpeg would read them all, and a path must only ever name a file.
@pytest.mark.parametrize("url", [
    "pipe:0", "pipe:", "fd:0", "fd:",
    "concat:{p}|{p}",
    "subfile,,start,0,end,0,,:{p}",
    "data:video/mp4;base64,{b64}",
])
def test_other_protocols_are_refused(clip, stdin_is, url):
    stdin_is("closed_gop.mp4")
    small = clip("yuv444p_1x1.mp4")
    url = url.format(p=clip("closed_gop.mp4"), b64=base64.b64encode(small.read_bytes()).decode())
    with pytest.raises(RuntimeError, match="^" + re.escape(f"Cannot open input video: {url} (") + r".+\)$"):
        morvane.H264DecoderSession(url)


# --- The log level ----------------------------------------------------------------------

@pytest.mark.parametrize("level", [-8, 24], ids=["quiet", "warning"])
@pytest.mark.parametrize("name", ["closed_gop.mp4", "missing.mp4", "empty_tags.flv", "audio_only.m4a",
                                  "mpeg4.mp4", "no_video_packets.mkv"])
def test_log_level_is_restored(clip, tmp_path, avutil, name, level):
    path = tmp_path / name if name == "missing.mp4" else clip(name)
    avutil.av_log_set_level(level)
    try:
        morvane.H264DecoderSession(str(path))
    except RuntimeError:
        pass
    assert avutil.av_log_get_level() == level


# --- Stream facts -----------------------------------------------------------------------

@pytest.mark.parametrize("name, num, den", [
    ("closed_gop.mp4", 25, 1),
    ("ntsc_rate.mp4", 30000, 1001),
    # The average rate (frames over duration) is not the timestamps' base rate; it wins.
    ("vfr.mp4", 300, 23),
])
def test_frame_rate_is_the_average_rate(clip, name, num, den):
    path = clip(name)
    stream = ffprobe_streams(path)[0]
    assert stream["avg_frame_rate"] == f"{num}/{den}"
    if name == "vfr.mp4":
        assert stream["r_frame_rate"] != stream["avg_frame_rate"]
    session = morvane.H264DecoderSession(str(path))
    assert (session.fps_num, session.fps_den) == (num, den)
    assert session.fps == num / den


@pytest.mark.parametrize("name, width, height, mb_cols, mb_rows", [
    ("hd1080.mp4", 1920, 1080, 120, 68),
    ("hd720.mp4", 1280, 720, 80, 45),
    ("yuv444p_odd.mp4", 321, 241, 21, 16),
    ("yuv444p_17x1.mp4", 17, 1, 2, 1),
    ("yuv444p_1x1.mp4", 1, 1, 1, 1),
])
def test_geometry(clip, name, width, height, mb_cols, mb_rows):
    session = morvane.H264DecoderSession(str(clip(name)))
    assert (session.width, session.height) == (width, height)
    assert (session.mb_cols, session.mb_rows) == (mb_cols, mb_rows)


@pytest.mark.parametrize("name, pix_fmt, bytes_per_sample", [
    ("closed_gop.mp4", "yuv420p", 1),
    ("yuv422p.mp4", "yuv422p", 1),
    ("yuv444p_odd.mp4", "yuv444p", 1),
    ("yuv420p10.mp4", "yuv420p10le", 2),
])
def test_pixel_format(clip, name, pix_fmt, bytes_per_sample):
    path = clip(name)
    assert ffprobe_streams(path)[0]["pix_fmt"] == pix_fmt
    session = morvane.H264DecoderSession(str(path))
    assert (session.pix_fmt, session.bytes_per_sample) == (pix_fmt, bytes_per_sample)


def test_first_video_stream_is_selected(clip):
    path = clip("audio_two_videos.mp4")
    layout = [(s["codec_type"], s.get("width"), s.get("height")) for s in ffprobe_streams(path)]
    assert layout == [("audio", None, None), ("video", 320, 240), ("video", 160, 120)]
    session = morvane.H264DecoderSession(str(path))
    assert (session.width, session.height, session.fps_num, session.fps_den) == (320, 240, 25, 1)
    # ffprobe's first video stream is stream 1: 25 frames, where stream 2 has 30.
    assert session.num_frames == ffprobe_frame_count(path) == 25
