"""Reading norvale's stream messages: the JSON header, and the payload, raw
pixels or bitshuffle-LZ4.

A payload is the image alone. Compressed, it is the bitshuffle library's
blocked LZ4 stream (an element a pixel, so 1 byte for uint8 and 2 for uint16;
the library's default block size) with no header of its own: the shape and
type come from the message's image_meta, which gives the camera's own (binned
frames are smaller, 8-bit ones uint8).

Every fault of a message is a BadPayload (a NorvaleError); a header that
does not describe a frame is a BadHeader, a kind of BadPayload.

decode_into() writes a frame into memory the caller owns and holds no lock
of Python's while it copies or decompresses: several threads decode at once.
"""
import ctypes
import json
import os
import struct
from typing import NamedTuple

import numpy as np

# Debian's bitshuffle decodes with OpenMP, whose idle threads spin: on a busy
# machine that made decoding one 8 KiB block take 35 ms instead of 0.03 ms and
# slowed the file writes beside it. One frame a thread needs one thread; the
# package decodes several frames at once on threads of its own.
# The OpenMP runtime reads the setting when it loads, with the library; it is
# taken back afterwards, so that programs this process starts do not inherit it.
_omp = os.environ.get("OMP_NUM_THREADS")
os.environ.setdefault("OMP_NUM_THREADS", "1")
try:
    import bitshuffle
except ImportError:  # only needed for compressed payloads
    bitshuffle = None
finally:
    if _omp is None:
        del os.environ["OMP_NUM_THREADS"]

from .errors import NorvaleError


class BadPayload(NorvaleError):
    """A payload that does not hold the frame its header describes."""


class BadHeader(BadPayload):
    """A header that does not describe a message of the stream: not a JSON
    object, or a field of the wrong kind (a frame_number that is no whole
    number, an image_meta that is no object, a width that is no size, a
    dtype that is no pixel type). A BadPayload too, so that what skips a
    bad frame skips this one as well."""


class ImageFormat(NamedTuple):
    """A frame's geometry as its header gives it; the dtype little-endian."""
    height: int
    width: int
    dtype: np.dtype
    lz4: bool

    @property
    def nbytes(self):
        return self.height * self.width * self.dtype.itemsize


def parse_header(raw):
    """The header frame (bytes) as a dict; BadHeader for one that is not a
    JSON object."""
    try:
        header = json.loads(raw)
    except (ValueError, RecursionError) as e:  # UnicodeDecodeError is a ValueError
        raise BadHeader(f"header is not JSON: {e}") from None
    if not isinstance(header, dict):
        raise BadHeader(f"header is a JSON {_kind(header)}, not an object")
    return header


def frame_number(header):
    """The header's frame_number: 0 for a close message (also where it is
    missing, as in a heartbeat), else the frame's number from 1."""
    number = header.get("frame_number", 0)
    if not _whole(number) or number < 0:
        raise BadHeader(f"frame_number {_show(number)} is not a frame number")
    return number


def image_format(meta):
    """The ImageFormat (height, width, dtype, lz4) of a frame header, or None
    for a message that carries no image (close message, heartbeat).
    BadHeader for an image_meta that does not describe one."""
    image = meta.get("image_meta")
    if image is None or image == {}:
        return None
    if not isinstance(image, dict):
        raise BadHeader(f"image_meta is a JSON {_kind(image)}, not an object")
    height = _size(image, "height")
    width = _size(image, "width")
    name = image.get("dtype", "uint16")
    try:
        if not isinstance(name, str):
            raise TypeError
        dtype = np.dtype(name)
    except (TypeError, ValueError):
        raise BadHeader(f"image_meta dtype {_show(name)} is not a pixel type") from None
    if dtype.kind not in "uif" or dtype.itemsize > 8:
        raise BadHeader(f"image_meta dtype {_show(name)} is not a pixel type")
    lz4 = image.get("lz4_compression", False)
    if not isinstance(lz4, bool):
        raise BadHeader(f"image_meta lz4_compression {_show(lz4)} is not true or false")
    return ImageFormat(height, width, dtype.newbyteorder("<"), lz4)


def _size(image, key):
    value = image.get(key, 2048)
    if not _whole(value) or value < 1:
        raise BadHeader(f"image_meta {key} {_show(value)} is not a size in pixels")
    return value


def _whole(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _kind(value):
    return {list: "list", str: "string", bool: "boolean", type(None): "null",
            dict: "object"}.get(type(value), "number")


def _show(value):
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def default_block_size(elem_size):
    """The block size in elements that bitshuffle picks for block size 0.

    The stream does not carry it; the library keeps this rule fixed so that
    old streams stay decodable."""
    block = 8192 // elem_size // 8 * 8
    return max(block, 128)


def _need_bitshuffle():
    if bitshuffle is None:
        raise BadPayload("compressed payload, but the bitshuffle module is missing")


def _c_decoder():
    """The library's own bshuf_decompress_lz4, called through ctypes, which
    lets go of Python's lock for the call (the module's function holds it:
    measured, two threads decode no faster than one). None where the module
    does not export it: decode_into() then decodes through the module."""
    if bitshuffle is None:
        return None
    try:
        fn = ctypes.CDLL(bitshuffle.ext.__file__).bshuf_decompress_lz4
    except (AttributeError, OSError):
        return None
    # (const void* in, void* out, size_t size, size_t elem_size, size_t block_size):
    # the bytes read, or a negative error.
    fn.restype = ctypes.c_int64
    fn.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t,
                   ctypes.c_size_t]
    return fn


