"""get_batch(): frames as stacked arrays, against the Frames get_frames() gives for the same
indices: every format the catalogue has, repeats and negative indices, the widening dtypes,
a size change within the batch, and the refusals; batches pickled (and sent back from worker
processes: test_frame_pickling.py)."""

import pickle

import numpy as np
import pytest

import morvane
from frame_dataset import batch_contents

CLIPS = ["small_gop.mp4", "yuv420p10.mp4", "gray_odd.mp4", "yuv444p_odd.mp4", "yuv422p.mp4", "open_gop.h264"]


@pytest.mark.parametrize("name", CLIPS)
def test_a_batch_holds_what_the_frames_hold(clip, name):
    with morvane.H264DecoderSession(clip(name)) as s:
        indices = [7, 0, 7, -1, len(s) // 2, 3]
        b = s.get_batch(indices)
        frames = s.get_frames(indices)
    n = len(indices)
    assert len(b) == n and repr(b).startswith(f"<morvane.Batch {n} frames, Y {n}x")
    assert len(b.planes) == len(frames[0].planes)
    for p, plane in enumerate(b.planes):
        assert plane.flags.c_contiguous and plane.dtype == frames[0].planes[p].dtype
        assert np.array_equal(plane, np.stack([f.planes[p] for f in frames]))
    assert b.qp.dtype == np.int8 and np.array_equal(b.qp, np.stack([f.qp for f in frames]))
    assert b.chroma_qp_offset.shape == (n, 2) and b.chroma_qp_offset.tolist() == [list(f.chroma_qp_offset) for f in frames]
    assert b.index.tolist() == [f.index for f in frames]
    assert b.pts.dtype == np.int64 and b.pts.tolist() == [f.pts for f in frames]
    assert b.time.dtype == np.float64 and b.time.tolist() == [f.time for f in frames]
    assert b.key_frame.dtype == np.bool_ and b.key_frame.tolist() == [f.key_frame for f in frames]
    assert b.pict_type == [f.pict_type for f in frames]


@pytest.mark.parametrize("name, bits", [("yuv420p10.mp4", 10), ("small_gop.mp4", 8)])
@pytest.mark.parametrize("dtype", ["int16", np.int16, "float32", np.dtype("float32")])
def test_widening_keeps_every_value(clip, name, bits, dtype):
    with morvane.H264DecoderSession(clip(name)) as s:
        own = s.get_batch([1, 4])
        wide = s.get_batch([1, 4], dtype=dtype)
    for a, b in zip(own.planes, wide.planes):
        assert b.dtype == np.dtype(dtype) and b.flags.c_contiguous
        assert np.array_equal(a.astype(np.float64), b.astype(np.float64))
    assert own.planes[0].max() < 2 ** bits and own.planes[0].max() > 2 ** (bits - 2)  # the samples span the depth


def test_a_batch_widened_for_torch_takes_arithmetic(clip):
    torch = pytest.importorskip("torch")
    with morvane.H264DecoderSession(clip("yuv420p10.mp4")) as s:
        y = torch.from_numpy(s.get_batch([0, 1], dtype="int16").planes[0])
    assert y.dtype == torch.int16 and int((y + 1).max()) == int(y.max()) + 1


def test_a_size_change_names_the_first_index_of_another_size(clip):
    with morvane.H264DecoderSession(clip("size_change.h264")) as s:
        sizes = [(f.width, f.height) for f in s]
        other = next(i for i, size in enumerate(sizes) if size != sizes[0])
        same = [i for i, size in enumerate(sizes) if size == sizes[0]]
        assert s.get_batch(same[:3]).planes[0].shape == (3, sizes[0][1], sizes[0][0])
        with pytest.raises(ValueError, match=(
                f"^Frame {other} is {sizes[other][0]}x{sizes[other][1]} yuv420p, the batch's first frame \\(0\\) "
                f"{sizes[0][0]}x{sizes[0][1]} yuv420p: a batch holds frames of one size$")):
            s.get_batch([0, 1, other, other + 1, other + 2])


def test_refusals(clip):
    s = morvane.H264DecoderSession(clip("yuv420p10.mp4"))
    with pytest.raises(IndexError, match="Frame index 100 out of range"):
        s.get_batch([0, 100])
    with pytest.raises(ValueError, match="^A batch needs at least one index$"):
        s.get_batch([])
    with pytest.raises(ValueError, match="^dtype uint8 is not one a batch of uint16 samples is given as"):
        s.get_batch([0], dtype="uint8")
    with pytest.raises(TypeError):
        s.get_batch([0], dtype="no such type")
    assert s.get_batch([0], dtype="uint16").planes[0].dtype == np.uint16
    s.close()
    with pytest.raises(ValueError, match="closed"):
        s.get_batch([0])


@pytest.mark.parametrize("name", CLIPS)
@pytest.mark.parametrize("dtype", [None, "int16", "float32"])
def test_a_batch_unpickles_with_the_same_arrays_and_facts(clip, name, dtype):
    with morvane.H264DecoderSession(clip(name)) as s:
        b = s.get_batch([7, 0, 7, -1, 3], dtype=dtype)
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        c = pickle.loads(pickle.dumps(b, protocol=protocol))
        assert type(c) is morvane.Batch and repr(c) == repr(b)
        assert batch_contents(c) == batch_contents(b)
        assert all(p.flags.c_contiguous for p in c.planes)
        # The copy pickles again the same.
        assert batch_contents(pickle.loads(pickle.dumps(c))) == batch_contents(b)


def test_a_pickled_batch_state_is_checked_as_a_whole(clip):
    with morvane.H264DecoderSession(clip("small_gop.mp4")) as s:
        state = s.get_batch([0, 1, 2]).__getstate__()
    planes, qp, offsets, index, pts, time, key, pict_type = state

    def changed(k, value):
        return state[:k] + (value,) + state[k + 1:]

    bad = [
        (), state[:-1], state + (None,),
        changed(0, list(planes)), changed(0, ()), changed(0, planes * 2), changed(0, (planes[0][:2],) + planes[1:]),
        changed(0, (planes[0].astype(np.int32),) + planes[1:]), changed(0, (planes[0], planes[1].astype(np.int16), planes[2])),
        changed(0, (planes[0][0],) + planes[1:]), changed(0, (planes[0][:0], planes[1][:0], planes[2][:0])),
        changed(1, qp.astype(np.int16)), changed(1, qp[:2]), changed(2, offsets[:, :1]), changed(2, offsets.tolist()),
        changed(3, index.astype(np.int64)), changed(4, pts[:2]), changed(5, time.astype(np.float32)),
        changed(6, key.astype(np.uint8)), changed(7, pict_type[:2]), changed(7, tuple(pict_type)),
        changed(7, [1, 2, 3]),
    ]
    for k, wrong in enumerate(bad):
        with pytest.raises(ValueError, match="^Invalid pickled Batch state$"):
            morvane.Batch.__new__(morvane.Batch).__setstate__(wrong)
    # Arrays that are not C-contiguous are taken as copies that are.
    flipped = changed(0, tuple(p[::-1] for p in planes))
    b = morvane.Batch.__new__(morvane.Batch)
    b.__setstate__(flipped)
    assert all(p.flags.c_contiguous and np.array_equal(p, q[::-1]) for p, q in zip(b.planes, planes))
