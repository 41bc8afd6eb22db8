"""The catalogue of test media: every clip the tests use, with the command that makes it.

Clips are made on first use with the ffmpeg and x264 command-line tools and kept in
MORVANE_MEDIA_DIR (default ~/.cache/morvane/media). A clip is remade when its command
changes. `python tests/media.py` makes them all, for the C++ tests.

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
from pathlib import Path

MEDIA_DIR = Path(os.environ.get("MORVANE_MEDIA_DIR", Path.home() / ".cache" / "morvane" / "media"))

FF = ["ffmpeg", "-nostdin", "-v", "error", "-y"]


def _src(size: str, seconds: float, rate: int = 25, pattern: str = "testsrc2") -> list[str]:
    return ["-f", "lavfi", "-i", f"{pattern}=size={size}:rate={rate}", "-t", str(seconds)]


def _x264(params: str) -> list[str]:
    return ["-c:v", "libx264", "-x264-params", params]


CATALOGUE: dict[str, list[str]] = {
    # Raw pictures for the x264 command-line encoder.
    "src_320x240.y4m": FF + _src("320x240", 2) + ["-pix_fmt", "yuv420p", "{out}"],
    # 8-bit 4:2:0, closed GOP of 25 with 3 B-frames.
    "closed_gop.mp4": FF + _src("320x240", 4) + ["-pix_fmt", "yuv420p"]
    + _x264("keyint=25:min-keyint=25:bframes=3:scenecut=0:open-gop=0") + ["{out}"],
    # Open GOP: leading B-pictures reference the previous group.
    "open_gop.mp4": FF + _src("320x240", 6) + ["-pix_fmt", "yuv420p"]
    + _x264("keyint=50:min-keyint=50:bframes=3:scenecut=0:open-gop=1") + ["{out}"],
}


def _command(name: str) -> list[str]:
    return [path(t[1:-1]).as_posix() if re.fullmatch(r"\{[^{}]+\.[a-z0-9]+\}", t) else t
            for t in CATALOGUE[name]]


def path(name: str) -> Path:
    """The clip's path, made first when it is missing or its command changed."""
    if name not in CATALOGUE:
        raise KeyError(f"{name} is not in the test media catalogue")
    MEDIA_DIR.mkdir(parents=True, exist_ok=True)
    target = MEDIA_DIR / name
    cmd = _command(name)
    digest = hashlib.sha256("\0".join(cmd).encode()).hexdigest()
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
    for clip in sys.argv[1:] or CATALOGUE:
        print(path(clip))
