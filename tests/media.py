"""The catalogue of test media: every clip the tests use, with the command that makes it.

Clips are made on first use with the ffmpeg and x264 command-line tools and kept in
MORVANE_MEDIA_DIR (default $XDG_CACHE_HOME/morvane/media, ~/.cache/morvane/media without
XDG_CACHE_HOME, beside the FFmpeg build). A clip is remade when its command
changes, or a tool of tests/tools that it runs. `python tests/media.py` makes them all,
for the C++ tests, on as many processes as there are cores.

Every encoder and filter runs on one thread, so that a clip depends only on its command
and the tools' versions, never on the machine's cores; `scripts/check-media.sh` checks
that the clips made on two cores are those made on all.

In a command, "{out}" is the clip's own path and "{NAME}" the path of another clip of the
catalogue, which is made first.
"""

from __future__ import annotations

import hashlib
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

# The project's cache folder, where scripts/build-ffmpeg.sh keeps the FFmpeg build too.
CACHE_DIR = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "morvane"
MEDIA_DIR = Path(os.environ.get("MORVANE_MEDIA_DIR") or CACHE_DIR / "media")

TOOLS = Path(__file__).parent / "tools"

# Every encoder on one thread, and the filters too: x264's output (and x265's and the
# MPEG-4 encoder's) depends on its thread count, which both tools otherwise take from the
# machine's cores, so that a clip would depend on the machine that made it.
FF = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-filter_threads", "1"]
ONE_THREAD = ["-threads", "1"]
X264_ONE_THREAD = "threads=1:lookahead-threads=1"
X264_CLI = ["x264", "--quiet", "--no-progress", "--threads", "1", "--lookahead-threads", "1"]
# Matroska's muxer writes random track and segment UIDs unless told to be bit-exact.
BITEXACT = ["-fflags", "+bitexact"]


def _src(size: str, seconds: float, rate: int = 25, pattern: str = "testsrc2") -> list[str]:
    return ["-f", "lavfi", "-i", f"{pattern}=size={size}:rate={rate}", "-t", str(seconds)]


def _x264(params: str = "") -> list[str]:
    return ONE_THREAD + ["-c:v", "libx264", "-x264-params", ":".join(p for p in (X264_ONE_THREAD, params) if p)]


# x265 without its thread pool, on one frame thread, with a lookahead of one slice: the
# settings its output depends on.
X265_ONE_THREAD = "pools=none:frame-threads=1:lookahead-threads=1:lookahead-slices=0:log-level=error"


def _x265(params: str = "") -> list[str]:
    return ONE_THREAD + ["-c:v", "libx265", "-x265-params", ":".join(p for p in (X265_ONE_THREAD, params) if p)]


