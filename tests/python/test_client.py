"""get_client and SolvaneClient against the loopback fake service."""

import asyncio
import json
import re
import time
import types
from collections.abc import Mapping

import pytest

import brevanto_solvane
from brevanto_solvane import SolvaneError, get_client

SESSION_ENV = ("BREVANTO_API_KEY", "BREVANTO_USE_CASE", "BREVANTO_COMPUTE_POOL", "CF_ACCESS_TOKEN")
GRADER = {
    "grader_id": "g1",
    "key": "k1",
    "name": "judge",
    "solvane_url": "http://x",
    "grader_config_json": '{"a": [1, "\\u00e9"]}',
}


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in SESSION_ENV:
        monkeypatch.delenv(name, raising=False)


async def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached")
        await asyncio.sleep(0.01)


async def test_open_session_defaults(fake_service):
    aw = get_client(fake_service.address, 2)
    assert (aw.__name__, aw.__qualname__) == ("get_client", "get_client")
    client = await aw
    assert type(client).__name__ == "SolvaneClient"
    conn = fake_service.connections[0]
    assert conn.path == "/api/v1/recipe"
    assert conn.query == [("use_case", "default"), ("compute_pool", "default")]
    assert conn.header("Authorization") == []
    assert conn.header("cf-access-token") == []
    sid = client.session_id()
    assert sid == conn.session_id and re.fullmatch(r"[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}", sid)
    assert repr(client) == f"SolvaneClient(uri={fake_service.url}?use_case=default&compute_pool=default, session_id={sid})"
    events = fake_service.events()
    assert events[0] == {"JobRequest": {"num_gpus": 2}}
    client.close()


async def test_settings_from_arguments_and_environment(make_fake_service, monkeypatch):
    monkeypatch.setenv("BREVANTO_API_KEY", "env-key")
    monkeypatch.setenv("BREVANTO_USE_CASE", "")
    monkeypatch.setenv("BREVANTO_COMPUTE_POOL", "pool-env")
    monkeypatch.setenv("CF_ACCESS_TOKEN", "cf-env")
    svc = make_fake_service()
    with await get_client(svc.address, 1, default_headers={"cf-access-token": "mine", "CF-Access-Token": "kept"}):
        pass
    with await get_client(svc.address, 1, api_key="", use_case="uc", compute_pool="cp"):
        pass
    first, second = svc.connections
    assert first.header("Authorization") == ["Bearer env-key"]
    assert first.query == [("use_case", ""), ("compute_pool", "pool-env")]
    assert sorted(v for k, v in first.headers if k.lower() == "cf-access-token") == ["cf-env", "kept"]
    # an empty key is still a key (HTTP parsing drops the trailing blank of "Bearer ")
    assert [v.strip() for v in second.header("Authorization")] == ["Bearer"]
    assert second.query == [("use_case", "uc"), ("compute_pool", "cp")]
    assert first.session_id != second.session_id


