"""References the project does not compute itself: FFmpeg's command-line decoder and prober, and
a plain sequential decode's exported encoding parameters (qp_reference.c)."""

from __future__ import annotations

import functools
import hashlib
import os
import re
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np

# Bytes per sample and (log2 chroma w, log2 chroma h, planes) of the formats the tests use.
FORMATS = {
    "yuv420p": (1, 1, 1, 3), "yuv422p": (1, 1, 0, 3), "yuv444p": (1, 0, 0, 3), "gray": (1, 0, 0, 1),
    "yuv420p10le": (2, 1, 1, 3), "yuv422p10le": (2, 1, 0, 3), "yuv444p10le": (2, 0, 0, 3),
    "gray10le": (2, 0, 0, 1),
    # Full-range 4:2:0, as cameras write it.
    "yuvj420p": (1, 1, 1, 3),
}


def plane_shapes(pix_fmt: str, width: int, height: int) -> list[tuple[int, int]]:
    """(rows, samples) of each plane."""
    _, cw, ch, planes = FORMATS[pix_fmt]
    chroma = (-(-height >> ch), -(-width >> cw))
    return [(height, width)] + [chroma] * (planes - 1)


def cli_decode(path: Path, pix_fmt: str, deblock: bool = False) -> list[str]:
    """The ffmpeg CLI's decode of the first video stream to raw pictures on stdout, with the
    loop filter skipped unless `deblock`, in the stream's own pixel format `pix_fmt`."""
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-noautorotate", "-flags", "unaligned",
           # A picture of another size than the first comes out at its own size, where the
           # CLI would rebuild its filters and scale it to the first one.
           "-reinit_filter", "0"]
    if not deblock:
        cmd += ["-skip_loop_filter", "all"]
    # passthrough: one output frame per decoded picture, never duplicated or dropped to
    # fit a constant frame rate.
    return cmd + ["-i", str(path), "-map", "0:v:0", "-fps_mode", "passthrough",
                  "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"]


def _split_planes(raw: bytes | bytearray, pix_fmt: str, width: int, height: int) -> list[np.ndarray]:
    dtype = np.uint16 if FORMATS[pix_fmt][0] == 2 else np.uint8
    planes, pos = [], 0
    for r, c in plane_shapes(pix_fmt, width, height):
        planes.append(np.frombuffer(raw, dtype=dtype, count=r * c, offset=pos).reshape(r, c))
        pos += r * c * dtype().itemsize
    return planes


def frame_bytes(pix_fmt: str, width: int, height: int) -> int:
    return sum(r * c for r, c in plane_shapes(pix_fmt, width, height)) * FORMATS[pix_fmt][0]


@functools.lru_cache(maxsize=8)
def decode_all(path: Path, pix_fmt: str, width: int, height: int, deblock: bool = False) -> list[list[np.ndarray]]:
    """Every displayed frame as decoded by the ffmpeg CLI (cli_decode), all of size
    width x height: a list of planes per frame."""
    raw = subprocess.run(cli_decode(path, pix_fmt, deblock), check=True, capture_output=True,
                         env=reference_env()).stdout
    size = frame_bytes(pix_fmt, width, height)
    assert len(raw) % size == 0, "the CLI's output is not a whole number of frames"
    return [_split_planes(raw[off:off + size], pix_fmt, width, height) for off in range(0, len(raw), size)]


def reference_env() -> dict[str, str]:
    """The environment of the reference tools: without the sanitizer's runtime that
    scripts/sanitize.sh preloads into the tests, nor a library path to another FFmpeg."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "LD_LIBRARY_PATH")}


def ffprobe_frame_count(path: Path) -> int:
    """Frames of the first video stream as `ffprobe -count_frames` counts them."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
         "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1:nk=1", str(path)],
        check=True, capture_output=True, text=True).stdout
    # MPEG-TS lists the stream once per program.
    return int(out.split()[0])


# --- The exactness reference: what a plain sequential decode gives for each picture ------

HERE = Path(__file__).resolve().parent
QP_TOOL_SOURCE = HERE / "qp_reference.c"


