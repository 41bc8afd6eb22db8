#!/usr/bin/env bash
# Builds the project's FFmpeg (shared libraries only) from Debian's source package and
# installs it into a cache prefix outside the clone, keyed by version, configuration and
# patches. Prints the prefix on its last line. Safe to run again: an existing prefix with
# the same key is reused as it is. While it builds it prints a line per stage on stderr
# and keeps the tools' output in a log beside the prefix (PREFIX.log).
#
#   scripts/build-ffmpeg.sh            build (or reuse) and print the prefix
#   scripts/build-ffmpeg.sh --prefix   print the prefix only, building nothing
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../deps/versions.env
. "$root/deps/versions.env"

# Only what the session needs: the H.264 decoder and parser, the demuxers of the
# containers H.264 is carried in, and the file protocol (a path must never be read as
# pipe:, fd:, concat: and the like). libavfilter, libswscale, libswresample and
# libavdevice are not built at all. extract_extradata lets stream probing find the SPS and
# PPS of streams that carry them only in-band (MPEG-TS, raw H.264), so that a seek straight
# to a key frame without headers of its own still decodes. The common audio-only containers'
# demuxers are there so that such a file is named for what it is ("No video stream found"),
# not refused as data no demuxer recognises. The HEVC decoder, parser and raw demuxer are
# for HEVC sessions (the codec-neutral class) and the HEVC scan.
configure_flags=(
  --enable-shared --disable-static --enable-pic
  --disable-programs --disable-doc --disable-network --disable-autodetect
  --disable-avdevice --disable-avfilter --disable-swscale --disable-swresample
  --disable-everything
  --enable-decoder=h264,hevc
  --enable-parser=h264,hevc
  --enable-bsf=extract_extradata
  --enable-demuxer=mov,matroska,mpegts,avi,flv,h264,hevc
  --enable-demuxer=mp3,wav,aac,flac,ogg
  --enable-protocol=file
  --enable-x86asm
  "--extra-version=$FFMPEG_VERSION_SUFFIX"
)
patches=("$root"/deps/ffmpeg/*.patch)
# A benchmark builds variants (stock FFmpeg, an instrumented one) with patches of its own,
# into a cache of its own: MORVANE_FFMPEG_PATCHES lists them, space-separated, instead.
if [ -n "${MORVANE_FFMPEG_PATCHES+set}" ]; then
  read -ra patches <<< "$MORVANE_FFMPEG_PATCHES"
fi

key=$( {
  echo "$FFMPEG_VERSION $FFMPEG_DEB_VERSION $FFMPEG_VERSION_SUFFIX"
  printf '%s\n' "${configure_flags[@]}"
  cat "${patches[@]}" /dev/null  # none: no patch, and nothing read from stdin
} | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/morvane
prefix=$cache/ffmpeg-$FFMPEG_VERSION-$key

if [ "${1:-}" = --prefix ]; then
  echo "$prefix"
  exit 0
fi
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

command -v nasm >/dev/null || { echo "build-ffmpeg: nasm is missing (scripts/setup-debian.sh installs it)" >&2; exit 1; }

# Every tool's output goes to the log, which stays in the cache folder: a line per stage
# here, and on failure the log's name and its last lines.
mkdir -p "$cache"
log=$prefix.log
: > "$log"
started=$(date +%s)
last=$started
stage() {
  local now
  now=$(date +%s)
  echo "build-ffmpeg: $1 in $(( now - last )) s ($(( now - started )) s in all)" >&2
  last=$now
}
fail() {
  echo "build-ffmpeg: $1 failed; the log is $log, which ends:" >&2
  tail -n 25 "$log" >&2
  exit 1
}
echo "build-ffmpeg: building FFmpeg $FFMPEG_VERSION into $prefix on $(nproc) cores (a few minutes; log: $log)" >&2

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-ffmpeg.XXXXXX")
trap 'rm -rf "$work"' EXIT
src_dir=$root/../shared/deps/ffmpeg-$FFMPEG_VERSION
dsc_name=ffmpeg_${FFMPEG_DEB_VERSION#*:}.dsc

if [ ! -f "$src_dir/$dsc_name" ]; then
  # No shared copy: fetch the same source package through apt, from Debian's archive
  # as this machine's own apt sources name it, with a private sources list so that the
  # machine's apt configuration is left alone.
  echo "build-ffmpeg: fetching the source package with apt-get source" >&2
  uri=$( { cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } \
        | awk '/security/ {next}
               /^URIs:/ {print $2; exit}
               /^deb / {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\//) {print $i; exit}}')
  [ -n "$uri" ] || { echo "build-ffmpeg: no Debian mirror in the apt sources" >&2; exit 1; }
  apt_dir=$work/apt
  src_dir=$work/source
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$src_dir"
  # apt downloads as its unprivileged user _apt; run as root, it needs to write where it
  # downloads to, or it downloads as root and warns.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chmod 755 "$work"
    chown _apt "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$src_dir"
  fi
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $FFMPEG_DEB_SUITE main" \
    > "$apt_dir/sources.list"
  apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=-"
            -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::Archives=$apt_dir/archives")
  apt-get "${apt_opts[@]}" update -q >> "$log" 2>&1 || fail "apt-get update"
  (cd "$src_dir" && apt-get "${apt_opts[@]}" source --download-only -q "ffmpeg=$FFMPEG_DEB_VERSION") >> "$log" 2>&1 \
    || fail "apt-get source"
fi

# Both tarballs must match the Checksums-Sha256 of the .dsc before anything is unpacked.
orig=ffmpeg_$FFMPEG_VERSION.orig.tar.xz
debian=ffmpeg_${FFMPEG_DEB_VERSION#*:}.debian.tar.xz
for f in "$orig" "$debian"; do
  want=$(awk '/^Checksums-Sha256:/{s=1;next} /^[^ ]/{s=0} s && $3==f {print $1}' f="$f" "$src_dir/$dsc_name")
  have=$(sha256sum "$src_dir/$f" | cut -d' ' -f1)
  if [ -z "$want" ] || [ "$want" != "$have" ]; then
    echo "build-ffmpeg: checksum mismatch for $f (want '$want', have '$have')" >&2
    exit 1
  fi
done

tar -C "$work" -xf "$src_dir/$orig"
build=$work/ffmpeg-$FFMPEG_VERSION
tar -C "$build" -xf "$src_dir/$debian"
if [ -f "$build/debian/patches/series" ]; then
  grep -vE '^\s*(#|$)' "$build/debian/patches/series" | while read -r p _; do
    patch -d "$build" -p1 --quiet < "$build/debian/patches/$p" >> "$log" 2>&1 || fail "Debian's patch $p"
  done
fi
for p in "${patches[@]}"; do
  patch -d "$build" -p1 --quiet < "$p" >> "$log" 2>&1 || fail "the patch $(basename "$p")"
done
stage "source fetched, checked and patched"

cd "$build"
if ! ./configure --prefix="$prefix" "${configure_flags[@]}" >> "$log" 2>&1; then
  # configure's own log says which test failed.
  { echo "--- ffbuild/config.log:"; tail -n 40 ffbuild/config.log; } >> "$log" 2>/dev/null || true
  fail "configure"
fi
stage "configured"
make -j"$(nproc)" >> "$log" 2>&1 || fail "make"
stage "compiled"
rm -rf "$prefix"
make install >> "$log" 2>&1 || fail "make install"
stage "installed"
echo "built in $(( $(date +%s) - started )) s on $(nproc) cores" > "$prefix/.complete"
echo "$prefix"
