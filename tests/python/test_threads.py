"""StringThread and TokenizedThread: construction, weights, views, copies, JSON and text forms,
metadata, and what the model operations take from them (through the test hooks)."""

import gc
import json
import multiprocessing
import pickle
import struct
import weakref

import pytest

import _solvane_testhooks as hooks
from brevanto_solvane import SolvaneError, StringThread, TokenizedThread

UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def mults(thread):
    return [weight["mult"] for _, weight in json.loads(thread.to_json())["turns"]]


def qoi_rgb(width, height, pixel=(10, 20, 30)):
    """A QOI file of one colour, written with plain RGB chunks."""
    body = bytes([0xFE, *pixel]) * (width * height)
    return b"qoif" + struct.pack(">IIBB", width, height, 3, 0) + body + bytes(7) + b"\x01"


def thread_json(turns, uuid=None):
    return json.dumps({"turns": turns, "uuid": uuid})


def turn(role, *content, flavor="PerToken", mult=1.0):
    return [{"role": role, "content": list(content)}, {"flavor": flavor, "mult": mult}]


IMAGE = {"Image": list(qoi_rgb(2, 1))}


# --- construction ---------------------------------------------------------------------------


def test_construction_forms():
    for t in (StringThread(), StringThread(None), StringThread([]), StringThread(turns=None)):
        assert t.get_turns() == [] and t.uuid() is None and t.metadata is None
    t = StringThread(turns=(("system", "s"), ("user", "u")))
    assert t.messages() == [("system", "s"), ("user", "u")]
    assert mults(t) == [0.0, 1.0]
    assert mults(StringThread([("a", "1"), ("b", "2"), ("c", "3")])) == [0.0, 0.0, 1.0]


@pytest.mark.parametrize(
    "turns, message",
    [
        ("ab", "argument 'turns': 'str' object cannot be read as a sequence of items"),
        (5, "argument 'turns': 'int' object cannot be converted to 'Sequence'"),
        ([["user", "hi"]], "argument 'turns': 'list' object cannot be converted to 'tuple'"),
        ([("user", "hi", "x")], "argument 'turns': expected tuple of length 2, but got tuple of length 3"),
        ([("user", 1)], "argument 'turns': 'int' object cannot be converted to 'str'"),
    ],
)
def test_construction_argument_errors(turns, message):
    with pytest.raises(TypeError) as err:
        StringThread(turns)
    assert str(err.value) == message


def test_binding_errors_name_the_method():
    with pytest.raises(TypeError, match=r"^StringThread.with_metadata\(\) missing 1 required positional argument: 'metadata'$"):
        StringThread.with_metadata([])
    with pytest.raises(TypeError, match=r"^argument 'turns': 'NoneType' object cannot be converted to 'Sequence'$"):
        StringThread.with_metadata(None, 1)
    with pytest.raises(TypeError, match=r"^StringThread.user\(\) got an unexpected keyword argument 'text'$"):
        StringThread().user(text="x")
    with pytest.raises(TypeError, match=r"^argument 'content': 'int' object cannot be converted to 'str'$"):
        StringThread().assistant(3)
    with pytest.raises(TypeError, match=r"^argument 'json_str'"):
        StringThread.from_json(b"{}")
    with pytest.raises(TypeError):
        StringThread.messages("not a thread")


def test_class_shape():
    assert StringThread.__module__ == "builtins" and TokenizedThread.__module__ == "builtins"
    assert StringThread.__text_signature__ == "(turns=None)"
    assert StringThread.from_fragments.__text_signature__ == "(raw_turns, metadata)"
    assert StringThread.with_metadata.__text_signature__ == "($cls, turns, metadata)"
    assert StringThread.user.__text_signature__ == "($self, content)"
    assert TokenizedThread.turns.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        TokenizedThread()
    for cls in (StringThread, TokenizedThread):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    t = StringThread()
    with pytest.raises(AttributeError):
        t.other = 1
    with pytest.raises(TypeError):
        weakref.ref(t)


# --- appending and weights ------------------------------------------------------------------


