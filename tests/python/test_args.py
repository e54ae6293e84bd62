"""Argument binding and conversion messages, and the class support's checks, through the
test hooks' probes and Gate class."""

import weakref

import pytest

import _solvane_testhooks as hooks
from brevanto_solvane import StringThread

BINDING_ERRORS = [
    (lambda: hooks.probe(1, 2, 3, 4, 5), "probe() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda: hooks.probe_required(1, 2, 3, 4), "probe_required() takes 3 positional arguments but 4 were given"),
    (lambda: hooks.probe_kwargs(1, 2), "probe_kwargs() takes 1 positional arguments but 2 were given"),
    (lambda: hooks.probe_required(), "probe_required() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    (lambda: hooks.probe_required(1), "probe_required() missing 2 required positional arguments: 'b' and 'c'"),
    (lambda: hooks.probe_required(1, 2), "probe_required() missing 1 required positional argument: 'c'"),
    (lambda: hooks.probe(1, a=2), "probe() got multiple values for argument 'a'"),
    (lambda: hooks.probe(1, 2, e=3), "probe() got an unexpected keyword argument 'e'"),
    (lambda: hooks.Gate().open(), "Gate.open() missing 1 required positional argument: 'value'"),
    (lambda: hooks.Gate(1, 2), "Gate.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: hooks.probe_types(1, 1), "argument 'text': 'int' object cannot be converted to 'str'"),
    (lambda: hooks.probe_types("s", 1, 5), "argument 'maybe': 'int' object cannot be converted to 'str'"),
    (lambda: hooks.probe_types("s", 1, None, []), "argument 'headers': 'list' object cannot be converted to 'dict'"),
    (lambda: hooks.probe_types("s", 1, None, {"a": 1}), "argument 'headers': 'int' object cannot be converted to 'str'"),
    (lambda: hooks.probe_types("s", 1, None, {2: "a"}), "argument 'headers': 'int' object cannot be converted to 'str'"),
    (lambda: hooks.probe_gate(42), "argument 'gate': 'int' object cannot be converted to 'Gate'"),
]


@pytest.mark.parametrize("call,message", BINDING_ERRORS)
def test_binding_and_conversion_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_binding_by_position_and_keyword():
    assert hooks.probe(1, 2) == (1, 2, None, None)
    assert hooks.probe(b=2, a=1, d=4) == (1, 2, None, 4)
    assert hooks.probe_kwargs(1, x=2, y=3) == (1, {"x": 2, "y": 3})
    assert hooks.probe_kwargs(a=1) == (1, {})


def test_integer_conversion():
    assert hooks.probe_types("s", True) == ("s", 1, None, None)
    assert hooks.probe_types("s", 2**64 - 1)[1] == 2**64 - 1

    class Idx:
        def __index__(self):
            return 5

    assert hooks.probe_types("s", Idx())[1] == 5
    with pytest.raises(TypeError, match="^argument 'count': "):
        hooks.probe_types("s", 2.0)
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError) as info:
            hooks.probe_types("s", bad)
        assert not str(info.value).startswith("argument")


def test_optional_and_dict_conversion():
    assert hooks.probe_types("s", 1, "m", {"k": "v"}) == ("s", 1, "m", {"k": "v"})
    assert hooks.probe_types("s", 1, maybe=None, headers={}) == ("s", 1, None, {})

    class S(str):
        pass

    assert hooks.probe_types(S("sub"), 1)[0] == "sub"


def test_method_applied_to_another_object():
    with pytest.raises(TypeError):
        hooks.Gate.waiters(42)


def test_no_argument_method_rejects_arguments():
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        hooks.Gate().waiters(1)


def test_class_support_shape():
    gate = hooks.Gate()
    assert hooks.Gate.__module__ == "builtins"
    assert hooks.Gate.__qualname__ == "Gate"
    assert hooks.Gate.__text_signature__ == "(wakers=1)"
    with pytest.raises(AttributeError):
        gate.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(gate)
    with pytest.raises(TypeError):

        class Sub(hooks.Gate):
            pass

    awaitable = gate.wait()
    awaitable_type = type(awaitable)
    awaitable.close()
    with pytest.raises(TypeError):
        awaitable_type()
    assert hooks.Gate.open.__text_signature__ == "($self, value, delay=0.0)"


# --- sequences whose iteration fails ---------------------------------------------------------
#
# Each hostile sequence is made around one item its parameter accepts, so that an error
# "midway" comes after a good item. The iteration's own TypeError reaches the caller under the
# argument's name (its text, or its class when it has none), with the original as the cause
# when Python code raised it; any other error of the iteration is raised unchanged.


class CustomTypeError(TypeError):
    pass


def iter_raises(cls, *args):
    def make(good):
        class IterRaises(list):
            def __iter__(self):
                raise cls(*args)

        return IterRaises([good])

    return make


def iter_is_none(good):
    class IterIsNone:
        __iter__ = None

        def __len__(self):
            return 1

        def __getitem__(self, i):
            return good

    return IterIsNone()


def midway(cls, *args):
    def make(good):
        class Midway(list):
            def __iter__(self):
                yield good
                raise cls(*args)

        return Midway([good, good])

    return make


def iter_gives(result):
    def make(good):
        class IterGives(list):
            def __iter__(self):
                return result

        return IterGives([good])

    return make


def getitem_raises_at_1(good):
    """The old sequence protocol: items by index until IndexError."""

    class ByIndex:
        def __getitem__(self, i):
            if i == 1:
                raise TypeError("no item 1")
            return good

    return ByIndex()


# (id, make(good item), raised class, text after the prefix or the whole text, prefixed, cause class)
HOSTILE_SEQUENCES = [
    ("iter-raises", iter_raises(TypeError, "no iteration today"), TypeError, "no iteration today", True, TypeError),
    ("iter-raises-bare", iter_raises(TypeError), TypeError, "TypeError", True, TypeError),
    ("iter-raises-subclass", iter_raises(CustomTypeError, "custom"), TypeError, "custom", True, CustomTypeError),
    ("iter-is-none", iter_is_none, TypeError, "'IterIsNone' object is not iterable", True, None),
    ("iter-gives-non-iterator", iter_gives(5), TypeError, "iter() returned non-iterator of type 'int'", True, None),
    ("midway-type-error", midway(TypeError, "midway"), TypeError, "midway", True, TypeError),
    ("getitem-raises", getitem_raises_at_1, TypeError, "no item 1", True, TypeError),
    ("iter-raises-value-error", iter_raises(ValueError, "not now"), ValueError, "not now", False, None),
    ("midway-runtime-error", midway(RuntimeError, "midway"), RuntimeError, "midway", False, None),
]

# (id, parameter name, call with the sequence, an item the parameter accepts)
SEQUENCE_PARAMETERS = [
    ("turns", "turns", lambda v: StringThread(v), ("user", "a")),
    ("raw_turns", "raw_turns", lambda v: StringThread.from_fragments(v, None), ("user", [])),
    ("raw_turns-parts", "raw_turns", lambda v: StringThread.from_fragments([("user", v)], None),
     {"type": "text", "text": "a"}),
    ("tokens", "tokens", hooks.probe_tokens, 1),
    ("values", "values", hooks.probe_floats, 1.5),
]


@pytest.mark.parametrize("param, call, good", [p[1:] for p in SEQUENCE_PARAMETERS], ids=[p[0] for p in SEQUENCE_PARAMETERS])
@pytest.mark.parametrize("make, raised, text, prefixed, cause", [h[1:] for h in HOSTILE_SEQUENCES],
                         ids=[h[0] for h in HOSTILE_SEQUENCES])
def test_the_iterations_own_error_reaches_the_caller(param, call, good, make, raised, text, prefixed, cause):
    with pytest.raises(Exception) as info:
        call(make(good))
    assert type(info.value) is raised
    assert str(info.value) == (f"argument '{param}': {text}" if prefixed else text)
    if prefixed:
        assert type(info.value.__cause__) is (cause or type(None))
    # A plain list of the same item converts: the failure is the iteration's alone.
    result = call([good])
    if hasattr(result, "send"):  # from_fragments: no web image, so its first step finishes it
        with pytest.raises(StopIteration):
            result.send(None)
