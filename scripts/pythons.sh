#!/usr/bin/env bash
# The CPythons this machine has that the module supports (PYTHON_OLDEST in
# deps/versions.env and later), from pyenv and from the distribution: one interpreter per
# series, the newest release of it, oldest series first; each can make a venv.
#
#   scripts/pythons.sh           every supported series, one "SERIES PATH" line each
#   scripts/pythons.sh 3.12      the path of that series' interpreter (exit 1 without one)
#   scripts/pythons.sh --oldest  the path of the oldest supported series the machine has
#
# Free-threaded builds (3.13t) are left out: the module is built for the GIL.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/deps/versions.env"

candidates() {
  local pyenv_root
  pyenv_root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  ls -d "$pyenv_root"/versions/3.*/bin/python3 2>/dev/null | sort -V -r || true
  ls /usr/bin/python3.* /usr/local/bin/python3.* 2>/dev/null | grep -E '/python3\.[0-9]+$' | sort -V -r || true
}

# "SERIES PATH" for an interpreter that is a supported, venv-capable CPython with the GIL.
describe() {
  "$1" - "$PYTHON_OLDEST" <<'EOF' 2>/dev/null
import platform, sys, sysconfig
oldest = tuple(map(int, sys.argv[1].split(".")))
if platform.python_implementation() != "CPython" or sys.version_info[:2] < oldest:
    sys.exit(1)
if sysconfig.get_config_var("Py_GIL_DISABLED"):
    sys.exit(1)
import ensurepip, venv  # noqa: F401  (Debian splits them off into python3.X-venv)
print(f"{sys.version_info[0]}.{sys.version_info[1]} {sys.executable}")
EOF
}

found=$(
  declare -A seen=()
  while read -r c; do
    [ -x "$c" ] || continue
    line=$(describe "$c") || continue
    series=${line%% *}
    [ -n "${seen[$series]:-}" ] && continue
    seen[$series]=1
    echo "$line"
  done < <(candidates) | sort -V
)

case "${1:-}" in
  "") [ -n "$found" ] && echo "$found" ;;
  --oldest) [ -n "$found" ] && echo "$found" | head -n1 | cut -d' ' -f2- ;;
  *) echo "$found" | awk -v s="$1" '$1 == s {print $2; found = 1} END {exit !found}' ;;
esac
