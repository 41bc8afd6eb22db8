#!/usr/bin/env bash
# Coverage-guided fuzzing of the session core with libFuzzer (fuzz/session_fuzzer.cpp),
# built with clang, AddressSanitizer and UndefinedBehaviorSanitizer in build/fuzz.
#
#   scripts/fuzz.sh [SECONDS]   fuzz for SECONDS (default 180); FUZZ_JOBS=N runs N
#                               processes in libFuzzer's fork mode (default 1)
#   scripts/fuzz.sh --build     only build build/fuzz (scripts/leaks.sh uses it)
#
# FUZZ_MAX_LEN (default 65536) bounds the inputs, in bytes.
#
# The seeds are the small clips of the test media catalogue and the real-world streams of
# the outside media (tests/outside.py: MORVANE_OUTSIDE_MEDIA, read in place), each with a
# trailer of frame requests appended. A stream longer than FUZZ_MAX_LEN is cut to its
# head: whole, streams of a few MB slow the campaign from about 270 executions a second to
# 7, their heads keep it at about 40 for the same coverage (the Python tests read them
# whole under the sanitizers: scripts/sanitize.sh). New inputs collect in build/fuzz/corpus,
# which later runs start from. The inputs in fuzz/regressions/ (past findings) are run
# first. A crash, leak, hang (an input running longer than 30 s) or sanitizer report leaves
# its input in build/fuzz/findings/ and fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=build/fuzz

command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }
scripts/setup-venv.sh
prefix=$(scripts/build-ffmpeg.sh | tail -n 1)
PKG_CONFIG_PATH=$prefix/lib/pkgconfig CXX=clang++ .venv/bin/cmake -S . -B $build -G Ninja \
  -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVANE_MODULE=OFF -DMORVANE_FUZZ=ON -DMORVANE_SANITIZE=address,undefined > /dev/null
.venv/bin/cmake --build $build > /dev/null
[ "${1:-}" = --build ] && exit 0

seconds=${1:-180}
jobs=${FUZZ_JOBS:-1}
max_len=${FUZZ_MAX_LEN:-65536}
mkdir -p $build/seeds $build/corpus $build/findings
# Trailer: requests 1, 13, 25 (past the end of a 25-frame clip) and 6, then their count;
# each seed comes once more with the count's byte asking for loop_filter "before".
# Without the outside media the run goes on with the catalogue's seeds, but not under CI.
.venv/bin/python - $build/seeds "$max_len" <<'EOF'
import os
import sys
from pathlib import Path
sys.path.insert(0, "tests")
import media
import outside
requests = bytes([1, 0, 13, 0, 25, 0, 6, 0])
trailers = {"": requests + bytes([4]), "before_": requests + bytes([4 | 2 << 3])}
for prefix, trailer in trailers.items():
    for name in ("small_gop.mp4", "small_gop_faststart.mp4", "small_gop.mkv", "small_gop.ts", "small_gop.h264"):
        Path(sys.argv[1], prefix + name).write_bytes(media.path(name).read_bytes() + trailer)
if outside.MANIFEST.is_file():
    for prefix, trailer in trailers.items():
        for name in outside.names():
            head = (outside.DIR / name).read_bytes()[:int(sys.argv[2]) - len(trailer)]
            Path(sys.argv[1], prefix + "outside_" + name.replace("/", "_")).write_bytes(head + trailer)
elif os.environ.get("CI") == "true":
    sys.exit(f"fuzz: no outside media in {outside.DIR}: set MORVANE_OUTSIDE_MEDIA")
else:
    print(f"fuzz: no outside media in {outside.DIR}; seeding with the catalogue's clips only", file=sys.stderr)
EOF

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
if compgen -G "fuzz/regressions/*" > /dev/null; then
  $build/session_fuzzer -timeout=30 fuzz/regressions/*
fi
fork=()
[ "$jobs" -gt 1 ] && fork=(-fork="$jobs")
$build/session_fuzzer "${fork[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len="$max_len" \
  -print_final_stats=1 -artifact_prefix=$build/findings/ $build/corpus $build/seeds
