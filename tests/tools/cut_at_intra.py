"""Cut a raw H.264 stream (Annex B) at its n-th I picture that is no IDR picture, with the
stream's first SPS and PPS put in front: a capture that starts at a picture that is no
access point, as a recorder joining a broadcast mid-stream writes it.

    cut_at_intra.py OUT SOURCE N
"""

import re
import sys


def units(data: bytes) -> list[tuple[int, int, int]]:
    """(start, end, NAL unit type) of each unit; a unit starts at its start code."""
    found = []
    for m in re.finditer(b"\x00\x00\x01", data):
        begin = m.start() - 1 if m.start() > 0 and data[m.start() - 1] == 0 else m.start()
        found.append((begin, m.end()))
    return [(begin, found[i + 1][0] if i + 1 < len(found) else len(data), data[head] & 0x1F)
            for i, (begin, head) in enumerate(found)]


def exp_golomb(payload: bytes, count: int) -> list[int]:
    """The first `count` unsigned Exp-Golomb values of a slice header (no emulation
    prevention byte can come this early)."""
    bits = "".join(f"{b:08b}" for b in payload)
    values, i = [], 0
    for _ in range(count):
        zeros = len(bits[i:]) - len(bits[i:].lstrip("0"))
        values.append(int(bits[i + zeros:i + 2 * zeros + 1], 2) - 1)
        i += 2 * zeros + 1
    return values


def main(out: str, source: str, n: int) -> None:
    data = open(source, "rb").read()
    nals = units(data)
    sets = [data[b:e] for b, e, kind in nals if kind in (7, 8)][:2]
    intra = []
    for begin, end, kind in nals:
        payload = data[begin:end].lstrip(b"\0")[2:]  # after the start code and NAL header byte
        if kind == 1 and exp_golomb(payload[:8], 2) in ([0, 2], [0, 7]):  # first slice, type I
            intra.append(begin)
    if len(intra) < n:
        raise SystemExit(f"{source} has {len(intra)} I pictures that are no IDR, fewer than {n}")
    open(out, "wb").write(b"".join(sets) + data[intra[n - 1]:])


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
