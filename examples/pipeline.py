"""Decodes many files in parallel, one session per file, on a thread pool and a process pool.

    python examples/pipeline.py [VIDEO ...] [--workers N] [--copies N]

Each task opens a session on one file and fetches every frame's luma plane and QP map, as
a data loader would. Without files, the bundled clip stands in for --copies files. Prints
the throughput of one file after another, of a thread pool and of a process pool.

Threads: a session releases the GIL while it seeks and decodes, so sessions on different
threads decode at the same time, and opening one (which reads every packet of the file)
releases it too, so files open in parallel as well. Calls on one session take turns, so
give each thread its own session.

Processes: a session may go to a worker either way. Pickled (the "spawn" and "forkserver"
start methods), it travels as its path and keyword arguments and opens again in the
worker; forked, the worker's first call opens its own demuxer and decoder, since the
decoder's threads do not survive a fork. With many workers, give each session one decoder
thread (threads=1) and few cached frames: the workers already use the cores.

In a PyTorch-style data loader that means one session per dataset, whatever the start
method of the loader's workers:

    class VideoFrames(torch.utils.data.Dataset):
        def __init__(self, path):
            self.session = morvane.H264DecoderSession(path, threads=1)

        def __len__(self):
            return self.session.num_frames

        def __getitem__(self, i):
            luma = self.session.get_plane_data(i, 0)[:, : self.session.width]
            return torch.from_numpy(luma.copy()), torch.from_numpy(self.session.get_qpmap(i))

Shuffled single frames cost a seek to a key frame and a decode from there each; a sampler
that hands each worker runs of consecutive frames lets its session decode forward, and
its cache of the last frames serves repeats.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
import time
from concurrent.futures import Executor, ProcessPoolExecutor, ThreadPoolExecutor
from multiprocessing.synchronize import Barrier
from pathlib import Path

import morvane

SAMPLE = Path(__file__).resolve().parent / "media" / "sample.mp4"


def decode_file(path: str) -> tuple[int, int]:
    """Fetches every frame's luma plane and QP map; returns (frames, bytes fetched)."""
    with morvane.H264DecoderSession(path) as session:
        fetched = 0
        for i in range(session.num_frames):
            fetched += session.get_plane_data(i, 0).nbytes + session.get_qpmap(i).nbytes
        return session.num_frames, fetched


def started(ready: Barrier) -> None:
    """Runs in each new worker process. A new process imports this script and the module,
    and the module imports NumPy at its first array: the clock starts once all are ready."""
    import numpy  # noqa: F401

    ready.wait()


def timed(label: str, pool: Executor | None, workers: int, paths: list[str]) -> None:
    """Decodes the files on the pool, or one after another without one; prints the rate."""
    start = time.perf_counter()
    results = list(pool.map(decode_file, paths) if pool else map(decode_file, paths))
    seconds = time.perf_counter() - start
    frames, fetched = sum(r[0] for r in results), sum(r[1] for r in results)
    print(f"{label:10} {workers:3d} {frames:8d} {seconds:8.2f} {frames / seconds:9.0f} {fetched / seconds / 1e6:7.1f}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("videos", nargs="*", type=Path, metavar="VIDEO", help="video files (default: the bundled clip)")
    parser.add_argument("--copies", type=int, metavar="N",
                        help="how many times to decode each file (default: 8 without files, else 1)")
    parser.add_argument("--workers", type=int, default=min(8, os.cpu_count() or 1), metavar="N",
                        help="threads or processes (default: %(default)s)")
    args = parser.parse_args(argv)
    for video in args.videos:
        if not video.is_file():
            parser.error(f"no such file: {video}")
    copies = (1 if args.videos else 8) if args.copies is None else args.copies
    if copies < 1 or args.workers < 1:
        parser.error("--copies and --workers must be 1 or more")
    paths = [str(v) for v in args.videos or [SAMPLE]] * copies

    print(f"{len(paths)} files; MB/s counts the luma planes (with their row padding) and QP maps fetched")
    print("mode       workers  frames  seconds  frames/s    MB/s")
    timed("serial", None, 1, paths)
    with ThreadPoolExecutor(args.workers) as threads:
        timed("threads", threads, args.workers, paths)
    spawn = multiprocessing.get_context("spawn")
    ready = spawn.Barrier(args.workers + 1)
    with ProcessPoolExecutor(args.workers, mp_context=spawn, initializer=started, initargs=(ready,)) as processes:
        for _ in range(args.workers):  # workers start on demand: one for each task while none is idle
            processes.submit(int)
        ready.wait(timeout=60)
        timed("processes", processes, args.workers, paths)
    return 0


if __name__ == "__main__":
    sys.exit(main())
