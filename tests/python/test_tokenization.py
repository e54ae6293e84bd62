"""Tokenization through a spawned model: tokenize, detokenize, char_to_token_rewards,
tokenize_thread, detokenize_thread and generate_tokens against the fake service."""

import asyncio

import pytest

from brevanto_solvane import SolvaneError, StringThread, TokenizedThread
from model_session import inference_session, text_turn, thread_from, turns_json, weights

UUID = "6f1c3c52-8b4e-4c21-9a57-0d2e6b7d1a10"
NAMES = ("TokenizeThread", "TokenizedChatRequest", "Detokenize")


def tokenized(role, content, patch_indices=(), patches=()):
    return {"role": role, "content": list(content), "patch_indices": list(patch_indices), "patches": list(patches)}


def token_create_response(data):
    return {"TokenCreateResponse": {"data": data, "timings": {"ttft_from_creation": {"secs": 1, "nanos": 0}},
                                    "finish_reason": "stop", "uuid": "00000000-0000-0000-0000-000000000009"}}


def sent(service):
    return [r.name for r in service.requests() if r.name in NAMES]


async def test_tokenize_and_detokenize_pass_values_through(inference_session):
    service, _, model = inference_session
    service.on("Tokenize", lambda req: {"IntArray": [] if req.payload["data"] == "" else [1, 4294967295]})
    service.on("Detokenize", {"StringResponse": "héllo"})

    assert await model.tokenize("") == []
    assert await model.tokenize("héllo") == [1, 4294967295]
    for data in ([], (5, 6), range(3), [4294967295]):
        assert await model.detokenize(data) == "héllo"

    assert [r.payload for r in service.requests("Tokenize")] == [{"model_tag": "m", "data": ""},
                                                                  {"model_tag": "m", "data": "héllo"}]
    tok = service.requests("Tokenize")[0]
    assert tok.body == {"FrontRequest": {"ModelReq": {"Tokenize": tok.payload}}}
    assert [r.payload["data"] for r in service.requests("Detokenize")] == [[], [5, 6], [0, 1, 2], [4294967295]]


async def test_char_to_token_rewards_sends_lists_unchecked(inference_session):
    service, _, model = inference_session
    service.on("CharToTokenRewards", {"FloatArray": [0.5, -0.25]})
    assert await model.char_to_token_rewards("abc", [1.0]) == [0.5, -0.25]
    req, = service.requests("CharToTokenRewards")
    assert req.payload == {"model_tag": "m", "text": "abc", "char_rewards": [1.0]}


async def test_bad_arguments_raise_at_the_call_and_send_nothing(inference_session):
    service, _, model = inference_session
    before = len(service.requests())
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        model.detokenize("12")
    for bad in (-1, 4294967296):
        with pytest.raises(OverflowError):
            model.detokenize([bad])
    with pytest.raises(TypeError, match=r"^argument 'char_rewards': "):
        model.char_to_token_rewards("abc", "1")
    with pytest.raises(TypeError, match=r"^argument 'text': "):
        model.char_to_token_rewards(b"abc", [1.0])
    with pytest.raises(TypeError, match=r"^argument 'thread': 'StringThread' object cannot be converted to "
                                        r"'TokenizedThread'$"):
        model.detokenize_thread(StringThread())
    await asyncio.sleep(0.05)
    assert len(service.requests()) == before


@pytest.mark.parametrize("reply_turns, kept", [(0, 0), (2, 2), (3, 3), (4, 3)])
async def test_tokenize_thread_pairs_reply_turns_with_the_threads(inference_session, reply_turns, kept):
    service, _, model = inference_session
    reply = [tokenized("r%d" % k, [k, k + 1]) for k in range(reply_turns)]
    service.on("TokenizeThread", {"TokenizedTurns": reply})
    turns = [("system", "s", "LastToken", 0.5), ("user", "u", "PerToken", 0.0), ("assistant", "a", "Normalized", 1.0)]
    thread = thread_from(turns, uuid=UUID)
    thread.metadata = object()

    result = await model.tokenize_thread(thread)

    req, = service.requests("TokenizeThread")
    assert req.payload == {"model_tag": "m", "turns": [text_turn(r, x) for r, x, _, _ in turns]}
    assert isinstance(result, TokenizedThread)
    assert [tuple(t) for t in result.turns()] == [("r%d" % k, [k, k + 1]) for k in range(kept)]
    assert result.uuid() == UUID
    assert result.metadata is thread.metadata
    back = await model.detokenize_thread(result)
    assert turns_json(back) == [text_turn(r, x) for r, x, _, _ in turns[:kept]]
    assert weights(back) == [(f, m) for _, _, f, m in turns[:kept]]
    assert back.uuid() == UUID and back.metadata is thread.metadata


