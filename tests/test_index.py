"""The reusable index: `s.index` is everything the opening scan found, as bytes; a session
opened with `index=` takes it instead of scanning, after checking it against the source
(its size, and a hash of its first and last 64 KiB). Pickles carry it."""

from __future__ import annotations

import io
import json
import math
import pickle
import re
import struct
import subprocess
import zlib

import pytest

import media
import morvane
import outside as outside_media
from reference import reference_env

CLIP = "open_gop.mp4"


def frames_of(session, indices):
    return [(session.get_qpmap(i).tobytes(), session.get_plane(i, 0).tobytes()) for i in indices]


FACTS = ["num_frames", "width", "height", "fps_num", "fps_den", "pix_fmt", "key_frames", "time_base"]


class Counting(io.BytesIO):
    """A file-like that counts the bytes read from it."""

    def __init__(self, data):
        super().__init__(data)
        self.bytes_read = 0

    def readinto(self, b):
        n = super().readinto(b)
        self.bytes_read += n
        return n

    def __reduce__(self):
        return Counting, (self.getvalue(),)  # a copy counts from 0


@pytest.mark.parametrize("name", ["open_gop.mp4", "closed_gop.ts", "open_gop.h264", "closed_gop.avi", "hd1080.mp4",
                                  "param_sets_change.h264", "long_gop_1080.mp4"])
