"""Spawning models: the Spawn request the fake decodes, the spawn futures' progress and get,
and the errors on the way."""

import asyncio
import math

import pytest

import brevanto_solvane
from brevanto_solvane import InferenceModel, SolvaneError, TrainingModel
from solvane_fake import RESULT_OK, Delay, Gate, Hold, Stream, progress
from solvane_fake.replies import worker_error

MODEL_INFO = {"ModelInfoResponse": {"scalar_head": False}}


@pytest.fixture
async def client(fake_service):
    c = await brevanto_solvane.get_client(fake_service.address, 1, api_key="test-key")
    yield c
    c.close()


async def spawn_payload(fake_service, name):
    """The Spawn request sent for `name`, once the fake has it."""
    (req,) = await fake_service.wait_until_async(
        lambda: [r for r in fake_service.requests("Spawn") if r.payload["model_tag"] == name]
    )
    assert req.stream
    return req.payload


async def test_training_spawn_request(client, fake_service):
    fake_service.on("Spawn", Stream([RESULT_OK]))
    future = await client.model("org/m").spawn_train_with_progress("t1", 8192)
    assert type(future).__name__ == "SpawnTrainingFuture"
    p = await spawn_payload(fake_service, "t1")
    assert p == {
        "model_tag": "t1",
        "model_config": None,
        "model_path": "model_registry://org/m",
        "tp": None,
        "pp": 1,
        "dp": 0,
        "tokenizer": "",
        "tokenizer_pretrained": True,
        "kv_cache_len": 131072,
        "max_seqlen_train": 8192,
        "max_seqlen_inf": 8192,
        "num_adapters": 0,
        "max_tokens_in_inf_batch": 4096,
        "max_tokens_in_train_batch": 8192,
        "request_id": None,
        "is_bidirectional": False,
        "is_trainable": True,
        "spawn_lora": False,
        "override_with_scalar_head": False,
        "api_key": None,
        "ranks": None,
        "extra_params": None,
    }


async def test_training_spawn_limits_and_flags(client, fake_service):
    fake_service.on("Spawn", Stream([RESULT_OK]))
    b = client.model("openai://gpt?api_key=k").extra_params(a=1)
    await b.spawn_train_with_progress("zero", 0)
    p = await spawn_payload(fake_service, "zero")
    assert (p["max_seqlen_train"], p["max_seqlen_inf"], p["max_tokens_in_train_batch"]) == (0, 0, 0)
    # a training spawn never sends the key or the extra parameters
    assert (p["api_key"], p["extra_params"]) == (None, None)
    await b.tp(2).with_adapter().into_scoring_model().spawn_train_with_progress("flags", 16)
    p = await spawn_payload(fake_service, "flags")
    assert (p["tp"], p["num_adapters"], p["spawn_lora"], p["override_with_scalar_head"]) == (2, 4, True, True)


async def test_inference_spawn_request(client, fake_service):
    fake_service.on("Spawn", Stream([RESULT_OK]))
    future = await client.model("m", kv_cache_len=1024).spawn_inference_with_progress("i1")
    assert type(future).__name__ == "SpawnInferenceFuture"
    p = await spawn_payload(fake_service, "i1")
    assert (p["max_tokens_in_inf_batch"], p["max_seqlen_inf"], p["max_seqlen_train"]) == (1024, 0, 0)
    assert (p["max_tokens_in_train_batch"], p["is_trainable"], p["kv_cache_len"]) == (0, False, 1024)
    assert p["num_adapters"] == 0 and p["spawn_lora"] is False


@pytest.mark.parametrize(
    "path,builder_key,env,sent",
    [
        ("openai://gpt", None, "env-key", "env-key"),
        ("openai://gpt", None, None, None),
        ("openai://gpt", "own", "env-key", "own"),
        ("oai://gpt?api_key=q", None, "env-key", "q"),
        ("anthropic://claude", None, "", ""),
        ("store://m", "own", "env-key", None),  # no outside provider: no key at all
        ("model_registry://m", "own", None, None),
    ],
)
async def test_inference_spawn_keys(client, fake_service, monkeypatch, path, builder_key, env, sent):
    variable = "ANTHROPIC_API_KEY" if path.startswith("anthropic") else "OPENAI_API_KEY"
    if env is None:
        monkeypatch.delenv(variable, raising=False)
    else:
        monkeypatch.setenv(variable, env)
    fake_service.on("Spawn", Stream([RESULT_OK]))
    b = client.model(path)
    if builder_key is not None:
        b = b.api_key(builder_key)
    await b.spawn_inference_with_progress("k")
    assert (await spawn_payload(fake_service, "k"))["api_key"] == sent


