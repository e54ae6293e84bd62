"""ModelBuilder: what SolvaneClient.model makes, the setters, the dict form and extra_params,
against the fake service (the builder itself sends nothing)."""

import math

import pytest

import brevanto_solvane
from brevanto_solvane import ModelBuilder, SolvaneError
from solvane_fake import RESULT_OK, Stream


@pytest.fixture
async def client(fake_service):
    c = await brevanto_solvane.get_client(fake_service.address, 1, api_key="test-key")
    yield c
    c.close()


DEFAULT_CREATE_PARAMS = {
    "stop_sequences": [],
    "max_num_tokens": 2048,
    "temperature": 1.0,
    "top_p": 1.0,
    "serialized_python": "",
    "max_ttft_ms": 36000000,
}


def test_fresh_builder_dict(client):
    d = client.model("my-model").to_python_dict()
    assert list(d) == ["tp", "path", "is_lora", "inf_info", "override_with_scalar_head", "api_key"]
    assert d == {
        "tp": None,
        "path": "model_registry://my-model",
        "is_lora": False,
        "inf_info": {"kv_cache_len": 131072, "create_params": DEFAULT_CREATE_PARAMS},
        "override_with_scalar_head": False,
        "api_key": None,
    }
    assert list(d["inf_info"]) == ["kv_cache_len", "create_params"]
    assert list(d["inf_info"]["create_params"]) == list(DEFAULT_CREATE_PARAMS)


PATHS = [
    ("model_registry", "model_registry", None),
    ("model_registr", "model_registry://model_registr", None),
    ("model_registry_x", "model_registry_x", None),
    ("model_registry://m?api_key=k", "model_registry://m?api_key=k", None),
    ("org/model", "model_registry://org/model", None),
    ("my-model", "model_registry://my-model", None),
    ("", "model_registry://", None),
    ("openai://m1?api_key=k", "openai://m1", "k"),
    ("openai://m1?api_key=k1&api_key=k2", "openai://m1", "k2"),
    ("openai://m1?api_key=a%2Bb+c", "openai://m1", "a+b c"),
    ("store://org/model", "store://org", None),
    ("file:///tmp/m", "file://", None),
    ("base:8b", "base://", None),
    ("C:\\models\\m", "c://", None),
    ("https://user:pw@Example.com:8443/p/q?x=1#frag", "https://example.com", None),
]


@pytest.mark.parametrize("given,path,key", PATHS)
def test_path_normalisation(client, given, path, key):
    d = client.model(given).to_python_dict()
    assert (d["path"], d["api_key"]) == (path, key)


def test_model_arguments(client):
    d = client.model("m", 4096, 16).to_python_dict()
    assert d["inf_info"]["kv_cache_len"] == 4096
    assert d["inf_info"]["create_params"]["max_num_tokens"] == 16
    d = client.model(path="m", tokens_to_generate=0, kv_cache_len=4294967295).to_python_dict()
    assert d["inf_info"]["kv_cache_len"] == 4294967295
    assert d["inf_info"]["create_params"]["max_num_tokens"] == 0


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda c: c.model(1), TypeError, "argument 'path': 'int' object cannot be converted to 'str'"),
        (lambda c: c.model("m", None), TypeError, "argument 'kv_cache_len': "),
        (lambda c: c.model("m", tokens_to_generate=None), TypeError, "argument 'tokens_to_generate': "),
        (lambda c: c.model("m", 1.5), TypeError, "argument 'kv_cache_len': "),
        (lambda c: c.model("m", tokens_to_generate=-1), OverflowError, ""),
        (lambda c: c.model("m", 2**32), OverflowError, "out of range integral type conversion attempted"),
        (lambda c: c.model(), TypeError, "SolvaneClient.model() missing 1 required positional argument: 'path'"),
        (lambda c: c.model(1, None), TypeError, "argument 'path': "),  # taken in order
    ],
)
def test_model_argument_errors(client, call, error, message):
    with pytest.raises(error) as info:
        call(client)
    assert str(info.value).startswith(message)


