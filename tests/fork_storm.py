"""Forks a process at random moments of a session's life and counts the children that hang.

Each round reads two frames (from a fresh session every few rounds, while its picture pool
still grows, and its decoder's frame threads still run after the call returns), waits 0
to 20 ms, and forks. The child drops the Frames it inherited and closes the session, or
closes first and reads the Frames, or reads a frame (opening the file again) and checks
it; then it exits, under a timeout; one that does not end in time is killed and
counted as hung. Prints one JSON line: rounds, hung, failed (wrong frames, errors) and the
first child errors.

test_fork.py runs it briefly; the CI's stress run for longer. By hand:
    python tests/fork_storm.py FILE ROUNDS [SEED]
"""

from __future__ import annotations

import json
import os
import random
import sys
import time
import warnings

import morvane

# Python warns that forking a process with threads (the decoder's) may deadlock the child:
# the fault under test.
warnings.simplefilter("ignore", DeprecationWarning)

DELAYS = [0.0, 0.0, 0.001, 0.002, 0.005, 0.01, 0.02]  # seconds from a call's end to the fork
CHILD_TIMEOUT = 30.0  # seconds; generous for a loaded 2-core machine under ASan


def picture(frame) -> tuple[bytes, bytes]:
    """A frame's QP map and a sample of its luma, as comparable bytes."""
    return frame.qp.tobytes(), frame.planes[0][::7, ::5].tobytes()


def child(session, frames, reference, rng) -> int:
    """The forked child's whole life: exit code 0 for a sound run."""
    try:
        mode = rng.randrange(3)
        ok = True
        if mode == 0:  # drop the inherited Frames, then close: no decoding at all
            frames.clear()
        elif mode == 1:  # close with the Frames still held, read them, then drop them
            session.close()
            ok = all(picture(f) == reference[f.index] for f in frames)
        else:  # read: the session opens its file again
            i = rng.randrange(session.num_frames)
            ok = picture(session[i]) == reference[i] and all(picture(f) == reference[f.index] for f in frames)
        frames.clear()
        session.close()
        return 0 if ok and session.closed else 1
    except BaseException as e:  # noqa: BLE001 - reported through the exit code
        sys.stderr.write(f"child: {type(e).__name__}: {e}\n")
        return 2


def wait(pid: int, seconds: float) -> int | None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.002)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return None


def main() -> None:
    path, rounds = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 0)
    probe = morvane.H264DecoderSession(path, threads=1)
    reference = [picture(probe[i]) for i in range(probe.num_frames)]
    probe.close()
    hung, failed, codes = 0, 0, []
    session = None
    for r in range(rounds):
        if r % 4 == 0:
            if session is not None:
                session.close()
            # Frame threads, as many on every machine: they take buffers from the pool.
            session = morvane.H264DecoderSession(path, threads=4)
        start = rng.randrange(session.num_frames - 1)
        frames = [session[start], session[start + 1]]
        time.sleep(rng.choice(DELAYS))
        pid = os.fork()
        if pid == 0:
            os._exit(child(session, frames, reference, rng))
        code = wait(pid, CHILD_TIMEOUT)
        if code is None:
            hung += 1
        elif code != 0:
            failed += 1
            codes.append(code)
    print(json.dumps({"rounds": rounds, "hung": hung, "failed": failed, "codes": codes[:10]}))


if __name__ == "__main__":
    main()