def test_appending_weights_by_method_and_keeps_the_receiver():
    t = StringThread([("user", "u")])
    a = t.assistant("a")
    assert mults(a) == [1.0, 1.0]
    assert mults(a.user("x")) == [1.0, 1.0, 0.0]
    assert mults(t.system("s")) == [1.0, 1.0] and mults(t.tool("x")) == [1.0, 0.0]
    assert t.get_turns() == [("user", "u")]
    assert a.messages() == [("user", "u")] and a.completion() == "a"


def test_assistant_weighting_rules():
    t = StringThread([("system", "s"), ("user", "u")]).assistant("a")
    assert mults(t) == [0.0, 1.0, 1.0]
    assert mults(t.with_weight_last_assistant_turn()) == [0.0, 0.0, 1.0]
    assert mults(t.with_weight_all_assistant_turns()) == [0.0, 0.0, 1.0]
    roles = StringThread([("user", "1"), ("assistant", "2"), ("Assistant", "3"), ("assistant ", "4"), ("assistant", "5"), ("user", "6")])
    assert mults(roles.with_weight_all_assistant_turns()) == [0, 1, 0, 0, 1, 0]
    assert mults(roles.with_weight_last_assistant_turn()) == [0, 0, 0, 0, 1, 0]
    assert mults(StringThread([("user", "1")]).with_weight_last_assistant_turn()) == [0.0]

    last_token = StringThread.from_json(thread_json([turn("assistant", {"Text": "a"}, flavor="LastToken", mult=0.5)], UUID))
    weighted = last_token.with_weight_all_assistant_turns()
    assert json.loads(weighted.to_json())["turns"][0][1] == {"flavor": "LastToken", "mult": 1.0}
    assert weighted.uuid() == UUID


# --- views ----------------------------------------------------------------------------------


def test_messages_completion_and_last_content():
    t = StringThread([("user", "1"), ("assistant", "2"), ("user", "3"), ("assistant", "4")])
    assert t.messages() == [("user", "1"), ("assistant", "2"), ("user", "3")]
    assert t.completion() == "4" and t.last_content() == "4"
    u = t.user("5")
    assert len(u.messages()) == 5 and u.completion() is None and u.last_content() == "5"
    only = StringThread([("assistant", "a")])
    assert only.messages() == [] and only.completion() == "a"
    with pytest.raises(SolvaneError, match="^Empty thread error$"):
        StringThread().last_content()
    assert StringThread().completion() is None


def test_image_fragments_in_the_text_views():
    t = StringThread.from_json(
        thread_json([turn("user", {"Text": "a"}, IMAGE, {"Text": "b"}), turn("assistant", {"Text": "x"}, IMAGE)])
    )
    assert t.get_turns() == [("user", "a<|image|>b"), ("assistant", "x<|image|>")]
    assert t.messages() == [("user", "a<|image|>b")]
    assert t.completion() == "x <|image|>"
    with pytest.raises(SolvaneError, match="^Non-string fragment error$"):
        t.last_content()
    empty_assistant = StringThread.from_json(thread_json([turn("assistant")]))
    assert empty_assistant.completion() == "" and empty_assistant.get_turns() == [("assistant", "")]
    with pytest.raises(SolvaneError, match="^Non-string fragment error$"):
        empty_assistant.last_content()
    assert repr(t) == (
        'StringThreadWithMetadata(turns=[("user", [Text("a"), DynamicImage, Text("b")]), '
        '("assistant", [Text("x"), DynamicImage])], metadata=...)'
    )


def test_string_turns_are_named_tuples_of_their_own_class():
    turns = StringThread([("user", "u"), ("assistant", "a")]).get_turns()
    assert turns == [("user", "u"), ("assistant", "a")]
    assert type(turns[0]).__name__ == "StringTurn" and type(turns[0]) is not type(turns[1])
    assert (turns[0].role, turns[0].content) == ("user", "u")
    assert turns[0] == turns[0]._replace()


def test_fragments_view():
    t = StringThread.from_json(thread_json([turn("user", {"Text": "a"}, IMAGE)]))
    [(role, parts)] = t.get_fragments()
    assert role == "user" and parts[0] == {"type": "text", "text": "a"}
    assert parts[1]["type"] == "image" and parts[1]["url"].startswith("data:image/png;base64,")