CATALOGUE: dict[str, list[str]] = {
    # Raw pictures for the x264 command-line encoder.
    "src_320x240.y4m": FF + _src("320x240", 2) + ["-pix_fmt", "yuv420p", "{out}"],
    # 8-bit 4:2:0, closed GOP of 25 with 3 B-frames.
    "closed_gop.mp4": FF + _src("320x240", 4) + ["-pix_fmt", "yuv420p"]
    + _x264("keyint=25:min-keyint=25:bframes=3:scenecut=0:open-gop=0") + ["{out}"],
    # Open GOP: leading B-pictures reference the previous group.
    "open_gop.mp4": FF + _src("320x240", 6) + ["-pix_fmt", "yuv420p"]
    + _x264("keyint=50:min-keyint=50:bframes=3:scenecut=0:open-gop=1") + ["{out}"],
    # One key-frame group of 425 frames, far longer than the cache holds; no B-frames.
    "long_gop.mp4": FF + _src("64x64", 17) + ["-pix_fmt", "yuv420p"]
    + _x264("keyint=1000:min-keyint=1000:bframes=0:scenecut=0") + ["{out}"],
    # Pixel formats and sizes, with x264's default deblocking and adaptive quantisation.
    "hd1080.mp4": FF + _src("1920x1080", 0.8) + ["-pix_fmt", "yuv420p"]
    + _x264("keyint=10:bframes=3:crf=30") + ["{out}"],
    "hd720.mp4": FF + _src("1280x720", 0.6) + ["-pix_fmt", "yuv420p"] + _x264("crf=30") + ["{out}"],
    "yuv420p10.mp4": FF + _src("320x240", 4) + ["-pix_fmt", "yuv420p10le"]
    + _x264("keyint=25:crf=30") + ["{out}"],
    "yuv422p.mp4": FF + _src("320x240", 2) + ["-pix_fmt", "yuv422p"] + _x264("crf=30") + ["{out}"],
    # Odd sizes: the crop runs on a format without chroma subsampling, so it keeps 321 x 241.
    "yuv444p_odd.mp4": FF + _src("322x242", 2) + ["-vf", "format=yuv444p,crop=321:241"]
    + _x264("crf=30") + ["{out}"],
    # Monochrome H.264 (chroma_format_idc 0); limited range, so the decoder reports yuv420p.
    "gray_odd.mp4": FF + _src("322x242", 2) + ["-vf", "format=gray,crop=321:241", "-color_range", "tv"]
    + _x264("crf=30") + ["{out}"],
    # Constant QP 30 in every macroblock of every I, P and B picture.
    "qp30.mp4": FF + _src("320x240", 4) + ["-pix_fmt", "yuv420p"]
    + _x264("qp=30:aq-mode=0:ipratio=1:pbratio=1:keyint=25:bframes=3") + ["{out}"],
    "qp30_10bit.mp4": FF + _src("320x240", 2) + ["-pix_fmt", "yuv420p10le"]
    + _x264("qp=30:aq-mode=0:ipratio=1:pbratio=1:keyint=25:bframes=3") + ["{out}"],
    # Constant QP 30 with I, P, reference-B and B pictures at different QPs. The stats file
    # comes from the same single-threaded, deterministic encode and lists each input
    # picture's type and QP as x264 chose them.
    "qp_ratios.mkv": (_ratios := [*X264_CLI, "--qp", "30",
                                  "--aq-mode", "0", "--ipratio", "1.4", "--pbratio", "1.3", "--bframes", "3",
                                  "--keyint", "25", "--min-keyint", "25", "--scenecut", "0"])
    + ["-o", "{out}", "{src_320x240.y4m}"],
    "qp_ratios.stats": _ratios + ["--pass", "1", "--slow-firstpass", "--stats", "{out}",
                                  "-o", "/dev/null", "{src_320x240.y4m}"],
    # Chroma QP offsets; psy off, since psy-rd moves the offset.
    "chroma_qp_m5.mp4": FF + _src("320x240", 1) + ["-pix_fmt", "yuv420p"]
    + _x264("chroma-qp-offset=-5:psy=0") + ["{out}"],
    "chroma_qp_p4.mp4": FF + _src("320x240", 1) + ["-pix_fmt", "yuv420p"]
    + _x264("chroma-qp-offset=4:psy=0") + ["{out}"],
    # The GOP clips in other containers, by stream copy.
    "closed_gop.mkv": FF + ["-i", "{closed_gop.mp4}", "-c", "copy"] + BITEXACT + ["{out}"],
    "closed_gop.mov": FF + ["-i", "{closed_gop.mp4}", "-c", "copy", "{out}"],
    "open_gop.mkv": FF + ["-i", "{open_gop.mp4}", "-c", "copy"] + BITEXACT + ["{out}"],
    "open_gop.mov": FF + ["-i", "{open_gop.mp4}", "-c", "copy", "{out}"],
    # Cut by stream copy: the packets from the key frame before 1.3 s up to 1.3 s lie before
    # the edit list's start and are decoded but never displayed.
    "open_gop_cut.mp4": FF + ["-ss", "1.3", "-i", "{open_gop.mp4}", "-c", "copy", "-t", "4", "{out}"],
    "closed_gop.flv": FF + ["-i", "{closed_gop.mp4}", "-c", "copy", "{out}"],
    "closed_gop.ts": FF + ["-i", "{closed_gop.mp4}", "-c", "copy", "{out}"],
    # HEVC at constant QP 30, groups of 25 with 3 B-frames in a pyramid: closed (IDR
    # pictures), and open (CRA pictures, each followed by RASL pictures that reference the
    # group before it).
    "hevc_closed_gop.mp4": (_hevc_closed := FF + _src("320x240", 4) + ["-pix_fmt", "yuv420p"]
                            + _x265("keyint=25:min-keyint=25:scenecut=0:bframes=3:open-gop=0:qp=30:aq-mode=0"))
    + ["{out}"],
    # What x265 says it coded each frame of those clips with (tests/tools/x265_csv.py).
    "hevc_closed_gop.csv": ["python3", str(TOOLS / "x265_csv.py"), "{out}", *_hevc_closed],
    # Adaptive quantisation: a QP per coding block, around each frame's rate-control QP.
    "hevc_aq.mp4": (_hevc_aq := FF + _src("320x240", 4) + ["-pix_fmt", "yuv420p"]
                    + _x265("keyint=25:min-keyint=25:scenecut=0:bframes=3:crf=28:aq-mode=2")) + ["{out}"],
    "hevc_aq.csv": ["python3", str(TOOLS / "x265_csv.py"), "{out}", *_hevc_aq],
    # Low-delay P with AQ (as the public enhancement data sets are coded): the decoder queues
    # each picture for output at its own frame start, before it is decoded.
    "hevc_low_delay.mp4": FF + _src("320x240", 3) + ["-pix_fmt", "yuv420p"]
    + _x265("keyint=50:min-keyint=50:scenecut=0:bframes=0:crf=30:aq-mode=2") + ["{out}"],
    # 10 bits at constant QP, in Matroska.
    "hevc_10bit.mkv": (_hevc_10bit := FF + _src("320x240", 2) + ["-pix_fmt", "yuv420p10le"]
                       + _x265("keyint=25:min-keyint=25:scenecut=0:bframes=3:qp=30:aq-mode=0")) + BITEXACT + ["{out}"],
    "hevc_10bit.csv": ["python3", str(TOOLS / "x265_csv.py"), "{out}", *_hevc_10bit],
    # Chroma QP offsets in the PPS.
    "hevc_chroma_qp.mp4": FF + _src("320x240", 1) + ["-pix_fmt", "yuv420p"]
    + _x265("keyint=25:min-keyint=25:scenecut=0:bframes=3:qp=30:aq-mode=0:cbqpoffs=-5:crqpoffs=4") + ["{out}"],
    # Minimum coding blocks of 16 x 16: the QP grid is the stream's.
    "hevc_min_cu16.mp4": FF + _src("320x240", 1) + ["-pix_fmt", "yuv420p"]
    + _x265("keyint=25:min-keyint=25:scenecut=0:bframes=3:crf=28:aq-mode=2:min-cu-size=16") + ["{out}"],
    # The MP4 muxer tags HEVC hev1 (parameter sets may come in band); hvc1 keeps them in
    # the sample entry only.
    "hevc_closed_gop_hvc1.mp4": FF + ["-i", "{hevc_closed_gop.mp4}", "-c", "copy", "-tag:v", "hvc1", "{out}"],
    "hevc_open_gop.mp4": FF + _src("320x240", 4) + ["-pix_fmt", "yuv420p"]
    + _x265("keyint=25:min-keyint=25:scenecut=0:bframes=3:open-gop=1:qp=30:aq-mode=0") + ["{out}"],
    **{f"hevc_{gop}_gop.{ext}": FF + ["-i", f"{{hevc_{gop}_gop.mp4}}", "-c", "copy"] + BITEXACT + ["{out}"]
       for gop in ("closed", "open") for ext in ("mkv", "hevc", "mov", "ts")},
    # Raw HEVC from the CRA picture at 1 s on: the decoder skips its RASL pictures.
    "hevc_open_gop_cut.hevc": FF + ["-ss", "1.1", "-i", "{hevc_open_gop.mp4}", "-c", "copy", "{out}"],
    # Files that must not open.
    "audio_only.m4a": FF + ["-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac"] + ONE_THREAD + ["{out}"],
    # The audio-only containers, whose demuxers the project's FFmpeg keeps to name them.
    **{f"audio_only.{ext}": FF + ["-f", "lavfi", "-i", "sine=d=1", "-c:a", codec] + ONE_THREAD + BITEXACT + ["{out}"]
       for ext, codec in [("mp3", "libmp3lame"), ("wav", "pcm_s16le"), ("aac", "aac"), ("flac", "flac"),
                          ("ogg", "libvorbis")]},
    # An mp4 whose movie box holds no track at all (the ffmpeg CLI refuses to write one).
    "no_streams.mp4": ["python3", "-c", "import sys; open(sys.argv[1], 'wb').write("
                       "bytes.fromhex('000000106674797069736f6d0000020000000008') + b'moov')", "{out}"],
    # An FLV header followed by empty tags only: the demuxer finds no stream before the end.
    "empty_tags.flv": ["python3", "-c", "import sys; open(sys.argv[1], 'wb').write("
                       "bytes.fromhex('464c5601000000000900000000') + (bytes(11) + b'\\0\\0\\0\\x0b') * 8)",
                       "{out}"],
    # A video track whose every packet the noise filter dropped, beside an audio track.
    "no_video_packets.mkv": FF + ["-i", "{closed_gop.mp4}", "-f", "lavfi", "-i", "sine=d=1",
                                  "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-bsf:v", "noise=drop=1",
                                  "-c:a", "aac"] + ONE_THREAD + BITEXACT + ["{out}"],
    # MPEG-4 Part 2, which the project's FFmpeg has no decoder for.
    "mpeg4.mp4": FF + _src("320x240", 1) + ONE_THREAD + ["-c:v", "mpeg4", "{out}"],
    # HEVC, which a distribution's FFmpeg decodes, without H.264's QP maps.
    "hevc.mp4": FF + _src("320x240", 0.4) + ["-pix_fmt", "yuv420p"] + ONE_THREAD
    + ["-c:v", "libx265", "-x265-params", "log-level=error:pools=1:frame-threads=1", "{out}"],
    # 640 x 360, the size of many sessions open at once in a pipeline.
    # The deblocking filter off in every slice (disable_deblocking_filter_idc 1): progressive,
    # and interlaced with MBAFF (field and frame macroblock pairs).
    "no_deblock.mp4": FF + _src("320x240", 2) + ["-pix_fmt", "yuv420p"]
    + _x264("keyint=25:bframes=3:no-deblock=1") + ["{out}"],
    "no_deblock_mbaff.mp4": FF + _src("320x240", 2) + ["-pix_fmt", "yuv420p", "-flags", "+ildct+ilme"]
    + _x264("keyint=25:bframes=3:tff=1:no-deblock=1") + ["{out}"],
    # Two slices a picture, the filter off in the first (disable_deblocking_filter_idc 1) and
    # on within the second but across its edge (idc 2), which no encoder here writes.
    "no_deblock_slices_x264.h264": FF + _src("320x240", 2) + ["-pix_fmt", "yuv420p", "-profile:v", "baseline"]
    + _x264("keyint=25:no-deblock=1:slices=2") + ["-bsf:v", "h264_mp4toannexb", "{out}"],
    "deblock_within_slices.h264": ["python3", str(TOOLS / "deblock_within_slices.py"), "{out}",
                                   "{no_deblock_slices_x264.h264}"],
    # One key-frame group of 250 pictures at CRF 37, each a reference, along which pictures
    # decoded without the filter drift from the stream.
    "drift_crf37.mp4": FF + _src("640x360", 10) + ["-pix_fmt", "yuv420p"]
    + _x264("keyint=250:min-keyint=250:scenecut=0:crf=37:bframes=0") + ["{out}"],
    "sd360.mp4": FF + _src("640x360", 2) + ["-pix_fmt", "yuv420p"] + _x264("keyint=25:crf=30") + ["{out}"],
    # 1080p in one key-frame group of 250 frames: reaching the last frame decodes them all,
    # for about a second on one thread.
    "long_gop_1080.mp4": FF + _src("1920x1080", 10) + ["-pix_fmt", "yuv420p", "-preset", "ultrafast"]
    + _x264("keyint=1000:min-keyint=1000:scenecut=0:bframes=0") + ["{out}"],
    # The same in MPEG-TS, whose stream FFmpeg's analysis knows only by reading its first
    # pictures (an intra picture of 1080p spans many of its 188-byte packets).
    "long_gop_1080.ts": FF + ["-i", "{long_gop_1080.mp4}", "-c", "copy", "{out}"],
    # Three closed groups of 50 at 1080p: a batch of their last frames keeps three decoders
    # busy for a while.
    "groups_1080.mp4": FF + _src("1920x1080", 6) + ["-pix_fmt", "yuv420p", "-preset", "ultrafast"]
    + _x264("keyint=50:min-keyint=50:scenecut=0:bframes=0:open-gop=0") + ["{out}"],
    # The same in Matroska and MPEG-TS: files large enough that what an opening fetches of
    # them over a URL shows against their size.
    "groups_1080.mkv": FF + ["-i", "{groups_1080.mp4}", "-c", "copy"] + BITEXACT + ["{out}"],
    "groups_1080.ts": FF + ["-i", "{groups_1080.mp4}", "-c", "copy", "{out}"],
    # Audio at index 0, then 320 x 240 at 25 fps and 160 x 120 at 30 fps.
    "audio_two_videos.mp4": FF + ["-f", "lavfi", "-i", "sine=d=1"] + _src("320x240", 1)
    + ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-map", "0:a", "-map", "1:v", "-map", "2:v",
       "-t", "1", "-c:a", "aac", "-pix_fmt", "yuv420p"] + _x264() + ["{out}"],
    # Frame rates: NTSC's 30000/1001, and timestamps that drift apart ever more, so that the
    # average rate (from duration and frame count) is not the base rate of the timestamps.
    "ntsc_rate.mp4": FF + ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30000/1001", "-t", "1",
                           "-pix_fmt", "yuv420p"] + _x264() + ["{out}"],
    # The same in MPEG-TS, whose 90 kHz clock and start at 1.4 s make frame times that six
    # decimals print a little early for every third frame.
    "ntsc_rate.ts": FF + ["-i", "{ntsc_rate.mp4}", "-c", "copy", "{out}"],
    "vfr.mp4": FF + _src("320x240", 2) + ["-vf", "setpts=(N+N*N/20)/25/TB", "-fps_mode", "vfr",
                                          "-pix_fmt", "yuv420p"] + _x264() + ["{out}"],
    # Pictures narrower or lower than one macroblock.
    "yuv444p_17x1.mp4": FF + _src("32x32", 0.2) + ["-vf", "format=yuv444p,crop=17:1:0:0"]
    + _x264("crf=30") + ["{out}"],
    "yuv444p_1x1.mp4": FF + _src("32x32", 0.2) + ["-vf", "format=yuv444p,crop=1:1:0:0"]
    + _x264("crf=30") + ["{out}"],
    # A cropping window off the top-left corner, written into the SPS of closed_gop.mp4 (320
    # x 240 coded, adaptive quantisation): 284 x 208 from sample (26, 20), inside the second
    # macroblock column and row, which FFmpeg's aligned cropping would start at x = 0.
    "crop_offset.mp4": FF + ["-i", "{closed_gop.mp4}", "-c", "copy", "-bsf:v",
                             "h264_metadata=crop_left=26:crop_right=10:crop_top=20:crop_bottom=12", "{out}"],
    # Cut by stream copy at a key frame that is no IDR: its first two pictures in display
    # order are leading pictures whose references were cut away. Matroska has no edit list
    # to mark them, so they keep their timestamps, yet no decoder outputs them.
    "open_gop_leading_cut.mkv": FF + ["-ss", "2", "-i", "{open_gop.mp4}", "-c", "copy",
                                      "-avoid_negative_ts", "make_non_negative"] + BITEXACT + ["{out}"],
    # Containers whose demuxers keep no index (MPEG-TS, M2TS, raw H.264) or whose packets
    # carry no pts (AVI: dts only; raw H.264: no timestamps at all).
    "open_gop.ts": FF + ["-i", "{open_gop.mp4}", "-c", "copy", "{out}"],
    "closed_gop.m2ts": FF + ["-i", "{closed_gop.mp4}", "-c", "copy", "-mpegts_m2ts_mode", "1", "{out}"],
    "open_gop.m2ts": FF + ["-i", "{open_gop.mp4}", "-c", "copy", "-mpegts_m2ts_mode", "1", "{out}"],
    "open_gop.flv": FF + ["-i", "{open_gop.mp4}", "-c", "copy", "{out}"],
    "closed_gop.avi": FF + ["-i", "{closed_gop.mp4}", "-c", "copy", "{out}"],
    "open_gop.avi": FF + ["-i", "{open_gop.mp4}", "-c", "copy", "{out}"],
    "closed_gop.h264": FF + ["-i", "{closed_gop.mp4}", "-c", "copy", "-bsf:v", "h264_mp4toannexb", "{out}"],
    "open_gop.h264": FF + ["-i", "{open_gop.mp4}", "-c", "copy", "-bsf:v", "h264_mp4toannexb", "{out}"],
    # Access unit delimiters only, but for the two IDR pictures: every other packet stays in
    # the file (so its pts is a frame) but holds no slice, and no decoder outputs a picture.
    "idr_slices_only.mp4": FF + _src("320x240", 2) + ["-pix_fmt", "yuv420p"]
    + _x264("keyint=25:min-keyint=25:bframes=3:scenecut=0:aud=1")
    + ["-bsf:v", "filter_units=remove_types=1", "{out}"],
    # Raw H.264 from the x264 CLI, without B-frames.
    "no_bframes.h264": [*X264_CLI, "--bframes", "0", "--keyint", "30",
                        "-o", "{out}", "{src_320x240.y4m}"],
    # Raw H.264 of three sizes, 8 frames each in one group with 2 B-frames, and the stream
    # they make joined: it changes size at each IDR, from 320 x 240 to 480 x 360 to 160 x 120
    # and back to 320 x 240, with new parameter sets under the same ids each time.
    "size_320x240.h264": FF + _src("320x240", 0.32) + ["-pix_fmt", "yuv420p"] + _x264("keyint=8:bframes=2")
    + ["{out}"],
    "size_480x360.h264": FF + _src("480x360", 0.32) + ["-pix_fmt", "yuv420p"] + _x264("keyint=8:bframes=2")
    + ["{out}"],
    "size_160x120.h264": FF + _src("160x120", 0.32) + ["-pix_fmt", "yuv420p"] + _x264("keyint=8:bframes=2")
    + ["{out}"],
    "size_change.h264": ["python3", "-c", "import sys; open(sys.argv[1], 'wb').write("
                         "b''.join(open(p, 'rb').read() for p in sys.argv[2:]))", "{out}",
                         "{size_320x240.h264}", "{size_480x360.h264}", "{size_160x120.h264}",
                         "{size_320x240.h264}"],
    # Parameter sets that change midway under the same ids and are not repeated at later key
    # frames: two x264 streams (CABAC, then CAVLC with other chroma offsets and no 8x8
    # transform) joined, each keeping only its first SPS and PPS. A decode that starts at
    # the second stream's second IDR needs the sets the sequential decode met at its first.
    "ps_cabac.h264": [*X264_CLI, "--keyint", "10", "--min-keyint", "10",
                      "--bframes", "2", "--frames", "30", "-o", "{out}", "{src_320x240.y4m}"],
    "ps_cavlc.h264": [*X264_CLI, "--keyint", "10", "--min-keyint", "10",
                      "--bframes", "2", "--no-cabac", "--chroma-qp-offset", "3", "--no-8x8dct", "--frames", "30",
                      "-o", "{out}", "{src_320x240.y4m}"],
    "param_sets_change.h264": ["python3", str(TOOLS / "join_annexb.py"), "{out}", "{ps_cabac.h264}",
                               "{ps_cavlc.h264}"],
    # closed_gop.h264 with 16 bytes inverted in the slice data of display frame 59 (in the
    # third group), where a one-thread sequential decode then flags that picture alone as
    # decoded with errors: the decoder conceals errors there, from any start.
    "damaged_p.h264": ["python3", str(TOOLS / "damage_annexb.py"), "{out}", "{closed_gop.h264}", "59"],
    # Timestamps that do not identify the pictures, and packets the decoder refuses. Every
    # pts 0 (Matroska keeps no dts): only the pictures' POCs give the display order.
    "pts_zero.mkv": FF + ["-i", "{closed_gop.mp4}", "-c", "copy", "-bsf:v", "setts=pts=0:dts=NOPTS"]
    + BITEXACT + ["{out}"],
    # Two clips of one size joined byte for byte, each with its clock from the same start:
    # the second repeats the first one's timestamps.
    "mandelbrot.ts": FF + _src("320x240", 2, pattern="mandelbrot") + ["-pix_fmt", "yuv420p"]
    + _x264("keyint=25:min-keyint=25:bframes=3:scenecut=0") + ["{out}"],
    "clocks_restart.ts": ["python3", "-c", "import sys; open(sys.argv[1], 'wb').write("
                          "b''.join(open(p, 'rb').read() for p in sys.argv[2:]))", "{out}",
                          "{closed_gop.ts}", "{mandelbrot.ts}"],
    # The movie box first, and the file cut 10 bytes into the last sample's last NAL unit.
    "truncated_last.mp4": ["python3", "-c", "import sys; open(sys.argv[1], 'wb').write("
                           "open(sys.argv[2], 'rb').read()[:-10])", "{out}", "{small_gop_faststart.mp4}"],
    # One disposable picture's NAL unit length made to run past its sample: the decoder
    # refuses that packet ("Invalid NAL unit size") and decodes the rest.
    "overrun_nal.mp4": ["python3", str(TOOLS / "overrun_nal_length.py"), "{out}", "{closed_gop.mp4}", "5"],
    # The same damage in the second IDR sample: the container lists it as a key frame, the
    # demuxer (whose parser finds no picture there) does not.
    "overrun_idr.mp4": ["python3", str(TOOLS / "overrun_nal_length.py"), "{out}", "{closed_gop.mp4}", "1", "idr"],
    # Captures that start at an I picture that is no IDR picture and has no recovery point,
    # cut from x264 streams whose 21st picture is such an I picture (the qpfile's "i"):
    # which of their first pictures come out is the decoder's "recovered" heuristic's call.
    "intra_at_20.qpfile": ["python3", "-c", "import sys; open(sys.argv[1], 'w').write('0 I\\n20 i\\n')", "{out}"],
    "intra_at_20.h264": [*X264_CLI, "--bframes", "0", "--keyint", "1000", "--min-keyint", "1000", "--scenecut", "0",
                         "--qpfile", "{intra_at_20.qpfile}", "--frames", "50", "-o", "{out}", "{src_320x240.y4m}"],
    "intra_at_20_b.h264": [*X264_CLI, "--bframes", "1", "--ref", "1", "--keyint", "1000", "--min-keyint", "1000",
                           "--scenecut", "0", "--qpfile", "{intra_at_20.qpfile}", "--frames", "50",
                           "-o", "{out}", "{src_320x240.y4m}"],
    # Without B-frames: every picture comes out, the I picture's too.
    # In MP4, with its I picture (no IDR, no recovery point) listed as a sync sample as well,
    # as muxers that list every I picture do: FFmpeg's parser does not flag it as a key frame.
    "intra_at_20.mp4": FF + ["-i", "{intra_at_20.h264}", "-c", "copy"] + BITEXACT + ["{out}"],
    "intra_listed_as_sync.mp4": ["python3", str(TOOLS / "list_sync_sample.py"), "{out}", "{intra_at_20.mp4}", "21"],
    "starts_at_intra.h264": ["python3", str(TOOLS / "cut_at_intra.py"), "{out}", "{intra_at_20.h264}", "1"],
    # With B-frames: FFmpeg 8 drops the P picture decoded before the I picture came out,
    # FFmpeg 5.1 drops none.
    "starts_at_intra_b.h264": ["python3", str(TOOLS / "cut_at_intra.py"), "{out}", "{intra_at_20_b.h264}", "1"],
    # An open-GOP key frame without its recovery point SEI (x264's memory management
    # commands there name pictures that were cut away): nothing ever comes out.
    "open_gop_no_sei.h264": FF + ["-i", "{open_gop.h264}", "-c", "copy", "-bsf:v", "filter_units=remove_types=6",
                                  "{out}"],
    "starts_at_open_intra.h264": ["python3", str(TOOLS / "cut_at_intra.py"), "{out}", "{open_gop_no_sei.h264}", "1"],
    # CENC (AES-CTR) with a fixed key, and bit-exact for a fixed IV: every packet carries its
    # encryption info.
    "encrypted.mp4": FF + ["-i", "{small_gop.mp4}", "-c", "copy", "-encryption_scheme", "cenc-aes-ctr",
                           "-encryption_key", "00112233445566778899aabbccddeeff",
                           "-encryption_kid", "ffeeddccbbaa99887766554433221100"] + BITEXACT + ["{out}"],
    # Small clips that the bad-input corpus is cut from and the fuzzer starts from: 96 x 64,
    # 25 frames in groups of 10 with 2 B-frames, about 12 kB; mp4 with the movie box last
    # (the ffmpeg default) and first (faststart), Matroska, MPEG-TS and raw H.264.
    "small_gop.mp4": FF + _src("96x64", 1) + ["-pix_fmt", "yuv420p"]
    + _x264("keyint=10:min-keyint=10:bframes=2:scenecut=0") + ["{out}"],
    "small_gop_faststart.mp4": FF + ["-i", "{small_gop.mp4}", "-c", "copy", "-movflags", "+faststart", "{out}"],
    "small_gop.mkv": FF + ["-i", "{small_gop.mp4}", "-c", "copy"] + BITEXACT + ["{out}"],
    "small_gop.ts": FF + ["-i", "{small_gop.mp4}", "-c", "copy", "{out}"],
    "small_gop.h264": FF + ["-i", "{small_gop.mp4}", "-c", "copy", "-bsf:v", "h264_mp4toannexb", "{out}"],
    # 4:4:4 raw H.264 of the same size, 10 frames: appended to small_gop.h264 it changes the
    # chroma planes' size midway.
    "small_444.h264": FF + _src("96x64", 0.4) + ["-pix_fmt", "yuv444p"] + _x264() + ["{out}"],
}


