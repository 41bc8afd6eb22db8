"""A session's lifetime in a pipeline: closing it, with-blocks, its keyword arguments
(decoder threads, cache size), the memory it hands back, and pickling."""

import json
import multiprocessing
import os
import pickle
import threading
import time

import numpy as np
import pytest

import morvane
from process_state import descriptors_on, run_python, thread_count

PROPERTIES = ["width", "height", "mb_cols", "mb_rows", "num_frames", "fps", "fps_num", "fps_den",
              "pix_fmt", "bytes_per_sample"]


def properties(session):
    return {name: getattr(session, name) for name in PROPERTIES}


CALLS = {
    "get_qpmap": lambda s: s.get_qpmap(0),
    "get_chroma_qp_offset": lambda s: s.get_chroma_qp_offset(0),
    "get_plane_data": lambda s: s.get_plane_data(0, 0),
    "copy_plane_to_ptr": lambda s: s.copy_plane_to_ptr(0, 0, np.zeros(1 << 20, np.uint8).ctypes.data, 4096),
    "out-of-range index": lambda s: s.get_qpmap(10**6),
    "with": lambda s: s.__enter__(),
}


# --- Closing ------------------------------------------------------------------------------

@pytest.fixture
def path(clip):
    return str(clip("closed_gop.mp4"))


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_every_method_of_a_closed_session_raises(path, call):
    session = morvane.H264DecoderSession(path)
    session.get_qpmap(5)  # a cached frame does not outlive closing either
    before = properties(session)
    session.close()
    with pytest.raises(ValueError, match="^Session is closed$"):
        call(session)
    assert session.closed
    assert properties(session) == before


def test_close_releases_the_file_at_once_and_twice_does_nothing(path):
    session = morvane.H264DecoderSession(path)
    session.get_qpmap(3)
    assert not session.closed and descriptors_on(path) != []
    session.close()
    assert session.closed and descriptors_on(path) == []
    session.close()
    assert session.closed


def test_with_block_closes_on_exit_and_on_an_exception(path):
    with morvane.H264DecoderSession(path) as session:
        assert session.get_qpmap(0).shape == (15, 20)
    assert session.closed and descriptors_on(path) == []
    with pytest.raises(KeyError):
        with morvane.H264DecoderSession(path) as other:
            raise KeyError("out of the block")
    assert other.closed


def test_close_while_another_thread_decodes(clip):
    # close() waits for the call under way; calls after it raise, none crashes.
    session = morvane.H264DecoderSession(str(clip("open_gop.mp4")))
    outcomes = []
    started = threading.Event()

    def read():
        # Reads on, seeking back 7 frames each time, until close() has come and three calls
        # after it have raised: a fixed number of reads could all be done before close() on
        # a loaded machine.
        i = session.num_frames - 1
        deadline = time.monotonic() + 120
        while outcomes.count("closed") < 3 and time.monotonic() < deadline:
            started.set()
            try:
                session.get_plane_data(i, 0)
                outcomes.append("frame")
            except ValueError:
                outcomes.append("closed")
            i = (i - 7) % session.num_frames

    worker = threading.Thread(target=read)
    given = session._counters["packets_sent"]
    worker.start()
    started.wait()
    # Closes once the reader's calls are decoding, whatever the machine's speed.
    while session._counters["packets_sent"] == given:
        time.sleep(0.001)
    session.close()
    worker.join()
    assert outcomes[-1] == "closed" and set(outcomes) <= {"frame", "closed"}
    assert outcomes == sorted(outcomes, key=lambda o: o == "closed")


# --- Threads and the cache --------------------------------------------------------------

@pytest.mark.parametrize("threads", [1, 3])
def test_threads_sets_the_decoders_thread_count(clip, threads):
    before = thread_count()
    session = morvane.H264DecoderSession(str(clip("hd720.mp4")), threads=threads)
    session.get_qpmap(0)
    added = thread_count() - before
    # One thread decodes on the caller's; frame or slice threads start that many workers
    # (slice threading keeps one of its jobs on the caller's thread).
    assert added == 0 if threads == 1 else threads - 1 <= added <= threads
    session.close()
    assert thread_count() == before


