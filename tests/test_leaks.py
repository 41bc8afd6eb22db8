"""Opening, reading and dropping sessions over and over leaves the process no bigger.

A subprocess opens a session, reads two frames through all four methods and drops it,
for MORVANE_LEAK_CYCLES cycles (200 by default; scripts/leaks.sh runs 1,000), with a file
that fails to open and one whose frames fail to decode mixed in; its resident set size
must stay flat once the allocator has warmed up. The bound is generous: what it catches
is a frame or a session lost per cycle. scripts/leaks.sh also runs the same kind of loop
in C++ under LeakSanitizer, which finds leaks of any size.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

import media

CYCLES = int(os.environ.get("MORVANE_LEAK_CYCLES", "200"))

LOOP = r"""
import json, sys
import numpy as np
import morvane

good, unopenable, damaged, cycles = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 // 1024

def read(path):
    s = morvane.H264DecoderSession(path)
    n = s.num_frames
    for i in (n - 1, 0):  # to the end of the input, and back to the start
        try:
            s.get_qpmap(i)
        except RuntimeError:  # a frame of the damaged file
            continue
        s.get_chroma_qp_offset(i)
        plane = s.get_plane_data(i, 0)
        dst = np.empty_like(plane)
        s.copy_plane_to_ptr(i, 0, dst.ctypes.data, dst.strides[0])

samples = []
for c in range(1, cycles + 1):
    read(good)
    try:
        morvane.H264DecoderSession(unopenable)
    except RuntimeError:
        pass
    if c % 4 == 0:
        read(damaged)
    if c % (cycles // 10) == 0:
        samples.append(rss_kb())
print(json.dumps(samples))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's quarantine keeps freed memory resident")
def test_resident_size_stays_flat_over_open_read_destroy_cycles(tmp_path):
    good = media.path("closed_gop.mp4")
    unopenable = tmp_path / "text.mp4"
    unopenable.write_text("not a video\n")
    # The whole movie box up front, the slice data cut off halfway.
    damaged = tmp_path / "truncated.mp4"
    damaged.write_bytes(media.path("small_gop_faststart.mp4").read_bytes()[:6000])

    done = subprocess.run([sys.executable, "-c", LOOP, str(good), str(unopenable), str(damaged), str(CYCLES)],
                          capture_output=True, text=True, check=True,
                          env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    samples = json.loads(done.stdout)
    # From the second sample on, after the allocator and FFmpeg's pools have settled: a
    # 320 x 240 frame is about 120 kB, so one lost per cycle grows by far more.
    cycles_measured = CYCLES - CYCLES // 10 * 2
    growth_kb = max(samples[1:]) - samples[1]
    assert growth_kb < 4096 + 16 * cycles_measured, samples
