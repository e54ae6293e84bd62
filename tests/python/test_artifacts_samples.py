"""Evaluation samples, grades and their JSON records (EvaluationArtifactBase.samples_to_brevanto_json)."""
import base64
import gc
import json
import re
import weakref
from pathlib import Path

import pytest

import brevanto_solvane as bs
from brevanto_solvane import EvalSample, EvalSampleInteraction, Grade, StringThread

PNG = "data:image/png;base64," + base64.b64encode(
    (Path(__file__).resolve().parents[1] / "data" / "images" / "rgb8.png").read_bytes()
).decode()
UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def export(*samples):
    return bs.EvaluationArtifactBase("n", "u", "i").samples_to_brevanto_json(list(samples))


def export_one(sample):
    (text,) = export(sample)
    return text


def sample(thread=None, grades=(), source=None, dataset_key="d"):
    thread = thread if thread is not None else StringThread([("user", "Hi"), ("assistant", "Hello")])
    return EvalSample(EvalSampleInteraction(thread, source), list(grades), dataset_key)


def finish_now(awaitable):
    with pytest.raises(StopIteration) as stop:
        awaitable.send(None)
    return stop.value.value


def test_the_record_exactly():
    s = sample(grades=[Grade(1.0, "g")])
    assert export_one(s) == (
        '{"interaction":{"New":{"turns":[{"role":"user","content":"Hi","metadata":null},'
        '{"role":"assistant","content":"Hello","metadata":null}],"metadata":null,"completion_tokens_count":null,'
        '"prompt_tokens_count":null,"model_key":"","usage_id":null}},"grades":[{"value":1.0,"grader_key":"g",'
        '"reasoning":null}],"dataset_key":"d","id":"' + s.id + '"}'
    )


def test_ids_are_fresh_version_4_uuids():
    a, b = sample(), sample()
    assert a.id != b.id
    for s in (a, b):
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", s.id)
    kept = a.id
    export(a)
    assert a.id == kept and json.loads(export_one(a))["id"] == kept
    a.id = "mine"
    assert json.loads(export_one(a))["id"] == "mine"


def test_empty_inputs():
    assert export() == []
    rec = json.loads(export_one(sample(thread=StringThread())))
    assert rec["interaction"]["New"]["turns"] == [] and rec["grades"] == []


def test_fragments_images_and_escapes():
    thread = finish_now(
        StringThread.from_fragments(
            [
                ("user", [{"type": "text", "text": "a"}, {"type": "image", "url": PNG}, {"type": "text", "text": "b"}]),
                ("user", [{"type": "image", "url": PNG}]),
                ("assistant", [{"type": "text", "text": 'q" b\\ n\n \x01 é'}]),
            ],
            None,
        )
    )
    text = export_one(sample(thread=thread))
    assert '"content":"a<|image|>b"' in text
    assert '"content":"<|image|>"' in text
    assert '"content":"q\\" b\\\\ n\\n \\u0001 é"' in text


def test_metadata():
    t = StringThread.with_metadata([("user", "x")], {"b": 1, "a": [True, None, 0.5]})
    s = sample(thread=t)
    assert '"metadata":{"a":[true,null,0.5],"b":1},"completion_tokens_count"' in export_one(s)
    # Shared by reference: a change inside the object shows; a new object on the thread does not.
    t.metadata["c"] = "new"
    t.metadata = {"other": 1}
    assert json.loads(export_one(s))["interaction"]["New"]["metadata"] == {"a": [True, None, 0.5], "b": 1, "c": "new"}
    # Metadata without a JSON form is exported as null, without an error.
    for bad in (float("nan"), {"x": [float("inf")]}):
        t2 = StringThread.with_metadata([("user", "x")], bad)
        assert json.loads(export_one(sample(thread=t2)))["interaction"]["New"]["metadata"] is None
    # Other objects become their text.
    t3 = StringThread.with_metadata([("user", "x")], {1})
    assert json.loads(export_one(sample(thread=t3)))["interaction"]["New"]["metadata"] == "{1}"


