#!/usr/bin/env bash
# Coverage-guided fuzzing of the session core with libFuzzer (fuzz/session_fuzzer.cpp),
# built with clang, AddressSanitizer and UndefinedBehaviorSanitizer in build/fuzz.
#
#   scripts/fuzz.sh [SECONDS]   fuzz for SECONDS (default 180); FUZZ_JOBS=N runs N
#                               processes in libFuzzer's fork mode (default 1)
#   scripts/fuzz.sh --build     only build build/fuzz (scripts/leaks.sh uses it)
#
# The seeds are the small clips of the test media catalogue, each with a trailer of frame
# requests appended. New inputs collect in build/fuzz/corpus, which later runs start
# from. The inputs in fuzz/regressions/ (past findings) are run first. A crash, leak, hang
# (an input running longer than 30 s) or sanitizer report leaves its input in
# build/fuzz/findings/ and fails the run.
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
mkdir -p $build/seeds $build/corpus $build/findings
# Trailer: requests 1, 13, 25 (past the end of a 25-frame clip) and 6, then their count.
.venv/bin/python - $build/seeds <<'EOF'
import sys
from pathlib import Path
sys.path.insert(0, "tests")
import media
for name in ("small_gop.mp4", "small_gop_faststart.mp4", "small_gop.mkv", "small_gop.ts", "small_gop.h264"):
    Path(sys.argv[1], name).write_bytes(media.path(name).read_bytes() + bytes([1, 0, 13, 0, 25, 0, 6, 0, 4]))
EOF

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
if compgen -G "fuzz/regressions/*" > /dev/null; then
  $build/session_fuzzer -timeout=30 fuzz/regressions/*
fi
fork=()
[ "$jobs" -gt 1 ] && fork=(-fork="$jobs")
$build/session_fuzzer "${fork[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix=$build/findings/ $build/corpus $build/seeds