def test_uuid():
    assert StringThread.from_json(thread_json([], UUID.upper())).uuid() == UUID
    assert StringThread.from_json(thread_json([])).uuid() is None
    assert StringThread.from_json(thread_json([], UUID)).user("x").uuid() == UUID


# --- JSON -----------------------------------------------------------------------------------


def test_json_written_form():
    assert StringThread([("system", "hi"), ("user", "ok")]).to_json() == (
        '{"turns":[[{"role":"system","content":[{"Text":"hi"}]},{"flavor":"PerToken","mult":0.0}],'
        '[{"role":"user","content":[{"Text":"ok"}]},{"flavor":"PerToken","mult":1.0}]],"uuid":null}'
    )
    single = '{"turns":[[{"role":"user","content":[{"Text":"hi"}]},{"flavor":"PerToken","mult":1.0}]],"uuid":null}'
    assert StringThread([("user", "hi")]).to_json() == single
    back = StringThread.from_json(single)
    assert back.to_json() == single and back.metadata is None
    assert StringThread([("user", 'q"\\\n\u00e9\U0001f600')]).to_json().startswith(
        '{"turns":[[{"role":"user","content":[{"Text":"q\\"\\\\\\n\u00e9\U0001f600"}]}'
    )


def test_json_reading():
    assert StringThread.from_json('{"uuid":null,"turns":[]}').to_json() == '{"turns":[],"uuid":null}'
    assert StringThread.from_json(' {"turns":[],"extra":1}\n').uuid() is None
    assert StringThread.from_json(f'[[], "{UUID}"]').uuid() == UUID
    t = StringThread.from_json(thread_json([turn("user", IMAGE, mult=0.5)]))
    written = t.to_json()
    assert json.loads(written)["turns"][0][1] == {"flavor": "PerToken", "mult": 0.5}
    assert StringThread.from_json(written).to_json() == written


@pytest.mark.parametrize(
    "text, message",
    [
        ("{}", "JSON error: missing field `turns` at line 1 column 2"),
        ('{"turns":[],"turns":[]}', "JSON error: duplicate field `turns` at line 1 column 20"),
        ('{"turns":[]} x', "JSON error: trailing characters at line 1 column 14"),
        ("3", "JSON error: invalid type: integer `3`, expected struct StringThread at line 1 column 1"),
    ],
)
def test_json_reading_errors(text, message):
    with pytest.raises(SolvaneError) as err:
        StringThread.from_json(text)
    assert str(err.value) == message


def test_json_reading_refuses_bad_turns():
    for turns in ([[{"role": "user"}, {"flavor": "PerToken", "mult": 1.0}]], [turn("user", {"Image": [1, 2, 3]})]):
        with pytest.raises(SolvaneError, match="^JSON error: "):
            StringThread.from_json(thread_json(turns))


# --- metadata -------------------------------------------------------------------------------


def test_metadata_is_shared_by_reference():
    meta = {"k": 1}
    t = StringThread.with_metadata([("user", "u")], meta)
    assert t.metadata is meta and mults(t) == [1.0]
    u = t.user("x")
    assert u.metadata is meta and t.with_weight_all_assistant_turns().metadata is meta
    meta["added"] = 2
    assert u.metadata["added"] == 2
    t.metadata = "other"
    assert u.metadata is meta and t.metadata == "other"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del t.metadata
    assert StringThread.with_metadata([], None).metadata is None
    assert StringThread.from_json(t.to_json()).metadata is None


def test_metadata_cannot_be_assigned_while_in_use():
    t = hooks.StringThread([("user", "u")])
    hooks.hold_borrow(t)
    try:
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            t.metadata = 1
        assert t.messages() == [("user", "u")]
    finally:
        hooks.release_borrow()
    t.metadata = 1
    assert t.metadata == 1


class Holder:
    pass


def test_threads_in_cycles_are_collected():
    for make in (lambda: StringThread(), lambda: hooks.tokenized_thread([("user", [1])])):
        t = make()
        holder = Holder()
        holder.thread = t
        t.metadata = holder
        probe = weakref.ref(holder)
        del t, holder
        gc.collect()
        assert probe() is None


