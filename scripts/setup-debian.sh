#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is missing.
#   nasm            x86 assembly of the project's FFmpeg (the H.264 decoder is several
#                   times slower without it)
#   pkg-config      how CMake finds FFmpeg
#   libgtest-dev    the C++ unit tests
#   ffmpeg, x264    the command-line tools that make the test media and the references
#   lib*-dev        the distribution's FFmpeg, which the build is also tested against
#   clang, libclang-rt-14-dev
#                   the libFuzzer build of the session (scripts/fuzz.sh, scripts/leaks.sh);
#                   the sanitizer and libFuzzer runtimes are only a recommendation of
#                   clang, so --no-install-recommends leaves them out unless named
#   nginx           the HTTP server with range requests that the remote-source tests start
#                   on 127.0.0.1 themselves; its package's own service is kept from starting
set -euo pipefail
packages=(nasm pkg-config libgtest-dev ffmpeg x264 libavformat-dev libavcodec-dev libavutil-dev patch xz-utils clang libclang-rt-14-dev nginx)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "setup-debian: installing ${missing[*]}" >&2
$sudo apt-get update -q
# Debian starts an installed daemon at once; the tests want no server on port 80, so the
# policy hook refuses every start during the install (unless one is already in place).
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod +x "$policy"
  own_policy=1
fi
status=0
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" || status=$?
[ -n "$own_policy" ] && $sudo rm -f "$policy"
exit $status
