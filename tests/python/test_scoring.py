"""Serialization, scores and log-probabilities through a spawned model, against the fake
service: what each method sends, and how it folds the per-token replies."""

import asyncio
import math
import struct

import pytest

from brevanto_solvane import SolvaneError, StringThread
from model_session import inference_session, spawn_training, text_turn, thread_from

NAN = float("nan")


def serialized(tokens, weights, patch_indices=(), patches=()):
    return {"SerializedThread": {"tokens": tokens, "weights": weights, "patch_indices": list(patch_indices),
                                 "patches": list(patches)}}


async def tokenized_thread(service, model):
    """A two-turn TokenizedThread made through the fake."""
    service.on("TokenizeThread", {"TokenizedTurns": [
        {"role": "user", "content": [1, 2], "patch_indices": [0], "patches": [[0.5, 1.5]]},
        {"role": "assistant", "content": [3], "patch_indices": [], "patches": []}]})
    return await model.tokenize_thread(thread_from([("user", "u", "LastToken", 0.0), ("assistant", "a", "PerToken", 1.0)]))


async def test_serialize_thread_pairs_patches_and_returns_the_tuple(inference_session):
    service, _, model = inference_session
    service.on("SerializeStringThread", serialized([5, 6, 7], [0.0, 1.0, 0.5], [3, 4, 9], [[0.25], [1.5, -2.0]]))
    thread = thread_from([("user", "u", "LastToken", 0.0), ("assistant", "a", "PerToken", 1.0)])

    tokens, images, weights = await model.serialize_thread(thread)

    assert (tokens, images, weights) == ([5, 6, 7], [(3, [0.25]), (4, [1.5, -2.0])], [0.0, 1.0, 0.5])
    assert all(type(i) is tuple and type(i[0]) is int and type(i[1]) is list for i in images)
    req, = service.requests("SerializeStringThread")
    assert req.payload == {"model_tag": "m", "turns": [
        [text_turn("user", "u"), {"flavor": "LastToken", "mult": 0.0}],
        [text_turn("assistant", "a"), {"flavor": "PerToken", "mult": 1.0}]]}

    service.on("SerializeStringThread", serialized([1], [1.0]))
    assert await model.serialize_thread(StringThread()) == ([1], [], [1.0])


async def test_serialize_tokenized_thread_sends_token_forms_with_weights(inference_session):
    service, _, model = inference_session
    thread = await tokenized_thread(service, model)
    service.on("SerializeTokenizedThread", serialized([1, 2, 3], [0.0, 0.0, 1.0], [0], [[0.5, 1.5]]))

    assert await model.serialize_tokenized_thread(thread) == ([1, 2, 3], [(0, [0.5, 1.5])], [0.0, 0.0, 1.0])
    req, = service.requests("SerializeTokenizedThread")
    assert req.payload == {"model_tag": "m", "tokenized_turns": [
        [{"role": "user", "content": [1, 2], "patch_indices": [0], "patches": [[0.5, 1.5]]},
         {"flavor": "LastToken", "mult": 0.0}],
        [{"role": "assistant", "content": [3], "patch_indices": [], "patches": []},
         {"flavor": "PerToken", "mult": 1.0}]]}


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def f32_weighted_sum(values, weights):
    total = 0.0
    for v, w in zip(values, weights):
        total = f32(total + f32(v * w))
    return total


@pytest.mark.parametrize(
    "weights, reply, expected",
    [
        ([1.0, 1.0, 0.0], [-2.0, -3.0], -2.0),
        ([], [-2.0], 0.0),
        ([1.0, 1.0, 1.0, 1.0], [-1.0, -2.0, -3.0], -6.0),
        ([1.0, 0.5], [-4.0, -8.0, -16.0], -2.0),
        ([1.0, 1.0, 1.0, 1.0], [1e8, 1.0, -1e8], 0.0),  # the 1.0 is lost in single precision
        ([0.1, 0.1, 0.1, 0.1], [0.1, 0.1, 0.1], f32_weighted_sum([0.0, f32(0.1), f32(0.1), f32(0.1)], [f32(0.1)] * 4)),
        ([NAN, 1.0], [-1.0], NAN),  # NaN even at the position of the leading zero
    ],
)
async def test_logprobs_is_the_weighted_sum_after_a_leading_zero(inference_session, weights, reply, expected):
    service, _, model = inference_session
    tokens = list(range(10, 10 + max(len(weights), 1)))
    service.on("SerializeStringThread", serialized(tokens, weights, [2], [[1.0]]))
    service.on("Forward", {"FloatArray": reply})

    result = await model.logprobs(StringThread([("user", "q")]))

    assert math.isnan(result) if math.isnan(expected) else result == expected
    fwd, = service.requests("Forward")
    assert fwd.payload == {"model_tag": "m", "tokens": tokens, "image_tokens": [[2, [1.0]]],
                           "post_processor": "Logprobs", "adapter_idx": None}