# --- copies taken by the model operations ---------------------------------------------------


def test_string_thread_arguments_are_copied_with_shared_metadata():
    meta = []
    t = hooks.StringThread.with_metadata([("user", "a"), ("assistant", "b")], meta)
    debug, metadata, pairs = hooks.string_copy(t)
    assert metadata is meta and pairs == [("user", "a"), ("assistant", "b")]
    assert debug == (
        'StringThreadWithMetadata { inner: StringThread { turns: [(Turn { role: "user", content: [Text("a")] }, '
        'TurnWeight { flavor: PerToken, mult: 0.0 }), (Turn { role: "assistant", content: [Text("b")] }, '
        f"TurnWeight {{ flavor: PerToken, mult: 1.0 }})], uuid: None }}, metadata: Py({hex(id(meta))}) }}"
    )
    with pytest.raises(TypeError, match=r"^argument 'thread': 'str' object cannot be converted to 'StringThread'$"):
        hooks.string_copy("x")
    with pytest.raises(TypeError, match=r"^argument 'thread': 'TokenizedThread' object cannot be converted to 'StringThread'$"):
        hooks.string_copy(hooks.tokenized_thread([]))


# --- TokenizedThread ------------------------------------------------------------------------


def test_tokenized_thread_views():
    meta = object()
    t = hooks.tokenized_thread([("user", [1, 2]), ("assistant", [3, 4, 5])], meta, UUID)
    assert t.turns() == t.get_turns() == [("user", [1, 2]), ("assistant", [3, 4, 5])]
    assert type(t.turns()[0]).__name__ == "TokenizedTurn" and t.turns()[1].content == [3, 4, 5]
    assert t.last_content() == [3, 4, 5] and t.len_last_turn() == 3
    assert t.uuid() == UUID and t.metadata is meta
    assert repr(t) == str(t) == "TokenizedThreadWithMetadata(turns=2, metadata=...)"

    empty = hooks.tokenized_thread([])
    # the hooks' copy of the glue has its own SolvaneError class
    with pytest.raises(Exception, match="^Empty thread error$") as err:
        empty.last_content()
    assert type(err.value).__name__ == "SolvaneError"
    assert empty.len_last_turn() == 0 and empty.turns() == [] and empty.uuid() is None
    assert repr(empty) == "TokenizedThreadWithMetadata(turns=0, metadata=...)"


def test_tokenized_thread_weights_and_copies():
    meta = {}
    t = hooks.tokenized_thread([("assistant", [1]), ("user", [2]), ("assistant", [3]), ("user", [4])], meta)
    last = t.with_weight_last_assistant_turn()
    assert hooks.tokenized_copy(last)[0] == [0.0, 0.0, 1.0, 0.0]
    weights, metadata, turns = hooks.tokenized_copy(t.with_weight_all_assistant_turns())
    assert weights == [1.0, 0.0, 1.0, 0.0] and metadata is meta and last.metadata is meta
    assert turns == [("assistant", [1]), ("user", [2]), ("assistant", [3]), ("user", [4])]
    assert hooks.tokenized_copy(t)[0] == [1.0, 1.0, 1.0, 1.0]  # the receiver is unchanged
    t.metadata = 5
    assert t.metadata == 5 and last.metadata is meta
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del t.metadata
    with pytest.raises(TypeError, match=r"^argument 'thread': 'StringThread' object cannot be converted to 'TokenizedThread'$"):
        hooks.tokenized_copy(hooks.StringThread())


def json_round_trip(text):
    return StringThread.from_json(text).to_json()


def test_a_thread_reaches_a_spawned_process_as_its_json_not_pickled():
    # What the README tells users of spawn and forkserver children to do.
    thread = StringThread([("user", "q"), ("assistant", "a")]).with_weight_all_assistant_turns()
    with pytest.raises(TypeError, match="^cannot pickle 'builtins.StringThread' object$"):
        pickle.dumps(thread)
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        assert pool.apply(json_round_trip, (thread.to_json(),)) == thread.to_json()
