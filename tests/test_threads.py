"""Threads: FFmpeg's frame threads inside one decoder, and Python threads on sessions."""

import concurrent.futures
import random
import re
import subprocess
import threading

import numpy as np
import pytest

import morvane
from process_state import run_python, stress_scale
from reference import plane_shapes, sequential_pictures

QP_LINE = re.compile(r"^\[h264 @ 0x[0-9a-f]+\] (?:New frame, type: (\w)|([ \d]+))$")


def cli_qp_maps(path):
    """Every displayed frame's QP map as FFmpeg's CLI prints it (-debug qp, two columns
    per macroblock) when it decodes on a single thread."""
    log = subprocess.run(["ffmpeg", "-nostdin", "-v", "debug", "-threads", "1", "-debug", "qp", "-i", str(path),
                          "-f", "null", "-"], check=True, capture_output=True, text=True).stderr
    frames = []
    for line in log.splitlines():
        if m := QP_LINE.match(line):
            if m[1]:
                frames.append([])
            elif frames:
                frames[-1].append([int(m[2][k:k + 2]) for k in range(0, len(m[2]), 2)])
    return [np.array(rows, np.int8) for rows in frames]


@pytest.mark.parametrize("name", ["closed_gop.mp4", "yuv420p10.mp4", "hd1080.mp4", "qp30.mp4"])
def test_qp_maps_equal_the_single_threaded_cli_decode(clip, name):
    # The session decodes with FFmpeg's frame threads where its FFmpeg exports QPs safely
    # under them, else with slice threads; either way every map must be complete. A race
    # shows in some runs only, so decode each file several times.
    # Besides FFmpeg's choice of threads, 4 and 16 whatever the machine's cores: each
    # picture's QP record is a pooled one, put on the picture in the setup step, filled by
    # the thread that decodes the picture and shared with the frame another thread outputs.
    path = clip(name)
    expected = cli_qp_maps(path)
    for threads, runs in ((0, 3), (4, 2), (16, 2)):
        for run in range(runs):
            session = morvane.H264DecoderSession(str(path), threads=threads)
            assert len(expected) == session.num_frames
            assert expected[0].shape == (session.mb_rows, session.mb_cols)
            wrong = [i for i in range(session.num_frames) if not np.array_equal(session.get_qpmap(i), expected[i])]
            assert wrong == [], f"threads={threads}, run {run}: frames whose QP map differs"


# Field pictures (each field a packet of its own, so the two fields of a frame are decoded
# by two frame threads, and a picture can be left with one field) and MBAFF frames.
INTERLACED = ["jvt_frext/freh4.264", "jvt_frext/HCAFF1_HHI.264", "jvt_frext/HPCVFL_BRCM_A.264",
              "jvt_frext/HCAMFF1_HHI.264", "cros_codecs/test-25fps-interlaced.h264"]


@pytest.mark.parametrize("name", INTERLACED)
def test_qp_maps_of_interlaced_streams_under_frame_threads(outside, name):
    # The QP records are pooled and not cleared when reused, so a picture whose deltas some
    # path left unwritten would show what the record's previous picture had: which one that
    # was depends on the thread count and on the seeks before, so each order runs at 4 and
    # 16 threads, twice, with a cache too small to keep what a seek leaves behind. The two
    # fields of a frame may also decode at once on two threads, and a field that wrote the
    # other's rows could overwrite them with what they held before that field decoded.
    path = outside(name)
    pictures = sequential_pictures(path)
    n = min(len(pictures), 100)
    rng = random.Random(name)
    orders = {"sequential": list(range(n)),
              "strided": [i for start in range(3) for i in range(start, n, 23)],
              "random": rng.sample(range(n), min(n, 24))}
    for threads in (4, 16):
        for run in range(2):
            for order, indices in orders.items():
                session = morvane.H264DecoderSession(str(path), threads=threads, cache_frames=4)
                grid = (session.mb_rows, session.mb_cols)
                wrong = [i for i in indices if not np.array_equal(session.get_qpmap(i), pictures[i].qp_map(*grid))
                         or session.get_chroma_qp_offset(i) != pictures[i].chroma_qp_offset]
                assert wrong == [], f"threads={threads}, run {run}, {order}: frames whose QP map differs"


METHODS = ["get_qpmap", "get_chroma_qp_offset", "get_plane_data", "copy_plane_to_ptr"]


