"""Sequence arguments of numbers: whatever the container (list, tuple, array.array of every
typecode, memoryview, strided or not, a NumPy array), the converted values and the error of
the first item that does not fit are those of converting the items one by one, as Python
objects. The reference is the same probe given a plain sequence wrapper around the same
object, which can only be converted item by item."""

import array
import math
import struct
import warnings

import pytest

import _solvane_testhooks as hooks

NAN = float("nan")


class PerItem:
    """The same items without a buffer: only the item-by-item path can read it."""

    def __init__(self, inner):
        self.inner = inner

    def __len__(self):
        return len(self.inner)

    def __getitem__(self, i):
        return self.inner[i]


def outcome(convert, value):
    """The converted list (NaN made comparable), or the error's type and text."""
    try:
        got = convert(value)
    except Exception as e:  # noqa: BLE001 - whichever error, the same on both paths
        return type(e), str(e)
    return ["nan" if isinstance(x, float) and math.isnan(x) else x for x in got]


def f32(x):
    """x rounded to the nearest single-precision value (for values within its range)."""
    return struct.unpack("f", struct.pack("f", x))[0]


INTS = [0, 1, 127, 255, 65535, 2**31 - 1]
SIGNED = [0, 1, -1, 100, -128]
FLOATS = [0.0, -0.0, 0.1, 1.5, -2.25, 1e-40, 3.4028235e38, 1e39, -1e39, math.inf, -math.inf, NAN]
TYPECODES = "bBhHiIlLqQfd"


def array_cases():
    for code in TYPECODES:
        if code in "fd":
            yield f"array-{code}", array.array(code, FLOATS)
        elif code in "bhilq":
            yield f"array-{code}", array.array(code, SIGNED)
        else:
            yield f"array-{code}", array.array(code, [x for x in INTS if x < 256 ** array.array(code).itemsize])
    yield from character_arrays()
    yield "array-q-above-u32", array.array("q", [1, 2**32, -5])
    yield "array-Q-top", array.array("Q", [2**64 - 1])
    yield "array-l-empty", array.array("l")


def character_arrays():
    """Arrays of characters, whose items are no numbers: typecode "u" while the interpreter
    still makes it (deprecated from 3.13 on), and "w" where it exists (from 3.13 on)."""
    made = []
    for code in "uw":
        if code in array.typecodes:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                made.append((f"array-{code}", array.array(code, "abc")))
    return made


def half_view(*values):
    """A memoryview of half-precision floats, or None where the interpreter cannot make one
    (memoryview.cast takes "e" from Python 3.12 on): that case is skipped."""
    try:
        return memoryview(struct.pack(f"<{len(values)}e", *values)).cast("e")
    except ValueError:
        return None


def memoryview_cases():
    doubles = array.array("d", FLOATS)
    yield "memoryview-d", memoryview(doubles)
    yield "memoryview-d-strided", memoryview(doubles)[::3]
    yield "memoryview-d-reversed", memoryview(doubles)[::-1]
    yield "memoryview-i-strided", memoryview(array.array("i", SIGNED))[1::2]
    yield "memoryview-bool", memoryview(bytes([0, 1, 1])).cast("?")
    yield "memoryview-half", half_view(0.5, -1.0, 65504.0, math.inf, 6e-8)
    yield "memoryview-half-nan", half_view(1.0, NAN)
    yield "memoryview-char", memoryview(b"ab").cast("c")
    yield "memoryview-2d", memoryview(array.array("i", [1, 2, 3, 4])).cast("B").cast("i", (2, 2))
    yield "bytes", b"\x00\x01\xff"
    yield "bytearray", bytearray(b"\x05\x06")


def sequence_cases():
    yield "list-ints", [0, 1, 2**32 - 1, True]
    yield "tuple-floats", tuple(FLOATS)
    yield "list-mixed", [1, 2.5, True]
    yield "list-negative", [1, -1]
    yield "list-u32-overflow", [1, 2**32]
    yield "list-u64-overflow", [2**64]
    yield "list-huge-int-as-float", [2**1024]
    yield "list-float-for-int", [1, 2.0]
    yield "list-str-item", [1, "2"]
    yield "range", range(3)


