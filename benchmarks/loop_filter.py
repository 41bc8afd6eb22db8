"""The loop_filter modes: how far each picture is from the stream's normal decode along a
key-frame group (the drift table), what each mode costs per frame against FFmpeg's decoder
alone with the filter on (limit.c with LIMIT_LOOP_FILTER=1), and the memory of a cached
frame.

    python benchmarks/loop_filter.py [--rounds N] [--only drift,time,memory] [--json PATH]

Drift: per-frame luma PSNR against loop_filter="apply" (the normal decode, which is the
one-thread CLI's, tests/test_exactness.py) of "skip" and "before", at the key frame and
25, 75 and 200 pictures on, on clips encoded by x264 on one thread at CRF 37 with a key
frame every 250: the outside corpus's bikes.mp4 re-encoded (read in place, the copy kept
in the benchmark cache), and 10 s of lavfi mandelbrot and testsrc2 at 640x360.

Time: seconds per frame of a sequential read of every frame (each plane copied once into
a reused array with copy_plane_into, as limit.c's "-c once" copies it; in "before" the
planes before the filter, not the filtered ones too) of the benchmark's 1080p clip, on one CPU (one decoder thread) and on
all the process may use (frame threads), median of --rounds rounds, each mode and the
limit in its own process, one after the other within a round.

Memory: the resident size a session grows by while 64 1080p frames enter its cache, per
frame, in each mode.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests"))

import bench  # noqa: E402  (the clips, the limit program)

MODES = ("skip", "apply", "before")
AT = (0, 25, 75, 200)
X264 = ["-threads", "1", "-c:v", "libx264", "-x264-params",
        "threads=1:lookahead-threads=1:keyint=250:min-keyint=250:scenecut=0:crf=37"]
TIME_CLIP = "1080p_gop250"


def drift_clip(name: str) -> Path:
    """The clip re-encoded or made at CRF 37 in the benchmark cache."""
    if name == "bikes.mp4":
        import outside

        source = ["-i", str(outside.DIR / "skvideo" / "bikes.mp4"), "-an"]
    else:
        source = ["-f", "lavfi", "-i", f"{name}=size=640x360:rate=25", "-t", "10"]
    out = bench.CACHE / f"drift-{name.split('.')[0]}-crf37.mp4"
    if not out.exists():
        bench.CACHE.mkdir(parents=True, exist_ok=True)
        tmp = out.with_suffix(".tmp.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-filter_threads", "1", *source,
                        "-pix_fmt", "yuv420p", *X264, str(tmp)], check=True)
        tmp.rename(out)
    return out


def psnr(a, b) -> float:
    import numpy as np

    mse = float(np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2))
    return 99.0 if mse == 0 else 10 * float(np.log10(255.0 ** 2 / mse))


def drift() -> dict:
    import morvane

    rows = {}
    for name in ("bikes.mp4", "mandelbrot", "testsrc2"):
        path = str(drift_clip(name))
        sessions = {m: morvane.H264DecoderSession(path, loop_filter=m) for m in MODES}
        assert sessions["apply"].key_frames[0] == 0
        levels = {"skip": [], "before": []}
        for i in range(min(len(sessions["apply"]), max(AT) + 1)):
            normal = sessions["apply"][i].planes[0]
            for m in levels:
                levels[m].append(psnr(sessions[m][i].planes[0], normal))
        rows[name] = {m: [round(levels[m][k], 1) for k in AT if k < len(levels[m])] for m in levels}
    return rows


def worker(mode: str) -> None:
    """One sequential read in this process; prints seconds and frames."""
    import time

    import morvane

    threads = int(os.environ.get("LOOP_FILTER_THREADS", "0"))
    session = morvane.H264DecoderSession(str(bench.clip_path(TIME_CLIP)), threads=threads, loop_filter=mode)
    import numpy as np

    # Each plane copied once into one reused buffer, as limit.c's "-c once" does.
    shapes = [(session.height, session.width), ((session.height + 1) // 2, (session.width + 1) // 2)]
    out = [np.empty(shapes[min(p, 1)], np.uint8) for p in range(3)]
    t0 = time.perf_counter()
    n = 0
    for i in range(len(session)):
        for p in range(3):
            session.copy_plane_into(i, p, out[p])
        n += 1
    print(json.dumps({"seconds": time.perf_counter() - t0, "frames": n}))


def timed(cmd: list[str], env: dict, cpus: set[int] | None) -> dict:
    run = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env,
                         preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
    return json.loads(run.stdout.splitlines()[-1])


def timing(rounds: int) -> dict:
    limit = str(bench.build_limit(bench.ffmpeg_prefix()))
    clip = str(bench.clip_path(TIME_CLIP))
    allowed = sorted(os.sched_getaffinity(0))
    out = {}
    for label, cpus in (("one thread", {allowed[0]}), (f"frame threads ({len(allowed)} CPUs)", None)):
        per = {k: [] for k in (*MODES, "limit, filter skipped", "limit, filter on")}
        for _ in range(rounds):
            for mode in MODES:
                r = timed([sys.executable, __file__, "--worker", mode], dict(os.environ), cpus)
                per[mode].append(r["seconds"] / r["frames"])
            for key, env in (("limit, filter skipped", {}), ("limit, filter on", {"LIMIT_LOOP_FILTER": "1"})):
                r = timed([limit, "-c", "once", "seq", clip], {**os.environ, **env}, cpus)
                per[key].append(r["seconds"] / r["frames"])
        out[label] = {k: statistics.median(v) * 1000 for k, v in per.items()}
    return out


def memory_worker(mode: str) -> None:
    import morvane

    def rss_kb() -> int:
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    session = morvane.H264DecoderSession(str(bench.clip_path(TIME_CLIP)), threads=1, cache_frames=64, loop_filter=mode)
    session[0]
    base = rss_kb()
    session.get_frames(list(range(1, 65)))
    print(json.dumps({"kb_per_frame": (rss_kb() - base) / 64}))


def memory() -> dict:
    return {m: round(timed([sys.executable, __file__, "--memory-worker", m], dict(os.environ), None)["kb_per_frame"]
                     / 1024, 2) for m in MODES}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", default="drift,time,memory")
    ap.add_argument("--json")
    ap.add_argument("--worker")
    ap.add_argument("--memory-worker")
    opts = ap.parse_args()
    if opts.worker:
        return worker(opts.worker)
    if opts.memory_worker:
        return memory_worker(opts.memory_worker)
    only = set(opts.only.split(","))
    result = {}
    if "drift" in only:
        result["drift"] = drift()
        print("| clip (x264, one thread, CRF 37, key frame every 250) | mode | "
              + " | ".join("at the key frame" if k == 0 else f"{k} on" for k in AT) + " |")
        print("|---|---|" + "---|" * len(AT))
        for name, levels in result["drift"].items():
            for m, values in levels.items():
                print(f"| {name} | {m} | " + " | ".join(f"{v:.1f} dB" for v in values) + " |")
    if "time" in only:
        result["time"] = timing(opts.rounds)
        for label, per in result["time"].items():
            print(f"{label}: " + ", ".join(f"{k} {v:.2f} ms" for k, v in per.items()))
    if "memory" in only:
        result["memory"] = memory()
        print("MB per cached 1080p frame: " + ", ".join(f"{k} {v}" for k, v in result["memory"].items()))
    if opts.json:
        Path(opts.json).write_text(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
