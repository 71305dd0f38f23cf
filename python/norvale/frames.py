"""Reading norvale's frame payloads: raw pixels or bitshuffle-LZ4.

A payload is the image alone. Compressed, it is the bitshuffle library's
blocked LZ4 stream (an element a pixel, so 1 byte for uint8 and 2 for uint16;
the library's default block size) with no header of its own: the shape and
type come from the message's image_meta, which gives the camera's own (binned
frames are smaller, 8-bit ones uint8).
"""
import os

import numpy as np

# Debian's bitshuffle decodes with OpenMP, whose idle threads spin: on a busy
# machine that made decoding one 8 KiB block take 35 ms instead of 0.03 ms and
# slowed the file writes beside it. One frame at a time needs one thread.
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


def image_format(meta):
    """(height, width, little-endian dtype, lz4) from a frame header, or None
    for a message that carries no image (close message, heartbeat)."""
    image = meta.get("image_meta") or {}
    if not image:
        return None
    dtype = np.dtype(image.get("dtype", "uint16")).newbyteorder("<")
    return (int(image.get("height", 2048)), int(image.get("width", 2048)), dtype,
            bool(image.get("lz4_compression")))


def default_block_size(elem_size):
    """The block size in elements that bitshuffle picks for block size 0.

    The stream does not carry it; the library keeps this rule fixed so that
    old streams stay decodable."""
    block = 8192 // elem_size // 8 * 8
    return max(block, 128)


def _need_bitshuffle():
    if bitshuffle is None:
        raise BadPayload("compressed payload, but the bitshuffle module is missing")


def decode(meta, payload):
    """The frame as a 2-D array, or None when the message holds no frame."""
    fmt = image_format(meta)
    if fmt is None or not len(payload):
        return None
    height, width, dtype, lz4 = fmt
    if lz4:
        _need_bitshuffle()
        check_blocks(payload, height * width, dtype.itemsize)
        try:
            return bitshuffle.decompress_lz4(np.frombuffer(payload, dtype=np.uint8),
                                             (height, width), dtype, 0)
        except Exception as e:  # the library's error, whatever its type
            raise BadPayload(f"compressed payload does not decode: {e}") from e
    if len(payload) != height * width * dtype.itemsize:
        raise BadPayload(f"raw payload of {len(payload)} bytes, "
                         f"expected {height * width * dtype.itemsize}")
    return np.frombuffer(payload, dtype=dtype).reshape(height, width)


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
    view = memoryview(payload)
    for _ in range(blocks):
        if at + 4 > len(view):
            raise BadPayload(f"compressed payload of {len(view)} bytes ends inside its blocks")
        at += 4 + int.from_bytes(view[at:at + 4], "big")
    at += last % 8 * elem_size  # the last few elements, stored as they are
    if at != len(view):
        raise BadPayload(f"compressed payload of {len(view)} bytes, its blocks take {at}")


def frame_index(meta, payload):
    """The simulated camera's running frame index: the image's first 8 bytes,
    little-endian. Of a compressed payload only the first block is decoded."""
    height, width, dtype, lz4 = image_format(meta)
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
