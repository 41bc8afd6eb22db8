"""File-likes that share one file: the members of a tar shard. A member of an uncompressed
tar is a range of the tar's file and is read at offsets on a descriptor of the session's own,
so sessions over members of one TarFile give every frame exactly in forked workers (a
multiprocessing pool with the fork start method, as a DataLoader's workers) and in threads.
A file-like that cannot be read so (a compressed tar's member, a file-like of the caller's
over a file) raises a clear error in a forked child instead of reading where another process
moved the shared offset; a BytesIO is the child's own memory and reads on."""

from __future__ import annotations

import io
import multiprocessing
import os
import pickle
import random
import re
import sys
import tarfile
import threading

import pytest

import morvane
from process_state import run_python

CLIPS = ["open_gop.mp4", "closed_gop.mp4", "closed_gop.mkv", "open_gop.mkv"]
EPOCHS = 6
WORKERS = 4
READS = 150  # per thread


def label(name):
    return (name * 301).encode()


def frame_of(session, i):
    return session.get_qpmap(i).tobytes(), tuple(session.get_plane(i, p).tobytes() for p in range(3))


@pytest.fixture(scope="module")
def shard(clip, tmp_path_factory):
    """An uncompressed tar of the clips, each after a label member of an odd size (their
    offsets in the shard are not their own), and a gzip-compressed one; the frames of each
    clip, read by path."""
    folder = tmp_path_factory.mktemp("shard")
    plain, packed = folder / "shard.tar", folder / "shard.tar.gz"
    for path, mode in [(plain, "w"), (packed, "w:gz")]:
        with tarfile.open(path, mode) as tar:
            for name in CLIPS:
                info = tarfile.TarInfo(name + ".txt")
                info.size = len(label(name))
                tar.addfile(info, io.BytesIO(label(name)))
                tar.add(clip(name), name)
    reference = {}
    for name in CLIPS:
        s = morvane.H264DecoderSession(clip(name), threads=1)
        reference[name] = [frame_of(s, i) for i in range(s.num_frames)]
    return plain, packed, reference


# Set in the parent before the pool forks; the workers inherit the sessions.
SESSIONS: dict = {}


def read_in_worker(job):
    name, frames = job
    got = []
    for i in frames:
        try:
            got.append((i, frame_of(SESSIONS[name], i)))
        except Exception as e:  # noqa: BLE001 - a wrong read, reported by the parent
            got.append((i, repr(e)))
    return got


def jobs(reference, epoch):
    rng = random.Random(epoch)
    out = []
    for name, ref in reference.items():
        frames = rng.sample(range(len(ref)), len(ref))
        out += [(name, frames[k:k + 8]) for k in range(0, len(frames), 8)]
    rng.shuffle(out)
    return out


OPENERS = {
    "path": lambda p: tarfile.open(p),
    "path r:": lambda p: tarfile.open(p, "r:"),
    "file object": lambda p: tarfile.open(fileobj=open(p, "rb")),
    "file object r:": lambda p: tarfile.open(fileobj=open(p, "rb", buffering=0), mode="r:"),
    "BytesIO": lambda p: tarfile.open(fileobj=io.BytesIO(p.read_bytes())),
}


@pytest.mark.parametrize("opener", list(OPENERS))
def test_a_fork_pool_over_members_of_one_tar_gives_every_frame(shard, opener):
    plain, _, reference = shard
    tar = OPENERS[opener](plain)
    SESSIONS.clear()
    SESSIONS.update({name: morvane.H264DecoderSession(tar.extractfile(name)) for name in reference})
    for s in SESSIONS.values():
        s.get_qpmap(0)  # the parent has read: the tar's file offset is somewhere in it
    wrong = []
    try:
        with multiprocessing.get_context("fork").Pool(WORKERS) as pool:
            for epoch in range(EPOCHS):
                for (name, _), got in zip(jobs(reference, epoch), pool.imap(read_in_worker, jobs(reference, epoch))):
                    wrong += [(epoch, name, i) for i, frame in got if frame != reference[name][i]]
                # The parent reads on between epochs, through the same tar.
                for name, s in SESSIONS.items():
                    i = epoch * 7 % len(reference[name])
                    if frame_of(s, i) != reference[name][i]:
                        wrong.append((epoch, name, i, "parent"))
    finally:
        SESSIONS.clear()
        tar.close()
    assert wrong == []


