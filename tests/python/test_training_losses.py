"""TrainingModel's training calls against the fake service: what each loss sends (the decoded
TrainRequest as tables), the serialization exchanges before it, and the errors scripts see."""

import math

import model_session
import pytest
from brevanto_solvane import SolvaneError, StringThread
from training_support import (
    client_error_text,
    scripted,
    serialized,
    tokenized_thread,
    training_model,
)

NAN = float("nan")


def thread():
    return StringThread([("user", "question"), ("assistant", "answer")])


async def string_arg(service, model):
    return thread()


async def tokenized_arg(service, model):
    return await tokenized_thread(service, model)


async def script_training(service, model, make_thread, reply):
    """The thread argument made by `make_thread`, with `reply` scripted for its serialization
    and the training request accepted."""
    arg = await make_thread(service, model)
    service.on("SerializeStringThread", reply)
    service.on("SerializeTokenizedThread", reply)
    service.on("TrainRequest", {"Result": "Ok"})
    return arg


def train_request(service):
    (req,) = service.requests("TrainRequest")
    return req.payload


def same(got, want):
    """Float lists compared value by value, NaN equal to NaN."""
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(same(g, w) for g, w in zip(got, want))
    if isinstance(want, dict):
        return isinstance(got, dict) and got.keys() == want.keys() and all(same(got[k], want[k]) for k in want)
    if isinstance(want, float) and math.isnan(want):
        return isinstance(got, float) and math.isnan(got)
    return got == want


def floats(*values):
    return {"Floats": {"data": list(values)}}


def ints(*values):
    return {"Ints": {"data": list(values)}}


def one(value):
    return {"Float": value}


