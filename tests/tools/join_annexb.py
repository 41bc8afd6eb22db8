"""Joins raw H.264 (Annex B) streams, keeping each stream's SPS and PPS only where they first
appear: a stream whose parameter sets change midway, under the same ids, and are not repeated
at later key frames.

    python join_annexb.py OUT IN [IN ...]
"""

import re
import sys


def nal_units(data: bytes) -> list[bytes]:
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    units = []
    for i, s in enumerate(starts):
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(data)
        units.append(data[s:end].rstrip(b"\x00"))
    return units


def main(out: str, *inputs: str) -> None:
    with open(out, "wb") as f:
        for name in inputs:
            seen = set()
            for unit in nal_units(open(name, "rb").read()):
                kind = unit[0] & 0x1F
                if kind in (7, 8):
                    if kind in seen:
                        continue
                    seen.add(kind)
                f.write(b"\x00\x00\x00\x01" + unit)


if __name__ == "__main__":
    main(*sys.argv[1:])
