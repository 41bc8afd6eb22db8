#!/usr/bin/env bash
# Makes the project venv (.venv, ignored by git) from a CPython of the pinned series and
# installs the pinned Python packages into it. Safe to run again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/deps/versions.env"
venv=$root/${VENV:-.venv}

find_python() {
  local c
  for c in "$(pyenv root 2>/dev/null)"/versions/"$PYTHON_SERIES"*/bin/python"$PYTHON_SERIES" \
           /usr/bin/python"$PYTHON_SERIES" /usr/local/bin/python"$PYTHON_SERIES" \
           "$HOME"/.pyenv/versions/"$PYTHON_SERIES"*/bin/python"$PYTHON_SERIES"; do
    if [ -x "$c" ] && "$c" -c "import sys, venv; sys.exit(sys.version_info[:2] != tuple(map(int, '$PYTHON_SERIES'.split('.'))))" 2>/dev/null; then
      echo "$c"; return 0
    fi
  done
  return 1
}

if [ ! -x "$venv/bin/python" ]; then
  py=$(find_python) || { echo "setup-venv: no CPython $PYTHON_SERIES found (pyenv or /usr/bin)" >&2; exit 1; }
  "$py" -m venv "$venv"
fi
stamp=$venv/.requirements.sha256
want=$(sha256sum "$root/deps/requirements.txt" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r "$root/deps/requirements.txt"
  echo "$want" > "$stamp"
fi