# (method, thread maker, arguments after the thread, serialization reply, expected request fields)
SINGLE_THREAD_CASES = [
    pytest.param(
        "train_language_modelling", string_arg, (), serialized([4, 5, 6, 7], [0, 0, 1, 1]),
        {"qualifier": "brevanto.loss/cross_entropy_loss", "tokens": [4, 5, 6, 7], "image_tokens": [],
         "loss_target": [0, 1, 1], "loss_args": {}, "cum_lens": [0, 4]},
        id="language_modelling"),
    pytest.param(
        "train_mse", string_arg, (3.5,), serialized([1, 2, 3], [0, 0, 1]),
        {"qualifier": "brevanto.saltbrek.utils.loss/mse_loss", "tokens": [1, 2, 3], "image_tokens": [],
         "loss_target": [0, 0, 1], "loss_args": {"target_value": floats(0, 0, 3.5)}, "cum_lens": [0, 3]},
        id="mse"),
    pytest.param(
        "train_mse", string_arg, (3.5,), serialized([1, 2, 3], [0, 0, 0]),
        {"qualifier": "brevanto.saltbrek.utils.loss/mse_loss", "tokens": [1, 2, 3], "image_tokens": [],
         "loss_target": [0, 0, 0], "loss_args": {"target_value": floats(0, 0, 0)}, "cum_lens": [0, 3]},
        id="mse-no-weighted-position"),
    pytest.param(
        "train_mse_per_token", tokenized_arg, ([0.5, 0.25],), serialized([10, 11, 12], [0, 1, 1]),
        {"qualifier": "brevanto.loss/mse_loss_no_mask", "tokens": [10, 11, 12], "image_tokens": [],
         "loss_target": [0, 1, 1], "loss_args": {"target_value": floats(0, 0.5, 0.25)}, "cum_lens": [0, 3]},
        id="mse_per_token"),
    pytest.param(
        "train_mse_per_token", tokenized_arg, ((1.0, 2.0),), serialized([], []),
        {"qualifier": "brevanto.loss/mse_loss_no_mask", "tokens": [], "image_tokens": [],
         "loss_target": [], "loss_args": {"target_value": floats()}, "cum_lens": [0, 0]},
        id="mse_per_token-no-weights"),
    pytest.param(
        "train_trust_region_mse", tokenized_arg, ([1, 2], [0.5, 0.75], 0.2), serialized([10, 11, 12], [0, 1, 1]),
        {"qualifier": "brevanto.loss/tr_mse_loss", "tokens": [10, 11, 12], "image_tokens": [],
         "loss_target": [0, 1, 1],
         "loss_args": {"returns": floats(0, 1, 2), "initial_values": floats(0, 0.5, 0.75), "clip_range": one(0.2)},
         "cum_lens": [0, 3]},
        id="trust_region_mse"),
    pytest.param(
        "train_trust_region_mse", tokenized_arg, ([1, 2, 3], [0.5], 1), serialized([10, 11], [0, 1]),
        {"qualifier": "brevanto.loss/tr_mse_loss", "tokens": [10, 11], "image_tokens": [],
         "loss_target": [0, 1],
         "loss_args": {"returns": floats(0, 1), "initial_values": floats(0, 0.5), "clip_range": one(1.0)},
         "cum_lens": [0, 2]},
        id="trust_region_mse-surplus-ignored"),
    pytest.param(
        "train_ppo", tokenized_arg, ([-1, -2, -3], [10, 20], 0.2), serialized([1, 2, 3, 4], [0, 1, 1, 0]),
        {"qualifier": "brevanto.loss/ppo_loss", "tokens": [1, 2, 3, 4], "image_tokens": [],
         "loss_target": [1, 1, 0],
         "loss_args": {"trajectory_logprobs": floats(-1, -2, 0), "advantages": floats(10, 20, 0),
                       "clip_range": one(0.2)},
         "cum_lens": [0, 4]},
        id="ppo"),
    pytest.param(
        "train_ppo", tokenized_arg, ((5, 6), (7, 8), 1), serialized([1, 2, 3], [1, 0, 1]),
        {"qualifier": "brevanto.loss/ppo_loss", "tokens": [1, 2, 3], "image_tokens": [],
         "loss_target": [0, 1],
         "loss_args": {"trajectory_logprobs": floats(0, 6), "advantages": floats(0, 8), "clip_range": one(1.0)},
         "cum_lens": [0, 3]},
        id="ppo-first-position-dropped"),
    pytest.param(
        "train_grpo", tokenized_arg, ([1, 2], [3, 4], [5, 6], 0.1, 0.05), serialized([1, 2, 3], [0, 1, -1]),
        {"qualifier": "brevanto.loss/grpo_loss", "tokens": [1, 2, 3], "image_tokens": [],
         "loss_target": [1, -1],
         "loss_args": {"trajectory_logprobs": floats(1, 2), "reference_logprobs": floats(3, 4),
                       "advantages": floats(5, 6), "clip_range": one(0.1), "kl_beta": one(0.05)},
         "cum_lens": [0, 3]},
        id="grpo"),
    pytest.param(
        "train_gspo", tokenized_arg, ([1, 2, 3], [4, 5, 6], [], 0.1, 0.2, 0.3),
        serialized([1, 2, 3, 4], [1, 0, 1, -1], patch_indices=[3, 9], patches=[[0.5, 0.25]]),
        {"qualifier": "brevanto.loss/gspo_loss", "tokens": [1, 2, 3, 4], "image_tokens": [[3, [0.5, 0.25]]],
         "loss_target": [0, 1, -1],
         "loss_args": {"trajectory_logprobs": floats(0, 2, 3), "reference_logprobs": floats(0, 5, 6),
                       "completion_lens": ints(2), "advantage": floats(), "left_clip": one(0.1),
                       "right_clip": one(0.2), "kl_beta": one(0.3)},
         "cum_lens": [0, 4]},
        id="gspo"),
    pytest.param(
        "train_gspo", tokenized_arg, ([1, 2], [3, 4], [9, 8, 7], 0, 0, 0), serialized([1, 2, 3], [0, -1, NAN]),
        {"qualifier": "brevanto.loss/gspo_loss", "tokens": [1, 2, 3], "image_tokens": [],
         "loss_target": [-1, NAN],
         "loss_args": {"trajectory_logprobs": floats(1, 2), "reference_logprobs": floats(3, 4),
                       "completion_lens": ints(0), "advantage": floats(9, 8, 7), "left_clip": one(0.0),
                       "right_clip": one(0.0), "kl_beta": one(0.0)},
         "cum_lens": [0, 3]},
        id="gspo-negative-and-nan-weights"),
]


@pytest.mark.parametrize("method, make_thread, args, reply, want", SINGLE_THREAD_CASES)
async def test_single_thread_losses_send_one_train_request(fake_service, method, make_thread, args, reply, want):
    async with training_model(fake_service) as model:
        arg = await script_training(fake_service, model, make_thread, reply)
        awaitable = getattr(model, method)(arg, *args)
        assert awaitable.__qualname__ == "TrainingModel." + method
        assert await awaitable == ()
        got = train_request(fake_service)
        assert got["model_tag"] == "m1"
        assert got["loss_qualifier"] == want["qualifier"]
        assert got["tokens"] == want["tokens"]
        assert same(got["image_tokens"], want["image_tokens"])
        assert same(got["loss_target"], want["loss_target"])
        assert got["adapter_idx"] is None
        assert same(dict(got["loss_args"]), want["loss_args"])
        assert got["cum_lens"] == want["cum_lens"]
        # the serialization came first
        order = [r.name for r in fake_service.requests()]
        assert order[-1] == "TrainRequest" and order[-2].startswith("Serialize")


