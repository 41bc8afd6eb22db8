"""References the project does not compute itself: FFmpeg's command-line decoder and prober."""

from __future__ import annotations

import functools
import re
import subprocess
from pathlib import Path

import numpy as np

# Bytes per sample and (log2 chroma w, log2 chroma h, planes) of the formats the tests use.
FORMATS = {
    "yuv420p": (1, 1, 1, 3), "yuv422p": (1, 1, 0, 3), "yuv444p": (1, 0, 0, 3), "gray": (1, 0, 0, 1),
    "yuv420p10le": (2, 1, 1, 3), "yuv422p10le": (2, 1, 0, 3), "yuv444p10le": (2, 0, 0, 3),
    "gray10le": (2, 0, 0, 1),
}


def plane_shapes(pix_fmt: str, width: int, height: int) -> list[tuple[int, int]]:
    """(rows, samples) of each plane."""
    _, cw, ch, planes = FORMATS[pix_fmt]
    chroma = (-(-height >> ch), -(-width >> cw))
    return [(height, width)] + [chroma] * (planes - 1)


def _cli_decode(path: Path, pix_fmt: str, deblock: bool, *options: str) -> bytes:
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-noautorotate", "-flags", "unaligned"]
    if not deblock:
        cmd += ["-skip_loop_filter", "all"]
    # passthrough: one output frame per decoded picture, never duplicated or dropped to
    # fit a constant frame rate.
    cmd += [*options, "-i", str(path), "-map", "0:v:0", "-fps_mode", "passthrough",
            "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"]
    return subprocess.run(cmd, check=True, capture_output=True).stdout


def _split(raw: bytes, pix_fmt: str, sizes: list[tuple[int, int]]) -> list[list[np.ndarray]]:
    """The CLI's raw output cut into the planes of frames of the given (width, height)."""
    bps = FORMATS[pix_fmt][0]
    dtype = np.uint16 if bps == 2 else np.uint8
    frames, pos = [], 0
    for width, height in sizes:
        planes = []
        for r, c in plane_shapes(pix_fmt, width, height):
            planes.append(np.frombuffer(raw, dtype=dtype, count=r * c, offset=pos).reshape(r, c))
            pos += r * c * bps
        frames.append(planes)
    assert pos == len(raw), "the CLI's output is not the frames expected"
    return frames


@functools.lru_cache(maxsize=8)
def decode_all(path: Path, pix_fmt: str, width: int, height: int, deblock: bool = False) -> list[list[np.ndarray]]:
    """Every displayed frame as decoded by the ffmpeg CLI, with the loop filter skipped
    unless `deblock`, in the stream's own pixel format: a list of planes per frame. The
    pictures are the coded ones (no display rotation) and exactly the cropping window,
    also when it starts off a 32-byte boundary (-flags unaligned)."""
    raw = _cli_decode(path, pix_fmt, deblock)
    shapes = plane_shapes(pix_fmt, width, height)
    frame_bytes = sum(r * c for r, c in shapes) * FORMATS[pix_fmt][0]
    assert len(raw) % frame_bytes == 0, "the CLI's output is not a whole number of frames"
    return _split(raw, pix_fmt, [(width, height)] * (len(raw) // frame_bytes))


def frame_sizes(path: Path) -> list[tuple[int, int]]:
    """(width, height) of every decoded picture of the first video stream, as ffprobe sees them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "frame=width,height", "-of", "csv=p=0", str(path)],
                         check=True, capture_output=True, text=True).stdout
    return [(int(w), int(h)) for w, h in (line.split(",")[:2] for line in out.split())]


@functools.lru_cache(maxsize=2)
def decode_at_own_sizes(path: Path, pix_fmt: str) -> list[list[np.ndarray]]:
    """As decode_all, for a stream whose pictures change size: each frame at its own size.
    By default the CLI scales every picture to the first one's size; without rebuilding its
    filters on the change (-reinit_filter 0) it passes each picture on as decoded."""
    return _split(_cli_decode(path, pix_fmt, False, "-reinit_filter", "0"), pix_fmt, frame_sizes(path))


def ffprobe_frame_count(path: Path) -> int:
    """Frames of the first video stream as `ffprobe -count_frames` counts them."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
         "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1:nk=1", str(path)],
        check=True, capture_output=True, text=True).stdout
    # MPEG-TS lists the stream once per program.
    return int(out.split()[0])


HEADER_FIELD = re.compile(r"\]\s+\d+\s+(bit_depth_luma_minus8|pic_init_qp_minus26|slice_qp_delta)\s+[01]+ = (-?\d+)$")


def slice_qps(path):
    """QP'Y of every slice as its headers code it (QPY = 26 + pic_init_qp_minus26 +
    slice_qp_delta, plus 6 per bit beyond 8), read with FFmpeg's bitstream tracer. Profiles
    below High code no bit depth: 8 bits."""
    log = subprocess.run(["ffmpeg", "-nostdin", "-i", str(path), "-c", "copy", "-bsf:v", "trace_headers",
                          "-f", "null", "-"], check=True, capture_output=True, text=True).stderr
    fields, qps = {}, []
    for line in log.splitlines():
        if m := HEADER_FIELD.search(line):
            fields[m[1]] = int(m[2])
            if m[1] == "slice_qp_delta":
                qps.append(26 + fields["pic_init_qp_minus26"] + fields["slice_qp_delta"]
                           + 6 * fields.get("bit_depth_luma_minus8", 0))
    return qps
