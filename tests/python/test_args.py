"""Argument binding and conversion messages, and the class support's checks, through the
test hooks' probes and Gate class."""

import weakref

import pytest

import _solvane_testhooks as hooks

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
