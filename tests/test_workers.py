"""Batches decoded on several decoders at once (workers): the frames are the ones the same
requests give one by one, the extra decoders are opened on first need, reused and closed
with the session, and Ctrl-C, a fork and close() during a parallel batch are as safe as
during any call. The exactness table runs batches at 1, 2 and 4 workers over every clip
(tests/test_exactness.py)."""

import json
import os
import pickle
import threading
import time

import numpy as np
import pytest

import morvane
from process_state import descriptors_on, run_python, stress_scale, under_asan

# Clips with several groups: closed and open GOPs, a raw stream, 10 bits, a damaged picture
# that the safety net decides on, and a size change.
CLIPS = ["closed_gop.mp4", "open_gop.mp4", "open_gop.h264", "yuv420p10.mp4", "damaged_p.h264", "size_change.h264"]


def requests(n):
    """Frames of every group, some of them twice, one counted from the end, out of order."""
    return [n - 1, 0, 3, n // 2, 3, -2, n // 3, 1, n // 2 + 1, 2 * n // 3]


@pytest.mark.parametrize("cache_frames", [64, 2])
@pytest.mark.parametrize("workers", [1, 2, 4])
@pytest.mark.parametrize("name", CLIPS)
def test_a_parallel_batch_is_what_the_same_requests_give_one_by_one(clip, name, workers, cache_frames):
    path = str(clip(name))
    one_by_one = morvane.H264DecoderSession(path, threads=1)
    indices = requests(len(one_by_one))
    expected = [one_by_one[i] for i in indices]
    with morvane.H264DecoderSession(path, cache_frames=cache_frames) as s:
        s[indices[2]]  # one the cache holds when the batch starts
        assert s.get_frames(indices, workers=workers) == expected
        # Again, with what the first batch left in the cache, on the session's default.
        with morvane.H264DecoderSession(path, cache_frames=cache_frames, workers=workers) as again:
            assert again.get_frames(indices) == expected and again.get_frames(indices[::-1]) == expected[::-1]
        if name != "size_change.h264":
            b = s.get_batch(indices, workers=workers)
            for p, plane in enumerate(b.planes):
                assert np.array_equal(plane, np.stack([f.planes[p] for f in expected]))
            assert np.array_equal(b.qp, np.stack([f.qp for f in expected]))


def test_the_cache_receives_what_the_extra_decoders_decoded(clip, tmp_path):
    path = tmp_path / "clip.mp4"
    path.write_bytes(clip("closed_gop.mp4").read_bytes())  # groups of 25
    with morvane.H264DecoderSession(str(path), threads=1) as s:
        expected = s.get_frames([10, 35, 60, 85], workers=4)
        # From here on any decode seeks and finds the file changed: the frames each group
        # decoded on the way to its request come from the cache.
        stat = path.stat()
        os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))
        wanted = [8, 9, 10, 33, 34, 35, 58, 59, 60, 83, 84, 85]
        assert [f.index for f in s.get_frames(wanted)] == wanted
        assert s.get_frames([10, 35, 60, 85]) == expected
        with pytest.raises(RuntimeError, match="^File changed since it was opened"):
            s[99]  # decoded on from 85 if the session's own decoder stands there,
            s[11]  # and then from a seek back


def test_extra_decoders_are_opened_on_first_need_reused_and_closed_with_the_session(clip):
    path = clip("closed_gop.mp4")
    # One decoding thread: the plan weighs one-thread decoders alike, whatever the machine's
    # cores. Three groups of 21 frames to decode are worth a decoder each.
    s = morvane.H264DecoderSession(str(path), threads=1, workers=3)
    own = len(descriptors_on(path))
    s.get_frames([1, 2, 3])  # one group: the session's decoder alone
    assert len(descriptors_on(path)) == own
    s.get_frames([20, 45, 70])
    opened = len(descriptors_on(path))
    assert opened == 3 * own, "two extra decoders, each on the file as the session is"
    s.get_frames([5, 31, 56, 81], workers=2)
    s.get_frames([6, 32, 57, 82])
    assert len(descriptors_on(path)) == opened, "the extra decoders are reused"
    s.close()
    assert descriptors_on(path) == []


def test_a_source_read_through_python_decodes_on_one_decoder(clip):
    path = clip("open_gop.mp4")
    expected = morvane.H264DecoderSession(str(path), threads=1).get_frames(requests(150))
    with open(path, "rb") as f:
        with morvane.H264DecoderSession(f, workers=4) as s:
            # The file and the session's duplicate of its descriptor: no decoder beyond the
            # session's opens another.
            own = len(descriptors_on(path))
            assert s.get_frames(requests(150)) == expected
            assert len(descriptors_on(path)) == own
    # Bytes in memory are read from any thread.
    with morvane.H264DecoderSession(memoryview(path.read_bytes()), workers=4) as s:
        assert s.get_frames(requests(150)) == expected