def test_default_threads_let_ffmpeg_choose(clip):
    before = thread_count()
    session = morvane.H264DecoderSession(str(clip("hd720.mp4")))
    session.get_qpmap(0)
    if morvane.build_info()["frame_threads"]:
        # FFmpeg's choice follows the CPUs the process may run on (av_cpu_count reads the
        # affinity mask): one CPU, one thread, and no thread of its own.
        if len(os.sched_getaffinity(0)) > 1:
            assert thread_count() > before
        else:
            assert thread_count() == before
    else:
        # A stock FFmpeg's slice threads skip error concealment: one thread by default.
        assert thread_count() == before
    session.close()


@pytest.mark.parametrize("cache_frames", [1, 3, 64])
@pytest.mark.parametrize("threads", [1, 0])
def test_small_caches_and_few_threads_give_the_same_frames(clip, threads, cache_frames):
    path = str(clip("open_gop.mp4"))
    reference = morvane.H264DecoderSession(path)
    session = morvane.H264DecoderSession(path, threads=threads, cache_frames=cache_frames)
    order = list(range(0, reference.num_frames, 3)) + list(range(reference.num_frames - 1, 0, -5))
    for i in order:
        assert np.array_equal(session.get_plane_data(i, 0), reference.get_plane_data(i, 0)), i
        assert np.array_equal(session.get_qpmap(i), reference.get_qpmap(i)), i


RESIDENT = r"""
import gc, json, sys
import morvane

def rss_mb():
    return int(open("/proc/self/statm").read().split()[1]) * 4096 / 2**20

path, count, frames, close, cache = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "close", int(sys.argv[5])
threads = int(sys.argv[6]) if len(sys.argv) > 6 else 0
import numpy  # loaded before the baseline: the module loads it at its first array
base = rss_mb()
kwargs = {} if cache == 64 else {"cache_frames": cache}
if threads:
    kwargs["threads"] = threads
sessions = [morvane.H264DecoderSession(path, **kwargs) for _ in range(count)]
for s in sessions:
    for i in range(frames):
        s.get_qpmap(i)
peak = rss_mb()
if close:
    for s in sessions:
        s.close()
del sessions, s
gc.collect()
print(json.dumps([base, peak, rss_mb()]))
"""


def resident(*args):
    done = run_python(RESIDENT, *args)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# AddressSanitizer's allocator keeps freed memory in quarantine, and resident sizes say
# nothing under it.
not_under_asan = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                    reason="AddressSanitizer's quarantine keeps freed memory resident")


@not_under_asan
@pytest.mark.parametrize("how", ["close", "del"])
def test_memory_of_closed_or_dropped_sessions_returns_to_the_system(clip, how):
    # 20 sessions caching 30 pictures of 640 x 360 each: 207 MB of planes alone; 3 decoder
    # threads each, on every machine (the default follows the cores).
    base, peak, after = resident(clip("sd360.mp4"), 20, 30, how, 64, 3)
    assert peak - base > 200, "the sessions should have taken a few hundred MB"
    assert after - base < 0.25 * (peak - base), (base, peak, after)


@not_under_asan
def test_cache_frames_bounds_the_memory_of_a_session(clip):
    # All 20 frames of a 1080p clip, about 3.1 MB each: a cache of 64 keeps them, a cache of
    # 1 keeps one. The cached pictures are the decoder's own, so with one decoder thread,
    # which holds few pictures of its own, the pool grows by what the cache keeps.
    path = clip("hd1080.mp4")
    _, big, _ = resident(path, 1, 20, "close", 64, 1)
    _, small, _ = resident(path, 1, 20, "close", 1, 1)
    assert big - small > 10 * 3.1, (big, small)


DROPPED = r"""
import gc, json, sys
import numpy
import morvane

def rss_mb():
    return int(open("/proc/self/statm").read().split()[1]) * 4096 / 2**20

path, cache, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = morvane.H264DecoderSession(path, cache_frames=cache, threads=threads)
for f in s:  # each frame dropped as the next comes: the session's steady size
    f.planes
steady = rss_mb()
frames = s[:]
held = rss_mb()
del frames, f
gc.collect()
print(json.dumps([steady, held, rss_mb()]))
"""


@not_under_asan
@pytest.mark.parametrize("cache, threads", [(1, 1), (4, 2)])
def test_memory_of_dropped_frames_goes_back_while_the_session_stays_open(clip, cache, threads):
    # 50 pictures of 640 x 360, 17 MB, held at once and dropped: the pool keeps what the
    # cache and the decoder need, and returns the rest to the system.
    done = run_python(DROPPED, clip("sd360.mp4"), cache, threads)
    assert done.returncode == 0, done.stderr
    steady, held, after = json.loads(done.stdout)
    assert held - steady > 12, "holding every frame should have taken their pictures' memory"
    assert after < 1.1 * steady, (steady, held, after)


