"""Destinations between inaccessible pages, for tests of code that writes to raw addresses.

GuardedBuffer(size) maps one PROT_NONE page, then as many read-write pages as `size` needs,
then another PROT_NONE page, and places the `size` bytes so that the last one is right
against the trailing guard page. A write one byte past the end, or before the first data
page, stops the process with SIGSEGV at the faulty instruction (pytest's faulthandler
names the test). The rest of the data pages, before the destination, and the destination
itself start out filled with a canary byte, so that stray writes inside the pages show
too.
"""

from __future__ import annotations

import ctypes
import mmap

PROT_NONE = 0
CANARY = 0xA5

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
_libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]


def _check(result: int, call: str) -> None:
    if result != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"{call}: {ctypes.cast(_libc.strerror(errno), ctypes.c_char_p).value}")


class GuardedBuffer:
    def __init__(self, size: int):
        page = mmap.PAGESIZE
        self.size = size
        self._data_len = max(1, -(-size // page)) * page
        self._map_len = self._data_len + 2 * page
        base = _libc.mmap(None, self._map_len, mmap.PROT_READ | mmap.PROT_WRITE,
                          mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
        if base is None or base == ctypes.c_void_p(-1).value:
            raise OSError(ctypes.get_errno(), "mmap failed")
        self._base = base
        self._data = base + page
        ctypes.memset(self._data, CANARY, self._data_len)
        _check(_libc.mprotect(base, page, PROT_NONE), "mprotect")
        _check(_libc.mprotect(self._data + self._data_len, page, PROT_NONE), "mprotect")
        # With size 0 this is the first byte of the trailing guard page.
        self.address = self._data + self._data_len - size

    def contents(self) -> bytes:
        """The `size` bytes of the destination."""
        return ctypes.string_at(self.address, self.size)

    def before(self) -> bytes:
        """The bytes of the data pages in front of the destination."""
        return ctypes.string_at(self._data, self.address - self._data)

    def make_read_only(self) -> None:
        """From now on any write into the data pages faults as well."""
        _check(_libc.mprotect(self._data, self._data_len, mmap.PROT_READ), "mprotect")

    def close(self) -> None:
        if self._base is not None:
            _check(_libc.munmap(self._base, self._map_len), "munmap")
            self._base = None

    def __enter__(self) -> GuardedBuffer:
        return self

    def __exit__(self, *exc) -> None:
        self.close()