async def test_spawn_argument_errors(client):
    b = client.model("m")
    with pytest.raises(TypeError, match=r"^argument 'name': 'int' object cannot be converted to 'str'$"):
        b.spawn_train_with_progress(1, 2)
    with pytest.raises(TypeError, match=r"^argument 'max_batch_size': "):
        b.spawn_train_with_progress("n", "2")
    with pytest.raises(OverflowError):
        b.spawn_train_with_progress("n", -1)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'name'"):
        b.spawn_inference_with_progress()


async def test_spawn_awaitable_names_and_laziness(client, fake_service):
    b = client.model("m")
    aw = b.spawn_train_with_progress("lazy", 1)
    assert aw.__qualname__ == "ModelBuilder.spawn_train_with_progress"
    with pytest.warns(RuntimeWarning, match="^awaitable 'ModelBuilder.spawn_inference_with_progress' was never awaited$"):
        assert b.spawn_inference_with_progress("lazy2").__qualname__ == "ModelBuilder.spawn_inference_with_progress"
    with pytest.warns(RuntimeWarning, match="^awaitable 'ModelBuilder.spawn_train_with_progress' was never awaited$"):
        del aw
    await asyncio.sleep(0.05)
    assert fake_service.requests("Spawn") == []


async def test_progress_sequence(client, fake_service):
    fake_service.on("Spawn", Stream([progress(1, 4), progress(2, 4), RESULT_OK, "never read"]))
    future = await client.model("m").spawn_train_with_progress("p", 4)
    assert type(future)._await_progress.__text_signature__ == "($self)"
    assert type(future).get.__text_signature__ == "($self)"
    aw = future._await_progress()
    assert aw.__qualname__ == "SpawnTrainingFuture._await_progress"
    assert await aw == 0.25
    assert await future._await_progress() == 0.5
    assert await future._await_progress() == 1.0
    assert await future._await_progress() == 1.0  # complete: the stream is not read again


async def test_progress_of_zero_totals_and_worker_errors(client, fake_service):
    fake_service.on("Spawn", Stream([progress(1, 0), progress(0, 0), RESULT_OK]))
    future = await client.model("m").spawn_inference_with_progress("z")
    assert await future._await_progress() == math.inf
    assert math.isnan(await future._await_progress())
    assert await future._await_progress() == 1.0

    fake_service.on("Spawn", Stream([worker_error("boom", status=[1], rank=[0])]))
    future = await client.model("m").spawn_inference_with_progress("w")
    assert await future._await_progress() == 1.0


async def test_large_counts_do_not_complete_early(client, fake_service):
    total = 1_000_000_000
    fake_service.on("Spawn", Stream([progress(total - 1, total), "late"]))
    future = await client.model("m").spawn_inference_with_progress("big")
    fraction = await future._await_progress()
    assert 0.99 < fraction < 1.0
    # not complete: the next call reads the next item
    with pytest.raises(SolvaneError, match="^late$"):
        await future._await_progress()


async def test_stream_errors(client, fake_service):
    fake_service.on("Spawn", Stream(["abc", {"StringResponse": "x"}, progress(1, 2)]))
    future = await client.model("m").spawn_inference_with_progress("e")
    with pytest.raises(SolvaneError) as info:
        await future._await_progress()
    assert str(info.value) == "abc"
    with pytest.raises(SolvaneError) as info:
        await future._await_progress()
    assert str(info.value) == 'ClientError: "Internal Error, wrong type"'
    assert await future._await_progress() == 0.5
    for _ in range(2):  # the stream has finished without completing
        with pytest.raises(SolvaneError) as info:
            await future._await_progress()
        assert str(info.value) == 'ClientError: "No response"'
    with pytest.raises(SolvaneError) as info:
        await future.get()
    assert str(info.value) == 'ClientError: "No response"'
    assert fake_service.requests("GetModelInfoRequest") == []


async def test_already_borrowed(client, fake_service):
    fake_service.on("Spawn", Stream([progress(1, 2), RESULT_OK]))
    future = await client.model("m").spawn_inference_with_progress("b")
    first = future._await_progress()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        future._await_progress()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        future.get()
    first.close()  # dropped before it ran: the future is free again, nothing was read
    assert await future._await_progress() == 0.5


