"""Benchmark of morvane against FFmpeg's decoder alone (limit.c) and against PyAV.

    python benchmarks/bench.py [--rounds N] [--random-rounds N] [--only W,...] [--clips C,...]
                               [--affinity all|CPUS ...] [--before DIR] [--beside-memory-jobs N]
                               [--json PATH]

`--only batch` needs no PyAV: shuffled batches through get_frames() against the same frames
asked for one by one in ascending order, and in the batch's own order. `--only plan` needs
none either: batches of 32 sorted and shuffled frames at workers 1, 2, 3, 4 and the cores,
against one by one and torchcodec's get_frames_at (where its venv is).

Every workload runs in a fresh worker process (this file again, with --worker), in
rounds: within a round the module and its references run one after the other on the
same clip, and each ratio is taken within its round, so that the load of a shared
machine drifting between rounds cancels out. The table shows the median over rounds.

Every workload runs under each --affinity setting in turn (default: all cores, then pinned
to CPUs 0 and 1 as with `taskset -c 0,1`, where users' workers often sit); every process
of a pinned setting, the C program, PyAV and the module alike, runs on those CPUs only, so
FFmpeg's automatic thread count follows them. The table gives each ratio at every setting.

The clips are made once with the ffmpeg CLI and libx264 and kept in
$XDG_CACHE_HOME/morvane/bench (~/.cache/morvane/bench without it; MORVANE_BENCH_DIR). PyAV
runs in its own venv (benchmarks/.venv-pyav, see the Makefile's bench target), because its wheel carries an FFmpeg of its own. The workers inherit the
environment, so PYTHONPATH=DIR benchmarks another build of the module found in DIR;
--before DIR runs some workloads a second time with the build in DIR, for before/after
figures. --beside-memory-jobs N runs the whole benchmark next to N processes that copy a
256 MB NumPy array back and forth, a load that competes for memory bandwidth.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
CACHE = Path(os.environ.get("MORVANE_BENCH_DIR") or Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "morvane" / "bench")
PYAV_PYTHON = HERE / ".venv-pyav" / "bin" / "python"
TORCHCODEC_PYTHON = HERE / ".venv-torchcodec" / "bin" / "python"
SEED = 20240605
RANDOM_REQUESTS = 200
LONG_REQUESTS = 20
MEMORY_REQUESTS = 1000
CACHE_FRAMES = 64
STEADY_FROM = 100  # the steady state: pictures 100 on, the cache full and every buffer paged in

# 20 s (or `seconds`) at 25 fps of FFmpeg's moving test pattern, about 5 Mbit/s at 1080p.
# Closed GOPs of a fixed length (no scene cuts), 3 B-frames.
def _clip(size: str, gop: int, pix_fmt: str = "yuv420p", seconds: int = 20) -> list[str]:
    return ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25",
            "-t", str(seconds), "-pix_fmt", pix_fmt, "-c:v", "libx264", "-preset", "veryfast", "-crf", "23",
            "-x264-params", f"keyint={gop}:min-keyint={gop}:bframes=3:scenecut=0:open-gop=0"]


CLIPS = {
    "1080p_gop250": _clip("1920x1080", 250),
    "1080p_gop50": _clip("1920x1080", 50),
    "720p_gop250": _clip("1280x720", 250),
    "720p_gop50": _clip("1280x720", 50),
    "720p10_gop50": _clip("1280x720", 50, "yuv420p10le"),
}
# 80 s, 2,000 frames: a few random frames of a long file, as a new user reads them.
LONG_CLIP = "1080p80s_gop250"
CLIPS[LONG_CLIP] = _clip("1920x1080", 250, seconds=80)
# 20 minutes of 1080p in closed groups of 50 (30,000 frames): random frames of a long file
# decoded on several decoders at once.
WORKERS_CLIP = "1080p20min_gop50"
CLIPS[WORKERS_CLIP] = _clip("1920x1080", 50, seconds=1200)
WORKERS_REQUESTS = 32
CLIP_SET = [name for name in CLIPS if name not in (LONG_CLIP, WORKERS_CLIP)]
# The plan workload: a batch of this many random frames, sorted and shuffled, at each of
# these workers counts and at the cores, on every clip and the long one.
PLAN_REQUESTS = 32
PLAN_WORKERS = (1, 2, 3, 4)


# 20 minutes of 640x360 (30,000 frames), for opening: as MP4, and as MPEG-TS, whose
# demuxer reads 188-byte packets with no index to skip by.
def _long_clip(container: str) -> list[str]:
    return ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
            "-t", "1200", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-crf", "23",
            "-x264-params", "keyint=250:min-keyint=250:bframes=3:scenecut=0", "-f", container]


OPENING_CLIPS = {"360p_20min": _long_clip("mp4"), "360p_20min_ts": _long_clip("mpegts")}
SUFFIX = {"mpegts": ".ts"}
MEMORY_CLIP = "1080p_gop50"
PARALLEL_CLIP = "1080p_gop250"
PARALLEL_OPENINGS = 8
WORKLOADS = ("seq", "random", "long", "open", "index", "memory", "parallel", "open8", "batch", "arrays", "sources",
             "workers", "remote", "pictures", "plan")
# The pictures workload: Frame.planes and get_plane_data against the one-copy limit, at
# FFmpeg's thread count for the CPUs and at one thread, with the default cache and a cache
# of one, and the page faults of each; then PICTURE_SESSIONS sessions of PICTURE_CLIP_FRAMES
# frames each, as a DataLoader reads short clips.
PICTURE_THREADS = (0, 1)
PICTURE_SESSIONS = 10
PICTURE_CLIP_FRAMES = 32
INDEX_OPENINGS = 30
ARRAYS_CLIP = "1080p_gop50"
ARRAYS_SIZE = 32
BATCH_SIZES = (8, 32, 128)
# The workloads that run PyAV beside the module.
PYAV_WORKLOADS = {"seq", "random", "long", "index", "sources", "remote"}
# The source kinds of the sources workload: a path, a buffer (memoryview), a file-like over
# the local file, and an http URL served by a local nginx, read through fsspec.
SOURCE_KINDS = ("path", "buffer", "file", "url")
SOURCES_SEQ_CLIP = "1080p_gop250"
# fsspec's HTTP file reads ahead in blocks of 5 MB by default; the small block cache reads
# 64 KiB blocks and keeps them.
URL_CACHES = {"default cache": {}, "64 KiB block cache": {"block_size": 65536, "cache_type": "blockcache"}}


def clip_path(name: str) -> Path:
    """The clip, made first when missing or when its command changed."""
    cmd = CLIPS[name] if name in CLIPS else OPENING_CLIPS[name]
    digest = hashlib.sha256("\0".join(cmd).encode()).hexdigest()[:12]
    suffix = SUFFIX.get(cmd[-1], ".mp4")
    target = CACHE / f"{name}-{digest}{suffix}"
    if not target.exists():
        CACHE.mkdir(parents=True, exist_ok=True)
        tmp = target.with_suffix(".tmp" + suffix)
        print(f"making {target.name}", file=sys.stderr)
        subprocess.run(cmd + [str(tmp)], check=True, stdin=subprocess.DEVNULL)
        tmp.rename(target)
    return target


def ffmpeg_prefix() -> str:
    return subprocess.run([str(ROOT / "scripts" / "build-ffmpeg.sh"), "--prefix"], check=True,
                          capture_output=True, text=True).stdout.strip()


def build_limit(prefix: str) -> Path:
    """Compiles limit.c against the project's FFmpeg, with an rpath to it."""
    source = HERE / "limit.c"
    out_dir = ROOT / "build" / "bench"
    key = hashlib.sha256(source.read_bytes() + prefix.encode()).hexdigest()[:12]
    exe = out_dir / f"limit-{key}"
    if not exe.exists():
        out_dir.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, PKG_CONFIG_PATH=f"{prefix}/lib/pkgconfig")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libavformat", "libavcodec", "libavutil"],
                               check=True, capture_output=True, text=True, env=env).stdout.split()
        subprocess.run(["cc", "-O2", "-Wall", "-o", str(exe), str(source), *flags, f"-Wl,-rpath,{prefix}/lib"],
                       check=True)
    return exe


# --- Workers: each runs in a process of its own and prints one JSON object. --------------

