"""Ctrl-C during a long decode: the call raises KeyboardInterrupt within moments instead
of when it ends, and the session stays usable. In a fresh interpreter, so that a signal
that lands late cannot interrupt the test run itself."""

import fcntl
import json
import os
import signal
import struct
import subprocess
import sys
import termios
import time

import pytest

from process_state import kernel_wait, run_python

INTERRUPTED = r"""
import json, signal, sys
import morvane
from process_state import interrupted_at

# A test run started in the background by a shell without job control inherits SIGINT
# ignored, and Python then installs no handler of its own.
signal.signal(signal.SIGINT, signal.default_int_handler)
path, threads = sys.argv[1], int(sys.argv[2])
kwargs = {"threads": threads} if threads else {}
session = morvane.H264DecoderSession(path, **kwargs)
last = session.num_frames - 1
expected = session.get_qpmap(last).tobytes()
whole = session._counters["packets_sent"]  # the whole group, decoded from its key frame

session = morvane.H264DecoderSession(path, **kwargs)
interrupted = interrupted_at(session, whole // 5, lambda: session.get_qpmap(last))
again = session.get_qpmap(last).tobytes() == expected
near = session.get_qpmap(3).tobytes() == morvane.H264DecoderSession(path).get_qpmap(3).tobytes()
print(json.dumps({"whole": whole, "interrupted": interrupted, "again": again, "near": near}))
"""


def stopped_soon(result):
    """Judges a call interrupted a fifth of the way into its work by the packets it was given
    after the signal, never by the clock; skips when the call ended first (the premise)."""
    interrupted = result["interrupted"]
    if interrupted is None:
        pytest.skip(f"premise not met: the call ended before the signal went ({result})")
    assert interrupted["raised"], result
    # Checked every 20 ms between packets, the call stops within a few packets of the
    # signal, long before the rest of its work; a check only at the end gives them all.
    assert interrupted["ended"] - interrupted["sent"] < (result["whole"] - interrupted["sent"]) / 2, result


# Three threads on every machine: the default follows the cores.
@pytest.mark.parametrize("threads", [1, 3], ids=["one-thread", "frame-threads"])
def test_ctrl_c_stops_a_long_decode_and_leaves_the_session_usable(clip, threads):
    done = run_python(INTERRUPTED, clip("long_gop_1080.mp4"), threads)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["again"] and result["near"], result
    stopped_soon(result)


REENTERED = r"""
import json, signal, sys
import morvane
from process_state import interrupted_at

path, threads = sys.argv[1], int(sys.argv[2])
session = morvane.H264DecoderSession(path, threads=threads)
last = session.num_frames - 1
expected = session.get_qpmap(last).tobytes()
whole = session._counters["packets_sent"]
other = morvane.H264DecoderSession(path, threads=1)
result = {"signalled": True}

def during_a_call(handler):
    # The handler runs from the check between packets, once a fifth of the packets are in.
    s = morvane.H264DecoderSession(path, threads=threads)
    signal.signal(signal.SIGALRM, lambda signum, frame: handler(s))
    outcome = []
    def call():
        try:
            outcome.append(s.get_qpmap(last).tobytes() == expected)
        except (ValueError, RuntimeError) as e:
            outcome.append(f"{type(e).__name__}: {e}")
    result["signalled"] &= interrupted_at(s, whole // 5, call, signal.SIGALRM) is not None
    return s, outcome[0]

seen = []
def read_it(s):
    for target in (s, other):
        try:
            seen.append(target.get_qpmap(1).shape == (s.mb_rows, s.mb_cols))
        except RuntimeError as e:
            seen.append(str(e))
s, result["read"] = during_a_call(read_it)
result["read_in_handler"] = seen
result["read_after"] = s.get_qpmap(3).tobytes() == other.get_qpmap(3).tobytes()

def close_it(s):
    s.close()
    seen.append(s.closed)
seen = []
s, result["close"] = during_a_call(close_it)
result["closed_in_handler"], result["closed"] = seen, s.closed
try:
    s.get_qpmap(0)
except ValueError as e:
    result["after_close"] = str(e)
print(json.dumps(result))
"""


@pytest.mark.parametrize("threads", [1, 3], ids=["one-thread", "frame-threads"])
def test_a_signal_handler_that_reads_or_closes_the_session_it_interrupted(clip, threads):
    # A handler runs on the calling thread while the call holds the session's lock: a read
    # there is refused at once and the call goes on; a close there ends the call at its
    # next packet with the session closed. Either used to wait for the lock for good.
    done = run_python(REENTERED, clip("long_gop_1080.mp4"), threads, timeout=120)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    if not result.pop("signalled"):
        pytest.skip(f"premise not met: a call ended before the signal went ({result})")
    assert result == {
        "read": True,
        "read_in_handler": ["Session is busy: called from a handler inside its own call", True],
        "read_after": True,
        "close": "ValueError: Session is closed",
        "closed_in_handler": [True],
        "closed": True,
        "after_close": "Session is closed",
    }


BLOCKED = r"""
import signal, sys
import morvane

signal.signal(signal.SIGINT, signal.default_int_handler)
print("opening", flush=True)
try:
    morvane.H264DecoderSession(sys.argv[1])
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""


def held_fifo(path, data):
    """A writer of the FIFO `path` that has written `data` (less than a pipe holds) and
    writes no more; O_RDWR opens it at once, reader or not."""
    fd = os.open(path, os.O_RDWR)
    os.write(fd, data)
    return fd


def unread(fd) -> int:
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


@pytest.mark.parametrize("stage", ["open", "read"])
def test_ctrl_c_ends_an_opening_that_blocks(clip, tmp_path, stage):
    # A FIFO that no writer opens blocks the opening in open(), one whose writer stalls in
    # read(); a signal ends either with EINTR, which used to be retried, blocking for good.
    # Python's open() raises KeyboardInterrupt there.
    fifo, reference_fifo = tmp_path / "stalled.mp4", tmp_path / "reference"
    os.mkfifo(fifo), os.mkfifo(reference_fifo)
    head = clip("closed_gop.mp4").read_bytes()[:3000]
    writers = [held_fifo(f, head) for f in (fifo, reference_fifo)] if stage == "read" else []
    # The same wait in a process of another program, for what the kernel shows of it.
    reference = subprocess.Popen(["cat", str(reference_fifo)], stdout=subprocess.DEVNULL)
    child = subprocess.Popen([sys.executable, "-c", BLOCKED, str(fifo)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env={**os.environ, "PYTHONPATH": os.path.dirname(__file__)})
    try:
        assert child.stdout.readline() == "opening\n", child.stderr.read()
        # The premise: the child sleeps where the reference does, with the FIFO drained.
        waits = None
        for _ in range(6000):
            if stage == "read" and unread(writers[1]):
                time.sleep(0.01)
                continue
            waits = kernel_wait(reference.pid)
            if waits is None:
                pytest.skip("the kernel shows no process's wait (/proc/PID/wchan and syscall)")
            if kernel_wait(child.pid) == waits and (stage == "open" or unread(writers[0]) == 0):
                break
            time.sleep(0.01)
        else:
            pytest.fail(f"the opening never waited as the reference does ({waits}): {kernel_wait(child.pid)}")
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
        assert (out, child.returncode) == ("KeyboardInterrupt\n", 0), err
    finally:
        for p in (child, reference):
            p.kill()
            p.wait()
        for fd in writers:
            os.close(fd)
