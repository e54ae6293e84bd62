"""Generation through a spawned model: generate, raw_string_create, raw_token_create and
thread_with_tools, against the fake service (requests as the fake decoded them, results as
scripts see them), and how their failures reach Python."""

import asyncio

import pytest

from brevanto_solvane import SolvaneError, StringThread
from solvane_fake import Delay, Drop
from model_session import client_session, spawn_inference, spawn_training, text_turn, thread_from, turns_json, weights

UUID = "6f1c3c52-8b4e-4c21-9a57-0d2e6b7d1a10"
OTHER_UUID = "00000000-0000-0000-0000-0000000000ff"


def create_response(completion, uuid=None):
    return {"CreateResponse": {"completion": completion, "finish_reason": "stop", "uuid": uuid}}


def token_create_response(data):
    return {"TokenCreateResponse": {"data": data, "timings": {"ttft_from_creation": {"secs": 0, "nanos": 5}},
                                    "finish_reason": "length"}}


@pytest.mark.parametrize(
    "turns, expected_weights",
    [
        ([("user", "q", "PerToken", 0.0)], [("PerToken", 0.0), ("PerToken", 1.0)]),
        (
            [("system", "s", "LastToken", 1.0), ("user", "q", "PerToken", 1.0), ("assistant", "a", "Normalized", 1.0)],
            [("LastToken", 0.0), ("PerToken", 0.0), ("Normalized", 0.0), ("PerToken", 1.0)],
        ),
        ([], [("PerToken", 1.0)]),
    ],
)
async def test_generate_appends_the_answer_as_the_only_weighted_turn(client_session, turns, expected_weights):
    service, client = client_session
    model = await spawn_inference(client)
    service.on("ChatRequest", create_response("hi"))
    thread = thread_from(turns, uuid=OTHER_UUID)
    thread.metadata = {"id": 7}

    result = await model.generate(thread)

    req, = service.requests("ChatRequest")
    assert req.payload["model_tag"] == "m"
    assert req.payload["turns"] == [text_turn(r, x) for r, x, _, _ in turns]
    assert req.payload["stream"] is False
    assert req.payload["create_params"]["tool_uris"] == []
    assert isinstance(result, StringThread)
    assert turns_json(result) == [text_turn(r, x) for r, x, _, _ in turns] + [text_turn("assistant", "hi")]
    assert weights(result) == expected_weights
    assert result.uuid() is None  # the argument's uuid is not carried over
    assert result.metadata is thread.metadata
    assert weights(thread) == [(f, m) for _, _, f, m in turns]  # the argument is unchanged


async def test_generate_takes_the_replies_uuid_and_the_handles_settings(client_session):
    service, client = client_session
    model = await spawn_training(client)
    service.on("ChatRequest", create_response("", uuid=UUID))
    tuned = model.max_gen_len(16).temperature(0.5).top_p(0.1)

    aw = tuned.generate(StringThread([("user", "q")]))
    assert aw.__qualname__ == "InferenceModel.generate"
    result = await aw

    assert result.uuid() == UUID
    assert turns_json(result)[-1] == text_turn("assistant", "")
    params = service.requests("ChatRequest")[0].payload["create_params"]
    assert (params["max_num_tokens"], params["temperature"], params["top_p"]) == (16, 0.5, 0.1)
    assert set(params) == {"stop_sequences", "max_num_tokens", "temperature", "top_p", "max_ttft_ms", "tool_uris"}


async def test_tools_stream_the_chat_and_thread_with_tools_sends_its_own(client_session):
    service, client = client_session
    model = await spawn_inference(client, configure=lambda b: b.tools(["mcp://search", "mcp://calc"]))
    service.on("ChatRequest", create_response("done"))
    reply_turns = [text_turn("user", "q"), text_turn("assistant", "call"), text_turn("tool", "42")]
    service.on("ThreadWithTools", {"Turns": reply_turns})
    thread = StringThread.with_metadata([("user", "q")], ["meta"])

    await model.generate(thread)
    with_tools = await model.thread_with_tools(thread, ("mcp://other",))
    no_tools = await model.thread_with_tools(thread, [])

    chat, = service.requests("ChatRequest")
    assert chat.payload["stream"] is True
    assert chat.payload["create_params"]["tool_uris"] == ["mcp://search", "mcp://calc"]
    first, second = service.requests("ThreadWithTools")
    assert first.body == {"FrontRequest": {"GeneralReq": {"ThreadWithTools": first.payload}}}
    assert first.payload["model_tag"] == "m"
    assert first.payload["turns"] == [text_turn("user", "q")]
    assert (first.payload["create_params"]["tool_uris"], first.payload["stream"]) == (["mcp://other"], False)
    assert (second.payload["create_params"]["tool_uris"], second.payload["stream"]) == ([], False)
    for result in (with_tools, no_tools):
        assert turns_json(result) == reply_turns
        assert weights(result) == [("PerToken", 1.0)] * 3
        assert result.uuid() is None
        assert result.metadata is thread.metadata


