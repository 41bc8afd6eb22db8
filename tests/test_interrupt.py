"""Ctrl-C during a long decode: the call raises KeyboardInterrupt within moments instead
of when it ends, and the session stays usable. In a fresh interpreter, so that a signal
that lands late cannot interrupt the test run itself."""

import json

import pytest

from process_state import run_python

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
