"""The process's spare picture buffers: a session's pictures go there when it closes, the
next session of the same picture size takes them instead of mapping fresh ones, and none of
that may change a frame, end a picture the caller holds, or reach across a fork. Each case
runs in its own interpreter, so that no other test's sessions left spares behind."""

import json

from process_state import run_python

PRELUDE = r"""
import gc, json, os, sys
import numpy as np
import morvane
# Longer than any run: a spare never goes for idleness while a case counts.
morvane._picture_memory(idle_seconds=3600)

def planes(f):
    return [np.array(p) for p in f.planes]

def read(path, n=None, **kwargs):
    with morvane.H264DecoderSession(path, **kwargs) as s:
        n = s.num_frames if n is None else n
        return [planes(s[i]) for i in range(n)]

def same(a, b):
    return len(a) == len(b) and all(all(np.array_equal(x, y) for x, y in zip(p, q)) for p, q in zip(a, b))

def counts():
    return morvane._picture_memory()
"""

REUSE = PRELUDE + r"""
path, other = sys.argv[1], sys.argv[2]
# One decoder thread: how many pictures are in flight at once, and so how many buffers a
# session needs, does not follow the scheduling then.
first = read(path, 20, threads=1)
after_first = counts()
second = read(path, 20, threads=1)
after_second = counts()
read(other, 5, threads=1)  # another picture size maps its own
print(json.dumps([after_first, after_second, counts(), same(first, second)]))
"""


def test_a_second_session_of_the_same_size_takes_the_first_ones_buffers(clip):
    done = run_python(REUSE, clip("hd1080.mp4"), clip("sd360.mp4"))
    assert done.returncode == 0, done.stderr
    first, second, other, same = json.loads(done.stdout)
    assert first["mapped"] > 20 and first["reused"] == 0, first
    assert first["spare"] >= first["mapped"] - 3, "a closed session's buffers should be kept as spares"
    # Not one fresh mapping for the second session: its pictures land on the first one's pages.
    assert second["mapped"] == first["mapped"], (first, second)
    assert second["reused"] >= 20, second
    assert other["mapped"] > second["mapped"], (second, other)
    assert same


HELD = PRELUDE + r"""
path = sys.argv[1]
s = morvane.H264DecoderSession(path)
held = [s[i] for i in (0, 7, 19)]
copies = [planes(f) for f in held]
s.close()
spare_while_held = counts()["spare"]
# Another session takes every spare there is and paints them with its own pictures.
later = read(path)
valid = all(same([planes(f)], [c]) for f, c in zip(held, copies))
before = counts()["spare"]
del held
gc.collect()
print(json.dumps([valid, spare_while_held, before, counts()["spare"]]))
"""


def test_pictures_held_past_close_stay_valid_while_other_sessions_reuse_the_spares(clip):
    done = run_python(HELD, clip("hd1080.mp4"))
    assert done.returncode == 0, done.stderr
    valid, spare_while_held, before, after = json.loads(done.stdout)
    assert valid
    # The held pictures' 3 planes each come to the spares only once they are dropped.
    assert after == before + 9, (spare_while_held, before, after)


ZEROED = PRELUDE + r"""
normal, cut = sys.argv[1], sys.argv[2]
if sys.argv[3] == "after":
    read(normal)  # spares of the same size, painted with another stream's pictures
    assert counts()["spare"] > 0
reused = counts()["reused"]
import hashlib
frames = read(cut)
digest = hashlib.sha256(b"".join(p.tobytes() for f in frames for p in f)).hexdigest()
print(json.dumps([digest, counts()["reused"] - reused]))
"""


def test_a_stream_starting_without_an_access_point_never_takes_spare_buffers(clip, tmp_path):
    # Its first pictures' references are the decoder's gap frames, which read the zeroed pages
    # of fresh buffers: on another stream's spares they would show that stream's pixels.
    runs = {}
    for when in ("fresh", "after"):
        done = run_python(ZEROED, clip("intra_at_20.h264"), clip("starts_at_intra.h264"), when)
        assert done.returncode == 0, done.stderr
        runs[when], reused = json.loads(done.stdout)
        assert reused == 0
    assert runs["fresh"] == runs["after"]


FORK = PRELUDE + r"""
import warnings
warnings.simplefilter("ignore", DeprecationWarning)
path = sys.argv[1]
reference = read(path, 12)
# Inherited open (tests/test_fork.py forks with the decoder's threads running); one thread,
# so that no picture in flight takes a spare while the parent's are counted.
busy = morvane.H264DecoderSession(path, threads=1)
busy[3]
inherited = counts()["spare"]
pid = os.fork()
if pid == 0:
    steps = [counts()["spare"] == 0]  # the parent's spares are not the child's
    steps.append(same(read(path, 12), reference))
    steps.append(counts()["spare"] > 0)  # its own session's, kept for its next one
    steps.append(same([planes(busy[i]) for i in range(12)], reference))
    steps.append(same(read(path, 12), reference))
    sys.stderr.write(f"child: {steps} {counts()}\n")
    os._exit(0 if all(steps) else 1)
_, status = os.waitpid(pid, 0)
left = counts()["spare"]
reused = counts()["reused"]
ok = same(read(path, 12), reference)
print(json.dumps([os.waitstatus_to_exitcode(status), inherited, left, ok, counts()["reused"] - reused]))
"""


def test_a_forked_child_leaves_the_parents_spares_and_keeps_its_own(clip):
    done = run_python(FORK, clip("hd1080.mp4"), timeout=120)
    assert done.returncode == 0, done.stderr
    child, inherited, left, ok, reused = json.loads(done.stdout)
    assert inherited > 0, "the fork should have come with spares in the parent"
    assert child == 0, done.stderr
    assert left == inherited, "the child should have left the parent's spares alone"
    assert ok
    assert reused > 0


IDLE = PRELUDE + r"""
import time
path, other = sys.argv[1], sys.argv[2]
morvane._picture_memory(idle_seconds=0.05)
read(path, 5)
kept = counts()["spare"]
time.sleep(0.2)  # longer than the idle time, whatever the load
with morvane.H264DecoderSession(other) as s:
    s[0]  # its decoder opens: the spares nobody took go
    left = counts()["spare"]
print(json.dumps([kept, left]))
"""


def test_spares_nobody_takes_within_the_idle_time_go_back_at_the_next_opening(clip):
    done = run_python(IDLE, clip("hd1080.mp4"), clip("sd360.mp4"))
    assert done.returncode == 0, done.stderr
    kept, left = json.loads(done.stdout)
    assert kept > 0
    assert left == 0