def test_an_index_opens_the_same_session_without_scanning(clip, name):
    path = clip(name)
    scanned = morvane.H264DecoderSession(path)
    index = scanned.index
    assert isinstance(index, bytes) and index == scanned.index
    # Compact: a few bytes per packet, against the packets' own size.
    assert len(index) < 200 + 16 * scanned.num_frames + len(path.read_bytes()) // 100
    data = path.read_bytes()
    counting = Counting(data)
    again = morvane.H264DecoderSession(counting, index=index)
    assert again.index == index
    assert {f: getattr(again, f) for f in FACTS} == {f: getattr(scanned, f) for f in FACTS}
    # The opening reads the header, what FFmpeg probes and the two ends; not every packet.
    if len(data) > 4 * 1024 * 1024:
        assert counting.bytes_read < len(data) // 2
    indices = sorted({0, scanned.num_frames - 1, scanned.num_frames // 2, *scanned.key_frames[-2:]})
    assert frames_of(again, indices) == frames_of(scanned, indices)


def test_one_index_serves_every_kind_of_source_of_the_same_bytes(clip):
    path = clip(CLIP)
    index = morvane.H264DecoderSession(path).index
    for source in (path, memoryview(path.read_bytes()), io.BytesIO(path.read_bytes())):
        assert morvane.H264DecoderSession(source, index=index).index == index


@pytest.mark.parametrize("change, reason", [
    (lambda d: d[:-1], "size {n1} != {n}"),
    (lambda d: d + b"\0", "size {n1} != {n}"),
    (lambda d: d[:100] + bytes([d[100] ^ 1]) + d[101:], "the first 64 KiB differ"),
    (lambda d: d[:-100] + bytes([d[-100] ^ 1]) + d[-99:], "the last 64 KiB differ"),
], ids=["shorter", "longer", "head", "tail"])
def test_an_index_of_other_bytes_is_refused(clip, tmp_path, change, reason):
    data = clip(CLIP).read_bytes()
    index = morvane.H264DecoderSession(clip(CLIP)).index
    other = change(data)
    message = "Index does not match the source: " + reason.format(n=len(data), n1=len(other)) + ", in <bytes "
    with pytest.raises(ValueError, match="^" + re.escape(message) + r"[^>]*>$"):
        morvane.H264DecoderSession(memoryview(other), index=index)


def test_an_index_of_another_file_is_refused(clip):
    index = morvane.H264DecoderSession(clip("closed_gop.mp4")).index
    with pytest.raises(ValueError, match="^Index does not match the source: size .*, in " + re.escape(str(clip(CLIP))) + "$"):
        morvane.H264DecoderSession(clip(CLIP), index=index)


def with_crc(body: bytes) -> bytes:
    return body + struct.pack("<I", zlib.crc32(body))


@pytest.mark.parametrize("damage, message", [
    (lambda x: b"", "Invalid index: empty"),
    (lambda x: b"not an index at all", "Invalid index: not an index of this module"),
    (lambda x: x[:8] + b"\x04\0\0\0" + x[12:], "Invalid index: version 4, this build reads version 3"),
    (lambda x: x[:8] + b"\x02\0\0\0" + x[12:], "Invalid index: version 2, this build reads version 3"),
    (lambda x: x[:40] + bytes([x[40] ^ 0x10]) + x[41:], "Invalid index: its checksum does not match"),
    (lambda x: x[:-9] + x[-4:], "Invalid index: its checksum does not match"),
    # Sound checksums over wrong contents: cut short, a count beyond the data, data after the end.
    (lambda x: with_crc(x[:-4][:len(x) // 2]), "Invalid index: "),
    (lambda x: with_crc(x[:-4] + b"\0"), "Invalid index: data after its end"),
], ids=["empty", "foreign", "newer-version", "older-version", "flipped-bit", "cut", "cut-with-checksum", "trailing"])
def test_a_damaged_or_foreign_index_is_refused(clip, damage, message):
    index = morvane.H264DecoderSession(clip(CLIP)).index
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        morvane.H264DecoderSession(clip(CLIP), index=damage(index))


def test_a_pickle_carries_the_index_and_opens_without_scanning(clip):
    data = clip("long_gop_1080.mp4").read_bytes()
    session = morvane.H264DecoderSession(Counting(data), threads=1)
    state = session.__getstate__()
    assert state[3] == session.index
    again = pickle.loads(pickle.dumps(session))
    assert again.index == session.index
    # The unpickled file-like is a copy with its own counter: the reopening read it.
    assert 0 < again.__getstate__()[1].bytes_read < len(data) // 2
    assert frames_of(again, [0, again.num_frames - 1]) == frames_of(session, [0, session.num_frames - 1])


def test_a_closed_session_keeps_its_index(clip):
    session = morvane.H264DecoderSession(clip(CLIP))
    index = session.index
    session.close()
    assert session.index == index


# The opening scan of an MP4 or MOV file reads each video sample's head, not its body.
# MORVANE_READ_WHOLE_PACKETS makes it read every packet whole, as other containers are: the
# two scans must find the same facts, byte for byte the same index.
MP4_MOV = sorted(n for n in media.CATALOGUE if n.endswith((".mp4", ".mov")))
OUTSIDE_MP4_MOV = [n for n in outside_media.names() if n.lower().endswith((".mp4", ".mov"))] or [outside_media.MISSING]


def index_reading(source, monkeypatch, whole):
    with monkeypatch.context() as m:
        if whole:
            m.setenv("MORVANE_READ_WHOLE_PACKETS", "1")
        try:
            return morvane.H264DecoderSession(source, threads=1).index
        except (RuntimeError, ValueError, OSError) as e:
            return type(e), str(e)


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in MP4_MOV] +
                         [pytest.param("outside:" + n, id="outside:" + n) for n in OUTSIDE_MP4_MOV])
def test_head_reads_find_what_whole_packets_show(clip, outside, monkeypatch, name):
    path = outside(name[len("outside:"):]) if name.startswith("outside:") else clip(name)
    assert index_reading(path, monkeypatch, whole=False) == index_reading(path, monkeypatch, whole=True)


def test_an_mp4_scan_reads_the_heads_of_its_packets_and_the_index_the_header(clip, monkeypatch):
    data = clip("long_gop_1080.mp4").read_bytes()
    counting = Counting(data)
    index = morvane.H264DecoderSession(counting).index
    # The whole file is FFmpeg's probe, the header and every packet; the heads are a few
    # per cent of it.
    assert counting.bytes_read < len(data) // 10
    with monkeypatch.context() as m:
        m.setenv("MORVANE_READ_WHOLE_PACKETS", "1")
        whole = Counting(data)
        assert morvane.H264DecoderSession(whole).index == index
        assert whole.bytes_read > len(data)
    # With the index: FFmpeg's 64 KiB probe, which holds this file's small header, and the
    # two 64 KiB ends of the fingerprint, under 1% of the file.
    again = Counting(data)
    morvane.H264DecoderSession(again, index=index)
    assert again.bytes_read <= 3 * 64 * 1024 + len(data) // 100
    # A path's heads come through the same reads.
    assert morvane.H264DecoderSession(clip("long_gop_1080.mp4")).index == index


# An index parsed into its packets and written again, with its CRC-32 recomputed: edits that
# the checksum cannot catch (saved_index.h has the layout).
INTEGER_FIELDS = 7  # pts, dts, pos, picture structure, POC, parameter snapshot, probed output
KEY, POS = 1, 3     # the key flag's bit; the position's place in a packet's numbers


def read_varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    return bytes(out + bytes([value]))


def parse_index(index):
    """The bytes before the packet count, and each packet as [flags, differences...] (zigzag),
    the position's difference in bytes as the others."""
    at = 8 + 4
    at = read_varint(index, at)[1] + 16  # size, head and tail hashes
    for _ in range(3):  # stream, x264 build, parsed
        at = read_varint(index, at)[1]
    snapshots, at = read_varint(index, at)
    for _ in range(snapshots):
        length, at = read_varint(index, at)
        at += length
    length, at = read_varint(index, at)  # the stream's parameters
    at += length
    head = index[:at]
    count, at = read_varint(index, at)
    step, at = read_varint(index, at)
    kind_count, at = read_varint(index, at)
    kinds = []
    for _ in range(kind_count):
        kind = []
        for _ in range(INTEGER_FIELDS):  # the flags and every integer field but the position
            value, at = read_varint(index, at)
            kind.append(value)
        kinds.append(kind)
    packets, last_steps, previous = [], [0] * kind_count, None
    for k in range(count):
        number, at = read_varint(index, at)
        value, at = read_varint(index, at)
        if k == 0:
            difference = unzigzag(value)
        else:
            steps = last_steps[previous] + unzigzag(value)
            last_steps[previous] = steps
            difference = steps * step
        packets.append(kinds[number][:POS] + [zigzag(difference)] + kinds[number][POS:])
        previous = number
    assert at == len(index) - 4
    return head, packets


def write_index(head, packets):
    differences = [unzigzag(p[POS]) for p in packets]
    step = 0
    for d in differences[1:]:
        step = math.gcd(step, d)
    step = step or 1
    numbers, kinds, body = {}, [], bytearray()
    for p in packets:
        kind = tuple(p[:POS] + p[POS + 1:])
        if kind not in numbers:
            numbers[kind] = len(kinds)
            kinds.append(kind)
    last_steps, previous = [0] * len(kinds), None
    for k, p in enumerate(packets):
        number = numbers[tuple(p[:POS] + p[POS + 1:])]
        body += varint(number)
        if k == 0:
            body += varint(zigzag(differences[0]))
        else:
            steps = differences[k] // step
            body += varint(zigzag(steps - last_steps[previous]))
            last_steps[previous] = steps
        previous = number
    return with_crc(head + varint(len(packets)) + varint(step) + varint(len(kinds))
                    + b"".join(varint(v) for kind in kinds for v in kind) + bytes(body))


def zigzag(v):
    return (v << 1) ^ (v >> 63) if v >= 0 else ((-v) << 1) - 1


def unzigzag(v):
    return (v >> 1) ^ -(v & 1)


def edited(index, edit):
    head, packets = parse_index(index)
    edit(packets)
    return write_index(head, packets)


def flip_key(packets, key):
    """The key flag of the first packet after the first that has `key`, flipped."""
    packets[next(k for k, p in enumerate(packets) if k > 0 and bool(p[0] & KEY) == key)][0] ^= KEY


def move(packets, k, by):
    """Packet k's position moved by `by` bytes, the others' kept."""
    packets[k][POS] = zigzag(unzigzag(packets[k][POS]) + by)
    if k + 1 < len(packets):
        packets[k + 1][POS] = zigzag(unzigzag(packets[k + 1][POS]) - by)


CONTAINER_EDITS = [
    ("open_gop.mp4", lambda p: p.__delitem__(slice(-12, None)), "it has 138 video packets, the container lists 150"),
    ("open_gop.mp4", lambda p: p.append(list(p[-1])), "it has 151 video packets, the container lists 150"),
    ("open_gop.mp4", lambda p: flip_key(p, key=False), "packet 1 is a key frame, the container lists no key frame"),
    ("open_gop.mp4", lambda p: flip_key(p, key=True), "packet 48 is no key frame, the container lists a key frame"),
    ("open_gop.mp4", lambda p: move(p, 7, 100), "packet 7 is at byte "),
    ("open_gop.mov", lambda p: flip_key(p, key=False), "packet 1 is a key frame, the container lists no key frame"),
    ("closed_gop.avi", lambda p: flip_key(p, key=False), "packet 1 is a key frame, the container lists no key frame"),
    ("closed_gop.avi", lambda p: flip_key(p, key=True), "packet 25 is no key frame, the container lists a key frame"),
    ("closed_gop.avi", lambda p: p.__delitem__(slice(-12, None)), "the container lists a video chunk at byte "),
    ("closed_gop.avi", lambda p: move(p, 3, -4), "the container lists a video chunk at byte "),
    ("open_gop.mkv", lambda p: p[0].__setitem__(0, p[0][0] ^ KEY), "the container lists a key frame at pts 0 from byte "),
]


@pytest.mark.parametrize("name, edit, reason", CONTAINER_EDITS,
                         ids=[f"{n}-{r.split(',')[0]}" for n, _, r in CONTAINER_EDITS])
def test_an_edited_index_with_a_sound_checksum_is_refused_where_the_container_lists_its_packets(
        clip, name, edit, reason):
    index = morvane.H264DecoderSession(clip(name)).index
    assert write_index(*parse_index(index)) == index  # the parser reads every byte as written
    with pytest.raises(ValueError, match="^" + re.escape("Index does not match the source: " + reason) +
                       ".*, in " + re.escape(str(clip(name))) + "$"):
        morvane.H264DecoderSession(clip(name), index=edited(index, edit))


CONTAINERS_THAT_LIST = sorted(n for n in media.CATALOGUE if n.endswith((".mp4", ".mov", ".mkv", ".avi")))
OUTSIDE_THAT_LIST = [n for n in outside_media.names()
                     if n.lower().endswith((".mp4", ".mov", ".mkv", ".avi", ".m4v"))] or [outside_media.MISSING]


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in CONTAINERS_THAT_LIST] +
                         [pytest.param("outside:" + n, id="outside:" + n) for n in OUTSIDE_THAT_LIST])
def test_an_index_agrees_with_what_its_own_container_lists(clip, outside, name):
    path = outside(name[len("outside:"):]) if name.startswith("outside:") else clip(name)
    try:
        index = morvane.H264DecoderSession(path, threads=1).index
    except (RuntimeError, ValueError, OSError):
        pytest.skip("the file does not open")  # the opening tests cover these
    assert morvane.H264DecoderSession(path, threads=1, index=index).index == index


def _opening_clips():
    return [n for n in media.CATALOGUE if not n.endswith((".y4m", ".yuv"))]


def _indexed(path):
    try:
        session = morvane.H264DecoderSession(path, threads=1)
    except (RuntimeError, ValueError, OSError):
        pytest.skip("the file does not open")  # the opening tests cover these
    if not session.index:
        pytest.skip("no index: the source cannot be checked against one")
    return session


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in _opening_clips()] +
                         [pytest.param("outside:" + n, id="outside:" + n)
                          for n in outside_media.names() or [outside_media.MISSING]])