HELD = r"""
import json, resource, sys
import morvane

path = sys.argv[1]
s = morvane.H264DecoderSession(path, cache_frames=4, threads=1)
s[0]
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
held = s.get_frames(list(range(14, 150, 15)))  # 10 Frames held, 150 pictures decoded
print(json.dumps([resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before, s.width, s.height]))
"""


@not_under_asan
def test_frames_held_by_the_caller_leave_the_decoder_buffers_to_reuse(clip):
    # A batch holds its Frames while the pictures decoded on the way pass through a cache of
    # 4: every buffer of the pool is then handed out at once. The ones evicted must be taken
    # again for the next pictures, not unmapped and mapped anew: a fresh 1080p picture costs
    # some 760 page faults where its pages are first written. Here the faults come to 14
    # pictures' worth, the held Frames' and the decoder's; when every evicted picture was
    # unmapped they came to 70.
    done = run_python(HELD, clip("groups_1080.mp4"))
    assert done.returncode == 0, done.stderr
    faults, width, height = json.loads(done.stdout)
    picture_pages = width * height * 3 // 2 // 4096
    assert faults < 40 * picture_pages, (faults, picture_pages)


# --- Pickling -----------------------------------------------------------------------------

def test_a_session_pickles_as_its_path_and_keyword_arguments(clip):
    path = clip("open_gop.mp4")
    session = morvane.H264DecoderSession(path, threads=2, cache_frames=5)
    for i in range(0, 40, 4):
        session.get_qpmap(i)
    data = pickle.dumps(session)
    assert len(data) < 500 + len(session.index), "the cache does not travel"
    again = pickle.loads(data)
    assert not again.closed and properties(again) == properties(session)
    state = again.__getstate__()
    assert state[:5] == ("path", bytes(path), {"threads": 2, "cache_frames": 5}, session.index, None)
    # The file's fingerprint, which the unpickled copy's opening checked.
    stat = os.stat(path)
    assert state[5] == session.__getstate__()[5] and state[5][:2] == (stat.st_size, stat.st_mtime_ns)
    for i in (7, 0, 139):
        assert np.array_equal(again.get_plane_data(i, 0), session.get_plane_data(i, 0))
        assert np.array_equal(again.get_qpmap(i), session.get_qpmap(i))


def test_a_closed_session_pickles_as_closed(clip, tmp_path):
    # It never opens its file again: unpickled where the file is gone, it reads the same.
    copy = tmp_path / "gone.mp4"
    copy.write_bytes(clip("closed_gop.mp4").read_bytes())
    session = morvane.H264DecoderSession(copy, cache_frames=9)
    session.close()
    copy.unlink()
    again = pickle.loads(pickle.dumps(session))
    assert again.closed and properties(again) == properties(session)
    with pytest.raises(ValueError, match="^Session is closed$"):
        again.get_qpmap(0)


def qp_sum(session, frames):
    return [int(session.get_qpmap(i).astype(int).sum()) for i in frames]


def test_sessions_travel_to_spawned_workers(clip):
    session = morvane.H264DecoderSession(clip("open_gop.mp4"))
    frames = [[140, 3], [77], [0, 149, 50]]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        got = pool.starmap(qp_sum, [(session, f) for f in frames], chunksize=1)
    assert got == [qp_sum(session, f) for f in frames]


def test_a_state_pickled_without_a_fingerprint_opens_the_file_as_it_is(clip):
    path = clip("closed_gop.mp4")
    session = morvane.H264DecoderSession.__new__(morvane.H264DecoderSession)
    session.__setstate__((bytes(path), {"threads": 1, "cache_frames": 3}, None))
    assert session.num_frames == morvane.H264DecoderSession(path).num_frames


@pytest.mark.parametrize("state", [(), ("x.mp4", {}), (b"x.mp4", {"threads": 0}, None),
                                   (b"x.mp4", {"threads": 0, "cache_frames": 4}, None, (1, 2))],
                         ids=["empty", "two-items", "missing-keyword", "short-fingerprint"])
def test_an_invalid_state_is_refused(state):
    session = morvane.H264DecoderSession.__new__(morvane.H264DecoderSession)
    with pytest.raises((ValueError, KeyError, TypeError)):
        session.__setstate__(state)
