"""Real-world streams that nobody here made, read in place from one folder.

MORVANE_OUTSIDE_MEDIA names the folder; by default it is ../shared/media/outside beside
the project root. Its MANIFEST.tsv gives each stream's source and licence. The streams are
never copied into the repository. Without the folder their tests skip, except under
CI=true, where a missing folder fails the run.
"""

from __future__ import annotations

import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DIR = Path(os.environ.get("MORVANE_OUTSIDE_MEDIA", ROOT.parent / "shared" / "media" / "outside"))


def path(name: str) -> Path:
    """Path of the stream `name` (e.g. "jcodec/seq_boxout_test.264") in the folder."""
    if not DIR.is_dir():
        message = f"no outside media folder at {DIR} (set MORVANE_OUTSIDE_MEDIA)"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    stream = DIR / name
    # A folder without one of its streams is an incomplete copy, not an absent one.
    if not stream.is_file():
        pytest.fail(f"{stream} is missing from the outside media folder")
    return stream