def test_the_index_takes_a_few_bytes_a_packet_and_opens_the_same_session(clip, outside, name):
    path = outside(name[len("outside:"):]) if name.startswith("outside:") else clip(name)
    scanned = _indexed(path)
    index = scanned.index
    head, packets = parse_index(index)
    # Beside what each file has once (the header, parameter sets, the stream's parameters
    # and the kinds of packets), at most 4 bytes a packet: a frame's, or a field's.
    count, at = read_varint(index, len(head))
    at = read_varint(index, at)[1]
    kinds, at = read_varint(index, at)
    for _ in range(kinds * INTEGER_FIELDS):
        at = read_varint(index, at)[1]
    assert len(index) - 4 - at <= 4 * count
    # The stream's parameters that stand in for FFmpeg's analysis give the same session.
    again = morvane.H264DecoderSession(path, threads=1, index=index)
    facts = FACTS + ["pix_fmt", "bit_depth", "bytes_per_sample", "color_range", "color_space", "color_primaries",
                     "color_transfer", "rotation", "mb_cols", "mb_rows", "fps"]
    assert {f: getattr(again, f) for f in facts} == {f: getattr(scanned, f) for f in facts}
    n = scanned.num_frames
    indices = sorted({0, n - 1, n // 2, *scanned.key_frames[-2:], *(k - 1 for k in scanned.key_frames[1:2])})
    indices = indices if n else []
    for i in reversed(indices):
        a, b = again[i], scanned[i]
        assert (a.pts, a.key_frame, a.pict_type) == (b.pts, b.key_frame, b.pict_type)
        assert again.get_qpmap(i).tobytes() == scanned.get_qpmap(i).tobytes()
        assert [again.get_plane(i, p).tobytes() for p in range(3)] == [scanned.get_plane(i, p).tobytes()
                                                                      for p in range(3)]


class RecordingReads(io.BytesIO):
    """A file-like that keeps the byte ranges read from it."""

    def __init__(self, data):
        super().__init__(data)
        self.ranges = []

    def readinto(self, b):
        at = self.tell()
        n = super().readinto(b)
        self.ranges.append((at, at + n))
        return n


# The reads of an opening with the index: the container's header, and the fingerprint's
# first and last 64 KiB. MPEG-TS has no header, but FFmpeg's demuxer looks for its program
# tables in the first 192 KiB.
@pytest.mark.parametrize("name, head", [("long_gop_1080.mp4", 64 * 1024), ("long_gop_1080.ts", 256 * 1024)])
def test_an_opening_from_the_index_decodes_no_picture(clip, name, head):
    """FFmpeg's analysis of the stream decodes its first pictures, reading their packets
    whole; the index holds what the analysis finds, and the opening reads none of them
    beyond the header's reads."""
    path = clip(name)
    probed = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pos,size",
                             "-read_intervals", "%+#10", "-of", "json", str(path)],
                            check=True, capture_output=True, text=True).stdout
    ends = [int(p["pos"]) + int(p["size"]) - 1 for p in json.loads(probed)["packets"]]
    data = path.read_bytes()
    assert ends[-1] >= head and ends[-1] < len(data) - 64 * 1024, "the first pictures are too small to show"
    # The last byte of the first picture whose packet ends beyond the header's reads.
    last = next(end for end in ends if end >= head)
    index = morvane.H264DecoderSession(memoryview(data)).index
    reads = RecordingReads(data)
    opened = morvane.H264DecoderSession(reads, index=index)
    assert opened.num_frames == morvane.H264DecoderSession(memoryview(data), index=index).num_frames
    assert [r for r in reads.ranges if r[0] <= last < r[1]] == []