@pytest.mark.parametrize("opener", list(OPENERS))
def test_threads_over_members_of_one_tar_give_every_frame(shard, records, opener):
    plain, _, reference = shard
    tar = OPENERS[opener](plain)
    sessions = {name: morvane.H264DecoderSession(tar.extractfile(name), cache_frames=1) for name in reference}
    wrong, errors = [], []
    labels = threading.Lock()
    # Switching threads as often as Python can makes a read of another thread come between
    # any two of a reader's steps; the verdict does not depend on it.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)

    def read(seed):
        try:
            rng = random.Random(seed)
            for _ in range(READS):
                name = rng.choice(CLIPS)
                i = rng.randrange(len(reference[name]))
                if frame_of(sessions[name], i) != reference[name][i]:
                    wrong.append((name, i))
                # The caller reads the sample's label from the same TarFile meanwhile,
                # under a lock of its own: tarfile's reads seek the tar's file too.
                with labels:
                    if tar.extractfile(name + ".txt").read() != label(name):
                        wrong.append((name, "label"))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    try:
        threads = [threading.Thread(target=read, args=(seed,)) for seed in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
        tar.close()
    assert (wrong, errors) == ([], [])
    # A read of another member's bytes is mostly caught by the decoder, and the frame decoded
    # again from an earlier start: what the decoder said shows it. A seek into an open GOP
    # says this one from a path too.
    said = {r.getMessage().rsplit("] ", 1)[-1] for r in records}
    assert said <= {"mmco: unref short failure"}


def test_a_member_is_read_at_its_range(shard):
    # The member's position, the tar's file offset and the tar's closing are the caller's.
    plain, _, reference = shard
    with open(plain, "rb") as f:
        tar = tarfile.open(fileobj=f)
        member = tar.extractfile("closed_gop.mkv")
        member.seek(5)
        offset = os.lseek(f.fileno(), 0, os.SEEK_CUR)
        s = morvane.H264DecoderSession(member)
        assert frame_of(s, 30) == reference["closed_gop.mkv"][30]
        assert member.tell() == 5 and os.lseek(f.fileno(), 0, os.SEEK_CUR) == offset
        tar.close()
    assert frame_of(s, 3) == reference["closed_gop.mkv"][3]


CHILD = r"""
import io, os, sys, tarfile
import morvane

kind, plain, packed, video = sys.argv[1:5]

class Over:
    "A file-like of the caller's over an open file: reads move the file's offset."
    def __init__(self, f): self.f = f
    def read(self, n=-1): return self.f.read(n)
    def seek(self, offset, whence=0): return self.f.seek(offset, whence)

name = os.path.basename(video)
source = {
    "gzip member": lambda: tarfile.open(packed, "r:gz").extractfile(name),
    "autodetected gzip member": lambda: tarfile.open(packed).extractfile(name),
    "file-like over a file": lambda: Over(open(video, "rb")),
    "BytesIO": lambda: io.BytesIO(tarfile.open(plain).extractfile(name).read()),
    "member of a tar over a BytesIO": lambda: tarfile.open(fileobj=io.BytesIO(open(plain, "rb").read())).extractfile(name),
}[kind]()
s = morvane.H264DecoderSession(source)
expected = s.get_qpmap(40).tobytes()
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(r)
    try:
        ok = s.get_qpmap(40).tobytes() == expected
        os.write(w, b"read " + str(ok).encode())
    except Exception as e:
        os.write(w, (type(e).__name__ + ": " + str(e)).encode())
    os._exit(0)
os.close(w)
said = os.read(r, 4096).decode()
os.waitpid(pid, 0)
# The parent's session reads on.
print(said)
print(s.get_qpmap(40).tobytes() == expected)
"""


@pytest.mark.parametrize("kind, type_name", [
    ("gzip member", "tarfile.ExFileObject"),
    ("autodetected gzip member", "tarfile.ExFileObject"),
    ("file-like over a file", "__main__.Over"),
])
def test_a_file_like_that_shares_a_file_raises_in_a_forked_child(clip, shard, kind, type_name):
    plain, packed, _ = shard
    done = run_python(CHILD, kind, plain, packed, clip(CLIPS[0]), timeout=120)
    assert done.returncode == 0, done.stderr
    said, parent = done.stdout.splitlines()
    assert said == "RuntimeError: " + (
        f"Cannot read <file-like {type_name}> in a forked child: it came from the parent, and its reads may "
        "move a file offset that the parent shares; open the session in the child, or pass a path, "
        "a buffer or a member of an uncompressed tar"), done.stdout
    assert parent == "True"


@pytest.mark.parametrize("kind", ["BytesIO", "member of a tar over a BytesIO"])
def test_a_file_like_in_memory_reads_on_in_a_forked_child(clip, shard, kind):
    plain, packed, _ = shard
    done = run_python(CHILD, kind, plain, packed, clip(CLIPS[0]), timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["read", "True", "True"], done.stdout


@pytest.mark.parametrize("mode", ["r:", "r:gz"])
def test_a_session_over_a_member_refuses_to_pickle(shard, mode):
    plain, packed, _ = shard
    with tarfile.open(plain if mode == "r:" else packed, mode) as tar:
        s = morvane.H264DecoderSession(tar.extractfile("open_gop.mp4"))
        with pytest.raises(TypeError, match="^" + re.escape(
                "cannot pickle a session over tarfile.ExFileObject: open it from a path, a URL or a buffer") + "$"):
            pickle.dumps(s)
