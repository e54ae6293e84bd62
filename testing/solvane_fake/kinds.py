"""The value kinds of the wire format, each able to read itself from a binary
frame, write itself into one, and check a value given in JSON shape.

Every value is held in the JSON shape of the protocol: records are dicts in
declaration order, unit variants are strings, other variants are one-key
dicts, optionals are None or the value, tuples are lists, UUIDs are hyphenated
lower-case strings, durations are {"secs": S, "nanos": N}, byte fields are
lists of integers. ``normalize`` turns a value written by a test into that
canonical shape (filling absent optionals with None) or raises ``EncodeError``;
``encode`` expects a normalized value.
"""

from __future__ import annotations

import math
import uuid as uuidlib
from typing import Any, Callable, Sequence

from .wire import (
    I32_MAX,
    I32_MIN,
    I64_MAX,
    I64_MIN,
    U32_MAX,
    U64_MAX,
    DecodeError,
    EncodeError,
    Reader,
    Writer,
    shortest_f32,
)


class Kind:
    name = "value"

    def decode(self, r: Reader) -> Any:  # pragma: no cover - abstract
        raise NotImplementedError

    def encode(self, value: Any, w: Writer) -> None:  # pragma: no cover - abstract
        raise NotImplementedError

    def normalize(self, value: Any, path: str) -> Any:  # pragma: no cover - abstract
        raise NotImplementedError

    def fail(self, value: Any, path: str, expected: str | None = None) -> EncodeError:
        return EncodeError(f"{path}: expected {expected or self.name}, got {value!r}")


class Bool(Kind):
    name = "bool"

    def decode(self, r):
        return r.boolean()

    def encode(self, value, w):
        w.byte(1 if value else 0)

    def normalize(self, value, path):
        if not isinstance(value, bool):
            raise self.fail(value, path)
        return value


class Unsigned(Kind):
    def __init__(self, name: str, maximum: int, max_bytes: int):
        self.name, self.maximum, self.max_bytes = name, maximum, max_bytes

    def decode(self, r):
        return r.varint(self.max_bytes)

    def encode(self, value, w):
        w.varint(value)

    def normalize(self, value, path):
        if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= self.maximum:
            raise self.fail(value, path)
        return value


class Signed(Kind):
    def __init__(self, name: str, minimum: int, maximum: int, bits: int):
        self.name, self.minimum, self.maximum, self.bits = name, minimum, maximum, bits

    def decode(self, r):
        return r.i32() if self.bits == 32 else r.i64()

    def encode(self, value, w):
        w.zigzag(value, self.bits)

    def normalize(self, value, path):
        if isinstance(value, bool) or not isinstance(value, int) or not self.minimum <= value <= self.maximum:
            raise self.fail(value, path)
        return value


class F32(Kind):
    name = "f32"

    def decode(self, r):
        return shortest_f32(r.f32())

    def encode(self, value, w):
        w.f32(value)

    def normalize(self, value, path):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise self.fail(value, path)
        return float(value)


class Text(Kind):
    name = "text"

    def decode(self, r):
        return r.text()

    def encode(self, value, w):
        w.text(value)

    def normalize(self, value, path):
        if not isinstance(value, str):
            raise self.fail(value, path)
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            raise self.fail(value, path, "text that is valid UTF-8") from None
        return value


class Bytes(Kind):
    """A list of u8. ``check`` validates the content of a decoded field (the
    image fields must hold a readable QOI file)."""

    name = "bytes"

    def __init__(self, check: Callable[[bytes], None] | None = None):
        self.check = check

    def decode(self, r):
        at = r.pos
        data = r.raw_bytes()
        if self.check is not None:
            try:
                self.check(data)
            except ValueError as e:
                raise DecodeError("InvalidValue", str(e), at) from None
        return list(data)

    def encode(self, value, w):
        w.raw_bytes(bytes(value))

    def normalize(self, value, path):
        if isinstance(value, (bytes, bytearray)):
            return list(value)
        if isinstance(value, (list, tuple)) and all(
            isinstance(b, int) and not isinstance(b, bool) and 0 <= b <= 255 for b in value
        ):
            return list(value)
        raise self.fail(value, path, "bytes or a list of integers 0 to 255")