def _sync_samples(path):
    """Whether each sample of an MP4's one video track is in its sync sample table (stss),
    read from the file's bytes."""
    data = open(path, "rb").read()
    at = data.find(b"stss")
    count = struct.unpack(">I", data[at + 8:at + 12])[0]
    listed = set(struct.unpack(f">{count}I", data[at + 12:at + 12 + 4 * count]))
    at = data.find(b"stsz")
    samples = struct.unpack(">I", data[at + 12:at + 16])[0]
    return [k + 1 in listed for k in range(samples)]


def _key_flags(path):
    """The demuxer's key flag of each video packet, as ffprobe gives them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags",
                          "-of", "csv=p=0", str(path)], check=True, capture_output=True, text=True,
                         env=reference_env()).stdout
    return [line.startswith("K") for line in out.split()]


@pytest.mark.parametrize("name, whole", [("overrun_idr.mp4", "closed_gop.mp4"),
                                         ("intra_listed_as_sync.mp4", "intra_at_20.mp4")])
def test_an_honest_index_is_taken_where_the_container_lists_other_sync_samples(clip, name, whole):
    # FFmpeg's parser, not the container, flags an H.264 stream's key frames as it demuxes:
    # a sync sample whose picture it cannot find (damage), or an I picture without a recovery
    # point that the container lists as one, is no key frame to the demuxer.
    listed, demuxed = _sync_samples(clip(name)), _key_flags(clip(name))
    assert len(listed) == len(demuxed) == len(_key_flags(clip(whole)))
    assert [k for k in range(len(listed)) if listed[k] != demuxed[k]] == [20 if "intra" in name else 25]
    scanned = morvane.H264DecoderSession(clip(name), threads=1)
    reopened = morvane.H264DecoderSession(clip(name), threads=1, index=scanned.index)
    assert reopened.index == scanned.index and len(reopened) == len(scanned)
    for i in range(len(scanned)):
        assert reopened[i].pts == scanned[i].pts
        assert reopened.get_plane(i, 0).tobytes() == scanned.get_plane(i, 0).tobytes()
