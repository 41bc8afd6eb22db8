"""Makes the first NAL unit length of one video sample of an MP4 file run past the sample's
end, so that FFmpeg's decoder rejects the whole packet ("Invalid NAL unit size"): the N-th
sample (counted from 0 in decode order) whose picture no other picture references
(nal_ref_idc 0), so that the pictures after it decode as they would without it; or with
`idr`, the N-th sample whose picture is an IDR picture, which the container lists as a sync
sample while FFmpeg's parser, finding no picture in it, does not flag it as a key frame.
The samples' positions and sizes come from ffprobe.

    python overrun_nal_length.py OUT IN N [idr]
"""

import subprocess
import sys


def main(out: str, source: str, n: str, kind: str = "disposable") -> None:
    data = bytearray(open(source, "rb").read())
    listing = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pos,size",
                              "-of", "compact=p=0", source], check=True, capture_output=True, text=True).stdout
    chosen = []
    for line in listing.split():
        fields = dict(item.split("=") for item in line.split("|"))
        pos, size = int(fields["pos"]), int(fields["size"])
        # The sample's NAL units, 4-byte lengths (x264's avcC): the first slice decides.
        at = pos
        while at + 5 <= pos + size:
            length = int.from_bytes(data[at:at + 4], "big")
            header = data[at + 4]
            if header & 0x1F in (1, 5):
                if (header & 0x1F == 5) if kind == "idr" else (header & 0x60 == 0):
                    chosen.append(pos)
                break
            at += 4 + length
    pos = chosen[int(n)]
    length = int.from_bytes(data[pos:pos + 4], "big")
    data[pos:pos + 4] = (length + 0x10000).to_bytes(4, "big")
    open(out, "wb").write(bytes(data))


if __name__ == "__main__":
    main(*sys.argv[1:])
