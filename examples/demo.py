"""Draws one frame of a video as morvane decodes it and prints the QPs of all its frames.

    python examples/demo.py [VIDEO] [--frame N] [--out PNG] [--rows N]

The PNG shows the frame's luma plane, with H.264's loop filter skipped, beside its QP map
(one value per 16x16 macroblock) as a heatmap. The summary gives the mean, min and max QP
of each frame and of each picture type. The module does not report picture types: they
come from `ffprobe -show_frames` when ffprobe is installed, and are left out otherwise.
"""

from __future__ import annotations

import argparse
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO

import matplotlib

matplotlib.use("Agg")  # files only, no window

import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt
from tqdm import tqdm

import morvane

SAMPLE = Path(__file__).resolve().parent / "media" / "sample.mp4"
FIGURE_INCHES, DPI = (12, 5), 100  # a 1200 x 500 PNG


@dataclass
class QPStats:
    """QPs of one or more frames. Macroblocks without a QP (-1 in the map) are left out."""

    total: int = 0
    count: int = 0
    low: int = 255
    high: int = -1
    frames: int = 0

    @classmethod
    def of(cls, qp: npt.NDArray[np.int8]) -> QPStats:
        valid = qp[qp >= 0]
        if not valid.size:
            return cls(frames=1)
        return cls(int(valid.sum(dtype=np.int64)), valid.size, int(valid.min()), int(valid.max()), 1)

    def __add__(self, other: QPStats) -> QPStats:
        return QPStats(self.total + other.total, self.count + other.count, min(self.low, other.low),
                       max(self.high, other.high), self.frames + other.frames)

    def row(self) -> str:
        if not self.count:
            return f"{'-':>6} {'-':>4} {'-':>4}"
        return f"{self.total / self.count:6.1f} {self.low:4d} {self.high:4d}"


def picture_types(path: Path, num_frames: int) -> tuple[list[str] | None, str]:
    """Each frame's picture type (I, P, B, ...) from ffprobe, and where the types came from."""
    if shutil.which("ffprobe") is None:
        return None, "picture types unknown: ffprobe is not installed"
    cmd = ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pict_type",
           "-of", "default=nw=1:nk=1", str(path)]
    run = subprocess.run(cmd, capture_output=True, text=True)
    types = [t for t in run.stdout.split() if t]
    if run.returncode != 0 or len(types) != num_frames:
        # Frames are matched by position, which only holds when both count the same ones.
        return None, (f"picture types unknown: ffprobe decoded {len(types)} pictures, "
                      f"the session has {num_frames} frames")
    return types, "picture types from ffprobe -show_frames"


def bit_depth(pix_fmt: str) -> int:
    """8 for yuv420p or gray, 10 for yuv420p10le or gray10le."""
    m = re.search(r"(\d+)(?:le|be)$", pix_fmt)
    return int(m[1]) if m else 8


def draw(session: morvane.H264DecoderSession, frame: int, label: str, png: BinaryIO) -> None:
    w, h = session.width, session.height
    luma = session.get_plane_data(frame, 0)[:, :w]  # drop the row padding
    qp = session.get_qpmap(frame)
    fig, (left, right) = plt.subplots(1, 2, figsize=FIGURE_INCHES, dpi=DPI, layout="constrained")
    fig.suptitle(f"frame {frame}{label} of {session.num_frames}, {w}x{h} {session.pix_fmt}")
    left.imshow(luma, cmap="gray", vmin=0, vmax=(1 << bit_depth(session.pix_fmt)) - 1, interpolation="nearest")
    left.set_title("luma, loop filter skipped")
    # Both panels in luma sample coordinates: macroblock (r, c) covers 16c..16c+15 across.
    valid = qp[qp >= 0]
    heat = right.imshow(np.ma.masked_less(qp, 0), cmap=plt.get_cmap("viridis").with_extremes(bad="lightgray"),
                        vmin=int(valid.min()) if valid.size else 0, vmax=int(valid.max()) if valid.size else 51,
                        extent=(0, 16 * qp.shape[1], 16 * qp.shape[0], 0), interpolation="nearest")
    right.set_xlim(0, w)
    right.set_ylim(h, 0)
    right.set_title(f"QP per 16x16 macroblock ({qp.shape[0]} x {qp.shape[1]}; gray: none)")
    fig.colorbar(heat, ax=right, label="QP", shrink=0.9)
    fig.savefig(png, format="png")
    plt.close(fig)