def answer(session, method, frame_idx, plane):
    """What a request returns, as comparable bytes; plane rows without their padding."""
    if method == "get_qpmap":
        return session.get_qpmap(frame_idx).tobytes()
    if method == "get_chroma_qp_offset":
        return session.get_chroma_qp_offset(frame_idx)
    rows, cols = plane_shapes(session.pix_fmt, session.width, session.height)[plane]
    if method == "get_plane_data":
        return session.get_plane_data(frame_idx, plane)[:, :cols].tobytes()
    dst = np.zeros((rows, cols * session.bytes_per_sample), np.uint8)
    session.copy_plane_to_ptr(frame_idx, plane, dst.ctypes.data, dst.strides[0])
    return dst.tobytes()


def run_threads(count, target):
    """Runs target(k) on `count` threads started together; re-raises the first failure."""
    barrier = threading.Barrier(count)
    errors = []

    def body(k):
        try:
            barrier.wait()
            target(k)
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            errors.append(e)

    threads = [threading.Thread(target=body, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def test_threads_sharing_one_session_get_what_one_thread_gets(clip):
    path = str(clip("open_gop.mp4"))
    rng = random.Random(5)
    single = morvane.H264DecoderSession(path)
    requests = [(rng.choice(METHODS), rng.randrange(single.num_frames), rng.randrange(3)) for _ in range(320)]
    expected = [answer(single, *r) for r in requests]

    shared = morvane.H264DecoderSession(path)
    got = [None] * len(requests)

    def work(k):
        for n in range(k, len(requests), 8):
            got[n] = answer(shared, *requests[n])

    run_threads(8, work)
    assert [n for n in range(len(requests)) if got[n] != expected[n]] == []


def test_sessions_in_parallel_threads(clip):
    names = ["closed_gop.mp4", "closed_gop.mkv", "open_gop.mp4", "open_gop.mov", "yuv420p10.mp4",
             "yuv422p.mp4", "qp30.mp4", "gray_odd.mp4"]
    paths = [str(clip(name)) for name in names]
    plans, expected = [], []
    for k, path in enumerate(paths):
        session = morvane.H264DecoderSession(path)
        frames = random.Random(k).sample(range(session.num_frames), 40)
        plans.append(frames)
        expected.append([[answer(session, m, i, p) for m in METHODS for p in range(3)] for i in frames])
    got = [None] * len(paths)

    def work(k):
        session = morvane.H264DecoderSession(paths[k])
        got[k] = [[answer(session, m, i, p) for m in METHODS for p in range(3)] for i in plans[k]]

    run_threads(len(paths), work)
    for name, frames, g, e in zip(names, plans, got, expected):
        assert [i for i, a, b in zip(frames, g, e) if a != b] == [], name


EXIT_WHILE_DECODING = r"""
import random, sys, threading, time
import morvane

decoding = threading.Semaphore(0)

def seek_forever(path, seed):
    s = morvane.H264DecoderSession(path)
    rng = random.Random(seed)
    s.get_qpmap(rng.randrange(s.num_frames))
    decoding.release()
    while True:
        s.get_qpmap(rng.randrange(s.num_frames))

for k in range(4):
    threading.Thread(target=seek_forever, args=(sys.argv[1], k), daemon=True).start()
# Every thread has decoded, and seeks on, when the interpreter exits: on a loaded machine a
# fixed sleep could end before some had begun.
for k in range(4):
    decoding.acquire()
time.sleep(0.05)
print("exiting")
"""


def test_the_process_exits_cleanly_while_daemon_threads_decode(clip):
    # Daemon threads are inside calls, and FFmpeg's threads logging, while the interpreter
    # shuts down: a daemon thread that takes the GIL back then is ended by pthread_exit,
    # and the C++ runtime destroys its statics while the decoders still run. Four at once,
    # since load makes the races likelier: before the module looked NumPy's API up at
    # import, the first array a daemon thread made crashed about half of such exits.
    path = clip("open_gop.mp4")
    runs = 8 * stress_scale()
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        done = list(pool.map(lambda _: run_python(EXIT_WHILE_DECODING, path, timeout=120), range(runs)))
    failed = [(d.returncode, d.stdout, d.stderr[-2000:]) for d in done if (d.returncode, d.stdout) != (0, "exiting\n")]
    assert failed == [], f"{len(failed)} of {runs} exits failed"
