"""A toy QP-aware deblocking filter in NumPy, run on morvane's undeblocked pictures.

    python examples/qp_deblock.py [VIDEO] [--frame N] [--out PNG]

It smooths the luma across the edges of the 8x8 blocks, where coarse quantisation leaves
steps, with a strength that follows the QP map: the higher a macroblock's QP, the larger
the steps it flattens. The rule is borrowed from H.264's own loop filter (a step is an
artefact, and is smoothed, only while it is small against thresholds that grow with QP;
a larger one is a real edge and kept), but with rounded formulas instead of the
standard's tables, luma only, and no boundary strengths. It is an illustration of how to
steer a post-process with the QP map, not H.264's filter and not a good one.

Writes a before/after crop, scaled up 4x, with the change between them, and prints how
blocky the frame was and is.
"""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

import numpy as np
import numpy.typing as npt
from PIL import Image, ImageDraw, ImageFont

import morvane

SAMPLE = Path(__file__).resolve().parent / "media" / "sample.mp4"
Floats = npt.NDArray[np.float32]
Plane = npt.NDArray[np.uint8 | np.uint16]


def bit_depth(pix_fmt: str) -> int:
    """8 for yuv420p or gray, 10 for yuv420p10le or gray10le."""
    m = re.search(r"(\d+)(?:le|be)$", pix_fmt)
    return int(m[1]) if m else 8


def qp_per_sample(qp: npt.NDArray[np.int8], shape: tuple[int, int]) -> Floats:
    """The QP of the macroblock under each luma sample; NaN where the stream set none."""
    q = np.where(qp >= 0, qp, np.nan).astype(np.float32)
    return np.repeat(np.repeat(q, 16, axis=0), 16, axis=1)[: shape[0], : shape[1]]


def smooth_vertical_edges(y: Floats, qp: Floats) -> None:
    """Filters, in place, the edges between columns 8k-1 and 8k: p1 p0 | q0 q1."""
    x = np.arange(8, y.shape[1] - 1, 8)
    p1, p0, q0, q1 = y[:, x - 2], y[:, x - 1], y[:, x], y[:, x + 1]
    q = (qp[:, x - 1] + qp[:, x]) / 2  # the two macroblocks' mean QP, as H.264 takes it
    alpha = 0.8 * (2 ** (q / 6) - 1)  # the largest step that counts as an artefact
    beta = 0.5 * q - 7  # the largest ripple on either side of it
    tc = 2 ** (q / 6) / 16  # the most a sample may move
    # NaN (no QP) compares false, so such edges are left alone.
    artefact = (abs(p0 - q0) < alpha) & (abs(p1 - p0) < beta) & (abs(q1 - q0) < beta)
    delta = np.clip(((q0 - p0) * 4 + (p1 - q1)) / 8, -tc, tc)
    delta = np.where(artefact, delta, 0)
    y[:, x - 2] = p1 + delta / 2
    y[:, x - 1] = p0 + delta
    y[:, x] = q0 - delta
    y[:, x + 1] = q1 - delta / 2


def deblock(luma: Plane, qp: npt.NDArray[np.int8], max_value: int) -> Plane:
    """The luma plane (visible width only) with its block edges smoothed."""
    y = luma.astype(np.float32)
    # The thresholds are in 8-bit sample steps; QP'Y above 8 bits carries 6 per extra bit.
    scale = (max_value + 1) / 256
    q = qp_per_sample(qp, y.shape) - 6 * np.log2(scale)
    y /= scale
    smooth_vertical_edges(y, q)  # first the vertical edges, then the horizontal ones
    smooth_vertical_edges(y.T, q.T)
    return np.clip(np.rint(y * scale), 0, max_value).astype(luma.dtype)


def blockiness(y: Plane) -> float:
    """Mean step across 8x8 block edges over the mean step elsewhere; 1 for no blocking."""
    steps = np.abs(np.diff(y.astype(np.float32), axis=1))  # steps[:, x - 1] lies between x - 1 and x
    at_edge = np.arange(1, y.shape[1]) % 8 == 0
    rows = np.abs(np.diff(y.astype(np.float32), axis=0))
    at_row_edge = np.arange(1, y.shape[0]) % 8 == 0
    edge = np.concatenate([steps[:, at_edge].ravel(), rows[at_row_edge].ravel()]).mean()
    inside = np.concatenate([steps[:, ~at_edge].ravel(), rows[~at_row_edge].ravel()]).mean()
    return float(edge / inside) if inside else 1.0


def crop_image(before: Plane, after: Plane, box: tuple[int, int, int, int], max_value: int,
               zoom: int = 4) -> Image.Image:
    """The crop before, after and the change between them, side by side, scaled up without smoothing."""
    x, y, w, h = box
    b, a = (p[y:y + h, x:x + w].astype(np.float32) * 255 / max_value for p in (before, after))
    font = ImageFont.load_default(size=14)
    out = Image.new("L", (3 * w * zoom + 16, h * zoom), 255)
    for k, (plane, label) in enumerate(((b, "undeblocked"), (a, "toy QP-aware deblock"),
                                        (128 + 8 * (a - b), "change x8 (gray: none)"))):
        eight_bit = np.clip(plane.round(), 0, 255).astype(np.uint8)
        panel = Image.fromarray(eight_bit).resize((w * zoom, h * zoom), Image.Resampling.NEAREST)
        ImageDraw.Draw(panel).text((6, 4), label, fill=255, font=font, stroke_width=2, stroke_fill=0)
        out.paste(panel, (k * (w * zoom + 8), 0))
    return out


def box(text: str) -> tuple[int, int, int, int]:
    x, y, w, h = (int(v) for v in text.split(","))
    return x, y, w, h


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("video", nargs="?", type=Path, default=SAMPLE, metavar="VIDEO",
                        help="an H.264 video file (default: the bundled clip)")
    parser.add_argument("--frame", type=int, default=42, metavar="N", help="display index (default: %(default)s)")
    parser.add_argument("--crop", type=box, default="0,176,96,64", metavar="X,Y,W,H",
                        help="the part to show, in luma samples (default: %(default)s)")
    parser.add_argument("--out", type=Path, default=Path("out/deblock_crop.png"), metavar="PNG",
                        help="the before/after crop to write (default: %(default)s)")
    args = parser.parse_args(argv)
    try:
        session = morvane.H264DecoderSession(str(args.video))
        luma = session.get_plane_data(args.frame, 0)[:, : session.width]
        qp = session.get_qpmap(args.frame)
    except (RuntimeError, IndexError) as e:
        parser.error(str(e))
    max_value = (1 << bit_depth(session.pix_fmt)) - 1
    after = deblock(luma, qp, max_value)

    x, y, w, h = args.crop
    w, h = min(w, session.width), min(h, session.height)  # keep it inside small frames
    x, y = min(x, session.width - w), min(y, session.height - h)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    crop_image(luma, after, (x, y, w, h), max_value).save(args.out, optimize=True)
    valid = qp[qp >= 0]
    print(f"frame {args.frame}: QP {valid.min()} to {valid.max()}" if valid.size else f"frame {args.frame}: no QPs")
    print(f"blockiness (edge step / other steps): {blockiness(luma):.2f} before, {blockiness(after):.2f} after")
    print(f"samples changed: {np.count_nonzero(after != luma) / luma.size:.1%}")
    print(f"wrote {args.out.resolve()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
