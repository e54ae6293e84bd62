"""Python values as JSON (the conversion behind builder extra parameters and sample metadata)."""
import collections
import json

import pytest

import _solvane_testhooks as hooks


class Index:
    def __index__(self):
        return 7


class Floaty:
    def __float__(self):
        return 2.5


class BadStr:
    def __str__(self):
        raise KeyError("no text")


class LoudStr(str):
    def __str__(self):
        return "loud"


Point = collections.namedtuple("Point", "x y")


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "null"),
        (True, "true"),
        (False, "false"),
        (0, "0"),
        (-5, "-5"),
        (9223372036854775807, "9223372036854775807"),
        (9223372036854775808, "9223372036854775808"),
        (18446744073709551615, "18446744073709551615"),
        (-9223372036854775808, "-9223372036854775808"),
        (18446744073709551616, "1.8446744073709552e19"),
        (10**400, '"' + "1" + "0" * 400 + '"'),
        (1.0, "1.0"),
        (-0.5, "-0.5"),
        (Index(), "7"),
        (Floaty(), "2.5"),
        ("é\"\n", '"é\\"\\n"'),
        (LoudStr("abc"), '"abc"'),
        ({"b": 1, "a": [None]}, '{"a":[null],"b":1}'),
        ({1: "int", "1": "str"}, '{"1":"str"}'),
        ({None: 1, (1, 2): 2}, '{"(1, 2)":2,"None":1}'),
        ((1, [2, (3,)]), "[1,[2,[3]]]"),
        (Point(1, "y"), '[1,"y"]'),
        (collections.OrderedDict([("z", 1), ("a", 2)]), '{"a":2,"z":1}'),
        ({1}, '"{1}"'),
        (b"x", "\"b'x'\""),
        (range(2), '"range(0, 2)"'),
    ],
)
def test_values(value, text):
    assert hooks.py_to_json(value) == text


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), {"a": [1, {"b": float("-inf")}]}])
def test_non_finite_floats_fail_the_whole_value(bad):
    with pytest.raises(ValueError, match="^NaN/Inf not valid in JSON$"):
        hooks.py_to_json(bad)


def test_failing_str_hooks_and_lone_surrogates_propagate():
    with pytest.raises(KeyError):
        hooks.py_to_json([1, BadStr()])
    with pytest.raises(KeyError):
        hooks.py_to_json({BadStr(): 1})
    with pytest.raises(UnicodeEncodeError):
        hooks.py_to_json({"k": "\ud800"})


def test_dict_changed_by_a_hook_stops_the_walk():
    d = {}

    class Grow:
        def __str__(self):
            d["new"] = 1
            return "grow"

    d["a"] = Grow()
    d["b"] = 2
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        hooks.py_to_json(d)

    e = {}

    class Swap:
        def __str__(self):
            del e["a"]  # already visited: the size stays, but one item more comes out
            e["c"] = 3
            return "swap"

    e["a"] = Swap()
    e["b"] = 2
    with pytest.raises(RuntimeError, match="dictionary keys changed during iteration"):
        hooks.py_to_json(e)


def test_list_shrinking_during_the_walk_ends_early():
    items = []

    class Shrink:
        def __str__(self):
            items.clear()
            return "s"

    items.extend([1, Shrink(), 3])
    assert hooks.py_to_json(items) == '[1,"s"]'


def test_self_containing_and_deep_values_fail_instead_of_overflowing():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="nested too deeply"):
        hooks.py_to_json(loop)
    cyclic = {}
    cyclic["me"] = cyclic
    with pytest.raises(ValueError, match="nested too deeply"):
        hooks.py_to_json(cyclic)
    deep = 1
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(ValueError, match="nested too deeply"):
        hooks.py_to_json(deep)
    fine = 1
    for _ in range(128):
        fine = [fine]
    assert json.loads(hooks.py_to_json(fine)) == fine
