"""Per-file QP statistics over a folder of videos, or URLs, computed on a dask.distributed cluster.

    python examples/distributed.py SOURCE... [--out TABLE.csv] [--workers N] [--scheduler ADDRESS]
                                   [--index-dir DIR]
    python examples/distributed.py SOURCE... --serial      # the same table, in this process

A SOURCE is a folder (searched for videos, subfolders included), a video file, or a URL
that fsspec opens (http://host/clip.mp4, s3://bucket/clip.mp4, ...; fsspec and the
filesystem's package must be installed where the tasks run).

Without --scheduler it starts a LocalCluster of N worker processes on this machine and
stops it at the end; with one (tcp://host:8786) it runs on that cluster, whose workers need
morvane installed and the files at the same paths (or the same URLs reachable). Each task
opens one file with one decoder thread (the cluster runs one task per core), reads every
frame's QP map and returns one row; a file that fails to open gives a row with its error,
and one with frames that fail to decode the statistics of the others with the number that
failed. The rows go into one CSV table, sorted by path, with a progress bar on stderr
meanwhile.

With --index-dir, each video's index (see index_once.py) is kept in DIR, which only this
process reads and writes: a task is sent its video's index and opens with it, without
scanning the file again; one without an index yet (or whose video changed since) scans it
and sends back the new index, saved in DIR for the next run. The index of a remote video
saves reading the whole object at every opening.

A session pickles as its source, keyword arguments and index, and opens again where it is
unpickled, so tasks may take sessions as well as sources; sources save opening each file
on the client first.
"""

from __future__ import annotations

import argparse
import csv
import os
import sys
from pathlib import Path

# This file has the name of the package it uses: its folder, first on the path when it runs
# as a script, would make `import distributed` import it again instead.
sys.path[:] = [p for p in sys.path if Path(p or os.curdir).resolve() != Path(__file__).resolve().parent]

import numpy as np  # noqa: E402
from tqdm import tqdm  # noqa: E402

import morvane  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from index_once import save, saved_index  # noqa: E402

del sys.path[0]

VIDEO_SUFFIXES = {".mp4", ".mkv", ".mov", ".m4v", ".ts", ".m2ts", ".flv", ".avi", ".h264", ".264"}
COLUMNS = ["path", "frames", "decoded", "width", "height", "fps", "pix_fmt", "bit_depth", "macroblocks", "qp_mean",
           "qp_std", "qp_min", "qp_max", "cb_offset", "cr_offset", "error"]


# A table row, the video's new index to save (or None) and whether its saved index served.
Result = tuple[dict[str, object], bytes | None, bool]


def open_session(source: str, index: bytes | None) -> tuple[morvane.H264DecoderSession, bytes | None]:
    """The session over `source`, opened with its saved `index` when that still matches the
    video, or else scanned; and the index to save (None when the saved one served)."""
    if index is not None:
        try:
            return morvane.H264DecoderSession(source, index=index, threads=1), None
        except ValueError:
            pass  # the video changed since, or the index is damaged: scanned again below
    session = morvane.H264DecoderSession(source, threads=1)
    try:
        return session, session.index
    except ValueError:
        return session, None  # a source that cannot seek (a FIFO) has no index


def file_stats(path: str, index: bytes | None = None) -> Result:
    """One row of the table: the QP statistics over every macroblock of every frame that
    decodes and has a QP (-1 marks one without). A frame that fails to decode leaves the
    others in: the row counts it and keeps the first error. Above 8 bits the QP scale
    reaches further (up to 51 + 6 * (bit_depth - 8)): the bit_depth column tells rows apart.
    With the row come the video's new index (None if `index` served, or there is none) and
    whether the session was opened with `index`."""
    row: dict[str, object] = {column: "" for column in COLUMNS}
    row["path"] = path
    fresh, reused = None, False
    try:
        session, fresh = open_session(path, index)
        reused = index is not None and fresh is None
        with session:
            row.update(frames=session.num_frames, width=session.width, height=session.height,
                       fps=round(session.fps, 6), pix_fmt=session.pix_fmt, bit_depth=session.bit_depth)
            count, total, squares, low, high = 0, 0, 0, 64, -1
            decoded, first_error = 0, ""
            for i in range(session.num_frames):
                try:
                    qp = session.get_qpmap(i)
                except RuntimeError as e:
                    first_error = first_error or f"frame {i}: {e}"
                    continue
                decoded += 1
                qp = qp[qp >= 0].astype(np.int64)
                if qp.size:
                    count += qp.size
                    total += int(qp.sum())
                    squares += int((qp * qp).sum())
                    low, high = min(low, int(qp.min())), max(high, int(qp.max()))
            row.update(decoded=decoded, macroblocks=count)
            if count:
                mean = total / count
                row.update(qp_mean=round(mean, 4), qp_std=round(max(squares / count - mean * mean, 0.0) ** 0.5, 4),
                           qp_min=low, qp_max=high)
            if decoded:
                row["cb_offset"], row["cr_offset"] = session.get_chroma_qp_offset(0)
            if first_error:
                row["error"] = f"{session.num_frames - decoded} of {session.num_frames} frames failed; {first_error}"
    except Exception as e:  # one file's failure, whatever it is, is its row's and stops no other
        row["error"] = str(e) or type(e).__name__
    return row, fresh, reused