def test_workers_below_one_are_refused_and_a_session_pickles_with_its_workers(clip):
    path = str(clip("small_gop.mp4"))
    with pytest.raises(ValueError, match="^workers must be at least 1: 0$"):
        morvane.H264DecoderSession(path, workers=0)
    s = morvane.H264DecoderSession(path, workers=3)
    for call in (lambda: s.get_frames([0], workers=0), lambda: s.get_batch([0], workers=-1)):
        with pytest.raises(ValueError, match="^workers must be at least 1: -?[01]$"):
            call()
    copy = pickle.loads(pickle.dumps(s))
    assert copy.__getstate__()[2]["workers"] == 3
    assert copy.get_frames([0, len(copy) - 1]) == s.get_frames([0, len(s) - 1])


def test_the_extra_decoders_lines_are_the_sessions(clip, caplog):
    # The damaged picture's complaints, logged by whichever decoder decodes its group.
    path = str(clip("damaged_p.h264"))
    with caplog.at_level("DEBUG", logger="morvane.ffmpeg"):
        with morvane.H264DecoderSession(path, threads=1) as s:
            s.get_frames([10, 35, 59, 85], workers=4)
    records = [r for r in caplog.records if "error while decoding MB" in r.getMessage()]
    assert records and all(r.video_path == path for r in records), [r.getMessage() for r in caplog.records]


def test_close_while_another_thread_runs_parallel_batches(clip):
    # close() waits for the batch under way, which ends with every decoder's frames or with
    # ValueError; no decoder is left open.
    path = clip("groups_1080.mp4")
    expected = [f.qp.tobytes() for f in morvane.H264DecoderSession(str(path), threads=1).get_frames([49, 99, 149])]
    s = morvane.H264DecoderSession(str(path), threads=1, cache_frames=2, workers=3)
    outcomes = []
    started = threading.Event()

    def read():
        deadline = time.monotonic() + 120
        k = 0
        while outcomes.count("closed") < 2 and time.monotonic() < deadline:
            started.set()
            try:
                frames = s.get_frames([49 - k % 3, 99 - k % 3, 149 - k % 3])
                outcomes.append("frames" if k % 3 or [f.qp.tobytes() for f in frames] == expected else "wrong")
            except ValueError:
                outcomes.append("closed")
            k += 1

    reader = threading.Thread(target=read)
    given = s._counters["packets_sent"]
    reader.start()
    started.wait()
    # Closes once batches are decoding, whatever the machine's speed.
    while s._counters["packets_sent"] < given + 40:
        time.sleep(0.001)
    s.close()
    reader.join()
    assert outcomes[-1] == "closed" and set(outcomes) <= {"frames", "closed"}, outcomes
    assert descriptors_on(path) == []


CLOSED_DURING_BATCHES = r"""
import json, sys, threading, time
import morvane
path, rounds = sys.argv[1], int(sys.argv[2])
reference = morvane.H264DecoderSession(path, threads=1)
wanted = [k + 3 for k in reference.key_frames]  # a frame of every group
expected = [reference.get_qpmap(i).tobytes() for i in wanted]
counts = {"batches": 0, "closed": 0, "met": 0, "wrong": 0}
for r in range(rounds):
    s = morvane.H264DecoderSession(path, threads=2, cache_frames=2, workers=4)
    closing, ready = threading.Event(), threading.Semaphore(0)
    batches_before_close = 1 + r % 3
    def read():
        # Batches of both kinds, each dropped as soon as it is checked: the last references
        # to the decoders' pictures go on this thread while close() releases on the other,
        # either once a batch of Frames is back (close() then finds them held), or while a
        # batch is under way (get_batch() drops its records as it returns).
        k = 0
        while True:
            open_before = not closing.is_set()
            try:
                if k % 2:
                    frames = s.get_frames(wanted, workers=4)
                    got = [f.qp.tobytes() for f in frames]
                    ready.release()
                    if k + 1 == batches_before_close:
                        while not s.closed:  # close() has begun, and is releasing
                            time.sleep(0)
                    del frames
                else:
                    ready.release()
                    got = [q.tobytes() for q in s.get_batch(wanted, workers=4).qp]
            except ValueError:
                counts["closed"] += 1
                counts["met"] += open_before  # close() came while this batch was under way
                return
            counts["batches"] += 1
            counts["wrong"] += got != expected
            k += 1
    reader = threading.Thread(target=read)
    reader.start()
    for _ in range(batches_before_close):  # a batch started, Frames back, a third batch started
        ready.acquire()
    closing.set()
    s.close()
    reader.join()
print(json.dumps(counts))
"""


