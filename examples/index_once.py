"""Indexes a dataset once, so that no worker scans a video again.

    python examples/index_once.py FOLDER [--table INDEX.sqlite]    # index every video
    python examples/index_once.py FOLDER [--table INDEX.sqlite] --check

Opening a session scans the video's packets (a whole read of an MPEG-TS file or a remote
object). `session.index` is everything that scan found, a few bytes per frame; a session
opened with `index=` skips the scan and checks the bytes against the source instead (its
size and a hash of its first and last 64 KiB), raising ValueError when they do not match.

Two ways to keep them: a sidecar file per video (`clip.mp4.morvane-index`, the default),
or one table for the dataset (`--table`: an SQLite file mapping each video's name to its
index). `--check` opens every video with its index and says which would need a new one.

In a training job, open with the saved index:

    session = open_indexed(path)                                   # sidecar
    session = open_indexed(url, table="index.sqlite", name=key)    # one table, any source
"""

from __future__ import annotations

import argparse
import hashlib
import sqlite3
import sys
from pathlib import Path

import morvane

SUFFIX = ".morvane-index"
VIDEO_SUFFIXES = {".mp4", ".mov", ".mkv", ".ts", ".m2ts", ".flv", ".avi", ".h264", ".264"}


def table(path: str) -> sqlite3.Connection:
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE IF NOT EXISTS video_index (name TEXT PRIMARY KEY, data BLOB NOT NULL)")
    return db


def sidecar(name: str, folder: str | Path | None = None) -> Path:
    """Where the index of `name` is kept: beside it, or in `folder` (for URLs and read-only
    datasets) under the name's last part and a hash of the whole name, so that two videos
    of the same name in different folders or buckets keep apart."""
    if folder is None:
        return Path(name + SUFFIX)
    tail = "".join(c if c.isalnum() or c in "-_." else "_" for c in name.rstrip("/").rsplit("/", 1)[-1])[-80:]
    digest = hashlib.sha256(name.encode("utf-8", "surrogateescape")).hexdigest()[:16]
    return Path(folder) / f"{tail}-{digest}{SUFFIX}"


def saved_index(name: str, table_path: str | None, folder: str | Path | None = None) -> bytes | None:
    if table_path is None:
        path = sidecar(name, folder)
        return path.read_bytes() if path.is_file() else None
    with table(table_path) as db:
        row = db.execute("SELECT data FROM video_index WHERE name = ?", (name,)).fetchone()
    return bytes(row[0]) if row else None


def save(name: str, index: bytes, table_path: str | None, folder: str | Path | None = None) -> None:
    if table_path is None:
        path = sidecar(name, folder)
        path.parent.mkdir(parents=True, exist_ok=True)
        # Written aside and renamed, so that a reader never sees half an index.
        part = path.with_name(path.name + ".part")
        part.write_bytes(index)
        part.replace(path)
        return
    with table(table_path) as db:
        db.execute("INSERT OR REPLACE INTO video_index VALUES (?, ?)", (name, index))


def open_indexed(source: str, table: str | None = None, name: str | None = None,
                 threads: int = 1) -> morvane.H264DecoderSession:
    """A session over `source` opened with its saved index (under `name`, by default the
    source itself), or scanned, and its index saved, when there is none yet."""
    key = name or source
    index = saved_index(key, table)
    if index is not None:
        return morvane.H264DecoderSession(source, index=index, threads=threads)
    session = morvane.H264DecoderSession(source, threads=threads)
    save(key, session.index, table)
    return session


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", type=Path)
    parser.add_argument("--table", help="one SQLite table for the dataset instead of a sidecar file per video")
    parser.add_argument("--check", action="store_true", help="open each video with its index")
    args = parser.parse_args(argv)
    videos = sorted(p for p in args.folder.rglob("*") if p.suffix.lower() in VIDEO_SUFFIXES and p.is_file())
    status = 0
    for video in videos:
        name = str(video)
        try:
            if args.check:
                index = saved_index(name, args.table)
                if index is None:
                    print(f"{name}: no index")
                    status = 1
                    continue
                session = morvane.H264DecoderSession(name, index=index, threads=1)
                print(f"{name}: {session.num_frames} frames, index of {len(index):,} bytes matches")
            else:
                session = morvane.H264DecoderSession(name, threads=1)
                save(name, session.index, args.table)
                print(f"{name}: {session.num_frames} frames, {len(session.index) / session.num_frames:.1f} "
                      "bytes of index per frame")
        except (RuntimeError, ValueError) as e:
            print(f"{name}: {e}")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
