"""Draws one frame of a video as morvane decodes it and prints the QPs of all its frames.

    python examples/demo.py [VIDEO] [--frame N] [--out PNG] [--rows N]

The PNG shows the frame's luma plane, with H.264's loop filter skipped, beside its QP map
(one value per 16x16 macroblock) as a heatmap. The summary gives the mean, min and max QP
of each frame and of each picture type, as FFmpeg's decoder reports it (Frame.pict_type).
"""

from __future__ import annotations

import argparse
import os
import sys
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


def draw(session: morvane.H264DecoderSession, frame: morvane.Frame, png: BinaryIO) -> None:
    w, h = frame.width, frame.height
    luma = frame.planes[0]  # the visible samples, no row padding
    qp = frame.qp
    fig, (left, right) = plt.subplots(1, 2, figsize=FIGURE_INCHES, dpi=DPI, layout="constrained")
    fig.suptitle(f"frame {frame.index} ({frame.pict_type}) of {len(session)}, {w}x{h} {session.pix_fmt}")
    left.imshow(luma, cmap="gray", vmin=0, vmax=(1 << session.bit_depth) - 1, interpolation="nearest")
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


def print_summary(session: morvane.H264DecoderSession, video: str, rows: int) -> None:
    """Prints the QPs of the first `rows` frames and of each picture type."""
    n = len(session)
    print(f"{video}: {session.width}x{session.height} {session.pix_fmt}, {session.fps:g} fps, {n} frames")
    # A progress bar on terminals only, gone when done: a long file takes a while.
    frames = [(f.pict_type, QPStats.of(f.qp))
              for f in tqdm(session, total=n, desc="QP maps", unit="frame", disable=None, leave=False)]
    print("frame type   mean  min  max")
    for i, (kind, stats) in enumerate(frames[:rows]):
        print(f"{i:5d}    {kind} {stats.row()}")
    if rows < n:
        print(f"  ... {n - rows} more frames (--rows 0 lists them all)")
    print("per picture type (as the decoder reports it):")
    print(" type frames   mean  min  max")
    per_type: dict[str, QPStats] = {}
    for kind, stats in frames:
        per_type[kind] = per_type.get(kind, QPStats()) + stats
    order = {"I": 0, "P": 1, "B": 2}
    for kind, stats in sorted(per_type.items(), key=lambda item: order.get(item[0], 3)):
        print(f"    {kind} {stats.frames:6d} {stats.row()}")
    print(f"  all {n:6d} {sum((stats for _, stats in frames), QPStats()).row()}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("video", nargs="?", metavar="VIDEO",
                        help="an H.264 video file (default: the bundled clip examples/media/sample.mp4)")
    parser.add_argument("--frame", type=int, metavar="N",
                        help="display index of the frame to draw (default: the middle one)")
    parser.add_argument("--out", type=Path, default=Path("out/demo.png"), metavar="PNG",
                        help="the PNG to write (default: %(default)s)")
    parser.add_argument("--rows", type=int, default=10, metavar="N",
                        help="frames to list one by one, 0 for all (default: %(default)s)")
    args = parser.parse_args(argv)

    # Messages name the file as the user gave it (pathlib would drop a "./"); the bundled
    # clip by its path from the working directory when it lies below it.
    given: str | None = args.video
    if given is not None:
        video = given
    else:
        video = os.path.relpath(SAMPLE) if Path.cwd() in SAMPLE.parents else str(SAMPLE)
    if not Path(video).is_file():
        parser.error(f"no such file: {video}")
    try:
        session = morvane.H264DecoderSession(video)
    except RuntimeError as e:
        parser.error(str(e))
    n = session.num_frames
    frame = n // 2 if args.frame is None else args.frame
    if not 0 <= frame < n:
        parser.error(f"frame {frame} is out of range: {video} has {n} frames, 0 to {n - 1}")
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
        print_summary(session, video, n if args.rows == 0 else min(args.rows, n))
        picture = session[frame]
        with png:
            draw(session, picture, png)
    except RuntimeError as e:  # a damaged file: "Failed to decode frame N"
        print(f"demo: {e}", file=sys.stderr)
        return 1
    print(f"wrote {out.resolve()}: frame {frame} ({picture.pict_type}), luma beside its QP map")
    return 0


if __name__ == "__main__":
    sys.exit(main())
