"""Damages one picture of a raw H.264 (Annex B) stream of frame pictures: inverts 16 bytes of
the slice data of the picture displayed as frame FRAME (counted from 0), so that the decoder
conceals errors in that picture and in those that reference it.

    python damage_annexb.py OUT IN FRAME

Not every damage shows: inverted bytes may still read as valid slice data that ends where
it should, and the decoder flags nothing. Positions are tried from the middle of the
picture's slice data on, then before it, until a sequential decode on one thread by the
ffmpeg CLI meets an error while decoding a macroblock of that picture and of no other (so
it flags that picture alone as decoded with errors) and puts out as many pictures as from
IN. Fails when no position does.
"""

import re
import subprocess
import sys

DAMAGE = 16


def nal_starts(data: bytes) -> list[int]:
    """Where each NAL unit's header byte lies."""
    return [m.end() for m in re.finditer(b"\x00\x00\x01", data)]


def picture_slices(data: bytes) -> list[list[tuple[int, int]]]:
    """Each picture's slice NAL units in decode order, as (start, end) of their payload. A
    slice whose first macroblock is 0 (first_mb_in_slice, ue(v), a single 1 bit) starts a
    picture."""
    starts = nal_starts(data)
    pictures: list[list[tuple[int, int]]] = []
    for i, s in enumerate(starts):
        if data[s] & 0x1F not in (1, 5):
            continue
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(data)
        if data[s + 1] & 0x80 or not pictures:
            pictures.append([])
        pictures[-1].append((s + 1, end))
    return pictures


def decode(path: str) -> tuple[list[int], set[int], set[int], int]:
    """A sequential one-thread decode's view of the stream: the display index of each
    picture in decode order, the decode indexes of the pictures the decoder met any error
    in and of those it met an error in while decoding a macroblock, and how many frames the
    CLI reported as corrupt. From the decoder's picture log: each
    picture's first slice logs its picture order count, IDR pictures say so, and errors are
    logged while the picture decodes. Only the last decoder that logged counts (stream
    probing decodes a few pictures with a decoder of its own first)."""
    log = subprocess.run(["ffmpeg", "-nostdin", "-threads", "1", "-debug", "pict", "-v", "debug", "-i", path,
                          "-f", "null", "-"], capture_output=True, text=True, check=True).stderr.splitlines()
    contexts = [m.group(1) for line in log if (m := re.match(r"\[h264 @ (0x[0-9a-f]+)\] slice:1 ", line))]
    if not contexts:
        raise SystemExit(f"damage_annexb: the decoder logged no picture of {path}")
    prefix = f"[h264 @ {contexts[-1]}] "
    groups: list[list[int]] = []  # picture order counts, per group of pictures from an IDR
    errors: set[int] = set()
    macroblock_errors: set[int] = set()
    count = 0
    for line in log:
        if not line.startswith(prefix):
            continue
        text = line[len(prefix):]
        if m := re.match(r"slice:1 F .*?( IDR)? frame:\d+ poc:(-?\d+)/", text):
            if m.group(1) or not groups:
                groups.append([])
            groups[-1].append(int(m.group(2)))
            count += 1
        elif text.startswith("slice:"):
            if not re.match(r"slice:\d+ F ", text):
                raise SystemExit(f"damage_annexb: {path} holds field pictures")
        elif re.match(r"error |concealing |Slice overlaps", text):
            errors.add(count - 1)
            if text.startswith("error while decoding MB"):
                macroblock_errors.add(count - 1)
    display, first = [], 0
    for pocs in groups:
        display += [first + sorted(pocs).index(p) for p in pocs]
        first += len(pocs)
    corrupt = sum("corrupt decoded frame" in line for line in log)
    return display, errors, macroblock_errors, corrupt


def main(out: str, source: str, frame: str) -> None:
    data = open(source, "rb").read()
    display, errors, _, _ = decode(source)
    if errors:
        raise SystemExit(f"damage_annexb: {source} decodes with errors already")
    if int(frame) not in display:
        raise SystemExit(f"damage_annexb: {source} has no frame {frame}")
    target = display.index(int(frame))
    pictures = picture_slices(data)
    if len(pictures) != len(display):
        raise SystemExit(f"damage_annexb: {len(pictures)} pictures in {source}'s slices, {len(display)} decoded")
    # Slice headers come first; the middle of a slice lies in its macroblock data.
    start, end = max(pictures[target], key=lambda s: s[1] - s[0])
    middle = (start + end) // 2
    positions = list(range(middle, end - DAMAGE, DAMAGE)) + list(range(middle - DAMAGE, start + 8, -DAMAGE))
    for pos in positions:
        damaged = bytearray(data)
        for i in range(pos, pos + DAMAGE):
            damaged[i] ^= 0xFF
        open(out, "wb").write(bytes(damaged))
        if decode(out) == (display, {target}, {target}, 1):
            return
    raise SystemExit(f"damage_annexb: no position in the slice data of frame {frame} of {source} makes a "
                     "sequential decode meet an error in a macroblock of that frame alone")


if __name__ == "__main__":
    main(*sys.argv[1:])