def test_source_and_uuid():
    t = StringThread.from_json(json.dumps({"turns": [], "uuid": UUID.upper()}))
    rec = json.loads(export_one(sample(thread=t, source="m")))["interaction"]["New"]
    assert rec["model_key"] == "m" and rec["usage_id"] == UUID


@pytest.mark.parametrize(
    "value, text",
    [(0.5, "0.5"), (1, "1.0"), (0.1, "0.1"), (float("inf"), "null"), (-1e39, "null"), (1e39, "null"),
     (float("nan"), "null"), (16777217, "16777216.0"), (3e-45, "3e-45")],
)
def test_grade_values_are_single_precision(value, text):
    out = export_one(sample(grades=[Grade(value, "g", "why")]))
    assert f'"grades":[{{"value":{text},"grader_key":"g","reasoning":"why"}}]' in out


def test_grade_attributes_and_repr():
    g = Grade(0.1, "g")
    assert g.value == 0.10000000149011612 and g.reasoning is None
    assert repr(g) == "Grade(value=0.1, grader_key='g', reasoning=None)"
    g.value = 1
    g.reasoning = "it's"
    assert repr(g) == "Grade(value=1, grader_key='g', reasoning='it's')"
    for v, shown in ((float("nan"), "NaN"), (float("-inf"), "-inf"), (1e39, "inf"), (1e20, "100000000000000000000")):
        g.value = v
        assert repr(g).startswith(f"Grade(value={shown},")

    class Idx:
        def __index__(self):
            return 3

    assert Grade(Idx(), "g").value == 3.0
    with pytest.raises(TypeError, match="^argument 'value': "):
        Grade("1", "g")
    with pytest.raises(TypeError, match="^argument 'value': "):
        g.value = "1"
    with pytest.raises(TypeError, match="^argument 'reasoning': "):
        g.reasoning = 1
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del g.grader_key


def test_interaction():
    t = StringThread.with_metadata([("user", "x")], {"k": 1})
    i = EvalSampleInteraction(t)
    assert i.source is None
    read = i.thread
    assert read is not t and read.metadata is t.metadata and read.get_turns() == t.get_turns()
    assert re.fullmatch(
        r"EvalSampleInteraction\(thread=StringThreadWithMetadata \{ .*StringThread \{ turns: \[.*\], uuid: None \}.* \}, "
        r"source=None\)",
        repr(i),
    )
    assert "Py(0x" in repr(i)
    i.source = "m"
    assert repr(i).endswith(", source='m')")
    with pytest.raises(TypeError, match="^argument 'thread': 'int' object cannot be converted to 'StringThread'$"):
        i.thread = 1
    with pytest.raises(TypeError, match="^argument 'thread': "):
        EvalSampleInteraction("x")
    with pytest.raises(TypeError, match="^argument 'source': "):
        EvalSampleInteraction(t, 1)
    i.thread = StringThread([("user", "other")])
    assert i.thread.get_turns()[0].content == "other"


