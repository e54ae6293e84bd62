"""The model handles' state and method frame: classes, the synchronous methods, copies and
argument errors."""

import math

import pytest

import brevanto_solvane
from brevanto_solvane import InferenceModel, TrainingModel
from solvane_fake import RESULT_OK, Stream


@pytest.fixture
async def client(fake_service):
    c = await brevanto_solvane.get_client(fake_service.address, 1, api_key="test-key")
    yield c
    c.close()


async def spawn(client, fake_service, train, scalar=False, name="h"):
    fake_service.on("Spawn", Stream([RESULT_OK]))
    fake_service.on("GetModelInfoRequest", {"ModelInfoResponse": {"scalar_head": scalar}})
    b = client.model("m", tokens_to_generate=64)
    future = await (b.spawn_train_with_progress(name, 8) if train else b.spawn_inference_with_progress(name))
    return await future.get()


@pytest.fixture
async def inference(client, fake_service):
    return await spawn(client, fake_service, False, scalar=True, name="inf")


@pytest.fixture
async def training(client, fake_service):
    return await spawn(client, fake_service, True, name="train")


def create_params(handle):
    return handle.get_builder_args()["inf_info"]["create_params"]


def test_classes():
    assert InferenceModel.__module__ == "builtins" and TrainingModel.__module__ == "builtins"
    assert TrainingModel.__bases__ == (InferenceModel,)
    assert InferenceModel.__doc__ is None and TrainingModel.__doc__ is None
    for cls in (InferenceModel, TrainingModel):
        with pytest.raises(TypeError):
            cls()

    class Sub(InferenceModel):  # InferenceModel may be subclassed
        pass

    with pytest.raises(TypeError):

        class Sub2(TrainingModel):  # noqa: F841
            pass

    assert InferenceModel.is_scalar.__text_signature__ == "($self)"
    assert InferenceModel.top_p.__text_signature__ == "($self, top_p)"
    assert InferenceModel.max_gen_len.__text_signature__ == "($self, max_num_tokens)"
    assert TrainingModel.inf.__text_signature__ == "($self)"
    assert TrainingModel.get_builder_args.__text_signature__ == "($self)"
    assert TrainingModel.get_builder_args is not InferenceModel.get_builder_args
    assert not hasattr(InferenceModel, "inf")


async def test_is_scalar_and_builder_args(inference, training):
    assert inference.is_scalar() is True
    assert training.is_scalar() is False
    a, b = inference.get_builder_args(), inference.get_builder_args()
    assert a == b and a is not b
    assert list(a) == ["tp", "path", "is_lora", "inf_info", "override_with_scalar_head", "api_key"]
    assert a["path"] == "model_registry://m"
    assert create_params(training)["max_num_tokens"] == 64


async def test_setting_copies(inference):
    h = inference.top_p(0.5)
    assert type(h) is InferenceModel and h is not inference
    # get_builder_args shows the spawn's settings, never a handle's own
    assert create_params(h)["top_p"] == 1.0
    assert type(inference.temperature(0.3)) is InferenceModel
    assert type(inference.max_gen_len(0)) is InferenceModel
    assert type(inference.max_gen_len(4294967295)) is InferenceModel


@pytest.mark.parametrize("value", [0.1, 1e39, -1e39, math.nan, -3, True, 2**70])
async def test_float_settings_accept_anything_float_converts(inference, value):
    assert type(inference.top_p(value)) is InferenceModel
    assert type(inference.temperature(value)) is InferenceModel


async def test_training_copies_keep_their_class(training):
    assert type(training.top_p(0.5)) is TrainingModel
    assert type(training.temperature(0.5)) is TrainingModel
    assert type(training.max_gen_len(5)) is TrainingModel
    inf = training.top_p(0.2).inf()
    assert type(inf) is InferenceModel
    assert not hasattr(inf, "optim_step")
    assert inf.is_scalar() is False


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda h: h.max_gen_len(4294967296), OverflowError, "out of range integral type conversion attempted"),
        (lambda h: h.max_gen_len(-1), OverflowError, None),
        (lambda h: h.max_gen_len(2.0), TypeError, "argument 'max_num_tokens': "),
        (lambda h: h.top_p("0.5"), TypeError, "argument 'top_p': "),
        (lambda h: h.temperature(None), TypeError, "argument 'temperature': "),
        (lambda h: h.top_p(), TypeError, "InferenceModel.top_p() missing 1 required positional argument: 'top_p'"),
        (lambda h: h.top_p(1, 2), TypeError, "InferenceModel.top_p() takes 1 positional arguments but 2 were given"),
        (lambda h: h.top_p(0.1, top_p=2), TypeError, "InferenceModel.top_p() got multiple values for argument 'top_p'"),
        (lambda h: h.top_p(x=1), TypeError, "InferenceModel.top_p() got an unexpected keyword argument 'x'"),
        (lambda h: h.is_scalar(1), TypeError, None),
    ],
)
async def test_argument_errors(inference, call, error, message):
    with pytest.raises(error) as info:
        call(inference)
    if message is not None:
        assert str(info.value).startswith(message)


# The interpreter checks the receiver of a method called through its class before the method
# runs, so the refusal is its own text; it names both classes.
@pytest.mark.parametrize(
    "call,names",
    [
        (lambda h: InferenceModel.is_scalar(5), ("InferenceModel", "int")),
        (lambda h: InferenceModel.top_p("x", 0.5), ("InferenceModel", "str")),
        (lambda h: TrainingModel.inf(h), ("TrainingModel", "InferenceModel")),
    ],
)
async def test_receiver_of_another_class(inference, call, names):
    with pytest.raises(TypeError) as info:
        call(inference)
    assert all(name in str(info.value) for name in names)


async def test_training_argument_errors(training):
    with pytest.raises(TypeError) as info:
        training.max_gen_len()
    assert str(info.value) == "TrainingModel.max_gen_len() missing 1 required positional argument: 'max_num_tokens'"
    # inherited methods accept a TrainingModel through the base class
    assert InferenceModel.is_scalar(training) is False
    assert type(InferenceModel.top_p(training, 0.5)) is InferenceModel
