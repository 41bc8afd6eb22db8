"""The README's "Install into your own environment", followed as a user does: its commands
run in a fresh venv of another CPython than the one running the tests, and the module they
install reads the bundled clip exactly as this one does."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import morvane

ROOT = Path(__file__).resolve().parents[1]
SAMPLE = ROOT / "examples" / "media" / "sample.mp4"

# What a module makes of a clip: its frame count, and each frame's planes, QP map and
# chroma offsets, hashed.
READ_CLIP = """
import hashlib, json, sys
import morvane
s = morvane.H264DecoderSession(sys.argv[1], threads=1)
frames = []
for f in s:
    h = hashlib.sha256()
    for plane in f.planes:
        h.update(repr((plane.dtype.str, plane.shape)).encode()); h.update(plane.tobytes())
    h.update(repr((f.qp.dtype.str, f.qp.shape)).encode()); h.update(f.qp.tobytes())
    frames.append([h.hexdigest(), list(f.chroma_qp_offset), f.pict_type])
info = morvane.build_info()
print(json.dumps({"num_frames": s.num_frames, "frames": frames, "python": info["python"],
                  "frame_threads": info["frame_threads"], "file": morvane.__file__}))
"""


def readme_install_commands():
    """The shell commands of the section's first block, comments dropped."""
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Install into your own environment\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"```sh\n(.*?)```", section, re.S)[1]
    return [line.split("  #")[0].strip() for line in block.splitlines() if line.strip()]


def another_python():
    """The oldest supported CPython here that is not the one running the tests."""
    out = subprocess.run([str(ROOT / "scripts" / "pythons.sh")], capture_output=True, text=True).stdout
    own = "%d.%d" % sys.version_info[:2]
    others = [line.split(" ", 1) for line in out.splitlines() if not line.startswith(own + " ")]
    return others[0] if others else (None, None)


def test_the_section_builds_the_projects_ffmpeg_then_installs_against_it():
    commands = readme_install_commands()
    assert commands == ["scripts/build-ffmpeg.sh",
                        "PKG_CONFIG_PATH=$(scripts/build-ffmpeg.sh --prefix)/lib/pkgconfig pip install ."]


@pytest.mark.install_from_source
def test_the_readme_install_gives_a_module_that_reads_as_this_one(tmp_path):
    series, python = another_python()
    if python is None:
        pytest.skip("no other supported CPython here (scripts/pythons.sh)")
    prefix = subprocess.run([str(ROOT / "scripts" / "build-ffmpeg.sh"), "--prefix"], capture_output=True,
                            text=True, check=True).stdout.strip()
    if not Path(prefix, ".complete").exists():
        pytest.skip("the project's FFmpeg is not built here (scripts/build-ffmpeg.sh builds it)")
    env_dir = tmp_path / f"venv-{series}"
    subprocess.run([python, "-m", "venv", str(env_dir)], check=True)
    # As if the venv were activated; the rest of the environment is the user's.
    env = {k: v for k, v in os.environ.items() if k not in ("PKG_CONFIG_PATH", "PYTHONPATH", "PYTHONHOME")}
    env.update(VIRTUAL_ENV=str(env_dir), PATH=f"{env_dir / 'bin'}{os.pathsep}{env.get('PATH', '')}")
    for command in readme_install_commands():
        done = subprocess.run(["bash", "-c", command], cwd=ROOT, env=env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=900)
        assert done.returncode == 0, f"{command}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"

    # From outside the tree, so that only the installed module can be imported.
    theirs = subprocess.run([str(env_dir / "bin" / "python"), "-c", READ_CLIP, str(SAMPLE)], cwd=tmp_path,
                            capture_output=True, text=True, check=True)
    theirs = json.loads(theirs.stdout)
    assert theirs["python"] == series and theirs["file"].startswith(str(env_dir))
    assert theirs["frame_threads"] is True
    ours = subprocess.run([sys.executable, "-c", READ_CLIP, str(SAMPLE)], cwd=tmp_path, capture_output=True,
                          text=True, check=True)
    ours = json.loads(ours.stdout)
    assert theirs["num_frames"] == ours["num_frames"] == morvane.H264DecoderSession(str(SAMPLE)).num_frames
    assert theirs["frames"] == ours["frames"]
