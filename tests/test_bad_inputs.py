"""Damaged and hostile files: whatever the bytes, every call returns or raises one of the
documented exceptions, the process survives and each file is done within a bound.

The corpus is cut at test time from the small clips of the catalogue, in mp4 (movie box
last and first), Matroska, MPEG-TS and raw H.264: truncations, random byte changes and
zeroed ranges, each aimed at the container's header, at its index (the sample tables of
mp4, the cues of Matroska; the parameter sets where there is no index) and at the slice
data; beside them empty files, a directory, files that are no video at all, files whose
extension lies and a stream whose picture size changes midway. Every file is read by
tests/bad_input_worker.py in a subprocess of its own, all in parallel, so that a crash or
a hang is a failed case and not the end of the run.
"""

from __future__ import annotations

import concurrent.futures
import json
import os
import random
import shutil
import subprocess
import sys
import wave
import zlib
from dataclasses import dataclass
from pathlib import Path

import pytest

import media
from reference import ffprobe_frame_count

WORKER = Path(__file__).with_name("bad_input_worker.py")
HOSTILE_WORKER = Path(__file__).with_name("hostile_file_worker.py")
# Generous: a file takes well under a second; only a hang comes near this.
TIMEOUT = 60

CLIPS = {
    "mp4": "small_gop.mp4",
    "mp4-faststart": "small_gop_faststart.mp4",
    "mkv": "small_gop.mkv",
    "ts": "small_gop.ts",
    "h264": "small_gop.h264",
    # HEVC, through the codec-neutral session (bad_input_worker.py's "any").
    "hevc-mp4": "hevc_closed_gop.mp4",
    "hevc-mkv": "hevc_closed_gop.mkv",
    "hevc-ts": "hevc_closed_gop.ts",
}

Ranges = list[tuple[int, int]]


# --- Where the header, the index and the slice data of each container are ----------------

