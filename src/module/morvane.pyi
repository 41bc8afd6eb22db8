"""
Native in-memory H.264 decoder & QP/Macroblock extractor
"""
from __future__ import annotations
import collections.abc
import fractions
import numpy
import numpy.typing
import os
import typing
__all__: list[str] = ["Frame", "H264DecoderSession", "build_info"]
class Frame:
    """
    One decoded picture, nodeblock, in display order: immutable, and valid after its session is closed. A session's indexing, iteration and get_frames() make Frames.
    """
    def __repr__(self) -> str:
        ...
    @property
    def chroma_qp_offset(self) -> tuple[int, int]:
        """
        PPS chroma QP offsets (cb_offset, cr_offset)
        """
    @property
    def height(self) -> int:
        """
        Visible height
        """
    @property
    def index(self) -> int:
        """
        Display index in the session
        """
    @property
    def key_frame(self) -> bool:
        """
        Whether a seek lands here: the frame of an access point (IDR picture, recovery point, or the stream's first key picture), as in the session's key_frames. FFmpeg's decoder flag (ffprobe's key_frame) differs for a non-IDR I picture without a recovery point
        """
    @property
    def pict_type(self) -> str:
        """
        Picture type as FFmpeg's decoder reports it: 'I', 'P' or 'B' ('S', 'i', 'p' for SP/SI slices, '?' when none)
        """
    @property
    def planes(self) -> tuple[numpy.typing.NDArray[numpy.uint8] | numpy.typing.NDArray[numpy.uint16], ...]:
        """
        The visible planes (Y, U, V; Y alone for monochrome) as new C-contiguous arrays of shape (plane height, plane width), uint8, or uint16 above 8 bits; each read copies them
        """
    @property
    def pts(self) -> int:
        """
        Presentation timestamp in the session's time_base; for a stream without timestamps (raw H.264, AVI) its display index, with time_base 1/fps
        """
    @property
    def qp(self) -> numpy.typing.NDArray[numpy.int8]:
        """
        QP map as a new (mb_rows, mb_cols) int8 array, -1 where the decoder gave none, as get_qpmap()
        """
    @property
    def time(self) -> float:
        """
        pts * time_base in seconds, as a float
        """
    @property
    def width(self) -> int:
        """
        Visible width
        """