async def test_mse_trains_the_last_turn_as_a_value_and_leaves_the_thread_alone(fake_service):
    async with training_model(fake_service) as model:
        t = StringThread([("user", "q"), ("assistant", "a")]).user("again")  # last turn PerToken 0.0
        before = t.to_json()
        fake_service.on("SerializeStringThread", serialized([1, 2], [0, 1]))
        fake_service.on("TrainRequest", {"Result": "Ok"})
        await model.train_mse(t, 1.0)
        (req,) = fake_service.requests("SerializeStringThread")
        weights = [w for _, w in req.payload["turns"]]
        assert weights == [
            {"flavor": "PerToken", "mult": 0.0},
            {"flavor": "PerToken", "mult": 1.0},
            {"flavor": "LastToken", "mult": 1.0},
        ]
        assert t.to_json() == before


async def test_pairwise_losses(fake_service):
    async with training_model(fake_service) as model:
        fake_service.on("TrainRequest", {"Result": "Ok"})
        fake_service.on("SerializeStringThread", scripted(
            serialized([1, 2, 3], [0, 0, 1, 1, 1]),           # positive, serialized first
            serialized([9, 8, 7, 6, 5], [0, 1, 0.5, -1, NAN]),  # negative
        ))
        assert await model.train_dpo(thread(), thread(), -12.5, -20.0, 0.1) == ()
        got = train_request(fake_service)
        assert got["loss_qualifier"] == "brevanto.loss/dpo_loss"
        assert got["tokens"] == [9, 8, 7, 6, 5, 1, 2, 3]
        assert got["cum_lens"] == [0, 5, 8]
        assert got["loss_target"] == [1.0]
        assert got["image_tokens"] == [] and got["adapter_idx"] is None
        assert dict(got["loss_args"]) == {
            "ref_good_logprobs": floats(-12.5),
            "ref_bad_logprobs": floats(-20.0),
            "completion_lens": ints(2, 3),
            "beta": one(0.1),
        }

    fake = fake_service
    async with training_model(fake, name="m2") as model:
        fake.on("SerializeStringThread", scripted(serialized([1, 2], [0, 1]), serialized([3, 4, 5], [0, 0, 1])))
        pos = StringThread([("user", "q"), ("assistant", "a")]).user("x")
        before = pos.to_json()
        assert await model.train_ranking(pos, StringThread()) == ()
        req = [r for r in fake.requests("TrainRequest") if r.payload["model_tag"] == "m2"][0].payload
        assert req["loss_qualifier"] == "brevanto.loss/ranking_loss"
        assert req["tokens"] == [3, 4, 5, 1, 2]
        assert req["loss_target"] == [0, 0, 1, 0, 1]
        assert req["cum_lens"] == [0, 3, 5]
        assert dict(req["loss_args"]) == {}
        pos_req, neg_req = [r.payload for r in fake.requests("SerializeStringThread")][-2:]
        assert pos_req["turns"][-1][1] == {"flavor": "LastToken", "mult": 1.0}
        assert neg_req["turns"] == []  # a thread without turns goes as it is
        assert pos.to_json() == before


# --- failures ----------------------------------------------------------------------------------

# (method, thread maker, arguments, serialization reply, message)
REFUSED_BEFORE_TRAINING = [
    pytest.param("train_language_modelling", string_arg, (), serialized([1], []), "Empty thread error",
                 id="language_modelling-no-weights"),
    pytest.param("train_ppo", tokenized_arg, ([1, 2, 3], [1], 0.0), serialized([], []), "Empty thread error",
                 id="ppo-no-weights"),
    pytest.param("train_gspo", tokenized_arg, ([], [], [], 0, 0, 0), serialized([], []), "Empty thread error",
                 id="gspo-no-weights"),
    pytest.param("train_mse", string_arg, (1.0,), serialized([1, 2, 3], [0, 1, 1]),
                 client_error_text("Vector doesn't match mask"), id="mse-two-weighted-positions"),
    pytest.param("train_mse_per_token", tokenized_arg, ([1],), serialized([1, 2], [1, 1]),
                 client_error_text("Vector doesn't match mask"), id="mse_per_token-short"),
    pytest.param("train_trust_region_mse", tokenized_arg, ([1, 2], [1], 0.5), serialized([1, 2], [1, 1]),
                 client_error_text("Vector doesn't match mask"), id="trust_region_mse-short-clip-center"),
    pytest.param("train_grpo", tokenized_arg, ([1, 2], [1, 2], [1], 0, 0), serialized([1, 2], [NAN, -1]),
                 client_error_text("Vector doesn't match mask"), id="grpo-nan-and-negative-are-weighted"),
    pytest.param("train_ppo", tokenized_arg, ([1, 2], [1, 2], 0), serialized([1, 2], [1, 0]), None,
                 id="ppo-enough-values"),
    pytest.param("train_language_modelling", string_arg, (), "no such model", "QuillmarError: no such model",
                 id="serialization-fails"),
]