def mp4_regions(data: bytes) -> dict[str, Ranges]:
    boxes = {}  # first box of each type: (start, end, payload start)

    def walk(start: int, end: int) -> None:
        pos = start
        while pos + 8 <= end:
            size, kind = int.from_bytes(data[pos:pos + 4], "big"), data[pos + 4:pos + 8]
            head = 8
            if size == 1:
                size, head = int.from_bytes(data[pos + 8:pos + 16], "big"), 16
            elif size == 0:
                size = end - pos
            if size < head:
                return
            boxes.setdefault(kind, (pos, pos + size, pos + head))
            if kind in (b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts"):
                walk(pos + head, pos + size)
            pos += size

    walk(0, len(data))
    ftyp, moov, stbl, mdat = (boxes[k] for k in (b"ftyp", b"moov", b"stbl", b"mdat"))
    return {"header": [ftyp[:2], moov[:2]], "index": [stbl[:2]], "slices": [(mdat[2], mdat[1])]}


def _ebml_vint(data: bytes, pos: int, keep_marker: bool) -> tuple[int, int]:
    first = data[pos]
    length = 9 - first.bit_length()
    value = first if keep_marker else first & ((1 << (8 - length)) - 1)
    for b in data[pos + 1:pos + length]:
        value = value << 8 | b
    return value, pos + length


def mkv_regions(data: bytes) -> dict[str, Ranges]:
    _, pos = _ebml_vint(data, 0, True)        # EBML header
    size, pos = _ebml_vint(data, pos, False)
    pos += size
    _, pos = _ebml_vint(data, pos, True)      # Segment; its children follow
    _, pos = _ebml_vint(data, pos, False)
    clusters, cues = [], []
    while pos < len(data):
        element, body = _ebml_vint(data, pos, True)
        size, body = _ebml_vint(data, body, False)
        if element == 0x1F43B675:
            clusters.append((pos, body + size))
        elif element == 0x1C53BB6B:
            cues.append((pos, body + size))
        pos = body + size
    return {"header": [(0, clusters[0][0])], "index": cues, "slices": clusters}


def ts_regions(data: bytes) -> dict[str, Ranges]:
    header, video = [], []
    for pos in range(0, len(data) - 187, 188):
        pid = (data[pos + 1] & 0x1F) << 8 | data[pos + 2]
        if pid == 0x100:  # the video PID of ffmpeg's muxer
            header.append((pos, pos + 4))
            video.append((pos + 4, pos + 188))
        else:  # tables: PAT, PMT, SDT
            header.append((pos, pos + 188))
    # No index: the first video packet carries the parameter sets.
    return {"header": header, "index": video[:1], "slices": video[1:]}


def h264_regions(data: bytes) -> dict[str, Ranges]:
    starts = []
    pos = data.find(b"\0\0\1")
    while pos >= 0:
        starts.append(pos + 3)
        pos = data.find(b"\0\0\1", pos + 3)
    regions: dict[str, Ranges] = {"header": [], "index": [], "slices": []}
    for start, end in zip(starts, starts[1:] + [len(data) + 3]):
        nal = (start, end - 3)
        kind = data[start] & 0x1F
        if kind in (7, 8):
            regions["index"].append(nal)
        if kind in (6, 7, 8, 9):
            regions["header"].append(nal)
        elif kind in (1, 5):
            regions["slices"].append(nal)
    return regions


REGIONS = {"mp4": mp4_regions, "mp4-faststart": mp4_regions, "mkv": mkv_regions,
           "ts": ts_regions, "h264": h264_regions,
           "hevc-mp4": mp4_regions, "hevc-mkv": mkv_regions, "hevc-ts": ts_regions}


def offset_in(ranges: Ranges, fraction: float) -> int:
    """The file offset `fraction` of the way through the bytes of `ranges`."""
    total = sum(end - start for start, end in ranges)
    k = min(int(total * fraction), total - 1)
    for start, end in ranges:
        if k < end - start:
            return start + k
        k -= end - start
    raise AssertionError("empty region")


# --- The corpus -------------------------------------------------------------------------

@dataclass(frozen=True)
class Case:
    id: str
    make: tuple  # ("damage", container, kind, region, *params), ("lie", container, ext), ("special", name[, ext])
    expect_frames_of: str | None = None  # extension lies: opens as this clip does


def damage(container: str, data: bytes, kind: str, region: str, *params) -> bytes:
    ranges = [(0, len(data))] if region == "file" else REGIONS[container](data)[region]
    if kind == "truncate":
        return data[:max(1, offset_in(ranges, params[0]))]
    out = bytearray(data)
    if kind == "change":  # `count` bytes at random places of the region, each to another value
        count, seed = params
        rng = random.Random(f"{container}-{region}-{count}-{seed}")
        for _ in range(count):
            pos = offset_in(ranges, rng.random())
            out[pos] ^= rng.randrange(1, 256)
    elif kind == "zero":
        fraction, length = params
        pos = offset_in(ranges, fraction)
        out[pos:pos + length] = bytes(len(out[pos:pos + length]))
    return bytes(out)


def damage_cases() -> list[Case]:
    cases = []
    for c in CLIPS:
        for region in ("header", "index", "slices"):
            for f in (0.0, 0.1, 0.5, 0.9):
                cases.append(Case(f"{c}-truncate-{region}-{f}", ("damage", c, "truncate", region, f)))
            for count in (1, 4, 32):
                for seed in (1, 2):
                    cases.append(Case(f"{c}-change-{region}-{count}x-s{seed}",
                                      ("damage", c, "change", region, count, seed)))
            for f, length in ((0.3, 16), (0.6, 512)):
                cases.append(Case(f"{c}-zero-{region}-{f}-{length}", ("damage", c, "zero", region, f, length)))
        for f in (0.01, 0.3, 0.7, 0.99):
            cases.append(Case(f"{c}-truncate-file-{f}", ("damage", c, "truncate", "file", f)))
        cases.append(Case(f"{c}-zero-slices-0.1-4096", ("damage", c, "zero", "slices", 0.1, 4096)))
    return cases


SPECIALS = ["empty.mp4", "empty", "directory.mp4", "text.mp4", "random.ts", "random.h264",
            "sine.wav", "audio_only.m4a", "mpeg4.mp4", "size_change.h264", "chroma_change.h264"]
# The ones that do not open with the project's FFmpeg. mpeg4.mp4 does with one that has
# an MPEG-4 decoder. The last two open and change midway, at frame 25, where no header in
# front says so: from 96 x 64 to 320 x 240, and from 4:2:0 to 4:4:4.
UNOPENABLE = SPECIALS[:-3]

# Each clip under the other containers' extensions, and the text and noise under the clips'.
LIES = [(c, ext) for c in ("mp4", "mkv", "ts", "h264") for ext in (".mp4", ".mkv", ".ts", ".h264")
        if ext != "." + c]

CASES = (damage_cases()
         + [Case(f"special-{name}", ("special", name)) for name in SPECIALS]
         + [Case(f"lie-{c}-as{ext}", ("lie", c, ext), expect_frames_of=c) for c, ext in LIES]
         + [Case(f"lie-{name}-as.mp4", ("special", name, ".mp4")) for name in ("text.mp4", "random.ts")])


def make_special(name: str, folder: Path) -> Path:
    target = folder / name
    if name.startswith("empty"):
        target.write_bytes(b"")
    elif name.startswith("directory"):
        target.mkdir()
    elif name.startswith("text"):
        target.write_text("Not a video, just a few lines of text.\n" * 100)
    elif name.startswith("random"):
        target.write_bytes(random.Random(name).randbytes(64 * 1024))
    elif name.endswith("_change.h264"):
        second = "closed_gop.h264" if name == "size_change.h264" else "small_444.h264"
        target.write_bytes(media.path("small_gop.h264").read_bytes() + media.path(second).read_bytes())
    elif name == "sine.wav":
        with wave.open(str(target), "wb") as w:
            w.setnchannels(1), w.setsampwidth(2), w.setframerate(8000)
            w.writeframes(b"".join(int(8000 * ((i % 40) - 20) / 20).to_bytes(2, "little", signed=True)
                                   for i in range(8000)))
    else:
        shutil.copyfile(media.path(name), target)
    return target


def materialise(case: Case, folder: Path) -> Path:
    kind, *params = case.make
    if kind == "damage":
        clip = media.path(CLIPS[params[0]])
        target = folder / (case.id + clip.suffix)
        target.write_bytes(damage(params[0], clip.read_bytes(), *params[1:]))
        return target
    if kind == "lie":
        container, ext = params
        target = folder / (case.id + ext)
        shutil.copyfile(media.path(CLIPS[container]), target)
        return target
    name, *ext = params
    path = make_special(name, folder)
    if ext:
        path = path.rename(path.with_name(path.stem + ext[0]))
    return path


@dataclass
class Outcome:
    cmd: list[str]
    returncode: int | None  # None: killed after TIMEOUT
    stdout: str
    stderr: str

    def report(self) -> dict:
        return json.loads(self.stdout.splitlines()[-1])


def run_worker(case: Case, path: Path) -> Outcome:
    hevc = case.make[0] == "damage" and CLIPS[case.make[1]].startswith("hevc")
    return run_command([sys.executable, str(WORKER), str(path), str(zlib.crc32(case.id.encode()))]
                       + (["any"] if hevc else []))


def run_command(cmd: list[str]) -> Outcome:
    # NumPy's BLAS would start a thread per core in every worker, for nothing.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, errors="replace", timeout=TIMEOUT,
                              stdin=subprocess.DEVNULL, env=env)
    except subprocess.TimeoutExpired as e:
        return Outcome(cmd, None, e.stdout or "", e.stderr or "")
    return Outcome(cmd, done.returncode, done.stdout, done.stderr)


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory) -> dict[str, Outcome]:
    """Every case of the corpus, each read by the worker in its own process, in parallel."""
    folder = tmp_path_factory.mktemp("bad_inputs")
    for case in CASES:
        (folder / case.id).mkdir()
    paths = {case.id: materialise(case, folder / case.id) for case in CASES}
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, len(os.sched_getaffinity(0)))) as pool:
        futures = {case.id: pool.submit(run_worker, case, paths[case.id]) for case in CASES}
        return {k: f.result() for k, f in futures.items()}