class H264DecoderSession:
    """
    A decoding session over one H.264 video file: random access by display index to its pictures decoded without the deblocking filter, with their QP maps.
    
    A sequence of Frames (len, s[i], s[a:b:c], iteration) with get_frames() for batches, get_plane() and copy_plane_into() for visible planes, and the four array methods below them. path: str, bytes or os.PathLike; threads: the decoder's threads (0: FFmpeg's choice); cache_frames: decoded frames kept (at least 1). Raises RuntimeError when the file is no readable H.264 stream, ValueError for bad options.
    """
    def __enter__(self) -> H264DecoderSession:
        ...
    def __exit__(self, exc_type: typing.Any, exc_value: typing.Any, traceback: typing.Any) -> None:
        ...
    @typing.overload
    def __getitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> Frame:
        """
        The Frame at display index `index` (negative: counted from the end).
        
        Raises IndexError outside -len to len - 1, ValueError once closed, RuntimeError when the frame cannot be decoded.
        """
    @typing.overload
    def __getitem__(self, indices: slice) -> list[Frame]:
        """
        A list of the Frames a slice selects, decoded as get_frames() decodes them.
        """
    # The path as bytes, the keyword arguments, the properties of a closed session, and the
    # fingerprint of an open session's file (size, mtime in ns, hashes of its first and last
    # 64 KiB), which unpickling checks.
    def __getstate__(self) -> tuple[bytes, dict[str, int], dict[str, typing.Any] | None, tuple[int, int, int, int] | None]:
        ...
    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], *, threads: typing.SupportsInt | typing.SupportsIndex = 0, cache_frames: typing.SupportsInt | typing.SupportsIndex = 64) -> None:
        ...
    def __iter__(self) -> collections.abc.Iterator[Frame]:
        """
        The Frames in display order, each decoded as iteration reaches it.
        """
    def __len__(self) -> int:
        """
        num_frames: the frames in display order
        """
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple[bytes, dict[str, typing.SupportsInt | typing.SupportsIndex], dict[str, typing.Any] | None, tuple[typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex] | None]) -> None:
        ...
    def close(self) -> None:
        """
        Release the decoder, the file and the cached frames now; later calls raise ValueError
        """
    # `out`: any writable 2-D array with the buffer protocol or __array_interface__.
    def copy_plane_into(self, frame_idx: typing.SupportsInt | typing.SupportsIndex, plane: typing.SupportsInt | typing.SupportsIndex, out: typing.Any) -> None:
        """
        Write the visible plane `plane` of a frame into the top-left corner of `out`, a writable 2-D array with the buffer protocol or __array_interface__ (a NumPy array, a torch CPU tensor's .numpy()); its dtype, shape and byte strides are read from it, and nothing outside the plane's rows and columns is written.
        
        Raises TypeError when `out` is no such array or its dtype is not the plane's (uint8, uint16 above 8 bits); ValueError when it is read-only, not 2-D, smaller than the plane, or its rows are not contiguous samples; IndexError for a frame or plane index out of range.
        """
    def copy_plane_to_ptr(self, frame_idx: typing.SupportsInt | typing.SupportsIndex, plane: typing.SupportsInt | typing.SupportsIndex, dst_ptr: typing.SupportsInt | typing.SupportsIndex, dst_stride: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Copy plane data directly into destination pointer and stride (zero Python overhead)
        """
    def get_chroma_qp_offset(self, frame_idx: typing.SupportsInt | typing.SupportsIndex) -> tuple[int, int]:
        """
        Get PPS chroma QP offsets (cb_offset, cr_offset) for frame
        """
    def get_frames(self, indices: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> list[Frame]:
        """
        Frames at the display indices `indices` (negative: counted from the end), in the order given, repeats included.
        
        Each distinct frame is decoded once, in ascending order, so each key-frame group is decoded forward once. Raises IndexError for an index out of range (before decoding anything), ValueError once closed, RuntimeError when a frame cannot be decoded.
        """
    def get_plane(self, frame_idx: typing.SupportsInt | typing.SupportsIndex, plane: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.uint8] | numpy.typing.NDArray[numpy.uint16]:
        """
        Plane `plane` (0 = Y, 1 = U, 2 = V) of a frame as a new C-contiguous array of the visible picture, shape (plane height, plane width), uint8, or uint16 above 8 bits.
        
        Raises IndexError for a frame or plane index out of range, ValueError once closed.
        """
    # A uint8 array, or uint16 above 8 bits per sample, of shape (rows, row stride in samples).
    def get_plane_data(self, frame_idx: typing.SupportsInt | typing.SupportsIndex, plane: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
        """
        Get raw plane data (h, stride) for nodeblock frame
        """
    def get_qpmap(self, frame_idx: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.int8]:
        """
        Get QP map for frame as (mb_rows, mb_cols) int8 array
        """
    @property
    def bit_depth(self) -> int:
        """
        Bits per sample of the luma plane
        """
    @property
    def bytes_per_sample(self) -> int:
        ...
    @property
    def closed(self) -> bool:
        ...
    @property
    def color_primaries(self) -> str:
        """
        FFmpeg's name of the colour primaries, e.g. 'bt709', or 'unknown'
        """
    @property
    def color_range(self) -> str:
        """
        FFmpeg's name of the colour range: 'tv' (limited), 'pc' (full) or 'unknown'
        """
    @property
    def color_space(self) -> str:
        """
        FFmpeg's name of the YUV matrix, e.g. 'bt709', 'smpte170m', or 'unknown'
        """
    @property
    def color_transfer(self) -> str:
        """
        FFmpeg's name of the transfer characteristic, e.g. 'bt709', or 'unknown'
        """
    @property
    def fps(self) -> float:
        ...
    @property
    def fps_den(self) -> int:
        ...
    @property
    def fps_num(self) -> int:
        ...
    @property
    def height(self) -> int:
        ...
    @property
    def key_frames(self) -> list[int]:
        """
        Display indices, ascending, where a seek lands: the frames of the access points (IDR pictures, recovery points, the stream's first key picture)
        """
    @property
    def mb_cols(self) -> int:
        ...
    @property
    def mb_rows(self) -> int:
        ...
    @property
    def num_frames(self) -> int:
        ...
    @property
    def pix_fmt(self) -> str:
        ...
    @property
    def rotation(self) -> int:
        """
        Degrees the display matrix turns the picture counterclockwise (-180 to 180, as ffprobe's rotation); 0 without one. Planes are never rotated
        """
    @property
    def time_base(self) -> fractions.Fraction:
        """
        The unit of Frame.pts: the stream's time base, or 1/fps for a stream without timestamps
        """
    @property
    def width(self) -> int:
        ...
# Keys: version, ffmpeg, libavformat, libavcodec, libavutil, ffmpeg_license (str) and
# frame_threads (bool).
def build_info() -> dict[str, str | bool]:
    """
    Versions of morvane, of the Python it was compiled for and of the FFmpeg it runs on, FFmpeg's licence, and whether frame threads are used
    """
__version__: str = "0.1.0"
