"""Ctrl-C during a long decode: the call raises KeyboardInterrupt within moments instead
of when it ends, and the session stays usable. In a fresh interpreter, so that a signal
that lands late cannot interrupt the test run itself."""

import json

import pytest

from process_state import run_python

INTERRUPTED = r"""
import json, os, signal, sys, threading, time
import morvane

# A test run started in the background by a shell without job control inherits SIGINT
# ignored, and Python then installs no handler of its own.
signal.signal(signal.SIGINT, signal.default_int_handler)
path, threads = sys.argv[1], int(sys.argv[2])
kwargs = {"threads": threads} if threads else {}
session = morvane.H264DecoderSession(path, **kwargs)
last = session.num_frames - 1
start = time.perf_counter()
expected = session.get_qpmap(last).tobytes()
whole = time.perf_counter() - start  # the whole group, decoded from its key frame

session = morvane.H264DecoderSession(path, **kwargs)
sent = []
def interrupt():
    time.sleep(whole / 5)
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
try:
    session.get_qpmap(last)
    raised = None
except KeyboardInterrupt:
    raised = time.perf_counter()
time.sleep(0.05)  # a signal that came after the call would raise here, outside the try
again = session.get_qpmap(last).tobytes() == expected
near = session.get_qpmap(3).tobytes() == morvane.H264DecoderSession(path).get_qpmap(3).tobytes()
print(json.dumps({"whole": whole, "delay": raised - sent[0] if raised else None, "again": again, "near": near}))
"""


# Three threads on every machine: the default follows the cores.
@pytest.mark.parametrize("threads", [1, 3], ids=["one-thread", "frame-threads"])
def test_ctrl_c_stops_a_long_decode_and_leaves_the_session_usable(clip, threads):
    done = run_python(INTERRUPTED, clip("long_gop_1080.mp4"), threads)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["delay"] is not None, ("the call ran to its end", result)
    # The signal came a fifth of the way in; checked every 20 ms, the call stops long
    # before the rest of the group is decoded.
    assert result["delay"] < result["whole"] / 3, result
    assert result["again"] and result["near"]
