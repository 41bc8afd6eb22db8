"""The frame index end to end: the number of display frames of a file is the number of
frames FFmpeg's own decoder puts out for it."""

import subprocess

import pytest

import morvane
from reference import ffprobe_frame_count


def video_packets(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                          "-show_entries", "stream=nb_read_packets", "-of", "default=nw=1:nk=1", str(path)],
                         check=True, capture_output=True, text=True).stdout
    return int(out)


@pytest.mark.parametrize("name", [
    "closed_gop.mp4", "closed_gop.mkv", "closed_gop.mov", "closed_gop.flv",
    # MPEG-TS: timestamps start well above 0.
    "closed_gop.ts",
    # Leading B-pictures displayed before the key frame they follow in decode order.
    "open_gop.mp4", "open_gop.mkv", "open_gop.mov",
    # No B-frames: decode order is display order.
    "long_gop.mp4",
    "hd1080.mp4", "yuv420p10.mp4",
    # Cut at an open-GOP key frame without an edit list: the leading pictures after it
    # reference pictures that were cut away, and the decoder never outputs them.
    "open_gop_leading_cut.mkv",
])
def test_num_frames_is_the_decoded_frame_count(clip, name):
    path = clip(name)
    assert morvane.H264DecoderSession(str(path)).num_frames == ffprobe_frame_count(path)


def test_packets_before_the_edit_list_are_not_frames(clip):
    # A stream-copy cut keeps the packets from the key frame before the cut point; the edit
    # list starts later, so the first of them are decoded but never displayed.
    path = clip("open_gop_cut.mp4")
    displayed = ffprobe_frame_count(path)
    assert video_packets(path) > displayed
    assert morvane.H264DecoderSession(str(path)).num_frames == displayed