def find_videos(folder: Path) -> list[str]:
    return sorted(os.path.abspath(p) for p in folder.rglob("*") if p.is_file() and p.suffix.lower() in VIDEO_SUFFIXES)


def find_sources(sources: list[str]) -> list[str]:
    """The videos named by the command line's sources: the URLs as given, the files, and the
    videos found in the folders; each once, in order."""
    found: list[str] = []
    for source in sources:
        if "://" in source:
            found.append(source)
        elif Path(source).is_dir():
            found.extend(find_videos(Path(source)))
        else:
            found.append(os.path.abspath(source))
    return list(dict.fromkeys(found))


def run_serial(paths: list[str], indexes: list[bytes | None]) -> list[Result]:
    return [file_stats(p, i) for p, i in tqdm(zip(paths, indexes), total=len(paths), unit="file")]


def run_on_cluster(paths: list[str], indexes: list[bytes | None], scheduler: str | None, workers: int) -> list[Result]:
    from dask.distributed import Client, LocalCluster, as_completed

    cluster = None
    if scheduler is None:
        # One thread per worker process: each task decodes on one core.
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
    try:
        with Client(scheduler or cluster) as client:
            futures = client.map(file_stats, paths, indexes, pure=False)
            results = [f.result() for f in tqdm(as_completed(futures), total=len(futures), unit="file")]
    finally:
        if cluster is not None:
            cluster.close()
    return results


def write_table(rows: list[dict[str, object]], out: Path) -> None:
    out.parent.mkdir(parents=True, exist_ok=True)
    # A name that is not UTF-8 comes as a str with surrogate escapes: written back as its bytes.
    with out.open("w", newline="", errors="surrogateescape") as f:
        writer = csv.DictWriter(f, fieldnames=COLUMNS)
        writer.writeheader()
        writer.writerows(sorted(rows, key=lambda r: str(r["path"])))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("sources", nargs="+", metavar="SOURCE",
                        help="a folder searched for video files (subfolders included), a video file or a URL")
    parser.add_argument("--out", type=Path, default=Path("out/qp_stats.csv"), help="CSV table (default: %(default)s)")
    parser.add_argument("--workers", type=int, default=min(8, os.cpu_count() or 1), metavar="N",
                        help="worker processes of the local cluster (default: %(default)s)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="run on this cluster instead of a local one")
    parser.add_argument("--serial", action="store_true", help="no cluster: one file after another here")
    parser.add_argument("--index-dir", type=Path, metavar="DIR",
                        help="keep each video's index here, and open the videos with them (made on first use)")
    args = parser.parse_args(argv)
    for source in args.sources:
        if "://" not in source and not os.path.exists(source):
            parser.error(f"no such file or folder: {source}")
    if args.workers < 1:
        parser.error("--workers must be 1 or more")
    paths = find_sources(args.sources)
    if not paths:
        parser.error(f"no video files in {' '.join(args.sources)}")
    indexes = [saved_index(p, None, args.index_dir) if args.index_dir else None for p in paths]
    if args.serial:
        results = run_serial(paths, indexes)
    else:
        results = run_on_cluster(paths, indexes, args.scheduler, args.workers)
    rows = [row for row, _, _ in results]
    write_table(rows, args.out)
    failed = sum(1 for r in rows if r["error"])
    summary = f"wrote {args.out}: {len(rows)} files, {sum(int(str(r['frames'] or 0)) for r in rows)} frames, {failed} failed"
    if args.index_dir:
        made = [(str(row["path"]), fresh) for row, fresh, _ in results if fresh is not None]
        for path, fresh in made:
            save(path, fresh, None, args.index_dir)
        reused = sum(1 for _, _, r in results if r)
        summary += f"; {reused} opened with their index, {len(made)} indexed into {args.index_dir}"
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