def _needed(token: str) -> str | None:
    """The clip a command's token names, if it names one."""
    return token[1:-1] if re.fullmatch(r"\{[^{}]+\.[a-z0-9]+\}", token) else None


def _command(name: str) -> list[str]:
    return [path(n).as_posix() if (n := _needed(t)) else t for t in CATALOGUE[name]]


def _needs(name: str) -> list[str]:
    """The clips the clip's command names."""
    if name not in CATALOGUE:
        raise KeyError(f"{name} is not in the test media catalogue")
    return [n for t in CATALOGUE[name] if (n := _needed(t))]


def _depth(name: str) -> int:
    """0 for a clip made from no other clip, else one more than the deepest clip it needs."""
    return max((1 + _depth(n) for n in _needs(name)), default=0)


def make(names: list[str]) -> list[Path]:
    """The clips' paths, made where needed on as many processes as the process has cores
    (each encode runs on one thread). A clip is made only after every clip it needs, so
    that none is made twice at once."""
    todo, queue = set(), list(names)
    while queue:
        if (name := queue.pop()) not in todo:
            todo.add(name)
            queue += _needs(name)
    with ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        for level in sorted({_depth(n) for n in todo}):
            list(pool.map(path, sorted(n for n in todo if _depth(n) == level)))
    return [path(n) for n in names]


