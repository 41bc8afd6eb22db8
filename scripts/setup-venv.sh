#!/usr/bin/env bash
# Makes the project venv (.venv, ignored by git) from a CPython of the pinned series and
# installs the pinned Python packages into it. Safe to run again. VENV names another venv
# and VENV_PYTHON another interpreter to make it from (scripts/test-wheel.sh builds with one).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/deps/versions.env"
venv=$root/${VENV:-.venv}

if [ ! -x "$venv/bin/python" ]; then
  py=${VENV_PYTHON:-$("$root/scripts/pythons.sh" "$PYTHON_SERIES")} \
    || { echo "setup-venv: no CPython $PYTHON_SERIES found (pyenv or /usr/bin)" >&2; exit 1; }
  "$py" -m venv "$venv"
fi
stamp=$venv/.requirements.sha256
want=$(sha256sum "$root/deps/requirements.txt" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r "$root/deps/requirements.txt"
  echo "$want" > "$stamp"
fi
