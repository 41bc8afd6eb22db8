"""A file that changes under a session. The session takes its file's size, mtime and a
hash of its first and last 64 KiB at opening; an opening of the same path later (an
unpickled copy, a forked child), a request that seeks and one that meets the end of the
input compare them, and a mismatch raises RuntimeError("File changed since it was opened:
PATH") instead of handing out another file's pictures under the old index. A file replaced
at its path (a new inode) is still the old one to a session that has it open."""

import os
import pickle
import shutil
import subprocess
import sys

import pytest

import morvane

CHANGED = "File changed since it was opened: {}"


def replaced(path, other):
    """Another video put at the path: a new inode; what has the old one open keeps it."""
    shutil.copyfile(other, str(path) + ".new")
    os.replace(str(path) + ".new", path)


def rewritten(path, other):
    """Another video written over the same inode, as a tool writing in place would."""
    with open(path, "r+b") as f:
        f.write(other.read_bytes())
        f.truncate()


def truncated(path, other):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)


def outcome(call):
    try:
        call()
        return "ok"
    except RuntimeError as e:
        return str(e)


@pytest.fixture
def opened(clip, tmp_path):
    """opened(name) -> (session over a copy of clip `name`, the copy, every frame's QP map)."""

    def make(name):
        path = tmp_path / name
        path.write_bytes(clip(name).read_bytes())
        session = morvane.H264DecoderSession(path, threads=1, cache_frames=4)
        qp = [session.get_qpmap(i).tobytes() for i in range(session.num_frames)]
        return session, path, qp

    return make


# The clip, the other video a change puts in its place, and how.
CHANGES = {
    "mp4-replaced": ("closed_gop.mp4", "open_gop.mp4", replaced),
    "ts-rewritten-in-place": ("closed_gop.ts", "open_gop.ts", rewritten),
    "mp4-rewritten-in-place": ("closed_gop.mp4", "open_gop.mp4", rewritten),
    "ts-truncated": ("closed_gop.ts", None, truncated),
    "mp4-truncated": ("closed_gop.mp4", None, truncated),
}


@pytest.mark.parametrize("name, other, change", CHANGES.values(), ids=CHANGES.keys())
def test_an_unpickled_copy_refuses_a_changed_file(opened, clip, name, other, change):
    session, path, _ = opened(name)
    data = pickle.dumps(session)
    change(path, other and clip(other))
    assert outcome(lambda: pickle.loads(data)) == CHANGED.format(path)


# The child forks with the file unchanged, and opens it again only when it reads, after
# the parent has changed it.
FORKED = r"""
import os, sys, warnings
import morvane
warnings.simplefilter("ignore", DeprecationWarning)
s = morvane.H264DecoderSession(sys.argv[1], threads=1, cache_frames=4)
s.get_qpmap(0)
said_r, said_w = os.pipe()
go_r, go_w = os.pipe()
pid = os.fork()
if pid == 0:
    os.read(go_r, 1)
    try:
        s.get_qpmap(s.num_frames - 1)
        said = "ok"
    except RuntimeError as e:
        said = str(e)
    os.write(said_w, said.encode())
    os._exit(0)
print("forked", flush=True)
sys.stdin.readline()
os.write(go_w, b"x")
print(os.read(said_r, 4096).decode())
os.waitpid(pid, 0)
"""


@pytest.mark.parametrize("name, other, change", CHANGES.values(), ids=CHANGES.keys())
def test_a_forked_child_refuses_a_changed_file(clip, tmp_path, name, other, change):
    path = tmp_path / name
    path.write_bytes(clip(name).read_bytes())
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}
    proc = subprocess.Popen([sys.executable, "-c", FORKED, str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    assert proc.stdout.readline() == "forked\n"
    change(path, other and clip(other))
    out, err = proc.communicate("go\n", timeout=60)
    assert proc.returncode == 0, err
    assert out.strip() == CHANGED.format(path)


@pytest.mark.parametrize("name, other, change", [c for k, c in CHANGES.items() if "replaced" not in k],
                         ids=[k for k in CHANGES if "replaced" not in k])
def test_an_open_session_refuses_a_file_changed_in_place(opened, clip, name, other, change):
    # The next request that seeks, or that meets the end of the input, says so; frames
    # already cached are still the old file's.
    session, path, qp = opened(name)
    change(path, other and clip(other))
    assert outcome(lambda: session.get_qpmap(0)) == CHANGED.format(path)
    assert outcome(lambda: session.get_qpmap(session.num_frames - 1)) == "ok"  # cached
    assert session.get_qpmap(session.num_frames - 1).tobytes() == qp[-1]


def test_an_open_session_reads_on_the_file_it_opened_when_another_replaces_it(opened, clip):
    session, path, qp = opened("closed_gop.mp4")
    replaced(path, clip("open_gop.mp4"))
    order = [50, 0, session.num_frames - 1, 10, session.num_frames - 2, 77]
    assert [session.get_qpmap(i).tobytes() == qp[i] for i in order] == [True] * len(order)
    assert morvane.H264DecoderSession(path).num_frames != session.num_frames  # the path is another file now
