#!/usr/bin/env bash
# How long frame threads' serial stage takes per picture with the project's QP patch and
# without it: the setup step each frame thread runs before the next one may start (from
# the packet's arrival to ff_thread_finish_setup), and the main thread's copy of the
# previous thread's context (update_thread_context). setup_step.patch times both inside
# pthread_frame.c and prints their medians when the process exits.
#
#   benchmarks/setup_step.sh [CLIP.mp4 ...]   default: the benchmark's 720p_gop50 and 1080p_gop250
#
# It builds two FFmpegs with the instrument, stock and with the project's patches, into a
# cache of their own (XDG cache, morvane/setup-step), compiles limit.c against each, and
# decodes each clip with `limit seq` in alternating rounds (ROUNDS, default 7) on the CPUs
# of TASKSET (a taskset -c list, default all) with FFmpeg's own choice of threads. It
# prints each round's figures, then per clip the medians and the median of each round's
# ratio to stock. The first 100 pictures are left out, while the buffers fault in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/morvane/setup-step
instrument=$root/benchmarks/setup_step.patch
py=$root/.venv/bin/python
mkdir -p "$cache"

declare -A prefix
prefix[stock]=$(XDG_CACHE_HOME=$cache MORVANE_FFMPEG_PATCHES="$instrument" "$root/scripts/build-ffmpeg.sh" | tail -n 1)
prefix[patched]=$(XDG_CACHE_HOME=$cache MORVANE_FFMPEG_PATCHES="$(echo "$root"/deps/ffmpeg/*.patch) $instrument" \
  "$root/scripts/build-ffmpeg.sh" | tail -n 1)
for v in stock patched; do
  # shellcheck disable=SC2046
  cc -O2 -Wall -o "$cache/limit-$v" "$root/benchmarks/limit.c" \
    $(PKG_CONFIG_PATH=${prefix[$v]}/lib/pkgconfig pkg-config --cflags --libs libavformat libavcodec libavutil) \
    "-Wl,-rpath,${prefix[$v]}/lib"
done

if [ $# -eq 0 ]; then
  # The benchmark's clips, made by bench.py into its cache.
  set -- "$(ls "${XDG_CACHE_HOME:-$HOME/.cache}"/morvane/bench/720p_gop50-*.mp4 | head -n 1)" \
         "$(ls "${XDG_CACHE_HOME:-$HOME/.cache}"/morvane/bench/1080p_gop250-*.mp4 | head -n 1)"
fi
cpus=${TASKSET:-0-$(( $(nproc --all) - 1 ))}
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for clip in "$@"; do
  [ -f "$clip" ] || { echo "setup_step: no clip $clip (python benchmarks/bench.py makes the benchmark's)" >&2; exit 1; }
  for round in $(seq 1 "${ROUNDS:-7}"); do
    for v in stock patched; do
      line=$(INST_SETUP=1 taskset -c "$cpus" "$cache/limit-$v" seq "$clip" 2>&1 >/dev/null | grep '^INST')
      echo "$(basename "$clip") $round $v load=$(cut -d' ' -f1 /proc/loadavg) $line" | tee -a "$results"
    done
  done
done

"$py" - "$results" <<'EOF'
import re, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    clip, _, variant, load, *rest = line.split()
    figures = {}
    for part in re.split(r" (?=setup_wall|setup_cpu|update_wall)", " ".join(rest))[1:]:
        name = part.split()[0]
        figures.update({f"{name} {k}": float(x) for k, x in re.findall(r"(\w+)_us=([\d.]+)", part)})
    rows.setdefault(clip, {}).setdefault(variant, []).append(figures)
for clip, variants in rows.items():
    print(f"{clip}, {len(variants['stock'])} rounds: median per picture (x median ratio to stock)")
    for key in ("setup_cpu median", "setup_wall median", "update_wall median"):
        cells = []
        for v, runs in variants.items():
            ratio = statistics.median(a[key] / b[key] for a, b in zip(runs, variants["stock"]))
            cells.append(f"{v} {statistics.median(r[key] for r in runs):.1f} us (x{ratio:.2f})")
        print(f"  {key:20} " + "  ".join(cells))
EOF
