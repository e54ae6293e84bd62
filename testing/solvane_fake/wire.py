"""Byte-level reading and writing of the compact binary format.

The format is not self-describing, so this module only knows the primitive
kinds (varints, zigzag integers, little-endian f32, length-prefixed texts and
byte strings, UUIDs, durations). The message types in ``protocol.py`` drive
these primitives in declaration order.
"""

from __future__ import annotations

import math
import struct

U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1
I32_MIN, I32_MAX = -(2**31), 2**31 - 1
I64_MIN, I64_MAX = -(2**63), 2**63 - 1


class DecodeError(Exception):
    """A binary message could not be read. ``kind`` names the failure."""

    TEXTS = {
        "TruncatedInput": "Hit the end of buffer, expected more data",
        "OverlongVarint": "A varint did not terminate within its width",
        "InvalidBool": "Found a bool that wasn't 0 or 1",
        "InvalidUtf8": "Tried to parse invalid utf-8",
        "InvalidOptionTag": "Found an Option discriminant that wasn't 0 or 1",
        "InvalidValue": "The decoder rejected a well-formed value",
    }

    def __init__(self, kind: str, detail: str = "", offset: int | None = None):
        self.kind = kind
        self.detail = detail
        self.offset = offset
        text = self.TEXTS[kind]
        if detail:
            text += f" ({detail})"
        if offset is not None:
            text += f" at byte {offset}"
        super().__init__(text)


class EncodeError(ValueError):
    """A scripted value does not fit the type it is meant to be sent as."""


class Reader:
    """A cursor over one received binary frame."""

    def __init__(self, data: bytes):
        self.data = memoryview(bytes(data))
        self.pos = 0

    @property
    def remaining(self) -> int:
        return len(self.data) - self.pos

    def take(self, n: int) -> bytes:
        if n > self.remaining:
            raise DecodeError("TruncatedInput", offset=self.pos)
        chunk = bytes(self.data[self.pos : self.pos + n])
        self.pos += n
        return chunk

    def byte(self) -> int:
        return self.take(1)[0]

    def varint(self, max_bytes: int) -> int:
        # The last permitted byte may only carry the bits that are left of the
        # width: 32 = 4*7 + 4 bits, 64 = 9*7 + 1 bit.
        last_limit = 0x0F if max_bytes == 5 else 0x01
        start = self.pos
        value = 0
        for i in range(max_bytes):
            b = self.byte()
            if i == max_bytes - 1 and b > last_limit:
                raise DecodeError("OverlongVarint", offset=start)
            value |= (b & 0x7F) << (7 * i)
            if not b & 0x80:
                return value
        raise DecodeError("OverlongVarint", offset=start)  # pragma: no cover

    def u32(self) -> int:
        return self.varint(5)

    def u64(self) -> int:
        return self.varint(10)

    def i32(self) -> int:
        u = self.u32()
        return (u >> 1) ^ -(u & 1)

    def i64(self) -> int:
        u = self.u64()
        return (u >> 1) ^ -(u & 1)

    def boolean(self) -> bool:
        at = self.pos
        b = self.byte()
        if b > 1:
            raise DecodeError("InvalidBool", offset=at)
        return b == 1

    def option_tag(self) -> bool:
        at = self.pos
        b = self.byte()
        if b > 1:
            raise DecodeError("InvalidOptionTag", offset=at)
        return b == 1

    def f32(self) -> float:
        return struct.unpack("<f", self.take(4))[0]

    def raw_bytes(self) -> bytes:
        return self.take(self.u64())

    def text(self) -> str:
        at = self.pos
        raw = self.raw_bytes()
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            raise DecodeError("InvalidUtf8", offset=at) from None


class Writer:
    """A growable buffer that one outgoing binary frame is written into."""

    def __init__(self) -> None:
        self.buf = bytearray()

    def getvalue(self) -> bytes:
        return bytes(self.buf)

    def varint(self, value: int) -> None:
        while value >= 0x80:
            self.buf.append((value & 0x7F) | 0x80)
            value >>= 7
        self.buf.append(value)

    def zigzag(self, value: int, bits: int) -> None:
        self.varint(((value << 1) ^ (value >> (bits - 1))) & ((1 << bits) - 1))

    def byte(self, value: int) -> None:
        self.buf.append(value)

    def f32(self, value: float) -> None:
        self.buf += struct.pack("<f", to_f32(value))

    def raw_bytes(self, data: bytes) -> None:
        self.varint(len(data))
        self.buf += data

    def text(self, value: str) -> None:
        self.raw_bytes(value.encode("utf-8"))


def shortest_f32(value: float) -> float:
    """The float whose repr is the shortest decimal that reads back as ``value``
    in single precision: 0.1f comes back as 0.1 instead of 0.10000000149011612,
    the way the JSON form of a message writes it."""
    if not math.isfinite(value) or value == 0.0:
        return value
    target = struct.pack("<f", value)
    for digits in range(1, 10):
        candidate = float(f"{value:.{digits}g}")
        if struct.pack("<f", candidate) == target:
            return candidate
    return value  # pragma: no cover - 9 significant digits always round-trip


def to_f32(value: float) -> float:
    """``value`` rounded to single precision (the value the wire can carry)."""
    try:
        return struct.unpack("<f", struct.pack("<f", value))[0]
    except OverflowError:
        return math.copysign(math.inf, value)