def _rss_kb(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(field)


def _plane_shapes(session) -> list[tuple[int, int]]:
    # All clips are 4:2:0: chroma planes have half the rows and columns, rounded up.
    w, h = session.width, session.height
    return [(h, w), ((h + 1) // 2, (w + 1) // 2), ((h + 1) // 2, (w + 1) // 2)]


def _read_all(session, copy: bool) -> tuple[int, float]:
    """Every frame in order with its QP map and three planes. Returns the frame count and
    the time at which the first STEADY_FROM frames were done."""
    import numpy as np
    n = session.num_frames
    steady = 0.0
    if copy:
        dtype = np.uint16 if session.bytes_per_sample == 2 else np.uint8
        dst = [np.empty(shape, dtype) for shape in _plane_shapes(session)]
        targets = [(p, a.ctypes.data, a.strides[0]) for p, a in enumerate(dst)]
        for i in range(n):
            if i == STEADY_FROM:
                steady = time.perf_counter()
            session.get_qpmap(i)
            for p, ptr, stride in targets:
                session.copy_plane_to_ptr(i, p, ptr, stride)
    else:
        for i in range(n):
            if i == STEADY_FROM:
                steady = time.perf_counter()
            session.get_qpmap(i)
            session.get_plane_data(i, 0)
            session.get_plane_data(i, 1)
            session.get_plane_data(i, 2)
    return n, steady


def _on_threads(k: int, work) -> tuple[list, float]:
    """work(j) on k threads started together: the results, and the seconds until the last ends."""
    start = threading.Barrier(k + 1)
    results = [None] * k

    def run(j: int) -> None:
        start.wait()
        results[j] = work(j)

    threads = [threading.Thread(target=run, args=(j,)) for j in range(k)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return results, time.perf_counter() - t0


def w_morvane_seq(path: str, copy: bool) -> dict:
    import morvane
    s = morvane.H264DecoderSession(path)
    t0, c0 = time.perf_counter(), time.thread_time()
    n, steady = _read_all(s, copy)
    t1 = time.perf_counter()
    return {"frames": n, "seconds": t1 - t0, "steady_seconds": t1 - steady,
            "thread_cpu_seconds": time.thread_time() - c0}


def w_morvane_pictures(path: str, way: str, cache: int, threads: int, most: int, sessions: int) -> dict:
    """Frames in order through Frame.planes ("planes": `for f in s: f.planes`) or
    get_plane_data ("plane_data", with get_qpmap, as the seq workload), all of them or the
    first `most`, in `sessions` sessions one after another. As in the limit's seq and clips
    modes, the time and the page faults (getrusage's minflt) are the reading's and the
    closing's, each session's opening left out."""
    import resource

    import morvane

    def faults() -> int:
        return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

    frames, seconds, minflt = 0, 0.0, 0
    for _ in range(sessions):
        s = morvane.H264DecoderSession(path, cache_frames=cache, threads=threads)
        n = s.num_frames if most <= 0 else min(most, s.num_frames)
        f0, t0 = faults(), time.perf_counter()
        if way == "planes":
            for i, f in enumerate(s):
                f.planes  # noqa: B018  (the copy a user takes)
                if i + 1 == n:
                    break
            del f
        else:
            for i in range(n):
                s.get_qpmap(i)
                s.get_plane_data(i, 0)
                s.get_plane_data(i, 1)
                s.get_plane_data(i, 2)
        s.close()
        seconds += time.perf_counter() - t0
        minflt += faults() - f0
        frames += n
    return {"frames": frames, "seconds": seconds, "minflt": minflt}


def w_morvane_random(path: str, indices: list[int]) -> dict:
    import morvane
    s = morvane.H264DecoderSession(path)
    times = []
    for i in indices:
        t0 = time.perf_counter()
        s.get_qpmap(i)
        s.get_plane_data(i, 0)
        times.append(time.perf_counter() - t0)
    return {"seconds": times}


def w_morvane_batch(path: str, batch: list[int]) -> dict:
    """One batch three ways, each on a fresh session: get_frames(batch); the distinct
    frames one by one in ascending order; and one by one in the batch's own order. Each
    reads every frame's planes and QP map, so that all three hand out the same."""
    import morvane

    # The process's first decode pays for loading the libraries' pages and growing the heap:
    # an untimed one first, then the three ways in an order that changes from batch to batch.
    with morvane.H264DecoderSession(path) as s:
        s.get_frames(batch[:4])
    kinds = ["batch", "sorted", "shuffled"]
    shift = sum(batch) % 3
    out = {}
    for kind in kinds[shift:] + kinds[:shift]:
        s = morvane.H264DecoderSession(path)
        t0 = time.perf_counter()
        if kind == "batch":
            frames = s.get_frames(batch)
        else:
            frames = [s[i] for i in (sorted(set(batch)) if kind == "sorted" else batch)]
        for f in frames:
            f.planes, f.qp  # noqa: B018  (the copies a user makes)
        out[kind] = time.perf_counter() - t0
        s.close()
    return out


def w_morvane_workers(path: str, batch: list[int], workers: int) -> dict:
    """One batch of random frames three ways, each on a fresh session opened from the
    file's index (opening is not timed): get_frames(batch, workers=workers), the extra
    decoders' openings included; the same on one decoder of one thread, the same decoding
    work; and the frames one by one in the batch's order, FFmpeg's choice of threads."""
    import morvane

    index = morvane.H264DecoderSession(path).index
    with morvane.H264DecoderSession(path, index=index) as s:
        s.get_frames(batch[:2])  # the process's first decode, untimed
    ways = {"workers": ({}, lambda s: s.get_frames(batch, workers=workers)),
            "one_thread": ({"threads": 1}, lambda s: s.get_frames(batch)),
            "one_by_one": ({}, lambda s: [s[i] for i in batch])}
    order = list(ways)
    shift = sum(batch) % 3
    out = {"workers_n": workers}
    for way in order[shift:] + order[:shift]:
        kwargs, call = ways[way]
        s = morvane.H264DecoderSession(path, index=index, **kwargs)
        t0 = time.perf_counter()
        call(s)
        out[way] = time.perf_counter() - t0
        s.close()
    return out


def w_morvane_plan(path: str, batch: list[int], counts: list[int]) -> dict:
    """One batch of random frames, sorted and shuffled, each way on a fresh session opened
    from the file's index (opening is not timed), FFmpeg choosing its threads:
    get_frames(batch, workers=N) for each N in `counts`, the extra decoders' openings
    included, and the frames one by one in the batch's order. The ways run in an order that
    changes from batch to batch."""
    import morvane

    index = morvane.H264DecoderSession(path).index
    with morvane.H264DecoderSession(path, index=index) as s:
        s.get_frames(batch[:2])  # the process's first decode, untimed
    ways = {}
    for kind, wanted in (("sorted", sorted(batch)), ("shuffled", batch)):
        for n in counts:
            ways[f"{kind} {n}"] = lambda s, wanted=wanted, n=n: s.get_frames(wanted, workers=n)
        ways[f"{kind} one by one"] = lambda s, wanted=wanted: [s[i] for i in wanted]
    order = list(ways)
    shift = sum(batch) % len(order)
    out = {}
    for way in order[shift:] + order[:shift]:
        s = morvane.H264DecoderSession(path, index=index)
        t0 = time.perf_counter()
        ways[way](s)
        out[way] = time.perf_counter() - t0
        s.close()
    return out


def w_morvane_arrays(path: str, batch: list[int]) -> dict:
    """One batch as stacked arrays two ways: get_batch(batch), and get_frames(batch) with
    np.stack over each plane and the QP maps. End to end, each on a fresh session; and the
    assembly alone, on a session that has the frames cached already: as many frames of one
    key-frame group, which a cache of 64 keeps whole."""
    import numpy as np

    import morvane

    def stacked(s, indices: list[int]) -> None:
        frames = s.get_frames(indices)
        [np.stack([f.planes[p] for f in frames]) for p in range(3)], np.stack([f.qp for f in frames])

    with morvane.H264DecoderSession(path) as s:
        s.get_frames(batch[:4])  # the process's first decode loads pages and grows the heap
    ways = {"get_batch": lambda s, indices: s.get_batch(indices), "stack": stacked}
    order = list(ways) if sum(batch) % 2 else list(ways)[::-1]
    out = {}
    for kind in order:
        with morvane.H264DecoderSession(path) as s:
            t0 = time.perf_counter()
            ways[kind](s, batch)
            out[kind] = time.perf_counter() - t0
    with morvane.H264DecoderSession(path) as s:
        group = s.key_frames[min(batch) * len(s.key_frames) // s.num_frames]
        cached = random.Random(group).sample(range(group, group + len(batch)), len(batch))
        s.get_frames(cached)
        for kind in order * 3:
            t0 = time.perf_counter()
            ways[kind](s, cached)
            out[kind + "_cached"] = min(out.get(kind + "_cached", 1e9), time.perf_counter() - t0)
    return out


def w_morvane_open(path: str, count: int) -> dict:
    import morvane
    morvane.H264DecoderSession(path)  # the first one also pays for loading the libraries' pages
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        morvane.H264DecoderSession(path)
        times.append(time.perf_counter() - t0)
    return {"seconds": times}


def w_morvane_open_index(path: str, count: int) -> dict:
    """Openings from the file's saved index (made first, not timed), each closed before the
    next: seconds each."""
    import morvane
    with morvane.H264DecoderSession(path) as s:
        index = s.index
    morvane.H264DecoderSession(path, index=index).close()  # the libraries' pages, the file's
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        s = morvane.H264DecoderSession(path, index=index)
        times.append(time.perf_counter() - t0)
        s.close()
    return {"seconds": times}


def w_morvane_index_size(path: str) -> dict:
    import morvane
    with morvane.H264DecoderSession(path) as s:
        return {"bytes": len(s.index), "frames": s.num_frames}


def w_pyav_open_only(path: str, count: int) -> dict:
    """av.open() of the file, each container closed before the next: seconds each."""
    import av
    av.open(path).close()
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        container = av.open(path)
        times.append(time.perf_counter() - t0)
        container.close()
    return {"seconds": times}


def w_morvane_open_threads(path: str, k: int) -> dict:
    """k openings one after another, then k on k threads started together."""
    import morvane
    morvane.H264DecoderSession(path)  # the libraries' pages, and the file into the page cache
    t0 = time.perf_counter()
    for _ in range(k):
        morvane.H264DecoderSession(path)
    serial = time.perf_counter() - t0
    frames, seconds = _on_threads(k, lambda j: morvane.H264DecoderSession(path).num_frames)
    return {"serial_s": serial, "threads_s": seconds, "frames": frames}


def w_morvane_long(path: str, indices: list[int]) -> dict:
    """A new user's few random frames of a long file: open it, take each frame's QP map and
    luma. The total includes the opening, which scans the file."""
    t0 = time.perf_counter()
    import morvane
    s = morvane.H264DecoderSession(path)
    opened = time.perf_counter()
    for i in indices:
        s.get_qpmap(i)
        s.get_plane_data(i, 0)
    return {"seconds": time.perf_counter() - t0, "open_seconds": opened - t0}


def w_morvane_memory(path: str, indices: list[int]) -> dict:
    import numpy  # noqa: F401  (part of the baseline, as for any user of the module)
    import morvane
    s = morvane.H264DecoderSession(path)
    baseline = _rss_kb("VmRSS")
    plane_bytes = 0
    rss = []  # after every 100 requests: the decoder's pool must stop growing
    for k, i in enumerate(indices):
        s.get_qpmap(i)
        plane = s.get_plane_data(i, 0)
        if k == 0:
            plane_bytes = sum(s.get_plane_data(i, p).nbytes for p in range(3))
        del plane
        if (k + 1) % 100 == 0:
            rss.append(_rss_kb("VmRSS"))
    return {"baseline_kb": baseline, "peak_kb": _rss_kb("VmHWM"), "frame_plane_bytes": plane_bytes, "rss_kb": rss}


def w_memory_hog() -> dict:
    """The memory-heavy job beside the benchmark: copies 256 MB back and forth until killed."""
    import numpy as np
    a = np.ones(1 << 28, np.uint8)
    b = np.empty_like(a)
    while True:
        np.copyto(b, a)
        np.copyto(a, b)


def w_morvane_parallel(path: str, k: int, cpus: list[int] | None) -> dict:
    # Pinned before FFmpeg starts: its automatic thread count follows the affinity mask.
    if cpus:
        os.sched_setaffinity(0, cpus)
    import morvane
    sessions = [morvane.H264DecoderSession(path) for _ in range(k)]
    counts, seconds = _on_threads(k, lambda j: _read_all(sessions[j], copy=False)[0])
    return {"frames": sum(counts), "seconds": seconds}


def _pyav_open(source):
    import av
    container = av.open(source)
    stream = container.streams.video[0]
    cc = stream.codec_context
    cc.thread_type = "AUTO"  # frame and slice threads, as the session; PyAV defaults to slice
    cc.thread_count = 0
    cc.options = {"skip_loop_filter": "all", "export_side_data": "venc_params"}
    return container, stream


def _pyav_take(frame, planes, qp: bool) -> None:
    """What a PyAV user does to get what the module hands out: a copy of each plane (with
    its row padding, like get_plane_data) and the QP map from the encoding parameters."""
    import numpy as np
    dtype = np.uint16 if frame.format.name.endswith(("10le", "10be")) else np.uint8
    for p in planes:
        np.frombuffer(frame.planes[p], dtype).copy()
    if qp:
        frame.side_data["VIDEO_ENC_PARAMS"].qp_map()


def w_pyav_seq(path: str, qp: bool, planes: tuple[int, ...] = (0, 1, 2)) -> dict:
    container, stream = _pyav_open(path)
    t0 = time.perf_counter()
    n = 0
    steady = 0.0
    for frame in container.decode(stream):
        if n == STEADY_FROM:
            steady = time.perf_counter()
        _pyav_take(frame, planes, qp)
        n += 1
    t1 = time.perf_counter()
    return {"frames": n, "seconds": t1 - t0, "steady_seconds": t1 - steady}


def w_pyav_random(path: str, indices: list[int], qp: bool = True) -> dict:
    container, stream = _pyav_open(path)
    # The frame index, from one demuxing pass: display order and each frame's key frame
    # (the last key packet before it in decode order, which is right for closed GOPs).
    packets = [(p.pts, p.is_keyframe) for p in container.demux(stream) if p.pts is not None]
    key_of, key = {}, None
    for pts, is_key in packets:
        key = pts if is_key or key is None else key
        key_of[pts] = key
    order = sorted(key_of)
    times = []
    for i in indices:
        want = order[i]
        t0 = time.perf_counter()
        container.seek(key_of[want], stream=stream, backward=True)
        for frame in container.decode(stream):
            if frame.pts == want:
                _pyav_take(frame, (0,), qp)
                break
        times.append(time.perf_counter() - t0)
    return {"seconds": times}


def w_pyav_long(path: str, indices: list[int], qp: bool) -> dict:
    """The same as w_morvane_long with PyAV, as a new user does it: frame i of a constant
    rate stream is at the start time plus i frame durations; seek there and decode on."""
    t0 = time.perf_counter()
    container, stream = _pyav_open(path)
    _pyav_requests(container, stream, indices, qp)
    return {"seconds": time.perf_counter() - t0}


def _pyav_requests(container, stream, indices: list[int], qp: bool) -> None:
    step = 1 / (stream.average_rate * stream.time_base)
    start = stream.start_time or 0
    for i in indices:
        want = start + round(i * step)
        container.seek(want, stream=stream, backward=True)
        for frame in container.decode(stream):
            if frame.pts >= want:
                if frame.pts != want:
                    raise RuntimeError(f"frame {i}: pts {frame.pts}, wanted {want}")
                _pyav_take(frame, (0,), qp)
                break


class CountingFile:
    """A binary file-like over `raw` that counts the bytes its readers were given."""

    def __init__(self, raw):
        self.raw, self.bytes, self.reads = raw, 0, 0

    def readinto(self, buf) -> int:
        n = self.raw.readinto(buf) if hasattr(self.raw, "readinto") else self._read_into(buf)
        self.bytes += n or 0
        self.reads += 1
        return n

    def _read_into(self, buf) -> int:
        data = self.raw.read(len(memoryview(buf)))
        memoryview(buf).cast("B")[:len(data)] = data
        return len(data)

    def read(self, size: int = -1) -> bytes:
        data = self.raw.read(size)
        self.bytes += len(data)
        self.reads += 1
        return data

    def seek(self, offset: int, whence: int = 0) -> int:
        return self.raw.seek(offset, whence)

    def tell(self) -> int:
        return self.raw.tell()

    def seekable(self) -> bool:
        return True

    def readable(self) -> bool:
        return True


def _rchar() -> int:
    """The bytes this process has read by read(2) and pread(2) so far, as the kernel counts them."""
    for line in Path("/proc/self/io").read_text().splitlines():
        if line.startswith("rchar:"):
            return int(line.split()[1])
    raise RuntimeError("no rchar in /proc/self/io")


def _source(kind: str, path: str, url: str | None, options: dict):
    """The source of a kind, and a function giving the bytes read from it so far: the
    module's reads counted by the wrapping file-like, or, for a path, by the kernel (for
    a buffer nothing can count them: they are the same reads as the file-like's)."""
    if kind == "path":
        return path, _rchar
    if kind == "buffer":
        return memoryview(Path(path).read_bytes()), lambda: 0
    if kind == "file":
        f = CountingFile(open(path, "rb", buffering=0))
        return f, lambda: f.bytes
    if kind == "url_file":  # the same requests as the URL, through a counting wrapper
        import fsspec
        f = CountingFile(fsspec.open(url, "rb", **options).open())
        return f, lambda: f.bytes
    return url, lambda: 0


def w_morvane_source(kind: str, path: str, url: str | None, options: dict, index_file: str | None,
                     indices: list[int], seq: bool) -> dict:
    """Opening from a source of a kind, with or without the saved index, then the frames of
    `indices` (QP map and luma) or, with `seq`, every frame in order: the seconds and bytes
    read of each part."""
    import morvane
    index = Path(index_file).read_bytes() if index_file else None
    source, count = _source(kind, path, url, options)
    kwargs = {"storage_options": options} if kind == "url" else {}
    b0, t0 = count(), time.perf_counter()
    s = morvane.H264DecoderSession(source, index=index, **kwargs)
    b1, t1 = count(), time.perf_counter()
    if seq:
        _read_all(s, copy=False)
    for i in indices:
        s.get_qpmap(i)
        s.get_plane_data(i, 0)
    b2, t2 = count(), time.perf_counter()
    return {"open_s": t1 - t0, "open_bytes": b1 - b0, "requests_s": t2 - t1, "requests_bytes": b2 - b1,
            "frames": s.num_frames}


def w_morvane_remote(source: str, options: dict, index_file: str | None, indices: list[int]) -> dict:
    """Opening a path or a URL (with `options` as storage options), with or without the
    saved index, then the frames of `indices` (QP map and luma): the seconds of each part."""
    import morvane
    index = Path(index_file).read_bytes() if index_file else None
    kwargs = {"storage_options": options} if "://" in source else {}
    t0 = time.perf_counter()
    s = morvane.H264DecoderSession(source, index=index, **kwargs)
    t1 = time.perf_counter()
    for i in indices:
        s.get_qpmap(i)
        s.get_plane_data(i, 0)
    return {"open_s": t1 - t0, "requests_s": time.perf_counter() - t1}


def w_pyav_demux(path: str, count: int) -> dict:
    """PyAV's demux pass over every packet of the first video stream, `count` times."""
    import av
    times = []
    for _ in range(count + 1):
        t0 = time.perf_counter()
        with av.open(path) as container:
            for _packet in container.demux(container.streams.video[0]):
                pass
        times.append(time.perf_counter() - t0)
    return {"seconds": times[1:]}


def w_morvane_save_index(path: str, index_file: str) -> dict:
    import morvane
    s = morvane.H264DecoderSession(path)
    Path(index_file).write_bytes(s.index)
    return {"bytes": len(s.index), "frames": s.num_frames}


def w_pyav_file(path: str, indices: list[int]) -> dict:
    """w_pyav_long's requests from a file-like over the local file: seconds and bytes read."""
    f = CountingFile(open(path, "rb", buffering=0))
    t0 = time.perf_counter()
    container, stream = _pyav_open(f)
    b1, t1 = f.bytes, time.perf_counter()
    _pyav_requests(container, stream, indices, True)
    return {"open_s": t1 - t0, "open_bytes": b1, "requests_s": time.perf_counter() - t1,
            "requests_bytes": f.bytes - b1}


def w_torchcodec_file(path: str, indices: list[int], mode: str) -> dict:
    """torchcodec from a file-like over the local file, in a seek mode ("exact" scans the
    file at opening, "approximate" goes by the header's duration and rate), FFmpeg choosing
    its thread count as the module does: seconds and bytes read."""
    from torchcodec.decoders import VideoDecoder
    f = CountingFile(open(path, "rb", buffering=0))
    t0 = time.perf_counter()
    decoder = VideoDecoder(f, seek_mode=mode, num_ffmpeg_threads=0)
    b1, t1 = f.bytes, time.perf_counter()
    for i in indices:
        decoder.get_frame_at(i)
    return {"open_s": t1 - t0, "open_bytes": b1, "requests_s": time.perf_counter() - t1,
            "requests_bytes": f.bytes - b1}


def w_torchcodec_workers(path: str, batch: list[int]) -> dict:
    """The workers workload's batch through torchcodec's get_frames_at in its exact seek
    mode (which scans the file at opening; not timed, as the module's opening from its
    index is not), FFmpeg choosing its thread count: seconds."""
    from torchcodec.decoders import VideoDecoder
    decoder = VideoDecoder(path, seek_mode="exact", num_ffmpeg_threads=0)
    decoder.get_frames_at([0])  # the process's first decode, untimed
    t0 = time.perf_counter()
    decoder.get_frames_at(batch)
    return {"torchcodec": time.perf_counter() - t0}


def w_luma_digest(path: str, frame_idx: int, peer: bool) -> dict:
    """Digest of one frame's visible luma: the peer must decode exactly what the module does."""
    import numpy as np
    if peer:
        container, stream = _pyav_open(path)
        for k, frame in enumerate(container.decode(stream)):
            if k == frame_idx:
                dtype = np.uint16 if frame.format.name.endswith(("10le", "10be")) else np.uint8
                y = np.frombuffer(frame.planes[0], dtype).reshape(frame.height, -1)[:, :frame.width]
                qp = frame.side_data["VIDEO_ENC_PARAMS"].qp_map()
                break
    else:
        import morvane
        s = morvane.H264DecoderSession(path)
        y = s.get_plane_data(frame_idx, 0)[:, :s.width]
        qp = s.get_qpmap(frame_idx)
    return {"luma": hashlib.sha256(np.ascontiguousarray(y).tobytes()).hexdigest(),
            "qp": hashlib.sha256(qp.astype(np.int8).tobytes()).hexdigest()}


def w_versions() -> dict:
    out = {"python": platform.python_version()}
    try:
        import numpy
        out["numpy"] = numpy.__version__
    except ImportError:
        pass
    try:
        import av
        out["av"] = av.__version__
        out["av_ffmpeg"] = av.ffmpeg_version_info
    except ImportError:
        pass
    try:
        import torchcodec
        out["torchcodec"] = torchcodec.__version__
    except ImportError:
        pass
    try:
        from importlib.metadata import version
        out["morvane"] = version("morvane")
    except Exception:
        pass
    return out


WORKERS = {name[2:]: fn for name, fn in globals().items() if name.startswith("w_")}


# --- The driver. -------------------------------------------------------------------------

def parse_cpus(spec: str) -> set[int] | None:
    """None for "all", else the CPUs of a list such as "0,1" or "0-3,8" (taskset's -c)."""
    if spec == "all":
        return None
    cpus: set[int] = set()
    for part in spec.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


class Runner:
    def __init__(self, limit: Path, before: Path | None = None):
        self.limit = limit
        self.before = before
        self.cpus: set[int] | None = None  # the CPUs every process runs on; None: all

    def run(self, cmd: list[str], **kwargs) -> subprocess.CompletedProcess:
        cpus = self.cpus
        pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus is not None else None
        return subprocess.run(cmd, check=True, capture_output=True, text=True, preexec_fn=pin, **kwargs)

    def cores(self) -> int:
        return len(self.cpus) if self.cpus is not None else len(os.sched_getaffinity(0))

    def worker(self, name: str, *args, python: Path | str = sys.executable, pythonpath: Path | None = None) -> dict:
        cmd = [str(python), str(Path(__file__).resolve()), "--worker", name, json.dumps(args)]
        # NumPy's OpenBLAS starts a thread per core that spins for a while after import,
        # taking cores from the decoder; nothing here calls BLAS.
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
        if pythonpath:
            env["PYTHONPATH"] = str(pythonpath)
        return json.loads(self.run(cmd, env=env).stdout)

    def ours_before(self, name: str, *args) -> dict | None:
        """The same worker with the build given by --before, or None without one."""
        return self.worker(name, *args, pythonpath=self.before) if self.before else None

    def pyav(self, name: str, *args) -> dict:
        return self.worker(name, *args, python=PYAV_PYTHON)

    def c(self, mode: str, path: Path, *args, copies: str = "0", threads: int = 0) -> dict:
        cmd = [str(self.limit), "-c", copies, "-t", str(threads), mode, str(path), *map(str, args)]
        return json.loads(self.run(cmd).stdout)


def fps(r: dict) -> float:
    return r["frames"] / r["seconds"]


def steady_fps(r: dict) -> float:
    return (r["frames"] - STEADY_FROM) / r["steady_seconds"]


def p90(xs: list[float]) -> float:
    return statistics.quantiles(xs, n=10, method="inclusive")[-1]


def spread(xs: list[float]) -> dict:
    return {"median": statistics.median(xs), "p90": p90(xs), "mean": statistics.fmean(xs)}


def idle_cpus(k: int) -> list[int]:
    """The k CPUs that were least busy over the last half second, from /proc/stat."""
    def sample() -> dict[int, tuple[int, int]]:
        out = {}
        for line in Path("/proc/stat").read_text().splitlines():
            name, *vals = line.split()
            if name.startswith("cpu") and name != "cpu":
                v = list(map(int, vals))
                out[int(name[3:])] = (v[3] + v[4], sum(v))
        return out
    a = sample()
    time.sleep(0.5)
    b = sample()
    allowed = os.sched_getaffinity(0)
    busy = {c: 1 - (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]) for c in b if c in allowed}
    return sorted(sorted(busy, key=busy.get)[:k])


# Each sequential program, as (key, how it runs); a round runs them in this order.
def _seq_programs(r: Runner, path: Path) -> list[tuple[str, object]]:
    programs = [
        ("c", lambda: r.c("seq", path)),
        ("once", lambda: r.c("seq", path, copies="once")),
        ("plane", lambda: r.worker("morvane_seq", str(path), False)),
        ("copy", lambda: r.worker("morvane_seq", str(path), True)),
        ("pyav_planes", lambda: r.pyav("pyav_seq", str(path), False)),
        ("pyav", lambda: r.pyav("pyav_seq", str(path), True)),
        # PyAV's decoder alone, taking nothing: its own FFmpeg is another release.
        ("pyav_decode", lambda: r.pyav("pyav_seq", str(path), False, ())),
    ]
    if r.before:
        programs.append(("plane_before", lambda: r.ours_before("morvane_seq", str(path), False)))
    return programs


def run_seq(r: Runner, clips: dict[str, Path], rounds: int) -> dict:
    out = {}
    for name, path in clips.items():
        rows = []
        for _ in range(rounds):
            row = {}
            for key, run in _seq_programs(r, path):
                res = run()
                row[f"{key}_fps"] = fps(res)
                row[f"{key}_steady_fps"] = steady_fps(res)
                if "thread_cpu_seconds" in res:  # the feeding thread's CPU time per frame
                    row[f"{key}_cpu_ms"] = 1e3 * res["thread_cpu_seconds"] / res["frames"]
                if key == "c":
                    row.update(frames=res["frames"], threads=res["threads"])
            rows.append(row)
        out[name] = rows
        print(f"  seq {name}: " + ", ".join(f"{k} {statistics.median(x[k] for x in rows):.0f}"
                                              for k in rows[0] if k.endswith("fps")), file=sys.stderr)
    return out


def run_random(r: Runner, clips: dict[str, Path], rounds: int) -> dict:
    out = {}
    for name, path in clips.items():
        n = r.c("random", path)["num_frames"]
        indices = _indices(n, RANDOM_REQUESTS)
        rows = []
        for _ in range(rounds):
            row = {"ideal": spread(r.c("random", path, *indices)["seconds"]),
                   "morvane": spread(r.worker("morvane_random", str(path), indices)["seconds"]),
                   "pyav": spread(r.pyav("pyav_random", str(path), indices, True)["seconds"]),
                   "pyav_planes": spread(r.pyav("pyav_random", str(path), indices, False)["seconds"])}
            if r.before:
                row["before"] = spread(r.ours_before("morvane_random", str(path), indices)["seconds"])
            rows.append(row)
        out[name] = rows
        print(f"  random {name}: " + ", ".join(f"{k} {statistics.median(x[k]['median'] for x in rows)*1e3:.1f} ms"
                                                 for k in rows[0]), file=sys.stderr)
    return out


def run_batch(r: Runner, clips: dict[str, Path], rounds: int) -> dict:
    out: dict = {}
    for name, path in clips.items():
        n = r.c("random", path)["num_frames"]
        rng = random.Random(SEED)
        out[name] = {}
        # A round is one batch; more rounds than the others, since a batch of 8 takes 0.5 s.
        for size in BATCH_SIZES:
            rows = []
            for _ in range(rounds * 3):
                batch = rng.sample(range(n), size)  # distinct, shuffled
                rows.append(r.worker("morvane_batch", str(path), batch))
            out[name][size] = rows
            print(f"  batch {name} x{size}: " + ", ".join(
                f"{k} {statistics.median(x[k] for x in rows)*1e3:.0f} ms" for k in rows[0]), file=sys.stderr)
    return out


PICTURE_PROGRAMS = ("once", "planes", "planes_cache1", "data", "data_cache1", "clips_once", "clips_planes")


def _picture_programs(r: Runner, path: Path, threads: int) -> list[tuple[str, object]]:
    def ours(way: str, cache: int, most: int = 0, sessions: int = 1):
        return lambda: r.worker("morvane_pictures", str(path), way, cache, threads, most, sessions)
    clips = (PICTURE_CLIP_FRAMES, PICTURE_SESSIONS)
    runs = {"once": lambda: r.c("seq", path, copies="once", threads=threads),
            "planes": ours("planes", CACHE_FRAMES),
            "planes_cache1": ours("planes", 1),
            "data": ours("plane_data", CACHE_FRAMES),
            "data_cache1": ours("plane_data", 1),
            "clips_once": lambda: r.c("clips", path, *clips, copies="once", threads=threads),
            "clips_planes": ours("planes", CACHE_FRAMES, *clips)}
    programs = [(key, runs[key]) for key in PICTURE_PROGRAMS]
    if r.before:
        def before(*args):
            return lambda: r.ours_before("morvane_pictures", str(path), "planes", CACHE_FRAMES, threads, *args)
        programs += [("planes_before", before(0, 1)), ("clips_planes_before", before(*clips))]
    return programs


def _picture_keys(rows: list[dict]) -> list[str]:
    return [k for k in (*PICTURE_PROGRAMS, "planes_before", "clips_planes_before") if f"{k}_s" in rows[0]]


def run_pictures(r: Runner, clips: dict[str, Path], rounds: int) -> dict:
    """Per clip and thread setting, rounds of every program one after another: the ratios
    are taken within a round."""
    out: dict = {}
    for name, path in clips.items():
        out[name] = {}
        for threads in PICTURE_THREADS:
            rows = []
            for _ in range(rounds):
                row = {}
                for key, run in _picture_programs(r, path, threads):
                    res = run()
                    row[f"{key}_s"] = res["seconds"]
                    row[f"{key}_ms"] = 1e3 * res["seconds"] / res["frames"]
                    row[f"{key}_faults"] = res["minflt"] / res["frames"]
                rows.append(row)
            out[name][threads] = rows
            print(f"  pictures {name}, threads={threads}: " + ", ".join(
                f"{k} {med(rows, lambda x, k=k: x[k + '_ms']):.2f} ms / "
                f"{med(rows, lambda x, k=k: x[k + '_faults']):.0f} faults" for k in _picture_keys(rows)), file=sys.stderr)
    return out


def run_workers(r: Runner, path: Path, rounds: int) -> list:
    n = r.c("random", path)["num_frames"]
    rng = random.Random(SEED)
    rows = []
    for _ in range(rounds * 3):
        batch = rng.sample(range(n), WORKERS_REQUESTS)
        rows.append(r.worker("morvane_workers", str(path), batch, r.cores()))
        if TORCHCODEC_PYTHON.exists():
            rows[-1].update(r.worker("torchcodec_workers", str(path), batch, python=TORCHCODEC_PYTHON))
    print(f"  workers={r.cores()}: " + ", ".join(f"{k} {statistics.median(x[k] for x in rows):.2f} s"
                                                 for k in ("workers", "one_thread", "one_by_one", "torchcodec")
                                                 if k in rows[0]), file=sys.stderr)
    return rows


def run_plan(r: Runner, clips: dict[str, Path], rounds: int) -> dict:
    """Per clip, a round per batch: the module's ways (w_morvane_plan) and torchcodec's
    get_frames_at on the same batch, sorted and shuffled, where its venv is there."""
    counts = sorted(set(PLAN_WORKERS) | {r.cores()})
    out: dict = {}
    for name, path in clips.items():
        n = r.c("random", path)["num_frames"]
        rng = random.Random(SEED)
        rows = []
        for _ in range(rounds * 3):
            batch = rng.sample(range(n), PLAN_REQUESTS)
            row = r.worker("morvane_plan", str(path), batch, counts)
            if TORCHCODEC_PYTHON.exists():
                for kind, wanted in (("sorted", sorted(batch)), ("shuffled", batch)):
                    row[f"{kind} torchcodec"] = r.worker("torchcodec_workers", str(path), wanted,
                                                         python=TORCHCODEC_PYTHON)["torchcodec"]
            rows.append(row)
        out[name] = {"counts": counts, "cores": r.cores(), "rows": rows}
        print(f"  plan {name}: " + ", ".join(f"{k} {statistics.median(x[k] for x in rows):.2f} s" for k in rows[0]),
              file=sys.stderr)
    return out


def run_arrays(r: Runner, path: Path, rounds: int) -> list:
    n = r.c("random", path)["num_frames"]
    rng = random.Random(SEED)
    rows = [r.worker("morvane_arrays", str(path), rng.sample(range(n), ARRAYS_SIZE)) for _ in range(rounds * 3)]
    print("  arrays: " + ", ".join(f"{k} {statistics.median(x[k] for x in rows)*1e3:.1f} ms" for k in rows[0]),
          file=sys.stderr)
    return rows


def run_long(r: Runner, path: Path, rounds: int) -> dict:
    n = r.c("random", path)["num_frames"]
    indices = _indices(n, LONG_REQUESTS)
    rows = []
    for _ in range(rounds):
        ours = r.worker("morvane_long", str(path), indices)
        row = {"morvane_s": ours["seconds"], "morvane_open_s": ours["open_seconds"],
               # The requests alone of the ideal: a seek to each frame's key frame and a
               # decode to it, copying nothing.
               "ideal_requests_s": sum(r.c("random", path, *indices)["seconds"]),
               "pyav_s": r.pyav("pyav_long", str(path), indices, True)["seconds"],
               "pyav_planes_s": r.pyav("pyav_long", str(path), indices, False)["seconds"]}
        if r.before:
            row["before_s"] = r.ours_before("morvane_long", str(path), indices)["seconds"]
        rows.append(row)
    print("  long: " + ", ".join(f"{k} {statistics.median(x[k] for x in rows):.2f}" for k in rows[0]), file=sys.stderr)
    return {"frames": n, "indices": indices, "rounds": rows}


def _packets(path: Path) -> list[tuple[int, int, int, bool]]:
    """(position, size, pts, key) of each video packet in file order, from ffprobe."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pos,size,pts,flags", "-of", "csv=p=0", str(path)],
                         check=True, capture_output=True, text=True).stdout
    packets = []
    for line in out.split():
        pts, size, pos, flags = line.split(",")[:4]
        packets.append((int(pos), int(size), int(pts), "K" in flags))
    return packets


def decoded_packet_bytes(path: Path, indices: list[int]) -> int:
    """The bytes of the packets that requests for `indices` decode, each from its key frame
    to the frame's own packet in decode order (closed GOPs)."""
    packets = _packets(path)
    by_pts = sorted(range(len(packets)), key=lambda k: packets[k][2])
    total = 0
    for i in indices:
        at = by_pts[i]
        key = max(k for k in range(at + 1) if packets[k][3])
        total += sum(size for _, size, _, _ in packets[key:at + 1])
    return total


def mp4_header_bytes(path: Path) -> int:
    """The size of an MP4's top-level boxes other than its media data (mdat)."""
    total = 0
    with open(path, "rb") as f:
        while head := f.read(8):
            size, kind = int.from_bytes(head[:4], "big"), head[4:]
            header = 8
            if size == 1:
                size, header = int.from_bytes(f.read(8), "big"), 16
            elif size == 0:
                size = os.path.getsize(path) - f.tell() + 8
            if kind != b"mdat":
                total += size
            f.seek(size - header, os.SEEK_CUR)
    return total


def run_sources(r: Runner, rounds: int) -> dict:
    """Each source kind with and without its saved index: opening, and the 20 random frames
    of the long clip (or every frame of a 20 s clip in order), in seconds and bytes read;
    fsspec's network bytes as nginx counts them; PyAV and torchcodec from a file-like."""
    sys.path.insert(0, str(ROOT / "tests"))
    from http_server import Nginx  # the tests' nginx, on a free port of 127.0.0.1

    long, seq_clip = clip_path(LONG_CLIP), clip_path(SOURCES_SEQ_CLIP)
    n = r.c("random", long)["num_frames"]
    indices = _indices(n, LONG_REQUESTS)
    state = ROOT / "build" / "bench" / "nginx"
    server = Nginx(state / "root", state / "state", access_log=True)
    try:
        urls = {clip: server.serve(clip) for clip in (long, seq_clip)}
        index_files = {}
        for clip in (long, seq_clip):
            index_files[clip] = str(ROOT / "build" / "bench" / (clip.name + ".morvane-index"))
            saved = r.worker("morvane_save_index", str(clip), index_files[clip])
        out: dict = {"frames": n, "indices": indices, "file_bytes": long.stat().st_size,
                     "header_bytes": mp4_header_bytes(long), "index_bytes": saved["bytes"],
                     "decoded_packet_bytes": decoded_packet_bytes(long, indices), "rounds": []}

        def ours(kind: str, clip: Path, indexed: bool, seq: bool, options: dict | None = None) -> dict:
            sent = server.sent_bytes()
            row = r.worker("morvane_source", kind, str(clip), urls[clip], options or {},
                           index_files[clip] if indexed else None, [] if seq else indices, seq)
            if kind.startswith("url"):
                time.sleep(0.2)  # a request is logged when it ends: the worker's connections closed
                row["network_bytes"] = server.sent_bytes() - sent
            return row

        for _ in range(rounds):
            rnd: dict = {}
            for kind in SOURCE_KINDS[:-1]:  # the URL's rows below, with each cache
                for indexed in (False, True):
                    rnd[f"{kind}, {'index' if indexed else 'scan'}"] = ours(kind, long, indexed, False)
            for cache, options in URL_CACHES.items():
                for indexed in (False, True):
                    name = f"{'index' if indexed else 'scan'}, {cache}"
                    rnd[f"url, {name}"] = ours("url", long, indexed, False, options)
                    rnd[f"url_file, {name}"] = ours("url_file", long, indexed, False, options)
            rnd["pyav, file"] = r.pyav("pyav_file", str(long), indices)
            if TORCHCODEC_PYTHON.exists():
                for mode in ("exact", "approximate"):
                    rnd[f"torchcodec, {mode}"] = r.worker("torchcodec_file", str(long), indices, mode,
                                                          python=TORCHCODEC_PYTHON)
            seq = {kind: ours(kind, seq_clip, True, True) for kind in SOURCE_KINDS}
            out["rounds"].append({"random": rnd, "seq": seq})
            print("  sources: " + ", ".join(f"{k} {v['open_s'] + v['requests_s']:.2f} s" for k, v in rnd.items()),
                  file=sys.stderr)
    finally:
        server.stop()
    return out


# The remote workload: a server that waits this long before each answer, and the requests
# of each run.
REMOTE_DELAY = 0.020
REMOTE_REQUESTS = 30
REMOTE_CLIP = "1080p_gop50"
HEAD_SCAN_CLIP = "360p_20min"
# Storage options of the URL runs: the defaults, and the hole limit of a link of 20 ms at
# 100 MB/s (2 MB: a hole costs less than a request).
REMOTE_OPTIONS = {"defaults": {}, "hole 2 MB": {"hole_limit": 2_000_000}}


def run_remote(r: Runner, rounds: int) -> dict:
    """The head scan of an MP4 from a path against PyAV's demux pass; then, over the tests'
    counting HTTP server with REMOTE_DELAY per request, opening (without and with the index)
    and REMOTE_REQUESTS random frames against the same from a path, with the server's
    request and byte counts."""
    sys.path.insert(0, str(ROOT / "tests"))
    from http_server import CountingServer

    heads = clip_path(HEAD_SCAN_CLIP)
    clip = clip_path(REMOTE_CLIP)
    index_file = str(ROOT / "build" / "bench" / (clip.name + ".morvane-index"))
    n = r.worker("morvane_save_index", str(clip), index_file)["frames"]
    indices = _indices(n, REMOTE_REQUESTS)
    out: dict = {"file_bytes": clip.stat().st_size, "frames": n, "head_scan": [], "rounds": []}
    for _ in range(rounds):
        out["head_scan"].append({"morvane_s": statistics.median(r.worker("morvane_open", str(heads), 5)["seconds"]),
                                 "pyav_s": statistics.median(r.pyav("pyav_demux", str(heads), 5)["seconds"])})
    server = CountingServer(delay=REMOTE_DELAY)
    try:
        url = server.serve(clip)
        for _ in range(rounds):
            rnd: dict = {}
            for indexed in (True, False):
                tag = "index" if indexed else "scan"
                rnd[f"path, {tag}"] = r.worker("morvane_remote", str(clip), {}, index_file if indexed else None,
                                               indices)
                for name, options in REMOTE_OPTIONS.items():
                    server.reset()
                    row = r.worker("morvane_remote", url, options, index_file if indexed else None, [])
                    row["open_requests"], row["open_bytes"] = server.counts()
                    server.reset()
                    row.update({k: v for k, v in r.worker("morvane_remote", url, options,
                                                          index_file if indexed else None, indices).items()
                                if k == "requests_s"})
                    requests, sent = server.counts()
                    row["requests"], row["bytes"] = requests - row["open_requests"], sent - row["open_bytes"]
                    rnd[f"url, {tag}, {name}"] = row
            out["rounds"].append(rnd)
            print("  remote: " + ", ".join(f"{k} {v['open_s'] + v['requests_s']:.2f} s" for k, v in rnd.items()),
                  file=sys.stderr)
    finally:
        server.stop()
    return out


def _indices(n: int, count: int) -> list[int]:
    rng = random.Random(SEED)
    return [rng.randrange(n) for _ in range(count)]


def run_open(r: Runner, clips: dict[str, Path], rounds: int, count: int = 20) -> dict:
    out = {}
    for name, path in clips.items():
        rows = []
        for _ in range(rounds):
            c = statistics.median(r.c("open", path, count)["seconds"])
            ours = statistics.median(r.worker("morvane_open", str(path), count)["seconds"])
            rows.append({"c_s": c, "morvane_s": ours})
        out[name] = rows
        print(f"  open {name}: C {statistics.median(x['c_s'] for x in rows)*1e3:.1f} ms, "
              f"morvane {statistics.median(x['morvane_s'] for x in rows)*1e3:.1f} ms", file=sys.stderr)
    return out


def run_index(r: Runner, rounds: int, count: int = INDEX_OPENINGS) -> dict:
    """Opening the 30,000-frame files from their saved index against PyAV's av.open() of the
    same file, in paired rounds (medians of `count` openings each); and the index's size on
    every file the benchmark has."""
    out: dict = {"open": {}, "sizes": {}}
    for name in OPENING_CLIPS:
        path = clip_path(name)
        rows = []
        for _ in range(rounds):
            ours = statistics.median(r.worker("morvane_open_index", str(path), count)["seconds"])
            pyav = statistics.median(r.pyav("pyav_open_only", str(path), count)["seconds"])
            rows.append({"morvane_s": ours, "pyav_s": pyav})
        out["open"][name] = rows
        print(f"  opening from the index, {name}: morvane {med(rows, lambda x: x['morvane_s'])*1e3:.2f} ms, "
              f"av.open() {med(rows, lambda x: x['pyav_s'])*1e3:.2f} ms", file=sys.stderr)
    for name in [*CLIPS, *OPENING_CLIPS]:
        out["sizes"][name] = r.worker("morvane_index_size", str(clip_path(name)))
    return out


def run_memory(r: Runner, path: Path) -> dict:
    n = r.c("random", path)["num_frames"]
    indices = _indices(n, MEMORY_REQUESTS)
    ours = r.worker("morvane_memory", str(path), indices)
    # FFmpeg's own working set while decoding the same requests: its frame pool and the
    # frame threads' contexts. The module's pool holds the cached pictures besides.
    c_open = r.c("open", path, 1)["peak_rss_kb"]
    c_random = r.c("random", path, *indices)["peak_rss_kb"]
    cache_kb = CACHE_FRAMES * ours["frame_plane_bytes"] / 1024
    ours.update(decoder_kb=c_random - c_open, cache_kb=cache_kb,
                bound_with_decoder_kb=ours["baseline_kb"] + cache_kb + c_random - c_open)
    before = r.ours_before("morvane_memory", str(path), indices)
    if before:
        ours["before"] = before
    print(f"  memory: peak {ours['peak_kb']/1024:.0f} MB, baseline {ours['baseline_kb']/1024:.0f} MB, "
          f"64 frames {cache_kb/1024:.0f} MB, decoder {(c_random-c_open)/1024:.0f} MB"
          + (f", before {before['peak_kb']/1024:.0f} MB" if before else ""), file=sys.stderr)
    return ours


def run_parallel(r: Runner, path: Path, rounds: int) -> dict:
    out = {"pinned": [], "unpinned": []}
    for _ in range(rounds):
        pinned, unpinned = {}, {}
        for k in (1, 2, 4):
            pinned[k] = fps(r.worker("morvane_parallel", str(path), k, idle_cpus(k)))
            unpinned[k] = fps(r.worker("morvane_parallel", str(path), k, None))
        out["pinned"].append(pinned)
        out["unpinned"].append(unpinned)
    for kind in out:
        print(f"  parallel {kind}: " + ", ".join(
            f"K={k} {statistics.median(x[k] for x in out[kind]):.0f} fps" for k in (1, 2, 4)), file=sys.stderr)
    return out


def run_open_threads(r: Runner, rounds: int) -> dict:
    out = {}
    for name in OPENING_CLIPS:
        path = clip_path(name)
        rows = [r.worker("morvane_open_threads", str(path), PARALLEL_OPENINGS) for _ in range(rounds)]
        out[name] = rows
        print(f"  {PARALLEL_OPENINGS} openings {name}: serial {med(rows, lambda x: x['serial_s']):.2f} s, "
              f"on {PARALLEL_OPENINGS} threads {med(rows, lambda x: x['threads_s']):.2f} s", file=sys.stderr)
    return out


# --- The table. ---------------------------------------------------------------------------

def med(rows, f) -> float:
    return statistics.median(f(x) for x in rows)


def met(value: float, target: str) -> bool | None:
    return {"": None, ">=": value >= float(target[3:] or 0), "<=": value <= float(target[3:] or 0)}[target[:2]]


def table(results: dict[str, dict], cores: dict[str, int]) -> tuple[str, dict]:
    """The targets of the benchmark, one row per workload and clip and one ratio column per
    affinity setting: each ratio is taken within a round and the median over rounds is
    shown. Rows without a target explain the others."""
    settings = list(results)
    rows: dict[tuple[str, str], dict] = {}
    for setting in settings:
        for workload, clip, value, target in ratio_rows(results[setting], cores[setting]):
            rows.setdefault((workload, clip), {"target": target})[setting] = value
    heads = [f"{cores[s]} cores" + ("" if s == "all" else f" ({s})") for s in settings]
    lines = ["| workload | clip | " + " | ".join(heads) + " | target | met |",
             "|---|---|" + "---|" * len(settings) + "---|---|"]
    verdicts: dict = {}
    for (workload, clip), r in rows.items():
        target, cells, oks = r["target"], [], []
        for setting in settings:
            if setting not in r:
                cells.append("-")
                continue
            ok = met(r[setting], target)
            oks.append(ok)
            cells.append(f"{r[setting]:.2f}" + (" **no**" if ok is False else ""))
            verdicts.setdefault(setting, {})[f"{workload} / {clip}"] = {
                "ratio": round(r[setting], 3), "target": target or None, "met": ok}
        verdict = "-" if not target else "yes" if all(oks) else "**no**"
        lines.append(f"| {workload} | {clip} | " + " | ".join(cells) + f" | {target or '-'} | {verdict} |")
    return "\n".join(lines), verdicts


def ratio_rows(res: dict, cores: int) -> list[tuple[str, str, float, str]]:
    """(workload, clip, ratio, target) of one affinity setting's results."""
    out: list[tuple[str, str, float, str]] = []

    def row(workload: str, clip: str, value: float, target: str = "") -> None:
        out.append((workload, clip, value, target))

    def ratio(a: str, b: str):
        return lambda x: x[a] / x[b]

    seq, rnd, opening = res.get("seq", {}), res.get("random", {}), res.get("open", {})
    seq_rows = [
        ("sequential, get_plane_data / one-copy limit, steady", "plane_steady_fps", "once_steady_fps", ">= 0.95"),
        ("sequential, get_plane_data / one-copy limit, whole run", "plane_fps", "once_fps", ">= 0.95"),
        ("sequential, copy_plane_to_ptr / one-copy limit, steady", "copy_steady_fps", "once_steady_fps", ">= 0.95"),
        ("sequential, copy_plane_to_ptr / one-copy limit, whole run", "copy_fps", "once_fps", ">= 0.95"),
        ("sequential, get_plane_data / PyAV taking the planes alone, steady", "plane_steady_fps",
         "pyav_planes_steady_fps", ">= 1.0"),
        ("sequential, get_plane_data / PyAV taking the planes alone, whole run", "plane_fps", "pyav_planes_fps",
         ">= 1.0"),
        ("sequential: one-copy limit / C limit, steady", "once_steady_fps", "c_steady_fps", ""),
        ("sequential, get_plane_data / C limit, steady", "plane_steady_fps", "c_steady_fps", ""),
        ("sequential, get_plane_data / PyAV with its QP map, whole run", "plane_fps", "pyav_fps", ""),
        ("sequential: PyAV's decoding alone / C limit, steady", "pyav_decode_steady_fps", "c_steady_fps", ""),
        ("sequential: PyAV taking the planes / its decoding alone, steady", "pyav_planes_steady_fps",
         "pyav_decode_steady_fps", ""),
        ("sequential before, get_plane_data / one-copy limit, steady", "plane_before_steady_fps", "once_steady_fps", ""),
        ("sequential before, get_plane_data / one-copy limit, whole run", "plane_before_fps", "once_fps", ""),
    ]
    for workload, a, b, target in seq_rows:
        for clip, rows in seq.items():
            if a in rows[0]:
                row(workload, clip, med(rows, ratio(a, b)), target)

    def per_request(a: str, stat: str, b: str, stat_b: str | None = None):
        return lambda x: x[a][stat] / x[b][stat_b or stat]

    rnd_rows = [
        ("random, median / ideal", "morvane", "median", "ideal", "<= 1.2"),
        ("random, median / PyAV", "morvane", "median", "pyav", "<= 1.0"),
        ("random, p90 / ideal p90", "morvane", "p90", "ideal", "<= 1.5"),
        ("random, median / PyAV taking the plane alone", "morvane", "median", "pyav_planes", ""),
        ("random, mean / ideal mean", "morvane", "mean", "ideal", ""),
        ("random before, median / ideal", "before", "median", "ideal", ""),
        ("random before, p90 / ideal p90", "before", "p90", "ideal", ""),
    ]
    for workload, a, stat, b, target in rnd_rows:
        for clip, rows in rnd.items():
            if a in rows[0]:
                row(workload, clip, med(rows, per_request(a, stat, b)), target)
    if "long" in res:
        rows = res["long"]["rounds"]
        row(f"{LONG_REQUESTS} random frames, opening included: PyAV / module", LONG_CLIP,
            med(rows, ratio("pyav_s", "morvane_s")), ">= 1.2")
        row(f"{LONG_REQUESTS} random frames: PyAV taking the plane alone / module", LONG_CLIP,
            med(rows, ratio("pyav_planes_s", "morvane_s")))
        row(f"{LONG_REQUESTS} random frames, requests alone: module / ideal", LONG_CLIP,
            med(rows, lambda x: (x["morvane_s"] - x["morvane_open_s"]) / x["ideal_requests_s"]))
        if "before_s" in rows[0]:
            row(f"{LONG_REQUESTS} random frames: PyAV / module before", LONG_CLIP, med(rows, ratio("pyav_s", "before_s")))
    for clip, rows in opening.items():
        row("opening / C", clip, med(rows, ratio("morvane_s", "c_s")), "<= 1.3")
    if index := res.get("index"):
        for clip, rows in index["open"].items():
            row("opening from the index / PyAV's av.open()", clip, med(rows, ratio("morvane_s", "pyav_s")), "<= 1.0")
            row("opening from the index, ms", clip, med(rows, lambda x: x["morvane_s"] * 1e3), "<= 10")
        for clip, size in index["sizes"].items():
            row("index, bytes per frame", clip, size["bytes"] / size["frames"], "<= 4")
    if "memory" in res:
        m = res["memory"]
        if "before" in m:
            row("peak RSS / peak RSS before", MEMORY_CLIP, m["peak_kb"] / m["before"]["peak_kb"], "<= 1.1")
        row("peak RSS / (baseline + 64 frames + FFmpeg's own working set)", MEMORY_CLIP,
            m["peak_kb"] / m["bound_with_decoder_kb"])
        row("RSS after 1000 requests / after 500", MEMORY_CLIP, m["rss_kb"][-1] / m["rss_kb"][4])
    for clip, rows in res.get("open8", {}).items():
        # The target holds on 8 cores or more: each opening reads the whole file on one.
        row(f"{PARALLEL_OPENINGS} openings: serial / on {PARALLEL_OPENINGS} threads", clip,
            med(rows, lambda x: x["serial_s"] / x["threads_s"]), ">= 4" if cores >= 8 else "")
    for clip, sizes in res.get("batch", {}).items():
        for size, rows in sizes.items():
            row(f"batch of {size}: get_frames / one by one, ascending", clip,
                med(rows, lambda x: x["batch"] / x["sorted"]), "<= 1.05")
        for size, rows in sizes.items():
            row(f"batch of {size}: get_frames / one by one, shuffled", clip,
                med(rows, lambda x: x["batch"] / x["shuffled"]))
    if rows := res.get("arrays"):
        row(f"batch of {ARRAYS_SIZE} as arrays: get_batch / get_frames + np.stack", ARRAYS_CLIP,
            med(rows, lambda x: x["get_batch"] / x["stack"]), "<= 1")
        row(f"the same, frames cached: get_batch / get_frames + np.stack", ARRAYS_CLIP,
            med(rows, lambda x: x["get_batch_cached"] / x["stack_cached"]), "<= 1")
    if rows := res.get("workers"):
        k = rows[0]["workers_n"]
        # The target holds on 4 cores or more.
        row(f"{WORKERS_REQUESTS} random frames, workers={k}: one thread's time / ({k} x the batch's)", WORKERS_CLIP,
            med(rows, lambda x: x["one_thread"] / (k * x["workers"])), ">= 0.7" if k >= 4 else "")
        row(f"the same: one by one / get_frames(workers={k})", WORKERS_CLIP,
            med(rows, lambda x: x["one_by_one"] / x["workers"]), ">= 2" if k >= 4 else "")
        if "torchcodec" in rows[0]:
            row(f"the same: torchcodec get_frames_at, exact mode / get_frames(workers={k})", WORKERS_CLIP,
                med(rows, lambda x: x["torchcodec"] / x["workers"]), ">= 2" if k >= 4 else "")
    for clip, plan in res.get("plan", {}).items():
        rows, cores_n = plan["rows"], plan["cores"]
        for kind in ("sorted", "shuffled"):
            for n in plan["counts"][1:]:
                row(f"{PLAN_REQUESTS} random frames, {kind}: get_frames(workers={n}) / workers=1", clip,
                    med(rows, lambda x, k=kind, n=n: x[f"{k} {n}"] / x[f"{k} 1"]), "<= 1")
            for n in plan["counts"]:
                row(f"the same: one by one / get_frames(workers={n})", clip,
                    med(rows, lambda x, k=kind, n=n: x[f"{k} one by one"] / x[f"{k} {n}"]),
                    ">= 2" if n == cores_n >= 4 else "")
            if f"{kind} torchcodec" in rows[0]:
                row(f"the same: torchcodec get_frames_at, exact mode / get_frames(workers={cores_n})", clip,
                    med(rows, lambda x, k=kind: x[f"{k} torchcodec"] / x[f"{k} {cores_n}"]), ">= 1")
    for kind, runs in res.get("parallel", {}).items():
        for k in (2, 4):
            v = med(runs, lambda x: x[k] / (k * x[1]))
            if kind == "pinned":
                row(f"K={k} sessions on {k} cores / (K x one session on 1 core)", PARALLEL_CLIP, v, ">= 0.8")
            else:
                row(f"K={k} sessions on all cores / (K x one session on all cores)", PARALLEL_CLIP, v)
    if src := res.get("sources"):
        rounds = src["rounds"]

        def of(kind: str, key: str):
            return lambda x: x["random"][kind][key]

        def total(x: dict) -> float:
            return x["open_s"] + x["requests_s"]

        budget = src["header_bytes"] + 0.01 * src["file_bytes"]
        row("opening with its index: bytes read / (header + 1% of the file)", LONG_CLIP,
            med(rounds, of("file, index", "open_bytes")) / budget, "<= 1.0")
        row("opening without an index: bytes read / the file's", LONG_CLIP,
            med(rounds, of("file, scan", "open_bytes")) / src["file_bytes"], "<= 0.1")
        row(f"{LONG_REQUESTS} random frames over HTTP with the index: bytes read / the packets they decode",
            LONG_CLIP, med(rounds, of("url_file, index, default cache", "requests_bytes")) / src["decoded_packet_bytes"],
            "<= 1.2")
        for cache in URL_CACHES:
            row(f"the same: bytes sent by nginx, fsspec's {cache} / the packets they decode", LONG_CLIP,
                med(rounds, of(f"url, index, {cache}", "network_bytes")) / src["decoded_packet_bytes"])
        row(f"{LONG_REQUESTS} random frames over HTTP with the index: seconds / on a local path", LONG_CLIP,
            med(rounds, lambda x: x["random"]["url, index, default cache"]["requests_s"]
                                     / x["random"]["path, index"]["requests_s"]),
            "<= 1.5")
        for kind in ("buffer", "file", "url"):
            row(f"sequential from a {kind} / from a path (frames per second)", SOURCES_SEQ_CLIP,
                med(rounds, lambda x, k=kind: x["seq"]["path"]["requests_s"] / x["seq"][k]["requests_s"]),
                ">= 0.95" if kind != "url" else "")
        if "torchcodec, approximate" in rounds[0]["random"]:
            for mode in ("approximate", "exact"):
                row(f"{LONG_REQUESTS} random frames from a file-like, opening included: torchcodec {mode} / module",
                    LONG_CLIP, med(rounds, lambda x, m=mode: total(x["random"][f"torchcodec, {m}"])
                                   / total(x["random"]["file, scan"])), ">= 1.0" if mode == "approximate" else "")
        row(f"{LONG_REQUESTS} random frames from a file-like, opening included: PyAV / module", LONG_CLIP,
            med(rounds, lambda x: total(x["random"]["pyav, file"]) / total(x["random"]["file, scan"])))
    if remote := res.get("remote"):
        row("head scan of an MP4 from a path (the whole opening) / PyAV's demux pass", HEAD_SCAN_CLIP,
            med(remote["head_scan"], ratio("morvane_s", "pyav_s")), "<= 1.0")
        rounds = remote["rounds"]
        row("opening without an index over HTTP: bytes sent / the file's", REMOTE_CLIP,
            med(rounds, lambda x: x["url, scan, defaults"]["open_bytes"]) / remote["file_bytes"], "<= 0.1")
        row(f"the same, {REMOTE_DELAY * 1000:.0f} ms a request, hole 2 MB: requests / frames", REMOTE_CLIP,
            med(rounds, lambda x: x["url, scan, hole 2 MB"]["open_requests"]) / remote["frames"], "<= 1.0")
        row(f"opening + {REMOTE_REQUESTS} random frames with the index, {REMOTE_DELAY * 1000:.0f} ms a request: "
            "seconds over HTTP / from a path", REMOTE_CLIP,
            med(rounds, lambda x: (x["url, index, defaults"]["open_s"] + x["url, index, defaults"]["requests_s"])
                / (x["path, index"]["open_s"] + x["path, index"]["requests_s"])))
    for clip, by_threads in res.get("pictures", {}).items():
        for threads, rows in by_threads.items():
            at = f"{cores} CPUs" if int(threads) == 0 else "one thread"
            for key, what, target in (("planes", "Frame.planes", "<= 1.03"),
                                      ("planes_cache1", "Frame.planes, cache_frames=1", ""),
                                      ("data", "get_plane_data", ""), ("data_cache1", "get_plane_data, cache_frames=1", "")):
                row(f"sequential at {at}, {what} / one-copy limit (time)", clip, med(rows, ratio(f"{key}_s", "once_s")),
                    target)
            row(f"sequential at {at}, Frame.planes / one-copy limit (page faults per frame)", clip,
                med(rows, ratio("planes_faults", "once_faults")), "<= 1.0")
            row(f"a session per {PICTURE_CLIP_FRAMES}-frame clip at {at}, Frame.planes / one-copy limit (time)", clip,
                med(rows, ratio("clips_planes_s", "clips_once_s")))
            row(f"a session per {PICTURE_CLIP_FRAMES}-frame clip at {at}, Frame.planes / one-copy limit "
                "(page faults per frame)", clip, med(rows, ratio("clips_planes_faults", "clips_once_faults")))
            if "planes_before_s" in rows[0]:
                for key, what in (("planes", "sequential"), ("clips_planes", f"a session per {PICTURE_CLIP_FRAMES}-frame clip")):
                    row(f"{what} at {at} before, Frame.planes / one-copy limit (time)", clip,
                        med(rows, ratio(f"{key}_before_s", f"{key.replace('planes', 'once')}_s")))
                    row(f"{what} at {at} before, Frame.planes / one-copy limit (page faults per frame)", clip,
                        med(rows, ratio(f"{key}_before_faults", f"{key.replace('planes', 'once')}_faults")))
    return out


def figures(res: dict) -> str:
    """The absolute figures behind the ratios, medians over rounds."""
    seq, rnd, opening = res.get("seq", {}), res.get("random", {}), res.get("open", {})
    out = []
    if seq:
        keys = [k for k in ("c", "once", "plane", "copy", "pyav_decode", "pyav_planes", "pyav", "plane_before")
                if f"{k}_fps" in next(iter(seq.values()))[0]]
        names = {"c": "C limit", "once": "one-copy limit", "plane": "get_plane_data", "copy": "copy_plane_to_ptr",
                 "pyav_decode": "PyAV (decoding alone)", "pyav_planes": "PyAV (planes)", "pyav": "PyAV (planes + QP)",
                 "plane_before": "get_plane_data before"}
        out += ["| clip | " + " | ".join(names[k] for k in keys) + " |  (fps, steady / whole run)",
                "|---|" + "---|" * len(keys)]
        for clip, s in seq.items():
            cells = [f"{med(s, lambda x, k=k: x[k + '_steady_fps']):.0f} / {med(s, lambda x, k=k: x[k + '_fps']):.0f}"
                     for k in keys]
            out.append(f"| {clip} | " + " | ".join(cells) + " |")
        out.append("")
        out.append("Feeding thread, CPU ms per frame (C limit / one-copy limit / get_plane_data / copy_plane_to_ptr): "
                   + "; ".join(f"{clip} " + " / ".join(f"{med(s, lambda x, k=k: x[k]):.2f}" for k in
                                                        ("c_cpu_ms", "once_cpu_ms", "plane_cpu_ms", "copy_cpu_ms"))
                               for clip, s in seq.items()) + ".")
        out.append("")
    if rnd:
        keys = [k for k in ("ideal", "morvane", "pyav", "pyav_planes", "before") if k in next(iter(rnd.values()))[0]]
        out += ["| clip | " + " | ".join(keys) + " |  (per request, median / p90 ms)", "|---|" + "---|" * len(keys)]
        for clip, r in rnd.items():
            cells = [f"{med(r, lambda x, k=k: x[k]['median'])*1e3:.1f} / {med(r, lambda x, k=k: x[k]['p90'])*1e3:.1f}"
                     for k in keys]
            out.append(f"| {clip} | " + " | ".join(cells) + " |")
        out.append("")
    if "long" in res:
        rows = res["long"]["rounds"]
        out.append(f"{LONG_REQUESTS} random frames of {LONG_CLIP} ({res['long']['frames']} frames), opening "
                   f"included: module {med(rows, lambda x: x['morvane_s']):.2f} s (opening "
                   f"{med(rows, lambda x: x['morvane_open_s']):.2f} s), PyAV {med(rows, lambda x: x['pyav_s']):.2f} s, "
                   f"PyAV taking the plane alone {med(rows, lambda x: x['pyav_planes_s']):.2f} s; the ideal's "
                   f"requests alone {med(rows, lambda x: x['ideal_requests_s']):.2f} s"
                   + (f", module before {med(rows, lambda x: x['before_s']):.2f} s" if "before_s" in rows[0] else "")
                   + ".\n")
    if opening:
        out += ["| clip | opening, C | opening, morvane |", "|---|---|---|"]
        for clip, o in opening.items():
            out.append(f"| {clip} | {med(o, lambda x: x['c_s'])*1e3:.1f} ms | {med(o, lambda x: x['morvane_s'])*1e3:.1f} ms |")
        out.append("")
    if index := res.get("index"):
        out += ["| clip | opening from the index | PyAV's av.open() | index |", "|---|---|---|---|"]
        for clip, o in index["open"].items():
            size = index["sizes"][clip]
            out.append(f"| {clip} | {med(o, lambda x: x['morvane_s'])*1e3:.2f} ms | "
                       f"{med(o, lambda x: x['pyav_s'])*1e3:.2f} ms | {size['bytes']:,} B for {size['frames']:,} "
                       f"frames, {size['bytes']/size['frames']:.2f} B per frame |")
        out.append("")
    if "open8" in res:
        out += [f"| clip | {PARALLEL_OPENINGS} openings one after another | {PARALLEL_OPENINGS} on "
                f"{PARALLEL_OPENINGS} threads |", "|---|---|---|"]
        for clip, o in res["open8"].items():
            out.append(f"| {clip} | {med(o, lambda x: x['serial_s']):.2f} s | {med(o, lambda x: x['threads_s']):.2f} s |")
        out.append("")
    if "memory" in res:
        m = res["memory"]
        out.append(f"Memory ({MEMORY_CLIP}, {MEMORY_REQUESTS} random requests): peak {m['peak_kb']/1024:.0f} MB"
                   + (f" (before: {m['before']['peak_kb']/1024:.0f} MB)" if "before" in m else "")
                   + f"; baseline {m['baseline_kb']/1024:.0f} MB, 64 frames {m['cache_kb']/1024:.0f} MB, "
                   f"FFmpeg's own working set {m['decoder_kb']/1024:.0f} MB. Resident size after each 100 requests: "
                   + ", ".join(f"{kb/1024:.0f}" for kb in m["rss_kb"]) + " MB.\n")
    if "batch" in res:
        out += ["| clip | batch | get_frames | one by one, ascending | one by one, shuffled |",
                "|---|---|---|---|---|"]
        for clip, sizes in res["batch"].items():
            for size, rows in sizes.items():
                cells = [f"{med(rows, lambda x, k=k: x[k])*1e3:.0f} ms" for k in ("batch", "sorted", "shuffled")]
                out.append(f"| {clip} | {size} | " + " | ".join(cells) + " |")
        out.append("")
    if pictures := res.get("pictures"):
        keys = _picture_keys(next(iter(next(iter(pictures.values())).values())))
        out += ["| clip | threads | " + " | ".join(keys) + " |  (ms per frame / page faults per frame)",
                "|---|---|" + "---|" * len(keys)]
        for clip, by_threads in pictures.items():
            for threads, rows in by_threads.items():
                cells = [f"{med(rows, lambda x, k=k: x[k + '_ms']):.2f} / {med(rows, lambda x, k=k: x[k + '_faults']):.0f}"
                         for k in keys]
                out.append(f"| {clip} | {int(threads) or 'FFmpeg'} | " + " | ".join(cells) + " |")
        out.append(f"(clips: {PICTURE_SESSIONS} sessions of the first {PICTURE_CLIP_FRAMES} frames, opening left out.)\n")
    if rows := res.get("arrays"):
        out.append(f"A batch of {ARRAYS_SIZE} as arrays ({ARRAYS_CLIP}): get_batch "
                   f"{med(rows, lambda x: x['get_batch'])*1e3:.0f} ms, get_frames + np.stack "
                   f"{med(rows, lambda x: x['stack'])*1e3:.0f} ms; the frames cached already, "
                   f"{med(rows, lambda x: x['get_batch_cached'])*1e3:.1f} ms and "
                   f"{med(rows, lambda x: x['stack_cached'])*1e3:.1f} ms.\n")
    if rows := res.get("workers"):
        out.append(f"{WORKERS_REQUESTS} random frames of {WORKERS_CLIP}, workers={rows[0]['workers_n']}: "
                   f"get_frames {med(rows, lambda x: x['workers']):.2f} s, on one decoder thread "
                   f"{med(rows, lambda x: x['one_thread']):.2f} s, one by one "
                   f"{med(rows, lambda x: x['one_by_one']):.2f} s"
                   + (f", torchcodec's get_frames_at {med(rows, lambda x: x['torchcodec']):.2f} s"
                      if "torchcodec" in rows[0] else "") + ".\n")
    for clip, plan in res.get("plan", {}).items():
        out.append(f"{PLAN_REQUESTS} random frames of {clip}: " + ", ".join(
            f"{way} {med(plan['rows'], lambda x, w=way: x[w]):.2f} s" for way in plan["rows"][0]) + ".")
    for kind, runs in res.get("parallel", {}).items():
        out.append(f"Parallel sessions ({PARALLEL_CLIP}, {kind}): " + ", ".join(
            f"K={k} {med(runs, lambda x, k=k: x[k]):.0f} fps" for k in (1, 2, 4)) + ".")
    if src := res.get("sources"):
        rounds = src["rounds"]
        mb = 1e6
        out.append(f"Sources ({LONG_CLIP}, {src['file_bytes']/mb:.1f} MB, header {src['header_bytes']/1e3:.0f} kB, "
                   f"index {src['index_bytes']:,} B = {src['index_bytes']/src['frames']:.1f} B per frame; "
                   f"{LONG_REQUESTS} random frames whose packets from their key frames on are "
                   f"{src['decoded_packet_bytes']/mb:.1f} MB). Bytes read are the module's own reads of its source "
                   "(a wrapping file-like; a path's by the kernel's rchar; a buffer's cannot be counted, they are "
                   "the file-like's); url_file is the URL's fsspec file behind a counting wrapper; "
                   "nginx is what the server sent, headers included.\n")
        out += ["| source | opening | bytes read | 20 frames | bytes read | nginx sent, opening and frames |",
                "|---|---|---|---|---|---|"]
        for kind in rounds[0]["random"]:
            x = {k: med(rounds, lambda y, k=k: y["random"][kind].get(k, 0)) for k in
                 ("open_s", "open_bytes", "requests_s", "requests_bytes", "network_bytes")}
            net = f"{x['network_bytes']/mb:.1f} MB" if "network_bytes" in rounds[0]["random"][kind] else "-"
            count = (lambda b: "-") if kind.startswith(("buffer", "url,")) else (lambda b: f"{b/mb:.2f} MB")
            out.append(f"| {kind} | {x['open_s']*1e3:.0f} ms | {count(x['open_bytes'])} | {x['requests_s']:.2f} s | "
                       f"{count(x['requests_bytes'])} | {net} |")
        out.append("")
        out.append(f"Sequential, every frame of {SOURCES_SEQ_CLIP} with the index: " + ", ".join(
            f"{kind} {med(rounds, lambda y, k=kind: y['seq']['path']['frames'] / y['seq'][k]['requests_s']):.0f} fps"
            for kind in SOURCE_KINDS) + ".\n")
    if remote := res.get("remote"):
        rounds = remote["rounds"]
        out.append(f"Remote ({REMOTE_CLIP}, {remote['file_bytes'] / 1e6:.1f} MB, {remote['frames']} frames; the "
                   f"tests' HTTP server answering each request after {REMOTE_DELAY * 1000:.0f} ms; "
                   f"{REMOTE_REQUESTS} random frames). Requests and bytes are what the server counted.\n")
        out += ["| source | opening | requests | bytes | frames | requests | bytes |", "|---|---|---|---|---|---|---|"]
        for kind in rounds[0]:
            got = [x[kind] for x in rounds]
            cells = [f"{statistics.median(g['open_s'] for g in got):.3f} s"]
            if "open_requests" in got[0]:
                cells += [f"{statistics.median(g['open_requests'] for g in got):.0f}",
                          f"{statistics.median(g['open_bytes'] for g in got) / 1e6:.2f} MB"]
            else:
                cells += ["", ""]
            cells.append(f"{statistics.median(g['requests_s'] for g in got):.3f} s")
            if "requests" in got[0]:
                cells += [f"{statistics.median(g['requests'] for g in got):.0f}",
                          f"{statistics.median(g['bytes'] for g in got) / 1e6:.2f} MB"]
            else:
                cells += ["", ""]
            out.append(f"| {kind} | " + " | ".join(cells) + " |")
        scans = remote["head_scan"]
        out.append(f"\nHead scan ({HEAD_SCAN_CLIP}, from a path): the module's opening "
                   f"{statistics.median(x['morvane_s'] for x in scans):.3f} s, PyAV's demux pass "
                   f"{statistics.median(x['pyav_s'] for x in scans):.3f} s.\n")
    return "\n".join(out)


def start_memory_jobs(n: int) -> list[subprocess.Popen]:
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", "memory_hog", "[]"]
    jobs = [subprocess.Popen(cmd, stdout=subprocess.DEVNULL, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
            for _ in range(n)]
    time.sleep(2)  # their arrays allocated and copying
    return jobs


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    ap.add_argument("--rounds", type=int, default=3, help="rounds of the sequential, opening and parallel runs")
    ap.add_argument("--random-rounds", type=int, default=1, help="rounds of the random-access runs")
    ap.add_argument("--only", default=",".join(WORKLOADS), help="comma-separated workloads to run")
    ap.add_argument("--clips", default=",".join(CLIP_SET), help="comma-separated clips")
    ap.add_argument("--affinity", nargs="+", default=["all", "0,1"], metavar="all|CPUS",
                    help="run everything on all cores and/or pinned to a CPU list such as 0,1 (taskset -c)")
    ap.add_argument("--before", type=Path, help="a build of the module (a PYTHONPATH entry) to compare with")
    ap.add_argument("--beside-memory-jobs", type=int, default=0, metavar="N",
                    help="run next to N processes copying a 256 MB array back and forth")
    ap.add_argument("--json", type=Path, default=ROOT / "build" / "bench" / "results.json")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("args", nargs="?", help=argparse.SUPPRESS)
    opts = ap.parse_args()
    if opts.worker:
        try:
            import numpy  # noqa: F401  (imported before any timing, as by any user of arrays)
        except ImportError:
            pass
        print(json.dumps(WORKERS[opts.worker](*json.loads(opts.args))))
        return

    only = set(opts.only.split(","))
    with_pyav = bool(only & PYAV_WORKLOADS)
    if with_pyav and not PYAV_PYTHON.exists():
        sys.exit(f"bench: no PyAV venv at {PYAV_PYTHON}; `make bench` makes it")
    prefix = ffmpeg_prefix()
    r = Runner(build_limit(prefix), opts.before.resolve() if opts.before else None)
    clips = {name: clip_path(name) for name in opts.clips.split(",")}
    only = set(opts.only.split(","))
    jobs = start_memory_jobs(opts.beside_memory_jobs)
    started = time.time()
    load_before = os.getloadavg()
    settings = {spec: parse_cpus(spec) for spec in opts.affinity}
    results: dict[str, dict] = {spec: {} for spec in settings}
    loads: dict[str, list] = {spec: [] for spec in settings}
    cores = {}
    for spec, cpus in settings.items():
        r.cpus = cpus
        cores[spec] = r.cores()
    runs = {"seq": lambda: run_seq(r, clips, opts.rounds),
            "random": lambda: run_random(r, clips, opts.random_rounds),
            "long": lambda: run_long(r, clip_path(LONG_CLIP), opts.random_rounds),
            "open": lambda: run_open(r, clips, opts.rounds),
            "index": lambda: run_index(r, opts.rounds),
            "memory": lambda: run_memory(r, clip_path(MEMORY_CLIP)),
            "parallel": lambda: run_parallel(r, clip_path(PARALLEL_CLIP), opts.rounds),
            "open8": lambda: run_open_threads(r, opts.rounds),
            "batch": lambda: run_batch(r, clips, opts.rounds),
            "arrays": lambda: run_arrays(r, clip_path(ARRAYS_CLIP), opts.rounds),
            "sources": lambda: run_sources(r, opts.random_rounds),
            "workers": lambda: run_workers(r, clip_path(WORKERS_CLIP), opts.rounds),
            "remote": lambda: run_remote(r, opts.random_rounds),
            "pictures": lambda: run_pictures(r, clips, opts.rounds),
            "plan": lambda: run_plan(r, {**clips, WORKERS_CLIP: clip_path(WORKERS_CLIP)}, opts.rounds)}
    partial = opts.json.with_suffix(".partial.json")
    partial.parent.mkdir(parents=True, exist_ok=True)
    try:
        # Setting after setting for each workload, so that a load drifting over the run
        # falls on both alike. The parallel workload pins its own workers.
        for workload, run in runs.items():
            if workload not in only:
                continue
            for spec, cpus in settings.items():
                if workload == "parallel" and cpus is not None:
                    continue
                r.cpus = cpus
                print(f"{workload}, {'all cores' if cpus is None else 'CPUs ' + spec}, load average "
                      f"{os.getloadavg()[0]:.1f}", file=sys.stderr)
                loads[spec].append((workload, os.getloadavg()[0]))
                results[spec][workload] = run()
                partial.write_text(json.dumps(results))  # what a later failure would lose
        r.cpus = None
        load_after = os.getloadavg()
    finally:
        for job in jobs:
            job.kill()
            job.wait()

    text, verdicts = table(results, cores)
    versions = {"module": r.worker("versions"), "pyav": r.pyav("versions") if with_pyav else None,
                "torchcodec": r.worker("versions", python=TORCHCODEC_PYTHON)
                if {"sources", "workers", "plan"} & set(only) and TORCHCODEC_PYTHON.exists() else None,
                "ffmpeg_of_module": r.c("open", clips[next(iter(clips))], 1)["ffmpeg"],
                "ffmpeg_cli": subprocess.run(["ffmpeg", "-version"], capture_output=True,
                                             text=True).stdout.split("\n")[0]}
    peer = {k: r.worker("luma_digest", str(clips[k]), 7, False) == r.pyav("luma_digest", str(clips[k]), 7, True)
            for k in clips} if with_pyav else {}
    beside = (f", beside {opts.beside_memory_jobs} processes each copying a 256 MB NumPy array back and forth"
              if opts.beside_memory_jobs else "")
    header = (f"{os.cpu_count()} cores ({platform.processor() or platform.machine()}), load average "
              f"{load_before[0]:.1f} before and {load_after[0]:.1f} after{beside}, "
              f"{time.time() - started:.0f} s, rounds {opts.rounds} (random {opts.random_rounds})")
    print(f"\n{header}\n\n{text}\n")
    for spec, res in results.items():
        print(f"All cores:\n\n{figures(res)}\n" if spec == "all" else
              f"Pinned to CPUs {spec} ({cores[spec]} cores):\n\n{figures(res)}\n")
    if with_pyav:
        print("PyAV decodes the same pictures and QP maps as the module (frame 7): "
              + ", ".join(f"{k} {'yes' if v else 'NO'}" for k, v in peer.items()))
    opts.json.parent.mkdir(parents=True, exist_ok=True)
    opts.json.write_text(json.dumps({
        "cores": os.cpu_count(), "affinity": len(os.sched_getaffinity(0)), "cpu": platform.processor(),
        "kernel": platform.release(), "load_average": [load_before, load_after],
        "settings": {spec: {"cores": cores[spec], "load_average_at_start": loads[spec]} for spec in settings},
        "beside_memory_jobs": opts.beside_memory_jobs, "before": str(opts.before) if opts.before else None,
        "date": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "rounds": opts.rounds,
        "random_rounds": opts.random_rounds, "seed": SEED, "versions": versions,
        "ffmpeg_prefix": prefix, "clips": {k: {"path": str(v), "command": CLIPS[k]} for k, v in clips.items()},
        "peer_decodes_same_frames": peer, "targets": verdicts, "results": results,
    }, indent=1))
    print(f"figures written to {opts.json}")


if __name__ == "__main__":
    main()