_decompress = _c_decoder()
_be32 = struct.Struct(">I").unpack_from


def decode(meta, payload):
    """The frame as a 2-D array, or None when the message holds no frame. A
    raw frame is a read-only view of the payload; a compressed one is decoded
    into an array of its own."""
    fmt = image_format(meta)
    if fmt is None or not len(payload):
        return None
    if not fmt.lz4:
        check_raw(payload, fmt)
        return np.frombuffer(payload, dtype=fmt.dtype).reshape(fmt.height, fmt.width)
    image = np.empty((fmt.height, fmt.width), fmt.dtype)
    decode_into(fmt, payload, image)
    return image


def decode_into(fmt, payload, out):
    """Writes the frame of payload (described by fmt, an ImageFormat) into
    out, a writable C-contiguous (height, width) array of fmt's dtype: the
    one copy of a raw frame, or its decompression. BadPayload, with out
    unspecified, for a payload that does not hold that frame."""
    check_payload(fmt, payload)
    decode_checked(fmt, payload, out)


def check_payload(fmt, payload):
    """BadPayload unless payload can hold the frame fmt describes: a raw one
    of the frame's size, a compressed one whose blocks fill it."""
    if not fmt.lz4:
        check_raw(payload, fmt)
        return
    _need_bitshuffle()
    check_blocks(payload, fmt.height * fmt.width, fmt.dtype.itemsize)


def decode_checked(fmt, payload, out):
    """decode_into() of a payload check_payload() has passed."""
    if not fmt.lz4:
        np.copyto(out, np.frombuffer(payload, dtype=fmt.dtype).reshape(fmt.height, fmt.width))
        return
    src = np.frombuffer(payload, dtype=np.uint8)
    if _decompress is None:
        try:
            out[...] = bitshuffle.decompress_lz4(src, (fmt.height, fmt.width), fmt.dtype, 0)
        except Exception as e:  # the library's error, whatever its type
            raise BadPayload(f"compressed payload does not decode: {e}") from e
        return
    read = _decompress(src.ctypes.data, out.ctypes.data, fmt.height * fmt.width,
                       fmt.dtype.itemsize, 0)
    if read != len(src):
        raise BadPayload(f"compressed payload does not decode: bitshuffle error {read}"
                         if read < 0 else
                         f"compressed payload of {len(src)} bytes decodes from {read}")


def check_raw(payload, fmt):
    if len(payload) != fmt.nbytes:
        raise BadPayload(f"raw payload of {len(payload)} bytes, expected {fmt.nbytes}")


def check_blocks(payload, elements, elem_size):
    """Raises BadPayload unless the payload's blocks, by their size fields,
    fill it exactly. The library trusts those fields: one that points past
    the payload made it read beyond the buffer and crash the process."""
    block = default_block_size(elem_size)
    blocks = elements // block
    last = elements % block
    if last >= 8:  # a last, shorter block, in whole groups of 8 elements
        blocks += 1
    at = 0
    size = len(payload)
    for _ in range(blocks):
        if at + 4 > size:
            raise BadPayload(f"compressed payload of {size} bytes ends inside its blocks")
        at += 4 + _be32(payload, at)[0]
    at += last % 8 * elem_size  # the last few elements, stored as they are
    if at != size:
        raise BadPayload(f"compressed payload of {size} bytes, its blocks take {at}")


def frame_index(meta, payload):
    """The simulated camera's running frame index: the image's first 8 bytes,
    little-endian. Of a compressed payload only the first block is decoded."""
    fmt = image_format(meta)
    if fmt is None:
        raise BadHeader("the header describes no image")
    height, width, dtype, lz4 = fmt
    if not lz4:
        if len(payload) < 8:
            raise BadPayload(f"raw payload of {len(payload)} bytes")
        return int.from_bytes(payload[:8], "little")
    _need_bitshuffle()
    block = default_block_size(dtype.itemsize)
    if height * width <= block:
        pixels = decode(meta, payload)
    elif len(payload) < 4:
        raise BadPayload(f"compressed payload of {len(payload)} bytes")
    else:
        first = 4 + int.from_bytes(payload[:4], "big")  # the block's size, then its bytes
        if first > len(payload):
            raise BadPayload(f"compressed payload of {len(payload)} bytes ends inside its "
                             "first block")
        try:
            pixels = bitshuffle.decompress_lz4(
                np.frombuffer(payload, dtype=np.uint8, count=min(first, len(payload))),
                (block,), dtype, block)
        except Exception as e:  # the library's error, whatever its type
            raise BadPayload(f"compressed payload does not decode: {e}") from e
    return int.from_bytes(pixels.tobytes()[:8], "little")
