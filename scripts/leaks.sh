#!/usr/bin/env bash
# Leak checks over 1,000 cycles (or CYCLES) of open, read a few frames, destroy:
#
# 1. fuzz/session_cycles, the session core alone, built with clang and AddressSanitizer
#    (build/fuzz, shared with scripts/fuzz.sh), under LeakSanitizer: any leak at exit,
#    definite or indirect, fails the run. Its files rotate through mp4, Matroska, MPEG-TS
#    and raw H.264, a file that does not open and one whose frames fail to decode.
# 2. tests/test_leaks.py with MORVANE_LEAK_CYCLES: the module from Python, whose resident
#    set size must stay flat.
#
#   scripts/leaks.sh [CYCLES]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cycles=${1:-1000}

scripts/fuzz.sh --build
work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-leaks.XXXXXX")
trap 'rm -rf "$work"' EXIT
mapfile -t clips < <(.venv/bin/python tests/media.py small_gop.mp4 small_gop.mkv small_gop.ts small_gop.h264 \
                     small_gop_faststart.mp4)
echo "not a video" > "$work/text.mp4"
# The whole movie box up front, the slice data cut off halfway.
head -c 6000 "${clips[4]}" > "$work/truncated.mp4"

ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  build/fuzz/session_cycles "$cycles" "${clips[@]:0:4}" "$work/text.mp4" "$work/truncated.mp4"
echo "leaks: $cycles cycles under LeakSanitizer, no leak"

MORVANE_LEAK_CYCLES=$cycles .venv/bin/python -m pytest -q -p no:cacheprovider tests/test_leaks.py
