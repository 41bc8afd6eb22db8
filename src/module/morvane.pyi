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
__all__: list[str] = ["Batch", "DecoderSession", "Frame", "H264DecoderSession", "VideoNotFoundError", "VideoPermissionError", "build_info"]
class VideoNotFoundError(FileNotFoundError, RuntimeError):
    """
    The video file does not exist: both a RuntimeError and a FileNotFoundError.
    """
class VideoPermissionError(PermissionError, RuntimeError):
    """
    The video file may not be read: both a RuntimeError and a PermissionError.
    """
class Frame:
    """
    One decoded picture, in display order (nodeblock, unless its session's loop_filter says otherwise): immutable, and valid after its session is closed. A session's indexing, iteration and get_frames() make Frames; they pickle as their data, and compare equal when index, pts, time base, key flag, picture type, samples, QPs and offsets are.
    """
    def __eq__(self, other: typing.Any) -> bool:
        ...
    # The planes, QP map and offsets, with the facts the attributes read.
    def __getstate__(self) -> tuple:
        ...
    def __hash__(self) -> int:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    @property
    def chroma_qp_offset(self) -> tuple[int, int]:
        """
        PPS chroma QP offsets (cb_offset, cr_offset)
        """
    @property
    def filtered_planes(self) -> tuple[numpy.typing.NDArray[numpy.uint8] | numpy.typing.NDArray[numpy.uint16], ...] | None:
        """
        loop_filter='before' only (else None): the normally filtered picture of the same decode, whose samples before the filter planes holds, as planes gives them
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
    A decoding session over one H.264 video file: random access by display index to its pictures decoded without the deblocking filter (by default), with their QP maps.
    
    A sequence of Frames (len, s[i], s[a:b:c], iteration) with get_frames() for batches, get_plane() and copy_plane_into() for visible planes, and the four array methods below them. source: a path (str, bytes or os.PathLike), a URL (a str with '://', opened with fsspec.open(url, 'rb', **storage_options), but for hole_limit and range_limit, the session's own: how far apart, and up to what size, the byte ranges it fetches are joined), a buffer read in place (memoryview(data), a NumPy array, an mmap) or a binary file-like with read and seek, which nothing else may use meanwhile; threads: the decoder's threads (0: FFmpeg's choice); cache_frames: decoded frames kept (at least 1); workers: how many decoders get_frames() and get_batch() decode key-frame groups on at once by default (at least 1; each one beyond the first is opened on first need, with one decoder thread, and only over a path, a buffer or a URL: a file-like decodes on one); index: what the index property gave for the same source, to open without scanning it; loop_filter: 'skip' (the pictures without the deblocking filter, in references too), 'apply' (the stream's normal decode) or 'before' (from a normal decode, each picture as the deblocking filter receives it, with Frame.filtered_planes the filtered one; only on the project's FFmpeg). Raises RuntimeError when the source is no readable H.264 stream, ValueError for bad options or an index that does not match, and what a Python source raises.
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
    @typing.overload
    def __getitem__(self, index: typing.Any) -> typing.NoReturn:
        """
        Raises TypeError: an index is an integer or a slice.
        """
    # The kind of source ("path", "url", "buffer", "file") and what it pickles as, the keyword
    # arguments, the index, the properties of a closed session, and the fingerprint of an open
    # session's file (size, mtime in ns, hashes of its first and last 64 KiB), which
    # unpickling checks.
    def __getstate__(self) -> tuple[str, typing.Any, dict[str, int | str], bytes | None, dict[str, typing.Any] | None, tuple[int, int, int, int] | None]:
        ...
    @typing.overload
    def __init__(self, source: str | bytes | os.PathLike[str] | os.PathLike[bytes] | collections.abc.Buffer | typing.BinaryIO, *, threads: typing.SupportsInt | typing.SupportsIndex = 0, cache_frames: typing.SupportsInt | typing.SupportsIndex = 64, workers: typing.SupportsInt | typing.SupportsIndex = 1, index: collections.abc.Buffer | None = None, storage_options: dict[str, typing.Any] | None = None, loop_filter: str = 'skip') -> None:
        ...
    # The argument's keyword from before sources other than paths.
    @typing.overload
    def __init__(self, *, path: str | bytes | os.PathLike[str] | os.PathLike[bytes] | collections.abc.Buffer | typing.BinaryIO, threads: typing.SupportsInt | typing.SupportsIndex = 0, cache_frames: typing.SupportsInt | typing.SupportsIndex = 64, workers: typing.SupportsInt | typing.SupportsIndex = 1, index: collections.abc.Buffer | None = None, storage_options: dict[str, typing.Any] | None = None, loop_filter: str = 'skip') -> None:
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
    def __setstate__(self, arg0: tuple[str, typing.Any, dict[str, typing.SupportsInt | typing.SupportsIndex | str], bytes | None, dict[str, typing.Any] | None, tuple[typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex] | None]) -> None:
        ...
    def close(self) -> None:
        """
        Release the decoder, the file and the cached frames now; later calls raise ValueError, and so does a call under way on another thread, at its next packet or read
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
    # dtype: None, "int16" or "float32" (a str or a NumPy dtype).
    def get_batch(self, indices: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], *, dtype: typing.Any = None, workers: typing.SupportsInt | typing.SupportsIndex | None = None) -> Batch:
        """
        The frames at the display indices `indices` (negative: counted from the end), in the order given, repeats included, as one Batch of stacked arrays, decoded as get_frames() decodes them and copied in one pass.
        
        dtype: None for the planes' own samples (uint8, or uint16 above 8 bits), or "int16" or "float32", to which the samples are widened during the copy (values unchanged), for frameworks without unsigned 16-bit arithmetic. workers: as get_frames() takes it.
        
        Raises IndexError for an index out of range (before decoding anything); ValueError for no indices, another dtype, workers below 1, once closed, or when a frame's size or format differs from the first's (naming the first such index); RuntimeError when a frame cannot be decoded.
        """
    def get_chroma_qp_offset(self, frame_idx: typing.SupportsInt | typing.SupportsIndex) -> tuple[int, int]:
        """
        Get PPS chroma QP offsets (cb_offset, cr_offset) for frame
        """
    def get_frames(self, indices: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], *, workers: typing.SupportsInt | typing.SupportsIndex | None = None) -> list[Frame]:
        """
        Frames at the display indices `indices` (negative: counted from the end), in the order given, repeats included.
        
        Each distinct frame is decoded once, in ascending order, so each key-frame group is decoded forward once. workers: how many decoders decode the key-frame groups at once (None: the session's workers); the frames are the same whatever it is. Raises IndexError for an index out of range (before decoding anything), ValueError for workers below 1 or once closed, RuntimeError when a frame cannot be decoded.
        """
    def get_frames_at_times(self, seconds: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> list[Frame]:
        """
        The Frames displayed at each of `seconds`, as index_at() finds them, in the order given, decoded as get_frames() decodes them.
        
        Raises IndexError for a time outside the video (before decoding anything), ValueError once closed or for NaN, RuntimeError when a frame cannot be decoded.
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
    def index_at(self, seconds: typing.SupportsFloat | typing.SupportsIndex) -> int:
        """
        The display index of the frame displayed at `seconds` (on the scale of frame_times): the last frame whose time is not after it. A time within 1 µs before a frame's, or within half a tick of time_base where ticks are finer than frames, is that frame's: times printed and read back (ffprobe's six decimals) find their frames. Needs no decoding.
        
        Raises IndexError before start_time (less that margin) or from start_time + duration on, ValueError for NaN.
        """
    @property
    def _counters(self) -> dict:
        """
        For tests: packets read, sent and left out, and seeks, of the session's own decoder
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
    def duration(self) -> float:
        """
        Seconds from start_time to the end of the last frame, which lasts as long as the interval before it (1/fps for a single frame)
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
    def frame_pts(self) -> numpy.typing.NDArray[numpy.int64]:
        """
        Each frame's pts (Frame.pts), in display order, as a new int64 array; read from the index, without decoding
        """
    @property
    def frame_times(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Each frame's time in seconds (Frame.time), in display order, as a new float64 array; read from the index, without decoding
        """
    @property
    def height(self) -> int:
        ...
    @property
    def index(self) -> bytes:
        """
        Everything the opening scan found, as bytes, with the source's size and a hash of its first and last 64 KiB: index= takes it to open the same source again without scanning it
        """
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
    def start_time(self) -> float:
        """
        Seconds at which the first frame is displayed: the earliest of frame_times (0.0 without frames)
        """
    @property
    def time_base(self) -> fractions.Fraction:
        """
        The unit of Frame.pts: the stream's time base, or 1/fps for a stream without timestamps
        """
    @property
    def width(self) -> int:
        ...
class Batch:
    """
    Frames of one size as stacked arrays, as get_batch() gives them: no Python object per frame. Each array's first axis is the batch's, in the order the indices were given. A Batch pickles as its arrays, valid without its session.
    """
    # The arrays and the picture types.
    def __getstate__(self) -> tuple:
        ...
    def __len__(self) -> int:
        """
        N: the frames of the batch
        """
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    @property
    def chroma_qp_offset(self) -> numpy.typing.NDArray[numpy.int32]:
        """
        PPS chroma QP offsets, (N, 2) int32: cb, cr
        """
    @property
    def filtered_planes(self) -> tuple[numpy.ndarray, ...] | None:
        """
        loop_filter='before' only (else None): the normally filtered pictures of the same decode, as planes
        """
    @property
    def index(self) -> numpy.typing.NDArray[numpy.int32]:
        """
        Display indices, (N,) int32
        """
    @property
    def key_frame(self) -> numpy.typing.NDArray[numpy.bool]:
        """
        Frame.key_frame of each frame, (N,) bool
        """
    @property
    def pict_type(self) -> list[str]:
        """
        Frame.pict_type of each frame, a list of N str
        """
    @property
    def planes(self) -> tuple[numpy.ndarray, ...]:
        """
        The visible planes (Y, U, V; Y alone for monochrome), each a C-contiguous array of shape (N, plane height, plane width): uint8, uint16 above 8 bits, or the dtype get_batch() was asked for
        """
    @property
    def pts(self) -> numpy.typing.NDArray[numpy.int64]:
        """
        Frame.pts of each frame, (N,) int64
        """
    @property
    def qp(self) -> numpy.typing.NDArray[numpy.int8]:
        """
        QP maps, (N, mb_rows, mb_cols) int8, -1 where the decoder gave none
        """
    @property
    def time(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Frame.time of each frame, (N,) float64 seconds
        """
class DecoderSession(H264DecoderSession):
    """
    A decoding session over one H.264 or HEVC video file, as H264DecoderSession is over H.264: the same arguments, methods and properties, with codec ('h264' or 'hevc') and qp_block_size (the side of the QP map's square blocks: 16 for H.264, the stream's minimum coding block for HEVC, usually 8). On HEVC, loop_filter 'skip' skips deblocking and SAO, 'apply' is the normal decode, and 'before' raises ValueError. HEVC needs the project's FFmpeg, which exports its QPs (build_info()['hevc_qp']); elsewhere opening an HEVC stream raises RuntimeError. It derives from H264DecoderSession, whose methods it shares: an isinstance check does not tell the codec, codec does.
    """
    def __enter__(self) -> DecoderSession:
        ...
    def __getstate__(self) -> tuple[str, typing.Any, dict[str, int | str], bytes | None, dict[str, typing.Any] | None, tuple[int, int, int, int] | None]:
        ...
    @typing.overload
    def __init__(self, source: str | bytes | os.PathLike[str] | os.PathLike[bytes] | collections.abc.Buffer | typing.BinaryIO, *, threads: typing.SupportsInt | typing.SupportsIndex = 0, cache_frames: typing.SupportsInt | typing.SupportsIndex = 64, workers: typing.SupportsInt | typing.SupportsIndex = 1, index: collections.abc.Buffer | None = None, storage_options: dict[str, typing.Any] | None = None, loop_filter: str = 'skip') -> None:
        ...
    @typing.overload
    def __init__(self, *, path: str | bytes | os.PathLike[str] | os.PathLike[bytes] | collections.abc.Buffer | typing.BinaryIO, threads: typing.SupportsInt | typing.SupportsIndex = 0, cache_frames: typing.SupportsInt | typing.SupportsIndex = 64, workers: typing.SupportsInt | typing.SupportsIndex = 1, index: collections.abc.Buffer | None = None, storage_options: dict[str, typing.Any] | None = None, loop_filter: str = 'skip') -> None:
        ...
    def __setstate__(self, arg0: tuple[str, typing.Any, dict[str, typing.SupportsInt | typing.SupportsIndex | str], bytes | None, dict[str, typing.Any] | None, tuple[typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex] | None]) -> None:
        ...
    @property
    def codec(self) -> str:
        """
        The stream's codec: 'h264' or 'hevc'
        """
    @property
    def qp_block_size(self) -> int:
        """
        The side, in luma samples, of the square blocks of the QP maps (mb_rows x mb_cols of them): 16 for H.264, MinCbSizeY of the stream's SPS for HEVC
        """
def _picture_memory(*, idle_seconds: typing.SupportsFloat | typing.SupportsIndex | None = None) -> dict:
    """
    For tests: picture buffers mapped fresh and taken from the process's spares, ever, and the spares kept now; idle_seconds sets how long a spare buffer is kept unused
    """
# Keys: version, ffmpeg, libavformat, libavcodec, libavutil, ffmpeg_license (str),
# frame_threads, loop_filter_before and hevc_qp (bool).
def build_info() -> dict[str, str | bool]:
    """
    Versions of morvane, of the Python it was compiled for and of the FFmpeg it runs on, FFmpeg's licence, whether frame threads are used, whether loop_filter='before' is available, and whether HEVC streams open (their QP maps need the project's FFmpeg)
    """
__version__: str = "0.1.0"
