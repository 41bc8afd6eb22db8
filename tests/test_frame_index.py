"""The frame index end to end: the number of display frames of a file is the number of
frames FFmpeg's own decoder puts out for it."""

import subprocess
from collections import Counter

import pytest

import morvane
from reference import cli_libavcodec, ffprobe_frame_count, reference_env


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


def packet_entries(path, fields):
    """Every video packet as ffprobe lists it: a dict of `fields` (and side data types)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          f"packet={fields}:packet_side_data=side_data_type", "-of", "compact=p=0", str(path)],
                         check=True, capture_output=True, text=True, env=reference_env()).stdout
    entries = [dict(item.split("=", 1) for item in line.split("|") if "=" in item) for line in out.splitlines()]
    # MPEG-TS adds its program's lines.
    return [e for e in entries if all(f in e for f in fields.split(","))]


# Each fixture first shows the property it was made for, then gives a frame per picture the
# CLI decodes, with the container's timestamps kept as they are.
def test_every_pts_zero_gives_a_frame_per_picture(clip):
    path = clip("pts_zero.mkv")
    pts = [p["pts"] for p in packet_entries(path, "pts")]
    assert len(pts) > 50 and set(pts) == {"0"}
    session = morvane.H264DecoderSession(str(path))
    assert len(session) == ffprobe_frame_count(path) == len(pts)
    assert {f.pts for f in session} == {0}


def test_clocks_restarting_keep_their_repeated_timestamps(clip):
    path = clip("clocks_restart.ts")
    pts = Counter(p["pts"] for p in packet_entries(path, "pts"))
    assert max(pts.values()) == 2, "the two clips' clocks overlap"
    session = morvane.H264DecoderSession(str(path))
    assert len(session) == ffprobe_frame_count(path)
    frame_pts = Counter(f.pts for f in session)
    assert frame_pts == Counter({int(k): v for k, v in pts.items()})


@pytest.mark.parametrize("name", ["truncated_last.mp4", "overrun_nal.mp4"])
def test_a_packet_the_decoder_refuses_forms_no_frame(clip, name):
    path = clip(name)
    log = subprocess.run(["ffmpeg", "-nostdin", "-threads", "1", "-i", str(path), "-f", "null", "-"],
                         capture_output=True, text=True, env=reference_env()).stderr
    assert "Invalid NAL unit size" in log
    decoded = ffprobe_frame_count(path)
    assert decoded == video_packets(path) - 1
    assert morvane.H264DecoderSession(str(path), threads=1).num_frames == decoded


def test_the_encrypted_fixture_carries_encryption_info(clip):
    packets = packet_entries(clip("encrypted.mp4"), "flags")
    assert packets and all(p.get("side_data_type") == "Encryption info" for p in packets)


def cli_picture_count(path):
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", str(path), "-f", "framemd5", "-"],
                         check=True, capture_output=True, text=True, env=reference_env()).stdout
    return sum(1 for line in out.splitlines() if line and not line.startswith("#"))


# Captures that start at an I picture that is no access point (no IDR, no recovery point):
# FFmpeg's decoder puts pictures out once it counts the stream as recovered, a heuristic
# over its own state. No packet is a key packet; the module counts what the decoder puts out.
@pytest.mark.parametrize("name, shows", [
    # Every picture comes out, with any FFmpeg.
    ("starts_at_intra.h264", lambda packets, out: out == packets),
    # Some come out, some not: which ones depends on the FFmpeg version.
    ("starts_at_intra_b.h264", lambda packets, out: 0 < out <= packets),
    # None ever comes out.
    ("starts_at_open_intra.h264", lambda packets, out: out == 0 < packets),
])
@pytest.mark.parametrize("threads", [1, 3])
def test_a_capture_starting_at_a_picture_that_is_no_access_point(clip, name, shows, threads):
    path = clip(name)
    entries = packet_entries(path, "flags")
    assert entries and not any(p["flags"].startswith("K") for p in entries)
    assert shows(len(entries), cli_picture_count(path))
    session = morvane.H264DecoderSession(str(path), threads=threads)
    if name == "starts_at_intra_b.h264" and cli_libavcodec() != morvane.build_info()["libavcodec"]:
        # The module counts what its own FFmpeg's decoder puts out; FFmpeg 8 puts out one
        # picture fewer than the 5.1 of Debian's CLI.
        assert 0 < session.num_frames <= len(entries)
        return
    assert session.num_frames == cli_picture_count(path)
