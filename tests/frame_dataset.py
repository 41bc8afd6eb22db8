"""Map-style Datasets whose items are Frames or Batches, as a training loop's would be: what
worker processes (a DataLoader's, a multiprocessing pool's) send back to the parent by pickling.
A module of its own, so that a spawned child imports it by name."""

import morvane


class FrameDataset:
    def __init__(self, path, **options):
        # The session pickles as its path and options and opens again in each worker.
        self.session = morvane.H264DecoderSession(path, threads=1, **options)

    def __len__(self):
        return len(self.session)

    def __getitem__(self, i):
        return self.session[i]


def read_frames(path, indices):
    with morvane.H264DecoderSession(path, threads=1) as s:
        return s.get_frames(indices)


class BatchDataset:
    """A Dataset whose items are Batches of `size` consecutive frames."""

    def __init__(self, path, size, **options):
        self.session = morvane.H264DecoderSession(path, threads=1, **options)
        self.size = size

    def __len__(self):
        return len(self.session) // self.size

    def __getitem__(self, i):
        return self.session.get_batch(range(i * self.size, (i + 1) * self.size))


def read_batch(path, indices, dtype=None):
    with morvane.H264DecoderSession(path, threads=1) as s:
        return s.get_batch(indices, dtype=dtype)


def send_batch(queue, path, indices, dtype=None):
    queue.put(read_batch(path, indices, dtype))


def batch_contents(b):
    """Everything a Batch holds, as plain values that compare exactly: each array's dtype,
    shape and bytes, and the picture types."""
    def array(a):
        return a.dtype.str, a.shape, a.tobytes()

    return (len(b), tuple(array(p) for p in b.planes),
            *(array(getattr(b, name)) for name in ("qp", "chroma_qp_offset", "index", "pts", "time", "key_frame")),
            list(b.pict_type))


def contents(item):
    """A Frame or a Batch as a value that compares exactly and sorts by its (first) index."""
    if isinstance(item, morvane.Frame):
        return item.index, item
    return int(item.index[0]), batch_contents(item)