def checked(outcome: Outcome) -> dict:
    again = " ".join(outcome.cmd)
    if outcome.returncode is None:
        pytest.fail(f"still running after {TIMEOUT} s: {again}", pytrace=False)
    if outcome.returncode != 0:
        pytest.fail(f"the worker died (exit {outcome.returncode}): {again}\n{outcome.stderr[-4000:]}", pytrace=False)
    report = outcome.report()
    assert report["bad"] == [], f"undocumented outcomes: {again}"
    return report


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_every_call_returns_or_raises_a_documented_exception(case, outcomes):
    report = checked(outcomes[case.id])
    if case.make[0] == "special" and case.make[1] in UNOPENABLE:
        assert not report["opened"]
    if case.expect_frames_of:
        # The content decides, not the name: the clip opens and reads as it does under
        # its own extension.
        assert report["opened"], report["error"]
        assert report["num_frames"] == ffprobe_frame_count(media.path(CLIPS[case.expect_frames_of]))
        assert report["decode_failures"] == 0


# The clips of the corpus through file-likes that misbehave on seeded calls, each in a process
# of its own: every call returns the path's frame or raises what a misbehaving source may.
HOSTILE = [(c, seed) for c in ("mp4", "mp4-faststart", "mkv", "ts") for seed in range(6)]


@pytest.fixture(scope="module")
def hostile_outcomes() -> dict[tuple[str, int], Outcome]:
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, len(os.sched_getaffinity(0)))) as pool:
        futures = {(c, seed): pool.submit(run_command, [sys.executable, str(HOSTILE_WORKER),
                                                        str(media.path(CLIPS[c])), str(seed)])
                   for c, seed in HOSTILE}
        return {k: f.result() for k, f in futures.items()}


@pytest.mark.parametrize("clip_kind, seed", HOSTILE, ids=[f"{c}-s{seed}" for c, seed in HOSTILE])
def test_a_misbehaving_file_like_gives_exact_frames_or_raises(hostile_outcomes, clip_kind, seed):
    checked(hostile_outcomes[clip_kind, seed])


def test_the_misbehaving_file_likes_misbehave(hostile_outcomes):
    # The premise: the seeds make the sources misbehave, each way refused at least once.
    raised = set()
    for outcome in hostile_outcomes.values():
        raised |= set(checked(outcome)["raised"])
    assert {"OSError", "TypeError", "ValueError"} <= raised, raised
