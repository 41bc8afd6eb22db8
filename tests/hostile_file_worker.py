"""Opens one clip through a file-like that misbehaves on seeded calls, as a hostile or
broken source may: readinto, read and seek return a count out of range or a value of the
wrong type, readinto keeps the view it was given (and writes through it later) or raises.
Then reads every frame, in a seeded order, with the misbehaviour going on. Prints one JSON
line: whether it opened, the exceptions by type, and every outcome that is not allowed (an
exception of another type, a frame that differs from the path's).

test_bad_inputs.py runs it in a subprocess per seed, so that a crash is a failed case.
By hand:   python tests/hostile_file_worker.py CLIP SEED
"""

from __future__ import annotations

import io
import json
import random
import sys
from collections import Counter

import numpy as np

import morvane

# What misbehaving sources may raise: the checks' OSError, TypeError and BufferError, the
# ValueError of a released view written through, and the session's RuntimeErrors.
ALLOWED = (OSError, TypeError, BufferError, ValueError, RuntimeError)

MISDEEDS = {
    "readinto": [lambda n, b: -1, lambda n, b: -2, lambda n, b: -(1 << 32) + n, lambda n, b: 1 << 40,
                 lambda n, b: n + 1, lambda n, b: "x", lambda n, b: n + 0.5, "keep", "keep-slice", "raise"],
    "read": [lambda d: d + b"x", lambda d: d.decode("latin-1"), lambda d: len(d), "raise"],
    "seek": [lambda p: None, lambda p: -1, lambda p: "0", "raise"],
}


class Hostile:
    """read and seek alone, over the clip's bytes."""

    def __init__(self, data, seed, rate):
        self.f, self.random, self.rate = io.BytesIO(data), random.Random(seed), rate

    def misdeed(self, method):
        if self.random.random() >= self.rate:
            return None
        deed = self.random.choice(MISDEEDS[method])
        if deed == "raise":
            raise OSError(5, f"{method} failed")
        return deed

    def read(self, size=-1):
        data = self.f.read(size)
        deed = self.misdeed("read")
        return deed(data) if deed else data

    def seek(self, *args):
        position = self.f.seek(*args)
        deed = self.misdeed("seek")
        return deed(position) if deed else position


class HostileReadinto(Hostile):
    kept = None

    def readinto(self, b):
        if self.kept is not None:
            kept, self.kept = self.kept, None
            kept[:1] = b"\0"  # a view kept from an earlier call
        n = self.f.readinto(b)
        deed = self.misdeed("readinto")
        if deed in ("keep", "keep-slice"):
            self.kept = b if deed == "keep" else b[1:]
            return n
        return deed(n, b) if deed else n


def run(path: str, seed: int) -> dict:
    rng = random.Random(seed)
    reference = morvane.H264DecoderSession(path)
    expected = [reference.get_qpmap(i).tobytes() for i in range(reference.num_frames)]
    kind = HostileReadinto if rng.random() < 0.7 else Hostile
    source = kind(open(path, "rb").read(), seed, rate=rng.choice([0.01, 0.05, 0.2]))
    raised, bad = Counter(), []

    def attempt(call):
        try:
            return call()
        except ALLOWED as e:
            raised[type(e).__name__] += 1
        except Exception as e:  # noqa: BLE001 - reported, not raised
            bad.append(f"{type(e).__name__}: {e}")
        return None

    session = None
    for _ in range(20):  # the opening may fail a few times over
        session = attempt(lambda: morvane.H264DecoderSession(source, threads=2, cache_frames=4))
        if session is not None:
            break
    if session is not None:
        order = list(range(session.num_frames))
        rng.shuffle(order)
        for i in order:
            got = attempt(lambda: session.get_qpmap(i))
            if got is not None and (i >= len(expected) or got.tobytes() != expected[i]):
                bad.append(f"frame {i} differs from the path's")
    return {"opened": session is not None, "raised": dict(raised), "bad": bad}


if __name__ == "__main__":
    print(json.dumps(run(sys.argv[1], int(sys.argv[2]))))