@pytest.mark.parametrize("method, make_thread, args, reply, message", REFUSED_BEFORE_TRAINING)
async def test_refused_before_the_training_request(fake_service, method, make_thread, args, reply, message):
    async with training_model(fake_service) as model:
        arg = await script_training(fake_service, model, make_thread, reply)
        if message is None:
            assert await getattr(model, method)(arg, *args) == ()
            assert len(fake_service.requests("TrainRequest")) == 1
            return
        with pytest.raises(SolvaneError) as err:
            await getattr(model, method)(arg, *args)
        assert str(err.value) == message
        assert fake_service.requests("TrainRequest") == []


@pytest.mark.parametrize("method", ["train_language_modelling", "train_dpo"])
async def test_worker_failure_of_the_training_request(fake_service, method):
    async with training_model(fake_service) as model:
        fake_service.on("SerializeStringThread", serialized([1, 2], [0, 1]))
        fake_service.on("TrainRequest", {"Result": {"Error": {"msg": ["a", "b"], "status": [1], "rank": [0]}}})
        args = (thread(),) if method == "train_language_modelling" else (thread(), thread(), 0.0, 0.0, 0.1)
        with pytest.raises(SolvaneError) as err:
            await getattr(model, method)(*args)
        assert str(err.value) == 'WorkerError: [\n    "a",\n    "b",\n]'


async def test_pairwise_stops_at_the_failed_serialization_and_refuses_images(fake_service):
    async with training_model(fake_service) as model:
        fake_service.on("TrainRequest", {"Result": "Ok"})
        fake_service.on("SerializeStringThread", "boom")
        with pytest.raises(SolvaneError, match="^QuillmarError: boom$"):
            await model.train_dpo(thread(), thread(), 0.0, 0.0, 1.0)
        assert len(fake_service.requests("SerializeStringThread")) == 1  # the negative is not serialized

        with_image = serialized([1], [1], patch_indices=[0], patches=[[0.5]])
        plain = serialized([1], [1])
        for pair in ((with_image, plain), (plain, with_image)):
            for method, args in (("train_dpo", (0.0, 0.0, 1.0)), ("train_ranking", ())):
                fake_service.on("SerializeStringThread", scripted(*pair))
                before = len(fake_service.requests("SerializeStringThread"))
                with pytest.raises(BaseException) as err:
                    await getattr(model, method)(thread(), thread(), *args)
                assert not isinstance(err.value, Exception)
                assert type(err.value).__name__ == "InternalFault"
                assert str(err.value) == "not yet implemented"
                # both threads were serialized before the refusal
                assert len(fake_service.requests("SerializeStringThread")) == before + 2
        assert fake_service.requests("TrainRequest") == []
        # the handle stays usable
        fake_service.on("SerializeStringThread", serialized([1, 2], [0, 1]))
        assert await model.train_language_modelling(thread()) == ()


