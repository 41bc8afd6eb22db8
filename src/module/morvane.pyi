"""
Native in-memory H.264 decoder & QP/Macroblock extractor
"""
from __future__ import annotations

import os
import typing

import numpy
import numpy.typing

__all__: list[str] = ["H264DecoderSession", "build_info"]

class H264DecoderSession:
    def __enter__(self) -> H264DecoderSession: ...
    def __exit__(self, exc_type: typing.Any, exc_value: typing.Any, traceback: typing.Any) -> None: ...
    # The path as bytes, the keyword arguments, and the properties of a closed session.
    def __getstate__(self) -> tuple[bytes, dict[str, int], dict[str, typing.Any] | None]: ...
    def __init__(
        self,
        path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
        *,
        threads: typing.SupportsInt | typing.SupportsIndex = 0,
        cache_frames: typing.SupportsInt | typing.SupportsIndex = 64,
    ) -> None: ...
    def __setstate__(
        self,
        arg0: tuple[bytes, dict[str, typing.SupportsInt | typing.SupportsIndex], dict[str, typing.Any] | None],
    ) -> None: ...
    def close(self) -> None:
        """Release the decoder, the file and the cached frames now; later calls raise ValueError"""
    def copy_plane_to_ptr(
        self,
        frame_idx: typing.SupportsInt | typing.SupportsIndex,
        plane: typing.SupportsInt | typing.SupportsIndex,
        dst_ptr: typing.SupportsInt | typing.SupportsIndex,
        dst_stride: typing.SupportsInt | typing.SupportsIndex,
    ) -> None:
        """Copy plane data directly into destination pointer and stride (zero Python overhead)"""
    def get_chroma_qp_offset(self, frame_idx: typing.SupportsInt | typing.SupportsIndex) -> tuple[int, int]:
        """Get PPS chroma QP offsets (cb_offset, cr_offset) for frame"""
    # A uint8 array, or uint16 above 8 bits per sample, of shape (rows, row stride in samples).
    def get_plane_data(
        self, frame_idx: typing.SupportsInt | typing.SupportsIndex, plane: typing.SupportsInt | typing.SupportsIndex
    ) -> typing.Any:
        """Get raw plane data (h, stride) for nodeblock frame"""
    def get_qpmap(self, frame_idx: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.int8]:
        """Get QP map for frame as (mb_rows, mb_cols) int8 array"""
    @property
    def bytes_per_sample(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    @property
    def fps(self) -> float: ...
    @property
    def fps_den(self) -> int: ...
    @property
    def fps_num(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def mb_cols(self) -> int: ...
    @property
    def mb_rows(self) -> int: ...
    @property
    def num_frames(self) -> int: ...
    @property
    def pix_fmt(self) -> str: ...
    @property
    def width(self) -> int: ...

# Keys: version, ffmpeg, libavformat, libavcodec, libavutil, ffmpeg_license (str) and
# frame_threads (bool).
def build_info() -> dict[str, str | bool]:
    """Versions of morvane and of the FFmpeg it runs on, FFmpeg's licence, and whether frame threads are used"""

__version__: str = "0.1.0"
