"""References the project does not compute itself: FFmpeg's command-line decoder and prober."""

from __future__ import annotations

import functools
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


@functools.lru_cache(maxsize=8)
def decode_all(path: Path, pix_fmt: str, width: int, height: int, deblock: bool = False) -> list[list[np.ndarray]]:
    """Every displayed frame as decoded by the ffmpeg CLI, with the loop filter skipped
    unless `deblock`, in the stream's own pixel format: a list of planes per frame."""
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-threads", "1"]
    if not deblock:
        cmd += ["-skip_loop_filter", "all"]
    # passthrough: one output frame per decoded picture, never duplicated or dropped to
    # fit a constant frame rate.
    cmd += ["-i", str(path), "-map", "0:v:0", "-fps_mode", "passthrough",
            "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"]
    raw = subprocess.run(cmd, check=True, capture_output=True).stdout
    bps = FORMATS[pix_fmt][0]
    dtype = np.uint16 if bps == 2 else np.uint8
    shapes = plane_shapes(pix_fmt, width, height)
    frame_bytes = sum(r * c for r, c in shapes) * bps
    assert len(raw) % frame_bytes == 0, "the CLI's output is not a whole number of frames"
    frames = []
    for off in range(0, len(raw), frame_bytes):
        planes, pos = [], off
        for r, c in shapes:
            n = r * c * bps
            planes.append(np.frombuffer(raw, dtype=dtype, count=r * c, offset=pos).reshape(r, c))
            pos += n
        frames.append(planes)
    return frames


def ffprobe_frame_count(path: Path) -> int:
    """Frames of the first video stream as `ffprobe -count_frames` counts them."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
         "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1:nk=1", str(path)],
        check=True, capture_output=True, text=True).stdout
    # MPEG-TS lists the stream once per program.
    return int(out.split()[0])
