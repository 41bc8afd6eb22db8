#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into a venv of its
# own, .venv-asan, and runs the Python tests under it, the bad-input corpus included; then
# the C++ tests, built the same way, which hold records past their session's end. Any
# report fails the run. Arguments go to pytest (and leave the C++ tests out):
#
#   scripts/sanitize.sh                               every test
#   scripts/sanitize.sh tests/test_bad_inputs.py -x   some
#
# A debug build, so that pybind11 checks that references change only under the GIL, at -O1:
# it builds in half the time of -O2 and runs the tests four times faster than -O0. The
# interpreter is not instrumented, so the sanitizer's runtime is preloaded to come
# first (the module cannot bring it in late). Leak checking is off here: CPython keeps
# allocations until exit by design; scripts/leaks.sh checks the session for leaks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
VENV=.venv-asan scripts/setup-venv.sh
prefix=$(scripts/build-ffmpeg.sh | tail -n 1)
PKG_CONFIG_PATH=$prefix/lib/pkgconfig MORVANE_SANITIZE=address,undefined MORVANE_WERROR=${MORVANE_WERROR:-OFF} \
  .venv-asan/bin/python -m pip install -q --no-build-isolation --no-deps \
  -C build-dir=build/asan -C cmake.build-type=Debug -C "cmake.define.CMAKE_CXX_FLAGS_DEBUG=-O1 -g" .
# The clips are made before the sanitizer is preloaded, which would slow the encoders.
.venv-asan/bin/python tests/media.py > /dev/null

# The runtime of the compiler that built the module (CMake's default, c++, unless CXX is
# set), and the C++ library with it: the runtime looks up __cxa_throw when it starts, and
# the interpreter does not load libstdc++ by itself.
preload=
for lib in libasan.so libstdc++.so; do
  path=$("${CXX:-c++}" -print-file-name=$lib)
  [ -f "$path" ] || { echo "sanitize: no $lib next to ${CXX:-c++}" >&2; exit 1; }
  preload="$preload $path"
done
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:print_summary=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The README install test builds a module of its own, untouched by the sanitizers.
LD_PRELOAD=${preload# } .venv-asan/bin/python -m pytest -q -p no:cacheprovider -m "not install_from_source" "$@"

# The C++ tests, leak checking on: a record must give the decoder's buffers back, and they
# must stay readable until it does. Only in a run of every test.
[ $# -eq 0 ] || exit 0
media=${MORVANE_MEDIA_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/morvane/media}
PKG_CONFIG_PATH=$prefix/lib/pkgconfig .venv-asan/bin/cmake -S . -B build/asan-cpp -G Ninja \
  -DCMAKE_MAKE_PROGRAM="$root/.venv-asan/bin/ninja" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" \
  -DMORVANE_MODULE=OFF -DMORVANE_TESTS=ON -DMORVANE_SANITIZE=address,undefined \
  -DMORVANE_WERROR=${MORVANE_WERROR:-OFF} -DMORVANE_MEDIA_DIR="$media" > /dev/null
.venv-asan/bin/cmake --build build/asan-cpp
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:print_summary=1 .venv-asan/bin/ctest --test-dir build/asan-cpp --output-on-failure