async def test_raw_creates_send_the_prompt_as_given(client_session):
    service, client = client_session
    model = await spawn_inference(client)
    service.on("StringCreate", create_response(""))
    service.on("TokenCreate", token_create_response([9, 4294967295]))

    assert await model.raw_string_create("") == ""
    assert await model.raw_token_create([]) == [9, 4294967295]
    assert await model.raw_token_create((1, 2)) == [9, 4294967295]

    s, = service.requests("StringCreate")
    assert (s.payload["prompt"], s.payload["model_tag"], s.payload["streaming"], s.payload["adapter_idx"]) == (
        "", "m", False, None)
    empty, pair = service.requests("TokenCreate")
    assert empty.payload["prompt"] == [] and pair.payload["prompt"] == [1, 2]
    assert (pair.payload["patch_indices"], pair.payload["patches"], pair.payload["stream_answer"]) == ([], [], False)


async def test_bad_arguments_raise_at_the_call_and_send_nothing(client_session):
    service, client = client_session
    model = await spawn_inference(client)
    before = len(service.requests())
    with pytest.raises(TypeError, match=r"^argument 'prompt': "):
        model.raw_token_create("12")
    with pytest.raises(OverflowError):
        model.raw_token_create([4294967296])
    with pytest.raises(TypeError, match=r"^argument 'thread': 'int' object cannot be converted to 'StringThread'$"):
        model.generate(3)
    with pytest.raises(TypeError, match=r"^argument 'tool_uris': "):
        model.thread_with_tools(StringThread(), "mcp://x")
    with pytest.raises(TypeError, match=r"missing 2 required positional arguments: 'thread' and 'tool_uris'"):
        model.thread_with_tools()
    never = model.generate(StringThread())  # made, never awaited: sends nothing
    never.close()
    await asyncio.sleep(0.05)
    assert len(service.requests()) == before


async def test_failures_reach_python_as_solvane_error(client_session):
    service, client = client_session
    model = await spawn_inference(client)
    thread = StringThread([("user", "q")])

    service.on("ChatRequest", {"StringResponse": "x"})
    with pytest.raises(SolvaneError) as wrong:
        await model.generate(thread)
    text = str(wrong.value)
    assert text.startswith('ClientError: "did not receive the expected response type RecipeChatRequest { model_tag: \\"m\\"')
    assert text.endswith(' Ok(StringResponse(\\"x\\"))"')

    service.on("TokenCreate", create_response("x"))
    with pytest.raises(SolvaneError, match='^ClientError: "did not receive the expected response type TokenCreate '):
        await model.raw_token_create([1])
    service.on("ThreadWithTools", create_response("x"))
    with pytest.raises(SolvaneError, match=r'^ClientError: "did not receive the expected response type '
                                           r'ThreadWithToolsRequest\(RecipeChatRequest \{'):
        await model.thread_with_tools(thread, [])

    service.on("StringCreate", "model overloaded")
    with pytest.raises(SolvaneError, match="^QuillmarError: model overloaded$"):
        await model.raw_string_create("p")

    service.on("ChatRequest", create_response("fine"))  # the session is still usable
    assert turns_json(await model.generate(thread))[-1] == text_turn("assistant", "fine")

    service.on("StringCreate", Delay(0.1, Drop()))
    with pytest.raises(SolvaneError, match="^WebSocketReceiveError: channel closed$"):
        await model.raw_string_create("p")


async def test_closed_session_fails_at_once(client_session):
    service, client = client_session
    model = await spawn_inference(client)
    client.close()
    await asyncio.sleep(0.05)
    before = len(service.requests())
    with pytest.raises(SolvaneError, match="^WebSocketDisconnectionError: channel closed$"):
        await model.generate(StringThread([("user", "q")]))
    assert len(service.requests()) == before


async def test_concurrent_generations_on_one_handle_get_their_own_replies(client_session):
    service, client = client_session
    model = await spawn_inference(client)
    service.on("StringCreate", lambda req: Delay(0.05 if req.payload["prompt"] == "slow" else 0, create_response(
        req.payload["prompt"].upper())))
    slow, fast = await asyncio.gather(model.raw_string_create("slow"), model.raw_string_create("fast"))
    assert (slow, fast) == ("SLOW", "FAST")


def test_example_recipe_answers_and_scores():
    import sys
    from pathlib import Path

    import children

    recipe = Path(__file__).resolve().parents[2] / "examples" / "recipe.py"
    done = children.run([sys.executable, str(recipe)], text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "completion: Paris." in lines
    assert "log-probability of the answer: -0.8125" in lines  # the two answer tokens' weighted sum
    assert "Error when deallocating" not in done.stdout
