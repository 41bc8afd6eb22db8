"""Frames pickle as their data and unpickle as equal Frames: on their own, through the
worker processes of a multiprocessing pool and a DataLoader (fork and spawn; Batches too),
and through a dask cluster. A Frame that does not pickle leaves a DataLoader's parent waiting for good,
so those cases run in their own interpreter under a timeout."""

import pickle

import numpy as np
import pytest

import morvane
from process_state import run_python

CLIPS = ["small_gop.mp4", "yuv420p10.mp4", "gray_odd.mp4", "yuv444p_odd.mp4", "small_gop.h264", "crop_offset.mp4"]


@pytest.mark.parametrize("name", CLIPS)
def test_a_frame_unpickles_as_an_equal_frame_with_the_same_data(clip, name):
    with morvane.H264DecoderSession(clip(name)) as s:
        frames = s.get_frames([0, 1, len(s) // 2, len(s) - 1])
    for f in frames:
        for protocol in (2, pickle.HIGHEST_PROTOCOL):
            g = pickle.loads(pickle.dumps(f, protocol=protocol))
            assert type(g) is morvane.Frame and g == f and hash(g) == hash(f) and repr(g) == repr(f)
            for attribute in ("index", "pts", "time", "key_frame", "pict_type", "width", "height",
                              "chroma_qp_offset"):
                assert getattr(g, attribute) == getattr(f, attribute), attribute
            assert np.array_equal(g.qp, f.qp) and g.qp.dtype == np.int8
            assert len(g.planes) == len(f.planes)
            for a, b in zip(g.planes, f.planes):
                assert a.dtype == b.dtype and a.flags.c_contiguous and np.array_equal(a, b)
            # The copy's own planes: it pickles again the same.
            assert pickle.loads(pickle.dumps(g)) == f
    assert frames[0] != frames[1] and frames[0] != "a frame"


def test_an_unpickled_frame_is_read_only_and_refuses_bad_states(clip):
    with morvane.H264DecoderSession(clip("small_gop.mp4")) as s:
        f = pickle.loads(pickle.dumps(s[3]))
    with pytest.raises(AttributeError):
        f.index = 4
    with pytest.raises(ValueError, match="Invalid pickled Frame state"):
        morvane.Frame.__new__(morvane.Frame).__setstate__(())


POOL = r"""
import multiprocessing, sys
import morvane
from frame_dataset import read_frames
path, method = sys.argv[1], sys.argv[2]
with morvane.H264DecoderSession(path, threads=1) as s:
    expected = s.get_frames(range(len(s)))
with multiprocessing.get_context(method).Pool(2) as pool:
    parts = [(path, list(range(i, min(i + 2, len(expected))))) for i in range(0, len(expected), 2)]
    got = [f for part in pool.starmap(read_frames, parts) for f in part]
assert got == expected, [f.index for f in got]
print("ok", len(got))
"""


BATCH_POOL = r"""
import multiprocessing, sys
import morvane
from frame_dataset import batch_contents, read_batch, send_batch
path, method = sys.argv[1], sys.argv[2]
parts = [(path, [i, i + 1, 0], dtype) for i, dtype in zip(range(0, 24, 3), [None, "int16", "float32"] * 3)]
expected = [batch_contents(read_batch(*part)) for part in parts]
context = multiprocessing.get_context(method)
with context.Pool(2) as pool:
    got = [batch_contents(b) for b in pool.starmap(read_batch, parts)]
assert got == expected
# Through a queue, as a DataLoader's workers send their items.
queue = context.Queue()
workers = [context.Process(target=send_batch, args=(queue, *part)) for part in parts[:3]]
for w in workers:
    w.start()
got = sorted((batch_contents(queue.get()) for _ in workers), key=expected.index)
for w in workers:
    w.join()
assert got == expected[:3] and [w.exitcode for w in workers] == [0, 0, 0]
print("ok", len(expected))
"""


# Batches also through a queue, as a DataLoader's workers send their items.
@pytest.mark.parametrize("script, out", [(POOL, "ok 25\n"), (BATCH_POOL, "ok 8\n")], ids=["frames", "batches"])
@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_items_come_back_from_pool_workers(clip, method, script, out):
    done = run_python(script, clip("small_gop.mp4"), method, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == out


DATALOADER = r"""
import sys
import torch
from frame_dataset import BatchDataset, FrameDataset, contents
path, method, kind = sys.argv[1:4]
dataset = FrameDataset(path, cache_frames=4) if kind == "frames" else BatchDataset(path, 3, cache_frames=4)
loader = torch.utils.data.DataLoader(dataset, batch_size=4, shuffle=True, num_workers=2,
                                     multiprocessing_context=method, collate_fn=list,
                                     generator=torch.Generator().manual_seed(0))
got = sorted(contents(item) for items in loader for item in items)
assert got == [contents(dataset[i]) for i in range(len(dataset))]
print("ok", len(got))
"""


@pytest.mark.parametrize("kind, items", [("frames", 25), ("batches", 8)])
@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_dataloader_with_two_workers_gives_its_items(clip, method, kind, items):
    pytest.importorskip("torch", reason="torch is not installed here (examples/requirements-torch.txt)")
    done = run_python(DATALOADER, clip("small_gop.mp4"), method, kind, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"ok {items}\n"


DASK = r"""
import sys
from dask.distributed import Client, LocalCluster
import morvane
from frame_dataset import read_frames
path = sys.argv[1]
with morvane.H264DecoderSession(path, threads=1) as s:
    expected = s.get_frames(range(len(s)))
with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
        Client(cluster) as client:
    got = client.gather(client.map(read_frames, [path] * 2, [[0, 5, 24], [12, 13]]))
    assert got == [[expected[i] for i in (0, 5, 24)], [expected[12], expected[13]]]
    # And from the client to a worker and back.
    [scattered] = client.scatter([expected[7]])
    assert client.submit(lambda f: (f.index, f), scattered).result() == (7, expected[7])
print("ok")
"""


def test_frames_travel_through_a_dask_cluster(clip):
    pytest.importorskip("distributed", reason="dask.distributed is not installed here (make examples-deps installs it)")
    done = run_python(DASK, clip("small_gop.mp4"), timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ok\n"