NO_HALF_VIEW = pytest.mark.skip(reason="memoryview.cast('e') needs Python 3.12")
CASES = [
    pytest.param(value, id=name, marks=NO_HALF_VIEW if value is None else ())
    for name, value in (*array_cases(), *memoryview_cases(), *sequence_cases())
]


@pytest.mark.parametrize("value", CASES)
@pytest.mark.parametrize("probe", [hooks.probe_tokens, hooks.probe_floats], ids=["ints", "floats"])
def test_every_container_converts_as_its_items_would(probe, value):
    assert outcome(probe, value) == outcome(probe, PerItem(value))


def test_values_and_first_error_by_hand():
    assert hooks.probe_floats(array.array("d", [0.1, 1e39, -1e39])) == [f32(0.1), math.inf, -math.inf]
    assert hooks.probe_floats(array.array("q", [2**53 + 1, -3])) == [f32(2.0**53), -3.0]
    assert math.isnan(hooks.probe_floats(array.array("f", [NAN]))[0])
    assert hooks.probe_tokens(array.array("Q", [2**32 - 1, 0])) == [2**32 - 1, 0]
    # The first item that does not fit is the one reported, as item by item.
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        hooks.probe_tokens(array.array("q", [1, 2**32, -1]))
    with pytest.raises(OverflowError, match="^can't convert negative int to unsigned$"):
        hooks.probe_tokens(array.array("q", [1, -1, 2**32]))
    with pytest.raises(TypeError, match="^argument 'tokens': 'float' object cannot be interpreted as an integer$"):
        hooks.probe_tokens(array.array("f", [1.0]))
    with pytest.raises(TypeError, match="^argument 'values': 'str' object cannot be read as a sequence of items$"):
        hooks.probe_floats("1.0")
    with pytest.raises(TypeError, match="^argument 'values': 'int' object cannot be converted to 'Sequence'$"):
        hooks.probe_floats(5)


def test_a_list_changed_by_an_item_conversion_is_read_safely():
    items = []

    class Shrinks:
        def __index__(self):
            items.clear()
            return 7

    items.extend([1, Shrinks(), 3, 4])
    assert hooks.probe_tokens(items) == [1, 7]

    class Grows:
        def __index__(self):
            items.append(9)
            return 8

    items[:] = [1.5, Grows(), 2.5]
    assert hooks.probe_floats(items) == [1.5, 8.0, 2.5, 9.0]


def numpy_cases():
    np = pytest.importorskip("numpy")
    with np.errstate(over="ignore"):
        return numpy_values(np)


def numpy_values(np):
    floats = np.array(FLOATS)
    return [
        *(np.array(SIGNED, dtype=dt) for dt in ("int8", "int16", "int32", "int64")),
        *(np.array(INTS[:3], dtype=dt) for dt in ("uint8", "uint16", "uint32", "uint64")),
        *(floats.astype(dt) for dt in ("float16", "float32", "float64")),
        floats[::2], floats.astype(np.float32)[::-3],
        np.array([1, 2**32], dtype=np.int64), np.array([2**64 - 1], dtype=np.uint64),
        np.array([True, False]), np.array([1, 2], dtype=">i4"), np.array([0.5], dtype=">f8"),
        np.array([1.0, 2.0], dtype=np.complex64), np.array([1, "x"], dtype=object),
        np.array([[1, 2], [3, 4]], dtype=np.int32), np.zeros(0, dtype=np.float32),
        np.array([1.0, NAN], dtype=np.float16),
    ]


@pytest.mark.filterwarnings("ignore:Casting complex values")
@pytest.mark.parametrize("probe", [hooks.probe_tokens, hooks.probe_floats], ids=["ints", "floats"])
def test_numpy_arrays_convert_as_their_items_would(probe):
    for value in numpy_cases():
        assert outcome(probe, value) == outcome(probe, PerItem(value)), (value.dtype, value)
