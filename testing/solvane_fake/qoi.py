"""QOI image files: image fields travel as the bytes of a QOI file.

``decode_qoi`` checks what a client sent (and gives the pixels to tests);
``encode_qoi`` lets a scripted reply carry an image.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass

MAGIC = b"qoif"
END_MARKER = b"\x00" * 7 + b"\x01"
MAX_PIXELS = 400_000_000
MAX_DECODED_BYTES = 512 * 1024 * 1024

OP_INDEX, OP_DIFF, OP_LUMA, OP_RUN = 0x00, 0x40, 0x80, 0xC0
OP_RGB, OP_RGBA = 0xFE, 0xFF


@dataclass(frozen=True)
class QoiImage:
    width: int
    height: int
    channels: int  # 3 (8-bit RGB) or 4 (8-bit RGBA)
    pixels: bytes  # rows from the top, ``channels`` bytes per pixel


def _hash(r: int, g: int, b: int, a: int) -> int:
    return (r * 3 + g * 5 + b * 7 + a * 11) % 64


def decode_qoi(data: bytes) -> QoiImage:
    """Decode a whole QOI file, refusing anything the format does not allow
    (raises ``ValueError``)."""
    data = bytes(data)
    if len(data) < 14 or data[:4] != MAGIC:
        raise ValueError("not a QOI file: bad signature")
    width, height, channels, colorspace = struct.unpack(">IIBB", data[4:14])
    if width == 0 or height == 0:
        raise ValueError("QOI image without pixels")
    if width * height > MAX_PIXELS:
        raise ValueError("QOI image has too many pixels")
    if channels not in (3, 4) or colorspace > 1:
        raise ValueError("QOI header with a bad channel count or colorspace")
    if width * height * channels > MAX_DECODED_BYTES:
        raise ValueError("QOI image too large to decode")

    out = bytearray()
    index = [(0, 0, 0, 0)] * 64
    r, g, b, a = 0, 0, 0, 255
    pos, end = 14, len(data)
    left = width * height

    def need(n: int) -> None:
        if pos + n > end:
            raise ValueError("truncated QOI chunk data")

    while left:
        need(1)
        op = data[pos]
        pos += 1
        run = 1
        if op == OP_RGB:
            need(3)
            r, g, b = data[pos : pos + 3]
            pos += 3
        elif op == OP_RGBA:
            need(4)
            r, g, b, a = data[pos : pos + 4]
            pos += 4
        elif op & 0xC0 == OP_INDEX:
            r, g, b, a = index[op]
        elif op & 0xC0 == OP_DIFF:
            r = (r + ((op >> 4) & 3) - 2) & 0xFF
            g = (g + ((op >> 2) & 3) - 2) & 0xFF
            b = (b + (op & 3) - 2) & 0xFF
        elif op & 0xC0 == OP_LUMA:
            need(1)
            dg = (op & 0x3F) - 32
            nxt = data[pos]
            pos += 1
            r = (r + dg + (nxt >> 4) - 8) & 0xFF
            g = (g + dg) & 0xFF
            b = (b + dg + (nxt & 0x0F) - 8) & 0xFF
        else:
            run = (op & 0x3F) + 1
            if run > left:
                raise ValueError("QOI run beyond the last pixel")
        index[_hash(r, g, b, a)] = (r, g, b, a)
        px = bytes((r, g, b, a)[:channels])
        out += px * run
        left -= run
    if data[pos : pos + 8] != END_MARKER:
        raise ValueError("QOI file without its end marker")
    return QoiImage(width, height, channels, bytes(out))


def encode_qoi(width: int, height: int, channels: int, pixels: bytes) -> bytes:
    """A QOI file of 8-bit RGB (channels 3) or RGBA (channels 4) pixels."""
    if channels not in (3, 4) or len(pixels) != width * height * channels or not width * height:
        raise ValueError("pixels do not match width, height and channels")
    out = bytearray(MAGIC + struct.pack(">IIBB", width, height, channels, 0))
    index = [(0, 0, 0, 0)] * 64
    prev = (0, 0, 0, 255)
    run = 0
    for i in range(0, len(pixels), channels):
        px = tuple(pixels[i : i + channels]) + ((255,) if channels == 3 else ())
        if px == prev:
            run += 1
            if run == 62:
                out.append(OP_RUN | (run - 1))
                run = 0
            continue
        if run:
            out.append(OP_RUN | (run - 1))
            run = 0
        h = _hash(*px)
        if index[h] == px:
            out.append(OP_INDEX | h)
        else:
            index[h] = px
            if px[3] != prev[3]:
                out += bytes((OP_RGBA, *px))
            else:
                out += bytes((OP_RGB, *px[:3]))
        prev = px
    if run:
        out.append(OP_RUN | (run - 1))
    out += END_MARKER
    return bytes(out)