async def test_logprobs_refuses_a_reply_shorter_than_the_weights(inference_session):
    service, _, model = inference_session
    service.on("SerializeStringThread", serialized([1, 2, 3, 4, 5], [1.0] * 5))
    service.on("Forward", {"FloatArray": [-1.0, -2.0, -3.0]})
    with pytest.raises(BaseException) as fault:
        await model.logprobs(StringThread([("user", "q")]))
    assert type(fault.value).__name__ == "InternalFault"
    assert "3 values" in str(fault.value) and "5 weighted tokens" in str(fault.value)
    service.on("Forward", {"FloatArray": [-1.0, -2.0, -3.0, -4.0]})  # the handle and session still work
    assert await model.logprobs(StringThread([("user", "q")])) == -10.0


@pytest.mark.parametrize(
    "method, post_processor, reply, expected",
    [
        ("score", "Score", [0.1, 0.2, 0.3, 0.4], [0.2, 0.4]),
        ("logprobs_per_token", "Logprobs", [0.2, 0.3, 0.4], [0.2, 0.4]),
        ("score", "Score", [0.1, 0.2], [0.2]),  # only as far as the shorter list
        ("logprobs_per_token", "Logprobs", [], []),
    ],
)
async def test_per_token_values_keep_positions_of_positive_weight(inference_session, method, post_processor, reply, expected):
    service, _, model = inference_session
    thread = await tokenized_thread(service, model)
    service.on("SerializeTokenizedThread", serialized([1, 2, 3, 4], [0.0, 1.0, -1.0, 2.0]))
    service.on("Forward", {"FloatArray": reply})

    result = await getattr(model, method)(thread)

    assert result == pytest.approx(expected)
    fwd, = service.requests("Forward")
    assert (fwd.payload["tokens"], fwd.payload["post_processor"]) == ([1, 2, 3, 4], post_processor)


async def test_nan_weights_drop_their_position(inference_session):
    service, _, model = inference_session
    thread = await tokenized_thread(service, model)
    service.on("SerializeTokenizedThread", serialized([1, 2, 3], [NAN, math.inf, -0.0]))
    service.on("Forward", {"FloatArray": [0.5, 0.25, 0.125]})
    assert await model.score(thread) == [0.25]


async def test_score_last_token_and_raw_logprobs(inference_session):
    service, _, model = inference_session
    service.on("SerializeStringThread", serialized([1, 2], [0.0, 0.0]))
    service.on("Forward", {"FloatArray": [0.5, -2.0]})
    assert await model.score_last_token(StringThread([("user", "q")])) == -2.0
    assert service.requests("Forward")[0].payload["post_processor"] == "Score"

    service.on("Forward", {"FloatArray": []})
    with pytest.raises(SolvaneError, match="^Empty thread error$"):
        await model.score_last_token(StringThread([("user", "q")]))

    service.on("Forward", {"FloatArray": [-1.5, -0.25]})
    assert await model.raw_logprobs([5, 6, 7]) == [0.0, -1.5, -0.25]
    assert await model.raw_logprobs((1, 2)) == [0.0, -1.5, -0.25]
    service.on("Forward", {"FloatArray": []})
    assert await model.raw_logprobs([]) == [0.0]
    raw = service.requests("Forward")[-3:]
    assert [r.payload["tokens"] for r in raw] == [[5, 6, 7], [1, 2], []]
    assert all(r.payload["image_tokens"] == [] and r.payload["post_processor"] == "Logprobs" for r in raw)


async def test_a_failed_serialization_sends_no_forward(inference_session):
    service, _, model = inference_session
    service.on("SerializeStringThread", "cannot serialize")
    for method in ("logprobs", "score_last_token"):
        with pytest.raises(SolvaneError, match="^QuillmarError: cannot serialize$"):
            await getattr(model, method)(StringThread([("user", "q")]))
    service.on("SerializeStringThread", {"FloatArray": [1.0]})
    with pytest.raises(SolvaneError, match='^ClientError: "did not receive the expected response type '
                                           'SerializeStringThreadRequest '):
        await model.logprobs(StringThread([("user", "q")]))
    await asyncio.sleep(0.05)
    assert service.requests("Forward") == []


async def test_wrong_thread_classes_and_training_handles(inference_session):
    service, client, model = inference_session
    thread = await tokenized_thread(service, model)
    for method in ("serialize_thread", "logprobs", "score_last_token"):
        with pytest.raises(TypeError, match="^argument 'thread': 'TokenizedThread' object cannot be converted"):
            getattr(model, method)(thread)
    for method in ("serialize_tokenized_thread", "logprobs_per_token", "score"):
        with pytest.raises(TypeError, match="^argument 'thread': 'StringThread' object cannot be converted"):
            getattr(model, method)(StringThread())
    with pytest.raises(TypeError, match="^argument 'tokens': "):
        model.raw_logprobs("abc")

    trainer = await spawn_training(client, name="t")
    service.on("Forward", {"FloatArray": [-1.0]})
    aw = trainer.raw_logprobs([1])
    assert aw.__qualname__ == "InferenceModel.raw_logprobs"
    assert await aw == [0.0, -1.0]
    assert service.requests("Forward")[-1].payload["model_tag"] == "t"
