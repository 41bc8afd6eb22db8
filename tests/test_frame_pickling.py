"""Frames pickle as their data and unpickle as equal Frames: on their own, through the
worker processes of a multiprocessing pool and a DataLoader (fork and spawn), and through a
dask cluster. A Frame that does not pickle leaves a DataLoader's parent waiting for good,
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


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_frames_come_back_from_pool_workers(clip, method):
    done = run_python(POOL, clip("small_gop.mp4"), method, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ok 25\n"


DATALOADER = r"""
import sys
import torch
import morvane
from frame_dataset import FrameDataset
path, method = sys.argv[1], sys.argv[2]
dataset = FrameDataset(path, cache_frames=4)
loader = torch.utils.data.DataLoader(dataset, batch_size=4, shuffle=True, num_workers=2,
                                     multiprocessing_context=method, collate_fn=list,
                                     generator=torch.Generator().manual_seed(0))
got = sorted((f for batch in loader for f in batch), key=lambda f: f.index)
with morvane.H264DecoderSession(path, threads=1) as s:
    assert got == s.get_frames(range(len(s)))
print("ok", len(got))
"""


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_dataloader_with_two_workers_gives_its_frames(clip, method):
    pytest.importorskip("torch", reason="torch is not installed here (examples/requirements-torch.txt)")
    done = run_python(DATALOADER, clip("small_gop.mp4"), method, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ok 25\n"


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
