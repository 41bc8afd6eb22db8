"""Real-world H.264 streams that nobody here made, read in place and never copied.

MORVANE_OUTSIDE_MEDIA names their folder; by default it is ../shared/media/outside beside
the project root. Its MANIFEST.tsv lists the files (first column: the path in the folder)
with their source and licence. Without the folder the tests on them skip, but under
CI=true they fail: CI must not pass by leaving the real-world streams out.
"""

from __future__ import annotations

import csv
import os
from pathlib import Path

DIR = Path(os.environ.get("MORVANE_OUTSIDE_MEDIA",
                          (Path(__file__).resolve().parents[1] / ".." / "shared" / "media" / "outside").resolve()))
MANIFEST = DIR / "MANIFEST.tsv"
# The one case that stands for the files when the folder is missing.
MISSING = "<outside media missing>"


def names() -> list[str]:
    """The files of the manifest, or [MISSING] without one, so that the tests over them
    report the missing folder instead of collecting nothing."""
    if not MANIFEST.is_file():
        return [MISSING]
    with MANIFEST.open(newline="") as f:
        return [row[0] for row in csv.reader(f, delimiter="\t") if row and row[0] != "file"]


def path(name: str) -> Path:
    """The file in place; skips the test without the folder (fails under CI=true)."""
    import pytest  # here, so that scripts can list the files without pytest

    if name == MISSING or not MANIFEST.is_file():
        message = f"no outside media in {DIR} ({MANIFEST.name} missing): set MORVANE_OUTSIDE_MEDIA"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    file = DIR / name
    assert file.is_file(), f"{MANIFEST} lists {name}, which is not in the folder"
    return file