async def test_arguments_are_checked_at_the_call(fake_service):
    async with training_model(fake_service) as model:
        tok = await tokenized_thread(fake_service, model)
        cases = [
            (lambda: model.train_mse_per_token(tok, "0.5"), TypeError, r"^argument 'targets': "),
            (lambda: model.train_ppo(thread(), [1.0], [1.0], 0.2), TypeError,
             r"^argument 'thread': 'StringThread' object cannot be converted to 'TokenizedThread'$"),
            (lambda: model.train_dpo(tok, thread(), 0, 0, 0), TypeError,
             r"^argument 'sample_pos': 'TokenizedThread' object cannot be converted to 'StringThread'$"),
            (lambda: model.train_gspo(tok, [1.0], [1.0], "x", 0, 0, 0), TypeError, r"^argument 'advantage': "),
            (lambda: model.train_grpo(tok, [1.0], [1.0], [1.0], "0.1", 0), TypeError, r"^argument 'clip_range': "),
            (lambda: model.train_mse(thread()), TypeError,
             r"^TrainingModel.train_mse\(\) missing 1 required positional argument: 'target'$"),
            (lambda: model.train_ranking(thread(), thread(), thread()), TypeError,
             r"^TrainingModel.train_ranking\(\) takes 2 positional arguments but 3 were given$"),
            (lambda: model.train_mse(thread(), 1.0, weight=2), TypeError,
             r"^TrainingModel.train_mse\(\) got an unexpected keyword argument 'weight'$"),
            (lambda: model.train_dpo(thread(), thread(), 0, 0, beta=1, sample_pos=thread()), TypeError,
             r"^TrainingModel.train_dpo\(\) got multiple values for argument 'sample_pos'$"),
            (lambda: model.train_ranking(neg_thread=thread(), pos_thread=None), TypeError,
             r"^argument 'pos_thread': 'NoneType' object cannot be converted to 'StringThread'$"),
            (lambda: model.train_ppo(tok, [1.0], [10**400], 0.2), OverflowError, None),
        ]
        for call, exc, pattern in cases:
            with pytest.raises(exc, match=pattern):
                call()
        assert fake_service.requests("SerializeStringThread") == []
        assert fake_service.requests("TrainRequest") == []
        # ints and tuples are taken as floats and sequences
        fake_service.on("SerializeTokenizedThread", serialized([1, 2], [0, 1]))
        fake_service.on("TrainRequest", {"Result": "Ok"})
        assert await model.train_ppo(tok, (1, 2), (3, 4), 1) == ()


async def test_released_model_and_closed_session(fake_service):
    async with training_model(fake_service) as model:
        # the release flag is not consulted: the requests go out and the service decides
        await model.dealloc()
        fake_service.on("SerializeStringThread", serialized([1, 2], [0, 1]))
        fake_service.on("TrainRequest", "model m1 is gone")
        with pytest.raises(SolvaneError, match="^QuillmarError: model m1 is gone$"):
            await model.train_language_modelling(thread())
        assert len(fake_service.requests("TrainRequest")) == 1

    client = await model_session.open_session(fake_service)
    model = await model_session.spawn_training(client, name="m2")
    await model.dealloc()
    client.close()
    sent = len(fake_service.requests())
    for call in (lambda: model.train_language_modelling(thread()),
                 lambda: model.optim_step(0.1, 0.0, 1.0, False),
                 lambda: model.save("x")):
        with pytest.raises(SolvaneError, match="^WebSocketDisconnectionError: channel closed$"):
            await call()
    assert len(fake_service.requests()) == sent


def large_inputs(weighted):
    """Log-probabilities and advantages of `weighted` positions as lists, and as the same
    values in each buffer-exporting container a recipe may pass."""
    import array

    logprobs = [-((i % 97) + 1) / 16.0 for i in range(weighted)]
    advantages = [((i % 13) - 6) / 3.0 for i in range(weighted)]  # thirds round to f32
    kinds = {"list": (logprobs, advantages), "tuple": (tuple(logprobs), tuple(advantages)),
             "array-f": (array.array("f", logprobs), array.array("f", advantages)),
             "array-d": (array.array("d", logprobs), array.array("d", advantages)),
             "memoryview-strided": (memoryview(array.array("d", [x for x in logprobs for _ in (0, 1)]))[::2],
                                    memoryview(array.array("d", [x for x in advantages for _ in (0, 1)]))[::2])}
    try:
        import numpy
    except ImportError:
        return kinds
    kinds["numpy-f32"] = (numpy.asarray(logprobs, dtype=numpy.float32), numpy.asarray(advantages, dtype=numpy.float32))
    kinds["numpy-f64"] = (numpy.asarray(logprobs), numpy.asarray(advantages))
    return kinds


async def test_a_large_call_sends_the_same_request_whatever_holds_its_numbers(fake_service):
    # Large enough that the writer encodes the training request off the event loop's thread.
    n = 20_000
    weights = [0.0] * 10 + [1.0] * (n - 10)
    async with training_model(fake_service) as model:
        arg = await script_training(fake_service, model, tokenized_arg, serialized(range(n), weights))
        sent = {}
        for kind, (logprobs, advantages) in large_inputs(n - 10).items():
            assert await model.train_ppo(arg, logprobs, advantages, 0.25) == ()
            sent[kind] = fake_service.requests("TrainRequest")[-1].payload
        want = sent.pop("list")
        assert want["tokens"] == list(range(n))
        assert want["loss_args"]["advantages"]["Floats"]["data"][8:11] == [0.0, -2.0, pytest.approx(-5 / 3)]
        for kind, got in sent.items():
            assert got == want, kind
