"""Rewrites an Annex B H.264 stream from x264 --profile baseline --no-deblock --slices N so
that every slice but each picture's first deblocks within itself: its
disable_deblocking_filter_idc 1 becomes 2 (the filter on, except across the slice's edges),
with both filter offsets 0. x264 writes no such slice; conformance streams with it are rare.

    python deblock_within_slices.py OUT IN

Only what such a stream holds is parsed (CAVLC, frame pictures, no weighted prediction, one
slice group, no redundant pictures); anything else stops the tool. The slice data follows
the header bit for bit (CAVLC has no alignment there), so the two offsets (se(v) 0: one bit
each) are inserted and the rest of the slice shifted, with the emulation prevention bytes
made again.
"""

from __future__ import annotations

import sys


class Bits:
    def __init__(self, data: bytes):
        self.bits = "".join(f"{b:08b}" for b in data)
        self.pos = 0

    def u(self, n: int) -> int:
        v = int(self.bits[self.pos:self.pos + n] or "0", 2)
        self.pos += n
        return v

    def ue(self) -> int:
        zeros = 0
        while self.bits[self.pos] == "0":
            zeros += 1
            self.pos += 1
        self.pos += 1
        return (1 << zeros) - 1 + self.u(zeros)

    def se(self) -> int:
        k = self.ue()
        return (k + 1) // 2 if k % 2 else -(k // 2)


def unescape(nal: bytes) -> bytes:
    out, zeros = bytearray(), 0
    for b in nal:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def escape(rbsp: bytes) -> bytes:
    out, zeros = bytearray(), 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def nal_units(data: bytes) -> list[bytes]:
    starts, i = [], 0
    while (i := data.find(b"\x00\x00\x01", i)) >= 0:
        starts.append(i + 3)
        i += 3
    units = []
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        units.append(data[s:end].rstrip(b"\x00") if k + 1 < len(starts) else data[s:end])
    return units


def need(ok: bool, what: str) -> None:
    if not ok:
        sys.exit(f"deblock_within_slices: {what}")


def main(out_path: str, in_path: str) -> None:
    sps, pps, out, changed = {}, {}, bytearray(), 0
    for nal in nal_units(open(in_path, "rb").read()):
        kind, ref_idc = nal[0] & 31, (nal[0] >> 5) & 3
        rbsp = unescape(nal[1:])
        r = Bits(rbsp)
        if kind == 7:
            profile = r.u(8)
            r.u(16)
            sps_id = r.ue()
            need(profile in (66, 77), "a High-profile SPS")
            log2_frame_num = r.ue() + 4
            poc_type = r.ue()
            need(poc_type in (0, 2), "POC type 1")
            log2_poc_lsb = r.ue() + 4 if poc_type == 0 else 0
            r.ue(), r.u(1), r.ue(), r.ue()
            need(r.u(1) == 1, "field coding")
            sps[sps_id] = (log2_frame_num, poc_type, log2_poc_lsb)
        elif kind == 8:
            pps_id, sps_id = r.ue(), r.ue()
            need(r.u(1) == 0, "CABAC")
            bottom_poc = r.u(1)
            need(r.ue() == 0, "slice groups")
            r.ue(), r.ue()
            need(r.u(1) == 0, "weighted prediction")
            r.u(2), r.se(), r.se(), r.se()
            need(r.u(1) == 1, "no deblocking filter control")
            r.u(1)
            need(r.u(1) == 0, "redundant pictures")
            pps[pps_id] = (sps_id, bottom_poc)
        elif kind in (1, 5):
            first_mb, slice_type, pps_id = r.ue(), r.ue() % 5, r.ue()
            need(slice_type in (0, 2), "a slice other than P or I")
            sps_id, bottom_poc = pps[pps_id]
            log2_frame_num, poc_type, log2_poc_lsb = sps[sps_id]
            r.u(log2_frame_num)
            if kind == 5:
                r.ue()
            if poc_type == 0:
                r.u(log2_poc_lsb)
                if bottom_poc:
                    r.se()
            if slice_type == 0:
                if r.u(1):
                    r.ue()
                if r.u(1):
                    while (idc := r.ue()) != 3:
                        r.ue()
            if ref_idc:
                if kind == 5:
                    r.u(2)
                elif r.u(1):
                    while (op := r.ue()) != 0:
                        if op in (1, 3):
                            r.ue()
                        if op in (2, 3, 6):
                            r.ue()
                        if op == 4:
                            r.ue()
            r.se()
            at = r.pos
            need(r.ue() == 1, "a slice whose filter is on")
            if first_mb > 0:
                stop = r.bits.rindex("1")
                bits = r.bits[:at] + "011" + "11" + r.bits[r.pos:stop] + "1"
                bits += "0" * (-len(bits) % 8)
                rbsp = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
                nal = nal[:1] + escape(rbsp)
                changed += 1
        out += b"\x00\x00\x00\x01" + nal
    need(changed > 0, "no slice after a picture's first")
    open(out_path, "wb").write(out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
