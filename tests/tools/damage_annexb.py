"""Damages one picture of a raw H.264 (Annex B) stream: inverts 16 bytes in the middle of its
N-th slice NAL unit (counted from 0 in decode order), so that the decoder conceals errors
in that picture and in those that reference it.

    python damage_annexb.py OUT IN N
"""

import re
import sys


def main(out: str, source: str, n: str) -> None:
    data = bytearray(open(source, "rb").read())
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    slices = [s for s in starts if data[s] & 0x1F in (1, 5)]
    start = slices[int(n)]
    end = next((s - 3 for s in starts if s > start), len(data))
    middle = (start + end) // 2
    for i in range(middle, min(middle + 16, end)):
        data[i] ^= 0xFF
    open(out, "wb").write(bytes(data))


if __name__ == "__main__":
    main(*sys.argv[1:])
