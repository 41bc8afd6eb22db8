import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import media  # noqa: E402


@pytest.fixture(scope="session")
def clip():
    """clip(name) -> path of a catalogue clip, made on first use."""
    return media.path
