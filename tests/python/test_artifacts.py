"""JobArtifact and EvaluationArtifactBase: construction, metadata, attributes, reprs."""
import pytest

import brevanto_solvane as bs


def debug_line(artifact, capfd):
    bs.JobNotifier().register_artifact(artifact)
    return capfd.readouterr().out.removeprefix("Registering job artifact ").removesuffix("\n")


def test_plain_artifact(capfd):
    a = bs.JobArtifact("a1", "scores", "eval")
    assert (a.id, a.name, a.kind, a.uri) == ("a1", "scores", "eval", None)
    assert repr(a) == "JobArtifact(id='a1', name='scores', kind='eval', uri=None)"
    assert debug_line(a, capfd) == 'JobArtifact { id: "a1", name: "scores", kind: "eval", uri: None, metadata: {} }'
    for by_keyword in (False, True):
        b = bs.JobArtifact("a1", "scores", "eval", uri=None) if by_keyword else bs.JobArtifact("a1", "scores", "eval", None)
        assert repr(b) == repr(a)


def test_metadata_from_keywords(capfd):
    a = bs.JobArtifact("i", "n", "k", "s3://x", one=1, f=1.0, t=True, e="é", none=None, d={"b": [1.5], "a": "x"})
    assert repr(a) == """JobArtifact(id='i', name='n', kind='k', uri=Some("s3://x"))"""
    text = debug_line(a, capfd)
    assert text.endswith(
        'uri: Some("s3://x"), metadata: {"one": Number(1), "f": Number(1.0), "t": Bool(true), '
        '"e": String("é"), "none": Null, "d": Object {"a": String("x"), "b": Array [Number(1.5)]}} }'
    )


@pytest.mark.parametrize("bad", [float("nan"), [1, float("inf")], {"x": {"y": float("-inf")}}])
def test_non_finite_metadata_is_refused(bad):
    with pytest.raises(ValueError) as info:
        bs.JobArtifact("i", "n", "k", m=bad)
    assert str(info.value).startswith("Invalid metadata values, expected json serializable values. Err: ")
    assert "line 1 column" in str(info.value)
    with pytest.raises(ValueError, match="^Invalid metadata values"):
        bs.EvaluationArtifactBase("n", "u", "i", m=bad)


def test_json_dumps_errors_pass_unchanged():
    with pytest.raises(TypeError, match="not JSON serializable"):
        bs.JobArtifact("i", "n", "k", s={1})
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference"):
        bs.JobArtifact("i", "n", "k", s=loop)


def test_attributes_change_in_place_and_refuse_wrong_types():
    a = bs.JobArtifact("i", "n", "k", uri="u")
    a.id, a.name, a.kind, a.uri = "i2", "n2", "model", None
    assert repr(a) == "JobArtifact(id='i2', name='n2', kind='model', uri=None)"
    a.uri = "v"
    assert a.uri == "v"
    for attr in ("id", "name", "kind", "uri"):
        with pytest.raises(TypeError, match=f"^argument '{attr}': "):
            setattr(a, attr, 3)
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(a, attr)
    with pytest.raises(TypeError, match="^argument 'id': "):
        a.id = None
    assert repr(a) == """JobArtifact(id='i2', name='n2', kind='model', uri=Some("v"))"""
    assert repr(bs.JobArtifact("it's", "n", "k")) == "JobArtifact(id='it's', name='n', kind='k', uri=None)"


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        (("i", "n"), {}, "JobArtifact.__new__() missing 1 required positional argument: 'kind'"),
        ((1, "n", "k"), {}, "argument 'id': "),
        (("i", "n", "k", 5), {}, "argument 'uri': "),
        (("i", "n", "k", "u", "x"), {}, "JobArtifact.__new__() takes from 3 to 4 positional arguments but 5 were given"),
        (("i", "n", "k"), {"id": "again"}, "got multiple values for argument 'id'"),
    ],
)
def test_constructor_errors(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        bs.JobArtifact(*args, **kwargs)
    assert text in str(info.value)


def test_evaluation_artifact():
    e = bs.EvaluationArtifactBase("n", "s3://x", "i1", extra=2)
    assert (e.id, e.name, e.kind, e.uri) == ("i1", "n", "eval", "s3://x")
    assert repr(e) == """EvaluationArtifactBase(artifact=JobArtifact(id='i1', name='n', kind='eval', uri=Some("s3://x")))"""
    with pytest.raises(TypeError, match="^argument 'uri': "):
        bs.EvaluationArtifactBase("n", None, "i1")
    for attr in ("id", "name", "kind", "uri"):
        with pytest.raises(AttributeError):
            setattr(e, attr, "x")
    copy = e.artifact
    copy.name = "changed"
    assert e.name == "n"
    e.artifact = bs.JobArtifact("j", "m", "model")
    assert (e.id, e.kind, e.uri) == ("j", "model", None)
    with pytest.raises(TypeError, match="^argument 'artifact': 'EvaluationArtifactBase' object cannot be converted"):
        e.artifact = bs.EvaluationArtifactBase("n", "u", "i")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del e.artifact
    assert not isinstance(e, bs.JobArtifact)


def test_classes_are_final():
    for cls in (bs.JobArtifact, bs.EvaluationArtifactBase, bs.Grade):
        with pytest.raises(TypeError, match="is not an acceptable base type"):
            type("Sub", (cls,), {})


def test_docstrings():
    assert bs.JobArtifact.__text_signature__ == "(id, name, kind, uri=None, **py_kwargs)"
    assert bs.EvaluationArtifactBase.__text_signature__ == "(name, uri, id, **py_kwargs)"
    assert bs.JobNotifier.__text_signature__ == "()"
    assert bs.JobNotifier.report_progress.__text_signature__ == (
        "($self, stage, tot_num_samples=None, processed_num_samples=None, monitoring_link=None, checkpoints=None)"
    )