@dataclass(frozen=True)
class Picture:
    """One picture of the sequential decode, as tests/qp_reference.c prints it."""
    pix_fmt: str
    width: int          # the visible window
    height: int
    crop_left: int
    crop_top: int
    key: bool
    pict_type: str
    qp: np.ndarray      # int8 (mb rows, mb cols) of the coded picture
    chroma_qp_offset: tuple[int, int]

    def qp_map(self, mb_rows: int, mb_cols: int) -> np.ndarray:
        """The map of a session with that grid: the coded picture's macroblocks from the one
        that holds the window's top-left sample, -1 beyond the coded picture."""
        out = np.full((mb_rows, mb_cols), -1, np.int8)
        part = self.qp[self.crop_top // 16:self.crop_top // 16 + mb_rows,
                       self.crop_left // 16:self.crop_left // 16 + mb_cols]
        out[:part.shape[0], :part.shape[1]] = part
        return out


@functools.lru_cache(maxsize=1)
def cli_libavcodec() -> str:
    """The libavcodec version (\"61.19.100\") of the `ffmpeg` CLI."""
    cli = subprocess.run(["ffmpeg", "-version"], check=True, capture_output=True, text=True,
                         env=reference_env()).stdout
    listed = re.search(r"^libavcodec\s+(\d+)\.\s*(\d+)\.\s*(\d+)", cli, re.M)
    assert listed, "ffmpeg -version lists no libavcodec"
    return ".".join(listed.groups())


def _system_ffmpeg_env() -> dict[str, str]:
    """pkg-config finds the distribution's FFmpeg, that of the `ffmpeg` CLI, never the project's."""
    return {k: v for k, v in reference_env().items() if k != "PKG_CONFIG_PATH"}


@functools.lru_cache(maxsize=1)
def qp_tool() -> Path:
    """tests/qp_reference.c built against the FFmpeg of the `ffmpeg` CLI, so that the pixel
    and the QP references come from one decoder whichever FFmpeg the module uses."""
    env = _system_ffmpeg_env()

    def pkg_config(*args: str) -> str:
        return subprocess.run(["pkg-config", *args], check=True, capture_output=True, text=True, env=env).stdout.strip()

    libs = ["libavformat", "libavcodec", "libavutil"]
    version = pkg_config("--modversion", "libavcodec")
    assert cli_libavcodec() == version, f"the ffmpeg CLI is not built on the libavcodec {version} that pkg-config finds"
    flags = pkg_config("--cflags", "--libs", *libs).split()
    source = QP_TOOL_SOURCE.read_bytes()
    key = hashlib.sha256(source + " ".join(flags).encode() + version.encode()).hexdigest()[:12]
    exe = HERE.parent / "build" / "reference" / f"qp_reference-{key}"
    if not exe.exists():
        exe.parent.mkdir(parents=True, exist_ok=True)
        tmp = exe.with_name(f"{exe.name}.{os.getpid()}")
        libdir = pkg_config("--variable=libdir", "libavcodec")
        werror = ["-Werror"] if os.environ.get("CI") == "true" else []
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", *werror, "-o", str(tmp), str(QP_TOOL_SOURCE), *flags,
                        f"-Wl,-rpath,{libdir}"], check=True, env=env)
        os.replace(tmp, exe)  # whole, even with several test processes building at once
    return exe


@functools.lru_cache(maxsize=None)
def sequential_pictures(path: Path) -> tuple[Picture, ...]:
    """Every picture a single-threaded sequential decode outputs, in output order, with
    its window and the encoding parameters FFmpeg exports: the QP reference."""
    out = subprocess.run([str(qp_tool()), str(path)], check=True, capture_output=True, text=True,
                         env=reference_env()).stdout.splitlines()
    pictures = []
    for header, grid in zip(out[::2], out[1::2]):
        fmt, *fields, pict_type, qp, cb, cr, cols, rows = header.split()
        width, height, left, top, right, bottom, key = map(int, fields)
        pictures.append(Picture(fmt, width - left - right, height - top - bottom, left, top, key == 1, pict_type,
                                np.array(grid.split(), np.int16).astype(np.int8).reshape(int(rows), int(cols)),
                                (int(cb), int(cr))))
    return tuple(pictures)


def plane_digest(plane: np.ndarray) -> bytes:
    return hashlib.blake2b(np.ascontiguousarray(plane).data, digest_size=16).digest()