def print_summary(session: morvane.H264DecoderSession, video: Path, rows: int) -> list[str] | None:
    """Prints the QPs of the first `rows` frames and of each picture type; returns the types."""
    n = session.num_frames
    print(f"{video}: {session.width}x{session.height} {session.pix_fmt}, {session.fps:g} fps, {n} frames")
    with ThreadPoolExecutor(1) as pool:
        probing = pool.submit(picture_types, video, n)  # ffprobe decodes the file meanwhile
        # A progress bar on terminals only, gone when done: a long file takes a while.
        frames = [QPStats.of(session.get_qpmap(i))
                  for i in tqdm(range(n), desc="QP maps", unit="frame", disable=None, leave=False)]
        types, source = probing.result()
    print("frame type   mean  min  max")
    for i, stats in enumerate(frames[:rows]):
        print(f"{i:5d}    {types[i] if types else '?'} {stats.row()}")
    if rows < n:
        print(f"  ... {n - rows} more frames (--rows 0 lists them all)")
    print(f"per picture type ({source}):")
    print(" type frames   mean  min  max")
    if types:
        per_type: dict[str, QPStats] = {}
        for kind, stats in zip(types, frames):
            per_type[kind] = per_type.get(kind, QPStats()) + stats
        order = {"I": 0, "P": 1, "B": 2}
        for kind, stats in sorted(per_type.items(), key=lambda item: order.get(item[0], 3)):
            print(f"    {kind} {stats.frames:6d} {stats.row()}")
    print(f"  all {n:6d} {sum(frames, QPStats()).row()}")
    return types


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("video", nargs="?", type=Path, default=SAMPLE, metavar="VIDEO",
                        help="an H.264 video file (default: the bundled clip examples/media/sample.mp4)")
    parser.add_argument("--frame", type=int, metavar="N",
                        help="display index of the frame to draw (default: the middle one)")
    parser.add_argument("--out", type=Path, default=Path("out/demo.png"), metavar="PNG",
                        help="the PNG to write (default: %(default)s)")
    parser.add_argument("--rows", type=int, default=10, metavar="N",
                        help="frames to list one by one, 0 for all (default: %(default)s)")
    args = parser.parse_args(argv)

    if not args.video.is_file():
        parser.error(f"no such file: {args.video}")
    try:
        session = morvane.H264DecoderSession(str(args.video))
    except RuntimeError as e:
        parser.error(str(e))
    n = session.num_frames
    frame = n // 2 if args.frame is None else args.frame
    if not 0 <= frame < n:
        parser.error(f"frame {frame} is out of range: {args.video} has {n} frames, 0 to {n - 1}")
    if args.rows < 0:
        parser.error("--rows must be 0 or more")
    out: Path = args.out
    try:  # before the long part, so that a bad path fails at once
        if not out.parent.exists():
            out.parent.mkdir(parents=True)
        png = open(out, "wb")
    except OSError as e:
        parser.error(f"cannot write {out}: {e.strerror}")

    try:
        types = print_summary(session, args.video, n if args.rows == 0 else min(args.rows, n))
        label = f" ({types[frame]})" if types else ""
        with png:
            draw(session, frame, label, png)
    except RuntimeError as e:  # a damaged file: "Failed to decode frame N"
        print(f"demo: {e}", file=sys.stderr)
        return 1
    print(f"wrote {out.resolve()}: frame {frame}{label}, luma beside its QP map")
    return 0


if __name__ == "__main__":
    sys.exit(main())
