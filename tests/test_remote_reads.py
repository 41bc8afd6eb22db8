"""What a URL session fetches, counted on the wire by the tests' own HTTP server
(http_server.CountingServer): an opening with an index, a frame's request, an unpickled
session, the head scan of an MP4, a batch on several decoders; and what it does when the
server misbehaves. Counts only: no verdict here follows timing."""

from __future__ import annotations

import json
import pickle
import random
import re
import shutil
import subprocess

import pytest

import morvane
from http_server import CountingServer
from test_index import Counting

pytest.importorskip("fsspec")
pytest.importorskip("aiohttp")

MB = 1000 * 1000
KiB = 1024
# Files of some MB in each container whose opening with an index reads its header and the
# ends only.
OPENED = ["long_gop_1080.mp4", "groups_1080.mp4", "groups_1080.mkv", "groups_1080.ts"]


@pytest.fixture
def server():
    served = CountingServer()
    yield served
    served.stop()


def video_packets(path):
    """(pos, size, key, pts) of each video packet in decode order, as ffprobe lists them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pos,size,flags,pts", "-of", "json", str(path)],
                         check=True, capture_output=True, text=True).stdout
    return [(int(p["pos"]), int(p["size"]), "K" in p["flags"], int(p["pts"]))
            for p in json.loads(out)["packets"]]


def opened(server, path, kind="url", **options):
    """The session on `path`'s URL opened with `options`, and what the opening cost: of the
    URL itself, or of a file the caller opened with fsspec's defaults (a block cache of its
    own), counted from when the file is open."""
    url = server.serve(path)
    if kind == "fsspec file":
        import fsspec
        source = fsspec.open(url, "rb").open()
    else:
        source = url
    server.reset()
    session = morvane.H264DecoderSession(source, **options)
    return session, server.counts()


@pytest.mark.parametrize("kind", ["url", "fsspec file"])
@pytest.mark.parametrize("name", OPENED)
def test_opening_with_an_index_fetches_the_header_and_the_ends(clip, server, name, kind):
    path = clip(name)
    index = morvane.H264DecoderSession(str(path)).index
    size = path.stat().st_size
    assert size > 2 * (size // 100 + MB), "a file for which the bound says something"
    _, (requests, sent) = opened(server, path, kind, index=index)
    assert sent <= size // 100 + MB, f"{sent} bytes of {size}"
    assert requests <= 4, server.requests


# Random frames one after the other on one session, the first its first call: on 16 frame
# threads a decoder that is not drained at the frame reads and decodes 15 packets past it,
# which at 1080p double what a frame 16 pictures past its access point costs.
@pytest.mark.parametrize("threads", [1, 16])
@pytest.mark.parametrize("kind", ["url", "fsspec file", "file-like"])
@pytest.mark.parametrize("name", ["long_gop_1080.mp4", "groups_1080.mp4"])
def test_a_random_frame_fetches_from_its_access_point_to_itself(clip, server, name, kind, threads):
    path = clip(name)
    index = morvane.H264DecoderSession(str(path)).index
    packets = video_packets(path)
    by_pts = sorted(range(len(packets)), key=lambda k: packets[k][3])
    reference = morvane.H264DecoderSession(str(path))
    assert len(by_pts) == reference.num_frames, "every packet is a frame: display order is pts order"
    if kind != "file-like":
        session, _ = opened(server, path, kind, index=index, threads=threads)
    else:
        counting = Counting(path.read_bytes())
        session = morvane.H264DecoderSession(counting, index=index, threads=threads)
    for i in random.Random(5).sample(range(reference.num_frames), 6):
        own = by_pts[i]
        key = max(k for k in range(own + 1) if packets[k][2])
        span = packets[own][0] + packets[own][1] - packets[key][0]
        if kind != "file-like":
            server.reset()
        else:
            counting.bytes_read = 0
        assert session[i] == reference[i]
        if kind != "file-like":
            requests, sent = server.counts()
            assert requests <= 2, server.requests
        else:
            sent = counting.bytes_read
        assert sent <= 1.25 * span + 256 * KiB, (i, span, sent)


def test_an_unpickled_url_session_costs_what_opening_with_the_index_does(clip, server):
    path = clip("groups_1080.mp4")
    session, scan = opened(server, path)
    state = pickle.dumps(session)
    server.reset()
    again = pickle.loads(state)
    frame = again[5]
    unpickled = server.counts(), list(server.requests)
    with_index, _ = opened(server, path, index=session.index)
    assert with_index[5] == frame
    assert server.counts() == unpickled[0], (unpickled[1], server.requests)


def test_the_head_scan_of_an_mp4_fetches_a_tenth_of_it_and_batches_its_requests(clip, server):
    path = clip("long_gop_1080.mp4")
    size = path.stat().st_size
    samples = len(video_packets(path))
    expected = morvane.H264DecoderSession(str(path)).index
    session, (requests, sent) = opened(server, path)
    assert session.index == expected
    assert sent <= size // 10, f"{sent} bytes of {size}"
    # A link of 20 ms a request at 100 MB/s: holes under 2 MB are fetched rather than
    # skipped, and the scan makes far fewer requests than there are samples.
    session, (requests, sent) = opened(server, path, storage_options={"hole_limit": 2 * MB})
    assert session.index == expected
    assert requests < samples // 4, f"{requests} requests for {samples} samples"
    assert sent <= size


@pytest.mark.parametrize("name", ["groups_1080.ts", "groups_1080.mkv", "groups_1080.mp4"])
def test_a_scan_without_an_index_fetches_no_byte_twice(clip, server, name):
    # A demuxer without head reads reads the file through; FFmpeg's probe at opening and
    # each opening of the demuxer again read the head and the sample tables again, which
    # stay held.
    path = clip(name)
    session, (requests, sent) = opened(server, path)
    assert session.index == morvane.H264DecoderSession(str(path)).index
    assert sent <= path.stat().st_size, server.requests


def test_a_url_session_decodes_a_batch_on_several_decoders(clip, server):
    path = clip("groups_1080.mp4")
    reference = morvane.H264DecoderSession(str(path), threads=1)
    wanted = [0, 40, 80, 120]
    expected = reference.get_frames(wanted)
    url = server.serve(path)
    with morvane.H264DecoderSession(url, index=reference.index, workers=3) as session:
        given = session._counters["packets_sent"]
        assert session.get_frames(wanted) == expected
        # The session's own decoder decoded one group at most: the others went to the
        # extra decoders, each over a file of its own.
        assert session._counters["packets_sent"] - given < 80
        heads = [r for r in server.requests if r[0] == "HEAD"]
        assert len(heads) >= 2, "each extra decoder opens the URL anew"


def test_storage_options_of_the_session_stay_out_of_fsspec(clip, server):
    url = server.serve(clip("closed_gop.mp4"))
    options = {"hole_limit": 0, "range_limit": 1 << 20}
    session = morvane.H264DecoderSession(url, storage_options=options)
    assert options == {"hole_limit": 0, "range_limit": 1 << 20}, "the caller's dict is left as it was"
    assert session.__getstate__()[:2] == ("url", (url, options))
    for bad, message in [({"hole_limit": -1}, "hole_limit must be between 0"),
                         ({"range_limit": 100}, "range_limit must be between 65536"),
                         ({"hole_limit": 1.5}, "hole_limit must be an int"),
                         ({"range_limit": True}, "range_limit must be an int")]:
        with pytest.raises(ValueError, match=message):
            morvane.H264DecoderSession(url, storage_options=bad)


FAULTS = {
    "ignore-range": "may not serve byte ranges",
    "short": "cut short",
    "cut": "",
    "416": "",
}


@pytest.mark.parametrize("kind", ["url", "fsspec file"])
@pytest.mark.parametrize("fault", FAULTS)
def test_a_misbehaving_server_fails_the_request_naming_the_url_and_the_session_goes_on(clip, server, fault, kind):
    path = clip("long_gop_1080.mp4")
    reference = morvane.H264DecoderSession(str(path))
    session, _ = opened(server, path, kind, index=reference.index)
    url = server.serve(path)
    server.misbehave(fault, count=1)
    with pytest.raises(OSError, match="^Cannot read " + url.replace(".", r"\.") + " bytes .*" + FAULTS[fault]):
        session[200]
    # The fault was transient: the next request reads what the file holds.
    assert session[200] == reference[200]
    assert session[3] == reference[3]
    # Opening fails the same way.
    if kind == "url":
        source = url
    else:
        import fsspec
        source = fsspec.open(url, "rb").open()
    server.misbehave(fault, count=1)
    with pytest.raises(OSError, match="^Cannot read " + url.replace(".", r"\.")):
        morvane.H264DecoderSession(source, index=reference.index)
    assert all(int(r[1].removeprefix("bytes=").split("-")[0]) < path.stat().st_size
               for r in server.requests if r[1]), "nothing is asked past the end"


@pytest.mark.parametrize("change", ["size", "ends"])
def test_an_object_that_changed_since_its_index_is_refused(clip, server, tmp_path, change):
    original = clip("closed_gop.mp4")
    path = tmp_path / "clip.mp4"
    shutil.copy(original, path)
    index = morvane.H264DecoderSession(str(path)).index
    data = bytearray(path.read_bytes())
    if change == "size":
        data += b"\0" * 100
    else:
        data[-10:] = bytes(10)
    path.write_bytes(bytes(data))
    url = server.serve(path)
    reason = "size " if change == "size" else "the last 64 KiB differ"
    with pytest.raises(ValueError, match="^Index does not match the source: " + reason + ".*, in " + re.escape(url) + "$"):
        morvane.H264DecoderSession(url, index=index)


def test_an_s3_object_reads_as_its_file(clip, tmp_path):
    # moto's S3 server on 127.0.0.1, read through s3fs: opening without and with the index,
    # a batch on several decoders, each over a file of its own from the same filesystem.
    server_module = pytest.importorskip("moto.server")
    s3fs = pytest.importorskip("s3fs")
    from http_server import free_port

    port = free_port()
    moto = server_module.ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    moto.start()
    try:
        options = {"key": "testing", "secret": "testing",
                   "client_kwargs": {"endpoint_url": f"http://127.0.0.1:{port}", "region_name": "eu-west-1"}}
        fs = s3fs.S3FileSystem(**options)
        fs.mkdir("clips")
        path = clip("groups_1080.mp4")
        fs.put_file(str(path), "clips/groups.mp4")
        reference = morvane.H264DecoderSession(str(path), threads=1)
        wanted = [7, 49, 50, 120, 149]
        expected = reference.get_frames(wanted)
        scanned = morvane.H264DecoderSession("s3://clips/groups.mp4", storage_options=options)
        assert scanned.index == reference.index
        assert [scanned[i] for i in wanted] == expected
        with morvane.H264DecoderSession("s3://clips/groups.mp4", storage_options=options, index=reference.index,
                                        workers=3) as indexed:
            assert indexed.get_frames(wanted) == expected
    finally:
        moto.stop()