@functools.lru_cache(maxsize=None)
def cli_digests(path: Path, pix_fmt: str, width: int, height: int,
                deblock: bool = False) -> tuple[tuple[tuple[tuple[int, int], bytes], ...], ...]:
    """Per picture of the CLI's decode (cli_decode: the loop filter skipped unless
    `deblock`), per plane: (rows, samples) of its window within width x height, and the
    digest of those samples. Each picture comes out at its own size, which
    sequential_pictures gives."""
    pictures = sequential_pictures(path)
    frames = []
    with tempfile.TemporaryFile() as errors:
        cli = subprocess.Popen(cli_decode(path, pix_fmt, deblock), stdout=subprocess.PIPE, stderr=errors,
                               env=reference_env())
        for pic in pictures:
            raw = cli.stdout.read(frame_bytes(pix_fmt, pic.width, pic.height))
            if len(raw) < frame_bytes(pix_fmt, pic.width, pic.height):
                break
            planes = _split_planes(raw, pix_fmt, pic.width, pic.height)
            windows = [(min(r, rows), min(c, cols)) for (r, c), (rows, cols)
                       in zip(plane_shapes(pix_fmt, pic.width, pic.height), plane_shapes(pix_fmt, width, height))]
            frames.append(tuple((w, plane_digest(p[:w[0], :w[1]])) for w, p in zip(windows, planes)))
        rest = len(cli.stdout.read())
        errors.seek(0)
        assert cli.wait() == 0, f"ffmpeg failed on {path}: {errors.read().decode(errors='replace')[-2000:]}"
    assert len(frames) == len(pictures) and rest == 0, \
        f"the CLI decodes other pictures than the QP reference's {len(pictures)} from {path}"
    return tuple(frames)


def frame_sizes(path: Path) -> list[tuple[int, int]]:
    """(width, height) of every decoded picture of the first video stream, as ffprobe sees them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "frame=width,height", "-of", "csv=p=0", str(path)],
                         check=True, capture_output=True, text=True, env=reference_env()).stdout
    return [(int(w), int(h)) for w, h in (line.split(",")[:2] for line in out.split())]


@functools.lru_cache(maxsize=2)
def decode_at_own_sizes(path: Path, pix_fmt: str) -> list[list[np.ndarray]]:
    """As decode_all, for a stream whose pictures change size: each frame at its own size
    (cli_decode keeps the CLI from scaling them to the first one's)."""
    raw = subprocess.run(cli_decode(path, pix_fmt), check=True, capture_output=True, env=reference_env()).stdout
    frames, pos = [], 0
    for width, height in frame_sizes(path):
        size = frame_bytes(pix_fmt, width, height)
        frames.append(_split_planes(raw[pos:pos + size], pix_fmt, width, height))
        pos += size
    assert pos == len(raw), "the CLI's output is not the frames expected"
    return frames


HEADER_FIELD = re.compile(r"\]\s+\d+\s+(bit_depth_luma_minus8|pic_init_qp_minus26|slice_qp_delta)\s+[01]+ = (-?\d+)$")


def slice_qps(path):
    """QP'Y of every slice as its headers code it (QPY = 26 + pic_init_qp_minus26 +
    slice_qp_delta, plus 6 per bit beyond 8), read with FFmpeg's bitstream tracer. Profiles
    below High code no bit depth: 8 bits."""
    log = subprocess.run(["ffmpeg", "-nostdin", "-i", str(path), "-c", "copy", "-bsf:v", "trace_headers",
                          "-f", "null", "-"], check=True, capture_output=True, text=True, env=reference_env()).stderr
    fields, qps = {}, []
    for line in log.splitlines():
        if m := HEADER_FIELD.search(line):
            fields[m[1]] = int(m[2])
            if m[1] == "slice_qp_delta":
                qps.append(26 + fields["pic_init_qp_minus26"] + fields["slice_qp_delta"]
                           + 6 * fields.get("bit_depth_luma_minus8", 0))
    return qps


def ffprobe_frames(path: Path) -> list[dict[str, str]]:
    """Every decoded frame of the first video stream as `ffprobe -show_frames` lists it, in
    output order: pts, pts_time, pict_type and key_frame, as text ("N/A" where it has none)."""
    fields = ("pts", "pts_time", "pict_type", "key_frame")
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=" + ",".join(fields),
         "-of", "compact=p=0:nk=0", str(path)],
        check=True, capture_output=True, text=True, env=reference_env()).stdout
    frames = []
    for line in out.splitlines():
        entries = dict(item.split("=", 1) for item in line.split("|") if "=" in item)
        if "pict_type" in entries:
            frames.append({k: entries.get(k, "N/A") for k in fields})
    return frames


def ffprobe_stream(path: Path) -> dict[str, str]:
    """The first video stream's entries as `ffprobe -show_streams` prints them, the
    display matrix's rotation (if any) as "rotation"."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_streams", str(path)],
                         check=True, capture_output=True, text=True, env=reference_env()).stdout
    entries: dict[str, str] = {}
    for line in out.splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            entries.setdefault(key, value)
    return entries
