"""Makes the first NAL unit length of one video sample of an MP4 file run past the sample's
end, so that FFmpeg's decoder rejects the whole packet ("Invalid NAL unit size"): the N-th
sample (counted from 0 in decode order) whose picture no other picture references
(nal_ref_idc 0), so that the pictures after it decode as they would without it. The
samples' positions and sizes come from ffprobe.

    python overrun_nal_length.py OUT IN N
"""

import subprocess
import sys


def main(out: str, source: str, n: str) -> None:
    data = bytearray(open(source, "rb").read())
    listing = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pos,size",
                              "-of", "compact=p=0", source], check=True, capture_output=True, text=True).stdout
    disposable = []
    for line in listing.split():
        fields = dict(item.split("=") for item in line.split("|"))
        pos, size = int(fields["pos"]), int(fields["size"])
        # The sample's NAL units, 4-byte lengths (x264's avcC): the first slice decides.
        at = pos
        while at + 5 <= pos + size:
            length = int.from_bytes(data[at:at + 4], "big")
            header = data[at + 4]
            if header & 0x1F in (1, 5):
                if header & 0x60 == 0:
                    disposable.append(pos)
                break
            at += 4 + length
    pos = disposable[int(n)]
    length = int.from_bytes(data[pos:pos + 4], "big")
    data[pos:pos + 4] = (length + 0x10000).to_bytes(4, "big")
    open(out, "wb").write(bytes(data))


if __name__ == "__main__":
    main(*sys.argv[1:])