def test_sample_copies():
    s = sample(grades=[Grade(1, "g")])
    assert repr(s) == f"EvalSample(id='{s.id}', dataset_key='d', grades_count=1)"
    grades = s.grades
    grades.append(Grade(2, "h"))
    grades[0].value = 5
    assert repr(s).endswith("grades_count=1)") and s.grades[0].value == 1.0
    s.grades = (Grade(0, "a"), Grade(0, "b"))
    assert repr(s).endswith("grades_count=2)")
    inter = s.interaction
    inter.source = "changed"
    assert json.loads(export_one(s))["interaction"]["New"]["model_key"] == ""
    s.interaction = EvalSampleInteraction(StringThread(), "m")
    assert json.loads(export_one(s))["interaction"]["New"]["model_key"] == "m"
    s.dataset_key = "d2"
    assert s.dataset_key == "d2"


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda i: EvalSample(i, "ab", "d"), "argument 'grades': 'str' object cannot be read"),
        (lambda i: EvalSample(i, 5, "d"), "argument 'grades': 'int' object cannot be converted to 'Sequence'"),
        (lambda i: EvalSample(i, [Grade(1, "g"), 1], "d"), "argument 'grades': 'int' object cannot be converted to 'Grade'"),
        (lambda i: EvalSample(StringThread(), [], "d"), "argument 'interaction': 'StringThread' object cannot be converted"),
        (lambda i: EvalSample(i, [], None), "argument 'dataset_key': "),
        (lambda i: EvalSample(i, []), "missing 1 required positional argument: 'dataset_key'"),
    ],
)
def test_sample_construction_errors(make, text):
    with pytest.raises(TypeError) as info:
        make(EvalSampleInteraction(StringThread()))
    assert text in str(info.value)


def test_sample_attribute_errors():
    s = sample()
    for attr, value in (("grades", "ab"), ("grades", [1]), ("interaction", 1), ("dataset_key", 1), ("id", None)):
        with pytest.raises(TypeError, match=f"^argument '{attr}': "):
            setattr(s, attr, value)
    for attr in ("grades", "interaction", "dataset_key", "id"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(s, attr)
    assert repr(s).endswith("grades_count=0)")


def test_export_argument_errors():
    art = bs.EvaluationArtifactBase("n", "u", "i")
    with pytest.raises(TypeError, match="^argument 'samples': 'str' object cannot be read"):
        art.samples_to_brevanto_json("abc")
    with pytest.raises(TypeError, match="^argument 'samples': 'Grade' object cannot be converted to 'EvalSample'"):
        art.samples_to_brevanto_json([sample(), Grade(1, "g")])
    assert len(art.samples_to_brevanto_json((sample(), sample()))) == 2
    assert art.samples_to_brevanto_json(samples=[]) == []
    name = "EvaluationArtifactBase.samples_to_brevanto_json()"
    for call, message in (
        (lambda: art.samples_to_brevanto_json(), "missing 1 required positional argument: 'samples'"),
        (lambda: art.samples_to_brevanto_json([], []), "takes 1 positional arguments but 2 were given"),
        (lambda: art.samples_to_brevanto_json([], x=1), "got an unexpected keyword argument 'x'"),
        (lambda: art.samples_to_brevanto_json([], samples=[]), "got multiple values for argument 'samples'"),
    ):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == f"{name} {message}"


def test_export_holds_the_artifact_exclusively():
    art = bs.EvaluationArtifactBase("n", "u", "i")
    seen = []

    class Peek:
        def __str__(self):
            try:
                seen.append(art.name)
            except RuntimeError as e:
                seen.append(str(e))
            return "peek"

    t = StringThread.with_metadata([("user", "x")], Peek())
    assert json.loads(export_one(sample(thread=t)))  # other artifacts are free
    art.samples_to_brevanto_json([sample(thread=t)])
    assert seen[-1] == "Already mutably borrowed"


class Holder:
    pass


def test_cycles_through_metadata_are_collected():
    t = StringThread.with_metadata([("user", "x")], Holder())
    s = sample(thread=t)
    i = s.interaction
    t.metadata.sample = s
    t.metadata.interaction = i
    probe = weakref.ref(t.metadata)
    del t, s, i
    gc.collect()
    assert probe() is None


def test_classes_are_final_and_have_signatures():
    for cls in (EvalSample, EvalSampleInteraction, Grade):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert EvalSample.__text_signature__ == "(interaction, grades, dataset_key)"
    assert EvalSampleInteraction.__text_signature__ == "(thread, source=None)"
    assert Grade.__text_signature__ == "(value, grader_key, reasoning=None)"
    assert bs.EvaluationArtifactBase.samples_to_brevanto_json.__text_signature__ == "($self, samples)"
