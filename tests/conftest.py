import ctypes
import logging
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import media  # noqa: E402
import outside as outside_media  # noqa: E402
from process_state import mapped_library  # noqa: E402


@pytest.fixture(scope="session")
def clip():
    """clip(name) -> path of a catalogue clip, made on first use."""
    return media.path


@pytest.fixture(scope="session")
def outside():
    """outside(name) -> path of a file of the outside media (tests/outside.py), read in
    place; the test skips without the folder, and fails under CI=true."""
    return outside_media.path


@pytest.fixture
def avutil():
    """The libavutil that morvane loaded, through ctypes; FFmpeg's log level is put back
    after the test."""
    lib = ctypes.CDLL(mapped_library("libavutil"))
    before = lib.av_log_get_level()
    yield lib
    lib.av_log_set_level(before)


@pytest.fixture(scope="session")
def http(tmp_path_factory):
    """Debian's nginx on 127.0.0.1 with range requests: http.serve(path) -> its URL. Started
    for the test run and stopped after it."""
    from http_server import Nginx

    base = tmp_path_factory.mktemp("nginx")
    server = Nginx(base / "root", base / "state")
    yield server
    server.stop()


@pytest.fixture
def records():
    """The records of the logger "morvane.ffmpeg" at every level, during the test."""
    got = []

    class Keep(logging.Handler):
        def emit(self, record):
            got.append(record)

    logger = logging.getLogger("morvane.ffmpeg")
    handler, level, propagate = Keep(), logger.level, logger.propagate
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    yield got
    logger.removeHandler(handler)
    logger.setLevel(level)
    logger.propagate = propagate
