"""FFmpeg's log goes to Python's logging, on the logger "morvane.ffmpeg": what a seek into an
open GOP makes the decoder say at DEBUG, the rest at FFmpeg's own level; nothing on stderr
with logging left unconfigured; and no deadlock when FFmpeg's frame threads log while
Python threads hold the GIL."""

import logging
import random
import re
import subprocess
import threading

import pytest

import morvane
from process_state import run_python
from reference import reference_env

LOGGER = "morvane.ffmpeg"


def read_every_frame(session):
    """Every frame's QP map in order; the frames a damaged file has lost raise and are passed."""
    for i in range(session.num_frames):
        try:
            session.get_qpmap(i)
        except RuntimeError:
            pass


def seek_around(session, seed=0, count=40):
    for i in random.Random(seed).sample(range(session.num_frames), count):
        session.get_qpmap(i)


def test_seeking_into_an_open_gop_logs_at_debug(clip, records):
    path = clip("open_gop.mp4")
    seek_around(morvane.H264DecoderSession(path))
    seek_lines = [r for r in records if "mmco: unref short failure" in r.getMessage()]
    assert seek_lines, "no line of FFmpeg's came through"
    for r in seek_lines:
        assert r.name == LOGGER and r.levelno == logging.DEBUG
        assert r.ffmpeg_level == 16  # FFmpeg says AV_LOG_ERROR
        assert r.video_path == str(path)
        assert re.match(r"^\[open_gop\.mp4\] \[h264 @ 0x[0-9a-f]+\] mmco: unref short failure$", r.getMessage())
    assert [r for r in records if r.levelno > logging.INFO] == []


@pytest.fixture
def damaged(clip):
    """The closed-GOP clip with bytes inverted in the slice data of one picture, checked
    first for what the tests rely on: FFmpeg's decoder says "error while decoding MB"."""
    path = clip("damaged_p.h264")
    log = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", str(path), "-f", "null", "-"],
                         capture_output=True, text=True, env=reference_env()).stderr
    assert "error while decoding MB" in log, f"the clip's premise: the ffmpeg CLI says it meets an error in " \
                                              f"a macroblock of {path.name}"
    return path


def test_other_lines_keep_ffmpegs_level(damaged, records):
    session = morvane.H264DecoderSession(damaged)
    read_every_frame(session)
    errors = [r for r in records if r.levelno == logging.ERROR]
    assert errors and all(r.ffmpeg_level == 16 for r in errors)
    assert any("error while decoding MB" in r.getMessage() for r in errors)


@pytest.mark.parametrize("container", ["h264", "mp4"])
def test_every_line_names_its_file_in_the_message_and_the_record(damaged, tmp_path, container, records):
    """The demuxer's, the stream scan's and the decoder's lines alike, for formatters that
    print the message alone."""
    path = damaged
    if container == "mp4":
        path = tmp_path / "damaged.mp4"
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(damaged), "-c", "copy", str(path)],
                       check=True, capture_output=True)
    session = morvane.H264DecoderSession(path, threads=1)
    for i in range(session.num_frames):
        try:
            session.get_qpmap(i)
        except RuntimeError:
            pass
    assert any("error while decoding MB" in r.getMessage() for r in records)
    for r in records:
        assert r.video_path == str(path), r.getMessage()
        assert r.getMessage().startswith(f"[{path.name}] ["), r.getMessage()


UNCONFIGURED = r"""
import random, sys
import morvane
s = morvane.H264DecoderSession(sys.argv[1])
for i in random.Random(0).sample(range(s.num_frames), 100):
    s.get_qpmap(i)
print("done")
"""


# What an import on an FFmpeg without the project's patch says once (test_build.py), which
# is not FFmpeg's log.
NO_BUILD_WARNING = {"PYTHONWARNINGS": "ignore:morvane runs on an FFmpeg without the project:RuntimeWarning"}


def test_seeks_print_nothing_with_logging_unconfigured(clip):
    done = run_python(UNCONFIGURED, clip("open_gop.mp4"), env=NO_BUILD_WARNING)
    assert done.returncode == 0 and done.stdout == "done\n"
    assert done.stderr == ""


def test_a_damaged_file_still_says_so_on_stderr_with_logging_unconfigured(damaged):
    # Python's last-resort handler prints WARNING and above, as FFmpeg printed its errors.
    done = run_python(UNCONFIGURED.replace("random.Random(0).sample(range(s.num_frames), 100)",
                                           "range(s.num_frames)").replace("s.get_qpmap(i)", "s.get_qpmap(i) if i != 37 else 0"),
                      damaged)
    assert done.returncode == 0, done.stderr
    assert "error while decoding MB" in done.stderr
    assert "mmco: unref short failure" not in done.stderr