def test_setters_return_new_builders(client):
    base = client.model("m")
    before = base.to_python_dict()
    variants = {
        "tp": base.tp(2),
        "tools": base.tools(("a", "b")),
        "api_key": base.api_key(""),
        "scoring": base.into_scoring_model(),
        "adapter": base.with_adapter(),
        "extra": base.extra_params(a=1),
    }
    for name, b in variants.items():
        assert isinstance(b, ModelBuilder), name
        assert b is not base, name
    assert base.to_python_dict() == before
    assert variants["tp"].to_python_dict()["tp"] == 2
    assert variants["api_key"].to_python_dict()["api_key"] == ""
    assert variants["scoring"].to_python_dict()["override_with_scalar_head"] is True
    assert variants["adapter"].to_python_dict()["is_lora"] is True
    # tool uris and extra parameters do not show in the dict
    assert variants["tools"].to_python_dict() == before
    assert variants["extra"].to_python_dict() == before
    # setters chain, each keeping what the earlier ones set
    chained = base.tp(3).with_adapter().api_key("k").to_python_dict()
    assert (chained["tp"], chained["is_lora"], chained["api_key"]) == (3, True, "k")


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda b: b.tp(None), TypeError, "argument 'tp': "),
        (lambda b: b.tp(-1), OverflowError, ""),
        (lambda b: b.tp(2**32), OverflowError, "out of range integral type conversion attempted"),
        (lambda b: b.tools("abc"), TypeError, "argument 'tools': "),
        (lambda b: b.tools(5), TypeError, "argument 'tools': 'int' object cannot be converted to 'Sequence'"),
        (lambda b: b.tools(["a", 1]), TypeError, "argument 'tools': 'int' object cannot be converted to 'str'"),
        (lambda b: b.api_key(b"k"), TypeError, "argument 'api_key': 'bytes' object cannot be converted to 'str'"),
        (lambda b: b.tp(), TypeError, "ModelBuilder.tp() missing 1 required positional argument: 'tp'"),
        (lambda b: b.extra_params(1), TypeError, "ModelBuilder.extra_params() takes 0 positional arguments but 1 was given"),
    ],
)
def test_setter_argument_errors(client, call, error, message):
    with pytest.raises(error) as info:
        call(client.model("m"))
    assert str(info.value).startswith(message)


def test_tools_refuses_a_str_with_its_own_reason(client):
    with pytest.raises(TypeError) as info:
        client.model("m").tools("ab")
    assert "str" in str(info.value)


async def sent_extra_params(fake_service, builder, name):
    """The extra_params text an inference spawn of `builder` sends."""
    fake_service.on("Spawn", Stream([RESULT_OK]))
    await builder.spawn_inference_with_progress(name)
    reqs = await fake_service.wait_until_async(
        lambda: [r for r in fake_service.requests("Spawn") if r.payload["model_tag"] == name]
    )
    return reqs[0].payload["extra_params"]


async def test_extra_params_json(client, fake_service):
    base = client.model("m")
    assert await sent_extra_params(fake_service, base, "none") is None
    a = base.extra_params(a=1)
    assert await sent_extra_params(fake_service, a, "a") == '{"a":1}'
    assert await sent_extra_params(fake_service, a.extra_params(), "kept") == '{"a":1}'
    assert await sent_extra_params(fake_service, a.extra_params(b=2), "replaced") == '{"b":2}'
    nested = base.extra_params(z=1, a=[1, 2.5, None])
    assert await sent_extra_params(fake_service, nested, "nested") == '{"a":[1,2.5,null],"z":1}'
    mixed = base.extra_params(s="x", t=True, d={"k": -3}, o=object)
    text = await sent_extra_params(fake_service, mixed, "mixed")
    assert text == '{"d":{"k":-3},"o":"<class \'object\'>","s":"x","t":true}'


@pytest.mark.parametrize("bad", [math.nan, math.inf, [-math.inf]])
def test_extra_params_refuses_non_finite(client, bad):
    base = client.model("m")
    with pytest.raises(SolvaneError) as info:
        base.extra_params(x=bad)
    assert str(info.value) == "Python error: ValueError: NaN/Inf not valid in JSON"


def test_class_shape(client):
    b = client.model("m")
    assert type(b).__module__ == "builtins"
    assert brevanto_solvane.ModelBuilder is type(b)
    with pytest.raises(TypeError):
        ModelBuilder()
    with pytest.raises(TypeError):

        class Sub(ModelBuilder):  # noqa: F841
            pass

    docs = {
        "tp": "($self, tp)",
        "tools": "($self, tools)",
        "api_key": "($self, api_key)",
        "into_scoring_model": "($self)",
        "with_adapter": "($self)",
        "extra_params": "($self, **extra_params)",
        "to_python_dict": "($self)",
        "spawn_train_with_progress": "($self, name, max_batch_size)",
        "spawn_inference_with_progress": "($self, name)",
    }
    for name, sig in docs.items():
        assert getattr(ModelBuilder, name).__text_signature__ == sig, name
    assert (
        brevanto_solvane.SolvaneClient.model.__text_signature__
        == "($self, path, kv_cache_len=..., tokens_to_generate=...)"
    )


def test_builder_outlives_its_client_object(fake_service):
    import asyncio
    import gc

    async def make():
        c = await brevanto_solvane.get_client(fake_service.address, 1, api_key="k")
        return c.model("m")

    builder = asyncio.run(make())
    gc.collect()
    assert builder.to_python_dict()["path"] == "model_registry://m"