class Uuid(Kind):
    name = "UUID"

    def decode(self, r):
        at = r.pos
        n = r.u64()
        data = r.take(n)
        if n != 16:
            raise DecodeError("InvalidValue", f"UUID length {n}", at)
        return str(uuidlib.UUID(bytes=data))

    def encode(self, value, w):
        w.raw_bytes(uuidlib.UUID(value).bytes)

    def normalize(self, value, path):
        if isinstance(value, uuidlib.UUID):
            return str(value)
        if isinstance(value, str):
            try:
                return str(uuidlib.UUID(value))
            except ValueError:
                pass
        raise self.fail(value, path)


class Duration(Kind):
    name = "duration"

    def decode(self, r):
        at = r.pos
        secs, nanos = r.u64(), r.u32()
        secs += nanos // 1_000_000_000
        if secs > U64_MAX:
            raise DecodeError("InvalidValue", "duration overflow", at)
        return {"secs": secs, "nanos": nanos % 1_000_000_000}

    def encode(self, value, w):
        w.varint(value["secs"])
        w.varint(value["nanos"])

    def normalize(self, value, path):
        # A number of seconds is accepted for convenience in scripted replies.
        if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value) and value >= 0:
            total = round(value * 1_000_000_000)
            return {"secs": total // 1_000_000_000, "nanos": total % 1_000_000_000}
        if isinstance(value, dict) and set(value) == {"secs", "nanos"}:
            secs = U64.normalize(value["secs"], path + ".secs")
            nanos = U32.normalize(value["nanos"], path + ".nanos")
            if nanos >= 1_000_000_000:
                raise self.fail(value, path, "nanos below 1000000000")
            return {"secs": secs, "nanos": nanos}
        raise self.fail(value, path, "a duration {secs, nanos} or a number of seconds")


class Opt(Kind):
    def __init__(self, inner: Kind):
        self.inner = inner
        self.name = f"optional {inner.name}"

    def decode(self, r):
        return self.inner.decode(r) if r.option_tag() else None

    def encode(self, value, w):
        if value is None:
            w.byte(0)
        else:
            w.byte(1)
            self.inner.encode(value, w)

    def normalize(self, value, path):
        return None if value is None else self.inner.normalize(value, path)


class List(Kind):
    def __init__(self, inner: Kind):
        self.inner = inner
        self.name = f"list of {inner.name}"

    def decode(self, r):
        # The count is not trusted: elements are read one by one, so a false
        # count ends in TruncatedInput without a large allocation up front.
        count = r.u64()
        return [self.inner.decode(r) for _ in range(count)]

    def encode(self, value, w):
        w.varint(len(value))
        for item in value:
            self.inner.encode(item, w)

    def normalize(self, value, path):
        if not isinstance(value, (list, tuple)):
            raise self.fail(value, path)
        return [self.inner.normalize(v, f"{path}[{i}]") for i, v in enumerate(value)]


class Map(Kind):
    def __init__(self, inner: Kind):
        self.inner = inner
        self.name = f"map from text to {inner.name}"

    def decode(self, r):
        count = r.u64()
        out = {}
        for _ in range(count):
            key = r.text()
            out[key] = self.inner.decode(r)
        return out

    def encode(self, value, w):
        w.varint(len(value))
        for key, item in value.items():
            w.text(key)
            self.inner.encode(item, w)

    def normalize(self, value, path):
        if not isinstance(value, dict) or not all(isinstance(k, str) for k in value):
            raise self.fail(value, path)
        return {k: self.inner.normalize(v, f"{path}[{k!r}]") for k, v in value.items()}


class Tuple(Kind):
    def __init__(self, *members: Kind):
        self.members = members
        self.name = "tuple (" + ", ".join(m.name for m in members) + ")"

    def decode(self, r):
        return [m.decode(r) for m in self.members]

    def encode(self, value, w):
        for m, v in zip(self.members, value):
            m.encode(v, w)

    def normalize(self, value, path):
        if not isinstance(value, (list, tuple)) or len(value) != len(self.members):
            raise self.fail(value, path)
        return [m.normalize(v, f"{path}[{i}]") for i, (m, v) in enumerate(zip(self.members, value))]


class Record(Kind):
    def __init__(self, name: str, fields: Sequence[tuple[str, Kind]]):
        self.name = name
        self.fields = list(fields)

    def decode(self, r):
        return {fname: kind.decode(r) for fname, kind in self.fields}

    def encode(self, value, w):
        for fname, kind in self.fields:
            kind.encode(value[fname], w)

    def normalize(self, value, path):
        if not isinstance(value, dict):
            raise self.fail(value, path, f"record {self.name} as a dict")
        declared = {f for f, _ in self.fields}
        unknown = [k for k in value if k not in declared]
        if unknown:
            raise EncodeError(f"{path}: {self.name} has no field {unknown[0]!r}")
        out = {}
        for fname, kind in self.fields:
            if fname not in value and not isinstance(kind, Opt):
                raise EncodeError(f"{path}: {self.name} needs the field {fname!r}")
            out[fname] = kind.normalize(value.get(fname), f"{path}.{fname}")
        return out


class Enum(Kind):
    """Variants in declaration order; a payload of None makes a unit variant.
    A record variant is a variant whose payload is a ``Record``: both the
    binary and the JSON form are then the same as for a newtype variant."""

    def __init__(self, name: str, variants: Sequence[tuple[str, Kind | None]]):
        self.name = name
        self.variants = list(variants)
        self.index = {vname: i for i, (vname, _) in enumerate(self.variants)}

    def decode(self, r):
        at = r.pos
        idx = r.u32()
        if idx >= len(self.variants):
            raise DecodeError("InvalidValue", f"{self.name} has no variant {idx}", at)
        vname, payload = self.variants[idx]
        return vname if payload is None else {vname: payload.decode(r)}

    def split(self, value):
        if isinstance(value, str):
            return value, None
        (vname, inner), = value.items()
        return vname, inner

    def encode(self, value, w):
        vname, inner = self.split(value)
        w.varint(self.index[vname])
        payload = self.variants[self.index[vname]][1]
        if payload is not None:
            payload.encode(inner, w)

    def normalize(self, value, path):
        names = ", ".join(v for v, _ in self.variants)
        if isinstance(value, str):
            vname, inner, bare = value, None, True
        elif isinstance(value, dict) and len(value) == 1:
            (vname, inner), = value.items()
            bare = False
        else:
            raise self.fail(value, path, f"{self.name} as a variant name or a one-key dict")
        if vname not in self.index:
            raise EncodeError(f"{path}: {self.name} has no variant {vname!r} (variants: {names})")
        payload = self.variants[self.index[vname]][1]
        if payload is None:
            if not bare and inner is not None:
                raise EncodeError(f"{path}: {self.name}::{vname} carries no payload")
            return vname
        if bare:
            raise EncodeError(f"{path}: {self.name}::{vname} needs a payload")
        return {vname: payload.normalize(inner, f"{path}.{vname}")}


BOOL = Bool()
U32 = Unsigned("u32", U32_MAX, 5)
U64 = Unsigned("u64", U64_MAX, 10)
SIZE = Unsigned("size", U64_MAX, 10)
I32 = Signed("i32", I32_MIN, I32_MAX, 32)
I64 = Signed("i64", I64_MIN, I64_MAX, 64)
ISIZE = Signed("signed size", I64_MIN, I64_MAX, 64)
F32_ = F32()
TEXT = Text()
UUID = Uuid()
DURATION = Duration()
