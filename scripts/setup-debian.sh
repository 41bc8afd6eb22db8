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
# apt's output goes to a log in the project's cache folder: its warnings on a machine
# without apt-utils or a terminal ("debconf: delaying package configuration", "unable to
# initialize frontend") are harmless, and read like errors to a new user.
log=${XDG_CACHE_HOME:-$HOME/.cache}/morvane/setup-debian.log
mkdir -p "$(dirname "$log")"
echo "setup-debian: installing ${missing[*]} with apt-get (log: $log)" >&2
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
# Through env, since sudo resets the environment.
{ $sudo apt-get update -q && $sudo env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"; } > "$log" 2>&1 || status=$?
[ -n "$own_policy" ] && $sudo rm -f "$policy"
if [ $status -ne 0 ]; then
  echo "setup-debian: apt-get failed; the log is $log, which ends:" >&2
  tail -n 25 "$log" >&2
  exit 1
fi
echo "setup-debian: installed" >&2
