"""Sessions in forked children: os.fork and fork-started process pools, which inherit the
session but not its decoder's threads. Each case runs in its own interpreter under a
timeout, since the fault is a hang."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import morvane
from process_state import run_python, stress_scale, under_asan

STORM = Path(__file__).with_name("fork_storm.py")

PRELUDE = r"""
import os, random, sys, threading, time, warnings
import morvane
import fork_storm
# Python warns that forking a process with threads (the decoder's) may deadlock the
# child: the fault under test.
warnings.simplefilter("ignore", DeprecationWarning)
path = sys.argv[1]
# An HEVC clip through the codec-neutral class.
Session = morvane.DecoderSession if "hevc" in os.path.basename(path) else morvane.H264DecoderSession
session = Session(path)
reference = [session.get_qpmap(i).tobytes() + session[i].planes[0].tobytes() for i in range(session.num_frames)]
session = Session(path)
session.get_qpmap(0)  # the decoder's threads are running from here on

def read_random(s, seed, count=12):
    frames = random.Random(seed).sample(range(s.num_frames), count)
    return all(s.get_qpmap(i).tobytes() + s[i].planes[0].tobytes() == reference[i] for i in frames)

def wait(pid):
    return fork_storm.wait(pid, 60)  # None: it hung
"""

CASES = {
    # The child reads frames, then drops the session, which must not wait for the
    # inherited decoder either; the parent reads on afterwards.
    "os.fork": r"""
pid = os.fork()
if pid == 0:
    ok = read_random(session, 1)
    del session
    os._exit(0 if ok else 1)
print(wait(pid), read_random(session, 2))
""",
    # The child exits through the interpreter's own shutdown with the session still open.
    "os.fork-interpreter-exit": r"""
pid = os.fork()
if pid == 0:
    sys.exit(0 if read_random(session, 3) else 1)
print(wait(pid), read_random(session, 4))
""",
    "multiprocessing-fork-pool": r"""
import multiprocessing
def work(seed):
    return read_random(session, seed, 4)
with multiprocessing.get_context("fork").Pool(4) as pool:
    results = pool.map_async(work, range(16), chunksize=1).get(timeout=60)
print(0, all(results) and read_random(session, 5))
""",
    # A fork while another thread is inside the session: the child's copy of its lock is
    # held by a thread the child does not have.
    "fork-during-a-call": r"""
stop = threading.Event()
calls = []
def spin():
    rng = random.Random(9)
    while not stop.is_set():
        session.get_qpmap(rng.randrange(session.num_frames))
        calls.append(1)
spinner = threading.Thread(target=spin)
spinner.start()
# Forks once the spinner is calling on, whatever the machine's speed: a fixed sleep could
# fork before its first call on a loaded machine.
while len(calls) < 3:
    time.sleep(0.001)
pid = os.fork()
if pid == 0:
    os._exit(0 if read_random(session, 6) else 1)
stop.set()
spinner.join()
print(wait(pid), read_random(session, 7))
""",
    # A child that cannot open the file again gets an error, and can still close.
    "fork-after-the-file-went": r"""
os.rename(path, path + ".moved")
pid = os.fork()
if pid == 0:
    try:
        session.get_qpmap(session.num_frames - 1)
        os._exit(3)
    except RuntimeError as e:
        ok = str(e).startswith("Cannot open input video: " + path)
    session.close()
    os._exit(0 if ok and session.closed else 1)
status = wait(pid)
os.rename(path + ".moved", path)
print(status, read_random(session, 8))
""",
}


# AddressSanitizer's allocator locks have no fork handlers in this toolchain: a child forked
# while a frame thread allocates can hang inside the sanitizer itself (gdb shows
# SizeClassAllocator64::GetFromAllocator), whatever the module does. The plain runs fork.
not_under_asan = pytest.mark.skipif(under_asan(), reason="AddressSanitizer's allocator is not fork-safe here")


@not_under_asan
@pytest.mark.parametrize("name", ["hd1080.mp4", pytest.param("hevc_aq.mp4", marks=pytest.mark.skipif(
    not morvane.build_info()["hevc_qp"], reason="HEVC QP maps need the project's FFmpeg"))])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_forked_children_read_exact_frames_and_never_hang(clip, tmp_path, case, name):
    # hd1080 decodes with many frame threads; a copy, since one case moves the file.
    path = tmp_path / ("clip-hevc.mp4" if name.startswith("hevc") else "clip.mp4")
    path.write_bytes(clip(name).read_bytes())
    done = run_python(PRELUDE + case, path, timeout=150)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "True"], done.stdout + done.stderr


@not_under_asan
def test_forks_at_any_moment_of_a_session_never_hang_a_child(clip):
    # fork_storm.py forks 0 to 20 ms after calls, from fresh sessions whose frame threads
    # are still growing the picture pool; the children drop the Frames they inherited,
    # close, or read, each under a timeout. While a child could release inherited buffers
    # into a pool whose lock a frame thread held at the fork, about 1 child in 200 hung there.
    rounds = 40 * stress_scale()
    done = subprocess.run([sys.executable, str(STORM), str(clip("hd1080.mp4")), str(rounds)], capture_output=True,
                          text=True, timeout=60 + 5 * rounds, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert (result["rounds"], result["hung"], result["failed"]) == (rounds, 0, 0), (result, done.stderr[-3000:])
