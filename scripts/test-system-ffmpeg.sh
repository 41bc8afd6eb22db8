#!/usr/bin/env bash
# Builds the module against the distribution's FFmpeg (found by pkg-config on the default
# path) into a venv of its own, .venv-system, and runs the Python tests with it. Without
# the project's patch the session decodes with slice threads only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
VENV=.venv-system scripts/setup-venv.sh
echo "test-system-ffmpeg: libavcodec $(pkg-config --modversion libavcodec)" >&2
MORVANE_WERROR=${MORVANE_WERROR:-OFF} .venv-system/bin/python -m pip install -q --no-build-isolation --no-deps \
  -C build-dir=build/system-ffmpeg .
# The README install test builds against the project's FFmpeg whatever the venv; make test runs it.
.venv-system/bin/python -m pytest -q -m "not install_from_source" "$@"