async def test_cancelled_wait_leaves_the_stream_to_the_next_call(client, fake_service):
    gate = Gate()
    fake_service.on("Spawn", Stream([Hold(gate, progress(1, 2)), RESULT_OK]))
    future = await client.model("m").spawn_inference_with_progress("c")
    waiting = asyncio.ensure_future(future.get())
    await asyncio.sleep(0.05)
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    gate.open()
    # the cancelled wait let the future go and consumed nothing
    assert await future._await_progress() == 0.5
    assert await future._await_progress() == 1.0
    assert fake_service.requests("GetModelInfoRequest") == []


def test_get_resumed_in_another_loop_finishes_there(fake_service):
    # `get` waits more than once (progress, then the model's information): its first wait
    # runs in a loop that then closes, the rest in a second loop, whose wake-ups it must take.
    gate = Gate()
    fake_service.on("Spawn", Stream([Hold(gate, progress(1, 2)), Delay(0.05, RESULT_OK)]))
    fake_service.on("GetModelInfoRequest", Delay(0.05, MODEL_INFO))

    async def first_wait():
        client = await brevanto_solvane.get_client(fake_service.address, 1, api_key="test-key")
        future = await client.model("m").spawn_inference_with_progress("moved")
        aw = future.get()
        while (step := aw.send(None)) is None:
            await asyncio.sleep(0)
        gate.open()
        await asyncio.wait([step])
        return client, aw

    loop = asyncio.new_event_loop()
    client, aw = loop.run_until_complete(asyncio.wait_for(first_wait(), 10))
    loop.close()

    async def rest():
        return await aw

    try:
        assert type(asyncio.run(asyncio.wait_for(rest(), 10))) is InferenceModel
    finally:
        client.close()


async def test_get_awaited_by_two_tasks(client, fake_service):
    gate = Gate()
    fake_service.on("Spawn", Stream([Hold(gate, RESULT_OK)]))
    fake_service.on("GetModelInfoRequest", MODEL_INFO)
    future = await client.model("m").spawn_inference_with_progress("two")
    aw = future.get()
    first = asyncio.ensure_future(aw)
    await asyncio.sleep(0.05)  # the first task waits for the stream
    with pytest.raises(RuntimeError, match="^awaitable 'SpawnInferenceFuture.get' is being awaited already$"):
        await asyncio.wait_for(asyncio.ensure_future(aw), 10)
    gate.open()
    assert type(await asyncio.wait_for(first, 10)) is InferenceModel


async def test_get_makes_handles(client, fake_service):
    fake_service.on("Spawn", Stream([progress(3, 3), "never read"]))
    fake_service.on("GetModelInfoRequest", {"ModelInfoResponse": {"scalar_head": True}})
    future = await client.model("m", tokens_to_generate=77).spawn_inference_with_progress("g")
    aw = future.get()
    assert aw.__qualname__ == "SpawnInferenceFuture.get"
    first = await aw
    second = await future.get()
    assert type(first) is InferenceModel and type(second) is InferenceModel
    assert first is not second
    reqs = fake_service.requests("GetModelInfoRequest")
    assert [r.payload for r in reqs] == [{"model_tag": "g"}, {"model_tag": "g"}]
    assert first.is_scalar() is True
    assert first.get_builder_args()["inf_info"]["create_params"]["max_num_tokens"] == 77


async def test_training_get(client, fake_service):
    fake_service.on("Spawn", Stream([progress(1, 2), RESULT_OK]))
    fake_service.on("GetModelInfoRequest", MODEL_INFO)
    future = await client.model("m").spawn_train_with_progress("t", 8)
    model = await future.get()
    assert type(model) is TrainingModel
    assert isinstance(model, InferenceModel)
    assert model.is_scalar() is False
    assert await future._await_progress() == 1.0


async def test_model_info_failure_keeps_the_spawn_complete(client, fake_service):
    fake_service.on("Spawn", Stream([RESULT_OK]))
    answers = iter(["no model", MODEL_INFO])
    fake_service.on("GetModelInfoRequest", lambda request: next(answers))
    future = await client.model("m").spawn_inference_with_progress("f")
    with pytest.raises(SolvaneError) as info:
        await future.get()
    assert str(info.value) == "QuillmarError: no model"
    assert type(await future.get()) is InferenceModel


async def test_spawn_through_a_closed_session(client, fake_service):
    b = client.model("m")
    client.close()
    await fake_service.wait_until_async(lambda: fake_service.connections[0].closed)
    await asyncio.sleep(0.2)  # the connection's tasks end soon after the service saw the close
    with pytest.raises(SolvaneError) as info:
        await b.spawn_inference_with_progress("closed")
    assert str(info.value) == "WebSocketDisconnectionError: channel closed"
    await asyncio.sleep(0.05)
    assert fake_service.requests("DeallocModel") == []