async def test_upgrade_headers_go_out_in_list_order_with_repeated_names(fake_service, monkeypatch):
    # The default headers follow the ones the websocket protocol requires, in the map's order
    # (names sorted by their bytes), each where it stands even when its name is already
    # there; the bearer pair comes after all of them and the offered sub-protocol last.
    monkeypatch.setenv("CF_ACCESS_TOKEN", "cf")
    headers = {"x-b": "2", "Authorization": "Basic a", "Host": "elsewhere", "X-A": "1", "authorization": "Basic b"}
    with await get_client(fake_service.address, 1, api_key="k", default_headers=headers):
        pass
    sent = fake_service.connections[0].headers
    assert [name for name, _ in sent[:5]] == ["Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                              "Sec-WebSocket-Version"]
    assert sent[0] == ("Host", f"127.0.0.1:{fake_service.port}")
    assert sent[5:] == [
        ("Authorization", "Basic a"),
        ("Host", "elsewhere"),
        ("X-A", "1"),
        ("authorization", "Basic b"),
        ("cf-access-token", "cf"),
        ("x-b", "2"),
        ("Authorization", "Bearer k"),
        ("Sec-WebSocket-Protocol", "application/postcard"),
    ]


# What a caller passes as use_case and compute_pool reaches the service as that same value,
# in its own pair: percent-encoded on the wire, except RFC 3986's unreserved characters, so that
# a plain value goes out byte for byte as it is.
QUERY_VALUES = [
    ("a#b", "p", "use_case=a%23b&compute_pool=p"),
    ("uc", "pool&x=1", "use_case=uc&compute_pool=pool%26x%3D1"),
    ("a b", "p+q", "use_case=a%20b&compute_pool=p%2Bq"),
    ("caf\u00e9", "50%", "use_case=caf%C3%A9&compute_pool=50%25"),
    ("team-A_1.0~x", "default", "use_case=team-A_1.0~x&compute_pool=default"),
]


@pytest.mark.parametrize("use_case,compute_pool,sent", QUERY_VALUES)
async def test_query_values_reach_the_service_as_given(fake_service, capfd, use_case, compute_pool, sent):
    client = await get_client(fake_service.address, 1, use_case=use_case, compute_pool=compute_pool)
    with client:
        conn = fake_service.connections[0]
        assert conn.target == "/api/v1/recipe?" + sent
        assert conn.query == [("use_case", use_case), ("compute_pool", compute_pool)]
        # The log line and the client's repr show the address as it was sent.
        assert f"SolvaneClient(uri={fake_service.url}?{sent}," in repr(client)
    assert f"Client connected to {fake_service.url}?{sent}" in capfd.readouterr().out


class Headers(Mapping):
    """A read-only mapping that is no dict."""

    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


@pytest.mark.parametrize("headers", [
    {"x-team": "research", "x-b": "2"},
    types.MappingProxyType({"x-team": "research", "x-b": "2"}),
    Headers(**{"x-team": "research", "x-b": "2"}),
], ids=["dict", "MappingProxyType", "Mapping"])
async def test_default_headers_take_any_mapping_of_text(fake_service, headers):
    with await get_client(fake_service.address, 1, default_headers=headers):
        pass
    sent = fake_service.connections[0].headers
    assert [h for h in sent if h[0].startswith("x-")] == [("x-b", "2"), ("x-team", "research")]


@pytest.mark.parametrize("headers", [
    {"x-team": 1},
    types.MappingProxyType({"x-team": b"research"}),
    Headers(**{"x-team": None}),
    types.MappingProxyType({1: "research"}),
], ids=["dict", "MappingProxyType", "Mapping", "key"])
def test_default_headers_refuse_what_is_no_text(headers):
    with pytest.raises(TypeError, match="^argument 'default_headers': '.*' object cannot be converted to 'str'$"):
        get_client("ws://127.0.0.1:9", 1, default_headers=headers)


ARG_ERRORS = [
    ((), {}, TypeError, "get_client() missing 2 required positional arguments: 'addr' and 'num_gpus'"),
    (("a", 1, None, None, None, None, None), {}, TypeError,
     "get_client() takes from 2 to 6 positional arguments but 7 were given"),
    ((1, 1), {}, TypeError, "argument 'addr': 'int' object cannot be converted to 'str'"),
    (("a", 2.0), {}, TypeError, "argument 'num_gpus': "),
    (("a", 1), {"api_key": 5}, TypeError, "argument 'api_key': "),
    (("a", 1), {"default_headers": {"h": 1}}, TypeError, "argument 'default_headers': "),
    (("a", 1), {"default_headers": [("h", "v")]}, TypeError,
     "argument 'default_headers': 'list' object cannot be converted to 'Mapping'"),
    (("a", 1), {"nope": 1}, TypeError, "get_client() got an unexpected keyword argument 'nope'"),
    (("a", -1), {}, OverflowError, ""),
    (("a", 2**64), {}, OverflowError, ""),
]


@pytest.mark.parametrize("args,kwargs,exc,message", ARG_ERRORS)
def test_argument_errors_raise_before_any_awaitable(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        get_client(*args, **kwargs)
    assert str(info.value).startswith(message)
    if exc is OverflowError:
        assert not str(info.value).startswith("argument")


async def test_unawaited_call_opens_nothing(fake_service):
    aw = get_client(fake_service.address, True)
    await asyncio.sleep(0.05)
    assert fake_service.connections == []
    with pytest.warns(RuntimeWarning, match="^awaitable 'get_client' was never awaited$"):
        del aw


async def test_refused_upgrade_text(make_fake_service):
    svc = make_fake_service(refuse=(401, "no entry"))
    with pytest.raises(SolvaneError) as info:
        await get_client(svc.address, 1, api_key="secret")
    text = str(info.value)
    assert text.startswith("Parts {\n    status: 401,\n    version: HTTP/1.1,\n    headers: {\n")
    assert text.endswith('\n}\nbody: Some("no entry")')
    assert "secret" not in text


async def test_refused_upgrade_without_body(make_fake_service):
    svc = make_fake_service(refuse=403)
    with pytest.raises(SolvaneError, match=r"status: 403,[\s\S]*\nbody: None$"):
        await get_client(svc.address, 1)


async def test_protocol_mismatch_text(make_fake_service):
    wrong = "f" * 40
    svc = make_fake_service(protocol_hash=wrong)
    with pytest.raises(SolvaneError) as info:
        await get_client(svc.address, 1)
    text = str(info.value)
    assert re.fullmatch(
        r"Cannot establish connection: mismatch between the solvane client protocol \(hash=[0-9a-f]{40}\) "
        r"and the solvne server \(hash=f{40}\)\. The user might want to update its solvane client\. ",
        text,
    )


async def test_connection_closed_before_session_id(make_fake_service):
    svc = make_fake_service(close_early="before_session_id")
    with pytest.raises(SolvaneError, match="^Connection closed while waiting for resources$"):
        await get_client(svc.address, 1)


async def test_invalid_address():
    with pytest.raises(SolvaneError, match="^InvalidUri: "):
        await get_client("ws://bad host", 1)


async def test_failed_awaitable_cannot_be_reused(make_fake_service):
    svc = make_fake_service(refuse=401)
    aw = get_client(svc.address, 1)
    with pytest.raises(SolvaneError):
        await aw
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        aw.send(None)


async def test_cancelled_get_client_leaves_no_session(make_fake_service):
    from solvane_fake import Delay, Hash, AwaitJobRequest, SessionId

    svc = make_fake_service(handshake=[Hash(), AwaitJobRequest(), Delay(5), SessionId()])
    task = asyncio.ensure_future(get_client(svc.address, 1))
    await wait_for(lambda: svc.connections)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await wait_for(lambda: svc.connections[0].closed)


async def test_close_twice_and_with_block(fake_service):
    client = await get_client(fake_service.address, 1)
    sid = client.session_id()
    assert client.close() is None
    assert client.close() is None
    assert client.session_id() == sid
    assert repr(client).endswith(sid + ")")
    await wait_for(lambda: fake_service.connections[0].closed)

    with pytest.raises(KeyError):
        with await get_client(fake_service.address, 1) as c2:
            assert c2.session_id() != sid
            raise KeyError("inside")
    await wait_for(lambda: fake_service.connections[1].closed)


async def test_get_grader_config(fake_service):
    fake_service.on("GetGraderConfig", {"GraderConfigResponse": GRADER})
    client = await get_client(fake_service.address, 1, use_case="uc")
    aw = client.get_grader_config("k1")
    assert (aw.__name__, aw.__qualname__) == ("get_grader_config", "SolvaneClient.get_grader_config")
    text = await aw
    assert list(json.loads(text)) == ["grader_id", "key", "name", "solvane_url", "grader_config_json"]
    assert json.loads(text) == GRADER
    assert text == (
        '{"grader_id":"g1","key":"k1","name":"judge","solvane_url":"http://x","grader_config_json":'
        + json.dumps(GRADER["grader_config_json"])
        + "}"
    )
    (req,) = fake_service.requests("GetGraderConfig")
    assert req.payload == {"grader_key": "k1", "use_case": "uc"}
    with pytest.raises(TypeError, match="^argument 'grader_key': "):
        client.get_grader_config(3)
    client.close()


async def test_get_grader_config_failures(fake_service):
    client = await get_client(fake_service.address, 1)
    fake_service.on("GetGraderConfig", "no such grader")
    with pytest.raises(SolvaneError, match="^QuillmarError: no such grader$"):
        await client.get_grader_config("k")
    fake_service.on("GetGraderConfig", {"StringResponse": "odd"})
    with pytest.raises(SolvaneError) as info:
        await client.get_grader_config("k")
    assert str(info.value).startswith('ClientError: "did not receive the expected response type GetGraderConfigRequest')
    # the session is intact afterwards
    fake_service.on("GetGraderConfig", {"GraderConfigResponse": GRADER})
    assert json.loads(await client.get_grader_config("k")) == GRADER

    client.close()
    deadline = time.monotonic() + 5
    while True:
        with pytest.raises(SolvaneError) as info:
            await client.get_grader_config("k")
        if str(info.value) == "WebSocketDisconnectionError: channel closed":
            break
        assert str(info.value) == "WebSocketReceiveError: channel closed"
        assert time.monotonic() < deadline
        await asyncio.sleep(0.01)


async def test_connection_lost_while_waiting(fake_service):
    from solvane_fake import Drop

    client = await get_client(fake_service.address, 1)
    fake_service.on("GetGraderConfig", Drop())
    with pytest.raises(SolvaneError, match="^WebSocketReceiveError: channel closed$"):
        await client.get_grader_config("k")


async def test_exit_refused_while_grader_config_pending(fake_service):
    client = await get_client(fake_service.address, 1)
    pending = client.get_grader_config("k")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        client.__exit__(None, None, None)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        with client:
            pass
    pending.close()
    assert client.__exit__(_exc_type=None, _exc_value=None, _traceback=None) is None


async def test_thousand_concurrent_calls_and_half_cancelled(fake_service):
    from solvane_fake import Delay

    def reply(req):
        return Delay(0.05, {"GraderConfigResponse": dict(GRADER, key=req.payload["grader_key"])})

    fake_service.on("GetGraderConfig", reply)
    client = await get_client(fake_service.address, 1)
    keys = [f"k{i}" for i in range(1000)]
    results = await asyncio.gather(*(client.get_grader_config(k) for k in keys))
    assert [json.loads(r)["key"] for r in results] == keys

    tasks = [asyncio.ensure_future(client.get_grader_config(k)) for k in keys]
    await asyncio.sleep(0)
    for t in tasks[::2]:
        t.cancel()
    done = await asyncio.gather(*tasks, return_exceptions=True)
    for i, r in enumerate(done):
        if i % 2:
            assert json.loads(r)["key"] == keys[i]
        else:
            assert isinstance(r, asyncio.CancelledError)
    assert json.loads(await client.get_grader_config("after"))["key"] == "after"
    client.close()


async def test_every_frame_carries_a_fresh_masking_key(fake_service):
    from solvane_fake import Ping

    fake_service.on("GetGraderConfig", lambda req: [Ping(b"p"), {"GraderConfigResponse": GRADER}])
    client = await get_client(fake_service.address, 1)
    # Small messages, pongs, and a large message in frames of 1 MiB.
    await asyncio.gather(*(client.get_grader_config(f"k{i}") for i in range(200)))
    await client.get_grader_config("k" * (3 << 20))
    conn = fake_service.connections[0]
    await wait_for(lambda: len(conn.pongs) == 201)
    keys = conn.mask_keys
    assert len(keys) == 1 + 201 * 2 + 3  # the JobRequest, the calls and their pongs, the large one's frames
    assert None not in keys and b"\0\0\0\0" not in keys
    assert len(set(keys)) == len(keys)
    client.close()


def test_class_shape():
    cls = brevanto_solvane.SolvaneClient
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):

        class Sub(cls):
            pass

    assert cls.get_grader_config.__text_signature__ == "($self, grader_key)"
    assert cls.__exit__.__text_signature__ == "($self, _exc_type, _exc_value, _traceback)"
    assert cls.close.__text_signature__ == "($self)"
