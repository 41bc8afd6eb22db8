"""A map-style Dataset whose items are Frames, as a training loop's would be: what worker
processes (a DataLoader's, a multiprocessing pool's) send back to the parent by pickling.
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
