#!/usr/bin/env bash
# The test media are the same on every machine: makes the whole catalogue twice, into
# temporary folders, once with the process pinned to two cores (to one on a machine that
# gives it no more than two) and once on every core it may use, and compares the clips byte
# for byte. An encoder whose thread count follows the cores makes them differ.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
read -ra cores < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
few=${cores[0]}
[ ${#cores[@]} -le 2 ] || few=${cores[0]},${cores[1]}
MORVANE_MEDIA_DIR=$tmp/few taskset -c "$few" python3 tests/media.py > "$tmp/few.list" &
MORVANE_MEDIA_DIR=$tmp/all python3 tests/media.py > "$tmp/all.list"
wait $!
differ=0
while read -r clip; do
  name=${clip##*/}
  cmp "$tmp/few/$name" "$clip" || differ=1
done < "$tmp/all.list"
if [ $differ -ne 0 ]; then
  echo "check-media: the clips above differ between cores $few and all ${#cores[@]} cores" >&2
  exit 1
fi
echo "check-media: $(wc -l < "$tmp/all.list") clips, the same on cores $few and on ${#cores[@]} cores"