def test_close_during_parallel_batches_never_frees_what_a_batch_returns(clip):
    # The last references to a closed session's pictures go on the caller's thread while
    # close() unmaps the pool's idle buffers on another: the pool must not read a shelf that
    # its last returning buffer deleted. A fault shows as a crash, or under AddressSanitizer
    # (scripts/sanitize.sh) as a report, of the child.
    rounds = 60 * stress_scale()
    done = run_python(CLOSED_DURING_BATCHES, clip("closed_gop.mp4"), rounds, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    counts = json.loads(done.stdout)
    assert counts["closed"] == rounds and counts["wrong"] == 0, counts
    if counts["met"] == 0:
        pytest.skip(f"close() never came while a batch was under way: {counts}")


INTERRUPTED = r"""
import json, signal, sys
import morvane
from process_state import interrupted_at

signal.signal(signal.SIGINT, signal.default_int_handler)
path = sys.argv[1]
wanted = [49, 99, 149]  # the last frame of each of three groups
session = morvane.H264DecoderSession(path, threads=1, workers=3)
session.get_frames([25, 75, 125])  # the extra decoders are open: 26 frames a group is worth one each
reference = morvane.H264DecoderSession(path, threads=1, workers=3)
before = reference._counters["packets_sent"]
expected = [f.qp.tobytes() for f in reference.get_frames(wanted)]
whole = reference._counters["packets_sent"] - before  # the session's own decoder's group
interrupted = interrupted_at(session, whole // 5, lambda: session.get_frames(wanted))
again = [f.qp.tobytes() for f in session.get_frames(wanted)] == expected
print(json.dumps({"whole": whole, "interrupted": interrupted, "again": again}))
"""


def test_ctrl_c_stops_a_parallel_batch_and_leaves_the_session_usable(clip):
    from test_interrupt import stopped_soon

    done = run_python(INTERRUPTED, clip("groups_1080.mp4"))
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["again"], result
    # The calling thread's decoder stops within a few packets of the signal; the extra
    # decoders stop at their next packet once its check has raised, and the call waits
    # for them.
    stopped_soon(result)


FORKED = r"""
import os, sys, threading, warnings
import morvane
import fork_storm
warnings.simplefilter("ignore", DeprecationWarning)
path = sys.argv[1]
wanted = [[49, 99, 149], [20, 70, 120], [1, 51, 101]]
reference = morvane.H264DecoderSession(path, threads=1)
expected = [[f.qp.tobytes() for f in reference.get_frames(w)] for w in wanted]
session = morvane.H264DecoderSession(path, threads=1, cache_frames=2, workers=3)
results, stop, started = [], threading.Event(), threading.Event()
def batches():
    k = 0
    while not stop.is_set():
        started.set()
        results.append([f.qp.tobytes() for f in session.get_frames(wanted[k % 3])] == expected[k % 3])
        k += 1
spinner = threading.Thread(target=batches)
spinner.start()
started.wait()
statuses = []
for packets in (10, 40, 90):
    # Forks at points of the batches' work, not of the clock: on a loaded machine a fixed
    # delay could fork before the first batch had begun.
    while session._counters["packets_sent"] < packets:
        threading.Event().wait(0.001)
    pid = os.fork()
    if pid == 0:
        # The child's session adopts what it inherited: a batch on fresh extra decoders,
        # and one on its own decoder.
        ok = [f.qp.tobytes() for f in session.get_frames(wanted[1])] == expected[1]
        ok = ok and [f.qp.tobytes() for f in session.get_frames(wanted[2], workers=1)] == expected[2]
        session.close()
        os._exit(0 if ok else 1)
    statuses.append(fork_storm.wait(pid, 60))
stop.set()
spinner.join()
print(statuses, all(results) and len(results) > 0)
"""


@pytest.mark.skipif(under_asan(), reason="AddressSanitizer's allocator is not fork-safe here")
def test_a_fork_during_a_parallel_batch_leaves_child_and_parent_reading_exact_frames(clip):
    done = run_python(FORKED, clip("groups_1080.mp4"), timeout=200)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("]")[0] + "]" == "[0, 0, 0]" and done.stdout.strip().endswith("True"), \
        done.stdout + done.stderr