async def test_tokenize_thread_of_no_turns_and_detokenize_thread_on_a_closed_session(inference_session):
    service, client, model = inference_session
    service.on("TokenizeThread", {"TokenizedTurns": [tokenized("user", [1]), tokenized("assistant", [99])]})
    empty = await model.tokenize_thread(StringThread())
    assert empty.turns() == [] and empty.uuid() is None
    assert service.requests("TokenizeThread")[0].payload["turns"] == []

    built = await model.tokenize_thread(StringThread().user("hi").assistant("there"))
    client.close()
    await asyncio.sleep(0.05)
    before = len(service.requests())
    back = await model.detokenize_thread(built)  # the kept string forms, no request
    assert turns_json(back) == [text_turn("user", "hi"), text_turn("assistant", "there")]
    assert weights(back) == [("PerToken", 0.0), ("PerToken", 1.0)]
    assert len(service.requests()) == before


async def test_generate_tokens_runs_three_exchanges_in_order(inference_session):
    service, _, model = inference_session
    service.on("TokenizeThread", {"TokenizedTurns": [tokenized("system", [1]), tokenized("user", [2, 3], [0], [[0.5]])]})
    service.on("TokenizedChatRequest", token_create_response([7, 8]))
    service.on("Detokenize", {"StringResponse": "seven eight"})
    thread = thread_from([("system", "s", "LastToken", 1.0), ("user", "u", "Normalized", 1.0)], uuid=UUID)
    thread.metadata = {"k": 1}

    result = await model.max_gen_len(16).generate_tokens(thread)

    assert sent(service) == list(NAMES)
    chat, = service.requests("TokenizedChatRequest")
    assert chat.payload["turns"] == [tokenized("system", [1]), tokenized("user", [2, 3], [0], [[0.5]])]
    assert chat.payload["stream"] is False
    assert chat.payload["create_params"]["max_num_tokens"] == 16
    assert service.requests("Detokenize")[0].payload["data"] == [7, 8]
    assert [tuple(t) for t in result.turns()] == [("system", [1]), ("user", [2, 3]), ("assistant", [7, 8])]
    assert result.uuid() == UUID  # the thread's, not the reply's
    assert result.metadata is thread.metadata
    back = await model.detokenize_thread(result)
    assert turns_json(back)[-1] == text_turn("assistant", "seven eight")
    assert weights(back) == [("LastToken", 0.0), ("Normalized", 0.0), ("PerToken", 1.0)]

    other = await model.generate_tokens(thread)  # the first handle keeps its own settings
    assert service.requests("TokenizedChatRequest")[1].payload["create_params"]["max_num_tokens"] != 16
    assert other.turns()[-1] == ("assistant", [7, 8])


async def test_generate_tokens_of_an_empty_thread_and_an_empty_answer(inference_session):
    service, _, model = inference_session
    service.on("TokenizeThread", {"TokenizedTurns": []})
    service.on("TokenizedChatRequest", token_create_response([]))
    service.on("Detokenize", {"StringResponse": ""})
    result = await model.generate_tokens(StringThread())
    assert sent(service) == list(NAMES)
    assert service.requests("Detokenize")[0].payload["data"] == []
    assert [tuple(t) for t in result.turns()] == [("assistant", [])]
    assert weights(await model.detokenize_thread(result)) == [("PerToken", 1.0)]


@pytest.mark.parametrize("failing, reached", [("TokenizeThread", 1), ("TokenizedChatRequest", 2), ("Detokenize", 3)])
async def test_generate_tokens_stops_at_the_first_failure(inference_session, failing, reached):
    service, _, model = inference_session
    service.on("TokenizeThread", {"TokenizedTurns": [tokenized("user", [1])]})
    service.on("TokenizedChatRequest", token_create_response([2]))
    service.on("Detokenize", {"StringResponse": "x"})
    service.on(failing, "no " + failing)
    with pytest.raises(SolvaneError, match="^QuillmarError: no " + failing + "$"):
        await model.generate_tokens(StringThread([("user", "q")]))
    await asyncio.sleep(0.05)
    assert sent(service) == list(NAMES[:reached])


async def test_wrong_reply_kind_names_the_request(inference_session):
    service, _, model = inference_session
    service.on("Tokenize", {"FloatArray": [1.0]})
    with pytest.raises(SolvaneError) as e:
        await model.tokenize("ab")
    assert str(e.value) == ('ClientError: "did not receive the expected response type '
                            'TokenizeRequest { model_tag: \\"m\\", data: \\"ab\\" } Ok(FloatArray([1.0]))"')
    service.on("Tokenize", {"IntArray": [3]})
    assert await model.tokenize("ab") == [3]
