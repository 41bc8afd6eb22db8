"""Adds one sample to an MP4 file's sync sample table (stss), as muxers that list every I
picture do, so that the container lists a key frame where FFmpeg's parser, which flags only
IDR pictures and recovery points, does not. The file's moov must follow its mdat (FFmpeg's
default), so that no chunk offset moves.

    python list_sync_sample.py OUT IN SAMPLE   (SAMPLE counted from 1, as stss counts)
"""

import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl"}


def grow(data: bytearray, start: int, end: int, sample: int) -> int:
    """Adds `sample` to the stss boxes in data[start:end]; the bytes added."""
    at, added = start, 0
    while at + 8 <= end + added:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind in CONTAINERS:
            inner = grow(data, at + 8, at + size, sample)
        elif kind == b"stss":
            count = struct.unpack(">I", data[at + 12:at + 16])[0]
            entries = sorted(set(struct.unpack(f">{count}I", data[at + 16:at + 16 + 4 * count])) | {sample})
            new = struct.pack(">I", len(entries)) + struct.pack(f">{len(entries)}I", *entries)
            data[at + 12:at + size] = new
            inner = 12 + len(new) - size
        else:
            inner = 0
        if inner:
            struct.pack_into(">I", data, at, size + inner)
        added += inner
        at += size + inner
    return added


def main(out: str, source: str, sample: str) -> None:
    data = bytearray(open(source, "rb").read())
    assert data.find(b"moov") > data.find(b"mdat"), "moov must follow mdat"
    grow(data, 0, len(data), int(sample))
    open(out, "wb").write(bytes(data))


if __name__ == "__main__":
    main(*sys.argv[1:])