def _digest(cmd: list[str]) -> str:
    """What a clip made by `cmd` is known by in its stamp."""
    # The project's own tools that a command runs count as part of it, by their text and by
    # their place in the project, not on the disk: two clones sharing the folder would
    # otherwise each find the other's clips made by another command, and make them again
    # under the other's open sessions.
    tools = [Path(t).read_bytes() for t in cmd if Path(t).parent == TOOLS]
    named = [Path(t).relative_to(TOOLS.parent).as_posix() if Path(t).parent == TOOLS else t for t in cmd]
    return hashlib.sha256(b"\0".join([t.encode() for t in named] + tools)).hexdigest()


def path(name: str) -> Path:
    """The clip's path, made first when it is missing or its command changed."""
    if name not in CATALOGUE:
        raise KeyError(f"{name} is not in the test media catalogue")
    MEDIA_DIR.mkdir(parents=True, exist_ok=True)
    target = MEDIA_DIR / name
    cmd = _command(name)
    digest = _digest(cmd)
    stamp = MEDIA_DIR / f"{name}.cmd"
    if target.exists() and stamp.exists() and stamp.read_text().split("\n", 1)[0] == digest:
        return target
    # Made under a temporary name in the same folder and renamed, so that concurrent test
    # processes never see half a file.
    fd, tmp = tempfile.mkstemp(dir=MEDIA_DIR, prefix=".tmp-", suffix=Path(name).suffix)
    os.close(fd)
    try:
        run = [tmp if t == "{out}" else t for t in cmd]
        subprocess.run(run, check=True, stdin=subprocess.DEVNULL)
        os.replace(tmp, target)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    stamp.write_text(digest + "\n" + " ".join(cmd) + "\n")
    return target


if __name__ == "__main__":
    for made in make(sys.argv[1:] or list(CATALOGUE)):
        print(made)
