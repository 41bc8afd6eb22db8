"""Opens one file with morvane and reads every display index through the four frame
methods, first in order and then in a seeded random order. Prints one JSON line: whether
the file opened, the opening error if not, the number of frames and of calls, how many
calls failed with a documented exception, and every outcome that is not documented.

test_bad_inputs.py runs it in a subprocess per file, so that a crash or a hang is counted
instead of ending the test run. By hand:   python tests/bad_input_worker.py FILE [SEED [any]]
(any: through DecoderSession, which opens HEVC too).
"""

from __future__ import annotations

import faulthandler
import json
import random
import re
import sys

import numpy as np

import morvane
from guard_pages import GuardedBuffer
from reference import FORMATS, plane_shapes

THREADS = 3

# What the constructor may raise, as RuntimeError: the opening messages, with the path.
OPEN_ERRORS = [
    "Cannot open input video: {path} \\(.*\\)",
    "Cannot find stream info in: {path}",
    "No video stream found in: {path}",
    "Not an H\\.264 stream: [a-z0-9_]+ in: {path}",  # "none" where the damage hides the codec
    "No codec for: [a-z0-9_]+ in: {path}",  # the same, of DecoderSession
    # DecoderSession on a distribution's FFmpeg, which exports no HEVC QPs.
    "HEVC QP maps need the project's FFmpeg build, whose decoder exports them; this module runs on another "
    "\\(morvane.build_info\\(\\) names it\\): {path}",
    "H\\.264 decoder not found",
    "HEVC decoder not found",
    "Cannot allocate AVCodecContext",
    "Cannot open codec: .*",
    "No video packets found in: {path}",
]


def copy_as_the_properties_promise(session: morvane.H264DecoderSession, i: int, plane: int,
                                   data: np.ndarray) -> None:
    """copy_plane_to_ptr into a destination sized from the session's properties, all a
    caller has to go by, with its last byte against a guard page: a frame bigger than the
    stream says (its size changes midway, or a damaged header misstates it) must not
    write past it. For a format the tests do not know, into an array like `data`."""
    if session.pix_fmt not in FORMATS or plane >= FORMATS[session.pix_fmt][3]:
        dst = np.empty_like(data)
        session.copy_plane_to_ptr(i, plane, dst.ctypes.data, dst.strides[0])
        return
    rows, samples = plane_shapes(session.pix_fmt, session.width, session.height)[plane]
    row_bytes = samples * FORMATS[session.pix_fmt][0]
    with GuardedBuffer(rows * row_bytes) as dst:
        session.copy_plane_to_ptr(i, plane, dst.address, row_bytes)


def read_frame(session: morvane.H264DecoderSession, i: int, bad: list[str]) -> bool:
    """Calls every method on display index `i`. False when the frame failed to decode (a
    documented outcome); anything undocumented is appended to `bad`."""
    def undocumented(call: str, what: str) -> None:
        bad.append(f"{call}: {what}")

    try:
        qp = session.get_qpmap(i)
    except RuntimeError as e:
        if str(e) != f"Failed to decode frame {i}":
            undocumented(f"get_qpmap({i})", f"RuntimeError {e}")
        return False
    except Exception as e:  # noqa: BLE001 - anything else is what this worker looks for
        undocumented(f"get_qpmap({i})", f"{type(e).__name__} {e}")
        return False
    if qp.dtype != np.int8 or qp.ndim != 2 or (qp.size and (qp.min() < -1 or qp.max() > 63)):
        undocumented(f"get_qpmap({i})", f"{qp.dtype} {qp.shape} {qp.min() if qp.size else ''}..")

    # Cached now: the other methods answer from the same record and must not fail.
    try:
        cb, cr = session.get_chroma_qp_offset(i)
        if not (-12 <= cb <= 12 and -12 <= cr <= 12):
            undocumented(f"get_chroma_qp_offset({i})", f"({cb}, {cr})")
        for plane in range(3):
            try:
                data = session.get_plane_data(i, plane)
            except IndexError as e:
                if plane == 0 or str(e) != "Invalid plane index":
                    undocumented(f"get_plane_data({i}, {plane})", f"IndexError {e}")
                break
            if data.ndim != 2 or data.dtype not in (np.uint8, np.uint16):
                undocumented(f"get_plane_data({i}, {plane})", f"{data.dtype} {data.shape}")
            copy_as_the_properties_promise(session, i, plane, data)
    except Exception as e:  # noqa: BLE001
        undocumented(f"frame {i}", f"{type(e).__name__} {e}")
    return True


def run(path: str, seed: int, session_class=morvane.H264DecoderSession) -> dict:
    result = {"opened": False, "error": None, "num_frames": 0, "calls": 0, "decode_failures": 0, "bad": []}
    bad = result["bad"]
    try:
        # Frame threads, as by default, but as many on every machine, so that a damaged
        # file meets the same decode everywhere and a finding can be run again elsewhere.
        session = session_class(path, threads=THREADS)
    except RuntimeError as e:
        result["error"] = str(e)
        if not any(re.fullmatch(p.format(path=re.escape(path)), str(e), re.S) for p in OPEN_ERRORS):
            bad.append(f"constructor: RuntimeError {e}")
        return result
    except Exception as e:  # noqa: BLE001
        bad.append(f"constructor: {type(e).__name__} {e}")
        return result
    result["opened"] = True
    n = result["num_frames"] = session.num_frames
    order = list(range(n)) + random.Random(seed).sample(range(n), n)
    for i in order:
        result["calls"] += 1
        if not read_frame(session, i, bad):
            result["decode_failures"] += 1
    for i in (-1, n):
        try:
            session.get_qpmap(i)
            bad.append(f"get_qpmap({i}): returned past the end")
        except IndexError as e:
            if str(e) != f"Frame index out of bounds: {i}":
                bad.append(f"get_qpmap({i}): IndexError {e}")
    del session
    return result


if __name__ == "__main__":
    faulthandler.enable()
    # A third argument "any": through the codec-neutral DecoderSession.
    any_codec = len(sys.argv) > 3 and sys.argv[3] == "any"
    print(json.dumps(run(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 0,
                         morvane.DecoderSession if any_codec else morvane.H264DecoderSession)))