def test_lines_from_frame_threads_under_load_reach_the_session_that_logged_them(clip, records):
    # Eight sessions with frame threads seek about on eight threads while two more threads
    # run Python code, holding the GIL most of the time: a log callback that took the GIL
    # from FFmpeg's threads would stall or deadlock here, the more so as sessions are
    # dropped (their decoders joined) with the GIL held.
    names = ["open_gop.mp4", "open_gop.mkv", "open_gop.mov", "open_gop.ts"] * 2
    paths = [str(clip(n)) for n in names]
    stop = threading.Event()
    owner = {}

    def busy():
        while not stop.is_set():
            sum(range(1000))

    def work(k):
        owner[threading.current_thread().name] = paths[k]
        for round_ in range(3):
            session = morvane.H264DecoderSession(paths[k])
            seek_around(session, seed=k * 10 + round_, count=25)
            if round_ == 2:
                session.close()  # its last lines come out here
            del session

    spinners = [threading.Thread(target=busy) for _ in range(2)]
    workers = [threading.Thread(target=work, args=(k,), name=f"worker-{k}") for k in range(len(paths))]
    for t in spinners + workers:
        t.start()
    for t in workers:
        t.join(timeout=120)
    stop.set()
    for t in spinners:
        t.join()
    assert not any(t.is_alive() for t in workers), "a worker hung"
    seek_lines = [r for r in records if "mmco: unref short failure" in r.getMessage()]
    by_thread = {r.threadName for r in seek_lines}
    assert by_thread >= set(owner), "every worker's session logged"
    # A line is forwarded by the call of its own session, on that session's thread; only
    # lines of a session dropped meanwhile may come out in another one.
    stray = [r for r in seek_lines if r.threadName in owner and owner[r.threadName] != r.video_path]
    assert len(stray) <= len(seek_lines) // 10, [(r.threadName, r.video_path) for r in stray]



DROPPED = re.compile(r"^\d+ (more )?FFmpeg messages were dropped")


@pytest.mark.parametrize("name", ["open_gop.ts", "closed_gop.h264", "open_gop.mp4", "closed_gop.avi"])
def test_every_line_names_its_file_at_ffmpegs_debug_level(clip, records, avutil, name):
    # At DEBUG the H.264 parsers speak too: the one a demuxer makes for itself, and the
    # scan's, whose contexts point at no session; and the demuxer's I/O as it closes.
    avutil.av_log_set_level(48)  # AV_LOG_DEBUG
    path = str(clip(name))
    session = morvane.H264DecoderSession(path)
    seek_around(session, count=10)
    session.close()
    assert len(records) > 50
    assert [r.getMessage() for r in records if r.video_path != path and not DROPPED.match(r.getMessage())] == []


class Handler(logging.Handler):
    """Runs `act(record)` for each record of the logger, and keeps the records."""

    def __init__(self, act):
        super().__init__()
        self.act = act
        self.got = []

    def emit(self, record):
        self.got.append(record)
        self.act(record)


@pytest.fixture
def handler(records):
    """handler(act) installs a Handler on the logger for the test."""
    made = []

    def install(act):
        made.append(Handler(act))
        logging.getLogger(LOGGER).addHandler(made[-1])
        return made[-1]

    yield install
    for h in made:
        logging.getLogger(LOGGER).removeHandler(h)


def test_a_handler_that_opens_the_file_a_record_names_ends(damaged, handler):
    # Each opening logs lines of its own, which would reach the handler again, without end
    # but for the recursion limit: what logging a line makes FFmpeg log is dropped instead,
    # and counted.
    opened = []

    def read_all(path):
        s = morvane.H264DecoderSession(path)
        read_every_frame(s)
        return s.num_frames

    def open_it(record):
        if record.video_path and len(opened) < 20:
            opened.append(read_all(record.video_path))

    h = handler(open_it)
    read_all(damaged)
    named = [r for r in h.got if r.video_path]
    said = [r.getMessage() for r in h.got if "were dropped: logged while logging handled" in r.getMessage()]
    assert named and len(opened) == min(len(named), 20)
    # One line for each call whose lines a handler made FFmpeg log more.
    line = re.compile(r"^\d+ FFmpeg messages were dropped: logged while logging handled earlier ones$")
    assert said and all(line.match(m) for m in said), said


def test_a_handler_that_closes_the_session_its_record_names(damaged, handler):
    session = morvane.H264DecoderSession(damaged)
    handler(lambda record: session.close() if record.video_path == str(damaged) else None)
    with pytest.raises(ValueError, match="^Session is closed$"):
        read_every_frame(session)
    assert session.closed


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit])
def test_ctrl_c_in_a_logging_handler_reaches_the_caller(damaged, handler, raised):
    def interrupt(record):
        if record.levelno >= logging.ERROR:
            raise raised()

    # One decoder thread: the damaged picture's lines are all logged inside the call that
    # decodes it, so lines come after the one that raises. Frame threads may still be
    # decoding it when the call hands its lines over, and log the rest in the next call.
    session = morvane.H264DecoderSession(damaged, threads=1)
    h = handler(interrupt)
    with pytest.raises(raised):
        read_every_frame(session)
    assert h.got[-1].levelno >= logging.ERROR
    # The lines after it were dropped, and the next call says how many.
    h.act = lambda record: None
    before = len(h.got)
    session.get_qpmap(0)
    assert [r for r in h.got[before:] if re.match(r"^\d+ more FFmpeg messages were dropped$", r.getMessage())]
