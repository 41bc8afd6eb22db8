"""get_batch(): frames as stacked arrays, against the Frames get_frames() gives for the same
indices: every format the catalogue has, repeats and negative indices, the widening dtypes,
a size change within the batch, and the refusals."""

import numpy as np
import pytest

import morvane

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
